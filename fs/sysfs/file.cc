/*
 * Attribute files of the settings file system: the file kinds (text
 * through a sequence file or raw from a kept buffer, binary, empty), the
 * show, read and write paths over the object type's show/store table,
 * the formatting helpers for show callbacks, and adding and removing the
 * files of an object.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "sysfs_internal.h"

namespace
{

constexpr size_t SYSFS_PAGE = 4096;

kobject *object_of(kernfs_open_record *of)
{
	return static_cast<kobject *>(of->kn->parent->owner_data);
}

const sysfs_show_store_ops *ops_of(kernfs_node *kn)
{
	auto *kobj = static_cast<kobject *>(kn->parent->owner_data);
	return kobj->type ? kobj->type->sysfs_ops : nullptr;
}

sysfs_attribute *attr_of(kernfs_open_record *of)
{
	return static_cast<sysfs_attribute *>(of->kn->owner_data);
}

const sysfs_bin_attribute *bin_attr_of(kernfs_open_record *of)
{
	return static_cast<const sysfs_bin_attribute *>(of->kn->owner_data);
}

int text_show(seq_file *sf, void *)
{
	auto *of = static_cast<kernfs_open_record *>(sf->private_data);
	const sysfs_show_store_ops *ops = ops_of(of->kn);
	if (WARN_ON_ONCE(!ops || !ops->show))
		return -EINVAL;
	char *buf;
	size_t space = seq_get_buffer_space(sf, &buf);
	if (space < SYSFS_PAGE) {
		seq_commit_length(sf, -1);
		return 0;
	}
	memset(buf, 0, SYSFS_PAGE);
	ssize_t count = ops->show(object_of(of), attr_of(of), buf);
	if (count < 0)
		return int(count);
	if (count >= ssize_t(SYSFS_PAGE)) {
		printk(KERN_WARNING "OOB write or bad count %zd at %pS\n", count,
		       reinterpret_cast<void *>(ops->show));
		count = SYSFS_PAGE - 1;
	}
	seq_commit_length(sf, int(count));
	return 0;
}

ssize_t text_read(kernfs_open_record *of, char *buf, size_t count, loff_t pos)
{
	const sysfs_show_store_ops *ops = ops_of(of->kn);
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(object_of(of), attr_of(of), buf);
	if (len < 0)
		return len;
	if (len >= ssize_t(SYSFS_PAGE)) {
		printk(KERN_WARNING "fill_read_buffer: %pS returned bad count\n",
		       reinterpret_cast<void *>(ops->show));
		len = SYSFS_PAGE - 1;
	}
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, size_t(len));
	}
	return size_t(len) < count ? len : ssize_t(count);
}

ssize_t text_write(kernfs_open_record *of, char *buf, size_t count, loff_t)
{
	const sysfs_show_store_ops *ops = ops_of(of->kn);
	if (!count)
		return 0;
	return ops->store(object_of(of), attr_of(of), buf, count);
}

ssize_t bin_read(kernfs_open_record *of, char *buf, size_t count, loff_t pos)
{
	const sysfs_bin_attribute *battr = bin_attr_of(of);
	s64 size = of->kn->attr.size;
	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + s64(count) > size)
			count = size_t(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->f, object_of(of), battr, buf, pos, count);
}

ssize_t bin_write(kernfs_open_record *of, char *buf, size_t count, loff_t pos)
{
	const sysfs_bin_attribute *battr = bin_attr_of(of);
	s64 size = of->kn->attr.size;
	if (size) {
		if (pos >= size)
			return -EFBIG;
		if (pos + s64(count) > size)
			count = size_t(size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->f, object_of(of), battr, buf, pos, count);
}

s64 bin_llseek(kernfs_open_record *of, s64 offset, int whence)
{
	const sysfs_bin_attribute *battr = bin_attr_of(of);
	if (battr->llseek)
		return battr->llseek(of->f, object_of(of), battr, offset, whence);
	return generic_file_llseek(of->f, offset, whence);
}

int bin_mmap(kernfs_open_record *of, vm_area_struct *area)
{
	const sysfs_bin_attribute *battr = bin_attr_of(of);
	return battr->mmap(of->f, object_of(of), battr, area);
}

int bin_open(kernfs_open_record *of)
{
	const sysfs_bin_attribute *battr = bin_attr_of(of);
	if (battr->mapping_of)
		of->f->mapping = battr->mapping_of();
	return 0;
}

constexpr kernfs_file_ops text_rw = {.show = text_show, .write = text_write};
constexpr kernfs_file_ops text_ro = {.show = text_show};
constexpr kernfs_file_ops text_wo = {.write = text_write};
constexpr kernfs_file_ops prealloc_rw = {.read = text_read, .keep_buffer = 1, .write = text_write};
constexpr kernfs_file_ops prealloc_ro = {.read = text_read, .keep_buffer = 1};
constexpr kernfs_file_ops prealloc_wo = {.keep_buffer = 1, .write = text_write};
constexpr kernfs_file_ops bin_mappable = {
    .open = bin_open, .read = bin_read, .write = bin_write, .mmap = bin_mmap, .llseek = bin_llseek};
constexpr kernfs_file_ops bin_rw = {.read = bin_read, .write = bin_write, .llseek = bin_llseek};
constexpr kernfs_file_ops bin_ro = {.read = bin_read, .llseek = bin_llseek};
constexpr kernfs_file_ops bin_wo = {.write = bin_write, .llseek = bin_llseek};
constexpr kernfs_file_ops empty_ops = {};

const kernfs_file_ops *text_kind(const sysfs_show_store_ops *ops, u16 mode)
{
	bool show = ops->show, store = ops->store;
	if (mode & SYSFS_PREALLOC)
		return show && store ? &prealloc_rw
		       : show        ? &prealloc_ro
		       : store       ? &prealloc_wo
				     : &empty_ops;
	return show && store ? &text_rw : show ? &text_ro : store ? &text_wo : &empty_ops;
}

const kernfs_file_ops *bin_kind(const sysfs_bin_attribute *b)
{
	if (b->mmap)
		return &bin_mappable;
	return b->read && b->write ? &bin_rw : b->read ? &bin_ro : b->write ? &bin_wo : &empty_ops;
}

const namespace_common *tag_of(const void *tag)
{
	return static_cast<const namespace_common *>(tag);
}

/* A named group's directory, or the object's own without a name; referenced, or null. */
kernfs_node *group_dir_get(kobject *kobj, const char *group)
{
	if (group)
		return kernfs_lookup_child_ns(kobj->dir, group, nullptr);
	kernfs_node_get_ref(kobj->dir);
	return kobj->dir;
}

} // namespace

extern "C" {

void sysfs_warn_dup(kernfs_node *parent, const char *name)
{
	char *buf = static_cast<char *>(kzalloc(SYSFS_PAGE, GFP_KERNEL));
	if (buf)
		(void)kernfs_node_path(parent, buf, SYSFS_PAGE);
	printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "",
	       name);
	dump_stack();
	kfree(buf);
}

int sysfs_add_file_mode_ns(kernfs_node *parent, const sysfs_attribute *attr, u16 mode, u32 uid,
			   u32 gid, const void *tag)
{
	auto *kobj = static_cast<kobject *>(parent->owner_data);
	const sysfs_show_store_ops *ops = kobj->type ? kobj->type->sysfs_ops : nullptr;
	if (!ops) {
		printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
		       kobject_name(kobj));
		return -EINVAL;
	}
	kernfs_node *kn = kernfs_make_file(parent, attr->name, u16(mode & 0777), uid, gid,
					   SYSFS_PAGE, text_kind(ops, mode),
					   const_cast<sysfs_attribute *>(attr), tag_of(tag));
	if (is_error_ptr(kn)) {
		if (ptr_error(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return int(ptr_error(kn));
	}
	return 0;
}

int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const sysfs_bin_attribute *battr, u16 mode,
			       size_t size, u32 uid, u32 gid, const void *tag)
{
	kernfs_node *kn = kernfs_make_file(parent, battr->attr.name, u16(mode & 0777), uid, gid,
					   s64(size), bin_kind(battr),
					   const_cast<sysfs_bin_attribute *>(battr), tag_of(tag));
	if (is_error_ptr(kn)) {
		if (ptr_error(kn) == -EEXIST)
			sysfs_warn_dup(parent, battr->attr.name);
		return int(ptr_error(kn));
	}
	return 0;
}

int sysfs_create_file_ns(kobject *kobj, const sysfs_attribute *attr, const void *tag)
{
	if (WARN_ON(!kobj || !kobj->dir || !attr))
		return -EINVAL;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->dir, attr, attr->mode, uid, gid, tag);
}

int sysfs_create_files(kobject *kobj, const sysfs_attribute *const *list)
{
	int err = 0;
	for (unsigned i = 0; list[i] && !err; i++) {
		err = sysfs_create_file_ns(kobj, list[i], nullptr);
		if (err)
			while (i-- > 0)
				sysfs_remove_file_ns(kobj, list[i], nullptr);
	}
	return err;
}

int sysfs_add_file_in_group(kobject *kobj, const sysfs_attribute *attr, const char *group)
{
	kernfs_node *parent = group_dir_get(kobj, group);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	int err = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return err;
}

void sysfs_remove_file_ns(kobject *kobj, const sysfs_attribute *attr, const void *tag)
{
	if (kobj->dir)
		(void)kernfs_remove_child_ns(kobj->dir, attr->name, tag_of(tag));
}

void sysfs_remove_files(kobject *kobj, const sysfs_attribute *const *list)
{
	for (unsigned i = 0; list[i]; i++)
		sysfs_remove_file_ns(kobj, list[i], nullptr);
}

void sysfs_remove_file_in_group(kobject *kobj, const sysfs_attribute *attr, const char *group)
{
	kernfs_node *parent = group_dir_get(kobj, group);
	if (parent) {
		(void)kernfs_remove_child_ns(parent, attr->name, nullptr);
		kernfs_put(parent);
	}
}

bool sysfs_remove_file_from_inside(kobject *kobj, const sysfs_attribute *attr)
{
	kernfs_node *kn = kernfs_lookup_child_ns(kobj->dir, attr->name, nullptr);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_from_inside(kn);
	kernfs_put(kn);
	return ret;
}

int sysfs_add_bin_file(kobject *kobj, const sysfs_bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->dir || !attr))
		return -EINVAL;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	return sysfs_add_bin_file_mode_ns(kobj->dir, attr, attr->attr.mode, attr->size, uid, gid,
					  nullptr);
}

void sysfs_drop_bin_file(kobject *kobj, const sysfs_bin_attribute *attr)
{
	if (kobj->dir)
		(void)kernfs_remove_child_ns(kobj->dir, attr->attr.name, nullptr);
}

void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
	kernfs_node *kn = kobj->dir;
	kernfs_node_get_ref(kn);
	if (kn && dir) {
		kernfs_node *sub = kernfs_lookup_child_ns(kn, dir, nullptr);
		kernfs_put(kn);
		kn = sub;
	}
	if (kn && attr) {
		kernfs_node *sub = kernfs_lookup_child_ns(kn, attr, nullptr);
		kernfs_put(kn);
		kn = sub;
	}
	if (kn) {
		kernfs_notify_node(kn);
		kernfs_put(kn);
	}
}

kernfs_node *sysfs_drop_active_protection(kobject *kobj, const sysfs_attribute *attr)
{
	kobject_get(kobj);
	kernfs_node *kn = kernfs_lookup_child_ns(kobj->dir, attr->name, nullptr);
	if (kn)
		kernfs_drop_active_protection(kn);
	else
		kobject_put(kobj);
	return kn;
}

void sysfs_restore_active_protection(kernfs_node *kn)
{
	auto *kobj = static_cast<kobject *>(kn->parent->owner_data);
	kernfs_restore_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

ssize_t sysfs_bin_read_from_private(file *, kobject *, const sysfs_bin_attribute *attr, char *buf,
				    loff_t pos, size_t count)
{
	memcpy(buf, static_cast<const char *>(attr->private_data) + pos, count);
	return ssize_t(count);
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || (reinterpret_cast<uintptr_t>(buf) & (SYSFS_PAGE - 1)),
		 "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf_clamped(buf, SYSFS_PAGE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || (reinterpret_cast<uintptr_t>(buf) & (SYSFS_PAGE - 1)) || at < 0 ||
		     at >= int(SYSFS_PAGE),
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf_clamped(buf + at, SYSFS_PAGE - size_t(at), fmt, args);
	va_end(args);
	return len;
}
}
