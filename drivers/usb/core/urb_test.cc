/*
 * Request blocks over the recording fake controller: the submission
 * checks (interval rules by speed, isochronous limits, the control
 * direction, a resubmitted queued URB), poison and anchors, and the DMA
 * mapping of an URB as the mapping slots see it on a controller without
 * coherent memory: coherent buffers, the stack checks, scatter lists on
 * isochronous endpoints, flags cleared by the unmap, and pre-mapped
 * buffers at bus address 0 or off a cache line.
 */
#include "../../../lib/test_errno.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <asm/current.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/scatterlist.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>

#include "../../../lib/printk_capture.h"
#include "usb_internal.h"
#include "usb_test_fake_hc.h"

namespace
{

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

struct done_probe {
	int calls = 0;
	int status = 1;
	static void done(urb *u)
	{
		auto *p = static_cast<done_probe *>(u->context);
		p->calls++;
		p->status = u->status;
	}
};

/* A controller with one device at address 2 and its endpoints 0x81 (interrupt) and 0x82
 * (isochronous). */
struct UrbTest : fake_hc_test {
	usb_endpoint_state int_ep = {}, iso_ep = {}, bulk_ep = {};
	done_probe probe;

	void SetUp() override
	{
		fake_hc_test::SetUp();
		usb_warned = {};
		udev = fake_hc_device(hcd);
		ASSERT_NE(udev, nullptr);
		udev->state = USB_DEV_STATE_CONFIGURED;
		add_ep(&int_ep, 0x81, USB_EP_INTERRUPT, 8);
		add_ep(&iso_ep, 0x82, USB_EP_ISOC, 512);
		add_ep(&bulk_ep, 0x03, USB_EP_BULK, 64);
	}
	void add_ep(usb_endpoint_state *ep, u8 addr, u8 type, u16 maxp)
	{
		ep->desc.bLength = 7;
		ep->desc.bDescriptorType = USB_DESC_ENDPOINT;
		ep->desc.bEndpointAddress = addr;
		ep->desc.bmAttributes = type;
		ep->desc.wMaxPacketSize = cpu_to_le16(maxp);
		INIT_LIST_HEAD(&ep->urbs);
		usb_enable_ep(udev, ep, false);
	}
	urb *interrupt_urb(int interval, void *buf = nullptr, u32 len = 0)
	{
		urb *u = usb_alloc_urb(0, GFP_KERNEL);
		u->dev = udev;
		u->pipe = usb_pipe_make(USB_PIPE_INTERRUPT, 2, 1, true);
		u->buffer = buf;
		u->length = len;
		u->complete = done_probe::done;
		u->context = &probe;
		u->interval = interval;
		return u;
	}
	urb *control_urb(u8 *setup, void *buf, u32 len)
	{
		urb *u = usb_alloc_urb(0, GFP_KERNEL);
		usb_fill_control_urb(u, udev,
				     usb_pipe_make(USB_PIPE_CONTROL, 2, 0, setup[0] & 0x80), setup,
				     buf, len, done_probe::done, &probe);
		return u;
	}
};

TEST_F(UrbTest, IntervalsByDeviceSpeed)
{
	struct {
		u32 speed;
		int interval;
		int status;
		int runs_with;
	} rows[] = {
	    {USB_HIGH_SPEED, 100, 0, 64},         {USB_HIGH_SPEED, 10000, 0, 8192},
	    {USB_HIGH_SPEED, 0, -EINVAL, 0},      {USB_FULL_SPEED, 300, -EINVAL, 0},
	    {USB_FULL_SPEED, 200, 0, 128},        {USB_FULL_SPEED, 3, 0, 2},
	    {USB_SUPER_SPEED, 40000, -EINVAL, 0}, {USB_WIRELESS_SPEED, 8, -EINVAL, 0},
	};
	for (auto &r : rows) {
		udev->speed = r.speed;
		urb *u = interrupt_urb(r.interval);
		EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), r.status) << r.speed << " " << r.interval;
		if (!r.status)
			EXPECT_EQ(u->interval, r.runs_with) << r.speed << " " << r.interval;
		usb_free_urb(u);
	}
}

TEST_F(UrbTest, IsochronousPacketLimits)
{
	udev->speed = USB_HIGH_SPEED;
	struct {
		int packets;
		u32 length;
		int status;
	} rows[] = {{0, 0, -EINVAL}, {1, 512, 0}, {1, 513, -EMSGSIZE}};
	for (auto &r : rows) {
		urb *u = usb_alloc_urb(r.packets ? r.packets : 1, GFP_KERNEL);
		static u8 buf[1024];
		u->dev = udev;
		u->pipe = usb_pipe_make(USB_PIPE_ISOC, 2, 2, true);
		u->buffer = buf;
		u->length = r.length;
		u->complete = done_probe::done;
		u->context = &probe;
		u->interval = 1;
		u->packet_count = r.packets;
		if (r.packets)
			u->packets[0] = {0, r.length, 0, 0};
		EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), r.status) << r.packets << " " << r.length;
		if (!r.status)
			EXPECT_EQ(u->packets[0].actual_length, 0u);
		usb_free_urb(u);
	}
}

TEST_F(UrbTest, ControlInWithoutDataCountsAsOut)
{
	printk_capture cap;
	u8 setup[8] = {0x80, 0x00, 0, 0, 0, 0, 0, 0}; /* GET_STATUS, wLength 0 */
	urb *u = control_urb(setup, nullptr, 0);
	u->pipe = usb_pipe_make(USB_PIPE_CONTROL, 2, 0, false);
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
	EXPECT_FALSE(u->flags & xf_in);
	EXPECT_EQ(cap.text().find("BOGUS control dir"), std::string::npos);
	usb_free_urb(u);

	u8 length_mismatch[8] = {0x80, 0x06, 0, 1, 0, 0, 18, 0};
	u8 buf[8];
	u = control_urb(length_mismatch, buf, 8);
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EBADR);
	usb_free_urb(u);
}

TEST_F(UrbTest, AQueuedUrbResubmittedIsBusyWithOneWarning)
{
	printk_capture cap;
	fake.hold = true;
	urb *u = interrupt_urb(4);
	ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EBUSY);
	EXPECT_EQ(count_of(cap.text(), "submitted while active"), 1u);
	fake.give_back(u, {});
	EXPECT_EQ(probe.calls, 1);
	usb_free_urb(u);
}

TEST_F(UrbTest, PoisonAndAnchors)
{
	usb_anchor anchor;
	usb_init_anchor(&anchor);
	EXPECT_EQ(usb_get_from_anchor(&anchor), nullptr);
	EXPECT_GT(usb_wait_anchor_empty_timeout(&anchor, 100), 0ul) << "idle: at once";

	/* An anchor poisoned first refuses the URBs anchored to it afterwards. */
	usb_poison_anchored_urbs(&anchor);
	urb *u = interrupt_urb(4);
	usb_anchor_urb(u, &anchor);
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EPERM);
	usb_unpoison_anchored_urbs(&anchor);
	fake.hold = true;
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
	EXPECT_FALSE(usb_anchor_idle(&anchor));

	/* Killing the anchor's URBs gives them back with -ENOENT and empties it. */
	usb_kill_anchored_urbs(&anchor);
	EXPECT_EQ(probe.status, -ENOENT);
	EXPECT_TRUE(usb_anchor_idle(&anchor));
	EXPECT_EQ(usb_get_from_anchor(&anchor), nullptr) << "the giveback unanchored it";
	usb_free_urb(u);

	/* A poisoned URB is refused until unpoisoned. */
	u = interrupt_urb(4);
	usb_poison_urb(u);
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EPERM);
	usb_unpoison_urb(u);
	fake.hold = false;
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
	usb_free_urb(u);
}

TEST_F(UrbTest, CoherentBuffersOnAControllerWithoutCoherentMemory)
{
	dma_addr_t dma = 0;
	EXPECT_EQ(usb_alloc_coherent(udev, 0, GFP_KERNEL, &dma), nullptr);
	auto *buf = static_cast<u8 *>(usb_alloc_coherent(udev, 1, GFP_KERNEL, &dma));
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 32, 0u);
	EXPECT_NE(dma, 0u);
	EXPECT_EQ(dma % 32, 0u);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(buf[i], 0) << i;
	EXPECT_EQ(usb_alloc_coherent(nullptr, 32, GFP_KERNEL, &dma), nullptr);
	usb_free_coherent(udev, 1, buf, dma);
}

TEST_F(UrbTest, TheSlotsMapOnceAndUnmapOnceLeavingNoFlag)
{
	u8 *setup = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
	u8 *data = static_cast<u8 *>(kmalloc(18, GFP_KERNEL));
	const u8 get_device[8] = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};
	memcpy(setup, get_device, 8);
	fake.respond = [](urb *) { return fake_reply{0, {0x12, 0x01, 0x00, 0x02}}; };
	urb *u = control_urb(setup, data, 18);
	fake.log.clear();
	ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
	EXPECT_EQ(probe.calls, 1);
	EXPECT_EQ(u->actual_length, 4u);
	EXPECT_EQ(data[0], 0x12);
	ASSERT_EQ(fake.log.size(), 3u);
	EXPECT_EQ(fake.log[0], "map 0x110000") << "setup and data mapped single";
	EXPECT_EQ(fake.log[1], "enqueue 0x110000");
	EXPECT_EQ(fake.log[2], "unmap 0") << "every mapping flag clear";
	EXPECT_EQ(u->buffer, data);
	EXPECT_EQ(u->setup, setup);

	/* A resubmission maps again; a failed enqueue is unmapped once. */
	fake.log.clear();
	fake.enqueue_error = -ENOSPC;
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOSPC);
	ASSERT_EQ(fake.log.size(), 3u);
	EXPECT_EQ(fake.log[0], "map 0x110000");
	EXPECT_EQ(fake.log[2], "unmap 0");

	/* A failed map is not unmapped. */
	fake.log.clear();
	fake.enqueue_error = 0;
	fake.map_error = -ENOMEM;
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOMEM);
	EXPECT_TRUE(fake.log.empty());
	usb_free_urb(u);
	kfree(setup);
	kfree(data);
}

TEST_F(UrbTest, BuffersOnTheStackAreRefusedWithOneWarningEach)
{
	printk_capture cap;
	alignas(8) u8 stack_area[256] = {};
	void *saved = get_current()->stack;
	/* The test thread's frame stands in for the task's kernel stack. */
	get_current()->stack = stack_area;
	u8 *setup = stack_area;
	const u8 get_status[8] = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
	memcpy(setup, get_status, 8);
	u8 *data = static_cast<u8 *>(kmalloc(2, GFP_KERNEL));
	urb *u = control_urb(setup, data, 2);
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EAGAIN);
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EAGAIN);
	EXPECT_EQ(count_of(cap.text(), "setup packet is on stack"), 1u);
	usb_free_urb(u);

	urb *b = interrupt_urb(4, stack_area + 64, 8);
	EXPECT_EQ(usb_submit_urb(b, GFP_KERNEL), -EAGAIN);
	EXPECT_EQ(usb_submit_urb(b, GFP_KERNEL), -EAGAIN);
	EXPECT_EQ(count_of(cap.text(), "transfer buffer is on stack"), 1u);
	usb_free_urb(b);
	get_current()->stack = saved;
	kfree(data);
}

TEST_F(UrbTest, AScatterListOnAnIsochronousEndpointIsRefused)
{
	printk_capture cap;
	udev->speed = USB_HIGH_SPEED;
	scatterlist sg[1];
	sg_init_table(sg, 1);
	urb *u = usb_alloc_urb(1, GFP_KERNEL);
	static u8 buf[64];
	u->dev = udev;
	u->pipe = usb_pipe_make(USB_PIPE_ISOC, 2, 2, true);
	u->buffer = buf;
	u->length = 64;
	u->sg = sg;
	u->num_sgs = 1;
	u->complete = done_probe::done;
	u->context = &probe;
	u->interval = 1;
	u->packet_count = 1;
	u->packets[0] = {0, 64, 0, 0};
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(probe.calls, 0);
	usb_free_urb(u);
}

TEST_F(UrbTest, PremappedBuffersMustHaveAnAlignedNonZeroBusAddress)
{
	printk_capture cap;
	dma_addr_t dma;
	void *buf = usb_alloc_coherent(udev, 64, GFP_KERNEL, &dma);
	ASSERT_NE(buf, nullptr);
	struct {
		dma_addr_t bus;
		int status;
		const char *warning;
	} rows[] = {
	    {0, -EINVAL, "has bus address 0"},
	    {dma + 4, -EINVAL, "is not cache-line aligned"},
	    {dma, 0, nullptr},
	};
	for (int round = 0; round < 2; round++)
		for (auto &r : rows) {
			urb *u = interrupt_urb(4, buf, 64);
			u->flags |= xf_premapped;
			u->buffer_dma = r.bus;
			EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), r.status) << r.bus;
			if (r.warning)
				EXPECT_EQ(count_of(cap.text(), r.warning), 1u) << "once per boot";
			usb_free_urb(u);
		}
	usb_free_coherent(udev, 64, buf, dma);
}

} // namespace
