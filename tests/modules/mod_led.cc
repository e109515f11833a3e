/*
 * Test module "led": one LED made the way the LED class makes its LEDs
 * (put on leds_list under its lock, default trigger "kbd-capslock"), then
 * driven through the core's exported calls. Its initialisation checks the
 * "trigger" attribute's text and writes, software blinking (0/0 at 500 ms
 * on and off, stopped by brightness 0; an off delay of 0 just lights it)
 * and an inverted one-shot of a lit LED, prints "led: N checks, M failed"
 * and fails the load with -EINVAL when a check failed. It ends with the
 * default trigger attached again; "level" shows the brightness the LED was
 * last driven to, so that a program can watch the trigger drive it.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/leds.h>
#include <norva/list.h>
#include <norva/module_def.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/string.h>
#include <norva/timer.h>

namespace
{
int level = -1;
} // namespace
MODULE_PARAM(level, int, 0444);

namespace
{

/* The LED, and the device its attribute calls find it through (never registered). */
led_device led;
device led_dev;

/* The last levels driven, oldest first. */
constexpr unsigned HISTORY = 16;
unsigned history[HISTORY];
unsigned driven;

int checks, failed;

void check_at(bool ok, int line)
{
	checks++;
	if (!ok) {
		failed++;
		pr_err("led: check failed at line %d\n", line);
	}
}
#define LED_CHECK(cond) check_at((cond), __LINE__)

void drive(led_device *, unsigned value)
{
	level = int(value);
	history[driven % HISTORY] = value;
	driven++;
}

unsigned last(unsigned back)
{
	return history[(driven - 1 - back) % HISTORY];
}

bool starts_with(const char *text, const char *prefix)
{
	for (; *prefix; prefix++, text++)
		if (*text != *prefix)
			return false;
	return true;
}

bool contains(const char *text, const char *part)
{
	for (; *text; text++)
		if (starts_with(text, part))
			return true;
	return false;
}

/* The "trigger" attribute as the class would serve it. */
const char *trigger_text()
{
	static char text[1024];
	ssize_t n = led_trigger_read(nullptr, &led_dev.object, nullptr, text, 0, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	return text;
}

ssize_t trigger_write(const char *text)
{
	static char buf[64];
	size_t n = 0;
	for (; text[n] && n < sizeof(buf); n++)
		buf[n] = text[n];
	return led_trigger_write(nullptr, &led_dev.object, nullptr, buf, 0, n);
}

void attribute_checks()
{
	LED_CHECK(led.trigger && !strcmp(led.trigger->name, "kbd-capslock"));
	const char *text = trigger_text();
	LED_CHECK(starts_with(text, "none default "));
	LED_CHECK(contains(text, " [kbd-capslock] ") && contains(text, " kbd-numlock "));
	LED_CHECK(text[0] && contains(text, "\n") && !contains(text, "\n\n"));

	LED_CHECK(trigger_write("none\n") == 5);
	LED_CHECK(!led.trigger && level == 0);
	LED_CHECK(starts_with(trigger_text(), "[none] default "));
	LED_CHECK(trigger_write("no-such-trigger") == -EINVAL);
	led.flags |= LED_SYSFS_DISABLE;
	LED_CHECK(trigger_write("kbd-numlock") == -EBUSY);
	led.flags &= ~LED_SYSFS_DISABLE;
	LED_CHECK(trigger_write("kbd-numlock") == 11);
	LED_CHECK(led.trigger && !strcmp(led.trigger->name, "kbd-numlock"));
	LED_CHECK(trigger_write("none") == 4 && !led.trigger);
}

void blink_checks()
{
	/* 0/0 blinks at 1 Hz: lit at once, off at 500 ms, lit again at 1000 ms. */
	unsigned before = driven;
	led_blink_request_nosleep(&led, 0, 0);
	LED_CHECK(led.blink_delay_on == 500 && led.blink_delay_off == 500);
	msleep(1250);
	LED_CHECK(driven - before == 3 && last(0) == LED_FULL && last(1) == 0);
	/* Brightness 0 while blinking stops it through the work item. */
	led_set_brightness(&led, 0);
	msleep(50);
	LED_CHECK(!(led.work_flags & (1ul << LED_BLINK_SW)) && level == 0);
	before = driven;
	msleep(600);
	LED_CHECK(driven == before);

	/* No off phase: the LED just stays at the blink brightness. */
	led_blink_request_nosleep(&led, 100, 0);
	LED_CHECK(level == int(LED_FULL) && !(led.work_flags & (1ul << LED_BLINK_SW)));
	led_set_brightness(&led, 0);
	LED_CHECK(level == 0);

	/* An inverted one-shot of a lit LED: off, then on, then it stops. */
	led_set_brightness(&led, LED_FULL);
	unsigned long on = 50, off = 50;
	before = driven;
	led_blink_oneshot_start(&led, &on, &off, 1);
	msleep(400);
	LED_CHECK(driven - before == 2 && last(1) == 0 && last(0) == LED_FULL);
	LED_CHECK(!(led.work_flags & (1ul << LED_BLINK_SW)));
	led_set_brightness(&led, 0);
}

int led_init(void)
{
	led.name = "test:green:status";
	led.max_brightness = LED_FULL;
	led.color = 2;
	led.set_brightness_now = drive;
	led.default_trigger = "kbd-capslock";
	INIT_LIST_HEAD(&led.node);
	INIT_LIST_HEAD(&led.trig_list);
	dev_set_drvdata(&led_dev, &led);
	led_init_core(&led);
	down_write(&leds_list_lock);
	list_add_tail(&led.node, &leds_list);
	up_write(&leds_list_lock);
	led_trigger_set_default(&led);

	attribute_checks();
	blink_checks();
	LED_CHECK(trigger_write("default\n") == 8);
	LED_CHECK(led.trigger && !strcmp(led.trigger->name, "kbd-capslock"));
	pr_info("led: %d checks, %d failed\n", checks, failed);
	if (!failed)
		return 0;
	led_trigger_remove(&led);
	down_write(&leds_list_lock);
	list_del(&led.node);
	up_write(&leds_list_lock);
	return -EINVAL;
}

void led_exit(void)
{
	led_trigger_remove(&led);
	led_stop_software_blink(&led);
	down_write(&leds_list_lock);
	list_del(&led.node);
	up_write(&leds_list_lock);
}

} // namespace

MODULE_DEFINE(led, led_init, led_exit);
