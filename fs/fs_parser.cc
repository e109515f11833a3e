/*
 * The mount-parameter parser: entry lookup with "no" negation and the
 * value checkers, each of which ends a rejection with one message.
 */
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fs_parser.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/kstrtox.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/string.h>

namespace
{

// Turns one mount parameter, a key with a typed value, into a result by means of the caller's
// table. __fs_parse picks the entry for the key, resolves a "no" prefix and hands the value to the
// entry's checker if it has one; success returns the entry's option number, failure a negative
// error. Most checkers take strings and lean on string_value_check for the type and empty-value
// rules. fs_param_lookup_path stands apart: it works without a table and resolves a string or path
// value to a path.
constexpr constant_name bool_names[] = {
    {"0", false},   {"1", true},   {"false", false}, {"no", false},
    {"true", true}, {"yes", true}, {nullptr, 0},
};

/* The largest descriptor number a parameter may name. */
constexpr u32 FS_PARAM_FD_MAX = 0x7fffffffu;

// One name may have two entries, a flag (null type) and one that takes a value; the entry whose
// kind suits the parameter wins. If there is only the other kind, the first of that name is
// returned, so the caller can tell a wrong value from an unknown key. A null name ends the table.
const fs_param_entry *entry_lookup(const fs_param_entry *table, const char *name, bool want_flag)
{
	const fs_param_entry *fallback = nullptr;
	for (const fs_param_entry *p = table; p->name; p++) {
		if (strcmp(p->name, name) != 0)
			continue;
		if ((p->type == nullptr) == want_flag)
			return p;
		if (!fallback)
			fallback = p;
	}
	return fallback;
}

const fs_param_entry *negation_lookup(const fs_param_entry *table, const char *key)
{
	// Something must follow the prefix, so a bare "no" negates nothing. For "noacl" the names are
	// compared with "acl".
	if (key[0] != 'n' || key[1] != 'o' || !key[2])
		return nullptr;
	for (const fs_param_entry *p = table; p->name; p++)
		if ((p->flags & FS_PARAM_NEGATABLE) && strcmp(p->name, key + 2) == 0)
			return p;
	return nullptr;
}

/* A string value that may be empty only with the entry's consent: 1 empty, 0 not, or the report. */
int string_value_check(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param)
{
	if (param->type != FS_VALUE_STRING)
		return fs_param_bad_value_report(log, param);
	if (!*param->string)
		return (entry->flags & FS_PARAM_EMPTY_OK) ? 1
							  : fs_param_bad_value_report(log, param);
	return 0;
}

/* The unsigned value of a string in base (0 automatic): 0 or the report. */
int u32_value(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param, unsigned base,
	      u32 *out)
{
	*out = 0;
	int empty = string_value_check(log, entry, param);
	// An allowed empty string counts as success, and *out keeps the zero stored above.
	if (empty != 0)
		return empty < 0 ? empty : 0;
	if (kstrtouint(param->string, base, out) < 0)
		return fs_param_bad_value_report(log, param);
	return 0;
}

} // namespace

int lookup_constant(const constant_name *table, const char *name, int not_found)
{
	for (const constant_name *c = table; c->name; c++)
		if (strcmp(c->name, name) == 0)
			return c->value;
	return not_found;
}

// The result is the same error for any value, so a checker can log and fail in a single return
// statement.
int fs_param_bad_value_report(fs_log_record *log, fs_parameter *param)
{
	fs_log_error(log, "Bad value for '%s'", param->key);
	return -EINVAL;
}

int __fs_parse(fs_log_record *log, const fs_param_entry *table, fs_parameter *param,
	       fs_param_result *result)
{
	*result = {};
	bool want_flag = param->type == FS_VALUE_FLAG;
	const fs_param_entry *p = entry_lookup(table, param->key, want_flag);
	// The whole key is tried first, so a flag entry that is itself named "nodev" wins over the
	// negation of "dev". An entry that wants a value does not stand in the way of a negation.
	if (want_flag && (!p || p->type)) {
		if (const fs_param_entry *neg = negation_lookup(table, param->key)) {
			p = neg;
			result->negated = true;
		}
	}
	// Nothing is logged here: the separate code lets the caller tell an unknown key from a bad
	// value.
	if (!p)
		return -ENOPARAM;
	if (p->flags & FS_PARAM_DEPRECATED)
		fs_log_warn(log, "Deprecated parameter '%s'", param->key);
	if (!p->type) {
		if (param->type != FS_VALUE_FLAG) {
			fs_log_error(log, "Unexpected value for '%s'", param->key);
			return -EINVAL;
		}
		// A flag carries no value, so its presence means true, or false when it was reached
		// through "no".
		result->boolean = !result->negated;
	} else {
		// A flag can get here when its name has only a value entry; checkers built on
		// string_value_check then reject it by its type.
		int ret = p->type(log, p, param, result);
		if (ret < 0)
			return ret;
	}
	return p->opt;
}

int fs_param_is_u32(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		    fs_param_result *result)
{
	// The data field holds the base itself, not an address: with 8 stored there, "755" gives 493,
	// and null means automatic detection.
	auto base = unsigned(reinterpret_cast<uintptr_t>(entry->data));
	return u32_value(log, entry, param, base, &result->uint_32);
}

int fs_param_is_s32(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		    fs_param_result *result)
{
	int empty = string_value_check(log, entry, param);
	// An allowed empty string leaves the number at the zero that __fs_parse put in the result.
	if (empty != 0)
		return empty < 0 ? empty : 0;
	if (kstrtoint(param->string, 0, &result->int_32) < 0)
		return fs_param_bad_value_report(log, param);
	return 0;
}

int fs_param_is_u64(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		    fs_param_result *result)
{
	int empty = string_value_check(log, entry, param);
	if (empty != 0)
		return empty < 0 ? empty : 0;
	if (kstrtoull(param->string, 0, &result->uint_64) < 0)
		return fs_param_bad_value_report(log, param);
	return 0;
}

int fs_param_is_fd(fs_log_record *log, const fs_param_entry *, fs_parameter *param,
		   fs_param_result *result)
{
	u32 fd;
	if (param->type == FS_VALUE_STRING) {
		// An empty string is refused here whatever the entry's flags say, as the entry is not
		// consulted.
		if (!*param->string || kstrtouint(param->string, 0, &fd) < 0)
			return fs_param_bad_value_report(log, param);
	} else if (param->type == FS_VALUE_FILE) {
		// A negative descriptor turns into a large unsigned number, -1 into 0xffffffff, and so
		// fails the limit below.
		fd = u32(param->dirfd);
	} else {
		return fs_param_bad_value_report(log, param);
	}
	if (fd > FS_PARAM_FD_MAX)
		return fs_param_bad_value_report(log, param);
	result->uint_32 = fd;
	return 0;
}

int fs_param_is_uid(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		    fs_param_result *result)
{
	u32 id;
	int ret = u32_value(log, entry, param, 0, &id);
	if (ret < 0)
		return ret;
	// The number is read as an id of the calling task's user namespace; one with no mapping there
	// yields an invalid kuid and is refused.
	kuid_t uid = make_kuid(current_cred()->user_ns, id);
	if (!uid_valid(uid)) {
		fs_log_error(log, "Invalid uid '%s'", param->string);
		return -EINVAL;
	}
	result->uid = uid;
	return 0;
}

int fs_param_is_gid(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		    fs_param_result *result)
{
	u32 id;
	int ret = u32_value(log, entry, param, 0, &id);
	if (ret < 0)
		return ret;
	kgid_t gid = make_kgid(current_cred()->user_ns, id);
	if (!gid_valid(gid)) {
		fs_log_error(log, "Invalid gid '%s'", param->string);
		return -EINVAL;
	}
	result->gid = gid;
	return 0;
}

int fs_param_is_string(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		       fs_param_result *)
{
	// The result is left alone: the text stays in the parameter, and an allowed empty string (1)
	// is folded into success.
	int ret = string_value_check(log, entry, param);
	return ret < 0 ? ret : 0;
}

int fs_param_is_file_or_string(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
			       fs_param_result *result)
{
	if (param->type != FS_VALUE_FILE)
		return fs_param_is_string(log, entry, param, result);
	if (u32(param->dirfd) > FS_PARAM_FD_MAX)
		return fs_param_bad_value_report(log, param);
	// Only a file value stores a number; after a string the caller has to look at the parameter
	// itself.
	result->uint_32 = u32(param->dirfd);
	return 0;
}

int fs_param_is_bool(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		     fs_param_result *result)
{
	int empty = string_value_check(log, entry, param);
	if (empty != 0)
		return empty < 0 ? empty : 0;
	// The marker -1 cannot clash with a table value, as those are 0 and 1. The comparison is
	// exact, so "Yes" is rejected.
	int b = lookup_constant(bool_names, param->string, -1);
	if (b < 0)
		return fs_param_bad_value_report(log, param);
	result->boolean = b;
	return 0;
}

int fs_param_is_enum(fs_log_record *log, const fs_param_entry *entry, fs_parameter *param,
		     fs_param_result *result)
{
	int empty = string_value_check(log, entry, param);
	if (empty != 0)
		return empty < 0 ? empty : 0;
	// The entry's data must point to a table that ends with a null name; if a name occurs twice,
	// the first one counts.
	for (auto *c = static_cast<const constant_name *>(entry->data); c->name; c++)
		if (strcmp(c->name, param->string) == 0) {
			result->uint_32 = u32(c->value);
			return 0;
		}
	return fs_param_bad_value_report(log, param);
}

int fs_param_accept_any(fs_log_record *, const fs_param_entry *, fs_parameter *, fs_param_result *)
{
	return 0;
}

int fs_param_lookup_path(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned flags,
			 path *out)
{
	pathname *name;
	int dirfd = WALK_AT_CWD;
	switch (param->type) {
	case FS_VALUE_STRING:
		name = pathname_from_kernel(param->string);
		if (is_error_ptr(name))
			return ptr_error(name);
		break;
	case FS_VALUE_PATH:
		// This name is borrowed from the parameter, whereas the string case creates one that has
		// to be put before returning.
		name = param->name;
		dirfd = param->dirfd;
		break;
	default:
		fc_error(fc, "%s: not usable as path", param->key);
		return -EINVAL;
	}
	int err = path_lookup_by_name(dirfd, name, flags, out, nullptr);
	if (err) {
		fc_error(fc, "%s: Lookup failure for '%s'", param->key, name->chars);
	} else if (want_bdev && !mode_is_blk(out->dentry->d_inode->mode)) {
		// The lookup succeeded, so its reference is dropped here, and the path is cleared so that
		// the caller has nothing left to put.
		path_put(out);
		*out = {};
		fc_error(fc, "%s: Non-blockdev passed as '%s'", param->key, name->chars);
		err = -ENOTBLK;
	}
	// The name is released only now because both messages above print it.
	if (param->type == FS_VALUE_STRING)
		pathname_put(name);
	return err;
}
