/*
 * LED triggers: the trigger list, attaching an LED to a trigger (its
 * default one when both exist, or the one written to its "trigger"
 * attribute), and the events that set, blink or one-shot every attached
 * LED. A trigger's LED list is changed with interrupts off and walked
 * under RCU, so events may come from interrupts and tasklets. Lock order:
 * the trigger list, then leds_list, then an LED's trigger lock; the
 * attribute access mutex outermost for writes.
 */
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/kobject.h>
#include <norva/leds.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

// Binds LEDs to triggers and passes trigger events on to the LED core. Attaching, switching and
// detaching all go through led_trigger_set, which the callers here enter with the LED's
// trigger_lock held for writing. An LED and its default trigger may appear in either order:
// led_trigger_set_default searches the triggers already listed, and led_trigger_register searches
// the LEDs already listed. Events take none of these locks; they walk the trigger's own LED list
// and call the core's set and blink functions, which put off what may sleep.
constinit DEFINE_RWSEM(triggers_list_lock);
constinit LIST_HEAD(trigger_list);

// A trigger without a type suits every LED; one with a type suits only LEDs that carry the same
// type.
bool trigger_relevant(const led_device *led, const led_trigger *trig)
{
	return !trig->trigger_type || trig->trigger_type == led->trigger_type;
}

// The next pointer is null in a zeroed trigger that was never registered, and the node is an empty
// list after led_trigger_unregister. Both count as not registered.
bool trigger_registered(const led_trigger *trig)
{
	return trig->next_trig.next && !list_empty(&trig->next_trig);
}

// An event may still be using the LED when this returns, so both callers follow it with
// synchronize_rcu before they go on.
void unlink_led(led_trigger *trig, led_device *led)
{
	spin_guard_irqsave g(&trig->leddev_list_lock);
	list_del(&led->trig_list);
}

// True means that the name and type matched, not that the attach succeeded. The caller holds the
// LED's trigger_lock for writing.
bool led_trigger_match_default(led_device *led, led_trigger *trig)
{
	if (strcmp(led->default_trigger, trig->name) || !trigger_relevant(led, trig))
		return false;
	led->flags |= LED_INIT_DEFAULT_TRIGGER;
	(void)led_trigger_set(led, trig);
	return true;
}

/* The attribute's text into buf (size bytes, may be 0): its length. */
int format_triggers(led_device *led, char *buf, size_t size)
{
	int len = snprintf(buf, size, led->trigger ? "none" : "[none]");
	// Past the end of the buffer these yield no room and a null pointer, so snprintf only counts.
	// With size 0 the whole text is measured: "[none] default" and a newline give 15.
	auto rest = [&](int n) { return size > size_t(n) ? size - size_t(n) : 0; };
	auto at = [&](int n) { return size > size_t(n) ? buf + n : nullptr; };
	if (led->default_trigger)
		len += snprintf(at(len), rest(len), " default");
	led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig)
	{
		if (!trigger_relevant(led, trig))
			continue;
		bool chosen = led->trigger == trig;
		len += snprintf(at(len), rest(len), " %s%s%s", chosen ? "[" : "", trig->name,
				chosen ? "]" : "");
	}
	len += snprintf(at(len), rest(len), "\n");
	return len;
}

led_device *led_of_kobj(kobject *kobj)
{
	return static_cast<led_device *>(dev_get_drvdata(kobj_to_dev(kobj)));
}

void devm_led_trigger_release(void *trig)
{
	led_trigger_unregister(static_cast<led_trigger *>(trig));
}

} // namespace

extern "C" {

// Detaches the old trigger completely before attaching the new one, even when both are the same.
// It allocates and waits, so it cannot be called from atomic context. If activation or adding the
// attributes fails, the LED ends up dark with no trigger, and the old one is not restored.
int led_trigger_set(led_device *led, led_trigger *trig)
{
	if (!led->trigger && !trig)
		return 0;
	char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
	if (led_trigger *old = led->trigger) {
		unlink_led(old, led);
		// After this no event that found the LED on the old list is still running, so none can
		// queue work or start a blink behind the cleanup below. The work is cancelled before the
		// blink is stopped because the work itself can start one.
		synchronize_rcu();
		(void)cancel_work_sync(&led->set_brightness_work);
		led_stop_software_blink(led);
		// The attributes go before deactivate and come after activate, so they exist only while
		// the trigger's data for this LED does.
		if (old->groups && led->dev)
			device_del_groups(led->dev, old->groups);
		if (old->deactivate)
			old->deactivate(led);
		led->trigger = nullptr;
		led->trigger_data = nullptr;
		led->activated = false;
		led->flags &= ~LED_INIT_DEFAULT_TRIGGER;
		led_set_brightness(led, LED_OFF);
	}
	if (trig) {
		{
			// Listed before activate runs, so that an activate which fires an event on its trigger
			// reaches this LED too. The flush below lets a pending off from the detach finish
			// first; otherwise it could land after activate and darken the LED.
			spin_guard_irqsave g(&trig->leddev_list_lock);
			list_add_tail(&led->trig_list, &trig->led_cdevs);
		}
		led->trigger = trig;
		(void)flush_work(&led->set_brightness_work);
		int ret = 0;
		if (trig->activate)
			ret = trig->activate(led);
		else
			led_set_brightness(led, trig->brightness);
		// Without activate the LED took the brightness of the trigger's last event. The attributes
		// are added only once activation has worked, and a failure here undoes it with deactivate.
		if (!ret && trig->groups && led->dev) {
			ret = device_add_groups(led->dev, trig->groups);
			if (ret) {
				dev_err(led->dev, "Failed to add trigger attributes\n");
				if (trig->deactivate)
					trig->deactivate(led);
			}
		}
		if (ret) {
			unlink_led(trig, led);
			synchronize_rcu();
			led->trigger = nullptr;
			led->trigger_data = nullptr;
			led_set_brightness(led, LED_OFF);
			kfree(event);
			return ret;
		}
	}
	// The allocation may have failed; the trigger has changed all the same and only the
	// notification is dropped.
	if (event) {
		char *envp[] = {event, nullptr};
		if (led->dev && kobject_uevent_env(&led->dev->object, KOBJ_CHANGE, envp))
			dev_err(led->dev, "%s: Error sending uevent\n", "led_trigger_set");
		kfree(event);
	}
	return 0;
}

void led_trigger_remove(led_device *led)
{
	down_write(&led->trigger_lock);
	(void)led_trigger_set(led, nullptr);
	up_write(&led->trigger_lock);
}

// A default of "none" removes the current trigger. Any other name is looked up among the
// registered triggers, and if it is not there its module is requested.
void led_trigger_set_default(led_device *led)
{
	if (!led->default_trigger)
		return;
	if (!strcmp(led->default_trigger, "none")) {
		led_trigger_remove(led);
		return;
	}
	bool found = false;
	down_read(&triggers_list_lock);
	down_write(&led->trigger_lock);
	led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig)
	{
		if ((found = led_trigger_match_default(led, trig)))
			break;
	}
	up_write(&led->trigger_lock);
	up_read(&triggers_list_lock);
	// Requested after both locks are dropped, since a trigger that registers takes the list lock
	// for writing. Its registration then attaches listed LEDs that name it as their default and
	// still have no trigger.
	if (!found)
		(void)__request_module(false, "ledtrig:%s", led->default_trigger);
}

bool led_trigger_is_hw_controlled(led_device *led)
{
	return led->trigger && led->trigger->trigger_type;
}

void led_trigger_remove_hw_control(led_device *led)
{
	// The test and the removal share one hold of the lock, so the trigger cannot be switched in
	// between and the wrong one removed.
	down_write(&led->trigger_lock);
	if (led_trigger_is_hw_controlled(led))
		(void)led_trigger_set(led, nullptr);
	up_write(&led->trigger_lock);
}

// Returns -EEXIST and leaves the list unchanged when the name is taken. Otherwise the trigger is
// listed first and then offered to the LEDs waiting for it.
int led_trigger_register(led_trigger *trig)
{
	spin_lock_init(&trig->leddev_list_lock);
	INIT_LIST_HEAD(&trig->led_cdevs);
	down_write(&triggers_list_lock);
	led_trigger *t;
	list_for_each_entry(t, &trigger_list, next_trig)
	{
		// Two triggers may share a name only if both have a type and the types differ. An untyped
		// one clashes with any of that name, because an LED could then match both.
		if (!strcmp(t->name, trig->name) && (t->trigger_type == trig->trigger_type ||
						     !t->trigger_type || !trig->trigger_type)) {
			up_write(&triggers_list_lock);
			return -EEXIST;
		}
	}
	list_add_tail(&trig->next_trig, &trigger_list);
	up_write(&triggers_list_lock);

	down_read(&triggers_list_lock);
	down_read(&leds_list_lock);
	led_device *led;
	list_for_each_entry(led, &leds_list, node)
	{
		down_write(&led->trigger_lock);
		// Only LEDs without a trigger are taken, so one chosen earlier is not replaced by a
		// default that arrives late.
		if (!led->trigger && led->default_trigger)
			(void)led_trigger_match_default(led, trig);
		up_write(&led->trigger_lock);
	}
	up_read(&leds_list_lock);
	up_read(&triggers_list_lock);
	return 0;
}

// Does nothing for null or for a trigger that is not registered, so a second call is harmless.
void led_trigger_unregister(led_trigger *trig)
{
	if (!trig || !trigger_registered(trig))
		return;
	down_write(&triggers_list_lock);
	// Unlisted before the LEDs are visited: the searches that attach by name hold this lock for
	// reading, so once it is released they can no longer pick this trigger, and the walk below
	// detaches those LEDs that did.
	list_del_init(&trig->next_trig);
	up_write(&triggers_list_lock);
	down_read(&leds_list_lock);
	led_device *led;
	list_for_each_entry(led, &leds_list, node)
	{
		down_write(&led->trigger_lock);
		if (led->trigger == trig)
			(void)led_trigger_set(led, nullptr);
		up_write(&led->trigger_lock);
	}
	up_read(&leds_list_lock);
}

// Ties the registration to the device's lifetime. If the release action cannot be recorded, the
// trigger is unregistered again, so an error leaves nothing behind.
int devm_led_trigger_register(device *dev, led_trigger *trig)
{
	int ret = led_trigger_register(trig);
	if (ret)
		return ret;
	ret = __devm_add_action(dev, devm_led_trigger_release, trig, "devm_led_trigger_release");
	if (ret)
		led_trigger_unregister(trig);
	return ret;
}

// Failure is reported only by a warning and a null in out, which the event functions and
// led_trigger_unregister_simple accept. The name is not copied and must outlive the trigger.
void led_trigger_register_simple(const char *name, led_trigger **out)
{
	*out = nullptr;
	auto *trig = static_cast<led_trigger *>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
	if (!trig) {
		pr_warn("LED trigger %s failed to register (no memory)\n", name);
		return;
	}
	trig->name = name;
	int err = led_trigger_register(trig);
	if (err) {
		kfree(trig);
		pr_warn("LED trigger %s failed to register (%d)\n", name, err);
		return;
	}
	*out = trig;
}

// Frees the trigger at once, so the caller must have stopped firing events on it. Only for
// triggers made by led_trigger_register_simple.
void led_trigger_unregister_simple(led_trigger *trig)
{
	if (!trig)
		return;
	led_trigger_unregister(trig);
	kfree(trig);
}

void led_trigger_event(led_trigger *trig, unsigned brightness)
{
	if (!trig)
		return;
	// Remembered so that an LED attached later, to a trigger without activate, starts at the level
	// of the last event.
	trig->brightness = brightness;
	rcu_read_lock();
	led_device *led;
	list_for_each_entry(led, &trig->led_cdevs, trig_list) led_set_brightness(led, brightness);
	rcu_read_unlock();
}

void led_trigger_blink(led_trigger *trig, unsigned long delay_on, unsigned long delay_off)
{
	if (!trig)
		return;
	rcu_read_lock();
	led_device *led;
	list_for_each_entry(led, &trig->led_cdevs, trig_list)
	    led_blink_request_nosleep(led, delay_on, delay_off);
	rcu_read_unlock();
}

void led_trigger_blink_oneshot(led_trigger *trig, unsigned long delay_on, unsigned long delay_off,
			       int invert)
{
	if (!trig)
		return;
	rcu_read_lock();
	led_device *led;
	// All LEDs share the two local delays. If both are 0, the first LED that starts turns them
	// into 500 and 500 and the rest get those values, which they would have chosen themselves.
	list_for_each_entry(led, &trig->led_cdevs, trig_list)
	    led_blink_oneshot_start(led, &delay_on, &delay_off, invert);
	rcu_read_unlock();
}

void led_trigger_mc_event(led_trigger *trig, const unsigned *intensities, unsigned count,
			  unsigned brightness)
{
	if (!trig)
		return;
	rcu_read_lock();
	led_device *led;
	list_for_each_entry(led, &trig->led_cdevs, trig_list)
	{
		// Single-colour LEDs on the same trigger are skipped. A multi-colour LED with a different
		// number of colours refuses the call and the walk goes on.
		if (led->flags & LED_MULTI_COLOR)
			(void)led_mc_set_intensities(led, intensities, count, brightness);
	}
	rcu_read_unlock();
}

// Builds the whole list on every call and copies out the part asked for. With 15 bytes of text,
// offset 10 and room for 100, it returns 5; from offset 15 on it returns 0, the end of the file.
ssize_t led_trigger_read(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
			 size_t count)
{
	led_device *led = led_of_kobj(kobj);
	// Both locks are held across the measuring and the writing pass, so that the text cannot grow
	// between them and the buffer fits, with one byte added for the terminator.
	down_read(&triggers_list_lock);
	down_read(&led->trigger_lock);
	int len = format_triggers(led, nullptr, 0);
	auto *text = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
	if (text)
		(void)format_triggers(led, text, size_t(len) + 1);
	up_read(&led->trigger_lock);
	up_read(&triggers_list_lock);
	if (!text)
		return -ENOMEM;
	ssize_t n = 0;
	if (pos < len) {
		n = ssize_t(len - pos);
		if (size_t(n) > count)
			n = ssize_t(count);
		memcpy(buf, text + pos, size_t(n));
	}
	kfree(text);
	return n;
}

ssize_t led_trigger_write(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t,
			  size_t count)
{
	led_device *led = led_of_kobj(kobj);
	size_t len = count;
	if (len && buf[len - 1] == '\n')
		len--;
	// Compares length and bytes because buf is used by its count and need not end in a null. One
	// trailing newline, as echo adds, has been left out of len.
	auto is = [&](const char *word) { return strlen(word) == len && !strncmp(buf, word, len); };
	ssize_t ret = ssize_t(count);
	// Held for the whole write, so the LED_SYSFS_DISABLE test still holds when the trigger is
	// changed.
	mutex_lock(&led->led_access);
	if (led->flags & LED_SYSFS_DISABLE) {
		ret = -EBUSY;
	} else if (is("none")) {
		led_trigger_remove(led);
	} else if (is("default")) {
		led_trigger_set_default(led);
	} else {
		// Stays the result unless a listed trigger has the name and suits the LED. The search goes
		// on past a trigger of the wrong type, as another may share its name.
		ret = -EINVAL;
		down_read(&triggers_list_lock);
		led_trigger *trig;
		list_for_each_entry(trig, &trigger_list, next_trig)
		{
			if (!is(trig->name) || !trigger_relevant(led, trig))
				continue;
			down_write(&led->trigger_lock);
			(void)led_trigger_set(led, trig);
			up_write(&led->trigger_lock);
			ret = ssize_t(count);
			break;
		}
		up_read(&triggers_list_lock);
	}
	mutex_unlock(&led->led_access);
	return ret;
}

} // extern "C"

/* For the LED class, its drivers and trigger modules. */
KERNEL_EXPORT(led_trigger_set);
KERNEL_EXPORT(led_trigger_remove);
KERNEL_EXPORT(led_trigger_set_default);
KERNEL_EXPORT(led_trigger_is_hw_controlled);
KERNEL_EXPORT(led_trigger_remove_hw_control);
KERNEL_EXPORT(led_trigger_register);
KERNEL_EXPORT(led_trigger_unregister);
KERNEL_EXPORT(devm_led_trigger_register);
KERNEL_EXPORT(led_trigger_register_simple);
KERNEL_EXPORT(led_trigger_unregister_simple);
KERNEL_EXPORT(led_trigger_event);
KERNEL_EXPORT(led_trigger_blink);
KERNEL_EXPORT(led_trigger_blink_oneshot);
KERNEL_EXPORT(led_trigger_mc_event);
KERNEL_EXPORT(led_trigger_read);
KERNEL_EXPORT(led_trigger_write);
