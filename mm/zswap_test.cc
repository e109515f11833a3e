/*
 * The compressed swap cache on the host, over a RAM-backed swap disk and a
 * stand-in compression engine that runs the kernel's own LZO1X code and
 * answers "in progress" the way an asynchronous engine does: pages stored
 * through the swap write-out and read back through the swap read, the
 * pool limit with its accept threshold and the shrink work's writeback,
 * the shrinker's count, and a large folio whose store fails part-way.
 */
#include <norva/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <asm/host_cpuhp.h>
#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/crypto/acompress.h>
#include <norva/err.h>
#include <norva/gfp.h>
#include <norva/lzo.h>
#include <norva/moduleparam.h>
#include <norva/pagemap.h>
#include <norva/scatterlist.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
#include <norva/vmstat.h>
#include <norva/xarray.h>
#include <norva/zsmalloc.h>
#include <norva/zswap.h>

#include "fake_ram.h"
#include "swap_test_disk.h"
#include "zswap_internal.h"

namespace
{

// Scratch memory for the compressor. Every engine run shares it, like the static buffers in
// engine_run, so two runs must not overlap.
u8 lzo_work[LZO1X_MEM_COMPRESS];
// Counts compressions and decompressions together and is not reset between tests, so a test
// compares two readings.
unsigned engine_calls;

/* Gathers a request side into buf: its virtual buffer or its scatter-list pieces. */
const u8 *request_input(acomp_request *req, u8 *buf)
{
	// The flag decides which source is valid. A virtual source is returned as it is and buf stays
	// untouched, so the caller must read through the returned pointer and not through buf.
	if (req->base.flags & ACOMP_REQ_SRC_VIRT)
		return req->svirt;
	(void)sg_copy_to_buffer(req->src, unsigned(sg_nents(req->src)), buf, req->slen);
	return buf;
}

// Does the work before returning and calls the completion itself, so a caller that waits after
// -EINPROGRESS finds the request already finished. The result code travels through the completion,
// not through the return value.
int engine_run(acomp_request *req, bool compress)
{
	engine_calls++;
	// Static because four pages are a lot for a stack. A scatter-list source or result has to fit
	// in two pages.
	static u8 in[2 * PAGE_SIZE], out[2 * PAGE_SIZE];
	const u8 *src = request_input(req, in);
	bool virt_out = req->base.flags & ACOMP_REQ_DST_VIRT;
	u8 *dst = virt_out ? req->dvirt : out;
	// Goes in as the room at the destination and comes back as the number of bytes produced, which
	// is then stored in the same request field.
	size_t len = req->dlen;
	int r = compress ? lzo1x_1_compress_bounded(src, req->slen, dst, &len, lzo_work)
			 : lzo1x_decompress_safe(src, req->slen, dst, &len);
	// An error is answered directly: the completion is not called and dlen keeps the caller's
	// value.
	if (r != LZO_E_OK)
		return -EINVAL;
	// A virtual destination was written in place; only a scatter-list result still sits in the
	// static buffer and has to be copied out.
	if (!virt_out)
		(void)sg_copy_from_buffer(req->dst, unsigned(sg_nents(req->dst)), out, len);
	req->dlen = u32(len);
	/* Finished at once, answered as an asynchronous engine would. */
	req->base.complete(req->base.data, 0);
	return -EINPROGRESS;
}

int engine_compress(acomp_request *req)
{
	return engine_run(req, true);
}

int engine_decompress(acomp_request *req)
{
	return engine_run(req, false);
}

acomp_algorithm engine_alg = [] {
	acomp_algorithm a{};
	a.compress = engine_compress;
	a.decompress = engine_decompress;
	strcpy(a.base.name, "lzo-host");
	strcpy(a.base.driver_name, "lzo-host-engine");
	a.base.flags = ALG_F_REQ_VIRT;
	a.base.priority = 100;
	return a;
}();

/* A second engine of the same code under another name, for switching pools. */
acomp_algorithm other_engine_alg = [] {
	// Copying is sound because objects of one source file are initialised in the order of their
	// definitions, so engine_alg is already filled in.
	acomp_algorithm a = engine_alg;
	strcpy(a.base.name, "lzo-host2");
	strcpy(a.base.driver_name, "lzo-host2-engine");
	return a;
}();

// The disk, the area and zswap itself are set up once and shared by all tests, while folios and
// slots belong to one test. Each test therefore has to leave zswap empty and put back any global
// setting it changes.
struct Zswap : ::testing::Test {
	static fake_ram ram;
	static swap_test_disk disk;
	static swap_area *area;
	// Each element stands for one folio reference that TearDown drops, so a folio found or
	// allocated by a test is pushed once for each reference taken.
	std::vector<folio *> folios;

	static void SetUpTestSuite()
	{
		ram.begin(4096);
		memory_core_set_up();
		disk.set_up(1024);
		ASSERT_EQ(swap_io_pool_init(), 0);
		// Both engines are registered before zswap_init_all, which builds the first pool from the
		// stored compressor name and needs to find an engine under it.
		ASSERT_EQ(crypto_register_acomp(&engine_alg), 0);
		ASSERT_EQ(crypto_register_acomp(&other_engine_alg), 0);
		/* Before start-up the compressor setting is only stored (blanks stripped). */
		ASSERT_EQ(zswap_compressor_param_ops.set(" lzo-host\n", nullptr), 0);
		ASSERT_EQ(zsmalloc_init(), 0);
		/* The processor is up: a new pool prepares its compression context at once. */
		ASSERT_EQ(cpuhp_boot_cpu_state(), CPUHP_ONLINE);
		ASSERT_EQ(zswap_init_all(), 0);
		EXPECT_STREQ(host_cpuhp_name(55), "mm/zswap_pool:prepare");
		char shown[KERNEL_PARAM_GET_SIZE];
		zswap_compressor_param_ops.get(shown, nullptr);
		EXPECT_STREQ(shown, "lzo-host\n");

		area = disk.area(1024);
		ASSERT_NE(area, nullptr);
		area->flags |= AREA_SYNC_IO;
		// Attached before the area is enabled, so the slot trees exist before a slot is handed
		// out. One tree maps 16384 slots, so 1024 slots need just one.
		ASSERT_EQ(zswap_area_attach(area->type, area->max), 0);
		swap_area_enable(area, -1);
	}
	void TearDown() override
	{
		for (folio *f : folios) {
			// Folios that went through swap_out have already left the swap cache; those read back
			// or written back may still be in it and must leave before their reference is dropped.
			if (folio_test_flag(f, PG_swapcache))
				swap_cache_remove(f);
			folio_put(f);
		}
		/* Every slot's last reference goes, and with it what zswap held. */
		for (u32 entry : slots)
			slot_release_range(entry, 1);
		// Checks for leaks after every test: an entry that survives the release of its slot shows
		// up here.
		EXPECT_EQ(zswap_stored_page_count(), 0u);
		EXPECT_EQ(zswap_pool_pages(), 0u);
	}

	// Slots whose page-table reference the test still owns. TearDown releases each once, so a test
	// that releases a slot itself must take it out first.
	std::vector<u32> slots;

	// Copies a whole page, so bytes must hold at least PAGE_SIZE bytes. The folio's reference goes
	// to folios and the caller must not drop it.
	folio *page_of(const std::vector<u8> &bytes)
	{
		folio *f = page_folio(alloc_page(GFP_KERNEL));
		folio_set_flag(f, PG_swapbacked);
		memcpy(page_address(&f->head), bytes.data(), PAGE_SIZE);
		folios.push_back(f);
		return f;
	}
	/* A swap-cache folio with a slot that a page table also references. */
	folio *slotted(const std::vector<u8> &bytes)
	{
		folio *f = page_of(bytes);
		EXPECT_EQ(slot_alloc_folio(f), 0);
		// This second reference keeps the slot, and with it the stored copy, alive after swap_out
		// removes the folio from the swap cache.
		EXPECT_EQ(slot_share_folio(f, nullptr), 0);
		slots.push_back(folio_swap_entry(f));
		return f;
	}
	// Such bytes do not compress, so each page is stored at full length and takes one whole pool
	// page, which makes the pool limits exact to count. A fixed seed gives the same bytes on each
	// run.
	static std::vector<u8> random_bytes(unsigned seed)
	{
		std::mt19937 gen(seed);
		std::vector<u8> b(PAGE_SIZE);
		for (u8 &x : b)
			x = u8(gen());
		return b;
	}
	// Repeated words compress to well under half a page. The last word may run past the page end,
	// so the result is cut to PAGE_SIZE.
	static std::vector<u8> text_bytes(unsigned seed)
	{
		static const char *words[] = {"swap ",  "page ",  "slot ", "pool ",
					      "cache ", "folio ", "zone ", "tree "};
		std::mt19937 gen(seed);
		std::vector<u8> b;
		while (b.size() < PAGE_SIZE) {
			const char *w = words[gen() % 8];
			b.insert(b.end(), w, w + strlen(w));
		}
		b.resize(PAGE_SIZE);
		return b;
	}
	// Null means either no tree or no entry for the slot. No reference is taken, so the pointer is
	// good only until the entry is loaded, dropped or written back.
	static zswap_entry *stored(u32 slot)
	{
		xarray *t = zswap_slot_tree(slot);
		return t ? static_cast<zswap_entry *>(xa_load(t, swap_entry_offset(slot)))
			 : nullptr;
	}
	/* Reclaim's part: the folio goes out through the write-out path and leaves the cache. */
	void swap_out(folio *f, bool expect_stored)
	{
		// The write-out expects a locked folio and unlocks it on both paths, whether the page is
		// stored or sent to the disk.
		ASSERT_TRUE(folio_trylock(f));
		swap_io_plug plug = {};
		unsigned writes = disk.writes;
		EXPECT_EQ(swap_write_folio_out(&plug, f), 0);
		// Device writes gather in the plug, so it must be submitted before disk.writes is
		// compared. A stored page adds no write, a refused one exactly one.
		swap_write_submit(&plug);
		EXPECT_FALSE(folio_test_flag(f, PG_locked));
		EXPECT_EQ(disk.writes, writes + (expect_stored ? 0 : 1));
		swap_cache_remove(f);
	}
	folio *swap_in(u32 slot)
	{
		folio *f = swap_read_single(slot, GFP_KERNEL);
		EXPECT_FALSE(is_error_or_null(f));
		// A fatal assertion cannot be used in a function that returns a value, so callers get null
		// and assert on it themselves. A failed load still returns a folio, only without
		// PG_uptodate.
		if (is_error_or_null(f))
			return nullptr;
		folios.push_back(f);
		return f;
	}
	static bool same(folio *f, const std::vector<u8> &bytes)
	{
		return !memcmp(page_address(&f->head), bytes.data(), PAGE_SIZE);
	}
};

fake_ram Zswap::ram;
swap_test_disk Zswap::disk;
swap_area *Zswap::area;

TEST_F(Zswap, PagesGoOutThroughThePoolAndComeBack)
{
	// Event counters run on across tests, so only their growth is checked.
	unsigned long out = vm_event_states[VE_ZSWPOUT], in = vm_event_states[VE_ZSWPIN];
	unsigned reads = disk.reads;
	std::vector<std::vector<u8>> contents;
	std::vector<u32> where;
	contents.push_back(random_bytes(1));
	for (unsigned k = 0; k < 12; k++)
		contents.push_back(text_bytes(k));
	unsigned calls = engine_calls;
	for (auto &c : contents) {
		folio *f = slotted(c);
		where.push_back(folio_swap_entry(f));
		swap_out(f, true);
	}
	// One random page and twelve text pages make 13 runs: the random page is also tried once
	// before it is kept uncompressed.
	EXPECT_EQ(engine_calls - calls, 13u);
	EXPECT_EQ(vm_event_states[VE_ZSWPOUT] - out, 13u);
	EXPECT_EQ(zswap_stored_page_count(), 13u);
	EXPECT_EQ(zswap_stats.stored_incompressible_pages, 1u);
	ASSERT_NE(stored(where[0]), nullptr);
	EXPECT_EQ(stored(where[0])->length, PAGE_SIZE) << "random bytes are kept as they are";
	for (size_t k = 1; k < where.size(); k++)
		EXPECT_LT(stored(where[k])->length, PAGE_SIZE / 2) << k;

	for (size_t k = 0; k < where.size(); k++) {
		folio *back = swap_in(where[k]);
		ASSERT_NE(back, nullptr);
		EXPECT_TRUE(same(back, contents[k])) << k;
		EXPECT_TRUE(folio_test_flag(back, PG_uptodate));
		// Loading removes the entry and the disk never received the page, so this folio holds the
		// only copy and must not be discarded as clean.
		EXPECT_TRUE(folio_test_flag(back, PG_dirty)) << "the stored copy is gone";
		EXPECT_FALSE(folio_test_flag(back, PG_locked));
		EXPECT_EQ(stored(where[k]), nullptr);
	}
	EXPECT_EQ(disk.reads, reads) << "nothing came from the device";
	EXPECT_EQ(vm_event_states[VE_ZSWPIN] - in, 13u);
	EXPECT_EQ(zswap_stored_page_count(), 0u);
	EXPECT_EQ(zswap_stats.stored_incompressible_pages, 0u);
	EXPECT_EQ(zswap_pool_pages(), 0u);
}

TEST_F(Zswap, FreeingASlotDropsItsCopy)
{
	folio *f = slotted(text_bytes(3));
	u32 slot = folio_swap_entry(f);
	swap_out(f, true);
	ASSERT_NE(stored(slot), nullptr);
	// Emptied first, or TearDown would release the same slot a second time.
	slots.clear();
	slot_release_range(slot, 1);
	EXPECT_EQ(stored(slot), nullptr);
	EXPECT_EQ(zswap_stored_page_count(), 0u);
}

TEST_F(Zswap, PoolLimitAcceptThresholdAndShrinkWork)
{
	unsigned long saved_ram = ram_pages_total;
	unsigned saved_accept = zswap_accept_threshold_percent;
	/* 50 pages of RAM: at most 10 pool pages, new stores again below 8. */
	ram_pages_total = 50;
	zswap_accept_threshold_percent = 80;
	std::vector<std::vector<u8>> contents;
	std::vector<u32> where;
	// The tenth store still finds 9 pages in the pool and passes; the next one finds 10 and is
	// refused.
	for (unsigned k = 0; k < 10; k++) {
		contents.push_back(random_bytes(100 + k));
		folio *f = slotted(contents.back());
		where.push_back(folio_swap_entry(f));
		swap_out(f, true);
	}
	EXPECT_EQ(zswap_pool_pages(), 10u) << "an incompressible page takes a pool page";
	EXPECT_FALSE(zswap_shrink_work_pending());
	unsigned long hits = zswap_stats.pool_limit_hit;

	folio *refused = slotted(random_bytes(200));
	swap_out(refused, false);
	EXPECT_EQ(stored(folio_swap_entry(refused)), nullptr);
	EXPECT_EQ(zswap_stats.pool_limit_hit, hits + 1);
	EXPECT_TRUE(zswap_shrink_work_pending()) << "the first refusal queues the shrink work";

	/* One entry gone: 9 pages, still above the accept threshold of 8. */
	folio *back = swap_in(where[0]);
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(same(back, contents[0]));
	EXPECT_EQ(zswap_pool_pages(), 9u);
	folio *still = slotted(random_bytes(201));
	swap_out(still, false);
	EXPECT_EQ(zswap_stats.pool_limit_hit, hits + 1) << "refused by the threshold, no new hit";

	/* The shrink work writes entries back to the device until the pool is at 8 or below. */
	unsigned long written = zswap_stats.written_back_pages, wb = vm_event_states[VE_ZSWPWB];
	unsigned writes = disk.writes;
	// Runs the work's body directly, so the writeback is complete before the checks below.
	zswap_run_shrink_work();
	EXPECT_LE(zswap_pool_pages(), 8u);
	unsigned long moved = zswap_stats.written_back_pages - written;
	EXPECT_GE(moved, 1u);
	EXPECT_EQ(vm_event_states[VE_ZSWPWB] - wb, moved);
	EXPECT_EQ(disk.writes - writes, moved);
	// Starts at 1 because the first entry was loaded back above and never written to the disk.
	for (size_t k = 1; k < where.size(); k++) {
		if (stored(where[k]))
			continue;
		// The disk's memory is indexed by slot offset: with 4096-byte pages, offset 5 begins at
		// byte 20480.
		u32 offset = swap_entry_offset(where[k]);
		EXPECT_EQ(memcmp(disk.ram + offset * PAGE_SIZE, contents[k].data(), PAGE_SIZE), 0)
		    << "written back: " << k;
		/* Its folio is in the swap cache again, written and clean. */
		folio *cached = swap_cache_find(where[k]);
		ASSERT_NE(cached, nullptr);
		EXPECT_FALSE(folio_test_flag(cached, PG_writeback));
		folios.push_back(cached);
	}
	folio *accepted = slotted(random_bytes(202));
	swap_out(accepted, true);
	ram_pages_total = saved_ram;
	zswap_accept_threshold_percent = saved_accept;
}

TEST_F(Zswap, ShrinkerCountsPoolPagesProtectingRecentDiskSwapIns)
{
	shrinker *s = zswap_shrinker_of();
	ASSERT_NE(s, nullptr);
	shrink_request req = {GFP_KERNEL, 0, 0, 0, nullptr};
	EXPECT_EQ(s->count(s, &req), 0) << "nothing stored";
	for (unsigned k = 0; k < 4; k++)
		swap_out(slotted(random_bytes(300 + k)), true);
	EXPECT_EQ(s->count(s, &req), 4);
	// Each noted swap-in shields one entry from the next count: 4 stored less 3 noted leaves 1.
	// That count uses the notes up, so the one after it reports 4 again.
	for (int k = 0; k < 3; k++)
		zswap_note_disk_swapin(nullptr);
	EXPECT_EQ(s->count(s, &req), 1) << "three of four protected";
	EXPECT_EQ(s->count(s, &req), 4) << "the swap-ins were consumed";
	// Shrinking writes pages to the swap disk, so a caller that may not start I/O is told there is
	// nothing to free.
	req.gfp = GFP_NOIO;
	EXPECT_EQ(s->count(s, &req), 0) << "no file-system and I/O permission";
	req.gfp = GFP_KERNEL;
	zswap_shrinker_enabled = false;
	EXPECT_EQ(s->count(s, &req), 0);
	req.nr_to_scan = 4;
	EXPECT_EQ(s->scan(s, &req), SHRINK_RESULT_STOP);
	EXPECT_EQ(req.nr_scanned, 0u);
	zswap_shrinker_enabled = true;
	/* All referenced: the scan gives each a second chance first, then writes back. */
	req.nr_to_scan = 8;
	// Eight steps are two rounds over four entries: the first clears the referenced marks, the
	// second writes back, and the result counts only the four written back.
	EXPECT_EQ(s->scan(s, &req), 4);
	EXPECT_EQ(zswap_stored_page_count(), 0u);
	for (u32 slot : slots) {
		folio *cached = swap_cache_find(slot);
		ASSERT_NE(cached, nullptr) << "written back through the swap cache";
		folios.push_back(cached);
	}
}

TEST_F(Zswap, AStoreFailingPartWayLeavesNoSlotOfTheFolioStored)
{
	folio *big = page_folio(alloc_pages(GFP_KERNEL | __GFP_COMP, 2));
	ASSERT_NE(big, nullptr);
	folios.push_back(big);
	std::vector<std::vector<u8>> contents;
	for (unsigned k = 0; k < 4; k++) {
		contents.push_back(text_bytes(400 + k));
		memcpy(page_address(&big->head + k), contents[k].data(), PAGE_SIZE);
	}
	/* Four slots the allocator does not hand out large; zswap only needs the numbers. */
	u32 first = swap_entry_make(u32(area->type), 900);
	// Page k of the folio belongs to slot first + k, so the four pages use offsets 900 to 903,
	// inside the area's 1024 slots.
	big->head.private_word = first;
	auto none_stored = [&] {
		for (u32 k = 0; k < 4; k++)
			if (stored(first + k))
				return false;
		return true;
	};
	// Stores all four pages first, so a later failing store has old copies that it must drop as
	// well.
	ASSERT_TRUE(zswap_compress_folio(big));
	ASSERT_FALSE(none_stored());

	kmem_cache *entries = host_slab_find("zswap_entry");
	ASSERT_NE(entries, nullptr);
	bool failed_on_third = false;
	unsigned long stored_before = zswap_stored_page_count();
	// Each round lets one more allocation succeed before one fails, which walks the failure
	// through every allocation of the store until a round meets none.
	for (size_t skip = 0;; skip++) {
		size_t entries_before = host_slab_allocated(entries);
		unsigned long cache_fails = zswap_stats.reject_kmemcache_fail;
		host_slab_fail_after(skip, 1);
		bool ok = zswap_compress_folio(big);
		// Injection is switched off before anything else allocates, in particular the store that
		// restores the copies.
		host_slab_fail_after(0, 0);
		if (ok)
			break;
		EXPECT_TRUE(none_stored()) << "failure after " << skip << " allocations";
		/* The page that failed: the one whose entry could not be had, or the last one
		 * begun. */
		size_t begun = host_slab_allocated(entries) - entries_before;
		size_t failed_page =
		    zswap_stats.reject_kmemcache_fail != cache_fails ? begun + 1 : begun;
		failed_on_third |= failed_page == 3;
		// Ends the test if the store never succeeds, instead of looping forever.
		ASSERT_LT(skip, 100u);
		/* Store the old copies again, so each round also proves they are dropped. */
		ASSERT_TRUE(zswap_compress_folio(big));
	}
	// Makes sure the interesting case occurred: a failure with two pages of the folio already
	// stored.
	EXPECT_TRUE(failed_on_third);
	EXPECT_EQ(zswap_stored_page_count(), stored_before);

	ASSERT_TRUE(folio_trylock(big));
	EXPECT_EQ(zswap_fetch_folio(big), -EINVAL) << "a large folio is not loaded";
	EXPECT_FALSE(folio_test_flag(big, PG_locked));
	// These slots did not come from the allocator and are not in slots, so TearDown would not drop
	// their copies.
	for (u32 k = 0; k < 4; k++)
		zswap_drop_slot(first + k);
	EXPECT_TRUE(none_stored());
	big->head.private_word = 0;
}

TEST_F(Zswap, AMissingCompressorIsRefusedAndThePoolKept)
{
	EXPECT_EQ(zswap_compressor_param_ops.set("no-such-engine", nullptr), -ENOENT);
	EXPECT_EQ(zswap_compressor_param_ops.set("lzo-host", nullptr), 0) << "already current";
	char shown[KERNEL_PARAM_GET_SIZE];
	zswap_compressor_param_ops.get(shown, nullptr);
	EXPECT_STREQ(shown, "lzo-host\n");
	auto bytes = text_bytes(500);
	folio *f = slotted(bytes);
	u32 slot = folio_swap_entry(f);
	swap_out(f, true);
	folio *back = swap_in(slot);
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(same(back, bytes));
}

TEST_F(Zswap, ARetiredPoolKeepsLoadingItsEntriesAndIsRevivedByName)
{
	auto first_bytes = text_bytes(600), second_bytes = text_bytes(601),
	     third_bytes = text_bytes(602);
	folio *f = slotted(first_bytes);
	u32 first_slot = folio_swap_entry(f);
	swap_out(f, true);
	zswap_pool *first = stored(first_slot)->pool;

	ASSERT_EQ(zswap_compressor_param_ops.set("lzo-host2", nullptr), 0);
	// Lets deferred RCU work run after the switch. The retired pool survives it because its stored
	// entry still holds a reference.
	host_rcu_quiescent();
	f = slotted(second_bytes);
	u32 second_slot = folio_swap_entry(f);
	swap_out(f, true);
	zswap_pool *second = stored(second_slot)->pool;
	EXPECT_NE(second, first);
	EXPECT_STREQ(second->tfm_name, "lzo-host2");

	/* The first pool still holds an entry: switching back revives it. */
	ASSERT_EQ(zswap_compressor_param_ops.set("lzo-host", nullptr), 0);
	host_rcu_quiescent();
	f = slotted(third_bytes);
	u32 third_slot = folio_swap_entry(f);
	swap_out(f, true);
	// An equal address proves the pool was revived and not rebuilt: its entry kept it from being
	// freed, so its memory could not have been reused.
	EXPECT_EQ(stored(third_slot)->pool, first);

	/* Each entry loads through the pool it was stored in. */
	folio *back = swap_in(second_slot);
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(same(back, second_bytes));
	host_rcu_quiescent();
	// The pool is only queued for release, not yet freed, so it may still be read here.
	EXPECT_TRUE(work_busy(&second->release_work) & 1) << "its last entry gone, it is freed";
	EXPECT_FALSE(work_busy(&first->release_work) & 1);
	back = swap_in(first_slot);
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(same(back, first_bytes));
	back = swap_in(third_slot);
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(same(back, third_bytes));
	EXPECT_EQ(zswap_pool_pages(), 0u);
}

TEST_F(Zswap, ACorruptStoredPageFailsItsLoadAndStaysStored)
{
	folio *f = slotted(text_bytes(700));
	u32 slot = folio_swap_entry(f);
	swap_out(f, true);
	zswap_entry *e = stored(slot);
	ASSERT_NE(e, nullptr);
	// The junk has the stored length, so only the content is damaged. Text is used because a page
	// kept at full length would have nothing to decompress.
	std::vector<u8> junk(e->length, 0xff);
	zs_obj_write(e->pool->zs, e->handle, junk.data(), junk.size());
	u64 failures = zswap_stats.decompress_fail;
	folio *back = swap_in(slot);
	ASSERT_NE(back, nullptr);
	EXPECT_FALSE(folio_test_flag(back, PG_uptodate));
	EXPECT_FALSE(folio_test_flag(back, PG_locked));
	EXPECT_EQ(zswap_stats.decompress_fail, failures + 1);
	// The disk has no copy of this page, so the entry stays until the slot is released in
	// TearDown.
	EXPECT_EQ(stored(slot), e) << "the copy is kept";
	// The failed read unlocked the folio, and a direct fetch needs it locked again; it fails the
	// same way and unlocks it once more.
	ASSERT_TRUE(folio_trylock(back));
	EXPECT_EQ(zswap_fetch_folio(back), -EIO);
	EXPECT_FALSE(folio_test_flag(back, PG_locked));
}

} // namespace
