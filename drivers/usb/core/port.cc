/*
 * Every downstream port of a hub as a device of its own ("1-0:1.0" holds
 * "usb1-port1"): its child, status lock, claim, quirks and the attributes
 * user programs read and write. A port's runtime power management is its
 * power switch: once nothing needs it and user space has lifted its
 * no-power-off setting, the port runtime-suspends and its power goes off;
 * resuming switches it on again and wakes its child to revalidate.
 */
#include "hub_internal.h"

#include <norva/errno.h>
#include <norva/kernfs.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/of.h>
#include <norva/pm_qos.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/usb_pm.h>

namespace
{
ssize_t connect_type_show(device *dev, device_attr_file *, char *buf)
{
	// The connect type is the index, so the order of the names must follow the numbering of the
	// types. A value of 4 or more prints as "unknown" instead of reading past the table.
	static const char *const names[] = {"unknown", "hotplug", "hardwired", "not used"};
	u32 t = to_usb_port(dev)->connect_type;
	return snprintf(buf, PAGE_SIZE, "%s\n", names[t < 4 ? t : 0]);
}

ssize_t state_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", usb_state_name(to_usb_port(dev)->state));
}

ssize_t location_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%08x\n", to_usb_port(dev)->location);
}

ssize_t quirks_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%08x\n", to_usb_port(dev)->quirks);
}

ssize_t quirks_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned v;
	// The input is read in base 16 like the output of quirks_show: writing "10" stores 16 and
	// reads back as 00000010. A parse failure becomes -EINVAL and leaves the old quirks in place.
	if (kstrtouint(buf, 16, &v))
		return -EINVAL;
	to_usb_port(dev)->quirks = v;
	return ssize_t(count);
}

ssize_t over_current_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", to_usb_port(dev)->over_current_count);
}

ssize_t early_stop_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", to_usb_port(dev)->early_stop ? "yes" : "no");
}

ssize_t early_stop_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool v;
	TRY(kstrtobool(buf, &v));
	to_usb_port(dev)->early_stop = v;
	return ssize_t(count);
}

/* Runs `fn` with the hub referenced, its interface resumed and its device locked. */
template <typename F>
ssize_t with_hub(usb_port *port, F fn)
{
	// usb_port_remove clears this pointer before it unregisters the port, so an attribute access
	// that comes late ends here with -ENODEV.
	usb_hub *hub = port->hub;
	if (!hub)
		return -ENODEV;
	// Taken before the resume and the lock, both of which can sleep, so that the hub record lasts
	// until the final put.
	hub_ref_get(hub);
	usb_interface *intf = record_of(hub->intfdev, usb_interface, dev);
	// When this fails the usage count has already been dropped again, so the error path owes the
	// hub reference and no autopm put.
	ssize_t ret = usb_autopm_get_interface(intf);
	if (!ret) {
		device_lock(&hub->hdev->dev);
		// Tested under the device lock because the hub may have been disconnected while this
		// thread waited for it. Without the test `fn` would send requests to a hub that is gone.
		ret = (hub->flags & HUB_DISCONNECTED) ? -ENODEV : fn(hub);
		device_unlock(&hub->hdev->dev);
		usb_autopm_put_interface(intf);
	}
	hub_ref_put(hub);
	return ret;
}

ssize_t disable_show(device *dev, device_attr_file *, char *buf)
{
	usb_port *port = to_usb_port(dev);
	return with_hub(port, [&](usb_hub *hub) -> ssize_t {
		u16 status, change;
		int ret = hub_get_port_status(hub, port->portnum, &status, &change);
		if (ret < 0)
			return ret;
		// The file shows the inverse of the power bit: a powered port reads "0", an unpowered one
		// "1".
		return snprintf(buf, PAGE_SIZE, "%s\n", hub_port_power_is_on(status) ? "0" : "1");
	});
}

ssize_t disable_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	usb_port *port = to_usb_port(dev);
	bool disable;
	TRY(kstrtobool(buf, &disable));
	return with_hub(port, [&](usb_hub *hub) -> ssize_t {
		usb_device *hdev = hub->hdev;
		unsigned p = port->portnum;
		// The child is torn down while the port still has power, before the switch below cuts it
		// off.
		if (disable && port->child)
			usb_device_teardown(&port->child);
		int ret = usb_hub_port_power_switch(hdev, hub, p, !disable);
		// The wait applies to both directions and also after a failed switch. The device lock
		// stays held meanwhile.
		msleep(2 * hub_power_good_delay(hub));
		// Cutting the power can itself raise these change bits. They are cleared so that they do
		// not stay behind as events of the port; a failure to clear them is ignored, and the write
		// reports the result of the switch.
		if (disable) {
			(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_CONNECTION);
			(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_ENABLE);
		}
		return ret ? ret : ssize_t(count);
	});
}

device_attr_file connect_type_attr = {{"connect_type", 0444}, connect_type_show, nullptr};
device_attr_file state_attr = {{"state", 0444}, state_show, nullptr};
device_attr_file location_attr = {{"location", 0444}, location_show, nullptr};
device_attr_file quirks_attr = {{"quirks", 0644}, quirks_show, quirks_store};
device_attr_file over_current_attr = {{"over_current_count", 0444}, over_current_show, nullptr};
device_attr_file disable_attr = {{"disable", 0644}, disable_show, disable_store};
device_attr_file early_stop_attr = {{"early_stop", 0644}, early_stop_show, early_stop_store};

sysfs_attribute *port_attrs[] = {
    &connect_type_attr.attr, &state_attr.attr,   &location_attr.attr,   &quirks_attr.attr,
    &over_current_attr.attr, &disable_attr.attr, &early_stop_attr.attr, nullptr};
// A group without a name puts its files straight into the port's own directory, which is where
// usb_port_create looks up "state".
const sysfs_attribute_group port_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = port_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const port_groups[] = {&port_group, nullptr};

// Runs when the last reference to the port device goes. The request is already null if user space
// took over the power policy, and kfree accepts that.
void usb_port_release(device *dev)
{
	usb_port *port = to_usb_port(dev);
	kfree(port->req);
	kfree(port);
}

usb_interface *hub_intf(usb_hub *hub)
{
	return record_of(hub->intfdev, usb_interface, dev);
}

/* Runtime suspend: switch the idle port's power off. */
int usb_port_power_down_idle(device *dev)
{
	usb_port *port = to_usb_port(dev);
	usb_hub *hub = port->hub;
	// The port has been detached by usb_port_remove, so there is no hub left to send the request
	// to.
	if (!hub)
		return -EINVAL;
	if (hub->flags & HUB_IN_RESET)
		return -EBUSY;
	// usb_port_create sets this flag on each port it registers, so an idle port keeps its power
	// and ends here until the flag is lifted.
	if (device_qos_flags_test(dev, DEV_QOS_FLAG_NO_POWER_OFF) == 2)
		return -EAGAIN;
	// Switching port power is a control request to the hub, so the hub must be awake for it even
	// though its port is going to sleep.
	usb_interface *intf = hub_intf(hub);
	TRY(usb_autopm_get_interface(intf));
	usb_device *hdev = hub->hdev;
	unsigned p = port->portnum;
	int ret = usb_hub_port_power_switch(hdev, hub, p, false);
	(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_CONNECTION);
	// USB 3 hubs have no enable-change feature to clear, so the request goes to slower hubs alone.
	if (hdev->speed < USB_SUPER_SPEED)
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_ENABLE);
	usb_autopm_put_interface(intf);
	// A failed switch also fails the suspend, while the results of the two clears are dropped.
	return ret;
}

/* Runtime resume: power the port again and wake its child to revalidate it. */
int usb_port_power_up_active(device *dev)
{
	usb_port *port = to_usb_port(dev);
	usb_hub *hub = port->hub;
	if (!hub)
		return -EINVAL;
	unsigned p = port->portnum;
	// During a hub reset no request is sent. The port is just noted as one that should have power,
	// and the resume counts as done. Ports number from 1, so port 3 is bit 0x8 here but entry 2 of
	// hub->ports.
	if (hub->flags & HUB_IN_RESET) {
		hub->power_bits |= 1u << p;
		return 0;
	}
	usb_interface *intf = hub_intf(hub);
	TRY(usb_autopm_get_interface(intf));
	int ret = usb_hub_port_power_switch(hub->hdev, hub, p, true);
	msleep(hub_power_good_delay(hub));
	if (port->child && !ret) {
		/* Only a SuperSpeed hub would need a warm reset after a timeout. */
		(void)hub_port_wait_stable(hub, p, true);
		// The bit records that the child holds a usage count on its port. Testing it first keeps
		// the count from being taken twice; usb_device_port_suspend clears the bit when it gives
		// the count back.
		if (!(hub->child_usage_bits & (1u << p))) {
			hub->child_usage_bits |= 1u << p;
			// The count is taken without a resume, since this port is in the middle of one. The
			// child is resumed asynchronously for the same reason: its resume path works on this
			// port, and waiting for it here could block both.
			pm_rt_usage_get(dev);
			(void)pm_runtime_resume_with_flags(&port->child->dev, PM_RT_ASYNC);
		}
	}
	usb_autopm_put_interface(intf);
	return ret;
}

/* Shutdown: a child left awake on the port gets its link power management off. */
void usb_port_system_shutdown(device *dev)
{
	usb_device *child = to_usb_port(dev)->child;
	// A child behind a suspended port cannot answer control requests, so it is left alone.
	if (child && !(child->pm_flags & USB_DEV_PORT_SUSPENDED)) {
		(void)usb_usb2_lpm_disable(child);
		(void)usb_lpm_turn_off_with_lock(child);
	}
}

const dev_pm_operations usb_port_pm_ops = {
    .runtime_suspend = usb_port_power_down_idle,
    .runtime_resume = usb_port_power_up_active,
};

const device_type usb_port_dev_type = {
    .name = "usb_port",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = usb_port_release,
    .pm = &usb_port_pm_ops,
    .lock_parent = 0,
};

/* Every port device has this driver from its creation, with no probe. */
driver usb_port_dev_driver = {
    .name = "usb",
    .shutdown = usb_port_system_shutdown,
};

/* Bit 1 of wHubCharacteristics: no port power switching. */
constexpr u16 HUB_CHAR_NO_POWER_SWITCHING = 0x0002;

} // namespace

// The usage count stays taken even when the resume fails, so a caller that gets a negative result
// must still put it, as usb_device_port_resume does.
extern "C" int usb_port_get_sync(device *port_dev)
{
	return pm_runtime_resume_with_flags(port_dev, PM_RT_TAKE_USAGE);
}

extern "C" int usb_port_create(usb_hub *hub, unsigned portnum)
{
	auto *port = static_cast<usb_port *>(kzalloc(sizeof(usb_port), GFP_KERNEL));
	if (!port)
		return -ENOMEM;
	// Allocated apart from the port because it can be freed earlier, once user space holds the
	// power-off setting.
	port->req =
	    static_cast<device_qos_request *>(kzalloc(sizeof(device_qos_request), GFP_KERNEL));
	if (!port->req) {
		kfree(port);
		return -ENOMEM;
	}
	usb_device *hdev = hub->hdev;
	port->connect_type = usb_of_port_connect_type(hdev, portnum);
	// Port 1 goes into entry 0. Each failure path from here on must empty the entry again, or the
	// hub would keep a pointer to a freed port.
	hub->ports[portnum - 1] = port;
	port->portnum = portnum;
	port->hub = hub;
	hub->power_bits |= 1u << portnum;
	mutex_init_generic(&port->status_lock);
	// From here on the port is reference counted: errors go through put_device or
	// device_unregister, and usb_port_release frees the request and the port. A direct kfree would
	// be wrong.
	device_initialize(&port->dev);
	port->dev.parent = hub->intfdev;
	port->dev.groups = port_groups;
	port->dev.type = &usb_port_dev_type;
	port->dev.driver = &usb_port_dev_driver;
	// For port 1 of a hub named "usb1" this gives "usb1-port1".
	int err = dev_set_name(&port->dev, "%s-port%d", dev_name(&hdev->dev), portnum);
	if (!err)
		err = device_add(&port->dev);
	if (err) {
		hub->ports[portnum - 1] = nullptr;
		// The device was not added, so its initial reference is dropped without an unregister.
		put_device(&port->dev);
		return err;
	}
	// The node is kept so that usb_port_state_update can notify readers without a lookup. Its
	// reference is put in usb_port_remove, or below if a later step fails.
	port->state_node = kernfs_lookup_child_ns(port->dev.object.dir, "state", nullptr);
	if (!port->state_node) {
		dev_err(&port->dev, "failed to sysfs_get_dirent 'state'\n");
		hub->ports[portnum - 1] = nullptr;
		device_unregister(&port->dev);
		return -ENODEV;
	}
	/* By default the port is never powered off. */
	err =
	    device_qos_add_request(&port->dev, port->req, DEV_QOS_FLAGS, DEV_QOS_FLAG_NO_POWER_OFF);
	if (err < 0) {
		kernfs_put(port->state_node);
		port->state_node = nullptr;
		hub->ports[portnum - 1] = nullptr;
		device_unregister(&port->dev);
		return err;
	}
	(void)pm_runtime_set_status_checked(&port->dev, RPM_ACTIVE);
	// Status and usage count are in place before runtime management is enabled, so the port starts
	// out active and in use and cannot be suspended at once.
	pm_rt_usage_get(&port->dev);
	pm_runtime_enable(&port->dev);
	/* A hub that cannot switch port power keeps the kernel's request. */
	if (le16_to_cpu(hub->descriptor->wHubCharacteristics) & HUB_CHAR_NO_POWER_SWITCHING)
		return 0;
	/* User space takes over the policy, starting from the same setting. */
	if (device_qos_expose_flags(&port->dev, DEV_QOS_FLAG_NO_POWER_OFF) < 0) {
		// Not fatal: the kernel's own request stays in force and the port simply keeps its power.
		dev_warn(&port->dev, "failed to expose pm_qos_no_poweroff\n");
		return 0;
	}
	(void)device_qos_remove_request(port->req);
	// The request goes after the user-visible flag is in place, so the no-power-off setting has no
	// gap. Clearing the pointer keeps usb_port_release from freeing it a second time.
	kfree(port->req);
	port->req = nullptr;
	return 0;
}

extern "C" void usb_port_remove(usb_hub *hub, unsigned portnum)
{
	usb_port *port = hub->ports[portnum - 1];
	if (!port)
		return;
	// Detached before the unregister, so that attribute handlers and runtime callbacks that still
	// run find no hub and return an error.
	port->hub = nullptr;
	hub->ports[portnum - 1] = nullptr;
	kernfs_put(port->state_node);
	port->state_node = nullptr;
	// This may drop the last reference, so the port must not be touched afterwards.
	device_unregister(&port->dev);
}

extern "C" void usb_port_state_update(usb_port *port, u32 state)
{
	// Stored before the notification, so a reader that wakes up sees the new state.
	port->state = state;
	if (port->state_node)
		kernfs_notify_node(port->state_node);
}
