/*
 * The allocator's entry: a request is served from a preallocation when one
 * covers it, else its goal is enlarged to a size class of the file and the
 * groups are searched with five criteria of falling selectivity, each with
 * its own way of choosing groups and of picking an extent inside one. The
 * extent found is marked in the buddy under the group lock, then in the
 * on-disk bitmap and descriptor under the caller's handle; what it holds
 * beyond the request becomes a preallocation.
 */
#include "ext4.h"

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

using ext4_bits::bit_test;

constexpr u8 CR_P2_ALIGNED = 0, CR_GOAL_FAST = 1, CR_BEST_AVAIL = 2, CR_GOAL_SLOW = 3,
	     CR_ANY_FREE = 4, CR_COUNT = 5;

inline int fls32(u32 x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

ext4_mb_statistics *stats_of(ext4_fs_info *s)
{
	return s->mb_stats ? &s->mb_st : nullptr;
}

int order_count(super_block *sb)
{
	return sb->blocksize_bits + 2;
}

u32 stripe_clusters(const ext4_fs_info *s)
{
	return (s->stripe + s->cluster_ratio - 1) >> s->cluster_bits;
}

/* Groups a request may use: all for an extent-mapped file, else those 32-bit block lists reach. */
u32 ext4_mb_groups_for_inode(const ext4_allocation_context *ac)
{
	const ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	if (EXT4_I(ac->ac_inode)->i_flags & EXT4_EXTENTS_FL)
		return s->groups_count;
	u64 reach = ((1ull << 32) - s->first_data_block) / s->blocks_per_group;
	return reach < s->groups_count ? u32(reach) : s->groups_count;
}

/* The small-file pool or a stream: which preallocation a data request may use or make. */
void ext4_mb_choose_context(ext4_allocation_context *ac) NO_THREAD_SAFETY_ANALYSIS
{
	if (!(ac->ac_flags & ALLOC_HINT_DATA) || (ac->ac_flags & ALLOC_HINT_GOAL_ONLY))
		return;
	/* Only regular files keep preallocations. */
	if (!mode_is_reg(ac->ac_inode->mode)) {
		ac->ac_flags |= ALLOC_HINT_NO_PREALLOC;
		return;
	}
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	inode *i = ac->ac_inode;
	u64 size = u64(ac->ac_o_ex.fe_logical) + (u64(ac->ac_o_ex.fe_len) << s->cluster_bits);
	u64 isize = (u64(inode_size_read(i)) + ext4_block_size(sb) - 1) >> sb->blocksize_bits;
	bool eligible =
	    !(size == isize && s->lock_contention <= 2 && atomic_read(&i->writers) == 0);
	if (isize > size)
		size = isize;
	if (size <= s->mb_stream_request && s->mb_group_prealloc && s->mb_locality_group) {
		ac->ac_flags |= ALLOC_HINT_GROUP;
		ac->ac_lg = s->mb_locality_group;
		mutex_lock(&ac->ac_lg->lg_mutex);
		return;
	}
	ac->ac_flags |= eligible ? ALLOC_STREAM : ALLOC_HINT_NO_PREALLOC;
}

/* The group's test for a criterion, under its lock (or as a cheap filter without it). */
bool ext4_mb_group_fits(ext4_allocation_context *ac, u32 group, ext4_group_state *grp, u8 cr)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	if (!grp || test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state))
		return false;
	s32 free = grp->bb_free, frags = grp->bb_fragments;
	if (free <= 0 || frags <= 0)
		return false;
	u32 goal = ac->ac_g_ex.fe_len;
	switch (cr) {
	case CR_P2_ALIGNED: {
		/* A data request leaves the first group of a large flexible group to metadata. */
		if ((ac->ac_flags & ALLOC_HINT_DATA) &&
		    ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG) &&
		    s->es->log_groups_per_flex >= 2 &&
		    (group & ((1u << s->es->log_groups_per_flex) - 1)) == 0)
			return false;
		if (u32(free) < goal)
			return false;
		return ac->ac_2order >= order_count(ac->ac_sb) ||
		       grp->bb_largest_free_order >= int(ac->ac_2order);
	}
	case CR_GOAL_FAST:
	case CR_BEST_AVAIL:
		return u32(free / frags) >= goal;
	case CR_GOAL_SLOW:
		return u32(free) >= goal;
	default:
		return true;
	}
}

/* The cheap test before the group lock: may initialise the buddy for the later criteria. */
int ext4_mb_group_fits_unlocked(ext4_allocation_context *ac, u32 group, u8 cr)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!grp)
		return -EUCLEAN;
	if (ext4_mb_statistics *st = stats_of(s))
		st->cr_groups_considered[cr]++;
	bool strict = ac->ac_flags & ALLOC_STRICT_CHECK;
	if (strict)
		ext4_group_lock(sb, group);
	s32 free = grp->bb_free;
	bool corrupt = test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state);
	if (strict)
		ext4_group_unlock(sb, group);
	if (free <= 0 || (cr < CR_ANY_FREE && u32(free) < ac->ac_g_ex.fe_len) || corrupt)
		return 0;
	if (test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state)) {
		if (cr <= CR_BEST_AVAIL) {
			ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
			bool flex_first = ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG) &&
					  (group & ((1u << s->es->log_groups_per_flex) - 1)) == 0;
			bool uninit = d && ext4_group_desc_csum_enabled(s) &&
				      (le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT);
			if (!flex_first && !uninit)
				return 0;
		}
		int err = ext4_mb_init_group_buddy(sb, group, GFP_NOFS);
		if (err)
			return err;
	}
	return ext4_mb_group_fits(ac, group, grp, cr) ? 1 : 0;
}

/* Uses the best extent: marks it in the buddy; the excess over the request is preallocated. */
void ext4_mb_take_best(ext4_allocation_context *ac, ext4_buddy_handle *e4b)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	if (ac->ac_b_ex.fe_len > ac->ac_g_ex.fe_len)
		ac->ac_b_ex.fe_len = ac->ac_g_ex.fe_len;
	/* Without a record to keep the excess in, the request gets no more than it asked. */
	if (!ac->ac_pa && ac->ac_b_ex.fe_len > ac->ac_o_ex.fe_len)
		ac->ac_b_ex.fe_len = ac->ac_o_ex.fe_len;
	ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
	(void)mb_mark_extent_used(e4b, &ac->ac_b_ex);
	ac->ac_f_ex = ac->ac_b_ex;
	ac->ac_status = AC_STATUS_FOUND;
	/* The buddy may not be rebuilt before the bitmap is written in this call. */
	if (!ac->ac_bitmap_folio) {
		ac->ac_bitmap_folio = e4b->bd_bitmap_folio;
		ac->ac_buddy_folio = e4b->bd_buddy_folio;
		folio_get(ac->ac_bitmap_folio);
		folio_get(ac->ac_buddy_folio);
	}
	if (ac->ac_flags & ALLOC_STREAM)
		s->mb_last_group = ac->ac_b_ex.fe_group;
	if (ac->ac_o_ex.fe_len < ac->ac_b_ex.fe_len && ac->ac_pa) {
		if (ac->ac_flags & ALLOC_HINT_GROUP)
			ext4_mb_new_locality_prealloc(ac);
		else
			ext4_mb_new_file_prealloc(ac);
	}
}

void ext4_mb_check_scan_limits(ext4_allocation_context *ac, ext4_buddy_handle *e4b,
			       bool finish_group)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	if (ac->ac_status == AC_STATUS_FOUND)
		return;
	if (ac->ac_found > s->mb_max_to_scan && !(ac->ac_flags & ALLOC_HINT_FIRST)) {
		ac->ac_status = AC_STATUS_BREAK;
		return;
	}
	if (ac->ac_b_ex.fe_len < ac->ac_g_ex.fe_len)
		return;
	if ((finish_group || ac->ac_found > s->mb_min_to_scan) &&
	    ac->ac_b_ex.fe_group == e4b->bd_group)
		ext4_mb_take_best(ac, e4b);
}

void count_found(ext4_allocation_context *ac)
{
	ac->ac_found++;
	ac->ac_cx_found[ac->ac_criteria]++;
}

/* Weighs a candidate extent against the best so far. */
void ext4_mb_measure_candidate(ext4_allocation_context *ac, const ext4_free_extent *ex,
			       ext4_buddy_handle *e4b)
{
	ext4_free_extent *best = &ac->ac_b_ex;
	count_found(ac);
	u32 goal = ac->ac_g_ex.fe_len;
	if ((ac->ac_flags & ALLOC_HINT_FIRST) || ex->fe_len == goal) {
		*best = *ex;
		ext4_mb_take_best(ac, e4b);
		return;
	}
	if (best->fe_len == 0) {
		*best = *ex;
	} else if (best->fe_len < goal) {
		if (ex->fe_len > best->fe_len)
			*best = *ex;
	} else if (ex->fe_len > goal && ex->fe_len < best->fe_len) {
		*best = *ex;
	}
	ext4_mb_check_scan_limits(ac, e4b, false);
}

/* Criterion 0: a free chunk of exactly the hinted order or above. */
void ext4_mb_simple_scan_group(ext4_allocation_context *ac, ext4_buddy_handle *e4b)
{
	super_block *sb = ac->ac_sb;
	ext4_group_state *grp = e4b->bd_info;
	for (int k = ac->ac_2order; k < order_count(sb); k++) {
		if (grp->bb_counters[k] <= 0)
			continue;
		u32 bits;
		u8 *bb = mb_find_buddy_bitmap(e4b, k, &bits);
		if (!bb) {
			pr_warn_ratelimited(
			    "ext4: mb_simple_scan_group: mb_find_buddy failed, (%d)\n", k);
			continue;
		}
		u32 j = ext4_mb_next_bit(bb, bits, 0, false);
		if (j >= bits) {
			ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group,
							 EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			__ext4_grp_locked_error(sb, e4b->bd_group, __func__, __LINE__, 0, 0,
						"%d free clusters of order %d. But found 0",
						grp->bb_counters[k], k);
			return;
		}
		count_found(ac);
		ac->ac_b_ex = {ac->ac_g_ex.fe_logical, j << k, e4b->bd_group, 1u << k};
		ext4_mb_take_best(ac, e4b);
		if (ext4_mb_statistics *st = stats_of(EXT4_SB(sb)))
			st->order2_hits++;
		return;
	}
}

/* A run of at least a stripe starting on a stripe boundary. */
void ext4_mb_scan_stripe_aligned(ext4_allocation_context *ac, ext4_buddy_handle *e4b)
{
	ext4_fs_info *s = EXT4_SB(ac->ac_sb);
	u64 first = ext4_group_first_block(s, e4b->bd_group);
	u64 aligned = (first + s->stripe - 1) / s->stripe * s->stripe;
	u32 i = u32((aligned - first) >> s->cluster_bits);
	u32 sc = stripe_clusters(s);
	u32 clusters = ext4_group_cluster_count(s, e4b->bd_group);
	while (i < clusters) {
		ext4_free_extent ex;
		if (!bit_test(e4b->bd_bitmap, i) && mb_find_extent(e4b, i, sc, &ex) >= int(sc)) {
			count_found(ac);
			ex.fe_len = sc;
			ac->ac_b_ex = ex;
			ext4_mb_take_best(ac, e4b);
			return;
		}
		i += sc;
	}
}

/* The best fit over the group's free runs, within the scan limits. */
void ext4_mb_complex_scan_group(ext4_allocation_context *ac, ext4_buddy_handle *e4b)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = e4b->bd_info;
	u32 clusters = ext4_group_cluster_count(s, e4b->bd_group);
	s32 free = grp->bb_free;
	if (WARN_ON_ONCE(free <= 0))
		return;
	u32 i = grp->bb_first_free > 0 ? u32(grp->bb_first_free) : 0;
	while (free > 0 && ac->ac_status == AC_STATUS_CONTINUE) {
		i = ext4_mb_next_bit(e4b->bd_bitmap, clusters, i, false);
		if (i >= clusters) {
			ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group,
							 EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			__ext4_grp_locked_error(
			    sb, e4b->bd_group, __func__, __LINE__, 0, 0,
			    "%d free clusters as per group info. But bitmap says 0", free);
			break;
		}
		if (ac->ac_criteria == CR_GOAL_FAST || ac->ac_criteria == CR_BEST_AVAIL) {
			u32 j = ext4_mb_next_bit(e4b->bd_bitmap, clusters, i + 1, true);
			if (j - i < ac->ac_g_ex.fe_len) {
				free -= s32(j - i);
				i = j;
				continue;
			}
		}
		ext4_free_extent ex;
		int len = mb_find_extent(e4b, i, ac->ac_g_ex.fe_len, &ex);
		if (WARN_ON_ONCE(len <= 0))
			break;
		if (free < len) {
			ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group,
							 EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			__ext4_grp_locked_error(
			    sb, e4b->bd_group, __func__, __LINE__, 0, 0,
			    "%d free clusters as per group info. But got %d blocks", free, len);
			break;
		}
		/* A run longer than the group's tail is cut at its end. */
		if (ex.fe_start + ex.fe_len > clusters)
			ex.fe_len = clusters - ex.fe_start;
		ext4_mb_measure_candidate(ac, &ex, e4b);
		i += u32(len);
		free -= len;
	}
	ext4_mb_check_scan_limits(ac, e4b, true);
}

/* One group at the current criterion: the cheap test, then the scan under the group lock. */
int ext4_mb_scan_one_group(ext4_allocation_context *ac, u32 group)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u8 cr = ac->ac_criteria;
	/* The bitmaps of the groups ahead are read in batches (up to the end of a flexible
	 * group), so that the scan finds them in memory. */
	if (group == ac->ac_prefetch_grp &&
	    (cr >= CR_GOAL_SLOW || ac->ac_prefetch_ios < s->mb_prefetch_limit)) {
		u32 nr = s->mb_prefetch;
		if (ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG)) {
			u32 per_flex = 1u << s->es->log_groups_per_flex;
			nr = min(per_flex - (group & (per_flex - 1)), nr);
		}
		ac->ac_prefetch_nr = nr;
		ac->ac_prefetch_grp = ext4_mb_prefetch_bitmaps(sb, group, nr, &ac->ac_prefetch_ios);
	}
	int ret = ext4_mb_group_fits_unlocked(ac, group, cr);
	if (ret <= 0) {
		if (ret < 0 && !ac->ac_first_err)
			ac->ac_first_err = ret;
		return 0;
	}
	ext4_buddy_handle e4b;
	int err = ext4_mb_load_buddy_nofs(sb, group, &e4b);
	if (err)
		return err;
	if (cr == CR_ANY_FREE) {
		ext4_group_lock(sb, group);
	} else if (!ext4_group_trylock(sb, group)) {
		ext4_mb_release_buddy(&e4b);
		return 0;
	}
	if (ext4_mb_group_fits(ac, group, e4b.bd_info, cr)) {
		ac->ac_groups_scanned++;
		if (cr == CR_P2_ALIGNED) {
			ext4_mb_simple_scan_group(ac, &e4b);
		} else {
			u32 sc = stripe_clusters(s);
			if ((cr == CR_GOAL_FAST || cr == CR_BEST_AVAIL) && s->stripe &&
			    s->stripe >= s->cluster_ratio && ac->ac_g_ex.fe_len % sc == 0)
				ext4_mb_scan_stripe_aligned(ac, &e4b);
			if (ac->ac_status == AC_STATUS_CONTINUE)
				ext4_mb_complex_scan_group(ac, &e4b);
		}
	}
	ext4_group_unlock(sb, group);
	ext4_mb_release_buddy(&e4b);
	return 0;
}

/* n groups from *start, wrapping; the criterion moves on after a full round. */
int ext4_mb_scan_groups_linear_run(ext4_allocation_context *ac, u32 ngroups, u32 *start, u32 n)
{
	u32 g = *start;
	for (u32 k = 0; k < n; k++) {
		int err = ext4_mb_scan_one_group(ac, g);
		if (++g >= ngroups)
			g = 0;
		if (err)
			return err;
		if (ac->ac_status != AC_STATUS_CONTINUE) {
			*start = g;
			return 0;
		}
	}
	*start = g;
	if (n == ngroups) {
		if (ext4_mb_statistics *st = stats_of(EXT4_SB(ac->ac_sb)))
			st->cr_failed[ac->ac_criteria]++;
		ac->ac_criteria++;
	}
	return 0;
}

/* The order list of a group: its largest free order (criterion 0) or its average fragment's. */
int group_list_order(const ext4_group_state *grp, u8 cr)
{
	return cr == CR_P2_ALIGNED ? grp->bb_largest_free_order : grp->bb_avg_fragment_size_order;
}

/*
 * Walks the order lists from order `from` up for groups in [start, end), each in ascending
 * group number: the lists are read from the group records' orders. Returns an error or 0.
 */
int walk_order_lists(ext4_allocation_context *ac, int from, u32 start, u32 end)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	if (start >= end || end > s->groups_count) {
		WARN_ON_ONCE(1);
		return 0;
	}
	for (int order = from < 0 ? 0 : from; order < order_count(sb); order++)
		for (u32 g = start; g < end; g++) {
			ext4_group_state *grp = ext4_group_state_lookup(sb, g);
			if (!grp || group_list_order(grp, ac->ac_criteria) != order)
				continue;
			int err = ext4_mb_scan_one_group(ac, g);
			if (err)
				return err;
			if (ac->ac_status != AC_STATUS_CONTINUE)
				return 0;
		}
	return 0;
}

int walk_lists_from(ext4_allocation_context *ac, int from, u32 start, u32 ngroups)
{
	TRY(walk_order_lists(ac, from, start, ngroups));
	if (ac->ac_status == AC_STATUS_CONTINUE && start > 0)
		TRY(walk_order_lists(ac, from, 0, start));
	return 0;
}

/* One round at the current criterion. */
int scan_groups(ext4_allocation_context *ac)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u32 ngroups = ext4_mb_groups_for_inode(ac);
	u32 start = ac->ac_g_ex.fe_group < ngroups ? ac->ac_g_ex.fe_group : 0;
	u8 cr = ac->ac_criteria;
	ac->ac_prefetch_grp = start;
	ac->ac_prefetch_nr = 0;
	if (!ext4_mb_optimised_scan(s) || cr >= CR_GOAL_SLOW)
		return ext4_mb_scan_groups_linear_run(ac, ngroups, &start, ngroups);
	if (s->mb_max_linear_groups) {
		u32 n = s->mb_max_linear_groups < ngroups ? s->mb_max_linear_groups : ngroups;
		TRY(ext4_mb_scan_groups_linear_run(ac, ngroups, &start, n));
		if (ac->ac_status != AC_STATUS_CONTINUE || ac->ac_criteria != cr)
			return 0;
	}
	ext4_mb_statistics *st = stats_of(s);
	if (cr == CR_P2_ALIGNED) {
		TRY(walk_lists_from(ac, ac->ac_2order, start, ngroups));
		if (ac->ac_status == AC_STATUS_CONTINUE) {
			if (st)
				st->cr_failed[cr]++;
			ac->ac_criteria = CR_GOAL_FAST;
		}
		return 0;
	}
	if (cr == CR_GOAL_FAST) {
		TRY(walk_lists_from(ac, mb_fragment_size_order(sb, ac->ac_g_ex.fe_len), start,
				    ngroups));
		if (ac->ac_status == AC_STATUS_CONTINUE) {
			if (st)
				st->cr_failed[cr]++;
			ac->ac_criteria =
			    (ac->ac_flags & ALLOC_HINT_DATA) ? CR_BEST_AVAIL : CR_GOAL_SLOW;
		}
		return 0;
	}
	/* Criterion 2: goals shrinking by halves down to the request. */
	int order = fls32(ac->ac_g_ex.fe_len) - 1;
	if (order - 1 > order_count(sb)) {
		WARN_ON_ONCE(1);
		order = order_count(sb);
	}
	int min = order - int(s->mb_best_avail_max_trim_order);
	if (min < 0)
		min = 0;
	u32 sc = s->stripe ? stripe_clusters(s) : 0;
	if (sc && (1u << min) < sc)
		min = fls32(sc) - 1;
	if ((1u << min) < ac->ac_o_ex.fe_len)
		min = fls32(ac->ac_o_ex.fe_len);
	for (int k = order; k >= min && ac->ac_status == AC_STATUS_CONTINUE; k--) {
		u32 goal = 1u << k;
		if (sc)
			goal = (goal + sc - 1) / sc * sc;
		ac->ac_g_ex.fe_len = goal;
		TRY(walk_lists_from(ac, mb_fragment_size_order(sb, goal), start, ngroups));
	}
	if (ac->ac_status == AC_STATUS_CONTINUE) {
		ac->ac_g_ex.fe_len = ac->ac_orig_goal_len;
		if (st)
			st->cr_failed[cr]++;
		ac->ac_criteria = CR_GOAL_SLOW;
	}
	return 0;
}

/* The goal itself, when the caller says it is meaningful. */
int ext4_mb_try_goal(ext4_allocation_context *ac)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_free_extent *g = &ac->ac_g_ex;
	ext4_group_state *grp = ext4_group_state_lookup(sb, g->fe_group);
	if (!grp)
		return -EUCLEAN;
	if (!(ac->ac_flags & (ALLOC_HINT_TRY_GOAL | ALLOC_HINT_GOAL_ONLY)) || grp->bb_free <= 0)
		return 0;
	ext4_buddy_handle e4b;
	int err = ext4_mb_load_buddy_nofs(sb, g->fe_group, &e4b);
	if (err) {
		if (test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state) &&
		    !(ac->ac_flags & ALLOC_HINT_GOAL_ONLY))
			return 0;
		return err;
	}
	ext4_group_lock(sb, g->fe_group);
	if (!test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state) &&
	    g->fe_start < ext4_group_cluster_count(s, g->fe_group)) {
		ext4_free_extent ex;
		int r = mb_find_extent(&e4b, g->fe_start, g->fe_len, &ex);
		bool use = false;
		if (r >= int(g->fe_len)) {
			u64 first = ext4_group_first_block(s, ex.fe_group) +
				    (u64(ex.fe_start) << s->cluster_bits);
			use = !(s->stripe && g->fe_len == stripe_clusters(s)) ||
			      first % s->stripe == 0;
		} else if (r > 0) {
			use = ac->ac_flags & ALLOC_HINT_MERGE;
		}
		if (use) {
			u32 clusters = ext4_group_cluster_count(s, g->fe_group);
			if (ex.fe_start + ex.fe_len > clusters)
				ex.fe_len = clusters - ex.fe_start;
			count_found(ac);
			ac->ac_b_ex = ex;
			ext4_mb_take_best(ac, &e4b);
		}
	}
	ext4_group_unlock(sb, g->fe_group);
	ext4_mb_release_buddy(&e4b);
	return 0;
}

/* The best extent recorded before a break, if it can still be had. */
int ext4_mb_retry_best(ext4_allocation_context *ac)
{
	super_block *sb = ac->ac_sb;
	ext4_free_extent best = ac->ac_b_ex;
	ext4_buddy_handle e4b;
	TRY(ext4_mb_load_buddy_nofs(sb, best.fe_group, &e4b));
	ext4_group_lock(sb, best.fe_group);
	if (!test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &e4b.bd_info->bb_state)) {
		ext4_free_extent ex;
		int r = mb_find_extent(&e4b, best.fe_start, best.fe_len, &ex);
		if (r > 0) {
			u32 clusters = ext4_group_cluster_count(EXT4_SB(sb), best.fe_group);
			if (ex.fe_len > best.fe_len)
				ex.fe_len = best.fe_len;
			if (ex.fe_start + ex.fe_len > clusters)
				ex.fe_len = clusters - ex.fe_start;
			ac->ac_b_ex = ex;
			ext4_mb_take_best(ac, &e4b);
		}
	}
	ext4_group_unlock(sb, best.fe_group);
	ext4_mb_release_buddy(&e4b);
	return 0;
}

int ext4_mb_search(ext4_allocation_context *ac)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	int err = ext4_mb_try_goal(ac);
	if (err || ac->ac_status == AC_STATUS_FOUND || (ac->ac_flags & ALLOC_HINT_GOAL_ONLY))
		return err;
	ac->ac_2order = 0;
	u32 goal = ac->ac_g_ex.fe_len;
	int i = fls32(goal);
	if (i >= int(s->mb_order2_reqs) && i <= int(sb->blocksize_bits) + 2 &&
	    (goal & (goal - 1)) == 0)
		ac->ac_2order = u8(i - 1);
	if (ac->ac_flags & ALLOC_STREAM) {
		ac->ac_g_ex.fe_group = s->mb_last_group < s->groups_count ? s->mb_last_group : 0;
		ac->ac_flags &= ~ALLOC_HINT_TRY_GOAL;
	}
	ac->ac_criteria = ac->ac_2order ? CR_P2_ALIGNED : CR_GOAL_FAST;
	ac->ac_prefetch_ios = 0;
	ac->ac_first_err = 0;
	ext4_mb_statistics *st = stats_of(s);
	for (;;) {
		while (ac->ac_criteria < CR_COUNT && ac->ac_status == AC_STATUS_CONTINUE) {
			err = scan_groups(ac);
			if (err)
				return err;
		}
		if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != AC_STATUS_FOUND &&
		    !(ac->ac_flags & ALLOC_HINT_FIRST)) {
			if (ac->ac_status == AC_STATUS_BREAK && st)
				st->breaks++;
			TRY(ext4_mb_retry_best(ac));
			if (ac->ac_status != AC_STATUS_FOUND) {
				if (st)
					st->lost_chunks++;
				ac->ac_b_ex.fe_len = 0;
				ac->ac_status = AC_STATUS_CONTINUE;
				ac->ac_flags |= ALLOC_HINT_FIRST;
				ac->ac_criteria = CR_ANY_FREE;
				continue;
			}
		}
		break;
	}
	if (st && ac->ac_status == AC_STATUS_FOUND) {
		st->cr_hits[ac->ac_criteria < CR_COUNT ? ac->ac_criteria : CR_ANY_FREE]++;
		if ((ac->ac_flags & ALLOC_STREAM) && ac->ac_b_ex.fe_group == ac->ac_g_ex.fe_group)
			st->stream_goal_hits++;
	}
	if (ac->ac_prefetch_nr)
		ext4_mb_prefetch_finish(sb, ac->ac_prefetch_grp, ac->ac_prefetch_nr);
	if (ac->ac_status != AC_STATUS_FOUND && ac->ac_first_err)
		return ac->ac_first_err;
	return 0;
}

/* The extent found, in the on-disk bitmap and descriptor; metadata overlaps are refused. */
int ext4_mb_mark_diskspace_used(ext4_allocation_context *ac, jbd2_journal_handle *h)
{
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	const ext4_free_extent &b = ac->ac_b_ex;
	if (!ext4_get_group_desc(sb, b.fe_group, nullptr))
		return -EIO;
	u64 block = ext4_group_first_block(s, b.fe_group) + (u64(b.fe_start) << s->cluster_bits);
	u32 blocks = b.fe_len << s->cluster_bits;
	if (!ext4_block_range_valid(sb, nullptr, block, blocks)) {
		ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata",
			   (unsigned long long)block, (unsigned long long)(block + blocks));
		/* Kept used, so that it is not handed out again. */
		(void)ext4_mb_mark_context(h, sb, true, b.fe_group, b.fe_start, b.fe_len, 0,
					   nullptr);
		return -EUCLEAN;
	}
	u32 changed = 0;
	int err = ext4_mb_mark_context(h, sb, true, b.fe_group, b.fe_start, b.fe_len, 0, &changed);
	if (!err || changed)
		s->free_clusters -= b.fe_len;
	return err;
}

/* Gives the extent taken back to the buddy (a failed marking), or to its file preallocation. */
void ext4_discard_allocated_blocks(ext4_allocation_context *ac)
{
	super_block *sb = ac->ac_sb;
	ext4_prealloc_space *pa = ac->ac_pa;
	if (pa) {
		if (pa->pa_type == EXT4_PA_FILE)
			pa->pa_free += ac->ac_b_ex.fe_len;
		return;
	}
	if (!ac->ac_f_ex.fe_len)
		return;
	ext4_buddy_handle e4b;
	int err = ext4_mb_load_buddy_nofs(sb, ac->ac_f_ex.fe_group, &e4b);
	if (err) {
		pr_warn_ratelimited("ext4: mb_load_buddy failed (%d)", err);
		return;
	}
	ext4_group_lock(sb, ac->ac_f_ex.fe_group);
	mb_free_blocks(ac->ac_inode, &e4b, ac->ac_f_ex.fe_start, ac->ac_f_ex.fe_len);
	ext4_group_unlock(sb, ac->ac_f_ex.fe_group);
	ext4_mb_release_buddy(&e4b);
}

/* Searches again after discarding preallocations or once the free space has changed. */
bool ext4_mb_should_retry(ext4_allocation_context *ac, u64 *seq)
{
	if (ext4_mb_discard_all_preallocs(ac->ac_sb, ac->ac_o_ex.fe_len))
		return true;
	u64 now = ext4_discard_sequence;
	if (!(ac->ac_flags & ALLOC_STRICT_CHECK) || now != *seq) {
		ac->ac_flags |= ALLOC_STRICT_CHECK;
		*seq = now;
		return true;
	}
	return false;
}

void collect_stats(ext4_allocation_context *ac)
{
	ext4_mb_statistics *st = stats_of(EXT4_SB(ac->ac_sb));
	if (!st)
		return;
	st->reqs++;
	st->groups_scanned += ac->ac_groups_scanned;
	st->ex_scanned += ac->ac_found;
	for (int c = 0; c < CR_COUNT; c++)
		st->cr_ex_scanned[c] += ac->ac_cx_found[c];
	if (ac->ac_status != AC_STATUS_FOUND)
		return;
	st->success++;
	st->allocated += ac->ac_b_ex.fe_len;
	if (ac->ac_o_ex.fe_group == ac->ac_b_ex.fe_group &&
	    ac->ac_o_ex.fe_start == ac->ac_b_ex.fe_start)
		st->goal_hits++;
	if (ac->ac_f_ex.fe_len == ac->ac_orig_goal_len)
		st->len_goal_hits++;
}

/*
 * Fast-commit replay: one cluster, the first from the goal that the group's
 * on-disk bitmap shows free and no replayed record uses. Replay changes the
 * bitmaps directly, so the buddy may not know what is taken.
 */
u64 ext4_mb_allocate_during_replay(ext4_alloc_request *ar, int *errp)
{
	super_block *sb = ar->inode->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u64 goal = ar->goal;
	if (goal < s->first_data_block || goal >= s->blocks_count)
		goal = s->first_data_block;
	ar->len = 0;
	u32 goal_group, goal_offset;
	ext4_block_to_group_offset(s, goal, &goal_group, &goal_offset);
	for (u32 n = 0; n < s->groups_count; n++) {
		u32 group = (goal_group + n) % s->groups_count;
		buffer_head *bh = ext4_read_block_bitmap_sync(sb, group);
		if (is_error_ptr(bh)) {
			pr_warn("Failed to read block bitmap\n");
			*errp = int(ptr_error(bh));
			return 0;
		}
		u32 clusters = ext4_group_cluster_count(s, group);
		u64 first_block = ext4_group_first_block(s, group);
		const u8 *map = reinterpret_cast<const u8 *>(bh->b_addr);
		u64 found = 0;
		u32 c = n ? 0 : goal_offset;
		for (; !found && c < clusters; c++) {
			u64 block = first_block + (u64(c) << s->cluster_bits);
			if (!bit_test(map, c) && !ext4_fc_replay_is_excluded(sb, block))
				found = block;
		}
		brelse(bh);
		if (!found)
			continue;
		/* A buddy already built learns of it too, so that it is not handed out twice. */
		ext4_buddy_handle e4b;
		int err = ext4_mb_load_buddy_nofs(sb, group, &e4b);
		if (err) {
			*errp = err;
			return 0;
		}
		ext4_group_lock(sb, group);
		if (!bit_test(e4b.bd_bitmap, c - 1)) {
			ext4_free_extent ex = {ar->logical, c - 1, group, 1};
			(void)mb_mark_extent_used(&e4b, &ex);
		}
		ext4_group_unlock(sb, group);
		ext4_mb_release_buddy(&e4b);
		ext4_mb_mark_bb(sb, found, 1, true);
		ar->len = 1;
		return found;
	}
	*errp = -ENOSPC;
	return 0;
}

} // namespace

extern "C" {

void ext4_mb_init_context(ext4_allocation_context *ac, const ext4_alloc_request *ar)
{
	super_block *sb = ar->inode->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	*ac = {};
	u32 len = ar->len < s->clusters_per_group ? ar->len : s->clusters_per_group;
	u64 goal = ar->goal;
	if (goal < s->first_data_block || goal >= s->blocks_count)
		goal = s->first_data_block;
	u32 group, offset;
	ext4_block_to_group_offset(s, goal, &group, &offset);
	ac->ac_inode = ar->inode;
	ac->ac_sb = sb;
	ac->ac_request = ar;
	ac->ac_o_ex = {ar->logical & ~(s->cluster_ratio - 1), offset, group, len};
	ac->ac_g_ex = ac->ac_o_ex;
	ac->ac_b_ex.fe_logical = ac->ac_o_ex.fe_logical;
	ac->ac_orig_goal_len = len;
	ac->ac_flags = ar->flags;
	ac->ac_status = AC_STATUS_CONTINUE;
}

void ext4_mb_normalize_goal(ext4_allocation_context *ac)
{
	if (!(ac->ac_flags & ALLOC_HINT_DATA) ||
	    (ac->ac_flags & (ALLOC_HINT_NO_PREALLOC | ALLOC_HINT_GOAL_ONLY)))
		return;
	super_block *sb = ac->ac_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	if (ac->ac_flags & ALLOC_HINT_GROUP) {
		ac->ac_g_ex.fe_len = s->mb_group_prealloc;
		return;
	}
	const ext4_alloc_request *ar = ac->ac_request;
	const u32 bits = sb->blocksize_bits;
	const u64 logical = ac->ac_o_ex.fe_logical;
	const u64 req_blocks = u64(ac->ac_o_ex.fe_len) << s->cluster_bits;
	u64 size = (logical + req_blocks) << bits;
	if (size < u64(ac->ac_inode->size))
		size = u64(ac->ac_inode->size);
	const u64 max = 2ull << bits;
	const u64 mib = 1ull << 20;
	u64 start_off = 0;
	if (size <= 16384) {
		size = 16384;
	} else if (size <= mib) {
		size = 1ull << fls32(u32(size - 1));
	} else if (size <= 4 * mib || max <= 2048) {
		size = 2 * mib;
		start_off = (logical << bits) & ~(2 * mib - 1);
	} else if (size <= 8 * mib || max <= 4096) {
		size = 4 * mib;
		start_off = (logical << bits) & ~(4 * mib - 1);
	} else if (req_blocks <= (8 * mib) >> bits || max <= 8192) {
		size = 8 * mib;
		start_off = (logical << bits) & ~(8 * mib - 1);
	} else {
		start_off = logical << bits;
		size = req_blocks << bits;
	}
	size >>= bits;
	u64 start = start_off >> bits;
	u64 group_start = logical - logical % s->blocks_per_group;
	if (start < group_start)
		start = group_start;
	if (start + size > 0xFFFFFFFFull)
		size = 0xFFFFFFFFull - start;
	if (ar->pleft && start <= ar->lleft) {
		size -= ar->lleft + 1 - start;
		start = ar->lleft + 1;
	}
	if (ar->pright && start + size - 1 >= ar->lright)
		size -= start + size - ar->lright;
	if (size > s->blocks_per_group)
		size = s->blocks_per_group;
	u64 end = start + size;
	ext4_mb_trim_to_preallocs(ac, &start, &end);
	size = end > start ? end - start : 0;
	if (logical < start || logical >= start + size || size == 0 || size > s->blocks_per_group) {
		pr_err("start %lu, size %lu, fe_logical %lu\n", (unsigned long)start,
		       (unsigned long)size, (unsigned long)logical);
		WARN_ON(1);
		return;
	}
	ac->ac_g_ex.fe_logical = u32(start);
	ac->ac_g_ex.fe_len = u32((size + s->cluster_ratio - 1) >> s->cluster_bits);
	ac->ac_orig_goal_len = ac->ac_g_ex.fe_len;
	/* Place the goal against a neighbour it will continue. */
	u64 goal = 0;
	if (ar->pright && ar->lright == start + size && ar->pright >= size &&
	    ar->pright - size >= s->first_data_block)
		goal = ar->pright - size;
	if (ar->pleft && ar->lleft + 1 == start && ar->pleft + 1 < s->blocks_count)
		goal = ar->pleft + 1;
	if (goal) {
		u32 group, offset;
		ext4_block_to_group_offset(s, goal, &group, &offset);
		ac->ac_g_ex.fe_group = group;
		ac->ac_g_ex.fe_start = offset;
		ac->ac_flags |= ALLOC_HINT_TRY_GOAL;
	}
}

u64 ext4_mb_allocate(jbd2_journal_handle *h, ext4_alloc_request *ar,
		     int *errp) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *sb = ar->inode->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	*errp = 0;
	if (s->mount_state & EXT4_STATE_FC_REPLAY)
		return ext4_mb_allocate_during_replay(ar, errp);
	/* Delayed data was counted when its space was reserved; others shrink to what is left. */
	if (!(ar->flags & (ALLOC_HINT_RESERVED | ALLOC_DELALLOC_RESERVED)))
		while (ar->len && !ext4_free_space_available(s, ar->len, ar->flags, false))
			ar->len >>= 1;
	if (!ar->len) {
		*errp = -ENOSPC;
		return 0;
	}
	if (!ext4_ac_cachep && ext4_mb_caches_create()) {
		ar->len = 0;
		*errp = -ENOMEM;
		return 0;
	}
	ext4_allocation_context *ac =
	    static_cast<ext4_allocation_context *>(kmem_cache_zalloc(ext4_ac_cachep, GFP_NOFS));
	if (!ac) {
		ar->len = 0;
		*errp = -ENOMEM;
		return 0;
	}
	ext4_mb_init_context(ac, ar);
	ext4_mb_choose_context(ac);
	u64 seq = ext4_discard_sequence;
	u64 block = 0;
	int err = 0;
	if (!ext4_mb_try_preallocs(ac)) {
		ext4_mb_normalize_goal(ac);
		if (ac->ac_g_ex.fe_len > ac->ac_o_ex.fe_len)
			err = ext4_mb_alloc_prealloc_record(ac);
		for (int round = 0; !err; round++) {
			err = ext4_mb_search(ac);
			if (err) {
				ext4_mb_drop_unused_prealloc(ac);
				ext4_discard_allocated_blocks(ac);
				break;
			}
			if (ac->ac_status == AC_STATUS_FOUND) {
				if (ac->ac_pa && ac->ac_o_ex.fe_len >= ac->ac_f_ex.fe_len)
					ext4_mb_drop_unused_prealloc(ac);
				break;
			}
			if (round == 2 || !ext4_mb_should_retry(ac, &seq)) {
				ext4_mb_drop_unused_prealloc(ac);
				err = -ENOSPC;
				break;
			}
			/* A fresh search from the request's own goal. */
			ac->ac_status = AC_STATUS_CONTINUE;
			ac->ac_b_ex.fe_len = 0;
			ac->ac_flags &= ~ALLOC_HINT_FIRST;
		}
	} else {
		ac->ac_f_ex = ac->ac_b_ex;
	}
	if (!err) {
		err = ext4_mb_mark_diskspace_used(ac, h);
		/* A run overlapping metadata stays used in the buddy as on disk: given back,
		 * it would be offered (and refused) again. */
		if (err && !(err == -EUCLEAN && !ac->ac_pa))
			ext4_discard_allocated_blocks(ac);
		else if (!err)
			block = ext4_group_first_block(s, ac->ac_b_ex.fe_group) +
				(u64(ac->ac_b_ex.fe_start) << s->cluster_bits);
	}
	if (err) {
		ac->ac_b_ex.fe_len = 0;
		ar->len = 0;
		*errp = err;
	} else {
		ar->len = ac->ac_b_ex.fe_len;
	}
	ext4_mb_end_context(ac);
	if (ac->ac_bitmap_folio) {
		folio_put(ac->ac_bitmap_folio);
		folio_put(ac->ac_buddy_folio);
	}
	if (ac->ac_lg)
		mutex_unlock(&ac->ac_lg->lg_mutex);
	collect_stats(ac);
	kmem_cache_free(ext4_ac_cachep, ac);
	return block;
}

} // extern "C"
