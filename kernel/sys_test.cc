/*
 * Limits, usage and identification calls on the host, over the initial
 * task's limits (restored after each test) and its UTS record.
 */
#include "task_test_fixture.h"

#include <norva/sched_classes.h>

#include <norva/clocksource.h>
#include <norva/mm.h>
#include <norva/resource.h>
#include <norva/uts_namespace.h>

#include <asm/ptrace.h>
#include <asm/syscall.h>

#include <cstring>

namespace
{

// Makes the limit, usage, name, time and system information calls directly, passing host buffers
// as integer addresses, and checks the return values and the words written back. The calls act on
// the initial task unless a test switches host_current_task. SetUp copies that task's limits;
// TearDown puts them back and zeroes its personality, so a test may change either freely. Names,
// load averages and thread flags are not part of that saved state, so tests that change them tidy
// up themselves.
struct Limits : TaskWorld {
	resource_limit saved[RLIMIT_COUNT];
	void SetUp() override
	{
		TaskWorld::SetUp();
		memcpy(saved, init_signal_state.rlim, sizeof(saved));
	}
	void TearDown() override
	{
		memcpy(init_signal_state.rlim, saved, sizeof(saved));
		init_task.personality = 0;
		TaskWorld::TearDown();
	}
	static unsigned long at(void *p) { return reinterpret_cast<unsigned long>(p); }
};

TEST_F(Limits, UnlimitedStackHardLimitInEachForm)
{
	u32 pair[2];
	// One unlimited hard limit reads three ways: 0x7fffffff from the old call, 0xffffffff from the
	// newer 32-bit one and 64 one-bits from prlimit.
	ASSERT_EQ(old_getrlimit_call(RLIMIT_STACK, at(pair)), 0);
	EXPECT_EQ(pair[0], 0x800000u);
	EXPECT_EQ(pair[1], 0x7fffffffu);
	ASSERT_EQ(getrlimit_call(RLIMIT_STACK, at(pair)), 0);
	EXPECT_EQ(pair[1], 0xffffffffu);
	u64 wide[2];
	ASSERT_EQ(prlimit_call(0, RLIMIT_STACK, 0, at(wide)), 0);
	EXPECT_EQ(wide[1], ~0ull);
	// RLIMIT_COUNT sizes the limit array, so it is the first index out of range.
	EXPECT_EQ(getrlimit_call(RLIMIT_COUNT, at(pair)), -EINVAL);
	EXPECT_EQ(old_getrlimit_call(RLIMIT_COUNT, at(pair)), -EINVAL);
}

TEST_F(Limits, ChangeRules)
{
	// A soft limit above the hard one fails, and 1048577 is one past the highest open-file limit
	// accepted. The refused core row comes before the accepted one, whose 4096 is what the check
	// after the loop finds.
	const struct {
		unsigned resource;
		u32 cur, max;
		long err;
	} cases[] = {
	    {RLIMIT_CORE, 2, 1, -EINVAL},
	    {RLIMIT_NOFILE, 1024, 1048577, -EPERM}, /* even with every capability */
	    {RLIMIT_NOFILE, 1024, 1048576, 0},
	    {RLIMIT_CORE, 4096, 0xffffffff, 0},
	};
	for (const auto &c : cases) {
		u32 pair[2] = {c.cur, c.max};
		EXPECT_EQ(setrlimit_call(c.resource, at(pair)), c.err)
		    << c.resource << " " << c.max;
	}
	EXPECT_EQ(init_signal_state.rlim[RLIMIT_CORE].cur, 4096ul);

	/* A 64-bit value of 2^32 or more is stored as unlimited. */
	u64 wide[2] = {1ull << 32, 1ull << 33};
	ASSERT_EQ(prlimit_call(0, RLIMIT_DATA, at(wide), 0), 0);
	EXPECT_EQ(init_signal_state.rlim[RLIMIT_DATA].cur, RLIM_INFINITY);
	EXPECT_EQ(prlimit_call(99999, RLIMIT_DATA, 0, at(wide)), -ESRCH);
}

TEST_F(Limits, UsageOnlyForTheKnownTargets)
{
	u8 record[72];
	EXPECT_EQ(getrusage_call(2, at(record)), -EINVAL);
	EXPECT_EQ(getrusage_call(-2, at(record)), -EINVAL);
	for (int who : {-1, 0, 1})
		EXPECT_EQ(getrusage_call(who, at(record)), 0) << who;
}

TEST_F(Limits, UnameAndTheOldReleaseRewrite)
{
	uts_ns_boot_init();
	uts_fields f;
	ASSERT_EQ(uname_call(at(&f)), 0);
	EXPECT_STREQ(f.sysname, "Norva");
	EXPECT_STREQ(f.nodename, "(none)");
	EXPECT_STREQ(f.release, kernel_release);
	EXPECT_STREQ(f.machine, "ppc");

	init_task.personality = 0x20000;
	ASSERT_EQ(uname_call(at(&f)), 0);
	/* "2.6.63" followed by whatever follows the release's third number. */
	const char *tail = kernel_release + strspn(kernel_release, "0123456789.");
	// For a release such as "6.3.0-rc1" the tail is "-rc1", so the reported name becomes
	// "2.6.63-rc1".
	EXPECT_EQ(std::string(f.release), std::string("2.6.63") + tail);
	char oldest[5][9];
	ASSERT_EQ(oldest_uname_call(at(oldest)), 0);
	EXPECT_STREQ(oldest[0], "Norva");
	// An oldest-form field is 9 bytes, eight characters and the terminator, so a longer release is
	// cut.
	EXPECT_STREQ(oldest[2], (std::string("2.6.63") + tail).substr(0, 8).c_str());
	EXPECT_EQ(old_uname_call(0), -EFAULT);
}

TEST_F(Limits, HostAndDomainNames)
{
	uts_ns_boot_init();
	char name[80];
	memset(name, 'h', sizeof(name));
	// 64 bytes is the longest name taken, so 65 fails on its length; the next call has a valid
	// length and fails on its address.
	EXPECT_EQ(sethostname_call(at(name), 65), -EINVAL);
	EXPECT_EQ(sethostname_call(0x4, 8), -EFAULT);
	ASSERT_EQ(sethostname_call(at(name), 64), 0);
	ASSERT_EQ(setdomainname_call(at(name), 3), 0);
	uts_fields f;
	ASSERT_EQ(uname_call(at(&f)), 0);
	EXPECT_EQ(std::string(f.nodename), std::string(64, 'h'));
	EXPECT_STREQ(f.domainname, "hhh") << "the rest of the field cleared";

	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	auto *c = const_cast<cred *>(child->real_cred);
	c->uid = c->euid = kuid_t{1000};
	c->cap_effective = c->cap_permitted = 0;
	host_current_task = child;
	EXPECT_EQ(sethostname_call(at(name), 1), -EPERM);
	EXPECT_EQ(setdomainname_call(at(name), 1), -EPERM);
	// The privileged task must be current again before the names are put back, or those calls
	// would fail as the two above do.
	host_current_task = &init_task;
	uts_ns_boot_init();
	(void)sethostname_call(at(const_cast<char *>("(none)")), 6);
	(void)setdomainname_call(at(const_cast<char *>("(none)")), 6);
}

TEST_F(Limits, TimesIsNeverAnError)
{
	u32 t[4] = {1, 1, 1, 1};
	long ticks = times_call(at(t));
	EXPECT_EQ(ticks, long(get_jiffies_64() / 10));
	EXPECT_EQ(t[2], 0u);
	// A tick count can look like a negative error code, so the call sets this flag to mark its
	// result as a success. The test clears it so that it does not carry over.
	EXPECT_TRUE(thread_flags_read(&init_task.thread_info) & THREAD_NO_ERROR);
	thread_flags_clear(&init_task.thread_info, THREAD_NO_ERROR);
	EXPECT_EQ(times_call(0x4), -EFAULT);
	thread_flags_clear(&init_task.thread_info, THREAD_NO_ERROR);
}

TEST_F(Limits, SysinfoInBytesOnASmallSystem)
{
	u32 si[16];
	memset(si, 0xff, sizeof(si));
	unsigned long saved[3];
	memcpy(saved, load_avg_values, sizeof(saved));
	// Going from 11 to 16 fraction bits multiplies by 32: 2048 becomes 65536 and 1024 becomes
	// 32768.
	load_avg_values[0] = 2048; /* 1.0 in the scheduler's 11 fraction bits */
	load_avg_values[1] = 1024;
	load_avg_values[2] = 0;
	ASSERT_EQ(sysinfo_call(at(si)), 0);
	memcpy(load_avg_values, saved, sizeof(saved));
	EXPECT_EQ(si[1], 65536u) << "the load averages in 16 fraction bits";
	EXPECT_EQ(si[2], 32768u);
	EXPECT_EQ(si[3], 0u);
	EXPECT_EQ(si[13], 1u) << "memory unit";
	EXPECT_EQ(si[4], u32(ram_pages_total * PAGE_SIZE)) << "total memory in bytes";
	EXPECT_LE(si[5], si[4]);
	EXPECT_EQ(si[8], 0u) << "no swap";
	u16 procs;
	// The process count is a 16-bit field at byte 40, the start of word 10, so it is copied out on
	// its own.
	memcpy(&procs, reinterpret_cast<char *>(si) + 40, sizeof(procs));
	EXPECT_EQ(procs, task_count);
	EXPECT_EQ(sysinfo_call(0x4), -EFAULT);
}

TEST_F(Limits, SystemCallRowsTakeTheirArgumentsFromTheRegisters)
{
	u32 pair[2] = {};
	saved_regs regs{};
	regs.gpr[3] = RLIMIT_STACK;
	regs.gpr[4] = at(pair);
	EXPECT_EQ(ppc_syscall_table[76](&regs), 0);
	EXPECT_EQ(pair[0], 0x800000u);
	regs.gpr[3] = 2;
	EXPECT_EQ(ppc_syscall_table[77](&regs), -EINVAL);
	regs.gpr[3] = 0;
	regs.gpr[4] = 0;
	regs.gpr[5] = 0;
	// WAIT_NOHANG alone names no child event to wait for, so the call is refused.
	regs.gpr[6] = WAIT_NOHANG;
	EXPECT_EQ(ppc_syscall_table[272](&regs), -EINVAL);
}

} // namespace
