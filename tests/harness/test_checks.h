/*
 * The checks of a test kernel: each is counted and printed as
 * "PREFIX: WHAT: ok" or "PREFIX: WHAT: FAILED", and the report line
 * "N passed, N failed" ends the case. A self-test prints only its failures
 * and its prefix before the report ("PREFIX: N passed, N failed").
 */
#pragma once

#include <norva/printk.h>

struct test_checks {
	const char *prefix;
	bool selftest;
	unsigned passed, failed;
};

static inline void test_check(test_checks &t, const char *what, bool ok)
{
	if (!t.selftest || !ok)
		_printk(KERN_INFO "%s: %s: %s\n", t.prefix, what, ok ? "ok" : "FAILED");
	ok ? t.passed++ : t.failed++;
}

static inline void test_checks_report(const test_checks &t)
{
	if (t.selftest)
		_printk(KERN_INFO "%s: %u passed, %u failed\n", t.prefix, t.passed, t.failed);
	else
		_printk(KERN_INFO "%u passed, %u failed\n", t.passed, t.failed);
}
