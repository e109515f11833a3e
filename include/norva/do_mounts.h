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
/* The root of the caller's namespace moves to new_root, the old one to put_old. */
[[nodiscard]] int boot_pivot_root(const char *new_root, const char *put_old);
[[nodiscard]] int boot_access(const char *name);
[[nodiscard]] int boot_mknod(const char *name, unsigned mode, u32 dev);
[[nodiscard]] int boot_unlink(const char *name);
/*
 * The root device in the kernel's form (major in the top 12 bits, minor in
 * the low 20); 0 none yet, or one of the kinds below.
 */
extern u32 root_devnum;
#define ROOT_DEV_GENERIC 0xfdu /* only the file system can interpret it */
#define ROOT_DEV_CIFS    0xfeu
#define ROOT_DEV_NFS     0xffu

/* Thread 1 without a first program in the archive: mount the root and move into it. */
void root_prepare(void);
/* The device number that a "root=" name stands for (0 when it cannot be found). */
u32 root_devnum_of_name(const char *name);
/* Mounting root_devnum (named name) on /root, by kind. */
void root_mount(const char *name);
/* Tries the file-system types in turn; stops the kernel when none mounts dev. */
void root_mount_try_types(const char *dev, const char *name, u32 flags);
[[nodiscard]] int root_mount_one(const char *dev, const char *fs, u32 flags, const char *data);
/* The "rootfstype=" list in page (4096 bytes), commas made NULs: the number of names. */
int root_fs_names_split(char *page);
void initrd_load_image(const char *name);

/* The file in the lowest free descriptor, with a reference of its own: the descriptor or an error.
 */
[[nodiscard]] int boot_dup(file *f);
/* Thread 1: the topmost mount on the namespace's root becomes its root and working directory. */
void boot_fs_enter_root(void);
void boot_fs_root_adopt(void);
}
