/*
 * The buffer layer over a fake disk: the device buffer cache and its
 * look-aside cache, reads and the buffer lock, dirtying, write-out and
 * completions with their errors, releasing rings, metadata lists, the
 * block-mapped file helpers and multi-page I/O of a small file, and the
 * sync call writing the devices when the only file system is read-only.
 */
#include "buffer_test_fixture.h"

#include "../kernel/cred_test_fixture.h"
#include "../lib/printk_capture.h"

#include <asm/current.h>
#include <norva/bio.h>
#include <norva/file.h>
#include <norva/iomap.h>
#include <norva/iov_iter.h>
#include <norva/lru.h>
#include <norva/readahead.h>
#include <norva/sched.h>
#include <norva/sync.h>
#include <norva/task_work.h>

namespace
{

// Runs the buffer layer against a fake disk and compares the disk's image, read and write counts,
// recorded bios and mapping error flags with what each operation should leave. BufferCache and the
// fixtures built on it work on the device's own blocks, while FileHelpers and LegacyDirect go
// through a mapped_file that translates file blocks to device blocks. A range set in bad_first and
// bad_count makes I/O to those sectors fail and stays in force until changed. The last fixtures
// drive the device's file operations and a mounted read-only file system.
struct BufferCache : ::testing::Test {
	buffer_disk d;
	// 1 << 20 bytes in blocks of 2^10 give blocks 0 to 1023, four to a 4096-byte folio.
	void SetUp() override { d.make(1 << 20, 10); }
	buffer_head *get(u64 block, u32 size = 1024)
	{
		return bdev_getblk(d.whole(), block, size, GFP_KERNEL);
	}
};

// The reference count tells whether the cache still holds a buffer: 2 while the caller holds it
// too, 1 after the caller's release, 0 once it is pushed out.
TEST_F(BufferCache, LookAsideCacheKeepsSixteenReferences)
{
	buffer_head *first = get(0);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(atomic_read(&first->b_refs), 2); /* the caller's and the cache's */
	__brelse(first);
	/* The same block again is the same buffer, found in the cache. */
	buffer_head *again = buffer_find_get_block(d.whole(), 0, 1024);
	EXPECT_EQ(again, first);
	EXPECT_EQ(atomic_read(&again->b_refs), 2);
	__brelse(again);
	/* 16 more blocks push the oldest out; it loses the cache's reference. */
	for (u64 b = 1; b <= 16; b++) {
		buffer_head *bh = get(b * 4); /* a folio of its own each */
		ASSERT_NE(bh, nullptr);
		__brelse(bh);
	}
	EXPECT_EQ(atomic_read(&first->b_refs), 0);
	// Block 64 is the last one the loop touched (16 * 4), so it is still cached: the cache's
	// reference and this lookup's make 2.
	buffer_head *newest = buffer_find_get_block(d.whole(), 64, 1024);
	ASSERT_NE(newest, nullptr);
	EXPECT_EQ(atomic_read(&newest->b_refs), 2);
	__brelse(newest);
	buffer_lru_invalidate_all();
	// Dropping the references does not free the buffer: its ring stays attached to the folio in
	// the page cache, so the pointer can still be read.
	EXPECT_EQ(atomic_read(&newest->b_refs), 0);
	/* While the page cache's batching is off, lookups cache nothing. */
	lru_batching_disabled++;
	buffer_head *uncached = get(200);
	EXPECT_EQ(atomic_read(&uncached->b_refs), 1);
	__brelse(uncached);
	// The counter outlives this test, so leaving it raised would keep later lookups out of the
	// cache as well.
	lru_batching_disabled--;
}

TEST_F(BufferCache, ReadsTheDeviceAndFailsWithNull)
{
	buffer_head *bh = __bread_gfp(d.whole(), 3, 1024, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_TRUE(buffer_uptodate(bh) && buffer_mapped(bh));
	EXPECT_EQ(memcmp(bh->b_addr, d.image.data() + 3 * 1024, 1024), 0);
	// The count is taken after the first read, so the comparison below isolates the second call.
	unsigned reads = d.reads;
	brelse(__bread_gfp(d.whole(), 3, 1024, 0));
	EXPECT_EQ(d.reads, reads); /* uptodate: no second read */
	brelse(bh);
	// The bad range counts 512-byte sectors: block 20 of 1024 bytes covers sectors 40 and 41.
	d.bad_first = 40;
	d.bad_count = 2;
	EXPECT_EQ(__bread_gfp(d.whole(), 20, 1024, 0), nullptr);
}

TEST_F(BufferCache, BatchReadSkipsLockedBuffers)
{
	buffer_head *bhs[3] = {get(100), get(101), get(102)};
	// Holding the middle buffer's lock stands for I/O by someone else. The batch must pass it by;
	// waiting would hang, since this same thread releases the lock later.
	ASSERT_TRUE(buffer_trylock(bhs[1]));
	__bh_read_batch(3, bhs, 0, false);
	EXPECT_TRUE(buffer_uptodate(bhs[0]));
	EXPECT_FALSE(buffer_uptodate(bhs[1]));
	EXPECT_TRUE(buffer_uptodate(bhs[2]));
	// get creates buffers without reading them, so the two reads are those of blocks 100 and 102.
	EXPECT_EQ(d.reads, 2u);
	unlock_buffer(bhs[1]);
	for (buffer_head *bh : bhs)
		brelse(bh);
}

TEST_F(BufferCache, ReleasingAFreeBufferOnlyComplains)
{
	buffer_head *bh = get(5);
	__brelse(bh);
	// The release above gave back the caller's reference; the cache's must go too before the count
	// is 0.
	buffer_lru_invalidate_all();
	ASSERT_EQ(atomic_read(&bh->b_refs), 0);
	printk_capture cap;
	__brelse(bh);
	EXPECT_NE(cap.text().find("VFS: brelse: Trying to free free buffer"), std::string::npos);
	// The surplus release must not take the count below zero.
	EXPECT_EQ(atomic_read(&bh->b_refs), 0);
}

TEST(BufferGrow, BlocksBeyondTheDevice)
{
	/* 10 blocks of 1024: block 9's folio also holds blocks 10 and 11, unmapped. */
	buffer_disk d;
	d.make(10 * 1024, 10);
	// Ten blocks are numbered 0 to 9, so block 10 is the first one refused.
	EXPECT_EQ(bdev_getblk(d.whole(), 10, 1024, GFP_KERNEL), nullptr);
	buffer_head *bh = bdev_getblk(d.whole(), 9, 1024, GFP_KERNEL);
	ASSERT_NE(bh, nullptr);
	EXPECT_TRUE(buffer_mapped(bh));
	// The folio holds blocks 8 to 11 and bh is the second of them, so the next two in the ring are
	// 10 and 11. They get their numbers even though they stay unmapped.
	buffer_head *b10 = bh->b_ring_next, *b11 = b10->b_ring_next;
	EXPECT_EQ(b10->b_blocknr, 10u);
	EXPECT_FALSE(buffer_mapped(b10));
	EXPECT_FALSE(buffer_mapped(b11));
	brelse(bh);
}

TEST(BufferGrow, DeviceOfNoSizeMapsEveryBuffer)
{
	buffer_disk d;
	// A size of zero is taken as unknown, not as a device without blocks, so no block counts as
	// beyond the end.
	d.make(0, 10);
	buffer_head *bh = bdev_getblk(d.whole(), 1001, 1024, GFP_KERNEL);
	ASSERT_NE(bh, nullptr);
	// Block 1001 is the second of its folio's four (1000 to 1003). The ring is closed, so starting
	// in the middle still visits all of them.
	buffer_head *x = bh;
	do {
		EXPECT_TRUE(buffer_mapped(x));
		x = x->b_ring_next;
	} while (x != bh);
	brelse(bh);
}

TEST(BufferGrow, SizeBelowTheLogicalBlockIsRefused)
{
	buffer_disk d;
	// The third argument is the logical block size, here 4096, which makes a request for 512-byte
	// buffers too fine.
	d.make(1 << 20, 12, 4096);
	printk_capture cap;
	EXPECT_EQ(bdev_getblk(d.whole(), 1, 512, GFP_KERNEL), nullptr);
	EXPECT_NE(
	    cap.text().find("getblk(): block size 512 not aligned to logical block size 4096"),
	    std::string::npos);
}

TEST(BufferGrow, ARingOfAnotherSizeIsReplacedWhenIdle)
{
	buffer_disk d;
	d.make(1 << 20, 10);
	// Block 4 of 1024 bytes and block 1 of 4096 bytes both start at byte 4096, so the two lookups
	// in this test meet in the same folio.
	buffer_head *small = bdev_getblk(d.whole(), 4, 1024, GFP_KERNEL);
	ASSERT_NE(small, nullptr);
	folio *f = small->b_cache_folio;
	/* Busy: the ring cannot be freed, so growing would retry. */
	folio_lock(f);
	// The caller's reference on small makes the ring busy. The folio lock is held around the
	// attempt, as in the other tests that try to free a ring.
	EXPECT_FALSE(buffer_folio_try_free(f, 0));
	folio_unlock(f);
	brelse(small);
	// With both the caller's and the cache's references gone, the old ring is idle and can be
	// replaced.
	buffer_lru_invalidate_all();
	bdev_set_blocksize_bits(d.whole(), 12);
	buffer_head *big = bdev_getblk(d.whole(), 1, 4096, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(big->b_size, 4096u);
	// One 4096-byte buffer fills the folio, so its ring is closed onto itself.
	EXPECT_EQ(big->b_ring_next, big);
	brelse(big);
}

struct BufferWrite : BufferCache {
};

TEST_F(BufferWrite, DirtyingWarnsOnceWhenNotUptodate)
{
	// get does not read the block, which leaves the buffer mapped but not uptodate.
	buffer_head *bh = get(8);
	ASSERT_FALSE(buffer_uptodate(bh));
	printk_capture cap;
	mark_buffer_dirty(bh);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	// The warning does not stop the work: buffer and folio still turn dirty.
	EXPECT_TRUE(buffer_dirty(bh));
	EXPECT_TRUE(folio_test_flag(bh->b_cache_folio, PG_dirty));
	brelse(bh);
}

TEST_F(BufferWrite, DirtyingWithoutAMappingDirtiesBufferAndFolio)
{
	// A page straight from the allocator belongs to no page cache, so dirtying has no mapping or
	// inode to pass the dirty state on to.
	folio *f = page_folio(alloc_page(GFP_KERNEL | __GFP_ZERO));
	folio_set_flag(f, PG_uptodate);
	buffer_head *bh = buffer_create_empty_ring(f, 4096, 0);
	mark_buffer_dirty(bh);
	EXPECT_TRUE(buffer_dirty(bh));
	EXPECT_TRUE(folio_test_flag(f, PG_dirty));
	// Nothing will ever write this folio, so the dirty state is taken off by hand; a dirty buffer
	// would count as busy and keep the ring.
	buffer_clear(bh, BH_dirty);
	folio_clear_flag(f, PG_dirty);
	folio_lock(f);
	// An attached ring holds a reference on its folio, so it has to be freed before the final
	// folio_put can release the page.
	EXPECT_TRUE(buffer_folio_try_free(f, 0));
	folio_unlock(f);
	folio_put(f);
}

TEST_F(BufferWrite, ADropBehindFoliosWriteCompletesInATask)
{
	buffer_head *bh = __bread_gfp(d.whole(), 20, 1024, 0);
	ASSERT_NE(bh, nullptr);
	ASSERT_FALSE(d.bio_flags.empty());
	// bio_flags grows by one entry per bio, so back() describes the latest request.
	EXPECT_FALSE(d.bio_flags.back() & BF_TASK_COMPLETE) << "a read";
	mark_buffer_dirty(bh);
	EXPECT_EQ(sync_dirty_buffer(bh), 0);
	EXPECT_FALSE(d.bio_flags.back() & BF_TASK_COMPLETE) << "an ordinary folio";
	folio_set_flag(bh->b_cache_folio, PG_dropbehind);
	// The sync before this cleaned the buffer. Without dirtying it again the next sync would have
	// nothing to send, and back() would still show the old bio.
	mark_buffer_dirty(bh);
	EXPECT_EQ(sync_dirty_buffer(bh), 0);
	EXPECT_TRUE(d.bio_flags.back() & BF_TASK_COMPLETE);
	// The flag was set by hand for this one write and is removed before the reference goes, so the
	// folio is treated as an ordinary one again.
	folio_clear_flag(bh->b_cache_folio, PG_dropbehind);
	__brelse(bh);
}

TEST_F(BufferWrite, SyncWritesAndReportsErrors)
{
	buffer_head *bh = __bread_gfp(d.whole(), 12, 1024, 0);
	ASSERT_NE(bh, nullptr);
	memset(bh->b_addr, 0xab, 1024);
	mark_buffer_dirty(bh);
	EXPECT_EQ(sync_dirty_buffer(bh), 0);
	EXPECT_EQ(d.image[12 * 1024 + 7], 0xab);
	EXPECT_FALSE(buffer_dirty(bh));
	/* Unmapped and dirty: -EIO, left clean and unlocked. */
	buffer_clear(bh, BH_mapped);
	// Marking dirty does not look at the mapping, so an unmapped buffer can get this far; the
	// error comes from the sync.
	mark_buffer_dirty(bh);
	EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
	EXPECT_FALSE(buffer_dirty(bh) || buffer_locked(bh));
	// The mapping is put back because the steps below need a write that reaches the disk.
	buffer_set(bh, BH_mapped);
	/* A failed write: reported, latched in the device mapping. */
	d.bad_first = 24;
	// Sectors 24 and 25 are block 12 (12 * 2).
	d.bad_count = 2;
	mark_buffer_dirty(bh);
	printk_capture cap;
	EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
	EXPECT_NE(
	    cap.text().find("Buffer I/O error on dev bt, logical block 12, lost sync page write"),
	    std::string::npos);
	EXPECT_TRUE(buffer_test(bh, BH_write_error));
	EXPECT_TRUE(mapping_flag(d.mapping(), MAPPING_BIT_EIO));
	/* Quiet buffers print nothing. */
	buffer_set(bh, BH_uptodate);
	buffer_set(bh, BH_quiet);
	mark_buffer_dirty(bh);
	// A second capture keeps this write's output apart from the first, which already contains the
	// message.
	printk_capture quiet;
	// The bad range is still set, so this write fails like the last one and just the message
	// differs.
	EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
	EXPECT_EQ(quiet.text().find("Buffer I/O error"), std::string::npos);
	brelse(bh);
}

TEST_F(BufferWrite, LatchesKeepTheirOwnBits)
{
	// ENOSPC goes first while EIO is still clear; the other order could not show that latching
	// ENOSPC leaves the EIO bit alone.
	mapping_latch_error(d.mapping(), -ENOSPC);
	EXPECT_TRUE(mapping_flag(d.mapping(), MAPPING_BIT_ENOSPC));
	EXPECT_FALSE(mapping_flag(d.mapping(), MAPPING_BIT_EIO));
	mapping_latch_error(d.mapping(), -EIO);
	EXPECT_TRUE(mapping_flag(d.mapping(), MAPPING_BIT_EIO));
}

TEST_F(BufferWrite, TryFreeRefusesBusyRings)
{
	buffer_head *bh = __bread_gfp(d.whole(), 16, 1024, 0);
	ASSERT_NE(bh, nullptr);
	folio *f = bh->b_cache_folio;
	// The ring's own folio reference goes away when the ring is freed, so the test takes one to
	// keep f usable until the end.
	folio_get(f);
	// Once the cache lets go, the reference held through bh is the one reason left for the first
	// refusal.
	buffer_lru_invalidate_all();
	folio_lock(f);
	EXPECT_FALSE(buffer_folio_try_free(f, 0)); /* referenced */
	brelse(bh);
	// The flag is set by hand with no I/O behind it, to check this condition by itself now that
	// the buffers are unreferenced.
	folio_set_flag(f, PG_writeback);
	EXPECT_FALSE(buffer_folio_try_free(f, 0)); /* under writeback */
	folio_clear_flag(f, PG_writeback);
	EXPECT_NE(folio_buffers(f), nullptr);
	// A dirty folio over clean buffers has nothing left to write, so freeing the ring may clear
	// the folio's flag as well.
	folio_set_flag(f, PG_dirty);
	EXPECT_TRUE(buffer_folio_try_free(f, 0)); /* clean buffers: the folio is cleaned */
	EXPECT_EQ(folio_buffers(f), nullptr);
	EXPECT_FALSE(folio_test_flag(f, PG_dirty));
	folio_unlock(f);
	folio_put(f);
}

TEST_F(BufferWrite, InvalidatingOneBlockKeepsTheRing)
{
	buffer_head *bh = get(20); /* 20-23 share a folio */
	buffer_head *second = bh->b_ring_next;
	folio *f = bh->b_cache_folio;
	brelse(bh);
	buffer_lru_invalidate_all();
	folio_lock(f);
	// Bytes 1024 to 2047 of the folio are block 21 and nothing else.
	block_invalidate_folio(f, 1024, 1024);
	// Block 20 is a multiple of four and so heads the ring. Invalidating part of the folio resets
	// the buffer inside the range but leaves the ring attached.
	EXPECT_EQ(folio_buffers(f), bh);
	EXPECT_TRUE(buffer_mapped(bh));
	EXPECT_FALSE(buffer_mapped(second));
	EXPECT_EQ(second->b_device, nullptr);
	EXPECT_TRUE(buffer_mapped(second->b_ring_next));
	folio_unlock(f);
}

TEST_F(BufferWrite, ReadOfAFolioWithOneFailingBlock)
{
	/* Blocks 28-31 in one folio; block 30 (sectors 60-61) fails. */
	d.bad_first = 60;
	d.bad_count = 2;
	folio *f =
	    __filemap_get_folio_mpol(d.mapping(), 7, GETF_LOCK | GETF_CREATE, GFP_KERNEL, nullptr);
	ASSERT_FALSE(is_error_or_null(f));
	printk_capture cap;
	// The return value says that the reads were started. A failed block shows in the folio, which
	// is unlocked without turning uptodate.
	EXPECT_EQ(d.mapping()->ops->read_folio(nullptr, f), 0);
	EXPECT_FALSE(folio_test_flag(f, PG_locked));
	EXPECT_FALSE(folio_test_flag(f, PG_uptodate));
	std::string text = cap.text();
	const std::string once = "logical block 30, async page read";
	size_t at = text.find(once);
	EXPECT_NE(at, std::string::npos);
	// Searching on from the end of the first match proves that the three good blocks logged
	// nothing.
	EXPECT_EQ(text.find("async page read", at + once.size()), std::string::npos);
	folio_put(f);
}

TEST_F(BufferWrite, AsyncWriteOfAFolioEndsWritebackOnce)
{
	folio *f =
	    __filemap_get_folio_mpol(d.mapping(), 2, GETF_LOCK | GETF_CREATE, GFP_KERNEL, nullptr);
	ASSERT_FALSE(is_error_or_null(f));
	memset(folio_bytes_of(f), 0x3c, PAGE_SIZE);
	// The contents were filled in memory, so the folio is declared uptodate without reading the
	// disk.
	folio_set_flag(f, PG_uptodate);
	// True means that the folio was clean before; a false here would mean that the test started
	// from the wrong state.
	ASSERT_TRUE(block_dirty_folio(d.mapping(), f));
	folio_unlock(f);
	EXPECT_EQ(filemap_write_and_wait_range(d.mapping(), 0, INT64_MAX), 0);
	// Folio 2 starts at byte 2 * 4096 of the device, so byte 100 of the folio lands at image
	// offset 8292.
	EXPECT_EQ(d.image[2 * 4096 + 100], 0x3c);
	EXPECT_FALSE(folio_test_flag(f, PG_writeback));
	EXPECT_FALSE(folio_test_flag(f, PG_dirty));
	bool dirty, writeback;
	// The folio lock keeps the ring attached while its buffers are examined.
	folio_lock(f);
	buffer_folio_dirty_writeback_state(f, &dirty, &writeback);
	EXPECT_FALSE(dirty || writeback);
	folio_unlock(f);
	folio_put(f);
}

// The owner supplies an inode and a mapping for the lists to refer to. The buffers themselves
// belong to the device, so the file needs no blocks.
struct MetadataLists : BufferCache {
	mapped_file owner;
	void SetUp() override
	{
		// The base fixture has to make the disk first, because the owner file is built on it.
		BufferCache::SetUp();
		owner.make(d, 10, 0, {});
	}
	// Blocks are read first, so that marking them dirty later does not warn about stale contents.
	buffer_head *uptodate(u64 block) { return __bread_gfp(d.whole(), block, 1024, 0); }
};

TEST_F(MetadataLists, SyncWritesListedBuffers)
{
	metadata_buffer_list list, other;
	mmb_init(&list, owner.mapping());
	mmb_init(&other, owner.mapping());
	unsigned writes = d.writes;
	// An empty list returns 0 before anything is submitted, hence the unchanged write count.
	EXPECT_EQ(mmb_sync(&list), 0);
	EXPECT_EQ(d.writes, writes);
	buffer_head *a = uptodate(40), *b = uptodate(44), *clean = uptodate(48);
	mmb_mark_buffer_dirty(a, &list);
	mmb_mark_buffer_dirty(a, &other); /* stays on the first list */
	EXPECT_EQ(a->b_meta_list, &list);
	EXPECT_FALSE(metadata_list_nonempty(&other));
	EXPECT_TRUE(owner.i->state & I_DIRTY_META_BUFFERS);
	mmb_mark_buffer_dirty(b, &list);
	mmb_mark_buffer_dirty(clean, &list);
	// The buffer stays listed although it is clean again, as when someone else has written it
	// already. The sync must drop it without a write, which leaves two writes for a and b.
	buffer_clear(clean, BH_dirty);
	EXPECT_EQ(mmb_sync(&list), 0);
	EXPECT_EQ(d.writes, writes + 2);
	EXPECT_FALSE(buffer_dirty(a) || buffer_dirty(b));
	EXPECT_FALSE(metadata_list_nonempty(&list));
	EXPECT_EQ(clean->b_meta_list, nullptr);
	brelse(a);
	brelse(b);
	brelse(clean);
}

TEST_F(MetadataLists, WriteErrorLatchesInBothMappings)
{
	metadata_buffer_list list;
	mmb_init(&list, owner.mapping());
	buffer_head *a = uptodate(52);
	mmb_mark_buffer_dirty(a, &list);
	// Block 52 of 1024 bytes starts at sector 104.
	d.bad_first = 104;
	d.bad_count = 2;
	printk_capture cap;
	EXPECT_EQ(mmb_sync(&list), -EIO);
	// mmb_sync sets b_meta_list again before it writes, which leaves a path from the failing
	// buffer to the owner's mapping.
	EXPECT_TRUE(mapping_flag(owner.mapping(), MAPPING_BIT_EIO));
	EXPECT_TRUE(mapping_flag(d.mapping(), MAPPING_BIT_EIO));
	brelse(a);
}

TEST_F(MetadataLists, InvalidateLeavesBuffersDirty)
{
	metadata_buffer_list list;
	mmb_init(&list, owner.mapping());
	buffer_head *a = uptodate(56);
	mmb_mark_buffer_dirty(a, &list);
	mmb_invalidate(&list);
	EXPECT_FALSE(metadata_list_nonempty(&list));
	EXPECT_EQ(a->b_meta_list, nullptr);
	// Invalidating takes the buffer off the list without cancelling its write: the data stays
	// dirty in the device's cache.
	EXPECT_TRUE(buffer_dirty(a));
	buffer_clear(a, BH_dirty);
	brelse(a);
}

/* The file helpers: a file of 1024-byte blocks on the disk. */
struct FileHelpers : ::testing::Test {
	buffer_disk d;
	mapped_file file;
	// Just the disk is made here. A test describes its own file with a list of device blocks
	// indexed by file block, where -1 is a hole.
	void SetUp() override { d.make(1 << 20, 10); }
};

TEST_F(FileHelpers, ReadingHolesAndTheLastFolio)
{
	// Blocks 0 to 3 are holes and fill folio 0; block 4, at device block 300, holds the last 904
	// of the 5000 bytes.
	file.make(d, 10, 5000, {-1, -1, -1, -1, 300});
	folio *f = file.locked(0);
	unsigned reads = d.reads;
	EXPECT_EQ(block_folio_read_by_buffers(f, mapped_file::get_block), 0);
	EXPECT_TRUE(folio_test_flag(f, PG_uptodate));
	EXPECT_FALSE(folio_test_flag(f, PG_locked));
	// Holes are zeroed in memory, so the folio becomes uptodate without a single read.
	EXPECT_EQ(d.reads, reads);
	EXPECT_EQ(folio_bytes_of(f)[100], 0);
	folio_put(f);
	/* 5000 bytes: block 4 is mapped, 5-7 are past the end and never looked up. */
	folio *last = file.locked(1);
	file.get_block_calls = 0;
	EXPECT_EQ(block_folio_read_by_buffers(last, mapped_file::get_block), 0);
	EXPECT_EQ(file.get_block_calls, 1u);
	EXPECT_TRUE(folio_test_flag(last, PG_uptodate));
	// The whole block matches the disk although the file ends 904 bytes into it: this read path
	// does not zero the rest of a mapped block.
	EXPECT_EQ(memcmp(folio_bytes_of(last), d.image.data() + 300 * 1024, 1024), 0);
	EXPECT_EQ(folio_bytes_of(last)[1024 + 5], 0);
	folio_put(last);
}

TEST_F(FileHelpers, WriteBeginReadsOnlyPartlyWrittenBlocks)
{
	file.make(d, 10, 8192, {200, 201, 202, 203});
	folio *f = nullptr;
	unsigned reads = d.reads;
	// Bytes 1024 to 2047 are exactly block 1, so no old contents need to be kept.
	ASSERT_EQ(block_write_begin(file.mapping(), 1024, 1024, &f, mapped_file::get_block), 0);
	EXPECT_EQ(d.reads, reads); /* a whole block: nothing to read */
	EXPECT_EQ(generic_write_end(nullptr, file.mapping(), 1024, 1024, 1024, f, nullptr), 1024);
	// Bytes 2148 to 2157 lie inside block 2. The rest of that block has to come from device block
	// 202 before the copy, which is the one read counted below.
	ASSERT_EQ(block_write_begin(file.mapping(), 2048 + 100, 10, &f, mapped_file::get_block), 0);
	EXPECT_EQ(d.reads, reads + 1);
	EXPECT_EQ(folio_bytes_of(f)[2048 + 5], d.image[202 * 1024 + 5]);
	/* A short copy into a folio that is not uptodate takes nothing. */
	EXPECT_EQ(block_finish_write(2048 + 100, 10, 4, f), 0u);
	// block_finish_write leaves the folio locked and referenced, whereas generic_write_end above
	// released both.
	folio_unlock(f);
	folio_put(f);
}

/* One get_block call maps a contiguous run of a write, stopping at a buffer mapped already. */
TEST_F(FileHelpers, WriteBeginMapsRunsAtOnce)
{
	file.make(d, 10, 0, {200, 201, 300, 301});
	folio *f = nullptr;
	// This first write maps block 1 by itself, so that the whole-folio write below meets a mapped
	// buffer in the middle.
	ASSERT_EQ(block_write_begin(file.mapping(), 1024, 1024, &f, mapped_file::get_block), 0);
	EXPECT_EQ(generic_write_end(nullptr, file.mapping(), 1024, 1024, 1024, f, nullptr), 1024);
	file.get_block_calls = 0;
	ASSERT_EQ(block_write_begin(file.mapping(), 0, 4096, &f, mapped_file::get_block), 0);
	EXPECT_EQ(file.get_block_calls, 2u); /* block 0 alone (block 1 is mapped), then 2 and 3 */
	const u64 want[] = {200, 201, 300, 301};
	buffer_head *bh = folio_buffers(f);
	for (u64 block : want) {
		EXPECT_TRUE(buffer_mapped(bh));
		EXPECT_EQ(bh->b_blocknr, block);
		// A run of two blocks is 2048 bytes long, but the buffer that asked for it must end up
		// describing its own 1024 bytes again.
		EXPECT_EQ(bh->b_size, 1024u);
		bh = bh->b_ring_next;
	}
	EXPECT_EQ(generic_write_end(nullptr, file.mapping(), 0, 4096, 4096, f, nullptr), 4096);
}

TEST_F(FileHelpers, WritebackZeroesTheTailAndWritesMappedBlocks)
{
	// The size is 5596, which is 1500 bytes into folio 1. Block 4 (device 214) is full, the end
	// falls 476 bytes into block 5 (device 215), and blocks 6 and 7 lie beyond it.
	file.make(d, 10, 4096 + 1500, {210, 211, 212, 213, 214, 215, 216, 217});
	folio *f = file.locked(1);
	memset(folio_bytes_of(f), 0x77, PAGE_SIZE);
	folio_set_flag(f, PG_uptodate);
	ASSERT_TRUE(block_dirty_folio(file.mapping(), f));
	writeback_request req = {};
	req.integrity = WB_DATA_INTEGRITY;
	req.range_last = INT64_MAX;
	req.write_budget = WB_NO_LIMIT;
	// Taking the dirty flag off is the caller's part before writeback; true confirms that there
	// was something to write.
	ASSERT_TRUE(folio_clear_dirty_for_io(f));
	EXPECT_EQ(block_folio_writeback(f, &req, mapped_file::get_block), 0);
	// The writes are asynchronous, so the image is compared after writeback has ended.
	folio_wait_writeback(f);
	EXPECT_EQ(d.image[214 * 1024 + 10], 0x77);
	EXPECT_EQ(d.image[215 * 1024 + 475], 0x77);
	EXPECT_EQ(d.image[215 * 1024 + 476], 0); /* the tail past the size, zeroed */
	// The tail is zeroed in the cached folio too, not just in what reached the disk.
	EXPECT_EQ(folio_bytes_of(f)[2000], 0);
	folio_put(f);
}

TEST_F(FileHelpers, TruncatePageZeroesTheTailOfAMappedBlock)
{
	file.make(d, 10, 8192, {220, -1, 222, 223});
	// 2048 is a block boundary, so no tail needs zeroing. The next call lands in block 1, a hole,
	// and has nothing to zero either; the third works on block 3.
	EXPECT_EQ(block_truncate_page(file.mapping(), 2048, mapped_file::get_block), 0);
	EXPECT_EQ(block_truncate_page(file.mapping(), 1024 + 10, mapped_file::get_block), 0);
	EXPECT_EQ(block_truncate_page(file.mapping(), 3072 + 10, mapped_file::get_block), 0);
	folio *f = filemap_lock_folio(file.mapping(), 0);
	ASSERT_FALSE(is_error_or_null(f));
	buffer_head *b3 = folio_buffers(f)->b_ring_next->b_ring_next->b_ring_next;
	EXPECT_TRUE(buffer_dirty(b3));
	// Byte 3081 lies just before the cut at 3082 and keeps the disk's contents, so the block was
	// read before its tail was zeroed.
	EXPECT_EQ(folio_bytes_of(f)[3072 + 9], d.image[223 * 1024 + 9]);
	EXPECT_EQ(folio_bytes_of(f)[3072 + 10], 0);
	EXPECT_FALSE(buffer_dirty(folio_buffers(f)->b_ring_next)); /* the hole */
	/* A range over the whole folio: read it rather than ask. */
	EXPECT_FALSE(block_range_uptodate_check(f, 0, PAGE_SIZE));
	folio_unlock(f);
	folio_put(f);
	EXPECT_EQ(generic_block_bmap(file.mapping(), 2, mapped_file::get_block), 222u);
	// A hole is reported as block 0.
	EXPECT_EQ(generic_block_bmap(file.mapping(), 1, mapped_file::get_block), 0u);
}

TEST_F(FileHelpers, MultiPageReadMergesContiguousFolios)
{
	// File blocks 0 to 31 sit at device blocks 400 to 431 without a gap, which is what allows one
	// bio for all eight folios.
	std::vector<long long> map;
	for (long long b = 0; b < 32; b++)
		map.push_back(400 + b);
	file.make(d, 10, 32 * 1024, map);
	d.bios.clear();
	readahead_state ra = {};
	readahead_request req = {};
	req.mapping = file.mapping();
	req.state = &ra;
	// Readahead works on folios that are already in the page cache and locked, so the test puts
	// them there first.
	for (u32 k = 0; k < 8; k++)
		(void)file.locked(k);
	req.index = 0;
	req.nr_pages = 8;
	mpage_readahead(&req, mapped_file::get_block);
	ASSERT_EQ(d.bios.size(), 1u);
	// Device block 400 starts at sector 800 (400 * 2).
	EXPECT_EQ(d.bios[0].first, 800u);
	EXPECT_EQ(d.bios[0].second, 8u * 4096);
	folio *f = filemap_get_folio(file.mapping(), 7);
	EXPECT_TRUE(folio_test_flag(f, PG_uptodate));
	// Folio 7 begins at file block 28, which is device block 428.
	EXPECT_EQ(folio_bytes_of(f)[9], d.image[(400 + 28) * 1024 + 9]);
	folio_put(f);
}

TEST_F(FileHelpers, MultiPageReadFallsBackAndSkipsHoles)
{
	file.make(d, 10, 100, {500});
	folio *f = file.locked(0);
	d.bios.clear();
	EXPECT_EQ(mpage_read_folio(f, mapped_file::get_block), 0);
	ASSERT_EQ(d.bios.size(), 1u);
	EXPECT_EQ(d.bios[0].second, 1024u); /* the bio covers block 0 alone */
	EXPECT_EQ(folio_bytes_of(f)[2000], 0);
	folio_put(f);
	mapped_file gaps;
	// File blocks 1 and 2 sit at device blocks 11 and 13. The jump inside the folio rules out a
	// single bio.
	gaps.make(d, 10, 4096, {10, 11, 13, 14});
	folio *g = gaps.locked(0);
	d.bios.clear();
	EXPECT_EQ(mpage_read_folio(g, mapped_file::get_block), 0);
	EXPECT_EQ(d.bios.size(), 4u); /* through the buffers, one bio a block */
	EXPECT_TRUE(folio_test_flag(g, PG_uptodate));
	EXPECT_EQ(folio_bytes_of(g)[2048 + 1], d.image[13 * 1024 + 1]);
	folio_put(g);
	mapped_file hole;
	// A hole in front of mapped blocks needs zeroing and reading in the same folio.
	hole.make(d, 10, 4096, {-1, 21, 22, 23});
	folio *h = hole.locked(0);
	d.bios.clear();
	EXPECT_EQ(mpage_read_folio(h, mapped_file::get_block), 0);
	EXPECT_TRUE(folio_test_flag(h, PG_uptodate));
	EXPECT_EQ(folio_bytes_of(h)[5], 0);
	folio_put(h);
}

// Builds a request over the whole file without a page limit, so the integrity mode is the one
// thing that differs between its users.
writeback_request integrity(int mode)
{
	writeback_request req = {};
	req.integrity = mode;
	req.range_last = INT64_MAX;
	req.write_budget = WB_NO_LIMIT;
	return req;
}

TEST_F(FileHelpers, PlainWritebackSkipsLockedBuffersIntegrityDoesNot)
{
	file.make(d, 10, 4096, {230, 231, 232, 233});
	folio *f = file.locked(0);
	memset(folio_bytes_of(f), 0x19, PAGE_SIZE);
	folio_set_flag(f, PG_uptodate);
	buffer_head *head = buffer_ring_for_file(f, file.i, 0);
	u64 block = 0;
	buffer_head *bh = head;
	// The blocks are mapped by hand beforehand, so both writeback passes below start from a
	// complete ring.
	do {
		(void)mapped_file::get_block(file.i, block++, bh, 0);
		bh = bh->b_ring_next;
	} while (bh != head);
	ASSERT_TRUE(block_dirty_folio(file.mapping(), f));
	buffer_head *held = head->b_ring_next;
	// The held lock imitates I/O in progress on file block 1, which is device block 231.
	ASSERT_TRUE(buffer_trylock(held));
	writeback_request plain = integrity(WB_NO_INTEGRITY);
	ASSERT_TRUE(folio_clear_dirty_for_io(f));
	EXPECT_EQ(block_folio_writeback(f, &plain, mapped_file::get_block), 0);
	folio_wait_writeback(f);
	EXPECT_EQ(d.image[230 * 1024], 0x19);
	EXPECT_NE(d.image[231 * 1024], 0x19);
	EXPECT_EQ(d.image[233 * 1024], 0x19);
	EXPECT_TRUE(buffer_dirty(held));
	// folio_clear_dirty_for_io had removed this flag. Writeback must set it again for the skipped
	// buffer, or no later pass would find it.
	EXPECT_TRUE(folio_test_flag(f, PG_dirty)); /* kept dirty for a later pass */
	// An integrity pass waits for buffer locks. Keeping this one would make the thread wait for
	// itself.
	unlock_buffer(held);
	writeback_request all = integrity(WB_DATA_INTEGRITY);
	// The first pass unlocked the folio, so it is locked again before its dirty flag is taken.
	folio_lock(f);
	ASSERT_TRUE(folio_clear_dirty_for_io(f));
	EXPECT_EQ(block_folio_writeback(f, &all, mapped_file::get_block), 0);
	folio_wait_writeback(f);
	EXPECT_EQ(d.image[231 * 1024], 0x19);
	EXPECT_FALSE(buffer_dirty(held));
	folio_put(f);
}

// Binds the test's get_block, so that the two passes of the next test differ just in the state of
// the folios.
int mpage_writepages_of(page_cache_mapping *m, writeback_request *req)
{
	return __mpage_writepages(m, req, mapped_file::get_block, nullptr);
}

TEST_F(FileHelpers, MultiPageWriteOneBioOrTheBufferFallback)
{
	std::vector<long long> map;
	for (long long b = 0; b < 8; b++)
		map.push_back(700 + b);
	file.make(d, 10, 8192, map);
	// These folios get dirty without any ring attached, the state from which a multi-page write
	// can build its bio directly.
	for (u32 k = 0; k < 2; k++) {
		folio *f = file.locked(k);
		memset(folio_bytes_of(f), 0x50 + k, PAGE_SIZE);
		folio_set_flag(f, PG_uptodate);
		(void)filemap_dirty_folio(file.mapping(), f);
		folio_unlock(f);
		folio_put(f);
	}
	d.bios.clear();
	writeback_request req = integrity(WB_DATA_INTEGRITY);
	EXPECT_EQ(mpage_writepages_of(file.mapping(), &req), 0);
	ASSERT_EQ(d.bios.size(), 1u); /* both folios, consecutive on the device */
	EXPECT_EQ(d.bios[0].second, 8192u);
	// Device block 704 holds the start of folio 1, which was filled with 0x50 + 1.
	EXPECT_EQ(d.image[704 * 1024], 0x51);
	/* An unmapped dirty buffer (a write through a mapping) goes through the buffers. */
	folio *f = file.locked(0);
	// The ring starts uptodate but unmapped, so dirtying its head does not warn and the write
	// still has to look the block up.
	buffer_head *head = buffer_ring_for_file(f, file.i, 1ul << BH_uptodate);
	memset(folio_bytes_of(f), 0x60, PAGE_SIZE);
	mark_buffer_dirty(head);
	(void)filemap_dirty_folio(file.mapping(), f);
	folio_unlock(f);
	file.get_block_calls = 0;
	d.bios.clear();
	EXPECT_EQ(mpage_writepages_of(file.mapping(), &req), 0);
	folio_wait_writeback(f);
	// Just the head buffer is dirty, so the fallback maps and writes one block, not four.
	EXPECT_EQ(file.get_block_calls, 1u);
	EXPECT_EQ(d.image[700 * 1024], 0x60);
	EXPECT_EQ(d.bios.size(), 1u);
	folio_put(f);
}

TEST_F(FileHelpers, ZeroExtendingWriteBeginZeroesTheGap)
{
	// A local struct can hold a static function, which gives block_write_begin the signature that
	// write_begin needs and supplies get_block.
	struct ops_holder {
		static int begin(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
				 void **)
		{
			return block_write_begin(m, pos, len, out, mapped_file::get_block);
		}
	};
	// Static, because the inode's mapping keeps pointing at this table after the test body
	// returns, until the fixture is taken down.
	static constexpr mapping_operations zero_ops = {.read_folio = mapped_file::read_folio,
							.dirty_folio = block_dirty_folio,
							.write_begin = ops_holder::begin,
							.write_end = generic_write_end,
							.invalidate_folio = block_invalidate_folio};
	std::vector<long long> map;
	for (long long b = 0; b < 12; b++)
		map.push_back(740 + b);
	file.make(d, 10, 1500, map);
	file.i->mapping->ops = &zero_ops;
	s64 bytes = 1500;
	folio *f = nullptr;
	// The file ends at 1500 and the write starts at 9000, in folio 2. The gap spans the rest of
	// folio 0, the whole of folio 1 and the start of block 8.
	ASSERT_EQ(block_zero_extend_to(nullptr, file.mapping(), 9000, 100, &f, nullptr,
				       mapped_file::get_block, &bytes),
		  0);
	EXPECT_EQ(bytes, 9216); /* the last zeroed byte rounded up to its block */
	// The folio comes back locked and referenced, ready for the caller's own copy, so the test has
	// to release both.
	folio_unlock(f);
	folio_put(f);
	folio *first = filemap_get_folio(file.mapping(), 0);
	ASSERT_FALSE(is_error_or_null(first));
	EXPECT_EQ(folio_bytes_of(first)[2048 + 7], 0);
	folio_put(first);
	folio *second = filemap_get_folio(file.mapping(), 1);
	ASSERT_FALSE(is_error_or_null(second));
	// Folio 1 lies wholly in the gap, so it exists and holds zeros although no write was aimed at
	// it.
	EXPECT_EQ(folio_bytes_of(second)[100], 0);
	folio_put(second);
}

/*
 * Preparing a write from a block-mapping record: how each kind of mapping
 * leaves the written block's buffer, bytes 100-109 of a folio of its own
 * per case.
 */
TEST_F(FileHelpers, WritePreparationMapsBuffersFromABlockMappingRecord)
{
	constexpr u32 N = 1u << BH_new, M = 1u << BH_mapped, U = 1u << BH_uptodate,
		      DL = 1u << BH_delayed, UW = 1u << BH_unwritten;
	struct row {
		const char *what;
		u16 type, flags;
		bool record_before; /* the record ends where the block starts */
		bool at_size;       /* the file ends where the block starts */
		bool device;        /* a block-device inode */
		int err;
		u32 state;   /* of new, mapped, uptodate, delayed, unwritten */
		bool read;   /* the rest of the block read from the disk */
		bool zeroed; /* the rest of the block zeroed */
	} rows[] = {
	    {"mapped", IOMAP_TYPE_MAPPED, 0, false, false, false, 0, M | U, true, false},
	    {"mapped, marked new", IOMAP_TYPE_MAPPED, IOMAP_MF_NEW, false, false, false, 0, N | M,
	     false, true},
	    {"mapped, at the size", IOMAP_TYPE_MAPPED, 0, false, true, false, 0, N | M, false,
	     true},
	    {"unwritten", IOMAP_TYPE_UNWRITTEN, 0, false, false, false, 0, N | M | UW, false, true},
	    {"a hole", IOMAP_TYPE_HOLE, 0, false, false, false, 0, N, false, true},
	    {"delayed", IOMAP_TYPE_DELAYED, 0, false, false, false, 0, N | M | U | DL, false, true},
	    {"beyond the record", IOMAP_TYPE_MAPPED, 0, true, false, false, -EIO, 0, false, false},
	    {"a device's new block", IOMAP_TYPE_MAPPED, IOMAP_MF_NEW, false, false, true, -EIO, 0,
	     false, false},
	    {"mapped, on a device", IOMAP_TYPE_MAPPED, 0, false, false, true, 0, M | U, true,
	     false},
	    {"inline", IOMAP_TYPE_INLINE, 0, false, false, false, -EIO, 0, false, false},
	};
	// The file has no block list: in this test the mapping comes from the record, and get_block is
	// passed as null.
	file.make(d, 10, 64 * 1024, {});
	u32 index = 0;
	for (const row &r : rows) {
		// A fresh folio per row keeps one row's buffers from affecting the next.
		s64 at = s64(index) * 4096;
		iomap map = {};
		map.bdev = d.whole();
		map.offset = r.record_before ? at - 4096 : at;
		map.length = 4096;
		map.type = r.type;
		map.flags = r.flags;
		// The address is chosen so that byte at lands on device block 300 + 4 * index. For row 6
		// the record starts 4096 bytes earlier, so the address is 324 * 1024 - 4096 = 327680.
		map.addr = u64(300 + 4 * index) * 1024 - u64(at - map.offset);
		// A block that starts at the file's size has no data worth reading, so even an ordinary
		// mapping is treated as new.
		file.i->size = r.at_size ? at : 64 * 1024;
		file.i->mode = (r.device ? MODE_BLOCK : MODE_REG) | 0644;
		folio *f = file.locked(index);
		// The filler shows which bytes the call changed: a read brings in the disk's bytes and
		// zeroing leaves 0.
		memset(folio_bytes_of(f), 0xee, PAGE_SIZE);
		unsigned reads = d.reads;
		printk_capture cap;
		EXPECT_EQ(block_prepare_write_range(f, at + 100, 10, nullptr, &map), r.err)
		    << r.what;
		buffer_head *bh = folio_buffers(f);
		ASSERT_NE(bh, nullptr) << r.what;
		// The zeroed rows, except the delayed one, are not uptodate yet, because bytes 100 to 109
		// still await the caller's copy.
		EXPECT_EQ(bh->b_state & (N | M | U | DL | UW), r.state) << r.what;
		// A delayed block has no place on the device yet, so its number means nothing and is not
		// compared.
		if ((r.state & M) && !(r.state & DL))
			EXPECT_EQ(bh->b_blocknr, 300 + 4 * index) << r.what;
		EXPECT_EQ(d.reads, reads + (r.read ? 1 : 0)) << r.what;
		if (r.read)
			EXPECT_EQ(folio_bytes_of(f)[1000], d.image[(300 + 4 * index) * 1024 + 1000])
			    << r.what;
		if (r.zeroed) {
			// Bytes 99 and 110 are the nearest neighbours of the written range, where a zeroing
			// that is off by one would show.
			EXPECT_EQ(folio_bytes_of(f)[99], 0) << r.what;
			EXPECT_EQ(folio_bytes_of(f)[110], 0) << r.what;
		}
		EXPECT_EQ(folio_bytes_of(f)[1024], 0xee) << r.what << ": other blocks untouched";
		EXPECT_EQ(cap.contains("WARNING: "), r.type == IOMAP_TYPE_INLINE) << r.what;
		folio_unlock(f);
		folio_put(f);
		index++;
	}
	// The last rows changed the mode; the inode becomes a regular file again before the fixture is
	// taken down.
	file.i->mode = MODE_REG | 0644;
}

/*
 * Committing a write into a folio of four 1 KiB blocks, all new: the
 * blocks the range touches turn uptodate and dirty, every block stops
 * being new, the folio turns dirty, and uptodate only when no block is
 * left behind. The ring's four heads count as live while it is attached.
 */
TEST_F(FileHelpers, CommittingAWriteMarksTheBlocksItTouches)
{
	constexpr u32 N = 1u << BH_new, U = 1u << BH_uptodate, D = 1u << BH_dirty;
	struct row {
		const char *what;
		size_t from, to;
		u32 dirty_before; /* a mask of blocks dirty already */
		u32 states[4];
		bool folio_uptodate;
	} rows[] = {
	    {"blocks 1 and 2", 1500, 3072, 0, {0, U | D, U | D, 0}, false},
	    {"the whole folio", 0, 4096, 0, {U | D, U | D, U | D, U | D}, true},
	    {"block 3, dirty already", 3072, 3073, 1u << 3, {0, 0, 0, U | D}, false},
	};
	file.make(d, 10, 64 * 1024, {});
	u32 index = 0;
	for (const row &r : rows) {
		folio *f = file.locked(index++);
		// The live count is global, so the test compares the change and not the value.
		long live = buffer_head_live_count();
		buffer_head *head = buffer_create_empty_ring(f, 1024, N);
		EXPECT_EQ(buffer_head_live_count(), live + 4) << r.what;
		buffer_head *bh = head;
		// The bits are set directly in b_state, bypassing mark_buffer_dirty, so the folio stays
		// clean and the check below can tell whether the commit dirtied it.
		for (unsigned k = 0; k < 4; k++, bh = bh->b_ring_next)
			if (r.dirty_before & (1u << k))
				bh->b_state |= D | U;
		// The end is exclusive: 1500 to 3072 touches blocks 1 and 2 and stops right where block 3
		// begins, while 3072 to 3073 touches block 3 with a single byte.
		block_commit_write(f, r.from, r.to);
		bh = head;
		for (unsigned k = 0; k < 4; k++, bh = bh->b_ring_next)
			EXPECT_EQ(bh->b_state & (N | U | D), r.states[k])
			    << r.what << ", block " << k;
		// One block that is neither written nor uptodate keeps the whole folio from being
		// uptodate.
		EXPECT_EQ(folio_test_flag(f, PG_uptodate), r.folio_uptodate) << r.what;
		/* A block dirty before leaves the folio as it was. */
		EXPECT_EQ(folio_test_flag(f, PG_dirty), !r.dirty_before) << r.what;
		folio_unlock(f);
		folio_put(f);
	}
}

/* Direct I/O of a file whose blocks are 2^bits bytes, through kernel memory. */
struct LegacyDirect : FileHelpers {
	::file f = {};
	kiocb req = {};
	static constexpr size_t BUF_BYTES = 3 * 4096;
	fake_ram_buffer mem;
	u8 *buf = nullptr;
	// Static, because the callback receives the request and a result but no pointer to the
	// fixture.
	static inline long completed_with;
	static void complete(kiocb *, long result) { completed_with = result; }
	void SetUp() override
	{
		FileHelpers::SetUp();
		mem.take(BUF_BYTES);
		buf = mem.bytes;
	}
	// Ties the open file to the mapped file's mapping and inode; call it before io, which uses the
	// inode and the request's file.
	void open_file(unsigned bits, s64 size, std::vector<long long> map)
	{
		file.make(d, bits, size, std::move(map));
		f.mapping = file.mapping();
		f.f_inode = file.i;
		req.f = &f;
	}
	// Returns the bytes transferred or a negative error. The offset at shifts the start of the
	// memory, so that a test can misalign it separately from the file position.
	ssize_t io(bool writing, s64 pos, size_t count, unsigned flags = 0, size_t at = 0)
	{
		// The vector and iterator live on this stack frame, so the request has to be finished with
		// them when the call returns.
		kvec v = {buf + at, count};
		iov_iter it;
		iov_iter_kvec(&it, writing ? 1 : 0, &v, 1, count);
		req.pos = pos;
		return __blockdev_direct_IO(&req, file.i, d.whole(), &it, mapped_file::get_block,
					    nullptr, flags);
	}
};

TEST_F(LegacyDirect, ReadsCrossHolesAndStopAtTheSize)
{
	open_file(10, 3500, {600, -1, 602, 603});
	// The filler makes the zeros expected for the hole distinguishable from memory that was never
	// written.
	memset(buf, 0xee, BUF_BYTES);
	EXPECT_EQ(io(false, 4096, 1024), 0); /* at the size: nothing */
	EXPECT_EQ(io(false, 0, 4096), 3500); /* only up to the size sampled at the start */
	EXPECT_EQ(memcmp(buf, d.image.data() + 600 * 1024, 1024), 0);
	EXPECT_EQ(buf[1024], 0);
	// Bytes 1024 to 2047 are file block 1, the hole; its first and last bytes are checked.
	EXPECT_EQ(buf[2047], 0);
	EXPECT_EQ(memcmp(buf + 2048, d.image.data() + 602 * 1024, 1024), 0);
}

TEST_F(LegacyDirect, WritesStopAtHolesAndFallBack)
{
	open_file(10, 8192, {610, 611, -1, 613});
	memset(buf, 0x42, BUF_BYTES);
	u64 written = get_current()->write_bytes;
	// Blocks 0 and 1 are written and the hole at block 2 ends the request, so 2048 is returned and
	// block 3 stays untouched although it is mapped.
	EXPECT_EQ(io(true, 0, 4096, LEGACY_DIO_SKIP_HOLES), 2048);
	EXPECT_EQ(get_current()->write_bytes, written + 2048)
	    << "the bytes sent, charged to the task";
	EXPECT_EQ(d.image[611 * 1024 + 3], 0x42);
	EXPECT_NE(d.image[613 * 1024 + 3], 0x42);
	// Starting in the hole returns 0, not an error, so a caller can tell that the range is left
	// for another path.
	EXPECT_EQ(io(true, 2048, 1024, LEGACY_DIO_SKIP_HOLES), 0);
}

TEST_F(LegacyDirect, FinerThanTheBlockUsesTheDeviceBlock)
{
	open_file(12, 16384, {100, 101, 102, 103});
	memset(buf, 0, BUF_BYTES);
	// The file's blocks are 4096 bytes, but position 512 and length 1024 are multiples of the
	// device's 512-byte block, which is enough.
	EXPECT_EQ(io(false, 512, 1024), 1024);
	EXPECT_EQ(memcmp(buf, d.image.data() + 100 * 4096 + 512, 1024), 0);
	EXPECT_EQ(io(false, 256, 1024), -EINVAL);
	EXPECT_EQ(io(false, 512, 1024, 0, 256), -EINVAL); /* memory not aligned either */
}

TEST_F(LegacyDirect, AsynchronousWriteThatExtendsCompletesAtOnce)
{
	open_file(10, 1024, {620, 621, 622, 623});
	memset(buf, 0x24, BUF_BYTES);
	req.complete = complete;
	completed_with = -1;
	// The write covers bytes 1024 to 3071 of a 1024-byte file. Because it extends the file, it is
	// waited for and returns its byte count even though a callback is set.
	EXPECT_EQ(io(true, 1024, 2048), 2048);
	EXPECT_EQ(completed_with, -1); /* synchronous: the callback is not used */
	// File block 2, at device block 622, is the last one written.
	EXPECT_EQ(d.image[622 * 1024 + 1000], 0x24);
}

/* A block-device file over the whole disk, as opening its node leaves it. */
struct DeviceFile : BufferCache {
	file f{};
	void SetUp() override
	{
		BufferCache::SetUp();
		// The device's real file operations are used, so the requests below take the same route as
		// reads and writes of an opened device.
		f.ops = &bdev_file_ops;
		f.mapping = d.mapping();
		f.f_inode = d.whole()->bd_inode;
		f.mode = FM_READ | FM_WRITE | FM_DIRECT_OK;
		f.flags = OPEN_NOATIME;
		/* No times to update: the test file has no mount. */
		f.f_inode->flags |= INODE_F_NOCMTIME;
	}
};

// Kept outside the fixture because the callback gets nothing but the request and its result.
long async_result;
void *async_private;

void note_completion(kiocb *req, long result)
{
	async_result = result;
	// The pointer is copied during the completion, to show what it held at that moment.
	async_private = req->private_data;
}

TEST_F(DeviceFile, DirectRequestsFromAPageVectorAndAPolledAsynchronousOne)
{
	page *pg = alloc_page(GFP_KERNEL);
	ASSERT_NE(pg, nullptr);
	auto *bytes = static_cast<u8 *>(page_address(pg));
	memset(bytes, 0x3c, PAGE_SIZE);
	bio_segment seg = {pg, PAGE_SIZE, 0};
	iov_iter it;
	/* A page vector, as a splice into a device opened for direct I/O gives. */
	iov_iter_bvec(&it, WRITE, &seg, 1, PAGE_SIZE);
	kiocb req;
	kiocb_init_sync(&req, &f);
	req.pos = 8192;
	req.flags |= IOCB_DIRECT;
	printk_capture cap;
	// With a page vector the data goes out straight from the page, and the position advances by
	// the bytes written.
	EXPECT_EQ(f.ops->write_iterator(&req, &it), ssize_t(PAGE_SIZE));
	EXPECT_EQ(cap.text().find("WARNING"), std::string::npos) << "used in place";
	EXPECT_EQ(req.pos, 8192 + s64(PAGE_SIZE));
	EXPECT_EQ(d.image[8192], 0x3c);
	EXPECT_EQ(d.image[8192 + PAGE_SIZE - 1], 0x3c);

	// The page is cleared so that the 0x3c found later must have come from the disk.
	memset(bytes, 0, PAGE_SIZE);
	// The write consumed the iterator, so it is set up afresh for the other direction.
	iov_iter_bvec(&it, READ, &seg, 1, PAGE_SIZE);
	kiocb areq;
	kiocb_init_sync(&areq, &f);
	areq.pos = 8192;
	areq.flags |= IOCB_DIRECT | IOCB_HIPRI;
	// Having a completion callback is what makes this request asynchronous.
	areq.complete = note_completion;
	/* Polled bios need a queue that can be polled. */
	d.disk->queue->limits.features |= QFEAT_POLL;
	async_result = 0;
	// A non-null start value makes the later null prove that the callback ran and found the field
	// cleared.
	async_private = &areq;
	// The queued code is returned even though the result has already arrived through the callback
	// by the time it is checked.
	EXPECT_EQ(f.ops->read_iterator(&areq, &it), -EIOCBQUEUED);
	d.disk->queue->limits.features &= ~QFEAT_POLL;
	EXPECT_EQ(async_result, long(PAGE_SIZE));
	EXPECT_EQ(async_private, nullptr) << "the polled bio is forgotten before the completion";
	EXPECT_EQ(areq.pos, 8192 + s64(PAGE_SIZE));
	EXPECT_EQ(bytes[0], 0x3c);
	EXPECT_EQ(bytes[PAGE_SIZE - 1], 0x3c);
	__free_pages(pg, 0);
}

int ro_fs_syncs;

int count_ro_fs_sync(super_block *, int)
{
	ro_fs_syncs++;
	return 0;
}

// Copies the empty operations and replaces fs_sync, so a sync of this file system leaves a trace
// in the counter.
super_block_ops ro_ops()
{
	super_block_ops ops = empty_super_ops;
	ops.fs_sync = count_ro_fs_sync;
	return ops;
}
const super_block_ops ro_super_ops = ro_ops();

int ro_fill(super_block *sb, fs_context *fc)
{
	sb->ops = &ro_super_ops;
	return fake_fs_fill_root(sb, fc);
}

int ro_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, ro_fill);
}

// Mounting runs through this table: ro_context_init installs it, get_tree calls ro_get_tree, and
// that fills the super block through ro_fill.
constexpr fs_context_callbacks ro_context_ops = {.free = nullptr,
						 .dup = nullptr,
						 .parse_option = nullptr,
						 .parse_monolithic = nullptr,
						 .get_tree = ro_get_tree,
						 .reconfigure = nullptr};

int ro_context_init(fs_context *fc)
{
	fc->ops = &ro_context_ops;
	return 0;
}

/* The only file system mounted is read-only. */
struct ReadOnlySystem : Capability {
	buffer_disk d;
	fs_type type{.name = "rofs", .flags = 0, .context_init = ro_context_init};
	vfsmount *m = nullptr;
	void SetUp() override
	{
		Capability::SetUp();
		d.make(1 << 20, 10);
		m = vfs_mount_type(&type, SB_F_RDONLY, "ro0", nullptr);
		ASSERT_FALSE(is_error_ptr(m));
		// The counter is shared by the whole program, so it starts from zero after the mount is
		// done.
		ro_fs_syncs = 0;
	}
	void TearDown() override
	{
		// TearDown runs even when SetUp stopped early, so m may be null or an error pointer here.
		if (m && !is_error_ptr(m))
			mntput(m);
		// Work put off by the last mntput is run here, before the base fixture takes its state
		// away.
		task_work_run_pending();
		host_rcu_quiescent();
		Capability::TearDown();
	}
};

TEST_F(ReadOnlySystem, SyncStillWritesTheDevicesCaches)
{
	ASSERT_TRUE(m->sb->flags & SB_F_RDONLY);
	buffer_head *bh = bdev_getblk(d.whole(), 20, 1024, GFP_KERNEL);
	ASSERT_NE(bh, nullptr);
	memset(bh->b_addr, 0x5c, 1024);
	// The whole block was just filled in memory, so it counts as uptodate without a read and
	// dirtying it does not warn.
	buffer_set(bh, BH_uptodate);
	mark_buffer_dirty(bh);
	// Letting go of the buffer does not lose the write: the dirty state stays with the buffer and
	// its folio in the device's cache.
	brelse(bh);
	d.writes = 0;
	sync_all();
	EXPECT_EQ(ro_fs_syncs, 0) << "nothing of the read-only file system is synced";
	// The device's cache is separate from the mounted file system, so its dirty block is written
	// although the mount is read-only.
	EXPECT_GT(d.writes, 0u);
	EXPECT_EQ(d.image[20 * 1024], 0x5c);
	// The last byte of block 20, so the whole block went out.
	EXPECT_EQ(d.image[21 * 1024 - 1], 0x5c);
}

} // namespace
