/*
 * Multiple-mount protection and lazy initialisation on the host: the
 * sequence a mounted node writes after each value (never one of the two
 * marks, wrapping to 1), the wait of a mounting node on a block in use,
 * the block's checksum position, and the pause after each zeroed table.
 */
#include "ext4.h"

#include <gtest/gtest.h>

#include <norva/crc32c.h>
#include <norva/jiffies.h>

namespace
{

TEST(MultiMountProtection, SequenceWrapsBeforeTheMarks)
{
	struct {
		u32 seq, next;
	} cases[] = {{0, 1},
		     {1, 2},
		     {0xE24D4D4Eu, 0xE24D4D4Fu},
		     {0xE24D4D4Fu, 1},
		     /* A mark read back never leads to a mark. */
		     {EXT4_MMP_SEQ_FSCK, 1},
		     {EXT4_MMP_SEQ_CLEAN, 1}};
	for (auto &c : cases) {
		u32 got = ext4_mmp_next_seq(c.seq);
		EXPECT_EQ(got, c.next) << std::hex << c.seq;
		EXPECT_NE(got, EXT4_MMP_SEQ_FSCK);
		EXPECT_NE(got, EXT4_MMP_SEQ_CLEAN);
	}
}

TEST(MultiMountProtection, WaitOfAMountingNode)
{
	struct {
		u32 block_check, sb_interval, wait;
	} cases[] = {
	    {100, 5, 160}, /* min(201, 160) */
	    {0, 0, 11},    /* the 5 s floor: min(11, 65) */
	    {5, 5, 11},    {30, 5, 61}, {60, 5, 120}, {3, 300, 360},
	};
	for (auto &c : cases)
		EXPECT_EQ(ext4_mmp_wait_seconds(c.block_check, c.sb_interval), c.wait)
		    << c.block_check << " " << c.sb_interval;
}

TEST(MultiMountProtection, ChecksumCoversAllButItsOwnField)
{
	ext4_fs_info s{};
	s.csum_seed = 0x12345678;
	ext4_disk_mmp m{};
	m.magic = cpu_to_le32(EXT4_MMP_MAGIC);
	m.seq = cpu_to_le32(42);
	u32 before = ext4_mmp_csum(&s, &m);
	EXPECT_EQ(before, crc32c(0x12345678, &m, 0x3FC));
	m.checksum = cpu_to_le32(0xdeadbeef);
	EXPECT_EQ(ext4_mmp_csum(&s, &m), before);
	m.reserved[225] = cpu_to_le32(1);
	EXPECT_NE(ext4_mmp_csum(&s, &m), before);
}

TEST(LazyInit, PauseIsTheFirstTableTimesTheMultiplier)
{
	struct {
		u64 ns;
		u32 mult;
		unsigned long jiffies;
	} cases[] = {
	    {1000000, 10, 10}, /* 1 ms a table: 10 ms between tables */
	    {2500000, 10, 25},    {1000000, 1, 1},
	    {50000000, 20, 1000}, {0, 10, 0}, /* nothing measured yet */
	};
	static_assert(HZ == 1000);
	for (auto &c : cases)
		EXPECT_EQ(ext4_li_pause(c.ns, c.mult), c.jiffies) << c.ns << " " << c.mult;
}

} // namespace
