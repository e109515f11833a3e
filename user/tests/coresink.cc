/*
 * /tests/coresink PID SIGNAL: the helper a pipe core pattern starts. It
 * reads the core from its input and leaves "/coredump-sink" with its
 * arguments, the bytes read and whether they began as an ELF file.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
	char line[96];
	int len = snprintf(line, sizeof(line), "%s %s %ld %d\n", argc > 1 ? argv[1] : "-",
			   argc > 2 ? argv[2] : "-", total, elf ? 1 : 0);
	int fd = open("/coredump-sink.part", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, line, size_t(len)) != len)
		return 1;
	close(fd);
	return rename("/coredump-sink.part", "/coredump-sink") ? 1 : 0;
}
