/*
 * Pinning user pages: the flag word of a lookup, the fast and slow
 * lookups that return pages with a reference or a pin, their release,
 * and the pre-fault helpers of copy loops.
 */
#pragma once

#include <norva/mm_types.h>
#include <norva/types.h>

struct mm_struct;
struct vm_area_struct;

/* Caller flags. */
#define GUP_WRITE         0x1u
#define GUP_GET           0x2u
#define GUP_DUMP          0x4u
#define GUP_FORCE         0x8u
#define GUP_NOWAIT        0x10u
#define GUP_NOFAULT       0x20u
#define GUP_HWPOISON      0x40u
#define GUP_ANON          0x80u
#define GUP_LONGTERM      0x100u
#define GUP_P2PDMA        0x400u
#define GUP_INTERRUPTIBLE 0x800u
#define GUP_HONOR_NUMA    0x1000u
/* Internal flags. */
#define GUP_TOUCH      0x10000u
#define GUP_TRIED      0x20000u
#define GUP_REMOTE     0x40000u
#define GUP_PIN        0x80000u
#define GUP_FAST_ONLY  0x100000u
#define GUP_UNLOCKABLE 0x200000u
#define GUP_POPULATE   0x400000u

extern "C" {
/* The pages of the current address space from start: the count obtained or an error. */
[[nodiscard]] long gup_fast_get_pages(unsigned long start, long count, u32 flags, page **pages);
[[nodiscard]] long gup_fast_pin_pages(unsigned long start, long count, u32 flags, page **pages);
/*
 * The pages of another address space from start, with a reference, its
 * map lock held by the caller: the count obtained or an error. Given
 * locked (holding 1), a fault may drop the lock to wait; the lock is then
 * released at the end and *locked set to 0.
 */
[[nodiscard]] long gup_remote_pages(mm_struct *mm, unsigned long start, long count, u32 flags,
				    page **pages, int *locked);
/*
 * Pins pages of another address space whose map lock the caller holds
 * (locked as for gup_remote_pages); a long-term pin moves folios out of
 * movable memory first: the count obtained, an error, or 0 for flags that
 * are not allowed.
 */
[[nodiscard]] long gup_pin_remote_pages(mm_struct *mm, unsigned long start, long count, u32 flags,
					page **pages, int *locked);
/* Whether a long-term pin may hold the folio where it is (not movable memory). */
bool folio_pin_may_stay(folio *f);
/*
 * The pages of the current address space with a reference, taking its map
 * lock meanwhile: the count obtained or an error.
 */
[[nodiscard]] long gup_unlocked_pages(unsigned long start, long count, page **pages, u32 flags);
/*
 * The page a core dump writes for addr, with a reference; null for a hole
 * (nothing mapped where a fault would only give zeros). locked: the caller
 * holds the map lock.
 */
page *gup_dump_page(unsigned long addr, int *locked);
void unpin_user_page(page *p);
void unpin_folio(folio *f);
void gup_unpin_folio_refs(folio *f, int count);
/* Releases pins; null entries are skipped. */
void gup_unpin_pages(page **pages, long count);
/* Releases the pins of runs of the same folio. */
void gup_unpin_folios(folio **folios, long count);
/* Releases pins, first marking the folios dirty (mark_dirty) under their locks. */
void gup_unpin_pages_dirty(page **pages, long count, bool mark_dirty);
/* One more pin on a folio that is already pinned. */
void gup_folio_add_pin(folio *f);
/*
 * Resolves a fault at addr as the hardware would, the map lock held for
 * reading: 0 or an error. With unlocked, the fault may drop the lock to
 * wait; it is taken again and *unlocked set.
 */
[[nodiscard]] int gup_fault_at_address(mm_struct *mm, unsigned long addr, u32 fault_flags,
				       bool *unlocked);
/*
 * Faults in [start, end) for populate advice, the map lock held for
 * reading: the pages done, or -ENOMEM outside any area, -EINVAL where the
 * area does not allow the access.
 */
[[nodiscard]] long gup_populate_for_advice(mm_struct *mm, unsigned long start, unsigned long end,
					   u32 flags);
/*
 * Faults in [start, end) of an area, the map lock held for reading: 0 or
 * an error. A lock-on-fault area is left to its faults.
 */
[[nodiscard]] int area_populate_range(vm_area_struct *area, unsigned long start, unsigned long end);
/*
 * Faults in the areas of [start, start + len), taking the map lock for
 * reading: 0 or the first error (keep_going: the other areas go on).
 */
int mm_populate_range(mm_struct *mm, unsigned long start, unsigned long len, bool keep_going);
/*
 * Copies between buf and another address space (GUP_WRITE: into it),
 * growing a stack to reach the address and using an area's own access
 * callback where no page can be taken: the bytes transferred.
 */
int mm_access_remote(mm_struct *mm, unsigned long addr, void *buf, int len, u32 flags);
/* The bytes from the first page that could not be faulted in. */
size_t fault_in_user_readable(unsigned long addr, size_t size);
size_t fault_in_user_writes(unsigned long addr, size_t size);
size_t fault_in_subpage_writeable(unsigned long addr, size_t size);
/* The same through the fault handler, with write faults and no user access. */
size_t fault_in_by_fault_handler(unsigned long addr, size_t size);
}
