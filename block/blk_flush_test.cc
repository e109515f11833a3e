/*
 * Flush and FUA sequencing on the host: what a device without a write
 * cache, with one and FUA, and with one but no FUA is given for flush and
 * FUA writes; waiters sharing the next flush; a failed pre-flush.
 */
#include "blk_mq_test_fixture.h"

namespace
{

struct FlushTest : MultiQueueTest {
	mq_disk d;
	void set_up(u32 features)
	{
		queue_limits lim = {};
		lim.features = features;
		d.set_up(64, 0, nullptr, lim);
	}
	void TearDown() override
	{
		pump();
		d.complete_all();
		d.tear_down();
		MultiQueueTest::TearDown();
	}
	/* Runs the requeue work and the context's runner, as "kblockd" would. */
	void pump()
	{
		blk_mq_requeue_work(&d.q->requeue_dwork.work);
		d.run_runner();
	}
	/* The operations the driver was given, in order: "F" flush, "W" write, "W+fua". */
	std::vector<std::string> given()
	{
		std::vector<std::string> v;
		for (auto &r : mq_disk::issued) {
			u32 op = req_op(r.rq);
			std::string s = op == IO_OP_FLUSH ? "F" : op == IO_OP_WRITE ? "W" : "?";
			if (op == IO_OP_WRITE && (r.rq->op_flags & IOF_FUA))
				s += "+fua";
			v.push_back(s);
		}
		return v;
	}
	using list = std::vector<std::string>;
};

TEST_F(FlushTest, WithoutWriteCache)
{
	set_up(0);
	bio *empty = bio_alloc(&d.whole, 0, IO_OP_WRITE | IOF_FLUSH_BEFORE, GFP_KERNEL);
	empty->on_complete = note_end;
	empty->owner_data = this;
	submit_bio(empty);
	ASSERT_EQ(ended.size(), 1u) << "an empty flush ends at once";
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	EXPECT_EQ(blkdev_issue_flush(&d.whole), 0);

	submit_bio(data_bio(&d.whole, IO_OP_WRITE | IOF_FUA, 0, 1));
	pump();
	EXPECT_EQ(given(), list{"W"}) << "a plain write";
}

TEST_F(FlushTest, PreFlushThenTheWriteWithFuaKept)
{
	set_up(QFEAT_WRITE_CACHE | QFEAT_FUA);
	submit_bio(data_bio(&d.whole, IO_OP_WRITE | IOF_FLUSH_BEFORE | IOF_FUA, 0, 1));
	pump();
	EXPECT_EQ(given(), list{"F"});
	d.complete_all();
	pump();
	EXPECT_EQ(given(), (list{"F", "W+fua"}));
	EXPECT_TRUE(ended.empty());
	d.complete_all();
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
}

TEST_F(FlushTest, FuaWithoutDeviceFuaIsTheWriteThenAFlush)
{
	set_up(QFEAT_WRITE_CACHE);
	submit_bio(data_bio(&d.whole, IO_OP_WRITE | IOF_FUA, 0, 1));
	pump();
	EXPECT_EQ(given(), list{"W"});
	d.complete_all();
	EXPECT_TRUE(ended.empty()) << "not done before the flush";
	pump();
	EXPECT_EQ(given(), (list{"W", "F"}));
	d.complete_all();
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
}

TEST_F(FlushTest, WaitersDuringAFlushShareTheNextOne)
{
	set_up(QFEAT_WRITE_CACHE);
	bio *empty = bio_alloc(&d.whole, 0, IO_OP_WRITE | IOF_FLUSH_BEFORE, GFP_KERNEL);
	empty->on_complete = note_end;
	empty->owner_data = this;
	submit_bio(empty);
	pump();
	ASSERT_EQ(given(), list{"F"});
	/* Two pre-flush writes while that flush is in flight. */
	submit_bio(data_bio(&d.whole, IO_OP_WRITE | IOF_FLUSH_BEFORE, 8, 1));
	submit_bio(data_bio(&d.whole, IO_OP_WRITE | IOF_FLUSH_BEFORE, 64, 1));
	pump();
	EXPECT_EQ(given(), list{"F"}) << "they wait for the next flush";
	d.complete_all();
	EXPECT_EQ(ended.size(), 1u);
	pump();
	EXPECT_EQ(given(), (list{"F", "F"})) << "one flush for both";
	d.complete_all();
	pump();
	EXPECT_EQ(given(), (list{"F", "F", "W", "W"}));
	d.complete_all();
	EXPECT_EQ(ended.size(), 3u);
}

TEST_F(FlushTest, AFailedPreFlushEndsTheWaitersWithItsError)
{
	set_up(QFEAT_WRITE_CACHE);
	d.answers = {BLK_STATUS_IOERR};
	submit_bio(data_bio(&d.whole, IO_OP_WRITE | IOF_FLUSH_BEFORE, 0, 1));
	pump();
	pump();
	EXPECT_EQ(given(), list{"F"}) << "the data is never written";
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_IOERR);
}

} // namespace
