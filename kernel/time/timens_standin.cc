/*
 * Least bodies for the console until time namespaces and kernel-page
 * insertion exist: every process is in the initial time namespace, so the
 * "[vvar]" fault never has a namespace page to show and never inserts one.
 */
#include <norva/errno.h>
#include <norva/mm_area.h>
#include <norva/time_namespace.h>

extern "C" {
page *timens_vvar_page(vm_area_struct *area)
{
	(void)area;
	return nullptr;
}

int vma_insert_kernel_page(vm_area_struct *area, unsigned long addr, page *p)
{
	(void)area;
	(void)addr;
	(void)p;
	return -ENOMEM;
}
}
