/*
 * Wakeup sources and wakeup events: a source stands for something that
 * may keep the system from sleeping; reporting an event keeps it active
 * for a while or until it is relaxed. The global counter holds registered
 * (high 16 bits) and in-progress (low 16 bits) events; the wakeup-count
 * protocol lets a suspend be refused when an event came in between. A
 * device allowed to wake the system owns one source; each source shows
 * itself as a "wakeup%d" device of the class "wakeup".
 */
#pragma once

#include <norva/ktime.h>
#include <norva/list.h>
#include <norva/timer.h>
#include <norva/types.h>

struct device;
struct wake_irq_record;

struct wakeup_tracker {
	const char *name; /* owned constant copy */
	int id;
	list_head entry;
	wake_irq_record *wakeirq;
	timer_list timer;
	unsigned long timer_expires;
	ktime_t total_time;
	ktime_t max_time;
	ktime_t last_change;
	ktime_t prevent_suspend_time;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	unsigned long expire_count;
	unsigned long wakeup_count;
	device *dev;
	bool active;
};

extern "C" {
[[nodiscard]] wakeup_tracker *wakeup_source_create_and_add(device *dev, const char *name);
void wakeup_source_remove_and_destroy(wakeup_tracker *ws);
void wakeup_source_stay_awake(wakeup_tracker *ws);
void wakeup_source_relax(wakeup_tracker *ws);
void wakeup_tracker_event(wakeup_tracker *ws, unsigned msec, bool hard);

void device_wakeup_stay_awake(device *dev);
void device_wakeup_relax(device *dev);
void pm_wakeup_dev_event(device *dev, unsigned msec, bool hard);

void pm_system_wakeup(void);
void pm_wakeup_record_irq(unsigned irq);
void pm_wakeup_clear_irqs(unsigned irq);
unsigned pm_wakeup_irq_slot(int slot);
bool pm_wakeup_check_pending(void);
bool pm_wakeup_read_count(unsigned *count, bool block);
bool pm_wakeup_save_count(unsigned count);
unsigned pm_wakeup_abort_count(void);
void wakeup_trackers_report_active(void);
void wakeup_trackers_arm_irqs(void);
void wakeup_trackers_disarm_irqs(void);

void device_set_wakeup_capable(device *dev, bool capable);
[[nodiscard]] int device_wakeup_enable(device *dev);
void device_wakeup_disable(device *dev);
[[nodiscard]] int device_set_wakeup_enable(device *dev, bool enable);
bool device_may_wakeup(const device *dev);
void device_wakeup_attach_wake_irq(device *dev, wake_irq_record *wirq);
void device_wakeup_detach_wake_irq(device *dev);

[[nodiscard]] int wakeup_tracker_sysfs_add(device *parent, wakeup_tracker *ws);
[[nodiscard]] int wakeup_tracker_sysfs_add_for(device *dev);
void wakeup_tracker_sysfs_remove(wakeup_tracker *ws);
[[nodiscard]] int wakeup_trackers_start(void);
}
