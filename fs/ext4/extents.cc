/*
 * Extent trees: node validation (header, entries, tail checksum), reading
 * non-root nodes, the lookup from the root in the inode down to the leaf
 * extent at or before a logical block, and the read-side mapping of a
 * range of file blocks through it.
 */
#include "ext4.h"

#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/slab.h>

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

int verify_node(inode *i, const char *function, unsigned line, ext4_disk_extent_header *eh,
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

buffer_head *read_node(inode *i, const ext4_disk_extent_index *ix, int depth)
{
	u64 block = index_leaf(ix);
	buffer_head *bh =
	    bdev_getblk(i->sb->bdev, block, ext4_block_size(i->sb), GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return error_ptr<buffer_head>(-ENOMEM);
	if (ext4_buffer_read_wait(bh)) {
		brelse(bh);
		return error_ptr<buffer_head>(-EIO);
	}
	if (buffer_test(bh, BH_ext4_verified))
		return bh;
	int err = verify_node(i, "ext4_ext_read_node", __LINE__,
			      reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr), depth, block,
			      le32_to_cpu(ix->ei_block));
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	buffer_set(bh, BH_ext4_verified);
	return bh;
}

void put_path(extent_path *path)
{
	if (is_error_or_null(path))
		return;
	for (int k = 0; k <= path[0].p_level; k++) {
		brelse(path[k].p_buf);
		path[k].p_buf = nullptr;
	}
	kfree(path);
}

extent_path *find_extent(inode *i, u32 block)
{
	ext4_disk_extent_header *eh = root_header(i);
	int depth = le16_to_cpu(eh->eh_depth);
	if (depth > EXT4_EXT_MAX_DEPTH) {
		ext4_error_inode(i, 0, "inode has invalid extent depth: %d", depth);
		return error_ptr<extent_path>(-EUCLEAN);
	}
	auto *path =
	    static_cast<extent_path *>(kcalloc(u32(depth + 2), sizeof(extent_path), GFP_NOFS));
	if (!path)
		return error_ptr<extent_path>(-ENOMEM);
	path[0].p_capacity = u16(depth + 1);
	path[0].p_level = u16(depth);
	path[0].p_hdr = eh;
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
		buffer_head *bh = read_node(i, l - 1, depth - k - 1);
		if (is_error_ptr(bh)) {
			path[0].p_level = u16(k);
			put_path(path);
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

/* The first block after the path's position that another extent starts, or 0xFFFFFFFF. */
u32 next_mapped_block(extent_path *path)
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

} // namespace

extern "C" {

int ext4_ext_verify_node(inode *i, const ext4_disk_extent_header *eh, int depth, u32 max, u64 pblk)
{
	(void)max;
	return verify_node(i, "ext4_ext_verify_node", __LINE__,
			   const_cast<ext4_disk_extent_header *>(eh), depth, pblk,
			   eh->eh_entries.raw
			       ? le32_to_cpu(first_entry<ext4_disk_extent>(
						 const_cast<ext4_disk_extent_header *>(eh))
						 ->ee_block)
			       : 0);
}

int ext4_ext_check_inode(inode *i)
{
	ext4_disk_extent_header *eh = root_header(i);
	return verify_node(i, "ext4_ext_check_inode", __LINE__, eh, le16_to_cpu(eh->eh_depth), 0,
			   0);
}

int ext4_ext_map_blocks(inode *i, ext4_map_request *map)
{
	extent_path *path = find_extent(i, map->m_lblk);
	if (is_error_ptr(path))
		return int(ptr_error(path));
	int depth = path[0].p_level;
	ext4_disk_extent *ex = path[depth].p_ext;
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
			put_path(path);
			return ret;
		}
	}
	/* A hole: up to the next extent. */
	u32 next = next_mapped_block(path);
	if (ex && le32_to_cpu(ex->ee_block) > map->m_lblk)
		next = le32_to_cpu(ex->ee_block);
	u64 hole = u64(next) - map->m_lblk;
	if (next <= map->m_lblk)
		hole = 1;
	map->m_len = u32(min<u64>(map->m_len, hole));
	map->m_pblk = 0;
	put_path(path);
	return 0;
}

} // extern "C"
