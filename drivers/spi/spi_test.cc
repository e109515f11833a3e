/*
 * The SPI core over a fake controller: device set-up (mode, word size,
 * speed), chip-select bookkeeping at registration, batch validation and
 * splitting with its undo, fill buffers, the default runner's chip-select
 * sequence and statistics, time-outs, delays, histogram buckets and a
 * suspended controller. The host runs no kernel threads, so the fake
 * controller registers unqueued and the tests run its batches through the
 * core's immediate path with the default runner installed by hand.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/err.h>
#include <norva/faux.h>
#include <norva/spi.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"
#include "internal.h"

namespace
{

/* What the fake hardware saw: "A"/"I" chip select active/inactive, "T<len>" a transfer. */
std::string events;
std::vector<u8> sent;

void fake_cs(spi_device *, bool level_high)
{
	events += level_high ? "I" : "A";
}

int fake_one(spi_bus_controller *, spi_device *, spi_transfer *xfer)
{
	events += "T" + std::to_string(xfer->length);
	if (xfer->tx_buf)
		sent.insert(sent.end(), static_cast<const u8 *>(xfer->tx_buf),
			    static_cast<const u8 *>(xfer->tx_buf) + xfer->length);
	return 0;
}

int unqueued(spi_device *, spi_transfer_batch *)
{
	return -EIO;
}

size_t limit64(spi_device *)
{
	return 64;
}

struct Spi : ::testing::Test {
	static faux_device *parent;
	spi_bus_controller *ctlr = nullptr;

	static void SetUpTestSuite()
	{
		sysfs_ready();
		static bool done;
		if (done)
			return;
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(faux_bus_start(), 0);
		ASSERT_EQ(spi_core_init(), 0);
		parent = faux_device_create("spi-test", nullptr, nullptr);
		ASSERT_NE(parent, nullptr);
		done = true;
	}

	/* A controller like the console's: 3 chip selects, mode 0x1, 8-bit words, 32 MHz. */
	void SetUp() override
	{
		events.clear();
		sent.clear();
		ctlr = spi_controller_allocate(&parent->dev, 0);
		ASSERT_NE(ctlr, nullptr);
		ctlr->chip_select_count = 3;
		ctlr->supported_mode_bits = SPI_MODE_CPHA;
		ctlr->word_size_mask = 0x80;
		ctlr->max_clock_hz = 32000000;
		ctlr->set_chip_select = fake_cs;
		ctlr->run_one_transfer = fake_one;
		ctlr->transfer = unqueued;
		ASSERT_EQ(spi_controller_register(ctlr), 0);
		/* As the queue would leave it, without its thread. */
		ctlr->transfer = nullptr;
		ctlr->run_batch = spi_default_run_batch;
		ctlr->queue_idle = true;
	}
	void TearDown() override { spi_controller_unregister(ctlr); }

	spi_device *device_on(unsigned cs, u32 mode = 0)
	{
		spi_board_record rec = {};
		strcpy(rec.modalias, "fake");
		rec.chip_select = u16(cs);
		rec.mode = mode;
		return spi_create_device(ctlr, &rec);
	}
};
faux_device *Spi::parent;

TEST_F(Spi, DeviceSetUp)
{
	spi_device *spi = spi_device_allocate(ctlr);
	ASSERT_NE(spi, nullptr);
	printk_capture cap;
	spi->mode = SPI_MODE_TX_DUAL | SPI_MODE_TX_QUAD;
	EXPECT_EQ(spi_device_setup(spi), -EINVAL);
	EXPECT_NE(cap.text().find("can not select any two of dual, quad and no-rx/tx"),
		  std::string::npos);
	spi->mode = SPI_MODE_RX_QUAD;
	EXPECT_EQ(spi_device_setup(spi), 0) << "unsupported lines are dropped, not refused";
	EXPECT_EQ(spi->mode, 0u);
	EXPECT_NE(cap.text().find("setup: ignoring unsupported mode bits 800"), std::string::npos);
	spi->mode = SPI_MODE_LSB_FIRST;
	EXPECT_EQ(spi_device_setup(spi), -EINVAL);
	spi->mode = SPI_MODE_CS_WORD;
	EXPECT_EQ(spi_device_setup(spi), 0) << "the core can toggle per word itself";
	spi->mode = 0;
	spi->word_bits = 16;
	EXPECT_EQ(spi_device_setup(spi), -EINVAL) << "mask 0x80 allows 8-bit words only";
	spi->word_bits = 0;
	for (u32 asked : {50000000u, 0u}) {
		spi->max_clock_hz = asked;
		EXPECT_EQ(spi_device_setup(spi), 0);
		EXPECT_EQ(spi->max_clock_hz, 32000000u) << asked;
		EXPECT_EQ(spi->word_bits, 8u);
	}
	spi->max_clock_hz = 1000000;
	EXPECT_EQ(spi_device_setup(spi), 0);
	EXPECT_EQ(spi->max_clock_hz, 1000000u);
	spi_device_drop(spi);
}

TEST_F(Spi, ChipSelectsAtRegistration)
{
	printk_capture cap;
	spi_device *one = device_on(1);
	ASSERT_NE(one, nullptr);
	EXPECT_STREQ(dev_name(&one->dev), (std::string(dev_name(&ctlr->dev)) + ".1").c_str());
	EXPECT_EQ(device_on(1), nullptr);
	EXPECT_NE(cap.text().find("chipselect 1 already in use"), std::string::npos);
	EXPECT_EQ(device_on(3), nullptr);
	EXPECT_NE(cap.text().find("cs3 >= max 3"), std::string::npos);
	spi_device *zero = device_on(0);
	EXPECT_NE(zero, nullptr);
	/* Registration drove each new device's chip select inactive. */
	EXPECT_EQ(events, "II");
	spi_device_unregister(one);
	spi_device_unregister(zero);
}

TEST_F(Spi, RunnerChipSelectsAndCounters)
{
	spi_device *spi = device_on(0);
	ASSERT_NE(spi, nullptr);
	events.clear();
	u8 buf[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
	spi_transfer x[3] = {};
	spi_transfer_batch b;
	spi_batch_init(&b);
	for (int i = 0; i < 3; i++) {
		x[i].tx_buf = buf[i];
		x[i].length = 4;
		spi_batch_add(&b, &x[i]);
	}
	x[1].flags = SPI_XFER_CS_CHANGE;
	EXPECT_EQ(spi_sync(spi, &b), 0);
	EXPECT_EQ(events, "AT4T4IAT4I") << "deasserted after the middle one, asserted again";
	EXPECT_EQ(b.transferred_length, 12u);

	events.clear();
	x[1].flags = 0;
	x[2].flags = SPI_XFER_CS_CHANGE;
	EXPECT_EQ(spi_sync(spi, &b), 0);
	EXPECT_EQ(events, "AT4T4T4") << "a change flag on the last keeps the chip selected";
	events.clear();
	x[2].flags = 0;
	EXPECT_EQ(spi_sync(spi, &b), 0);
	EXPECT_EQ(events, "T4T4T4I") << "still selected: no second assertion";

	spi_counters c;
	spi_counters_read(spi->counters, &c);
	EXPECT_EQ(c.messages, 3u);
	EXPECT_EQ(c.transfers, 9u);
	EXPECT_EQ(c.bytes_tx, 36u);
	EXPECT_EQ(c.bytes_rx, 0u);
	EXPECT_EQ(c.histogram[2], 9u);
	EXPECT_EQ(c.spi_sync_immediate, 3u);
	spi_counters_read(ctlr->counters, &c);
	EXPECT_EQ(c.messages, 3u) << "the controller counts too";

	/* Zero length without buffers is skipped; a length without buffers is only reported. */
	spi_transfer empty = {}, bufferless = {};
	bufferless.length = 5;
	spi_transfer_batch b2;
	spi_batch_init(&b2);
	spi_batch_add(&b2, &empty);
	spi_batch_add(&b2, &bufferless);
	events.clear();
	printk_capture cap;
	EXPECT_EQ(spi_sync(spi, &b2), 0);
	EXPECT_EQ(events, "AI");
	EXPECT_NE(cap.text().find("Bufferless transfer has length 5"), std::string::npos);
	spi_device_unregister(spi);
}

TEST_F(Spi, ValidationAndSplitting)
{
	spi_device *spi = device_on(0);
	ASSERT_NE(spi, nullptr);
	u8 data[200];
	for (int i = 0; i < 200; i++)
		data[i] = u8(i);
	spi_transfer x = {};
	x.tx_buf = data;
	x.length = 200;
	x.flags = SPI_XFER_CS_CHANGE;
	x.post_delay = {5, SPI_DELAY_USECS};
	x.clock_hz = 40000000;
	spi_transfer_batch b;
	spi_batch_init(&b);
	spi_batch_add(&b, &x);
	ctlr->max_transfer_size = limit64;
	ASSERT_EQ(spi_optimize_batch(spi, &b), 0);
	std::vector<u32> lengths;
	std::vector<bool> change;
	spi_transfer *t;
	list_for_each_entry(t, &b.transfers, link)
	{
		lengths.push_back(t->length);
		change.push_back(t->flags & SPI_XFER_CS_CHANGE);
		EXPECT_EQ(t->clock_hz, 32000000u) << "40 MHz runs at the controller's 32";
	}
	EXPECT_EQ(lengths, (std::vector<u32>{64, 64, 64, 8}));
	EXPECT_EQ(change, (std::vector<bool>{false, false, false, true}));
	spi_unoptimize_batch(&b);
	ASSERT_EQ(b.transfers.next, &x.link);
	EXPECT_EQ(x.link.next, &b.transfers) << "the caller's one transfer is back";

	/* Through a whole run: the bytes go out in order and the list is restored. */
	x.flags = 0;
	x.post_delay = {};
	EXPECT_EQ(spi_sync(spi, &b), 0);
	EXPECT_EQ(sent, std::vector<u8>(data, data + 200));
	EXPECT_EQ(b.transfers.next, &x.link);
	spi_counters c;
	spi_counters_read(spi->counters, &c);
	EXPECT_EQ(c.transfers_split_maxsize, 2u) << "one split each time the batch was optimised";
	ctlr->max_transfer_size = nullptr;

	/* Chip select per word on a controller without it: one transfer a word. */
	spi->mode |= SPI_MODE_CS_WORD;
	x.length = 3;
	events.clear();
	EXPECT_EQ(spi_sync(spi, &b), 0);
	EXPECT_EQ(events, "AT1IAT1IAT1I");
	spi->mode &= ~SPI_MODE_CS_WORD;

	struct row {
		u8 bits;
		u32 length;
		u32 mask;
		int want;
	} rows[] = {
	    {16, 3, 0, -EINVAL}, {16, 4, 0, 0},   {12, 3, 0, -EINVAL},
	    {12, 2, 0, 0},       {8, 3, 0x80, 0}, {16, 4, 0x80, -EINVAL},
	};
	for (const row &r : rows) {
		ctlr->word_size_mask = r.mask;
		x.word_bits = r.bits;
		x.length = r.length;
		EXPECT_EQ(spi_optimize_batch(spi, &b), r.want)
		    << int(r.bits) << "-bit words, " << r.length << " bytes";
		spi_unoptimize_batch(&b);
	}
	ctlr->word_size_mask = 0x80;
	spi_transfer_batch none;
	spi_batch_init(&none);
	EXPECT_EQ(spi_optimize_batch(spi, &none), -EINVAL);
	spi_device_unregister(spi);
}

TEST_F(Spi, FillBufferForAControllerThatMustTransmit)
{
	spi_device *spi = device_on(0);
	ASSERT_NE(spi, nullptr);
	ctlr->flags |= SPI_CTLR_MUST_TX;
	u8 in[100];
	spi_transfer x = {};
	x.rx_buf = in;
	x.length = 100;
	spi_transfer_batch b;
	spi_batch_init(&b);
	spi_batch_add(&b, &x);
	EXPECT_EQ(spi_sync(spi, &b), 0);
	EXPECT_EQ(sent, std::vector<u8>(100, 0)) << "100 zero bytes from the fill buffer";
	EXPECT_EQ(x.tx_buf, nullptr) << "the caller's transfer is left as it was";
	spi_counters c;
	spi_counters_read(spi->counters, &c);
	EXPECT_EQ(c.bytes_tx, 0u) << "fill bytes are not the caller's";
	EXPECT_EQ(c.bytes_rx, 100u);
	ctlr->flags &= u16(~SPI_CTLR_MUST_TX);
	spi_device_unregister(spi);
}

TEST_F(Spi, SuspendedControllerRefusesSync)
{
	spi_device *spi = device_on(0);
	ASSERT_NE(spi, nullptr);
	ctlr->uses_queue = false;
	ASSERT_EQ(spi_controller_pm_suspend(ctlr), 0);
	u8 b0 = 0;
	spi_transfer x = {};
	x.tx_buf = &b0;
	x.length = 1;
	spi_transfer_batch b;
	spi_batch_init(&b);
	spi_batch_add(&b, &x);
	printk_capture cap;
	EXPECT_EQ(spi_sync(spi, &b), -ESHUTDOWN);
	EXPECT_EQ(spi_sync(spi, &b), -ESHUTDOWN);
	std::string log = cap.text();
	size_t first = log.find("Attempted to sync while suspend");
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(log.find("Attempted to sync while suspend", first + 1), std::string::npos)
	    << "warned once";
	ASSERT_EQ(spi_controller_pm_resume(ctlr), 0);
	EXPECT_EQ(spi_sync(spi, &b), 0);
	spi_device_unregister(spi);
}

/* A controller whose parent is a faux device with the given node. */
spi_bus_controller *controller_at(of_node *node, const char *name)
{
	faux_device *p = faux_device_create(name, nullptr, nullptr);
	EXPECT_NE(p, nullptr);
	p->dev.of_node = node;
	spi_bus_controller *c = spi_controller_allocate(&p->dev, 0);
	c->chip_select_count = 3;
	c->max_clock_hz = 32000000;
	c->set_chip_select = fake_cs;
	c->transfer = unqueued;
	return c;
}

TEST_F(Spi, BusNumbersAndDeviceTreeChildren)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("aliases").str("spi0", "/a").str("spi1", "/b").end();
	b.begin("a").end();
	b.begin("b").end();
	b.begin("c").cells("#address-cells", {1}).cells("#size-cells", {0});
	b.begin("thing@1")
	    .str("compatible", "acme,thing")
	    .cells("reg", {1})
	    .cells("spi-max-frequency", {1000000})
	    .cells("spi-cs-setup-delay-ns", {100000})
	    .cells("spi-cs-hold-delay-ns", {5000})
	    .raw("spi-cpha", nullptr, 0)
	    .end();
	b.begin("noreg").str("compatible", "acme,other").end();
	b.end().end();
	test_tree t(b.finish());

	printk_capture cap;
	spi_bus_controller *c = controller_at(t.path("/c"), "spi-c");
	c->supported_mode_bits = SPI_MODE_CPHA;
	ASSERT_EQ(spi_controller_register(c), 0);
	EXPECT_EQ(c->bus_number, 2) << "the lowest free number above the aliases 0 and 1";
	device *dev = bus_find_device(&spi_bus_type, nullptr, "spi2.1", device_match_name);
	ASSERT_NE(dev, nullptr) << cap.text();
	spi_device *spi = to_spi_device(dev);
	EXPECT_STREQ(spi->modalias, "thing");
	EXPECT_EQ(spi->max_clock_hz, 1000000u);
	EXPECT_EQ(spi->mode, SPI_MODE_CPHA);
	EXPECT_EQ(spi->cs_setup_delay.value, 100u);
	EXPECT_EQ(spi->cs_setup_delay.unit, SPI_DELAY_USECS) << "100000 ns kept as 100 us";
	EXPECT_EQ(spi->cs_hold_delay.value, 5000u);
	EXPECT_EQ(spi->cs_hold_delay.unit, SPI_DELAY_NSECS);
	EXPECT_NE(cap.text().find("has no valid 'reg' property"), std::string::npos);
	EXPECT_NE(cap.text().find("Failed to create SPI device for"), std::string::npos)
	    << "a failing child is reported and skipped";

	/* The fixture's controller took a number before the aliases existed. */
	spi_bus_controller *a = controller_at(t.path("/a"), "spi-a");
	int fixture_bus = ctlr->bus_number;
	int err = spi_controller_register(a);
	if (fixture_bus == 0) {
		EXPECT_EQ(err, -EBUSY) << "the alias's number is taken";
		spi_controller_put(a);
	} else {
		ASSERT_EQ(err, 0);
		EXPECT_EQ(a->bus_number, 0);
		spi_bus_controller *again = controller_at(t.path("/a"), "spi-a2");
		EXPECT_EQ(spi_controller_register(again), -EBUSY) << "the alias's number is taken";
		spi_controller_put(again);
		spi_controller_unregister(a);
	}
	spi_controller_unregister(c);
	EXPECT_EQ(bus_find_device(&spi_bus_type, nullptr, "spi2.1", device_match_name), nullptr);
}

TEST(SpiArithmetic, TimeoutsDelaysAndBuckets)
{
	spi_transfer x = {};
	x.length = 512;
	x.clock_hz = 400000;
	EXPECT_EQ(spi_transfer_timeout_ms(&x), 220u);
	x.clock_hz = 0;
	EXPECT_EQ(spi_transfer_timeout_ms(&x), 280u) << "speed 0 counts as 100 kHz";
	x.length = 0xffffffff;
	x.clock_hz = 1;
	EXPECT_EQ(spi_transfer_timeout_ms(&x), 0xffffffffu) << "an overflow gives the largest";

	spi_delay_spec us = {3, SPI_DELAY_USECS}, ns = {70, SPI_DELAY_NSECS},
		       sck = {2, SPI_DELAY_SCK}, bad = {1, 3};
	EXPECT_EQ(spi_delay_to_ns(&us, nullptr), 3000);
	EXPECT_EQ(spi_delay_to_ns(&ns, nullptr), 70);
	EXPECT_EQ(spi_delay_to_ns(&sck, nullptr), -EINVAL) << "clock cycles need a transfer";
	x.clock_hz = 2000000; /* half of it: 1 MHz, 1000 ns a cycle */
	EXPECT_EQ(spi_delay_to_ns(&sck, &x), 2000);
	EXPECT_EQ(spi_delay_to_ns(&bad, &x), -EINVAL);

	struct {
		u32 len;
		unsigned bucket;
	} rows[] = {{0, 0},   {1, 0},   {2, 1},      {3, 1},      {4, 2},        {300, 8},
		    {511, 8}, {512, 9}, {65535, 15}, {65536, 16}, {1u << 30, 16}};
	for (auto r : rows)
		EXPECT_EQ(spi_histogram_bucket(r.len), r.bucket) << r.len;
}

} // namespace
