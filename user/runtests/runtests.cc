/*
 * /bin/runtests: runs each program listed in /etc/tests, or in the list its
 * first argument names (one path a line; blank lines and lines starting
 * with '#' are skipped). A program passes when it exits with status 0.
 * Each failure is named, then the count line is printed and the machine
 * powered off.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "run_list.h"

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	/* The programs run in the system /init would have set up. */
	mount_standard_filesystems();
	raise_loopback();
	const char *list = argc > 1 ? argv[1] : "/etc/tests";
	run_counts counts = {0, 0};
	int fd = open(list, O_RDONLY);
	if (fd < 0) {
		printf("runtests: %s: %s\n", list, strerror(errno));
		counts.failed++;
	} else {
		counts = run_list(fd);
		close(fd);
	}
	printf("%d passed, %d failed\n", counts.passed, counts.failed);
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	printf("runtests: power-off: %s\n", strerror(errno));
	return 1;
}
