/*
 * Device coredumps: a driver hands over a memory image of its crashed
 * device and user space reads it as /sys/class/devcoredump/devcd<N>/data.
 * A dump lives until something is written to "data", for five minutes at
 * most, or until the facility is switched off; one failing device has at
 * most one dump at a time. The dump's mutex and its two flags keep a
 * deletion that fires during creation from deleting a half-made device.
 */
#include <norva/devcoredump.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/fs_helpers.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sysfs.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

namespace
{

// Keeps a crash image in a record whose life is that of an embedded device. devcd_create fills the
// record, arms del_wk and adds the device; a write to its data file, the timeout and the
// "disabled" switch each lead to device_unregister, and devcd_release frees image and record when
// the last reference goes. Creation holds the lock throughout, so a deletion that fires early
// waits and then reads init_completed. The deleted flag keeps devcd_free_device from unregistering
// a device that the work has already unregistered.
struct devcd_record {
	device devcd_dev;
	void *data;
	u32 datalen;
	mutex lock;
	u8 init_completed;
	u8 deleted;
	module *owner;
	ssize_t (*read)(char *buf, loff_t offset, size_t count, void *data, size_t datalen);
	void (*free)(void *data);
	delayed_work_item del_wk;
	device *failing_dev;
};

constexpr unsigned long devcd_timeout = 300000; /* five minutes of ticks */

constinit u32 devcd_off = 0;
constinit atomic_t devcd_counter = {};

devcd_record *record_of_dev(device *dev)
{
	return record_of(dev, devcd_record, devcd_dev);
}

void devcd_release(device *dev)
{
	devcd_record *devcd = record_of_dev(dev);
	devcd->free(devcd->data);
	// Dropped after the free callback has run, since that callback may be code of this module.
	module_put(devcd->owner);
	// A failing device that has already left sysfs has no directory to remove the link from.
	if (devcd->failing_dev->object.dir)
		sysfs_remove_link(&devcd->failing_dev->object, "devcoredump");
	put_device(devcd->failing_dev);
	kfree(devcd);
}

void devcd_delete_work(work_item *work)
{
	auto *dwork = record_of(work, delayed_work_item, work);
	devcd_record *devcd = record_of(dwork, devcd_record, del_wk);
	mutex_lock(&devcd->lock);
	// Clear means that device_add failed: there is nothing to unregister, and devcd_create drops
	// the record itself.
	bool completed = devcd->init_completed;
	if (completed)
		devcd->deleted = 1;
	mutex_unlock(&devcd->lock);
	// Called without the lock, because it may drop the last reference and free the record, lock
	// included. devcd must not be touched afterwards.
	if (completed)
		device_unregister(&devcd->devcd_dev);
}

ssize_t devcd_read_data(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
			size_t count)
{
	devcd_record *devcd = record_of_dev(kobj_to_dev(kobj));
	return devcd->read(buf, pos, count, devcd->data, devcd->datalen);
}

// The bytes written are ignored. The work is queued again only if the cancel found it pending, so
// a deletion already under way is not started a second time.
ssize_t devcd_write_data(file *, kobject *kobj, const sysfs_bin_attribute *, char *, loff_t,
			 size_t count)
{
	devcd_record *devcd = record_of_dev(kobj_to_dev(kobj));
	/* Cancelled and queued again rather than modified: a disable cannot race it back in. */
	if (cancel_delayed_work(&devcd->del_wk))
		(void)queue_delayed_work(system_percpu_wq, &devcd->del_wk, 0);
	return ssize_t(count);
}

ssize_t devcd_read_buffer(char *buf, loff_t offset, size_t count, void *data, size_t datalen)
{
	// Clamps to the image: with datalen 10, offset 8 and count 4 it copies 2 bytes, and an offset
	// at or past the end gives 0, which ends the read.
	return memory_read_from_buffer(buf, count, &offset, data, datalen);
}

void devcd_vfree(void *data)
{
	vfree(data);
}

// Disabling waits for a running deletion and prevents later queueing, so deleted is final when it
// is read. If the work got there first the flag is set and nothing is left to do here.
int devcd_free_device(device *dev, void *)
{
	devcd_record *devcd = record_of_dev(dev);
	(void)disable_delayed_work_sync(&devcd->del_wk);
	mutex_lock(&devcd->lock);
	bool del = !devcd->deleted;
	devcd->deleted = 1;
	mutex_unlock(&devcd->lock);
	if (del)
		device_unregister(&devcd->devcd_dev);
	// Zero lets the class walk go on to the next dump.
	return 0;
}

int devcd_match_device(device *dev, const void *failing)
{
	// Comparing addresses is enough: the record holds a reference on the failing device, so its
	// address cannot pass to another device meanwhile.
	return record_of_dev(dev)->failing_dev == failing;
}

ssize_t disabled_show(const device_class *, const class_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(devcd_off));
}

ssize_t disabled_store(const device_class *cls, const class_attr_file *, const char *buf,
		       size_t count)
{
	long value;
	// 1 is the sole value accepted, so writing 0 gives -EINVAL and the switch cannot be turned
	// back.
	if (kstrtol(buf, 10, &value) || value != 1)
		return -EINVAL;
	// Set before the walk, so that new dumps are refused while the existing ones are deleted.
	devcd_off = 1;
	(void)class_for_each_device(cls, nullptr, nullptr, devcd_free_device);
	return ssize_t(count);
}

constinit class_attr_file disabled_attr = {{"disabled", 0644}, disabled_show, disabled_store};
constinit sysfs_attribute *devcd_class_attrs[] = {&disabled_attr.attr, nullptr};
constinit const sysfs_attribute_group devcd_class_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = devcd_class_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const devcd_class_groups[] = {&devcd_class_group, nullptr};

// A size of 0 sets no fixed length; the read callback finds the end of the data itself.
constinit sysfs_bin_attribute devcd_data_attr = {
    .attr = {"data", 0600},
    .size = 0,
    .private_data = nullptr,
    .mapping_of = nullptr,
    .read = devcd_read_data,
    .write = devcd_write_data,
    .llseek = nullptr,
    .mmap = nullptr,
};
constinit const sysfs_bin_attribute *devcd_bin_attrs[] = {&devcd_data_attr, nullptr};
constinit const sysfs_attribute_group devcd_dev_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = nullptr,
    .bin_attrs = devcd_bin_attrs,
};
constinit const sysfs_attribute_group *const devcd_dev_groups[] = {&devcd_dev_group, nullptr};

} // namespace

extern "C" {

const device_class devcd_class = {
    .name = "devcoredump",
    .class_groups = devcd_class_groups,
    .dev_groups = devcd_dev_groups,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = devcd_release,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_of = nullptr,
    .get_ownership = nullptr,
    .pm = nullptr,
};

void devcd_create(device *dev, module *owner, void *data, size_t datalen, gfp_mask gfp,
		  ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data,
				  size_t datalen),
		  void (*free)(void *data), unsigned long timeout)
{
	// The caller gives up data with the call, so the refusals here and below free it before
	// returning.
	if (devcd_off) {
		free(data);
		return;
	}
	if (device *existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_device)) {
		// The search returned a reference, which has to be dropped even though only the existence
		// of the dump matters.
		put_device(existing);
		free(data);
		return;
	}
	// Pins the module that supplies the read and free callbacks until devcd_release.
	if (!try_module_get(owner)) {
		free(data);
		return;
	}
	auto *devcd = static_cast<devcd_record *>(kzalloc(sizeof(devcd_record), gfp));
	if (!devcd) {
		module_put(owner);
		free(data);
		return;
	}
	devcd->owner = owner;
	devcd->data = data;
	devcd->datalen = u32(datalen);
	devcd->read = read;
	devcd->free = free;
	devcd->failing_dev = get_device(dev);
	devcd->deleted = 0;
	mutex_init_generic(&devcd->lock);
	device *cd = &devcd->devcd_dev;
	device_initialize(cd);
	if (dev_set_name(cd, "devcd%d", atomic_inc_return(&devcd_counter))) {
		put_device(cd); /* its release frees the data and the record */
		return;
	}
	cd->cls = &devcd_class;
	// Holds back the add event, so that user space does not hear of the device before its links
	// exist.
	cd->object.state |= KOBJ_UEVENT_SUPPRESS;

	mutex_lock(&devcd->lock);
	devcd->init_completed = 0;
	// Initialised before device_add, because from then on a write to "data" may cancel this work.
	delayed_work_init(&devcd->del_wk, devcd_delete_work);
	(void)queue_delayed_work(system_percpu_wq, &devcd->del_wk, timeout);
	if (device_add(cd)) {
		// Unlocked before the cancel: a running devcd_delete_work may be waiting for this lock,
		// and the synchronous cancel waits for that work.
		mutex_unlock(&devcd->lock);
		(void)cancel_delayed_work_sync(&devcd->del_wk);
		put_device(cd);
		return;
	}
	// Failed links cost a warning only; the dump stays readable.
	if (sysfs_create_link(&cd->object, &dev->object, "failing_device") ||
	    sysfs_create_link(&dev->object, &cd->object, "devcoredump"))
		dev_warn(dev, "devcoredump create_link failed\n");
	cd->object.state &= u8(~KOBJ_UEVENT_SUPPRESS);
	(void)kobject_uevent(&cd->object, KOBJ_ADD);
	// Set last and under the lock: a deletion that was waiting now finds a complete device and
	// removes it.
	devcd->init_completed = 1;
	mutex_unlock(&devcd->lock);
}

void dev_coredumpv(device *dev, void *data, size_t datalen, gfp_mask gfp)
{
	// The image must come from vmalloc, since devcd_vfree releases it.
	devcd_create(dev, nullptr, data, datalen, gfp, devcd_read_buffer, devcd_vfree,
		     devcd_timeout);
}

int devcoredump_start(void)
{
	return class_register(&devcd_class);
}

} // extern "C"

KERNEL_EXPORT(dev_coredumpv);

namespace
{
int devcoredump_initcall(void)
{
	return devcoredump_start();
}
} // namespace

device_initcall(devcoredump_initcall);
