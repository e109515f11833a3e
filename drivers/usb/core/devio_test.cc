// The device files' asynchronous requests over the recording fake
// controller: how a bulk buffer is split into scatter pieces by the
// controller's list limit, and the isochronous packet rules.
#include "../../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <norva/mm.h>
#include <asm/current.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>

#include "../../../mm/fake_ram.h"

#include "devio_internal.h"
#include "usb_test_fake_hc.h"

/* kernel/time/fixture_process.cc: the test's task made a process (submitters are recorded). */
void fixture_process_enter(task_struct *t);

namespace
{

/* The user's request record (32-bit layout) with room for packet records. */
struct user_request {
	u8 type, endpoint, reserved[2];
	s32 status;
	u32 flags, buffer;
	s32 buffer_length, actual_length, start_frame, packets, error_count;
	u32 signr, usercontext;
	u32 packet[130][3];
};
static_assert(offsetof(user_request, packet) == 44);

/* A high-speed vendor device: bulk 0x01 and 0x81, isochronous IN 0x83. */
const std::vector<u8> device_desc = {18,   1,    0x00, 0x02, 0xff, 0, 0, 64, 0x56,
				     0x4e, 0x50, 0x4c, 0x00, 0x01, 0, 0, 0,  1};
const std::vector<u8> config_desc = {9, 2,    39,   0, 1,    1,    0, 0x80, 50, /* configuration */
				     9, 4,    0,    0, 3,    0xff, 0, 0,    0,  /* interface 0 */
				     7, 5,    0x01, 2, 0x00, 0x02, 0, 7,    5,  0x81,
				     2, 0x00, 0x02, 0,                 /* bulk */
				     7, 5,    0x83, 1, 0x00, 0x04, 1}; /* isochronous */

struct UsbfsRequests : fake_hc_test {
	usbfs_file_state ps = {};
	alignas(32) static inline u8 data[65536];
	user_request rec = {};

	void SetUp() override
	{
		/* Page records behind kernel allocations: the pieces are found by their pages. */
		static fake_ram ram;
		if (!ram.ram && !host_linear_offset) {
			ram.begin(1024);
			memory_core_set_up();
		}
		fake_hc_test::SetUp();
		INIT_LIST_HEAD(&ps.list);
		INIT_LIST_HEAD(&ps.pending);
		INIT_LIST_HEAD(&ps.completed);
		INIT_LIST_HEAD(&ps.areas);
		spin_lock_init(&ps.lock);
		init_waitqueue_head(&ps.wait);
		init_waitqueue_head(&ps.wait_for_resume);
		table.descriptors[0x0100] = device_desc;
		table.descriptors[0x0200] = config_desc;
		udev = fake_hc_device(hcd);
		ASSERT_NE(udev, nullptr);
		udev->speed = USB_HIGH_SPEED;
		udev->bus_current_ma = 500;
		memcpy(&udev->descriptor, device_desc.data(), sizeof(udev->descriptor));
		ASSERT_EQ(usb_device_admit(udev), 0);
		ASSERT_NE(udev->active_config, nullptr);
		ps.dev = udev;
		ps.allowed = ~0u;
		ps.claimed = 1;      /* interface 0, as a claim leaves it */
		static bool entered; /* once: the process outlives the tests */
		if (!entered)
			fixture_process_enter(host_current_task);
		entered = true;
		fake.hold = true;
	}
	void TearDown() override
	{
		usbfs_kill_requests(&ps, -1, true);
		while (usbfs_request *rq = usbfs_take_completed(&ps))
			usbfs_request_free(rq);
		fake_hc_test::TearDown();
	}
	long submit(u8 type, u8 ep, u32 length, s32 packets = 0)
	{
		rec.type = type;
		rec.endpoint = ep;
		rec.buffer = u32(reinterpret_cast<uintptr_t>(data));
		rec.buffer_length = s32(length);
		rec.packets = packets;
		return usbfs_submit(&ps, &rec);
	}
};

/*
 * Bulk buffers go in pieces of 16384 bytes, the last shorter, when there is
 * more than one and the controller takes that many; otherwise in one buffer.
 * Isochronous requests: 1-128 packets of at most 98304 bytes, the buffer
 * their sum, the offsets consecutive. (One test: the fixture's device comes
 * up once per program.)
 */
TEST_F(UsbfsRequests, ScatterPiecesAndIsochronousPackets)
{
	struct row {
		u32 limit, length;
		std::vector<u32> pieces;
	} rows[] = {
	    {~0u, 40000, {16384, 16384, 7232}},
	    {~0u, 32768, {16384, 16384}},
	    {~0u, 16384, {}},
	    {3, 40000, {16384, 16384, 7232}},
	    {2, 40000, {}},
	    {0, 40000, {}},
	};
	for (const row &r : rows) {
		hcd->bus.sg_limit = r.limit;
		for (u32 i = 0; i < r.length; i++)
			data[i] = u8(i * 13 + i / 251);
		size_t before = fake.held.size();
		ASSERT_EQ(submit(3, 0x01, r.length), 0) << r.length;
		ASSERT_EQ(fake.held.size(), before + 1);
		urb *u = fake.held.back();
		EXPECT_EQ(u->length, r.length);
		ASSERT_EQ(u->num_sgs, int(r.pieces.size())) << "limit " << r.limit;
		scatterlist *sg = u->sg;
		u32 at = 0;
		for (u32 len : r.pieces) {
			ASSERT_NE(sg, nullptr);
			EXPECT_EQ(sg->length, len);
			auto *piece = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
			EXPECT_EQ(memcmp(piece, data + at, len), 0)
			    << "OUT data copied in at " << at;
			at += len;
			sg = sg_next_entry(sg);
		}
		if (r.pieces.empty())
			EXPECT_EQ(memcmp(u->buffer, data, r.length), 0);
	}

	const u32 lengths[] = {100, 0, 50};
	for (int i = 0; i < 3; i++)
		rec.packet[i][0] = lengths[i];
	ASSERT_EQ(submit(0, 0x83, 150, 3), 0);
	urb *u = fake.held.back();
	EXPECT_EQ(u->length, 150u);
	ASSERT_EQ(u->packet_count, 3);
	EXPECT_EQ(u->packets[0].offset, 0u);
	EXPECT_EQ(u->packets[1].offset, 100u);
	EXPECT_EQ(u->packets[2].offset, 100u);
	EXPECT_EQ(u->packets[2].length, 50u);

	for (auto &p : rec.packet)
		p[0] = 8;
	EXPECT_EQ(submit(0, 0x83, 8 * 129, 129), -EINVAL);
	EXPECT_EQ(submit(0, 0x83, 0, 0), -EINVAL);
	rec.packet[0][0] = 98305;
	EXPECT_EQ(submit(0, 0x83, 98305, 1), -EINVAL);
	EXPECT_EQ(submit(0, 0x81, 8, 1), -EINVAL) << "a bulk endpoint";
}

} // namespace
