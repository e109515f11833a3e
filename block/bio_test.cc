/*
 * Bios and bio sets on the host: adding pages (merging into the last
 * segment), splitting, trimming, chaining, the segment arrays a count
 * gets, the per-CPU cache's bound and contexts, and shared set slabs.
 */
#include "block_test_fixture.h"

#include <asm/linear_map.h>
#include <asm/thread_info.h>
#include <norva/mm.h>
#include <norva/preempt.h>

#include <string>

namespace
{

/* Page records of 16 frames of host memory, so that bios can carry pages. */
struct PageBio : BlockTest {
	// Adjacent records stand for adjacent page frames, which is what lets a segment run from one
	// page into the next.
	std::vector<page> records = std::vector<page>(16);
	page *saved_map = mem_map;
	void SetUp() override
	{
		BlockTest::SetUp();
		// The page conversions work relative to mem_map, so it has to point at the records before
		// a test adds a page.
		mem_map = records.data();
	}
	void TearDown() override
	{
		// The records are freed with the fixture, so the global map must stop pointing at them
		// here.
		mem_map = saved_map;
		BlockTest::TearDown();
	}
	page *pg(unsigned n) { return &records[n]; }
};

// One segment is all this bio has. The first three additions touch end to start and grow it to
// 1024 + 1024 + 4096 = 6144 bytes, although the count is already at its capacity.
TEST_F(PageBio, ContiguousPagesMergeIntoTheLastSegmentEvenWhenFull)
{
	bio *b = bio_kmalloc(1, GFP_KERNEL);
	bio_init(b, &d.whole, bio_inline_segments(b), 1, IO_OP_WRITE);
	EXPECT_EQ(bio_add_page(b, pg(0), 1024, 2048), 1024u);
	EXPECT_EQ(bio_add_page(b, pg(0), 1024, 3072), 1024u) << "to the page's end";
	EXPECT_EQ(bio_add_page(b, pg(1), 4096, 0), 4096u) << "the next page continues it";
	// The segment ends exactly where page 2 begins, so data at offset 512 leaves a hole of 512
	// bytes and cannot be merged.
	EXPECT_EQ(bio_add_page(b, pg(2), 512, 512), 0u) << "a gap needs a segment; there is none";
	EXPECT_EQ(b->seg_count, 1u);
	EXPECT_EQ(b->segments[0].len, 6144u);
	EXPECT_EQ(b->pos.bytes_left, 6144u);
	{
		printk_capture cap;
		EXPECT_EQ(bio_add_page(b, pg(2), 0, 0), 0u);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos) << "a length of 0 warns";
	}
	EXPECT_EQ(bio_kmalloc(1025, GFP_KERNEL), nullptr);
	// The bio was allocated by bio_kmalloc and belongs to no set, so it is released with kfree and
	// not with bio_put.
	kfree(b);
}

/* A bio of one 4096-byte segment at sector 100. */
bio *page_bio(fake_disk &d, page *p)
{
	bio *b = bio_alloc(&d.whole, 1, IO_OP_READ, GFP_KERNEL);
	b->pos.sector = 100;
	// Adding the page also sets the bytes left: 4096, which is 8 sectors, 100 to 107.
	EXPECT_EQ(bio_add_page(b, p, 4096, 0), 4096u);
	return b;
}

TEST_F(PageBio, SplittingAt4And8Sectors)
{
	bio *b = page_bio(d, pg(3));
	// Set by hand, so that the checks below can tell which part keeps the value and which is
	// cleared.
	b->seg_gap_shift = 13;
	{
		printk_capture cap;
		// 8 sectors are the whole bio. A split has to leave something on both sides, so it is
		// refused with a warning and the bio stays usable for the next split.
		EXPECT_EQ(bio_split(b, 8, GFP_KERNEL, &fs_bio_set), error_ptr<bio>(-EINVAL));
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	// 4 sectors are 2048 bytes: the new bio takes sectors 100 to 103, and the old one moves on to
	// 104 with 2048 bytes of its segment done.
	bio *front = bio_split(b, 4, GFP_KERNEL, &fs_bio_set);
	ASSERT_FALSE(is_error_or_null(front));
	EXPECT_EQ(front->pos.sector, 100u);
	EXPECT_EQ(front->pos.bytes_left, 2048u);
	EXPECT_TRUE(front->flags & BF_SHARED_SEGS);
	EXPECT_EQ(front->seg_gap_shift, 13u) << "the front part keeps the gap bit";
	EXPECT_EQ(b->pos.sector, 104u);
	EXPECT_EQ(b->pos.bytes_left, 2048u);
	EXPECT_EQ(b->pos.seg_done, 2048u);
	EXPECT_EQ(b->seg_gap_shift, 0u);
	// 4 sectors are left, so a split at 2 would be fine by size; the refusal comes from the atomic
	// flag alone.
	b->op_flags |= IOF_ATOMIC;
	EXPECT_EQ(bio_split(b, 2, GFP_KERNEL, &fs_bio_set), error_ptr<bio>(-EINVAL)) << "atomic";
	// The front part uses the segment array of b, so it is put first.
	bio_put(front);
	bio_put(b);
}

TEST_F(PageBio, TrimmingAWindow)
{
	bio *b = page_bio(d, pg(3));
	bio_trim(b, 0, 8);
	EXPECT_EQ(b->pos.sector, 100u);
	EXPECT_EQ(b->pos.bytes_left, 4096u) << "the whole bio: unchanged";
	// Offset and length are in sectors: 2 skipped are 1024 bytes done, 3 kept are 1536 bytes left.
	bio_trim(b, 2, 3);
	EXPECT_EQ(b->pos.sector, 102u);
	EXPECT_EQ(b->pos.bytes_left, 1536u);
	EXPECT_EQ(b->pos.seg_done, 1024u);
	{
		printk_capture cap;
		// Only 3 sectors remain and 2 + 2 reaches 4, so the call warns and leaves the bio as it
		// was.
		bio_trim(b, 2, 2);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos) << "past the end";
	}
	EXPECT_EQ(b->pos.bytes_left, 1536u);
	bio_put(b);
}

int parent_ends;
void count_parent(bio *)
{
	parent_ends++;
}

// The parent's own end and those of the three children are four events, and its completion runs at
// the last of them, whichever bio that is.
TEST_F(BlockTest, AChainOfThreeEndsTheParentOnceAfterTheThirdWithTheFirstError)
{
	bio *parent = bio_alloc(&d.whole, 0, IO_OP_READ, GFP_KERNEL);
	parent->on_complete = count_parent;
	bio *kids[3];
	for (bio *&k : kids) {
		k = bio_alloc(&d.whole, 0, IO_OP_READ, GFP_KERNEL);
		bio_chain(k, parent);
	}
	parent_ends = 0;
	// The parent ends first on purpose: with three children outstanding this must not run its
	// completion.
	bio_endio(parent);
	bio_end_with(kids[0], BLK_STATUS_OK);
	bio_end_with(kids[1], BLK_STATUS_IOERR);
	EXPECT_EQ(parent_ends, 0);
	bio_end_with(kids[2], BLK_STATUS_RESOURCE);
	EXPECT_EQ(parent_ends, 1);
	// The second child's error stays; neither the earlier OK nor the later RESOURCE replaces it.
	EXPECT_EQ(parent->status, BLK_STATUS_IOERR);
	EXPECT_FALSE(parent->flags & BF_CHAINED);
	bio_put(parent);
}

TEST_F(BlockTest, SegmentArraysByCount)
{
	// A count above the 4 inline segments gets a separate array of a fixed size, at times larger
	// than asked: 5 gives 16 and 129 gives 256.
	struct {
		unsigned segs, capacity;
		bool in_line;
	} cases[] = {
	    {0, 0, false}, {4, 4, true}, {5, 16, false}, {64, 64, false}, {129, 256, false}};
	for (auto &c : cases) {
		bio *b = bio_alloc(&d.whole, c.segs, IO_OP_READ, GFP_KERNEL);
		ASSERT_NE(b, nullptr) << c.segs;
		EXPECT_EQ(b->seg_capacity, c.capacity) << c.segs;
		EXPECT_EQ(b->segments == bio_inline_segments(b), c.in_line) << c.segs;
		if (!c.segs)
			EXPECT_EQ(b->segments, nullptr);
		EXPECT_EQ(b->set, &fs_bio_set);
		// Only bios that need no separate array are marked for the per-CPU cache.
		EXPECT_EQ(bool(b->op_flags & IOF_CACHED), c.segs <= 4) << c.segs;
		bio_put(b);
	}
	bioset plain;
	// Without BSF_SEGMENTS the set can serve only bios that carry no segments.
	ASSERT_EQ(bioset_init(&plain, 2, 0, 0), 0);
	printk_capture cap;
	EXPECT_EQ(bio_alloc_bioset(&d.whole, 1, IO_OP_READ, GFP_KERNEL, &plain), nullptr)
	    << "segments from a set without any";
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	bioset_exit(&plain);
}

TEST_F(BlockTest, TheCacheHolds257AndSoftInterruptPutsBypassIt)
{
	std::vector<bio *> bios;
	// 300 is more than the cache can hold, so the later allocations are certain to find it empty.
	for (int i = 0; i < 300; i++)
		bios.push_back(bio_alloc(&d.whole, 1, IO_OP_READ, GFP_KERNEL));
	EXPECT_EQ(bioset_cached(&fs_bio_set), 0u) << "the cache gave all it had";
	EXPECT_TRUE(bios.back()->op_flags & IOF_CACHED) << "allocated with the cache empty";

	// Raising the count by hand makes bio_put believe that it runs in a soft interrupt; it is
	// lowered again before anything else is done.
	preempt_count_add(PCOUNT_SOFTIRQ);
	bio_put(bios.back());
	preempt_count_sub(PCOUNT_SOFTIRQ);
	bios.pop_back();
	EXPECT_EQ(bioset_cached(&fs_bio_set), 0u) << "freed normally";

	preempt_count_add(PCOUNT_HARDIRQ);
	bio_put(bios.back());
	preempt_count_sub(PCOUNT_HARDIRQ);
	bios.pop_back();
	EXPECT_EQ(bioset_cached(&fs_bio_set), 1u) << "kept on the interrupt list";

	// 298 bios come back on top of the one cached, which is enough to reach the bound; those
	// beyond it are freed.
	for (bio *b : bios)
		bio_put(b);
	EXPECT_EQ(bioset_cached(&fs_bio_set), 257u);

	bio *b = bio_alloc(&d.whole, 0, IO_OP_WRITE, GFP_KERNEL);
	EXPECT_EQ(bioset_cached(&fs_bio_set), 256u) << "served from the cache";
	EXPECT_EQ(b->device, &d.whole);
	// Full equality shows that nothing of the recycled bio's earlier read is left in the flags.
	EXPECT_EQ(b->op_flags, IO_OP_WRITE | IOF_CACHED);
	bio_put(b);
}

TEST_F(BlockTest, AnEmptyTaskListTakesTheInterruptListOverFrom16)
{
	/* The task list emptied; what stays cached is on the interrupt list (fewer than 16). */
	std::vector<bio *> bios;
	// The count is read once, before the loop; 32 more than that empties the task list and leaves
	// plenty of bios to put back.
	for (unsigned n = bioset_cached(&fs_bio_set) + 32; n; n--)
		bios.push_back(bio_alloc(&d.whole, 1, IO_OP_READ, GFP_KERNEL));
	unsigned on_irq_list = bioset_cached(&fs_bio_set);
	// The subtraction from 15 below is unsigned and would wrap if this did not hold.
	ASSERT_LT(on_irq_list, 16u);
	// Puts the last n bios as a hard interrupt would, so that they land on the interrupt list.
	auto put_in_hardirq = [&](unsigned n) {
		preempt_count_add(PCOUNT_HARDIRQ);
		for (unsigned i = 0; i < n; i++) {
			bio_put(bios.back());
			bios.pop_back();
		}
		preempt_count_sub(PCOUNT_HARDIRQ);
	};
	put_in_hardirq(15 - on_irq_list);
	bio *b = bio_alloc(&d.whole, 1, IO_OP_READ, GFP_KERNEL);
	EXPECT_EQ(bioset_cached(&fs_bio_set), 15u) << "below the threshold: from the slab";
	bios.push_back(b);
	// This is the 16th bio on the interrupt list, which makes the next allocation take the whole
	// list over.
	put_in_hardirq(1);
	b = bio_alloc(&d.whole, 2, IO_OP_WRITE, GFP_KERNEL);
	// Served from the slab instead, the count would still be 16.
	EXPECT_EQ(bioset_cached(&fs_bio_set), 15u) << "16 taken over, one served";
	EXPECT_EQ(b->device, &d.whole);
	EXPECT_EQ(b->op_flags, IO_OP_WRITE | IOF_CACHED);
	EXPECT_EQ(b->seg_capacity, 4u);
	bios.push_back(b);
	for (bio *x : bios)
		bio_put(x);
}

// The pool size and the worker flag differ between the first two sets without changing the object,
// so they share; the third lacks only the inline segments.
TEST_F(BlockTest, SetsOfOneObjectSizeShareASlab)
{
	bioset a, b, c;
	ASSERT_EQ(bioset_init(&a, 2, 16, BSF_SEGMENTS), 0);
	ASSERT_EQ(bioset_init(&b, 4, 16, BSF_SEGMENTS | BSF_PUNT_WORKER), 0);
	ASSERT_EQ(bioset_init(&c, 2, 16, 0), 0);
	EXPECT_EQ(a.slab, b.slab);
	EXPECT_NE(a.slab, c.slab) << "no inline segments: a smaller object";
	EXPECT_EQ(kmem_cache_size(a.slab), 72u + 16 + 48);
	// The first set leaves while the second still uses the slab, so the slab must live until its
	// last user is gone.
	bioset_exit(&a);
	bio *x = bio_alloc_bioset(&d.whole, 2, IO_OP_READ, GFP_KERNEL, &b);
	ASSERT_NE(x, nullptr) << "the slab stays for the other set";
	bio_put(x);
	bioset_exit(&b);
	bioset_exit(&c);
}

TEST_F(BlockTest, ResetKeepsTheArrayAndTheSet)
{
	bio *b = bio_alloc(&d.whole, 4, IO_OP_READ, GFP_KERNEL);
	b->pos.sector = 7;
	b->flags |= BF_QUIET;
	// A count other than 1 shows that the reset leaves it alone and does not set it afresh.
	atomic_set(&b->refcount, 3);
	bio_reset(b, &d.part, IO_OP_WRITE);
	EXPECT_EQ(b->segments, bio_inline_segments(b));
	EXPECT_EQ(b->seg_capacity, 4u);
	EXPECT_EQ(atomic_read(&b->refcount), 3);
	EXPECT_EQ(b->set, &fs_bio_set);
	EXPECT_EQ(b->pos.sector, 0u);
	EXPECT_EQ(b->flags, 0u);
	EXPECT_EQ(b->device, &d.part);
	// Equality also shows that the cache mark, which a bio of 4 segments gets at allocation, is
	// gone after the reset.
	EXPECT_EQ(b->op_flags, IO_OP_WRITE);
	EXPECT_EQ(atomic_read(&b->pending), 1);
	bio_put(b);
}

} // namespace
