/*
 * The signal system calls on the host, in a world of their own: the
 * initial task, process 1 (never run) and the children each test makes.
 */
#include "task_test_fixture.h"

#include <norva/identity.h>
#include <norva/signal_calls.h>
#include <norva/signal_delivery.h>

namespace
{

// The calls under test act for the current task, so the tests point host_current_task at a child
// and set it back to init_task before they end.
struct SignalCalls : TaskWorld {
	static unsigned long handler_of(task_struct *t, int sig)
	{
		spin_lock(&t->sighand->siglock);
		unsigned long h = t->sighand->action[sig - 1].handler;
		spin_unlock(&t->sighand->siglock);
		return h;
	}
	static unsigned long at(const void *p) { return reinterpret_cast<unsigned long>(p); }
	// Gives sig a handler address that is never jumped to. A signal left at a terminating default
	// would become a group kill when sent and could not be found pending under its own number.
	static void catch_signal(task_struct *t, int sig)
	{
		spin_lock(&t->sighand->siglock);
		t->sighand->action[sig - 1].handler = 0x10000;
		spin_unlock(&t->sighand->siglock);
	}
};

TEST_F(SignalCalls, KillEveryProcessSparesTheCallerAndInit)
{
	EXPECT_EQ(kill_call(-1, SIGUSR1), -ESRCH) << "nobody but init and the caller";
	// The smallest int cannot be negated into a process-group number, since 2147483648 does not
	// fit an int.
	EXPECT_EQ(kill_call(int(0x80000000u), SIGUSR1), -ESRCH);

	task_struct *a = make_child(0), *b = make_child(0);
	ASSERT_TRUE(a && b);
	catch_signal(a, SIGUSR1);
	catch_signal(b, SIGUSR1);
	task_struct *init = pid_find_task_in_current_ns(1);
	ASSERT_NE(init, nullptr);
	host_current_task = a;
	EXPECT_EQ(kill_call(-1, SIGUSR1), 0);
	host_current_task = &init_task;
	EXPECT_TRUE(signal_set_has(&b->signal->shared_pending.signal, SIGUSR1));
	EXPECT_FALSE(signal_set_has(&a->signal->shared_pending.signal, SIGUSR1));
	EXPECT_FALSE(signal_set_has(&init->signal->shared_pending.signal, SIGUSR1));
	EXPECT_FALSE(signal_set_has(&init_task.signal->shared_pending.signal, SIGUSR1));
	signal_flush_pending(b);
}

TEST_F(SignalCalls, QueuedThreadKillCodeOnlyToTheCallersOwnThread)
{
	task_struct *a = make_child(0), *b = make_child(0);
	ASSERT_TRUE(a && b);
	catch_signal(a, 40);
	u8 record[128] = {};
	signal_info info{};
	// SIGINFO_TKILL names the thread-kill call as the origin. A caller may put that in a record
	// for itself; sent to b it would be a forgery, hence -EPERM.
	info.code = SIGINFO_TKILL;
	memcpy(record, &info, sizeof(info));
	host_current_task = a;
	EXPECT_EQ(rt_sigqueueinfo_call(b->pid, 40, at(record)), -EPERM);
	EXPECT_EQ(rt_sigqueueinfo_call(a->pid, 40, at(record)), 0);
	EXPECT_TRUE(signal_set_has(&a->signal->shared_pending.signal, 40));
	// The memcpy below leaves this byte alone only while signal_info is at most 100 bytes long; a
	// longer one would zero it again and miss the -E2BIG case.
	record[100] = 1; /* an unknown code must leave the tail empty */
	info.code = -30;
	memcpy(record, &info, sizeof(info));
	EXPECT_EQ(rt_sigqueueinfo_call(a->pid, 40, at(record)), -E2BIG);
	host_current_task = &init_task;
	signal_flush_pending(a);
	EXPECT_EQ(tkill_call(0, SIGUSR1), -EINVAL);
	// Signal 0 sends nothing and just checks the target: a exists, but not in b's process.
	EXPECT_EQ(tgkill_call(b->pid, a->pid, 0), -ESRCH) << "not a thread of that process";
}

TEST_F(SignalCalls, AlternateStackRules)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	host_current_task = a;
	// The stack covers 0x10000 up to 0x14000. The third argument below is the user stack pointer
	// and the fourth the smallest size allowed, so 0x50000 is off the stack and 0x12000 on it.
	user_altstack_args stack = {0x10000, 0x4000, 0}, old;
	EXPECT_EQ(signal_altstack_change(&stack, nullptr, 0x50000, 2048), 0);
	EXPECT_EQ(signal_altstack_change(&stack, &old, 0x12000, 2048), -EPERM) << "on the stack";
	EXPECT_EQ(old.flags, 1u);
	user_altstack_args small = {0x20000, 2047, 0};
	EXPECT_EQ(signal_altstack_change(&small, nullptr, 0x50000, 2048), -ENOMEM);
	user_altstack_args bad = {0x20000, 4096, 3};
	EXPECT_EQ(signal_altstack_change(&bad, nullptr, 0x50000, 2048), -EINVAL);
	// Flag 2 disables the stack, and the base and size passed with it are not kept: the query
	// below reads 0 for both.
	user_altstack_args off = {0x20000, 4096, 2};
	EXPECT_EQ(signal_altstack_change(&off, &old, 0x50000, 2048), 0);
	EXPECT_EQ(signal_altstack_change(nullptr, &old, 0x50000, 2048), 0);
	EXPECT_EQ(old.base, 0u);
	EXPECT_EQ(old.size, 0u);
	EXPECT_EQ(old.flags, 2u);
	host_current_task = &init_task;
}

TEST_F(SignalCalls, TimedWaitWithZeroTimeout)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	catch_signal(a, SIGUSR2);
	host_current_task = a;
	signal_set which{};
	signal_set_add(&which, SIGUSR2);
	// A zero timeout polls: the call answers at once with a pending signal or -EAGAIN, so the test
	// never sleeps.
	s32 zero[2] = {0, 0};
	u8 info[128];
	EXPECT_EQ(rt_sigtimedwait_call(at(&which), at(info), at(zero), 8), -EAGAIN);
	EXPECT_EQ(rt_sigtimedwait_call(at(&which), at(info), at(zero), 7), -EINVAL);
	/* Time records are big-endian, as on the console. */
	u32 bad[2] = {0, __builtin_bswap32(1000000000)};
	EXPECT_EQ(rt_sigtimedwait_call(at(&which), at(info), at(bad), 8), -EINVAL);
	ASSERT_EQ(send_sig(SIGUSR2, a, 0), 0);
	// The wait takes the signal off the queue without running its handler; the -EAGAIN of the
	// 64-bit call below depends on that.
	EXPECT_EQ(rt_sigtimedwait_call(at(&which), at(info), at(zero), 8), SIGUSR2);
	signal_info got;
	memcpy(&got, info, sizeof(got));
	EXPECT_EQ(got.signo, SIGUSR2);
	EXPECT_EQ(got.code, SIGINFO_USER);

	/* The 64-bit time layout: the same rules. */
	s64 zero64[2] = {0, 0}, bad64[2] = {-1, 0};
	EXPECT_EQ(rt_sigtimedwait_time64_call(at(&which), at(info), at(zero64), 8), -EAGAIN);
	EXPECT_EQ(rt_sigtimedwait_time64_call(at(&which), at(info), at(bad64), 8), -EINVAL);
	EXPECT_EQ(rt_sigtimedwait_time64_call(at(&which), at(info), 0x4, 8), -EFAULT);
	ASSERT_EQ(send_sig(SIGUSR2, a, 0), 0);
	EXPECT_EQ(rt_sigtimedwait_time64_call(at(&which), at(info), at(zero64), 8), SIGUSR2);
	host_current_task = &init_task;
}

TEST_F(SignalCalls, ActionAndMaskCalls)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	host_current_task = a;
	// Word 0 is the handler, word 1 the flags and words 3 and 4 the mask, filled with ones to see
	// which bits get through.
	u32 act[5] = {0x10000, 0xffffffffu, 0x20000, 0xffffffffu, 0xffffffffu};
	EXPECT_EQ(rt_sigaction_call(SIGKILL, at(act), 0, 8), -EINVAL);
	EXPECT_EQ(rt_sigaction_call(SIGUSR1, at(act), 0, 7), -EINVAL);
	EXPECT_EQ(rt_sigaction_call(65, at(act), 0, 8), -EINVAL);
	ASSERT_EQ(rt_sigaction_call(SIGUSR1, at(act), 0, 8), 0);
	u32 got[5];
	ASSERT_EQ(rt_sigaction_call(SIGUSR1, 0, at(got), 8), 0);
	EXPECT_EQ(got[1], 0xdc000807u) << "only the known flag bits are kept";
	EXPECT_FALSE(got[3] & (1u << (SIGKILL - 1))) << "SIGKILL never joins a handler's mask";

	/* Ignoring a pending signal drops it. */
	ASSERT_EQ(send_sig(SIGUSR1, a, 0), 0);
	ASSERT_TRUE(signal_set_has(&a->pending.signal, SIGUSR1));
	u32 ignore[5] = {u32(SIGNAL_HANDLER_IGNORE), 0, 0, 0, 0};
	ASSERT_EQ(rt_sigaction_call(SIGUSR1, at(ignore), 0, 8), 0);
	EXPECT_FALSE(signal_set_has(&a->pending.signal, SIGUSR1));

	signal_set all = {{~0u, ~0u}}, old;
	// 2 replaces the whole mask. SIGKILL and SIGSTOP are left out of it, so a process can still be
	// killed or stopped.
	ASSERT_EQ(rt_sigprocmask_call(2, at(&all), at(&old), 8), 0);
	EXPECT_FALSE(signal_set_has(&a->blocked, SIGKILL));
	EXPECT_FALSE(signal_set_has(&a->blocked, SIGSTOP));
	EXPECT_TRUE(signal_set_has(&a->blocked, SIGUSR2));
	EXPECT_EQ(rt_sigprocmask_call(3, at(&all), 0, 8), -EINVAL);
	// SIGUSR2 has its default action, which would end the process, but being blocked it is held
	// pending, where rt_sigpending_call can report it.
	ASSERT_EQ(send_sig(SIGUSR2, a, 0), 0);
	signal_set pending;
	ASSERT_EQ(rt_sigpending_call(at(&pending), 8), 0);
	EXPECT_TRUE(signal_set_has(&pending, SIGUSR2));
	EXPECT_EQ(rt_sigpending_call(at(&pending), 9), -EINVAL);
	host_current_task = &init_task;
	signal_flush_pending(a);
}

TEST_F(SignalCalls, DeliveryHandsACaughtSignalToItsHandler)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	host_current_task = a;
	u32 reset[5] = {0x10000, 0x80000000u, 0, 0, 0};   /* ACT_RESETHAND */
	u32 nodefer[5] = {0x20000, 0x40000000u, 0, 0, 0}; /* ACT_NODEFER */
	ASSERT_EQ(rt_sigaction_call(SIGUSR1, at(reset), 0, 8), 0);
	ASSERT_EQ(rt_sigaction_call(SIGUSR2, at(nodefer), 0, 8), 0);

	ASSERT_EQ(send_sig(SIGUSR1, a, 0), 0);
	signal_delivery d;
	ASSERT_TRUE(signal_get_for_delivery(&d));
	EXPECT_EQ(d.sig, SIGUSR1);
	// d holds a copy of the action made before the reset, so the frame builder still gets 0x10000
	// while the table already shows the default.
	EXPECT_EQ(d.action.handler, 0x10000ul);
	EXPECT_EQ(handler_of(a, SIGUSR1), SIGNAL_HANDLER_DEFAULT) << "reset";
	// Told that the frame was written, signal_frame_done blocks the action's mask and, without
	// ACT_NODEFER, the signal itself.
	signal_frame_done(false, &d, false);
	EXPECT_TRUE(signal_set_has(&a->blocked, SIGUSR1)) << "blocked in its own handler";

	ASSERT_EQ(send_sig(SIGUSR2, a, 0), 0);
	ASSERT_TRUE(signal_get_for_delivery(&d));
	EXPECT_EQ(d.sig, SIGUSR2);
	signal_frame_done(false, &d, false);
	EXPECT_FALSE(signal_set_has(&a->blocked, SIGUSR2)) << "no defer";
	EXPECT_EQ(handler_of(a, SIGUSR2), 0x20000ul);

	/* A frame that cannot be written: SIGSEGV is forced. */
	signal_frame_done(true, &d, false);
	EXPECT_TRUE(signal_set_has(&a->pending.signal, SIGSEGV));
	host_current_task = &init_task;
	signal_flush_pending(a);
}

TEST_F(SignalCalls, DeliveryIgnoresAndDropsATerminalStopOfAnOrphanedGroup)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	/* Its own group, with its parent outside the session's other groups: orphaned. */
	ASSERT_EQ(setpgid_call(a->pid, 0), 0);
	task_struct *parent = a->real_parent;
	a->real_parent = pid_find_task_in_current_ns(1);
	host_current_task = a;
	ASSERT_EQ(send_sig(SIGTSTP, a, 0), 0);
	ASSERT_EQ(send_sig(SIGCHLD, a, 0), 0) << "ignored by default: not even queued";
	signal_delivery d;
	// SIGTSTP is dequeued, the lock is dropped for the orphan check and the loop restarts on an
	// empty queue, so sig stays 0. A stop taken instead would set JOB_STOPPED and call schedule().
	EXPECT_FALSE(signal_get_for_delivery(&d));
	EXPECT_EQ(d.sig, 0);
	EXPECT_FALSE(a->job_state & JOB_STOPPED) << "the stop was discarded";
	EXPECT_TRUE(signal_set_empty(&a->pending.signal));
	host_current_task = &init_task;
	a->real_parent = parent;
}

} // namespace

namespace
{

TEST_F(SignalCalls, OldFormMaskAndActionCalls)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	host_current_task = a;
	// The old mask, 0, is returned. SIGKILL's bit is 0x100, so 0x10 is what remains of 0x110.
	EXPECT_EQ(ssetmask_call((1u << (SIGKILL - 1)) | 0x10), 0);
	EXPECT_EQ(sgetmask_call(), 0x10) << "SIGKILL is never blocked";

	// The old calls carry one 32-bit word, signals 1 to 32. The bit in word 1, signal 35, shows
	// whether they leave the upper half alone.
	signal_set both = {{0x10, 0x4}};
	signal_set_blocked(&both);
	u32 word = 0x20, old = 0;
	EXPECT_EQ(sigprocmask_old_call(3, at(&word), at(&old)), -EINVAL);
	// 0 adds to the mask: 0x10 | 0x20 gives 0x30, and old reports the earlier 0x10.
	EXPECT_EQ(sigprocmask_old_call(0, at(&word), at(&old)), 0);
	EXPECT_EQ(old, 0x10u);
	EXPECT_EQ(a->blocked.sig[0], 0x30u);
	EXPECT_EQ(a->blocked.sig[1], 0x4u) << "word 1 kept";
	EXPECT_EQ(sigprocmask_old_call(2, at(&word), 0), 0);
	EXPECT_EQ(a->blocked.sig[0], 0x20u);
	EXPECT_EQ(a->blocked.sig[1], 0x4u);

	EXPECT_EQ(signal_call(SIGUSR1, 0x10000), long(SIGNAL_HANDLER_DEFAULT));
	EXPECT_EQ(signal_call(SIGUSR1, 0x20000), 0x10000);
	signal_action now;
	ASSERT_EQ(signal_change_action(SIGUSR1, nullptr, &now), 0);
	// signal_call installs one-shot handlers: reset on delivery and not blocked while they run.
	EXPECT_EQ(now.flags, ACT_RESETHAND | ACT_NODEFER);
	EXPECT_EQ(signal_call(SIGKILL, 0x20000), -EINVAL);

	// The old record orders its words handler, mask, flags; the new form has the flags in word 1.
	u32 rec[4] = {0x30000, 0x8, ACT_RESTART, 0}, back[4] = {};
	EXPECT_EQ(sigaction_old_call(SIGUSR2, at(rec), 0), 0);
	EXPECT_EQ(sigaction_old_call(SIGUSR2, 0, at(back)), 0);
	EXPECT_EQ(back[0], 0x30000u);
	EXPECT_EQ(back[1], 0x8u);
	EXPECT_EQ(back[2], u32(ACT_RESTART));
	EXPECT_EQ(sigaction_old_call(SIGUSR2, 0, 0x4), -EFAULT);
	host_current_task = &init_task;
}

TEST_F(SignalCalls, SuspendInstallsTheSetAndAsksForTheOldBack)
{
	task_struct *a = make_child(0);
	ASSERT_NE(a, nullptr);
	host_current_task = a;
	catch_signal(a, SIGUSR1);
	// 0x8 blocks signal 4, and 0x4000 below blocks signal 15. SIGUSR1 is in neither set, so it can
	// end the wait.
	signal_set before = {{0x8, 0}};
	signal_set_blocked(&before);
	signal_set set = {{0x4000, 0}};
	EXPECT_EQ(rt_sigsuspend_call(at(&set), 4), -EINVAL);
	EXPECT_EQ(rt_sigsuspend_call(0x4, 8), -EFAULT);
	ASSERT_EQ(tkill_call(a->pid, SIGUSR1), 0);
	EXPECT_EQ(rt_sigsuspend_call(at(&set), 8), -ERESTARTNOHAND) << "a signal already pending";
	// The temporary set is still in force on return; the old one waits in saved_sigmask, and
	// TLF_RESTORE_SIGMASK asks for it to be put back.
	EXPECT_EQ(a->blocked.sig[0], 0x4000u);
	EXPECT_EQ(a->saved_sigmask.sig[0], 0x8u);
	EXPECT_TRUE(task_thread_info(a)->local_flags & TLF_RESTORE_SIGMASK);
	task_thread_info(a)->local_flags &= ~TLF_RESTORE_SIGMASK;
	// The suspend did not dequeue SIGUSR1, so it is still pending and pause returns at once too.
	EXPECT_EQ(pause_call(), -ERESTARTNOHAND);
	signal_flush_pending(a);
	host_current_task = &init_task;
}

} // namespace
