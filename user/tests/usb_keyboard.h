/*
 * What the USB keyboard tests share: the event codes they use, the
 * keyboard's event node found by its name, its hidraw node made from the
 * class device's number, and an event written with its report.
 */
#pragma once

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/input_records.h>

namespace usb_keyboard
{

inline constexpr uint16_t EV_SYN = 0, EV_KEY = 1, EV_MSC = 4, EV_LED = 0x11, SYN_REPORT = 0,
			  MSC_SCAN = 4, LED_CAPSL = 1, LED_SCROLLL = 2;
inline constexpr const char *NAME = "Norva USB keyboard";

/* /dev/hidraw0 made from its class device's number, opened; -1 when none. */
inline int open_hidraw()
{
	int fd = open("/sys/class/hidraw/hidraw0/dev", O_RDONLY);
	if (fd < 0)
		return -1;
	char text[16] = {};
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	unsigned major = 0, minor = 0;
	if (n <= 0 || sscanf(text, "%u:%u", &major, &minor) != 2)
		return -1;
	(void)unlink("/dev/hidraw0");
	if (mknod("/dev/hidraw0", S_IFCHR | 0600, major << 8 | minor) != 0)
		return -1;
	return open("/dev/hidraw0", O_RDWR);
}

/* The keyboard's event node, waiting up to 10 s for it to appear; -1 when none. */
inline int find_keyboard()
{
	for (int tries = 0; tries < 100; tries++) {
		for (int n = 0; n < 8; n++) {
			char path[32];
			snprintf(path, sizeof(path), "/dev/input/event%d", n);
			int fd = open(path, O_RDWR);
			if (fd < 0)
				continue;
			char name[64] = {};
			int len = ioctl(fd, evdev_get_name(sizeof(name)), name);
			if (len > 0 && !strcmp(name, NAME))
				return fd;
			close(fd);
		}
		timespec t = {0, 100000000};
		(void)nanosleep(&t, nullptr);
	}
	return -1;
}

inline bool send(int fd, uint16_t type, uint16_t code, int32_t value)
{
	input_event_record two[2];
	memset(two, 0, sizeof(two));
	two[0].type = type;
	two[0].code = code;
	two[0].value = value;
	two[1].type = EV_SYN;
	two[1].code = SYN_REPORT;
	return write(fd, two, sizeof(two)) == ssize_t(sizeof(two));
}

} // namespace usb_keyboard
