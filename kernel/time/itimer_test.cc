/*
 * Interval timers and alarm on the fake clocks, over fake user memory, the
 * boot task being the process they signal: argument checks, alarm's
 * rounding, the one-tick margin of the CPU-time timers, the real timer's
 * signal, its next period started when the alarm is taken, and its report
 * while due.
 */
#include <gtest/gtest.h>

#include <asm/host_time.h>
#include <asm/host_user_memory.h>
#include <asm/ptrace.h>
#include <norva/byteorder.h>
#include <norva/hrtimer.h>
#include <norva/itimer.h>

#include "hrtimer_fixture.h"

namespace
{

struct Itimers : HrtimerFixture {
	char *user = nullptr;
	void SetUp() override
	{
		HrtimerFixture::SetUp();
		user = host_user_space_enter();
	}
	void TearDown() override
	{
		(void)alarm_setitimer(0);
		host_user_space_leave();
		SchedFixture::TearDown();
	}
	/* An itimerval at user + at: interval, then value, as {seconds, microseconds}. */
	void put(unsigned at, s32 isec, s32 iusec, s32 sec, s32 usec)
	{
		be32 w[4] = {cpu_to_be32(u32(isec)), cpu_to_be32(u32(iusec)), cpu_to_be32(u32(sec)),
			     cpu_to_be32(u32(usec))};
		__builtin_memcpy(user + at, w, sizeof(w));
	}
	u32 word(unsigned at, int i)
	{
		be32 w;
		__builtin_memcpy(&w, user + at + 4 * i, 4);
		return be32_to_cpu(w);
	}
	long set(int which, unsigned at_new, long at_old)
	{
		saved_regs regs = {};
		regs.gpr[3] = u32(which);
		regs.gpr[4] = u32(uintptr_t(user + at_new));
		regs.gpr[5] = at_old < 0 ? 0 : u32(uintptr_t(user + at_old));
		return sys_setitimer(&regs);
	}
	long get(int which, unsigned at)
	{
		saved_regs regs = {};
		regs.gpr[3] = u32(which);
		regs.gpr[4] = u32(uintptr_t(user + at));
		return sys_getitimer(&regs);
	}
};

TEST_F(Itimers, ValuesAreChecked)
{
	put(0, 0, 0, 0, 1000000);
	EXPECT_EQ(set(INTERVAL_TIMER_REAL, 0, -1), -EINVAL) << "1,000,000 us";
	put(0, -1, 0, 1, 0);
	EXPECT_EQ(set(INTERVAL_TIMER_REAL, 0, -1), -EINVAL) << "negative interval";
	put(0, 0, 0, 1, 0);
	EXPECT_EQ(set(3, 0, -1), -EINVAL) << "no such timer";
	EXPECT_EQ(get(3, 0), -EINVAL);
}

TEST_F(Itimers, AlarmRoundsTheTimeLeft)
{
	struct {
		unsigned set_s, run_ms, left;
	} cases[] = {{5, 0, 5}, {5, 600, 4}, {5, 500, 5}, {1, 800, 1}};
	for (auto &c : cases) {
		EXPECT_EQ(alarm_setitimer(c.set_s), 0u);
		run_ms(c.run_ms);
		EXPECT_EQ(alarm_setitimer(0), c.left)
		    << c.set_s << " s, " << c.run_ms << " ms later";
	}
}

TEST_F(Itimers, TheRealTimerSignalsAndReportsADueTimerAsOneMicrosecond)
{
	put(0, 0, 0, 0, 3000);
	EXPECT_EQ(set(INTERVAL_TIMER_REAL, 0, -1), 0);
	run_ms(2);
	EXPECT_FALSE(take_process_signal(INTERVAL_TIMER_SIGNAL)) << "never early";
	run_ms(3);
	EXPECT_TRUE(take_process_signal(INTERVAL_TIMER_SIGNAL)) << "the alarm reached the process";

	put(0, 0, 0, 0, 500);
	EXPECT_EQ(set(INTERVAL_TIMER_REAL, 0, -1), 0);
	fake_cycles += TB_PER_MS; /* due, but no tick has run it */
	EXPECT_EQ(get(INTERVAL_TIMER_REAL, 32), 0);
	EXPECT_EQ(word(32, 2), 0u);
	EXPECT_EQ(word(32, 3), 1u) << "1 us while due";
	/* The old value comes back from a setting. */
	put(0, 0, 0, 0, 0);
	EXPECT_EQ(set(INTERVAL_TIMER_REAL, 0, 48), 0);
	EXPECT_EQ(word(48, 3), 1u);
	EXPECT_EQ(get(INTERVAL_TIMER_REAL, 32), 0);
	EXPECT_EQ(word(32, 3), 0u) << "stopped";
}

TEST_F(Itimers, APeriodicAlarmStartsItsNextPeriodWhenTaken)
{
	put(0, 0, 2000, 0, 2000);
	EXPECT_EQ(set(INTERVAL_TIMER_REAL, 0, -1), 0);
	run_ms(3);
	EXPECT_EQ(get(INTERVAL_TIMER_REAL, 32), 0);
	EXPECT_EQ(word(32, 3), 0u) << "stopped until the alarm is taken";
	EXPECT_TRUE(take_process_signal(INTERVAL_TIMER_SIGNAL));
	EXPECT_EQ(get(INTERVAL_TIMER_REAL, 32), 0);
	EXPECT_GT(word(32, 3), 0u) << "taking it started the next period";
	run_ms(3);
	EXPECT_TRUE(take_process_signal(INTERVAL_TIMER_SIGNAL)) << "the second period's alarm";
}

TEST_F(Itimers, AProfilingTimerIsArmedOneTickFurther)
{
	put(0, 0, 10000, 0, 10000);
	EXPECT_EQ(set(INTERVAL_TIMER_PROF, 0, -1), 0);
	EXPECT_EQ(get(INTERVAL_TIMER_PROF, 32), 0);
	EXPECT_EQ(word(32, 1), 10000u) << "the interval as given";
	EXPECT_EQ(word(32, 2), 0u);
	EXPECT_EQ(word(32, 3), 11000u) << "10 ms and a tick";
	put(0, 0, 0, 0, 0);
	EXPECT_EQ(set(INTERVAL_TIMER_PROF, 0, 48), 0);
	EXPECT_EQ(word(48, 3), 11000u);
	EXPECT_EQ(get(INTERVAL_TIMER_PROF, 32), 0);
	EXPECT_EQ(word(32, 3), 0u) << "off";
}

} // namespace
