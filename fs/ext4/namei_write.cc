/*
 * ext4 directory additions under a journal handle: a name added to the
 * first leaf block with room or to a new block appended to the directory,
 * and the create, mkdir, symlink and link operations built on it (a new
 * inode; for a directory its first block with "." and ".."; for a link of
 * 60 bytes or more a block holding the target). Hashed directories are not
 * changed yet: adding to one is refused until their index grows here.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_attr.h>
#include <norva/kernel.h>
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

int dirty_leaf(jbd2_journal_handle *h, inode *dir, buffer_head *bh)
{
	(void)ext4_dirblock_csum_set(dir, bh->b_addr);
	return ext4_handle_dirty_metadata(h, dir, bh);
}

void touch_dir(inode *dir)
{
	timespec64 now = current_time(dir);
	dir->mtime_sec = dir->ctime_sec = now.tv_sec;
	dir->mtime_nsec = dir->ctime_nsec = u32(now.tv_nsec);
}

/* A new leaf block at the directory's end holding only the name. */
int append_leaf(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i)
{
	u32 size = ext4_block_size(dir->sb);
	if (dir->size >> dir->blkbits >= 0xFFFFFFFFll)
		return -ENOSPC;
	u32 block = u32(dir->size >> dir->blkbits);
	buffer_head *bh = ext4_getblk(h, dir, block, EXT4_GET_BLOCKS_CREATE);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	buffer_lock(bh);
	int err = ext4_journal_get_create_access(h, dir->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		unlock_buffer(bh);
		brelse(bh);
		return err;
	}
	memset(bh->b_addr, 0, size);
	auto *de = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr);
	de->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(leaf_area(dir), size)));
	ext4_dirent_fill(dir, i, de, name->name, name->len, nullptr);
	if (ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		ext4_dirblock_tail_init(bh->b_addr, size);
	buffer_set(bh, BH_uptodate);
	unlock_buffer(bh);
	err = dirty_leaf(h, dir, bh);
	brelse(bh);
	if (err)
		return err;
	dir->size += size;
	EXT4_I(dir)->i_disksize = u64(dir->size);
	return 0;
}

} // namespace

extern "C" {

/* Adds name → i to dir: the first leaf with room, else a new block; the directory is logged. */
int ext4_add_entry(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i)
{
	if (!name->len || name->len > EXT4_NAME_LEN)
		return -ENAMETOOLONG;
	if (ext4_has_inline_data(dir) || (EXT4_I(dir)->i_flags & EXT4_INDEX_FL))
		return -EOPNOTSUPP;
	u32 blocks = u32(dir->size >> dir->blkbits);
	int err = -ENOSPC;
	for (u32 b = 0; b < blocks && err == -ENOSPC; b++) {
		buffer_head *bh = ext4_dirblock_read(dir, b, dirblock_leaf);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		if (!bh)
			continue;
		ext4_disk_dirent *de = nullptr;
		err = ext4_find_dest_de(dir, bh, bh->b_addr, leaf_area(dir), name->name, name->len,
					&de);
		if (!err) {
			err = ext4_journal_get_write_access(h, dir->sb, bh, EXT4_TRIGGER_NONE);
			if (!err) {
				ext4_dirent_fill(dir, i, de, name->name, name->len, nullptr);
				dir->version++;
				err = dirty_leaf(h, dir, bh);
			}
		}
		brelse(bh);
	}
	if (err == -ENOSPC)
		err = append_leaf(h, dir, name, i);
	if (err)
		return err;
	touch_dir(dir);
	return ext4_mark_inode_dirty(h, dir);
}

} // extern "C"

namespace
{

/* A new inode named d in dir: made, given its operations, named; unnamed again on failure. */
int make_named(inode *dir, dentry *d, u32 mode, jbd2_journal_handle **hp, inode **out)
{
	jbd2_journal_handle *h = ext4_journal_start(dir, EXT4_HT_DIR, create_credits(dir) + 8);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	inode *i = __ext4_new_inode(h, dir, mode);
	if (is_error_ptr(i)) {
		(void)ext4_journal_stop(h);
		return int(ptr_error(i));
	}
	*hp = h;
	*out = i;
	return 0;
}

/* Undoes a new inode that got no name: the inode is given back in the same handle. */
void unmake(jbd2_journal_handle *h, inode *i)
{
	clear_nlink(i);
	ext4_free_new_inode(h, i);
	unlock_new_inode(i);
	iput(i);
}

int ext4_create(mnt_idmap *, inode *dir, dentry *d, unsigned mode, bool)
{
	jbd2_journal_handle *h;
	inode *i;
	TRY(make_named(dir, d, (mode & 07777) | MODE_REG, &h, &i));
	i->ops = &ext4_file_inode_operations;
	i->fops = &ext4_file_operations;
	i->data.ops = &ext4_mapping_ops;
	int err = ext4_add_entry(h, dir, &d->name, i);
	if (err) {
		unmake(h, i);
		(void)ext4_journal_stop(h);
		return err;
	}
	d_instantiate_new(d, i);
	return ext4_journal_stop(h);
}

/* The first block of a new directory: "." and "..", the rest free. */
int first_dir_block(jbd2_journal_handle *h, inode *dir, inode *i)
{
	u32 size = ext4_block_size(i->sb);
	buffer_head *bh = ext4_getblk(h, i, 0, EXT4_GET_BLOCKS_CREATE);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	buffer_lock(bh);
	int err = ext4_journal_get_create_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		unlock_buffer(bh);
		brelse(bh);
		return err;
	}
	memset(bh->b_addr, 0, size);
	auto *dot = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr);
	u32 dot_len = ext4_dirent_min_len(1, i);
	dot->rec_len = cpu_to_le16(u16(dot_len));
	ext4_dirent_fill(i, i, dot, ".", 1, nullptr);
	auto *dotdot = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr + dot_len);
	dotdot->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(leaf_area(i) - dot_len, size)));
	ext4_dirent_fill(i, dir, dotdot, "..", 2, nullptr);
	if (ext4_has_metadata_csum(EXT4_SB(i->sb)))
		ext4_dirblock_tail_init(bh->b_addr, size);
	buffer_set(bh, BH_uptodate);
	unlock_buffer(bh);
	err = dirty_leaf(h, i, bh);
	brelse(bh);
	if (err)
		return err;
	i->size = size;
	EXT4_I(i)->i_disksize = size;
	return 0;
}

dentry *ext4_mkdir(mnt_idmap *, inode *dir, dentry *d, unsigned mode)
{
	if (dir->nlink >= EXT4_LINK_MAX)
		return error_ptr<dentry>(-EMLINK);
	jbd2_journal_handle *h;
	inode *i;
	int err = make_named(dir, d, (mode & 07777) | MODE_DIR, &h, &i);
	if (err)
		return error_ptr<dentry>(err);
	i->ops = &ext4_dir_inode_operations;
	i->fops = &ext4_dir_operations;
	i->data.ops = &ext4_mapping_ops;
	set_nlink(i, 2);
	err = first_dir_block(h, dir, i);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (!err)
		err = ext4_add_entry(h, dir, &d->name, i);
	if (err) {
		unmake(h, i);
		(void)ext4_journal_stop(h);
		return error_ptr<dentry>(err);
	}
	inc_nlink(dir);
	err = ext4_mark_inode_dirty(h, dir);
	d_instantiate_new(d, i);
	int err2 = ext4_journal_stop(h);
	if (err || err2)
		return error_ptr<dentry>(err ? err : err2);
	return nullptr;
}

/* Targets shorter than the inode's block area live there; longer ones take a block. */
int ext4_symlink(mnt_idmap *, inode *dir, dentry *d, const char *body)
{
	u32 len = u32(strlen(body));
	u32 area = sizeof(EXT4_I(dir)->i_data);
	if (len + 1 > ext4_block_size(dir->sb))
		return -ENAMETOOLONG;
	jbd2_journal_handle *h;
	inode *i;
	TRY(make_named(dir, d, MODE_LINK | 0777, &h, &i));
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
		buffer_head *bh = ext4_getblk(h, i, 0, EXT4_GET_BLOCKS_CREATE);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
		} else {
			buffer_lock(bh);
			err = ext4_journal_get_create_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
			if (!err) {
				memset(bh->b_addr, 0, ext4_block_size(i->sb));
				memcpy(bh->b_addr, body, len);
				buffer_set(bh, BH_uptodate);
			}
			unlock_buffer(bh);
			if (!err)
				err = ext4_handle_dirty_metadata(h, i, bh);
			brelse(bh);
		}
	}
	i->size = len;
	ei->i_disksize = len;
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (!err)
		err = ext4_add_entry(h, dir, &d->name, i);
	if (err) {
		unmake(h, i);
		(void)ext4_journal_stop(h);
		return err;
	}
	d_instantiate_new(d, i);
	return ext4_journal_stop(h);
}

int ext4_link(dentry *old, inode *dir, dentry *d)
{
	inode *i = d_inode(old);
	if (i->nlink >= EXT4_LINK_MAX)
		return -EMLINK;
	jbd2_journal_handle *h = ext4_journal_start(dir, EXT4_HT_DIR, create_credits(dir));
	if (is_error_ptr(h))
		return int(ptr_error(h));
	timespec64 now = current_time(i);
	i->ctime_sec = now.tv_sec;
	i->ctime_nsec = u32(now.tv_nsec);
	inc_nlink(i);
	ihold(i);
	int err = ext4_add_entry(h, dir, &d->name, i);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (err) {
		drop_nlink(i);
		iput(i);
	} else {
		d_instantiate(d, i);
	}
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

} // namespace

const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .create = ext4_create,
    .link = ext4_link,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .listxattr = ext4_listxattr,
    .fiemap = ext4_map_report,
};
