/* The hosted time namespace and kernel-page insertion: the tests choose what they give. */
#include <asm/host_timens.h>
#include <norva/mm_area.h>
#include <norva/pfn_frames.h>
#include <norva/time_namespace.h>

extern "C" {
// Insertions return a preset result and leave their latest arguments in shared globals; nothing
// here resets these, so a test must do so itself.
page *host_timens_page;
int host_insert_result;
unsigned host_insert_calls;
vm_area_struct *host_insert_area;
unsigned long host_insert_addr;
page *host_insert_page;
long (*host_insert_run)(vm_area_struct *, unsigned long, page **, unsigned long, int *);

page *time_ns_vvar_page_find(vm_area_struct *area)
{
	(void)area;
	return host_timens_page;
}

int vma_insert_kernel_page(vm_area_struct *area, unsigned long addr, page *p)
{
	++host_insert_calls;
	host_insert_area = area;
	host_insert_addr = addr;
	host_insert_page = p;
	return host_insert_result;
}

long vma_insert_page_run(vm_area_struct *area, unsigned long addr, page **pages,
			 unsigned long count, int *err)
{
	// A hook takes over the whole run, setting *err included, and the call counter stays put
	// unless the hook calls vma_insert_kernel_page.
	if (host_insert_run)
		return host_insert_run(area, addr, pages, count, err);
	*err = 0;
	// With host_insert_result nonzero the first page fails: one call is counted and 0 returned.
	for (unsigned long i = 0; i < count; i++)
		if ((*err = vma_insert_kernel_page(area, addr + i * PAGE_SIZE, pages[i])))
			return long(i);
	return long(count);
}
}
