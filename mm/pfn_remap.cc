/*
 * Raw frame mappings: remapping a range of physical frames into an area
 * (also prepared before the area exists, as checks and flags applied to a
 * descriptor and the entries written once the area is installed), mapping
 * a physical region honouring the area's page offset, and the insertion of
 * a run of kernel pages into a mixed area.
 */
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mmap_prepare.h>
#include <norva/pfn_frames.h>
#include <norva/pgtable.h>

namespace
{

/* The flags a frame remap gives its area, set together. */
constexpr u32 FRAME_REMAP_FLAGS = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

/* The end of [addr, addr + size) rounded up to pages, wide enough not to wrap. */
u64 page_range_end(unsigned long addr, u64 size)
{
	return u64(addr) + ((size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1));
}

bool copy_on_write(u32 flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

/* Entries of frames pfn.. over [addr, addr + size), special (no page reference). */
int pfn_remap_write(vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size,
		    u32 prot)
{
	if (WARN_ON_ONCE(addr & ~PAGE_MASK))
		return -EINVAL;
	u64 end = page_range_end(addr, size);
	mm_struct *mm = area->mm;
	int err = 0;
	u64 at = addr;
	while (at < end && !err) {
		u32 *dir = mm_dir_entry(mm, static_cast<unsigned long>(at));
		if (!load_once(*dir) && pte_table_alloc(mm, dir) < 0) {
			err = -ENOMEM;
			break;
		}
		spinlock *lock;
		ppc_pte *ptep = pte_map_and_lock(mm, dir, static_cast<unsigned long>(at), &lock);
		if (!ptep) {
			err = -ENOMEM;
			break;
		}
		u64 table_end = (at | ((u64(1) << PGDIR_SHIFT) - 1)) + 1;
		u64 stop = table_end < end ? table_end : end;
		for (ppc_pte *e = ptep; at < stop; at += PAGE_SIZE, e++, pfn++) {
			/* A live entry is not ours to overwrite: its page reference would leak. */
			if (!pte_none(*e)) {
				err = -EBUSY;
				break;
			}
			ppc_set_ptes(mm, static_cast<unsigned long>(at), e,
				     (u32(pfn) << PAGE_SHIFT) | prot | _PAGE_SPECIAL, 1);
		}
		pte_page_unlock_unmap(ptep, lock);
	}
	/* Only what this call wrote goes again; a live entry found stays. */
	if (err && at > addr)
		vma_zap_range(area, addr, static_cast<unsigned long>(at - addr));
	return err;
}

} // namespace

extern "C" {

int vma_desc_prepare_pfn_remap(vm_area_descriptor *desc, unsigned long addr, unsigned long pfn,
			       unsigned long size)
{
	if (!desc)
		return -EFAULT;
	u64 end = page_range_end(addr, size);
	if (addr < desc->start || end > desc->end)
		return -EFAULT;
	if (copy_on_write(desc->flags)) {
		/* Private copies are told from the frames by the offset: the whole area only. */
		if (addr != desc->start || end != desc->end)
			return -EINVAL;
		desc->pgoff = pfn;
	}
	desc->flags |= FRAME_REMAP_FLAGS;
	return 0;
}

int remap_pfn_range(vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size,
		    u32 prot)
{
	u64 end = page_range_end(addr, size);
	if (copy_on_write(area->flags)) {
		if (addr != area->start || end != area->end)
			return -EINVAL;
		area->pgoff = u32(pfn);
	}
	area->flags |= FRAME_REMAP_FLAGS;
	return pfn_remap_write(area, addr, pfn, size, prot);
}

int vm_iomap_memory(vm_area_struct *area, u64 start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	u64 pages = ((start & (PAGE_SIZE - 1)) + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 area_pages = (area->end - area->start) >> PAGE_SHIFT;
	if (area->pgoff > pages || area_pages > pages - area->pgoff)
		return -EINVAL;
	return remap_pfn_range(area, area->start,
			       static_cast<unsigned long>(start >> PAGE_SHIFT) + area->pgoff,
			       area->end - area->start, area->page_prot);
}

int pfn_remap_complete(vm_area_struct *area, const mmap_action *action)
{
	return pfn_remap_write(area, action->remap.start, action->remap.first_pfn,
			       action->remap.size, action->remap.prot);
}

int kernel_pages_prepare(vm_area_descriptor *desc)
{
	desc->flags |= VM_MIXEDMAP;
	unsigned long start = desc->action.kernel_pages.start;
	u64 end = u64(start) + u64(desc->action.kernel_pages.count) * PAGE_SIZE;
	if (start < desc->start || end > desc->end)
		return -EFAULT;
	return 0;
}

int vma_insert_pages(vm_area_struct *area, unsigned long addr, page **pages, unsigned long *count)
{
	u64 end = u64(addr) + u64(*count) * PAGE_SIZE;
	if (addr < area->start || end > area->end)
		return -EFAULT;
	/* Pages with references have no place among raw frames. */
	if (area->flags & VM_PFNMAP)
		return -EINVAL;
	area->flags |= VM_MIXEDMAP;
	unsigned long total = *count, done = 0;
	while (done < total) {
		unsigned long at = addr + done * PAGE_SIZE;
		/* The pages up to the end of this page table. */
		unsigned long in_table =
		    ((1ul << PGDIR_SHIFT) - (at & ((1ul << PGDIR_SHIFT) - 1))) >> PAGE_SHIFT;
		unsigned long n = total - done < in_table ? total - done : in_table;
		int err;
		long put = vma_insert_page_run(area, at, pages + done, n, &err);
		done += static_cast<unsigned long>(put);
		if (err) {
			*count = total - done;
			return err;
		}
	}
	*count = 0;
	return 0;
}

int kernel_pages_insert(vm_area_struct *area, const mmap_action *action)
{
	unsigned long count = action->kernel_pages.count;
	return vma_insert_pages(area, action->kernel_pages.start, action->kernel_pages.pages,
				&count);
}
}
