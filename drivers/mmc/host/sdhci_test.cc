/*
 * The SD host controller core's clock divider, and the console glue's
 * register accessors against the simulator's model of the controller: every
 * access reaching the bus is an aligned 32-bit one, narrow writes leave the
 * rest of their word as it was, and TRANSFER_MODE only reaches the bus in
 * the word written for COMMAND.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include <asm/host_mmio.h>
#include <norva/sdhci.h>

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

} // namespace
