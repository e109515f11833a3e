/*
 * The USB keyboard across a suspend to RAM and a device reset: each time it
 * keeps its HID device and input device (the transport's suspend, resume
 * and reset hooks, not a new binding), and tests/hidkbd, which runs next,
 * types through it.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr const char *HID = "/sys/bus/hid/devices/0003:4E56:4B42.0001";
constexpr const char *REBOUND = "/sys/bus/hid/devices/0003:4E56:4B42.0002";
constexpr const char *MNT = "/hidsleep-dev";
constexpr unsigned USBFS_RESET = 0x20005514;

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* The same HID device and input device as before, and no second binding. */
void still_bound(const char *after)
{
	if (!CHECK(access(HID, 0) == 0))
		printf("  %s: the HID device is gone\n", after);
	CHECK(access(REBOUND, 0) < 0 && errno == ENOENT);
	CHECK(access("/sys/class/hidraw/hidraw0", 0) == 0);
	CHECK(!check::log_has("USB HID v1.11 Keyboard"));
	CHECK(!check::log_has("USB disconnect"));
}

void sleep_once()
{
	check::log_mark();
	CHECK(check::write_errno("/sys/power/state", "mem") == 0);
	CHECK(check::log_has("PM: suspend exit"));
	still_bound("suspend");
}

void reset_once()
{
	CHECK(mkdir(MNT, 0755) == 0 || errno == EEXIST);
	if (!CHECK(mount("devtmpfs", MNT, "devtmpfs", 0, nullptr) == 0))
		return;
	char node[64];
	snprintf(node, sizeof(node), "%s/bus/usb/002/002", MNT);
	int fd = open(node, O_RDWR);
	if (CHECK(fd >= 0)) {
		check::log_mark();
		CHECK(ioctl(fd, USBFS_RESET, 0) == 0);
		close(fd);
		CHECK(check::log_has("reset low-speed USB device number 2"));
		still_bound("reset");
	}
	CHECK(umount2(MNT, 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	/* Enumeration runs beside the start of user space; the binding ends with its line. */
	for (int i = 0; i < 100 && !check::log_has("input,hidraw0: USB HID v1.11 Keyboard"); i++)
		nap_ms(50);
	if (!CHECK(access(HID, 0) == 0))
		return check::finish("hidsleep");
	sleep_once();
	reset_once();
	return check::finish("hidsleep");
}
