/*
 * Buffered reads and file faults: the read iterator of page-cache files,
 * the lookup-and-fill step that starts read-ahead on misses and reads a
 * missing folio itself, the synchronous one-folio read, the search for
 * holes and data over cached pages, and the fault of mapped page-cache
 * files.
 *
 * Least form: no asynchronous wait on a folio lock (such requests get
 * -EAGAIN).
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/super_freeze.h>
#include <norva/fs_attr.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mmap_prepare.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/pgtable.h>
#include <norva/rcupdate.h>
#include <norva/rmap.h>
#include <norva/readahead.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/splice.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include <asm/irqflags.h>
#include <asm/pgtable.h>

#include <asm/current.h>

namespace
{

/* The answer of a filler that found its folio truncated: look it up again. */
constexpr int FILLER_TRUNCATED = 0x80001;
// A file's miss count stops here, so after a long run of misses it takes 901 hits, from 1000 down
// to 99, before the next miss reads around again.
constexpr u16 MAP_MISS_MAX = 1000;
constexpr u16 MAP_MISS_READAROUND_OFF = 100;

bool folio_uptodate(const folio *f)
{
	return folio_test_flag(f, PG_uptodate);
}

u32 folio_index_of(const folio *f)
{
	return u32(f->head.file_index);
}

/* The page of index inside its folio (errors as they are). */
page *page_of_index(folio *fo, u32 index)
{
	if (is_error_ptr(fo))
		return error_ptr_cast<page>(fo);
	return &fo->head + (index - folio_index_of(fo));
}

size_t folio_bytes(const folio *f)
{
	return size_t(PAGE_SIZE) << folio_order(f);
}

// Rounds up, so a partly filled last page counts: with 4 KiB pages a size of 4097 gives 2 and a
// size of 0 gives 0. Valid indexes lie below the result.
u32 pages_in_file(const inode *i)
{
	return u32((u64(load_once(i->size)) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

/*
 * The next folio of the walk up to last that fault-around may map: cached,
 * up to date, without the read-ahead mark and inside the file; returned
 * locked and referenced. Busy folios are skipped rather than waited for.
 */
folio *next_mappable_folio(xarray_cursor *xas, page_cache_mapping *m, u32 last)
{
	for (void *entry = xas_find(xas, last); entry; entry = xas_find(xas, last)) {
		if (xas_retry(xas, entry) || xa_is_zero(entry) || xa_is_value(entry))
			continue;
		folio *fo = static_cast<folio *>(entry);
		// The walk itself holds no reference, so the folio may be on its way to being freed; a
		// failed try means just that, and the entry is skipped.
		if (!folio_try_get(fo))
			continue;
		// The slot is loaded again once the reference is held, as the folio could have left the
		// cache and been reused between the lookup and folio_try_get.
		if ((folio_ref_count(fo) > 0x7bfffffe && folio_ref_count_over_limit_slowpath(fo)) ||
		    folio_test_flag(fo, PG_locked) || fo != xas_load(xas) || !folio_uptodate(fo) ||
		    folio_test_flag(fo, PG_reclaim) || !folio_trylock(fo)) {
			folio_put(fo);
			continue;
		}
		// A truncation may have run before the lock was won, so the owner, the state and the file
		// size are checked again under it.
		if (fo->head.mapping == m && folio_uptodate(fo) &&
		    folio_index_of(fo) < pages_in_file(m->host))
			return fo;
		folio_unlock(fo);
		folio_put(fo);
	}
	return nullptr;
}

/* The file's access time, unless it was opened not to update it. */
void file_accessed(file *f)
{
	if (!(f->flags & OPEN_F_NOATIME))
		touch_atime(&f->f_path);
}

readahead_request ra_request(file *f, u32 index, bool dropbehind)
{
	readahead_request r = {};
	r.f = f;
	r.mapping = f->mapping;
	r.state = &f->ra;
	r.index = index;
	r.dropbehind = dropbehind;
	return r;
}

/* Drops the batch's last folio. */
void batch_drop_last(folio_batch *b)
{
	folio_put(b->folios[--b->nr]);
}

/* A missing folio made and read by the reader itself. */
int read_create_folio(kiocb *req, u32 index, folio_batch *b)
{
	file *f = req->f;
	page_cache_mapping *m = f->mapping;
	folio *fo = filemap_alloc_folio(m->gfp, 0);
	if (!fo)
		return -ENOMEM;
	if (req->flags & IOCB_UNCACHED)
		folio_set_flag(fo, PG_dropbehind);
	// Held shared from the insertion to the end of the read, so that an invalidation taking it
	// exclusively cannot come between them.
	down_read(&m->invalidate_lock);
	int err = filemap_add_folio(m, fo, index, m->gfp & GFP_KERNEL);
	// Another task added a folio at this index first; the changed answer makes mapping_get_pages
	// look that one up instead of failing.
	if (err == -EEXIST)
		err = FILLER_TRUNCATED;
	if (!err)
		err = mapping_read_folio_sync(f, m->ops->read_folio, fo);
	up_read(&m->invalidate_lock);
	if (err) {
		folio_put(fo);
		return err;
	}
	// The batch takes over the reference that came with the allocation.
	folio_batch_add(b, fo);
	return 0;
}

/* The batch's single folio is not up to date: wait for a read in flight, or read it. */
int read_update_folio(kiocb *req, folio *fo)
{
	file *f = req->f;
	page_cache_mapping *m = f->mapping;
	if (req->flags & IOCB_NOWAIT) {
		if (!down_read_trylock(&m->invalidate_lock))
			return -EAGAIN;
	} else {
		down_read(&m->invalidate_lock);
	}
	if (!folio_trylock(fo)) {
		// Given up before the wait below, so that an invalidation is not held up by a read another
		// task has in flight.
		up_read(&m->invalidate_lock);
		if (req->flags & (IOCB_NOWAIT | IOCB_NOIO | IOCB_WAITQ))
			return -EAGAIN;
		/* Read-ahead in flight: wait for it, then look the folio up again. */
		folio_get(fo);
		// Drops the extra reference just taken; the batch's own stays for batch_drop_last. The
		// result of the wait can be ignored, as a killed task is caught by the fatal-signal check
		// at the top of the loop in mapping_get_pages.
		folio_put_wait_locked(fo, TASK_KILLABLE);
		return FILLER_TRUNCATED;
	}
	int err = 0;
	if (!folio_mapping(fo)) {
		err = FILLER_TRUNCATED;
	} else if (folio_uptodate(fo)) {
		err = 0;
	} else if (req->flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ)) {
		err = -EAGAIN;
	} else {
		// The read ends with the folio unlocked, so this path returns without the folio_unlock
		// below.
		err = mapping_read_folio_sync(f, m->ops->read_folio, fo);
		up_read(&m->invalidate_lock);
		return err;
	}
	folio_unlock(fo);
	up_read(&m->invalidate_lock);
	return err;
}

} // namespace

extern "C" {

// Expects a locked folio that is unlocked once its read is over, so waiting for PG_locked to clear
// is waiting for the read. A filler's nonzero answer passes through unchanged, FILLER_TRUNCATED
// included, which callers take as a request to look the folio up again.
int mapping_read_folio_sync(file *f, int (*filler)(file *, folio *), folio *fo)
{
	int err = filler(f, fo);
	if (err)
		return err;
	err = folio_wait_bit_killable(fo, PG_locked);
	if (err)
		return err;
	if (folio_uptodate(fo))
		return 0;
	// A failed read shrinks the file's read-ahead: 32 pages become 8, then 2, then 0, and at 0
	// filemap_fault starts no read-ahead for the file.
	if (f)
		f->ra.readahead_pages /= 4;
	return -EIO;
}

// Returns an up-to-date folio with a reference, or an error pointer. Lost races (an insertion by
// another task, a read in flight, a truncation) drop the reference held and start again from the
// lookup.
folio *mapping_read_cache_folio(page_cache_mapping *m, u32 index, int (*filler)(file *, folio *),
				file *f, gfp_mask gfp)
{
	if (!filler)
		filler = m->ops->read_folio;
	for (;;) {
		folio *fo = filemap_get_folio(m, index);
		if (is_error_or_null(fo)) {
			fo = filemap_alloc_folio(gfp, 0);
			if (!fo)
				return error_ptr<folio>(-ENOMEM);
			int err = filemap_add_folio(m, fo, index, gfp);
			if (err) {
				folio_put(fo);
				if (err == -EEXIST)
					continue;
				return error_ptr<folio>(err);
			}
		} else if (folio_uptodate(fo)) {
			folio_mark_accessed(fo);
			return fo;
		} else if (!folio_trylock(fo)) {
			folio_put_wait_locked(fo, TASK_UNINTERRUPTIBLE);
			continue;
		} else if (folio_mapping(fo) != m) {
			folio_unlock(fo);
			folio_put(fo);
			continue;
		} else if (folio_uptodate(fo)) {
			// Another reader filled the folio between the first check and the lock, so a second
			// read is avoided.
			folio_unlock(fo);
			folio_mark_accessed(fo);
			return fo;
		}
		int err = mapping_read_folio_sync(f, filler, fo);
		if (err) {
			folio_put(fo);
			if (err == FILLER_TRUNCATED)
				continue;
			return error_ptr<folio>(err);
		}
		folio_mark_accessed(fo);
		return fo;
	}
}

folio *read_cache_folio(page_cache_mapping *m, u32 index, int (*filler)(file *, folio *), file *f)
{
	return mapping_read_cache_folio(m, index, filler, f, m->gfp);
}

// Gives the address of the page's data and keeps the folio reference, which page_cache_folio_put
// finds again from that address. Without may_wait nothing is read, and a page that is missing or
// not up to date gives -EFAULT.
const void *page_cache_folio_get(file *f, u64 index, bool may_wait)
{
	page_cache_mapping *m = f ? f->mapping : nullptr;
	if (!m || index > U32_MAX)
		return error_ptr(-EIO);
	folio *fo;
	if (may_wait && m->ops && m->ops->read_folio) {
		fo = read_cache_folio(m, u32(index), nullptr, f);
		if (is_error_ptr(fo))
			return error_ptr(int(ptr_error(fo)));
	} else {
		/* Only what is already in memory and up to date. */
		fo = filemap_get_folio(m, u32(index));
		if (is_error_or_null(fo))
			return error_ptr(may_wait ? -EIO : -EFAULT);
		if (!folio_uptodate(fo)) {
			folio_put(fo);
			return error_ptr(may_wait ? -EIO : -EFAULT);
		}
	}
	return page_address(page_of_index(fo, u32(index)));
}

void page_cache_folio_put(const void *data)
{
	folio_put(page_folio(virt_to_page(data)));
}

page *read_cache_page(page_cache_mapping *m, u32 index, int (*filler)(file *, folio *), file *f)
{
	return page_of_index(read_cache_folio(m, index, filler, f), index);
}

page *read_cache_page_gfp(page_cache_mapping *m, u32 index, gfp_mask gfp)
{
	return page_of_index(mapping_read_cache_folio(m, index, nullptr, nullptr, gfp), index);
}

// Expects an empty batch and returns 0 with at least one folio in it, or an error with none. Only
// the last folio is examined here, so those before it are taken to be up to date.
int mapping_get_pages(kiocb *req, size_t count, folio_batch *b, bool need_uptodate)
{
	file *f = req->f;
	page_cache_mapping *m = f->mapping;
	u32 index = u32(req->pos >> PAGE_SHIFT);
	// One past the last page wanted: with 4 KiB pages, position 5000 and count 4096 give index 1
	// and last 3, so pages 1 and 2 are looked up.
	u32 last = u32((u64(req->pos) + count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	bool dropbehind = req->flags & IOCB_UNCACHED;
	for (;;) {
		if (signal_fatal_pending(get_current()))
			return -EINTR;
		mapping_get_read_batch(m, index, last - 1, b);
		if (!folio_batch_count(b)) {
			if (req->flags & IOCB_NOIO)
				return -EAGAIN;
			readahead_request ra = ra_request(f, index, dropbehind);
			page_cache_sync_ra(&ra, last - index);
			mapping_get_read_batch(m, index, last - 1, b);
		}
		if (!folio_batch_count(b)) {
			if (req->flags & (IOCB_NOWAIT | IOCB_WAITQ))
				return -EAGAIN;
			int err = read_create_folio(req, index, b);
			if (err == FILLER_TRUNCATED)
				continue;
			return err;
		}
		folio *fo = b->folios[b->nr - 1];
		int err = 0;
		// PG_reclaim serves as the read-ahead mark here: reaching the marked folio starts the next
		// window before the reader runs out of cached pages.
		if (folio_test_flag(fo, PG_reclaim)) {
			if (req->flags & IOCB_NOIO) {
				err = -EAGAIN;
			} else {
				readahead_request ra =
				    ra_request(f, folio_index_of(fo), dropbehind);
				page_cache_async_ra(&ra, fo, last - folio_index_of(fo));
			}
		}
		if (!err && folio_uptodate(fo))
			return 0;
		if (!err && b->nr > 1)
			err = -EAGAIN; /* copied after the others, first in the next batch */
		if (!err) {
			size_t off =
			    req->pos > s64(folio_index_of(fo)) << PAGE_SHIFT
				? size_t(req->pos - (s64(folio_index_of(fo)) << PAGE_SHIFT))
				: 0;
			// A caller that only copies bytes can use a folio of which just the requested blocks
			// are up to date. This is asked only if blocks are smaller than the folio and the
			// range ends short of its end; a folio whose lock is busy goes on to
			// read_update_folio.
			if (!need_uptodate && m->ops->is_range_uptodate && m->host &&
			    (1u << m->host->blkbits) < folio_bytes(fo) &&
			    off + count < folio_bytes(fo) && folio_trylock(fo)) {
				bool part = m->ops->is_range_uptodate(fo, off, count);
				folio_unlock(fo);
				if (part)
					return 0;
			}
			err = read_update_folio(req, fo);
			if (!err)
				return 0;
		}
		// Folios left in the batch are delivered first and the error is dropped; if the cause
		// persists, it shows again in a later call, when that folio comes first.
		batch_drop_last(b);
		if (folio_batch_count(b))
			return 0;
		if (err != FILLER_TRUNCATED)
			return err;
	}
}

// Copies cached data to iter and advances req->pos. The bytes in already were delivered before the
// call and are added to the result; an error is reported only when the total is zero.
ssize_t filemap_read(kiocb *req, iov_iter *iter, ssize_t already)
{
	file *f = req->f;
	page_cache_mapping *m = f->mapping;
	inode *i = m->host;
	s64 maximum = i->sb ? i->sb->maxbytes : 0x7fffffffffffffffll;
	if (req->pos < 0)
		return -EINVAL;
	if (req->pos >= maximum || !iov_iter_count(iter))
		return 0;
	iov_iter_truncate(iter, size_t(min<u64>(u64(maximum - req->pos), ~size_t(0))));
	folio_batch b;
	folio_batch_init(&b);
	int err = 0;
	do {
		// Once some bytes are delivered, such a request must not wait for more and returns a short
		// count instead.
		if ((req->flags & IOCB_WAITQ) && already)
			req->flags |= IOCB_NOWAIT;
		if (req->pos >= load_once(i->size))
			break;
		err = mapping_get_pages(req, iov_iter_count(iter), &b, false);
		if (err < 0)
			break;
		// Read again with the folios in hand: a truncation may have shrunk the file meanwhile, and
		// copying up to the older size would hand out bytes past its end.
		s64 size = load_once(i->size);
		if (req->pos >= size) {
			folio_batch_release(&b);
			break;
		}
		s64 end = min<s64>(size, req->pos + s64(iov_iter_count(iter)));
		// The last byte of the previous read. Small reads within one folio do not mark it accessed
		// each time: after bytes 0 to 99, a read from 100 finds prev at 99, inside the folio, and
		// skips the mark.
		s64 prev = f->ra.previous_position - 1;
		for (unsigned n = 0; n < b.nr; n++) {
			folio *fo = b.folios[n];
			s64 start = s64(folio_index_of(fo)) << PAGE_SHIFT;
			if (n || prev < start || prev >= start + s64(folio_bytes(fo)))
				folio_mark_accessed(fo);
			if (start >= end)
				break;
			size_t offset = size_t(req->pos - start);
			size_t bytes =
			    size_t(min<s64>(end - req->pos, s64(folio_bytes(fo) - offset)));
			size_t copied = _copy_to_iter(
			    static_cast<char *>(page_address(&fo->head)) + offset, bytes, iter);
			already += ssize_t(copied);
			req->pos += s64(copied);
			f->ra.previous_position = req->pos;
			if (copied < bytes) {
				err = -EFAULT;
				break;
			}
		}
		folio_batch_release(&b);
	} while (iov_iter_count(iter) && req->pos < load_once(i->size) && !err);
	f->ra.previous_position = req->pos;
	return already ? already : err;
}

// Queues the folio's pages in the pipe without copying and returns the bytes queued, 0 if the pipe
// is full. In a two-page folio at index 0 with 4 KiB pages, position 5000 and size 8000 are cut to
// 3192 bytes, taken from page 1 at offset 904.
size_t pipe_add_folio_pages(pipe_info *pipe, folio *fo, s64 position, size_t size)
{
	size_t offset = size_t(position - (s64(folio_index_of(fo)) << PAGE_SHIFT));
	size = min(size, folio_bytes(fo) - offset);
	size_t spliced = 0;
	page *pg = &fo->head + (offset >> PAGE_SHIFT);
	offset &= PAGE_SIZE - 1;
	while (spliced < size && !splice_pipe_full(pipe)) {
		if (folio_ref_count(fo) >= FOLIO_REF_SOFT_LIMIT &&
		    folio_ref_count_over_limit_slowpath(fo))
			break;
		// Each slot gets a reference of its own, so the page outlives the caller's
		// folio_batch_release.
		folio_get(fo);
		size_t part = min<size_t>(PAGE_SIZE - offset, size - spliced);
		u32 ht = splice_ring_word(pipe);
		pipe_buf *b = splice_slot(pipe, pipe_head(ht));
		b->pg = pg;
		b->offset = u32(offset);
		b->len = u32(part);
		b->ops = &pagecache_buf_callbacks;
		b->flags = 0;
		b->private_word = 0;
		// The slot is filled in completely before the head moves past it and makes it part of the
		// pipe's contents.
		splice_ring_set(pipe, u16(pipe_head(ht) + 1), pipe_tail(ht));
		spliced += part;
		offset = 0;
		pg++;
	}
	return spliced;
}

ssize_t filemap_splice_read(file *in, s64 *ppos, pipe_info *pipe, size_t len, unsigned)
{
	page_cache_mapping *m = in->mapping;
	inode *i = m->host;
	s64 maximum = i->sb ? i->sb->maxbytes : 0x7fffffffffffffffll;
	if (*ppos >= maximum)
		return 0;
	kiocb req;
	kiocb_init_sync(&req, in);
	req.pos = *ppos;
	len = min<size_t>(len, size_t(splice_free_slots(pipe)) * PAGE_SIZE);
	if (!len)
		return 0;
	folio_batch b;
	folio_batch_init(&b);
	ssize_t total = 0;
	int err = 0;
	do {
		if (req.pos >= load_once(i->size))
			break;
		// Whole folios must be up to date here: the pipe gets the pages themselves, so a partly
		// valid one is not accepted as it is in filemap_read.
		err = mapping_get_pages(&req, len, &b, true);
		if (err < 0)
			break;
		s64 size = load_once(i->size);
		if (req.pos >= size) {
			folio_batch_release(&b);
			break;
		}
		s64 end = min<s64>(size, req.pos + s64(len));
		bool full = false;
		for (unsigned n = 0; n < b.nr; n++) {
			folio *fo = b.folios[n];
			if (s64(folio_index_of(fo)) << PAGE_SHIFT >= end)
				break;
			folio_mark_accessed(fo);
			size_t part = size_t(min<s64>(s64(len), size - req.pos));
			size_t n_spliced = pipe_add_folio_pages(pipe, fo, req.pos, part);
			if (!n_spliced) {
				err = -EFAULT;
				break;
			}
			req.pos += s64(n_spliced);
			len -= n_spliced;
			total += ssize_t(n_spliced);
			in->ra.previous_position = req.pos;
			// An unaligned start can fill the pipe before len is used up: 2 free slots and 4 KiB
			// pages allow a len of 8192, but from position 100 the slots take 3996 and 4096 bytes,
			// leaving 100.
			if (splice_pipe_full(pipe)) {
				full = true;
				break;
			}
		}
		folio_batch_release(&b);
		if (full || err)
			break;
	} while (len);
	*ppos = req.pos;
	file_accessed(in);
	return total ? total : err;
}

ssize_t generic_file_read_iter(kiocb *req, iov_iter *iter)
{
	if (!iov_iter_count(iter))
		return 0;
	ssize_t done = 0;
	if (req->flags & IOCB_DIRECT) {
		file *f = req->f;
		page_cache_mapping *m = f->mapping;
		size_t count = iov_iter_count(iter);
		// Dirty cached data of the range is written out first, since a direct read goes past the
		// page cache and would miss it.
		if (int err = kiocb_write_and_wait(req, count))
			return err;
		file_accessed(f);
		if (!m->ops || !m->ops->direct_IO)
			return -EINVAL;
		long ret = m->ops->direct_IO(req, iter);
		if (ret >= 0) {
			req->pos += ret;
			count -= size_t(ret);
		}
		if (ret == -529)
			return ret;
		/* What the operation consumed beyond its result goes back. */
		if (iov_iter_count(iter) < count)
			iov_iter_revert(iter, count - iov_iter_count(iter));
		// A short direct read goes on through the page cache: of 8192 bytes wanted, a result of
		// 4096 leaves 4096 for filemap_read, which adds its own bytes to done. Errors, a finished
		// request and the end of the file return here.
		if (ret < 0 || !iov_iter_count(iter) || req->pos >= load_once(m->host->size))
			return ret;
		done = ret;
	}
	return filemap_read(req, iter, done);
}

// Looks at the page cache alone, over [start, end). A search for data gives its first position or
// -ENXIO; a search for a hole gives end if no earlier one is found. Ranges without an entry are
// holes, and a value entry counts as one page of data.
s64 filemap_seek_hole_data(page_cache_mapping *m, s64 start, s64 end, int whence)
{
	if (end <= start)
		return -ENXIO;
	bool want_data = whence == SEEK_DATA;
	u32 last = u32(u64(end - 1) >> PAGE_SHIFT);
	XA_CURSOR(xas, &m->index, u32(u64(start) >> PAGE_SHIFT));
	rcu_read_lock();
	void *entry;
	bool found = false;
	while ((entry = mapping_find_next_entry(&xas, last, MAPPING_PRESENT))) {
		s64 pos = s64(xas.index) << PAGE_SHIFT;
		if (start < pos) {
			/* A hole lies before this entry. */
			if (!want_data) {
				found = true;
				// This exit skips the folio_put at the bottom of the loop, so the reference from
				// the search is dropped here.
				if (!xa_is_value(entry))
					folio_put(static_cast<folio *>(entry));
				break;
			}
			start = pos;
		}
		bool value = xa_is_value(entry);
		auto *fo = value ? nullptr : static_cast<folio *>(entry);
		s64 size = value ? s64(PAGE_SIZE) : s64(folio_bytes(fo));
		// The first byte after this entry, cut to end: a 4096-byte folio at 8192 gives 12288,
		// where the search goes on.
		pos = min((pos | (size - 1)) + 1, end);
		if (value || folio_uptodate(fo)) {
			/* Data throughout. */
			found = want_data;
		} else if (m->ops && m->ops->is_range_uptodate) {
			/* Partly up to date: ask block by block. */
			xas_pause(&xas);
			// Locking a folio may sleep, which an RCU read section does not allow. The cursor is
			// paused first because the tree can change until the walk resumes.
			rcu_read_unlock();
			folio_lock(fo);
			// A folio truncated before the lock was won gives no answer, and the search goes on
			// behind it.
			if (fo->head.mapping == m) {
				s64 first = s64(folio_index_of(fo)) << PAGE_SHIFT;
				size_t block = size_t(1) << m->host->blkbits;
				// Begins at the block that holds start: an offset of 1500 with 1024-byte blocks
				// begins at 1024, and the max below keeps the answer from falling before start.
				for (size_t off = size_t(start - first) & ~(block - 1);
				     off < size_t(size); off += block) {
					if (m->ops->is_range_uptodate(fo, off, block) != want_data)
						continue;
					start = max(start, first + s64(off));
					found = true;
					break;
				}
			}
			folio_unlock(fo);
			rcu_read_lock();
		} else {
			/* Not up to date: a hole. */
			found = !want_data;
		}
		if (fo)
			folio_put(fo);
		if (found)
			break;
		start = pos;
		if (start >= end)
			break;
	}
	rcu_read_unlock();
	if (found || !want_data)
		return min(start, end);
	return -ENXIO;
}

// Gives up the map lock before a long wait and returns the pinned file, or null if the request may
// not retry, in which case the lock stays held through the wait. An earlier pin is returned at
// once, so the lock is not released twice.
file *fault_unlock_for_io(page_fault_request *req, file *pinned) NO_THREAD_SAFETY_ANALYSIS
{
	if (pinned)
		return pinned;
	u32 flags = req->req_flags;
	if (!(flags & PF_REQ_ALLOW_RETRY) || (flags & (PF_REQ_TRIED | PF_REQ_RETRY_NOWAIT)))
		return nullptr;
	vm_area_struct *area = req->area;
	// The reference is taken before the unlock: afterwards the area may be unmapped and no longer
	// keep the file alive.
	file *f = get_file(area->file);
	up_read(&area->mm->map_lock);
	return f;
}

/*
 * A mapped page-cache file's fault. The map lock may be given up for a long
 * wait (read-ahead, a locked folio, a read) when the request allows a
 * retry: the file is then pinned, the area is not touched again, and the
 * fault ends with FAULT_RES_RETRY once the wait is over. The invalidate
 * lock is taken on some paths only; `locked` says whether it is held.
 */
u32 filemap_fault(page_fault_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *area = req->area;
	file *f = area->file;
	page_cache_mapping *m = f->mapping;
	inode *i = m->host;
	readahead_state *ra = &f->ra;
	u32 pgoff = req->file_index;
	u32 flags = req->req_flags;
	if (pgoff >= pages_in_file(i))
		return FAULT_RES_SIGBUS;
	u32 ret = 0;
	bool locked = false;    /* the invalidate lock, shared */
	file *pinned = nullptr; /* set once the map lock is given up */
	folio *fo = filemap_get_folio(m, pgoff);
	if (!is_error_or_null(fo)) {
		if (!(flags & PF_REQ_TRIED) && !(area->flags & VM_RAND_READ) &&
		    ra->readahead_pages) {
			if (!folio_test_flag(fo, PG_locked) &&
			    !(area->flags & (VM_SEQ_READ | VM_EXEC)) && ra->map_miss_count)
				ra->map_miss_count--;
			if (folio_test_flag(fo, PG_reclaim)) {
				pinned = fault_unlock_for_io(req, pinned);
				readahead_request r = ra_request(f, pgoff, false);
				page_cache_async_ra(&r, fo, ra->readahead_pages);
			}
		}
		if (!folio_uptodate(fo)) {
			down_read(&m->invalidate_lock);
			locked = true;
		}
	} else {
		/* A locked area whose entry was filled meanwhile (by mlock's population). */
		if ((area->flags & VM_LOCKED) && load_once(*req->dir_entry)) {
			ppc_pte *ptep = pte_page_map(req->dir_entry, req->fault_addr, nullptr);
			if (!ptep)
				return FAULT_RES_NOPAGE;
			// A first look without the entry's lock; a filled entry is confirmed under the lock
			// before the fault ends here.
			bool filled = !pte_none(load_once(*ptep));
			pte_page_unmap(ptep);
			if (filled) {
				spinlock *lock;
				ptep = pte_map_and_lock(area->mm, req->dir_entry, req->fault_addr,
							&lock);
				if (!ptep)
					return FAULT_RES_NOPAGE;
				filled = !pte_none(load_once(*ptep));
				pte_page_unlock_unmap(ptep, lock);
				if (filled)
					return FAULT_RES_NOPAGE;
			}
		}
		ret |= FAULT_RES_MAJOR;
		__atomic_fetch_add(&vm_event_states[VE_PGMAJFAULT], 1, __ATOMIC_RELAXED);
		bool exec = area->flags & VM_EXEC;
		if (ra->readahead_pages && !((area->flags & VM_RAND_READ) && !exec)) {
			readahead_request r = ra_request(f, pgoff, false);
			if (area->flags & VM_SEQ_READ) {
				pinned = fault_unlock_for_io(req, pinned);
				page_cache_sync_ra(&r, ra->readahead_pages);
			} else {
				bool around = true;
				if (!exec) {
					if (ra->map_miss_count < MAP_MISS_MAX)
						ra->map_miss_count++;
					around = ra->map_miss_count <= MAP_MISS_READAROUND_OFF;
				}
				if (around) {
					if (exec) {
						u32 first = area->pgoff;
						u32 last =
						    area->pgoff +
						    ((area->end - area->start) >> PAGE_SHIFT);
						// Executable areas are read from the fault onwards and not past the area:
						// with pages 10 to 29 mapped, a fault at 25 and 32 read-ahead pages, start
						// is 25 and size is 30 - 25 = 5.
						ra->start = max(pgoff, first);
						ra->size =
						    min(last, ra->start + ra->readahead_pages) -
						    ra->start;
						ra->async_size = 0;
					} else {
						// Centres the window on the fault: page 100 with 32 read-ahead pages gives
						// start 84, size 32 and async_size 8, while page 10 gives start 0.
						ra->start = pgoff > ra->readahead_pages / 2
								? pgoff - ra->readahead_pages / 2
								: 0;
						ra->size = ra->readahead_pages;
						ra->async_size = ra->readahead_pages / 4;
					}
					ra->order = 0;
					r.index = ra->start;
					// The area's bounds had to be read before this call, as the map lock may be
					// gone after it.
					pinned = fault_unlock_for_io(req, pinned);
					ra_read_window(&r, ra);
				}
			}
		}
		fo = nullptr;
	}
	for (;;) {
		if (!fo) {
			if (!locked) {
				down_read(&m->invalidate_lock);
				locked = true;
			}
			fo = __filemap_get_folio_mpol(m, pgoff, GETF_CREATE | GETF_FOR_MMAP,
						      req->alloc_flags, nullptr);
			if (is_error_or_null(fo)) {
				fo = nullptr;
				// With the map lock given up, the fault can only end as a retry, so even a failed
				// lookup or allocation leaves that way.
				if (pinned)
					goto retry;
				up_read(&m->invalidate_lock);
				return FAULT_RES_OOM;
			}
		}
		if (!folio_trylock(fo)) {
			if (flags & PF_REQ_RETRY_NOWAIT)
				goto retry;
			pinned = fault_unlock_for_io(req, pinned);
			if (flags & PF_REQ_KILLABLE) {
				if (__folio_lock_killable(fo))
					goto retry;
			} else {
				folio_lock(fo);
			}
		}
		if (folio_mapping(fo) != m) {
			folio_unlock(fo);
			folio_put(fo);
			fo = nullptr;
			continue;
		}
		if (!folio_uptodate(fo)) {
			// The invalidate lock is taken before the folio lock, not under it, so the folio is
			// let go and the loop starts over, taking the lock ahead of the new lookup.
			if (!locked) {
				folio_unlock(fo);
				folio_put(fo);
				fo = nullptr;
				continue;
			}
			pinned = fault_unlock_for_io(req, pinned);
			// The read ends with the folio unlocked, so even a success goes round again to look it
			// up and lock it. With a file pinned, the result is left for the retried fault to
			// discover.
			int err = mapping_read_folio_sync(f, m->ops->read_folio, fo);
			if (pinned)
				goto retry;
			folio_put(fo);
			fo = nullptr;
			if (!err || err == FILLER_TRUNCATED)
				continue;
			up_read(&m->invalidate_lock);
			return FAULT_RES_SIGBUS;
		}
		break;
	}
	/* The map lock was given up: the page is found again by the retry. */
	if (pinned) {
		folio_unlock(fo);
		goto retry;
	}
	if (locked)
		up_read(&m->invalidate_lock);
	// The size is checked again under the folio lock, as a truncation may have cut the page off
	// since the first check.
	if (pgoff >= pages_in_file(i)) {
		folio_unlock(fo);
		folio_put(fo);
		return FAULT_RES_SIGBUS;
	}
	// The folio goes to the caller locked and with its reference.
	req->result_page = &fo->head + (pgoff - folio_index_of(fo));
	return ret | FAULT_RES_LOCKED;

retry:
	if (fo)
		folio_put(fo);
	if (locked)
		up_read(&m->invalidate_lock);
	// A pinned file means the map lock is already released. Otherwise it is released here, except
	// under PF_REQ_RETRY_NOWAIT, where the caller still holds it.
	if (pinned)
		fput(pinned);
	else if (!(flags & PF_REQ_RETRY_NOWAIT))
		up_read(&area->mm->map_lock);
	return ret | FAULT_RES_RETRY;
}

// Maps folios that are ready in the cache around a fault, and returns FAULT_RES_NOPAGE only if the
// faulting address was among those it mapped. The range must lie within one page table, since
// entries are reached by their offset from the first one.
u32 filemap_map_pages(page_fault_request *req, u32 first_index, u32 last_index)
{
	vm_area_struct *area = req->area;
	file *f = area->file;
	page_cache_mapping *m = f->mapping;
	u32 in_file = pages_in_file(m->host);
	if (!in_file)
		return 0;
	u32 last = min(last_index, in_file - 1);
	XA_CURSOR(xas, &m->index, first_index);
	rcu_read_lock();
	folio *fo = next_mappable_folio(&xas, m, last);
	if (!fo) {
		rcu_read_unlock();
		return 0;
	}
	if (!load_once(*req->dir_entry) && req->spare_table &&
	    folio_index_of(fo) + folio_nr_pages(fo) <= in_file - 1)
		pte_table_install(area->mm, req->dir_entry, &req->spare_table);
	// With 4 KiB pages, an area at 0x10000000 with pgoff 5 has index 8 at 0x10003000.
	unsigned long first_addr = area->start + (folio_index_of(fo) - area->pgoff) * PAGE_SIZE;
	spinlock *lock;
	ppc_pte *table = load_once(*req->dir_entry)
			     ? pte_map_and_lock(area->mm, req->dir_entry, first_addr, &lock)
			     : nullptr;
	if (!table) {
		folio_unlock(fo);
		folio_put(fo);
		rcu_read_unlock();
		return 0;
	}
	u32 ret = 0, previous = folio_index_of(fo);
	long mapped = 0;
	mm_rss_kind kind = folio_rss_kind(fo);
	for (; fo; fo = next_mappable_folio(&xas, m, last)) {
		u32 index = folio_index_of(fo);
		// A smaller index could reach entries in front of the first one, so the walk ends here.
		if (index < previous) {
			folio_unlock(fo);
			folio_put(fo);
			break;
		}
		previous = index;
		/* This build makes single-page folios only. */
		BUG_ON(folio_order(fo));
		unsigned long addr = area->start + (index - area->pgoff) * PAGE_SIZE;
		ppc_pte *ptep = table + (pte_index(addr) - pte_index(first_addr));
		bool faulting = addr == req->fault_addr;
		if (!pte_none(*ptep)) {
			folio_unlock(fo);
			folio_put(fo);
			continue;
		}
		ppc_pte e = (u32(page_to_pfn(&fo->head)) << PAGE_SHIFT) | area->page_prot;
		if ((area->flags & VM_SHARED) && (area->page_prot & _PAGE_RW) &&
		    folio_test_flag(fo, PG_dirty))
			e |= _PAGE_DIRTY;
		rmap_add_file(fo, &fo->head, 1, area);
		ppc_set_ptes(area->mm, addr, ptep, e, 1);
		ppc_update_mmu_cache(area, addr, ptep, 1);
		mapped++;
		if (faulting) {
			ret |= FAULT_RES_NOPAGE;
			/* A hit through fault-around counts against the miss count too. */
			if (!(req->req_flags & PF_REQ_TRIED) &&
			    !folio_test_flag(fo, PG_workingset) &&
			    !(area->flags & (VM_SEQ_READ | VM_EXEC)) && f->ra.map_miss_count)
				f->ra.map_miss_count--;
		}
		// Only the lock is dropped: the reference from next_mappable_folio now belongs to the new
		// page table entry. Folios that were not mapped gave theirs back above.
		folio_unlock(fo);
	}
	unsigned long irq = arch_local_irq_save();
	mm_rss_add(area->mm, kind, mapped);
	arch_local_irq_restore(irq);
	pte_page_unlock_unmap(table, lock);
	rcu_read_unlock();
	return ret;
}

// Prepares a file page for its first write through a mapping. On success the folio stays locked
// for the caller; if it was truncated meanwhile, FAULT_RES_NOPAGE is returned with it unlocked,
// and the access faults again.
u32 filemap_page_mkwrite(page_fault_request *req)
{
	page *p = req->result_page;
	folio *fo = page_folio(p);
	/* The super block's page-fault freeze level keeps a frozen file system clean. */
	super_block *sb = req->area->file->f_inode->sb;
	// Kept in a local so that sb_start_pagefault and sb_end_pagefault stay paired on both exits.
	bool level = sb->freeze.levels;
	if (level)
		sb_start_pagefault(sb);
	(void)file_update_time(req->area->file);
	folio_lock(fo);
	if (folio_mapping(fo) != req->area->file->mapping) {
		folio_unlock(fo);
		if (level)
			sb_end_pagefault(sb);
		return FAULT_RES_NOPAGE;
	}
	(void)folio_mark_dirty(fo);
	/* A mapping that needs stable writes keeps the page as it is until written. */
	folio_wait_stable(fo);
	if (level)
		sb_end_pagefault(sb);
	return FAULT_RES_LOCKED;
}

const vm_area_operations page_cache_file_vm_ops = {
    .fault = filemap_fault, .map_pages = filemap_map_pages, .page_mkwrite = filemap_page_mkwrite};

/* A file mapped through the page cache: readable there (else -ENOEXEC); the area's operations. */
static int page_cache_file_mappable(file *f, const vm_area_operations **ops)
{
	if (!f->mapping->ops || !f->mapping->ops->read_folio)
		return -ENOEXEC;
	file_accessed(f);
	*ops = &page_cache_file_vm_ops;
	return 0;
}

int generic_file_mmap(file *f, vm_area_struct *area)
{
	return page_cache_file_mappable(f, &area->ops);
}

int generic_file_mmap_prepare(vm_area_descriptor *desc)
{
	return page_cache_file_mappable(desc->file, &desc->ops);
}

int generic_file_readonly_mmap_prepare(vm_area_descriptor *desc)
{
	// A shared mapping is refused even if it is not writable now, because VM_MAYWRITE means it
	// could become so. Private mappings pass, as their writes go to copies and not to the file.
	if ((desc->flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap_prepare(desc);
}

} // extern "C"
