/*
 * The slab allocator over a fake page allocator: a buffer of host memory
 * stands in for physical memory from 0, with its own page records, and
 * page runs are handed out first-fit and counted.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/cpuhotplug.h>
#include <norva/mm.h>
#include <norva/moduleparam.h>
#include <norva/percpu.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>

#include <asm/host_cpuhp.h>
#include <asm/host_rcu.h>
#include <asm/host_vmalloc.h>

#include "../../lib/printk_capture.h"
#include "../../mm/percpu_internal.h"
#include "../../mm/slab_internal.h"

// Checks the slab allocator from outside, through its calls, and from inside, through its sheaves,
// partial lists and page counts. The fixture builds the memory, the page records, the first
// per-CPU chunk and then the caches, in that order, since each step uses the ones before it. Page
// runs pass through fake_alloc and fake_free, so in_use shows what the allocator holds and fail
// makes it run dry. SetUp resets only part of the global state: a test that changes merge options,
// orders, init flags, the node span or the per-CPU page source puts them back itself.
extern "C" uintptr_t host_linear_offset;

namespace
{

constexpr unsigned fake_pages = 2048;

// Page i of the buffer belongs to records[i] and used[i]. The vectors are never resized, so page
// pointers into records stay valid for the whole test. The buffer is not freed by a destructor;
// TearDown does that.
struct fake_memory {
	void *buffer = nullptr;
	std::vector<page> records = std::vector<page>(fake_pages);
	std::vector<bool> used = std::vector<bool>(fake_pages);
	unsigned in_use = 0;
	bool fail = false;
};
// Global because the page hooks are plain functions with no context argument.
fake_memory *fake;

// Tries starts in steps of the run length, so a run is aligned to its own size: order 2 looks at
// pages 0, 4, 8 and so on. Tests that mask an object's address down to its slab rely on this.
page *fake_alloc(gfp_mask, unsigned order)
{
	unsigned n = 1u << order;
	if (fake->fail)
		return nullptr;
	for (unsigned i = 0; i + n <= fake_pages; i += n) {
		bool free = true;
		// The scan of a candidate run ends at its first used page.
		for (unsigned j = 0; j < n && free; j++)
			free = !fake->used[i + j];
		if (!free)
			continue;
		page *p = &fake->records[i];
		for (unsigned j = 0; j < n; j++) {
			fake->used[i + j] = true;
			// A record still carries what its last user left, as fake_free does not clear it, so
			// it is reset here before the new fields are set.
			p[j] = page{};
			p[j]._mapcount = -1;
			p[j]._refcount = 1;
			// A tail page stores the head's address with bit 0 set. Page records are aligned, so
			// that bit is otherwise 0 and tells a tail from a head; an address inside a block can
			// thus lead to its head.
			if (j)
				p[j].compound_info = reinterpret_cast<unsigned long>(p) | 1;
		}
		// Done after the loop, which would wipe both fields. A single page has no tail to keep the
		// order in, so it gets neither mark.
		if (n > 1) {
			p->flags |= PG_head_mask;
			p[1].flags = order;
		}
		fake->in_use += n;
		return p;
	}
	return nullptr;
}

// Takes the head of a run and the order it was allocated with; the index comes from the record's
// position. Releasing a page that is not in use fails the running test.
void fake_free(page *p, unsigned order)
{
	unsigned i = unsigned(p - fake->records.data());
	for (unsigned j = 0; j < (1u << order); j++) {
		EXPECT_TRUE(fake->used[i + j]);
		fake->used[i + j] = false;
	}
	fake->in_use -= 1u << order;
}

class Slab : public ::testing::Test
{
protected:
	void *pcpu_memory = nullptr;
	/* Each test starts a fresh allocator: the cache list is reset without its mutex. */
	void SetUp() override NO_THREAD_SAFETY_ANALYSIS
	{
		// The pages and their hooks must be in place before kmem_cache_init, which builds its
		// caches from them.
		fake = new fake_memory;
		// Aligned to 16 pages, so runs of up to order 4 are aligned in host addresses as well as
		// in page numbers.
		fake->buffer = aligned_alloc(PAGE_SIZE * 16, PAGE_SIZE * fake_pages);
		host_linear_offset = reinterpret_cast<uintptr_t>(fake->buffer);
		mem_map = fake->records.data();
		slab_pages = {fake_alloc, fake_free};
		// The class table is global and outlives a test; stale pointers would lead into the memory
		// the previous TearDown released.
		for (auto &row : kmalloc_caches)
			for (auto &c : row)
				c = nullptr;
		INIT_LIST_HEAD(&slab_cache_list);
		slab_state = 0;
		// The per-CPU chunk comes before the caches because each cache's cpu_slots are taken from
		// it.
		pcpu_memory = aligned_alloc(PAGE_SIZE, PCPU_UNIT_SIZE);
		pcpu_setup_first_chunk(&pcpu_boot_layout, pcpu_memory);
		kmem_cache_init();
	}
	void TearDown() override NO_THREAD_SAFETY_ANALYSIS
	{
		kmem_cache *c;
		// The hotplug step is removed first, so that it cannot outlive the caches it would flush.
		__cpuhp_remove_state(CPUHP_SLAB_DEAD, false);
		// The walk reads the cache records, so it has to come before their memory and the per-CPU
		// chunk are freed.
		list_for_each_entry(c, &slab_cache_list, cache_link) free_percpu(c->cpu_slots);
		free(fake->buffer);
		free(pcpu_memory);
		delete fake;
	}
	// Names the cache that owns a block; a block with no owning cache, such as a large one, gives
	// "pages".
	static std::string cache_of(const void *p)
	{
		kmem_cache *c = slab_owner(p);
		return c ? c->name : "pages";
	}
};

TEST_F(Slab, StartReportAndClasses)
{
	EXPECT_EQ(slab_state, 2);
	// The sizes sit on either side of class limits: 32 still fits the smallest class, 33 moves up,
	// 65 and 129 land in the classes that are not powers of two, and 8193 is one byte past the
	// largest class.
	struct {
		size_t size;
		const char *cache;
	} cases[] = {{1, "kmalloc-32"},    {24, "kmalloc-32"},   {32, "kmalloc-32"},
		     {33, "kmalloc-64"},   {65, "kmalloc-96"},   {129, "kmalloc-192"},
		     {193, "kmalloc-256"}, {8192, "kmalloc-8k"}, {8193, "pages"}};
	for (auto &t : cases) {
		void *p = kmalloc(t.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << t.size;
		EXPECT_EQ(cache_of(p), t.cache) << t.size;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u) << t.size;
		memset(p, 0x5a, t.size);
		kfree(p);
	}
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
	// The reclaimable flag selects a second row of classes with the same sizes, so 100 bytes go to
	// its 128-byte class.
	void *rcl = kmalloc(100, GFP_KERNEL | __GFP_RECLAIMABLE);
	EXPECT_EQ(cache_of(rcl), "kmalloc-rcl-128");
	kfree(rcl);
}

TEST_F(Slab, SizeRoundup)
{
	EXPECT_EQ(kmalloc_size_roundup(0), 0u);
	EXPECT_EQ(kmalloc_size_roundup(100), 128u);
	// Past the last class the size is rounded to a power-of-two page run: 8193 bytes need 3 pages
	// and get 4, or 16384. 5000000 would need a run of 2048 pages and comes back unchanged.
	EXPECT_EQ(kmalloc_size_roundup(8193), 16384u);
	EXPECT_EQ(kmalloc_size_roundup(5000000), 5000000u);
}

TEST_F(Slab, LayoutRules)
{
	// Without a constructor the free link sits in the middle of the object: 24 gives 12, 200 gives
	// 100. With one it moves behind the object, at 24, so that a free object keeps its constructed
	// contents. Slots round up to 32: 200 becomes 224.
	struct {
		u32 size;
		bool ctor;
		u32 link, slot, capacity;
	} cases[] = {{24, false, 12, 32, 123},
		     {24, true, 24, 32, 123},
		     {200, false, 100, 224, 123},
		     {4096, false, 2048, 4096, 11}};
	for (auto &t : cases) {
		cache_create_args a = {};
		// The plus turns the lambda into a function pointer, which gives the conditional a common
		// type with nullptr.
		a.ctor = t.ctor ? +[](void *) {} : nullptr;
		kmem_cache *c = __kmem_cache_create_args("layout", t.size, &a, SLABF_NO_MERGE);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->free_link_offset, t.link) << t.size;
		EXPECT_EQ(c->slab_size, t.slot) << t.size;
		EXPECT_EQ(c->sheaf_capacity, t.capacity) << t.size;
		kmem_cache_destroy(c);
	}
	EXPECT_EQ(kmalloc_caches[0][5]->min_partial, 5u);
}

TEST_F(Slab, MergeIntoClassUnlessConstructor)
{
	kmem_cache *c = __kmem_cache_create_args("forty", 40, nullptr, 0);
	// 40 bytes round up to the 64-byte class at index 6, and the caller gets the class itself
	// instead of a new cache.
	EXPECT_EQ(c, kmalloc_caches[0][6]);
	kmem_cache *r = __kmem_cache_create_args("forty-r", 40, nullptr, SLABF_RECLAIMABLE);
	EXPECT_EQ(r, kmalloc_caches[1][6]);
	// A constructor rules out sharing, since the class's other users would not leave its objects
	// in constructed state.
	cache_create_args a = {};
	a.ctor = +[](void *o) { memset(o, 7, 40); };
	kmem_cache *own = __kmem_cache_create_args("forty-c", 40, &a, 0);
	ASSERT_NE(own, nullptr);
	EXPECT_NE(own, kmalloc_caches[0][6]);
	auto *o = static_cast<unsigned char *>(kmem_cache_alloc(own, GFP_KERNEL));
	EXPECT_EQ(o[39], 7);
	kmem_cache_free(own, o);
	kmem_cache_destroy(own);
	kmem_cache_destroy(r);
	kmem_cache_destroy(c);
	// Destroying a merged cache only drops one user of the class; the remaining count is the
	// class's own.
	EXPECT_EQ(kmalloc_caches[0][6]->alias_count, 1);
}

/* An allocation that finds busy set takes the direct path and leaves the sheaves alone. */
TEST_F(Slab, BusySlotsServedFromPartialList)
{
	kmem_cache *c = __kmem_cache_create_args("busy", 100, nullptr, SLABF_NO_MERGE);
	// A first allocation with the slots idle gives them a sheaf, so there is a count to compare
	// later.
	void *warm = kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(warm, nullptr);
	u32 before = c->cpu_slots->current_sheaf->count;
	c->cpu_slots->busy = 1;
	void *irq = kmem_cache_alloc(c, GFP_ATOMIC);
	ASSERT_NE(irq, nullptr);
	EXPECT_EQ(c->cpu_slots->current_sheaf->count, before);
	kmem_cache_free(c, irq); /* straight back to its slab */
	EXPECT_EQ(c->cpu_slots->current_sheaf->count, before);
	c->cpu_slots->busy = 0;
	kmem_cache_free(c, warm);
	kmem_cache_destroy(c);
}

TEST_F(Slab, DoubleFreeIsDroppedWithOneWarning)
{
	printk_capture log;
	kmem_cache *c = __kmem_cache_create_args("twice", 64, nullptr, SLABF_NO_MERGE);
	/* through the sheaf */
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	kmem_cache_free(c, a);
	kmem_cache_free(c, a);
	// Had the sheaf taken the object twice, these two allocations would return the same address.
	void *x = kmem_cache_alloc(c, GFP_KERNEL), *y = kmem_cache_alloc(c, GFP_KERNEL);
	EXPECT_NE(x, y);
	/* through the slab's chain (busy slots force the direct path) */
	c->cpu_slots->busy = 1;
	kmem_cache_free(c, x);
	kmem_cache_free(c, x);
	// An object linked twice would make the slab's chain point back to itself and be handed out
	// twice.
	void *p = kmem_cache_alloc(c, GFP_ATOMIC), *q = kmem_cache_alloc(c, GFP_ATOMIC);
	EXPECT_NE(p, q);
	c->cpu_slots->busy = 0;
	std::string text = log.text();
	EXPECT_NE(text.find("twice"), std::string::npos);
	// First and last match at the same place mean that the second double free, on the other path,
	// added no second warning.
	EXPECT_EQ(text.find("double free"), text.rfind("double free"));
	for (void *o : {y, p, q})
		kmem_cache_free(c, o);
	kmem_cache_destroy(c);
}

TEST_F(Slab, EmptySlabKeptBelowMinPartial)
{
	kmem_cache *c = __kmem_cache_create_args("keep", 1024, nullptr, SLABF_NO_SHEAF);
	ASSERT_EQ(c->sheaf_capacity, 0u);
	// layout_pref packs two values: objects per slab in the low 16 bits, page order above them.
	u32 per_slab = c->layout_pref & 0xffff;
	std::vector<void *> objs;
	for (u32 i = 0; i < per_slab * (c->min_partial + 1); i++)
		objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
	unsigned pages_full = fake->in_use;
	for (void *o : objs)
		kmem_cache_free(c, o);
	/* the list counts the emptied slab itself: min_partial - 1 empty slabs stay */
	EXPECT_EQ(c->node->partial_count, c->min_partial - 1);
	// min_partial + 1 slabs were filled and min_partial - 1 stay, so two go back. With min_partial
	// at 5 that is 6 filled, 4 kept.
	EXPECT_EQ(fake->in_use, pages_full - 2 * (1u << (c->layout_pref >> 16)));
	kmem_cache_destroy(c);
}

TEST_F(Slab, EleventhFullSheafRefusedAndSpareFlushed)
{
	kmem_cache *c = __kmem_cache_create_args("eleven", 4096, nullptr, SLABF_NO_MERGE);
	u32 cap = c->sheaf_capacity;
	std::vector<void *> objs;
	// The capacity for 4096 bytes is 11, so this takes 154 objects. Ten full sheaves in the store
	// plus current and spare hold at most 132, so at least 22 must go back to their slabs.
	for (u32 i = 0; i < cap * 14; i++)
		objs.push_back(kmem_cache_alloc(c, GFP_KERNEL | __GFP_DIRECT_RECLAIM));
	for (void *o : objs)
		kmem_cache_free(c, o);
	EXPECT_EQ(c->store->full_count, u32(SHEAF_STORE_MAX));
	/* current and spare full, the store holds 10: the spare went to the slabs */
	u32 in_sheaves = c->cpu_slots->current_sheaf->count +
			 (c->cpu_slots->spare_sheaf ? c->cpu_slots->spare_sheaf->count : 0) +
			 c->store->full_count * cap;
	EXPECT_LT(in_sheaves, cap * 14);
	slab_cache_shrink(c);
	EXPECT_EQ(c->store->full_count, 0u);
	kmem_cache_destroy(c);
}

TEST_F(Slab, ShrinkPutsFewestFreeFirstAndDiscardsUnused)
{
	kmem_cache *c = __kmem_cache_create_args("sort", 32, nullptr, SLABF_NO_SHEAF);
	u32 per_slab = c->layout_pref & 0xffff;
	uintptr_t slab_bytes = uintptr_t(PAGE_SIZE) << (c->layout_pref >> 16);
	// The first entry of frees must leave its slab partly used, so a slab has to hold more than 40
	// objects.
	ASSERT_GT(per_slab, 40u);
	/* five full slabs, each one's objects apart */
	std::map<uintptr_t, std::vector<void *>> slabs;
	for (u32 i = 0; i < per_slab * 5; i++) {
		void *o = kmem_cache_alloc(c, GFP_KERNEL);
		// Masking finds the slab's start because slabs are aligned to their own size. The map then
		// walks the slabs by address, the same way in both freeing loops.
		slabs[reinterpret_cast<uintptr_t>(o) & ~(slab_bytes - 1)].push_back(o);
	}
	ASSERT_EQ(slabs.size(), 5u);
	/* freed in this order, each slab left with this many free objects */
	const u32 frees[] = {40, 3, per_slab, 1, 33};
	unsigned k = 0;
	for (auto &[base, objs] : slabs) {
		for (u32 i = 0; i < frees[k]; i++)
			kmem_cache_free(c, objs[i]);
		k++;
	}
	slab_cache_shrink(c);
	std::vector<u32> order;
	page *s;
	list_for_each_entry(s, &c->node->partial_list, lru)
	    order.push_back(slab_objects(s) - slab_in_use(s));
	/* 1 and 3 first; those above 32 behind them in their old order; no unused slab */
	EXPECT_EQ(order.size(), 4u);
	EXPECT_EQ(c->node->partial_count, 4u);
	ASSERT_GE(order.size(), 2u);
	EXPECT_EQ(order[0], 1u);
	EXPECT_EQ(order[1], 3u);
	// Sorted first, so only the presence of 33 and 40 is checked, not which comes first.
	std::vector<u32> rest(order.begin() + 2, order.end());
	std::sort(rest.begin(), rest.end());
	EXPECT_EQ(rest, (std::vector<u32>{33, 40}));
	k = 0;
	for (auto &[base, objs] : slabs) {
		// Starts after the objects already freed. For the slab that was emptied the loop does
		// nothing, which matters because its pages are gone.
		for (u32 i = frees[k]; i < objs.size(); i++)
			kmem_cache_free(c, objs[i]);
		k++;
	}
	kmem_cache_destroy(c);
}

TEST_F(Slab, DeadCpuStepFlushesItsSheaves)
{
	ASSERT_STREQ(host_cpuhp_name(CPUHP_SLAB_DEAD), "slub:dead");
	kmem_cache *c = __kmem_cache_create_args("dead", 128, nullptr, SLABF_NO_MERGE);
	// Two frees must not fill a sheaf, or they could leave the current one.
	ASSERT_GT(c->sheaf_capacity, 2u);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	void *b = kmem_cache_alloc(c, GFP_KERNEL);
	kmem_cache_free(c, a);
	kmem_cache_free(c, b);
	ASSERT_GT(c->cpu_slots->current_sheaf->count, 0u) << "the sheaf holds objects";
	// Runs the registered step for CPU 0, whose slots the test reads directly through cpu_slots.
	EXPECT_EQ(host_cpuhp_teardown(CPUHP_SLAB_DEAD, 0), 0);
	EXPECT_EQ(c->cpu_slots->current_sheaf->count, 0u);
	EXPECT_EQ(c->cpu_slots->spare_sheaf, nullptr);
	/* the objects are back in their slabs, which nothing now uses */
	EXPECT_GT(c->node->partial_count, 0u);
	page *s;
	list_for_each_entry(s, &c->node->partial_list, lru) EXPECT_EQ(slab_in_use(s), 0u);
	kmem_cache_destroy(c);
}

TEST_F(Slab, DestroyWithLiveObjectsKeepsCache)
{
	printk_capture log;
	kmem_cache *c = __kmem_cache_create_args("live", 48, nullptr, SLABF_NO_MERGE);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	kmem_cache_destroy(c);
	EXPECT_NE(log.text().find("live: Slab cache still has objects"), std::string::npos);
	// The object still finds its cache, so the record has to outlive the refused destroy.
	EXPECT_EQ(slab_owner(o), c);
	free_percpu(c->cpu_slots);
}

/* Live objects in full slabs are not on the partial list, and still count. */
TEST_F(Slab, DestroyWithOnlyFullSlabsKeepsCache)
{
	// Opens the node's span to the fake pages, frames 0 to 2047, so that a walk over its page
	// records can reach slabs that are on no list. SetUp does not reset the span, hence the 0 at
	// the end.
	contig_page_data.node_start_pfn = 0;
	contig_page_data.node_spanned_pages = fake_pages;
	printk_capture log;
	kmem_cache *c = __kmem_cache_create_args("full", 1024, nullptr, SLABF_NO_SHEAF);
	u32 per_slab = c->layout_pref & 0xffff;
	std::vector<void *> objs;
	for (u32 i = 0; i < per_slab; i++)
		objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
	ASSERT_EQ(c->node->partial_count, 0u);
	unsigned pages = fake->in_use;
	kmem_cache_destroy(c);
	EXPECT_NE(log.text().find("full: Slab cache still has objects"), std::string::npos);
	EXPECT_EQ(fake->in_use, pages);
	EXPECT_EQ(slab_owner(objs[0]), c);
	free_percpu(c->cpu_slots);
	contig_page_data.node_spanned_pages = 0;
}

TEST_F(Slab, KvmallocFallsBackOnlyAboveAPage)
{
	fake->fail = true; /* no page for a slab or a large block */
	size_t base = host_vmalloc_in_use();
	// One page is the limit: 4096 bytes fail outright when pages run out, while 16384 bytes move
	// to a virtual area.
	EXPECT_EQ(kvmalloc(4096, GFP_KERNEL), nullptr);
	EXPECT_EQ(host_vmalloc_in_use(), base);
	void *big = kvmalloc(16384, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(host_vmalloc_in_use(), base + 1);
	kvfree(big);
	EXPECT_EQ(host_vmalloc_in_use(), base);
	fake->fail = false;
	void *small = kvmalloc(4096, GFP_KERNEL);
	EXPECT_EQ(cache_of(small), "kmalloc-4k");
	kvfree(small);
}

TEST_F(Slab, NodeCallerAndClassEntryPoints)
{
	unsigned base = fake->in_use;
	// 5000 bytes need two pages, an order 1 run.
	void *big = __kmalloc_large_node_noprof(5000, GFP_KERNEL, 0);
	EXPECT_EQ(fake->in_use, base + 2);
	EXPECT_EQ(cache_of(big), "pages");
	kfree(big);
	EXPECT_EQ(fake->in_use, base);
	void *p = kmalloc_node_for_caller(8193, GFP_KERNEL, 0, nullptr);
	EXPECT_EQ(kmalloc_usable_size(p), 16384u);
	kfree(p);
	EXPECT_EQ(kmalloc_node_for_caller(0, GFP_KERNEL, -1, nullptr), ZERO_SIZE_PTR);
	p = kmalloc_node_for_caller(40, GFP_KERNEL, -1, nullptr);
	EXPECT_EQ(cache_of(p), "kmalloc-64");
	kfree(p);
	/* the class the caller picked, whatever the size says */
	kmem_cache *c192 = kmalloc_class_of(150, GFP_KERNEL);
	ASSERT_NE(c192, nullptr);
	p = __kmalloc_cache_noprof(c192, GFP_KERNEL | __GFP_ZERO, 150);
	EXPECT_EQ(cache_of(p), "kmalloc-192");
	// Byte 191 lies beyond the 150 requested: clearing covers the whole 192-byte object.
	EXPECT_EQ(static_cast<unsigned char *>(p)[191], 0);
	kfree(p);
	p = __kmalloc_cache_node_noprof(c192, GFP_KERNEL, 0, 150);
	EXPECT_EQ(cache_of(p), "kmalloc-192");
	/* freeing for callers that may not sleep: a slab block and a virtual area */
	kvfree_any_context(p);
	void *again = __kmalloc_cache_noprof(c192, GFP_KERNEL, 150);
	EXPECT_EQ(again, p); /* the last freed is handed out first */
	kfree(again);
	size_t vbase = host_vmalloc_in_use();
	// Failing pages force the request into a virtual area; they are allowed again at once so the
	// later steps run normally.
	fake->fail = true;
	void *v = kvmalloc(16384, GFP_KERNEL);
	fake->fail = false;
	ASSERT_EQ(host_vmalloc_in_use(), vbase + 1);
	kvfree_any_context(v);
	EXPECT_EQ(host_vmalloc_in_use(), vbase);
	kvfree_any_context(nullptr);
}

TEST_F(Slab, SensitiveFreesClearTheBlock)
{
	auto *p = static_cast<unsigned char *>(kmalloc(100, GFP_KERNEL));
	// The block is really 128 bytes, so its whole length is filled, including the 28 bytes not
	// asked for.
	memset(p, 0xab, 128);
	kfree_sensitive(p);
	/* the free link sits inside the object; every other byte is cleared */
	int nonzero = 0;
	// Reads the block after its free, which works here because the host buffer stays allocated
	// until TearDown.
	for (int i = 0; i < 128; i++)
		nonzero += p[i] != 0;
	EXPECT_LE(nonzero, 4);
	kfree_sensitive(nullptr);
	kfree_sensitive(ZERO_SIZE_PTR);
}

TEST_F(Slab, PrefilledSheaves)
{
	kmem_cache *c = __kmem_cache_create_args("prefill", 200, nullptr, SLABF_NO_MERGE);
	u32 cap = c->sheaf_capacity;
	/* a standard sheaf is topped up to its capacity */
	object_sheaf *sh = sheaf_prefill(c, GFP_KERNEL, 5);
	ASSERT_NE(sh, nullptr);
	// The 5 asked for is only a minimum: the sheaf is filled to its capacity, 123 for this size.
	EXPECT_EQ(sheaf_object_count(sh), cap);
	auto *o = static_cast<unsigned char *>(slab_sheaf_take_object(c, __GFP_ZERO, sh));
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o[199], 0);
	EXPECT_EQ(sheaf_object_count(sh), cap - 1);
	kmem_cache_free(c, o);
	/* more than the capacity: a bigger sheaf replaces it */
	EXPECT_EQ(sheaf_top_up(c, GFP_KERNEL, &sh, cap + 3), 0);
	EXPECT_EQ(sheaf_object_count(sh), cap + 3);
	object_sheaf *none = nullptr;
	EXPECT_EQ(sheaf_top_up(c, GFP_KERNEL, &none, 1), -EINVAL);
	/* the odd-sized sheaf is flushed on give-back; a standard one becomes the spare */
	sheaf_give_back(c, GFP_KERNEL, sh);
	// A variable called std does not hide the namespace: lookup before :: considers only
	// namespaces and types, so std::string below still works.
	object_sheaf *std = sheaf_prefill(c, GFP_KERNEL, 1);
	ASSERT_NE(std, nullptr);
	object_sheaf *spare = c->cpu_slots->spare_sheaf;
	sheaf_give_back(c, GFP_KERNEL, std);
	// An existing spare is kept; the returned sheaf takes the place only when it is empty.
	EXPECT_EQ(c->cpu_slots->spare_sheaf, spare ? spare : std);
	/* no pages: nothing is handed out, nothing kept */
	slab_cache_shrink(c);
	fake->fail = true;
	EXPECT_EQ(sheaf_prefill(c, GFP_KERNEL, cap + 1), nullptr);
	EXPECT_EQ(sheaf_prefill(c, GFP_KERNEL, 1), nullptr);
	fake->fail = false;
	/* every object came back: the cache goes without a complaint */
	contig_page_data.node_start_pfn = 0;
	contig_page_data.node_spanned_pages = fake_pages;
	printk_capture log;
	kmem_cache_destroy(c);
	EXPECT_EQ(log.text().find("still has objects"), std::string::npos);
	contig_page_data.node_spanned_pages = 0;
}

TEST_F(Slab, InitOnAllocAndFree)
{
	struct {
		bool on_alloc, on_free, ctor;
		int expect; /* the first byte seen again after 0xee was written and freed */
	} cases[] = {{false, false, false, 0xee},
		     {false, true, false, 0},
		     {true, false, false, 0},
		     {true, true, true, 7}}; /* a constructor's objects are never cleared */
	for (auto &t : cases) {
		init_on_alloc = t.on_alloc;
		init_on_free = t.on_free;
		cache_create_args a = {};
		a.ctor = t.ctor ? +[](void *o) { memset(o, 7, 60); } : nullptr;
		kmem_cache *c = __kmem_cache_create_args("init", 60, &a, SLABF_NO_MERGE);
		auto *o = static_cast<unsigned char *>(kmem_cache_alloc(c, GFP_KERNEL));
		if (t.ctor)
			EXPECT_EQ(o[0], 7);
		memset(o, 0xee, t.ctor ? 1 : 60);
		// With a constructor the object goes back in its constructed state, because reuse does not
		// run the constructor again; the 7 seen later is the one written here.
		o[0] = t.ctor ? 7 : 0xee;
		kmem_cache_free(c, o);
		if (t.on_free && !t.ctor)
			EXPECT_EQ(o[59], 0); /* cleared while free */
		auto *again = static_cast<unsigned char *>(kmem_cache_alloc(c, GFP_KERNEL));
		EXPECT_EQ(again, o); /* the sheaf hands the last freed out first */
		EXPECT_EQ(again[0], t.expect) << t.on_alloc << t.on_free << t.ctor;
		kmem_cache_free(c, again);
		kmem_cache_destroy(c);
	}
	// Global flags that SetUp leaves alone; left on, they would change the tests that follow.
	init_on_alloc = init_on_free = false;
}

TEST_F(Slab, LayoutParametersAndMergeOptions)
{
	kernel_param max_kp = {}, min_kp = {};
	max_kp.arg = &slab_max_order;
	min_kp.arg = &slab_min_order;
	// The setters keep the minimum at or below the maximum by moving the other value. 12 is cut to
	// 10; a minimum of 11 then pulls the maximum up to 11, and a maximum of 2 pulls the minimum
	// down to 2.
	EXPECT_EQ(slab_order_param_ops.set("12", &max_kp), 0);
	EXPECT_EQ(slab_max_order, 10u); /* clamped */
	EXPECT_EQ(slab_order_param_ops.set("11", &min_kp), 0);
	EXPECT_EQ(slab_max_order, 11u); /* raised to the minimum */
	EXPECT_EQ(slab_order_param_ops.set("2", &max_kp), 0);
	EXPECT_EQ(slab_min_order, 2u); /* lowered to the maximum */
	EXPECT_NE(slab_order_param_ops.set("x", &max_kp), 0);
	// Set back by hand, as later tests lay out their slabs by these values.
	slab_min_order = 0;
	slab_max_order = 3;

	char none[] = "";
	EXPECT_EQ(slab_nomerge_option(none), 1);
	kmem_cache *own = __kmem_cache_create_args("forty", 40, nullptr, 0);
	EXPECT_NE(own, kmalloc_caches[0][6]);
	// Merging is switched on again, which also restores it for later tests; the cache made
	// meanwhile stays separate.
	EXPECT_EQ(slab_merge_option(none), 1);
	kmem_cache *merged = __kmem_cache_create_args("forty-again", 40, nullptr, 0);
	EXPECT_EQ(merged, kmalloc_caches[0][6]);
	kmem_cache_destroy(merged);
	kmem_cache_destroy(own);
}

TEST_F(Slab, KfreeNolockWhileBusy)
{
	printk_capture log;
	kmem_cache *c = __kmem_cache_create_args("nolock", 64, nullptr, SLABF_NO_MERGE);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	void *b = kmem_cache_alloc(c, GFP_KERNEL);
	u32 before = c->cpu_slots->current_sheaf->count;
	kfree_nolock(a); /* slots free: into the sheaf */
	EXPECT_EQ(c->cpu_slots->current_sheaf->count, before + 1);
	c->cpu_slots->busy = 1; /* as in an interrupt of the slots' owner */
	kfree_nolock(b);
	EXPECT_EQ(c->cpu_slots->current_sheaf->count, before + 1); /* to its slab */
	c->cpu_slots->busy = 0;
	kfree_nolock(ZERO_SIZE_PTR);
	void *big = kmalloc(8193, GFP_KERNEL);
	// A large block is refused with a message and stays allocated, so the ordinary kfree below
	// still has to release it.
	kfree_nolock(big);
	EXPECT_NE(log.text().find("large_kmalloc is not supported by kfree_nolock()"),
		  std::string::npos);
	EXPECT_EQ(slab_owner(big), nullptr);
	kfree(big);
	/* everything came back: the cache goes without a complaint */
	contig_page_data.node_start_pfn = 0;
	contig_page_data.node_spanned_pages = fake_pages;
	kmem_cache_destroy(c);
	EXPECT_EQ(log.text().find("still has objects"), std::string::npos);
	contig_page_data.node_spanned_pages = 0;
}

/* The per-CPU balance work, over the fake pages (the slab gives chunks their records). */
TEST_F(Slab, PercpuAtomicFailureThenBalance)
{
	printk_capture log;
	// The per-CPU allocator has a page source of its own, apart from slab_pages; it is put back at
	// the end because the fake goes away with the test.
	pcpu_page_source saved = pcpu_pages;
	pcpu_pages = {fake_alloc, fake_free};
	auto chunks = pcpu_chunk_count;
	/* the boot chunk holds the slab's slots; take what is left of it */
	std::vector<void *> held;
	// Requests of the smallest size use up every remaining gap. The loop ends on a failed atomic
	// request, which sets pcpu_atomic_failed, and the flag keeps that expected failure quiet.
	while (void *p = pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC | __GFP_NOWARN))
		held.push_back(p);
	EXPECT_TRUE(pcpu_atomic_failed);
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC), nullptr);
	EXPECT_EQ(chunks(), 1u);
	pcpu_balance_work_run();
	EXPECT_FALSE(pcpu_atomic_failed);
	EXPECT_EQ(chunks(), 2u);
	EXPECT_GE(pcpu_empty_page_total(), unsigned(PCPU_EMPTY_POP_PAGES));
	void *atomic = pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC);
	EXPECT_NE(atomic, nullptr);
	free_percpu(atomic);
	/* enough in stock: nothing more is made */
	pcpu_balance_work_run();
	EXPECT_EQ(chunks(), 2u);
	/* of the wholly free chunks all but the first are surplus */
	void *whole = pcpu_alloc_noprof(PCPU_UNIT_SIZE, 4, false, GFP_KERNEL);
	// The first whole-unit request takes the free second chunk, so this one needs a third.
	void *second = pcpu_alloc_noprof(PCPU_UNIT_SIZE, 4, false, GFP_KERNEL);
	ASSERT_TRUE(whole && second);
	EXPECT_EQ(chunks(), 3u);
	unsigned pages = fake->in_use;
	free_percpu(whole);
	free_percpu(second);
	pcpu_balance_work_run();
	EXPECT_EQ(chunks(), 2u);
	// Two chunks are now wholly free and one is kept; the other returns its 32768 bytes, 8 pages.
	EXPECT_EQ(fake->in_use, pages - 8);
	for (void *p : held)
		free_percpu(p);
	pcpu_pages = saved;
}

TEST_F(Slab, FreeAfterAGracePeriod)
{
	struct record {
		char payload[40];
		rcu_callback head;
		char more[20];
	};
	auto *r = static_cast<record *>(kmalloc(sizeof(record), GFP_KERNEL));
	ASSERT_NE(r, nullptr);
	size_t pending = host_rcu_pending();
	kvfree_call_rcu(&r->head, r);
	EXPECT_EQ(host_rcu_pending(), pending + 1);
	host_rcu_quiescent();
	/* the object went back to its sheaf: the next allocation of its class hands it out */
	EXPECT_EQ(kmalloc(sizeof(record), GFP_KERNEL), r);
	kfree(r);
	/* a large block, found from a head inside it */
	auto *big = static_cast<char *>(kmalloc(10000, GFP_KERNEL));
	unsigned pages = fake->in_use;
	// 10000 bytes take 4 pages, and offset 5000 lies in the second, so the head record is reached
	// through a tail page.
	kvfree_call_rcu(reinterpret_cast<rcu_callback *>(big + 5000), big);
	host_rcu_quiescent();
	EXPECT_EQ(fake->in_use, pages - 4);
}

TEST_F(Slab, TypeSafeSlabsWaitForAGracePeriod)
{
	unsigned base = fake->in_use;
	for (bool destroy : {false, true}) {
		kmem_cache *c = __kmem_cache_create_args("typesafe", 256, nullptr,
							 SLABF_RCU_TYPESAFE | SLABF_NO_SHEAF);
		ASSERT_NE(c, nullptr);
		unsigned before = fake->in_use;
		void *o = kmem_cache_alloc(c, GFP_KERNEL);
		unsigned with = fake->in_use;
		ASSERT_GT(with, before);
		kmem_cache_free(c, o);
		if (destroy) {
			/* the cache record goes only after its slabs have */
			kmem_cache_destroy(c);
			// No host_rcu_quiescent call comes before this check, so destroy itself must have seen
			// the slabs off, and the record after them.
			EXPECT_EQ(fake->in_use, base) << "destroy waits for the grace period";
			continue;
		}
		slab_cache_shrink(c);
		EXPECT_EQ(fake->in_use, with) << "a reader may still look at the object";
		host_rcu_quiescent();
		EXPECT_EQ(fake->in_use, before);
		kmem_cache_destroy(c);
	}
}

TEST_F(Slab, LargeBlocksAndPagesComeBack)
{
	unsigned base = fake->in_use;
	void *p = kmalloc(8193, GFP_KERNEL);
	// 8193 bytes need 3 pages, which an order 2 run rounds up to 4.
	EXPECT_EQ(fake->in_use, base + 4);
	EXPECT_EQ(kmalloc_usable_size(p), 16384u);
	kfree(p);
	EXPECT_EQ(fake->in_use, base);
}

} // namespace

namespace
{

TEST_F(Slab, ReallocKeepsShrunkBlockAndClearsTail)
{
	auto *p = static_cast<unsigned char *>(kmalloc(100, GFP_KERNEL));
	memset(p, 0xee, 128);
	// 40 bytes still fit the 128-byte block, so it stays in place, and clearing runs from byte 40
	// to the block's end at 127, not just to the old size of 100.
	EXPECT_EQ(krealloc_node_align_noprof(p, 40, 0, GFP_KERNEL | __GFP_ZERO, -1), p);
	EXPECT_EQ(p[39], 0xee);
	EXPECT_EQ(p[40], 0);
	EXPECT_EQ(p[127], 0);
	auto *q =
	    static_cast<unsigned char *>(krealloc_node_align_noprof(p, 300, 0, GFP_KERNEL, -1));
	ASSERT_NE(q, p);
	EXPECT_EQ(cache_of(q), "kmalloc-512");
	EXPECT_EQ(q[39], 0xee);
	EXPECT_EQ(krealloc_node_align_noprof(q, 0, 0, GFP_KERNEL, -1), ZERO_SIZE_PTR);
}

} // namespace
