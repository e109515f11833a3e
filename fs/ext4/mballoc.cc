/*
 * The allocator's buddy representation of a group's free space: the
 * allocator bitmap (order 0, the on-disk bitmap with preallocations marked)
 * and, for each order k from 1 to block-size shift + 1, a bitmap whose bit j
 * is clear when clusters [j 2^k, (j + 1) 2^k) are a free chunk of exactly
 * that order. The per-order counters, the fragment count and the first free
 * cluster are kept exact by every change.
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/ratelimit.h>
#include <norva/err.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sched.h>
#include <norva/writeback.h>

// Goes up when mb_mark_extent_used takes clusters and when mb_free_blocks gives some back, so a
// changed value shows that free space moved in between.
u64 ext4_discard_sequence;
kmem_cache *ext4_free_data_cachep;
kmem_cache *ext4_ac_cachep;

namespace
{

using ext4_bits::bit_clear;
using ext4_bits::bit_set;
using ext4_bits::bit_test;

// The 1-based position of the highest set bit: 8 gives 4. Zero is handled apart because
// __builtin_clz(0) is undefined.
inline int fls32(u32 x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

void bits_set(u8 *map, u32 start, u32 len)
{
	for (u32 i = start; i < start + len; i++)
		bit_set(map, i);
}

/* The first bit at or after from that is set (want_set) or clear; limit when none. */
u32 next_bit(const u8 *map, u32 limit, u32 from, bool want_set)
{
	for (u32 i = from; i < limit; i++) {
		// A whole byte without a match is skipped; the loop's own increment adds the eighth bit.
		// The byte must end within limit, so with limit 20 bits 16 to 19 are tested one by one.
		if ((i & 7) == 0 && i + 8 <= limit && map[i >> 3] == (want_set ? 0x00 : 0xFF)) {
			i += 7;
			continue;
		}
		if (bit_test(map, i) == want_set)
			return i;
	}
	return limit;
}

/* Counts and records [first, first + len) as free chunks of the largest orders that fit. */
void mb_mark_free_chunks(ext4_buddy_handle *e4b, u32 first, u32 len)
{
	ext4_fs_info *s = EXT4_SB(e4b->bd_sb);
	// Each turn takes the largest chunk that is both aligned at first and no longer than len. For
	// first 6 and len 7 that gives [6, 8) of order 1, [8, 12) of order 2 and [12, 13) of order 0.
	while (len > 0) {
		// The extra bit caps the order at block-size shift + 1 and keeps the argument non-zero
		// when first is 0, where __builtin_ctz would be undefined.
		int by_pos = __builtin_ctz(first | (2u << e4b->bd_blkbits));
		int by_len = fls32(len) - 1;
		int k = by_pos < by_len ? by_pos : by_len;
		e4b->bd_info->bb_counters[k]++;
		if (k > 0)
			bit_clear(e4b->bd_buddy + s->buddy_order_offsets[k], first >> k);
		first += 1u << k;
		len -= 1u << k;
	}
}

// Orders run from 0 to block-size shift + 1, so 4 KiB blocks have 14 of them.
int order_count(const ext4_buddy_handle *e4b)
{
	return e4b->bd_blkbits + 2;
}

// Searches from the top for an order with a chunk left; -1 means the group has no free chunk.
void mb_update_largest_order(super_block *sb, ext4_group_state *grp)
{
	int orders = sb->blocksize_bits + 2;
	int largest = -1;
	for (int k = orders - 1; k >= 0; k--)
		if (grp->bb_counters[k] > 0) {
			largest = k;
			break;
		}
	grp->bb_largest_free_order = largest;
}

// Kept only with the optimised scan. 100 free clusters in 4 fragments average 25, which is order
// 3; a group without fragments gets -1.
void mb_update_fragment_order(super_block *sb, ext4_group_state *grp)
{
	if (!ext4_mb_optimised_scan(EXT4_SB(sb)))
		return;
	grp->bb_avg_fragment_size_order =
	    grp->bb_fragments ? mb_fragment_size_order(sb, u32(grp->bb_free / grp->bb_fragments))
			      : -1;
}

void update_orders(super_block *sb, ext4_group_state *grp)
{
	mb_update_largest_order(sb, grp);
	mb_update_fragment_order(sb, grp);
}

} // namespace

extern "C" {

bool ext4_mb_optimised_scan(const ext4_fs_info *s)
{
	return s->mount_opt2 & EXT4_OPT2_MB_OPTIMIZE_SCAN;
}

// Lays the bitmaps of orders 1 and up one after another in the buddy block. With 4 KiB blocks
// order 1 has 16384 bits at offset 0, order 2 has 8192 at offset 2048, and order 13 has 4 bits in
// the last byte, offset 4095. Order 0 has no place here, being the separate allocator bitmap.
int ext4_mb_order_tables_init(ext4_fs_info *s, u32 blocksize_bits)
{
	if (blocksize_bits < 10 || blocksize_bits > 17)
		return -EINVAL;
	u32 block_size = 1u << blocksize_bits;
	s->buddy_order_offsets[0] = 0;
	s->buddy_order_bits[0] = 8 * block_size;
	u32 offset = 0;
	for (u32 k = 1; k <= blocksize_bits + 1; k++) {
		s->buddy_order_offsets[k] = u16(offset);
		s->buddy_order_bits[k] = (8 * block_size) >> k;
		offset += block_size >> k;
	}
	return 0;
}

// The lock is a section with preemption off, and the group number plays no part. Code up to
// ext4_group_unlock must not sleep, so folios are loaded and journal access is taken before it.
void ext4_group_lock(super_block *sb, u32 group)
{
	(void)sb;
	(void)group;
	preempt_disable();
}

// Succeeds on every call, so callers still owe an unlock. Each call also lowers the contention
// count by one until it reaches 0.
bool ext4_group_trylock(super_block *sb, u32 group)
{
	(void)group;
	preempt_disable();
	ext4_fs_info *s = EXT4_SB(sb);
	if (s->lock_contention)
		s->lock_contention--;
	return true;
}

void ext4_group_unlock(super_block *sb, u32 group)
{
	(void)sb;
	(void)group;
	preempt_enable();
}

// Lengths up to 3 give order 0, 4 to 7 give 1, 8 to 15 give 2. A whole group of 32768 clusters
// with 4 KiB blocks computes as 14 and is brought down to 13, the top order; longer lengths warn
// and get the top order too.
int mb_fragment_size_order(super_block *sb, u32 len)
{
	int orders = sb->blocksize_bits + 2;
	int order = fls32(len) - 2;
	if (order < 0)
		return 0;
	if (order == orders)
		order--;
	if (WARN_ON_ONCE(order > orders))
		order = orders - 1;
	return order;
}

// Returns null with 0 bits above the top order, which mb_buddy_merge_border uses to see that it
// cannot go higher.
u8 *mb_find_buddy_bitmap(ext4_buddy_handle *e4b, int order, u32 *bits)
{
	if (order > e4b->bd_blkbits + 1) {
		*bits = 0;
		return nullptr;
	}
	if (order == 0) {
		*bits = 1u << (e4b->bd_blkbits + 3);
		return e4b->bd_bitmap;
	}
	ext4_fs_info *s = EXT4_SB(e4b->bd_sb);
	*bits = s->buddy_order_bits[order];
	return e4b->bd_buddy + s->buddy_order_offsets[order];
}

// Climbs the orders until one shows the chunk around the cluster as free. For cluster 13 in free
// chunk [8, 16), bit 6 of order 1 and bit 3 of order 2 are set and bit 1 of order 3 is clear,
// giving 3. A cluster in use also gives 0, so callers test the allocator bitmap first.
int mb_find_order_for_cluster(ext4_buddy_handle *e4b, u32 cluster)
{
	for (int k = 1; k < order_count(e4b); k++) {
		u32 bits;
		u8 *bb = mb_find_buddy_bitmap(e4b, k, &bits);
		if (!bit_test(bb, cluster >> k))
			return k;
	}
	return 0;
}

// Measures the free run from start by joining chunks until needed is met or a used cluster
// follows. From 10 in chunk [8, 16) the length is 6; if 10 are needed and an order 2 chunk starts
// at 16, it becomes 10. Whole chunks are added, so the result may exceed needed. A start in use
// gives length 0.
int mb_find_extent(ext4_buddy_handle *e4b, u32 start, u32 needed, ext4_free_extent *ex)
{
	super_block *sb = e4b->bd_sb;
	if (bit_test(e4b->bd_bitmap, start)) {
		ex->fe_len = 0;
		ex->fe_start = 0;
		ex->fe_group = 0;
		return 0;
	}
	int k = mb_find_order_for_cluster(e4b, start);
	ex->fe_len = (1u << k) - (start & ((1u << k) - 1));
	ex->fe_start = start;
	ex->fe_group = e4b->bd_group;
	u32 b = start >> k;
	while (needed > ex->fe_len) {
		u32 bits;
		if (!mb_find_buddy_bitmap(e4b, k, &bits))
			break;
		// The chunk is the last of its order, so the next start would lie beyond the bitmap.
		if (b + 1 >= bits)
			break;
		u32 next = (b + 1) << k;
		if (bit_test(e4b->bd_bitmap, next))
			break;
		k = mb_find_order_for_cluster(e4b, next);
		b = next >> k;
		ex->fe_len += 1u << k;
	}
	// A run past the group's end can only come from a damaged buddy, so it is reported and
	// returned as empty.
	if (ex->fe_start + ex->fe_len > EXT4_SB(sb)->clusters_per_group) {
		WARN_ON(1);
		__ext4_grp_locked_error(sb, e4b->bd_group, __func__, __LINE__, 0, 0,
					"corruption or bug in mb_find_extent block=%d, order=%d "
					"needed=%d ex=%u/%d/%d@%u",
					int(b), k, int(needed), ex->fe_group, int(ex->fe_start),
					int(ex->fe_len), ex->fe_logical);
		ex->fe_len = 0;
		ex->fe_start = 0;
		ex->fe_group = 0;
	}
	return int(ex->fe_len);
}

// Takes a run that must be entirely free, under the group lock. Chunks inside it are removed
// whole, and a chunk it covers partly is split. The result records the first split as the
// remaining length plus the chunk's order shifted by 16, or 0 if nothing was split.
u32 mb_mark_extent_used(ext4_buddy_handle *e4b, const ext4_free_extent *ex)
{
	ext4_fs_info *s = EXT4_SB(e4b->bd_sb);
	ext4_group_state *grp = e4b->bd_info;
	u32 start = ex->fe_start;
	u32 len = ex->fe_len;
	const u32 start0 = start, len0 = len;
	u32 history = 0;

	ext4_discard_sequence++;
	grp->bb_free -= s32(len);
	// The field moves to the end of the run without a search. That cluster may be in use, so the
	// value is a lower bound for the first free cluster.
	if (grp->bb_first_free == s32(start))
		grp->bb_first_free = s32(start + len);

	// The neighbours are read before any bit changes. Taking the middle of a free run splits it
	// into two fragments, taking a run that fills its fragment removes one, and taking one end
	// leaves the count alone.
	bool left_free = start > 0 && !bit_test(e4b->bd_bitmap, start - 1);
	bool right_free =
	    start + len < s->buddy_order_bits[0] && !bit_test(e4b->bd_bitmap, start + len);
	if (left_free && right_free)
		grp->bb_fragments++;
	else if (!left_free && !right_free)
		grp->bb_fragments--;

	while (len > 0) {
		int k = mb_find_order_for_cluster(e4b, start);
		u32 size = 1u << k;
		u32 bits;
		u8 *bb = mb_find_buddy_bitmap(e4b, k, &bits);
		// The chunk lies wholly inside the run. For order 0, bb is the allocator bitmap itself.
		if ((start & (size - 1)) == 0 && len >= size) {
			bit_set(bb, start >> k);
			grp->bb_counters[k]--;
			start += size;
			len -= size;
			continue;
		}
		if (!history)
			history = len | u32(k) << 16;
		bit_set(bb, start >> k);
		grp->bb_counters[k]--;
		// Splitting puts back what the run leaves free. Taking [5, 7) from chunk [0, 8) returns
		// [0, 4) as order 2 and clusters 4 and 7 as order 0.
		u32 chunk = start & ~(size - 1);
		mb_mark_free_chunks(e4b, chunk, start - chunk);
		if (start + len < chunk + size) {
			mb_mark_free_chunks(e4b, start + len, chunk + size - (start + len));
			break;
		}
		// The run reaches the end of this chunk and may go on: [5, 11) against chunk [0, 8) leaves
		// 3 clusters from 8.
		len = start + len - (chunk + size);
		start = chunk + size;
	}
	update_orders(e4b->bd_sb, grp);
	// Done last because the order lookups above need the run to look free, and from the saved
	// values because the loop changed start and len.
	bits_set(e4b->bd_bitmap, start0, len0);
	return history;
}

namespace
{

/* The runs [first, last] of order 1 become free: walking up, each border
 * whose buddy is in use becomes a chunk of its order, one whose buddy is free joins it one
 * order up; what reaches the top order is freed there. */
void mb_buddy_merge_border(ext4_buddy_handle *e4b, u32 first, u32 last)
{
	ext4_group_state *grp = e4b->bd_info;
	// Signed, since hi drops to -1 when block 0 is alone and its buddy is in use; lo > hi then
	// ends the walk.
	s64 lo = first, hi = last;
	// Freeing order 1 blocks 2 to 4 among used ones: 4 becomes a chunk because 5 is in use,
	// leaving 2 and 3. One order up these are block 1, whose buddy 0 is in use, so it becomes an
	// order 2 chunk and the walk ends.
	for (int order = 1;; order++) {
		u32 bits;
		u8 *bb = mb_find_buddy_bitmap(e4b, order, &bits);
		if (lo & 1) {
			if (bit_test(bb, u32(lo - 1))) {
				bit_clear(bb, u32(lo));
				grp->bb_counters[order]++;
				lo++;
			} else {
				// The buddy is a free chunk of this order. It stops being one here and widens the
				// range, so that the pair counts as a single block one order up.
				lo--;
				bit_set(bb, u32(lo));
				grp->bb_counters[order]--;
			}
		}
		if (!(hi & 1)) {
			if (bit_test(bb, u32(hi + 1))) {
				bit_clear(bb, u32(hi));
				grp->bb_counters[order]++;
				hi--;
			} else {
				hi++;
				bit_set(bb, u32(hi));
				grp->bb_counters[order]--;
			}
		}
		if (lo > hi)
			break;
		u32 next_bits;
		if (!mb_find_buddy_bitmap(e4b, order + 1, &next_bits)) {
			for (s64 b = lo; b <= hi; b++)
				bit_clear(bb, u32(b));
			grp->bb_counters[order] += s32(hi - lo + 1);
			break;
		}
		lo >>= 1;
		hi >>= 1;
	}
}

} // namespace

// Gives clusters back to the buddy, under the group lock. The bitmap is cleared first, then the
// counters follow, then the freed run is merged with its free neighbours. A run holding an already
// free cluster takes another path: a rebuild during fast-commit replay, otherwise an error that
// marks the group's bitmap corrupt.
void mb_free_blocks(inode *i, ext4_buddy_handle *e4b, u32 first, u32 count)
{
	super_block *sb = e4b->bd_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = e4b->bd_info;
	if (WARN_ON(count == 0))
		return;
	if (WARN_ON(first + count - 1 >= (8u << e4b->bd_blkbits)))
		return;
	if (test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state))
		return;

	u8 *bitmap = e4b->bd_bitmap;
	// Read before clearing, while the neighbour's state is still easy to tell from the run's.
	bool left_free = first > 0 && !bit_test(bitmap, first - 1);
	// The first cluster found already free, or -1. Meanwhile cleared counts the bits that really
	// were set, which is what the replay path needs.
	s64 already = -1;
	u32 cleared = 0;
	for (u32 n = first; n < first + count;) {
		// Aligned stretches of 32 clusters are cleared a word at a time; a word that is not all
		// ones is searched for its first free cluster.
		if ((n & 31) == 0 && n + 32 <= first + count) {
			u32 *word = reinterpret_cast<u32 *>(bitmap + (n >> 3));
			cleared += u32(__builtin_popcount(*word));
			if (*word != 0xFFFFFFFFu && already < 0)
				for (u32 b = 0; b < 32; b++)
					if (!bit_test(bitmap, n + b)) {
						already = n + b;
						break;
					}
			*word = 0;
			n += 32;
			continue;
		}
		if (!bit_test(bitmap, n)) {
			if (already < 0)
				already = n;
		} else {
			cleared++;
		}
		bit_clear(bitmap, n);
		n++;
	}
	bool right_free =
	    first + count < s->buddy_order_bits[0] && !bit_test(bitmap, first + count);

	if (already >= 0) {
		if (s->mount_state & EXT4_STATE_FC_REPLAY) {
			for (int k = 1; k < order_count(e4b); k++) {
				u32 bits;
				u8 *bb = mb_find_buddy_bitmap(e4b, k, &bits);
				// Every order is reset to "no chunk" before the rebuild. The top order can have
				// fewer than 8 bits, hence the minimum of one byte.
				memset(bb, 0xFF, bits / 8 ? bits / 8 : 1);
			}
			/* The record counts what the bitmap now shows free, as the rebuild will. */
			ext4_discard_sequence++;
			// Adding just the bits that were set keeps bb_free equal to the bitmap's count;
			// otherwise ext4_mb_generate_buddy would report the group as inconsistent.
			grp->bb_free += s32(cleared);
			grp->bb_fragments = 0;
			memset(grp->bb_counters, 0, (sb->blocksize_bits + 2) * sizeof(s32));
			ext4_mb_generate_buddy(sb, e4b->bd_buddy, bitmap, e4b->bd_group, grp);
			return;
		}
		ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group,
						 EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		u64 block =
		    ext4_group_first_block(s, e4b->bd_group) + u64(already) * s->cluster_ratio;
		__ext4_grp_locked_error(
		    sb, e4b->bd_group, __func__, __LINE__, i ? i->ino : 0, block,
		    "freeing already freed block (bit %u); block bitmap corrupt.", u32(already));
		return;
	}

	ext4_discard_sequence++;
	grp->bb_free += s32(count);
	if (s32(first) < grp->bb_first_free)
		grp->bb_first_free = s32(first);
	// The reverse of taking a run: filling the gap between two free neighbours joins two fragments
	// into one, and a run with no free neighbour is a new fragment.
	if (left_free && right_free)
		grp->bb_fragments--;
	else if (!left_free && !right_free)
		grp->bb_fragments++;

	/* Order 0: the ends whose pair stays in use become chunks of one cluster. */
	s64 lo = first, hi = s64(first) + count - 1;
	// Freeing [5, 8) with 4 free: 4 stops being an order 0 chunk and order 1 blocks 2 and 3 are
	// merged. With 4 in use, 5 becomes an order 0 chunk and only block 3 goes on.
	if (lo & 1) {
		if (left_free) {
			grp->bb_counters[0]--;
		} else {
			lo++;
			grp->bb_counters[0]++;
		}
	}
	if (!(hi & 1)) {
		if (right_free) {
			grp->bb_counters[0]--;
		} else {
			hi--;
			grp->bb_counters[0]++;
		}
	}
	if (lo <= hi)
		mb_buddy_merge_border(e4b, u32(lo >> 1), u32(hi >> 1));
	// The group now has free space that no trim has covered.
	clear_bit(EXT4_GROUP_WAS_TRIMMED_BIT, &grp->bb_state);
	update_orders(sb, grp);
}

// Builds counters and order bitmaps from the allocator bitmap, one free run at a time. The caller
// must have filled buddy with ones and zeroed the counters, because chunks are only added here,
// and must hold the group lock.
void ext4_mb_generate_buddy(super_block *sb, u8 *buddy, const u8 *bitmap, u32 group,
			    ext4_group_state *grp)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_buddy_handle e4b{};
	e4b.bd_buddy = buddy;
	// The cast is harmless: mb_mark_free_chunks writes to the buddy and the counters, not to this
	// bitmap.
	e4b.bd_bitmap = const_cast<u8 *>(bitmap);
	e4b.bd_info = grp;
	e4b.bd_sb = sb;
	e4b.bd_blkbits = u16(sb->blocksize_bits);
	e4b.bd_group = group;
	u64 began = sched_clock_gated();
	u32 max = s->clusters_per_group;
	u32 i = next_bit(bitmap, max, 0, false);
	grp->bb_first_free = s32(i);
	u32 free = 0, fragments = 0;
	while (i < max) {
		fragments++;
		u32 run = i;
		i = next_bit(bitmap, max, i, true);
		u32 len = i - run;
		free += len;
		if (len > 1)
			mb_mark_free_chunks(&e4b, run, len);
		else
			grp->bb_counters[0]++;
		if (i < max)
			i = next_bit(bitmap, max, i, false);
	}
	grp->bb_fragments = s32(fragments);
	// On a mismatch the bitmap's count replaces the recorded one and the group is marked corrupt;
	// the buddy is still completed.
	if (free != u32(grp->bb_free)) {
		__ext4_grp_locked_error(
		    sb, group, __func__, __LINE__, 0, 0,
		    "block bitmap and bg descriptor inconsistent: %u vs %u free "
		    "clusters",
		    free, u32(grp->bb_free));
		grp->bb_free = s32(free);
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
	}
	update_orders(sb, grp);
	clear_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state);
	s->buddies_generated++;
	s->generation_time += sched_clock_gated() - began;
}

// Sets or clears a run in the on-disk bitmap and keeps the descriptor's free count, both checksums
// and the flexible group's count in step. With a handle the change is journalled; with null it is
// not. An error may come after the change was made in memory, and *changed tells callers whether
// that happened.
int ext4_mb_mark_context(jbd2_journal_handle *h, super_block *sb, bool set, u32 group, u32 first,
			 u32 count, u32 flags, u32 *changed)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (changed)
		*changed = 0;
	buffer_head *bitmap_bh = ext4_read_block_bitmap_sync(sb, group);
	if (is_error_ptr(bitmap_bh))
		return int(ptr_error(bitmap_bh));
	if (!bitmap_bh)
		return -EIO;
	int err = 0;
	buffer_head *gdp_bh = nullptr;
	ext4_disk_group_desc *d = nullptr;
	u32 done = 0;
	// Journal access to both buffers is obtained before either is modified, and before the group
	// lock.
	if (h) {
		err = ext4_journal_get_write_access(h, sb, bitmap_bh, EXT4_TRIGGER_NONE);
		if (err)
			goto out;
	}
	d = ext4_get_group_desc(sb, group, &gdp_bh);
	if (!d) {
		err = -EIO;
		goto out;
	}
	if (h) {
		err = ext4_journal_get_write_access(h, sb, gdp_bh, EXT4_TRIGGER_NONE);
		if (err)
			goto out;
	}
	ext4_group_lock(sb, group);
	{
		u8 *map = reinterpret_cast<u8 *>(bitmap_bh->b_addr);
		if (ext4_group_desc_csum_enabled(s) &&
		    (le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT)) {
			// The first change to a group whose bitmap was never initialised drops that flag and
			// gives the descriptor a real starting count for the arithmetic below.
			d->flags = cpu_to_le16(le16_to_cpu(d->flags) & ~EXT4_BG_BLOCK_UNINIT);
			ext4_free_group_clusters_set(s, d,
						     ext4_group_free_clusters_initial(s, group, d));
		}
		/* A change of a few bytes updates the checksum kept for the group, while the
		 * descriptor still holds it whole. */
		ext4_group_state *grp = ext4_group_state_lookup(sb, group);
		// The bytes the run touches: first 10 and count 20 give at 1 and span 3, for bytes 1 to 3.
		u32 bytes = s->clusters_per_group / 8, at = first / 8,
		    span = count ? (first + count - 1) / 8 - at + 1 : 0;
		u32 stored = u32(le16_to_cpu(d->block_bitmap_csum_lo)) |
			     (u32(le16_to_cpu(d->block_bitmap_csum_hi)) << 16);
		u8 before[64];
		// The shortcut needs a remembered checksum that matches the descriptor's, a descriptor
		// large enough for both halves, and a span that fits in before. Otherwise the checksum is
		// computed over the whole bitmap.
		bool incremental = ext4_has_metadata_csum(s) && s->desc_size >= 64 && grp &&
				   grp->bb_csum_known && grp->bb_bitmap_csum == stored &&
				   span <= sizeof(before) && at + span <= bytes;
		if (incremental)
			memcpy(before, map + at, span);
		for (u32 c = first; c < first + count; c++) {
			// Clusters already in the wanted state are skipped and not counted in done.
			if (bit_test(map, c) == set)
				continue;
			done++;
			if (set)
				bit_set(map, c);
			else
				bit_clear(map, c);
		}
		// Without the checking flag the caller vouches that every cluster changes, so the full
		// count is used.
		if (!(flags & EXT4_MB_BITMAP_MARKED_CHECK))
			done = count;
		u32 free = ext4_free_group_clusters(s, d);
		ext4_free_group_clusters_set(s, d, set ? free - done : free + done);
		if (incremental) {
			u32 c = ext4_bitmap_csum_update(stored, before, map + at, at, span, bytes);
			d->block_bitmap_csum_lo = cpu_to_le16(u16(c));
			d->block_bitmap_csum_hi = cpu_to_le16(u16(c >> 16));
		} else {
			ext4_block_bitmap_csum_store(s, d, map);
		}
		// Remembered for the next change of this group, which may then take the shortcut.
		if (grp && ext4_has_metadata_csum(s) && s->desc_size >= 64) {
			grp->bb_bitmap_csum = u32(le16_to_cpu(d->block_bitmap_csum_lo)) |
					      (u32(le16_to_cpu(d->block_bitmap_csum_hi)) << 16);
			grp->bb_csum_known = true;
		}
		// Comes after every other descriptor field, since it covers them.
		ext4_group_desc_csum_store(s, group, d);
	}
	ext4_group_unlock(sb, group);
	if (ext4_flex_group *fg = ext4_flex_group_of(s, group))
		atomic64_add(set ? -s64(done) : s64(done), &fg->free_clusters);
	if (changed)
		*changed = done;
	err = ext4_handle_dirty_metadata(h, nullptr, bitmap_bh);
	if (err)
		goto out;
	err = ext4_handle_dirty_metadata(h, nullptr, gdp_bh);
	if (err)
		goto out;
	if (flags & EXT4_MB_SYNC_UPDATE) {
		// Both buffers are written even if the first fails; the first error is the one returned.
		err = sync_dirty_buffer(bitmap_bh);
		int err2 = sync_dirty_buffer(gdp_bh);
		if (!err)
			err = err2;
	}
out:
	__brelse(bitmap_bh);
	return err;
}

// Marks blocks without a journal handle and writes them out at once, group by group. It returns
// nothing: it stops at the first error, with earlier groups already changed.
void ext4_mb_mark_bb(super_block *sb, u64 block, u32 len, bool set)
{
	ext4_fs_info *s = EXT4_SB(sb);
	while (len > 0) {
		u32 group, first;
		ext4_block_to_group_offset(s, block, &group, &first);
		/* The block's place in its group in blocks (the split gives clusters). */
		u32 offset = u32((block - s->first_data_block) % s->blocks_per_group);
		u32 round = s->blocks_per_group - offset < len ? s->blocks_per_group - offset : len;
		if (!ext4_block_range_valid(sb, nullptr, block, round)) {
			ext4_error(sb, "Marking blocks in system zone - Block = %llu, len = %u",
				   (unsigned long long)block, round);
			return;
		}
		// Rounds up to whole clusters: with 4 blocks per cluster, offset 6 and round 5 end in
		// cluster 2, so starting from first 1 there are 2 clusters.
		u32 clusters = ((offset + round + s->cluster_ratio - 1) >> s->cluster_bits) - first;
		if (ext4_mb_mark_context(nullptr, sb, set, group, first, clusters,
					 EXT4_MB_BITMAP_MARKED_CHECK | EXT4_MB_SYNC_UPDATE,
					 nullptr))
			return;
		block += round;
		len -= round;
	}
}

/* ---- The buddy cache: block 2g holds group g's allocator bitmap, block 2g + 1 its buddy ---- */

namespace
{

// With 1 KiB blocks and 4 KiB pages, group 3 has blocks 6 and 7, at offsets 2048 and 3072 of page
// 1. With 4 KiB blocks the bitmap and the buddy lie in separate pages, which the callers have to
// handle.
u32 cache_index(super_block *sb, u32 block)
{
	return u32((u64(block) << sb->blocksize_bits) / PAGE_SIZE);
}
u32 cache_offset(super_block *sb, u32 block)
{
	return u32((u64(block) << sb->blocksize_bits) % PAGE_SIZE);
}

/* Fills a folio of the buddy cache from the groups' on-disk bitmaps; bitmap: the allocator
 * bitmap of the block before the folio's first, when that is a buddy block's own bitmap. */
int ext4_mb_fill_cache_folio(super_block *sb, folio *f, u8 *bitmap)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const u32 bs = ext4_block_size(sb);
	const u32 blocks_per_folio = u32(PAGE_SIZE) >> sb->blocksize_bits;
	const u32 first_block = u32(f->head.file_index) * blocks_per_folio;
	const u32 first_group = first_block / 2;
	const u32 groups_per_folio = (blocks_per_folio + 1) / 2;
	constexpr u32 max_groups = (4096 / 1024 + 1) / 2;
	static_assert(PAGE_SIZE / 1024 <= 2 * max_groups);
	buffer_head *bhs[max_groups] = {};
	bool uptodate = folio_test_flag(f, PG_uptodate);
	int err = 0;
	for (u32 k = 0; k < groups_per_folio && first_group + k < s->groups_count; k++) {
		u32 g = first_group + k;
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		if (!grp)
			continue;
		// In a folio already filled, a group whose buddy is built holds live allocation state, so
		// it must not be overwritten from disk.
		if (uptodate && !test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state))
			continue;
		// Reads are started for all groups first and waited for afterwards, so they can run
		// together.
		buffer_head *bh = ext4_read_block_bitmap_nowait(sb, g, false);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
			goto out;
		}
		bhs[k] = bh;
	}
	for (u32 k = 0; k < groups_per_folio; k++) {
		if (!bhs[k])
			continue;
		int e = ext4_wait_block_bitmap(sb, first_group + k, bhs[k]);
		if (e && !err)
			err = e;
	}
	for (u32 i = 0; i < blocks_per_folio; i++) {
		u32 g = (first_block + i) / 2;
		if (g >= s->groups_count)
			break;
		buffer_head *bh = bhs[g - first_group];
		// A group whose bitmap could not be verified is left out and keeps its need-init flag.
		if (!bh || !buffer_test(bh, BH_ext4_verified))
			continue;
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		if (!grp) {
			err = -EUCLEAN;
			goto out;
		}
		u8 *data = static_cast<u8 *>(page_address(&f->head)) + i * bs;
		// Odd blocks are buddies and need their group's allocator bitmap: the even block just
		// filled in this folio, or the caller's argument when the two lie in different folios.
		if ((first_block + i) & 1) {
			grp->bb_fragments = 0;
			memset(grp->bb_counters, 0, (sb->blocksize_bits + 2) * sizeof(s32));
			ext4_group_lock(sb, g);
			// All ones means no free chunk, the state ext4_mb_generate_buddy starts from.
			memset(data, 0xFF, bs);
			ext4_mb_generate_buddy(sb, data, bitmap, g, grp);
			ext4_group_unlock(sb, g);
			bitmap = nullptr;
		} else {
			// The copy and both overlays happen under one group lock, so pending frees and
			// preallocations cannot change between them.
			ext4_group_lock(sb, g);
			memcpy(data, bh->b_addr, bs);
			/* Runs freed on disk but not yet committed stay used until the commit
			 * frees them in the buddy. */
			ext4_mb_mark_pending_frees(s, g, data);
			/* Preallocated runs are used in the buddy only. */
			ext4_mb_generate_from_prealloc(sb, g, data);
			ext4_group_unlock(sb, g);
			bitmap = data;
		}
	}
	folio_set_flag(f, PG_uptodate);
out:
	for (u32 k = 0; k < groups_per_folio; k++)
		if (bhs[k])
			brelse(bhs[k]);
	return err;
}

folio *cache_folio_locked(super_block *sb, u32 index, gfp_mask gfp)
{
	page_cache_mapping *m = &EXT4_SB(sb)->buddy_cache->data;
	return __filemap_get_folio_mpol(m, index, GETF_LOCK | GETF_CREATE, gfp, nullptr);
}

void folio_done(folio *f)
{
	folio_unlock(f);
	folio_put(f);
}

/* An up-to-date folio of the buddy cache, filled if needed, referenced and unlocked. */
folio *cache_folio_filled(super_block *sb, u32 index, u8 *bitmap, gfp_mask gfp, const char *what)
{
	// The quick way out takes no folio lock. Otherwise the folio is locked, and its flag is tested
	// again because another task may have filled it in the meantime.
	page_cache_mapping *m = &EXT4_SB(sb)->buddy_cache->data;
	folio *f = filemap_get_folio(m, index);
	if (!is_error_ptr(f) && f) {
		if (folio_test_flag(f, PG_uptodate) && !folio_test_flag(f, PG_locked))
			return f;
		folio_put(f);
	}
	f = cache_folio_locked(sb, index, gfp);
	if (is_error_or_null(f))
		return f ? f : error_ptr<folio>(-ENOMEM);
	// The folio may have left the cache before it was locked.
	if (f->head.mapping != m) {
		pr_warn_ratelimited("%s", what);
		folio_done(f);
		return error_ptr<folio>(-EINVAL);
	}
	if (!folio_test_flag(f, PG_uptodate)) {
		int err = ext4_mb_fill_cache_folio(sb, f, bitmap);
		if (err) {
			folio_done(f);
			return error_ptr<folio>(err);
		}
	}
	folio_unlock(f);
	if (!folio_test_flag(f, PG_uptodate)) {
		folio_put(f);
		return error_ptr<folio>(-EIO);
	}
	return f;
}

} // namespace

u32 ext4_mb_next_bit(const u8 *map, u32 limit, u32 from, bool want_set)
{
	return next_bit(map, limit, from, want_set);
}

// Builds a group's bitmap and buddy in the cache, holding the folio lock of both, taken in index
// order. It returns 0 without work if the buddy turns out to be built already.
int ext4_mb_init_group_buddy(super_block *sb, u32 group, gfp_mask gfp)
{
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!grp)
		return -EUCLEAN;
	u32 block = 2 * group;
	folio *bitmap_folio = cache_folio_locked(sb, cache_index(sb, block), gfp);
	if (is_error_or_null(bitmap_folio))
		return bitmap_folio ? int(ptr_error(bitmap_folio)) : -ENOMEM;
	folio *buddy_folio = nullptr;
	int err = 0;
	// Only when the two blocks fall in different pages; locking the same folio twice would
	// deadlock.
	if (cache_index(sb, block + 1) != cache_index(sb, block)) {
		buddy_folio = cache_folio_locked(sb, cache_index(sb, block + 1), gfp);
		if (is_error_or_null(buddy_folio)) {
			err = buddy_folio ? int(ptr_error(buddy_folio)) : -ENOMEM;
			buddy_folio = nullptr;
			goto out;
		}
	}
	// Tested under the folio locks, because another task may have built the buddy while this one
	// waited.
	if (!test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state))
		goto out;
	err = ext4_mb_fill_cache_folio(sb, bitmap_folio, nullptr);
	if (!err && !folio_test_flag(bitmap_folio, PG_uptodate))
		err = -EIO;
	if (!err && buddy_folio) {
		u8 *bitmap =
		    static_cast<u8 *>(page_address(&bitmap_folio->head)) + cache_offset(sb, block);
		// Cleared so that the test after the fill shows whether this fill completed.
		folio_clear_flag(buddy_folio, PG_uptodate);
		err = ext4_mb_fill_cache_folio(sb, buddy_folio, bitmap);
		if (!err && !folio_test_flag(buddy_folio, PG_uptodate))
			err = -EIO;
	}
out:
	if (buddy_folio)
		folio_done(buddy_folio);
	folio_done(bitmap_folio);
	return err;
}

// Starts reads for nr groups from group on, wrapping at the last group, and returns the group
// after them. Passing that value and nr to ext4_mb_prefetch_finish covers the same groups: with 10
// groups, (8, 4) visits 8, 9, 0, 1 and returns 2.
u32 ext4_mb_prefetch_bitmaps(super_block *sb, u32 group, u32 nr, u32 *issued)
{
	ext4_fs_info *s = EXT4_SB(sb);
	blk_submit_plug plug;
	// The plug gathers the reads so that they can be submitted together.
	blk_start_plug(&plug);
	while (nr-- > 0) {
		ext4_group_state *grp = ext4_group_state_lookup(sb, group);
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
		/* Each group's bitmap is prefetched once; later loads read it as they need. */
		if (grp && d && !test_and_set_bit(EXT4_GROUP_BITMAP_READ_BIT, &grp->bb_state) &&
		    test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state) &&
		    ext4_free_group_clusters(s, d) > 0) {
			buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group, true);
			if (!is_error_or_null(bh)) {
				if (!buffer_uptodate(bh) && issued)
					(*issued)++;
				brelse(bh);
			}
		}
		if (++group >= s->groups_count)
			group = 0;
	}
	blk_finish_plug(&plug);
	return group;
}

// Walks backwards from group, so (2, 4) with 10 groups visits 1, 0, 9, 8. It builds the buddies
// still missing and stops at the first failure.
void ext4_mb_prefetch_finish(super_block *sb, u32 group, u32 nr)
{
	ext4_fs_info *s = EXT4_SB(sb);
	while (nr-- > 0) {
		group = group ? group - 1 : s->groups_count - 1;
		ext4_group_state *grp = ext4_group_state_lookup(sb, group);
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
		if (grp && d && test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state) &&
		    ext4_free_group_clusters(s, d) > 0 &&
		    ext4_mb_init_group_buddy(sb, group, GFP_NOFS))
			break;
	}
}

// Fills the handle with referenced folios and pointers into them; after success the caller owes
// ext4_mb_release_buddy. May sleep, so it comes before the group lock. On failure no folio
// reference is kept.
int ext4_mb_load_buddy_gfp(super_block *sb, u32 group, ext4_buddy_handle *e4b, gfp_mask gfp)
{
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	*e4b = {};
	if (!grp)
		return -EUCLEAN;
	e4b->bd_blkbits = u16(sb->blocksize_bits);
	e4b->bd_info = grp;
	e4b->bd_sb = sb;
	e4b->bd_group = group;
	if (test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state)) {
		int err = ext4_mb_init_group_buddy(sb, group, gfp);
		if (err)
			return err;
	}
	u32 block = 2 * group;
	folio *bf = cache_folio_filled(sb, cache_index(sb, block), nullptr, gfp,
				       "ext4: bitmap's mapping != inode->i_mapping\n");
	if (is_error_ptr(bf))
		return int(ptr_error(bf));
	e4b->bd_bitmap_folio = bf;
	e4b->bd_bitmap = static_cast<u8 *>(page_address(&bf->head)) + cache_offset(sb, block);
	folio *uf;
	if (cache_index(sb, block + 1) == cache_index(sb, block)) {
		// When one folio holds both blocks it is referenced twice, because release puts the two
		// folio pointers separately.
		folio_get(bf);
		uf = bf;
	} else {
		// The allocator bitmap is passed along in case the buddy folio was reclaimed and has to be
		// rebuilt from it.
		uf = cache_folio_filled(sb, cache_index(sb, block + 1), e4b->bd_bitmap, gfp,
					"ext4: buddy bitmap's mapping != inode->i_mapping\n");
		if (is_error_ptr(uf)) {
			folio_put(bf);
			*e4b = {};
			return int(ptr_error(uf));
		}
	}
	e4b->bd_buddy_folio = uf;
	e4b->bd_buddy = static_cast<u8 *>(page_address(&uf->head)) + cache_offset(sb, block + 1);
	return 0;
}

int ext4_mb_load_buddy_nofs(super_block *sb, u32 group, ext4_buddy_handle *e4b)
{
	return ext4_mb_load_buddy_gfp(sb, group, e4b, GFP_NOFS);
}

// Clears the folio pointers, so releasing the handle again has no effect.
void ext4_mb_release_buddy(ext4_buddy_handle *e4b)
{
	if (e4b->bd_bitmap_folio)
		folio_put(e4b->bd_bitmap_folio);
	if (e4b->bd_buddy_folio)
		folio_put(e4b->bd_buddy_folio);
	e4b->bd_bitmap_folio = e4b->bd_buddy_folio = nullptr;
}

namespace
{

/* The group records, one slab cache per block size from 1 KiB to 128 KiB, made at the first
 * mount of that size and kept until the allocator's caches go. */
constexpr u32 GROUPINFO_CACHES = 8;
kmem_cache *ext4_groupinfo_caches[GROUPINFO_CACHES];
// Held while a cache is looked up and created, so that two mounts of the same block size end up
// sharing one.
DEFINE_MUTEX(ext4_groupinfo_lock);
const char *const ext4_groupinfo_names[GROUPINFO_CACHES] = {
    "ext4_groupinfo_1k",  "ext4_groupinfo_2k",  "ext4_groupinfo_4k",  "ext4_groupinfo_8k",
    "ext4_groupinfo_16k", "ext4_groupinfo_32k", "ext4_groupinfo_64k", "ext4_groupinfo_128k",
};

/* A record holds the counters of orders 0 to block-size shift + 1 only. */
u32 groupinfo_size(u32 blocksize_bits)
{
	return u32(offsetof(ext4_group_state, bb_counters) + (blocksize_bits + 2) * sizeof(s32));
}

} // namespace

// Null for a block size outside the range or one whose cache has not been made yet.
kmem_cache *ext4_groupinfo_cache(u32 blocksize_bits)
{
	if (blocksize_bits < 10 || blocksize_bits >= 10 + GROUPINFO_CACHES)
		return nullptr;
	return ext4_groupinfo_caches[blocksize_bits - 10];
}

int ext4_groupinfo_create_slab(u32 blocksize_bits)
{
	if (blocksize_bits < 10 || blocksize_bits >= 10 + GROUPINFO_CACHES)
		return -EINVAL;
	u32 k = blocksize_bits - 10;
	mutex_lock(&ext4_groupinfo_lock);
	if (!ext4_groupinfo_caches[k])
		ext4_groupinfo_caches[k] = __kmem_cache_create_args(ext4_groupinfo_names[k],
								    groupinfo_size(blocksize_bits),
								    nullptr, SLABF_RECLAIMABLE);
	kmem_cache *c = ext4_groupinfo_caches[k];
	mutex_unlock(&ext4_groupinfo_lock);
	if (!c) {
		printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
		return -ENOMEM;
	}
	return 0;
}

// Records form a two-level table: the high bits of the group choose the row, the low bits the
// slot. With 64 descriptors per block, group 130 is row 2, slot 2. Rows are allocated on first
// use; the table must already be large enough.
int ext4_mb_add_group_state(super_block *sb, u32 group, const ext4_disk_group_desc *d)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state **&row = s->group_states[group >> s->desc_per_block_bits];
	bool new_row = false;
	if (!row) {
		row = static_cast<ext4_group_state **>(
		    kcalloc(s->desc_per_block, sizeof(ext4_group_state *), GFP_NOFS));
		if (!row) {
			ext4_msg(sb, KERN_ERR, "can't allocate mem for a buddy group");
			return -ENOMEM;
		}
		new_row = true;
		s->group_rows = max(s->group_rows, (group >> s->desc_per_block_bits) + 1);
	}
	kmem_cache *cache = ext4_groupinfo_cache(sb->blocksize_bits);
	auto *grp =
	    cache ? static_cast<ext4_group_state *>(kmem_cache_zalloc(cache, GFP_NOFS)) : nullptr;
	if (!grp) {
		ext4_msg(sb, KERN_ERR, "can't allocate buddy mem");
		// Only a row made by this call is undone; an older one holds other groups' records.
		if (new_row) {
			kfree(row);
			row = nullptr;
		}
		return -ENOMEM;
	}
	// The buddy is built on first use; until then the free count comes from the descriptor and
	// both orders are -1.
	set_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state);
	if (ext4_group_desc_csum_enabled(s) && (le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT))
		grp->bb_free = s32(ext4_group_free_clusters_initial(s, group, d));
	else
		grp->bb_free = s32(ext4_free_group_clusters(s, d));
	INIT_LIST_HEAD(&grp->bb_prealloc_list);
	rwsem_init(&grp->alloc_sem);
	grp->bb_largest_free_order = -1;
	grp->bb_avg_fragment_size_order = -1;
	grp->bb_group = group;
	/* Published last: lookups of this group may already run (online resize). */
	rcu_assign_pointer(row[group & (s->desc_per_block - 1)], grp);
	return 0;
}

int ext4_mb_grow_group_table(super_block *sb, u32 ngroups)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// Rounds up: 130 groups at 64 per row need 3 rows. Those are 24 bytes of 8-byte pointers, so
	// 32 bytes with 4 slots are allocated.
	u32 rows = (ngroups + s->desc_per_block - 1) >> s->desc_per_block_bits;
	ext4_group_state ***old = s->group_states;
	/* The table keeps a power-of-two size, so that most growth reuses it. */
	if (rows > s->group_table_slots) {
		u32 bytes = 1;
		while (bytes < rows * sizeof(*old))
			bytes <<= 1;
		auto ***table = static_cast<ext4_group_state ***>(kzalloc(bytes, GFP_NOFS));
		if (!table) {
			ext4_msg(sb, KERN_ERR, "can't allocate buddy meta group");
			return -ENOMEM;
		}
		if (old)
			memcpy(table, old, s->group_rows * sizeof(*old));
		rcu_assign_pointer(s->group_states, table);
		s->group_table_slots = bytes / u32(sizeof(*old));
		if (old) {
			// Lookups may still be reading the old table, so it is freed only after a grace
			// period. The rows themselves are shared by both tables and stay.
			synchronize_rcu();
			kfree(old);
		}
	}
	return 0;
}

void ext4_mb_free_group_table(ext4_fs_info *s)
{
	if (!s->group_states)
		return;
	kmem_cache *cache = s->sb ? ext4_groupinfo_cache(s->sb->blocksize_bits) : nullptr;
	for (u32 r = 0; r < s->group_rows; r++) {
		ext4_group_state **row = s->group_states[r];
		if (!row)
			continue;
		for (u32 k = 0; k < s->desc_per_block; k++)
			if (row[k] && cache)
				kmem_cache_free(cache, row[k]);
		kfree(row);
	}
	kfree(s->group_states);
	s->group_states = nullptr;
	s->group_rows = s->group_table_slots = 0;
}

// Prepares the allocator for a mount. The order tables and slab caches come first because the
// group records depend on them. It returns at the first error without undoing the earlier steps.
int ext4_mb_setup(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	int err = ext4_mb_order_tables_init(s, sb->blocksize_bits);
	if (err)
		return err;
	err = ext4_groupinfo_create_slab(sb->blocksize_bits);
	if (err)
		return err;
	err = ext4_free_data_cache_init();
	if (err)
		return err;
	ext4_mb_freeing_init(s);
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!d) {
			ext4_msg(sb, KERN_ERR, "can't read descriptor %u", g);
			return -ENOMEM;
		}
		TRY(ext4_mb_add_group_state(sb, g, d));
	}
	/* Bitmap prefetch: eight flexible groups' worth (bounded by the block size), else 32. */
	u32 prefetch = 32;
	if (ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG)) {
		u32 log = s->es->log_groups_per_flex;
		if (log >= 32) {
			ext4_msg(sb, KERN_ERR, "too many log groups per flexible block group");
			return -ENOMEM;
		}
		// With 4 KiB blocks the cap is 8192 groups. Flexible groups of 16 stay below it and give a
		// prefetch of 128.
		u32 cap = 65536u >> (sb->blocksize_bits - 9);
		u32 per_flex = 1u << log;
		prefetch = 8 * (per_flex < cap ? per_flex : cap);
	}
	u32 group_prealloc = 512u >> s->cluster_bits;
	s->mb_group_prealloc = group_prealloc > 32 ? group_prealloc : 32;
	u32 stripe = (s->stripe + s->cluster_ratio - 1) >> s->cluster_bits;
	if (stripe > 1)
		s->mb_group_prealloc = (s->mb_group_prealloc + stripe - 1) / stripe * stripe;
	err = ext4_mb_locality_setup(s);
	if (err)
		return err;
	// This inode exists for its page cache, which holds the bitmaps and buddies.
	s->buddy_cache = new_inode(sb);
	if (!s->buddy_cache) {
		ext4_msg(sb, KERN_ERR, "can't get new inode");
		return -ENOMEM;
	}
	s->buddy_cache->ino = 1;
	EXT4_I(s->buddy_cache)->i_disksize = 0;
	// Neither value exceeds the number of groups, so one prefetch does not visit a group twice.
	s->mb_prefetch = prefetch < s->groups_count ? prefetch : s->groups_count;
	s->mb_prefetch_limit =
	    4 * s->mb_prefetch < s->groups_count ? 4 * s->mb_prefetch : s->groups_count;
	return 0;
}

void ext4_mb_teardown(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	/* Runs of transactions that never committed (an aborted journal) stay used. */
	if (s->freed_data[0].next) {
		// The worker also frees records, so it has to finish before the lists are emptied here.
		flush_work(&s->discard_work);
		WARN_ON_ONCE(!list_empty(&s->discard_list));
		for (list_head &l : s->freed_data) {
			ext4_free_data *f, *next;
			list_for_each_entry_safe(f, next, &l, link)
			{
				list_del(&f->link);
				kmem_cache_free(ext4_free_data_cachep, f);
			}
		}
		// The records were freed without being taken out of their trees, so the roots are cleared
		// to leave no pointers to freed memory.
		for (u32 g = 0; g < s->groups_count; g++)
			if (ext4_group_state *grp = ext4_group_state_lookup(sb, g))
				grp->bb_free_root.node = nullptr;
	}
	if (s->mb_locality_group)
		ext4_mb_locality_teardown(sb);
	if (s->buddy_cache) {
		iput(s->buddy_cache);
		s->buddy_cache = nullptr;
	}
	if (s->mb_stats) {
		const ext4_mb_statistics &st = s->mb_st;
		ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", st.allocated,
			 st.reqs, st.success);
		ext4_msg(
		    sb, KERN_INFO,
		    "mballoc: %u extents scanned, %u groups scanned, %u goal hits, %u 2^N hits, "
		    "%u breaks, %u lost",
		    st.ex_scanned, st.groups_scanned, st.goal_hits, st.order2_hits, st.breaks,
		    st.lost_chunks);
		ext4_msg(sb, KERN_INFO, "mballoc: %u generated and it took %llu",
			 s->buddies_generated, (unsigned long long)s->generation_time);
		ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", st.preallocated,
			 st.discarded);
	}
}

/*
 * Gives back a run that the same handle allocated (the undo of a failed
 * change): the buddy, then the on-disk bitmap and descriptor. The blocks
 * were never committed as used, so they are free again at once.
 */
int ext4_mb_free_new_run(jbd2_journal_handle *h, inode *i, u64 block, u32 count)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	/* The run may have come from a preallocation: those go first, while the run is still
	 * used on disk, so that it is freed once. */
	ext4_discard_preallocations(i);
	u32 group, first;
	ext4_block_to_group_offset(s, block, &group, &first);
	ext4_buddy_handle e4b;
	// Loaded before the bits are cleared on disk. A buddy built afterwards would show the run as
	// free, and mb_free_blocks would take it for a double free.
	int err = ext4_mb_load_buddy_nofs(sb, group, &e4b);
	if (err)
		return err;
	ext4_group_lock(sb, group);
	mb_free_blocks(i, &e4b, first, count);
	ext4_group_unlock(sb, group);
	ext4_mb_release_buddy(&e4b);
	err = ext4_mb_mark_context(h, sb, false, group, first, count, 0, nullptr);
	if (!err)
		s->free_clusters += count;
	return err;
}

namespace
{

ext4_free_data *free_data_of(rbtree_node *n)
{
	return record_of(n, ext4_free_data, node);
}

/* Two records of one transaction where a ends at b's first cluster. */
bool can_merge(const ext4_free_data *a, const ext4_free_data *b)
{
	// Records of different transactions stay apart because each is released at its own commit.
	if (a->tid != b->tid || a->first + a->count != b->first)
		return false;
	if (a->group != b->group) {
		WARN_ON_ONCE(1);
		return false;
	}
	return true;
}

/* first absorbs second, which leaves its list and the tree. */
void absorb(ext4_fs_info *s, ext4_group_state *grp, ext4_free_data *first, ext4_free_data *second)
{
	// The caller holds the group lock, which covers the tree; the list is shared by all groups and
	// needs freed_lock.
	first->count += second->count;
	spin_lock(&s->freed_lock);
	list_del(&second->link);
	spin_unlock(&s->freed_lock);
	rb_erase(&second->node, &grp->bb_free_root);
	kmem_cache_free(ext4_free_data_cachep, second);
}

/* Frees clusters in the buddy at once: discarded first with the discard option. */
void free_now(super_block *sb, inode *i, ext4_buddy_handle *e4b, u32 first, u32 clusters)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 group = e4b->bd_group;
	// The discard comes before the clusters are free in the buddy, so they cannot be handed out
	// and written while it runs. A failure is at most logged, and the clusters are freed anyway.
	if (s->mount_opt & EXT4_OPT_DISCARD) {
		int err = ext4_discard_range_issue(sb, group, first, clusters);
		if (err && err != -EOPNOTSUPP)
			ext4_msg(sb, KERN_WARNING,
				 "discard request in group:%u block:%d count:%lu failed with %d",
				 group, int(first),
				 (unsigned long)(u64(clusters) << s->cluster_bits), err);
	}
	ext4_group_lock(sb, group);
	clear_bit(EXT4_GROUP_WAS_TRIMMED_BIT, &e4b->bd_info->bb_state);
	mb_free_blocks(i, e4b, first, clusters);
	ext4_group_unlock(sb, group);
}

} // namespace

int ext4_free_data_cache_init(void)
{
	if (ext4_free_data_cachep)
		return 0;
	ext4_free_data_cachep = __kmem_cache_create_args("ext4_free_data", sizeof(ext4_free_data),
							 nullptr, SLABF_RECLAIMABLE);
	return ext4_free_data_cachep ? 0 : -ENOMEM;
}

// On failure everything made so far is destroyed, including caches from earlier calls.
int ext4_mb_caches_create(void)
{
	TRY(ext4_mb_prealloc_caches_init());
	if (!ext4_ac_cachep)
		ext4_ac_cachep = __kmem_cache_create_args("ext4_allocation_context",
							  sizeof(ext4_allocation_context), nullptr,
							  SLABF_RECLAIMABLE);
	if (!ext4_ac_cachep || ext4_free_data_cache_init()) {
		ext4_mb_exit_caches();
		return -ENOMEM;
	}
	return 0;
}

void ext4_mb_exit_caches(void)
{
	/* Records freed after a grace period must be gone before their caches. */
	rcu_barrier();
	ext4_mb_prealloc_caches_exit();
	kmem_cache_destroy(ext4_ac_cachep);
	ext4_ac_cachep = nullptr;
	kmem_cache_destroy(ext4_free_data_cachep);
	ext4_free_data_cachep = nullptr;
	for (kmem_cache *&c : ext4_groupinfo_caches) {
		kmem_cache_destroy(c);
		// Null lets a later mount create the cache again.
		c = nullptr;
	}
}

void ext4_mb_freeing_init(ext4_fs_info *s)
{
	// Two lists suffice: a record goes on the one chosen by the lowest bit of its transaction
	// number.
	INIT_LIST_HEAD(&s->freed_data[0]);
	INIT_LIST_HEAD(&s->freed_data[1]);
	INIT_LIST_HEAD(&s->discard_list);
	spin_lock_init(&s->freed_lock);
	work_init(&s->discard_work, ext4_discard_work_run);
	atomic_set(&s->alloc_retry_pending, 0);
}

// Records a run that stays used in the buddy until its transaction commits. The caller holds the
// group lock. fd belongs to this function from here on: it is linked, merged into a neighbour, or
// freed when it overlaps a recorded run.
void ext4_mb_free_metadata(jbd2_journal_handle *h, ext4_buddy_handle *e4b, ext4_free_data *fd)
{
	(void)h;
	super_block *sb = e4b->bd_sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *grp = e4b->bd_info;
	rbtree_node **p = &grp->bb_free_root.node, *parent = nullptr;
	while (*p) {
		parent = *p;
		ext4_free_data *e = free_data_of(parent);
		if (fd->first + fd->count <= e->first) {
			p = &parent->left;
		} else if (fd->first >= e->first + e->count) {
			p = &parent->right;
		} else {
			/* Freed twice before the first freeing committed: the second is dropped
			 * (any overlap counts, not only a start inside the recorded run). */
			__ext4_grp_locked_error(sb, e4b->bd_group, __func__, __LINE__, 0,
						ext4_group_first_block(s, e4b->bd_group) +
						    (u64(fd->first) << s->cluster_bits),
						"Block already on to-be-freed list");
			kmem_cache_free(ext4_free_data_cachep, fd);
			return;
		}
	}
	spin_lock(&s->freed_lock);
	s->pending_free += fd->count;
	spin_unlock(&s->freed_lock);
	if (parent) {
		ext4_free_data *e = free_data_of(parent);
		// Only the last node of the descent and its neighbour are tried. With [10, 14) and [20,
		// 24) of the same transaction recorded, adding [14, 20) extends the second to [14, 24),
		// which the first then absorbs as [10, 24).
		if (can_merge(fd, e)) {
			// Lowering first keeps the tree in order, since the previous record ends at or before
			// the new start.
			e->first = fd->first;
			e->count += fd->count;
			kmem_cache_free(ext4_free_data_cachep, fd);
			if (rbtree_node *prev = rb_prev(&e->node))
				if (can_merge(free_data_of(prev), e))
					absorb(s, grp, free_data_of(prev), e);
			return;
		}
		if (can_merge(e, fd)) {
			e->count += fd->count;
			kmem_cache_free(ext4_free_data_cachep, fd);
			if (rbtree_node *next = rb_next(&e->node))
				if (can_merge(e, free_data_of(next)))
					absorb(s, grp, e, free_data_of(next));
			return;
		}
	}
	rb_link_node(&fd->node, parent, p);
	rb_insert_color(&fd->node, &grp->bb_free_root);
	spin_lock(&s->freed_lock);
	list_add_tail(&fd->link, &s->freed_data[fd->tid & 1]);
	spin_unlock(&s->freed_lock);
}

namespace
{

/*
 * Clears [block, block + count) group by group: on disk at once under the handle, in the
 * buddy at once only when the blocks may be reused at once (without a journal, or for data
 * blocks of a file in write-back data mode: no crash can leave both owners on disk, since the
 * reuse commits after the freeing). Otherwise the run waits in its group's pending-free tree
 * for the commit of the freeing transaction (a block handed out again before then could be
 * overwritten while the old owner still holds it on disk). The inode's usage and the free
 * count follow unless the flags leave them to the caller. 0, or the error reported.
 */
int ext4_mb_clear_bb(jbd2_journal_handle *h, inode *i, u64 block, u32 count, unsigned flags)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	if (!(flags & EXT4_FREE_VALIDATED)) {
		if (!ext4_inode_block_range_valid(i, block, count)) {
			ext4_error_inode(
			    i, block, "Freeing blocks in system zone - Block = %llu, count = %lu",
			    (unsigned long long)block, (unsigned long)count);
			return -EFSCORRUPTED;
		}
		flags |= EXT4_FREE_VALIDATED;
	}
	const bool deferred =
	    ext4_handle_valid(h) && h->transaction &&
	    ((flags & EXT4_FREE_METADATA) || ext4_data_mode_of(i) != EXT4_DATA_WRITEBACK);
	int err = 0;
	for (;;) {
		u32 group, first;
		ext4_block_to_group_offset(s, block, &group, &first);
		/* The block's place in its group in blocks (the split gives clusters). */
		u32 offset = u32((block - s->first_data_block) % s->blocks_per_group);
		u32 overflow = 0;
		// A run crossing the group's end is cut: with 32768 blocks per group, offset 32760 and
		// count 20 leave 8 here and 12 for the next turn. Dropping the flag has each piece checked
		// again on its own.
		if (offset + count > s->blocks_per_group) {
			overflow = offset + count - s->blocks_per_group;
			count -= overflow;
			flags &= ~EXT4_FREE_VALIDATED;
		}
		u32 clusters = ((offset + count + s->cluster_ratio - 1) >> s->cluster_bits) - first;
		/* A group whose bitmap is known bad is left alone (reported when it was found). */
		ext4_group_state *grp = ext4_group_state_lookup(sb, group);
		if (!grp || test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state))
			return 0;
		/* The buddy is loaded from the on-disk bitmap before the bits clear there, so
		 * that it still holds the run as used until the commit frees it; the run is
		 * recorded before the buddy is let go, so a buddy rebuilt after reclaim keeps it
		 * used. */
		ext4_buddy_handle e4b;
		err = ext4_mb_load_buddy_nofs(sb, group, &e4b);
		if (err)
			break;
		if (!(flags & EXT4_FREE_VALIDATED) &&
		    !ext4_inode_block_range_valid(i, block, count)) {
			ext4_error_inode(
			    i, block, "Freeing blocks in system zone - Block = %llu, count = %lu",
			    (unsigned long long)block, (unsigned long)count);
			ext4_mb_release_buddy(&e4b);
			return -EFSCORRUPTED;
		}
		u32 changed;
		err = ext4_mb_mark_context(h, sb, false, group, first, clusters, 0, &changed);
		// If nothing changed, the buddy must stay as it is. If an error came after the bits were
		// cleared, the bookkeeping below still follows and the loop ends afterwards.
		if (err && !changed) {
			ext4_mb_release_buddy(&e4b);
			break;
		}
		if (deferred) {
			// The bits are already clear on disk, so there is no way back from here and the
			// allocation may not fail.
			auto *f = static_cast<ext4_free_data *>(
			    kmem_cache_alloc(ext4_free_data_cachep, GFP_NOFS | __GFP_NOFAIL));
			f->tid = h->transaction->id;
			f->group = group;
			f->first = first;
			f->count = clusters;
			ext4_group_lock(sb, group);
			ext4_mb_free_metadata(h, &e4b, f);
			ext4_group_unlock(sb, group);
		} else {
			free_now(sb, i, &e4b, first, clusters);
		}
		if (!(flags & EXT4_FREE_RERESERVE)) {
			if (!(flags & EXT4_FREE_NO_QUOTA)) {
				// Usage is counted in 512-byte sectors: 3 clusters of one 4 KiB block are 24. The
				// min keeps the count from going below zero.
				u64 sectors = u64(clusters)
					      << (s->cluster_bits + sb->blocksize_bits - 9);
				i->blocks -= min(i->blocks, sectors);
				__mark_inode_dirty(i, I_DIRTY_SYNC);
			}
			// Raised at once even for deferred runs, which pending_free counts until their commit.
			s->free_clusters += clusters;
		}
		ext4_mb_release_buddy(&e4b);
		if (!overflow || err)
			break;
		block += count;
		count = overflow;
		flags &= ~EXT4_FREE_VALIDATED;
	}
	if (err)
		__ext4_std_error(sb, "ext4_mb_clear_bb", __LINE__, err);
	return err;
}

} // namespace

/*
 * Freeing blocks: the clusters they touch go whole unless a keep flag keeps a partial end;
 * forgotten in the journal with the forget flag; during fast-commit replay only the on-disk
 * bitmap changes (replay rebuilds the allocator's view afterwards).
 */
int ext4_free_blocks(jbd2_journal_handle *h, inode *i, buffer_head *bh, u64 block, u32 count,
		     unsigned flags)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	const bool metadata = flags & EXT4_FREE_METADATA;
	// A block number of 0 means "take it from the buffer"; if both are given they must agree.
	if (bh) {
		if (!block)
			block = bh->b_blocknr;
		WARN_ON(block != bh->b_blocknr);
	}
	if (!count)
		return 0;
	/* Replay rebuilds the allocator's view from the bitmaps it marks; a freed buffer is
	 * dropped, dirty or not, so that its old contents do not reach the block. */
	if (s->mount_state & EXT4_STATE_FC_REPLAY) {
		if (bh && (flags & EXT4_FREE_FORGET))
			(void)ext4_forget(h, metadata, i, bh, block);
		ext4_mb_mark_bb(sb, block, count, false);
		return 0;
	}
	if (!(flags & EXT4_FREE_VALIDATED)) {
		if (!ext4_inode_block_range_valid(i, block, count)) {
			ext4_error_inode(
			    i, block, "Freeing blocks not in datazone - block = %llu, count = %lu",
			    (unsigned long long)block, (unsigned long)count);
			return -EFSCORRUPTED;
		}
		flags |= EXT4_FREE_VALIDATED;
	}
	if (bh && (flags & EXT4_FREE_FORGET)) {
		WARN_ON(count != 1);
		TRY(ext4_forget(h, metadata, i, bh, block));
	}
	/* Clusters go whole: a partial end is kept (another extent may use it) or widened. */
	if (const u32 ratio = s->cluster_ratio; ratio > 1) {
		// With 16 blocks per cluster, block 100 and count 20 widen to block 96 and count 32.
		// Keeping the first cluster moves the start to 112 and leaves 8 blocks; keeping the last
		// as well leaves nothing to free.
		if (u32 o = u32(block & (ratio - 1))) {
			if (flags & EXT4_FREE_KEEP_FIRST) {
				if (count <= ratio - o)
					return 0;
				block += ratio - o;
				count -= ratio - o;
			} else {
				block -= o;
				count += o;
			}
			// The range differs from the one checked, so ext4_mb_clear_bb must validate it again.
			flags &= ~EXT4_FREE_VALIDATED;
		}
		if (u32 r = count & (ratio - 1)) {
			if (flags & EXT4_FREE_KEEP_LAST) {
				if (count <= r)
					return 0;
				count -= r;
			} else {
				count += ratio - r;
			}
			flags &= ~EXT4_FREE_VALIDATED;
		}
	}
	// Runs after the cluster rounding, so blocks added by widening are forgotten too.
	if (!bh && (flags & EXT4_FREE_FORGET))
		for (u32 k = 0; k < count; k++) {
			buffer_head *cached =
			    __find_get_block_nonatomic(sb->bdev, block + k, ext4_block_size(sb));
			TRY(ext4_forget(h, metadata, i, cached, block + k));
		}
	return ext4_mb_clear_bb(h, i, block, count, flags);
}

// Called while a group's bitmap is copied into the cache, under the group lock: the on-disk bitmap
// already shows these runs free, but the allocator must not hand them out yet.
void ext4_mb_mark_pending_frees(ext4_fs_info *s, u32 group, u8 *bitmap)
{
	ext4_group_state *grp = ext4_group_state_lookup(s->sb, group);
	if (!grp)
		return;
	for (rbtree_node *n = rb_first(&grp->bb_free_root); n; n = rb_next(n)) {
		const ext4_free_data *f = free_data_of(n);
		for (u32 c = f->first; c < f->first + f->count; c++)
			bit_set(bitmap, c);
	}
}

// Gives the runs freed by transaction tid to the buddy once it has committed. Records are first
// moved to a private list under freed_lock, because loading a buddy may sleep. They end up freed,
// or handed to the discard worker when that option is on.
void ext4_release_freed_data(super_block *sb, u32 tid)
{
	ext4_fs_info *s = EXT4_SB(sb);
	list_head done, later;
	INIT_LIST_HEAD(&done);
	INIT_LIST_HEAD(&later);
	spin_lock(&s->freed_lock);
	list_head *l = &s->freed_data[tid & 1];
	ext4_free_data *f, *next;
	/* Only tid's records can be on its list (tid + 2 starts after this commit's end);
	 * a later one would be kept for its own commit. */
	list_for_each_entry_safe(f, next, l, link)
	{
		list_del(&f->link);
		list_add_tail(&f->link, jbd2_tid_after(f->tid, tid) ? &later : &done);
	}
	list_for_each_entry_safe(f, next, &later, link)
	{
		list_del(&f->link);
		list_add_tail(&f->link, l);
	}
	spin_unlock(&s->freed_lock);
	list_for_each_entry_safe(f, next, &done, link)
	{
		ext4_buddy_handle e4b;
		// Loaded while the record is still in the tree, so a buddy built right now shows the run
		// as used and mb_free_blocks finds it as it expects.
		int err = ext4_mb_load_buddy_nofs(sb, f->group, &e4b);
		spin_lock(&s->freed_lock);
		s->pending_free -= f->count;
		spin_unlock(&s->freed_lock);
		ext4_group_state *grp = ext4_group_state_lookup(sb, f->group);
		ext4_group_lock(sb, f->group);
		// Removed even if the load failed, because the record goes away below; a buddy built later
		// from the on-disk bitmap then shows the run as free.
		if (grp)
			rb_erase(&f->node, &grp->bb_free_root);
		if (!err) {
			mb_free_blocks(nullptr, &e4b, f->first, f->count);
			clear_bit(EXT4_GROUP_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state);
		}
		ext4_group_unlock(sb, f->group);
		if (!err)
			ext4_mb_release_buddy(&e4b);
	}
	if (s->mount_opt & EXT4_OPT_DISCARD) {
		spin_lock(&s->freed_lock);
		bool was_empty = list_empty(&s->discard_list);
		list_for_each_entry_safe(f, next, &done, link)
		{
			list_del(&f->link);
			list_add_tail(&f->link, &s->discard_list);
		}
		spin_unlock(&s->freed_lock);
		// If the list was not empty, the work queued earlier has yet to take it and will pick up
		// these records too.
		if (was_empty && !list_empty(&s->discard_list))
			queue_work(system_dfl_wq, &s->discard_work);
		return;
	}
	list_for_each_entry_safe(f, next, &done, link)
	{
		list_del(&f->link);
		kmem_cache_free(ext4_free_data_cachep, f);
	}
}

/* Discards what committed transactions freed, run by run, through the trim of free runs. */
void ext4_discard_work_run(work_item *w)
{
	ext4_fs_info *s = record_of(w, ext4_fs_info, discard_work);
	super_block *sb = s->sb;
	list_head todo;
	INIT_LIST_HEAD(&todo);
	spin_lock(&s->freed_lock);
	// Takes the whole list at once, so later commits find it empty and queue the work again.
	list_splice_init(&s->discard_list, &todo);
	spin_unlock(&s->freed_lock);
	ext4_buddy_handle e4b;
	bool loaded = false, stop = false;
	ext4_free_data *f, *next;
	list_for_each_entry_safe(f, next, &todo, link)
	{
		// Once the volume is going inactive, is in error, or an allocation is waiting to retry,
		// the remaining records are freed without being discarded.
		if (!stop &&
		    (!(sb->flags & SB_F_ACTIVE) || ext4_emergency_check(sb) ||
		     (s->mount_state & EXT4_STATE_ERROR) || atomic_read(&s->alloc_retry_pending)))
			stop = true;
		// The buddy stays loaded across neighbouring records of the same group and is exchanged
		// when the group changes.
		if (!stop && (!loaded || e4b.bd_group != f->group)) {
			if (loaded)
				ext4_mb_release_buddy(&e4b);
			loaded = !ext4_mb_load_buddy_nofs(sb, f->group, &e4b);
			stop = !loaded;
		}
		if (!stop) {
			ext4_group_lock(sb, f->group);
			(void)ext4_trim_free_runs(sb, &e4b, f->first, f->first + f->count - 1, 1);
			ext4_group_unlock(sb, f->group);
		}
		list_del(&f->link);
		kmem_cache_free(ext4_free_data_cachep, f);
	}
	if (loaded)
		ext4_mb_release_buddy(&e4b);
}

/* A transaction committed: the runs it freed join the buddy. */
void ext4_mb_commit_done(jbd2_journal *j, jbd2_transaction_s *t)
{
	ext4_release_freed_data(static_cast<super_block *>(j->fs_private), t->id);
}

} // extern "C"
