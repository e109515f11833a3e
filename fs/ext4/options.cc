/*
 * ext4 mount options: the parameter table, parsing one parameter into a
 * mount context, the consistency check, applying a context to the volume,
 * the defaults taken from the super block, the option string the super
 * block stores, and the option listings (the mount table shows what
 * differs from the defaults, the status form shows everything).
 */
#include "ext4.h"

#include <norva/bitmap.h>
#include <norva/blkdev.h>
#include <norva/dcache.h>
#include <norva/mount.h>
#include <norva/errno.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/namei.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/uidgid.h>

namespace
{

// fs_parse hands these ids back through the table, so aliases share one id: grpid and bsdgroups
// both give P_GRPID, and names that are accepted but do nothing share P_REMOVED. The first id is
// 0, which is why ext4_parse_one treats only negative results as errors. The u8 base matches
// option_row.param.
enum : u8 {
	P_BSDDF,
	P_MINIXDF,
	P_GRPID,
	P_NOGRPID,
	P_RESGID,
	P_RESUID,
	P_SB,
	P_ERRORS,
	P_NOUID32,
	P_DEBUG,
	P_REMOVED,
	P_USER_XATTR,
	P_ACL,
	P_NORECOVERY,
	P_COMMIT,
	P_MIN_BATCH_TIME,
	P_MAX_BATCH_TIME,
	P_JOURNAL_DEV,
	P_JOURNAL_PATH,
	P_JOURNAL_CHECKSUM,
	P_NOJOURNAL_CHECKSUM,
	P_JOURNAL_ASYNC_COMMIT,
	P_ABORT,
	P_DATA,
	P_DATA_ERR,
	P_USRJQUOTA,
	P_GRPJQUOTA,
	P_JQFMT,
	P_GRPQUOTA,
	P_QUOTA,
	P_NOQUOTA,
	P_PRJQUOTA,
	P_BARRIER,
	P_NOBARRIER,
	P_DAX,
	P_STRIPE,
	P_DELALLOC,
	P_NODELALLOC,
	P_WARN_ON_ERROR,
	P_NOWARN_ON_ERROR,
	P_WANT_EXTRA_ISIZE,
	P_BLOCK_VALIDITY,
	P_NOBLOCK_VALIDITY,
	P_INODE_READAHEAD_BLKS,
	P_JOURNAL_IOPRIO,
	P_AUTO_DA_ALLOC,
	P_NOAUTO_DA_ALLOC,
	P_DIOREAD_NOLOCK,
	P_NODIOREAD_NOLOCK,
	P_DISCARD,
	P_NODISCARD,
	P_INIT_ITABLE,
	P_NOINIT_ITABLE,
	P_MAX_DIR_SIZE_KB,
	P_TEST_DUMMY_ENCRYPTION,
	P_INLINECRYPT,
	P_NOMBCACHE,
	P_NO_PREFETCH_BLOCK_BITMAPS,
	P_MB_OPTIMIZE_SCAN,
};

// The numbers are the mount_opt bits themselves, so the parsed result goes straight into
// replace_bits under EXT4_OPT_ERRORS_MASK. The data table works the same way with
// EXT4_OPT_DATA_MASK.
constexpr constant_name errors_values[] = {
    {"continue", EXT4_OPT_ERRORS_CONT},
    {"panic", EXT4_OPT_ERRORS_PANIC},
    {"remount-ro", EXT4_OPT_ERRORS_RO},
    {nullptr, 0},
};
constexpr constant_name data_values[] = {
    {"journal", EXT4_OPT_JOURNAL_DATA},
    {"ordered", EXT4_OPT_ORDERED_DATA},
    {"writeback", EXT4_OPT_WRITEBACK_DATA},
    {nullptr, 0},
};
// Plain 1 and 0 here, not option bits; ext4_parse_one turns them into EXT4_OPT_DATA_ERR_ABORT set
// or clear.
constexpr constant_name data_err_values[] = {
    {"abort", 1},
    {"ignore", 0},
    {nullptr, 0},
};
// These numbers are not stored anywhere: the jqfmt row is UNSUPPORTED, so parsing returns before
// it looks at the result.
constexpr constant_name jqfmt_values[] = {
    {"vfsold", 1},
    {"vfsv0", 2},
    {"vfsv1", 4},
    {nullptr, 0},
};
constexpr constant_name dax_values[] = {
    {"always", 1},
    {"inode", 2},
    {"never", 3},
    {nullptr, 0},
};

// A null type marks an option written without a value. flag_name_of depends on that to tell a bare
// name from a form that takes a number or a string. An option with both forms, such as barrier and
// barrier=0, needs two entries with the same name and id.
#define FLAG(name, id)                        \
	{                                     \
		name, nullptr, id, 0, nullptr \
	}
#define U32(name, id)                                 \
	{                                             \
		name, fs_param_is_u32, id, 0, nullptr \
	}
#define ENUM(name, id, table)                        \
	{                                            \
		name, fs_param_is_enum, id, 0, table \
	}

} // namespace

/* The options of the three types, in the order the matcher tries them. */
extern "C" const fs_param_entry ext4_param_specs[] = {
    FLAG("bsddf", P_BSDDF),
    FLAG("minixdf", P_MINIXDF),
    FLAG("grpid", P_GRPID),
    FLAG("bsdgroups", P_GRPID),
    FLAG("nogrpid", P_NOGRPID),
    FLAG("sysvgroups", P_NOGRPID),
    {"resgid", fs_param_is_gid, P_RESGID, 0, nullptr},
    {"resuid", fs_param_is_uid, P_RESUID, 0, nullptr},
    U32("sb", P_SB),
    ENUM("errors", P_ERRORS, errors_values),
    FLAG("nouid32", P_NOUID32),
    FLAG("debug", P_DEBUG),
    FLAG("oldalloc", P_REMOVED),
    FLAG("orlov", P_REMOVED),
    FLAG("user_xattr", P_USER_XATTR),
    FLAG("acl", P_ACL),
    FLAG("norecovery", P_NORECOVERY),
    FLAG("noload", P_NORECOVERY),
    FLAG("bh", P_REMOVED),
    FLAG("nobh", P_REMOVED),
    U32("commit", P_COMMIT),
    U32("min_batch_time", P_MIN_BATCH_TIME),
    U32("max_batch_time", P_MAX_BATCH_TIME),
    U32("journal_dev", P_JOURNAL_DEV),
    {"journal_path", fs_param_is_string, P_JOURNAL_PATH, 0, nullptr},
    FLAG("journal_checksum", P_JOURNAL_CHECKSUM),
    FLAG("nojournal_checksum", P_NOJOURNAL_CHECKSUM),
    FLAG("journal_async_commit", P_JOURNAL_ASYNC_COMMIT),
    FLAG("abort", P_ABORT),
    ENUM("data", P_DATA, data_values),
    ENUM("data_err", P_DATA_ERR, data_err_values),
    {"usrjquota", fs_param_is_string, P_USRJQUOTA, FS_PARAM_EMPTY_OK, nullptr},
    {"grpjquota", fs_param_is_string, P_GRPJQUOTA, FS_PARAM_EMPTY_OK, nullptr},
    ENUM("jqfmt", P_JQFMT, jqfmt_values),
    FLAG("grpquota", P_GRPQUOTA),
    FLAG("quota", P_QUOTA),
    FLAG("noquota", P_NOQUOTA),
    FLAG("usrquota", P_QUOTA),
    FLAG("prjquota", P_PRJQUOTA),
    FLAG("barrier", P_BARRIER),
    U32("barrier", P_BARRIER),
    FLAG("nobarrier", P_NOBARRIER),
    FLAG("i_version", P_REMOVED),
    FLAG("dax", P_DAX),
    ENUM("dax", P_DAX, dax_values),
    U32("stripe", P_STRIPE),
    FLAG("delalloc", P_DELALLOC),
    FLAG("nodelalloc", P_NODELALLOC),
    FLAG("warn_on_error", P_WARN_ON_ERROR),
    FLAG("nowarn_on_error", P_NOWARN_ON_ERROR),
    U32("debug_want_extra_isize", P_WANT_EXTRA_ISIZE),
    FLAG("mblk_io_submit", P_REMOVED),
    FLAG("nomblk_io_submit", P_REMOVED),
    FLAG("block_validity", P_BLOCK_VALIDITY),
    FLAG("noblock_validity", P_NOBLOCK_VALIDITY),
    U32("inode_readahead_blks", P_INODE_READAHEAD_BLKS),
    U32("journal_ioprio", P_JOURNAL_IOPRIO),
    U32("auto_da_alloc", P_AUTO_DA_ALLOC),
    FLAG("auto_da_alloc", P_AUTO_DA_ALLOC),
    FLAG("noauto_da_alloc", P_NOAUTO_DA_ALLOC),
    FLAG("dioread_nolock", P_DIOREAD_NOLOCK),
    FLAG("nodioread_nolock", P_NODIOREAD_NOLOCK),
    FLAG("dioread_lock", P_NODIOREAD_NOLOCK),
    FLAG("discard", P_DISCARD),
    FLAG("nodiscard", P_NODISCARD),
    U32("init_itable", P_INIT_ITABLE),
    FLAG("init_itable", P_INIT_ITABLE),
    FLAG("noinit_itable", P_NOINIT_ITABLE),
    U32("max_dir_size_kb", P_MAX_DIR_SIZE_KB),
    FLAG("test_dummy_encryption", P_TEST_DUMMY_ENCRYPTION),
    {"test_dummy_encryption", fs_param_is_string, P_TEST_DUMMY_ENCRYPTION, 0, nullptr},
    FLAG("inlinecrypt", P_INLINECRYPT),
    FLAG("nombcache", P_NOMBCACHE),
    FLAG("no_mbcache", P_NOMBCACHE),
    FLAG("prefetch_block_bitmaps", P_REMOVED),
    FLAG("no_prefetch_block_bitmaps", P_NO_PREFETCH_BLOCK_BITMAPS),
    {"mb_optimize_scan", fs_param_is_s32, P_MB_OPTIMIZE_SCAN, 0, nullptr},
    {"check", fs_param_is_string, P_REMOVED, 0, nullptr},
    FLAG("nocheck", P_REMOVED),
    FLAG("reservation", P_REMOVED),
    FLAG("noreservation", P_REMOVED),
    U32("journal", P_REMOVED),
    {nullptr, nullptr, 0, 0, nullptr},
};
// The count is 82 options plus the null terminator that ends the walk in flag_name_of. Adding or
// removing an entry means changing this number as well.
static_assert(sizeof(ext4_param_specs) / sizeof(ext4_param_specs[0]) == 82 + 1);

#undef FLAG
#undef U32
#undef ENUM

namespace
{

/* One option that sets or clears bits of an option word, or that some types refuse. */
struct option_row {
	// At most one row may exist per id, because row_of stops at the first match.
	u8 param;
	// Zero when the row exists just to carry refusal flags, as for commit or journal_dev, whose
	// values the switch in ext4_parse_one stores.
	u32 bits;
	// SET or CLEAR gives the meaning of the bare name. A row with neither is skipped by the
	// listing and cannot reach set_bits.
	u32 flags;
};

constexpr u32 SET = EXT4_ROW_SET, CLEAR = EXT4_ROW_CLEAR, EXPLICIT = EXT4_ROW_EXPLICIT,
	      NO_EXT2 = EXT4_ROW_NO_EXT2, NO_EXT3 = EXT4_ROW_NO_EXT3,
	      UNSUPPORTED = EXT4_ROW_UNSUPPORTED, WORD2 = EXT4_ROW_WORD2;

// Row order is also the order in which the listing prints these options. Opposite names share a
// bit in two rows, one SET and one CLEAR, so that the listing can name either state:
// EXT4_OPT_MINIX_DF prints as minixdf when set and as bsddf when clear.
constexpr option_row option_rows[] = {
    {P_MINIXDF, EXT4_OPT_MINIX_DF, SET},
    {P_BSDDF, EXT4_OPT_MINIX_DF, CLEAR},
    {P_GRPID, EXT4_OPT_GRPID, SET},
    {P_NOGRPID, EXT4_OPT_GRPID, CLEAR},
    {P_BLOCK_VALIDITY, EXT4_OPT_BLOCK_VALIDITY, SET},
    {P_NOBLOCK_VALIDITY, EXT4_OPT_BLOCK_VALIDITY, CLEAR},
    {P_DIOREAD_NOLOCK, EXT4_OPT_DIOREAD_NOLOCK, SET | NO_EXT2 | NO_EXT3},
    {P_NODIOREAD_NOLOCK, EXT4_OPT_DIOREAD_NOLOCK, CLEAR | NO_EXT2 | NO_EXT3},
    {P_DISCARD, EXT4_OPT_DISCARD, SET},
    {P_NODISCARD, EXT4_OPT_DISCARD, CLEAR},
    {P_DELALLOC, EXT4_OPT_DELALLOC, SET | EXPLICIT | NO_EXT2 | NO_EXT3},
    {P_NODELALLOC, EXT4_OPT_DELALLOC, CLEAR | NO_EXT2 | NO_EXT3},
    {P_WARN_ON_ERROR, EXT4_OPT_WARN_ON_ERROR, SET},
    {P_NOWARN_ON_ERROR, EXT4_OPT_WARN_ON_ERROR, CLEAR},
    {P_COMMIT, 0, NO_EXT2},
    {P_JOURNAL_CHECKSUM, EXT4_OPT_JOURNAL_CHECKSUM, SET | EXPLICIT | NO_EXT2 | NO_EXT3},
    {P_NOJOURNAL_CHECKSUM, EXT4_OPT_JOURNAL_CHECKSUM, CLEAR | NO_EXT2 | NO_EXT3},
    {P_JOURNAL_ASYNC_COMMIT, EXT4_OPT_JOURNAL_ASYNC | EXT4_OPT_JOURNAL_CHECKSUM,
     SET | EXPLICIT | NO_EXT2 | NO_EXT3},
    {P_NORECOVERY, EXT4_OPT_NORECOVERY, SET | NO_EXT2},
    {P_DATA_ERR, EXT4_OPT_DATA_ERR_ABORT, NO_EXT2},
    {P_BARRIER, EXT4_OPT_BARRIER, SET},
    {P_NOBARRIER, EXT4_OPT_BARRIER, CLEAR},
    {P_NOAUTO_DA_ALLOC, EXT4_OPT_NO_AUTO_DA_ALLOC, SET},
    {P_AUTO_DA_ALLOC, EXT4_OPT_NO_AUTO_DA_ALLOC, CLEAR},
    {P_NOINIT_ITABLE, EXT4_OPT_INIT_ITABLE, CLEAR},
    {P_JOURNAL_DEV, 0, NO_EXT2},
    {P_JOURNAL_PATH, 0, NO_EXT2},
    {P_JOURNAL_IOPRIO, 0, NO_EXT2},
    {P_DATA, 0, NO_EXT2},
    {P_USER_XATTR, EXT4_OPT_XATTR_USER, SET},
    {P_ACL, EXT4_OPT_POSIX_ACL, SET},
    {P_NOUID32, EXT4_OPT_NO_UID32, SET},
    {P_DEBUG, EXT4_OPT_DEBUG, SET},
    {P_QUOTA, 0x000C0000u, SET | UNSUPPORTED},
    {P_GRPQUOTA, 0x00140000u, SET | UNSUPPORTED},
    {P_PRJQUOTA, 0x00240000u, SET | UNSUPPORTED},
    {P_NOQUOTA, EXT4_OPT_QUOTA_MASK, CLEAR | UNSUPPORTED},
    {P_USRJQUOTA, 0, UNSUPPORTED},
    {P_GRPJQUOTA, 0, UNSUPPORTED},
    {P_JQFMT, 0, UNSUPPORTED},
    {P_NOMBCACHE, EXT4_OPT_NO_MBCACHE, SET},
    {P_NO_PREFETCH_BLOCK_BITMAPS, EXT4_OPT_NO_PREFETCH_BMAP, SET},
    {P_ABORT, EXT4_OPT2_ABORT, SET | WORD2},
};

const option_row *row_of(u8 param)
{
	// Options such as sb, resgid or stripe have no row, so callers must be ready for a null
	// result.
	for (const option_row &r : option_rows)
		if (r.param == param)
			return &r;
	return nullptr;
}

/* The first flag-kind name of an option: the one the listings print. */
const char *flag_name_of(u8 param)
{
	// Table order decides which alias is shown: grpid stands before bsdgroups, so the listing
	// prints grpid. Moving entries around changes the mount table text.
	for (const fs_param_entry *p = ext4_param_specs; p->name; p++)
		if (p->opt == param && !p->type)
			return p->name;
	return "?";
}

// The mask remembers that an option was given and the value remembers what was asked, so "turned
// off" differs from "not mentioned". The last mention wins: discard followed by nodiscard leaves
// the bit in mask1 but not in value1, and applying the context then clears it on the volume.
void set_bits(ext4_mount_context *ctx, const option_row *r, bool on)
{
	if (r->flags & WORD2) {
		ctx->mask2 |= r->bits;
		ctx->value2 = on ? ctx->value2 | r->bits : ctx->value2 & ~r->bits;
	} else {
		ctx->mask1 |= r->bits;
		ctx->value1 = on ? ctx->value1 | r->bits : ctx->value1 & ~r->bits;
	}
}

// For fields of the first word that hold one choice out of several. The whole field is cleared
// before the new value goes in; otherwise data=journal followed by data=ordered would leave both
// modes set. The value must lie inside the mask, since ext4_apply_options ORs value1 in as it is.
void replace_bits(ext4_mount_context *ctx, u32 mask, u32 value)
{
	ctx->mask1 |= mask;
	ctx->value1 = (ctx->value1 & ~mask) | value;
}

bool is_power_of_2(u32 n)
{
	// Zero is excluded explicitly, because the bit test alone would accept it. 16 & 15 is 0 and
	// passes; 12 & 11 is 8 and fails.
	return n && !(n & (n - 1));
}

} // namespace

extern "C" {

// Records one parameter in the context and does not touch the volume. The id from the table picks
// a row, whose flags are noted first; the switch then handles options with a value or a rule of
// their own, and what is left falls through to the generic bit handling at the end. Returns 0 or a
// negative errno; several options are only logged and still return 0.
int ext4_parse_one(fs_context *fc, ext4_mount_context *ctx, fs_parameter *param)
{
	fs_param_result result = {};
	int opt = fs_parse(fc, ext4_param_specs, param, &result);
	if (opt < 0)
		return opt;
	const option_row *row = row_of(u8(opt));
	if (row) {
		// The file system type is not known here, so the ext2 and ext3 refusals are collected and
		// judged later by ext4_check_options.
		ctx->row_flags |= row->flags;
		// The second word keeps a mark that the option was asked for by name, which the plain bit
		// cannot show because the defaults may set it too. journal_async_commit also carries the
		// checksum bit, so it marks the checksum as explicit.
		if (row->flags & EXPLICIT) {
			if (row->bits & EXT4_OPT_DELALLOC)
				ctx->mask2 |= EXT4_OPT2_EXPLICIT_DELALLOC,
				    ctx->value2 |= EXT4_OPT2_EXPLICIT_DELALLOC;
			if (row->bits & EXT4_OPT_JOURNAL_CHECKSUM)
				ctx->mask2 |= EXT4_OPT2_EXPLICIT_JOURNAL_CSUM,
				    ctx->value2 |= EXT4_OPT2_EXPLICIT_JOURNAL_CSUM;
		}
		// Quota options are logged and accepted, so a mount that names them goes on without them.
		// Returning here keeps their bits out of mask1 and value1.
		if (row->flags & UNSUPPORTED) {
			__ext4_msg(nullptr, KERN_ERR, "%s option not supported", param->key);
			return 0;
		}
	}
	switch (opt) {
	case P_RESGID:
		// The context holds plain numbers as seen from the initial user namespace, the form in
		// which the listing prints them.
		ctx->resgid = from_kgid(&init_user_ns, result.gid);
		ctx->given |= EXT4_GIVEN_RESGID;
		return 0;
	case P_RESUID:
		ctx->resuid = from_kuid(&init_user_ns, result.uid);
		ctx->given |= EXT4_GIVEN_RESUID;
		return 0;
	case P_SB:
		// On a remount the location of the super block is already settled, so the option is
		// skipped with a warning. The journal options below fail in the same situation.
		if (ctx->reconfigure) {
			__ext4_msg(nullptr, KERN_WARNING, "Ignoring %s option on remount", "sb");
			return 0;
		}
		ctx->sb_block = result.uint_32;
		ctx->given |= EXT4_GIVEN_SB_BLOCK;
		return 0;
	case P_REMOVED:
		// Many names share this id, so the message has to take the name from the parameter.
		__ext4_msg(nullptr, KERN_WARNING, "Ignoring removed %s option", param->key);
		return 0;
	case P_COMMIT: {
		u32 v = result.uint_32;
		// commit=0 asks for the default of 5 seconds. The interval is kept in milliseconds, and
		// the upper limit makes the multiplication fit a signed 32-bit number: 2147483 * 1000 is
		// 2147483000, below 2147483647.
		if (v == 0)
			v = 5;
		if (v > 2147483u) {
			__ext4_msg(nullptr, KERN_ERR,
				   "Invalid commit interval %d, must be smaller than %d", int(v),
				   2147483);
			return -EINVAL;
		}
		ctx->commit_interval = v * 1000;
		ctx->given |= EXT4_GIVEN_COMMIT_INTERVAL;
		return 0;
	}
	case P_MIN_BATCH_TIME:
		ctx->min_batch_time = result.uint_32;
		ctx->given |= EXT4_GIVEN_MIN_BATCH_TIME;
		return 0;
	case P_MAX_BATCH_TIME:
		ctx->max_batch_time = result.uint_32;
		ctx->given |= EXT4_GIVEN_MAX_BATCH_TIME;
		return 0;
	case P_JOURNAL_DEV:
		if (ctx->reconfigure) {
			__ext4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
			return -EINVAL;
		}
		ctx->journal_dev = result.uint_32;
		ctx->given |= EXT4_GIVEN_JOURNAL_DEV;
		return 0;
	case P_JOURNAL_PATH: {
		if (ctx->reconfigure) {
			__ext4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
			return -EINVAL;
		}
		struct path p = {};
		// Success leaves a reference in p, which path_put drops below.
		if (fs_param_lookup_path(fc, param, true, WALK_FOLLOW, &p) < 0) {
			__ext4_msg(nullptr, KERN_ERR, "error: could not find journal device path");
			return -EINVAL;
		}
		// The device number must be read before path_put, because the reference held by p is what
		// keeps the dentry and its inode alive.
		u32 dev = p.dentry->d_inode->rdev;
		path_put(&p);
		/* The 32-bit encoding the super block uses for device numbers. */
		u32 major = dev >> 20, minor = dev & 0xFFFFF;
		// The low 8 bits of the minor stay at the bottom, the major starts at bit 8, and the rest
		// of the minor moves above it. For major 259, minor 300: 44 | 66304 | 1048576 = 1114924.
		// The result takes the same field as a number given with journal_dev.
		ctx->journal_dev = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
		ctx->given |= EXT4_GIVEN_JOURNAL_DEV;
		return 0;
	}
	case P_TEST_DUMMY_ENCRYPTION:
		__ext4_msg(nullptr, KERN_WARNING, "test_dummy_encryption option not supported");
		return -EINVAL;
	// Unlike test_dummy_encryption and dax, which fail the mount, this one is logged and ignored.
	case P_INLINECRYPT:
		__ext4_msg(nullptr, KERN_ERR, "inline encryption not supported");
		return 0;
	case P_DAX:
		__ext4_msg(nullptr, KERN_INFO, "dax option not supported");
		return -EINVAL;
	case P_STRIPE:
		ctx->stripe = result.uint_32;
		ctx->given |= EXT4_GIVEN_STRIPE;
		return 0;
	case P_WANT_EXTRA_ISIZE:
		// The size must be even and at least 4. The upper bound depends on the inode size of the
		// volume and is checked in ext4_check_options.
		if ((result.uint_32 & 1) || result.uint_32 < 4) {
			__ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d",
				   int(result.uint_32));
			return -EINVAL;
		}
		ctx->want_extra_isize = result.uint_32;
		ctx->given |= EXT4_GIVEN_WANT_EXTRA_ISIZE;
		return 0;
	case P_INODE_READAHEAD_BLKS: {
		u32 v = result.uint_32;
		// Zero is allowed. The largest accepted value is 2^30; 2^31 is a power of two as well, so
		// it takes the second test to reject it.
		if (v && (!is_power_of_2(v) || v > (1u << 30))) {
			__ext4_msg(
			    nullptr, KERN_ERR,
			    "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller "
			    "than 2^31");
			return -EINVAL;
		}
		ctx->inode_readahead_blks = v;
		ctx->given |= EXT4_GIVEN_INODE_READAHEAD;
		return 0;
	}
	// The level is packed below the class: journal_ioprio=3 gives (2 << 13) | 3 = 16387.
	case P_JOURNAL_IOPRIO:
		if (result.uint_32 > 7) {
			__ext4_msg(nullptr, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
			return -EINVAL;
		}
		/* Best-effort class (2) with that level. */
		ctx->journal_ioprio = (2u << 13) | result.uint_32;
		ctx->given |= EXT4_GIVEN_JOURNAL_IOPRIO;
		return 0;
	// Handled here and not by a row because the number is a multiplier, not an on/off switch. The
	// bare name means 10, and init_itable=0 still sets the option bit, with a multiplier of 0.
	// Turning it off is the job of noinit_itable.
	case P_INIT_ITABLE:
		replace_bits(ctx, EXT4_OPT_INIT_ITABLE, EXT4_OPT_INIT_ITABLE);
		ctx->li_wait_mult = param->type == FS_VALUE_FLAG ? 10 : result.uint_32;
		ctx->given |= EXT4_GIVEN_LI_WAIT_MULT;
		return 0;
	case P_MAX_DIR_SIZE_KB:
		ctx->max_dir_size_kb = result.uint_32;
		ctx->given |= EXT4_GIVEN_MAX_DIR_SIZE_KB;
		return 0;
	case P_MB_OPTIMIZE_SCAN:
		// The value is parsed as signed, so -1 arrives here and is refused like any other number
		// besides 0 and 1.
		if (result.int_32 != 0 && result.int_32 != 1) {
			__ext4_msg(nullptr, KERN_WARNING,
				   "mb_optimize_scan should be set to 0 or 1.");
			return -EINVAL;
		}
		ctx->mask2 |= EXT4_OPT2_MB_OPTIMIZE_SCAN;
		if (result.int_32)
			ctx->value2 |= EXT4_OPT2_MB_OPTIMIZE_SCAN;
		else
			ctx->value2 &= ~EXT4_OPT2_MB_OPTIMIZE_SCAN;
		ctx->given |= EXT4_GIVEN_MB_OPTIMIZE_SCAN;
		return 0;
	case P_ERRORS:
		replace_bits(ctx, EXT4_OPT_ERRORS_MASK, result.uint_32);
		return 0;
	case P_DATA:
		replace_bits(ctx, EXT4_OPT_DATA_MASK, result.uint_32);
		ctx->given |= EXT4_GIVEN_DATA;
		return 0;
	case P_DATA_ERR:
		replace_bits(ctx, EXT4_OPT_DATA_ERR_ABORT,
			     result.uint_32 ? EXT4_OPT_DATA_ERR_ABORT : 0);
		return 0;
	}
	// Catches a table id that has neither a case above nor a row with a direction, for example a
	// newly added option that was wired up only halfway.
	if (!row || !(row->flags & (SET | CLEAR))) {
		__ext4_msg(nullptr, KERN_WARNING, "buggy handling of option %s", param->key);
		return -EINVAL;
	}
	/* A number sets when non-zero; the "clear" rows invert that. */
	bool on = param->type == FS_VALUE_FLAG ? true : result.uint_32 != 0;
	// auto_da_alloc=0 gives on = false, which flips to true and sets EXT4_OPT_NO_AUTO_DA_ALLOC.
	// barrier=0 belongs to a SET row, stays false and clears its bit.
	if (row->flags & CLEAR)
		on = !on;
	set_bits(ctx, row, on);
	return 0;
}

// Judges the whole context once parsing is done, and must run before ext4_apply_options, which
// checks nothing itself. Besides refusing, it may drop options from the context that make no sense
// without a journal. A null sb skips the remount rules, and an inode_size of 0 skips the size
// rule.
int ext4_check_options(ext4_mount_context *ctx, super_block *sb, const char *type, u32 inode_size)
{
	if (!strcmp(type, "ext2") && (ctx->row_flags & NO_EXT2)) {
		__ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext2");
		return -EINVAL;
	}
	if (!strcmp(type, "ext3") && (ctx->row_flags & NO_EXT3)) {
		__ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext3");
		return -EINVAL;
	}
	// The extra part must fit behind the 128-byte base inode: with 256-byte inodes 128 passes and
	// 130 is refused.
	if ((ctx->given & EXT4_GIVEN_WANT_EXTRA_ISIZE) && inode_size &&
	    ctx->want_extra_isize > inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
		__ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d",
			   int(ctx->want_extra_isize));
		return -EINVAL;
	}
	// The rest compares the request with a volume that is already running, so it applies to
	// remounts alone.
	if (!ctx->reconfigure || !sb)
		return 0;
	ext4_fs_info *s = EXT4_SB(sb);
	if (ctx->given & EXT4_GIVEN_DATA) {
		if (!s->journal) {
			__ext4_msg(nullptr, KERN_WARNING,
				   "Remounting file system with no journal so ignoring journalled "
				   "data option");
			// Mask and value must both be dropped. With the mask left in place, applying the
			// context would wipe the volume's current data mode bits.
			ctx->mask1 &= ~EXT4_OPT_DATA_MASK;
			ctx->value1 &= ~EXT4_OPT_DATA_MASK;
			ctx->given &= ~EXT4_GIVEN_DATA;
		} else if ((ctx->value1 & EXT4_OPT_DATA_MASK) !=
			   (s->mount_opt & EXT4_OPT_DATA_MASK)) {
			__ext4_msg(nullptr, KERN_ERR, "Cannot change data mode on remount");
			return -EINVAL;
		}
	}
	// Bit in the mask but not in the value means the option was given to turn delayed allocation
	// off. That is refused only if the volume has it on at the moment.
	if ((ctx->mask1 & EXT4_OPT_DELALLOC) && !(ctx->value1 & EXT4_OPT_DELALLOC) &&
	    (s->mount_opt & EXT4_OPT_DELALLOC)) {
		__ext4_msg(nullptr, KERN_ERR, "can't disable delalloc during remount");
		return -EINVAL;
	}
	// data_err=ignore does not set the value bit, so it passes through here without a message.
	if ((ctx->value1 & EXT4_OPT_DATA_ERR_ABORT) && !s->journal) {
		__ext4_msg(nullptr, KERN_WARNING,
			   "Remounting fs w/o journal so ignoring data_err option");
		ctx->mask1 &= ~EXT4_OPT_DATA_ERR_ABORT;
		ctx->value1 &= ~EXT4_OPT_DATA_ERR_ABORT;
	}
	return 0;
}

// Copies a parsed and checked context onto the volume. sb_block and journal_ioprio are not
// transferred here; they stay in the context.
void ext4_apply_options(ext4_mount_context *ctx, ext4_fs_info *s)
{
	// Bits outside the mask keep their state. With mount_opt 1010, mask 0110 and value 0100 in
	// binary, the result is 1100.
	s->mount_opt = (s->mount_opt & ~ctx->mask1) | ctx->value1;
	s->mount_opt2 = (s->mount_opt2 & ~ctx->mask2) | ctx->value2;
	if (s->sb)
		s->sb->flags = (s->sb->flags & ~ctx->sb_mask) | (ctx->sb_value & ctx->sb_mask);
	// The given bits decide, not the values, so that an explicit zero such as stripe=0 replaces
	// the old setting while an option that was not mentioned leaves it alone.
	u32 g = ctx->given;
	if (g & EXT4_GIVEN_COMMIT_INTERVAL)
		s->commit_interval = ctx->commit_interval;
	if (g & EXT4_GIVEN_STRIPE)
		s->stripe = ctx->stripe;
	if (g & EXT4_GIVEN_MAX_BATCH_TIME)
		s->max_batch_time = ctx->max_batch_time;
	if (g & EXT4_GIVEN_MIN_BATCH_TIME)
		s->min_batch_time = ctx->min_batch_time;
	if (g & EXT4_GIVEN_WANT_EXTRA_ISIZE)
		s->want_extra_isize = ctx->want_extra_isize;
	if (g & EXT4_GIVEN_INODE_READAHEAD)
		s->inode_readahead_blks = ctx->inode_readahead_blks;
	if (g & EXT4_GIVEN_MAX_DIR_SIZE_KB)
		s->max_dir_size_kb = ctx->max_dir_size_kb;
	if (g & EXT4_GIVEN_JOURNAL_DEV)
		s->journal_dev = ctx->journal_dev;
	if (g & EXT4_GIVEN_LI_WAIT_MULT)
		s->li_wait_mult = ctx->li_wait_mult;
	if (g & EXT4_GIVEN_RESGID)
		s->resgid = ctx->resgid;
	if (g & EXT4_GIVEN_RESUID)
		s->resuid = ctx->resuid;
}

// Builds both option words from scratch, so whatever they held before is lost. It therefore has to
// run before any context is applied to the volume.
void ext4_set_default_options(ext4_fs_info *s, const char *type)
{
	const ext4_disk_super *es = s->es;
	u32 def = le32_to_cpu(es->default_mount_opts);
	u32 o = EXT4_OPT_INIT_ITABLE;
	if (def & 0x1)
		o |= EXT4_OPT_DEBUG;
	if (def & 0x2)
		o |= EXT4_OPT_GRPID;
	if (def & 0x10)
		o |= EXT4_OPT_NO_UID32;
	// Extended attributes and ACLs are on whatever the super block says.
	o |= EXT4_OPT_XATTR_USER | EXT4_OPT_POSIX_ACL;
	s->mount_opt2 = 0;
	if (ext4_has_compat(s, EXT4_COMPAT_FAST_COMMIT))
		s->mount_opt2 |= EXT4_OPT2_JOURNAL_FAST_COMMIT;
	if (ext4_has_metadata_csum(s))
		o |= EXT4_OPT_JOURNAL_CHECKSUM;
	// The two bits form one field, not two flags: 0x60 means writeback, not journal plus ordered.
	// Zero leaves no data mode set in the word.
	switch (def & 0x60) {
	case 0x20:
		o |= EXT4_OPT_JOURNAL_DATA;
		break;
	case 0x40:
		o |= EXT4_OPT_ORDERED_DATA;
		break;
	case 0x60:
		o |= EXT4_OPT_WRITEBACK_DATA;
		break;
	}
	// Anything other than 3 or 1, including 0 and unknown codes, ends up as remount read-only.
	switch (le16_to_cpu(es->errors)) {
	case 3:
		o |= EXT4_OPT_ERRORS_PANIC;
		break;
	case 1:
		o |= EXT4_OPT_ERRORS_CONT;
		break;
	default:
		o |= EXT4_OPT_ERRORS_RO;
		break;
	}
	o |= EXT4_OPT_BLOCK_VALIDITY;
	if (def & 0x400)
		o |= EXT4_OPT_DISCARD;
	// This bit has the opposite sense: barriers are on unless the super block sets it. The delayed
	// allocation bit below works the same way, and ext2 and ext3 start without delayed allocation
	// in any case.
	if (!(def & 0x100))
		o |= EXT4_OPT_BARRIER;
	if (strcmp(type, "ext3") && strcmp(type, "ext2") && !(def & 0x800))
		o |= EXT4_OPT_DELALLOC;
	o |= EXT4_OPT_DIOREAD_NOLOCK;
	s->mount_opt = o;
}

// Parses the option string stored in the super block through the same path as user options, in a
// context of its own, so that nothing reaches the volume unless the whole string is accepted. A
// string that fails to parse or check is logged and 0 is returned, leaving the volume's options as
// they were. Errors are returned for an unterminated string and for lack of memory.
int ext4_apply_sb_options(fs_context *fc, ext4_mount_context *caller, ext4_fs_info *s,
			  const char *type)
{
	const u8 *raw = s->es->mount_opts;
	if (!raw[0])
		return 0;
	// The string functions and the %s below need a terminator inside the fixed-size field.
	if (!memchr(raw, 0, sizeof(s->es->mount_opts)))
		return -E2BIG;
	auto *ctx =
	    static_cast<ext4_mount_context *>(kzalloc(sizeof(ext4_mount_context), GFP_KERNEL));
	char *text = static_cast<char *>(kmalloc(sizeof(s->es->mount_opts), GFP_KERNEL));
	// kfree accepts null, so one exit covers either allocation failing.
	if (!ctx || !text) {
		kfree(ctx);
		kfree(text);
		return -ENOMEM;
	}
	// The loop cuts the text apart by writing zeros into it, so it works on a copy. The super
	// block buffer stays unchanged and can still be printed whole in the failure message.
	memcpy(text, raw, sizeof(s->es->mount_opts));
	int err = 0;
	// "data=ordered,,discard" yields a string parameter with key data and value ordered, an empty
	// piece that is skipped, and the flag discard. next is set before the continue, so skipping a
	// piece still advances.
	for (char *piece = text, *next; piece && !err; piece = next) {
		next = strchr(piece, ',');
		if (next)
			*next++ = 0;
		// A piece that begins with '=' has no key and is passed over just like an empty one.
		if (!*piece || *piece == '=')
			continue;
		fs_parameter param = {};
		param.key = piece;
		char *eq = strchr(piece, '=');
		if (eq) {
			*eq = 0;
			param.type = FS_VALUE_STRING;
			param.string = eq + 1;
			param.size = u32(strlen(eq + 1));
		} else {
			param.type = FS_VALUE_FLAG;
		}
		err = ext4_parse_one(fc, ctx, &param);
	}
	// The null sb keeps the remount rules out; the type and inode size rules still apply.
	if (!err)
		err = ext4_check_options(ctx, nullptr, type, s->inode_size);
	if (err) {
		__ext4_msg(s->sb, KERN_WARNING, "failed to parse options in superblock: %s",
			   reinterpret_cast<const char *>(raw));
	} else {
		// This context is freed below, so the journal settings are handed to the caller's context.
		// For the I/O priority that is the only way out, because ext4_apply_options does not copy
		// it.
		if (ctx->given & EXT4_GIVEN_JOURNAL_DEV) {
			caller->journal_dev = ctx->journal_dev;
			caller->given |= EXT4_GIVEN_JOURNAL_DEV;
		}
		if (ctx->given & EXT4_GIVEN_JOURNAL_IOPRIO) {
			caller->journal_ioprio = ctx->journal_ioprio;
			caller->given |= EXT4_GIVEN_JOURNAL_IOPRIO;
		}
		ext4_apply_options(ctx, s);
	}
	kfree(text);
	kfree(ctx);
	return 0;
}

// Writes the separator before each item, so the text starts with one. The short form ends up as a
// comma list to be appended to other mount flags; the full form puts one option on a line.
void ext4_show_mount_options(seq_file *m, super_block *sb, bool all)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const ext4_disk_super *es = s->es;
	char sep = all ? '\n' : ',';
	if (s->sb_block != 1)
		seq_printf(m, "%csb=%llu", sep, (unsigned long long)s->sb_block);
	for (const option_row &r : option_rows) {
		if (!(r.flags & (SET | CLEAR)))
			continue;
		u32 word = (r.flags & WORD2) ? s->mount_opt2 : s->mount_opt;
		u32 defaults = (r.flags & WORD2) ? s->def_mount_opt2 : s->def_mount_opt;
		// The defaults saved in the volume are the reference, not the bits in the super block.
		if (!all && (word & r.bits) == (defaults & r.bits))
			continue;
		// A SET row needs all its bits: with just the checksum bit on, journal_checksum is printed
		// and journal_async_commit is not. A CLEAR row needs none of them. If delalloc was on by
		// default and is now off, both of its rows differ but only nodelalloc holds and is
		// printed.
		bool holds = (r.flags & SET) ? (word & r.bits) == r.bits : !(word & r.bits);
		if (holds)
			seq_printf(m, "%c%s", sep, flag_name_of(r.param));
	}
	// The ids are stored as 16-bit halves: low 0x86A0 and high 0x0001 give 100000.
	u32 def_uid = le16_to_cpu(es->def_resuid) | (u32(le16_to_cpu(es->def_resuid_hi)) << 16);
	u32 def_gid = le16_to_cpu(es->def_resgid) | (u32(le16_to_cpu(es->def_resgid_hi)) << 16);
	// A non-zero stored default is shown even when unchanged, and a reserved uid of 0 is shown if
	// the stored one is not 0.
	if (all || s->resuid || def_uid)
		seq_printf(m, "%cresuid=%u", sep, s->resuid);
	if (all || s->resgid || def_gid)
		seq_printf(m, "%cresgid=%u", sep, s->resgid);
	// Compared with the code on disk and not with def_mount_opt. A volume with code 0 runs as
	// remount-ro by default and still lists it, because 0 is not 2.
	u32 on_disk = le16_to_cpu(es->errors);
	u32 errors = s->mount_opt & EXT4_OPT_ERRORS_MASK;
	if (errors == EXT4_OPT_ERRORS_RO && (all || on_disk != 2))
		seq_printf(m, "%cerrors=remount-ro", sep);
	if (errors == EXT4_OPT_ERRORS_CONT && (all || on_disk != 1))
		seq_printf(m, "%cerrors=continue", sep);
	if (errors == EXT4_OPT_ERRORS_PANIC && (all || on_disk != 3))
		seq_printf(m, "%cerrors=panic", sep);
	// Kept in milliseconds, shown in seconds: the default of 5000 would read commit=5.
	if (all || s->commit_interval != 5000)
		seq_printf(m, "%ccommit=%lu", sep, (unsigned long)(s->commit_interval / 1000));
	if (all || s->min_batch_time != 0)
		seq_printf(m, "%cmin_batch_time=%u", sep, s->min_batch_time);
	if (all || s->max_batch_time != 15000)
		seq_printf(m, "%cmax_batch_time=%u", sep, s->max_batch_time);
	if (all)
		seq_printf(m, "%ci_version", sep);
	if (all || s->stripe)
		seq_printf(m, "%cstripe=%lu", sep, (unsigned long)s->stripe);
	// With no mode bit set, nothing is printed even in the full form.
	u32 mode = s->mount_opt & EXT4_OPT_DATA_MASK;
	if (all || mode != (s->def_mount_opt & EXT4_OPT_DATA_MASK)) {
		if (mode == EXT4_OPT_JOURNAL_DATA)
			seq_printf(m, "%cdata=journal", sep);
		else if (mode == EXT4_OPT_ORDERED_DATA)
			seq_printf(m, "%cdata=ordered", sep);
		else if (mode == EXT4_OPT_WRITEBACK_DATA)
			seq_printf(m, "%cdata=writeback", sep);
	}
	if (all || s->inode_readahead_blks != 32)
		seq_printf(m, "%cinode_readahead_blks=%u", sep, s->inode_readahead_blks);
	// Shown only while the feature is on; the off state is covered by the noinit_itable row.
	if ((s->mount_opt & EXT4_OPT_INIT_ITABLE) && (all || s->li_wait_mult != 10))
		seq_printf(m, "%cinit_itable=%u", sep, s->li_wait_mult);
	if (all || s->max_dir_size_kb)
		seq_printf(m, "%cmax_dir_size_kb=%u", sep, s->max_dir_size_kb);
	if (s->mount_opt & EXT4_OPT_DATA_ERR_ABORT)
		seq_printf(m, "%cdata_err=abort", sep);
	// The expected setting follows the volume size: off below 16 groups, on from 16 up. Only a
	// departure from that is printed, in both forms.
	bool scan = s->mount_opt2 & EXT4_OPT2_MB_OPTIMIZE_SCAN;
	if (scan && s->groups_count < 16)
		seq_printf(m, "%cmb_optimize_scan=1", sep);
	else if (!scan && s->groups_count >= 16)
		seq_printf(m, "%cmb_optimize_scan=0", sep);
	if (all && !(s->mount_opt & EXT4_OPT_NO_PREFETCH_BMAP))
		seq_printf(m, "%cprefetch_block_bitmaps", sep);
	// These two report the current state of the volume and are not options the parser accepts.
	if (test_bit(EXT4_FLAGS_EMERGENCY_RO, &s->vol_flags))
		seq_printf(m, "%cemergency_ro", sep);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &s->vol_flags))
		seq_printf(m, "%cshutdown", sep);
}

} // extern "C"
