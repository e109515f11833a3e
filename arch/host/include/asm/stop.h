/*
 * The kernel's endless wait in the host tests: a stop ends the test
 * process, so a test that reaches one fails (or a death test sees it).
 */
#pragma once

[[noreturn]] static inline void cpu_stop_here(void)
{
	__builtin_trap();
}
