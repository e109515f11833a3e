/* The user area of the virtual-area allocator's host test. */
#include <norva/mm_area.h>

#include "vmalloc_test_area.h"

vm_area_struct *vmalloc_test_user_area(unsigned long start, unsigned pages)
{
	static vm_area_struct area;
	area = {};
	area.start = u32(start);
	area.end = u32(start + pages * PAGE_SIZE);
	return &area;
}

bool vmalloc_test_area_fixed(const vm_area_struct *area)
{
	return (area->flags & (VM_DONTEXPAND | VM_DONTDUMP)) == (VM_DONTEXPAND | VM_DONTDUMP);
}
