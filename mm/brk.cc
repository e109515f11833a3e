/*
 * The program break: brk moves the end of the heap, growing the heap area
 * (or creating it) and unmapping what a shrink leaves above the new break.
 * It never fails with an error: a refused move returns the old break.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gup.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/signal.h>
#include <norva/sched.h>

namespace
{

// Grows and shrinks the heap of an address space, and maps private writable memory at a fixed
// address for brk_map_range. Both entry points take the map lock for writing, test the range with
// brk_limits_ok and let brk_area_extend charge the pages and either stretch the area below or
// install a new one. The helpers take no lock themselves and count on their caller's. Pages of a
// locked address space are populated only after the lock is dropped.
constexpr unsigned READ_IMPLIES_EXEC = 0x400000;

// 0x10010001 becomes 0x10011000, and an aligned value stays as it is. A value above the start of
// the topmost page wraps to 0, which brk_map_range detects as a result smaller than its input.
unsigned long page_up(unsigned long x)
{
	return (x + PAGE_SIZE - 1) & PAGE_MASK;
}

} // namespace

extern "C" {

int brk_limits_ok(mm_struct *mm, unsigned long addr, unsigned long len)
{
	// Testing len first keeps TASK_SIZE - len from wrapping, and the subtraction avoids an
	// overflow in addr + len.
	if (len > TASK_SIZE || addr > TASK_SIZE - len)
		return -ENOMEM;
	unsigned long got = mm_find_unmapped_area(mm, addr, len, 0x10 /* fixed */);
	if (is_error_value(got))
		return int(got);
	if (!mm_mlock_limit_ok(mm, mm->default_flags & VM_LOCKED, len))
		return -EAGAIN;
	return 0;
}

int brk_area_extend(mm_struct *mm, area_iterator *it, vm_area_struct *before, unsigned long addr,
		    unsigned long len, u32 extra)
{
	u32 flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | extra |
		    mm->default_flags | VM_ACCOUNT;
	if (get_current()->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	u32 pages = u32(len >> PAGE_SHIFT);
	if (!mm_may_expand(mm, flags, pages) || mm->area_count > max_map_count)
		return -ENOMEM;
	// From here on the pages are charged, so every failure exit below has to return them.
	if (mm_charge_pages(mm, pages))
		return -ENOMEM;
	if (before && before->end == addr) {
		area_merge_request req = {};
		req.mm = mm;
		req.iterator = it;
		req.prev = before;
		req.start = addr;
		req.end = addr + len;
		req.pgoff = req.anon_index = u32(addr >> PAGE_SHIFT);
		req.flags = flags;
		req.options = MERGE_JUST_EXPAND;
		if (area_merge_new(&req)) {
			mm_stat_account(mm, flags, pages);
			if (flags & VM_LOCKED)
				mm->locked_pages += pages;
			return 0;
		}
		// A merge that ran out of memory ends the call, while one that merely found the areas
		// unsuitable falls through to a new area, which uses the same charge.
		if (req.state == MERGE_NOMEM) {
			vm_uncharge_pages(pages);
			return -ENOMEM;
		}
	}
	vm_area_struct *area = area_alloc(mm);
	if (!area) {
		vm_uncharge_pages(pages);
		return -ENOMEM;
	}
	area->ops = nullptr;
	area->start = u32(addr);
	area->end = u32(addr + len);
	area->flags = flags;
	area->page_prot = vm_get_page_prot(flags);
	if (area_install_charged(mm, area) < 0) {
		area_free(area);
		vm_uncharge_pages(pages);
		return -ENOMEM;
	}
	mm_stat_account(mm, flags, pages);
	if (flags & VM_LOCKED)
		mm->locked_pages += pages;
	return 0;
}

unsigned long mm_brk(mm_struct *mm, unsigned long brk) NO_THREAD_SAFETY_ANALYSIS
{
	// A wait for the lock that is cut short returns -EINTR in place of a break.
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long old = mm->brk;
	/* A randomised heap start comes with program execution; data_end is the floor. */
	unsigned long lowest = mm->data_end;
	// brk(0) ends up here, which is how a program reads its current break.
	if (brk < lowest)
		goto fail;
	// The data limit covers the heap and the program's static data together: 0x3000 bytes of heap
	// over 0x10000 of data count as 0x13000.
	if ((brk - mm->heap_start) + (mm->data_end - mm->data_start) > mm_task_limit(RLIMIT_DATA))
		goto fail;
	{
		unsigned long newbrk = page_up(brk), oldbrk = page_up(old);
		// Both breaks round up to the same page end, so no mapping changes: going from 0x10015000
		// to 0x10014800 only updates the field, which keeps the unaligned value.
		if (newbrk == oldbrk) {
			mm->brk = u32(brk);
			up_write(&mm->map_lock);
			return brk;
		}
		if (brk <= old) {
			vm_area_struct *area = mm_find_vma_at_or_after(mm, oldbrk - 1);
			if (!area || area->start >= oldbrk)
				goto fail;
			// Set before the unmap because munmap_aligned gives up the lock when it succeeds,
			// hence the return without up_write. On failure the lock is still held and the old
			// break is put back.
			mm->brk = u32(brk);
			area_iterator it;
			area_iter_init(&it, mm, newbrk);
			vm_area_struct *first = mm_find_vma_intersecting(mm, newbrk, oldbrk);
			if (first &&
			    munmap_aligned(&it, first, mm, newbrk, oldbrk, nullptr, true) == 0)
				return brk;
			if (!first) {
				up_write(&mm->map_lock);
				return brk;
			}
			mm->brk = u32(old);
			goto fail;
		}
		if (brk_limits_ok(mm, oldbrk, newbrk - oldbrk))
			goto fail;
		// The search reaches past the new break by a page and the guard gap, since a stack that
		// starts further up still claims the gap below it. Ending exactly one page short of that
		// gap is allowed.
		vm_area_struct *above =
		    mm_find_vma_intersecting(mm, oldbrk, newbrk + PAGE_SIZE + stack_guard_gap);
		if (above && newbrk + PAGE_SIZE > area_start_gap(above))
			goto fail;
		vm_area_struct *before = area_before(mm, oldbrk);
		// An area that ends at or below the heap start is not part of the heap, so the heap gets
		// an area of its own.
		if (before && before->end <= mm->heap_start)
			before = nullptr;
		area_iterator it;
		area_iter_init(&it, mm, oldbrk);
		if (brk_area_extend(mm, &it, before, oldbrk, newbrk - oldbrk, 0) < 0)
			goto fail;
		mm->brk = u32(brk);
		// Read while the lock still protects the flags. The populate result is ignored because the
		// break has already moved.
		bool locked = mm->default_flags & VM_LOCKED;
		up_write(&mm->map_lock);
		if (locked)
			(void)mm_populate_range(mm, oldbrk, newbrk - oldbrk, true);
		return brk;
	}
fail:
	mm->brk = u32(old);
	up_write(&mm->map_lock);
	return old;
}

int brk_map_range(unsigned long addr, unsigned long len, bool exec) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	unsigned long rounded = page_up(len);
	if (rounded < len)
		return -ENOMEM;
	if (!rounded)
		return 0;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	// The limits are tested before anything is unmapped, so a refusal here leaves the existing
	// mappings alone.
	int err = brk_limits_ok(mm, addr, rounded);
	if (!err)
		err = mm_unmap_range(mm, addr, rounded, nullptr);
	if (!err) {
		area_iterator it;
		area_iter_init(&it, mm, addr);
		// Looked up after the unmap, which may have cut or removed the area below addr.
		vm_area_struct *before = area_before(mm, addr);
		err = brk_area_extend(mm, &it, before, addr, rounded, exec ? VM_EXEC : 0);
	}
	bool locked = !err && (mm->default_flags & VM_LOCKED);
	up_write(&mm->map_lock);
	if (locked)
		(void)mm_populate_range(mm, addr, rounded, true);
	return err;
}

long sys_brk(unsigned long brk)
{
	return long(mm_brk(get_current()->mm, brk));
}
}
