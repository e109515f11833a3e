/*
 * File handles: a file named by a few 32-bit words its file system wrote
 * plus a type code. The file systems' export operations encode and decode
 * them; the helpers here check what a file system can do, encode for a
 * dentry or an inode, decode back into an acceptable dentry and reconnect
 * disconnected directories to the root on the way.
 */
#pragma once

#include <norva/types.h>

struct dentry;
struct file;
struct inode;
struct path;
struct super_block;
struct vfsmount;
struct handle_decode_ctx;

/*
 * Type codes: the 32-bit inode number and generation (with the parent's),
 * the 64-bit inode number and generation, and "the buffer is too small".
 */
#define FILEID_INO32_GEN        1
#define FILEID_INO32_GEN_PARENT 2
#define FILEID_INO64_GEN        0x81
#define FILEID_INVALID          255
/* The largest type a file system may give; the bits above are the callers' flags. */
constexpr u32 FH_TYPE_MAX = 0xffff;

/* Encoding and decoding requests. */
constexpr unsigned FH_REQ_CONNECTABLE = 0x1; /* the parent can be found again */
constexpr unsigned FH_REQ_ID_ONLY = 0x2;     /* need not be decodable */
constexpr unsigned FH_REQ_DIR_ONLY = 0x4;    /* anything but a directory is -ENOTDIR */

/* The room for one name found during reconnection (255 bytes and the NUL). */
constexpr int FH_NAME_ROOM = 256;

/* The export operations of a file system, in slot order; an empty slot: not supported. */
struct exportfs_ops {
	/* Words written and *len set to their count; FILEID_INVALID with the needed *len. */
	int (*encode_fh)(inode *i, u32 *words, int *len, inode *parent);
	dentry *(*fh_to_dentry)(super_block *sb, const u32 *words, int len, int type);
	dentry *(*fh_to_parent)(super_block *sb, const u32 *words, int len, int type);
	int (*get_name)(dentry *parent, char *name, dentry *child);
	dentry *(*get_parent)(dentry *child);
	/* Decides who may decode handles of this file system: 0 or an error. */
	int (*permission)(handle_decode_ctx *ctx, unsigned open_flags);
	/* Opens a decoded path: the file or an error pointer. */
	file *(*open)(const path *p, unsigned open_flags);
};

/* What call 346 decodes against: the anchor and the checks its caller must pass. */
constexpr unsigned HANDLE_CHECK_PERMS = 0x1;   /* decoded objects must have mapped ids */
constexpr unsigned HANDLE_CHECK_SUBTREE = 0x2; /* ... and lie beneath the anchor */
struct handle_decode_ctx {
	path *root;
	unsigned checks;
	unsigned fh_flags; /* FH_REQ_* of the decode */
};

/* Whether a decoded dentry will do for the caller. */
typedef bool (*fh_acceptable_fn)(void *context, dentry *d);

extern "C" {
[[nodiscard]] int exportfs_encode_inode_fh(inode *i, u32 *words, int *len, inode *parent,
					   unsigned flags);
[[nodiscard]] int exportfs_encode_dentry(dentry *d, u32 *words, int *len, unsigned flags);
/* A referenced dentry, none, or an error pointer. */
dentry *exportfs_decode_handle(vfsmount *mnt, const u32 *words, int len, int type, unsigned flags,
			       fh_acceptable_fn acceptable, void *context);
/* The same without flags; none and every error but -ENOMEM become -ESTALE. */
dentry *exportfs_decode_fh(vfsmount *mnt, const u32 *words, int len, int type,
			   fh_acceptable_fn acceptable, void *context);
[[nodiscard]] int exportfs_child_name(vfsmount *mnt, dentry *dir, char *name, dentry *child);
/* The child's name in dir found by reading the directory. */
[[nodiscard]] int exportfs_scan_name(const path *dir, char *name, dentry *child);
/* The acceptance test of call 346 (context: its handle_decode_ctx). */
bool handle_dentry_acceptable(void *context, dentry *d);
long name_to_handle_at_call(int dirfd, const char *name, void *handle, void *mnt_id,
			    unsigned flags);
long open_by_handle_at_call(int mount_fd, void *handle, unsigned open_flags);
/* Makes a disconnected directory and its ancestors connected to the root again. */
[[nodiscard]] int exportfs_reconnect(vfsmount *mnt, dentry *target);
}
