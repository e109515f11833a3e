/*
 * Device power state and runtime power management: the callback tables'
 * lookup, the forwarding callbacks buses use, and the runtime state
 * machine (usage references, active children, runtime-managed suppliers,
 * autosuspend, requests on the "pm" work queue).
 */
#pragma once

#include <norva/types.h>

struct device;
struct device_link;
struct workqueue;
struct dev_pm_operations;
struct pm_domain_record;

/* Flags of the runtime entry points. */
constexpr int PM_RT_ASYNC = 0x01;
constexpr int PM_RT_NOWAIT = 0x02;
constexpr int PM_RT_TAKE_USAGE = 0x04;
constexpr int PM_RT_AUTO = 0x08;
constexpr int PM_RT_TRANSPARENT = 0x10;

/* Runtime status codes. */
constexpr s32 RPM_INVALID = -1;
constexpr s32 RPM_ACTIVE = 0;
constexpr s32 RPM_RESUMING = 1;
constexpr s32 RPM_SUSPENDED = 2;
constexpr s32 RPM_SUSPENDING = 3;
constexpr s32 RPM_BLOCKED = 4;

/* Pending runtime requests. */
constexpr u32 RPM_REQ_NONE = 0;
constexpr u32 RPM_REQ_IDLE = 1;
constexpr u32 RPM_REQ_SUSPEND = 2;
constexpr u32 RPM_REQ_AUTOSUSPEND = 3;
constexpr u32 RPM_REQ_RESUME = 4;

/* Power messages. */
constexpr u32 PM_EVENT_ON = 0;
constexpr u32 PM_EVENT_FREEZE = 1;
constexpr u32 PM_EVENT_SUSPEND = 2;
constexpr u32 PM_EVENT_HIBERNATE = 4;
constexpr u32 PM_EVENT_QUIESCE = 8;
constexpr u32 PM_EVENT_RESUME = 16;
constexpr u32 PM_EVENT_THAW = 32;
constexpr u32 PM_EVENT_RESTORE = 64;
constexpr u32 PM_EVENT_RECOVER = 128;
constexpr u32 PM_EVENT_POWEROFF = 2048;

/* Sleep phases whose callback the lookup finds. */
enum pm_sleep_phase : u32 {
	PM_PHASE_PREPARE,
	PM_PHASE_COMPLETE,
	PM_PHASE_MAIN, /* suspend or resume, by the message */
	PM_PHASE_LATE_EARLY,
	PM_PHASE_NOIRQ,
};

typedef int (*pm_callback)(device *dev);

extern "C" {
/* The freezable work queue of runtime requests. */
extern workqueue *pm_wq;
[[nodiscard]] int pm_start(void);

/* Callback tables. */
pm_callback pm_sleep_callback(const dev_pm_operations *ops, pm_sleep_phase phase, u32 event);
pm_callback pm_sleep_lookup_callback(device *dev, pm_sleep_phase phase, u32 event);
pm_callback pm_rt_lookup_callback(device *dev, unsigned slot);
const char *pm_event_verb(u32 event);
[[nodiscard]] int pm_domain_attach_device(device *dev, bool power_on);
void pm_domain_detach_device(device *dev, bool power_off);
void pm_domain_set_for_device(device *dev, pm_domain_record *domain);
int pm_driver_runtime_suspend(device *dev);
int pm_driver_runtime_resume(device *dev);
int pm_driver_suspend(device *dev);
int pm_driver_resume(device *dev);
void pm_callbacks_recheck(device *dev);
void pm_sleep_state_init(device *dev);
void device_pm_init(device *dev);

/* Runtime entry points. */
[[nodiscard]] int pm_runtime_resume_with_flags(device *dev, int flags);
int __pm_runtime_idle(device *dev, int flags);
int __pm_runtime_suspend(device *dev, int flags);
int pm_rt_request_idle(device *dev);
[[nodiscard]] int pm_rt_usage_drop(device *dev);
/* Takes a usage reference without resuming the device. */
void pm_rt_usage_get(device *dev);
void pm_rt_usage_put(device *dev);
void pm_runtime_enable(device *dev);
void pm_runtime_disable_with_check(device *dev, bool check_resume);
void pm_runtime_flush_pending(device *dev);
void pm_runtime_allow(device *dev);
void pm_runtime_forbid(device *dev);
void pm_runtime_set_autosuspend_delay(device *dev, int delay_ms);
void pm_runtime_set_use_autosuspend(device *dev, bool use);
[[nodiscard]] int pm_runtime_set_status_checked(device *dev, s32 status);
void pm_rt_set_suspended(device *dev);
void pm_runtime_set_no_callbacks(device *dev);
/* Whether the device may suspend while its children are active. */
void pm_runtime_ignore_children(device *dev, bool ignore);
void pm_runtime_mark_memalloc_noio(device *dev, bool on);
void pm_runtime_mark_busy(device *dev);
u64 pm_rt_active_ns(device *dev);
u64 pm_rt_suspended_ns(device *dev);
bool pm_rt_block_if_disabled(device *dev);
/* Whether runtime power management of the device is disabled (its count above 0). */
bool pm_rt_disabled(const device *dev);
void pm_rt_unblock(device *dev);
bool pm_rt_need_not_resume(device *dev);
[[nodiscard]] int pm_rt_force_suspend(device *dev);
[[nodiscard]] int pm_rt_force_resume(device *dev);
void pm_rt_init(device *dev);
void pm_rt_reinit(device *dev);
void pm_rt_remove(device *dev);
void pm_rt_link_added(device *consumer);
void pm_rt_link_dropped(device_link *link);
void pm_rt_release_supplier(device_link *link);
void pm_rt_suppliers_get_all(device *dev);
void pm_rt_suppliers_put_all(device *dev);
}

/* Runtime flag bits (the word's top three bits hold the disable count). */
constexpr u32 RPM_DISABLE_SHIFT = 29;
constexpr u32 RPM_DISABLE_MASK = 7u << RPM_DISABLE_SHIFT;
constexpr u32 RPM_IDLE_RUNNING = 1u << 28;
constexpr u32 RPM_REQUEST_QUEUED = 1u << 27;
constexpr u32 RPM_RESUME_AFTER_SUSPEND = 1u << 26;
constexpr u32 RPM_FORCE_RESUME_NEEDED = 1u << 25;
constexpr u32 RPM_AUTO_ALLOWED = 1u << 24;
constexpr u32 RPM_CHILDREN_IGNORED = 1u << 23;
constexpr u32 RPM_NO_CALLBACKS = 1u << 22;
constexpr u32 RPM_AUTOSUSPEND_ON = 1u << 21;
constexpr u32 RPM_TIMER_IS_AUTOSUSPEND = 1u << 20;
constexpr u32 RPM_NOIO_ALLOCATIONS = 1u << 19;
