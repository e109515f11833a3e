/*
 * What the physical-memory test kernels share: the tally of named checks,
 * each printed as "<prefix>: <what>: ok" or "FAILED", its summary line, and
 * the time base, which the simulator advances once every 12 retired
 * instructions.
 */
#pragma once

#include <asm/time.h>
#include <norva/printk.h>
#include <norva/types.h>

constexpr unsigned TEST_INSNS_PER_TICK = 12;

struct test_tally {
	const char *prefix;
	unsigned passed, failed;
};

inline void test_check(test_tally &t, const char *what, bool ok)
{
	_printk(KERN_INFO "%s: %s: %s\n", t.prefix, what, ok ? "ok" : "FAILED");
	ok ? t.passed++ : t.failed++;
}

inline void test_summary(const test_tally &t)
{
	_printk(KERN_INFO "%u passed, %u failed\n", t.passed, t.failed);
}

inline u64 test_time_base(void)
{
	u32 hi, lo;
	do {
		hi = ppc_mftbu();
		lo = ppc_mftbl();
	} while (hi != ppc_mftbu());
	return (u64(hi) << 32) | lo;
}

/* The randomised page-allocator and slab stress (test_stress.cc). */
void page_slab_stress(test_tally &tally);
