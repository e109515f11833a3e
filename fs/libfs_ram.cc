/*
 * The page-cache operations of file systems whose files live only in
 * memory: a page read for the first time is zero-filled, and a write only
 * marks its pages dirty (there is nothing to write them back to).
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/libfs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

void zero_bytes(folio *fo, size_t from, size_t to)
{
	if (to > from)
		memset(static_cast<u8 *>(page_address(&fo->head)) + from, 0, to - from);
}

} // namespace

extern "C" {

int ram_read_folio(file *, folio *fo)
{
	zero_bytes(fo, 0, PAGE_SIZE << folio_order(fo));
	folio_end_read(fo, true);
	return 0;
}

int ram_write_begin(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, folio **out, void **)
{
	folio *fo = __filemap_get_folio_mpol(m, u32(pos >> PAGE_SHIFT),
					     GETF_LOCK | GETF_CREATE | GETF_WRITE, m->gfp, nullptr);
	if (is_error_or_null(fo))
		return fo ? int(ptr_error(fo)) : -ENOMEM;
	if (!folio_test_flag(fo, PG_uptodate)) {
		size_t from = size_t(pos & (PAGE_SIZE - 1));
		size_t size = PAGE_SIZE << folio_order(fo);
		size_t to = from + len > size ? size : from + len;
		zero_bytes(fo, 0, from);
		zero_bytes(fo, to, size);
	}
	*out = fo;
	return 0;
}

int ram_write_end(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied, folio *fo,
		  void *)
{
	if (!folio_test_flag(fo, PG_uptodate)) {
		size_t from = size_t(pos & (PAGE_SIZE - 1));
		zero_bytes(fo, from + copied, from + len);
		folio_set_flag(fo, PG_uptodate);
	}
	if (pos + copied > m->host->size)
		m->host->size = pos + copied;
	(void)folio_mark_dirty(fo);
	folio_unlock(fo);
	folio_put(fo);
	return int(copied);
}

const mapping_operations ram_mapping_ops = {.read_folio = ram_read_folio,
					    .dirty_folio = noop_dirty_folio,
					    .write_begin = ram_write_begin,
					    .write_end = ram_write_end};
}
