/*
 * The loop device pulled out and plugged in again, on the boot whose
 * simulator unplugs it and plugs it back at fixed instruction counts:
 * the program keeps the processor busy (the counts only advance while it
 * runs) and watches the device go and come back under the next number.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr const char *UEVENT = "/sys/bus/usb/devices/1-1/uevent";

char text[2048];

bool present()
{
	return access(UEVENT, 0) == 0;
}

long now_ms()
{
	timespec ts = {0, 0};
	if (clock_gettime(CLOCK_MONOTONIC, &ts))
		return 0;
	return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Polls without sleeping until the device's presence is `want` and, when
 * present, it is configured: whether that happened within `ms`. */
bool spin_until(bool want, long ms)
{
	for (long end = now_ms() + ms; now_ms() < end;) {
		if (present() != want)
			continue;
		if (!want || strstr(check::file_whole(UEVENT, text, sizeof(text)), "DRIVER=usb\n"))
			return true;
	}
	return false;
}

bool devnum_is(const char *n)
{
	char want[32];
	snprintf(want, sizeof(want), "DEVNUM=%s\n", n);
	return strstr(check::file_whole(UEVENT, text, sizeof(text)), want) != nullptr;
}

} // namespace

int main(int, char **, char **)
{
	CHECK(spin_until(true, 2000));
	CHECK(devnum_is("002"));
	CHECK(spin_until(false, 3000));
	CHECK(spin_until(true, 3000));
	CHECK(devnum_is("003"));
	return check::finish("usbplug");
}
