/*
 * Process-ID records: allocating one number per namespace level, freeing
 * them, and the lookups by number.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/task_create.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

// Gives each process record one number per namespace level and answers lookups both ways: number
// to record through a namespace's number tree, record to number through an array indexed by level.
// Allocation reserves numbers with null entries and publishes the record only when all levels
// succeeded. Freeing takes the numbers away at once, while the memory waits for the last reference
// and a grace period. Tasks hang on a record in one list per kind, and pidfd files wrap a counted
// record. The lock guards the number trees and the allocation words.
DEFINE_SPINLOCK(pid_alloc_lock);

bool pid_may_request(pid_namespace *ns)
{
	return ns_capable(ns->user_ns, CAP_CHECKPOINT_RESTORE) ||
	       ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

// The level must not exceed that of ns, or ns itself comes back. From level 3, asking for level 1
// takes two parent steps.
pid_namespace *pid_ns_at_level(pid_namespace *ns, unsigned level)
{
	while (ns->level > level)
		ns = ns->parent;
	return ns;
}

/* Removes the numbers of levels [from, pid level]. The lock is held. */
void pid_numbers_remove(pid *p, unsigned from)
{
	// Starting at level + 1 removes nothing, which is what pid_alloc passes when its very first
	// level failed.
	for (unsigned i = from; i <= p->level; i++)
		idr_remove(&p->numbers[i].ns->numbers, p->numbers[i].nr);
}

void pid_free_rcu(rcu_callback *head)
{
	auto *p =
	    reinterpret_cast<pid *>(reinterpret_cast<char *>(head) - __builtin_offsetof(pid, rcu));
	// The namespace pointer lies inside the record, so it is read before the free. The put comes
	// last because the free still needs the namespace's cache.
	pid_namespace *ns = p->numbers[p->level].ns;
	kmem_cache_free(ns->pid_cache, p);
	put_pid_ns(ns);
}

} // namespace

extern "C" {

constinit pid_namespace init_pid_ns = {
    .numbers = IDR_INIT(init_pid_ns.numbers),
    .rcu = {},
    .pid_alloc_word = pidns_accepting,
    .memfd_noexec_scope = 0,
    .child_reaper = &init_task, /* until init takes the role */
    .pid_cache = nullptr,       /* made at start-up */
    .level = 0,
    .pid_max = PID_MAX_DEFAULT,
    .parent = nullptr,
    .user_ns = &init_user_ns,
    .ucounts_ref = nullptr,
    .reboot = 0,
    .ns = NS_COMMON_INITIAL(u32(CL_NEWPID), pid_ns_ops, 0xeffffffc, 4),
    .free_work = {},
};

// Returns a record with one reference, which pid_free drops, or an error pointer. With ns at level
// 2 and one requested number 7, level 2 gets 7 while levels 1 and 0 get the next free numbers.
pid *pid_alloc(pid_namespace *ns, const int *requested, unsigned count)
{
	if (count > ns->level + 1)
		return error_ptr<pid>(-EINVAL);
	/* Requested numbers fill the innermost levels first. */
	pid_namespace *level_ns = ns;
	for (unsigned k = 0; k < count; k++, level_ns = level_ns->parent) {
		if (requested[k] < 1 || requested[k] >= level_ns->pid_max)
			return error_ptr<pid>(-EINVAL);
		if (!pid_may_request(level_ns))
			return error_ptr<pid>(-EPERM);
	}

	/* The initial namespace's cache is made at start-up, or here when a test skipped it. */
	if (!load_once(ns->pid_cache))
		store_once(ns->pid_cache, pid_level_cache(ns->level));
	// This allocation may sleep, so it is done before the spinlock is taken.
	auto *p = static_cast<pid *>(kmem_cache_zalloc(ns->pid_cache, GFP_KERNEL));
	if (!p)
		return error_ptr<pid>(-ENOMEM);
	refcount_set(&p->count, 1);
	pid_ns_get(ns);
	p->level = ns->level;
	for (list_head &h : p->tasks)
		INIT_LIST_HEAD(&h);
	pidfs_clear_pid_fields(p);
	init_waitqueue_head(&p->wait_pidfd);
	pidfs_index_pid(p);

	int err = 0;
	spin_lock(&pid_alloc_lock);
	// A word equal to the bare flag means no pid is counted here, so the cursor restarts and the
	// first number is 1 even after a failed attempt moved it.
	if (ns->pid_alloc_word == pidns_accepting)
		ns->numbers.idr_next = 0;
	unsigned done = ns->level + 1; /* lowest level holding a number */
	for (int i = ns->level; i >= 0; i--) {
		pid_namespace *at = pid_ns_at_level(ns, i);
		unsigned k = ns->level - i;
		int nr;
		if (k < count) {
			// A range of one number yields exactly that number or -ENOSPC, reported as -EEXIST.
			// The null entry holds the number while find_pid_ns still returns null for it.
			nr = idr_alloc(&at->numbers, nullptr, requested[k], requested[k] + 1,
				       GFP_ATOMIC);
			if (nr == -ENOSPC)
				nr = -EEXIST;
		} else {
			// This is the lower bound for the search after a wrap. Once the cursor has passed
			// PID_RESERVED, the low numbers are no longer handed out again by the cyclic search.
			int start = static_cast<int>(at->numbers.idr_next) > PID_RESERVED
					? PID_RESERVED
					: 1;
			nr =
			    idr_alloc_cyclic(&at->numbers, nullptr, start, at->pid_max, GFP_ATOMIC);
			if (nr == -ENOSPC)
				nr = -EAGAIN;
		}
		// Without a reaper a namespace may only give out 1. The number just taken is not yet
		// covered by "done", so it must be removed here rather than in the error path.
		if (nr >= 0 && !at->child_reaper && nr != 1) {
			idr_remove(&at->numbers, nr);
			nr = -EINVAL;
		}
		if (nr < 0) {
			err = nr;
			break;
		}
		p->numbers[i] = {nr, at};
		done = i;
	}
	// Checked under the lock that pid_ns_disable_allocation takes, so once that call has returned
	// no further pid can be published in the namespace.
	for (unsigned i = 0; !err && i <= p->level; i++)
		if (!(p->numbers[i].ns->pid_alloc_word & pidns_accepting))
			err = -ENOMEM;
	if (err) {
		pid_numbers_remove(p, done);
		spin_unlock(&pid_alloc_lock);
		pidfs_unindex_pid(p);
		// The trees never held this record, only null entries, so no lookup by number can have
		// found it and it is freed without a grace period.
		kmem_cache_free(ns->pid_cache, p);
		put_pid_ns(ns);
		return error_ptr<pid>(err);
	}
	// Nothing can fail from here on. The replace makes the record visible to lookups, and the word
	// counts live pids beside its flag.
	for (unsigned i = 0; i <= p->level; i++) {
		pid_namespace *at = p->numbers[i].ns;
		idr_replace(&at->numbers, p, p->numbers[i].nr);
		at->pid_alloc_word++;
	}
	spin_unlock(&pid_alloc_lock);
	ns_active_ref_get(&ns->ns);
	return p;
}

// The numbers become reusable at once, but the record lives on for other holders, such as an open
// pidfd, and still reports its old numbers.
void pid_free(pid *p)
{
	ns_active_ref_put(&p->numbers[p->level].ns->ns);
	spin_lock(&pid_alloc_lock);
	for (unsigned i = 0; i <= p->level; i++)
		p->numbers[i].ns->pid_alloc_word--;
	pid_numbers_remove(p, 0);
	spin_unlock(&pid_alloc_lock);
	pidfs_unindex_pid(p);
	put_pid(p);
}

void put_pid(pid *p)
{
	if (p && refcount_dec_and_test(&p->count)) {
		pidfs_drop_attr(p);
		// Lookups under rcu_read_lock may still hold the pointer without a reference, so the
		// memory must outlast them.
		call_rcu(&p->rcu, pid_free_rcu);
	}
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
	return static_cast<pid *>(idr_find(&ns->numbers, nr));
}

pid *pid_find_at_or_after(int nr, pid_namespace *ns)
{
	/* Numbers still being set up hold no record yet and are passed over. */
	return static_cast<pid *>(idr_get_next(&ns->numbers, &nr));
}

int pid_nr_ns(const pid *p, const pid_namespace *ns)
{
	// The level test protects the array index: a pid made at level 1 has no slot 2. The pointer
	// test tells siblings of equal level apart. Zero means no number there.
	if (!p || ns->level > p->level || p->numbers[ns->level].ns != ns)
		return 0;
	return p->numbers[ns->level].nr;
}

/* The initial pid record: number 0, used only by the idle task. */
constinit initial_pid init_pid_record = {
    .count = {2},
    .level = 0,
    .tasks = {LIST_HEAD_INIT(init_pid_record.tasks[0]), LIST_HEAD_INIT(init_pid_record.tasks[1]),
	      LIST_HEAD_INIT(init_pid_record.tasks[2]), LIST_HEAD_INIT(init_pid_record.tasks[3])},
    .wait_pidfd = WAITQUEUE_HEAD_INIT(init_pid_record.wait_pidfd),
    .rcu = {},
    .numbers = {{0, &init_pid_ns}},
};

void pid_boot_init(void)
{
	int max = init_pid_ns.pid_max;
	// Brings the limit into the range from 1024 to PID_LIMIT_MAX, so a setting of 500 would become
	// 1024.
	if (max < 1024)
		max = 1024;
	if (max > PID_LIMIT_MAX)
		max = PID_LIMIT_MAX;
	init_pid_ns.pid_max = max;
	init_pid_ns.pid_cache = pid_level_cache(0);
	BUG_ON(!init_pid_ns.pid_cache);
	_printk(KERN_INFO "pid_max: default: %u minimum: %u\n", unsigned(max), PID_LIMIT_MIN);
}

pid *task_pid_of_kind(task_struct *t, int kind)
{
	return kind == PIDTYPE_PID ? t->thread_pid : t->signal->pids[kind];
}

void pid_attach(task_struct *t, int kind)
{
	// The list is found through the task's own pointer, so the caller must store the pid in the
	// task or its signal state first.
	pid *p = task_pid_of_kind(t, kind);
	list_add_tail(&t->pid_links[kind], &p->tasks[kind]);
}

// Unlinks the task and, if no list of any kind has a task left, parks the pid in the collector for
// pid_free_collected. A pid used as both group and session is thus parked only by the last detach.
void pid_detach(pid **collector, task_struct *t, int kind)
{
	pid *p = task_pid_of_kind(t, kind);
	list_del_init(&t->pid_links[kind]);
	/* Handles of a pid left without its task see the release. */
	if (kind == PIDTYPE_PID && list_empty(&p->tasks[PIDTYPE_PID]))
		wake_up_all(&p->wait_pidfd);
	for (const list_head &h : p->tasks)
		if (!list_empty(&h))
			return;
	WARN_ON_ONCE(collector[kind]);
	collector[kind] = p;
}

void pid_change(pid **collector, task_struct *t, int kind, pid *new_pid)
{
	// The detach finds the old pid through the pointer that the next step overwrites, so this
	// order is required.
	pid_detach(collector, t, kind);
	if (kind == PIDTYPE_PID)
		t->thread_pid = new_pid;
	else
		t->signal->pids[kind] = new_pid;
	pid_attach(t, kind);
}

void pid_transfer(task_struct *old_task, task_struct *new_task, int kind)
{
	/* A thread's own pid is swapped, never handed over. */
	if (WARN_ON_ONCE(kind == PIDTYPE_PID))
		return;
	// Only the list node moves, not the pid pointer, so both tasks must already refer to the same
	// pid for this kind. The old node ends up empty.
	list_replace_init(&old_task->pid_links[kind], &new_task->pid_links[kind]);
}

void pid_exchange_tids(task_struct *left, task_struct *right)
{
	/* Each node takes the other's place in its pid's list. */
	list_head hold;
	list_replace(&left->pid_links[PIDTYPE_PID], &hold);
	list_replace(&right->pid_links[PIDTYPE_PID], &left->pid_links[PIDTYPE_PID]);
	list_replace(&hold, &right->pid_links[PIDTYPE_PID]);
	pid *p = left->thread_pid;
	left->thread_pid = right->thread_pid;
	right->thread_pid = p;
	// The plain number in the task mirrors its pid record at the initial level and must follow the
	// swap.
	left->pid = pid_nr_ns(left->thread_pid, &init_pid_ns);
	right->pid = pid_nr_ns(right->thread_pid, &init_pid_ns);
}

void pid_free_collected(pid **collector)
{
	for (int kind = PIDTYPE_KINDS - 1; kind >= 0; kind--)
		if (collector[kind]) {
			pid_free(collector[kind]);
			collector[kind] = nullptr;
		}
}

task_struct *pid_first_task(pid *p, int kind)
{
	if (!p || list_empty(&p->tasks[kind]))
		return nullptr;
	return static_cast<task_struct *>(
	    record_of(p->tasks[kind].next, task_head, pid_links[kind]));
}

pid *get_pid(pid *p)
{
	if (p)
		refcount_inc(&p->count);
	return p;
}

pid *get_task_pid(task_struct *t, int kind)
{
	return get_pid(task_pid_of_kind(t, kind));
}

pid_namespace *task_active_pid_ns(task_struct *t)
{
	pid *p = t->thread_pid;
	return p ? p->numbers[p->level].ns : nullptr;
}

int pid_vnr(const pid *p)
{
	pid_namespace *ns = task_active_pid_ns(get_current());
	return ns ? pid_nr_ns(p, ns) : 0;
}

int __task_pid_nr_ns(task_struct *t, int kind, pid_namespace *ns)
{
	const pid *p;
	if (kind == PIDTYPE_PID)
		p = t->thread_pid;
	else if (t->signal)
		p = t->signal->pids[kind];
	else
		return 0;
	/* The caller's own namespace: the one its pid record was made in. */
	if (!ns) {
		const pid *own = get_current()->thread_pid;
		if (!own)
			return 0;
		ns = own->numbers[own->level].ns;
	}
	return pid_nr_ns(p, ns);
}

int task_tgid_number(task_struct *t)
{
	return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr);
}

pid *pid_find_in_current_ns(int nr)
{
	pid_namespace *ns = task_active_pid_ns(get_current());
	return ns ? find_pid_ns(nr, ns) : nullptr;
}

pid *find_get_pid(int nr)
{
	rcu_read_lock();
	// The lookup takes no reference of its own, so one is taken before the read section ends and
	// the record could be freed.
	pid *p = get_pid(pid_find_in_current_ns(nr));
	rcu_read_unlock();
	return p;
}

task_struct *pid_ns_find_task(int nr, pid_namespace *ns)
{
	return pid_first_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

task_struct *pid_find_task_in_current_ns(int nr)
{
	return pid_first_task(pid_find_in_current_ns(nr), PIDTYPE_PID);
}

task_struct *pid_get_task_ref(pid *p, int kind)
{
	rcu_read_lock();
	task_struct *t = pid_first_task(p, kind);
	if (t)
		task_get(t);
	rcu_read_unlock();
	return t;
}

task_struct *pid_get_task_by_number(int nr)
{
	rcu_read_lock();
	task_struct *t = pid_find_task_in_current_ns(nr);
	if (t)
		task_get(t);
	rcu_read_unlock();
	return t;
}

void pid_ns_disable_allocation(pid_namespace *ns)
{
	spin_lock(&pid_alloc_lock);
	ns->pid_alloc_word &= ~pidns_accepting;
	spin_unlock(&pid_alloc_lock);
}

// On success the caller owns both the reserved descriptor and the file, and must still install one
// in the other. On failure neither is left behind.
int pidfd_file_prepare(pid *p, unsigned flags, file **out)
{
	*out = nullptr;
	if (!(flags & PIDFD_ALLOW_NO_TASK)) {
		unsigned long irq = arch_local_irq_save();
		bool has_task = pid_first_task(p, PIDTYPE_PID);
		bool has_group = pid_first_task(p, PIDTYPE_TGID);
		arch_local_irq_restore(irq);
		if (!has_task)
			return -ESRCH;
		// A thread that leads no process has a task but no group entry, so only a thread handle
		// can name it.
		if (!(flags & PIDFD_THREAD) && !has_group)
			return -ENOENT;
	}
	int fd = get_unused_fd_flags(OPEN_CLOEXEC);
	if (fd < 0)
		return fd;
	file *f = pidfs_open_file(p, (flags & ~PIDFD_ALLOW_NO_TASK) | OPEN_RDWR);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return int(ptr_error(f));
	}
	*out = f;
	return fd;
}

pid *pidfd_pid_get(int fd, u32 *file_flags)
{
	file *f = fd < 0 ? nullptr : fget(u32(fd));
	if (!f)
		return error_ptr<pid>(-EBADF);
	pid *p = pidfs_file_to_pid(f);
	if (!is_error_ptr(p)) {
		// The reference is taken before fput, because the file's own hold on the pid may end
		// there.
		get_pid(p);
		*file_flags = f->flags;
	}
	fput(f);
	return p;
}

pid *pidfd_pid_resolve(int pidfd, u32 *file_flags)
{
	if (pidfd == PIDFD_SELF_THREAD || pidfd == PIDFD_SELF_PROCESS) {
		bool thread = pidfd == PIDFD_SELF_THREAD;
		*file_flags = thread ? PIDFD_THREAD : 0;
		return get_task_pid(get_current(), thread ? PIDTYPE_PID : PIDTYPE_TGID);
	}
	return pidfd_pid_get(pidfd, file_flags);
}

task_struct *pidfd_get_task_ref(int pidfd, u32 *file_flags)
{
	pid *p = pidfd_pid_resolve(pidfd, file_flags);
	if (is_error_ptr(p))
		return error_ptr<task_struct>(ptr_error(p));
	// Only the self-thread value is looked up as a thread. A descriptor naming a thread that is
	// not a leader therefore gives -ESRCH.
	task_struct *t =
	    pid_get_task_ref(p, pidfd == PIDFD_SELF_THREAD ? PIDTYPE_PID : PIDTYPE_TGID);
	put_pid(p);
	return t ? t : error_ptr<task_struct>(-ESRCH);
}

long pidfd_open_call(int nr, unsigned flags)
{
	if (flags & ~(PIDFD_NONBLOCK | PIDFD_THREAD))
		return -EINVAL;
	if (nr <= 0)
		return -EINVAL;
	pid *p = find_get_pid(nr);
	if (!p)
		return -ESRCH;
	file *f;
	int fd = pidfd_file_prepare(p, flags, &f);
	if (fd >= 0)
		fd_install(u32(fd), f);
	put_pid(p);
	return fd;
}

long pidfd_get_fd_call(int pidfd, int fd, unsigned flags)
{
	if (flags)
		return -EINVAL;
	u32 file_flags;
	pid *p = pidfd_pid_get(pidfd, &file_flags);
	if (is_error_ptr(p))
		return ptr_error(p);
	task_struct *t = pid_get_task_ref(p, PIDTYPE_PID);
	put_pid(p);
	if (!t)
		return -ESRCH;
	/* An exec in progress finishes first: its credentials are the ones checked. */
	rwsem *exec_lock = &t->signal->exec_update_lock;
	if (down_read_killable(exec_lock)) {
		task_put(t);
		return -EINTR;
	}
	file *f = nullptr;
	long err = 0;
	// The exiting flag is read again when no file is found, since the target may have begun to
	// exit after the first test; that case reports -ESRCH instead of -EBADF.
	if (!ptrace_access_allowed(t, ACCESS_ATTACH | ACCESS_REAL_IDS))
		err = -EPERM;
	else if (load_once(t->flags) & TASK_FLAG_EXITING)
		err = -ESRCH;
	else if (fd < 0 || !(f = task_file_get(t, u32(fd))))
		err = (load_once(t->flags) & TASK_FLAG_EXITING) ? -ESRCH : -EBADF;
	up_read(exec_lock);
	task_put(t);
	if (err)
		return err;
	err = fd_receive(f, nullptr, OPEN_CLOEXEC);
	fput(f);
	return err;
}

} // extern "C"
