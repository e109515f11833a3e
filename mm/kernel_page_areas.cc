/*
 * Special mappings: areas the kernel places in a user address space for
 * its own pages (the vDSO and its data). Each is described by its owner's
 * special_mapping record, which the area's private data points to, and is
 * served by one operation table here: the record's callbacks where it has
 * them, else its page array. They never grow and are never split.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/sched.h>

namespace
{

const special_mapping *record_of_area(const vm_area_struct *area)
{
	return static_cast<const special_mapping *>(area->private_data);
}

void special_close(vm_area_struct *area)
{
	const special_mapping *sm = record_of_area(area);
	if (sm->close)
		sm->close(sm, area);
}

int special_split_check(vm_area_struct *, unsigned long)
{
	return -EINVAL;
}

int special_mremap(vm_area_struct *area)
{
	const special_mapping *sm = record_of_area(area);
	WARN_ON_ONCE(area->mm != get_current()->mm);
	return sm->mremap ? sm->mremap(sm, area) : 0;
}

u32 special_fault(page_fault_request *req)
{
	const special_mapping *sm = record_of_area(req->area);
	if (sm->fault)
		return sm->fault(sm, req);
	/* The page at the fault's offset, if the array reaches that far. */
	page **p = sm->pages;
	if (!p)
		return FAULT_RES_SIGBUS;
	for (u32 i = req->file_index; i && *p; i--)
		p++;
	if (!*p)
		return FAULT_RES_SIGBUS;
	get_page(*p);
	req->result_page = *p;
	return 0;
}

const char *special_name(vm_area_struct *area)
{
	return record_of_area(area)->name;
}

constexpr vm_area_operations special_mapping_ops = {
    .close = special_close,
    .split_check = special_split_check,
    .mremap = special_mremap,
    .fault = special_fault,
    .name = special_name,
};

} // namespace

extern "C" {

vm_area_struct *vma_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					    u32 flags,
					    const special_mapping *sm) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *area = area_alloc(mm);
	if (!area)
		return static_cast<vm_area_struct *>(error_ptr(-ENOMEM));
	area->start = u32(addr);
	area->end = u32(addr + len);
	area->flags = ((flags | mm->default_flags) & ~(VM_LOCKED | VM_LOCKONFAULT)) | VM_DONTEXPAND;
	area->page_prot = vm_get_page_prot(area->flags);
	area->ops = &special_mapping_ops;
	area->private_data = const_cast<special_mapping *>(sm);
	area->pgoff = 0;
	area->anon_index = u32(addr >> PAGE_SHIFT);
	int err = area_install(mm, area);
	if (err) {
		area_free(area);
		return static_cast<vm_area_struct *>(error_ptr(err));
	}
	mm_stat_account(mm, area->flags, long(len >> PAGE_SHIFT));
	return area;
}

bool area_is_special_mapping(const vm_area_struct *area, const special_mapping *sm)
{
	return area->private_data == sm && area->ops == &special_mapping_ops;
}

} // extern "C"
