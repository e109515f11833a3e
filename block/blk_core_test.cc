/*
 * Submission and request queues on the host: the status conversions, the
 * checks a bio passes in their order (table), the read-only rule, entering
 * a frozen or dying queue, and the recursion guard of bio-based devices.
 */
#include "block_test_fixture.h"

#include <string>

namespace
{

// Written by note_end and shared by the tests. The status keeps its last value until another bio
// ends, so it means something only after a completion.
blk_status ended_with;
int ended;

// Does not put the bio, so the test can still read it afterwards and has to put it itself.
void note_end(bio *b)
{
	ended_with = b->status;
	ended++;
}

TEST(BlkStatus, ConversionsAndNames)
{
	// -ENOENT has no entry in the status table and falls back to 10, the general I/O error; the
	// others match an entry.
	struct {
		int err;
		blk_status status;
	} from_errno[] = {{0, 0},       {-ENODATA, 7},    {-ENOENT, 10}, {-EINVAL, 19},
			  {-ETIME, 17}, {-EOPNOTSUPP, 1}, {-EAGAIN, 12}};
	for (auto &c : from_errno)
		EXPECT_EQ(errno_to_blk_status(c.err), c.status) << c.err;
	EXPECT_EQ(blk_status_to_errno(7), -ENODATA);
	// Its table slot has no name and an error of 0, so the conversion gives 0 without a warning.
	EXPECT_EQ(blk_status_to_errno(18), 0) << "the code without an entry";
	EXPECT_EQ(blk_status_to_errno(19), -EINVAL);
	EXPECT_STREQ(blk_status_to_text(10), "I/O");
	EXPECT_STREQ(blk_status_to_text(0), "");
	{
		printk_capture cap;
		// 20 is one past the last code. WARN_ON_ONCE prints only on its first hit, so the capture
		// has to be in place before any test passes such a code to this function.
		EXPECT_EQ(blk_status_to_errno(20), -EIO);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos) << "an unknown code warns";
		EXPECT_STREQ(blk_status_to_text(20), "<null>");
	}
	EXPECT_STREQ(blk_op_name(IO_OP_DRV_OUT), "DRV_OUT");
	EXPECT_STREQ(blk_op_name(IO_OP_ZONE_RESET_ALL), "ZONE_RESET_ALL");
	EXPECT_STREQ(blk_op_name(4), "UNKNOWN");
	EXPECT_STREQ(blk_op_name(36), "UNKNOWN");
}

/* One bio through submit_bio: ended at once with a status, or passed to the driver (-1). */
struct submission {
	const char *what;
	bool partition;
	u32 opf;
	u64 sector;
	u32 bytes;
	// Edits limits that start as all zeroes, before the disk is set up with them.
	void (*limits)(queue_limits *lim);
	int want; /* a status, or -1: the driver got it */
};

void no_limits(queue_limits *) {}
void write_cache(queue_limits *lim)
{
	lim->features |= QFEAT_WRITE_CACHE;
}
// Only the hardware values are set; the units that op_check compares are derived from them at
// set-up. 8192 is two units of 4096 and passes, 6144 leaves a remainder of 2048, and 32768 is
// above 16384.
void atomic_units(queue_limits *lim)
{
	lim->features |= QFEAT_ATOMIC_WRITES;
	lim->atomic_write_hw_max = 65536;
	lim->atomic_write_hw_unit_min = 4096;
	lim->atomic_write_hw_unit_max = 16384;
}
// op_check asks only whether the resulting limit is non-zero, not whether the discard is within
// it.
void discard_limit(queue_limits *lim)
{
	lim->max_hw_discard_sectors = 1024;
}

// In sectors, so the last valid one is 1048575.
constexpr u64 SIZE = 1 << 20;
// No status is negative, so this cannot be mistaken for one.
constexpr int PASSES = -1;

// Status 0 and PASSES differ: an empty pre-flush without a write cache ends OK without reaching
// the driver. The end check needs sector <= size - count: one sector at SIZE - 1 just fits, two do
// not. An empty atomic write without support fails because the smallest unit is 0, which is tested
// before the division by it.
const submission submissions[] = {
    {"a read of the last sector passes", false, IO_OP_READ, SIZE - 1, 512, no_limits, PASSES},
    {"a read of the sector after the end", false, IO_OP_READ, SIZE, 512, no_limits, 10},
    {"two sectors over the end", false, IO_OP_READ, SIZE - 1, 1024, no_limits, 10},
    {"no-wait without the queue's feature", false, IO_OP_READ | IOF_NOWAIT, 0, 512, no_limits, 1},
    {"a discard with a discard limit of 0", false, IO_OP_DISCARD, 0, 4096, no_limits, 1},
    {"a discard within the limit", false, IO_OP_DISCARD, 0, 4096, discard_limit, PASSES},
    {"write zeroes without a limit", false, IO_OP_WRITE_ZEROES, 0, 4096, no_limits, 1},
    {"ZONE_OPEN", false, IO_OP_ZONE_OPEN, 0, 0, no_limits, 10},
    {"ZONE_RESET", false, IO_OP_ZONE_RESET, 0, 0, no_limits, 10},
    {"ZONE_RESET_ALL", false, IO_OP_ZONE_RESET_ALL, 0, 0, no_limits, 1},
    {"FLUSH", false, IO_OP_FLUSH, 0, 0, no_limits, 1},
    {"DRV_IN", false, IO_OP_DRV_IN, 0, 0, no_limits, 1},
    {"an atomic write above the largest unit", false, IO_OP_WRITE | IOF_ATOMIC, 0, 32768,
     atomic_units, 19},
    {"an atomic write not a multiple of the smallest unit", false, IO_OP_WRITE | IOF_ATOMIC, 0,
     6144, atomic_units, 19},
    {"an atomic write of two units", false, IO_OP_WRITE | IOF_ATOMIC, 0, 8192, atomic_units,
     PASSES},
    {"an atomic write without atomic support", false, IO_OP_WRITE | IOF_ATOMIC, 0, 4096, no_limits,
     19},
    {"an empty atomic write without atomic support", false, IO_OP_WRITE | IOF_ATOMIC, 0, 0,
     no_limits, 19},
    {"an empty pre-flush without a write cache", false, IO_OP_WRITE | IOF_FLUSH_BEFORE, 0, 0,
     no_limits, 0},
    {"an empty pre-flush with a write cache", false, IO_OP_WRITE | IOF_FLUSH_BEFORE, 0, 0,
     write_cache, PASSES},
    {"a FUA write without a write cache loses FUA and passes", false, IO_OP_WRITE | IOF_FUA, 0, 512,
     no_limits, PASSES},
    {"a partition's read", true, IO_OP_READ, 5, 512, no_limits, PASSES},
    {"a partition's read past its end", true, IO_OP_READ, 1024, 512, no_limits, 10},
};

TEST(Submission, ChecksInOrder)
{
	for (const submission &c : submissions) {
		// Each case gets its own disk, as the limits are given at set-up and the list of seen bios
		// must start empty.
		fake_disk d;
		queue_limits lim = {};
		c.limits(&lim);
		d.set_up(SIZE, lim);
		blk_device *dev = c.partition ? &d.part : &d.whole;
		bio *b = bio_alloc(dev, 0, c.opf, GFP_KERNEL);
		b->pos.sector = c.sector;
		// The bio has no segments; the checks look only at the byte count, so setting it by hand
		// is enough.
		b->pos.bytes_left = c.bytes;
		b->on_complete = note_end;
		ended = 0;
		submit_bio(b);
		// Holds on both paths: a refused bio is ended by the checks, a passed one by the fake
		// driver, and neither may end it twice.
		EXPECT_EQ(ended, 1) << c.what;
		if (c.want == PASSES) {
			ASSERT_EQ(d.seen.size(), 1u) << c.what;
			// A passed bio also ends with 0, so it is the driver's list that tells it from one
			// ended early with OK.
			EXPECT_EQ(ended_with, 0) << c.what;
		} else {
			EXPECT_TRUE(d.seen.empty()) << c.what;
			EXPECT_EQ(ended_with, c.want) << c.what;
		}
		bio_put(b);
		d.tear_down();
	}
}

TEST_F(BlockTest, PartitionsRemapOnceAndFlushBitsGoWithoutACache)
{
	bio *b = sized_bio(&d.part, IO_OP_READ, 5, 512);
	submit_bio(b);
	ASSERT_EQ(d.seen.size(), 1u);
	EXPECT_EQ(d.seen[0].sector, 2048u + 5) << "the partition's start added";
	EXPECT_TRUE(d.seen[0].flags & BF_REMAPPED);
	/* A remapped bio submitted again is not remapped again, nor checked against the end. */
	submit_bio(b);
	// Adding the start a second time would give 2053 + 2048 = 4101; BF_REMAPPED prevents that.
	EXPECT_EQ(d.seen[1].sector, 2048u + 5);
	bio_put(b);

	// The write carries data, so it is not ended early as an empty flush would be, but goes on as
	// a plain write.
	b = sized_bio(&d.whole, IO_OP_WRITE | IOF_FUA | IOF_FLUSH_BEFORE, 0, 512);
	submit_bio(b);
	EXPECT_FALSE(d.seen[2].op_flags & IOF_FLUSH_TYPE) << "no cache: no flush, no FUA";
	EXPECT_FALSE(d.seen[2].flags & BF_REMAPPED) << "the whole disk is not remapped";
	bio_put(b);
}

TEST_F(BlockTest, BeyondTheEndIsReportedAndSilentOnAnEmptyDevice)
{
	printk_capture cap;
	// Sector 1048576 is the first one past the end.
	bio *b = sized_bio(&d.whole, IO_OP_READ, 1 << 20, 512);
	b->on_complete = note_end;
	submit_bio(b);
	EXPECT_EQ(ended_with, BLK_STATUS_IOERR);
	std::string t = cap.text();
	// The message prints the flags as a decimal number, so the expected text is built from the bio
	// itself. The report is rate limited to 10 in 5 seconds for all devices together, so many more
	// such bios in one run could silence it.
	std::string want =
	    "attempt to access beyond end of device\nfake0: rw=" + std::to_string(b->op_flags) +
	    ", sector=1048576, nr_sectors = 1 limit=1048576";
	EXPECT_NE(t.find(want), std::string::npos) << t;
	bio_put(b);

	// With a size of 0 any bio with data is beyond the end: it still fails, but beyond_end prints
	// only for a non-zero size.
	d.whole.nr_sectors = 0;
	printk_capture quiet;
	b = sized_bio(&d.whole, IO_OP_READ, 0, 512);
	b->on_complete = note_end;
	submit_bio(b);
	EXPECT_EQ(ended_with, BLK_STATUS_IOERR);
	EXPECT_EQ(quiet.text().find("beyond end"), std::string::npos);
	bio_put(b);
}

TEST_F(BlockTest, WritesToAReadOnlyDeviceAreWarnedAboutOnceAndCarriedOut)
{
	// The flag makes submit_checked warn, not refuse. The first write also sets BDEV_F_RO_WARNED
	// in one atomic step, so the second finds it set and stays silent.
	atomic_or(int(BDEV_F_READ_ONLY), &d.part.flags);
	printk_capture cap;
	for (int i = 0; i < 2; i++) {
		bio *b = sized_bio(&d.part, IO_OP_WRITE, 0, 512);
		submit_bio(b);
		bio_put(b);
	}
	EXPECT_EQ(d.seen.size(), 2u) << "both writes reach the driver";
	std::string t = cap.text();
	size_t at = t.find("Trying to write to read-only block-device fake0p1");
	EXPECT_NE(at, std::string::npos) << t;
	EXPECT_EQ(t.find("Trying to write", at + 1), std::string::npos) << "warned once";
}

TEST_F(BlockTest, EnteringFrozenDyingAndDeadQueues)
{
	// Every successful entry takes a usage count and needs its blk_exit_queue; a freeze cannot
	// finish while one is held.
	ASSERT_EQ(blk_enter_queue(d.q, 0), 0);
	blk_exit_queue(d.q);
	blk_queue_freeze_start(d.q);
	// Without the no-wait flag this would sleep until the queue is unfrozen, which only this same
	// thread does.
	EXPECT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), -EAGAIN) << "frozen";
	bio *b = sized_bio(&d.whole, IO_OP_READ | IOF_NOWAIT, 0, 512);
	b->on_complete = note_end;
	// On failure bio_enter_queue has already ended the bio, so a caller must not end it again.
	EXPECT_EQ(bio_enter_queue(b), -EAGAIN);
	EXPECT_EQ(ended_with, BLK_STATUS_AGAIN);
	// For a no-wait bio the dead disk is looked at before the answer AGAIN, so the result changes
	// although the queue is still frozen.
	set_bit(DISK_ST_DEAD, &d.disk.state);
	EXPECT_EQ(bio_enter_queue(b), -ENODEV);
	EXPECT_EQ(ended_with, BLK_STATUS_IOERR) << "a dead disk";
	bio_put(b);
	blk_queue_flag_set(QF_DYING, d.q);
	// May wait by its flags, but the wait condition is already true for a dying queue, so it
	// returns at once.
	EXPECT_EQ(blk_enter_queue(d.q, 0), -ENODEV) << "dying: no wait";
	EXPECT_FALSE(blk_get_queue(d.q));
	// Cleared again so that the entry and the reference below can succeed.
	blk_queue_flag_clear(QF_DYING, d.q);
	blk_mq_unfreeze_queue_nomemrestore(d.q);
	ASSERT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), 0) << "unfrozen";
	blk_exit_queue(d.q);
	ASSERT_TRUE(blk_get_queue(d.q));
	blk_put_queue(d.q);
}

/* A stack: the upper disk's first bio submits to the lower disk and to itself. */
fake_disk *lower;
// The number of bios both disks had seen while the submit operation was still running.
size_t seen_inside;
void upper_submit(fake_disk *upper, bio *b)
{
	// The bio is already in the list when this runs, so 1 means the first. Without the test, the
	// bio sent to the upper disk would submit three more, and so on without end.
	if (upper->seen.size() == 1) {
		auto sub = [](blk_device *dev, u64 sector) {
			bio *x = bio_alloc(dev, 0, IO_OP_READ, GFP_KERNEL);
			x->pos.sector = sector;
			x->pos.bytes_left = 512;
			// Nobody else keeps the bio, so its completion drops the only reference.
			x->on_complete = bio_put;
			// current->bio_lists is set by the outer submission, so this only queues the bio and
			// returns.
			submit_bio(x);
		};
		sub(&lower->whole, 1);
		sub(&upper->whole, 2);
		sub(&lower->whole, 3);
		seen_inside = upper->seen.size() + lower->seen.size();
	}
	// The operation has taken the bio over and must end it itself.
	bio_endio(b);
}

// The three bios are queued as lower 1, upper 2, lower 3. After the operation returns,
// submit_loop_bio_based sorts them by queue and puts the lower ones in front, so they run as 1, 3,
// 2.
TEST_F(BlockTest, NestedSubmissionsRunAfterTheSubmitOperationLowerDevicesFirst)
{
	fake_disk low;
	low.set_up(1 << 20);
	lower = &low;
	d.on_submit = upper_submit;
	bio *b = sized_bio(&d.whole, IO_OP_READ, 0, 512);
	// The bio is freed as it ends, so b must not be touched after the submission.
	b->on_complete = bio_put;
	submit_bio(b);
	EXPECT_EQ(seen_inside, 1u) << "nothing issued from inside the submit operation";
	ASSERT_EQ(low.seen.size(), 2u);
	ASSERT_EQ(d.seen.size(), 2u);
	EXPECT_EQ(low.seen[0].sector, 1u);
	EXPECT_EQ(low.seen[1].sector, 3u);
	EXPECT_EQ(d.seen[1].sector, 2u);
	EXPECT_LT(low.seen[1].order, d.seen[1].order) << "the lower device's bios first";
	// The pointer referred to lists on the stack of the outer submission; left set, a later
	// submission would queue into a frame that is gone.
	EXPECT_EQ(get_current()->bio_lists, nullptr);
	low.tear_down();
}

} // namespace
