/*
 * The page record (one per page frame, in the memory map) and the folio,
 * a power-of-two run of pages managed as one.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

/* Page flag bits, as page dumps name them. */
enum page_flag_bit {
	PG_locked,
	PG_writeback,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_head,
	PG_waiters,
	PG_active,
	PG_workingset,
	PG_owner_priv_1,
	PG_owner_2,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_dropbehind,
	PG_mlocked,
	NR_PAGE_FLAG_BITS,
	PG_swapcache = PG_owner_priv_1, /* the swap-cache meaning of owner_priv_1 */
};
#define PG_head_mask (1UL << PG_head)

/* Bits 21-30 belong to reclaim (generation and reference bits); bit 31 is the zone. */
#define PAGE_ZONE_SHIFT   31
#define PAGE_RECLAIM_BITS 0x7fe00000UL
#define PAGE_KEEP_ON_FREE 0x03e00000UL /* bits 21-25 survive a free */
#define PAGE_FLAGS_ALL_21 0x001fffffUL

/* Page types: the top byte of _mapcount. */
#define PAGE_TYPE_BUDDY      0xf0
#define PAGE_TYPE_OFFLINE    0xf1
#define PAGE_TYPE_TABLE      0xf2
#define PAGE_TYPE_GUARD      0xf3
#define PAGE_TYPE_HUGETLB    0xf4
#define PAGE_TYPE_SLAB       0xf5
#define PAGE_TYPE_ZSMALLOC   0xf6
#define PAGE_TYPE_UNACCEPTED 0xf7

/* mapping of a compound page's tail pages. */
#define TAIL_MAPPING 0x400UL
/* The first lru word of a page handed out from the emergency reserves. */
#define PAGE_PFMEMALLOC_MARK 2UL

struct page {
	unsigned long flags;
	union {
		list_head lru;
		struct {
			/* In a tail page: the head's address with bit 0 set. */
			unsigned long compound_info;
			unsigned long compound_pad;
		};
	};
	void *mapping;
	unsigned long file_index;
	/* "private": the order of a free block; otherwise its owner's. */
	unsigned long private_word;
	int _mapcount;
	int _refcount;
};
static_assert(sizeof(page) == 32);

/*
 * A folio is its head page seen together with the fields its first tail
 * pages carry (order in the first tail's low flag byte, map counts).
 */
struct folio {
	page head;
};

static inline bool page_is_head(const page *p)
{
	return p->flags & PG_head_mask;
}

static inline bool page_is_tail(const page *p)
{
	return p->compound_info & 1;
}

static inline page *compound_head(page *p)
{
	return page_is_tail(p) ? reinterpret_cast<page *>(p->compound_info - 1) : p;
}

static inline unsigned folio_order(const folio *f)
{
	return page_is_head(&f->head) ? unsigned((&f->head)[1].flags & 0xff) : 0;
}

static inline folio *page_folio(page *p)
{
	return reinterpret_cast<folio *>(compound_head(p));
}

/*
 * The first tail: large map count (third word), pages-mapped count (the
 * mapping word). The second tail: entire map count (third word), the
 * deferred-split list head (mapping and index words), pin count (private).
 */
static inline int *folio_large_mapcount(folio *f)
{
	return reinterpret_cast<int *>(&(&f->head)[1].compound_pad);
}
static inline int *folio_nr_pages_mapped(folio *f)
{
	return reinterpret_cast<int *>(&(&f->head)[1].mapping);
}
static inline list_head *folio_deferred_list(folio *f)
{
	static_assert(__builtin_offsetof(page, file_index) ==
		      __builtin_offsetof(page, mapping) + sizeof(void *));
	return reinterpret_cast<list_head *>(&(&f->head)[2].mapping);
}
static inline int *folio_entire_mapcount(folio *f)
{
	return reinterpret_cast<int *>(&(&f->head)[2].compound_pad);
}
static inline int *folio_pincount(folio *f)
{
	return reinterpret_cast<int *>(&(&f->head)[2].private_word);
}

/* The page type byte, or 0 when _mapcount is a map count. */
static inline unsigned page_type_byte(const page *p)
{
	unsigned top = u32(p->_mapcount) >> 24;
	return top >= 0xf0 ? top : 0;
}

/* Whether _mapcount holds a type word (slab, page tables, buffers) rather than a map count. */
static inline bool page_has_type(const page *p)
{
	return p->_mapcount < -0x1000000;
}

/* The buddy type is a type byte of its own: one compare of the top byte tells it. */
static inline bool page_is_buddy(const page *p)
{
	return u32(p->_mapcount) >> 24 == PAGE_TYPE_BUDDY;
}

static inline unsigned page_zone_index(const page *p)
{
	return unsigned(p->flags >> PAGE_ZONE_SHIFT);
}
