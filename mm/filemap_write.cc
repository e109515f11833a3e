/*
 * Buffered writes: the per-folio loop over a file system's write_begin and
 * write_end, direct writes with the invalidation of the cached range
 * around them, the write iterator of page-cache files with its sync step,
 * and the writer throttle's first step.
 *
 * Least form: the throttle returns at once (no backing device writes back
 * yet).
 */
#include <norva/backing-dev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/preempt.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/user_copy.h>
#include <norva/writeback.h>

#include <asm/current.h>

namespace
{

size_t folio_bytes(const folio *f)
{
	return size_t(PAGE_SIZE) << folio_order(f);
}

/* Copies with page faults off: a missing user page ends the copy short. */
size_t copy_into_folio_atomic(folio *f, size_t offset, size_t bytes, iov_iter *from)
{
	task_struct *me = get_current();
	me->pagefault_disabled++;
	size_t copied =
	    _copy_from_iter(static_cast<char *>(page_address(&f->head)) + offset, bytes, from);
	me->pagefault_disabled--;
	return copied;
}

/* Faults the next source byte in; false when even that cannot be read. */
bool fault_in_source(const iov_iter *from)
{
	if (!user_backed_iter(from) || !iov_iter_count(from))
		return true;
	const char *p = iter_is_ubuf(from)
			    ? static_cast<const char *>(from->ubuf) + from->offset
			    : static_cast<const char *>(from->iov->base) + from->offset;
	char byte;
	return _copy_from_user(&byte, p, 1) == 0;
}

} // namespace

extern "C" {

ssize_t generic_perform_write(kiocb *req, iov_iter *from)
{
	page_cache_mapping *m = req->f->mapping;
	const mapping_operations *ops = m->ops;
	s64 pos = req->pos;
	ssize_t written = 0;
	long status = 0;
	do {
		size_t offset = size_t(pos & (PAGE_SIZE - 1));
		size_t chunk = PAGE_SIZE - offset;
		size_t bytes = min(chunk, iov_iter_count(from));
		for (;;) {
			balance_dirty_pages_ratelimited(m);
			if (signal_fatal_pending(get_current())) {
				status = -EINTR;
				goto out;
			}
			folio *fo = nullptr;
			void *cookie = nullptr;
			status = ops->write_begin(req, m, pos, unsigned(bytes), &fo, &cookie);
			if (status < 0)
				goto out;
			size_t in_folio = size_t(pos - (s64(fo->head.file_index) << PAGE_SHIFT));
			bytes = min(bytes, folio_bytes(fo) - in_folio);
			size_t copied = copy_into_folio_atomic(fo, in_folio, bytes, from);
			/* Written by the kernel: executing it needs the instruction cache
			 * synchronised. */
			folio_clear_flag(fo, PG_arch_1);
			status = ops->write_end(req, m, pos, unsigned(bytes), unsigned(copied), fo,
						cookie);
			if (size_t(status) != copied)
				iov_iter_revert(from, copied - size_t(max(status, 0l)));
			if (status < 0)
				goto out;
			if (status > 0) {
				pos += status;
				written += status;
				break;
			}
			if (copied) {
				bytes = min(chunk, copied);
				continue;
			}
			if (!fault_in_source(from)) {
				status = -EFAULT;
				goto out;
			}
			break;
		}
	} while (iov_iter_count(from));
out:
	if (written) {
		req->pos += written;
		return written;
	}
	return status;
}

ssize_t generic_file_direct_write(kiocb *req, iov_iter *from)
{
	page_cache_mapping *m = req->f->mapping;
	inode *i = m->host;
	size_t count = iov_iter_count(from);
	int err = kiocb_invalidate_cached_range(req, count);
	if (err)
		return err == -EBUSY ? 0 : err; /* 0: the caller writes buffered */
	if (!m->ops || !m->ops->direct_IO)
		return -EINVAL;
	long ret = m->ops->direct_IO(req, from);
	if (ret > 0) {
		kiocb_invalidate_after_direct_write(req, size_t(ret));
		s64 end = req->pos + ret;
		if (end > load_once(i->size) && (i->mode & MODE_TYPE) != MODE_BLOCK) {
			preempt_disable();
			i->size = end;
			preempt_enable();
			__mark_inode_dirty(i, I_DIRTY_ALL);
		}
		req->pos = end;
		count -= size_t(ret);
	}
	if (ret == -529)
		return ret;
	/* What the operation consumed beyond its result goes back. */
	if (iov_iter_count(from) < count)
		iov_iter_revert(from, count - iov_iter_count(from));
	return ret;
}

ssize_t __generic_file_write_iter(kiocb *req, iov_iter *from)
{
	file *f = req->f;
	if (int err = file_remove_privs(f))
		return err;
	if (int err = file_update_time(f))
		return err;
	if (!(req->flags & IOCB_DIRECT))
		return generic_perform_write(req, from);
	ssize_t direct = generic_file_direct_write(req, from);
	if (direct < 0 || !iov_iter_count(from))
		return direct;
	ssize_t buffered = generic_perform_write(req, from);
	if (buffered < 0)
		return direct ? direct : buffered;
	/* The buffered rest goes to the disk and leaves the cache, so direct reads see it. */
	s64 start = req->pos - buffered, end = req->pos - 1;
	if (int err = filemap_write_and_wait_range(f->mapping, start, end)) {
		req->pos -= buffered;
		return direct ? direct : err;
	}
	(void)invalidate_mapping_pages(f->mapping, u32(start >> PAGE_SHIFT),
				       u32(end >> PAGE_SHIFT));
	return direct + buffered;
}

ssize_t page_cache_file_write_iter(kiocb *req, iov_iter *from)
{
	return page_cache_write_iter_checked(req, from, generic_write_checks);
}

ssize_t page_cache_write_iter_checked(kiocb *req, iov_iter *from,
				      ssize_t (*checks)(kiocb *, iov_iter *))
{
	inode *i = req->f->mapping->host;
	down_write(&i->i_rwsem);
	ssize_t ret = checks(req, from);
	if (ret > 0)
		ret = __generic_file_write_iter(req, from);
	up_write(&i->i_rwsem);
	if (ret <= 0)
		return ret;
	if (kiocb_needs_sync(req)) {
		int err = vfs_fsync_range(req->f, req->pos - ret, req->pos - 1,
					  !(req->flags & IOCB_SYNC));
		if (err)
			return err;
	} else if (req->flags & IOCB_UNCACHED) {
		/* Uncached data leaves the cache once written: the flusher starts on it now. */
		filemap_dontcache_kick_writeback(req->f->mapping);
	}
	return ret;
}

} // extern "C"
