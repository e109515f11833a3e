/*
 * Persistent per-file flags (immutable, append-only, no-dump, ...) in the
 * two vocabularies user space speaks: the 32-bit flag word and the
 * extended flags of the 28-byte record. One record carries both between
 * the ioctls, calls 468 and 469 and the file systems' fileattr operations.
 */
#pragma once

#include <norva/types.h>

struct dentry;
struct file;
struct mnt_idmap;

struct file_attr_record {
	u32 flags;  /* flag-word vocabulary */
	u32 xflags; /* extended vocabulary */
	u32 extsize;
	u32 nextents;
	u32 projid;
	u32 cowextsize;
	bool flags_valid;
	bool xflags_valid;
};

/* Flag-word bits. */
constexpr u32 FA_F_SYNC = 0x8, FA_F_IMMUTABLE = 0x10, FA_F_APPEND = 0x20, FA_F_NODUMP = 0x40,
	      FA_F_NOATIME = 0x80, FA_F_DAX = 0x2000000, FA_F_PROJINHERIT = 0x20000000,
	      FA_F_VERITY = 0x100000, FA_F_CASEFOLD = 0x40000000;
/* Extended bits. */
constexpr u32 FA_X_IMMUTABLE = 0x8, FA_X_APPEND = 0x10, FA_X_SYNC = 0x20, FA_X_NOATIME = 0x40,
	      FA_X_NODUMP = 0x80, FA_X_PROJINHERIT = 0x200, FA_X_EXTSIZE = 0x800,
	      FA_X_EXTSZINHERIT = 0x1000, FA_X_DAX = 0x8000, FA_X_COWEXTSIZE = 0x10000,
	      FA_X_VERITY = 0x20000, FA_X_CASEFOLD = 0x40000;
/* What a change in one vocabulary replaces. */
constexpr u32 FA_F_COMMON = 0x221000F8, FA_X_COMMON = 0x282F8;
/* Extended flags as reported, refused on input, and kept from accepted input. */
constexpr u32 FA_X_REPORTED = 0x800FFFFB, FA_X_REFUSED = 0x7FF00004, FA_X_ACCEPTED = 0x7FF1FFFD;

/* The ioctls of the two vocabularies. */
constexpr unsigned FS_IOC_GETFLAGS = 0x40046601, FS_IOC_SETFLAGS = 0x80046602,
		   FS_IOC_FSGETXATTR = 0x401C581F, FS_IOC_FSSETXATTR = 0x801C5820;

/* The smallest record of calls 468 and 469, and the largest size they take. */
constexpr size_t FILE_ATTR_SIZE_VER0 = 24, FILE_ATTR_SIZE_MAX = 4096;

extern "C" {
void fileattr_fill_flags(file_attr_record *fa, u32 flags);
void fileattr_fill_xflags(file_attr_record *fa, u32 xflags);
[[nodiscard]] int vfs_fileattr_get(dentry *d, file_attr_record *fa);
[[nodiscard]] int vfs_fileattr_set(mnt_idmap *idmap, dentry *d, file_attr_record *fa);
/* The four ioctls: -ENOIOCTLCMD when the file system has no fileattr operations. */
[[nodiscard]] long ioctl_fileattr(file *f, unsigned cmd, unsigned long arg);
long file_getattr_call(int dirfd, const char *path, void *record, size_t size, unsigned flags);
long file_setattr_call(int dirfd, const char *path, const void *record, size_t size,
		       unsigned flags);
}
