/*
 * The attached-SCSI transport over the USB core and a fake controller that
 * holds every URB until the test answers it as the device would: the
 * Command IU, Read Ready and Sense IUs, tags out of range, a short or long
 * Sense IU, a full tag table, and abort.
 */
#include "../../../lib/test_errno.h"

#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>

#include "uas.h"
#include "usb_storage.h"

#include <cstring>
#include <vector>

#include "../../../mm/fake_ram.h"
#include "../core/usb_test_fake_hc.h"

namespace
{

std::vector<scsi_command *> completed;

void record_done(scsi_command *cmd)
{
	completed.push_back(cmd);
}

/* A SCSI command with the driver's per-command area behind it. */
struct test_command {
	scsi_command cmd;
	uas_command_info info;
	u8 sense[SCSI_SENSE_BUFFERSIZE];
};
static_assert(__builtin_offsetof(test_command, info) == sizeof(scsi_command));

struct Uas : fake_hc_test {
	Uas() { drv = fake_hc_driver(HCD_SPEED_USB2 | cap_dma); }
	usb_endpoint_state eps[4] = {};
	std::vector<u8> host_space;
	scsi_host *host = nullptr;
	uas_device_info *devinfo = nullptr;
	scsi_device sdev = {};
	usb_interface intf = {};
	std::vector<test_command> cmds = std::vector<test_command>(40);
	scatterlist sg;
	page *pages = nullptr;

	void SetUp() override
	{
		fake_hc_test::SetUp();
		static fake_ram ram;
		if (!ram.ram && !host_linear_offset) {
			ram.begin(1024);
			memory_core_set_up();
		}
		pages = alloc_pages(GFP_KERNEL, 0);
		ASSERT_NE(pages, nullptr);
		sg_init_table(&sg, 1);
		sg_set_page(&sg, pages, 4096, 0);
		hcd->bus.sg_limit = 16;
		udev = fake_hc_device(hcd);
		ASSERT_NE(udev, nullptr);
		udev->state = USB_DEV_STATE_CONFIGURED;
		udev->speed = USB_HIGH_SPEED;
		/* Command out 1, status in 2, data in 3, data out 4. */
		const u8 addrs[4] = {0x01, 0x82, 0x83, 0x04};
		for (unsigned i = 0; i < 4; i++) {
			INIT_LIST_HEAD(&eps[i].urbs);
			eps[i].desc = {7, 5, addrs[i], 2, cpu_to_le16(512), 0, 0, 0};
			eps[i].enabled = 1;
			if (addrs[i] & 0x80)
				udev->ep_in[addrs[i] & 0xf] = &eps[i];
			else
				udev->ep_out[addrs[i]] = &eps[i];
		}
		intf.dev.parent = &udev->dev;
		host_space.assign(sizeof(scsi_host) + sizeof(uas_device_info), 0);
		host = reinterpret_cast<scsi_host *>(host_space.data());
		host->hostdata = host + 1;
		spin_lock_init(&host->default_lock);
		host->host_lock = &host->default_lock;
		INIT_LIST_HEAD(&host->devices);
		devinfo = host_to_uas(host);
		uas_info_init(devinfo, &intf, 0);
		devinfo->done = record_done;
		devinfo->qdepth = 32;
		devinfo->cmd_pipe = usb_pipe_make(USB_PIPE_BULK, 2, 1, false);
		devinfo->status_pipe = usb_pipe_make(USB_PIPE_BULK, 2, 2, true);
		devinfo->data_in_pipe = usb_pipe_make(USB_PIPE_BULK, 2, 3, true);
		devinfo->data_out_pipe = usb_pipe_make(USB_PIPE_BULK, 2, 4, false);
		sdev.host = host;
		fake.hold = true;
		completed.clear();
	}

	void TearDown() override
	{
		fake.hold = false;
		devinfo->resetting = 1;
		usb_kill_anchored_urbs(&devinfo->cmd_urbs);
		usb_kill_anchored_urbs(&devinfo->sense_urbs);
		usb_kill_anchored_urbs(&devinfo->data_urbs);
		for (unsigned i = 0; i < 4; i++) {
			udev->ep_in[i] = nullptr;
			udev->ep_out[i] = nullptr;
		}
		if (pages)
			__free_pages(pages, 0);
		fake_hc_test::TearDown();
	}

	scsi_command *command(unsigned i, std::initializer_list<u8> cdb, u8 dir = DMA_FROM_DEVICE)
	{
		test_command &t = cmds[i];
		memset(&t, 0, sizeof(t));
		t.cmd.device = &sdev;
		t.cmd.sense_buffer = t.sense;
		std::copy(cdb.begin(), cdb.end(), t.cmd.cmnd);
		t.cmd.cmd_len = u16(cdb.size());
		t.cmd.sc_data_direction = dir;
		if (dir != DMA_NONE) {
			t.cmd.sdb.table = &sg;
			t.cmd.sdb.nents = 1;
			t.cmd.sdb.length = 4096;
		}
		return &t.cmd;
	}

	/* The held URB on that endpoint (the oldest), or none. */
	urb *held_on(unsigned ep, bool in)
	{
		for (urb *u : fake.held)
			if (usb_pipe_endpoint(u->pipe) == ep && usb_pipe_is_in(u->pipe) == in)
				return u;
		return nullptr;
	}

	/* Answers the held status URB with an IU (tag, id, extra bytes at 4 onwards). */
	void status_iu(u8 id, unsigned tag, std::vector<u8> rest = {}, int length = -1)
	{
		urb *u = held_on(2, true);
		ASSERT_NE(u, nullptr);
		std::vector<u8> iu = {id, 0, u8(tag >> 8), u8(tag)};
		iu.insert(iu.end(), rest.begin(), rest.end());
		fake_reply r{0, iu, length};
		fake.give_back(u, r);
	}

	/* A Sense IU: status byte, the announced length and `bytes` sense bytes. */
	std::vector<u8> sense_rest(u8 status, unsigned announced, unsigned bytes)
	{
		std::vector<u8> r(12 + bytes, 0);
		r[2] = status;
		r[10] = u8(announced >> 8);
		r[11] = u8(announced);
		for (unsigned i = 0; i < bytes; i++)
			r[12 + i] = u8(0x70 + i);
		return r;
	}
};

TEST(UasRules, CommandIuAndSenseLengths)
{
	struct iu_row {
		unsigned cdb, length;
	} ius[] = {{6, 32}, {16, 32}, {17, 36}, {20, 36}, {21, 40}, {32, 48}, {260, 276}};
	for (const auto &r : ius)
		EXPECT_EQ(uas_command_iu_length(r.cdb), r.length) << r.cdb;
	struct sense_row {
		unsigned announced, received, copied;
	} senses[] = {
	    {18, 34, 18},   /* as announced */
	    {18, 30, 14},   /* fewer arrived */
	    {2, 30, 2},     /* more arrived */
	    {18, 16, 0},    /* the header only: nothing, not a negative length */
	    {18, 4, 0},     /* shorter than the header */
	    {200, 112, 96}, /* at most the sense buffer */
	};
	for (const auto &r : senses)
		EXPECT_EQ(uas_sense_copy_length(r.announced, r.received, SCSI_SENSE_BUFFERSIZE),
			  r.copied)
		    << r.announced << " " << r.received;
}

TEST_F(Uas, ReadWaitsForReadReadyThenSenseCompletes)
{
	/* A 20-byte CDB: a 36-byte Command IU with 4 additional bytes. */
	scsi_command *cmd =
	    command(0, {0x7f, 0, 0, 0, 0, 0, 0, 0x0c, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
	ASSERT_EQ(uas_queue_command(host, cmd), 0);
	urb *cu = held_on(1, false);
	ASSERT_NE(cu, nullptr);
	ASSERT_EQ(cu->length, 36u);
	const u8 *iu = static_cast<const u8 *>(cu->buffer);
	EXPECT_EQ(iu[0], uas_iu_command);
	EXPECT_EQ(iu[2] << 8 | iu[3], 1);
	EXPECT_EQ(iu[6], 4);
	EXPECT_EQ(memcmp(iu + 16, cmd->cmnd, 20), 0);
	EXPECT_NE(held_on(2, true), nullptr);
	/* No streams: the data URB waits for Read Ready. */
	EXPECT_EQ(held_on(3, true), nullptr);
	fake.give_back(cu, {});
	status_iu(uas_iu_read_ready, 1);
	urb *du = held_on(3, true);
	ASSERT_NE(du, nullptr);
	fake.give_back(du, {0, {}, 1000});
	EXPECT_TRUE(completed.empty());
	status_iu(uas_iu_sense, 1, sense_rest(0, 0, 0));
	ASSERT_EQ(completed.size(), 1u);
	EXPECT_EQ(cmd->result, 0);
	EXPECT_EQ(cmd->resid_len, 4096u - 1000u);
	EXPECT_EQ(devinfo->cmnd[0], nullptr);
}

TEST_F(Uas, StatusWithAnUnknownTagIsDropped)
{
	scsi_command *cmd = command(0, {0, 0, 0, 0, 0, 0}, DMA_NONE);
	ASSERT_EQ(uas_queue_command(host, cmd), 0);
	fake.give_back(held_on(1, false), {});
	for (unsigned tag : {0u, 257u}) {
		/* Dropped: the status URB is not resubmitted, so queue another command's. */
		status_iu(uas_iu_sense, tag, sense_rest(0, 0, 0));
		EXPECT_TRUE(completed.empty()) << tag;
		EXPECT_EQ(devinfo->cmnd[0], cmd) << tag;
		scsi_command *other = command(1 + tag % 8, {0, 0, 0, 0, 0, 0}, DMA_NONE);
		ASSERT_EQ(uas_queue_command(host, other), 0);
		fake.give_back(held_on(1, false), {});
	}
}

TEST_F(Uas, SenseIuLengthsDecideTheCopy)
{
	struct row {
		unsigned announced, bytes;
		int length; /* the received count (-1: all) */
		unsigned copied;
	} rows[] = {
	    {18, 14, -1, 14}, /* a 30-byte Sense IU announcing 18 bytes */
	    {18, 18, -1, 18},
	    {18, 0, 16, 0}, /* only the header arrived */
	};
	for (const auto &r : rows) {
		completed.clear();
		scsi_command *cmd = command(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
		ASSERT_EQ(uas_queue_command(host, cmd), 0);
		fake.give_back(held_on(1, false), {});
		status_iu(uas_iu_sense, 1,
			  sense_rest(SAM_STAT_CHECK_CONDITION, r.announced, r.bytes), r.length);
		ASSERT_EQ(completed.size(), 1u);
		EXPECT_EQ(cmd->result, SAM_STAT_CHECK_CONDITION);
		const u8 *sense = cmd->sense_buffer;
		for (unsigned i = 0; i < SCSI_SENSE_BUFFERSIZE; i++)
			ASSERT_EQ(sense[i], i < r.copied ? u8(0x70 + i) : 0) << i;
	}
}

TEST_F(Uas, FullTagTableIsDeviceBusy)
{
	devinfo->qdepth = 4;
	for (unsigned i = 0; i < 4; i++)
		ASSERT_EQ(uas_queue_command(host, command(i, {0, 0, 0, 0, 0, 0}, DMA_NONE)), 0);
	size_t held = fake.held.size();
	EXPECT_EQ(uas_queue_command(host, command(4, {0, 0, 0, 0, 0, 0}, DMA_NONE)), busy_device);
	EXPECT_EQ(fake.held.size(), held);
	/* Tags are the slots + 1. */
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(cmds[i].info.uas_tag, int(i + 1));
	/* NO_ATA_1X answers ATA pass-through locally, whatever the table. */
	devinfo->flags = STORAGE_QUIRK_NO_ATA_1X;
	EXPECT_EQ(uas_queue_command(host, command(5, {0x85, 0, 0, 0, 0, 0}, DMA_NONE)), 0);
	ASSERT_EQ(completed.size(), 1u);
	EXPECT_EQ(cmds[5].cmd.result, SAM_STAT_CHECK_CONDITION);
}

TEST_F(Uas, AbortWithDataInFlightFailsAndNeverCompletes)
{
	scsi_command *cmd = command(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0});
	ASSERT_EQ(uas_queue_command(host, cmd), 0);
	fake.give_back(held_on(1, false), {});
	status_iu(uas_iu_read_ready, 1);
	ASSERT_NE(held_on(3, true), nullptr);
	EXPECT_EQ(uas_eh_abort_handler(cmd), disp_failed);
	/* The data URB was killed; its completion does not finish the aborted command. */
	EXPECT_EQ(held_on(3, true), nullptr);
	EXPECT_TRUE(completed.empty());
	EXPECT_EQ(devinfo->cmnd[0], nullptr);
	EXPECT_TRUE(cmds[0].info.state & uas_command_aborted);
}

TEST_F(Uas, ResponseIuAndZapFailTheCommands)
{
	scsi_command *a = command(0, {0, 0, 0, 0, 0, 0}, DMA_NONE);
	scsi_command *b = command(1, {0, 0, 0, 0, 0, 0}, DMA_NONE);
	ASSERT_EQ(uas_queue_command(host, a), 0);
	ASSERT_EQ(uas_queue_command(host, b), 0);
	fake.give_back(held_on(1, false), {});
	fake.give_back(held_on(1, false), {});
	/* Response code 0x09 (incorrect LUN): bad target. */
	status_iu(uas_iu_response, 1, {0, 0, 0, 0x09});
	ASSERT_EQ(completed.size(), 1u);
	EXPECT_EQ(a->result, hs_bad_target << 16);
	uas_zap_pending(devinfo, hs_no_connect);
	ASSERT_EQ(completed.size(), 2u);
	EXPECT_EQ(b->result, hs_no_connect << 16);
}

} // namespace
