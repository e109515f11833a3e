/*
 * Reverse mapping: anonymous roots and their chain links, the two
 * interval trees (areas of a file, chain links of an anonymous root), the
 * folios' mapping counts, and the walks that find every entry mapping a
 * folio.
 */
#pragma once

#include <norva/list.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/rbtree.h>
#include <norva/rwsem.h>
#include <norva/types.h>

/* An anonymous root: what every anonymous folio's mapping word points to. */
struct anon_vma {
	anon_vma *top;
	rwsem hierarchy_sem; /* only the top's is used */
	s32 refs;
	s32 child_count;
	s32 area_count;
	anon_vma *forked_from;
	rbtree_root_cached link_tree;
};

/* A link between an area and an anonymous root it may hold pages of. */
struct anon_vma_chain {
	vm_area_struct *link_area;
	anon_vma *link_root;
	list_head area_link;
	area_itree_node node;
};

/* Bit 0 of a folio's mapping word: the word is an anonymous root. */
#define FOLIO_MAPPING_ANON 0x1ul
/* Page flag bit 11 of an anonymous page: mapped by one address space only. */
#define PG_anon_exclusive PG_owner_2

/* One reverse-map walk: the callbacks and the lock rules. */
struct rmap_walk_request {
	void *cookie;
	bool no_wait;  /* never sleep for a lock */
	bool was_busy; /* out: a lock was busy, the walk gave up */
	bool (*per_area)(folio *f, vm_area_struct *area, unsigned long addr, void *arg);
	bool (*finished)(folio *f);
	anon_vma *(*lock_root)(folio *f, rmap_walk_request *req);
	bool (*skip_area)(vm_area_struct *area, void *arg);
};

/* Walk flags: take the lock even for empty-looking tables; look for migration entries. */
#define PVW_SYNC      0x1u
#define PVW_MIGRATION 0x2u
#define PVW_CROSSED   0x10000u

/* The entries of one area that map a run of frames. */
struct page_vma_walk {
	unsigned long first_frame;
	u32 frame_count;
	u32 first_index;
	vm_area_struct *walk_area;
	unsigned long walk_addr;
	u32 *dir_entry;
	u32 *entry_ptr;
	spinlock *entry_lock;
	u32 walk_flags;
	bool anon;
};

/* folio_unmap_all flags. */
#define UNMAP_SPLIT_HUGE    0x04u
#define UNMAP_IGNORE_LOCKED 0x08u
#define UNMAP_SYNC          0x10u
#define UNMAP_POISONED      0x20u
#define UNMAP_RMAP_LOCKED   0x80u

extern "C" {
/* File tree: areas keyed by their file page range. */
void vma_itree_insert(vm_area_struct *area, rbtree_root_cached *root);
void vma_itree_insert_after(vm_area_struct *area, vm_area_struct *prev, rbtree_root_cached *root);
void vma_itree_remove(vm_area_struct *area, rbtree_root_cached *root);
vm_area_struct *vma_itree_first(rbtree_root_cached *root, u32 first, u32 last);
vm_area_struct *vma_itree_next(vm_area_struct *area, u32 first, u32 last);

/* Anonymous tree: chain links keyed by their area's anonymous page range. */
void avc_itree_insert(anon_vma_chain *link, rbtree_root_cached *root);
void avc_itree_remove(anon_vma_chain *link, rbtree_root_cached *root);
anon_vma_chain *avc_itree_first(rbtree_root_cached *root, u32 first, u32 last);
anon_vma_chain *avc_itree_next(anon_vma_chain *link, u32 first, u32 last);

/* Creates the root and link caches (start-up). */
void anon_root_cache_init(void);
[[nodiscard]] int anon_root_prepare(vm_area_struct *area);
[[nodiscard]] int anon_root_link_all(vm_area_struct *dst, vm_area_struct *src);
/* Links a fork's child area to the parent's roots and gives it a root of its own. */
[[nodiscard]] int anon_root_fork(vm_area_struct *child, vm_area_struct *parent);
void anon_root_unlink_area(vm_area_struct *area);
void anon_root_put(anon_vma *root);

void rmap_add_new_anon(folio *f, vm_area_struct *area, unsigned long addr, bool exclusive);
void rmap_add_file(folio *f, page *first, unsigned count, vm_area_struct *area);
/* One more mapping of pages already mapped elsewhere (fork). */
void rmap_dup_pages(folio *f, page *first, unsigned count);
/* More mappings of an anonymous folio's pages (a swap-in of a folio still anonymous). */
void rmap_add_anon(folio *f, page *first, unsigned count, vm_area_struct *area, bool exclusive);
void rmap_remove(folio *f, page *first, unsigned count, vm_area_struct *area);
void rmap_move_anon(folio *f, vm_area_struct *area);
/* Drops the page's exclusive mark for sharing: 0, or -EBUSY when it may be pinned. */
[[nodiscard]] int rmap_try_share_anon_page(folio *f, page *p);

/* The address of the first page of [index, index + count) in the area, or -EFAULT. */
[[nodiscard]] long area_addr_of_index(vm_area_struct *area, u32 index, u32 count, u32 base);

/* Write-protects every shared writable mapping of a locked folio: the entries cleaned. */
int folio_mkclean(folio *f);

anon_vma *folio_anon_root_lock_read(folio *f, rmap_walk_request *req);
void rmap_walk_folio(folio *f, rmap_walk_request *req);
void rmap_walk_folio_locked(folio *f, rmap_walk_request *req);
/* True at the next entry mapping a frame of the run, with it mapped and locked. */
bool page_vma_walk_next(page_vma_walk *walk);
void page_vma_walk_done(page_vma_walk *walk);
/* Areas with recent accesses to the folio (their bits cleared), or -1 when contended. */
[[nodiscard]] int folio_count_referenced(folio *f, bool locked, u32 *area_flags);
/* Unmaps the folio wherever it can; callers test whether it is still mapped. */
void folio_unmap_all(folio *f, u32 flags);
void folio_migration_unmap(folio *f, u32 flags);
}

static inline bool folio_test_anon(const folio *f)
{
	return reinterpret_cast<uintptr_t>(f->head.mapping) & FOLIO_MAPPING_ANON;
}

static inline anon_vma *folio_anon_root(const folio *f)
{
	return reinterpret_cast<anon_vma *>(reinterpret_cast<uintptr_t>(f->head.mapping) &
					    ~FOLIO_MAPPING_ANON);
}

/* The resident-set counter a folio counts in. */
static inline mm_rss_kind folio_rss_kind(const folio *f)
{
	if (folio_test_anon(f))
		return MM_ANONPAGES;
	return (f->head.flags & (1ul << PG_swapbacked)) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

/* A small folio's map count: -1 when unmapped. */
static inline int folio_mapcount(const folio *f)
{
	return __atomic_load_n(&f->head._mapcount, __ATOMIC_RELAXED) + 1;
}
