/*
 * Device messages: "driver device: message" at the caller's level, with
 * the device's subsystem and identity as the record's tags, and the probe
 * error helper that keeps a deferral's reason instead of printing it.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/netdevice.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

/* The level digit of a level text, or the default level. */
int level_of(const char *level)
{
	if (level[0] == '\001' && level[1] >= '0' && level[1] <= '7')
		return level[1] - '0';
	return LOGLEVEL_DEFAULT;
}

__printf(3, 0) void dev_printk_va(const char *level, const device *dev, const char *fmt,
				  va_list args)
{
	va_list copy;
	va_copy(copy, args);
	format_with_args nested = {fmt, &copy};
	if (dev)
		(void)dev_emit(level_of(level), dev, "%s %s: %pV", dev_driver_string(dev),
			       dev_name(dev), &nested);
	else
		_printk("%s(NULL device *): %pV", level, &nested);
	va_end(copy);
}

} // namespace

#define DEV_LEVEL_PRINT(fn, text)                        \
	void fn(const device *dev, const char *fmt, ...) \
	{                                                \
		va_list ap;                              \
		va_start(ap, fmt);                       \
		dev_printk_va(text, dev, fmt, ap);       \
		va_end(ap);                              \
	}

extern "C" {

const char *device_subsys_name(const device *dev)
{
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return "";
}

const char *dev_driver_string(const device *dev)
{
	const struct driver *drv = __atomic_load_n(&dev->driver, __ATOMIC_RELAXED);
	return drv ? drv->name : device_subsys_name(dev);
}

void dev_log_tags_fill(const device *dev, dev_log_tags *tags)
{
	memset(tags, 0, sizeof(*tags));
	const char *subsys = dev->cls ? dev->cls->name : dev->bus ? dev->bus->name : nullptr;
	if (!subsys)
		return;
	(void)strscpy(tags->subsystem, subsys);
	if (dev_major(dev->devt)) {
		char c = strcmp(subsys, "block") ? 'c' : 'b';
		snprintf(tags->device, sizeof(tags->device), "%c%u:%u", c, dev_major(dev->devt),
			 dev_minor(dev->devt));
	} else if (!strcmp(subsys, "net")) {
		snprintf(tags->device, sizeof(tags->device), "n%u",
			 u32(net_device_of(dev)->ifindex));
	} else {
		snprintf(tags->device, sizeof(tags->device), "+%s:%s", subsys, dev_name(dev));
	}
}

int dev_vemit(int level, const device *dev, const char *fmt, va_list args)
{
	dev_log_tags tags;
	dev_log_tags_fill(dev, &tags);
	return printk_emit_with_tags(0, level, &tags, fmt, args);
}

int dev_emit(int level, const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = dev_vemit(level, dev, fmt, ap);
	va_end(ap);
	return n;
}

void _dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	dev_printk_va(level, dev, fmt, ap);
	va_end(ap);
}

DEV_LEVEL_PRINT(_dev_emerg, KERN_EMERG)
DEV_LEVEL_PRINT(dev_alert_print, KERN_ALERT)
DEV_LEVEL_PRINT(dev_crit_print, KERN_CRIT)
DEV_LEVEL_PRINT(_dev_err, KERN_ERR)
DEV_LEVEL_PRINT(_dev_warn, KERN_WARNING)
DEV_LEVEL_PRINT(dev_notice_print, KERN_NOTICE)
DEV_LEVEL_PRINT(_dev_info, KERN_INFO)

int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	format_with_args nested = {fmt, &ap};
	if (err == -EPROBE_DEFER) {
		if (dev->core)
			deferred_probe_reason_set(
			    dev, kasprintf(GFP_KERNEL, "%s: %pV", dev_driver_string(dev), &nested));
	} else if (err != -ENOMEM) {
		_dev_err(dev, "error %pe: %pV", error_ptr(err), &nested);
	}
	va_end(ap);
	return err;
}

} // extern "C"
