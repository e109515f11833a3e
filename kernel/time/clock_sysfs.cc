/*
 * The settings files of the clocks: the "clocksource" and "clockevents"
 * system subsystems, each with one device (clocksource0, clockevent0)
 * whose attribute files call the handlers of the clock-source list and
 * of the clock-event registry.
 */
#include <norva/clockchips.h>
#include <norva/clocksource.h>
#include <norva/device.h>
#include <norva/init.h>

namespace
{

// Registers two system subsystems at device_initcall time and connects their attribute files to
// the clock code. Reading or writing a file enters one of the thin handlers, which passes its
// buffer on unchanged and returns whatever the called function returns, so parsing and locking
// happen there. The attribute tables tie each handler to a file name and mode, and a group
// collects the files of one device. clock_subsys_register then attaches that group to the device
// and registers both.
ssize_t current_clocksource_show(device *, device_attr_file *, char *buf)
{
	return clocksource_current_show(buf);
}

ssize_t current_clocksource_store(device *, device_attr_file *, const char *buf, size_t count)
{
	return clocksource_current_store(buf, count);
}

ssize_t unbind_clocksource_store(device *, device_attr_file *, const char *buf, size_t count)
{
	return clocksource_unbind_store(buf, count);
}

ssize_t available_clocksource_show(device *, device_attr_file *, char *buf)
{
	return clocksource_available_show(buf);
}

ssize_t current_device_show(device *, device_attr_file *, char *buf)
{
	return clockevent_current_show(buf);
}

ssize_t unbind_device_store(device *, device_attr_file *, const char *buf, size_t count)
{
	return clockevent_unbind_store(buf, count);
}

const device_attr_file current_clocksource_attr = {
    {"current_clocksource", 0644}, current_clocksource_show, current_clocksource_store};
// Mode 0200 matches the null show handler: the file can be written but has nothing to read back.
const device_attr_file unbind_clocksource_attr = {
    {"unbind_clocksource", 0200}, nullptr, unbind_clocksource_store};
const device_attr_file available_clocksource_attr = {
    {"available_clocksource", 0444}, available_clocksource_show, nullptr};

// The null entry ends the array. The casts are needed because the array holds pointers to
// non-const while the attributes are const objects.
sysfs_attribute *clocksource_attrs[] = {
    const_cast<sysfs_attribute *>(&current_clocksource_attr.attr),
    const_cast<sysfs_attribute *>(&unbind_clocksource_attr.attr),
    const_cast<sysfs_attribute *>(&available_clocksource_attr.attr), nullptr};
const sysfs_attribute_group clocksource_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = clocksource_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const clocksource_groups[] = {&clocksource_group, nullptr};

const device_attr_file current_device_attr = {
    {"current_device", 0444}, current_device_show, nullptr};
const device_attr_file unbind_device_attr = {{"unbind_device", 0200}, nullptr, unbind_device_store};
sysfs_attribute *clockevent_attrs[] = {const_cast<sysfs_attribute *>(&current_device_attr.attr),
				       const_cast<sysfs_attribute *>(&unbind_device_attr.attr),
				       nullptr};
const sysfs_attribute_group clockevent_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = clockevent_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const clockevent_groups[] = {&clockevent_group, nullptr};

const bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
const bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};

/* The subsystems' devices live for the whole run: nothing releases them. */
device clocksource_device;
device clockevent_device_node;

// Empty because the devices are static objects with no memory to free.
void static_device_release(device *) {}

/* Registers a subsystem and its device 0; a device that fails takes its subsystem with it. */
int clock_subsys_register(const bus_type *subsys, device *dev,
			  const sysfs_attribute_group *const *groups)
{
	int err = bus_system_register(subsys, nullptr);
	if (err)
		return err;
	dev->id = 0;
	dev->bus = subsys;
	// Set before device_register, so that the files are created together with the device.
	dev->groups = groups;
	dev->release = static_device_release;
	err = device_register(dev);
	if (err) {
		// Even a failed device_register leaves a reference to drop, and the device must let go
		// before its subsystem is unregistered.
		put_device(dev);
		bus_unregister(subsys);
	}
	return err;
}

int clock_sysfs_init(void)
{
	int err =
	    clock_subsys_register(&clocksource_subsys, &clocksource_device, clocksource_groups);
	// Tried even when the first registration failed, so one subsystem can work without the other.
	int err2 =
	    clock_subsys_register(&clockevents_subsys, &clockevent_device_node, clockevent_groups);
	// If both fail, the clocksource error is the one reported.
	return err ? err : err2;
}
device_initcall(clock_sysfs_init);

} // namespace
