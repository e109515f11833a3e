/*
 * The mounted FAT volume: the type "vfat" with its mount context and
 * option tables, the mount sequence around the boot sector's checks, the
 * root inode and the two pseudo inodes (one owns the FAT's dirty buffers,
 * the other writes the FAT32 information sector), statistics, the option
 * text, remount, release, and start-up.
 */
#include <norva/blkdev.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/mm_helpers.h>
#include <norva/nls.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/statfs.h>
#include <norva/string.h>
#include <norva/super_bdev.h>
#include <norva/sync.h>
#include <norva/task_fs.h>

#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/hexdump.h>

#include "fat.h"

// Carries a FAT volume from its mount options to its release. vfat_init_context fills a
// fat_options record with defaults, fat_option_parse changes it option by option, and
// vfat_volume_fill moves it into the volume's fat_fs_info, which the rest of the driver reaches
// through the super block. The fill then reads the geometry, loads the character tables and builds
// the inodes, in that order, since each step uses the ones before. A failed mount is taken apart
// at once by fat_volume_teardown, while a mounted one ends in fat_volume_release, which frees the
// record only after an RCU grace period.
const char fat_default_iocharset[] = "iso8859-1";

namespace
{

/* A silent mount prints none of the checks' complaints (the root-mount probe asks for it). */
constexpr u32 FAT_SB_SILENT = 0x8000;
// In minutes: one day either way.
constexpr long FAT_TIME_OFFSET_MAX = 24 * 60;
constexpr u32 FAT_NAME_MAX_VFAT = 1530, FAT_NAME_MAX_SHORT = 72;

// Created by fat_start before the type is registered, so it exists before any mount can ask for an
// inode.
kmem_cache *fat_inode_cachep;

// The numbers link the parameter tables to the switch in fat_option_parse. OPT_OBSOLETE is shared
// by all the options that are accepted but have no effect.
enum fat_option_number : u8 {
	OPT_CHECK,
	OPT_UID,
	OPT_GID,
	OPT_UMASK,
	OPT_DMASK,
	OPT_FMASK,
	OPT_ALLOW_UTIME,
	OPT_CODEPAGE,
	OPT_USEFREE,
	OPT_NOCASE,
	OPT_QUIET,
	OPT_SHOWEXEC,
	OPT_DEBUG,
	OPT_IMMUTABLE,
	OPT_FLUSH,
	OPT_TZ,
	OPT_TIME_OFFSET,
	OPT_ERRORS,
	OPT_DISCARD,
	OPT_NFS,
	OPT_DOS1XFLOPPY,
	OPT_OBSOLETE,
	OPT_CHARSET,
	OPT_SHORTNAME,
	OPT_UTF8,
	OPT_UNI_XLATE,
	OPT_NONUMTAIL,
	OPT_RODIR,
};

// The values are the letters kept in fat_options.check, which fat_options_show prints as they are.
constexpr constant_name check_names[] = {
    {"relaxed", 'r'}, {"r", 'r'}, {"strict", 's'}, {"s", 's'},
    {"normal", 'n'},  {"n", 'n'}, {nullptr, 0},
};
constexpr constant_name tz_names[] = {{"UTC", 0}, {nullptr, 0}};
constexpr constant_name error_names[] = {
    {"continue", FAT_ERRORS_CONTINUE},
    {"panic", FAT_ERRORS_PANIC},
    {"remount-ro", FAT_ERRORS_RO},
    {nullptr, 0},
};
constexpr constant_name nfs_names[] = {
    {"stale_rw", FAT_NFS_STALE_RW}, {"nostale_ro", FAT_NFS_NOSTALE_RO}, {nullptr, 0}};
// All values are 0, because the option is only reported as obsolete and its value is never read.
constexpr constant_name conv_names[] = {{"binary", 0}, {"text", 0}, {"auto", 0}, {"b", 0},
					{"t", 0},      {"a", 0},    {nullptr, 0}};
constexpr constant_name shortname_names[] = {
    {"lower", FAT_SHORTNAME_LOWER},
    {"win95", FAT_SHORTNAME_WIN95},
    {"winnt", FAT_SHORTNAME_WINNT},
    {"mixed", FAT_SHORTNAME_MIXED},
    {nullptr, 0},
};

// The last column of the table is a pointer, and for numbers it carries the radix itself; it is
// not an address to follow. With 8, "umask=022" is read as octal.
const void *octal = reinterpret_cast<const void *>(uintptr_t(8));
const void *any_base = reinterpret_cast<const void *>(uintptr_t(0));

// "nfs" stands twice, once as a bare flag and once with a value; OPT_NFS tells the two apart by
// the parameter's type.
const fs_param_entry fat_common_params[] = {
    {"check", fs_param_is_enum, OPT_CHECK, 0, check_names},
    {"uid", fs_param_is_uid, OPT_UID, 0, nullptr},
    {"gid", fs_param_is_gid, OPT_GID, 0, nullptr},
    {"umask", fs_param_is_u32, OPT_UMASK, 0, octal},
    {"dmask", fs_param_is_u32, OPT_DMASK, 0, octal},
    {"fmask", fs_param_is_u32, OPT_FMASK, 0, octal},
    {"allow_utime", fs_param_is_u32, OPT_ALLOW_UTIME, 0, octal},
    {"codepage", fs_param_is_u32, OPT_CODEPAGE, 0, any_base},
    {"usefree", nullptr, OPT_USEFREE, 0, nullptr},
    {"nocase", nullptr, OPT_NOCASE, 0, nullptr},
    {"quiet", nullptr, OPT_QUIET, 0, nullptr},
    {"showexec", nullptr, OPT_SHOWEXEC, 0, nullptr},
    {"debug", nullptr, OPT_DEBUG, 0, nullptr},
    {"sys_immutable", nullptr, OPT_IMMUTABLE, 0, nullptr},
    {"flush", nullptr, OPT_FLUSH, 0, nullptr},
    {"tz", fs_param_is_enum, OPT_TZ, 0, tz_names},
    {"time_offset", fs_param_is_s32, OPT_TIME_OFFSET, 0, nullptr},
    {"errors", fs_param_is_enum, OPT_ERRORS, 0, error_names},
    {"discard", nullptr, OPT_DISCARD, 0, nullptr},
    {"nfs", nullptr, OPT_NFS, 0, nullptr},
    {"nfs", fs_param_is_enum, OPT_NFS, 0, nfs_names},
    {"dos1xfloppy", nullptr, OPT_DOS1XFLOPPY, 0, nullptr},
    {"conv", fs_param_is_enum, OPT_OBSOLETE, 0, conv_names},
    {"fat", fs_param_is_u32, OPT_OBSOLETE, 0, any_base},
    {"blocksize", fs_param_is_u32, OPT_OBSOLETE, 0, any_base},
    {"cvf_format", fs_param_is_string, OPT_OBSOLETE, 0, nullptr},
    {"cvf_options", fs_param_is_string, OPT_OBSOLETE, 0, nullptr},
    {"posix", nullptr, OPT_OBSOLETE, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Searched only when the common table does not know the name. The switches that appear twice can
// be given bare or with a boolean value.
const fs_param_entry vfat_params[] = {
    {"iocharset", fs_param_is_string, OPT_CHARSET, 0, nullptr},
    {"shortname", fs_param_is_enum, OPT_SHORTNAME, 0, shortname_names},
    {"utf8", nullptr, OPT_UTF8, 0, nullptr},
    {"utf8", fs_param_is_bool, OPT_UTF8, 0, nullptr},
    {"uni_xlate", nullptr, OPT_UNI_XLATE, 0, nullptr},
    {"uni_xlate", fs_param_is_bool, OPT_UNI_XLATE, 0, nullptr},
    {"nonumtail", nullptr, OPT_NONUMTAIL, 0, nullptr},
    {"nonumtail", fs_param_is_bool, OPT_NONUMTAIL, 0, nullptr},
    {"rodir", nullptr, OPT_RODIR, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

void iocharset_free(char *name)
{
	// The default name is a static array and is recognised by its address, so any other pointer
	// stored here must come from the heap.
	if (name && name != fat_default_iocharset)
		kfree(name);
}

void flag_set(fat_options *o, u16 flag, bool on)
{
	if (on)
		o->flags |= flag;
	else
		o->flags &= u16(~flag);
}

int fat_option_parse(fs_context *fc, fs_parameter *param)
{
	auto *o = static_cast<fat_options *>(fc->fs_private);
	fs_param_result result;
	int opt = fs_parse(fc, fat_common_params, param, &result);
	// Only an unknown name goes on to the second table. A known option with a bad value keeps its
	// error.
	if (opt == -ENOPARAM)
		opt = fs_parse(fc, vfat_params, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case OPT_CHECK:
		o->check = u8(result.uint_32);
		break;
	case OPT_UID:
		o->uid = result.uid;
		break;
	case OPT_GID:
		o->gid = result.gid;
		break;
	case OPT_UMASK:
		// Sets both masks, so the order of the options counts: "umask=022,dmask=077" ends with a
		// dmask of 077, the reverse order with 022.
		o->fmask = o->dmask = u16(result.uint_32);
		break;
	case OPT_DMASK:
		o->dmask = u16(result.uint_32);
		break;
	case OPT_FMASK:
		o->fmask = u16(result.uint_32);
		break;
	case OPT_ALLOW_UTIME:
		// Only the write bits of group and others are kept, so 0777 becomes 0022.
		o->allow_utime = u16(result.uint_32 & 0022);
		break;
	case OPT_CODEPAGE:
		o->codepage = u16(result.uint_32);
		break;
	case OPT_USEFREE:
		o->flags |= FAT_OPT_USEFREE;
		break;
	case OPT_NOCASE:
		// Works through the short-name mode and sets no flag, so it is later shown as
		// shortname=win95.
		o->shortname = FAT_SHORTNAME_WIN95;
		break;
	case OPT_QUIET:
		o->flags |= FAT_OPT_QUIET;
		break;
	case OPT_SHOWEXEC:
		o->flags |= FAT_OPT_SHOWEXEC;
		break;
	case OPT_DEBUG:
		o->flags |= FAT_OPT_DEBUG;
		break;
	case OPT_IMMUTABLE:
		o->flags |= FAT_OPT_SYS_IMMUTABLE;
		break;
	case OPT_FLUSH:
		o->flags |= FAT_OPT_FLUSH;
		break;
	case OPT_TZ:
		// The flag marks the offset as chosen by the user, which a 0 in time_offset alone could
		// not show.
		o->time_offset = 0;
		o->flags |= FAT_OPT_TZ_SET;
		break;
	case OPT_TIME_OFFSET:
		if (result.int_32 < -FAT_TIME_OFFSET_MAX || result.int_32 > FAT_TIME_OFFSET_MAX) {
			fc_error(fc, "Invalid time_offset value");
			return -EINVAL;
		}
		o->time_offset = result.int_32;
		o->flags |= FAT_OPT_TZ_SET;
		break;
	case OPT_ERRORS:
		o->errors = u8(result.uint_32);
		break;
	case OPT_DISCARD:
		o->flags |= FAT_OPT_DISCARD;
		break;
	case OPT_NFS:
		// The bare flag carries no value to read from result, so it is given the stale_rw mode
		// here.
		o->nfs = param->type == FS_VALUE_FLAG ? u8(FAT_NFS_STALE_RW) : u8(result.uint_32);
		break;
	case OPT_DOS1XFLOPPY:
		o->flags |= FAT_OPT_DOS1XFLOPPY;
		break;
	case OPT_OBSOLETE:
		_printk(KERN_INFO "FAT-fs: \"%s\" option is obsolete, not supported now\n",
			param->key);
		break;
	case OPT_CHARSET:
		// An earlier iocharset is freed first. The string then changes owner, and the parameter's
		// pointer is cleared so that it is not freed a second time with the parameter.
		iocharset_free(o->iocharset);
		o->iocharset = param->string;
		param->string = nullptr;
		break;
	case OPT_SHORTNAME:
		o->shortname = u16(result.uint_32);
		break;
	case OPT_UTF8:
		flag_set(o, FAT_OPT_UTF8, param->type == FS_VALUE_FLAG || result.boolean);
		break;
	case OPT_UNI_XLATE:
		flag_set(o, FAT_OPT_UNI_XLATE, param->type == FS_VALUE_FLAG || result.boolean);
		break;
	case OPT_NONUMTAIL:
		// The option is named for the absence of tails while the flag means their presence, hence
		// the negation: "nonumtail" clears the flag and "nonumtail=0" sets it.
		flag_set(o, FAT_OPT_NUMTAIL, !(param->type == FS_VALUE_FLAG || result.boolean));
		break;
	case OPT_RODIR:
		o->flags |= FAT_OPT_RODIR;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

void fat_free_context(fs_context *fc)
{
	auto *o = static_cast<fat_options *>(fc->fs_private);
	// The record may already be gone from the context, since a mount hands it to the super block.
	if (!o)
		return;
	iocharset_free(o->iocharset);
	kfree(o);
	fc->fs_private = nullptr;
}

// Frees what the record owns, then the record. The iocharset string belongs to it since
// vfat_volume_fill copied the options.
void fat_info_free(fat_fs_info *sbi)
{
	unload_nls(sbi->nls_disk);
	unload_nls(sbi->nls_io);
	iocharset_free(sbi->options.iocharset);
	kfree(sbi);
}

void fat_info_free_rcu(rcu_callback *head)
{
	fat_info_free(record_of(head, fat_fs_info, rcu));
}

/* The root directory: the fixed area of FAT12/16, or the chain from the root cluster. */
int fat_root_read(inode *root)
{
	super_block *sb = root->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(root);
	fat_inode_owner_init(root);
	root->generation = 0;
	// The root has no entry to take a mode from, so it comes from dmask alone: 022 gives 0755.
	root->mode = u16(((~unsigned(sbi->options.dmask)) & 0777) | MODE_DIR);
	root->ops = sbi->dir_ops;
	root->fops = &fat_dir_fops;
	if (fat_is_fat32(sbi)) {
		// first_cluster must be set before the chain is measured from it. A chain of 3 clusters of
		// 4096 bytes gives a size of 3 << 12 = 12288.
		fi->first_cluster = sbi->root_cluster;
		u32 clusters = 0;
		TRY(fat_chain_length(root, &clusters));
		root->size = s64(clusters) << sbi->cluster_shift;
	} else {
		fi->first_cluster = 0;
		// The fixed area has a set number of 32-byte entries: 512 of them make 16384 bytes.
		root->size = s64(sbi->root_entries) * s64(sizeof(fat_disk_dirent));
	}
	fi->reserved_size = root->size;
	root->blocks = fat_clusters_blocks(sbi, root->size);
	// Stays 0 even on FAT32, where first_cluster is real, because the ".." of a directory in the
	// root must name cluster 0; dotdot_point copies this field.
	fi->logical_start = 0;
	fi->attrs = 0;
	// No entry means no stored times either, so all three start at the epoch.
	inode_set_mtime_to_ts(root, {0, 0});
	inode_set_atime_to_ts(root, {0, 0});
	inode_set_ctime_to_ts(root, {0, 0});
	int subdirs = fat_count_subdirs(root);
	if (subdirs < 0)
		return subdirs;
	// One link for each subdirectory's ".." and two for the root itself. The count has to come
	// after the size and first cluster, which say where the entries are.
	set_nlink(root, u32(subdirs) + 2);
	return 0;
}

// Undoes a mount that failed part way, so either pseudo inode may still be missing. They are put
// while sb->fs_info still leads to the volume record; that pointer is cleared before the record is
// freed.
void fat_volume_teardown(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	if (!sbi)
		return;
	fat_sector_recent_drop(sb);
	if (sbi->fsinfo_inode)
		iput(sbi->fsinfo_inode);
	if (sbi->fat_inode)
		iput(sbi->fat_inode);
	sbi->fsinfo_inode = sbi->fat_inode = nullptr;
	sb->fs_info = nullptr;
	fat_info_free(sbi);
}

int vfat_volume_fill(super_block *sb, fs_context *fc)
{
	/* The parsed options came to the super block as its private record. */
	auto *o = static_cast<fat_options *>(sb->fs_info);
	bool silent = fc->sb_flags & FAT_SB_SILENT;
	auto *sbi = static_cast<fat_fs_info *>(kzalloc(sizeof(fat_fs_info), GFP_KERNEL));
	if (!sbi) {
		// At this point the options still belong to o, so its string must be freed with it. After
		// the copy below, teardown takes care of both.
		iocharset_free(o->iocharset);
		kfree(o);
		sb->fs_info = nullptr;
		return -ENOMEM;
	}
	/* 2-4. The options, taken over. */
	if (o->allow_utime == FAT_UTIME_UNSET)
		o->allow_utime = u16(~o->dmask & 0022);
	// name_to_units looks at the UTF-8 flag first and would never reach the escapes, so uni_xlate
	// wins when both are given.
	if (o->flags & FAT_OPT_UNI_XLATE)
		o->flags &= u16(~FAT_OPT_UTF8);
	// The copy takes over the iocharset pointer, so only the record o is freed and not its string.
	sbi->options = *o;
	kfree(o);
	sb->fs_info = sbi;
	sb->flags |= SB_F_NODIRATIME;
	sb->magic = FAT_MAGIC;
	sb->ops = &fat_super_ops;
	sb->export_ops = &fat_export_ops;
	// A file's size is a 32-bit field in its entry, which allows 4 GiB less one byte.
	sb->maxbytes = 0xFFFFFFFFll;
	sb->time_gran = 1;
	mutex_init_generic(&sbi->fat_lock);
	mutex_init_generic(&sbi->build_inode_lock);
	mutex_init_generic(&sbi->volume_lock);
	spin_lock_init(&sbi->inode_hash_lock);
	spin_lock_init(&sbi->dir_hash_lock);
	spin_lock_init(&sbi->recent_lock);
	spin_lock_init(&sbi->ratelimit.lock);
	sbi->ratelimit.interval = DEFAULT_RATELIMIT_INTERVAL;
	sbi->ratelimit.burst = DEFAULT_RATELIMIT_BURST;
	for (unsigned k = 0; k < ARRAY_SIZE(sbi->inode_hashtable); k++) {
		sbi->inode_hashtable[k].first = nullptr;
		sbi->dir_hashtable[k].first = nullptr;
	}
	if (!strcmp(sbi->options.iocharset, "utf8"))
		fat_message(sb, KERN_WARNING,
			    "utf8 is not a recommended IO charset for FAT filesystems, filesystem "
			    "will be case sensitive!");
	// These handles name an entry by its position. A rename gives a file another position, so the
	// volume must be read-only for them to stay true.
	if (sbi->options.nfs == FAT_NFS_NOSTALE_RO) {
		sb->flags |= SB_F_RDONLY;
		sb->export_ops = &fat_export_ops_nostale;
	}
	// Needed before the root is built, which takes its operations from here.
	vfat_volume_setup(sb);

	/* 5. The boot sector and the geometry. */
	int err = -EINVAL;
	// Reads use blocks of at least 512 bytes, but never smaller than the device can address: a
	// disk with 4096-byte logical blocks gets 4096.
	u32 lbs = queue_logical_block_size(sb->bdev->queue);
	if (!sb_set_blocksize(sb, max(512u, lbs))) {
		fat_message(sb, KERN_ERR, "unable to set blocksize");
		goto fail;
	}
	err = fat_read_geometry(sb, silent);
	if (err)
		goto fail;

	/* 6-7. The FAT width's operations and the two tables. */
	if (sbi->fat_bits != 12 && sbi->fat_bits != 16 && sbi->fat_bits != 32)
		fat_message(sb, KERN_ERR, "invalid FAT variant, %u bits", sbi->fat_bits);
	// Depends on fat_bits from the geometry, and has to come before the root, whose chain is
	// followed through the FAT.
	fat_variant_select(sbi);
	{
		char name[16];
		// Code page 437 asks for the table "cp437".
		snprintf(name, sizeof(name), "cp%d", sbi->options.codepage);
		sbi->nls_disk = load_nls(name);
		if (!sbi->nls_disk) {
			fat_message(sb, KERN_ERR, "codepage %s not found", name);
			err = -EINVAL;
			goto fail;
		}
		sbi->nls_io = load_nls(sbi->options.iocharset);
		if (!sbi->nls_io) {
			fat_message(sb, KERN_ERR, "IO charset %s not found",
				    sbi->options.iocharset);
			err = -EINVAL;
			goto fail;
		}
	}

	/* 8. The pseudo inodes. */
	err = -ENOMEM;
	// err was set to -ENOMEM just above and serves every allocation that fails from here up to
	// fat_root_read.
	sbi->fat_inode = new_inode(sb);
	if (!sbi->fat_inode)
		goto fail;
	sbi->fsinfo_inode = new_inode(sb);
	if (!sbi->fsinfo_inode)
		goto fail;
	// A fixed number, which fat_handle_inode refuses, so no file handle can lead to this inode.
	sbi->fsinfo_inode->ino = FAT_FSINFO_INO;
	__insert_inode_hash(sbi->fsinfo_inode, FAT_FSINFO_INO);

	/* 9. The root. */
	{
		inode *root = new_inode(sb);
		if (!root)
			goto fail;
		root->ino = FAT_ROOT_INO;
		root->version = IVERSION_INCREMENT;
		err = fat_root_read(root);
		// Until d_make_root takes it, the root inode belongs to this function and has to be put on
		// failure.
		if (err) {
			iput(root);
			goto fail;
		}
		__insert_inode_hash(root, FAT_ROOT_INO);
		// The root has no entry of its own, so position 0 is used for it.
		fat_hash_attach(root, 0);
		sb->root = d_make_root(root);
		if (!sb->root) {
			fat_message(sb, KERN_ERR, "get root inode failed");
			err = -ENOMEM;
			goto fail;
		}
	}

	/* 10-11. */
	if ((sbi->options.flags & FAT_OPT_DISCARD) && !bdev_max_discard_sectors(sb->bdev))
		fat_message(sb, KERN_WARNING,
			    "mounting with \"discard\" option, but the device does not support "
			    "discard");
	// Comes last, when nothing can fail any more, so a mount that is given up does not leave the
	// volume marked as in use.
	fat_dirty_flag_set(sb, true, false);
	return 0;

fail:
	fat_volume_teardown(sb);
	return err;
}

int vfat_get_tree(fs_context *fc)
{
	return get_tree_bdev(fc, vfat_volume_fill);
}

// Handles only a change between read-only and writable. The options parsed for a remount are not
// copied into the mounted volume.
int fat_remount(fs_context *fc)
{
	super_block *sb = fc->root->sb;
	fc->sb_flags |= SB_F_NODIRATIME;
	(void)sync_filesystem(sb);
	// The mask says whether the caller touched the read-only bit, and the XOR whether it really
	// differs; a remount that keeps the mode leaves the dirty flag alone.
	if ((fc->sb_flags_mask & SB_F_RDONLY) && ((fc->sb_flags ^ sb->flags) & SB_F_RDONLY)) {
		// sb->flags still holds the old mode here. Becoming writable sets the flag and becoming
		// read-only clears it; the last argument is true only on the way to writable, while the
		// super block still says read-only.
		bool becoming_rw = !(fc->sb_flags & SB_F_RDONLY);
		fat_dirty_flag_set(sb, becoming_rw, becoming_rw);
	}
	return 0;
}

const fs_context_callbacks vfat_context_ops = {
    .free = fat_free_context,
    .dup = nullptr,
    .parse_option = fat_option_parse,
    .parse_monolithic = nullptr,
    .get_tree = vfat_get_tree,
    .reconfigure = fat_remount,
};

// Sets the defaults that hold until options change them. Files belong to the mounting user, and
// both masks come from that task's umask.
int vfat_init_context(fs_context *fc)
{
	auto *o = static_cast<fat_options *>(kzalloc(sizeof(fat_options), GFP_KERNEL));
	if (!o)
		return -ENOMEM;
	const cred *c = current_cred();
	o->uid = c->fsuid;
	o->gid = c->fsgid;
	o->fmask = o->dmask = u16(current_umask());
	// Means "not given". vfat_volume_fill works it out once dmask is final, as the write bits that
	// dmask leaves to group and others: a dmask of 022 gives 0, a dmask of 002 gives 020.
	o->allow_utime = FAT_UTIME_UNSET;
	o->codepage = 437;
	// The cast only fits the field's type. The array must never be written or freed, which
	// iocharset_free ensures by comparing the address.
	o->iocharset = const_cast<char *>(fat_default_iocharset);
	o->shortname = FAT_SHORTNAME_MIXED;
	o->check = 'n';
	o->errors = FAT_ERRORS_RO;
	o->flags = FAT_OPT_VFAT | FAT_OPT_NUMTAIL;
	fc->fs_private = o;
	fc->ops = &vfat_context_ops;
	return 0;
}

inode *fat_inode_alloc(super_block *)
{
	auto *fi = static_cast<fat_incore_inode *>(kmem_cache_alloc(fat_inode_cachep, GFP_NOFS));
	if (!fi)
		return nullptr;
	// The slab constructor does not run again for a reused object, so whatever a former file left
	// in these fields is reset at every allocation.
	fi->reserved_size = 0;
	fi->first_cluster = 0;
	fi->logical_start = 0;
	fi->attrs = 0;
	fi->i_pos = 0;
	fi->crtime = {0, 0};
	mmb_init(&fi->meta, &fi->vfs_inode.data);
	return &fi->vfs_inode;
}

void fat_inode_free(inode *i)
{
	kmem_cache_free(fat_inode_cachep, FAT_I(i));
}

// Runs when the slab creates an object, not at each allocation. Locks, list heads and hash nodes
// set up here must therefore be back in their idle state whenever an inode is freed.
void fat_inode_once(void *object)
{
	auto *fi = static_cast<fat_incore_inode *>(object);
	fat_cache_inode_init(fi);
	hash_list_node_init(&fi->fat_hash);
	hash_list_node_init(&fi->dir_hash);
	rwsem_init(&fi->truncate_lock);
	INIT_LIST_HEAD(&fi->meta.buffers);
	spin_lock_init(&fi->meta.lock);
	inode_init_once(&fi->vfs_inode);
}

void fat_volume_release(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	fat_sector_recent_drop(sb);
	// Clears the mark set at mount, while the volume record and the pseudo inodes are still in
	// place.
	fat_dirty_flag_set(sb, false, false);
	iput(sbi->fsinfo_inode);
	iput(sbi->fat_inode);
	sbi->fsinfo_inode = sbi->fat_inode = nullptr;
	sb->fs_info = nullptr;
	// A path walk under RCU may still be hashing or comparing names with nls_io, so the tables and
	// the record have to outlive it. fat_volume_teardown need not wait, as its volume was never
	// mounted.
	call_rcu(&sbi->rcu, fat_info_free_rcu);
}

int fat_volume_statfs(dentry *d, void *buf)
{
	super_block *sb = d->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	// The whole FAT is counted only when no valid number is known.
	if (sbi->free_clusters == FAT_FREE_UNKNOWN || !sbi->free_clusters_valid)
		TRY(fat_count_free(sb));
	auto *st = static_cast<statfs_result *>(buf);
	st->type = FAT_MAGIC;
	st->block_size = sbi->cluster_size;
	// max_cluster is one past the highest cluster number and numbering starts at 2, so 1002 stands
	// for 1000 clusters.
	st->blocks = sbi->max_cluster - FAT_FIRST_CLUSTER;
	st->free_blocks = sbi->free_clusters;
	st->available_blocks = sbi->free_clusters;
	// FAT has no table of inodes and so no fixed number of files to report.
	st->files = 0;
	st->free_files = 0;
	st->fs_id[0] = dev_encode32(sb->dev);
	st->fs_id[1] = 0;
	st->name_max = fat_is_vfat(sbi) ? FAT_NAME_MAX_VFAT : FAT_NAME_MAX_SHORT;
	return 0;
}

// Prints the options in force in the form the parser accepts. Most switches appear only when they
// differ from the default.
int fat_options_show(void *seq, dentry *root)
{
	auto *m = static_cast<seq_file *>(seq);
	fat_fs_info *sbi = FAT_SB(root->sb);
	const fat_options *o = &sbi->options;
	bool vfat = fat_is_vfat(sbi);
	user_namespace *ns = current_cred()->user_ns;
	if (from_kuid_munged(ns, o->uid))
		seq_printf(m, ",uid=%u", from_kuid_munged(ns, o->uid));
	if (from_kgid_munged(ns, o->gid))
		seq_printf(m, ",gid=%u", from_kgid_munged(ns, o->gid));
	seq_printf(m, ",fmask=%04o", o->fmask);
	seq_printf(m, ",dmask=%04o", o->dmask);
	if (o->allow_utime)
		seq_printf(m, ",allow_utime=%04o", o->allow_utime);
	// Skips the "cp" of the table's name: "cp437" is shown as codepage=437.
	if (sbi->nls_disk)
		seq_printf(m, ",codepage=%s", sbi->nls_disk->charset + 2);
	if (vfat) {
		if (sbi->nls_io)
			seq_printf(m, ",iocharset=%s", sbi->nls_io->charset);
		switch (o->shortname) {
		case FAT_SHORTNAME_WIN95:
			seq_puts(m, ",shortname=win95");
			break;
		case FAT_SHORTNAME_WINNT:
			seq_puts(m, ",shortname=winnt");
			break;
		case FAT_SHORTNAME_MIXED:
			seq_puts(m, ",shortname=mixed");
			break;
		case FAT_SHORTNAME_LOWER:
			seq_puts(m, ",shortname=lower");
			break;
		default:
			seq_puts(m, ",shortname=unknown");
			break;
		}
	}
	if (o->check != 'n')
		seq_printf(m, ",check=%c", o->check);
	if (o->flags & FAT_OPT_USEFREE)
		seq_puts(m, ",usefree");
	if (o->flags & FAT_OPT_QUIET)
		seq_puts(m, ",quiet");
	if (o->flags & FAT_OPT_SHOWEXEC)
		seq_puts(m, ",showexec");
	if (o->flags & FAT_OPT_SYS_IMMUTABLE)
		seq_puts(m, ",sys_immutable");
	if (vfat) {
		if (o->flags & FAT_OPT_UTF8)
			seq_puts(m, ",utf8");
		if (o->flags & FAT_OPT_UNI_XLATE)
			seq_puts(m, ",uni_xlate");
		// Shown when the flag is missing, the reverse of the other switches, because numeric tails
		// are the default.
		if (!(o->flags & FAT_OPT_NUMTAIL))
			seq_puts(m, ",nonumtail");
		if (o->flags & FAT_OPT_RODIR)
			seq_puts(m, ",rodir");
	} else {
		if (o->flags & FAT_OPT_DOTSOK)
			seq_puts(m, ",dotsOK=yes");
		if (o->flags & FAT_OPT_NOCASE)
			seq_puts(m, ",nocase");
	}
	if (o->flags & FAT_OPT_FLUSH)
		seq_puts(m, ",flush");
	// An offset of 0 that was asked for is shown as tz=UTC; without the flag nothing is printed.
	if (o->flags & FAT_OPT_TZ_SET) {
		if (o->time_offset)
			seq_printf(m, ",time_offset=%d", o->time_offset);
		else
			seq_puts(m, ",tz=UTC");
	}
	if (o->errors == FAT_ERRORS_CONTINUE)
		seq_puts(m, ",errors=continue");
	else if (o->errors == FAT_ERRORS_PANIC)
		seq_puts(m, ",errors=panic");
	else
		seq_puts(m, ",errors=remount-ro");
	if (o->nfs == FAT_NFS_NOSTALE_RO)
		seq_puts(m, ",nfs=nostale_ro");
	else if (o->nfs)
		seq_puts(m, ",nfs=stale_rw");
	if (o->flags & FAT_OPT_DISCARD)
		seq_puts(m, ",discard");
	if (o->flags & FAT_OPT_DOS1XFLOPPY)
		seq_puts(m, ",dos1xfloppy");
	return 0;
}

} // namespace

const super_block_ops fat_super_ops = {
    .inode_alloc = fat_inode_alloc,
    .inode_destroy = nullptr,
    .inode_free = fat_inode_free,
    .inode_dirtied = nullptr,
    .inode_write = fat_inode_write,
    .inode_sync_metadata = fat_sync_inode_entry,
    .inode_drop_test = nullptr,
    .inode_evict = fat_inode_evict,
    .super_release = fat_volume_release,
    .fs_sync = nullptr,
    .super_freeze = nullptr,
    .fs_freeze = nullptr,
    .super_thaw = nullptr,
    .fs_unfreeze = nullptr,
    .fs_statfs = fat_volume_statfs,
    .umount_start = nullptr,
    .show_opts = fat_options_show,
};

// Only the common table is named here; the VFAT options are found by the second search in
// fat_option_parse.
fs_type vfat_fs_type = {
    .name = "vfat",
    .flags = FS_TYPE_NEEDS_DEVICE | FS_TYPE_IDMAP_ALLOWED,
    .context_init = vfat_init_context,
    .parameters = fat_common_params,
    .super_kill = kill_block_super,
};

// Both caches must exist before the type is registered, since a mount can follow at once. If the
// inode cache cannot be made, the cache started first is stopped again.
extern "C" int fat_start(void)
{
	TRY(fat_cache_start());
	cache_create_args args = {};
	args.ctor = fat_inode_once;
	fat_inode_cachep = __kmem_cache_create_args("fat_inode_cache", sizeof(fat_incore_inode),
						    &args, SLABF_RECLAIMABLE);
	if (!fat_inode_cachep) {
		fat_cache_stop();
		return -ENOMEM;
	}
	return register_filesystem(&vfat_fs_type);
}

fs_initcall(fat_start);
