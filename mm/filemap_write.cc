/*
 * Buffered writes: the per-folio loop over a file system's write_begin and
 * write_end, the write iterator of page-cache files around it, and the
 * writer throttle's first step.
 *
 * Least forms: no direct writes, no privilege stripping or time update
 * (their attribute code comes later), no sync step after the write, and
 * the throttle returns at once (no backing device writes back yet).
 */
#include <norva/backing-dev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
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

void balance_dirty_pages_ratelimited(page_cache_mapping *m)
{
	inode *i = m->host;
	backing_dev_info *bdi = i ? inode_to_bdi(i) : nullptr;
	if (!bdi || !(bdi->capabilities & BDI_CAP_WRITEBACK))
		return;
	/* Thresholds and throttling come with writeback. */
}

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

ssize_t __generic_file_write_iter(kiocb *req, iov_iter *from)
{
	if (req->flags & IOCB_DIRECT)
		return -EINVAL; /* no mapping does direct I/O yet */
	return generic_perform_write(req, from);
}

ssize_t page_cache_file_write_iter(kiocb *req, iov_iter *from)
{
	inode *i = req->f->mapping->host;
	down_write(&i->i_rwsem);
	ssize_t ret = generic_write_checks(req, from);
	if (ret > 0)
		ret = __generic_file_write_iter(req, from);
	up_write(&i->i_rwsem);
	return ret;
}

} // extern "C"
