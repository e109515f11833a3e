/*
 * The sleep phases of devices, as the suspend core calls them: prepare
 * and suspend, late and noirq suspend, and the resume side back through
 * complete. Each returns 0 or the first negative error of its phase.
 */
#pragma once

#include <norva/device.h>
#include <norva/pm_runtime.h>

/* Driver flags in driver_pm_flags. */
constexpr u32 DPM_FLAG_NO_DIRECT_COMPLETE = 0x1;
constexpr u32 DPM_FLAG_SMART_SUSPEND = 0x4;
constexpr u32 DPM_FLAG_MAY_SKIP_RESUME = 0x8;

extern "C" {
extern list_head dpm_prepared_devices;
extern list_head dpm_suspended_devices;
extern list_head dpm_late_devices;
extern list_head dpm_noirq_devices;
extern u32 dpm_transition_message;
extern int dpm_async_error;

/* Prepare every device, then the allocation restriction and the suspend phase. */
[[nodiscard]] int dpm_sleep_start(u32 msg);
[[nodiscard]] int dpm_phase_prepare(u32 msg);
[[nodiscard]] int dpm_phase_suspend(u32 msg);
[[nodiscard]] int dpm_phase_suspend_late(u32 msg);
[[nodiscard]] int dpm_phase_suspend_noirq(u32 msg);
void dpm_phase_resume_noirq(u32 msg);
void dpm_phase_resume_early(u32 msg);
void dpm_phase_resume(u32 msg);
void dpm_phase_complete(u32 msg);
/* The resume phase, the restriction lifted, then complete. */
void dpm_sleep_end(u32 msg);

void dpm_lists_lock(void);
void dpm_lists_unlock(void);
void dpm_list_move_before(device *a, device *b);
void dpm_list_move_after(device *a, device *b);
void dpm_list_move_last(device *dev);
void dpm_for_each_device(void *data, void (*fn)(device *dev, void *data));
/* Waits for dev as subordinate's ordering asks: the phase's error so far. */
int dpm_wait_for_device(device *dev, device *subordinate);
int dpm_run_callback(pm_callback cb, device *dev);
void dpm_failure_report(device *dev, u32 msg, const char *info, int err);
}
