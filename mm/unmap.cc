/*
 * Removing ranges from an address space in two phases (split at the edges
 * and gather into a side tree, then clear page tables and release), the
 * munmap call, the fork copy of an address space's areas, and the
 * teardown of all of them when the last user has gone.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <norva/binfmts.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/page_cache.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
#include <norva/tlb_gather.h>

namespace
{

maple_state side_state(maple_tree *side)
{
	return maple_state_at(side, 0);
}

bool is_stack(u32 flags)
{
	return flags & VM_GROWSDOWN;
}

bool is_exec(u32 flags)
{
	return (flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC;
}

bool is_data(u32 flags)
{
	return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE;
}

void plan_count(unmap_plan *plan, vm_area_struct *area)
{
	u32 pages = area_pages(area);
	plan->nr_pages += pages;
	if (area->flags & VM_LOCKED)
		plan->locked_pages += pages;
	if (area->flags & VM_ACCOUNT)
		plan->accounted_pages += pages;
	if (is_exec(area->flags))
		plan->exec_pages += pages;
	if (is_stack(area->flags))
		plan->stack_pages += pages;
	if (is_data(area->flags))
		plan->data_pages += pages;
}

/* Zaps and frees the page tables of a walk's areas under one gather. */
void clear_walk_tables(mm_struct *mm, maple_tree *tree, unsigned long walk_limit,
		       unsigned long start, unsigned long end, unsigned long floor,
		       unsigned long ceiling, bool whole)
{
	tlb_gather g;
	if (whole)
		tlb_gather_begin_full(&g, mm);
	else
		tlb_gather_begin(&g, mm);
	maple_state walk = side_state(tree);
	zap_areas_in_range(&g, &walk, walk_limit, start, end);
	walk = side_state(tree);
	free_area_page_tables(&g, &walk, walk_limit, floor, ceiling);
	tlb_gather_finish(&g);
}

} // namespace

extern "C" {

void mm_stat_account(mm_struct *mm, u32 flags, long pages)
{
	mm->total_vm += u32(pages);
	if (is_exec(flags))
		mm->exec_pages += u32(pages);
	else if (is_stack(flags))
		mm->stack_pages += u32(pages);
	else if (is_data(flags))
		mm->data_pages += u32(pages);
}

void unmap_plan_abort(maple_state *side)
{
	mtree_destroy_all(side->tree);
}

int unmap_plan_gather(unmap_plan *plan, maple_state *side)
{
	mm_struct *mm = plan->first->mm;
	vm_area_struct *area = plan->first;
	if (plan->start > area->start) {
		/* A cut inside one area adds two. */
		if (plan->end < area->end && mm->area_count >= max_map_count)
			return -ENOMEM;
		int err = area_split(plan->it, area, plan->start, true);
		if (err)
			return err;
	}
	if (plan->start) {
		area_iterator before;
		area_iter_init(&before, mm, plan->start - 1);
		plan->prev = area_iter_prev(&before);
	}
	plan->floor = plan->prev ? plan->prev->end : 0;
	area_iterator walk;
	area_iter_init(&walk, mm, plan->start);
	while ((area = area_iter_next(&walk)) && area->start < plan->end) {
		if (area->end > plan->end) {
			int err = area_split(&walk, area, plan->end, false);
			if (err) {
				unmap_plan_abort(side);
				return err;
			}
		}
		maple_set_range(side, plan->area_count, plan->area_count);
		int err = maple_store_alloc(side, area, GFP_KERNEL);
		if (err) {
			unmap_plan_abort(side);
			return err;
		}
		plan->area_count++;
		plan_count(plan, area);
		area_iter_reset(&walk, area->end);
	}
	plan->next = mm_find_vma_at_or_after(mm, plan->end);
	plan->ceiling = plan->next ? plan->next->start : 0;
	area_iter_reset(plan->it, plan->start);
	plan->tables_pending = 1;
	return 0;
}

void unmap_plan_clear_page_tables(unmap_plan *plan, maple_state *side, bool write_locked)
{
	if (!plan->tables_pending)
		return;
	(void)write_locked;
	clear_walk_tables(plan->first->mm, side->tree, plan->area_count - 1, plan->start, plan->end,
			  plan->floor, plan->ceiling, false);
	plan->tables_pending = 0;
}

void unmap_plan_complete(unmap_plan *plan, maple_state *side) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = plan->first->mm;
	mm->area_count -= s32(plan->area_count);
	mm->locked_pages -= plan->locked_pages;
	if (plan->unlock)
		downgrade_write(&mm->map_lock);
	unmap_plan_clear_page_tables(plan, side, !plan->unlock);
	if (mm->total_vm > mm->vm_high_water)
		mm->vm_high_water = mm->total_vm;
	mm->total_vm -= plan->nr_pages;
	mm->exec_pages -= plan->exec_pages;
	mm->stack_pages -= plan->stack_pages;
	mm->data_pages -= plan->data_pages;
	maple_state walk = side_state(side->tree);
	while (auto *area = static_cast<vm_area_struct *>(maple_find(&walk, plan->area_count - 1)))
		area_remove(area);
	vm_uncharge_pages(plan->accounted_pages);
	if (plan->unlock)
		up_read(&mm->map_lock);
	mtree_destroy_all(side->tree);
}

int munmap_aligned(area_iterator *it, vm_area_struct *first, mm_struct *mm, unsigned long start,
		   unsigned long end, list_head *uf, bool unlock)
{
	maple_tree side;
	mtree_init(&side, MAPLE_LOCK_EXTERN);
	maple_state side_mas = side_state(&side);
	unmap_plan plan = {};
	plan.it = it;
	plan.first = first;
	INIT_LIST_HEAD(&plan.uf);
	plan.start = start;
	plan.end = end;
	plan.unlock = unlock;
	(void)uf;
	int err = unmap_plan_gather(&plan, &side_mas);
	if (err)
		return err;
	area_iterator clear;
	area_iter_init(&clear, mm, start);
	maple_set_range(&clear.mas, start, end - 1);
	if (maple_store_alloc(&clear.mas, nullptr, GFP_KERNEL) < 0) {
		unmap_plan_abort(&side_mas);
		return -ENOMEM;
	}
	unmap_plan_complete(&plan, &side_mas);
	return 0;
}

int munmap_checked(area_iterator *it, mm_struct *mm, unsigned long start, unsigned long len,
		   list_head *uf, bool unlock) NO_THREAD_SAFETY_ANALYSIS
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	if (!len || len > 0xfffff000ul)
		return -EINVAL;
	unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
	vm_area_struct *first = mm_find_vma_intersecting(mm, start, end);
	if (!first) {
		if (unlock)
			up_write(&mm->map_lock);
		return 0;
	}
	area_iter_reset(it, start);
	return munmap_aligned(it, first, mm, start, end, uf, unlock);
}

int mm_unmap_range(mm_struct *mm, unsigned long start, unsigned long len, list_head *uf)
{
	area_iterator it;
	area_iter_init(&it, mm, start);
	return munmap_checked(&it, mm, start, len, uf, false);
}

int vm_unmap_user_range(unsigned long start, unsigned long len) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	int err = mm_unmap_range(mm, start, len, nullptr);
	up_write(&mm->map_lock);
	return err;
}

long sys_munmap(unsigned long start, unsigned long len) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	area_iterator it;
	area_iter_init(&it, mm, start);
	int err = munmap_checked(&it, mm, start, len, nullptr, true);
	if (err)
		up_write(&mm->map_lock);
	return err;
}

int mm_dup_areas(mm_struct *child, mm_struct *parent) NO_THREAD_SAFETY_ANALYSIS
{
	WARN_ON_ONCE(!(load_once(parent->map_lock.count_word) & RWSEM_WRITER));
	down_write(&child->map_lock);
	int err = mtree_dup_all(&parent->area_tree, &child->area_tree, GFP_KERNEL);
	if (err) {
		/* Nothing was copied: the child is only empty, not marked. */
		up_write(&child->map_lock);
		ppc_flush_tlb_mm(parent);
		up_write(&parent->map_lock);
		return err;
	}
	mtree_set_rcu_mode(&child->area_tree, false);
	child->area_count = 0;
	area_iterator it;
	area_iter_init(&it, child, 0);
	unsigned long stopped_at = 0;
	while (auto *from = area_iter_next(&it)) {
		if (from->flags & VM_DONTCOPY) {
			maple_set_range(&it.mas, from->start, from->end - 1);
			if (maple_store_alloc(&it.mas, nullptr, GFP_KERNEL) < 0) {
				err = -ENOMEM;
				stopped_at = from->start;
				break;
			}
			mm_stat_account(child, from->flags, -long(area_pages(from)));
			area_iter_reset(&it, from->end);
			continue;
		}
		long charge = (from->flags & VM_ACCOUNT) ? long(area_pages(from)) : 0;
		if (charge && mm_charge_pages(child, charge)) {
			err = -ENOMEM;
			stopped_at = from->start;
			break;
		}
		vm_area_struct *copy = area_clone(from);
		if (!copy) {
			vm_uncharge_pages(charge);
			err = -ENOMEM;
			stopped_at = from->start;
			break;
		}
		copy->mm = child;
		if (from->flags & VM_WIPEONFORK) {
			copy->anon_root = nullptr;
		} else if (anon_root_fork(copy, from) < 0) {
			area_free(copy);
			vm_uncharge_pages(charge);
			err = -ENOMEM;
			stopped_at = from->start;
			break;
		}
		copy->flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		maple_set_range(&it.mas, copy->start, copy->end - 1);
		if (maple_store_alloc(&it.mas, copy, GFP_KERNEL) < 0) {
			anon_root_unlink_area(copy);
			area_free(copy);
			vm_uncharge_pages(charge);
			err = -ENOMEM;
			stopped_at = from->start;
			break;
		}
		child->area_count++;
		if (copy->ops && copy->ops->open)
			copy->ops->open(copy);
		if (copy->file) {
			get_file(copy->file);
			page_cache_mapping *mapping = copy->file->mapping;
			if (mapping) {
				down_write(&mapping->area_tree_lock);
				if ((copy->flags & (VM_SHARED | VM_MAYWRITE)) ==
				    (VM_SHARED | VM_MAYWRITE))
					mapping->writable_areas++;
				vma_itree_insert_after(copy, from, &mapping->area_tree);
				up_write(&mapping->area_tree_lock);
			}
		}
		area_iter_reset(&it, copy->end);
		if (!(from->flags & VM_WIPEONFORK) && copy_area_page_tables(copy, from) < 0) {
			err = -ENOMEM;
			stopped_at = copy->end < TASK_SIZE ? copy->end : ULONG_MAX;
			break;
		}
	}
	if (!err) {
		mtree_set_rcu_mode(&child->area_tree, true);
	} else {
		child->flags |= MM_FLAG_OOM_SKIP;
		/* Only the areas below the stop are the child's own; the rest are the parent's. */
		if (stopped_at) {
			maple_set_range(&it.mas, stopped_at, ULONG_MAX);
			if (stopped_at != ULONG_MAX)
				(void)maple_store_alloc(&it.mas, nullptr, GFP_KERNEL);
			clear_walk_tables(child, &child->area_tree, stopped_at - 1, 0, stopped_at,
					  0, 0, true);
			area_iterator rm;
			area_iter_init(&rm, child, 0);
			long accounted = 0;
			while (auto *a = area_iter_next(&rm)) {
				if (a->flags & VM_ACCOUNT)
					accounted += area_pages(a);
				area_remove(a);
			}
			vm_uncharge_pages(accounted);
		}
		mtree_destroy_all(&child->area_tree);
		child->area_count = 0;
		child->flags |= MM_FLAG_UNSTABLE;
	}
	up_write(&child->map_lock);
	ppc_flush_tlb_mm(parent);
	up_write(&parent->map_lock);
	return err;
}

void mm_teardown_areas(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS
{
	down_read(&mm->map_lock);
	mm_arch_exit_hook(mm);
	if (!mm_find_vma_at_or_after(mm, 0)) {
		up_read(&mm->map_lock);
		down_write(&mm->map_lock);
		mtree_destroy_all(&mm->area_tree);
		up_write(&mm->map_lock);
		swap_mm_forget(mm);
		return;
	}
	tlb_gather g;
	tlb_gather_begin_full(&g, mm);
	maple_state walk = side_state(&mm->area_tree);
	zap_areas_in_range(&g, &walk, ULONG_MAX, 0, ULONG_MAX);
	up_read(&mm->map_lock);
	down_write(&mm->map_lock);
	mtree_set_rcu_mode(&mm->area_tree, false);
	walk = side_state(&mm->area_tree);
	free_area_page_tables(&g, &walk, ULONG_MAX, 0, 0);
	tlb_gather_finish(&g);
	/*
	 * Only now are the pages back: the gather may still have held most of them (tens of
	 * megabytes) after the unmapping. The out-of-memory killer passes over a space with this
	 * mark; set earlier, it could kill another process while this one's memory was still on
	 * its way back. Under the write lock, so the reaper sees the mark.
	 */
	mm->flags |= MM_FLAG_OOM_SKIP;
	area_iterator it;
	area_iter_init(&it, mm, 0);
	long accounted = 0;
	while (auto *area = area_iter_next(&it)) {
		if (area->flags & VM_ACCOUNT)
			accounted += area_pages(area);
		area_remove(area);
		mm->area_count--;
	}
	mtree_destroy_all(&mm->area_tree);
	up_write(&mm->map_lock);
	vm_uncharge_pages(accounted);
	/*
	 * Its swap entries went with its areas: only now may swapoff stop
	 * looking here. Reclaim no longer reaches the space, and the record
	 * is off the list before it can be freed.
	 */
	swap_mm_forget(mm);
}
}

extern "C" {

mm_struct *mm_fork_copy(mm_struct *parent) NO_THREAD_SAFETY_ANALYSIS
{
	/* The new space takes its inherited flags from the creator's, which parent is. */
	mm_struct *mm = mm_alloc_new();
	if (!mm)
		return error_ptr<mm_struct>(-ENOMEM);
	if (down_write_killable(&parent->map_lock)) {
		mm_users_put(mm);
		return error_ptr<mm_struct>(-EINTR);
	}
	/* The child starts with the parent's counts; locks and pins are not inherited. */
	mm->map_base = parent->map_base;
	mm->total_vm = parent->total_vm;
	mm->data_pages = parent->data_pages;
	mm->exec_pages = parent->exec_pages;
	mm->stack_pages = parent->stack_pages;
	mm->data_start = parent->data_start;
	mm->data_end = parent->data_end;
	mm->heap_start = parent->heap_start;
	mm->brk = parent->brk;
	mm->vdso_base = parent->vdso_base;
	mm->code_start = parent->code_start;
	mm->code_end = parent->code_end;
	mm->stack_start = parent->stack_start;
	mm->arg_start = parent->arg_start;
	mm->arg_end = parent->arg_end;
	mm->env_start = parent->env_start;
	mm->env_end = parent->env_end;
	__builtin_memcpy(mm->saved_auxv, parent->saved_auxv, sizeof(mm->saved_auxv));
	mm->core_format = parent->core_format;
	dup_mm_exe_file(mm, parent);
	int err = mm_dup_areas(mm, parent);
	if (err) {
		mm_users_put(mm);
		return error_ptr<mm_struct>(err);
	}
	return mm;
}
}
