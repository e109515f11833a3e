/*
 * The memory map and the linear map's page records, memory set-up, the
 * memory totals, and the switches of page initialisation.
 */
#pragma once

#include <asm/linear_map.h>
#include <asm/page.h>
#include <norva/gfp.h>
#include <norva/mm_types.h>
#include <norva/mmzone.h>

extern "C" {
/* One page record per page frame, indexed by pfn. */
extern page *mem_map;
/*
 * Whole pageblocks between the banks hold no memory: their records are
 * given back at start-up, so [memmap_gap_start, memmap_gap_end) has none.
 */
extern unsigned long memmap_gap_start, memmap_gap_end;
/* Pages given to the page allocator (the RAM total), and its CMA part. */
extern unsigned long ram_pages_total;
extern unsigned long cma_pages_total;
/* Present pages of the node at set-up. */
extern unsigned long nr_kernel_pages, nr_all_pages;
/* A page of zeros in the kernel image, and its pfn (recorded at core set-up). */
extern u8 zero_page_data[];
extern unsigned long zero_page_pfn;
/* Zero-on-allocation, zero-on-free and the page checks. */
extern bool init_on_alloc, init_on_free, page_checks_enabled;

/* Builds zones and the memory map for memory up to the zone Normal limit (a pfn). */
void memory_set_up(unsigned long normal_max_pfn);
/*
 * The core start-up of the page allocator: zone lists, the auto-init
 * switches and their line, then every free page to the buddy lists.
 */
void memory_core_set_up(void);
/* Releases all free memory to the buddy allocator, once. */
void memblock_release_all(void);
/* The "Memory:" report and the late checks. */
void memory_late_init(void);

/* Start-up option handlers: "init_on_alloc=", "init_on_free=", "check_pages=". */
int init_on_alloc_option(const char *value);
int init_on_free_option(const char *value);
int check_pages_option(const char *value);

/*
 * A power-of-two hash table: flags bit 0 early (from the early blocks),
 * bit 1 zeroed. Stops the system when nothing can be had.
 */
#define HASH_EARLY 0x1
#define HASH_ZERO  0x2
void *large_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries,
			     int scale, int flags, unsigned *shift, unsigned *mask,
			     unsigned long low_limit, unsigned long high_limit);
}

static inline unsigned long page_to_pfn(const page *p)
{
	return unsigned(p - mem_map);
}

static inline page *pfn_to_page(unsigned long pfn)
{
	return mem_map + pfn;
}

/* Whether the frame has a page record: inside the node's span, outside the gap. */
static inline bool pfn_has_record(unsigned long pfn)
{
	return pfn - contig_page_data.node_start_pfn < contig_page_data.node_spanned_pages &&
	       pfn - memmap_gap_start >= memmap_gap_end - memmap_gap_start;
}

static inline void *page_address(const page *p)
{
	return __va(phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT);
}

static inline page *virt_to_page(const void *addr)
{
	return pfn_to_page(__pa(addr) >> PAGE_SHIFT);
}

static inline zone *page_zone(const page *p)
{
	return &contig_page_data.node_zones[page_zone_index(p)];
}

static inline int page_count(const page *p)
{
	return __atomic_load_n(&compound_head(const_cast<page *>(p))->_refcount, __ATOMIC_RELAXED);
}

static inline void set_page_count(page *p, int v)
{
	__atomic_store_n(&p->_refcount, v, __ATOMIC_RELAXED);
}

static inline void page_ref_inc(page *p)
{
	__atomic_fetch_add(&p->_refcount, 1, __ATOMIC_RELAXED);
}

/* Drops one reference: true when it was the last. */
static inline bool page_ref_dec_and_test(page *p)
{
	return __atomic_sub_fetch(&p->_refcount, 1, __ATOMIC_ACQ_REL) == 0;
}

static inline int page_ref_sub_return(page *p, int n)
{
	return __atomic_sub_fetch(&p->_refcount, n, __ATOMIC_ACQ_REL);
}

static inline void get_page(page *p)
{
	page_ref_inc(compound_head(p));
}

/*
 * Folio references and the folio lock. The last reference going frees
 * the folio (__folio_put). The lock is the flag bit, waited for on the
 * page cache's hashed wait queues (mm/filemap_wait.cc).
 */
extern "C" {
void __folio_put(folio *f);
void folio_lock(folio *f);
[[nodiscard]] bool folio_trylock(folio *f);
void folio_unlock(folio *f);
/* Reference-count guard of a folio near overflow: true refuses a new mapping. */
bool folio_ref_count_over_limit_slowpath(folio *f);
/*
 * The fault's wait for a folio lock: 0 with the lock held, or the retry
 * result once the map lock was given up (a first attempt that may retry).
 */
struct page_fault_request;
[[nodiscard]] u32 folio_lock_for_fault(folio *f, page_fault_request *req);
/* A new folio of an area joins the LRU lists through the CPU's add batch. */
struct vm_area_struct;
void folio_add_lru_for_area(folio *f, vm_area_struct *area);
}

/* A folio reference count from which new references go through the overflow check. */
constexpr int FOLIO_REF_SOFT_LIMIT = 0x7bffffff;

static inline void folio_get(folio *f)
{
	page_ref_inc(&f->head);
}

static inline void folio_put(folio *f)
{
	if (page_ref_dec_and_test(&f->head))
		__folio_put(f);
}

static inline void folio_ref_add(folio *f, int n)
{
	__atomic_fetch_add(&f->head._refcount, n, __ATOMIC_RELAXED);
}

static inline int folio_ref_count(const folio *f)
{
	return __atomic_load_n(&f->head._refcount, __ATOMIC_RELAXED);
}

static inline bool folio_test_flag(const folio *f, unsigned bit)
{
	return __atomic_load_n(&f->head.flags, __ATOMIC_RELAXED) & (1ul << bit);
}

static inline void folio_set_flag(folio *f, unsigned bit)
{
	__atomic_fetch_or(&f->head.flags, 1ul << bit, __ATOMIC_RELAXED);
}

static inline void folio_clear_flag(folio *f, unsigned bit)
{
	__atomic_fetch_and(&f->head.flags, ~(1ul << bit), __ATOMIC_RELAXED);
}

static inline unsigned folio_nr_pages(const folio *f)
{
	return 1u << folio_order(f);
}
