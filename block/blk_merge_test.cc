/*
 * Splitting and merging on the host: bios cut to their queue's limits
 * (the remainder resubmitted and cut again), segment counting, the
 * discard split's alignment, the gap bit, the merge conditions and the
 * no-merge mark, and merging two requests.
 */
#include "block_test_fixture.h"

#include <norva/blk_mq.h>
#include <norva/mm.h>

namespace
{

// Points mem_map at a local array of page records, so pages next to each other in the array are
// physically consecutive. Tests choose contiguity or gaps just by picking indexes.
struct Merging : ::testing::Test {
	fake_disk d;
	std::vector<page> records = std::vector<page>(512);
	// Taken at construction, before set_up replaces the map, and put back in TearDown so that
	// later tests see the original.
	page *saved_map = mem_map;

	void set_up(void (*edit)(queue_limits *) = nullptr)
	{
		queue_limits lim = {};
		// The edit runs before the disk is set up, so the disk's set_up sees the edited limits.
		if (edit)
			edit(&lim);
		d.set_up(1 << 22, lim);
		mem_map = records.data();
	}
	void TearDown() override
	{
		mem_map = saved_map;
		d.tear_down();
	}
	/* A bio of the given (page, offset, length) vectors at a sector. */
	bio *vec_bio(u32 opf, u64 sector, std::initializer_list<bio_segment> vecs)
	{
		bio *b = bio_alloc(&d.whole, unsigned(vecs.size()), opf, GFP_KERNEL);
		b->pos.sector = sector;
		// Checks that each vector was taken in full, as a shortened bio would make the later
		// counts meaningless.
		for (const bio_segment &v : vecs)
			EXPECT_EQ(bio_add_page(b, v.page, v.len, v.offset), v.len);
		return b;
	}
	page *pg(unsigned n) { return &records[n]; }
};

/* What the fake driver did with each bio: cut it, kept the front's place and segments. */
struct cut_piece {
	u64 sector;
	u32 sectors;
	unsigned segs;
};
// These results outlive a single test, so each test resets the ones it relies on before
// submitting.
std::vector<cut_piece> pieces;
int whole_ends;
blk_status whole_status;

void cut_and_end(fake_disk *d, bio *b)
{
	unsigned segs = 0;
	bio *front = bio_cut_to_limits(b, &d->q->limits, &segs);
	// Null means the bio was already ended with an error, so there is nothing to record or
	// complete. After a cut, the remainder is resubmitted and comes back through this same hook.
	if (!front)
		return;
	pieces.push_back({front->pos.sector, bio_sectors(front), segs});
	bio_endio(front);
}

void note_whole(bio *b)
{
	whole_ends++;
	whole_status = b->status;
}

TEST_F(Merging, A1MiBReadIsCutAt256SectorsAndTheRemainderCutAgain)
{
	set_up([](queue_limits *l) { l->max_hw_sectors = 256; });
	d.on_submit = cut_and_end;
	pieces.clear();
	whole_ends = 0;
	// 1 MiB is 2048 sectors, so eight cuts of 256. Each cut makes a new front bio while `b` stays
	// on as the remainder, which is why its own callback runs just once.
	bio *b = vec_bio(IO_OP_READ, 64, {{pg(0), 1 << 20, 0}});
	ASSERT_EQ(b->seg_count, 1u) << "one contiguous vector";
	b->on_complete = note_whole;
	submit_bio(b);
	ASSERT_EQ(pieces.size(), 8u) << "2048 sectors";
	for (unsigned i = 0; i < 8; i++) {
		EXPECT_EQ(pieces[i].sector, 64u + 256 * i) << i;
		EXPECT_EQ(pieces[i].sectors, 256u) << i;
		EXPECT_EQ(pieces[i].segs, 2u) << "128 KiB in 64 KiB segments";
	}
	EXPECT_EQ(whole_ends, 1) << "the bio completes once, after all its pieces";
	EXPECT_EQ(whole_status, BLK_STATUS_OK);
	bio_put(b);
}

TEST_F(Merging, SegmentCountsAndTheSingleVectorPath)
{
	set_up([](queue_limits *l) { l->max_hw_sectors = 1024; });
	unsigned segs = 0;
	bio *b = vec_bio(IO_OP_READ, 0, {{pg(0), 128 << 10, 0}});
	EXPECT_EQ(bio_split_point(b, &d.q->limits, &segs, 512 << 10, 511), 0);
	EXPECT_EQ(segs, 2u) << "128 KiB contiguous";
	bio_put(b);

	// Offset 1024 plus 2048 bytes ends at 3072, inside one page, so the bio comes back as it went
	// in.
	b = vec_bio(IO_OP_READ, 0, {{pg(40), 2048, 1024}});
	EXPECT_EQ(bio_cut_to_limits(b, &d.q->limits, &segs), b);
	EXPECT_EQ(segs, 1u) << "within one page: one segment without a walk";
	bio_put(b);
}

TEST_F(Merging, TheGapBit)
{
	set_up();
	unsigned segs;
	// Page 1 is skipped, so the vectors do not touch. The first ends at 4096 and the second starts
	// at 0, and the lowest bit of 4096 gives 13.
	bio *b = vec_bio(IO_OP_WRITE, 0, {{pg(0), 4096, 0}, {pg(2), 4096, 0}});
	ASSERT_EQ(b->seg_count, 2u);
	EXPECT_EQ(bio_split_point(b, &d.q->limits, &segs, 1 << 20, 511), 0);
	EXPECT_EQ(b->seg_gap_shift, 13u) << "4096 is bit 12";
	EXPECT_EQ(segs, 2u);
	bio_put(b);
	// The second vector starts at 512, whose bit is lower than that of 4096, so the result is 10.
	// Where the last vector ends does not matter, since nothing follows it.
	b = vec_bio(IO_OP_WRITE, 0, {{pg(0), 4096, 0}, {pg(2), 1536, 512}});
	EXPECT_EQ(bio_split_point(b, &d.q->limits, &segs, 1 << 20, 511), 0);
	EXPECT_EQ(b->seg_gap_shift, 10u) << "an offset of 512";
	bio_put(b);
	b = vec_bio(IO_OP_WRITE, 0, {{pg(5), 8192, 0}});
	EXPECT_EQ(bio_split_point(b, &d.q->limits, &segs, 1 << 20, 511), 0);
	EXPECT_EQ(b->seg_gap_shift, 0u) << "a single vector";
	bio_put(b);
}

TEST_F(Merging, MisalignedVectorsFailTheBio)
{
	set_up();
	// The second vector starts at offset 1, which the DMA alignment mask rejects. Cutting then
	// ends the bio itself and returns null.
	bio *b = vec_bio(IO_OP_WRITE, 0, {{pg(0), 1024, 0}, {pg(3), 1024, 1}});
	unsigned segs;
	EXPECT_EQ(bio_split_point(b, &d.q->limits, &segs, 1 << 20, 511), -EINVAL);
	whole_ends = 0;
	b->on_complete = note_whole;
	EXPECT_EQ(bio_cut_to_limits(b, &d.q->limits, &segs), nullptr);
	EXPECT_EQ(whole_status, BLK_STATUS_INVAL);
	bio_put(b);
}

TEST_F(Merging, ADiscardSplitLeavesTheRemainderAligned)
{
	set_up([](queue_limits *l) {
		l->max_hw_discard_sectors = 65535;
		l->discard_granularity = 4096;
	});
	bio *b = bio_alloc(&d.whole, 0, IO_OP_DISCARD, GFP_KERNEL);
	b->pos.sector = 7;
	b->pos.bytes_left = 1000000u << BLK_SECTOR_SHIFT;
	unsigned segs;
	// The maximum 65535 drops to 65528, a multiple of 8. Starting at 7, that would end at 65535,
	// seven past an aligned sector, so the front shrinks to 65521.
	EXPECT_EQ(bio_split_discard_point(b, &d.q->limits, &segs), 65521);
	EXPECT_EQ(segs, 1u);
	d.on_submit = cut_and_end;
	pieces.clear();
	submit_bio(b);
	ASSERT_GE(pieces.size(), 2u);
	EXPECT_EQ(pieces[0].sector, 7u);
	EXPECT_EQ(pieces[0].sectors, 65521u);
	EXPECT_EQ(pieces[1].sector, 65528u) << "a multiple of 8";
	// Once the start is aligned, each piece can have the full 65528 sectors until the tail. The
	// sum below shows that no sector is lost or covered twice.
	EXPECT_EQ(pieces[1].sectors, 65528u);
	u64 total = 0;
	for (auto &p : pieces)
		total += p.sectors;
	EXPECT_EQ(total, 1000000u);
	bio_put(b);
}

/* A request of one bio, as the multi-queue layer would build it. */
blk_request make_request(request_queue *q, bio *b, unsigned segs)
{
	// The segment count comes from the caller and need not match the bio, so a test can place a
	// request right at a limit without building many vectors.
	blk_request rq = {};
	rq.queue = q;
	rq.op_flags = b->op_flags & ~IOF_CACHED;
	rq.sector = b->pos.sector;
	rq.bytes = b->pos.bytes_left;
	rq.first_bio = rq.last_bio = b;
	rq.segments = u16(segs);
	rq.tag = rq.sched_tag = -1;
	return rq;
}

TEST_F(Merging, ARequestOverTheSegmentLimitIsMarkedAndNotTriedAgain)
{
	set_up();
	bio *first = vec_bio(IO_OP_READ, 0, {{pg(0), 4096, 0}});
	blk_request rq = make_request(d.q, first, 127);
	list_head list;
	INIT_LIST_HEAD(&list);
	list_add_tail(&rq.link, &list);
	d.q->last_merge = &rq;

	bio *two = vec_bio(IO_OP_READ, 8, {{pg(10), 4096, 0}});
	EXPECT_EQ(rq_bio_merge_kind(&rq, two), MERGE_BACK);
	// 127 and 2 make 129, one over the limit of 128. The refusal leaves the bio list alone and
	// only marks the request.
	EXPECT_FALSE(blk_bio_list_merge(d.q, &list, two, 2)) << "129 segments";
	EXPECT_TRUE(rq.op_flags & IOF_NOMERGE);
	EXPECT_EQ(d.q->last_merge, nullptr) << "no longer the candidate";
	bio *one = vec_bio(IO_OP_READ, 8, {{pg(20), 4096, 0}});
	EXPECT_FALSE(rq_accepts_bio(&rq, one));
	// NONE and not FAILED: the mark makes rq_accepts_bio refuse before any limit is looked at.
	EXPECT_EQ(rq_bio_attempt_merge(d.q, &rq, one, 1, false), MERGE_RESULT_NONE);

	// The first bio can serve again in a new request because the refused merges never linked
	// anything to it. This time 127 and 1 reach exactly 128.
	blk_request fresh = make_request(d.q, first, 127);
	EXPECT_EQ(rq_bio_attempt_merge(d.q, &fresh, one, 1, false), MERGE_RESULT_MERGED);
	EXPECT_EQ(fresh.segments, 128u);
	EXPECT_EQ(fresh.bytes, 8192u);
	EXPECT_EQ(fresh.last_bio, one);
	EXPECT_EQ(fresh.gap_shift, 13u) << "two pages apart";
	for (bio *b : {first, two, one})
		bio_put(b);
}

TEST_F(Merging, ThePlugTriesItsLastRequestOrTheFirstOfThisQueue)
{
	set_up();
	fake_disk other;
	other.set_up(1 << 20);
	bio *mine = vec_bio(IO_OP_READ, 0, {{pg(0), 4096, 0}});
	bio *theirs = vec_bio(IO_OP_READ, 0, {{pg(4), 4096, 0}});
	blk_request rq_mine = make_request(d.q, mine, 1),
		    rq_theirs = make_request(other.q, theirs, 1);
	// This queue's request is at the head and the other queue's at the tail, so looking at the
	// tail alone cannot find it.
	rq_mine.rq_next = &rq_theirs;
	blk_submit_plug plug = {};
	plug.requests = {&rq_mine, &rq_theirs};
	plug.request_count = 2;
	get_current()->plug = &plug;
	bio *next = vec_bio(IO_OP_READ, 8, {{pg(1), 4096, 0}});
	EXPECT_FALSE(plug_try_merge_bio(d.q, next, 1)) << "the last is another queue's";
	plug.spans_queues = true;
	EXPECT_TRUE(plug_try_merge_bio(d.q, next, 1)) << "the first of this queue";
	EXPECT_EQ(rq_mine.last_bio, next);
	EXPECT_EQ(rq_mine.gap_shift, 0u) << "contiguous pages";
	// The plug lives on this stack frame, so the task must not keep pointing at it after the test.
	get_current()->plug = nullptr;
	for (bio *b : {mine, theirs, next})
		bio_put(b);
	other.tear_down();
}

TEST_F(Merging, FrontMergesAndMixedFailFastBits)
{
	set_up();
	bio *later = vec_bio(IO_OP_READ | IOF_FAILFAST_DEVICE, 16, {{pg(2), 4096, 0}});
	blk_request rq = make_request(d.q, later, 1);
	bio *ahead = vec_bio(IO_OP_READ | IOF_READAHEAD, 8, {{pg(1), 4096, 0}});
	// The read-ahead bio counts as having all fail-fast bits against the request's one, so the
	// request turns mixed. It ends at sector 16, where the request starts, which makes this a
	// front merge.
	EXPECT_EQ(rq_bio_attempt_merge(d.q, &rq, ahead, 1, true), MERGE_RESULT_MERGED);
	EXPECT_EQ(rq.first_bio, ahead);
	EXPECT_EQ(rq.sector, 8u);
	EXPECT_TRUE(rq.flags & RF_MIXED_FAILFAST);
	EXPECT_EQ(ahead->op_flags & IOF_FAILFAST_MASK, IOF_FAILFAST_MASK)
	    << "a read-ahead bio gets all three";
	EXPECT_EQ(rq.op_flags & IOF_FAILFAST_MASK, IOF_FAILFAST_MASK) << "the first bio's";
	EXPECT_EQ(rq.gap_shift, 0u) << "physically contiguous";

	bio *other = vec_bio(IO_OP_READ, 100, {{pg(9), 4096, 0}});
	EXPECT_EQ(rq_bio_merge_kind(&rq, other), MERGE_NONE);
	other->priority = 1 << 13;
	// The request now covers sectors 8 to 23, so 24 would be a back merge. Only the priority
	// stands in the way.
	other->pos.sector = 24;
	EXPECT_FALSE(rq_accepts_bio(&rq, other)) << "another priority";
	for (bio *b : {later, ahead, other})
		bio_put(b);
}

TEST_F(Merging, TwoAdjacentRequestsMergeAndTheSecondIsEmptied)
{
	set_up([](queue_limits *l) { l->chunk_sectors = 64; });
	bio *a = vec_bio(IO_OP_WRITE, 0, {{pg(0), 8192, 0}});
	bio *b = vec_bio(IO_OP_WRITE, 16, {{pg(4), 8192, 0}});
	blk_request ra = make_request(d.q, a, 1), rb = make_request(d.q, b, 1);
	ra.start_ns = 50;
	rb.start_ns = 20;
	// Passed the wrong way round, the first request ends at sector 32 while the second starts at
	// 0, so nothing is merged or changed.
	EXPECT_EQ(rq_attempt_merge(d.q, &rb, &ra), nullptr) << "not behind it";
	EXPECT_EQ(rq_attempt_merge(d.q, &ra, &rb), &rb);
	EXPECT_EQ(ra.bytes, 16384u);
	EXPECT_EQ(ra.segments, 2u);
	EXPECT_EQ(ra.last_bio, b);
	EXPECT_EQ(ra.start_ns, 20u) << "the earlier start";
	EXPECT_EQ(rb.first_bio, nullptr);
	EXPECT_EQ(rq_max_sectors_at(&ra, 40), 24u) << "to the next chunk boundary";
	EXPECT_EQ(rq_recount_segments(&ra), 2u);
	bio *c = vec_bio(IO_OP_WRITE, 32, {{pg(8), 4096, 0}});
	blk_request rc = make_request(d.q, c, 1);
	// A merged request can take another: 32 sectors and 8 more make 40, still inside the 64-sector
	// chunk.
	EXPECT_EQ(rq_attempt_merge(d.q, &ra, &rc), &rc);
	EXPECT_EQ(blk_rq_sectors(&ra), 40u);
	for (bio *x : {a, b, c})
		bio_put(x);
}

TEST_F(Merging, RequestsApartMergeOnlyAsDiscardsWithSeveralDiscardSegments)
{
	set_up([](queue_limits *l) {
		l->max_hw_discard_sectors = l->max_discard_sectors = 1024;
		l->discard_granularity = 512;
	});
	struct row {
		u32 op;
		u16 discard_segments;
		bool merges;
	} rows[] = {
	    {IO_OP_DISCARD, 4, true},
	    {IO_OP_DISCARD, 1, false},
	    {IO_OP_WRITE, 4, false},
	};
	for (const row &r : rows) {
		// Changing the limit on the live queue lets one disk serve all rows.
		d.q->limits.max_discard_segments = r.discard_segments;
		bio *a = bio_alloc(&d.whole, 0, r.op, GFP_KERNEL);
		bio *b = bio_alloc(&d.whole, 0, r.op, GFP_KERNEL);
		a->pos.sector = 0;
		b->pos.sector = 100;
		// Each bio covers 8 sectors, at 0 and at 100, so the two never touch. Only the row that
		// treats discards as separate ranges can join them, giving 2 segments and 16 sectors.
		a->pos.bytes_left = b->pos.bytes_left = 8 << 9;
		blk_request ra = make_request(d.q, a, 1), rb = make_request(d.q, b, 1);
		EXPECT_EQ(rq_attempt_merge(d.q, &ra, &rb), r.merges ? &rb : nullptr)
		    << r.op << " " << r.discard_segments;
		EXPECT_EQ(ra.segments, r.merges ? 2u : 1u);
		EXPECT_EQ(blk_rq_sectors(&ra), r.merges ? 16u : 8u);
		for (bio *x : {a, b})
			bio_put(x);
	}
}

} // namespace
