/*
 * The "workqueue" bus: one device per visible queue, named after it, with
 * the queue's settings files, and the bus's own files for the unbound CPU
 * mask. Queues made visible before the bus exists get their devices when
 * it is registered.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mutex.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include "workqueue_internal.h"

// Ties a work queue to a device on the bus, so that reading or writing a settings file reaches the
// queue's own show and store functions. The device is embedded in this struct, and the handlers
// get from it back to the queue through dev_workqueue. A device is made by register_locked, called
// both for a single queue and from the start-up walk over the queue list. wq_sysfs_mutex covers
// the ready flag and the changes made here to a queue's sysfs_dev pointer. Once registered, the
// struct is freed by the device's release function, when the last reference goes.
struct workqueue_device {
	device dev;
	workqueue *wq;
};

namespace
{

/* Orders the bus's start with the registrations of queues made meanwhile. */
DEFINE_MUTEX(wq_sysfs_mutex);
// Set once, after the bus is registered. While it is false, register_locked makes no device and
// still reports success.
bool wq_bus_ready GUARDED_BY(wq_sysfs_mutex);

workqueue *dev_workqueue(device *dev)
{
	return record_of(dev, workqueue_device, dev)->wq;
}

/* Store results: the count on success, else the handler's error. */
ssize_t store_result(int err, size_t count)
{
	// A write handler must return the bytes it consumed: with err 0 and a count of 3 the writer
	// sees 3, with -EINVAL it sees the error. Returning the plain 0 would look like nothing was
	// written, and many writers would try again.
	return err ? err : ssize_t(count);
}

ssize_t per_cpu_show(device *dev, device_attr_file *, char *buf)
{
	return workqueue_per_cpu_show(dev_workqueue(dev), buf);
}
ssize_t max_active_show(device *dev, device_attr_file *, char *buf)
{
	return workqueue_max_active_show(dev_workqueue(dev), buf);
}
ssize_t max_active_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_result(workqueue_max_active_store(dev_workqueue(dev), buf), count);
}
ssize_t nice_show(device *dev, device_attr_file *, char *buf)
{
	return workqueue_nice_show(dev_workqueue(dev), buf);
}
ssize_t nice_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_result(workqueue_nice_store(dev_workqueue(dev), buf), count);
}
ssize_t cpumask_show(device *dev, device_attr_file *, char *buf)
{
	return workqueue_cpumask_show(dev_workqueue(dev), buf);
}
ssize_t cpumask_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_result(workqueue_cpumask_store(dev_workqueue(dev), buf), count);
}
ssize_t affinity_scope_show(device *dev, device_attr_file *, char *buf)
{
	return workqueue_affinity_scope_show(dev_workqueue(dev), buf);
}
ssize_t affinity_scope_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_result(workqueue_affinity_scope_store(dev_workqueue(dev), buf), count);
}
ssize_t affinity_strict_show(device *dev, device_attr_file *, char *buf)
{
	return workqueue_affinity_strict_show(dev_workqueue(dev), buf);
}
ssize_t affinity_strict_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_result(workqueue_affinity_strict_store(dev_workqueue(dev), buf), count);
}

const device_attr_file per_cpu_attr = {{"per_cpu", 0444}, per_cpu_show, nullptr};
const device_attr_file max_active_attr = {{"max_active", 0644}, max_active_show, max_active_store};
const device_attr_file nice_attr = {{"nice", 0644}, nice_show, nice_store};
const device_attr_file cpumask_attr = {{"cpumask", 0644}, cpumask_show, cpumask_store};
const device_attr_file affinity_scope_attr = {
    {"affinity_scope", 0644}, affinity_scope_show, affinity_scope_store};
const device_attr_file affinity_strict_attr = {
    {"affinity_strict", 0644}, affinity_strict_show, affinity_strict_store};

sysfs_attribute *queue_attrs[] = {const_cast<sysfs_attribute *>(&per_cpu_attr.attr),
				  const_cast<sysfs_attribute *>(&max_active_attr.attr), nullptr};
sysfs_attribute *unbound_attrs[] = {const_cast<sysfs_attribute *>(&nice_attr.attr),
				    const_cast<sysfs_attribute *>(&cpumask_attr.attr),
				    const_cast<sysfs_attribute *>(&affinity_scope_attr.attr),
				    const_cast<sysfs_attribute *>(&affinity_strict_attr.attr),
				    nullptr};
// A group without a name puts its files straight into the device's directory, not into a
// subdirectory.
const sysfs_attribute_group queue_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = queue_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group unbound_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = unbound_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const percpu_queue_groups[] = {&queue_group, nullptr};
// Unbound queues get both groups, so nice, cpumask and the affinity files exist for them alone.
// Each list ends in a null pointer, which stops the walk over it.
const sysfs_attribute_group *const unbound_queue_groups[] = {&queue_group, &unbound_group, nullptr};

ssize_t bus_cpumask_show(const bus_type *, char *buf)
{
	return workqueue_bus_cpumask_show(buf);
}
ssize_t bus_cpumask_store(const bus_type *, const char *buf, size_t count)
{
	return store_result(workqueue_bus_cpumask_store(buf), count);
}
ssize_t bus_cpumask_requested_show(const bus_type *, char *buf)
{
	return workqueue_bus_cpumask_requested_show(buf);
}
ssize_t bus_cpumask_isolated_show(const bus_type *, char *buf)
{
	return workqueue_bus_cpumask_isolated_show(buf);
}

const bus_attr_file bus_cpumask_attr = {{"cpumask", 0644}, bus_cpumask_show, bus_cpumask_store};
const bus_attr_file bus_cpumask_requested_attr = {
    {"cpumask_requested", 0444}, bus_cpumask_requested_show, nullptr};
const bus_attr_file bus_cpumask_isolated_attr = {
    {"cpumask_isolated", 0444}, bus_cpumask_isolated_show, nullptr};
sysfs_attribute *bus_attrs[] = {const_cast<sysfs_attribute *>(&bus_cpumask_attr.attr),
				const_cast<sysfs_attribute *>(&bus_cpumask_requested_attr.attr),
				const_cast<sysfs_attribute *>(&bus_cpumask_isolated_attr.attr),
				nullptr};
const sysfs_attribute_group bus_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = bus_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const bus_groups[] = {&bus_group, nullptr};

const bus_type workqueue_bus = {.name = "workqueue", .bus_groups = bus_groups};

void workqueue_device_release(device *dev)
{
	// The reference count lives in the embedded device, so the whole struct may go only here, when
	// the last holder lets go.
	kfree(record_of(dev, workqueue_device, dev));
}

// Does nothing and returns 0 if the bus is not up yet or the queue already has a device, so a
// repeated call is harmless. The start-up walk relies on this, as a queue may have been registered
// already.
int register_locked(workqueue *wq) REQUIRES(wq_sysfs_mutex)
{
	if (!wq_bus_ready || wq->sysfs_dev)
		return 0;
	auto *wd = static_cast<workqueue_device *>(kzalloc(sizeof(workqueue_device), GFP_KERNEL));
	if (!wd)
		return -ENOMEM;
	// Set before device_register, because the files can be opened as soon as they appear and their
	// handlers follow this pointer.
	wd->wq = wq;
	wd->dev.bus = &workqueue_bus;
	wd->dev.release = workqueue_device_release;
	wd->dev.groups = (wq->flags & WQ_UNBOUND) ? unbound_queue_groups : percpu_queue_groups;
	int err = dev_set_name(&wd->dev, "%s", wq->name);
	if (err) {
		// The device has not been through device_register yet, so no reference count governs it
		// and a plain kfree is right.
		kfree(wd);
		return err;
	}
	err = device_register(&wd->dev);
	if (err) {
		// After device_register has been called, even in vain, the struct is reference counted.
		// Dropping the reference leads to workqueue_device_release; a direct kfree would bypass
		// the count.
		put_device(&wd->dev);
		return err;
	}
	// Published only on success, so a failed attempt leaves the pointer null and can be repeated.
	wq->sysfs_dev = wd;
	return 0;
}

int workqueue_sysfs_start(void)
{
	int err = bus_virtual_register(&workqueue_bus, nullptr);
	if (err)
		return err;
	mutex_lock(&wq_sysfs_mutex);
	// Flag and walk share one hold of the mutex: a registration that came earlier left its queue
	// to the walk, a later one finds the flag set and makes the device itself.
	wq_bus_ready = true;
	/* Queues are only destroyed by their owners, long after start-up. */
	workqueue *wq;
	list_for_each_entry(wq, &workqueues, list)
	{
		// The walk goes by this flag, which workqueue_sysfs_register does not test. A queue
		// registered early without it would get no device here.
		if (!(wq->flags & WQ_SYSFS_VISIBLE))
			continue;
		int one = register_locked(wq);
		// Keeps the first error but goes on, so one failing queue does not cost the others their
		// devices.
		if (one && !err)
			err = one;
	}
	mutex_unlock(&wq_sysfs_mutex);
	return err;
}
core_initcall(workqueue_sysfs_start);

} // namespace

int workqueue_sysfs_register(workqueue *wq)
{
	mutex_lock(&wq_sysfs_mutex);
	int err = register_locked(wq);
	mutex_unlock(&wq_sysfs_mutex);
	return err;
}

void workqueue_sysfs_unregister(workqueue *wq)
{
	mutex_lock(&wq_sysfs_mutex);
	// Pointer taken and cleared in one hold of the mutex, so of two callers just one gets the
	// device and the other finds null. A queue that never had a device passes through without
	// effect.
	workqueue_device *wd = wq->sysfs_dev;
	wq->sysfs_dev = nullptr;
	mutex_unlock(&wq_sysfs_mutex);
	if (wd)
		device_unregister(&wd->dev);
}
