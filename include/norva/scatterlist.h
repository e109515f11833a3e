/*
 * Scatter lists: arrays of page pieces for DMA engines, chained into
 * tables of 4096-byte chunks. An entry's page word carries two flag bits:
 * `sg_chain` (the rest of the word is the next array) and `sg_end` (the
 * last entry of the list). The record's layout is fixed (20 bytes).
 */
#pragma once

#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

struct page;

constexpr uintptr_t sg_chain = 0x1;
constexpr uintptr_t sg_end = 0x2;
constexpr uintptr_t sg_page_flags = sg_chain | sg_end;

struct scatterlist {
	uintptr_t page_link;
	u32 offset;
	u32 length;
	dma_addr_t dma_address;
	u32 dma_length;
};
static_assert(sizeof(scatterlist) == 20);
static_assert(offsetof(scatterlist, dma_length) == 16);

/* Entries in one 4096-byte chunk; a full chunk carries one chain entry. */
constexpr unsigned sg_chunk_entries = 4096 / sizeof(scatterlist);
static_assert(sg_chunk_entries == 204);

struct sg_table {
	scatterlist *sgl;
	unsigned nents;      /* mapped entries */
	unsigned orig_nents; /* entries built */
};

/* A table built by appending pages: the last entry used and every slot allocated. */
struct sg_append_table {
	sg_table sgt;
	scatterlist *prv;
	unsigned total_nents;
};

typedef scatterlist *(*sg_chunk_alloc_fn)(unsigned nents, gfp_mask gfp);
typedef void (*sg_chunk_free_fn)(scatterlist *sgl, unsigned nents);

static inline bool sg_is_chain(const scatterlist *sg)
{
	return sg->page_link & sg_chain;
}
static inline bool sg_is_last(const scatterlist *sg)
{
	return sg->page_link & sg_end;
}
static inline scatterlist *sg_chain_ptr(const scatterlist *sg)
{
	return reinterpret_cast<scatterlist *>(sg->page_link & ~sg_page_flags);
}
static inline page *sg_page(const scatterlist *sg)
{
	return reinterpret_cast<page *>(sg->page_link & ~sg_page_flags);
}

/* Stores the page, keeping the flag bits; a page address must leave them clear. */
static inline void sg_set_page_link(scatterlist *sg, page *pg)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(pg);
	BUG_ON(p & sg_page_flags);
	sg->page_link = (sg->page_link & sg_page_flags) | p;
}
static inline void sg_set_page(scatterlist *sg, page *pg, u32 len, u32 offset)
{
	sg_set_page_link(sg, pg);
	sg->offset = offset;
	sg->length = len;
}
static inline void sg_mark_end(scatterlist *sg)
{
	sg->page_link = (sg->page_link | sg_end) & ~sg_chain;
}
static inline void sg_unmark_end(scatterlist *sg)
{
	sg->page_link &= ~sg_end;
}

/* Turns the last entry of prv into a link to sgl. */
static inline void sg_chain_to(scatterlist *prv, unsigned prv_nents, scatterlist *sgl)
{
	scatterlist *link = &prv[prv_nents - 1];
	link->offset = 0;
	link->length = 0;
	link->page_link = (reinterpret_cast<uintptr_t>(sgl) | sg_chain) & ~sg_end;
}

/* The next entry (through a chain entry), or none after the last. */
static inline scatterlist *sg_next_entry(scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

/* A walk over the pages a list covers: the entry, the page within it, the entries left. */
struct sg_page_iter {
	scatterlist *sg;
	unsigned sg_pgoffset;
	unsigned nents;
	int pg_advance;
};

/* The mapping iterator's flags. */
constexpr unsigned sg_miter_atomic = 0x1;  /* map with preemption and page faults off */
constexpr unsigned sg_miter_to_sg = 0x2;   /* the list is written */
constexpr unsigned sg_miter_from_sg = 0x4; /* the list is read */
constexpr unsigned sg_miter_local = 0x8;   /* map locally (all memory is mapped here) */

/* Piece by piece through a list's pages, each piece mapped at its kernel address. */
struct sg_page_mapper {
	page *page;
	void *addr;
	size_t length;
	size_t consumed;
	sg_page_iter piter;
	unsigned offset;    /* in the current page */
	unsigned remaining; /* in the current page */
	unsigned flags;
};

extern "C" {
void sg_init_table(scatterlist *sgl, unsigned nents);
/* A one-entry list for a kernel buffer in the direct mapping. */
void sg_init_one(scatterlist *sg, const void *buffer, u32 length);
int sg_nents(scatterlist *sg);
[[nodiscard]] int sg_nents_for_len(scatterlist *sg, u64 len);
scatterlist *sg_last(scatterlist *sgl, unsigned nents);

[[nodiscard]] int sg_table_alloc_chunks(sg_table *table, unsigned nents, unsigned max_ents,
					scatterlist *first_chunk, unsigned nents_first_chunk,
					gfp_mask gfp, sg_chunk_alloc_fn alloc_fn);
void sg_table_free_chunks(sg_table *table, unsigned max_ents, unsigned nents_first_chunk,
			  sg_chunk_free_fn free_fn, unsigned num_ents);
[[nodiscard]] int sg_table_alloc(sg_table *table, unsigned nents, gfp_mask gfp);
void sg_table_free(sg_table *table);

/*
 * Tables over page arrays: adjacent pages merge into one entry of at most
 * max_segment bytes; left_pages says how many pages later appends bring.
 */
[[nodiscard]] int sg_append_pages(sg_append_table *append, page **pages, unsigned n_pages,
				  unsigned offset, unsigned long size, unsigned max_segment,
				  unsigned left_pages, gfp_mask gfp);
void sg_append_table_free(sg_append_table *append);
[[nodiscard]] int sg_table_from_pages(sg_table *table, page **pages, unsigned n_pages,
				      unsigned offset, unsigned long size, unsigned max_segment,
				      gfp_mask gfp);

/*
 * Lists of freshly allocated page blocks of 4096 << order bytes covering
 * length; a chainable list has one spare entry at the end.
 */
[[nodiscard]] scatterlist *sgl_alloc_pages(u64 length, unsigned order, bool chainable, gfp_mask gfp,
					   unsigned *nent_p);
[[nodiscard]] scatterlist *sgl_alloc(u64 length, gfp_mask gfp, unsigned *nent_p);
/* The page walk: start at page `pgoffset` of the list; next is false at the end. */
void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sgl, unsigned nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter *piter);
bool __sg_page_iter_dma_next(sg_page_iter *piter);

void sg_miter_start(sg_page_mapper *miter, scatterlist *sgl, unsigned nents, unsigned flags);
bool sg_miter_next(sg_page_mapper *miter);
bool sg_miter_skip(sg_page_mapper *miter, u64 bytes);
void sg_miter_stop(sg_page_mapper *miter);

/* Copies between a list and a linear buffer (after skip bytes of the list): the bytes done. */
size_t sg_buffer_copy(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, u64 skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen,
			    u64 skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, u64 skip);
size_t sg_buffer_zero(scatterlist *sgl, unsigned nents, size_t buflen, u64 skip);

/*
 * Entries for the iterator's next bytes, appended at table entry nents on
 * (at most max_entries): the bytes added, the iterator moved past them.
 */
struct iov_iter;
[[nodiscard]] ssize_t extract_iter_to_sg(iov_iter *iter, size_t max_size, sg_table *sgtable,
					 unsigned max_entries, unsigned extraction_flags);

/* Frees the blocks of the first n entries that hold a page, then the array. */
void sgl_free_pages_n(scatterlist *sgl, int n, unsigned order);
void sgl_free_pages(scatterlist *sgl, unsigned order);
void sgl_free(scatterlist *sgl);

/* Chained tables from the scatter-gather pools. */
[[nodiscard]] int sg_pool_init(void);
[[nodiscard]] int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk,
					 unsigned nents_first_chunk);
void sg_free_table_chained(sg_table *table, unsigned nents_first_chunk);
}
