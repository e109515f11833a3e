/*
 * ext4 directories, read side: the entry record and its checks, the block
 * reader (with the tail checksum of checksummed volumes), the one-block
 * and linear searches behind lookup, a linear directory listing, and the
 * block-backed symbolic links.
 */
#include "ext4.h"

#include <norva/crc32c.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

u32 ext4_dirent_len_decode(le16 raw, u32 block_size)
{
	u32 len = le16_to_cpu(raw);
	if (block_size < 65536)
		return len;
	if (len == 65535 || len == 0)
		return 65536;
	return (len & 65532) | ((len & 3) << 16);
}

u32 ext4_dirent_min_len(u32 name_len)
{
	return (name_len + 8 + 3) & ~3u;
}

/* The tail of a checksummed leaf block, or null when the block has none. */
ext4_disk_dirent_tail *dirblock_tail(const char *buf, u32 size)
{
	auto *t = reinterpret_cast<ext4_disk_dirent_tail *>(const_cast<char *>(buf) + size -
							    sizeof(ext4_disk_dirent_tail));
	if (t->det_reserved_zero1.raw || le16_to_cpu(t->det_rec_len) != 12 ||
	    t->det_reserved_zero2 || t->det_reserved_ft != EXT4_DIRENT_TAIL_FT)
		return nullptr;
	return t;
}

/* Reads directory block n: a buffer, null for a hole, or an error. */
buffer_head *ext4_dirblock_read(inode *dir, u32 n)
{
	buffer_head *bh = ext4_read_block_buffer(nullptr, dir, n, 0);
	if (is_error_ptr(bh)) {
		ext4_error_inode(dir, 0, "Directory block failed to read (block %u)", n);
		return bh;
	}
	if (!bh) {
		ext4_error_inode(dir, 0, "Directory hole found for htree leaf block %u", n);
		return error_ptr<buffer_head>(-EUCLEAN);
	}
	ext4_fs_info *s = EXT4_SB(dir->sb);
	if (ext4_has_metadata_csum(s)) {
		u32 size = ext4_block_size(dir->sb);
		ext4_disk_dirent_tail *t = dirblock_tail(bh->b_addr, size);
		/* Index blocks carry their checksum elsewhere; leaves with a tail are checked. */
		if (t && le32_to_cpu(t->det_checksum) !=
			     crc32c(EXT4_I(dir)->i_csum_seed, bh->b_addr, size - 12)) {
			ext4_error_inode(dir, bh->b_blocknr, "Directory block failed checksum");
			brelse(bh);
			return error_ptr<buffer_head>(-EBADMSG);
		}
	}
	return bh;
}

/* Looks for name in one block: 1 with *found set, 0 when absent, -EUCLEAN on a bad entry. */
int ext4_search_dir(inode *dir, const char *buf, u32 size, const char *name, u32 len,
		    const ext4_disk_dirent **found)
{
	u32 offset = 0;
	while (offset + 8 <= size) {
		auto *de = reinterpret_cast<const ext4_disk_dirent *>(buf + offset);
		if (ext4_dirent_check(dir, de, buf, size, offset))
			return -EUCLEAN;
		if (de->inode.raw && de->name_len == len && !memcmp(de->name, name, len)) {
			*found = de;
			return 1;
		}
		offset += ext4_dirent_len_decode(de->rec_len, size);
	}
	return 0;
}

/* The inode number of name in dir: 0 when absent, or a negative error. */
long ext4_find_entry_by_name(inode *dir, const char *name, u32 len)
{
	u32 size = ext4_block_size(dir->sb);
	u32 blocks = u32((dir->size + size - 1) >> dir->sb->blocksize_bits);
	ext4_incore_inode *ei = EXT4_I(dir);
	u32 start = ei->i_dir_start_lookup < blocks ? ei->i_dir_start_lookup : 0;
	for (u32 k = 0; k < blocks; k++) {
		u32 n = (start + k) % blocks;
		buffer_head *bh = ext4_dirblock_read(dir, n);
		if (is_error_ptr(bh))
			return ptr_error(bh);
		const ext4_disk_dirent *de = nullptr;
		int r = ext4_search_dir(dir, bh->b_addr, size, name, len, &de);
		long ino = r > 0 ? long(le32_to_cpu(de->inode)) : r;
		brelse(bh);
		if (r) {
			if (r > 0)
				ei->i_dir_start_lookup = n;
			return ino;
		}
	}
	return 0;
}

dentry *ext4_lookup(inode *dir, dentry *d, unsigned)
{
	if (d->name.len > 255)
		return error_ptr<dentry>(-ENAMETOOLONG);
	long ino = ext4_find_entry_by_name(dir, d->name.name, d->name.len);
	if (ino < 0)
		return error_ptr<dentry>(int(ino));
	inode *i = nullptr;
	if (ino) {
		if (u64(ino) == dir->ino) {
			ext4_error_inode(dir, 0, "'%.*s' linked to parent dir", int(d->name.len),
					 d->name.name);
			return error_ptr<dentry>(-EUCLEAN);
		}
		i = __ext4_iget(dir->sb, u64(ino), EXT4_IGET_NORMAL, "ext4_lookup", __LINE__);
		if (is_error_ptr(i)) {
			if (ptr_error(i) == -ESTALE) {
				ext4_error_inode(dir, 0, "deleted inode referenced: %lu",
						 (unsigned long)ino);
				return error_ptr<dentry>(-EUCLEAN);
			}
			return error_ptr_cast<dentry>(i);
		}
	}
	return d_splice_alias(i, d);
}

unsigned dirent_type(u8 ft)
{
	static constexpr u8 types[8] = {0, 8, 4, 2, 6, 1, 12, 10};
	return ft < 8 ? types[ft] : 0;
}

/* A linear listing: positions are byte offsets in the directory. */
int ext4_readdir(file *f, readdir_context *ctx)
{
	inode *dir = f->f_inode;
	u32 size = ext4_block_size(dir->sb);
	bool filetype = ext4_has_incompat(EXT4_SB(dir->sb), EXT4_INCOMPAT_FILETYPE);
	while (ctx->pos < dir->size) {
		u32 n = u32(ctx->pos >> dir->sb->blocksize_bits);
		u32 offset = u32(ctx->pos & (size - 1));
		buffer_head *bh = ext4_dirblock_read(dir, n);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		/* A position inside an entry restarts at the block's first entry at or after it. */
		u32 at = 0;
		while (at < offset && at + 8 <= size) {
			auto *de = reinterpret_cast<const ext4_disk_dirent *>(bh->b_addr + at);
			u32 rec = ext4_dirent_len_decode(de->rec_len, size);
			if (rec < 12)
				break;
			at += rec;
		}
		while (at + 8 <= size) {
			auto *de = reinterpret_cast<const ext4_disk_dirent *>(bh->b_addr + at);
			if (ext4_dirent_check(dir, de, bh->b_addr, size, at)) {
				brelse(bh);
				ctx->pos = (s64(n) + 1) << dir->sb->blocksize_bits;
				return -EUCLEAN;
			}
			u32 rec = ext4_dirent_len_decode(de->rec_len, size);
			ctx->pos = (s64(n) << dir->sb->blocksize_bits) + at;
			if (de->inode.raw &&
			    !dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
				      filetype ? dirent_type(de->file_type) : 0)) {
				brelse(bh);
				return 0;
			}
			at += rec;
		}
		brelse(bh);
		ctx->pos = (s64(n) + 1) << dir->sb->blocksize_bits;
	}
	return 0;
}

} // namespace

extern "C" int ext4_dirent_check(inode *dir, const ext4_disk_dirent *de, const char *buf, u32 size,
				 u32 offset)
{
	u32 rec = ext4_dirent_len_decode(de->rec_len, size);
	const char *problem = nullptr;
	if (rec < 12)
		problem = "rec_len is smaller than minimal";
	else if (rec % 4)
		problem = "rec_len % 4 != 0";
	else if (rec < ext4_dirent_min_len(de->name_len))
		problem = "rec_len is too small for name_len";
	else if (offset + rec > size)
		problem = "directory entry overrun";
	else if (le32_to_cpu(de->inode) > le32_to_cpu(EXT4_SB(dir->sb)->es->inodes_count))
		problem = "inode out of bounds";
	(void)buf;
	if (!problem)
		return 0;
	ext4_error_inode(dir, 0,
			 "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d "
			 "fake=%d",
			 problem, offset, le32_to_cpu(de->inode), int(rec), int(size), 0);
	return -EUCLEAN;
}

const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
};

const file_ops ext4_dir_operations = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = ext4_readdir,
};

const inode_operations ext4_symlink_inode_operations = {
    .get_link = page_get_link,
};
