/*
 * The page a "[vvar]" fault of the console shows for the time namespace
 * of the faulting task (the host tests give the vDSO a page of their own).
 */
#include <norva/bug.h>
#include <norva/mm_area.h>
#include <norva/nsproxy.h>
#include <norva/sched.h>
#include <norva/time_namespace.h>

#include <asm/current.h>

extern "C" {

page *time_ns_vvar_page_find(vm_area_struct *area)
{
	task_struct *me = get_current();
	if (area->mm != me->mm) {
		WARN_ONCE(true, "vvar_page accessed remotely");
		return nullptr;
	}
	const time_namespace *ns = task_nsproxy(me)->time_ns;
	/* The initial namespace has no page of its own. */
	return ns->vvar_page;
}

} // extern "C"
