/*
 * File control: the descriptor commands (duplication, the close-on-exec
 * flag, the queries), the status flags, write-life hints, the owner and
 * signal-driven I/O (the owner record, the lists of files that asked for
 * SIGIO and the signals sent to their owners). Record locks, leases and
 * delegations go to the lock engine; seals belong to a subsystem that does
 * not exist yet and answer -EINVAL.
 */
#include <asm/thread_info.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/fsnotify.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/kernel.h>
#include <norva/mnt_idmapping.h>
#include <norva/pid.h>
#include <norva/pipe.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>
#include <norva/shmem_fs.h>

namespace
{

// These values arrive unchanged from user space as the cmd argument, so they are part of the
// calling interface and cannot be renumbered.
constexpr u32 FCNTL_DUPFD = 0;
constexpr u32 FCNTL_GETFD = 1;
constexpr u32 FCNTL_SETFD = 2;
constexpr u32 FCNTL_GETFL = 3;
constexpr u32 FCNTL_SETFL = 4;
constexpr u32 FCNTL_GETLK = 5;
constexpr u32 FCNTL_SETLK = 6;
constexpr u32 FCNTL_SETLKW = 7;
constexpr u32 FCNTL_SETOWN = 8;
constexpr u32 FCNTL_GETOWN = 9;
constexpr u32 FCNTL_SETSIG = 10;
constexpr u32 FCNTL_GETSIG = 11;
constexpr u32 FCNTL_GETLK64 = 12;
constexpr u32 FCNTL_SETLK64 = 13;
constexpr u32 FCNTL_SETLKW64 = 14;
constexpr u32 FCNTL_SETOWN_EX = 15;
constexpr u32 FCNTL_GETOWN_EX = 16;
constexpr u32 FCNTL_OFD_GETLK = 36;
constexpr u32 FCNTL_OFD_SETLK = 37;
constexpr u32 FCNTL_OFD_SETLKW = 38;
constexpr u32 FCNTL_SETLEASE = 1024;
constexpr u32 FCNTL_GETLEASE = 1025;
constexpr u32 FCNTL_NOTIFY = 1026;
constexpr u32 FCNTL_DUPFD_QUERY = 1027;
constexpr u32 FCNTL_CREATED_QUERY = 1028;
constexpr u32 FCNTL_DUPFD_CLOEXEC = 1030;
constexpr u32 FCNTL_ADD_SEALS = 1033;
constexpr u32 FCNTL_GET_SEALS = 1034;
constexpr u32 FCNTL_GET_RW_HINT = 1035;
constexpr u32 FCNTL_SET_RW_HINT = 1036;
constexpr u32 FCNTL_GET_DELEGATION = 1039;
constexpr u32 FCNTL_SET_DELEGATION = 1040;
constexpr u32 FD_FLAG_CLOEXEC = 1;
/* The status flags F_SETFL changes: O_APPEND, O_NONBLOCK, O_DIRECT and O_NOATIME. */
constexpr u32 SETFL_MASK = 0x60c00;
constexpr u32 RW_HINT_MAX = 5;

/* Guards the links of every list of signal-driven files (interrupts off). */
DEFINE_SPINLOCK(fasync_lock);

/* Poll bits reported with each reason, POLL_REASON_IN to POLL_REASON_HUP. */
constexpr s32 reason_band[] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

// Runs as the call_rcu callback from fasync_helper, once no walker inside rcu_read_lock can still
// hold the entry.
void entry_free(rcu_callback *head)
{
	kfree(record_of(head, fasync_entry, rcu));
}

/* Signals with codes of their own report SIGINFO_SIGIO instead of the reason. */
bool has_own_codes(int sig)
{
	// For these signals a poll reason would be read as one of their own codes; code 1 with
	// SIGSEGV, for example, means an unmapped address.
	return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE ||
	       sig == SIGSEGV || sig == SIGCHLD || sig == SIGSYS;
}

// Judges by the ids recorded in __f_setown, not by those of whoever triggers the I/O, which may be
// an unrelated task. The target's effective uid is not consulted: a setuid-root program started by
// uid 1000 still has real uid 1000, so an owner record with uid 1000 may signal it.
bool may_signal(const file_owner *o, task_struct *t)
{
	const cred *c = t->real_cred;
	return o->euid.val == 0 || uid_eq(o->euid, c->suid) || uid_eq(o->euid, c->uid) ||
	       uid_eq(o->uid, c->suid) || uid_eq(o->uid, c->uid);
}

void signal_one(const file_owner *o, task_struct *t, int fd, int reason, int type)
{
	if (!may_signal(o, t))
		return;
	// With signum 0 the plain SIGIO below is sent. A chosen signal carries the reason, band and
	// descriptor; if sending it fails, control falls through to plain SIGIO so that the event is
	// not lost silently.
	if (o->signum) {
		signal_info info = {};
		info.signo = o->signum;
		info.code = has_own_codes(o->signum) ? SIGINFO_SIGIO : reason;
		// Reasons count from 1 and the table from 0, so the first reason picks 0x41. The range
		// check in owner_signal_io keeps the index within the six entries.
		info.poll.band = reason_band[reason - 1] & 0x27ff;
		info.poll.fd = fd;
		if (!signal_group_send(o->signum, &info, t, type))
			return;
	}
	(void)signal_group_send(SIGIO_NUMBER, SEND_PRIVATE, t, type);
}

/* Runs fn on each task the owner names, with the send kind its pid type asks for. */
template <typename F>
void owner_for_each_task(const file_owner *o, F fn)
{
	// kill_fasync and owner_signal_urgent get here with fasync_lock held, so the lock order is
	// fasync_lock, then tasklist_lock. Code that holds tasklist_lock must not take fasync_lock.
	// The callback runs under both with interrupts off and must not sleep.
	if (o->pid_type == PIDTYPE_PGID) {
		unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
		list_head *head = &o->owner_pid->tasks[PIDTYPE_PGID];
		for (list_head *n = head->next; n != head; n = n->next)
			fn(o,
			   static_cast<task_struct *>(
			       record_of(n, task_head, pid_links[PIDTYPE_PGID])),
			   SEND_PROCESS);
		spin_unlock_irqrestore(&tasklist_lock, irq);
		return;
	}
	int kind = o->pid_type == PIDTYPE_PID ? PIDTYPE_PID : PIDTYPE_TGID;
	if (task_struct *t = pid_first_task(o->owner_pid, kind))
		fn(o, t, o->pid_type == PIDTYPE_PID ? SEND_THREAD : SEND_PROCESS);
}

/* Sends the owner's signal for one file, to each task the owner names. */
void owner_signal_io(const file_owner *o, int fd, int reason)
{
	// A fresh or cleared record has no owner_pid, so nobody is signalled until __f_setown stores
	// one.
	if (!o->owner_pid || reason < POLL_REASON_IN || reason > POLL_REASON_HUP)
		return;
	owner_for_each_task(o, [fd, reason](const file_owner *owner, task_struct *t, int type) {
		signal_one(owner, t, fd, reason, type);
	});
}

/* F_SETFL: the permission checks, O_ASYNC through async_notify, then the changeable flags. */
long set_status_flags(u32 fd, file *f, u32 flags)
{
	inode *i = f->f_inode;
	// The XOR is nonzero when the append bit would change in either direction, so on an
	// append-only inode the flag can be neither dropped nor added later.
	if (((flags ^ f->flags) & OPEN_APPEND) && i && (i->flags & INODE_F_APPEND))
		return -EPERM;
	// Only switching O_NOATIME on needs ownership or the capability; keeping it or clearing it
	// does not.
	if ((flags & OPEN_NOATIME) && !(f->flags & OPEN_NOATIME) &&
	    !inode_owner_or_capable(f->f_path.mnt ? f->f_path.mnt->idmap : &nop_mnt_idmap, i))
		return -EPERM;
	// Pipes take O_DIRECT without FM_DIRECT_OK; other files must have been marked as able to do
	// direct I/O.
	if ((flags & OPEN_DIRECT) && !(i && mode_is_fifo(i->mode)) && !(f->mode & FM_DIRECT_OK))
		return -EINVAL;
	if (f->ops && f->ops->flags_check)
		TRY(f->ops->flags_check(int(flags)));
	bool async = flags & OPEN_ASYNC;
	// Called only when the O_ASYNC state really changes, and before fasync_lock is taken: a
	// handler that uses fasync_helper allocates memory and takes that same lock. The handler's own
	// update sets the O_ASYNC bit, which is outside SETFL_MASK. Without a handler the request is
	// ignored and the call goes on.
	if (async != bool(f->flags & OPEN_ASYNC) && f->ops && f->ops->async_notify) {
		int ret = f->ops->async_notify(int(fd), f, async);
		if (ret < 0)
			return ret;
	}
	// The read, merge and store of f->flags happen under the lock under which fasync_helper
	// changes O_ASYNC; otherwise a concurrent change of that bit could be overwritten with the old
	// value.
	unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
	u32 now = (flags & SETFL_MASK) | (load_once(f->flags) & ~SETFL_MASK);
	store_once(f->flags, now);
	// io_flags mirrors the file flags in the form used for I/O requests, so it is rebuilt from the
	// merged value. The sync bits come from the flags kept in f->flags, since the caller cannot
	// change them here.
	u32 io = f->io_flags & ~(IOCB_APPEND | IOCB_DIRECT | IOCB_DSYNC | IOCB_SYNC);
	if (now & OPEN_APPEND)
		io |= IOCB_APPEND;
	if (now & OPEN_DIRECT)
		io |= IOCB_DIRECT;
	if (now & OPEN_DSYNC)
		io |= IOCB_DSYNC;
	if (now & OPEN_SYNC)
		io |= IOCB_SYNC;
	f->io_flags = io;
	spin_unlock_irqrestore(&fasync_lock, irq);
	return 0;
}

/* The record-lock commands of the 16-byte record: tested or set, the answer copied back. */
long lock_command(u32 fd, file *f, u32 cmd, unsigned long arg)
{
	user_lock_record r;
	if (_copy_from_user(&r, reinterpret_cast<const void *>(arg), sizeof(r)))
		return -EFAULT;
	// Setting a lock only reads the record; just the test writes an answer back, and only after it
	// succeeded.
	if (cmd != FCNTL_GETLK)
		return record_lock_set(fd, f, cmd, &r);
	TRY(record_lock_test(f, cmd, &r));
	return _copy_to_user(reinterpret_cast<void *>(arg), &r, sizeof(r)) ? -EFAULT : 0;
}

/* The same with the 32-byte record (12-14) and the open-file commands (36-38). */
long lock64_command(u32 fd, file *f, u32 cmd, unsigned long arg)
{
	user_lock_record64 r;
	if (_copy_from_user(&r, reinterpret_cast<const void *>(arg), sizeof(r)))
		return -EFAULT;
	if (cmd != FCNTL_GETLK64 && cmd != FCNTL_OFD_GETLK)
		return record_lock_set64(fd, f, cmd, &r);
	TRY(record_lock_test64(f, cmd, &r));
	return _copy_to_user(reinterpret_cast<void *>(arg), &r, sizeof(r)) ? -EFAULT : 0;
}

// Signal 0 is accepted and returns the file to plain SIGIO. The value lives in the owner record,
// so one is allocated even if no owner has been set yet.
long set_signal(file *f, unsigned long arg)
{
	/* The raw argument, compared unsigned: a negative one is too large too. */
	if (arg > 64)
		return -EINVAL;
	TRY(file_f_owner_allocate(f));
	f->owner->signum = int(arg);
	return 0;
}

// Layout shared with user space for the extended owner commands: two 32-bit fields, copied whole
// in both directions.
struct owner_ex_record {
	s32 type;
	s32 pid;
};

long set_owner_ex(file *f, unsigned long arg)
{
	owner_ex_record r;
	if (_copy_from_user(&r, reinterpret_cast<const void *>(arg), sizeof(r)))
		return -EFAULT;
	// The unsigned cast turns a negative type into a huge one, so a single comparison rejects both
	// ends.
	if (u32(r.type) > PIDTYPE_PGID)
		return -EINVAL;
	TRY(file_f_owner_allocate(f));
	// Pid 0 leaves p null, which clears the owner. An unknown pid fails before __f_setown, so the
	// previous owner stays in place.
	pid *p = nullptr;
	if (r.pid) {
		p = pid_find_in_current_ns(r.pid);
		if (!p)
			return -ESRCH;
	}
	__f_setown(f, p, u32(r.type), true);
	return 0;
}

long get_owner_ex(file *f, unsigned long arg)
{
	// A file without an owner record reports type 0 and pid 0. Pid 0 is also the answer when the
	// owner no longer has a living task.
	owner_ex_record r = {0, 0};
	if (file_owner *o = f->owner) {
		unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
		// Type and pid are read under one lock so that they belong to the same owner. The copy to
		// user space waits until after the unlock because it may fault and sleep.
		u32 type = o->pid_type;
		if (o->owner_pid &&
		    pid_first_task(o->owner_pid, int(type == PIDTYPE_PGID ? PIDTYPE_PGID : type)))
			r.pid = pid_vnr(o->owner_pid);
		spin_unlock_irqrestore(&fasync_lock, irq);
		if (WARN_ON_ONCE(type > PIDTYPE_PGID))
			return -EINVAL;
		r.type = s32(type);
	}
	return _copy_to_user(reinterpret_cast<void *>(arg), &r, sizeof(r)) ? -EFAULT : 0;
}

long set_write_hint(file *f, unsigned long arg)
{
	inode *i = f->f_inode;
	if (i->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	if (!inode_owner_or_capable(f->f_path.mnt ? f->f_path.mnt->idmap : &nop_mnt_idmap, i))
		return -EPERM;
	u64 hint;
	if (_copy_from_user(&hint, reinterpret_cast<const void *>(arg), sizeof(hint)))
		return -EFAULT;
	if (hint > RW_HINT_MAX)
		return -EINVAL;
	// The cast loses nothing, as the hint is at most 5 here. When the mapping belongs to another
	// inode, as with a block device node, that inode gets the hint too, because writeback works on
	// it.
	store_once(i->write_hint, u8(hint));
	if (f->mapping && f->mapping->host && f->mapping->host != i)
		store_once(f->mapping->host->write_hint, u8(hint));
	return 0;
}

// Compares open files, not inodes: a duplicated descriptor gives 1, while two separate opens of
// the same path give 0. The second reference serves only the comparison and is dropped on either
// result.
long dup_query(file *f, unsigned long arg)
{
	file *other = fget_raw(u32(arg));
	if (!other)
		return -EBADF;
	long same = other == f;
	fput(other);
	return same;
}

// The caller holds a reference to f across the whole call and has already turned away commands
// that a path-only file does not support.
long fcntl_command(u32 fd, file *f, u32 cmd, unsigned long arg)
{
	switch (cmd) {
	case FCNTL_GETFL:
		return long(f->flags);
	case FCNTL_SETFL:
		return set_status_flags(fd, f, u32(arg));
	case FCNTL_SETOWN:
		return owner_set_from_pid_number(f, int(arg), true);
	case FCNTL_GETOWN:
		/* A process group's negated number is no error number. */
		thread_flags_set(&get_current()->thread_info, THREAD_NO_ERROR);
		return owner_get_pid_number(f);
	case FCNTL_DUPFD:
		return fd_dup_from(fd, u32(arg), 0);
	case FCNTL_DUPFD_CLOEXEC:
		return fd_dup_from(fd, u32(arg), OPEN_CLOEXEC);
	case FCNTL_GETFD:
		// Close-on-exec belongs to the descriptor, not to the open file, so these commands work on
		// fd and two duplicates can differ.
		return fd_get_cloexec(fd) ? FD_FLAG_CLOEXEC : 0;
	case FCNTL_SETFD:
		fd_set_cloexec(fd, arg & FD_FLAG_CLOEXEC);
		return 0;
	case FCNTL_SETPIPE_SZ:
	case FCNTL_GETPIPE_SZ:
		return pipe_size_control(f, cmd, arg);
	case FCNTL_GETLK:
	case FCNTL_SETLK:
	case FCNTL_SETLKW:
		return lock_command(fd, f, cmd, arg);
	case FCNTL_SETSIG:
		return set_signal(f, arg);
	case FCNTL_GETSIG:
		return f->owner ? f->owner->signum : 0;
	case FCNTL_SETOWN_EX:
		return set_owner_ex(f, arg);
	case FCNTL_GETOWN_EX:
		return get_owner_ex(f, arg);
	case FCNTL_DUPFD_QUERY:
		return dup_query(f, arg);
	case FCNTL_CREATED_QUERY:
		return (f->mode & FM_CREATED) ? 1 : 0;
	case FCNTL_GET_RW_HINT: {
		u64 hint = load_once(f->f_inode->write_hint);
		return _copy_to_user(reinterpret_cast<void *>(arg), &hint, sizeof(hint)) ? -EFAULT
											 : 0;
	}
	case FCNTL_SET_RW_HINT:
		return set_write_hint(f, arg);
	case FCNTL_SETLEASE:
	case FCNTL_GETLEASE:
	case FCNTL_GET_DELEGATION:
	case FCNTL_SET_DELEGATION:
		return lease_fcntl(fd, f, cmd, arg);
	case FCNTL_NOTIFY:
		return dnotify_request(fd, f, arg);
	case FCNTL_ADD_SEALS:
	case FCNTL_GET_SEALS:
		return memfd_seal_control(f, cmd, arg);
	default:
		/* 12-14, 36-38 (64-bit locks) come here from fcntl, and are unknown to it. */
		return -EINVAL;
	}
}

} // namespace

extern "C" {

/* Calls 55 and 204: the descriptor must exist, O_PATH files included. */
long fcntl_call(u32 fd, u32 cmd, unsigned long arg)
{
	// The raw lookup also returns path-only files, so the mode must be tested here. The reference
	// is dropped on one common path, including after a refusal.
	file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	/* A path-only file knows only the descriptor commands (and those not built yet). */
	bool path_command = cmd == FCNTL_DUPFD || cmd == FCNTL_GETFD || cmd == FCNTL_SETFD ||
			    cmd == FCNTL_GETFL || cmd == FCNTL_DUPFD_QUERY ||
			    cmd == FCNTL_CREATED_QUERY || cmd == FCNTL_DUPFD_CLOEXEC;
	long ret =
	    (f->mode & FM_PATH_ONLY) && !path_command ? -EBADF : fcntl_command(fd, f, cmd, arg);
	fput(f);
	return ret;
}

long fcntl64_call(u32 fd, u32 cmd, unsigned long arg)
{
	bool lock64 = cmd == FCNTL_GETLK64 || cmd == FCNTL_SETLK64 || cmd == FCNTL_SETLKW64 ||
		      cmd == FCNTL_OFD_GETLK || cmd == FCNTL_OFD_SETLK || cmd == FCNTL_OFD_SETLKW;
	// Everything but the six 64-bit lock commands behaves exactly as in fcntl_call, which does its
	// own lookup.
	if (!lock64)
		return fcntl_call(fd, cmd, arg);
	file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	long ret = (f->mode & FM_PATH_ONLY) ? -EBADF : lock64_command(fd, f, cmd, arg);
	fput(f);
	return ret;
}

void file_owner_signal(file *f, int fd, int reason)
{
	if (f->owner)
		owner_signal_io(f->owner, fd, reason);
}

// Sends SIGURG whatever signum says. The result tells whether an owner is set, not whether a
// signal was delivered: it is true even when may_signal refused every task.
bool owner_signal_urgent(file_owner *o)
{
	unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
	bool set = o->owner_pid;
	if (set)
		owner_for_each_task(o, [](const file_owner *owner, task_struct *t, int type) {
			if (may_signal(owner, t))
				(void)signal_group_send(SIGURG_NUMBER, SEND_PRIVATE, t, type);
		});
	spin_unlock_irqrestore(&fasync_lock, irq);
	return set;
}

// Safe to repeat: returns 0 once a record exists, whoever installed it, so callers read f->owner
// again afterwards. It may sleep, so it must run before fasync_lock is taken.
int file_f_owner_allocate(file *f)
{
	if (__atomic_load_n(&f->owner, __ATOMIC_ACQUIRE))
		return 0;
	auto *o = static_cast<file_owner *>(kzalloc(sizeof(file_owner), GFP_KERNEL));
	if (!o)
		return -ENOMEM;
	o->f = f;
	o->pid_type = PIDTYPE_TGID;
	file_owner *none = nullptr;
	// Release ordering publishes the filled-in record to readers that load the pointer with
	// acquire. The loser of a race frees its own copy and still succeeds.
	if (!__atomic_compare_exchange_n(&f->owner, &none, o, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(o); /* another thread installed one first */
	return 0;
}

// Needs a record from file_f_owner_allocate. The record holds its own reference to the pid, and
// the old one is given up here. Without force an existing owner is kept, and its pid, type and ids
// stay untouched.
void __f_setown(file *f, pid *p, u32 type, bool force)
{
	file_owner *o = f->owner;
	if (!o) {
		WARN_ONCE(true, "file without an owner record\n");
		return;
	}
	unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
	if (force || !o->owner_pid) {
		put_pid(o->owner_pid);
		o->owner_pid = get_pid(p);
		o->pid_type = type;
		// The setter's ids are saved now because may_signal checks them later, when the I/O event
		// occurs in some other context.
		if (p) {
			const cred *c = current_cred();
			o->uid = c->uid;
			o->euid = c->euid;
		}
	}
	spin_unlock_irqrestore(&fasync_lock, irq);
}

int owner_set_from_pid_number(file *f, int who, bool force)
{
	// The smallest int has no positive counterpart, so negating it below would overflow.
	if (who == int(0x80000000u))
		return -EINVAL;
	u32 type = PIDTYPE_TGID;
	// A negative number names a process group: -1234 becomes type PIDTYPE_PGID with number 1234,
	// and 1234 alone names the process. Zero clears the owner if force is set.
	if (who < 0) {
		type = PIDTYPE_PGID;
		who = -who;
	}
	TRY(file_f_owner_allocate(f));
	pid *p = nullptr;
	if (who) {
		p = pid_find_in_current_ns(who);
		if (!p)
			return -ESRCH;
	}
	__f_setown(f, p, type, force);
	return 0;
}

// The inverse of owner_set_from_pid_number: group 1234 is returned as -1234, numbered in the
// caller's pid namespace. No record, no owner or no living task gives 0.
int owner_get_pid_number(file *f)
{
	file_owner *o = f->owner;
	if (!o)
		return 0;
	unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
	int nr = 0;
	if (o->owner_pid && pid_first_task(o->owner_pid, int(o->pid_type)))
		nr = pid_vnr(o->owner_pid);
	if (o->pid_type == PIDTYPE_PGID)
		nr = -nr;
	spin_unlock_irqrestore(&fasync_lock, irq);
	return nr;
}

// Takes no lock and frees the record at once, so nothing may reach it any more; the file's entries
// must already be off the signal lists, whose walk reads f->owner.
void owner_record_release(file *f)
{
	file_owner *o = f->owner;
	if (!o)
		return;
	f->owner = nullptr;
	put_pid(o->owner_pid);
	kfree(o);
}

// Adds, updates or removes the file's entry in one list. Returns 1 if an entry was added or
// removed, 0 if the list kept its shape, and -ENOMEM if allocation failed.
int fasync_helper(int fd, file *f, int on, fasync_entry **list)
{
	fasync_entry *fresh = nullptr;
	if (on) {
		// Allocated before the lock because GFP_KERNEL may sleep. If the file is already listed,
		// the spare stays unused and is freed after the unlock.
		fresh = static_cast<fasync_entry *>(kmalloc(sizeof(fasync_entry), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
	}
	unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
	fasync_entry **link = list;
	// Following the address of each link lets removal at the head and in the middle use the same
	// store.
	while (*link && (*link)->f != f)
		link = &(*link)->next;
	fasync_entry *found = *link;
	int ret = 0;
	if (!on && found) {
		// A walker may still stand on this entry. The null f makes it skip the signal, the
		// untouched next lets it continue, and the memory is freed only after the RCU grace
		// period.
		found->f = nullptr;
		store_once(*link, found->next);
		__atomic_fetch_and(&f->flags, ~OPEN_ASYNC, __ATOMIC_RELAXED);
		ret = 1;
	} else if (on && found) {
		found->fd = fd;
	} else if (on) {
		fresh->magic = FASYNC_MAGIC;
		fresh->fd = fd;
		fresh->f = f;
		fresh->next = *list;
		store_once(*list, fresh);
		__atomic_fetch_or(&f->flags, OPEN_ASYNC, __ATOMIC_RELAXED);
		// The list owns the entry now; clearing the pointer keeps the kfree below from freeing it.
		fresh = nullptr;
		ret = 1;
	}
	spin_unlock_irqrestore(&fasync_lock, irq);
	kfree(fresh);
	if (!on && found)
		call_rcu(&found->rcu, entry_free);
	return ret;
}

/*
 * The walk behind kill_fasync, out of line: most lists are empty, and the
 * test of an empty one then keeps no saved registers.
 */
static __noinline void fasync_signal_entries(fasync_entry **list, int sig, int reason)
{
	rcu_read_lock();
	// RCU keeps the entries' memory valid between steps, while fasync_lock, taken anew for each
	// entry, holds its file and owner steady during the send.
	for (fasync_entry *e = load_once(*list); e; e = load_once(e->next)) {
		if (e->magic != FASYNC_MAGIC) {
			_printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
		file_owner *o = e->f ? e->f->owner : nullptr;
		// Here sig only decides this test; the signal sent is the owner's signum or SIGIO. A
		// SIGURG event is passed on only to owners that chose a signal of their own.
		if (o && !(sig == SIGURG_NUMBER && !o->signum))
			owner_signal_io(o, e->fd, reason);
		spin_unlock_irqrestore(&fasync_lock, irq);
	}
	rcu_read_unlock();
}

void kill_fasync(fasync_entry **list, int sig, int reason)
{
	// An unlocked peek suffices: an entry added at the same moment may miss this event, just as if
	// it had been added slightly later.
	if (load_once(*list))
		fasync_signal_entries(list, sig, reason);
}
}
