/*
 * /bench/stick_read: 8 MiB read with O_DIRECT in 1 MiB reads from sda (the
 * high-speed USB stick) and the same from the test disk tda, in one run,
 * each in simulated instructions per byte. Started as the first program of
 * the USB storage test image it powers the machine off.
 */
#include "direct_read.h"

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	unsigned long stick = direct_read::per_byte("stick_read", "/dev/sda", &failed);
	unsigned long disk = direct_read::per_byte("stick_read", "/dev/tda", &failed);
	printf("stick read: sda %lu.%02lu insns/byte, tda %lu.%02lu insns/byte\n", stick / 100,
	       stick % 100, disk / 100, disk % 100);
	if (failed)
		printf("stick_read: %d reads failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
