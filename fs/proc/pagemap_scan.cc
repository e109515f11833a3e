/*
 * The scan command of /proc/<pid>/pagemap: walks a range of the target's
 * address space, sorts each page into categories (present, swapped,
 * file-backed, the zero page, guard markers) and writes the ranges of pages
 * of interest, merged while their categories agree, into the caller's
 * region array. The region bookkeeping (merging, the page limit, the
 * buffer and its flush) is kept apart from the page-table walk.
 */
#include <asm/page.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

#include "internal.h"

namespace
{

constexpr u64 SCAN_FLAGS = PAGEMAP_SCAN_WP_MATCHING | PAGEMAP_SCAN_WP_ASYNC_ONLY;
constexpr u64 SCAN_CATEGORY_LIMIT = 0x3ff;
constexpr unsigned SCAN_BUFFER_MAX = 1024;
constexpr unsigned long DIR_SPAN = 0x400000; /* one page-table page maps 4 MB */

bool region_empty(const scan_region *r)
{
	return r->start == r->end;
}

/* The categories of one page-table entry, as far as the scan reports them. */
u64 entry_categories(const pagemap_scan_state *s, vm_area_struct *a, unsigned long addr, ppc_pte e)
{
	if (pte_none(e))
		return 0;
	if (pte_present(e)) {
		u64 c = PAGE_IS_PRESENT;
		if (pte_pfn(e) == zero_page_pfn)
			c |= PAGE_IS_PFNZERO;
		if (s->interest & PAGE_IS_FILE) {
			folio *f = vma_pte_to_normal_folio(a, addr, e);
			if (f && !folio_test_anon(f))
				c |= PAGE_IS_FILE;
		}
		return c;
	}
	return PAGE_IS_SWAPPED;
}

/* Records [addr, end) with categories c when they are of interest; 0 or SCAN_FULL. */
int scan_range(pagemap_scan_state *s, u64 c, unsigned long addr, unsigned long end)
{
	if (!pagemap_scan_wanted(s, c))
		return 0;
	return pagemap_scan_record(s, c, addr, &end);
}

/* The entries of one area over [start, end); the address-space lock is held. */
int scan_area(mm_struct *mm, pagemap_scan_state *s, vm_area_struct *a, unsigned long start,
	      unsigned long end)
{
	for (unsigned long addr = start; addr < end;) {
		unsigned long dir_end = (addr | (DIR_SPAN - 1)) + 1;
		if (!dir_end || dir_end > end)
			dir_end = end;
		u32 *dir = mm_dir_entry(mm, addr);
		spinlock *lock;
		ppc_pte *table = *dir ? pte_page_map_ro(mm, dir, addr, &lock) : nullptr;
		if (!table) {
			/* No page-table page: a hole with the area's category (0). */
			if (int r = scan_range(s, 0, addr, dir_end))
				return r;
			addr = dir_end;
			continue;
		}
		int r = 0;
		for (ppc_pte *ptep = table; addr < dir_end && !r; addr += PAGE_SIZE, ptep++)
			r = scan_range(s, entry_categories(s, a, addr, *ptep), addr,
				       addr + PAGE_SIZE);
		pte_page_unmap(table);
		if (r)
			return r;
	}
	return 0;
}

/* The areas over [start, end): 0, SCAN_FULL or a negative error. */
int scan_walk(mm_struct *mm, pagemap_scan_state *s, unsigned long start, unsigned long end)
{
	for (vm_area_struct *a = mm_find_vma_at_or_after(mm, start); a && a->start < end;
	     a = mm_find_vma_at_or_after(mm, a->end)) {
		int test = pagemap_scan_area_test(s, a->flags);
		if (test < 0)
			return test;
		if (test)
			continue;
		unsigned long from = a->start > start ? a->start : start;
		unsigned long to = a->end < end ? a->end : end;
		if (int r = scan_area(mm, s, a, from, to))
			return r;
		if (!a->end)
			break;
	}
	return 0;
}

/* Copies the filled regions to the caller's array and starts the buffer afresh. */
int scan_flush(pagemap_scan_state *s, u64 *vec)
{
	unsigned n = pagemap_scan_filled(s);
	if (!n)
		return 0;
	if (_copy_to_user(reinterpret_cast<void *>(uintptr_t(*vec)), s->regions,
			  unsigned(n * sizeof(scan_region))))
		return -EFAULT;
	*vec += u64(n) * sizeof(scan_region);
	pagemap_scan_buffer_reset(s, n);
	return 0;
}

} // namespace

extern "C" {

int pagemap_scan_check(const pagemap_scan_args *a)
{
	if (a->size != sizeof(pagemap_scan_args))
		return -EINVAL;
	if (a->flags & ~SCAN_FLAGS)
		return -EINVAL;
	if ((a->category_inverted | a->category_mask | a->category_anyof_mask | a->return_mask) &
	    ~SCAN_CATEGORY_LIMIT)
		return -EINVAL;
	if (a->start & (PAGE_SIZE - 1))
		return -EINVAL;
	if (a->end < a->start || a->end > arch_user_limit())
		return -EFAULT;
	if (!a->vec && a->vec_len)
		return -EINVAL;
	if (a->vec_len > 0xffffffffull)
		return -EINVAL;
	if (a->vec_len * sizeof(scan_region) > arch_user_limit() ||
	    a->vec > arch_user_limit() - a->vec_len * sizeof(scan_region))
		return -EFAULT;
	return 0;
}

void pagemap_scan_state_init(pagemap_scan_state *s, const pagemap_scan_args *a, scan_region *buffer,
			     unsigned capacity)
{
	*s = {};
	s->args = *a;
	s->regions = buffer;
	s->capacity = capacity;
	s->vec_left = a->vec_len;
	s->max_pages = a->max_pages ? a->max_pages : 0xffffffffull;
	s->interest = a->category_mask | a->category_anyof_mask | a->return_mask;
	if (buffer && capacity)
		buffer[0] = {};
}

bool pagemap_scan_wanted(const pagemap_scan_state *s, u64 categories)
{
	u64 c = categories ^ s->args.category_inverted;
	if ((c & s->args.category_mask) != s->args.category_mask)
		return false;
	return !s->args.category_anyof_mask || (c & s->args.category_anyof_mask);
}

int pagemap_scan_area_test(const pagemap_scan_state *s, unsigned long area_flags)
{
	/* Asynchronous write protection is never available here. */
	if (s->args.flags & PAGEMAP_SCAN_WP_ASYNC_ONLY)
		return -EPERM;
	if (s->args.flags & PAGEMAP_SCAN_WP_MATCHING)
		return 1;
	if (area_flags & VM_PFNMAP)
		return 1;
	/* No page here may be write-protected, so a test that needs it skips every area. */
	if (s->args.category_mask & ~s->args.category_inverted & PAGE_IS_WPALLOWED)
		return 1;
	return 0;
}

int pagemap_scan_record(pagemap_scan_state *s, u64 categories, unsigned long addr,
			unsigned long *end)
{
	if (!s->regions)
		return 0;
	categories &= s->args.return_mask;
	int ret = 0;
	u64 pages = (*end - addr) / PAGE_SIZE;
	if (s->found + pages > s->max_pages) {
		*end = addr + (unsigned long)(s->max_pages - s->found) * PAGE_SIZE;
		ret = SCAN_FULL;
	}
	if (*end != addr) {
		scan_region *cur = &s->regions[s->index];
		if (cur->end == addr && cur->categories == categories && !region_empty(cur)) {
			cur->end = *end;
		} else {
			if (!region_empty(cur)) {
				if (s->index + 1 >= s->capacity) {
					*end = addr;
					s->walk_end = addr;
					return SCAN_FULL;
				}
				cur = &s->regions[++s->index];
			}
			*cur = {addr, *end, categories};
		}
		s->found += (*end - addr) / PAGE_SIZE;
	}
	if (ret)
		s->walk_end = *end;
	return ret;
}

unsigned pagemap_scan_filled(const pagemap_scan_state *s)
{
	if (!s->regions || !s->capacity)
		return 0;
	return s->index + (region_empty(&s->regions[s->index]) ? 0 : 1);
}

void pagemap_scan_buffer_reset(pagemap_scan_state *s, unsigned flushed)
{
	s->written += flushed;
	s->vec_left -= flushed;
	if (s->capacity > s->vec_left)
		s->capacity = unsigned(s->vec_left);
	s->index = 0;
	if (s->capacity)
		s->regions[0] = {};
}

long pagemap_scan_run(mm_struct *mm, unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	pagemap_scan_args a;
	if (!mm || !proc_mm_get_user(mm))
		return -ESRCH;
	long ret = 0;
	scan_region *buffer = nullptr;
	if (_copy_from_user(&a, reinterpret_cast<const void *>(arg), sizeof(a))) {
		ret = -EFAULT;
		goto out;
	}
	ret = pagemap_scan_check(&a);
	if (ret)
		goto out;
	{
		u64 end = (a.end + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
		unsigned capacity = 0;
		if (a.vec) {
			capacity =
			    a.vec_len < SCAN_BUFFER_MAX ? unsigned(a.vec_len) : SCAN_BUFFER_MAX;
			if (capacity) {
				buffer = static_cast<scan_region *>(
				    kmalloc(capacity * sizeof(scan_region), GFP_KERNEL));
				if (!buffer) {
					ret = -ENOMEM;
					goto out;
				}
			}
		}
		pagemap_scan_state s;
		pagemap_scan_state_init(&s, &a, buffer, capacity);
		u64 vec = a.vec;
		unsigned long walk_start = (unsigned long)(a.start);
		for (;;) {
			if (signal_fatal_pending(get_current())) {
				ret = -EINTR;
				break;
			}
			if (down_read_killable(&mm->map_lock)) {
				ret = -EINTR;
				break;
			}
			int r = scan_walk(mm, &s, walk_start, (unsigned long)(end));
			up_read(&mm->map_lock);
			int flushed = scan_flush(&s, &vec);
			if (flushed) {
				ret = flushed;
				break;
			}
			if (r == SCAN_FULL && s.vec_left && s.found < s.max_pages) {
				walk_start = (unsigned long)(s.walk_end);
				continue;
			}
			if (r < 0)
				ret = r;
			break;
		}
		if (ret >= 0) {
			u64 walk_end = s.walk_end ? s.walk_end : end;
			if (_copy_to_user(reinterpret_cast<char *>(arg) +
					      __builtin_offsetof(pagemap_scan_args, walk_end),
					  &walk_end, sizeof(walk_end)))
				ret = -EFAULT;
			else
				ret = long(s.written);
		}
	}
out:
	kfree(buffer);
	mm_users_put(mm);
	return ret;
}
}
