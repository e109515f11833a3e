/*
 * Pinning user pages: a lockless walk of the page tables where the pages
 * are already mapped as asked, else a walk of the areas that faults them
 * in under the map lock. A pin counts 1024 references on a small folio so
 * that fork and others can tell it may be under DMA. Also the pre-fault
 * helpers that copy loops use.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gup.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>
#include <norva/string.h>

namespace
{

constexpr u32 GUP_INTERNAL = 0x7f0000;
constexpr u32 FAST_ALLOWED = GUP_WRITE | GUP_GET | GUP_FORCE | GUP_NOFAULT | GUP_LONGTERM |
			     GUP_P2PDMA | GUP_HONOR_NUMA | GUP_PIN | GUP_FAST_ONLY;

bool is_zero_folio(folio *f)
{
	return page_to_pfn(&f->head) == zero_page_pfn;
}

void pin_stat(long n, bool acquired)
{
	node_stat_add(&contig_page_data,
		      acquired ? NS_NR_FOLL_PIN_ACQUIRED : NS_NR_FOLL_PIN_RELEASED, n);
}

/* Takes a reference or a pin on count pages of f: 0 or -ENOMEM. */
int grab_folio(folio *f, int count, u32 flags)
{
	if (WARN_ON_ONCE(folio_ref_count(f) <= 0))
		return -ENOMEM;
	if (!(flags & (GUP_GET | GUP_PIN)))
		return 0;
	if (folio_ref_count(f) >= 0x7bffffff && folio_ref_count_over_limit_slowpath(f))
		return -ENOMEM;
	if (flags & GUP_GET) {
		folio_ref_add(f, count);
		return 0;
	}
	if (is_zero_folio(f))
		return 0;
	if (folio_order(f) >= 2) {
		folio_ref_add(f, count);
		__atomic_add_fetch(folio_pincount(f), count, __ATOMIC_RELAXED);
	} else {
		folio_ref_add(f, count * int(FOLIO_PIN_BIAS));
	}
	pin_stat(count, true);
	return 0;
}

void release_folio(folio *f, int count, u32 flags)
{
	if ((flags & GUP_PIN) && !is_zero_folio(f)) {
		pin_stat(count, false);
		if (folio_order(f) >= 2)
			__atomic_sub_fetch(folio_pincount(f), count, __ATOMIC_RELAXED);
		else
			count *= int(FOLIO_PIN_BIAS);
	}
	if (is_zero_folio(f) && (flags & GUP_PIN))
		return;
	folio_ref_add(f, -count + 1);
	folio_put(f);
}

/* A read-only pin of a page another address space may share needs a private copy first. */
bool needs_private_copy(vm_area_struct *area, u32 flags, page *p)
{
	if ((flags & (GUP_PIN | GUP_WRITE)) != GUP_PIN)
		return false;
	folio *f = page_folio(p);
	if (folio_test_anon(f))
		return !(p->flags & (1ul << PG_anon_exclusive));
	if (!(flags & GUP_LONGTERM))
		return false;
	return !area || area_is_cow(area->flags);
}

/* The lockless walk: the pages obtained from start on. */
long fast_walk(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages)
{
	long got = 0;
	preempt_disable();
	for (; got < count; got++, start += PAGE_SIZE) {
		u32 *dir = mm_dir_entry(mm, start);
		u32 dv = load_once(*dir);
		if (!dv || (dv & ~PAGE_MASK))
			break;
		ppc_pte *ptep = static_cast<ppc_pte *>(__va(dv)) + pte_index(start);
		ppc_pte e = load_once(*ptep);
		if ((e & (_PAGE_PRESENT | _PAGE_READ)) != (_PAGE_PRESENT | _PAGE_READ) ||
		    (e & _PAGE_SPECIAL) || ((flags & GUP_WRITE) && !(e & _PAGE_RW)))
			break;
		page *p = pfn_to_page(pte_pfn(e));
		folio *f = page_folio(p);
		if (grab_folio(f, 1, flags))
			break;
		if (load_once(*dir) != dv || !pte_same(load_once(*ptep), e) ||
		    needs_private_copy(nullptr, flags, p)) {
			release_folio(f, 1, flags);
			break;
		}
		folio_set_flag(f, PG_referenced);
		pages[got] = p;
	}
	preempt_enable();
	return got;
}

int check_area(vm_area_struct *area, u32 flags)
{
	if (area->flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if ((flags & GUP_ANON) && !area_is_anonymous(area))
		return -EFAULT;
	if (flags & GUP_WRITE) {
		if ((flags & (GUP_PIN | GUP_LONGTERM)) == (GUP_PIN | GUP_LONGTERM) && area->file &&
		    area_wants_write_notify(area))
			return -EFAULT;
		if (!(area->flags & VM_WRITE) && !((flags & GUP_FORCE) && area_is_cow(area->flags)))
			return -EFAULT;
	} else if (!(area->flags & VM_READ) &&
		   !((flags & GUP_FORCE) && (area->flags & VM_MAYREAD))) {
		return -EFAULT;
	}
	return 0;
}

/* The page mapped at addr as asked, taken; NULL when a fault is needed first. */
page *follow_entry(vm_area_struct *area, unsigned long addr, u32 flags, int *err,
		   bool *unshare) NO_THREAD_SAFETY_ANALYSIS
{
	*err = 0;
	*unshare = false;
	mm_struct *mm = area->mm;
	u32 *dir = mm_dir_entry(mm, addr);
	if (!load_once(*dir))
		return nullptr;
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(mm, dir, addr, &lock);
	if (!ptep)
		return nullptr;
	ppc_pte e = *ptep;
	page *p = nullptr;
	if (pte_present(e)) {
		p = vma_pte_to_normal_page(area, addr, e);
		bool zero = pte_pfn(e) == zero_page_pfn;
		if ((flags & GUP_WRITE) && !(e & _PAGE_RW)) {
			bool broken = p && (flags & GUP_FORCE) && area_is_cow(area->flags) &&
				      !(area->flags & VM_WRITE) && folio_test_anon(page_folio(p)) &&
				      (p->flags & (1ul << PG_anon_exclusive));
			if (!broken)
				p = nullptr;
		} else if (!p && zero) {
			p = pfn_to_page(zero_page_pfn);
		} else if (!p) {
			*err = -EEXIST;
		}
		if (p && !zero && needs_private_copy(area, flags, p)) {
			*unshare = true;
			p = nullptr;
		}
		if (p && grab_folio(page_folio(p), 1, flags)) {
			*err = -ENOMEM;
			p = nullptr;
		}
		if (p && (flags & GUP_TOUCH)) {
			folio *f = page_folio(p);
			if ((flags & GUP_WRITE) && !(e & _PAGE_DIRTY))
				folio_set_flag(f, PG_dirty);
			folio_set_flag(f, PG_referenced);
		}
	}
	pte_page_unlock_unmap(ptep, lock);
	return p;
}

int fault_in(vm_area_struct *area, unsigned long addr, u32 flags, bool unshare)
{
	if (flags & GUP_NOFAULT)
		return -EFAULT;
	u32 pf = (flags & GUP_WRITE ? PF_REQ_WRITE : 0) | (flags & GUP_REMOTE ? PF_REQ_REMOTE : 0) |
		 (flags & GUP_TRIED ? PF_REQ_TRIED : 0) | (unshare ? PF_REQ_UNSHARE : 0);
	u32 res = mm_fault_resolve(area, addr, pf);
	if (res & FAULT_RES_OOM)
		return -ENOMEM;
	if (res & (FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE))
		return (flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
	if (res & (FAULT_RES_SIGBUS | FAULT_RES_SIGSEGV))
		return -EFAULT;
	if (res & FAULT_RES_RETRY)
		return -EBUSY;
	return 0;
}

/* The area walk with the map lock held for reading: the count obtained or an error. */
long slow_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages)
{
	long got = 0;
	vm_area_struct *area = nullptr;
	while (got < count) {
		if (!area || start >= area->end) {
			area = mm_find_vma_at_or_after(mm, start);
			int err =
			    (!area || area->start > start) ? -EFAULT : check_area(area, flags);
			if (err)
				return got ? got : err;
		}
		int err;
		bool unshare;
		page *p = follow_entry(area, start, flags, &err, &unshare);
		if (!p && !err) {
			err = fault_in(area, start, flags, unshare);
			if (!err)
				continue;
		}
		if (err == -EEXIST && !pages) {
			err = 0;
		} else if (err) {
			return got ? got : err;
		}
		if (pages)
			pages[got] = p;
		got++;
		start += PAGE_SIZE;
	}
	return got;
}

long fast_or_slow(unsigned long start, long count, u32 flags,
		  page **pages) NO_THREAD_SAFETY_ANALYSIS
{
	if (WARN_ON_ONCE(flags & ~FAST_ALLOWED))
		return -EINVAL;
	mm_struct *mm = get_current()->mm;
	if (flags & GUP_PIN)
		mm->flags |= MM_FLAG_HAS_PINNED;
	start &= PAGE_MASK;
	if (count > 0xfffff || start + (unsigned long)count * PAGE_SIZE < start)
		return -EOVERFLOW;
	if (start + (unsigned long)count * PAGE_SIZE > TASK_SIZE)
		return -EFAULT;
	long got = 0;
	u32 seq = load_once(mm->write_protect_seq);
	if (!((flags & GUP_PIN) && (seq & 1))) {
		got = fast_walk(mm, start, count, flags, pages);
		if ((flags & GUP_PIN) && load_once(mm->write_protect_seq) != seq) {
			/* A fork ran: what we took may have been write-protected meanwhile. */
			gup_unpin_pages(pages, got);
			got = 0;
		}
	}
	if (got == count || (flags & GUP_FAST_ONLY))
		return got;
	if (down_read_killable(&mm->map_lock))
		return got ? got : -EINTR;
	long more =
	    slow_pages(mm, start + got * PAGE_SIZE, count - got, flags | GUP_TOUCH, pages + got);
	up_read(&mm->map_lock);
	if (more < 0)
		return got ? got : more;
	return got + more;
}

/* The bytes from the first page of [addr, addr + size) that a one-byte access faults on. */
size_t fault_in_user(unsigned long addr, size_t size, bool write)
{
	if (!size)
		return 0;
	if (size > TASK_SIZE || addr > TASK_SIZE - size)
		return size;
	unsigned long end = addr + size, at = addr;
	while (at < end) {
		u8 byte = 0;
		unsigned long left = write
					 ? _copy_to_user(reinterpret_cast<void *>(at), &byte, 1)
					 : _copy_from_user(&byte, reinterpret_cast<void *>(at), 1);
		if (left)
			return end - at;
		at = (at & PAGE_MASK) + PAGE_SIZE;
	}
	return 0;
}

} // namespace

extern "C" {

long gup_fast_get_pages(unsigned long start, long count, u32 flags, page **pages)
{
	if ((flags & (GUP_GET | GUP_PIN | GUP_INTERNAL)) || !pages)
		return -EINVAL;
	return fast_or_slow(start, count, flags | GUP_GET, pages);
}

long gup_remote_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
		      int *locked)
{
	/* The caller holds the map lock and keeps it: no lock may be dropped here. */
	if ((flags & (GUP_GET | GUP_PIN | GUP_INTERNAL)) || (locked && *locked != 1))
		return -EINVAL;
	if (!pages)
		return -EINVAL;
	return slow_pages(mm, start & PAGE_MASK, count, flags | GUP_GET | GUP_TOUCH | GUP_REMOTE,
			  pages);
}

long gup_fast_pin_pages(unsigned long start, long count, u32 flags, page **pages)
{
	if ((flags & (GUP_GET | GUP_PIN | GUP_INTERNAL)) || !pages ||
	    ((flags & GUP_LONGTERM) && (flags & GUP_P2PDMA)))
		return -EINVAL;
	return fast_or_slow(start, count, flags | GUP_PIN, pages);
}

void gup_unpin_folio_refs(folio *f, int count)
{
	release_folio(f, count, GUP_PIN);
}

void unpin_user_page(page *p)
{
	release_folio(page_folio(p), 1, GUP_PIN);
}

void gup_unpin_pages(page **pages, long count)
{
	for (long i = 0; i < count;) {
		if (!pages[i]) {
			i++;
			continue;
		}
		folio *f = page_folio(pages[i]);
		int run = 1;
		while (i + run < count && pages[i + run] && page_folio(pages[i + run]) == f)
			run++;
		release_folio(f, run, GUP_PIN);
		i += run;
	}
}

int area_populate_range(vm_area_struct *area, unsigned long start, unsigned long end)
{
	if (area->flags & VM_LOCKONFAULT)
		return 0;
	if (!(area->flags & VM_ACCESS_FLAGS))
		return -EFAULT;
	/* A private writable area is faulted for writing, so no copy is left to make later. */
	u32 flags = GUP_TOUCH |
		    ((area->flags & (VM_WRITE | VM_SHARED)) == VM_WRITE ? GUP_WRITE : GUP_FORCE);
	long got = slow_pages(area->mm, start, long((end - start) >> PAGE_SHIFT), flags, nullptr);
	lru_drain_local_batches();
	return got < 0 ? int(got) : 0;
}

int mm_populate_range(mm_struct *mm, unsigned long start, unsigned long len,
		      bool keep_going) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (down_read_killable(&mm->map_lock))
		return -EINTR;
	int err = 0;
	for (unsigned long at = start; at < end;) {
		vm_area_struct *area = mm_find_vma_at_or_after(mm, at);
		if (!area || area->start >= end)
			break;
		unsigned long from = area->start > at ? area->start : at;
		unsigned long to = area->end < end ? area->end : end;
		if (!(area->flags & (VM_IO | VM_PFNMAP))) {
			int got = area_populate_range(area, from, to);
			if (got && !err)
				err = got;
			if (got && !keep_going)
				break;
		}
		at = to;
	}
	up_read(&mm->map_lock);
	return err;
}

int mm_access_remote(mm_struct *mm, unsigned long addr, void *buf, int len,
		     u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	if (WARN_ON_ONCE(flags & GUP_NOWAIT))
		return 0;
	if (down_read_killable(&mm->map_lock))
		return 0;
	vm_area_struct *area = mm_find_vma_at_or_after(mm, addr);
	if ((!area || area->start > addr) && !mm_grow_stack_relocking(mm, addr))
		return 0;
	bool write = flags & GUP_WRITE;
	auto *at = static_cast<char *>(buf);
	int done = 0;
	while (done < len) {
		unsigned offset = addr & ~PAGE_MASK;
		int chunk =
		    len - done < int(PAGE_SIZE - offset) ? len - done : int(PAGE_SIZE - offset);
		page *p = nullptr;
		if (gup_remote_pages(mm, addr, 1, flags, &p, nullptr) == 1) {
			char *k = static_cast<char *>(page_address(p)) + offset;
			if (write) {
				memcpy(k, at, size_t(chunk));
				ppc_icache_sync_user(mm_find_vma_at_or_after(mm, addr), p, addr,
						     unsigned(chunk));
				folio_mark_dirty_lock(page_folio(p));
			} else {
				memcpy(at, k, size_t(chunk));
			}
			folio_put(page_folio(p));
		} else {
			area = mm_find_vma_at_or_after(mm, addr);
			if (!area || area->start > addr) {
				/* A stack below its area: grown, then tried again. */
				if (!mm_grow_stack_relocking(mm, addr))
					return done;
				continue;
			}
			if (!area->ops || !area->ops->access)
				break;
			chunk = area->ops->access(area, addr, at, chunk, write);
			if (chunk <= 0)
				break;
		}
		done += chunk;
		at += chunk;
		addr += unsigned(chunk);
	}
	up_read(&mm->map_lock);
	return done;
}

size_t fault_in_user_readable(unsigned long addr, size_t size)
{
	return fault_in_user(addr, size, false);
}

size_t fault_in_user_writes(unsigned long addr, size_t size)
{
	return fault_in_user(addr, size, true);
}
}
