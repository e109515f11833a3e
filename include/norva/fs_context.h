/*
 * Mount contexts: everything needed to make a new mount of a file-system
 * type, or to change a mounted super block's settings, gathered before the
 * work is done: the type, the proposed flags, the source, the file
 * system's own parsed options, the caller's credentials and a small ring
 * of messages for the caller.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/mutex.h>
#include <norva/types.h>

struct cred;
struct dentry;
struct file;
struct fs_context;
struct fs_type;
struct module;
struct pathname;
struct user_namespace;

/* What a context is for. */
#define FS_CONTEXT_NEW_MOUNT   0
#define FS_CONTEXT_SUBMOUNT    1
#define FS_CONTEXT_RECONFIGURE 2

/* Its phase; the configuration calls drive the transitions. */
#define FS_CONTEXT_CREATE_PARAMS   0
#define FS_CONTEXT_CREATING        1
#define FS_CONTEXT_AWAITING_MOUNT  2
#define FS_CONTEXT_AWAITING_RECONF 3
#define FS_CONTEXT_RECONF_PARAMS   4
#define FS_CONTEXT_RECONFIGURING   5
#define FS_CONTEXT_FAILED          6

/* The super-block flag of trees user space may not mount or reconfigure. */
#define SB_F_KERNEL_MOUNT 0x80000000u
#define SB_F_MANDLOCK     0x40u

/* Value types of a parameter record. */
#define FS_VALUE_NONE   0
#define FS_VALUE_FLAG   1
#define FS_VALUE_STRING 2
#define FS_VALUE_BLOB   3
#define FS_VALUE_PATH   4
#define FS_VALUE_FILE   5

/* One parameter: a key and its value. */
struct fs_parameter {
	const char *key;
	u8 type;
	union {
		char *string;
		void *blob;
		pathname *name;
		file *file;
	};
	u32 size;
	s32 dirfd;
};

/* The message ring of a context handed to user space, shared by its duplicates. */
#define FS_CONTEXT_LOG_SLOTS 8
struct fs_context_log {
	atomic_t usage;
	u8 head;
	u8 tail;
	u8 need_free;
	module *owner;
	char *buffer[FS_CONTEXT_LOG_SLOTS];
};

/* What the parser and its checkers log through: a prefix and the ring, or none. */
struct fs_log_record {
	const char *prefix;
	fs_context_log *log;
};

struct fs_context_callbacks {
	void (*free)(fs_context *fc);
	int (*dup)(fs_context *fc, fs_context *src);
	int (*parse_option)(fs_context *fc, fs_parameter *param);
	int (*parse_monolithic)(fs_context *fc, void *data);
	int (*get_tree)(fs_context *fc);
	int (*reconfigure)(fs_context *fc);
};

struct fs_context {
	const fs_context_callbacks *ops;
	mutex config_lock;
	fs_type *type;
	void *fs_private;
	void *sb_key;
	dentry *root;
	user_namespace *user_ns;
	void *net_ns;
	const cred *cred;
	fs_log_record log;
	char *source;
	void *security;
	void *sb_info;
	u32 sb_flags;
	u32 sb_flags_mask;
	u32 sb_iflags;
	u8 purpose;
	u8 phase;
	bool need_free : 1;
	bool global : 1;
	bool old_interface : 1;
	bool exclusive : 1;
};

/* Splits off the next token of an option text; null when none is left. */
typedef char *(*fs_option_separator)(char **text);

extern "C" {
[[nodiscard]] fs_context *fs_context_alloc(fs_type *type, dentry *reference, u32 sb_flags,
					   u32 sb_flags_mask, int purpose);
[[nodiscard]] fs_context *fs_context_new_for_mount(fs_type *type, u32 sb_flags);
[[nodiscard]] fs_context *fs_context_for_submount(fs_type *type, dentry *reference);
/* -EINVAL, without allocating, for a tree user space may not reconfigure. */
[[nodiscard]] fs_context *fs_context_new_for_reconfigure(dentry *root, u32 sb_flags,
							 u32 sb_flags_mask);
[[nodiscard]] fs_context *vfs_dup_fs_context(fs_context *src);
/* Drops the root and the active reference while the umount lock is held for writing. */
void fs_context_drop_locked_root(fs_context *fc);
void put_fs_context(fs_context *fc);
void fs_context_clean(fs_context *fc);

/* Gives the context a message ring: 0 or -ENOMEM. */
[[nodiscard]] int fs_context_log_create(fs_context *fc);
/* Takes the oldest message off the ring, or null; *allocated says whether to free it. */
char *fs_context_log_take(fs_context_log *log, bool *allocated);

[[nodiscard]] int fs_context_parse_param(fs_context *fc, fs_parameter *param);
/* A key with a value of len bytes, or a flag when value is null. */
[[nodiscard]] int vfs_parse_fs_qstr(fs_context *fc, const char *key, const char *value, size_t len);
[[nodiscard]] int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value);
[[nodiscard]] int fs_context_parse_source(fs_context *fc, fs_parameter *param);
[[nodiscard]] int vfs_parse_monolithic_sep(fs_context *fc, void *data, fs_option_separator sep);
[[nodiscard]] int generic_parse_monolithic(fs_context *fc, void *data);
[[nodiscard]] int fs_context_parse_monolithic(fs_context *fc, void *data);

__printf(4, 5) void logfc(fs_context_log *log, const char *prefix, char level, const char *fmt,
			  ...);
}

/* Messages of a context: without a prefix, or (the parser's) with its log prefix. */
#define fc_error(fc, fmt, ...)    logfc((fc)->log.log, nullptr, 'e', fmt, ##__VA_ARGS__)
#define fc_warn(fc, fmt, ...)     logfc((fc)->log.log, nullptr, 'w', fmt, ##__VA_ARGS__)
#define fc_info(fc, fmt, ...)     logfc((fc)->log.log, nullptr, 'i', fmt, ##__VA_ARGS__)
#define fs_log_error(p, fmt, ...) logfc((p)->log, (p)->prefix, 'e', fmt, ##__VA_ARGS__)
#define fs_log_warn(p, fmt, ...)  logfc((p)->log, (p)->prefix, 'w', fmt, ##__VA_ARGS__)
