/*
 * ext4 on the host over writable volumes that mke2fs makes at the start (no
 * journal; patched with debugfs where a test needs a fault): requests for
 * the goal alone, a buddy that offers a metadata block, scans broken off
 * after too many extents, a locality group's list trimmed, the inode goal;
 * the extent tree of /f as blocks are mapped into it (growth to depth 1, a
 * leaf split, merging up to the longest extent, writes into unwritten
 * extents, truncation back to an empty root); a failed write past the size,
 * delayed reservations given back by truncation, a long delayed run mapped in
 * pieces of 2048 blocks, a run write-back cannot place given up, and the link
 * limit.
 */
#include "../buffer_test_fixture.h"
#include "../vfs_names_fixture.h"
#include "../../lib/printk_capture.h"

#include "ext4.h"
#include "ext4_image_dir.h"

#include <asm/current.h>
#include <norva/dev_number.h>
#include <norva/sched.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/mbcache.h>
#include <norva/mount_calls.h>
#include <norva/open.h>
#include <norva/slab.h>
#include <norva/file.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern "C" int ext4_init_fs(void);

namespace
{

/* 3000 dirty 1 KiB blocks (750 pages) stay in the page cache until write-back. */
const bool more_page_memory = (names_fixture_pages = 2048, true);

std::string work_dir()
{
	return ext4_images::work_dir("ext4_alloc_test");
}

/* mke2fs's options for the volumes of most tests: no journal, two groups of 8192 blocks. */
const std::string plain_geometry = "-b 4096 -g 8192 -O ^has_journal,^metadata_csum,^flex_bg,"
				   "^resize_inode -E lazy_itable_init=0";

/* A fresh 64 MiB image with /f, then the debugfs commands given (one a line), or "".
 * debugfs's setb and freeb change bitmaps only: the commands set the counts to match. */
std::string make_image(const std::string &debugfs_cmds, const std::string &geometry,
		       const std::string &size = "64M")
{
	std::string dir = work_dir(), img = dir + "/alloc.img";
	std::string script = "set -e; rm -f " + img + "; mkdir -p " + dir + "/tree; : > " + dir +
			     "/tree/f; mke2fs -q -F -t ext4 -I 256 -m 0 " + geometry + " -d " +
			     dir + "/tree " + img + " " + size + "; truncate -s 64M " + img;
	/* The commands may use $free0 and $free1, the groups' free counts before them. */
	if (!debugfs_cmds.empty())
		script +=
		    "; free0=$(dumpe2fs " + img +
		    " 2>/dev/null | awk '/^Group 0:/{g=1} g && /free blocks,/{print $1; exit}')"
		    "; free1=$(dumpe2fs " +
		    img +
		    " 2>/dev/null | awk '/^Group 1:/{g=1} g && /free blocks,/{print $1; exit}')" +
		    "; debugfs -w -f - " + img + " <<EOF\n" + debugfs_cmds + "\nEOF\n";
	if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
		return "";
	return img;
}

struct Ext4Alloc : Names {
	buffer_disk d;
	bool mounted = false;
	inode *file = nullptr;
	ext4_fs_info *s = nullptr;

	void SetUp() override
	{
		buffer_disk::start_once();
		Names::SetUp();
		static bool started;
		if (!started) {
			mb_cache_startup();
			ASSERT_EQ(jbd2_component_init(), 0); /* handle records */
			ASSERT_EQ(ext4_init_fs(), 0);
			started = true;
		}
	}
	void TearDown() override
	{
		if (file)
			iput(file);
		if (mounted)
			(void)umount("a");
		task_work_run_pending();
		host_rcu_quiescent();
		if (d.disk) {
			buffer_lru_invalidate_all();
			truncate_inode_pages(d.mapping(), 0);
			if (disk_state_test(d.disk, DISK_ST_ADDED))
				del_gendisk(d.disk);
			put_disk(d.disk);
			d.disk = nullptr;
		}
		Names::TearDown();
	}
	/* Makes the image, mounts it writable and holds /f. */
	void mount_volume(const std::string &debugfs_cmds = "",
			  const std::string &geometry = plain_geometry,
			  const std::string &options = "", const std::string &size = "64M")
	{
		std::string img = make_image(debugfs_cmds, geometry, size);
		ASSERT_FALSE(img.empty()) << "mke2fs or debugfs failed";
		std::ifstream f(img, std::ios::binary);
		std::vector<u8> bytes((std::istreambuf_iterator<char>(f)),
				      std::istreambuf_iterator<char>());
		d.make(bytes.size(), 12);
		d.image = bytes;
		ASSERT_EQ(mkdir("a"), 0);
		ASSERT_EQ(mknod("node", MODE_BLOCK | 0600, dev_encode32(d.whole()->devnum)), 0);
		path where;
		ASSERT_EQ(lookup("a", &where), 0);
		/* No lazy initialisation: the host has no threads for it. */
		std::string opts = "noinit_itable,no_prefetch_block_bitmaps" + options;
		int err = mount_at_path("node", &where, "ext4", 0, opts.data());
		path_put(&where);
		ASSERT_EQ(err, 0);
		mounted = true;
		file = inode_at("a/f");
		ASSERT_NE(file, nullptr);
		s = EXT4_SB(file->sb);
	}
	/* One request through the allocator under a handle of its own. */
	u64 allocate(u64 goal, u32 len, u32 flags, int *err, u32 *got = nullptr)
	{
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 4);
		EXPECT_FALSE(is_error_ptr(h));
		ext4_alloc_request ar = {};
		ar.inode = file;
		ar.len = len;
		ar.goal = goal;
		ar.flags = flags;
		u64 block = ext4_mb_allocate(h, &ar, err);
		if (got)
			*got = ar.len;
		EXPECT_EQ(ext4_journal_stop(h), 0);
		return block;
	}
	/* Maps [lblk, lblk + len) of /f under a handle of its own; the mapped length. */
	int map(u32 lblk, u32 len, unsigned flags, ext4_map_request *out = nullptr)
	{
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MAP_BLOCKS, 16);
		ext4_map_request m = {};
		m.m_lblk = lblk;
		m.m_len = len;
		int ret = ext4_map_blocks(h, file, &m, flags);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		if (out)
			*out = m;
		return ret;
	}
	const ext4_disk_extent_header *root() const
	{
		return reinterpret_cast<const ext4_disk_extent_header *>(EXT4_I(file)->i_data);
	}
	int free_run(u64 block, u32 count) { return free_run_flags(block, count, 0); }
	int free_run_flags(u64 block, u32 count, unsigned flags)
	{
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 4);
		int err = ext4_free_blocks(h, file, nullptr, block, count, flags);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		return err;
	}
};

/*
 * During fast-commit replay the allocator takes one cluster at a time from the on-disk bitmap
 * (replay marks blocks there without the buddy): a goal before the data or past the volume
 * starts at the first data block, metadata is never handed out, and a block replay marked
 * used meanwhile is passed over.
 */
TEST_F(Ext4Alloc, ReplayAllocationFollowsTheOnDiskBitmap)
{
	mount_volume();
	s->mount_state |= EXT4_STATE_FC_REPLAY;
	int err = 0;
	u32 got = 0;
	u64 first = allocate(0, 8, 0, &err, &got);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(got, 1u);
	EXPECT_TRUE(ext4_block_range_valid(file->sb, nullptr, first, 1)) << first;
	ext4_mb_mark_bb(file->sb, first + 1, 1, true);
	EXPECT_EQ(allocate(first, 1, 0, &err), first + 2);
	EXPECT_EQ(allocate(s->blocks_count + 5, 1, 0, &err), first + 3);
	EXPECT_EQ(err, 0);
	s->mount_state &= ~EXT4_STATE_FC_REPLAY;
}

/* Group records come from the cache of the volume's block size, sized for its orders. */
TEST_F(Ext4Alloc, GroupRecordsComeFromTheBlockSizeCache)
{
	mount_volume();
	kmem_cache *c = ext4_groupinfo_cache(12);
	ASSERT_NE(c, nullptr);
	u32 need = u32(offsetof(ext4_group_state, bb_counters) + 14 * sizeof(s32));
	EXPECT_GE(kmem_cache_size(c), need);
	EXPECT_LT(kmem_cache_size(c), u32(sizeof(ext4_group_state))) << "orders 0-13 only";
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_group_state *grp = ext4_group_state_lookup(file->sb, g);
		ASSERT_NE(grp, nullptr);
		EXPECT_EQ(grp->bb_group, g);
	}
	EXPECT_EQ(ext4_group_state_lookup(file->sb, s->groups_count), nullptr);
	/* Block sizes outside 1 KiB to 128 KiB have no cache. */
	EXPECT_EQ(ext4_groupinfo_create_slab(9), -EINVAL);
	EXPECT_EQ(ext4_groupinfo_create_slab(18), -EINVAL);
	EXPECT_EQ(ext4_groupinfo_create_slab(12), 0);
	EXPECT_EQ(ext4_groupinfo_cache(12), c) << "made once";
}

TEST_F(Ext4Alloc, AGoalOnlyRequestGetsItsGoalOrNothing)
{
	mount_volume();
	/* Group 1's first data block lies past its bitmaps and inode table. */
	u64 goal = 8192 + 2 + s->itb_per_group + 100;
	int err;
	u32 got;
	EXPECT_EQ(allocate(goal, 4, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err, &got),
		  goal);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(got, 4u);
	u64 free_before = s->free_clusters;
	/* The same place again: used now, and nothing else will do. */
	EXPECT_EQ(allocate(goal + 2, 4, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), 0u);
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(s->free_clusters, free_before);
	/* Without the flag the request is served elsewhere. */
	u64 other = allocate(goal + 2, 4, ALLOC_HINT_NO_PREALLOC, &err);
	EXPECT_EQ(err, 0);
	EXPECT_NE(other, 0u);
	EXPECT_TRUE(other + 4 <= goal || other >= goal + 4) << other;
	EXPECT_EQ(free_run(goal, 4), 0);
	EXPECT_EQ(free_run(other, 4), 0);
	EXPECT_EQ(s->free_clusters, free_before + 4);
	/* Freeing in a group whose bitmap is marked bad changes nothing. */
	u64 taken = allocate(goal, 2, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err);
	ASSERT_EQ(taken, goal);
	set_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &ext4_group_state_lookup(file->sb, 1)->bb_state);
	u64 free_now = s->free_clusters;
	EXPECT_EQ(free_run(goal, 2), 0);
	EXPECT_EQ(s->free_clusters, free_now);
	clear_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &ext4_group_state_lookup(file->sb, 1)->bb_state);
	EXPECT_EQ(allocate(goal, 1, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), 0u)
	    << "still used";
	EXPECT_EQ(err, -ENOSPC);
}

/*
 * Group 1's backup super block marked free on disk (bitmap and counters
 * agree): the buddy offers it, the allocator refuses to hand out metadata,
 * reports the volume and keeps the block used.
 */
TEST_F(Ext4Alloc, ABuddyOfferingMetadataIsRefused)
{
	mount_volume("freeb 8192\nset_bg 1 free_blocks_count $((free1 + 1))\n"
		     "ssv free_blocks_count $((free0 + free1 + 1))");
	printk_capture cap;
	int err;
	EXPECT_EQ(allocate(8192, 1, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), 0u);
	EXPECT_EQ(err, -EUCLEAN);
	EXPECT_TRUE(cap.contains("Allocating blocks 8192-8193 which overlap fs metadata"))
	    << cap.text();
	EXPECT_TRUE(s->mount_state & EXT4_STATE_ERROR);
	/* Not offered again. */
	cap.clear();
	EXPECT_EQ(allocate(8192, 1, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), 0u);
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_FALSE(cap.contains("overlap fs metadata"));
}

/*
 * Group 1 holds only one-block holes (every other block of a run used):
 * an 8-block request finds more than mb_max_to_scan (200) extents, none long
 * enough, and the scan breaks off; the request is still served.
 */
TEST_F(Ext4Alloc, AScanOfTooManyShortExtentsBreaks)
{
	/* Group 0 full; group 1 free only at every other block of 1000 from its block 1000 on. */
	std::string cmds = "setb 0 8192\nsetb 8192 8192\nset_bg 0 free_blocks_count 0\n"
			   "set_bg 1 free_blocks_count 500\nssv free_blocks_count 500";
	for (u32 k = 0; k < 500; k++)
		cmds += "\nfreeb " + std::to_string(8192 + 1000 + 2 * k);
	mount_volume(cmds);
	s->mb_stats = 1;
	memset(&s->mb_st, 0, sizeof(s->mb_st));
	int err;
	u32 got;
	u64 block = allocate(0, 8, ALLOC_HINT_NO_PREALLOC | ALLOC_HINT_DATA, &err, &got);
	EXPECT_EQ(err, 0);
	EXPECT_GE(s->mb_st.breaks, 1u);
	EXPECT_GT(s->mb_st.ex_scanned, s->mb_max_to_scan);
	EXPECT_EQ(got, 1u);
	EXPECT_GE(block, 8192u + 1000);
	EXPECT_LT(block, 8192u + 2000);
	EXPECT_EQ((block - 8192 - 1000) % 2, 0u);
}

/* The inode goal places a new inode at that number; one above the inode count is ignored. */
TEST_F(Ext4Alloc, TheInodeGoalWithinTheCountIsTakenAboveItIgnored)
{
	mount_volume();
	u32 count = le32_to_cpu(s->es->inodes_count);
	struct row {
		const char *name;
		u32 goal;
		u64 expect; /* 0: anywhere but at the goal */
	} rows[] = {
	    {"a/in-group-1", s->inodes_per_group + 7, s->inodes_per_group + 7},
	    {"a/above", count + 1, 0},
	    {"a/far-above", 0xFFFFFFF0u, 0},
	};
	for (const row &r : rows) {
		s->inode_goal = r.goal;
		ASSERT_EQ(mknod(r.name), 0) << r.name;
		inode *i = inode_at(r.name);
		ASSERT_NE(i, nullptr);
		if (r.expect)
			EXPECT_EQ(i->ino, r.expect) << r.name;
		else
			EXPECT_TRUE(i->ino > 11 && i->ino <= count) << r.name << " " << i->ino;
		iput(i);
	}
	s->inode_goal = 0;
}

/*
 * One-block extents two blocks apart: four fit in the inode, the fifth moves
 * them to a leaf (depth 1); a full leaf (340 entries of 4 KiB) splits into two
 * under the root. Truncation to 0 leaves an empty root at depth 0.
 */
TEST_F(Ext4Alloc, TheTreeDeepensSplitsAndEmptiesAgain)
{
	mount_volume();
	auto depth = [&] { return le16_to_cpu(root()->eh_depth); };
	auto entries = [&] { return le16_to_cpu(root()->eh_entries); };
	for (u32 k = 0; k < 4; k++)
		ASSERT_EQ(map(2 * k, 1, EXT4_GET_BLOCKS_CREATE), 1);
	EXPECT_EQ(depth(), 0);
	EXPECT_EQ(entries(), 4);
	ASSERT_EQ(map(8, 1, EXT4_GET_BLOCKS_CREATE), 1);
	EXPECT_EQ(depth(), 1);
	EXPECT_EQ(entries(), 1);
	for (u32 k = 5; k < 340; k++)
		ASSERT_EQ(map(2 * k, 1, EXT4_GET_BLOCKS_CREATE), 1) << k;
	EXPECT_EQ(entries(), 1) << "340 entries fill one leaf";
	ASSERT_EQ(map(680, 1, EXT4_GET_BLOCKS_CREATE), 1);
	EXPECT_EQ(depth(), 1);
	EXPECT_EQ(entries(), 2) << "the 341st splits the leaf";
	/* Every block still maps, alone. */
	for (u32 k = 0; k <= 340; k += 17) {
		ext4_map_request m;
		EXPECT_EQ(map(2 * k, 2, 0, &m), 1) << k;
		EXPECT_EQ(map(2 * k + 1, 1, 0), 0) << k;
	}
	u64 free_before = s->free_clusters;
	file->size = 2 * 341 * 4096;
	EXT4_I(file)->i_disksize = file->size;
	file->size = 0;
	EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
	EXPECT_EQ(depth(), 0);
	EXPECT_EQ(entries(), 0);
	EXPECT_EQ(file->blocks, 0u);
	EXPECT_EQ(s->free_clusters, free_before + 341 + 2) << "data and both leaves";
}

/*
 * Insertion merges on both sides: a run that fills the gap between two extents that continue
 * it on disk joins both into one, and a run ending where the next extent starts grows that
 * extent back (its first key, and the root's, become the run's).
 */
TEST_F(Ext4Alloc, InsertedRunsJoinTheNeighboursTheyContinue)
{
	mount_volume();
	u64 x = 8192 + 2 + s->itb_per_group + 100;
	int err;
	ASSERT_EQ(allocate(x, 24, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), x);
	u64 free_before = s->free_clusters;
	auto insert = [&](u32 lblk, u64 pblk, u32 len) {
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 16);
		down_write(&EXT4_I(file)->i_data_sem);
		int ret = ext4_ext_insert_range(h, file, lblk, pblk, len);
		up_write(&EXT4_I(file)->i_data_sem);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		file->blocks += u64(len) << 3;
		return ret;
	};
	auto *ex = reinterpret_cast<const ext4_disk_extent *>(root() + 1);
	auto extent = [&](unsigned k) {
		return std::to_string(le32_to_cpu(ex[k].ee_block)) + "+" +
		       std::to_string(le16_to_cpu(ex[k].ee_len)) + "@" +
		       std::to_string(le32_to_cpu(ex[k].ee_start_lo) - x);
	};
	ASSERT_EQ(insert(8, x + 8, 4), 0);
	ASSERT_EQ(insert(0, x, 4), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 2);
	ASSERT_EQ(insert(4, x + 4, 4), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 1) << "the gap filled joins both";
	EXPECT_EQ(extent(0), "0+12@0");
	ASSERT_EQ(insert(20, x + 20, 4), 0);
	ASSERT_EQ(insert(16, x + 16, 4), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 2) << "grown back, not a new entry";
	EXPECT_EQ(extent(1), "16+8@16");
	/* Not continued on disk: a separate entry. */
	ASSERT_EQ(insert(13, x + 14, 1), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 3);
	EXPECT_EQ(extent(1), "13+1@14");
	file->size = EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
	EXPECT_EQ(s->free_clusters, free_before + 12 + 8 + 1);
	EXPECT_EQ(file->blocks, 0u);
}

/* A leaf below the root without entries is damage: mapping reports it and fails. */
TEST_F(Ext4Alloc, AnEmptyLeafBelowTheRootIsABadExtentAddress)
{
	mount_volume();
	for (u32 k = 0; k < 5; k++)
		ASSERT_EQ(map(2 * k, 1, EXT4_GET_BLOCKS_CREATE), 1);
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 1);
	auto *ix = reinterpret_cast<const ext4_disk_extent_index *>(root() + 1);
	u64 leaf = le32_to_cpu(ix->ei_leaf_lo);
	buffer_head *bh = ext4_sb_bread(file->sb, leaf, 0);
	ASSERT_FALSE(is_error_or_null(bh));
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
	ASSERT_EQ(le16_to_cpu(eh->eh_entries), 5);
	eh->eh_entries = {};
	/* The tree itself, not what the extent-status cache remembers of it. */
	down_write(&EXT4_I(file)->i_data_sem);
	ext4_es_drop_range(file, 0, 0xFFFFFFFFu);
	up_write(&EXT4_I(file)->i_data_sem);
	{
		printk_capture cap;
		EXPECT_EQ(map(4, 1, 0), -EFSCORRUPTED);
		EXPECT_NE(cap.text().find("bad extent address lblock: 4, depth: 1 pblock"),
			  std::string::npos)
		    << cap.text();
	}
	eh->eh_entries = cpu_to_le16(5);
	brelse(bh);
	EXPECT_EQ(map(4, 1, 0), 1);
}

/*
 * Writes into unwritten extents: the first 8 blocks of a 100-block one that
 * follows a written 10-block extent move to the written side (the neighbour
 * grows to 18, the unwritten one shrinks to 92); one block in the middle of
 * a 4-block one zeroes the other three on disk and the whole extent becomes
 * written.
 */
TEST_F(Ext4Alloc, WritesIntoUnwrittenExtentsTransferOrZero)
{
	mount_volume();
	file->size = EXT4_I(file)->i_disksize = 1024 * 4096;
	ext4_map_request m;
	ASSERT_EQ(map(0, 10, EXT4_GET_BLOCKS_CREATE, &m), 10);
	u64 first = m.m_pblk;
	ASSERT_EQ(map(10, 100, EXT4_GET_BLOCKS_CREATE_UNWRIT, &m), 100);
	ASSERT_EQ(m.m_pblk, first + 10) << "the unwritten run follows on disk";
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 2);
	ASSERT_EQ(map(10, 8, EXT4_GET_BLOCKS_CREATE, &m), 8);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 2);
	EXPECT_EQ(map(0, 200, 0, &m), 18);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN);
	EXPECT_EQ(m.m_pblk, first);
	EXPECT_EQ(map(18, 200, 0, &m), 92);
	EXPECT_TRUE(m.m_flags & EXT4_MAP_UNWRITTEN);
	EXPECT_EQ(m.m_pblk, first + 18);

	ASSERT_EQ(map(300, 4, EXT4_GET_BLOCKS_CREATE_UNWRIT, &m), 4);
	u64 p = m.m_pblk;
	/* Old contents of the four blocks on disk, which the zeroing must replace. */
	memset(d.image.data() + p * 4096, 0xAA, 4 * 4096);
	ASSERT_EQ(map(301, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	EXPECT_EQ(map(300, 4, 0, &m), 4);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN) << "one written extent";
	for (u32 k : {0u, 2u, 3u}) {
		const u8 *b = d.image.data() + (p + k) * 4096;
		EXPECT_TRUE(b[0] == 0 && b[4095] == 0 && !memcmp(b, b + 1, 4095)) << k;
	}
	EXPECT_EQ(d.image[(p + 1) * 4096], 0xAA) << "the written block is the caller's";
	file->size = EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
}

/*
 * On a full volume a completed write into a preallocated extent cannot split it: zeroes on
 * disk stand in for the split and the whole extent becomes written. Another write into the
 * same extent has sent its data already (its folio is still under write-back, waiting for its
 * own conversion): that block keeps its data; every other block outside the written range is
 * zeroed.
 */
TEST_F(Ext4Alloc, AConversionThatCannotSplitKeepsDataAnotherWriteSent)
{
	mount_volume("", plain_geometry, ",dioread_nolock");
	file->size = EXT4_I(file)->i_disksize = 1024 * 4096;
	ext4_map_request m;
	ASSERT_EQ(map(0, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ASSERT_EQ(map(10, 100, EXT4_GET_BLOCKS_CREATE_UNWRIT, &m), 100);
	u64 pu = m.m_pblk;
	ASSERT_EQ(map(200, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ASSERT_EQ(map(300, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 4) << "the root is full: a split needs a leaf";
	int err = 0;
	while (allocate(0, 8192, ALLOC_USE_RESERVED | ALLOC_HINT_NO_PREALLOC, &err))
		;
	ASSERT_EQ(s->free_clusters, 0u);
	memset(d.image.data() + pu * 4096, 0xAA, 100 * 4096);
	/* Logical 70 was written by another write-back: sent, on disk, not converted yet. */
	memset(d.image.data() + (pu + 60) * 4096, 0xBB, 4096);
	folio *other =
	    __filemap_get_folio_mpol(file->mapping, 70, GETF_LOCK | GETF_CREATE, GFP_NOFS, nullptr);
	ASSERT_FALSE(is_error_or_null(other));
	buffer_head *bh = buffer_create_empty_ring(other, 4096, 0);
	ASSERT_NE(bh, nullptr);
	bh->b_blocknr = pu + 60;
	buffer_set(bh, BH_mapped);
	buffer_set(bh, BH_uptodate);
	__folio_start_writeback(other, false);
	folio_unlock(other);
	/* This write's blocks, logical 30-34, are on disk and complete now. */
	memset(d.image.data() + (pu + 20) * 4096, 0xCC, 5 * 4096);
	EXPECT_EQ(ext4_convert_unwritten_extents(nullptr, file, 30 * 4096, 5 * 4096, nullptr), 0);
	EXPECT_EQ(map(10, 100, 0, &m), 100);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN) << "zeroed in place of a split";
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 4);
	for (u32 k = 0; k < 100; k++) {
		const u8 *b = d.image.data() + (pu + k) * 4096;
		u8 want = k == 60 ? 0xBB : (k >= 20 && k < 25) ? 0xCC : 0;
		ASSERT_TRUE(b[0] == want && !memcmp(b, b + 1, 4095)) << "logical " << 10 + k;
	}
	folio_lock(other);
	folio_end_writeback(other);
	folio_unlock(other);
	folio_put(other);
	file->size = EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
}

/*
 * Small files share the volume's locality group. With free space only in
 * 20-block holes every 15-block request gets a 20-block preallocation with 5
 * left: the ninth such record in one list trims it back to five, the unused
 * space of the four dropped going back to the buddy.
 */
TEST_F(Ext4Alloc, ALocalityGroupListOfNineIsTrimmedToFive)
{
	/* 40 holes: the reserve kept for the super user (327 clusters here) must stay free. */
	std::string cmds = "setb 0 8192\nsetb 8192 8192\nset_bg 0 free_blocks_count 0\n"
			   "set_bg 1 free_blocks_count 800\nssv free_blocks_count 800";
	for (u32 k = 0; k < 40; k++)
		cmds += "\nfreeb " + std::to_string(8192 + 1000 + 64 * k) + " 20";
	mount_volume(cmds);
	ASSERT_NE(s->mb_locality_group, nullptr);
	auto listed = [&] {
		u32 n = 0;
		for (list_head &l : s->mb_locality_group->lg_prealloc_list) {
			ext4_prealloc_space *pa;
			list_for_each_entry(pa, &l, pa_lg_link) n += !pa->pa_deleted;
		}
		return n;
	};
	std::vector<u32> counts;
	std::vector<u64> blocks;
	for (int k = 0; k < 9; k++) {
		int err;
		u32 got;
		blocks.push_back(allocate(0, 15, ALLOC_HINT_DATA, &err, &got));
		EXPECT_EQ(err, 0) << k;
		EXPECT_EQ(got, 15u) << k;
		counts.push_back(listed());
	}
	EXPECT_EQ(counts, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 5}));
	for (u64 b : blocks)
		EXPECT_EQ((b - 8192 - 1000) % 64, 0u) << b;
	/* Of the 800 free clusters 135 are used; the five kept hold 25; the rest is free. */
	EXPECT_EQ(ext4_group_state_lookup(file->sb, 1)->bb_free, 800 - 135 - 25);
}

/*
 * Without delayed allocation a write maps its folio's blocks before copying.
 * 1 KiB blocks, three free: 100 bytes take one; a 4 KiB write beyond them
 * gets two blocks of its folio and fails on the third, leaving the old size
 * and no blocks beyond it (the two given back).
 */
TEST_F(Ext4Alloc, AFailedWriteLeavesTheOldSizeAndNoBlocksBeyond)
{
	std::string cmds = "setb 1 65535\nssv free_blocks_count 3\nfreeb 40001 3";
	for (u32 g = 0; g < 8; g++)
		cmds +=
		    "\nset_bg " + std::to_string(g) + " free_blocks_count " + (g == 4 ? "3" : "0");
	mount_volume(cmds,
		     "-b 1024 -g 8192 -O ^has_journal,^metadata_csum,^flex_bg,^resize_inode "
		     "-E lazy_itable_init=0",
		     ",nodelalloc");
	s->reserved_clusters = 0; /* the "reserved_clusters" setting: all three usable */
	ASSERT_EQ(s->free_clusters, 3u);
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	path_put(&p);
	ASSERT_FALSE(is_error_ptr(f));
	static char data[4096];
	memset(data, 'w', sizeof(data));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, data, 100, &pos), 100);
	EXPECT_EQ(file->size, 100);
	EXPECT_EQ(file->blocks, 2u);
	EXPECT_EQ(s->free_clusters, 2u);
	pos = 4096;
	EXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), -ENOSPC);
	EXPECT_EQ(file->size, 100);
	EXPECT_EQ(EXT4_I(file)->i_disksize, 100);
	EXPECT_EQ(file->blocks, 2u) << "no blocks beyond the size";
	EXPECT_EQ(s->free_clusters, 2u);
	for (u32 b = 1; b < 8; b++)
		EXPECT_EQ(map(b, 1, 0), 0) << b;
	fput(f);
	task_work_run_pending();
}

/* A file takes 65000 links; the next is refused with EMLINK and changes nothing. */
TEST_F(Ext4Alloc, SixtyFiveThousandLinksThenEmlink)
{
	mount_volume();
	ASSERT_EQ(mkdir("a/l"), 0);
	int failed = 0;
	for (u32 k = 1; k < 65000; k++)
		failed += link("a/f", ("a/l/" + std::to_string(k)).c_str()) != 0;
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(file->nlink, 65000u);
	EXPECT_EQ(link("a/f", "a/l/one-more"), -EMLINK);
	EXPECT_EQ(file->nlink, 65000u);
	inode *gone = inode_at("a/l/one-more");
	EXPECT_EQ(gone, nullptr);
	if (gone)
		iput(gone);
	EXPECT_EQ(unlink("a/l/64999"), 0);
	EXPECT_EQ(link("a/f", "a/l/one-more"), 0);
}

/*
 * 1 KiB blocks with every group's metadata in group 0 and no backups, so
 * that 34816 blocks mapped in pieces of 1024 lie end to end on disk: the
 * pieces merge into one extent until it holds 32768 blocks, the rest starts
 * a second one right after it.
 */
TEST_F(Ext4Alloc, ExtentsMergeUpTo32768Blocks)
{
	mount_volume("", "-b 1024 -O ^has_journal,^metadata_csum,^resize_inode,sparse_super2 "
			 "-E lazy_itable_init=0,num_backup_sb=0");
	ext4_map_request m;
	u64 first = 0;
	for (u32 k = 0; k < 34; k++) {
		ASSERT_EQ(map(k * 1024, 1024, EXT4_GET_BLOCKS_CREATE, &m), 1024) << k;
		if (!k)
			first = m.m_pblk;
		ASSERT_EQ(m.m_pblk, first + k * 1024) << "end to end on disk";
	}
	/* The tree itself (the extent-status cache may join the two). */
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 2);
	auto *ex = reinterpret_cast<const ext4_disk_extent *>(root() + 1);
	EXPECT_EQ(le32_to_cpu(ex[0].ee_block), 0u);
	EXPECT_EQ(le16_to_cpu(ex[0].ee_len), 32768u) << "written, 32768 long";
	EXPECT_EQ(le32_to_cpu(ex[1].ee_block), 32768u);
	EXPECT_EQ(le16_to_cpu(ex[1].ee_len), 2048u);
	EXPECT_EQ(map(32768, 40000, 0, &m), 2048);
	EXPECT_EQ(m.m_pblk, first + 32768);
	file->size = EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
}

/* Delayed data reserves a cluster a block; truncation gives the reservations back. */
TEST_F(Ext4Alloc, TruncatingDelayedDataReturnsItsReservations)
{
	mount_volume();
	ASSERT_EQ(s->mount_opt & EXT4_OPT_DELALLOC, EXT4_OPT_DELALLOC);
	u64 dirty = s->dirty_clusters, free_before = s->free_clusters;
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	static char data[3 * 4096];
	memset(data, 'd', sizeof(data));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), long(sizeof(data)));
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 3u);
	EXPECT_EQ(s->dirty_clusters, dirty + 3);
	EXPECT_EQ(file->blocks, 0u) << "nothing allocated yet";
	/* Cut to one block: that block stays reserved or (written back by the truncation)
	 * allocated; the other two reservations are returned. */
	EXPECT_EQ(truncate_path(&p, 4096), 0);
	u32 reserved = EXT4_I(file)->i_reserved_clusters;
	EXPECT_EQ(reserved + file->blocks / 8, 1u);
	EXPECT_EQ(s->dirty_clusters, dirty + reserved);
	EXPECT_EQ(s->free_clusters, free_before - (1 - reserved));
	EXPECT_EQ(truncate_path(&p, 0), 0);
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 0u);
	EXPECT_EQ(s->dirty_clusters, dirty);
	EXPECT_EQ(s->free_clusters, free_before);
	path_put(&p);
	fput(f);
	task_work_run_pending();
}

/*
 * 3000 dirty delayed blocks in a row (1 KiB blocks, so that 750 pages hold them) are
 * allocated at write-back in two calls, 2048 blocks and then 952, each under a handle of its
 * own; on a fresh volume the second lies right after the first.
 */
TEST_F(Ext4Alloc, ThreeThousandDelayedBlocksAreMappedAs2048And952)
{
	mount_volume("", "-b 1024 -O ^has_journal,^metadata_csum,^resize_inode "
			 "-E lazy_itable_init=0");
	ASSERT_EQ(s->mount_opt & EXT4_OPT_DELALLOC, EXT4_OPT_DELALLOC);
	EXPECT_NE(ext4_groupinfo_cache(10), nullptr) << "1 KiB blocks: ext4_groupinfo_1k";
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	std::vector<char> data(3000 * 1024);
	for (size_t k = 0; k < data.size(); k++)
		data[k] = char(k * 7 + 3);
	s64 pos = 0;
	while (size_t(pos) < data.size()) {
		long n = kernel_write(f, data.data() + pos, data.size() - size_t(pos), &pos);
		ASSERT_GT(n, 0) << "at " << pos;
	}
	ASSERT_EQ(EXT4_I(file)->i_reserved_clusters, 3000u);
	ASSERT_EQ(file->blocks, 0u) << "nothing allocated before write-back";
	/* Every allocation call counts one request. */
	s->mb_stats = 1;
	u32 reqs = s->mb_st.reqs, allocated = s->mb_st.allocated;
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	s->mb_stats = 0;
	EXPECT_EQ(s->mb_st.reqs - reqs, 2u) << "2048 + 952: two calls";
	EXPECT_GE(s->mb_st.allocated - allocated, 3000u);
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 0u);
	EXPECT_EQ(file->blocks, 3000u * 2);
	ext4_map_request m;
	ASSERT_EQ(map(0, 2048, 0, &m), 2048);
	u64 first = m.m_pblk;
	ASSERT_EQ(map(2048, 952, 0, &m), 952);
	EXPECT_EQ(m.m_pblk, first + 2048) << "the second run follows the first";
	EXPECT_EQ(map(3000, 10, 0, &m), 0) << "nothing past the data";
	path_put(&p);
	fput(f);
	task_work_run_pending();
}

/*
 * Cyclic write-back starting at index 4 with a budget of six pages writes pages 4-7, wraps once
 * to write 0-1, and saves index 2, where it stopped; pages 2-3 stay dirty for the next run.
 */
TEST_F(Ext4Alloc, CyclicWriteBackWrapsOnceToTheStart)
{
	mount_volume("", plain_geometry);
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	static char data[8 * 4096];
	memset(data, 'c', sizeof(data));
	s64 pos = 0;
	ASSERT_EQ(kernel_write(f, data, sizeof(data), &pos), long(sizeof(data)));
	page_cache_mapping *m = file->mapping;
	m->writeback_index = 4;
	writeback_request req = {};
	req.write_budget = 6;
	req.range_first = 0;
	req.range_last = S64_MAX;
	req.integrity = WB_NO_INTEGRITY;
	req.flags = WBR_CYCLIC;
	ASSERT_EQ(mapping_do_writepages(m, &req), 0);
	EXPECT_EQ(m->writeback_index, 2u);
	for (u32 index = 0; index < 8; index++) {
		folio *fo = filemap_lock_folio(m, index);
		ASSERT_FALSE(is_error_or_null(fo)) << index;
		folio_wait_writeback(fo);
		EXPECT_EQ(folio_test_flag(fo, PG_dirty), index == 2 || index == 3) << index;
		folio_unlock(fo);
		folio_put(fo);
	}
	ext4_map_request mr;
	EXPECT_EQ(map(4, 4, 0, &mr), 4) << "pages 4-7 mapped in one run";
	EXPECT_EQ(map(0, 4, 0, &mr), 2) << "pages 0-1 mapped, 2-3 still delayed";
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 2u);
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 0u);
	path_put(&p);
	fput(f);
	task_work_run_pending();
}

/*
 * A folio cleaned behind write-back's back keeps its to-write tag; an integrity run passes it
 * over with a write-back start and end, which clears the tag, and writes the dirty one.
 */
TEST_F(Ext4Alloc, AStaleToWriteTagIsClearedByAnEmptyWriteBackCycle)
{
	mount_volume("", plain_geometry);
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	static char data[2 * 4096];
	memset(data, 't', sizeof(data));
	s64 pos = 0;
	ASSERT_EQ(kernel_write(f, data, sizeof(data), &pos), long(sizeof(data)));
	page_cache_mapping *m = file->mapping;
	tag_pages_for_writeback(m, 0, 1);
	folio *fo = filemap_lock_folio(m, 1);
	ASSERT_FALSE(is_error_or_null(fo));
	ASSERT_TRUE(folio_clear_dirty_for_io(fo));
	folio_unlock(fo);
	folio_put(fo);
	ASSERT_TRUE(xa_get_mark(&m->index, 1, PC_TAG_TOWRITE));
	writeback_request req = {};
	req.write_budget = WB_NO_LIMIT;
	req.range_first = 0;
	req.range_last = S64_MAX;
	req.integrity = WB_DATA_INTEGRITY;
	ASSERT_EQ(mapping_do_writepages(m, &req), 0);
	EXPECT_FALSE(xa_get_mark(&m->index, 1, PC_TAG_TOWRITE)) << "the stale tag is gone";
	EXPECT_FALSE(xa_get_mark(&m->index, 0, PC_TAG_DIRTY)) << "the dirty folio was written";
	ext4_map_request mr;
	EXPECT_EQ(map(0, 1, 0, &mr), 1);
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 1u) << "block 1 was never written back";
	/* Its buffer is still delayed: truncating gives the reservation back. */
	EXPECT_EQ(truncate_path(&p, 4096), 0);
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 0u);
	path_put(&p);
	fput(f);
	task_work_run_pending();
}

/*
 * Write-back that cannot place delayed data (here the tree of /f reads as corrupt) gives the
 * run up: the data-loss lines, the reservations back, the folios neither dirty nor up to
 * date, and a later write-back has nothing left to retry.
 */
TEST_F(Ext4Alloc, AnUnplaceableDelayedRunIsGivenUp)
{
	mount_volume("", plain_geometry, ",errors=continue");
	u64 dirty = s->dirty_clusters;
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	static char data[3 * 4096];
	memset(data, 'g', sizeof(data));
	s64 pos = 0;
	ASSERT_EQ(kernel_write(f, data, sizeof(data), &pos), long(sizeof(data)));
	ASSERT_EQ(EXT4_I(file)->i_reserved_clusters, 3u);
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(EXT4_I(file)->i_data);
	eh->eh_depth = cpu_to_le16(6);
	{
		printk_capture cap;
		EXPECT_LT(vfs_fsync(f, 0), 0);
		EXPECT_NE(cap.text().find("Delayed block allocation failed for inode " +
					  std::to_string(file->ino) +
					  " at logical offset 0 with max blocks 3 with error 117"),
			  std::string::npos)
		    << cap.text();
		EXPECT_NE(cap.text().find("This should not happen!! Data will be lost"),
			  std::string::npos);
	}
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 0u);
	EXPECT_EQ(s->dirty_clusters, dirty);
	for (u32 index = 0; index < 3; index++) {
		folio *fo = filemap_lock_folio(file->mapping, index);
		if (is_error_or_null(fo))
			continue;
		EXPECT_FALSE(folio_test_flag(fo, PG_dirty)) << index;
		EXPECT_FALSE(folio_test_flag(fo, PG_uptodate)) << index;
		folio_unlock(fo);
		folio_put(fo);
	}
	/* Nothing is retried: the next write-back has no delayed blocks to map. */
	{
		printk_capture cap;
		(void)vfs_fsync(f, 0);
		EXPECT_EQ(cap.text().find("Delayed block allocation failed"), std::string::npos);
	}
	EXPECT_EQ(EXT4_I(file)->i_reserved_clusters, 0u);
	eh->eh_depth = {};
	path_put(&p);
	fput(f);
	task_work_run_pending();
}

} // namespace

/* mke2fs's options for the cluster tests: 4 KiB blocks in 64 KiB clusters, one group. */
const std::string cluster_geometry = "-b 4096 -O bigalloc,^has_journal,^metadata_csum,^flex_bg,"
				     "^resize_inode -C 65536 -E lazy_itable_init=0";

/* Freeing blocks 4-13 of a 16-block cluster: with both keep flags nothing goes, without them
 * the whole cluster. */
TEST_F(Ext4Alloc, AClusterRatioOf16FreesWholeClustersOnly)
{
	mount_volume("", cluster_geometry);
	ASSERT_EQ(s->cluster_ratio, 16u);
	int err;
	u64 b = allocate(0, 1, ALLOC_HINT_NO_PREALLOC, &err);
	ASSERT_NE(b, 0u);
	ASSERT_EQ(b % 16, 0u);
	u64 free_before = s->free_clusters;
	jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 4);
	EXPECT_EQ(ext4_free_blocks(h, file, nullptr, b + 4, 10,
				   EXT4_FREE_KEEP_FIRST | EXT4_FREE_KEEP_LAST),
		  0);
	EXPECT_EQ(s->free_clusters, free_before) << "a partial cluster at both ends: kept";
	EXPECT_EQ(ext4_free_blocks(h, file, nullptr, b + 4, 10, 0), 0);
	EXPECT_EQ(s->free_clusters, free_before + 1) << "blocks 0-15 of the cluster freed";
	EXPECT_EQ(ext4_journal_stop(h), 0);
	EXPECT_EQ(allocate(b, 1, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), b)
	    << "free again";
}

/* With statistics on, the unmount logs what the allocator did. */
TEST_F(Ext4Alloc, TheAllocatorFiguresAreLoggedAtUnmount)
{
	mount_volume();
	s->mb_stats = 1;
	int err;
	ASSERT_NE(allocate(0, 8, ALLOC_HINT_NO_PREALLOC, &err), 0u);
	ASSERT_NE(allocate(0, 4, ALLOC_HINT_NO_PREALLOC, &err), 0u);
	iput(file);
	file = nullptr;
	printk_capture cap;
	ASSERT_EQ(umount("a"), 0);
	mounted = false;
	task_work_run_pending(); /* the volume goes with the last reference */
	EXPECT_TRUE(cap.contains("mballoc: 12 blocks 2 reqs (2 success)"));
	EXPECT_TRUE(cap.contains("mballoc: ") && cap.contains(" extents scanned, ") &&
		    cap.contains(" generated and it took "));
	EXPECT_TRUE(cap.contains("mballoc: 0 preallocated, 0 discarded"));
}

/*
 * A search reads the bitmaps of the groups ahead of its scan in one batch and builds their
 * buddies when it ends: after one allocation in group 1 group 0 is ready too. A group's
 * bitmap is prefetched once for all time; a batch wraps past the last group.
 */
TEST_F(Ext4Alloc, BitmapPrefetchBuildsTheBatchOnceEach)
{
	mount_volume();
	super_block *sb = file->sb;
	ASSERT_EQ(s->groups_count, 2u);
	ext4_group_state *g[2] = {ext4_group_state_lookup(sb, 0), ext4_group_state_lookup(sb, 1)};
	for (ext4_group_state *grp : g) {
		ASSERT_TRUE(test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state));
		ASSERT_FALSE(test_bit(EXT4_GROUP_BITMAP_READ_BIT, &grp->bb_state));
	}
	int err;
	u64 b = allocate(u64(s->blocks_per_group) + 100, 1, 0, &err);
	EXPECT_GE(b, u64(s->blocks_per_group)) << "found in the goal's group";
	for (ext4_group_state *grp : g) {
		EXPECT_TRUE(test_bit(EXT4_GROUP_BITMAP_READ_BIT, &grp->bb_state));
		EXPECT_FALSE(test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state));
	}
	u32 issued = 0;
	EXPECT_EQ(ext4_mb_prefetch_bitmaps(sb, 1, 2, &issued), 1u);
	EXPECT_EQ(issued, 0u) << "each bitmap is prefetched once";
	free_run(b, 1);
}

/*
 * Freeing lowers the inode's usage and raises the free count, unless the flags leave either
 * to the caller; a range in the system zone frees nothing; during fast-commit replay only the
 * on-disk bitmap changes (the buddy, the counts and the usage wait for replay's rebuild).
 */
TEST_F(Ext4Alloc, FreeingKeepsTheUsageAndCountsAsItsFlagsSay)
{
	mount_volume();
	struct row {
		unsigned flags;
		u64 usage_drop, free_rise;
	} rows[] = {
	    {0, 64, 8},
	    {EXT4_FREE_NO_QUOTA, 0, 8},
	    {EXT4_FREE_RERESERVE, 0, 0},
	    {EXT4_FREE_METADATA | EXT4_FREE_FORGET, 64, 8},
	};
	for (const row &r : rows) {
		int err;
		u64 b = allocate(0, 8, ALLOC_HINT_NO_PREALLOC, &err);
		ASSERT_NE(b, 0u);
		file->blocks = 1000;
		u64 free_before = s->free_clusters;
		EXPECT_EQ(free_run_flags(b, 8, r.flags), 0);
		EXPECT_EQ(file->blocks, 1000 - r.usage_drop) << r.flags;
		EXPECT_EQ(s->free_clusters, free_before + r.free_rise) << r.flags;
		if (r.flags & EXT4_FREE_RERESERVE)
			s->free_clusters += 8; /* what a reservation would have taken back */
	}
	{
		printk_capture cap;
		u64 free_before = s->free_clusters;
		EXPECT_EQ(free_run_flags(1, 1, 0), -EFSCORRUPTED);
		EXPECT_TRUE(cap.contains("Freeing blocks not in datazone - block = 1, count = 1"));
		EXPECT_EQ(s->free_clusters, free_before);
	}
	int err;
	u64 b = allocate(0, 1, ALLOC_HINT_NO_PREALLOC, &err);
	ASSERT_NE(b, 0u);
	u32 group, c;
	ext4_block_to_group_offset(s, b, &group, &c);
	const ext4_group_state *g = ext4_group_state_lookup(file->sb, group);
	s32 buddy_free = g->bb_free;
	u64 free_before = s->free_clusters;
	file->blocks = 1000;
	s->mount_state |= EXT4_STATE_FC_REPLAY;
	EXPECT_EQ(free_run_flags(b, 1, 0), 0);
	s->mount_state &= ~EXT4_STATE_FC_REPLAY;
	buffer_head *bitmap = ext4_read_block_bitmap_sync(file->sb, group);
	ASSERT_FALSE(is_error_or_null(bitmap));
	EXPECT_FALSE(ext4_bits::bit_test(reinterpret_cast<const u8 *>(bitmap->b_addr), c))
	    << "clear on disk";
	brelse(bitmap);
	EXPECT_EQ(g->bb_free, buddy_free) << "the buddy still holds it";
	EXPECT_EQ(s->free_clusters, free_before);
	EXPECT_EQ(file->blocks, 1000u);
	EXPECT_EQ(g->bb_free_root.node, nullptr) << "nothing waits for a commit";
	ext4_mb_mark_bb(file->sb, b, 1, true);
	file->blocks = 0;
}

/* Blocks of a cluster that an extent already holds take their places in it without the
 * allocator, before and after the extent; a new cluster stops before the next one's. */
TEST_F(Ext4Alloc, TheClusterHoleRuleMapsIntoTheSharedCluster)
{
	mount_volume("", cluster_geometry);
	ext4_map_request m;
	printk_capture cap;
	ASSERT_EQ(map(3, 1, EXT4_GET_BLOCKS_CREATE, &m), 1) << cap.text();
	u64 p3 = m.m_pblk;
	EXPECT_EQ(p3 % 16, 3u) << "a block sits at its own offset in its cluster";
	EXPECT_EQ(file->blocks, 128u) << "one cluster";
	/* Free counts below exclude what preallocation set aside. */
	ext4_discard_preallocations(file);
	u64 free_before = s->free_clusters;
	ASSERT_EQ(map(5, 20, EXT4_GET_BLOCKS_CREATE, &m), 11) << "up to the cluster's end";
	EXPECT_EQ(m.m_pblk, p3 + 2);
	ASSERT_EQ(map(1, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	EXPECT_EQ(m.m_pblk, p3 - 2);
	ASSERT_EQ(map(0, 5, EXT4_GET_BLOCKS_CREATE, &m), 1) << "block 0, up to the extent at 1";
	EXPECT_EQ(m.m_pblk, p3 - 3);
	EXPECT_EQ(s->free_clusters, free_before);
	EXPECT_EQ(file->blocks, 128u);
	/* Block 40 takes a cluster of its own; then 20-39 stop at block 32, whose cluster
	 * block 40 holds, and block 32 onwards go in there. */
	ASSERT_EQ(map(40, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	u64 p40 = m.m_pblk;
	/* The whole hole (16-39) was cached: the run stops before block 40's cluster. */
	ASSERT_EQ(map(20, 20, EXT4_GET_BLOCKS_CREATE, &m), 12);
	EXPECT_EQ(m.m_pblk % 16, 4u);
	u64 p20 = m.m_pblk;
	ASSERT_EQ(map(25, 15, EXT4_GET_BLOCKS_CREATE, &m), 7) << "mapped already";
	EXPECT_EQ(m.m_pblk, p20 + 5);
	ASSERT_EQ(map(32, 8, EXT4_GET_BLOCKS_CREATE, &m), 8);
	EXPECT_EQ(m.m_pblk, p40 - 8);
	EXPECT_EQ(ext4_clu_mapped(file, 1), 1);
	EXPECT_EQ(ext4_clu_mapped(file, 4), 0);
	/* Block 60, a cluster of its own, is a fifth extent at least: the tree has a leaf
	 * block, which takes a cluster of its own too. */
	ASSERT_EQ(map(60, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ext4_discard_preallocations(file);
	EXPECT_EQ(le16_to_cpu(root()->eh_depth), 1);
	EXPECT_EQ(s->free_clusters, free_before - 4);
	EXPECT_EQ(file->blocks, 5 * 128u);
}

/* Punching blocks 4-11 of a cluster that blocks 0-3 and 12-15 also use frees nothing;
 * punching the rest frees the cluster once; truncation frees a cluster shared by two
 * extents once. */
TEST_F(Ext4Alloc, APunchInsideASharedClusterFreesNothing)
{
	mount_volume("", cluster_geometry);
	ext4_map_request m;
	ASSERT_EQ(map(0, 16, EXT4_GET_BLOCKS_CREATE, &m), 16);
	ASSERT_EQ(map(16, 16, EXT4_GET_BLOCKS_CREATE, &m), 16);
	ext4_discard_preallocations(file);
	u64 free_before = s->free_clusters;
	auto punch = [&](u32 first, u32 end) {
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_TRUNCATE, 16);
		down_write(&EXT4_I(file)->i_data_sem);
		int err = ext4_ext_punch_range(h, file, first, end);
		up_write(&EXT4_I(file)->i_data_sem);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		return err;
	};
	EXPECT_EQ(punch(4, 12), 0);
	EXPECT_EQ(s->free_clusters, free_before);
	EXPECT_EQ(file->blocks, 2 * 128u);
	EXPECT_EQ(map(4, 8, 0), 0) << "the blocks themselves are unmapped";
	EXPECT_EQ(punch(0, 4), 0);
	EXPECT_EQ(s->free_clusters, free_before) << "blocks 12-15 still use it";
	EXPECT_EQ(punch(12, 18), 0);
	EXPECT_EQ(s->free_clusters, free_before + 1) << "the first cluster, once";
	EXPECT_EQ(file->blocks, 128u);
	/* Blocks 18-31 left in the second cluster; 20-23 written apart from them: truncation
	 * to 0 frees the cluster once. */
	EXPECT_EQ(punch(20, 24), 0);
	EXPECT_EQ(s->free_clusters, free_before + 1);
	file->size = 32 * 4096;
	EXT4_I(file)->i_disksize = file->size;
	file->size = 0;
	EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
	EXPECT_EQ(s->free_clusters, free_before + 2);
	EXPECT_EQ(file->blocks, 0u);
}

/*
 * A full leaf: an extent past its last one goes to the next leaf when that has room; one
 * inside it splits the leaf after the current extent (the extents after it move to the new
 * leaf). An extent split off with pre-I/O stays apart from its neighbour.
 */
TEST_F(Ext4Alloc, AFullLeafGivesWayToTheNextLeafOrSplitsAfterItsCurrentExtent)
{
	mount_volume();
	u64 x = 8192 + 2 + s->itb_per_group + 100;
	int err;
	ASSERT_EQ(allocate(x, 1200, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), x);
	auto insert = [&](u32 lblk, u64 pblk, u32 len) {
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 16);
		down_write(&EXT4_I(file)->i_data_sem);
		int ret = ext4_ext_insert_range(h, file, lblk, pblk, len);
		up_write(&EXT4_I(file)->i_data_sem);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		file->blocks += u64(len) << 3;
		return ret;
	};
	/* Single blocks two apart on both sides: nothing merges. */
	for (u32 k = 0; k < 340; k++)
		ASSERT_EQ(insert(2 * k, x + 2 * k, 1), 0) << k;
	ASSERT_EQ(insert(1000, x + 1000, 1), 0);
	auto *ix = reinterpret_cast<const ext4_disk_extent_index *>(root() + 1);
	auto leaf_entries = [&](unsigned k) {
		buffer_head *bh = ext4_sb_bread(file->sb, le32_to_cpu(ix[k].ei_leaf_lo), 0);
		EXPECT_FALSE(is_error_or_null(bh));
		u32 n = le16_to_cpu(
		    reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr)->eh_entries);
		brelse(bh);
		return n;
	};
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 1);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 2);
	EXPECT_EQ(le32_to_cpu(ix[1].ei_block), 1000u) << "appended: a new leaf of its own";
	EXPECT_EQ(leaf_entries(0), 340u);
	/* Past the full leaf's last extent: the next leaf takes it and its key follows. */
	ASSERT_EQ(insert(700, x + 700, 1), 0);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 2) << "no split";
	EXPECT_EQ(le32_to_cpu(ix[1].ei_block), 700u);
	EXPECT_EQ(leaf_entries(1), 2u);
	/* Inside the full leaf, after the extent at 100 (its 51st): 289 extents move. */
	ASSERT_EQ(insert(101, x + 1101, 1), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 3);
	EXPECT_EQ(le32_to_cpu(ix[1].ei_block), 102u);
	EXPECT_EQ(leaf_entries(0), 52u);
	EXPECT_EQ(leaf_entries(1), 289u);
	EXPECT_EQ(leaf_entries(2), 2u);
	for (u32 b : {0u, 100u, 101u, 102u, 678u, 700u, 1000u}) {
		ext4_map_request m;
		EXPECT_EQ(map(b, 1, 0, &m), 1) << b;
		EXPECT_EQ(m.m_pblk, x + (b == 101 ? 1101 : b)) << b;
	}
	/* A cut with pre-I/O: two extents that continue each other stay two. */
	ASSERT_EQ(insert(1102, x + 1102, 20), 0);
	jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 16);
	down_write(&EXT4_I(file)->i_data_sem);
	EXPECT_EQ(ext4_split_extent_at_block(h, file, 1110), 0);
	up_write(&EXT4_I(file)->i_data_sem);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	EXPECT_EQ(leaf_entries(2), 4u) << "1102+8 and 1110+12 stay apart";
}

/* The volume after unmounting, written out and checked by e2fsck -fn. */
bool fsck_clean(Ext4Alloc &t)
{
	if (t.file)
		iput(t.file);
	t.file = nullptr;
	if (t.umount("a") != 0)
		return false;
	t.mounted = false;
	std::string img = work_dir() + "/after.img";
	std::ofstream(img, std::ios::binary)
	    .write(reinterpret_cast<const char *>(t.d.image.data()),
		   std::streamsize(t.d.image.size()));
	return std::system(("e2fsck -fn " + img + " >/dev/null 2>&1").c_str()) == 0;
}

/*
 * Removal over a tree of depth 2: a punch across leaves empties the leaves between its ends
 * (their blocks freed with their entries), cuts the extent holding its end, and leaves every
 * block outside it mapped; truncation to 0 then frees every data and tree block and leaves
 * an empty root of depth 0. e2fsck finds the volume clean.
 */
TEST_F(Ext4Alloc, PunchAndTruncationWalkADepthTwoTreeFromTheRight)
{
	mount_volume();
	u64 x = 8192 + 2 + s->itb_per_group + 100;
	int err;
	const u32 n = 1400;
	ASSERT_EQ(allocate(x, 2 * n + 20, ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NO_PREALLOC, &err), x);
	u64 free_start = s->free_clusters;
	for (u32 k = 0; k < n; k++) {
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_MISC, 16);
		down_write(&EXT4_I(file)->i_data_sem);
		int ret = ext4_ext_insert_range(h, file, 2 * k, x + 2 * k, k == n - 1 ? 20 : 1);
		up_write(&EXT4_I(file)->i_data_sem);
		ASSERT_EQ(ext4_journal_stop(h), 0);
		ASSERT_EQ(ret, 0) << k;
		file->blocks += (k == n - 1 ? 20 : 1) << 3;
	}
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 2) << "1400 extents need more than four leaves";
	file->size = EXT4_I(file)->i_disksize = u64(2 * n + 18) * 4096;
	auto punch = [&](u32 first, u32 end) {
		jbd2_journal_handle *h = ext4_journal_start(file, EXT4_HT_TRUNCATE, 16);
		down_write(&EXT4_I(file)->i_data_sem);
		int ret = ext4_ext_punch_range(h, file, first, end);
		up_write(&EXT4_I(file)->i_data_sem);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		return ret;
	};
	/* Blocks 101 .. 2700 and 2790 .. 2805 (inside the last, 20-block extent). */
	u64 free_before = s->free_clusters;
	ASSERT_EQ(punch(101, 2701), 0);
	ASSERT_EQ(punch(2800, 2806), 0);
	u32 data_freed = (2700 - 102) / 2 + 1 + 6;
	EXPECT_GT(s->free_clusters, free_before + data_freed) << "emptied leaves went too";
	struct row {
		u32 lblk;
		int mapped;
		u64 pblk;
	} rows[] = {{0, 1, x},    {100, 1, x + 100},   {102, 0, 0},         {1400, 0, 0},
		    {2700, 0, 0}, {2702, 1, x + 2702}, {2798, 1, x + 2798}, {2799, 1, x + 2799},
		    {2800, 0, 0}, {2805, 0, 0},        {2806, 1, x + 2806}, {2817, 1, x + 2817}};
	for (const row &r : rows) {
		ext4_map_request m;
		EXPECT_EQ(map(r.lblk, 1, 0, &m), r.mapped) << r.lblk;
		if (r.mapped)
			EXPECT_EQ(m.m_pblk, r.pblk) << r.lblk;
	}
	file->size = EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
	EXPECT_EQ(le16_to_cpu(root()->eh_depth), 0);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 0);
	EXPECT_EQ(le16_to_cpu(root()->eh_max), 4);
	EXPECT_EQ(file->blocks, 0u);
	EXPECT_EQ(s->free_clusters, free_start + n + 19) << "data and tree blocks all back";
	EXPECT_TRUE(fsck_clean(*this));
}

/*
 * A hole found by a lookup is cached up to the delayed data after it; delayed data before
 * the block does not shorten it; delayed data over the block answers for itself.
 */
TEST_F(Ext4Alloc, AHoleIsCachedUpToDelayedData)
{
	mount_volume();
	auto hole_at = [&](u32 b) {
		extent_status es;
		ext4_es_first_match(file, ES_HOLE, b, b, &es);
		return std::make_pair(es.es_lblk, es.es_len);
	};
	ext4_map_request m;
	EXPECT_EQ(map(5, 10, 0, &m), 0);
	EXPECT_EQ(m.m_len, 10u);
	EXPECT_EQ(hole_at(5), std::make_pair(0u, 0xFFFFFFFFu)) << "no extents: from block 0";
	ext4_es_drop_range(file, 0, 0xFFFFFFFFu);
	ext4_es_store_delayed(file, 20, 5, false, false);
	ext4_es_store_delayed(file, 2, 1, false, false);
	EXPECT_EQ(map(5, 100, 0, &m), 0);
	EXPECT_EQ(m.m_len, 15u) << "up to the delayed block 20";
	EXPECT_EQ(hole_at(5), std::make_pair(5u, 15u)) << "from the block, past the delayed 2";
	EXPECT_EQ(ext4_ext_cache_hole(file, 22, 0, 100), 3u) << "delayed over the block";
	EXPECT_EQ(hole_at(22).second, 0u);
	ext4_es_drop_range(file, 0, 0xFFFFFFFFu);
}

/*
 * Under delayed allocation an append whose last byte lands in a block already written raises
 * the size on disk at once; one that ends in a delayed block leaves it to write-back.
 */
TEST_F(Ext4Alloc, AnAppendIntoAWrittenBlockRaisesTheSizeOnDiskAtOnce)
{
	mount_volume();
	ASSERT_EQ(s->mount_opt & EXT4_OPT_DELALLOC, EXT4_OPT_DELALLOC);
	path p;
	ASSERT_EQ(lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	path_put(&p);
	ASSERT_FALSE(is_error_ptr(f));
	static char data[4096];
	memset(data, 'a', sizeof(data));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, data, 1000, &pos), 1000);
	EXPECT_EQ(EXT4_I(file)->i_disksize, 0u) << "a delayed block: write-back raises it";
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_EQ(EXT4_I(file)->i_disksize, 1000u);
	EXPECT_EQ(kernel_write(f, data, 100, &pos), 100);
	EXPECT_EQ(file->size, 1100);
	EXPECT_EQ(EXT4_I(file)->i_disksize, 1100u) << "the written block needs no write-back";
	pos = 5000;
	EXPECT_EQ(kernel_write(f, data, 100, &pos), 100);
	EXPECT_EQ(file->size, 5100);
	EXPECT_EQ(EXT4_I(file)->i_disksize, 1100u) << "the new block is delayed";
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_EQ(EXT4_I(file)->i_disksize, 5100u);
	fput(f);
	task_work_run_pending();
}

/*
 * Written blocks turned unwritten (a zeroing range): [20, 30) of a 100-block extent splits off
 * as an unwritten middle; converting it back with pre-I/O keeps the three extents, without it
 * they join again. On a full volume whose root has no room for the split, the range is zeroed
 * on disk instead and stays written.
 */
TEST_F(Ext4Alloc, WrittenBlocksTurnUnwrittenBySplitOrByZeroing)
{
	mount_volume();
	file->size = EXT4_I(file)->i_disksize = 1024 * 4096;
	ext4_map_request m;
	ASSERT_EQ(map(0, 100, EXT4_GET_BLOCKS_CREATE, &m), 100);
	u64 p = m.m_pblk;
	const unsigned to_unwritten = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN;
	ASSERT_EQ(map(20, 10, to_unwritten, &m), 10);
	EXPECT_EQ(m.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN),
		  EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN);
	EXPECT_EQ(m.m_pblk, p + 20);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 3);
	EXPECT_EQ(map(0, 100, 0, &m), 20);
	EXPECT_EQ(map(20, 100, 0, &m), 10);
	EXPECT_TRUE(m.m_flags & EXT4_MAP_UNWRITTEN);
	EXPECT_EQ(map(30, 100, 0, &m), 70);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN);

	const unsigned io_convert = EXT4_GET_BLOCKS_IO_CONVERT_EXT;
	ASSERT_EQ(map(20, 10, io_convert | EXT4_GET_BLOCKS_PRE_IO, &m), 10);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 3) << "pre-I/O: no merge";
	ASSERT_EQ(map(20, 10, to_unwritten, &m), 10);
	ASSERT_EQ(map(20, 10, io_convert, &m), 10);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 1) << "joined again";
	EXPECT_EQ(map(0, 200, 0, &m), 100);

	/* A full root (four extents) and no free block for a leaf. */
	ASSERT_EQ(map(200, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ASSERT_EQ(map(300, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ASSERT_EQ(map(400, 1, EXT4_GET_BLOCKS_CREATE, &m), 1);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 4);
	int err = 0;
	while (allocate(0, 8192, ALLOC_USE_RESERVED | ALLOC_HINT_NO_PREALLOC, &err))
		;
	ASSERT_EQ(s->free_clusters, 0u);
	memset(d.image.data() + p * 4096, 0xAA, 100 * 4096);
	ASSERT_EQ(map(40, 5, to_unwritten, &m), 5);
	EXPECT_EQ(m.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN), EXT4_MAP_MAPPED)
	    << "zeroed in place of a split";
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 4);
	EXPECT_EQ(map(0, 200, 0, &m), 100);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN);
	for (u32 k = 38; k < 48; k++) {
		const u8 *b = d.image.data() + (p + k) * 4096;
		u8 want = k >= 40 && k < 45 ? 0 : 0xAA;
		ASSERT_TRUE(b[0] == want && !memcmp(b, b + 1, 4095)) << k;
	}
	file->size = EXT4_I(file)->i_disksize = 0;
	ASSERT_EQ(ext4_truncate(file), 0);
}

/*
 * A buffered write that leaves delayed allocation (free space short of the delayed data)
 * maps its blocks at once: unwritten until their write-back under "dioread_nolock" with
 * delayed allocation, written at once otherwise. The data reads back either way.
 */
namespace
{

void immediate_write_maps(Ext4Alloc &t, const char *options, bool unwritten)
{
	t.mount_volume("", plain_geometry, options);
	path p;
	ASSERT_EQ(t.lookup("a/f", &p), 0);
	struct file *f = dentry_open(&p, 2, current_cred());
	path_put(&p);
	ASSERT_FALSE(is_error_ptr(f));
	static char data[8192];
	for (size_t k = 0; k < sizeof(data); k++)
		data[k] = char(k * 7 + 3);
	/* Delayed data of more than two thirds of the free space (still leaving room for the
	 * write): the write allocates at once. */
	u64 pretend = t.s->free_clusters * 2 / 3 + 64;
	t.s->dirty_clusters += pretend;
	EXPECT_TRUE(ext4_should_leave_delalloc(t.file->sb));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), s64(sizeof(data)));
	t.s->dirty_clusters -= pretend;
	EXPECT_EQ(EXT4_I(t.file)->i_reserved_clusters, 0u) << "nothing delayed";
	ext4_map_request m;
	EXPECT_EQ(t.map(0, 2, 0, &m), 2);
	EXPECT_EQ(bool(m.m_flags & EXT4_MAP_UNWRITTEN), unwritten);
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_EQ(t.map(0, 2, 0, &m), 2);
	EXPECT_FALSE(m.m_flags & EXT4_MAP_UNWRITTEN) << "written after write-back";
	EXPECT_EQ(EXT4_I(t.file)->i_disksize, sizeof(data));
	EXPECT_EQ(memcmp(t.d.image.data() + m.m_pblk * 4096, data, sizeof(data)), 0);
	fput(f);
	task_work_run_pending();
}

} // namespace

TEST_F(Ext4Alloc, AnImmediateWriteMapsUnwrittenUnderDioreadNolock)
{
	immediate_write_maps(*this, ",dioread_nolock", true);
}

TEST_F(Ext4Alloc, AnImmediateWriteMapsWrittenWithoutDioreadNolock)
{
	immediate_write_maps(*this, ",nodioread_nolock", false);
}

TEST_F(Ext4Alloc, AWriteWithoutDelayedAllocationMapsWritten)
{
	immediate_write_maps(*this, ",dioread_nolock,nodelalloc", false);
}

/*
 * Group 0's bitmap with a reserved inode's bit found clear: the search reports it, marks the
 * group's inode bitmap corrupt and the new inode comes from group 1; later allocations pass
 * group 0 by.
 */
TEST_F(Ext4Alloc, AReservedInodeFoundFreeSendsAllocationToTheNextGroup)
{
	mount_volume("freei <5>");
	printk_capture cap;
	ASSERT_EQ(mknod("a/first"), 0);
	EXPECT_TRUE(cap.contains("reserved inode found cleared - inode=5"));
	EXPECT_TRUE(test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT,
			     &ext4_group_state_lookup(file->sb, 0)->bb_state));
	for (const char *name : {"a/first", "a/second"}) {
		if (strcmp(name, "a/first"))
			ASSERT_EQ(mknod(name), 0);
		inode *i = inode_at(name);
		ASSERT_NE(i, nullptr);
		EXPECT_GT(i->ino, u64(s->inodes_per_group)) << name << ": group 1";
		iput(i);
	}
}

/*
 * A new inode without a handle starts one only after a free bit is found: with every group's
 * bitmap unusable the allocation gives -ENOSPC and leaves no handle behind; with bits to
 * give it starts the handle, and the owner and added flags given are the inode's.
 */
TEST_F(Ext4Alloc, ANewInodeStartsItsHandleOnlyOnceAFreeInodeIsFound)
{
	mount_volume();
	inode *dir = file->sb->root->d_inode;
	std::vector<ext4_group_state *> groups;
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_group_state *grp = ext4_group_state_lookup(file->sb, g);
		ASSERT_NE(grp, nullptr);
		if (!test_and_set_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &grp->bb_state))
			groups.push_back(grp);
	}
	jbd2_journal_handle *h = nullptr;
	inode *i = ext4_new_inode_start_handle(&nop_mnt_idmap, &h, dir, MODE_REG | 0600, nullptr,
					       nullptr, EXT4_HT_DIR, 20);
	ASSERT_TRUE(is_error_ptr(i));
	EXPECT_EQ(ptr_error(i), -ENOSPC);
	EXPECT_EQ(h, nullptr) << "no handle for an allocation that found nothing";
	EXPECT_EQ(get_current()->journal_handle, nullptr);
	for (ext4_group_state *grp : groups)
		clear_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &grp->bb_state);

	u64 free_before = s->free_inodes;
	ext4_owner owner = {{1234}, {99}};
	i = __ext4_new_inode(&nop_mnt_idmap, &h, dir, MODE_REG | 0640, nullptr, 0, &owner,
			     EXT4_NODUMP_FL, EXT4_HT_DIR, __LINE__, 20);
	ASSERT_FALSE(is_error_ptr(i)) << ptr_error(i);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(get_current()->journal_handle, h);
	EXPECT_EQ(i->uid.val, 1234u);
	EXPECT_EQ(i->gid.val, 99u);
	EXPECT_EQ(i->mode, MODE_REG | 0640);
	EXPECT_TRUE(EXT4_I(i)->i_flags & EXT4_NODUMP_FL);
	EXPECT_EQ(s->free_inodes, free_before - 1);
	/* Given back as a failed creation is: no links, released under the handle. */
	clear_nlink(i);
	EXPECT_EQ(ext4_mark_inode_dirty(h, i), 0);
	unlock_new_inode(i);
	iput(i);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	EXPECT_EQ(s->free_inodes, free_before);
}

/*
 * The flexible groups' records hold the sums of their groups' descriptors: after the mount,
 * after directories, files and blocks come and go, and after the volume grows by flexible
 * groups that did not exist at the mount.
 */
TEST_F(Ext4Alloc, FlexibleGroupRecordsFollowTheirDescriptors)
{
	mount_volume("",
		     "-b 1024 -g 1024 -G 4 -O ^has_journal,^metadata_csum -E lazy_itable_init=0",
		     "", "32M");
	super_block *sb = file->sb;
	ASSERT_EQ(s->log_groups_per_flex, 2u);
	auto agree = [&](const char *when) {
		const u32 f = 1u << s->log_groups_per_flex;
		for (u32 k = 0; k * f < s->groups_count; k++) {
			s64 clusters = 0;
			int inodes = 0, dirs = 0;
			for (u32 g = k * f; g < (k + 1) * f && g < s->groups_count; g++) {
				ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
				clusters += ext4_free_group_clusters(s, gd);
				inodes += int(ext4_free_inodes_count(s, gd));
				dirs += int(ext4_used_dirs_count(s, gd));
			}
			ext4_flex_group *fg = ext4_flex_group_of(s, k * f);
			ASSERT_NE(fg, nullptr) << when << ": flexible group " << k;
			EXPECT_EQ(atomic64_read(&fg->free_clusters), clusters)
			    << when << ": flexible group " << k;
			EXPECT_EQ(atomic_read(&fg->free_inodes), inodes)
			    << when << ": flexible group " << k;
			EXPECT_EQ(atomic_read(&fg->used_dirs), dirs)
			    << when << ": flexible group " << k;
		}
	};
	agree("at the mount");
	ASSERT_EQ(s->groups_count, 32u);
	/* Top-level directories spread over the flexible groups; files stay beside them. */
	for (int k = 0; k < 12; k++) {
		std::string dir = "a/d" + std::to_string(k);
		ASSERT_EQ(mkdir(dir.c_str()), 0);
		for (int j = 0; j < 5; j++)
			ASSERT_EQ(mknod((dir + "/f" + std::to_string(j)).c_str()), 0);
	}
	agree("after the creations");
	int err = 0;
	u32 got = 0;
	u64 first = allocate(0, 300, 0, &err, &got);
	ASSERT_EQ(err, 0);
	u64 second = allocate(ext4_group_first_block(s, 20), 40, 0, &err);
	ASSERT_EQ(err, 0);
	agree("after the allocations");
	EXPECT_EQ(free_run(first + 10, got - 10), 0);
	agree("after a free");
	for (int k = 0; k < 12; k += 2) {
		std::string dir = "a/d" + std::to_string(k);
		for (int j = 0; j < 5; j++)
			ASSERT_EQ(unlink((dir + "/f" + std::to_string(j)).c_str()), 0);
		ASSERT_EQ(rmdir(dir.c_str()), 0);
	}
	EXPECT_EQ(free_run(second, 40), 0);
	agree("after the removals");
	/* Growth to 64 MiB: eight new flexible groups, and a larger table for them. */
	ASSERT_EQ(ext4_resize_begin(sb), 0);
	EXPECT_EQ(ext4_resize_fs(sb, 65536), 0);
	EXPECT_EQ(ext4_resize_end(sb, true), 0);
	ASSERT_EQ(s->groups_count, 64u);
	EXPECT_GE(s->flex_groups_allocated, 16u);
	agree("after the growth");
	/* The new flexible groups take directories like the old ones. */
	for (int k = 0; k < 8; k++)
		ASSERT_EQ(mkdir(("a/e" + std::to_string(k)).c_str()), 0);
	agree("after the growth's directories");
}
