/*
 * The console's buttons through the input device "gpio-keys", on the
 * boot whose simulator presses the power button each time the console
 * shows "press the power button" and the eject button at "press the
 * eject button" (each press lasts 100 ms): event0 gives each key's press
 * and release with their reports, 100 ms apart, and the power button's
 * GPIO line names its consumer.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/gpio_chardev.h>
#include <norva/input_records.h>

#include "check.h"

namespace
{

constexpr uint16_t EV_SYN = 0, EV_KEY = 1;
constexpr uint64_t MS = 1000;

bool next_record(int fd, input_event_record *r)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 5000) != 1)
		return false;
	return read(fd, r, sizeof(*r)) == ssize_t(sizeof(*r));
}

uint64_t usec_of(const input_event_record &r)
{
	return uint64_t(r.sec) * 1000000 + r.usec;
}

void press_and_release(int fd, const char *button, uint16_t code)
{
	printf("press the %s button\n", button);
	input_event_record r[4];
	bool got = true;
	for (auto &one : r)
		got = got && next_record(fd, &one);
	if (!CHECK(got))
		return;
	CHECK(r[0].type == EV_KEY && r[0].code == code && r[0].value == 1);
	CHECK(r[1].type == EV_SYN && r[1].code == 0);
	CHECK(r[2].type == EV_KEY && r[2].code == code && r[2].value == 0);
	CHECK(r[3].type == EV_SYN && r[3].code == 0);
	uint64_t apart = usec_of(r[2]) - usec_of(r[0]);
	if (!CHECK(apart >= 90 * MS && apart <= 110 * MS))
		printf("buttons: %s press and release %llu us apart\n", button,
		       (unsigned long long)apart);
	input_event_record extra;
	pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 300) == 0 || (read(fd, &extra, sizeof(extra)) < 0));
}

} // namespace

int main(int, char **, char **)
{
	int fd = open("/dev/input/event0", O_RDONLY);
	if (CHECK(fd >= 0)) {
		press_and_release(fd, "power", 116);
		press_and_release(fd, "eject", 161);
		close(fd);
	}
	int chip = open("/dev/gpiochip0", O_RDWR);
	if (CHECK(chip >= 0)) {
		gpio_line_info info;
		memset(&info, 0, sizeof(info));
		info.offset = 0;
		CHECK(ioctl(chip, GPIO_CMD_LINE_INFO, &info) == 0);
		CHECK(!strcmp(info.consumer, "Power Button"));
		CHECK(info.flags & GPIO_LINE_FLAG_USED);
		close(chip);
	}
	return check::finish("buttons");
}
