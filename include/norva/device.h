/*
 * The device core: the device record embedded in every modelled piece of
 * hardware or software, its lifecycle (initialise, add, delete, release),
 * the kinds of device, buses and drivers, classes, attribute files and
 * events, device messages and the searches over the device hierarchy.
 */
#pragma once

#include <norva/completion.h>
#include <norva/hrtimer.h>
#include <norva/dev_number.h>
#include <norva/devres.h>
#include <norva/klist.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/pm_runtime.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <stdarg.h>

/* Names alone are enough here, because the declarations below use these types through pointers.
   The ones this header defines itself, such as device, driver, bus_type and device_class, are
   named early because their callbacks refer to one another in a circle. */
struct dma_range_entry;
struct of_match_entry;
struct of_node;
struct fwnode;
struct module;
struct device;
struct driver;
struct bus_type;
struct device_class;
struct wakeup_tracker;
struct device_qos;
struct wake_irq_record;
struct device_link;

/* The probe-deferral answer: not now, try again later. */
#ifndef EPROBE_DEFER
#define EPROBE_DEFER 517
#endif

/* The power-management callbacks of a driver, bus, class, type or domain (23 slots). */
struct dev_pm_operations {
	int (*prepare)(device *dev);
	/* The one slot of the table without a result: by the time it runs there is no way to report a
	   failure, while the other 22 slots can return an error. */
	void (*complete)(device *dev);
	int (*suspend)(device *dev);
	int (*resume)(device *dev);
	int (*freeze)(device *dev);
	int (*thaw)(device *dev);
	int (*poweroff)(device *dev);
	int (*restore)(device *dev);
	int (*suspend_late)(device *dev);
	int (*resume_early)(device *dev);
	int (*freeze_late)(device *dev);
	int (*thaw_early)(device *dev);
	int (*poweroff_late)(device *dev);
	int (*restore_early)(device *dev);
	int (*suspend_noirq)(device *dev);
	int (*resume_noirq)(device *dev);
	int (*freeze_noirq)(device *dev);
	int (*thaw_noirq)(device *dev);
	int (*poweroff_noirq)(device *dev);
	int (*restore_noirq)(device *dev);
	int (*runtime_suspend)(device *dev);
	int (*runtime_resume)(device *dev);
	int (*runtime_idle)(device *dev);
};

/* A power domain; none is ever provided in this system. */
struct pm_domain_record {
	/* The table is held by value and can be written at run time. Types, classes, buses and drivers
	   instead point to a constant table that many devices share. */
	dev_pm_operations ops;
	int (*start)(device *dev);
	void (*detach)(device *dev, bool power_off);
	int (*activate)(device *dev);
	void (*sync)(device *dev);
	void (*dismiss)(device *dev);
};

/* The power bookkeeping of a device (runtime fields under the power lock). */
struct device_power {
	u32 reserved[2];
	/* A plain word in which each flag is one mask. Setting a flag rewrites the whole word, so two
	   writers without a common lock could lose each other's bit. */
	u32 flags;           /* wake_capable ... stay_suspended, from bit 31 down */
	u32 driver_pm_flags; /* set by the driver */
	list_head sleep_link;
	completion sleep_done;
	wakeup_tracker *wakeup;
	u8 async_started;
	u8 sleep_flags; /* wakeup_below ... resume_skippable, from bit 7 down */
	hrtimer autosuspend_timer;
	/* A 64-bit value, which a 32-bit processor may read in two halves, so reading it outside the
	   lock that covers its writers can yield a mix of old and new. */
	u64 autosuspend_timer_expiry;
	work_item request_work;
	waitqueue_head wait_queue;
	wake_irq_record *wake_irq;
	u32 usage_refs;
	u32 active_children;
	/* Three bits hold a count from 0 to 7. One step is 1 << 29 (0x20000000), so a count of 2 is
	   stored as 0x40000000 and read back with >> 29. An eighth step would carry out of the word
	   and leave the count at 0. */
	u32 runtime_flags; /* disable_count in the top 3 bits */
	u32 supplier_links;
	u32 pending_request;
	s32 runtime_status;
	s32 status_while_disabled;
	s32 runtime_failure;
	/* Milliseconds, while last_busy_ns is in nanoseconds. Widen to 64 bits before multiplying by
	   1000000: 2000 ms gives 2000000000, which still fits in an s32, but 3000 ms would overflow
	   it. */
	s32 autosuspend_delay_ms;
	u64 last_busy_ns;
	u64 runtime_active_time;
	u64 runtime_suspended_time;
	u64 accounting_stamp_ns;
	void *subsys_data;
	void (*latency_tolerance_hook)(device *dev, s32 value);
	device_qos *qos_record;
	u8 domain_detach_power_off;
};

/* Power flag bits, from the most significant. */
constexpr u32 DEV_PM_WAKE_CAPABLE = 1u << 31;
/* These are masks for device_power.flags, ready for & and |. They must not go to dev_flag_test and
   its companions, which expect a bit number and act on a different word. */
constexpr u32 DEV_PM_ASYNC_ALLOWED = 1u << 30;
constexpr u32 DEV_PM_ON_SLEEP_LIST = 1u << 29;
constexpr u32 DEV_PM_PREPARED = 1u << 28;
constexpr u32 DEV_PM_SLEEP_SUSPENDED = 1u << 27;
constexpr u32 DEV_PM_NOIRQ_SUSPENDED = 1u << 26;
constexpr u32 DEV_PM_LATE_SUSPENDED = 1u << 25;
constexpr u32 DEV_PM_EXCLUDED = 1u << 24;
constexpr u32 DEV_PM_EARLY_DONE = 1u << 23;
/* The lowest named bit of the word: the ten flags fill bits 31 to 22, together 0xffc00000. A new
   flag must also stay clear of these. */
constexpr u32 DEV_PM_STAY_SUSPENDED = 1u << 22;
/* Sleep flag bits, from the most significant. */
constexpr u8 DEV_PM_WAKEUP_BELOW = 0x80;
/* Masks for the one-byte sleep_flags, not for flags. The two sets do not mix: DEV_PM_WAKE_CAPABLE
   stored into this byte would be cut to 0. The six masks together make 0xfc. */
constexpr u8 DEV_PM_SYSCORE_MANAGED = 0x40;
constexpr u8 DEV_PM_NO_SLEEP_CALLBACKS = 0x20;
constexpr u8 DEV_PM_SMART_SUSPEND_ON = 0x10;
constexpr u8 DEV_PM_RESUME_REQUIRED = 0x08;
constexpr u8 DEV_PM_RESUME_SKIPPABLE = 0x04;

/* A kind of device: its name, files, events, node naming, release and power table. */
struct device_type {
	const char *name;
	const sysfs_attribute_group *const *groups;
	int (*uevent)(const device *dev, uevent_environment *env);
	char *(*devnode)(const device *dev, u16 *mode, u32 *uid, u32 *gid);
	/* One of three places that can hold a release function, next to the device's own release and
	   its class's dev_release. A change to how a device's memory is freed has to consider all
	   three. */
	void (*release)(device *dev);
	const dev_pm_operations *pm;
	u8 lock_parent; /* binding also holds the parent's device lock */
};

/* The bookkeeping a device gets when it is added. */
struct device_core_part {
	klist children;
	/* Each member can be on one list at a time, so four separate members let a device stand on the
	   lists of its parent, driver, bus and class at once. Leaving one list does not disturb the
	   others. */
	klist_member parent_node;
	klist_member driver_node;
	klist_member bus_node;
	klist_member class_node;
	list_head deferred_probe;
	driver *async_driver;
	/* Replaced through deferred_probe_reason_set, which takes over allocated text. Storing a
	   string literal here would break the later release of the old text. */
	char *deferral_reason;
	/* The way back to the device. A list walk arrives at a member inside this record, from which
	   only the record itself can be computed, because the device lies in separate memory. */
	device *dev;
	u8 flags; /* DEVICE_DEAD */
};

/* A mask for the flags byte of device_core_part, not a bit of device.flags. The mark therefore
   exists only while the device has its core record. */
constexpr u8 DEVICE_DEAD = 0x80;

/* Bits of the device's flag word. */
constexpr unsigned DEV_FLAG_READY_TO_PROBE = 0;
/* These are bit numbers, not masks: the dev_flag functions do the shift themselves.
   DEV_FLAG_CAN_MATCH is 1 and selects the mask 1ul << 1, which is 2; passing 2 would reach a
   different bit. */
constexpr unsigned DEV_FLAG_CAN_MATCH = 1;
constexpr unsigned DEV_FLAG_DMA_SKIP_SYNC = 3;
constexpr unsigned DEV_FLAG_STATE_SYNCED = 5;
constexpr unsigned DEV_FLAG_DMA_COHERENT = 6;
constexpr unsigned DEV_FLAG_OF_NODE_REUSED = 7;
constexpr unsigned DEV_FLAG_OFFLINE_DISABLED = 8;
/* The highest number in use, with mask 0x200. Any further number must stay below the width of
   unsigned long, since a larger shift is undefined. */
constexpr unsigned DEV_FLAG_OFFLINE = 9;

/* Binding states of a device's links. */
constexpr u32 DL_DEV_NO_DRIVER = 0;
constexpr u32 DL_DEV_PROBING = 1;
constexpr u32 DL_DEV_DRIVER_BOUND = 2;
constexpr u32 DL_DEV_UNBINDING = 3;

/* The removable state. */
constexpr u32 DEVICE_REMOVABLE_NOT_SUPPORTED = 0;
constexpr u32 DEVICE_REMOVABLE_UNKNOWN = 1;
/* Non-zero although the device cannot be removed, so a plain truth test of the field would be
   wrong. Compare with DEVICE_REMOVABLE instead. */
constexpr u32 DEVICE_FIXED = 2;
constexpr u32 DEVICE_REMOVABLE = 3;

/* The record is reference-counted through its embedded kobject, so its memory must last until the
   final put_device has led to the release function. Deleting a device from the system does not by
   itself end the record's life, as others may still hold references. */
struct device {
	kobject object;
	device *parent;
	/* A pointer rather than an embedded record, so the bookkeeping stays writable through a const
	   device. That is how deferred_probe_reason_set can change the reason while taking a const
	   pointer. */
	device_core_part *core;
	/* While this is set, dev_name returns it and ignores the kobject's name, so a renamed device
	   would still show the old name. It has to be null for the kobject's name to count. */
	const char *init_name;
	const device_type *type;
	const bus_type *bus;
	struct driver *driver;
	void *platform_data;
	void *driver_data;
	const char *driver_override;
	mutex lock;
	list_head supplier_links;
	list_head consumer_links;
	list_head deferred_sync;
	/* One of the DL_DEV_ states. The field is a bare u32, so the compiler does not catch a value
	   from another group of constants. A zero-filled device starts as DL_DEV_NO_DRIVER. */
	u32 links_status;
	device_power power;
	pm_domain_record *pm_domain;
	/* Points to storage outside this field, which must stay valid as long as the device uses it,
	   and it can be null. The coherent mask below is held by value and has neither concern. */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_limit;
	const dma_range_entry *dma_range_map; /* owned by the device */
	list_head dma_pools;
	void *coherent_area;
	void *contiguous_area;
	u32 dma_offset;
	of_node *of_node;
	struct fwnode *fwnode;
	dev_number devt;
	u32 id;
	list_head devres_head; /* managed resources, oldest first; released newest first */
	const device_class *cls;
	const sysfs_attribute_group *const *groups;
	void (*release)(device *dev);
	void *physical_location;
	u32 removable;
	/* Change this word through dev_flag_set and dev_flag_clear. A plain |= or &= is a separate
	   read and write and could undo a bit that another processor sets in between. */
	unsigned long flags;
};

/* A device attribute file. */
struct device_attr_file {
	/* Embedded so that code holding only the generic attribute can step back to this record and
	   reach show and store, in the same way as kobj_to_dev does for devices. */
	sysfs_attribute attr;
	/* The buffer arrives without a size, so an implementation must keep to the limit set by the
	   sysfs layer. The store function, by contrast, is told how many bytes it may read. */
	ssize_t (*show)(device *dev, device_attr_file *attr, char *buf);
	ssize_t (*store)(device *dev, device_attr_file *attr, const char *buf, size_t count);
};

/* Events a bus's listeners receive with the device. */
enum bus_event : unsigned long {
	/* Numbering starts at 1 and runs on to 8 for BUS_EVENT_DRIVER_NOT_BOUND. An event inserted in
	   the middle would renumber all that follow it, so add new ones at the end. */
	BUS_EVENT_ADD_DEVICE = 1,
	BUS_EVENT_DEL_DEVICE,
	BUS_EVENT_REMOVED_DEVICE,
	BUS_EVENT_BIND_DRIVER,
	BUS_EVENT_BOUND_DRIVER,
	BUS_EVENT_UNBIND_DRIVER,
	BUS_EVENT_UNBOUND_DRIVER,
	BUS_EVENT_DRIVER_NOT_BOUND,
};

/* A kind of connection; declared constant by its owner. */
struct bus_type {
	/* A bus_type is constant, so all that changes at run time, such as locks, lists and the
	   autoprobe switch, is kept in a separate bus_registration that is looked up from this
	   record's address. */
	const char *name;
	const char *dev_name;
	const sysfs_attribute_group *const *bus_groups;
	const sysfs_attribute_group *const *dev_groups;
	const sysfs_attribute_group *const *drv_groups;
	int (*match)(device *dev, const struct driver *drv);
	int (*uevent)(const device *dev, uevent_environment *env);
	int (*probe)(device *dev);
	void (*sync_state)(device *dev);
	void (*remove)(device *dev);
	void (*shutdown)(device *dev);
	/* A placeholder for slot 11, counting from name as slot 0. It and reserved16 keep the later
	   members at their positions, so removing either would shift every slot behind it. */
	void *reserved11;
	int (*online)(device *dev);
	int (*offline)(device *dev);
	int (*suspend)(device *dev, u32 message);
	int (*resume)(device *dev);
	void *reserved16;
	int (*dma_configure)(device *dev);
	void (*dma_cleanup)(device *dev);
	const dev_pm_operations *pm;
	u8 driver_override;
};

struct driver_registration;

/* A driver of one bus. */
struct driver {
	const char *name;
	const bus_type *bus;
	module *owner;
	const char *mod_name;
	u8 suppress_bind_attrs;
	u8 probe_type; /* 0 default, 1 prefer asynchronous, 2 force synchronous */
	/* No length is stored beside the table, so its end has to be recognisable from the entries
	   themselves; a table without a closing entry would be read past its end. */
	const of_match_entry *of_match_table;
	const void *acpi_match_table;
	int (*probe)(device *dev);
	void (*sync_state)(device *dev);
	void (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*suspend)(device *dev, u32 message);
	int (*resume)(device *dev);
	const sysfs_attribute_group *const *groups;
	const sysfs_attribute_group *const *dev_groups;
	const dev_pm_operations *pm;
	void (*coredump)(device *dev);
	/* The counted, changing part of a registered driver. Its driver field points back here, so the
	   two records must be linked and unlinked together. */
	driver_registration *reg;
	void (*post_unbind)(device *dev);
};

/* A registered bus. */
struct bus_registration {
	kset subsys;
	kset *devices_set;
	list_head interfaces;
	mutex lock;
	kset *drivers_set;
	/* Both lists are walked through klist iterators, which hold a reference on the current node,
	   so an entry can be removed during a walk without breaking it. */
	klist device_list;
	klist driver_list;
	notifier_chain_blocking notifier;
	/* The switch is the value 0x80, not 1. Test it with that mask; storing a plain true would set
	   the lowest bit and leave the switch off. */
	u8 autoprobe; /* most significant bit */
	const bus_type *bus;
	device *dev_root;
	kset glue_dirs;
	const device_class *cls;
};

/* A bus attribute file, in /sys/bus/<bus>. */
struct bus_attr_file {
	sysfs_attribute attr;
	/* Unlike the device and class versions, this callback is not given the attribute. A function
	   shared by several bus files could not tell which one is being read; driver_attr_file has the
	   same limit. */
	ssize_t (*show)(const bus_type *bus, char *buf);
	ssize_t (*store)(const bus_type *bus, const char *buf, size_t count);
};

/* A driver attribute file, in /sys/bus/<bus>/drivers/<driver>. */
struct driver_attr_file {
	sysfs_attribute attr;
	ssize_t (*show)(struct driver *drv, char *buf);
	ssize_t (*store)(struct driver *drv, const char *buf, size_t count);
};

struct driver_registration {
	kobject object;
	klist device_list;
	klist_member bus_node;
	kobject *module_object;
	struct driver *driver;
};

struct bus_interface {
	const char *name;
	const bus_type *bus;
	list_head node;
	/* The interface is passed along with the device, so one function can serve several interfaces
	   and find its own data around the intf it receives. */
	int (*add_dev)(device *dev, bus_interface *intf);
	void (*remove_dev)(device *dev, bus_interface *intf);
};

/* A class of devices, shown as /sys/class/<name>. */
struct device_class {
	const char *name;
	const sysfs_attribute_group *const *class_groups;
	const sysfs_attribute_group *const *dev_groups;
	int (*dev_uevent)(const device *dev, uevent_environment *env);
	/* Can change only the node's mode. The callback of the same name in device_type also receives
	   the owner's uid and gid; a class sets ownership through get_ownership instead. */
	char *(*devnode)(const device *dev, u16 *mode);
	void (*class_release)(const device_class *cls);
	void (*dev_release)(device *dev);
	int (*shutdown_pre)(device *dev);
	const kobject_namespace_type_ops *ns_type;
	const void *(*namespace_of)(const device *dev);
	void (*get_ownership)(const device *dev, u32 *uid, u32 *gid);
	const dev_pm_operations *pm;
};

/* The changing half of a class, kept apart because device_class is constant, just as
   bus_registration is for a bus. The cls field leads back to the constant half. */
struct class_private {
	kset subsys;
	list_head interfaces;
	mutex lock;
	klist devices;
	const device_class *cls;
	kset glue_dirs;
};

struct class_attr_file {
	sysfs_attribute attr;
	ssize_t (*show)(const device_class *cls, const class_attr_file *attr, char *buf);
	ssize_t (*store)(const device_class *cls, const class_attr_file *attr, const char *buf,
			 size_t count);
};

/* The state of one walk: initialise it, take devices with class_dev_iter_next_device, then call
   class_dev_iter_finish. The last call is needed after an early exit too, because the klist
   iterator inside still holds its current node. */
struct class_dev_iter {
	klist_iterator ki;
	const device_type *type;
	class_private *sp;
};

struct class_interface {
	list_head node;
	const device_class *cls;
	/* Receives only the device, not the interface as in bus_interface, so a function shared by
	   several class interfaces cannot tell which of them it is called for. */
	int (*add_dev)(device *dev);
	void (*remove_dev)(device *dev);
};

/* The tags of a device message. */
struct dev_log_tags {
	/* With a terminator this holds 15 characters, and the device tag 47. Longer text has to be
	   cut, so two different devices can end up with the same tag. */
	char subsystem[16];
	char device[48];
};

/* init_name wins when it is set, otherwise the kobject's name is used. The result points into
   storage that belongs to the device or its creator: do not free it, and do not keep it across a
   rename or the device's release. */
static inline const char *dev_name(const device *dev)
{
	return dev->init_name ? dev->init_name : kobject_name(&dev->object);
}
static inline void *dev_get_drvdata(const device *dev)
{
	return dev->driver_data;
}
/* A plain store without a lock or memory ordering. Fill in the data before storing the pointer,
   and make sure by other means that no one can read it too early. No ownership passes to the
   device. */
static inline void dev_set_drvdata(device *dev, void *data)
{
	dev->driver_data = data;
}
/* Valid only for a kobject that is the object member of a device. Drivers, buses and plain
   directories have kobjects of the same type, and for those the computed address would be
   meaningless. */
static inline device *kobj_to_dev(kobject *kobj)
{
	return record_of(kobj, device, object);
}
/* A momentary answer read without a lock: the device can be removed right after the test. Hold the
   device lock or another guard if the result must stay true. */
static inline bool device_is_registered(const device *dev)
{
	return dev->object.state & KOBJ_IN_SYSFS;
}
/* Shifts the wanted bit to the bottom and masks off the rest. With flags 0x22, bit 5 gives 0x22 >>
   5 = 1, so true; bit 3 gives 4, whose lowest bit is 0, so false. */
static inline bool dev_flag_test(const device *dev, unsigned bit)
{
	return (__atomic_load_n(&dev->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
/* One indivisible step, so bits set at the same moment by others survive: 0x02 with bit 6 becomes
   0x42. The relaxed order promises nothing about other memory, so the flag alone must not announce
   that other data is ready. */
static inline void dev_flag_set(device *dev, unsigned bit)
{
	__atomic_fetch_or(&dev->flags, 1ul << bit, __ATOMIC_RELAXED);
}
/* The inverted mask keeps every other bit: 0x42 with bit 6 becomes 0x02. Clearing a bit that is
   already 0 changes nothing. */
static inline void dev_flag_clear(device *dev, unsigned bit)
{
	__atomic_fetch_and(&dev->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
/* The lock is still held on return, which the compiler's thread-safety analysis would report as a
   missing unlock, so it is turned off for this function. Taking a mutex can sleep, so do not call
   this in interrupt context or with a spin lock held. */
static inline void device_lock(device *dev) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&dev->lock);
}
static inline void device_unlock(device *dev) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&dev->lock);
}

extern "C" {
/* The sets made at start-up. */
extern kset *devices_kset;
extern kobject *dev_kobj;
extern kobject *sysfs_dev_block_kobj;
extern kobject *sysfs_dev_char_kobj;
extern kset *bus_kset;
extern kset *system_kset;
extern kset *class_kset;

/* Start-up steps of the device core, the buses and the classes: 0 or -ENOMEM. */
[[nodiscard]] int devices_init(void);
[[nodiscard]] int buses_init(void);
[[nodiscard]] int classes_init(void);

/* Lifecycle. */
void device_initialize(device *dev);
[[nodiscard]] __printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);
device *get_device(device *dev);
/* May drop the last reference and so run the release function. Do not touch the device afterwards
   unless another reference is held. */
void put_device(device *dev);
[[nodiscard]] int device_add(device *dev);
[[nodiscard]] int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
void device_set_node(device *dev, fwnode *node);
void device_reuse_of_node(device *dev, const device *other);
void device_set_secondary_fwnode(device *dev, fwnode *node);
void device_set_primary_fwnode(device *dev, fwnode *node);
bool device_is_dead(const device *dev);

/* Attribute files. */
[[nodiscard]] int device_create_file(device *dev, const device_attr_file *attr);
void device_remove_file(device *dev, const device_attr_file *attr);
[[nodiscard]] int device_add_bin_file(device *dev, const sysfs_bin_attribute *attr);
void device_del_bin_file(device *dev, const sysfs_bin_attribute *attr);
[[nodiscard]] int device_add_groups(device *dev, const sysfs_attribute_group *const *groups);
void device_del_groups(device *dev, const sysfs_attribute_group *const *groups);
[[nodiscard]] int device_set_offline(device *dev);
[[nodiscard]] int device_set_online(device *dev);
[[nodiscard]] int device_set_owner(device *dev, u32 uid, u32 gid);
const char *device_devnode_name(const device *dev, u16 *mode, u32 *uid, u32 *gid, char **tmp);
int device_event_vars(const device *dev, uevent_environment *env);
extern const sysfs_show_store_ops dev_sysfs_ops;

/* Messages. */
const char *dev_driver_string(const device *dev);
const char *device_subsys_name(const device *dev);
__printf(3, 4) void _dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_alert_print(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_crit_print(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_notice_print(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const device *dev, const char *fmt, ...);
__printf(3, 4) int dev_emit(int level, const device *dev, const char *fmt, ...);
/* The 0 in the attribute says that the arguments come as a va_list, so the compiler can check the
   format text but not the argument types. class_device_create_va is marked in the same way. */
__printf(3, 0) int dev_vemit(int level, const device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_err_probe(const device *dev, int err, const char *fmt, ...);
void dev_log_tags_fill(const device *dev, dev_log_tags *tags);

/* Lookup, renaming, moving, shutdown. */
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_backwards(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, const void *data,
			  int (*match)(device *dev, const void *data));
/* This and the four matchers below have the signature that device_find_child, bus_find_device and
   class_find_device expect, so they can be passed directly. The untyped second argument hides
   mistakes: the compiler accepts a node where a name is wanted. */
int device_match_name(device *dev, const void *name);
int device_match_of_node(device *dev, const void *node);
int device_match_fwnode(device *dev, const void *node);
int device_match_number(device *dev, const void *devt);
int device_match_every(device *dev, const void *unused);
[[nodiscard]] int device_rename(device *dev, const char *new_name);
[[nodiscard]] int device_move(device *dev, device *new_parent, int order);
void devices_shutdown_all(void);

/* Buses and binding. */
[[nodiscard]] int bus_register(const bus_type *bus);
void bus_unregister(const bus_type *bus);
/* A bus with a root device of its own name under the given directory (/sys/devices/system). */
[[nodiscard]] int bus_with_root_register(const bus_type *bus,
					 const sysfs_attribute_group *const *groups,
					 kobject *parent_dir);
[[nodiscard]] int bus_system_register(const bus_type *bus,
				      const sysfs_attribute_group *const *groups);
/* The same under /sys/devices/virtual. */
[[nodiscard]] int bus_virtual_register(const bus_type *bus,
				       const sysfs_attribute_group *const *groups);
/* /sys/devices/virtual, made on first use; null when it cannot be made. */
kobject *devices_virtual_dir(void);
/* Each registration obtained here has to be given back with bus_registration_put, on error paths
   as well. class_lookup_private and class_private_put form the same kind of pair. */
bus_registration *bus_registration_get(const bus_type *bus);
void bus_registration_put(bus_registration *reg);
[[nodiscard]] int bus_add_device(device *dev);
void bus_del_device(device *dev);
void bus_offer_device(device *dev);
void device_first_probe(device *dev);
[[nodiscard]] int bus_add_driver(driver *drv);
void bus_del_driver(driver *drv);
void bus_event_notify(device *dev, bus_event event);
[[nodiscard]] int bus_register_notifier(const bus_type *bus, notifier_entry *nb);
void bus_unregister_notifier(const bus_type *bus, notifier_entry *nb);
void bus_set_autoprobe(const bus_type *bus, bool on);
int bus_iterate_devices(const bus_type *bus, device *start, void *data,
			int (*fn)(device *dev, void *data));
int bus_iterate_drivers(const bus_type *bus, driver *start, void *data,
			int (*fn)(driver *drv, void *data));
device *bus_find_device(const bus_type *bus, device *start, const void *data,
			int (*match)(device *dev, const void *data));
[[nodiscard]] int driver_attach(driver *drv);
[[nodiscard]] int device_attach(device *dev);
[[nodiscard]] int device_bind_driver(device *dev);
void device_release_driver(device *dev);
void device_detach_driver(device *dev);
void driver_detach_all(driver *drv);
[[nodiscard]] int device_bind_to_driver(driver *drv, device *dev);
void driver_core_lock(device *dev, device *parent);
/* Pass the same device and parent as to driver_core_lock, so that exactly the locks taken there
   are released. */
void driver_core_unlock(device *dev, device *parent);

/* Deferred and asynchronous probing. */
void deferred_probe_add(device *dev);
void deferred_probe_del(device *dev);
void deferred_probe_trigger(void);
/* Replaces the device's deferral reason with the allocated text (null: none). */
void deferred_probe_reason_set(const device *dev, char *reason);
[[nodiscard]] int driver_deferred_probe_check_state(device *dev);
void deferred_probe_timeout_extend(void);
bool driver_wants_async_probe(const driver *drv);
void device_probe_wait_idle(void);
void device_probing_block(void);
/* Pairs with device_probing_block. Every path that blocks probing has to reach this call, or
   probing stays held back. */
void device_probing_unblock(void);
/* True when no driver probe is running. */
bool driver_probes_idle(void);
/* The options "deferred_probe_timeout=" and "driver_async_probe=". */
int deferred_probe_timeout_option(char *value);
int driver_async_probe_option(char *value);
/* The pause of supplier-state synchronisation while devices are being made. */
void sync_state_pause(void);
/* The counterpart of sync_state_pause, to be called once for each pause. */
void sync_state_resume(void);

/* Bus and driver files, iteration and notification. */
bool bus_registered(const bus_type *bus);
[[nodiscard]] int bus_file_create(const bus_type *bus, const bus_attr_file *file);
void bus_file_remove(const bus_type *bus, const bus_attr_file *file);
[[nodiscard]] int bus_try_attach_device(device *dev);
int bus_reattach_all(const bus_type *bus);
void device_detach_and_reprobe(device *dev);
void bus_offer_device_locked(device *dev);
device *bus_root_device_get(const bus_type *bus);
[[nodiscard]] int device_driver_override_set(device *dev, const char *text, size_t len);

/* Links between drivers and the modules that provide them. */
[[nodiscard]] int module_link_driver(module *mod, driver *drv);
void module_unlink_driver(driver *drv);
/* The sleep lists that the system sleep phases walk. */
void dpm_list_add(device *dev);
void dpm_list_remove(device *dev);
extern list_head dpm_all_devices;
bool pm_wakeup_check_pending(void);

/* Driver registration. */
[[nodiscard]] int driver_register(driver *drv);
void driver_unregister(driver *drv);
driver *bus_driver_lookup(const char *name, const bus_type *bus);
[[nodiscard]] int driver_create_file(const driver *drv, const driver_attr_file *attr);
void driver_remove_file(const driver *drv, const driver_attr_file *attr);
[[nodiscard]] int driver_groups_create(const driver *drv,
				       const sysfs_attribute_group *const *groups);
void driver_groups_remove(const driver *drv, const sysfs_attribute_group *const *groups);

/* Classes. */
[[nodiscard]] int class_register(const device_class *cls);
void class_unregister(const device_class *cls);
device_class *class_create_simple(const char *name);
/* For classes made by class_create_simple, whose record was created for the caller. A class that
   its owner declared goes through class_unregister instead. */
void class_unregister_created(const device_class *cls);
class_private *class_lookup_private(const device_class *cls);
void class_private_put(class_private *sp);
[[nodiscard]] int class_attr_file_create(const device_class *cls, const class_attr_file *attr,
					 const void *ns);
/* Give the same namespace tag as at creation, since files of one name can exist under different
   tags. */
void class_attr_file_remove(const device_class *cls, const class_attr_file *attr, const void *ns);
void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, const device *start,
			 const device_type *type);
device *class_dev_iter_next_device(class_dev_iter *iter);
void class_dev_iter_finish(class_dev_iter *iter);
int class_for_each_device(const device_class *cls, const device *start, void *data,
			  int (*fn)(device *dev, void *data));
device *class_find_device(const device_class *cls, const device *start, const void *data,
			  int (*match)(device *dev, const void *data));
[[nodiscard]] int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);

/* Class devices and root devices. */
__printf(5, 6) device *device_create(const device_class *cls, device *parent, dev_number devt,
				     void *drvdata, const char *fmt, ...);
__printf(6, 7) device *device_create_with_groups(const device_class *cls, device *parent,
						 dev_number devt, void *drvdata,
						 const sysfs_attribute_group *const *groups,
						 const char *fmt, ...);
__printf(6, 0) device *class_device_create_va(const device_class *cls, device *parent,
					      dev_number devt, void *drvdata,
					      const sysfs_attribute_group *const *groups,
					      const char *fmt, va_list args);
/* Finds the device by class and number only, so the number must be unique within the class for the
   right one to be removed. */
void device_destroy(const device_class *cls, dev_number devt);
device *root_device_create(const char *name, module *owner);
void root_device_remove(device *dev);

/* The device file system: its start-up step, the mount on the new root's "dev". */
[[nodiscard]] int devtmpfs_start(void);
int devtmpfs_mount_on_dev(void);
int devtmpfs_mount_option(char *value);
/* A device's node made or removed by the device file system; 0 while it is not running. */
int devtmpfs_node_add(device *dev);
int devtmpfs_node_remove(device *dev);
}

/* The ## before __VA_ARGS__ drops the comma when there are no further arguments, so dev_emerg(dev,
   "text") becomes _dev_emerg(dev, "text"). The level is fixed by the function called, and the
   format is still checked there. */
#define dev_emerg(dev, fmt, ...)  _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...)   dev_crit_print(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...)    _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...)   _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) dev_notice_print(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...)   _dev_info(dev, fmt, ##__VA_ARGS__)
