/*
 * Scatter-list mapping of URBs over a fake DMA layer of this test program:
 * its scatter-list calls replace the kernel's (the test's definitions
 * come first in the symbol lookup of the kernel's shared object) and can
 * merge entries the way an address-translating bus would, so that the
 * mapped list comes back shorter than the URB's; and the scatter-gather
 * request of the storage driver, run as one URB over such a list.
 */
#include "../../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/dma-mapping.h>
#include <norva/scatterlist.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>

#include "usb_test_fake_hc.h"

namespace
{

unsigned merged_to;        /* 0: every entry mapped on its own */
std::vector<int> unmapped; /* the entry count of each unmap */
int maps;
bool refuse;

} // namespace

extern "C" unsigned dma_map_sg_count(device *, scatterlist *sgl, int nents, dma_direction,
				     unsigned long)
{
	maps++;
	if (refuse)
		return 0;
	for (int i = 0; i < nents; i++)
		sgl[i].dma_address = dma_addr_t(0x1000 * (i + 1));
	return merged_to ? merged_to : unsigned(nents);
}

extern "C" void dma_unmap_sg_list(device *, scatterlist *, int nents, dma_direction, unsigned long)
{
	unmapped.push_back(nents);
}

namespace
{

struct SgMapTest : fake_hc_test {
	usb_endpoint_state bulk = {}, bulk_out = {};
	scatterlist sg[3];

	void SetUp() override
	{
		fake_hc_test::SetUp();
		udev = fake_hc_device(hcd);
		ASSERT_NE(udev, nullptr);
		udev->state = USB_DEV_STATE_CONFIGURED;
		bulk.desc = {7, USB_DESC_ENDPOINT, 0x81, USB_EP_BULK, cpu_to_le16(64), 0, 0, 0};
		INIT_LIST_HEAD(&bulk.urbs);
		usb_enable_ep(udev, &bulk, false);
		bulk_out.desc = {7, USB_DESC_ENDPOINT, 0x01, USB_EP_BULK, cpu_to_le16(64), 0, 0, 0};
		INIT_LIST_HEAD(&bulk_out.urbs);
		usb_enable_ep(udev, &bulk_out, false);
		sg_init_table(sg, 3);
		for (auto &e : sg)
			e.length = 64;
		merged_to = 0;
		maps = 0;
		unmapped.clear();
	}
	urb *bulk_urb()
	{
		urb *u = usb_alloc_urb(0, GFP_KERNEL);
		u->dev = udev;
		u->pipe = usb_pipe_make(USB_PIPE_BULK, 2, 1, true);
		u->sg = sg;
		u->num_sgs = 3;
		u->length = 192;
		u->complete = [](urb *) {};
		return u;
	}
};

TEST_F(SgMapTest, AShrunkListIsFlaggedAndUnmappedWithTheUrbsCount)
{
	struct {
		unsigned merged;
		const char *map_log;
		int mapped;
	} rows[] = {
	    {0, "map 0x40000", 3},
	    {1, "map 0x440000", 1},
	};
	for (auto &r : rows) {
		merged_to = r.merged;
		unmapped.clear();
		fake.log.clear();
		urb *u = bulk_urb();
		ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0) << r.merged;
		ASSERT_EQ(fake.log.size(), 3u);
		EXPECT_EQ(fake.log[0], r.map_log);
		EXPECT_EQ(u->mapped_sgs, r.mapped);
		EXPECT_EQ(fake.log[2], "unmap 0");
		ASSERT_EQ(unmapped.size(), 1u);
		EXPECT_EQ(unmapped[0], 3) << "the URB's own entry count";
		usb_free_urb(u);
	}
}

TEST_F(SgMapTest, AListNothingOfWhichMapsIsRefused)
{
	refuse = true;
	urb *u = bulk_urb();
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EAGAIN);
	refuse = false;
	EXPECT_EQ(maps, 1);
	EXPECT_TRUE(unmapped.empty()) << "a failed map is not unmapped";
	usb_free_urb(u);
}

TEST_F(SgMapTest, AScatterGatherRequestAsOneUrb)
{
	hcd->bus.sg_limit = 16;
	struct {
		int status;
		int actual;
		int io_status;
		size_t bytes;
	} rows[] = {{0, -1, 0, 192}, {-EPIPE, 0, -EPIPE, 0}};
	for (auto &r : rows) {
		fake.respond = [&r](urb *) { return fake_reply{r.status, {}, r.actual}; };
		fake.log.clear();
		usb_sg_job io;
		ASSERT_EQ(usb_sg_prepare(&io, udev, usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 0,
					 sg, 3, 0, GFP_KERNEL),
			  0);
		EXPECT_EQ(io.entries, 1);
		usb_sg_execute(&io);
		EXPECT_EQ(io.status, r.io_status) << r.status;
		EXPECT_EQ(io.bytes, r.bytes) << r.status;
		ASSERT_FALSE(fake.log.empty());
		EXPECT_EQ(fake.log[0], "map 0x40000");
	}
	usb_sg_job io;
	EXPECT_EQ(usb_sg_prepare(&io, udev, usb_pipe_make(USB_PIPE_CONTROL, 2, 0, false), 0, sg, 3,
				 0, GFP_KERNEL),
		  -EINVAL)
	    << "only bulk and interrupt pipes";
}

} // namespace
