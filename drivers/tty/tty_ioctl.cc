/*
 * Terminal settings and the requests the terminal layer serves itself:
 * speed encoding, applying new settings under the locked fields, input
 * throttling, the settings requests, and job control (the controlling
 * terminal, its session and foreground group, background reads and
 * writes).
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/tty.h>
#include <norva/user_copy.h>

#include "tty_internal.h"

namespace
{

constexpr u32 speed_table[] = {
    0,      50,      75,      110,     134,     150,     200,     300,     600,    1200,   1800,
    2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800, 500000, 576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr unsigned speed_codes = sizeof(speed_table) / sizeof(speed_table[0]);
static_assert(speed_codes == 31);

constexpr u32 CONTROL_SOFT_BITS = HUPCL | CREAD | CLOCAL;

/* Setting options. */
constexpr unsigned SET_FLUSH = 1, SET_WAIT = 2, SET_OLD = 4;

constexpr u32 INPUT_INJECT = 0x5412;

/* The counter and serial-information records, passed through to the driver. */
constexpr size_t TTY_ICOUNT_BYTES = 80, TTY_SERIAL_INFO_BYTES = 60;
constexpr u32 SERIAL_DEPRECATED_FLAGS = 0x8708;

u32 speed_of_code(u32 code, u32 exact)
{
	if (code == BOTHER)
		return exact;
	return code < speed_codes ? speed_table[code] : 0;
}

int copy_out(unsigned long arg, const void *from, size_t n)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), from, n) ? -EFAULT : 0;
}

int copy_in(void *to, unsigned long arg, size_t n)
{
	return _copy_from_user(to, reinterpret_cast<const void *>(arg), n) ? -EFAULT : 0;
}

int put_int(unsigned long arg, int v)
{
	return copy_out(arg, &v, sizeof(v));
}

void termios_to_old(const tty_termios *s, tty_termio *o)
{
	KLIBC(memset)(o, 0, sizeof(*o));
	o->c_iflag = u16(s->c_iflag);
	o->c_oflag = u16(s->c_oflag);
	o->c_cflag = u16(s->c_cflag);
	o->c_lflag = u16(s->c_lflag);
	o->c_line = s->c_line;
	KLIBC(memcpy)(o->c_cc, s->c_cc, sizeof(o->c_cc));
}

void old_to_termios(const tty_termio *o, tty_termios *s)
{
	s->c_iflag = (s->c_iflag & 0xffff0000u) | o->c_iflag;
	s->c_oflag = (s->c_oflag & 0xffff0000u) | o->c_oflag;
	s->c_cflag = (s->c_cflag & 0xffff0000u) | o->c_cflag;
	s->c_lflag = (s->c_lflag & 0xffff0000u) | o->c_lflag;
	s->c_line = o->c_line;
	KLIBC(memcpy)(s->c_cc, o->c_cc, sizeof(o->c_cc));
}

/* The oldest records: parameters, characters and local characters (6 bytes each). */
struct old_params {
	u8 ispeed, ospeed;
	u8 erase, kill;
	s16 flags;
};
static_assert(sizeof(old_params) == 6);
constexpr s16 OLD_CBREAK = 0x02, OLD_ECHO = 0x08, OLD_CRMOD = 0x10, OLD_RAW = 0x20;
/* The characters each 6-byte character record carries, in its order. */
constexpr unsigned old_chars[6] = {VINTR, VQUIT, VSTART, VSTOP, VEOF, VEOL2};
constexpr unsigned old_local_chars[6] = {VSUSP, VSUSP, VREPRINT, VEOL2, VWERASE, VLNEXT};

s16 old_flags_of(const tty_termios *s)
{
	s16 flags = 0;
	if (!(s->c_lflag & ICANON))
		flags |= (s->c_lflag & ISIG) ? OLD_CBREAK : OLD_RAW;
	if (s->c_lflag & ECHO)
		flags |= OLD_ECHO;
	if ((s->c_oflag & OPOST) && (s->c_oflag & ONLCR))
		flags |= OLD_CRMOD;
	return flags;
}

void apply_old_flags(tty_termios *s, s16 flags)
{
	s->c_iflag = ICRNL | IXON;
	s->c_oflag = 0;
	s->c_lflag = ISIG | ICANON;
	if (flags & OLD_CBREAK) {
		s->c_iflag = 0;
		s->c_lflag &= ~ICANON;
	}
	if (flags & OLD_ECHO)
		s->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	if (flags & OLD_CRMOD)
		s->c_oflag |= OPOST | ONLCR;
	if (flags & OLD_RAW) {
		s->c_iflag = 0;
		s->c_lflag &= ~(ISIG | ICANON);
	}
	if (!(s->c_lflag & ICANON)) {
		s->c_cc[VMIN] = 1;
		s->c_cc[VTIME] = 0;
	}
}

int get_old_params(tty *t, unsigned long arg)
{
	down_read(&t->termios_rwsem);
	old_params p = {.ispeed = u8(t->termios.c_ispeed),
			.ospeed = u8(t->termios.c_ospeed),
			.erase = t->termios.c_cc[VERASE],
			.kill = t->termios.c_cc[VKILL],
			.flags = old_flags_of(&t->termios)};
	up_read(&t->termios_rwsem);
	return copy_out(arg, &p, sizeof(p));
}

int set_old_params(tty *t, unsigned long arg)
{
	TRY(tty_job_check_write(t));
	old_params p;
	TRY(copy_in(&p, arg, sizeof(p)));
	down_read(&t->termios_rwsem);
	tty_termios n = t->termios;
	up_read(&t->termios_rwsem);
	n.c_cc[VERASE] = p.erase;
	n.c_cc[VKILL] = p.kill;
	apply_old_flags(&n, p.flags);
	tty_termios_encode_speed(&n, n.c_ispeed, n.c_ospeed);
	return tty_apply_termios(t, &n);
}

/* The 6-byte character records read and write the settings' characters directly. */
int get_old_chars(tty *t, unsigned long arg, const unsigned (&which)[6])
{
	u8 rec[6];
	down_read(&t->termios_rwsem);
	for (unsigned i = 0; i < 6; i++)
		rec[i] = t->termios.c_cc[which[i]];
	up_read(&t->termios_rwsem);
	return copy_out(arg, rec, sizeof(rec));
}

int set_old_chars(tty *t, unsigned long arg, const unsigned (&which)[6], unsigned skip)
{
	u8 rec[6];
	TRY(copy_in(rec, arg, sizeof(rec)));
	down_write(&t->termios_rwsem);
	for (unsigned i = 0; i < 6; i++)
		if (i != skip)
			t->termios.c_cc[which[i]] = rec[i];
	up_write(&t->termios_rwsem);
	return 0;
}

/* The set-settings requests: read the record, recompute the speeds, apply. */
int set_termios(tty *t, unsigned long arg, unsigned opt)
{
	TRY(tty_job_check_write(t));
	tty_termios n;
	down_read(&t->termios_rwsem);
	n = t->termios;
	up_read(&t->termios_rwsem);
	if (opt & SET_OLD) {
		tty_termio o;
		TRY(copy_in(&o, arg, sizeof(o)));
		old_to_termios(&o, &n);
	} else {
		TRY(copy_in(&n, arg, sizeof(n)));
	}
	n.c_ispeed = tty_termios_input_speed(&n);
	n.c_ospeed = tty_termios_baud_rate(&n);
	if (opt & (SET_FLUSH | SET_WAIT)) {
		tty_drain_output(t, 0);
		if (signal_pending_check(get_current()))
			return -ERESTARTSYS;
		if (opt & SET_FLUSH) {
			if (tty_ldisc *ld = tty_ldisc_ref(t)) {
				if (ld->ops->flush_buffer)
					ld->ops->flush_buffer(t);
				tty_ldisc_deref(ld);
			}
		}
		if ((opt & SET_WAIT) && t->ops->wait_until_sent)
			t->ops->wait_until_sent(t, 0);
	}
	tty_apply_termios(t, &n);
	return 0;
}

int get_termios(tty *t, unsigned long arg, bool locked)
{
	down_read(&t->termios_rwsem);
	tty_termios s = locked ? t->termios_locked : t->termios;
	up_read(&t->termios_rwsem);
	return copy_out(arg, &s, sizeof(s));
}

bool is_session_leader(task_struct *me)
{
	return me->signal->pids[PIDTYPE_SID] == me->group_leader->thread_pid;
}

pid *own_pgrp(task_struct *me)
{
	return me->signal->pids[PIDTYPE_PGID];
}

pid *own_session(task_struct *me)
{
	return me->signal->pids[PIDTYPE_SID];
}

bool signal_caught_or_open(task_struct *me, int sig)
{
	if (signal_set_has(&me->blocked, sig))
		return false;
	unsigned long irq = spin_lock_irqsave_flags(&me->sighand->siglock);
	bool ignored = me->sighand->action[sig - 1].handler == SIGNAL_HANDLER_IGNORE;
	spin_unlock_irqrestore(&me->sighand->siglock, irq);
	return !ignored;
}

int flow_request(tty *t, unsigned long arg)
{
	TRY(tty_job_check_write(t));
	switch (arg) {
	case 0:
	case 1: {
		unsigned long irq = spin_lock_irqsave_flags(&t->flow_lock);
		if (arg == 0 && !t->tco_stopped) {
			t->tco_stopped = true;
			if (!t->stopped) {
				t->stopped = true;
				if (t->ops->stop)
					t->ops->stop(t);
			}
		} else if (arg == 1 && t->tco_stopped) {
			t->tco_stopped = false;
			if (t->stopped) {
				t->stopped = false;
				if (t->ops->start)
					t->ops->start(t);
			}
		}
		spin_unlock_irqrestore(&t->flow_lock, irq);
		if (arg == 1)
			tty_writers_wake(t);
		return 0;
	}
	case 2:
	case 3: {
		u8 c = t->termios.c_cc[arg == 2 ? VSTOP : VSTART];
		return c ? tty_send_priority_char(t, c) : 0;
	}
	}
	return -EINVAL;
}

int flush_request(tty *t, unsigned long arg)
{
	TRY(tty_job_check_write(t));
	if (arg > 2)
		return -EINVAL;
	if (arg != 1) {
		if (t->ldisc && t->ldisc->ops->flush_buffer)
			t->ldisc->ops->flush_buffer(t);
		tty_unthrottle(t);
	}
	if (arg != 0)
		tty_driver_flush(t);
	return 0;
}

} // namespace

extern "C" {

const tty_termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_cc = {3, 28, 127, 21, 4, 1, 0, 0, 0, 0, 23, 18, 26, 17, 19, 22, 15, 0, 0},
    .c_line = N_TTY,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
static_assert((ICRNL | IXON) == 0x300);

u32 tty_termios_baud_rate(const tty_termios *s)
{
	return speed_of_code(s->c_cflag & CBAUD, s->c_ospeed);
}

u32 tty_termios_input_speed(const tty_termios *s)
{
	u32 code = (s->c_cflag & CIBAUD) >> IBSHIFT;
	if (code == 0)
		return tty_termios_baud_rate(s);
	return speed_of_code(code, s->c_ispeed);
}

void tty_termios_encode_speed(tty_termios *s, u32 ibaud, u32 obaud)
{
	if (obaud == 0)
		ibaud = 0;
	s->c_ispeed = ibaud;
	s->c_ospeed = obaud;
	bool ibinput = (s->c_cflag & CIBAUD) != 0;
	u32 otol = obaud / 50, itol = ibaud / 50;
	if ((s->c_cflag & CBAUD) == BOTHER) {
		otol = 0;
		if (!ibinput)
			itol = 0;
	}
	if (((s->c_cflag & CIBAUD) >> IBSHIFT) == BOTHER)
		itol = 0;
	s->c_cflag &= ~(CBAUD | CIBAUD);
	int ofound = -1, ifound = -1;
	for (unsigned k = 0; k < speed_codes; k++) {
		u32 v = speed_table[k];
		if (obaud - otol <= v && v <= obaud + otol) {
			s->c_cflag |= k;
			ofound = int(k);
		}
		if (ibaud - itol <= v && v <= ibaud + itol) {
			if (int(k) == ofound && !ibinput)
				ifound = int(k);
			else {
				ifound = int(k);
				s->c_cflag |= k << IBSHIFT;
			}
		}
	}
	if (ofound < 0)
		s->c_cflag |= BOTHER;
	if (ifound < 0 && (ibaud != obaud || ibinput))
		s->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty *t, u32 ibaud, u32 obaud)
{
	tty_termios_encode_speed(&t->termios, ibaud, obaud);
}

unsigned tty_get_char_size(u32 cflag)
{
	return 5 + ((cflag & CSIZE) >> 8);
}

void tty_termios_copy_hw(tty_termios *n, const tty_termios *old)
{
	n->c_cflag = (n->c_cflag & CONTROL_SOFT_BITS) | (old->c_cflag & ~CONTROL_SOFT_BITS);
	n->c_ispeed = old->c_ispeed;
	n->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const tty_termios *a, const tty_termios *b)
{
	return a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed ||
	       ((a->c_cflag ^ b->c_cflag) & ~CONTROL_SOFT_BITS);
}

int tty_apply_termios(tty *t, const tty_termios *n)
{
	down_write(&t->termios_rwsem);
	tty_termios old = t->termios;
	tty_termios s = *n;
	const tty_termios &lk = t->termios_locked;
	s.c_iflag = (s.c_iflag & ~lk.c_iflag) | (old.c_iflag & lk.c_iflag);
	s.c_oflag = (s.c_oflag & ~lk.c_oflag) | (old.c_oflag & lk.c_oflag);
	s.c_cflag = (s.c_cflag & ~lk.c_cflag) | (old.c_cflag & lk.c_cflag);
	s.c_lflag = (s.c_lflag & ~lk.c_lflag) | (old.c_lflag & lk.c_lflag);
	if (lk.c_line)
		s.c_line = old.c_line;
	for (unsigned i = 0; i < TTY_NCCS; i++)
		if (lk.c_cc[i])
			s.c_cc[i] = old.c_cc[i];
	s.c_cflag = (s.c_cflag & ~ADDRB) | (old.c_cflag & ADDRB);
	t->termios = s;
	if (t->ops->set_termios)
		t->ops->set_termios(t, &old);
	else
		tty_termios_copy_hw(&t->termios, &old);
	if (tty_ldisc *ld = tty_ldisc_ref(t)) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(t, &old);
		tty_ldisc_deref(ld);
	}
	up_write(&t->termios_rwsem);
	return 0;
}

int tty_mode_ioctl(tty *t, unsigned cmd, unsigned long arg)
{
	t = tty_real(t);
	switch (cmd) {
	case 0x402C7413:
		return get_termios(t, arg, false);
	case 0x802C7414:
		return set_termios(t, arg, 0);
	case 0x802C7415:
		return set_termios(t, arg, SET_WAIT);
	case 0x802C7416:
		return set_termios(t, arg, SET_WAIT | SET_FLUSH);
	case 0x40147417: {
		tty_termio o;
		down_read(&t->termios_rwsem);
		termios_to_old(&t->termios, &o);
		up_read(&t->termios_rwsem);
		return copy_out(arg, &o, sizeof(o));
	}
	case 0x80147418:
		return set_termios(t, arg, SET_OLD);
	case 0x80147419:
		return set_termios(t, arg, SET_OLD | SET_WAIT);
	case 0x8014741C:
		return set_termios(t, arg, SET_OLD | SET_WAIT | SET_FLUSH);
	case 0x5456:
		return get_termios(t, arg, true);
	case 0x5457: {
		if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_termios lk;
		TRY(copy_in(&lk, arg, sizeof(lk)));
		down_write(&t->termios_rwsem);
		t->termios_locked = lk;
		up_write(&t->termios_rwsem);
		return 0;
	}
	case 0x40067408:
		return get_old_params(t, arg);
	case 0x80067409:
	case 0x8006740A:
		return set_old_params(t, arg);
	case 0x40067412:
		return get_old_chars(t, arg, old_chars);
	case 0x80067411:
		return set_old_chars(t, arg, old_chars, ~0u);
	case 0x40067474:
		return get_old_chars(t, arg, old_local_chars);
	case 0x80067475:
		/* The delayed-suspend byte has no character of its own. */
		return set_old_chars(t, arg, old_local_chars, 1);
	case 0x5419:
		return put_int(arg, (t->termios.c_cflag & CLOCAL) ? 1 : 0);
	case 0x541A: {
		int v;
		TRY(copy_in(&v, arg, sizeof(v)));
		down_write(&t->termios_rwsem);
		tty_termios old = t->termios;
		t->termios.c_cflag = (t->termios.c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
		if (t->ops->set_termios)
			t->ops->set_termios(t, &old);
		bool kept = bool(t->termios.c_cflag & CLOCAL) == bool(v);
		up_write(&t->termios_rwsem);
		return kept ? 0 : -EINVAL;
	}
	}
	return -ENOIOCTLCMD;
}

int n_tty_ioctl_helper(tty *t, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case 0x2000741E:
		return flow_request(t, arg);
	case 0x2000741F:
		return flush_request(t, arg);
	}
	return tty_mode_ioctl(t, cmd, arg);
}

unsigned tty_chars_in_buffer(tty *t)
{
	return t->ops->chars_in_buffer ? t->ops->chars_in_buffer(t) : 0;
}

unsigned tty_driver_write_room(tty *t)
{
	return t->ops->write_room ? t->ops->write_room(t) : 2048;
}

void tty_driver_flush(tty *t)
{
	if (t->ops->flush_buffer)
		t->ops->flush_buffer(t);
}

void tty_drain_output(tty *t, long timeout)
{
	wait_entry entry;
	init_wait_entry(&entry, 0);
	long left = timeout ? timeout : TTY_WAIT_FOREVER;
	for (;;) {
		prepare_to_wait(&t->write_wait, &entry, TASK_INTERRUPTIBLE);
		if (!tty_chars_in_buffer(t))
			break;
		if (signal_pending_check(get_current()) || left <= 0) {
			finish_wait(&t->write_wait, &entry);
			return;
		}
		if (left >= TTY_WAIT_FOREVER)
			schedule();
		else
			left = schedule_timeout(left);
	}
	finish_wait(&t->write_wait, &entry);
	if (t->ops->wait_until_sent)
		t->ops->wait_until_sent(t, timeout ? int(left) : 0);
}

void tty_unthrottle(tty *t)
{
	down_write(&t->termios_rwsem);
	if (tty_flag_test_and_clear(t, TTY_THROTTLED) && t->ops->unthrottle)
		t->ops->unthrottle(t);
	t->flow_change = 0;
	up_write(&t->termios_rwsem);
}

bool tty_throttle_checked(tty *t)
{
	mutex_lock(&t->throttle_mutex);
	bool ret = true;
	if (!tty_flag_test(t, TTY_THROTTLED)) {
		if (t->flow_change != 1) {
			ret = false;
		} else {
			tty_flag_set(t, TTY_THROTTLED);
			if (t->ops->throttle)
				t->ops->throttle(t);
		}
	}
	mutex_unlock(&t->throttle_mutex);
	return ret;
}

bool tty_unthrottle_checked(tty *t)
{
	mutex_lock(&t->throttle_mutex);
	bool ret = true;
	if (tty_flag_test(t, TTY_THROTTLED)) {
		if (t->flow_change != 2) {
			ret = false;
		} else {
			tty_flag_clear(t, TTY_THROTTLED);
			if (t->ops->unthrottle)
				t->ops->unthrottle(t);
		}
	}
	mutex_unlock(&t->throttle_mutex);
	return ret;
}

int tty_job_check(tty *t, int sig)
{
	task_struct *me = get_current();
	if (me->signal->ctty != t)
		return 0;
	pid *fg = tty_foreground_group(t);
	int ret = 0;
	if (!fg) {
		_printk(KERN_WARNING "%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_label(t),
			tty_display_name(t), sig);
	} else if (fg != own_pgrp(me)) {
		if (!signal_caught_or_open(me, sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (current_process_group_is_orphaned()) {
			ret = -EIO;
		} else {
			(void)signal_kill_process_group(own_pgrp(me), sig, 1);
			ret = -ERESTARTSYS;
		}
	}
	put_pid(fg);
	return ret;
}

int tty_job_check_write(tty *t)
{
	return tty_job_check(t, SIGTTOU);
}

tty *tty_of_current(void)
{
	task_struct *me = get_current();
	unsigned long irq = spin_lock_irqsave_flags(&me->sighand->siglock);
	tty *t = tty_kref_get(me->signal->ctty);
	spin_unlock_irqrestore(&me->sighand->siglock, irq);
	return t;
}

pid *tty_foreground_group(tty *t)
{
	unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	pid *p = get_pid(t->pgrp);
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	return p;
}

void tty_set_controlling(tty *t)
{
	task_struct *me = get_current();
	unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	pid *old_session = t->session, *old_pgrp = t->pgrp;
	t->session = get_pid(own_session(me));
	t->pgrp = get_pid(own_pgrp(me));
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	put_pid(old_session);
	put_pid(old_pgrp);
	tty *prev = me->signal->ctty;
	me->signal->ctty = tty_kref_get(t);
	tty_kref_put(prev);
	put_pid(me->signal->tty_old_pgrp);
	me->signal->tty_old_pgrp = nullptr;
}

void tty_open_claim_controlling(file *f, tty *t)
{
	task_struct *me = get_current();
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	if (is_session_leader(me) && !me->signal->ctty && !t->session && (f->mode & FM_READ))
		tty_set_controlling(t);
	spin_unlock_irqrestore(&tasklist_lock, irq);
}

void tty_clear_controlling(task_struct *task)
{
	tty *t = task->signal->ctty;
	task->signal->ctty = nullptr;
	tty_kref_put(t);
}

int tty_signal_session(tty *t, bool exit_session)
{
	int refs = 0;
	pid *session = t->session;
	if (!session)
		return 0;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	session_for_each(session, [t, &refs](task_struct *p) {
		if (p->signal->ctty == t) {
			p->signal->ctty = nullptr;
			refs++;
		}
		if (is_session_leader(p)) {
			(void)send_sig(SIGHUP, p, 1);
			(void)send_sig(SIGCONT, p, 1);
			put_pid(p->signal->tty_old_pgrp);
			p->signal->tty_old_pgrp = get_pid(t->pgrp);
		}
	});
	spin_unlock_irqrestore(&tasklist_lock, irq);
	if (exit_session && t->pgrp)
		(void)signal_kill_process_group(t->pgrp, SIGHUP, 1);
	return refs;
}

void tty_disassociate_session(bool on_exit)
{
	task_struct *me = get_current();
	if (!is_session_leader(me))
		return;
	tty *t = tty_of_current();
	if (t) {
		if (on_exit && t->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_hangup_on_exit(t);
		} else {
			pid *fg = tty_foreground_group(t);
			if (fg) {
				(void)signal_kill_process_group(fg, SIGHUP, on_exit);
				if (!on_exit)
					(void)signal_kill_process_group(fg, SIGCONT, on_exit);
				put_pid(fg);
			}
		}
	} else if (on_exit) {
		pid *old = me->signal->tty_old_pgrp;
		me->signal->tty_old_pgrp = nullptr;
		if (old) {
			(void)signal_kill_process_group(old, SIGHUP, 1);
			(void)signal_kill_process_group(old, SIGCONT, 1);
			put_pid(old);
		}
		return;
	}
	if (t) {
		tty_lock(t);
		unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
		pid *s = t->session, *g = t->pgrp;
		t->session = t->pgrp = nullptr;
		spin_unlock_irqrestore(&t->ctrl_lock, irq);
		put_pid(s);
		put_pid(g);
		tty_unlock(t);
		tty_kref_put(t);
	}
	put_pid(me->signal->tty_old_pgrp);
	me->signal->tty_old_pgrp = nullptr;
	tty_clear_session(own_session(me));
}

void tty_clear_session(pid *session)
{
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	session_for_each(session, tty_clear_controlling);
	spin_unlock_irqrestore(&tasklist_lock, irq);
}

void tty_drop_controlling(void)
{
	tty_disassociate_session(false);
	tty_clear_controlling(get_current());
}

void tty_session_drop(void)
{
	tty_clear_controlling(get_current());
}

int tty_job_ioctl(tty *t, tty *real_tty, file *f, unsigned cmd, unsigned long arg)
{
	task_struct *me = get_current();
	switch (cmd) {
	case 0x540E: {
		if (is_session_leader(me) && me->signal->ctty == real_tty)
			return 0;
		if (!is_session_leader(me) || me->signal->ctty)
			return -EPERM;
		if (real_tty->session) {
			if (arg != 1 || !capable(CAP_SYS_ADMIN))
				return -EPERM;
			tty_clear_session(real_tty->session);
		}
		if (!(f->mode & FM_READ) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_set_controlling(real_tty);
		return 0;
	}
	case 0x5422:
		if (me->signal->ctty != real_tty)
			return -ENOTTY;
		tty_drop_controlling();
		return 0;
	case 0x5429:
	case 0x40047477: {
		if (me->signal->ctty != real_tty)
			return -ENOTTY;
		pid *p = cmd == 0x5429 ? real_tty->session : real_tty->pgrp;
		if (cmd == 0x5429 && !p)
			return -ENOTTY;
		return put_int(arg, p ? pid_vnr(p) : 0);
	}
	case 0x80047476: {
		int ret = tty_job_check_write(real_tty);
		if (ret == -EIO)
			return -ENOTTY;
		TRY(ret);
		int nr;
		TRY(copy_in(&nr, arg, sizeof(nr)));
		if (nr < 0)
			return -EINVAL;
		if (me->signal->ctty != real_tty || real_tty->session != own_session(me))
			return -ENOTTY;
		pid *g = find_get_pid(nr);
		if (!g)
			return -ESRCH;
		task_struct *member = pid_first_task(g, PIDTYPE_PGID);
		if (!member) {
			put_pid(g);
			return -ESRCH;
		}
		if (member->signal->pids[PIDTYPE_SID] != own_session(me)) {
			put_pid(g);
			return -EPERM;
		}
		unsigned long irq = spin_lock_irqsave_flags(&real_tty->ctrl_lock);
		pid *old = real_tty->pgrp;
		real_tty->pgrp = g;
		spin_unlock_irqrestore(&real_tty->ctrl_lock, irq);
		put_pid(old);
		return 0;
	}
	}
	(void)t;
	return -ENOIOCTLCMD;
}

int tty_core_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case INPUT_INJECT: {
		if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
			return -EIO;
		if (get_current()->signal->ctty != t && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		u8 ch;
		TRY(copy_in(&ch, arg, 1));
		tty_ldisc *ld = tty_ldisc_ref_blocking(t);
		if (!ld)
			return -EIO;
		if (t->port)
			tty_flip_lock_exclusive(t->port);
		u8 flag = TTY_NORMAL;
		if (ld->ops->receive_buf)
			ld->ops->receive_buf(t, &ch, &flag, 1);
		if (t->port)
			tty_flip_unlock_exclusive(t->port);
		tty_ldisc_deref(ld);
		return 0;
	}
	case 0x40087468: {
		tty *real = tty_real(t);
		mutex_lock(&real->winsize_mutex);
		tty_winsize ws = real->winsize;
		mutex_unlock(&real->winsize_mutex);
		return copy_out(arg, &ws, sizeof(ws));
	}
	case 0x80087467: {
		tty *real = tty_real(t);
		tty_winsize ws;
		TRY(copy_in(&ws, arg, sizeof(ws)));
		return real->ops->resize ? real->ops->resize(real, &ws)
					 : tty_default_resize(real, &ws);
	}
	case 0x20005441:
		return pty_peer_descriptor(f, t, int(arg));
	case 0x540C:
		tty_flag_set(t, TTY_EXCLUSIVE);
		return 0;
	case 0x540D:
		tty_flag_clear(t, TTY_EXCLUSIVE);
		return 0;
	case 0x40045440:
		return put_int(arg, tty_flag_test(t, TTY_EXCLUSIVE));
	case 0x5424: {
		tty_ldisc *ld = tty_ldisc_ref_blocking(t);
		if (!ld)
			return -EIO;
		int num = ld->ops->num;
		tty_ldisc_deref(ld);
		return put_int(arg, num);
	}
	case 0x5423: {
		int num;
		TRY(copy_in(&num, arg, sizeof(num)));
		return tty_ldisc_switch(t, num);
	}
	case 0x5437:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_hangup_sync(t);
		return 0;
	case 0x40045432: {
		u32 dev = tty_device_number(tty_real(t));
		u32 major = dev >> 20, minor = dev & 0xfffff;
		u32 v = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
		return copy_out(arg, &v, sizeof(v));
	}
	case 0x541D:
		return tty_console_redirect_set(t, f);
	case 0x2000741D:
		return arg ? 0 : tty_break_for(t, f, 250);
	case 0x5425:
		return tty_break_for(t, f, arg ? unsigned(arg) * 100 : 250);
	case 0x5427:
	case 0x5428:
		if (!t->ops->break_ctl)
			return 0;
		{
			int r = t->ops->break_ctl(t, cmd == 0x5427 ? -1 : 0);
			return r == -EOPNOTSUPP ? 0 : r;
		}
	case 0x5415:
		return t->ops->tiocmget ? put_int(arg, t->ops->tiocmget(t)) : -ENOTTY;
	case 0x5416:
	case 0x5417:
	case 0x5418: {
		if (!t->ops->tiocmset)
			return -ENOTTY;
		unsigned v;
		TRY(copy_in(&v, arg, sizeof(v)));
		v &= 0xe006;
		unsigned set = cmd == 0x5417 ? 0 : v;
		unsigned clear = cmd == 0x5416 ? 0 : (cmd == 0x5417 ? v : ~v & 0xe006);
		return t->ops->tiocmset(t, set, clear);
	}
	case 0x545D: {
		if (!t->ops->get_icount)
			return -ENOTTY;
		u8 counters[TTY_ICOUNT_BYTES] = {};
		TRY(t->ops->get_icount(t, counters));
		return copy_out(arg, counters, sizeof(counters));
	}
	case 0x541E: {
		if (!t->ops->get_serial)
			return -ENOTTY;
		u8 info[TTY_SERIAL_INFO_BYTES] = {};
		TRY(t->ops->get_serial(t, info));
		return copy_out(arg, info, sizeof(info));
	}
	case 0x541F: {
		u8 info[TTY_SERIAL_INFO_BYTES];
		TRY(copy_in(info, arg, sizeof(info)));
		u32 flags;
		KLIBC(memcpy)(&flags, info + 16, sizeof(flags));
		static DEFINE_RATELIMIT_STATE(deprecated_flags, 5 * HZ, 10);
		if ((flags & SERIAL_DEPRECATED_FLAGS) && __ratelimit(&deprecated_flags))
			_printk(
			    KERN_WARNING
			    "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
			    "tty_set_serial", get_current()->comm, flags & SERIAL_DEPRECATED_FLAGS);
		return t->ops->set_serial ? t->ops->set_serial(t, info) : -ENOTTY;
	}
	case 0x2000741F:
		if (arg == 0 || arg == 2)
			tty_flip_flush(t, nullptr);
		break;
	}
	return -ENOIOCTLCMD;
}

} // extern "C"
