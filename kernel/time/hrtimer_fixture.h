/*
 * The scheduler's host fixture with the fake clocks booted and the
 * high-resolution timers started once per test program.
 */
#pragma once

#include "../sched/sched_fixture.h"
#include "fake_clocks.h"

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
	}
};
