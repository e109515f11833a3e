/*
 * The console terminal as the first program (/init of the terminal test
 * image), over the input "abc", a kill character, "hello console", a
 * newline and "xy": the standard settings, a canonical line with the
 * killed "abc" gone, a non-canonical read with VMIN 1, the memory devices,
 * the kernel log's records, an unknown request, and SIGIO for a line pushed
 * into the input while the console is in signal-driven mode. It prints
 * "N passed, N failed" and powers off.
 */
#include <errno.h>
#include <norva/reboot_words.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr int SIGNAL_IO = 29;
constexpr int FCNTL_GETFL = 3, FCNTL_SETFL = 4, FCNTL_SETOWN = 8;
constexpr long OPEN_ASYNC = 0x2000;
constexpr unsigned long PUSH_INPUT = 0x5412;

volatile int io_signals;

void on_io(int)
{
	io_signals = io_signals + 1;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	termios t = {};
	CHECK(ioctl(STDIN_FILENO, TCGETS, &t) == 0);
	CHECK(t.c_iflag == 0x300 && t.c_oflag == 0x3 && t.c_lflag == 0x5cf);

	char buf[64] = {};
	ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
	CHECK(n == 14 && !memcmp(buf, "hello console\n", 14));

	termios raw = t;
	raw.c_lflag &= ~(ICANON | ECHO);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	CHECK(ioctl(STDIN_FILENO, TCSETS, &raw) == 0);
	n = read(STDIN_FILENO, buf, 10);
	CHECK(n == 2 && !memcmp(buf, "xy", 2));
	CHECK(ioctl(STDIN_FILENO, TCSETS, &t) == 0);

	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_io);
	CHECK(sigaction(SIGNAL_IO, &act, nullptr) == 0);
	int flags = fcntl(STDIN_FILENO, FCNTL_GETFL, 0);
	CHECK(flags >= 0 && !(flags & OPEN_ASYNC));
	CHECK(fcntl(STDIN_FILENO, FCNTL_SETOWN, getpid()) == 0);
	CHECK(fcntl(STDIN_FILENO, FCNTL_SETFL, flags | OPEN_ASYNC) == 0);
	CHECK(fcntl(STDIN_FILENO, FCNTL_GETFL, 0) & OPEN_ASYNC);
	char newline = '\n';
	CHECK(ioctl(STDIN_FILENO, PUSH_INPUT, &newline) == 0);
	CHECK(io_signals == 1);
	n = read(STDIN_FILENO, buf, sizeof(buf));
	CHECK(n == 1 && buf[0] == '\n');
	CHECK(fcntl(STDIN_FILENO, FCNTL_SETFL, flags) == 0);
	CHECK(!(fcntl(STDIN_FILENO, FCNTL_GETFL, 0) & OPEN_ASYNC));

	static char block[100];
	int null = open("/dev/null", O_RDWR, 0);
	CHECK(null >= 0 && write(null, block, 100) == 100);
	int full = open("/dev/full", O_RDWR, 0);
	errno = 0;
	CHECK(full >= 0 && write(full, block, 100) == -1 && errno == ENOSPC);
	memset(block, 0x5a, sizeof(block));
	CHECK(read(full, block, 100) == 100);
	bool zeros = true;
	for (char c : block)
		zeros = zeros && c == 0;
	CHECK(zeros);
	errno = 0;
	CHECK(open("/dev/kmem", O_RDWR, 0) == -1 && errno == ENXIO);

	int kmsg = open("/dev/kmsg", O_RDONLY, 0);
	CHECK(kmsg >= 0);
	bool command_line = false;
	static char record[1024];
	for (int i = 0; kmsg >= 0 && i < 64 && !command_line; i++) {
		n = read(kmsg, record, sizeof(record) - 1);
		if (n <= 0)
			break;
		record[n] = 0;
		command_line = strstr(record, "Kernel command line:") != nullptr;
	}
	CHECK(command_line);

	errno = 0;
	CHECK(null >= 0 && ioctl(null, 0x7fff0001, nullptr) == -1 && errno == ENOTTY);

	/* On a line of its own: the typed "xy" was echoed without a newline. */
	printf("\n%d passed, %d failed\n", check::run - check::failed, check::failed);
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
