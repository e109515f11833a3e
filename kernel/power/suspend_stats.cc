/*
 * The suspend statistics and the allocation restriction around device
 * suspend. Each record goes to the slot at its next index, which then
 * moves on (two slots); the files show the slot before the index.
 */
#include <norva/bug.h>
#include <norva/gfp.h>
#include <norva/mutex.h>
#include <norva/string.h>
#include <norva/suspend.h>

#include "power.h"

extern "C" {

constinit bool pm_async_switch = true;
constinit struct suspend_stats suspend_stats = {};

} // extern "C"

namespace
{
DEFINE_MUTEX(failed_dev_mutex);
/* Nested restrictions and the mask the first one saved. */
constinit unsigned gfp_restrict_depth = 0;
constinit gfp_mask gfp_saved_mask = 0;
} // namespace

extern "C" {

void pm_suspend_stats_save_failed_dev(const char *name)
{
	mutex_lock(&failed_dev_mutex);
	int i = suspend_stats.last_failed_dev;
	(void)strscpy(suspend_stats.failed_devs[i], name, SUSPEND_STATS_NAME_LEN);
	suspend_stats.last_failed_dev = (i + 1) % 2;
	mutex_unlock(&failed_dev_mutex);
}

void pm_suspend_stats_save_failed_step(int step)
{
	if (step <= 0 || step >= SUSPEND_STEPS)
		return;
	suspend_stats.step_failures[step]++;
	int i = suspend_stats.last_failed_step;
	suspend_stats.failed_steps[i] = step;
	suspend_stats.last_failed_step = (i + 1) % 2;
}

void pm_suspend_stats_save_errno(int error)
{
	if (!error) {
		suspend_stats.success++;
		return;
	}
	suspend_stats.fail++;
	int i = suspend_stats.last_failed_errno;
	suspend_stats.errno_values[i] = error;
	suspend_stats.last_failed_errno = (i + 1) % 2;
}

void pm_gfp_restrict(void)
{
	WARN_ON(!mutex_is_locked(&sleep_transition_lock));
	if (gfp_restrict_depth++) {
		WARN_ON((gfp_global_mask & (__GFP_IO | __GFP_FS)) != 0);
		return;
	}
	gfp_saved_mask = gfp_global_mask;
	gfp_global_mask &= ~gfp_mask(__GFP_IO | __GFP_FS);
}

void pm_gfp_restore(void)
{
	WARN_ON(!mutex_is_locked(&sleep_transition_lock));
	/* A restore without its restrict (the prepare phase failed) changes nothing. */
	if (!gfp_restrict_depth)
		return;
	if (--gfp_restrict_depth)
		return;
	gfp_global_mask = gfp_saved_mask;
}

} // extern "C"
