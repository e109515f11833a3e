/*
 * Special mappings: areas the kernel places in a user address space for
 * its own pages (the vDSO and its data), served by the caller's operation
 * table. They never grow and are accounted like any other area.
 */
#include <asm/pgtable.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm_area.h>

extern "C" {

vm_area_struct *vma_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					    u32 flags, const vm_area_operations *ops,
					    void *private_data) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *area = area_alloc(mm);
	if (!area)
		return static_cast<vm_area_struct *>(error_ptr(-ENOMEM));
	area->start = u32(addr);
	area->end = u32(addr + len);
	area->flags = flags | mm->default_flags | VM_DONTEXPAND;
	area->page_prot = vm_get_page_prot(area->flags);
	area->ops = ops;
	area->private_data = private_data;
	int err = area_install(mm, area);
	if (err) {
		area_free(area);
		return static_cast<vm_area_struct *>(error_ptr(err));
	}
	mm_stat_account(mm, area->flags, long(len >> PAGE_SHIFT));
	return area;
}

} // extern "C"
