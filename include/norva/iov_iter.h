/*
 * The I/O iterator: a cursor over the buffers of one I/O call (a user
 * buffer, a vector of user or kernel buffers, of page pieces, a folio
 * queue, a range of an xarray of folios, or a sink that only counts),
 * with the copies, the cursor movement and the queries every read and write
 * goes through. The record's layout is fixed (24 bytes).
 */
#pragma once

#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/types.h>
#include <norva/user_copy.h>

/* The largest byte count of one call: 2^31 less one page. */
constexpr size_t max_rw_count = 0x7ffff000;
/* The most vector entries one call takes. */
constexpr unsigned iov_max_segments = 1024;

/* The two directions: a data source supplies data (a write), else it receives data. */
constexpr unsigned iter_dest = 0;
constexpr unsigned iter_source = 1;

enum iter_kind : u8 {
	iter_ubuf = 0,
	iter_iovec = 1,
	iter_bvec = 2,
	iter_kvec = 3,
	iter_folioq = 4,
	iter_xarray = 5,
	iter_discard = 6,
};

/* One user buffer of a vector. */
struct iovec {
	void *base;
	size_t len;
};
static_assert(sizeof(iovec) == 8);

/* One kernel buffer of a vector. */
struct kvec {
	void *base;
	size_t len;
};
static_assert(sizeof(kvec) == 8);

struct page;
struct folio_queue_segment;

/* One piece of a page (or of consecutive pages) for block I/O. */
struct bio_segment {
	page *page;
	u32 len;
	u32 offset;
};
static_assert(sizeof(bio_segment) == 12);
struct xarray;

struct iov_iter {
	iter_kind kind;
	bool nofault;
	bool data_source;
	/* Into the current segment; for a user buffer the bytes consumed. */
	size_t offset;
	union {
		void *ubuf;
		const iovec *iov;
		const kvec *kv;
		const bio_segment *bvec;
		const folio_queue_segment *folioq;
		xarray *xa;
	};
	size_t count;
	union {
		unsigned long nr_segs;
		u8 folioq_slot;
		s64 xarray_start;
	};
};
static_assert(sizeof(iov_iter) == 24);
static_assert(offsetof(iov_iter, offset) == 4);
static_assert(offsetof(iov_iter, ubuf) == 8);
static_assert(offsetof(iov_iter, count) == 12);
static_assert(offsetof(iov_iter, nr_segs) == 16);

/* What a caller saves to undo a partial operation. */
struct iov_iter_state {
	size_t offset;
	size_t count;
	unsigned long nr_segs;
};

static inline bool iter_is_ubuf(const iov_iter *i)
{
	return i->kind == iter_ubuf;
}
static inline bool iter_is_iovec(const iov_iter *i)
{
	return i->kind == iter_iovec;
}
static inline bool user_backed_iter(const iov_iter *i)
{
	return i->kind == iter_ubuf || i->kind == iter_iovec;
}
static inline size_t iov_iter_count(const iov_iter *i)
{
	return i->count;
}
static inline void iov_iter_truncate(iov_iter *i, size_t count)
{
	if (i->count > count)
		i->count = count;
}
static inline void iov_iter_reexpand(iov_iter *i, size_t count)
{
	i->count = count;
}
static inline void iov_iter_save_state(const iov_iter *i, iov_iter_state *state)
{
	state->offset = i->offset;
	state->count = i->count;
	state->nr_segs = i->nr_segs;
}

/* The cursor of one user buffer, the direction already checked. */
static inline void iov_iter_ubuf_fill(iov_iter *i, unsigned direction, void *buf, size_t count)
{
	*i = iov_iter{};
	i->kind = iter_ubuf;
	i->data_source = direction != 0;
	i->ubuf = buf;
	i->count = count;
	i->nr_segs = 1;
}

/* One user buffer, without the range test of import_ubuf. */
static inline void iov_iter_ubuf(iov_iter *i, unsigned direction, void *buf, size_t count)
{
	WARN_ON(direction & ~iter_source);
	iov_iter_ubuf_fill(i, direction, buf, count);
}

/* import_ubuf's unusual cases: a range past the user limit (-EFAULT), a direction that is
 * neither (warned about). */
extern "C" [[nodiscard]] int import_ubuf_unusual(unsigned direction, void *buf, size_t len,
						 iov_iter *i);

/* The cursor of one user buffer of at most max_rw_count bytes: 0, or -EFAULT. Inline: every
 * read and write of one buffer passes here. */
[[nodiscard]] static inline int import_ubuf(unsigned direction, void *buf, size_t len, iov_iter *i)
{
	if (len > max_rw_count)
		len = max_rw_count;
	if (unlikely(!user_range_ok(buf, len) || (direction & ~iter_source)))
		return import_ubuf_unusual(direction, buf, len, i);
	iov_iter_ubuf_fill(i, direction, buf, len);
	return 0;
}

extern "C" {
void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(iov_iter *i, unsigned direction, const bio_segment *bvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_folio_queue(iov_iter *i, unsigned direction, const folio_queue_segment *folioq,
			  unsigned first_slot, unsigned offset, size_t count);
void iov_iter_xarray_range(iov_iter *i, unsigned direction, xarray *xa, s64 start, size_t count);
void iov_iter_discard(iov_iter *i, unsigned direction, size_t count);
/* The total byte count, or a negative error; *iov is what the caller frees. */
[[nodiscard]] ssize_t import_iovec(unsigned direction, const iovec *uvec, unsigned nr_segs,
				   unsigned fast_segs, iovec **iov, iov_iter *i);

/* Each returns the bytes done and moves the cursor past them. */
size_t _copy_to_iter(const void *from, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *to, size_t bytes, iov_iter *i);
size_t _copy_from_iter_uncached(void *to, size_t bytes, iov_iter *i);
size_t _copy_from_iter_flush(void *to, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
/* Bytes of a page (or of the rest of its folio), page by page; 0 with a warning out of range. */
size_t copy_page_to_iter(page *p, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *p, size_t offset, size_t bytes, iov_iter *i);
bool page_range_in_folio(page *p, size_t offset, size_t n);
/* To the iterator without taking a fault: a user step that would fault copies nothing. */
size_t iov_iter_copy_page_nofault(page *p, size_t offset, size_t bytes, iov_iter *i);
/* Into the folio from offset with page faults disabled. */
size_t copy_folio_from_iter_atomic(page *p, size_t offset, size_t bytes, iov_iter *i);
/* Touches the user pages of the first size bytes: the bytes that could not be. */
size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size);

/*
 * The pages behind the next bytes (at most maxsize, maxpages pages), the
 * first used from *start on: the bytes they cover, the iterator moved past
 * them, or a negative error. The getters take a reference on each page;
 * extraction pins user pages and takes nothing on kernel ones. A null
 * *pages is an array allocated for the caller (kvfree).
 */
[[nodiscard]] ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize,
					  unsigned maxpages, size_t *start);
[[nodiscard]] ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize,
						size_t *start);
[[nodiscard]] ssize_t iov_iter_extract_pages(iov_iter *i, page ***pages, size_t maxsize,
					     unsigned maxpages, unsigned extraction_flags,
					     size_t *offset0);
/*
 * Extracted pages as page pieces appended at bv[*nr_vecs] (at most
 * max_vecs in all), a folio's neighbouring pages joined into one: the
 * bytes, -EINVAL when the iterator is not aligned to align_mask, -EFAULT
 * when nothing could be had.
 */
[[nodiscard]] ssize_t iov_iter_extract_to_bvecs(iov_iter *i, bio_segment *bv, size_t max_size,
						unsigned *nr_vecs, unsigned max_vecs,
						unsigned long align_mask,
						unsigned extraction_flags);

void iov_iter_advance(iov_iter *i, size_t bytes);
void iov_iter_revert(iov_iter *i, size_t bytes);
void iov_iter_restore_state(iov_iter *i, const iov_iter_state *state);

size_t iov_iter_single_seg_count(const iov_iter *i);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_mask(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int max_pages);
}
