/*
 * What the booted system's benchmark programs share: the round count from
 * the command line, a small deterministic random source, and the end of a
 * run. Each program prints one line with its checksum, so that its runs
 * on the simulator and on the reference can be compared; started as the
 * system's first program it powers the machine off, elsewhere it exits.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace booted
{

/* The rounds asked for (argv[1]), else `fallback`. */
inline unsigned rounds(int argc, char **argv, unsigned fallback)
{
	if (argc < 2)
		return fallback;
	unsigned long n = strtoul(argv[1], nullptr, 10);
	return n ? unsigned(n) : fallback;
}

/* A xorshift generator: the same sequence on every run. */
struct Random {
	uint32_t s;
	explicit Random(uint32_t seed) : s(seed) {}
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	uint32_t below(uint32_t n) { return next() % n; }
};

/* Prints the result and ends the run. */
inline int finish(const char *name, unsigned rounds, uint32_t checksum)
{
	printf("%s: %u rounds, checksum %08x\n", name, rounds, unsigned(checksum));
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}

} // namespace booted
