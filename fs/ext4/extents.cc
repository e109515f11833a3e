/*
 * Extent trees: node validation (header, entries, tail checksum), reading
 * non-root nodes, the lookup from the root in the inode down to the leaf
 * extent at or before a logical block, the read-side mapping of a range
 * of file blocks through it (holes cached up to delayed data), and the write
 * side: inserting a new extent (merged with a neighbour it continues, placed
 * in its leaf or the next one with room, else the tree split below the
 * lowest level with room, or grown by a level), removing a range from the
 * right (punching cuts the extent at its end first; emptied nodes freed on
 * the way, the root left an empty leaf when the tree empties), and the
 * unwritten-extent conversions with zeroing where a split has no room.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/timer.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

/* A buffer state bit of ours: the node passed validation. */
#define BH_ext4_verified (BH_private_start + 10)

namespace
{

struct extent_path {
	u64 p_phys;
	u16 p_level;
	u16 p_capacity;
	ext4_disk_extent *p_ext;
	ext4_disk_extent_index *p_idx;
	ext4_disk_extent_header *p_hdr;
	buffer_head *p_buf;
};

ext4_disk_extent_header *root_header(inode *i)
{
	return reinterpret_cast<ext4_disk_extent_header *>(EXT4_I(i)->i_data);
}

/* An inode's usage of one cluster, in 512-byte units. */
u64 cluster_sectors(inode *i)
{
	return u64(1) << (EXT4_SB(i->sb)->cluster_bits + i->sb->blocksize_bits - 9);
}

template <typename T>
T *first_entry(ext4_disk_extent_header *eh)
{
	return reinterpret_cast<T *>(eh + 1);
}

u64 extent_start(const ext4_disk_extent *ex)
{
	return u64(le32_to_cpu(ex->ee_start_lo)) | (u64(le16_to_cpu(ex->ee_start_hi)) << 32);
}

u64 index_leaf(const ext4_disk_extent_index *ix)
{
	return u64(le32_to_cpu(ix->ei_leaf_lo)) | (u64(le16_to_cpu(ix->ei_leaf_hi)) << 32);
}

bool extent_unwritten(const ext4_disk_extent *ex)
{
	return le16_to_cpu(ex->ee_len) > EXT4_EXT_INIT_MAX_LEN;
}

} // namespace

extern "C" u32 ext4_ext_get_actual_len(const ext4_disk_extent *ex)
{
	u32 v = le16_to_cpu(ex->ee_len);
	return v > EXT4_EXT_INIT_MAX_LEN ? v - EXT4_EXT_INIT_MAX_LEN : v;
}

namespace
{

u32 node_capacity(inode *i, bool root)
{
	return root ? 4 : (ext4_block_size(i->sb) - 12) / 12;
}

} // namespace

/* Checks one node against what the level above expects of it (depth, first key); the first
 * problem found is reported against the calling operation. */
int ext4_ext_verify_node(const char *function, unsigned line, inode *i, ext4_disk_extent_header *eh,
			 int depth, u64 pblk, u32 first_block)
{
	bool root = depth == le16_to_cpu(root_header(i)->eh_depth) && pblk == 0;
	u32 max = node_capacity(i, root);
	u32 entries = le16_to_cpu(eh->eh_entries), eh_max = le16_to_cpu(eh->eh_max);
	const char *problem = nullptr;
	u32 reported_max = max;
	int err = -EUCLEAN;
	u64 report_block = pblk;
	if (le16_to_cpu(eh->eh_magic) != EXT4_EXT_MAGIC)
		problem = "invalid magic";
	else if (le16_to_cpu(eh->eh_depth) != depth)
		problem = "unexpected eh_depth";
	else if (eh_max == 0)
		problem = "invalid eh_max";
	if (problem)
		reported_max = 0;
	else if (eh_max > max)
		problem = "too large eh_max";
	else if (entries > eh_max)
		problem = "invalid eh_entries";
	else if (entries == 0 && depth != 0)
		problem = "eh_entries is 0 but eh_depth is > 0";
	if (!problem && entries) {
		u64 m = 0;
		bool ok = true;
		if (depth == 0) {
			auto *ex = first_entry<ext4_disk_extent>(eh);
			if (!root && le32_to_cpu(ex->ee_block) != first_block)
				ok = false;
			for (u32 k = 0; ok && k < entries; k++, ex++) {
				u64 start = le32_to_cpu(ex->ee_block);
				u32 len = ext4_ext_get_actual_len(ex);
				if (!len || start + len > 0x100000000ull ||
				    !ext4_inode_block_range_valid(i, extent_start(ex), len) ||
				    start < m) {
					ok = false;
					report_block = extent_start(ex);
				}
				m = start + len;
			}
		} else {
			auto *ix = first_entry<ext4_disk_extent_index>(eh);
			if (!root && le32_to_cpu(ix->ei_block) != first_block)
				ok = false;
			for (u32 k = 0; ok && k < entries; k++, ix++) {
				u64 start = le32_to_cpu(ix->ei_block);
				if (!ext4_inode_block_range_valid(i, index_leaf(ix), 1) ||
				    start < m) {
					ok = false;
					report_block = index_leaf(ix);
				}
				m = start + 1;
			}
		}
		if (!ok)
			problem = "invalid extent entries";
	}
	if (!problem && depth > 32)
		problem = "too large eh_depth";
	if (!problem && !root && ext4_has_metadata_csum(EXT4_SB(i->sb))) {
		u32 tail_at = 12 * (eh_max + 1);
		auto *tail =
		    reinterpret_cast<ext4_disk_extent_tail *>(reinterpret_cast<u8 *>(eh) + tail_at);
		if (tail_at + 4 <= ext4_block_size(i->sb) &&
		    le32_to_cpu(tail->et_checksum) != crc32c(EXT4_I(i)->i_csum_seed, eh, tail_at)) {
			problem = "extent tree corrupted";
			err = -EBADMSG;
		}
	}
	if (!problem)
		return 0;
	__ext4_error_inode(i, function, line, 0, err,
			   "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), "
			   "depth %u(%u)",
			   (unsigned long long)report_block, problem, le16_to_cpu(eh->eh_magic),
			   entries, eh_max, reported_max, le16_to_cpu(eh->eh_depth),
			   unsigned(depth));
	return err;
}

namespace
{

void ext4_ext_cache_leaf(inode *i, ext4_disk_extent_header *eh);

/* A node below the root, read and checked once (again with the force-cache flag); a leaf's
 * extents enter the extent-status cache unless the no-cache flag says otherwise. */
buffer_head *ext4_ext_read_node(const char *function, unsigned line, inode *i,
				const ext4_disk_extent_index *ix, int depth, unsigned flags)
{
	u64 block = index_leaf(ix);
	gfp_mask gfp = GFP_NOFS | ((flags & EXT4_EX_NOFAIL) ? __GFP_NOFAIL : 0);
	buffer_head *bh = bdev_getblk(i->sb->bdev, block, ext4_block_size(i->sb), gfp);
	if (!bh)
		return error_ptr<buffer_head>(-ENOMEM);
	if (ext4_buffer_read_wait(bh)) {
		brelse(bh);
		return error_ptr<buffer_head>(-EIO);
	}
	if (buffer_test(bh, BH_ext4_verified) && !(flags & EXT4_EX_FORCE_CACHE))
		return bh;
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
	int err =
	    ext4_ext_verify_node(function, line, i, eh, depth, block, le32_to_cpu(ix->ei_block));
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	buffer_set(bh, BH_ext4_verified);
	if (!depth && !(flags & EXT4_EX_NOCACHE))
		ext4_ext_cache_leaf(i, eh);
	return bh;
}

void ext4_ext_put_path(extent_path *path)
{
	if (is_error_or_null(path))
		return;
	for (int k = 0; k <= path[0].p_level; k++) {
		brelse(path[k].p_buf);
		path[k].p_buf = nullptr;
	}
	kfree(path);
}

/*
 * The path from the root to the leaf extent at or before block. A path passed in is given
 * up (its buffers and array); on failure too, so a caller never releases it again.
 */
extent_path *ext4_find_extent(inode *i, u32 block, extent_path *old, unsigned flags)
{
	ext4_disk_extent_header *eh = root_header(i);
	int depth = le16_to_cpu(eh->eh_depth);
	ext4_ext_put_path(old);
	if (depth > EXT4_EXT_MAX_DEPTH) {
		ext4_error_inode(i, 0, "inode has invalid extent depth: %d", depth);
		return error_ptr<extent_path>(-EFSCORRUPTED);
	}
	gfp_mask gfp = GFP_NOFS | ((flags & EXT4_EX_NOFAIL) ? __GFP_NOFAIL : 0);
	auto *path = static_cast<extent_path *>(kcalloc(u32(depth + 2), sizeof(extent_path), gfp));
	if (!path)
		return error_ptr<extent_path>(-ENOMEM);
	path[0].p_capacity = u16(depth + 1);
	path[0].p_level = u16(depth);
	path[0].p_hdr = eh;
	if (!depth && !(flags & EXT4_EX_NOCACHE))
		ext4_ext_cache_leaf(i, eh);
	for (int k = 0; k < depth; k++) {
		u32 n = le16_to_cpu(eh->eh_entries);
		auto *first = first_entry<ext4_disk_extent_index>(eh);
		auto *l = first + 1, *r = first + n - 1;
		while (l <= r) {
			auto *m = l + (r - l) / 2;
			if (block < le32_to_cpu(m->ei_block))
				r = m - 1;
			else
				l = m + 1;
		}
		path[k].p_idx = l - 1;
		path[k].p_phys = index_leaf(l - 1);
		path[k].p_level = u16(depth - k);
		buffer_head *bh = ext4_ext_read_node("ext4_find_extent", __LINE__, i, l - 1,
						     depth - k - 1, flags);
		if (is_error_ptr(bh)) {
			path[0].p_level = u16(k);
			ext4_ext_put_path(path);
			return error_ptr_cast<extent_path>(bh);
		}
		path[k + 1].p_buf = bh;
		eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
		path[k + 1].p_hdr = eh;
	}
	path[0].p_level = u16(depth);
	extent_path *leaf = &path[depth];
	u32 n = le16_to_cpu(eh->eh_entries);
	if (n) {
		auto *first = first_entry<ext4_disk_extent>(eh);
		auto *l = first + 1, *r = first + n - 1;
		while (l <= r) {
			auto *m = l + (r - l) / 2;
			if (block < le32_to_cpu(m->ee_block))
				r = m - 1;
			else
				l = m + 1;
		}
		leaf->p_ext = l - 1;
		leaf->p_phys = extent_start(l - 1);
	}
	return path;
}

/* The path to block with its leaf level and the extent at or before block there (null in an
 * empty leaf), or an error pointer. */
extent_path *lookup_extent(inode *i, u32 block, int *depth, ext4_disk_extent **ex,
			   unsigned flags = EXT4_EX_NOCACHE)
{
	extent_path *path = ext4_find_extent(i, block, nullptr, flags);
	if (is_error_ptr(path))
		return path;
	*depth = path[0].p_level;
	*ex = path[*depth].p_ext;
	return path;
}

/* The first block after the path's position that another extent starts, or 0xFFFFFFFF. */
u32 ext4_ext_next_mapped_block(extent_path *path)
{
	int depth = path[0].p_level;
	if (depth == 0 && !path[0].p_ext)
		return 0xFFFFFFFFu;
	for (int k = depth; k >= 0; k--) {
		ext4_disk_extent_header *eh = path[k].p_hdr;
		u32 n = le16_to_cpu(eh->eh_entries);
		if (k == depth) {
			auto *ex = path[k].p_ext;
			if (ex && ex != first_entry<ext4_disk_extent>(eh) + n - 1)
				return le32_to_cpu(ex[1].ee_block);
		} else {
			auto *ix = path[k].p_idx;
			if (ix != first_entry<ext4_disk_extent_index>(eh) + n - 1)
				return le32_to_cpu(ix[1].ei_block);
		}
	}
	return 0xFFFFFFFFu;
}

/*
 * The first extent right of *logical (the block of a hole the path was looked up for): 1 with
 * *logical and *phys set to its start (and *found a copy, when asked), 0 when none follows.
 */
int ext4_ext_search_right(inode *i, extent_path *path, u32 *logical, u64 *phys,
			  ext4_disk_extent *found, unsigned flags)
{
	if (!path) {
		ext4_error_inode(i, 0, "path == NULL *logical %d!", int(*logical));
		return -EFSCORRUPTED;
	}
	*phys = 0;
	int depth = path[0].p_level;
	ext4_disk_extent *ex = path[depth].p_ext;
	if (!depth && !ex)
		return 0;
	if (!ex) {
		ext4_error_inode(i, 0, "bad extent address lblock: %lu, depth: %d",
				 (unsigned long)*logical, depth);
		return -EFSCORRUPTED;
	}
	ext4_disk_extent_header *leaf = path[depth].p_hdr;
	ext4_disk_extent *answer = nullptr;
	buffer_head *held = nullptr;
	if (*logical < le32_to_cpu(ex->ee_block)) {
		/* Before every extent of the tree: the leaf and the indexes above are at their
		 * first entries. */
		if (ex != first_entry<ext4_disk_extent>(leaf)) {
			ext4_error_inode(i, 0, "first_extent(path[%d].p_hdr) != ex", depth);
			return -EFSCORRUPTED;
		}
		for (int k = depth - 1; k >= 0; k--)
			if (path[k].p_idx != first_entry<ext4_disk_extent_index>(path[k].p_hdr)) {
				ext4_error_inode(i, 0, "ix != EXT_FIRST_INDEX *logical %d!",
						 int(*logical));
				return -EFSCORRUPTED;
			}
		answer = ex;
	} else {
		u32 len = ext4_ext_get_actual_len(ex);
		if (*logical < le32_to_cpu(ex->ee_block) + len) {
			ext4_error_inode(i, 0, "logical %d < ee_block %d + ee_len %d!",
					 int(*logical), int(le32_to_cpu(ex->ee_block)), int(len));
			return -EFSCORRUPTED;
		}
		if (ex != first_entry<ext4_disk_extent>(leaf) + le16_to_cpu(leaf->eh_entries) - 1) {
			answer = ex + 1;
		} else {
			/* Up to an index with a right neighbour, then down its first entries. */
			int k = depth - 1;
			for (; k >= 0; k--)
				if (path[k].p_idx !=
				    first_entry<ext4_disk_extent_index>(path[k].p_hdr) +
					le16_to_cpu(path[k].p_hdr->eh_entries) - 1)
					break;
			if (k < 0)
				return 0;
			ext4_disk_extent_index *ix = path[k].p_idx + 1;
			for (int level = depth - k - 1;; level--) {
				buffer_head *bh = ext4_ext_read_node("ext4_ext_search_right",
								     __LINE__, i, ix, level, flags);
				brelse(held);
				held = nullptr;
				if (is_error_ptr(bh))
					return int(ptr_error(bh));
				held = bh;
				auto *eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
				if (!level) {
					answer = first_entry<ext4_disk_extent>(eh);
					break;
				}
				ix = first_entry<ext4_disk_extent_index>(eh);
			}
		}
	}
	*logical = le32_to_cpu(answer->ee_block);
	*phys = extent_start(answer);
	if (found)
		*found = *answer;
	brelse(held);
	return 1;
}

/*
 * The mapped block just before *logical (the block of a hole the path was looked up for): 1
 * with *logical and *phys set to it, 0 when no extent lies before.
 */
int ext4_ext_search_left(inode *i, extent_path *path, u32 *logical, u64 *phys)
{
	if (!path) {
		ext4_error_inode(i, 0, "path == NULL *logical %d!", int(*logical));
		return -EFSCORRUPTED;
	}
	*phys = 0;
	int depth = path[0].p_level;
	ext4_disk_extent *ex = path[depth].p_ext;
	if (!ex)
		return 0;
	u32 start = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
	if (*logical < start) {
		/* Before every extent of the tree: the leaf and the indexes above are at their
		 * first entries. */
		if (ex != first_entry<ext4_disk_extent>(path[depth].p_hdr)) {
			ext4_error_inode(i, 0, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!",
					 int(*logical), int(start));
			return -EFSCORRUPTED;
		}
		for (int k = depth - 1; k >= 0; k--) {
			ext4_disk_extent_index *ix = path[k].p_idx;
			auto *ix0 = first_entry<ext4_disk_extent_index>(path[k].p_hdr);
			if (ix != ix0) {
				ext4_error_inode(i, 0,
						 "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
						 ix ? int(le32_to_cpu(ix->ei_block)) : 0,
						 int(le32_to_cpu(ix0->ei_block)), k);
				return -EFSCORRUPTED;
			}
		}
		return 0;
	}
	if (*logical < u64(start) + len) {
		ext4_error_inode(i, 0, "logical %d < ee_block %d + ee_len %d!", int(*logical),
				 int(start), int(len));
		return -EFSCORRUPTED;
	}
	*logical = start + len - 1;
	*phys = extent_start(ex) + len - 1;
	return 1;
}

/* Where new blocks for logical block go: in line with the extent the path found (before or
 * after it), else next to the leaf block, else the inode's own goal. */
u64 ext4_ext_goal_near(inode *i, extent_path *path, u32 block)
{
	if (path) {
		int depth = path[0].p_level;
		if (ext4_disk_extent *ex = path[depth].p_ext) {
			u64 pstart = extent_start(ex);
			u32 lstart = le32_to_cpu(ex->ee_block);
			if (block > lstart)
				return pstart + (block - lstart);
			return pstart > lstart - block ? pstart - (lstart - block) : pstart;
		}
		if (path[depth].p_buf)
			return path[depth].p_buf->b_blocknr;
	}
	return ext4_inode_goal_block(i, 0);
}

} // namespace

extern "C" {

int ext4_ext_tree_init(jbd2_journal_handle *h, inode *i)
{
	auto *eh = root_header(i);
	eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_entries = cpu_to_le16(0);
	eh->eh_max = cpu_to_le16(4);
	eh->eh_depth = cpu_to_le16(0);
	eh->eh_generation = cpu_to_le32(0);
	return ext4_mark_inode_dirty(h, i);
}

int ext4_ext_check_inode(inode *i)
{
	ext4_disk_extent_header *eh = root_header(i);
	return ext4_ext_verify_node("ext4_ext_check_inode", __LINE__, i, eh,
				    le16_to_cpu(eh->eh_depth), 0, 0);
}

int ext4_ext_map_blocks(inode *i, ext4_map_request *map)
{
	int depth;
	ext4_disk_extent *ex;
	/* A lookup: the leaves it reads are cached. */
	extent_path *path = lookup_extent(i, map->m_lblk, &depth, &ex, 0);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	/* Below the root every leaf holds an extent: an empty one is damage. */
	if (!ex && depth) {
		ext4_error_inode(i, 0, "bad extent address lblock: %lu, depth: %d pblock %lld",
				 (unsigned long)map->m_lblk, depth, (long long)path[depth].p_phys);
		ext4_ext_put_path(path);
		return -EFSCORRUPTED;
	}
	int ret = 0;
	if (ex) {
		u32 start = le32_to_cpu(ex->ee_block);
		u32 len = ext4_ext_get_actual_len(ex);
		if (map->m_lblk >= start && u64(map->m_lblk) < u64(start) + len) {
			u32 avail = start + len - map->m_lblk;
			map->m_pblk = extent_start(ex) + (map->m_lblk - start);
			map->m_len = min(map->m_len, avail);
			map->m_flags |= extent_unwritten(ex) ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED;
			if (ex == first_entry<ext4_disk_extent>(path[depth].p_hdr) +
				      le16_to_cpu(path[depth].p_hdr->eh_entries) - 1)
				map->m_flags |= EXT4_MAP_LAST_IN_LEAF;
			ret = int(map->m_len);
			/* Unwritten extents read as holes. */
			if (extent_unwritten(ex))
				ret = int(map->m_len);
			ext4_ext_put_path(path);
			return ret;
		}
	}
	/* A hole: its bounds around the block, cached (trimmed by delayed data). */
	u32 hole_start, hole_len;
	if (!ex) {
		hole_start = 0;
		hole_len = 0xFFFFFFFFu;
	} else if (map->m_lblk < le32_to_cpu(ex->ee_block)) {
		hole_start = map->m_lblk;
		hole_len = le32_to_cpu(ex->ee_block) - map->m_lblk;
	} else {
		u64 end = u64(le32_to_cpu(ex->ee_block)) + ext4_ext_get_actual_len(ex);
		u32 next = ext4_ext_next_mapped_block(path);
		if (end > map->m_lblk || next <= map->m_lblk) {
			/* The leaf and its index disagree: a damaged tree. */
			ext4_error_inode(i, 0, "hole at %u: extent ends at %llu, next at %u",
					 map->m_lblk, (unsigned long long)end, next);
			ext4_ext_put_path(path);
			return -EFSCORRUPTED;
		}
		hole_start = u32(end);
		hole_len = u32(next - end);
	}
	ext4_ext_put_path(path);
	u32 hole = ext4_ext_cache_hole(i, map->m_lblk, hole_start, hole_len);
	map->m_len = min(map->m_len, hole);
	map->m_pblk = 0;
	return 0;
}

u32 ext4_ext_cache_hole(inode *i, u32 block, u32 start, u32 length)
{
	for (;;) {
		extent_status d;
		ext4_es_first_match(i, ES_DELAYED, start, start + length - 1, &d);
		if (d.es_len && u64(d.es_lblk) + d.es_len <= block) {
			/* Delayed data before the block: the hole is looked at from it on. */
			length -= block - start;
			start = block;
			continue;
		}
		if (d.es_len && d.es_lblk <= block)
			/* Delayed data appeared over the block after the tree was read. */
			return u32(u64(d.es_lblk) + d.es_len - block);
		if (d.es_len)
			length = d.es_lblk - start;
		ext4_es_cache_extent(i, start, length, ~0ull, ES_HOLE);
		return start + length - block;
	}
}

int ext4_clu_mapped(inode *i, u32 lclu)
{
	if ((EXT4_I(i)->i_state_flags & EXT4_STATE_MAY_INLINE_DATA) || ext4_has_inline_data(i))
		return 0;
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	int depth;
	ext4_disk_extent *ex;
	extent_path *path = lookup_extent(i, lclu << bits, &depth, &ex);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	if (!ex && depth) {
		ext4_error_inode(i, 0, "bad extent address - lblock: %lu, depth: %d, pblock: %lld",
				 (unsigned long)(lclu << bits), depth,
				 (long long)path[depth].p_phys);
		ext4_ext_put_path(path);
		return -EFSCORRUPTED;
	}
	int mapped = 0;
	if (ex) {
		u32 start = le32_to_cpu(ex->ee_block);
		u32 last = start + ext4_ext_get_actual_len(ex) - 1;
		if (lclu >= (start >> bits)) {
			if (lclu <= (last >> bits)) {
				mapped = 1;
			} else {
				u32 next = ext4_ext_next_mapped_block(path);
				mapped = next != 0xFFFFFFFFu && (next >> bits) == lclu;
			}
		}
	}
	ext4_ext_put_path(path);
	return mapped;
}

bool ext4_ext_implied_cluster(inode *i, const ext4_disk_extent *ex, u32 block, u32 len, u32 next,
			      u64 *pblk, u32 *out_len)
{
	const u32 bits = EXT4_SB(i->sb)->cluster_bits, ratio = 1u << bits, mask = ratio - 1;
	u32 start = le32_to_cpu(ex->ee_block), elen = ext4_ext_get_actual_len(ex);
	u32 last = start + elen - 1;
	u32 c = block & mask, clu = block >> bits;
	u64 pstart = extent_start(ex);
	u64 base;
	if (clu == (start >> bits))
		base = pstart & ~u64(mask);
	else if (clu == (last >> bits))
		base = (pstart + elen - 1) & ~u64(mask);
	else
		return false;
	u32 n = min(len, ratio - c);
	if (block < start)
		n = min(n, start - block);
	else if (block > last && next != 0xFFFFFFFFu)
		n = min(n, next - block);
	*pblk = base + c;
	*out_len = n;
	return true;
}

} // extern "C"

namespace
{

void ext4_ext_node_csum_set(inode *i, ext4_disk_extent_header *eh)
{
	if (!ext4_has_metadata_csum(EXT4_SB(i->sb)))
		return;
	u32 tail_at = 12 * (le16_to_cpu(eh->eh_max) + 1);
	auto *tail =
	    reinterpret_cast<ext4_disk_extent_tail *>(reinterpret_cast<u8 *>(eh) + tail_at);
	tail->et_checksum = cpu_to_le32(crc32c(EXT4_I(i)->i_csum_seed, eh, tail_at));
}

void set_extent_start(ext4_disk_extent *ex, u64 pblk)
{
	ex->ee_start_lo = cpu_to_le32(u32(pblk));
	ex->ee_start_hi = cpu_to_le16(u16(pblk >> 32));
}

void set_extent_len(ext4_disk_extent *ex, u32 len, bool unwritten)
{
	ex->ee_len = cpu_to_le16(u16(len + (unwritten ? EXT4_EXT_INIT_MAX_LEN : 0)));
}

/* Write access to level k of the path (the root lives in the inode). */
int ext4_ext_get_access(jbd2_journal_handle *h, inode *i, extent_path *path, int k)
{
	if (!k)
		return 0;
	int err = ext4_journal_get_write_access(h, i->sb, path[k].p_buf, EXT4_TRIGGER_NONE);
	/* A change cut short by an error is validated again at the next read. */
	if (!err)
		buffer_clear(path[k].p_buf, BH_ext4_verified);
	return err;
}

/* Writes level k of the path back: a block with its tail checksum through the journal (valid
 * again once written), the root with the inode. */
int __ext4_ext_dirty(const char *function, unsigned line, jbd2_journal_handle *h, inode *i,
		     extent_path *path, int k)
{
	if (!k)
		return ext4_mark_inode_dirty_at(h, i, function, line);
	ext4_ext_node_csum_set(i, path[k].p_hdr);
	int err = __ext4_handle_dirty_metadata(function, line, h, i, path[k].p_buf);
	if (!err)
		buffer_set(path[k].p_buf, BH_ext4_verified);
	return err;
}
#define ext4_ext_dirty(h, i, path, k) __ext4_ext_dirty(__func__, __LINE__, h, i, path, k)

/* A leaf entry [lblk, +len) at pblk. */
ext4_disk_extent piece_of(u32 lblk, u64 pblk, u32 len, bool unwritten = false)
{
	ext4_disk_extent ex = {};
	ex.ee_block = cpu_to_le32(lblk);
	set_extent_start(&ex, pblk);
	ex.ee_len = cpu_to_le16(u16(len + (unwritten ? EXT4_EXT_INIT_MAX_LEN : 0)));
	return ex;
}

/* The index keys above level k follow the key its current entry now has, up while the entry
 * changed is the first of its node. An error leaves the index levels below the failing one to
 * be validated again at their next read. */
int correct_index_keys(jbd2_journal_handle *h, inode *i, extent_path *path, int k, u32 key)
{
	for (int j = k - 1; j >= 0; j--) {
		ext4_disk_extent_index *ix = path[j].p_idx;
		auto *last = first_entry<ext4_disk_extent_index>(path[j].p_hdr) +
			     le16_to_cpu(path[j].p_hdr->eh_entries) - 1;
		if (ix > last) {
			ext4_error_inode(i, 0, "path[%d].p_idx %p > EXT_LAST_INDEX %p", j, ix,
					 last);
			return -EFSCORRUPTED;
		}
		if (le32_to_cpu(ix->ei_block) == key)
			return 0;
		int err = ext4_ext_get_access(h, i, path, j);
		if (!err) {
			ix->ei_block = cpu_to_le32(key);
			err = ext4_ext_dirty(h, i, path, j);
		}
		if (err) {
			for (int m = j + 1; m < k; m++)
				buffer_clear(path[m].p_buf, BH_ext4_verified);
			return err;
		}
		if (ix != first_entry<ext4_disk_extent_index>(path[j].p_hdr))
			break;
	}
	return 0;
}

/* The leaf's current extent became the first of its leaf: the keys above follow its start. */
int ext4_ext_correct_indexes(jbd2_journal_handle *h, inode *i, extent_path *path)
{
	int depth = path[0].p_level;
	ext4_disk_extent_header *eh = path[depth].p_hdr;
	ext4_disk_extent *ex = path[depth].p_ext;
	if (!ex || !eh) {
		ext4_error_inode(i, 0, "ex %p == NULL or eh %p == NULL", static_cast<void *>(ex),
				 static_cast<void *>(eh));
		return -EFSCORRUPTED;
	}
	if (!depth || ex != first_entry<ext4_disk_extent>(eh))
		return 0;
	return correct_index_keys(h, i, path, depth, le32_to_cpu(ex->ee_block));
}

/* Allocation flags for tree blocks: write-back of delayed data and requests that may not
 * fail for want of metadata use the reserve. */
u32 node_alloc_flags(inode *i, unsigned flags)
{
	bool reserve = EXT4_I(i)->i_delalloc_mapping || (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL);
	return ALLOC_HINT_METADATA | (reserve ? ALLOC_USE_RESERVED : 0);
}

/* A new tree block, counted in the inode's usage (a whole cluster); 0 with *err set when
 * none could be had. */
u64 new_node_number(jbd2_journal_handle *h, inode *i, u64 goal, u32 alloc_flags, int *err)
{
	u64 block = ext4_alloc_meta_blocks(h, i, goal, alloc_flags, nullptr, err);
	if (block)
		i->blocks += cluster_sectors(i);
	return block;
}

/* Gives back a tree block new_node_number handed out (its usage with it). */
void free_node_number(jbd2_journal_handle *h, inode *i, u64 block)
{
	(void)ext4_free_blocks(h, i, nullptr, block, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
}

/* The buffer of a new tree block: locked, under create access, zeroed but for a header of
 * no entries at the given depth; an error pointer when it cannot be had. */
buffer_head *open_new_node(jbd2_journal_handle *h, inode *i, u64 block, u32 depth,
			   const char *function)
{
	buffer_head *bh = bdev_getblk(i->sb->bdev, block, ext4_block_size(i->sb), GFP_NOFS);
	if (!bh)
		return error_ptr<buffer_head>(-ENOMEM);
	buffer_lock(bh);
	int err =
	    __ext4_journal_get_create_access(function, __LINE__, h, i->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		unlock_buffer(bh);
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	memset(bh->b_addr, 0, ext4_block_size(i->sb));
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
	eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_max = cpu_to_le16(u16(node_capacity(i, false)));
	eh->eh_depth = cpu_to_le16(u16(depth));
	return bh;
}

/* A new node filled: its checksum, up to date and valid, unlocked, written through the
 * journal and released. */
int close_new_node(jbd2_journal_handle *h, inode *i, buffer_head *bh)
{
	ext4_ext_node_csum_set(i, reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr));
	buffer_set(bh, BH_uptodate);
	buffer_set(bh, BH_ext4_verified);
	unlock_buffer(bh);
	int err = ext4_handle_dirty_metadata(h, i, bh);
	brelse(bh);
	return err;
}

/* Moves the root's entries into a new block one level down; the root keeps one index. */
int ext4_ext_grow_indepth(jbd2_journal_handle *h, inode *i, unsigned flags)
{
	ext4_disk_extent_header *root = root_header(i);
	u32 alloc_flags = node_alloc_flags(i, flags);
	/* Just before the old first child, when there is one to go by, else the inode's goal. */
	u64 goal = ext4_inode_goal_block(i, 0);
	if (root->eh_depth.raw) {
		u64 c = index_leaf(first_entry<ext4_disk_extent_index>(root));
		if (c > 0xFFFFFFFFull || c > EXT4_SB(i->sb)->first_data_block) {
			goal = c - 1;
			alloc_flags |= ALLOC_HINT_TRY_GOAL;
		}
	}
	int err;
	u64 block = new_node_number(h, i, goal, alloc_flags, &err);
	if (!block)
		return err;
	buffer_head *bh = open_new_node(h, i, block, 0, "ext4_ext_grow_indepth");
	if (is_error_ptr(bh)) {
		free_node_number(h, i, block);
		return int(ptr_error(bh));
	}
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
	memcpy(eh, root, sizeof(EXT4_I(i)->i_data));
	eh->eh_max = cpu_to_le16(u16(node_capacity(i, false)));
	err = close_new_node(h, i, bh);
	if (err) {
		free_node_number(h, i, block);
		return err;
	}
	/* The first index keeps the old first key: both kinds of entry start with it. */
	auto *ix = first_entry<ext4_disk_extent_index>(root);
	ix->ei_leaf_lo = cpu_to_le32(u32(block));
	ix->ei_leaf_hi = cpu_to_le16(u16(block >> 32));
	ix->ei_unused = {};
	memset(ix + 1, 0, 12 * (node_capacity(i, true) - 1));
	root->eh_entries = cpu_to_le16(1);
	root->eh_depth = cpu_to_le16(u16(le16_to_cpu(root->eh_depth) + 1));
	return ext4_mark_inode_dirty(h, i);
}

/*
 * A new index entry (key, child) at level k of the path, after the current entry when the key
 * is greater than its own, else in its place.
 */
int ext4_ext_insert_index(jbd2_journal_handle *h, inode *i, extent_path *path, int k, u32 key,
			  u64 child)
{
	TRY(ext4_ext_get_access(h, i, path, k));
	ext4_disk_extent_header *eh = path[k].p_hdr;
	ext4_disk_extent_index *cur = path[k].p_idx;
	u32 entries = le16_to_cpu(eh->eh_entries), max = le16_to_cpu(eh->eh_max);
	if (cur && key == le32_to_cpu(cur->ei_block)) {
		ext4_error_inode(i, 0, "logical %d == ei_block %d!", int(key),
				 int(le32_to_cpu(cur->ei_block)));
		return -EFSCORRUPTED;
	}
	if (entries >= max) {
		ext4_error_inode(i, 0, "eh_entries %d >= eh_max %d!", int(entries), int(max));
		return -EFSCORRUPTED;
	}
	auto *first = first_entry<ext4_disk_extent_index>(eh);
	auto *ix = !cur ? first : key > le32_to_cpu(cur->ei_block) ? cur + 1 : cur;
	if (ix >= first + max) {
		ext4_error_inode(i, 0, "ix > EXT_MAX_INDEX!");
		return -EFSCORRUPTED;
	}
	BUG_ON(ix > first + entries);
	memmove(ix + 1, ix, 12 * size_t(first + entries - ix));
	ix->ei_block = cpu_to_le32(key);
	ix->ei_leaf_lo = cpu_to_le32(u32(child));
	ix->ei_leaf_hi = cpu_to_le16(u16(child >> 32));
	ix->ei_unused = {};
	eh->eh_entries = cpu_to_le16(u16(entries + 1));
	if (ix >= first + entries + 1) {
		ext4_error_inode(i, 0, "ix > EXT_LAST_INDEX!");
		return -EFSCORRUPTED;
	}
	int err = ext4_ext_dirty(h, i, path, k);
	if (err)
		ext4_std_error(i->sb, err);
	return err;
}

/*
 * Splits the tree below level at (whose node has room) along the path to the full leaf: a
 * new leaf takes the extents after the leaf's current one, a new index node at each level in
 * between takes the index entries after that level's current one, and level at gains an
 * entry for the new nodes. Their first key (the border) is the start of the extent after the
 * current one, or the new extent's own start when the current one fills the last slot.
 */
int ext4_ext_split(jbd2_journal_handle *h, inode *i, unsigned flags, extent_path *path,
		   const ext4_disk_extent *newext, int at)
{
	const int depth = path[0].p_level;
	ext4_disk_extent_header *leaf = path[depth].p_hdr;
	ext4_disk_extent *ex = path[depth].p_ext;
	auto *lfirst = first_entry<ext4_disk_extent>(leaf);
	u32 lmax = le16_to_cpu(leaf->eh_max);
	u32 b = le32_to_cpu(newext->ee_block);
	if (ex && (!lmax || ex > lfirst + lmax - 1)) {
		ext4_error_inode(i, 0, "p_ext > EXT_MAX_EXTENT!");
		return -EFSCORRUPTED;
	}
	u32 border = ex && ex < lfirst + lmax - 1 ? le32_to_cpu(ex[1].ee_block) : b;
	/* One block for each level below at, the new leaf last. */
	const int count = depth - at;
	auto *blocks = static_cast<u64 *>(kcalloc(u32(depth), sizeof(u64), GFP_NOFS));
	if (!blocks)
		return -ENOMEM;
	u32 alloc_flags = node_alloc_flags(i, flags);
	u64 goal = ext4_ext_goal_near(i, path, b);
	buffer_head *bh = nullptr;
	int err = 0;
	for (int a = 0; a < count && !err; a++)
		blocks[a] = new_node_number(h, i, goal, alloc_flags, &err);
	if (err)
		goto cleanup;
	{
		int a = count;
		u64 newblock = blocks[--a];
		if (!newblock) {
			ext4_error_inode(i, 0, "newblock == 0!");
			err = -EFSCORRUPTED;
			goto cleanup;
		}
		bh = open_new_node(h, i, newblock, 0, "ext4_ext_split");
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
			bh = nullptr;
			goto cleanup;
		}
		u32 entries = le16_to_cpu(leaf->eh_entries);
		if (entries != lmax) {
			ext4_error_inode(i, 0, "eh_entries %d != eh_max %d!", int(entries),
					 int(lmax));
			err = -EFSCORRUPTED;
			goto cleanup;
		}
		auto *neh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
		u32 moved = ex ? u32(lfirst + entries - (ex + 1)) : 0;
		/* Extents and index entries are both 12 bytes with the logical block first. */
		memcpy(neh + 1, ex + 1, 12 * size_t(moved));
		neh->eh_entries = cpu_to_le16(u16(moved));
		err = close_new_node(h, i, bh);
		bh = nullptr;
		if (err)
			goto cleanup;
		if (moved) {
			err = ext4_ext_get_access(h, i, path, depth);
			if (err)
				goto cleanup;
			memset(ex + 1, 0, 12 * size_t(moved));
			leaf->eh_entries = cpu_to_le16(u16(entries - moved));
			err = ext4_ext_dirty(h, i, path, depth);
			if (err)
				goto cleanup;
		}
		/* Index nodes for the levels between at and the leaf. */
		int k = depth - at - 1;
		if (k < 0) {
			ext4_error_inode(i, 0, "k %d < 0!", k);
			err = -EFSCORRUPTED;
			goto cleanup;
		}
		for (int lvl = depth - 1; k > 0; lvl--, k--) {
			u64 child = newblock;
			newblock = blocks[--a];
			bh = open_new_node(h, i, newblock, u32(depth - lvl), "ext4_ext_split");
			if (is_error_ptr(bh)) {
				err = int(ptr_error(bh));
				bh = nullptr;
				goto cleanup;
			}
			auto *nix = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
			auto *ix0 = first_entry<ext4_disk_extent_index>(nix);
			ix0->ei_block = cpu_to_le32(border);
			ix0->ei_leaf_lo = cpu_to_le32(u32(child));
			ix0->ei_leaf_hi = cpu_to_le16(u16(child >> 32));
			ext4_disk_extent_header *old = path[lvl].p_hdr;
			u32 n = le16_to_cpu(old->eh_entries);
			if (n != le16_to_cpu(old->eh_max)) {
				ext4_error_inode(i, 0,
						 "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!",
						 ex ? int(le32_to_cpu(ex->ee_block)) : 0);
				err = -EFSCORRUPTED;
				goto cleanup;
			}
			auto *cur = path[lvl].p_idx;
			u32 m = u32(first_entry<ext4_disk_extent_index>(old) + n - (cur + 1));
			memcpy(ix0 + 1, cur + 1, 12 * size_t(m));
			nix->eh_entries = cpu_to_le16(u16(1 + m));
			err = close_new_node(h, i, bh);
			bh = nullptr;
			if (err)
				goto cleanup;
			if (m) {
				err = ext4_ext_get_access(h, i, path, lvl);
				if (err)
					goto cleanup;
				memset(cur + 1, 0, 12 * size_t(m));
				old->eh_entries = cpu_to_le16(u16(n - m));
				err = ext4_ext_dirty(h, i, path, lvl);
				if (err)
					goto cleanup;
			}
		}
		err = ext4_ext_insert_index(h, i, path, at, border, newblock);
	}
cleanup:
	if (bh) {
		unlock_buffer(bh);
		brelse(bh);
	}
	if (err)
		for (int a = 0; a < count; a++)
			if (blocks[a])
				free_node_number(h, i, blocks[a]);
	kfree(blocks);
	return err;
}

/*
 * Makes room for newext when its leaf is full: the lowest level above it with room takes a
 * split of the levels below, or the tree grows by a level when even the root is full. The
 * path to the new extent's place afterwards (the one passed in is given up), or an error.
 */
extent_path *ext4_ext_make_room(jbd2_journal_handle *h, inode *i, unsigned flags, extent_path *path,
				const ext4_disk_extent *newext)
{
	u32 b = le32_to_cpu(newext->ee_block);
	unsigned lookup = EXT4_EX_NOCACHE | (flags & EXT4_EX_NOFAIL);
	for (;;) {
		int depth = path[0].p_level;
		int at = depth;
		while (at >= 0 && le16_to_cpu(path[at].p_hdr->eh_entries) >=
				      le16_to_cpu(path[at].p_hdr->eh_max))
			at--;
		if (at == depth)
			return path;
		int err;
		if (at >= 0) {
			err = ext4_ext_split(h, i, flags, path, newext, at);
		} else if (depth >= EXT4_EXT_MAX_DEPTH) {
			err = -ENOSPC;
		} else {
			err = ext4_ext_grow_indepth(h, i, flags);
		}
		if (err) {
			ext4_ext_put_path(path);
			return error_ptr<extent_path>(err);
		}
		path = ext4_find_extent(i, b, path, lookup);
		if (is_error_ptr(path) || at >= 0)
			return path;
	}
}

/* The first key of the leaf after the path's, or 0xFFFFFFFF when it is the last leaf. */
u32 next_leaf_key(extent_path *path)
{
	BUG_ON(!path);
	for (int k = path[0].p_level - 1; k >= 0; k--) {
		ext4_disk_extent_header *eh = path[k].p_hdr;
		auto *last =
		    first_entry<ext4_disk_extent_index>(eh) + le16_to_cpu(eh->eh_entries) - 1;
		if (path[k].p_idx != last)
			return le32_to_cpu(path[k].p_idx[1].ei_block);
	}
	return 0xFFFFFFFFu;
}

void set_extent_len(ext4_disk_extent *ex, u32 len, bool unwritten);
bool ext4_ext_mergeable(const ext4_disk_extent *l, const ext4_disk_extent *r);
ext4_disk_extent *ext4_ext_merge_around(jbd2_journal_handle *h, inode *i, extent_path *path,
					ext4_disk_extent *ex);

/*
 * Adds newext, which lies in a hole of the tree, at the place path was looked up for: a
 * neighbour of the same state that it continues (on disk too) grows instead, unless pre-I/O
 * is asked; a full leaf gives way to the next leaf when that has room, else the tree makes
 * room. The path afterwards (the one passed in is given up), or an error with it released.
 */
extent_path *ext4_ext_insert_extent(jbd2_journal_handle *h, inode *i, extent_path *path,
				    const ext4_disk_extent *newext, unsigned flags)
{
	u32 b = le32_to_cpu(newext->ee_block), n = ext4_ext_get_actual_len(newext);
	int depth = path[0].p_level;
	ext4_disk_extent_header *eh = path[depth].p_hdr;
	ext4_disk_extent *nearex = nullptr;
	int err = 0;
	if (!n) {
		ext4_error_inode(i, 0, "ext4_ext_get_actual_len(newext) == 0");
		err = -EFSCORRUPTED;
		goto out;
	}
	if (!eh) {
		ext4_error_inode(i, 0, "path[%d].p_hdr == NULL", depth);
		err = -EFSCORRUPTED;
		goto out;
	}
	if (ext4_disk_extent *ex = path[depth].p_ext; ex && !(flags & EXT4_GET_BLOCKS_PRE_IO)) {
		auto *first = first_entry<ext4_disk_extent>(eh);
		auto *last = first + le16_to_cpu(eh->eh_entries) - 1;
		bool prepend_only = false;
		if (ex < last && u64(le32_to_cpu(ex->ee_block)) + ext4_ext_get_actual_len(ex) < b) {
			ex++;
			prepend_only = true;
		} else if (ex > first && u64(b) + n < le32_to_cpu(ex->ee_block)) {
			ex--;
		}
		if (!prepend_only && ext4_ext_mergeable(ex, newext)) {
			err = ext4_ext_get_access(h, i, path, depth);
			if (err)
				goto out;
			set_extent_len(ex, ext4_ext_get_actual_len(ex) + n, extent_unwritten(ex));
			nearex = ex;
			goto merge;
		}
		if (ext4_ext_mergeable(newext, ex)) {
			err = ext4_ext_get_access(h, i, path, depth);
			if (err)
				goto out;
			ex->ee_block = newext->ee_block;
			set_extent_start(ex, extent_start(newext));
			set_extent_len(ex, ext4_ext_get_actual_len(ex) + n, extent_unwritten(ex));
			nearex = ex;
			goto merge;
		}
	}
	if (le16_to_cpu(eh->eh_entries) >= le16_to_cpu(eh->eh_max)) {
		auto *lastex = first_entry<ext4_disk_extent>(eh) + le16_to_cpu(eh->eh_entries) - 1;
		bool moved = false;
		if (b > le32_to_cpu(lastex->ee_block)) {
			/* Past the leaf's last extent: the next leaf may have room. */
			u32 next = next_leaf_key(path);
			if (next != 0xFFFFFFFFu) {
				extent_path *npath = ext4_find_extent(
				    i, next, nullptr, EXT4_EX_NOCACHE | (flags & EXT4_EX_NOFAIL));
				if (is_error_ptr(npath)) {
					err = int(ptr_error(npath));
					goto out;
				}
				BUG_ON(npath[0].p_level != depth);
				ext4_disk_extent_header *neh = npath[depth].p_hdr;
				if (le16_to_cpu(neh->eh_entries) < le16_to_cpu(neh->eh_max)) {
					ext4_ext_put_path(path);
					path = npath;
					moved = true;
				} else {
					ext4_ext_put_path(npath);
				}
			}
		}
		if (!moved) {
			path = ext4_ext_make_room(h, i, flags, path, newext);
			if (is_error_ptr(path))
				return path;
		}
		depth = path[0].p_level;
		eh = path[depth].p_hdr;
	}
	{
		/* Into the leaf: after the current extent when it starts before b, else before it.
		 */
		ext4_disk_extent *ex = path[depth].p_ext;
		auto *first = first_entry<ext4_disk_extent>(eh);
		u32 entries = le16_to_cpu(eh->eh_entries);
		err = ext4_ext_get_access(h, i, path, depth);
		if (err)
			goto out;
		if (!ex) {
			nearex = first;
		} else {
			BUG_ON(b == le32_to_cpu(ex->ee_block));
			nearex = b > le32_to_cpu(ex->ee_block) ? ex + 1 : ex;
		}
		memmove(nearex + 1, nearex, 12 * size_t(first + entries - nearex));
		eh->eh_entries = cpu_to_le16(u16(entries + 1));
		*nearex = *newext;
	}
merge:
	path[depth].p_ext = nearex;
	if (!(flags & EXT4_GET_BLOCKS_PRE_IO)) {
		nearex = ext4_ext_merge_around(h, i, path, nearex);
		if (is_error_ptr(nearex)) {
			err = int(ptr_error(nearex));
			goto out;
		}
		depth = path[0].p_level;
		path[depth].p_ext = nearex;
	}
	err = ext4_ext_correct_indexes(h, i, path);
	if (!err)
		err = ext4_ext_dirty(h, i, path, path[0].p_level);
out:
	if (err) {
		ext4_ext_put_path(path);
		return error_ptr<extent_path>(err);
	}
	return path;
}

/* Looks lblk up and inserts [lblk, +len) at pblk there, with the insertion's flags. */
int insert_new_extent(jbd2_journal_handle *h, inode *i, u32 lblk, u64 pblk, u32 len, bool unwritten,
		      unsigned flags)
{
	extent_path *path =
	    ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE | (flags & EXT4_EX_NOFAIL));
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_disk_extent newext = piece_of(lblk, pblk, len, unwritten);
	path = ext4_ext_insert_extent(h, i, path, &newext, flags);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_ext_put_path(path);
	return 0;
}

/* Restarts h with the data-map lock dropped meanwhile (a commit may need it); the inode's
 * preallocations go first, as the restart may let others allocate. */
int restart_unlocked(jbd2_journal_handle *h, inode *i, int credits,
		     int revokes) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_discard_preallocations(i);
	ext4_incore_inode *ei = EXT4_I(i);
	up_write(&ei->i_data_sem);
	int err = jbd2_handle_restart(h, credits, revokes, GFP_NOFS);
	down_write(&ei->i_data_sem);
	return err;
}

/* The credits a removal starts again with after a restart. */
int removal_credits(inode *i)
{
	return int(ext4_credits_for_write_chunk(i, 1)) + 8;
}

/*
 * With clusters of several blocks, a cluster is freed only once no extent uses it. The
 * removal walks from the right; the cluster at the start of the last extent removed whole,
 * when that extent began inside it, waits (to-free) until the extent to its left shows
 * whether it shares the cluster; a cluster an extent right of the range uses is kept
 * (no-free) until the walk leaves it.
 */
enum partial_state : u8 { PARTIAL_NONE, PARTIAL_TO_FREE, PARTIAL_KEEP };
struct partial_cluster {
	u64 pclu;
	u32 lblk;
	partial_state state;
};

/* One removal walk: the cluster record, the freeing flags, and whether data blocks stay
 * allocated (fast-commit replay marks the bitmaps itself). */
struct removal {
	partial_cluster pc;
	unsigned free_flags;
	bool keep_data;
};

/* Frees a whole cluster; one still holding delayed blocks goes back to their reservation. */
int free_cluster(jbd2_journal_handle *h, inode *i, const removal *rm, u64 pclu, u32 lblk)
{
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	bool pending = ext4_pending_present(i, lblk);
	TRY(ext4_free_blocks(h, i, nullptr, pclu << bits, 1u << bits,
			     rm->free_flags | (pending ? EXT4_FREE_RERESERVE : 0)));
	if (pending)
		ext4_cluster_give_back(i, lblk);
	return 0;
}

/* Frees [p, p + n): whole clusters only (all its blocks without clusters). */
int free_whole_clusters(jbd2_journal_handle *h, inode *i, const removal *rm, u64 p, u32 n)
{
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	const u64 mask = (u64(1) << bits) - 1;
	u64 lo = (p + mask) >> bits, hi = (p + n) >> bits;
	if (hi <= lo)
		return 0;
	return ext4_free_blocks(h, i, nullptr, p, n,
				rm->free_flags | EXT4_FREE_KEEP_FIRST | EXT4_FREE_KEEP_LAST);
}

/* The record's to-free cluster goes; the record is cleared. */
int free_partial(jbd2_journal_handle *h, inode *i, removal *rm)
{
	partial_cluster *pc = &rm->pc;
	if (pc->state == PARTIAL_TO_FREE)
		TRY(free_cluster(h, i, rm, pc->pclu, pc->lblk));
	pc->state = PARTIAL_NONE;
	return 0;
}

/*
 * The blocks [from, to] of extent x leave the tree, to being its last block: its clusters no
 * other extent uses are freed. Anything but a tail is refused as a volume error, freeing
 * nothing.
 */
int ext4_remove_blocks(jbd2_journal_handle *h, inode *i, const ext4_disk_extent *x, removal *rm,
		       u32 from, u32 to)
{
	const u32 bits = EXT4_SB(i->sb)->cluster_bits, mask = (1u << bits) - 1;
	u32 xs = le32_to_cpu(x->ee_block), len = ext4_ext_get_actual_len(x);
	if (from < xs || to != xs + len - 1) {
		ext4_error(i->sb, "strange request: removal(2) %u-%u from %u:%u", from, to, xs,
			   len);
		return 0;
	}
	if (rm->keep_data)
		return 0;
	partial_cluster *pc = &rm->pc;
	u64 pstart = extent_start(x);
	u64 last = pstart + len - 1;
	if (pc->state != PARTIAL_NONE && pc->pclu != (last >> bits))
		TRY(free_partial(h, i, rm));
	u32 num = xs + len - from;
	u64 p = pstart + len - num;
	/* The extent ends inside a cluster that starts within the removed part: nothing on the
	 * right shares it (else it would be kept), nothing on the left can. */
	if (((to + 1) & mask) && (to & ~mask) >= from && pc->state != PARTIAL_KEEP) {
		TRY(free_cluster(h, i, rm, last >> bits, to));
		pc->state = PARTIAL_NONE;
	}
	if (bits) {
		TRY(free_whole_clusters(h, i, rm, p, num));
	} else {
		TRY(ext4_free_blocks(h, i, nullptr, p, num, rm->free_flags));
	}
	if (pc->state != PARTIAL_NONE && pc->pclu != (p >> bits))
		pc->state = PARTIAL_NONE;
	if ((from & mask) && num == len) {
		if (pc->state == PARTIAL_NONE)
			*pc = {p >> bits, from, PARTIAL_TO_FREE};
	} else {
		pc->state = PARTIAL_NONE;
	}
	return 0;
}

int ext4_ext_rm_idx(jbd2_journal_handle *h, inode *i, extent_path *path, int k);
int split_extent_at(jbd2_journal_handle *h, inode *i, u32 lblk, unsigned flags);

/*
 * Removes [s, e] from the path's leaf, from its current extent (or its last) leftwards; an
 * extent reaching past e has been cut at e + 1 before. -EAGAIN when the handle had to be
 * restarted (the walk starts again).
 */
int ext4_ext_rm_leaf(jbd2_journal_handle *h, inode *i, extent_path *path, removal *rm, u32 s, u32 e)
{
	ext4_fs_info *sbi = EXT4_SB(i->sb);
	const int depth = path[0].p_level;
	ext4_disk_extent_header *eh = path[depth].p_hdr;
	if (!eh) {
		ext4_error_inode(i, 0, "path[%d].p_hdr == NULL", depth);
		return -EFSCORRUPTED;
	}
	const bool punch = e != 0xFFFFFFFEu;
	const int ratio = int(sbi->cluster_ratio);
	const bool data_revokes = (sbi->mount_opt & EXT4_OPT_DATA_MASK) != EXT4_OPT_JOURNAL_DATA &&
				  ext4_data_mode_of(i) == EXT4_DATA_JOURNAL;
	auto *first = first_entry<ext4_disk_extent>(eh);
	ext4_disk_extent *ex = path[depth].p_ext;
	if (!ex)
		ex = first + le16_to_cpu(eh->eh_entries) - 1;
	bool first_touched = false;
	while (ex >= first) {
		u32 xs = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
		if (u64(xs) + len <= s)
			break;
		path[depth].p_ext = ex;
		u32 a = max(xs, s), b = u32(min<u64>(u64(xs) + len - 1, e));
		if (e < xs) {
			/* Right of the range: the cluster it starts in stays. */
			if (ratio > 1)
				rm->pc = {extent_start(ex) >> sbi->cluster_bits, xs, PARTIAL_KEEP};
			ex--;
			continue;
		}
		if (b != xs + len - 1) {
			ext4_error_inode(i, 0, "can not handle truncate %u:%u on extent %u:%u", s,
					 e, xs, xs + len - 1);
			return -EFSCORRUPTED;
		}
		u32 num = a > xs ? a - xs : 0;
		int credits =
		    7 + 2 * int(len / sbi->blocks_per_group) + (ex == first ? depth + 1 : 0);
		int revokes = depth * ratio + (data_revokes ? int(b - a + 1) + 2 * (ratio - 1) : 0);
		int c = ext4_ext_credits_or_restart(h, i, credits, removal_credits(i), revokes);
		if (c < 0)
			return c;
		if (c)
			return -EAGAIN;
		TRY(ext4_ext_get_access(h, i, path, depth));
		bool unwritten = extent_unwritten(ex);
		TRY(ext4_remove_blocks(h, i, ex, rm, a, b));
		if (!num)
			set_extent_start(ex, 0);
		set_extent_len(ex, num, num && unwritten);
		if (ex == first)
			first_touched = true;
		if (!num) {
			u32 n = le16_to_cpu(eh->eh_entries);
			if (punch) {
				memmove(ex, ex + 1, 12 * size_t(first + n - ex - 1));
				memset(first + n - 1, 0, sizeof(*ex));
			}
			eh->eh_entries = cpu_to_le16(u16(n - 1));
		}
		TRY(ext4_ext_dirty(h, i, path, depth));
		ex--;
	}
	if (first_touched && eh->eh_entries.raw) {
		path[depth].p_ext = first;
		TRY(ext4_ext_correct_indexes(h, i, path));
	}
	/* An extent that stays: a waiting cluster it does not share goes. */
	if (rm->pc.state == PARTIAL_TO_FREE && ex >= first && eh->eh_entries.raw) {
		u64 last = extent_start(ex) + ext4_ext_get_actual_len(ex) - 1;
		if ((last >> sbi->cluster_bits) != rm->pc.pclu)
			TRY(free_cluster(h, i, rm, rm->pc.pclu, rm->pc.lblk));
		rm->pc.state = PARTIAL_NONE;
	}
	if (depth && !eh->eh_entries.raw)
		return ext4_ext_rm_idx(h, i, path, depth);
	return 0;
}

/*
 * The node at level k (k >= 1) of path emptied: its entry leaves the index node above and its
 * block is freed; keys above follow when the entry was the first of its node.
 */
int ext4_ext_rm_idx(jbd2_journal_handle *h, inode *i, extent_path *path, int k)
{
	ext4_disk_extent_header *eh = path[k - 1].p_hdr;
	ext4_disk_extent_index *ix = path[k - 1].p_idx;
	if (!eh->eh_entries.raw) {
		ext4_error_inode(i, 0, "path[%d].p_hdr->eh_entries == 0", k - 1);
		return -EFSCORRUPTED;
	}
	u64 child = index_leaf(ix);
	TRY(ext4_ext_get_access(h, i, path, k - 1));
	auto *ix0 = first_entry<ext4_disk_extent_index>(eh);
	u32 m = le16_to_cpu(eh->eh_entries);
	memmove(ix, ix + 1, 12 * size_t(ix0 + m - ix - 1));
	memset(ix0 + m - 1, 0, sizeof(*ix));
	eh->eh_entries = cpu_to_le16(u16(m - 1));
	TRY(ext4_ext_dirty(h, i, path, k - 1));
	/* Freeing a tree block forgets its buffer, reference and all. */
	int err =
	    ext4_free_blocks(h, i, path[k].p_buf, child, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
	if (err != -EFSCORRUPTED)
		path[k].p_buf = nullptr;
	TRY(err);
	path[k].p_hdr = nullptr;
	for (int j = k - 1;
	     j > 0 && path[j].p_idx == first_entry<ext4_disk_extent_index>(path[j].p_hdr) &&
	     path[j].p_hdr->eh_entries.raw;
	     j--) {
		err = ext4_ext_get_access(h, i, path, j - 1);
		if (!err) {
			path[j - 1].p_idx->ei_block = path[j].p_idx->ei_block;
			err = ext4_ext_dirty(h, i, path, j - 1);
		}
		if (err) {
			for (int l = j; l < k; l++)
				buffer_clear(path[l].p_buf, BH_ext4_verified);
			return err;
		}
	}
	return 0;
}

/*
 * Removes [s, e] from the tree (e = 0xFFFFFFFE: to the end of the file) and frees the blocks:
 * a punch first cuts the extent holding e at e + 1, then the walk goes from the right,
 * leaves losing their extents and index nodes emptied on the way freed with their entries.
 */
int remove_space(jbd2_journal_handle *h, inode *i, u32 s, u32 e, bool keep_data)
{
	ext4_fs_info *sbi = EXT4_SB(i->sb);
	const u32 bits = sbi->cluster_bits;
	removal rm = {};
	rm.free_flags = ext4_ext_free_flags(i);
	rm.keep_data = keep_data;
	const unsigned lookup = EXT4_EX_NOCACHE | EXT4_EX_NOFAIL;
	int err;
again:
	int depth = le16_to_cpu(root_header(i)->eh_depth);
	extent_path *path = nullptr;
	err = 0;
	if (e < 0xFFFFFFFEu) {
		path = ext4_find_extent(i, e, nullptr, lookup);
		if (is_error_ptr(path))
			return int(ptr_error(path));
		depth = path[0].p_level;
		ext4_disk_extent *ex = path[depth].p_ext;
		if (!ex) {
			ext4_ext_put_path(path);
			if (depth) {
				ext4_error_inode(i, 0, "path[%d].p_hdr == NULL", depth);
				return -EFSCORRUPTED;
			}
			return 0;
		}
		u32 xs = le32_to_cpu(ex->ee_block);
		u32 xe = xs + ext4_ext_get_actual_len(ex) - 1;
		if (xs <= e && e < xe) {
			/* The extent goes on past the range: cut at e + 1, the cluster after e
			 * stays. */
			if (bits)
				rm.pc = {(extent_start(ex) + (e - xs) + 1) >> bits, e + 1,
					 PARTIAL_KEEP};
			ext4_ext_put_path(path);
			err = split_extent_at(h, i, e + 1,
					      EXT4_GET_BLOCKS_PRE_IO |
						  EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_EX_NOFAIL);
			if (err)
				return err;
			path = ext4_find_extent(i, e, nullptr, lookup);
			if (is_error_ptr(path))
				return int(ptr_error(path));
			depth = path[0].p_level;
		} else if (e >= xe && bits && rm.pc.state == PARTIAL_NONE) {
			/* An extent after the range may share the cluster of the range's end. */
			u32 logical = xe + 1;
			u64 phys;
			int found =
			    ext4_ext_search_right(i, path, &logical, &phys, nullptr, lookup);
			if (found < 0) {
				ext4_ext_put_path(path);
				return found;
			}
			if (found)
				rm.pc = {phys >> bits, logical, PARTIAL_KEEP};
		}
		/* Each index level below the root counts as visited with its entries. */
		for (int k = 1; k < depth; k++)
			path[k].p_phys = le16_to_cpu(path[k].p_hdr->eh_entries) + 1;
	} else {
		path = static_cast<extent_path *>(
		    kcalloc(u32(depth + 1), sizeof(extent_path), GFP_NOFS | __GFP_NOFAIL));
		path[0].p_level = u16(depth);
		path[0].p_capacity = u16(depth);
		path[0].p_hdr = root_header(i);
		if (ext4_ext_verify_node("ext4_ext_remove_space", __LINE__, i, path[0].p_hdr, depth,
					 0, 0)) {
			ext4_ext_put_path(path);
			return -EFSCORRUPTED;
		}
	}
	int k = e < 0xFFFFFFFEu ? depth : 0;
	while (k >= 0 && !err) {
		if (k == depth) {
			err = ext4_ext_rm_leaf(h, i, path, &rm, s, e);
			brelse(path[k].p_buf);
			path[k].p_buf = nullptr;
			k--;
			continue;
		}
		extent_path *lv = &path[k];
		if (!lv->p_hdr)
			lv->p_hdr = reinterpret_cast<ext4_disk_extent_header *>(lv->p_buf->b_addr);
		auto *ix0 = first_entry<ext4_disk_extent_index>(lv->p_hdr);
		u32 entries = le16_to_cpu(lv->p_hdr->eh_entries);
		if (!lv->p_idx) {
			lv->p_idx = ix0 + entries - 1;
			lv->p_phys = entries + 1;
		} else {
			lv->p_idx--;
		}
		if (lv->p_idx >= ix0 && entries != lv->p_phys) {
			buffer_head *bh = ext4_ext_read_node(__func__, __LINE__, i, lv->p_idx,
							     depth - k - 1, lookup);
			if (is_error_ptr(bh)) {
				err = int(ptr_error(bh));
				break;
			}
			if (WARN_ON(k + 1 > depth)) {
				brelse(bh);
				err = -EFSCORRUPTED;
				break;
			}
			lv->p_phys = entries;
			path[k + 1] = {};
			path[k + 1].p_buf = bh;
			path[k + 1].p_hdr = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
			k++;
		} else {
			if (k > 0 && !lv->p_hdr->eh_entries.raw)
				err = ext4_ext_rm_idx(h, i, path, k);
			if (k > 0) {
				brelse(lv->p_buf);
				lv->p_buf = nullptr;
			}
			k--;
		}
	}
	if (!err && rm.pc.state == PARTIAL_TO_FREE && !rm.keep_data)
		err = free_cluster(h, i, &rm, rm.pc.pclu, rm.pc.lblk);
	ext4_disk_extent_header *root = root_header(i);
	if (!err && !root->eh_entries.raw && root->eh_depth.raw) {
		root->eh_depth = {};
		root->eh_max = cpu_to_le16(u16(node_capacity(i, true)));
		err = ext4_mark_inode_dirty(h, i);
	}
	ext4_ext_put_path(path);
	if (err == -EAGAIN) {
		/* What was removed so far is logged; the handle was restarted: the walk starts
		 * again (entries already gone are not freed twice). */
		goto again;
	}
	if (err)
		return err;
	return ext4_mark_inode_dirty(h, i);
}

} // namespace

extern "C" {

unsigned ext4_ext_free_flags(inode *i)
{
	if (mode_is_dir(i->mode) || mode_is_lnk(i->mode) || (EXT4_I(i)->i_flags & EXT4_EA_INODE_FL))
		return EXT4_FREE_METADATA | EXT4_FREE_FORGET;
	if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL)
		return EXT4_FREE_FORGET;
	return 0;
}

int ext4_ext_credits_or_restart(jbd2_journal_handle *h, inode *i, int needed, int restart,
				int revokes)
{
	int ret = ext4_journal_ensure_credits_at(h, needed, needed, revokes);
	if (ret <= 0)
		return ret;
	TRY(restart_unlocked(h, i, restart, revokes));
	return 1;
}

int ext4_ext_remove_space(jbd2_journal_handle *h, inode *i, u32 s, u32 e)
{
	/* Preallocated runs go back first: what they handed out is freed below once. */
	ext4_discard_preallocations(i);
	return remove_space(h, i, s, e, false);
}

int ext4_ext_truncate(jbd2_journal_handle *h, inode *i)
{
	EXT4_I(i)->i_disksize = u64(i->size);
	int err = ext4_mark_inode_dirty(h, i);
	if (err)
		return err;
	u32 bits = i->blkbits;
	u32 first = u32((u64(i->size) + (1u << bits) - 1) >> bits);
	ext4_es_drop_range(i, first, 0xFFFFFFFFu - first);
	/* Memory for the walk is waited for: a truncation does not stop half way for it. */
	while ((err = ext4_ext_remove_space(h, i, first, 0xFFFFFFFEu)) == -ENOMEM)
		(void)schedule_timeout_uninterruptible(20);
	return err;
}

int ext4_ext_punch_range(jbd2_journal_handle *h, inode *i, u32 first, u32 end)
{
	if (first >= end)
		return 0;
	ext4_es_drop_range(i, first, end - first);
	return ext4_ext_remove_space(h, i, first, min(end - 1, 0xFFFFFFFEu));
}

int ext4_ext_replay_remove_range(jbd2_journal_handle *h, inode *i, u32 first, u32 end)
{
	if (first >= end)
		return 0;
	ext4_es_drop_range(i, first, end - first);
	return remove_space(h, i, first, min(end - 1, 0xFFFFFFFEu), true);
}

/* Maps [lblk, +len) to pblk as one extent, written unless asked (its blocks are already
 * taken). */
int ext4_ext_insert_range(jbd2_journal_handle *h, inode *i, u32 lblk, u64 pblk, u32 len,
			  bool unwritten)
{
	return insert_new_extent(h, i, lblk, pblk, len, unwritten, 0);
}

int ext4_ext_insert_credits(inode *i, u32 lblk, u32 len)
{
	extent_path *path = ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_disk_extent_header *leaf = path[path[0].p_level].p_hdr;
	bool room = le16_to_cpu(leaf->eh_entries) < le16_to_cpu(leaf->eh_max);
	ext4_ext_put_path(path);
	return room ? 8 : int(ext4_credits_for_chunk(i, len));
}

} // extern "C"

namespace
{

/*
 * Cuts the path's current extent at split: it keeps [start, split), the right part is
 * inserted with the same written state. The path (perhaps a new one), or an error pointer
 * with the path released; on an error the extent has its old length again when the tree
 * still holds it, and its range leaves the status cache.
 */
extent_path *ext4_split_extent_at(jbd2_journal_handle *h, inode *i, extent_path *path, u32 split,
				  unsigned flags)
{
	int depth = path[0].p_level;
	ext4_disk_extent *ex = path[depth].p_ext;
	BUG_ON(!ex || split < le32_to_cpu(ex->ee_block) ||
	       u64(split) >= u64(le32_to_cpu(ex->ee_block)) + ext4_ext_get_actual_len(ex));
	u32 first = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
	if (split == first)
		return path;
	bool unwritten = extent_unwritten(ex);
	u64 pstart = extent_start(ex);
	int err = ext4_ext_get_access(h, i, path, depth);
	if (!err) {
		set_extent_len(ex, split - first, unwritten);
		err = ext4_ext_dirty(h, i, path, depth);
	}
	if (err) {
		ext4_ext_put_path(path);
		ext4_es_drop_range(i, first, len);
		return error_ptr<extent_path>(err);
	}
	ext4_disk_extent right =
	    piece_of(split, pstart + (split - first), first + len - split, unwritten);
	path = ext4_ext_insert_extent(h, i, path, &right, flags | EXT4_EX_NOCACHE);
	if (!is_error_ptr(path))
		return path;
	err = int(ptr_error(path));
	/* The cut is undone: the extent keeps all its blocks. */
	ext4_es_drop_range(i, first, len);
	path = ext4_find_extent(i, first, nullptr, EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
	if (is_error_ptr(path)) {
		ext4_error_inode(i, 0, "Failed split extent on %u, err %pe", split,
				 static_cast<void *>(path));
		return path;
	}
	depth = path[0].p_level;
	ex = path[depth].p_ext;
	if (!ex) {
		ext4_error_inode(i, 0, "bad extent address lblock: %lu, depth: %d pblock %llu",
				 (unsigned long)first, depth, (unsigned long long)pstart);
		ext4_ext_put_path(path);
		return error_ptr<extent_path>(-EFSCORRUPTED);
	}
	if (le32_to_cpu(ex->ee_block) == first && !ext4_ext_get_access(h, i, path, depth)) {
		set_extent_len(ex, len, unwritten);
		(void)ext4_ext_dirty(h, i, path, depth);
	}
	ext4_ext_put_path(path);
	return error_ptr<extent_path>(err);
}

/* The extent holding lblk, when it starts before lblk, is cut there (the right part inserted
 * with flags). */
int split_extent_at(jbd2_journal_handle *h, inode *i, u32 lblk, unsigned flags)
{
	int depth;
	ext4_disk_extent *ex;
	extent_path *path = lookup_extent(i, lblk, &depth, &ex);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	if (!ex || le32_to_cpu(ex->ee_block) >= lblk ||
	    u64(le32_to_cpu(ex->ee_block)) + ext4_ext_get_actual_len(ex) <= lblk) {
		ext4_ext_put_path(path);
		return 0;
	}
	path = ext4_split_extent_at(h, i, path, lblk, flags);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_ext_put_path(path);
	return 0;
}

} // namespace

extern "C" int ext4_split_extent_at_block(jbd2_journal_handle *h, inode *i, u32 lblk)
{
	return split_extent_at(h, i, lblk, EXT4_GET_BLOCKS_PRE_IO);
}

namespace
{

bool ext4_ext_try_to_merge_right(inode *i, ext4_disk_extent_header *eh, ext4_disk_extent *ex);

/* Credits for one step of a shift. When the transaction cannot grow, the handle restarts
 * with the data-map lock dropped meanwhile: -EAGAIN, and the caller looks the tree up
 * again. */
int shift_ensure_credits(jbd2_journal_handle *h, inode *i, int needed)
{
	int ret =
	    ext4_ext_credits_or_restart(h, i, needed, int(ext4_credits_for_write_chunk(i, 0)), 0);
	return ret == 1 ? -EAGAIN : ret;
}

/* The leaf of path from its current extent on moves by shift (left: direction 0), joining
 * neighbours that then continue each other; when its first entry moves, the index keys above
 * follow as far up as it is the first of its node. */
int shift_path_extents(jbd2_journal_handle *h, inode *i, extent_path *path, u32 shift,
		       int direction)
{
	int depth = path[0].p_level;
	ext4_disk_extent_header *eh = path[depth].p_hdr;
	ext4_disk_extent *ex = path[depth].p_ext;
	if (!ex)
		return -EFSCORRUPTED;
	auto *first = first_entry<ext4_disk_extent>(eh);
	bool first_moves = ex == first;
	TRY(shift_ensure_credits(h, i, first_moves ? depth + 2 : 3));
	TRY(ext4_ext_get_access(h, i, path, depth));
	auto move = [&](ext4_disk_extent *e) {
		u32 b = le32_to_cpu(e->ee_block);
		e->ee_block = cpu_to_le32(direction == 0 ? b - shift : b + shift);
	};
	if (direction == 0) {
		for (ext4_disk_extent *e = ex; e < first + le16_to_cpu(eh->eh_entries);) {
			move(e);
			/* Joined into its predecessor: e now holds the next entry. */
			if (e == first || !ext4_ext_try_to_merge_right(i, eh, e - 1))
				e++;
		}
	} else {
		for (ext4_disk_extent *e = first + le16_to_cpu(eh->eh_entries) - 1; e >= ex; e--) {
			move(e);
			(void)ext4_ext_try_to_merge_right(i, eh, e);
		}
	}
	TRY(ext4_ext_dirty(h, i, path, depth));
	for (int k = depth - 1; first_moves && k >= 0; k--) {
		TRY(ext4_ext_get_access(h, i, path, k));
		ext4_disk_extent_index *ix = path[k].p_idx;
		u32 key = le32_to_cpu(ix->ei_block);
		ix->ei_block = cpu_to_le32(direction == 0 ? key - shift : key + shift);
		TRY(ext4_ext_dirty(h, i, path, k));
		if (ix != first_entry<ext4_disk_extent_index>(path[k].p_hdr))
			break;
	}
	return 0;
}

} // namespace

extern "C" {

/*
 * Moves every extent starting at or after start by shift blocks, left (direction 0) or
 * right (1), one leaf at a time: left from start on, right from the last leaf back. A left
 * shift may not run into the extent before start; a right one may not pass the last block.
 * Index keys follow their leaves' first extents. The data-map lock is held.
 */
int ext4_ext_shift_extents(jbd2_journal_handle *h, inode *i, u32 start, u32 shift, int direction)
{
	extent_path *path = ext4_find_extent(i, 0xFFFFFFFEu, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_disk_extent *last = path[path[0].p_level].p_ext;
	if (!last) {
		ext4_ext_put_path(path);
		return 0;
	}
	u32 stop = le32_to_cpu(last->ee_block);
	u64 last_end = u64(stop) + ext4_ext_get_actual_len(last);
	ext4_ext_put_path(path);
	if (direction == 0) {
		u32 es = 0, ee = 0;
		if (start) {
			path = ext4_find_extent(i, start - 1, nullptr, EXT4_EX_NOCACHE);
			if (is_error_ptr(path))
				return int(ptr_error(path));
			ext4_disk_extent *ex = path[path[0].p_level].p_ext;
			if (ex && le32_to_cpu(ex->ee_block) <= start - 1) {
				es = le32_to_cpu(ex->ee_block);
				ee = es + ext4_ext_get_actual_len(ex);
			}
			ext4_ext_put_path(path);
		}
		if ((start == es && shift > es) || shift > start - ee)
			return -EINVAL;
	} else if (shift > 0xFFFFFFFFu - last_end) {
		return -EINVAL;
	}
	ext4_es_drop_range(i, start, 0xFFFFFFFFu - start);
	u64 iter = direction == 0 ? start : stop;
	bool more = true;
	while (more && start <= stop) {
		int depth;
		ext4_disk_extent *ex;
		path = lookup_extent(i, u32(iter), &depth, &ex);
		if (is_error_ptr(path))
			return int(ptr_error(path));
		if (!ex) {
			ext4_ext_put_path(path);
			ext4_error_inode(i, 0, "unexpected hole at %lu", (unsigned long)iter);
			return -EFSCORRUPTED;
		}
		ext4_disk_extent_header *eh = path[depth].p_hdr;
		auto *first = first_entry<ext4_disk_extent>(eh);
		auto *tail = first + le16_to_cpu(eh->eh_entries) - 1;
		u64 resume = iter;
		if (direction == 0) {
			if (iter > le32_to_cpu(ex->ee_block)) {
				/* In a hole after ex, or in an extent left in place: the next one.
				 */
				if (ex == tail) {
					iter = ext4_ext_next_mapped_block(path);
					ext4_ext_put_path(path);
					if (iter == 0xFFFFFFFFu)
						break;
					continue;
				}
				path[depth].p_ext = ++ex;
			}
			iter = u64(le32_to_cpu(tail->ee_block)) + ext4_ext_get_actual_len(tail);
			more = iter < 0xFFFFFFFFu;
		} else {
			u32 f = le32_to_cpu(first->ee_block);
			ex = first;
			if (f > start) {
				iter = f - 1;
			} else {
				more = false;
				if (f < start) {
					while (ex < tail && le32_to_cpu(ex[1].ee_block) < start)
						ex++;
					if (ex == tail) {
						ext4_ext_put_path(path);
						break;
					}
					ex++;
				}
			}
			path[depth].p_ext = ex;
		}
		int err = shift_path_extents(h, i, path, shift, direction);
		ext4_ext_put_path(path);
		if (err == -EAGAIN) {
			iter = resume;
			more = true;
			continue;
		}
		if (err)
			return err;
	}
	return ext4_mark_inode_dirty(h, i);
}

} // extern "C"

namespace
{

int walk_node(inode *i, ext4_disk_extent_header *eh, int depth, ext4_block_walk_fn fn, void *arg)
{
	u32 entries = le16_to_cpu(eh->eh_entries);
	if (depth == 0) {
		auto *ex = first_entry<ext4_disk_extent>(eh);
		for (u32 k = 0; k < entries; k++)
			fn(arg, extent_start(ex + k), ext4_ext_get_actual_len(ex + k), false);
		return 0;
	}
	auto *ix = first_entry<ext4_disk_extent_index>(eh);
	for (u32 k = 0; k < entries; k++) {
		fn(arg, index_leaf(ix + k), 1, true);
		buffer_head *bh =
		    ext4_ext_read_node(__func__, __LINE__, i, ix + k, depth - 1, EXT4_EX_NOCACHE);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		int err = walk_node(i, reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr),
				    depth - 1, fn, arg);
		brelse(bh);
		if (err)
			return err;
	}
	return 0;
}

/* A leaf's extents into the extent-status cache, with the gaps between them as holes (not
 * those before the first or after the last extent). */
void ext4_ext_cache_leaf(inode *i, ext4_disk_extent_header *eh)
{
	auto *ex = first_entry<ext4_disk_extent>(eh);
	u32 prev = 0;
	for (u32 k = 0, n = le16_to_cpu(eh->eh_entries); k < n; k++, ex++) {
		u32 lblk = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
		if (k && prev < lblk)
			ext4_es_cache_extent(i, prev, lblk - prev, ~0ull, ES_HOLE);
		ext4_es_cache_extent(i, lblk, len, extent_start(ex),
				     extent_unwritten(ex) ? ES_UNWRITTEN : ES_WRITTEN);
		prev = lblk + len;
	}
}

/* Reads every node below eh; reading a leaf puts its extents into the extent-status cache. */
int precache_node(inode *i, ext4_disk_extent_header *eh, int depth)
{
	u32 entries = le16_to_cpu(eh->eh_entries);
	if (depth == 0)
		return 0;
	auto *ix = first_entry<ext4_disk_extent_index>(eh);
	for (u32 k = 0; k < entries; k++) {
		/* Read again even when checked before: every leaf gets cached. */
		buffer_head *bh = ext4_ext_read_node("ext4_ext_precache", __LINE__, i, ix + k,
						     depth - 1, EXT4_EX_FORCE_CACHE);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		int err = precache_node(i, reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr),
					depth - 1);
		brelse(bh);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

extern "C" {

int ext4_ext_precache(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!(ei->i_flags & EXT4_EXTENTS_FL))
		return 0;
	down_read(&ei->i_data_sem);
	ext4_disk_extent_header *eh = root_header(i);
	int depth = le16_to_cpu(eh->eh_depth);
	int err = 0;
	/* A tree held in the inode alone has nothing to read. */
	if (depth) {
		err = ext4_ext_check_inode(i);
		if (!err)
			err = precache_node(i, eh, depth);
		if (!err)
			ei->i_state_flags |= EXT4_STATE_EXT_PRECACHED;
	}
	up_read(&ei->i_data_sem);
	return err;
}

/* Every data run and every tree block under the inode's root, in tree order. */
int ext4_ext_walk_blocks(inode *i, ext4_block_walk_fn fn, void *arg)
{
	ext4_disk_extent_header *eh = root_header(i);
	if (le16_to_cpu(eh->eh_magic) != EXT4_EXT_MAGIC)
		return -EFSCORRUPTED;
	return walk_node(i, eh, le16_to_cpu(eh->eh_depth), fn, arg);
}

} // extern "C"

namespace
{

bool ext4_ext_mergeable(const ext4_disk_extent *l, const ext4_disk_extent *r)
{
	bool unwritten = extent_unwritten(l);
	u32 ll = ext4_ext_get_actual_len(l), lr = ext4_ext_get_actual_len(r);
	return unwritten == extent_unwritten(r) &&
	       u64(le32_to_cpu(l->ee_block)) + ll == le32_to_cpu(r->ee_block) &&
	       extent_start(l) + ll == extent_start(r) &&
	       ll + lr <= EXT4_EXT_INIT_MAX_LEN - (unwritten ? 1 : 0);
}

/* ex takes in the next entry of its leaf when that continues it. */
/* ex takes in the extents after it that continue it; whether one did. */
bool ext4_ext_try_to_merge_right(inode *i, ext4_disk_extent_header *eh, ext4_disk_extent *ex)
{
	auto *first = first_entry<ext4_disk_extent>(eh);
	bool merged = false;
	for (;;) {
		u32 n = le16_to_cpu(eh->eh_entries);
		if (ex + 1 >= first + n || !ext4_ext_mergeable(ex, ex + 1))
			break;
		set_extent_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1),
			       extent_unwritten(ex));
		memmove(ex + 1, ex + 2, 12 * size_t(first + n - ex - 2));
		memset(first + n - 1, 0, sizeof(*ex));
		eh->eh_entries = cpu_to_le16(u16(n - 1));
		merged = true;
		if (!eh->eh_entries.raw) {
			WARN_ON(true);
			ext4_error_inode(i, 0, "eh->eh_entries = 0!");
		}
	}
	return merged;
}

/*
 * A depth-1 tree whose only leaf fits in the root moves back into the inode; the leaf block
 * is freed. 1 when it moved; 0 when it does not fit, or the handle cannot grow for it.
 */
int ext4_ext_try_to_merge_up(jbd2_journal_handle *h, inode *i, extent_path *path)
{
	ext4_disk_extent_header *root = path[0].p_hdr;
	if (path[0].p_level != 1 || le16_to_cpu(root->eh_entries) != 1)
		return 0;
	ext4_disk_extent_header *leaf = path[1].p_hdr;
	u32 n = le16_to_cpu(leaf->eh_entries);
	if (n > node_capacity(i, true))
		return 0;
	if (ext4_journal_ensure_credits_at(h, 2, 2, int(EXT4_SB(i->sb)->cluster_ratio)))
		return 0;
	u64 block = index_leaf(path[0].p_idx);
	memcpy(root + 1, leaf + 1, 12 * size_t(n));
	memset(reinterpret_cast<u8 *>(root + 1) + 12 * n, 0, 12 * (node_capacity(i, true) - n));
	root->eh_entries = cpu_to_le16(u16(n));
	root->eh_depth = {};
	root->eh_max = cpu_to_le16(u16(node_capacity(i, true)));
	int err =
	    ext4_free_blocks(h, i, path[1].p_buf, block, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
	if (err != -EFSCORRUPTED)
		path[1].p_buf = nullptr; /* forgotten with the block */
	if (err)
		return err;
	path[0].p_level = 0;
	return 1;
}

/*
 * ex (at the path's leaf) joins the neighbours in its leaf that continue it, and a depth-1
 * tree that then fits moves into the inode; the extent that holds ex after (in the root when
 * the tree moved up), or an error pointer.
 */
ext4_disk_extent *ext4_ext_merge_around(jbd2_journal_handle *h, inode *i, extent_path *path,
					ext4_disk_extent *ex)
{
	int depth = path[0].p_level;
	ext4_disk_extent_header *eh = path[depth].p_hdr;
	auto *first = first_entry<ext4_disk_extent>(eh);
	if (ex > first && ext4_ext_try_to_merge_right(i, eh, ex - 1))
		ex--;
	else
		(void)ext4_ext_try_to_merge_right(i, eh, ex);
	if (depth != 1)
		return ex;
	size_t at = size_t(ex - first);
	int moved = ext4_ext_try_to_merge_up(h, i, path);
	if (moved < 0)
		return error_ptr<ext4_disk_extent>(moved);
	return moved ? first_entry<ext4_disk_extent>(path[0].p_hdr) + at : ex;
}

/* The extent starting at lblk takes the given state and, with merge, joins the neighbours in
 * its leaf that now continue it. */
int set_extent_state(jbd2_journal_handle *h, inode *i, u32 lblk, bool unwritten, bool merge = true)
{
	extent_path *path = ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	int depth = path[0].p_level;
	ext4_disk_extent *ex = path[depth].p_ext;
	int err = !ex || le32_to_cpu(ex->ee_block) != lblk ? -EFSCORRUPTED
							   : ext4_ext_get_access(h, i, path, depth);
	if (err) {
		ext4_ext_put_path(path);
		return err;
	}
	set_extent_len(ex, ext4_ext_get_actual_len(ex), unwritten);
	/* A tree that moves up writes its root; the leaf goes with its block. */
	if (merge)
		ex = ext4_ext_merge_around(h, i, path, ex);
	err = is_error_ptr(ex) ? int(ptr_error(ex)) : ext4_ext_dirty(h, i, path, path[0].p_level);
	ext4_ext_put_path(path);
	return err;
}

/*
 * Whether block lblk of i holds data sent by another write-back whose conversion has not run
 * yet: its folio is still under write-back and its buffer was mapped and sent (it lost its
 * unwritten mark). Such a block's data is on disk, or on its way there.
 */
bool block_data_sent(inode *i, u32 lblk)
{
	s64 pos = s64(lblk) << i->blkbits;
	folio *f = filemap_get_folio(i->mapping, u32(pos >> PAGE_SHIFT));
	if (is_error_or_null(f))
		return false;
	bool sent = false;
	if (folio_test_flag(f, PG_writeback)) {
		buffer_head *bh = folio_buffers(f);
		if (!bh) {
			sent = true;
		} else {
			for (u32 k =
				 u32((pos - (s64(f->head.file_index) << PAGE_SHIFT)) >> i->blkbits);
			     k; k--)
				bh = bh->b_ring_next;
			sent = buffer_mapped(bh) && !buffer_test(bh, BH_unwritten) &&
			       !buffer_test(bh, BH_delayed);
		}
	}
	folio_put(f);
	return sent;
}

/*
 * Zeroes on disk the blocks [lblk, lblk + len) at pblk, but for those holding data another
 * write-back sent: an unwritten extent may carry several completions at once, and zeroing
 * stands in for a split of one of them only where no other one's data lies.
 */
int zero_unsent_blocks(inode *i, u32 lblk, u64 pblk, u32 len)
{
	u32 k = 0;
	while (k < len) {
		if (block_data_sent(i, lblk + k)) {
			k++;
			continue;
		}
		u32 run = 1;
		while (k + run < len && !block_data_sent(i, lblk + k + run))
			run++;
		ext4_disk_extent piece = piece_of(lblk + k, pblk + k, run);
		TRY(ext4_ext_zero_blocks(i, &piece));
		k += run;
	}
	return 0;
}

bool out_of_space(int err)
{
	return err == -ENOSPC || err == -EDQUOT || err == -ENOMEM;
}

/*
 * A split of [b, b + n) off its extent failed with split_err for want of space: zeroes on
 * disk stand in for it. To written (convert), the rest of the extent is zeroed (but for blocks
 * whose data another write-back sent) and the whole extent becomes written; to unwritten
 * (convert-to-unwritten), the range itself is zeroed and stays written. Both only when the
 * extent lies below eof, to unwritten only up to max_zeroout blocks. 0, or split_err when
 * zeroing cannot stand in.
 */
int ext4_split_extent_zeroout(jbd2_journal_handle *h, inode *i, u32 b, u32 n, unsigned flags,
			      u64 eof, u32 max_zeroout, int split_err)
{
	bool to_unwritten = flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN;
	if (!to_unwritten && !(flags & EXT4_GET_BLOCKS_CONVERT)) {
		WARN_ON_ONCE(true);
		return split_err;
	}
	/* The extent holding b now (one split may have been made) must still be of the other
	 * state. */
	extent_path *path = ext4_find_extent(i, b, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return split_err;
	ext4_disk_extent *ex = path[path[0].p_level].p_ext;
	if (!ex || le32_to_cpu(ex->ee_block) > b || extent_unwritten(ex) != !to_unwritten) {
		WARN_ON(true);
		ext4_ext_put_path(path);
		return split_err;
	}
	u32 s = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
	u64 pstart = extent_start(ex);
	ext4_ext_put_path(path);
	u64 pblk = pstart + (b - s);
	if (u64(s) + len > eof)
		return split_err;
	if (to_unwritten) {
		ext4_disk_extent range = piece_of(b, pblk, n);
		if (n > max_zeroout || ext4_ext_zero_blocks(i, &range))
			return split_err;
		return 0;
	}
	if ((b > s && zero_unsent_blocks(i, s, pstart, b - s)) ||
	    (s + len > b + n && zero_unsent_blocks(i, b + n, pblk + n, s + len - b - n)))
		return split_err;
	TRY(set_extent_state(h, i, s, false));
	ext4_es_store_extent(i, s, len, pstart, ES_WRITTEN, false);
	return 0;
}

/*
 * Gives exactly [m_lblk, + m_len) of the path's current extent the state flags ask for
 * (written with convert, unwritten with convert-to-unwritten), splitting it off the rest of
 * the extent. When the tree has no room to split, zeroes on disk stand in: to written, the
 * rest of the extent is zeroed and the whole extent becomes written; to unwritten, the range
 * itself is zeroed and stays written. Both only below the end of file (and to unwritten only
 * up to extent_max_zeroout_kb). The path is consumed; the result is m_lblk looked up again
 * with the caller's lookup flags (its extent shows the state reached), or an error pointer.
 */
extent_path *ext4_split_convert_extents(jbd2_journal_handle *h, inode *i, ext4_map_request *map,
					extent_path *path, unsigned flags)
{
	u32 b = map->m_lblk, n = map->m_len;
	bool to_unwritten = flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN;
	bool convert = to_unwritten || (flags & EXT4_GET_BLOCKS_CONVERT);
	unsigned lookup = flags & (EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
	u32 bits = i->sb->blocksize_bits;
	u64 eof = max<u64>((EXT4_I(i)->i_disksize + (1u << bits) - 1) >> bits, u64(b) + n);
	u32 max_zeroout = EXT4_SB(i->sb)->extent_max_zeroout_kb >> (bits - 10);
	ext4_disk_extent *ex = path[path[0].p_level].p_ext;
	if (!ex || le32_to_cpu(ex->ee_block) > b ||
	    u64(le32_to_cpu(ex->ee_block)) + ext4_ext_get_actual_len(ex) < u64(b) + n ||
	    (convert && extent_unwritten(ex) != !to_unwritten)) {
		ext4_ext_put_path(path);
		return error_ptr<extent_path>(-EFSCORRUPTED);
	}
	u32 s = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
	u64 pstart = extent_start(ex);
	unsigned split_flags = flags | EXT4_GET_BLOCKS_PRE_IO | EXT4_EX_NOCACHE;
	if (u64(b) + n < u64(s) + len) {
		path = ext4_split_extent_at(h, i, path, b + n, split_flags);
		if (!is_error_ptr(path) && b > s)
			path = ext4_find_extent(i, b, path, EXT4_EX_NOCACHE);
	}
	if (!is_error_ptr(path) && b > s)
		path = ext4_split_extent_at(h, i, path, b, split_flags);
	if (is_error_ptr(path)) {
		int err = int(ptr_error(path));
		if (!out_of_space(err))
			return path;
		err = ext4_split_extent_zeroout(h, i, b, n, flags, eof, max_zeroout, err);
		return err ? error_ptr<extent_path>(err) : ext4_find_extent(i, b, nullptr, lookup);
	}
	ext4_ext_put_path(path);
	if (convert) {
		/* The tree keeps the status cache: the range's new state is recorded here. */
		int err =
		    set_extent_state(h, i, b, to_unwritten, !(flags & EXT4_GET_BLOCKS_PRE_IO));
		if (err)
			return error_ptr<extent_path>(err);
		ext4_es_store_extent(i, b, n, pstart + (b - s),
				     to_unwritten ? ES_UNWRITTEN : ES_WRITTEN, false);
	}
	return ext4_find_extent(i, b, nullptr, lookup);
}

/* Exactly the request takes the other state (I/O completion with convert, or
 * convert-to-unwritten): the map gets its physical block, its length cut to the extent and the
 * result flags of the state reached. */
int convert_exact(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags)
{
	bool to_unwritten = flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN;
	extent_path *path = ext4_find_extent(i, map->m_lblk, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_disk_extent *ex = path[path[0].p_level].p_ext;
	if (!ex || extent_unwritten(ex) != !to_unwritten ||
	    le32_to_cpu(ex->ee_block) > map->m_lblk) {
		ext4_ext_put_path(path);
		return -EFSCORRUPTED;
	}
	u32 s = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
	map->m_pblk = extent_start(ex) + (map->m_lblk - s);
	map->m_len = min(map->m_len, s + len - map->m_lblk);
	path = ext4_split_convert_extents(h, i, map, path, flags);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ex = path[path[0].p_level].p_ext;
	bool unwritten = ex && extent_unwritten(ex);
	ext4_ext_put_path(path);
	/* Zeroed instead of split, a range meant to become unwritten stays written. */
	map->m_flags = unwritten      ? EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN
		       : to_unwritten ? EXT4_MAP_MAPPED
				      : EXT4_MAP_MAPPED | EXT4_MAP_NEW;
	return int(map->m_len);
}

/*
 * A write into unwritten space: [m_lblk, +m_len) of one unwritten extent becomes written. A
 * written neighbour that continues a prefix or suffix of the extent takes the blocks over;
 * otherwise small unwritten neighbours below the end of file are zeroed on disk and converted
 * with the range rather than split off. The result covers exactly the request.
 */
int ext4_ext_convert_to_initialized(jbd2_journal_handle *h, inode *i, ext4_map_request *map,
				    unsigned flags)
{
	u32 lblk = map->m_lblk;
	extent_path *path = ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	int depth = path[0].p_level;
	ext4_disk_extent_header *eh = path[depth].p_hdr;
	ext4_disk_extent *ex = path[depth].p_ext;
	if (!ex || !extent_unwritten(ex) || le32_to_cpu(ex->ee_block) > lblk) {
		ext4_ext_put_path(path);
		return -EFSCORRUPTED;
	}
	u32 s = le32_to_cpu(ex->ee_block), len = ext4_ext_get_actual_len(ex);
	u64 pstart = extent_start(ex), pblk = pstart + (lblk - s);
	u32 n = min(map->m_len, s + len - lblk);
	u32 bits = i->sb->blocksize_bits;
	u64 eof = max<u64>((EXT4_I(i)->i_disksize + (1u << bits) - 1) >> bits, u64(lblk) + n);
	u32 max_zeroout = EXT4_SB(i->sb)->extent_max_zeroout_kb >> (bits - 10);
	map->m_pblk = pblk;
	map->m_len = n;
	map->m_flags = EXT4_MAP_MAPPED | EXT4_MAP_NEW;
	auto *first = first_entry<ext4_disk_extent>(eh);
	ext4_disk_extent *prev = ex > first ? ex - 1 : nullptr;
	ext4_disk_extent *next = ex + 1 < first + le16_to_cpu(eh->eh_entries) ? ex + 1 : nullptr;
	int err;
	if (n < len) {
		bool left = lblk == s && prev && !extent_unwritten(prev) &&
			    u64(le32_to_cpu(prev->ee_block)) + ext4_ext_get_actual_len(prev) == s &&
			    extent_start(prev) + ext4_ext_get_actual_len(prev) == pstart &&
			    ext4_ext_get_actual_len(prev) + n <= EXT4_EXT_INIT_MAX_LEN;
		bool right = !left && lblk + n == s + len && next && !extent_unwritten(next) &&
			     le32_to_cpu(next->ee_block) == s + len &&
			     pstart + len == extent_start(next) &&
			     ext4_ext_get_actual_len(next) + n <= EXT4_EXT_INIT_MAX_LEN;
		if (left || right) {
			err = ext4_ext_get_access(h, i, path, depth);
			if (!err && left) {
				set_extent_len(prev, ext4_ext_get_actual_len(prev) + n, false);
				ex->ee_block = cpu_to_le32(s + n);
				set_extent_start(ex, pstart + n);
				set_extent_len(ex, len - n, true);
			} else if (!err) {
				set_extent_len(ex, len - n, true);
				next->ee_block = cpu_to_le32(lblk);
				set_extent_start(next, pblk);
				set_extent_len(next, ext4_ext_get_actual_len(next) + n, false);
			}
			if (!err)
				err = ext4_ext_dirty(h, i, path, depth);
			ext4_ext_put_path(path);
			if (err)
				return err;
			ext4_es_store_extent(i, lblk, n, pblk, ES_WRITTEN, false);
			return int(n);
		}
	}
	/* The range split off and converted: the request, grown over zeroed neighbours. */
	u32 zb = lblk, zn = n;
	if (u64(s) + len <= eof && max_zeroout && len - (lblk - s) > n) {
		u32 avail = len - (lblk - s);
		err = 0;
		if (avail <= max_zeroout) {
			ext4_disk_extent tail = piece_of(lblk + n, pblk + n, avail - n);
			err = ext4_ext_zero_blocks(i, &tail);
			if (!err)
				zn = avail;
		}
		ext4_disk_extent head = piece_of(s, pstart, lblk - s);
		if (!err && lblk > s && (lblk - s) + zn < max_zeroout &&
		    !ext4_ext_zero_blocks(i, &head)) {
			zb = s;
			zn += lblk - s;
		}
	}
	ext4_map_request split = {};
	split.m_lblk = zb;
	split.m_len = zn;
	if (zb != lblk) {
		path = ext4_find_extent(i, zb, path, EXT4_EX_NOCACHE);
		if (is_error_ptr(path))
			return int(ptr_error(path));
	}
	path = ext4_split_convert_extents(h, i, &split, path,
					  (flags & ~EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) |
					      EXT4_GET_BLOCKS_CONVERT |
					      EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_ext_put_path(path);
	return int(n);
}

} // namespace

extern "C" {

u32 ext4_swap_extents(jbd2_journal_handle *h, inode *i1, inode *i2, u32 b1, u32 b2, u32 count,
		      bool mark_unwritten, int *out_err)
{
	*out_err = 0;
	ext4_es_drop_range(i1, b1, count);
	ext4_es_drop_range(i2, b2, count);
	u32 swapped = 0;
	int err = 0;
	while (count && !err) {
		extent_path *p1 = ext4_find_extent(i1, b1, nullptr, EXT4_EX_NOCACHE);
		if (is_error_ptr(p1)) {
			err = int(ptr_error(p1));
			break;
		}
		extent_path *p2 = ext4_find_extent(i2, b2, nullptr, EXT4_EX_NOCACHE);
		if (is_error_ptr(p2)) {
			ext4_ext_put_path(p1);
			err = int(ptr_error(p2));
			break;
		}
		int d1 = p1[0].p_level, d2 = p2[0].p_level;
		ext4_disk_extent *e1 = p1[d1].p_ext, *e2 = p2[d2].p_ext;
		if (!e1 || !e2) {
			ext4_ext_put_path(p1);
			ext4_ext_put_path(p2);
			break;
		}
		u32 s1 = le32_to_cpu(e1->ee_block), l1 = ext4_ext_get_actual_len(e1);
		u32 s2 = le32_to_cpu(e2->ee_block), l2 = ext4_ext_get_actual_len(e2);
		bool hole1 = b1 < s1 || u64(b1) >= u64(s1) + l1;
		bool hole2 = b2 < s2 || u64(b2) >= u64(s2) + l2;
		if (hole1 || hole2) {
			/* Holes on either side are skipped together, uncounted. */
			u32 n1 = !hole1 ? b1 : s1 > b1 ? s1 : ext4_ext_next_mapped_block(p1);
			u32 n2 = !hole2 ? b2 : s2 > b2 ? s2 : ext4_ext_next_mapped_block(p2);
			ext4_ext_put_path(p1);
			ext4_ext_put_path(p2);
			if (n1 == 0xFFFFFFFFu || n2 == 0xFFFFFFFFu)
				break;
			u32 skip = min(max(n1 - b1, n2 - b2), count);
			b1 += skip;
			b2 += skip;
			count -= skip;
			continue;
		}
		/* Both extents are cut to start at the blocks and to end together. */
		u32 len = min(count, min(s1 + l1 - b1, s2 + l2 - b2));
		int cut = 0;
		if (s1 < b1)
			cut = 1, err = ext4_split_extent_at_block(h, i1, b1);
		else if (s2 < b2)
			cut = 1, err = ext4_split_extent_at_block(h, i2, b2);
		else if (l1 > len)
			cut = 1, err = ext4_split_extent_at_block(h, i1, b1 + len);
		else if (l2 > len)
			cut = 1, err = ext4_split_extent_at_block(h, i2, b2 + len);
		if (cut) {
			ext4_ext_put_path(p1);
			ext4_ext_put_path(p2);
			continue;
		}
		bool unwritten1 = extent_unwritten(e1);
		bool unwritten2 = mark_unwritten;
		err = ext4_ext_get_access(h, i1, p1, d1);
		if (!err)
			err = ext4_ext_get_access(h, i2, p2, d2);
		if (!err) {
			u64 q1 = extent_start(e1), q2 = extent_start(e2);
			set_extent_start(e1, q2);
			set_extent_start(e2, q1);
			set_extent_len(e1, len, unwritten1);
			set_extent_len(e2, len, unwritten2);
			err = ext4_ext_dirty(h, i2, p2, d2);
			if (!err)
				err = ext4_ext_dirty(h, i1, p1, d1);
		}
		ext4_ext_put_path(p1);
		ext4_ext_put_path(p2);
		/* Each joins its neighbours where it now continues them. */
		if (!err)
			err = set_extent_state(h, i2, b2, unwritten2);
		if (!err)
			err = set_extent_state(h, i1, b1, unwritten1);
		if (err)
			break;
		b1 += len;
		b2 += len;
		count -= len;
		swapped += len;
	}
	*out_err = err;
	return swapped;
}

int ext4_convert_unwritten_extents(jbd2_journal_handle *h, inode *i, s64 offset, s64 len,
				   u32 *converted)
{
	u32 bits = i->blkbits;
	u32 first = u32(u64(offset) >> bits);
	u64 end = min<u64>((u64(offset) + u64(len) + (1u << bits) - 1) >> bits, 0xFFFFFFFFull);
	u32 count = end > first ? u32(end - first) : 0;
	u32 done = 0;
	int err = 0;
	while (count) {
		jbd2_journal_handle *own = nullptr;
		if (!h) {
			own = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS,
						 int(ext4_credits_for_chunk(i, count)));
			if (is_error_ptr(own)) {
				err = int(ptr_error(own));
				break;
			}
		}
		ext4_map_request map = {};
		map.m_lblk = first;
		map.m_len = count;
		int ret = ext4_map_blocks(own ? own : h, i, &map, EXT4_GET_BLOCKS_IO_CONVERT_EXT);
		if (ret <= 0) {
			ext4_warning(i->sb,
				     "inode #%llu: block %u: len %u: ext4_map_blocks returned %d",
				     (unsigned long long)i->ino, first, count, ret);
			if (!ret)
				ret = -EINVAL;
		} else {
			done += u32(ret);
		}
		err = ext4_mark_inode_dirty(own ? own : h, i);
		if (own) {
			int err2 = ext4_journal_stop(own);
			if (!err)
				err = err2;
		}
		if (ret < 0)
			err = ret;
		if (err)
			break;
		first += u32(ret);
		count -= min(count, u32(ret));
	}
	if (converted)
		*converted = done;
	return err;
}

int ext4_ext_replay_update_ex(jbd2_journal_handle *h, inode *i, u32 start, u32 len, u64 pblk,
			      bool unwritten)
{
	TRY(ext4_split_extent_at_block(h, i, start));
	if (u64(start) + len < 0xFFFFFFFFull)
		TRY(ext4_split_extent_at_block(h, i, start + len));
	int depth;
	ext4_disk_extent *ex;
	extent_path *path = lookup_extent(i, start, &depth, &ex);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	int err = 0;
	if (!ex || le32_to_cpu(ex->ee_block) != start) {
		WARN_ON_ONCE(1);
		err = -EFSCORRUPTED;
	}
	if (!err)
		err = ext4_ext_get_access(h, i, path, depth);
	if (!err) {
		set_extent_start(ex, pblk);
		set_extent_len(ex, ext4_ext_get_actual_len(ex), unwritten);
		err = ext4_ext_dirty(h, i, path, depth);
	}
	ext4_ext_put_path(path);
	ext4_es_drop_range(i, start, len);
	return err ? err : ext4_mark_inode_dirty(h, i);
}

int ext4_ext_replay_shrink_inode(jbd2_journal_handle *h, inode *i, u32 end)
{
	for (u32 cur = 0; cur < end;) {
		int depth;
		ext4_disk_extent *ex;
		extent_path *path = lookup_extent(i, cur, &depth, &ex);
		if (is_error_ptr(path))
			return int(ptr_error(path));
		if (!ex) {
			ext4_ext_put_path(path);
			break;
		}
		int err = ext4_ext_get_access(h, i, path, depth);
		if (!err) {
			/* The leaf as merged is written before the tree may move up. */
			auto *first = first_entry<ext4_disk_extent>(path[depth].p_hdr);
			if (ex > first && ext4_ext_try_to_merge_right(i, path[depth].p_hdr, ex - 1))
				ex--;
			else
				(void)ext4_ext_try_to_merge_right(i, path[depth].p_hdr, ex);
			u64 next = u64(le32_to_cpu(ex->ee_block)) + ext4_ext_get_actual_len(ex);
			err = ext4_ext_dirty(h, i, path, depth);
			if (!err)
				err = ext4_ext_try_to_merge_up(h, i, path);
			cur = next > cur ? u32(min<u64>(next, 0xFFFFFFFFu)) : cur + 1;
		}
		ext4_ext_put_path(path);
		if (err < 0)
			return err;
		TRY(ext4_mark_inode_dirty(h, i));
	}
	return ext4_mark_inode_dirty(h, i);
}

} // extern "C"

namespace
{

void count_replayed_block(void *arg, u64, u32 len, bool)
{
	*static_cast<u64 *>(arg) += len;
}

struct replay_freeing {
	super_block *sb;
	u32 ino;
	int err;
};

void free_replayed_block(void *arg, u64 pblk, u32 len, bool)
{
	auto *f = static_cast<replay_freeing *>(arg);
	ext4_mb_mark_bb(f->sb, pblk, len, false);
	if (!f->err)
		f->err = ext4_fc_replay_note_region(f->sb, f->ino, 0, pblk, len, true);
}

} // namespace

extern "C" {

int ext4_ext_replay_set_iblocks(jbd2_journal_handle *h, inode *i)
{
	u64 blocks = 0;
	TRY(ext4_ext_walk_blocks(i, count_replayed_block, &blocks));
	i->blocks = blocks << (i->sb->blocksize_bits - 9);
	return ext4_mark_inode_dirty(h, i);
}

int ext4_ext_replay_free_blocks(inode *i)
{
	if (ext4_has_inline_data(i) || !(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
		return 0;
	replay_freeing f = {i->sb, u32(i->ino), 0};
	TRY(ext4_ext_walk_blocks(i, free_replayed_block, &f));
	return f.err;
}

int ext4_ext_zero_blocks(inode *i, const ext4_disk_extent *ex)
{
	return ext4_zero_device_blocks(i, extent_start(ex), ext4_ext_get_actual_len(ex));
}

int ext4_zero_device_blocks(inode *i, u64 pblk, u32 count)
{
	if (EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL)
		return -EOPNOTSUPP;
	if (!count)
		return 0;
	u32 shift = i->sb->blocksize_bits - 9;
	int err =
	    blkdev_issue_zeroout(i->sb->bdev, pblk << shift, u64(count) << shift, GFP_NOFS, 0);
	return err > 0 ? 0 : err;
}

namespace
{

/* A request met unwritten blocks (ret of them from m_lblk): data on disk converts exactly its
 * range, a repeated preallocation keeps it, a write converts its part. */
int ext4_ext_handle_unwritten_extents(jbd2_journal_handle *h, inode *i, ext4_map_request *map,
				      unsigned flags, u32 want, int ret)
{
	flags |= EXT4_GET_BLOCKS_METADATA_NOFAIL;
	if (flags & EXT4_GET_BLOCKS_CONVERT)
		return convert_exact(h, i, map, flags);
	if (flags & EXT4_GET_BLOCKS_UNWRIT) {
		map->m_flags = EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN;
		return ret;
	}
	ret = ext4_ext_convert_to_initialized(h, i, map, flags);
	if (ret == 0) {
		ext4_error_inode(i, 0, "unexpected allocated == 0, m_len = %u", want);
		return -EFSCORRUPTED;
	}
	return ret;
}

} // namespace

int ext4_ext_map_create(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags)
{
	u32 want = map->m_len;
	int ret = ext4_ext_map_blocks(i, map);
	if (ret < 0)
		return ret;
	if (ret > 0) {
		map->m_flags &= ~EXT4_MAP_LAST_IN_LEAF;
		if (map->m_flags & EXT4_MAP_MAPPED) {
			if (!(flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN))
				return ret;
			return convert_exact(h, i, map, flags);
		}
		return ext4_ext_handle_unwritten_extents(h, i, map, flags, want, ret);
	}
	bool unwritten = flags & EXT4_GET_BLOCKS_UNWRIT;
	/* Longest extents: 32768 written blocks, 32767 unwritten ones. */
	map->m_len = min(map->m_len, unwritten ? EXT4_EXT_INIT_MAX_LEN - 1 : EXT4_EXT_INIT_MAX_LEN);
	/* A hole of m_len blocks: allocate near the extent before it. */
	extent_path *path = ext4_find_extent(i, map->m_lblk, nullptr, EXT4_EX_NOCACHE);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	ext4_disk_extent *ex = path[path[0].p_level].p_ext;
	const u32 bits = EXT4_SB(i->sb)->cluster_bits, mask = (1u << bits) - 1;
	u32 next = ext4_ext_next_mapped_block(path);
	if (ex && le32_to_cpu(ex->ee_block) > map->m_lblk)
		next = le32_to_cpu(ex->ee_block);
	if (bits) {
		/* A cluster that an extent already holds takes the block without allocating. */
		u64 shared = 0;
		u32 n = 0;
		bool found =
		    ex && (map->m_lblk & mask) &&
		    ext4_ext_implied_cluster(i, ex, map->m_lblk, map->m_len, next, &shared, &n);
		if (!found && next != 0xFFFFFFFFu && (next >> bits) == (map->m_lblk >> bits)) {
			extent_path *right = ext4_find_extent(i, next, nullptr, EXT4_EX_NOCACHE);
			if (is_error_ptr(right)) {
				ext4_ext_put_path(path);
				return int(ptr_error(right));
			}
			if (ext4_disk_extent *rx = right[right[0].p_level].p_ext)
				found = ext4_ext_implied_cluster(i, rx, map->m_lblk, map->m_len,
								 next, &shared, &n);
			ext4_ext_put_path(right);
		}
		if (found) {
			ext4_ext_put_path(path);
			int err = insert_new_extent(h, i, map->m_lblk, shared, n, unwritten, flags);
			if (err)
				return err;
			if (root_header(i)->eh_depth.raw)
				TRY(ext4_mark_inode_dirty(h, i));
			ext4_es_store_extent(i, map->m_lblk, n, shared,
					     unwritten ? ES_UNWRITTEN : ES_WRITTEN, false);
			map->m_pblk = shared;
			map->m_len = n;
			map->m_flags =
			    EXT4_MAP_MAPPED | EXT4_MAP_NEW | (unwritten ? EXT4_MAP_UNWRITTEN : 0);
			return int(n);
		}
		/* The cluster of the next extent is its own: the new run stops before it. */
		if (next != 0xFFFFFFFFu) {
			u32 limit = next & ~mask;
			if (limit > map->m_lblk && u64(map->m_lblk) + map->m_len > limit)
				map->m_len = limit - map->m_lblk;
		}
	}
	ext4_alloc_request ar = {};
	/* The extent before the hole, for the goal's normalisation. */
	ar.lleft = map->m_lblk;
	int left = ext4_ext_search_left(i, path, &ar.lleft, &ar.pleft);
	if (left < 0) {
		ext4_ext_put_path(path);
		return left;
	}
	if (!left)
		ar.lleft = 0;
	/* And the one after it: the allocation does not reach into it. */
	ar.lright = map->m_lblk;
	int right =
	    ext4_ext_search_right(i, path, &ar.lright, &ar.pright, nullptr, EXT4_EX_NOCACHE);
	if (right < 0) {
		ext4_ext_put_path(path);
		return right;
	}
	if (!right)
		ar.lright = 0;
	u64 goal = ext4_ext_goal_near(i, path, map->m_lblk);
	ext4_ext_put_path(path);
	/* Whole clusters are allocated: the run starts at its block's place in the first one. */
	u32 offset = map->m_lblk & mask;
	ar.inode = i;
	ar.len = u32((u64(offset) + map->m_len + mask) >> bits);
	ar.logical = map->m_lblk - offset;
	ar.goal = goal > offset ? goal - offset : goal;
	ar.flags = (mode_is_reg(i->mode) ? ALLOC_HINT_DATA : 0) |
		   (EXT4_I(i)->i_delalloc_mapping ? ALLOC_DELALLOC_RESERVED : 0) |
		   ((flags & EXT4_GET_BLOCKS_NO_NORMALIZE) ? ALLOC_HINT_NO_PREALLOC : 0) |
		   ((flags & EXT4_GET_BLOCKS_METADATA_NOFAIL) ? ALLOC_USE_RESERVED : 0);
	int err;
	u64 first = ext4_mb_allocate(h, &ar, &err);
	if (!first)
		return err;
	u32 clusters = ar.len;
	u32 blocks = u32(min<u64>((u64(clusters) << bits) - offset, map->m_len));
	u64 pblk = first + offset;
	/* Counted before the insertion, so that logging a root in the inode logs the count too:
	 * a write whose size needs no update (into a hole, or write-back below a size set by
	 * truncation) logs the inode nowhere else. A deeper tree logs it here. */
	u64 sectors = u64(clusters) << (bits + i->sb->blocksize_bits - 9);
	i->blocks += sectors;
	err = insert_new_extent(h, i, map->m_lblk, pblk, blocks, unwritten, flags);
	if (err) {
		/* No room or quota for the tree: the clusters, never used, go back with the usage
		 * counted above (for a delayed run too: its usage was counted here, not when its
		 * reservation is used). Any other failure leaves them: the volume is reported
		 * inconsistent already. */
		if (err == -ENOSPC || err == -EDQUOT) {
			ext4_discard_preallocations(i);
			(void)ext4_free_blocks(h, i, nullptr, first, clusters << bits, 0);
		}
		return err;
	}
	if (root_header(i)->eh_depth.raw)
		TRY(ext4_mark_inode_dirty(h, i));
	ext4_es_store_extent(i, map->m_lblk, blocks, pblk, unwritten ? ES_UNWRITTEN : ES_WRITTEN,
			     false);
	map->m_pblk = pblk;
	map->m_len = blocks;
	map->m_flags = EXT4_MAP_MAPPED | EXT4_MAP_NEW | (unwritten ? EXT4_MAP_UNWRITTEN : 0);
	return int(blocks);
}

} // extern "C"
