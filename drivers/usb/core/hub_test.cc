// The hub driver bound to a root hub whose requests a model answers: the
// descriptor rows and what configuration makes of them (ports, power per
// port, the translator's think time), port claims and the hub ioctl, and
// device numbers.
#include "../../../lib/printk_capture.h"
#include "../../../lib/test_errno.h"
#include "usb_test_fake_hc.h"

#include "hub_internal.h"

namespace
{

/* A hub as its requests show it. */
struct HubModel {
	std::vector<u8> descriptor;
	u16 status[8] = {}, change[8] = {};
};
HubModel *model;

int model_control(usb_hcd *, u16 type_req, u16 value, u16 index, u8 *buf, u16)
{
	switch (type_req) {
	case 0xa006:
		memcpy(buf, model->descriptor.data(), model->descriptor.size());
		return int(model->descriptor.size());
	case 0xa000:
		memset(buf, 0, 4);
		return 0;
	case 0xa300: {
		unsigned p = index & 7;
		buf[0] = u8(model->status[p]);
		buf[1] = u8(model->status[p] >> 8);
		buf[2] = u8(model->change[p]);
		buf[3] = u8(model->change[p] >> 8);
		return 0;
	}
	case 0x2301: /* ClearPortFeature: a change bit goes */
		if (value >= 16 && value <= 20)
			model->change[index & 7] &= u16(~(1u << (value - 16)));
		return 0;
	default:
		return 0;
	}
}

/* A hub descriptor of n ports, its characteristics and bDescLength. */
std::vector<u8> hub_desc(u8 ports, u16 characteristics, u8 length = 0)
{
	std::vector<u8> d = {0, 0x29, ports, u8(characteristics), u8(characteristics >> 8), 10, 0};
	unsigned mask_bytes = 1 + ports / 8;
	d.insert(d.end(), mask_bytes, 0);
	d.insert(d.end(), mask_bytes, 0xff);
	d[0] = u8(d.size());
	if (length)
		d.resize(length);
	return d;
}

struct HubTest : fake_hc_test {
	HubModel hub_model;
	void SetUp() override { usb_test_ready(); }
	/* Adds the controller: its root hub binds the hub driver over the model. */
	void start(std::vector<u8> descriptor)
	{
		hub_model.descriptor = std::move(descriptor);
		model = &hub_model;
		drv.root_hub_control = model_control;
		fake_hc_test::SetUp();
	}
	usb_hub *hub() { return usb_hub_of_device(hcd->bus.root_hub); }
	/* Removes the controller and its device, for another start. */
	void restart()
	{
		TearDown();
		hcd = nullptr;
		device_del(&fake.dev);
		put_device(&fake.dev);
		memset(static_cast<void *>(&fake.dev), 0, sizeof(fake.dev));
	}
};

TEST_F(HubTest, DescriptorRows)
{
	struct Row {
		std::vector<u8> desc;
		int ports;
		const char *message;
	};
	const Row rows[] = {
	    {hub_desc(4, 0x0009), 4, "4 ports detected"},
	    {hub_desc(1, 0x0009), 1, "1 port detected"},
	    {hub_desc(8, 0x0009, 9), 8, "8 ports detected"}, // 9 bytes suffice for 8 ports
	    {hub_desc(16, 0x0009, 9), 0, "can't read hub descriptor (err -90)"},
	    {hub_desc(0, 0x0009), 0, "hub doesn't have any ports! (err -19)"},
	};
	for (const Row &r : rows) {
		printk_capture cap;
		start(r.desc);
		EXPECT_NE(cap.text().find(r.message), std::string::npos) << cap.text();
		usb_hub *h = hub();
		EXPECT_EQ(h ? int(hcd->bus.root_hub->port_count) : 0, r.ports) << r.message;
		restart();
	}
	start(hub_desc(2, 0x0009));
}

TEST_F(HubTest, RootHubPowerAndThinkTime)
{
	start(hub_desc(2, 0x0069)); // think-time bits 3
	usb_hub *h = hub();
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->mA_per_port, 500u) << "full load per port";
	EXPECT_EQ(hcd->bus.root_hub->bus_current_ma, 1000u);
	EXPECT_FALSE(h->flags & HUB_LIMITED_POWER);
	EXPECT_EQ(h->tt.think_time_ns, 2664u);
}

TEST_F(HubTest, PortClaimsAndTheIoctl)
{
	start(hub_desc(4, 0x0009));
	usb_device *root = hcd->bus.root_hub;
	int a, b;
	EXPECT_EQ(usb_hub_claim_port(root, 1, &a), 0);
	EXPECT_EQ(usb_hub_claim_port(root, 1, &b), -EBUSY);
	EXPECT_EQ(usb_hub_release_port(root, 1, &b), -ENOENT);
	EXPECT_EQ(usb_hub_claim_port(root, 0, &a), -EINVAL);
	EXPECT_EQ(usb_hub_claim_port(root, 5, &a), -EINVAL);
	EXPECT_EQ(usb_hub_claim_port(root, 2, &a), 0);
	usb_hub_unclaim_owner_ports(root, &a);
	EXPECT_EQ(usb_hub_release_port(root, 1, &a), -ENOENT) << "all of its claims went";
	usb_interface *intf = root->active_config->interfaces[0];
	auto *drv_of = record_of(intf->dev.driver, usb_driver, drv);
	u8 info[128];
	EXPECT_EQ(drv_of->ioctl(intf, 0x1234, info), -ENOSYS);
	EXPECT_EQ(drv_of->ioctl(intf, 0x40805513, info), 5);
	EXPECT_EQ(info[0], 4);
	EXPECT_EQ(usb_reset_device(root), -EISDIR);
}

TEST_F(HubTest, DeviceNumbersWrap)
{
	start(hub_desc(1, 0x0009));
	usb_device *udev = fake_hc_device(hcd);
	ASSERT_NE(udev, nullptr);
	usb_bus_part *bus = &hcd->bus;
	u32 saved[4];
	memcpy(saved, bus->address_map, sizeof(saved));
	s32 saved_next = bus->next_address;
	bus->next_address = 127;
	EXPECT_EQ(usb_choose_device_number(udev), 127);
	EXPECT_EQ(bus->next_address, 1) << "after 127 the search starts at 1";
	usb_release_device_number(udev);
	EXPECT_EQ(udev->number, -1);
	for (unsigned n = 1; n < 128; n++)
		bus->address_map[n / 32] |= 1u << (n % 32);
	EXPECT_LT(usb_choose_device_number(udev), 1) << "all 127 in use";
	memcpy(bus->address_map, saved, sizeof(saved));
	bus->next_address = saved_next;
	udev->number = 2;
	usb_put_dev(udev);
}

// Nine failed status completions in a row are only counted; the tenth
// records a hub error for the next event run (which resets the hub).
TEST_F(HubTest, TenthStatusErrorRecordsTheHubError)
{
	start(hub_desc(2, 0x0009));
	usb_hub *h = hub();
	ASSERT_NE(h, nullptr);
	h->flags |= HUB_QUIESCING | HUB_DISCONNECTED; // no resubmission, no event work
	urb *u = h->status_urb;
	for (int i = 1; i <= 9; i++) {
		u->status = -EPROTO;
		u->complete(u);
		EXPECT_EQ(h->error_count, i);
		EXPECT_EQ(h->error, 0);
	}
	u->status = -EPROTO;
	u->actual_length = 1;
	h->status_buf[0] = 0x04;
	u->complete(u);
	EXPECT_EQ(h->error, -EPROTO);
	EXPECT_EQ(h->error_count, 0) << "the status-0 path restarts the count";
	EXPECT_EQ(h->event_bits, 0x04u) << "and takes the bitmap received";
	u->status = -ESHUTDOWN;
	u->complete(u);
	EXPECT_EQ(h->error_count, 0) << "a shutdown is not an error";
	h->error = 0;
	h->event_bits = 0;
	h->flags &= ~(HUB_QUIESCING | HUB_DISCONNECTED);
}

TEST_F(HubTest, ResetRefusals)
{
	start(hub_desc(1, 0x0009));
	usb_device *udev = fake_hc_device(hcd);
	ASSERT_NE(udev, nullptr);
	usb_device_flag_set(udev, USB_DEV_RESET_RUNNING, true);
	EXPECT_EQ(usb_reset_device(udev), -EINPROGRESS);
	usb_device_flag_set(udev, USB_DEV_RESET_RUNNING, false);
	udev->state = USB_DEV_STATE_NOT_ATTACHED;
	EXPECT_EQ(usb_reset_device(udev), -EINVAL);
	usb_put_dev(udev);
}

// Which attempts read the descriptor first, by the two parameters and the
// port's quirk: both schemes by default, the new one first.
TEST(HubEnumeration, SchemesPerAttempt)
{
	struct Row {
		bool old_first, both;
		u32 speed, quirks;
		bool attempts[4];
	};
	const Row rows[] = {
	    {false, true, USB_HIGH_SPEED, 0, {true, true, false, false}},
	    {false, false, USB_HIGH_SPEED, 0, {true, true, true, true}},
	    {true, true, USB_HIGH_SPEED, 0, {false, false, true, true}},
	    {true, false, USB_FULL_SPEED, 0, {false, false, false, false}},
	    {false, true, USB_FULL_SPEED, USB_PORT_QUIRK_OLD_SCHEME, {false, false, true, true}},
	    {false, true, USB_SUPER_SPEED, 0, {false, false, false, false}},
	};
	for (const Row &r : rows) {
		usbcore_old_scheme_first = r.old_first;
		usbcore_use_both_schemes = r.both;
		for (int a = 0; a < 4; a++)
			EXPECT_EQ(hub_new_scheme(r.speed, a, r.quirks), r.attempts[a])
			    << r.old_first << r.both << " speed " << r.speed << " attempt " << a;
	}
	usbcore_old_scheme_first = false;
	usbcore_use_both_schemes = true;
}

TEST(HubEnumeration, Ep0Sizes)
{
	struct Row {
		u32 speed;
		int value;
		unsigned current;
		int size;
	};
	const Row rows[] = {
	    {USB_FULL_SPEED, 8, 64, 8},         // changed silently at full speed
	    {USB_HIGH_SPEED, 16, 64, 16},       // changed, with the warning
	    {USB_HIGH_SPEED, 64, 64, 0},        // unchanged
	    {USB_LOW_SPEED, 16, 8, -EMSGSIZE},  // low speed takes 8 only
	    {USB_FULL_SPEED, 9, 64, -EMSGSIZE}, // 9 means 512 at SuperSpeed only
	    {USB_SUPER_SPEED, 9, 512, 0},       // 2^9
	    {USB_SUPER_SPEED, 6, 512, 64},      {USB_SUPER_SPEED, 17, 512, -EMSGSIZE},
	};
	for (const Row &r : rows)
		EXPECT_EQ(hub_ep0_size(r.speed, r.value, r.current), r.size)
		    << "speed " << r.speed << " value " << r.value;
}

} // namespace
