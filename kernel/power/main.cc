/*
 * The start of power management: the freezable work queue "pm" that
 * carries runtime power-management requests of devices.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/pm_runtime.h>
#include <norva/workqueue.h>

extern "C" {

constinit workqueue *pm_wq = nullptr;

int pm_start(void)
{
	pm_wq = alloc_workqueue_noprof("pm", WQ_FREEZE_ALLOWED, 0);
	return pm_wq ? 0 : -ENOMEM;
}
core_initcall(pm_start);

} // extern "C"
