/*
 * Whole-range operations on the host: the pieces a discard is cut into,
 * a device that refuses discard, the read-only refusals, zero-out's
 * alignment, fallback and fatal-signal rules, and the flush of a device
 * without a write cache.
 */
#include "block_test_fixture.h"

#include <norva/signal.h>

namespace
{

// The tests run blkdev_issue_ calls against a fake disk and check the return value together with
// the bios the disk recorded in seen. set_up has to come first, since its queue limits decide
// which path a call takes. pieces reduces the record to sector and length pairs of one operation,
// and a test that installs on_submit plays the device's answer itself.
struct RangeTest : ::testing::Test {
	fake_disk d;
	void set_up(u32 lbs, u32 discard_granularity, u32 wzeroes)
	{
		queue_limits lim = {};
		lim.logical_block_size = lim.physical_block_size = lbs;
		if (discard_granularity) {
			lim.max_hw_discard_sectors = 1u << 20;
			lim.discard_granularity = discard_granularity;
		}
		lim.max_write_zeroes_sectors = wzeroes;
		d.set_up(1 << 20, lim);
	}
	void TearDown() override
	{
		// Clears the flag set by the read-only test, even if that test failed.
		atomic_and(~int(BDEV_F_READ_ONLY), &d.whole.flags);
		d.tear_down();
	}
	std::vector<std::pair<u64, u32>> pieces(u32 op)
	{
		std::vector<std::pair<u64, u32>> v;
		for (auto &s : d.seen)
			if ((s.op_flags & IO_OP_MASK) == op)
				v.push_back({s.sector, s.bytes >> 9});
		return v;
	}
};

TEST_F(RangeTest, DiscardIsCutAtTheGranularity)
{
	set_up(512, 4096, 0);
	EXPECT_EQ(blkdev_issue_discard(&d.whole, 3, 100, GFP_KERNEL), 0);
	// The granularity is 8 sectors. Sector 3 is unaligned, so the first piece stops at sector 8;
	// the remaining 95 fit in one bio.
	auto want = std::vector<std::pair<u64, u32>>{{3, 5}, {8, 95}};
	EXPECT_EQ(pieces(IO_OP_DISCARD), want);
}

TEST_F(RangeTest, DiscardRefusedByTheDeviceCountsAsDone)
{
	set_up(512, 512, 0);
	d.on_submit = [](fake_disk *, bio *b) {
		b->status = BLK_STATUS_NOTSUPP;
		bio_endio(b);
	};
	EXPECT_EQ(blkdev_issue_discard(&d.whole, 0, 64, GFP_KERNEL), 0);
	EXPECT_EQ(d.seen.size(), 1u);
}

TEST_F(RangeTest, ReadOnlyDeviceRefusesDiscardAndZeroOut)
{
	set_up(512, 512, 256);
	// Both operations have nonzero limits here, so the flag alone causes the refusals.
	atomic_or(int(BDEV_F_READ_ONLY), &d.whole.flags);
	EXPECT_EQ(blkdev_issue_discard(&d.whole, 0, 64, GFP_KERNEL), -EPERM);
	EXPECT_EQ(blkdev_issue_zeroout(&d.whole, 0, 64, GFP_KERNEL, 0), -EPERM);
	EXPECT_TRUE(d.seen.empty()) << "nothing reached the device";
}

TEST_F(RangeTest, ZeroOutRules)
{
	// Blocks of 4096 bytes are 8 sectors and the mask is 7: start 3 leaves 3, count 9 leaves 1.
	set_up(4096, 0, 0);
	struct {
		const char *what;
		u64 sector, count;
		unsigned flags;
		int want;
		size_t writes; /* bios the device saw */
	} cases[] = {
	    {"misaligned start", 3, 8, 0, -EINVAL, 0},
	    {"misaligned count", 8, 9, 0, -EINVAL, 0},
	    {"no write zeroes, no fallback", 8, 8, BLKDEV_ZERO_NOFALLBACK, -EOPNOTSUPP, 0},
	    {"fallback with the zero page", 8, 24, 0, 0, 1},
	};
	for (auto &c : cases) {
		d.seen.clear();
		EXPECT_EQ(blkdev_issue_zeroout(&d.whole, c.sector, c.count, GFP_KERNEL, c.flags),
			  c.want)
		    << c.what;
		EXPECT_EQ(d.seen.size(), c.writes) << c.what;
	}
	auto w = pieces(IO_OP_WRITE);
	ASSERT_EQ(w.size(), 1u);
	// 24 sectors are 12288 bytes: the 4096-byte zero page added three times to one bio.
	EXPECT_EQ(w[0], (std::pair<u64, u32>{8, 24}));
}

TEST_F(RangeTest, ZeroOutWithTheCommandAndKilled)
{
	set_up(512, 0, 16);
	EXPECT_EQ(blkdev_issue_zeroout(&d.whole, 0, 40, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP), 0);
	// The limit of 16 sectors cuts 40 into 16, 16 and 8.
	auto want = std::vector<std::pair<u64, u32>>{{0, 16}, {16, 16}, {32, 8}};
	EXPECT_EQ(pieces(IO_OP_WRITE_ZEROES), want);
	for (auto &s : d.seen)
		EXPECT_TRUE(s.op_flags & IOF_NOUNMAP);

	d.seen.clear();
	/* The task is killed while the device serves the first bio. */
	d.on_submit = [](fake_disk *, bio *b) {
		signal_set_add(&get_current()->pending.signal, SIGKILL);
		thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
		bio_endio(b);
	};
	// The write-zeroes limit is still set and the error isn't -EOPNOTSUPP, so blkdev_issue_zeroout
	// returns it without trying the zero-page fallback.
	EXPECT_EQ(blkdev_issue_zeroout(&d.whole, 0, 40, GFP_KERNEL, BLKDEV_ZERO_KILLABLE), -EINTR);
	// The current task outlives this call, and a kill left pending would stop later killable
	// loops.
	signal_set_del(&get_current()->pending.signal, SIGKILL);
	thread_flags_clear(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_EQ(d.seen.size(), 1u) << "building stopped at the signal";
}

TEST_F(RangeTest, FlushWithoutWriteCacheEndsAtOnce)
{
	set_up(512, 0, 0);
	EXPECT_EQ(blkdev_issue_flush(&d.whole), 0);
	EXPECT_TRUE(d.seen.empty());
}

} // namespace
