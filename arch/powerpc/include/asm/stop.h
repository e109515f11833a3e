/* The kernel's one endless wait. */
#pragma once

/*
 * Stops here for good: the kernel's one endless wait (halt, power-off, a
 * panic, a stop after a fatal message). C++ lets the compiler assume that a
 * loop without side effects ends, and delete it; the empty volatile asm is
 * such an effect, so this loop stays. Callers turn interrupts off first
 * where nothing may interrupt the wait.
 */
[[noreturn]] static inline void cpu_stop_here(void)
{
	for (;;)
		asm volatile("" ::: "memory");
}
