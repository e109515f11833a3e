/*
 * Restartable sequences over a child task made current: registration
 * rules, the return-to-user work (CPU fields, the abort rule, SIGSEGV for
 * a broken section) and the fix-up before a signal frame.
 */
#include <norva/rseq.h>
#include <norva/task_work.h>

#include <asm/ptrace.h>
#include <asm/rseq_check.h>
#include <asm/traps.h>

#include "task_test_fixture.h"

namespace
{

constexpr u32 SIG = 0x53053053;
constexpr unsigned long USER_MSR = 0xd032; /* EE, PR, ME, IR, DR, RI */

/* User memory: an area (64-byte aligned, room for an extended one), a section and its code. */
struct alignas(64) user_memory {
	rseq_user_area area;
	u8 extended_room[32];
	rseq_user_cs cs;
	be32 code[16];
};

unsigned long at(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

u32 word(be32 w)
{
	return be32_to_cpu(w);
}

struct Rseq : TaskWorld {
	/* Static storage lies below the end of user space in the 32-bit host. */
	static user_memory mem;
	task_struct *self = nullptr;

	void SetUp() override
	{
		TaskWorld::SetUp();
		self = make_child(0);
		ASSERT_NE(self, nullptr);
		host_current_task = self;
		mem = user_memory{};
		for (be32 &w : mem.code)
			w = cpu_to_be32(0x60000000);
		mem.code[9] = cpu_to_be32(SIG); /* before the abort address, code[10] */
		mem.cs.start_lo = cpu_to_be32(u32(at(&mem.code[2])));
		mem.cs.post_commit_lo = cpu_to_be32(16); /* code[2]..code[5] */
		mem.cs.abort_lo = cpu_to_be32(u32(at(&mem.code[10])));
	}
	void TearDown() override
	{
		signal_flush_pending(self);
		TaskWorld::TearDown();
	}
	bool segv_pending() { return signal_set_has(&self->pending.signal, SIGSEGV); }
	void enter_section() { mem.area.cs_lo = cpu_to_be32(u32(at(&mem.cs))); }
	/* An interrupt from user mode at nip, then the way back with its work. */
	saved_regs interrupted_at(unsigned long nip)
	{
		saved_regs r{};
		r.msr = USER_MSR;
		r.trap = 0x500;
		r.nip = nip;
		(void)irq_entry_account(&r);
		return r;
	}
	void return_to_user(saved_regs *r)
	{
		unsigned long flags = arch_local_irq_save();
		irq_exit_account(r, 0);
		arch_local_irq_restore(flags);
	}
};
user_memory Rseq::mem;

TEST_F(Rseq, RegistrationRules)
{
	unsigned long a = at(&mem.area);
	struct row {
		unsigned long area;
		u32 length, flags, sig;
		long result;
	} rows[] = {
	    {a, 31, 0, SIG, -EINVAL},          /* too short */
	    {a + 32, 64, 0, SIG, -EINVAL},     /* 32- but not 64-byte aligned for 64 bytes */
	    {a, 32, 0x4, SIG, -EINVAL},        /* unknown flag */
	    {0xafc00000, 32, 0, SIG, -EFAULT}, /* outside user space */
	    {a, 32, 1, SIG, -EINVAL},          /* nothing to unregister */
	    {a, 32, 0x2, SIG, 0},              /* registered */
	    {a, 32, 0, SIG, -EBUSY},           /* again, same signature */
	    {a, 32, 0, SIG + 1, -EPERM},       /* again, another signature */
	    {a + 64, 32, 0, SIG, -EINVAL},     /* another area */
	    {a, 32, 1, SIG + 1, -EPERM},       /* unregister, wrong signature */
	    {a, 64, 1, SIG, -EINVAL},          /* unregister, wrong length */
	    {a, 32, 1, SIG, 0},                /* unregistered */
	};
	for (const row &r : rows)
		EXPECT_EQ(rseq_register(r.area, r.length, r.flags, r.sig), r.result)
		    << std::hex << r.area << " " << r.length << " " << r.flags;
	EXPECT_EQ(word(mem.area.cpu_id), RSEQ_CPU_ID_UNINITIALISED) << "after unregistration";
	EXPECT_EQ(self->rseq.mode, RSEQ_MODE_NONE);
	EXPECT_EQ(rseq_register(a + 32, 32, 0, SIG), 0) << "32-byte aligned suffices for 32 bytes";
}

TEST_F(Rseq, FirstReturnWritesTheCpuFieldsOfEitherAreaKind)
{
	for (u32 length : {32u, 64u}) {
		ASSERT_EQ(rseq_register(at(&mem.area), length, 0, SIG), 0);
		EXPECT_EQ(word(mem.area.cpu_id), RSEQ_CPU_ID_UNINITIALISED);
		EXPECT_TRUE(task_thread_flag(self, THREAD_NOTIFY_RESUME));
		saved_regs r{};
		r.msr = USER_MSR;
		return_to_user(&r);
		EXPECT_EQ(word(mem.area.cpu_id_start), 0u) << length;
		EXPECT_EQ(word(mem.area.cpu_id), 0u) << length;
		EXPECT_FALSE(segv_pending())
		    << length << ": the fields are as the kernel left them";
		ASSERT_EQ(rseq_register(at(&mem.area), length, 1, SIG), 0);
	}
}

TEST_F(Rseq, PreemptedInsideOutsideAndBrokenSections)
{
	ASSERT_EQ(rseq_register(at(&mem.area), 32, 0, SIG), 0);
	struct row {
		unsigned nip_word; /* index into code */
		u32 signature_word;
		unsigned resume_word;
		bool segv;
	} rows[] = {
	    {3, SIG, 10, false},   /* inside: to the abort address */
	    {3, SIG + 1, 3, true}, /* inside, wrong signature */
	    {6, SIG, 6, false},    /* the commit point is outside */
	    {1, SIG, 1, false},    /* below the start */
	};
	for (const row &c : rows) {
		mem.code[9] = cpu_to_be32(c.signature_word);
		enter_section();
		saved_regs r = interrupted_at(at(&mem.code[c.nip_word]));
		rseq_raise_event_for(self); /* what the switch away does */
		/* The resume step alone: a forced SIGSEGV is left pending, not delivered. */
		rseq_on_return(&r);
		EXPECT_EQ(r.nip, at(&mem.code[c.resume_word])) << c.nip_word;
		EXPECT_EQ(segv_pending(), c.segv) << c.nip_word;
		if (!c.segv)
			EXPECT_EQ(word(mem.area.cs_lo), 0u)
			    << c.nip_word << ": the pointer is cleared";
		self->rseq.rseq_interrupted = 0;
		signal_flush_pending(self);
	}
}

TEST_F(Rseq, TheWayBackToUserModeRunsTheCheck)
{
	ASSERT_EQ(rseq_register(at(&mem.area), 32, 0, SIG), 0);
	enter_section();
	saved_regs r = interrupted_at(at(&mem.code[3]));
	EXPECT_EQ(self->rseq.rseq_interrupted, 1) << "an interruption from user mode is noted";
	rseq_raise_event_for(self);
	return_to_user(&r);
	EXPECT_EQ(r.nip, at(&mem.code[10])) << "resumes at the abort address";
	EXPECT_FALSE(task_thread_flag(self, THREAD_NOTIFY_RESUME));
	EXPECT_EQ(self->rseq.rseq_interrupted, 0) << "the event bytes are cleared";
	EXPECT_EQ(self->rseq.rseq_event_switch, 0);
}

TEST_F(Rseq, NoAbortWithoutAnEventOrOutsideAnInterruption)
{
	ASSERT_EQ(rseq_register(at(&mem.area), 32, 0, SIG), 0);
	saved_regs first{};
	first.msr = USER_MSR;
	return_to_user(&first);

	enter_section();
	saved_regs r = interrupted_at(at(&mem.code[3]));
	return_to_user(&r);
	EXPECT_EQ(r.nip, at(&mem.code[3])) << "not switched away: no event";

	/* A system call returning after a switch was not interrupted. */
	saved_regs sc{};
	sc.msr = USER_MSR;
	sc.nip = at(&mem.code[3]);
	rseq_raise_event_for(self);
	return_to_user(&sc);
	EXPECT_EQ(sc.nip, at(&mem.code[3]));
	EXPECT_EQ(word(mem.area.cs_lo), u32(at(&mem.cs)));
}

TEST_F(Rseq, SignalDeliveryAppliesTheAbortRule)
{
	ASSERT_EQ(rseq_register(at(&mem.area), 32, 0, SIG), 0);
	enter_section();
	saved_regs r{};
	r.msr = USER_MSR;
	r.nip = at(&mem.code[4]);
	rseq_on_signal(SIGUSR1, &r);
	EXPECT_EQ(r.nip, at(&mem.code[10]));
	EXPECT_FALSE(segv_pending());

	enter_section();
	mem.code[9] = cpu_to_be32(0);
	r.nip = at(&mem.code[4]);
	rseq_on_signal(SIGUSR1, &r);
	EXPECT_EQ(r.nip, at(&mem.code[4]));
	EXPECT_TRUE(segv_pending()) << "a wrong signature before the abort address";
}

void note_ran(task_work_entry *e)
{
	e->func = nullptr;
}

TEST_F(Rseq, ResumeStepRunsQueuedTaskWork)
{
	task_work_entry w{nullptr, note_ran};
	ASSERT_EQ(task_work_push(self, &w, TASK_WORK_NOTIFY_RESUME), 0);
	saved_regs r{};
	r.msr = USER_MSR;
	return_to_user(&r);
	EXPECT_EQ(w.func, nullptr) << "the work ran on the way to user mode";
	EXPECT_EQ(self->task_works, nullptr);
}

TEST_F(Rseq, StrictCheckOfASystemCallReturn)
{
	ASSERT_EQ(rseq_register(at(&mem.area), 32, 0, SIG), 0);
	struct row {
		const char *what;
		u32 cs_hi;
		bool section;
		u32 version;
		unsigned nip_word;
		u8 interrupted;
		bool segv;
		unsigned resume_word;
	} rows[] = {
	    {"no section", 0, false, 0, 3, 0, false, 3},
	    {"a pointer with an upper word", 1, false, 0, 3, 0, true, 3},
	    {"outside the section", 0, true, 0, 7, 0, false, 7},
	    {"a descriptor of another version", 0, true, 1, 7, 0, true, 7},
	    {"a call from inside, not interrupted", 0, true, 0, 3, 0, true, 3},
	    {"a call from inside, interrupted", 0, true, 0, 3, 1, false, 10},
	};
	for (const row &c : rows) {
		mem.area.cs_hi = cpu_to_be32(c.cs_hi);
		mem.area.cs_lo = cpu_to_be32(c.section ? u32(at(&mem.cs)) : 0);
		mem.cs.version = cpu_to_be32(c.version);
		self->rseq.rseq_interrupted = c.interrupted;
		saved_regs r{};
		r.msr = USER_MSR;
		r.nip = at(&mem.code[c.nip_word]);
		rseq_check_syscall_return(&r);
		EXPECT_EQ(segv_pending(), c.segv) << c.what;
		EXPECT_EQ(r.nip, at(&mem.code[c.resume_word])) << c.what;
		signal_flush_pending(self);
	}
	mem.cs.version = cpu_to_be32(0);
	self->rseq.rseq_interrupted = 0;
}

TEST(RseqDebugOption, TakesABoolean)
{
	char on[] = "1", off[] = "off", bad[] = "maybe";
	EXPECT_EQ(rseq_option_debug(on), 1);
	EXPECT_TRUE(static_branch_unlikely(&rseq_debug_key));
	EXPECT_EQ(rseq_option_debug(off), 1);
	EXPECT_FALSE(static_branch_unlikely(&rseq_debug_key));
	EXPECT_EQ(rseq_option_debug(bad), -EINVAL);
	EXPECT_EQ(rseq_option_debug(nullptr), -EINVAL);
}

} // namespace
