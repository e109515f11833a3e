/*
 * /bench/sd_read: 8 MiB read with O_DIRECT in 1 MiB reads from mmcblk0
 * (the card in the SD slot) and the same from the test disk tda, in one
 * run, each in simulated instructions per byte (12 a tick). Started as the
 * first program of the SD test image it powers the machine off.
 */
#include "direct_read.h"

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	unsigned long card = direct_read::per_byte("sd_read", "/dev/mmcblk0", &failed);
	unsigned long disk = direct_read::per_byte("sd_read", "/dev/tda", &failed);
	printf("sd read: mmcblk0 %lu.%02lu insns/byte, tda %lu.%02lu insns/byte\n", card / 100,
	       card % 100, disk / 100, disk % 100);
	if (failed)
		printf("sd_read: %d reads failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
