/* The per-CPU area allocator over a boot chunk of host memory. */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <norva/gfp.h>
#include <norva/percpu.h>

#include "../../lib/printk_capture.h"
#include "../../mm/percpu_internal.h"

namespace
{

class Percpu : public ::testing::Test
{
protected:
	void *mem = nullptr;
	void SetUp() override
	{
		pcpu_atomic_failed = false;
		mem = aligned_alloc(4096, PCPU_UNIT_SIZE);
		pcpu_setup_first_chunk(&pcpu_boot_layout, mem);
	}
	void TearDown() override { free(mem); }
	char *base() const { return static_cast<char *>(mem); }
	static int slot_of(const percpu_area_chunk *c)
	{
		for (int s = 0; s < PCPU_SLOT_COUNT; s++)
			for (list_head *l = pcpu_slot_lists[s].next; l != &pcpu_slot_lists[s];
			     l = l->next)
				if (l == &c->link)
					return s;
		return -1;
	}
	static void expect_hint(const pcpu_block_hint &h, const pcpu_block_hint &want,
				const char *what)
	{
		EXPECT_EQ(h.scan_free, want.scan_free) << what;
		EXPECT_EQ(h.scan_start, want.scan_start) << what;
		EXPECT_EQ(h.best_free, want.best_free) << what;
		EXPECT_EQ(h.best_start, want.best_start) << what;
		EXPECT_EQ(h.lead_free, want.lead_free) << what;
		EXPECT_EQ(h.tail_free, want.tail_free) << what;
		EXPECT_EQ(h.first_gap, want.first_gap) << what;
		EXPECT_EQ(h.bit_count, want.bit_count) << what;
	}
};

TEST_F(Percpu, LayoutReport)
{
	printk_capture log;
	pcpu_setup_first_chunk(&pcpu_boot_layout, mem);
	ASSERT_EQ(log.all().size(), 2u);
	EXPECT_EQ(log.all()[0].level, 7);
	EXPECT_EQ(log.text(), "pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\n"
			      "pcpu-alloc: [0] 0 \n");
	/* nine allocations of one unit: eight to a line, unused units dashed */
	log.clear();
	const int cpus[9] = {0, -1, -1, -1, -1, -1, -1, -1, -1};
	pcpu_layout_group group = {9, 0, cpus};
	pcpu_layout_info wide = pcpu_boot_layout;
	wide.groups = &group;
	pcpu_dump_layout(KERN_EMERG, &wide);
	EXPECT_EQ(log.text(), "pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\n"
			      "pcpu-alloc: [0] 0 [0] - [0] - [0] - [0] - [0] - [0] - [0] - \n"
			      "pcpu-alloc: [0] - \n");
	EXPECT_EQ(log.all()[0].level, 0);
}

TEST_F(Percpu, LayoutChecks)
{
	printk_capture log;
	const int none[1] = {-1}, twice[2] = {0, 0}, beyond[1] = {1};
	pcpu_layout_group unmapped = {1, 0, none}, doubled = {2, 0, twice}, high = {1, 0, beyond};
	pcpu_layout_group two[2] = {{1, 0, none}, {1, 0, none}};
	const pcpu_layout_info &ok = pcpu_boot_layout;
	struct {
		pcpu_layout_info ai;
		const void *base;
		const char *why;
	} cases[] = {
	    {ok, mem, nullptr},
	    {{0, 0, 32768, 32768, 32768, 32768, 0, ok.groups}, mem, "ai->nr_groups <= 0"},
	    {ok, nullptr, "!base_addr"},
	    {ok, base() + 4, "offset_in_page(base_addr)"},
	    {{4096, 0, 32768, 32768, 32768, 32768, 1, ok.groups}, mem, "ai->unit_size < size_sum"},
	    {{0, 0, 32768, 36000, 36000, 36000, 1, ok.groups},
	     mem,
	     "offset_in_page(ai->unit_size)"},
	    {{0, 0, 20480, 28672, 28672, 28672, 1, ok.groups},
	     mem,
	     "ai->unit_size < PCPU_MIN_UNIT_SIZE"},
	    {{0, 0, 16384, 32768, 32768, 32768, 1, ok.groups},
	     mem,
	     "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE"},
	    {{0, 6, 20480, 32768, 32768, 32768, 1, ok.groups},
	     mem,
	     "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)"},
	    {{0, 0, 32768, 32768, 32768, 32768, 2, two}, mem, "pcpu_verify_alloc_info(ai) < 0"},
	    {{0, 0, 32768, 32768, 32768, 32768, 1, &high}, mem, "cpu >= nr_cpu_ids"},
	    {{0, 0, 32768, 32768, 32768, 65536, 1, &doubled}, mem, "unit_map[cpu] != UINT_MAX"},
	    {{0, 0, 32768, 32768, 32768, 32768, 1, &unmapped}, mem, "unit_map[cpu] == UINT_MAX"},
	};
	for (auto &t : cases) {
		const char *why = pcpu_layout_check(&t.ai, t.base);
		EXPECT_STREQ(why, t.why) << (t.why ? t.why : "sound");
	}
	EXPECT_TRUE(log.contains("percpu: can't handle more than one group\n"));
}

TEST_F(Percpu, SizesAndAlignment)
{
	printk_capture log;
	struct {
		size_t size, align;
		bool ok;
	} cases[] = {{1, 1, true},      {4, 8, true},  {4, 12, false},
		     {32769, 4, false}, {0, 4, false}, {4, 8192, false}};
	for (auto &t : cases) {
		void *p = pcpu_alloc_noprof(t.size, t.align, false, GFP_KERNEL);
		EXPECT_EQ(p != nullptr, t.ok) << t.size << "/" << t.align;
		if (p)
			EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % t.align, 0u);
		free_percpu(p);
	}
	EXPECT_NE(log.text().find("illegal size (32772) or align (4)"), std::string::npos);
}

TEST_F(Percpu, WholeUnitThenAtomicFailure)
{
	printk_capture log;
	void *all = pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL);
	EXPECT_EQ(all, base());
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC), nullptr);
	EXPECT_TRUE(pcpu_atomic_failed);
	EXPECT_NE(log.text().find("atomic alloc failed, no space left"), std::string::npos);
	free_percpu(all);
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC), base());
}

/* Neighbouring areas keep their bounds when one of them goes. */
TEST_F(Percpu, FreeKeepsNeighboursAndRejectsInterior)
{
	auto *a = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	auto *b = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(b, a + 8);
	free_percpu(b);
	auto *c = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(c, b);
	free_percpu(a);
	/* a's space only, c stays */
	EXPECT_EQ(pcpu_alloc_noprof(12, 4, false, GFP_KERNEL), c + 8);
	auto *d = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	EXPECT_EQ(d, a);
	/* free the later of two neighbours first, then the earlier one */
	auto *e = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	auto *f = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	auto *g = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(f, e + 8);
	int with_efg = pcpu_boot_chunk->bytes_free;
	free_percpu(f);
	free_percpu(e);
	EXPECT_EQ(pcpu_boot_chunk->bytes_free, with_efg + 16);
	EXPECT_EQ(pcpu_alloc_noprof(20, 4, false, GFP_KERNEL), g + 8);
	int before = pcpu_boot_chunk->bytes_free;
	free_percpu(c + 4); /* not the start of an area: nothing freed */
	EXPECT_EQ(pcpu_boot_chunk->bytes_free, before);
}

TEST_F(Percpu, SlotOfSize)
{
	struct {
		size_t bytes;
		int slot;
	} cases[] = {{4, 1}, {15, 1}, {16, 2}, {100, 4}, {4096, 10}, {32764, 12}, {32768, 13}};
	for (auto &c : cases)
		EXPECT_EQ(pcpu_slot_of_size(c.bytes), c.slot) << c.bytes;
}

/*
 * Areas of 16, 16 and 4096 bytes, then the first freed: hints of the two
 * blocks touched and of the chunk, the empty-page count, and the chunk's
 * slot as its largest free run changes.
 */
TEST_F(Percpu, HintsAndSlotsFollowTheFreeRuns)
{
	percpu_area_chunk *c = pcpu_boot_chunk;
	EXPECT_EQ(slot_of(c), PCPU_FREE_SLOT);
	EXPECT_EQ(pcpu_empty_page_total(), PCPU_UNIT_PAGES);
	char *a = static_cast<char *>(pcpu_alloc_noprof(16, 4, false, GFP_KERNEL));
	char *b = static_cast<char *>(pcpu_alloc_noprof(16, 4, false, GFP_KERNEL));
	char *big = static_cast<char *>(pcpu_alloc_noprof(4096, 4, false, GFP_KERNEL));
	ASSERT_EQ(a, base());
	ASSERT_EQ(b, base() + 16);
	ASSERT_EQ(big, base() + 32); /* bits 8 to 1031: across the first block's end */
	EXPECT_EQ(slot_of(c), pcpu_slot_of_size(32768 - 4128));
	free_percpu(a);
	/* block 0: bits 0-3 free; block 1: bits 1032-2047 free */
	expect_hint(c->block_hints[0], {0, 0, 4, 0, 4, 0, 0, 1024}, "block 0");
	expect_hint(c->block_hints[1], {0, 0, 1016, 8, 0, 1016, 8, 1024}, "block 1");
	expect_hint(c->block_hints[2], {0, 0, 1024, 0, 1024, 1024, 0, 1024}, "block 2");
	/* the chunk: best run from 1032 to the end, the 4 bits before it its scan run */
	expect_hint(c->chunk_hint, {4, 0, 8192 - 1032, 1032, 4, 8192 - 1032, 0, 8192}, "chunk");
	EXPECT_EQ(pcpu_empty_page_total(), PCPU_UNIT_PAGES - 2);
	EXPECT_EQ(c->empty_pages, int(PCPU_UNIT_PAGES) - 2);

	/* a request that fits the scan run takes it; a larger one skips it */
	char *small = static_cast<char *>(pcpu_alloc_noprof(8, 8, false, GFP_KERNEL));
	EXPECT_EQ(small, base());
	char *wide = static_cast<char *>(pcpu_alloc_noprof(32, 4, false, GFP_KERNEL));
	EXPECT_EQ(wide, base() + 4128);

	free_percpu(small);
	free_percpu(wide);
	free_percpu(big);
	free_percpu(b);
	EXPECT_EQ(slot_of(c), PCPU_FREE_SLOT);
	EXPECT_EQ(pcpu_empty_page_total(), PCPU_UNIT_PAGES);
	char *whole = static_cast<char *>(pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL));
	ASSERT_EQ(whole, base());
	EXPECT_EQ(slot_of(c), 0) << "full";
	EXPECT_EQ(pcpu_empty_page_total(), 0u);
	free_percpu(whole);
	char *left = static_cast<char *>(pcpu_alloc_noprof(12, 4, false, GFP_KERNEL));
	char *mid =
	    static_cast<char *>(pcpu_alloc_noprof(32768 - 12 - 8 - 12, 4, false, GFP_KERNEL));
	char *right = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(mid, base() + 12);
	ASSERT_EQ(right, base() + 32768 - 20);
	free_percpu(left);  /* free bits 0-2 */
	free_percpu(right); /* free bits 8187-8188, then 8189-8191 never taken */
	/* runs [0,3) and [8187,8192): 5 bits at the end is longer */
	EXPECT_EQ(c->chunk_hint.best_free, 5);
	EXPECT_EQ(c->chunk_hint.best_start, 8187);
	EXPECT_EQ(c->chunk_hint.scan_free, 3);
	EXPECT_EQ(slot_of(c), pcpu_slot_of_size(20));
	free_percpu(mid);
	EXPECT_EQ(slot_of(c), PCPU_FREE_SLOT);

	/* equal free runs at bits 2 and 8: the better aligned start is the best run */
	size_t sizes[] = {8, 8, 16, 8, 32768 - 40};
	char *areas[5];
	for (int i = 0; i < 5; i++)
		areas[i] = static_cast<char *>(pcpu_alloc_noprof(sizes[i], 4, false, GFP_KERNEL));
	ASSERT_EQ(areas[4], base() + 40);
	free_percpu(areas[1]);
	free_percpu(areas[3]);
	EXPECT_EQ(c->chunk_hint.best_free, 2);
	EXPECT_EQ(c->chunk_hint.best_start, 8);
	EXPECT_EQ(c->chunk_hint.first_gap, 2);
	EXPECT_EQ(slot_of(c), 1);
	/* no room for 12 bytes: the chunk, sitting low, is moved to slot 0 */
	printk_capture log;
	EXPECT_EQ(pcpu_alloc_noprof(12, 4, false, GFP_ATOMIC), nullptr);
	EXPECT_EQ(slot_of(c), 0);
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC), nullptr)
	    << "slot 0 is never searched";
	/* a free moves it back by its hint */
	free_percpu(areas[0]);
	EXPECT_EQ(c->chunk_hint.best_free, 4);
	EXPECT_EQ(c->chunk_hint.best_start, 0);
	EXPECT_EQ(slot_of(c), 2);
	for (int i : {2, 4})
		free_percpu(areas[i]);
	EXPECT_EQ(slot_of(c), PCPU_FREE_SLOT);
}

} // namespace
