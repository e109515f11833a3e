// Machine stop: a restart whose board hook returns and whose handler chain
// is empty waits a second on the time base, then reports the halt and stops.
#include <asm/host_time.h>
#include <asm/machdep.h>
#include <asm/ppc_time.h>
#include <norva/printk.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace
{

constexpr u64 TB_PER_SECOND = 60750000;
u64 hook_time;

void restart_that_returns(char *cmd)
{
	hook_time = host_timebase.timebase;
	fprintf(stderr, "board restart hook (%s)\n", cmd);
}

/* Each message, marked by whether a whole second has passed since the hook. */
void print_with_wait(int, const char *text, size_t len)
{
	bool waited = host_timebase.timebase - hook_time >= TB_PER_SECOND;
	fprintf(stderr, "%s%.*s", waited ? "after the wait: " : "too early: ", int(len), text);
}

TEST(MachineStopDeathTest, RestartWhoseHookReturnsHaltsAfterOneSecond)
{
	tb_ticks_per_sec = u32(TB_PER_SECOND);
	host_timebase = {};
	host_timebase.lower_step = 1000;
	ppc_md.restart = restart_that_returns;
	char cmd[] = "now";
	EXPECT_DEATH(
	    {
		    printk_early_console_set(print_with_wait);
		    ppc_machine_restart(cmd);
	    },
	    "board restart hook \\(now\\)\n.*after the wait: System Halted, OK to turn off power");
	ppc_md.restart = nullptr;
}

} // namespace
