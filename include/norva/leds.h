/*
 * LEDs and LED triggers as their users see them: a trigger is a named
 * source of brightness (the keyboard's lock states, say) that drives
 * every LED attached to it; an LED names its default trigger and is
 * attached when both exist. This is the least form: no class devices,
 * blinking or attributes.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

constexpr unsigned LED_OFF = 0, LED_FULL = 255;

struct led_trigger;

struct led_classdev {
	const char *name;
	unsigned brightness;
	unsigned max_brightness;
	const char *default_trigger;
	void (*brightness_set)(led_classdev *led, unsigned brightness);
	led_trigger *trigger;
	list_head trig_node;
	list_head node;
};

struct led_trigger {
	const char *name;
	/* Called when an LED is attached: gives it the trigger's present state. */
	int (*activate)(led_classdev *led);
	unsigned brightness;
	list_head leds;
	list_head node;
};

extern "C" {
[[nodiscard]] int led_classdev_register(led_classdev *led);
void led_classdev_unregister(led_classdev *led);
void led_set_brightness(led_classdev *led, unsigned brightness);
[[nodiscard]] int led_trigger_register(led_trigger *trig);
void led_trigger_unregister(led_trigger *trig);
void led_trigger_event(led_trigger *trig, unsigned brightness);
}
