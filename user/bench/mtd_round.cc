/*
 * /bench/mtd_round: 200 reads of a whole 2048-byte page from /dev/mtd0ro
 * (pages 0-199 of the erased chip, each a page read with its code check
 * on the controller), then 200 2048-byte reads of a file in the memory
 * file system, in the same run, timed with the time base and given in
 * simulated instructions a read. Started as the first program it powers
 * the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 200;
constexpr unsigned PAGE = 2048;

unsigned long per_read(uint32_t ticks)
{
	return ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(ROUNDS);
}

char buf[PAGE];

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	int flash = open("/dev/mtd0ro", O_RDONLY);
	int file = open("/mtd_round.data", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (flash < 0 || file < 0 || write(file, buf, PAGE) != PAGE) {
		printf("mtd_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (read(flash, buf, PAGE) != PAGE)
			failures++;
	unsigned long page_read = per_read(time_base() - start);
	start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (lseek(file, 0, SEEK_SET) != 0 || read(file, buf, PAGE) != PAGE)
			failures++;
	unsigned long file_read = per_read(time_base() - start);
	printf("mtd page read   %9lu instructions\n", page_read);
	printf("ramfs read      %9lu instructions\n", file_read);
	if (failures)
		printf("mtd_round: %d reads failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
