/*
 * The disk driver's rules: names and numbers, the CDB choice of reads and
 * writes, the last-sector cut, residue rounding, good bytes before a
 * medium error, and the capacity answers.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <norva/sd.h>

namespace
{

// Calls the disk driver's rule functions directly with made-up input, so no disk, bus or
// registered device is needed. Most tests walk a table of inputs and expected results; the CDB
// test also compares whole command blocks byte by byte, and the capacity test chains two functions
// on one record. The tests share no state and can run in any order. Failing answers are checked as
// well: a negative error for a name or command that can't be built, zero for a capacity or byte
// count that can't be given.
TEST(SdNames, IndexToNameAndNumbers)
{
	// Letters count without a zero digit: 26 one-letter names, then 676 two-letter ones, so index
	// 26 starts "aa", 701 is "zz" and 702 needs a third letter.
	struct {
		unsigned index;
		const char *name;
	} rows[] = {{0, "sda"}, {25, "sdz"}, {26, "sdaa"}, {701, "sdzz"}, {702, "sdaaa"}};
	for (const auto &r : rows) {
		char name[32];
		ASSERT_EQ(sd_format_disk_name("sd", r.index, name, sizeof(name)), 0);
		EXPECT_STREQ(name, r.name);
	}
	char small[5]; /* "sd", two letters and the terminator */
	EXPECT_EQ(sd_format_disk_name("sd", 702, small, sizeof(small)), -EINVAL);
	EXPECT_EQ(sd_format_disk_name("sd", 701, small, sizeof(small)), 0);
	EXPECT_STREQ(small, "sdzz");

	// A disk takes 16 minors and a major holds 16 disks, so index 127 is slot 15 of the eighth
	// major: 71, minor 15 * 16 = 240. After 256 disks the majors repeat with minors from 256, so
	// 272 gives 65 and 256.
	struct {
		unsigned index, major, minor;
	} numbers[] = {
	    {0, 8, 0},     {1, 8, 16},      {15, 8, 240},  {16, 65, 0},    {127, 71, 240},
	    {128, 128, 0}, {255, 135, 240}, {256, 8, 256}, {272, 65, 256},
	};
	for (const auto &n : numbers) {
		EXPECT_EQ(sd_block_major(n.index), n.major) << n.index;
		EXPECT_EQ(sd_first_minor(n.index), n.minor) << n.index;
	}
}

TEST(SdCommands, CdbChoice)
{
	scsi_device six = {};
	scsi_device ten = {};
	ten.bits = sdev_bit_use_10_for_rw;
	scsi_device sixteen = {};
	sixteen.bits = sdev_bit_use_16_for_rw;
	u8 cdb[32];
	// A zero count is refused on the 6-byte drive because READ(6) takes 0 to mean 256 blocks. The
	// count 0x10000 no longer fits the 16-bit field of READ(10), so even the 10-byte drive gets a
	// 16-byte command.
	struct {
		const scsi_device *dev;
		u64 lba;
		u32 blocks;
		bool write, fua;
		int length;
		u8 opcode;
	} rows[] = {
	    {&six, 0, 300, false, false, 10, 0x28}, /* 300 blocks need READ(10) */
	    {&six, 0, 8, false, false, 6, 0x08},
	    {&six, 0x200000, 8, true, false, 10, 0x2a}, /* LBA beyond 21 bits */
	    {&six, 0, 8, true, true, -EIO, 0},          /* FUA on a 6-byte drive */
	    {&six, 0, 0, false, false, -EIO, 0},
	    {&ten, 5, 8, false, false, 10, 0x28},
	    {&ten, 5, 0x10000, false, false, 16, 0x88},
	    {&sixteen, 5, 8, true, true, 16, 0x8a},
	};
	for (const auto &r : rows) {
		sd_rw_request rq = {};
		rq.lba = r.lba;
		rq.blocks = r.blocks;
		rq.write = r.write;
		rq.fua = r.fua;
		memset(cdb, 0, sizeof(cdb));
		int len = sd_rw_cdb_build(r.dev, &rq, cdb);
		EXPECT_EQ(len, r.length) << r.lba << "/" << r.blocks;
		if (len > 0)
			EXPECT_EQ(cdb[0], r.opcode);
	}

	sd_rw_request rq = {};
	rq.lba = 0x123456;
	rq.blocks = 300;
	rq.fua = true;
	rq.write = true;
	memset(cdb, 0, sizeof(cdb));
	ASSERT_EQ(sd_rw_cdb_build(&ten, &rq, cdb), 10);
	// Byte 1 carries the FUA bit 0x08, bytes 2-5 the LBA and bytes 7-8 the count, high byte first:
	// 300 is 0x012c.
	const u8 want10[10] = {0x2a, 0x08, 0x00, 0x12, 0x34, 0x56, 0, 0x01, 0x2c, 0};
	EXPECT_EQ(memcmp(cdb, want10, 10), 0);

	rq = {};
	rq.lba = 0x1234;
	rq.blocks = 3;
	memset(cdb, 0, sizeof(cdb));
	ASSERT_EQ(sd_rw_cdb_build(&six, &rq, cdb), 6);
	// The 21-bit LBA fills the low bits of byte 1 and bytes 2-3; the count is the single byte 4.
	const u8 want6[6] = {0x08, 0x00, 0x12, 0x34, 3, 0};
	EXPECT_EQ(memcmp(cdb, want6, 6), 0);

	rq = {};
	rq.lba = 0x100000000ull;
	rq.blocks = 0x20000;
	memset(cdb, 0, sizeof(cdb));
	ASSERT_EQ(sd_rw_cdb_build(&sixteen, &rq, cdb), 16);
	// The LBA takes bytes 2-9, so 2^32 sets byte 5; the count takes bytes 10-13, so 0x20000 sets
	// byte 11 to 2.
	const u8 want16[16] = {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(cdb, want16, 16), 0);
}

TEST(SdCommands, LastSectorCuts)
{
	// The threshold lies 8 sectors before the end, here at 992. A request from 990 is cut to the 2
	// sectors before it, and one that starts past it, at 995, goes one sector at a time.
	EXPECT_EQ(sd_last_sector_cut(1000, 990, 4), 2u);
	EXPECT_EQ(sd_last_sector_cut(1000, 995, 4), 1u);
	EXPECT_EQ(sd_last_sector_cut(1000, 980, 4), 4u);
	EXPECT_EQ(sd_last_sector_cut(1000, 995, 1), 1u);
	EXPECT_EQ(sd_last_sector_cut(1000, 988, 4), 4u) << "ends at the threshold";
}

TEST(SdCompletion, ResidueAndGoodBytes)
{
	EXPECT_EQ(sd_round_residue(100, 4096, 512), 512u);
	EXPECT_EQ(sd_round_residue(512, 4096, 512), 512u);
	EXPECT_EQ(sd_round_residue(4000, 4096, 4096), 4096u);
	EXPECT_EQ(sd_round_residue(100, 300, 512), 300u) << "at most the data length";

	/* MEDIUM ERROR at the LBA three blocks into a transfer from LBA 100. */
	u8 sense[18] = {0xf0, 0, 0x03, 0, 0, 0, 103, 0x0a, 0, 0, 0, 0, 0x11, 0};
	// Bit 7 of sense byte 0 marks the information field (bytes 3-6) as valid; it holds LBA 103, so
	// blocks 100-102 are good.
	EXPECT_EQ(sd_good_bytes_before_error(sense, 18, 100, 8 * 512, 0, 512), 3u * 512);
	EXPECT_EQ(sd_good_bytes_before_error(sense, 18, 100, 8 * 512, 6 * 512, 512), 2u * 512)
	    << "less the residue";
	EXPECT_EQ(sd_good_bytes_before_error(sense, 18, 104, 8 * 512, 0, 512), 0u)
	    << "before start";
	EXPECT_EQ(sd_good_bytes_before_error(sense, 18, 90, 8 * 512, 0, 512), 0u) << "past the end";
	EXPECT_EQ(sd_good_bytes_before_error(sense, 18, 100, 512, 0, 512), 0u) << "one block";
	// 0x70 clears the valid bit, so the LBA in the sense data no longer counts.
	sense[0] = 0x70;
	EXPECT_EQ(sd_good_bytes_before_error(sense, 18, 100, 8 * 512, 0, 512), 0u) << "no info";
}

TEST(SdCapacity, Answers)
{
	struct {
		u32 lba, size;
		bool no_rc16;
		u64 blocks;
		u32 block_size;
		bool use_16;
	} rows[] = {
	    {0xffffffff, 512, false, 0x100000000ull, 512, true}, /* 2^32 blocks */
	    {0xffffffff, 512, true, 0, 512, false},              /* a reader without RC16 */
	    {2047, 0, false, 2048, 512, false},                  /* size 0 means 512 */
	    {2047, 520, false, 0, 512, false},                   /* 520 is refused */
	    {2047, 4096, false, 2048, 4096, false},
	};
	// READ CAPACITY(10) reports the last LBA, so the block count is one more: 2047 gives 2048.
	for (const auto &r : rows) {
		u8 answer[8];
		for (int i = 0; i < 4; i++) {
			answer[i] = u8(r.lba >> (24 - 8 * i));
			answer[4 + i] = u8(r.size >> (24 - 8 * i));
		}
		sd_capacity c = {};
		sd_capacity_from_rc10(answer, r.no_rc16, &c);
		// Checked before the block-size check runs on the same record, so this is the choice made
		// from the answer alone.
		EXPECT_EQ(c.use_16, r.use_16);
		sd_capacity_check_block_size(&c);
		EXPECT_EQ(c.blocks, r.blocks) << r.lba << "/" << r.size;
		EXPECT_EQ(c.block_size, r.block_size);
	}
	// Bytes 0-7 hold the last LBA (2^32), bytes 8-11 the block size (0x200), and the low four bits
	// of byte 13 the exponent: 512 << 3 gives 4096-byte physical blocks.
	u8 rc16[32] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 3};
	sd_capacity c = {};
	sd_capacity_from_rc16(rc16, &c);
	EXPECT_EQ(c.blocks, 0x100000001ull);
	EXPECT_EQ(c.block_size, 512u);
	EXPECT_EQ(c.physical_block_size, 4096u);
}

} // namespace
