/*
 * For host tests: an LED registered as the LED class module would, whose
 * driver records every brightness it is given, and the running of its
 * queued brightness item (the host has no worker threads).
 */
#pragma once

#include <vector>

#include <norva/jiffies.h>
#include <norva/leds.h>
#include <norva/workqueue.h>

struct test_led {
	led_device led = {};
	std::vector<unsigned> seen;      /* every brightness the driver was given */
	std::vector<unsigned long> when; /* and the jiffies of each */
};

inline void test_led_record(led_device *led, unsigned value)
{
	test_led *t = record_of(led, test_led, led);
	t->seen.push_back(value);
	t->when.push_back((unsigned long)jiffies);
}

/* What the LED class does for a new LED, without its device. */
inline void register_test_led(led_device *led, const char *name, const char *default_trigger)
{
	led->name = name;
	if (!led->max_brightness)
		led->max_brightness = LED_FULL;
	led->default_trigger = default_trigger;
	led_init_core(led);
	__init_rwsem(&led->trigger_lock, "trigger_lock", nullptr);
	mutex_init_generic(&led->led_access);
	down_write(&leds_list_lock);
	list_add_tail(&led->node, &leds_list);
	up_write(&leds_list_lock);
	led_trigger_set_default(led);
}

inline void attach_led(test_led *t, const char *name, const char *default_trigger)
{
	t->led.set_brightness_now = test_led_record;
	register_test_led(&t->led, name, default_trigger);
}

inline void detach_led(led_device *led)
{
	led_trigger_remove(led);
	led_stop_software_blink(led);
	(void)cancel_work_sync(&led->set_brightness_work);
	down_write(&leds_list_lock);
	list_del(&led->node);
	up_write(&leds_list_lock);
}

inline void detach_led(test_led *t)
{
	detach_led(&t->led);
}

/* A queued brightness item runs here. */
inline void settle_led(led_device *led)
{
	work_item *w = &led->set_brightness_work;
	if (cancel_work(w))
		w->func(w);
}
