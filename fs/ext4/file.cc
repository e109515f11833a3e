/*
 * ext4 regular files, read side: open, seek (to the volume's largest
 * file), reads through the page cache, splice and memory maps.
 */
#include "ext4.h"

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
	return generic_file_open(i, f);
}

} // namespace

const file_ops ext4_file_operations = {.seek = ext4_llseek,
				       .read_iterator = generic_file_read_iter,
				       .open = ext4_file_open,
				       .splice_read = SPLICE_READ_SLOT(filemap_splice_read),
				       .set_lease = generic_setlease,
				       .prepare_map = generic_file_mmap_prepare};

const inode_operations ext4_file_inode_operations = {.fiemap = ext4_map_report};
