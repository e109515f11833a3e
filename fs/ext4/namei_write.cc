/*
 * ext4 directory additions under a journal handle: a name added to the
 * first leaf block with room or to a new block appended to the directory,
 * and the create, mkdir, symlink and link operations built on it (a new
 * inode; for a directory its first block with "." and ".."; for a link of
 * 60 bytes or more a block holding the target); removing a name (unlink,
 * rmdir) and rename (replacing a target, moving a directory's ".."). An
 * inode whose last name goes is freed at its eviction. A one-block
 * directory that fills becomes indexed, and a full leaf of an indexed one
 * splits by hash; a full index node does not split yet.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/bitmap.h>
#include <norva/dcache.h>
#include <norva/slab.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_attr.h>
#include <norva/kernel.h>
#include <norva/file.h>
#include <norva/libfs.h>
#include <norva/open.h>
#include <norva/string.h>

namespace
{

/* Link count of a directory or file at which new links are refused. */
constexpr u32 EXT4_LINK_MAX = 65000;

/* Blocks a name addition or a new inode may touch, beyond a data block's mapping. */
int create_credits(inode *dir)
{
	return int(ext4_credits_for_write_chunk(dir, 1)) + 8;
}

u32 leaf_area(inode *dir)
{
	u32 size = ext4_block_size(dir->sb);
	return ext4_has_metadata_csum(EXT4_SB(dir->sb)) ? size - EXT4_DIRENT_TAIL_SIZE : size;
}

void touch_dir(inode *dir)
{
	timespec64 now = current_time(dir);
	dir->mtime_sec = dir->ctime_sec = now.tv_sec;
	dir->mtime_nsec = dir->ctime_nsec = u32(now.tv_nsec);
}

/* An indexed directory on a volume with the index feature. */
bool dir_indexed(inode *dir)
{
	return ext4_has_compat(EXT4_SB(dir->sb), EXT4_COMPAT_DIR_INDEX) &&
	       (EXT4_I(dir)->i_flags & EXT4_INDEX_FL);
}

/*
 * A directory's link count grows by a subdirectory; past 65000 (or from 1, "not counted") an
 * indexed directory stores 1, so that it may hold any number of subdirectories.
 */
void ext4_dir_nlink_inc(inode *dir)
{
	inc_nlink(dir);
	if (dir_indexed(dir) && (dir->nlink > EXT4_LINK_MAX || dir->nlink == 2))
		set_nlink(dir, 1);
}

/* The count shrinks by a subdirectory, except a directory's 2 and an uncounted 1. */
void ext4_dir_nlink_dec(inode *dir)
{
	if (!mode_is_dir(dir->mode) || dir->nlink > 2)
		drop_nlink(dir);
}

/* Whether dir may take one more subdirectory. */
bool dir_link_room(inode *dir)
{
	return dir->nlink < EXT4_LINK_MAX ||
	       (ext4_has_ro_compat(EXT4_SB(dir->sb), EXT4_RO_COMPAT_DIR_NLINK) && dir_indexed(dir));
}

/* Block lblk of i allocated and zeroed under create access, returned locked. */
buffer_head *new_zeroed_block(jbd2_journal_handle *h, inode *i, u32 lblk)
{
	buffer_head *bh = ext4_getblk(h, i, lblk, EXT4_GET_BLOCKS_CREATE);
	if (is_error_ptr(bh))
		return bh;
	buffer_lock(bh);
	int err = ext4_journal_get_create_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		unlock_buffer(bh);
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	memset(bh->b_addr, 0, ext4_block_size(i->sb));
	buffer_set(bh, BH_uptodate);
	return bh;
}

} // namespace

extern "C" {

/* Without the index feature a directory loses its index flag at each change. */
void ext4_dx_flag_refresh(inode *dir)
{
	if (!ext4_has_compat(EXT4_SB(dir->sb), EXT4_COMPAT_DIR_INDEX))
		EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
}

int ext4_handle_dirty_dirblock(jbd2_journal_handle *h, inode *dir, buffer_head *bh)
{
	(void)ext4_dirblock_csum_set(dir, bh->b_addr);
	int err = ext4_handle_dirty_metadata(h, dir, bh);
	if (err)
		ext4_std_error(dir->sb, err);
	return err;
}

int ext4_handle_dirty_dx_node(jbd2_journal_handle *h, inode *dir, buffer_head *bh)
{
	(void)ext4_dx_csum_set(dir, bh->b_addr);
	int err = ext4_handle_dirty_metadata(h, dir, bh);
	if (err)
		ext4_std_error(dir->sb, err);
	return err;
}

/*
 * The directory's next block, appended zeroed (returned locked, under create access); the
 * size follows it. Refused past the "max_dir_size_kb" limit and when the block is mapped.
 */
buffer_head *ext4_append(jbd2_journal_handle *h, inode *dir, u32 *block)
{
	u32 limit_kb = EXT4_SB(dir->sb)->max_dir_size_kb;
	if ((limit_kb && u64(dir->size) >> 10 >= limit_kb) ||
	    dir->size >> dir->blkbits >= 0xFFFFFFFFll)
		return error_ptr<buffer_head>(-ENOSPC);
	*block = u32(dir->size >> dir->blkbits);
	ext4_map_request map = {};
	map.m_lblk = *block;
	map.m_len = 1;
	int r = ext4_map_blocks(nullptr, dir, &map, 0);
	if (r < 0)
		return error_ptr<buffer_head>(r);
	if (r > 0) {
		ext4_error_inode(dir, 0, "Logical block already allocated");
		return error_ptr<buffer_head>(-EFSCORRUPTED);
	}
	buffer_head *bh = new_zeroed_block(h, dir, *block);
	if (is_error_ptr(bh)) {
		ext4_std_error(dir->sb, int(ptr_error(bh)));
		return bh;
	}
	dir->size += ext4_block_size(dir->sb);
	EXT4_I(dir)->i_disksize = u64(dir->size);
	int err = ext4_mark_inode_dirty(h, dir);
	if (err) {
		unlock_buffer(bh);
		brelse(bh);
		ext4_std_error(dir->sb, err);
		return error_ptr<buffer_head>(err);
	}
	return bh;
}

/*
 * Adds name -> i to the block bh (de: the record chosen for it, or none to look for room):
 * journalled, the directory's times and change counter moved. -ENOSPC when the block is full.
 */
int add_dirent_to_buf(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i,
		      ext4_disk_dirent *de, buffer_head *bh, const ext4_dx_hash_info *hinfo)
{
	if (!de)
		TRY(ext4_find_dest_de(dir, bh, bh->b_addr, leaf_area(dir), name->name, name->len,
				      &de));
	int err = ext4_journal_get_write_access(h, dir->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		ext4_std_error(dir->sb, err);
		return err;
	}
	ext4_dirent_fill(dir, i, de, name->name, name->len, hinfo);
	touch_dir(dir);
	ext4_dx_flag_refresh(dir);
	dir->version++;
	int err2 = ext4_mark_inode_dirty(h, dir);
	err = ext4_handle_dirty_dirblock(h, dir, bh);
	return err ? err : err2;
}

} // extern "C"

namespace
{

/* A new leaf block at the directory's end holding only the name. */
int append_leaf(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i)
{
	u32 size = ext4_block_size(dir->sb);
	u32 block;
	buffer_head *bh = ext4_append(h, dir, &block);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	auto *de = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr);
	de->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(leaf_area(dir), size)));
	ext4_dirent_fill(dir, i, de, name->name, name->len, nullptr);
	if (ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		ext4_dirblock_tail_init(bh->b_addr, size);
	unlock_buffer(bh);
	int err = ext4_handle_dirty_dirblock(h, dir, bh);
	brelse(bh);
	return err;
}

/*
 * A full leaf of an indexed directory split by hash into a new block: its
 * index entry goes after the frame's, and the name into the half its hash
 * falls in. An index node with no room left is not split yet (-ENOSPC).
 */
int split_and_add(jbd2_journal_handle *h, inode *dir, ext4_dx_frame *frame, buffer_head *bh,
		  const hashed_name *name, inode *i, const ext4_dx_hash_info *hinfo)
{
	auto *cl = reinterpret_cast<ext4_disk_dx_countlimit *>(frame->entries);
	if (le16_to_cpu(cl->count) >= le16_to_cpu(cl->limit)) {
		ext4_warning_inode(dir, "Directory index full!");
		return -ENOSPC;
	}
	TRY(ext4_journal_get_write_access(h, dir->sb, frame->bh, EXT4_TRIGGER_NONE));
	u32 block;
	buffer_head *nb = ext4_append(h, dir, &block);
	if (is_error_ptr(nb))
		return int(ptr_error(nb));
	u32 split_hash;
	int err = ext4_dx_split_leaf(dir, bh, bh->b_addr, nb->b_addr, hinfo, &split_hash);
	unlock_buffer(nb);
	if (!err) {
		dx_insert_block(frame, split_hash, block);
		err = ext4_handle_dirty_dx_node(h, dir, frame->bh);
	}
	if (!err) {
		bool upper = hinfo->hash >= (split_hash & ~1u);
		err = add_dirent_to_buf(h, name, dir, i, nullptr, upper ? nb : bh, hinfo);
		int err2 = ext4_handle_dirty_dirblock(h, dir, upper ? bh : nb);
		if (!err)
			err = err2;
	}
	brelse(nb);
	return err;
}

ext4_disk_dx_countlimit *countlimit(ext4_disk_dx_entry *entries)
{
	return reinterpret_cast<ext4_disk_dx_countlimit *>(entries);
}

bool index_full(const ext4_dx_frame *f)
{
	auto *cl = reinterpret_cast<const ext4_disk_dx_countlimit *>(f->entries);
	return le16_to_cpu(cl->count) >= le16_to_cpu(cl->limit);
}

/*
 * Room in the full index block of a descent (frame, the last of frames): the
 * nearest index block above with room splits its full child in two, or, with
 * the root full, the root's entries move down into a new node (one level
 * more). 1: the descent must be probed again; 0: frame now has room.
 */
int grow_index(jbd2_journal_handle *h, inode *dir, ext4_dx_frame *frames, ext4_dx_frame *frame)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	ext4_dx_frame *f = frame;
	bool again = false;
	while (f > frames && index_full(f - 1)) {
		f--;
		again = true;
	}
	u32 levels = u32(frame - frames) + 1;
	u32 max_levels = ext4_has_incompat(s, EXT4_INCOMPAT_LARGEDIR) ? 3 : 2;
	if (f == frames && levels >= max_levels) {
		ext4_warning(dir->sb, "Directory (ino: %llu) index full, reach max htree level :%d",
			     (unsigned long long)dir->ino, int(levels));
		if (max_levels < 3)
			ext4_warning(dir->sb,
				     "Large directory feature is not enabled on this filesystem");
		return -ENOSPC;
	}
	u32 size = ext4_block_size(dir->sb);
	u32 block;
	buffer_head *nb = ext4_append(h, dir, &block);
	if (is_error_ptr(nb))
		return int(ptr_error(nb));
	/* To readers without the index a node is one free record over the block. */
	reinterpret_cast<ext4_disk_dirent *>(nb->b_addr)->rec_len =
	    cpu_to_le16(u16(ext4_dirent_len_encode(size, size)));
	auto *node = reinterpret_cast<ext4_disk_dx_entry *>(nb->b_addr + EXT4_DX_NODE_ENTRIES);
	u16 node_limit = u16(ext4_dx_node_limit(dir));
	int err = ext4_journal_get_write_access(h, dir->sb, f->bh, EXT4_TRIGGER_NONE);
	if (!err && f > frames)
		err = ext4_journal_get_write_access(h, dir->sb, (f - 1)->bh, EXT4_TRIGGER_NONE);
	if (err) {
		unlock_buffer(nb);
		brelse(nb);
		return err;
	}
	if (f > frames) {
		/* A node splits: its upper half moves to the new node, named in the parent. */
		u32 count = le16_to_cpu(countlimit(f->entries)->count), keep = count / 2;
		u32 hash = le32_to_cpu(f->entries[keep].hash);
		memcpy(node, f->entries + keep, (count - keep) * sizeof(*node));
		countlimit(node)->limit = cpu_to_le16(node_limit);
		countlimit(node)->count = cpu_to_le16(u16(count - keep));
		countlimit(f->entries)->count = cpu_to_le16(u16(keep));
		unlock_buffer(nb);
		dx_insert_block(f - 1, hash, block);
		err = ext4_handle_dirty_dx_node(h, dir, nb);
		if (!err)
			err = ext4_handle_dirty_dx_node(h, dir, (f - 1)->bh);
		if (!err)
			err = ext4_handle_dirty_dx_node(h, dir, f->bh);
		if (!err && !again && f->at >= f->entries + keep) {
			/* The descent's entry moved: the frame follows it. */
			f->at = node + (f->at - (f->entries + keep));
			f->entries = node;
			brelse(f->bh);
			f->bh = nb;
			return 0;
		}
		brelse(nb);
		return err ? err : again ? 1 : 0;
	}
	/* The root is full: all its entries move down one level; it keeps one, the new node. */
	u32 count = le16_to_cpu(countlimit(f->entries)->count);
	memcpy(node, f->entries, count * sizeof(*node));
	countlimit(node)->limit = cpu_to_le16(node_limit);
	unlock_buffer(nb);
	countlimit(f->entries)->count = cpu_to_le16(1);
	f->entries[0].block = cpu_to_le32(block);
	reinterpret_cast<ext4_disk_dx_root *>(f->bh->b_addr)->info.indirect_levels++;
	err = ext4_handle_dirty_dx_node(h, dir, f->bh);
	if (!err)
		err = ext4_handle_dirty_dx_node(h, dir, nb);
	brelse(nb);
	return err ? err : 1;
}

/*
 * Adds to an indexed directory: the leaf the name's hash falls in, split when full; a full
 * index block on the way is split, or the tree grows a level, first.
 */
int ext4_dx_add_entry(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i)
{
	for (;;) {
		ext4_dx_frame frames[EXT4_DX_MAX_FRAMES], *frame;
		ext4_dx_hash_info hinfo = {};
		TRY(dx_probe(name->name, name->len, dir, &hinfo, frames, &frame));
		buffer_head *bh = ext4_dirblock_read(
		    dir, le32_to_cpu(frame->at->block) & 0x0FFFFFFFu, dirblock_htree_leaf);
		int err = 0;
		if (is_error_or_null(bh))
			err = bh ? int(ptr_error(bh)) : -EUCLEAN;
		if (!err)
			err = add_dirent_to_buf(h, name, dir, i, nullptr, bh, &hinfo);
		if (err == -ENOSPC) {
			int r = index_full(frame) ? grow_index(h, dir, frames, frame) : 0;
			if (r == 1) {
				brelse(bh);
				dx_release(frames);
				continue;
			}
			err = r < 0 ? r : split_and_add(h, dir, frame, bh, name, i, &hinfo);
		}
		if (!is_error_or_null(bh))
			brelse(bh);
		dx_release(frames);
		return err;
	}
}

/*
 * A one-block directory whose block is full becomes indexed: block 0 keeps
 * "." and ".." and takes the index root; its other names move to a new
 * block 1, which is then split by hash as any full leaf is.
 */
int make_indexed_dir(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i,
		     buffer_head *root)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	u32 size = ext4_block_size(dir->sb), usable = leaf_area(dir);
	int err = ext4_check_dx_root(dir, root->b_addr);
	if (!err)
		err = ext4_journal_get_write_access(h, dir->sb, root, EXT4_TRIGGER_NONE);
	u32 block;
	buffer_head *leaf = err ? nullptr : ext4_append(h, dir, &block);
	if (is_error_ptr(leaf)) {
		err = int(ptr_error(leaf));
		leaf = nullptr;
	}
	if (err)
		return err;
	/* The names after ".." move to the leaf, the last record stretched to its end. */
	char *b = root->b_addr;
	auto *dotdot = reinterpret_cast<ext4_disk_dirent *>(b + 12);
	u32 from = 12 + ext4_dirent_len_decode(le16_to_cpu(dotdot->rec_len), size);
	u32 moved = usable - from;
	memcpy(leaf->b_addr, b + from, moved);
	ext4_disk_dirent *last = nullptr;
	for (u32 at = 0; at < moved;) {
		last = reinterpret_cast<ext4_disk_dirent *>(leaf->b_addr + at);
		u32 rlen = ext4_dirent_len_decode(le16_to_cpu(last->rec_len), size);
		if (!rlen)
			break;
		at += rlen;
	}
	if (last) {
		u32 at = u32(reinterpret_cast<char *>(last) - leaf->b_addr);
		last->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(usable - at, size)));
	}
	if (ext4_has_metadata_csum(s))
		ext4_dirblock_tail_init(leaf->b_addr, size);
	unlock_buffer(leaf);
	/* The root: ".." spans the block; the info; one entry for the leaf. */
	memset(b + 24, 0, size - 24);
	dotdot->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(size - 12, size)));
	auto *root_block = reinterpret_cast<ext4_disk_dx_root *>(b);
	ext4_disk_dx_root_info *info = &root_block->info;
	info->hash_version = s->def_hash_version;
	info->info_length = 8;
	ext4_disk_dx_entry *entries = root_block->entries;
	auto *cl = reinterpret_cast<ext4_disk_dx_countlimit *>(entries);
	cl->limit = cpu_to_le16(u16(ext4_dx_root_limit(dir, 8)));
	cl->count = cpu_to_le16(1);
	entries[0].block = cpu_to_le32(block);
	EXT4_I(dir)->i_flags |= EXT4_INDEX_FL;
	ext4_dx_hash_info hinfo = {};
	ext4_dir_hash_info(dir, info->hash_version, &hinfo);
	err = __ext4fs_dirhash(dir, name->name, name->len, &hinfo);
	if (!err) {
		ext4_dx_frame frame = {root, entries, entries};
		err = split_and_add(h, dir, &frame, leaf, name, i, &hinfo);
	}
	brelse(leaf);
	return err;
}

} // namespace

extern "C" {

/*
 * Adds name -> i to dir: inline, through the index, or in the first leaf with room, else a
 * new block (a full one-block directory becomes indexed). The new inode is marked as newly
 * linked (a journal-less fsync then writes the directories above it).
 */
int __ext4_add_entry(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i)
{
	if (!name->len || name->len > EXT4_NAME_LEN)
		return -ENAMETOOLONG;
	int err = -ENOSPC;
	if (ext4_has_inline_data(dir)) {
		/* 0: not inline, or moved to a block because both inline areas were full. */
		int r = ext4_try_add_inline_entry(h, name, dir, i);
		if (r < 0)
			return r;
		if (r == 1)
			err = 0;
	}
	ext4_fs_info *s = EXT4_SB(dir->sb);
	bool indexing = ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX) &&
			!(EXT4_I(dir)->i_flags & (EXT4_CASEFOLD_FL | EXT4_ENCRYPT_FL));
	bool fell_back = false;
	if (err == -ENOSPC && (EXT4_I(dir)->i_flags & EXT4_INDEX_FL) &&
	    ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX)) {
		err = ext4_dx_add_entry(h, name, dir, i);
		if (err == EXT4_BAD_INDEX) {
			/* A damaged index: refused where checksums vouch for the blocks, else
			 * dropped and the name added linearly (the directory is not indexed again
			 * here). */
			if (ext4_has_metadata_csum(s)) {
				ext4_error_inode(dir, 0, "Directory has corrupted htree index.");
				return -EFSCORRUPTED;
			}
			EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
			fell_back = true;
			TRY(ext4_mark_inode_dirty(h, dir));
			err = -ENOSPC;
		} else if (err != -ENOSPC) {
			goto out;
		}
	} else if (err == -ENOSPC) {
		ext4_dx_flag_refresh(dir);
	}
	if (err == -ENOSPC) {
		u32 blocks = u32(dir->size >> dir->blkbits);
		for (u32 b = 0; b < blocks && err == -ENOSPC; b++) {
			buffer_head *bh = ext4_dirblock_read(dir, b, dirblock_leaf);
			if (is_error_ptr(bh))
				return int(ptr_error(bh));
			if (!bh)
				continue;
			err = add_dirent_to_buf(h, name, dir, i, nullptr, bh, nullptr);
			if (err == -ENOSPC && blocks == 1 && indexing && !fell_back)
				err = make_indexed_dir(h, name, dir, i, bh);
			brelse(bh);
		}
		if (err == -ENOSPC) {
			err = append_leaf(h, dir, name, i);
			if (!err) {
				touch_dir(dir);
				dir->version++;
				err = ext4_mark_inode_dirty(h, dir);
			}
		}
	}
out:
	if (!err)
		set_bit(EXT4_STATE_NEWENTRY_BIT, &EXT4_I(i)->i_state_flags);
	return err;
}

/* Deletes the record de of block bh (or of the inline area) from dir, journalled. */
int ext4_delete_entry(jbd2_journal_handle *h, inode *dir, ext4_disk_dirent *de, buffer_head *bh)
{
	int err = ext4_journal_get_write_access(h, dir->sb, bh, EXT4_TRIGGER_NONE);
	if (!err) {
		u32 tail = ext4_has_metadata_csum(EXT4_SB(dir->sb)) ? EXT4_DIRENT_TAIL_SIZE : 0;
		err = ext4_generic_delete_entry(dir, de, bh, bh->b_addr, ext4_block_size(dir->sb),
						tail);
	}
	if (!err)
		err = ext4_handle_dirty_dirblock(h, dir, bh);
	if (err && err != -ENOENT)
		ext4_std_error(dir->sb, err);
	return err;
}

/* Removes the record of dir named name, which must name ino; the directory is logged. */
int ext4_dir_remove_name(jbd2_journal_handle *h, inode *dir, const hashed_name *name, u64 ino)
{
	if (ext4_has_inline_data(dir)) {
		int has_inline = 0;
		int err = ext4_delete_inline_entry(h, dir, name, ino, &has_inline);
		if (has_inline) {
			if (err)
				return err;
			touch_dir(dir);
			ext4_dx_flag_refresh(dir);
			return ext4_mark_inode_dirty(h, dir);
		}
	}
	ext4_disk_dirent *de = nullptr;
	buffer_head *bh = ext4_find_entry_by_name(dir, name->name, name->len, &de, nullptr);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	if (!bh)
		return -ENOENT;
	int err = le32_to_cpu(de->inode) == ino ? ext4_delete_entry(h, dir, de, bh) : -ENOENT;
	brelse(bh);
	if (err)
		return err;
	touch_dir(dir);
	ext4_dx_flag_refresh(dir);
	return ext4_mark_inode_dirty(h, dir);
}

} // extern "C"

namespace
{

/* A new inode named d in dir: made, given its operations, named; unnamed again on failure. */
/* The handle starts inside the allocation, once a free inode is found. */
int make_named(mnt_idmap *idmap, inode *dir, dentry *d, u32 mode, jbd2_journal_handle **hp,
	       inode **out)
{
	jbd2_journal_handle *h = nullptr;
	inode *i = ext4_new_inode_start_handle(idmap, &h, dir, mode, &d->name, nullptr, EXT4_HT_DIR,
					       create_credits(dir) + 8);
	if (is_error_ptr(i)) {
		if (h)
			(void)ext4_journal_stop(h);
		return int(ptr_error(i));
	}
	*hp = h;
	*out = i;
	return 0;
}

/* Undoes a new inode that got no name: with no links, its eviction gives it back (once). */
void unmake(jbd2_journal_handle *h, inode *i)
{
	clear_nlink(i);
	(void)ext4_mark_inode_dirty(h, i);
	unlock_new_inode(i);
	iput(i);
}

/* Synchronous directories and volumes make a change's handle synchronous. */
void sync_dir_handle(jbd2_journal_handle *h, inode *dir)
{
	if (inode_needs_sync(dir))
		ext4_handle_sync(h);
}

/*
 * The name of a new non-directory added and the dentry instantiated; on failure the inode
 * loses its link and goes (at its eviction) with the handle. Stops the handle.
 */
int ext4_add_nondir(jbd2_journal_handle *h, dentry *d, inode *i)
{
	inode *dir = d->parent->d_inode;
	int err = __ext4_add_entry(h, &d->name, dir, i);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (err) {
		unmake(h, i);
		(void)ext4_journal_stop(h);
		return err;
	}
	sync_dir_handle(h, dir);
	ext4_fc_note_create(h, dir, &d->name, i);
	d_instantiate_new(d, i);
	return ext4_journal_stop(h);
}

int ext4_create(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, bool)
{
	jbd2_journal_handle *h;
	inode *i;
	TRY(make_named(idmap, dir, d, (mode & 07777) | MODE_REG, &h, &i));
	i->ops = &ext4_file_inode_operations;
	i->fops = &ext4_file_operations;
	i->data.ops = ext4_choose_mapping_ops(i);
	return ext4_add_nondir(h, d, i);
}

/* Device nodes, FIFOs and sockets: special inodes with their device number. */
int ext4_mknod(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 dev)
{
	jbd2_journal_handle *h;
	inode *i;
	TRY(make_named(idmap, dir, d, mode, &h, &i));
	init_special_inode(i, i->mode, dev);
	return ext4_add_nondir(h, d, i);
}

} // namespace

extern "C" {

/*
 * Lays out the first block of directory dir (bh, zeroed and locked): "." and ".." naming
 * parent_ino; without inline records ".." spans the leaf, with them (records, size bytes, as
 * an inline directory keeps them after its parent number) ".." takes 12 bytes and the
 * records follow, the last stretched to the end of the leaf.
 */
int ext4_dirblock_init_dots(jbd2_journal_handle *h, inode *dir, buffer_head *bh, u32 parent_ino,
			    const char *records, u32 size)
{
	u32 bsize = ext4_block_size(dir->sb), usable = leaf_area(dir);
	auto *dot = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr);
	u32 dot_len = ext4_dirent_min_len(1, dir);
	u32 dotdot_len = ext4_dirent_min_len(2, dir);
	if (records && dot_len + dotdot_len + size > usable) {
		unlock_buffer(bh);
		return -EFSCORRUPTED;
	}
	dot->rec_len = cpu_to_le16(u16(dot_len));
	ext4_dirent_fill(dir, dir, dot, ".", 1, nullptr);
	auto *dotdot = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr + dot_len);
	u32 rest = usable - dot_len;
	dotdot->rec_len =
	    cpu_to_le16(u16(ext4_dirent_len_encode(records ? dotdot_len : rest, bsize)));
	ext4_dirent_fill(dir, dir, dotdot, "..", 2, nullptr);
	dotdot->inode = cpu_to_le32(parent_ino);
	if (records) {
		char *at = bh->b_addr + dot_len + dotdot_len;
		memcpy(at, records, size);
		ext4_inline_stretch_last(at, size, usable - dot_len - dotdot_len);
	}
	if (ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		ext4_dirblock_tail_init(bh->b_addr, bsize);
	buffer_set(bh, BH_uptodate);
	buffer_set(bh, BH_ext4_verified);
	unlock_buffer(bh);
	return ext4_handle_dirty_dirblock(h, dir, bh);
}

/* A new directory's body: inline when the inode can hold it, else its first block. */
int ext4_dir_init_new(jbd2_journal_handle *h, inode *dir, inode *i)
{
	int err = ext4_inline_try_create_dir(h, dir, i);
	if (err != -ENOSPC)
		return err;
	set_nlink(i, 2);
	i->size = 0;
	EXT4_I(i)->i_disksize = 0;
	u32 block;
	buffer_head *bh = ext4_append(h, i, &block);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	err = ext4_dirblock_init_dots(h, i, bh, u32(dir->ino), nullptr, 0);
	brelse(bh);
	return err;
}

} // extern "C"

namespace
{

dentry *ext4_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode)
{
	if (!dir_link_room(dir))
		return error_ptr<dentry>(-EMLINK);
	jbd2_journal_handle *h;
	inode *i;
	int err = make_named(idmap, dir, d, (mode & 07777) | MODE_DIR, &h, &i);
	if (err)
		return error_ptr<dentry>(err);
	i->ops = &ext4_dir_inode_operations;
	i->fops = &ext4_dir_operations;
	i->data.ops = &ext4_mapping_ops;
	err = ext4_dir_init_new(h, dir, i);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (!err)
		err = __ext4_add_entry(h, &d->name, dir, i);
	if (err) {
		unmake(h, i);
		(void)ext4_journal_stop(h);
		return error_ptr<dentry>(err);
	}
	ext4_fc_note_create(h, dir, &d->name, i);
	ext4_dir_nlink_inc(dir);
	ext4_dx_flag_refresh(dir);
	err = ext4_mark_inode_dirty(h, dir);
	sync_dir_handle(h, dir);
	d_instantiate_new(d, i);
	int err2 = ext4_journal_stop(h);
	if (err || err2)
		return error_ptr<dentry>(err ? err : err2);
	return nullptr;
}

/* Targets shorter than the inode's block area live there; longer ones take a block. */
int ext4_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *body)
{
	TRY(ext4_emergency_check(dir->sb));
	u32 len = u32(strlen(body));
	u32 area = sizeof(EXT4_I(dir)->i_data);
	if (len + 1 > ext4_block_size(dir->sb))
		return -ENAMETOOLONG;
	jbd2_journal_handle *h;
	inode *i;
	TRY(make_named(idmap, dir, d, MODE_LINK | 0777, &h, &i));
	ext4_incore_inode *ei = EXT4_I(i);
	int err = 0;
	if (len < area) {
		ei->i_flags &= ~EXT4_EXTENTS_FL;
		memset(ei->i_data, 0, area);
		memcpy(ei->i_data, body, len);
		i->ops = &ext4_fast_symlink_inode_operations;
		i->cached_link = reinterpret_cast<const char *>(ei->i_data);
		i->link_len = len;
	} else {
		i->ops = &ext4_symlink_inode_operations;
		i->data.ops = &ext4_mapping_ops;
		buffer_head *bh = new_zeroed_block(h, i, 0);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
		} else {
			memcpy(bh->b_addr, body, len);
			unlock_buffer(bh);
			err = ext4_handle_dirty_metadata(h, i, bh);
			brelse(bh);
		}
	}
	i->size = len;
	ei->i_disksize = len;
	if (err) {
		unmake(h, i);
		(void)ext4_journal_stop(h);
		return err;
	}
	return ext4_add_nondir(h, d, i);
}

/* An unnamed regular file, on the orphan list until a link gives it a name. */
int ext4_tmpfile(mnt_idmap *idmap, inode *dir, file *f, unsigned mode)
{
	jbd2_journal_handle *h = nullptr;
	inode *i = ext4_new_inode_start_handle(idmap, &h, dir, (mode & 07777) | MODE_REG, nullptr,
					       nullptr, EXT4_HT_DIR, create_credits(dir) + 8);
	if (is_error_ptr(i)) {
		if (h)
			(void)ext4_journal_stop(h);
		return int(ptr_error(i));
	}
	i->ops = &ext4_file_inode_operations;
	i->fops = &ext4_file_operations;
	i->data.ops = ext4_choose_mapping_ops(i);
	d_tmpfile(f, i);
	int err = ext4_orphan_add(h, i);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	unlock_new_inode(i);
	int err2 = ext4_journal_stop(h);
	if (err || err2)
		return err ? err : err2;
	return finish_open(f, f->f_path.dentry, nullptr);
}

void touch_ctime(inode *i)
{
	timespec64 now = current_time(i);
	i->ctime_sec = now.tv_sec;
	i->ctime_nsec = u32(now.tv_nsec);
}

/* A removal's first steps: its handle (in *h, an error pointer when it could not start), then
 * the name of dir that must name ino goes. */
int start_name_removal(inode *dir, const hashed_name *name, u64 ino, jbd2_journal_handle **h)
{
	*h = ext4_journal_start(dir, EXT4_HT_DIR, create_credits(dir));
	if (is_error_ptr(*h))
		return int(ptr_error(*h));
	sync_dir_handle(*h, dir);
	return ext4_dir_remove_name(*h, dir, name, ino);
}

} // namespace

extern "C" {

/* The body of link: i gets the name d (or name, without a dentry) in dir. */
int __ext4_link(inode *dir, inode *i, dentry *d, const hashed_name *name)
{
	jbd2_journal_handle *h = ext4_journal_start(dir, EXT4_HT_DIR, create_credits(dir));
	if (is_error_ptr(h))
		return int(ptr_error(h));
	sync_dir_handle(h, dir);
	touch_ctime(i);
	ext4_dir_nlink_inc(i);
	int err = __ext4_add_entry(h, name, dir, i);
	if (!err) {
		/* An unnamed file (a temporary one) leaves the orphan list with its first name. */
		if (i->nlink == 1)
			err = ext4_orphan_del(h, i);
		if (!err)
			err = ext4_mark_inode_dirty(h, i);
		if (!err && d)
			ext4_fc_note_link(h, dir, name, i);
	}
	if (err)
		drop_nlink(i);
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

/*
 * The body of unlink: the name of dir naming i goes; i loses a link and, with none left, joins
 * the orphan list. Without a dentry (replay) the change is not reported to fast commit.
 */
int __ext4_unlink(inode *dir, const hashed_name *name, inode *i, dentry *d)
{
	jbd2_journal_handle *h;
	int err = start_name_removal(dir, name, i->ino, &h);
	if (is_error_ptr(h))
		return err;
	if (!err) {
		if (d)
			ext4_fc_note_unlink(h, dir, name, i);
		if (!i->nlink)
			ext4_warning_inode(i, "Deleting file '%.*s' with no links", int(name->len),
					   name->name);
		else
			drop_nlink(i);
		touch_ctime(i);
		err = i->nlink ? 0 : ext4_orphan_add(h, i);
		if (!err)
			err = ext4_mark_inode_dirty(h, i);
	}
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

/*
 * The body of rmdir: the name of dir naming the empty directory i goes, i loses its links and
 * joins the orphan list (its eviction frees it). Without a dentry (replay) the change is not
 * reported to fast commit.
 */
int __ext4_rmdir(inode *dir, const hashed_name *name, inode *i, dentry *d)
{
	if (!ext4_empty_dir(i))
		return -ENOTEMPTY;
	jbd2_journal_handle *h;
	int err = start_name_removal(dir, name, i->ino, &h);
	if (is_error_ptr(h))
		return err;
	if (!err) {
		if (i->nlink != 1 && i->nlink != 2)
			ext4_warning_inode(i, "empty directory '%.*s' has too many links (%u)",
					   int(name->len), name->name, unsigned(i->nlink));
		i->version++;
		clear_nlink(i);
		i->size = 0;
		touch_ctime(i);
		err = ext4_orphan_add(h, i);
		if (!err)
			err = ext4_mark_inode_dirty(h, i);
		ext4_dir_nlink_dec(dir);
		ext4_dx_flag_refresh(dir);
		if (d)
			ext4_fc_note_unlink(h, dir, name, i);
		if (!err)
			err = ext4_mark_inode_dirty(h, dir);
	}
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

} // extern "C"

namespace
{

int ext4_link_op(dentry *old, inode *dir, dentry *d)
{
	inode *i = d_inode(old);
	if (i->nlink >= EXT4_LINK_MAX)
		return -EMLINK;
	ihold(i);
	int err = __ext4_link(dir, i, d, &d->name);
	if (err) {
		iput(i);
		return err;
	}
	d_instantiate(d, i);
	return 0;
}

int ext4_unlink_op(inode *dir, dentry *d)
{
	TRY(ext4_emergency_check(dir->sb));
	return __ext4_unlink(dir, &d->name, d_inode(d), d);
}

int ext4_rmdir(inode *dir, dentry *d)
{
	TRY(ext4_emergency_check(dir->sb));
	return __ext4_rmdir(dir, &d->name, d_inode(d), d);
}

/*
 * The ".." record of directory i: block 0's first record must be "." naming i and its second
 * "..". An inline directory keeps its ".." number in the inode. The buffer comes back with
 * *dotdot, or an error.
 */
buffer_head *ext4_get_first_dir_block(inode *i, ext4_disk_dirent **dotdot)
{
	int err = 0;
	buffer_head *bh;
	if (ext4_has_inline_data(i)) {
		bh = ext4_inline_first_block(i, dotdot, &err);
		if (!bh)
			return error_ptr<buffer_head>(err);
	} else {
		bh = ext4_dirblock_read(i, 0, dirblock_any);
		if (is_error_ptr(bh))
			return bh;
		if (!bh)
			return error_ptr<buffer_head>(-EFSCORRUPTED);
		u32 size = ext4_block_size(i->sb);
		auto *dot = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr);
		if (ext4_verify_dirent(i, nullptr, dot, bh, bh->b_addr, size, 0) ||
		    le32_to_cpu(dot->inode) != i->ino || dot->name_len != 1 ||
		    dot->name[0] != '.') {
			ext4_error_inode(i, 0, "directory missing '.'");
			brelse(bh);
			return error_ptr<buffer_head>(-EFSCORRUPTED);
		}
		u32 off = ext4_dirent_len_decode(le16_to_cpu(dot->rec_len), size);
		auto *dd = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr + off);
		if (off >= size || ext4_verify_dirent(i, nullptr, dd, bh, bh->b_addr, size, off) ||
		    !dd->inode.raw || dd->name_len != 2 || dd->name[0] != '.' ||
		    dd->name[1] != '.') {
			ext4_error_inode(i, 0, "directory missing '..'");
			brelse(bh);
			return error_ptr<buffer_head>(-EFSCORRUPTED);
		}
		*dotdot = dd;
	}
	return bh;
}

/* The first block of a directory moving away from old_parent, whose ".." must name it. */
buffer_head *ext4_rename_dir_prepare(inode *i, inode *old_parent, ext4_disk_dirent **dotdot)
{
	buffer_head *bh = ext4_get_first_dir_block(i, dotdot);
	if (!is_error_ptr(bh) && le32_to_cpu((*dotdot)->inode) != old_parent->ino) {
		brelse(bh);
		return error_ptr<buffer_head>(-EFSCORRUPTED);
	}
	return bh;
}

/* Points a moved directory's ".." (from ext4_rename_dir_prepare) at its new parent. */
int ext4_rename_dir_finish(jbd2_journal_handle *h, inode *i, buffer_head *bh,
			   ext4_disk_dirent *dotdot, inode *parent)
{
	if (ext4_has_inline_data(i)) {
		dotdot->inode = cpu_to_le32(u32(parent->ino));
		return ext4_mark_inode_dirty(h, i);
	}
	TRY(ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE));
	dotdot->inode = cpu_to_le32(u32(parent->ino));
	if (dir_indexed(i))
		return ext4_handle_dirty_dx_node(h, i, bh);
	return ext4_handle_dirty_dirblock(h, i, bh);
}

/* The record of dir named name, naming old_ino, names i instead (its type too). */
int ext4_setent(jbd2_journal_handle *h, inode *dir, const hashed_name *name, u64 old_ino, inode *i)
{
	if (ext4_has_inline_data(dir)) {
		/* The record is rewritten in a block: the directory leaves the inode first. */
		ext4_incore_inode *ei = EXT4_I(dir);
		u32 n = ei->i_inline_size;
		char *buf = static_cast<char *>(kzalloc(n, GFP_NOFS));
		if (!buf)
			return -ENOMEM;
		down_write(&ei->xattr_sem);
		int got = ext4_has_inline_data(dir) ? ext4_inline_read(dir, buf, n) : 0;
		int err = got < 0 ? got : got ? ext4_convert_inline_data_nolock(h, dir, buf, n) : 0;
		up_write(&ei->xattr_sem);
		kfree(buf);
		TRY(err);
	}
	ext4_disk_dirent *de = nullptr;
	buffer_head *bh = ext4_find_entry_by_name(dir, name->name, name->len, &de, nullptr);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	if (!bh)
		return -ENOENT;
	int err = le32_to_cpu(de->inode) == old_ino
		      ? ext4_journal_get_write_access(h, dir->sb, bh, EXT4_TRIGGER_NONE)
		      : -ENOENT;
	if (!err) {
		de->inode = cpu_to_le32(u32(i->ino));
		if (ext4_has_incompat(EXT4_SB(dir->sb), EXT4_INCOMPAT_FILETYPE))
			de->file_type = ext4_dirent_type_of_mode(i->mode);
		dir->version++;
		touch_dir(dir);
		err = ext4_handle_dirty_dirblock(h, dir, bh);
	}
	brelse(bh);
	if (err)
		return err;
	return ext4_mark_inode_dirty(h, dir);
}

/*
 * After a failed rename with a whiteout: the source name, found again (a split may have moved
 * it), names the source inode once more.
 */
void ext4_resetent(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *whiteout,
		   inode *i)
{
	int err = ext4_setent(h, dir, name, whiteout->ino, i);
	if (err)
		ext4_std_error(dir->sb, err);
}

/* A rename side's parent delta applied to its directory, which is logged. */
int ext4_update_dir_count(jbd2_journal_handle *h, inode *dir, int delta)
{
	if (!delta)
		return 0;
	if (delta > 0)
		ext4_dir_nlink_inc(dir);
	else
		ext4_dir_nlink_dec(dir);
	return ext4_mark_inode_dirty(h, dir);
}

/*
 * Exchanges two names, possibly in two directories: each record names the other's inode. A
 * directory moving to another parent takes its ".." along and moves a link between the
 * parents.
 */
int ext4_cross_rename(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d)
{
	inode *a = d_inode(old_d), *b = d_inode(new_d);
	if (!b)
		return -ENOENT;
	bool a_dir = mode_is_dir(a->mode), b_dir = mode_is_dir(b->mode);
	bool moved = old_dir != new_dir;
	int old_delta = 0, new_delta = 0;
	if (moved && a_dir != b_dir) {
		old_delta = a_dir ? -1 : 1;
		new_delta = -old_delta;
		if (!dir_link_room(a_dir ? new_dir : old_dir))
			return -EMLINK;
	}
	ext4_disk_dirent *a_dd = nullptr, *b_dd = nullptr;
	buffer_head *a_bh = nullptr, *b_bh = nullptr;
	if (moved && a_dir) {
		a_bh = ext4_rename_dir_prepare(a, old_dir, &a_dd);
		if (is_error_ptr(a_bh))
			return int(ptr_error(a_bh));
	}
	if (moved && b_dir) {
		b_bh = ext4_rename_dir_prepare(b, new_dir, &b_dd);
		if (is_error_ptr(b_bh)) {
			brelse(a_bh);
			return int(ptr_error(b_bh));
		}
	}
	jbd2_journal_handle *h =
	    ext4_journal_start(old_dir, EXT4_HT_DIR, 2 * create_credits(new_dir) + 8);
	int err = is_error_ptr(h) ? int(ptr_error(h)) : 0;
	if (!err) {
		sync_dir_handle(h, old_dir);
		sync_dir_handle(h, new_dir);
		ext4_fc_set_ineligible(old_dir->sb, EXT4_FC_REASON_CROSS_RENAME, h);
		err = ext4_setent(h, new_dir, &new_d->name, b->ino, a);
		if (!err)
			err = ext4_setent(h, old_dir, &old_d->name, a->ino, b);
		if (!err) {
			touch_ctime(a);
			touch_ctime(b);
			err = ext4_mark_inode_dirty(h, a);
			if (!err)
				err = ext4_mark_inode_dirty(h, b);
		}
		if (!err && a_bh)
			err = ext4_rename_dir_finish(h, a, a_bh, a_dd, new_dir);
		if (!err && b_bh)
			err = ext4_rename_dir_finish(h, b, b_bh, b_dd, old_dir);
		if (!err)
			err = ext4_update_dir_count(h, old_dir, old_delta);
		if (!err)
			err = ext4_update_dir_count(h, new_dir, new_delta);
		int err2 = ext4_journal_stop(h);
		if (!err)
			err = err2;
	}
	brelse(a_bh);
	brelse(b_bh);
	return err;
}

/* A move, replacing a target, or leaving a whiteout in the old place. */
int ext4_rename(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d, unsigned flags)
{
	inode *i = d_inode(old_d);
	inode *target = d_inode(new_d);
	if (target && !target->nlink) {
		ext4_error_inode(target, 0, "target of rename is already freed");
		return -EFSCORRUPTED;
	}
	bool is_dir = mode_is_dir(i->mode);
	if (is_dir && target && !ext4_empty_dir(target))
		return -ENOTEMPTY;
	if (is_dir && new_dir != old_dir && !target && !dir_link_room(new_dir))
		return -EMLINK;
	/* A file replacing another starts on its way to disk: the old one's data is gone. */
	if (target && mode_is_reg(i->mode) &&
	    !(EXT4_SB(old_dir->sb)->mount_opt & EXT4_OPT_NO_AUTO_DA_ALLOC))
		TRY(ext4_flush_delayed_data(i));
	ext4_disk_dirent *dotdot = nullptr;
	buffer_head *dir_bh = nullptr;
	if (is_dir && new_dir != old_dir) {
		dir_bh = ext4_rename_dir_prepare(i, old_dir, &dotdot);
		if (is_error_ptr(dir_bh))
			return int(ptr_error(dir_bh));
	}
	jbd2_journal_handle *h =
	    ext4_journal_start(old_dir, EXT4_HT_DIR, 2 * create_credits(new_dir) + 8);
	if (is_error_ptr(h)) {
		brelse(dir_bh);
		return int(ptr_error(h));
	}
	sync_dir_handle(h, old_dir);
	sync_dir_handle(h, new_dir);
	int err = 0;
	if (is_dir)
		ext4_fc_set_ineligible(old_dir->sb, EXT4_FC_REASON_RENAME_DIR, h);
	if (target) {
		err = ext4_dir_remove_name(h, new_dir, &new_d->name, target->ino);
		if (!err)
			ext4_fc_note_unlink(h, new_dir, &new_d->name, target);
		if (!err) {
			if (mode_is_dir(target->mode)) {
				clear_nlink(target);
				target->size = 0;
				ext4_dir_nlink_dec(new_dir);
			} else {
				drop_nlink(target);
			}
			touch_ctime(target);
			err = target->nlink ? 0 : ext4_orphan_add(h, target);
			if (!err)
				err = ext4_mark_inode_dirty(h, target);
		}
	}
	if (!err)
		err = __ext4_add_entry(h, &new_d->name, new_dir, i);
	bool added = !err;
	inode *whiteout = nullptr;
	bool whiteout_named = false;
	if (!err) {
		ext4_fc_note_link(h, new_dir, &new_d->name, i);
		if (flags & RENAME_F_WHITEOUT) {
			/* The old name stays, naming a character device 0:0. */
			whiteout =
			    ext4_new_inode(&h, old_dir, MODE_CHAR, &old_d->name, 0, nullptr, 0);
			if (is_error_ptr(whiteout)) {
				err = int(ptr_error(whiteout));
				whiteout = nullptr;
			} else {
				init_special_inode(whiteout, whiteout->mode, 0);
				err = ext4_mark_inode_dirty(h, whiteout);
			}
			if (!err)
				err = ext4_setent(h, old_dir, &old_d->name, i->ino, whiteout);
			whiteout_named = !err;
		} else {
			int r = ext4_dir_remove_name(h, old_dir, &old_d->name, i->ino);
			if (r)
				ext4_warning_inode(old_dir, "Deleting old file: nlink %d, error=%d",
						   int(old_dir->nlink), r);
		}
	}
	/* Fast commits log no whiteout: its new inode goes by a full commit. */
	if (!err && (flags & RENAME_F_WHITEOUT))
		ext4_fc_set_ineligible(old_dir->sb, EXT4_FC_REASON_CROSS_RENAME, h);
	if (!err && !(flags & RENAME_F_WHITEOUT))
		ext4_fc_note_unlink(h, old_dir, &old_d->name, i);
	if (!err && dir_bh) {
		err = ext4_rename_dir_finish(h, i, dir_bh, dotdot, new_dir);
		if (!err) {
			ext4_dir_nlink_dec(old_dir);
			ext4_dir_nlink_inc(new_dir);
			ext4_dx_flag_refresh(new_dir);
			err = ext4_mark_inode_dirty(h, old_dir);
		}
		if (!err)
			err = ext4_mark_inode_dirty(h, new_dir);
	}
	if (!err) {
		ext4_dx_flag_refresh(old_dir);
		touch_ctime(i);
		err = ext4_mark_inode_dirty(h, i);
	}
	if (err && added && (flags & RENAME_F_WHITEOUT)) {
		/* Undone: the old name names the inode again, and the new name goes. */
		if (whiteout_named)
			ext4_resetent(h, old_dir, &old_d->name, whiteout, i);
		int undo = ext4_dir_remove_name(h, new_dir, &new_d->name, i->ino);
		if (undo)
			ext4_std_error(new_dir->sb, undo);
	}
	if (whiteout) {
		/*
		 * A whiteout that got no name, or lost it again, goes at its eviction, and
		 * after a crash by the orphan list.
		 */
		if (err) {
			clear_nlink(whiteout);
			(void)ext4_orphan_add(h, whiteout);
		}
		(void)ext4_mark_inode_dirty(h, whiteout);
		unlock_new_inode(whiteout);
		iput(whiteout);
	}
	int err2 = ext4_journal_stop(h);
	brelse(dir_bh);
	return err ? err : err2;
}

int ext4_rename_op(mnt_idmap *, inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d,
		   unsigned flags)
{
	TRY(ext4_emergency_check(old_dir->sb));
	if (flags & ~(RENAME_F_NOREPLACE | RENAME_F_EXCHANGE | RENAME_F_WHITEOUT))
		return -EINVAL;
	if ((EXT4_I(old_dir)->i_flags | EXT4_I(new_dir)->i_flags) & EXT4_ENCRYPT_FL)
		return -EOPNOTSUPP;
	if (flags & RENAME_F_EXCHANGE)
		return ext4_cross_rename(old_dir, old_d, new_dir, new_d);
	return ext4_rename(old_dir, old_d, new_dir, new_d, flags);
}

} // namespace

const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .get_inode_acl = ext4_get_acl,
    .create = ext4_create,
    .link = ext4_link_op,
    .unlink = ext4_unlink_op,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename = ext4_rename_op,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr_op,
    .listxattr = ext4_listxattr,
    .fiemap = ext4_map_report,
    .tmpfile = ext4_tmpfile,
    .set_acl = ext4_set_acl,
    .fileattr_set = ext4_file_attr_set,
    .fileattr_get = ext4_file_attr_get,
};
