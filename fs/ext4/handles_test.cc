/*
 * ext4's journal handles on the host, over an in-memory journal: the
 * per-task handle of volumes without a journal, the refusals of starting,
 * nesting, credit checks and extension, the abort report and a dirtying
 * on an aborted handle, forgetting against revoking by data mode; the
 * data modes and the credit estimates in tables.
 */
#include "ext4.h"

#include "../jbd2/jbd2_test_fixture.h"

#include <norva/rwsem.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// The volume is put together by hand instead of mounted. A test calls volume() first, which fills
// the super block, s and the inode, and then journalled() if it wants a journal; without that call
// s.journal stays null and the no-journal paths run.
struct Ext4Handles : JournalTest {
	ext4_disk_super es{};
	ext4_fs_info s{};
	struct super_block sb {
	};
	// The inode lives in zeroed bytes and no constructor runs, so a test that needs a list head or
	// a tree in it has to set that up itself. storage must stay declared before ei and file,
	// because members are initialised in declaration order and both point into it.
	std::vector<unsigned char> storage =
	    std::vector<unsigned char>(sizeof(ext4_incore_inode), 0);
	ext4_incore_inode *ei = reinterpret_cast<ext4_incore_inode *>(storage.data());
	inode *file = &ei->vfs_inode;

	// block_bits is the base-2 logarithm of the block size, at least 10, since the disk field
	// counts from 1 KiB: 12 stores 2 for 4096-byte blocks, 10 stores 0 for 1024.
	void volume(u32 block_bits)
	{
		es.magic = cpu_to_le16(EXT4_SUPER_MAGIC);
		es.log_block_size = cpu_to_le32(block_bits - 10);
		s.es = &es;
		s.sb = &sb;
		sb.fs_info = &s;
		sb.blocksize_bits = u8(block_bits);
		strcpy(sb.id, "handles");
		s.cluster_ratio = 1;
		s.groups_count = 8;
		s.gdb_count = 1;
		s.mount_opt = EXT4_OPT_ERRORS_CONT | EXT4_OPT_ORDERED_DATA | EXT4_OPT_DELALLOC;
		ext4_errors_init(&s);
		spin_lock_init(&s.bdev_wb_err_lock);
		file->sb = &sb;
		file->mode = S_IFREG | 0644;
		file->ino = 12;
		ei->i_flags = EXT4_EXTENTS_FL;
	}
	void TearDown() override
	{
		/* Errors queue the super-block update; this volume goes with the test. */
		(void)cancel_work_sync(&s.sb_update_work);
		// The work and the timer are part of s, a member of this fixture, so both have to be
		// stopped before the object is destroyed.
		timer_shutdown_sync(&s.err_report);
		JournalTest::TearDown();
	}
	/* A journal of 1 KiB blocks under the volume. */
	void journalled()
	{
		// ready() comes first because the lines below use the journal j and the disk it prepares.
		ready(super_layout{});
		j->fs_private = &sb;
		s.journal = j;
		sb.bdev = fsdisk.whole();
	}
};

TEST_F(Ext4Handles, WithoutAJournalOneCountedHandlePerTask)
{
	volume(12);
	disks(4096, 64);
	sb.bdev = fsdisk.whole();
	// Only the one bit is kept, so the comparison at the end also holds if the task had it set
	// before the test.
	u32 flags_before = get_current()->flags & TASK_FLAG_NOFS_RECLAIM;
	jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_INODE, 5);
	ASSERT_FALSE(is_error_or_null(h));
	EXPECT_TRUE(ext4_handle_is_nojournal(h));
	EXPECT_FALSE(ext4_handle_valid(h));
	EXPECT_EQ(get_current()->journal_handle, h);
	EXPECT_TRUE(get_current()->flags & TASK_FLAG_NOFS_RECLAIM);
	// A nested start gives back the task's handle whatever type and credit count it asks for, and
	// only raises refs from 1 to 2.
	EXPECT_EQ(ext4_journal_start_sb(&sb, EXT4_HT_MISC, 1), h);
	EXPECT_EQ(h->refs, 2);
	/* Buffer operations never fail; credits are always there. */
	buffer_head *bh = __bread(fsdisk.whole(), 3, 4096);
	ASSERT_NE(bh, nullptr);
	EXPECT_EQ(ext4_journal_get_write_access(h, &sb, bh, EXT4_TRIGGER_NONE), 0);
	EXPECT_EQ(ext4_handle_dirty_metadata(h, nullptr, bh), 0);
	// With no transaction to hold the change, the buffer itself is marked dirty.
	EXPECT_TRUE(buffer_dirty(bh));
	EXPECT_TRUE(buffer_test(bh, BH_meta));
	// 0 means there are enough credits, here for 1000 blocks on a handle started with 5.
	EXPECT_EQ(ext4_journal_ensure_credits_at(h, 1000, 1000, 1000), 0);
	__brelse(bh);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	// The first stop takes refs from 2 to 1, so the task keeps the handle; the second one ends it,
	// clears the task's pointer and restores the reclaim flag.
	EXPECT_EQ(get_current()->journal_handle, h);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	EXPECT_EQ(get_current()->journal_handle, nullptr);
	EXPECT_EQ(get_current()->flags & TASK_FLAG_NOFS_RECLAIM, flags_before);
}

TEST_F(Ext4Handles, StartsAreRefusedOnStoppedVolumes)
{
	volume(10);
	journalled();
	printk_capture cap;
	// The EXT4_FLAGS_ names are bit numbers, hence the shift here and test_bit() on the same word
	// further down.
	s.vol_flags = 1ul << EXT4_FLAGS_SHUTDOWN;
	EXPECT_EQ(ext4_journal_start_sb(&sb, EXT4_HT_MISC, 1),
		  error_ptr<jbd2_journal_handle>(-EIO));
	s.vol_flags = 1ul << EXT4_FLAGS_EMERGENCY_RO;
	EXPECT_EQ(ext4_journal_start_sb(&sb, EXT4_HT_MISC, 1),
		  error_ptr<jbd2_journal_handle>(-EROFS));
	// Cleared so that the next refusal can come only from the read-only flag of the super block.
	s.vol_flags = 0;
	sb.flags |= SB_F_RDONLY;
	EXPECT_EQ(ext4_journal_check_start(&sb), -EROFS);
	EXPECT_TRUE(cap.contains("WARNING"));
	sb.flags &= ~SB_F_RDONLY;
	/* An aborted journal forces the volume read-only. */
	jbd2_abort(j, -EIO);
	cap.clear();
	// The caller sees -EROFS and not the -EIO the journal was aborted with, because the check
	// turns the abort into a read-only volume.
	EXPECT_EQ(ext4_journal_check_start(&sb), -EROFS);
	EXPECT_TRUE(cap.contains("Detected aborted journal"));
	EXPECT_TRUE(test_bit(EXT4_FLAGS_EMERGENCY_RO, &s.vol_flags));
}

TEST_F(Ext4Handles, JournalHandlesNestCheckAndExtendCredits)
{
	volume(10);
	journalled();
	jbd2_journal_handle *h = ext4_journal_start_at(file, &sb, 77, EXT4_HT_MAP_BLOCKS, 5, 0, 0);
	ASSERT_FALSE(is_error_or_null(h));
	EXPECT_TRUE(ext4_handle_valid(h));
	EXPECT_EQ(h->type, EXT4_HT_MAP_BLOCKS);
	EXPECT_EQ(h->line, 77);
	// Asking for 1 more credit while nested opens no second handle; the stop below only drops refs
	// back to 1, and h stays usable for the credit checks.
	EXPECT_EQ(ext4_journal_start(file, EXT4_HT_INODE, 1), h);
	EXPECT_EQ(h->refs, 2);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	// The handle has 5 credits and 5 are needed, so nothing is added. The next call needs 6, finds
	// 5, and extends to the 20 of its third argument.
	EXPECT_EQ(ext4_journal_ensure_credits_at(h, 5, 5, 0), 0);
	EXPECT_EQ(h->total_credits, 5);
	EXPECT_EQ(ext4_journal_ensure_credits_at(h, 6, 20, 0), 0);
	EXPECT_EQ(h->total_credits, 20);
	/* Revoke credits: the missing ones are added, with their descriptor block. */
	EXPECT_EQ(ext4_journal_ensure_credits_at(h, 1, 1, 3), 0);
	// No revoke credits were reserved at the start, so all 3 are missing. Room to write them costs
	// one more block, which takes the total from 20 to 21.
	EXPECT_EQ(h->revoke_credits, 3);
	EXPECT_EQ(h->total_credits, 21);
	/* Beyond what a transaction can hold: 1, restart the handle. */
	EXPECT_EQ(ext4_journal_ensure_credits_at(h, 100000, 100000, 0), 1);
	// The refused extension does no harm to the handle: one block still fits and the stop returns
	// 0.
	EXPECT_EQ(ext4_credits_ensure_one_block(h, file), 0);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	EXPECT_EQ(get_current()->journal_handle, nullptr);
}

TEST_F(Ext4Handles, AFailedBufferOperationAbortsTheHandleOnce)
{
	volume(10);
	journalled();
	jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_INODE, 4);
	ASSERT_FALSE(is_error_or_null(h));
	buffer_head *bh = fs_block(40);
	ASSERT_EQ(ext4_journal_get_write_access(h, &sb, bh, EXT4_TRIGGER_NONE), 0);
	// The capture starts after write access was granted, so it holds only what the reports print.
	printk_capture cap;
	ext4_abort_handle_report("caller", 12, "op_name", bh, h, -ENOMEM);
	EXPECT_TRUE(cap.contains("EXT4-fs: caller:12: aborting transaction: Out of memory in "
				 "op_name"));
	EXPECT_TRUE(jbd2_handle_aborted(h));
	// The first error sticks. The second report passes -EIO and leaves -ENOMEM in place, which is
	// also what the stop returns at the end.
	EXPECT_EQ(h->error, -ENOMEM);
	cap.clear();
	ext4_abort_handle_report("caller", 13, "op_name", bh, h, -EIO);
	EXPECT_EQ(h->error, -ENOMEM);
	/* Dirtying in an aborted handle: the error, nothing printed. */
	EXPECT_EQ(ext4_handle_dirty_metadata(h, file, bh), -EROFS);
	// The capture was cleared before the second report, so this also shows that reporting on a
	// handle already aborted prints nothing.
	EXPECT_EQ(cap.text(), "");
	__brelse(bh);
	/* The stop gives the handle's first error and reports it. */
	EXPECT_EQ(ext4_journal_stop(h), -ENOMEM);
	EXPECT_TRUE(cap.contains("Out of memory"));
}

TEST_F(Ext4Handles, MetadataOfFullDataJournallingIsForgottenNotRevoked)
{
	volume(10);
	journalled();
	for (u32 mode : {EXT4_OPT_ORDERED_DATA, EXT4_OPT_JOURNAL_DATA}) {
		// Only the data-mode bits are replaced; the error behaviour and delayed allocation chosen
		// by volume() stay.
		s.mount_opt = (s.mount_opt & ~EXT4_OPT_DATA_MASK) | mode;
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_TRUNCATE, 4);
		ASSERT_FALSE(is_error_or_null(h));
		// Each mode gets a block of its own, so the revoked bit left on block 50 cannot leak into
		// the second round.
		u64 nr = mode == EXT4_OPT_ORDERED_DATA ? 50 : 51;
		buffer_head *bh = fs_block(nr);
		ASSERT_EQ(ext4_journal_get_write_access(h, &sb, bh, EXT4_TRIGGER_NONE), 0);
		ASSERT_EQ(ext4_handle_dirty_metadata(h, file, bh), 0);
		// ext4_forget() uses up one reference. The extra one keeps the buffer alive so that its
		// revoked bit can be read afterwards.
		buffer_get(bh);
		EXPECT_EQ(ext4_forget(h, true, file, bh, nr), 0);
		// The expected value is the comparison itself: true for ordered data, where the block must
		// be revoked, and false for full data journalling.
		EXPECT_EQ(buffer_test(bh, BH_revoked), mode == EXT4_OPT_ORDERED_DATA) << mode;
		__brelse(bh);
		EXPECT_EQ(ext4_journal_stop(h), 0);
	}
}

TEST_F(Ext4Handles, DataModes)
{
	volume(12);
	EXPECT_EQ(ext4_data_mode_of(file), EXT4_DATA_WRITEBACK) << "no journal";
	// Zeroed bytes stand for a journal because the choice of mode needs only a pointer that is not
	// null. The pointer is reset at the end so that nothing in the teardown follows it.
	alignas(8) static unsigned char fake[sizeof(jbd2_journal)];
	s.journal = reinterpret_cast<jbd2_journal *>(fake);
	// Directories and symbolic links are journalled under either mount option tried. For regular
	// files the inode's own journal flag wins only with delayed allocation off, encryption turns
	// full journalling into ordered data, and an EA inode is journalled even with delayed
	// allocation on.
	const struct {
		u32 mode;
		u32 data_opt;
		bool delalloc;
		u32 flags;
		unsigned want;
	} rows[] = {
	    {S_IFREG, EXT4_OPT_ORDERED_DATA, true, 0, EXT4_DATA_ORDERED},
	    {S_IFREG, EXT4_OPT_WRITEBACK_DATA, true, 0, EXT4_DATA_WRITEBACK},
	    {S_IFDIR, EXT4_OPT_ORDERED_DATA, true, 0, EXT4_DATA_JOURNAL},
	    {S_IFLNK, EXT4_OPT_WRITEBACK_DATA, true, 0, EXT4_DATA_JOURNAL},
	    {S_IFREG, EXT4_OPT_JOURNAL_DATA, false, 0, EXT4_DATA_JOURNAL},
	    {S_IFREG, EXT4_OPT_JOURNAL_DATA, false, EXT4_ENCRYPT_FL, EXT4_DATA_ORDERED},
	    {S_IFREG, EXT4_OPT_ORDERED_DATA, false, EXT4_JOURNAL_DATA_FL, EXT4_DATA_JOURNAL},
	    {S_IFREG, EXT4_OPT_ORDERED_DATA, true, EXT4_JOURNAL_DATA_FL, EXT4_DATA_ORDERED},
	    {S_IFREG, EXT4_OPT_ORDERED_DATA, true, EXT4_EA_INODE_FL, EXT4_DATA_JOURNAL},
	};
	for (const auto &r : rows) {
		file->mode = r.mode | 0644;
		s.mount_opt = r.data_opt | (r.delalloc ? EXT4_OPT_DELALLOC : 0);
		ei->i_flags = r.flags;
		EXPECT_EQ(ext4_data_mode_of(file), r.want) << r.mode << " " << r.data_opt;
	}
	s.journal = nullptr;
}

/* Writers leave delayed allocation once free space falls below 150 % of the delayed data. */
TEST_F(Ext4Handles, DelayedAllocationGivesWayBelowHalfAgainTheDirtyClusters)
{
	volume(12);
	/* Held, so the write-back nudge below free = 2 x dirty only tries and returns. */
	rwsem_init(&sb.umount);
	down_write(&sb.umount);
	// The rows sit on both sides of 2 * free < 3 * dirty. With 100 free, 67 dirty gives 200 < 201
	// and leaves, while 66 gives 200 < 198 and stays. Equality stays too: 3 free and 2 dirty
	// compare 6 with 6, and an empty volume 0 with 0.
	const struct {
		u64 free, dirty;
		bool leave;
	} rows[] = {
	    {100, 67, true}, {100, 66, false}, {100, 0, false}, {0, 0, false},
	    {0, 1, true},    {1, 1, true},     {3, 2, false},   {1000, 667, true},
	};
	for (const auto &r : rows) {
		s.free_clusters = r.free;
		s.dirty_clusters = r.dirty;
		EXPECT_EQ(ext4_should_leave_delalloc(&sb), r.leave) << r.free << " " << r.dirty;
	}
	up_write(&sb.umount);
}

TEST_F(Ext4Handles, CreditEstimates)
{
	volume(12);
	alignas(8) static unsigned char fake[sizeof(jbd2_journal)];
	/* 4 KiB blocks: 340 extents per block, 1024 pointers per block. */
	const struct {
		bool extents;
		u32 groups, gdb;
		u32 blocks, index_extents, data_extents;
		// The sum is index blocks + groups + descriptor blocks + 6. Groups are index blocks plus
		// data extents, capped at the volume's group count; descriptor blocks are capped at both
		// gdb and those groups. For the last row: 5 index blocks, 5 + 1 = 6 groups, 1 descriptor
		// block, 18 in all.
		u32 want;
	} rows[] = {
	    /* index 11; groups 12 of 8, one descriptor block. */
	    {true, 8, 1, 1, 1, 1, 11 + 8 + 1 + 6},
	    /* index 15 + (2048 + 678) / 340 = 23. */
	    {true, 8, 1, 2048, 2048, 0, 23 + 8 + 1 + 6},
	    /* More groups than touched; fewer descriptor blocks than groups. */
	    {true, 100, 2, 1, 1, 1, 11 + 12 + 2 + 6},
	    /* More descriptor blocks than groups: one each. */
	    {true, 100, 20, 1, 1, 1, 11 + 12 + 12 + 6},
	    /* Block maps: ceil(2048 / 1024) + 4 = 6. */
	    {false, 8, 1, 2048, 1, 1, 6 + 7 + 1 + 6},
	    {false, 8, 1, 1, 1, 1, 5 + 6 + 1 + 6},
	};
	for (const auto &r : rows) {
		ei->i_flags = r.extents ? EXT4_EXTENTS_FL : 0;
		s.groups_count = r.groups;
		s.gdb_count = r.gdb;
		EXPECT_EQ(ext4_credits_for_mapping(file, r.blocks, r.index_extents, r.data_extents),
			  r.want)
		    << r.extents << " " << r.blocks << " " << r.groups;
	}
	ei->i_flags = EXT4_EXTENTS_FL;
	s.groups_count = 8;
	s.gdb_count = 1;
	// The same 11 + 8 + 1 + 6 as the first row.
	EXPECT_EQ(ext4_credits_for_chunk(file, 16), 26u);
	EXPECT_EQ(ext4_journal_blocks_per_folio(file), 0u) << "no journal";
	s.journal = reinterpret_cast<jbd2_journal *>(fake);
	EXPECT_EQ(ext4_journal_blocks_per_folio(file), 1u);
	EXPECT_EQ(ext4_credits_for_write_chunk(file, 16), 26u) << "ordered data";
	s.mount_opt = EXT4_OPT_JOURNAL_DATA;
	// Journalled data goes through the log as well, so each of the 16 data blocks adds a credit to
	// the 26 for metadata.
	EXPECT_EQ(ext4_credits_for_write_chunk(file, 16), 26u + 16);
	sb.blocksize_bits = 10;
	// A 4096-byte folio holds four 1 KiB blocks. Only the shift is changed here, as no buffer is
	// read in this test.
	EXPECT_EQ(ext4_journal_blocks_per_folio(file), 4u);
	s.journal = nullptr;
}

} // namespace

namespace
{

/* A 1 KiB-block volume over the journal's disk: group 1 (2047 blocks) never initialised. */
struct Ext4Marking : Ext4Handles {
	// Group states are reached through two levels: rows[0] leads to row0, whose entry g points at
	// states[g]. A test can thus read a group's corruption bits directly from states.
	ext4_group_state states[2] = {};
	ext4_group_state *row0[2] = {&states[0], &states[1]};
	ext4_group_state **rows[1] = {row0};
	buffer_head *desc_bh = nullptr;
	buffer_head *desc_table[1] = {};

	void SetUp() override
	{
		// volume() and journalled() run before the geometry below, which overrides their defaults,
		// such as 8 groups becoming 2.
		volume(10);
		journalled();
		es.feature_ro_compat = cpu_to_le32(EXT4_RO_COMPAT_METADATA_CSUM);
		es.first_data_block = cpu_to_le32(1);
		// With block 1 as the first one, group 0 covers blocks 1 to 2048 and group 1 starts at
		// 2049. The volume ends at 4095, so group 1 has 2047 blocks, one short of a full group.
		s.first_data_block = 1;
		s.blocks_per_group = s.clusters_per_group = 2048;
		s.inodes_per_group = 1024;
		// 1024 inodes of 256 bytes fill 256 blocks of 1 KiB.
		s.itb_per_group = 256;
		s.groups_count = 2;
		s.blocks_count = 4096;
		s.desc_size = 64;
		// 1024-byte blocks hold 16 descriptors of 64 bytes; the next field is the logarithm of
		// that.
		s.desc_per_block = 16;
		s.desc_per_block_bits = 4;
		s.csum_seed = 0x5eed;
		s.group_states = rows;
		s.group_rows = s.group_table_slots = 1;
		desc_bh = fs_block(2);
		desc_table[0] = desc_bh;
		s.group_desc = desc_table;
		// Group 1's descriptor. Group 0's is not set up here; tests that use it fill it in
		// themselves.
		auto *d = reinterpret_cast<ext4_disk_group_desc *>(desc_bh->b_addr) + 1;
		*d = {};
		// As bits of group 1, counted from block 2049, the bitmaps are 2 and 3 and the inode table
		// is 4 to 259. Bits 0 and 1 go to the super-block copy and the descriptors, so the first
		// 260 bits are in use once the bitmap is built.
		d->block_bitmap_lo = cpu_to_le32(2051);
		d->inode_bitmap_lo = cpu_to_le32(2052);
		d->inode_table_lo = cpu_to_le32(2053);
		d->flags = cpu_to_le16(EXT4_BG_BLOCK_UNINIT | EXT4_BG_INODE_UNINIT);
		// Stored last, because the checksum covers the fields set above.
		ext4_group_desc_csum_store(&s, 1, d);
	}
	void TearDown() override
	{
		// s.group_desc uses this buffer for the whole test, so its reference is dropped only here.
		__brelse(desc_bh);
		/* The recently-used buffers name this test's disks, which go with it. */
		buffer_lru_invalidate_all();
		Ext4Handles::TearDown();
	}
	ext4_disk_group_desc *desc() { return ext4_get_group_desc(&sb, 1, nullptr); }
	// Tells whether cluster c of group 1 is taken, from a fresh read of the bitmap. Bit 300 is bit
	// 4 of byte 37.
	bool used(u32 c)
	{
		buffer_head *bh = ext4_read_block_bitmap_sync(&sb, 1);
		EXPECT_FALSE(is_error_or_null(bh));
		bool v = (reinterpret_cast<u8 *>(bh->b_addr)[c >> 3] >> (c & 7)) & 1;
		__brelse(bh);
		return v;
	}
};

TEST_F(Ext4Marking, MarkingChangesTheBitmapTheDescriptorAndTheirChecksums)
{
	jbd2_journal_handle *h = ext4_journal_start_sb(&sb, EXT4_HT_MISC, 8);
	ASSERT_FALSE(is_error_or_null(h));
	u32 changed = 0;
	/* The first change builds the group: 2047 blocks less the super-block copy, the
	 * descriptors, the bitmaps and 256 table blocks. */
	ASSERT_EQ(ext4_mb_mark_context(h, &sb, true, 1, 300, 10, 0, &changed), 0);
	EXPECT_EQ(changed, 10u);
	EXPECT_FALSE(le16_to_cpu(desc()->flags) & EXT4_BG_BLOCK_UNINIT);
	// 1777 clusters are left: 2047 less the 260 of metadata and the 10 just taken.
	EXPECT_EQ(ext4_free_group_clusters(&s, desc()), 2047u - 260 - 10);
	/* Counting only the bits that change: 305 to 309 were taken already. */
	ASSERT_EQ(
	    ext4_mb_mark_context(h, &sb, true, 1, 305, 10, EXT4_MB_BITMAP_MARKED_CHECK, &changed),
	    0);
	// The range is 305 to 314, of which 310 to 314 are new. The free count must drop by these 5
	// and not by the 10 asked for, or clusters would be counted twice.
	EXPECT_EQ(changed, 5u);
	EXPECT_EQ(ext4_free_group_clusters(&s, desc()), 2047u - 260 - 15);
	EXPECT_TRUE(used(300) && used(314));
	EXPECT_FALSE(used(299) || used(315));
	// Frees 300 to 314, the union of both ranges, so the count returns to where it stood after the
	// group was built.
	ASSERT_EQ(ext4_mb_mark_context(h, &sb, false, 1, 300, 15, 0, &changed), 0);
	EXPECT_EQ(ext4_free_group_clusters(&s, desc()), 2047u - 260);
	EXPECT_FALSE(used(300) || used(314));
	EXPECT_TRUE(used(259)) << "the inode table stays in use";
	/* Both checksums match what was stored. */
	EXPECT_EQ(le16_to_cpu(desc()->checksum), ext4_group_desc_checksum(&s, 1, desc()));
	buffer_head *bh = ext4_read_block_bitmap_sync(&sb, 1);
	ASSERT_FALSE(is_error_or_null(bh));
	EXPECT_TRUE(ext4_block_bitmap_csum_check(&s, desc(), reinterpret_cast<u8 *>(bh->b_addr)));
	// A buffer that belongs to a running transaction may carry a journal head instead of the dirty
	// bit; either one shows that the descriptor change was recorded.
	EXPECT_TRUE(buffer_dirty(desc_bh) || bh_journal_head(desc_bh));
	__brelse(bh);
	EXPECT_EQ(ext4_journal_stop(h), 0);
}

} // namespace

namespace
{

TEST_F(Ext4Marking, InodeBitmapsOfUninitialisedGroupsAreBuiltAndGroupZeroIsRefused)
{
	// SetUp flagged this group's inode bitmap as uninitialised, so its content is generated and
	// does not come from block 2052.
	buffer_head *bh = ext4_read_inode_bitmap(&sb, 1);
	ASSERT_FALSE(is_error_or_null(bh));
	const u8 *map = reinterpret_cast<const u8 *>(bh->b_addr);
	/* 1024 inodes: 128 clear bytes, then the padding up to the block's end. */
	EXPECT_TRUE(std::all_of(map, map + 128, [](u8 b) { return b == 0; }));
	// The padding bits are set so that no search can hand out an inode number past the group's
	// 1024.
	EXPECT_TRUE(std::all_of(map + 128, map + 1024, [](u8 b) { return b == 0xFF; }));
	EXPECT_TRUE(buffer_test(bh, BH_ext4_verified));
	brelse(bh);
	/* Group 0 may not be flagged so. */
	auto *d0 = reinterpret_cast<ext4_disk_group_desc *>(desc_bh->b_addr);
	*d0 = {};
	d0->block_bitmap_lo = cpu_to_le32(3);
	d0->inode_bitmap_lo = cpu_to_le32(4);
	d0->inode_table_lo = cpu_to_le32(5);
	d0->flags = cpu_to_le16(EXT4_BG_INODE_UNINIT);
	printk_capture cap;
	EXPECT_EQ(ext4_read_inode_bitmap(&sb, 0), error_ptr<buffer_head>(-EFSCORRUPTED));
	EXPECT_TRUE(cap.contains("Inode bitmap for bg 0 marked uninitialized"));
	/* A bitmap outside the volume marks the group. */
	d0->flags = cpu_to_le16(0);
	// The volume has 4096 blocks, so 5000 lies past its end.
	d0->inode_bitmap_lo = cpu_to_le32(5000);
	EXPECT_EQ(ext4_read_inode_bitmap(&sb, 0), error_ptr<buffer_head>(-EFSCORRUPTED));
	EXPECT_TRUE(cap.contains("Invalid inode bitmap blk 5000 in block_group 0"));
	EXPECT_TRUE(test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &states[0].bb_state));
}

TEST_F(Ext4Marking, AnInodeBitmapFailingItsChecksumMarksTheGroup)
{
	auto *d0 = reinterpret_cast<ext4_disk_group_desc *>(desc_bh->b_addr);
	*d0 = {};
	d0->block_bitmap_lo = cpu_to_le32(3);
	d0->inode_bitmap_lo = cpu_to_le32(4);
	d0->inode_table_lo = cpu_to_le32(5);
	std::vector<u8> map(1024, 0);
	map[0] = 0x07;
	std::fill(map.begin() + 128, map.end(), 0xFF);
	fsdisk.write(4 * 1024, map.data(), 1024);
	// The block was written straight to the disk; cached copies have to go so that the next read
	// sees it.
	drop_caches();
	/* The stored checksum is of another bitmap. */
	ext4_inode_bitmap_csum_store(&s, d0, map.data());
	// The disk now holds 0x0F while the descriptor's checksum was taken over 0x07, a difference of
	// one inode bit.
	map[0] = 0x0F;
	fsdisk.write(4 * 1024, map.data(), 1024);
	printk_capture cap;
	EXPECT_EQ(ext4_read_inode_bitmap(&sb, 0), error_ptr<buffer_head>(-EFSBADCRC));
	EXPECT_TRUE(cap.contains("Corrupt inode bitmap - block_group = 0, inode_bitmap = 4"));
	EXPECT_TRUE(test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &states[0].bb_state));
	// The first failure marked the group, so this second read is refused with a different error,
	// -EFSCORRUPTED in place of -EFSBADCRC.
	EXPECT_EQ(ext4_read_inode_bitmap(&sb, 0), error_ptr<buffer_head>(-EFSCORRUPTED));
	/* With the right checksum the bitmap is read and verified. */
	states[0].bb_state = 0;
	// The block on disk stays as it is; only the checksum is brought in line with it, and the mark
	// was cleared so that the read is tried again.
	ext4_inode_bitmap_csum_store(&s, d0, map.data());
	buffer_head *bh = ext4_read_inode_bitmap(&sb, 0);
	ASSERT_FALSE(is_error_or_null(bh));
	EXPECT_EQ(reinterpret_cast<u8 *>(bh->b_addr)[0], 0x0F);
	EXPECT_TRUE(buffer_test(bh, BH_ext4_verified));
	brelse(bh);
}

} // namespace

namespace
{

/* Freeing an inode number: refused for a linked or reserved inode, a clear bit marks the group. */
TEST_F(Ext4Marking, FreeingAnInodeNumberChecksItFirst)
{
	// Two groups of 1024 inodes. Valid numbers for ordinary files are thus 11 to 2048, and inode
	// 1030 is in group 1, at index (1030 - 1) % 1024 = 5.
	es.inodes_count = cpu_to_le32(2048);
	s.first_ino = 11;
	s.inode_size = 256;
	s.inodes_per_block = 4;
	file->mode = S_IFREG | 0644;
	jbd2_journal_handle *h = ext4_journal_start_sb(&sb, EXT4_HT_MISC, 8);
	ASSERT_FALSE(is_error_or_null(h));
	printk_capture cap;
	/* Still linked: nothing happens. */
	file->ino = 1030;
	file->nlink = 1;
	ext4_free_inode(h, file);
	EXPECT_TRUE(cap.contains("inode #1030: nlink=1"));
	EXPECT_FALSE(test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &states[1].bb_state));
	EXPECT_FALSE(file->state & I_STATE_CLEARED) << "a refused free keeps the inode as it is";
	/* From here on each call is an eviction's: the in-memory state goes first, even when the
	 * number is refused. */
	static const bool es_caches = ext4_es_caches_create() == 0;
	// The caches are created once per process; the static keeps the result if the test is run
	// again.
	ASSERT_TRUE(es_caches);
	// A zeroed list head is not an empty list, so what the eviction walks has to be initialised
	// first.
	INIT_LIST_HEAD(&file->writeback_wait_link);
	ei->i_prealloc_root = RB_ROOT;
	ext4_es_tree_reset(file);
	file->nlink = 0;
	// 5 is below the first ordinary inode and 2049 is one past the last, so both ends of the range
	// are tried.
	for (u64 ino : {5ull, 2049ull}) {
		cap.clear();
		file->ino = ino;
		// Set again in each round, because the previous free left the inode in the cleared state.
		file->state = I_STATE_FREEING;
		ext4_free_inode(h, file);
		EXPECT_TRUE(cap.contains("reserved or nonexistent inode " + std::to_string(ino)));
		EXPECT_TRUE(file->state & I_STATE_CLEARED) << ino;
	}
	/* Group 1's inodes were never handed out: the bit is clear already. */
	cap.clear();
	file->ino = 1030;
	file->state = I_STATE_FREEING;
	ext4_free_inode(h, file);
	EXPECT_TRUE(cap.contains("bit already cleared for inode 1030"));
	// This bit was still clear after the refused free of the linked inode above; an inconsistent
	// bitmap sets it, a refused argument does not.
	EXPECT_TRUE(test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &states[1].bb_state));
	EXPECT_EQ(ext4_journal_stop(h), 0);
}

TEST_F(Ext4Marking, AnInodeItsSlotCannotHoldIsNotWritten)
{
	s.inode_size = 256;
	s.inodes_per_block = 4;
	file->ino = 1030;
	file->nlink = 1;
	file->blocks = 8;
	ei->i_extra_isize = 32;
	jbd2_journal_handle *h = ext4_journal_start_sb(&sb, EXT4_HT_MISC, 8);
	ASSERT_FALSE(is_error_or_null(h));
	// Each row turns one bad value on and off again, so that a refusal can be put down to that
	// value alone.
	struct row {
		const char *what;
		std::function<void(bool)> set;
	} rows[] = {
	    {"a block count past 32 bits without huge files",
	     [&](bool on) { file->blocks = on ? 1ull << 32 : 8; }},
	    {"a project id without the project feature",
	     [&](bool on) { ei->i_projid = on ? 7 : 0; }},
	};
	for (const row &r : rows) {
		buffer_head *bh = fs_block(2053);
		ASSERT_EQ(ext4_journal_get_write_access(h, &sb, bh, EXT4_TRIGGER_NONE), 0);
		u8 *slot = reinterpret_cast<u8 *>(bh->b_addr) + 256;
		// A recognisable fill, so that even a partly written inode would show up in the comparison
		// with before.
		memset(slot, 0xA5, 256);
		std::vector<u8> before(slot, slot + 256);
		r.set(true);
		printk_capture cap;
		// The update uses up the reference held in iloc, on refusal as on success. Both calls
		// therefore take one beforehand, and the last __brelse() drops the one from fs_block().
		buffer_get(bh);
		ext4_iloc iloc = {bh, 256, 1};
		EXPECT_EQ(ext4_do_update_inode(h, file, &iloc), -EUCLEAN) << r.what;
		EXPECT_TRUE(cap.contains("corrupted inode contents")) << r.what;
		EXPECT_EQ(memcmp(slot, before.data(), 256), 0) << r.what;
		r.set(false);
		buffer_get(bh);
		iloc = {bh, 256, 1};
		// The same inode with the value put back is accepted and reaches the slot.
		EXPECT_EQ(ext4_do_update_inode(h, file, &iloc), 0) << r.what;
		EXPECT_EQ(le16_to_cpu(reinterpret_cast<ext4_disk_inode *>(slot)->mode),
			  S_IFREG | 0644)
		    << r.what;
		__brelse(bh);
	}
	EXPECT_EQ(ext4_journal_stop(h), 0);
}

} // namespace
