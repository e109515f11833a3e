/*
 * The terminal core: the driver registry, creating a tty at the first open
 * of a line and freeing it after its last reference, the file operations
 * of every terminal file (open, read, write, ioctl, release), hangup, the
 * special devices /dev/tty and /dev/console, and the layer's start-up.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/cdev.h>
#include <norva/console.h>
#include <norva/device.h>
#include <norva/init.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/poll.h>
#include <norva/tty.h>
#include <norva/user_copy.h>
#include <norva/vt.h>

#include <asm/page.h>

#include "tty_internal.h"

namespace
{

constexpr int SIGWINCH_NUMBER = 28;
/* Past this many jiffies a release waits for its sleepers without limit. */
constexpr long RELEASE_WAIT_LIMIT = 120 * HZ;

/* While set, writes to /dev/console go to this file (a counted reference). */
DEFINE_SPINLOCK(redirect_lock);
file *console_redirect GUARDED_BY(redirect_lock);

/* Takes the redirect out when it is one of t's files (t null: whichever it is). */
file *redirect_take(tty *t)
{
	// The reference that the slot held passes to the caller, which must fput it after the lock is
	// dropped. A redirect that belongs to another tty stays in place and null is returned.
	spin_lock(&redirect_lock);
	file *r = console_redirect;
	if (r && t && file_tty(r) != t)
		r = nullptr;
	if (r)
		console_redirect = nullptr;
	spin_unlock(&redirect_lock);
	return r;
}

/* Release: only after the sleepers have let go may the tty go away. */
void wake_sleepers_and_wait(tty *t)
{
	// Sleeps between rounds grow as 0, 1, 3, 7, 15 jiffies and so on. Once the value reaches
	// RELEASE_WAIT_LIMIT the sleep has no time limit, so a sleeper that does not leave costs
	// little processor time.
	long timeout = 0;
	bool told = false;
	for (;;) {
		bool woke = false;
		// With more than one count left, other files may rightly be sleeping on these queues, so
		// nobody is woken and the function returns at once. At the last count, each round wakes
		// both queues until a pass finds them empty.
		if (t->count <= 1) {
			if (waitqueue_active(&t->read_wait)) {
				wake_up_all(&t->read_wait);
				woke = true;
			}
			if (waitqueue_active(&t->write_wait)) {
				wake_up_all(&t->write_wait);
				woke = true;
			}
		}
		if (!woke)
			return;
		// The warning is printed once per release, however many rounds the loop takes.
		if (!told) {
			_printk(KERN_WARNING "%s %s: read/write wait queue active!\n",
				tty_driver_label(t), tty_display_name(t));
			told = true;
		}
		(void)schedule_timeout_killable(timeout);
		if (timeout < RELEASE_WAIT_LIMIT)
			timeout = 2 * timeout + 1;
		else
			timeout = SCHEDULE_TIMEOUT_INFINITE;
	}
}

template <typename F>
file_op_slot slot(F f)
{
	return reinterpret_cast<file_op_slot>(f);
}

void tty_free_deferred(work_item *work)
{
	// Runs from the work queue after the last reference has gone, so the driver's cleanup may
	// sleep whatever context dropped that reference. Cleanup comes before the driver reference is
	// put, because that put may free the driver.
	tty *t = record_of(work, tty, hangup_work);
	if (t->ops->cleanup)
		t->ops->cleanup(t);
	tty_driver_kref_put(t->driver);
	put_pid(t->pgrp);
	put_pid(t->session);
	tty_ldisc_detach(t);
	kfree(t->write_buf);
	kfree(t);
}

// Declared ahead of their bodies because tty_alloc binds both to the work items of a new tty.
void tty_hangup_work(work_item *work);
void tty_sak_work(work_item *work);

/* The driver's own flip work queue goes; its ports fall back to the shared one. */
void drop_flip_queue(tty_driver *d)
{
	if (!d->flip_wq)
		return;
	// Ports are detached before the queue is destroyed, so none keeps a pointer to freed memory.
	// The comparison leaves alone a port that was given some other queue.
	if (d->ports)
		for (unsigned i = 0; i < d->num; i++)
			if (d->ports[i] && d->ports[i]->flip_wq == d->flip_wq)
				d->ports[i]->flip_wq = nullptr;
	destroy_workqueue(d->flip_wq);
	d->flip_wq = nullptr;
}

// Returns an unlocked tty with one reference and an open count of zero, not yet in the driver's
// table. The driver pointer is borrowed at this stage: the install step takes the driver
// reference, which is why tty_init_dev frees the tty directly when install fails instead of
// calling tty_kref_put.
tty *tty_alloc(tty_driver *d, int idx)
{
	auto *t = static_cast<tty *>(kzalloc(sizeof(tty), GFP_KERNEL));
	if (!t)
		return nullptr;
	refcount_set(&t->ref, 1);
	if (tty_ldisc_attach_default(t)) {
		kfree(t);
		return nullptr;
	}
	tty_ldisc_sem_init(&t->ldisc_sem);
	mutex_init_generic(&t->atomic_write_lock);
	mutex_init_generic(&t->legacy_mutex);
	mutex_init_generic(&t->throttle_mutex);
	rwsem_init(&t->termios_rwsem);
	mutex_init_generic(&t->winsize_mutex);
	spin_lock_init(&t->flow_lock);
	spin_lock_init(&t->ctrl_lock);
	spin_lock_init(&t->files_lock);
	init_waitqueue_head(&t->write_wait);
	init_waitqueue_head(&t->read_wait);
	init_waitqueue_head(&t->break_wait);
	work_init(&t->hangup_work, tty_hangup_work);
	work_init(&t->sak_work, tty_sak_work);
	INIT_LIST_HEAD(&t->tty_files);
	t->driver = d;
	t->ops = d->ops;
	t->index = idx;
	tty_make_line_name(d, idx, t->name);
	return t;
}

void tty_first_settings(tty *t)
{
	tty_driver *d = t->driver;
	tty_termios *saved = d->termios ? d->termios[t->index] : nullptr;
	// Settings kept from an earlier use of the line win, unless the driver asks for fresh ones or
	// nothing was saved. The line discipline number is the exception: it goes back to the driver's
	// initial value, so a discipline chosen by an earlier user does not carry over.
	if ((d->flags & TTY_DRIVER_FRESH_SETTINGS) || !saved) {
		t->termios = d->init_termios;
	} else {
		t->termios = *saved;
		t->termios.c_line = d->init_termios.c_line;
	}
	t->termios.c_ispeed = tty_termios_input_speed(&t->termios);
	t->termios.c_ospeed = tty_termios_baud_rate(&t->termios);
}

void tty_keep_settings(tty *t)
{
	tty_driver *d = t->driver;
	if ((d->flags & TTY_DRIVER_FRESH_SETTINGS) || !d->termios)
		return;
	// The slot is allocated the first time a line closes and is then reused until
	// tty_driver_kref_put frees it. If the allocation fails the settings are simply lost, and the
	// next open starts from init_termios.
	tty_termios *&saved = d->termios[t->index];
	if (!saved)
		saved = static_cast<tty_termios *>(kmalloc(sizeof(tty_termios), GFP_KERNEL));
	if (saved)
		*saved = t->termios;
}

void tty_release_lines(tty *t)
{
	// The line leaves the driver's table under the same mutex that open_by_device holds while it
	// looks a line up, so an opener finds either this tty or an empty slot, not one halfway out.
	// Settings are saved before the removal, while the line is still this tty's.
	mutex_lock(&tty_mutex_global);
	if (t->ops->shutdown)
		t->ops->shutdown(t);
	tty_keep_settings(t);
	if (t->ops->remove)
		t->ops->remove(t->driver, t);
	else if (t->driver->ttys)
		t->driver->ttys[t->index] = nullptr;
	// Both ends of a pair are cut off from their ports here, because a pair is torn down by a
	// single call. The two puts at the end match this: one for the linked side, one for the tty
	// itself.
	tty *sides[] = {t, t->link};
	for (tty *side : sides) {
		if (side && side->port) {
			side->port->itty = nullptr;
			tty_flip_cancel_work(side->port);
		}
	}
	mutex_unlock(&tty_mutex_global);
	tty_kref_put(t->link);
	tty_kref_put(t);
}

tty_driver *find_driver(u32 dev, int *index)
{
	tty_driver *d;
	list_for_each_entry(d, &tty_drivers, tty_drivers)
	{
		// A driver owns the numbers from base up to, but not including, base + num. With
		// minor_start 64 and num 4, minor 66 gives index 2 and minor 68 belongs to another driver.
		u32 base = tty_devnum(d->major, d->minor_start);
		if (dev >= base && dev < base + d->num) {
			*index = int(dev - base);
			// The caller must give this reference back with tty_driver_kref_put.
			refcount_inc(&d->ref);
			return d;
		}
	}
	return nullptr;
}

// Adds one open to a tty that already exists. The caller holds the tty lock, which protects count,
// and on failure the count is left unchanged. A pty master is refused, so it cannot be opened a
// second time through this path.
int reopen_existing(tty *t)
{
	if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == 1)
		return -EIO;
	// A count of zero means the last file has closed but the tty has not left the table yet.
	// tty_open answers -EAGAIN by yielding and trying again, and can then create a new tty.
	if (!t->count)
		return -EAGAIN;
	if (tty_flag_test(t, TTY_EXCLUSIVE) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;
	// Getting a reference proves that a discipline is in place, and it is dropped at once. Without
	// one, for example after a hangup, the discipline is reopened under the halt lock; t->ldisc is
	// tested again there because another opener may have installed one in the meantime.
	if (tty_ldisc *ld = tty_ldisc_ref_blocking(t)) {
		tty_ldisc_deref(ld);
	} else {
		TRY(tty_ldisc_halt_lock(t, 5 * HZ));
		int ret = t->ldisc ? 0 : tty_ldisc_reopen(t, t->termios.c_line);
		tty_ldisc_halt_unlock(t);
		TRY(ret);
	}
	t->count++;
	return 0;
}

void file_link(tty *t, file *f, tty_open_file *priv)
{
	// From here on the file owns priv, and file_unlink frees it. The list is what hangup_common
	// walks to find the files it must switch, so a file has to be on it before the driver's open
	// method runs.
	priv->t = t;
	priv->f = f;
	f->private_data = priv;
	unsigned long irq = spin_lock_irqsave_flags(&t->files_lock);
	list_add(&priv->list, &t->tty_files);
	spin_unlock_irqrestore(&t->files_lock, irq);
}

void file_unlink(tty *t, file *f)
{
	tty_open_file *priv = tty_file_record(f);
	unsigned long irq = spin_lock_irqsave_flags(&t->files_lock);
	list_del(&priv->list);
	spin_unlock_irqrestore(&t->files_lock, irq);
	f->private_data = nullptr;
	kfree(priv);
}

/* Finds or creates the tty of the opened device; returned locked. */
tty *open_by_device(u32 dev, file *f, bool *console_or_vt)
{
	int index = 0;
	tty_driver *d = nullptr;
	*console_or_vt = false;
	// The mutex covers both the lookup and the creation, so two first opens of one line cannot
	// each create a tty.
	mutex_lock(&tty_mutex_global);
	if (dev == tty_devnum(TTYAUX_MAJOR, 1)) {
		d = tty_console_device(&index);
		if (!d) {
			mutex_unlock(&tty_mutex_global);
			return static_cast<tty *>(error_ptr(-ENODEV));
		}
		// Taken by hand here and for tty0 so that the single tty_driver_kref_put at the end is
		// right for every branch; find_driver has already taken its own.
		refcount_inc(&d->ref);
		// The flag lasts only for the open itself: tty_open puts the saved flags back after the
		// driver's open method has seen it.
		f->flags |= TTY_O_NONBLOCK;
		*console_or_vt = true;
	} else if (dev == tty_devnum(TTY_MAJOR, 0) && vt_tty_driver) {
		/* tty0: the foreground virtual console. */
		d = vt_tty_driver;
		index = vt_fg_console;
		refcount_inc(&d->ref);
		*console_or_vt = true;
	} else {
		d = find_driver(dev, &index);
		if (!d) {
			mutex_unlock(&tty_mutex_global);
			return static_cast<tty *>(error_ptr(-ENODEV));
		}
	}
	tty *t;
	if (d->ops->lookup)
		t = f ? d->ops->lookup(d, f, index) : static_cast<tty *>(error_ptr(-EIO));
	else
		t = unsigned(index) < d->num ? d->ttys[index]
					     : static_cast<tty *>(error_ptr(-EINVAL));
	if (is_error_ptr(t)) {
		mutex_unlock(&tty_mutex_global);
	} else if (t) {
		// A port held open by the kernel itself is not shared with user files.
		if (t->port && tty_port_kernel_opened(t->port)) {
			mutex_unlock(&tty_mutex_global);
			t = static_cast<tty *>(error_ptr(-EBUSY));
		} else {
			// The extra reference keeps the tty alive between dropping the global mutex and
			// getting the tty lock, which takes a reference of its own. The tty may have closed
			// during that gap, and reopen_existing checks for this.
			tty_kref_get(t);
			mutex_unlock(&tty_mutex_global);
			tty_lock(t);
			int ret = reopen_existing(t);
			tty_kref_put(t);
			if (ret) {
				tty_unlock(t);
				t = static_cast<tty *>(error_ptr(ret));
			}
		}
	} else {
		t = tty_init_dev(d, index);
		mutex_unlock(&tty_mutex_global);
	}
	tty_driver_kref_put(d);
	return t;
}

// Order matters here. The files are switched to the hung-up operations first, so new calls fail;
// then the session is signalled, the discipline shut down, sleepers in a break woken and the
// driver told. The exit_session flag is passed to tty_signal_session.
void hangup_common(tty *t, bool exit_session)
{
	file *redirect = redirect_take(t);
	tty_lock(t);
	// A second hangup finds the work done and only drops the redirect it took. The flag stays set
	// until a later tty_open succeeds and clears it.
	if (tty_flag_test(t, TTY_HUPPED)) {
		tty_unlock(t);
		if (redirect)
			fput(redirect);
		return;
	}
	tty_flag_set(t, TTY_HUPPING);
	tty_open_count_check(t, "tty_hangup");
	file *console_file = nullptr;
	int switched = 0;
	unsigned long irq = spin_lock_irqsave_flags(&t->files_lock);
	tty_open_file *priv;
	list_for_each_entry(priv, &t->tty_files, list)
	{
		// The write method tells the kinds of file apart. Console files keep their operations and
		// go on working, and files already hung up match neither test, so they are not counted
		// again.
		if (priv->f->ops->write == tty_console_file_ops.write) {
			console_file = priv->f;
		} else if (priv->f->ops->write == tty_file_ops.write) {
			(void)fasync_helper(-1, priv->f, 0, &t->fasync);
			// The file stays on the list and keeps its record, because its release still has to
			// give back its share of the open count.
			priv->f->ops = &tty_hung_up_file_ops;
			switched++;
		}
	}
	spin_unlock_irqrestore(&t->files_lock, irq);
	// The return value is the number of tty references to drop. The loop puts them one at a time,
	// and the tty survives it because tty_lock holds a reference as well.
	int refs = tty_signal_session(t, exit_session);
	while (refs-- > 0)
		tty_kref_put(t);
	tty_ldisc_on_hangup(t, console_file != nullptr);
	wake_up_all(&t->break_wait);
	irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	tty_flag_clear(t, TTY_THROTTLED);
	tty_flag_clear(t, TTY_DO_WRITE_WAKEUP);
	// The two pids are unhooked under ctrl_lock and put after it is released, so whoever looks
	// under that lock sees either both or neither.
	pid *s = t->session, *g = t->pgrp;
	t->session = t->pgrp = nullptr;
	t->ctrl_status = 0;
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	put_pid(s);
	put_pid(g);
	if (console_file) {
		/* The console stays open: each switched file is closed instead. */
		if (t->ops->close)
			while (switched-- > 0)
				t->ops->close(t, console_file);
	} else if (t->ops->hangup) {
		t->ops->hangup(t);
	}
	tty_flag_set(t, TTY_HUPPED);
	tty_flag_clear(t, TTY_HUPPING);
	tty_unlock(t);
	if (redirect)
		fput(redirect);
}

void tty_hangup_work(work_item *work)
{
	hangup_common(record_of(work, tty, hangup_work), false);
}

void sak_kill(tty *t, task_struct *p, const char *why, int fd)
{
	if (fd >= 0)
		_printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by fd#%d\n",
			tty_driver_label(t), tty_display_name(t), p->tgid, p->comm, fd);
	else
		_printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by %s\n",
			tty_driver_label(t), tty_display_name(t), p->tgid, p->comm, why);
	(void)send_sig(SIGKILL, p, 1);
}

/* The descriptor by which p holds a file of t open, or -1. */
int fd_of_tty(task_struct *p, tty *t)
{
	u32 fd = 0;
	// Comparing the read method instead of the whole table also catches /dev/console files, which
	// share it, and passes over hung-up files, which do not. The comparison is made while the file
	// reference is held; afterwards only the result is used.
	for (file *f; (f = task_next_file(p, &fd)); fd++) {
		bool match = f->ops->read == tty_file_ops.read && file_tty(f) == t;
		fput(f);
		if (match)
			return int(fd);
	}
	return -1;
}

void tty_sak_work(work_item *work)
{
	tty_secure_attention(record_of(work, tty, sak_work));
}

ssize_t hung_up_read(file *, u8 *, size_t, s64 *)
{
	return 0;
}

ssize_t hung_up_write(file *, const u8 *, size_t, s64 *)
{
	return -EIO;
}

long hung_up_ioctl(file *, unsigned cmd, unsigned long)
{
	return cmd == 0x80047476 ? -ENOTTY : -EIO;
}

int hung_up_fasync(int, file *, int)
{
	return -ENOTTY;
}

ssize_t console_write(file *f, const u8 *ubuf, size_t count, s64 *pos)
{
	// A reference is taken under the lock and the write is made outside it, since a write may
	// sleep. The redirect can be ended meanwhile without the file vanishing. A redirected write
	// moves the target file's own position, not the caller's.
	spin_lock(&redirect_lock);
	file *r = console_redirect ? get_file(console_redirect) : nullptr;
	spin_unlock(&redirect_lock);
	if (!r)
		return tty_write(f, ubuf, count, pos);
	ssize_t ret = r->ops->write(r, reinterpret_cast<const char *>(ubuf), count, &r->pos);
	fput(r);
	return ret;
}

/* The file operations' byte buffers are the terminal's u8 buffers. */
template <ssize_t (*F)(file *, u8 *, size_t, s64 *)>
ssize_t read_bytes(file *f, char *buf, size_t count, s64 *pos)
{
	return F(f, reinterpret_cast<u8 *>(buf), count, pos);
}

template <ssize_t (*F)(file *, const u8 *, size_t, s64 *)>
ssize_t write_bytes(file *f, const char *buf, size_t count, s64 *pos)
{
	return F(f, reinterpret_cast<const u8 *>(buf), count, pos);
}

void tty_show_fdinfo(seq_file *m, file *f)
{
	tty *t = file_tty(f);
	if (t && t->ops->show_fdinfo)
		t->ops->show_fdinfo(t, m);
}

const char *const sysctl_names[] = {"legacy_tiocsti", "ldisc_autoload"};

/* Takes away the class devices of the first n lines. */
void unregister_line_devices(tty_driver *d, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		device_destroy(&tty_device_class, tty_devnum(d->major, d->minor_start + i));
}

/* A class device for every line (so a node for every line), unless the driver makes its own. */
int register_line_devices(tty_driver *d)
{
	if (d->flags & TTY_DRIVER_OWN_DEVICES)
		return 0;
	for (unsigned i = 0; i < d->num; i++) {
		char name[TTY_NAME_LEN];
		tty_make_line_name(d, int(i), name);
		device *dev =
		    device_create(&tty_device_class, nullptr,
				  tty_devnum(d->major, d->minor_start + i), nullptr, "%s", name);
		if (is_error_ptr(dev)) {
			unregister_line_devices(d, i);
			return int(ptr_error(dev));
		}
	}
	return 0;
}

} // namespace

extern "C" {

DEFINE_MUTEX(tty_mutex_global);
LIST_HEAD(tty_drivers);

// The write entry doubles as the mark of an ordinary terminal file: hangup_common and
// tty_console_redirect_set compare against it. Giving this table and the console's the same write
// method would make the two kinds indistinguishable.
const file_ops tty_file_ops = {
    .seek = nullptr,
    .read = read_bytes<tty_read>,
    .write = write_bytes<tty_write>,
    .poll = tty_poll,
    .ioctl = slot(tty_ioctl),
    .open = tty_open,
    .release = tty_release,
    .async_notify = tty_fasync,
    .show_descriptor_info = tty_show_fdinfo,
};

const file_ops tty_console_file_ops = {
    .read = read_bytes<tty_read>,
    .write = write_bytes<console_write>,
    .poll = tty_poll,
    .ioctl = slot(tty_ioctl),
    .open = tty_open,
    .release = tty_release,
    .async_notify = tty_fasync,
};

// Installed by hangup_common in place of tty_file_ops. Reads report end of file and writes fail
// with -EIO, while release is still tty_release so that closing keeps the counts right.
const file_ops tty_hung_up_file_ops = {
    .read = read_bytes<hung_up_read>,
    .write = write_bytes<hung_up_write>,
    .ioctl = slot(hung_up_ioctl),
    .release = tty_release,
    .async_notify = hung_up_fasync,
};

// The limits must have static storage because the table holds pointers to them; they confine
// ldisc_autoload to 0 or 1.
int tty_zero = 0, tty_one = 1;
const sysctl_table_entry tty_table[] = {
    {.procname = sysctl_names[0],
     .data = &tty_legacy_tiocsti,
     .maxlen = sizeof(bool),
     .mode = 0644,
     .proc_handler = proc_dobool},
    {.procname = sysctl_names[1],
     .data = &tty_ldisc_autoload,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .range_min = &tty_zero,
     .range_max = &tty_one},
};

// Returns a driver with one reference, or an error pointer, not null. With TTY_DRIVER_PTS_LINES
// there are no line or settings tables, so such a driver needs its own lookup and install methods.
// With TTY_DRIVER_LAZY_LINES there is no port table, so install must set the port.
tty_driver *__tty_alloc_driver(unsigned lines, void *owner, u32 flags)
{
	if (!lines || ((flags & TTY_DRIVER_SINGLE_NODE) && lines > 1))
		return static_cast<tty_driver *>(error_ptr(-EINVAL));
	auto *d = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
	if (!d)
		return static_cast<tty_driver *>(error_ptr(-ENOMEM));
	refcount_set(&d->ref, 1);
	d->num = lines;
	d->owner = owner;
	d->flags = flags;
	INIT_LIST_HEAD(&d->tty_drivers);
	bool ok = true;
	if (!(flags & TTY_DRIVER_PTS_LINES)) {
		d->ttys = static_cast<tty **>(kzalloc(lines * sizeof(tty *), GFP_KERNEL));
		d->termios =
		    static_cast<tty_termios **>(kzalloc(lines * sizeof(tty_termios *), GFP_KERNEL));
		ok = d->ttys && d->termios;
	}
	if (ok && !(flags & TTY_DRIVER_LAZY_LINES)) {
		d->ports =
		    static_cast<tty_port **>(kzalloc(lines * sizeof(tty_port *), GFP_KERNEL));
		ok = d->ports;
	}
	// The driver was zeroed, so a table that was not allocated is a null pointer, which kfree
	// accepts.
	if (!ok) {
		kfree(d->ports);
		kfree(d->ttys);
		kfree(d->termios);
		kfree(d);
		return static_cast<tty_driver *>(error_ptr(-ENOMEM));
	}
	return d;
}

void tty_make_line_name(const tty_driver *d, int index, char *buf)
{
	if (d->flags & TTY_DRIVER_SINGLE_NODE)
		KLIBC(snprintf)(buf, TTY_NAME_LEN, "%s", d->name);
	else
		KLIBC(snprintf)(buf, TTY_NAME_LEN, "%s%d", d->name, index + d->name_base);
}

int tty_register_driver(tty_driver *d)
{
	int err;
	// A major of zero asks for a free one. The number handed out is split at bit 20: 0x0f000040
	// gives major 240 and minor 64. Both are stored back, since every later step and the
	// unregistering build device numbers from them.
	if (!d->major) {
		dev_number dev;
		err = alloc_chrdev_region(&dev, d->minor_start, d->num, d->name);
		if (!err) {
			d->major = dev >> 20;
			d->minor_start = dev & 0xfffff;
		}
	} else {
		err = register_chrdev_region(tty_devnum(d->major, d->minor_start), d->num, d->name);
	}
	if (err < 0)
		return err;
	if (!(d->flags & TTY_DRIVER_SHARED_FLIP_QUEUE) && d->driver_name) {
		d->flip_wq = alloc_workqueue_noprof("%s-%s", WQ_UNBOUND | WQ_SYSFS_VISIBLE, 0,
						    d->name, d->driver_name);
		if (!d->flip_wq) {
			unregister_chrdev_region(tty_devnum(d->major, d->minor_start), d->num);
			return -ENOMEM;
		}
	}
	// Ports that already have a queue keep it. With a shared flip queue d->flip_wq is null and
	// this loop changes nothing.
	if (d->ports)
		for (unsigned i = 0; i < d->num; i++)
			if (d->ports[i] && !d->ports[i]->flip_wq)
				d->ports[i]->flip_wq = d->flip_wq;
	/* One character device carries every line. */
	cdev *c = cdev_alloc();
	if (!c) {
		drop_flip_queue(d);
		unregister_chrdev_region(tty_devnum(d->major, d->minor_start), d->num);
		return -ENOMEM;
	}
	c->ops = &tty_file_ops;
	c->owner = static_cast<module *>(d->owner);
	err = cdev_add(c, tty_devnum(d->major, d->minor_start), d->num);
	if (err) {
		cdev_release_ref(c);
		drop_flip_queue(d);
		unregister_chrdev_region(tty_devnum(d->major, d->minor_start), d->num);
		return err;
	}
	d->cdevs = c;
	// The device is live before the driver is listed, so an open in between finds no driver and
	// fails with -ENODEV. The class devices come last, so that a node appears only once an open of
	// it can succeed.
	mutex_lock(&tty_mutex_global);
	list_add(&d->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex_global);
	err = register_line_devices(d);
	if (err) {
		mutex_lock(&tty_mutex_global);
		list_del_init(&d->tty_drivers);
		mutex_unlock(&tty_mutex_global);
		cdev_del(c);
		d->cdevs = nullptr;
		drop_flip_queue(d);
		unregister_chrdev_region(tty_devnum(d->major, d->minor_start), d->num);
		return err;
	}
	proc_tty_driver_add(d);
	// Set once everything has succeeded. tty_driver_kref_put looks at it before freeing saved
	// settings, and unregistering leaves it set for that reason.
	d->flags |= TTY_DRIVER_REGISTERED;
	return 0;
}

void tty_unregister_driver(tty_driver *d)
{
	if (!(d->flags & TTY_DRIVER_OWN_DEVICES))
		unregister_line_devices(d, d->num);
	if (d->cdevs)
		cdev_del(static_cast<cdev *>(d->cdevs));
	d->cdevs = nullptr;
	unregister_chrdev_region(tty_devnum(d->major, d->minor_start), d->num);
	proc_tty_driver_remove(d);
	mutex_lock(&tty_mutex_global);
	list_del_init(&d->tty_drivers);
	mutex_unlock(&tty_mutex_global);
	drop_flip_queue(d);
}

void tty_driver_kref_put(tty_driver *d)
{
	if (!refcount_dec_and_test(&d->ref))
		return;
	// Each saved settings record was allocated by tty_keep_settings, and unused slots are null.
	// They have to go before the table that points to them.
	if ((d->flags & TTY_DRIVER_REGISTERED) && d->termios)
		for (unsigned i = 0; i < d->num; i++)
			kfree(d->termios[i]);
	kfree(d->ports);
	kfree(d->termios);
	kfree(d->ttys);
	kfree(d);
}

// The default install step, also usable from a driver's own install method. It takes the driver
// reference that tty_free_deferred drops, counts the first open and publishes the tty in the
// table, so a driver that replaces it must do the equivalent.
int tty_standard_install(tty_driver *d, tty *t)
{
	tty_first_settings(t);
	refcount_inc(&d->ref);
	t->count++;
	d->ttys[t->index] = t;
	return 0;
}

// Creates the tty for a line's first open. On success the tty comes back locked with its
// discipline open, and the caller must unlock it; failures come back as error pointers.
tty *tty_init_dev(tty_driver *d, int idx)
{
	tty *t = tty_alloc(d, idx);
	if (!t)
		return static_cast<tty *>(error_ptr(-ENOMEM));
	tty_lock(t);
	int ret = d->ops->install ? d->ops->install(d, t) : tty_standard_install(d, t);
	if (ret) {
		tty_unlock(t);
		tty_ldisc_detach(t);
		kfree(t);
		return static_cast<tty *>(error_ptr(ret));
	}
	// A port set by the install method wins over the driver's table.
	if (!t->port)
		t->port = d->ports ? d->ports[idx] : nullptr;
	if (!t->port) {
		_printk(KERN_WARNING
			"%s: %s driver does not set tty->port. This would crash the kernel. Fix "
			"the driver!\n",
			"tty_init_dev", d->driver_name);
		tty_unlock(t);
		tty_release_lines(t);
		return static_cast<tty *>(error_ptr(-EINVAL));
	}
	ret = tty_ldisc_halt_lock(t, 5 * HZ);
	if (!ret) {
		// The port must know its tty before the discipline opens, because input reaches the tty
		// through the port.
		t->port->itty = t;
		ret = tty_ldisc_first_open(t, t->link);
		tty_ldisc_halt_unlock(t);
		if (!ret)
			return t;
		_printk(KERN_WARNING "%s %s: ldisc open failed (%d), clearing slot %d\n",
			tty_driver_label(t), tty_display_name(t), ret, idx);
	}
	tty_unlock(t);
	tty_release_lines(t);
	return static_cast<tty *>(error_ptr(ret));
}

tty *tty_alloc_line(tty_driver *d, int idx)
{
	return tty_alloc(d, idx);
}

void tty_file_link(tty *t, file *f, tty_open_file *priv)
{
	file_link(t, f, priv);
}

bool tty_is_pty_master(const tty *t)
{
	return t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == 1;
}

// For a pty master this is the slave, so that requests about the terminal act on the side where
// programs run; any other tty stands for itself.
tty *tty_real(tty *t)
{
	return tty_is_pty_master(t) && t->link ? t->link : t;
}

tty *tty_kref_get(tty *t)
{
	if (t)
		refcount_inc(&t->ref);
	return t;
}

void tty_kref_put(tty *t)
{
	if (!t || !refcount_dec_and_test(&t->ref))
		return;
	// The hangup work item is reused for the freeing, which avoids a second item and needs no
	// allocation. This is sound only because nobody holds a reference now, and tty_release flushes
	// pending hangup work before its final put.
	work_init(&t->hangup_work, tty_free_deferred);
	(void)schedule_work(&t->hangup_work);
}

const char *tty_display_name(const tty *t)
{
	return t ? t->name : "NULL tty";
}

const char *tty_driver_label(const tty *t)
{
	return (t && t->driver && t->driver->driver_name) ? t->driver->driver_name : "";
}

u32 tty_device_number(const tty *t)
{
	return tty_devnum(t->driver->major, t->driver->minor_start + u32(t->index));
}

void tty_console_active_notify(void)
{
	if (tty_console_dev)
		sysfs_notify(&tty_console_dev->object, nullptr, "active");
}

int tty_console_active_show(char *buf, size_t size)
{
	console *cs[16];
	int n = console_list_devices(cs, 16);
	size_t len = 0;
	char name[TTY_NAME_LEN];
	console_lock_acquire();
	// Walked backwards so that the first console in the list is printed last and gets the newline;
	// the others are followed by a space. With consoles A and B in list order the text is "B A".
	for (int i = n - 1; i >= 0; i--) {
		int index = 0;
		auto *d = static_cast<tty_driver *>(cs[i]->device(cs[i], &index));
		// A virtual console with index 0 or below is printed under the console's own name and
		// index, so it shows as the console it stands for and not as whichever line its device
		// method returns.
		if (d && !(cs[i]->index <= 0 && d->major == TTY_MAJOR))
			tty_make_line_name(d, index, name);
		else
			KLIBC(snprintf)(name, sizeof(name), "%s%d", cs[i]->name, cs[i]->index);
		len += size_t(KLIBC(snprintf)(buf + len, len < size ? size - len : 0, "%s%c", name,
					      i ? ' ' : '\n'));
	}
	console_unlock_flush();
	return int(len);
}

namespace
{
ssize_t console_active_show(device *, device_attr_file *, char *buf)
{
	return tty_console_active_show(buf, 4096);
}

const device_attr_file console_active_attr = {{"active", 0444}, console_active_show, nullptr};
sysfs_attribute *console_attrs[] = {const_cast<sysfs_attribute *>(&console_active_attr.attr),
				    nullptr};
const sysfs_attribute_group console_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = console_attrs,
    .bin_attrs = nullptr,
};
} // namespace

const sysfs_attribute_group *const tty_console_groups[] = {&console_group, nullptr};

void tty_open_count_check(tty *t, const char *routine)
{
	// Purely a consistency check: it prints a warning and changes nothing. The expected count is
	// one per linked file, one more if the kernel holds the port open, and one for the share that
	// a master's file keeps on its open slave.
	int files = 0;
	unsigned long irq = spin_lock_irqsave_flags(&t->files_lock);
	list_head *n;
	list_for_each(n, &t->tty_files) files++;
	spin_unlock_irqrestore(&t->files_lock, irq);
	int kopen = (t->port && tty_port_kernel_opened(t->port)) ? 1 : 0;
	if (t->link && t->link->count && t->driver->subtype == 2)
		files++;
	if (t->count != files + kopen)
		_printk(KERN_WARNING "%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n",
			tty_driver_label(t), tty_display_name(t), routine, t->count, files, kopen);
}

void tty_lock(tty *t) NO_THREAD_SAFETY_ANALYSIS
{
	// The lock carries a reference, so the tty cannot be freed while it is held or waited for.
	// tty_unlock puts that reference after releasing the mutex, because the put may start the
	// freeing of the memory the mutex lives in.
	tty_kref_get(t);
	mutex_lock(&t->legacy_mutex);
}

void tty_unlock(tty *t) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&t->legacy_mutex);
	tty_kref_put(t);
}

tty *file_tty(file *f)
{
	auto *priv = static_cast<tty_open_file *>(f->private_data);
	return priv ? priv->t : nullptr;
}

u32 tty_file_flags(file *f)
{
	return f->flags;
}

tty_driver *tty_console_device(int *index)
{
	return static_cast<tty_driver *>(console_device(index));
}

int tty_open(inode *i, file *f)
{
	u32 dev = i->rdev;
	// Some paths add O_NONBLOCK for the duration of the open; every exit after that restores these
	// flags.
	u32 saved_flags = f->flags;
	for (;;) {
		auto *priv =
		    static_cast<tty_open_file *>(kmalloc(sizeof(tty_open_file), GFP_KERNEL));
		if (!priv)
			return -ENOMEM;
		tty *t;
		bool special = false;
		if (dev == tty_devnum(TTYAUX_MAJOR, 0)) {
			// /dev/tty stands for the caller's controlling terminal. The reference from
			// tty_of_current can be put as soon as the lock is taken, because the lock holds its
			// own.
			t = tty_of_current();
			if (!t) {
				kfree(priv);
				return -ENXIO;
			}
			f->flags |= TTY_O_NONBLOCK;
			tty_lock(t);
			tty_kref_put(t);
			int ret = reopen_existing(t);
			if (ret) {
				tty_unlock(t);
				t = static_cast<tty *>(error_ptr(ret));
			}
			special = true;
		} else {
			t = open_by_device(dev, f, &special);
		}
		if (is_error_ptr(t)) {
			kfree(priv);
			int err = int(ptr_error(t));
			// The tty was on its way out. Yielding lets its release finish, then the whole open
			// starts again with a fresh record; a pending signal ends the retries.
			if (err == -EAGAIN && !signal_pending_check(get_current())) {
				schedule();
				continue;
			}
			f->flags = saved_flags;
			return err;
		}
		// Linked before the driver's open so that a failed open can be undone by the ordinary
		// tty_release, which drops the count and frees priv.
		file_link(t, f, priv);
		tty_open_count_check(t, "tty_open");
		int ret = t->ops->open ? t->ops->open(t, f) : -ENODEV;
		f->flags = saved_flags;
		if (ret) {
			tty_unlock(t);
			(void)tty_release(i, f);
			if (ret != -ERESTARTSYS || signal_pending_check(get_current()))
				return ret;
			schedule();
			// A hangup during the attempt may have switched this file's operations. They are put
			// back, or the retried file would go on behaving as hung up.
			if (f->ops == &tty_hung_up_file_ops)
				f->ops = &tty_file_ops;
			continue;
		}
		tty_flag_clear(t, TTY_HUPPED);
		// Opening a terminal may make it the caller's controlling one. That is skipped for
		// O_NOCTTY, for pty masters and for the special devices, which only stand in for some
		// other terminal.
		if (!(f->flags & TTY_O_NOCTTY) && !special &&
		    !(t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == 1))
			tty_open_claim_controlling(f, t);
		tty_unlock(t);
		return 0;
	}
}

int tty_release(inode *, file *f)
{
	tty *t = file_tty(f);
	if (!t) {
		_printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", 0, 0, "tty_release");
		return 0;
	}
	tty_lock(t);
	/* A master's file holds one count of its slave too. */
	tty *peer = tty_is_pty_master(t) ? t->link : nullptr;
	tty_open_count_check(t, "tty_release");
	(void)fasync_helper(-1, f, 0, &t->fasync);
	if (t->ops->close)
		t->ops->close(t, f);
	// The master is locked before its slave. Anything else that needs both locks must use the same
	// order to avoid a deadlock.
	if (peer)
		tty_lock(peer);
	wake_sleepers_and_wait(t);
	if (peer) {
		wake_sleepers_and_wait(peer);
		if (--peer->count < 0) {
			_printk(KERN_WARNING "%s %s: bad slave count (%d)\n",
				tty_driver_label(peer), tty_display_name(peer), peer->count);
			peer->count = 0;
		}
	}
	if (--t->count < 0) {
		_printk(KERN_WARNING "%s %s: bad tty->count (%d)\n", tty_driver_label(t),
			tty_display_name(t), t->count);
		t->count = 0;
	}
	file_unlink(t, f);
	if (t->count == 0) {
		tty_clear_session(t->session);
		if (peer)
			tty_clear_session(peer->session);
	}
	/* A pair goes only when neither side is open any more. */
	bool final = t->count == 0 && !(t->link && t->link->count);
	if (peer)
		tty_unlock(peer);
	tty_unlock(t);
	if (final) {
		tty_ldisc_final_release(t);
		tty *sides[] = {t, t->link};
		for (tty *side : sides) {
			// Pending hangup and attention work points at the tty, so it must finish before the
			// references are dropped.
			if (side) {
				(void)flush_work(&side->hangup_work);
				(void)flush_work(&side->sak_work);
			}
		}
		tty_release_lines(t);
	}
	return 0;
}

int tty_fasync(int fd, file *f, int on)
{
	tty *t = file_tty(f);
	if (!t)
		return -ENOTTY;
	tty_lock(t);
	int ret = -ENOTTY;
	// A file that has been hung up is refused. The test is made under the tty lock, which
	// hangup_common holds while it switches the operations.
	if (!tty_file_hung_up(f)) {
		ret = on ? file_f_owner_allocate(f) : 0;
		if (!ret)
			ret = fasync_helper(fd, f, on, &t->fasync);
		// fasync_helper gives a positive value when the registration changed, and only then is an
		// owner set. The caller is told 0 in that case.
		if (ret > 0 && on) {
			/* Input goes to the foreground group, or else to the caller. */
			pid *fg = tty_foreground_group(t);
			if (fg)
				__f_setown(f, fg, PIDTYPE_PGID, false);
			else
				__f_setown(f, get_current()->signal->pids[PIDTYPE_TGID],
					   PIDTYPE_TGID, false);
			put_pid(fg);
		}
		if (ret > 0)
			ret = 0;
	}
	tty_unlock(t);
	return ret;
}

u32 tty_poll(file *f, poll_registration *reg)
{
	tty *t = file_tty(f);
	if (!t)
		return 0;
	tty_ldisc *ld = tty_ldisc_ref_blocking(t);
	// Without a discipline every event is reported, so that a waiting program wakes and learns of
	// the hangup from its next call.
	if (!ld)
		return POLL_EVENT_ERR | POLL_EVENT_HUP | POLL_READABLE | POLL_WRITABLE;
	u32 mask = ld->ops->poll ? ld->ops->poll(t, f, reg) : 0;
	tty_ldisc_deref(ld);
	return mask;
}

ssize_t tty_read(file *f, u8 *ubuf, size_t count, s64 *)
{
	tty *t = file_tty(f);
	if (!t || tty_flag_test(t, TTY_IO_ERROR))
		return -EIO;
	tty_ldisc *ld = tty_ldisc_ref_blocking(t);
	if (!ld)
		return 0;
	if (!ld->ops->read) {
		tty_ldisc_deref(ld);
		return -EIO;
	}
	/* Line aligned, so that each piece is copied in whole cache lines. */
	alignas(L1_CACHE_BYTES) u8 kbuf[TTY_READ_CHUNK];
	// The discipline sets the cookie when it has more of the same read to hand over, and the loop
	// runs on only while it is set. A 150-byte line read into a large enough buffer arrives as 64,
	// 64 and 22 bytes.
	void *cookie = nullptr;
	size_t done = 0;
	ssize_t err = 0;
	do {
		size_t size = min(count - done, TTY_READ_CHUNK);
		ssize_t n = ld->ops->read(t, f, kbuf, size, &cookie, done);
		if (!n)
			break;
		if (n < 0) {
			// The data did not fit as a whole, so the pieces already copied are disowned and the
			// caller gets the error instead of a partial result. For other errors, bytes already
			// delivered take precedence over the error.
			if (n == -EOVERFLOW)
				done = 0;
			err = n;
			break;
		}
		if (_copy_to_user(ubuf + done, kbuf, size_t(n))) {
			err = -EFAULT;
			break;
		}
		done += size_t(n);
	} while (cookie);
	if (cookie) {
		/* A short copy: let the discipline release what it kept. */
		(void)ld->ops->read(t, f, kbuf, 0, &cookie, done);
	}
	KLIBC(memset)(kbuf, 0, sizeof(kbuf));
	tty_ldisc_deref(ld);
	return done ? ssize_t(done) : err;
}

ssize_t tty_write(file *f, const u8 *ubuf, size_t count, s64 *)
{
	tty *t = file_tty(f);
	if (!t || !t->ops->write || tty_flag_test(t, TTY_IO_ERROR))
		return -EIO;
	if (!t->ops->write_room)
		_printk(KERN_WARNING "%s %s: missing write_room method\n", tty_driver_label(t),
			tty_display_name(t));
	tty_ldisc *ld = tty_ldisc_ref_blocking(t);
	if (!ld)
		return -EIO;
	if (!ld->ops->write) {
		tty_ldisc_deref(ld);
		return -EIO;
	}
	ssize_t ret = 0;
	size_t written = 0;
	// The mutex keeps the pieces of one write together and guards write_buf and write_cnt. A
	// non-blocking writer gets -EAGAIN instead of waiting for another writer.
	if (f->flags & TTY_O_NONBLOCK) {
		if (!mutex_trylock(&t->atomic_write_lock)) {
			tty_ldisc_deref(ld);
			return -EAGAIN;
		}
	} else if (mutex_lock_interruptible(&t->atomic_write_lock)) {
		tty_ldisc_deref(ld);
		return -ERESTARTSYS;
	}
	size_t chunk =
	    tty_flag_test(t, TTY_NO_WRITE_SPLIT) ? TTY_LARGE_WRITE_CHUNK : TTY_WRITE_CHUNK;
	if (chunk > count)
		chunk = count;
	// The buffer only grows and stays with the tty. A 10-byte first write allocates 1024 bytes; a
	// later 5000-byte write needs pieces of 2048, replaces the buffer and sends 2048, 2048 and 904
	// bytes. The old buffer is freed only after the new one has been obtained.
	if (t->write_cnt < chunk) {
		size_t size = max(chunk, size_t(1024));
		auto *buf = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
		if (!buf) {
			ret = -ENOMEM;
			goto out;
		}
		kfree(t->write_buf);
		t->write_buf = buf;
		t->write_cnt = size;
	}
	while (written < count) {
		size_t size = min(chunk, count - written);
		if (_copy_from_user(t->write_buf, ubuf + written, size)) {
			ret = -EFAULT;
			break;
		}
		ret = ld->ops->write(t, f, t->write_buf, size);
		if (ret <= 0)
			break;
		if (size_t(ret) > size)
			break;
		written += size_t(ret);
		// The discipline took less than it was offered, so the loop ends and the caller receives
		// the count accepted so far.
		if (size_t(ret) < size)
			break;
		if (written < count && signal_pending_check(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
	}
	// Once something was written, its count hides any later error or signal; the caller meets the
	// condition again on its next call.
	if (written)
		ret = ssize_t(written);
out:
	mutex_unlock(&t->atomic_write_lock);
	// Done after the mutex is free, so that a woken writer which polls or tries the lock can get
	// it.
	__wake_up(&t->write_wait, TASK_NORMAL, 0, poll_key(POLL_WRITABLE));
	tty_ldisc_deref(ld);
	return ret;
}

long tty_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	tty *t = file_tty(f);
	if (!t)
		return -EINVAL;
	tty *real = tty_real(t);
	switch (cmd) {
	// These requests must pass the job control check for background writers first. All but one
	// also wait for queued output to drain, so that they take effect after what was written before
	// them.
	case 0x5423:
	case 0x5427:
	case 0x5428:
	case 0x2000741D:
	case 0x5425:
		TRY(tty_job_check_write(t));
		if (cmd != 0x5428) {
			tty_drain_output(t, 0);
			if (signal_pending_check(get_current()))
				return -EINTR;
		}
		break;
	}
	// Handlers are asked in turn: core, job control, driver, discipline. -ENOIOCTLCMD means "not
	// mine, ask the next", and any other result is final. If the discipline does not know the
	// request either, the user sees -ENOTTY.
	int ret = tty_core_ioctl(t, f, cmd, arg);
	if (ret != -ENOIOCTLCMD)
		return ret;
	ret = tty_job_ioctl(t, real, f, cmd, arg);
	if (ret != -ENOIOCTLCMD)
		return ret;
	if (t->ops->ioctl) {
		ret = t->ops->ioctl(t, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	tty_ldisc *ld = tty_ldisc_ref_blocking(t);
	if (!ld)
		return hung_up_ioctl(f, cmd, arg);
	ret = ld->ops->ioctl ? ld->ops->ioctl(t, cmd, arg) : -EINVAL;
	tty_ldisc_deref(ld);
	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

void tty_hangup(tty *t)
{
	(void)schedule_work(&t->hangup_work);
}

void tty_hangup_sync(tty *t)
{
	hangup_common(t, false);
}

void tty_hangup_on_exit(tty *t)
{
	hangup_common(t, true);
}

void tty_hangup_current(void)
{
	if (tty *t = tty_of_current()) {
		tty_hangup_sync(t);
		tty_kref_put(t);
	}
}

void stop_tty(tty *t)
{
	unsigned long irq = spin_lock_irqsave_flags(&t->flow_lock);
	if (!t->stopped) {
		t->stopped = true;
		if (t->ops->stop)
			t->ops->stop(t);
	}
	spin_unlock_irqrestore(&t->flow_lock, irq);
}

void start_tty(tty *t)
{
	unsigned long irq = spin_lock_irqsave_flags(&t->flow_lock);
	bool started = false;
	// A terminal stopped through tco_stopped stays stopped here until that flag is cleared as
	// well.
	if (t->stopped && !t->tco_stopped) {
		t->stopped = false;
		if (t->ops->start)
			t->ops->start(t);
		started = true;
	}
	spin_unlock_irqrestore(&t->flow_lock, irq);
	// The writers are woken outside flow_lock, because the discipline's write_wakeup would
	// otherwise run with interrupts off and the lock held.
	if (started)
		tty_writers_wake(t);
}

void tty_writers_wake(tty *t)
{
	if (tty_flag_test(t, TTY_DO_WRITE_WAKEUP)) {
		// The non-blocking form is used, so this function does not wait for a discipline change.
		// If no reference is to be had, the discipline is skipped and only the sleeping writers
		// are woken.
		if (tty_ldisc *ld = tty_ldisc_ref(t)) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(t);
			tty_ldisc_deref(ld);
		}
	}
	__wake_up(&t->write_wait, TASK_NORMAL, 0, poll_key(POLL_WRITABLE));
}

int tty_driver_put_char(tty *t, u8 ch)
{
	if (t->ops->put_char)
		return t->ops->put_char(t, ch);
	return int(t->ops->write(t, &ch, 1));
}

int tty_default_resize(tty *t, const tty_winsize *ws)
{
	mutex_lock(&t->winsize_mutex);
	// An unchanged size sends no signal. The mutex covers both comparison and store, so two
	// resizes cannot mix.
	if (KLIBC(memcmp)(ws, &t->winsize, sizeof(*ws))) {
		if (pid *fg = tty_foreground_group(t)) {
			(void)signal_kill_process_group(fg, SIGWINCH_NUMBER, 1);
			put_pid(fg);
		}
		t->winsize = *ws;
	}
	mutex_unlock(&t->winsize_mutex);
	return 0;
}

int tty_console_redirect_set(tty *t, file *f)
{
	if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == 1)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (f->ops->write == tty_console_file_ops.write) {
		/* On /dev/console itself the request ends a redirect. */
		if (file *old = redirect_take(nullptr))
			fput(old);
		return 0;
	}
	if (f->ops->write != tty_file_ops.write)
		return -ENOTTY;
	if (!(f->mode & FM_WRITE))
		return -EBADF;
	if (!(f->mode & FM_CAN_WRITE))
		return -EINVAL;
	spin_lock(&redirect_lock);
	// Only one redirect can exist at a time: a second request gets -EBUSY until the first is ended
	// from /dev/console or by a hangup of its tty.
	bool busy = console_redirect != nullptr;
	if (!busy)
		console_redirect = get_file(f);
	spin_unlock(&redirect_lock);
	return busy ? -EBUSY : 0;
}

int tty_break_for(tty *t, file *f, unsigned ms)
{
	if (!t->ops->break_ctl)
		return 0;
	// Such a driver times the break itself, so it is given the length and no waiting is done here.
	if (t->driver->flags & TTY_DRIVER_TIMED_BREAK)
		return t->ops->break_ctl(t, int(ms));
	if (mutex_lock_interruptible(&t->atomic_write_lock))
		return -EINTR;
	int ret = t->ops->break_ctl(t, -1);
	if (ret == -EOPNOTSUPP) {
		ret = 0;
	} else if (!ret) {
		long left = long(__msecs_to_jiffies(ms));
		wait_entry entry;
		init_wait_entry(&entry, 0);
		for (;;) {
			// The task joins the queue before it tests the conditions. hangup_common switches the
			// file first and wakes break_wait afterwards, so a hangup between the test and the
			// sleep still ends the wait.
			prepare_to_wait(&t->break_wait, &entry, TASK_INTERRUPTIBLE);
			if (tty_file_hung_up(f) || signal_pending_check(get_current()) || left <= 0)
				break;
			left = schedule_timeout(left);
		}
		finish_wait(&t->break_wait, &entry);
		/* A hangup cut the break short; the line leaves the break state all the same. */
		bool hung_up = tty_file_hung_up(f);
		int end = t->ops->break_ctl(t, 0);
		ret = hung_up ? -EIO : end;
	}
	mutex_unlock(&t->atomic_write_lock);
	if (signal_pending_check(get_current()))
		ret = -EINTR;
	return ret;
}

int tty_send_priority_char(tty *t, u8 ch)
{
	if (t->ops->send_xchar) {
		down_read(&t->termios_rwsem);
		t->ops->send_xchar(t, ch);
		up_read(&t->termios_rwsem);
		return 0;
	}
	if (mutex_lock_interruptible(&t->atomic_write_lock))
		return -ERESTARTSYS;
	down_read(&t->termios_rwsem);
	bool was_stopped = t->stopped;
	// A stopped line would hold the character back, so it is started for this one write and then
	// stopped again. The write lock keeps the character from landing between the pieces of another
	// write.
	if (was_stopped)
		start_tty(t);
	(void)t->ops->write(t, &ch, 1);
	if (was_stopped)
		stop_tty(t);
	up_read(&t->termios_rwsem);
	mutex_unlock(&t->atomic_write_lock);
	return 0;
}

void tty_secure_attention(tty *t)
{
	if (!t)
		return;
	// The reference keeps the session pid valid through the walk even if a hangup clears
	// t->session meanwhile.
	pid *session = get_pid(t->session);
	tty_ldisc_flush_input(t);
	tty_driver_flush(t);
	// The task list lock is held across both walks so that no process is missed. The first kills
	// the session; the second catches processes outside it that have this terminal as their
	// controlling one or hold it open.
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	session_for_each(session, [t](task_struct *p) { sak_kill(t, p, "session", -1); });
	list_head *all = &init_task.tasks;
	for (list_head *n = all->next; n != all; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		if (p->signal->ctty == t) {
			sak_kill(t, p, "controlling tty", -1);
			continue;
		}
		int fd = fd_of_tty(p, t);
		if (fd >= 0)
			sak_kill(t, p, nullptr, fd);
	}
	spin_unlock_irqrestore(&tasklist_lock, irq);
	put_pid(session);
}

void tty_secure_attention_queued(tty *t)
{
	if (t)
		(void)schedule_work(&t->sak_work);
}

char *tty_devnode(const device *dev, u16 *mode)
{
	if (mode &&
	    (dev->devt == tty_devnum(TTYAUX_MAJOR, 0) || dev->devt == tty_devnum(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}

constinit const device_class tty_device_class = {
    .name = "tty",
    .devnode = tty_devnode,
};

device *tty_console_dev;

int tty_class_init(void)
{
	return class_register(&tty_device_class);
}

int tty_init(void)
{
	// Static because both devices stay registered after this function returns.
	static cdev tty_cdev, console_cdev;
	(void)sysctl_register_init_table("dev/tty", tty_table, "tty_table", 2);
	cdev_init(&tty_cdev, &tty_file_ops);
	if (cdev_add(&tty_cdev, tty_devnum(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(tty_devnum(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	(void)device_create(&tty_device_class, nullptr, tty_devnum(TTYAUX_MAJOR, 0), nullptr,
			    "tty");
	cdev_init(&console_cdev, &tty_console_file_ops);
	if (cdev_add(&console_cdev, tty_devnum(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(tty_devnum(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	device *consdev =
	    device_create_with_groups(&tty_device_class, nullptr, tty_devnum(TTYAUX_MAJOR, 1),
				      nullptr, tty_console_groups, "console");
	// If the device could not be made the pointer stays null, and tty_console_active_notify then
	// does nothing.
	tty_console_dev = is_error_ptr(consdev) ? nullptr : consdev;
	vt_start_tty(&tty_file_ops);
	return 0;
}

} // extern "C"

postcore_initcall(tty_class_init);

tty_open_file *tty_file_record(file *f)
{
	return static_cast<tty_open_file *>(f->private_data);
}

bool tty_file_hung_up(file *f)
{
	// The operations table itself is the mark of a hangup, so no separate flag per file has to be
	// kept in step with it.
	return f && f->ops == &tty_hung_up_file_ops;
}

bool tty_file_nonblocking(file *f)
{
	tty *t = f ? file_tty(f) : nullptr;
	return (f && (f->flags & TTY_O_NONBLOCK)) || (t && tty_flag_test(t, TTY_LDISC_CHANGING));
}
