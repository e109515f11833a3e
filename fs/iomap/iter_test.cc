/*
 * The block-mapping walk over a scripted file system: how a step finishes
 * one mapping and asks for the next (no progress, stale mappings, end
 * failures with and without progress, stored errors), the advance limits
 * with and without a source mapping, the combined iterate slot, and the
 * folio batch released on the error exits.
 */
#include "../buffer_test_fixture.h"

#include "../../lib/printk_capture.h"

#include <norva/iomap.h>
#include <norva/lru.h>

#include <gtest/gtest.h>

namespace
{

/* Each begin answers with mappings of `chunk` bytes; calls are recorded. */
struct script {
	// Bytes per mapping. script_begin also rounds the mapping's start down to a multiple of it, so
	// it must not be zero.
	u64 chunk = 4096;
	u16 flags = 0;
	int begin_error = 0;
	int end_error = 0;
	// Holds the positions asked for, not the starts of the mappings handed out, so a repeated
	// request shows up as a repeated entry.
	std::vector<s64> begins;
	std::vector<std::pair<s64, s32>> ends; /* position and written */
	std::vector<u64> end_lengths;
};
// The callbacks receive no test object and find their script through this pointer, so it must be
// set before the first step that calls begin or end.
script *cur;

int script_begin(inode *, s64 pos, u64, unsigned, iomap *map, iomap *)
{
	// Recorded before the error check, so a failing begin is counted too; the mapping is then left
	// untouched.
	cur->begins.push_back(pos);
	if (cur->begin_error)
		return cur->begin_error;
	// With 4096-byte chunks, position 1000 gets the mapping at 0, of which 4096 - 1000 = 3096
	// bytes lie ahead of the walk.
	s64 start = pos - pos % s64(cur->chunk);
	map->offset = start;
	map->length = cur->chunk;
	map->addr = u64(start);
	map->type = IOMAP_TYPE_MAPPED;
	map->flags = cur->flags;
	return 0;
}

int script_end(inode *, s64 pos, u64 length, s32 written, unsigned, iomap *)
{
	cur->ends.push_back({pos, written});
	cur->end_lengths.push_back(length);
	return cur->end_error;
}

constexpr iomap_callbacks begin_only = {.begin = script_begin};
constexpr iomap_callbacks begin_end = {.begin = script_begin, .end = script_end};

struct IomapWalk : ::testing::Test {
	script s;
	iomap_iteration it = {};
	void SetUp() override { cur = &s; }
	// Zeroes the whole iteration, so the next step finds no earlier mapping to finish. The script
	// is not reset: its recorded calls add up over several walks in one test.
	void start(s64 pos, u64 len)
	{
		it = {};
		it.pos = pos;
		it.len = len;
	}
};

TEST_F(IomapWalk, AZeroLengthRangeGetsOneMappingAndKeepsIt)
{
	start(100, 0);
	EXPECT_EQ(iomap_iterate(&it, &begin_only), 1);
	EXPECT_EQ(iomap_iteration_length(&it), 0u);
	// The second step ends the walk without another begin, as the single entry in begins shows.
	EXPECT_EQ(iomap_iterate(&it, &begin_only), 0);
	EXPECT_EQ(it.map.length, 4096u) << "the mapping stays for the caller to look at";
	EXPECT_EQ(s.begins.size(), 1u);
}

TEST_F(IomapWalk, AdvancingWalksMappingByMapping)
{
	start(1000, 10000);
	std::vector<std::pair<s64, u64>> seen;
	int ret;
	while ((ret = iomap_iterate(&it, &begin_end)) > 0) {
		u64 n = iomap_iteration_length(&it);
		seen.push_back({it.pos, n});
		// Storing the result in status hands a failed advance to the next step, which then ends
		// the walk with that error.
		it.status = iomap_iteration_advance(&it, n);
	}
	EXPECT_EQ(ret, 0);
	// The range ends at 1000 + 10000 = 11000, so the last mapping, at 8192, contributes 11000 -
	// 8192 = 2808 bytes.
	const std::vector<std::pair<s64, u64>> want = {{1000, 3096}, {4096, 4096}, {8192, 2808}};
	EXPECT_EQ(seen, want);
	ASSERT_EQ(s.ends.size(), 3u);
	EXPECT_EQ(s.ends[0], (std::pair<s64, s32>{1000, 3096}));
	EXPECT_EQ(s.end_lengths[0], 3096u) << "end gets the mapping's part of the range";
	EXPECT_EQ(s.end_lengths[2], 2808u);
	EXPECT_EQ(it.len, 0u);
}

TEST_F(IomapWalk, NoProgressEndsTheWalkAndAStaleMappingIsAskedAgain)
{
	start(0, 8192);
	ASSERT_EQ(iomap_iterate(&it, &begin_only), 1);
	EXPECT_EQ(iomap_iterate(&it, &begin_only), 0) << "nothing advanced on a valid mapping";
	EXPECT_EQ(s.begins.size(), 1u);

	start(0, 8192);
	ASSERT_EQ(iomap_iterate(&it, &begin_only), 1);
	// The step above ended the walk for lack of progress; with this mark the same lack of progress
	// leads to a new request instead.
	it.map.flags |= IOMAP_MF_STALE;
	ASSERT_EQ(iomap_iterate(&it, &begin_only), 1);
	// The first entry comes from the first walk, the other two from the second.
	EXPECT_EQ(s.begins, (std::vector<s64>{0, 0, 0})) << "the same position again";
	EXPECT_EQ(it.map.flags & IOMAP_MF_STALE, 0) << "the record was cleared for begin";
}

TEST_F(IomapWalk, AnEndFailureCountsOnlyWithoutProgress)
{
	s.end_error = -ENOSPC;
	start(0, 8192);
	ASSERT_EQ(iomap_iterate(&it, &begin_end), 1);
	// These 100 bytes are what makes the next step drop the error from end; the step after it has
	// no such progress and returns the error.
	ASSERT_EQ(iomap_iteration_advance(&it, 100), 0);
	EXPECT_EQ(iomap_iterate(&it, &begin_end), 1) << "progress was made: the walk goes on";
	EXPECT_EQ(it.pos, 100);
	EXPECT_EQ(iomap_iterate(&it, &begin_end), -ENOSPC) << "nothing advanced this time";
}

TEST_F(IomapWalk, StoredStatusAndBeginErrorsEndTheWalk)
{
	struct row {
		int status;
		int want;
	};
	// A negative status is returned as it is. A positive one is no valid outcome of a step, so 7
	// comes back as -EIO.
	for (row r : {row{-EFAULT, -EFAULT}, row{7, -EIO}}) {
		start(0, 8192);
		ASSERT_EQ(iomap_iterate(&it, &begin_only), 1);
		// The progress alone would let the walk go on, so the result can only come from the stored
		// status.
		ASSERT_EQ(iomap_iteration_advance(&it, 10), 0);
		it.status = r.status;
		EXPECT_EQ(iomap_iterate(&it, &begin_only), r.want) << r.status;
		EXPECT_EQ(it.status, 0);
	}
	s.begin_error = -ENOMEM;
	start(0, 8192);
	EXPECT_EQ(iomap_iterate(&it, &begin_only), -ENOMEM);
}

TEST_F(IomapWalk, AdvanceIsBoundedByTheMappingAndTheSourceMapping)
{
	start(1000, 100000);
	ASSERT_EQ(iomap_iterate(&it, &begin_only), 1);
	// An advance that is too long is refused whole, not cut to fit: position and remaining length
	// stay as they were.
	EXPECT_EQ(iomap_iteration_advance(&it, 3097), -EIO) << "one byte past the mapping";
	EXPECT_EQ(it.pos, 1000);
	EXPECT_EQ(it.len, 100000u);
	EXPECT_EQ(iomap_iteration_advance(&it, 3096), 0);
	EXPECT_EQ(it.pos, 4096);

	start(0, 100000);
	ASSERT_EQ(iomap_iterate(&it, &begin_only), 1);
	// script_begin never fills the source mapping, so the test sets it by hand after the step.
	it.src_map.type = IOMAP_TYPE_MAPPED;
	it.src_map.offset = 0;
	it.src_map.length = 1500;
	// Both mappings start at 0, so the shorter one decides: min(4096, 1500) = 1500.
	EXPECT_EQ(iomap_iteration_length(&it), 1500u);
	EXPECT_EQ(iomap_data_map(&it), &it.src_map);
	it.src_map.type = IOMAP_TYPE_HOLE;
	EXPECT_EQ(iomap_iteration_length(&it), 4096u) << "a hole source is not in use";
}

/* The combined slot: mappings of 1024 bytes, as a file system filling only iterate would. */
int combined_calls;
// Does the work of begin and end in one slot: it first finishes the mapping left in map, then
// fills in the next one. It returns 1 for a mapping to work on, 0 at the end of the walk, or an
// error.
int combined_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	combined_calls++;
	// A zero length marks the first call of a walk, when there is nothing to finish yet.
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	if (it->pos >= 3000)
		return -EIO;
	// Rounds down to a multiple of 1024, which works because 1024 is a power of two.
	map->offset = it->pos & ~s64(1023);
	map->length = 1024;
	map->type = IOMAP_TYPE_MAPPED;
	return 1;
}
constexpr iomap_callbacks combined = {.iterate = combined_iterate};

TEST_F(IomapWalk, TheIterateSlotDrivesTheWalkAlone)
{
	combined_calls = 0;
	start(0, 2048);
	int steps = 0, ret;
	while ((ret = iomap_iterate(&it, &combined)) > 0) {
		steps++;
		it.status = iomap_iteration_advance(&it, iomap_iteration_length(&it));
	}
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(steps, 2);
	// Two calls hand out the mappings at 0 and 1024; the third finds the range used up and returns
	// 0.
	EXPECT_EQ(combined_calls, 3);
	start(2048, 4096);
	while ((ret = iomap_iterate(&it, &combined)) > 0)
		it.status = iomap_iteration_advance(&it, iomap_iteration_length(&it));
	EXPECT_EQ(ret, -EIO) << "the callback's error ends the walk";
	// The mapping at 2048 is consumed up to 3072; the next call sees a position past 3000 and
	// fails there.
	EXPECT_EQ(it.pos, 3072);
}

/* A mapping that does not cover the position is reported, and the walk goes on with it. */
int bad_begin(inode *, s64 pos, u64, unsigned, iomap *map, iomap *)
{
	// Starts 512 bytes after the position asked for, so the position itself is not covered.
	map->offset = pos + 512;
	map->length = 4096;
	map->type = IOMAP_TYPE_MAPPED;
	return 0;
}
constexpr iomap_callbacks bad_mappings = {.begin = bad_begin};

TEST_F(IomapWalk, AMalformedMappingIsReportedOnce)
{
	printk_capture cap;
	start(0, 8192);
	// Has to be the first such warning of the whole run, because the warn-once state outlives the
	// iteration that start() resets.
	EXPECT_EQ(iomap_iterate(&it, &bad_mappings), 1);
	EXPECT_TRUE(cap.contains("WARNING: ")) << cap.text();
	EXPECT_EQ(it.start_pos, 0);
	cap.clear();
	start(0, 8192);
	EXPECT_EQ(iomap_iterate(&it, &bad_mappings), 1);
	EXPECT_FALSE(cap.contains("WARNING: ")) << "once per boot";
}

struct IomapBatch : ::testing::Test {
	buffer_disk d;
	mapped_file file;
	folio_batch batch;
	void SetUp() override
	{
		d.make(1 << 20, 12);
		file.make(d, 12, 16 * 4096, {});
		folio_batch_init(&batch);
		// Drops the pointer to the script of an earlier IomapWalk test, which was destroyed with
		// its fixture.
		cur = nullptr;
	}
	// Returns the folio dirty and unlocked, with a reference that the caller must put.
	folio *cached_dirty(u32 index)
	{
		folio *f = file.filled(index, 0);
		(void)filemap_dirty_folio(file.mapping(), f);
		folio_unlock(f);
		return f;
	}
};

TEST_F(IomapBatch, DirtyFoliosAreCollectedAndReleasedOnAnError)
{
	iomap_iteration it = {};
	it.inode = file.i;
	u64 start = 0;
	u16 flags = 0;
	EXPECT_EQ(iomap_fill_dirty_folios(&it, &start, 8 * 4096, &flags), 0u);
	EXPECT_EQ(start, 8u * 4096) << "without a batch the whole range is taken as clean";
	EXPECT_EQ(flags, 0);

	folio *a = cached_dirty(2);
	folio *b = cached_dirty(5);
	// A cached but clean folio between the two dirty ones; it must not show up in the batch.
	folio *clean = file.locked(3);
	folio_unlock(clean);
	lru_drain_local_batches(); /* the add batch's references go first */
	int refs = folio_ref_count(a);
	it.folio_batch = &batch;
	start = 4096;
	// The third argument is an end offset, not a length: starting at 4096, the scan stops at 8 *
	// 4096.
	EXPECT_EQ(iomap_fill_dirty_folios(&it, &start, 8 * 4096, &flags), 2u);
	EXPECT_EQ(batch.folios[0], a);
	EXPECT_EQ(batch.folios[1], b);
	EXPECT_EQ(start, 8u * 4096);
	EXPECT_EQ(flags, IOMAP_MF_FOLIO_BATCH);
	// The batch holds one reference of its own on each collected folio.
	EXPECT_EQ(folio_ref_count(a), refs + 1);

	/* A failing step drops the batch's references and its flag. */
	static script fail;
	// This script is static because cur still points at it when the test has returned.
	fail.begin_error = -EIO;
	cur = &fail;
	it.pos = 0;
	it.len = 8192;
	// No earlier mapping to finish, so the step goes straight to begin and its error.
	it.map.length = 0;
	it.map.flags = flags;
	EXPECT_EQ(iomap_iterate(&it, &begin_only), -EIO);
	EXPECT_EQ(folio_batch_count(&batch), 0u);
	EXPECT_EQ(folio_ref_count(a), refs);
	EXPECT_EQ(it.map.flags & IOMAP_MF_FOLIO_BATCH, 0);
	folio_put(a);
	folio_put(b);
	folio_put(clean);
}

} // namespace
