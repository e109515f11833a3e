/*
 * Reading the area tree: the lookups and iterator steps that hold the map
 * lock for reading at least, the fault path's lookup, and the search for
 * a neighbour's anonymous root that a new area may share. Kept apart from
 * the tree's changes, so that a kernel which only faults carries only the
 * tree's read side.
 */
#include <asm/ptrace.h>
#include <norva/extable.h>
#include <norva/mm_area.h>
#include <norva/rmap.h>

extern "C" {

vm_area_struct *mm_find_vma_at_or_after(mm_struct *mm, unsigned long addr)
{
	area_iterator it;
	area_iter_init(&it, mm, addr);
	return static_cast<vm_area_struct *>(maple_find(&it.mas, ULONG_MAX));
}

vm_area_struct *mm_find_vma_intersecting(mm_struct *mm, unsigned long start, unsigned long end)
{
	if (start >= end)
		return nullptr;
	area_iterator it;
	area_iter_init(&it, mm, start);
	return static_cast<vm_area_struct *>(maple_find(&it.mas, end - 1));
}

vm_area_struct *area_iter_next(area_iterator *it)
{
	return static_cast<vm_area_struct *>(maple_find(&it->mas, ULONG_MAX));
}

vm_area_struct *area_iter_prev(area_iterator *it)
{
	return static_cast<vm_area_struct *>(maple_find_rev(&it->mas, 0));
}

vm_area_struct *area_iter_next_with_prev(area_iterator *it, vm_area_struct **prev)
{
	vm_area_struct *before = static_cast<vm_area_struct *>(maple_find_rev(&it->mas, 0));
	if (before)
		area_iter_reset(it, before->end);
	*prev = before;
	return area_iter_next(it);
}

void area_iter_reset(area_iterator *it, unsigned long addr)
{
	maple_set(&it->mas, addr);
}

vm_area_struct *fault_area_lookup_locked(mm_struct *mm, unsigned long addr,
					 saved_regs *regs) NO_THREAD_SAFETY_ANALYSIS
{
	/* A kernel fault that no fix-up can restart must not sleep on the lock. */
	bool may_sleep = !regs || user_mode(regs) || exception_table_search(regs->nip);
	if (!down_read_trylock(&mm->map_lock)) {
		if (!may_sleep || down_read_killable(&mm->map_lock))
			return nullptr;
	}
	vm_area_struct *area = mm_find_vma_at_or_after(mm, addr);
	if (area && area->start <= addr)
		return area;
	up_read(&mm->map_lock);
	if (!area || !(area->flags & VM_GROWSDOWN))
		return nullptr;
	/* Growing a stack needs the lock for writing; the fault then goes on reading. */
	if (!down_write_trylock(&mm->map_lock)) {
		if (!may_sleep || down_write_killable(&mm->map_lock))
			return nullptr;
	}
	area = mm_find_vma_at_or_after(mm, addr);
	if (area && (area->start <= addr ||
		     ((area->flags & VM_GROWSDOWN) && area_grow_down(area, addr) == 0))) {
		downgrade_write(&mm->map_lock);
		return area;
	}
	up_write(&mm->map_lock);
	return nullptr;
}

bool area_anon_shared_with_parents(vm_area_struct *area)
{
	return area->anon_root && !list_is_singular(&area->anon_chain);
}

/* A neighbour's root, when the pair would merge but for access bits and its one link. */
anon_vma *area_find_reusable_anon_root(vm_area_struct *area)
{
	auto reusable = [](vm_area_struct *a, vm_area_struct *b,
			   vm_area_struct *old) -> anon_vma * {
		if (!old || a->end != b->start || a->file != b->file)
			return nullptr;
		if ((a->flags ^ b->flags) & ~(VM_ACCESS_FLAGS | VM_STICKY))
			return nullptr;
		if (b->pgoff != a->pgoff + area_pages(a) ||
		    b->anon_index != a->anon_index + area_pages(a))
			return nullptr;
		if (!old->anon_root || !list_is_singular(&old->anon_chain))
			return nullptr;
		return old->anon_root;
	};
	vm_area_struct *after = mm_find_vma_at_or_after(area->mm, area->end);
	if (after && after != area)
		if (anon_vma *root = reusable(area, after, after))
			return root;
	if (!area->start)
		return nullptr;
	area_iterator it;
	area_iter_init(&it, area->mm, area->start - 1);
	vm_area_struct *before = area_iter_prev(&it);
	return before ? reusable(before, area, before) : nullptr;
}
}
