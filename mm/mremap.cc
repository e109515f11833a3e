/*
 * Moving and resizing mappings: mremap shrinks an area in place, grows it
 * in place when the space after it is free, or moves it with its page-
 * table entries (no page is copied) to a new address, chosen or fixed.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/page_cache.h>
#include <norva/pgtable.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>

namespace
{

unsigned long page_up(unsigned long x)
{
	return (x + PAGE_SIZE - 1) & PAGE_MASK;
}

/* The new area of a move: a neighbour grown over the range, or a copy of the area. */
vm_area_struct *area_copy_for_move(vm_area_struct *area, unsigned long addr, unsigned long len,
				   u32 pgoff, u32 anon_index, bool *needs_rmap_locks)
{
	*needs_rmap_locks = false;
	mm_struct *mm = area->mm;
	if (!area->anon_root) {
		anon_index = u32(addr >> PAGE_SHIFT);
		if (area_is_anonymous(area))
			pgoff = anon_index;
	}
	if (mm_find_vma_intersecting(mm, addr, addr + len))
		return nullptr;
	area_merge_request req = {};
	req.mm = mm;
	req.start = addr;
	req.end = addr + len;
	req.pgoff = pgoff;
	req.anon_index = anon_index;
	req.flags = area->flags;
	req.file = area->file;
	req.anon_vma = area->anon_root;
	req.copy_source = area;
	if (addr) {
		area_iterator b;
		area_iter_init(&b, mm, addr - 1);
		req.prev = area_iter_prev(&b);
	}
	req.next = mm_find_vma_at_or_after(mm, addr + len);
	if (req.prev != area && req.next != area) {
		if (vm_area_struct *merged = area_merge_new(&req)) {
			/* A walk in offset order may reach the grown neighbour first. */
			*needs_rmap_locks = merged->pgoff <= area->pgoff;
			return merged;
		}
	}
	vm_area_struct *copy = area_clone(area);
	if (!copy)
		return nullptr;
	copy->start = u32(addr);
	copy->end = u32(addr + len);
	copy->pgoff = pgoff;
	copy->anon_index = anon_index;
	if (anon_root_link_all(copy, area) < 0) {
		area_free(copy);
		return nullptr;
	}
	if (copy->file)
		get_file(copy->file);
	if (copy->ops && copy->ops->open)
		copy->ops->open(copy);
	if (area_link_into_tree(mm, copy) < 0) {
		area_close(copy);
		if (copy->file)
			fput(copy->file);
		anon_root_unlink_area(copy);
		area_free(copy);
		return nullptr;
	}
	return copy;
}

/* Grows the area by delta bytes in place. */
vm_area_struct *area_extend_by_merge(vm_area_struct *area, unsigned long delta)
{
	area_merge_request req = {};
	req.mm = area->mm;
	req.prev = area;
	req.next = mm_find_vma_at_or_after(area->mm, area->end + delta);
	req.start = area->end;
	req.end = area->end + delta;
	req.pgoff = area->pgoff + area_pages(area);
	req.anon_index = area->anon_index + area_pages(area);
	req.flags = area->flags;
	req.file = area->file;
	req.anon_vma = area->anon_root;
	if (area->flags & (VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)) {
		req.target = area;
		req.start = area->start;
		req.pgoff = area->pgoff;
		req.anon_index = area->anon_index;
		req.next = nullptr;
		return area_expand_target(&req) == 0 ? area : nullptr;
	}
	return area_merge_new(&req);
}

/*
 * Charges an accounted area's growth by a move, or with keep_old the
 * whole new length (the old range keeps its own charge): the pages
 * charged, or -1 when refused. A shrinking move gave back its tail
 * before it got here.
 */
long remap_charge(vm_area_struct *area, unsigned long old_len, unsigned long new_len, bool keep_old)
{
	if (!(area->flags & VM_ACCOUNT))
		return 0;
	long pages = long(new_len >> PAGE_SHIFT) - (keep_old ? 0 : long(old_len >> PAGE_SHIFT));
	if (pages <= 0)
		return 0;
	return mm_charge_pages(area->mm, pages) ? -1 : pages;
}

/*
 * keep_old: the old range stays mapped, empty, as fresh memory (don't-unmap).
 * These steps return an address or an error (is_error_value), as mremap does.
 */
unsigned long remap_move_area(vm_area_struct *area, unsigned long addr, unsigned long old_len,
			      unsigned long new_addr, unsigned long new_len, bool keep_old)
{
	mm_struct *mm = area->mm;
	bool split = keep_old && (area->flags & VM_LOCKED);
	if (mm->area_count + 2 + split > max_map_count)
		return -ENOMEM;
	if (area->ops && area->ops->split_check) {
		int err = 0;
		if (addr != area->start)
			err = area->ops->split_check(area, addr);
		if (!err && addr + old_len != area->end)
			err = area->ops->split_check(area, addr + old_len);
		if (err)
			return err;
	}
	if (split) {
		/* The old range becomes an area of its own, which alone loses the lock. */
		area_iterator it;
		area_iter_init(&it, mm, addr);
		if (addr != area->start) {
			if (int err = area_split(&it, area, addr, true))
				return err;
			area = mm_find_vma_at_or_after(mm, addr);
		}
		if (addr + old_len != area->end)
			if (int err = area_split(&it, area, addr + old_len, false))
				return err;
	}
	u32 shift = u32((addr - area->start) >> PAGE_SHIFT);
	u32 old_flags = area->flags;
	long charged = remap_charge(area, old_len, new_len, keep_old);
	if (charged < 0)
		return -ENOMEM;
	bool needs_rmap_locks;
	vm_area_struct *moved = area_copy_for_move(area, new_addr, new_len, area->pgoff + shift,
						   area->anon_index + shift, &needs_rmap_locks);
	if (!moved) {
		vm_uncharge_pages(charged);
		return -ENOMEM;
	}
	unsigned long len = old_len < new_len ? old_len : new_len;
	page_table_move move = {area,     moved, addr,  addr + len,
				new_addr, len,   false, needs_rmap_locks};
	unsigned long done = area_move_entries(&move);
	int err = 0;
	if (done < len)
		err = -ENOMEM;
	else if (area->ops && area->ops->mremap)
		err = area->ops->mremap(moved);
	if (err) {
		/* What moved goes back, where the walks expect it in either order. */
		page_table_move back = {moved, area, new_addr, new_addr + done,
					addr,  done, false,    true};
		(void)area_move_entries(&back);
		/*
		 * The old area keeps its charge; the new range goes without
		 * returning any. A new area of its own loses its accounting
		 * mark; one merged into a neighbour keeps the neighbour's, so
		 * what its unmap returns is added back beforehand.
		 */
		if (!keep_old) {
			vm_uncharge_pages(charged);
			if (moved->start == new_addr && moved->end == new_addr + new_len)
				moved->flags &= ~VM_ACCOUNT;
			else if (moved->flags & VM_ACCOUNT)
				vm_uncharge_pages(-long(new_len >> PAGE_SHIFT));
		}
		(void)mm_unmap_range(mm, new_addr, new_len, nullptr);
		return err;
	}
	mm_stat_account(mm, old_flags, long(new_len >> PAGE_SHIFT));
	if (old_flags & VM_LOCKED)
		mm->locked_pages += u32(new_len >> PAGE_SHIFT);
	if (keep_old) {
		area = mm_find_vma_at_or_after(mm, addr);
		if (area->flags & VM_LOCKED)
			mm->locked_pages -= u32(old_len >> PAGE_SHIFT);
		area->flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		if (area->start == addr && area->end == addr + old_len) {
			/* Nothing of the old contents is left: the range starts afresh. */
			anon_root_unlink_area(area);
			area->anon_index = u32(addr >> PAGE_SHIFT);
			if (area_is_anonymous(area))
				area->pgoff = area->anon_index;
		}
		return new_addr;
	}
	u32 high_water = mm->vm_high_water;
	/* The old range's charge belongs to the new area now: its unmap returns none. */
	bool accounted = area->flags & VM_ACCOUNT;
	bool piece_before = area->start<addr, piece_after = area->end> addr + old_len;
	area->flags &= ~VM_ACCOUNT;
	err = mm_unmap_range(mm, addr, old_len, nullptr);
	if (accounted) {
		if (err) {
			/* The old range stays as it was, charged once more. */
			if (vm_area_struct *still = mm_find_vma_at_or_after(mm, addr))
				still->flags |= VM_ACCOUNT;
			(void)mm_charge_pages(mm, long(old_len >> PAGE_SHIFT));
		} else {
			if (piece_before)
				mm_find_vma_at_or_after(mm, addr - 1)->flags |= VM_ACCOUNT;
			if (piece_after)
				mm_find_vma_at_or_after(mm, addr + old_len)->flags |= VM_ACCOUNT;
		}
	}
	mm->vm_high_water = high_water;
	return err ? static_cast<unsigned long>(err) : new_addr;
}

/* One mremap request, its lengths page aligned. */
struct remap_request {
	unsigned long addr, old_len, new_len, flags, new_addr;
	vm_area_struct *area;
	/* A locked area grows: its new part is faulted in once the lock is dropped. */
	bool populate;
};

/* The checks of the area at the request's address: 0 or the error. */
int remap_check_area(remap_request *req)
{
	vm_area_struct *area = req->area;
	unsigned long addr = req->addr, old_len = req->old_len, new_len = req->new_len;
	if (!area || area->start > addr)
		return -EFAULT;
	if (!old_len && !(area->flags & (VM_SHARED | VM_MAYSHARE))) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_WARNING
			       "%s (%d): attempted to duplicate a private mapping with "
			       "mremap.  This is not supported.\n",
			       get_current()->comm, get_current()->pid);
		}
		return -EINVAL;
	}
	if ((req->flags & MREMAP_DONTUNMAP) && (area->flags & (VM_DONTEXPAND | VM_PFNMAP)))
		return -EINVAL;
	/* A shrink or no-op in place only unmaps: the range need not lie in the area. */
	if (new_len <= old_len && !(req->flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)))
		return 0;
	if (area->end - addr < (old_len < new_len ? old_len : new_len))
		return -EFAULT;
	if (new_len <= old_len)
		return 0;
	if (area->flags & VM_LOCKED)
		req->populate = true;
	if (area->flags & (VM_DONTEXPAND | VM_PFNMAP))
		return -EFAULT;
	if (area->pgoff + ((addr - area->start + new_len) >> PAGE_SHIFT) < area->pgoff)
		return -EINVAL;
	if (!mm_mlock_limit_ok(area->mm, area->flags & VM_LOCKED, new_len - old_len))
		return -EAGAIN;
	if (!mm_may_expand(area->mm, area->flags, (new_len - old_len) >> PAGE_SHIFT))
		return -ENOMEM;
	return 0;
}

/* The area at the request's address once an unmap changed the tree: 0 or -EFAULT. */
int remap_area_again(mm_struct *mm, remap_request *req)
{
	req->area = mm_find_vma_at_or_after(mm, req->addr);
	return req->area && req->area->start <= req->addr ? 0 : -EFAULT;
}

/* A move asked for explicitly: to a fixed address, or keeping the old range mapped. */
unsigned long remap_move_to(remap_request *req)
{
	mm_struct *mm = req->area->mm;
	bool keep_old = req->flags & MREMAP_DONTUNMAP;
	unsigned long to = req->new_addr;
	if (req->flags & MREMAP_FIXED) {
		if (int err = mm_unmap_range(mm, req->new_addr, req->new_len, nullptr))
			return err;
		if (int err = remap_area_again(mm, req))
			return err;
	}
	if (req->new_len < req->old_len) {
		/* The tail goes first (with its charge); the rest moves as it is. */
		if (int err = mm_unmap_range(mm, req->addr + req->new_len,
					     req->old_len - req->new_len, nullptr))
			return err;
		if (int err = remap_area_again(mm, req))
			return err;
		req->old_len = req->new_len;
	}
	if (keep_old && !mm_may_expand(mm, req->area->flags, req->old_len >> PAGE_SHIFT))
		return -ENOMEM;
	if (!(req->flags & MREMAP_FIXED)) {
		to = mm_find_unmapped_area(mm, req->new_addr, req->new_len, 0);
		if (is_error_value(to))
			return to;
	}
	return remap_move_area(req->area, req->addr, req->old_len, to, req->new_len, keep_old);
}

/* Grows the area in place when the space after it is free: the address, or -ENOMEM. */
unsigned long remap_grow_in_place(remap_request *req)
{
	vm_area_struct *area = req->area;
	mm_struct *mm = area->mm;
	unsigned long delta = req->new_len - req->old_len;
	long charged = remap_charge(area, req->old_len, req->new_len, false);
	if (charged < 0 || !area_extend_by_merge(area, delta)) {
		if (charged > 0)
			vm_uncharge_pages(charged);
		return -ENOMEM;
	}
	mm_stat_account(mm, area->flags, long(delta >> PAGE_SHIFT));
	if (area->flags & VM_LOCKED)
		mm->locked_pages += u32(delta >> PAGE_SHIFT);
	return req->addr;
}

/*
 * A fixed move of equal lengths, which may span several areas: each area's
 * part of the range moves as a request of its own, its target shifted as
 * far as its part is from the range's start, so the gaps between areas are
 * kept. The first error stops the walk; the parts moved before it stay
 * moved. The result is the first part's new address.
 */
unsigned long remap_move_areas(mm_struct *mm, const remap_request *req)
{
	unsigned long end = req->addr + req->old_len;
	vm_area_struct *first = mm_find_vma_intersecting(mm, req->addr, end);
	if (!first || first->start > req->addr)
		return -EFAULT;
	bool only = first->end >= end;
	unsigned long result = 0;
	for (unsigned long at = req->addr; at < end;) {
		vm_area_struct *area = mm_find_vma_intersecting(mm, at, end);
		if (!area)
			break;
		/* A file that places its own mappings moves only as one whole area. */
		if (!only && area->file && area->file->ops && area->file->ops->find_unmapped_area)
			return -EFAULT;
		unsigned long from = area->start > at ? area->start : at;
		unsigned long to = area->end < end ? area->end : end;
		remap_request part = {
		    from, to - from, to - from, req->flags, req->new_addr + (from - req->addr),
		    area, false};
		if (int err = remap_check_area(&part))
			return err;
		unsigned long got = remap_move_to(&part);
		if (is_error_value(got))
			return got;
		if (!result)
			result = got;
		at = to;
	}
	return result ? result : -EFAULT;
}

/* The request under the map lock: the resulting address or an error. */
unsigned long remap_step(mm_struct *mm, remap_request *req)
{
	if (int err = remap_check_area(req))
		return err;
	if (req->flags & (MREMAP_FIXED | MREMAP_DONTUNMAP))
		return remap_move_to(req);
	unsigned long addr = req->addr, old_len = req->old_len, new_len = req->new_len;
	if (new_len == old_len)
		return addr;
	if (new_len < old_len) {
		int err = mm_unmap_range(mm, addr + new_len, old_len - new_len, nullptr);
		return err ? static_cast<unsigned long>(err) : addr;
	}
	unsigned long delta = new_len - old_len, end = addr + old_len;
	if (req->area->end == end && end + delta > end &&
	    !mm_find_vma_intersecting(mm, end, end + delta) && end + delta <= TASK_SIZE)
		return remap_grow_in_place(req);
	if (!(req->flags & MREMAP_MAYMOVE))
		return -ENOMEM;
	unsigned long to = mm_find_unmapped_area(mm, 0, new_len, 0);
	return is_error_value(to) ? to
				  : remap_move_area(req->area, addr, old_len, to, new_len, false);
}

} // namespace

extern "C" {

unsigned long area_move_entries(const page_table_move *move) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *from = move->old_area;
	mm_struct *mm = from->mm;
	page_cache_mapping *mapping =
	    move->needs_rmap_locks && from->file ? from->file->mapping : nullptr;
	anon_vma *root = move->needs_rmap_locks ? from->anon_root : nullptr;
	unsigned long done = 0;
	while (done < move->len) {
		unsigned long src = move->old_addr + done, dst = move->new_addr + done;
		/* One step stays within one entry table of either side. */
		unsigned long step = move->len - done;
		constexpr unsigned long table_span = 1ul << PGDIR_SHIFT;
		unsigned long to_src = table_span - (src & (table_span - 1));
		unsigned long to_dst = table_span - (dst & (table_span - 1));
		step = step < to_src ? step : to_src;
		step = step < to_dst ? step : to_dst;
		u32 *sdir = mm_dir_entry(mm, src);
		if (!load_once(*sdir)) {
			done += step;
			continue;
		}
		u32 *ddir = mm_dir_entry(mm, dst);
		if (!load_once(*ddir) && pte_table_alloc(mm, ddir) < 0)
			break;
		/* A reverse-map walk sees each page at its old place or its new one. */
		if (mapping)
			down_write(&mapping->area_tree_lock);
		if (root)
			down_write(&root->top->hierarchy_sem);
		spinlock *lock;
		ppc_pte *sp = pte_map_and_lock(mm, sdir, src, &lock);
		if (sp) {
			ppc_pte *dp = pte_page_map(ddir, dst, nullptr);
			for (unsigned long off = 0; off < step; off += PAGE_SIZE) {
				ppc_pte *s = sp + (off >> PAGE_SHIFT),
					*d = dp + (off >> PAGE_SHIFT);
				if (pte_none(*s))
					continue;
				ppc_pte e = pte_clear_and_flush(from, src + off, s);
				ppc_set_ptes(mm, dst + off, d, e & ~u32(_PAGE_HASHPTE), 1);
			}
			pte_page_unmap(dp);
			pte_page_unlock_unmap(sp, lock);
		}
		if (root)
			up_write(&root->top->hierarchy_sem);
		if (mapping)
			up_write(&mapping->area_tree_lock);
		done += step;
	}
	return done;
}

unsigned long mremap_range(mm_struct *mm, unsigned long addr, unsigned long old_len,
			   unsigned long new_len, unsigned long flags,
			   unsigned long new_addr) NO_THREAD_SAFETY_ANALYSIS
{
	old_len = page_up(old_len);
	new_len = page_up(new_len);
	if ((flags & ~7ul) || (addr & ~PAGE_MASK) || !new_len || new_len > TASK_SIZE)
		return -EINVAL;
	if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
		if (new_addr > TASK_SIZE - new_len || (new_addr & ~PAGE_MASK) ||
		    !(flags & MREMAP_MAYMOVE) ||
		    ((flags & MREMAP_DONTUNMAP) && old_len != new_len) ||
		    (new_addr < addr + old_len && addr < new_addr + new_len))
			return -EINVAL;
	}
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	remap_request req = {addr, old_len, new_len, flags, new_addr, nullptr, false};
	unsigned long result;
	if (mm->area_count + 4 + ((flags & MREMAP_DONTUNMAP) ? 1 : 0) > max_map_count) {
		result = -ENOMEM;
	} else if ((flags & MREMAP_FIXED) && old_len == new_len) {
		result = remap_move_areas(mm, &req);
	} else {
		req.area = mm_find_vma_at_or_after(mm, addr);
		result = remap_step(mm, &req);
	}
	up_write(&mm->map_lock);
	/* Errors are left to later faults, as for a locked new mapping. */
	if (!is_error_value(result) && req.populate && new_len > old_len)
		(void)mm_populate_range(mm, result + old_len, new_len - old_len, true);
	return result;
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		unsigned long flags, unsigned long new_addr)
{
	return long(mremap_range(get_current()->mm, addr, old_len, new_len, flags, new_addr));
}
}
