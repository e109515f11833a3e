/*
 * The least body for the console until time namespaces exist: every
 * process is in the initial time namespace, so the "[vvar]" fault never
 * has a namespace page to show.
 */
#include <norva/mm_area.h>
#include <norva/time_namespace.h>

extern "C" {
page *timens_vvar_page(vm_area_struct *area)
{
	(void)area;
	return nullptr;
}
}
