/* One-processor RCU: queueing, quiescent states, the soft interrupt and the waits. */
#include <norva/interrupt.h>
#include <norva/rcupdate.h>
#include <norva/rcupdate_wait.h>
#include <norva/sched.h>

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/thread_info.h>

#include <gtest/gtest.h>

#include "rcu_test_support.h"

#include <vector>

namespace
{

using rcu_test::ran;
using rcu_test::record_run;
using rcu_test::tracked;

// Checks how callbacks move through the one queue, from call_rcu past a quiescent state to the
// soft interrupt that runs them. The tests read rcu_ctrlblk directly and see in ran which
// callbacks ran and in what order. Queue, pending soft interrupts and the reschedule flag are
// shared by the whole program, so the fixture drains or clears them before a test and resets the
// task flags after it. The records live on the test's stack, so a test has to drain the queue
// before it returns.
struct Rcu : ::testing::Test {
	void SetUp() override
	{
		// Draining comes before ran.clear(), since leftover callbacks may still record themselves.
		host_rcu_quiescent(); /* nothing left over from other tests */
		ran.clear();
		softirq_register(RCU_SOFTIRQ, rcu_softirq_action);
		softirq_run_pending();
		clear_resched();
	}
	void TearDown() override
	{
		get_current()->flags &= ~TASK_FLAG_IDLE;
		clear_resched();
	}
	static void clear_resched(void)
	{
		thread_flags_clear(running_thread_info(), THREAD_RESCHED);
	}
	static bool rcu_raised(void) { return softirq_pending() & (1u << RCU_SOFTIRQ); }
};

TEST_F(Rcu, CallbackRunsOnlyAfterQuiescentStateAndSoftInterrupt)
{
	tracked a = {{}, 1};
	call_rcu(&a.head, record_run);
	EXPECT_FALSE(rcu_raised());
	// The callback is queued but done_tail has not moved, so running soft interrupts finds nothing
	// to do.
	softirq_run_pending();
	EXPECT_TRUE(ran.empty()) << "no grace period has passed";

	rcu_tiny_quiescent_state();
	EXPECT_TRUE(rcu_raised());
	EXPECT_TRUE(ran.empty()) << "the callback waits for soft interrupt 9";
	softirq_run_pending();
	EXPECT_EQ(ran, std::vector<int>{1});
	EXPECT_EQ(a.head.func, nullptr) << "the function field is cleared before the call";
	EXPECT_EQ(host_rcu_pending(), 0u);
}

TEST_F(Rcu, TwoQuiescentStatesRaiseOnceAndAdvanceTheSequence)
{
	tracked a = {{}, 1};
	call_rcu(&a.head, record_run);
	u32 seq = rcu_ctrlblk.gp_seq;
	rcu_tiny_quiescent_state();
	ASSERT_TRUE(rcu_raised());
	softirq_run_pending();
	rcu_tiny_quiescent_state();
	EXPECT_FALSE(rcu_raised()) << "nothing new was queued";
	// Each quiescent state adds 2 whether or not callbacks wait, so two of them give 4.
	EXPECT_EQ(rcu_ctrlblk.gp_seq, seq + 4);
	EXPECT_EQ(ran.size(), 1u);
}

TEST_F(Rcu, CallbackQueuedAfterQuiescentStateWaitsForTheNext)
{
	tracked a = {{}, 1}, b = {{}, 2};
	call_rcu(&a.head, record_run);
	rcu_tiny_quiescent_state();
	// At this point done_tail is &a.head.next; b is linked behind it, and the soft interrupt cuts
	// the list there.
	call_rcu(&b.head, record_run);
	softirq_run_pending();
	EXPECT_EQ(ran, std::vector<int>{1});
	EXPECT_EQ(rcu_ctrlblk.head, &b.head) << "the later callback stays queued";
	rcu_tiny_quiescent_state();
	softirq_run_pending();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
	// An emptied queue must have both tails back at the head pointer, or the next call_rcu would
	// write through a record that is already gone.
	EXPECT_EQ(rcu_ctrlblk.current_tail, &rcu_ctrlblk.head);
	EXPECT_EQ(rcu_ctrlblk.done_tail, &rcu_ctrlblk.head);
}

/* The switch's inline quiescent state does what the out-of-line one does, queued or not. */
TEST_F(Rcu, InlineQuiescentStateMatchesTheFullOne)
{
	for (bool queued : {false, true}) {
		for (bool inline_form : {false, true}) {
			tracked a = {{}, 1};
			if (queued)
				call_rcu(&a.head, record_run);
			// The sequence is global and keeps counting across the four rounds, so each one
			// compares against its own start.
			u32 seq = rcu_ctrlblk.gp_seq;
			if (inline_form)
				rcu_tiny_quiescent_state_irqs_off_inline();
			else
				rcu_tiny_quiescent_state_irqs_off();
			EXPECT_EQ(rcu_ctrlblk.gp_seq, seq + 2) << queued << inline_form;
			EXPECT_EQ(rcu_raised(), queued) << queued << inline_form;
			EXPECT_EQ(rcu_ctrlblk.done_tail, rcu_ctrlblk.current_tail);
			softirq_run_pending();
			EXPECT_EQ(ran, queued ? std::vector<int>{1} : std::vector<int>{});
			ran.clear();
		}
	}
}

TEST_F(Rcu, CallFromTheIdleTaskAsksForAReschedule)
{
	struct {
		bool idle;
		bool resched;
	} const cases[] = {{false, false}, {true, true}};
	for (const auto &c : cases) {
		clear_resched();
		if (c.idle)
			get_current()->flags |= TASK_FLAG_IDLE;
		tracked a = {{}, 1};
		call_rcu(&a.head, record_run);
		EXPECT_EQ(resched_pending(), c.resched) << "idle " << c.idle;
		get_current()->flags &= ~TASK_FLAG_IDLE;
		// Runs the callback while this round's record is still in scope.
		host_rcu_quiescent();
	}
}

TEST_F(Rcu, TickInUserModeIsQuiescentKernelTickAsksForReschedule)
{
	tracked a = {{}, 1};
	// With an empty queue both tails are equal, so a kernel tick has no reason to ask for a
	// switch.
	rcu_tick_check(false);
	EXPECT_FALSE(resched_pending()) << "nothing waits";

	call_rcu(&a.head, record_run);
	rcu_tick_check(false);
	EXPECT_TRUE(resched_pending()) << "a kernel tick with callbacks waiting";
	EXPECT_FALSE(rcu_raised());

	// The flag from the kernel tick has to go first, or the check that a user tick leaves it alone
	// would fail.
	clear_resched();
	rcu_tick_check(true);
	EXPECT_TRUE(rcu_raised()) << "a user tick is a quiescent state";
	EXPECT_FALSE(resched_pending());
	softirq_run_pending();
	EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(Rcu, BarrierAfterTenCallbacksRunsThemAllInOrder)
{
	tracked items[10];
	for (int i = 0; i < 10; i++) {
		items[i].id = i;
		call_rcu(&items[i].head, record_run);
	}
	// The barrier queues its own waiter as the eleventh record, so its wake-up implies that the
	// ten before it have run.
	rcu_barrier();
	EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
	EXPECT_EQ(host_rcu_pending(), 0u);
}

TEST_F(Rcu, CallbackWithoutFunctionIsDroppedAndTheRestRun)
{
	tracked a = {{}, 1}, b = {{}, 2};
	call_rcu(&a.head, record_run);
	call_rcu(&b.head, record_run);
	// rcu_invoke_callback drops such a record, but the loop has already read its next pointer, so
	// b is still reached.
	a.head.func = nullptr; /* corrupted after queueing */
	host_rcu_quiescent();
	EXPECT_EQ(ran, std::vector<int>{2});
}

/* A second flavour whose grace period the test ends by hand. */
rcu_callback *other_queued;
unsigned other_calls;

// Calls the function before returning, so the completion is already done when rcu_wait_for_gps
// starts its waiting loop.
void other_queue(rcu_callback *head, rcu_callback_fn func)
{
	head->func = func;
	other_queued = head;
	other_calls++;
	/* The other flavour's grace period passes at once here. */
	rcu_callback_fn f = head->func;
	head->func = nullptr;
	f(head);
}

TEST_F(Rcu, WaitForGracePeriodsSkipsRepeatsAndCallRcuOnRequest)
{
	struct {
		bool skip;
		unsigned calls;
	} const cases[] = {{false, 1}, {true, 1}};
	// Entry 2 repeats entry 1 and is passed over in both cases; entry 0 is passed over only with
	// skip set. So other_calls is 1 either way, and only the record with id 7 tells the cases
	// apart.
	for (const auto &c : cases) {
		other_calls = 0;
		const rcu_queue_fn funcs[] = {call_rcu, other_queue, other_queue};
		rcu_gp_waiter waiters[3];
		tracked earlier = {{}, 7};
		call_rcu(&earlier.head, record_run);
		ran.clear();
		rcu_wait_for_gps(c.skip, TASK_UNINTERRUPTIBLE, 3, funcs, waiters);
		EXPECT_EQ(other_calls, c.calls) << "the repeated flavour is waited for once";
		if (c.skip) {
			EXPECT_TRUE(ran.empty())
			    << "call_rcu skipped: its grace period was not waited";
			// The earlier record is still queued here and goes out of scope with this round.
			host_rcu_quiescent();
		} else {
			EXPECT_EQ(ran, std::vector<int>{7});
		}
	}
}

TEST_F(Rcu, SynchronizeOnlyAdvancesTheSequence)
{
	tracked a = {{}, 1};
	call_rcu(&a.head, record_run);
	u32 seq = rcu_ctrlblk.gp_seq;
	synchronize_rcu();
	EXPECT_EQ(rcu_ctrlblk.gp_seq, seq + 2);
	// The sequence moves but done_tail does not, so a callback queued earlier still needs a real
	// quiescent state.
	EXPECT_TRUE(ran.empty());
	host_rcu_quiescent();
}

} // namespace
