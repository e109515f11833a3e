/*
 * What the input core's files share: the global lists and their mutex,
 * the change counter of /proc/bus/input, the event step the inhibit and
 * power paths run with interrupts already off, the device type's files,
 * and the multi-touch, poller and force-feedback attachments.
 */
#pragma once

#include <norva/cdev.h>
#include <norva/input.h>
#include <norva/kobject.h>
#include <norva/workqueue.h>
#include <asm/irqflags.h>

enum input_clock : unsigned { INPUT_CLOCK_REAL = 0, INPUT_CLOCK_MONO = 1, INPUT_CLOCK_BOOT = 2 };
enum input_power_step : unsigned {
	INPUT_PM_SUSPEND,
	INPUT_PM_RESUME,
	INPUT_PM_FREEZE,
	INPUT_PM_POWEROFF,
};

struct input_mt_slot_entry {
	int abs[ABS_MT_LAST - ABS_MT_FIRST + 1];
	unsigned frame;
	int key;
};

struct input_mt_state {
	int trkid;
	int num_slots;
	int slot;
	unsigned flags;
	unsigned frame;
	int *red;
	input_mt_slot_entry slots[];
};

struct input_poller {
	void (*poll)(input_dev *dev);
	int poll_interval;
	int poll_interval_max;
	int poll_interval_min;
	input_dev *input;
	delayed_work_item work;
};

/* Interrupts off for a scope: the event lock of devices and readers on this build. */
struct input_irq_guard {
	unsigned long flags;
	input_irq_guard() : flags(arch_local_irq_save()) {}
	~input_irq_guard() { arch_local_irq_restore(flags); }
	input_irq_guard(const input_irq_guard &) = delete;
	input_irq_guard &operator=(const input_irq_guard &) = delete;
};

/*
 * The part of an event or joystick handler's per-device record that the
 * two share: the handle, the open count, the readers, and the node with
 * its character device ("exist" falls at disconnect).
 */
struct input_node {
	int open;
	input_handle handle;
	list_head readers;
	mutex lock;
	device dev;
	cdev chardev;
	bool exist;
	int minor;
};

/* The node named and its minor reserved: registers handle and node; on failure both go. */
[[nodiscard]] int input_node_connect(input_node *n, input_handler *handler, input_dev *dev,
				     void *priv, const file_ops *fops, void (*release)(device *d));
/* Removes the node, calls hangup with the mutex held, closes the handle, drops the record. */
void input_node_disconnect(input_node *n, void (*hangup)(input_node *n));
/* Links a reader and counts the open; the first one opens the handle, then calls first_open. */
[[nodiscard]] int input_node_open(input_node *n, list_head *reader,
				  void (*first_open)(input_node *n));
/* Counts a close: the last one of an existing node closes the handle. */
void input_node_close(input_node *n);
/* Unlinks a reader and waits until no delivery can still see it. */
void input_node_unlink(list_head *reader);

extern mutex input_mutex;
extern unsigned input_changes;
extern waitqueue_head input_changes_wait;
extern const device_type input_dev_type;
extern const sysfs_attribute_group *const input_dev_attr_groups[];
extern const dev_pm_operations input_dev_pm_ops;

list_head *input_device_list();
list_head *input_handler_list();
int input_defuzz(int value, int old, int fuzz);
bool input_release_keys(input_dev *dev);
void input_handle_event_locked(input_dev *dev, unsigned type, unsigned code, int value);
void input_power_hook(input_dev *dev, input_power_step step);
int input_dev_uevent(const device *dev, uevent_environment *env);

extern const sysfs_attribute_group input_poller_group;

extern "C" {
void input_mt_end_all(input_dev *dev);
void input_poller_finalize(input_poller *poller);
void input_poller_queue(input_poller *poller);
void input_poller_start(input_poller *poller);
void input_poller_stop(input_poller *poller);
}
