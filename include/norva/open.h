/*
 * Opening files: the open request of the open calls, its conversion into
 * the internal intent, the name side of an open (walk, create, final
 * checks, truncation) and the core open of a file whose path is set; the
 * close, the working- and root-directory calls and mode and owner changes.
 */
#pragma once

#include <norva/types.h>
#include <norva/uidgid.h>

struct cred;
struct dentry;
struct file;
struct inode;
struct mnt_idmap;
struct path;
struct pathname;

/* Open flags (32-bit PowerPC values) beyond those of the file layer. */
#define OPEN_F_EXEC       0x20u
#define OPEN_F_CREAT      0x40u
#define OPEN_F_EXCL       0x80u
#define OPEN_F_NOCTTY     0x100u
#define OPEN_F_DIRECTORY  0x4000u
#define OPEN_F_NOFOLLOW   0x8000u
#define OPEN_F_PATH       0x200000u
#define OPEN_F_TMPFILE    0x400000u
#define OPEN_F_EMPTY_PATH 0x4000000u
#define OPEN_F_REGULAR    0x40000000u
/* The flags a plain open keeps, and those of a path-only open. */
#define OPEN_F_VALID      0x47fffc3u
#define OPEN_F_PATH_VALID 0x428c000u
/* Bit 32 of the request's flags: regular files only. */
#define OPEN_REQ_REGULAR (1ull << 32)
/* Resolve flags of openat2. */
#define RESOLVE_NO_XDEV       0x1u
#define RESOLVE_NO_MAGICLINKS 0x2u
#define RESOLVE_NO_SYMLINKS   0x4u
#define RESOLVE_BENEATH       0x8u
#define RESOLVE_IN_ROOT       0x10u
#define RESOLVE_CACHED        0x20u
/* Space-allocation modes. */
#define FALLOC_F_KEEP_SIZE      0x1
#define FALLOC_F_PUNCH_HOLE     0x2
#define FALLOC_F_COLLAPSE_RANGE 0x8
#define FALLOC_F_ZERO_RANGE     0x10
#define FALLOC_F_INSERT_RANGE   0x20
#define FALLOC_F_UNSHARE_RANGE  0x40
#define FALLOC_F_WRITE_ZEROES   0x80
/* Sizes of the openat2 record. */
#define OPEN_REQUEST_SIZE_MIN 24u
#define OPEN_REQUEST_SIZE_MAX 4096u

/* The record openat2 copies from user space. */
struct open_request {
	u64 flags;
	u64 mode;
	u64 resolve;
};
static_assert(sizeof(open_request) == 24);

/* An open request converted for the open path. */
struct open_intent {
	u32 open_flags;
	u16 mode;
	u32 acc_mode;
	u32 intent;
	u32 lookup_flags;
};

struct file_ops;

extern "C" {
/* The operations of path-only files: none. */
extern const file_ops empty_file_ops;
open_request open_request_from_flags(u32 flags, u32 mode);
[[nodiscard]] int open_request_check(const open_request *req, open_intent *out);

[[nodiscard]] int file_do_open(file *f, int (*open)(inode *, file *));
/* For file systems' open operations: opens f on d, which must not be open yet. */
[[nodiscard]] int finish_open(file *f, dentry *d, int (*open)(inode *, file *));
/* An atomic open that only looked the name up: d (its reference handed over, or none for the
 * dentry given to the operation) is the one to open. */
[[nodiscard]] int finish_no_open(file *f, dentry *d);
/* An unnamed file: f's dentry (a child of the directory) takes i, whose link count drops. */
void d_mark_tmpfile(file *f, inode *i);
void d_tmpfile(file *f, inode *i);
[[nodiscard]] int tmpfile_create(mnt_idmap *idmap, const path *parent, file *f, unsigned mode);
/*
 * An unnamed file in parent opened for the kernel with the given
 * credentials, not counted against the file limit: the file or an error.
 */
[[nodiscard]] file *kernel_tmpfile_open(mnt_idmap *idmap, const path *parent, unsigned mode,
					u32 open_flags, const cred *c);
[[nodiscard]] int file_open_path(const path *p, file *f);
[[nodiscard]] file *dentry_open(const path *p, u32 flags, const cred *c);
[[nodiscard]] file *file_open_by_walk(int dirfd, pathname *name, const open_intent *intent);
/* Opens p itself, as an empty name below it would be (no creation). */
[[nodiscard]] file *file_open_at_path(const path *p, const open_intent *in);
[[nodiscard]] file *file_open_pathname(pathname *name, u32 flags, u32 mode);
[[nodiscard]] file *file_open_kernel_path(const char *name, u32 flags, u32 mode);
[[nodiscard]] int nonseekable_open(inode *i, file *f);
[[nodiscard]] int stream_open(inode *i, file *f);
[[nodiscard]] int generic_file_open(inode *i, file *f);
[[nodiscard]] int file_flush_on_close(file *f, void *owner);
[[nodiscard]] int truncate_dentry(mnt_idmap *idmap, dentry *d, s64 length, u32 time_bits, file *f);
/* Truncates a regular file by path, with the checks of the truncate calls. */
[[nodiscard]] int truncate_path(const path *p, s64 length);
[[nodiscard]] long vfs_fallocate(file *f, int mode, s64 offset, s64 len);
[[nodiscard]] int chmod_path(const path *p, u32 mode);
[[nodiscard]] int chown_path(const path *p, u32 user, u32 group);

long open_by_request(int dirfd, const char *user_name, const open_request *req);
long open_call(const char *name, u32 flags, u32 mode);
long openat_call(int dirfd, const char *name, u32 flags, u32 mode);
long openat2_call(int dirfd, const char *name, const open_request *req, size_t size);
long creat_call(const char *name, u32 mode);
long close_call(u32 fd);
/* Calls 92 and 93: the length is the 32-bit one, sign-extended. */
long truncate_call(const char *name, long length);
long ftruncate_call(u32 fd, long length);
long chdir_call(const char *name);
long fchdir_call(int fd);
long chroot_call(const char *name);
/* Call 111: hangs up the caller's controlling terminal (capability 26). */
long vhangup_call(void);
/* Call 472: the root by descriptor (-10004: the failfs root). */
long chroot_fd_call(int fd, u32 flags);
long access_call(const char *name, u32 mode);
long faccessat_call(int dirfd, const char *name, u32 mode);
long faccessat2_call(int dirfd, const char *name, u32 mode, u32 flags);
long chmod_call(const char *name, u32 mode);
long fchmodat_call(int dirfd, const char *name, u32 mode);
long fchmodat2_call(int dirfd, const char *name, u32 mode, u32 flags);
long fchmod_call(u32 fd, u32 mode);
long chown_call(const char *name, u32 user, u32 group);
long lchown_call(const char *name, u32 user, u32 group);
long fchownat_call(int dirfd, const char *name, u32 user, u32 group, u32 flags);
long fchown_call(u32 fd, u32 user, u32 group);
}
