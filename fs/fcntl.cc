/*
 * File control, least form: the descriptor commands (duplication and the
 * close-on-exec flag), the open flags, the owner and signal-driven I/O
 * (the owner record, the lists of files that asked for SIGIO and the
 * signals sent to their owners). Of the status flags only O_ASYNC and
 * O_NONBLOCK change so far: O_APPEND, O_DIRECT and O_NOATIME wait for
 * their permission checks. Signal numbers other than SIGIO_NUMBER, locks, leases,
 * notifications, seals and hints come with their subsystems;
 * until then their commands answer -EINVAL, as a command this switch does
 * not know does.
 */
#include <asm/thread_info.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/pipe.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/task_create.h>

namespace
{

constexpr u32 FCNTL_DUPFD = 0;
constexpr u32 FCNTL_GETFD = 1;
constexpr u32 FCNTL_SETFD = 2;
constexpr u32 FCNTL_GETFL = 3;
constexpr u32 FCNTL_SETFL = 4;
constexpr u32 FCNTL_SETOWN = 8;
constexpr u32 FCNTL_GETOWN = 9;
constexpr u32 FCNTL_DUPFD_QUERY = 1027;
constexpr u32 FCNTL_CREATED_QUERY = 1028;
constexpr u32 FCNTL_DUPFD_CLOEXEC = 1030;
constexpr u32 FD_FLAG_CLOEXEC = 1;
constexpr u32 OPEN_NONBLOCK_FLAG = 0x800;

/* Guards the links of every list of signal-driven files (interrupts off). */
DEFINE_SPINLOCK(fasync_lock);

/* Poll bits reported with each reason, POLL_REASON_IN to POLL_REASON_HUP. */
constexpr s32 reason_band[] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

void entry_free(rcu_callback *head)
{
	kfree(record_of(head, fasync_entry, rcu));
}

/* Signals with codes of their own report SIGINFO_SIGIO instead of the reason. */
bool has_own_codes(int sig)
{
	return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE ||
	       sig == SIGSEGV || sig == SIGCHLD || sig == SIGSYS;
}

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
	if (o->signum) {
		signal_info info = {};
		info.signo = o->signum;
		info.code = has_own_codes(o->signum) ? SIGINFO_SIGIO : reason;
		info.poll.band = reason_band[reason - 1] & 0x27ff;
		info.poll.fd = fd;
		if (!signal_group_send(o->signum, &info, t, type))
			return;
	}
	(void)signal_group_send(SIGIO_NUMBER, SEND_PRIVATE, t, type);
}

/* Sends the owner's signal for one file, to each task the owner names. */
void owner_signal_io(const file_owner *o, int fd, int reason)
{
	if (!o->owner_pid || reason < POLL_REASON_IN || reason > POLL_REASON_HUP)
		return;
	if (o->pid_type == PIDTYPE_PGID) {
		unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
		list_head *head = &o->owner_pid->tasks[PIDTYPE_PGID];
		for (list_head *n = head->next; n != head; n = n->next)
			signal_one(o,
				   static_cast<task_struct *>(
				       record_of(n, task_head, pid_links[PIDTYPE_PGID])),
				   fd, reason, SEND_PROCESS);
		spin_unlock_irqrestore(&tasklist_lock, irq);
		return;
	}
	int kind = o->pid_type == PIDTYPE_PID ? PIDTYPE_PID : PIDTYPE_TGID;
	if (task_struct *t = pid_first_task(o->owner_pid, kind))
		signal_one(o, t, fd, reason,
			   o->pid_type == PIDTYPE_PID ? SEND_THREAD : SEND_PROCESS);
}

/* F_SETFL: O_ASYNC through the file's async_notify, then O_NONBLOCK. */
long set_status_flags(u32 fd, file *f, u32 flags)
{
	bool async = flags & OPEN_ASYNC;
	if (async != bool(f->flags & OPEN_ASYNC) && f->ops && f->ops->async_notify) {
		int ret = f->ops->async_notify(int(fd), f, async);
		if (ret < 0)
			return ret;
	}
	if (flags & OPEN_NONBLOCK_FLAG)
		__atomic_fetch_or(&f->flags, OPEN_NONBLOCK_FLAG, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&f->flags, ~OPEN_NONBLOCK_FLAG, __ATOMIC_RELAXED);
	return 0;
}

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
		return fd_get_cloexec(fd) ? FD_FLAG_CLOEXEC : 0;
	case FCNTL_SETFD:
		fd_set_cloexec(fd, arg & FD_FLAG_CLOEXEC);
		return 0;
	case FCNTL_SETPIPE_SZ:
	case FCNTL_GETPIPE_SZ:
		return pipe_size_control(f, cmd, arg);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" {

/* Calls 55 and 204: the descriptor must exist, O_PATH files included. */
long fcntl_call(u32 fd, u32 cmd, unsigned long arg)
{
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
	return fcntl_call(fd, cmd, arg);
}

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
	if (!__atomic_compare_exchange_n(&f->owner, &none, o, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(o); /* another thread installed one first */
	return 0;
}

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
	if (who == int(0x80000000u))
		return -EINVAL;
	u32 type = PIDTYPE_TGID;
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

void owner_record_release(file *f)
{
	file_owner *o = f->owner;
	if (!o)
		return;
	f->owner = nullptr;
	put_pid(o->owner_pid);
	kfree(o);
}

int fasync_helper(int fd, file *f, int on, fasync_entry **list)
{
	fasync_entry *fresh = nullptr;
	if (on) {
		fresh = static_cast<fasync_entry *>(kmalloc(sizeof(fasync_entry), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
	}
	unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
	fasync_entry **link = list;
	while (*link && (*link)->f != f)
		link = &(*link)->next;
	fasync_entry *found = *link;
	int ret = 0;
	if (!on && found) {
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
		fresh = nullptr;
		ret = 1;
	}
	spin_unlock_irqrestore(&fasync_lock, irq);
	kfree(fresh);
	if (!on && found)
		call_rcu(&found->rcu, entry_free);
	return ret;
}

void kill_fasync(fasync_entry **list, int sig, int reason)
{
	if (!load_once(*list))
		return;
	rcu_read_lock();
	for (fasync_entry *e = load_once(*list); e; e = load_once(e->next)) {
		if (e->magic != FASYNC_MAGIC) {
			_printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long irq = spin_lock_irqsave_flags(&fasync_lock);
		file_owner *o = e->f ? e->f->owner : nullptr;
		if (o && !(sig == SIGURG_NUMBER && !o->signum))
			owner_signal_io(o, e->fd, reason);
		spin_unlock_irqrestore(&fasync_lock, irq);
	}
	rcu_read_unlock();
}
}
