/*
 * /bench/tty_write: the console benchmark's /init. It writes the benchmark's
 * 4 KB to /dev/console (descriptor 1) in one call, timed with the time base,
 * reports the time in simulated instructions and powers off.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

#include "../../bench/tty/bench_tty_text.h"

namespace
{

char text[BENCH_TTY_BYTES];

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	bench_tty_fill(text);
	uint32_t start = time_base();
	ssize_t n = write(STDOUT_FILENO, text, sizeof(text));
	uint32_t ticks = time_base() - start;
	if (n == ssize_t(sizeof(text)))
		printf("bench-tty: /dev/console %u bytes %lu ticks %lu instructions\n", unsigned(n),
		       (unsigned long)ticks, (unsigned long)ticks * SIM_INSTRUCTIONS_PER_TICK);
	else
		printf("bench-tty: the write returned %d\n", int(n));
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
