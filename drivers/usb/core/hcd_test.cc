/*
 * The host-controller core over the recording fake controller: adding and
 * removing controllers (the speed check, bus numbers), the emulated root
 * hub's descriptors and strings, its status URB, the unlink check, the
 * controller-died path and the periodic bus-time arithmetic.
 */
#include "../../../lib/test_errno.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <asm/uevent_hooks.h>
#include <norva/interrupt.h>
#include <norva/slab.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/uts_namespace.h>

#include "../../../lib/printk_capture.h"
#include "usb_test_fake_hc.h"

namespace
{

struct HcdTest : ::testing::Test {
	void SetUp() override { usb_test_ready(); }
};

/* A controller added over the fake; removed and released at the end of the test. */
struct added_hc {
	fake_hc fake;
	host_controller_driver drv;
	usb_hcd *hcd = nullptr;
	int err = 0;
	explicit added_hc(u32 flags = HCD_SPEED_USB2 | cap_dma | HCD_NO_COHERENT_MEM, u32 bits = 0)
	    : drv(fake_hc_driver(flags))
	{
		hcd = fake_hc_create(&fake, &drv);
		if (hcd) {
			hcd->bit_flags |= bits;
			err = usb_add_hcd(hcd, 0, 0);
		}
	}
	~added_hc()
	{
		if (!hcd)
			return;
		if (!err)
			usb_remove_hcd(hcd);
		usb_put_hcd(hcd);
	}
	usb_device *root() const { return hcd->bus.root_hub; }
};

int root_get_descriptor(usb_device *rh, u16 value, u16 index, u8 *buf, u16 size)
{
	return usb_control_msg(rh, usb_pipe_make(USB_PIPE_CONTROL, 1, 0, true), 6, 0x80, value,
			       index, buf, size, 1000);
}

TEST_F(HcdTest, AddRegistersAConfiguredRootHubAndRemoveUndoesIt)
{
	auto hc = std::make_unique<added_hc>();
	ASSERT_EQ(hc->err, 0);
	usb_device *rh = hc->root();
	ASSERT_NE(rh, nullptr);
	EXPECT_EQ(rh->number, 1);
	EXPECT_STREQ(rh->path, "0");
	EXPECT_EQ(std::string(dev_name(&rh->dev)), "usb" + std::to_string(hc->hcd->bus.number));
	EXPECT_EQ(rh->speed, USB_HIGH_SPEED);
	EXPECT_EQ(rh->state, USB_DEV_STATE_CONFIGURED) << "the generic driver set configuration 1";
	EXPECT_EQ(rh->dev.driver, &usb_generic_device_driver.drv);
	ASSERT_NE(rh->active_config, nullptr);
	EXPECT_NE(rh->active_config->interfaces[0], nullptr);
	int number = hc->hcd->bus.number;
	hc.reset();
	added_hc again;
	ASSERT_EQ(again.err, 0);
	EXPECT_EQ(again.hcd->bus.number, number) << "a removed controller's number is free again";
}

TEST_F(HcdTest, ASpeedFieldOf0x30IsRefusedAndItsBusNumberReleased)
{
	int first;
	{
		added_hc probe;
		ASSERT_EQ(probe.err, 0);
		first = probe.hcd->bus.number;
	}
	{
		printk_capture cap;
		added_hc bad(0x30 | cap_dma | HCD_NO_COHERENT_MEM);
		EXPECT_EQ(bad.err, -EINVAL);
		EXPECT_EQ(bad.hcd->bus.root_hub, nullptr);
	}
	added_hc good;
	ASSERT_EQ(good.err, 0);
	EXPECT_EQ(good.hcd->bus.number, first);
}

TEST_F(HcdTest, BusNumbersRunFrom1To63)
{
	printk_capture cap;
	std::vector<std::unique_ptr<added_hc>> hcs;
	for (int n = 1; n <= 63; n++) {
		hcs.push_back(std::make_unique<added_hc>());
		ASSERT_EQ(hcs.back()->err, 0) << n;
		EXPECT_EQ(hcs.back()->hcd->bus.number, n);
	}
	added_hc too_many;
	EXPECT_EQ(too_many.err, -E2BIG);
	EXPECT_NE(cap.text().find("usbcore: failed to get bus number"), std::string::npos);
}

TEST_F(HcdTest, RootHubDescriptorRequests)
{
	added_hc hc;
	ASSERT_EQ(hc.err, 0);
	u8 buf[256];

	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(root_get_descriptor(hc.root(), 0x0304, 0x0409, buf, 255), -EPIPE)
	    << "string 4 stalls";
	EXPECT_EQ(root_get_descriptor(hc.root(), 0x0100, 0, buf, 2), 2);
	EXPECT_EQ(buf[0], 0x12);
	EXPECT_EQ(buf[1], 0x01);
	EXPECT_EQ(buf[2], 0xee) << "nothing past the 2 bytes asked for";

	const u8 config_start[7] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00};
	EXPECT_EQ(root_get_descriptor(hc.root(), 0x0200, 0, buf, 7), 7);
	EXPECT_EQ(memcmp(buf, config_start, 7), 0);

	/* The manufacturer string: the system, its release and the driver, cut where asked. */
	std::string text = std::string("Norva ") + kernel_release + " ehci_hcd";
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(root_get_descriptor(hc.root(), 0x0303, 0x0409, buf, 9), 9);
	EXPECT_EQ(buf[0], 2 * (text.size() + 1));
	EXPECT_EQ(buf[1], 3);
	EXPECT_EQ(buf[8], 'v') << "cut inside the fourth code unit";
	EXPECT_EQ(buf[9], 0xee);

	char utf8[200];
	ASSERT_GT(usb_string(hc.root(), 3, utf8, sizeof(utf8)), 0);
	EXPECT_EQ(std::string(utf8), text);
	ASSERT_GT(usb_string(hc.root(), 2, utf8, sizeof(utf8)), 0);
	EXPECT_STREQ(utf8, "Fake Host Controller");

	EXPECT_EQ(root_get_descriptor(hc.root(), 0x0300, 0, buf, 255), 4);
	EXPECT_EQ(buf[2] | buf[3] << 8, 0x0409);
}

struct status_probe {
	int calls = 0;
	int status = 1;
	u32 actual = 0;
	static void done(urb *u)
	{
		auto *p = static_cast<status_probe *>(u->context);
		p->calls++;
		p->status = u->status;
		p->actual = u->actual_length;
	}
};

urb *status_urb(usb_device *rh, u8 *buf, u32 len, status_probe *probe)
{
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_interrupt_urb(u, rh, usb_pipe_make(USB_PIPE_INTERRUPT, 1, 1, true), buf, len,
			       status_probe::done, probe, 12);
	return u;
}

TEST_F(HcdTest, StatusUrbRows)
{
	added_hc hc(HCD_SPEED_USB2 | cap_dma | HCD_NO_COHERENT_MEM, HCD_NEW_STYLE_POLLING);
	ASSERT_EQ(hc.err, 0);
	u8 a[4] = {}, b[4] = {};
	status_probe pa, pb;
	urb *ua = status_urb(hc.root(), a, 0, &pa);
	urb *ub = status_urb(hc.root(), b, 1, &pb);

	EXPECT_EQ(usb_submit_urb(ua, GFP_KERNEL), -EINVAL) << "shorter than ports / 8 + 1";
	ua->length = 1;
	ASSERT_EQ(usb_submit_urb(ua, GFP_KERNEL), 0);
	EXPECT_EQ(usb_submit_urb(ub, GFP_KERNEL), -EINVAL) << "a second status URB";

	/* A change longer than the buffer: cut, -EOVERFLOW. */
	hc.fake.hub_status = {0x06, 0x01};
	usb_hcd_poll_rh_status(hc.hcd);
	softirq_run_pending();
	EXPECT_EQ(pa.calls, 1);
	EXPECT_EQ(pa.status, -EOVERFLOW);
	EXPECT_EQ(pa.actual, 1u);
	EXPECT_EQ(a[0], 0x06);

	/* A change with no URB queued is remembered and completes the next one at once. */
	hc.fake.hub_status = {0x02};
	usb_hcd_poll_rh_status(hc.hcd);
	EXPECT_TRUE(hcd_run_flag(hc.hcd, run_poll_pending));
	hc.fake.hub_status = {0x02};
	ASSERT_EQ(usb_submit_urb(ub, GFP_KERNEL), 0);
	timer_list *t = &hc.hcd->root_hub_timer;
	if (timer_pending(t)) {
		(void)KLIBC(timer_delete)(t);
		t->function(t);
	}
	softirq_run_pending();
	EXPECT_EQ(pb.calls, 1);
	EXPECT_EQ(pb.status, 0);
	EXPECT_EQ(b[0], 0x02);
	EXPECT_FALSE(hcd_run_flag(hc.hcd, run_poll_pending));

	usb_free_urb(ua);
	usb_free_urb(ub);
}

TEST_F(HcdTest, CheckUnlinkRows)
{
	added_hc hc;
	ASSERT_EQ(hc.err, 0);
	usb_device *udev = fake_hc_device(hc.hcd);
	ASSERT_NE(udev, nullptr);
	hc.fake.hold = true;
	u8 data[8];
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_interrupt_urb(
	    u, udev, usb_pipe_make(USB_PIPE_CONTROL, 2, 0, true), data, 0, [](urb *) {}, nullptr,
	    0);
	static u8 setup[8] = {0x80, 6, 0, 1, 0, 0, 0, 0};
	u->setup = setup;
	u->ep = &udev->ep0;
	EXPECT_EQ(usb_hcd_check_unlink_urb(hc.hcd, u, -ECONNRESET), -EIDRM) << "not queued";
	ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
	ASSERT_EQ(hc.fake.held.size(), 1u);
	unsigned long flags = arch_local_irq_save();
	EXPECT_EQ(usb_hcd_check_unlink_urb(hc.hcd, u, -ECONNRESET), 0);
	EXPECT_EQ(usb_hcd_check_unlink_urb(hc.hcd, u, -ENOENT), -EBUSY);
	arch_local_irq_restore(flags);
	EXPECT_EQ(u->unlink_status, -ECONNRESET) << "the first status stays";
	hc.fake.give_back(u, fake_reply{-ECONNRESET, {}, 0});
	EXPECT_EQ(u->status, -ECONNRESET);
	usb_free_urb(u);
	usb_put_dev(udev);
}

std::string uevents;

TEST_F(HcdTest, ADeadControllerSendsAnOfflineEvent)
{
	added_hc hc;
	ASSERT_EQ(hc.err, 0);
	printk_capture cap;
	uevents.clear();
	host_uevent_recorder_set(
	    [](const char *msg, size_t len) { uevents += std::string(msg, len) + "|"; });
	hcd_mark_dead(hc.hcd);
	EXPECT_NE(cap.text().find("HC died; cleaning up"), std::string::npos);
	EXPECT_TRUE(hcd_run_flag(hc.hcd, run_dead));
	EXPECT_EQ(hc.root()->state, USB_DEV_STATE_NOT_ATTACHED);
	if (cancel_work(&hc.hcd->died_work))
		hcd_dead_notice_work(&hc.hcd->died_work);
	host_uevent_recorder_set(nullptr);
	EXPECT_NE(uevents.find("offline@"), std::string::npos) << uevents;
	EXPECT_NE(uevents.find("ERROR=DEAD"), std::string::npos) << uevents;
}

int bus_resume_result;

TEST_F(HcdTest, BusSuspendAndResume)
{
	added_hc hc;
	ASSERT_EQ(hc.err, 0);
	hc.drv.bus_suspend = [](usb_hcd *) { return 0; };
	hc.drv.bus_resume = [](usb_hcd *) { return bus_resume_result; };
	usb_device *rh = hc.root();
	ASSERT_EQ(hcd_root_suspend(rh, PM_EVENT_SUSPEND), 0);
	EXPECT_EQ(hc.hcd->state, HCD_STATE_SUSPENDED);
	EXPECT_EQ(rh->state, USB_DEV_STATE_SUSPENDED);
	EXPECT_FALSE(hcd_run_flag(hc.hcd, run_root_hub_live));

	bus_resume_result = 0;
	ASSERT_EQ(hcd_root_resume(rh, PM_EVENT_RESUME), 0);
	EXPECT_EQ(hc.hcd->state, HCD_STATE_RUNNING);
	EXPECT_EQ(rh->state, USB_DEV_STATE_CONFIGURED);
	EXPECT_TRUE(hcd_run_flag(hc.hcd, run_root_hub_live));

	/* A resume failing with -ESHUTDOWN leaves the controller suspended; another error kills it.
	 */
	printk_capture cap;
	ASSERT_EQ(hcd_root_suspend(rh, PM_EVENT_SUSPEND), 0);
	bus_resume_result = -ESHUTDOWN;
	EXPECT_EQ(hcd_root_resume(rh, PM_EVENT_RESUME), -ESHUTDOWN);
	EXPECT_EQ(hc.hcd->state, HCD_STATE_SUSPENDED);
	EXPECT_FALSE(hcd_run_flag(hc.hcd, run_dead));
	bus_resume_result = -EIO;
	EXPECT_EQ(hcd_root_resume(rh, PM_EVENT_RESUME), -EIO);
	EXPECT_TRUE(hcd_run_flag(hc.hcd, run_dead));
	EXPECT_NE(cap.text().find("HC died; cleaning up"), std::string::npos);
	(void)cancel_work(&hc.hcd->died_work);
	bus_resume_result = 0;
}

TEST(UsbBusTime, RowsPerSpeed)
{
	struct {
		u32 speed;
		bool in, iso;
		unsigned bytes;
		long ns;
	} rows[] = {
	    {USB_LOW_SPEED, true, false, 8, 117897},    {USB_LOW_SPEED, false, false, 8, 117198},
	    {USB_FULL_SPEED, true, true, 64, 58400},    {USB_FULL_SPEED, false, true, 64, 57397},
	    {USB_FULL_SPEED, true, false, 64, 60239},   {USB_HIGH_SPEED, true, true, 512, 10597},
	    {USB_HIGH_SPEED, false, false, 512, 10880}, {USB_SUPER_SPEED, true, false, 512, -1},
	};
	for (auto &r : rows)
		EXPECT_EQ(usb_bus_time_ns(r.speed, r.in, r.iso, r.bytes), r.ns)
		    << r.speed << " " << r.in << r.iso << " " << r.bytes;
}

} // namespace
