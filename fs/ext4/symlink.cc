/*
 * ext4 symbolic links: targets in the inode's block area (fast links, the
 * cached text), in inline data, or in the link's first block. Encrypted
 * targets cannot be resolved here.
 */
#include "ext4_inline.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/slab.h>

namespace
{

// The text ext4_get_link returns may point straight into a block buffer, so the buffer's reference
// passes to the caller through link_release and is dropped here.
void release_block(void *arg)
{
	brelse(static_cast<buffer_head *>(arg));
}

void release_allocation(void *arg)
{
	kfree(arg);
}

const char *ext4_get_link(dentry *d, inode *i, link_release *release)
{
	if (ext4_has_inline_data(i)) {
		// A null dentry marks a lock-free walk. The inline reader returns a fresh allocation, so
		// the walk is turned back with -ECHILD and has to come again with a dentry.
		if (!d)
			return error_ptr<const char>(-ECHILD);
		char *link = ext4_inline_read_link(i);
		if (!is_error_ptr(link)) {
			release->func = release_allocation;
			release->arg = link;
		}
		return link;
	}
	buffer_head *bh;
	if (!d) {
		/* A lock-free walk takes only what is cached and read already. */
		ext4_map_request map = {};
		map.m_lblk = 0;
		map.m_len = 1;
		bh = nullptr;
		if (ext4_map_blocks(nullptr, i, &map, EXT4_GET_BLOCKS_CACHED_NOWAIT) > 0)
			bh = buffer_find_get_block(i->sb->bdev, map.m_pblk, ext4_block_size(i->sb));
		// A block whose write-back failed still holds the link's text in memory, so BH_write_error
		// is accepted as well as uptodate. brelse takes null, so a missing buffer and an unread
		// one share this exit.
		if (!bh || !(buffer_uptodate(bh) || buffer_test(bh, BH_write_error))) {
			brelse(bh);
			return error_ptr<const char>(-ECHILD);
		}
	} else {
		bh = ext4_read_block_buffer(nullptr, i, 0, 0);
		if (is_error_ptr(bh))
			return error_ptr_cast<const char>(bh);
		// Null without an error means nothing is mapped at block 0. A target that is not inline
		// must be there, so this is reported as corruption.
		if (!bh) {
			__ext4_error_inode(i, "ext4_get_link", __LINE__, 0, -EUCLEAN,
					   "bad symlink.");
			return error_ptr<const char>(-EUCLEAN);
		}
	}
	release->func = release_block;
	release->arg = bh;
	u32 size = ext4_block_size(i->sb);
	// The stored text needs no terminator of its own. With 4096-byte blocks a size of 100 clears
	// byte 100, while a size of 5000 is held to byte 4095, inside the buffer.
	bh->b_addr[min<u64>(u64(i->size), size - 1)] = '\0';
	return bh->b_addr;
}

const char *ext4_encrypted_get_link(dentry *d, inode *i, link_release *)
{
	if (!d)
		return error_ptr<const char>(-ECHILD);
	// The block is read just to let an I/O error or a missing block show before the general
	// -EOPNOTSUPP; its content is not used.
	if (i->blocks) {
		buffer_head *bh = ext4_read_block_buffer(nullptr, i, 0, 0);
		if (is_error_ptr(bh))
			return error_ptr_cast<const char>(bh);
		if (!bh) {
			__ext4_error_inode(i, "ext4_encrypted_get_link", __LINE__, 0, -EUCLEAN,
					   "bad symlink.");
			return error_ptr<const char>(-EUCLEAN);
		}
		brelse(bh);
	}
	return error_ptr<const char>(-EOPNOTSUPP);
}

int ext4_encrypted_symlink_getattr(mnt_idmap *, const path *, stat_result *, u32, unsigned)
{
	return -EOPNOTSUPP;
}

} // namespace

const inode_operations ext4_fast_symlink_inode_operations = {
    .get_link = simple_get_link,
    .getattr = ext4_getattr_op,
    .listxattr = ext4_listxattr,
};

const inode_operations ext4_symlink_inode_operations = {
    .get_link = ext4_get_link,
    .getattr = ext4_getattr_op,
    .listxattr = ext4_listxattr,
};

const inode_operations ext4_encrypted_symlink_inode_operations = {
    .get_link = ext4_encrypted_get_link,
    .getattr = ext4_encrypted_symlink_getattr,
    .listxattr = ext4_listxattr,
};
