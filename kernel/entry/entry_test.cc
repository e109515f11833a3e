/* System-call entry and exit steps and the exception accounting, over a fake task and frame. */
#include <gtest/gtest.h>

#include <cstring>

#include <asm/current.h>
#include <asm/host_ptrace.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <norva/sched.h>
#include <norva/signal.h>

/* Single-step traps the hosted layer recorded (arch/host/entry.cc). */
extern "C" unsigned host_single_step_reports;

namespace
{

struct fake_task {
	alignas(64) unsigned char record[TASK_STRUCT_SIZE];
	fake_task()
	{
		memset(record, 0, sizeof(record));
		host_current_task = reinterpret_cast<task_struct *>(record);
	}
	~fake_task() { host_current_task = nullptr; }
	ppc_thread_info *ti() { return task_thread_info(reinterpret_cast<task_struct *>(record)); }
};

constexpr unsigned long USER_MSR = 0xd032; /* EE, PR, ME, IR, DR, RI */

saved_regs user_frame(u32 nr)
{
	saved_regs r{};
	r.msr = USER_MSR;
	r.trap = 0xc00;
	r.gpr[0] = nr;
	r.gpr[3] = 0x1111;
	return r;
}

TEST(syscall_leave_prepare, results_flags_and_restore)
{
	struct row {
		long result;
		unsigned long flags;
		unsigned long gpr3, so, restore, flags_after;
	};
	const row rows[] = {
	    {0, 0, 0, 0, 0, 0},
	    {-4096, 0, 0xfffff000, 0, 0, 0},
	    {-4095, 0, 4095, CR0_SO, 0, 0},
	    {-1, 0, 1, CR0_SO, 0, 0},
	    /* Not an error: the value as returned, the flag gone. */
	    {-1, THREAD_NO_ERROR, 0xffffffff, 0, 0, 0},
	    /* A complete register set was loaded: gpr[3] stays, the full restore. */
	    {-14, THREAD_RESTORE_ALL, 0x1111, 0, THREAD_RESTORE_ALL, 0},
	    /* Any of 0x8491 asks for the full restore and stays set. */
	    {5, 0x0010, 5, 0, THREAD_RESTORE_ALL, 0x0010},
	    {5, 0x8000, 5, 0, THREAD_RESTORE_ALL, 0x8000},
	};
	for (const row &c : rows) {
		fake_task t;
		t.ti()->thread_flags = c.flags;
		t.ti()->exit_restore = 0x800;
		host_msr = USER_MSR;
		saved_regs r = user_frame(3);
		unsigned long restore = syscall_leave_prepare(c.result, &r);
		SCOPED_TRACE(c.result);
		EXPECT_EQ(r.result, static_cast<unsigned long>(c.result));
		EXPECT_EQ(r.gpr[3], c.gpr3);
		EXPECT_EQ(r.ccr & CR0_SO, c.so);
		EXPECT_EQ(restore, c.restore);
		EXPECT_EQ(t.ti()->thread_flags, c.flags_after);
		EXPECT_EQ(t.ti()->exit_restore, 0u);
		EXPECT_EQ(host_msr & (MSR_EE | MSR_RI), 0u) << "the restore is not recoverable";
	}
}

TEST(syscall_enter, numbers_and_skips)
{
	fake_task t;
	saved_regs r = user_frame(473);
	EXPECT_EQ(syscall_enter(&r, 473), -38);
	EXPECT_EQ(syscall_enter(&r, 0xffffffff), -38);
	EXPECT_EQ(syscall_enter(&r, 51), -38) << "a feature not built in";
	EXPECT_EQ(syscall_enter(&r, 17), -38) << "no such call";
	EXPECT_NE(ppc_syscall_table[51], ppc_syscall_table[17])
	    << "not-built rows have their own stub";
	EXPECT_EQ(ppc_syscall_table[17], ppc_syscall_table[453]);

	/* A tracer's number -1 skips the call: 0, or the error it left. */
	t.ti()->syscall_work = SYSCALL_WORK_TRACE;
	r = user_frame(0xffffffff);
	EXPECT_EQ(syscall_enter(&r, 3), 0);
	r.ccr = CR0_SO;
	r.gpr[3] = 9;
	EXPECT_EQ(syscall_enter(&r, 3), -9);
	t.ti()->syscall_work = 0;

	/* The skip flag is cleared by the skip. */
	t.ti()->thread_flags = THREAD_SYSCALL_SKIP;
	r = user_frame(473);
	EXPECT_EQ(syscall_enter(&r, 473), 0);
	EXPECT_EQ(t.ti()->thread_flags, 0u);
	EXPECT_EQ(syscall_enter(&r, 473), -38);
}

saved_regs *traced_frame;

/* The tracer's work at a stop: it cancels the call (number -1). */
void tracer_cancels()
{
	traced_frame->gpr[0] = 0xffffffff;
}

struct traced : ::testing::Test {
	fake_task t;
	void SetUp() override { host_tracer = {}; }
	void TearDown() override { host_tracer = {}; }
};

TEST_F(traced, entry_and_exit_stops)
{
	saved_regs r = user_frame(473);
	t.ti()->syscall_work = SYSCALL_WORK_TRACE;
	EXPECT_EQ(syscall_enter(&r, 473), -38);
	EXPECT_EQ(host_tracer.stops, 0u) << "work bits alone do not stop an untraced task";

	/* The number the tracer leaves is the one that counts. */
	host_tracer.word = PTRACE_WORD_TRACED;
	host_tracer.on_stop = tracer_cancels;
	traced_frame = &r;
	EXPECT_EQ(syscall_enter(&r, 473), 0);
	EXPECT_EQ(host_tracer.stops, 1u);
	EXPECT_EQ(host_tracer.exit_code, 5);
	EXPECT_EQ(host_tracer.message, unsigned(PTRACE_SYSCALL_ENTRY));
	host_tracer.on_stop = nullptr;

	host_tracer.word |= PTRACE_WORD_SYSCALL_MARK;
	(void)syscall_leave_prepare(0, &r);
	EXPECT_EQ(host_tracer.stops, 2u);
	EXPECT_EQ(host_tracer.exit_code, 0x85) << "a marked stop";
	EXPECT_EQ(host_tracer.message, unsigned(PTRACE_SYSCALL_EXIT));

	/* Emulation: the stop is reported, the handler never runs. */
	t.ti()->syscall_work = SYSCALL_WORK_EMU;
	r = user_frame(473);
	EXPECT_EQ(syscall_enter(&r, 473), 0);
	EXPECT_EQ(host_tracer.stops, 3u);
	(void)syscall_leave_prepare(0, &r);
	EXPECT_EQ(host_tracer.stops, 3u) << "the exit stop follows the trace bit";

	/* Single-stepping raises its trap instead of the exit stop. */
	t.ti()->syscall_work = SYSCALL_WORK_TRACE | SYSCALL_WORK_SINGLESTEP;
	unsigned steps = host_single_step_reports;
	(void)syscall_leave_prepare(0, &r);
	EXPECT_EQ(host_tracer.stops, 3u);
	EXPECT_EQ(host_single_step_reports, steps + 1);
	t.ti()->syscall_work = 0;
}

TEST_F(traced, a_kill_pending_after_the_entry_stop_skips_the_call)
{
	auto *task = reinterpret_cast<task_struct *>(t.record);
	signal_set_add(&task->pending.signal, SIGKILL);
	t.ti()->thread_flags = THREAD_SIGNAL_PENDING;
	t.ti()->syscall_work = SYSCALL_WORK_TRACE;
	host_tracer.word = PTRACE_WORD_TRACED;
	saved_regs r = user_frame(473);
	r.ccr = CR0_SO;
	r.gpr[3] = 4;
	EXPECT_EQ(syscall_enter(&r, 473), -4);
	EXPECT_EQ(host_tracer.stops, 1u);
	t.ti()->syscall_work = 0;
	t.ti()->thread_flags = 0;
}

} // namespace

namespace
{

TEST(nmi_entry_account, nesting_stops_at_the_fatal_check)
{
	fake_task t;
	saved_regs r{};
	for (int i = 0; i < 14; i++)
		nmi_entry_account(&r);
	EXPECT_EQ(t.ti()->preempt_count, 14u * PCOUNT_HARDIRQ | PCOUNT_NMI);
	for (int i = 0; i < 14; i++)
		nmi_exit_account(&r);
	EXPECT_EQ(t.ti()->preempt_count, 0u) << "the active bit goes with the last exit";

	for (int i = 0; i < 14; i++)
		nmi_entry_account(&r);
	EXPECT_DEATH(nmi_entry_account(&r), "") << "a fifteenth nesting level";
	for (int i = 0; i < 14; i++)
		nmi_exit_account(&r);
}

} // namespace

#include <asm/rseq_check.h>

namespace
{

constexpr u32 SIG = 0x53053053;

/* User memory of the test: an area, a descriptor and code with the signature word. */
struct rseq_fixture {
	rseq_user_area area{};
	rseq_user_cs cs{};
	be32 code[16];
	unsigned long at(const void *p) { return reinterpret_cast<unsigned long>(p); }
	rseq_fixture()
	{
		for (be32 &w : code)
			w = cpu_to_be32(0x60000000);
		code[9] = cpu_to_be32(SIG); /* before the abort address, code[10] */
		area.cs_lo = cpu_to_be32(u32(at(&cs)));
		cs.start_lo = cpu_to_be32(u32(at(&code[2])));
		cs.post_commit_lo = cpu_to_be32(16); /* code[2]..code[5] */
		cs.abort_lo = cpu_to_be32(u32(at(&code[10])));
	}
};

TEST(rseq_exit_check, inside_outside_and_broken_sections)
{
	/* In static storage: below the end of user space, unlike the host stack. */
	static rseq_fixture fixtures[4];
	saved_regs r{};
	{
		rseq_fixture &f = fixtures[0];
		r.nip = f.at(&f.code[3]); /* start + 4 */
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG), 0);
		EXPECT_EQ(r.nip, f.at(&f.code[10])) << "resumes at the abort address";
		EXPECT_EQ(be32_to_cpu(f.area.cs_lo), 0u) << "the descriptor pointer is cleared";
	}
	{
		rseq_fixture &f = fixtures[1];
		r.nip = f.at(&f.code[3]);
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG + 1), -EFAULT)
		    << "a wrong signature costs SIGSEGV";
		EXPECT_EQ(r.nip, f.at(&f.code[3]));
	}
	{
		rseq_fixture &f = fixtures[2];
		r.nip = f.at(&f.code[6]); /* the commit point: outside */
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG), 0);
		EXPECT_EQ(r.nip, f.at(&f.code[6]));
		EXPECT_EQ(be32_to_cpu(f.area.cs_lo), 0u) << "outside, the pointer is cleared";
		r.nip = f.at(&f.code[1]); /* below the start */
		f.area.cs_lo = cpu_to_be32(u32(f.at(&f.cs)));
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG), 0);
		EXPECT_EQ(r.nip, f.at(&f.code[1]));
	}
	{
		rseq_fixture &f = fixtures[3];
		f.area.cs_lo = cpu_to_be32(0);
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG), 0) << "no section";
		f.area.cs_lo = cpu_to_be32(0xafc00000);
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG), -EFAULT) << "outside user space";
		f.area.cs_hi = cpu_to_be32(1);
		f.area.cs_lo = cpu_to_be32(u32(f.at(&f.cs)));
		EXPECT_EQ(rseq_exit_check(&r, f.at(&f.area), SIG), -EFAULT) << "a 64-bit pointer";
	}
}

} // namespace
