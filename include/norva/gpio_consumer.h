/*
 * GPIO lines as their consumers see them. No line can exist until the GPIO
 * controllers arrive, so an optional line is always absent (null) and the
 * calls on a line accept null as "no line".
 */
#pragma once

#include <norva/errno.h>
#include <norva/types.h>

struct device;
struct gpio_desc;

/* Request flags: direction and initial value. */
constexpr u32 GPIOD_ASIS = 0;
constexpr u32 GPIOD_IN = 1;
constexpr u32 GPIOD_OUT_LOW = 3;
constexpr u32 GPIOD_OUT_HIGH = 7;

/* The device's line for a function, null when it has none, or an error pointer. */
static inline gpio_desc *gpiod_get_optional(device *, const char *, u32)
{
	return nullptr;
}

static inline int gpiod_set_value_cansleep(gpio_desc *desc, int)
{
	return desc ? -ENODEV : 0;
}

static inline void gpiod_put(gpio_desc *) {}
