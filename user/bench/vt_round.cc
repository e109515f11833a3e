/*
 * /bench/vt_round: 4 KB of 80-column text written to /dev/tty1 in one
 * call, the same length with a colour change every 8 characters, and the
 * plain text written to /dev/console, each timed over ROUNDS calls with
 * the time base and given in simulated instructions a byte. Started as
 * the first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 16;
constexpr size_t BLOCK = 4096, LINE = 80;
constexpr int OPEN_NOCTTY = 0x100;

char plain[BLOCK], coloured[BLOCK];

/* Hundredths of an instruction a byte over ROUNDS writes of buf to fd. */
unsigned long per_byte(int fd, const char *buf, int *failures)
{
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (write(fd, buf, BLOCK) != ssize_t(BLOCK))
			++*failures;
	uint32_t ticks = time_base() - start;
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK * 100 /
	       (unsigned(ROUNDS) * BLOCK);
}

void fill()
{
	for (size_t i = 0; i < BLOCK; i++)
		plain[i] = i % LINE == LINE - 1 ? '\n' : char('a' + i % 26);
	size_t n = 0, k = 0;
	while (n < BLOCK) {
		if (k % 8 == 0 && n + 5 <= BLOCK) {
			memcpy(coloured + n, "\033[3", 3);
			coloured[n + 3] = char('0' + (k / 8) % 8);
			coloured[n + 4] = 'm';
			n += 5;
		}
		coloured[n++] = k % LINE == LINE - 1 ? '\n' : char('a' + k % 26);
		k++;
	}
}

void print_figure(const char *what, unsigned long v)
{
	printf("%-28s %6lu.%02lu instructions a byte\n", what, v / 100, v % 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	fill();
	int failures = 0;
	int vt = open("/dev/tty1", O_RDWR | OPEN_NOCTTY, 0);
	if (vt < 0) {
		printf("vt_round: /dev/tty1 cannot be opened\n");
		return 1;
	}
	unsigned long text = per_byte(vt, plain, &failures);
	unsigned long sgr = per_byte(vt, coloured, &failures);
	unsigned long console = per_byte(STDOUT_FILENO, plain, &failures);
	printf("\n");
	print_figure("vt plain text", text);
	print_figure("vt colour every 8 characters", sgr);
	print_figure("console plain text", console);
	printf("vt: goal plain text at most 1.5 times the console: %s\n",
	       2 * text <= 3 * console ? "met" : "NOT MET");
	if (failures)
		printf("vt_round: %d writes failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
