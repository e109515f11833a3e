/*
 * Process creation on the host: the flag rules, the extended call's record
 * checks, the limits, the unwinding of a failed creation, the links of a
 * new task and the stack cache. The children are made but never run.
 */
#include "task_test_fixture.h"

#include <asm/host_rcu.h>

#include <norva/capability.h>
#include <norva/exec_state.h>
#include <norva/mm_area.h>
#include <norva/mnt_namespace.h>
#include <norva/nsproxy.h>
#include <norva/poll.h>
#include <norva/rseq.h>
#include <norva/slab.h>
#include <norva/vmstat.h>

namespace
{

// Adds two helpers to the fixture: one reads the per-user process count a creation charges, the
// other builds a kernel-thread request in which a test states just the flags it is about.
struct Fork : TaskWorld {
	// Reads the counter through init_cred, so it shows the effect of creations charged to that
	// user. Tests compare two readings and never rely on an absolute number.
	static long procs()
	{
		return atomic_read(&init_cred.ucounts_ref->rlimit[UCOUNT_RLIMIT_NPROC]);
	}

	// Returns the new pid number or a negative error. The braces zero every field not set here, so
	// a refusal comes from the flags or the exit signal.
	static int create(u64 flags, int exit_signal = 0)
	{
		task_create_args args{};
		args.flags = flags;
		args.exit_signal = exit_signal;
		args.options = TASK_CREATE_KTHREAD;
		args.fn = never_runs;
		return task_create(&args);
	}
};

TEST_F(Fork, FlagRulesRefuseBeforeAnythingIsAllocated)
{
	// CL_THREAD needs CL_SHARE_SIGHAND, which in turn needs CL_SHARE_VM; the first two rows each
	// break one link. Later rows with CL_THREAD carry the whole chain, so that the extra flag is
	// what gets refused. In the last row the signal is at fault: CL_SHARE_VM with signal 0
	// succeeds in other tests.
	const struct {
		u64 flags;
		int exit_signal;
		int err;
	} cases[] = {
	    {CL_THREAD | CL_SHARE_VM, 0, -EINVAL},
	    {CL_SHARE_SIGHAND, 0, -EINVAL},
	    {CL_NEWNS | CL_SHARE_FS, 0, -EINVAL},
	    {CL_NEWUSER | CL_SHARE_FS, 0, -EINVAL},
	    {CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_NEWPID, 0, -EINVAL},
	    {CL_PIDFD | CL_DETACHED, 0, -EINVAL},
	    {CL_AUTOREAP, SIGCHLD, -EINVAL},
	    {CL_NO_NEW_PRIVS | CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 0, -EINVAL},
	    {CL_PIDFD_AUTOKILL | CL_PIDFD, 0, -EINVAL},
	    {CL_SHARE_VM, 65, -EINVAL},
	};
	u32 before = task_count;
	for (const auto &c : cases)
		EXPECT_EQ(create(c.flags, c.exit_signal), c.err) << std::hex << c.flags;
	// Compared once after the whole table, so a count left behind by any row shows up here.
	EXPECT_EQ(task_count, before);
}

TEST_F(Fork, LegacyCallRefusesPidfdWithParentTid)
{
	// As in Linux's clone, the legacy call returns the pidfd through the parent-tid pointer, so
	// the two flags would claim the same user word.
	EXPECT_EQ(create_task_call(CL_PIDFD | CL_PARENT_SETTID, 0, 0x1000, 0, 0), -EINVAL);
}

TEST_F(Fork, PendingSignalRestartsTheCall)
{
	thread_flags_set(&init_task.thread_info, THREAD_SIGNAL_PENDING);
	// The flags are valid, so the pending signal alone causes the refusal. This error asks for the
	// call to be made again once the signal is dealt with, rather than reporting a failure.
	EXPECT_EQ(create(CL_SHARE_VM), -ERESTARTNOINTR);
	// A refused call must leave no entry on the creator's list.
	EXPECT_EQ(init_signal_state.multiprocess.first, nullptr);
}

TEST_F(Fork, KernelThreadIsLinkedNumberedAndCounted)
{
	// All counters are read before the creation, because the checks below are on differences: one
	// task, one leader, one fork, one process and one stack.
	u32 tasks = task_count, leaders = group_leader_count_read(), forks = fork_count;
	long users = procs();
	long stacks = global_node_page_state(NS_NR_KERNEL_STACK);
	int nr = kernel_thread_create(never_runs, nullptr, "worker-name-longer", 0);
	ASSERT_GT(nr, 0);
	task_struct *t = pid_find_task_in_current_ns(nr);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->pid, nr);
	EXPECT_EQ(t->tgid, nr);
	EXPECT_EQ(t->group_leader, t);
	EXPECT_EQ(t->real_parent, &init_task);
	// Children are appended, so the newest one is at the tail, which is the head's prev.
	EXPECT_EQ(init_task.children.prev, &t->sibling);
	// The 18 characters given are cut to 15, followed by the terminating null.
	EXPECT_STREQ(t->comm, "worker-name-lon");
	EXPECT_TRUE(t->flags & TASK_FLAG_KERNEL_THREAD);
	// The marker is the u32 at the stack's base, the end that a downward-growing stack reaches
	// last, so an overrun would overwrite it.
	EXPECT_EQ(*static_cast<u32 *>(task_stack_base(t)), TASK_STACK_END_MAGIC);
	EXPECT_NE(t->signal, init_task.signal);
	// The child has a signal record of its own, so the limits must have been filled in there: 8 <<
	// 20 is 8388608 bytes of stack.
	EXPECT_EQ(t->signal->rlim[RLIMIT_STACK].cur, 8ul << 20);
	EXPECT_EQ(t->signal->rlim[RLIMIT_NOFILE].max, 4096ul);
	EXPECT_EQ(pid_first_task(t->signal->pids[PIDTYPE_TGID], PIDTYPE_TGID), t);
	EXPECT_EQ(task_count, tasks + 1);
	EXPECT_EQ(group_leader_count_read(), leaders + 1);
	EXPECT_EQ(fork_count, forks + 1);
	EXPECT_EQ(procs(), users + 1);
	EXPECT_EQ(global_node_page_state(NS_NR_KERNEL_STACK),
		  stacks + long(THREAD_SIZE / PAGE_SIZE))
	    << "the new stack is charged";
}

TEST_F(Fork, TaskLimitRefusesEvenRootAndUnwindsEveryCount)
{
	u32 saved = task_limit;
	// With the limit equal to the current count, the very next creation is one too many.
	task_limit = task_count;
	u32 tasks = task_count;
	long users = procs();
	int usage = atomic_read(&init_cred.usage);
	long stacks = global_node_page_state(NS_NR_KERNEL_STACK);
	EXPECT_EQ(create(CL_SHARE_VM), -EAGAIN);
	// The limit is global; left lowered, it would make creations in later tests fail too.
	task_limit = saved;
	// Each count has its own undo step, so they are checked one by one: stack pages, tasks, the
	// user's processes and the credential references.
	EXPECT_EQ(global_node_page_state(NS_NR_KERNEL_STACK), stacks);
	EXPECT_EQ(task_count, tasks);
	EXPECT_EQ(procs(), users);
	EXPECT_EQ(atomic_read(&init_cred.usage), usage);
}

TEST_F(Fork, LateFailureGivesBackThePidNumber)
{
	/* No descriptor table here, so no pid file: the number taken before it is freed again. */
	int first = create(CL_SHARE_VM);
	ASSERT_GT(first, 0);
	// Read after the first creation, so it includes that child; the failed creation must return to
	// this value.
	long users = procs();
	EXPECT_EQ(create(CL_SHARE_VM | CL_PIDFD), -EMFILE);
	EXPECT_EQ(procs(), users);
	int next = create(CL_SHARE_VM);
	// With first at 10, the failed creation took 11 and gave it back, and the next child gets 12.
	EXPECT_EQ(next, first + 2); /* the cursor moved on; the freed number is not in use */
	EXPECT_EQ(find_pid_ns(first + 1, &init_pid_ns), nullptr);
}

TEST_F(Fork, ExtendedCallRecordChecks)
{
	// One byte more than the largest size tried successfully would need, so that the 4097-byte
	// case still names real memory; the alignment allows the cast to the record type below.
	alignas(8) unsigned char rec[4097] = {};
	task_create_args args;
	int pids[TASK_CREATE_MAX_PIDS];
	unsigned long at = reinterpret_cast<unsigned long>(rec);
	// 63 is one byte short of the 64-byte record accepted further down.
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 63), -EINVAL);
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 4097), -E2BIG);
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 96), 0);
	// A record longer than the known fields passes while its tail is zero. A non-zero byte at
	// offset 90 of 96 could be a field the kernel does not know, so it is refused rather than
	// ignored.
	rec[90] = 1;
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 96), -E2BIG);
	rec[90] = 0;

	auto *u = reinterpret_cast<task_create_user_args *>(rec);
	// The pointer is valid here, so the count of 33 is what gets refused.
	u->requested_pid_count = 33;
	u->requested_pids = at;
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 88), -EINVAL);
	// A pointer with a zero count is refused as well: the two fields must be set together. Both
	// are zero again before the next checks.
	u->requested_pid_count = 0;
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 88), -EINVAL);
	u->requested_pids = 0;

	// 256 needs a ninth bit and is refused by the copy already; 65 fits in eight bits and gets as
	// far as task_create.
	u->exit_signal_number = 256;
	EXPECT_EQ(task_create_user_args_copy(&args, pids, at, 64), -EINVAL);
	u->exit_signal_number = 65; /* passes the copy, refused at creation */
	ASSERT_EQ(task_create_user_args_copy(&args, pids, at, 64), 0);
	ASSERT_EQ(task_create_args_validate(&args), 0);
	EXPECT_EQ(task_create(&args), -EINVAL);
	u->exit_signal_number = 0;

	// The stack rows cover a length without a base, a range from 0xaf000000 to 0xb0000000 that is
	// refused although both fields are set, and a small range that passes.
	const struct {
		u64 flags;
		u64 stack, length;
		int err;
	} rules[] = {
	    {0x1, 0, 0, -EINVAL},        {CL_DETACHED, 0, 0, -EINVAL},
	    {1ull << 38, 0, 0, -EINVAL}, {CL_CLEAR_SIGHAND | CL_SHARE_SIGHAND, 0, 0, -EINVAL},
	    {0, 0, 4096, -EINVAL},       {0, 0xaf000000, 0x1000000, -EINVAL},
	    {0, 0x10000, 0x1000, 0},
	};
	for (const auto &r : rules) {
		u->flags = r.flags;
		u->stack_base = r.stack;
		u->stack_length = r.length;
		// The copy must accept every row; the rule itself is refused by the validation that
		// follows.
		ASSERT_EQ(task_create_user_args_copy(&args, pids, at, 64), 0);
		EXPECT_EQ(task_create_args_validate(&args), r.err) << std::hex << r.flags;
	}
	// Depends on the accepted row being the last in the table: 0x10000 + 0x1000 = 0x11000. A row
	// added after it would change args.
	EXPECT_EQ(args.stack, 0x11000ul); /* the top of the given stack */
}

TEST_F(Fork, CapgetReadsAnotherTasksSetsThroughItsPid)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	auto *c = const_cast<cred *>(child->real_cred);
	// Each 64-bit set is returned as two 32-bit words: 0x100000003 gives 3 in d[0] and, from bit
	// 32, 1 in d[1].
	c->cap_effective = 0x100000003ull;
	c->cap_permitted = 0x100000007ull;
	c->cap_inheritable = 0x1ull;
	capability_user_header h = {CAP_VERSION_3, child->pid};
	capability_user_data d[2] = {};
	ASSERT_EQ(capability_get_call(&h, d), 0);
	EXPECT_EQ(d[0].effective, 3u);
	EXPECT_EQ(d[0].permitted, 7u);
	EXPECT_EQ(d[0].inheritable, 1u);
	EXPECT_EQ(d[1].effective, 1u);
	h.pid = 30000;
	EXPECT_EQ(capability_get_call(&h, d), -ESRCH);
}

TEST_F(Fork, PidfdOpenChecks)
{
	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	task_struct *thread = make_thread_of(leader);
	ASSERT_NE(thread, nullptr);
	/* The checks before any file is made (the handle tests open real ones). */
	EXPECT_EQ(pidfd_open_call(leader->pid, 0x1), -EINVAL);
	// The cases go one step further each time: a real leader with a bad flag, an invalid number, a
	// number no task has, and a task that exists but does not lead its group.
	EXPECT_EQ(pidfd_open_call(0, 0), -EINVAL);
	EXPECT_EQ(pidfd_open_call(30000, 0), -ESRCH);
	EXPECT_EQ(pidfd_open_call(thread->pid, 0), -ENOENT) << "not a group leader";
	EXPECT_EQ(pidfd_get_fd_call(3, 0, 1), -EINVAL);
}

TEST_F(Fork, NamespaceRulesOfCreationAndUnsharing)
{
	u32 tasks = task_count;
	// Semaphore undo state refers to semaphores of the current IPC namespace, so it cannot be
	// shared with a child that gets a new one.
	EXPECT_EQ(create(CL_SHARE_VM | CL_NEWIPC | CL_SYSVSEM), -EINVAL);
	EXPECT_EQ(task_count, tasks);

	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	// The calls below act for this task. It is a global, so it must point to init_task again at
	// the end.
	host_current_task = leader;
	EXPECT_EQ(unshare_call(0), 0);
	EXPECT_EQ(unshare_call(0x1), -EINVAL) << "outside the allowed mask";
	// Gives the leader's process a second thread; the two refusals below are made in that state.
	task_struct *thread = make_child(CL_THREAD | CL_SHARE_SIGHAND);
	ASSERT_NE(thread, nullptr);
	EXPECT_EQ(unshare_call(CL_NEWUSER), -EINVAL) << "it implies CL_THREAD";
	EXPECT_EQ(unshare_call(CL_SHARE_VM), -EINVAL);
	host_current_task = &init_task;
}

// Goes through task_copy to get the task itself, where task_create gives a number. A failure comes
// back as an error pointer, so callers test with is_error_ptr before using it.
task_struct *copy_task(u64 flags, u32 options = 0)
{
	task_create_args args{};
	args.flags = flags;
	args.options = options;
	args.fn = TaskWorld::never_runs;
	return task_copy(nullptr, 0, -1, &args);
}

TEST_F(Fork, FileSystemContextIsSharedWithAReferenceOrCopied)
{
	task_fs_state *mine = init_task.fs;
	int users = mine->users;
	task_struct *shared = copy_task(CL_SHARE_FS);
	ASSERT_FALSE(is_error_ptr(shared));
	EXPECT_EQ(shared->fs, mine);
	EXPECT_EQ(shared->fs_lookup, mine);
	// One reference covers both fs and fs_lookup, although the two pointers name the same context.
	EXPECT_EQ(mine->users, users + 1);

	task_struct *copied = copy_task(0);
	ASSERT_FALSE(is_error_ptr(copied));
	EXPECT_NE(copied->fs, mine);
	EXPECT_EQ(copied->fs->users, 1);
	EXPECT_EQ(copied->fs->umask, mine->umask);
	// Copying takes no reference on the source; the extra one still belongs to the first child.
	EXPECT_EQ(mine->users, users + 1);

	/* A context an exec is using is not shared; a failed creation gives its reference back. */
	mine->in_exec = 1;
	EXPECT_EQ(ptr_error(copy_task(CL_SHARE_FS)), -EAGAIN);
	mine->in_exec = 0;
	EXPECT_EQ(ptr_error(copy_task(CL_SHARE_FS | CL_PIDFD)), -EMFILE);
	EXPECT_EQ(mine->users, users + 1);
}

TEST_F(Fork, HelperTakesTheContextOfProcessOne)
{
	task_struct *first = pid_ns_find_task(1, &init_pid_ns);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(first->fs, init_task.fs);
	// A umask that differs from init_task's shows which of the two contexts the helper was given.
	first->fs->umask = 0077;
	task_struct *helper = copy_task(0, TASK_CREATE_TAKE_INIT_FS);
	ASSERT_FALSE(is_error_ptr(helper));
	EXPECT_NE(helper->fs, first->fs);
	EXPECT_EQ(helper->fs->umask, 0077u);
	// The helper got a copy, so process 1 remains the one user of its context.
	EXPECT_EQ(first->fs->users, 1);
	first->fs->umask = init_task.fs->umask;

	EXPECT_EQ(ptr_error(copy_task(CL_SHARE_FS, TASK_CREATE_TAKE_INIT_FS)), -EINVAL);
	EXPECT_EQ(ptr_error(copy_task(CL_NEWNS, TASK_CREATE_TAKE_INIT_FS)), -EINVAL);
	/* Only a caller in the initial mount namespace may hand process 1's context on. */
	static mnt_namespace other{};
	// A local copy that differs just in its mount namespace. init_task must get its own pointer
	// back before this one goes out of scope.
	nsproxy elsewhere = init_nsproxy;
	elsewhere.mnt_ns = &other;
	nsproxy *saved = init_task.nsproxy;
	init_task.nsproxy = &elsewhere;
	EXPECT_EQ(ptr_error(copy_task(0, TASK_CREATE_TAKE_INIT_FS)), -EINVAL);
	init_task.nsproxy = saved;
}

TEST_F(Fork, RestartableSequenceKeptOnlyWithOwnMemory)
{
	rseq_state saved = init_task.rseq;
	init_task.rseq.area = 0x10000;
	init_task.rseq.length = 32;
	init_task.rseq.signature = 0x53053053;
	init_task.rseq.mode = RSEQ_MODE_BASE;
	init_task.rseq.last_cpu_id = 0;

	task_struct *own = copy_task(0);
	task_struct *sharing = copy_task(CL_SHARE_VM);
	// Put back after both copies, so that both saw the same registration, and before the
	// assertions, since a failing ASSERT leaves the test at once.
	init_task.rseq = saved;
	ASSERT_FALSE(is_error_ptr(own));
	ASSERT_FALSE(is_error_ptr(sharing));
	EXPECT_EQ(own->rseq.area, 0x10000u);
	EXPECT_EQ(own->rseq.signature, 0x53053053u);
	EXPECT_EQ(own->rseq.mode, RSEQ_MODE_BASE);
	// With shared memory, address 0x10000 is the creator's own area, and two threads must not use
	// one area. The child with its own memory has a separate area at that address and keeps the
	// registration.
	EXPECT_EQ(sharing->rseq.area, 0u);
	EXPECT_EQ(sharing->rseq.mode, RSEQ_MODE_NONE);
	EXPECT_EQ(sharing->rseq.last_cpu_id, RSEQ_CPU_ID_UNINITIALISED);
}

TEST_F(Fork, NoNewPrivilegesIsInheritedAndCanBeAsked)
{
	task_struct *plain = copy_task(CL_SHARE_VM);
	task_struct *asked = copy_task(CL_SHARE_VM | CL_NO_NEW_PRIVS);
	ASSERT_FALSE(is_error_ptr(plain));
	ASSERT_FALSE(is_error_ptr(asked));
	EXPECT_FALSE(task_no_new_privileges(plain));
	EXPECT_TRUE(task_no_new_privileges(asked));
	host_current_task = asked;
	// Does not ask for the flag, so it can come from the creator alone.
	task_struct *grandchild = copy_task(CL_SHARE_VM);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(grandchild));
	EXPECT_TRUE(task_no_new_privileges(grandchild));
}

TEST_F(Fork, ExecStateIsSharedWithTheAddressSpaceElseCopied)
{
	// init_task uses a static record, so the test first makes a parent with a record of its own
	// that it can change.
	task_struct *parent = copy_task(0);
	ASSERT_FALSE(is_error_ptr(parent));
	ASSERT_NE(parent->exec_state, &init_task_exec_state);
	parent->exec_state->dumpable = DUMP_MODE_ROOT;
	host_current_task = parent;
	task_struct *sharing = copy_task(CL_SHARE_VM);
	task_struct *copied = copy_task(0);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(sharing));
	ASSERT_FALSE(is_error_ptr(copied));
	EXPECT_EQ(sharing->exec_state, parent->exec_state);
	// The parent and the sharing child make two; the copied child adds no reference here.
	EXPECT_EQ(refcount_read(&parent->exec_state->count), 2u);
	EXPECT_NE(copied->exec_state, parent->exec_state);
	EXPECT_EQ(exec_state_get_dumpable(copied), DUMP_MODE_ROOT);
}

/* What a signal descriptor's poller was woken with. */
void *hangup_key;
// Stores the key and takes the entry off its queue. list_del_init leaves the entry pointing to
// itself, which is what the list_empty check in the test relies on.
int note_hangup(wait_entry *entry, unsigned, int, void *key)
{
	hangup_key = key;
	list_del_init(&entry->link);
	return 1;
}

TEST_F(Fork, TheLastHandlerTableReferenceHangsUpItsSignalDescriptors)
{
	auto *sh = static_cast<sighand *>(kmem_cache_alloc(sighand_cache, GFP_KERNEL));
	ASSERT_NE(sh, nullptr);
	// Stands for two threads using the table. The wait queue is not set up here, so it has to come
	// ready from the cache.
	refcount_set(&sh->count, 2);
	wait_entry poller{};
	poller.wake_fn = note_hangup;
	add_wait_queue(&sh->signalfd_wqh, &poller);
	hangup_key = nullptr;
	sighand_put(sh);
	EXPECT_EQ(hangup_key, nullptr) << "another thread still uses the table";
	// Drops the last reference, so sh must not be used afterwards; the checks below look at the
	// key and the poller.
	sighand_put(sh);
	EXPECT_EQ(hangup_key, poll_key(POLL_EVENT_HUP | 0x4000))
	    << "hang-up with the queue-freed mark";
	EXPECT_TRUE(list_empty(&poller.link));
}

TEST_F(Fork, StackCacheKeepsTwoAndHandsThemOutInSlotOrder)
{
	(void)task_stack_cache_drain(0);
	alignas(8) static unsigned char a[16], b[16], c[16];
	EXPECT_TRUE(task_stack_cache_put(a));
	EXPECT_TRUE(task_stack_cache_put(b));
	// With both slots full the put is refused, and the stack stays with the caller.
	EXPECT_FALSE(task_stack_cache_put(c));
	// a was put first and comes out first; a last-in, first-out cache would give b here.
	EXPECT_EQ(task_stack_cache_take(), a);
	EXPECT_EQ(task_stack_cache_take(), b);
	EXPECT_EQ(task_stack_cache_take(), nullptr);
}

TEST_F(Fork, ExitedStacksFillTheCacheInSlotOrder)
{
	(void)task_stack_cache_drain(0);
	task_struct *dead[3];
	void *stacks[3];
	for (int i = 0; i < 3; i++) {
		dead[i] = make_child(0);
		ASSERT_NE(dead[i], nullptr);
		stacks[i] = task_stack_base(dead[i]);
	}
	for (int i = 0; i < 3; i++) {
		dead[i]->run_state = TASK_DEAD;
		task_stack_put(dead[i]);
		// The task loses its pointer at once, whether the stack was cached or is waiting to be
		// freed.
		EXPECT_EQ(task_stack_base(dead[i]), nullptr);
	}
	/* The first two went to the cache; the third waits for its grace period. */
	u32 saved = init_task.thread_info.preempt_count; /* the fixture's reader section */
	// A non-zero count marks a reader section, in which the grace period could not end. The
	// fixture's value goes back right after.
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = saved;
	// Declarators in one declaration are initialised from left to right, so first really is
	// created before second.
	task_struct *first = make_child(0), *second = make_child(0), *third = make_child(0);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	ASSERT_NE(third, nullptr);
	EXPECT_EQ(task_stack_base(first), stacks[0]) << "slot 0 first";
	EXPECT_EQ(task_stack_base(second), stacks[1]);
	EXPECT_EQ(*static_cast<u32 *>(task_stack_base(second)), TASK_STACK_END_MAGIC)
	    << "a cached stack is cleared and marked again";
	// The first two children emptied both slots, so a stack found here could only be the third
	// dead task's, put in after its grace period.
	EXPECT_EQ(task_stack_cache_take(), nullptr) << "the third was freed, not cached";
}

TEST_F(Fork, AddressSpaceForAnInspection)
{
	task_struct *kernel = make_child(0);
	task_struct *target = make_child(0);
	task_struct *stranger = make_child(0);
	ASSERT_NE(kernel, nullptr);
	ASSERT_NE(target, nullptr);
	ASSERT_NE(stranger, nullptr);
	mm_struct space{}; /* a stand-in: only its user count is touched */
	space.users = 1;

	// A kernel thread is refused even with a space set; below, with the flag cleared, the missing
	// space gives the same error.
	kernel->mm = &space;
	kernel->flags |= TASK_FLAG_KERNEL_THREAD;
	EXPECT_EQ(task_mm_acquire(kernel), nullptr);
	EXPECT_EQ(ptr_error(task_mm_get_checked(kernel, ACCESS_READ | ACCESS_REAL_IDS)), -ESRCH);
	kernel->flags &= ~TASK_FLAG_KERNEL_THREAD;
	kernel->mm = nullptr;
	EXPECT_EQ(ptr_error(task_mm_get_checked(kernel, ACCESS_READ | ACCESS_REAL_IDS)), -ESRCH);
	EXPECT_EQ(space.users, 1);

	/* Its own space needs no check; another user's needs the inspection rule. */
	stranger->mm = &space;
	target->mm = &space; /* shared, as threads share it */
	host_current_task = stranger;
	act_unprivileged();
	EXPECT_EQ(task_mm_get_checked(stranger, ACCESS_ATTACH | ACCESS_REAL_IDS), &space);
	EXPECT_EQ(space.users, 2);
	// The caller uses the same space as the target, so this counts as its own. Neither reference
	// is dropped, which makes 3 the base for the later check.
	EXPECT_EQ(task_mm_get_checked(target, ACCESS_ATTACH | ACCESS_REAL_IDS), &space);
	EXPECT_EQ(space.users, 3);
	// Without the space the caller no longer shares it with the target, so the same request now
	// has to pass the inspection rule.
	stranger->mm = nullptr;
	EXPECT_EQ(ptr_error(task_mm_get_checked(target, ACCESS_ATTACH | ACCESS_REAL_IDS)), -EACCES);
	EXPECT_EQ(ptr_error(task_mm_get_checked(target, ACCESS_READ | ACCESS_REAL_IDS)), -EACCES);
	EXPECT_EQ(space.users, 3) << "the references taken for the checks went back";
	host_current_task = &init_task;
	EXPECT_EQ(task_mm_get_checked(target, ACCESS_ATTACH | ACCESS_REAL_IDS), &space)
	    << "a privileged caller may";
	// The space is a local variable, so no task may still point to it when the test returns.
	target->mm = nullptr;
}

} // namespace
