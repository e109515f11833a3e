/*
 * The mount-parameter parser: a file system describes the options it
 * takes in a constant table; its parse_option callback hands each
 * parameter to __fs_parse, which finds the entry, checks and converts the
 * value, and returns the entry's option number.
 */
#pragma once

#include <norva/fs_context.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct fs_param_entry;
struct fs_param_result;

typedef int (*fs_param_checker)(fs_log_record *log, const fs_param_entry *entry,
				fs_parameter *param, fs_param_result *result);

/* Entry flags. */
#define FS_PARAM_NEGATABLE  0x2u
#define FS_PARAM_EMPTY_OK   0x4u
#define FS_PARAM_DEPRECATED 0x8u

/* One option of a table; the table ends with an entry without a name. */
struct fs_param_entry {
	const char *name;
	fs_param_checker type;
	u8 opt;
	u16 flags;
	const void *data;
};

struct fs_param_result {
	bool negated;
	union {
		bool boolean;
		s32 int_32;
		u32 uint_32;
		u64 uint_64;
		kuid_t uid;
		kgid_t gid;
	};
};

/* A name-to-value table for lookup_constant, ended by a null name. */
struct constant_name {
	const char *name;
	int value;
};

extern "C" {
[[nodiscard]] int __fs_parse(fs_log_record *log, const fs_param_entry *table, fs_parameter *param,
			     fs_param_result *result);
int lookup_constant(const constant_name *table, const char *name, int not_found);
[[nodiscard]] int fs_param_bad_value_report(fs_log_record *log, fs_parameter *param);
/* A path-valued parameter resolved into *out (referenced); a block device when want_bdev. */
[[nodiscard]] int fs_param_lookup_path(fs_context *fc, fs_parameter *param, bool want_bdev,
				       unsigned flags, struct path *out);

[[nodiscard]] int fs_param_is_u32(fs_log_record *, const fs_param_entry *, fs_parameter *,
				  fs_param_result *);
[[nodiscard]] int fs_param_is_s32(fs_log_record *, const fs_param_entry *, fs_parameter *,
				  fs_param_result *);
[[nodiscard]] int fs_param_is_u64(fs_log_record *, const fs_param_entry *, fs_parameter *,
				  fs_param_result *);
[[nodiscard]] int fs_param_is_fd(fs_log_record *, const fs_param_entry *, fs_parameter *,
				 fs_param_result *);
[[nodiscard]] int fs_param_is_uid(fs_log_record *, const fs_param_entry *, fs_parameter *,
				  fs_param_result *);
[[nodiscard]] int fs_param_is_gid(fs_log_record *, const fs_param_entry *, fs_parameter *,
				  fs_param_result *);
[[nodiscard]] int fs_param_is_string(fs_log_record *, const fs_param_entry *, fs_parameter *,
				     fs_param_result *);
[[nodiscard]] int fs_param_is_file_or_string(fs_log_record *, const fs_param_entry *,
					     fs_parameter *, fs_param_result *);
[[nodiscard]] int fs_param_is_bool(fs_log_record *, const fs_param_entry *, fs_parameter *,
				   fs_param_result *);
[[nodiscard]] int fs_param_is_enum(fs_log_record *, const fs_param_entry *, fs_parameter *,
				   fs_param_result *);
[[nodiscard]] int fs_param_accept_any(fs_log_record *, const fs_param_entry *, fs_parameter *,
				      fs_param_result *);
}

/* A context's parse: its log record and its type's table. */
[[nodiscard]] static inline int fs_parse(fs_context *fc, const fs_param_entry *table,
					 fs_parameter *param, fs_param_result *result)
{
	return __fs_parse(&fc->log, table, param, result);
}
