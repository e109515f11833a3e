/*
 * Short sleeps: a thousand 1 ms nanosleeps in a row, each at least 1 ms
 * long, with no kernel warning from the timers that end them.
 */
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

long long monotonic_ns()
{
	timespec t = {};
	return clock_gettime(CLOCK_MONOTONIC, &t) == 0 ? t.tv_sec * 1000000000ll + t.tv_nsec : -1;
}

} // namespace

int main(int, char **, char **)
{
	constexpr int SLEEPS = 1000;
	check::log_mark();
	int short_ones = 0, failed = 0;
	for (int i = 0; i < SLEEPS; i++) {
		long long start = monotonic_ns();
		timespec t = {0, 1000000};
		if (nanosleep(&t, nullptr))
			failed++;
		else if (monotonic_ns() - start < 1000000)
			short_ones++;
	}
	CHECK(failed == 0);
	CHECK(short_ones == 0);
	CHECK(!check::log_has("WARNING"));
	return check::finish("sleeps");
}
