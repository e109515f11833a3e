/*
 * Stacks: the first stack area of a program's address space, and the
 * growth of a grows-down area towards a fault below it, which keeps a
 * guard gap free above any accessible area underneath.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/gup.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/tlb_gather.h>

namespace
{

/* Personality bit: readable mappings are executable too. */
constexpr unsigned READ_IMPLIES_EXEC = 0x400000;

u32 pages_between(unsigned long start, unsigned long end)
{
	return u32((end - start) >> PAGE_SHIFT);
}

} // namespace

extern "C" {

unsigned long mmap_min_addr = PAGE_SIZE;
unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;

unsigned long area_start_gap(const vm_area_struct *area)
{
	unsigned long start = area->start;
	if (!(area->flags & VM_GROWSDOWN))
		return start;
	return start > stack_guard_gap ? start - stack_guard_gap : 0;
}

bool ignore_rlimit_data;

namespace
{
resource_limit task_limit_pair(int resource)
{
	task_struct *t = get_current();
	if (!t || !t->signal)
		return {RLIM_INFINITY, RLIM_INFINITY};
	return {load_once(t->signal->rlim[resource].cur), load_once(t->signal->rlim[resource].max)};
}
} // namespace

unsigned long mm_task_limit(int resource)
{
	return task_limit_pair(resource).cur;
}

bool mm_may_expand(mm_struct *mm, u32 flags, unsigned long pages)
{
	if (mm->total_vm + pages > mm_task_limit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) != VM_WRITE)
		return true;
	resource_limit data = task_limit_pair(RLIMIT_DATA);
	unsigned long want = mm->data_pages + pages;
	if (want <= data.cur >> PAGE_SHIFT)
		return true;
	if (!data.cur && want <= data.max >> PAGE_SHIFT)
		return true;
	static bool warned;
	if (!warned) {
		warned = true;
		task_struct *t = get_current();
		pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
			t ? t->comm : "", t ? t->pid : 0, want << PAGE_SHIFT, data.cur,
			ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
	}
	return ignore_rlimit_data;
}

int mm_charge_pages(mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm->total_vm, true, pages,
				  commoncap_vm_enough_memory(mm, pages) == 0);
}

bool mm_mlock_limit_ok(mm_struct *mm, bool locked, unsigned long bytes)
{
	if (!locked || capable(CAP_IPC_LOCK))
		return true;
	return mm->locked_pages + (bytes >> PAGE_SHIFT) <= mm_task_limit(RLIMIT_MEMLOCK) >>
	       PAGE_SHIFT;
}

int area_grow_down(vm_area_struct *area, unsigned long address) NO_THREAD_SAFETY_ANALYSIS
{
	if (!(area->flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	mm_struct *mm = area->mm;
	if (address) {
		area_iterator it;
		area_iter_init(&it, mm, address - 1);
		vm_area_struct *below = area_iter_prev(&it);
		if (below && below != area && !(below->flags & VM_GROWSDOWN) &&
		    (below->flags & VM_ACCESS_FLAGS) && address - below->end < stack_guard_gap)
			return -ENOMEM;
	}
	if (address >= area->start)
		return 0;
	area_iterator it;
	area_iter_init(&it, mm, address);
	maple_set_range(&it.mas, address, area->end - 1);
	if (maple_preallocate(&it.mas, area, GFP_KERNEL) < 0)
		return -ENOMEM;
	if (anon_root_prepare(area) < 0) {
		maple_release_unused(&it.mas);
		return -ENOMEM;
	}
	u32 grow = pages_between(address, area->start);
	int err = 0;
	anon_vma *top = area->anon_root->top;
	down_write(&top->hierarchy_sem);
	if (area->pgoff < grow || !mm_may_expand(mm, area->flags, grow) ||
	    area->end - address > mm_task_limit(RLIMIT_STACK) ||
	    !mm_mlock_limit_ok(mm, area->flags & VM_LOCKED, grow << PAGE_SHIFT) ||
	    ((area->flags & VM_ACCOUNT) && mm_charge_pages(mm, grow))) {
		err = -ENOMEM;
	} else {
		if (area->flags & VM_LOCKED)
			mm->locked_pages += grow;
		mm_stat_account(mm, area->flags, grow);
		anon_vma_chain *link;
		list_for_each_entry(link, &area->anon_chain, area_link)
		{
			avc_itree_remove(link, &link->link_root->link_tree);
		}
		area->start = u32(address);
		area->pgoff -= grow;
		area->anon_index -= grow;
		area_iter_store(&it, area);
		list_for_each_entry(link, &area->anon_chain, area_link)
		{
			avc_itree_insert(link, &link->link_root->link_tree);
		}
	}
	up_write(&top->hierarchy_sem);
	if (err)
		maple_release_unused(&it.mas);
	return err;
}

vm_area_struct *mm_find_or_grow_stack(mm_struct *mm, unsigned long address)
{
	address &= PAGE_MASK;
	vm_area_struct *area = mm_find_vma_at_or_after(mm, address);
	if (!area || area->start <= address)
		return area;
	unsigned long old_start = area->start;
	if (area_grow_down(area, address) < 0)
		return nullptr;
	if (area->flags & VM_LOCKED)
		(void)area_populate_range(area, address, old_start);
	return area;
}

vm_area_struct *mm_grow_stack_relocking(mm_struct *mm,
					unsigned long address) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&mm->map_lock);
	if (down_write_killable(&mm->map_lock))
		return nullptr;
	vm_area_struct *area = mm_find_or_grow_stack(mm, address);
	if (!area) {
		up_write(&mm->map_lock);
		return nullptr;
	}
	downgrade_write(&mm->map_lock);
	return area;
}

bool mm_read_lock_growing_stack(mm_struct *mm, vm_area_struct *area, unsigned long address,
				bool write) NO_THREAD_SAFETY_ANALYSIS
{
	if (!write || address >= area->start) {
		down_read(&mm->map_lock);
		return true;
	}
	/* Growth takes the lock for writing; the caller gets it back for reading. */
	if (down_write_killable(&mm->map_lock))
		return false;
	if (area_grow_down(area, address) < 0) {
		up_write(&mm->map_lock);
		return false;
	}
	downgrade_write(&mm->map_lock);
	return true;
}

int exec_stack_area_create(mm_struct *mm, vm_area_struct **out,
			   unsigned long *top) NO_THREAD_SAFETY_ANALYSIS
{
	*out = nullptr;
	vm_area_struct *area = area_alloc(mm);
	if (!area)
		return -ENOMEM;
	if (down_write_killable(&mm->map_lock)) {
		area_free(area);
		return -EINTR;
	}
	u32 flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN |
		    VM_ACCOUNT | VM_SEQ_READ | VM_RAND_READ;
	if (get_current()->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	area->flags = flags;
	area->ops = nullptr;
	area->end = u32(TASK_SIZE);
	area->start = area->end - u32(PAGE_SIZE);
	area->page_prot = vm_get_page_prot(flags);
	int err = area_install(mm, area);
	if (err) {
		up_write(&mm->map_lock);
		area_free(area);
		return err;
	}
	mm->total_vm = 1;
	mm->stack_pages = 1;
	up_write(&mm->map_lock);
	*out = area;
	*top = area->end - sizeof(u32);
	return 0;
}

int exec_stack_area_shift(vm_area_struct *area, unsigned long shift)
{
	mm_struct *mm = area->mm;
	unsigned long old_start = area->start, old_end = area->end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	BUG_ON(new_start > new_end);
	if (mm_find_vma_at_or_after(mm, new_start) != area)
		return -EFAULT;
	area_merge_request req = {};
	req.mm = mm;
	req.target = area;
	req.start = new_start;
	req.end = old_end;
	req.pgoff = area->pgoff;
	req.anon_index = area->anon_index;
	req.flags = area->flags;
	if (area_expand_target(&req) < 0)
		return -ENOMEM;
	page_table_move move = {area, area, old_start, old_end, new_start, length, true, false};
	if (area_move_entries(&move) < length)
		return -ENOMEM;
	vm_area_struct *next = mm_find_vma_at_or_after(mm, old_end);
	tlb_gather g;
	tlb_gather_begin(&g, mm);
	if (new_end > old_start)
		free_page_table_range(&g, new_end, old_end, new_end, next ? next->start : 0);
	else
		free_page_table_range(&g, old_start, old_end, new_end, next ? next->start : 0);
	tlb_gather_finish(&g);
	area_iterator it;
	area_iter_init(&it, mm, new_start);
	return area_shrink_end(&it, area, new_end);
}
}
