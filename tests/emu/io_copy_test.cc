// The device-memory copies and repeated transfers on hosted fake registers
// (the order and width of every access), and the page copy.
#include <asm/host_mmio.h>
#include <asm/io_copy.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

constexpr uintptr_t DEV = 0x0d800000;

struct Access {
	uintptr_t addr;
	unsigned size;
	bool write;
};

// Copies the global log into values of its own, so accesses logged later don't change what a
// caller compares.
std::vector<Access> log_accesses()
{
	std::vector<Access> out;
	for (size_t i = 0; i < host_mmio_log_count(); i++) {
		const host_mmio_access *a = host_mmio_log_entry(i);
		out.push_back({a->addr, a->size, a->write});
	}
	return out;
}

struct IoCopy : ::testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(host_mmio_register(DEV, 0x100, nullptr, nullptr), 0);
		// expect_accesses compares the entire log, so each test must start from an empty one.
		host_mmio_log_clear();
	}
	void TearDown() override { host_mmio_unregister(DEV); }
	volatile void *dev(uintptr_t off) { return reinterpret_cast<volatile void *>(DEV + off); }
};

void expect_accesses(const std::vector<Access> &want)
{
	std::vector<Access> got = log_accesses();
	// Stops before the loop on a length mismatch, because a shorter log would be indexed past its
	// end. The assertion leaves only this helper; the calling test goes on.
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(got[i].addr, want[i].addr) << i;
		EXPECT_EQ(got[i].size, want[i].size) << i;
		EXPECT_EQ(got[i].write, want[i].write) << i;
	}
}

TEST_F(IoCopy, FromIoAlignsWithBytesThenWordsThenBytes)
{
	alignas(4) u8 buf[16] = {};
	host_mmio_poke(DEV + 0x12, 1, 0x11);
	host_mmio_poke(DEV + 0x13, 1, 0x22);
	host_mmio_poke(DEV + 0x18, 1, 0x77);
	// The pokes that seed the registers must not count as accesses made by the copy.
	host_mmio_log_clear();
	// Both addresses 2 modulo 4, 7 bytes: 2 bytes, a word, a byte.
	_memcpy_fromio(buf + 2, dev(0x12), 7);
	expect_accesses({{DEV + 0x12, 1, false},
			 {DEV + 0x13, 1, false},
			 {DEV + 0x14, 4, false},
			 {DEV + 0x18, 1, false}});
	EXPECT_EQ(buf[2], 0x11);
	EXPECT_EQ(buf[3], 0x22);
	EXPECT_EQ(buf[8], 0x77);
	// Seven bytes from buf + 2 end at buf[8], so buf[9] is the first byte that must stay
	// untouched.
	EXPECT_EQ(buf[9], 0);
}

TEST_F(IoCopy, ToIoUsesTheSamePhases)
{
	// The alignment makes buf + 1 and 0x21 both 1 modulo 4: 3 bytes reach 0x24, a word reaches
	// 0x28 and the eighth byte is left over.
	alignas(4) u8 buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	_memcpy_toio(dev(0x21), buf + 1, 8);
	expect_accesses({{DEV + 0x21, 1, true},
			 {DEV + 0x22, 1, true},
			 {DEV + 0x23, 1, true},
			 {DEV + 0x24, 4, true},
			 {DEV + 0x28, 1, true}});
	EXPECT_EQ(host_mmio_peek(DEV + 0x21, 1), 2u);
	EXPECT_EQ(host_mmio_peek(DEV + 0x28, 1), 9u);
}

TEST_F(IoCopy, RepeatedTransfersStayOnOneRegister)
{
	u16 buf[4] = {0x1111, 0x2222, 0x3333, 0x4444};
	// A count of zero or below must touch neither the register nor the buffer.
	ppc_ins16(static_cast<volatile u16 *>(dev(0x40)), buf, 0);
	ppc_ins16(static_cast<volatile u16 *>(dev(0x40)), buf, -1);
	EXPECT_EQ(host_mmio_log_count(), 0u);
	EXPECT_EQ(buf[0], 0x1111);

	host_mmio_poke(DEV + 0x44, 1, 0x5a);
	host_mmio_log_clear();
	ppc_outs16(static_cast<volatile u16 *>(dev(0x40)), buf, 3);
	u8 bytes[3] = {};
	ppc_ins8(static_cast<volatile u8 *>(dev(0x44)), bytes, 3);
	expect_accesses({{DEV + 0x40, 2, true},
			 {DEV + 0x40, 2, true},
			 {DEV + 0x40, 2, true},
			 {DEV + 0x44, 1, false},
			 {DEV + 0x44, 1, false},
			 {DEV + 0x44, 1, false}});
	// The register holds the last value written: count 3 ends at buf[2], and buf[3] is not sent.
	EXPECT_EQ(host_mmio_peek(DEV + 0x40, 2), 0x3333u);
	EXPECT_EQ(bytes[0], 0x5a);
	EXPECT_EQ(bytes[2], 0x5a);
}

TEST(CopyPage, EqualsMemcpyAndRefusesAnUnalignedDestination)
{
	alignas(4096) static u8 src[4096], dst[4096 + 64];
	// 13 is odd, so 256 neighbouring bytes all differ and a copy shifted by a few bytes can't
	// compare equal.
	for (unsigned i = 0; i < sizeof(src); i++)
		src[i] = u8(i * 13 + 5);
	memset(dst, 0xee, sizeof(dst));
	copy_page(dst, src);
	EXPECT_EQ(memcmp(dst, src, 4096), 0);
	EXPECT_EQ(dst[4096], 0xee);
	EXPECT_DEATH(copy_page(dst + 4, src), "");
}

TEST(CopyPage, ClearZeroesOnePageOnlyAndRefusesAnUnalignedOne)
{
	alignas(32) static u8 page_buf[4096 + 64];
	memset(page_buf, 0xa5, sizeof(page_buf));
	// 32-byte alignment is enough here, the start of a page is not required; + 8 below is refused.
	// Bytes 31 and 4128 are the guards on either side.
	clear_page(page_buf + 32);
	EXPECT_EQ(page_buf[31], 0xa5);
	for (unsigned i = 32; i < 32 + 4096; i++)
		ASSERT_EQ(page_buf[i], 0) << i;
	EXPECT_EQ(page_buf[32 + 4096], 0xa5);
	EXPECT_DEATH(clear_page(page_buf + 8), "");
}

} // namespace
