/*
 * /tests/coresink PID SIGNAL [3]: the helper a pipe core pattern starts. It
 * reads the core from its input and leaves "/coredump-sink" with its
 * arguments, the bytes read and whether they began as an ELF file; given
 * the handle descriptor (3), also the pid, the dump signal and dump flags
 * the handle reports.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr unsigned long PIDFS_COPY_INFO = 0xc058ff0b;

struct handle_info {
	uint64_t mask;
	uint64_t cgroup_id;
	uint32_t pid, tgid, ppid;
	uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
	int32_t exit_status;
	uint32_t dump_flags, dump_signal, dump_code, reserved;
	uint64_t supported;
};
static_assert(sizeof(handle_info) == 88);

} // namespace

int main(int argc, char **argv, char **)
{
	static unsigned char buf[4096];
	long total = 0;
	bool elf = false;
	for (;;) {
		long n = read(0, buf, sizeof(buf));
		if (n <= 0)
			break;
		if (!total)
			elf = n >= 4 && buf[0] == 0x7f && buf[1] == 'E' && buf[2] == 'L' &&
			      buf[3] == 'F';
		total += n;
	}
	char line[128];
	int len = snprintf(line, sizeof(line), "%s %s %ld %d", argc > 1 ? argv[1] : "-",
			   argc > 2 ? argv[2] : "-", total, elf ? 1 : 0);
	if (argc > 3 && !strcmp(argv[3], "3")) {
		/* Slow on purpose: a dump that waits for its helper outlasts this. */
		timespec pause = {0, 100000000};
		(void)nanosleep(&pause, nullptr);
		handle_info hi = {};
		hi.mask = 0x1 | 0x10;
		if (ioctl(3, PIDFS_COPY_INFO, &hi) == 0)
			len += snprintf(line + len, sizeof(line) - size_t(len), " %u %u %u",
					hi.tgid, hi.dump_signal, hi.dump_flags);
		else
			len += snprintf(line + len, sizeof(line) - size_t(len), " no-handle");
	}
	len += snprintf(line + len, sizeof(line) - size_t(len), "\n");
	int fd = open("/coredump-sink.part", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, line, size_t(len)) != len)
		return 1;
	close(fd);
	return rename("/coredump-sink.part", "/coredump-sink") ? 1 : 0;
}
