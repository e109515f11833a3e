/*
 * The time base and decrementer over the hosted registers: DEC values for
 * programming, stopping and raised interrupt work, the consistent 64-bit
 * time-base read, the frequencies' derived values and the exception's
 * early and due paths.
 */
#include <gtest/gtest.h>

#include <asm/host_time.h>
#include <asm/hw_irq.h>
#include <asm/machdep.h>
#include <asm/ppc_time.h>
#include <asm/ptrace.h>
#include <asm/spr.h>
#include <norva/clockchips.h>
#include <norva/preempt.h>
#include <norva/timekeeping.h>

#include "../../../kernel/time/time_internal.h"

namespace
{

u32 dec(void)
{
	return host_spr_read(SPR_DEC);
}

struct TimeBase : ::testing::Test {
	clockevent_device dev = {};
	void SetUp() override
	{
		host_timebase = {};
		host_timebase.timebase = 0x100000000ULL;
		ppc_decrementer_off(&dev);
	}
};

TEST_F(TimeBase, ProgrammingWritesOneLessThanTheTicks)
{
	ASSERT_EQ(ppc_decrementer_program(1, &dev), 0);
	EXPECT_EQ(dec(), 0u) << "one tick: an immediate exception";
	ASSERT_EQ(ppc_decrementer_program(60750, &dev), 0);
	EXPECT_EQ(dec(), 60749u);
	ppc_decrementer_off(&dev);
	EXPECT_EQ(dec(), 0x7ffffffeu);
}

TEST_F(TimeBase, RaisedWorkForcesAnImmediateException)
{
	ASSERT_EQ(ppc_decrementer_program(1000000, &dev), 0);
	ppc_irq_work_raise();
	EXPECT_EQ(dec(), 0u);
	/* Reprogramming while it is pending keeps it immediate. */
	ASSERT_EQ(ppc_decrementer_program(1000000, &dev), 0);
	EXPECT_EQ(dec(), 0u);
	ppc_decrementer_off(&dev);
	EXPECT_EQ(dec(), 0u);
	/* The exception runs the work, finds the event far ahead and re-arms the rest. */
	unsigned long runs = host_time.irq_work_runs;
	ASSERT_EQ(ppc_decrementer_program(1000000, &dev), 0);
	u64 early = ppc_irq_stat.timer_irqs_others;
	host_timebase.timebase += 1000;
	saved_regs regs = {};
	ppc_timer_interrupt(&regs);
	EXPECT_EQ(host_time.irq_work_runs, runs + 1);
	EXPECT_FALSE(ppc_irq_work_pending());
	EXPECT_EQ(ppc_irq_stat.timer_irqs_others, early + 1);
	EXPECT_EQ(dec(), 1000000u - 1000 - 1);
	/* The work ran as hard-interrupt work with the frame recorded, both undone after. */
	EXPECT_TRUE(host_time.irq_work_preempt_count & PCOUNT_HARDIRQ_MASK);
	EXPECT_EQ(host_time.irq_work_frame, &regs);
	EXPECT_FALSE(preempt_count() & PCOUNT_HARDIRQ_MASK);
	EXPECT_EQ(ppc_irq_regs, nullptr);
}

/* The short product used within 2^32 ticks of the epoch gives what the full one does. */
TEST(TimeFrequencies, SchedClockIsTheFullProductOnBothSidesOfTheWordBoundary)
{
	const u32 freqs[] = {60750000, 125000000, 33333333};
	const u64 deltas[] = {0,
			      1,
			      60750000ULL * 3,
			      0x7fffffffULL,
			      0xffffffffULL,
			      1ULL << 32,
			      (1ULL << 32) + 1,
			      0x123456789abULL};
	for (u32 f : freqs) {
		ppc_time_set_frequencies(f, 729000000);
		for (u64 d : deltas) {
			host_timebase = {};
			ppc_sched_clock_start(777);
			host_timebase.timebase = 777 + d;
			EXPECT_EQ(sched_clock(), time_mul_u64_u64_hi(d, sched_clock_scale)
						     << sched_clock_shift)
			    << f << " Hz, " << d << " ticks";
		}
	}
}

/*
 * A timer interrupt 2^31 ticks or more after the clock's epoch makes a new
 * one there; reads from it, with the fraction it carries, still give the
 * full product since boot, also where the delta since boot has a high word.
 */
TEST_F(TimeBase, SchedClockStaysTheFullProductFromALaterEpoch)
{
	const u32 freqs[] = {60750000, 125000000, 33333333};
	const u64 epoch = 3ULL << 31;
	const u64 deltas[] = {epoch, epoch + 1, 1ULL << 33, epoch + 0xffffffffULL,
			      0x123456789abULL};
	saved_regs regs = {};
	for (u32 f : freqs) {
		ppc_time_set_frequencies(f, 729000000);
		ppc_sched_clock_start(777);
		host_timebase.timebase = 777 + epoch;
		ppc_timer_interrupt(&regs);
		for (u64 d : deltas) {
			host_timebase.timebase = 777 + d;
			EXPECT_EQ(sched_clock(), time_mul_u64_u64_hi(d, sched_clock_scale)
						     << sched_clock_shift)
			    << f << " Hz, " << d << " ticks";
		}
	}
	ppc_decrementer_off(&dev);
}

TEST_F(TimeBase, AChangingUpperWordIsReadAgain)
{
	host_timebase.timebase = 0x00000001'00000010ULL;
	/* A carry between the reads: upper 0, then 1 (changed), then 1 and 1. */
	host_timebase.upper_script[0] = 0;
	host_timebase.upper_script[1] = 1;
	host_timebase.upper_script[2] = 1;
	host_timebase.upper_script[3] = 1;
	host_timebase.upper_script_len = 4;
	EXPECT_EQ(ppc_read_timebase(), 0x00000001'00000010ULL);
	EXPECT_EQ(host_timebase.lower_reads, 2u);
}

TEST(TimeFrequencies, TheConsoleTimeBaseGivesItsDerivedValues)
{
	ppc_time_set_frequencies(60750000, 729000000);
	EXPECT_EQ(tb_ticks_per_jiffy, 60750u);
	EXPECT_EQ(tb_ticks_per_usec, 60u);
	EXPECT_EQ(sched_clock_shift, 5u);
	host_timebase = {};
	ppc_sched_clock_start(1000);
	host_timebase.timebase = 1000 + 60750000ULL * 3;
	/* The shift leaves the result in steps of 2^5 ns. */
	EXPECT_NEAR(double(sched_clock()), 3e9, 32.0);
	timespec64 ts = {5, 5};
	EXPECT_EQ(ppc_update_persistent_clock(ts), -19) << "no set-clock hook";
}

broken_down_time board_clock;
int board_clock_sets;

TEST(PersistentClock, TheBoardHooksKeepLocalTimeOneHourEast)
{
	ppc_md.time_init = [] { return 3600L; };
	ppc_md.get_rtc_time = [](broken_down_time *tm) { *tm = board_clock; };
	ppc_md.set_rtc_time = [](broken_down_time *tm) {
		board_clock = *tm;
		++board_clock_sets;
		return 0;
	};
	/* 2000-03-01 00:00:00 on the board's clock. */
	board_clock = {.tm_mday = 1, .tm_mon = 2, .tm_year = 100};
	timespec64 ts = {5, 5};
	ppc_read_persistent_clock(&ts);
	EXPECT_EQ(ts.tv_sec, 951868800);
	EXPECT_EQ(ts.tv_nsec, 0);
	ppc_time_zone_from_board();
	EXPECT_EQ(kernel_timezone.minutes_west, -60);
	EXPECT_EQ(kernel_timezone.dst_time, 0);
	/* Setting writes the next second, in the board's local time. */
	EXPECT_EQ(ppc_update_persistent_clock({951868800, 0}), 0);
	EXPECT_EQ(board_clock_sets, 1);
	EXPECT_EQ(board_clock.tm_hour, 1);
	EXPECT_EQ(board_clock.tm_sec, 1);
	/* A clock before 1970 reads as 0. */
	board_clock = {.tm_mday = 1, .tm_mon = 0, .tm_year = 60};
	ppc_read_persistent_clock(&ts);
	EXPECT_EQ(ts.tv_sec, 0);
	ppc_md = {};
	kernel_timezone = {};
}

} // namespace
