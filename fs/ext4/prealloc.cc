/*
 * Preallocations: runs the allocator found beyond a request and keeps for
 * later ones. A file preallocation serves the next writes of one file at
 * the logical positions it covers (so that a file written in pieces lands
 * contiguously); a locality-group one is a pool that small files written
 * together share from its front. Their clusters are used in the buddy
 * (the on-disk bitmap holds only what was handed out), so a buddy rebuilt
 * from disk marks them again, and discarding one frees in the buddy what
 * was never handed out.
 */
#include "ext4.h"

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>

namespace
{

using ext4_bits::bit_set;
using ext4_bits::bit_test;

// Keeps and hands out preallocations for the block allocator. A linked record sits on its group's
// list, under the group lock, and on either its inode's tree or a locality-group list, which have
// spin locks of their own. ext4_mb_try_preallocs serves a request from an existing record;
// otherwise a record allocated in advance is filled from the extent the allocator found. Either
// way ac_pa holds a counted reference until ext4_mb_end_context drops it. Discarding skips records
// whose pa_count is nonzero, and pa_deleted, tested and set under pa_lock, settles which path
// removes a linked record.
constinit kmem_cache *ext4_pspace_cachep = nullptr;

// One-based position of the highest set bit, so 8 gives 4. __builtin_clz is undefined for zero,
// which is why zero is answered separately.
inline int fls32(u32 x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

// Null when statistics are switched off; callers test the pointer and skip their counting.
ext4_mb_statistics *stats_of(ext4_fs_info *s)
{
	return s->mb_stats ? &s->mb_st : nullptr;
}

// Picks the pool list by the power of two below the free count: 12 free clusters give fls32 4 and
// list 3, which covers 8 to 15. Zero shares list 0 with one, and large counts share the last list.
u32 lg_list_order(u32 free)
{
	int order = fls32(free) - 1;
	if (order < 0)
		order = 0;
	return order > EXT4_LG_LISTS - 1 ? EXT4_LG_LISTS - 1 : u32(order);
}

// Exclusive physical end in blocks. pa_len counts clusters and is widened before the shift: start
// 1000, length 8 and cluster_bits 4 end at 1128.
u64 pa_end_block(const ext4_fs_info *s, const ext4_prealloc_space *pa)
{
	return pa->pa_pstart + (u64(pa->pa_len) << s->cluster_bits);
}

u32 pa_logical_end(const ext4_fs_info *s, const ext4_prealloc_space *pa)
{
	return pa->pa_lstart + (pa->pa_len << s->cluster_bits);
}

// Passes null through, so a result of rb_prev that ran off the tree can be handed in directly.
ext4_prealloc_space *pa_of(rbtree_node *n)
{
	return n ? rb_entry(n, ext4_prealloc_space, pa_node) : nullptr;
}

void pa_free_record(ext4_prealloc_space *pa)
{
	kmem_cache_free(ext4_pspace_cachep, pa);
}

// The caller holds pa_lock and has checked that the mark is not set yet. A second mark would count
// the same record out of i_prealloc_active twice, hence the early return after the warning.
void ext4_mb_mark_pa_deleted(ext4_prealloc_space *pa)
{
	if (pa->pa_deleted) {
		WARN(1, "deleted pa, type:%d, pblk:%llu, lblk:%u, len:%d\n", pa->pa_type,
		     (unsigned long long)pa->pa_pstart, pa->pa_lstart, int(pa->pa_len));
		return;
	}
	pa->pa_deleted = true;
	if (pa->pa_type == EXT4_PA_FILE)
		EXT4_I(pa->pa_inode)->i_prealloc_active--;
}

/* The group a preallocation lies in (a used-up pool's start may point past its group). */
u32 pa_group(const ext4_fs_info *s, const ext4_prealloc_space *pa)
{
	u32 group, offset;
	u64 b = pa->pa_pstart;
	// With 32768 blocks per group and first_data_block 0, a pool that ended group 0 and is used up
	// has its start at 32768, which is group 1. Stepping back to 32767 finds group 0, whose lock
	// and list the record belongs to.
	if (pa->pa_type == EXT4_PA_LOCALITY && b > s->first_data_block)
		b--;
	ext4_block_to_group_offset(s, b, &group, &offset);
	return group;
}

// The caller holds i_prealloc_lock. The tree is ordered by pa_lstart, which must be final before
// the insertion; equal starts go to the right.
void tree_insert(ext4_incore_inode *ei, ext4_prealloc_space *pa)
{
	rbtree_node **link = &ei->i_prealloc_root.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = pa->pa_lstart < pa_of(parent)->pa_lstart ? &parent->left : &parent->right;
	}
	rb_link_node(&pa->pa_node, parent, link);
	rb_insert_color(&pa->pa_node, &ei->i_prealloc_root);
}

// Serves a request from the matching offset inside the record, cut at the record's end. With one
// block per cluster, a record at logical 100, physical 5000, length 16 answers a request for 20
// blocks at 104 with physical 5004 and length 12. The caller holds a reference and makes sure the
// logical block is covered.
void ext4_mb_use_file_prealloc(ext4_allocation_context *ac, ext4_prealloc_space *pa)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	u64 start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
	u64 end = pa_end_block(s, pa);
	u64 want_end = start + (u64(ac->ac_o_ex.fe_len) << s->cluster_bits);
	if (want_end < end)
		end = want_end;
	// Rounds up, because a start in the middle of a cluster still takes that whole cluster.
	u32 len = u32((end - start + s->cluster_ratio - 1) >> s->cluster_bits);
	u32 group, offset;
	ext4_block_to_group_offset(s, start, &group, &offset);
	ac->ac_b_ex = {ac->ac_o_ex.fe_logical, offset, group, len};
	ac->ac_status = AC_STATUS_FOUND;
	ac->ac_pa = pa;
	// The free count drops at once while start and length stay, since a file record can be used at
	// any offset. ext4_mb_release_inode_pa later compares this count with the bitmap.
	pa->pa_free -= len;
}

// Takes the request from the pool's front and only describes it in ac_b_ex. Start, length and free
// count move later, in ext4_mb_end_context, so the caller must already know that pa_free covers
// the request.
void ext4_mb_use_locality_prealloc(ext4_allocation_context *ac, ext4_prealloc_space *pa)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	u32 group, offset;
	ext4_block_to_group_offset(s, pa->pa_pstart, &group, &offset);
	ac->ac_b_ex = {ac->ac_o_ex.fe_logical, offset, group, ac->ac_o_ex.fe_len};
	ac->ac_status = AC_STATUS_FOUND;
	ac->ac_pa = pa;
}

/*
 * Frees in the buddy the clusters of a file preallocation never handed out: those still clear
 * in the on-disk bitmap (a copy in which runs freed but not yet committed are marked used,
 * since the commit frees those itself). The group lock is held.
 */
u32 ext4_mb_release_inode_pa(ext4_buddy_handle *e4b, const u8 *bitmap, ext4_prealloc_space *pa)
{
	super_block *sb = e4b->bd_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u32 group, offset;
	ext4_block_to_group_offset(s, pa->pa_pstart, &group, &offset);
	u32 first = offset, end = first + pa->pa_len;
	u32 freed = 0;
	// Alternates between the next clear and the next set bit, freeing each clear run. For clusters
	// 100 to 107 with 100-102 and 106 set, it frees 103-105 and then 107, four in all.
	for (u32 c = first; c < end;) {
		c = ext4_mb_next_bit(bitmap, end, c, false);
		if (c >= end)
			break;
		u32 next = ext4_mb_next_bit(bitmap, end, c, true);
		mb_free_blocks(pa->pa_inode, e4b, c, next - c);
		freed += next - c;
		c = next;
	}
	// Each hand-out lowered pa_free, so the clear bits should add up to it. On a mismatch the
	// group is reported, and what was freed in the buddy follows the bitmap, not the counter.
	if (freed != pa->pa_free) {
		pr_crit("pa %p: logic %lu, phys. %lu, len %d", static_cast<void *>(pa),
			(unsigned long)pa->pa_lstart, (unsigned long)pa->pa_pstart,
			int(pa->pa_len));
		__ext4_grp_locked_error(sb, group, __func__, __LINE__, 0, 0, "free %u, pa_free %u",
					freed, pa->pa_free);
	}
	if (ext4_mb_statistics *st = stats_of(s))
		st->discarded += freed;
	return freed;
}

// Needs no bitmap: ext4_mb_end_context moves a pool's start past whatever was used, so all that is
// left of pa_len was never handed out. The caller holds the group lock.
void ext4_mb_release_group_pa(ext4_buddy_handle *e4b, ext4_prealloc_space *pa)
{
	super_block *sb = e4b->bd_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u32 group, offset;
	ext4_block_to_group_offset(s, pa->pa_pstart, &group, &offset);
	// An empty pool may point into the next group and has nothing to free, so the group is
	// compared only when a length remains.
	if (group != e4b->bd_group && pa->pa_len) {
		WARN(1, "bad group: expected %u, group %u, pa_start %llu", e4b->bd_group, group,
		     (unsigned long long)pa->pa_pstart);
		return;
	}
	if (pa->pa_len)
		mb_free_blocks(nullptr, e4b, offset, pa->pa_len);
	if (ext4_mb_statistics *st = stats_of(s))
		st->discarded += pa->pa_len;
}

/* A copy of the group's on-disk bitmap with the runs waiting for their commit marked used. */
u8 *bitmap_copy(super_block *sb, u32 group, buffer_head **bhp)
{
	buffer_head *bh = ext4_read_block_bitmap_sync(sb, group);
	// On failure the error pointer travels back through bhp and there is no copy. On success the
	// caller owns both results and must kfree the copy and brelse the buffer.
	if (is_error_ptr(bh)) {
		*bhp = bh;
		return nullptr;
	}
	*bhp = bh;
	// __GFP_NOFAIL is why the result is not checked, and GFP_NOFS keeps memory reclaim from
	// re-entering the filesystem. The allocation may sleep, so it comes before the group lock.
	u8 *copy = static_cast<u8 *>(kmalloc(ext4_block_size(sb), GFP_NOFS | __GFP_NOFAIL));
	memcpy(copy, bh->b_addr, ext4_block_size(sb));
	ext4_group_lock(sb, group);
	ext4_mb_mark_pending_frees(EXT4_SB(sb), group, copy);
	ext4_group_unlock(sb, group);
	return copy;
}

/* Drops a reference; the last one of a used-up preallocation removes and frees it. */
void ext4_mb_put_prealloc(super_block *sb, ext4_prealloc_space *pa) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_fs_info *s = EXT4_SB(sb);
	spin_lock(&pa->pa_lock);
	// The decrement is evaluated first, so the reference is dropped in every case. The record
	// lives on if others hold it, if it still has free clusters, or if another path has already
	// marked it.
	if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free || pa->pa_deleted) {
		spin_unlock(&pa->pa_lock);
		return;
	}
	ext4_mb_mark_pa_deleted(pa);
	// pa_lock is released before the group and tree locks are taken, because the discard paths
	// nest them the other way round, with pa_lock innermost. The deleted mark keeps those paths
	// off the record meanwhile.
	spin_unlock(&pa->pa_lock);
	u32 group = pa_group(s, pa);
	ext4_group_lock(sb, group);
	list_del_init(&pa->pa_group_link);
	ext4_group_unlock(sb, group);
	if (pa->pa_type == EXT4_PA_FILE) {
		ext4_incore_inode *ei = EXT4_I(pa->pa_inode);
		spin_lock(&ei->i_prealloc_lock);
		rb_erase(&pa->pa_node, &ei->i_prealloc_root);
		spin_unlock(&ei->i_prealloc_lock);
	} else {
		ext4_cpu_locality_group *lg = s->mb_locality_group;
		spin_lock(&lg->lg_prealloc_lock);
		list_del_init(&pa->pa_lg_link);
		spin_unlock(&lg->lg_prealloc_lock);
	}
	pa_free_record(pa);
}

/* Trims a locality-group list back to five records by discarding the unused ones. */
void ext4_mb_discard_lg_preallocations(super_block *sb, ext4_cpu_locality_group *lg, u32 order,
				       int entries) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_fs_info *s = EXT4_SB(sb);
	list_head taken;
	INIT_LIST_HEAD(&taken);
	// Victims are first marked and moved to a private list under the spin locks; their buddies are
	// loaded afterwards, since that may sleep.
	spin_lock(&lg->lg_prealloc_lock);
	ext4_prealloc_space *pa, *next;
	list_for_each_entry_safe(pa, next, &lg->lg_prealloc_list[order], pa_lg_link)
	{
		spin_lock(&pa->pa_lock);
		if (atomic_read(&pa->pa_count) || pa->pa_deleted) {
			spin_unlock(&pa->pa_lock);
			continue;
		}
		ext4_mb_mark_pa_deleted(pa);
		spin_unlock(&pa->pa_lock);
		list_del_init(&pa->pa_lg_link);
		list_add(&pa->pa_tmp_link, &taken);
		// entries is the length the caller counted: from 9, four records are taken and the walk
		// stops at 5. Records in use are skipped, so the list can stay longer.
		if (--entries <= 5)
			break;
	}
	spin_unlock(&lg->lg_prealloc_lock);
	list_for_each_entry_safe(pa, next, &taken, pa_tmp_link)
	{
		u32 group = pa_group(s, pa);
		ext4_buddy_handle e4b;
		int err = ext4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
		if (err) {
			ext4_error(sb, "Error %d loading buddy information for %u", err, group);
			continue;
		}
		ext4_group_lock(sb, group);
		list_del_init(&pa->pa_group_link);
		ext4_mb_release_group_pa(&e4b, pa);
		ext4_group_unlock(sb, group);
		ext4_mb_release_buddy(&e4b);
		list_del(&pa->pa_tmp_link);
		pa_free_record(pa);
	}
}

/* Files a locality-group preallocation in its list by free count, trimming a long list. */
void ext4_mb_refile_locality_prealloc(super_block *sb, ext4_cpu_locality_group *lg,
				      ext4_prealloc_space *pa)
{
	// The record must be off its list on entry. It goes before the first entry with more free
	// clusters, which keeps the list ascending, and count starts at 1 for the record itself.
	// Trimming runs after the unlock because it takes the same lock.
	u32 order = lg_list_order(pa->pa_free);
	int count = 1;
	bool added = false;
	spin_lock(&lg->lg_prealloc_lock);
	ext4_prealloc_space *tmp;
	list_for_each_entry(tmp, &lg->lg_prealloc_list[order], pa_lg_link)
	{
		if (tmp->pa_deleted)
			continue;
		if (!added && tmp->pa_free > pa->pa_free) {
			list_add_tail(&pa->pa_lg_link, &tmp->pa_lg_link);
			added = true;
		}
		count++;
	}
	if (!added)
		list_add_tail(&pa->pa_lg_link, &lg->lg_prealloc_list[order]);
	spin_unlock(&lg->lg_prealloc_lock);
	if (count > 8)
		ext4_mb_discard_lg_preallocations(sb, lg, order, count);
}

} // namespace

extern "C" {

// May be called again, as ext4_mb_locality_setup does on each run: an existing cache is kept and
// reported as success.
int ext4_mb_prealloc_caches_init(void)
{
	if (ext4_pspace_cachep)
		return 0;
	ext4_pspace_cachep = __kmem_cache_create_args(
	    "ext4_prealloc_space", sizeof(ext4_prealloc_space), nullptr, SLABF_RECLAIMABLE);
	return ext4_pspace_cachep ? 0 : -ENOMEM;
}

void ext4_mb_prealloc_caches_exit(void)
{
	kmem_cache_destroy(ext4_pspace_cachep);
	ext4_pspace_cachep = nullptr;
}

// Returns true with ac_b_ex filled and a reference held in ac_pa, which ext4_mb_end_context must
// drop. The file's own records are tried before the shared pools.
bool ext4_mb_try_preallocs(ext4_allocation_context *ac) NO_THREAD_SAFETY_ANALYSIS
{
	if (!(ac->ac_flags & ALLOC_HINT_DATA))
		return false;
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	ext4_incore_inode *ei = EXT4_I(ac->ac_inode);
	const u32 logical = ac->ac_o_ex.fe_logical;
	spin_lock(&ei->i_prealloc_lock);
	rbtree_node *n = ei->i_prealloc_root.node, *last = nullptr;
	// The descent ends next to the wanted place, on either side of it. With records at 0, 100 and
	// 200 under root 100, block 150 ends at 200, and the step back below gives 100, the nearest
	// start not after it.
	while (n) {
		last = n;
		n = logical < pa_of(n)->pa_lstart ? n->left : n->right;
	}
	if (last && pa_of(last)->pa_lstart > logical)
		last = rb_prev(last);
	while (last && pa_of(last)->pa_deleted)
		last = rb_prev(last);
	if (ext4_prealloc_space *pa = pa_of(last)) {
		spin_lock(&pa->pa_lock);
		bool usable = !pa->pa_deleted && logical < pa_logical_end(s, pa);
		// A file without extents stores 32-bit block numbers, so a record reaching beyond that
		// range cannot serve it.
		if (usable && !(ei->i_flags & EXT4_EXTENTS_FL) &&
		    pa_end_block(s, pa) > 0xFFFFFFFFull)
			usable = false;
		if (usable && pa->pa_free == 0) {
			WARN_ON_ONCE(1);
			usable = false;
		}
		// A goal-only request accepts the record only if it maps the goal's logical block exactly
		// onto the goal's physical block and still holds the goal's full length from there.
		if (usable && (ac->ac_flags & ALLOC_HINT_GOAL_ONLY)) {
			u64 at = pa->pa_pstart + (ac->ac_g_ex.fe_logical - pa->pa_lstart);
			u64 goal = ext4_group_first_block(s, ac->ac_g_ex.fe_group) +
				   (u64(ac->ac_g_ex.fe_start) << s->cluster_bits);
			usable = at == goal && pa_end_block(s, pa) - at >= u64(ac->ac_g_ex.fe_len)
									       << s->cluster_bits;
		}
		if (usable) {
			// Taken under pa_lock, where the discard paths test the count, so they either see this
			// reference or have marked the record before.
			atomic_inc(&pa->pa_count);
			ext4_mb_use_file_prealloc(ac, pa);
			spin_unlock(&pa->pa_lock);
			spin_unlock(&ei->i_prealloc_lock);
			return true;
		}
		spin_unlock(&pa->pa_lock);
	}
	spin_unlock(&ei->i_prealloc_lock);

	ext4_cpu_locality_group *lg = ac->ac_lg;
	if (!(ac->ac_flags & ALLOC_HINT_GROUP) || !lg)
		return false;
	u64 goal = ext4_group_first_block(s, ac->ac_g_ex.fe_group) +
		   (u64(ac->ac_g_ex.fe_start) << s->cluster_bits);
	ext4_prealloc_space *kept = nullptr;
	u64 kept_distance = 0;
	spin_lock(&lg->lg_prealloc_lock);
	// Lower lists hold only smaller pools. The first list still needs the pa_free test: a request
	// for 12 starts at list 3, where a pool may have just 8. All higher lists are walked too,
	// because nearness to the goal decides and not the best fit.
	for (u32 order = lg_list_order(ac->ac_o_ex.fe_len); order < EXT4_LG_LISTS; order++) {
		ext4_prealloc_space *pa;
		list_for_each_entry(pa, &lg->lg_prealloc_list[order], pa_lg_link)
		{
			spin_lock(&pa->pa_lock);
			if (!pa->pa_deleted && pa->pa_free >= ac->ac_o_ex.fe_len) {
				u64 d = pa->pa_pstart > goal ? pa->pa_pstart - goal
							     : goal - pa->pa_pstart;
				// One reference is kept throughout the walk: a nearer pool is pinned before the
				// former choice is let go.
				if (!kept || d < kept_distance) {
					atomic_inc(&pa->pa_count);
					if (kept)
						atomic_dec(&kept->pa_count);
					kept = pa;
					kept_distance = d;
				}
			}
			spin_unlock(&pa->pa_lock);
		}
	}
	spin_unlock(&lg->lg_prealloc_lock);
	if (!kept)
		return false;
	ext4_mb_use_locality_prealloc(ac, kept);
	return true;
}

// Runs before the allocator takes a group lock, as the functions that fill the record run under
// that lock. The count of 1 is the context's own reference.
int ext4_mb_alloc_prealloc_record(ext4_allocation_context *ac)
{
	auto *pa =
	    static_cast<ext4_prealloc_space *>(kmem_cache_alloc(ext4_pspace_cachep, GFP_NOFS));
	if (!pa)
		return -ENOMEM;
	*pa = {};
	spin_lock_init(&pa->pa_lock);
	INIT_LIST_HEAD(&pa->pa_lg_link);
	INIT_LIST_HEAD(&pa->pa_group_link);
	INIT_LIST_HEAD(&pa->pa_tmp_link);
	atomic_set(&pa->pa_count, 1);
	ac->ac_pa = pa;
	return 0;
}

// Only for a record that was never linked anywhere: it is freed without touching any list or tree,
// and the context's reference must be the last.
void ext4_mb_drop_unused_prealloc(ext4_allocation_context *ac)
{
	ext4_prealloc_space *pa = ac->ac_pa;
	if (!pa)
		return;
	ac->ac_pa = nullptr;
	WARN_ON(!atomic_dec_and_test(&pa->pa_count));
	pa->pa_deleted = true;
	pa_free_record(pa);
}

namespace
{

/* The new record joins its group's list (and, for a file, the inode's tree) at once. */
void link_new_prealloc(ext4_allocation_context *ac, ext4_prealloc_space *pa,
		       u32 group) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	pa->pa_deleted = false;
	if (ext4_mb_statistics *st = stats_of(s))
		st->preallocated += pa->pa_len;
	// A pool joins only the group list here. It reaches a locality-group list in
	// ext4_mb_end_context, once its start has moved past the first request, so no other request
	// can find it earlier.
	if (ext4_group_state *grp = ext4_group_state_lookup(ac->ac_sb, group))
		list_add(&pa->pa_group_link, &grp->bb_prealloc_list);
	if (pa->pa_type == EXT4_PA_FILE) {
		ext4_incore_inode *ei = EXT4_I(pa->pa_inode);
		spin_lock(&ei->i_prealloc_lock);
		tree_insert(ei, pa);
		ei->i_prealloc_active++;
		spin_unlock(&ei->i_prealloc_lock);
	}
}

u64 found_block(ext4_allocation_context *ac)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	const ext4_free_extent &f = ac->ac_b_ex;
	return ext4_group_first_block(s, f.fe_group) + (u64(f.fe_start) << s->cluster_bits);
}

} // namespace

/* The found extent is longer than the request: the rest stays the file's, at the logical
 * blocks the goal placed it. The group lock is held. */
void ext4_mb_new_file_prealloc(ext4_allocation_context *ac)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	ext4_prealloc_space *pa = ac->ac_pa;
	// A copy, because ext4_mb_use_file_prealloc overwrites ac_b_ex with the part handed out.
	const ext4_free_extent f = ac->ac_b_ex;
	u32 lstart = ac->ac_g_ex.fe_logical;
	const u32 found_blocks = f.fe_len << s->cluster_bits;
	const u32 goal_end = ac->ac_g_ex.fe_logical + (ac->ac_orig_goal_len << s->cluster_bits);
	const u32 o_lblk = ac->ac_o_ex.fe_logical;
	const u32 o_end = o_lblk + (ac->ac_o_ex.fe_len << s->cluster_bits);
	if (f.fe_len < ac->ac_orig_goal_len) {
		// A find shorter than the goal is placed at the goal's end if that covers the request's
		// start, else at the goal's start if the whole request fits, else at the request. For goal
		// 0-15 and 8 blocks found, a request at 10 gives start 8, one for 2-5 gives 0, and one for
		// 6-9 gives 6.
		u32 candidate = goal_end - found_blocks;
		if (o_lblk >= candidate)
			lstart = candidate;
		else if (o_end <= ac->ac_g_ex.fe_logical + found_blocks)
			lstart = ac->ac_g_ex.fe_logical;
		else
			lstart = o_lblk;
	}
	pa->pa_pstart = found_block(ac);
	pa->pa_lstart = lstart;
	pa->pa_len = pa->pa_free = f.fe_len;
	pa->pa_type = EXT4_PA_FILE;
	pa->pa_inode = ac->ac_inode;
	// The first request is served before the record is linked, so whoever finds it sees a free
	// count that already excludes this part.
	ext4_mb_use_file_prealloc(ac, pa);
	link_new_prealloc(ac, pa, f.fe_group);
}

/* The found extent is longer than a small file's request: the rest goes to the processor's
 * locality group when the context ends. The group lock is held. */
void ext4_mb_new_locality_prealloc(ext4_allocation_context *ac)
{
	ext4_prealloc_space *pa = ac->ac_pa;
	u64 pstart = found_block(ac);
	pa->pa_pstart = pstart;
	pa->pa_lstart = u32(pstart);
	const u32 group = ac->ac_b_ex.fe_group;
	// Read before the next call shrinks ac_b_ex to the request's length.
	pa->pa_len = pa->pa_free = ac->ac_b_ex.fe_len;
	pa->pa_type = EXT4_PA_LOCALITY;
	pa->pa_inode = nullptr;
	ext4_mb_use_locality_prealloc(ac, pa);
	link_new_prealloc(ac, pa, group);
}

void ext4_mb_end_context(ext4_allocation_context *ac)
{
	ext4_prealloc_space *pa = ac->ac_pa;
	if (!pa)
		return;
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	if (pa->pa_type == EXT4_PA_LOCALITY) {
		u32 used = ac->ac_b_ex.fe_len;
		spin_lock(&pa->pa_lock);
		// Cuts the handed-out part off the pool's front: start 2000 and length 16 with 3 used
		// become start 2003, length and free count 13.
		pa->pa_pstart += u64(used) << s->cluster_bits;
		pa->pa_lstart += used << s->cluster_bits;
		pa->pa_free -= used;
		pa->pa_len -= used;
		spin_unlock(&pa->pa_lock);
		// The smaller free count may belong to another list, as going from 16 to 13 moves a pool
		// from list 4 to list 3. A used-up pool is not filed again; the put below removes and
		// frees it.
		if (pa->pa_free > 0 && ac->ac_lg) {
			spin_lock(&ac->ac_lg->lg_prealloc_lock);
			list_del_init(&pa->pa_lg_link);
			spin_unlock(&ac->ac_lg->lg_prealloc_lock);
			ext4_mb_refile_locality_prealloc(ac->ac_sb, ac->ac_lg, pa);
		}
	}
	ac->ac_pa = nullptr;
	ext4_mb_put_prealloc(ac->ac_sb, pa);
}

// Narrows the range so that it overlaps no live record beside the request. For a request at 50
// with records 0-39 and 80-95, the range 0 to 128 becomes 40 to 80. The tree is sorted, so the
// first record after the request ends the walk.
void ext4_mb_trim_to_preallocs(ext4_allocation_context *ac, u64 *start, u64 *end)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	ext4_incore_inode *ei = EXT4_I(ac->ac_inode);
	const u32 logical = ac->ac_o_ex.fe_logical;
	spin_lock(&ei->i_prealloc_lock);
	for (rbtree_node *n = rb_first(&ei->i_prealloc_root); n; n = rb_next(n)) {
		ext4_prealloc_space *pa = pa_of(n);
		if (pa->pa_deleted)
			continue;
		u32 pend = pa_logical_end(s, pa);
		if (pend <= logical) {
			if (pend > *start)
				*start = pend;
		} else if (pa->pa_lstart > logical) {
			if (pa->pa_lstart < *end)
				*end = pa->pa_lstart;
			break;
		}
	}
	spin_unlock(&ei->i_prealloc_lock);
}

void ext4_mb_generate_from_prealloc(super_block *sb, u32 group, u8 *bitmap)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	// A null next pointer means a list head that was never initialised; walking it would
	// dereference null.
	if (!grp || !grp->bb_prealloc_list.next)
		return;
	ext4_prealloc_space *pa;
	list_for_each_entry(pa, &grp->bb_prealloc_list, pa_group_link)
	{
		if (!pa->pa_len)
			continue;
		u32 g, offset;
		ext4_block_to_group_offset(s, pa->pa_pstart, &g, &offset);
		// Only a used-up pool may start outside its group, and the length test above has skipped
		// those; this keeps a foreign offset from marking bits here.
		if (g != group)
			continue;
		for (u32 c = offset, k = 0; k < pa->pa_len; k++)
			bit_set(bitmap, c + k);
	}
}

// Returns the clusters given back. busy is only ever set here and never cleared, so the caller can
// collect it over many groups.
u32 ext4_mb_discard_group_preallocations(super_block *sb, u32 group,
					 bool *busy) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!grp || list_empty(&grp->bb_prealloc_list))
		return 0;
	buffer_head *bh;
	u8 *bitmap = bitmap_copy(sb, group, &bh);
	if (!bitmap) {
		ext4_error(sb, "Error %d reading block bitmap for %u", int(ptr_error(bh)), group);
		return 0;
	}
	ext4_buddy_handle e4b;
	int err = ext4_mb_load_buddy_nofs(sb, group, &e4b);
	if (err) {
		ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
		kfree(bitmap);
		brelse(bh);
		return 0;
	}
	list_head taken;
	INIT_LIST_HEAD(&taken);
	u32 freed = 0;
	// The bitmap copy and the buddy are obtained before this lock, which is then held until every
	// taken record is released. The locality-group and inode locks nest inside it.
	ext4_group_lock(sb, group);
	ext4_prealloc_space *pa, *next;
	list_for_each_entry_safe(pa, next, &grp->bb_prealloc_list, pa_group_link)
	{
		spin_lock(&pa->pa_lock);
		if (atomic_read(&pa->pa_count)) {
			spin_unlock(&pa->pa_lock);
			*busy = true;
			continue;
		}
		if (pa->pa_deleted) {
			spin_unlock(&pa->pa_lock);
			continue;
		}
		ext4_mb_mark_pa_deleted(pa);
		spin_unlock(&pa->pa_lock);
		if (list_empty(&taken))
			ext4_discard_sequence++;
		freed += pa->pa_free;
		list_del_init(&pa->pa_group_link);
		list_add(&pa->pa_tmp_link, &taken);
	}
	list_for_each_entry_safe(pa, next, &taken, pa_tmp_link)
	{
		list_del(&pa->pa_tmp_link);
		if (pa->pa_type == EXT4_PA_LOCALITY) {
			spin_lock(&s->mb_locality_group->lg_prealloc_lock);
			list_del_init(&pa->pa_lg_link);
			spin_unlock(&s->mb_locality_group->lg_prealloc_lock);
			ext4_mb_release_group_pa(&e4b, pa);
		} else {
			ext4_incore_inode *ei = EXT4_I(pa->pa_inode);
			spin_lock(&ei->i_prealloc_lock);
			rb_erase(&pa->pa_node, &ei->i_prealloc_root);
			spin_unlock(&ei->i_prealloc_lock);
			(void)ext4_mb_release_inode_pa(&e4b, bitmap, pa);
		}
		pa_free_record(pa);
	}
	ext4_group_unlock(sb, group);
	ext4_mb_release_buddy(&e4b);
	kfree(bitmap);
	brelse(bh);
	return freed;
}

u32 ext4_mb_discard_all_preallocs(super_block *sb, u32 needed)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// Signed, since a group may free more than is still wanted: 100 needed, with 60 and then 50
	// freed, ends at -10 and returns 110. For needed 0 the target is one cluster more than a group
	// holds. Another pass follows only if some record was in use.
	s64 n = needed ? needed : s->clusters_per_group + 1;
	u32 total = 0;
	for (int pass = 0; pass < 3 && n > 0; pass++) {
		bool busy = false;
		for (u32 g = 0; g < s->groups_count && n > 0; g++) {
			u32 freed = ext4_mb_discard_group_preallocations(sb, g, &busy);
			n -= freed;
			total += freed;
		}
		if (!busy)
			break;
	}
	return total;
}

void ext4_discard_preallocations(inode *i) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (!mode_is_reg(i->mode) || (s->mount_state & EXT4_STATE_FC_REPLAY))
		return;
	list_head taken;
	INIT_LIST_HEAD(&taken);
	// Empties the inode's tree into a private list. A record in use or being removed by another
	// path stops the pass; after a one-second sleep without locks the tree is read again from its
	// first node.
	for (;;) {
		bool again = false;
		spin_lock(&ei->i_prealloc_lock);
		rbtree_node *n;
		while ((n = rb_first(&ei->i_prealloc_root))) {
			ext4_prealloc_space *pa = pa_of(n);
			spin_lock(&pa->pa_lock);
			if (atomic_read(&pa->pa_count)) {
				spin_unlock(&pa->pa_lock);
				pr_err("uh-oh! used pa while discarding\n");
				WARN_ON(1);
				again = true;
				break;
			}
			if (pa->pa_deleted) {
				/* Someone else is removing it. */
				spin_unlock(&pa->pa_lock);
				again = true;
				break;
			}
			ext4_mb_mark_pa_deleted(pa);
			spin_unlock(&pa->pa_lock);
			rb_erase(&pa->pa_node, &ei->i_prealloc_root);
			list_add(&pa->pa_tmp_link, &taken);
		}
		spin_unlock(&ei->i_prealloc_lock);
		if (!again)
			break;
		(void)schedule_timeout_uninterruptible(HZ);
	}
	ext4_prealloc_space *pa, *next;
	list_for_each_entry_safe(pa, next, &taken, pa_tmp_link)
	{
		list_del(&pa->pa_tmp_link);
		u32 group = pa_group(s, pa);
		ext4_buddy_handle e4b;
		int err = ext4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
		if (err) {
			ext4_error(sb, "Error %d loading buddy information for %u", err, group);
			continue;
		}
		buffer_head *bh;
		u8 *bitmap = bitmap_copy(sb, group, &bh);
		if (!bitmap) {
			ext4_error(sb, "Error %d reading block bitmap for %u", int(ptr_error(bh)),
				   group);
			ext4_mb_release_buddy(&e4b);
			continue;
		}
		ext4_group_lock(sb, group);
		// Until now the record stayed on the group's list, so a buddy built in the meantime still
		// marked its clusters used. Unlinking and freeing happen under one hold of the group lock.
		list_del_init(&pa->pa_group_link);
		(void)ext4_mb_release_inode_pa(&e4b, bitmap, pa);
		ext4_group_unlock(sb, group);
		ext4_mb_release_buddy(&e4b);
		kfree(bitmap);
		brelse(bh);
		pa_free_record(pa);
	}
}

int ext4_mb_locality_setup(ext4_fs_info *s)
{
	TRY(ext4_mb_prealloc_caches_init());
	auto *lg = static_cast<ext4_cpu_locality_group *>(
	    kzalloc(sizeof(ext4_cpu_locality_group), GFP_KERNEL));
	if (!lg)
		return -ENOMEM;
	mutex_init_generic(&lg->lg_mutex);
	spin_lock_init(&lg->lg_prealloc_lock);
	// List heads must point to themselves before the first walk; zeroed memory is not an empty
	// list.
	for (auto &l : lg->lg_prealloc_list)
		INIT_LIST_HEAD(&l);
	s->mb_locality_group = lg;
	s->mb_last_group = 0;
	return 0;
}

/* At unmount: every preallocation still on a group's list goes with the group records. */
void ext4_mb_locality_teardown(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		// A group whose list head was never initialised has nothing to free. The clusters are not
		// returned to any buddy here; only the records' memory is released, then the locality
		// group itself.
		if (!grp || !grp->bb_prealloc_list.next)
			continue;
		ext4_prealloc_space *pa, *next;
		list_for_each_entry_safe(pa, next, &grp->bb_prealloc_list, pa_group_link)
		{
			/* Files' own ones went at their eviction; these are pools and records a
			 * failed discard left. */
			list_del_init(&pa->pa_group_link);
			pa_free_record(pa);
		}
	}
	kfree(s->mb_locality_group);
	s->mb_locality_group = nullptr;
}

} // extern "C"
