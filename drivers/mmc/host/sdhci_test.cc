/*
 * The SD host controller core's clock divider and ADMA2 descriptor tables,
 * and the console glue's register accessors against the simulator's model
 * of the controller: every access reaching the bus is an aligned 32-bit
 * one, narrow writes leave the rest of their word as it was, and
 * TRANSFER_MODE only reaches the bus in the word written for COMMAND; and
 * the data time-out's count and software time-out.
 */
#include "../../../lib/test_errno.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <vector>

#include <asm/host_mmio.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/gfp.h>
#include <norva/mmc.h>
#include <norva/platform_device.h>
#include <norva/rcupdate.h>
#include <norva/scatterlist.h>
#include <norva/sdhci.h>
#include <norva/workqueue.h>
#include <asm/host_sched.h>
#include <norva/jiffies.h>

#include "../../../lib/printk_capture.h"
#include "../../../lib/sysfs_ready.h"
#include "../../../lib/test_page_memory.h"
#include "../../of/fdt_blob_test.h"
#include "../../of/of_test_tree.h"

#include "../../../sim/devices/sdhci.h"

extern "C" const sdhci_operations sdhci_hlwd_ops;

namespace
{

struct divider_row {
	u32 version, base, hz;
	u16 field;
	u32 actual;
};

TEST(SdhciClock, DividerTable)
{
	const divider_row rows[] = {
	    /* 2.00: powers of two up to 256. */
	    {1, 48000000, 400000, 0x4000, 375000}, /* divisor 128 */
	    {1, 48000000, 100000, 0x8000, 187500}, /* capped at 256 */
	    {1, 48000000, 48000000, 0x0000, 48000000},
	    {1, 48000000, 25000000, 0x0100, 24000000},
	    {1, 48000000, 50000000, 0x0000, 48000000},
	    /* 3.00: even divisors up to 2046, the upper bits in 6-7. */
	    {2, 50000000, 400000, 0x3f00, 396825}, /* divisor 126 */
	    {2, 50000000, 50000000, 0x0000, 50000000},
	    {2, 50000000, 25000000, 0x0100, 25000000},
	    {2, 50000000, 100, 0xffc0, 24437}, /* divisor 2046 */
	};
	for (const auto &r : rows) {
		u32 actual = 0;
		EXPECT_EQ(sdhci_clock_divider(r.version, r.base, r.hz, &actual), r.field)
		    << r.version << " " << r.hz;
		EXPECT_EQ(actual, r.actual) << r.version << " " << r.hz;
	}
}

constexpr uintptr_t BASE = 0x0d070000;

/* The work queues, for each controller's completion queue; set up once. */
bool work_queues()
{
	static bool ready = [] {
		sysfs_ready();
		workqueue_start_early();
		return true;
	}();
	return ready;
}

/* Pages for the tests' data (4 MiB), set up once. */
bool page_memory()
{
	static bool memory = test_page_memory_set_up(1024, 0);
	return memory;
}

u32 model_read(void *ctx, u32 offset, unsigned size)
{
	u32 v = 0;
	EXPECT_TRUE(static_cast<sim::Sdhci *>(ctx)->read(offset, size, v))
	    << "a " << size << "-byte read at " << offset << " would take a machine check";
	return v;
}

void model_write(void *ctx, u32 offset, unsigned size, u32 val)
{
	EXPECT_TRUE(static_cast<sim::Sdhci *>(ctx)->write(offset, size, val))
	    << "a " << size << "-byte write at " << offset << " would take a machine check";
}

constexpr host_mmio_ops model_ops = {model_read, model_write};

class SdhciGlue : public ::testing::Test
{
protected:
	void SetUp() override
	{
		model.power_on_reset();
		ASSERT_EQ(host_mmio_register(BASE, sim::Sdhci::SIZE, &model_ops, &model), 0);
		state_area.assign(sizeof(sdhci_host_state) + 64, 0);
		host = reinterpret_cast<sdhci_host_state *>(state_area.data());
		host->ops = &sdhci_hlwd_ops;
		host->ioaddr = reinterpret_cast<void *>(BASE);
		host_mmio_log_clear();
	}
	void TearDown() override { host_mmio_unregister(BASE); }

	u32 word(unsigned reg)
	{
		u32 v = 0;
		EXPECT_TRUE(model.read(reg, 4, v));
		return v;
	}

	sim::Bus bus;
	sim::Reporter rep;
	sim::Sdhci model{bus, rep, sim::IrqLine{}, sim::SdOptions{}};
	std::vector<unsigned long long> state_area;
	sdhci_host_state *host = nullptr;
};

TEST_F(SdhciGlue, NarrowAccessesKeepTheirWord)
{
	sdhci_writeb(host, 0x0f, SDHCI_POWER_CONTROL);
	sdhci_writeb(host, 0x02, SDHCI_HOST_CONTROL);
	EXPECT_EQ(word(0x28), 0x0f02u);
	EXPECT_EQ(sdhci_readb(host, SDHCI_POWER_CONTROL), 0x0f);
	EXPECT_EQ(sdhci_readb(host, SDHCI_HOST_CONTROL), 0x02);

	sdhci_writew(host, 0x4001, SDHCI_CLOCK_CONTROL);
	sdhci_writeb(host, 0x0e, SDHCI_TIMEOUT_CONTROL);
	EXPECT_EQ(word(0x2c), 0x000e4003u); /* the internal clock became stable */
	EXPECT_EQ(sdhci_readw(host, SDHCI_CLOCK_CONTROL), 0x4003);
	EXPECT_EQ(sdhci_readb(host, SDHCI_TIMEOUT_CONTROL), 0x0e);

	sdhci_writew(host, 0x7200, SDHCI_BLOCK_SIZE);
	sdhci_writew(host, 8, SDHCI_BLOCK_COUNT);
	EXPECT_EQ(word(0x04), 0x00087200u);
	EXPECT_EQ(sdhci_readw(host, SDHCI_BLOCK_COUNT), 8);

	sdhci_writel(host, 0x12345678, SDHCI_ARGUMENT);
	EXPECT_EQ(word(0x08), 0x12345678u);
	EXPECT_EQ(sdhci_readw(host, SDHCI_HOST_VERSION), 0x0001);
	EXPECT_EQ(sdhci_readl(host, SDHCI_CAPABILITIES), word(0x40));

	for (size_t i = 0; i < host_mmio_log_count(); i++) {
		const host_mmio_access *a = host_mmio_log_entry(i);
		EXPECT_EQ(a->size, 4) << "access " << i;
		EXPECT_EQ(a->addr % 4, 0u) << "access " << i;
	}
}

TEST_F(SdhciGlue, TransferModeTravelsWithCommand)
{
	sdhci_writel(host, 0xffffffff, SDHCI_INT_ENABLE);
	host_mmio_log_clear();
	sdhci_writew(host, 0x0013, SDHCI_TRANSFER_MODE);
	EXPECT_EQ(host_mmio_log_count(), 0u); /* kept in the shadow */
	EXPECT_EQ(sdhci_readw(host, SDHCI_TRANSFER_MODE), 0x0013);
	sdhci_writew(host, 0x0d1a, SDHCI_COMMAND);
	ASSERT_EQ(host_mmio_log_count(), 1u);
	const host_mmio_access *a = host_mmio_log_entry(0);
	EXPECT_TRUE(a->write);
	EXPECT_EQ(a->addr, BASE + 0x0c);
	EXPECT_EQ(a->value, 0x0d1a0013u);
	EXPECT_EQ(word(0x0c), 0x0d1a0013u);
	/* The empty slot leaves the command unanswered: a time-out with the error summary. */
	EXPECT_EQ(sdhci_readl(host, SDHCI_INT_STATUS), SDHCI_INT_TIMEOUT | SDHCI_INT_ERROR);
	sdhci_writel(host, SDHCI_INT_TIMEOUT, SDHCI_INT_STATUS);
	EXPECT_EQ(sdhci_readl(host, SDHCI_INT_STATUS), 0u);
}

/*
 * Data time-outs: the TIMEOUT_CONTROL count that reaches a command's
 * target from 2^13 time-out clocks; past the maximum, a host doing
 * time-outs in software gets the software time-out with the data time-out
 * interrupt off, and on again for a command the hardware can time.
 */
TEST_F(SdhciGlue, DataTimeoutCountAndSoftwareTimeout)
{
	std::vector<unsigned long long> mmc_area(sizeof(mmc_host) / 8 + 1, 0);
	auto *mmc = reinterpret_cast<mmc_host *>(mmc_area.data());
	host->mmc = mmc;
	host->timeout_clk = 1000; /* kHz: 8192 us for the first count */
	host->max_timeout_count = 0x0e;
	host->ier = SDHCI_INT_DATA_TIMEOUT | SDHCI_INT_DATA_END;
	mmc_data_xfer data = {};
	data.blocks = 8;
	data.blksz = 512;
	data.timeout_ns = 100000000; /* 100 ms a block */
	mmc_cmd cmd = {};
	cmd.data = &data;
	EXPECT_EQ(sdhci_timeout_target_us(host, &cmd), 100000u);
	sdhci_program_timeout(host, &cmd);
	EXPECT_EQ(sdhci_readb(host, SDHCI_TIMEOUT_CONTROL), 4) << "8192 doubled 4 times: 131072";
	EXPECT_EQ(host->data_timeout_ns, 0u);
	/* A busy command without data: its busy time-out; none at all: the maximum. */
	mmc_cmd busy = {};
	busy.busy_timeout = 500;
	u64 soft = 1;
	EXPECT_EQ(sdhci_timeout_count_default(host, &busy, &soft), 6) << "524288 us";
	busy.busy_timeout = 0;
	EXPECT_EQ(sdhci_timeout_count_default(host, &busy, &soft), 0x0e);
	/* Past the maximum without the software quirk: the maximum, the interrupt kept. */
	host->max_timeout_count = 2;
	sdhci_program_timeout(host, &cmd);
	EXPECT_EQ(sdhci_readb(host, SDHCI_TIMEOUT_CONTROL), 2);
	EXPECT_EQ(host->data_timeout_ns, 0u);
	/* With it: 8 x 100 ms + 2 x 40 960 ns (512 bytes at 25 MHz on 4 bits) + 10 ms. */
	host->quirks2 |= SDHCI_QUIRK2_SOFTWARE_TIMEOUT;
	mmc->actual_clock = 25000000;
	mmc->ios.bus_width = MMC_BUS_WIDTH_4;
	sdhci_program_timeout(host, &cmd);
	EXPECT_EQ(host->data_timeout_ns, 810081920u);
	EXPECT_EQ(sdhci_readb(host, SDHCI_TIMEOUT_CONTROL), 2) << "the maximum written";
	EXPECT_EQ(host->ier & SDHCI_INT_DATA_TIMEOUT, 0u);
	EXPECT_EQ(word(SDHCI_INT_ENABLE) & SDHCI_INT_DATA_TIMEOUT, 0u);
	/* A command the hardware can time again: the interrupt back on. */
	data.timeout_ns = 10000000;
	sdhci_program_timeout(host, &cmd);
	EXPECT_EQ(host->data_timeout_ns, 0u);
	EXPECT_EQ(sdhci_readb(host, SDHCI_TIMEOUT_CONTROL), 1);
	EXPECT_NE(word(SDHCI_INT_ENABLE) & SDHCI_INT_DATA_TIMEOUT, 0u);
	host->mmc = nullptr;
}

/* ADMA2 tables: the host state as set-up leaves it, over fake bus addresses. */
class SdhciAdma : public SdhciGlue
{
protected:
	static constexpr dma_addr_t ALIGN_BUS = 0x13000000, TABLE_BUS = 0x13000200;

	void SetUp() override
	{
		SdhciGlue::SetUp();
		ASSERT_TRUE(page_memory());
		table.assign(257 * 8, 0xee);
		slots.assign(512, 0);
		host->adma_table = table.data();
		host->align_buffer = slots.data();
		host->adma_addr = TABLE_BUS;
		host->align_addr = ALIGN_BUS;
		host->desc_sz = 8;
		host->adma_table_cnt = 257;
		host->adma_table_sz = 257 * 8;
		host->max_adma = 65536;
		pages = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 4));
		ASSERT_NE(pages, nullptr);
	}
	void TearDown() override
	{
		free_pages(reinterpret_cast<unsigned long>(pages), 4);
		SdhciGlue::TearDown();
	}

	struct desc {
		u32 addr, len, attr;
		bool operator==(const desc &o) const
		{
			return addr == o.addr && len == o.len && attr == o.attr;
		}
	};
	/* The table's descriptors up to the first one never written. */
	std::vector<desc> descriptors()
	{
		std::vector<desc> out;
		for (size_t at = 0; at + 8 <= table.size(); at += 8) {
			const u8 *d = &table[at];
			if (d[0] == 0xee && d[1] == 0xee)
				break;
			out.push_back({u32(d[4] | d[5] << 8 | d[6] << 16 | u32(d[7]) << 24),
				       u32(d[2] | d[3] << 8), u32(d[0] | d[1] << 8)});
		}
		return out;
	}
	/* Segments at (page offset, bus address, length). */
	void segments(const std::vector<std::array<u32, 3>> &segs)
	{
		sg.assign(segs.size(), scatterlist{});
		sg_init_table(sg.data(), unsigned(sg.size()));
		for (size_t i = 0; i < segs.size(); i++) {
			sg_set_page(&sg[i], virt_to_page(pages), segs[i][2], segs[i][0]);
			sg[i].dma_address = segs[i][1];
			sg[i].dma_length = segs[i][2];
		}
		data = {};
		data.sg = sg.data();
		data.sg_len = unsigned(sg.size());
		host->sg_count = int(sg.size());
	}

	std::vector<u8> table, slots;
	std::vector<scatterlist> sg;
	mmc_data_xfer data{};
	u8 *pages = nullptr;
};

struct adma_row {
	const char *what;
	u32 quirks;
	std::vector<std::array<u32, 3>> segs; /* page offset, bus address, length */
	std::vector<std::array<u32, 3>> want; /* address, length field, attribute */
};

TEST_F(SdhciAdma, TableRows)
{
	const u32 B = 0x10000000;
	const adma_row rows[] = {
	    {"a 3-byte head from the alignment buffer",
	     0,
	     {{1, B + 1, 1027}, {0x2000, B + 0x2000, 512}, {0x3000, B + 0x3000, 4096}},
	     {{ALIGN_BUS, 3, 0x21},
	      {B + 4, 1024, 0x21},
	      {B + 0x2000, 512, 0x21},
	      {B + 0x3000, 4096, 0x21},
	      {0, 0, 0x03}}},
	    {"two heads take two slots",
	     0,
	     {{2, B + 2, 10}, {0x1003, B + 0x1003, 9}},
	     {{ALIGN_BUS, 2, 0x21},
	      {B + 4, 8, 0x21},
	      {ALIGN_BUS + 4, 1, 0x21},
	      {B + 0x1004, 8, 0x21},
	      {0, 0, 0x03}}},
	    {"a segment shorter than its head",
	     0,
	     {{1, B + 1, 2}},
	     {{ALIGN_BUS, 2, 0x21}, {0, 0, 0x03}}},
	    {"65536 bytes: length 0", 0, {{0, B, 65536}}, {{B, 0, 0x21}, {0, 0, 0x03}}},
	    {"no zero-length descriptor: the 32768 split",
	     SDHCI_QUIRK_NO_ZERO_LEN_DESC,
	     {{0, B, 65536}},
	     {{B, 32768, 0x21}, {B + 32768, 32768, 0x21}, {0, 0, 0x03}}},
	    {"longer than one descriptor",
	     0,
	     {{0, B, 100000}},
	     {{B, 32768, 0x21}, {B + 32768, 32768, 0x21}, {B + 65536, 34464, 0x21}, {0, 0, 0x03}}},
	    {"the end bit in the last descriptor",
	     SDHCI_QUIRK_END_IN_LAST_DESC,
	     {{0, B, 512}, {0x1000, B + 0x1000, 512}},
	     {{B, 512, 0x21}, {B + 0x1000, 512, 0x23}}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::fill(table.begin(), table.end(), 0xee);
		host->quirks = r.quirks;
		host->max_adma = (r.quirks & SDHCI_QUIRK_NO_ZERO_LEN_DESC) ? 65532 : 65536;
		segments(r.segs);
		data.flags = MMC_DATA_READ;
		sdhci_adma_table_build(host, &data);
		std::vector<desc> want;
		for (const auto &w : r.want)
			want.push_back({w[0], w[1], w[2]});
		EXPECT_EQ(descriptors(), want);
		EXPECT_EQ(word(0x58), TABLE_BUS);
	}
}

TEST_F(SdhciAdma, UnalignedHeadsGoThroughTheirSlots)
{
	for (int i = 0; i < 0x2000; i++)
		pages[i] = u8(i);
	const u32 B = 0x10000000;
	segments({{1, B + 1, 100}, {0x1002, B + 0x1002, 100}});
	/* A write: the heads are copied into successive slots. */
	data.flags = MMC_DATA_WRITE;
	sdhci_adma_table_build(host, &data);
	EXPECT_EQ(std::vector<u8>(slots.begin(), slots.begin() + 8),
		  (std::vector<u8>{1, 2, 3, 0, 2, 3, 0, 0}));
	/* A read: the device filled the slots, the heads come back from them. */
	std::fill(slots.begin(), slots.end(), 0);
	for (int i = 0; i < 8; i++)
		slots[i] = u8(0xa0 + i);
	data.flags = MMC_DATA_READ;
	sdhci_adma_table_build(host, &data);
	sdhci_adma_table_post(host, &data);
	EXPECT_EQ(pages[0], 0) << "before the segment";
	EXPECT_EQ(pages[1], 0xa0);
	EXPECT_EQ(pages[3], 0xa2);
	EXPECT_EQ(pages[4], 4) << "the device's own part";
	EXPECT_EQ(pages[0x1002], 0xa4) << "the second segment's slot";
	EXPECT_EQ(pages[0x1003], 0xa5);
	EXPECT_EQ(pages[0x1004], u8(0x1004));
}

/*
 * The command and data engine over the simulator's controller and SD card:
 * a host state set up from the model's capabilities with a bounce buffer
 * in the model's MEM2, requests handed to the engine's request callback,
 * and the hard handler (and its thread when it asks) run until the status
 * is quiet. Between the model and the engine the fixture can hold status
 * bits back, add bits the model would not raise, and replace a register's
 * word; it records the commands started and the SDMA addresses written.
 */
class SdhciEngine : public ::testing::Test
{
protected:
	static constexpr u32 MEM2 = 0x10000000, BOUNCE_AT = MEM2 + 0x10000;
	static constexpr u32 BOUNCE_BYTES = 2u << 20, IMAGE_BYTES = 4u << 20;

	static u32 hook_read(void *ctx, u32 offset, unsigned size)
	{
		auto *f = static_cast<SdhciEngine *>(ctx);
		if (f->all_ones)
			return 0xffffffff;
		auto o = f->replaced.find(offset);
		if (o != f->replaced.end())
			return o->second;
		u32 v = 0;
		EXPECT_TRUE(f->model->read(offset, size, v));
		if (offset == SDHCI_BUFFER)
			f->buffer_reads++;
		if (offset == SDHCI_INT_STATUS) {
			v = (v & ~f->held) | f->added;
			v &= ~SDHCI_INT_ERROR;
			if (v & 0xffff0000u)
				v |= SDHCI_INT_ERROR;
		}
		return v;
	}
	static void hook_write(void *ctx, u32 offset, unsigned size, u32 val)
	{
		auto *f = static_cast<SdhciEngine *>(ctx);
		if (offset == SDHCI_INT_STATUS)
			f->added &= ~val;
		/* SOFTWARE_RESET is the top byte of the clock's word. */
		if (offset == SDHCI_CLOCK_CONTROL && (val >> 24)) {
			f->resets++;
			f->reset_masks.push_back(u8(val >> 24));
		}
		if (offset == SDHCI_TRANSFER_MODE) {
			u32 opcode = (val >> 24) & 0x3f;
			f->opcodes.push_back(opcode);
			f->command_words.push_back(u16(val >> 16));
			f->modes.push_back(u16(val));
			/*
			 * A tuning block comes later, once the engine waits for it;
			 * a silent card lets the wait's time pass instead.
			 */
			if (opcode == 19 || opcode == 21)
				call_rcu(&f->tuning_block, f->silent_tuning ? tuning_time_passes
									    : tuning_block_arrives);
		}
		if (offset == SDHCI_SDMA_ADDRESS && f->data_watch)
			f->resumes.push_back({val, f->data_watch->bytes_xfered});
		EXPECT_TRUE(f->model->write(offset, size, val));
	}
	static constexpr host_mmio_ops hooks = {hook_read, hook_write};

	/*
	 * The controller's tuning: each tuning command's block raises
	 * buffer-read-ready; the block numbered tuned_at (from 1) ends the
	 * procedure with the tuned clock, the one numbered given_up_at without it.
	 */
	static void tuning_block_arrives(rcu_callback *)
	{
		SdhciEngine *f = running;
		f->tuning_blocks++;
		u32 word = 0;
		EXPECT_TRUE(f->model->read(0x3c, 4, word));
		if (f->tuning_blocks == f->tuned_at)
			word = (word & ~(0x40u << 16)) | (0x80u << 16);
		if (f->tuning_blocks == f->given_up_at)
			word &= ~(0xc0u << 16);
		EXPECT_TRUE(f->model->write(0x3c, 4, word));
		f->added |= SDHCI_INT_DATA_AVAIL;
		EXPECT_EQ(sdhci_interrupt(0, f->host), IRQ_HANDLED);
	}

	/* No block: the clock moves past the 50 ms the engine waits, its timers run. */
	static void tuning_time_passes(rcu_callback *)
	{
		SdhciEngine *f = running;
		f->tuning_waited = __msecs_to_jiffies(50) + 1;
		jiffies = jiffies + f->tuning_waited;
		host_timers_run();
	}

	/* A model with opts (the image added), its controller mapped, not yet set up. */
	void start(sim::SdOptions opts)
	{
		ASSERT_TRUE(page_memory());
		ASSERT_TRUE(work_queues());
		running = this;
		char path[] = "/tmp/sdhci-engine-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		image_path = path;
		image.resize(IMAGE_BYTES);
		for (u32 i = 0; i < IMAGE_BYTES; i++)
			image[i] = u8(i * 7 + (i >> 9));
		FILE *f = fdopen(fd, "wb");
		ASSERT_NE(f, nullptr);
		ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
		fclose(f);
		opts.image = image_path;
		bus.add_ram(MEM2, 4u << 20);
		model = std::make_unique<sim::Sdhci>(bus, rep, sim::IrqLine{}, opts);
		ASSERT_EQ(model->open(), "");
		model->power_on_reset();
		ASSERT_EQ(host_mmio_register(BASE, sim::Sdhci::SIZE, &hooks, this), 0);
		host = sdhci_host_alloc(nullptr, 64);
		ASSERT_FALSE(is_error_ptr(host));
		host->ops = &sdhci_hlwd_ops;
		host->ioaddr = reinterpret_cast<void *>(BASE);
		host->hw_name = "engine";
		host->quirks |= SDHCI_QUIRK_BROKEN_ADMA;
		host->mmc->rescan_disable = 1; /* card events reach no detect work */
	}

	/* Set-up as the platform layer does it, the interrupts on, the card powered. */
	void set_up_host()
	{
		host->bounce_buffer = bus.ram(BOUNCE_AT, BOUNCE_BYTES);
		ASSERT_NE(host->bounce_buffer, nullptr);
		host->bounce_addr = BOUNCE_AT;
		host->bounce_buffer_size = BOUNCE_BYTES;
		ASSERT_EQ(sdhci_setup(host), 0);
		host->ier = 0xff0003 | SDHCI_INT_CARD_REMOVE;
		sdhci_writel(host, host->ier, SDHCI_INT_ENABLE);
		sdhci_writel(host, host->ier, SDHCI_SIGNAL_ENABLE);
		sdhci_writeb(host, 0x0f, SDHCI_POWER_CONTROL);
		sdhci_set_clock_default(host, 25000000);
	}

	void TearDown() override
	{
		if (host) {
			(void)timer_delete_sync(&host->timer);
			(void)timer_delete_sync(&host->data_timer);
			(void)cancel_delayed_work_sync(&host->mmc->detect);
			sdhci_host_free(host);
		}
		host_mmio_unregister(BASE);
		if (!image_path.empty())
			std::remove(image_path.c_str());
		for (auto &c : chunks)
			free_pages(reinterpret_cast<unsigned long>(c), 4);
	}

	static void count_done(mmc_req *mrq) { done_count[mrq]++; }

	/* The completion work, when queued (the host has no workers to run it). */
	bool run_completion_work()
	{
		if (!cancel_work(&host->complete_work))
			return false;
		host->complete_work.func(&host->complete_work);
		return true;
	}

	/* Runs the handlers and the completion work until there is nothing more to do. */
	void pump()
	{
		for (int i = 0; i < 64; i++) {
			irqreturn_t r = sdhci_interrupt(0, host);
			if (r == IRQ_WAKE_THREAD)
				(void)sdhci_interrupt_thread(0, host);
			bool worked = run_completion_work();
			if (r == IRQ_NONE && !worked)
				return;
		}
		ADD_FAILURE() << "the status never went quiet";
	}

	/* A request as the card layer starts it: its links set, then sent. */
	void send(mmc_req &mrq)
	{
		mrq.done = count_done;
		done_count[&mrq] = 0;
		ASSERT_EQ(mmc_req_prepare(host->mmc, &mrq), 0);
		host->mmc->ops->request(host->mmc, &mrq);
	}

	/* One request, pumped; the times it was reported. */
	int run(mmc_req &mrq)
	{
		send(mrq);
		pump();
		return done_count[&mrq];
	}

	int command(u32 opcode, u32 arg, u32 flags, u32 *resp = nullptr)
	{
		mmc_cmd cmd = {};
		cmd.opcode = opcode;
		cmd.arg = arg;
		cmd.flags = flags;
		mmc_req mrq = {};
		mrq.cmd = &cmd;
		EXPECT_EQ(run(mrq), 1) << "CMD" << opcode;
		if (resp)
			*resp = cmd.resp[0];
		return cmd.error;
	}

	/* The SD card from idle to its transfer state, 4 bits wide. */
	void card_to_transfer()
	{
		ASSERT_EQ(command(0, 0, MMC_RSP_NONE), 0);
		ASSERT_EQ(command(8, 0x1aa, MMC_RSP_R1), 0);
		u32 ocr = 0;
		for (int i = 0; i < 100 && !(ocr & 0x80000000u); i++) {
			ASSERT_EQ(command(55, 0, MMC_RSP_R1), 0);
			ASSERT_EQ(command(41, 0x40ff8000, MMC_RSP_R3, &ocr), 0);
		}
		ASSERT_TRUE(ocr & 0x80000000u);
		ASSERT_EQ(command(2, 0, MMC_RSP_R2), 0);
		u32 r6 = 0;
		ASSERT_EQ(command(3, 0, MMC_RSP_R6, &r6), 0);
		rca = r6 >> 16;
		ASSERT_EQ(command(7, rca << 16, MMC_RSP_R1B), 0);
		ASSERT_EQ(command(55, rca << 16, MMC_RSP_R1), 0);
		ASSERT_EQ(command(6, 2, MMC_RSP_R1), 0);
		host->mmc->ios.bus_width = MMC_BUS_WIDTH_4;
		opcodes.clear();
	}

	/* The usual start: the default model, the host set up, the card in its transfer state. */
	void card_ready()
	{
		ASSERT_NO_FATAL_FAILURE(start({}));
		ASSERT_NO_FATAL_FAILURE(set_up_host());
		ASSERT_NO_FATAL_FAILURE(card_to_transfer());
	}

	/* A transfer's buffers: 64 KiB chunks of pages behind a scatter list. */
	struct transfer {
		mmc_cmd cmd{}, stop{};
		mmc_data_xfer data{};
		mmc_req mrq{};
		std::vector<scatterlist> sg;
	};
	void prepare(transfer &t, u32 opcode, u32 block, u32 blocks, bool write)
	{
		u32 bytes = blocks * 512, n = (bytes + 65535) / 65536;
		t.sg.assign(n, scatterlist{});
		sg_init_table(t.sg.data(), n);
		for (u32 i = 0; i < n; i++) {
			auto *c = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 4));
			ASSERT_NE(c, nullptr);
			chunks.push_back(c);
			u32 len = std::min(65536u, bytes - i * 65536);
			memset(c, 0, 65536);
			sg_set_page(&t.sg[i], virt_to_page(c), len, 0);
		}
		t.data.blksz = 512;
		t.data.blocks = blocks;
		t.data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
		t.data.sg = t.sg.data();
		t.data.sg_len = n;
		t.data.timeout_ns = 100000000;
		t.cmd.opcode = opcode;
		t.cmd.arg = block;
		t.cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
		t.cmd.data = &t.data;
		t.mrq.cmd = &t.cmd;
		t.mrq.data = &t.data;
		if (blocks > 1) {
			t.stop.opcode = 12;
			t.stop.flags = MMC_RSP_R1B;
			t.data.stop = &t.stop;
			t.mrq.stop = &t.stop;
		}
	}
	/* What the transfer's pages hold. */
	std::vector<u8> contents(transfer &t)
	{
		std::vector<u8> out;
		for (u32 i = 0; i < t.data.sg_len; i++) {
			u8 *p = static_cast<u8 *>(page_address(sg_page(&t.sg[i])));
			out.insert(out.end(), p, p + t.sg[i].length);
		}
		return out;
	}

	sim::Bus bus;
	sim::Reporter rep;
	std::unique_ptr<sim::Sdhci> model;
	sdhci_host_state *host = nullptr;
	std::string image_path;
	std::vector<u8> image;
	std::vector<u8 *> chunks;
	u32 rca = 0;
	/* Between the model and the engine. */
	u32 held = 0, added = 0;
	std::map<u32, u32> replaced; /* word offset → what reads give */
	std::vector<u32> opcodes;    /* every command started */
	std::vector<u16> command_words;
	std::vector<u16> modes; /* the transfer mode written with each command */
	bool all_ones = false;  /* the controller gone: every read gives all ones */
	u32 resets = 0;         /* SOFTWARE_RESET writes */
	std::vector<u8> reset_masks;
	const mmc_data_xfer *data_watch = nullptr;
	std::vector<std::pair<u32, u32>> resumes; /* SDMA address written, bytes counted then */
	static inline std::map<mmc_req *, int> done_count;
	/* Tuning. */
	static inline SdhciEngine *running;
	rcu_callback tuning_block{};
	u32 tuning_blocks = 0, tuned_at = 0, given_up_at = 0, buffer_reads = 0;
	bool silent_tuning = false;
	unsigned long tuning_waited = 0;
};

/* Set-up's rows: capabilities the model would not offer, put in its place. */
TEST_F(SdhciEngine, SetUpRows)
{
	start({});
	u32 caps = 0;
	ASSERT_TRUE(model->read(SDHCI_CAPABILITIES, 4, caps));
	ASSERT_NE(caps & (1u << 24), 0u) << "the model offers 3.3 V";
	caps = (caps & ~(3u << 16)) | (1u << 16); /* a 1024-byte block length */
	struct row {
		const char *what;
		u32 caps;
		int err;
		const char *message;
		u32 max_blk_size;
	} rows[] = {
	    {"block length code 1", caps, 0, nullptr, 1024},
	    {"block length code 3", caps | (3u << 16), 0,
	     "Invalid maximum block size, assuming 512 bytes", 512},
	    {"no voltages", caps & ~(7u << 24), -ENODEV,
	     "Hardware doesn't report any support voltages.", 0},
	    {"no base clock", caps & ~0xff00u, -ENODEV,
	     "Hardware doesn't specify base clock frequency.", 0},
	    {"no time-out clock", caps & ~0xbfu, -ENODEV,
	     "Hardware doesn't specify timeout clock frequency.", 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		host->mmc->ocr_avail = 0;
		host->mmc->max_blk_size = 0;
		host->timeout_clk = 0;
		host->flags &= ~(SDHCI_USE_SDMA | SDHCI_USE_ADMA);
		replaced[SDHCI_CAPABILITIES] = r.caps;
		printk_capture cap;
		EXPECT_EQ(sdhci_setup(host), r.err);
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos) << cap.text();
		else
			EXPECT_EQ(cap.text().find("Invalid maximum block size"), std::string::npos);
		if (!r.err) {
			EXPECT_EQ(host->mmc->max_blk_size, r.max_blk_size);
			EXPECT_EQ(host->mmc->ocr_avail, (1u << 20) | (1u << 21));
		}
	}
}

/*
 * SDMA through a bounce buffer that starts 64 KiB past a 512 KiB boundary:
 * the controller stops at every boundary, the engine counts the bytes up to
 * it and resumes there; the data is the image's.
 */
TEST_F(SdhciEngine, SdmaResumesAtEach512KiBBoundary)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	transfer t;
	const u32 blocks = 3072; /* 1.5 MiB */
	prepare(t, 18, 16, blocks, false);
	data_watch = &t.data;
	EXPECT_EQ(run(t.mrq), 1);
	EXPECT_EQ(t.cmd.error, 0);
	EXPECT_EQ(t.data.error, 0);
	const std::vector<std::pair<u32, u32>> want = {
	    {BOUNCE_AT, 0}, /* the start, before the command */
	    {MEM2 + 0x80000, 0x70000},
	    {MEM2 + 0x100000, 0xf0000},
	    {MEM2 + 0x180000, 0x170000},
	};
	EXPECT_EQ(resumes, want);
	EXPECT_EQ(t.data.bytes_xfered, blocks * 512);
	std::vector<u8> got = contents(t);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 16 * 512));
	EXPECT_EQ(opcodes, (std::vector<u32>{18, 12}));
}

/*
 * CRC rows: a CRC error on a data command's response becomes a data CRC
 * error and ends through the data path (the stop command sent); a data
 * block's CRC error does the same; a data CRC error under CMD14 (the bus
 * test read) leaves the data without error.
 */
TEST_F(SdhciEngine, CrcRows)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	{
		SCOPED_TRACE("the response of CMD18");
		transfer t;
		prepare(t, 18, 0, 8, false);
		added = SDHCI_INT_CRC;
		EXPECT_EQ(run(t.mrq), 1);
		EXPECT_EQ(t.cmd.error, -EILSEQ);
		EXPECT_EQ(t.data.error, -EILSEQ);
		EXPECT_EQ(t.data.bytes_xfered, 0u);
		EXPECT_EQ(t.stop.error, 0);
		EXPECT_EQ(opcodes, (std::vector<u32>{18, 12}));
	}
	opcodes.clear();
	{
		SCOPED_TRACE("a data block");
		transfer t;
		prepare(t, 18, 0, 8, false);
		added = SDHCI_INT_DATA_CRC;
		EXPECT_EQ(run(t.mrq), 1);
		EXPECT_EQ(t.cmd.error, 0);
		EXPECT_EQ(t.data.error, -EILSEQ);
		EXPECT_EQ(opcodes, (std::vector<u32>{18, 12}));
	}
	opcodes.clear();
	{
		SCOPED_TRACE("a single block, its CRC error under CMD14");
		transfer t;
		prepare(t, 17, 0, 1, false);
		added = SDHCI_INT_DATA_CRC;
		replaced[SDHCI_TRANSFER_MODE] = u32(14 << 8 | 0x3a) << 16 | 0x11;
		EXPECT_EQ(run(t.mrq), 1);
		replaced.erase(SDHCI_TRANSFER_MODE);
		EXPECT_EQ(t.data.error, 0);
		EXPECT_EQ(t.data.bytes_xfered, 512u);
		std::vector<u8> got = contents(t);
		EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin()));
	}
	/* Afterwards the card still answers. */
	EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), 0);
}

/*
 * A busy command whose busy end (transfer complete) is seen before its
 * command complete finishes only once the command complete comes; a busy
 * end ending in a data time-out fails it.
 */
TEST_F(SdhciEngine, BusyEndWaitsForTheCommandComplete)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	mmc_cmd cmd = {};
	cmd.opcode = 13;
	cmd.arg = rca << 16;
	cmd.flags = MMC_RSP_R1B;
	cmd.busy_timeout = 500;
	mmc_req mrq = {};
	mrq.cmd = &cmd;
	held = SDHCI_INT_RESPONSE;
	EXPECT_EQ(run(mrq), 0) << "the busy end alone";
	EXPECT_EQ(sdhci_readb(host, SDHCI_HOST_CONTROL) & 0x01, 0x01) << "the LED on";
	held = 0;
	pump();
	EXPECT_EQ(done_count[&mrq], 1);
	EXPECT_EQ(sdhci_readb(host, SDHCI_HOST_CONTROL) & 0x01, 0) << "the LED off";
	EXPECT_EQ(cmd.error, 0);
	EXPECT_NE(cmd.resp[0] & (1u << 8), 0u) << "ready for data";

	mmc_cmd late = cmd;
	late.error = 0;
	mmc_req mrq2 = {};
	mrq2.cmd = &late;
	held = SDHCI_INT_DATA_END;
	added = SDHCI_INT_DATA_TIMEOUT;
	EXPECT_EQ(run(mrq2), 1);
	held = 0;
	pump();
	EXPECT_EQ(done_count[&mrq2], 1) << "reported once";
	EXPECT_EQ(late.error, -ETIMEDOUT);

	/* A host without the LED never touches its bit. */
	host->quirks |= 1u << 19;
	mmc_cmd plain = {};
	plain.opcode = 13;
	plain.arg = rca << 16;
	plain.flags = MMC_RSP_R1;
	mmc_req mrq3 = {};
	mrq3.cmd = &plain;
	held = SDHCI_INT_RESPONSE;
	EXPECT_EQ(run(mrq3), 0);
	EXPECT_EQ(sdhci_readb(host, SDHCI_HOST_CONTROL) & 0x01, 0);
	held = 0;
	pump();
	EXPECT_EQ(done_count[&mrq3], 1);
}

/*
 * Removal: a request still outstanding fails with -ENOMEDIUM when the
 * card goes (the thread resets the lines first), and a request without a
 * card fails at once; a controller reading all ones is not handled.
 */
TEST_F(SdhciEngine, RemovalFailsOutstandingCommandsWithNoMedium)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	transfer t;
	prepare(t, 18, 0, 8, false);
	held = SDHCI_INT_RESPONSE | SDHCI_INT_DATA_END | SDHCI_INT_DMA_END;
	EXPECT_EQ(run(t.mrq), 0) << "outstanding";
	model->set_inserted(false);
	printk_capture cap;
	pump();
	EXPECT_EQ(done_count[&t.mrq], 1);
	EXPECT_EQ(t.cmd.error, -ENOMEDIUM);
	EXPECT_EQ(t.data.error, -ENOMEDIUM);
	EXPECT_NE(cap.text().find("mmc" + std::to_string(host->mmc->index) +
				  ": Card removed during transfer!\n"),
		  std::string::npos);
	EXPECT_NE(cap.text().find("Resetting controller."), std::string::npos);
	EXPECT_EQ(sdhci_readb(host, SDHCI_SOFTWARE_RESET), 0) << "the resets completed";
	held = 0;
	pump();
	EXPECT_EQ(done_count[&t.mrq], 1) << "reported once";

	mmc_cmd cmd = {};
	cmd.opcode = 13;
	cmd.flags = MMC_RSP_R1;
	mmc_req mrq = {};
	mrq.cmd = &cmd;
	opcodes.clear();
	EXPECT_EQ(run(mrq), 1);
	EXPECT_EQ(cmd.error, -ENOMEDIUM);
	EXPECT_TRUE(opcodes.empty()) << "nothing reached the controller";
	EXPECT_EQ(cap.text().find("WARNING"), std::string::npos);

	replaced[SDHCI_INT_STATUS] = 0xffffffff;
	EXPECT_EQ(sdhci_interrupt(0, host), IRQ_NONE);
}

/*
 * Tuning rows: by the timing, tuning commands run with only
 * buffer-read-ready enabled until the controller has a sampling point
 * (success), gives up, or 40 commands have gone (the fixed sampling
 * clock; no error either way); each block sets tuning done without a read
 * of the data port, and the interrupt mask comes back.
 */
TEST_F(SdhciEngine, TuningRows)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	struct row {
		const char *what;
		u8 timing;
		u32 opcode, tuned_at, given_up_at;
		bool sdr50_needs_tuning;
		int result, last_error;
		u32 commands;
		u16 ctrl2;
	} rows[] = {
	    {"SDR104, tuned at the third block", MMC_TIMING_UHS_SDR104, 19, 3, 0, false, 0, 0, 3,
	     0x80},
	    {"DDR50, given up at once", MMC_TIMING_UHS_DDR50, 19, 0, 1, false, 0, -EAGAIN, 1, 0},
	    {"HS200, never tuned", MMC_TIMING_MMC_HS200, 21, 0, 0, false, 0, -EAGAIN, 40, 0},
	    {"SDR50 needing tuning", MMC_TIMING_UHS_SDR50, 19, 1, 0, true, 0, 0, 1, 0x80},
	    {"SDR50 without", MMC_TIMING_UHS_SDR50, 19, 1, 0, false, 0, 0, 0, 0},
	    {"high speed", MMC_TIMING_SD_HS, 19, 1, 0, false, 0, 0, 0, 0},
	    {"HS400", MMC_TIMING_MMC_HS400, 21, 1, 0, false, -EINVAL, 0, 0, 0},
	};
	host->tuning_count = 8;
	host->tuning_mode = 0;
	const u32 ier = host->ier;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		sdhci_writew(host, 0, SDHCI_HOST_CONTROL2);
		host->tuning_err = 0;
		host->mmc->retune_period = 0;
		host->flags = (host->flags & ~SDHCI_SDR50_NEEDS_TUNING) |
			      (r.sdr50_needs_tuning ? SDHCI_SDR50_NEEDS_TUNING : 0);
		host->mmc->ios.timing = r.timing;
		tuning_blocks = buffer_reads = 0;
		tuned_at = r.tuned_at;
		given_up_at = r.given_up_at;
		opcodes.clear();
		printk_capture cap;
		EXPECT_EQ(host->mmc->ops->execute_tuning(host->mmc, r.opcode), r.result);
		EXPECT_EQ(opcodes, std::vector<u32>(r.commands, r.opcode));
		EXPECT_EQ(tuning_blocks, r.commands);
		EXPECT_EQ(buffer_reads, 0u) << "the blocks are not read";
		EXPECT_EQ(sdhci_readw(host, SDHCI_HOST_CONTROL2), r.ctrl2);
		EXPECT_EQ(host->tuning_err, r.last_error);
		EXPECT_EQ(cap.text().find("Tuning failed") != std::string::npos,
			  r.last_error == -EAGAIN);
		EXPECT_EQ(hook_read(this, SDHCI_INT_ENABLE, 4), ier);
		EXPECT_EQ(hook_read(this, SDHCI_SIGNAL_ENABLE, 4), ier);
		if (r.commands)
			EXPECT_EQ(host->mmc->retune_period, 8u);
	}
	EXPECT_EQ(host->tuning_delay, 1) << "1 ms after CMD19";
	/* The engine goes on with requests afterwards. */
	EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), 0);
}

/*
 * What the handler handles besides requests: a card drawing too much
 * current, a re-tuning event, and status bits no operation asks for (acknowledged, with the
 * registers); a 136-bit response with busy is refused once, loudly, and
 * sent as a plain 136-bit command.
 */
TEST_F(SdhciEngine, UnaskedStatusAndUnsupportedResponses)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	{
		printk_capture cap;
		added = SDHCI_INT_BUS_POWER;
		pump();
		EXPECT_NE(cap.text().find("Card is consuming too much power!"), std::string::npos);
		EXPECT_EQ(added, 0u) << "acknowledged";
	}
	/* A re-tuning event marks re-tuning on a host that may re-tune. */
	host->mmc->can_retune = true;
	host->mmc->need_retune = 0;
	added = SDHCI_INT_RETUNE;
	EXPECT_EQ(sdhci_interrupt(0, host), IRQ_HANDLED);
	EXPECT_EQ(host->mmc->need_retune, 1);
	EXPECT_EQ(added, SDHCI_INT_RETUNE) << "not acknowledged: re-tuning clears it";
	added = 0;
	{
		printk_capture cap;
		added = 0x200 | 0x8000000;
		pump();
		EXPECT_NE(cap.text().find("Unexpected interrupt 0x08000200."), std::string::npos)
		    << cap.text();
		EXPECT_EQ(added, 0u) << "acknowledged";
	}
	printk_capture cap;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		command_words.clear();
		mmc_cmd cmd = {};
		cmd.opcode = 13;
		cmd.arg = rca << 16;
		cmd.flags = MMC_RSP_R2 | MMC_RSP_BUSY;
		mmc_req mrq = {};
		mrq.cmd = &cmd;
		EXPECT_EQ(run(mrq), 1);
		EXPECT_EQ(cmd.error, 0);
		ASSERT_EQ(command_words.size(), 1u);
		EXPECT_EQ(command_words[0] & 0x3, 1) << "136 bits, no busy";
	}
	std::string log = cap.text();
	size_t first = log.find("Unsupported response type!");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(log.find("Unsupported response type!", first + 1), std::string::npos) << "once";
}

/* More data than the bounce buffer holds goes through the data port, reported. */
TEST_F(SdhciEngine, TransferLongerThanTheBounceBufferFallsBackToTheDataPort)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	host->bounce_buffer_size = 4096;
	transfer t;
	prepare(t, 18, 32, 16, false);
	printk_capture cap;
	EXPECT_EQ(run(t.mrq), 1);
	EXPECT_EQ(t.data.error, 0);
	EXPECT_NE(
	    cap.text().find("asked for transfer of 8192 bytes exceeds bounce buffer 4096 bytes"),
	    std::string::npos);
	EXPECT_EQ(buffer_reads, 16u * 128) << "every word through the data port";
	std::vector<u8> got = contents(t);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 32 * 512));
}

/*
 * The platform layer's removal: a controller reading all ones is dead, its
 * outstanding request fails with -ENOMEDIUM and nothing is reset or sent;
 * a live one is reset.
 */
TEST_F(SdhciEngine, UnbindRows)
{
	static bool core = [] {
		return work_queues() && !devices_init() && !buses_init() && !classes_init() &&
		       !mmc_core_setup();
	}();
	ASSERT_TRUE(core);
	for (bool dead : {true, false}) {
		SCOPED_TRACE(dead ? "dead" : "alive");
		start({});
		set_up_host();
		host->irq = 4000; /* never requested */
		ASSERT_EQ(mmc_host_register(host->mmc), 0);
		/* Registration powered the slot off: on again, the card brought up. */
		sdhci_writeb(host, 0x0f, SDHCI_POWER_CONTROL);
		card_to_transfer();
		platform_device pdev = {};
		dev_set_drvdata(&pdev.dev, host);
		mmc_cmd cmd = {};
		cmd.opcode = 13;
		cmd.arg = rca << 16;
		cmd.flags = MMC_RSP_R1;
		mmc_req mrq = {};
		mrq.cmd = &cmd;
		held = SDHCI_INT_RESPONSE;
		EXPECT_EQ(run(mrq), 0);
		all_ones = dead;
		resets = 0;
		reset_masks.clear();
		opcodes.clear();
		printk_capture cap;
		sdhci_pltfm_unbind(&pdev);
		host = nullptr;
		EXPECT_EQ(dev_get_drvdata(&pdev.dev), nullptr);
		EXPECT_TRUE(opcodes.empty()) << "nothing sent to the card";
		if (dead) {
			EXPECT_EQ(resets, 0u);
		} else {
			ASSERT_FALSE(reset_masks.empty());
			EXPECT_EQ(reset_masks.back(), SDHCI_RESET_ALL) << "the live one reset";
		}
		EXPECT_EQ(done_count[&mrq], dead ? 1 : 0);
		if (dead) {
			EXPECT_EQ(cmd.error, -ENOMEDIUM);
			EXPECT_NE(cap.text().find("Controller removed during  transfer!"),
				  std::string::npos);
		}
		all_ones = false;
		held = 0;
		TearDown();
		image_path.clear();
		chunks.clear();
		bus = sim::Bus{};
	}
}

/*
 * Errors of the controller's own commands, as AUTO_CMD_STATUS names them:
 * an auto CMD12 that timed out or failed its CRC fails the data, which
 * then sends the stop itself; an auto CMD23 that failed fails the
 * set-block-count command and the request.
 */
TEST_F(SdhciEngine, AutoCommandErrors)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	host->flags |= SDHCI_AUTO_CMD12;
	for (u32 status : {0x2u, 0x10u}) {
		SCOPED_TRACE(status);
		transfer t;
		prepare(t, 18, 0, 8, false);
		opcodes.clear();
		command_words.clear();
		added = SDHCI_INT_AUTO_CMD_ERR;
		replaced[SDHCI_AUTO_CMD_STATUS] = status;
		EXPECT_EQ(run(t.mrq), 1);
		replaced.clear();
		EXPECT_EQ(t.cmd.error, 0);
		EXPECT_EQ(t.data.error, status == 0x2 ? -ETIMEDOUT : -EILSEQ);
		EXPECT_EQ(opcodes, (std::vector<u32>{18, 12})) << "the stop sent after the failure";
		EXPECT_EQ(t.stop.error, -ETIMEDOUT) << "the card had stopped already: no answer";
	}
	/* Auto CMD23 (through the data port: its argument takes the SDMA register). */
	host->flags = (host->flags & ~(SDHCI_AUTO_CMD12 | SDHCI_USE_SDMA)) | SDHCI_AUTO_CMD23;
	transfer t;
	prepare(t, 18, 0, 8, false);
	mmc_cmd sbc = {};
	sbc.opcode = 23;
	sbc.arg = 8;
	sbc.flags = MMC_RSP_R1;
	t.mrq.sbc = &sbc;
	t.mrq.stop = nullptr;
	t.data.stop = nullptr;
	opcodes.clear();
	added = SDHCI_INT_AUTO_CMD_ERR;
	replaced[SDHCI_AUTO_CMD_STATUS] = 0x2;
	EXPECT_EQ(run(t.mrq), 1);
	replaced.clear();
	EXPECT_EQ(sbc.error, -ETIMEDOUT);
	EXPECT_EQ(opcodes, (std::vector<u32>{18})) << "no CMD23 of its own";
}

/*
 * Tuning with a card that never sends its block: the engine waits 50 ms
 * of the clock for buffer-read-ready, then aborts (the lines reset, the
 * tuning bits cleared, the interrupt masks back) and keeps -ETIMEDOUT as
 * the last tuning error; the hook still reports success.
 */
TEST_F(SdhciEngine, TuningGivesUpAfter50msWithoutItsBlock)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	const u32 ier = host->ier;
	host->mmc->ios.timing = MMC_TIMING_UHS_SDR104;
	sdhci_writew(host, 0, SDHCI_HOST_CONTROL2);
	silent_tuning = true;
	resets = 0;
	unsigned long before = jiffies;
	EXPECT_EQ(host->mmc->ops->execute_tuning(host->mmc, 19), 0);
	silent_tuning = false;
	EXPECT_EQ(host->tuning_err, -ETIMEDOUT);
	EXPECT_EQ(opcodes, (std::vector<u32>{19})) << "one command, no more after the time-out";
	EXPECT_GE(jiffies - before, __msecs_to_jiffies(50));
	EXPECT_EQ(jiffies - before, tuning_waited) << "the wait ended once its time had passed";
	EXPECT_EQ(tuning_blocks, 0u);
	EXPECT_EQ(sdhci_readw(host, SDHCI_HOST_CONTROL2) & 0xc0, 0);
	EXPECT_GT(resets, 0u) << "the lines reset";
	EXPECT_EQ(hook_read(this, SDHCI_INT_ENABLE, 4), ier);
	EXPECT_EQ(hook_read(this, SDHCI_SIGNAL_ENABLE, 4), ier);
	EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), 0);
}

/*
 * Where a finished request is reported: a command without data straight
 * from the hard handler; a read through the bounce buffer only by the
 * thread (its bytes copied out there), after the handler left it in its
 * done slot; a request failing at its start by the completion work.
 */
TEST_F(SdhciEngine, DoneSlotsAndWhoReports)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	mmc_cmd cmd = {};
	cmd.opcode = 13;
	cmd.arg = rca << 16;
	cmd.flags = MMC_RSP_R1;
	mmc_req mrq = {};
	mrq.cmd = &cmd;
	send(mrq);
	EXPECT_EQ(sdhci_interrupt(0, host), IRQ_HANDLED);
	EXPECT_EQ(done_count[&mrq], 1) << "from the hard handler";
	EXPECT_EQ(host->mrqs_done[0], nullptr);

	transfer t;
	prepare(t, 18, 8, 16, false);
	send(t.mrq);
	irqreturn_t r = IRQ_NONE;
	for (int i = 0; i < 8 && host->mrqs_done[0] != &t.mrq; i++)
		r = sdhci_interrupt(0, host);
	ASSERT_EQ(host->mrqs_done[0], &t.mrq) << "finished into the first slot";
	EXPECT_EQ(t.data.host_cookie, 2) << "mapped when issued";
	EXPECT_EQ(r, IRQ_WAKE_THREAD) << "left for the thread";
	EXPECT_EQ(done_count[&t.mrq], 0);
	std::vector<u8> got = contents(t);
	EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](u8 b) { return b == 0; }))
	    << "nothing copied out of the bounce buffer yet";
	EXPECT_EQ(sdhci_interrupt_thread(0, host), IRQ_HANDLED);
	EXPECT_EQ(done_count[&t.mrq], 1);
	EXPECT_EQ(t.data.host_cookie, 0);
	EXPECT_EQ(host->mrqs_done[0], nullptr);
	got = contents(t);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 8 * 512));

	/* No card at the start: finished at once, reported by the completion work. */
	model->set_inserted(false);
	mmc_cmd gone = cmd;
	mmc_req mrq2 = {};
	mrq2.cmd = &gone;
	send(mrq2);
	EXPECT_EQ(done_count[&mrq2], 0);
	EXPECT_TRUE(run_completion_work());
	EXPECT_EQ(done_count[&mrq2], 1);
	EXPECT_EQ(gone.error, -ENOMEDIUM);
	model->set_inserted(true);
	pump();
}

/*
 * A stop the handler cannot start (the controller still holds the command
 * line) waits as the deferred command; the handler wakes its thread,
 * which starts it, and the request ends with the stop's answer.
 */
TEST_F(SdhciEngine, StopDeferredToTheThread)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	transfer t;
	prepare(t, 18, 0, 8, false);
	send(t.mrq);
	u32 present = 0;
	ASSERT_TRUE(model->read(SDHCI_PRESENT_STATE, 4, present));
	replaced[SDHCI_PRESENT_STATE] = present | SDHCI_CMD_INHIBIT;
	added = SDHCI_INT_DATA_CRC;
	irqreturn_t r = IRQ_NONE;
	for (int i = 0; i < 8 && !host->deferred_cmd; i++)
		r = sdhci_interrupt(0, host);
	EXPECT_EQ(r, IRQ_WAKE_THREAD);
	EXPECT_EQ(host->deferred_cmd, &t.stop);
	EXPECT_EQ(opcodes, (std::vector<u32>{18})) << "the stop not sent yet";
	EXPECT_EQ(done_count[&t.mrq], 0);
	replaced.clear();
	EXPECT_EQ(sdhci_interrupt_thread(0, host), IRQ_HANDLED);
	EXPECT_EQ(host->deferred_cmd, nullptr);
	EXPECT_EQ(opcodes, (std::vector<u32>{18, 12}));
	pump();
	EXPECT_EQ(done_count[&t.mrq], 1);
	EXPECT_EQ(t.data.error, -EILSEQ);
	EXPECT_EQ(t.stop.error, 0);
	EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), 0);
}

/*
 * The error statistics, one row per fault: the counter that moves (and
 * none other); a command timer that fires counts a request time-out and
 * fails the command through the completion work.
 */
TEST_F(SdhciEngine, ErrorStatistics)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	struct row {
		const char *what;
		u32 status;
		bool data; /* a CMD18 of 8 blocks, else CMD13 */
		unsigned counter;
		int error;
	} rows[] = {
	    {"command time-out", SDHCI_INT_TIMEOUT, false, MMC_ERR_CMD_TIMEOUT, -ETIMEDOUT},
	    {"command CRC", SDHCI_INT_CRC, false, MMC_ERR_CMD_CRC, -EILSEQ},
	    {"command end bit", SDHCI_INT_END_BIT, false, MMC_ERR_CMD_CRC, -EILSEQ},
	    {"data time-out", SDHCI_INT_DATA_TIMEOUT, true, MMC_ERR_DATA_TIMEOUT, -ETIMEDOUT},
	    {"data CRC", SDHCI_INT_DATA_CRC, true, MMC_ERR_DATA_CRC, -EILSEQ},
	    {"data end bit", SDHCI_INT_DATA_END_BIT, true, MMC_ERR_DATA_CRC, -EILSEQ},
	    {"unexpected", 0x200, false, MMC_ERR_UNEXPECTED_IRQ, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		u32 before[MMC_ERR_MAX];
		memcpy(before, host->mmc->err_stats, sizeof(before));
		printk_capture cap;
		added = r.status;
		int error;
		if (r.data) {
			transfer t;
			prepare(t, 18, 0, 8, false);
			EXPECT_EQ(run(t.mrq), 1);
			error = t.data.error;
		} else {
			error = command(13, rca << 16, MMC_RSP_R1);
		}
		added = 0;
		EXPECT_EQ(error, r.error);
		for (unsigned i = 0; i < MMC_ERR_MAX; i++)
			EXPECT_EQ(host->mmc->err_stats[i] - before[i], i == r.counter ? 1u : 0u)
			    << "counter " << i;
	}
	/* A data interrupt with no data phase running. */
	u32 stray = host->mmc->err_stats[MMC_ERR_UNEXPECTED_IRQ];
	{
		printk_capture cap;
		added = SDHCI_INT_DATA_END;
		pump();
		EXPECT_NE(cap.text().find("Got data interrupt 0x00000002 even though no data "
					  "operation was in progress."),
			  std::string::npos)
		    << cap.text();
	}
	EXPECT_EQ(host->mmc->err_stats[MMC_ERR_UNEXPECTED_IRQ], stray + 1);

	/* The command timer: the command never answered. */
	mmc_cmd cmd = {};
	cmd.opcode = 13;
	cmd.arg = rca << 16;
	cmd.flags = MMC_RSP_R1;
	mmc_req mrq = {};
	mrq.cmd = &cmd;
	held = SDHCI_INT_RESPONSE;
	send(mrq);
	EXPECT_EQ(sdhci_interrupt(0, host), IRQ_NONE);
	u32 timeouts = host->mmc->err_stats[MMC_ERR_REQUEST_TIMEOUT];
	{
		printk_capture cap;
		host->timer.function(&host->timer);
		EXPECT_NE(cap.text().find("Timeout waiting for hardware cmd interrupt."),
			  std::string::npos);
	}
	EXPECT_EQ(host->mmc->err_stats[MMC_ERR_REQUEST_TIMEOUT], timeouts + 1);
	EXPECT_EQ(done_count[&mrq], 0);
	EXPECT_TRUE(run_completion_work()) << "the timer queued the completion work";
	EXPECT_EQ(done_count[&mrq], 1);
	EXPECT_EQ(cmd.error, -ETIMEDOUT);
	held = 0;
	added = 0;
	pump();
	EXPECT_EQ(done_count[&mrq], 1) << "reported once";
}

/*
 * The pre- and post-request hooks: without a bounce buffer the next
 * request's pages are mapped ahead (cookie 1, its segment count kept)
 * and unmapped afterwards; through a bounce buffer nothing is mapped.
 */
TEST_F(SdhciEngine, PreAndPostRequestMapping)
{
	start({});
	set_up_host();
	const mmc_host_operations *ops = host->mmc->ops;
	ASSERT_NE(ops->pre_req, nullptr);
	ASSERT_NE(ops->post_req, nullptr);
	transfer t;
	prepare(t, 18, 0, 256, false); /* two 64 KiB segments */
	host->flags |= SDHCI_REQ_USE_DMA;
	ops->pre_req(host->mmc, &t.mrq);
	EXPECT_EQ(t.data.host_cookie, 0) << "a bounce buffer: nothing mapped ahead";
	u8 *bounce = host->bounce_buffer;
	host->bounce_buffer = nullptr;
	device dev = {};
	u64 mask = 0xffffffffu;
	dev.dma_mask = &mask;
	host->mmc->parent = &dev;
	ops->pre_req(host->mmc, &t.mrq);
	EXPECT_EQ(t.data.host_cookie, 1);
	EXPECT_EQ(t.data.sg_count, 2);
	EXPECT_EQ(t.sg[0].dma_length, 65536u);
	ops->post_req(host->mmc, &t.mrq, 0);
	EXPECT_EQ(t.data.host_cookie, 0);
	host->flags &= ~SDHCI_REQ_USE_DMA;
	ops->pre_req(host->mmc, &t.mrq);
	EXPECT_EQ(t.data.host_cookie, 0) << "the last transfer went through the data port";
	host->mmc->parent = nullptr;
	host->bounce_buffer = bounce;
}

/*
 * The engine's quirk rows: CMD12 made a busy command, single blocks
 * without block-count enable, 136-bit responses that keep their CRC byte,
 * and a reset after every request.
 */
TEST_F(SdhciEngine, QuirkRows)
{
	ASSERT_NO_FATAL_FAILURE(card_ready());
	{
		SCOPED_TRACE("the stop waits for busy");
		host->quirks2 |= 1u << 8;
		transfer t;
		prepare(t, 18, 0, 8, false);
		t.stop.flags = MMC_RSP_R1;
		command_words.clear();
		EXPECT_EQ(run(t.mrq), 1);
		EXPECT_EQ(t.stop.error, 0);
		ASSERT_EQ(command_words.size(), 2u);
		EXPECT_EQ(command_words[1] >> 8, 12);
		EXPECT_EQ(command_words[1] & 0x3, 3) << "48 bits with busy";
		host->quirks2 &= ~(1u << 8);
	}
	{
		SCOPED_TRACE("a single block without block-count enable");
		transfer t;
		prepare(t, 17, 0, 1, false);
		modes.clear();
		EXPECT_EQ(run(t.mrq), 1);
		host->quirks2 |= 1u << 13;
		transfer t2;
		prepare(t2, 17, 0, 1, false);
		EXPECT_EQ(run(t2.mrq), 1);
		host->quirks2 &= ~(1u << 13);
		ASSERT_EQ(modes.size(), 2u);
		EXPECT_EQ(modes[0] & 0x22, 0x02);
		EXPECT_EQ(modes[1] & 0x22, 0);
		EXPECT_EQ(t2.data.error, 0);
	}
	{
		SCOPED_TRACE("136 bits with their CRC byte");
		auto long_response = [&](std::array<u32, 4> &resp) {
			mmc_cmd cmd = {};
			cmd.opcode = 13;
			cmd.arg = rca << 16;
			cmd.flags = MMC_RSP_R2;
			mmc_req mrq = {};
			mrq.cmd = &cmd;
			EXPECT_EQ(run(mrq), 1);
			EXPECT_EQ(cmd.error, 0);
			std::copy(cmd.resp, cmd.resp + 4, resp.begin());
		};
		std::array<u32, 4> shifted{}, kept{};
		long_response(shifted);
		host->quirks2 |= 1u << 16;
		long_response(kept);
		host->quirks2 &= ~(1u << 16);
		for (unsigned i = 0; i < 4; i++)
			EXPECT_EQ(shifted[i], (kept[i] << 8) | (i < 3 ? kept[i + 1] >> 24 : 0))
			    << i;
	}
	{
		SCOPED_TRACE("a reset after every request");
		host->quirks |= 1u << 10;
		resets = 0;
		EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), 0);
		EXPECT_GT(resets, 0u);
		host->quirks &= ~(1u << 10);
		resets = 0;
		EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), 0);
		EXPECT_EQ(resets, 0u);
	}
	{
		SCOPED_TRACE("a failed request's reset: the two circuits in turn, or together");
		for (bool together : {false, true}) {
			host->quirks2 =
			    together ? host->quirks2 | (1u << 19) : host->quirks2 & ~(1u << 19);
			reset_masks.clear();
			added = SDHCI_INT_TIMEOUT;
			EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1), -ETIMEDOUT);
			added = 0;
			const std::vector<u8> want =
			    together ? std::vector<u8>{0x06} : std::vector<u8>{0x02, 0x04};
			EXPECT_EQ(reset_masks, want);
		}
		host->quirks2 &= ~(1u << 19);
	}
	{
		SCOPED_TRACE("no resets without a card");
		host->quirks |= 1u << 2;
		model->set_inserted(false);
		pump();
		resets = 0;
		mmc_cmd cmd = {};
		cmd.opcode = 13;
		cmd.flags = MMC_RSP_R1;
		mmc_req mrq = {};
		mrq.cmd = &cmd;
		EXPECT_EQ(run(mrq), 1);
		EXPECT_EQ(cmd.error, -ENOMEDIUM);
		EXPECT_EQ(resets, 0u);
		host->quirks &= ~(1u << 2);
		model->set_inserted(true);
		pump();
	}
}

/*
 * Version-4 mode and 64-bit DMA over the model's version-4.10 controller
 * (capability bits 27 and 28): what set-up chooses, and what a two-block
 * read writes (HOST_CONTROL2's bits, the DMA select, the transfer mode,
 * the block count's register, the SDMA address in ADMA_ADDRESS) with the
 * image's bytes arriving. The ADMA buffers set-up allocates are moved into
 * the model's MEM2 (hosted coherent memory is out of the model's reach).
 */
struct v4_row {
	const char *name;
	bool v4_mode, adma, auto23;
	u32 quirks2;
	u32 adma_fault; /* this ADMA transfer's first fetch fails */
	/* What set-up chooses. */
	const char *dma;
	u32 desc_sz;
	/* What the read writes. */
	u16 ctrl2; /* HOST_CONTROL2 & 0x3800 */
	u8 select; /* HOST_CONTROL & 0x18 */
	u16 mode;
	bool block_count_32;
};

class SdhciVersion4 : public SdhciEngine, public ::testing::WithParamInterface<v4_row>
{
protected:
	static constexpr u32 ADMA_AT = MEM2 + 0x300000;

	/* The device the controller sits on, for its DMA masks. */
	void attach_device()
	{
		INIT_LIST_HEAD(&dev.devres_head);
		dev.dma_mask = &dev.coherent_dma_mask;
		dev.coherent_dma_mask = 0xffffffffu;
		host->mmc->parent = &dev;
	}
	/* The alignment buffer and descriptor table where the model's DMA reaches. */
	void move_adma_buffers()
	{
		u32 bytes = host->align_buffer_sz + host->adma_table_sz;
		dma_free_attrs(&dev, bytes, host->align_buffer, host->align_addr, 0);
		host->align_buffer = bus.ram(ADMA_AT, bytes);
		ASSERT_NE(host->align_buffer, nullptr);
		host->align_addr = ADMA_AT;
		host->adma_table = host->align_buffer + host->align_buffer_sz;
		host->adma_addr = ADMA_AT + host->align_buffer_sz;
	}
	void TearDown() override
	{
		if (host)
			host->mmc->parent = nullptr;
		SdhciEngine::TearDown();
	}

	/* A register word as the model holds it. */
	u32 reg32(unsigned offset)
	{
		u32 v = 0;
		EXPECT_TRUE(model->read(offset, 4, v));
		return v;
	}
	static std::string hex(u64 v)
	{
		char b[17];
		snprintf(b, sizeof(b), "%08llx", (unsigned long long)v);
		return b;
	}

	device dev{};
};

TEST_P(SdhciVersion4, SetUpAndRead)
{
	const v4_row &r = GetParam();
	sim::SdOptions opts;
	opts.v4 = true;
	opts.adma_fault_at = r.adma_fault;
	start(opts);
	attach_device();
	if (r.adma)
		host->quirks &= ~SDHCI_QUIRK_BROKEN_ADMA;
	host->quirks |= 1u << 28; /* auto CMD12 */
	host->quirks2 |= r.quirks2;
	if (r.v4_mode)
		sdhci_enable_v4_mode(host);
	set_up_host();
	EXPECT_EQ(host->version, 4u);
	EXPECT_STREQ(sdhci_dma_name(host), r.dma);
	if (r.adma) {
		EXPECT_EQ(host->desc_sz, r.desc_sz);
		EXPECT_EQ(host->adma_table_sz, 257 * r.desc_sz);
		move_adma_buffers();
	}
	EXPECT_EQ(sdhci_readw(host, SDHCI_HOST_CONTROL2) & SDHCI_CTRL2_V4_MODE,
		  r.v4_mode ? SDHCI_CTRL2_V4_MODE : 0);
	/* The PLL runs beside the internal and card clocks only in version-4 mode. */
	EXPECT_EQ(sdhci_readw(host, SDHCI_CLOCK_CONTROL) & 0xf, r.v4_mode ? 0xf : 0x7);
	card_to_transfer();
	modes.clear();
	transfer t;
	prepare(t, 18, 16, 2, false);
	mmc_cmd sbc = {};
	if (r.auto23) {
		sbc.opcode = 23;
		sbc.arg = 2;
		sbc.flags = MMC_RSP_R1;
		t.mrq.sbc = &sbc;
	}
	sdhci_writew(host, 5, SDHCI_BLOCK_COUNT); /* left from before: cleared for the 32-bit one */
	printk_capture cap;
	EXPECT_EQ(run(t.mrq), 1);
	EXPECT_EQ(sdhci_readw(host, SDHCI_HOST_CONTROL2) & 0x3800, r.ctrl2);
	EXPECT_EQ(sdhci_readb(host, SDHCI_HOST_CONTROL) & 0x18, r.select);
	/* A good transfer: the controller sent the stop (or the count) itself. */
	ASSERT_EQ(modes.size(), r.adma_fault ? 2u : 1u) << "a failed one is stopped by CMD12";
	EXPECT_EQ(modes[0], r.mode);
	EXPECT_EQ(reg32(SDHCI_BLOCK_SIZE) >> 16, r.block_count_32 ? 0u : 2u);
	if (r.block_count_32)
		EXPECT_EQ(reg32(SDHCI_32BIT_BLOCK_COUNT), 2u);
	if (r.adma_fault) {
		EXPECT_EQ(t.data.error, -EIO);
		/* The 64-bit dump: the pointer's high word, each descriptor's high address. */
		EXPECT_NE(cap.text().find("ADMA Ptr: 0x00000000" + hex(host->adma_addr)),
			  std::string::npos)
		    << cap.text();
		EXPECT_NE(cap.text().find(": DMA 0x00000000" + hex(BOUNCE_AT) + ", LEN 0x0400"),
			  std::string::npos)
		    << cap.text();
		return;
	}
	EXPECT_EQ(t.data.error, 0);
	EXPECT_EQ(t.cmd.error, 0);
	EXPECT_EQ(t.data.bytes_xfered, 1024u);
	std::vector<u8> got = contents(t);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 16 * 512));
	if (r.v4_mode && !r.adma && std::string(r.dma) == "DMA")
		EXPECT_EQ(reg32(SDHCI_ADMA_ADDRESS), BOUNCE_AT + 1024) << "SDMA's address there";
	/* The card is back in its transfer state: the next command finds it there. */
	u32 status = 0;
	EXPECT_EQ(command(13, rca << 16, MMC_RSP_R1, &status), 0);
	EXPECT_EQ((status >> 9) & 0xf, 4u);
}

std::string v4_name(const ::testing::TestParamInfo<v4_row> &info)
{
	return info.param.name;
}

/* Transfer mode: 0x01 DMA, 0x02 block count, 0x04/0x08 auto commands, 0x10 read, 0x20 multi. */
INSTANTIATE_TEST_SUITE_P(
    Rows, SdhciVersion4,
    ::testing::Values(
	v4_row{"V4SdmaBlockCount32", true, false, false, SDHCI_QUIRK2_32BIT_BLOCK_COUNT, 0, "DMA",
	       0, 0x3000, 0x00, 0x3f, true},
	v4_row{"V4SdmaBlockCount16", true, false, false, 0, 0, "DMA", 0, 0x3000, 0x00, 0x3f, false},
	v4_row{"V4AutoCmd23Selected", true, false, true, 0, 0, "DMA", 0, 0x3800, 0x00, 0x3f, false},
	v4_row{"V4No64BitDma", true, false, false, SDHCI_QUIRK2_NO_64BIT_DMA, 0, "DMA", 0, 0x1000,
	       0x00, 0x3f, false},
	v4_row{"SixtyFourBitWithoutV4NoSdma", false, false, false, 0, 0, "PIO", 0, 0x0000, 0x00,
	       0x36, false},
	v4_row{"Adma12ByteDescriptors", false, true, false, 0, 0, "ADMA 64-bit", 12, 0x0000, 0x18,
	       0x37, false},
	v4_row{"V4Adma16ByteDescriptors", true, true, false, 0, 0, "ADMA 64-bit", 16, 0x3000, 0x10,
	       0x3f, false},
	v4_row{"AdmaNo64BitDma", false, true, false, SDHCI_QUIRK2_NO_64BIT_DMA, 0, "ADMA", 8,
	       0x0000, 0x10, 0x37, false},
	v4_row{"Adma64BitErrorDump", false, true, false, 0, 1, "ADMA 64-bit", 12, 0x0000, 0x18,
	       0x37, false}),
    v4_name);

/* The platform layer's rows: a controller node's properties into quirk words. */
TEST(SdhciPlatform, PropertiesIntoQuirks)
{
	struct row {
		const char *what;
		const char *property; /* present, or "name=value" */
		u32 quirks, quirks2;
	} rows[] = {
	    {"bus-width 4, nothing else", "bus-width=4", 0, 0},
	    {"bus-width 1", "bus-width=1", 0x400000, 0},
	    {"1-bit only", "sdhci,1-bit-only", 0x400000, 0},
	    {"auto CMD12", "sdhci,auto-cmd12", 0x10000000, 0},
	    {"inverted write protect", "sdhci,wp-inverted", 0x10000, 0},
	    {"inverted write protect, without the prefix", "wp-inverted", 0x10000, 0},
	    {"broken card detection", "broken-cd", 0x8000, 0},
	    {"no 1.8 V", "no-1-8-v", 0, 0x4},
	    {"broken DMA", "compatible=fsl,p2020-rev1-esdhc", 0x20, 0},
	    {"broken time-out value", "compatible=fsl,p1010-esdhc", 0x1000, 0},
	    {"the console's", "compatible=nintendo,hollywood-sdhci", 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::string prop = r.property, value;
		size_t eq = prop.find('=');
		if (eq != std::string::npos) {
			value = prop.substr(eq + 1);
			prop.resize(eq);
		}
		blob b;
		b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
		b.begin("sdhci@d070000");
		if (prop == "bus-width")
			b.cells("bus-width", {u32(std::stoul(value))});
		else if (prop == "compatible")
			b.str("compatible", value.c_str());
		else
			b.raw(prop.c_str(), nullptr, 0);
		b.end().end();
		test_tree t(b.finish());
		platform_device pdev = {};
		pdev.dev.of_node = t.path("/sdhci@d070000");
		std::vector<unsigned long long> area(sizeof(sdhci_host_state) / 8 + 1, 0);
		auto *host = reinterpret_cast<sdhci_host_state *>(area.data());
		sdhci_pltfm_read_properties(&pdev, host);
		EXPECT_EQ(host->quirks, r.quirks);
		EXPECT_EQ(host->quirks2, r.quirks2);
	}
}

} // namespace
