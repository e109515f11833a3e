/*
 * The page cache over a small RAM-backed file: insertion over shadows and
 * folios, the folio lock's hand-over and killable waits, writeback errors
 * seen once per opener, the LRU add batch, dirty and writeback counters
 * through a writeback pass, read-ahead windows, truncation, and releasing
 * a backing device that is still attached.
 */
/* The kernel's signal records before the host's headers. */
#include <norva/signal_types.h>

#include "area_test_fixture.h"

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/thread_info.h>
#include <norva/backing-dev.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fadvise.h>
#include <norva/lru.h>
#include <norva/mlock.h>
#include <norva/mm_area.h>
#include <norva/mmzone.h>
#include <norva/pagemap.h>
#include <norva/radix-tree.h>
#include <norva/rcupdate.h>
#include <norva/readahead.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sysctl.h>
#include <norva/writeback.h>

#include "../lib/printk_capture.h"
#include "backing-dev_fixture.h"

#include <string>

namespace
{

// The file's length in pages. The sequential walk over pages 0-255 and the request at 290 both lie
// inside it.
constexpr u32 FILE_PAGES = 300;

struct ram_file;
// Gives the two callbacks access to the running test's file, as they receive no pointer to it.
// SetUp sets it before any folio is read or written.
ram_file *current_file;

/* A file whose reads fill each page with its index and whose writeback ends at once. */
struct ram_file {
	super_block sb = {};
	inode host = {};
	backing_dev_info *bdi = nullptr;
	page_cache_mapping &m = host.data;
	// Page indices in the order in which they were written, so tests can check the order and the
	// stopping point as well as the number.
	std::vector<u32> written;
	unsigned reads = 0;
};

// Writes the full index into each 32-bit word, so pages above 255 can be told apart too. Folios
// made by cached() hold a repeated byte instead.
int ram_read_folio(file *, folio *f)
{
	current_file->reads++;
	u32 *words = static_cast<u32 *>(page_address(&f->head));
	for (size_t i = 0; i < PAGE_SIZE / 4; i++)
		words[i] = u32(f->head.file_index);
	folio_end_read(f, true);
	return 0;
}

// Ends writeback inside the loop, so when the pass returns no folio is left waiting and counters
// can be compared right away.
int ram_writepages(page_cache_mapping *m, writeback_request *req)
{
	int err = 0;
	folio *f = nullptr;
	while ((f = writeback_iter(m, req, f, &err))) {
		__folio_start_writeback(f, false);
		folio_unlock(f);
		current_file->written.push_back(u32(f->head.file_index));
		folio_end_writeback(f);
	}
	return err;
}

constexpr mapping_operations ram_ops = {.read_folio = ram_read_folio, .writepages = ram_writepages};

// Provides one file with a real backing device and an empty cache, without an open file or a
// mount. The tests work on the mapping directly through the helpers below.
struct PageCache : AddressSpace {
	ram_file rf;

	void SetUp() override
	{
		AddressSpace::SetUp();
		write_unlock();
		if (!radix_tree_node_cachep)
			radix_tree_boot_init();
		current_file = &rf;
		rf.bdi = bdi_allocate(0);
		ASSERT_NE(rf.bdi, nullptr);
		rf.sb.bdi = rf.bdi;
		/* Writeback tracks the inode on its super block's list. */
		INIT_LIST_HEAD(&rf.sb.writeback_busy);
		inode_init_once(&rf.host);
		rf.host.sb = &rf.sb;
		rf.host.size = s64(FILE_PAGES) * PAGE_SIZE;
		mapping_init_index(&rf.m);
		rf.m.host = &rf.host;
		rf.m.gfp = GFP_HIGHUSER_MOVABLE;
		rf.m.ops = &ram_ops;
	}
	void TearDown() override
	{
		// Emptying the cache first leaves the add batches with the last references, which the
		// drain then drops before the device is released.
		truncate_inode_pages(&rf.m, 0);
		lru_drain_local_batches();
		bdi_put(rf.bdi);
		AddressSpace::TearDown();
	}

	// Returns an unlocked folio that is in no cache and on no list, with one reference that
	// belongs to the caller.
	folio *new_folio()
	{
		page *p = alloc_page(GFP_HIGHUSER_MOVABLE);
		EXPECT_NE(p, nullptr);
		return page_folio(p);
	}
	/* A folio in the cache at index, up to date and unlocked; the caller's reference dropped.
	 */
	folio *cached(u32 index)
	{
		folio *f = new_folio();
		memset(page_address(&f->head), int(index & 0xff), PAGE_SIZE);
		EXPECT_EQ(filemap_add_folio(&rf.m, f, index, GFP_KERNEL), 0);
		// Adding left the folio locked; this marks it up to date and unlocks it in one step.
		folio_end_read(f, true);
		// From here on the pointer is borrowed. The folio lives as long as the cache keeps it, so
		// a test that removes it and still wants to look at it must take a reference first.
		folio_put(f);
		return f;
	}
	// Finds the folio by index and marks it dirty, holding the lookup's reference meanwhile. The
	// page must already be cached, or the test fails here.
	void dirty(u32 index)
	{
		folio *f = filemap_get_folio(&rf.m, index);
		ASSERT_FALSE(is_error_ptr(f));
		folio_mark_dirty(f);
		folio_put(f);
	}
	void store_shadow(u32 index) NO_THREAD_SAFETY_ANALYSIS
	{
		// A shadow is a tagged number in the slot, not a pointer to a folio. The null result also
		// checks that the slot was empty before.
		EXPECT_EQ(xa_store(&rf.m.index, index, xa_mk_value(7), GFP_KERNEL), nullptr);
	}
	// The counters cover the whole node, not just this file, so tests compare them with a value
	// read earlier.
	long node(node_stat_item item) { return node_stat[item]; }
};

TEST_F(PageCache, AddingOverAShadowReplacesItAndReportsIt)
{
	// Both rounds use slot 5, so the removal at the end of the first must leave it empty for the
	// next shadow.
	for (gfp_mask gfp : {gfp_mask(GFP_KERNEL), gfp_mask(GFP_KERNEL | __GFP_WRITE)}) {
		store_shadow(5);
		folio *f = new_folio();
		void *shadow = nullptr;
		long pages = node(NS_NR_FILE_PAGES);
		ASSERT_EQ(mapping_insert_folio(&rf.m, f, 5, gfp, &shadow), 0);
		EXPECT_EQ(shadow, xa_mk_value(7));
		EXPECT_EQ(xa_load(&rf.m.index, 5), f);
		EXPECT_EQ(rf.m.nrpages, 1u);
		EXPECT_EQ(node(NS_NR_FILE_PAGES), pages + 1);
		EXPECT_EQ(folio_ref_count(f), 2) << "the cache's reference and ours";
		// Removal expects a locked folio, and this insertion does not lock it. The bit can be set
		// directly because no other task knows the folio.
		folio_set_flag(f, PG_locked);
		mapping_remove_folio(f);
		folio_unlock(f);
		EXPECT_EQ(node(NS_NR_FILE_PAGES), pages);
		folio_put(f);
	}
}

TEST_F(PageCache, AddingOverAFolioFailsAndLeavesBothAlone)
{
	folio *old = cached(3);
	folio *f = new_folio();
	// Adding locks the folio and ties it to the mapping before the slot is known to be free. The
	// checks below make sure that a failure undoes all of it, including the extra reference.
	EXPECT_EQ(filemap_add_folio(&rf.m, f, 3, GFP_KERNEL), -EEXIST);
	EXPECT_FALSE(folio_test_flag(f, PG_locked));
	EXPECT_EQ(f->head.mapping, nullptr);
	EXPECT_EQ(folio_ref_count(f), 1);
	EXPECT_EQ(xa_load(&rf.m.index, 3), old);
	EXPECT_EQ(rf.m.nrpages, 1u);
	folio_put(f);

	folio *found = filemap_get_folio(&rf.m, 3);
	EXPECT_EQ(found, old);
	EXPECT_TRUE(is_error_ptr(filemap_get_folio(&rf.m, 4)));
	// An error pointer carries no reference, so these failed lookups need no folio_put.
	EXPECT_EQ(ptr_error(filemap_get_folio(&rf.m, 4)), -ENOENT);
	folio_put(found);
}

TEST_F(PageCache, BatchWalksAndGapSearchesAtTheirEdges)
{
	for (u32 i = 0; i < 8; i++)
		cached(i);
	folio_batch b;
	folio_batch_init(&b);
	u32 start = 2;
	// After a walk, start is where the next one should continue. Here that would be 0xffffffff +
	// 1, which wraps to 0 and would make a caller's loop begin again.
	EXPECT_EQ(filemap_get_folios(&rf.m, &start, 0xffffffffu, &b), 6u);
	EXPECT_EQ(start, 0xffffffffu) << "an open end is not wrapped to 0";
	folio_batch_release(&b);
	start = 0;
	// The end is inclusive, so 0-4 gives five folios and the next walk begins at 5.
	EXPECT_EQ(filemap_get_folios(&rf.m, &start, 4, &b), 5u);
	EXPECT_EQ(start, 5u);
	folio_batch_release(&b);

	// With pages 0-7 cached, going back three from 7 passes 7, 6 and 5 and stops at 4. From 3 the
	// scan passes 0 and wraps to 0xffffffff, which is empty. From 2 with a limit of 2, both
	// directions run out, giving 0 and 4.
	struct {
		u32 index, limit, prev, next;
	} gaps[] = {
	    {7, 3, 4, 8},           /* a gap right after, none within 3 before */
	    {3, 8, 0xffffffffu, 8}, /* cached from index 0: the backward scan wraps */
	    {2, 2, 0, 4},           /* no gap found within the limits */
	};
	for (auto g : gaps) {
		EXPECT_EQ(mapping_prev_gap(&rf.m, g.index, g.limit), g.prev) << g.index;
		EXPECT_EQ(mapping_next_gap(&rf.m, g.index, g.limit), g.next) << g.index;
	}
	EXPECT_TRUE(filemap_range_has_page(&rf.m, 0, 100));
	// These arguments are byte positions, so an end below the start is empty even though both lie
	// in cached page 0.
	EXPECT_FALSE(filemap_range_has_page(&rf.m, 100, 99)) << "an empty range";
	EXPECT_FALSE(filemap_range_has_page(&rf.m, 8 * PAGE_SIZE, 20 * PAGE_SIZE));
}

TEST_F(PageCache, AReplacementTakesTheSlotAndTheCounts)
{
	folio *old = cached(6);
	// The replacement drops the cache's reference to the old folio. This extra one keeps the folio
	// alive for the checks that follow.
	folio_get(old);
	// The add batch holds a reference of its own until it is drained, which would make the exact
	// counts below one too high.
	lru_drain_local_batches();
	long pages = node(NS_NR_FILE_PAGES);
	folio *f = new_folio();
	// The new folio has to be locked when it enters the cache, so that nobody can use it before
	// its owner is done.
	folio_set_flag(f, PG_locked);
	replace_page_cache_folio(old, f);
	EXPECT_EQ(xa_load(&rf.m.index, 6), f);
	EXPECT_EQ(f->head.mapping, &rf.m);
	EXPECT_EQ(f->head.file_index, 6ul);
	EXPECT_EQ(folio_ref_count(f), 2) << "ours and the cache's";
	EXPECT_EQ(old->head.mapping, nullptr);
	EXPECT_EQ(folio_ref_count(old), 1) << "the cache's reference dropped";
	EXPECT_EQ(node(NS_NR_FILE_PAGES), pages);
	EXPECT_EQ(rf.m.nrpages, 1u);
	folio_put(old);
	folio_unlock(f);
	folio_put(f);
	truncate_inode_pages(&rf.m, 0);
	EXPECT_EQ(node(NS_NR_FILE_PAGES), pages - 1);
}

// Page 0 is clean and idle, so the walk passes over it. To examine a folio the walk has to lock
// it; page 3 cannot be locked, so it is returned unexamined and the caller must be ready for a
// clean one.
TEST_F(PageCache, TheDirtyWalkTakesDirtyAndWritebackFolios)
{
	for (u32 i = 0; i < 4; i++)
		cached(i);
	dirty(1);
	folio *busy = filemap_get_folio(&rf.m, 2);
	folio_lock(busy);
	__folio_start_writeback(busy, false);
	folio_unlock(busy);
	folio *locked = filemap_get_folio(&rf.m, 3);
	folio_lock(locked);
	folio_batch b;
	folio_batch_init(&b);
	u32 start = 0;
	ASSERT_EQ(mapping_get_dirty_folios(&rf.m, &start, 0xffffffffu, &b), 3u);
	EXPECT_EQ(b.folios[0]->head.file_index, 1ul) << "dirty";
	EXPECT_EQ(b.folios[1], busy) << "under writeback";
	EXPECT_EQ(b.folios[2], locked) << "its lock is busy: taken as it is";
	EXPECT_EQ(start, 0xffffffffu);
	folio_batch_release(&b);
	folio_unlock(locked);
	folio_put(locked);
	// Writeback was started by hand, so it must be ended by hand. Otherwise the truncation in
	// TearDown would wait for it without end.
	folio_end_writeback(busy);
	folio_put(busy);
}

// Detaching works only if the references are exactly the cache's and the caller's. The count then
// goes from 2 to 0 in one step, so nobody can gain a reference in between, and a dirty folio is
// kept because its data would be lost.
TEST_F(PageCache, DetachingFreezesTheCountOrLeavesTheFolioCached)
{
	const struct {
		const char *what;
		int extra;
		bool dirty, detached;
	} cases[] = {
	    {"held by another", 1, false, false},
	    {"dirty", 0, true, false},
	    {"held by the cache and us", 0, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		folio *f = cached(8);
		// A reference left in the add batch would look like another user and make the last case
		// fail.
		lru_drain_local_batches();
		folio_get(f);
		if (c.dirty)
			dirty(8);
		folio_ref_add(f, c.extra);
		int count = folio_ref_count(f);
		long pages = node(NS_NR_FILE_PAGES);
		folio_lock(f);
		EXPECT_EQ(folio_detach_from_mapping(&rf.m, f, false), c.detached ? 1 : 0);
		EXPECT_EQ(xa_load(&rf.m.index, 8) == f, !c.detached);
		EXPECT_EQ(folio_ref_count(f), c.detached ? 0 : count);
		EXPECT_EQ(node(NS_NR_FILE_PAGES), pages - (c.detached ? 1 : 0));
		// Success leaves the count frozen at 0. Setting it to 1 gives the test its own reference
		// back, so that the put below can free the folio.
		if (c.detached)
			set_page_count(&f->head, 1);
		folio_unlock(f);
		folio_ref_add(f, -c.extra);
		folio_put(f);
		truncate_inode_pages(&rf.m, 0);
	}
}

// The mapping is checked before the file type, as the first row has a regular file and still gives
// -EINVAL. A directory's folio is left in the cache.
TEST_F(PageCache, AMemoryErrorRemovesOnlyRegularFilesFolios)
{
	const struct {
		const char *what;
		u16 mode;
		bool mapped;
		int result;
	} cases[] = {
	    {"no mapping", MODE_REG, false, -EINVAL},
	    {"directory", MODE_DIR, true, -EIO},
	    {"regular file", MODE_REG, true, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		rf.host.mode = c.mode;
		folio *f = cached(2);
		// A successful removal drops the cache's reference, so the test needs its own to unlock
		// the folio afterwards.
		folio_get(f);
		folio_lock(f);
		EXPECT_EQ(generic_error_remove_folio(c.mapped ? &rf.m : nullptr, f), c.result);
		EXPECT_EQ(xa_load(&rf.m.index, 2) == nullptr, c.result == 0);
		folio_unlock(f);
		folio_put(f);
		truncate_inode_pages(&rf.m, 0);
	}
}

/* Each sleep of the lock waiter: the owner unlocks, and another taker wins unless handed over. */
struct lock_race {
	folio *f;
	unsigned wakes;
	// One callback record is enough for all rounds: it is queued again only from inside its own
	// run, when it is no longer pending.
	rcu_callback cb;
};
lock_race race;

// Runs while the waiter sleeps and plays both the owner and a rival. If the unlock left the lock
// free, trylock takes it and another round is queued. If the lock was handed to the waiter,
// trylock fails and the chain ends.
void owner_releases(rcu_callback *)
{
	race.wakes++;
	folio_unlock(race.f);
	if (folio_trylock(race.f))
		call_rcu(&race.cb, owner_releases); /* stolen again: the waiter sleeps once more */
}

TEST_F(PageCache, ALockWaiterIsHandedTheLockAfterItsLostRaces)
{
	// With a budget of 5 the waiter loses five races and is handed the lock at the sixth wake.
	// With 0 it asks for the hand-over at once, so one wake is enough.
	struct {
		int unfairness;
		unsigned wakes;
	} cases[] = {{5, 6}, {0, 1}};
	/* Set through the page cache's "vm" setting, which refuses a negative budget. */
	sysctl_table_header *settings = register_sysctl_sz("vm", filemap_sysctl_table, 1);
	ASSERT_NE(settings, nullptr);
	printk_capture log;
	std::string line = "sysctl.vm.page_lock_unfairness=-1";
	do_sysctl_args(line.c_str());
	// The refused -1 must leave the default in place, not merely report an error.
	EXPECT_EQ(page_lock_unfairness, 5);
	u32 index = 1;
	for (auto c : cases) {
		line = "sysctl.vm.page_lock_unfairness=" + std::to_string(c.unfairness);
		do_sysctl_args(line.c_str());
		ASSERT_EQ(page_lock_unfairness, c.unfairness);
		race = {.f = cached(index++), .wakes = 0, .cb = {}};
		ASSERT_TRUE(folio_trylock(race.f));
		// Queued before the lock call, because that call blocks and nothing else would release the
		// folio.
		call_rcu(&race.cb, owner_releases);
		__folio_lock(race.f);
		EXPECT_EQ(race.wakes, c.wakes) << "unfairness " << c.unfairness;
		EXPECT_TRUE(folio_test_flag(race.f, PG_locked));
		// Nothing pending means that the last unlock really handed the lock over and the rival did
		// not take it again.
		EXPECT_EQ(host_rcu_pending(), 0u);
		folio_unlock(race.f);
	}
	// The setting is global, so the default is restored for the tests that follow.
	page_lock_unfairness = 5;
	unregister_sysctl_table(settings);
}

TEST_F(PageCache, AKillableLockWaitEndsWithEintrOnAFatalSignal)
{
	folio *f = cached(2);
	ASSERT_TRUE(folio_trylock(f));
	task_struct *self = get_current();
	signal_set_add(&self->pending.signal, SIGKILL);
	thread_flags_set(&self->thread_info, THREAD_SIGNAL_PENDING);
	// This call would take the lock if it could, while the next one merely waits for the bit to
	// clear. Both must give up on the signal without touching the owner's lock.
	EXPECT_EQ(__folio_lock_killable(f), -EINTR);
	EXPECT_EQ(folio_wait_bit_killable(f, PG_locked), -EINTR);
	signal_set_del(&self->pending.signal, SIGKILL);
	thread_flags_clear(&self->thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_TRUE(folio_test_flag(f, PG_locked)) << "still the owner's";
	folio_unlock(f);
	EXPECT_FALSE(folio_test_flag(f, PG_waiters)) << "the unlock's wake found nobody";
}

TEST_F(PageCache, EachOpenerSeesAWritebackErrorOnce)
{
	file a = {}, b = {};
	a.mapping = b.mapping = &rf.m;
	// Both files remember the same starting point in the mapping's error sequence. A check reports
	// what came after the file's own point and moves that point forward, so one file's check does
	// not hide the error from the other.
	a.wb_err = b.wb_err = errseq_sample(&rf.m.wb_err);
	mapping_set_error(&rf.m, -EIO);
	EXPECT_EQ(file_check_and_advance_wb_err(&a), -EIO);
	EXPECT_EQ(file_check_and_advance_wb_err(&a), 0);
	EXPECT_EQ(file_check_and_advance_wb_err(&b), -EIO);
	EXPECT_EQ(file_check_and_advance_wb_err(&b), 0);
	mapping_set_error(&rf.m, -ENOSPC);
	EXPECT_EQ(file_check_and_advance_wb_err(&b), -ENOSPC) << "a new error after one was seen";

	// These older flags belong to the mapping, not to an opener. Peeking leaves them set, while
	// the check clears both at once: -EIO takes precedence, and the -ENOSPC beside it is not
	// reported later.
	mapping_flag_set(&rf.m, MAPPING_BIT_EIO);
	mapping_flag_set(&rf.m, MAPPING_BIT_ENOSPC);
	EXPECT_EQ(mapping_peek_errors(&rf.m), -EIO);
	EXPECT_EQ(filemap_check_errors(&rf.m), -EIO);
	EXPECT_EQ(filemap_check_errors(&rf.m), 0);
}

TEST_F(PageCache, OnlyPageCacheFoliosAnswerWithAMapping)
{
	folio *f = cached(2);
	EXPECT_EQ(folio_mapping(f), &rf.m);

	folio *other = new_folio();
	void *saved = other->head.mapping;
	// The mapping word of an anonymous folio is a pointer with a low tag bit. It must be
	// recognised by that bit and not returned as a page cache mapping.
	other->head.mapping = reinterpret_cast<void *>(0x2000 | FOLIO_MAPPING_ANON);
	EXPECT_EQ(folio_mapping(other), nullptr) << "anonymous";
	// A valid mapping is stored so that only the page type, kept in the top byte of the map count,
	// can be the reason for the null answer.
	other->head.mapping = &rf.m;
	int mapcount = other->head._mapcount;
	other->head._mapcount = int(u32(PAGE_TYPE_TABLE) << 24);
	EXPECT_EQ(folio_mapping(other), nullptr) << "typed page";
	other->head._mapcount = mapcount;
	// Both borrowed fields are back to their old values before the folio is freed, since the
	// allocator expects them to be clean.
	other->head.mapping = saved;
	folio_put(other);
}

TEST_F(PageCache, AFolioHeldOnlyByThePendingAddIsFreedUnlisted)
{
	long inactive = node(NS_NR_INACTIVE_FILE);
	folio *f = new_folio();
	folio_add_lru(f);
	// The test gives up its only reference, yet f stays readable because the batch still holds
	// one. The drain drops that last reference, and the folio goes to the allocator instead of a
	// list.
	folio_put(f);
	EXPECT_EQ(folio_ref_count(f), 1) << "the batch's reference";
	lru_drain_local_batches();
	EXPECT_EQ(node(NS_NR_INACTIVE_FILE), inactive) << "never listed";
	// Relies on the allocator handing out the page freed last, so getting the same page back shows
	// that it was really freed.
	page *again = alloc_page(GFP_HIGHUSER_MOVABLE);
	EXPECT_EQ(again, &f->head) << "back with the allocator";
	__free_page(again);
}

TEST_F(PageCache, MarkingAPendingFolioAccessedListsItActive)
{
	/* The classic lists' rule: the generation lists count accesses instead. */
	lru_gen_switch(false);
	long active = node(NS_NR_ACTIVE_FILE);
	folio *f = cached(9);
	ASSERT_FALSE(folio_test_flag(f, PG_lru)) << "still in the add batch";
	folio_mark_accessed(f);
	// The first access only notes a reference and the second makes the folio active. As it is
	// still in the batch, this has to take effect when the batch puts it on a list.
	folio_mark_accessed(f);
	lru_drain_local_batches();
	EXPECT_TRUE(folio_test_flag(f, PG_lru));
	EXPECT_TRUE(folio_test_flag(f, PG_active));
	EXPECT_EQ(node(NS_NR_ACTIVE_FILE), active + 1);
	truncate_inode_pages(&rf.m, 0);
	EXPECT_EQ(node(NS_NR_ACTIVE_FILE), active) << "taken off its list when freed";
	// The choice of list type is global and is switched back for the other tests.
	lru_gen_switch(true);
}

TEST_F(PageCache, TheAddStepCullsAndRescuesByEvictability)
{
	// Culled counts folios that become unevictable in this step, and rescued counts those that
	// stop being so. A folio already in the right state changes neither, which is what the fourth
	// row checks.
	const struct {
		const char *what;
		bool mapping_unevictable, mlocked, was_unevictable;
		bool unevictable;
		unsigned long culled, rescued;
	} cases[] = {
	    {"plain", false, false, false, false, 0, 0},
	    {"unevictable mapping", true, false, false, true, 1, 0},
	    {"mlocked", false, true, false, true, 1, 0},
	    {"already unevictable", true, false, true, true, 0, 0},
	    {"evictable again", false, false, true, false, 0, 1},
	};
	u32 index = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.mapping_unevictable)
			mapping_flag_set(&rf.m, MAPPING_BIT_UNEVICTABLE);
		folio *f = new_folio();
		if (c.mlocked)
			folio_set_flag(f, PG_mlocked);
		if (c.was_unevictable)
			folio_set_flag(f, PG_unevictable);
		folio_set_flag(f, PG_locked);
		ASSERT_EQ(mapping_insert_folio(&rf.m, f, index++, GFP_KERNEL, nullptr), 0);
		/* A stale count: the add step starts the folio's count afresh. */
		folio_mlock_count_set(f, 7);
		// The event counters only grow and are shared by the rows, so each row works with
		// differences.
		unsigned long culled = vm_event_states[VE_UNEVICTABLE_PGS_CULLED];
		unsigned long rescued = vm_event_states[VE_UNEVICTABLE_PGS_RESCUED];
		long unevictable = node(NS_NR_UNEVICTABLE);
		folio_add_lru(f);
		lru_drain_local_batches();
		EXPECT_EQ(folio_test_flag(f, PG_unevictable), c.unevictable);
		EXPECT_EQ(node(NS_NR_UNEVICTABLE), unevictable + (c.unevictable ? 1 : 0));
		if (c.unevictable)
			EXPECT_EQ(folio_mlock_count(f), 0u);
		EXPECT_EQ(vm_event_states[VE_UNEVICTABLE_PGS_CULLED] - culled, c.culled);
		EXPECT_EQ(vm_event_states[VE_UNEVICTABLE_PGS_RESCUED] - rescued, c.rescued);
		mapping_flag_clear(&rf.m, MAPPING_BIT_UNEVICTABLE);
		// The bit was set directly, without raising the count of locked pages. It is cleared
		// directly too, or freeing the folio would lower a count that was never raised.
		folio_clear_flag(f, PG_mlocked);
		folio_end_read(f, true);
		folio_put(f);
	}
	long unevictable = node(NS_NR_UNEVICTABLE);
	truncate_inode_pages(&rf.m, 0);
	// Three of the five rows leave their folio unevictable: the unevictable mapping, the mlocked
	// folio and the one that already was.
	EXPECT_EQ(node(NS_NR_UNEVICTABLE), unevictable - 3);
}

// Raw frames and I/O areas do not lock their pages, whatever VM_LOCKED says. The mlocked bit and
// its zone counter change when the folio is queued; its list and its lock count change when the
// batch is drained.
TEST_F(PageCache, FoliosOfLockedAreasGoThroughTheMlockBatch)
{
	const struct {
		const char *what;
		u32 area_flags;
		bool locked;
	} cases[] = {
	    {"locked", VM_LOCKED, true},
	    {"locked raw frames", VM_LOCKED | VM_PFNMAP, false},
	    {"locked I/O", VM_LOCKED | VM_IO, false},
	    {"unlocked", 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		vm_area_struct area = {};
		area.flags = c.area_flags;
		long mlock = global_zone_page_state(NR_MLOCK);
		long unevictable = node(NS_NR_UNEVICTABLE);
		unsigned long mlocked = vm_event_states[VE_UNEVICTABLE_PGS_MLOCKED];
		unsigned long culled = vm_event_states[VE_UNEVICTABLE_PGS_CULLED];
		folio *f = new_folio();
		folio_add_lru_for_area(f, &area);
		EXPECT_EQ(folio_test_flag(f, PG_mlocked), c.locked) << "marked when queued";
		EXPECT_EQ(global_zone_page_state(NR_MLOCK) - mlock, c.locked ? 1 : 0);
		EXPECT_FALSE(folio_test_flag(f, PG_lru)) << "waits in a batch";
		lru_drain_local_batches();
		ASSERT_TRUE(folio_test_flag(f, PG_lru));
		EXPECT_EQ(folio_test_flag(f, PG_unevictable), c.locked);
		EXPECT_EQ(folio_mlock_count(f), c.locked ? 1u : 0u);
		EXPECT_EQ(node(NS_NR_UNEVICTABLE) - unevictable, c.locked ? 1 : 0);
		EXPECT_EQ(vm_event_states[VE_UNEVICTABLE_PGS_MLOCKED] - mlocked,
			  c.locked ? 1u : 0u);
		EXPECT_EQ(vm_event_states[VE_UNEVICTABLE_PGS_CULLED] - culled, c.locked ? 1u : 0u);
		EXPECT_EQ(folio_ref_count(f), 1) << "the batch's reference dropped";
		/* The last reference's first step. */
		folio_release_from_lru(f);
		EXPECT_EQ(folio_mlock_count(f), 0u) << "the count leaves with the list";
		EXPECT_EQ(node(NS_NR_UNEVICTABLE), unevictable);
		folio_put(f);
		EXPECT_EQ(global_zone_page_state(NR_MLOCK), mlock) << "freeing clears the mlock";
	}
}

TEST(MlockCount, SaturatesAndStaysBesideTheOtherFlags)
{
	/* The count is a field of unevictable folios only. */
	constexpr unsigned long others =
	    (1ul << PG_referenced) | (1ul << PG_unevictable) | (1ul << PAGE_ZONE_SHIFT);
	// The count shares the flags word with other bits. The ones set here lie in different parts of
	// the word, so a carry or a mask that is too wide would change them.
	folio f = {};
	f.head.flags = others;
	folio_mlock_count_set(&f, 3);
	// 3 - 5 would borrow from the neighbouring bits if it were simply subtracted in place.
	EXPECT_EQ(folio_mlock_count_add(&f, -5), 0u) << "never below 0";
	folio_mlock_count_set(&f, FOLIO_MLOCK_COUNT_MAX - 1);
	EXPECT_EQ(folio_mlock_count_add(&f, 1), FOLIO_MLOCK_COUNT_MAX);
	EXPECT_EQ(folio_mlock_count_add(&f, 1), FOLIO_MLOCK_COUNT_MAX) << "saturated";
	// Once the maximum is reached the true number is unknown. Counting down from it could reach 0
	// while some area still locks the folio.
	EXPECT_EQ(folio_mlock_count_add(&f, -1), FOLIO_MLOCK_COUNT_MAX) << "no longer exact: stays";
	EXPECT_EQ(f.head.flags & ~FOLIO_MLOCK_COUNT_MASK, others);
	folio_mlock_count_set(&f, 0);
	EXPECT_EQ(f.head.flags, others);
}

TEST_F(PageCache, TheReferenceLimitGivesWayOnlyToPrivilegedTasks)
{
	// The first and third rows use the same count and differ in the task alone. A kernel thread,
	// or an interrupt that happens to run on a user task, must not profit from that task's right
	// to go further.
	const struct {
		const char *what;
		int count;
		u32 task_flags, preempt;
		bool refused;
	} cases[] = {
	    {"a user task with the override", 0x7bffffff, 0, 0, false},
	    {"past the hard limit", 0x7dffffff, 0, 0, true},
	    {"a kernel thread", 0x7bffffff, TASK_FLAG_KERNEL_THREAD, 0, true},
	    {"serving a soft interrupt", 0x7bffffff, 0, PCOUNT_SOFTIRQ, true},
	};
	task_struct *self = get_current();
	u32 flags = self->flags;
	folio *f = new_folio();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		printk_capture log;
		set_page_count(&f->head, c.count);
		self->flags = (flags & ~TASK_FLAG_KERNEL_THREAD) | c.task_flags;
		// Raised just around the call, so that the checks and the log run in normal context.
		preempt_count_add(int(c.preempt));
		bool refused = folio_ref_count_over_limit_slowpath(f);
		preempt_count_sub(int(c.preempt));
		self->flags = flags;
		EXPECT_EQ(refused, c.refused);
		EXPECT_EQ(log.contains("reached refcount limit"), c.refused);
	}
	// The forced count is replaced by the one real reference, so the put frees the folio.
	set_page_count(&f->head, 1);
	folio_put(f);
}

TEST_F(PageCache, ReleasingEncodedPagesDropsTheirCounts)
{
	folio *a = new_folio(), *b = new_folio();
	folio_ref_add(a, 3);
	folio_get(b);
	// The low two bits of an entry are flags. Bit 2 says that the next entry is a number, stored
	// shifted left by two, so 3 becomes 12. Three entries therefore describe two folios.
	const unsigned long entries[] = {reinterpret_cast<unsigned long>(&a->head) | 2, 3ul << 2,
					 reinterpret_cast<unsigned long>(&b->head) | 1};
	release_pages(entries, 3);
	EXPECT_EQ(folio_ref_count(a), 1) << "three dropped by the count entry";
	EXPECT_EQ(folio_ref_count(b), 1) << "one, the caller's bit ignored";
	folio_put(a);
	folio_put(b);
}

TEST_F(PageCache, ExtraReferencesDrainLocallyThenAllThenNoMore)
{
	folio *f = cached(12);
	EXPECT_EQ(folio_normal_ref_count(f), 1) << "the cache's reference";
	// The stage is the caller's memory across calls: 0 before any drain, 1 after the local one and
	// 2 after the one on all processors. At 2 nothing more is tried, which keeps the costly drain
	// from being repeated for a long list of folios.
	int stage = 0;
	folio_drain_if_extra_refs(f, 0, &stage);
	EXPECT_EQ(stage, 1);
	EXPECT_TRUE(folio_test_flag(f, PG_lru)) << "the add batch was drained";
	folio_drain_if_extra_refs(f, 0, &stage);
	folio_drain_if_extra_refs(f, 0, &stage);
	EXPECT_EQ(stage, 2);
}

TEST_F(PageCache, CountersFollowDirtyWritebackClean)
{
	folio *f = cached(4);
	struct {
		const char *step;
		long dirty, writeback, dirtied, written, reclaimable, task;
	} seen[4];
	// Takes all six counters at one moment. They are compared with the first snapshot later,
	// because they also contain what other tests did.
	auto note = [&](int i, const char *step) {
		seen[i] = {step,
			   node(NS_NR_DIRTY),
			   node(NS_NR_WRITEBACK),
			   node(NS_NR_DIRTIED),
			   node(NS_NR_WRITTEN),
			   long(rf.bdi->wb.stat[WB_RECLAIMABLE]),
			   long(get_current()->dirtied_pages)};
	};
	note(0, "clean");
	// Dirtying without the second call having any effect matters for the totals: the dirtied
	// column below goes up by 1, not 2.
	EXPECT_TRUE(folio_mark_dirty(f));
	EXPECT_FALSE(folio_mark_dirty(f)) << "already dirty";
	EXPECT_TRUE(xa_get_mark(&rf.m.index, 4, PC_TAG_DIRTY));
	note(1, "dirty");
	folio_lock(f);
	EXPECT_TRUE(folio_clear_dirty_for_io(f));
	__folio_start_writeback(f, false);
	folio_unlock(f);
	EXPECT_TRUE(xa_get_mark(&rf.m.index, 4, PC_TAG_WRITEBACK));
	EXPECT_FALSE(xa_get_mark(&rf.m.index, 4, PC_TAG_DIRTY));
	note(2, "under writeback");
	folio_end_writeback(f);
	EXPECT_FALSE(xa_get_mark(&rf.m.index, 4, PC_TAG_WRITEBACK));
	note(3, "written");
	// The columns follow the order of the fields above. Dirty, writeback and reclaimable are
	// current levels and return to 0; dirtied, written and the task's count are running totals and
	// stay at 1.
	const long want[4][6] = {
	    {0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 1}, {0, 1, 1, 0, 0, 1}, {0, 0, 1, 1, 0, 1}};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(seen[i].dirty - seen[0].dirty, want[i][0]) << seen[i].step;
		EXPECT_EQ(seen[i].writeback - seen[0].writeback, want[i][1]) << seen[i].step;
		EXPECT_EQ(seen[i].dirtied - seen[0].dirtied, want[i][2]) << seen[i].step;
		EXPECT_EQ(seen[i].written - seen[0].written, want[i][3]) << seen[i].step;
		EXPECT_EQ(seen[i].reclaimable - seen[0].reclaimable, want[i][4]) << seen[i].step;
		EXPECT_EQ(seen[i].task - seen[0].task, want[i][5]) << seen[i].step;
	}
}

TEST_F(PageCache, ARedirtiedFolioCountsAsSkippedNotAsNewlyDirtied)
{
	folio *f = cached(5);
	dirty(5);
	// Read after the first dirtying, so the checks see just what clearing and dirtying again did.
	// The totals must not count the same data twice, since it was not written in between.
	long dirtied = node(NS_NR_DIRTIED), dirty_pages = node(NS_NR_DIRTY);
	unsigned long task = get_current()->dirtied_pages;
	s64 device = rf.bdi->wb.stat[WB_DIRTIED];
	writeback_request req = {};
	folio_lock(f);
	ASSERT_TRUE(folio_clear_dirty_for_io(f));
	EXPECT_TRUE(folio_redirty_for_writepage(&req, f));
	folio_unlock(f);
	EXPECT_EQ(req.skipped_pages, 1);
	EXPECT_TRUE(folio_test_flag(f, PG_dirty));
	EXPECT_EQ(node(NS_NR_DIRTY), dirty_pages) << "dirty again";
	EXPECT_EQ(node(NS_NR_DIRTIED), dirtied);
	EXPECT_EQ(get_current()->dirtied_pages, task);
	EXPECT_EQ(rf.bdi->wb.stat[WB_DIRTIED], device);
}

TEST_F(PageCache, AnIntegrityPassWritesEveryTaggedFolioPastItsBudget)
{
	for (u32 i = 0; i < 40; i++)
		cached(i);
	for (u32 i = 0; i < 40; i += 4)
		dirty(i);
	lru_drain_local_batches();
	writeback_request req = {};
	req.write_budget = 2;
	// The range starts at 0 and -1 leaves its end open, so the pass covers the full file.
	req.range_last = -1;
	req.integrity = WB_DATA_INTEGRITY;
	EXPECT_EQ(mapping_do_writepages(&rf.m, &req), 0);
	// An integrity pass must write all folios that were dirty when it began, because its caller
	// waits for that data. A budget may shorten only background passes.
	EXPECT_EQ(rf.written.size(), 10u) << "all ten, though the budget was two";

	rf.written.clear();
	// The first pass cleaned the folios, so the same ten are made dirty again for the comparison.
	for (u32 i = 0; i < 40; i += 4)
		dirty(i);
	req = {};
	req.write_budget = 2;
	req.range_last = -1;
	req.integrity = WB_NO_INTEGRITY;
	EXPECT_EQ(mapping_do_writepages(&rf.m, &req), 0);
	EXPECT_EQ(rf.written, (std::vector<u32>{0, 4})) << "a background pass stops at its budget";
}

TEST_F(PageCache, ACyclicPassResumesAfterItsLastFolioAndWrapsAtTheEnd)
{
	for (u32 i = 0; i < 12; i++)
		cached(i);
	for (u32 i : {2u, 5u, 9u})
		dirty(i);
	// Each call is a new request, so the only memory between passes is the mapping's
	// writeback_index. A cyclic pass starts there and stores there where the next one should go
	// on.
	auto pass = [&](s32 budget) {
		writeback_request req = {};
		req.write_budget = budget;
		req.flags = WBR_CYCLIC;
		req.integrity = WB_NO_INTEGRITY;
		EXPECT_EQ(mapping_do_writepages(&rf.m, &req), 0);
	};
	pass(1);
	EXPECT_EQ(rf.written, (std::vector<u32>{2}));
	EXPECT_EQ(rf.m.writeback_index, 3u) << "the folio after the last one written";
	pass(WB_NO_LIMIT);
	EXPECT_EQ(rf.written, (std::vector<u32>{2, 5, 9}));
	EXPECT_EQ(rf.m.writeback_index, 0u) << "a pass that reached the end starts over";
}

/* Read-ahead windows: the state after one call, and the pages read. */
TEST_F(PageCache, ReadAheadWindows)
{
	// With a limit of 32 pages, one page at the start gives a window of 4, and the 3 pages not
	// asked for form the asynchronous part. Sixteen give 32, with 16 asynchronous. Ten cached
	// pages before a miss look sequential, so the window is 10 + 1 = 11. A single one does not, so
	// exactly one page is read.
	struct {
		const char *what;
		u32 cached_from, cached_count; /* pages already in the cache */
		u32 index, wanted;
		u32 start, size, async; /* the state afterwards */
		u32 reads;
	} cases[] = {
	    {"one page at 0", 0, 0, 0, 1, 0, 4, 3, 4},
	    {"sixteen pages at 0", 0, 0, 0, 16, 0, 32, 16, 32},
	    {"a miss after ten cached pages", 90, 10, 100, 1, 100, 11, 1, 11},
	    {"a miss after one cached page: exact, state kept", 99, 1, 100, 1, 77, 7, 7, 1},
	};
	for (auto c : cases) {
		truncate_inode_pages(&rf.m, 0);
		for (u32 i = 0; i < c.cached_count; i++)
			cached(c.cached_from + i);
		rf.reads = 0;
		readahead_state ra = {};
		file_ra_state_init(&ra, &rf.m);
		ASSERT_EQ(ra.readahead_pages, 32u);
		// Recognisable values, so that the last row can show that a random read leaves the state
		// untouched.
		ra.start = 77;
		ra.size = ra.async_size = 7;
		readahead_request req = {
		    .f = nullptr, .mapping = &rf.m, .state = &ra, .index = c.index};
		page_cache_sync_ra(&req, c.wanted);
		EXPECT_EQ(ra.start, c.start) << c.what;
		EXPECT_EQ(ra.size, c.size) << c.what;
		EXPECT_EQ(ra.async_size, c.async) << c.what;
		EXPECT_EQ(rf.reads, c.reads) << c.what;
	}
}

TEST_F(PageCache, SequentialReadAheadFollowsItsMarks)
{
	readahead_state ra = {};
	file_ra_state_init(&ra, &rf.m);
	readahead_request req = {.f = nullptr, .mapping = &rf.m, .state = &ra, .index = 0};
	page_cache_sync_ra(&req, 1);
	for (u32 index = 0; index < 256; index++) {
		folio *f = filemap_get_folio(&rf.m, index);
		ASSERT_FALSE(is_error_ptr(f)) << "page " << index;
		EXPECT_TRUE(folio_test_flag(f, PG_uptodate));
		EXPECT_EQ(static_cast<u32 *>(page_address(&f->head))[100], index);
		// The same flag bit serves as the read-ahead mark on a folio that is being read. Meeting
		// it starts the next window while earlier pages are still ahead, so the loop finds each
		// page already cached.
		if (folio_test_flag(f, PG_reclaim)) {
			req = {.f = nullptr, .mapping = &rf.m, .state = &ra, .index = index};
			page_cache_async_ra(&req, f, 1);
		}
		folio_put(f);
	}
	EXPECT_GE(rf.m.nrpages, 256u);
	EXPECT_EQ(rf.reads, rf.m.nrpages) << "every page came from read-ahead";

	readahead_state none = {};
	page_cache_mapping *m = &rf.m;
	// From here on no window is available. The request must then leave the reading to the caller
	// instead of filling the cache itself.
	rf.sb.bdi = &noop_backing_dev_info;
	file_ra_state_init(&none, m);
	EXPECT_EQ(none.readahead_pages, 0u);
	file f = {};
	f.mapping = m;
	unsigned reads = rf.reads;
	req = {.f = &f, .mapping = m, .state = &none, .index = 290};
	page_cache_sync_ra(&req, 1);
	EXPECT_EQ(rf.reads, reads) << "the no-op device reads nothing ahead";
	rf.sb.bdi = rf.bdi;
}

TEST_F(PageCache, ExpandingARequestStopsAtCachedPages)
{
	cached(5);
	cached(11);
	readahead_state ra = {};
	file_ra_state_init(&ra, &rf.m);
	readahead_request req = {.f = nullptr, .mapping = &rf.m, .state = &ra, .index = 8};
	// Asks for bytes that span pages 4-13. Going down from 8, pages 7 and 6 are added and cached
	// page 5 stops it; going up, pages 8-10 are added and 11 stops it.
	readahead_expand(&req, 4 * PAGE_SIZE, 10 * PAGE_SIZE);
	EXPECT_EQ(req.index, 6u) << "down to the page after the cached 5";
	EXPECT_EQ(req.nr_pages, 5u) << "6-10: up to the cached 11";
	EXPECT_EQ(ra.size, 3u) << "the pages added upwards grow the window";
	rf.reads = 0;
	// Submitting reads the pages of the batch and resets the request's page count, so it could go
	// on with a new batch.
	ra_submit_batch(&req);
	EXPECT_EQ(rf.reads, 5u);
	EXPECT_EQ(req.nr_pages, 0u);
}

TEST_F(PageCache, TruncationEmptiesTheMapping)
{
	long pages = node(NS_NR_FILE_PAGES);
	for (u32 i = 0; i < 50; i++)
		cached(i);
	// A shadow is not counted in nrpages, so 50 stays the starting point. Only the last check,
	// which wants the mapping entirely empty, notices if the shadow was left behind.
	store_shadow(60);
	dirty(7);
	long dirty = node(NS_NR_DIRTY);
	// The start lies inside page 10, so that page is kept and partly zeroed. Pages 11-19 are whole
	// and go, which is nine: 50 - 9 = 41.
	truncate_inode_pages_range(&rf.m, 10 * PAGE_SIZE + 100, 20 * PAGE_SIZE - 1);
	EXPECT_EQ(rf.m.nrpages, 41u) << "pages 11-19 went, page 10 was zeroed past byte 100";
	folio *edge = filemap_get_folio(&rf.m, 10);
	ASSERT_FALSE(is_error_ptr(edge));
	EXPECT_EQ(static_cast<u8 *>(page_address(&edge->head))[99], 10);
	EXPECT_EQ(static_cast<u8 *>(page_address(&edge->head))[100], 0);
	folio_put(edge);
	/* The largest end means "to the end of the file", as -1 does. */
	truncate_inode_pages_range(&rf.m, 30 * PAGE_SIZE, S64_MAX);
	EXPECT_EQ(rf.m.nrpages, 21u) << "pages 30-49 went";
	truncate_inode_pages(&rf.m, 0);
	EXPECT_TRUE(mapping_empty(&rf.m)) << "folios and shadows are gone";
	EXPECT_EQ(node(NS_NR_FILE_PAGES), pages);
	EXPECT_EQ(node(NS_NR_DIRTY), dirty - 1) << "the dirty page's accounting was cancelled";
}

TEST_F(PageCache, ReleasingAnAttachedBackingDeviceLeaksIt)
{
	bdi_class_ready();
	printk_capture cap;
	backing_dev_info *registered = bdi_allocate(0);
	EXPECT_EQ(bdi_dev_name(registered), std::string("(unknown)")) << "no class device yet";
	ASSERT_EQ(bdi_register_name(registered, "test-1"), 0);
	EXPECT_EQ(bdi_dev_name(registered), std::string("test-1"));
	bdi_put(registered); /* unregistered first, then freed */

	/* A record some device still points at, though it never registered. */
	backing_dev_info *attached = bdi_allocate(0);
	// Only the fact that the pointer is not null matters. It points at no real device, so it must
	// be cleared again before anything could follow it.
	device *fake = reinterpret_cast<device *>(0x1000);
	attached->dev = fake;
	bdi_put(attached);
	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos);
	EXPECT_EQ(attached->dev, fake) << "still readable: the record was kept";
	EXPECT_FALSE(attached->wb.state & WB_STATE_REGISTERED);
	attached->dev = nullptr;
	// Because the record was kept, the test has to free it itself. The completion counters belong
	// to the record and must be destroyed while it still exists.
	prop_share_local_destroy(&attached->wb.completions);
	kfree(attached);
}

TEST_F(PageCache, DirtySharesKeepTheirBoundsAndMinimumsStayBelowTheWhole)
{
	backing_dev_info *b = rf.bdi;
	EXPECT_EQ(b->min_ratio, 0u);
	EXPECT_EQ(b->max_ratio, BDI_RATIO_MAX);
	// One percent is 10000 units, so 50 becomes 500000. The same half is also kept as a binary
	// fraction, 512 out of 1024.
	ASSERT_EQ(bdi_set_max_ratio(b, 50), 0);
	EXPECT_EQ(b->max_ratio, 500000u);
	EXPECT_EQ(b->max_prop_frac, 512u);
	EXPECT_EQ(bdi_min_ratio_set(b, 51), -EINVAL) << "above the maximum";
	ASSERT_EQ(bdi_min_ratio_set(b, 40), 0);
	EXPECT_EQ(bdi_set_max_ratio(b, 39), -EINVAL) << "below the minimum";
	EXPECT_EQ(bdi_max_ratio_set_fine(b, BDI_RATIO_MAX + 1), -EINVAL);
	// 429497 * 10000 is 4294970000, which is 2704 above 2^32. In 32 bits it would wrap to 2704 and
	// pass as a small, valid share.
	EXPECT_EQ(bdi_min_ratio_set(b, 429497), -EINVAL) << "no wrap when scaled";
	EXPECT_EQ(b->min_ratio, 400000u) << "a refused value leaves the old one";

	bdi_class_ready();
	backing_dev_info *other = bdi_allocate(0);
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(bdi_register_name(other, "%u:%u", 8u, 16u), 0);
	EXPECT_STREQ(other->dev_name, "8:16");
	ASSERT_EQ(bdi_register_name(other, "again"), 0);
	EXPECT_STREQ(other->dev_name, "8:16") << "a second registration keeps the first";
	// The minimums of all devices together must stay below the whole: 400000 + 600000 is exactly
	// 1000000 and is refused, while 599999 just fits.
	EXPECT_EQ(bdi_min_ratio_set(other, 60), -EINVAL) << "the minimums would reach 100 %";
	ASSERT_EQ(bdi_min_ratio_set_fine(other, 599999), 0);
	EXPECT_EQ(bdi_min_ratio_set(b, 41), -EINVAL);
	// After this the total has room again, and going back to 40 brings it to 999999, the largest
	// sum allowed.
	ASSERT_EQ(bdi_min_ratio_set(b, 10), 0) << "lowering always succeeds";
	ASSERT_EQ(bdi_min_ratio_set(b, 40), 0);
	bdi_unregister_device(other);
	EXPECT_EQ(other->min_ratio, 0u);
	// The maximum was 50, so it has to be raised before a minimum of 99 can be judged by the total
	// alone.
	ASSERT_EQ(bdi_set_max_ratio(b, 100), 0);
	EXPECT_EQ(bdi_min_ratio_set(b, 99), 0) << "the unregistered device's share came back";
	bdi_put(other);

	EXPECT_EQ(bdi_strict_limit_set(b, 2), -EINVAL);
	ASSERT_EQ(bdi_strict_limit_set(b, 1), 0);
	EXPECT_EQ(b->capabilities, BDI_CAP_WRITEBACK | BDI_CAP_STRICTLIMIT);
	ASSERT_EQ(bdi_strict_limit_set(b, 0), 0);
	EXPECT_EQ(b->capabilities, BDI_CAP_WRITEBACK);
	// The total of the minimums outlives this test, so the device's share is given back before the
	// device goes.
	ASSERT_EQ(bdi_min_ratio_set(b, 0), 0);
}

} // namespace

TEST(DirtySettings, EachThresholdFormClearsTheOtherAndBoundsHold)
{
	sysctl_table_header *settings = register_sysctl_sz("vm", vm_page_writeback_sysctls, 7);
	ASSERT_NE(settings, nullptr);
	printk_capture log;
	// The rows build on one another. A threshold is given either as a ratio or in bytes, so
	// storing one form sets the other to 0, while a refused value changes neither: a ratio of 101
	// leaves the 8192 bytes in force, and 30 then replaces them.
	const struct {
		const char *line;
		int ratio, background_ratio;
		unsigned long bytes, background_bytes;
	} steps[] = {
	    {"sysctl.vm.dirty_bytes=8191", 20, 10, 0, 0}, /* below two pages: refused */
	    {"sysctl.vm.dirty_bytes=8192", 0, 10, 8192, 0},
	    {"sysctl.vm.dirty_ratio=101", 0, 10, 8192, 0},
	    {"sysctl.vm.dirty_ratio=30", 30, 10, 0, 0},
	    {"sysctl.vm.dirty_background_bytes=0", 30, 10, 0, 0},
	    {"sysctl.vm.dirty_background_bytes=4096", 30, 0, 0, 4096},
	    {"sysctl.vm.dirty_background_ratio=5", 30, 5, 0, 0},
	    {"sysctl.vm.dirty_expire_centisecs=-1", 30, 5, 0, 0},
	    {"sysctl.vm.laptop_mode=5", 30, 5, 0, 0},
	};
	for (const auto &s : steps) {
		do_sysctl_args(s.line);
		EXPECT_EQ(dirty_ratio, s.ratio) << s.line;
		EXPECT_EQ(dirty_background_ratio, s.background_ratio) << s.line;
		EXPECT_EQ(dirty_bytes, s.bytes) << s.line;
		EXPECT_EQ(dirty_background_bytes, s.background_bytes) << s.line;
	}
	// The last two rows do not touch the thresholds, so their effect is checked here: both
	// settings keep their old values.
	EXPECT_EQ(dirty_expire_centisecs, 3000);
	EXPECT_EQ(laptop_mode, 0);
	EXPECT_NE(log.text().find(": vm.laptop_mode is deprecated. Ignoring setting.\n"),
		  std::string::npos)
	    << log.text();
	// The last rows already left both byte forms at 0, so restoring the two ratios brings back the
	// defaults.
	dirty_ratio = 20;
	dirty_background_ratio = 10;
	unregister_sysctl_table(settings);
}

TEST_F(PageCache, DontNeedDropsOnlyWholeCleanPagesOfTheRange)
{
	// The end byte is inclusive, so 8191 is the last byte of page 1 and that page is whole. A page
	// that is covered in part is kept, because the rest of it may still be wanted.
	const struct {
		s64 offset;
		u64 endbyte;
		bool dropped[3];
	} cases[] = {
	    {100, 5000, {false, false, false}}, /* page 0 partial at the start, page 1 at the end */
	    {0, 8191, {true, true, false}},
	    {4096, 0x7fffffffffffffffull, {false, true, true}}, /* length 0 reaches the end */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		// An earlier row may have dropped some pages and kept others. Only the missing ones are
		// added, since adding over a cached folio fails.
		for (u32 i = 0; i < 3; i++)
			if (!xa_load(&rf.m.index, i))
				(void)cached(i);
		dontneed_range(&rf.m, c.offset, c.endbyte, rf.host.size);
		for (u32 i = 0; i < 3; i++)
			EXPECT_EQ(xa_load(&rf.m.index, i) == nullptr, c.dropped[i]) << "page " << i;
	}
	/* A dirty page is written back but not dropped on the same pass. */
	truncate_inode_pages(&rf.m, 0);
	(void)cached(0);
	dirty(0);
	dontneed_range(&rf.m, 0, 4095, rf.host.size);
	EXPECT_FALSE(rf.written.empty()) << "writeback was started";
}

TEST_F(PageCache, CachestatCountsFromTheIndexAndKeepsHighRangesApart)
{
	for (u32 i = 0; i < 3; i++)
		(void)cached(i);
	dirty(1);
	store_shadow(3);
	store_shadow(4);
	// Any page touched by the range counts in full, so one byte at 4097 counts page 1. An offset
	// of 2^44 is page 2^32, which cut to 32 bits would be page 0 and would wrongly report the
	// cached pages.
	const struct {
		u64 off, len;
		u64 cache, dirty, evicted;
	} cases[] = {
	    {0, 5 * PAGE_SIZE, 3, 1, 2},
	    {PAGE_SIZE, 2 * PAGE_SIZE, 2, 1, 0},
	    {PAGE_SIZE + 1, 1, 1, 1, 0},
	    {0, 0, 3, 1, 2},                      /* length 0: to the end */
	    {2 * PAGE_SIZE, ~0ull, 1, 0, 2},      /* off + len overflows: to the end as well */
	    {1ull << 44, 5 * PAGE_SIZE, 0, 0, 0}, /* past the 32-bit page index: nothing */
	    {(1ull << 44) + PAGE_SIZE, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.off);
		cachestat_result cs;
		// Filled with ones beforehand, so a field that the call forgets to set cannot pass as 0.
		memset(&cs, 0xff, sizeof cs);
		cachestat_range(&rf.m, c.off, c.len, &cs);
		EXPECT_EQ(cs.nr_cache, c.cache);
		EXPECT_EQ(cs.nr_dirty, c.dirty);
		EXPECT_EQ(cs.nr_writeback, 0u);
		EXPECT_EQ(cs.nr_evicted, c.evicted);
	}
}

TEST_F(PageCache, LockAndUnlockEntriesMoveListedFoliosAndCountOnce)
{
	long mlock = global_zone_page_state(NR_MLOCK);
	long unevictable = node(NS_NR_UNEVICTABLE);
	folio *f = new_folio();
	folio_add_lru(f);
	lru_drain_local_batches();
	ASSERT_TRUE(folio_test_flag(f, PG_lru));
	/* Two areas lock it: counted once, the mlock count says two. */
	folio_mlock_queue(f);
	// The mlocked bit and the zone counter change with the first lock only. The folio's own count
	// records the second one, so that a single unlock does not make it evictable.
	folio_mlock_queue(f);
	mlock_batch_drain_local();
	EXPECT_TRUE(folio_test_flag(f, PG_unevictable));
	EXPECT_EQ(folio_mlock_count(f), 2u);
	EXPECT_EQ(global_zone_page_state(NR_MLOCK) - mlock, 1);
	EXPECT_EQ(node(NS_NR_UNEVICTABLE) - unevictable, 1);
	/* One unlock keeps it locked; the second clears the bit and moves it back. */
	folio_munlock_queue(f);
	mlock_batch_drain_local();
	EXPECT_TRUE(folio_test_flag(f, PG_mlocked));
	EXPECT_TRUE(folio_test_flag(f, PG_unevictable));
	folio_munlock_queue(f);
	mlock_batch_drain_local();
	EXPECT_FALSE(folio_test_flag(f, PG_mlocked));
	EXPECT_FALSE(folio_test_flag(f, PG_unevictable));
	EXPECT_TRUE(folio_test_flag(f, PG_lru));
	EXPECT_EQ(global_zone_page_state(NR_MLOCK), mlock);
	EXPECT_EQ(node(NS_NR_UNEVICTABLE), unevictable);
	EXPECT_EQ(folio_ref_count(f), 1) << "the batch's references dropped";
	// The folio is on a list again after the last unlock, so it is taken off before the test's
	// reference, the last one, is dropped.
	folio_release_from_lru(f);
	folio_put(f);
}
