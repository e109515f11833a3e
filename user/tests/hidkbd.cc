/*
 * The USB keyboard as an event device: found by its name, Scroll Lock
 * lit through it (the keyboard then types "ab<caps>c\n"), the key events
 * with their scan codes and reports read back, then Caps Lock lit too;
 * its keymap queried and changed; the HID device's settings-tree files.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "usb_keyboard.h"

namespace
{

using namespace usb_keyboard;

/* The keyboard's report descriptor, as the simulator's model declares it. */
const uint8_t descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

/* The next record that is not an LED change (and its report), waiting up to 10 s. */
bool next(int fd, input_event_record &r)
{
	for (;;) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 10000) != 1)
			return false;
		if (read(fd, &r, sizeof(r)) != ssize_t(sizeof(r)))
			return false;
		if (r.type == EV_LED) {
			input_event_record syn;
			if (read(fd, &syn, sizeof(syn)) != ssize_t(sizeof(syn)))
				return false;
			continue;
		}
		return true;
	}
}

} // namespace

int main(int, char **, char **)
{
	int fd = find_keyboard();
	if (!CHECK(fd >= 0))
		return check::finish("hidkbd");
	char phys[64] = {};
	CHECK(ioctl(fd, evdev_get_phys(sizeof(phys)), phys) > 0 &&
	      strstr(phys, "/input0") != nullptr);
	int raw = open_hidraw();
	CHECK(raw >= 0);
	/* The keymap: usages by scan code and by index (eight modifiers, then the key
	 * array's usages from id 0); a code set and read back, then restored. */
	uint32_t pair[2] = {0x00070004, 0};
	CHECK(ioctl(fd, EVDEV_GET_KEYCODE, pair) == 0 && pair[1] == 30);
	uint32_t unknown[2] = {0x00990001, 0};
	CHECK(ioctl(fd, EVDEV_GET_KEYCODE, unknown) < 0 && errno == EINVAL);
	input_keymap_item item = {};
	item.flags = INPUT_KEYMAP_BY_INDEX;
	item.index = 8 + 0x39;
	uint32_t scan = 0;
	CHECK(ioctl(fd, EVDEV_GET_KEYCODE_ITEM, &item) == 0 && item.keycode == 58 &&
	      item.len == 4 && (memcpy(&scan, item.scancode, 4), scan == 0x00070039));
	uint32_t f12[2] = {0x00070045, 89};
	CHECK(ioctl(fd, EVDEV_SET_KEYCODE, f12) == 0);
	f12[1] = 0;
	CHECK(ioctl(fd, EVDEV_GET_KEYCODE, f12) == 0 && f12[1] == 89);
	f12[1] = 88;
	CHECK(ioctl(fd, EVDEV_SET_KEYCODE, f12) == 0);
	CHECK(send(fd, EV_LED, LED_SCROLLL, 1));
	/* a, b, Caps Lock, c and Enter: each a press and a release, each with its scan
	 * code and a report. */
	const struct {
		uint16_t code;
		uint32_t usage;
	} keys[] = {{30, 0x00070004},
		    {48, 0x00070005},
		    {58, 0x00070039},
		    {46, 0x00070006},
		    {28, 0x00070028}};
	for (const auto &k : keys) {
		for (int32_t value = 1; value >= 0; value--) {
			input_event_record r;
			CHECK(next(fd, r) && r.type == EV_MSC && r.code == MSC_SCAN &&
			      uint32_t(r.value) == k.usage);
			CHECK(next(fd, r) && r.type == EV_KEY && r.code == k.code &&
			      r.value == value);
			CHECK(next(fd, r) && r.type == EV_SYN && r.code == SYN_REPORT);
		}
	}
	CHECK(send(fd, EV_LED, LED_CAPSL, 1));
	/* Nothing else was typed. */
	pollfd p = {fd, POLLIN, 0};
	input_event_record r;
	bool more = false;
	while (poll(&p, 1, 300) == 1 && read(fd, &r, sizeof(r)) == ssize_t(sizeof(r)))
		more = more || r.type == EV_KEY;
	CHECK(!more);
	close(fd);
	/* The raw node queued the ten 8-byte reports. */
	uint8_t rep[16];
	CHECK(read(raw, rep, sizeof(rep)) == 8 && rep[0] == 0 && rep[2] == 0x04 && rep[3] == 0);
	/* A 4-byte read takes the next report's first 4 bytes and loses the rest. */
	CHECK(read(raw, rep, 4) == 4 && rep[2] == 0);
	CHECK(read(raw, rep, sizeof(rep)) == 8 && rep[2] == 0x05);
	uint32_t size = 0;
	CHECK(ioctl(raw, 0x40044801, &size) == 0 && size == sizeof(descriptor));
	static struct {
		uint32_t size;
		uint8_t value[4096];
	} desc;
	desc.size = 4096;
	CHECK(ioctl(raw, 0x50044802, &desc) < 0 && errno == EINVAL);
	desc.size = 4095;
	CHECK(ioctl(raw, 0x50044802, &desc) == 0 &&
	      !memcmp(desc.value, descriptor, sizeof(descriptor)));
	struct {
		uint32_t bustype;
		int16_t vendor, product;
	} info = {};
	CHECK(ioctl(raw, 0x40084803, &info) == 0 && info.bustype == 3 &&
	      uint16_t(info.vendor) == 0x4e56 && uint16_t(info.product) == 0x4b42);
	char name[8] = {};
	CHECK(ioctl(raw, 0x40084804, name) == 8 && !memcmp(name, "Norva US", 8));
	/* The device's settings-tree files. */
	const char *dir = "/sys/bus/hid/devices/0003:4E56:4B42.0001/";
	char path[96];
	auto at = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	const struct {
		const char *file, *text;
	} files[] = {{"id/bustype", "0003\n"},
		     {"id/vendor", "4e56\n"},
		     {"id/product", "4b42\n"},
		     {"id/version", "0111\n"},
		     {"country", "00\n"}};
	for (const auto &f : files)
		if (!CHECK(!strcmp(check::file_text(at(f.file)), f.text)))
			printf("  %s: '%s'\n", f.file, check::file_text(path));
	CHECK(!strncmp(check::file_text(at("modalias")), "hid:b0003g", 10) &&
	      strstr(check::file_text(path), "v00004E56p00004B42\n"));
	CHECK(strstr(check::file_text(at("uevent")), "HID_ID=0003:00004E56:00004B42\n") &&
	      strstr(check::file_text(path), "HID_NAME=Norva USB keyboard\n"));
	static uint8_t rd[4096];
	int rdfd = open(at("report_descriptor"), O_RDONLY);
	CHECK(rdfd >= 0 && read(rdfd, rd, sizeof(rd)) == ssize_t(sizeof(descriptor)) &&
	      !memcmp(rd, descriptor, sizeof(descriptor)));
	CHECK(rdfd >= 0 && pread64(rdfd, rd, 4, 2) == 4 && !memcmp(rd, descriptor + 2, 4));
	if (rdfd >= 0)
		close(rdfd);
	/* The generic driver's "new_id" takes bus, vendor and product (and driver data). */
	const char *new_id = "/sys/bus/hid/drivers/hid-generic/new_id";
	CHECK(check::write_errno(new_id, "3 4e56") == EINVAL);
	CHECK(check::write_errno(new_id, "3 dead beef") == 0);
	CHECK(check::write_errno(new_id, "3 dead bef0 1") == 0);
	/* The keyboard keeps its driver. */
	CHECK(access("/sys/bus/hid/drivers/hid-generic/0003:4E56:4B42.0001", F_OK) == 0);
	/* The transport's polling parameters: 0 keeps the endpoint's interval. */
	static const char *const polls[] = {"kbpoll", "jspoll", "mousepoll", "ignoreled"};
	for (const char *param : polls) {
		char ppath[64];
		snprintf(ppath, sizeof(ppath), "/sys/module/usbhid/parameters/%s", param);
		CHECK(!strcmp(check::file_text(ppath), "0\n"));
	}
	const char *kbpoll = "/sys/module/usbhid/parameters/kbpoll";
	CHECK(check::write_errno(kbpoll, "20") == 0 && !strcmp(check::file_text(kbpoll), "20\n"));
	CHECK(check::write_errno(kbpoll, "x") == EINVAL);
	CHECK(check::write_errno(kbpoll, "0") == 0);
	/* Reports of fewer than 2 bytes are refused. */
	uint8_t one = 0;
	CHECK(write(raw, &one, 1) < 0 && errno == EINVAL);
	/* The LED byte as an output report through the raw node. */
	uint8_t leds[2] = {0, 0x07};
	CHECK(write(raw, leds, 2) == 2);
	/* Revoked: reads fail with ENODEV. */
	CHECK(ioctl(raw, 0x8004480D, nullptr) == 0);
	CHECK(read(raw, rep, sizeof(rep)) < 0 && errno == ENODEV);
	close(raw);
	return check::finish("hidkbd");
}
