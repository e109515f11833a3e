/*
 * Boot helpers that work on files by kernel strings, resolved in the
 * current task's root and working directory, and the choice of the memory
 * root's kind.
 */
#pragma once

#include <norva/types.h>

struct file;
struct task_fs_state;

extern "C" {
/* Set for the tmpfs kind of memory root; until that file system exists it mounts ramfs. */
extern bool rootfs_is_tmpfs_kind;
/* The file-system context thread 1 recorded as the kernel's initial one. */
extern task_fs_state *init_fs_context;

/* The tmpfs kind without "root=" and "rootfstype=", or when the latter names tmpfs. */
void rootfs_kind_choose(void);
[[nodiscard]] int boot_mount(const char *source, const char *target, const char *type, u32 flags,
			     void *data);
[[nodiscard]] int boot_umount(const char *name, unsigned flags);
[[nodiscard]] int boot_chdir(const char *name);
[[nodiscard]] int boot_chroot(const char *name);
[[nodiscard]] int boot_access(const char *name);
[[nodiscard]] int boot_mknod(const char *name, unsigned mode, u32 dev);
[[nodiscard]] int boot_unlink(const char *name);
/* The file in the lowest free descriptor, with a reference of its own: the descriptor or an error.
 */
[[nodiscard]] int boot_dup(file *f);
/* Thread 1: the topmost mount on the namespace's root becomes its root and working directory. */
void boot_fs_enter_root(void);
void boot_fs_root_adopt(void);
}
