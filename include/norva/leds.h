/*
 * LEDs and LED triggers. An LED (led_device) is made and registered by
 * the LED class, a loadable module outside the image, which puts it on
 * leds_list and calls the core below; a trigger is a named source of
 * brightness or blinking (the keyboard's lock states, say) that drives
 * every LED attached to it. Brightness, trigger events and blinks never
 * sleep: whatever may sleep is handed to the LED's work item.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/sysfs.h>
#include <norva/timer_list.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct device;
struct file;
struct fwnode;
struct kobject;
struct led_trigger;

constexpr unsigned LED_OFF = 0, LED_ON = 1, LED_HALF = 127, LED_FULL = 255;
/* The longest composed LED name, its terminating zero included. */
constexpr unsigned LED_MAX_NAME_SIZE = 64;

/* Bits of led_device::flags. */
enum led_flag : u32 {
	LED_SUSPENDED = 0x1,
	LED_UNREGISTERING = 0x2,
	LED_SYSFS_DISABLE = 0x20000,
	LED_HW_PLUGGABLE = 0x80000,
	LED_INIT_DEFAULT_TRIGGER = 0x800000,
	LED_MULTI_COLOR = 0x2000000,
};

/* Bit numbers of led_device::work_flags. */
enum led_work_bit : unsigned {
	LED_BLINK_SW = 0,
	LED_BLINK_ONESHOT = 1,
	LED_BLINK_ONESHOT_STOP = 2,
	LED_BLINK_INVERT = 3,
	LED_BLINK_BRIGHTNESS_CHANGE = 4,
	LED_BLINK_DISABLE = 5,
	LED_SET_BRIGHTNESS_OFF = 6,
	LED_SET_BRIGHTNESS = 7,
	LED_SET_BLINK = 8,
};

/* Colour ids (index into led_color_names). */
constexpr unsigned LED_COLOR_ID_MAX = 15;

struct led_device {
	const char *name;
	unsigned brightness;
	unsigned max_brightness;
	unsigned color;
	u32 flags;
	unsigned long work_flags;

	/* Must not sleep. */
	void (*set_brightness_now)(led_device *led, unsigned brightness);
	/* May sleep: 0 or a negative error. */
	int (*set_brightness_sleeping)(led_device *led, unsigned brightness);
	int (*read_brightness)(led_device *led);
	/* 0 when the hardware blinks (it may adjust the delays). */
	int (*hw_blink)(led_device *led, unsigned long *delay_on, unsigned long *delay_off);

	device *dev;
	list_head node; /* on leds_list */
	const char *default_trigger;

	unsigned long blink_delay_on, blink_delay_off;
	timer_list blink_timer;
	unsigned blink_brightness;
	unsigned new_blink_brightness;

	workqueue *wq;
	work_item set_brightness_work;
	unsigned delayed_set_value;
	unsigned long delayed_delay_on, delayed_delay_off;

	rwsem trigger_lock;
	led_trigger *trigger;
	list_head trig_list; /* on the trigger's LED list */
	void *trigger_data;
	bool activated;
	const void *trigger_type; /* triggers with a tag serve LEDs of the same tag only */

	mutex led_access;
};

/* A multi-colour LED: the LED, then its colours. */
struct led_subled {
	unsigned color_index;
	unsigned brightness;
	unsigned intensity;
	unsigned channel;
};

struct led_multicolor_device {
	led_device led;
	unsigned num_colors;
	led_subled *subled_info;
};

struct led_trigger {
	const char *name;
	int (*activate)(led_device *led);
	void (*deactivate)(led_device *led);
	unsigned brightness; /* the last value sent by led_trigger_event */
	const void *trigger_type;
	spinlock leddev_list_lock;
	list_head led_cdevs; /* attached LEDs, read under RCU */
	list_head next_trig;
	const sysfs_attribute_group *const *groups;
};

/* The argument of name composition. */
struct led_naming_input {
	fwnode *fwnode;
	const char *default_label;
	const char *devicename;
	bool devname_mandatory;
};

extern "C" {
extern rwsem leds_list_lock;
extern list_head leds_list;
extern const char *const led_color_names[LED_COLOR_ID_MAX];

/* Brightness and blinking (never sleeping, unless said). */
void led_init_core(led_device *led);
void led_set_brightness(led_device *led, unsigned value);
void led_set_brightness_nopm(led_device *led, unsigned value);
void led_apply_brightness(led_device *led, unsigned value);
[[nodiscard]] int led_update_brightness(led_device *led);
void led_stop_software_blink(led_device *led);
/* May sleep. */
void led_blink_restart(led_device *led, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_request_nosleep(led_device *led, unsigned long delay_on, unsigned long delay_off);
void led_blink_oneshot_start(led_device *led, unsigned long *delay_on, unsigned long *delay_off,
			     int invert);
[[nodiscard]] int led_mc_set_intensities(led_device *led, const unsigned *intensities,
					 unsigned count, unsigned brightness);
[[nodiscard]] int led_compose_name(device *dev, const led_naming_input *init, char *name);

/* Triggers (none given: nothing is done). */
[[nodiscard]] int led_trigger_register(led_trigger *trigger);
void led_trigger_unregister(led_trigger *trigger);
[[nodiscard]] int devm_led_trigger_register(device *dev, led_trigger *trigger);
void led_trigger_register_simple(const char *name, led_trigger **trigger);
void led_trigger_unregister_simple(led_trigger *trigger);
void led_trigger_event(led_trigger *trigger, unsigned brightness);
void led_trigger_blink(led_trigger *trigger, unsigned long delay_on, unsigned long delay_off);
void led_trigger_blink_oneshot(led_trigger *trigger, unsigned long delay_on,
			       unsigned long delay_off, int invert);
void led_trigger_mc_event(led_trigger *trigger, const unsigned *intensities, unsigned count,
			  unsigned brightness);
/* The caller holds the LED's trigger lock for writing. */
[[nodiscard]] int led_trigger_set(led_device *led, led_trigger *trigger);
void led_trigger_remove(led_device *led);
void led_trigger_set_default(led_device *led);
bool led_trigger_is_hw_controlled(led_device *led);
void led_trigger_remove_hw_control(led_device *led);
/* The "trigger" attribute of an LED (a byte-range file). */
ssize_t led_trigger_read(file *f, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
			 loff_t pos, size_t count);
ssize_t led_trigger_write(file *f, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
			  loff_t pos, size_t count);
}
