/*
 * The MMC/SD host over SPI against the card model's SPI mode behind a
 * fake SPI controller: responses on time, late and bit-shifted (R1, R2,
 * R3, R7), reads whose start token comes shifted, writes with their data
 * responses and the CRC retries, busy periods that outlast a transfer, the
 * start sequence's clocks with chip select high, and a slot without slot
 * data.
 */
#include "../../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/err.h>
#include <norva/faux.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/mmc_spi.h>
#include <norva/scatterlist.h>
#include <norva/spi.h>

#include "../../../lib/printk_capture.h"
#include "../../../lib/sysfs_ready.h"
#include "../../../lib/test_page_memory.h"
#include "../../../sim/devices/sd_card.h"
#include "../../../sim/devices/sd_spi.h"
#include "../../spi/internal.h"

namespace
{

// The controller callbacks are plain functions without access to the fixture, so SetUp points this
// at the current test's card.
sim::sd_spi_card *wire;
u32 deselected_bytes; /* bytes clocked while the card was not selected */
bool card_selected;

// The card is selected by a low level. The driver's polarity flip during power-on thus reaches the
// model as a high line, and fake_one counts those bytes as deselected.
void fake_cs(spi_device *, bool level_high)
{
	card_selected = !level_high;
	wire->chip_select(level_high);
}

int fake_one(spi_bus_controller *, spi_device *, spi_transfer *xfer)
{
	auto *tx = static_cast<const u8 *>(xfer->tx_buf);
	auto *rx = static_cast<u8 *>(xfer->rx_buf);
	for (u32 i = 0; i < xfer->length; i++) {
		if (!card_selected)
			deselected_bytes++;
		// The byte to send is read before the received one is stored, which matters because the
		// driver's command transfer uses one buffer for both. A missing transmit buffer sends
		// ones.
		u8 in = wire->exchange(tx ? tx[i] : 0xff);
		if (rx)
			rx[i] = in;
	}
	return 0;
}

int unqueued(spi_device *, spi_transfer_batch *)
{
	return -EIO;
}

struct McSpi : ::testing::Test {
	static faux_device *parent;
	spi_bus_controller *ctlr = nullptr;
	spi_device *spi = nullptr;
	mmc_host *mmc = nullptr;
	sim::sd_card card{32u << 20};
	// This refers to card, so it must be declared after it.
	sim::sd_spi_card port{card};
	u8 *pages = nullptr;

	static void SetUpTestSuite()
	{
		sysfs_ready();
		// The flag outlives the suite, so a repeated run in the same process doesn't initialise
		// the buses a second time. It is set at the very end, after the set-up has succeeded.
		static bool done;
		if (done)
			return;
		ASSERT_TRUE(test_page_memory_set_up(512, 0));
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(faux_bus_start(), 0);
		ASSERT_EQ(spi_core_init(), 0);
		parent = faux_device_create("mmc-spi-test", nullptr, nullptr);
		ASSERT_NE(parent, nullptr);
		done = true;
	}

	void SetUp() override
	{
		wire = &port;
		deselected_bytes = 0;
		card_selected = false;
		for (u32 i = 0; i < card.image.size(); i++)
			card.image[i] = u8(i * 13 + i / 512);
		ctlr = spi_controller_allocate(&parent->dev, 0);
		ASSERT_NE(ctlr, nullptr);
		ctlr->chip_select_count = 1;
		ctlr->supported_mode_bits = SPI_MODE_CPHA | SPI_MODE_CPOL | SPI_MODE_CS_HIGH;
		ctlr->word_size_mask = 0x80;
		ctlr->max_clock_hz = 25000000;
		ctlr->set_chip_select = fake_cs;
		ctlr->run_one_transfer = fake_one;
		ctlr->transfer = unqueued;
		ASSERT_EQ(spi_controller_register(ctlr), 0);
		// The stub is in place just for the registration; from here on batches go through
		// spi_default_run_batch and fake_one.
		ctlr->transfer = nullptr;
		ctlr->run_batch = spi_default_run_batch;
		ctlr->queue_idle = true;
		spi_board_record rec = {};
		strcpy(rec.modalias, "mmc-spi-slot");
		rec.mode = SPI_MODE_CPOL | SPI_MODE_CPHA;
		rec.max_speed_hz = 20000000;
		spi = spi_create_device(ctlr, &rec);
		ASSERT_NE(spi, nullptr);
		// The capture covers the host's creation, whose warnings NoSlotDataAndTheStartSequence
		// checks later.
		printk_capture cap;
		mmc = mmc_spi_host_make(spi);
		ASSERT_FALSE(is_error_ptr(mmc));
		warnings = cap.text();
		pages = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 4));
		ASSERT_NE(pages, nullptr);
	}
	// The host uses the SPI device and the device its controller, so they are taken down in that
	// order.
	void TearDown() override
	{
		free_pages(reinterpret_cast<unsigned long>(pages), 4);
		mmc_spi_host_unmake(mmc);
		spi_device_unregister(spi);
		spi_controller_unregister(ctlr);
	}

	// Calls the driver's request function directly and returns a copy of the command with its
	// response and error. The outcome of the data and the stop is left in the caller's own
	// structures.
	mmc_cmd run(u32 opcode, u32 arg, u32 flags, mmc_data_xfer *data = nullptr,
		    mmc_cmd *stop = nullptr)
	{
		mmc_cmd cmd = {};
		cmd.opcode = opcode;
		cmd.arg = arg;
		cmd.flags = flags;
		cmd.data = data;
		mmc_req req = {};
		req.cmd = &cmd;
		req.data = data;
		req.stop = stop;
		mmc_spi_request_run(mmc, &req);
		return cmd;
	}
	/* CMD0, CMD8, ACMD41 until ready, CMD58: the card's SPI-mode start. */
	void start_card()
	{
		EXPECT_EQ(run(0, 0, MMC_RSP_SPI_R1).resp[0], 1u);
		// CMD8 answers with R7, which has the same shape as R3: a status byte and four more. The
		// card echoes the argument in them.
		mmc_cmd c8 = run(8, 0x1aa, MMC_RSP_SPI_R3);
		EXPECT_EQ(c8.error, 0);
		EXPECT_EQ(c8.resp[1], 0x1aau);
		u32 r1 = 1;
		// CMD41 is an application command, so CMD55 must come before each attempt. The loop ends
		// when the idle bit clears, or after ten attempts, which the check below then reports.
		for (int i = 0; i < 10 && r1; i++) {
			EXPECT_EQ(run(55, 0, MMC_RSP_SPI_R1).error, 0);
			r1 = run(41, 0x40000000, MMC_RSP_SPI_R1).resp[0];
		}
		EXPECT_EQ(r1, 0u) << "out of the idle state";
		mmc_cmd c58 = run(58, 0, MMC_RSP_SPI_R3);
		EXPECT_EQ(c58.error, 0);
		EXPECT_EQ(c58.resp[1] & 0xc0000000u, 0xc0000000u) << "powered up, block addressed";
	}
	// All blocks share one scatterlist entry, so the driver has to split it. The entry belongs to
	// the caller and must outlive the request.
	mmc_data_xfer data_of(u32 flags, u32 blocks, scatterlist *sg, u32 offset)
	{
		sg_init_table(sg, 1);
		sg_set_page(sg, virt_to_page(pages), blocks * 512, offset);
		mmc_data_xfer d = {};
		d.blksz = 512;
		d.blocks = blocks;
		d.flags = flags;
		d.sg = sg;
		d.sg_len = 1;
		d.timeout_ns = 100000000;
		return d;
	}
	std::string warnings;
};
faux_device *McSpi::parent;

struct timing_row {
	const char *what;
	unsigned delay, shift;
};

TEST_F(McSpi, ResponsesLateAndShiftedAndShiftedReadData)
{
	// Seven is the largest shift there can be, as eight bits late is simply the next byte. The
	// delay decides whether the response is found in the command's own transfer or by the
	// single-byte reads after it.
	const timing_row rows[] = {
	    {"on time", 1, 0},         {"after the command transfer", 12, 0},
	    {"three bits late", 1, 3}, {"late and shifted", 12, 5},
	    {"seven bits late", 2, 7},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		port.response_delay = r.delay;
		port.bit_shift = r.shift;
		start_card();
		mmc_cmd c13 = run(13, 0, MMC_RSP_SPI_R2);
		EXPECT_EQ(c13.error, 0);
		EXPECT_EQ(c13.resp[0], 0u) << "R2: both bytes clear";
		mmc_cmd c3 = run(3, 0, MMC_RSP_SPI_R1);
		// The illegal-command bit becomes -ENOSYS, while resp[0] keeps the raw status.
		EXPECT_EQ(c3.error, -ENOSYS) << "no addresses in SPI mode";
		EXPECT_EQ(c3.resp[0], 0x04u);
		/* Two blocks from block 5 into a buffer at an odd offset. */
		scatterlist sg;
		// The same shift applies to the data, so both blocks and their CRCs have to be realigned,
		// and the odd offset shows that this works on unaligned memory.
		mmc_data_xfer d = data_of(MMC_DATA_READ, 2, &sg, 3);
		mmc_cmd stop = {};
		stop.opcode = 12;
		stop.flags = MMC_RSP_SPI_R1B;
		d.stop = &stop;
		mmc_cmd c18 = run(18, 5, MMC_RSP_SPI_R1, &d, &stop);
		EXPECT_EQ(c18.error, 0);
		EXPECT_EQ(d.error, 0);
		EXPECT_EQ(d.bytes_xfered, 1024u);
		EXPECT_EQ(memcmp(pages + 3, &card.image[5 * 512], 1024), 0);
		EXPECT_EQ(stop.error, 0);
	}
}

TEST_F(McSpi, WritesWithCrcsAndTheStopToken)
{
	start_card();
	// The card is told to check CRCs before the model and the host are switched over.
	EXPECT_EQ(run(59, 1, MMC_RSP_SPI_R1).error, 0);
	port.crc_on = true; /* checked from here on */
	mmc->use_spi_crc = true;
	for (int i = 0; i < 3 * 512; i++)
		pages[i] = u8(0x5a ^ i);
	scatterlist sg;
	mmc_data_xfer one = data_of(MMC_DATA_WRITE, 1, &sg, 0);
	EXPECT_EQ(run(24, 100, MMC_RSP_SPI_R1, &one).error, 0);
	EXPECT_EQ(one.error, 0);
	EXPECT_EQ(memcmp(&card.image[100 * 512], pages, 512), 0);

	port.busy_bytes = 300; /* longer than the early status */
	// The early status can't see the end of this busy time, so write_block has to keep polling
	// after each of the three blocks, and the driver again after the stop token.
	mmc_data_xfer three = data_of(MMC_DATA_WRITE, 3, &sg, 0);
	mmc_cmd stop = {};
	stop.opcode = 12;
	stop.flags = MMC_RSP_SPI_R1B;
	EXPECT_EQ(run(25, 200, MMC_RSP_SPI_R1, &three).error, 0);
	EXPECT_EQ(three.error, 0);
	EXPECT_EQ(three.bytes_xfered, 3u * 512);
	EXPECT_EQ(memcmp(&card.image[200 * 512], pages, 3 * 512), 0);
	// The single-block write above sends no stop token, so the one seen belongs to the three
	// blocks.
	EXPECT_EQ(port.stop_tokens.size(), 1u);
	EXPECT_EQ(port.crc_errors_seen, 0u) << "every frame and block carried a good CRC";
	/* The card is idle again: the next command is answered at once. */
	EXPECT_EQ(run(13, 0, MMC_RSP_SPI_R2).error, 0);
}

TEST_F(McSpi, CrcRejectedWritesAreRetriedFiveTimes)
{
	start_card();
	scatterlist sg;
	// With five rejections the last retry succeeds. With six, the first attempt and all five
	// retries fail, and the error remains.
	for (unsigned rejects : {5u, 6u}) {
		SCOPED_TRACE(rejects);
		port.reject_writes = rejects;
		// Cleared for each case, so that neither the card's start nor the previous case is
		// counted.
		port.opcodes.clear();
		mmc_data_xfer d = data_of(MMC_DATA_WRITE, 1, &sg, 0);
		mmc_cmd cmd = run(24, 7, MMC_RSP_SPI_R1, &d);
		// The command itself was accepted; a refused block is the data's error.
		EXPECT_EQ(cmd.error, 0);
		unsigned sent = 0, stops = 0;
		for (u32 op : port.opcodes) {
			sent += op == 24;
			stops += op == 12;
		}
		if (rejects == 5) {
			EXPECT_EQ(d.error, 0) << "the sixth attempt is accepted";
			EXPECT_EQ(sent, 6u);
		} else {
			EXPECT_EQ(d.error, -EILSEQ);
			EXPECT_EQ(sent, 6u) << "one attempt and five retries";
		}
		// The count is five in both cases: the last attempt is not followed by a retry, and the
		// request has no stop command of its own.
		EXPECT_EQ(stops, 5u) << "CMD12 before each retry";
	}
}

TEST_F(McSpi, BusyOutlastingTheTransfer)
{
	start_card();
	port.busy_bytes = 200;
	// CMD32 and CMD33 set the first and last block to erase, and CMD38 starts it. Its R1B transfer
	// is 29 bytes long, so 200 busy bytes force response_get to go on waiting.
	EXPECT_EQ(run(32, 10, MMC_RSP_SPI_R1).error, 0);
	EXPECT_EQ(run(33, 20, MMC_RSP_SPI_R1).error, 0);
	mmc_cmd erase = run(38, 0, MMC_RSP_SPI_R1B);
	EXPECT_EQ(erase.error, 0);
	/* The busy bytes were all waited out inside the request. */
	port.response_delay = 1;
	mmc_cmd c13 = run(13, 0, MMC_RSP_SPI_R2);
	EXPECT_EQ(c13.error, 0);
	EXPECT_EQ(c13.resp[0], 0u);
	// Block 15 lies inside the erased range and began with the byte 15, so a 0 can't be left over
	// from the set-up.
	EXPECT_EQ(card.image[15 * 512], 0u) << "erased";
}

TEST_F(McSpi, NoSlotDataAndTheStartSequence)
{
	EXPECT_NE(warnings.find("ASSUMING 3.2-3.4 V slot power"), std::string::npos);
	EXPECT_EQ(mmc->ocr_avail, 0x00300000u);
	// The fake controller sets no minimum clock, so the driver's own 400 kHz applies; the maximum
	// is the speed in the board record.
	EXPECT_EQ(mmc->f_min, 400000u);
	EXPECT_EQ(mmc->f_max, 20000000u);
	EXPECT_EQ(mmc->caps & MMC_CAP_SPI, MMC_CAP_SPI);
	EXPECT_EQ(mmc->max_req_size, 65536u);
	/* Power on: the card sees clocks with chip select high, then answers. */
	mmc_bus_settings ios = {};
	ios.power_mode = MMC_POWER_ON;
	ios.clock = 400000;
	mmc_spi_bus_settings_apply(mmc, &ios);
	// The 18 bytes are those clocked with the polarity flipped.
	EXPECT_GE(deselected_bytes, 18u);
	EXPECT_EQ(spi->mode & SPI_MODE_CS_HIGH, 0u) << "the polarity is back";
	EXPECT_EQ(spi->max_clock_hz, 400000u);
	start_card();
}

} // namespace

/* A noisy line with CRCs on: a garbled block is read again; the next request is clean. */
TEST_F(McSpi, NoisyReadsAreReadAgain)
{
	start_card();
	EXPECT_EQ(run(59, 1, MMC_RSP_SPI_R1).error, 0);
	// For reads it is the host's own check that notices a garbled block; without it the wrong data
	// would be accepted.
	mmc->use_spi_crc = true;
	port.noise_every = 10;
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE(round);
		scatterlist sg;
		mmc_data_xfer d = data_of(MMC_DATA_READ, 4, &sg, 0);
		mmc_cmd stop = {};
		stop.opcode = 12;
		stop.flags = MMC_RSP_SPI_R1B;
		d.stop = &stop;
		// Cleared so that the correct data of an earlier round can't make this one pass. A retry
		// starts again at the first of the four blocks.
		memset(pages, 0, 4 * 512);
		mmc_cmd c18 = run(18, 8, MMC_RSP_SPI_R1, &d, &stop);
		EXPECT_EQ(c18.error, 0);
		EXPECT_EQ(d.error, 0);
		EXPECT_EQ(memcmp(pages, &card.image[8 * 512], 4 * 512), 0);
		// A single-block read straight after shows that a retried request leaves nothing behind
		// that the next one could take for its own answer.
		scatterlist sg1;
		mmc_data_xfer d1 = data_of(MMC_DATA_READ, 1, &sg1, 0);
		mmc_cmd c17 = run(17, 20, MMC_RSP_SPI_R1, &d1);
		EXPECT_EQ(c17.error, 0);
		EXPECT_EQ(d1.error, 0);
		EXPECT_EQ(memcmp(pages, &card.image[20 * 512], 512), 0);
	}
	/* Writes: the card refuses a garbled block by its CRC; the request is sent again. */
	for (int i = 0; i < 4 * 512; i++)
		pages[i] = u8(0xa5 ^ i);
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE(round);
		scatterlist sg;
		mmc_data_xfer d = data_of(MMC_DATA_WRITE, 4, &sg, 0);
		// Each round writes its own four blocks, starting at 40, 44, 48 and 52, so an earlier
		// round's data can't hide a failed write.
		mmc_cmd c25 = run(25, 40 + 4 * round, MMC_RSP_SPI_R1, &d);
		EXPECT_EQ(c25.error, 0);
		EXPECT_EQ(d.error, 0);
		EXPECT_EQ(memcmp(&card.image[(40 + 4 * round) * 512], pages, 4 * 512), 0);
		EXPECT_EQ(run(13, 0, MMC_RSP_SPI_R2).error, 0);
	}
	// These counts prove that noise really occurred; without it the rounds would pass and the
	// retries would go untested.
	EXPECT_GE(port.crc_errors_seen, 1u);
	EXPECT_GE(port.noisy_blocks, 3u);
}
