/*
 * /bench/gpio_round: 2000 set-values calls on a one-line request of the
 * GPIO chip (DEBUG7 as an output, its value turned each time), then 2000
 * one-byte writes to /dev/null, in the same run, timed with the time base
 * and given in simulated instructions a call (one tick every 12
 * instructions). Started as the first program it powers the machine off
 * at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/gpio_chardev.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 2000;
constexpr unsigned DEBUG7 = 23;

unsigned long per_call(uint32_t ticks)
{
	return ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(ROUNDS);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	int chip = open("/dev/gpiochip0", O_RDWR);
	int null = open("/dev/null", O_WRONLY);
	gpio_line_request r;
	memset(&r, 0, sizeof(r));
	r.offsets[0] = DEBUG7;
	r.num_lines = 1;
	r.config.flags = GPIO_LINE_FLAG_OUTPUT;
	strcpy(r.consumer, "gpio-bench");
	if (chip < 0 || null < 0 || ioctl(chip, GPIO_CMD_LINE_REQUEST, &r) < 0) {
		printf("gpio_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		gpio_line_values v = {uint64_t(k & 1), 1};
		if (ioctl(r.fd, GPIO_CMD_SET_VALUES, &v) < 0)
			failures++;
	}
	unsigned long set = per_call(time_base() - start);
	char byte = 0;
	start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		if (write(null, &byte, 1) != 1)
			failures++;
	}
	unsigned long written = per_call(time_base() - start);
	printf("gpio set values %9lu instructions\n", set);
	printf("null write      %9lu instructions\n", written);
	printf("gpio: goal within 3 times the null write's: %s\n",
	       set <= 3 * written ? "met" : "NOT MET");
	if (failures)
		printf("gpio_round: %d calls failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
