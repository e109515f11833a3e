/*
 * Process creation: task_copy builds a new task from the caller's as the
 * creation flag word says, task_create wraps it with the parent-tid, vfork
 * and wake-up steps, and the system calls and kernel entries fill in the
 * request.
 *
 * The descriptor table is shared or copied. Least forms until their
 * subsystems exist: no file-system context, namespace set, I/O context or System V undo list is
 * copied or shared (a task has none); pid file descriptors refuse with -ENOMEM; the control-group,
 * system-call filter, tracing and entropy hooks are empty.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cgroup.h>
#include <norva/completion.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/exec_state.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/errno.h>
#include <norva/ioprio.h>
#include <norva/ipc.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mnt_namespace.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/ptrace.h>
#include <norva/rseq.h>
#include <norva/futex.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/taskstats.h>
#include <norva/task_fs.h>
#include <norva/task_create.h>
#include <norva/tty.h>
#include <norva/timekeeping.h>
#include <norva/ucount.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

namespace
{

/* The namespace kinds of the creation flags, and unsharing's own spelling of root-only. */
constexpr u64 UNSHARE_NEWNS_ROOT_ONLY = 0x00100000;
// Tested in unshare_call only after the implied flags are added, so a flag implied there must also
// be in this mask or the whole call fails with -EINVAL.
constexpr u64 UNSHARE_ALLOWED = 0x7e170f80;

/* Process flags a child does not inherit, and the one it starts with. */
constexpr u32 TASK_FLAG_NOT_INHERITED = 0x2u | 0x20u | 0x100u | 0x4000000u;
// Both worker bits are cleared from the copied flags and set again only from the request's
// options, so a worker's child is not a worker by inheritance.
constexpr u32 TASK_FLAG_USER_WORKER = 0x4000u;
constexpr u32 TASK_FLAG_IO_WORKER = 0x10u;

// Bounds for the limit that fork_boot_init derives from memory size; the lower one takes over
// below 1280 KB (20 times 64 KB).
constexpr int TASK_LIMIT_MIN = 20;
constexpr u32 TASK_LIMIT_MAX = 0x3fffffff;

/* The flag rules of task_copy, in their order; 0 when the request may go on. */
int task_copy_flags_check(u64 flags, const task_create_args *args)
{
	task_struct *me = get_current();
	// Both bits must be present for a refusal, hence the comparison with the whole mask; either
	// flag alone passes.
	if ((flags & (CL_NEWNS | CL_SHARE_FS)) == (CL_NEWNS | CL_SHARE_FS))
		return -EINVAL;
	if ((flags & (CL_NEWUSER | CL_SHARE_FS)) == (CL_NEWUSER | CL_SHARE_FS))
		return -EINVAL;
	// With the next test this forms a chain: a thread needs shared handlers, and shared handlers
	// need shared memory. CL_THREAD with CL_SHARE_SIGHAND passes here but fails there unless
	// CL_SHARE_VM is set too.
	if ((flags & CL_THREAD) && !(flags & CL_SHARE_SIGHAND))
		return -EINVAL;
	if ((flags & CL_SHARE_SIGHAND) && !(flags & CL_SHARE_VM))
		return -EINVAL;
	// task_link puts this state on number 1 of a pid namespace. A CL_PARENT child would become its
	// sibling rather than its child, so such a caller may not ask for one.
	if ((flags & CL_PARENT) && (me->signal->flags & SIGNAL_STATE_UNKILLABLE))
		return -EINVAL;
	if ((flags & CL_THREAD) && (flags & (CL_NEWUSER | CL_NEWPID)))
		return -EINVAL;
	if ((flags & CL_PIDFD) && (flags & CL_DETACHED))
		return -EINVAL;
	// An autoreaped child must be a process of its own, below the caller and with no exit signal.
	// CL_THREAD and CL_PARENT make task_link set the exit signal by other rules, so they are
	// refused as well.
	if (flags & CL_AUTOREAP) {
		if ((flags & (CL_THREAD | CL_PARENT)) || args->exit_signal)
			return -EINVAL;
	} else if ((flags & CL_PARENT) && me->signal->reap_on_exit) {
		// task_link sets reap_on_exit only from CL_AUTOREAP, so a sibling made by an autoreaped
		// caller would not get that state along with the shared parent.
		return -EINVAL;
	}
	if ((flags & CL_NO_NEW_PRIVS) && (flags & CL_THREAD))
		return -EINVAL;
	// The kill-on-close form needs both the descriptor and autoreaping. Malformed requests get
	// -EINVAL first; a well-formed one without the no-new-privileges flag then needs
	// CAP_SYS_ADMIN, or fails with -EPERM.
	if (flags & CL_PIDFD_AUTOKILL) {
		if (!(flags & CL_AUTOREAP) || !(flags & CL_PIDFD) || (flags & CL_THREAD))
			return -EINVAL;
		if (!(flags & CL_NO_NEW_PRIVS) &&
		    !ns_capable(current_cred()->user_ns, CAP_SYS_ADMIN))
			return -EPERM;
	}
	return 0;
}

/* The pid namespace the child is numbered in: its set's namespace for children. */
pid_namespace *children_pid_ns(task_struct *t)
{
	// Reads the child's own set, so it gives the right answer only after namespaces_copy_for_fork
	// has filled t->nsproxy; task_copy clears the field before that.
	return t->nsproxy ? t->nsproxy->pid_ns_for_children : &init_pid_ns;
}

// Either way the caller gets one reference, to be dropped with sighand_put; null means only that
// the allocation failed.
sighand *sighand_copy(u64 flags)
{
	sighand *mine = get_current()->sighand;
	if (flags & CL_SHARE_SIGHAND) {
		refcount_inc(&mine->count);
		return mine;
	}
	// Not a zeroing allocation: the lock and wait queue set up by sighand_init_once must survive,
	// so just the count and the actions are written here.
	auto *sh = static_cast<sighand *>(kmem_cache_alloc(sighand_cache, GFP_KERNEL));
	if (!sh)
		return nullptr;
	refcount_set(&sh->count, 1);
	// The lock keeps another thread from changing a handler halfway through the copy.
	unsigned long irq = spin_lock_irqsave_flags(&mine->siglock);
	memcpy(sh->action, mine->action, sizeof(sh->action));
	spin_unlock_irqrestore(&mine->siglock, irq);
	return sh;
}

// Used for new processes only; a thread keeps the group state its copied record already points to.
// The block starts zeroed, so state flags and the pid slots are empty until task_link fills them.
signal_state *signal_state_new(task_struct *child)
{
	auto *sig = static_cast<signal_state *>(kmem_cache_zalloc(signal_cache, GFP_KERNEL));
	if (!sig)
		return nullptr;
	task_struct *me = get_current();
	refcount_set(&sig->count, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = sig->quick_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	list_add_tail(&child->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->search_start_thread = child;
	INIT_LIST_HEAD(&sig->shared_pending.list);
	__init_rwsem(&sig->cgroup_threadgroup_rwsem, "&sig->cgroup_threadgroup_rwsem", nullptr);
	signal_state_timers_init(sig);
	// Limits are copied by value, so a later change in the parent does not reach the child.
	memcpy(sig->rlim, me->signal->rlim, sizeof(sig->rlim));
	sig->oom_score_adj = me->signal->oom_score_adj;
	sig->oom_score_adj_min = me->signal->oom_score_adj_min;
	return sig;
}

// Runs when the slab cache creates an object, not at each allocation, so a table must go back to
// the cache with its lock free and its queue empty.
void sighand_init_once(void *object)
{
	auto *sh = static_cast<sighand *>(object);
	spin_lock_init(&sh->siglock);
	init_waitqueue_head(&sh->signalfd_wqh);
}

/* The first function of a task made with a thread function. */
int task_thread_start(void *arg)
{
	auto *t = static_cast<task_struct *>(arg);
	int code = t->thread_fn(t->thread_arg);
	/* A user thread whose function started a program (0) goes on to user mode in it. */
	if (!code && !(t->flags & TASK_FLAG_KERNEL_THREAD))
		return 0;
	// A kernel thread's return value becomes its exit code, 0 included; a user thread comes here
	// only with a nonzero code, when its function did not start a program.
	exit_current_task(code);
}

/* Resets what a child never inherits from the copied record. */
void task_fields_reset(task_struct *t)
{
	// The copied list heads still point at the caller's neighbours. They must be made empty before
	// the child is linked anywhere, or list operations on the child would damage the caller's
	// lists.
	INIT_LIST_HEAD(&t->children);
	INIT_LIST_HEAD(&t->sibling);
	INIT_LIST_HEAD(&t->thread_node);
	INIT_LIST_HEAD(&t->tasks);
	INIT_LIST_HEAD(&t->reap_link);
	for (list_head &l : t->pid_links)
		INIT_LIST_HEAD(&l);
	INIT_LIST_HEAD(&t->pending.list);
	t->pending.signal = {};
	t->real_blocked = t->saved_sigmask = {};
	posix_cputimers_task_init(&t->cputimers);
	t->job_state = 0;
	INIT_LIST_HEAD(&t->ptraced);
	INIT_LIST_HEAD(&t->ptrace_entry);
	t->ptrace = 0;
	tsacct_clear_integrals(t);
	t->tracer_cred = nullptr;
	t->last_siginfo = nullptr;
	seccomp_filter_fork_share(t);
	t->sysvsem_undo = nullptr;
	t->splice_pipe = nullptr;
	t->task_frag = nullptr;
	INIT_LIST_HEAD(&t->sysvshm_created);
	cgroup_fork_init(t);
	t->vfork_done = nullptr;
	t->task_works = nullptr;
	t->pdeath_signal = 0;
	t->exit_state = t->exit_code = 0;
	t->user_ns = t->system_ns = t->guest_ns = 0;
	t->adjusted_times = {};
	t->nvcsw = t->nivcsw = 0;
	t->min_flt = t->maj_flt = 0;
	// The child's default is the caller's current slack, not the caller's default: a caller with
	// default 50000 and current 100000 gives a child with 100000 for both.
	t->default_timer_slack_ns = t->timer_slack_ns;
	t->picked_by_server = nullptr;
	t->lock_waited_on = nullptr;
	t->wake_queue_link = nullptr;
	t->saved_run_state = 0;
	t->iowait_mark = t->remote_wake_mark = 0;
	t->migrate_off_count = 0;
	t->mm = t->active_mm = nullptr;
	t->dirtied_pages = 0;
	t->bio_lists = nullptr;
	t->plug = nullptr;
	t->read_bytes = 0;
	t->write_bytes = 0;
	t->io_context = nullptr;
	t->journal_handle = nullptr;
	t->thread_fn = nullptr;
	t->thread_arg = nullptr;
	t->kthread = nullptr;
	futex_task_init(t);
}

/* The tracer event a creation reports (0: none asked for by the caller's tracer). */
int trace_event_of(u64 flags, const task_create_args *args)
{
	// The ptrace word is zero when nobody traces the caller. task_link and task_create both call
	// this, and must get the same answer for one creation.
	u32 word = get_current()->ptrace;
	if (!word || (flags & CL_UNTRACED))
		return 0;
	// CL_VFORK wins over the exit signal; without it, any exit signal other than SIGCHLD makes the
	// creation a clone event.
	int ev = (flags & CL_VFORK)             ? PTRACE_EVENT_VFORK
		 : args->exit_signal != SIGCHLD ? PTRACE_EVENT_CLONE
						: PTRACE_EVENT_FORK;
	return (word & (1u << (ev - 1 + PTRACE_WORD_OPTION_SHIFT))) ? ev : 0;
}

// Reads the user through t->real_cred, so it has to run before cred_release_of_task on the failure
// path.
void uncount_process(task_struct *t)
{
	if (t->real_cred->ucounts_ref)
		(void)ucounts_rlimit_sub(t->real_cred->ucounts_ref, UCOUNT_RLIMIT_NPROC, 1);
}

/* Links the finished child into the tree, the task list and the pid tables. */
void task_link(task_struct *t, pid *p, u64 flags, const task_create_args *args)
    REQUIRES(tasklist_lock)
{
	task_struct *me = get_current();
	// Threads and CL_PARENT children become siblings of the caller and take over its parent's exec
	// id. A thread gets exit signal -1, a CL_PARENT child that of the caller's group leader;
	// args->exit_signal is ignored for both.
	if (flags & (CL_PARENT | CL_THREAD)) {
		t->real_parent = me->real_parent;
		t->parent_exec_id = me->parent_exec_id;
		t->exit_signal = (flags & CL_THREAD) ? -1 : me->group_leader->exit_signal;
	} else {
		t->real_parent = me;
		t->parent_exec_id = me->self_exec_id;
		t->exit_signal = args->exit_signal;
	}
	ptrace_init_child(t, (flags & CL_PTRACE) || trace_event_of(flags, args));
	t->thread_pid = p;
	// The copied record already points t->signal at the caller's group state. Counts and the
	// reference are raised only here, after the last point of failure, so the error path of
	// task_copy has nothing to undo for a thread.
	if (flags & CL_THREAD) {
		signal_state *sig = me->signal;
		sig->nr_threads++;
		sig->quick_threads++;
		atomic_inc(&sig->live);
		refcount_inc(&sig->count);
		list_add_tail(&t->thread_node, &sig->thread_head);
	} else {
		signal_state *sig = t->signal;
		// pid_attach is told only the kind, so these slots must be filled before the calls below.
		// Group and session come from the caller; the thread group is the new pid itself.
		sig->pids[PIDTYPE_TGID] = p;
		sig->pids[PIDTYPE_PGID] = me->signal->pids[PIDTYPE_PGID];
		sig->pids[PIDTYPE_SID] = me->signal->pids[PIDTYPE_SID];
		sig->ctty = tty_kref_get(me->signal->ctty);
		// p->level is the innermost namespace. A child numbered 57 outside and 1 inside a new
		// namespace becomes that namespace's reaper and is marked unkillable.
		if (pid_nr_ns(p, p->numbers[p->level].ns) == 1) {
			p->numbers[p->level].ns->child_reaper = t;
			sig->flags |= SIGNAL_STATE_UNKILLABLE;
		}
		// Set when the parent is a subreaper or has one somewhere above it, so the mark passes
		// down generation by generation.
		sig->has_child_subreaper = t->real_parent->signal->is_child_subreaper ||
					   t->real_parent->signal->has_child_subreaper;
		if (flags & CL_AUTOREAP)
			sig->reap_on_exit = 1;
		// The children list and the task list hold group leaders only; threads are reached through
		// the thread list of their signal state.
		list_add_tail(&t->sibling, &t->real_parent->children);
		list_add_tail(&t->tasks, &init_task.tasks);
		pid_attach(t, PIDTYPE_TGID);
		pid_attach(t, PIDTYPE_PGID);
		pid_attach(t, PIDTYPE_SID);
		group_leader_count++;
	}
	pid_attach(t, PIDTYPE_PID);
	task_count++;
}

} // namespace

extern "C" {

// Taken with interrupts off and before a siglock, as task_copy does; taking the two in the other
// order could deadlock.
constinit spinlock tasklist_lock = __SPIN_LOCK_UNLOCKED(tasklist_lock);
// task_count covers the tasks linked by task_link and is checked against task_limit. fork_count
// also rises for tasks given init_pid(), which are never linked.
u32 task_count;
u32 task_limit;
u32 fork_count;
u32 group_leader_count;

// Reads without tasklist_lock, so the value is a snapshot that may be stale when the caller uses
// it.
u32 group_leader_count_read(void)
{
	return load_once(group_leader_count);
}

void fork_boot_init(void)
{
	cache_create_args args{};
	args.align = 64;
	// Marks the thread state as the one part of the record that copies to and from user memory may
	// touch.
	args.user_copy_start = TASK_THREAD_OFFSET;
	args.user_copy_len = sizeof(ppc_thread_state);
	task_struct_cache =
	    __kmem_cache_create_args("task_struct", sizeof(task_struct), &args, SLABF_PANIC);

	/* One task for each 64 KB of memory (eight 8 KB stacks). */
	u64 limit = u64(ram_pages_total) * PAGE_SIZE / (64 * 1024);
	// With 512 MB of memory the limit is 8192 tasks, which makes the process and pending-signal
	// limits below 4096 each.
	if (limit > TASK_LIMIT_MAX)
		limit = TASK_LIMIT_MAX;
	if (limit < TASK_LIMIT_MIN)
		limit = TASK_LIMIT_MIN;
	task_limit = u32(limit);

	signal_state *sig = &init_signal_state;
	memcpy(sig->rlim, initial_resource_limits, sizeof(sig->rlim));
	signal_state_timers_init(sig);
	// Soft and hard limit are both half the task limit. Later processes inherit them, since
	// signal_state_new copies the caller's limits.
	sig->rlim[RLIMIT_NPROC] = {task_limit / 2, task_limit / 2};
	sig->rlim[RLIMIT_SIGPENDING] = {task_limit / 2, task_limit / 2};
	for (int &max : init_user_ns.ucount_max)
		max = int(task_limit / 2);
	for (long &max : init_user_ns.rlimit_max)
		max = UCOUNT_UNBOUNDED;

	/* The initial task: its own group, the anchor of the task list, the initial pid. */
	task_struct *t = &init_task;
	refcount_set(&t->usage, 2);
	refcount_set(&t->stack_refs, 1);
	// The initial task is its own leader and parent, so upward walks end here instead of at a null
	// pointer.
	t->group_leader = t->real_parent = t->parent = t;
	INIT_LIST_HEAD(&t->children);
	INIT_LIST_HEAD(&t->sibling);
	INIT_LIST_HEAD(&t->tasks);
	INIT_LIST_HEAD(&t->thread_node);
	INIT_LIST_HEAD(&t->ptraced);
	INIT_LIST_HEAD(&t->ptrace_entry);
	INIT_LIST_HEAD(&t->sysvshm_created);
	INIT_LIST_HEAD(&t->pending.list);
	for (list_head &l : t->pid_links)
		INIT_LIST_HEAD(&l);
	t->sighand = &init_sighand;
	t->signal = sig;
	posix_cputimers_task_init(&t->cputimers);
	list_add_tail(&t->thread_node, &sig->thread_head);
	t->thread_pid = init_pid();
	// The signal state holds the pids of the group-wide kinds; the task's own pid is in
	// thread_pid. Both must be set before the attach loop.
	for (int kind = PIDTYPE_TGID; kind < PIDTYPE_KINDS; kind++)
		sig->pids[kind] = init_pid();
	for (int kind = PIDTYPE_PID; kind < PIDTYPE_KINDS; kind++)
		pid_attach(t, kind);
}

void proc_caches_boot_init(void)
{
	cache_create_args args{};
	args.align = 64;
	/* The lock and the wait queue outlive each use of a table (type-safe across grace periods).
	 */
	args.ctor = sighand_init_once;
	// Under SLABF_RCU_TYPESAFE a freed table may be reused at once as another table, so an RCU
	// reader must take siglock and then check that the task still uses this table.
	sighand_cache = __kmem_cache_create_args("sighand_cache", sizeof(sighand), &args,
						 SLABF_PANIC | SLABF_HWALIGN | SLABF_RCU_TYPESAFE);
	// The same args serve the next cache, whose objects are zeroed at each allocation; a
	// constructor's work would be wiped out.
	args.ctor = nullptr;
	exec_state_boot_init();
	signal_cache = __kmem_cache_create_args("signal_cache", sizeof(signal_state), &args,
						SLABF_PANIC | SLABF_HWALIGN);
}

/*
 * The child's root, working directory and umask: the caller's, or those of
 * process 1 for a user-mode helper, or the initial ones for the idle task;
 * shared with CL_SHARE_FS (not while an exec is using them), else copied.
 */
static int task_fs_for_child(task_struct *t, task_struct *me, u64 flags,
			     const task_create_args *args)
{
	task_struct *from = me;
	if (args->options & TASK_CREATE_TAKE_INIT_FS) {
		nsproxy *set = me->nsproxy ? me->nsproxy : &init_nsproxy;
		// The helper's context belongs to the initial mount namespace, so a caller in another one
		// is refused, as is a request for a new namespace or for sharing.
		if ((flags & (CL_NEWNS | CL_SHARE_FS)) || set->mnt_ns != &init_mnt_ns)
			return -EINVAL;
		// Process 1 may not exist yet, for instance while it is being created itself; the caller's
		// context then serves.
		task_struct *first = pid_ns_find_task(1, &init_pid_ns);
		if (first)
			from = first;
	} else if (args->idle) {
		from = &init_task;
	}
	// Not an error: the child simply starts without a context, as t->fs was cleared before.
	if (!from->fs)
		return 0;
	// A new sharer would appear while the exec relies on who uses the context; -EAGAIN lets the
	// caller try again later.
	if ((flags & CL_SHARE_FS) && from->fs->in_exec)
		return -EAGAIN;
	return task_fs_fork(t, from, flags & CL_SHARE_FS);
}

// Returns a linked child that has not run yet; the caller starts it with sched_wake_new_task. On
// failure an error pointer comes back and each step taken has been undone. Passing init_pid() as
// the given pid makes a task without a number or links of its own; otherwise a new pid is
// allocated.
task_struct *task_copy(pid *given, int, int, task_create_args *args)
{
	u64 flags = args->flags;
	int err = task_copy_flags_check(flags, args);
	if (err)
		return error_ptr<task_struct>(err);

	task_struct *me = get_current();
	/* Signals sent to the caller's group while this runs are collected here. */
	signal_delayed_set delayed{};
	if (!(flags & CL_THREAD)) {
		unsigned long irq = arch_local_irq_save();
		hash_list_add_head(&delayed.node, &me->signal->multiprocess);
		arch_local_irq_restore(irq);
	}
	// The delayed node lives on this stack frame, so each return after it is linked has to go
	// through here first.
	auto unlink_delayed = [&] {
		if (flags & CL_THREAD)
			return;
		unsigned long irq = arch_local_irq_save();
		hash_list_del(&delayed.node);
		arch_local_irq_restore(irq);
	};
	// The caller handles its signal first and the call is then restarted, so the signal is not
	// left undecided between parent and child.
	if (signal_pending_check(me)) {
		unlink_delayed();
		return error_ptr<task_struct>(-ERESTARTNOINTR);
	}

	/* The record and its stack. */
	auto *t = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cache, GFP_KERNEL));
	// A failed record leaves the stack null too, so one test covers both failures.
	void *stack = t ? task_stack_alloc() : nullptr;
	if (!stack) {
		if (t)
			kmem_cache_free(task_struct_cache, t);
		unlink_delayed();
		return error_ptr<task_struct>(-ENOMEM);
	}
	/* The whole record, with the caller's FP state made current in it first. */
	ppc_dup_task_struct(t, me);
	// The copied preemption count and other per-thread state belong to the caller's running
	// context, not to a child that has yet to start.
	memset(&t->thread_info, 0, sizeof(t->thread_info));
	// Until this store the copied record names the caller's stack, so it must come before any path
	// that could release t's stack.
	task_stack_base(t) = stack;
	task_stack_end_mark(t);
	task_stack_charge(t);
	/* Two references: the release at exit drops one, the final switch away the other. */
	refcount_set(&t->usage, 2);
	refcount_set(&t->stack_refs, 1);
	task_fields_reset(t);

	u32 pflags = (t->flags & ~TASK_FLAG_NOT_INHERITED) | TASK_FLAG_NOT_EXECUTED;
	pflags &= ~(TASK_FLAG_KERNEL_THREAD | TASK_FLAG_USER_WORKER | TASK_FLAG_IO_WORKER);
	if (args->options & TASK_CREATE_KTHREAD)
		pflags |= TASK_FLAG_KERNEL_THREAD;
	if (args->options & TASK_CREATE_USER_WORKER)
		pflags |= TASK_FLAG_USER_WORKER;
	if (args->options & TASK_CREATE_IO_WORKER)
		pflags |= TASK_FLAG_IO_WORKER;
	t->flags = pflags;
	if (args->name) {
		memset(t->comm, 0, sizeof(t->comm));
		(void)strscpy(t->comm, args->name);
	}
	/* The table and the file-system context are shared or copied below. */
	t->files = nullptr;
	// The copied pointers carry no references of the child's own. Left in place, a failure below
	// would make the cleanup drop the caller's references.
	t->fs = t->fs_lookup = nullptr;
	t->nsproxy = nullptr;
	t->exec_state = nullptr;
	t->set_child_tid = (flags & CL_CHILD_SETTID) ? args->child_tid : 0;
	t->clear_child_tid = (flags & CL_CHILD_CLEARTID) ? args->child_tid : 0;
	if (args->options & TASK_CREATE_USER_WORKER) {
		// A user worker starts with all signals blocked except the two that cannot be blocked.
		t->blocked.sig[0] = t->blocked.sig[1] = ~0u;
		signal_set_del(&t->blocked, SIGKILL);
		signal_set_del(&t->blocked, SIGSTOP);
	}

	// These locals tell the cleanup what exists: sig stays null for a thread, and a pid is freed
	// only if it differs from the given one.
	sighand *sh = nullptr;
	signal_state *sig = nullptr;
	pid *p = given;
	int pidfd = -1;
	file *pidfd_file = nullptr;
	/* The exec state: shared with the address space, else a copy. */
	if (flags & CL_SHARE_VM) {
		// The initial exec state is static and not counted; other states gain one reference for
		// the child.
		t->exec_state = me->exec_state;
		if (t->exec_state != &init_task_exec_state)
			refcount_inc(&t->exec_state->count);
	} else if (exec_state_copy(t)) {
		err = -ENOMEM;
		goto free_record;
	}
	err = cred_copy_for_fork(t, flags);
	if (err)
		goto free_record;
	if ((args->options & TASK_CREATE_KTHREAD) && kthread_record_attach(t)) {
		err = -EAGAIN;
		goto free_creds;
	}
	{
		/* The process count of the child's user. */
		ucounts *uc = t->real_cred->ucounts_ref;
		long procs = uc ? atomic_read(&uc->rlimit[UCOUNT_RLIMIT_NPROC]) : 0;
		// The comparison is strict: with a limit of 10 a count of 10 passes and 11 is refused.
		// Root in the initial user namespace and holders of either capability may go past it.
		if (u64(procs) > me->signal->rlim[RLIMIT_NPROC].cur) {
			bool root = uid_eq(t->real_cred->uid, kuid_t{0}) &&
				    t->real_cred->user_ns == &init_user_ns;
			if (!root && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
				err = -EAGAIN;
				goto free_creds;
			}
		}
		me->flags &= ~TASK_FLAG_NPROC_EXCEEDED;
	}
	if (task_count >= task_limit) {
		err = -EAGAIN;
		goto free_creds;
	}
	err = sched_fork_setup(static_cast<unsigned long>(flags), t);
	if (err)
		goto free_creds;

	sh = sighand_copy(flags);
	if (!sh) {
		err = -ENOMEM;
		goto free_creds;
	}
	t->sighand = sh;
	// Handlers are reset only in a private table; in a shared one this would wipe the caller's
	// handlers as well.
	if ((flags & CL_CLEAR_SIGHAND) && !(flags & CL_SHARE_SIGHAND))
		signal_reset_handlers(t, false);
	if (!(flags & CL_THREAD)) {
		sig = signal_state_new(t);
		if (!sig) {
			err = -ENOMEM;
			goto free_sighand;
		}
		t->signal = sig;
	}

	/* Address space: kernel threads have none; a shared one gains a user, else a copy. */
	t->mm = t->active_mm = nullptr;
	// A caller without an address space gives the child none. Otherwise the child holds one user
	// count, on the shared or the copied space, which the cleanup returns through mm_users_put.
	if (me->mm) {
		if (flags & CL_SHARE_VM) {
			me->mm->users++;
			t->mm = t->active_mm = me->mm;
		} else {
			mm_struct *copy = mm_fork_copy(me->mm);
			if (is_error_ptr(copy)) {
				err = int(ptr_error(copy));
				goto free_signal;
			}
			t->mm = t->active_mm = copy;
		}
	}

	err = fd_table_copy_for_fork(t, flags);
	if (err)
		goto free_signal;
	err = task_fs_for_child(t, me, flags, args);
	if (err)
		goto free_signal;

	// Must come before the pid allocation, which numbers the child in the namespace set chosen
	// here.
	err = namespaces_copy_for_fork(flags, t);
	if (err)
		goto free_signal;
	err = sem_undo_fork(flags, t);
	if (err)
		goto free_signal;
	err = io_context_fork(flags, t);
	if (err)
		goto free_signal;

	{
		// With a thread function the child first enters task_thread_start with its own record as
		// argument, which then calls thread_fn; without one, fn is null and no kernel function is
		// run.
		clone_request req{.flags = static_cast<unsigned long>(flags),
				  .stack = args->stack,
				  .tls = args->tls,
				  .fn = args->fn ? task_thread_start : nullptr,
				  .fn_arg = t};
		t->thread_fn = args->fn;
		t->thread_arg = args->fn_arg;
		err = ppc_copy_thread(t, &req);
		if (err)
			goto free_signal;
	}

	if (p != init_pid()) {
		p = pid_alloc(children_pid_ns(t), args->requested_pids, args->requested_pid_count);
		if (is_error_ptr(p)) {
			err = int(ptr_error(p));
			p = nullptr;
			goto free_signal;
		}
	}
	if (flags & CL_PIDFD) {
		unsigned pidfd_flags =
		    PIDFD_ALLOW_NO_TASK | ((flags & CL_THREAD) ? PIDFD_THREAD : 0);
		// Only reserves the number and makes the file. It is installed after the child is linked,
		// because an installed descriptor could already be in use by another thread and could not
		// be taken back on failure.
		pidfd = pidfd_file_prepare(p, pidfd_flags, &pidfd_file);
		if (pidfd < 0) {
			err = pidfd;
			goto free_pid;
		}
		if (_copy_to_user(reinterpret_cast<void *>(args->pidfd), &pidfd, sizeof(pidfd))) {
			err = -EFAULT;
			goto free_pidfd_no_cgroup;
		}
	}

	// This is the number in the initial namespace. task_create returns pid_vnr instead, the number
	// as the caller sees it, and the two can differ.
	t->pid = pid_nr_ns(p, &init_pid_ns);
	if (flags & CL_THREAD) {
		t->group_leader = me->group_leader;
		t->tgid = me->tgid;
	} else {
		t->group_leader = t;
		t->tgid = t->pid;
	}
	{
		ktime_t now = ktime_get();
		t->start_time = u64(now);
		t->start_boottime = u64(ktime_get_boottime());
	}

	err = cgroup_fork_check(t, args);
	if (err)
		goto free_pidfd_no_cgroup;
	{
		// The last checks and the linking happen under both locks, so no group signal or tree
		// change can fall between them.
		unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
		spin_lock(&me->sighand->siglock);
		/* A child with its own copy of memory keeps the registration; one sharing it does
		 * not. */
		if (flags & CL_SHARE_VM)
			rseq_state_clear(t);
		/* The no-new-privileges bit came with the record; the request can add it. */
		if (flags & CL_NO_NEW_PRIVS)
			task_set_no_new_privileges(t);
		// A namespace that no longer accepts members refuses the child with -ENOMEM; a fatal
		// signal for the caller gives -EINTR. Both are tested here because either may have arisen
		// since the earlier checks.
		pid_namespace *inner = p->numbers[p->level].ns;
		if (!(inner->pid_alloc_word & pidns_accepting))
			err = -ENOMEM;
		else if (signal_fatal_pending(me))
			err = -EINTR;
		if (err) {
			spin_unlock(&me->sighand->siglock);
			spin_unlock_irqrestore(&tasklist_lock, irq);
			goto free_pidfd;
		}
		if (p != init_pid()) {
			task_link(t, p, flags, args);
			if (!(flags & CL_THREAD)) {
				// Signals sent to the caller's group during the copy become pending for the new
				// process too, as if it had already been a member.
				t->signal->shared_pending.signal = delayed.signal;
			}
		}
		fork_count++;
		spin_unlock(&me->sighand->siglock);
		// Unlinked in the same locked section that links the child: a group signal is either
		// collected before this point or finds the child in place after it.
		unlink_delayed();
		spin_unlock_irqrestore(&tasklist_lock, irq);
	}
	cgroup_fork_commit(t, args);
	if (pidfd_file)
		fd_install(u32(pidfd), pidfd_file);
	// The child is already visible to others, so a failure here is only warned about and no longer
	// undone.
	err = sched_fork_attach(t);
	WARN_ON_ONCE(err);
	return t;

// The labels undo the steps in reverse order and fall through, so each goto names the last step
// that succeeded. A new step above needs its undo at the matching place.
free_pidfd:
	cgroup_fork_cancel(t, args);
free_pidfd_no_cgroup:
	// The file was never installed, so the reserved number and the file are released separately.
	if (pidfd_file) {
		put_unused_fd(u32(pidfd));
		fput(pidfd_file);
	}
free_pid:
	if (p && p != given)
		pid_free(p);
free_signal:
	// These also run when their own copy step was never reached; the fields cleared early in the
	// record make that harmless.
	io_context_exit_task(t);
	sem_undo_exit(t);
	nsproxy_put(t->nsproxy);
	t->nsproxy = nullptr;
	task_files_exit(t);
	task_fs_exit(t);
	if (t->mm)
		mm_users_put(t->mm);
	if (sig)
		signal_state_put(sig);
free_sighand:
	sighand_put(sh);
free_creds:
	uncount_process(t);
	cred_release_of_task(t);
free_record:
	t->run_state = TASK_DEAD;
	task_stack_uncharge(t);
	task_stack_put(t);
	task_record_free(t);
	unlink_delayed();
	return error_ptr<task_struct>(err);
}

// Returns the child's number in the caller's pid namespace, or a negative error.
int task_create(task_create_args *args)
{
	u64 flags = args->flags;
	if (flags & CL_NEWNS_ROOT_ONLY)
		flags |= CL_NEWNS;
	args->flags = flags;
	// Both results would be written to the same word. create_task_call passes one address for
	// both, so through that call the two flags exclude each other.
	if ((flags & CL_PIDFD) && (flags & CL_PARENT_SETTID) && args->pidfd == args->parent_tid)
		return -EINVAL;
	if (args->exit_signal > SIGNAL_COUNT)
		return -EINVAL;

	task_struct *t = task_copy(nullptr, 0, -1, args);
	if (is_error_ptr(t))
		return int(ptr_error(t));
	// The reference is taken before the wake-up: the child may run, exit and be collected before
	// this function is done with its pid.
	pid *p = get_task_pid(t, PIDTYPE_PID);
	int nr = pid_vnr(p);
	/* A store beyond the user limit is refused by the copy; a fault is ignored. */
	if (flags & CL_PARENT_SETTID)
		(void)_copy_to_user(reinterpret_cast<void *>(args->parent_tid), &nr, sizeof(nr));

	int trace_event = trace_event_of(flags, args);
	completion vfork;
	// The completion is on this stack and must be in place before the child runs. The extra task
	// reference keeps t valid for the code after the wait, even if the child has exited by then.
	if (flags & CL_VFORK) {
		completion_init(&vfork);
		t->vfork_done = &vfork;
		task_get(t);
	}
	sched_wake_new_task(t);
	if (trace_event)
		(void)ptrace_event(trace_event, unsigned(nr));
	if (flags & CL_VFORK) {
		/* The wait counts as frozen for the cgroup freezer and freezes in place for a
		 * sleep. */
		cgroup_freezer_enter();
		bool completed =
		    !wait_for_completion_in_state(&vfork, TASK_KILLABLE | TASK_FREEZABLE);
		cgroup_freezer_leave(false);
		// A fatal signal ended the wait early. The child may still be running, so its pointer to
		// this stack frame has to be cleared before the frame goes away.
		if (!completed) {
			unsigned long irq = arch_local_irq_save();
			t->vfork_done = nullptr;
			arch_local_irq_restore(irq);
		}
		task_put(t);
		if (completed)
			(void)ptrace_event(PTRACE_EVENT_VFORK_DONE, unsigned(nr));
	}
	put_pid(p);
	return nr;
}

/* A thread of the kernel's address space, never traced, running fn(arg). */
static int thread_create(int (*fn)(void *), void *arg, const char *name, unsigned long flags,
			 u32 options)
{
	task_create_args args{};
	// The low bits of the flag word carry the exit signal, so they are moved to their own field;
	// sharing the address space avoids a copy of memory.
	args.flags = (u64(flags) & ~CL_EXIT_SIGNAL_MASK) | CL_SHARE_VM | CL_UNTRACED;
	args.exit_signal = int(flags & CL_EXIT_SIGNAL_MASK);
	args.name = name;
	args.options = options;
	args.fn = fn;
	args.fn_arg = arg;
	return task_create(&args);
}

int kernel_thread_create(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	return thread_create(fn, arg, name, flags, TASK_CREATE_KTHREAD);
}

int user_mode_thread_create(int (*fn)(void *), void *arg, unsigned long flags)
{
	// Without the kernel-thread option, fn may start a program and return 0, after which
	// task_thread_start lets the task go on to user mode.
	return thread_create(fn, arg, nullptr, flags, TASK_CREATE_TAKE_INIT_FS);
}

long fork_call(void)
{
	task_create_args args{};
	args.exit_signal = SIGCHLD;
	return task_create(&args);
}

long vfork_call(void)
{
	task_create_args args{};
	// The child borrows the caller's memory, and CL_VFORK makes task_create wait until the child
	// signals its completion.
	args.flags = CL_VFORK | CL_SHARE_VM;
	args.exit_signal = SIGCHLD;
	return task_create(&args);
}

long create_task_call(unsigned long flags, unsigned long stack, unsigned long parent_tid,
		      unsigned long tls, unsigned long child_tid)
{
	task_create_args args{};
	args.flags = u64(flags) & ~CL_EXIT_SIGNAL_MASK;
	// A word of CL_SHARE_VM | SIGCHLD is split into flags CL_SHARE_VM and exit signal SIGCHLD.
	args.exit_signal = int(flags & CL_EXIT_SIGNAL_MASK);
	args.pidfd = parent_tid;
	args.parent_tid = parent_tid;
	args.child_tid = child_tid;
	args.stack = stack;
	args.tls = tls;
	return task_create(&args);
}

// The request structure may grow, and size says which form the caller knows. kpids must have room
// for TASK_CREATE_MAX_PIDS numbers and outlive args, which may point into it.
int task_create_user_args_copy(task_create_args *args, int *kpids, unsigned long uargs,
			       unsigned long size)
{
	if (size > TASK_CREATE_ARGS_SIZE_MAX)
		return -E2BIG;
	if (size < TASK_CREATE_ARGS_SIZE_V0)
		return -EINVAL;
	task_create_user_args u{};
	// A shorter, older form fills only its own part, and the fields beyond it stay zero, meaning
	// not requested.
	unsigned long known = size < sizeof(u) ? size : sizeof(u);
	if (_copy_from_user(&u, reinterpret_cast<const void *>(uargs), known))
		return -EFAULT;
	if (size > sizeof(u)) {
		// A longer form is accepted only if the bytes unknown here are zero: 8 extra zero bytes
		// pass, a set one gives -E2BIG, and an unreadable range returns its own error.
		int zeroed = user_range_is_zeroed(reinterpret_cast<const void *>(uargs + sizeof(u)),
						  size - sizeof(u));
		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			return -E2BIG;
	}
	if (u.requested_pid_count > TASK_CREATE_MAX_PIDS)
		return -EINVAL;
	// The address and the count must be given together or both be zero.
	if (!u.requested_pids != !u.requested_pid_count)
		return -EINVAL;
	// Checked at full width, before the conversion to int below could cut off high bits;
	// task_create applies the tighter signal limit.
	if (u.exit_signal_number > 255)
		return -EINVAL;
	if ((u.flags & CL_INTO_CGROUP) &&
	    (u.cgroup_descriptor > 0x7fffffffull || size < TASK_CREATE_ARGS_SIZE_V2))
		return -EINVAL;

	*args = {};
	args->flags = u.flags;
	args->pidfd = static_cast<unsigned long>(u.pidfd_address);
	args->child_tid = static_cast<unsigned long>(u.child_tid_address);
	args->parent_tid = static_cast<unsigned long>(u.parent_tid_address);
	args->exit_signal = int(u.exit_signal_number);
	args->stack = static_cast<unsigned long>(u.stack_base);
	args->stack_size = static_cast<unsigned long>(u.stack_length);
	args->tls = static_cast<unsigned long>(u.thread_pointer);
	args->cgroup = int(u.cgroup_descriptor);
	args->requested_pid_count = unsigned(u.requested_pid_count);
	if (args->requested_pid_count) {
		if (_copy_from_user(kpids,
				    reinterpret_cast<const void *>(uintptr_t(u.requested_pids)),
				    args->requested_pid_count * sizeof(int)))
			return -EFAULT;
		args->requested_pids = kpids;
	}
	return 0;
}

int task_create_args_validate(task_create_args *args)
{
	u64 flags = args->flags;
	// Shifting the highest flag up by one and subtracting one gives a mask of it and all lower
	// bits; if it were 0x10, the mask would be 0x1f.
	if (flags & ~((CL_NEWNS_ROOT_ONLY << 1) - 1))
		return -EINVAL;
	// This form has a separate field for the exit signal, so signal bits in the flag word are
	// refused rather than ignored.
	if (flags & (0x7full | CL_DETACHED))
		return -EINVAL;
	if ((flags & CL_CLEAR_SIGHAND) && (flags & CL_SHARE_SIGHAND))
		return -EINVAL;
	if ((flags & (CL_THREAD | CL_PARENT)) && args->exit_signal)
		return -EINVAL;
	// The caller gives the lowest address and a length. The last test catches a sum that wraps
	// around and would look small enough to the one before it.
	if (args->stack) {
		if (!args->stack_size || args->stack_size > TASK_SIZE ||
		    args->stack + args->stack_size > TASK_SIZE ||
		    args->stack + args->stack_size < args->stack)
			return -EINVAL;
		// Turns the base into the top, where a downward-growing stack starts: 0x10000000 with
		// length 0x4000 becomes 0x10004000. Validating the same args twice would add the length
		// twice.
		args->stack += args->stack_size;
	} else if (args->stack_size) {
		return -EINVAL;
	}
	return 0;
}

long create_task_ext_call(unsigned long uargs, unsigned long size)
{
	task_create_args args;
	// args.requested_pids may point here, so the array has to live until task_create returns.
	int kpids[TASK_CREATE_MAX_PIDS];
	int err = task_create_user_args_copy(&args, kpids, uargs, size);
	if (!err)
		err = task_create_args_validate(&args);
	if (err)
		return err;
	return task_create(&args);
}

long unshare_call(unsigned long flags)
{
	u64 f = flags;
	// The implications run in this order because later tests rely on bits added by earlier ones:
	// CL_SHARE_VM adds CL_SHARE_SIGHAND, which in turn adds CL_THREAD.
	if (f & CL_NEWUSER)
		f |= CL_THREAD | CL_SHARE_FS;
	if (f & CL_SHARE_VM)
		f |= CL_SHARE_SIGHAND;
	if (f & CL_SHARE_SIGHAND)
		f |= CL_THREAD;
	if (f & UNSHARE_NEWNS_ROOT_ONLY)
		f |= CL_NEWNS;
	if (f & CL_NEWNS)
		f |= CL_SHARE_FS;
	if (f & ~UNSHARE_ALLOWED)
		return -EINVAL;
	task_struct *me = get_current();
	// Threads, handlers and memory are not actually split here; the request succeeds only when the
	// caller is the single thread of its group and so has nothing to split.
	if ((f & (CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM)) &&
	    (me->group_leader != me || me->signal->nr_threads != 1))
		return -EINVAL;
	if ((f & (CL_SHARE_SIGHAND | CL_SHARE_VM)) && refcount_read(&me->sighand->count) != 1)
		return -EINVAL;
	/* A new user namespace comes with new credentials, committed with the rest. */
	cred *new_cred = nullptr;
	if (int err = user_ns_unshare(f, &new_cred))
		return err;
	/* A new IPC namespace leaves the old one's undo records behind. */
	if (f & CL_NEWIPC)
		f |= CL_SYSVSEM;
	/* A new mount namespace moves the root and working directory: of this task alone. */
	task_fs_state *own_fs = nullptr;
	// A context with one user can be moved in place; only a shared one needs a private copy, so
	// that the other users keep their root and directory.
	if ((f & CL_NEWNS) && me->fs && me->fs->users > 1) {
		own_fs = task_fs_state_copy(me->fs);
		if (!own_fs) {
			if (new_cred)
				cred_abort(new_cred);
			return -ENOMEM;
		}
	}
	nsproxy *set = nullptr;
	// The steps that can fail come first and touch only new objects, so an error just discards
	// them and leaves the task as it was.
	if (int err = namespaces_unshare(f, &set, new_cred, own_fs)) {
		if (own_fs)
			task_fs_state_free(own_fs);
		if (new_cred)
			cred_abort(new_cred);
		return err;
	}
	// From here on the prepared objects are put in place. A non-null result is the old context,
	// which is then this function's to free.
	if (own_fs) {
		if (task_fs_state *old = task_fs_state_install(own_fs))
			task_fs_state_free(old);
	}
	if (f & CL_SYSVSEM)
		sem_undo_exit(me);
	if (set)
		task_namespaces_switch(me, set);
	if (new_cred)
		(void)cred_commit(new_cred);
	return 0;
}

long set_clear_tid_address_call(unsigned long address)
{
	task_struct *me = get_current();
	// Only stores the address, without checking it. A child does not inherit it: task_copy sets
	// the field anew from CL_CHILD_CLEARTID.
	me->clear_child_tid = address;
	return pid_vnr(me->thread_pid);
}

} // extern "C"
