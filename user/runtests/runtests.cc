/*
 * /bin/runtests: runs each program listed in /etc/tests (one path a line;
 * blank lines and lines starting with '#' are skipped). A program passes
 * when it exits with status 0. Each failure is named, then the count line
 * is printed and the machine powered off.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "run_list.h"

int main(int, char **, char **)
{
	open_console_descriptors();
	/* As the first program, lead session and process group 1, as an init does. */
	constexpr long CALL_SETSID = 66;
	if (getpid() == 1)
		(void)call_kernel(CALL_SETSID, 0, 0, 0, 0, 0, 0);
	run_counts counts = {0, 0};
	int fd = open("/etc/tests", O_RDONLY);
	if (fd < 0) {
		printf("runtests: /etc/tests: %s\n", strerror(errno));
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
