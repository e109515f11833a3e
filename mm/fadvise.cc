/*
 * File advice, the readahead call and cache status: how a program will use
 * a file's data (the access pattern bits of the open file, forced
 * read-ahead, dropping clean pages) and how much of a range is cached,
 * dirty, under writeback or evicted, read from the page-cache index alone.
 */
#include <asm/current.h>
#include <asm/page.h>
#include <norva/backing-dev.h>
#include <norva/errno.h>
#include <norva/fadvise.h>
#include <norva/fd_ops.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/lru.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/readahead.h>
#include <norva/user_copy.h>
#include <norva/workingset.h>
#include <norva/xarray.h>

namespace
{

// Advice calls end up in generic_fadvise, unless the file supplies its own handler, and there they
// change the open file's read-ahead state, start reads or drop cached pages. The readahead call
// checks the file and then takes the same path as WILLNEED advice. Cache status is separate: it
// turns a byte range into page indices and counts index entries without taking folio references.
// The system call entries hold the descriptor reference from fdget until their work is done, and
// byte ranges are clamped to the 32-bit page index on the way.
constexpr int POSIX_FADV_NORMAL = 0, POSIX_FADV_RANDOM = 1, POSIX_FADV_SEQUENTIAL = 2,
	      POSIX_FADV_WILLNEED = 3, POSIX_FADV_DONTNEED = 4, POSIX_FADV_NOREUSE = 5;
constexpr u64 LAST_BYTE = 0x7fffffffffffffffull;

// The mode word is changed by a plain read-modify-write; with preemption off, another task on this
// CPU cannot slip in between and lose a bit.
void mode_update(file *f, u32 set, u32 clear)
{
	preempt_disable();
	f->mode = (f->mode & ~clear) | set;
	preempt_enable();
}

/* The page-cache walk of cachestat over [first, last]. */
void cachestat_walk(page_cache_mapping *m, u32 first, u32 last, cachestat_result *cs)
{
	XA_CURSOR(xas, &m->index, first);
	rcu_read_lock();
	for (void *entry = xas_find(&xas, last); entry; entry = xas_find(&xas, last)) {
		if (xas_retry(&xas, entry) || xa_is_zero(entry))
			continue;
		// An entry may cover several indices and reach outside the range, so only the overlap
		// counts. With first = 5 and an order-2 entry at 4, base is 4, lo 5 and hi 7, which adds 3
		// pages.
		u64 size = 1ull << xas_entry_order(&xas);
		u64 base = xas.index & ~(size - 1);
		u64 lo = base < first ? first : base;
		u64 hi = base + size - 1 > last ? u64(last) : base + size - 1;
		u64 n = hi - lo + 1;
		// A value entry is the shadow of an evicted folio: it counts as evicted, not as cached.
		if (xa_is_value(entry)) {
			cs->nr_evicted += n;
			bool workingset = false;
			if (workingset_shadow_is_recent(entry, true, &workingset))
				cs->nr_recently_evicted += n;
		} else {
			cs->nr_cache += n;
			if (xas_get_mark(&xas, PC_TAG_DIRTY))
				cs->nr_dirty += n;
			if (xas_get_mark(&xas, PC_TAG_WRITEBACK))
				cs->nr_writeback += n;
		}
	}
	rcu_read_unlock();
}

} // namespace

extern "C" {

int generic_fadvise(file *f, s64 offset, s64 len, int advice)
{
	inode *i = f->f_inode;
	if ((i->mode & MODE_TYPE) == MODE_FIFO)
		return -ESPIPE;
	page_cache_mapping *m = f->mapping;
	if (!m || len < 0 || offset < 0)
		return -EINVAL;
	backing_dev_info *bdi = inode_to_bdi(m->host ? m->host : i);
	// With no backing device to act on, valid advice succeeds without effect, but an unknown value
	// is still refused.
	if (bdi == &noop_backing_dev_info)
		return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;
	// The end is inclusive. A zero length, or a sum that wraps or passes the largest signed
	// offset, means up to the last possible byte.
	u64 endbyte = u64(offset) + u64(len) - 1;
	if (!len || endbyte < u64(offset) || endbyte > LAST_BYTE)
		endbyte = LAST_BYTE;
	switch (advice) {
	case POSIX_FADV_NORMAL:
		f->ra.readahead_pages = bdi->readahead_pages;
		mode_update(f, 0, FM_RANDOM | FM_NOREUSE);
		break;
	case POSIX_FADV_RANDOM:
		mode_update(f, FM_RANDOM, 0);
		break;
	case POSIX_FADV_SEQUENTIAL:
		f->ra.readahead_pages = bdi->readahead_pages * 2;
		mode_update(f, 0, FM_RANDOM);
		break;
	case POSIX_FADV_WILLNEED: {
		u64 first = u64(offset) >> PAGE_SHIFT, last = endbyte >> PAGE_SHIFT;
		u64 n = last - first + 1;
		// The count is clamped to 32 bits, as an open-ended request spans far more pages than
		// that.
		u32 pages = n > 0xffffffffull || !n ? 0xffffffffu : u32(n);
		readahead_request req = {};
		req.f = f;
		req.mapping = m;
		req.state = &f->ra;
		req.index = first > 0xffffffffull ? 0xffffffffu : u32(first);
		ra_read_forced(&req, pages);
		break;
	}
	case POSIX_FADV_DONTNEED:
		dontneed_range(m, offset, endbyte, i->size);
		break;
	case POSIX_FADV_NOREUSE:
		mode_update(f, FM_NOREUSE, 0);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

void dontneed_range(page_cache_mapping *m, s64 offset, u64 endbyte, s64 size)
{
	(void)filemap_fdatawrite_range_nowait(m, offset, s64(endbyte));
	/* Partial pages at either end stay cached. */
	u64 first = (u64(offset) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 last = endbyte >> PAGE_SHIFT;
	// A last page that is only partly covered is left out, unless the range ends exactly at the
	// end of the file. For bytes 0 to 4999, last is 1; it stays 1 if the file has 5000 bytes and
	// drops to 0 if it is longer.
	if ((endbyte & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && s64(endbyte) != size - 1) {
		// The range ends inside page 0, so there is no whole page to drop, and the decrement would
		// wrap.
		if (!last)
			return;
		last--;
	}
	if (last < first || first > 0xffffffffull)
		return;
	u32 lo = u32(first), hi = last > 0xffffffffull ? 0xffffffffu : u32(last);
	// Folios waiting in the LRU batches carry an extra reference that makes invalidation fail. The
	// local batches are drained first; the costlier drain of all batches follows only when some
	// folios could not be dropped.
	lru_drain_local_batches();
	unsigned long failures = 0;
	(void)mapping_invalidate_clean_range(m, lo, hi, &failures);
	if (failures) {
		lru_drain_all_batches();
		(void)invalidate_mapping_pages(m, lo, hi);
	}
}

int vfs_fadvise(file *f, s64 offset, s64 len, int advice)
{
	// The handler is kept under another pointer type, so it is cast to its real signature before
	// the call.
	auto op =
	    reinterpret_cast<int (*)(file *, s64, s64, int)>(f->ops ? f->ops->advise : nullptr);
	if (op)
		return op(f, offset, len, advice);
	return generic_fadvise(f, offset, len, advice);
}

void cachestat_range(page_cache_mapping *m, u64 off, u64 len, cachestat_result *cs)
{
	*cs = {};
	/* Pages past the 32-bit index hold nothing; an end past it saturates. */
	if ((off >> PAGE_SHIFT) > 0xffffffffull)
		return;
	u32 first = u32(off >> PAGE_SHIFT);
	u32 last = 0xffffffffu;
	// Inclusive end: off = 4096 and len = 8192 give end = 12287, so pages 1 to 2. A zero length or
	// a wrapped sum leaves last at the highest index.
	u64 end = off + len - 1;
	if (len && end >= off && (end >> PAGE_SHIFT) <= 0xffffffffull)
		last = u32(end >> PAGE_SHIFT);
	cachestat_walk(m, first, last, cs);
}

long cachestat_syscall(unsigned fd, const void *range, void *result, unsigned flags)
{
	fd_ref r = fdget(fd);
	if (!r)
		return -EBADF;
	file *f = fd_ref_file(r);
	long err = 0;
	u64 want[2];
	if (_copy_from_user(want, range, sizeof want)) {
		err = -EFAULT;
	} else {
		inode *i = f->f_inode;
		mnt_idmap *idmap = f->f_path.mnt ? f->f_path.mnt->idmap : &nop_mnt_idmap;
		// Cache state is shown only to those who could write the file: opened for writing, owner
		// or capable, or granted write permission. This comes before the flags check, so a caller
		// failing both gets -EPERM.
		if (!(f->mode & FM_WRITE) && !inode_owner_or_capable(idmap, i) &&
		    inode_permission(idmap, i, PERM_WRITE))
			err = -EPERM;
		else if (flags)
			err = -EINVAL;
	}
	if (!err) {
		// A file without a mapping still succeeds and reports zeros.
		cachestat_result cs = {};
		if (f->mapping)
			cachestat_range(f->mapping, want[0], want[1], &cs);
		if (_copy_to_user(result, &cs, sizeof cs))
			err = -EFAULT;
	}
	fd_ref_release(r);
	return err;
}
}

/* The call wrappers reach these with their 64-bit arguments reassembled. */
long fadvise_syscall(int fd, s64 offset, s64 len, int advice)
{
	fd_ref r = fdget(u32(fd));
	if (!r)
		return -EBADF;
	int err = vfs_fadvise(fd_ref_file(r), offset, len, advice);
	fd_ref_release(r);
	return err;
}

long readahead_syscall(int fd, s64 offset, size_t count)
{
	fd_ref r = fdget(u32(fd));
	if (!r)
		return -EBADF;
	file *f = fd_ref_file(r);
	// A descriptor not open for reading gives the same error as a missing one; an unsuitable file
	// type gives -EINVAL.
	long err = -EBADF;
	if (f->mode & FM_READ) {
		inode *i = f->f_inode;
		unsigned type = i->mode & MODE_TYPE;
		err = -EINVAL;
		if (f->mapping && f->mapping->ops && (type == MODE_REG || type == MODE_BLOCK) &&
		    !(i->flags & INODE_F_ANON))
			err = vfs_fadvise(f, offset, s64(count), POSIX_FADV_WILLNEED);
	}
	fd_ref_release(r);
	return err;
}
