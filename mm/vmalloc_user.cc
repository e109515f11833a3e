/*
 * Mapping virtually contiguous memory into user space: each page of a
 * user-mappable (or DMA-coherent) area is inserted into the user's area,
 * which then neither grows nor appears in core dumps.
 */
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/vmalloc.h>

namespace
{

/* The largest page offset a mapping may ask for. */
constexpr unsigned long REMAP_PGOFF_MAX = (1ul << 20) - 1;

/* Bytes of the area a caller may use: its span without the guard page. */
unsigned long area_usable_bytes(const vm_struct *vm)
{
	return vm->span - (vm->flags & VAREA_NO_GUARD ? 0 : PAGE_SIZE);
}

} // namespace

extern "C" {

int remap_vmalloc_range_partial(vm_area_struct *area, unsigned long uaddr, void *kaddr,
				unsigned long pgoff, unsigned long size)
{
	unsigned long k = reinterpret_cast<unsigned long>(kaddr);
	if (pgoff > REMAP_PGOFF_MAX || (uaddr & ~PAGE_MASK) || (k & ~PAGE_MASK))
		return -EINVAL;
	size = ALIGN(size, PAGE_SIZE);
	vm_struct *vm = vmalloc_area_find(kaddr);
	if (!vm || !(vm->flags & (VAREA_USERMAP | VAREA_DMA_COHERENT)))
		return -EINVAL;
	unsigned long off = pgoff << PAGE_SHIFT;
	unsigned long base = reinterpret_cast<unsigned long>(vm->base);
	unsigned long usable = area_usable_bytes(vm);
	if (k - base > usable || off > usable - (k - base) || size > usable - (k - base) - off)
		return -EINVAL;
	k += off;
	for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
		int err = vma_insert_kernel_page(
		    area, uaddr + done, vmalloc_to_page(reinterpret_cast<void *>(k + done)));
		if (err)
			return err;
	}
	area->flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

int remap_vmalloc_range(vm_area_struct *area, void *addr, unsigned long pgoff)
{
	return remap_vmalloc_range_partial(area, area->start, addr, pgoff, area->end - area->start);
}
}
