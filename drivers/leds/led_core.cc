/*
 * The LED core: brightness from any context (what may sleep goes to the
 * LED's work item through its work flags), software blinking on a
 * self-arming timer, one-shot blinks, multi-colour intensities and the
 * composition of LED names from firmware properties. The LED class that
 * registers LEDs is a loadable module; it finds leds_list and its lock
 * here.
 */
#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/export.h>
#include <norva/jiffies.h>
#include <norva/leds.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>

extern "C" {
// Carries brightness and blink requests to a driver's callbacks. led_set_brightness first checks
// for a blink in progress or pending work, then led_apply_brightness clamps and records the value,
// and led_set_brightness_nopm calls an immediate driver directly or leaves a value and a flag for
// led_brightness_work. Blink requests meet in led_blink_start, which offers them to the hardware
// before falling back to the timer; the timer's phases go out through led_apply_brightness too.
// All these paths share the bits in work_flags, so the order in which bits are set and tested
// matters. led_init_core has to run before any of it.
constinit DEFINE_RWSEM(leds_list_lock);
constinit LIST_HEAD(leds_list);

// Indexed by the number read from the "color" property, so the order of the entries is fixed.
// led_compose_name rejects values from LED_COLOR_ID_MAX up before it indexes.
const char *const led_color_names[LED_COLOR_ID_MAX] = {
    "white",      "red", "green",  "blue",   "amber", "violet", "yellow", "ir",
    "multicolor", "rgb", "purple", "orange", "pink",  "cyan",   "lime",
};
}

namespace
{

constexpr unsigned long DEFAULT_BLINK_MS = 500;

bool work_test(led_device *led, unsigned bit)
{
	return test_bit(bit, &led->work_flags);
}

void queue_brightness_work(led_device *led)
{
	queue_work(led->wq ? led->wq : system_percpu_wq, &led->set_brightness_work);
}

// Called from the work item only, which is why the sleeping callback may be used. With neither
// callback ret stays 0 and the call does nothing.
void led_drive_brightness(led_device *led, unsigned value)
{
	int ret = 0;
	if (led->set_brightness_now)
		led->set_brightness_now(led, value);
	else if (led->set_brightness_sleeping)
		ret = led->set_brightness_sleeping(led, value);
	if (ret == -ENOTSUPP || !ret)
		return;
	// A pluggable device may already be gone while its LED is being unregistered, so this error is
	// expected and not logged.
	if (ret == -ENODEV && (led->flags & LED_UNREGISTERING) && (led->flags & LED_HW_PLUGGABLE))
		return;
	if (led->dev)
		dev_err(led->dev, "Setting an LED's brightness failed (%d)\n", ret);
	else
		pr_err("Setting an LED's brightness failed (%d)\n", ret);
}

// The flags are handled in a fixed order: stop the blink, switch off, set the value, start a
// blink. For example, 0 and then 50 requested before the work runs leaves both the off flag and
// the value flag set, and the LED is driven to 0 and then to 50, ending at the later request.
void led_brightness_work(work_item *w)
{
	auto *led = record_of(w, led_device, set_brightness_work);
	if (test_and_clear_bit(LED_BLINK_DISABLE, &led->work_flags)) {
		led_stop_software_blink(led);
		set_bit(LED_SET_BRIGHTNESS_OFF, &led->work_flags);
	}
	if (test_and_clear_bit(LED_SET_BRIGHTNESS_OFF, &led->work_flags)) {
		led_drive_brightness(led, LED_OFF);
		/* A value stored while the blink was stopped comes after the off. */
		if (load_once(led->delayed_set_value))
			set_bit(LED_SET_BRIGHTNESS, &led->work_flags);
	}
	if (test_and_clear_bit(LED_SET_BRIGHTNESS, &led->work_flags))
		led_drive_brightness(led, load_once(led->delayed_set_value));
	if (test_and_clear_bit(LED_SET_BLINK, &led->work_flags)) {
		// Local copies, because led_blink_restart may write the delays actually used back through
		// the pointers.
		unsigned long on = led->delayed_delay_on, off = led->delayed_delay_off;
		led_blink_restart(led, &on, &off);
	}
}

// The lit level is the current brightness, else the level of an earlier blink, else the maximum. A
// zero delay means there is nothing to toggle, so the LED is set steadily off or on and the timer
// stays unarmed.
void led_set_software_blink(led_device *led, unsigned long on, unsigned long off)
{
	if (led->brightness)
		led->blink_brightness = led->brightness;
	if (!led->blink_brightness)
		led->blink_brightness = led->max_brightness;
	led->blink_delay_on = on;
	led->blink_delay_off = off;
	if (!on) {
		led_apply_brightness(led, LED_OFF);
		return;
	}
	if (!off) {
		led_apply_brightness(led, led->blink_brightness);
		return;
	}
	// Set before the timer is armed, so that led_set_brightness hands new values to the blink from
	// here on. The first toggle comes from the timer callback, so an LED that is already lit
	// starts with its dark phase.
	set_bit(LED_BLINK_SW, &led->work_flags);
	(void)mod_timer(&led->blink_timer, jiffies + 1);
}

// A zero return from hw_blink means the hardware took the blink over. One-shots bypass it because
// the timer callback has to end them. Delays of 0 and 0 become 500 and 500, also in the caller's
// variables, while 0 and 200 stay as they are and turn the LED off.
void led_blink_start(led_device *led, unsigned long *on, unsigned long *off)
{
	if (!work_test(led, LED_BLINK_ONESHOT) && led->hw_blink && !led->hw_blink(led, on, off))
		return;
	if (!*on && !*off)
		*on = *off = DEFAULT_BLINK_MS;
	led_set_software_blink(led, *on, *off);
}

// Each run switches to the other phase and arms the timer for that phase's length. With brightness
// 80, 100 ms on and 900 ms off, one run saves 80, goes dark and waits 900 ms; the next restores 80
// and waits 100 ms.
void led_blink_timer_fire(timer_list *t)
{
	auto *led = record_of(t, led_device, blink_timer);
	if (!led->blink_delay_on || !led->blink_delay_off) {
		led_apply_brightness(led, LED_OFF);
		clear_bit(LED_BLINK_SW, &led->work_flags);
		return;
	}
	if (test_and_clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags)) {
		clear_bit(LED_BLINK_SW, &led->work_flags);
		return;
	}
	unsigned brightness = led->brightness;
	unsigned long delay;
	if (!brightness) {
		// A brightness requested during the blink is taken up only at the start of a lit phase.
		// The following dark phase then saves it as the blink level.
		brightness = test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags)
				 ? led->new_blink_brightness
				 : led->blink_brightness;
		delay = led->blink_delay_on;
	} else {
		led->blink_brightness = brightness;
		brightness = LED_OFF;
		delay = led->blink_delay_off;
	}
	led_apply_brightness(led, brightness);
	// A normal one-shot ends dark, an inverted one ends lit. The timer is still armed once more
	// after the final phase begins, so that phase lasts its full delay, and
	// led_blink_oneshot_start ignores new requests while the timer is pending.
	if (work_test(led, LED_BLINK_ONESHOT)) {
		bool invert = work_test(led, LED_BLINK_INVERT);
		if (invert ? brightness != 0 : brightness == 0)
			set_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
	}
	(void)mod_timer(&led->blink_timer, jiffies + __msecs_to_jiffies(u32(delay)));
}

// A missing property is no error: the result is 0 with present false. Callers must look at present
// before using value.
int read_optional_u32(device *dev, fwnode *fw, const char *prop, u32 *value, bool *present)
{
	*present = false;
	if (!fwnode_property_present(fw, prop))
		return 0;
	int ret = fwnode_property_read_u32_array(fw, prop, value, 1);
	if (ret) {
		dev_err(dev, "Error parsing '%s' property (%d)\n", prop, ret);
		return ret;
	}
	*present = true;
	return 0;
}

// snprintf returns the length the full text needs without its terminator, so a result equal to the
// buffer size already means the text was cut.
int bounded(ssize_t n)
{
	return n < 0 || n >= ssize_t(LED_MAX_NAME_SIZE) ? -E2BIG : 0;
}

} // namespace

extern "C" {

void led_init_core(led_device *led)
{
	work_init(&led->set_brightness_work, led_brightness_work);
	timer_setup(&led->blink_timer, led_blink_timer_fire, 0);
}

void led_apply_brightness(led_device *led, unsigned value)
{
	if (value > led->max_brightness)
		value = led->max_brightness;
	// Recorded even while the LED is suspended; only the hardware access is skipped then.
	led->brightness = value;
	if (!(led->flags & LED_SUSPENDED))
		led_set_brightness_nopm(led, value);
}

void led_set_brightness_nopm(led_device *led, unsigned value)
{
	if (led->set_brightness_now) {
		led->set_brightness_now(led, value);
		return;
	}
	// Stored before the flag is set and the work queued, so that a run started by this request
	// finds the new value.
	store_once(led->delayed_set_value, value);
	if (value) {
		set_bit(LED_SET_BRIGHTNESS, &led->work_flags);
	} else {
		// An off cancels a value or blink still waiting, which the work would otherwise carry out
		// after it and light the LED again.
		clear_bit(LED_SET_BRIGHTNESS, &led->work_flags);
		clear_bit(LED_SET_BLINK, &led->work_flags);
		set_bit(LED_SET_BRIGHTNESS_OFF, &led->work_flags);
	}
	queue_brightness_work(led);
}

void led_set_brightness(led_device *led, unsigned value)
{
	if (value) {
		// While a blink stop is pending LED_BLINK_SW is still set, but the timer is about to be
		// deleted and would lose the value. It is stored for the work instead, which applies it
		// after the off.
		if (work_test(led, LED_SET_BRIGHTNESS) || work_test(led, LED_BLINK_DISABLE)) {
			store_once(led->delayed_set_value, value);
			set_bit(LED_SET_BRIGHTNESS, &led->work_flags);
			queue_brightness_work(led);
			return;
		}
		if (work_test(led, LED_BLINK_SW)) {
			led->new_blink_brightness = value;
			set_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags);
			return;
		}
	} else if (work_test(led, LED_BLINK_SW)) {
		// Zeroed so that the work does not find an older value and light the LED after the off.
		// Stopping the blink waits for the timer callback, so it is left to the work.
		store_once(led->delayed_set_value, 0u);
		set_bit(LED_BLINK_DISABLE, &led->work_flags);
		queue_brightness_work(led);
		return;
	}
	led_apply_brightness(led, value);
}

// A negative result from the driver is passed on and leaves the recorded brightness alone. Without
// a read callback the recorded value stands and 0 is returned.
int led_update_brightness(led_device *led)
{
	if (!led->read_brightness)
		return 0;
	int ret = led->read_brightness(led);
	if (ret < 0)
		return ret;
	led->brightness = unsigned(ret);
	return 0;
}

// Waits for a running timer callback, so it must not be called from that callback or from a
// context that cannot wait for it.
void led_stop_software_blink(led_device *led)
{
	(void)timer_delete_sync(&led->blink_timer);
	led->blink_delay_on = 0;
	led->blink_delay_off = 0;
	clear_bit(LED_BLINK_SW, &led->work_flags);
}

// Clears the one-shot flags as well, so a continuous blink may replace a one-shot still in
// progress.
void led_blink_restart(led_device *led, unsigned long *delay_on, unsigned long *delay_off)
{
	(void)timer_delete_sync(&led->blink_timer);
	clear_bit(LED_BLINK_SW, &led->work_flags);
	clear_bit(LED_BLINK_ONESHOT, &led->work_flags);
	clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
	led_blink_start(led, delay_on, delay_off);
}

void led_blink_request_nosleep(led_device *led, unsigned long delay_on, unsigned long delay_off)
{
	// An LED whose brightness callback may sleep can have a hw_blink that sleeps too, so the
	// request goes through the work. Only the latest pair of delays is kept.
	if (led->hw_blink && led->set_brightness_sleeping) {
		led->delayed_delay_on = delay_on;
		led->delayed_delay_off = delay_off;
		set_bit(LED_SET_BLINK, &led->work_flags);
		queue_brightness_work(led);
		return;
	}
	led_blink_restart(led, &delay_on, &delay_off);
}

void led_blink_oneshot_start(led_device *led, unsigned long *delay_on, unsigned long *delay_off,
			     int invert)
{
	if (work_test(led, LED_BLINK_ONESHOT) && timer_pending(&led->blink_timer))
		return;
	// Must be set before led_blink_start, which tests it to keep a one-shot away from hw_blink.
	set_bit(LED_BLINK_ONESHOT, &led->work_flags);
	clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
	if (invert)
		set_bit(LED_BLINK_INVERT, &led->work_flags);
	else
		clear_bit(LED_BLINK_INVERT, &led->work_flags);
	led_blink_start(led, delay_on, delay_off);
}

int led_mc_set_intensities(led_device *led, const unsigned *intensities, unsigned count,
			   unsigned brightness)
{
	// Checked before record_of, because only a multi-colour LED is embedded in a
	// led_multicolor_device.
	if (!(led->flags & LED_MULTI_COLOR)) {
		pr_err_once("error not a multi-color LED\n");
		return -EINVAL;
	}
	auto *mc = record_of(led, led_multicolor_device, led);
	if (count != mc->num_colors) {
		pr_err_once("error num_colors mismatch %u != %u\n", count, mc->num_colors);
		return -EINVAL;
	}
	for (unsigned i = 0; i < count; i++)
		mc->subled_info[i].intensity = intensities[i];
	led_set_brightness(led, brightness);
	return 0;
}

// The first source that is present wins: label, then function and colour, then the default label,
// then the firmware node's name. A name that does not fit gives -E2BIG, and no source at all gives
// -EINVAL.
int led_compose_name(device *dev, const led_naming_input *init, char *name)
{
	if (!name)
		return -EINVAL;
	fwnode *fw = init->fwnode;
	const char *label = nullptr, *function = nullptr;
	u32 color = 0, enumerator = 0;
	bool has_color = false, has_enumerator = false;
	if (fw) {
		if (fwnode_property_present(fw, "label")) {
			int ret = fwnode_property_read_string(fw, "label", &label);
			if (ret) {
				dev_err(dev, "Error parsing 'label' property (%d)\n", ret);
				label = nullptr;
			}
		} else {
			// A bad optional property is logged and then treated as absent, so naming goes on with
			// what is left.
			if (!read_optional_u32(dev, fw, "color", &color, &has_color) && has_color &&
			    color >= LED_COLOR_ID_MAX) {
				dev_err(dev, "LED color identifier out of range\n");
				has_color = false;
			}
			if (fwnode_property_present(fw, "function")) {
				int ret = fwnode_property_read_string(fw, "function", &function);
				if (ret) {
					dev_err(dev, "Error parsing 'function' property (%d)\n",
						ret);
					function = nullptr;
				} else {
					(void)read_optional_u32(dev, fw, "function-enumerator",
								&enumerator, &has_enumerator);
				}
			}
		}
	}
	const char *devicename = init->devicename;
	if (label) {
		if (devicename)
			return bounded(
			    snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, label));
		return bounded(snprintf(name, LED_MAX_NAME_SIZE, "%s", label));
	}
	if (function || has_color) {
		char part[LED_MAX_NAME_SIZE];
		const char *c = has_color ? led_color_names[color] : "";
		const char *f = function ? function : "";
		// Red with function "status" and enumerator 2 gives "red:status-2". The colon stays when
		// one part is missing: "red:" or ":status".
		int n = has_enumerator
			    ? snprintf(part, sizeof(part), "%s:%s-%d", c, f, int(enumerator))
			    : snprintf(part, sizeof(part), "%s:%s", c, f);
		if (bounded(n))
			return -E2BIG;
		if (init->devname_mandatory)
			return bounded(
			    snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, part));
		return bounded(snprintf(name, LED_MAX_NAME_SIZE, "%s", part));
	}
	if (init->default_label) {
		if (!devicename) {
			dev_err(dev, "Legacy LED naming requires devicename segment\n");
			return -EINVAL;
		}
		return bounded(
		    snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, init->default_label));
	}
	if (of_node *np = to_of_node(fw))
		return bounded(snprintf(name, LED_MAX_NAME_SIZE, "%s", np->name));
	if (fw)
		return bounded(snprintf(name, LED_MAX_NAME_SIZE, "%s", fwnode_node_name(fw)));
	return -EINVAL;
}

} // extern "C"

/* For the LED class and its drivers, which are modules. */
KERNEL_EXPORT(leds_list);
KERNEL_EXPORT(leds_list_lock);
KERNEL_EXPORT(led_color_names);
KERNEL_EXPORT(led_init_core);
KERNEL_EXPORT(led_set_brightness);
KERNEL_EXPORT(led_set_brightness_nopm);
KERNEL_EXPORT(led_apply_brightness);
KERNEL_EXPORT(led_update_brightness);
KERNEL_EXPORT(led_stop_software_blink);
KERNEL_EXPORT(led_blink_restart);
KERNEL_EXPORT(led_blink_request_nosleep);
KERNEL_EXPORT(led_blink_oneshot_start);
KERNEL_EXPORT(led_mc_set_intensities);
KERNEL_EXPORT(led_compose_name);
