/*
 * /bench/vt_round: the virtual terminals' own output path, measured on a
 * terminal that is not shown (/dev/tty2, where the framebuffer console
 * draws nothing), beside the Gecko: 4 KB of 80-column text written in one
 * call (16 times), the same with a colour change every 8 characters, and
 * the plain text written to /dev/console, each in simulated instructions
 * a byte; then an 80-character kernel message written to /dev/kmsg with
 * the kernel's messages sent to that terminal, timed with no console
 * printing it, with the Gecko alone (the terminal in graphics mode), and
 * with both, so that each console's share of a message is the difference
 * of two runs. The same text and messages on the shown terminal (/dev/tty1,
 * drawn on the framebuffer, every line feed redrawing the changed cells)
 * are printed beside, without a goal. Started as the first program it
 * powers the machine off at the end.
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

/* Hundredths of an instruction a byte over rounds writes of buf to fd. */
unsigned long per_byte(int fd, const char *buf, int *failures, int rounds = ROUNDS)
{
	uint32_t start = time_base();
	for (int k = 0; k < rounds; k++)
		if (write(fd, buf, BLOCK) != ssize_t(BLOCK))
			++*failures;
	uint32_t ticks = time_base() - start;
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK * 100 /
	       (unsigned(rounds) * BLOCK);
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

constexpr int MESSAGES = 200;
constexpr int SET_CONSOLE_LEVEL = 8;
constexpr unsigned long KDSETMODE = 0x4B3A, TIOCLINUX = 0x541C;

/* Hundredths of an instruction a message over MESSAGES kernel messages. */
unsigned long per_message(int kmsg, const char *msg, size_t len, int *failures)
{
	uint32_t start = time_base();
	for (int k = 0; k < MESSAGES; k++)
		if (write(kmsg, msg, len) != ssize_t(len))
			++*failures;
	uint32_t ticks = time_base() - start;
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK * 100 / unsigned(MESSAGES);
}

/* Sends the kernel's messages to terminal n (0: the shown one). */
void kmsg_to(int vt, unsigned n, int *failures)
{
	uint8_t request[2] = {11, uint8_t(n)};
	if (ioctl(vt, TIOCLINUX, request) < 0)
		++*failures;
}

void print_message_figure(const char *what, unsigned long v)
{
	printf("%-28s %9lu.%02lu instructions a message\n", what, v / 100, v % 100);
}

/* A console's share of a message: the run with it less the run without. */
unsigned long share(unsigned long with, unsigned long without)
{
	return with > without ? with - without : 0;
}

/*
 * The kernel-message figures: the unshown terminal's share against the
 * Gecko's; then the shown terminal's share, printed alone.
 */
void kernel_messages(int vt, int *failures)
{
	int kmsg = open("/dev/kmsg", O_WRONLY, 0);
	if (kmsg < 0) {
		printf("vt_round: /dev/kmsg cannot be opened\n");
		++*failures;
		return;
	}
	/* "<6>" and 80 characters of text: each message scrolls the console by a line. */
	char msg[4 + LINE + 1];
	memcpy(msg, "<6>", 3);
	for (size_t i = 0; i < LINE; i++)
		msg[3 + i] = char('A' + i % 26);
	msg[3 + LINE] = '\n';
	size_t len = 3 + LINE + 1;
	kmsg_to(vt, 2, failures);
	(void)syslog(SET_CONSOLE_LEVEL, nullptr, 1);
	unsigned long none = per_message(kmsg, msg, len, failures);
	(void)syslog(SET_CONSOLE_LEVEL, nullptr, 7);
	if (ioctl(vt, KDSETMODE, reinterpret_cast<void *>(1l)) < 0)
		++*failures;
	unsigned long gecko = per_message(kmsg, msg, len, failures);
	if (ioctl(vt, KDSETMODE, reinterpret_cast<void *>(0l)) < 0)
		++*failures;
	unsigned long both = per_message(kmsg, msg, len, failures);
	kmsg_to(vt, 0, failures);
	unsigned long shown = per_message(kmsg, msg, len, failures);
	close(kmsg);
	unsigned long vt_share = share(both, gecko), gecko_share = share(gecko, none);
	printf("\n");
	print_message_figure("vt kernel message", vt_share);
	print_message_figure("gecko kernel message", gecko_share);
	print_message_figure("shown vt kernel message", share(shown, gecko));
	printf("vt: goal a kernel message on the vt at most half the gecko's: %s\n",
	       2 * vt_share <= gecko_share ? "met" : "NOT MET");
}

void print_figure(const char *what, unsigned long v)
{
	printf("%-28s %6lu.%02lu instructions a byte\n", what, v / 100, v % 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	fill();
	int failures = 0;
	int shown = open("/dev/tty1", O_RDWR | OPEN_NOCTTY, 0);
	int vt = open("/dev/tty2", O_RDWR | OPEN_NOCTTY, 0);
	if (shown < 0 || vt < 0) {
		printf("vt_round: /dev/tty1 or /dev/tty2 cannot be opened\n");
		return 1;
	}
	unsigned long text = per_byte(vt, plain, &failures);
	unsigned long sgr = per_byte(vt, coloured, &failures);
	unsigned long console = per_byte(STDOUT_FILENO, plain, &failures);
	/* One round each: the shown terminal draws every byte. */
	unsigned long shown_text = per_byte(shown, plain, &failures, 1);
	unsigned long shown_sgr = per_byte(shown, coloured, &failures, 1);
	printf("\n");
	print_figure("vt plain text", text);
	print_figure("vt colour every 8 characters", sgr);
	print_figure("console plain text", console);
	print_figure("shown vt plain text", shown_text);
	print_figure("shown vt colour every 8", shown_sgr);
	printf("vt: goal plain text at most 1.5 times the console: %s\n",
	       2 * text <= 3 * console ? "met" : "NOT MET");
	kernel_messages(vt, &failures);
	if (failures)
		printf("vt_round: %d writes failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
