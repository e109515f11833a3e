/*
 * Time conversions against the host's calendar functions, and the basic
 * time calls over fake user memory on the booted fake clocks: the whole
 * result of time must be writable, stime reports a refused setting,
 * settimeofday's zone bounds, and nanosleep's argument checks.
 */
/* The host's calendar functions with 64-bit seconds, as the kernel's. */
#define _FILE_OFFSET_BITS 64
// Both macros must come before the first system header. With a 32-bit time_t, the test's values of
// up to 6 * 10^13 seconds would be cut short.
#define _TIME_BITS        64
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include <asm/host_user_memory.h>
#include <asm/ptrace.h>
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/hrtimer.h>
#include <norva/posix-timers.h>
#include <norva/time64.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/vdso_datapage.h>

#include "../sched/sched_fixture.h"
#include "fake_clocks.h"

namespace
{

TEST(TimeConversions, CalendarTimeMatchesTheHost)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	// The day after a leap day in a century year divisible by 400. mktime64 counts 500 - 20 + 5 +
	// 30 + 1 + 730000 - 719499 = 11017 days, and 11017 * 86400 = 951868800.
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	// The fixed seed gives the same 20000 times on each run, so a failure can be repeated; the
	// seconds printed with each check identify the case.
	std::mt19937_64 rng(117);
	for (int i = 0; i < 20000; ++i) {
		/* Years within the host's 32-bit int year field, either side of 1970. */
		s64 secs = s64(rng() % 120000000000000ull) - 60000000000000ll;
		time_t t = time_t(secs);
		struct tm ref;
		ASSERT_NE(gmtime_r(&t, &ref), nullptr);
		broken_down_time tm;
		time64_to_tm(secs, 0, &tm);
		ASSERT_EQ(tm.tm_year, long(ref.tm_year)) << secs;
		ASSERT_EQ(tm.tm_mon, ref.tm_mon) << secs;
		ASSERT_EQ(tm.tm_mday, ref.tm_mday) << secs;
		ASSERT_EQ(tm.tm_hour, ref.tm_hour) << secs;
		ASSERT_EQ(tm.tm_min, ref.tm_min) << secs;
		ASSERT_EQ(tm.tm_sec, ref.tm_sec) << secs;
		ASSERT_EQ(tm.tm_wday, ref.tm_wday) << secs;
		ASSERT_EQ(tm.tm_yday, ref.tm_yday) << secs;
		if (ref.tm_year + 1900 < 0)
			continue; /* mktime64 takes the year unsigned */
		// The host counts years from 1900 and months from 0, while mktime64 takes the full year
		// and months from 1, hence the two additions.
		ASSERT_EQ(mktime64(u32(ref.tm_year + 1900), u32(ref.tm_mon + 1), u32(ref.tm_mday),
				   u32(ref.tm_hour), u32(ref.tm_min), u32(ref.tm_sec)),
			  s64(timegm(&ref)))
		    << secs;
	}
	/* An offset moves across the day boundary. */
	broken_down_time tm;
	// The remainder 0 - 1 wraps to 86399 and the day count drops to -1, giving 23:59:59 on 31
	// December 1969, which is day 364 counted from 0.
	time64_to_tm(0, -1, &tm);
	EXPECT_EQ(tm.tm_year, 69);
	EXPECT_EQ(tm.tm_yday, 364);
	EXPECT_EQ(tm.tm_sec, 59);
}

TEST(TimeConversions, JiffiesAndTimespecs)
{
	timespec64 a = {0, 1}, b = {2000000, 0};
	// Part of a jiffy counts as a whole one, so that a wait is not cut short: (1 + 999999) /
	// 1000000 = 1.
	EXPECT_EQ(timespec64_to_jiffies(&a), 1u);
	// 2000000 seconds is above the limit of 1073741, so the result is the limit itself times 1000.
	EXPECT_EQ(timespec64_to_jiffies(&b), 1073741000u);
	EXPECT_EQ(__usecs_to_jiffies(1), 1u);
	EXPECT_EQ(__usecs_to_jiffies(1000), 1u);
	// (1001 + 999) / 1000 = 2, whereas 1000 microseconds give 1999 / 1000 = 1.
	EXPECT_EQ(__usecs_to_jiffies(1001), 2u);
	EXPECT_EQ(__msecs_to_jiffies(0x80000000u), JIFFY_OFFSET_MAX);
	timespec64 n = ns_to_timespec64(-1);
	// Nanoseconds stay in 0 to 999999999, so a negative time borrows from the seconds: -1 +
	// 0.999999999.
	EXPECT_EQ(n.tv_sec, -1);
	EXPECT_EQ(n.tv_nsec, 999999999);
	// The sum wraps to a negative number of seconds, which is less than either addend, and that is
	// how the overflow is noticed.
	timespec64 sat = timespec64_add_saturating({0x7fffffffffffffffLL, 0}, {1, 0});
	EXPECT_EQ(sat.tv_sec, 0x7fffffffffffffffLL);
	EXPECT_EQ(sat.tv_nsec, 0);
	// This is the first count above the limit of 429496728.
	EXPECT_EQ(time_clock_t_to_jiffies(429496729u), ~0ul);
}

// Runs the calls as the boot task with init_cred, on fake clocks and with fake user memory
// starting at user. The scheduler fixture is set up first and torn down last.
struct TimeCalls : SchedFixture {
	char *user = nullptr;
	void SetUp() override
	{
		SchedFixture::SetUp();
		boot_task.real_cred = boot_task.cred = &init_cred;
		boot_clocks();
		user = host_user_space_enter();
	}
	void TearDown() override
	{
		host_user_space_leave();
		SchedFixture::TearDown();
	}
	// Builds the register frame that user_arg reads. The addresses pass through u32, so the fake
	// user memory must lie below 4 GiB for the pointers to come back unchanged.
	static long call(long (*fn)(saved_regs *), const void *a, const void *b = nullptr)
	{
		saved_regs regs = {};
		regs.gpr[3] = u32(uintptr_t(a));
		regs.gpr[4] = u32(uintptr_t(b));
		return fn(&regs);
	}
};

TEST_F(TimeCalls, TheWholeResultOfTimeMustBeWritable)
{
	long t = call(sys_time, user);
	be32 w;
	__builtin_memcpy(&w, user, 4);
	EXPECT_EQ(u32(t), be32_to_cpu(w));
	EXPECT_TRUE(thread_flags_read(running_thread_info()) & THREAD_NO_ERROR);
	/* Two bytes below the user limit: the start is a user address, the end is not. */
	char *edge = reinterpret_cast<char *>(host_user_space_end - 2);
	EXPECT_EQ(call(sys_time, edge), -EFAULT);
	// A null pointer is not an error here: nothing is stored and the time is only returned.
	EXPECT_GE(call(sys_time, nullptr), 0);
}

TEST_F(TimeCalls, StimeReportsARefusedSetting)
{
	/* Before the boot moment: the monotonic clock would go negative. */
	timespec64 boot;
	getboottime64(&boot);
	be32 w = cpu_to_be32(u32(boot.tv_sec - 1));
	__builtin_memcpy(user, &w, 4);
	timespec64 before;
	ktime_get_real_ts64(&before);
	// The task holds init_cred, so this refusal comes from timekeeping and not from the permission
	// check.
	EXPECT_EQ(call(sys_stime, user), -EINVAL);
	timespec64 after;
	ktime_get_real_ts64(&after);
	EXPECT_LT(after.tv_sec - before.tv_sec, 2) << "the clock did not move";
	// Unlike time, stime has to read its argument, so a null pointer fails.
	EXPECT_EQ(call(sys_stime, nullptr), -EFAULT);
}

TEST_F(TimeCalls, SettimeofdayBoundsTheZone)
{
	// kernel_timezone is global and outlives the fixture, so the test puts the old zone back at
	// the end.
	timezone_record saved = kernel_timezone;
	// One minute past the bound of 15 * 60 = 900.
	be32 tz[2] = {cpu_to_be32(u32(901)), cpu_to_be32(0)};
	__builtin_memcpy(user, tz, 8);
	EXPECT_EQ(call(sys_settimeofday, nullptr, user), -EINVAL);
	EXPECT_EQ(kernel_timezone.minutes_west, saved.minutes_west) << "unchanged";
	/* -900 is accepted; a zone of 0 minutes does not move the clock. */
	tz[0] = cpu_to_be32(u32(-900));
	__builtin_memcpy(user, tz, 8);
	// timezone_first lasts as long as the process, so whether this call also warps the clock
	// depends on the tests run before it. The checks below do not rely on the clock's value.
	EXPECT_EQ(call(sys_settimeofday, nullptr, user), 0);
	EXPECT_EQ(kernel_timezone.minutes_west, -900);
	be32 out[4];
	// The time goes to offset 16 and the zone to 24, so one 16-byte copy fetches both: out[0] and
	// out[1] are the time, out[2] and out[3] the zone.
	EXPECT_EQ(call(sys_gettimeofday, user + 16, user + 24), 0);
	__builtin_memcpy(out, user + 16, 16);
	EXPECT_EQ(s32(be32_to_cpu(out[2])), -900);
	EXPECT_LT(be32_to_cpu(out[1]), 1000000u);
	/* Microseconds out of range. */
	be32 tv[2] = {cpu_to_be32(1000000000u), cpu_to_be32(1000000u)};
	__builtin_memcpy(user + 32, tv, 8);
	EXPECT_EQ(call(sys_settimeofday, user + 32, nullptr), -EINVAL);
	kernel_timezone = saved;
}

TEST_F(TimeCalls, SettingTheTimeOrZoneNeedsTheRightToSetTheTime)
{
	// Uses the 64-bit timespec layout, and fills the registers itself because the first argument
	// is a clock id rather than a pointer.
	auto clock_set = [this](s64 sec) {
		be64 ts[2] = {cpu_to_be64(u64(sec)), cpu_to_be64(0)};
		__builtin_memcpy(user + 32, ts, 16);
		saved_regs regs = {};
		regs.gpr[3] = 0; /* the real-time clock */
		regs.gpr[4] = u32(uintptr_t(user + 32));
		return sys_clock_settime(&regs);
	};
	auto real_sec = [] {
		timespec64 t;
		ktime_get_real_ts64(&t);
		return t.tv_sec;
	};
	// Moves the clock well away from the boot moment, so that 99999 is an earlier time that is
	// still allowed.
	ASSERT_EQ(clock_set(100000), 0);
	be32 earlier = cpu_to_be32(99999u);
	be32 tv[2] = {earlier, cpu_to_be32(0)}, tz[2] = {cpu_to_be32(60), cpu_to_be32(0)};
	// Each call gets its own area of user memory: stime at 0, the timeval at 8, the zone at 16,
	// clock_settime at 32 and the adjustment record at 64.
	__builtin_memcpy(user, &earlier, 4);
	__builtin_memcpy(user + 8, tv, 8);
	__builtin_memcpy(user + 16, tz, 8);
	be32 modes[32] = {cpu_to_be32(0x1)}; /* an offset */
	__builtin_memcpy(user + 64, modes, sizeof(modes));

	cred plain = init_cred;
	// Only this one capability is removed, so the -EPERM results below can be put down to it
	// alone.
	plain.cap_effective = init_cred.cap_effective & ~(1ull << CAP_SYS_TIME);
	// plain lives on this test's stack, so the task must get init_cred back before the test
	// returns.
	boot_task.real_cred = boot_task.cred = &plain;
	timezone_record zone = kernel_timezone;
	EXPECT_EQ(call(sys_stime, user), -EPERM);
	EXPECT_EQ(call(sys_settimeofday, user + 8, nullptr), -EPERM);
	EXPECT_EQ(call(sys_settimeofday, nullptr, user + 16), -EPERM);
	EXPECT_EQ(clock_set(99999), -EPERM);
	EXPECT_EQ(call(sys_adjtimex, user + 64), -EPERM);
	EXPECT_EQ(kernel_timezone.minutes_west, zone.minutes_west);
	// The exact comparison needs the clock to stay within the same second since it was set.
	EXPECT_EQ(real_sec(), 100000) << "the clock was not set back";

	/* With the right, the clock goes back to an earlier time after the boot moment. */
	boot_task.real_cred = boot_task.cred = &init_cred;
	EXPECT_EQ(clock_set(99999), 0);
	EXPECT_EQ(real_sec(), 99999);
	EXPECT_EQ(call(sys_stime, user), 0);
	EXPECT_EQ(call(sys_settimeofday, user + 8, nullptr), 0);
	EXPECT_EQ(real_sec(), 99999);
}

TEST_F(TimeCalls, NanosleepChecksItsRequest)
{
	// One more than the largest valid nanosecond count, 999999999.
	be32 req[2] = {cpu_to_be32(0), cpu_to_be32(1000000000u)};
	__builtin_memcpy(user, req, 8);
	EXPECT_EQ(call(sys_nanosleep, user), -EINVAL);
	req[0] = cpu_to_be32(u32(-1));
	req[1] = cpu_to_be32(0);
	__builtin_memcpy(user, req, 8);
	EXPECT_EQ(call(sys_nanosleep, user), -EINVAL);
	// Only the first 4 of the request's 8 bytes lie in user memory.
	EXPECT_EQ(call(sys_nanosleep, reinterpret_cast<void *>(host_user_space_end - 4)), -EFAULT);
	/* A 64-bit timespec keeps only the low word of its nanoseconds. */
	be64 wide[2] = {cpu_to_be64(3), cpu_to_be64(0xffffffff00000005ull)};
	__builtin_memcpy(user + 64, wide, 16);
	timespec64 ts;
	ASSERT_EQ(timespec64_get_user(&ts, user + 64), 0);
	EXPECT_EQ(ts.tv_sec, 3);
	EXPECT_EQ(ts.tv_nsec, 5);
}

TEST_F(TimeCalls, AdjtimexRoundTripsTheRecord)
{
	be32 rec[32] = {};
	rec[0] = cpu_to_be32(0x4000); /* tick */
	// Just over a tenth below the 10000 microseconds that the clock reports further down.
	rec[11] = cpu_to_be32(8999);
	__builtin_memcpy(user, rec, sizeof(rec));
	EXPECT_EQ(call(sys_adjtimex, user), -EINVAL);
	// With no mode bits set the call only reads. rec still carries the refused 8999, so getting
	// 10000 back shows that the tick comes from the kernel and is not an echo of the input.
	rec[0] = cpu_to_be32(0);
	__builtin_memcpy(user, rec, sizeof(rec));
	long state = call(sys_adjtimex, user);
	EXPECT_GE(state, 0);
	__builtin_memcpy(rec, user, sizeof(rec));
	EXPECT_EQ(be32_to_cpu(rec[11]), 10000u) << "the tick in microseconds";
	// The unit is parts per million with 16 fraction bits: 500 * 65536 = 32768000.
	EXPECT_EQ(be32_to_cpu(rec[8]), 32768000u) << "tolerance";
	EXPECT_EQ(call(sys_adjtimex, nullptr), -EFAULT);
}

TEST_F(TimeCalls, PosixClocks)
{
	// Like call, but with a clock id first. An id of -1 passes through the register as 0xffffffff.
	auto call3 = [](long (*fn)(saved_regs *), long a, const void *b) {
		saved_regs regs = {};
		regs.gpr[3] = u32(a);
		regs.gpr[4] = u32(uintptr_t(b));
		return fn(&regs);
	};
	/* Resolutions: a tick for the coarse clocks, the timer resolution for the others. */
	EXPECT_EQ(call3(sys_clock_getres_time32, 5, user), 0);
	be32 w[2];
	__builtin_memcpy(w, user, 8);
	EXPECT_EQ(be32_to_cpu(w[0]), 0u);
	EXPECT_EQ(be32_to_cpu(w[1]), 1000000u);
	EXPECT_EQ(call3(sys_clock_getres, 1, user), 0);
	be64 r[2];
	__builtin_memcpy(r, user, 16);
	EXPECT_EQ(be64_to_cpu(r[1]), u64(hrtimer_resolution));
	EXPECT_EQ(call3(sys_clock_getres, 1, nullptr), 0) << "no pointer: nothing written";
	for (long bad : {10L, 12L, -1L})
		EXPECT_EQ(call3(sys_clock_getres_time32, bad, user), -EINVAL) << bad;

	/* The monotonic clock as the kernel reads it, and no setting it. */
	EXPECT_EQ(call3(sys_clock_gettime, 1, user), 0);
	__builtin_memcpy(r, user, 16);
	timespec64 mono;
	ktime_get_ts64(&mono);
	// The call ran before this reading, so its seconds cannot be larger; they may be one less if a
	// second ended in between.
	EXPECT_LE(s64(be64_to_cpu(r[0])), mono.tv_sec);
	EXPECT_GE(s64(be64_to_cpu(r[0])), mono.tv_sec - 1);
	// user still holds the valid time read above, so the refusal is about the clock and not the
	// value.
	EXPECT_EQ(call3(sys_clock_settime, 1, user), -EINVAL);
	EXPECT_EQ(call3(sys_clock_gettime32, 0, reinterpret_cast<void *>(host_user_space_end - 4)),
		  -EFAULT);

	/* Sleeps: not on the coarse clocks; a bad request is refused. */
	saved_regs regs = {};
	regs.gpr[3] = 5;
	regs.gpr[5] = u32(uintptr_t(user));
	EXPECT_EQ(sys_clock_nanosleep(&regs), -EOPNOTSUPP);
	be64 req[2] = {cpu_to_be64(0), cpu_to_be64(1000000000)};
	__builtin_memcpy(user, req, 16);
	regs.gpr[3] = 1;
	EXPECT_EQ(sys_clock_nanosleep(&regs), -EINVAL);

	/* The alarm clocks without a real-time clock: a resolution, no reading, no sleep. */
	EXPECT_EQ(call3(sys_clock_getres, 8, user), 0);
	EXPECT_EQ(call3(sys_clock_gettime, 9, user), -EINVAL);
	regs.gpr[3] = 8;
	// A valid request this time, so that the error can only come from the clock.
	req[1] = cpu_to_be64(1000);
	__builtin_memcpy(user, req, 16);
	EXPECT_EQ(sys_clock_nanosleep(&regs), -EOPNOTSUPP);
}

u64 page_u64(unsigned at)
{
	be64 w;
	__builtin_memcpy(&w, vdso_data_store + at, 8);
	return be64_to_cpu(w);
}

u32 page_u32(unsigned at)
{
	be32 w;
	__builtin_memcpy(&w, vdso_data_store + at, 4);
	return be32_to_cpu(w);
}

TEST_F(TimeCalls, TheVdsoTimePage)
{
	constexpr unsigned hres = VDSO_CLOCK_HRES * VDSO_CLOCK_RECORD;
	constexpr unsigned raw = VDSO_CLOCK_RAW * VDSO_CLOCK_RECORD;
	// Each clock's base takes 16 bytes in the record, and the seconds are its first 8.
	auto base_sec = [](unsigned rec, unsigned id) {
		return page_u64(rec + VDSO_REC_BASES + id * 16);
	};
	fake_timebase.vdso_clock_mode = 1;
	run_ms(2);
	EXPECT_EQ(page_u32(hres + VDSO_REC_MODE), 1u);
	EXPECT_EQ(page_u32(hres + VDSO_REC_MULT), fake_timebase.mult);
	// An odd sequence number tells a reader that an update is under way and that it has to retry.
	EXPECT_EQ(page_u32(hres + VDSO_REC_SEQ) % 2, 0u) << "even between updates";
	u64 cycle = page_u64(hres + VDSO_REC_CYCLE), raw_cycle = page_u64(raw + VDSO_REC_CYCLE);
	u64 mono = base_sec(hres, CLOCK_MONOTONIC);
	timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(base_sec(hres, CLOCK_REALTIME), u64(now.tv_sec));

	/* A source the vDSO cannot read: the counter fields and their bases stay put. */
	fake_timebase.vdso_clock_mode = 0;
	u32 seq = page_u32(hres + VDSO_REC_SEQ);
	// Longer than a second, so the wall clock's seconds must change and a base left behind would
	// show.
	run_ms(1500);
	EXPECT_EQ(page_u32(hres + VDSO_REC_MODE), 0u);
	EXPECT_EQ(page_u64(hres + VDSO_REC_CYCLE), cycle);
	EXPECT_EQ(page_u64(raw + VDSO_REC_CYCLE), raw_cycle);
	EXPECT_EQ(base_sec(hres, CLOCK_MONOTONIC), mono);
	EXPECT_GT(page_u32(hres + VDSO_REC_SEQ), seq) << "still updated";
	ktime_get_real_ts64(&now);
	EXPECT_EQ(base_sec(hres, CLOCK_REALTIME), u64(now.tv_sec)) << "the wall clock moves on";
	EXPECT_EQ(page_u32(VDSO_HRES_RESOLUTION), hrtimer_resolution);
	// Makes the source readable again, as it was for the first half of the test.
	fake_timebase.vdso_clock_mode = 1;

	/* settimeofday publishes the zone. */
	timezone_record saved = kernel_timezone;
	be32 tz[2] = {cpu_to_be32(u32(-60)), cpu_to_be32(0)};
	__builtin_memcpy(user, tz, 8);
	EXPECT_EQ(call(sys_settimeofday, nullptr, user), 0);
	// The zone is read straight from the data page, which shows that the call itself published it;
	// no tick is run in between.
	EXPECT_EQ(s32(page_u32(VDSO_TZ_MINUTESWEST)), -60);
	kernel_timezone = saved;
}

} // namespace
