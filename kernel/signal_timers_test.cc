/*
 * The timer state of processes and threads: a new process's timers are its
 * own, the real interval timer signals the process it belongs to (not the
 * task it interrupts), a pid without a task is refused, and a thread id
 * names a timer target only inside the caller's process.
 */
#include "task_test_fixture.h"

#include <norva/itimer.h>

namespace
{

struct SignalTimers : TaskWorld {
	task_struct *child = nullptr;

	void SetUp() override
	{
		TaskWorld::SetUp();
		child = make_child(0);
		ASSERT_NE(child, nullptr);
		spin_lock(&child->sighand->siglock);
		child->sighand->action[INTERVAL_TIMER_SIGNAL - 1].handler = 0x10000;
		spin_unlock(&child->sighand->siglock);
	}
	void TearDown() override
	{
		signal_flush_pending(child);
		TaskWorld::TearDown();
	}
};

TEST_F(SignalTimers, AProcessHasTimersOfItsOwn)
{
	EXPECT_NE(itimer_state_of(child), itimer_state_of(&init_task));
	EXPECT_NE(posix_timer_process_of(child), posix_timer_process_of(&init_task));
	EXPECT_NE(posix_cputimers_of(child, true), posix_cputimers_of(&init_task, true));
	EXPECT_NE(posix_cputimers_of(child, false), posix_cputimers_of(child, true));
	EXPECT_TRUE(list_empty(&posix_timer_process_of(child)->timers));
	EXPECT_EQ(posix_cputimers_of(child, false)->bases[0].next_expiry, ~0ull) << "disarmed";
}

TEST_F(SignalTimers, TheRealTimerSignalsItsOwnProcess)
{
	EXPECT_EQ(itimer_state_tgid(itimer_state_of(child)), child->tgid);
	/* It expires while the initial task runs: the alarm still goes to the child. */
	EXPECT_EQ(itimer_real_expired(&itimer_state_of(child)->real), 0);
	EXPECT_TRUE(signal_set_has(&child->signal->shared_pending.signal, INTERVAL_TIMER_SIGNAL));
	EXPECT_FALSE(
	    signal_set_has(&init_task.signal->shared_pending.signal, INTERVAL_TIMER_SIGNAL));
	EXPECT_EQ(child->signal->flags & SIGNAL_STATE_GROUP_EXIT, 0u) << "caught, not fatal";
}

TEST_F(SignalTimers, APidWithoutATaskIsRefused)
{
	EXPECT_EQ(signal_kill_pid_info(INTERVAL_TIMER_SIGNAL, nullptr, 30000), -ESRCH);
	EXPECT_EQ(signal_kill_pid_info(INTERVAL_TIMER_SIGNAL, nullptr, child->pid), 0);
	EXPECT_TRUE(signal_set_has(&child->signal->shared_pending.signal, INTERVAL_TIMER_SIGNAL));
}

TEST_F(SignalTimers, AThreadTargetMustBeInTheCallersProcess)
{
	host_current_task = child;
	task_struct *second = make_child(CL_THREAD | CL_SHARE_SIGHAND);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(posix_timer_thread_of(second->pid), second);
	EXPECT_EQ(posix_timer_thread_of(child->pid), child);
	host_current_task = &init_task;
	EXPECT_EQ(posix_timer_thread_of(second->pid), nullptr) << "another process's thread";
	EXPECT_EQ(posix_timer_thread_of(30000), nullptr);
}

} // namespace
