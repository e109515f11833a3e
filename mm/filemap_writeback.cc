/*
 * Write-and-wait: starting writeback of a mapping's byte range, waiting
 * for the folios under writeback in it, and reporting the mapping's
 * latched errors (or a file's error cursor); the steps around direct I/O
 * that write back, invalidate or refuse a range.
 */
#include <norva/backing-dev.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errseq.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/lru.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/writeback.h>

#include <asm/current.h>

namespace
{

constexpr s64 WHOLE_END = 0x7fffffffffffffffll;

// An unlocked snapshot, used to skip work on a mapping that caches nothing.
bool mapping_has_pages(const page_cache_mapping *m)
{
	return load_once(m->nrpages) != 0;
}

/* Starts writeback of [start, end] in the given mode, with an optional page budget. */
int start_range(page_cache_mapping *m, s64 start, s64 end, int integrity, long *budget)
{
	writeback_request req = {};
	req.write_budget = budget ? s32(*budget) : WB_NO_LIMIT;
	req.range_first = start;
	req.range_last = end;
	req.integrity = integrity;
	int err = mapping_start_writeback(m, &req);
	// On success the caller's budget becomes what is left of it; on error it keeps its old value.
	if (!err && budget)
		*budget = req.write_budget;
	return err;
}

} // namespace

extern "C" {

void dio_warn_stale_pagecache(file *f)
{
	// One limit shared by all files: ten reports per day. The -EIO below is latched before the
	// limit is consulted, so a suppressed message still leaves its error behind.
	static DEFINE_RATELIMIT_STATE(reports, 86400 * HZ, 10);
	(void)errseq_set(&f->mapping->wb_err, -EIO);
	if (!__ratelimit(&reports))
		return;
	char buf[128];
	char *name = f->f_path.dentry ? d_path(&f->f_path, buf, sizeof(buf)) : nullptr;
	// Covers both a file without a dentry and a path that d_path could not fit into the buffer.
	if (is_error_or_null(name))
		name = const_cast<char *>("(unknown)");
	task_struct *me = get_current();
	pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to "
		"collision with buffered I/O!\n");
	pr_crit("File: %s PID: %d Comm: %.20s\n", name, me->pid, me->comm);
}

int mapping_start_writeback(page_cache_mapping *m, writeback_request *req)
{
	// The dirty tag is tested for the whole mapping, not for the requested range, so a clean
	// mapping returns 0 without reaching its writepages step.
	if (!mapping_can_writeback(m) || !xa_marked(&m->index, PC_TAG_DIRTY))
		return 0;
	return mapping_do_writepages(m, req);
}

// Only starts the writeback; callers that need the data written must also wait, as write_and_wait
// does.
int filemap_fdatawrite_range(page_cache_mapping *m, s64 start, s64 end)
{
	return start_range(m, start, end, WB_DATA_INTEGRITY, nullptr);
}

int filemap_fdatawrite(page_cache_mapping *m)
{
	return filemap_fdatawrite_range(m, 0, WHOLE_END);
}

int filemap_fdatawrite_range_nowait(page_cache_mapping *m, s64 start, s64 end)
{
	return start_range(m, start, end, WB_NO_INTEGRITY, nullptr);
}

int filemap_flush(page_cache_mapping *m)
{
	return start_range(m, 0, WHOLE_END, WB_NO_INTEGRITY, nullptr);
}

// The budget goes in as a limit and comes back as the remainder, so a caller can carry it on to
// another mapping.
int filemap_flush_nr(page_cache_mapping *m, long *budget)
{
	return start_range(m, 0, WHOLE_END, WB_NO_INTEGRITY, budget);
}

void mapping_wait_writeback_range(page_cache_mapping *m, s64 start, s64 end)
{
	u32 index = u32(u64(start) >> PAGE_SHIFT);
	u32 last = u32(u64(end) >> PAGE_SHIFT);
	// Page indexes are 32 bits wide. With 4 KiB pages an end of 2^44 shifts to 2^32, which would
	// truncate to 0 and end the wait early; it is clamped to the highest index instead.
	if (u64(end) >> PAGE_SHIFT > 0xffffffffull)
		last = 0xffffffffu;
	folio_batch b;
	folio_batch_init(&b);
	// When last is 0xffffffff this condition cannot fail, so the loop then ends on an empty lookup
	// or when index has wrapped to 0.
	while (index <= last) {
		if (!filemap_get_folios_tag(m, &index, last, PC_TAG_WRITEBACK, &b))
			break;
		for (unsigned n = 0; n < b.nr; n++)
			folio_wait_writeback(b.folios[n]);
		// Drops the references the lookup took, so the batch can be filled again.
		folio_batch_release(&b);
		if (!index)
			break; /* past the last index */
	}
}

int filemap_fdatawait_range(page_cache_mapping *m, s64 start, s64 end)
{
	mapping_wait_writeback_range(m, start, end);
	return filemap_check_errors(m);
}

int filemap_wait_range_keep_errors(page_cache_mapping *m, s64 start, s64 end)
{
	mapping_wait_writeback_range(m, start, end);
	return mapping_peek_errors(m);
}

int filemap_fdatawait_keep_errors(page_cache_mapping *m)
{
	return filemap_wait_range_keep_errors(m, 0, WHOLE_END);
}

int file_wait_range_and_advance_err(file *f, s64 start, s64 end)
{
	mapping_wait_writeback_range(f->mapping, start, end);
	return file_check_and_advance_wb_err(f);
}

/* Writes the range back and waits for it; -EIO from the start skips the wait. */
static int write_and_wait(page_cache_mapping *m, s64 start, s64 end)
{
	int err = 0;
	if (mapping_has_pages(m)) {
		err = filemap_fdatawrite_range(m, start, end);
		/* Pages may have been written even after another error. */
		if (err != -EIO)
			mapping_wait_writeback_range(m, start, end);
	}
	return err;
}

int filemap_write_and_wait_range(page_cache_mapping *m, s64 start, s64 end)
{
	// The end is inclusive, so end < start means an empty range; it returns before any latched
	// error is looked at.
	if (end < start)
		return 0;
	int err = write_and_wait(m, start, end);
	// Runs even when nothing is cached or the write failed, so an earlier writeback error still
	// surfaces. If both steps fail, the error from starting the write is the one returned.
	int checked = filemap_check_errors(m);
	return err ? err : checked;
}

int file_write_and_wait_range(file *f, s64 start, s64 end)
{
	if (end < start)
		return 0;
	int err = write_and_wait(f->mapping, start, end);
	int checked = file_check_and_advance_wb_err(f);
	return err ? err : checked;
}

int kiocb_write_and_wait(kiocb *req, size_t count)
{
	page_cache_mapping *m = req->f->mapping;
	// The last byte is inclusive: position 4096 with count 512 gives 4096 to 4607.
	s64 start = req->pos, end = start + s64(count) - 1;
	if (req->flags & IOCB_NOWAIT) {
		// The cheap whole-mapping tests come first, and the range is searched only if something is
		// dirty or under writeback. A caller that must not block gets -EAGAIN instead of a wait.
		if (mapping_has_pages(m) &&
		    (xa_marked(&m->index, PC_TAG_DIRTY) ||
		     xa_marked(&m->index, PC_TAG_WRITEBACK)) &&
		    filemap_range_has_writeback(m, start, end))
			return -EAGAIN;
		return 0;
	}
	return filemap_write_and_wait_range(m, start, end);
}

int kiocb_invalidate_cached_range(kiocb *req, size_t count)
{
	page_cache_mapping *m = req->f->mapping;
	s64 start = req->pos, end = start + s64(count) - 1;
	if (req->flags & IOCB_NOWAIT) {
		// Stricter than kiocb_write_and_wait: even a clean cached page refuses the request, since
		// removing it could block.
		if (filemap_range_has_page(m, start, end))
			return -EAGAIN;
	} else {
		// Dirty data is written out before the pages are dropped. A failure here leaves the cache
		// in place and stops the direct write.
		int err = filemap_write_and_wait_range(m, start, end);
		if (err)
			return err;
	}
	// generic_file_direct_write turns -EBUSY from here into 0, which makes its caller write
	// buffered instead.
	return invalidate_inode_pages2_range(m, u32(u64(start) >> PAGE_SHIFT),
					     u32(u64(end) >> PAGE_SHIFT));
}

// Drops pages that were read back in while the direct write ran and may hold old data. It must be
// called before req->pos advances: position 8192 and count 4096 cover just page 2 with 4 KiB
// pages.
void kiocb_invalidate_after_direct_write(kiocb *req, size_t count)
{
	page_cache_mapping *m = req->f->mapping;
	if (!mapping_has_pages(m))
		return;
	s64 start = req->pos, end = start + s64(count) - 1;
	// The data has already been written, so a failure is not returned to the caller; it is latched
	// on the mapping and logged.
	if (invalidate_inode_pages2_range(m, u32(u64(start) >> PAGE_SHIFT),
					  u32(u64(end) >> PAGE_SHIFT)))
		dio_warn_stale_pagecache(req->f);
}

} // extern "C"
