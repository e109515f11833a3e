/*
 * What the settings file system's files, directories, groups and mount
 * share.
 */
#pragma once

#include <norva/kernfs.h>
#include <norva/sysfs.h>

extern "C" {
/* Logs the duplicate name below parent, with its full path, and the call stack. */
void sysfs_warn_dup(kernfs_node *parent, const char *name);
[[nodiscard]] int sysfs_add_file_mode_ns(kernfs_node *parent, const sysfs_attribute *attr, u16 mode,
					 u32 uid, u32 gid, const void *tag);
[[nodiscard]] int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const sysfs_bin_attribute *battr,
					     u16 mode, size_t size, u32 uid, u32 gid,
					     const void *tag);
/* Serialises reading an object's directory node against its removal. */
extern spinlock sysfs_symlink_target_lock;
}
