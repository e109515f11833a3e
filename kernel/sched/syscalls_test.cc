/*
 * The scheduling system calls' bodies over kernel buffers behind the user
 * copy, called by a task of the fixture: the attribute record's sizes, the
 * legacy calls' checks, nice, the affinity calls, permission by the
 * initial namespace's capability, and membarrier.
 */
#include <cstring>

#include <norva/byteorder.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/mm_area.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>

#include <norva/interrupt.h>
#include <norva/radix-tree.h>
#include <norva/refcount.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "sched_fixture.h"
#include "sched_internal.h"

namespace
{

// The tests call the system calls as self, the running task, which has its own credentials and
// limits here so that a test can change either without touching init_cred. SetUp rebuilds them
// before each test.
struct SchedCalls : SchedFixture {
	cred creds;
	// A member rather than a local of one test, as creds.user_ns may still point here when that
	// test ends.
	user_namespace nested;
	/* No real-time priority and no nice raise without the capability. */
	static inline signal_state limits;
	task_struct *self = nullptr;

	/* The stop work goes onto the system work queue; nothing runs it on the host. */
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
	}

	void SetUp() override
	{
		SchedFixture::SetUp();
		creds = init_cred;
		self = start(0);
		// Both pointers lead to the same copy, so a change to creds is seen whichever of the two a
		// permission check reads.
		self->cred = self->real_cred = &creds;
		// limits is static and so outlives a test; wiping it keeps one test's values out of the
		// next.
		memset(static_cast<void *>(&limits), 0, sizeof(limits));
		// Start with no limit at all, so that of the resource limits just the two zeroed below can
		// refuse a request.
		for (auto &l : limits.rlim)
			l = {~0ul, ~0ul};
		limits.rlim[RLIMIT_RTPRIO] = {0, 0};
		limits.rlim[RLIMIT_NICE] = {0, 0};
		self->signal = &limits;
		// After this step self has to be the running task, because pid 0 in the calls below means
		// the caller.
		idle_step();
		ASSERT_EQ(host_current_task, self);
	}

	/* A record of the given size: policy, nice, and bytes beyond 56 set to tail. */
	static void record(u8 *buf, u32 size, u32 policy, s32 nice, u8 tail = 0)
	{
		// Clears 64 bytes whatever size says, so buf must have that much room even for a record of
		// 48.
		memset(buf, 0, 64);
		// The fields are big-endian words: size at offset 0, policy at 4, nice at 16. They go in
		// through memcpy because a u8 buffer has no alignment to rely on.
		be32 v = cpu_to_be32(size);
		memcpy(buf, &v, 4);
		v = cpu_to_be32(policy);
		memcpy(buf + 4, &v, 4);
		// A negative nice is stored in two's complement: -5 becomes the bytes ff ff ff fb.
		v = cpu_to_be32(u32(nice));
		memcpy(buf + 16, &v, 4);
		for (int i = 56; i < 64; i++)
			buf[i] = tail;
	}

	// Reads the size word back, which shows whether a call rewrote it.
	static u32 size_field(const u8 *buf)
	{
		be32 v;
		memcpy(&v, buf, 4);
		return be32_to_cpu(v);
	}
};

// A record refused for its size comes back with 56 in its size word, the size the kernel knows. An
// accepted one keeps what the caller wrote, even the 0 that is taken as 48.
TEST_F(SchedCalls, SetattrRecordSizes)
{
	struct {
		const char *what;
		u32 size;
		u8 tail;
		long result;
		u32 size_after;
	} cases[] = {
	    {"0 counts as 48", 0, 0, 0, 0},
	    {"47 is too small", 47, 0, -E2BIG, 56},
	    {"above 4096", 4097, 0, -E2BIG, 56},
	    {"64 with a zero tail", 64, 0, 0, 64},
	    {"64 with a non-zero tail", 64, 1, -E2BIG, 56},
	};
	for (auto &c : cases) {
		u8 buf[64];
		// With tail 1, bytes 56 to 63 are set, beyond the 56 known bytes; that alone turns the
		// accepted 64-byte record into -E2BIG.
		record(buf, c.size, POLICY_NORMAL, 5, c.tail);
		EXPECT_EQ(sched_setattr_call(0, buf, 0), c.result) << c.what;
		EXPECT_EQ(size_field(buf), c.size_after) << c.what;
		if (!c.result)
			EXPECT_EQ(nice_of_prio(self->base_prio), 5) << c.what;
	}
	u8 buf[64];
	// The record itself is valid, so each refusal below comes from the one bad argument: the
	// flags, the pid or the null pointer.
	record(buf, 48, POLICY_NORMAL, 0);
	EXPECT_EQ(sched_setattr_call(0, buf, 1), -EINVAL) << "flags must be 0";
	EXPECT_EQ(sched_setattr_call(-1, buf, 0), -EINVAL);
	EXPECT_EQ(sched_setattr_call(0, nullptr, 0), -EINVAL);
}

/* A requested slice is kept until a request without a runtime clears it. */
TEST_F(SchedCalls, CustomSliceIsClearedByARequestWithoutRuntime)
{
	sched_attr a = {};
	a.size = SCHED_ATTR_SIZE;
	a.policy = POLICY_NORMAL;
	// Each request is made twice to show that repeating it changes nothing. The last step shows
	// that a slice can be set again after it was cleared.
	struct {
		u64 runtime;
		u8 custom;
		u64 slice;
	} steps[] = {{3000000, 1, 3000000},
		     {3000000, 1, 3000000},
		     {0, 0, SCHED_BASE_SLICE_NS},
		     {0, 0, SCHED_BASE_SLICE_NS},
		     {2000000, 1, 2000000}};
	for (auto &s : steps) {
		a.runtime = s.runtime;
		EXPECT_EQ(sched_attr_set_nocheck(self, &a), 0) << s.runtime;
		EXPECT_EQ(self->se.slice_custom, s.custom) << s.runtime;
		EXPECT_EQ(self->se.slice, s.slice) << s.runtime;
	}
}

TEST_F(SchedCalls, GetattrReportsAndChecksFlags)
{
	ASSERT_EQ(sched_policy_set_nocheck(self, POLICY_FIFO, 42), 0);
	u8 buf[64];
	// Filling with 0xff makes untouched bytes visible: buf[60] can read 0 later only if the call
	// wrote there.
	memset(buf, 0xff, sizeof(buf));
	EXPECT_EQ(sched_getattr_call(0, buf, 64, 0), 0);
	// The caller offers 64 bytes but is told 56, the part that carries data.
	EXPECT_EQ(size_field(buf), 56u);
	be32 v;
	// The priority is the word at offset 20, right after nice.
	memcpy(&v, buf + 20, 4);
	EXPECT_EQ(be32_to_cpu(v), 42u);
	EXPECT_EQ(buf[60], 0) << "beyond 56 cleared";
	EXPECT_EQ(sched_getattr_call(0, buf, 64, 1), -EINVAL) << "dynamic only for deadline";
	// 47 is one byte below the smallest record, 48, the same lower bound as in SetattrRecordSizes.
	EXPECT_EQ(sched_getattr_call(0, buf, 47, 0), -EINVAL);
}

TEST_F(SchedCalls, LegacySetschedulerChecks)
{
	// The real-time policies take priorities 1 to 99 and the normal one just 0, so FIFO with 0 or
	// 100 fails and so does NORMAL with 5. Policies 4 and -1 are refused whatever the priority.
	// The last two cases go to round robin and back, leaving the task normal for what follows.
	struct {
		int policy;
		u32 prio;
		long result;
	} cases[] = {
	    {POLICY_FIFO, 0, -EINVAL},
	    {POLICY_NORMAL, 5, -EINVAL},
	    {POLICY_FIFO, 100, -EINVAL},
	    {4, 0, -EINVAL},
	    {-1, 0, -EINVAL},
	    {POLICY_ROUND_ROBIN, 7, 0},
	    {POLICY_NORMAL, 0, 0},
	};
	for (auto &c : cases) {
		be32 p = cpu_to_be32(c.prio);
		EXPECT_EQ(sched_setscheduler_call(0, c.policy, &p), c.result)
		    << c.policy << "/" << c.prio;
	}
	EXPECT_EQ(sched_setscheduler_call(0, POLICY_FIFO, nullptr), -EINVAL);
	task_struct *me = get_current();
	// Both values are set by hand so that the change to 0 and the return to the default can be
	// told apart.
	me->timer_slack_ns = me->default_timer_slack_ns = TIMER_SLACK_DEFAULT_NS;
	be32 p = cpu_to_be32(3);
	// The flag travels in the policy argument and comes back in the same way from
	// sched_getscheduler_call.
	EXPECT_EQ(sched_setscheduler_call(0, POLICY_FIFO | SCHED_POLICY_RESET_ON_FORK, &p), 0);
	EXPECT_EQ(sched_getscheduler_call(0), POLICY_FIFO | SCHED_POLICY_RESET_ON_FORK);
	be32 got;
	EXPECT_EQ(sched_getparam_call(0, &got), 0);
	EXPECT_EQ(be32_to_cpu(got), 3u);
	EXPECT_EQ(me->timer_slack_ns, 0u) << "real-time tasks sleep without slack";
	p = cpu_to_be32(0);
	EXPECT_EQ(sched_setscheduler_call(0, POLICY_NORMAL, &p), 0);
	EXPECT_EQ(me->timer_slack_ns, u64(TIMER_SLACK_DEFAULT_NS))
	    << "a fair task gets its default back";
	EXPECT_EQ(sched_get_priority_max_call(POLICY_ROUND_ROBIN), 99);
	EXPECT_EQ(sched_get_priority_min_call(POLICY_FIFO), 1);
	// Policy 7 exists but has no priority range, hence 0; policy 4 does not exist, hence -EINVAL.
	EXPECT_EQ(sched_get_priority_max_call(7), 0);
	EXPECT_EQ(sched_get_priority_min_call(4), -EINVAL);
}

TEST_F(SchedCalls, LateSetUpBindsTheInitThreadToEveryCpu)
{
	// Puts the task in the state to be undone: fixed affinity and an empty mask. On one CPU the
	// full mask is just bit 0, so 1 is expected for both mask and count.
	self->flags |= TASK_FLAG_FIXED_AFFINITY;
	self->allowed_cpus = 0;
	self->allowed_cpu_count = 0;
	sched_bind_init_thread(self);
	EXPECT_EQ(self->allowed_cpus, 1u);
	EXPECT_EQ(self->allowed_cpu_count, 1);
	EXPECT_FALSE(self->flags & TASK_FLAG_FIXED_AFFINITY);
}

TEST_F(SchedCalls, TheStopTaskKeepsItsPolicy)
{
	task_struct *stopper = &tasks[3]; /* never queued: the stop class would pick it */
	stopper->policy = POLICY_NORMAL;
	// Being named here is enough for the refusal; the task needs no other preparation.
	sched_run_queue.stop_task = stopper;
	EXPECT_EQ(sched_policy_set_nocheck(stopper, POLICY_FIFO, 10), -EINVAL);
	EXPECT_EQ(stopper->policy, unsigned(POLICY_NORMAL));
	// The run queue is shared by the tests and the stop class picks through this pointer, so it
	// must not stay set.
	sched_run_queue.stop_task = nullptr;
}

TEST_F(SchedCalls, NiceIncrementsClamp)
{
	// The cases build on each other, so their order matters: -100 stops at -20, 100 then stops at
	// 19, -3 gives 16, and 0 leaves 16.
	struct {
		int increment, nice;
	} cases[] = {{-100, -20}, {100, 19}, {-3, 16}, {0, 16}};
	for (auto &c : cases) {
		EXPECT_EQ(sched_nice_call(c.increment), 0) << c.increment;
		EXPECT_EQ(nice_of_prio(self->base_prio), c.nice) << c.increment;
		// Nothing boosts the task, so its effective priority has to follow the nice value too.
		EXPECT_EQ(self->prio, prio_of_nice(c.nice));
	}
}

TEST_F(SchedCalls, RealTimeNeedsTheInitialNamespacesCapability)
{
	/* Root of a nested user namespace: every capability there, none in the initial one. */
	nested = {};
	// The parent link and level place the namespace one step below the initial one.
	nested.parent = &init_user_ns;
	nested.level = 1;
	nested.owner = init_cred.euid;
	creds.user_ns = &nested;
	be32 p = cpu_to_be32(10);
	EXPECT_EQ(sched_setscheduler_call(0, POLICY_FIFO, &p), -EPERM);
	// A refused request must leave the policy as it was.
	EXPECT_EQ(self->policy, unsigned(POLICY_NORMAL));
	u8 buf[64];
	record(buf, 48, POLICY_NORMAL, -5);
	EXPECT_EQ(sched_setattr_call(0, buf, 0), -EPERM) << "lowering nice";
	record(buf, 48, POLICY_NORMAL, 5);
	EXPECT_EQ(sched_setattr_call(0, buf, 0), 0) << "raising nice needs nothing";
	// Only the namespace changes; the capability sets stay the same. The request refused above now
	// passes, so it was the namespace that decided.
	creds.user_ns = &init_user_ns;
	EXPECT_EQ(sched_setscheduler_call(0, POLICY_FIFO, &p), 0);
	// Real-time priority 10 is stored inverted: 99 - 10 = 89.
	EXPECT_EQ(self->prio, 89);
}

// Both hooks let the caller act when the target's permitted set lies within its own, or when it
// holds the nice right in the target's namespace. For example, 0x3 against 0x1 passes by the first
// rule, while 0x1 against 0x3 lacks bit 1 and needs the second.
TEST_F(SchedCalls, CapabilityHooksGuardOtherTasks)
{
	cred other = init_cred;
	task_struct *t = start(1);
	t->cred = t->real_cred = &other;
	nested = {};
	nested.parent = &init_user_ns;
	nested.level = 1;
	// The caller's euid is copied from init_cred as well, so it owns this namespace and holds the
	// nice right there despite its small set.
	nested.owner = init_cred.euid;
	struct {
		const char *what;
		capability_set mine, theirs;
		user_namespace *their_ns;
		int result;
	} cases[] = {
	    {"their set within ours", 0x3, 0x1, &init_user_ns, 0},
	    {"more than ours, we hold the nice right", init_cred.cap_permitted, ~0ull,
	     &init_user_ns, 0},
	    {"more than ours, no nice right", 0x1, 0x3, &init_user_ns, -EPERM},
	    {"more than ours, in a namespace we own", 0x1, 0x3, &nested, 0},
	};
	for (auto &c : cases) {
		creds.cap_permitted = c.mine;
		creds.cap_effective = c.mine;
		other.cap_permitted = c.theirs;
		other.user_ns = c.their_ns;
		EXPECT_EQ(commoncap_task_setscheduler(t), c.result) << c.what;
		EXPECT_EQ(commoncap_task_setnice(t, 0), c.result) << c.what;
	}
	EXPECT_EQ(commoncap_task_setscheduler(self), 0) << "a task over itself";
	creds = init_cred;
}

TEST_F(SchedCalls, AffinityCalls)
{
	be32 mask = cpu_to_be32(0);
	// Success returns the number of bytes written, not the length given: the mask is one 32-bit
	// word, so 8 gives 4 as well. Lengths that cannot hold the word fail.
	struct {
		unsigned len;
		long result;
	} get_cases[] = {{2, -EINVAL}, {0, -EINVAL}, {8, 4}, {4, 4}};
	for (auto &c : get_cases)
		EXPECT_EQ(sched_getaffinity_call(0, c.len, &mask), c.result) << c.len;
	EXPECT_EQ(be32_to_cpu(mask), 1u);
	be32 none = cpu_to_be32(0), cpu0 = cpu_to_be32(1);
	EXPECT_EQ(sched_setaffinity_call(0, 4, &none), -EINVAL) << "no CPU left";
	EXPECT_EQ(sched_setaffinity_call(0, 4, &cpu0), 0);
	ASSERT_TRUE(self->user_allowed_cpus);
	EXPECT_EQ(*self->user_allowed_cpus, 1u) << "the user's mask is kept";
	EXPECT_EQ(sched_setaffinity_call(0, 2, &cpu0), -EINVAL)
	    << "two bytes of a big-endian word hold no CPU 0";
	self->flags |= TASK_FLAG_FIXED_AFFINITY;
	EXPECT_EQ(sched_setaffinity_call(0, 4, &cpu0), -EINVAL);
	self->flags &= ~TASK_FLAG_FIXED_AFFINITY;
	// Drops the mask that the successful call above left on the task.
	sched_release_user_cpus(self);
}

TEST_F(SchedCalls, PlacementCallsOnOneCpu)
{
	// 0x6 names CPUs 1 and 2, neither of which exists here.
	u32 same = 1, none_that_exist = 0x6;
	EXPECT_EQ(set_cpus_allowed_ptr(self, &same), 0) << "the mask in force: nothing to do";
	EXPECT_EQ(set_cpus_allowed_ptr(self, &none_that_exist), -EINVAL);
	EXPECT_EQ(self->allowed_cpus, 1u) << "unchanged";
	EXPECT_EQ(sched_select_cpu(self, 0, WAKE_PLAIN), 0);

	task_struct *t = &tasks[1];
	host_current_task = &boot_task;
	(void)start(1);
	host_current_task = self;
	/* Off the processor and the queue, as a sleeper the tracer waits for. */
	u8 queued = t->queue_state;
	t->queue_state = 0;
	t->run_state = TASK_UNINTERRUPTIBLE;
	t->nvcsw = 5;
	// The result is the switch count 5 with bit 31 set, which keeps a match apart from the 0 of a
	// mismatch even when the count is 0.
	EXPECT_EQ(sched_wait_task_inactive(t, TASK_UNINTERRUPTIBLE), long(0x80000005ul));
	EXPECT_EQ(sched_wait_task_inactive(t, TASK_INTERRUPTIBLE), 0) << "no longer matching";
	t->saved_run_state = TASK_INTERRUPTIBLE;
	t->run_state = TASK_RUNNING;
	t->queue_state = 1;
	// Neither the running state nor the saved one is TASK_STOPPED, so the answer is 0 although the
	// task is marked as queued.
	EXPECT_EQ(sched_wait_task_inactive(t, TASK_STOPPED), 0);
	t->saved_run_state = TASK_RUNNING;
	t->queue_state = queued;
}

TEST_F(SchedCalls, MigrateDisableNests)
{
	sched_run_queue.pinned_count = 0;
	migrate_disable();
	migrate_disable();
	EXPECT_EQ(self->migrate_off_count, 2);
	// The run queue counts pinned tasks, not nesting: two disables by one task add 1.
	EXPECT_EQ(sched_run_queue.pinned_count, 1u);
	/* Switched out while disabled: held to its CPU's one-CPU mask. */
	sched_migrate_disable_switch(self);
	// allowed_cpus_ref points at the mask in force; when it is not the task's own mask, the task
	// is being held.
	EXPECT_NE(self->allowed_cpus_ref, &self->allowed_cpus);
	migrate_enable();
	EXPECT_NE(self->allowed_cpus_ref, &self->allowed_cpus) << "the inner enable keeps it";
	EXPECT_EQ(sched_run_queue.pinned_count, 1u);
	migrate_enable();
	EXPECT_EQ(self->allowed_cpus_ref, &self->allowed_cpus);
	EXPECT_EQ(self->migrate_off_count, 0);
	EXPECT_EQ(sched_run_queue.pinned_count, 0u);
}

TEST_F(SchedCalls, MigrateEnableQueuesThePushAndCompletesAPendingMove)
{
	// A known count of 1 makes the reference taken by the push visible as 2.
	refcount_set(&self->usage, 1);
	sched_pending_move kept = {}, done = {};
	completion_init(&kept.wait);
	completion_init(&done.wait);
	kept.stop_pending = 1;

	/* A record whose stop work is pending stays; no push was asked for. */
	migrate_disable();
	sched_migrate_disable_switch(self);
	self->pending_move = &kept;
	migrate_enable();
	EXPECT_EQ(self->pending_move, &kept);
	EXPECT_FALSE(completion_done(&kept.wait));
	EXPECT_EQ(sched_run_queue.push_in_progress, 0);

	/* A push request and a record without stop work: the push is queued, the record completed.
	 */
	migrate_disable();
	sched_migrate_disable_switch(self);
	self->move_flags = 1;
	self->pending_move = &done;
	migrate_enable();
	EXPECT_EQ(self->pending_move, nullptr);
	EXPECT_TRUE(completion_done(&done.wait));
	EXPECT_EQ(sched_run_queue.push_in_progress, 1);
	EXPECT_EQ(refcount_read(&self->usage), 2u) << "the push holds the task";
	EXPECT_EQ(work_busy(&sched_push_work.work), 1u) << "queued";

	/* A second migrate-enable while the push is in flight queues nothing more. */
	migrate_disable();
	sched_migrate_disable_switch(self);
	self->move_flags = 1;
	migrate_enable();
	// Still one extra reference, since one queued push drops just one when it runs.
	EXPECT_EQ(refcount_read(&self->usage), 2u);
	EXPECT_EQ(self->move_flags, 1u) << "left for the push in flight";

	/* Run it as the worker would: the task may run anywhere now, so the request is cleared. */
	ASSERT_TRUE(cancel_work(&sched_push_work.work));
	sched_push_work.work.func(&sched_push_work.work);
	EXPECT_EQ(self->move_flags & 1u, 0u);
	EXPECT_EQ(sched_run_queue.push_in_progress, 0);
	EXPECT_EQ(refcount_read(&self->usage), 1u);

	/* Run while migration is disabled again: the request comes back for the next enable. */
	refcount_set(&self->usage, 2);
	sched_run_queue.push_in_progress = 1;
	migrate_disable();
	sched_push_work.work.func(&sched_push_work.work);
	EXPECT_EQ(self->move_flags & 1u, 1u);
	EXPECT_EQ(refcount_read(&self->usage), 1u);
	sched_migrate_disable_switch(self);
	migrate_enable();
	EXPECT_EQ(sched_run_queue.push_in_progress, 1) << "queued again";
	ASSERT_TRUE(cancel_work(&sched_push_work.work));
	sched_push_work.work.func(&sched_push_work.work);
	EXPECT_EQ(self->move_flags, 0u);
	self->pending_move = nullptr;

	/* Only CPU 0 takes stop work. */
	sched_stop_work other;
	EXPECT_FALSE(sched_stop_work_queue(
	    1, [](void *) {}, nullptr, &other));
}

TEST_F(SchedCalls, Membarrier)
{
	mm_struct mm = {};
	self->mm = &mm;
	// The cases share one mm and their order matters: a private command fails with -EPERM until
	// its registration has run. Registering twice is harmless, and the query of registrations
	// comes before the RSEQ one, so it reports the private one alone. Flags 1 is accepted for RSEQ
	// but gives -EINVAL elsewhere.
	struct {
		int cmd;
		unsigned flags;
		int result;
	} cases[] = {
	    {MEMBARRIER_QUERY, 0, 0x3ff},
	    {MEMBARRIER_PRIVATE_EXPEDITED, 0, -EPERM},
	    {MEMBARRIER_REGISTER_PRIVATE_EXPEDITED, 0, 0},
	    {MEMBARRIER_REGISTER_PRIVATE_EXPEDITED, 0, 0},
	    {MEMBARRIER_PRIVATE_EXPEDITED, 0, 0},
	    {MEMBARRIER_GET_REGISTRATIONS, 0, MEMBARRIER_REGISTER_PRIVATE_EXPEDITED},
	    {MEMBARRIER_PRIVATE_EXPEDITED_RSEQ, 1, -EPERM},
	    {MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_RSEQ, 0, 0},
	    {MEMBARRIER_PRIVATE_EXPEDITED_RSEQ, 1, 0},
	    {MEMBARRIER_PRIVATE_EXPEDITED, 1, -EINVAL},
	    {MEMBARRIER_PRIVATE_EXPEDITED_SYNC_CORE, 0, -EPERM},
	    {MEMBARRIER_GLOBAL, 0, 0},
	    {3, 0, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(membarrier_syscall(c.cmd, c.flags, 0), c.result)
		    << c.cmd << "/" << c.flags;
	// The registrations went into the mm; the run queue has to hold the same bits for the running
	// task.
	EXPECT_EQ(sched_run_queue.barrier_state, mm.membarrier_state) << "copied to the queue";
	membarrier_exec_reset(&mm);
	EXPECT_EQ(mm.membarrier_state, 0u);
	// mm is a local, so the task must not keep pointing at it.
	self->mm = nullptr;
}

} // namespace
