/*
 * The framebuffers' faces to user space: /dev/fb<n> on major 29 with its
 * requests, read, write and mmap; the "fb%d" devices of class "graphics"
 * with their twelve attributes; and /proc/fb.
 */
#include <norva/console.h>
#include <norva/dev_number.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/cdev.h>
#include <norva/ioctl.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/user_copy.h>

#include "fb_internal.h"

namespace
{

proc_dir_entry *fb_proc_entry;

fb_info *file_info(file *f)
{
	auto *info = static_cast<fb_info *>(f->private_data);
	unsigned minor = dev_minor(f->f_inode->rdev);
	if (minor >= FB_MAX || fb_registry[minor] != info)
		return nullptr;
	return info;
}

int fb_file_open(inode *i, file *f)
{
	unsigned index = dev_minor(i->rdev);
	if (index >= FB_MAX)
		return -ENODEV;
	fb_info *info = fb_info_get(index);
	if (!info) {
		(void)__request_module(true, "fb%d", index);
		info = fb_info_get(index);
		if (!info)
			return -ENODEV;
	}
	if (is_error_ptr(info))
		return int(ptr_error(info));
	mutex_lock(&info->lock);
	int ret = 0;
	if (info->fbops->owner && !try_module_get(static_cast<module *>(info->fbops->owner))) {
		ret = -ENODEV;
	} else {
		f->private_data = info;
		if (info->fbops->open) {
			ret = info->fbops->open(info, 1);
			if (ret && info->fbops->owner)
				module_put(static_cast<module *>(info->fbops->owner));
		}
	}
	mutex_unlock(&info->lock);
	if (ret)
		fb_info_put(info);
	return ret;
}

int fb_file_release(inode *, file *f)
{
	auto *info = static_cast<fb_info *>(f->private_data);
	mutex_lock(&info->lock);
	if (info->fbops->release)
		(void)info->fbops->release(info, 1);
	if (info->fbops->owner)
		module_put(static_cast<module *>(info->fbops->owner));
	mutex_unlock(&info->lock);
	fb_info_put(info);
	return 0;
}

void warn_once(fb_info *info, bool &warned, const char *text)
{
	if (warned)
		return;
	warned = true;
	pr_warn("fb%d: %s\n", info->node, text);
	dump_stack();
}

ssize_t fb_file_read(file *f, char *buf, size_t count, s64 *pos)
{
	static bool warned;
	fb_info *info = file_info(f);
	if (!info)
		return -ENODEV;
	if (info->state)
		return -EPERM;
	if (!info->fbops->fb_read) {
		warn_once(info, warned, "fb_WARN_ON_ONCE(!info->fbops->fb_read)");
		return -EINVAL;
	}
	return info->fbops->fb_read(info, buf, count, pos);
}

ssize_t fb_file_write(file *f, const char *buf, size_t count, s64 *pos)
{
	static bool warned;
	fb_info *info = file_info(f);
	if (!info)
		return -ENODEV;
	if (info->state)
		return -EPERM;
	if (!info->fbops->fb_write) {
		warn_once(info, warned, "fb_WARN_ON_ONCE(!info->fbops->fb_write)");
		return -EINVAL;
	}
	return info->fbops->fb_write(info, buf, count, pos);
}

int fb_file_map(file *f, vm_area_struct *area)
{
	static bool warned;
	fb_info *info = file_info(f);
	if (!info)
		return -ENODEV;
	if (!info->fbops->fb_mmap) {
		warn_once(info, warned, "fb_WARN_ON_ONCE(!info->fbops->fb_mmap)");
		return -ENODEV;
	}
	mutex_lock(&info->mm_lock);
	int ret = info->fbops->fb_mmap(info, area);
	mutex_unlock(&info->mm_lock);
	return ret;
}

long fb_file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	fb_info *info = file_info(f);
	if (!info)
		return -ENODEV;
	void *argp = reinterpret_cast<void *>(arg);
	switch (cmd) {
	case FB_IOC_GET_VAR: {
		mutex_lock(&info->lock);
		fb_variable_info var = info->var;
		mutex_unlock(&info->lock);
		return _copy_to_user(argp, &var, sizeof(var)) ? -EFAULT : 0;
	}
	case FB_IOC_PUT_VAR: {
		fb_variable_info var;
		if (_copy_from_user(&var, argp, sizeof(var)))
			return -EFAULT;
		var.activate &= ~FB_ACTIVATE_KD_TEXT;
		console_lock_acquire();
		mutex_lock(&info->lock);
		int ret = fb_apply_var_and_notify(info, &var);
		mutex_unlock(&info->lock);
		console_unlock_flush();
		if (!ret && _copy_to_user(argp, &var, sizeof(var)))
			return -EFAULT;
		return ret;
	}
	case FB_IOC_GET_FIX: {
		mutex_lock(&info->lock);
		fb_fixed_info fix = info->fix;
		if (info->flags & FBINFO_HIDE_SMEM_START)
			fix.smem_start = 0;
		mutex_unlock(&info->lock);
		return _copy_to_user(argp, &fix, sizeof(fix)) ? -EFAULT : 0;
	}
	case FB_IOC_GET_CMAP: {
		fb_color_map user;
		if (_copy_from_user(&user, argp, sizeof(user)))
			return -EFAULT;
		mutex_lock(&info->lock);
		fb_color_map cmap = info->cmap;
		mutex_unlock(&info->lock);
		return cmap_to_user(&cmap, &user);
	}
	case FB_IOC_PUT_CMAP: {
		fb_color_map user;
		if (_copy_from_user(&user, argp, sizeof(user)))
			return -EFAULT;
		return cmap_from_user(&user, info);
	}
	case FB_IOC_PAN: {
		fb_variable_info var;
		if (_copy_from_user(&var, argp, sizeof(var)))
			return -EFAULT;
		console_lock_acquire();
		mutex_lock(&info->lock);
		int ret = fb_pan(info, &var);
		mutex_unlock(&info->lock);
		console_unlock_flush();
		if (!ret && _copy_to_user(argp, &var, sizeof(var)))
			return -EFAULT;
		return ret;
	}
	case FB_IOC_CURSOR:
		return -EINVAL;
	case FB_IOC_GET_CON2FB:
		return fbcon_get_con2fb_user(argp);
	case FB_IOC_PUT_CON2FB:
		return fbcon_set_con2fb_user(argp);
	case FB_IOC_BLANK: {
		if (arg > FB_BLANK_POWERDOWN)
			return -EINVAL;
		console_lock_acquire();
		mutex_lock(&info->lock);
		int ret = fb_blank_and_notify(info, int(arg));
		mutex_unlock(&info->lock);
		console_unlock_flush();
		return ret;
	}
	default: {
		if (!info->fbops->ioctl)
			return -ENOTTY;
		mutex_lock(&info->lock);
		int ret = info->fbops->ioctl(info, cmd, arg);
		mutex_unlock(&info->lock);
		return ret;
	}
	}
}

const file_ops fb_file_ops = {
    .owner = nullptr,
    .op_flags = 0,
    .seek = generic_file_llseek,
    .read = fb_file_read,
    .write = fb_file_write,
    .read_iterator = nullptr,
    .write_iterator = nullptr,
    .poll_completions = nullptr,
    .iterate_directory = nullptr,
    .poll = nullptr,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(fb_file_ioctl)),
    .ioctl_32bit = nullptr,
    .map = fb_file_map,
    .open = fb_file_open,
    .flush = nullptr,
    .release = fb_file_release,
    .sync = nullptr,
    .async_notify = nullptr,
    .lock = nullptr,
    .find_unmapped_area = nullptr,
    .flags_check = nullptr,
};

/* ---- Attributes of "fb%d" ---- */

fb_info *dev_info_of(device *dev)
{
	return static_cast<fb_info *>(dev_get_drvdata(dev));
}

/* An unsigned number in any base at the start of buf; *end after it. */
int parse_number(const char *buf, u32 *value, const char **end)
{
	const char *p = buf;
	unsigned base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
	    ((p[2] >= '0' && p[2] <= '9') || unsigned((p[2] | 0x20) - 'a') < 6u)) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	u32 v = 0;
	const char *start = p;
	for (;; p++) {
		unsigned d;
		if (*p >= '0' && *p <= '9')
			d = unsigned(*p - '0');
		else if ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z')
			d = unsigned((*p | 0x20) - 'a' + 10);
		else
			break;
		if (d >= base)
			break;
		v = v * base + d;
	}
	if (p == start && base != 8)
		return -EINVAL;
	*value = v;
	*end = p;
	return 0;
}

int parse_pair(const char *buf, u32 *a, u32 *b)
{
	const char *end;
	if (parse_number(buf, a, &end))
		return -EINVAL;
	if (!*end || !end[1])
		return -EINVAL;
	return parse_number(end + 1, b, &end);
}

ssize_t force_apply(fb_info *info, fb_variable_info *var, size_t count)
{
	var->activate |= FB_ACTIVATE_FORCE;
	console_lock_acquire();
	mutex_lock(&info->lock);
	int err = fb_apply_var_and_notify(info, var);
	mutex_unlock(&info->lock);
	console_unlock_flush();
	return err ? err : ssize_t(count);
}

ssize_t state_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dev_info_of(dev)->state);
}

ssize_t state_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	u32 v;
	const char *end;
	if (parse_number(buf, &v, &end))
		return -EINVAL;
	console_lock_acquire();
	mutex_lock(&info->lock);
	fb_set_suspend_state(info, int(v));
	mutex_unlock(&info->lock);
	console_unlock_flush();
	return ssize_t(count);
}

ssize_t rotate_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dev_info_of(dev)->var.rotate);
}

ssize_t rotate_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	u32 v;
	const char *end;
	if (parse_number(buf, &v, &end))
		return -EINVAL;
	fb_variable_info var = info->var;
	var.rotate = v;
	return force_apply(info, &var, count);
}

ssize_t stride_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dev_info_of(dev)->fix.line_length);
}

ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	fb_info *info = dev_info_of(dev);
	return snprintf(buf, 4096, "%.16s\n", info->fix.id);
}

ssize_t virtual_size_show(device *dev, device_attr_file *, char *buf)
{
	fb_info *info = dev_info_of(dev);
	return snprintf(buf, 4096, "%d,%d\n", info->var.xres_virtual, info->var.yres_virtual);
}

ssize_t virtual_size_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	fb_variable_info var = info->var;
	if (parse_pair(buf, &var.xres_virtual, &var.yres_virtual))
		return -EINVAL;
	return force_apply(info, &var, count);
}

ssize_t pan_show(device *dev, device_attr_file *, char *buf)
{
	fb_info *info = dev_info_of(dev);
	return snprintf(buf, 4096, "%d,%d\n", info->var.xoffset, info->var.yoffset);
}

ssize_t pan_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	fb_variable_info var = info->var;
	if (parse_pair(buf, &var.xoffset, &var.yoffset))
		return -EINVAL;
	console_lock_acquire();
	int err = fb_pan(info, &var);
	console_unlock_flush();
	return err ? err : ssize_t(count);
}

ssize_t modes_show(device *dev, device_attr_file *, char *buf)
{
	fb_info *info = dev_info_of(dev);
	size_t n = 0;
	mutex_lock(&info->lock);
	list_head *pos;
	list_for_each(pos, &info->modelist)
	{
		if (n > 4094)
			break;
		n += size_t(
		    mode_text(buf + n, 4096 - n, &list_entry(pos, fb_mode_node, link)->mode));
	}
	mutex_unlock(&info->lock);
	return ssize_t(n);
}

ssize_t modes_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	if (count % sizeof(fb_mode_record))
		return -EINVAL;
	console_lock_acquire();
	mutex_lock(&info->lock);
	list_head old;
	list_replace_init(&info->modelist, &old);
	modelist_from_array(reinterpret_cast<const fb_mode_record *>(buf),
			    unsigned(count / sizeof(fb_mode_record)), &info->modelist);
	int ret = 0;
	if (modelist_revalidate(info)) {
		modelist_destroy(&info->modelist);
		list_replace_init(&old, &info->modelist);
		ret = -EINVAL;
	} else {
		fbcon_delete_mode_list(&old);
		info->mode = nullptr;
		modelist_destroy(&old);
	}
	mutex_unlock(&info->lock);
	console_unlock_flush();
	return ret;
}

ssize_t mode_show(device *dev, device_attr_file *, char *buf)
{
	fb_info *info = dev_info_of(dev);
	if (!info->mode)
		return 0;
	return mode_text(buf, 4096, info->mode);
}

ssize_t mode_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	list_head *pos;
	list_for_each(pos, &info->modelist)
	{
		fb_mode_record *m = &list_entry(pos, fb_mode_node, link)->mode;
		char text[64];
		int n = mode_text(text, sizeof(text), m);
		size_t len = count > size_t(n) ? count : size_t(n);
		if (len < sizeof(text) && !strncmp(text, buf, len)) {
			fb_variable_info var = info->var;
			mode_to_var(&var, m);
			ssize_t ret = force_apply(info, &var, count);
			if (ret >= 0)
				info->mode = m;
			return ret;
		}
	}
	return -EINVAL;
}

ssize_t empty_show(device *, device_attr_file *, char *)
{
	return 0;
}

ssize_t empty_store(device *, device_attr_file *, const char *, size_t)
{
	return 0;
}

ssize_t blank_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dev_info_of(dev)->blank);
}

ssize_t blank_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	u32 v;
	const char *end;
	if (parse_number(buf, &v, &end))
		return -EINVAL;
	console_lock_acquire();
	int err = fb_blank_and_notify(info, int(v));
	console_unlock_flush();
	return err ? err : ssize_t(count);
}

ssize_t bpp_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dev_info_of(dev)->var.bits_per_pixel);
}

ssize_t bpp_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	fb_info *info = dev_info_of(dev);
	fb_variable_info var = info->var;
	const char *end;
	if (parse_number(buf, &var.bits_per_pixel, &end))
		return -EINVAL;
	return force_apply(info, &var, count);
}

const device_attr_file fb_attrs[] = {
    {{"state", 0644}, state_show, state_store},
    {{"rotate", 0644}, rotate_show, rotate_store},
    {{"stride", 0444}, stride_show, nullptr},
    {{"name", 0444}, name_show, nullptr},
    {{"virtual_size", 0644}, virtual_size_show, virtual_size_store},
    {{"pan", 0644}, pan_show, pan_store},
    {{"modes", 0644}, modes_show, modes_store},
    {{"mode", 0644}, mode_show, mode_store},
    {{"cursor", 0644}, empty_show, empty_store},
    {{"console", 0644}, empty_show, empty_store},
    {{"blank", 0644}, blank_show, blank_store},
    {{"bits_per_pixel", 0644}, bpp_show, bpp_store},
};
static_assert(sizeof(fb_attrs) / sizeof(fb_attrs[0]) == 12);

sysfs_attribute *fb_attr_list[] = {
    const_cast<sysfs_attribute *>(&fb_attrs[0].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[1].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[2].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[3].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[4].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[5].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[6].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[7].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[8].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[9].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[10].attr),
    const_cast<sysfs_attribute *>(&fb_attrs[11].attr),
    nullptr,
};
const sysfs_attribute_group fb_attr_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = fb_attr_list,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const fb_attr_groups[] = {&fb_attr_group, nullptr};

int fb_proc_show(seq_file *m, void *)
{
	mutex_lock(&fb_registration_lock);
	for (unsigned i = 0; i < FB_MAX; i++)
		if (fb_registry[i])
			seq_printf(m, "%d %.16s\n", fb_registry[i]->node, fb_registry[i]->fix.id);
	mutex_unlock(&fb_registration_lock);
	return 0;
}

} // namespace

extern "C" {

constinit const device_class fb_graphics_class = {
    .name = "graphics",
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
bool fb_class_ready;

int fb_class_start(void)
{
	int err = class_register(&fb_graphics_class);
	if (!err)
		fb_class_ready = true;
	return err;
}

void fb_class_stop(void)
{
	class_unregister(&fb_graphics_class);
	fb_class_ready = false;
}

int fb_proc_start(void)
{
	fb_proc_entry = proc_create_single_data("fb", 0, nullptr, fb_proc_show, nullptr);
	return fb_proc_entry ? 0 : -ENOMEM;
}

void fb_proc_stop(void)
{
	proc_remove(fb_proc_entry);
}

int fb_chrdev_start(void)
{
	return __register_chrdev(FB_MAJOR, 0, FB_MAX, "fb", &fb_file_ops);
}

void fb_device_create(fb_info *info)
{
	info->dev = nullptr;
	if (!fb_class_ready)
		return;
	device *d = device_create_with_groups(&fb_graphics_class, info->parent,
					      dev_make(FB_MAJOR, unsigned(info->node)), info,
					      fb_attr_groups, "fb%d", info->node);
	if (is_error_ptr(d)) {
		pr_warn("Unable to create device for framebuffer %d; error %ld\n", info->node,
			ptr_error(d));
		return;
	}
	info->dev = d;
}

void fb_device_destroy(fb_info *info)
{
	if (!info->dev)
		return;
	device_destroy(&fb_graphics_class, dev_make(FB_MAJOR, unsigned(info->node)));
	info->dev = nullptr;
}
}
