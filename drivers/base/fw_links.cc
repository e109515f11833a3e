/*
 * Firmware-node dependency links: the dependencies a node's description
 * names (its clocks, lines, supplies), kept between nodes until both have
 * devices and then turned into device links, so that consumers wait for
 * their suppliers without any driver asking. Also the policy options, the
 * detection of cycles, the relaxing of links to suppliers that will never
 * get a driver, and the "waiting_for_supplier" file.
 */
#include <asm/fwnode_hooks.h>
#include <norva/bug.h>
#include <norva/device_link.h>
#include <norva/errno.h>
#include <norva/fwnode.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "links_internal.h"

extern "C" {
// Records which firmware nodes need which others, and turns each record into a device link once
// both ends have a device to stand for them. fw_devlink_device_added parses the new device's node
// tree, then links the consumers waiting for that node and the suppliers of the node and its
// descendants. fw_devlink_bound_owner and fw_devlink_rescan_node move records from child nodes
// without a bus device up to the device's own node and link again. fw_devlink_lock guards the
// dependency lists; where both locks are held, it is taken before devlink_mutex, which guards the
// links.
DEFINE_MUTEX(fw_devlink_lock);
// Used as the flags of links made for a node's own device. Other functions compare it by value, so
// it must hold exactly one of the fw_devlink_* sets.
constinit u32 fw_devlink_flags = fw_devlink_rpm;
constinit bool fw_devlink_registration_over = false;
// With 0, devlink_sync_state_timeout only reports a supplier whose sync_state is held up; with 1
// it forces the call.
constinit int fw_devlink_sync_policy = 0;
}

namespace
{
constinit bool fw_devlink_strict = false;
// True only during the extra probe round of fw_devlink_wait_for_init_devices; device_best_effort
// reads it.
constinit bool best_effort = false;

bool node_test(const fwnode *node, u8 bit)
{
	return __atomic_load_n(&node->flags, __ATOMIC_RELAXED) & bit;
}

void node_set(fwnode *node, u8 bit)
{
	// Atomic, so that setting one bit cannot lose another bit set at the same time; relaxed order
	// means the flag publishes no other data.
	__atomic_fetch_or(&node->flags, bit, __ATOMIC_RELAXED);
}

void node_clear(fwnode *node, u8 bit)
{
	// The cast cuts the promoted complement back to a byte: for bit 0x04, ~bit is the int
	// 0xfffffffb and the mask becomes 0xfb.
	__atomic_fetch_and(&node->flags, u8(~bit), __ATOMIC_RELAXED);
}

fwnode *node_parent(const fwnode *node)
{
	return node && node->ops && node->ops->parent ? node->ops->parent(node) : nullptr;
}

fwnode *node_next_child(const fwnode *node, fwnode *prev)
{
	return node && node->ops && node->ops->next_child ? node->ops->next_child(node, prev)
							  : nullptr;
}

#define for_each_available_child(node, child)                       \
	for (fwnode *child = node_next_child(node, nullptr); child; \
	     child = node_next_child(node, child))

/* Whether `ancestor` is `node` or one of its parents. */
bool node_is_ancestor_of(const fwnode *ancestor, const fwnode *node)
{
	for (const fwnode *n = node; n; n = node_parent(n))
		if (n == ancestor)
			return true;
	return false;
}

/* The device of the nearest ancestor that has one, with a reference. */
device *nearest_parent_device(const fwnode *node)
{
	for (fwnode *n = node_parent(node); n; n = node_parent(n))
		if (n->dev)
			return get_device(n->dev);
	return nullptr;
}

// Climbs from the node through its parents, looking for a provider that is ready although no
// driver is bound to it. A ready node whose device has a driver does not end the search; its
// parents are still checked.
bool initialized_without_driver(const fwnode *node)
{
	for (const fwnode *n = node; n; n = node_parent(n)) {
		if (!node_test(n, FWNODE_PROVIDER_READY))
			continue;
		if (!n->dev || n->dev->links_status == DL_DEV_NO_DRIVER)
			return true;
	}
	return false;
}

// The inferred, cycle and managed bits say nothing about what a link enforces, so they are masked
// out before the comparison.
bool sync_state_only_link(u32 flags)
{
	return (flags & ~(link_inferred | link_cycle | link_managed)) == link_sync_state_only;
}

/* Whether `supplier` depends, directly or through others, on `consumer`. */
bool fwnode_cycle_scan(fwnode *consumer, fwnode *supplier)
{
	// The mark is set on nodes along the current recursion path, so a loop that does not contain
	// the consumer ends here instead of recursing forever.
	if (!supplier || node_test(supplier, FWNODE_CYCLE_MARK))
		return false;
	node_set(supplier, FWNODE_CYCLE_MARK);
	bool found = false;
	device *sup_dev = supplier->dev, *par_dev = nullptr;
	if (supplier == consumer) {
		found = true;
		goto out;
	}
	// A supplier that bound while the consumer has no driver was evidently not waiting for it, so
	// its dependencies need no scan.
	if (sup_dev && sup_dev->links_status == DL_DEV_DRIVER_BOUND && consumer->dev &&
	    consumer->dev->links_status == DL_DEV_NO_DRIVER)
		goto out;
	{
		fwnode_dependency *dep;
		links_each(dep, &supplier->suppliers, fwnode_dependency, consumer_link)
		{
			if (dep->flags & FWNODE_DEPENDENCY_IGNORE)
				continue;
			// The loop goes on after a hit so that each dependency on a cycle gets marked. With
			// consumer A, supplier B and a record "B needs A", the scan of B reaches A, marks that
			// record and reports true.
			if (fwnode_cycle_scan(consumer, dep->supplier)) {
				dep->flags |= FWNODE_DEPENDENCY_CYCLE;
				found = true;
			}
		}
	}
	// A child device implicitly depends on its parent, so the scan also climbs there; a node
	// without a device uses its nearest ancestor that has one.
	par_dev = sup_dev ? get_device(sup_dev->parent) : nearest_parent_device(supplier);
	if (par_dev && fwnode_cycle_scan(consumer, par_dev->fwnode))
		found = true;
	put_device(par_dev);
	if (sup_dev) {
		device_link *link;
		links_each(link, &sup_dev->supplier_links, device_link, consumer_node)
		{
			// Links that only delay sync_state hold back no probe and so cannot close a cycle,
			// unless they were relaxed because of one.
			if (sync_state_only_link(link->flags) && !(link->flags & link_cycle))
				continue;
			if (fwnode_cycle_scan(consumer, link->supplier->fwnode)) {
				// Relax first: devlink_make_permissive overwrites all the flags and would wipe the
				// cycle bit.
				devlink_make_permissive(link);
				link->flags |= link_cycle;
				found = true;
			}
		}
	}
out:
	node_clear(supplier, FWNODE_CYCLE_MARK);
	return found;
}

/* Turns one dependency into a device link: 0, -EINVAL (never) or -EAGAIN (not yet). */
int fw_devlink_make_link(device *con, fwnode *sup_node, fwnode_dependency *dep)
{
	if (dep->flags & FWNODE_DEPENDENCY_IGNORE)
		return 0;
	// The supplier becomes ready only after its children, and the consumer is the supplier's own
	// node or below it; a link would make each wait for the other.
	if (node_test(sup_node, FWNODE_WAITS_FOR_CHILDREN) &&
	    node_is_ancestor_of(sup_node, con->fwnode))
		return -EINVAL;

	mutex_lock(&devlink_mutex);
	if (fwnode_cycle_scan(dep->consumer, sup_node)) {
		bool first = !(dep->flags & FWNODE_DEPENDENCY_CYCLE);
		dep->flags |= FWNODE_DEPENDENCY_CYCLE;
		if (first)
			pr_info("%pfwf: Fixed dependency cycle(s) with %pfwf\n", dep->consumer,
				sup_node);
	}
	// Must be released here, because device_link_add takes devlink_mutex itself.
	mutex_unlock(&devlink_mutex);

	u32 flags;
	if (con->fwnode == dep->consumer)
		flags = (dep->flags & FWNODE_DEPENDENCY_CYCLE) ? fw_devlink_permissive | link_cycle
							       : fw_devlink_flags;
	else
		flags = fw_devlink_permissive; /* a proxy for a node without a device */

	device *sup_dev = node_test(sup_node, FWNODE_NO_DEVICE) ? nearest_parent_device(sup_node)
								: get_device(sup_node->dev);
	int ret = 0;
	if (sup_dev) {
		// The supplier was set up without a driver, so a link to it would stay dormant and hold
		// the consumer back; -EINVAL makes the caller drop the record.
		if (sup_dev->links_status == DL_DEV_NO_DRIVER &&
		    node_test(sup_node, FWNODE_PROVIDER_READY)) {
			ret = -EINVAL;
		} else if (sup_dev != con && !device_link_add(con, sup_dev, flags)) {
			dev_err(con,
				"Failed to create device link (0x%x) with supplier %s for %pfwf\n",
				flags, dev_name(sup_dev), dep->consumer);
			ret = -EINVAL;
		}
		put_device(sup_dev);
		return ret;
	}
	return initialized_without_driver(sup_node) ? -EINVAL : -EAGAIN;
}

// Links `dev` to the suppliers of `node` and, recursively, of all its descendants, with `dev`
// standing in for them. Needs fw_devlink_lock held.
void fw_devlink_link_suppliers(device *dev, fwnode *node)
{
	bool own = node == dev->fwnode;
	fwnode_dependency *dep;
	links_each_safe(dep, &node->suppliers, fwnode_dependency, consumer_link)
	{
		int ret = fw_devlink_make_link(dev, dep->supplier, dep);
		// Records of descendants are kept even when linked, because the descendant may get its own
		// device later and then needs its own link.
		if (own && ret != -EAGAIN)
			fwnode_dependency_free(dep);
	}
	for_each_available_child(node, child) fw_devlink_link_suppliers(dev, child);
}

void fw_devlink_link_consumers(fwnode *node)
{
	fwnode_dependency *dep;
	links_each_safe(dep, &node->consumers, fwnode_dependency, supplier_link)
	{
		bool own = true;
		device *con = get_device(dep->consumer->dev);
		if (!con) {
			con = nearest_parent_device(dep->consumer);
			if (con && node_is_ancestor_of(con->fwnode, node)) {
				put_device(con);
				con = nullptr;
			} else {
				own = false;
			}
		}
		if (!con)
			continue;
		int ret = fw_devlink_make_link(con, node, dep);
		put_device(con);
		if (own && ret != -EAGAIN)
			fwnode_dependency_free(dep);
	}
}

// Runs each node's add_links once and marks it parsed whatever the result. Call it without
// fw_devlink_lock: a hook that records through fwnode_dependency_add takes that lock.
void fw_devlink_parse_tree(fwnode *node)
{
	if (!node_test(node, FWNODE_LINKS_PARSED)) {
		if (node->ops && node->ops->add_links)
			(void)node->ops->add_links(node);
		node_set(node, FWNODE_LINKS_PARSED);
	}
	for_each_available_child(node, child) fw_devlink_parse_tree(child);
}

// Moves the consumers of a node that has no bus device to `new_supplier`, then does the same below
// it. A node with a bus device is left alone together with its whole subtree.
void adopt_dangling_consumers(fwnode *node, fwnode *new_supplier)
{
	if (node->dev && node->dev->bus)
		return;
	node_set(node, FWNODE_NO_DEVICE);
	fwnode_dependency *dep;
	links_each_safe(dep, &node->consumers, fwnode_dependency, supplier_link)
	{
		(void)fwnode_dependency_insert(dep->consumer, new_supplier, dep->flags);
		// Freed only after the insert has read the consumer and flags from it. The new record goes
		// on another node's list, so this walk is not disturbed.
		fwnode_dependency_free(dep);
	}
	for_each_available_child(node, child) adopt_dangling_consumers(child, new_supplier);
}

// Adoption comes first so that the records it moves to the device's node are linked by the same
// call. Needs fw_devlink_lock held.
void fw_devlink_adopt_and_link(device *dev)
{
	fwnode *node = dev->fwnode;
	for_each_available_child(node, child) adopt_dangling_consumers(child, node);
	fw_devlink_link_consumers(node);
}

ssize_t waiting_for_supplier_show(device *dev, device_attr_file *, char *buf)
{
	device_lock(dev);
	mutex_lock(&fw_devlink_lock);
	bool waiting = fwnode_first_blocking_supplier(dev->fwnode) != nullptr;
	mutex_unlock(&fw_devlink_lock);
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", unsigned(waiting));
}

int relax_if_never_matched(device *link_dev, void *)
{
	device_link *link = link_of_dev(link_dev);
	if (!dev_flag_test(link->supplier, DEV_FLAG_CAN_MATCH))
		devlink_make_permissive(link);
	return 0;
}

int sync_state_timeout_one(device *link_dev, void *list)
{
	devlink_sync_state_timeout(link_of_dev(link_dev), static_cast<list_head *>(list));
	return 0;
}

} // namespace

extern "C" {

const device_attr_file waiting_for_supplier_attr = {
    {"waiting_for_supplier", 0444}, waiting_for_supplier_show, nullptr};

bool fw_devlink_blocking(void)
{
	return fw_devlink_flags != fw_devlink_off && fw_devlink_flags != fw_devlink_permissive;
}

bool fw_devlink_strict_mode(void)
{
	return fw_devlink_strict && fw_devlink_flags != fw_devlink_permissive;
}

// Keeps one record per consumer and supplier pair: a repeated request only adds its flags to the
// existing one. Needs fw_devlink_lock held. On -ENOMEM neither list has changed.
int fwnode_dependency_insert(fwnode *consumer, fwnode *supplier, u8 flags)
{
	arch_fwnode_dependency_added(consumer, supplier, flags);
	fwnode_dependency *dep;
	links_each(dep, &supplier->consumers, fwnode_dependency, supplier_link)
	{
		if (dep->consumer == consumer) {
			dep->flags |= flags;
			return 0;
		}
	}
	dep = static_cast<fwnode_dependency *>(kzalloc(sizeof(*dep), GFP_KERNEL));
	if (!dep)
		return -ENOMEM;
	dep->supplier = supplier;
	dep->consumer = consumer;
	dep->flags = flags;
	list_add(&dep->supplier_link, &supplier->consumers);
	list_add(&dep->consumer_link, &consumer->suppliers);
	return 0;
}

int fwnode_dependency_add(fwnode *consumer, fwnode *supplier, u8 flags)
{
	mutex_lock(&fw_devlink_lock);
	int ret = fwnode_dependency_insert(consumer, supplier, flags);
	mutex_unlock(&fw_devlink_lock);
	return ret;
}

// Takes the record off both nodes' lists, so loops that call this must use the _safe walkers and
// hold fw_devlink_lock.
void fwnode_dependency_free(fwnode_dependency *dep)
{
	list_del(&dep->supplier_link);
	list_del(&dep->consumer_link);
	kfree(dep);
}

void fwnode_dependencies_drop_suppliers(fwnode *node)
{
	mutex_lock(&fw_devlink_lock);
	fwnode_dependency *dep;
	links_each_safe(dep, &node->suppliers, fwnode_dependency, consumer_link)
	    fwnode_dependency_free(dep);
	mutex_unlock(&fw_devlink_lock);
}

void fwnode_dependencies_drop_consumers(fwnode *node)
{
	mutex_lock(&fw_devlink_lock);
	fwnode_dependency *dep;
	links_each_safe(dep, &node->consumers, fwnode_dependency, supplier_link)
	    fwnode_dependency_free(dep);
	mutex_unlock(&fw_devlink_lock);
}

// Each half takes fw_devlink_lock on its own, so the caller must not hold it.
void fwnode_dependencies_drop(fwnode *node)
{
	fwnode_dependencies_drop_suppliers(node);
	fwnode_dependencies_drop_consumers(node);
}

// Returns the first supplier still waited for, or null in permissive mode or when just cycle and
// ignored records remain. No reference is taken; callers use the result under fw_devlink_lock.
fwnode *fwnode_first_blocking_supplier(fwnode *node)
{
	if (!node || fw_devlink_flags == fw_devlink_permissive)
		return nullptr;
	fwnode_dependency *dep;
	links_each(dep, &node->suppliers, fwnode_dependency, consumer_link)
	{
		if (!(dep->flags & (FWNODE_DEPENDENCY_CYCLE | FWNODE_DEPENDENCY_IGNORE)))
			return dep->supplier;
	}
	return nullptr;
}

bool device_best_effort(device *dev)
{
	if (best_effort && dev_flag_test(dev, DEV_FLAG_CAN_MATCH))
		return true;
	return dev->fwnode && node_test(dev->fwnode, FWNODE_BEST_EFFORT_PROBE);
}

void fw_devlink_device_added(device *dev)
{
	fwnode *node = dev->fwnode;
	if (!node || fw_devlink_flags == fw_devlink_off)
		return;
	fw_devlink_parse_tree(node);
	mutex_lock(&fw_devlink_lock);
	fw_devlink_link_consumers(node);
	fw_devlink_link_suppliers(dev, node);
	mutex_unlock(&fw_devlink_lock);
}

// A bound device no longer waits, so its leftover supplier records go. Children that got no bus
// device by now are taken to be served by this driver, and their consumers wait for this device
// instead.
void fw_devlink_bound_owner(device *dev)
{
	fwnode_dependencies_drop_suppliers(dev->fwnode);
	mutex_lock(&fw_devlink_lock);
	fw_devlink_adopt_and_link(dev);
	mutex_unlock(&fw_devlink_lock);
}

void fw_devlink_drivers_registered(void)
{
	fw_devlink_registration_over = true;
	mutex_lock(&devlink_mutex);
	(void)class_for_each_device(&devlink_class, nullptr, nullptr, relax_if_never_matched);
	mutex_unlock(&devlink_mutex);
}

void fw_devlink_probing_complete(void)
{
	LIST_HEAD(sync_list);
	mutex_lock(&devlink_mutex);
	(void)class_for_each_device(&devlink_class, nullptr, &sync_list, sync_state_timeout_one);
	mutex_unlock(&devlink_mutex);
	// Done after unlocking, because the flush takes device locks and calls into drivers.
	sync_state_flush_list(&sync_list, nullptr);
}

// Lets running probes finish, then retries the deferred ones once with best_effort set. The second
// wait must come before the flag is cleared, or probes still running would be held to the normal
// rules.
void fw_devlink_wait_for_init_devices(void)
{
	if (!fw_devlink_blocking())
		return;
	device_probe_wait_idle();
	pr_info("Trying to probe devices needed for running init ...\n");
	best_effort = true;
	deferred_probe_trigger();
	device_probe_wait_idle();
	best_effort = false;
}

void fw_devlink_rescan_node(fwnode *node)
{
	fwnode *n = node;
	// Climbs to the nearest node whose device sits on a bus; nodes without one are represented by
	// that device.
	while (n && (node_test(n, FWNODE_NO_DEVICE) || !n->dev || !n->dev->bus))
		n = node_parent(n);
	if (!n)
		return;
	device *dev = get_device(n->dev);
	if (dev->links_status == DL_DEV_DRIVER_BOUND) {
		mutex_lock(&fw_devlink_lock);
		fw_devlink_adopt_and_link(dev);
		mutex_unlock(&fw_devlink_lock);
		deferred_probe_trigger();
	} else if (dev->driver) {
		dev_warn(dev, "Don't multithread overlaying and probing the same device!\n");
	}
	put_device(dev);
}

// Unknown words leave the setting as it was and still return 0; only a missing value is an error.
int fw_devlink_option(char *value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "off"))
		fw_devlink_flags = fw_devlink_off;
	else if (!strcmp(value, "permissive"))
		fw_devlink_flags = fw_devlink_permissive;
	else if (!strcmp(value, "on"))
		fw_devlink_flags = fw_devlink_on;
	else if (!strcmp(value, "rpm"))
		fw_devlink_flags = fw_devlink_rpm;
	return 0;
}

int fw_devlink_strict_option(char *value)
{
	if (!value)
		return -EINVAL;
	return kstrtobool(value, &fw_devlink_strict);
}

int fw_devlink_sync_state_option(char *value)
{
	if (value && !strcmp(value, "strict")) {
		fw_devlink_sync_policy = 0;
		return 0;
	}
	if (value && !strcmp(value, "timeout")) {
		fw_devlink_sync_policy = 1;
		return 0;
	}
	return -EINVAL;
}

} // extern "C"
