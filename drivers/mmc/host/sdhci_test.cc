/*
 * The SD host controller core's clock divider and ADMA2 descriptor tables,
 * and the console glue's register accessors against the simulator's model
 * of the controller: every access reaching the bus is an aligned 32-bit
 * one, narrow writes leave the rest of their word as it was, and
 * TRANSFER_MODE only reaches the bus in the word written for COMMAND; and
 * the data time-out's count and software time-out.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include <asm/host_mmio.h>
#include <norva/gfp.h>
#include <norva/mmc.h>
#include <norva/scatterlist.h>
#include <norva/sdhci.h>

#include "../../../lib/test_page_memory.h"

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
		static bool memory = test_page_memory_set_up(256, 0);
		ASSERT_TRUE(memory);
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

} // namespace
