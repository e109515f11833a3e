/*
 * The initial archive: the unpacker of newc archives (plain, or in LZ4
 * legacy frames) into the root file system, and the file-system calls it
 * makes, gathered in one record so that the host tests can run it over a
 * fake file system.
 */
#pragma once

#include <norva/async.h>
#include <norva/types.h>

struct file;

/*
 * The name operations the unpacker needs, on absolute kernel path names.
 * Each returns 0 or a negative error unless it says otherwise.
 */
struct archive_fs_ops {
	/* The mode of what is at the name, not following a last link. */
	int (*lookup_mode)(const char *name, u32 *mode);
	int (*rmdir)(const char *name);
	int (*unlink)(const char *name);
	int (*mkdir)(const char *name, u32 mode);
	/* dev is in the 32-bit encoding. */
	int (*mknod)(const char *name, u32 mode, u32 dev);
	int (*symlink)(const char *target, const char *name);
	int (*link)(const char *old_name, const char *new_name);
	/* Opens for writing, creating it; an error pointer on failure. */
	file *(*open_write)(const char *name, u32 mode, bool truncate);
	/* Bytes written or a negative error; advances *pos. */
	ssize_t (*write)(file *f, const void *buf, size_t count, loff_t *pos);
	int (*truncate)(file *f, loff_t length);
	/* Sets the access and modification times of the open file. */
	int (*file_set_time)(file *f, s64 seconds);
	void (*close)(file *f);
	int (*chown)(const char *name, u32 uid, u32 gid, bool follow);
	int (*chmod)(const char *name, u32 mode);
	/* Sets the access and modification times. */
	int (*set_time)(const char *name, s64 seconds, bool follow);
};

/* Reads input in memory and hands each decompressed block to flush. */
typedef int (*archive_decompressor)(u8 *in, long len, long (*fill)(void *, unsigned long),
				    long (*flush)(void *, unsigned long), u8 *out, long *consumed,
				    void (*error)(const char *text));

extern "C" {
/* The file system the unpacker writes to (the root file system's by default). */
extern const archive_fs_ops *archive_fs;
extern const archive_fs_ops archive_vfs_ops;

/* Null on success, else the first error text. */
[[nodiscard]] const char *archive_unpack(char *buf, unsigned long len);
/* The decompressor of the magic at buf, or null; *name is the format's when known. */
archive_decompressor decompressor_find(const u8 *buf, long len, const char **name);
[[nodiscard]] int lz4_legacy_unpack(u8 *in, long len, long (*fill)(void *, unsigned long),
				    long (*flush)(void *, unsigned long), u8 *out, long *consumed,
				    void (*error)(const char *text));
[[nodiscard]] long archive_flush(void *buf, unsigned long len);

/* The built-in archive in the image's start-up data, and its length. */
extern char builtin_archive[];
extern const unsigned long builtin_archive_size;

/* Set by rootfs_populate: the asynchronous unpacking to wait for. */
extern async_cookie_t initramfs_cookie;
extern bool initramfs_scheduled;
extern async_call_domain initramfs_domain;

int rootfs_populate(void);
}
