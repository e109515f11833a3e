/*
 * Time: the monotonic clock never goes back, a 10 ms nanosleep lasts at
 * least 10 ms, and the vDSO's __kernel_clock_gettime (version
 * "NORVA_2.6.15") reads the monotonic clock between two readings of the
 * system call.
 */
#include <unistd.h>

#include "check.h"

namespace
{

long long ns_of(const timespec &t)
{
	return t.tv_sec * 1000000000ll + t.tv_nsec;
}

long long monotonic_ns()
{
	timespec t = {};
	return clock_gettime(CLOCK_MONOTONIC, &t) == 0 ? ns_of(t) : -1;
}

} // namespace

int main(int, char **, char **)
{
	long long last = monotonic_ns();
	CHECK(last >= 0);
	bool forward = true;
	for (int k = 0; k < 1000; k++) {
		long long now = monotonic_ns();
		forward = forward && now >= last;
		last = now;
	}
	CHECK(forward);

	timespec ten_ms = {0, 10000000};
	long long start = monotonic_ns();
	CHECK(nanosleep(&ten_ms, nullptr) == 0);
	CHECK(monotonic_ns() - start >= 10000000);

	CHECK(getauxval(AT_SYSINFO_EHDR) != 0);
	using clock_fn = int (*)(int, timespec *);
	auto vdso_clock =
	    reinterpret_cast<clock_fn>(vdso_symbol("__kernel_clock_gettime", "NORVA_2.6.15"));
	CHECK(vdso_clock != nullptr);
	if (vdso_clock) {
		timespec t = {};
		long long before = monotonic_ns();
		int r = vdso_clock(CLOCK_MONOTONIC, &t);
		long long after = monotonic_ns();
		CHECK(r == 0);
		CHECK(before <= ns_of(t) && ns_of(t) <= after);
	}
	CHECK(vdso_symbol("__kernel_clock_gettime", "NORVA_0.0") == nullptr);
	return check::finish("time");
}
