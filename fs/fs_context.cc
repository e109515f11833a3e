/*
 * Mount contexts: creation for a new mount or a submount, the common
 * super-block flags and the "source" key, whole option texts, duplication
 * and release, and the message ring a context shares with its duplicates.
 */
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <stdarg.h>

namespace
{

// Builds a mount context, feeds it parameters and tears it down. Contexts other than duplicates
// come from fs_context_alloc, and the references it takes on the type, the credentials and, for a
// reconfigure, the root and its super block are given back by put_fs_context. Option text is cut
// into keys and values, wrapped in a parameter record and offered in turn to the common flags, the
// type's parser and the source handler, where -ENOPARAM means "not mine, ask the next". A handler
// that keeps a string nulls it in the record, so the later release frees nothing.
struct sb_flag_key {
	const char *key;
	u32 bit;
};

constexpr sb_flag_key sb_flags_set[] = {
    {"dirsync", SB_F_DIRSYNC}, {"lazytime", SB_F_LAZYTIME}, {"mand", SB_F_MANDLOCK},
    {"ro", SB_F_RDONLY},       {"sync", SB_F_SYNC},
};
constexpr sb_flag_key sb_flags_clear[] = {
    {"async", SB_F_SYNC},
    {"nolazytime", SB_F_LAZYTIME},
    {"nomand", SB_F_MANDLOCK},
    {"rw", SB_F_RDONLY},
};

/* The bit of key in table, or 0. */
template <size_t N>
u32 sb_flag_of(const sb_flag_key (&table)[N], const char *key)
{
	for (const sb_flag_key &f : table)
		if (strcmp(f.key, key) == 0)
			return f.bit;
	// 0 doubles as "not found", so a table entry must carry a non-zero bit or its key would look
	// unknown.
	return 0;
}

/* The common flags: 0 when the key is one of them, else -ENOPARAM. */
int parse_sb_flag(fs_context *fc, const char *key)
{
	if (u32 bit = sb_flag_of(sb_flags_set, key)) {
		fc->sb_flags |= bit;
		fc->sb_flags_mask |= bit;
		return 0;
	}
	if (u32 bit = sb_flag_of(sb_flags_clear, key)) {
		fc->sb_flags &= ~bit;
		// The mask records that the option was named, whichever way it went: "ro" then "rw" leaves
		// SB_F_RDONLY clear in sb_flags but set in the mask.
		fc->sb_flags_mask |= bit;
		return 0;
	}
	return -ENOPARAM;
}

/* Frees the string value a parameter record still owns. */
void param_release(fs_parameter *param)
{
	// The string is null here if a handler took it over, and kfree accepts null.
	if (param->type == FS_VALUE_STRING)
		kfree(param->string);
	param->string = nullptr;
}

// Cuts in place and moves *text past the comma, or to null after the last token. "a," gives "a",
// then an empty token, then null.
char *split_at_comma(char **text)
{
	char *token = *text;
	if (!token)
		return nullptr;
	char *comma = strchr(token, ',');
	if (comma) {
		*comma = '\0';
		*text = comma + 1;
	} else {
		*text = nullptr;
	}
	return token;
}

// Drops one context's share of the ring. A slot without its need_free bit holds static text or
// nothing and must not reach kfree.
void log_put(fs_context_log *log)
{
	if (!log || !atomic_dec_and_test(&log->usage))
		return;
	for (unsigned i = 0; i < FS_CONTEXT_LOG_SLOTS; i++)
		if (log->need_free & (1u << i))
			kfree(log->buffer[i]);
	kfree(log);
}

constexpr char log_lost_text[] = "OOM: Can't store error string";

} // namespace

// Reads reference for a submount or a reconfigure; a new mount passes null. Failure comes back as
// an error pointer, not as null.
fs_context *fs_context_alloc(fs_type *type, dentry *reference, u32 sb_flags, u32 sb_flags_mask,
			     int purpose)
{
	// Zeroed memory lets put_fs_context run on a half-built context: root, ops, source, the ring
	// and need_free all start out empty.
	auto *fc = static_cast<fs_context *>(kzalloc(sizeof(fs_context), GFP_KERNEL_ACCOUNT));
	if (!fc)
		return error_ptr<fs_context>(-ENOMEM);
	fc->purpose = u8(purpose);
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fs_type_get(type);
	fc->type = type;
	fc->cred = get_cred(current_cred());
	fc->log.prefix = type->name;
	mutex_init_generic(&fc->config_lock);
	if (purpose == FS_CONTEXT_SUBMOUNT) {
		fc->user_ns = reference->sb->user_ns;
	} else if (purpose == FS_CONTEXT_RECONFIGURE) {
		// This active reference and the dentry reference below are a pair, both given back through
		// fc->root in put_fs_context.
		atomic_inc(&reference->sb->active);
		fc->user_ns = reference->sb->user_ns;
		fc->root = dentry_get(reference);
	} else {
		fc->user_ns = fc->cred->user_ns;
	}
	int err = type->context_init(fc);
	if (err < 0) {
		// need_free is still false, so the type's free callback is not run. A context_init that
		// fails has to release its own allocations.
		put_fs_context(fc);
		return error_ptr<fs_context>(err);
	}
	fc->need_free = true;
	return fc;
}

fs_context *fs_context_new_for_mount(fs_type *type, u32 sb_flags)
{
	return fs_context_alloc(type, nullptr, sb_flags, 0, FS_CONTEXT_NEW_MOUNT);
}

fs_context *fs_context_for_submount(fs_type *type, dentry *reference)
{
	return fs_context_alloc(type, reference, 0, 0, FS_CONTEXT_SUBMOUNT);
}

// Copies the whole structure, then repairs it: pointers the source owns are cleared and counted
// objects gain a reference for the copy.
fs_context *vfs_dup_fs_context(fs_context *src)
{
	if (!src->ops->dup)
		return error_ptr<fs_context>(-EOPNOTSUPP);
	auto *fc = static_cast<fs_context *>(kmalloc(sizeof(*src), GFP_KERNEL_ACCOUNT));
	if (!fc)
		return error_ptr<fs_context>(-ENOMEM);
	memcpy(fc, src, sizeof(*src));
	// The bytes copied from the source include its lock state, so the copy needs a lock
	// initialised afresh.
	mutex_init_generic(&fc->config_lock);
	// These are cleared before the dup callback can fail; otherwise putting the copy would free
	// memory the source still uses.
	fc->fs_private = nullptr;
	fc->sb_info = nullptr;
	fc->source = nullptr;
	fc->security = nullptr;
	fs_type_get(fc->type);
	get_cred(fc->cred);
	/* A copied root is the copy's own, or both releases would drop it. */
	if (fc->root) {
		dentry_get(fc->root);
		atomic_inc(&fc->root->sb->active);
	}
	if (fc->log.log)
		atomic_inc(&fc->log.log->usage);
	// need_free was copied too, so when this fails the type's free callback can run on the copy
	// and must cope with a null fs_private.
	int err = fc->ops->dup(fc, src);
	if (err < 0) {
		put_fs_context(fc);
		return error_ptr<fs_context>(err);
	}
	return fc;
}

fs_context *fs_context_new_for_reconfigure(dentry *root, u32 sb_flags, u32 sb_flags_mask)
{
	if (root->sb->flags & SB_F_KERNEL_MOUNT)
		return error_ptr<fs_context>(-EINVAL);
	return fs_context_alloc(const_cast<fs_type *>(root->sb->type), root, sb_flags,
				sb_flags_mask, FS_CONTEXT_RECONFIGURE);
}

// For a caller that already holds the super block's umount lock. With root null, a later
// put_fs_context skips its own super-block release.
void fs_context_drop_locked_root(fs_context *fc)
{
	super_block *sb = fc->root->sb;
	dput(fc->root);
	fc->root = nullptr;
	deactivate_locked_super(sb);
}

void put_fs_context(fs_context *fc)
{
	if (fc->root) {
		// The super block is remembered first because fc->root is cleared before the active
		// reference, which keeps it in use, is dropped.
		super_block *sb = fc->root->sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	cred_ref_drop(fc->cred);
	log_put(fc->log.log);
	fs_type_put(fc->type);
	kfree(fc->source);
	kfree(fc);
}

// Strips the context after a reconfigure but keeps root, type, credentials and ring, so the same
// descriptor can start another round.
void fs_context_clean(fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	// Without this reset, a put before the next context_init would run the free callback a second
	// time.
	fc->need_free = false;
	fc->fs_private = nullptr;
	fc->sb_info = nullptr;
	fc->sb_flags = 0;
	kfree(fc->source);
	fc->source = nullptr;
	fc->exclusive = false;
	fc->purpose = FS_CONTEXT_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int fs_context_log_create(fs_context *fc)
{
	auto *log = static_cast<fs_context_log *>(kzalloc(sizeof(fs_context_log), GFP_KERNEL));
	if (!log)
		return -ENOMEM;
	atomic_set(&log->usage, 1);
	log->owner = fc->type->owner;
	fc->log.log = log;
	return 0;
}

// Removes the oldest message and hands it to the caller, who must kfree it just when *allocated is
// true. Returns null on an empty ring.
char *fs_context_log_take(fs_context_log *log, bool *allocated)
{
	*allocated = false;
	if (log->head == log->tail)
		return nullptr;
	unsigned slot = log->tail % FS_CONTEXT_LOG_SLOTS;
	char *text = log->buffer[slot];
	*allocated = log->need_free & (1u << slot);
	log->buffer[slot] = nullptr;
	log->need_free &= u8(~(1u << slot));
	log->tail++;
	return text;
}

void logfc(fs_context_log *log, const char *prefix, char level, const char *fmt, ...)
{
	const char *sep = prefix ? ": " : "";
	if (!prefix)
		prefix = "";
	va_list args;
	va_start(args, fmt);
	if (!log) {
		// Without a ring the message goes to the kernel log, cut to 255 characters.
		char text[256];
		vsnprintf(text, sizeof(text), fmt, args);
		va_end(args);
		switch (level) {
		case 'w':
			pr_warn("%s%s%s\n", prefix, sep, text);
			break;
		case 'e':
			pr_err("%s%s%s\n", prefix, sep, text);
			break;
		case 'i':
			pr_info("%s%s%s\n", prefix, sep, text);
			break;
		default:
			pr_notice("%s%s%s\n", prefix, sep, text);
			break;
		}
		return;
	}
	va_list again;
	// The measuring pass below uses up args, so the writing pass needs its own copy.
	va_copy(again, args);
	int head = snprintf(nullptr, 0, "%c %s%s", level, prefix, sep);
	int body = vsnprintf(nullptr, 0, fmt, args);
	va_end(args);
	// The 2 extra bytes hold the newline and the terminator. "w testfs: " is 10 and "message 1" is
	// 9, so 21 bytes are allocated, with the newline at index 19.
	auto *text = static_cast<char *>(kmalloc(size_t(head + body + 2), GFP_KERNEL));
	if (text) {
		snprintf(text, size_t(head + 1), "%c %s%s", level, prefix, sep);
		vsnprintf(text + head, size_t(body + 1), fmt, again);
		text[head + body] = '\n';
		text[head + body + 1] = '\0';
	}
	va_end(again);
	// The difference is taken modulo 256, so head 3 and tail 251 still count as 8 waiting
	// messages. A full ring gives up its oldest.
	if (u8(log->head - log->tail) == FS_CONTEXT_LOG_SLOTS) {
		unsigned oldest = log->tail % FS_CONTEXT_LOG_SLOTS;
		if (log->need_free & (1u << oldest))
			kfree(log->buffer[oldest]);
		log->buffer[oldest] = nullptr;
		log->need_free &= u8(~(1u << oldest));
		log->tail++;
	}
	unsigned slot = log->head % FS_CONTEXT_LOG_SLOTS;
	if (text) {
		log->buffer[slot] = text;
		log->need_free |= u8(1u << slot);
	} else {
		// A failed allocation still fills a slot, so the reader learns that a message was lost.
		log->buffer[slot] = const_cast<char *>(log_lost_text);
		log->need_free &= u8(~(1u << slot));
	}
	log->head++;
}

int fs_context_parse_source(fs_context *fc, fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (param->type != FS_VALUE_STRING) {
		fc_error(fc, "Non-string source");
		return -EINVAL;
	}
	if (fc->source) {
		fc_error(fc, "Multiple sources");
		return -EINVAL;
	}
	// Ownership moves to the context; the null keeps the caller from freeing the string.
	fc->source = param->string;
	param->string = nullptr;
	return 0;
}

// The type's parser runs before the source handler, so a type can treat "source" in its own way.
// Common flags match on the key alone.
int fs_context_parse_param(fs_context *fc, fs_parameter *param)
{
	if (!param->key) {
		fc_error(fc, "Unnamed parameter\n");
		return -EINVAL;
	}
	int ret = parse_sb_flag(fc, param->key);
	if (ret != -ENOPARAM)
		return ret;
	if (fc->ops->parse_option) {
		ret = fc->ops->parse_option(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	ret = fs_context_parse_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	fc_error(fc, "%s: Unknown parameter '%s'", fc->type->name, param->key);
	return -EINVAL;
}

// A null value makes a flag, while an empty one stays a string of size 0.
int vfs_parse_fs_qstr(fs_context *fc, const char *key, const char *value, size_t len)
{
	fs_parameter param = {
	    .key = key, .type = FS_VALUE_FLAG, .string = nullptr, .size = 0, .dirfd = 0};
	if (value) {
		param.string = kstrndup(value, len, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = FS_VALUE_STRING;
		param.size = u32(len);
	}
	int ret = fs_context_parse_param(fc, &param);
	param_release(&param);
	return ret;
}

int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value)
{
	return vfs_parse_fs_qstr(fc, key, value, value ? strlen(value) : 0);
}

// Writes into data while splitting. The first failure ends the walk, and options before it stay
// applied.
int vfs_parse_monolithic_sep(fs_context *fc, void *data, fs_option_separator sep)
{
	char *text = static_cast<char *>(data);
	if (!text)
		return 0;
	while (char *token = sep(&text)) {
		if (!*token || *token == '=')
			continue;
		char *eq = strchr(token, '=');
		int ret;
		if (eq) {
			*eq = '\0';
			ret = vfs_parse_fs_qstr(fc, token, eq + 1, strlen(eq + 1));
		} else {
			ret = vfs_parse_fs_qstr(fc, token, nullptr, 0);
		}
		if (ret < 0)
			return ret;
	}
	return 0;
}

int generic_parse_monolithic(fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, split_at_comma);
}

int fs_context_parse_monolithic(fs_context *fc, void *data)
{
	if (fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}
