/*
 * /bench/rtc_round: 500 reads of the console's clock through /dev/rtc0
 * (each two register exchanges on the EXI bus), then 500 16-byte reads of
 * /dev/zero, in the same run, timed with the time base and given in
 * simulated instructions a call. Started as the first program it powers
 * the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 500;
constexpr unsigned long RD_TIME = 0x40247009;

unsigned long per_call(uint32_t ticks)
{
	return ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(ROUNDS);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	int rtc = open("/dev/rtc0", O_RDONLY);
	int zero = open("/dev/zero", O_RDONLY);
	if (rtc < 0 || zero < 0) {
		printf("rtc_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	int tm[9];
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (ioctl(rtc, RD_TIME, tm) < 0)
			failures++;
	unsigned long read_time = per_call(time_base() - start);
	char buf[16];
	start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (read(zero, buf, sizeof(buf)) != sizeof(buf))
			failures++;
	unsigned long zero_read = per_call(time_base() - start);
	printf("rtc read time   %9lu instructions\n", read_time);
	printf("zero read       %9lu instructions\n", zero_read);
	if (failures)
		printf("rtc_round: %d calls failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
