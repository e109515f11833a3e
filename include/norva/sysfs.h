/*
 * The settings file system as the named objects see it: each object's
 * directory, its attribute groups, and the show/store dispatch of its
 * attribute files.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct file;
struct kobject;
struct kernfs_node;
struct page_cache_mapping;
struct vm_area_struct;

struct sysfs_attribute {
	const char *name;
	u16 mode;
};

/*
 * A binary attribute file: raw bytes served by its own read and write
 * callbacks at a 64-bit position. A size of 0 means unbounded.
 */
struct sysfs_bin_attribute {
	sysfs_attribute attr;
	u32 size; /* 0: unbounded */
	void *private_data;
	page_cache_mapping *(*mapping_of)(void);
	ssize_t (*read)(file *f, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
			loff_t pos, size_t count);
	ssize_t (*write)(file *f, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
			 loff_t pos, size_t count);
	s64 (*llseek)(file *f, kobject *kobj, const sysfs_bin_attribute *attr, s64 offset,
		      int whence);
	int (*mmap)(file *f, kobject *kobj, const sysfs_bin_attribute *attr, vm_area_struct *area);
};

struct sysfs_attribute_group {
	const char *name;
	sysfs_attribute **attrs; /* null-terminated */
};

struct sysfs_show_store_ops {
	ssize_t (*show)(kobject *kobj, sysfs_attribute *attr, char *buf);
	ssize_t (*store)(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count);
};

extern "C" {
/* The root of the settings tree. */
kernfs_node *sysfs_root_node();
/* Creates the object's directory under its parent's (or the root) and stores it in the object. */
[[nodiscard]] int sysfs_create_object_dir(kobject *kobj, const void *ns);
/* Removes the directory and everything in it, and clears the object's node. */
void sysfs_remove_object_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_object_dir(kobject *kobj, const char *new_name, const void *ns);
/* Moves the directory under new_parent (null: the set's object, else the root). */
[[nodiscard]] int sysfs_move_object_dir(kobject *kobj, kobject *new_parent, const void *ns);
/* Creates the groups of a null-terminated list; on failure none is left. */
[[nodiscard]] int sysfs_create_group_list(kobject *kobj,
					  const sysfs_attribute_group *const *groups);
void sysfs_remove_group_list(kobject *kobj, const sysfs_attribute_group *const *groups);
/* Creates a binary attribute file in the object's directory: 0, -EEXIST or -ENOMEM. */
[[nodiscard]] int sysfs_add_bin_file(kobject *kobj, const sysfs_bin_attribute *attr);
/* Removes it (a missing file is ignored). */
void sysfs_drop_bin_file(kobject *kobj, const sysfs_bin_attribute *attr);
}
