/*
 * Block-pointer maps of ext2/ext3 files: the path of a logical block
 * through the direct, single, double and triple indirect pointers, the
 * branch lookup with its checks, the read-side mapping of runs with their
 * boundaries and hole lengths, the largest file such a map can hold, and
 * the writing mapping: a hole's block allocated with the indirect blocks
 * missing above it, each zeroed and filled before the branch is spliced
 * into its parent.
 */
#include "ext4.h"

#include <norva/string.h>

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>

namespace
{

constexpr u32 DIRECT_BLOCKS = 12;
constexpr u32 IND_BLOCK = 12, DIND_BLOCK = 13, TIND_BLOCK = 14;

/* One level of a looked-up branch. */
struct branch_link {
	buffer_head *bh;
	le32 *slot;
	u32 key;
};

/* Marks a buffer's pointers as checked (a private state bit). */
#define BH_ext4_pointers_checked (BH_private_start + 11)

void release_chain(branch_link *chain, int n)
{
	for (int k = 0; k < n; k++)
		brelse(chain[k].bh);
}

/* The branch down to the block: the number of links filled; *err set on failure. */
int ext4_get_branch(inode *i, int depth, const u32 *offsets, branch_link *chain, int *err)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	*err = 0;
	le32 *slot = EXT4_I(i)->i_data + offsets[0];
	chain[0] = {nullptr, slot, le32_to_cpu(*slot)};
	int n = 1;
	if (!chain[0].key)
		return n;
	u32 per_block = ext4_block_size(i->sb) / 4;
	while (n < depth) {
		u32 key = chain[n - 1].key;
		if (key >= s->blocks_count) {
			*err = -EUCLEAN;
			return n;
		}
		buffer_head *bh =
		    bdev_getblk(i->sb->bdev, key, ext4_block_size(i->sb), GFP_NOFS | __GFP_NOFAIL);
		if (!bh) {
			*err = -ENOMEM;
			return n;
		}
		if (ext4_buffer_read_wait(bh)) {
			brelse(bh);
			*err = -EIO;
			return n;
		}
		auto *p = reinterpret_cast<le32 *>(bh->b_addr);
		if (!buffer_test(bh, BH_ext4_pointers_checked)) {
			for (u32 k = 0; k < per_block; k++) {
				u32 b = le32_to_cpu(p[k]);
				if (b && !ext4_inode_block_range_valid(i, b, 1)) {
					ext4_error_inode(i, b,
							 "invalid indirect mapped block %u "
							 "(level %d)",
							 b, n);
					brelse(bh);
					*err = -EIO;
					return n;
				}
			}
			buffer_set(bh, BH_ext4_pointers_checked);
		}
		slot = p + offsets[n];
		chain[n] = {bh, slot, le32_to_cpu(*slot)};
		n++;
		if (!chain[n - 1].key)
			return n;
	}
	return n;
}

} // namespace

extern "C" {

int ext4_block_to_path(inode *i, u32 block, u32 offsets[4], int *boundary)
{
	u32 ptrs_bits = i->sb->blocksize_bits - 2;
	u64 ptrs = 1ull << ptrs_bits;
	u64 b = block;
	int depth = 0;
	u64 final = 0;
	if (b < DIRECT_BLOCKS) {
		offsets[depth++] = u32(b);
		final = DIRECT_BLOCKS;
	} else if ((b -= DIRECT_BLOCKS) < ptrs) {
		offsets[depth++] = IND_BLOCK;
		offsets[depth++] = u32(b);
		final = ptrs;
	} else if ((b -= ptrs) < (ptrs << ptrs_bits)) {
		offsets[depth++] = DIND_BLOCK;
		offsets[depth++] = u32(b >> ptrs_bits);
		offsets[depth++] = u32(b & (ptrs - 1));
		final = ptrs;
	} else if (((b -= ptrs << ptrs_bits) >> (2 * ptrs_bits)) < ptrs) {
		offsets[depth++] = TIND_BLOCK;
		offsets[depth++] = u32(b >> (2 * ptrs_bits));
		offsets[depth++] = u32((b >> ptrs_bits) & (ptrs - 1));
		offsets[depth++] = u32(b & (ptrs - 1));
		final = ptrs;
	} else {
		ext4_msg(i->sb, KERN_WARNING, "block %lu > max in inode %llu", (unsigned long)block,
			 (unsigned long long)i->ino);
		return 0;
	}
	if (boundary)
		*boundary = int(final - 1 - offsets[depth - 1]);
	return depth;
}

int ext4_ind_map_blocks(inode *i, ext4_map_request *map)
{
	u32 offsets[4];
	int boundary = 0;
	int depth = ext4_block_to_path(i, map->m_lblk, offsets, &boundary);
	if (!depth)
		return -EIO;
	branch_link chain[4];
	int err = 0;
	int n = ext4_get_branch(i, depth, offsets, chain, &err);
	if (!err && n == depth && chain[n - 1].key) {
		u32 first = chain[n - 1].key;
		u32 count = 1;
		le32 *slot = chain[n - 1].slot;
		while (count < map->m_len && int(count) <= boundary) {
			u32 next = le32_to_cpu(slot[count]);
			if (next != first + count || first + count == 0)
				break;
			count++;
		}
		map->m_pblk = first;
		map->m_len = count;
		map->m_flags |= EXT4_MAP_MAPPED;
		if (int(count) > boundary)
			map->m_flags |= EXT4_MAP_BOUNDARY;
		release_chain(chain, n);
		return int(count);
	}
	/* A hole: the blocks under the missing pointer. */
	u32 ptrs = ext4_block_size(i->sb) / 4;
	u64 len = 0;
	int missing = n - 1; /* the level whose key is 0 */
	if (!err) {
		for (int k = missing + 1; k < depth; k++)
			len = len * ptrs + (ptrs - offsets[k] - 1);
		len += 1;
		u64 room = 0xFFFFFFFFull - map->m_lblk;
		map->m_len = u32(min<u64>(map->m_len, min(len, room)));
	}
	map->m_pblk = 0;
	release_chain(chain, n);
	return err;
}

} // extern "C"

namespace
{

/*
 * The blocks of a missing branch, levels missing .. depth - 1 of the path offsets: one block
 * each from goal on, the new indirect blocks zeroed and pointing at the next level's block.
 * The count of blocks made, or an error with all of them given back.
 */
int ext4_alloc_branch(jbd2_journal_handle *h, inode *i, u32 lblk, u64 goal, int depth, int missing,
		      const u32 *offsets, u32 *blocks)
{
	u32 size = ext4_block_size(i->sb);
	int err = 0;
	int k = missing;
	for (; k < depth; k++) {
		ext4_alloc_request ar = {};
		ar.inode = i;
		ar.len = 1;
		ar.logical = lblk;
		ar.goal = goal;
		ar.flags = k + 1 < depth ? ALLOC_HINT_METADATA : ALLOC_HINT_DATA;
		u64 b = ext4_mb_allocate(h, &ar, &err);
		if (!b)
			break;
		blocks[k] = u32(b);
		goal = b + 1;
	}
	if (k < depth && !err)
		err = -ENOSPC;
	for (int l = missing; !err && l + 1 < depth; l++) {
		buffer_head *bh =
		    bdev_getblk(i->sb->bdev, blocks[l], size, GFP_NOFS | __GFP_NOFAIL);
		buffer_lock(bh);
		err = ext4_journal_get_create_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
		if (!err) {
			memset(bh->b_addr, 0, size);
			reinterpret_cast<le32 *>(bh->b_addr)[offsets[l + 1]] =
			    cpu_to_le32(blocks[l + 1]);
			buffer_set(bh, BH_uptodate);
			buffer_set(bh, BH_ext4_pointers_checked);
		}
		unlock_buffer(bh);
		if (!err)
			err = ext4_handle_dirty_metadata(h, i, bh);
		brelse(bh);
	}
	if (!err)
		return k - missing;
	for (int l = missing; l < k; l++)
		(void)ext4_mb_free_new_run(h, i, blocks[l], 1);
	return err;
}

/* The new branch's first block stored in its parent: an indirect block, or the inode. */
int ext4_splice_branch(jbd2_journal_handle *h, inode *i, branch_link *where, u32 block)
{
	if (where->bh)
		TRY(ext4_journal_get_write_access(h, i->sb, where->bh, EXT4_TRIGGER_NONE));
	*where->slot = cpu_to_le32(block);
	return where->bh ? ext4_handle_dirty_metadata(h, i, where->bh)
			 : ext4_mark_inode_dirty(h, i);
}

} // namespace

extern "C" {

int ext4_ind_map_create(jbd2_journal_handle *h, inode *i, ext4_map_request *map)
{
	/* Block pointers name blocks, not clusters: such a file cannot grow on bigalloc. */
	if (ext4_has_ro_compat(EXT4_SB(i->sb), EXT4_RO_COMPAT_BIGALLOC)) {
		ext4_error_inode(i, 0,
				 "Can't allocate blocks for non-extent mapped inodes with "
				 "bigalloc");
		return -EUCLEAN;
	}
	u32 offsets[4];
	int depth = ext4_block_to_path(i, map->m_lblk, offsets, nullptr);
	if (!depth)
		return -EIO;
	branch_link chain[4];
	int err = 0;
	int n = ext4_get_branch(i, depth, offsets, chain, &err);
	if (err) {
		release_chain(chain, n);
		return err;
	}
	if (n == depth && chain[n - 1].key) {
		map->m_pblk = chain[n - 1].key;
		map->m_len = 1;
		map->m_flags |= EXT4_MAP_MAPPED;
		release_chain(chain, n);
		return 1;
	}
	int missing = n - 1;
	/* The goal: just past the pointer before the missing one, else the inode's group. */
	u64 goal = 0;
	for (le32 *p = chain[missing].slot;
	     !goal && offsets[missing] && p > chain[missing].slot - offsets[missing];)
		goal = le32_to_cpu(*--p);
	goal = goal ? goal + 1 : ext4_inode_goal_block(i, 0);
	u32 blocks[4] = {};
	int made = ext4_alloc_branch(h, i, map->m_lblk, goal, depth, missing, offsets, blocks);
	if (made < 0) {
		release_chain(chain, n);
		return made;
	}
	/* The count goes in before the inode is logged: a branch hung from the inode logs it in
	 * the splice, one hung from an indirect block needs it logged here. */
	u64 sectors = u64(depth - missing) << (i->sb->blocksize_bits - 9);
	i->blocks += sectors;
	err = ext4_splice_branch(h, i, &chain[missing], blocks[missing]);
	bool in_block = chain[missing].bh;
	release_chain(chain, n);
	if (err) {
		i->blocks -= sectors;
		for (int k = missing; k < depth; k++)
			(void)ext4_mb_free_new_run(h, i, blocks[k], 1);
		return err;
	}
	if (in_block)
		TRY(ext4_mark_inode_dirty(h, i));
	map->m_pblk = blocks[depth - 1];
	map->m_len = 1;
	map->m_flags = EXT4_MAP_MAPPED | EXT4_MAP_NEW;
	return 1;
}

u64 ext4_max_bitmap_size(u32 bits, bool huge_files)
{
	u64 p = 1ull << (bits - 2);
	u64 limit = huge_files ? (1ull << 48) - 1 : (0xFFFFFFFFull >> (bits - 9));
	u64 tree = 12 + p + p * p + p * p * p;
	u64 meta = 1 + (1 + p) + (1 + p + p * p);
	u64 blocks;
	if (tree + meta <= limit) {
		blocks = tree;
	} else {
		u64 rest = limit - 12 - p;
		if (rest < p * p) {
			blocks = limit - (1 + 1 + (rest + p - 1) / p);
		} else {
			rest -= p * p;
			blocks = limit - (1 + (1 + p) + 1 + (rest + p - 1) / p +
					  (rest + p * p - 1) / (p * p));
		}
	}
	u64 bytes = blocks << bits;
	u64 cap = (1ull << 44) - (1ull << 12);
	return bytes > cap ? cap : bytes;
}

} // extern "C"
