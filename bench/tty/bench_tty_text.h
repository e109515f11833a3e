/*
 * The text both halves of the console benchmark send: 4096 bytes in lines
 * of 63 letters and a newline. Freestanding, for the kernel and user trees.
 */
#pragma once

constexpr unsigned BENCH_TTY_BYTES = 4096, BENCH_TTY_LINE = 64;

inline void bench_tty_fill(char *buf)
{
	for (unsigned i = 0; i < BENCH_TTY_BYTES; i++)
		buf[i] = i % BENCH_TTY_LINE == BENCH_TTY_LINE - 1 ? '\n' : char('a' + i % 26);
}
