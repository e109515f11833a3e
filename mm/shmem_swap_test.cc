/*
 * tmpfs pages in swap, over an area on a RAM-backed disk: write-out and
 * its keep rules, reading back (from the device or the swap cache), the
 * marker of a page that could not be read, truncation, swapoff's walk,
 * eviction, the swap figures, reclaim sending a tmpfs folio out, will-need
 * reading ahead, and a swap-in copying a folio out of the Movable zone.
 */
#include "../fs/mounted_files_fixture.h"
#include "swap_test_disk.h"

#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_context.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/migrate.h>
#include <norva/mm_fault.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/shmem_fs.h>
#include <norva/swap_area.h>
#include <norva/task_work.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

namespace
{

// Gives the tests a newly enabled swap area and a new eight-page tmpfs file, with helpers that
// push single pages out and bring them back. The usual path is fill() to make a dirty page,
// write_out() to turn its page cache entry into a swap value, entry_at() to look at that value,
// and reads_as() to swap the page in and compare its bytes. The disk lives as long as the process,
// so its counters are compared with values saved beforehand. TearDown() counts the free slots, so
// a test must leave the area enabled and its folio references dropped.
struct TmpfsSwap : MountedFilesWorld {
	static inline swap_test_disk disk;
	swap_area *sa = nullptr;
	file *f = nullptr;
	inode *i = nullptr;
	page_cache_mapping *m = nullptr;

	// The local flags limit the disk and the swap I/O pool to one set-up per process, even if the
	// suite is set up again; the base fixture's set-up runs on each call.
	static void SetUpTestSuite()
	{
		/* The disk first: its start-up begins the slab caches the others add to. */
		static bool booted;
		if (!booted) {
			booted = true;
			disk.set_up(64);
		}
		MountedFilesWorld::SetUpTestSuite();
		static bool pool;
		if (!pool) {
			pool = true;
			ASSERT_EQ(swap_io_pool_init(), 0);
		}
	}
	void SetUp() override
	{
		MountedFilesWorld::SetUp();
		// An area of 64 slots offers 63 free ones, the figure the tests count from: one page out
		// leaves 62, four leave 59.
		sa = disk.area(64);
		ASSERT_NE(sa, nullptr);
		swap_area_enable(sa, -1);
		f = shmem_kernel_file_setup("t", 8 * 4096, SHMEM_FLAG_NO_ACCOUNT);
		ASSERT_FALSE(is_error_ptr(f));
		i = f->mapping->host;
		m = &i->data;
	}
	// Drops the file and completes its release before returning. The last fput() may only queue
	// the work, so both pending task work and the deferred list are run; a caller can then check
	// at once that eviction gave the slots back. Afterwards i and m must not be used, as the inode
	// may be gone, and f is cleared so that TearDown() does not put it a second time.
	void release_file()
	{
		fput(f);
		f = nullptr;
		task_work_run_pending();
		deferred_file_release_flush();
	}
	void TearDown() override
	{
		if (f)
			release_file();
		// Local LRU batches hold references to folios, so they are emptied before the slots are
		// counted and the area is dropped.
		lru_drain_local_batches();
		EXPECT_EQ(free_slots(), 63u) << "every slot came back";
		swap_test_area_drop(sa);
		MountedFilesWorld::TearDown();
	}

	static u32 free_slots()
	{
		u32 total, free;
		swap_fill_sysinfo(&total, &free);
		return free;
	}
	// Gives back what a successful lookup hands over: the folio lock and one reference. It must
	// run before reads_as() on the same page, which takes that lock again.
	static void release(folio *fo)
	{
		folio_unlock(fo);
		folio_put(fo);
	}
	static u8 *bytes(folio *fo) { return static_cast<u8 *>(page_address(&fo->head)); }
	/* A written page at index, all bytes value. */
	static void fill(inode *in, u32 index, u8 value)
	{
		folio *fo = nullptr;
		// A failed ASSERT returns from fill() alone; the calling test carries on with the failure
		// recorded.
		ASSERT_EQ(shmem_get_folio(in, index, 0, &fo, TMPFS_GET_CACHE), 0);
		memset(bytes(fo), value, PAGE_SIZE);
		(void)folio_mark_dirty(fo);
		release(fo);
	}
	void fill(u32 index, u8 value) { fill(i, index, value); }
	/* Reclaim's call for the page at index; the copy left in the swap cache goes unless kept.
	 */
	static int write_out(inode *in, u32 index, bool keep_cached = false)
	{
		folio *fo = filemap_lock_folio(&in->data, index);
		EXPECT_FALSE(is_error_or_null(fo));
		if (is_error_or_null(fo))
			return -1;
		swap_io_plug plug = {};
		int res = tmpfs_writeout(fo, &plug);
		// The plug collects writes, so it is submitted before the result is examined; until then
		// the page may not have reached the disk.
		swap_write_submit(&plug);
		// A folio that is to be activated comes back still locked. After a successful write-out
		// the lock has been given up, so it is taken again to remove the cached copy. With that
		// copy gone the next access has to use the swap slot; with keep_cached it finds the folio
		// in the swap cache.
		if (res == WRITEOUT_ACTIVATE) {
			folio_unlock(fo);
		} else if (!keep_cached) {
			EXPECT_TRUE(folio_trylock(fo));
			EXPECT_TRUE(folio_test_flag(fo, PG_swapcache));
			swap_cache_remove(fo);
			folio_unlock(fo);
		}
		folio_put(fo);
		return res;
	}
	int write_out(u32 index, bool keep_cached = false)
	{
		return write_out(i, index, keep_cached);
	}
	u32 entry_at(u32 index)
	{
		void *v = xa_load(&m->index, index);
		// An index entry is a folio pointer, a value or empty. The result 0 thus covers both a
		// page in memory and a hole, while the marker of an unreadable page, also a value, is not
		// 0.
		return xa_is_value(v) ? u32(xa_to_value(v)) : 0;
	}
	/* The page at index as a read sees it: all bytes value (a hole reads as 0). */
	bool reads_as(u32 index, u8 value, int *err = nullptr)
	{
		folio *fo = nullptr;
		// For a hole this call succeeds and leaves fo null. For a swapped page it is a real
		// swap-in: the folio replaces the value, so entry_at() gives 0 afterwards.
		int e = shmem_get_folio(i, index, 0, &fo, TMPFS_GET_READ);
		if (err)
			*err = e;
		if (e)
			return false;
		bool same = true;
		for (unsigned k = 0; k < PAGE_SIZE && same; k++)
			same = (fo ? bytes(fo)[k] : 0) == value;
		if (fo)
			release(fo);
		return same;
	}
};

TEST_F(TmpfsSwap, AWrittenOutPageLeavesItsSwapValueAndReadsBackIntact)
{
	fill(0, 0x11);
	fill(1, 0x22);
	u32 writes = disk.writes, reads = disk.reads;
	ASSERT_EQ(write_out(1), 0);
	u32 entry = entry_at(1);
	ASSERT_NE(entry, 0u) << "the page cache holds the entry as a value";
	EXPECT_EQ(swap_entry_type(entry), u32(sa->type));
	EXPECT_EQ(m->nrpages, 1u);
	// Blocks are 512-byte units: two pages of 4096 bytes make 16, wherever their contents are.
	EXPECT_EQ(i->blocks, 16u) << "a page in swap stays charged to the file";
	EXPECT_EQ(slot_count_of(entry), 1u) << "one reference, the page cache's";
	EXPECT_EQ(tmpfs_swapped_pages(i), 1u);
	EXPECT_EQ(disk.writes, writes + 1);
	EXPECT_EQ(free_slots(), 62u);

	/* A fault reads it from the device and says so. */
	u64 major = vm_event_states[VE_PGMAJFAULT];
	folio *fo = nullptr;
	u32 fault_type = 0;
	ASSERT_EQ(tmpfs_get_folio_core(i, 1, 0, &fo, TMPFS_GET_CACHE, m->gfp, nullptr, &fault_type),
		  0);
	EXPECT_EQ(fault_type, FAULT_RES_MAJOR);
	EXPECT_EQ(vm_event_states[VE_PGMAJFAULT], major + 1);
	EXPECT_EQ(disk.reads, reads + 1);
	// Swap-in frees the slot, so a clean folio could be dropped by reclaim and its data lost.
	EXPECT_TRUE(folio_test_flag(fo, PG_dirty)) << "its only copy now is in memory";
	EXPECT_FALSE(folio_test_flag(fo, PG_swapcache));
	release(fo);
	EXPECT_TRUE(reads_as(1, 0x22));
	EXPECT_TRUE(reads_as(0, 0x11));
	EXPECT_EQ(entry_at(1), 0u);
	EXPECT_EQ(tmpfs_swapped_pages(i), 0u);
	EXPECT_EQ(m->nrpages, 2u);
	EXPECT_EQ(slot_count_of(entry), 0u);
	EXPECT_EQ(free_slots(), 63u);
	EXPECT_EQ(i->blocks, 16u);
}

TEST_F(TmpfsSwap, OnASynchronousAreaEachPageIsReadAloneEvenInARun)
{
	int saved_cluster = page_cluster;
	// The cluster setting is global and is put back at the end. Raising it leaves room for reading
	// ahead, so that a lack of it comes from the area's flag.
	page_cluster = 3;
	sa->flags |= AREA_SYNC_IO;
	for (u32 k = 0; k < 4; k++) {
		fill(k, u8(0x70 + k));
		ASSERT_EQ(write_out(k), 0);
	}
	u64 ahead = vm_event_states[VE_SWAP_RA];
	u32 reads = disk.reads;
	for (u32 k = 0; k < 4; k++) {
		folio *fo = nullptr;
		u32 fault_type = 0;
		ASSERT_EQ(tmpfs_get_folio_core(i, k, 0, &fo, TMPFS_GET_CACHE, m->gfp, nullptr,
					       &fault_type),
			  0);
		// Had the fault on page 0 brought in its neighbours, pages 1 to 3 would be found in
		// memory, and neither the major faults nor the four reads would add up.
		EXPECT_EQ(fault_type, FAULT_RES_MAJOR) << k;
		release(fo);
		EXPECT_TRUE(reads_as(k, u8(0x70 + k))) << k;
	}
	EXPECT_EQ(vm_event_states[VE_SWAP_RA], ahead);
	EXPECT_EQ(disk.reads, reads + 4);
	sa->flags &= ~AREA_SYNC_IO;
	page_cluster = saved_cluster;
}

TEST_F(TmpfsSwap, APageStillInTheSwapCacheComesBackWithoutAReadOrMajorFault)
{
	fill(2, 0x5a);
	ASSERT_EQ(write_out(2, true), 0);
	u32 reads = disk.reads;
	folio *fo = nullptr;
	u32 fault_type = 0;
	ASSERT_EQ(tmpfs_get_folio_core(i, 2, 0, &fo, TMPFS_GET_CACHE, m->gfp, nullptr, &fault_type),
		  0);
	EXPECT_EQ(fault_type, 0u);
	EXPECT_EQ(disk.reads, reads);
	release(fo);
	EXPECT_TRUE(reads_as(2, 0x5a));
}

TEST_F(TmpfsSwap, ZeroAndPreallocatedPagesAreNotWrittenAndReadBackZero)
{
	fill(0, 0);
	/* Preallocated, never written, no preallocation running: it goes out as zeros. */
	folio *fo = nullptr;
	ASSERT_EQ(shmem_get_folio(i, 1, 0, &fo, TMPFS_GET_FALLOC), 0);
	// These bytes stand in for stale memory. The folio is not up to date, so they must never reach
	// a reader; if write-out kept them, the page would read back as 0xee instead of 0.
	memset(bytes(fo), 0xee, PAGE_SIZE);
	ASSERT_FALSE(folio_test_flag(fo, PG_uptodate));
	(void)folio_mark_dirty(fo);
	release(fo);
	u32 writes = disk.writes;
	for (u32 k = 0; k < 2; k++) {
		ASSERT_EQ(write_out(k), 0) << k;
		EXPECT_NE(entry_at(k), 0u) << k;
	}
	EXPECT_EQ(disk.writes, writes);
	for (u32 k = 0; k < 2; k++)
		EXPECT_TRUE(reads_as(k, 0)) << k;
	EXPECT_EQ(m->nrpages, 2u);
	EXPECT_EQ(i->blocks, 16u);
}

TEST_F(TmpfsSwap, ANoswapMountNoSwapSpaceOrALockedFileKeepTheFolioDirtyInMemory)
{
	/* A noswap mount, its file made in its root. */
	fs_context *fc = fs_context_new_for_mount(&tmpfs_fs_type, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	ASSERT_EQ(vfs_parse_fs_string(fc, "noswap", nullptr), 0);
	vfsmount *mnt = fc_mount(fc);
	// The context is put before the mount is checked, so it is released whether or not mounting
	// worked.
	put_fs_context(fc);
	ASSERT_FALSE(is_error_ptr(mnt));
	path root = {mnt, mnt->root};
	file *nf = kernel_tmpfile_open(&nop_mnt_idmap, &root, 0600, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(nf));
	inode *ni = nf->mapping->host;
	ni->size = 4096;
	fill(ni, 0, 0x77);

	struct {
		const char *what;
		inode *in;
		bool area_on;
	} cases[] = {{"noswap mount", ni, true}, {"no swap space", i, false}};
	// The noswap case runs first, with the area enabled, so its refusal comes from the mount and
	// not from a shortage of slots. The second case disables the area, which is why 0 free slots
	// are expected there.
	fill(0, 0x66);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (!c.area_on)
			swap_area_disable(sa);
		EXPECT_EQ(write_out(c.in, 0), WRITEOUT_ACTIVATE);
		folio *fo = filemap_lock_folio(&c.in->data, 0);
		ASSERT_FALSE(is_error_or_null(fo));
		EXPECT_TRUE(folio_test_flag(fo, PG_dirty));
		EXPECT_FALSE(folio_test_flag(fo, PG_swapcache));
		release(fo);
		EXPECT_EQ(free_slots(), c.area_on ? 63u : 0u);
	}
	// Swap space is back before the file is locked, so the lock alone accounts for the next
	// refusal.
	swap_area_enable(sa, -1);

	/* A locked file keeps its pages until it is unlocked. */
	ucounts *uc = current_cred()->ucounts_ref;
	ASSERT_EQ(shmem_set_locked(f, 1, uc), 0);
	EXPECT_EQ(write_out(0), WRITEOUT_ACTIVATE);
	EXPECT_EQ(entry_at(0), 0u);
	ASSERT_EQ(shmem_set_locked(f, 0, uc), 0);
	EXPECT_EQ(write_out(0), 0);
	EXPECT_TRUE(reads_as(0, 0x66));
	// The open file holds on to its mount, so its release is driven to the end before the unmount.
	fput(nf);
	task_work_run_pending();
	deferred_file_release_flush();
	kern_unmount(mnt);
}

TEST_F(TmpfsSwap, APageThatCannotBeReadBecomesTheMarkerAndGivesEioFromThenOn)
{
	fill(3, 0x33);
	ASSERT_EQ(write_out(3), 0);
	u32 entry = entry_at(3);
	disk.fail_next = true;
	int err = 0;
	EXPECT_FALSE(reads_as(3, 0x33, &err));
	EXPECT_EQ(err, -EIO);
	// The marker is a value with 31 in the type field and 2 below it.
	EXPECT_EQ(entry_at(3), (31u << SWAP_TYPE_SHIFT) | 2) << "the marker stands in its place";
	EXPECT_EQ(slot_count_of(entry), 0u) << "its slot went";
	EXPECT_EQ(free_slots(), 63u);
	u32 reads = disk.reads;
	folio *fo = nullptr;
	EXPECT_EQ(shmem_get_folio(i, 3, 0, &fo, TMPFS_GET_WRITE), -EIO);
	EXPECT_EQ(disk.reads, reads) << "a later access does not try the device";
	/* Truncation removes the marker: the page is a hole again. */
	shmem_truncate_range(i, 3 * 4096, 4 * 4096 - 1);
	EXPECT_EQ(xa_load(&m->index, 3), nullptr);
	EXPECT_TRUE(reads_as(3, 0));
	EXPECT_EQ(i->blocks, 0u);
}

TEST_F(TmpfsSwap, TruncationReleasesTheSlotsAndZeroesTheCutPartOfASwappedPage)
{
	for (u32 k = 0; k < 4; k++)
		fill(k, u8(0x40 + k));
	for (u32 k = 0; k < 4; k++)
		ASSERT_EQ(write_out(k), 0);
	EXPECT_EQ(free_slots(), 59u);
	EXPECT_EQ(m->nrpages, 0u);

	/* Cut inside page 1: page 1 comes back with its tail zeroed, 2 and 3 go. */
	i->size = 4096 + 100;
	// The cut at 4196 is byte 100 of page 1, so bytes 0 to 99 keep 0x41 and the rest become 0. Of
	// the four slots in use, those of pages 2 and 3 are released and that of page 1 is freed by
	// its swap-in: 59 + 3 = 62.
	shmem_truncate_range(i, 4096 + 100, -1);
	EXPECT_EQ(free_slots(), 62u) << "page 0 stays in swap, 1 is back in memory";
	EXPECT_EQ(xa_load(&m->index, 2), nullptr);
	EXPECT_EQ(xa_load(&m->index, 3), nullptr);
	EXPECT_EQ(i->blocks, 16u);
	folio *fo = nullptr;
	ASSERT_EQ(shmem_get_folio(i, 1, 0, &fo, TMPFS_GET_READ), 0);
	ASSERT_NE(fo, nullptr);
	EXPECT_EQ(bytes(fo)[99], 0x41);
	EXPECT_EQ(bytes(fo)[100], 0);
	EXPECT_EQ(bytes(fo)[4095], 0);
	release(fo);

	/* Eviction of the file gives back what is left. */
	u32 left = entry_at(0);
	ASSERT_NE(left, 0u);
	release_file();
	EXPECT_EQ(slot_count_of(left), 0u);
}

TEST_F(TmpfsSwap, SwapoffBringsEveryPageBackAndASignalStopsIt)
{
	for (u32 k = 0; k < 5; k++) {
		fill(k, u8(0x60 + k));
		ASSERT_EQ(write_out(k), 0);
	}
	EXPECT_EQ(free_slots(), 58u);

	thread_flags_set(&init_task.thread_info, THREAD_SIGNAL_PENDING);
	// The walk looks for a signal only after a batch. All five pages fit in the first one, so they
	// are back in memory although the call reports an interruption.
	EXPECT_EQ(tmpfs_unuse(u32(sa->type)), -ERESTARTSYS);
	thread_flags_clear(&init_task.thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_EQ(m->nrpages, 5u) << "the first batch is done before the signal is seen";

	for (u32 k = 0; k < 5; k++)
		ASSERT_EQ(write_out(k), 0);
	EXPECT_EQ(tmpfs_unuse(u32(sa->type) + 1), 0) << "another area's walk finds nothing";
	EXPECT_EQ(m->nrpages, 0u);
	EXPECT_EQ(tmpfs_unuse(u32(sa->type)), 0);
	EXPECT_EQ(m->nrpages, 5u);
	EXPECT_EQ(free_slots(), 63u);
	for (u32 k = 0; k < 5; k++)
		EXPECT_TRUE(reads_as(k, u8(0x60 + k))) << k;
}

TEST_F(TmpfsSwap, SwapUsageCountsTheFilesValuesInTheAreasRange)
{
	for (u32 k = 0; k < 6; k++)
		fill(k, 1);
	ASSERT_EQ(write_out(1), 0);
	ASSERT_EQ(write_out(4), 0);
	// The end index is exclusive: with pages 1 and 4 out, 2 to 4 looks at pages 2 and 3 and finds
	// nothing, while 4 to 5 finds page 4.
	EXPECT_EQ(tmpfs_partial_swap(m, 0, 8), 2u * 4096);
	EXPECT_EQ(tmpfs_partial_swap(m, 2, 4), 0u);
	EXPECT_EQ(tmpfs_partial_swap(m, 4, 5), 4096u);

	struct {
		u32 pgoff, pages;
		unsigned long bytes;
	} cases[] = {{0, 8, 2 * 4096}, {2, 2, 0}, {3, 5, 4096}};
	for (auto &c : cases) {
		// A bare mapping that is never inserted anywhere; its file offset and length select the
		// pages. Offset 3 with 5 pages covers indexes 3 to 7, which hold one swapped page, hence
		// 4096.
		vm_area_struct a = {};
		a.start = 0x10000000;
		a.end = a.start + c.pages * 4096;
		a.pgoff = c.pgoff;
		a.file = f;
		EXPECT_EQ(tmpfs_swap_usage(&a), c.bytes) << c.pgoff << "+" << c.pages;
	}
	/* All of the file in swap and mapped whole: the inode's count answers. */
	for (u32 k = 0; k < 6; k++)
		if (k != 1 && k != 4)
			ASSERT_EQ(write_out(k), 0);
	vm_area_struct whole = {};
	whole.start = 0x10000000;
	whole.end = whole.start + 8 * 4096;
	whole.file = f;
	EXPECT_EQ(tmpfs_swap_usage(&whole), 6u * 4096);
}

TEST_F(TmpfsSwap, ReclaimSendsADirtyTmpfsFolioToSwapOrActivatesItWithoutSwapSpace)
{
	struct {
		bool area_on;
		unsigned long freed;
	} cases[] = {{false, 0}, {true, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.area_on ? "swap on" : "no swap space");
		if (!c.area_on)
			swap_area_disable(sa);
		fill(5, 0x99);
		folio *fo = filemap_lock_folio(m, 5);
		ASSERT_FALSE(is_error_or_null(fo));
		folio_unlock(fo);
		// Isolation needs the folio on an LRU list, and a new one may still sit in a local batch.
		lru_drain_local_batches();
		ASSERT_TRUE(folio_isolate_from_lru(fo));
		LIST_HEAD(list);
		list_add(&fo->head.lru, &list);
		reclaim_request rr = {};
		rr.gfp_mask = GFP_KERNEL;
		rr.flags = RR_MAY_UNMAP | RR_MAY_WRITEPAGE | RR_MAY_SWAP;
		reclaim_list_stats st;
		// The lookup's reference goes before reclaim runs, as an extra one would keep the folio
		// from being freed. From here fo may be touched only in the case where reclaim keeps it.
		folio_put(fo);
		EXPECT_EQ(reclaim_isolated_folios(&list, &contig_page_data, &rr, &st, true),
			  c.freed);
		if (c.area_on) {
			EXPECT_TRUE(list_empty(&list)) << "written and freed in one pass";
			EXPECT_NE(entry_at(5), 0u);
			EXPECT_EQ(m->nrpages, 0u);
		} else {
			ASSERT_FALSE(list_empty(&list));
			EXPECT_TRUE(folio_test_flag(fo, PG_active));
			EXPECT_TRUE(folio_test_flag(fo, PG_dirty));
			EXPECT_FALSE(folio_test_flag(fo, PG_reclaim));
			EXPECT_EQ(entry_at(5), 0u);
			(void)lru_putback_isolated(&node_lru_lists, &list);
			// Re-enabled for the next case, which fills the same page again and expects it to go
			// out.
			swap_area_enable(sa, -1);
		}
		EXPECT_TRUE(reads_as(5, 0x99));
	}
}

/* Will-need reads the swapped pages of a range into the swap cache, and only those. */
TEST_F(TmpfsSwap, WillNeedReadsTheSwappedPagesOfTheRangeIntoTheSwapCache)
{
	for (u32 k = 0; k < 4; k++)
		fill(k, u8(0x20 + k));
	for (u32 k : {0u, 1u, 3u})
		ASSERT_EQ(write_out(k), 0);
	u32 e1 = entry_at(1), e3 = entry_at(3);
	// write_out() removed the cached copies, so a later hit can come only from the read-ahead.
	ASSERT_EQ(swap_cache_find(e1), nullptr);
	u32 reads = disk.reads;

	tmpfs_read_swapped_range(m, 1, 2);
	EXPECT_GT(disk.reads, reads);
	folio *cached = swap_cache_find(e1);
	ASSERT_NE(cached, nullptr);
	// The lookup took a reference, which is dropped before the page is faulted in.
	folio_put(cached);
	EXPECT_EQ(entry_at(1), e1) << "the value stays until the page is used";
	folio *outside = swap_cache_find(e3);
	EXPECT_EQ(outside, nullptr) << "page 3 lies outside the range";
	if (outside)
		folio_put(outside);
	reads = disk.reads;
	u32 fault_type = 0;
	folio *fo = nullptr;
	ASSERT_EQ(tmpfs_get_folio_core(i, 1, 0, &fo, TMPFS_GET_CACHE, m->gfp, nullptr, &fault_type),
		  0);
	EXPECT_EQ(fault_type, 0u) << "found in the swap cache";
	EXPECT_EQ(disk.reads, reads);
	release(fo);
	EXPECT_TRUE(reads_as(1, 0x21));
	EXPECT_TRUE(reads_as(0, 0x20));
}

/*
 * A swap-cache folio in the Movable zone comes back as a copy when the
 * flags forbid the zone. The world has no free Movable memory, so the
 * cached folio is marked as lying there for the swap-in, and put back
 * before it is freed.
 */
TEST_F(TmpfsSwap, ASwapInUnderFlagsWithoutTheMovableZoneCopiesTheFolio)
{
	fill(2, 0x6b);
	ASSERT_EQ(write_out(2, true), 0);
	u32 entry = entry_at(2);
	folio *old = swap_cache_find(entry);
	ASSERT_NE(old, nullptr);
	const unsigned long zone_bits = old->head.flags & ~((1ul << PAGE_ZONE_SHIFT) - 1);
	// XOR with the old upper bits and the Movable value swaps one for the other: z ^ z ^ M = M.
	// The same XOR later turns M back into z, and flag bits below the zone shift that changed in
	// between, such as the lock, keep their new state.
	old->head.flags ^= zone_bits ^ (unsigned long)(ZONE_MOVABLE) << PAGE_ZONE_SHIFT;
	u32 free_before = free_slots();
	folio *fo = nullptr;
	int err = tmpfs_get_folio_core(i, 2, 0, &fo, TMPFS_GET_CACHE, GFP_KERNEL, nullptr, nullptr);
	// Restored ahead of the ASSERT, which could leave the test with the folio still marked as
	// Movable.
	old->head.flags ^= zone_bits ^ (unsigned long)(ZONE_MOVABLE) << PAGE_ZONE_SHIFT;
	ASSERT_EQ(err, 0);
	EXPECT_NE(fo, old);
	EXPECT_FALSE(folio_test_flag(old, PG_swapcache));
	EXPECT_FALSE(folio_test_flag(old, PG_locked));
	lru_drain_local_batches();
	EXPECT_EQ(folio_ref_count(old), 1) << "only the test's reference is left";
	EXPECT_FALSE(folio_test_flag(fo, PG_swapcache)) << "in the page cache now";
	EXPECT_EQ(xa_load(&m->index, 2), fo);
	EXPECT_EQ(swap_cache_find(entry), nullptr);
	// The copy takes over the page, so the slot is freed even while the test still holds the old
	// folio.
	EXPECT_EQ(free_slots(), free_before + 1);
	EXPECT_EQ(bytes(fo)[0], 0x6b);
	EXPECT_EQ(bytes(fo)[PAGE_SIZE - 1], 0x6b);
	release(fo);
	folio_put(old);
	EXPECT_TRUE(reads_as(2, 0x6b));

	/* Flags that allow the zone: the cached folio itself comes back. */
	fill(3, 0x6c);
	ASSERT_EQ(write_out(3, true), 0);
	old = swap_cache_find(entry_at(3));
	ASSERT_NE(old, nullptr);
	old->head.flags ^= zone_bits ^ (unsigned long)(ZONE_MOVABLE) << PAGE_ZONE_SHIFT;
	err = tmpfs_get_folio_core(i, 3, 0, &fo, TMPFS_GET_CACHE, GFP_HIGHUSER_MOVABLE, nullptr,
				   nullptr);
	old->head.flags ^= zone_bits ^ (unsigned long)(ZONE_MOVABLE) << PAGE_ZONE_SHIFT;
	ASSERT_EQ(err, 0);
	EXPECT_EQ(fo, old);
	// Both pointers name one folio here, with one reference from the swap-in and one from the
	// cache lookup, so both are dropped.
	release(fo);
	folio_put(old);
}

} // namespace
