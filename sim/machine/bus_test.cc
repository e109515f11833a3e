// The bus's reports of unbacked accesses: once per address and direction,
// and a bounded number of them however many addresses a guest strays to.
#include <gtest/gtest.h>

#include <string>

#include "machine/bus.h"

namespace sim
{
namespace
{

unsigned lines_of(const std::string &s)
{
	unsigned n = 0;
	for (char ch : s)
		n += ch == '\n';
	return n;
}

TEST(BusUnbacked, ReportedOncePerAddressAndDirection)
{
	Bus bus;
	uint32_t v;
	testing::internal::CaptureStderr();
	for (int k = 0; k < 3; k++) {
		EXPECT_FALSE(bus.mmio_read(0x0c000000, 4, v));
		EXPECT_FALSE(bus.mmio_write(0x0c000000, 2, 1));
	}
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(lines_of(err), 2u) << err;
	EXPECT_NE(err.find("4-byte read of unbacked physical address 0x0c000000"),
		  std::string::npos);
	EXPECT_NE(err.find("2-byte write of unbacked physical address 0x0c000000"),
		  std::string::npos);
	EXPECT_EQ(bus.unbacked_count(), 6u);
}

TEST(BusUnbacked, LogIsBounded)
{
	Bus bus;
	uint32_t v;
	constexpr uint32_t N = 100000;
	testing::internal::CaptureStderr();
	for (uint32_t k = 0; k < N; k++)
		EXPECT_FALSE(bus.mmio_read(0x20000000 + 4 * k, 4, v));
	// Addresses reported before the limit stay reported once.
	EXPECT_FALSE(bus.mmio_read(0x20000000, 4, v));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(lines_of(err), Bus::UNBACKED_REPORTS + 1) << err.substr(0, 400);
	EXPECT_NE(err.find("no further reports"), std::string::npos);
	EXPECT_EQ(bus.unbacked_count(), uint64_t(N) + 1);
}

} // namespace
} // namespace sim
