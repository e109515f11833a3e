/*
 * Device links: creation and deletion, the "devlink" class that shows each
 * link, the bookkeeping binding does at every probe, bind and unbind step,
 * sync_state delivery with its start-up pause, and the reordering of the
 * device and sleep lists so that consumers come after their suppliers.
 *
 * Writers hold the link mutex; list walkers that must not sleep on it
 * (runtime power management) use the read section, which is why a deleted
 * link is freed only after a grace period, by work on "device_link_wq".
 */
#include <norva/bug.h>
#include <norva/device_link.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/pm_sleep.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/srcu.h>
#include <norva/sysfs.h>
#include <norva/workqueue.h>

#include "base.h"
#include "links_internal.h"

extern "C" {
// Keeps the graph of supplier and consumer devices and moves each managed link through its states
// as drivers probe, bind and unbind. device_link_add creates or extends the single link of a pair;
// devlink_check_suppliers claims the links before a probe, and devlink_driver_bound or
// devlink_no_driver settles them afterwards. On unbinding, devlink_supplier_busy and
// devlink_unbind_consumers deal with the consumers and devlink_driver_cleanup resets the links.
// Link states and lists change under devlink_mutex, while sync_state callbacks are collected on a
// local list and run after it is released.
DEFINE_MUTEX(devlink_mutex);
}

namespace
{
constinit srcu_struct devlink_srcu = {};
// While false, frees skip the grace period, since the read-side structure is not set up yet.
constinit bool devlink_srcu_ready = false;
constinit workqueue *device_link_wq = nullptr;
/* Start-up holds one pause until the late call. */
constinit unsigned sync_pause_count = 1;
// Suppliers whose sync_state check waits for the pause to end. They are linked through the same
// deferred_sync node that the flush lists use, so a device is on one such list at a time.
LIST_HEAD(deferred_sync_list);

const char *bus_or_class(const device *dev)
{
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return "";
}

bool has_sync_state(const device *dev)
{
	if (dev->bus && dev->bus->sync_state)
		return true;
	return dev->driver && dev->driver->sync_state;
}

/* Unlinks a list link so that a walker standing on it can still move forwards. */
void list_unlink_for_readers(list_head *entry)
{
	// `next` is left intact because a reader may be standing on this entry; only `prev`, which
	// forward walkers do not use, is poisoned.
	__list_del(entry->prev, entry->next);
	entry->prev = link_poison<list_head *>(LINK_POISON_PREV);
}

/* Deleted links wait here, linked through their free work's entry, for the grace period. */
LIST_HEAD(free_pending);
DEFINE_SPINLOCK(free_pending_lock);

// Drops what the link held on its devices. The supplier's power state is settled while the
// reference to it still exists, and the link's memory goes last.
void devlink_free_one(device_link *link)
{
	pm_rt_release_supplier(link);
	if (link->supplier_preactivated)
		pm_rt_usage_put(link->supplier);
	(void)pm_rt_request_idle(link->supplier);
	put_device(link->consumer);
	put_device(link->supplier);
	kfree(link);
}

/* Frees every link deleted so far, once no read section can still see it. */
void devlink_free_pending_run(void)
{
	LIST_HEAD(batch);
	spin_lock(&free_pending_lock);
	// Moves the whole list to a private batch, because synchronize_srcu sleeps and must not run
	// under the spinlock. Links deleted meanwhile wait for the next run.
	list_splice_init(&free_pending, &batch);
	spin_unlock(&free_pending_lock);
	if (list_empty(&batch))
		return;
	if (devlink_srcu_ready)
		synchronize_srcu(&devlink_srcu);
	device_link *link;
	links_each_safe(link, &batch, device_link, free_work.entry) devlink_free_one(link);
}

void devlink_free_work(work_item *)
{
	devlink_free_pending_run();
}

// One work item serves all links. Queuing it while it is already pending loses nothing, since a
// run takes the whole list; the free_work inside each link only lends its list entry.
constinit work_item free_work = WORK_ITEM_INIT(free_work, devlink_free_work);

// Runs when the last reference to the link's device goes. The link is put on the list before the
// work is queued so that the run finds it; without a workqueue it is freed on the spot.
void devlink_dev_release(device *dev)
{
	device_link *link = link_of_dev(dev);
	spin_lock(&free_pending_lock);
	list_add_tail(&link->free_work.entry, &free_pending);
	spin_unlock(&free_pending_lock);
	if (device_link_wq)
		(void)queue_work_on(WORK_CPU_UNBOUND, device_link_wq, &free_work);
	else
		devlink_free_pending_run();
}

// Removes the link whatever its reference count. Needs devlink_mutex held. The memory stays until
// devlink_dev_release and the grace period are through.
void devlink_delete(device_link *link)
{
	pm_rt_link_dropped(link);
	list_unlink_for_readers(&link->supplier_node);
	list_unlink_for_readers(&link->consumer_node);
	device_unregister(&link->link_dev);
}

// The count holds one reference for the managed state and one for each stateless request; the link
// goes when the last is dropped.
void devlink_put(device_link *link)
{
	if (refcount_dec_and_test(&link->refs))
		devlink_delete(link);
}

// Gives a new managed link the state it would have reached had it existed all along. A bound
// supplier with a probing consumer gives "consumer probing", with a bound consumer "active", with
// an idle one "available".
devlink_status devlink_initial_status(const device *consumer, const device *supplier)
{
	switch (supplier->links_status) {
	case DL_DEV_DRIVER_BOUND:
		if (consumer->links_status == DL_DEV_PROBING)
			return devlink_consumer_probe;
		if (consumer->links_status == DL_DEV_DRIVER_BOUND)
			return devlink_active;
		return devlink_available;
	case DL_DEV_UNBINDING:
		return devlink_supplier_unbind;
	case DL_DEV_PROBING:
		// Both sides are probing at once, so the consumer's probe already counts as relying on the
		// supplier.
		if (consumer->links_status == DL_DEV_PROBING)
			return devlink_consumer_probe;
		return devlink_dormant;
	default:
		return devlink_dormant;
	}
}

int child_has_dependent(device *child, void *target)
{
	return device_has_dependent(child, static_cast<device *>(target));
}

int child_reorder(device *child, void *)
{
	device_reorder_last(child);
	return 0;
}

/* A sync-state-only link or a sync-state-only request: does the pair order devices? */
bool orders(u32 flags)
{
	return !(flags & link_sync_state_only);
}

// Queues the device once all its managed consumer links are active; one that is merely available
// is enough to hold it back. With no managed consumers it is queued at once. Needs devlink_mutex
// held.
void sync_state_queue(device *dev, list_head *list)
{
	if (!has_sync_state(dev) || dev_flag_test(dev, DEV_FLAG_STATE_SYNCED))
		return;
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if ((link->flags & link_managed) && link->status != devlink_active)
			return;
	}
	// Set when queued, not when called, so that a later check cannot queue the device a second
	// time.
	dev_flag_set(dev, DEV_FLAG_STATE_SYNCED);
	if (WARN_ON(!list_empty(&dev->deferred_sync)))
		return;
	(void)get_device(dev);
	// The reference taken for the list is dropped by sync_state_flush_list after the callback.
	list_add_tail(&dev->deferred_sync, list);
}

// Takes no reference, unlike sync_state_queue; devlink_driver_cleanup takes the device off the
// list when its driver goes.
void sync_state_defer(device *supplier)
{
	if (list_empty(&supplier->deferred_sync) && has_sync_state(supplier))
		list_add_tail(&supplier->deferred_sync, &deferred_sync_list);
}

void sync_state_queue_or_defer(device *dev, list_head *list)
{
	if (sync_pause_count)
		sync_state_defer(dev);
	else
		sync_state_queue(dev, list);
}

/* A consumer that could not probe puts back what its passed links had taken. */
void devlink_missing_supplier(device *dev)
{
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (link->status != devlink_consumer_probe)
			continue;
		if (link->supplier->links_status == DL_DEV_DRIVER_BOUND) {
			link->status = devlink_available;
		} else {
			// Without a bound supplier, only a sync-state-only link gets past
			// devlink_check_suppliers.
			WARN_ON(!(link->flags & link_sync_state_only));
			link->status = devlink_dormant;
		}
	}
}

// Settles the links to the device's suppliers when its driver is gone or never bound, then marks
// it as having no driver. Links meant to end with the consumer are dropped, which may free list
// entries, hence the _safe walk.
void devlink_reset_as_consumer(device *dev)
{
	device_link *link;
	links_each_safe_reverse(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (!(link->flags & link_managed))
			continue;
		if (link->flags & link_autoremove_consumer) {
			devlink_drop_managed(link);
			continue;
		}
		// Only links this device had claimed are given back; dormant ones and those whose supplier
		// is unbinding keep their state.
		if (link->status != devlink_consumer_probe && link->status != devlink_active)
			continue;
		if (link->supplier->links_status == DL_DEV_DRIVER_BOUND) {
			link->status = devlink_available;
		} else {
			if (link->supplier->links_status != DL_DEV_UNBINDING)
				WARN_ON(!(link->flags & link_sync_state_only));
			link->status = devlink_dormant;
		}
	}
	dev->links_status = DL_DEV_NO_DRIVER;
}

/* The "devlink" class: four files per link and the cross links in both devices. */
ssize_t status_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", devlink_status_text(link_of_dev(dev)->status));
}

ssize_t auto_remove_on_show(device *dev, device_attr_file *, char *buf)
{
	u32 flags = link_of_dev(dev)->flags;
	const char *text = "never";
	if (flags & link_autoremove_supplier)
		text = "supplier unbind";
	else if (flags & link_autoremove_consumer)
		text = "consumer unbind";
	return sysfs_emit(buf, "%s\n", text);
}

ssize_t runtime_pm_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(!!(link_of_dev(dev)->flags & link_pm_runtime)));
}

ssize_t sync_state_only_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(!!(link_of_dev(dev)->flags & link_sync_state_only)));
}

constinit device_attr_file status_attr = {{"status", 0444}, status_show, nullptr};
constinit device_attr_file auto_remove_on_attr = {
    {"auto_remove_on", 0444}, auto_remove_on_show, nullptr};
constinit device_attr_file runtime_pm_attr = {{"runtime_pm", 0444}, runtime_pm_show, nullptr};
constinit device_attr_file sync_state_only_attr = {
    {"sync_state_only", 0444}, sync_state_only_show, nullptr};
constinit sysfs_attribute *devlink_attrs[] = {&status_attr.attr, &auto_remove_on_attr.attr,
					      &runtime_pm_attr.attr, &sync_state_only_attr.attr,
					      nullptr};
constinit const sysfs_attribute_group devlink_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = devlink_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const devlink_groups[] = {&devlink_group, nullptr};

// For role "consumer", bus "usb" and device "1-1" this gives "consumer:usb:1-1"; with neither bus
// nor class the middle part is empty. The caller frees the string.
char *cross_link_name(const char *role, const device *other)
{
	return kasprintf(GFP_KERNEL, "%s:%s:%s", role, bus_or_class(other), dev_name(other));
}

// Makes four symlinks: two in the link's directory and one in each device's. A failure removes
// those already made, in reverse order.
int devlink_add_cross_links(device *dev)
{
	device_link *link = link_of_dev(dev);
	device *sup = link->supplier, *con = link->consumer;
	char *in_supplier = cross_link_name("consumer", con);
	char *in_consumer = cross_link_name("supplier", sup);
	int err = -ENOMEM;
	if (!in_supplier || !in_consumer)
		goto out;
	err = sysfs_create_link(&dev->object, &sup->object, "supplier");
	if (err)
		goto out;
	err = sysfs_create_link(&dev->object, &con->object, "consumer");
	if (err)
		goto drop_supplier;
	err = sysfs_create_link(&sup->object, &dev->object, in_supplier);
	if (err)
		goto drop_consumer;
	err = sysfs_create_link(&con->object, &dev->object, in_consumer);
	if (err)
		goto drop_in_supplier;
	goto out;
drop_in_supplier:
	sysfs_remove_link(&sup->object, in_supplier);
drop_consumer:
	sysfs_remove_link(&dev->object, "consumer");
drop_supplier:
	sysfs_remove_link(&dev->object, "supplier");
out:
	kfree(in_supplier);
	kfree(in_consumer);
	return err;
}

// The names are built again from the two devices, which the link still references at this point.
void devlink_remove_cross_links(device *dev)
{
	device_link *link = link_of_dev(dev);
	sysfs_remove_link(&dev->object, "consumer");
	sysfs_remove_link(&dev->object, "supplier");
	if (char *name = cross_link_name("consumer", link->consumer)) {
		sysfs_remove_link(&link->supplier->object, name);
		kfree(name);
	}
	if (char *name = cross_link_name("supplier", link->supplier)) {
		sysfs_remove_link(&link->consumer->object, name);
		kfree(name);
	}
}

constinit class_interface devlink_interface = {
    .node = {},
    .cls = nullptr,
    .add_dev = devlink_add_cross_links,
    .remove_dev = devlink_remove_cross_links,
};

/* The supplier is fully added: registered and, unless it sleeps without the lists, on them. */
bool supplier_ready(const device *supplier)
{
	if (!device_is_registered(supplier))
		return false;
	return (supplier->power.flags & DEV_PM_EXCLUDED) ||
	       (supplier->power.flags & DEV_PM_ON_SLEEP_LIST);
}

/* Joins a new request to the link that already exists between the pair. */
device_link *devlink_update(device_link *link, device *consumer, u32 flags)
{
	// One explicit request is enough to make the link count as explicit, after which
	// devlink_make_permissive leaves it alone.
	if ((link->flags & link_inferred) && !(flags & link_inferred))
		link->flags &= ~link_inferred;
	if (flags & link_pm_runtime) {
		// The consumer is counted once per link, however many requests ask for runtime power
		// management; rpm_active grows with each request that asks for it.
		if (!(link->flags & link_pm_runtime)) {
			pm_rt_link_added(consumer);
			link->flags |= link_pm_runtime;
		}
		if (flags & link_rpm_active)
			refcount_inc(&link->rpm_active);
	}
	if (flags & link_stateless) {
		refcount_inc(&link->refs);
		// Worked out before the next line sets the stateless bit, which would make it false.
		bool was_sync_only =
		    (link->flags & link_sync_state_only) && !(link->flags & link_stateless);
		link->flags |= link_stateless;
		if (was_sync_only)
			device_reorder_last(consumer);
		return link;
	}
	// The longer-lived wish wins: removal at supplier unbind replaces removal at consumer unbind,
	// and a request with neither flag makes the link permanent.
	if (flags & link_autoremove_supplier) {
		if (link->flags & link_autoremove_consumer) {
			link->flags &= ~link_autoremove_consumer;
			link->flags |= link_autoremove_supplier;
		}
	} else if (!(flags & link_autoremove_consumer)) {
		link->flags &= ~(link_autoremove_consumer | link_autoremove_supplier);
	}
	// A link that was purely stateless becomes managed as well, which needs its own reference and
	// a state that fits the two devices now.
	if (!(link->flags & link_managed)) {
		refcount_inc(&link->refs);
		link->flags |= link_managed;
		link->status = devlink_initial_status(consumer, link->supplier);
	}
	// The link now orders the pair, so the consumer has to move behind its supplier.
	if ((link->flags & link_sync_state_only) && !(flags & link_sync_state_only)) {
		link->flags &= ~link_sync_state_only;
		device_reorder_last(consumer);
	}
	return link;
}

device_link *devlink_create(device *consumer, device *supplier, u32 flags)
{
	auto *link = static_cast<device_link *>(kzalloc(sizeof(device_link), GFP_KERNEL));
	if (!link)
		return nullptr;
	// Starts at 1 as a base value; active requests count on top of it.
	refcount_set(&link->rpm_active, 1);
	link->supplier = get_device(supplier);
	link->consumer = get_device(consumer);
	INIT_LIST_HEAD(&link->supplier_node);
	INIT_LIST_HEAD(&link->consumer_node);
	link->flags = flags;
	refcount_set(&link->refs, 1);
	device *ld = &link->link_dev;
	// From here on the link belongs to its embedded device and may only be given up with
	// put_device, not kfree.
	device_initialize(ld);
	ld->cls = &devlink_class;
	ld->release = devlink_dev_release;
	ld->power.flags |= DEV_PM_EXCLUDED;
	ld->power.sleep_flags |= DEV_PM_NO_SLEEP_CALLBACKS;
	if (dev_set_name(ld, "%s:%s--%s:%s", bus_or_class(supplier), dev_name(supplier),
			 bus_or_class(consumer), dev_name(consumer)) ||
	    device_add(ld)) {
		put_device(ld); /* its release frees the link */
		return nullptr;
	}
	if (flags & link_pm_runtime) {
		if (flags & link_rpm_active)
			refcount_inc(&link->rpm_active);
		pm_rt_link_added(consumer);
	}
	if (flags & link_stateless) {
		link->status = devlink_none;
	} else {
		link->status = devlink_initial_status(consumer, supplier);
		// The consumer is already in its probe and may touch the supplier at once, so the supplier
		// is woken now.
		if (link->status == devlink_consumer_probe && (flags & link_pm_runtime))
			(void)pm_runtime_resume_with_flags(supplier, 0);
	}
	// Put on the lists last, so that list walkers meet only a link that is fully set up.
	list_add_tail(&link->supplier_node, &supplier->consumer_links);
	list_add_tail(&link->consumer_node, &consumer->supplier_links);
	if (orders(flags))
		device_reorder_last(consumer);
	return link;
}

} // namespace

extern "C" {

const char *devlink_status_text(s32 status)
{
	switch (status) {
	case devlink_none:
		return "not tracked";
	case devlink_dormant:
		return "dormant";
	case devlink_available:
		return "available";
	case devlink_consumer_probe:
		return "consumer probing";
	case devlink_active:
		return "active";
	case devlink_supplier_unbind:
		return "supplier unbinding";
	default:
		return "unknown";
	}
}

const device_class devlink_class = {
    .name = "devlink",
    .class_groups = nullptr,
    .dev_groups = devlink_groups,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = nullptr,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_of = nullptr,
    .get_ownership = nullptr,
    .pm = nullptr,
};

// The class must exist before the interface that adds the symlinks can attach to it; if attaching
// fails, the class is removed again.
int devlink_class_start(void)
{
	int err = class_register(&devlink_class);
	if (err)
		return err;
	devlink_interface.cls = &devlink_class;
	err = class_interface_register(&devlink_interface);
	if (err)
		class_unregister(&devlink_class);
	return err;
}

// Can be called again: what is already set up is kept, so a retry after -ENOMEM does only the
// missing part.
int devlink_queue_start(void)
{
	if (!devlink_srcu_ready) {
		if (init_srcu_struct(&devlink_srcu))
			return -ENOMEM;
		devlink_srcu_ready = true;
	}
	if (!device_link_wq)
		device_link_wq = alloc_workqueue_noprof("device_link_wq", WQ_PERCPU, 0);
	return device_link_wq ? 0 : -ENOMEM;
}

void devlink_flush_frees(void)
{
	devlink_free_pending_run();
}

void devlink_write_lock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&devlink_mutex);
}

void devlink_write_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&devlink_mutex);
}

// The returned index must be handed to the matching devlink_read_unlock.
int devlink_read_lock(void)
{
	return srcu_read_lock(&devlink_srcu);
}

void devlink_read_unlock(int index)
{
	WARN_ON(index != 0 && index != 1);
	srcu_read_unlock(&devlink_srcu, index);
}

// Tells whether `target` is `dev`, lies below it, or depends on it through children and ordering
// links. If A supplies B and B supplies C, then (A, C) gives 1, so device_link_add refuses to make
// A a consumer of C. These refusals keep the ordering graph free of loops, which is what ends the
// recursion.
int device_has_dependent(device *dev, device *target)
{
	for (device *p = target; p; p = p->parent)
		if (p == dev)
			return 1;
	if (dev->core && device_for_each_child(dev, target, child_has_dependent))
		return 1;
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (!orders(link->flags))
			continue;
		if (device_has_dependent(link->consumer, target))
			return 1;
	}
	return 0;
}

// Moves the device to the end of the device and sleep lists, then its children and its ordering
// consumers after it. With the order C, S, X, where X is a child of C and C is to follow S, it
// gives S, X, C and then S, C, X. A device reached twice ends up at its last, correct place.
void device_reorder_last(device *dev)
{
	preempt_disable();
	if (device_is_registered(dev) && devices_kset && !list_empty(&dev->object.entry))
		list_move_tail(&dev->object.entry, &devices_kset->members);
	if (!list_empty(&dev->power.sleep_link))
		dpm_list_move_last(dev);
	preempt_enable();
	if (dev->core)
		(void)device_for_each_child(dev, nullptr, child_reorder);
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (orders(link->flags))
			device_reorder_last(link->consumer);
	}
}

// Returns the pair's link, new or extended, or null when the request is refused. Flags are checked
// before the mutex is taken; the checks that depend on device state run under it.
device_link *device_link_add(device *consumer, device *supplier, u32 flags)
{
	if (!consumer || !supplier || consumer == supplier)
		return nullptr;
	if (flags & ~link_add_flags_valid)
		return nullptr;
	if ((flags & link_stateless) && (flags & 0x3b2))
		return nullptr;
	if ((flags & link_autoprobe_consumer) &&
	    (flags & (link_autoremove_consumer | link_autoremove_supplier)))
		return nullptr;
	bool rpm_both = (flags & link_pm_runtime) && (flags & link_rpm_active);
	if (rpm_both && pm_runtime_resume_with_flags(supplier, PM_RT_TAKE_USAGE) < 0) {
		// The resume call takes the usage count even when it fails, so it is given back here.
		pm_rt_usage_put(supplier);
		return nullptr;
	}
	if (!(flags & link_stateless))
		flags |= link_managed;
	device_link *link = nullptr;
	if ((flags & link_sync_state_only) &&
	    (flags & ~(link_managed | link_inferred | link_cycle)) != link_sync_state_only)
		goto out_rpm;

	mutex_lock(&devlink_mutex);
	if (!supplier_ready(supplier))
		goto out;
	if (orders(flags) && device_has_dependent(consumer, supplier))
		goto out;
	// A sync-state-only link is dropped as soon as its consumer binds, so one for a consumer
	// already bound or unbinding would serve nothing.
	if ((flags & link_sync_state_only) && (consumer->links_status == DL_DEV_DRIVER_BOUND ||
					       consumer->links_status == DL_DEV_UNBINDING))
		goto out;
	if (flags & link_autoremove_supplier)
		flags &= ~link_autoremove_consumer;
	{
		device_link *l;
		links_each(l, &supplier->consumer_links, device_link, supplier_node)
		{
			if (l->consumer == consumer) {
				link = devlink_update(l, consumer, flags);
				goto out;
			}
		}
	}
	link = devlink_create(consumer, supplier, flags);
out:
	mutex_unlock(&devlink_mutex);
out_rpm:
	// No link took over the usage count from the resume above, so it is returned; on success it
	// stays, counted in rpm_active.
	if (rpm_both && !link)
		(void)__pm_runtime_idle(supplier, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
	return link;
}

// Stateless links lose one reference. A managed link belongs to the binding code and can only be
// deleted this way once its consumer is unregistered. Needs devlink_mutex held.
void devlink_put_user_ref(device_link *link)
{
	if (link->flags & link_stateless)
		devlink_put(link);
	else if (!device_is_registered(link->consumer))
		devlink_delete(link);
	else
		WARN(1, "Unable to drop a managed device link reference\n");
}

void device_link_del(device_link *link)
{
	mutex_lock(&devlink_mutex);
	devlink_put_user_ref(link);
	mutex_unlock(&devlink_mutex);
}

void device_link_remove_pair(device *consumer, device *supplier)
{
	if (WARN_ON(consumer == supplier))
		return;
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &supplier->consumer_links, device_link, supplier_node)
	{
		if (link->consumer == consumer) {
			devlink_put_user_ref(link);
			// The link may be gone by now, so the walk must not go on from it.
			break;
		}
	}
	mutex_unlock(&devlink_mutex);
}

// Gives up the managed reference. With a count of 1 the link is deleted; with 2, because a
// stateless user remains, it lives on untracked. Loops calling this need the _safe walkers.
void devlink_drop_managed(device_link *link)
{
	link->flags &= ~link_managed;
	link->status = devlink_none;
	devlink_put(link);
}

// Called before a probe: returns 0 if all suppliers are ready, -EPROBE_DEFER if one must be waited
// for, or -EAGAIN if only best effort allows going on. Unlinked firmware dependencies are checked
// first, then the links.
int devlink_check_suppliers(device *dev)
{
	int fw_result = 0;
	mutex_lock(&fw_devlink_lock);
	if (fwnode *sup = fwnode_first_blocking_supplier(dev->fwnode)) {
		if (!device_best_effort(dev)) {
			int ret =
			    dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %pfwf\n", sup);
			mutex_unlock(&fw_devlink_lock);
			return ret;
		}
		fw_result = -EAGAIN;
	}
	mutex_unlock(&fw_devlink_lock);

	int ret = 0;
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (!(link->flags & link_managed))
			continue;
		if (link->status != devlink_available && !(link->flags & link_sync_state_only)) {
			if (device_best_effort(dev) && (link->flags & link_inferred) &&
			    !dev_flag_test(link->supplier, DEV_FLAG_CAN_MATCH)) {
				// Left unclaimed on purpose; if the probe succeeds, devlink_driver_bound drops
				// this link.
				ret = -EAGAIN;
				continue;
			}
			// Links earlier in the list were already claimed for this probe and have to be
			// released, or their suppliers would look busy.
			devlink_missing_supplier(dev);
			ret = dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n",
					    dev_name(link->supplier));
			break;
		}
		link->status = devlink_consumer_probe;
	}
	// Set on the deferring path too; devlink_reset_as_consumer later returns the device to "no
	// driver".
	dev->links_status = DL_DEV_PROBING;
	mutex_unlock(&devlink_mutex);
	return ret ? ret : fw_result;
}

void devlink_driver_bound(device *dev)
{
	LIST_HEAD(sync_list);
	// Must run before devlink_mutex is taken, since the firmware code locks fw_devlink_lock first
	// and that mutex inside it.
	if (dev->fwnode && dev->fwnode->dev == dev)
		fw_devlink_bound_owner(dev);
	device_remove_file(dev, &waiting_for_supplier_attr);

	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (!(link->flags & link_managed))
			continue;
		// A consumer that probed while this supplier was still probing has already moved its link
		// on.
		if (link->status == devlink_consumer_probe || link->status == devlink_active)
			continue;
		WARN_ON(link->status != devlink_dormant);
		link->status = devlink_available;
		if (link->flags & link_autoprobe_consumer)
			deferred_probe_add(link->consumer);
	}
	sync_state_queue_or_defer(dev, &sync_list);
	links_each_safe(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (!(link->flags & link_managed))
			continue;
		// Read first, because dropping the managed state may delete the link.
		device *supplier = link->supplier;
		if (link->flags & link_sync_state_only) {
			devlink_drop_managed(link);
		} else if (device_best_effort(dev) && (link->flags & link_inferred) &&
			   link->status != devlink_consumer_probe &&
			   !dev_flag_test(supplier, DEV_FLAG_CAN_MATCH)) {
			devlink_drop_managed(link);
		} else {
			WARN_ON(link->status != devlink_consumer_probe);
			link->status = devlink_active;
		}
		// This link has just become active or gone, which may have been the last thing the
		// supplier's sync_state was waiting for.
		sync_state_queue_or_defer(supplier, &sync_list);
	}
	dev->links_status = DL_DEV_DRIVER_BOUND;
	mutex_unlock(&devlink_mutex);
	// The caller already holds this device's lock, so it is passed along to keep the flush from
	// locking it again.
	sync_state_flush_list(&sync_list, dev);
}

// Undoes a probe or bind: consumers' links go back to dormant, then the device's own supplier
// links are reset.
void devlink_no_driver(device *dev)
{
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (!(link->flags & link_managed))
			continue;
		if (link->status == devlink_consumer_probe || link->status == devlink_active)
			link->status = devlink_dormant;
	}
	devlink_reset_as_consumer(dev);
	mutex_unlock(&devlink_mutex);
}

// For binding without the supplier check: links to suppliers that are not ready are dropped, so
// each managed link left is claimed, as devlink_driver_bound expects.
void devlink_force_bind(device *dev)
{
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each_safe(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (!(link->flags & link_managed))
			continue;
		if (link->status != devlink_available)
			devlink_drop_managed(link);
		else
			link->status = devlink_consumer_probe;
	}
	dev->links_status = DL_DEV_PROBING;
	mutex_unlock(&devlink_mutex);
}

// Marks consumer links as "supplier unbinding" until it meets one whose consumer is probing or
// bound, and then returns true. The device counts as unbinding in either case.
bool devlink_supplier_busy(device *dev)
{
	bool busy = false;
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (!(link->flags & link_managed))
			continue;
		if (link->status == devlink_consumer_probe || link->status == devlink_active) {
			busy = true;
			break;
		}
		link->status = devlink_supplier_unbind;
	}
	dev->links_status = DL_DEV_UNBINDING;
	mutex_unlock(&devlink_mutex);
	return busy;
}

void devlink_unbind_consumers(device *dev)
{
again:
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (!(link->flags & link_managed) || (link->flags & link_sync_state_only))
			continue;
		devlink_status status = link->status;
		if (status == devlink_consumer_probe) {
			// The mutex is released because the probe being waited for needs it to finish. The
			// list may change meanwhile, so the walk restarts.
			mutex_unlock(&devlink_mutex);
			device_probe_wait_idle();
			goto again;
		}
		// Marked before the mutex is released, so that the restarted walk does not detach the same
		// consumer again.
		link->status = devlink_supplier_unbind;
		if (status == devlink_active) {
			device *consumer = get_device(link->consumer);
			mutex_unlock(&devlink_mutex);
			device_detach_driver(consumer);
			put_device(consumer);
			goto again;
		}
	}
	mutex_unlock(&devlink_mutex);
}

void devlink_driver_cleanup(device *dev)
{
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each_safe(link, &dev->consumer_links, device_link, supplier_node)
	{
		if (!(link->flags & link_managed))
			continue;
		WARN_ON(link->flags & link_autoremove_consumer);
		WARN_ON(link->status != devlink_supplier_unbind);
		if (link->status == devlink_supplier_unbind &&
		    (link->flags & link_autoremove_supplier))
			devlink_drop_managed(link);
		else
			link->status = devlink_dormant;
	}
	// The deferred list holds no reference, so a device without a driver must not stay on it.
	list_del_init(&dev->deferred_sync);
	devlink_reset_as_consumer(dev);
	mutex_unlock(&devlink_mutex);
}

void devlink_purge(device *dev)
{
	// devlink_delete unregisters link devices with devlink_mutex held; going further for one of
	// them would lock it twice.
	if (dev->cls == &devlink_class)
		return;
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each_safe_reverse(link, &dev->supplier_links, device_link, consumer_node)
	{
		WARN_ON(link->status == devlink_active);
		devlink_delete(link);
	}
	links_each_safe_reverse(link, &dev->consumer_links, device_link, supplier_node)
	{
		WARN_ON(link->status != devlink_dormant && link->status != devlink_none);
		devlink_delete(link);
	}
	mutex_unlock(&devlink_mutex);
}

void devlink_relax_consumers(device *dev)
{
	mutex_lock(&devlink_mutex);
	device_link *link;
	links_each(link, &dev->consumer_links, device_link, supplier_node)
	    devlink_make_permissive(link);
	mutex_unlock(&devlink_mutex);
}

// Turns an inferred link into one that only delays sync_state, so its consumer can probe without
// the supplier. Explicit links are left as they are. Needs devlink_mutex held.
void devlink_make_permissive(device_link *link)
{
	if (!(link->flags & link_inferred) || (link->flags & link_sync_state_only))
		return;
	pm_rt_link_dropped(link);
	// Replaces all flags, so runtime power management and cycle bits are lost too; that is why the
	// power side is told first.
	link->flags = link_managed | link_sync_state_only | link_inferred;
}

// Runs the queued callbacks, the bus's in preference to the driver's, each under its device's
// lock. `dont_lock` names a device whose lock the caller already holds, or is null. Call it
// without devlink_mutex.
void sync_state_flush_list(list_head *list, device *dont_lock)
{
	device *dev;
	links_each_safe(dev, list, device, deferred_sync)
	{
		list_del_init(&dev->deferred_sync);
		if (dev != dont_lock)
			device_lock(dev);
		if (dev->bus && dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
		if (dev != dont_lock)
			device_unlock(dev);
		put_device(dev);
	}
}

void sync_state_pause(void)
{
	mutex_lock(&devlink_mutex);
	sync_pause_count++;
	mutex_unlock(&devlink_mutex);
}

// The count starts at 1, so a pause makes it 2 and only the second resume reaches 0 and handles
// the waiting devices.
void sync_state_resume(void)
{
	LIST_HEAD(sync_list);
	mutex_lock(&devlink_mutex);
	if (!sync_pause_count) {
		WARN(true, "Unmatched sync_state pause/resume!");
	} else if (!--sync_pause_count) {
		device *dev;
		links_each_safe(dev, &deferred_sync_list, device, deferred_sync)
		{
			// Must come first, since sync_state_queue warns about a device still on a list. One
			// whose consumers are not all active simply drops out and is checked again when a
			// consumer binds.
			list_del_init(&dev->deferred_sync);
			sync_state_queue(dev, &sync_list);
		}
	}
	mutex_unlock(&devlink_mutex);
	sync_state_flush_list(&sync_list, nullptr);
}

// Looks at one link whose consumer has not bound in time. With several such links to one supplier,
// the first forces the call and the rest see the synced flag and return.
void devlink_sync_state_timeout(device_link *link, list_head *list)
{
	if (!(link->flags & link_managed) || link->status == devlink_active)
		return;
	device *sup = link->supplier;
	if (dev_flag_test(sup, DEV_FLAG_STATE_SYNCED) || !has_sync_state(sup))
		return;
	if (fw_devlink_sync_policy == 0) {
		dev_info(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
		return;
	}
	// Still parked by a pause, so it is left for sync_state_resume.
	if (!list_empty(&sup->deferred_sync))
		return;
	dev_warn(sup, "Timed out. Forcing sync_state()\n");
	dev_flag_set(sup, DEV_FLAG_STATE_SYNCED);
	(void)get_device(sup);
	list_add_tail(&sup->deferred_sync, list);
}

} // extern "C"

namespace
{
int devlink_class_initcall(void)
{
	return devlink_class_start();
}
} // namespace

postcore_initcall(devlink_class_initcall);
