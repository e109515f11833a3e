/*
 * ext4 regular files: open, seek (to the volume's largest file), reads
 * through the page cache, splice and memory maps; buffered writes, direct
 * writes through the block-mapping walk (blocks allocated for them, unwritten
 * ones converted and the size raised at completion), and fsync, which writes
 * the data and commits the journal's transaction.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/fs_attr.h>
#include <norva/iomap.h>
#include <norva/iomap_dio.h>
#include <norva/iov_iter.h>

#include <norva/blkdev.h>
#include <norva/file.h>
#include <norva/jbd2.h>
#include <norva/writeback.h>
#include <norva/iomap_report.h>
#include <norva/filelock.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/splice.h>
#include <norva/buffer_head.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mmap_prepare.h>
#include <norva/mm.h>
#include <norva/err.h>
#include <norva/super_freeze.h>
#include <norva/bitmap.h>
#include <norva/dcache.h>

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

/*
 * Release: a file emptied by truncation writes its delayed data out now; the last writer's
 * close, with no delayed data left, gives the file's preallocations back.
 */
int ext4_release_file(inode *i, file *f)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (ei->i_state_flags & EXT4_STATE_DA_ALLOC_CLOSE) {
		(void)ext4_flush_delayed_data(i);
		ei->i_state_flags &= ~EXT4_STATE_DA_ALLOC_CLOSE;
	}
	if ((f->mode & FM_WRITE) && atomic_read(&i->writers) <= 1 && !ei->i_reserved_clusters) {
		down_write(&ei->i_data_sem);
		ext4_discard_preallocations(i);
		up_write(&ei->i_data_sem);
	}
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
			int mapped = iomap_iterate(&it, &ext4_iomap_callbacks);
			if (mapped <= 0) {
				inode_dio_done(i);
				ret = mapped ? mapped : -ENOTBLK;
			} else {
				ret = __iomap_dio_read_simple(req, to, &it);
			}
		}
	}
	if (ret == -ENOTBLK)
		ret = iomap_dio_rw(req, to, &ext4_iomap_callbacks, nullptr, 0, nullptr, 0);
	up_read(&i->i_rwsem);
	if (!(req->f->flags & OPEN_NOATIME))
		touch_atime(&req->f->f_path);
	return ret;
}

/*
 * The write checks of ext4: an immutable file takes no write (a descriptor may predate the
 * flag); then the generic ones; a block-mapped file takes none at or past the size its block
 * pointers reach, and one across it is cut there. The bytes left to write, or 0 or less.
 */
ssize_t ext4_write_checks(kiocb *req, iov_iter *from)
{
	inode *i = req->f->f_inode;
	if (i->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	ssize_t ret = generic_write_checks(req, from);
	if (ret <= 0 || (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
		return ret;
	u64 maximum = EXT4_SB(i->sb)->bitmap_maxbytes;
	if (u64(req->pos) >= maximum)
		return -EFBIG;
	iov_iter_truncate(from, size_t(min<u64>(u64(ret), maximum - u64(req->pos))));
	return ssize_t(iov_iter_count(from));
}

/* Buffered writes; also the rest of a direct write that stopped early or fell back. */
ssize_t ext4_buffered_write_iter(kiocb *req, iov_iter *from)
{
	if (req->flags & IOCB_NOWAIT)
		return -EOPNOTSUPP;
	return page_cache_write_iter_checked(req, from, ext4_write_checks);
}

/* Direct I/O suits the file: its data lives neither in the journal nor in the inode. */
bool ext4_should_use_dio(inode *i)
{
	return ext4_data_mode_of(i) != EXT4_DATA_JOURNAL && !ext4_has_inline_data(i) &&
	       !(EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL);
}

/* Whether the block holding byte pos is a written one (a failed look-up counts as not). */
bool ext4_block_written(inode *i, s64 pos)
{
	ext4_map_request m = {};
	m.m_lblk = u32(u64(pos) >> i->blkbits);
	m.m_len = 1;
	return ext4_map_blocks(nullptr, i, &m, 0) > 0 && (m.m_flags & EXT4_MAP_MAPPED) &&
	       !(m.m_flags & EXT4_MAP_UNWRITTEN);
}

/* The size follows a direct write that ended past it, and the inode leaves the orphan list. */
int ext4_handle_inode_extension(inode *i, s64 pos, s64 size)
{
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_incore_inode *ei = EXT4_I(i);
	bool changed = false;
	if (pos + size > inode_size_read(i)) {
		store_once(i->size, pos + size);
		changed = true;
	}
	down_write(&ei->i_data_sem);
	if (u64(pos + size) > ei->i_disksize) {
		ei->i_disksize = u64(pos + size);
		changed = true;
	}
	up_write(&ei->i_data_sem);
	if (changed) {
		int err = ext4_mark_inode_dirty(h, i);
		if (err) {
			(void)ext4_journal_stop(h);
			return err;
		}
	}
	if (i->nlink)
		(void)ext4_orphan_del(h, i);
	return ext4_journal_stop(h);
}

/* The direct-write completion: unwritten blocks become written, the size follows. */
int ext4_dio_write_end_io(kiocb *req, s32 size, int error, unsigned flags)
{
	inode *i = req->f->f_inode;
	s64 pos = req->pos;
	if (!error && size > 0 && (flags & DIO_UNWRITTEN))
		error = ext4_convert_unwritten_extents(nullptr, i, pos, size, nullptr);
	if (error)
		return error;
	if (u64(pos + size) <= EXT4_I(i)->i_disksize && pos + size <= inode_size_read(i))
		return 0;
	return ext4_handle_inode_extension(i, pos, size);
}

const mapped_dio_callbacks ext4_dio_write_ops = {.on_complete = ext4_dio_write_end_io};

/* After an extending direct write: the blocks of a failed one go, the orphan record too. */
void ext4_inode_extension_cleanup(inode *i, bool failed)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (failed) {
		ext4_undo_failed_write(i);
		if (i->nlink)
			(void)ext4_orphan_del(nullptr, i);
		return;
	}
	if (!i->nlink ||
	    (!(ei->i_state_flags & EXT4_STATE_ORPHAN_FILE) && list_empty(&ei->i_orphan)))
		return;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
	if (is_error_ptr(h)) {
		(void)ext4_orphan_del(nullptr, i);
		return;
	}
	(void)ext4_orphan_del(h, i);
	(void)ext4_journal_stop(h);
}

/* The inode lock of a direct write, shared or exclusive; under no-wait only tried. */
bool dio_lock(inode *i, bool exclusive, bool nowait) NO_THREAD_SAFETY_ANALYSIS
{
	if (exclusive) {
		if (!nowait) {
			down_write(&i->i_rwsem);
			return true;
		}
		return down_write_trylock(&i->i_rwsem);
	}
	if (!nowait) {
		down_read(&i->i_rwsem);
		return true;
	}
	return down_read_trylock(&i->i_rwsem);
}

void dio_unlock(inode *i, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
{
	if (exclusive)
		up_write(&i->i_rwsem);
	else
		up_read(&i->i_rwsem);
}

/*
 * Direct writes go from the caller's memory to the blocks through the block-mapping walk.
 * The inode lock is taken shared for a write inside the file, and exclusive when it extends
 * it, needs zeroing around it or may have security attributes to clear (an inode carries no
 * mark that it has none, so a shared lock is always traded for the exclusive one). What the
 * walk does not take (a fall-back, a short write) goes through the page cache and is then
 * written and dropped from it.
 */
ssize_t ext4_dio_write_iter(kiocb *req, iov_iter *from)
{
	inode *i = req->f->f_inode;
	ext4_incore_inode *ei = EXT4_I(i);
	bool nowait = req->flags & IOCB_NOWAIT;
	bool exclusive = req->pos + s64(iov_iter_count(from)) > inode_size_read(i);
	if (!dio_lock(i, exclusive, nowait))
		return -EAGAIN;
	if (!ext4_should_use_dio(i)) {
		dio_unlock(i, exclusive);
		req->flags &= ~IOCB_DIRECT;
		ssize_t ret = ext4_buffered_write_iter(req, from);
		req->flags |= IOCB_DIRECT;
		return ret;
	}
	ei->i_state_flags &= ~EXT4_STATE_MAY_INLINE_DATA;
	ssize_t ret;
	bool extending, zeroing;
	for (;;) {
		ret = ext4_write_checks(req, from);
		if (ret <= 0) {
			dio_unlock(i, exclusive);
			return ret;
		}
		s64 pos = req->pos;
		s64 count = s64(iov_iter_count(from));
		u32 bmask = ext4_block_size(i->sb) - 1;
		extending = pos + count > inode_size_read(i) || u64(pos + count) > ei->i_disksize;
		bool unaligned = ((u64(pos) | iov_iter_alignment(from)) & bmask) != 0;
		zeroing = unaligned &&
			  (extending || ((u64(pos) & bmask) && !ext4_block_written(i, pos)) ||
			   ((u64(pos + count) & bmask) && !ext4_block_written(i, pos + count - 1)));
		if (exclusive)
			break;
		/* Shared: security attributes may need clearing, so the lock is upgraded. */
		dio_unlock(i, exclusive);
		if (nowait)
			return -EAGAIN;
		exclusive = true;
		(void)dio_lock(i, exclusive, nowait);
	}
	unsigned dio_flags = 0;
	if (extending || zeroing) {
		if (nowait) {
			dio_unlock(i, exclusive);
			return -EAGAIN;
		}
		if (zeroing)
			inode_dio_wait(i);
		dio_flags |= DIO_REQ_FORCE_WAIT;
	}
	int err = file_modified(req->f);
	if (!err && extending) {
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
		} else {
			err = ext4_orphan_add(h, i);
			int err2 = ext4_journal_stop(h);
			if (!err)
				err = err2;
		}
	}
	if (err) {
		dio_unlock(i, exclusive);
		return err;
	}
	ret = iomap_dio_rw(req, from, &ext4_iomap_callbacks, &ext4_dio_write_ops, dio_flags,
			   nullptr, 0);
	if (ret == -ENOTBLK)
		ret = 0;
	if (extending)
		ext4_inode_extension_cleanup(i, ret < 0);
	dio_unlock(i, exclusive);
	if (ret < 0 || !iov_iter_count(from))
		return ret;
	/* The rest goes through the page cache, to the disk and out of the cache again. */
	req->flags &= ~IOCB_DIRECT;
	ssize_t buffered = ext4_buffered_write_iter(req, from);
	req->flags |= IOCB_DIRECT;
	if (buffered < 0)
		return ret ? ret : buffered;
	if (buffered > 0) {
		s64 start = req->pos - buffered, end = req->pos - 1;
		err = filemap_write_and_wait_range(i->mapping, start, end);
		if (err)
			return ret ? ret : err;
		(void)invalidate_mapping_pages(i->mapping, u32(start >> PAGE_SHIFT),
					       u32(end >> PAGE_SHIFT));
	}
	return ret + buffered;
}

ssize_t ext4_file_write_iter(kiocb *req, iov_iter *from)
{
	inode *i = req->f->f_inode;
	int err = ext4_emergency_check(i->sb);
	if (err)
		return err;
	if (req->flags & IOCB_DIRECT)
		return ext4_dio_write_iter(req, from);
	return ext4_buffered_write_iter(req, from);
}

} // namespace

int ext4_sync_parents(inode *i)
{
	if (!(load_once(EXT4_I(i)->i_state_flags) & EXT4_STATE_NEWENTRY))
		return 0;
	dentry *d = d_find_any_alias(i);
	if (!d)
		return 0;
	int err = 0;
	while (test_and_clear_bit(EXT4_STATE_NEWENTRY_BIT, &EXT4_I(d_inode(d))->i_state_flags)) {
		dentry *parent = dget_parent(d);
		dput(d);
		d = parent;
		/* The directory's blocks (the entry naming the child) and then its inode. */
		ext4_incore_inode *pei = EXT4_I(d_inode(d));
		err = pei->i_meta_list ? mmb_sync(pei->i_meta_list) : 0;
		if (!err)
			err = sync_inode_metadata(d_inode(d), 1);
		if (err)
			break;
	}
	dput(d);
	return err;
}

/* The data of [start, end], then the journal's transaction (or, without one, the inode). */
int ext4_sync_file(file *f, s64 start, s64 end, int datasync)
{
	inode *i = f->mapping ? f->mapping->host : f->f_inode;
	super_block *sb = i->sb;
	int err = ext4_emergency_check(sb);
	if (err)
		return err;
	/* A read-only volume reports only write-back errors recorded since this file looked. */
	if (sb->flags & SB_F_RDONLY)
		return file_check_and_advance_wb_err(f);
	err = file_write_and_wait_range(f, start, end);
	if (err)
		return err;
	ext4_fs_info *s = EXT4_SB(sb);
	jbd2_journal *j = s->journal;
	if (!j) {
		if (!datasync || (load_once(i->state) &
				  (I_DIRTY_DATASYNC | I_DIRTY_SYNC | I_DIRTY_META_BUFFERS)))
			err = sync_inode_metadata(i, 1);
		if (!err && EXT4_I(i)->i_meta_list)
			err = mmb_sync(EXT4_I(i)->i_meta_list);
		if (!err)
			err = ext4_sync_parents(i);
		if (!err && (s->mount_opt & EXT4_OPT_BARRIER)) {
			err = blkdev_issue_flush(sb->bdev);
			if (err == -EOPNOTSUPP)
				err = 0;
		}
		return err;
	}
	spin_lock(&j->state_lock);
	u32 target = j->running ? j->running->id : j->commit_seq;
	spin_unlock(&j->state_lock);
	/* Directories commit in full. */
	if (!mode_is_reg(i->mode))
		return jbd2_commit_and_wait(j, target);
	/* A file waits for the transaction that last changed it (for fdatasync: its data).
	 * Until a handle has changed it, and when its data lives in the journal or the inode,
	 * that is the running one. */
	ext4_incore_inode *ei = EXT4_I(i);
	u32 last = load_once(datasync ? ei->i_datasync_tid : ei->i_sync_tid);
	if (last && ext4_data_mode_of(i) != EXT4_DATA_JOURNAL && !ext4_has_inline_data(i))
		target = last;
	bool flush = jbd2_journal_flag(j, JBD2_JF_BARRIER) && !jbd2_commit_will_flush(j, target);
	err = ext4_fc_run_commit(j, target);
	if (!err && flush) {
		err = blkdev_issue_flush(sb->bdev);
		if (err == -EOPNOTSUPP)
			err = 0;
	}
	return err;
}

namespace
{

/*
 * The faulting folio's buffers up to the size are mapped in h through map_block: a journalled
 * file's are journalled in h, any other file's dirtied for write-back. 0 with the folio
 * locked, or an errno (-EFAULT: the folio left the file; -EAGAIN: h could take no more).
 */
int ext4_fault_prepare_folio(jbd2_journal_handle *h, vm_area_struct *area, page_fault_request *req,
			     get_block_callback map_block)
{
	folio *f = page_folio(req->result_page);
	page_cache_mapping *m = area->file->mapping;
	inode *i = m->host;
	folio_lock(f);
	s64 size = inode_size_read(i);
	s64 pos = s64(f->head.file_index) << PAGE_SHIFT;
	if (f->head.mapping != m || pos >= size) {
		folio_unlock(f);
		return -EFAULT;
	}
	size_t len = PAGE_SIZE << folio_order(f);
	if (pos + s64(len) > size)
		len = size_t(size - pos);
	int err = ext4_prepare_folio_buffers(h, f, pos, unsigned(len), map_block);
	if (!err && ext4_data_mode_of(i) == EXT4_DATA_JOURNAL) {
		err = ext4_journal_data_buffers(h, f, len);
	} else if (!err) {
		block_commit_write(f, 0, len);
		(void)folio_mark_dirty(f);
	}
	if (err) {
		folio_unlock(f);
		return err;
	}
	folio_wait_stable(f);
	return 0;
}

/*
 * The write fault of a shared mapping: the folio's buffers are mapped for writing as a
 * buffered write would map them (reserved as delayed blocks, or allocated and preallocated
 * blocks converted under a handle), so write-back finds nothing left to allocate.
 */
u32 ext4_block_page_mkwrite(page_fault_request *req)
{
	vm_area_struct *area = req->area;
	file *f = area->file;
	inode *i = f->f_inode;
	if (i->flags & INODE_F_IMMUTABLE)
		return FAULT_RES_SIGBUS;
	if (ext4_has_inline_data(i)) {
		/* Inline data leaves the inode first, so that write-back finds the page's block.
		 * A writer holding the lock may itself fault on a mapping: try again later rather
		 * than wait under the mapping's lock. */
		if (!down_write_trylock(&i->i_rwsem))
			return FAULT_RES_NOPAGE;
		int cerr = ext4_convert_inline_data(i);
		up_write(&i->i_rwsem);
		if (cerr)
			return cerr == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
	}
	super_block *sb = i->sb;
	bool level = sb->freeze.levels;
	if (level)
		sb_start_pagefault(sb);
	(void)file_update_time(f);
	page_cache_mapping *m = f->mapping;
	down_read(&m->invalidate_lock);
	int err = 0;
	int retries = 0;
	while (!err) {
		if (m->ops == &ext4_da_mapping_ops && !ext4_should_leave_delalloc(sb)) {
			err = block_fault_make_writable(area, req, ext4_map_buffer_delayed);
		} else {
			u32 blocks = u32(PAGE_SIZE >> i->blkbits);
			jbd2_journal_handle *h = ext4_journal_start(
			    i, EXT4_HT_WRITE_PAGE, int(ext4_credits_for_write_chunk(i, blocks)));
			if (is_error_ptr(h)) {
				err = int(ptr_error(h));
				break;
			}
			get_block_callback map_block = ext4_data_mode_of(i) == EXT4_DATA_JOURNAL
							   ? ext4_map_buffer
							   : ext4_write_block_callback(i);
			err = ext4_fault_prepare_folio(h, area, req, map_block);
			int err2 = ext4_journal_stop(h);
			if (!err && err2) {
				folio_unlock(page_folio(req->result_page));
				err = err2;
			}
			if (err == -EAGAIN) {
				err = 0;
				continue;
			}
		}
		if (err != -ENOSPC || !ext4_retry_after_enospc(sb, &retries))
			break;
		err = 0;
	}
	up_read(&m->invalidate_lock);
	if (level)
		sb_end_pagefault(sb);
	switch (err) {
	case 0:
		return FAULT_RES_LOCKED;
	case -EFAULT:
	case -EAGAIN:
		return FAULT_RES_NOPAGE;
	case -ENOMEM:
		return FAULT_RES_OOM;
	default:
		return FAULT_RES_SIGBUS;
	}
}

const vm_area_operations ext4_file_vm_ops = {.fault = filemap_fault,
					     .map_pages = filemap_map_pages,
					     .page_mkwrite = ext4_block_page_mkwrite};

/* Mapping preparation: a writer on a volume in an emergency state, and synchronous mappings,
 * are refused; the area takes ext4's operations. */
int ext4_file_mmap_prepare(vm_area_descriptor *desc)
{
	inode *i = desc->file->f_inode;
	if (desc->file->mode & FM_WRITE)
		TRY(ext4_emergency_check(i->sb));
	if (desc->flags & VM_SYNC)
		return -EOPNOTSUPP;
	TRY(generic_file_mmap_prepare(desc));
	desc->ops = &ext4_file_vm_ops;
	return 0;
}

} // namespace

const file_ops ext4_file_operations = {.seek = ext4_llseek,
				       .read_iterator = ext4_file_read_iter,
				       .write_iterator = ext4_file_write_iter,
				       .ioctl = reinterpret_cast<file_op_slot>(ext4_file_ioctl),
				       .open = ext4_file_open,
				       .release = ext4_release_file,
				       .sync = ext4_sync_file,
				       .splice_read = SPLICE_READ_SLOT(filemap_splice_read),
				       .set_lease = generic_setlease,
				       .allocate_space = ext4_file_fallocate,
				       .prepare_map = ext4_file_mmap_prepare};

const inode_operations ext4_file_inode_operations = {.get_inode_acl = ext4_get_acl,
						     .setattr = ext4_setattr,
						     .getattr = ext4_file_getattr_op,
						     .listxattr = ext4_listxattr,
						     .fiemap = ext4_map_report,
						     .set_acl = ext4_set_acl,
						     .fileattr_set = ext4_file_attr_set,
						     .fileattr_get = ext4_file_attr_get};
