/*
 * ext4 regular files, read side: open, seek (to the volume's largest
 * file), reads through the page cache, splice and memory maps.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/fs_attr.h>
#include <norva/iomap.h>
#include <norva/iomap_dio.h>
#include <norva/iov_iter.h>

#include <norva/file.h>
#include <norva/iomap_report.h>
#include <norva/filelock.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/splice.h>

namespace
{

s64 ext4_llseek(file *f, s64 offset, int whence)
{
	inode *i = f->f_inode;
	s64 maximum = (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) ? i->sb->maxbytes
							     : s64(EXT4_SB(i->sb)->bitmap_maxbytes);
	if (whence == SEEK_DATA || whence == SEEK_HOLE) {
		down_read(&i->i_rwsem);
		s64 pos = whence == SEEK_DATA
			      ? iomap_seek_data(i, offset, &ext4_iomap_report_callbacks)
			      : iomap_seek_hole(i, offset, &ext4_iomap_report_callbacks);
		up_read(&i->i_rwsem);
		if (pos < 0)
			return pos;
		return vfs_setpos(f, pos, maximum);
	}
	return generic_file_llseek_size(f, offset, whence, maximum, inode_size_read(i));
}

int ext4_file_open(inode *i, file *f)
{
	int err = generic_file_open(i, f);
	if (err)
		return err;
	/* Direct reads go to the device; inline data falls back to the page cache. */
	f->mode |= FM_DIRECT_OK;
	return 0;
}

/* Buffered reads through the page cache, direct ones straight from the device. */
ssize_t ext4_file_read_iter(kiocb *req, iov_iter *to)
{
	inode *i = req->f->f_inode;
	if (!iov_iter_count(to))
		return 0;
	if (!(req->flags & IOCB_DIRECT))
		return generic_file_read_iter(req, to);
	down_read(&i->i_rwsem);
	ssize_t ret;
	if (ext4_has_inline_data(i)) {
		up_read(&i->i_rwsem);
		req->flags &= ~IOCB_DIRECT;
		return generic_file_read_iter(req, to);
	}
	ret = -ENOTBLK;
	/* One block inside the file: one mapping, one bio. */
	if (size_t count = iov_iter_count(to); count <= ext4_block_size(i->sb) &&
					       req->pos + s64(count) <= inode_size_read(i) &&
					       !(EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL)) {
		ret = kiocb_write_and_wait(req, count);
		if (!ret) {
			iomap_iteration it = {};
			it.inode = i;
			it.pos = req->pos;
			it.len = count;
			it.flags =
			    IOMAP_IF_DIRECT | ((req->flags & IOCB_NOWAIT) ? IOMAP_IF_NOWAIT : 0);
			atomic_inc(&i->dio_count);
			int mapped = iomap_iterate(&it, &ext4_iomap_report_callbacks);
			if (mapped <= 0) {
				inode_dio_done(i);
				ret = mapped ? mapped : -ENOTBLK;
			} else {
				ret = __iomap_dio_read_simple(req, to, &it);
			}
		}
	}
	if (ret == -ENOTBLK)
		ret = iomap_dio_rw(req, to, &ext4_iomap_report_callbacks, nullptr, 0, nullptr, 0);
	up_read(&i->i_rwsem);
	if (!(req->f->flags & OPEN_NOATIME))
		touch_atime(&req->f->f_path);
	return ret;
}

} // namespace

const file_ops ext4_file_operations = {.seek = ext4_llseek,
				       .read_iterator = ext4_file_read_iter,
				       .open = ext4_file_open,
				       .splice_read = SPLICE_READ_SLOT(filemap_splice_read),
				       .set_lease = generic_setlease,
				       .prepare_map = generic_file_mmap_prepare};

const inode_operations ext4_file_inode_operations = {.listxattr = ext4_listxattr,
						     .fiemap = ext4_map_report};
