/*
 * The scheduler's host fixture with the fake clocks booted and the
 * high-resolution timers started once per test program. The boot task is
 * a process of its own, with a pid and a signal state, so that what the
 * timers send it lands in its shared signal queue.
 */
#pragma once

#include "../sched/sched_fixture.h"
#include "fake_clocks.h"

/* fixture_process.cc: the boot task made a process, and its signals taken. */
void fixture_process_enter(task_struct *t);
void fixture_process_leave(task_struct *t);
bool fixture_process_take_signal(task_struct *t, int sig);

struct HrtimerFixture : SchedFixture {
	void SetUp() override
	{
		SchedFixture::SetUp();
		boot_clocks();
		static bool booted;
		if (!booted) {
			hrtimers_boot_init();
			booted = true;
		}
		fixture_process_enter(&boot_task);
	}
	void TearDown() override
	{
		fixture_process_leave(&boot_task);
		SchedFixture::TearDown();
	}

	/* Whether sig waits in the process's shared queue; taking it off as delivery would. */
	static bool take_process_signal(int sig)
	{
		return fixture_process_take_signal(&boot_task, sig);
	}
};
