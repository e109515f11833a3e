/*
 * The Bulk-Only transport over the USB core and a fake controller whose
 * URBs the simulator's stick answers, packet by packet: a plain read, and
 * the stick's faults (status wrapper for data, stray zero-length packet,
 * stalled status, wrong tag, phase error, bogus residues), the learned
 * signature and Get Max LUN.
 */
#include "../../../lib/test_errno.h"

#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>

#include "usb_storage.h"

#include <cstring>
#include <memory>

#include "../../../mm/fake_ram.h"
#include "../../../sim/devices/usb_storage.h"
#include "../core/usb_test_fake_hc.h"

namespace
{

using Fault = sim::UsbStorageOptions::Fault;

/* Carries URBs to the stick as transactions (bulk packets of 512 bytes). */
struct stick_bridge {
	sim::UsbStorage *stick;
	std::vector<std::string> setups;

	fake_reply control(urb *u)
	{
		const u8 *s = u->setup;
		char line[24];
		snprintf(line, sizeof(line), "%02x %02x", s[0], s[1]);
		setups.push_back(line);
		u16 length = u16(s[6] | s[7] << 8);
		(void)stick->setup(s);
		fake_reply r;
		u32 n = 0;
		if (s[0] & 0x80) {
			std::vector<u8> buf(length + 64);
			u32 got = 0;
			while (got < length) {
				auto h = stick->in(0, buf.data() + got, 64, n);
				if (h == sim::UsbDevice::Handshake::stall)
					return {-EPIPE, {}, 0};
				got += n;
				if (n < 64)
					break;
			}
			r.data.assign(buf.begin(), buf.begin() + got);
			(void)stick->out(0, nullptr, 0);
		} else {
			if (length && stick->out(0, static_cast<u8 *>(u->buffer), length) ==
					  sim::UsbDevice::Handshake::stall)
				return {-EPIPE, {}, 0};
			u8 z[1];
			if (stick->in(0, z, 0, n) == sim::UsbDevice::Handshake::stall)
				return {-EPIPE, {}, 0};
		}
		return r;
	}

	fake_reply operator()(urb *u)
	{
		if (u->setup)
			return control(u);
		unsigned ep = usb_pipe_endpoint(u->pipe);
		auto *buf = static_cast<u8 *>(u->buffer);
		if (usb_pipe_is_in(u->pipe)) {
			fake_reply r;
			u32 got = 0, n = 0;
			std::vector<u8> data(u->length + 512);
			while (got < u->length) {
				auto h = stick->in(u8(ep), data.data() + got, 512, n);
				if (h == sim::UsbDevice::Handshake::stall)
					return {
					    -EPIPE, {data.begin(), data.begin() + got}, int(got)};
				got += n;
				if (n < 512)
					break;
			}
			if (got > u->length)
				return {-EOVERFLOW, {data.begin(), data.begin() + u->length}, -1};
			r.data.assign(data.begin(), data.begin() + got);
			return r;
		}
		for (u32 done = 0; done < u->length; done += 512) {
			u32 n = u->length - done < 512 ? u->length - done : 512;
			if (stick->out(u8(ep), buf + done, n) == sim::UsbDevice::Handshake::stall)
				return {-EPIPE, {}, int(done)};
		}
		return {};
	}
};

struct StorageBulk : fake_hc_test {
	/* A controller with coherent memory: the wrappers' buffer is premapped. */
	StorageBulk() { drv = fake_hc_driver(HCD_SPEED_USB2 | cap_dma); }
	std::unique_ptr<sim::UsbStorage> stick;
	stick_bridge bridge;
	usb_endpoint_state ep_out = {}, ep_in = {};
	usb_storage_device *us = nullptr;
	scsi_device sdev = {};
	scsi_command cmd = {};
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	scatterlist sg;
	u8 *data = nullptr;
	page *pages = nullptr;

	void start(Fault fault = Fault::none, uint64_t at = 0)
	{
		sim::UsbStorageOptions o;
		o.fault = fault;
		o.fault_at = at;
		stick = std::make_unique<sim::UsbStorage>(o);
		stick->unit().resize(64, 512);
		for (size_t i = 0; i < stick->unit().medium.size(); i++)
			stick->unit().medium[i] = u8(i * 7 + 1);
		stick->bus_reset();
		const u8 requests[2][8] = {
		    {0x00, 0x05, 2, 0, 0, 0, 0, 0},  /* SET_ADDRESS 2 */
		    {0x00, 0x09, 1, 0, 0, 0, 0, 0}}; /* SET_CONFIGURATION 1 */
		for (const auto &req : requests) {
			u32 n;
			u8 z[1];
			(void)stick->setup(req);
			(void)stick->in(0, z, 0, n);
		}
		ASSERT_EQ(stick->configuration(), 1);
		bridge.stick = stick.get();
		bridge.setups.clear();
		fake.respond = [this](urb *u) { return bridge(u); };
		release();
		if (udev)
			return make_record();
		udev = fake_hc_device(hcd);
		ASSERT_NE(udev, nullptr);
		udev->state = USB_DEV_STATE_CONFIGURED;
		udev->speed = USB_HIGH_SPEED;
		for (auto *ep : {&ep_out, &ep_in}) {
			INIT_LIST_HEAD(&ep->urbs);
			ep->desc.bLength = 7;
			ep->desc.bDescriptorType = 5;
			ep->desc.bmAttributes = 2;
			ep->desc.wMaxPacketSize = cpu_to_le16(512);
			ep->enabled = 1;
		}
		ep_out.desc.bEndpointAddress = 0x01;
		ep_in.desc.bEndpointAddress = 0x82;
		udev->ep_out[1] = &ep_out;
		udev->ep_in[2] = &ep_in;
		static fake_ram ram;
		if (!ram.ram && !host_linear_offset) {
			ram.begin(1024);
			memory_core_set_up();
		}
		pages = alloc_pages(GFP_KERNEL, 1);
		ASSERT_NE(pages, nullptr);
		data = static_cast<u8 *>(page_address(pages));
		make_record();
	}

	/* The driver's record over the device, as the probe leaves it for Bulk-Only. */
	void make_record()
	{
		us = static_cast<usb_storage_device *>(kzalloc(sizeof(*us), GFP_KERNEL));
		us->pusb_dev = udev;
		us->protocol = USB_PR_BULK;
		us->subclass = USB_SC_SCSI;
		us->transport = storage_bulk_transport;
		init_waitqueue_head(&us->delay_wait);
		us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
		us->setup_packet = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
		us->iobuf =
		    static_cast<u8 *>(usb_alloc_coherent(udev, 64, GFP_KERNEL, &us->iobuf_dma));
		ASSERT_NE(us->iobuf, nullptr);
		us->send_ctrl_pipe = usb_pipe_make(USB_PIPE_CONTROL, 2, 0, false);
		us->recv_ctrl_pipe = usb_pipe_make(USB_PIPE_CONTROL, 2, 0, true);
		us->send_bulk_pipe = usb_pipe_make(USB_PIPE_BULK, 2, 1, false);
		us->recv_bulk_pipe = usb_pipe_make(USB_PIPE_BULK, 2, 2, true);
	}

	void release()
	{
		if (!us)
			return;
		usb_free_urb(us->current_urb);
		kfree(us->setup_packet);
		usb_free_coherent(udev, 64, us->iobuf, us->iobuf_dma);
		kfree(us);
		us = nullptr;
	}

	/* A command reading `len` bytes with the CDB given, through the transport. */
	int run(std::initializer_list<u8> cdb, unsigned len)
	{
		prepare(cdb, len);
		return storage_bulk_transport(&cmd, us);
	}

	void prepare(std::initializer_list<u8> cdb, unsigned len)
	{
		memset(&cmd, 0, sizeof(cmd));
		memset(sense, 0, sizeof(sense));
		cmd.device = &sdev;
		cmd.sense_buffer = sense;
		std::copy(cdb.begin(), cdb.end(), cmd.cmnd);
		cmd.cmd_len = u16(cdb.size());
		cmd.sc_data_direction = len ? DMA_FROM_DEVICE : DMA_NONE;
		memset(data, 0xee, 8192);
		sg_init_table(&sg, 1);
		sg_set_page(&sg, pages, len ? len : 1, 0);
		cmd.sdb.table = len ? &sg : nullptr;
		cmd.sdb.nents = len ? 1 : 0;
		cmd.sdb.length = len;
	}

	void TearDown() override
	{
		release();
		if (pages)
			__free_pages(pages, 1);
		pages = nullptr;
		udev->ep_out[1] = nullptr;
		udev->ep_in[2] = nullptr;
		fake_hc_test::TearDown();
	}
};

const std::initializer_list<u8> read8 = {0x28, 0, 0, 0, 0, 2, 0, 0, 8, 0};

TEST_F(StorageBulk, ReadsWithTheFaultsOfTheStick)
{
	struct row {
		Fault fault;
		int result;
		unsigned resid;
		bool data_ok;
		const char *setup; /* a control request the transport made, or null */
	} rows[] = {
	    {Fault::none, transport_good, 0, true, nullptr},
	    /* The 13 bytes in place of data are cleared and the whole length is residue. */
	    {Fault::csw_for_data, transport_failed, 4096, false, nullptr},
	    {Fault::zlp_before_csw, transport_good, 0, true, nullptr},
	    /* The stalled status read: the halt cleared, the status read once more. */
	    {Fault::stall_csw, transport_good, 0, true, "02 01"},
	    {Fault::bad_tag, transport_error, 0, true, nullptr},
	    {Fault::phase_error, transport_error, 0, true, nullptr},
	    /* A residue above the length counts as the whole length. */
	    {Fault::bad_residue, transport_good, 4096, true, nullptr},
	};
	for (const auto &r : rows) {
		start(r.fault, 1);
		int result = run(read8, 4096);
		EXPECT_EQ(result, r.result) << int(r.fault);
		EXPECT_EQ(cmd.resid_len, r.resid) << int(r.fault);
		if (r.data_ok)
			EXPECT_EQ(memcmp(data, stick->unit().medium.data() + 2 * 512, 4096), 0)
			    << int(r.fault);
		if (r.fault == Fault::csw_for_data) {
			u8 zero[13] = {};
			EXPECT_EQ(memcmp(data, zero, 13), 0);
		}
		if (r.setup) {
			bool seen = false;
			for (auto &s : bridge.setups)
				seen |= s == r.setup;
			EXPECT_TRUE(seen) << r.setup;
		}
	}
}

TEST_F(StorageBulk, InquiryWithABogusResidueLearnsToIgnoreResidues)
{
	start(Fault::bad_residue, 1);
	EXPECT_EQ(run({0x12, 0, 0, 0, 36, 0}, 36), transport_good);
	EXPECT_TRUE(us->quirk_flags & STORAGE_QUIRK_IGNORE_RESIDUE);
	EXPECT_EQ(cmd.resid_len, 0u);
	EXPECT_EQ(memcmp(data + 8, "NORVA", 5), 0);
}

TEST_F(StorageBulk, LearnedSignatureMustRepeat)
{
	start();
	EXPECT_EQ(run(read8, 4096), transport_good);
	EXPECT_EQ(us->bcs_signature, 0x53425355u);
	us->bcs_signature = 0x12345678;
	EXPECT_EQ(run(read8, 4096), transport_error);
}

TEST_F(StorageBulk, TagsCountUpAndGetMaxLun)
{
	start();
	EXPECT_EQ(run(read8, 4096), transport_good);
	EXPECT_EQ(run({0, 0, 0, 0, 0, 0}, 0), transport_good);
	EXPECT_EQ(us->tag, 2u);
	EXPECT_EQ(storage_get_max_lun(us), 0);
	EXPECT_EQ(bridge.setups.back(), "a1 fe");
}

/* The Option routine's INQUIRY decides: a match leaves mass storage only with option_zero_cd 1. */
TEST_F(StorageBulk, OptionDeviceSwitchedToModemMode)
{
	struct row {
		const char *vendor;
		unsigned zero_cd;
		int result;
		bool rezero_sent;
	} rows[] = {
	    {"ZCOPTION", 1, -EIO, true},
	    {"Option", 1, -EIO, true},
	    {"ZCOPTION", 0, 0, false},
	    {"NORVA", 1, 0, false},
	};
	for (const auto &r : rows) {
		start();
		stick->unit().vendor = r.vendor;
		storage_option_zero_cd = r.zero_cd;
		EXPECT_EQ(storage_option_init(us), r.result) << r.vendor << " " << r.zero_cd;
		/* The stick still answers a wrapped command afterwards: the wrappers were complete.
		 */
		if (!r.rezero_sent)
			EXPECT_EQ(run({0, 0, 0, 0, 0, 0}, 0), transport_good) << r.vendor;
	}
	storage_option_zero_cd = 1;
}

} // namespace

namespace
{

/* A disk of the stick's 64 blocks for the last-sector rule (only its capacity is read). */
struct StorageLastSector : StorageBulk {
	request_queue queue = {};
	gendisk disk = {};
	blk_device whole = {};

	void attach_disk()
	{
		whole.nr_sectors = 64;
		disk.whole = &whole;
		queue.disk = &disk;
		sdev.request_queue = &queue;
		us->use_last_sector_hacks = 1;
	}
	/* The same through the command driver: its result word. */
	int command(std::initializer_list<u8> cdb, unsigned len)
	{
		prepare(cdb, len);
		storage_invoke_transport(&cmd, us);
		return cmd.result;
	}
};

const std::initializer_list<u8> read_last = {0x28, 0, 0, 0, 0, 63, 0, 0, 1, 0};

TEST_F(StorageLastSector, ThirdFailureOfTheLastSectorIsRecordNotFound)
{
	start();
	attach_disk();
	stick->unit().medium_error_lba = 63;
	/* Two failures pass on the device's own sense (MEDIUM ERROR 11/00). */
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(command(read_last, 512), SAM_STAT_CHECK_CONDITION);
		EXPECT_EQ(sense[2] & 0x0f, SK_MEDIUM_ERROR);
		EXPECT_EQ(sense[12], 0x11);
	}
	/* A TEST UNIT READY in between keeps the count. */
	EXPECT_EQ(command({0, 0, 0, 0, 0, 0}, 0), SAM_STAT_GOOD);
	EXPECT_EQ(command(read_last, 512), SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(memcmp(sense, storage_record_not_found_sense, 18), 0);
	/* Another command resets it; a good read of the last sector ends the rule. */
	stick->unit().medium_error_lba = -1;
	EXPECT_EQ(command(read8, 4096), SAM_STAT_GOOD);
	EXPECT_EQ(us->last_sector_retries, 0);
	EXPECT_EQ(command(read_last, 512), SAM_STAT_GOOD);
	EXPECT_EQ(us->use_last_sector_hacks, 0);
}

/* A failed command without sense data: the sense is fetched, and empty sense on a
 * failure becomes a hardware error. */
TEST_F(StorageLastSector, AutoSenseAfterAFailure)
{
	start(Fault::csw_for_data, 1);
	attach_disk();
	EXPECT_EQ(scsi_host_byte(command(read8, 4096)), hs_error);
	EXPECT_EQ(sense[2] & 0x0f, SK_HARDWARE_ERROR);
}

} // namespace
