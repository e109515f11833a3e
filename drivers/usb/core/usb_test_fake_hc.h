/*
 * For the USB core's host tests: the driver model and the USB core started
 * once, and a recording fake controller driver. The fake records every
 * slot call (enqueue, dequeue, the two DMA-mapping slots with the URB's
 * flags as the core left them) and answers each URB through a responder
 * the test sets, completing it at once or holding it until the test gives
 * it back. Mapping runs through the hosted DMA layer: host memory with the
 * linear offset of the hosted architecture and the data-cache record.
 */
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_dcache.h>
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/interrupt.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/workqueue.h>

#include "../../../kernel/time/fake_clocks.h"
#include "../../../kernel/workqueue_internal.h"
#include "../../../lib/pm_ready.h"

/* The driver model, the work queues and the USB core, once per program. */
inline void usb_test_ready()
{
	static bool done;
	if (done)
		return;
	boot_clocks();
	softirq_start_early();
	ASSERT_EQ(pm_ready(), 0);
	chrdev_boot_init(); /* the device files' major */
	/*
	 * The bottom-half pools' pseudo workers: root-hub completions run from
	 * the soft interrupts that a waiting task lets run.
	 */
	for (auto &bh : wq_bh_pools)
		if (!bh.bh_worker)
			bh.bh_worker = workqueue_pool_create_worker(&bh);
	ASSERT_EQ(usb_core_start(), 0);
	done = true;
}

/* What the fake answers for one URB: the status and the bytes put into an IN buffer. */
struct fake_reply {
	int status = 0;
	std::vector<u8> data;
	int actual = -1; /* -1: the data's length (OUT: the whole transfer) */
};

struct fake_hc {
	std::vector<std::string> log;
	std::function<fake_reply(urb *)> respond;
	bool hold = false;
	/* Holds only the URBs it picks (when hold is clear). */
	std::function<bool(urb *)> hold_if;
	std::vector<urb *> held;
	int enqueue_error = 0;
	int map_error = 0;
	/* Root-hub status bytes the driver reports (0: no change). */
	std::vector<u8> hub_status;
	usb_hcd *hcd = nullptr;
	device dev = {};
	u64 mask = 0xffffffff;

	fake_hc() = default;
	fake_hc(const fake_hc &) = delete;
	/* The controller device goes when the fake does (after its usb_hcd). */
	~fake_hc()
	{
		if (device_is_registered(&dev)) {
			device_del(&dev);
			put_device(&dev);
		}
	}

	static fake_hc *of(usb_hcd *h) { return *static_cast<fake_hc **>(hcd_private(h)); }

	void record(const char *what, const urb *u)
	{
		char line[96];
		snprintf(line, sizeof(line), "%s %#x", what, unsigned(u->flags & 0x7f0000));
		log.push_back(line);
	}

	/* Gives a held URB back with its reply. */
	void give_back(urb *u, const fake_reply &r)
	{
		for (size_t i = 0; i < held.size(); i++)
			if (held[i] == u)
				held.erase(held.begin() + long(i));
		finish(hcd, u, r);
	}

	static void finish(usb_hcd *h, urb *u, const fake_reply &r)
	{
		if (usb_pipe_is_in(u->pipe) || (u->setup && (u->setup[0] & 0x80))) {
			size_t n = r.data.size() < u->length ? r.data.size() : u->length;
			if (n)
				memcpy(u->buffer, r.data.data(), n);
			u->actual_length = u32(r.actual >= 0 ? unsigned(r.actual) : unsigned(n));
		} else {
			u->actual_length = r.actual >= 0 ? u32(r.actual) : u->length;
		}
		u->hc_private = nullptr;
		usb_hcd_unlink_urb_from_ep(h, u);
		usb_hcd_giveback_urb(h, u, r.status);
	}

	static int enqueue(usb_hcd *h, urb *u, gfp_mask)
	{
		fake_hc *f = of(h);
		f->record("enqueue", u);
		if (f->enqueue_error)
			return f->enqueue_error;
		int err = usb_hcd_link_urb_to_ep(h, u);
		if (err)
			return err;
		/* Queued: the controller's own record, as a driver keeps one. */
		u->hc_private = f;
		if (f->hold || (f->hold_if && f->hold_if(u))) {
			f->held.push_back(u);
			return 0;
		}
		finish(h, u, f->respond ? f->respond(u) : fake_reply{});
		return 0;
	}

	static int dequeue(usb_hcd *h, urb *u, int status)
	{
		fake_hc *f = of(h);
		f->log.push_back("dequeue");
		int err = usb_hcd_check_unlink_urb(h, u, status);
		if (err)
			return err;
		for (size_t i = 0; i < f->held.size(); i++)
			if (f->held[i] == u)
				f->held.erase(f->held.begin() + long(i));
		u->hc_private = nullptr;
		usb_hcd_unlink_urb_from_ep(h, u);
		usb_hcd_giveback_urb(h, u, status);
		return 0;
	}

	static int map(usb_hcd *h, urb *u, gfp_mask gfp)
	{
		fake_hc *f = of(h);
		if (f->map_error)
			return f->map_error;
		int err = usb_hcd_map_urb_for_dma(h, u, gfp);
		f->record(err ? "map failed" : "map", u);
		return err;
	}

	static void unmap(usb_hcd *h, urb *u)
	{
		usb_hcd_unmap_urb_for_dma(h, u);
		of(h)->record("unmap", u);
	}

	static int status(usb_hcd *h, u8 *buf)
	{
		fake_hc *f = of(h);
		if (f->hub_status.empty())
			return 0;
		memcpy(buf, f->hub_status.data(), f->hub_status.size());
		int n = int(f->hub_status.size());
		f->hub_status.clear();
		return n;
	}

	static int control(usb_hcd *, u16, u16, u16, u8 *, u16) { return 0; }
};

/* The driver of an EHCI-like controller without coherent memory (the console's kind). */
inline host_controller_driver fake_hc_driver(u32 flags = HCD_SPEED_USB2 | cap_dma |
							 HCD_NO_COHERENT_MEM)
{
	host_controller_driver d = {};
	d.description = "ehci_hcd";
	d.product_name = "Fake Host Controller";
	d.private_size = sizeof(fake_hc *);
	d.flags = flags;
	d.enqueue = fake_hc::enqueue;
	d.dequeue = fake_hc::dequeue;
	d.map_urb_for_dma = fake_hc::map;
	d.unmap_urb_for_dma = fake_hc::unmap;
	d.root_hub_status = fake_hc::status;
	d.root_hub_control = fake_hc::control;
	return d;
}

/* Makes the controller device and its usb_hcd (not yet added). */
inline usb_hcd *fake_hc_create(fake_hc *f, const host_controller_driver *drv)
{
	static unsigned serial;
	device_initialize(&f->dev);
	f->dev.release = [](device *) {};
	f->dev.dma_mask = &f->mask;
	f->dev.coherent_dma_mask = f->mask;
	EXPECT_EQ(dev_set_name(&f->dev, "fakehc.%u", serial++), 0);
	EXPECT_EQ(device_add(&f->dev), 0);
	usb_hcd *h = usb_create_hcd(drv, &f->dev, dev_name(&f->dev));
	if (h) {
		*static_cast<fake_hc **>(hcd_private(h)) = f;
		f->hcd = h;
	}
	return h;
}

/* A full-speed device at address 2 on port 1 of the controller's root hub. */
inline usb_device *fake_hc_device(usb_hcd *h)
{
	usb_device *udev = usb_device_create(h->bus.root_hub, &h->bus, 1);
	if (!udev)
		return nullptr;
	udev->number = 2;
	udev->speed = USB_FULL_SPEED;
	udev->state = USB_DEV_STATE_ADDRESS;
	udev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
	return udev;
}

/*
 * A device behind the fake controller as a table: descriptors by wValue
 * (type << 8 | index), the status of requests by bRequestType << 8 |
 * bRequest, and a record of every request ("80 06 0303 0409 255").
 * Descriptors it lacks stall.
 */
struct fake_device_table {
	std::map<u16, std::vector<u8>> descriptors;
	std::map<u16, int> request_status;
	std::vector<std::string> requests;

	fake_reply operator()(urb *u)
	{
		if (!u->setup)
			return {};
		const u8 *s = u->setup;
		u16 value = u16(s[2] | s[3] << 8), index = u16(s[4] | s[5] << 8);
		u16 length = u16(s[6] | s[7] << 8);
		char line[48];
		snprintf(line, sizeof(line), "%02x %02x %04x %04x %u", s[0], s[1], value, index,
			 length);
		requests.push_back(line);
		auto st = request_status.find(u16(s[0] << 8 | s[1]));
		if (st != request_status.end())
			return {st->second, {}, 0};
		if (s[0] == 0x80 && s[1] == 0x06) {
			auto d = descriptors.find(value);
			if (d == descriptors.end())
				return {-EPIPE, {}, 0};
			return {0, d->second};
		}
		return {};
	}

	size_t count(const std::string &prefix) const
	{
		size_t n = 0;
		for (auto &r : requests)
			n += r.compare(0, prefix.size(), prefix) == 0;
		return n;
	}
};

/* A string descriptor of an ASCII text. */
inline std::vector<u8> string_descriptor(const char *text)
{
	std::vector<u8> d = {u8(2 + 2 * strlen(text)), 3};
	for (const char *c = text; *c; c++) {
		d.push_back(u8(*c));
		d.push_back(0);
	}
	return d;
}

/*
 * A test over one controller added on the fake, its URBs answered by a
 * device table; udev, when the test made one, goes at the end (torn down
 * when registered).
 */
struct fake_hc_test : ::testing::Test {
	fake_hc fake;
	host_controller_driver drv = fake_hc_driver();
	usb_hcd *hcd = nullptr;
	usb_device *udev = nullptr;
	fake_device_table table;

	void SetUp() override
	{
		usb_test_ready();
		hcd = fake_hc_create(&fake, &drv);
		ASSERT_NE(hcd, nullptr);
		ASSERT_EQ(usb_add_hcd(hcd, 0, 0), 0);
		fake.respond = [this](urb *u) { return table(u); };
	}
	void TearDown() override
	{
		fake.hold = false;
		if (udev) {
			if (device_is_registered(&udev->dev))
				usb_device_teardown(&udev);
			else
				usb_put_dev(udev);
		}
		usb_remove_hcd(hcd);
		usb_put_hcd(hcd);
	}
	/* Makes the device of that descriptor and registers it: the generic driver configures it.
	 */
	int admit(const std::vector<u8> &desc, unsigned current_ma = 500)
	{
		udev = fake_hc_device(hcd);
		if (!udev)
			return -ENOMEM;
		udev->bus_current_ma = u16(current_ma);
		memcpy(&udev->descriptor, desc.data(), sizeof(udev->descriptor));
		return usb_device_admit(udev);
	}
};
