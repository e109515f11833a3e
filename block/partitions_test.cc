/*
 * Partition scanning on the host: disks over images in memory are added
 * through the disk layer, which reads their tables (MS-DOS with extended
 * chains, GPT, Mac); then the scan's message, the partitions it made, their
 * metadata, and the partition requests (add, delete, resize, rescan).
 */
#include "image_disk_fixture.h"

namespace
{

constexpr size_t MiB = 1 << 20;

// Sets the global option for one scope. The destructor clears it, so a failed assertion that
// leaves the test early cannot carry it into the next one.
struct ForceGpt {
	explicit ForceGpt(bool on) { force_gpt = on; }
	~ForceGpt() { force_gpt = false; }
};

/* The layout of tda: p1, p2, an extended p3 with two logicals (p5, p6). */
void put_tda_layout(image_disk &d)
{
	// The three entries tile the disk without gaps: 2048 + 16384 = 18432, 18432 + 8192 = 26624,
	// and the extended one runs to sector 65536, the end of 32 MiB.
	put_dos_table(
	    d.at(0),
	    {{0, 0x83, 2048, 16384}, {0, 0x83, 18432, 8192}, {0, 0x05, 26624, 65536 - 26624}},
	    0x4e4f5256);
	/* The first EBR: a logical of 8192 after a 2048 gap, then the link to the next EBR. */
	put_dos_table(d.at(26624ull * 512),
		      {{0, 0x83, 2048, 8192}, {0, 0x05, 10240, 65536 - 36864}});
	// This record sits at 26624 + 10240 = 36864, where the link above points. Its logical starts
	// 2048 further on, at 38912, and fills the rest of the disk.
	put_dos_table(d.at(36864ull * 512), {{0, 0x83, 2048, 65536 - 38912}});
}

// Covers both bases used in a chain: p5 is relative to its own record (26624 + 2048 = 28672),
// while the second record is found relative to the extended partition.
TEST(PartitionScan, DosTableWithLogicals)
{
	image_disk d;
	d.make("tda", 32 * MiB);
	put_tda_layout(d);
	printk_capture cap;
	ASSERT_EQ(d.add(), 0);
	EXPECT_TRUE(cap.contains(" tda: tda1 tda2 tda3 < tda5 tda6 >\n")) << cap.text();
	EXPECT_EQ(d.extent(1), "2048+16384");
	EXPECT_EQ(d.extent(2), "18432+8192");
	EXPECT_EQ(d.extent(3), "26624+2"); /* the extended partition as one 1 KiB block */
	// The unused fourth slot keeps its number, so the logicals still begin at 5.
	EXPECT_EQ(d.extent(4), "none");
	EXPECT_EQ(d.extent(5), "28672+8192");
	EXPECT_EQ(d.extent(6), "38912+26624");
	EXPECT_STREQ(d.part(2)->meta->uuid, "4e4f5256-02");
	EXPECT_STREQ(d.part(6)->meta->uuid, "4e4f5256-06");
	EXPECT_EQ(d.part(5)->devnum, dev_make(8, 5));
}

TEST(PartitionScan, GptTableWithNames)
{
	image_disk d;
	d.make("tdb", 16 * MiB, 512, 8, 16);
	put_gpt(d, 512,
		{{2048, 10239, "alpha", 1}, {10240, 18431, "beta", 2}, {18432, 26623, "gamma", 3}});
	printk_capture cap;
	ASSERT_EQ(d.add(), 0);
	EXPECT_TRUE(cap.contains(" tdb: tdb1 tdb2 tdb3\n")) << cap.text();
	// A "GPT:" line would come from compare_headers, so its absence shows that the primary and the
	// backup agree.
	EXPECT_FALSE(cap.contains("GPT:")) << cap.text();
	// The table gives 10239 and 18431 as inclusive ends, so p2 has 18431 - 10240 + 1 = 8192
	// sectors.
	EXPECT_EQ(d.extent(2), "10240+8192");
	EXPECT_STREQ(d.part(2)->meta->uuid, "4e4f5256-0002-4000-8000-000000000002");
	EXPECT_STREQ(d.part(2)->meta->volname, "beta");
	// The disk starts at minor 16, so partition 3 gets 16 + 3 = 19.
	EXPECT_EQ(d.part(3)->devnum, dev_make(8, 19));
}

/* Disks whose table decides what the scan finds: the message and the extents of p1-p6. */
struct scan_case {
	const char *what;
	size_t bytes;
	u32 lbs;
	bool force;
	void (*build)(image_disk &d);
	const char *message; /* printed, or null for nothing printed */
	const char *extents; /* p1..p6 */
};

// Flips one bit in the first signature byte of the header at LBA 1, leaving the backup as it was.
void corrupt_primary(image_disk &d)
{
	put_gpt(d, 512, {{2048, 4095, "one", 1}});
	d.at(512)[0] ^= 1;
}

const scan_case scan_cases[] = {
    {"a broken primary GPT is not read without the option", 4 * MiB, 512, false, corrupt_primary,
     nullptr, "none none none none none none"},
    {"with \"gpt\" the backup at the last block stands in", 4 * MiB, 512, true, corrupt_primary,
     "Primary GPT is invalid, using alternate GPT.", "2048+2048 none none none none none"},
    {"a hybrid record (0xEE and 0x83) is read as GPT", 4 * MiB, 512, false,
     [](image_disk &d) {
	     // Both tables describe the same range, so the number tells them apart: GPT yields x1,
	     // while the MS-DOS entry sits in the second slot and would be x2.
	     put_gpt(d, 512, {{2048, 4095, "one", 1}});
	     u8 *e = d.at(0x1be + 16);
	     e[4] = 0x83;
	     put_unaligned_le32(2048, e + 8);
	     put_unaligned_le32(2048, e + 12);
     },
     " x: x1\n", "2048+2048 none none none none none"},
    {"an inverted GPT entry leaves its number free", 4 * MiB, 512, false,
     [](image_disk &d) {
	     // The second entry ends before it starts and is skipped, yet the third still becomes x3.
	     put_gpt(d, 512, {{2048, 4095, "a", 1}, {6000, 5000, "b", 2}, {6144, 7167, "c", 3}});
     },
     " x: x1 x3\n", "2048+2048 none 6144+1024 none none none"},
    {"a second entry with boot indicator 0x01 rejects the table", 4 * MiB, 512, false,
     [](image_disk &d) {
	     // The first entry is valid, so this shows that one bad boot byte refuses the whole table.
	     // The FAT exception cannot apply, as it is tried for the first slot only.
	     put_dos_table(d.at(0), {{0, 0x83, 2048, 100}, {0x01, 0x83, 4096, 100}});
     },
     nullptr, "none none none none none none"},
    {"a FAT stick without a table is recognised with no partitions", 4 * MiB, 512, false,
     [](image_disk &d) {
	     u8 *s = d.at(0);
	     // 0x12 is not a legal boot byte, which leads the probe to the FAT test; the reserved
	     // count 32, the FAT count 2 and media byte 0xf8 then satisfy it.
	     s[0x1be] = 0x12; /* boot code where the first entry would be */
	     s[14] = 32;
	     s[16] = 2;
	     s[21] = 0xf8;
	     s[510] = 0x55;
	     s[511] = 0xaa;
     },
     " x:\n", "none none none none none none"},
    {"an extended chain that links to itself ends", 4 * MiB, 512, false,
     [](image_disk &d) {
	     put_dos_table(d.at(0), {{0, 0x05, 2048, 4096}});
	     // A link of 0 leads back to the extended partition's own start at 2048. No pass finds
	     // data, so the walk stops at EXTENDED_LINK_LIMIT.
	     put_dos_table(d.at(2048 * 512), {{0, 0x05, 0, 4096}});
     },
     " x: x1 < >\n", "2048+2 none none none none none"},
    {"4096-byte blocks scale MS-DOS numbers to 512-byte sectors", 4 * MiB, 4096, false,
     [](image_disk &d) {
	     // Each block is 8 sectors: 256 * 8 = 2048 and 512 * 8 = 4096.
	     put_dos_table(d.at(0), {{0, 0x83, 256, 512}});
     },
     " x: x1\n", "2048+4096 none none none none none"},
    {"a Mac map with 2048-byte blocks", 4 * MiB, 512, false,
     [](image_disk &d) {
	     u8 *s = d.at(0);
	     // The bytes 0x08 0x00 give a block size of 2048, so entry n lies at byte n * 2048.
	     s[0] = 0x45, s[1] = 0x52, s[2] = 0x08, s[3] = 0x00;
	     for (u32 n = 1; n <= 2; n++) {
		     u8 *e = d.at(n * 2048);
		     e[0] = 0x50, e[1] = 0x4d;
		     e[7] = 2;           /* map entries */
		     // Start and length are in 2048-byte blocks, 4 sectors each: entry 1 gives 40+20 and
		     // entry 2 gives 80+20.
		     e[11] = u8(n * 10); /* start block */
		     e[15] = 5;          /* block count */
	     }
     },
     " x: [mac] x1 x2\n", "40+20 80+20 none none none none"},
    {"a partition past the end is cut to the capacity", 4 * MiB, 512, false,
     [](image_disk &d) {
	     // 4 MiB is 8192 sectors, so the first partition keeps 8192 - 2048 = 6144 of its 100000.
	     // The second starts at 9000, past the end, and is dropped.
	     put_dos_table(d.at(0), {{0, 0x83, 2048, 100000}, {0, 0x83, 9000, 16}});
     },
     "x: p1 size 100000 extends beyond EOD, truncated", "2048+6144 none none none none none"},
    {"a partition starting past the end is skipped", 4 * MiB, 512, false,
     [](image_disk &d) {
	     put_dos_table(d.at(0), {{0, 0x83, 2048, 16}, {0, 0x83, 9000, 16}});
     },
     "x: p2 start 9000 is beyond EOD, truncated", "2048+16 none none none none none"},
    {"a table nobody knows prints nothing", 4 * MiB, 512, false, [](image_disk &) {}, nullptr,
     "none none none none none none"},
};

class ScanCases : public ::testing::TestWithParam<scan_case>
{
};

TEST_P(ScanCases, FindsWhatTheTableSays)
{
	const scan_case &c = GetParam();
	// Must be in place before d.add(), because the scan runs inside that call.
	ForceGpt force(c.force);
	image_disk d;
	d.make("x", c.bytes, c.lbs);
	c.build(d);
	printk_capture cap;
	ASSERT_EQ(d.add(), 0);
	// Read before the extents are collected, so the text holds only what adding the disk printed.
	std::string text = cap.text();
	if (c.message)
		EXPECT_NE(text.find(c.message), std::string::npos) << text;
	else
		EXPECT_EQ(text.find(" x:"), std::string::npos) << text;
	// Asks for all six numbers, so an unexpected extra partition fails the case as surely as a
	// missing one.
	std::string got;
	for (unsigned n = 1; n <= 6; n++)
		got += (n > 1 ? " " : "") + d.extent(n);
	EXPECT_EQ(got, c.extents);
}

// GoogleTest allows only letters, digits and underscores in these names, so the index is used
// instead of the descriptive text. Inserting a row renumbers the cases after it.
INSTANTIATE_TEST_SUITE_P(Tables, ScanCases, ::testing::ValuesIn(scan_cases),
			 [](const ::testing::TestParamInfo<scan_case> &i) {
				 return "case" + std::to_string(i.index);
			 });

// The chain of 300 links exceeds EXTENDED_LINK_LIMIT, but every record holds a logical, which
// resets that count. What ends the walk is the slot limit.
TEST(PartitionScan, LogicalsFillTheLastSlotsAndTakeExtendedNumbers)
{
	image_disk d;
	d.make("sdz", 64 * MiB);
	/* 300 links, each with one logical of 8 sectors after its record. */
	const u32 ext = 2048, step = 16, links = 300;
	put_dos_table(d.at(0), {{0, 0x05, ext, links * step}});
	for (u32 i = 0; i < links; i++) {
		u8 *ebr = d.at(u64(ext + i * step) * 512);
		// The logical is relative to its own record, hence always 1, whereas the link counts from
		// ext and grows by step each time.
		if (i + 1 < links)
			put_dos_table(ebr, {{0, 0x83, 1, 8}, {0, 0x05, (i + 1) * step, step}});
		else
			put_dos_table(ebr, {{0, 0x83, 1, 8}});
	}
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(d.extent(5), std::to_string(ext + 1) + "+8");
	// p5 comes from link 0, so p255 comes from link 250: 2048 + 250 * 16 + 1 = 6049. The remaining
	// 49 links get no number.
	EXPECT_EQ(d.extent(255), std::to_string(ext + 250 * step + 1) + "+8");
	EXPECT_EQ(d.part(256), nullptr);
	EXPECT_EQ(d.part(15)->devnum, dev_make(8, 15));
	// Partition 15 is the last with a number under the disk's own major; from 16 on they use the
	// extended major, where each must still be distinct.
	EXPECT_EQ(dev_major(d.part(16)->devnum), BLOCK_EXT_MAJOR);
	EXPECT_NE(d.part(16)->devnum, d.part(17)->devnum);
}

// A failed read does not fail the add: the disk appears without partitions and the log says why.
TEST(PartitionScan, UnreadableDiskReportsIt)
{
	image_disk d;
	d.make("x", 4 * MiB);
	d.fail_reads = true;
	printk_capture cap;
	ASSERT_EQ(d.add(), 0);
	EXPECT_TRUE(cap.contains(" x: unable to read partition table\n")) << cap.text();
	EXPECT_EQ(d.part(1), nullptr);
}

// The disk name ends in a digit, so a "p" separates the partition number; without it, partition 2
// would read as mmcblk02.
TEST(PartitionScan, DigitNamesUseThePrefixP)
{
	image_disk d;
	d.make("mmcblk0", 4 * MiB, 512, 179, 0, 8);
	put_dos_table(d.at(0), {{0, 0x83, 2048, 16}, {0, 0x83, 4096, 16}});
	printk_capture cap;
	ASSERT_EQ(d.add(), 0);
	EXPECT_TRUE(cap.contains(" mmcblk0: p1 p2\n")) << cap.text();
	char name[32];
	// %pg is a kernel extension that prints a block device's name, so the host library's snprintf
	// would not do.
	KLIBC(snprintf)(name, sizeof(name), "%pg", d.part(2));
	EXPECT_STREQ(name, "mmcblk0p2");
}

// Starts from three adjacent partitions: p1 at 2048, p2 at 10240 and p3 at 18432, ending just
// before sector 26624. The space from there to sector 32768 is free.
TEST(PartitionRequests, AddDeleteResizeAndRescan)
{
	image_disk d;
	d.make("tdb", 16 * MiB);
	put_gpt(d, 512,
		{{2048, 10239, "alpha", 1}, {10240, 18431, "beta", 2}, {18432, 26623, "gamma", 3}});
	ASSERT_EQ(d.add(), 0);
	// The rows run in order on one disk and depend on each other: p4 is created by the second and
	// removed by the delete. The range 28672+8 is free, so that add fails on the number alone.
	// Growing p3 to 9000 sectors would reach 27432 and run into p4 at 26624.
	struct {
		const char *what;
		int (*op)(gendisk *);
		int result;
	} rows[] = {
	    {"add over p1", [](gendisk *g) { return disk_partition_add(g, 4, 4096, 2048); },
	     -EBUSY},
	    {"add at a free place",
	     [](gendisk *g) { return disk_partition_add(g, 4, 26624, 2048); }, 0},
	    {"add the same number again",
	     [](gendisk *g) { return disk_partition_add(g, 4, 28672, 8); }, -EBUSY},
	    {"resize with another start",
	     [](gendisk *g) { return disk_partition_resize(g, 4, 26625, 2048); }, -EINVAL},
	    {"resize into p3", [](gendisk *g) { return disk_partition_resize(g, 3, 18432, 9000); },
	     -EBUSY},
	    {"resize p4 larger",
	     [](gendisk *g) { return disk_partition_resize(g, 4, 26624, 4096); }, 0},
	    {"delete p4", [](gendisk *g) { return disk_partition_delete(g, 4); }, 0},
	    {"delete p4 again", [](gendisk *g) { return disk_partition_delete(g, 4); }, -ENXIO},
	    {"resize a missing one", [](gendisk *g) { return disk_partition_resize(g, 9, 0, 8); },
	     -ENXIO},
	};
	for (auto &r : rows)
		EXPECT_EQ(r.op(d.disk), r.result) << r.what;
	EXPECT_EQ(d.part(4), nullptr);
	// The refused resize must have left p3 at its old size.
	EXPECT_EQ(d.extent(3), "18432+8192");

	/* An open partition keeps the table: the rescan is refused and nothing changes. */
	atomic_inc(&d.part(1)->openers);
	// Stands in for a real open of p1: the partition's and the disk's counters are raised together
	// and must be lowered together below.
	d.disk->open_partitions++;
	EXPECT_EQ(disk_partition_delete(d.disk, 1), -EBUSY);
	// The rescan is called with the disk's open_mutex held, here and again below.
	mutex_lock(&d.disk->open_mutex);
	EXPECT_EQ(bdev_disk_changed(d.disk, false), -EBUSY);
	mutex_unlock(&d.disk->open_mutex);
	EXPECT_NE(d.part(3), nullptr);
	atomic_dec(&d.part(1)->openers);
	d.disk->open_partitions--;
	/* Closed, a rescan after the table changed reads the new one. */
	memset(d.at(0), 0, d.image.size());
	// The wipe above removed the protective record and both GPT copies, so this MS-DOS table is
	// the only one left to find.
	put_dos_table(d.at(0), {{0, 0x83, 2048, 64}});
	mutex_lock(&d.disk->open_mutex);
	EXPECT_EQ(bdev_disk_changed(d.disk, false), 0);
	mutex_unlock(&d.disk->open_mutex);
	EXPECT_EQ(d.extent(1), "2048+64");
	// The old p2 must be gone, which shows that a rescan replaces the earlier partitions and does
	// not add to them.
	EXPECT_EQ(d.part(2), nullptr);
}

} // namespace
