/*
 * The USB keyboard across a suspend to RAM and a device reset: each time it
 * keeps its HID device and input device (the transport's suspend, resume
 * and reset hooks, not a new binding), and tests/hidkbd, which runs next,
 * types through it. With autosuspend allowed, a lit LED holds the keyboard
 * awake and it suspends once the LED is off.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"
#include "usb_keyboard.h"

namespace
{

constexpr const char *HID = "/sys/bus/hid/devices/0003:4E56:4B42.0001";
constexpr const char *REBOUND = "/sys/bus/hid/devices/0003:4E56:4B42.0002";
constexpr const char *MNT = "/hidsleep-dev";
constexpr unsigned USBFS_RESET = 0x20005514;
constexpr const char *USB_DEV = "/sys/bus/usb/devices/2-1";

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

const char *usb_attr(const char *name)
{
	static char path[96];
	snprintf(path, sizeof(path), "%s/%s", USB_DEV, name);
	return path;
}

/* Whether the keyboard reaches the runtime state within 2 s. */
bool reaches(const char *state)
{
	for (int i = 0; i < 40; i++) {
		if (!strcmp(check::file_text(usb_attr("power/runtime_status")), state))
			return true;
		nap_ms(50);
	}
	return false;
}

/*
 * Autosuspend allowed: a lit LED holds the keyboard awake past the delay;
 * unlit, it suspends (the console's keyboard handler has it open, so with
 * remote wake-up); set to "on" again, it resumes. Num Lock is used: Scroll
 * Lock would make the keyboard type what tests/hidkbd waits for.
 */
void autosuspend_once()
{
	constexpr uint16_t LED_NUML = 0;
	int fd = usb_keyboard::find_keyboard();
	if (!CHECK(fd >= 0))
		return;
	CHECK(usb_keyboard::send(fd, usb_keyboard::EV_LED, LED_NUML, 1));
	nap_ms(100);
	CHECK(check::write_errno(usb_attr("power/autosuspend_delay_ms"), "100") == 0);
	CHECK(check::write_errno(usb_attr("power/control"), "auto") == 0);
	nap_ms(500);
	CHECK(!strcmp(check::file_text(usb_attr("power/runtime_status")), "active\n"));
	CHECK(usb_keyboard::send(fd, usb_keyboard::EV_LED, LED_NUML, 0));
	CHECK(reaches("suspended\n"));
	CHECK(check::write_errno(usb_attr("power/control"), "on") == 0);
	CHECK(reaches("active\n"));
	close(fd);
	still_bound("autosuspend");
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
	autosuspend_once();
	return check::finish("hidsleep");
}
