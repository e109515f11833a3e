/*
 * The clocks over a fake counter (the time base at 60.75 MHz) and a fake
 * decrementer that records what it is given and can be fired: source
 * registration and choice, the programming rules of clock-event devices,
 * the periodic tick, timekeeping and NTP. The tests share one booted clock
 * and run in order: the tick goes one-shot (for good) only at the end.
 */
#include <string>

#include <gtest/gtest.h>

#include <asm/host_time.h>
#include <asm/machdep.h>
#include <norva/time64.h>
#include <norva/clockchips.h>
#include <norva/clocksource.h>
#include <norva/cred.h>
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/tick.h>
#include <norva/syscore.h>
#include <norva/timekeeping.h>
#include <norva/timex.h>
#include <norva/interrupt.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../sched/sched_fixture.h"
#include "fake_clocks.h"

namespace
{

/* The tick calls the scheduler: it runs, on the boot task. */
struct Clocks : SchedFixture {
	/* A synchronising adjtimex queues the clock write; nothing runs it on the host. */
	static void SetUpTestSuite()
	{
		// googletest runs this once ahead of the suite's first test, whereas SetUp below runs
		// again before each one.
		kmem_cache_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
	}
	void SetUp() override
	{
		SchedFixture::SetUp();
		/* The right to set the time is the initial credentials'. */
		boot_task.real_cred = boot_task.cred = &init_cred;
		boot_clocks();
	}
};

// Fields other than modes stay zero, so a mode bit whose field is not filled in asks for zero:
// adj(NTP_ADJ_STATUS) requests status 0 and adj(NTP_ADJ_FREQUENCY) requests frequency 0. Tests use
// such calls to put the shared clock back.
kernel_timex adj(u32 modes)
{
	kernel_timex t = {};
	t.modes = modes;
	return t;
}

// Takes the request by value, so whatever the call writes back is lost and just the clock state or
// the negative error comes out. A test that needs the answer's fields calls timekeeping_adjtimex
// on its own copy instead.
int adjtimex(kernel_timex t)
{
	return timekeeping_adjtimex(&t);
}

/* ---- Clock sources ---- */

TEST_F(Clocks, RegistrationComputesFactorsAndLimits)
{
	// A row with mult 0 leaves mult, shift, maxadj and max_idle_ns unchecked. For the time base,
	// 138084082 / 2^23 is about 16.4609 ns a cycle, maxadj is 11% of mult, and max_cycles is about
	// 2^64 / (138084082 + 15189249), so the product with the largest mult fits 64 bits. In the
	// second row the 32-bit mask is the tighter limit.
	struct {
		u32 hz;
		u64 mask;
		u32 mult, shift, maxadj;
		u64 max_cycles, max_idle_ns;
	} cases[] = {
	    {TB_HZ, CLOCK_SOURCE_MASK(64), 138084082, 23, 15189249, 0x1c0588ffb6, 881590404504ULL},
	    {1000000, CLOCK_SOURCE_MASK(32), 0, 0, 0, 0xffffffff, 0},
	};
	for (auto &c : cases) {
		clocksource cs = {.read = fake_read, .mask = c.mask, .name = "probe", .rating = 0};
		// Without this flag the probe could become a candidate for the current source while it is
		// registered.
		cs.flags = CLOCK_SOURCE_NOT_SELECTABLE;
		ASSERT_EQ(clocksource_register_hz(&cs, c.hz), 0);
		if (c.mult) {
			EXPECT_EQ(cs.mult, c.mult);
			EXPECT_EQ(cs.shift, c.shift);
			EXPECT_EQ(cs.maxadj, c.maxadj);
			EXPECT_EQ(cs.max_idle_ns, c.max_idle_ns);
		}
		EXPECT_EQ(cs.max_cycles, c.max_cycles);
		/* Whatever the rate, mult and its 11% fit 32 bits and convert 1 s to 1 s. */
		EXPECT_LE(u64(cs.mult) + cs.maxadj, 0xffffffffULL);
		EXPECT_NEAR(double(clocksource_cyc2ns(c.hz, cs.mult, cs.shift)), 1e9, 1e3);
		// The probe lives on the stack, so it has to leave the registry before the loop body ends.
		EXPECT_EQ(clocksource_detach(&cs), 0);
	}
	clocksource *j = clocksource_jiffies_default();
	// The idle limit follows from the mask: 4294967295 jiffies at 890000 ns (1 ms less 11%) are
	// 3822520892550000 ns, and half of that is 1911260446275000.
	EXPECT_EQ(j->maxadj, 28160000u);
	EXPECT_EQ(j->max_cycles, 0xffffffffULL);
	EXPECT_EQ(j->max_idle_ns, 1911260446275000ULL);
}

TEST_F(Clocks, BootPrintsTheSourcesAndSwitchesToTheTimeBase)
{
	for (const char *line :
	     {"clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: "
	      "1911260446275000 ns\n",
	      "clocksource: timebase: mask: 0xffffffffffffffff max_cycles: 0x1c0588ffb6, "
	      "max_idle_ns: 881590404504 ns\n",
	      "clocksource: Switched to clocksource timebase\n"})
		EXPECT_NE(boot_log.find(line), std::string::npos) << line;
	char buf[4096];
	ASSERT_GT(clocksource_current_show(buf), 0);
	EXPECT_STREQ(buf, "timebase\n");
	ASSERT_GT(clocksource_available_show(buf), 0);
	// Both sources are listed because the tick is still periodic here; once it is one-shot, a
	// later test expects the timebase alone.
	EXPECT_STREQ(buf, "timebase jiffies\n");
}

TEST_F(Clocks, WrittenNamesSelectAndBadLengthsAreRefused)
{
	char buf[64];
	// 32 characters are already too long for a name, and a lone newline leaves an empty one. An
	// accepted write returns the full length it was given, newline included.
	std::string long_name(32, 'x');
	EXPECT_EQ(clocksource_current_store(long_name.c_str(), 32), -EINVAL);
	EXPECT_EQ(clocksource_current_store("\n", 1), -EINVAL);
	EXPECT_EQ(clocksource_current_store("jiffies\n", 8), 8);
	ASSERT_GT(clocksource_current_show(buf), 0);
	EXPECT_STREQ(buf, "jiffies\n");
	// Later tests count on the time base, so the choice is put back through the same interface
	// that changed it.
	EXPECT_EQ(clocksource_current_store("timebase\n", 9), 9);
	ASSERT_GT(clocksource_current_show(buf), 0);
	EXPECT_STREQ(buf, "timebase\n");
	EXPECT_EQ(clocksource_unbind_store("nosuch\n", 7), -ENODEV);
}

TEST_F(Clocks, TheOldClockOptionNamesTheOverride)
{
	printk_capture cap;
	EXPECT_EQ(clocksource_clock_option("jiffies"), 1);
	EXPECT_TRUE(
	    cap.contains("clocksource: clock= boot option is deprecated - use clocksource=xyz\n"));
	/* The override applies at the next choice. */
	clocksource_choose(false);
	char buf[64];
	ASSERT_GT(clocksource_current_show(buf), 0);
	EXPECT_STREQ(buf, "jiffies\n");
	// Writing the name replaces the override left by the option; otherwise the shared clock would
	// stay on jiffies.
	EXPECT_EQ(clocksource_current_store("timebase\n", 9), 9);
}

TEST(JiffiesConversion, SecondsWhoseJiffiesOverflowAreRefused)
{
	int j = 0;
	// At 1000 jiffies a second, 4294967 s make 4294967000, which fits an unsigned 32-bit value but
	// not an int. The edge is between 2147483 s (2147483000, below 2147483647) and 2147484 s
	// (2147484000, above it).
	EXPECT_EQ(jiffies_from_seconds(false, 4294967, &j), -EINVAL);
	EXPECT_EQ(jiffies_from_seconds(false, 2147484, &j), -EINVAL);
	ASSERT_EQ(jiffies_from_seconds(false, 2147483, &j), 0);
	EXPECT_EQ(j, 2147483000);
	ASSERT_EQ(jiffies_from_seconds(true, 3, &j), 0);
	EXPECT_EQ(j, -3000);
	bool neg;
	unsigned long s;
	// The sign is returned apart from the size, and the part second is dropped: 3999 / 1000 gives
	// 3.
	jiffies_to_seconds(-3999, &neg, &s);
	EXPECT_TRUE(neg);
	EXPECT_EQ(s, 3u);
}

TEST(ClockTicks, NanosecondsBecomeWholeHundredthsAtEveryMagnitude)
{
	// The values sit on both sides of places where a conversion could change its method or lose
	// bits: one hundredth of a second (9999999 gives 0, 10000000 gives 1), 2^32, 2^39 and the
	// largest u64.
	static constexpr u64 cases[] = {0,
					9999999,
					10000000,
					4294967295ull,
					4294967296ull,
					549755813887ull,
					549755813888ull,
					12345678901234567ull,
					~0ull};
	for (u64 ns : cases)
		EXPECT_EQ(time_nsec_to_clock_t(ns), ns / 10000000) << ns;
}

/* ---- Clock-event programming ---- */

struct Programming : Clocks {
	// Each test gets a new device object, so call counts and the forced mark start afresh, unlike
	// the clock, which is shared.
	fake_device f;
	void SetUp() override
	{
		Clocks::SetUp();
		init_fake(f, "probe", 0);
		f.dev.min_delta_ticks = 2;
		f.dev.max_delta_ticks = 0x7fffffff;
		// The nanosecond bounds are derived from the tick bounds, so this has to follow the two
		// assignments. At 60.75 MHz, 0x7fffffff ticks last about 35.3 s.
		clockevent_compute_bounds(&f.dev, TB_HZ);
		// The state is written directly: these tests exercise programming alone, without a mode
		// change through the device.
		f.dev.state = CE_STATE_ONESHOT;
	}
};

TEST_F(Programming, ExpiryNowNeedsForceAndThenArmsTheMinimum)
{
	ktime_t now = ktime_get();
	// An expiry that is not in the future is refused without touching the device, yet next_event
	// already holds it, so a caller can see what was asked for.
	EXPECT_EQ(clockevent_program(&f.dev, now, false), -ETIME);
	EXPECT_EQ(f.dev.next_event, now);
	EXPECT_EQ(f.calls, 0u);
	EXPECT_EQ(clockevent_program(&f.dev, now, true), 0);
	// The forced path arms min_delta_ticks itself. Going through min_delta_ns, which is at least
	// 1000 ns, would have given about 61 cycles instead of 2.
	EXPECT_EQ(f.last_cycles, 2u);
	EXPECT_EQ(f.dev.next_event_forced, 1u);
}

TEST_F(Programming, LongDelaysAreClampedAndMinimumDelaysArmOnce)
{
	ktime_t now = ktime_get();
	// An hour is far beyond the device's 35 s, so the longest delay is armed and the call still
	// succeeds; the caller gets an early event, not an error.
	ASSERT_EQ(clockevent_program(&f.dev, now + 3600 * NSEC_PER_SEC, false), 0);
	EXPECT_NEAR(double(f.last_cycles), double(0x7fffffff), 2.0);
	f.calls = 0;
	EXPECT_EQ(clockevent_program(&f.dev, now + 10, false), 0);
	// Both expiries are nearer than the minimum delay. The first arms the minimum and sets the
	// forced mark; the second finds the mark and leaves the device alone, which keeps calls at 1.
	EXPECT_EQ(clockevent_program(&f.dev, now + 20, false), 0);
	EXPECT_EQ(f.calls, 1u);
	EXPECT_EQ(f.last_cycles, 2u);
	/* A normal programming clears the forced mark. */
	EXPECT_EQ(clockevent_program(&f.dev, now + NSEC_PER_MSEC, false), 0);
	EXPECT_EQ(f.dev.next_event_forced, 0u);
	EXPECT_NEAR(double(f.last_cycles), double(TB_PER_MS), 1.0);
}

TEST_F(Programming, ARefusingDeviceIsTriedElevenTimes)
{
	f.refuse = true;
	u32 retries = f.dev.retries;
	EXPECT_EQ(clockevent_program(&f.dev, ktime_get(), true), -ETIME);
	// One first attempt and ten retries make eleven calls, and the retries counter grows by the
	// ten. Without force, as checked below, the device gets just two attempts.
	EXPECT_EQ(f.calls, 11u);
	EXPECT_EQ(f.dev.retries, retries + 10);
	f.calls = 0;
	EXPECT_EQ(clockevent_program(&f.dev, ktime_get() + 5 * NSEC_PER_MSEC, false), -ETIME);
	EXPECT_EQ(f.calls, 2u) << "the normal try, then one at the minimum delay";
}

TEST_F(Programming, NanosecondBoundsAreNeverBelowOneMicrosecond)
{
	EXPECT_GE(f.dev.min_delta_ns, 1000u);
	// 2147483647 ticks / 60750000 Hz is about 35.35 s, hence the bound of 35 whole seconds.
	EXPECT_GE(f.dev.max_delta_ns, 35 * u64(NSEC_PER_SEC));
	EXPECT_GE(decrementer.dev.min_delta_ns, 1000u);
	// One tick is about 16 ns and is raised to the 1000 ns floor.
	EXPECT_EQ(clockevent_ns_from_ticks(1, &f.dev, false), 1000u);
	EXPECT_NEAR(double(clockevent_ns_from_ticks(TB_HZ, &f.dev, true)), 1e9, 10.0);
}

TEST_F(Programming, StatesFollowTheDeviceFeatures)
{
	// Starting from shutdown makes both requests below invalid, so the state has to be unchanged
	// after each.
	f.dev.state = CE_STATE_SHUTDOWN;
	clockevent_set_state(&f.dev, CE_STATE_PERIODIC);
	EXPECT_EQ(f.dev.state, CE_STATE_SHUTDOWN) << "no periodic feature";
	{
		printk_capture cap;
		clockevent_set_state(&f.dev, CE_STATE_ONESHOT_STOPPED);
		EXPECT_EQ(f.dev.state, CE_STATE_SHUTDOWN) << "only from one-shot";
	}
	/* Shut down, programming only records the expiry. */
	EXPECT_EQ(clockevent_program(&f.dev, ktime_get() + NSEC_PER_MSEC, false), 0);
	EXPECT_EQ(f.calls, 0u);
}

/* ---- The tick ---- */

TEST_F(Clocks, FiredTicksAdvanceJiffiesMonotonicAndWallTogether)
{
	u64 j0 = get_jiffies_64();
	ktime_t m0 = ktime_get(), r0 = ktime_get_real();
	// Read before the run because the boot task's time is shared by all tests; the difference is
	// what these ticks charged.
	u64 system0 = get_current()->system_ns;
	run_ms(2000);
	EXPECT_EQ(get_jiffies_64() - j0, 2000u);
	EXPECT_EQ(u32(jiffies), u32(get_jiffies_64()));
	EXPECT_NEAR(double(ktime_get() - m0), 2e9, 1e6);
	EXPECT_NEAR(double(ktime_get_real() - r0), 2e9, 1e6);
	EXPECT_EQ(get_current()->system_ns - system0, 2000u * NSEC_PER_MSEC)
	    << "every tick charged to the running task as system time";
	/* The monotonic clock stays with the counter it reads. */
	EXPECT_NEAR(double(ktime_get()), double(fake_cycles) * 1e9 / TB_HZ, 1e3);
}

TEST_F(Clocks, ADelayedEmulatedTickAccountsEveryMissedTick)
{
	run_ms(1);
	u64 j0 = get_jiffies_64();
	/* The handler runs 3.5 ms after its event. */
	fake_cycles = decrementer.armed_at + 3 * TB_PER_MS + TB_PER_MS / 2;
	// ~0 stands for a decrementer with nothing armed. Clearing it shows that the handler itself
	// armed the value checked below.
	decrementer.armed_at = ~0ULL;
	decrementer.dev.event_handler(&decrementer.dev);
	// Ticks were due 0, 1, 2 and 3 ms after the event, which makes four. The next is due at 4 ms,
	// and the handler ran at 3.5 ms, so half a millisecond is left.
	EXPECT_EQ(get_jiffies_64() - j0, 4u);
	EXPECT_EQ(decrementer.armed_at - fake_cycles, TB_PER_MS / 2);
}

/* ---- Timekeeping ---- */

TEST_F(Clocks, ACounterGoingBackwardsReadsAsNoProgress)
{
	run_ms(1);
	ktime_t t0 = ktime_get();
	u64 saved = fake_cycles;
	// If the counter was read exactly at the last update, the masked difference is now 2^64 - 100.
	// Its top bit marks it as backwards, and the reader answers with the time of that update.
	fake_cycles -= 100;
	ktime_t t1 = ktime_get();
	EXPECT_LE(t1, t0);
	EXPECT_GT(t1, t0 - NSEC_PER_MSEC);
	// The counter has to be back before the next test, or its ticks would start from a counter
	// behind the clock's last reading.
	fake_cycles = saved;
}

TEST_F(Clocks, WallClockSetsAreChecked)
{
	timespec64 before;
	ktime_get_real_ts64(&before);
	timespec64 boot;
	getboottime64(&boot);
	/* Before the boot moment: monotonic would be negative. */
	timespec64 early = {boot.tv_sec - 1, 0};
	// The fake counter stands still between the two reads, so their difference is the exact wall
	// offset, and equality afterwards shows that the refused call published nothing.
	ktime_t offs0 = ktime_get_real() - ktime_get();
	EXPECT_EQ(timekeeping_set_wall_time(&early), -EINVAL);
	EXPECT_EQ(ktime_get_real() - ktime_get(), offs0);
	timespec64 far = {TIMEKEEPING_SETTOD_MAX + 1, 0};
	EXPECT_EQ(timekeeping_set_wall_time(&far), -EINVAL);
	timespec64 bad_ns = {100, 1000000000};
	EXPECT_EQ(timekeeping_set_wall_time(&bad_ns), -EINVAL);
	timespec64 later = {1000000000, 0};
	ktime_t mono = ktime_get();
	ASSERT_EQ(timekeeping_set_wall_time(&later), 0);
	EXPECT_EQ(ktime_get_real_seconds(), 1000000000);
	// The wall clock moves by years while wall_to_monotonic takes the opposite step, so the sum
	// that gives monotonic time stays put.
	EXPECT_NEAR(double(ktime_get() - mono), 0.0, 1e3) << "monotonic does not jump";
}

/* Runs ticks until the wall clock has shown each second up to last. */
std::vector<s64> seconds_seen(s64 last)
{
	std::vector<s64> seen;
	while (seen.empty() || seen.back() < last) {
		// Steps of 1 ms put one sample in the first millisecond of each second, so a second that
		// the wall clock repeats is recorded twice.
		run_ms(1);
		s64 s = ktime_get_real_seconds();
		// The inner condition decides: a sample is kept if it is the first or lies in the first
		// millisecond of a second. A new second first seen later than that is left out.
		if (seen.empty() || seen.back() != s ||
		    ktime_get_real() % NSEC_PER_SEC < NSEC_PER_MSEC)
			if (seen.empty() || ktime_get_real() % NSEC_PER_SEC < NSEC_PER_MSEC)
				seen.push_back(s);
	}
	return seen;
}

// Setting the clock also resets NTP through ntp_reset, so the leap tests set the time first and
// the status bits afterwards.
void set_wall(s64 sec)
{
	timespec64 ts = {sec, 0};
	ASSERT_EQ(timekeeping_set_wall_time(&ts), 0);
}

TEST_F(Clocks, ALeapInsertionRepeatsTheLastSecondAndRaisesTai)
{
	// Day 20000 begins at 1728000000. When the clock gets there it steps back to 1727999999, so
	// that second is seen twice and TAI - UTC grows by one.
	constexpr s64 midnight = 20000 * 86400LL;
	set_wall(midnight - 3);
	ASSERT_EQ(adjtimex([] {
			  kernel_timex t = adj(NTP_ADJ_STATUS);
			  t.status = NTP_STA_PLL | NTP_STA_INS;
			  return t;
		  }()),
		  NTP_TIME_OK);
	s32 tai0 = timekeeping_tai_offset();
	printk_capture cap;
	std::vector<s64> seen = seconds_seen(midnight + 1);
	std::vector<s64> expected = {midnight - 2, midnight - 1, midnight - 1, midnight,
				     midnight + 1};
	// Just the end of the list is compared, as the first sample depends on where in a second the
	// run began; min keeps the iterator in range if too few seconds were seen.
	std::vector<s64> tail(seen.end() - std::min(seen.size(), expected.size()), seen.end());
	EXPECT_EQ(tail, expected);
	EXPECT_EQ(timekeeping_tai_offset(), tai0 + 1);
	EXPECT_TRUE(cap.contains("Clock: inserting leap second 23:59:60 UTC\n"));
	(void)adjtimex(adj(NTP_ADJ_STATUS)); /* PLL off: back to the start state */
}

TEST_F(Clocks, ClearingTheInsertBitBeforeMidnightCancelsTheLeap)
{
	// A day after the previous test's midnight, so that this leap is a separate event.
	constexpr s64 midnight = 20001 * 86400LL;
	set_wall(midnight - 3);
	kernel_timex t = adj(NTP_ADJ_STATUS);
	t.status = NTP_STA_PLL | NTP_STA_INS;
	(void)adjtimex(t);
	// 1.5 s crosses one second boundary, and NTP is asked about leaps at such boundaries, not when
	// the status is written.
	run_ms(1500); /* the state machine has armed the leap */
	t.status = NTP_STA_PLL;
	(void)adjtimex(t);
	s32 tai0 = timekeeping_tai_offset();
	std::vector<s64> seen = seconds_seen(midnight + 1);
	// Without a repeat, the span of seconds equals the number of samples; a leap would add one
	// sample to the same span.
	EXPECT_EQ(seen.back() - seen.front() + 1, s64(seen.size())) << "no second repeated";
	EXPECT_EQ(timekeeping_tai_offset(), tai0);
	(void)adjtimex(adj(NTP_ADJ_STATUS));
}

TEST_F(Clocks, AdjtimeOfTenMillisecondsCompletesInTwentySeconds)
{
	kernel_timex t = adj(NTP_ADJ_OFFSET_SINGLESHOT);
	t.offset = 10000;
	ASSERT_GE(timekeeping_adjtimex(&t), 0);
	// The call answers with the adjustment that was outstanding before it, so 0 shows that no
	// earlier slew was left over.
	EXPECT_EQ(t.offset, 0);
	timespec64 raw0, real0;
	ktime_get_raw_ts64(&raw0);
	ktime_get_real_ts64(&real0);
	// Progress is measured on the counter because the wall clock itself runs fast during the slew.
	u64 start = fake_cycles;
	while (fake_cycles < start + 10 * u64(TB_HZ))
		run_ms(1);
	t = adj(NTP_ADJ_OFFSET_SS_READ);
	ASSERT_GE(timekeeping_adjtimex(&t), 0);
	// 10 s at 500 us take 5000 us off the 10000; the tolerance of 600 leaves room for one step
	// more or less, since the start falls somewhere within a second.
	EXPECT_NEAR(double(t.offset), 5000.0, 600.0) << "half way after 10 s";
	/*
	 * The slew starts at the next second and runs at 500 us a second of
	 * the (faster) wall clock: not done after 20 s of the counter, which NTP
	 * does not steer; done, to the last microsecond, a second or two later.
	 */
	while (fake_cycles < start + 20 * u64(TB_HZ) - TB_PER_MS)
		run_ms(1);
	t = adj(NTP_ADJ_OFFSET_SS_READ);
	ASSERT_GE(timekeeping_adjtimex(&t), 0);
	EXPECT_GT(t.offset, 0);
	while (fake_cycles < start + 22 * u64(TB_HZ) + TB_PER_MS)
		run_ms(1);
	t = adj(NTP_ADJ_OFFSET_SS_READ);
	ASSERT_GE(timekeeping_adjtimex(&t), 0);
	EXPECT_EQ(t.offset, 0);
	timespec64 raw1, real1;
	ktime_get_raw_ts64(&raw1);
	ktime_get_real_ts64(&real1);
	timespec64 d_raw = timespec64_sub(raw1, raw0), d_real = timespec64_sub(real1, real0);
	/* The wall clock ran 10 ms ahead of the raw clock that NTP never steers. */
	EXPECT_NEAR(double(timespec64_to_ktime(d_real) - timespec64_to_ktime(d_raw)), 10e6, 1e3);
}

TEST_F(Clocks, AdjtimexClampsAndRefuses)
{
	kernel_timex t = adj(NTP_ADJ_FREQUENCY);
	// The frequency is in parts per million with 16 fraction bits, so this asks for 600 ppm, and
	// the answer shows the limit of 500 ppm.
	t.freq = 600L << 16;
	ASSERT_GE(timekeeping_adjtimex(&t), 0);
	EXPECT_NEAR(double(t.freq), double(500L << 16), 2.0);
	t = adj(NTP_ADJ_FREQUENCY);
	t.freq = 0;
	ASSERT_GE(timekeeping_adjtimex(&t), 0);
	// These lie one unit outside 10% either side of the nominal 10000 us.
	for (long tick : {8999L, 11001L}) {
		t = adj(NTP_ADJ_TICK);
		t.tick = tick;
		EXPECT_EQ(timekeeping_adjtimex(&t), -EINVAL) << tick;
	}
	t = adj(NTP_ADJ_TICK);
	t.tick = 10000;
	EXPECT_GE(timekeeping_adjtimex(&t), 0);
	t = adj(0x8000);
	EXPECT_EQ(timekeeping_adjtimex(&t), -EINVAL) << "adjtime without the offset bit";
	t = adj(NTP_ADJ_SETOFFSET);
	t.time.tv_usec = 1000000;
	EXPECT_EQ(timekeeping_adjtimex(&t), -EINVAL);
}

TEST_F(Clocks, AnOffsetAfterALongGapUsesTheFll)
{
	kernel_timex t = adj(NTP_ADJ_STATUS);
	t.status = NTP_STA_PLL;
	(void)adjtimex(t);
	timespec64 now;
	ktime_get_real_ts64(&now);
	// The gap is made by moving the wall clock, since no ticks need to run for NTP to see 3000 s
	// between two updates.
	set_wall(now.tv_sec + 3000);
	t = adj(NTP_ADJ_OFFSET);
	t.offset = 1000;
	(void)timekeeping_adjtimex(&t);
	// The mode bit comes back in status and tells which loop handled the offset: set for the FLL,
	// clear for the PLL.
	EXPECT_TRUE(t.status & NTP_STA_MODE);
	/* A second update soon after goes back to the PLL. */
	run_ms(10);
	t = adj(NTP_ADJ_OFFSET);
	t.offset = 0;
	(void)timekeeping_adjtimex(&t);
	EXPECT_FALSE(t.status & NTP_STA_MODE);
	t = adj(NTP_ADJ_STATUS);
	(void)adjtimex(t);
	// The offset updates may have changed the frequency, so it is put back to zero together with
	// the status.
	t = adj(NTP_ADJ_FREQUENCY);
	(void)adjtimex(t);
}

TEST_F(Clocks, FileTimestampsNeverGoBackBehindAFineOne)
{
	run_ms(1);
	fake_cycles += TB_PER_MS / 2; /* half a tick past the coarse time */
	timespec64 fine, coarse;
	// The fine read raises the shared floor to this moment. The floored coarse reader then returns
	// the floor, as its own tick value is half a millisecond older.
	timekeeping_real_ts64_floor_update(&fine);
	ktime_get_coarse_real_ts64_floored(&coarse);
	EXPECT_EQ(timespec64_to_ktime(coarse), timespec64_to_ktime(fine));
	timespec64 plain;
	ktime_get_coarse_real_ts64(&plain);
	// The plain coarse reader does not look at the floor and still gives the time of the last
	// tick.
	EXPECT_LT(timespec64_to_ktime(plain), timespec64_to_ktime(fine));
	run_ms(2);
	ktime_get_coarse_real_ts64_floored(&coarse);
	EXPECT_GT(timespec64_to_ktime(coarse), timespec64_to_ktime(fine)) << "the clock moved on";
}

TEST_F(Clocks, SnapshotsTakeTheCounterAndBothTimesTogether)
{
	timekeeping_snapshot_record rec = {};
	timekeeping_snapshot(0, &rec);
	ASSERT_EQ(rec.valid, 1);
	EXPECT_EQ(rec.cycles, fake_cycles);
	EXPECT_NEAR(double(rec.sys), double(ktime_get_real()), 1e3);
	EXPECT_NEAR(double(rec.raw), double(timekeeping_raw_ns()), 1e3);
	timekeeping_snapshot(4, &rec);
	EXPECT_EQ(rec.sys, rec.raw);
	// Ids 16 to 23 are turned away quietly, while another unsupported id such as 3 also logs a
	// warning, which is why the capture comes before it.
	timekeeping_snapshot(16, &rec);
	EXPECT_EQ(rec.valid, 0);
	printk_capture cap;
	timekeeping_snapshot(3, &rec);
	EXPECT_EQ(rec.valid, 0);
}

TEST_F(Clocks, WithoutARealTimeClockTheSyncDoesNothing)
{
	kernel_timex t = adj(NTP_ADJ_STATUS);
	t.status = NTP_STA_PLL;
	(void)adjtimex(t);
	EXPECT_TRUE(ntp_synchronised());
	/* It waits for a moment within 5 ms of a second boundary. */
	int ret = -EAGAIN;
	// A thousand steps of 1 ms cover a whole second, so some step falls near a boundary wherever
	// the loop starts.
	for (int i = 0; i < 1000 && ret == -EAGAIN; ++i) {
		run_ms(1);
		timespec64 now;
		ktime_get_real_ts64(&now);
		ret = ntp_rtc_sync_store(&now);
	}
	EXPECT_EQ(ret, -ENODEV);
	(void)adjtimex(adj(NTP_ADJ_STATUS));
}

// The hook is a lambda without captures, so it hands the time over through an object that outlives
// the call.
broken_down_time board_clock;

TEST_F(Clocks, ASyncOfALocalTimeClockWritesLocalTime)
{
	ppc_md.set_rtc_time = [](broken_down_time *tm) {
		board_clock = *tm;
		return 0;
	};
	/* One hour east; the first zone setting marks the persistent clock local. */
	kernel_timezone.minutes_west = -60;
	// -60 minutes west moves the wall clock by -3600 s and marks the persistent clock as local
	// time.
	timekeeping_warp_clock(-60);
	kernel_timex t = adj(NTP_ADJ_STATUS);
	t.status = NTP_STA_PLL;
	(void)adjtimex(t);
	int ret = -EAGAIN;
	for (int i = 0; i < 1000 && ret == -EAGAIN; ++i) {
		run_ms(1);
		timespec64 now;
		ktime_get_real_ts64(&now);
		ret = ntp_rtc_sync_store(&now);
	}
	EXPECT_EQ(ret, 0);
	timespec64 now;
	ktime_get_real_ts64(&now);
	broken_down_time utc;
	time64_to_tm(now.tv_sec, 0, &utc);
	// Adding 24 before the remainder handles midnight: with UTC at 23 and the board at 0, (0 - 23
	// + 24) % 24 is 1.
	EXPECT_EQ((board_clock.tm_hour - utc.tm_hour + 24) % 24, 1) << "an hour ahead of UTC";
	(void)adjtimex(adj(NTP_ADJ_STATUS));
	// The hook and the zone are undone, but the wall clock stays an hour back and the local-clock
	// flag in timekeeping.cc stays set, as no code there clears it.
	ppc_md.set_rtc_time = nullptr;
	kernel_timezone = {};
}

TEST_F(Clocks, ReadersWarnOncePerSuspendAndStillAnswer)
{
	run_ms(1);
	timekeeping_suspend();
	{
		printk_capture cap;
		ktime_t a = ktime_get();
		ktime_t b = ktime_get();
		timespec64 ts;
		ktime_get_real_ts64(&ts);
		EXPECT_GT(a, 0);
		EXPECT_EQ(a, b);
		size_t warnings = 0, at = 0;
		std::string text = cap.text();
		while ((at = text.find("WARNING", at)) != std::string::npos) {
			++warnings;
			++at;
		}
		// Three reads took place, so one warning shows that the report is per suspend and shared
		// by the different readers.
		EXPECT_EQ(warnings, 1u);
		// The halted reader combines a frozen counter value with the published base, and the fake
		// counter has not moved since, so both agree exactly.
		EXPECT_EQ(ktime_get_mono_fast_ns(), u64(a)) << "the fast reader is halted";
	}
	timekeeping_resume();
	EXPECT_NE(decrementer.armed_at, ~0ULL) << "the tick restarted";
	timekeeping_suspend();
	{
		printk_capture cap;
		(void)ktime_get();
		EXPECT_TRUE(cap.contains("WARNING")) << "again once in the next suspend";
	}
	timekeeping_resume();
	run_ms(5);
}

/* The system-core walk of a platform suspend stops and restarts timekeeping. */
TEST_F(Clocks, TimekeepingFollowsTheSystemCoreWalk)
{
	run_ms(1);
	// The test registers the hook itself; the walk below reaches timekeeping through that
	// registration.
	ASSERT_EQ(timekeeping_syscore_start(), 0);
	unsigned long flags = arch_local_irq_save();
	ASSERT_EQ(syscore_suspend_all(), 0);
	EXPECT_TRUE(timekeeping_is_suspended());
	syscore_resume_all();
	arch_local_irq_restore(flags);
	EXPECT_FALSE(timekeeping_is_suspended());
	EXPECT_NE(decrementer.armed_at, ~0ULL) << "the tick restarted";
	run_ms(2);
}

/* ---- Devices joining and leaving the tick ---- */

TEST_F(Clocks, OnlyABetterOneShotDeviceTakesTheTick)
{
	// Registered devices are held by pointer, and static storage keeps them valid even if an
	// ASSERT ends the test early.
	static fake_device low, high;
	init_fake(low, "low", 100);
	clockevent_configure_and_register(&low.dev, TB_HZ, 2, 0x7fffffff);
	EXPECT_EQ(tick_device_get()->evtdev, &decrementer.dev);
	EXPECT_EQ(low.dev.state, CE_STATE_DETACHED);
	init_fake(high, "high", 300);
	clockevent_configure_and_register(&high.dev, TB_HZ, 2, 0x7fffffff);
	EXPECT_EQ(tick_device_get()->evtdev, &high.dev);
	EXPECT_EQ(decrementer.dev.state, CE_STATE_DETACHED);
	// An event that still arrives from the released device then does nothing instead of running
	// the tick a second time.
	EXPECT_EQ(decrementer.dev.event_handler, clockevent_noop_handler);
	char buf[64];
	ASSERT_GT(clockevent_current_show(buf), 0);
	EXPECT_STREQ(buf, "high\n");
	/* The tick goes on on the new device. */
	u64 j0 = get_jiffies_64();
	for (int i = 0; i < 10; ++i)
		fire(high);
	EXPECT_EQ(get_jiffies_64() - j0, 10u);
	/*
	 * The registration offered the released decrementer again (it stays
	 * detached); unbinding the new device hands the tick to the best
	 * detached one.
	 */
	EXPECT_EQ(clockevent_unbind_store("high\n", 5), 5);
	EXPECT_EQ(tick_device_get()->evtdev, &decrementer.dev);
	EXPECT_EQ(clockevent_unbind_store("high\n", 5), -ENODEV);
	EXPECT_EQ(clockevent_unbind_store("low\n", 4), 4) << "a detached device just leaves";
	EXPECT_EQ(clockevent_unbind_store("decrementer\n", 12), -EBUSY) << "no replacement";
	EXPECT_EQ(tick_device_get()->evtdev, &decrementer.dev);
	run_ms(3);
}

/* ---- One-shot mode: from here on for good ---- */

TEST_F(Clocks, OneShotModeStopsAndRestartsTheDevice)
{
	ASSERT_EQ(tick_enter_oneshot_mode(tick_periodic_handler), 0);
	EXPECT_TRUE(tick_in_oneshot_mode());
	// KTIME_MAX means that no event is wanted, so the device is stopped rather than armed for a
	// far expiry; the next real expiry has to bring it back to one-shot first.
	EXPECT_EQ(tick_program_next(KTIME_MAX, false), 0);
	EXPECT_EQ(decrementer.dev.state, CE_STATE_ONESHOT_STOPPED);
	EXPECT_EQ(decrementer.dev.next_event, KTIME_MAX);
	ASSERT_EQ(tick_program_next(ktime_get() + NSEC_PER_MSEC, false), 0);
	EXPECT_EQ(decrementer.dev.state, CE_STATE_ONESHOT);
	EXPECT_NEAR(double(decrementer.armed_at - fake_cycles), double(TB_PER_MS), 1.0);
}

TEST_F(Clocks, InOneShotModeOnlyHighResolutionSourcesServe)
{
	static clocksource slow = {
	    .read = fake_read, .mask = CLOCK_SOURCE_MASK(32), .name = "slow", .rating = 10};
	ASSERT_EQ(clocksource_register_hz(&slow, 1000000), 0);
	slow.flags &= ~CLOCK_SOURCE_VALID_FOR_HRES; /* never continuous */
	char buf[64];
	printk_capture cap;
	// The write is accepted, with its full length returned, although the choice is deferred and
	// the current source stays as it was.
	EXPECT_EQ(clocksource_current_store("slow\n", 5), 5);
	EXPECT_TRUE(cap.contains("clocksource: Override clocksource slow is not currently HRT "
				 "compatible - deferring\n"));
	ASSERT_GT(clocksource_current_show(buf), 0);
	EXPECT_STREQ(buf, "timebase\n");
	ASSERT_GT(clocksource_available_show(buf), 0);
	EXPECT_STREQ(buf, "timebase\n");
	EXPECT_EQ(clocksource_detach(&fake_timebase), -EBUSY) << "the only usable source";
	EXPECT_EQ(clocksource_unbind_store("timebase\n", 9), -EBUSY);
	EXPECT_EQ(clocksource_detach(&slow), 0);
}

TEST_F(Clocks, ADeltaBeyondMaxCyclesIsConvertedExactly)
{
	ktime_t t0 = ktime_get();
	// About 2081 s without a tick: 120351948726 + 6075000000 cycles. As this exceeds max_cycles,
	// the read goes through long_delta_to_ns.
	u64 delta = fake_timebase.max_cycles + u64(TB_HZ) * 100;
	fake_cycles += delta;
	double expected = double(delta) * 1e9 / TB_HZ;
	EXPECT_NEAR(double(ktime_get() - t0), expected, 1e5);
}

} // namespace
