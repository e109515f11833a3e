/*
 * /bench/pty_round: 4 KB written to a pseudo-terminal master and read
 * from its raw-mode slave, beside 4 KB written to a pipe and read from
 * it, each timed over 200 rounds with the time base and given in
 * simulated instructions a kilobyte (one tick every 12 instructions).
 * Started as the first program it mounts /dev and /dev/pts itself and
 * powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 600;
constexpr size_t BLOCK = 4096;
constexpr unsigned long SET_LOCK = 0x80045431, GET_INDEX = 0x40045430;
constexpr int OPEN_NOCTTY = 0x100;

char out[BLOCK], in[BLOCK];

/* One block from wfd to rfd; false when it did not arrive whole. */
bool block_through(int wfd, int rfd)
{
	if (write(wfd, out, BLOCK) != ssize_t(BLOCK))
		return false;
	size_t got = 0;
	while (got < BLOCK) {
		ssize_t n = read(rfd, in + got, BLOCK - got);
		if (n <= 0)
			return false;
		got += size_t(n);
	}
	return true;
}

/* Instructions a kilobyte over ROUNDS blocks. */
unsigned long per_kb(int wfd, int rfd, int *failures)
{
	(void)block_through(wfd, rfd);
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (!block_through(wfd, rfd))
			++*failures;
	uint32_t ticks = time_base() - start;
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK /
	       (unsigned(ROUNDS) * (BLOCK / 1024));
}

int open_pair(int *slave)
{
	int m = open("/dev/ptmx", O_RDWR | OPEN_NOCTTY, 0);
	int zero = 0;
	unsigned index = 0;
	if (m < 0 || ioctl(m, SET_LOCK, &zero) || ioctl(m, GET_INDEX, &index))
		return -1;
	char path[32];
	snprintf(path, sizeof(path), "/dev/pts/%u", index);
	*slave = open(path, O_RDWR | OPEN_NOCTTY, 0);
	termios raw = {};
	if (*slave < 0 || ioctl(*slave, TCGETS, &raw))
		return -1;
	raw.c_iflag = raw.c_oflag = raw.c_lflag = 0;
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	return ioctl(*slave, TCSETS, &raw) ? -1 : m;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	for (size_t k = 0; k < BLOCK; k++)
		out[k] = char('a' + k % 26);
	int failures = 0, slave = -1, pipes[2];
	int master = open_pair(&slave);
	if (master < 0 || pipe(pipes)) {
		printf("pty_round: set-up failed\n");
		return 1;
	}
	unsigned long pty = per_kb(master, slave, &failures);
	if (memcmp(in, out, BLOCK))
		failures++;
	unsigned long piped = per_kb(pipes[1], pipes[0], &failures);
	printf("pty master to raw slave %9lu instructions a KB\n", pty);
	printf("pipe                    %9lu instructions a KB\n", piped);
	printf("pty: goal at most 3 times the pipe: %s\n", pty <= 3 * piped ? "met" : "NOT MET");
	if (failures)
		printf("pty_round: %d rounds failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
