/*
 * The checksums and the user copy under them: a partial sum of one byte,
 * odd and even copy-and-sum destinations folding alike, a copy whose
 * tenth source byte faults, and the IPv6 pseudo-header sum.
 */
#include <cstring>

#include <gtest/gtest.h>

#include <asm/checksum.h>
#include <asm/host_user_memory.h>
#include <norva/user_copy.h>

namespace
{

TEST(Checksum, PartialSumOfOneByteSitsInTheHighHalf)
{
	const unsigned char byte[1] = {0xab};
	EXPECT_EQ(__csum_partial(byte, 1, 0), 0xab00u);
	alignas(4) const unsigned char words[8] = {0x12, 0x34, 0x56, 0x78, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(__csum_partial(words, 8, 0), 0x12345678u) << "the carry wraps around";
	EXPECT_EQ(__csum_partial(words + 2, 6, 0), 0x5678u) << "a leading halfword at 2 mod 4";
}

TEST(Checksum, OddAndEvenDestinationsFoldAlike)
{
	unsigned char src[61];
	for (unsigned i = 0; i < sizeof(src); i++)
		src[i] = static_cast<unsigned char>(i * 37 + 5);
	alignas(32) unsigned char dst[80];
	u32 even = ppc_csum_partial_copy(src, dst, sizeof(src));
	EXPECT_EQ(memcmp(dst, src, sizeof(src)), 0);
	u32 odd = ppc_csum_partial_copy(src, dst + 1, sizeof(src));
	EXPECT_EQ(memcmp(dst + 1, src, sizeof(src)), 0);
	EXPECT_NE(even, 0u);
	EXPECT_EQ(csum_fold_partial(even), csum_fold_partial(odd));
	EXPECT_EQ(csum_fold_partial(even),
		  csum_fold_partial(__csum_partial(src, sizeof(src), 0xffffffffu)));
}

TEST(Checksum, AFaultingCopyGivesZeroAndTheShortCount)
{
	char *user = host_user_space_enter();
	memset(user, 0x11, 64);
	host_user_fault_add(user + 9, 4096);
	char buf[32] = {};
	EXPECT_EQ(ppc_copy_tofrom_user(buf, user, 20), 20u - 9);
	EXPECT_EQ(buf[8], 0x11);
	EXPECT_EQ(ppc_csum_partial_copy(user, buf, 20), 0u);
	host_user_space_leave();
}

TEST(Checksum, Ipv6PseudoHeader)
{
	/* Address words summing to all ones, length 8, protocol 17: the sum folds to 0x19. */
	const unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8};
	const unsigned char b[16] = {0xdf, 0xfe, 0xf2, 0x47};
	EXPECT_EQ(csum_ipv6_magic(a, b, 8, 17, 0), 0xffe6);
}

} // namespace
