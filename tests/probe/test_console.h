/*
 * The console programs' reporting (the probe kernel and the relocation
 * test): the USB Gecko in either slot, formatted lines, checks counted into
 * the "N passed, N failed" summary, and the power-off that ends the run.
 */
#ifndef TESTS_PROBE_TEST_CONSOLE_H
#define TESTS_PROBE_TEST_CONSOLE_H

#include <stddef.h>

/* Finds the adapter (slot A, then B); without one every output is dropped. */
void tc_init(void);
void tc_write(const char *s, size_t n);
void tc_say(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
/* Prints "check <what>: ok" or "FAIL" and counts it. */
void tc_check(bool ok, const char *what);
/* Prints "N passed, N failed" and powers the console off. */
[[noreturn]] void tc_finish(void);

#endif
