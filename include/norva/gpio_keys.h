/*
 * The board description of GPIO keys: what a machine without a device
 * tree gives the platform device "gpio-keys" as its platform data.
 */
#pragma once

#include <norva/types.h>

struct device;

/* One button: its code, GPIO or interrupt, type and debounce interval. */
struct gpio_keys_button_desc {
	u32 code;
	s32 gpio; /* a legacy GPIO number; negative: none */
	s32 active_low;
	const char *desc;
	u32 type; /* event type, 0 or 1 a key */
	s32 wakeup;
	s32 wakeup_event_action; /* 0 any edge, 1 on assertion, 2 on deassertion */
	u32 debounce_interval;   /* milliseconds; the release delay of interrupt-only buttons */
	bool can_disable;
	s32 value; /* reported by absolute-axis buttons */
	u32 irq;
	u32 wakeirq;
};

struct gpio_keys_board_desc {
	const gpio_keys_button_desc *buttons;
	s32 nbuttons;
	unsigned poll_interval; /* not used */
	bool autorepeat;
	int (*enable)(device *dev);
	void (*disable)(device *dev);
	const char *name;
};

extern "C" int gpio_keys_init(void);
