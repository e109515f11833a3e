/*
 * A USB device's descriptors, as it answers them when plugged in: the
 * device is admitted on a fake controller's root hub, so that its
 * configurations, strings and BOS are read and parsed, the generic driver
 * chooses and sets a configuration, and the interface drivers (the hub
 * driver, the HID transport) bind to what the parser made of the set and
 * read their own class descriptors; then the device is unplugged.
 *
 * The input: a speed byte, then records of [type][index][length, 16-bit
 * little-endian][bytes] that answer GET_DESCRIPTOR for (type << 8 | index),
 * standard or class; the device descriptor (type 1) also stands for what
 * enumeration read. Requests without a record stall, except the status
 * reads, which answer zeros (a hub without connections). Interrupt
 * transfers stay queued until the drivers cancel them.
 */
#include "../../lib/test_errno.h"

#include <norva/hid.h>

#include "../../drivers/hid/hid_test_support.h"
#include "../../drivers/usb/core/usb_test_fake_hc.h"
#include "idle_clock.h"

extern "C" int usbhid_init(void);

/* The clocks' start-up captures its messages, which wants this program's own warning table. */
asm(".pushsection __bug_table,\"aw\"\n\t.popsection");

namespace
{

struct usb_world {
	fake_hc fake;
	host_controller_driver drv = fake_hc_driver();
	usb_hcd *hcd = nullptr;
	fake_device_table table;
};

usb_world *w;

void world_start()
{
	usb_test_ready();
	hid_test::classes_ready(false);
	if (usbhid_init())
		__builtin_trap();
	w = new usb_world;
	w->hcd = fake_hc_create(&w->fake, &w->drv);
	if (!w->hcd || usb_add_hcd(w->hcd, 0, 0))
		__builtin_trap();
	w->fake.hold_if = [](urb *u) { return !u->setup; };
	w->fake.respond = [](urb *u) -> fake_reply {
		const u8 *s = u->setup;
		if (s[1] == 0x00 && (s[0] & 0x80)) /* GET_STATUS of device, hub or port */
			return {0, std::vector<u8>(4, 0)};
		if (s[1] == 0x06) {
			/* Class descriptors are asked for with other request types. */
			u16 value = u16(s[2] | s[3] << 8);
			auto d = w->table.descriptors.find(value);
			if (d == w->table.descriptors.end())
				return {-EPIPE, {}, 0};
			return {0, d->second};
		}
		return w->table(u);
	};
}

void run(const u8 *data, size_t size)
{
	static const u32 speeds[] = {USB_LOW_SPEED, USB_FULL_SPEED, USB_HIGH_SPEED, USB_SUPER_SPEED,
				     USB_SUPER_SPEED_PLUS};
	w->table.descriptors.clear();
	w->table.requests.clear();
	w->fake.log.clear();
	u32 speed = speeds[size ? data[0] % 5 : 1];
	for (size_t at = 1; at + 4 <= size;) {
		u16 key = u16(data[at] << 8 | data[at + 1]);
		size_t len = size_t(data[at + 2] | data[at + 3] << 8);
		at += 4;
		len = len < size - at ? len : size - at;
		w->table.descriptors[key].assign(data + at, data + at + len);
		at += len;
	}
	usb_device *udev = fake_hc_device(w->hcd);
	if (!udev)
		return;
	udev->speed = speed;
	udev->bus_current_ma = 500;
	std::vector<u8> dd = w->table.descriptors[0x0100];
	dd.resize(sizeof(udev->descriptor), 0);
	memcpy(&udev->descriptor, dd.data(), sizeof(udev->descriptor));
	/* Plugged in for a second (a hub powers its ports and looks at them), then out. */
	if (usb_device_admit(udev) == 0) {
		idle_clock_settle(1000);
		usb_device_teardown(&udev);
	} else {
		usb_put_dev(udev);
	}
	idle_clock_settle(1000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	int r = idle_clock_input(size, 8192, nullptr, world_start, [&] { run(data, size); });
	if (!w->fake.held.empty())
		__builtin_trap(); /* a transfer outlived its device */
	return r;
}
