/*
 * ext4's extent-status cache on the host: caching without overriding (and
 * its conflicts), replacing stores that cut ranges, merging, dropping, and
 * the shrinker's second chance, resume position and kept delayed ranges.
 */
#include "ext4.h"

#include <norva/seq_file.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Range {
	u32 lblk, len;
	u64 pblk;
	u32 kind;
	bool operator==(const Range &o) const
	{
		return lblk == o.lblk && len == o.len && kind == o.kind &&
		       (pblk == o.pblk || !(kind & (ES_WRITTEN | ES_UNWRITTEN)));
	}
};

std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << "[" << r.lblk << "+" << r.len << " @" << r.pblk << " k" << r.kind << "]";
}

struct StatusCache : ::testing::Test {
	ext4_fs_info s{};
	super_block sb{};
	std::vector<unsigned char> storage[2];
	ext4_incore_inode *ei[2] = {};

	static void SetUpTestSuite() { ASSERT_EQ(ext4_es_caches_create(), 0); }
	void SetUp() override
	{
		sb.fs_info = &s;
		s.sb = &sb;
		strcpy(sb.id, "test");
		INIT_LIST_HEAD(&s.es_list);
		spin_lock_init(&s.es_list_lock);
		for (int k = 0; k < 2; k++) {
			storage[k].assign(sizeof(ext4_incore_inode), 0);
			ei[k] = reinterpret_cast<ext4_incore_inode *>(storage[k].data());
			ei[k]->vfs_inode.sb = &sb;
			ei[k]->vfs_inode.ino = 12 + k;
			spin_lock_init(&ei[k]->i_es_lock);
			ext4_es_tree_reset(&ei[k]->vfs_inode);
		}
	}
	void TearDown() override
	{
		for (auto *e : ei)
			ext4_es_drop_range(&e->vfs_inode, 0, 0xFFFFFFFFu);
		EXPECT_EQ(s.es_all_cnt, 0u);
		EXPECT_EQ(s.es_nr_inode, 0u);
	}
	inode *vi(int k = 0) { return &ei[k]->vfs_inode; }
	std::vector<Range> ranges(int k = 0)
	{
		std::vector<Range> out;
		for (rbtree_node *n = rb_first(&ei[k]->i_es_root); n; n = rb_next(n)) {
			auto *es = record_of(n, extent_status, node);
			out.push_back(
			    {es->es_lblk, es->es_len, ext4_es_pblk(es), ext4_es_kind(es)});
		}
		return out;
	}
};

TEST_F(StatusCache, CachingMergesAndKeepsWhatIsKnown)
{
	ext4_es_cache_extent(vi(), 10, 5, 1000, ES_WRITTEN);
	ext4_es_cache_extent(vi(), 15, 5, 1005, ES_WRITTEN); /* contiguous: merged */
	ext4_es_cache_extent(vi(), 5, 5, 995, ES_WRITTEN);   /* merged in front */
	ext4_es_cache_extent(vi(), 20, 5, 2000, ES_WRITTEN); /* not contiguous on disk */
	EXPECT_EQ(ranges(),
		  (std::vector<Range>{{5, 15, 995, ES_WRITTEN}, {20, 5, 2000, ES_WRITTEN}}));
	/* A written extent over an unwritten one conflicts and changes nothing. */
	ext4_es_cache_extent(vi(), 30, 10, 3000, ES_UNWRITTEN);
	ext4_es_cache_extent(vi(), 32, 2, 3002, ES_WRITTEN);
	EXPECT_EQ(ranges().back(), (Range{30, 10, 3000, ES_UNWRITTEN}));
	/* A hole over a delayed range is silently refused; touching delayed ranges merge. */
	ext4_es_cache_extent(vi(), 50, 4, ~0ull, ES_DELAYED);
	ext4_es_cache_extent(vi(), 54, 4, 12345, ES_DELAYED);
	ext4_es_cache_extent(vi(), 48, 20, ~0ull, ES_HOLE);
	EXPECT_EQ(ranges().back(), (Range{50, 8, 0, ES_DELAYED}));
	EXPECT_EQ(ei[0]->i_es_all_nr, 4u);
	EXPECT_EQ(ei[0]->i_es_shk_nr, 3u); /* delayed ranges are not reclaimable */
	EXPECT_EQ(s.es_nr_inode, 1u);
	/* Lookups: a hit copies the entry and names the next; a miss counts. */
	extent_status es;
	u32 next = 99;
	ASSERT_TRUE(ext4_es_find_mapping(vi(), 12, &next, &es, nullptr));
	EXPECT_EQ(es.es_lblk, 5u);
	EXPECT_EQ(next, 20u);
	EXPECT_FALSE(ext4_es_find_mapping(vi(), 45, nullptr, &es, nullptr));
	EXPECT_EQ(s.es_hits, 1u);
	EXPECT_EQ(s.es_misses, 1u);
}

TEST_F(StatusCache, StoresReplaceAndCut)
{
	ext4_es_cache_extent(vi(), 0, 100, ~0ull, ES_HOLE);
	ext4_es_store_extent(vi(), 40, 10, 5000, ES_WRITTEN, false);
	EXPECT_EQ(ranges(),
		  (std::vector<Range>{
		      {0, 40, 0, ES_HOLE}, {40, 10, 5000, ES_WRITTEN}, {50, 50, 0, ES_HOLE}}));
	/* A store over the extent's middle cuts it, the physical parts following. */
	ext4_es_store_extent(vi(), 44, 2, 7000, ES_UNWRITTEN, false);
	EXPECT_EQ(ranges(), (std::vector<Range>{{0, 40, 0, ES_HOLE},
						{40, 4, 5000, ES_WRITTEN},
						{44, 2, 7000, ES_UNWRITTEN},
						{46, 4, 5006, ES_WRITTEN},
						{50, 50, 0, ES_HOLE}}));
	EXPECT_EQ(ei[0]->i_es_seq, 2u);
	/* Dropping straddles both ends. */
	ext4_es_drop_range(vi(), 42, 20);
	EXPECT_EQ(ranges(),
		  (std::vector<Range>{
		      {0, 40, 0, ES_HOLE}, {40, 2, 5000, ES_WRITTEN}, {62, 38, 0, ES_HOLE}}));
}

TEST_F(StatusCache, ShrinkerGivesASecondChanceAndKeepsDelayed)
{
	for (u32 k = 0; k < 6; k++)
		ext4_es_cache_extent(vi(), k * 10, 5, 1000 + k * 100, ES_WRITTEN);
	ext4_es_cache_extent(vi(), 100, 5, ~0ull, ES_DELAYED);
	ext4_es_cache_extent(vi(1), 0, 5, 9000, ES_WRITTEN);
	extent_status es;
	ASSERT_TRUE(ext4_es_find_mapping(vi(), 21, nullptr, &es, nullptr)); /* referenced */
	/* Three visits of inode 0 from its start: two freed, the referenced one kept. */
	EXPECT_EQ(ext4_es_shrink(&s, 3), 2u);
	EXPECT_EQ(ranges(), (std::vector<Range>{{20, 5, 1200, ES_WRITTEN},
						{30, 5, 1300, ES_WRITTEN},
						{40, 5, 1400, ES_WRITTEN},
						{50, 5, 1500, ES_WRITTEN},
						{100, 5, 0, ES_DELAYED}}));
	EXPECT_EQ(ei[0]->i_es_shrink_lblk, 30u);
	/* Inode 0 went to the tail: inode 1 is visited first now. */
	EXPECT_EQ(ext4_es_shrink(&s, 1), 1u);
	EXPECT_TRUE(ranges(1).empty());
	/* Inode 0 again resumes at 30, walks to the end and wraps to the start. */
	EXPECT_EQ(ext4_es_shrink(&s, 100), 4u);
	EXPECT_EQ(ranges(), (std::vector<Range>{{100, 5, 0, ES_DELAYED}}));
	EXPECT_EQ(s.es_shk_cnt, 0u);
	EXPECT_EQ(s.es_nr_inode, 0u); /* only a delayed range is left */
	EXPECT_EQ(ext4_es_shrink(&s, 100), 0u);

	char buf[1024];
	seq_file m{};
	m.buf = buf;
	m.size = sizeof(buf);
	ext4_es_stats_show(&m, &s);
	std::string text(buf, m.count);
	EXPECT_EQ(
	    text.rfind("stats:\n  1 objects\n  0 reclaimable objects\n  1/0 cache hits/misses\n"
		       "average:\n",
		       0),
	    0u)
	    << text;
}

} // namespace

/*
 * With 16-block clusters a delayed cluster holds one reservation: dropping a whole cluster
 * gives one back, half of one whose other half stays delayed none; a cluster allocated while
 * it still holds delayed blocks keeps a pending record and gives nothing back again.
 */
TEST_F(StatusCache, ClusterReservationsEndPerCluster)
{
	s.cluster_bits = 4;
	s.cluster_ratio = 16;
	s.mount_opt |= EXT4_OPT_DELALLOC;
	ext4_incore_inode *e = ei[0];
	spin_lock_init(&e->i_reservation_lock);
	e->i_reserved_clusters = 3;
	s.dirty_clusters = 3;
	ext4_es_store_delayed(vi(), 0, 16, false, false);
	ext4_es_store_delayed(vi(), 16, 16, false, false);
	ext4_es_store_delayed(vi(), 40, 2, false, false);
	ext4_es_drop_range(vi(), 16, 16);
	EXPECT_EQ(e->i_reserved_clusters, 2u) << "a whole cluster";
	ext4_es_drop_range(vi(), 0, 8);
	EXPECT_EQ(e->i_reserved_clusters, 2u) << "blocks 8-15 still hold it";
	ext4_es_drop_range(vi(), 8, 8);
	EXPECT_EQ(e->i_reserved_clusters, 1u);
	/* Block 40 allocated: the cluster's reservation is used, 41 stays delayed. */
	ext4_es_store_extent(vi(), 40, 1, 5000, ES_WRITTEN, false);
	EXPECT_EQ(e->i_reserved_clusters, 0u);
	EXPECT_TRUE(ext4_pending_present(vi(), 41));
	EXPECT_TRUE(ext4_es_cluster_has(vi(), ES_DELAYED, 47));
	EXPECT_FALSE(ext4_es_cluster_has(vi(), ES_DELAYED, 48));
	ext4_es_drop_range(vi(), 41, 1);
	EXPECT_EQ(e->i_reserved_clusters, 0u) << "an allocated cluster holds none";
	EXPECT_FALSE(ext4_pending_present(vi(), 41));
	/* A delayed block stored into an allocated cluster gets its record; allocating it
	 * uses nothing and drops the record. */
	ext4_es_store_delayed(vi(), 43, 1, true, false);
	EXPECT_TRUE(ext4_pending_present(vi(), 43));
	ext4_es_store_extent(vi(), 43, 1, 5003, ES_WRITTEN, false);
	EXPECT_FALSE(ext4_pending_present(vi(), 43));
	EXPECT_EQ(e->i_reserved_clusters, 0u);
	EXPECT_EQ(s.dirty_clusters, 0u);
}
