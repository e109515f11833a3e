/*
 * Pseudo-terminals: two ttys joined back to back. Each open of the
 * multiplexer /dev/ptmx makes a master (128:index) and its slave
 * (136:index), announced as the node "index" of the devpts instance
 * beside the multiplexer. What one side writes is inserted as input into
 * the other side's port. The slave stays locked until its owner unlocks
 * it; packet mode lets the master learn about flushes and flow changes on
 * the slave through a status byte kept in the slave.
 */
#include <norva/cdev.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/device.h>
#include <norva/devpts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/tty.h>
#include <norva/user_copy.h>

#include "tty_internal.h"

namespace
{

constexpr u32 PTY_SUBTYPE_MASTER = 1, PTY_SUBTYPE_SLAVE = 2;
constexpr unsigned PTY_LINES = 0x100000;
constexpr u32 PTY_DRIVER_FLAGS = TTY_DRIVER_FRESH_SETTINGS | TTY_DRIVER_CLEAN_INPUT |
				 TTY_DRIVER_OWN_DEVICES | TTY_DRIVER_PTS_LINES |
				 TTY_DRIVER_LAZY_LINES | TTY_DRIVER_SHARED_FLIP_QUEUE;
static_assert(PTY_DRIVER_FLAGS == 0x15e);
constexpr u32 PTY_CFLAG = B38400 | CS8 | CREAD;
static_assert(PTY_CFLAG == 0xb0f);
constexpr int PTY_PORT_LIMIT = 8192;

/* Packet status bits. */
constexpr u8 PKT_FLUSHWRITE = 0x02, PKT_STOP = 0x04, PKT_START = 0x08, PKT_NOSTOP = 0x10,
	     PKT_DOSTOP = 0x20, PKT_IOCTL = 0x40;

constexpr int SIG_INT = 2, SIG_QUIT = 3, SIG_TSTP = 20;

tty_driver *ptm_driver, *pts_driver;
file_ops ptmx_file_ops;

bool is_master(const tty *t)
{
	return t->driver->subtype == PTY_SUBTYPE_MASTER;
}

// Any nonzero count of uncopied bytes becomes -EFAULT, so a partly copied value is not used by the
// caller.
int get_int(unsigned long arg, int *v)
{
	return _copy_from_user(v, reinterpret_cast<const void *>(arg), sizeof(*v)) ? -EFAULT : 0;
}

int put_int(unsigned long arg, int v)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

// The status byte counts as something to read, so a packet mode master has to be woken even when
// no data was queued for it.
void wake_readable(tty *t)
{
	__wake_up(&t->read_wait, TASK_NORMAL, 0, poll_key(POLL_READABLE));
}

// Masters come only from pty_multiplexer_open, which calls tty_init_dev itself, so finding an
// existing one by lookup fails with -EIO.
tty *ptm_lookup(tty_driver *, file *, int)
{
	return error_ptr<tty>(-EIO);
}

// The slave is found through the opened node, not the index argument. The mutex is the one
// pty_close holds while it removes that node; a node without a tty gives -EIO.
tty *pts_lookup(tty_driver *, file *f, int)
{
	mutex_lock(&devpts_mutex);
	auto *t = static_cast<tty *>(devpts_slave_data(f->f_path.dentry));
	mutex_unlock(&devpts_mutex);
	return t ? t : error_ptr<tty>(-EIO);
}

/* The pair: the slave tty, two ports (8192 bytes of input each) and the links. */
int pty_install(tty_driver *d, tty *t)
{
	// Opening the master creates both sides, so an install through the slave driver has nothing to
	// do and is refused.
	if (d->subtype != PTY_SUBTYPE_MASTER)
		return -EIO;
	auto *slave_port = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
	auto *master_port = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
	// One test covers all three allocations: the tty is tried only if both ports exist, and kfree
	// accepts the null ones.
	tty *slave = slave_port && master_port ? tty_alloc_line(d->other, t->index) : nullptr;
	if (!slave) {
		kfree(slave_port);
		kfree(master_port);
		return -ENOMEM;
	}
	KLIBC(memset)(&t->termios_locked, 0, sizeof(t->termios_locked));
	KLIBC(memset)(&slave->termios_locked, 0, sizeof(slave->termios_locked));
	t->termios = d->init_termios;
	slave->termios = d->other->init_termios;
	refcount_inc(&d->other->ref);
	t->link = slave;
	slave->link = t;
	// The ports are initialised only once nothing more can fail, which is why the path above may
	// use plain kfree. From here each port is dropped through tty_port_put in pty_cleanup.
	tty_port_init(slave_port);
	tty_port_init(master_port);
	(void)tty_flip_set_limit(slave_port, PTY_PORT_LIMIT);
	(void)tty_flip_set_limit(master_port, PTY_PORT_LIMIT);
	slave->port = slave_port;
	slave_port->itty = slave;
	t->port = master_port;
	refcount_inc(&d->ref);
	t->count++;
	// The slave gets a count before anyone opens it. This is why pty_close takes a slave count of
	// 2, the one from here plus one opener, as the last close.
	slave->count++;
	return 0;
}

/* The side released last gives the index back to its instance. */
void pty_remove(tty_driver *, tty *t)
{
	tty *master = is_master(t) ? t : t->link;
	if (!master)
		return;
	auto *fsi = static_cast<devpts_instance *>(master->driver_data);
	// The instance is stored only after tty_init_dev succeeds. If that call fails, this returns
	// early and pty_multiplexer_open frees the index itself.
	if (!fsi)
		return;
	// Cleared first so that a second call for the same pair cannot free the index twice.
	master->driver_data = nullptr;
	mutex_lock(&devpts_mutex);
	devpts_index_free(fsi, master->index);
	mutex_unlock(&devpts_mutex);
	devpts_release_instance(fsi);
}

int pty_open(tty *t, file *)
{
	if (!t || !t->link)
		return -ENODEV;
	// The lock flag sits on the master, so testing it on the peer holds back a slave open but not
	// the master's own. A slave also needs its master to be open exactly once.
	if (tty_flag_test(t, TTY_OTHER_CLOSED) || tty_flag_test(t->link, TTY_PTY_LOCK) ||
	    (!is_master(t) && t->link->count != 1)) {
		// This flag makes pty_close return early for a slave whose open was refused, so the failed
		// attempt does not mark the master's peer as closed.
		tty_flag_set(t, TTY_IO_ERROR);
		return -EIO;
	}
	tty_flag_clear(t, TTY_IO_ERROR);
	// A slave opened again after its last close ends the closed state that the master was left in.
	tty_flag_clear(t->link, TTY_OTHER_CLOSED);
	// Kept set so that the reader catching up leads to pty_unthrottle, which wakes writers on the
	// other side.
	tty_flag_set(t, TTY_THROTTLED);
	return 0;
}

// The sides are not equal. A slave close does nothing until the last opener leaves, and the slave
// can be opened again later; a master close ends the pair, removes the node and hangs up the
// slave.
void pty_close(tty *t, file *)
{
	if (is_master(t)) {
		if (t->count > 1)
			_printk(KERN_WARNING "%s %s: master close with count %d\n",
				tty_driver_label(t), tty_display_name(t), t->count);
	} else {
		if (tty_flag_test(t, TTY_IO_ERROR) || t->count > 2)
			return;
	}
	tty_flag_set(t, TTY_IO_ERROR);
	wake_up_all(&t->read_wait);
	wake_up_all(&t->write_wait);
	unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	t->packet = false;
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	tty *peer = t->link;
	if (!peer)
		return;
	tty_flag_set(peer, TTY_OTHER_CLOSED);
	wake_up_all(&peer->read_wait);
	wake_up_all(&peer->write_wait);
	if (is_master(t)) {
		// With the flag now on both sides, pty_open refuses either of them from here on.
		tty_flag_set(t, TTY_OTHER_CLOSED);
		mutex_lock(&devpts_mutex);
		if (auto *node = static_cast<dentry *>(peer->driver_data)) {
			// Clearing the pointer and removing the node under one hold of the mutex means
			// pty_peer_descriptor sees either a usable node or null.
			peer->driver_data = nullptr;
			devpts_remove_slave(node);
		}
		mutex_unlock(&devpts_mutex);
		// Done after the node is gone, so no new open can find the slave by its node while it is
		// being hung up, and after the mutex is dropped.
		tty_hangup_sync(peer);
	}
}

void pty_cleanup(tty *t)
{
	tty_port_put(t->port);
}

ssize_t pty_write(tty *t, const u8 *buf, size_t count)
{
	tty *to = t->link;
	// A stopped side takes 0 bytes, which is not an error. pty_write_room reports 0 in the same
	// state, so the two agree.
	if (t->stopped || !count || !to)
		return 0;
	return ssize_t(tty_flip_insert_push(to->port, buf, count));
}

unsigned pty_write_room(tty *t)
{
	if (t->stopped || !t->link)
		return 0;
	return unsigned(tty_flip_space(t->link->port));
}

/* Output flushed on this side: the peer's pending input goes. */
void pty_flush_buffer(tty *t)
{
	tty *to = t->link;
	if (!to)
		return;
	tty_flip_flush(to, nullptr);
	// Packet mode is switched on through ptm_ioctl, so this holds only if the peer is a master and
	// t is the slave. The bit therefore lands in the slave's status byte, under the slave's lock.
	if (to->packet) {
		unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
		t->ctrl_status |= PKT_FLUSHWRITE;
		spin_unlock_irqrestore(&t->ctrl_lock, irq);
		wake_readable(to);
	}
}

void pty_unthrottle(tty *t)
{
	if (t->link)
		tty_writers_wake(t->link);
	// Set again each time, otherwise the next drain would not come back here and a writer waiting
	// on the peer could sleep on.
	tty_flag_set(t, TTY_THROTTLED);
}

// Both characters must have exactly these values. With IXON on but the stop character changed to
// 0x01, the answer is false.
bool uses_xon_xoff(const tty_termios *s)
{
	return (s->c_iflag & IXON) && s->c_cc[VSTOP] == 0x13 && s->c_cc[VSTART] == 0x11;
}

void pts_set_termios(tty *t, const tty_termios *old)
{
	tty *master = t->link;
	if (master && master->packet) {
		bool was = old && uses_xon_xoff(old);
		bool now = uses_xon_xoff(&t->termios);
		bool extproc = (old && (old->c_lflag & EXTPROC)) || (t->termios.c_lflag & EXTPROC);
		// A change of EXTPROC state is covered by looking at both old and new settings, so
		// switching it off is reported too. A null old counts as no flow control and no EXTPROC.
		if (was != now || extproc) {
			unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
			if (was != now) {
				// The two bits exclude each other, so the old answer goes first. If IXON is turned
				// off while the status is 0x20, the mask leaves 0 and PKT_NOSTOP makes it 0x10.
				t->ctrl_status &= u8(~(PKT_NOSTOP | PKT_DOSTOP));
				t->ctrl_status |= now ? PKT_DOSTOP : PKT_NOSTOP;
			}
			if (extproc)
				t->ctrl_status |= PKT_IOCTL;
			spin_unlock_irqrestore(&t->ctrl_lock, irq);
			wake_readable(master);
		}
	}
	// Whatever was asked for, the slave stays at 8 bits without parity and with the receiver on.
	t->termios.c_cflag &= ~(CSIZE | PARENB);
	t->termios.c_cflag |= CS8 | CREAD;
}

// Clearing the opposite bit leaves just the latest state. A stop sets 0x04; a start before the
// master reads turns it into 0x08, not 0x0c.
void pts_flow(tty *t, u8 clear, u8 set)
{
	tty *master = t->link;
	if (!master || !master->packet)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	t->ctrl_status &= u8(~clear);
	t->ctrl_status |= set;
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	wake_readable(master);
}

void pts_stop(tty *t)
{
	pts_flow(t, PKT_START, PKT_STOP);
}

void pts_start(tty *t)
{
	pts_flow(t, PKT_STOP, PKT_START);
}

int set_packet(tty *t, bool on)
{
	unsigned long irq = spin_lock_irqsave_flags(&t->ctrl_lock);
	// Old status is dropped only when going from off to on. Asking for packet mode again while it
	// is on keeps bits the master has not read yet.
	if (on && !t->packet)
		t->link->ctrl_status = 0;
	t->packet = on;
	spin_unlock_irqrestore(&t->ctrl_lock, irq);
	return 0;
}

int ptm_ioctl(tty *t, unsigned cmd, unsigned long arg)
{
	int v;
	switch (cmd) {
	case 0x80045431:
		TRY(get_int(arg, &v));
		if (v)
			tty_flag_set(t, TTY_PTY_LOCK);
		else
			tty_flag_clear(t, TTY_PTY_LOCK);
		return 0;
	case 0x40045439:
		return put_int(arg, tty_flag_test(t, TTY_PTY_LOCK) ? 1 : 0);
	case 0x5420:
		TRY(get_int(arg, &v));
		return set_packet(t, v != 0);
	case 0x40045438:
		return put_int(arg, t->packet ? 1 : 0);
	case 0x40045430:
		return put_int(arg, t->index);
	case 0x80045436: {
		// Here the argument is the signal number itself, not a pointer to an int as in the cases
		// that use get_int.
		int sig = int(arg);
		if (sig != SIG_INT && sig != SIG_QUIT && sig != SIG_TSTP)
			return -EINVAL;
		// The signal goes to the foreground group of the slave. Having no such group still counts
		// as success, and the reference to a found one is dropped after use.
		if (pid *fg = tty_foreground_group(t->link)) {
			(void)signal_kill_process_group(fg, sig, 1);
			put_pid(fg);
		}
		return 0;
	}
	}
	// Tells the caller that the command is not one of the master's own.
	return -ENOIOCTLCMD;
}

void ptm_show_fdinfo(tty *t, seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", t->index);
}

const tty_driver_ops ptm_ops = {
    .lookup = ptm_lookup,
    .install = pty_install,
    .remove = pty_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .ioctl = ptm_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .show_fdinfo = ptm_show_fdinfo,
};

// Only the slave has set_termios, stop and start, the hooks that raise packet status for the
// master; ioctl, which turns packet mode on, is the master's alone.
const tty_driver_ops pts_ops = {
    .lookup = pts_lookup,
    .install = pty_install,
    .remove = pty_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .set_termios = pts_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pts_stop,
    .start = pts_start,
    .flush_buffer = pty_flush_buffer,
};

/* Each open makes a new pair; its slave appears in the devpts instance beside the node. */
int pty_multiplexer_open(inode *i, file *f)
{
	int err = nonseekable_open(i, f);
	if (err)
		return err;
	f->mode = (f->mode & ~FM_NOTIFY_MASK) | FM_NOTIFY_OFF;
	// Allocated before the pair exists, so that tty_file_link has its memory ready and running out
	// is a simple return.
	auto *priv = static_cast<tty_open_file *>(kmalloc(sizeof(tty_open_file), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	devpts_instance *fsi = devpts_find_instance(f);
	if (is_error_ptr(fsi)) {
		kfree(priv);
		return int(ptr_error(fsi));
	}
	mutex_lock(&devpts_mutex);
	int index = devpts_index_alloc(fsi);
	mutex_unlock(&devpts_mutex);
	if (index < 0) {
		devpts_release_instance(fsi);
		kfree(priv);
		return index;
	}
	mutex_lock(&tty_mutex_global);
	tty *t = tty_init_dev(ptm_driver, index);
	mutex_unlock(&tty_mutex_global);
	if (is_error_ptr(t)) {
		mutex_lock(&devpts_mutex);
		// The tty never received the instance, so pty_remove could not return the index and it is
		// undone by hand, in reverse order.
		devpts_index_free(fsi, index);
		mutex_unlock(&devpts_mutex);
		devpts_release_instance(fsi);
		kfree(priv);
		return int(ptr_error(t));
	}
	/* From here a failure is a tty release, which gives the index and instance back. */
	tty_flag_set(t, TTY_PTY_LOCK);
	// Ownership of the index and the instance reference passes to the master here; pty_remove
	// gives both back.
	t->driver_data = fsi;
	tty_file_link(t, f, priv);
	mutex_lock(&devpts_mutex);
	// The lock flag is already set when the node appears, so an early opener of the slave is
	// turned away by pty_open.
	dentry *node = devpts_make_slave(fsi, index, t->link);
	mutex_unlock(&devpts_mutex);
	if (is_error_ptr(node)) {
		err = int(ptr_error(node));
	} else {
		t->link->driver_data = node;
		err = t->ops->open(t, f);
	}
	// The tty must be unlocked before tty_release, which does its own locking.
	tty_unlock(t);
	if (err)
		(void)tty_release(i, f);
	return err;
}

} // namespace

extern "C" {

int pty_peer_descriptor(file *f, tty *t, int flags)
{
	// Besides rejecting slaves, this makes the cast below valid: driver_data holds an instance on
	// a master but a dentry on a slave.
	if (t->driver != ptm_driver)
		return -EIO;
	// The descriptor is reserved first, so that once the slave is open, the remaining fd_install
	// cannot fail.
	int fd = get_unused_fd_flags(u32(flags));
	if (fd < 0)
		return fd;
	vfsmount *m = devpts_instance_mount(f, static_cast<devpts_instance *>(t->driver_data));
	if (is_error_ptr(m)) {
		put_unused_fd(u32(fd));
		return int(ptr_error(m));
	}
	mutex_lock(&devpts_mutex);
	auto *node = static_cast<dentry *>(t->link ? t->link->driver_data : nullptr);
	// The node's own reference is taken under the mutex, because a master close may remove the
	// node as soon as it is released.
	path p = {m, node ? dentry_get(node) : nullptr};
	mutex_unlock(&devpts_mutex);
	file *slave = p.dentry ? dentry_open(&p, u32(flags), current_cred()) : nullptr;
	if (p.dentry)
		dput(p.dentry);
	// The node and mount references are dropped on success as well, since an open file holds its
	// own.
	mntput(m);
	if (!slave || is_error_ptr(slave)) {
		put_unused_fd(u32(fd));
		return slave ? int(ptr_error(slave)) : -ENOMEM;
	}
	fd_install(u32(fd), slave);
	return fd;
}

int pty_init(void)
{
	static cdev ptmx_cdev;
	tty_driver *m = __tty_alloc_driver(PTY_LINES, nullptr, PTY_DRIVER_FLAGS);
	if (is_error_ptr(m))
		panic("Couldn't allocate Unix98 ptm driver");
	tty_driver *s = __tty_alloc_driver(PTY_LINES, nullptr, PTY_DRIVER_FLAGS);
	if (is_error_ptr(s))
		panic("Couldn't allocate Unix98 pts driver");
	m->driver_name = "pty_master";
	m->name = "ptm";
	m->major = PTY_MASTER_MAJOR;
	m->minor_start = 0;
	m->type = TTY_DRIVER_TYPE_PTY;
	m->subtype = PTY_SUBTYPE_MASTER;
	m->init_termios = tty_std_termios;
	// The master starts with no input, output or local processing, so bytes pass through it
	// unchanged. The slave keeps the standard settings for these and acts as the terminal.
	m->init_termios.c_iflag = 0;
	m->init_termios.c_oflag = 0;
	m->init_termios.c_cflag = PTY_CFLAG;
	m->init_termios.c_lflag = 0;
	m->init_termios.c_ispeed = m->init_termios.c_ospeed = 38400;
	m->other = s;
	m->ops = &ptm_ops;

	s->driver_name = "pty_slave";
	s->name = "pts";
	s->major = PTY_SLAVE_MAJOR;
	s->minor_start = 0;
	s->type = TTY_DRIVER_TYPE_PTY;
	s->subtype = PTY_SUBTYPE_SLAVE;
	s->init_termios = tty_std_termios;
	s->init_termios.c_cflag = PTY_CFLAG;
	s->init_termios.c_ispeed = s->init_termios.c_ospeed = 38400;
	s->other = m;
	s->ops = &pts_ops;

	// Each driver's other and ops are filled in before either is registered, because pty_install
	// follows other to build the slave.
	if (tty_register_driver(m))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(s))
		panic("Couldn't register Unix98 pts driver");
	// Set before the multiplexer device is added, as its open passes ptm_driver to tty_init_dev.
	ptm_driver = m;
	pts_driver = s;

	// Only open differs from an ordinary tty file. After it has linked the file to the new master,
	// the copied operations serve the rest.
	ptmx_file_ops = tty_file_ops;
	ptmx_file_ops.open = pty_multiplexer_open;
	cdev_init(&ptmx_cdev, &ptmx_file_ops);
	if (cdev_add(&ptmx_cdev, tty_devnum(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(tty_devnum(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	(void)device_create(&tty_device_class, nullptr, tty_devnum(TTYAUX_MAJOR, 2), nullptr,
			    "ptmx");
	return 0;
}

} // extern "C"

device_initcall(pty_init);
