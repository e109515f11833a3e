/*
 * Test support for the randomised suites. make test runs each over a fixed
 * set of seeds, which keeps every seed that ever found a fault; NORVA_STRESS=n
 * (make bench runs 10) makes the runs n times longer or adds seeds.
 */
#pragma once

#include <cstdlib>

/* 1, or the value of NORVA_STRESS. */
inline unsigned stress_scale()
{
	const char *s = getenv("NORVA_STRESS");
	int n = s ? atoi(s) : 1;
	return n > 0 ? unsigned(n) : 1;
}
