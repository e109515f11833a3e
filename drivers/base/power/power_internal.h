/*
 * What the device power-management files share: the power lock, the
 * runtime field helpers, the power directory's groups and the hooks
 * between runtime power management, wakeup sources and wake interrupts.
 */
#pragma once

#include <norva/device.h>
#include <norva/pm_qos.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/spinlock.h>

/*
 * The per-device power lock has no storage: on one processor it is
 * interrupts off, so one lock object stands for every device's.
 */
extern spinlock device_power_lock;

static inline void pm_lock_irq(device *) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock_irq(&device_power_lock);
}
static inline void pm_unlock_irq(device *) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock_irq(&device_power_lock);
}
static inline unsigned long pm_lock_irqsave(device *) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long flags;
	spin_lock_irqsave(&device_power_lock, flags);
	return flags;
}
static inline void pm_unlock_irqrestore(device *, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock_irqrestore(&device_power_lock, flags);
}

static inline u32 rpm_disable_count(const device *dev)
{
	return (dev->power.runtime_flags & RPM_DISABLE_MASK) >> RPM_DISABLE_SHIFT;
}
static inline void rpm_set_disable_count(device *dev, u32 n)
{
	dev->power.runtime_flags =
	    (dev->power.runtime_flags & ~RPM_DISABLE_MASK) | ((n & 7u) << RPM_DISABLE_SHIFT);
}
static inline bool rpm_flag(const device *dev, u32 bit)
{
	return dev->power.runtime_flags & bit;
}
static inline void rpm_set_flag(device *dev, u32 bit, bool on)
{
	if (on)
		dev->power.runtime_flags |= bit;
	else
		dev->power.runtime_flags &= ~bit;
}

extern "C" {
/* The power directory (drivers/base/power/sysfs.cc). */
[[nodiscard]] int power_sysfs_add(device *dev);
void power_sysfs_remove(device *dev);
[[nodiscard]] int power_sysfs_change_owner(device *dev, u32 uid, u32 gid);
[[nodiscard]] int power_sysfs_wakeup_add(device *dev);
void power_sysfs_wakeup_remove(device *dev);
void power_sysfs_runtime_remove(device *dev);
[[nodiscard]] int power_sysfs_latency_add(device *dev);
void power_sysfs_latency_remove(device *dev);
[[nodiscard]] int power_sysfs_flags_add(device *dev);
void power_sysfs_flags_remove(device *dev);

/* Wake interrupts around runtime suspend (drivers/base/power/wakeirq.cc). */
void dev_wake_irq_enable_check(device *dev, bool can_change);
void dev_wake_irq_disable_check(device *dev, bool cond_disable);
void dev_wake_irq_enable_complete(device *dev);

/* The resume-latency limit for runtime power management (power lock held). */
s32 device_qos_resume_latency(device *dev);
}

struct wake_irq_record;
extern "C" {
void dev_wake_irq_arm(wake_irq_record *wirq);
void dev_wake_irq_disarm(wake_irq_record *wirq);
}
