/*
 * The standard line discipline: input modes, special characters, line
 * editing with echo, canonical and non-canonical (VMIN/VTIME) reads, and
 * output processing. Received characters go into a 4096-byte ring with a
 * line-end map; echoes are queued in a second ring and written to the
 * driver in batches.
 */
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>
#include <norva/poll.h>
#include <norva/tty.h>
#include <norva/user_copy.h>
#include <norva/slab.h>

#include "tty_internal.h"

namespace
{

constexpr u32 N_TTY_BUF_SIZE = 4096;
constexpr u32 BUF_MASK = N_TTY_BUF_SIZE - 1;
constexpr u32 THROTTLE_ROOM = 128, UNTHROTTLE_WAITING = 128;
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - 256 - 32;

/* Echo operations: 0xff followed by one of these (or by a control character). */
constexpr u8 ECHO_OP_START = 0xff, ECHO_OP_MOVE_BACK_COL = 0x80, ECHO_OP_SET_CANON_COL = 0x81,
	     ECHO_OP_ERASE_TAB = 0x82;

struct n_tty_state {
	u32 read_head;
	u32 commit_head;
	u32 canon_head;
	u32 echo_head, echo_commit, echo_mark;
	unsigned long char_map[256 / (8 * sizeof(unsigned long))];
	unsigned long overrun_time;
	unsigned num_overrun;
	bool no_room;
	bool lnext, erasing, raw, real_raw, icanon, push;
	u8 read_buf[N_TTY_BUF_SIZE];
	unsigned long read_flags[N_TTY_BUF_SIZE / (8 * sizeof(unsigned long))];
	u8 echo_buf[N_TTY_BUF_SIZE];
	u32 read_tail;
	u32 line_start;
	u32 lookahead_count;
	unsigned column, canon_column;
	u32 echo_tail;
	mutex atomic_read_lock;
	mutex output_lock;
};

n_tty_state *ldata_of(tty *t)
{
	return static_cast<n_tty_state *>(t->disc_data);
}

bool bit_test(const unsigned long *map, u32 i)
{
	return map[i / (8 * sizeof(long))] & (1ul << (i % (8 * sizeof(long))));
}
void bit_set(unsigned long *map, u32 i)
{
	map[i / (8 * sizeof(long))] |= 1ul << (i % (8 * sizeof(long)));
}
void bit_clear(unsigned long *map, u32 i)
{
	map[i / (8 * sizeof(long))] &= ~(1ul << (i % (8 * sizeof(long))));
}

u8 &read_at(n_tty_state *ld, u32 i)
{
	return ld->read_buf[i & BUF_MASK];
}

u8 &echo_at(n_tty_state *ld, u32 i)
{
	return ld->echo_buf[i & BUF_MASK];
}

const tty_termios &T(tty *t)
{
	return t->termios;
}
bool I(tty *t, u32 f)
{
	return t->termios.c_iflag & f;
}
bool O(tty *t, u32 f)
{
	return t->termios.c_oflag & f;
}
bool L(tty *t, u32 f)
{
	return t->termios.c_lflag & f;
}
u8 CC(tty *t, unsigned i)
{
	return t->termios.c_cc[i];
}

bool is_continuation(u8 c, tty *t)
{
	return I(t, IUTF8) && (c & 0xc0) == 0x80;
}

void put_read(n_tty_state *ld, u8 c)
{
	read_at(ld, ld->read_head) = c;
	ld->read_head++;
}

void reset_buffer(n_tty_state *ld)
{
	ld->read_head = ld->canon_head = ld->read_tail = ld->commit_head = 0;
	ld->line_start = ld->lookahead_count = 0;
	KLIBC(memset)(ld->read_flags, 0, sizeof(ld->read_flags));
	ld->push = ld->erasing = false;
}

/* Characters a reader may take now. */
u32 waiting_chars(tty *t, n_tty_state *ld)
{
	u32 head = (ld->icanon && !L(t, EXTPROC)) ? ld->canon_head : ld->commit_head;
	return head - ld->read_tail;
}

void kick_worker(tty *t)
{
	n_tty_state *ld = ldata_of(t);
	if (!ld->no_room)
		return;
	ld->no_room = false;
	if (!t->port)
		return;
	if (!t->port->itty)
		_printk(KERN_WARNING "scheduling with invalid itty\n");
	if (tty_flag_test(t, TTY_LDISC_HALTED))
		_printk(KERN_WARNING "scheduling buffer work for halted ldisc\n");
	tty_flip_kick(t->port);
}

/* ---- Output ---- */

/* One character through the output modes: 0 written, -1 no room. */
int do_output_char(tty *t, n_tty_state *ld, u8 c, unsigned space)
{
	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O(t, ONLRET))
			ld->column = 0;
		if (O(t, ONLCR)) {
			if (space < 2)
				return -1;
			ld->canon_column = ld->column = 0;
			(void)t->ops->write(t, reinterpret_cast<const u8 *>("\r\n"), 2);
			return 0;
		}
		ld->canon_column = ld->column;
		break;
	case '\r':
		if (O(t, ONOCR) && ld->column == 0)
			return 0;
		if (O(t, OCRNL)) {
			c = '\n';
			if (O(t, ONLRET))
				ld->canon_column = ld->column = 0;
			break;
		}
		ld->canon_column = ld->column = 0;
		break;
	case '\t': {
		unsigned spaces = 8 - (ld->column & 7);
		if ((T(t).c_oflag & TABDLY) == TAB3) {
			if (space < spaces)
				return -1;
			ld->column += spaces;
			(void)t->ops->write(t, reinterpret_cast<const u8 *>("        "), spaces);
			return 0;
		}
		ld->column += spaces;
		break;
	}
	case '\b':
		if (ld->column > 0)
			ld->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (O(t, OLCUC))
				c = u8(toupper(c));
			if (!is_continuation(c, t))
				ld->column++;
		}
		break;
	}
	(void)tty_driver_put_char(t, c);
	return 0;
}

/* The longest run that needs no processing, written in one driver call. */
ssize_t process_output_block(tty *t, n_tty_state *ld, const u8 *buf, size_t nr)
{
	unsigned space = tty_driver_write_room(t);
	if (!space)
		return 0;
	if (nr > space)
		nr = space;
	size_t i = 0;
	for (; i < nr; i++) {
		u8 c = buf[i];
		if (c == '\n') {
			if (O(t, ONLRET))
				ld->column = 0;
			if (O(t, ONLCR))
				break;
			ld->canon_column = ld->column;
		} else if (c == '\r') {
			if (O(t, ONOCR) && ld->column == 0)
				break;
			if (O(t, OCRNL))
				break;
			ld->canon_column = ld->column = 0;
		} else if (c == '\t') {
			break;
		} else if (c == '\b') {
			if (ld->column > 0)
				ld->column--;
		} else if (!iscntrl(c)) {
			if (O(t, OLCUC))
				break;
			if (!is_continuation(c, t))
				ld->column++;
		}
	}
	if (!i)
		return 0;
	return t->ops->write(t, buf, i);
}

/* Writes the committed echoes the driver has room for. */
void output_echoes(tty *t, n_tty_state *ld)
{
	unsigned space = tty_driver_write_room(t);
	u32 tail = ld->echo_tail;
	bool any = false;
	while (ld->echo_commit != tail) {
		u8 c = echo_at(ld, tail);
		if (c == ECHO_OP_START) {
			u8 op = echo_at(ld, tail + 1);
			if (op == ECHO_OP_ERASE_TAB) {
				unsigned n = echo_at(ld, tail + 2);
				if (!(n & 0x80))
					n += ld->canon_column;
				unsigned back = 8 - (n & 7);
				if (back > space)
					break;
				space -= back;
				while (back--) {
					(void)tty_driver_put_char(t, '\b');
					if (ld->column > 0)
						ld->column--;
				}
				tail += 3;
			} else if (op == ECHO_OP_SET_CANON_COL) {
				ld->canon_column = ld->column;
				tail += 2;
			} else if (op == ECHO_OP_MOVE_BACK_COL) {
				if (ld->column > 0)
					ld->column--;
				tail += 2;
			} else if (op == ECHO_OP_START) {
				if (!space)
					break;
				(void)tty_driver_put_char(t, ECHO_OP_START);
				ld->column++;
				space--;
				tail += 2;
			} else {
				if (space < 2)
					break;
				(void)tty_driver_put_char(t, '^');
				(void)tty_driver_put_char(t, op ^ 0100);
				ld->column += 2;
				space -= 2;
				tail += 2;
			}
		} else {
			if (O(t, OPOST)) {
				unsigned before = tty_driver_write_room(t);
				if (do_output_char(t, ld, c, space) < 0)
					break;
				unsigned after = tty_driver_write_room(t);
				space -= min(space, before - min(before, after));
			} else {
				if (!space)
					break;
				(void)tty_driver_put_char(t, c);
				space--;
			}
			tail++;
		}
		any = true;
	}
	/* An echo ring close to full loses its oldest entries. */
	while (ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_at(ld, tail) == ECHO_OP_START)
			tail += echo_at(ld, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
		else
			tail++;
	}
	ld->echo_tail = tail;
	if (any && t->ops->flush_chars)
		t->ops->flush_chars(t);
}

void commit_echoes(tty *t)
{
	n_tty_state *ld = ldata_of(t);
	mutex_lock(&ld->output_lock);
	ld->echo_commit = ld->echo_mark = ld->echo_head;
	output_echoes(t, ld);
	mutex_unlock(&ld->output_lock);
}

void process_echoes(tty *t)
{
	n_tty_state *ld = ldata_of(t);
	if (ld->echo_mark == ld->echo_tail)
		return;
	mutex_lock(&ld->output_lock);
	ld->echo_commit = ld->echo_mark;
	output_echoes(t, ld);
	mutex_unlock(&ld->output_lock);
}

void add_echo_byte(n_tty_state *ld, u8 c)
{
	echo_at(ld, ld->echo_head) = c;
	ld->echo_head++;
}

void echo_move_back_col(n_tty_state *ld)
{
	add_echo_byte(ld, ECHO_OP_START);
	add_echo_byte(ld, ECHO_OP_MOVE_BACK_COL);
}

void echo_set_canon_col(n_tty_state *ld)
{
	add_echo_byte(ld, ECHO_OP_START);
	add_echo_byte(ld, ECHO_OP_SET_CANON_COL);
}

void echo_erase_tab(n_tty_state *ld, unsigned num_chars, bool after_tab)
{
	add_echo_byte(ld, ECHO_OP_START);
	add_echo_byte(ld, ECHO_OP_ERASE_TAB);
	add_echo_byte(ld, u8((num_chars & 7) | (after_tab ? 0x80 : 0)));
}

void echo_char_raw(n_tty_state *ld, u8 c)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ld, ECHO_OP_START);
		add_echo_byte(ld, ECHO_OP_START);
	} else {
		add_echo_byte(ld, c);
	}
}

void echo_char(tty *t, n_tty_state *ld, u8 c)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ld, ECHO_OP_START);
		add_echo_byte(ld, ECHO_OP_START);
	} else {
		if (L(t, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ld, ECHO_OP_START);
		add_echo_byte(ld, c);
	}
}

void finish_erasing(n_tty_state *ld)
{
	if (ld->erasing) {
		echo_char_raw(ld, '/');
		ld->erasing = false;
	}
}

/* ---- Input ---- */

void eraser(tty *t, n_tty_state *ld, u8 c)
{
	if (ld->read_head == ld->canon_head)
		return;
	enum { ERASE, WERASE, KILL } kind;
	if (c == CC(t, VERASE)) {
		kind = ERASE;
	} else if (c == CC(t, VWERASE)) {
		kind = WERASE;
	} else {
		if (!L(t, ECHO)) {
			ld->read_head = ld->canon_head;
			return;
		}
		if (!L(t, ECHOK) || !L(t, ECHOKE) || !L(t, ECHOE)) {
			ld->read_head = ld->canon_head;
			finish_erasing(ld);
			echo_char(t, ld, CC(t, VKILL));
			if (L(t, ECHOK))
				echo_char_raw(ld, '\n');
			return;
		}
		kind = KILL;
	}
	bool seen_alnums = false;
	while (u32(ld->read_head - ld->canon_head)) {
		u32 head = ld->read_head;
		u8 ch;
		do {
			head--;
			ch = read_at(ld, head);
		} while (is_continuation(ch, t) && head != ld->canon_head);
		if (is_continuation(ch, t))
			break;
		if (kind == WERASE) {
			if (isalnum(ch) || ch == '_') {
				seen_alnums = true;
			} else if (seen_alnums) {
				break;
			}
		}
		u32 cnt = ld->read_head - head;
		ld->read_head = head;
		if (L(t, ECHO)) {
			if (L(t, ECHOPRT)) {
				if (!ld->erasing) {
					echo_char_raw(ld, '\\');
					ld->erasing = true;
				}
				echo_char(t, ld, ch);
				while (--cnt > 0) {
					head++;
					echo_char_raw(ld, read_at(ld, head));
					echo_move_back_col(ld);
				}
			} else if (kind == ERASE && !L(t, ECHOE)) {
				echo_char(t, ld, CC(t, VERASE));
			} else if (ch == '\t') {
				unsigned num_chars = 0;
				bool after_tab = false;
				u32 tail = ld->read_head;
				while (tail != ld->canon_head) {
					tail--;
					u8 pc = read_at(ld, tail);
					if (pc == '\t') {
						after_tab = true;
						break;
					} else if (iscntrl(pc)) {
						if (L(t, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(pc, t)) {
						num_chars++;
					}
				}
				echo_erase_tab(ld, num_chars, after_tab);
			} else {
				if (iscntrl(ch) && L(t, ECHOCTL)) {
					echo_char_raw(ld, '\b');
					echo_char_raw(ld, ' ');
					echo_char_raw(ld, '\b');
				}
				if (!iscntrl(ch) || L(t, ECHOCTL)) {
					echo_char_raw(ld, '\b');
					echo_char_raw(ld, ' ');
					echo_char_raw(ld, '\b');
				}
			}
		}
		if (kind == ERASE)
			break;
	}
	if (ld->read_head == ld->canon_head && L(t, ECHO))
		finish_erasing(ld);
}

/* New input: SIGIO to the files that asked for it, then the sleeping readers. */
void wake_readers(tty *t)
{
	kill_fasync(&t->fasync, SIGIO_NUMBER, POLL_REASON_IN);
	__wake_up(&t->read_wait, TASK_NORMAL, 0, poll_key(POLL_READABLE));
}

/* Packet status bits a packet-mode peer reads, and the byte before data. */
constexpr u8 PACKET_FLUSHED_READ = 0x01, PACKET_DATA = 0;

/* A flush of this side's input, reported to a packet-mode peer. */
void report_read_flush(tty *t)
{
	tty *peer = t->link;
	if (!peer || !peer->packet)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	t->ctrl_status |= PACKET_FLUSHED_READ;
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	__wake_up(&peer->read_wait, TASK_NORMAL, 0, poll_key(POLL_READABLE | POLL_EVENT_PRI));
}

/* The peer's packet status, cleared as it is taken; 0 when there is none. */
u8 take_packet_status(tty *t)
{
	tty *peer = t->link;
	unsigned long irq = spin_lock_irqsave_flags(&peer->ctrl_lock);
	u8 status = peer->ctrl_status;
	peer->ctrl_status = 0;
	spin_unlock_irqrestore(&peer->ctrl_lock, irq);
	return status;
}

bool packet_status_pending(tty *t)
{
	return t->packet && t->link && load_once(t->link->ctrl_status);
}

void isig(tty *t, int sig)
{
	pid *fg = tty_foreground_group(t);
	if (fg) {
		(void)signal_kill_process_group(fg, sig, 1);
		put_pid(fg);
	}
	if (!L(t, NOFLSH)) {
		n_tty_state *ld = ldata_of(t);
		mutex_lock(&ld->output_lock);
		ld->echo_head = ld->echo_tail = ld->echo_commit = ld->echo_mark = 0;
		mutex_unlock(&ld->output_lock);
		tty_driver_flush(t);
		reset_buffer(ld);
		report_read_flush(t);
	}
}

void receive_signal_char(tty *t, int sig, u8 c)
{
	isig(t, sig);
	if (I(t, IXON))
		start_tty(t);
	n_tty_state *ld = ldata_of(t);
	if (L(t, ECHO)) {
		echo_char(t, ld, c);
		commit_echoes(t);
	} else {
		process_echoes(t);
	}
}

void store_char_with_parmrk(tty *t, n_tty_state *ld, u8 c)
{
	if (c == 0xff && I(t, PARMRK))
		put_read(ld, 0xff);
	put_read(ld, c);
}

void restart_on_any(tty *t)
{
	if (t->stopped && !t->tco_stopped && I(t, IXON) && I(t, IXANY)) {
		start_tty(t);
		process_echoes(t);
	}
}

void receive_ordinary(tty *t, n_tty_state *ld, u8 c)
{
	restart_on_any(t);
	if (L(t, ECHO)) {
		finish_erasing(ld);
		if (ld->canon_head == ld->read_head)
			echo_set_canon_col(ld);
		echo_char(t, ld, c);
		commit_echoes(t);
	}
	store_char_with_parmrk(t, ld, c);
}

void end_line(tty *t, n_tty_state *ld, u8 c)
{
	bit_set(ld->read_flags, ld->read_head & BUF_MASK);
	put_read(ld, c);
	__atomic_store_n(&ld->canon_head, ld->read_head, __ATOMIC_RELEASE);
	wake_readers(t);
}

bool flow_char(tty *t, u8 c, bool lookahead_done)
{
	if (c != CC(t, VSTART) && c != CC(t, VSTOP))
		return false;
	if (lookahead_done)
		return true;
	if (c == CC(t, VSTART)) {
		start_tty(t);
		process_echoes(t);
	} else {
		stop_tty(t);
	}
	return true;
}

void receive_flagged(tty *t, n_tty_state *ld, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_BREAK:
		if (I(t, IGNBRK))
			return;
		if (I(t, BRKINT)) {
			isig(t, SIGINT);
			return;
		}
		if (I(t, PARMRK)) {
			put_read(ld, 0xff);
			put_read(ld, 0);
		}
		put_read(ld, 0);
		return;
	case TTY_FRAME:
	case TTY_PARITY:
		if (!I(t, INPCK)) {
			put_read(ld, c);
		} else if (I(t, IGNPAR)) {
			/* dropped */
		} else if (I(t, PARMRK)) {
			put_read(ld, 0xff);
			put_read(ld, 0);
			put_read(ld, c);
		} else {
			put_read(ld, 0);
		}
		return;
	case TTY_OVERRUN:
		ld->num_overrun++;
		if (long(jiffies - ld->overrun_time) > HZ) {
			_printk(KERN_WARNING "%s %s: %u input overrun(s)\n", tty_driver_label(t),
				tty_display_name(t), ld->num_overrun);
			ld->overrun_time = jiffies;
			ld->num_overrun = 0;
		}
		return;
	}
	_printk(KERN_ERR "%s %s: unknown flag %u\n", tty_driver_label(t), tty_display_name(t),
		flag);
}

void receive_special(tty *t, n_tty_state *ld, u8 c, bool lookahead_done)
{
	if (I(t, IXON) && flow_char(t, c, lookahead_done))
		return;
	if (L(t, ISIG)) {
		if (c == CC(t, VINTR))
			return receive_signal_char(t, SIGINT, c);
		if (c == CC(t, VQUIT))
			return receive_signal_char(t, SIGQUIT, c);
		if (c == CC(t, VSUSP))
			return receive_signal_char(t, SIGTSTP, c);
	}
	restart_on_any(t);
	if (c == '\r') {
		if (I(t, IGNCR))
			return;
		if (I(t, ICRNL))
			c = '\n';
	} else if (c == '\n' && I(t, INLCR)) {
		c = '\r';
	}
	if (ld->icanon) {
		if (c == CC(t, VERASE) || c == CC(t, VKILL) ||
		    (c == CC(t, VWERASE) && L(t, IEXTEN))) {
			eraser(t, ld, c);
			commit_echoes(t);
			return;
		}
		if (c == CC(t, VLNEXT) && L(t, IEXTEN)) {
			ld->lnext = true;
			if (L(t, ECHO)) {
				finish_erasing(ld);
				if (L(t, ECHOCTL)) {
					echo_char_raw(ld, '^');
					echo_char_raw(ld, '\b');
					commit_echoes(t);
				}
			}
			return;
		}
		if (c == CC(t, VREPRINT) && L(t, ECHO) && L(t, IEXTEN)) {
			finish_erasing(ld);
			echo_char(t, ld, c);
			echo_char_raw(ld, '\n');
			for (u32 i = ld->canon_head; i != ld->read_head; i++)
				echo_char(t, ld, read_at(ld, i));
			commit_echoes(t);
			return;
		}
		if (c == '\n') {
			if (L(t, ECHO) || L(t, ECHONL)) {
				echo_char_raw(ld, '\n');
				commit_echoes(t);
			}
			return end_line(t, ld, c);
		}
		if (c == CC(t, VEOF))
			return end_line(t, ld, 0);
		if ((c == CC(t, VEOL)) || (c == CC(t, VEOL2) && L(t, IEXTEN))) {
			if (L(t, ECHO)) {
				if (ld->canon_head == ld->read_head)
					echo_set_canon_col(ld);
				echo_char(t, ld, c);
				commit_echoes(t);
			}
			if (c == 0xff && I(t, PARMRK))
				put_read(ld, 0xff);
			return end_line(t, ld, c);
		}
	}
	if (L(t, ECHO)) {
		finish_erasing(ld);
		if (c == '\n') {
			echo_char_raw(ld, '\n');
		} else {
			if (ld->canon_head == ld->read_head)
				echo_set_canon_col(ld);
			echo_char(t, ld, c);
		}
		commit_echoes(t);
	}
	store_char_with_parmrk(t, ld, c);
}

/* The input modes' character mapping: ISTRIP, then IUCLC (with IEXTEN). */
u8 input_map(tty *t, u8 c)
{
	if (I(t, ISTRIP))
		c &= 0x7f;
	if (I(t, IUCLC) && L(t, IEXTEN))
		c = u8(tolower(c));
	return c;
}

void receive_char_standard(tty *t, n_tty_state *ld, u8 c, u8 flag, bool lookahead_done)
{
	if (flag != TTY_NORMAL) {
		ld->lnext = false;
		return receive_flagged(t, ld, c, flag);
	}
	c = input_map(t, c);
	if (ld->lnext) {
		ld->lnext = false;
		return receive_ordinary(t, ld, c);
	}
	if (L(t, EXTPROC)) {
		put_read(ld, c);
		return;
	}
	if (!bit_test(ld->char_map, c))
		return receive_ordinary(t, ld, c);
	receive_special(t, ld, c, lookahead_done);
}

void receive_block(tty *t, n_tty_state *ld, const u8 *cp, const u8 *fp, size_t n)
{
	size_t la = min(size_t(ld->lookahead_count), n);
	if (ld->real_raw) {
		/* Nothing to interpret: the block goes in whole, in at most two pieces. */
		u32 head = ld->read_head & BUF_MASK;
		size_t first = min(n, size_t(N_TTY_BUF_SIZE - head));
		KLIBC(memcpy)(&ld->read_buf[head], cp, first);
		KLIBC(memcpy)(ld->read_buf, cp + first, n - first);
		ld->read_head += u32(n);
	} else if (ld->raw || (L(t, EXTPROC) && !I(t, ISTRIP) && !(I(t, IUCLC) && L(t, IEXTEN)))) {
		for (size_t i = 0; i < n; i++) {
			u8 flag = fp ? fp[i] : TTY_NORMAL;
			if (flag == TTY_NORMAL)
				put_read(ld, cp[i]);
			else
				receive_flagged(t, ld, cp[i], flag);
		}
	} else if (t->closing && !L(t, EXTPROC)) {
		for (size_t i = 0; i < n; i++) {
			if (fp && fp[i] != TTY_NORMAL)
				continue;
			u8 c = input_map(t, cp[i]);
			if (I(t, IXON) && !flow_char(t, c, i < la) && t->stopped &&
			    !t->tco_stopped && I(t, IXANY) && c != CC(t, VINTR) &&
			    c != CC(t, VQUIT) && c != CC(t, VSUSP)) {
				start_tty(t);
				process_echoes(t);
			}
		}
	} else {
		for (size_t i = 0; i < n; i++)
			receive_char_standard(t, ld, cp[i], fp ? fp[i] : TTY_NORMAL, i < la);
		if (t->ops->flush_chars)
			t->ops->flush_chars(t);
	}
	ld->lookahead_count -= u32(la);
	if (ld->icanon && !L(t, EXTPROC))
		return;
	__atomic_store_n(&ld->commit_head, ld->read_head, __ATOMIC_RELEASE);
	if (ld->read_head != ld->read_tail)
		wake_readers(t);
}

size_t receive_common(tty *t, const u8 *cp, const u8 *fp, size_t count, bool flow)
{
	n_tty_state *ld = ldata_of(t);
	size_t rcvd = 0;
	bool overflow = false;
	down_read(&t->termios_rwsem);
	int room = 0;
	while (count && !tty_flag_test(t, TTY_LDISC_CHANGING)) {
		u32 tail = __atomic_load_n(&ld->read_tail, __ATOMIC_ACQUIRE);
		room = int(N_TTY_BUF_SIZE - (ld->read_head - tail));
		if (I(t, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			overflow = ld->icanon && ld->canon_head == tail;
			if (overflow && room < 0)
				ld->read_head--;
			room = overflow ? 1 : 0;
			ld->no_room = flow && !room;
		} else {
			overflow = false;
		}
		size_t n = min(count, size_t(room));
		if (!n)
			break;
		if (!overflow || !fp || fp[0] != TTY_PARITY)
			receive_block(t, ld, cp, fp, n);
		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	}
	t->receive_room = unsigned(room > 0 ? room : 0);
	if (t->driver->type != TTY_DRIVER_TYPE_PTY &&
	    !(ld->icanon && ld->canon_head == ld->read_tail)) {
		for (;;) {
			t->flow_change = 1;
			if (N_TTY_BUF_SIZE - (ld->read_head - ld->read_tail) >= THROTTLE_ROOM)
				break;
			if (tty_throttle_checked(t))
				break;
		}
		t->flow_change = 0;
	}
	up_read(&t->termios_rwsem);
	if (ld->no_room && !waiting_chars(t, ld))
		kick_worker(t);
	return rcvd;
}

void n_tty_receive_buf(tty *t, const u8 *cp, const u8 *fp, size_t count)
{
	(void)receive_common(t, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty *t, const u8 *cp, const u8 *fp, size_t count)
{
	return receive_common(t, cp, fp, count, true);
}

void n_tty_lookahead_buf(tty *t, const u8 *cp, const u8 *fp, size_t count)
{
	n_tty_state *ld = ldata_of(t);
	ld->lookahead_count += u32(count);
	if (!I(t, IXON))
		return;
	for (size_t i = 0; i < count; i++)
		if (!fp || fp[i] == TTY_NORMAL)
			(void)flow_char(t, cp[i], false);
}

void n_tty_set_termios(tty *t, const tty_termios *old)
{
	n_tty_state *ld = ldata_of(t);
	if (!old || ((old->c_lflag ^ t->termios.c_lflag) & (ICANON | EXTPROC))) {
		KLIBC(memset)(ld->read_flags, 0, sizeof(ld->read_flags));
		ld->line_start = ld->read_tail;
		if (!L(t, ICANON) || ld->read_head == ld->read_tail) {
			ld->canon_head = ld->read_tail;
			ld->push = false;
		} else {
			bit_set(ld->read_flags, (ld->read_head - 1) & BUF_MASK);
			ld->canon_head = ld->read_head;
			ld->push = true;
		}
		ld->commit_head = ld->read_head;
		ld->erasing = ld->lnext = false;
	}
	ld->icanon = L(t, ICANON);
	if (I(t, ISTRIP) || I(t, IUCLC) || I(t, IGNCR) || I(t, ICRNL) || I(t, INLCR) ||
	    L(t, ICANON) || I(t, IXON) || L(t, ISIG) || L(t, ECHO) || I(t, PARMRK)) {
		KLIBC(memset)(ld->char_map, 0, sizeof(ld->char_map));
		if (I(t, IGNCR) || I(t, ICRNL))
			bit_set(ld->char_map, '\r');
		if (I(t, INLCR))
			bit_set(ld->char_map, '\n');
		if (L(t, ICANON)) {
			bit_set(ld->char_map, CC(t, VERASE));
			bit_set(ld->char_map, CC(t, VKILL));
			bit_set(ld->char_map, CC(t, VEOF));
			bit_set(ld->char_map, '\n');
			bit_set(ld->char_map, CC(t, VEOL));
			if (L(t, IEXTEN)) {
				bit_set(ld->char_map, CC(t, VWERASE));
				bit_set(ld->char_map, CC(t, VLNEXT));
				bit_set(ld->char_map, CC(t, VEOL2));
				if (L(t, ECHO))
					bit_set(ld->char_map, CC(t, VREPRINT));
			}
		}
		if (I(t, IXON)) {
			bit_set(ld->char_map, CC(t, VSTART));
			bit_set(ld->char_map, CC(t, VSTOP));
		}
		if (L(t, ISIG)) {
			bit_set(ld->char_map, CC(t, VINTR));
			bit_set(ld->char_map, CC(t, VQUIT));
			bit_set(ld->char_map, CC(t, VSUSP));
		}
		bit_clear(ld->char_map, 0);
		ld->raw = ld->real_raw = false;
	} else {
		ld->raw = true;
		ld->real_raw = (I(t, IGNBRK) || (!I(t, BRKINT) && !I(t, PARMRK))) &&
			       (I(t, IGNPAR) || !I(t, INPCK)) &&
			       (t->driver->flags & TTY_DRIVER_CLEAN_INPUT);
	}
	if (old && (old->c_iflag & IXON) && !I(t, IXON) && !t->tco_stopped) {
		start_tty(t);
		process_echoes(t);
	}
	wake_up_all(&t->write_wait);
	wake_up_all(&t->read_wait);
}

int n_tty_open(tty *t)
{
	auto *ld =
	    static_cast<n_tty_state *>(kvmalloc(sizeof(n_tty_state), GFP_KERNEL | __GFP_ZERO));
	if (!ld)
		return -ENOMEM;
	ld->overrun_time = jiffies;
	mutex_init_generic(&ld->atomic_read_lock);
	mutex_init_generic(&ld->output_lock);
	t->disc_data = ld;
	t->closing = false;
	tty_flag_clear(t, TTY_LDISC_HALTED);
	n_tty_set_termios(t, nullptr);
	tty_unthrottle(t);
	return 0;
}

void n_tty_close(tty *t)
{
	if (t->link)
		report_read_flush(t);
	down_write(&t->termios_rwsem);
	kvfree(t->disc_data);
	t->disc_data = nullptr;
	up_write(&t->termios_rwsem);
}

void n_tty_flush_buffer(tty *t)
{
	down_write(&t->termios_rwsem);
	n_tty_state *ld = ldata_of(t);
	reset_buffer(ld);
	kick_worker(t);
	report_read_flush(t);
	up_write(&t->termios_rwsem);
}

/* ---- Reading ---- */

bool input_available(tty *t, n_tty_state *ld, bool for_poll)
{
	u32 amt = (for_poll && !CC(t, VTIME) && CC(t, VMIN)) ? CC(t, VMIN) : 1;
	if (ld->icanon && !L(t, EXTPROC))
		return ld->canon_head != ld->read_tail;
	return __atomic_load_n(&ld->commit_head, __ATOMIC_ACQUIRE) - ld->read_tail >= amt;
}

/* Copies raw data; true when more is published. Inline in both read paths. */
[[gnu::always_inline]] inline bool copy_from_read_buf(tty *t, n_tty_state *ld, u8 **b, size_t *nr)
{
	/*
	 * Nothing asked for (the core's closing call of a read): no
	 * continuation, so that the read's locks are released.
	 */
	if (!*nr)
		return false;
	u32 head = __atomic_load_n(&ld->commit_head, __ATOMIC_ACQUIRE);
	u32 tail = ld->read_tail & BUF_MASK;
	size_t n = min(size_t(head - ld->read_tail), size_t(N_TTY_BUF_SIZE - tail));
	n = min(*nr, n);
	if (n) {
		u8 *from = &ld->read_buf[tail];
		KLIBC(memcpy)(*b, from, n);
		if (L(t, ICANON) && !L(t, ECHO))
			KLIBC(memset)(from, 0, n);
		bool is_eof = n == 1 && *from == CC(t, VEOF);
		__atomic_store_n(&ld->read_tail, ld->read_tail + u32(n), __ATOMIC_RELEASE);
		if (L(t, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail)
			return false;
		*b += n;
		*nr -= n;
	}
	return head != ld->read_tail;
}

/* Copies (part of) the current line; true when more of it is still to come. */
bool canon_copy_from_read_buf(tty *t, n_tty_state *ld, u8 **b, size_t *nr)
{
	if (!*nr)
		return false;
	u32 canon_head = __atomic_load_n(&ld->canon_head, __ATOMIC_ACQUIRE);
	size_t avail = canon_head - ld->read_tail;
	/* One position beyond the room: an end-of-file marker there is consumed too. */
	size_t lim = min(*nr + 1, avail);
	size_t eol = lim;
	for (size_t i = 0; i < lim; i++) {
		if (bit_test(ld->read_flags, (ld->read_tail + u32(i)) & BUF_MASK)) {
			eol = i;
			break;
		}
	}
	bool found = eol < lim;
	size_t copy, consumed;
	if (found && read_at(ld, ld->read_tail + u32(eol)) == 0) {
		copy = eol;
		consumed = eol + 1;
	} else if (found && eol < *nr) {
		copy = consumed = eol + 1;
	} else {
		found = false;
		copy = consumed = min(*nr, avail);
	}
	for (size_t i = 0; i < copy; i++) {
		u8 &src = read_at(ld, ld->read_tail + u32(i));
		(*b)[i] = src;
		if (L(t, ICANON) && !L(t, ECHO))
			src = 0;
	}
	*b += copy;
	*nr -= copy;
	if (found)
		bit_clear(ld->read_flags, (ld->read_tail + u32(eol)) & BUF_MASK);
	__atomic_store_n(&ld->read_tail, ld->read_tail + u32(consumed), __ATOMIC_RELEASE);
	if (found) {
		if (!ld->push)
			ld->line_start = ld->read_tail;
		else
			ld->push = false;
		return false;
	}
	return ld->read_tail != canon_head;
}

void check_unthrottle(tty *t, n_tty_state *ld)
{
	if (t->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (waiting_chars(t, ld) <= UNTHROTTLE_WAITING) {
			kick_worker(t);
			if (t->link)
				tty_writers_wake(t->link);
		}
		return;
	}
	for (;;) {
		t->flow_change = 2;
		if (waiting_chars(t, ld) > UNTHROTTLE_WAITING)
			break;
		kick_worker(t);
		if (tty_unthrottle_checked(t))
			break;
	}
	t->flow_change = 0;
}

/*
 * A further call of a read that kept its locks (the cookie is set): copy
 * on, and release the locks once nothing more is published. Most calls of
 * a long read are these, so they stay out of the first call's large frame.
 */
ssize_t n_tty_read_more(tty *t, u8 *kbuf, size_t nr, void **cookie) NO_THREAD_SAFETY_ANALYSIS
{
	n_tty_state *ld = ldata_of(t);
	u8 *kb = kbuf;
	bool more;
	if (ld->icanon && !L(t, EXTPROC)) {
		if (!nr && ld->read_tail != ld->canon_head &&
		    bit_test(ld->read_flags, ld->read_tail & BUF_MASK) &&
		    read_at(ld, ld->read_tail) == 0) {
			bit_clear(ld->read_flags, ld->read_tail & BUF_MASK);
			ld->read_tail++;
		}
		/* Its own copies of the position, so that the raw path keeps kb and nr in
		 * registers. */
		u8 *line_kb = kbuf;
		size_t line_nr = nr;
		more = canon_copy_from_read_buf(t, ld, &line_kb, &line_nr);
		kb = line_kb;
	} else {
		more = copy_from_read_buf(t, ld, &kb, &nr);
	}
	if (more)
		return kb - kbuf;
	kick_worker(t);
	check_unthrottle(t, ld);
	up_read(&t->termios_rwsem);
	mutex_unlock(&ld->atomic_read_lock);
	*cookie = nullptr;
	return kb - kbuf;
}

/* The first call of a read: takes the locks, waits for input and copies. */
[[gnu::noinline]] ssize_t n_tty_read_first(tty *t, file *f, u8 *kbuf, size_t nr,
					   void **cookie) NO_THREAD_SAFETY_ANALYSIS
{
	n_tty_state *ld = ldata_of(t);
	u8 *kb = kbuf;
	TRY(tty_job_check(t, SIGTTIN));
	if (tty_file_nonblocking(f)) {
		if (!mutex_trylock(&ld->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
		return -ERESTARTSYS;
	}
	down_read(&t->termios_rwsem);

	size_t minimum = 0;
	long time = TTY_WAIT_FOREVER;
	bool timed = false;
	if (!ld->icanon) {
		minimum = CC(t, VMIN);
		if (minimum) {
			if (CC(t, VTIME))
				time = long(CC(t, VTIME)) * HZ / 10;
		} else {
			timed = true;
			time = long(CC(t, VTIME)) * HZ / 10;
			minimum = 1;
		}
	}
	u32 tail = ld->read_tail;
	ssize_t retval = 0;
	wait_entry entry;
	init_wait_entry(&entry, 0);
	add_wait_queue(&t->read_wait, &entry);
	while (nr) {
		if (packet_status_pending(t)) {
			/* A status byte is a read of its own. */
			if (kb == kbuf) {
				*kb++ = take_packet_status(t);
				nr--;
			}
			break;
		}
		if (!input_available(t, ld, false)) {
			up_read(&t->termios_rwsem);
			if (t->port)
				tty_flip_wait_work(t->port);
			down_read(&t->termios_rwsem);
			if (!input_available(t, ld, false)) {
				if (tty_flag_test(t, TTY_OTHER_CLOSED)) {
					retval = -EIO;
					break;
				}
				if (tty_file_hung_up(f) || tty_flag_test(t, TTY_HUPPING))
					break;
				if (!time)
					break;
				if (tty_file_nonblocking(f)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending_check(get_current())) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&t->termios_rwsem);
				long before = time;
				time = wait_woken(&entry, TASK_INTERRUPTIBLE, time);
				if (before >= TTY_WAIT_FOREVER)
					time = TTY_WAIT_FOREVER;
				down_read(&t->termios_rwsem);
				continue;
			}
		}
		if (ld->icanon && !L(t, EXTPROC)) {
			if (canon_copy_from_read_buf(t, ld, &kb, &nr)) {
				remove_wait_queue(&t->read_wait, &entry);
				*cookie = cookie;
				return kb - kbuf;
			}
		} else {
			if (t->packet && kb == kbuf) {
				*kb++ = PACKET_DATA;
				nr--;
			}
			bool more = copy_from_read_buf(t, ld, &kb, &nr);
			if (more && size_t(kb - kbuf) >= minimum) {
				remove_wait_queue(&t->read_wait, &entry);
				*cookie = cookie;
				return kb - kbuf;
			}
		}
		check_unthrottle(t, ld);
		if (size_t(kb - kbuf) >= minimum)
			break;
		if (!timed && time != TTY_WAIT_FOREVER)
			time = long(CC(t, VTIME)) * HZ / 10;
	}
	remove_wait_queue(&t->read_wait, &entry);
	if (tail != ld->read_tail)
		kick_worker(t);
	up_read(&t->termios_rwsem);
	mutex_unlock(&ld->atomic_read_lock);
	if (kb - kbuf)
		retval = kb - kbuf;
	return retval;
}

ssize_t n_tty_read(tty *t, file *f, u8 *kbuf, size_t nr, void **cookie, unsigned long offset)
{
	(void)offset;
	if (*cookie)
		return n_tty_read_more(t, kbuf, nr, cookie);
	return n_tty_read_first(t, f, kbuf, nr, cookie);
}

/* ---- Writing ---- */

ssize_t n_tty_write(tty *t, file *f, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	if (L(t, TOSTOP) && f->ops != &tty_console_file_ops)
		TRY(tty_job_check_write(t));
	down_read(&t->termios_rwsem);
	process_echoes(t);
	n_tty_state *ld = ldata_of(t);
	ssize_t retval = 0;
	wait_entry entry;
	init_wait_entry(&entry, 0);
	add_wait_queue(&t->write_wait, &entry);
	for (;;) {
		if (signal_pending_check(get_current())) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_file_hung_up(f) || (t->link && !t->link->count)) {
			retval = -EIO;
			break;
		}
		if (O(t, OPOST)) {
			while (nr > 0) {
				mutex_lock(&ld->output_lock);
				ssize_t num = process_output_block(t, ld, b, nr);
				if (num < 0) {
					mutex_unlock(&ld->output_lock);
					retval = num;
					goto out;
				}
				b += num;
				nr -= size_t(num);
				if (!nr) {
					mutex_unlock(&ld->output_lock);
					break;
				}
				int r = do_output_char(t, ld, *b, tty_driver_write_room(t));
				mutex_unlock(&ld->output_lock);
				if (r < 0)
					break;
				b++;
				nr--;
			}
			if (t->ops->flush_chars)
				t->ops->flush_chars(t);
		} else {
			while (nr > 0) {
				mutex_lock(&ld->output_lock);
				ssize_t c = t->ops->write(t, b, nr);
				mutex_unlock(&ld->output_lock);
				if (c < 0) {
					retval = c;
					goto out;
				}
				if (!c)
					break;
				b += c;
				nr -= size_t(c);
			}
		}
		if (!nr)
			break;
		if (tty_file_nonblocking(f)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&t->termios_rwsem);
		(void)wait_woken(&entry, TASK_INTERRUPTIBLE, TTY_WAIT_FOREVER);
		down_read(&t->termios_rwsem);
	}
out:
	remove_wait_queue(&t->write_wait, &entry);
	if (nr && t->fasync)
		tty_flag_set(t, TTY_DO_WRITE_WAKEUP);
	up_read(&t->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

void n_tty_write_wakeup(tty *t)
{
	tty_flag_clear(t, TTY_DO_WRITE_WAKEUP);
	kill_fasync(&t->fasync, SIGIO_NUMBER, POLL_REASON_OUT);
}

unsigned n_tty_poll(tty *t, file *f, poll_registration *reg)
{
	poll_wait(f, &t->read_wait, reg);
	poll_wait(f, &t->write_wait, reg);
	unsigned mask = 0;
	n_tty_state *ld = ldata_of(t);
	if (input_available(t, ld, true))
		mask |= 0x41;
	if (packet_status_pending(t))
		mask |= 0x43;
	if (tty_flag_test(t, TTY_OTHER_CLOSED) || tty_file_hung_up(f))
		mask |= 0x10;
	if (t->ops->write && tty_chars_in_buffer(t) < 256 && tty_driver_write_room(t) > 0)
		mask |= 0x104;
	return mask;
}

int n_tty_ioctl(tty *t, unsigned cmd, unsigned long arg)
{
	n_tty_state *ld = ldata_of(t);
	u32 v;
	switch (cmd) {
	case 0x40047473:
		v = tty_chars_in_buffer(t);
		break;
	case 0x4004667f:
		down_write(&t->termios_rwsem);
		if (ld->icanon && !L(t, EXTPROC)) {
			v = ld->canon_head - ld->read_tail;
			for (u32 i = ld->read_tail; i != ld->canon_head; i++)
				if (bit_test(ld->read_flags, i & BUF_MASK) && read_at(ld, i) == 0)
					v--;
		} else {
			v = ld->read_head - ld->read_tail;
		}
		up_write(&t->termios_rwsem);
		break;
	default:
		return n_tty_ioctl_helper(t, cmd, arg);
	}
	return _copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

} // namespace

extern "C" const tty_ldisc_desc n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
    .lookahead_buf = n_tty_lookahead_buf,
};
