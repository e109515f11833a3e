/*
 * LED triggers (least form): registered LEDs and triggers, each LED
 * attached to the trigger it names as its default, and trigger events
 * setting the brightness of every attached LED.
 */
#include <norva/errno.h>
#include <norva/leds.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/string.h>

namespace
{

constinit LIST_HEAD(led_list);
constinit LIST_HEAD(trigger_list);
constinit DEFINE_MUTEX(led_mutex);
/* Trigger events come from tasklets and interrupts: the LED lists of triggers take this. */
constinit DEFINE_SPINLOCK(trigger_lock);

void attach(led_trigger *trig, led_classdev *led)
{
	{
		spin_guard_irqsave g(&trigger_lock);
		led->trigger = trig;
		list_add_tail(&led->trig_node, &trig->leds);
	}
	if (trig->activate)
		(void)trig->activate(led);
}

void detach(led_classdev *led)
{
	spin_guard_irqsave g(&trigger_lock);
	if (led->trigger) {
		list_del(&led->trig_node);
		led->trigger = nullptr;
	}
}

} // namespace

extern "C" {

void led_set_brightness(led_classdev *led, unsigned brightness)
{
	unsigned max = led->max_brightness ? led->max_brightness : LED_FULL;
	led->brightness = brightness > max ? max : brightness;
	if (led->brightness_set)
		led->brightness_set(led, led->brightness);
}

int led_classdev_register(led_classdev *led)
{
	led->trigger = nullptr;
	mutex_lock(&led_mutex);
	list_add_tail(&led->node, &led_list);
	if (led->default_trigger) {
		led_trigger *t;
		list_for_each_entry(t, &trigger_list, node)
		{
			if (!strcmp(t->name, led->default_trigger)) {
				attach(t, led);
				break;
			}
		}
	}
	mutex_unlock(&led_mutex);
	return 0;
}

void led_classdev_unregister(led_classdev *led)
{
	mutex_lock(&led_mutex);
	detach(led);
	list_del(&led->node);
	mutex_unlock(&led_mutex);
}

int led_trigger_register(led_trigger *trig)
{
	mutex_lock(&led_mutex);
	led_trigger *t;
	list_for_each_entry(t, &trigger_list, node)
	{
		if (!strcmp(t->name, trig->name)) {
			mutex_unlock(&led_mutex);
			return -EEXIST;
		}
	}
	INIT_LIST_HEAD(&trig->leds);
	list_add_tail(&trig->node, &trigger_list);
	led_classdev *led;
	list_for_each_entry(led, &led_list, node)
	{
		if (!led->trigger && led->default_trigger &&
		    !strcmp(led->default_trigger, trig->name))
			attach(trig, led);
	}
	mutex_unlock(&led_mutex);
	return 0;
}

void led_trigger_unregister(led_trigger *trig)
{
	mutex_lock(&led_mutex);
	while (!list_empty(&trig->leds)) {
		led_classdev *led = list_first_entry(&trig->leds, led_classdev, trig_node);
		detach(led);
		led_set_brightness(led, LED_OFF);
	}
	list_del(&trig->node);
	mutex_unlock(&led_mutex);
}

void led_trigger_event(led_trigger *trig, unsigned brightness)
{
	spin_guard_irqsave g(&trigger_lock);
	trig->brightness = brightness;
	led_classdev *led;
	list_for_each_entry(led, &trig->leds, trig_node) led_set_brightness(led, brightness);
}

} // extern "C"
