/*
 * Trim: discarding every free run of a byte range of the volume that is at
 * least a minimum long, group by group, with each group remembered as
 * trimmed until something in it is freed again; and the "mb_groups" status
 * file, one line of free-space counters per group.
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>

namespace
{

u32 group_clusters(const ext4_fs_info *s, u32 group)
{
	return ext4_group_cluster_count(s, group);
}

} // namespace

extern "C" {

// Turns clusters of a group into 512-byte sectors of the device. With 4096-byte blocks the shift
// is 3, so block 100 becomes sector 800. The discard may sleep, so the group lock must not be
// held.
int ext4_discard_range_issue(super_block *sb, u32 group, u32 first, u32 count)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 block = ext4_group_first_block(s, group) + (u64(first) << s->cluster_bits);
	u32 shift = sb->blocksize_bits - 9;
	return blkdev_issue_discard(sb->bdev, block << shift,
				    (u64(count) << s->cluster_bits) << shift, GFP_NOFS);
}

// Called with the group lock held and returns with it held, but drops it around each discard and
// when others want to run. Returns the number of clusters trimmed.
s64 ext4_trim_free_runs(super_block *sb, ext4_buddy_handle *e4b, u32 start, u32 max, u32 minblocks)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = e4b->bd_info;
	u32 group = e4b->bd_group;
	if (test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state))
		return 0;
	u32 last = group_clusters(s, group);
	bool whole = start == 0 && max >= last - 1;
	bool from_zero = start == 0;
	// Nothing is free below bb_first_free, so the search can begin there. from_zero was taken
	// before this and still tells whether the caller asked from the group's start.
	if (grp->bb_first_free > 0 && start < u32(grp->bb_first_free))
		start = u32(grp->bb_first_free);
	s64 count = 0;
	u32 free_seen = 0;
	while (start <= max) {
		start = ext4_mb_next_bit(e4b->bd_bitmap, max + 1, start, false);
		if (start > max)
			break;
		// The end of the run is sought up to the end of the group, not up to max. With max 99 and
		// clusters 90 to 119 free, all 30 are discarded and counted.
		u32 next = ext4_mb_next_bit(e4b->bd_bitmap, last, start, true);
		// The run leaves no free cluster behind it in the group, so the group counts as fully
		// covered even if max is lower.
		if (from_zero && next >= last - 1)
			whole = true;
		if (next - start >= minblocks) {
			// The run is marked used before the lock is dropped, so the allocator cannot hand out
			// clusters that are being discarded. It is freed again below whether or not the
			// discard worked.
			ext4_free_extent ex = {.fe_logical = 0,
					       .fe_start = start,
					       .fe_group = group,
					       .fe_len = next - start};
			(void)mb_mark_extent_used(e4b, &ex);
			ext4_group_unlock(sb, group);
			int err = ext4_discard_range_issue(sb, group, start, next - start);
			ext4_group_lock(sb, group);
			mb_free_blocks(nullptr, e4b, start, next - start);
			// A real failure ends the walk without setting the trimmed flag; the caller still gets
			// the count so far. A device without discard support does not stop the walk.
			if (err && err != -EOPNOTSUPP)
				return count;
			count += next - start;
		}
		free_seen += next - start;
		// next is the used cluster that ended the run, or the end of the group, so the search can
		// skip it.
		start = next + 1;
		if (signal_fatal_pending(current))
			return count;
		/* A long walk lets others run: dropping the group lock is a scheduling point. */
		if (resched_pending()) {
			ext4_group_unlock(sb, group);
			ext4_group_lock(sb, group);
		}
		// Stops when the free clusters not yet seen are too few for a long enough run: with 100
		// free, 95 seen and a minimum of 8, the 5 left cannot hold one.
		if (s64(grp->bb_free) - s64(free_seen) < s64(minblocks))
			break;
	}
	if (whole)
		set_bit(EXT4_GROUP_WAS_TRIMMED_BIT, &grp->bb_state);
	return count;
}

// Loads the group's buddy data and trims under the group lock. Returns the clusters trimmed, or a
// negative error if loading fails.
s64 ext4_trim_all_free(super_block *sb, u32 group, u32 first, u32 last, u32 minblocks)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_buddy_handle e4b;
	int err = ext4_mb_load_buddy_nofs(sb, group, &e4b);
	if (err) {
		ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
		return err;
	}
	s64 count = 0;
	ext4_group_lock(sb, group);
	// A trimmed group is visited again only for a smaller minimum than last time: after a trim
	// with 16, one with 8 must still find the runs of 8 to 15.
	if (!test_bit(EXT4_GROUP_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state) ||
	    minblocks < s->last_trim_minblks)
		count = ext4_trim_free_runs(sb, &e4b, first, last, minblocks);
	ext4_group_unlock(sb, group);
	ext4_mb_release_buddy(&e4b);
	return count;
}

// Takes the range in bytes and works in blocks, then in clusters within each group. On success,
// and after an error inside the group loop, range->len holds the bytes trimmed.
int ext4_trim_volume(super_block *sb, ext4_trim_range *range)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 shift = sb->blocksize_bits;
	u64 start = range->start >> shift;
	// The last block, inclusive: with 4096-byte blocks, start 8192 and length 16384 give blocks 2
	// to 5. A length under one block is refused below before end is used.
	u64 end = start + (range->len >> shift) - 1;
	u32 ratio = s->cluster_ratio;
	// Blocks are rounded up to clusters: a minimum of 20 blocks with 16 per cluster becomes (20 +
	// 15) / 16 = 2.
	u64 minlen = ((range->minlen >> shift) + ratio - 1) / ratio;
	if (minlen > s->clusters_per_group || start >= s->blocks_count ||
	    range->len < ext4_block_size(sb))
		return -EINVAL;
	u32 granularity = sb->bdev ? bdev_get_queue(sb->bdev)->limits.discard_granularity : 0;
	// Runs shorter than the device's discard unit are not worth sending, so the minimum rises to
	// it: 65536 bytes is 16 blocks of 4096. If that exceeds a whole group, no run can qualify and
	// the call succeeds with nothing trimmed.
	if (range->minlen < granularity) {
		minlen = ((u64(granularity) >> shift) + ratio - 1) / ratio;
		if (minlen > s->clusters_per_group) {
			range->len = 0;
			return 0;
		}
	}
	if (end >= s->blocks_count)
		end = s->blocks_count - 1;
	if (end <= s->first_data_block) {
		range->len = 0;
		return 0;
	}
	if (start < s->first_data_block)
		start = s->first_data_block;
	u32 first_group, first_cluster, last_group, last_cluster;
	ext4_block_to_group_offset(s, start, &first_group, &first_cluster);
	ext4_block_to_group_offset(s, end, &last_group, &last_cluster);
	// The offsets arrive in blocks, while the bitmap has one bit per cluster.
	first_cluster >>= s->cluster_bits;
	last_cluster >>= s->cluster_bits;
	u64 trimmed = 0;
	int err = 0;
	for (u32 g = first_group; g <= last_group; g++) {
		if (signal_fatal_pending(current))
			break;
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		if (!grp)
			continue;
		// The buddy data has to be set up before bb_free is tested below.
		if (test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state)) {
			err = ext4_mb_init_group_buddy(sb, g, GFP_NOFS);
			if (err)
				break;
		}
		u32 last = g == last_group ? last_cluster : s->clusters_per_group - 1;
		// A group with fewer free clusters than the minimum cannot hold a long enough run, so it
		// is passed over without loading its buddy data.
		if (grp->bb_free >= 0 && u64(grp->bb_free) >= minlen) {
			s64 n = ext4_trim_all_free(sb, g, first_cluster, last, u32(minlen));
			if (n < 0) {
				err = int(n);
				break;
			}
			trimmed += u64(n);
		}
		first_cluster = 0;
	}
	if (!err)
		s->last_trim_minblks = (unsigned long)minlen;
	range->len = (trimmed * ratio) << shift;
	return err;
}

// Reports the free runs between first and last, both inclusive, through free_fn. If meta is given,
// it first gets the stretch from first up to where the search begins. A nonzero result from either
// callback ends the walk and is returned.
int ext4_mb_query_free_ranges(super_block *sb, u32 group, u32 first, u32 last,
			      ext4_free_range_fn meta, ext4_free_range_fn free_fn, void *priv)
{
	ext4_buddy_handle e4b;
	TRY(ext4_mb_load_buddy_nofs(sb, group, &e4b));
	ext4_group_lock(sb, group);
	u32 start = max(u32(max(e4b.bd_info->bb_first_free, 0)), first);
	last = min(last, group_clusters(EXT4_SB(sb), group) - 1);
	int err = 0;
	if (meta && start > first) {
		ext4_group_unlock(sb, group);
		// The length is cut at last: with first 0, last 3 and the first free cluster at 5, meta
		// gets 4 clusters and the loop below does not run.
		err = meta(sb, group, first, min(start, last + 1) - first, priv);
		ext4_group_lock(sb, group);
	}
	while (!err && start <= last) {
		start = ext4_mb_next_bit(e4b.bd_bitmap, last + 1, start, false);
		if (start > last)
			break;
		u32 next = ext4_mb_next_bit(e4b.bd_bitmap, last + 1, start, true);
		// Callbacks run without the group lock, so they may sleep, but the bitmap can change
		// meanwhile and a reported run may no longer be free.
		ext4_group_unlock(sb, group);
		err = free_fn(sb, group, start, next - start, priv);
		ext4_group_lock(sb, group);
		start = next + 1;
	}
	ext4_group_unlock(sb, group);
	ext4_mb_release_buddy(&e4b);
	return err;
}

void ext4_mb_stats_show(seq_file *m, super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const ext4_mb_statistics &st = s->mb_st;
	seq_puts(m, "mballoc:\n");
	if (!s->mb_stats) {
		seq_puts(m, "\tmb stats collection turned off.\n");
		seq_puts(m, "\tTo enable, please write \"1\" to sysfs file mb_stats.\n");
		return;
	}
	seq_printf(m, "\treqs: %u\n", st.reqs);
	seq_printf(m, "\tsuccess: %u\n", st.success);
	seq_printf(m, "\tgroups_scanned: %u\n", st.groups_scanned);
	static const char *const criteria[EXT4_MB_CRITERIA] = {
	    "cr_p2_aligned", "cr_goal_fast", "cr_best_avail", "cr_goal_slow", "cr_any_free"};
	for (int c = 0; c < EXT4_MB_CRITERIA; c++) {
		seq_printf(m, "\t%s_stats:\n", criteria[c]);
		seq_printf(m, "\t\thits: %llu\n", (unsigned long long)st.cr_hits[c]);
		seq_printf(m, "\t\tgroups_considered: %llu\n",
			   (unsigned long long)st.cr_groups_considered[c]);
		seq_printf(m, "\t\textents_scanned: %u\n", st.cr_ex_scanned[c]);
		seq_printf(m, "\t\tuseless_loops: %llu\n", (unsigned long long)st.cr_failed[c]);
	}
	seq_printf(m, "\textents_scanned: %u\n", st.ex_scanned);
	seq_printf(m, "\t\tgoal_hits: %u\n", st.goal_hits);
	seq_printf(m, "\t\tstream_goal_hits: %u\n", st.stream_goal_hits);
	seq_printf(m, "\t\tlen_goal_hits: %u\n", st.len_goal_hits);
	seq_printf(m, "\t\t2^n_hits: %u\n", st.order2_hits);
	seq_printf(m, "\t\tbreaks: %u\n", st.breaks);
	seq_printf(m, "\t\tlost: %u\n", st.lost_chunks);
	seq_printf(m, "\tbuddies_generated: %u/%u\n", s->buddies_generated, s->groups_count);
	seq_printf(m, "\tbuddies_time_used: %llu\n", (unsigned long long)s->generation_time);
	seq_printf(m, "\tpreallocated: %u\n", st.preallocated);
	seq_printf(m, "\tdiscarded: %u\n", st.discarded);
}

void ext4_mb_structs_summary_show(seq_file *m, super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// With 4096-byte blocks this is 12 + 2 = 14, orders 0 to 13.
	int orders = sb->blocksize_bits + 2;
	/* The groups of each order, counted over the group records. */
	seq_printf(m, "optimize_scan: %d\n", ext4_mb_optimised_scan(s) ? 1 : 0);
	for (int half = 0; half < 2; half++) {
		seq_puts(m, half ? "avg_fragment_size_lists:\n" : "max_free_order_lists:\n");
		for (int order = 0; order < orders; order++) {
			u32 groups = 0;
			// Each output line walks all the groups again, taking no group lock. A group whose
			// order is outside the printed range appears in no line.
			for (u32 g = 0; g < s->groups_count; g++) {
				ext4_group_state *grp = ext4_group_state_lookup(sb, g);
				if (grp && (half ? grp->bb_avg_fragment_size_order
						 : grp->bb_largest_free_order) == order)
					groups++;
			}
			seq_printf(m, "\tlist_order_%u_groups: %u\n", unsigned(order), groups);
		}
	}
}

void ext4_mb_groups_show(seq_file *m, super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	seq_puts(m, "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   "
		    "2^8   2^9   2^10  2^11  2^12  2^13  ]\n");
	// The highest order printed from the counters: 13 for 4096-byte blocks, 11 for 1024-byte ones.
	// Columns above it show 0, which keeps the table at 14 columns.
	u32 top = min<u32>(sb->blocksize_bits, 16) + 1;
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		if (!grp)
			continue;
		// Loading the buddy data fills the group's counters, and that is all it is wanted for, so
		// it is released at once. If it fails, the group's line shows the error and the listing
		// goes on.
		if (test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state)) {
			ext4_buddy_handle e4b;
			int err = ext4_mb_load_buddy_nofs(sb, g, &e4b);
			if (err) {
				char buf[16];
				seq_printf(m, "#%-5u: %s\n", g, ext4_decode_error(sb, err, buf));
				continue;
			}
			ext4_mb_release_buddy(&e4b);
		}
		seq_printf(m, "#%-5u: %-5u %-5u %-5u [", g, u32(grp->bb_free),
			   u32(grp->bb_fragments), u32(grp->bb_first_free));
		for (u32 i = 0; i < 14; i++)
			seq_printf(m, " %-5u",
				   i <= top && i < EXT4_MAX_BUDDY_ORDERS ? u32(grp->bb_counters[i])
									 : 0u);
		seq_puts(m, " ]");
		if (test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state))
			seq_puts(m, " Block bitmap corrupted!");
		seq_putc(m, '\n');
	}
}
}
