/*
 * The system-call snapshot: a task asleep in a call, one stopped in user
 * mode, a kernel thread, a running task, a failed read and the caller
 * itself, with the scheduler's own wait on a task that is off the processor.
 */
#include "../arch/powerpc/kernel/fake_task_test.h"

#include <asm/current.h>
#include <asm/host_sched.h>
#include <asm/ptrace.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/task_queries.h>

#include <gtest/gtest.h>

namespace
{

struct Snapshot : ::testing::Test {
	fake_task t, caller;
	saved_regs frame{};

	void SetUp() override
	{
		host_current_task = caller.task();
		t.task()->nvcsw = 7; /* the switch count both waits report */
		refcount_set(&t.task()->stack_refs, 1);
		t.ts()->user_frame = &frame;
		t.task()->run_state = TASK_INTERRUPTIBLE;
		frame.gpr[1] = 0x7fff0000;
		frame.nip = 0x10000abc;
	}
	void TearDown() override { host_current_task = nullptr; }
};

TEST_F(Snapshot, AsleepInACallReportsNumberAndArguments)
{
	frame.trap = 0xc01; /* the low bits are not the trap's */
	frame.gpr[0] = 3;   /* read */
	frame.entry_gpr3 = 4;
	frame.gpr[3] = unsigned(-EINTR); /* the result slot, not the argument */
	frame.gpr[4] = 0x20000000;
	frame.gpr[5] = 0xffffffff;
	syscall_snapshot s;
	ASSERT_EQ(task_syscall_snapshot(t.task(), &s), 0);
	EXPECT_EQ(s.nr, 3);
	EXPECT_EQ(s.args[0], 4u);
	EXPECT_EQ(s.args[1], 0x20000000u);
	EXPECT_EQ(s.args[2], 0xffffffffu) << "zero-extended";
	EXPECT_EQ(s.sp, 0x7fff0000u);
	EXPECT_EQ(s.ip, 0x10000abcu);
	EXPECT_EQ(refcount_read(&t.task()->stack_refs), 1u) << "the stack reference is dropped";
}

TEST_F(Snapshot, OutsideACallOrWithoutAUserContext)
{
	frame.trap = 0x900;
	frame.gpr[0] = 3;
	syscall_snapshot s;
	ASSERT_EQ(task_syscall_snapshot(t.task(), &s), 0);
	EXPECT_EQ(s.nr, -1) << "stopped in user mode";
	EXPECT_EQ(s.sp, 0x7fff0000u);
	EXPECT_EQ(s.ip, 0x10000abcu);
	EXPECT_EQ(s.args[0], 0u);

	frame.trap = 0xc00;
	frame.gpr[0] = 0xffffffff;
	frame.entry_gpr3 = 9;
	ASSERT_EQ(task_syscall_collect(t.task(), &s), 0);
	EXPECT_EQ(s.nr, -1);
	EXPECT_EQ(s.args[0], 0u) << "number -1 has no arguments";

	t.set_flags(TASK_FLAG_KERNEL_THREAD);
	s.sp = 1;
	ASSERT_EQ(task_syscall_collect(t.task(), &s), 0);
	EXPECT_EQ(s.nr, -1);
	EXPECT_EQ(s.sp, 0u) << "cleared";
	t.set_flags(0);

	refcount_set(&t.task()->stack_refs, 0);
	s.ip = 1;
	ASSERT_EQ(task_syscall_collect(t.task(), &s), 0) << "a freed stack";
	EXPECT_EQ(s.nr, -1);
	EXPECT_EQ(s.ip, 0u);
	refcount_set(&t.task()->stack_refs, 1);

	t.ts()->user_frame = nullptr;
	EXPECT_EQ(task_syscall_collect(t.task(), &s), -EAGAIN);
	EXPECT_EQ(refcount_read(&t.task()->stack_refs), 1u);
}

TEST_F(Snapshot, RunningOrUnreadableIsAgainTheCallerIsReadDirectly)
{
	syscall_snapshot s;
	t.task()->run_state = TASK_RUNNING;
	EXPECT_EQ(task_syscall_snapshot(t.task(), &s), -EAGAIN);

	t.task()->run_state = TASK_INTERRUPTIBLE;
	t.ts()->user_frame = nullptr;
	EXPECT_EQ(task_syscall_snapshot(t.task(), &s), -EAGAIN) << "a failed read";

	/* The caller itself is read directly, running as it is. */
	caller.ts()->user_frame = &frame;
	refcount_set(&caller.task()->stack_refs, 1);
	frame.trap = 0xc00;
	frame.gpr[0] = 20;
	ASSERT_EQ(task_syscall_snapshot(caller.task(), &s), 0);
	EXPECT_EQ(s.nr, 20);
}

} // namespace
