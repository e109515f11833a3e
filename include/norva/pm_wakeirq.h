/*
 * Wake interrupts: a device's normal interrupt or a dedicated wake line,
 * enabled around runtime suspend and armed for system sleep.
 */
#pragma once

#include <norva/types.h>

struct device;

/* Status bits of a wake interrupt. */
constexpr u32 WAKE_IRQ_DEDICATED_ALLOCATED = 1u;
constexpr u32 WAKE_IRQ_DEDICATED_MANAGED = 2u;
constexpr u32 WAKE_IRQ_DEDICATED_REVERSE = 4u;
constexpr u32 WAKE_IRQ_DEDICATED_MASK = 7u;
constexpr u32 WAKE_IRQ_DEDICATED_ENABLED = 8u;

struct wake_irq_record {
	device *dev;
	u32 status;
	u32 irq;
	const char *name;
};

extern "C" {
[[nodiscard]] int dev_wake_irq_attach(device *dev, wake_irq_record *wirq);
[[nodiscard]] int dev_wake_irq_set(device *dev, int irq);
[[nodiscard]] int dev_wake_irq_set_dedicated(device *dev, int irq);
void dev_wake_irq_clear(device *dev);
void dev_wake_irq_arm(wake_irq_record *wirq);
void dev_wake_irq_disarm(wake_irq_record *wirq);
}
