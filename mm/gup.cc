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
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/pgtable.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>
#include <norva/string.h>
#include <norva/writeback.h>

#include "internal.h"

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
int gup_grab_folio(folio *f, int count, u32 flags)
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

void gup_release_folio(folio *f, int count, u32 flags)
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

/*
 * The caller's flags and arguments (the get or pin flag is the entry's
 * own): no internal flag, a page array, a lock state of 1 if any, no
 * peer-to-peer pages under a long-term pin. Each refusal warns once.
 */
bool gup_check_flags(u32 flags, page **pages, const int *locked)
{
	if (WARN_ON_ONCE(flags & (GUP_GET | GUP_PIN | GUP_INTERNAL)) ||
	    WARN_ON_ONCE(locked && *locked != 1) || WARN_ON_ONCE(!pages) ||
	    WARN_ON_ONCE((flags & GUP_LONGTERM) && (flags & GUP_P2PDMA)))
		return false;
	return true;
}

/* The allocator keeps a pinning task's new pages out of movable memory by this flag. */
static_assert(TF_MEMALLOC_PIN == TASK_FLAG_PIN_SCOPE);
static_assert(!(TASK_FLAG_PIN_SCOPE & TASK_FLAG_IN_EXEC));

bool is_longterm_pin(u32 flags)
{
	return (flags & (GUP_PIN | GUP_LONGTERM)) == (GUP_PIN | GUP_LONGTERM);
}

/*
 * A long-term writable pin may hold only pages that no file write-back
 * tracks: anonymous ones (the memory file system, whose pages also
 * qualify, does not exist in this build).
 */
bool longterm_writable(folio *f)
{
	return folio_test_anon(f);
}

/* A read-only pin of a page another address space may share needs a private copy first. */
bool pin_needs_private_copy(vm_area_struct *area, u32 flags, page *p)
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
		/* A folio that must move first is left to the slow path. */
		if (is_longterm_pin(flags) && !folio_pin_may_stay(f))
			break;
		if (gup_grab_folio(f, 1, flags))
			break;
		if (load_once(*dir) != dv || !pte_same(load_once(*ptep), e) ||
		    (is_longterm_pin(flags) && (flags & GUP_WRITE) && !longterm_writable(f)) ||
		    pin_needs_private_copy(nullptr, flags, p)) {
			gup_release_folio(f, 1, flags);
			break;
		}
		folio_set_flag(f, PG_referenced);
		pages[got] = p;
	}
	preempt_enable();
	return got;
}

int gup_check_area(vm_area_struct *area, u32 flags)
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

/*
 * Nothing mapped at an address: a core dump leaves a hole where a fault
 * would only make a page of zeros (anonymous or fault-less areas).
 */
int no_table_result(vm_area_struct *area, u32 flags)
{
	if ((flags & GUP_DUMP) && (area_is_anonymous(area) || !area->ops || !area->ops->fault))
		return -EFAULT;
	return 0;
}

/* The page mapped at addr as asked, taken; NULL when a fault is needed first. */
page *gup_follow_entry(vm_area_struct *area, unsigned long addr, u32 flags, int *err,
		       bool *unshare) NO_THREAD_SAFETY_ANALYSIS
{
	*err = 0;
	*unshare = false;
	mm_struct *mm = area->mm;
	u32 *dir = mm_dir_entry(mm, addr);
	if (!load_once(*dir)) {
		*err = no_table_result(area, flags);
		return nullptr;
	}
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(mm, dir, addr, &lock);
	if (!ptep)
		return nullptr;
	ppc_pte e = *ptep;
	page *p = nullptr;
	if (!pte_present(e) && pte_none(e))
		*err = no_table_result(area, flags);
	if (pte_present(e)) {
		p = vma_pte_to_normal_page(area, addr, e);
		bool zero = pte_pfn(e) == zero_page_pfn;
		if ((flags & GUP_WRITE) && !(e & _PAGE_RW)) {
			bool broken = p && (flags & GUP_FORCE) && area_is_cow(area->flags) &&
				      !(area->flags & VM_WRITE) && folio_test_anon(page_folio(p)) &&
				      (p->flags & (1ul << PG_anon_exclusive));
			if (!broken)
				p = nullptr;
		} else if (!p && (flags & GUP_DUMP)) {
			*err = -EFAULT;
		} else if (!p && zero) {
			p = pfn_to_page(zero_page_pfn);
		} else if (!p) {
			/* A raw frame: no page to hand out, but a touch marks the entry as used. */
			ppc_pte used = e | _PAGE_ACCESSED | ((flags & GUP_WRITE) ? _PAGE_DIRTY : 0);
			if ((flags & GUP_TOUCH) && used != e &&
			    ppc_pte_update_access_bits(area, addr, ptep, used))
				ppc_update_mmu_cache(area, addr, ptep, 1);
			*err = -EEXIST;
		}
		if (p && !zero && pin_needs_private_copy(area, flags, p)) {
			*unshare = true;
			p = nullptr;
		}
		if (p && gup_grab_folio(page_folio(p), 1, flags)) {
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

/*
 * Faults addr in. With GUP_UNLOCKABLE the fault may drop the map lock to
 * wait: *locked is cleared and -EAGAIN (done) or -EBUSY (retry) returned.
 */
int gup_fault_in(vm_area_struct *area, unsigned long addr, u32 flags, bool unshare, bool *locked)
{
	if (flags & GUP_NOFAULT)
		return -EFAULT;
	u32 pf = (flags & GUP_WRITE ? PF_REQ_WRITE : 0) | (flags & GUP_REMOTE ? PF_REQ_REMOTE : 0) |
		 (flags & GUP_TRIED ? PF_REQ_TRIED : 0) | (unshare ? PF_REQ_UNSHARE : 0);
	if (locked && (flags & GUP_UNLOCKABLE)) {
		pf |= PF_REQ_ALLOW_RETRY | PF_REQ_KILLABLE;
		if (flags & GUP_INTERRUPTIBLE)
			pf |= PF_REQ_INTERRUPTIBLE;
	}
	if (locked && (flags & GUP_NOWAIT))
		pf |= PF_REQ_ALLOW_RETRY | PF_REQ_RETRY_NOWAIT;
	u32 res = mm_fault_resolve(area, addr, pf);
	if (res & FAULT_RES_COMPLETED) {
		WARN_ON_ONCE(pf & PF_REQ_RETRY_NOWAIT);
		*locked = false;
		return -EAGAIN;
	}
	if (res & FAULT_RES_OOM)
		return -ENOMEM;
	if (res & (FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE))
		return (flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
	if (res & (FAULT_RES_SIGBUS | FAULT_RES_SIGSEGV))
		return -EFAULT;
	if (res & FAULT_RES_RETRY) {
		if (locked && !(pf & PF_REQ_RETRY_NOWAIT))
			*locked = false;
		return -EBUSY;
	}
	return 0;
}

/*
 * The area holding addr. Pinning no longer grows stacks: a lookup just
 * below one says so, at most once an hour.
 */
vm_area_struct *gup_find_area(mm_struct *mm, unsigned long addr)
{
	static unsigned long warned_at;
	static bool warned;
	vm_area_struct *area = mm_find_vma_at_or_after(mm, addr);
	if (!area || area->start <= addr)
		return area;
	if ((area->flags & VM_GROWSDOWN) && area->start - addr <= 65536 &&
	    (!warned || long(jiffies - warned_at) >= long(3600 * HZ))) {
		warned = true;
		warned_at = jiffies;
		task_struct *me = get_current();
		pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", me->comm,
			int(me->pid), (unsigned long)area->start, (unsigned long)area->end, addr);
		dump_stack();
	}
	return nullptr;
}

/* The area of the next page and whether the request may use it: 0 or an error. */
int next_area(mm_struct *mm, unsigned long addr, u32 flags, vm_area_struct **out)
{
	if (flags & GUP_POPULATE) {
		vm_area_struct *area = mm_find_vma_at_or_after(mm, addr);
		if (!area || area->start > addr)
			return -ENOMEM;
		*out = area;
		return gup_check_area(area, flags) ? -EINVAL : 0;
	}
	*out = gup_find_area(mm, addr);
	return *out ? gup_check_area(*out, flags) : -EFAULT;
}

/*
 * The area walk with the map lock held for reading: the count obtained or
 * an error. A fault that dropped the lock (locked cleared) ends the walk
 * with the count obtained so far.
 */
long gup_slow_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
		    bool *locked = nullptr)
{
	long got = 0;
	vm_area_struct *area = nullptr;
	while (got < count) {
		if (!area || start >= area->end) {
			int err = next_area(mm, start, flags, &area);
			if (err)
				return got ? got : err;
		}
		if (signal_fatal_pending(get_current()))
			return got ? got : -EINTR;
		int err;
		bool unshare;
		page *p = gup_follow_entry(area, start, flags, &err, &unshare);
		if (!p && !err) {
			err = gup_fault_in(area, start, flags, unshare, locked);
			if (!err)
				continue;
			if (err == -EBUSY || err == -EAGAIN)
				return got;
		}
		if (err == -EEXIST && !pages) {
			err = 0;
		} else if (err) {
			return got ? got : err;
		}
		if (pages) {
			pages[got] = p;
			/* The caller may write it behind the data cache's back. */
			if (p)
				folio_clear_flag(page_folio(p), PG_arch_1);
		}
		got++;
		start += PAGE_SIZE;
	}
	return got;
}

/*
 * Before a long-term pin holds them, folios that may not stay pinned where
 * they are (movable memory) are moved: 0 when none needs it; else every
 * entry is unpinned and cleared, and -EAGAIN asks the caller to pin the
 * moved pages again, or -ENOMEM when the move failed.
 */
long gup_migrate_unpinnable(page **pages, long count)
{
	list_head queue;
	INIT_LIST_HEAD(&queue);
	bool any = false;
	folio *prev = nullptr;
	for (long i = 0; i < count; i++) {
		folio *f = page_folio(pages[i]);
		if (f == prev)
			continue;
		prev = f;
		if (folio_pin_may_stay(f))
			continue;
		any = true;
		/* A folio in an LRU batch cannot be taken off its list until the batch drains. */
		int expected = folio_order(f) >= 2 ? 1 : int(FOLIO_PIN_BIAS);
		for (int stage = 0; stage < 2;)
			folio_drain_if_extra_refs(f, expected, &stage);
		if (folio_isolate_from_lru(f))
			list_add_tail(&f->head.lru, &queue);
	}
	if (!any)
		return 0;
	gup_unpin_pages(pages, count);
	for (long i = 0; i < count; i++)
		pages[i] = nullptr;
	if (list_empty(&queue))
		return -EAGAIN;
	migration_target target = {-1, GFP_USER | __GFP_NOWARN};
	unsigned moved = 0;
	int left =
	    migration_run_list(&queue, nullptr, nullptr, reinterpret_cast<unsigned long>(&target),
			       MIGRATE_MODE_SYNC, MIGRATE_REASON_LONGTERM_PIN, &moved);
	migration_putback_list(&queue);
	return left ? -ENOMEM : -EAGAIN;
}

/*
 * The slow walk with the map lock taken here unless *locked says the
 * caller holds it. With GUP_UNLOCKABLE a fault may drop the lock to wait;
 * the walk then takes it again and retries the page alone, as a retry,
 * and goes on. A lock taken or dropped here is released at the end
 * (*locked cleared).
 */
long gup_locked_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
		      bool *locked) NO_THREAD_SAFETY_ANALYSIS
{
	bool took = false, dropped = false;
	if (!*locked) {
		if (down_read_killable(&mm->map_lock))
			return -EAGAIN;
		*locked = took = true;
	}
	if (flags & GUP_PIN)
		mm->flags |= MM_FLAG_HAS_PINNED;
	if (pages && !(flags & GUP_PIN))
		flags |= GUP_GET;
	long total = 0, ret;
	if (!(flags & GUP_UNLOCKABLE)) {
		total = gup_slow_pages(mm, start, count, flags, pages, nullptr);
		goto out;
	}
	for (;;) {
		ret = gup_slow_pages(mm, start, count, flags, pages, locked);
		if (ret < 0 || *locked || ret == count) {
			total = ret < 0 ? (total ? total : ret) : total + ret;
			break;
		}
		/* The lock went while a fault waited: the next page alone, as a retry. */
		dropped = true;
		total += ret;
		start += PAGE_SIZE * (unsigned long)ret;
		count -= ret;
		if (pages)
			pages += ret;
		do {
			task_struct *me = get_current();
			if (signal_fatal_pending(me) ||
			    ((flags & GUP_INTERRUPTIBLE) && signal_pending_check(me))) {
				total = total ? total : -EINTR;
				goto out;
			}
			if (down_read_killable(&mm->map_lock)) {
				total = total ? total : -EAGAIN;
				goto out;
			}
			*locked = true;
			ret = gup_slow_pages(mm, start, 1, flags | GUP_TRIED, pages, locked);
		} while (!*locked);
		if (ret != 1) {
			total = total ? total : ret;
			break;
		}
		total++;
		if (!--count)
			break;
		start += PAGE_SIZE;
		if (pages)
			pages++;
	}
out:
	if (*locked && (took || dropped)) {
		up_read(&mm->map_lock);
		*locked = false;
	}
	if (!total && !(flags & GUP_NOWAIT)) {
		WARN_ON_ONCE(1);
		return -EFAULT;
	}
	return total;
}

/*
 * The slow path; a long-term pin runs in the pinning scope (new pages stay
 * out of movable memory) and pins again after each move, until every
 * folio may stay.
 */
long gup_longterm_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
			bool *locked)
{
	if (!(flags & GUP_LONGTERM))
		return gup_locked_pages(mm, start, count, flags, pages, locked);
	task_struct *me = get_current();
	u32 saved = me->flags & TASK_FLAG_PIN_SCOPE;
	me->flags |= TASK_FLAG_PIN_SCOPE;
	long got;
	for (;;) {
		got = gup_locked_pages(mm, start, count, flags, pages, locked);
		if (got <= 0)
			break;
		long moved = gup_migrate_unpinnable(pages, got);
		if (moved != -EAGAIN) {
			if (moved)
				got = moved;
			break;
		}
	}
	me->flags = (me->flags & ~TASK_FLAG_PIN_SCOPE) | saved;
	return got;
}

/*
 * A lookup in another address space whose map lock the caller holds; with
 * a lock state the lock may go while a fault waits (*locked then 0).
 */
long remote_lookup(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
		   int *locked)
{
	bool held = true;
	if (locked)
		flags |= GUP_UNLOCKABLE;
	long got = gup_longterm_pages(mm, start & PAGE_MASK, count, flags | GUP_TOUCH | GUP_REMOTE,
				      pages, &held);
	if (locked)
		*locked = held;
	return got;
}

long gup_fast_or_slow(unsigned long start, long count, u32 flags,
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
	bool locked = false;
	long more = gup_longterm_pages(mm, start + got * PAGE_SIZE, count - got,
				       flags | GUP_TOUCH | GUP_UNLOCKABLE, pages + got, &locked);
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
	if (!gup_check_flags(flags, pages, nullptr) || (flags & GUP_LONGTERM))
		return -EINVAL;
	return gup_fast_or_slow(start, count, flags | GUP_GET, pages);
}

long gup_remote_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
		      int *locked)
{
	if (!gup_check_flags(flags, pages, locked) || (flags & GUP_LONGTERM))
		return -EINVAL;
	return remote_lookup(mm, start, count, flags | GUP_GET, pages, locked);
}

long gup_fast_pin_pages(unsigned long start, long count, u32 flags, page **pages)
{
	if (!gup_check_flags(flags, pages, nullptr))
		return -EINVAL;
	return gup_fast_or_slow(start, count, flags | GUP_PIN, pages);
}

long gup_pin_remote_pages(mm_struct *mm, unsigned long start, long count, u32 flags, page **pages,
			  int *locked)
{
	if (!gup_check_flags(flags, pages, locked))
		return 0;
	return remote_lookup(mm, start, count, flags | GUP_PIN, pages, locked);
}

bool folio_pin_may_stay(folio *f)
{
	if (is_zero_folio(f))
		return true;
	page *p = &f->head;
	int kind = pageblock_migratetype_get(p, page_to_pfn(p));
	if (kind == MIGRATE_CMA || kind == MIGRATE_ISOLATE)
		return false;
	return page_zone_index(p) != ZONE_MOVABLE;
}

void unpin_folio(folio *f)
{
	gup_release_folio(f, 1, GUP_PIN);
}

void gup_unpin_folios(folio **folios, long count)
{
	for (long i = 0; i < count;) {
		int run = 1;
		while (i + run < count && folios[i + run] == folios[i])
			run++;
		gup_release_folio(folios[i], run, GUP_PIN);
		i += run;
	}
}

void gup_unpin_pages_dirty(page **pages, long count, bool mark_dirty)
{
	if (mark_dirty) {
		for (long i = 0; i < count; i++) {
			folio *f = page_folio(pages[i]);
			if (!folio_test_flag(f, PG_dirty))
				folio_mark_dirty_lock(f);
		}
	}
	gup_unpin_pages(pages, count);
}

void gup_folio_add_pin(folio *f)
{
	if (is_zero_folio(f))
		return;
	if (folio_order(f) >= 2) {
		WARN_ON_ONCE(load_once(*folio_pincount(f)) < 1);
		folio_ref_add(f, 1);
		__atomic_add_fetch(folio_pincount(f), 1, __ATOMIC_RELAXED);
	} else {
		WARN_ON_ONCE(folio_ref_count(f) < int(FOLIO_PIN_BIAS));
		folio_ref_add(f, int(FOLIO_PIN_BIAS));
	}
	pin_stat(1, true);
}

long gup_unlocked_pages(unsigned long start, long count, page **pages, u32 flags)
{
	if (!gup_check_flags(flags, pages, nullptr) || (flags & GUP_LONGTERM))
		return -EINVAL;
	bool locked = false;
	return gup_locked_pages(get_current()->mm, start & PAGE_MASK, count,
				flags | GUP_TOUCH | GUP_UNLOCKABLE, pages, &locked);
}

page *gup_dump_page(unsigned long addr, int *locked) NO_THREAD_SAFETY_ANALYSIS
{
	if (locked && *locked != 1)
		return nullptr;
	mm_struct *mm = get_current()->mm;
	page *p = nullptr;
	if (!locked && down_read_killable(&mm->map_lock))
		return nullptr;
	long got = gup_slow_pages(mm, addr & PAGE_MASK, 1, GUP_FORCE | GUP_DUMP | GUP_GET, &p);
	if (!locked)
		up_read(&mm->map_lock);
	return got == 1 ? p : nullptr;
}

int gup_fault_at_address(mm_struct *mm, unsigned long addr, u32 fault_flags,
			 bool *unlocked) NO_THREAD_SAFETY_ANALYSIS
{
	if (unlocked)
		fault_flags |= PF_REQ_ALLOW_RETRY | PF_REQ_KILLABLE;
	for (;;) {
		vm_area_struct *area = gup_find_area(mm, addr);
		if (!area)
			return -EFAULT;
		u32 need = (fault_flags & PF_REQ_WRITE) ? VM_WRITE : VM_READ;
		if (!(area->flags & need))
			return -EFAULT;
		if ((fault_flags & PF_REQ_KILLABLE) && signal_fatal_pending(get_current()))
			return -EINTR;
		u32 res = mm_fault_resolve(area, addr, fault_flags);
		/* Only a fault that was allowed to retry drops the lock. */
		if (WARN_ON_ONCE(!unlocked && (res & (FAULT_RES_COMPLETED | FAULT_RES_RETRY))))
			return -EFAULT;
		if (res & FAULT_RES_COMPLETED) {
			down_read(&mm->map_lock);
			*unlocked = true;
			return 0;
		}
		if (res & FAULT_RES_OOM)
			return -ENOMEM;
		if (res & (FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE | FAULT_RES_SIGBUS |
			   FAULT_RES_SIGSEGV))
			return -EFAULT;
		if (!(res & FAULT_RES_RETRY))
			return 0;
		/* The fault dropped the lock to wait: take it again and try once more. */
		down_read(&mm->map_lock);
		*unlocked = true;
		fault_flags |= PF_REQ_TRIED;
	}
}

size_t fault_in_subpage_writeable(unsigned long addr, size_t size)
{
	return fault_in_user(addr, size, true);
}

size_t fault_in_by_fault_handler(unsigned long addr, size_t size) NO_THREAD_SAFETY_ANALYSIS
{
	if (!size)
		return 0;
	if (size > TASK_SIZE || addr > TASK_SIZE - size)
		return size;
	mm_struct *mm = get_current()->mm;
	unsigned long end = addr + size, at = addr & PAGE_MASK;
	down_read(&mm->map_lock);
	for (; at < end; at += PAGE_SIZE) {
		if (gup_fault_at_address(mm, at, PF_REQ_WRITE, nullptr))
			break;
	}
	up_read(&mm->map_lock);
	return at < end ? end - (at > addr ? at : addr) : 0;
}

long gup_populate_for_advice(mm_struct *mm, unsigned long start, unsigned long end, u32 flags)
{
	if (end - start < PAGE_SIZE)
		return 0;
	long got = gup_slow_pages(mm, start & PAGE_MASK, long((end - start) >> PAGE_SHIFT),
				  flags | GUP_POPULATE | GUP_TOUCH | GUP_HWPOISON, nullptr);
	lru_drain_local_batches();
	return got;
}

void gup_unpin_folio_refs(folio *f, int count)
{
	gup_release_folio(f, count, GUP_PIN);
}

void unpin_user_page(page *p)
{
	gup_release_folio(page_folio(p), 1, GUP_PIN);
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
		gup_release_folio(f, run, GUP_PIN);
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
	long got =
	    gup_slow_pages(area->mm, start, long((end - start) >> PAGE_SHIFT), flags, nullptr);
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
