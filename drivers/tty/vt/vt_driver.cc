/*
 * Console driver binding: the registry of console drivers, which driver
 * draws which console number, re-initialising consoles when their driver
 * changes, and each registered driver's "vtcon" device in the class
 * "vtconsole" with its "bind" and "name" files.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "vt_internal.h"

namespace
{

// Keeps a table of up to 16 console drivers and a map saying which of them draws each console
// number. Registering fills a slot and creates its device; binding writes the map and
// re-initialises the consoles that already exist; unbinding clears the map and hands the range to
// another registered driver through the same binding code. Unregistering only marks the slot, and
// a work item later destroys the device and frees it. Changes to the table, map and default driver
// belong under the console lock: vt_bind_driver, vt_unbind_driver and vt_driver_register_startup
// expect the caller to hold it, the other entry points that change them take it themselves.
constexpr unsigned VT_DRIVER_SLOTS = 16;
// VTD_MODULE marks drivers added by vt_register_driver, the only ones do_unbind accepts. VTD_INIT
// means startup() has run and need not run at the next bind. VTD_ATTR means the device exists, and
// VTD_REMOVING keeps a slot out of use until the cleanup work has run.
constexpr u32 VTD_MODULE = 0x1, VTD_INIT = 0x2, VTD_ATTR = 0x4, VTD_REMOVING = 0x8;

// A slot is free only when sw is null and VTD_REMOVING is clear. node equals the slot's index and
// also forms the device number and name, so it must not change while the device exists. first and
// last are inclusive.
struct vt_driver_entry {
	const console_switch_ops *sw;
	const char *desc;
	device *dev;
	int node;
	unsigned first, last;
	u32 flags;
};

constinit vt_driver_entry vt_driver_table[VT_DRIVER_SLOTS] = {};
// Drivers may register before the class exists; vt_console_class_start then creates the devices
// they missed.
constinit bool vtconsole_class_ready;
constinit work_item vt_driver_cleanup = {};
constinit bool vt_driver_cleanup_ready;

// A driver without an owner is built in and needs no reference. For the others the reference keeps
// the code loaded while its operations are being called, and each success must be paired with
// module_drop.
bool module_hold(const console_switch_ops *sw)
{
	return !sw->owner || try_module_get(static_cast<module *>(sw->owner));
}

void module_drop(const console_switch_ops *sw)
{
	if (sw->owner)
		module_put(static_cast<module *>(sw->owner));
}

// A slot waiting for cleanup has a null sw, so an unregistered driver is no longer found here
// although its slot is still taken.
vt_driver_entry *entry_of(const console_switch_ops *sw)
{
	for (vt_driver_entry &e : vt_driver_table)
		if (e.sw == sw)
			return &e;
	return nullptr;
}

unsigned clamp(unsigned v, unsigned lo, unsigned hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

// The device's private data is the slot number itself stored as a pointer value, not an address,
// so it stays usable after the slot has been cleared.
ssize_t bind_show(device *dev, device_attr_file *, char *buf)
{
	return vt_driver_bind_show(unsigned(uintptr_t(dev_get_drvdata(dev))), buf, 4096);
}

ssize_t bind_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return vt_driver_bind_store(unsigned(uintptr_t(dev_get_drvdata(dev))), buf, count);
}

ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	return vt_driver_name_show(unsigned(uintptr_t(dev_get_drvdata(dev))), buf, 4096);
}

const device_attr_file vt_bind_attr = {{"bind", 0644}, bind_show, bind_store};
const device_attr_file vt_name_attr = {{"name", 0444}, name_show, nullptr};
sysfs_attribute *vt_driver_attrs[] = {const_cast<sysfs_attribute *>(&vt_bind_attr.attr),
				      const_cast<sysfs_attribute *>(&vt_name_attr.attr), nullptr};
const sysfs_attribute_group vt_driver_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = vt_driver_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const vt_driver_groups[] = {&vt_driver_group, nullptr};

constinit const device_class vtconsole_class = {
    .name = "vtconsole",
    .class_groups = nullptr,
    .dev_groups = nullptr,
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

// Failure is only logged: the driver stays registered and can still be bound, just without its
// files, and VTD_ATTR stays clear.
void entry_device_create(vt_driver_entry *e)
{
	if (!vtconsole_class_ready)
		return;
	device *d = device_create_with_groups(
	    &vtconsole_class, nullptr, dev_make(0, unsigned(e->node)),
	    reinterpret_cast<void *>(uintptr_t(e->node)), vt_driver_groups, "vtcon%i", e->node);
	if (is_error_ptr(d)) {
		pr_warn("Unable to create device for %s; errno = %ld\n", e->desc, ptr_error(d));
		e->dev = nullptr;
		return;
	}
	e->dev = d;
	e->flags |= VTD_ATTR;
}

/* Binds [first, last] to sw under the console lock; the entry exists. */
void do_bind(vt_driver_entry *e, unsigned first, unsigned last, bool as_default)
{
	const console_switch_ops *sw = e->sw;
	if (!module_hold(sw))
		return;
	// The flag is clear when the driver lost its last console earlier, so the hardware has to be
	// started again before it draws.
	if (!(e->flags & VTD_INIT)) {
		(void)sw->startup();
		e->flags |= VTD_INIT;
	}
	if (as_default)
		vt_default_driver = sw;
	// The request is cut to the range the driver registered for: with 0-7 registered, a request
	// for 4-20 becomes 4-7.
	first = clamp(first, e->first, e->last);
	last = clamp(last, e->first, e->last);
	vt_console *reinit = nullptr, *visible = nullptr;
	for (unsigned n = first; n <= last; n++) {
		// The map is written even where no console is allocated; only consoles that already have a
		// driver go through the re-initialisation below.
		vt_driver_map[n] = sw;
		vt_console *vc = vt_consoles[n];
		if (!vc || !vc->sw)
			continue;
		reinit = vc;
		// vc->sw still names the old driver here, so it is the old one that saves the screen and
		// is then shut down. Both calls must come before the new driver is attached.
		if (vt_console_is_visible(vc)) {
			visible = vc;
			if (vc->sw->save_screen)
				vc->sw->save_screen(vc);
		}
		// Remembered now because attaching the new driver can change the colour capability, which
		// decides below whether the cells are rewritten.
		bool had_color = vc->can_do_color;
		if (vc->sw->deinit)
			vc->sw->deinit(vc);
		// Points the console back at its own buffer, wherever the old driver had left the origin.
		vc->origin = vc->screenbuf;
		vt_console_bind_visual(vc, n, false);
		/* A driver that brings no map of its own leaves the console the default one. */
		if (!*vc->unimap_loc)
			(void)vt_unimap_set_default(vc);
		vt_set_origin(vc);
		vt_update_attr(vc);
		// Attributes written for colour do not suit a mono driver, nor the reverse, so every cell
		// keeps its low character byte and takes the current attribute. With attr 0x0f, cell
		// 0x0741 becomes 0x0f41. vt_update_attr must run first, since vc->attr is used here.
		if (had_color != vc->can_do_color)
			for (u16 *p = vc->origin; p < vc->scr_end; p++)
				*p = u16((*p & 0xff) | (vc->attr << 8));
	}
	// The line is completed by the KERN_CONT calls below. Console numbers are printed from one, so
	// 0-5 shows as 1-6.
	if (!as_default)
		printk(KERN_INFO "Console: switching consoles %u-%u ", first + 1, last + 1);
	else
		printk(KERN_INFO "Console: switching ");
	if (reinit) {
		// The last console re-initialised stands for the whole range in the message.
		printk(KERN_CONT "to %s %s %ux%u\n", reinit->can_do_color ? "colour" : "mono",
		       e->desc, reinit->cols, reinit->rows);
		if (visible)
			vt_screen_redraw(visible, false);
	} else {
		printk(KERN_CONT "to %s\n", e->desc);
	}
	// The reference covers only this call. What stops a bound driver from being unregistered is
	// the map check in vt_unregister_driver.
	module_drop(sw);
}

// Refuses with -ENODEV when the driver was not registered through vt_register_driver or when no
// other driver could take over, so consoles are not left without one. A driver that draws nothing
// counts as success.
int do_unbind(vt_driver_entry *e, unsigned first, unsigned last, bool as_default)
{
	const console_switch_ops *sw = e->sw;
	if (!(e->flags & VTD_MODULE))
		return -ENODEV;
	vt_driver_entry *fallback = nullptr;
	for (vt_driver_entry &o : vt_driver_table)
		if (o.sw && o.sw != sw && !(o.flags & VTD_REMOVING)) {
			fallback = &o;
			break;
		}
	if (!fallback)
		return -ENODEV;
	if (!vt_driver_is_bound(sw))
		return 0;
	first = clamp(first, e->first, e->last);
	last = clamp(last, e->first, e->last);
	// The range is released before anything else because the two vt_driver_is_bound tests below
	// must see the map without it.
	for (unsigned n = first; n <= last; n++)
		if (vt_driver_map[n] == sw)
			vt_driver_map[n] = nullptr;
	if (!vt_driver_is_bound(fallback->sw)) {
		// startup() may change the default driver; the saved value undoes that, so only as_default
		// decides the default.
		const console_switch_ops *saved_default = vt_default_driver;
		(void)fallback->sw->startup();
		fallback->flags |= VTD_INIT;
		vt_default_driver = saved_default;
	}
	// With its last console gone the driver must be started afresh the next time it is bound.
	if (!vt_driver_is_bound(sw))
		e->flags &= ~VTD_INIT;
	if (as_default && vt_default_driver == sw)
		vt_default_driver = fallback->sw;
	do_bind(fallback, first, last, as_default);
	return 0;
}

} // namespace

extern "C" {

// The map decides whether a driver is in use: a single console number is enough, even one with no
// console allocated.
bool vt_driver_is_bound(const console_switch_ops *sw)
{
	for (const console_switch_ops *m : vt_driver_map)
		if (m == sw)
			return true;
	return false;
}

// For a driver whose startup() has already run: VTD_INIT is set without calling it. The entry
// covers every console and lacks VTD_MODULE, so it cannot be unbound. A full table gives -EINVAL.
int vt_driver_register_startup(const console_switch_ops *sw, const char *desc)
{
	VT_LOCK_CHECK();
	if (entry_of(sw))
		return -EBUSY;
	for (unsigned i = 0; i < VT_DRIVER_SLOTS; i++) {
		vt_driver_entry &e = vt_driver_table[i];
		// A slot under removal has a null sw but still owns its device; reusing it would lose the
		// pointer the cleanup work needs.
		if (e.sw || (e.flags & VTD_REMOVING))
			continue;
		e = {sw, desc, nullptr, int(i), 0, VT_CONSOLES - 1, VTD_INIT};
		entry_device_create(&e);
		return 0;
	}
	return -EINVAL;
}

// Adds the driver without binding it to any console. It takes the console lock itself, so the
// caller must not hold it. err is set ahead of each test to the value that failure should return.
int vt_register_driver(const console_switch_ops *sw, unsigned first, unsigned last)
{
	if (!module_hold(sw))
		return -ENODEV;
	console_lock_acquire();
	int err = -EBUSY;
	const char *desc = nullptr;
	// Tested before startup() so that a driver already in use is not started a second time.
	if (entry_of(sw))
		goto out;
	err = -ENODEV;
	desc = sw->startup();
	// A null description is how a driver says it cannot run here.
	if (!desc)
		goto out;
	err = -EINVAL;
	for (unsigned i = 0; i < VT_DRIVER_SLOTS; i++) {
		vt_driver_entry &e = vt_driver_table[i];
		if (e.sw || (e.flags & VTD_REMOVING))
			continue;
		e = {sw, desc, nullptr, int(i), first, last, VTD_MODULE | VTD_INIT};
		entry_device_create(&e);
		err = 0;
		break;
	}
out:
	console_unlock_flush();
	module_drop(sw);
	return err;
}

int vt_bind_driver(const console_switch_ops *sw, unsigned first, unsigned last, bool as_default)
{
	VT_LOCK_CHECK();
	vt_driver_entry *e = entry_of(sw);
	if (!e)
		return -ENODEV;
	do_bind(e, first, last, as_default);
	return 0;
}

int vt_take_over(const console_switch_ops *sw, unsigned first, unsigned last, bool as_default)
{
	int err = vt_register_driver(sw, first, last);
	// A driver that is already registered can still be bound. The lock is dropped between the two
	// steps, so vt_bind_driver looks the entry up again.
	if (err == -EBUSY)
		err = 0;
	if (err)
		return err;
	console_lock_acquire();
	err = vt_bind_driver(sw, first, last, as_default);
	console_unlock_flush();
	return err;
}

int vt_unbind_driver(const console_switch_ops *sw, unsigned first, unsigned last, bool as_default)
{
	VT_LOCK_CHECK();
	vt_driver_entry *e = entry_of(sw);
	if (!e)
		return -ENODEV;
	return do_unbind(e, first, last, as_default);
}

void vt_driver_cleanup_work(work_item *)
{
	console_lock_acquire();
	// Scans the whole table, so one run finishes several unregistrations.
	for (vt_driver_entry &e : vt_driver_table) {
		if (!(e.flags & VTD_REMOVING))
			continue;
		if (e.dev)
			device_destroy(&vtconsole_class, dev_make(0, unsigned(e.node)));
		// Cleared last, because the device number comes from node; only now can the slot be
		// reused.
		e = {};
	}
	console_unlock_flush();
}

// The driver must first be unbound everywhere (-EBUSY) and must no longer be the default
// (-EINVAL).
int vt_unregister_driver(const console_switch_ops *sw)
{
	console_lock_acquire();
	int err = 0;
	vt_driver_entry *e = entry_of(sw);
	if (vt_driver_is_bound(sw))
		err = -EBUSY;
	else if (sw == vt_default_driver)
		err = -EINVAL;
	else if (!e)
		err = -ENODEV;
	else {
		e->sw = nullptr;
		e->flags = VTD_REMOVING;
		// Initialised only once: doing it again could corrupt an item that is still queued.
		if (!vt_driver_cleanup_ready) {
			work_init(&vt_driver_cleanup, vt_driver_cleanup_work);
			vt_driver_cleanup_ready = true;
		}
		(void)schedule_work(&vt_driver_cleanup);
	}
	console_unlock_flush();
	return err;
}

ssize_t vt_driver_bind_show(unsigned node, char *buf, size_t size)
{
	console_lock_acquire();
	bool bound = node < VT_DRIVER_SLOTS && vt_driver_table[node].sw &&
		     vt_driver_is_bound(vt_driver_table[node].sw);
	console_unlock_flush();
	return KLIBC(snprintf)(buf, size, "%i\n", bound ? 1 : 0);
}

ssize_t vt_driver_name_show(unsigned node, char *buf, size_t size)
{
	if (node >= VT_DRIVER_SLOTS || !vt_driver_table[node].sw)
		return -ENODEV;
	const vt_driver_entry &e = vt_driver_table[node];
	return KLIBC(snprintf)(buf, size, "%s %s\n", (e.flags & VTD_MODULE) ? "(M)" : "(S)",
			       e.desc);
}

ssize_t vt_driver_bind_store(unsigned node, const char *buf, size_t count)
{
	char text[24] = {};
	// Longer input is cut to 23 characters, which leaves room for the terminating NUL.
	size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	KLIBC(memcpy)(text, buf, n);
	// A shell's echo adds a newline; "1\n" becomes "1" before it is parsed.
	while (n && (text[n - 1] == '\n' || text[n - 1] == ' '))
		text[--n] = '\0';
	int bind;
	int err = kstrtoint(text, 0, &bind);
	if (err)
		return err;
	if (node >= VT_DRIVER_SLOTS)
		return -ENODEV;
	console_lock_acquire();
	vt_driver_entry *e = &vt_driver_table[node];
	// Writes for drivers registered at startup change nothing.
	if (e->sw && (e->flags & VTD_MODULE)) {
		// target is the driver whose consoles change hands: this one when unbinding, the fallback
		// when binding.
		const console_switch_ops *target = bind ? nullptr : e->sw;
		if (bind) {
			/* The fallback is the first driver not registered by a module. */
			for (vt_driver_entry &o : vt_driver_table)
				if (o.sw && !(o.flags & VTD_MODULE)) {
					target = o.sw;
					break;
				}
		}
		// Handles each run of neighbouring consoles held by target in one call and leaves other
		// drivers' consoles alone. If target holds 0-1 and 4-5 and another driver 2-3, the runs
		// are 0-1 and 4-5. When binding, an unmapped number also counts as target's if target is
		// the default driver.
		for (unsigned n0 = e->first; target && n0 <= e->last;) {
			if (vt_driver_map[n0] != target &&
			    !(target != e->sw && !vt_driver_map[n0] &&
			      vt_default_driver == target)) {
				n0++;
				continue;
			}
			unsigned n1 = n0;
			while (n1 + 1 <= e->last && (vt_driver_map[n1 + 1] == target ||
						     (target != e->sw && !vt_driver_map[n1 + 1] &&
						      vt_default_driver == target)))
				n1++;
			// The default driver changes only when one run covers every console.
			bool whole = n0 == 0 && n1 == VT_CONSOLES - 1;
			if (bind) {
				do_bind(e, n0, n1, whole);
			} else if (do_unbind(e, n0, n1, whole)) {
				break;
			}
			n0 = n1 + 1;
		}
	}
	console_unlock_flush();
	return ssize_t(count);
}

int vt_console_class_start(void)
{
	int err = class_register(&vtconsole_class);
	if (err) {
		pr_warn("Unable to create vt console class; errno = %d\n", err);
		return err;
	}
	// Setting the flag and scanning the table under one lock means a driver registering at the
	// same time either sees the flag or is found by the loop.
	console_lock_acquire();
	vtconsole_class_ready = true;
	for (vt_driver_entry &e : vt_driver_table)
		if (e.sw && !(e.flags & VTD_ATTR))
			entry_device_create(&e);
	console_unlock_flush();
	return 0;
}

} // extern "C"
