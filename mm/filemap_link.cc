/*
 * Link bodies kept in page 0 of a link inode's page cache: read (with a
 * reference, or from the cache alone in a lock-free walk) and written
 * through the mapping's write_begin and write_end.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

constexpr size_t LINK_BODY_MAX = PAGE_SIZE - 1;

// A null d means a lock-free walk, which must not sleep: a body that is uncached or not up to date
// gives -ECHILD instead of a read. On success the folio reference passes to the caller through
// release; on an error release is left untouched.
char *link_folio_body(dentry *d, inode *i, link_release *release)
{
	page_cache_mapping *m = i->mapping;
	folio *fo;
	if (!d) {
		fo = filemap_get_folio(m, 0);
		if (is_error_or_null(fo))
			return error_ptr<char>(-ECHILD);
		if (!folio_test_flag(fo, PG_uptodate)) {
			folio_put(fo);
			return error_ptr<char>(-ECHILD);
		}
	} else {
		page *p = read_cache_page(m, 0, nullptr, nullptr);
		if (is_error_ptr(p))
			return error_ptr<char>(ptr_error(p));
		fo = page_folio(p);
	}
	release->func = page_put_link;
	release->arg = fo;
	return static_cast<char *>(page_address(&fo->head));
}

} // namespace

extern "C" {

void page_put_link(void *fo)
{
	folio_put(static_cast<folio *>(fo));
}

const char *page_get_link_raw(dentry *d, inode *i, link_release *release)
{
	return link_folio_body(d, i, release);
}

const char *page_get_link(dentry *d, inode *i, link_release *release)
{
	char *body = link_folio_body(d, i, release);
	if (!is_error_ptr(body)) {
		s64 size = load_once(i->size);
		// Terminates the body in the cached page itself: a size of 5 writes byte 5, and a size of
		// LINK_BODY_MAX or more writes the page's last byte.
		body[size < s64(LINK_BODY_MAX) ? size_t(size) : LINK_BODY_MAX] = 0;
	}
	return body;
}

int page_symlink_write(inode *i, const char *body, int len)
{
	page_cache_mapping *m = i->mapping;
	const mapping_operations *ops = m->ops;
	// The last of the len bytes is left out: a len of 6 writes 5 bytes.
	unsigned n = unsigned(len - 1);
	for (;;) {
		folio *fo = nullptr;
		void *cookie = nullptr;
		int err = ops->write_begin(nullptr, m, 0, n, &fo, &cookie);
		if (err)
			return err;
		memcpy(page_address(&fo->head), body, n);
		err = ops->write_end(nullptr, m, 0, n, n, fo, cookie);
		if (err < 0)
			return err;
		// When fewer than n bytes were accepted, the next round writes the whole body again from
		// offset 0.
		if (unsigned(err) >= n)
			break;
	}
	__mark_inode_dirty(i, I_DIRTY_ALL);
	return 0;
}

} // extern "C"
