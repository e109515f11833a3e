/*
 * ext4 on the host: the allocator's buddy of one group (the order tables,
 * generation from a bitmap, marking runs used and free with the counters,
 * fragments and first free cluster kept exact, finding free runs) and its
 * corruption checks (a bitmap against its descriptor, a double free).
 */
#include "ext4.h"

#include "../../lib/printk_capture.h"

#include <norva/crc32c.h>
#include <norva/errno.h>
#include <norva/slab.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace
{

/* One 4 KiB-block volume of two 32768-cluster groups; the buddy of group 1. */
struct Buddy : ::testing::Test {
	ext4_disk_super es{};
	ext4_fs_info s{};
	super_block sb{};
	ext4_group_state states[2] = {};
	ext4_group_state *row0[2] = {&states[0], &states[1]};
	ext4_group_state **rows[1] = {row0};
	std::vector<u8> descs = std::vector<u8>(4096);
	buffer_head desc_bh{};
	buffer_head *desc_table[1] = {&desc_bh};
	std::vector<u8> bitmap = std::vector<u8>(4096);
	std::vector<u8> buddy = std::vector<u8>(4096);
	ext4_buddy_handle e4b{};

	void SetUp() override
	{
		es.magic = cpu_to_le16(EXT4_SUPER_MAGIC);
		es.log_block_size = cpu_to_le32(2);
		es.rev_level = cpu_to_le32(1);
		s.es = &es;
		s.sb = &sb;
		sb.fs_info = &s;
		sb.blocksize_bits = 12;
		strcpy(sb.id, "buddy");
		s.blocks_per_group = s.clusters_per_group = 32768;
		s.cluster_ratio = 1;
		s.groups_count = 2;
		s.blocks_count = 2 * 32768;
		s.gdb_count = 1;
		s.desc_size = 64;
		s.desc_per_block = 64;
		s.desc_per_block_bits = 6;
		s.group_states = rows;
		s.group_rows = s.group_table_slots = 1;
		s.mount_opt = EXT4_OPT_ERRORS_CONT;
		desc_bh.b_addr = reinterpret_cast<char *>(descs.data());
		s.group_desc = desc_table;
		ext4_errors_init(&s);
		ASSERT_EQ(ext4_mb_order_tables_init(&s, 12), 0);
		e4b = {buddy.data(), bitmap.data(), &states[1], &sb, 12, 1, nullptr, nullptr};
	}
	void TearDown() override
	{
		/* Group errors queue the super-block update; this volume goes with the test. */
		(void)cancel_work_sync(&s.sb_update_work);
		timer_shutdown_sync(&s.err_report);
	}
	/* Builds the buddy from the bitmap, the group's record claiming `free` free clusters. */
	void generate(s32 free)
	{
		ext4_group_state &g = states[1];
		g.bb_free = free;
		g.bb_fragments = 0;
		memset(g.bb_counters, 0, sizeof(g.bb_counters));
		memset(buddy.data(), 0xFF, buddy.size());
		ext4_mb_generate_buddy(&sb, buddy.data(), bitmap.data(), 1, &g);
	}
	void take(u32 start, u32 len)
	{
		ext4_free_extent ex = {0, start, 1, len};
		(void)mb_mark_extent_used(&e4b, &ex);
	}
	/* The record and buddy must equal what a fresh generation from the bitmap gives. */
	void expect_consistent()
	{
		ext4_group_state kept = states[1];
		std::vector<u8> kept_buddy = buddy;
		generate(kept.bb_free);
		const ext4_group_state &fresh = states[1];
		EXPECT_EQ(kept.bb_free, fresh.bb_free);
		EXPECT_EQ(kept.bb_fragments, fresh.bb_fragments);
		EXPECT_EQ(kept.bb_first_free, fresh.bb_first_free);
		EXPECT_EQ(kept.bb_largest_free_order, fresh.bb_largest_free_order);
		for (int k = 0; k < 14; k++)
			EXPECT_EQ(kept.bb_counters[k], fresh.bb_counters[k]) << "order " << k;
		EXPECT_EQ(kept_buddy, buddy);
		EXPECT_FALSE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &fresh.bb_state));
	}
};

TEST_F(Buddy, OrderTablesFollowTheBlockSize)
{
	const u16 offsets[] = {0,    0,    2048, 3072, 3584, 3840, 3968,
			       4032, 4064, 4080, 4088, 4092, 4094, 4095};
	for (int k = 0; k < 14; k++) {
		EXPECT_EQ(s.buddy_order_offsets[k], offsets[k]) << k;
		EXPECT_EQ(s.buddy_order_bits[k], 32768u >> k) << k;
	}
	ext4_fs_info other{};
	ASSERT_EQ(ext4_mb_order_tables_init(&other, 10), 0);
	EXPECT_EQ(other.buddy_order_bits[11], 4u);
	EXPECT_EQ(other.buddy_order_offsets[11], 1023u);
	EXPECT_EQ(ext4_mb_order_tables_init(&other, 17), 0);
	EXPECT_EQ(ext4_mb_order_tables_init(&other, 18), -EINVAL);
	EXPECT_EQ(ext4_mb_order_tables_init(&other, 9), -EINVAL);
	/* The average-fragment order: fls(len) - 2, at least 0, at most the last order (13). */
	const struct {
		u32 len;
		int order;
	} rows[] = {{1, 0}, {3, 0}, {4, 1}, {4096, 11}, {16384, 13}, {32768, 13}};
	for (const auto &r : rows)
		EXPECT_EQ(mb_fragment_size_order(&sb, r.len), r.order) << r.len;
	printk_capture cap;
	EXPECT_EQ(mb_fragment_size_order(&sb, 65536), 13);
	EXPECT_TRUE(cap.contains("WARNING"));
}

TEST_F(Buddy, AnEmptyGroupIsFourTopOrderChunks)
{
	generate(32768);
	const ext4_group_state &g = states[1];
	for (int k = 0; k < 13; k++)
		EXPECT_EQ(g.bb_counters[k], 0) << k;
	EXPECT_EQ(g.bb_counters[13], 4);
	EXPECT_EQ(g.bb_fragments, 1);
	EXPECT_EQ(g.bb_first_free, 0);
	EXPECT_EQ(g.bb_largest_free_order, 13);
	EXPECT_FALSE(test_bit(EXT4_GROUP_NEED_INIT_BIT, &g.bb_state));
	EXPECT_EQ(mb_find_order_for_cluster(&e4b, 5), 13);
}

TEST_F(Buddy, TakingOneClusterSplitsEveryOrder)
{
	generate(32768);
	ext4_free_extent ex = {0, 5, 1, 1};
	u64 seq = ext4_discard_sequence;
	EXPECT_EQ(mb_mark_extent_used(&e4b, &ex), 1u | 13u << 16);
	EXPECT_EQ(ext4_discard_sequence, seq + 1);
	const ext4_group_state &g = states[1];
	for (int k = 0; k < 13; k++)
		EXPECT_EQ(g.bb_counters[k], 1) << k;
	EXPECT_EQ(g.bb_counters[13], 3);
	EXPECT_EQ(g.bb_fragments, 2);
	EXPECT_EQ(g.bb_free, 32767);
	EXPECT_TRUE(bitmap[0] & 0x20);
	expect_consistent();
	/* Freed again, the chunks merge back into four of the top order. */
	mb_free_blocks(nullptr, &e4b, 5, 1);
	EXPECT_EQ(g.bb_counters[13], 4);
	for (int k = 0; k < 13; k++)
		EXPECT_EQ(g.bb_counters[k], 0) << k;
	EXPECT_EQ(g.bb_fragments, 1);
	EXPECT_EQ(g.bb_free, 32768);
	expect_consistent();
}

TEST_F(Buddy, RandomRunsKeepTheBuddyExact)
{
	generate(32768);
	std::mt19937 rng(7);
	for (int round = 0; round < 400; round++) {
		u32 start = rng() % 32768;
		u32 len = 1 + rng() % (round % 3 == 0 ? 3000 : 40);
		if (start + len > 32768)
			len = 32768 - start;
		/* Take the free run found at start, or free the used run there. */
		bool used = bitmap[start >> 3] >> (start & 7) & 1;
		u32 n = 0;
		while (n < len && ((bitmap[(start + n) >> 3] >> ((start + n) & 7)) & 1) == used)
			n++;
		if (used) {
			mb_free_blocks(nullptr, &e4b, start, n);
		} else {
			ext4_free_extent ex{};
			ASSERT_GE(mb_find_extent(&e4b, start, n, &ex), int(n));
			EXPECT_EQ(ex.fe_start, start);
			take(start, n);
		}
		if (round % 20 == 0)
			expect_consistent();
	}
	expect_consistent();
}

TEST_F(Buddy, FindingARunStopsAtTheNextUsedCluster)
{
	memset(bitmap.data(), 0, bitmap.size());
	generate(32768);
	take(5, 1);
	take(200, 1);
	ext4_free_extent ex{};
	/* From 6: clusters 6 to 199, found chunk by chunk as far as needed. */
	EXPECT_EQ(mb_find_extent(&e4b, 6, 1000, &ex), 194);
	EXPECT_EQ(ex.fe_start, 6u);
	EXPECT_EQ(ex.fe_group, 1u);
	/* Fewer needed: the walk ends at the first chunk that covers them. */
	EXPECT_EQ(mb_find_extent(&e4b, 6, 2, &ex), 2);
	EXPECT_EQ(mb_find_extent(&e4b, 6, 3, &ex), 10);
	/* A used start gives an empty extent. */
	EXPECT_EQ(mb_find_extent(&e4b, 200, 10, &ex), 0);
	EXPECT_EQ(ex.fe_len, 0u);
	/* The last cluster of the group. */
	EXPECT_EQ(mb_find_extent(&e4b, 32767, 10, &ex), 1);
}

TEST_F(Buddy, ABitmapShowingFewerFreeThanItsDescriptorMarksTheGroup)
{
	/* 90 free clusters in the bitmap, 100 in the record. */
	memset(bitmap.data(), 0xFF, bitmap.size());
	for (u32 c = 1000; c < 1090; c++)
		bitmap[c >> 3] &= u8(~(1u << (c & 7)));
	printk_capture cap;
	generate(100);
	EXPECT_EQ(states[1].bb_free, 90);
	EXPECT_EQ(states[1].bb_fragments, 1);
	EXPECT_EQ(states[1].bb_first_free, 1000);
	EXPECT_TRUE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &states[1].bb_state));
	EXPECT_TRUE(cap.contains("block bitmap and bg descriptor inconsistent: 90 vs 100 free "
				 "clusters"));
}

TEST_F(Buddy, FreeingAFreeClusterMarksTheGroupCorrupt)
{
	generate(32768);
	take(0, 64);
	printk_capture cap;
	mb_free_blocks(nullptr, &e4b, 60, 8); /* 64 to 67 were free */
	EXPECT_TRUE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &states[1].bb_state));
	EXPECT_TRUE(cap.contains("freeing already freed block (bit 64); block bitmap corrupt."));
	EXPECT_EQ(states[1].bb_free, 32768 - 64);
	EXPECT_TRUE(s.mount_state & EXT4_STATE_ERROR);
	/* A corrupt group is left alone. */
	s32 counters[14];
	memcpy(counters, states[1].bb_counters, sizeof(counters));
	mb_free_blocks(nullptr, &e4b, 0, 8);
	EXPECT_EQ(memcmp(counters, states[1].bb_counters, sizeof(counters)), 0);
	EXPECT_EQ(states[1].bb_free, 32768 - 64);
}

TEST_F(Buddy, FreeingAFreeClusterDuringReplayRebuildsTheBuddy)
{
	generate(32768);
	take(0, 64);
	s.mount_state |= EXT4_STATE_FC_REPLAY;
	printk_capture cap;
	mb_free_blocks(nullptr, &e4b, 60, 8);
	EXPECT_FALSE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &states[1].bb_state));
	EXPECT_FALSE(cap.contains("freeing already freed"));
	/* Clusters 60 to 63 are free now; the rebuilt record says so. */
	EXPECT_EQ(states[1].bb_free, 32768 - 60);
	EXPECT_EQ(states[1].bb_first_free, 60);
	s.mount_state &= ~EXT4_STATE_FC_REPLAY;
	expect_consistent();
}

/*
 * Clusters 10-19 are freed on disk and wait for their commit when the buddy's
 * page is reclaimed and rebuilt from the on-disk bitmap: the rebuilt buddy must
 * still hold them used, or the commit frees them a second time.
 */
TEST_F(Buddy, ABuddyRebuiltWhileFreesWaitForTheirCommitKeepsThemUsed)
{
	ext4_mb_freeing_init(&s);
	ext4_free_data run = {};
	run.group = 1;
	run.first = 10;
	run.count = 10;
	rb_link_node(&run.node, nullptr, &states[1].bb_free_root.node);
	rb_insert_color(&run.node, &states[1].bb_free_root);
	ext4_free_data elsewhere = {};
	elsewhere.group = 0;
	elsewhere.first = 64; /* group 0's: this bitmap's 64 on stays free */
	elsewhere.count = 8;
	rb_link_node(&elsewhere.node, nullptr, &states[0].bb_free_root.node);
	rb_insert_color(&elsewhere.node, &states[0].bb_free_root);
	/* On disk: 0-63 used but for the freed run. */
	memset(bitmap.data(), 0, bitmap.size());
	for (u32 c = 0; c < 64; c++)
		if (c < 10 || c >= 20)
			bitmap[c >> 3] |= u8(1u << (c & 7));
	ext4_mb_mark_pending_frees(&s, 1, bitmap.data());
	printk_capture cap;
	generate(32768 - 64);
	EXPECT_EQ(states[1].bb_free, 32768 - 64) << "the waiting run counts as used";
	EXPECT_EQ(states[1].bb_first_free, 64);
	/* The commit frees it in the buddy: once, cleanly. */
	mb_free_blocks(nullptr, &e4b, 10, 10);
	EXPECT_FALSE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &states[1].bb_state));
	EXPECT_FALSE(cap.contains("freeing already freed"));
	EXPECT_EQ(states[1].bb_free, 32768 - 54);
	EXPECT_EQ(states[1].bb_first_free, 10);
	expect_consistent();
}

/*
 * Runs freed under a transaction wait in their group's pending-free tree:
 * the same blocks freed twice before the commit are reported once and not
 * counted again; neighbours freed by the same transaction become one record,
 * by different transactions stay apart, each on its parity's list.
 */
TEST_F(Buddy, FreedRunsWaitInTheGroupTreeMergedByTransaction)
{
	ASSERT_EQ(ext4_free_data_cache_init(), 0);
	ext4_mb_freeing_init(&s);
	auto free_run = [&](u32 first, u32 count, u32 tid) {
		auto *f = static_cast<ext4_free_data *>(
		    kmem_cache_alloc(ext4_free_data_cachep, GFP_KERNEL));
		*f = {};
		f->group = 1;
		f->first = first;
		f->count = count;
		f->tid = tid;
		ext4_group_lock(&sb, 1);
		ext4_mb_free_metadata(nullptr, &e4b, f);
		ext4_group_unlock(&sb, 1);
	};
	auto records = [&] {
		std::vector<std::array<u32, 3>> out;
		for (rbtree_node *n = rb_first(&states[1].bb_free_root); n; n = rb_next(n)) {
			auto *f = record_of(n, ext4_free_data, node);
			out.push_back({f->first, f->count, f->tid});
		}
		return out;
	};
	using R = std::vector<std::array<u32, 3>>;
	free_run(1000, 10, 4);
	EXPECT_EQ(s.pending_free, 10u);
	{
		printk_capture cap;
		free_run(1000, 10, 4); /* the same blocks again */
		EXPECT_TRUE(cap.contains("group 1, block 33768:Block already on to-be-freed list"));
		free_run(995, 10, 4); /* overlapping from below */
		free_run(1009, 1, 4); /* the last block */
		std::string text = cap.text();
		size_t n = 0;
		for (size_t at = text.find("to-be-freed"); at != std::string::npos;
		     at = text.find("to-be-freed", at + 1))
			n++;
		EXPECT_EQ(n, 3u);
	}
	EXPECT_EQ(s.pending_free, 10u);
	EXPECT_EQ(records(), (R{{1000, 10, 4}}));
	/* Neighbours after and before, same transaction: one record. */
	free_run(1010, 10, 4);
	free_run(990, 10, 4);
	EXPECT_EQ(records(), (R{{990, 30, 4}}));
	/* A neighbour of the next transaction stays apart. */
	free_run(1020, 5, 5);
	EXPECT_EQ(records(), (R{{990, 30, 4}, {1020, 5, 5}}));
	/* Filling a gap joins both sides. */
	free_run(2000, 10, 4);
	free_run(2020, 10, 4);
	free_run(2010, 10, 4);
	EXPECT_EQ(records(), (R{{990, 30, 4}, {1020, 5, 5}, {2000, 30, 4}}));
	EXPECT_EQ(s.pending_free, 65u);
	auto on_list = [](list_head *l) {
		std::vector<u32> firsts;
		ext4_free_data *f;
		list_for_each_entry(f, l, link) firsts.push_back(f->first);
		return firsts;
	};
	EXPECT_EQ(on_list(&s.freed_data[0]), (std::vector<u32>{990, 2000}));
	EXPECT_EQ(on_list(&s.freed_data[1]), (std::vector<u32>{1020}));
	/* The buddy rebuilt meanwhile keeps every waiting run used. */
	memset(bitmap.data(), 0, bitmap.size());
	ext4_mb_mark_pending_frees(&s, 1, bitmap.data());
	u32 used = 0;
	for (u32 c = 0; c < 32768; c++)
		used += (bitmap[c >> 3] >> (c & 7)) & 1;
	EXPECT_EQ(used, 65u);
	EXPECT_TRUE(bitmap[990 >> 3] & (1u << (990 & 7)));
	EXPECT_FALSE(bitmap[1025 >> 3] & (1u << (1025 & 7)));
}

} // namespace

namespace
{

/* Normalisation of data requests on volumes of 4 KiB and 8 KiB blocks. */
struct Normalise : Buddy {
	std::vector<unsigned char> storage =
	    std::vector<unsigned char>(sizeof(ext4_incore_inode), 0);
	inode *file = &reinterpret_cast<ext4_incore_inode *>(storage.data())->vfs_inode;
	ext4_alloc_request ar{};
	ext4_allocation_context ac{};

	void SetUp() override
	{
		Buddy::SetUp();
		s.groups_count = 64;
		s.blocks_count = 64ull * 32768;
		file->sb = &sb;
		file->mode = S_IFREG | 0644;
	}
	void normalise(u32 logical, u32 len, s64 file_size)
	{
		file->size = file_size;
		ar.inode = file;
		ar.logical = logical;
		ar.len = len;
		ar.goal = 40000;
		ar.flags |= ALLOC_HINT_DATA;
		ext4_mb_init_context(&ac, &ar);
		ext4_mb_normalize_goal(&ac);
	}
};

TEST_F(Normalise, RequestsGrowToTheSizeClassOfTheirFile)
{
	const struct {
		u32 block_bits;
		u32 logical, len;
		s64 file_size;
		u32 want_logical, want_len;
	} rows[] = {
	    /* 20 KB at the start of a new file: 32 KB. */
	    {12, 0, 5, 0, 0, 8},
	    /* Small requests: 16 KB at least. */
	    {12, 0, 1, 0, 0, 4},
	    /* In a 3 MB file: 2 MB from the 2 MB boundary below the request. */
	    {12, 600, 4, 3 << 20, 512, 512},
	    /* In a 20 MB file: 8 MB from the 8 MB boundary. */
	    {12, 3000, 16, 20 << 20, 2048, 2048},
	    /* 8 KiB blocks: beyond 1024 blocks a request keeps its own length and place. */
	    {13, 1500, 1025, 20 << 20, 1500, 1025},
	    {13, 1500, 1024, 20 << 20, 1024, 1024},
	};
	for (const auto &r : rows) {
		sb.blocksize_bits = u8(r.block_bits);
		s.blocks_per_group = s.clusters_per_group = 8u << r.block_bits;
		ar = {};
		normalise(r.logical, r.len, r.file_size);
		EXPECT_EQ(ac.ac_g_ex.fe_logical, r.want_logical) << r.logical << " " << r.len;
		EXPECT_EQ(ac.ac_g_ex.fe_len, r.want_len) << r.logical << " " << r.len;
		EXPECT_EQ(ac.ac_orig_goal_len, r.want_len);
	}
}

TEST_F(Normalise, NeighboursCutTheGoalAndPlaceIt)
{
	/* A 64-block goal [0, 64) for a request at 40 with mapped neighbours at 10 and 50. */
	ar.lleft = 10;
	ar.pleft = 7000;
	ar.lright = 50;
	ar.pright = 9000;
	normalise(40, 1, 200 * 1024);
	EXPECT_EQ(ac.ac_g_ex.fe_logical, 11u);
	EXPECT_EQ(ac.ac_g_ex.fe_len, 39u);
	/* Both neighbours continue the goal: the left one places it. */
	EXPECT_TRUE(ac.ac_flags & ALLOC_HINT_TRY_GOAL);
	EXPECT_EQ(ac.ac_g_ex.fe_start, 7001u - 0);
	EXPECT_EQ(ac.ac_g_ex.fe_group, 0u);
	/* Only the right neighbour: the goal ends where it starts. */
	ar = {};
	ar.lright = 50;
	ar.pright = 40000;
	normalise(40, 1, 200 * 1024);
	EXPECT_EQ(ac.ac_g_ex.fe_logical, 0u);
	EXPECT_EQ(ac.ac_g_ex.fe_len, 50u);
	EXPECT_EQ(u64(ac.ac_g_ex.fe_group) * 32768 + ac.ac_g_ex.fe_start, 40000u - 50);
	/* Goal-only, unpreallocated and metadata requests keep their length. */
	for (u32 flags : {ALLOC_HINT_GOAL_ONLY, ALLOC_HINT_NO_PREALLOC}) {
		ar = {};
		ar.flags = flags;
		normalise(40, 3, 1 << 20);
		EXPECT_EQ(ac.ac_g_ex.fe_len, 3u) << flags;
	}
	ar = {};
	ar.inode = file;
	ar.logical = 40;
	ar.len = 3;
	ext4_mb_init_context(&ac, &ar);
	ext4_mb_normalize_goal(&ac);
	EXPECT_EQ(ac.ac_g_ex.fe_len, 3u);
	/* Locality-group requests take the group size. */
	s.mb_group_prealloc = 512;
	ar = {};
	ar.flags = ALLOC_HINT_GROUP;
	normalise(40, 3, 1 << 20);
	EXPECT_EQ(ac.ac_g_ex.fe_len, 512u);
}

/* A file preallocation of logical blocks 100-163 at block 5000, alone in the file's tree. */
struct FilePrealloc : Normalise {
	ext4_prealloc_space pa{};

	void SetUp() override
	{
		Normalise::SetUp();
		ext4_incore_inode *ei = EXT4_I(file);
		spin_lock_init(&ei->i_prealloc_lock);
		spin_lock_init(&pa.pa_lock);
		atomic_set(&pa.pa_count, 0);
		pa.pa_pstart = 5000;
		pa.pa_lstart = 100;
		pa.pa_len = pa.pa_free = 64;
		pa.pa_type = EXT4_PA_FILE;
		pa.pa_inode = file;
		ei->i_flags |= EXT4_EXTENTS_FL;
		rb_link_node(&pa.pa_node, nullptr, &ei->i_prealloc_root.node);
		rb_insert_color(&pa.pa_node, &ei->i_prealloc_root);
		s.stripe = 0;
	}
	bool serve(u32 logical, u32 len)
	{
		ar = {};
		ar.inode = file;
		ar.logical = logical;
		ar.len = len;
		ar.goal = 40000;
		ar.flags = ALLOC_HINT_DATA;
		ext4_mb_init_context(&ac, &ar);
		return ext4_mb_try_preallocs(&ac);
	}
};

TEST_F(FilePrealloc, ServesTheLogicalBlocksItCovers)
{
	/* Logical 120 lies 20 blocks into it: block 5020, taken from its free count. */
	ASSERT_TRUE(serve(120, 4));
	EXPECT_EQ(ac.ac_status, AC_STATUS_FOUND);
	EXPECT_EQ(ac.ac_pa, &pa);
	EXPECT_EQ(ext4_group_first_block(&s, ac.ac_b_ex.fe_group) + ac.ac_b_ex.fe_start, 5020u);
	EXPECT_EQ(ac.ac_b_ex.fe_len, 4u);
	EXPECT_EQ(pa.pa_free, 60u);
	EXPECT_EQ(atomic_read(&pa.pa_count), 1);
	/* A request running past its end gets what is left of it. */
	ASSERT_TRUE(serve(160, 10));
	EXPECT_EQ(ac.ac_b_ex.fe_len, 4u);
	/* Before its start (no predecessor) and after its end it serves nothing. */
	EXPECT_FALSE(serve(99, 1));
	EXPECT_FALSE(serve(164, 1));
	/* A deleted one is passed over. */
	pa.pa_deleted = true;
	EXPECT_FALSE(serve(120, 1));
}

TEST_F(FilePrealloc, NormalisationStopsAtItsEdges)
{
	/* A write just past it: the 128 KiB goal from 0 begins at its logical end instead. */
	file->size = 100 << 12;
	ar = {};
	ar.inode = file;
	ar.logical = 170;
	ar.len = 1;
	ar.goal = 40000;
	ar.flags = ALLOC_HINT_DATA;
	ext4_mb_init_context(&ac, &ar);
	ext4_mb_normalize_goal(&ac);
	EXPECT_EQ(ac.ac_g_ex.fe_logical, 164u);
	EXPECT_EQ(ac.ac_g_ex.fe_len, 256u - 164u);
	/* Before it: the goal ends where it starts. */
	ar.logical = 60;
	ext4_mb_init_context(&ac, &ar);
	ext4_mb_normalize_goal(&ac);
	EXPECT_EQ(ac.ac_g_ex.fe_logical + ac.ac_g_ex.fe_len, 100u);
}

} // namespace

namespace
{

/* A change of a few bitmap bytes updates the checksum to what checksumming it whole gives. */
TEST(BitmapChecksum, UpdatedByTheChangeAlone)
{
	std::vector<u8> zeros(0x12345, 0);
	for (u32 n : {0u, 1u, 3u, 15u, 16u, 17u, 64u, 255u, 256u, 4095u, 4096u, 4097u, 65535u,
		      65536u, 0x12345u})
		EXPECT_EQ(ext4_crc32c_zeros(0x12345678u, n), crc32c(0x12345678u, zeros.data(), n))
		    << n << " zero bytes";
	std::mt19937 rng(7);
	std::vector<u8> map(4096);
	for (u8 &b : map)
		b = u8(rng());
	constexpr u32 seed = 0xA5A5F00Du;
	struct span {
		u32 at, len;
	};
	for (span c : {span{0, 1}, span{4095, 1}, span{100, 3}, span{2048, 64}, span{4032, 64}}) {
		u32 before = crc32c(seed, map.data(), map.size());
		std::vector<u8> old(map.begin() + c.at, map.begin() + c.at + c.len);
		for (u32 k = 0; k < c.len; k++)
			map[c.at + k] ^= u8(rng() | 1);
		EXPECT_EQ(ext4_bitmap_csum_update(before, old.data(), map.data() + c.at, c.at,
						  c.len, 4096),
			  crc32c(seed, map.data(), map.size()))
		    << "bytes " << c.at << "+" << c.len;
	}
}

} // namespace
