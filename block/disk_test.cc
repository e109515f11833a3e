/*
 * Disks and device objects on the host: majors and extended minors, the
 * checks of adding a disk, hidden disks, the root-name lookup over added
 * disks, exclusive claims, freezing and its denial, and block sizes.
 */
#include "image_disk_fixture.h"

#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>

namespace
{

constexpr size_t MiB = 1 << 20;

// Dynamic majors are handed out from 254 downwards, so with both requests outstanding the second
// gets 253. 509 is 255 + 254, which puts it on the chain of 254 without being the same number,
// hence no -EBUSY.
TEST(BlockMajors, DynamicFixedAndRefused)
{
	block_layer_start_once();
	printk_capture cap;
	int first = __register_blkdev(0, "dyn-one", nullptr);
	int second = __register_blkdev(0, "dyn-two", nullptr);
	EXPECT_EQ(first, 254);
	EXPECT_EQ(second, 253);
	EXPECT_EQ(__register_blkdev(254, "again", nullptr), -EBUSY);
	EXPECT_TRUE(cap.contains("register_blkdev: cannot get major 254 for again\n"))
	    << cap.text();
	EXPECT_EQ(__register_blkdev(512, "toobig", nullptr), -EINVAL);
	EXPECT_TRUE(cap.contains("__register_blkdev: major requested (512) is greater than the "
				 "maximum (511) for toobig\n"))
	    << cap.text();
	/* 509 shares chain 254 with 254 itself, and is its own major. */
	EXPECT_EQ(__register_blkdev(509, "shared-chain", nullptr), 0);
	unregister_blkdev(509, "shared-chain");
	unregister_blkdev(u32(second), "dyn-two");
	unregister_blkdev(u32(first), "dyn-one");
	// With the earlier owners gone the search finds 254 again, which shows that unregistering
	// frees the number.
	EXPECT_EQ(__register_blkdev(0, "dyn-three", nullptr), 254);
	unregister_blkdev(254, "dyn-three");
}

TEST(BlockMajors, ExtendedMinorsAreReused)
{
	int a = blk_alloc_ext_minor(), b = blk_alloc_ext_minor();
	ASSERT_GE(a, 0);
	EXPECT_NE(a, b);
	blk_free_ext_minor(unsigned(a));
	// The second number is still allocated here, so getting the first one back shows reuse of a
	// freed number.
	EXPECT_EQ(blk_alloc_ext_minor(), a);
	blk_free_ext_minor(unsigned(a));
	blk_free_ext_minor(unsigned(b));
}

TEST(DiskAdd, MinorsAreCheckedAndCapped)
{
	printk_capture cap;
	image_disk many;
	many.make("many", MiB, 512, 8, 0, 300);
	ASSERT_EQ(many.add(), 0);
	EXPECT_EQ(many.disk->minors, 256);
	EXPECT_TRUE(cap.contains("block: can't allocate more than 256 partitions\n"));

	image_disk past;
	// Minors have 20 bits: 0xfffff + 2 is 0x100001, one past the limit of 0x100000. A valid first
	// minor is not enough; the range must fit as well.
	past.make("past", MiB, 512, 8, 0xfffff, 2);
	EXPECT_EQ(past.add(), -EINVAL);

	image_disk ext;
	// Zero for major, first minor and minor count asks for an extended number. add() fills in
	// first_minor, so the device number can be compared after it and not before.
	ext.make("ext", MiB, 512, 0, 0, 0);
	ASSERT_EQ(ext.add(), 0);
	EXPECT_EQ(ext.disk->major, int(BLOCK_EXT_MAJOR));
	EXPECT_EQ(ext.disk->whole->devnum, dev_make(BLOCK_EXT_MAJOR, u32(ext.disk->first_minor)));
}

TEST(DiskAdd, HiddenDiskIsNotVisible)
{
	image_disk d;
	d.make("hid", MiB);
	d.disk->flags |= DISK_F_HIDDEN;
	// The table holds a valid partition, so a null part(1) below means that the scan was skipped,
	// not that there was nothing to find.
	put_dos_table(d.at(0), {{0, 0x83, 64, 64}});
	ASSERT_EQ(d.add(), 0);
	EXPECT_FALSE(d.disk->whole->hashed);
	EXPECT_EQ(d.part(1), nullptr);
	printk_capture cap;
	partitions_print();
	EXPECT_FALSE(cap.contains("hid")) << cap.text();
}

TEST(DiskAdd, CapacityChanges)
{
	image_disk d;
	d.make("grow", MiB);
	// make() gave the disk 2048 sectors. Starting from 0 makes the next call a real change, so its
	// silence comes from the disk not being added.
	set_capacity(d.disk, 0);
	printk_capture cap;
	EXPECT_FALSE(set_capacity_and_notify(d.disk, 100)); /* not added yet */
	EXPECT_FALSE(cap.contains("capacity change"));
	set_capacity(d.disk, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_FALSE(set_capacity_and_notify(d.disk, 2048)); /* from 0: a message, no resize */
	EXPECT_TRUE(cap.contains("grow: detected capacity change from 0 to 2048\n")) << cap.text();
	// 2048 to 4096 is a change between two nonzero sizes on an added disk, the case that returns
	// true.
	EXPECT_TRUE(set_capacity_and_notify(d.disk, 4096));
	EXPECT_FALSE(set_capacity_and_notify(d.disk, 4096)); /* unchanged */
	EXPECT_EQ(get_capacity(d.disk), 4096u);
	set_capacity(d.disk, DISK_MAX_SECTORS + 5);
	EXPECT_EQ(get_capacity(d.disk), DISK_MAX_SECTORS);
	EXPECT_TRUE(cap.contains("grow: truncate capacity from")) << cap.text();
}

/* Three disks as the start-up sees them: tdb (GPT), tda (MS-DOS) and mmcblk0 before its scan. */
struct RootNames : ::testing::Test {
	image_disk tdb, tda, mmc;
	void SetUp() override
	{
		// The first minor is 16, so partition n of tdb has minor 16 + n: tdb2 is 254:18.
		tdb.make("tdb", 16 * MiB, 512, 254, 16);
		put_gpt(tdb, 512,
			{{2048, 10239, "alpha", 1},
			 {10240, 18431, "beta", 2},
			 {18432, 26623, "gamma", 3}});
		ASSERT_EQ(tdb.add(), 0);
		tda.make("tda", 32 * MiB, 512, 254, 0);
		// The last argument is the disk signature. An MS-DOS partition is named by that signature
		// and its two-digit number, here 4e4f5256-01.
		put_dos_table(tda.at(0), {{0, 0x83, 2048, 16384}}, 0x4e4f5256);
		ASSERT_EQ(tda.add(), 0);
		// No partition table is written, so /dev/mmcblk0p1 can resolve by its number alone.
		mmc.make("mmcblk0", 4 * MiB, 512, 179, 0, 8);
		ASSERT_EQ(mmc.add(), 0);
	}
};

// PARTNROFF counts from the partition found: 2 + 1 is partition 3, minor 19, while 2 + 5 is the
// absent partition 7, which gives success with number 0. A /dev name is resolved by arithmetic, so
// tdb9 is 16 + 9 = 25. b301 is hexadecimal: 0xb3 is major 179, 01 the minor. Majors end at 4095
// and minors at 1048575, so 4096:1 and 8:1048576 are malformed rather than absent.
TEST_F(RootNames, Table)
{
	struct {
		const char *name;
		int result;
		u32 devnum;
	} rows[] = {
	    {"PARTUUID=4e4f5256-0002-4000-8000-000000000002", 0, dev_make(254, 18)},
	    {"PARTUUID=4E4F5256-0002-4000-8000-000000000002", 0, dev_make(254, 18)},
	    {"PARTUUID=4E4F5256-0002-4000-8000-000000000002/PARTNROFF=1", 0, dev_make(254, 19)},
	    {"PARTUUID=4E4F5256-0002-4000-8000-000000000002/PARTNROFF=5", 0, 0},
	    /* A prefix of a UUID names no partition. */
	    {"PARTUUID=4e4f5256", -ENODEV, 0},
	    {"PARTUUID=4e4f5256-01", 0, dev_make(254, 1)},
	    {"PARTUUID=4e4f5256-0", -ENODEV, 0},
	    {"PARTUUID=", -EINVAL, 0},
	    {"PARTUUID=4e4f5256-01/PARTNROFF=1x", -EINVAL, 0},
	    {"PARTUUID=4e4f5256-01/", -EINVAL, 0},
	    {"PARTLABEL=gamma", 0, dev_make(254, 19)},
	    {"PARTLABEL=gam", -ENODEV, 0},
	    {"/dev/tdb", 0, dev_make(254, 16)},
	    {"/dev/tdb2", 0, dev_make(254, 18)},
	    {"/dev/tdb9", 0, dev_make(254, 25)}, /* below the minors: even if absent */
	    {"/dev/tdb16", -ENODEV, 0},
	    {"/dev/tdb01", -ENODEV, 0},
	    {"/dev/mmcblk0p1", 0, dev_make(179, 1)},
	    {"/dev/nosuch1", -ENODEV, 0},
	    {"/dev/0123456789012345678901234567890123", -EINVAL, 0},
	    {"b301", 0, dev_make(179, 1)},
	    {"8:1", 0, dev_make(8, 1)},
	    {"8:1:2", 0, dev_make(8, 1)},
	    {"8:1:2x", -EINVAL, 0},
	    {"4096:1", -EINVAL, 0},
	    {"8:1048576", -EINVAL, 0},
	    {"b30g", -EINVAL, 0},
	};
	for (auto &r : rows) {
		u32 devnum = 0;
		EXPECT_EQ(blk_lookup_root_name(r.name, &devnum), r.result) << r.name;
		// The number is compared on success alone; the zero in failing rows is a filler.
		if (!r.result)
			EXPECT_EQ(devnum, r.devnum) << r.name;
	}
}

// Sizes are in KiB: tdb2 has 8192 sectors of 512 bytes, which is 4096. Device numbers are
// hexadecimal, fe being 254, so tdb2 at minor 18 prints as fe12.
TEST_F(RootNames, ListingShowsNumbersSizesAndUuids)
{
	printk_capture cap;
	partitions_print();
	std::string text = cap.text();
	EXPECT_NE(text.find("fe10           16384 tdb  (driver?)\n"), std::string::npos) << text;
	EXPECT_NE(text.find("  fe12            4096 tdb2 4e4f5256-0002-4000-8000-000000000002\n"),
		  std::string::npos)
	    << text;
	EXPECT_NE(text.find("  fe01            8192 tda1 4e4f5256-01\n"), std::string::npos)
	    << text;
	EXPECT_NE(text.find("b300            4096 mmcblk0  (driver?)\n"), std::string::npos)
	    << text;
}

/* A disk with two partitions for claims and freezing. */
struct DeviceObjects : ::testing::Test {
	image_disk d;
	blk_device *whole, *p1, *p2;
	void SetUp() override
	{
		d.make("sdc", 4 * MiB);
		put_dos_table(d.at(0), {{0, 0x83, 2048, 1024}, {0, 0x83, 4096, 1024}});
		ASSERT_EQ(d.add(), 0);
		whole = d.disk->whole;
		p1 = d.part(1);
		p2 = d.part(2);
		ASSERT_NE(p2, nullptr);
	}
	// Runs both steps of an exclusive claim. Finishing is valid after a successful prepare and not
	// otherwise; a test that needs the state in between calls prepare itself.
	int claim(blk_device *b, void *holder, const blk_holder_callbacks *ops = nullptr)
	{
		int err = bd_prepare_to_claim(b, holder, ops);
		if (!err)
			bd_finish_claiming(b, holder, ops);
		return err;
	}
};

TEST_F(DeviceObjects, ClaimsOfOneHolderAndOfOthers)
{
	int a, b;
	EXPECT_EQ(claim(p1, &a), 0);
	EXPECT_EQ(claim(p1, &a), 0); /* the same holder twice: two claims */
	// Claims are counted, so two releases are needed before another holder gets in.
	EXPECT_EQ(p1->holders, 2);
	EXPECT_EQ(claim(p1, &b), -EBUSY);
	EXPECT_EQ(claim(whole, &b), -EBUSY); /* the claimed partition blocks its disk */
	// Even the holder of the partition is refused: a claim below the disk does not give its holder
	// a right to the whole.
	EXPECT_EQ(claim(whole, &a), -EBUSY);
	EXPECT_EQ(claim(p2, &b), 0); /* but not its sibling */
	bd_release_claim(p1, &a);
	EXPECT_EQ(claim(p1, &b), -EBUSY);
	bd_release_claim(p1, &a);
	EXPECT_EQ(p1->holder, nullptr);
	bd_release_claim(p2, &b);
	// The mark on the whole disk goes away once the claims on both partitions are released.
	EXPECT_EQ(whole->holder, nullptr);
	EXPECT_EQ(claim(whole, &b), 0);
	EXPECT_EQ(claim(p1, &a), -EBUSY); /* a claimed disk blocks its partitions */
	bd_release_claim(whole, &b);
	EXPECT_EQ(whole->holders, 0);
	/* An aborted claim leaves nothing behind. */
	ASSERT_EQ(bd_prepare_to_claim(p1, &a, nullptr), 0);
	// Prepare has reserved the partition for the first holder. The abort must undo that for the
	// claim by the second holder to succeed.
	bd_abort_claiming(p1, &a);
	EXPECT_EQ(claim(p1, &b), 0);
	bd_release_claim(p1, &b);
	EXPECT_EQ(bd_prepare_to_claim(p1, nullptr, nullptr), -EINVAL);
}

bool dead_surprise;
int dead_calls;
blk_device *dead_device;
// The callback is entered with holder_lock held and has to release it; returning without the
// unlock would leave the device locked.
void record_dead(blk_device *bdev, bool surprise) NO_THREAD_SAFETY_ANALYSIS
{
	dead_calls++;
	dead_surprise = surprise;
	dead_device = bdev;
	mutex_unlock(&bdev->holder_lock);
}
// The initialisers are positional, so the order of the members in blk_holder_callbacks matters
// here.
constexpr blk_holder_callbacks dead_recorder = {record_dead, nullptr, nullptr, nullptr};

/* A disk going away tells each holder, once, with the surprise flag it was given. */
TEST_F(DeviceObjects, HoldersLearnTheirDevicesAreDead) NO_THREAD_SAFETY_ANALYSIS
{
	int a;
	ASSERT_EQ(claim(p1, &a, &dead_recorder), 0);
	for (bool surprise : {false, true}) {
		dead_calls = 0;
		disk_report_dead(d.disk, surprise);
		// One call is expected although the report is for the whole disk, because p1 is its one
		// claimed device.
		EXPECT_EQ(dead_calls, 1);
		EXPECT_EQ(dead_device, p1);
		EXPECT_EQ(dead_surprise, surprise);
		// A trylock turns a lock that is still held into a failed check instead of a hanging test.
		bool free_again = mutex_trylock(&p1->holder_lock);
		EXPECT_TRUE(free_again) << "the callback released the lock";
		if (free_again)
			mutex_unlock(&p1->holder_lock);
	}
	bd_release_claim(p1, &a);
}

/* A device that vanished: the queue dies and drains, the disk is empty, holders hear of a surprise.
 */
TEST_F(DeviceObjects, DeclaredDead) NO_THREAD_SAFETY_ANALYSIS
{
	int a;
	ASSERT_EQ(claim(p1, &a, &dead_recorder), 0);
	dead_calls = 0;
	request_queue *q = d.disk->queue;
	disk_declare_dead(d.disk);
	EXPECT_TRUE(blk_queue_dying(q));
	EXPECT_TRUE(disk_state_test(d.disk, DISK_ST_DEAD));
	EXPECT_EQ(get_capacity(d.disk), 0u);
	EXPECT_EQ(q->freeze_count, 1) << "the queue drains";
	EXPECT_EQ(dead_calls, 1);
	EXPECT_TRUE(dead_surprise);
	// Freezes are counted, so marking the disk again with a second freeze would show up as 2.
	disk_set_dead_state(d.disk);
	EXPECT_EQ(q->freeze_count, 1) << "a dead disk is marked once";
	bd_release_claim(p1, &a);
	d.remove();
}

TEST_F(DeviceObjects, LookedUpPartitionOutlivesItsDeletion)
{
	// The lookup takes a reference, which keeps the object allocated while its partition is
	// deleted.
	blk_device *found = blk_device_by_number(p2->devnum);
	ASSERT_EQ(found, p2);
	ASSERT_EQ(disk_partition_delete(d.disk, 2), 0);
	/* Still allocated for the one who looked it up, and no longer openable. */
	EXPECT_FALSE(found->hashed);
	EXPECT_EQ(blk_device_open(found, BLK_OPEN_READ, nullptr, nullptr), -ENXIO);
	EXPECT_EQ(blk_device_by_number(found->devnum), nullptr);
	// This drops the reference of the lookup and may free the object, so the checks on it must
	// come before.
	blk_device_put(found);
	EXPECT_EQ(blk_device_open(p1, BLK_OPEN_READ, nullptr, nullptr), 0);
	// An open partition cannot be deleted; after the release the same call succeeds.
	EXPECT_EQ(disk_partition_delete(d.disk, 1), -EBUSY);
	blk_device_release(p1, BLK_OPEN_READ, nullptr);
	EXPECT_EQ(disk_partition_delete(d.disk, 1), 0);
}

int freezes, thaws;
// Entered with holder_lock held, like record_dead; the RELEASE annotation lets the thread-safety
// analysis check that it is given up.
int count_freeze(blk_device *b) RELEASE(b->holder_lock)
{
	freezes++;
	mutex_unlock(&b->holder_lock);
	return 0;
}
int count_thaw(blk_device *b) RELEASE(b->holder_lock)
{
	thaws++;
	mutex_unlock(&b->holder_lock);
	return 0;
}
constexpr blk_holder_callbacks counting = {.freeze = count_freeze, .thaw = count_thaw};

TEST_F(DeviceObjects, FreezeThawAndDeny)
{
	int fs;
	// The counters are shared by the whole file, so they must be reset before use.
	freezes = thaws = 0;
	ASSERT_EQ(claim(p1, &fs, &counting), 0);
	EXPECT_EQ(bdev_freeze(p1), 0);
	// Freezes nest: the second one does not call the holder again, and the holder hears one thaw
	// for the pair. A third thaw has nothing to undo and gets -EINVAL.
	EXPECT_EQ(bdev_freeze(p1), 0);
	EXPECT_EQ(bdev_deny_freeze(p1), -EBUSY);
	EXPECT_EQ(bdev_thaw(p1), 0);
	EXPECT_EQ(bdev_thaw(p1), 0);
	EXPECT_EQ(bdev_thaw(p1), -EINVAL);
	EXPECT_EQ(freezes, 1);
	EXPECT_EQ(thaws, 1);
	// Denials are counted too. Two are taken here, so both bdev_allow_freeze() calls below come
	// before a freeze is tried again.
	EXPECT_EQ(bdev_deny_freeze(p1), 0);
	EXPECT_EQ(bdev_deny_freeze(p1), 0);
	EXPECT_EQ(bdev_freeze(p1), -EBUSY);
	bdev_allow_freeze(p1);
	bdev_allow_freeze(p1);
	EXPECT_EQ(bdev_freeze(p1), 0);
	EXPECT_EQ(bdev_thaw(p1), 0);
	EXPECT_EQ(freezes, 2);
	bd_release_claim(p1, &fs);
}

TEST_F(DeviceObjects, BlockSizes)
{
	// The bits are checked for refused sizes as well, since the conversion does not validate. It
	// rounds up and does not go below 9: 1536 lies between 2^10 and 2^11 and gives 11, 256 gives
	// 9.
	struct {
		u32 size;
		int result;
		unsigned bits;
	} rows[] = {{512, 0, 9},         {1024, 0, 10},       {2048, 0, 11},    {4096, 0, 12},
		    {8192, -EINVAL, 13}, {1536, -EINVAL, 11}, {256, -EINVAL, 9}};
	for (auto &r : rows) {
		EXPECT_EQ(bdev_validate_blocksize(p1, r.size), r.result) << r.size;
		EXPECT_EQ(bdev_size_to_bits(r.size), r.bits) << r.size;
	}
	/* 1024 sectors are a multiple of 4096 bytes; 1023 only of 512. */
	bdev_pick_initial_blocksize(p1);
	EXPECT_EQ(bdev_soft_block_size(p1), 4096u);
	// 1022 sectors are 511 blocks of 1024 bytes but no whole number of 2048-byte blocks, so the
	// choice ends at 1024. The 1024 sectors of p1 are 128 blocks of 4096.
	blk_device_set_nr_sectors(p2, 1022);
	bdev_pick_initial_blocksize(p2);
	EXPECT_EQ(bdev_soft_block_size(p2), 1024u);
}

TEST(BootOptions, WriteMountedParsesBooleans)
{
	printk_capture cap;
	char no[] = "0", bad[] = "maybe", yes[] = "y";
	bdev_allow_write_mounted_option(no);
	EXPECT_FALSE(bdev_allow_write_mounted);
	bdev_allow_write_mounted_option(bad);
	EXPECT_FALSE(bdev_allow_write_mounted);
	EXPECT_TRUE(cap.contains("Invalid option string for bdev_allow_write_mounted: 'maybe'\n"));
	// The flag is global, so later tests in the same process start with it true.
	bdev_allow_write_mounted_option(yes);
	EXPECT_TRUE(bdev_allow_write_mounted);
}

} // namespace

namespace
{

/* Ranges handed over as (start, size) pairs: what the disk keeps, as "start+size" words. */
std::string hand_over(gendisk *disk, std::initializer_list<std::pair<u64, u64>> ranges)
{
	blk_ia_range_set *set = disk_ia_ranges_alloc(disk, int(ranges.size()));
	int i = 0;
	for (auto &r : ranges) {
		set->ranges[i].sector = r.first;
		set->ranges[i++].nr_sectors = r.second;
	}
	// From here the set is in the hands of the disk, so it is neither read nor freed afterwards.
	// The result comes from disk->ia_ranges; when that is null the string stays empty.
	disk_ia_ranges_set(disk, set);
	std::string out;
	for (int k = 0; disk->ia_ranges && k < disk->ia_ranges->count; k++)
		out += (k ? " " : "") + std::to_string(disk->ia_ranges->ranges[k].sector) + "+" +
		       std::to_string(disk->ia_ranges->ranges[k].nr_sectors);
	return out;
}

TEST(AccessRanges, MustTileTheDisk)
{
	image_disk d;
	d.make("sdr", 2000 * 512);
	printk_capture cap;
	// Ranges given out of order are kept sorted by their start.
	EXPECT_EQ(hand_over(d.disk, {{1000, 1000}, {0, 1000}}), "0+1000 1000+1000");
	blk_ia_range_set *kept = d.disk->ia_ranges;
	EXPECT_EQ(hand_over(d.disk, {{0, 1000}, {1000, 1000}}), "0+1000 1000+1000");
	EXPECT_EQ(d.disk->ia_ranges, kept); /* the same ranges again: the set stays */
	// The first range ends before sector 1000 and the second starts at 1001, so sector 1000 is
	// uncovered. The empty result also shows that the set kept so far is dropped.
	EXPECT_EQ(hand_over(d.disk, {{0, 1000}, {1001, 999}}), "");
	EXPECT_TRUE(cap.contains("Invalid non-contiguous independent access ranges\n"));
	// One range without gaps, but it covers 1000 of the 2000 sectors.
	EXPECT_EQ(hand_over(d.disk, {{0, 1000}}), "");
	EXPECT_TRUE(cap.contains("Independent access ranges do not match disk capacity\n"));
}

} // namespace

namespace
{

/* Block requests through the block-device file operations, on a file of a fake node. */
struct BlockRequests : ::testing::Test {
	image_disk d;
	inode node = {};
	inode host = {}; /* stands in for the device's own inode */
	page_cache_mapping mapping = {};
	file f = {};
	void SetUp() override
	{
		d.make("sdq", 4 * MiB, 4096);
		put_dos_table(d.at(0), {{0, 0x83, 256, 256}});
		ASSERT_EQ(d.add(), 0);
		f.f_inode = &node;
		f.mode = FM_READ;
		mapping.host = &host;
		f.mapping = &mapping;
	}
	/* The request on a file of the device with that number. */
	long request(u32 devnum, unsigned cmd, void *arg)
	{
		blk_device *bdev = blk_device_by_number(devnum);
		if (!bdev)
			return -ENXIO;
		// The file carries the number in its node and the device in the host inode of its mapping.
		// Both are set for each request, so one file serves the disk and its partitions.
		node.rdev = devnum;
		host.private_data = bdev;
		// The argument travels as an integer, so a pointer and a plain number such as 256 are
		// passed the same way.
		long ret = reinterpret_cast<file_ioctl_fn>(bdev_file_ops.ioctl)(
		    &f, cmd, reinterpret_cast<uintptr_t>(arg));
		blk_device_put(bdev);
		return ret;
	}
};

TEST_F(BlockRequests, SizesWindowsAndRefusals)
{
	u32 whole = d.disk->whole->devnum, part = d.part(1)->devnum;
	u32 sectors32 = 0;
	u64 bytes = 0;
	// Sizes count 512-byte sectors even though the disk has 4096-byte blocks: 4 MiB is 8192.
	EXPECT_EQ(request(whole, 0x20001260, &sectors32), 0);
	EXPECT_EQ(sectors32, 8192u);
	/* 2^32 sectors no longer fit the 32-bit size; the 64-bit one still answers. */
	set_capacity(d.disk, 1ull << 32);
	EXPECT_EQ(request(whole, 0x20001260, &sectors32), -EFBIG);
	EXPECT_EQ(request(whole, 0x40041272, &bytes), 0);
	EXPECT_EQ(bytes, 1ull << 41);
	set_capacity(d.disk, 8192);

	u32 window = 0;
	// 256 sectors are 128 KiB, which is 32 pages of 4 KiB.
	EXPECT_EQ(request(whole, 0x20001262, reinterpret_cast<void *>(256)), 0);
	EXPECT_EQ(d.disk->bdi->readahead_pages, 32u);
	EXPECT_EQ(request(whole, 0x20001263, &window), 0);
	EXPECT_EQ(window, 256u);

	/* Partition requests: 4096-byte blocks want aligned byte numbers; partitions refuse them.
	 */
	struct {
		// The fields add up to 8 + 8 + 4 + 128 + 4 = 152 bytes, the datalen passed below.
		s64 start, length;
		s32 pno;
		char names[128];
		u32 pad;
	} p = {4096 * 600 + 512, 4096 * 10, 2, {}, 0};
	struct {
		s32 op, flags, datalen;
		u32 data;
	} add = {1, 0, 152, u32(reinterpret_cast<uintptr_t>(&p))};
	EXPECT_EQ(request(whole, 0x20001269, &add), -EINVAL);
	p.start = 4096 * 600;
	EXPECT_EQ(request(part, 0x20001269, &add), -EINVAL);
	EXPECT_EQ(request(whole, 0x20001269, &add), 0);
	// The extent is in 512-byte sectors: 4096 * 600 / 512 is 4800 and 4096 * 10 / 512 is 80.
	EXPECT_EQ(d.extent(2), "4800+80");

	/* Reservations: never on a partition; the disk's driver has none to offer. */
	u8 key_list[16] = {};
	EXPECT_EQ(request(part, 0xc01070ce, key_list), -EPERM);
	EXPECT_EQ(request(whole, 0xc01070ce, key_list), -EOPNOTSUPP);
	EXPECT_EQ(request(part, 0x801870c8, key_list), -EPERM);

	hd_geometry geo;
	EXPECT_EQ(request(whole, 0x00000301, &geo), -ENOTTY); /* no geometry operation */
	EXPECT_EQ(request(whole, 0xc0481273, nullptr), -ENOTTY);
	EXPECT_EQ(request(whole, 0x20001299, nullptr), -ENOTTY);
	u64 range[2] = {0, 4096};
	EXPECT_EQ(request(whole, 0x20001277, range), -EOPNOTSUPP) << "no discard on this disk";
	// A null range gives -EFAULT and not -EOPNOTSUPP, so the range is read before support for
	// discard is checked.
	EXPECT_EQ(request(whole, 0x20001277, nullptr), -EFAULT);
}

} // namespace
