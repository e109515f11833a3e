/*
 * The settings file system (/sys): the kernel's named objects as
 * directories and their attributes as small files, one value per file,
 * shown and stored through the object type's show/store table; binary
 * attributes, attribute groups and links between objects.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#include <stdarg.h>

struct file;
struct kobject;
struct kernfs_node;
struct page_cache_mapping;
struct vm_area_struct;
struct fs_type;

/* Mode bit of an attribute: show into a buffer kept per open (raw reads). */
#define SYSFS_PREALLOC 0x1000u
/* In a visibility result for a group's first entry: the whole group is hidden. */
#define SYSFS_GROUP_INVISIBLE 0x2000u
/* The settings file system's super-block magic. */
#define SYSFS_MAGIC 0x62656572u

struct sysfs_attribute {
	const char *name;
	u16 mode;
};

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
	const char *name; /* none: the files go into the object's directory */
	u16 (*visible_mode)(kobject *kobj, sysfs_attribute *attr, int index);
	u16 (*bin_visible_mode)(kobject *kobj, const sysfs_bin_attribute *attr, int index);
	size_t (*bin_size_of)(kobject *kobj, const sysfs_bin_attribute *attr, int index);
	sysfs_attribute **attrs;                     /* null-terminated */
	const sysfs_bin_attribute *const *bin_attrs; /* null-terminated */
};

struct sysfs_show_store_ops {
	ssize_t (*show)(kobject *kobj, sysfs_attribute *attr, char *buf);
	ssize_t (*store)(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count);
};

extern "C" {
extern fs_type sysfs_fs_type;
/* Start-up: the hierarchy and the type "sysfs"; 0 or an error. */
[[nodiscard]] int sysfs_init(void);
/* The root of the settings tree. */
kernfs_node *sysfs_root_node();

/* Object directories. */
[[nodiscard]] int sysfs_make_object_dir(kobject *kobj, const void *tag);
void sysfs_remove_object_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_object_dir(kobject *kobj, const char *new_name, const void *tag);
[[nodiscard]] int sysfs_move_object_dir(kobject *kobj, kobject *new_parent, const void *tag);
[[nodiscard]] int sysfs_create_mount_point(kobject *parent, const char *name);
void sysfs_remove_mount_point(kobject *parent, const char *name);

/* Attribute files. */
[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const sysfs_attribute *attr, const void *tag);
[[nodiscard]] int sysfs_create_files(kobject *kobj, const sysfs_attribute *const *list);
[[nodiscard]] int sysfs_add_file_in_group(kobject *kobj, const sysfs_attribute *attr,
					  const char *group);
void sysfs_remove_file_ns(kobject *kobj, const sysfs_attribute *attr, const void *tag);
void sysfs_remove_files(kobject *kobj, const sysfs_attribute *const *list);
void sysfs_remove_file_in_group(kobject *kobj, const sysfs_attribute *attr, const char *group);
bool sysfs_remove_file_from_inside(kobject *kobj, const sysfs_attribute *attr);
[[nodiscard]] int sysfs_add_bin_file(kobject *kobj, const sysfs_bin_attribute *attr);
void sysfs_drop_bin_file(kobject *kobj, const sysfs_bin_attribute *attr);
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
kernfs_node *sysfs_drop_active_protection(kobject *kobj, const sysfs_attribute *attr);
void sysfs_restore_active_protection(kernfs_node *kn);
ssize_t sysfs_bin_read_from_private(file *f, kobject *kobj, const sysfs_bin_attribute *attr,
				    char *buf, loff_t pos, size_t count);

/* Formatting for show callbacks, into a page-aligned 4096-byte buffer. */
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

/* Links. */
[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_remove_tagged_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_object_link(kobject *kobj, kobject *target, const char *old_name,
					   const char *new_name, const void *new_tag);
[[nodiscard]] int sysfs_link_to_entry(kobject *kobj, kobject *target, const char *target_name,
				      const char *link_name);

/* Groups. */
[[nodiscard]] int sysfs_create_group(kobject *kobj, const sysfs_attribute_group *grp);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const sysfs_attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const sysfs_attribute_group *grp);
[[nodiscard]] int sysfs_create_group_list(kobject *kobj,
					  const sysfs_attribute_group *const *groups);
[[nodiscard]] int sysfs_update_group_list(kobject *kobj,
					  const sysfs_attribute_group *const *groups);
void sysfs_remove_group_list(kobject *kobj, const sysfs_attribute_group *const *groups);
[[nodiscard]] int sysfs_merge_group(kobject *kobj, const sysfs_attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const sysfs_attribute_group *grp);

/* Ownership. */
[[nodiscard]] int sysfs_kobject_change_owner(kobject *kobj, u32 uid, u32 gid);
[[nodiscard]] int sysfs_file_set_owner(kobject *kobj, const char *name, u32 uid, u32 gid);
[[nodiscard]] int sysfs_link_set_owner(kobject *kobj, kobject *target, const char *name, u32 uid,
				       u32 gid);
[[nodiscard]] int sysfs_groups_set_owner(kobject *kobj, const sysfs_attribute_group *const *groups,
					 u32 uid, u32 gid);
[[nodiscard]] int sysfs_group_set_owner(kobject *kobj, const sysfs_attribute_group *grp, u32 uid,
					u32 gid);
}
