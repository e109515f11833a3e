/*
 * Mapped buffered I/O over a file of 1024-byte blocks (four per folio)
 * whose extents come from a table: reads that skip up-to-date blocks,
 * zero holes and blocks past the end of file and gather contiguous blocks
 * into one bio; the page-cache callbacks of the block state; buffered
 * writes, zeroing, the truncation tail and write faults; writeback in
 * ioends with their limits, completion, merging and sorting.
 */
/* The memory-area records before the block layer's merge results. */
#include <norva/mm_area.h>
#include <norva/mm_fault.h>

#include "iomap_test_fixture.h"

#include "iomap_internal.h"

#include <asm/current.h>
#include <norva/lru.h>
#include <norva/sched.h>
#include <norva/readahead.h>

#include <gtest/gtest.h>

namespace
{

// Bios are recorded as a 512-byte sector and a length, so this address shows up as sector 65536 /
// 512 = 128.
constexpr u64 MAPPED_AT = 64 * 1024; /* device byte address of the first extent */

// SetUp() builds only the device. A test must call standard() or x.make() before it does I/O; one
// that calls x.make() itself and then uses write() must also fill f.mapping, f.f_inode and req.f,
// which standard() otherwise does.
struct MappedIo : ::testing::Test {
	buffer_disk d;
	extent_file x;
	::file f = {};
	kiocb req = {};

	void SetUp() override { d.make(1 << 20, 12); }
	/* 16 KiB mapped at MAPPED_AT, a hole, 4 KiB unwritten, 4 KiB new. */
	void standard(s64 size = 32 * 1024, unsigned bits = 10, u16 mapped_flags = 0)
	{
		// With 4096-byte folios the mapped extent is folios 0 to 3, the hole 4 and 5, the
		// unwritten extent 6 and the new one 7; the tests pick their folio indexes from this.
		x.make(d, bits, size,
		       {{0, 16384, IOMAP_TYPE_MAPPED, mapped_flags, MAPPED_AT},
			{16384, 8192, IOMAP_TYPE_HOLE, 0, 0},
			{24576, 4096, IOMAP_TYPE_UNWRITTEN, 0, 200 * 1024},
			{28672, 4096, IOMAP_TYPE_MAPPED, IOMAP_MF_NEW, 300 * 1024}});
		f.mapping = x.mapping();
		f.f_inode = x.i;
		req.f = &f;
		d.bios.clear();
		d.reads = d.writes = 0;
	}
	const u8 *disk(u64 addr) const { return d.image.data() + addr; }
	// The folio comes back with a reference that the caller must drop with folio_put().
	folio *read(u32 index)
	{
		folio *fo = read_cache_folio(x.mapping(), index, nullptr, nullptr);
		EXPECT_FALSE(is_error_or_null(fo));
		return fo;
	}
	// Returns the byte count, or a negative error if nothing was written; on progress req.pos
	// moves past the written bytes. req.flags is left as the test set it.
	ssize_t write(s64 pos, const void *buf, size_t len)
	{
		kvec v = {const_cast<void *>(buf), len};
		iov_iter it;
		iov_iter_kvec(&it, 1, &v, 1, len);
		req.pos = pos;
		return iomap_file_buffered_write(&req, &it, &extent_file::callbacks, nullptr,
						 nullptr);
	}
	int writeback() { return filemap_write_and_wait_range(x.mapping(), 0, s64(1) << 40); }
	// Looks up without reading or creating: nullptr means the folio is not in the cache. Otherwise
	// the caller owns a reference.
	folio *cached(u32 index)
	{
		folio *fo = filemap_get_folio(x.mapping(), index);
		return is_error_or_null(fo) ? nullptr : fo;
	}
};

TEST_F(MappedIo, AOneBlockFolioIsReadWithoutState)
{
	// 12 bits make a block of 4096 bytes, the size of the folio, so there are no separate blocks
	// to track.
	standard(32 * 1024, 12);
	folio *fo = read(1);
	EXPECT_EQ(folio_state(fo), nullptr);
	EXPECT_TRUE(folio_test_flag(fo, PG_uptodate));
	EXPECT_EQ(memcmp(folio_bytes_of(fo), disk(MAPPED_AT + 4096), 4096), 0);
	ASSERT_EQ(d.bios.size(), 1u);
	EXPECT_EQ(d.bios[0], (std::pair<u64, u32>{(MAPPED_AT + 4096) / 512, 4096}));
	folio_put(fo);
}

TEST_F(MappedIo, ReadsFetchOnlyBlocksNotUpToDate)
{
	standard();
	/* Blocks 0 and 1 already valid: the read starts at block 2. */
	folio *fo = x.locked(0);
	ASSERT_NE(fbs_attach(x.i, fo, 0), nullptr);
	memset(folio_bytes_of(fo), 0x5a, 2048);
	fbs_mark_uptodate(fo, 0, 2048);
	// Bytes 100 to 1999 lie in the valid blocks 0 and 1; a length of 2000 would run to byte 2099,
	// inside block 2, which is still unread.
	EXPECT_TRUE(iomap_is_partially_uptodate(fo, 100, 1900));
	EXPECT_FALSE(iomap_is_partially_uptodate(fo, 100, 2000));
	extent_file::read_folio(nullptr, fo);
	ASSERT_EQ(d.bios.size(), 1u);
	EXPECT_EQ(d.bios[0], (std::pair<u64, u32>{(MAPPED_AT + 2048) / 512, 2048}));
	EXPECT_TRUE(folio_test_flag(fo, PG_uptodate));
	EXPECT_FALSE(folio_test_flag(fo, PG_locked));
	EXPECT_EQ(folio_bytes_of(fo)[10], 0x5a) << "valid blocks are not read over";
	EXPECT_EQ(memcmp(folio_bytes_of(fo) + 2048, disk(MAPPED_AT + 2048), 2048), 0);

	/* All blocks valid by the bitmap: no I/O, the reader unlocks. */
	folio *g = x.locked(1);
	ASSERT_NE(fbs_attach(x.i, g, 0), nullptr);
	fbs_mark_uptodate(g, 0, 4096);
	// With the folio flag cleared, only the block bitmap still says that the data is valid, so the
	// read has to consult it.
	folio_clear_flag(g, PG_uptodate);
	d.bios.clear();
	extent_file::read_folio(nullptr, g);
	EXPECT_TRUE(d.bios.empty());
	EXPECT_FALSE(folio_test_flag(g, PG_locked));
	folio_put(fo);
	folio_put(g);
}

TEST_F(MappedIo, BlocksPastTheEndOfFileAndHolesAreZeroed)
{
	standard(1500);
	folio *fo = read(0);
	ASSERT_EQ(d.bios.size(), 1u);
	EXPECT_EQ(d.bios[0].second, 2048u) << "blocks 0 and 1 hold the file; 2 and 3 lie past it";
	// Byte 3000 is in block 2, which no bio fills, so the zero must come from the read path
	// itself.
	EXPECT_EQ(folio_bytes_of(fo)[3000], 0);
	EXPECT_TRUE(folio_test_flag(fo, PG_uptodate));
	folio_put(fo);

	standard();
	d.bios.clear();
	folio *hole = read(4);
	folio *unwritten = read(6);
	EXPECT_TRUE(d.bios.empty()) << "a hole and unwritten space read as zeroes";
	for (folio *z : {hole, unwritten}) {
		EXPECT_EQ(folio_bytes_of(z)[0], 0);
		EXPECT_EQ(folio_bytes_of(z)[4095], 0);
		folio_put(z);
	}
}

TEST_F(MappedIo, ReadaheadGathersContiguousFoliosIntoOneBio)
{
	/* Folios 0-1 contiguous on the device, folio 2 elsewhere. */
	x.make(
	    d, 10, 3 * 4096,
	    {{0, 8192, IOMAP_TYPE_MAPPED, 0, MAPPED_AT}, {8192, 4096, IOMAP_TYPE_MAPPED, 0, 4096}});
	readahead_state ra = {};
	file_ra_state_init(&ra, x.mapping());
	::file fl = {};
	fl.mapping = x.mapping();
	readahead_request rq = {.f = &fl, .mapping = x.mapping(), .state = &ra, .index = 0};
	d.bios.clear();
	ra_read_forced(&rq, 3);
	ASSERT_EQ(d.bios.size(), 2u);
	// Folio 1 follows folio 0 on the device and joins its bio, which ends at sector 144. Folio 2
	// is at sector 8 and cannot continue it, so it needs its own.
	EXPECT_EQ(d.bios[0], (std::pair<u64, u32>{MAPPED_AT / 512, 8192}));
	EXPECT_EQ(d.bios[1], (std::pair<u64, u32>{4096 / 512, 4096}));
	for (u32 n = 0; n < 3; n++) {
		folio *fo = cached(n);
		ASSERT_NE(fo, nullptr);
		EXPECT_TRUE(folio_test_flag(fo, PG_uptodate)) << n;
		EXPECT_FALSE(folio_test_flag(fo, PG_locked)) << n;
		folio_put(fo);
	}
}

TEST_F(MappedIo, ReleaseAndInvalidationKeepDirtyState)
{
	standard();
	folio *fo = x.filled(0, 1);
	EXPECT_TRUE(iomap_dirty_folio(x.mapping(), fo));
	folio_block_state *st = folio_state(fo);
	ASSERT_NE(st, nullptr);
	EXPECT_FALSE(iomap_release_folio(fo, GFP_KERNEL)) << "a dirty folio keeps its state";
	/* Half the folio: blocks 1 (whole) stays clean-marked, block 0 partly covered stays dirty.
	 */
	iomap_invalidate_folio(fo, 512, 1536);
	// Bytes 512 to 2047 were invalidated. The state must outlive that, as blocks 0, 2 and 3 still
	// need writing.
	EXPECT_EQ(folio_state(fo), st);
	EXPECT_TRUE(fbs_block_dirty(st, 4, 0));
	EXPECT_FALSE(fbs_block_dirty(st, 4, 1));
	EXPECT_TRUE(fbs_block_dirty(st, 4, 2));
	iomap_invalidate_folio(fo, 0, 4096);
	EXPECT_EQ(folio_state(fo), nullptr);
	EXPECT_FALSE(folio_test_flag(fo, PG_dirty));
	EXPECT_TRUE(iomap_release_folio(fo, GFP_KERNEL));
	folio_unlock(fo);
	folio_put(fo);
}

TEST_F(MappedIo, AWriteOfTenBytesAt4090GoesInTwoChunks)
{
	standard(8192);
	const char text[] = "0123456789";
	// The copy stops at the page boundary: 4096 - 4090 = 6 bytes go into folio 0 and the other 4
	// into folio 1.
	EXPECT_EQ(write(4090, text, 10), 10);
	EXPECT_EQ(req.pos, 4100);
	folio *a = cached(0), *b = cached(1);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(memcmp(folio_bytes_of(a) + 4090, "012345", 6), 0);
	EXPECT_EQ(memcmp(folio_bytes_of(b), "6789", 4), 0);
	EXPECT_TRUE(folio_test_flag(a, PG_dirty) && folio_test_flag(b, PG_dirty));
	/* Each partial block was read first; other blocks stay unread. */
	EXPECT_EQ(d.bios.size(), 2u);
	// Bytes 4 to 1023 of folio 1 share a block with the written ones; had that block not been read
	// first, wrong contents would reach the disk with it at writeback.
	EXPECT_EQ(memcmp(folio_bytes_of(b) + 4, disk(MAPPED_AT + 4100), 1020), 0);
	EXPECT_FALSE(iomap_is_partially_uptodate(b, 1024, 1));
	folio_put(a);
	folio_put(b);
}

TEST_F(MappedIo, AFullPageOverwriteReadsNothing)
{
	standard();
	std::vector<u8> page(4096, 0x77);
	// The bytes cover folio 1 exactly, so prepare_folio_blocks() returns before it attaches state
	// or looks for blocks to read.
	EXPECT_EQ(write(4096, page.data(), 4096), 4096);
	EXPECT_TRUE(d.bios.empty());
	folio *fo = cached(1);
	ASSERT_NE(fo, nullptr);
	EXPECT_TRUE(folio_test_flag(fo, PG_uptodate));
	folio_put(fo);
}

TEST_F(MappedIo, WritesIntoNewSpaceZeroAroundThemAndExtendTheSize)
{
	standard(28672);
	// The write touches bytes 100 to 102 of folio 7. Bytes 0 to 99 and 103 to 1023 of the block
	// are zeroed, and the size becomes 28672 + 103 = 28775.
	EXPECT_EQ(write(28672 + 100, "abc", 3), 3);
	EXPECT_TRUE(d.bios.empty()) << "new space is zeroed, not read";
	EXPECT_EQ(x.i->size, 28672 + 103);
	folio *fo = cached(7);
	ASSERT_NE(fo, nullptr);
	EXPECT_EQ(folio_bytes_of(fo)[99], 0);
	EXPECT_EQ(folio_bytes_of(fo)[1023], 0);
	EXPECT_EQ(folio_bytes_of(fo)[100], 'a');
	folio_put(fo);
}

/* The mapping flags each end callback saw. */
std::vector<u16> ended_with;
// Runs when the walk is done with a mapping and so sees the flags that write_mapping() added to
// it. The 0 reports success.
int note_end(inode *, s64, u64, s32, unsigned, iomap *map)
{
	ended_with.push_back(map->flags);
	return 0;
}
constexpr iomap_callbacks begin_and_end = {.begin = extent_file::begin, .end = note_end};

TEST_F(MappedIo, ThePastEofFlagKeepsTheSize)
{
	auto write_ending = [&](s64 pos) {
		kvec v = {const_cast<char *>("xy"), 2};
		iov_iter it;
		iov_iter_kvec(&it, 1, &v, 1, 2);
		req.pos = pos;
		ended_with.clear();
		return iomap_file_buffered_write(&req, &it, &begin_and_end, nullptr, nullptr);
	};
	// The write ends at 8194, past the 4096-byte file, but the flagged mapping leaves the size
	// alone and is not marked as having changed it.
	standard(4096, 10, IOMAP_MF_PAST_EOF);
	EXPECT_EQ(write_ending(8192), 2);
	EXPECT_EQ(x.i->size, 4096);
	ASSERT_EQ(ended_with.size(), 1u);
	EXPECT_FALSE(ended_with[0] & IOMAP_MF_SIZE_CHANGED);
	standard(4096);
	EXPECT_EQ(write_ending(8192), 2);
	EXPECT_EQ(x.i->size, 8194);
	ASSERT_EQ(ended_with.size(), 1u);
	EXPECT_TRUE(ended_with[0] & IOMAP_MF_SIZE_CHANGED);
}

TEST_F(MappedIo, WritebackFromReclaimIsRefused)
{
	standard();
	writeback_request rq = {};
	iomap_writeback_context wc = {
	    .inode = x.i, .control = &rq, .callbacks = &extent_file::wb_callbacks};
	task_struct *me = get_current();
	// These are the flags of the thread running the tests. They are put back before the next
	// check, and EXPECT_EQ does not leave the function on failure, so later tests do not inherit
	// the bit.
	unsigned saved = me->flags;
	me->flags |= 0x800u; /* allocating for reclaim */
	EXPECT_EQ(iomap_writepages(&wc), -EIO);
	me->flags = saved;
	EXPECT_EQ(iomap_writepages(&wc), 0) << "nothing dirty otherwise";
}

TEST_F(MappedIo, AShortCopyIntoAFolioNotUpToDateIsRefused)
{
	standard();
	iomap_iteration it = {};
	it.inode = x.i;
	it.pos = 100;
	it.len = 200;
	ASSERT_EQ(iomap_iterate(&it, &extent_file::callbacks), 1);
	folio *fo;
	size_t off;
	u64 len = 200;
	// len goes in as a limit and comes back as the length prepared. Only block 0 is needed for
	// bytes 100 to 299, so the folio as a whole is not up to date.
	ASSERT_EQ(iomap_begin_folio_write(&it, nullptr, &fo, &off, &len), 0);
	ASSERT_NE(fo, nullptr);
	EXPECT_EQ(off, 100u);
	// A commit leaves the folio locked and held, which is why three can be tried in a row before
	// the release.
	EXPECT_FALSE(iomap_commit_folio_write(&it, 200, 50, fo));
	EXPECT_FALSE(folio_test_flag(fo, PG_dirty));
	EXPECT_TRUE(iomap_commit_folio_write(&it, 200, 200, fo));
	EXPECT_TRUE(folio_test_flag(fo, PG_dirty));
	folio_set_flag(fo, PG_uptodate);
	EXPECT_TRUE(iomap_commit_folio_write(&it, 200, 50, fo)) << "an up-to-date folio takes it";
	iomap_release_write_folio(&it, nullptr, 50, fo);
}

TEST_F(MappedIo, ZeroingFlushesDirtyDataOverUnwrittenSpaceOnce)
{
	standard();
	bool did = false;
	/* No cached data: unwritten space is already zero. */
	EXPECT_EQ(
	    iomap_zero_range(x.i, 24576, 4096, &did, &extent_file::callbacks, nullptr, nullptr), 0);
	EXPECT_FALSE(did);
	EXPECT_EQ(x.begins, 1u);
	EXPECT_EQ(d.writes, 0u);

	EXPECT_EQ(write(24576 + 10, "dirty", 5), 5);
	x.begins = 0;
	EXPECT_EQ(
	    iomap_zero_range(x.i, 24576, 4096, &did, &extent_file::callbacks, nullptr, nullptr), 0);
	// The first mapping is dropped as stale after the flush; on the second the flush is not
	// repeated, and the walk can finish.
	EXPECT_EQ(x.begins, 2u) << "written back, then mapped again";
	EXPECT_GT(d.writes, 0u);
}

TEST_F(MappedIo, ZeroingAMappedRangeAndTheTruncationTail)
{
	standard();
	bool did = false;
	// The range is bytes 1000 to 5999, which begins inside block 0, ends inside block 5 and
	// crosses from folio 0 into folio 1.
	EXPECT_EQ(
	    iomap_zero_range(x.i, 1000, 5000, &did, &extent_file::callbacks, nullptr, nullptr), 0);
	EXPECT_TRUE(did);
	ASSERT_EQ(writeback(), 0);
	/* The disk's own pattern survives around the range. */
	auto pattern = [](u64 at) { return u8(at * 13 + (at >> 10)); };
	EXPECT_EQ(*disk(MAPPED_AT + 999), pattern(MAPPED_AT + 999));
	for (u64 at : {u64(1000), u64(4096), u64(5999)})
		EXPECT_EQ(*disk(MAPPED_AT + at), 0) << at;
	EXPECT_EQ(*disk(MAPPED_AT + 6000), pattern(MAPPED_AT + 6000));

	x.begins = 0;
	did = false;
	EXPECT_EQ(iomap_truncate_page(x.i, 2048, &did, &extent_file::callbacks, nullptr, nullptr),
		  0);
	EXPECT_EQ(x.begins, 0u) << "a block boundary needs nothing";
	EXPECT_FALSE(did);
	// 2100 is 52 bytes into its block, so the other 1024 - 52 = 972 bytes are zeroed, up to 3072.
	EXPECT_EQ(iomap_truncate_page(x.i, 2100, &did, &extent_file::callbacks, nullptr, nullptr),
		  0);
	EXPECT_TRUE(did);
}

TEST_F(MappedIo, AWriteFaultPastTheEndOfFileAsksForARetry)
{
	standard(4096);
	// Folio 2 starts at 8192, past the 4096-byte file. The handler takes the folio lock itself, so
	// the folio is unlocked first.
	folio *fo = x.locked(2);
	folio_unlock(fo);
	vm_area_struct area = {};
	area.file = &f;
	page_fault_request fault = {};
	fault.area = &area;
	fault.result_page = &fo->head;
	EXPECT_EQ(iomap_page_mkwrite(&fault, &extent_file::callbacks, nullptr), 0x100u);
	EXPECT_FALSE(folio_test_flag(fo, PG_dirty));
	EXPECT_FALSE(folio_test_flag(fo, PG_locked));
	folio_put(fo);

	folio *in = x.filled(0, 0);
	folio_unlock(in);
	fault.result_page = &in->head;
	// Here the handler returns with the folio still locked, unlike the refusal above, so the test
	// has to unlock it.
	EXPECT_EQ(iomap_page_mkwrite(&fault, &extent_file::callbacks, nullptr), 0x200u);
	EXPECT_TRUE(folio_test_flag(in, PG_dirty));
	folio_unlock(in);
	folio_put(in);
}

TEST_F(MappedIo, WritebackPutsAdjacentFoliosInOneIoend)
{
	standard();
	std::vector<u8> data(8192);
	for (size_t n = 0; n < data.size(); n++)
		data[n] = u8(n * 7);
	ASSERT_EQ(write(0, data.data(), data.size()), 8192);
	d.bios.clear();
	ASSERT_EQ(writeback(), 0);
	ASSERT_EQ(d.bios.size(), 1u);
	EXPECT_EQ(d.bios[0], (std::pair<u64, u32>{MAPPED_AT / 512, 8192}));
	EXPECT_EQ(memcmp(disk(MAPPED_AT), data.data(), 8192), 0);
	folio *fo = cached(0);
	EXPECT_FALSE(folio_test_flag(fo, PG_writeback) || folio_test_flag(fo, PG_dirty));
	folio_put(fo);
}

TEST_F(MappedIo, WritebackSkipsFoliosPastTheEndAndHoles)
{
	// The file ends 100 bytes into folio 1, so folio 3, from 12288, has nothing to write.
	standard(4096 + 100);
	writeback_request rq = {};
	rq.write_budget = WB_NO_LIMIT;
	iomap_writeback_context wc = {
	    .inode = x.i, .control = &rq, .callbacks = &extent_file::wb_callbacks};

	folio *past = x.locked(3);
	EXPECT_EQ(iomap_writeback_folio(&wc, past), 0);
	EXPECT_FALSE(folio_test_flag(past, PG_writeback)) << "wholly past the end: skipped";
	folio_unlock(past);
	folio_put(past);

	/* The straddling folio: its tail zeroed, the ioend cut to the end of file. */
	folio *tail = x.filled(1, 0x33);
	ASSERT_EQ(iomap_writeback_folio(&wc, tail), 0);
	EXPECT_EQ(folio_bytes_of(tail)[100], 0);
	ASSERT_NE(wc.current_ioend, nullptr);
	EXPECT_EQ(wc.current_ioend->size, 100u);
	EXPECT_EQ(wc.current_ioend->file_offset, 4096);
	EXPECT_EQ(iomap_ioend_writeback_submit(&wc, 0), 0);
	// The submitted ioend is no longer ours, but the context still points at it, so the pointer is
	// cleared before the context is used again.
	wc.current_ioend = nullptr;
	EXPECT_FALSE(folio_test_flag(tail, PG_writeback));
	folio_unlock(tail);
	folio_put(tail);

	/* A folio over a hole ends its writeback at once and is not counted. */
	standard();
	wc.inode = x.i;
	wc.folio_count = 0;
	folio *hole = x.filled(4, 1);
	ASSERT_EQ(iomap_writeback_folio(&wc, hole), 0);
	EXPECT_FALSE(folio_test_flag(hole, PG_writeback));
	EXPECT_EQ(wc.folio_count, 0u);
	EXPECT_EQ(wc.current_ioend, nullptr);
	folio_unlock(hole);
	folio_put(hole);
}

TEST_F(MappedIo, TwoDirtyRunsAreTwoRanges)
{
	standard();
	folio *fo = x.filled(0, 9);
	// The state must be attached first, or there would be no bitmap to record single blocks in.
	// Blocks 0, 2 and 3 become dirty and block 1 stays clean.
	ASSERT_NE(fbs_attach(x.i, fo, 0), nullptr);
	fbs_mark_dirty(fo, 0, 1024);
	fbs_mark_dirty(fo, 2048, 2048);
	writeback_request rq = {};
	iomap_writeback_context wc = {
	    .inode = x.i, .control = &rq, .callbacks = &extent_file::wb_callbacks};
	ASSERT_EQ(iomap_writeback_folio(&wc, fo), 0);
	const std::vector<std::pair<s64, u32>> want = {{0, 1024}, {2048, 2048}};
	EXPECT_EQ(x.write_ranges, want);
	EXPECT_EQ(iomap_ioend_writeback_submit(&wc, 0), 0);
	EXPECT_EQ(d.bios.size(), 2u) << "the clean block splits the device run";
	// Two bios belong to this one folio; its writeback flag may drop only when both have
	// completed.
	EXPECT_FALSE(folio_test_flag(fo, PG_writeback));
	folio_unlock(fo);
	folio_put(fo);
}

/* Where an ioend stops taking ranges: a full ioend is handed to submit_ioend. */
unsigned ioends_handed_on;
// Takes the place of submission: no I/O is started. The bio is part of the ioend, so dropping the
// bio's reference releases both.
int drop_ioend(iomap_writeback_context *wc, int)
{
	ioends_handed_on++;
	bio_put(&wc->current_ioend->bio);
	return 0;
}
constexpr iomap_writeback_callbacks dropping = {.submit_ioend = drop_ioend};

TEST_F(MappedIo, IoendsStopAtEachLimit)
{
	standard();
	folio *fo = x.locked(0);
	writeback_request rq = {};
	iomap_writeback_context wc = {.inode = x.i, .control = &rq, .callbacks = &dropping};
	auto mapped = [&](s64 offset, u64 addr, u16 type, u16 flags) {
		wc.map = {};
		wc.map.offset = offset;
		wc.map.length = 1024;
		wc.map.addr = addr;
		wc.map.type = type;
		wc.map.flags = flags;
		wc.map.bdev = d.whole();
	};
	// A row describes the second block; the first is always plain mapped data at MAPPED_AT. joins
	// says whether both end up in one ioend.
	struct row {
		const char *what;
		u64 addr;
		u16 type, flags;
		u32 folios;
		bool joins;
	};
	const row rows[] = {
	    {"contiguous", MAPPED_AT + 1024, IOMAP_TYPE_MAPPED, 0, 1, true},
	    {"discontiguous sector", MAPPED_AT + 8192, IOMAP_TYPE_MAPPED, 0, 1, false},
	    {"boundary", MAPPED_AT + 1024, IOMAP_TYPE_MAPPED, IOMAP_MF_BOUNDARY, 1, false},
	    {"unwritten after mapped", MAPPED_AT + 1024, IOMAP_TYPE_UNWRITTEN, 0, 1, false},
	    {"4096 folios", MAPPED_AT + 1024, IOMAP_TYPE_MAPPED, 0, 4096, false},
	};
	for (const row &r : rows) {
		ioends_handed_on = 0;
		mapped(0, MAPPED_AT, IOMAP_TYPE_MAPPED, 0);
		ASSERT_EQ(iomap_add_to_ioend(&wc, fo, 0, 1 << 20, 1024), 1024) << r.what;
		// The count is forced, which tests the folio limit without making 4096 folios.
		wc.folio_count = r.folios;
		mapped(1024, r.addr, r.type, r.flags);
		ASSERT_EQ(iomap_add_to_ioend(&wc, fo, 1024, 1 << 20, 1024), 1024) << r.what;
		EXPECT_EQ(ioends_handed_on, r.joins ? 0u : 1u) << r.what;
		// A joined ioend holds 1024 + 1024 bytes. Otherwise the current one is new and holds the
		// second block alone.
		EXPECT_EQ(wc.current_ioend->size, r.joins ? 2048u : 1024u) << r.what;
		// The last ioend of a row is never submitted. It has to go, or the next row's first block
		// would meet it.
		bio_put(&wc.current_ioend->bio);
		wc.current_ioend = nullptr;
	}
	folio_unlock(fo);
	folio_put(fo);
}

TEST_F(MappedIo, MergingStopsAtTheFirstGapAndSortingOrdersByOffset)
{
	standard();
	auto make = [&](s64 offset, u64 sector, u32 size) {
		bio *b =
		    bio_alloc_bioset(d.whole(), 1, IO_OP_WRITE, GFP_KERNEL, &iomap_ioend_bioset);
		b->pos.sector = sector;
		iomap_ioend *e = iomap_init_ioend(x.i, b, offset, 0);
		e->size = size;
		return e;
	};
	// 4096 bytes span 8 sectors: a covers sectors 100 to 107 and b at 108 continues it, while c at
	// 200 does not continue b.
	iomap_ioend *a = make(0, 100, 4096);
	iomap_ioend *b = make(4096, 108, 4096);
	iomap_ioend *c = make(8192, 200, 4096); /* file-contiguous, not on the device */
	list_head rest;
	INIT_LIST_HEAD(&rest);
	// c goes in before b, so the sort has something to put right.
	list_add_tail(&c->chain, &rest);
	list_add_tail(&b->chain, &rest);
	iomap_sort_ioends(&rest);
	EXPECT_EQ(list_first_entry(&rest, iomap_ioend, chain), b);
	iomap_ioend_try_merge(a, &rest);
	EXPECT_EQ(a->size, 8192u);
	EXPECT_EQ(list_first_entry(&rest, iomap_ioend, chain), c) << "c stays behind";
	// A merged ioend is kept on the chain of the one that absorbed it, where it can still be
	// found.
	EXPECT_EQ(list_first_entry(&a->chain, iomap_ioend, chain), b);
	// Both come off their lists before their bios are put, or the lists would link to released
	// memory.
	list_del_init(&b->chain);
	list_del_init(&c->chain);
	for (iomap_ioend *e : {a, b, c})
		bio_put(&e->bio);
}

/* Reservations are released around dirty data, block by block inside a folio. */
std::vector<std::pair<s64, s64>> punched;
void record_punch(inode *, s64 offset, s64 length, page_cache_mapping *)
{
	punched.push_back({offset, length});
}

TEST_F(MappedIo, DelallocReleaseKeepsDirtyBlocks)
{
	standard(16384);
	EXPECT_EQ(write(5130, "kept", 4), 4);
	punched.clear();
	iomap_write_delalloc_release(x.i, 0, 16384, 0, x.mapping(), record_punch);
	// The write dirtied one block, 5120 to 6143. The rest is punched: 0 to 5119, then 6144 up to
	// 6144 + 10240 = 16384.
	const std::vector<std::pair<s64, s64>> want = {{0, 5120}, {6144, 10240}};
	EXPECT_EQ(punched, want);
}

TEST_F(MappedIo, UnsharingCopiesTheSourceToTheNewPlace)
{
	constexpr u64 SOURCE = 500 * 1024, TARGET = 600 * 1024;
	// The last number of the shared extent is the place its data is read from; TARGET is where it
	// must be written.
	x.make(d, 10, 8192,
	       {{0, 4096, IOMAP_TYPE_MAPPED, IOMAP_MF_SHARED, TARGET, SOURCE},
		{4096, 4096, IOMAP_TYPE_MAPPED, 0, TARGET + 4096}});
	std::vector<u8> before(d.image.begin() + SOURCE, d.image.begin() + SOURCE + 4096);
	ASSERT_EQ(iomap_file_unshare(x.i, 0, 8192, &extent_file::callbacks, nullptr), 0);
	EXPECT_EQ(cached(1), nullptr) << "an extent that is not shared is left alone";
	ASSERT_EQ(writeback(), 0);
	EXPECT_EQ(memcmp(disk(TARGET), before.data(), 4096), 0);
	EXPECT_EQ(iomap_file_unshare(x.i, 8192, 100, &extent_file::callbacks, nullptr), 0)
	    << "at the end of file: nothing to do";
}

TEST_F(MappedIo, InlineDataIsCopiedInAndWrittenBack)
{
	char body[64] = "inline file body";
	// The file size of 17 counts the 16 characters and the closing null.
	x.make(d, 10, 17, {{0, 64, IOMAP_TYPE_INLINE, 0, 0, 0, body}});
	folio *fo = read(0);
	EXPECT_EQ(memcmp(folio_bytes_of(fo), "inline file body", 17), 0);
	EXPECT_EQ(folio_bytes_of(fo)[17], 0) << "the rest of the folio is zeroed";
	EXPECT_TRUE(d.bios.empty());
	folio_put(fo);
	f.mapping = x.mapping();
	f.f_inode = x.i;
	req.f = &f;
	// Offset 7 is the f of "file". The commit copies straight into body, so the result is there
	// without any writeback.
	EXPECT_EQ(write(7, "FILE", 4), 4);
	EXPECT_EQ(memcmp(body, "inline FILE body", 16), 0);
}

TEST_F(MappedIo, NoWaitWritesRefuseToRead)
{
	standard();
	// The flag stays set for both writes below.
	req.flags = IOCB_NOWAIT;
	EXPECT_EQ(write(100, "abc", 3), -EAGAIN) << "the partial block would have to be read";
	EXPECT_TRUE(d.bios.empty());
	std::vector<u8> page(4096, 0x11);
	EXPECT_EQ(write(4096, page.data(), page.size()), 4096) << "a whole page reads nothing";
}

} // namespace
