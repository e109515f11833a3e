/*
 * Misc devices. The registry keeps its records newest first and a minor
 * allocator; one mutex guards both and every open dispatch, the driver's
 * own open included. Each record has its class device under "misc";
 * /proc/misc lists the records.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/idr.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/init.h>
#include <norva/miscdevice.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

DEFINE_MUTEX(misc_registry_lock);
LIST_HEAD(misc_list);
DEFINE_IDA(misc_minors);
proc_dir_entry *misc_proc;

int request_by_number(int major, int minor)
{
	return __request_module(true, "char-major-%d-%d", major, minor);
}

miscdevice *find_minor(u32 minor) REQUIRES(misc_registry_lock)
{
	for (list_head *n = misc_list.next; n != &misc_list; n = n->next) {
		miscdevice *m = record_of(n, miscdevice, list);
		if (u32(m->minor) == minor)
			return m;
	}
	return nullptr;
}

/* The walk holds the registry lock from start to stop. */
void *misc_seq_start(seq_file *m, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	(void)m;
	mutex_lock(&misc_registry_lock);
	return seq_list_start_head(&misc_list, *pos + 1);
}

void *misc_seq_next(seq_file *m, void *v, loff_t *pos)
{
	(void)m;
	return seq_list_next(v, &misc_list, pos);
}

void misc_seq_stop(seq_file *, void *) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&misc_registry_lock);
}

int misc_seq_show(seq_file *m, void *v)
{
	miscdevice *d = record_of(static_cast<list_head *>(v), miscdevice, list);
	seq_printf(m, "%3i %s\n", d->minor, d->name ? d->name : "");
	return 0;
}

constexpr seq_iterator_ops misc_proc_ops = {misc_seq_start, misc_seq_stop, misc_seq_next,
					    misc_seq_show};

s64 misc_seek(file *, s64, int)
{
	return 0;
}

constexpr file_ops misc_major_ops = {.seek = misc_seek, .open = misc_major_open};

constinit const device_class misc_device_class = {
    .name = "misc",
    .devnode = misc_node_info,
};

} // namespace

extern "C" {

int (*misc_request_module)(int major, int minor) = request_by_number;

int misc_register(miscdevice *misc)
{
	if (misc->minor > MISC_DYNAMIC_MINOR) {
		_printk(KERN_ERR "Invalid fixed minor %d for miscdevice '%s'\n", misc->minor,
			misc->name);
		return -EINVAL;
	}
	INIT_LIST_HEAD(&misc->list);
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	mutex_lock(&misc_registry_lock);
	if (dynamic) {
		int minor = ida_alloc_range(&misc_minors, MISC_DYNAMIC_MINOR + 1, MISC_MINOR_LAST,
					    GFP_KERNEL);
		if (minor < 0) {
			mutex_unlock(&misc_registry_lock);
			return -EBUSY;
		}
		misc->minor = minor;
	} else if (find_minor(u32(misc->minor)) ||
		   ida_alloc_range(&misc_minors, u32(misc->minor), u32(misc->minor), GFP_KERNEL) <
		       0) {
		mutex_unlock(&misc_registry_lock);
		return -EBUSY;
	}
	device *dev = device_create_with_groups(&misc_device_class, misc->parent,
						dev_make(MISC_MAJOR, u32(misc->minor)), misc,
						misc->groups, "%s", misc->name);
	misc->created = dev;
	if (is_error_ptr(dev)) {
		ida_free(&misc_minors, u32(misc->minor));
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		mutex_unlock(&misc_registry_lock);
		return int(ptr_error(dev));
	}
	list_add(&misc->list, &misc_list);
	mutex_unlock(&misc_registry_lock);
	return 0;
}

void misc_deregister(miscdevice *misc)
{
	mutex_lock(&misc_registry_lock);
	list_del_init(&misc->list);
	device_destroy(&misc_device_class, dev_make(MISC_MAJOR, u32(misc->minor)));
	ida_free(&misc_minors, u32(misc->minor));
	if (misc->minor > MISC_DYNAMIC_MINOR)
		misc->minor = MISC_DYNAMIC_MINOR;
	mutex_unlock(&misc_registry_lock);
}

int misc_major_open(inode *i, file *f)
{
	u32 minor = i->rdev & 0xfffff;
	mutex_lock(&misc_registry_lock);
	miscdevice *m = find_minor(minor);
	if (!m && minor < MISC_DYNAMIC_MINOR) {
		mutex_unlock(&misc_registry_lock);
		(void)misc_request_module(int(MISC_MAJOR), int(minor));
		mutex_lock(&misc_registry_lock);
		m = find_minor(minor);
	}
	if (!m) {
		mutex_unlock(&misc_registry_lock);
		return -ENODEV;
	}
	f->private_data = m;
	f->ops = m->ops;
	int err = m->ops->open ? m->ops->open(i, f) : 0;
	mutex_unlock(&misc_registry_lock);
	return err;
}

char *misc_node_info(const device *dev, u16 *mode)
{
	auto *m = static_cast<const miscdevice *>(dev->driver_data);
	if (mode && m->mode)
		*mode = m->mode;
	return m->nodename ? kstrdup(m->nodename, GFP_KERNEL) : nullptr;
}

int misc_registry_init(void)
{
	misc_proc = proc_create_seq("misc", 0, nullptr, &misc_proc_ops);
	int err = class_register(&misc_device_class);
	if (err) {
		proc_remove(misc_proc);
		misc_proc = nullptr;
		return err;
	}
	err = __register_chrdev(MISC_MAJOR, 0, MISC_MINOR_LAST + 1, "misc", &misc_major_ops);
	if (err < 0) {
		_printk(KERN_ERR "unable to get major %d for misc devices\n", MISC_MAJOR);
		class_unregister(&misc_device_class);
		proc_remove(misc_proc);
		misc_proc = nullptr;
		return err;
	}
	return 0;
}

} // extern "C"

namespace
{
int misc_initcall(void)
{
	return misc_registry_init();
}
} // namespace
subsys_initcall(misc_initcall);
