/*
 * The start of power management: the freezable work queue "pm" that
 * carries runtime power-management requests of devices, then the system
 * sleep's own start-up.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/pm_runtime.h>
#include <norva/suspend.h>
#include <norva/workqueue.h>

extern "C" {

constinit workqueue *pm_wq = nullptr;

int pm_start(void)
{
	pm_wq = alloc_workqueue_noprof("pm", WQ_FREEZE_ALLOWED, 0);
	if (!pm_wq)
		return -ENOMEM;
	int err = pm_sleep_start();
	if (err) {
		destroy_workqueue(pm_wq);
		pm_wq = nullptr;
	}
	return err;
}
core_initcall(pm_start);

} // extern "C"
