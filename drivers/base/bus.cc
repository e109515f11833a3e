/*
 * Buses and driver binding: bus and driver registration records with their
 * directories under /sys/bus, devices and drivers joining a bus, matching,
 * the probe sequence and its result codes, binding without probe,
 * unbinding, and driver registration.
 */
#include <norva/async.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/mm_helpers.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include "base.h"

namespace
{

bus_registration *bus_of_kobj(kobject *kobj)
{
	return record_of(kset_of(kobj), bus_registration, subsys);
}

void bus_release(kobject *kobj)
{
	kfree(bus_of_kobj(kobj));
}

ssize_t bus_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	auto *ba = record_of(attr, bus_attr_file, attr);
	return ba->show ? ba->show(bus_of_kobj(kobj)->bus, buf) : -EIO;
}

ssize_t bus_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
	auto *ba = record_of(attr, bus_attr_file, attr);
	return ba->store ? ba->store(bus_of_kobj(kobj)->bus, buf, count) : -EIO;
}

constexpr sysfs_show_store_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

constexpr ktype bus_ktype = {
    .release = bus_release,
    .sysfs_ops = &bus_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

int bus_event_filter(const kobject *kobj)
{
	return kobj->type == &bus_ktype;
}

constexpr kset_uevent_operations bus_uevent_ops = {
    .filter = bus_event_filter,
    .name = nullptr,
    .uevent = nullptr,
};

void driver_release(kobject *kobj)
{
	kfree(record_of(kobj, driver_registration, object));
}

ssize_t drv_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	auto *da = record_of(attr, driver_attr_file, attr);
	return da->show ? da->show(record_of(kobj, driver_registration, object)->driver, buf)
			: -EIO;
}

ssize_t drv_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
	auto *da = record_of(attr, driver_attr_file, attr);
	return da->store
		   ? da->store(record_of(kobj, driver_registration, object)->driver, buf, count)
		   : -EIO;
}

constexpr sysfs_show_store_ops driver_sysfs_ops = {.show = drv_attr_show, .store = drv_attr_store};

constexpr ktype driver_ktype = {
    .release = driver_release,
    .sysfs_ops = &driver_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

void bus_device_get(klist_member *n)
{
	get_device(record_of(n, device_core_part, bus_node)->dev);
}

void bus_device_put(klist_member *n)
{
	put_device(record_of(n, device_core_part, bus_node)->dev);
}

/* The bus files of every bus. */
ssize_t bus_uevent_store(const bus_type *bus, const char *buf, size_t count)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return -EINVAL;
	int err = kobject_synth_uevent(&reg->subsys.kobj, buf, count);
	bus_registration_put(reg);
	return err ? err : ssize_t(count);
}

ssize_t drivers_autoprobe_show(const bus_type *bus, char *buf)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return -EINVAL;
	int len = sysfs_emit(buf, "%d\n", reg->autoprobe >> 7);
	bus_registration_put(reg);
	return len;
}

ssize_t drivers_autoprobe_store(const bus_type *bus, const char *buf, size_t count)
{
	if (!bus_registered(bus))
		return -EINVAL;
	bus_set_autoprobe(bus, buf[0] != '0');
	return ssize_t(count);
}

/* The device whose name the written text gives, one trailing newline ignored. */
int device_match_written_name(device *dev, const void *text)
{
	return sysfs_streq(dev_name(dev), static_cast<const char *>(text));
}

ssize_t drivers_probe_store(const bus_type *bus, const char *buf, size_t count)
{
	device *dev = bus_find_device(bus, nullptr, buf, device_match_written_name);
	if (!dev)
		return -ENODEV;
	int err = bus_try_attach_device(dev);
	put_device(dev);
	return err == 0 ? ssize_t(count) : -EINVAL;
}

const bus_attr_file bus_uevent_attr = {{"uevent", 0200}, nullptr, bus_uevent_store};
const bus_attr_file drivers_autoprobe_attr = {
    {"drivers_autoprobe", 0644}, drivers_autoprobe_show, drivers_autoprobe_store};
const bus_attr_file drivers_probe_attr = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

ssize_t driver_uevent_store(driver *drv, const char *buf, size_t count)
{
	int err = kobject_synth_uevent(&drv->reg->object, buf, count);
	return err ? err : ssize_t(count);
}

const driver_attr_file driver_uevent_attr = {{"uevent", 0200}, nullptr, driver_uevent_store};

ssize_t driver_bind_store(driver *drv, const char *buf, size_t count)
{
	device *dev = bus_find_device(drv->bus, nullptr, buf, device_match_written_name);
	if (!dev)
		return -ENODEV;
	int err;
	if (drv->bus->match && drv->bus->match(dev, drv) == 0)
		err = -ENODEV;
	else
		err = device_bind_to_driver(drv, dev);
	put_device(dev);
	return err ? err : ssize_t(count);
}

ssize_t driver_unbind_store(driver *drv, const char *buf, size_t count)
{
	device *dev = bus_find_device(drv->bus, nullptr, buf, device_match_written_name);
	if (!dev)
		return -ENODEV;
	ssize_t ret = -ENODEV;
	if (dev->driver == drv) {
		device_detach_driver(dev);
		ret = ssize_t(count);
	}
	put_device(dev);
	return ret;
}

const driver_attr_file driver_bind_attr = {{"bind", 0200}, nullptr, driver_bind_store};
const driver_attr_file driver_unbind_attr = {{"unbind", 0200}, nullptr, driver_unbind_store};

/* The device files of binding: the override, the synced state and the dump trigger. */
ssize_t driver_override_show(device *dev, device_attr_file *, char *buf)
{
	spin_lock(&driver_override_lock);
	ssize_t len = sysfs_emit(buf, "%s\n", dev->driver_override);
	spin_unlock(&driver_override_lock);
	return len;
}

ssize_t driver_override_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	int err = device_driver_override_set(dev, buf, count);
	return err ? err : ssize_t(count);
}

constinit device_attr_file driver_override_attr = {
    {"driver_override", 0644}, driver_override_show, driver_override_store};
constinit sysfs_attribute *driver_override_attrs[] = {&driver_override_attr.attr, nullptr};
constinit const sysfs_attribute_group driver_override_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = driver_override_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const driver_override_groups[] = {&driver_override_group,
									 nullptr};

void (*sync_state_hook(const device *dev))(device *)
{
	if (dev->bus && dev->bus->sync_state)
		return dev->bus->sync_state;
	return dev->driver ? dev->driver->sync_state : nullptr;
}

ssize_t state_synced_show(device *dev, device_attr_file *, char *buf)
{
	device_lock(dev);
	bool synced = dev_flag_test(dev, DEV_FLAG_STATE_SYNCED);
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", unsigned(synced));
}

ssize_t state_synced_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	if (count != 1 || buf[0] != '1')
		return -EINVAL;
	ssize_t ret = ssize_t(count);
	device_lock(dev);
	if (__atomic_fetch_or(&dev->flags, 1ul << DEV_FLAG_STATE_SYNCED, __ATOMIC_ACQ_REL) &
	    (1ul << DEV_FLAG_STATE_SYNCED)) {
		ret = -EINVAL;
	} else if (void (*hook)(device *) = sync_state_hook(dev)) {
		hook(dev);
	}
	device_unlock(dev);
	return ret;
}

ssize_t coredump_store(device *dev, device_attr_file *, const char *, size_t count)
{
	device_lock(dev);
	if (dev->driver && dev->driver->coredump)
		dev->driver->coredump(dev);
	device_unlock(dev);
	return ssize_t(count);
}

const device_attr_file state_synced_attr = {
    {"state_synced", 0644}, state_synced_show, state_synced_store};
const device_attr_file coredump_attr = {{"coredump", 0200}, nullptr, coredump_store};

int driver_match_device(const driver *drv, device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

bool device_on_driver_list(device *dev)
{
	return dev->core && klist_node_present(&dev->core->driver_node);
}

void driver_sysfs_del(device *dev)
{
	if (!dev->driver || !dev->driver->reg)
		return;
	if (dev->driver->coredump)
		device_remove_file(dev, &coredump_attr);
	if (sync_state_hook(dev))
		device_remove_file(dev, &state_synced_attr);
	sysfs_remove_link(&dev->driver->reg->object, dev_name(dev));
	sysfs_remove_link(&dev->object, "driver");
}

int driver_sysfs_add(device *dev)
{
	bus_event_notify(dev, BUS_EVENT_BIND_DRIVER);
	int err = sysfs_create_link(&dev->driver->reg->object, &dev->object, dev_name(dev));
	if (err)
		return err;
	err = sysfs_create_link(&dev->object, &dev->driver->reg->object, "driver");
	if (err)
		goto drop_link;
	if (sync_state_hook(dev)) {
		err = device_create_file(dev, &state_synced_attr);
		if (err)
			goto drop_driver;
	}
	if (dev->driver->coredump) {
		err = device_create_file(dev, &coredump_attr);
		if (err)
			goto drop_synced;
	}
	return 0;
drop_synced:
	if (sync_state_hook(dev))
		device_remove_file(dev, &state_synced_attr);
drop_driver:
	sysfs_remove_link(&dev->object, "driver");
drop_link:
	sysfs_remove_link(&dev->driver->reg->object, dev_name(dev));
	return err;
}

void device_call_remove(device *dev)
{
	if (dev->driver && dev->driver->dev_groups)
		device_del_groups(dev, dev->driver->dev_groups);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver && dev->driver->remove)
		dev->driver->remove(dev);
}

void device_driver_state_clear(device *dev)
{
	if (dev->driver && dev->driver->post_unbind)
		dev->driver->post_unbind(dev);
	(void)devres_drain(dev);
	kfree(const_cast<dma_range_entry *>(dev->dma_range_map));
	dev->dma_range_map = nullptr;
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->detach)
		dev->pm_domain->detach(dev, dev->power.domain_detach_power_off);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	pm_rt_reinit(dev);
	dev->power.driver_pm_flags = 0;
}

void driver_bound(device *dev)
{
	if (device_on_driver_list(dev)) {
		dev_warn(dev, "%s: device already bound\n", "driver_bound");
		return;
	}
	klist_append(&dev->core->driver_node, &dev->driver->reg->device_list);
	devlink_driver_bound(dev);
	pm_callbacks_recheck(dev);
	deferred_probe_del(dev);
	deferred_probe_trigger();
	bus_event_notify(dev, BUS_EVENT_BOUND_DRIVER);
	(void)kobject_uevent(&dev->object, KOBJ_BIND);
}

int really_probe(device *dev, driver *drv)
{
	if (probing_blocked)
		return -EPROBE_DEFER;
	int link_ret = devlink_check_suppliers(dev);
	if (link_ret == -EPROBE_DEFER)
		return link_ret;
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		return -EBUSY;
	}
	dev->driver = drv;
	int ret = 0;
	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto state_clear;
	}
	ret = driver_sysfs_add(dev);
	if (ret) {
		dev_err(dev, "%s: driver_sysfs_add failed\n", "really_probe");
		goto not_bound;
	}
	if (dev->pm_domain && dev->pm_domain->activate) {
		ret = dev->pm_domain->activate(dev);
		if (ret)
			goto sysfs_del;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret) {
		if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
			dev_err(dev, "probe with driver %s failed with error %d\n", drv->name, ret);
		if (link_ret == -EAGAIN)
			ret = -EPROBE_DEFER;
		ret = -ret; /* probe errors are positive */
		goto sysfs_del;
	}
	if (drv->dev_groups) {
		ret = device_add_groups(dev, drv->dev_groups);
		if (ret) {
			dev_err(dev, "device_add_groups() failed\n");
			device_call_remove(dev);
			goto sysfs_del;
		}
	}
	if (dev->pm_domain && dev->pm_domain->sync)
		dev->pm_domain->sync(dev);
	driver_bound(dev);
	return 0;
sysfs_del:
	driver_sysfs_del(dev);
not_bound:
	bus_event_notify(dev, BUS_EVENT_DRIVER_NOT_BOUND);
	if (dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);
state_clear:
	devlink_no_driver(dev);
	device_driver_state_clear(dev);
	return ret;
}

int driver_probe_locked(driver *drv, device *dev)
{
	if (device_is_dead(dev) || !device_is_registered(dev))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;
	if (!dev_flag_test(dev, DEV_FLAG_READY_TO_PROBE))
		return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");
	dev_flag_set(dev, DEV_FLAG_CAN_MATCH);
	pm_rt_suppliers_get_all(dev);
	if (dev->parent)
		(void)pm_runtime_resume_with_flags(dev->parent, PM_RT_TAKE_USAGE);
	pm_runtime_flush_pending(dev);
	int ret;
	if (!initcall_debug) {
		ret = really_probe(dev, drv);
	} else {
		ktime_t start = ktime_get();
		ret = really_probe(dev, drv);
		s64 elapsed = s64(ktime_get() - start);
		_printk(KERN_DEBUG "probe of %s with driver %s returned %d after %lld usecs\n",
			dev_name(dev), drv->name, ret, (long long)(elapsed / 1000));
	}
	(void)pm_rt_request_idle(dev);
	if (dev->parent)
		(void)__pm_runtime_idle(dev->parent, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
	pm_rt_suppliers_put_all(dev);
	return ret;
}

int driver_probe_counted(driver *drv, device *dev)
{
	atomic_inc(&probe_count);
	unsigned triggers = deferred_probe_trigger_count();
	int ret = driver_probe_locked(drv, dev);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		deferred_probe_add(dev);
		/* A bind during this probe moved the pending list before the device joined it. */
		if (triggers != deferred_probe_trigger_count() && !probing_blocked)
			deferred_probe_trigger();
	}
	atomic_dec(&probe_count);
	wake_up_all(&probe_wait);
	return ret;
}

void driver_attach_async_worker(void *data, async_cookie_t)
{
	auto *dev = static_cast<device *>(data);
	driver_core_lock(dev, dev->parent);
	driver *drv = dev->core->async_driver;
	dev->core->async_driver = nullptr;
	if (drv)
		(void)driver_probe_counted(drv, dev);
	driver_core_unlock(dev, dev->parent);
	put_device(dev);
}

int driver_attach_try_device(device *dev, void *data)
{
	auto *drv = static_cast<driver *>(data);
	int ret = driver_match_device(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		dev_flag_set(dev, DEV_FLAG_CAN_MATCH);
		deferred_probe_add(dev);
		return 0;
	}
	if (ret < 0)
		return 0;
	if (driver_wants_async_probe(drv)) {
		bool start = false;
		device_lock(dev);
		if (!dev->driver && !dev->core->async_driver) {
			get_device(dev);
			dev->core->async_driver = drv;
			start = true;
		}
		device_unlock(dev);
		if (start && !async_start_for_device(driver_attach_async_worker, dev)) {
			/* No call could be queued: the probe runs here instead. */
			driver_attach_async_worker(dev, 0);
		}
		return 0;
	}
	driver_core_lock(dev, dev->parent);
	(void)driver_probe_counted(drv, dev);
	driver_core_unlock(dev, dev->parent);
	return 0;
}

struct attach_scan {
	device *dev;
	bool check_async;
	bool want_async;
	bool have_async;
};

int device_attach_try_driver(driver *drv, void *data)
{
	auto *scan = static_cast<attach_scan *>(data);
	device *dev = scan->dev;
	int ret = driver_match_device(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		dev_flag_set(dev, DEV_FLAG_CAN_MATCH);
		deferred_probe_add(dev);
		return -EPROBE_DEFER;
	}
	if (ret < 0)
		return ret;
	bool async = driver_wants_async_probe(drv);
	if (async)
		scan->have_async = true;
	if (scan->check_async && async != scan->want_async)
		return 0;
	ret = driver_probe_counted(drv, dev);
	if (ret < 0)
		return ret;
	return ret == 0 ? 1 : 0;
}

void device_attach_async_worker(void *data, async_cookie_t)
{
	auto *dev = static_cast<device *>(data);
	driver_core_lock(dev, dev->parent);
	if (!device_is_dead(dev) && !dev->driver) {
		attach_scan scan = {dev, true, true, false};
		(void)bus_iterate_drivers(dev->bus, nullptr, &scan, device_attach_try_driver);
	}
	driver_core_unlock(dev, dev->parent);
	put_device(dev);
}

int device_attach_scan(device *dev, bool allow_async)
{
	device_lock(dev);
	int ret;
	bool go_async = false;
	if (device_is_dead(dev)) {
		ret = 0;
	} else if (dev->driver) {
		if (device_on_driver_list(dev)) {
			ret = 1;
		} else {
			ret = device_bind_driver(dev) == 0 ? 1 : 0;
			if (!ret)
				dev->driver = nullptr;
		}
	} else {
		/* First the synchronous drivers; the asynchronous ones in a call of their own. */
		attach_scan scan = {dev, allow_async, false, false};
		if (dev->parent)
			(void)pm_runtime_resume_with_flags(dev->parent, PM_RT_TAKE_USAGE);
		ret = bus_iterate_drivers(dev->bus, nullptr, &scan, device_attach_try_driver);
		if (ret == 0 && allow_async && scan.have_async) {
			get_device(dev);
			go_async = true;
		} else {
			(void)pm_rt_request_idle(dev);
		}
		if (dev->parent)
			(void)__pm_runtime_idle(dev->parent, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
	}
	device_unlock(dev);
	if (go_async && !async_start_for_device(device_attach_async_worker, dev)) {
		put_device(dev);
		return 2;
	}
	return ret;
}

void device_unbind_internal(device *dev, driver *drv, device *parent)
{
	driver_core_lock(dev, parent);
	if (dev->driver && (!drv || drv == dev->driver)) {
		driver *bound = dev->driver;
		while (devlink_supplier_busy(dev)) {
			driver_core_unlock(dev, parent);
			devlink_unbind_consumers(dev);
			driver_core_lock(dev, parent);
			if (dev->driver != bound) {
				driver_core_unlock(dev, parent);
				return;
			}
		}
		driver_sysfs_del(dev);
		bus_event_notify(dev, BUS_EVENT_UNBIND_DRIVER);
		device_call_remove(dev);
		if (dev->bus && dev->bus->dma_cleanup)
			dev->bus->dma_cleanup(dev);
		device_driver_state_clear(dev);
		devlink_driver_cleanup(dev);
		klist_remove_and_wait(&dev->core->driver_node);
		pm_callbacks_recheck(dev);
		bus_event_notify(dev, BUS_EVENT_UNBOUND_DRIVER);
		(void)kobject_uevent(&dev->object, KOBJ_UNBIND);
	}
	driver_core_unlock(dev, parent);
}

} // namespace

extern "C" {

DEFINE_SPINLOCK(driver_override_lock);
kset *bus_kset;
kset *system_kset;

int buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset) {
		kset_unregister(bus_kset);
		bus_kset = nullptr;
		return -ENOMEM;
	}
	return 0;
}

bus_registration *bus_registration_get(const bus_type *bus)
{
	if (!bus || !bus_kset)
		return nullptr;
	bus_registration *found = nullptr;
	preempt_disable();
	kobject *k;
	list_for_each_entry(k, &bus_kset->members, entry)
	{
		bus_registration *reg = bus_of_kobj(k);
		if (reg->bus == bus) {
			if (kobject_get_if_live(k))
				found = reg;
			break;
		}
	}
	preempt_enable();
	return found;
}

void bus_registration_put(bus_registration *reg)
{
	if (reg)
		kobject_put(&reg->subsys.kobj);
}

int bus_register(const bus_type *bus)
{
	auto *reg = static_cast<bus_registration *>(kzalloc(sizeof(bus_registration), GFP_KERNEL));
	if (!reg)
		return -ENOMEM;
	reg->bus = bus;
	__init_rwsem(&reg->notifier.rwsem, "&(&priv->bus_notifier)->rwsem", nullptr);
	int err = kobject_set_name(&reg->subsys.kobj, "%s", bus->name);
	if (err) {
		kfree(reg);
		return err;
	}
	reg->subsys.kobj.set = bus_kset;
	reg->subsys.kobj.type = &bus_ktype;
	reg->autoprobe = 0x80;
	err = kset_register(&reg->subsys);
	if (err) {
		kfree(reg);
		return err;
	}
	err = sysfs_create_file_ns(&reg->subsys.kobj, &bus_uevent_attr.attr, nullptr);
	if (err)
		goto drop_set;
	reg->devices_set = kset_create_and_add("devices", nullptr, &reg->subsys.kobj);
	if (!reg->devices_set) {
		err = -ENOMEM;
		goto drop_uevent;
	}
	reg->drivers_set = kset_create_and_add("drivers", nullptr, &reg->subsys.kobj);
	if (!reg->drivers_set) {
		err = -ENOMEM;
		goto drop_devices;
	}
	INIT_LIST_HEAD(&reg->interfaces);
	mutex_init_generic(&reg->lock);
	klist_setup(&reg->device_list, bus_device_get, bus_device_put);
	klist_setup(&reg->driver_list, nullptr, nullptr);
	err = sysfs_create_file_ns(&reg->subsys.kobj, &drivers_probe_attr.attr, nullptr);
	if (err)
		goto drop_drivers;
	err = sysfs_create_file_ns(&reg->subsys.kobj, &drivers_autoprobe_attr.attr, nullptr);
	if (err)
		goto drop_probe;
	err = sysfs_create_group_list(&reg->subsys.kobj, bus->bus_groups);
	if (err)
		goto drop_autoprobe;
	return 0;
drop_autoprobe:
	sysfs_remove_file_ns(&reg->subsys.kobj, &drivers_autoprobe_attr.attr, nullptr);
drop_probe:
	sysfs_remove_file_ns(&reg->subsys.kobj, &drivers_probe_attr.attr, nullptr);
drop_drivers:
	kset_unregister(reg->drivers_set);
drop_devices:
	kset_unregister(reg->devices_set);
drop_uevent:
	sysfs_remove_file_ns(&reg->subsys.kobj, &bus_uevent_attr.attr, nullptr);
drop_set:
	kset_unregister(&reg->subsys);
	return err;
}

void bus_unregister(const bus_type *bus)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return;
	if (reg->dev_root)
		device_unregister(reg->dev_root);
	sysfs_remove_group_list(&reg->subsys.kobj, bus->bus_groups);
	sysfs_remove_file_ns(&reg->subsys.kobj, &drivers_autoprobe_attr.attr, nullptr);
	sysfs_remove_file_ns(&reg->subsys.kobj, &drivers_probe_attr.attr, nullptr);
	sysfs_remove_file_ns(&reg->subsys.kobj, &bus_uevent_attr.attr, nullptr);
	kset_unregister(reg->drivers_set);
	kset_unregister(reg->devices_set);
	kset_unregister(&reg->subsys);
	bus_registration_put(reg);
}

/* The root device of a bus with its own directory: freed on its last reference. */
static void bus_root_release(device *dev)
{
	kfree(dev);
}

int bus_with_root_register(const bus_type *bus, const sysfs_attribute_group *const *groups,
			   kobject *parent_dir)
{
	int err = bus_register(bus);
	if (err)
		return err;
	auto *root = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!root) {
		err = -ENOMEM;
		goto drop_bus;
	}
	err = dev_set_name(root, "%s", bus->name);
	if (err) {
		kfree(root);
		goto drop_bus;
	}
	root->object.parent = parent_dir;
	root->groups = groups;
	root->release = bus_root_release;
	err = device_register(root);
	if (err) {
		put_device(root);
		goto drop_bus;
	}
	{
		bus_registration *reg = bus_registration_get(bus);
		reg->dev_root = root;
		bus_registration_put(reg);
	}
	return 0;
drop_bus:
	bus_unregister(bus);
	return err;
}

int bus_system_register(const bus_type *bus, const sysfs_attribute_group *const *groups)
{
	return bus_with_root_register(bus, groups, &system_kset->kobj);
}

int bus_virtual_register(const bus_type *bus, const sysfs_attribute_group *const *groups)
{
	kobject *dir = devices_virtual_dir();
	if (!dir)
		return -ENOMEM;
	return bus_with_root_register(bus, groups, dir);
}

void bus_set_autoprobe(const bus_type *bus, bool on)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return;
	reg->autoprobe = on ? 0x80 : 0;
	bus_registration_put(reg);
}

void bus_event_notify(device *dev, bus_event event)
{
	bus_registration *reg = bus_registration_get(dev->bus);
	if (!reg)
		return;
	(void)blocking_notifier_call_chain(&reg->notifier, event, dev);
	bus_registration_put(reg);
}

int bus_register_notifier(const bus_type *bus, notifier_entry *nb)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return -EINVAL;
	int err = blocking_notifier_chain_register(&reg->notifier, nb);
	bus_registration_put(reg);
	return err;
}

void bus_unregister_notifier(const bus_type *bus, notifier_entry *nb)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return;
	(void)blocking_notifier_chain_unregister(&reg->notifier, nb);
	bus_registration_put(reg);
}

int bus_add_device(device *dev)
{
	if (!dev->bus)
		return 0;
	bus_registration *reg = bus_registration_get(dev->bus);
	if (!reg) {
		pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", "bus_add_device",
		       dev_name(dev), dev->bus->name);
		return -EINVAL;
	}
	int err = device_add_groups(dev, dev->bus->dev_groups);
	if (err)
		goto put;
	if (dev->bus->driver_override) {
		err = device_add_groups(dev, driver_override_groups);
		if (err)
			goto drop_bus_groups;
	}
	err = sysfs_create_link(&reg->devices_set->kobj, &dev->object, dev_name(dev));
	if (err)
		goto drop_groups;
	err = sysfs_create_link(&dev->object, &reg->subsys.kobj, "subsystem");
	if (err)
		goto drop_link;
	klist_append(&dev->core->bus_node, &reg->device_list);
	return 0; /* the lookup reference stays until bus_del_device */
drop_link:
	sysfs_remove_link(&reg->devices_set->kobj, dev_name(dev));
drop_groups:
	if (dev->bus->driver_override)
		device_del_groups(dev, driver_override_groups);
drop_bus_groups:
	device_del_groups(dev, dev->bus->dev_groups);
put:
	bus_registration_put(reg);
	return err;
}

void bus_del_device(device *dev)
{
	bus_registration *reg = bus_registration_get(dev->bus);
	if (!reg)
		return;
	mutex_lock(&reg->lock);
	bus_interface *intf;
	list_for_each_entry(intf, &reg->interfaces, node) if (intf->remove_dev)
	    intf->remove_dev(dev, intf);
	mutex_unlock(&reg->lock);
	sysfs_remove_link(&dev->object, "subsystem");
	sysfs_remove_link(&reg->devices_set->kobj, dev_name(dev));
	if (dev->bus->driver_override)
		device_del_groups(dev, driver_override_groups);
	device_del_groups(dev, dev->bus->dev_groups);
	if (klist_node_present(&dev->core->bus_node))
		klist_remove_node(&dev->core->bus_node);
	device_release_driver(dev);
	bus_registration_put(reg);
	bus_registration_put(reg);
}

void device_first_probe(device *dev)
{
	bus_registration *reg = bus_registration_get(dev->bus);
	if (!reg)
		return;
	if (reg->autoprobe & 0x80) {
		if (device_attach_scan(dev, true) == 2)
			(void)device_attach_scan(dev, false);
	}
	bus_registration_put(reg);
}

void bus_offer_device(device *dev)
{
	bus_registration *reg = bus_registration_get(dev->bus);
	if (!reg)
		return;
	device_first_probe(dev);
	mutex_lock(&reg->lock);
	bus_interface *intf;
	list_for_each_entry(intf, &reg->interfaces, node) if (intf->add_dev)(void)
	    intf->add_dev(dev, intf);
	mutex_unlock(&reg->lock);
	bus_registration_put(reg);
}

int bus_iterate_devices(const bus_type *bus, device *start, void *data,
			int (*fn)(device *dev, void *data))
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return -EINVAL;
	klist_iterator it;
	klist_iter_begin_at(&reg->device_list, &it,
			    start && start->core ? &start->core->bus_node : nullptr);
	int err = 0;
	while (klist_member *n = klist_iter_next(&it)) {
		err = fn(record_of(n, device_core_part, bus_node)->dev, data);
		if (err)
			break;
	}
	klist_iter_end(&it);
	bus_registration_put(reg);
	return err;
}

int bus_iterate_drivers(const bus_type *bus, driver *start, void *data,
			int (*fn)(driver *drv, void *data))
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return -EINVAL;
	klist_iterator it;
	klist_iter_begin_at(&reg->driver_list, &it,
			    start && start->reg ? &start->reg->bus_node : nullptr);
	int err = 0;
	while (klist_member *n = klist_iter_next(&it)) {
		err = fn(record_of(n, driver_registration, bus_node)->driver, data);
		if (err)
			break;
	}
	klist_iter_end(&it);
	bus_registration_put(reg);
	return err;
}

device *bus_find_device(const bus_type *bus, device *start, const void *data,
			int (*match)(device *dev, const void *data))
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return nullptr;
	klist_iterator it;
	klist_iter_begin_at(&reg->device_list, &it,
			    start && start->core ? &start->core->bus_node : nullptr);
	device *found = nullptr;
	while (klist_member *n = klist_iter_next(&it)) {
		device *dev = record_of(n, device_core_part, bus_node)->dev;
		if (match(dev, data)) {
			found = get_device(dev);
			break;
		}
	}
	klist_iter_end(&it);
	bus_registration_put(reg);
	return found;
}

int bus_add_driver(driver *drv)
{
	bus_registration *bus = bus_registration_get(drv->bus);
	if (!bus)
		return -EINVAL;
	auto *reg =
	    static_cast<driver_registration *>(kzalloc(sizeof(driver_registration), GFP_KERNEL));
	int err = -ENOMEM;
	if (!reg)
		goto put_bus;
	klist_setup(&reg->device_list, nullptr, nullptr);
	reg->driver = drv;
	drv->reg = reg;
	reg->object.set = bus->drivers_set;
	err = kobject_init_and_add(&reg->object, &driver_ktype, nullptr, "%s", drv->name);
	if (err)
		goto put_object;
	klist_append(&reg->bus_node, &bus->driver_list);
	if (bus->autoprobe & 0x80) {
		err = driver_attach(drv);
		if (err)
			goto detach;
	}
	if (module_link_driver(drv->owner, drv))
		pr_err("%s: module_link_driver(%s) failed\n", "bus_add_driver", drv->name);
	if (sysfs_create_file_ns(&reg->object, &driver_uevent_attr.attr, nullptr))
		pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	if (driver_groups_create(drv, drv->bus->drv_groups))
		pr_err("%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
	if (!drv->suppress_bind_attrs) {
		if (driver_create_file(drv, &driver_bind_attr) ||
		    driver_create_file(drv, &driver_unbind_attr))
			pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	}
	return 0;
detach:
	driver_detach_all(drv);
	klist_remove_node(&reg->bus_node);
put_object:
	kobject_put(&reg->object);
	drv->reg = nullptr;
put_bus:
	bus_registration_put(bus);
	return err;
}

void bus_del_driver(driver *drv)
{
	bus_registration *bus = bus_registration_get(drv->bus);
	if (!bus)
		return;
	if (!drv->suppress_bind_attrs) {
		driver_remove_file(drv, &driver_unbind_attr);
		driver_remove_file(drv, &driver_bind_attr);
	}
	driver_groups_remove(drv, drv->bus->drv_groups);
	sysfs_remove_file_ns(&drv->reg->object, &driver_uevent_attr.attr, nullptr);
	module_unlink_driver(drv);
	klist_remove_and_wait(&drv->reg->bus_node);
	driver_detach_all(drv);
	kobject_put(&drv->reg->object);
	drv->reg = nullptr;
	bus_registration_put(bus);
	bus_registration_put(bus);
}

int driver_attach(driver *drv)
{
	return bus_iterate_devices(drv->bus, nullptr, drv, driver_attach_try_device);
}

int device_attach(device *dev)
{
	return device_attach_scan(dev, false);
}

int device_bind_driver(device *dev)
{
	int err = driver_sysfs_add(dev);
	if (!err) {
		devlink_force_bind(dev);
		driver_bound(dev);
	} else
		bus_event_notify(dev, BUS_EVENT_DRIVER_NOT_BOUND);
	return err;
}

void device_release_driver(device *dev)
{
	device_unbind_internal(dev, nullptr, nullptr);
}

void device_detach_driver(device *dev)
{
	device_unbind_internal(dev, nullptr,
			       dev->type && dev->type->lock_parent ? dev->parent : nullptr);
}

void driver_detach_all(driver *drv)
{
	if (driver_wants_async_probe(drv))
		async_wait_all();
	driver_registration *reg = drv->reg;
	for (;;) {
		preempt_disable();
		if (list_empty(&reg->device_list.members)) {
			preempt_enable();
			break;
		}
		klist_member *n = list_last_entry(&reg->device_list.members, klist_member, link);
		device *dev = get_device(record_of(n, device_core_part, driver_node)->dev);
		preempt_enable();
		device_unbind_internal(dev, drv, dev->parent);
		put_device(dev);
	}
}

int device_bind_to_driver(driver *drv, device *dev)
{
	driver_core_lock(dev, dev->parent);
	int ret = driver_probe_locked(drv, dev);
	driver_core_unlock(dev, dev->parent);
	if (ret > 0)
		ret = -ret;
	if (ret == -EPROBE_DEFER)
		ret = -EAGAIN;
	return ret;
}

void driver_core_lock(device *dev, device *parent)
{
	if (parent && dev->type && dev->type->lock_parent)
		device_lock(parent);
	device_lock(dev);
}

void driver_core_unlock(device *dev, device *parent)
{
	device_unlock(dev);
	if (parent && dev->type && dev->type->lock_parent)
		device_unlock(parent);
}

int bus_file_create(const bus_type *bus, const bus_attr_file *file)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return -EINVAL;
	int err = sysfs_create_file_ns(&reg->subsys.kobj, &file->attr, nullptr);
	bus_registration_put(reg);
	return err;
}

void bus_file_remove(const bus_type *bus, const bus_attr_file *file)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return;
	sysfs_remove_file_ns(&reg->subsys.kobj, &file->attr, nullptr);
	bus_registration_put(reg);
}

bool bus_registered(const bus_type *bus)
{
	bus_registration *reg = bus_registration_get(bus);
	bus_registration_put(reg);
	return reg != nullptr;
}

int bus_try_attach_device(device *dev)
{
	if (dev->driver)
		return 0;
	bool parent_lock = dev->parent && dev->type && dev->type->lock_parent;
	if (parent_lock)
		device_lock(dev->parent);
	int ret = device_attach(dev);
	if (parent_lock)
		device_unlock(dev->parent);
	return ret < 0 ? ret : 0;
}

int bus_reattach_all(const bus_type *bus)
{
	return bus_iterate_devices(bus, nullptr, nullptr,
				   [](device *dev, void *) { return bus_try_attach_device(dev); });
}

void device_detach_and_reprobe(device *dev)
{
	if (dev->driver)
		device_detach_driver(dev);
	(void)bus_try_attach_device(dev);
}

void bus_offer_device_locked(device *dev)
{
	bool parent_lock = dev->parent && dev->type && dev->type->lock_parent;
	if (parent_lock)
		device_lock(dev->parent);
	bus_offer_device(dev);
	if (parent_lock)
		device_unlock(dev->parent);
}

device *bus_root_device_get(const bus_type *bus)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return nullptr;
	device *root = get_device(reg->dev_root);
	bus_registration_put(reg);
	return root;
}

int device_driver_override_set(device *dev, const char *text, size_t len)
{
	if (!text || len > 4094)
		return -EINVAL;
	len = strlen(text);
	char *copy = nullptr;
	if (len) {
		const char *nl = strchr(text, '\n');
		size_t keep = nl ? size_t(nl - text) : len;
		if (keep) {
			copy = kstrndup(text, keep, GFP_KERNEL);
			if (!copy)
				return -ENOMEM;
		}
	}
	spin_lock(&driver_override_lock);
	const char *old = dev->driver_override;
	dev->driver_override = copy;
	spin_unlock(&driver_override_lock);
	kfree(const_cast<char *>(old));
	return 0;
}

/* Driver registration. */

int driver_register(driver *drv)
{
	bus_registration *bus = bus_registration_get(drv->bus);
	if (!bus) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was "
		       "not initialized.\n",
		       drv->name, drv->bus ? drv->bus->name : "(null)");
		return -EINVAL;
	}
	bus_registration_put(bus);
	deferred_probe_timeout_extend();
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver *other = bus_driver_lookup(drv->name, drv->bus)) {
		(void)other;
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int err = bus_add_driver(drv);
	if (err)
		return err;
	err = driver_groups_create(drv, drv->groups);
	if (err) {
		bus_del_driver(drv);
		return err;
	}
	(void)kobject_uevent(&drv->reg->object, KOBJ_ADD);
	return 0;
}

void driver_unregister(driver *drv)
{
	if (!drv || !drv->reg) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_groups_remove(drv, drv->groups);
	bus_del_driver(drv);
}

driver *bus_driver_lookup(const char *name, const bus_type *bus)
{
	bus_registration *reg = bus_registration_get(bus);
	if (!reg)
		return nullptr;
	kobject *k = kset_lookup_name(reg->drivers_set, name);
	bus_registration_put(reg);
	if (!k)
		return nullptr;
	driver_registration *dr = record_of(k, driver_registration, object);
	kobject_put(k); /* the bus keeps the driver's object alive */
	return dr->driver;
}

int driver_create_file(const driver *drv, const driver_attr_file *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file_ns(&drv->reg->object, &attr->attr, nullptr);
}

void driver_remove_file(const driver *drv, const driver_attr_file *attr)
{
	if (drv)
		sysfs_remove_file_ns(&drv->reg->object, &attr->attr, nullptr);
}

int driver_groups_create(const driver *drv, const sysfs_attribute_group *const *groups)
{
	return sysfs_create_group_list(&drv->reg->object, groups);
}

void driver_groups_remove(const driver *drv, const sysfs_attribute_group *const *groups)
{
	sysfs_remove_group_list(&drv->reg->object, groups);
}

} // extern "C"
