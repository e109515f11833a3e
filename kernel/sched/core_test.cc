/*
 * The scheduler core and the fair class, with every task driven from the
 * test's own stack: the register switch only makes the next task current,
 * and the code that goes on after it is the caller's.
 */
#include <algorithm>
#include <vector>

#include <norva/bug.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/sched_classes.h>
#include <norva/task_create.h>

#include <norva/errno.h>
#include <norva/timekeeping.h>

#include "../../arch/powerpc/kernel/fake_task_test.h"
#include "../../lib/printk_capture.h"
#include "sched_fixture.h"

#include "../time/fake_clocks.h"

namespace
{

using SchedCore = SchedFixture;

// The idle task's count of 1 is the one the idle loop holds. Later tests rely on it: after a fake
// switch back to idle they add a count by hand to reach this state again.
TEST_F(SchedCore, BootMakesTheIdleTask)
{
	EXPECT_STREQ(boot_task.comm, "swapper/0");
	EXPECT_EQ(sched_run_queue.idle_task, &boot_task);
	EXPECT_EQ(boot_task.thread_info.preempt_count, 1u);
	EXPECT_EQ(boot_task.flags & (TASK_FLAG_KERNEL_THREAD | TASK_FLAG_FIXED_AFFINITY),
		  TASK_FLAG_KERNEL_THREAD | TASK_FLAG_FIXED_AFFINITY);
	EXPECT_EQ(boot_task.class_ops, idle_class);
}

TEST_F(SchedCore, NewTaskPreemptsIdleAndRuns)
{
	task_struct *a = start(0);
	EXPECT_TRUE(task_thread_flag(&boot_task, THREAD_RESCHED)) << "a fair task preempts idle";
	EXPECT_EQ(a->se.avg.load_avg, 1024u) << "a new task's load as if always queued";
	EXPECT_EQ(a->se.avg.util_avg, 512u) << "half the free capacity of an idle queue";
	EXPECT_EQ(a->se.avg.runnable_avg, 512u);
	// The start only requests the switch; it happens here. Afterwards the request flag is clear,
	// exactly one switch has been counted, and the new task has neither a preempt count nor
	// interrupts left off.
	idle_step();
	EXPECT_EQ(host_current_task, a);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_EQ(sched_run_queue.nr_switches, 1u);
	EXPECT_FALSE(task_thread_flag(&boot_task, THREAD_RESCHED));
	EXPECT_TRUE(arch_irqs_disabled_flags(host_msr) == false);
}

/* The queue holds one reference per listed task; the safe form hands over the caller's. */
TEST_F(SchedCore, WakeQueueReferences)
{
	task_struct *t = start(0);
	ASSERT_EQ(refcount_read(&t->usage), 1);
	DEFINE_WAKE_QUEUE(q);
	wake_queue_add(&q, t);
	EXPECT_EQ(refcount_read(&t->usage), 2);
	wake_queue_add(&q, t);
	EXPECT_EQ(refcount_read(&t->usage), 2) << "already listed: no second reference";
	// The extra reference briefly makes three: the test's own, the queue's and this one. The safe
	// add must consume the third even though it lists nothing, or the task would leak a reference.
	task_get(t);
	wake_queue_add_safe(&q, t);
	EXPECT_EQ(refcount_read(&t->usage), 2) << "already listed: the caller's is dropped";
	wake_queue_wake_all(&q);
	EXPECT_EQ(refcount_read(&t->usage), 1);
	// The link has to be null again after the wake-up, because it is what marks a task as listed.
	// With a stale link the add below would count as a repeat and take no new entry.
	EXPECT_EQ(t->wake_queue_link, nullptr);

	task_get(t);
	wake_queue_add_safe(&q, t);
	EXPECT_EQ(refcount_read(&t->usage), 2) << "the caller's became the queue's";
	wake_queue_wake_all(&q);
	EXPECT_EQ(refcount_read(&t->usage), 1);
}

TEST_F(SchedCore, WakeMasks)
{
	// Each row gives the two states before the wake, the mask used, and the states expected after
	// it. A match on the saved state alone still reports a wake but resets only the saved state,
	// since the task was not sleeping in its run state. A killable sleep matches the normal mask
	// because it contains the uninterruptible bit.
	struct {
		const char *what;
		u32 state, saved, mask;
		bool woken;
		u32 state_after, saved_after;
	} cases[] = {
	    {"no match", TASK_UNINTERRUPTIBLE, 0, TASK_INTERRUPTIBLE, false, TASK_UNINTERRUPTIBLE,
	     0},
	    {"only the saved state", TASK_RUNNING, TASK_UNINTERRUPTIBLE, TASK_NORMAL, true,
	     TASK_RUNNING, TASK_RUNNING},
	    {"killable by the normal mask", TASK_KILLABLE, 0, TASK_NORMAL, true, TASK_RUNNING, 0},
	    {"freezable interruptible", TASK_INTERRUPTIBLE | TASK_FREEZABLE, 0, TASK_NORMAL, true,
	     TASK_RUNNING, 0},
	};
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	for (auto &c : cases) {
		/* Woken before schedule: the task is still queued and only turns running. */
		host_current_task = &boot_task;
		// With the idle task as current, this is a wake-up of another task and not of the caller
		// itself. The task was never switched out, so it must stay queued in every row, including
		// the one that does not match.
		a->run_state = c.state;
		a->saved_run_state = c.saved;
		EXPECT_EQ(sched_wake_task(a, c.mask, 0), c.woken) << c.what;
		EXPECT_EQ(a->run_state, c.state_after) << c.what;
		EXPECT_EQ(a->saved_run_state, c.saved_after) << c.what;
		EXPECT_EQ(a->queue_state, 1) << c.what;
		// Puts the task back as a running current task, so that no state from this row reaches the
		// next one.
		host_current_task = a;
		a->run_state = TASK_RUNNING;
	}
}

TEST_F(SchedCore, SleepAndWakeSwitchesBack)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	a->run_state = TASK_UNINTERRUPTIBLE;
	// The task is current and not running, so this call dequeues it, counts a voluntary switch
	// and, as the sleep is uninterruptible, adds one to the queue's uninterruptible count. The
	// wake-up below must take that one back.
	schedule();
	EXPECT_EQ(host_current_task, &boot_task) << "nothing else runnable: idle";
	/* The fake switch returned into a's schedule(); the idle loop holds one count. */
	preempt_count_add(1);
	EXPECT_EQ(a->queue_state, 0);
	EXPECT_EQ(a->nvcsw, 1u);
	EXPECT_EQ(sched_run_queue.nr_uninterruptible, 1);
	host_sched_clock_ns += 100000;
	EXPECT_TRUE(wake_up_process(a));
	// The first wake-up already set the state to running, which matches no sleeping state, so a
	// repeat reports false and must not queue the task or change the counters a second time.
	EXPECT_FALSE(wake_up_process(a)) << "already running";
	EXPECT_EQ(sched_run_queue.nr_uninterruptible, 0);
	EXPECT_EQ(a->queue_state, 1);
	EXPECT_TRUE(task_thread_flag(&boot_task, THREAD_RESCHED));
	schedule_from_idle();
	EXPECT_EQ(host_current_task, a);
	EXPECT_EQ(preempt_count(), 1) << "back inside a's schedule(), which drops it";
	preempt_count_sub(1);
}

TEST_F(SchedCore, KillableSleepWithSigkillIsNotDequeued)
{
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	host_sched_clock_ns += 5000000; /* a is well ahead: b is picked */
	a->run_state = TASK_KILLABLE;
	thread_flags_set(&a->thread_info, THREAD_SIGNAL_PENDING);
	// Signal n is bit n - 1 of the set, so 0x100 is bit 8, signal 9 (SIGKILL). Both the thread
	// flag and the pending bit are set before the task tries to sleep.
	a->pending.signal.sig[0] = 0x100;
	// A fatal signal turns the sleep back into a running state, so the task stays queued and can
	// run again to die. It still loses the processor here, because the 5 ms it ran put it behind
	// the other task in the choice.
	schedule();
	EXPECT_EQ(host_current_task, b);
	EXPECT_EQ(a->run_state, u32(TASK_RUNNING));
	EXPECT_EQ(a->queue_state, 1);
	EXPECT_FALSE(a->sched_blocked);
	EXPECT_EQ(a->nvcsw, 1u) << "counts as voluntary";
	EXPECT_EQ(a->nivcsw, 0u);
}

TEST_F(SchedCore, KillableSleepWithOtherSignalSleeps)
{
	task_struct *a = start(0);
	idle_step();
	a->run_state = TASK_KILLABLE;
	thread_flags_set(&a->thread_info, THREAD_SIGNAL_PENDING);
	// 0x4 is bit 2, signal 3, which a killable sleep does not react to. The same flag is set as in
	// the test above, so the flag alone must not keep the task awake: here it is dequeued and
	// counted as uninterruptible.
	a->pending.signal.sig[0] = 0x4;
	schedule();
	EXPECT_EQ(host_current_task, &boot_task);
	EXPECT_EQ(a->queue_state, 0);
	EXPECT_EQ(sched_run_queue.nr_uninterruptible, 1);
}

TEST_F(SchedCore, LazyRequests)
{
	/* On the idle task a lazy request is a full one. */
	resched_current_lazy(&sched_run_queue);
	EXPECT_TRUE(task_thread_flag(&boot_task, THREAD_RESCHED));
	// Cleared by hand so that the request seen by the next steps comes from starting the new task
	// and not from the lazy call.
	thread_flags_clear(&boot_task.thread_info, THREAD_RESCHED);

	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	resched_current_lazy(&sched_run_queue);
	EXPECT_TRUE(task_thread_flag(a, THREAD_RESCHED_LAZY));
	EXPECT_FALSE(task_thread_flag(a, THREAD_RESCHED));
	// The switch count is compared instead of the current task, because with one runnable task a
	// needless reschedule could pick the same task again.
	unsigned long switches = host_switch_count();
	preempt_schedule();
	EXPECT_EQ(host_switch_count(), switches) << "a lazy-only request is ignored";
	// The tick is what bounds a lazy request: a task that never gives up the processor by itself
	// gets the full flag at the next tick, which the preemption paths do act on.
	sched_tick_event();
	EXPECT_TRUE(task_thread_flag(a, THREAD_RESCHED)) << "the tick upgrades it";
}

TEST_F(SchedCore, TickPreemptsBusyTaskForAnotherWithin2ms)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	task_struct *b = start(1);
	EXPECT_EQ(host_current_task, a);
	int ticks = 0;
	// Each pass is one 1 ms tick, and the task must lose the processor by the second. The limit of
	// 10 only ends the loop when no preemption happens, so that the checks below fail instead of
	// the test hanging.
	while (host_current_task == a && ticks < 10) {
		host_sched_clock_ns += 1000000;
		sched_tick_event();
		ticks++;
		/* Interrupt return: preempt when the full request is set. */
		if (resched_pending()) {
			// Preemption from an interrupt is entered with interrupts off and must return with
			// them off, as the checks after the call demand. The request flag must be gone from
			// whichever task is now current.
			arch_local_irq_disable();
			preempt_schedule_from_irq();
			EXPECT_TRUE(arch_irqs_disabled_flags(host_msr));
			EXPECT_FALSE(task_thread_flag(host_current_task, THREAD_RESCHED));
			arch_local_irq_enable();
			if (host_current_task == b)
				preempt_count_sub(1); /* b leaves its fork return */
		}
	}
	EXPECT_EQ(host_current_task, b);
	EXPECT_LE(ticks, 2);
	// The switch was forced, so it counts as involuntary, and the preempted task stays queued
	// because it was still running.
	EXPECT_EQ(a->nivcsw, 1u);
	EXPECT_EQ(a->queue_state, 1);
}

/* Reported with the module list unless an oops is being printed; repaired either way. */
TEST_F(SchedCore, SchedulingWhileAtomicRepairsTheCount)
{
	// The second pass uses another task, since the first one is left asleep by its own pass.
	for (bool in_oops : {false, true}) {
		printk_capture cap;
		task_struct *a = start(in_oops ? 1 : 0);
		idle_step();
		if (in_oops)
			oops_report_begin();
		// This count of 1 is the fault being provoked. Entering the scheduler adds its own, which
		// gives the 0x00000002 in the expected message.
		preempt_count_add(1);
		a->run_state = TASK_UNINTERRUPTIBLE;
		unsigned warnings = warn_count_read();
		schedule();
		if (in_oops)
			oops_report_end();
		EXPECT_EQ(host_current_task, &boot_task) << "the switch goes on";
		std::string line = "BUG: scheduling while atomic: /" + std::to_string(a->pid) +
				   "/0x00000002\nModules linked in:\n";
		EXPECT_EQ(cap.contains(line.c_str()), !in_oops) << cap.text();
		// Adds 1 in the plain pass and 0 during the oops, so an oops that itself schedules does
		// not raise the warning count.
		EXPECT_EQ(warn_count_read(), warnings + !in_oops) << "counted as a warning";
		EXPECT_EQ(a->thread_info.preempt_count, 2u)
		    << "forced to 1 before the switch, 2 inside";
	}
	// The taint comes from the plain pass and stays set through the second one.
	EXPECT_TRUE(taint_test(TAINT_WARN));
}

// Writes the panic message to stderr, where the death test looks for its pattern. The brackets
// mark both ends, so a longer or shorter message would not match.
int print_panic_message(notifier_entry *, unsigned long, void *msg)
{
	fprintf(stderr, "[%s]\n", static_cast<const char *>(msg));
	return 0;
}

TEST_F(SchedCore, SchedulingWhileAtomicHonoursPanicOnWarn)
{
	static notifier_entry n = {print_panic_message, nullptr, 0};
	task_struct *a = start(0);
	idle_step();
	// The statement runs in a child process, so the notifier, the panic settings and the raised
	// preempt count do not reach the tests that follow.
	EXPECT_DEATH(
	    {
		    (void)atomic_notifier_chain_add(&panic_notifiers, &n);
		    panic_timeout = 0;
		    panic_on_warn = 1;
		    preempt_count_add(1);
		    a->run_state = TASK_UNINTERRUPTIBLE;
		    schedule();
	    },
	    "\\[scheduling while atomic: panic_on_warn set ...\\]");
	a->run_state = TASK_RUNNING;
}

TEST_F(SchedCore, CorruptedCountAfterASwitchIsRepaired)
{
	printk_capture cap;
	task_struct *a = start(0);
	// A task that is switched to for the first time is expected to arrive with a count of 2. The 5
	// is planted before the switch, so it is found by the code that finishes the switch on the new
	// task's side.
	a->thread_info.preempt_count = 5;
	strcpy(a->comm, "victim");
	// Called directly instead of through the idle step, so that the count right after the switch
	// can be read before the last 1 is dropped.
	schedule_from_idle();
	EXPECT_EQ(host_current_task, a);
	EXPECT_TRUE(cap.contains("corrupted preempt_count: victim/100/0x5\n")) << cap.text();
	EXPECT_EQ(a->thread_info.preempt_count, 1u) << "set to 2, then the lock dropped";
	preempt_count_sub(1);
}

TEST_F(SchedCore, RatiosYieldAndCondResched)
{
	// The first argument is the period and the second the runtime. A zero period gives 0 instead
	// of a division by zero, an unlimited runtime gives the full 1 << 20, and 250 of 1000 gives a
	// quarter of that, 1 << 18.
	EXPECT_EQ(sched_to_ratio(0, 5), 0u);
	EXPECT_EQ(sched_to_ratio(1000, ~0ull), 1u << 20);
	EXPECT_EQ(sched_to_ratio(1000, 250), 1u << 18);

	task_struct *a = start(0);
	idle_step();
	EXPECT_EQ(sched_yield_to(a, false), -ESRCH) << "only one runnable task";
	host_sched_clock_ns += 300000;
	// No tick ran after the clock moved, so the 300000 ns can only be there if the call itself
	// charges the running task up to now.
	EXPECT_EQ(sched_task_runtime(a), 300000u) << "brought up to date while running";

	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	EXPECT_EQ(__cond_resched_lock(&lock), 0) << "no request";
	task_struct *b = start(1);
	host_sched_clock_ns += 5000000; /* a runs on, far past b */
	// The second attempt differs from the first by this request. Without one the lock is kept and
	// 0 returned; with one the lock is dropped, the task rescheduled, the lock taken again and 1
	// returned.
	resched_current(&sched_run_queue);
	EXPECT_EQ(__cond_resched_lock(&lock), 1);
	EXPECT_EQ(host_current_task, b) << "rescheduled with the lock dropped";
	/* The fake switch went on in a's path as b: b's count is the lock's alone. */
	EXPECT_EQ(preempt_count(), 1);
	spin_unlock(&lock);
}

TEST_F(SchedCore, RequeueBracketReweightsAQueuedTask)
{
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	u32 load_before = sched_run_queue.fair_queue.load.weight;
	// The bracket changes a queued task, so the run-queue lock is held from before its begin until
	// after its end.
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	sched_requeue_context ctx;
	sched_requeue_begin(&ctx, b, QUEUE_DEL_SAVE | QUEUE_DEL_MOVE);
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_queued, 1u) << "b is out while it changes";
	// All three priorities change together while the task is out of the queue. The load weight is
	// then derived from them, and only after that may the end put the task back, or the queue
	// would add the old weight.
	b->base_prio = b->normal_priority = b->prio = prio_of_nice(-5);
	sched_set_load_weight(b, false);
	sched_requeue_end(&ctx);
	// The mark is cleared by hand before the unlock, so that the next section under the lock does
	// not take the clock as already brought up to date.
	sched_run_queue.clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(&sched_run_queue, flags);
	EXPECT_EQ(b->queue_state, 1);
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_queued, 2u);
	// The weight of nice 0, 1024, went out with the task and that of nice -5, 3121, came back, so
	// the queue's sum rises by 2097.
	EXPECT_EQ(sched_run_queue.fair_queue.load.weight, load_before - 1024 + 3121);
	EXPECT_EQ(host_current_task, a);
}

TEST_F(SchedCore, BootOptions)
{
	printk_capture cap;
	// Writable arrays and not literals, as the option handlers take a plain char pointer.
	char good[] = "250", bad[] = "x";
	EXPECT_EQ(sched_option_resched_latency_warn_ms(good), 1);
	EXPECT_EQ(resched_latency_warn_ms, 250);
	// A bad value is reported but leaves the earlier 250 in place. The return value only says
	// whether the option was recognised.
	EXPECT_EQ(sched_option_resched_latency_warn_ms(bad), 1) << "consumed either way";
	EXPECT_EQ(resched_latency_warn_ms, 250);
	EXPECT_TRUE(cap.contains("Unable to set resched_latency_warn_ms\n"));
	EXPECT_EQ(sched_option_proxy_exec(nullptr), 0) << "not consumed";
	EXPECT_TRUE(
	    cap.contains("CONFIG_SCHED_PROXY_EXEC=n, so it cannot be enabled or disabled at "
			 "boot time\n"));
	EXPECT_EQ(sched_option_thermal_decay_shift(good), 1);
	EXPECT_TRUE(cap.contains("Ignoring the deprecated sched_thermal_decay_shift= option\n"));
	// The limit is a global that outlives the test, so the 250 is replaced here.
	resched_latency_warn_ms = 100;
}

TEST_F(SchedCore, CustomSliceClamps)
{
	// The zero row comes last on purpose of order: it follows rows that set a custom slice, so it
	// also shows that asking for 0 clears the custom mark and goes back to the base slice.
	struct {
		u64 asked, got;
		u8 custom;
	} cases[] = {{1, SCHED_SLICE_MIN_NS, 1},
		     {100000, 100000, 1},
		     {3000000, 3000000, 1},
		     {SCHED_SLICE_MAX_NS + 1, SCHED_SLICE_MAX_NS, 1},
		     {0, SCHED_BASE_SLICE_NS, 0}};
	for (auto &c : cases) {
		sched_attr attr = {};
		attr.nice = 5;
		attr.runtime = c.asked;
		fair_set_params(&tasks[0], &attr);
		EXPECT_EQ(tasks[0].se.slice, c.got) << c.asked;
		EXPECT_EQ(tasks[0].se.slice_custom, c.custom) << c.asked;
		// Nice 5 is priority 120 + 5, and it is applied in each row whatever happens to the slice.
		EXPECT_EQ(tasks[0].base_prio, 125) << c.asked;
	}
}

TEST_F(SchedCore, WeightsAndVirtualTime)
{
	sched_fair_entity se = {};
	// Virtual time is the real time times 1024 over the weight: weight 2048 halves it, 512 doubles
	// it, and 88761 gives 1000000 * 1024 / 88761, about 11536.6. The tolerance of 2 ns leaves room
	// for integer rounding.
	struct {
		u32 weight;
		u64 delta, vdelta;
	} cases[] = {{1024, 1000000, 1000000},
		     {2048, 1000000, 500000},
		     {512, 1000000, 2000000},
		     {88761, 1000000, 11536}};
	for (auto &c : cases) {
		se.key_weight = {c.weight, 0};
		EXPECT_NEAR(double(fair_calc_delta(c.delta, &se)), double(c.vdelta), 2) << c.weight;
	}
}

TEST_F(SchedCore, IneligibleSleeperIsDelayedThenDequeuedWhenPicked)
{
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	/* a runs 5 ms: far ahead of b in virtual time, so not eligible. */
	host_sched_clock_ns += 5000000;
	a->run_state = TASK_INTERRUPTIBLE;
	schedule();
	EXPECT_EQ(host_current_task, b);
	preempt_count_sub(1); /* b leaves its fork return */
	EXPECT_TRUE(a->se.delayed) << "the sleep is delayed";
	EXPECT_EQ(a->queue_state, 1);
	// The delayed sleeper still counts as queued but no longer as runnable, which leaves only the
	// other task in this count.
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_runnable, 1u);

	/* Woken while delayed: re-queued with lag at most 0. */
	EXPECT_TRUE(wake_up_process(a));
	EXPECT_FALSE(a->se.delayed);
	EXPECT_LE(a->se.lag, 0);
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_runnable, 2u);

	/* Delayed again, then b sleeps: a's pick finishes the dequeue. */
	a->run_state = TASK_INTERRUPTIBLE;
	// Sets up the delayed state by hand. The flag and the runnable count must change together, as
	// a real delayed sleep does, because finishing the dequeue will not lower that count a second
	// time.
	a->se.delayed = 1;
	sched_run_queue.fair_queue.h_nr_runnable--;
	b->run_state = TASK_UNINTERRUPTIBLE;
	// Two tasks leave in one call: the current one goes to sleep, then the pick finds the delayed
	// one, completes its dequeue and has to choose again. With nothing left it ends at the idle
	// task and all three counters reach 0.
	schedule();
	EXPECT_EQ(host_current_task, &boot_task);
	EXPECT_FALSE(a->se.delayed);
	EXPECT_EQ(a->queue_state, 0);
	EXPECT_EQ(sched_run_queue.nr_running, 0u);
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_queued, 0u);
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_runnable, 0u);
}

TEST_F(SchedCore, WaitingForADelayedSleeperFinishesItsDequeue)
{
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	host_sched_clock_ns += 5000000;
	a->run_state = TASK_UNINTERRUPTIBLE;
	schedule();
	preempt_count_sub(1);
	ASSERT_TRUE(a->se.delayed);
	/* Asleep, though still queued: the wait finishes the dequeue instead of sleeping. */
	EXPECT_EQ(sched_wait_task_inactive(a, TASK_UNINTERRUPTIBLE), long(a->nvcsw | 0x80000000ul));
	EXPECT_FALSE(a->se.delayed);
	EXPECT_EQ(a->queue_state, 0);
	EXPECT_EQ(sched_run_queue.nr_running, 1u);
	EXPECT_EQ(sched_run_queue.fair_queue.h_nr_runnable, 1u);
	EXPECT_TRUE(wake_up_process(a));
	b->run_state = TASK_UNINTERRUPTIBLE;
	a->run_state = TASK_UNINTERRUPTIBLE;
	schedule();
}

TEST_F(SchedCore, WaitChannel)
{
	struct {
		const char *what;
		u32 state;
		u8 queue_state;
		bool reported;
	} cases[] = {
	    {"running", TASK_RUNNING, 1, false},
	    {"waking", TASK_WAKING, 0, false},
	    {"sleeping but still queued", TASK_INTERRUPTIBLE, 1, false},
	    {"sleeping off the queue", TASK_INTERRUPTIBLE, 0, true},
	};
	task_struct *a = start(0);
	idle_step();
	fake_task t;
	/* Frame 0 is the switch frame; frame 1 returns to 0xc0001001. */
	for (unsigned i = 0; i < 3; i++) {
		// Builds three stack frames 0x60 apart, each with a back link in its first word and a
		// return address in the next. The last link is 0 and ends the chain: 0x100 leads to 0x160,
		// then to 0x1c0.
		t.word(0x100 + 0x60 * i) = i < 2 ? t.at(0x160 + 0x60 * i) : 0;
		t.word(0x104 + 0x60 * i) = 0xc0001000 + i;
	}
	t.ts()->kernel_sp = u32(t.at(0x100));
	// An empty range, so the address in frame 1 cannot fall inside it and is the one reported.
	host_sched_set_text(0, 0);
	for (auto &c : cases) {
		t.task()->run_state = c.state;
		t.task()->queue_state = c.queue_state;
		EXPECT_EQ(sched_get_wchan(t.task()), c.reported ? 0xc0001001u : 0u) << c.what;
		// Checked in every row, as the early refusals must release what they took just as the full
		// walk does.
		EXPECT_EQ(preempt_count(), 0) << c.what;
	}
	EXPECT_EQ(sched_get_wchan(nullptr), 0u);
	// Gives the caller a sleeping state on purpose: a task that is executing has no saved switch
	// frame to walk, so it must get 0 whatever its state says.
	a->run_state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(sched_get_wchan(a), 0u) << "the caller itself";
	a->run_state = TASK_RUNNING;
}

TEST_F(SchedCore, TaskCallFuncHoldsTheState)
{
	struct seen {
		int count;
		bool irqs_off;
	};
	// Runs as the callback and records the context it was called in. Its return value of 7 must
	// come back unchanged through the caller.
	auto probe = [](task_struct *, void *arg) {
		*static_cast<seen *>(arg) = {preempt_count(), arch_irqs_disabled_flags(host_msr)};
		return 7;
	};
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	struct {
		const char *what;
		task_struct *t;
		u32 state;
		// The preempt count expected inside the callback, where each held lock adds one: 2 for the
		// wake-up and run-queue locks, 1 for the wake-up lock alone. The third task was never
		// started, so it is on no queue.
		int count;
	} cases[] = {
	    {"queued: the run-queue lock too", b, TASK_RUNNING, 2},
	    {"the caller itself: the run-queue lock too", a, TASK_RUNNING, 2},
	    {"sleeping off the queue: the wake-up lock only", &tasks[2], TASK_INTERRUPTIBLE, 1},
	};
	for (auto &c : cases) {
		c.t->run_state = c.state;
		seen s = {};
		EXPECT_EQ(sched_task_call_func(c.t, probe, &s), 7) << c.what;
		EXPECT_EQ(s.count, c.count) << c.what;
		EXPECT_TRUE(s.irqs_off) << c.what;
		EXPECT_EQ(preempt_count(), 0) << c.what;
		EXPECT_FALSE(arch_irqs_disabled_flags(host_msr)) << c.what;
	}
}

TEST_F(SchedCore, YieldNowGivesTheTurnAway)
{
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	ASSERT_EQ(host_current_task, a);
	host_sched_clock_ns += 100000;
	a->run_state = TASK_INTERRUPTIBLE; /* about to sleep, then chose to yield */
	// The state must become running before the scheduler looks at it. Left as interruptible, the
	// task would be dequeued as a sleeper with nobody set to wake it.
	sched_yield_now();
	EXPECT_EQ(a->run_state, u32(TASK_RUNNING));
	EXPECT_EQ(a->queue_state, 1) << "a yield never dequeues";
	EXPECT_EQ(host_current_task, b) << "the other task runs";
	EXPECT_EQ(sched_run_queue.nr_running, 2u);
	EXPECT_EQ(sched_run_queue.clock_flags & CLOCK_UPDATED, 0u);
}

TEST_F(SchedCore, HighResolutionTick)
{
	boot_clocks();
	// The timer setup is done once per process, while the clocks are set up again on each run of
	// the test.
	static bool booted;
	if (!booted) {
		hrtimers_boot_init();
		booted = true;
	}
	run_queue *rq = &sched_run_queue;
	hrtimer *timer = &rq->hr_tick_timer;
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);

	sched_hrtick_start(rq, 1000);
	ASSERT_TRUE(hrtimer_is_queued(timer));
	s64 first = hrtimer_get_expires(timer);
	EXPECT_EQ(u64(first), rq->hr_tick_expiry);
	// The 1000 ns asked for is raised to 10 us. The check allows 9000 because the clock may move
	// on between arming the timer and reading it.
	EXPECT_GE(first - ktime_get(), 9000) << "never closer than 10 us";
	// About 4 us later than the armed 10 us, so the timer is left alone; the 30000 below is about
	// 20 us later and does move it.
	sched_hrtick_start(rq, 14000);
	EXPECT_EQ(hrtimer_get_expires(timer), first) << "within 5 us of the armed expiry";
	sched_hrtick_start(rq, 30000);
	EXPECT_GT(hrtimer_get_expires(timer) - first, 15000) << "moved";

	/* Inside schedule_core the start waits for its exit. */
	(void)hrtimer_try_to_cancel(timer);
	// Sets the state by hand as it stands inside schedule_core. The start then only adds the 0x4
	// bit and stores the delay, and the exit arms the timer from them and clears both bits.
	rq->hr_tick_state = 0x2;
	sched_hrtick_start(rq, 50000);
	EXPECT_FALSE(hrtimer_is_queued(timer));
	EXPECT_EQ(rq->hr_tick_state, 0x6u);
	EXPECT_EQ(rq->hr_tick_delay, 50000u);
	sched_hrtick_schedule_exit(rq);
	EXPECT_TRUE(hrtimer_is_queued(timer));
	EXPECT_EQ(rq->hr_tick_state, 0u);

	/* Its run is the class's tick with the queued flag: a full request. */
	EXPECT_FALSE(task_thread_flag(a, THREAD_RESCHED));
	// The handler is called directly, so the timer itself stays queued, which the next step needs.
	EXPECT_EQ(timer->function(timer), HRTIMER_NORESTART);
	EXPECT_TRUE(task_thread_flag(a, THREAD_RESCHED));
	EXPECT_EQ(preempt_count(), 0);

	/* Leaving schedule_core for an idle queue cancels it; a busy one keeps it. */
	sched_hrtick_schedule_exit(rq);
	EXPECT_TRUE(hrtimer_is_queued(timer)) << "a task runs";
	// Makes the queue look idle without a real switch. Both fields are put back below, since the
	// task is in fact still current and queued.
	rq->curr = &boot_task;
	rq->nr_running = 0;
	sched_hrtick_schedule_exit(rq);
	EXPECT_FALSE(hrtimer_is_queued(timer)) << "idle";
	rq->curr = a;
	rq->nr_running = 1;
	thread_flags_clear(&a->thread_info, THREAD_RESCHED);
}

} // namespace

namespace
{

/* The fair tree's entities in order, after checking its leftmost link and its sums. */
std::vector<task_struct *> fair_tree_checked(void)
{
	cfs_rq *q = &sched_run_queue.fair_queue;
	std::vector<task_struct *> in_tree;
	s64 sum = 0;
	u64 weight = 0;
	for (rbtree_node *n = rb_first(&q->timeline.root); n; n = rb_next(n)) {
		sched_fair_entity *se = rb_entry(n, sched_fair_entity, tree_node);
		in_tree.push_back(static_cast<task_struct *>(record_of(se, task_head, se)));
		// Each entity adds its signed distance from the queue's zero point times its weight. With
		// the zero at 100 and weights of 1024, entities at 90 and 130 add -10240 and 30720, so the
		// sum is 20480. The signed cast keeps entities behind the zero point negative.
		sum += s64(se->vruntime - q->zero_vruntime) * s64(se->key_weight.weight);
		weight += se->key_weight.weight;
	}
	// These checks do not stop the walk's result from being returned, so a caller still compares
	// the order after a wrong sum.
	EXPECT_EQ(q->timeline.leftmost, rb_first(&q->timeline.root));
	EXPECT_EQ(q->sum_w_vruntime, sum);
	EXPECT_EQ(q->sum_weight, weight);
	return in_tree;
}

} // namespace

TEST_F(SchedCore, SwitchesKeepTheFairTreeWhetherNextIsAloneInItOrNot)
{
	task_struct *a = start(0);
	idle_step();
	task_struct *b = start(1);
	ASSERT_EQ(host_current_task, a);
	EXPECT_EQ(fair_tree_checked(), std::vector<task_struct *>{b});
	// With two tasks, each yield hands over to the only entity in the tree, so the tree is emptied
	// and refilled in a single switch.
	for (task_struct *expect : {b, a, b}) {
		host_sched_clock_ns += 100000;
		sched_yield_now();
		ASSERT_EQ(host_current_task, expect);
		task_struct *other = expect == a ? b : a;
		EXPECT_EQ(fair_tree_checked(), std::vector<task_struct *>{other})
		    << "the running task leaves the tree, the other enters";
		EXPECT_TRUE(RB_EMPTY_NODE(&expect->se.tree_node));
	}
	/* Three tasks: the next one shares the tree with another. */
	task_struct *c = start(2);
	for (int i = 0; i < 4; i++) {
		host_sched_clock_ns += 100000;
		task_struct *before = host_current_task;
		sched_yield_now();
		std::vector<task_struct *> tree = fair_tree_checked();
		// Three tasks are runnable and the current one is kept out of the tree, so two remain. The
		// task that just yielded must be one of them.
		EXPECT_EQ(tree.size(), 2u);
		EXPECT_TRUE(std::find(tree.begin(), tree.end(), before) != tree.end());
		EXPECT_TRUE(std::find(tree.begin(), tree.end(), host_current_task) == tree.end());
	}
	(void)c;
}

TEST_F(SchedCore, UtilisationEstimatesFollowSleepsAndTheQueue)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	cfs_rq *q = &sched_run_queue.fair_queue;
	// Estimate, average and runnable average before the sleep, and the estimate after it. The
	// fourth row gives 300 - (300 - 100) / 4 = 250; the third has the same fall but is kept,
	// because its runnable average of 200 shows the task was waiting for the processor.
	struct row {
		u32 est, util, runnable, expect;
	} rows[] = {
	    {0, 300, 0, 300},                /* rising: the average */
	    {300, 295, 0, 300},              /* fell by less than 10: kept */
	    {300, 100, 200, 300},            /* well below the runnable average: kept */
	    {300, 100, 50, 250},             /* else a quarter of the way down */
	    {300 | 0x80000000u, 10, 0, 300}, /* unchanged since the last estimate */
	};
	for (const row &r : rows) {
		a->se.avg.util_est = r.est;
		a->se.avg.util_avg = r.util;
		a->se.avg.runnable_avg = r.runnable;
		// The only queued task makes up the queue's whole estimate, so the two must agree, without
		// the top mark bit. Otherwise the dequeue would not bring the queue to 0.
		q->avg.util_est = r.est & 0x7fffffff;
		a->run_state = TASK_INTERRUPTIBLE;
		schedule();
		ASSERT_EQ(host_current_task, &boot_task);
		preempt_count_add(1); /* the idle loop's count, as the fake switch leaves it */
		// The mark is set after each sleep, also where the value was kept. The queue's own sum
		// carries only the value, as the check after the wake-up shows.
		EXPECT_EQ(a->se.avg.util_est, r.expect | 0x80000000u) << r.est << " " << r.util;
		EXPECT_EQ(q->avg.util_est, 0u) << "the sleeper's estimate left the queue";
		EXPECT_TRUE(wake_up_process(a));
		EXPECT_EQ(q->avg.util_est, r.expect) << "and comes back with its wake-up";
		schedule_from_idle();
		ASSERT_EQ(host_current_task, a);
		preempt_count_sub(1);
	}
}
