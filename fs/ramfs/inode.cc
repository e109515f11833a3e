/*
 * ramfs: the dentry cache is the directory and the page cache is the file
 * (a link's body too). Every mount makes a new instance on an anonymous
 * device; an entry lives while its dentry is pinned, from creation until
 * unlink or rmdir.
 *
 * Least form: files have no getattr (no file-status records yet); their
 * unmapped-area slot stays empty, which is the memory map's default
 * search.
 */
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/splice.h>
#include <norva/errno.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/file.h>
#include <norva/fs_parser.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/mm_helpers.h>
#include <norva/mnt_idmapping.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/ramfs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

constexpr unsigned MODE_PERMS_ALL = 07777;

struct ramfs_options {
	u16 mode;
};

enum { OPT_MODE };

const fs_param_entry ramfs_params[] = {
    {"mode", fs_param_is_u32, OPT_MODE, 0, reinterpret_cast<const void *>(uintptr_t(8))},
    {nullptr, nullptr, 0, 0, nullptr},
};

int ramfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 dev);

int ramfs_create(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, bool)
{
	return ramfs_mknod(idmap, dir, d, mode | MODE_REG, 0);
}

dentry *ramfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode)
{
	int err = ramfs_mknod(idmap, dir, d, mode, 0);
	if (err)
		return error_ptr<dentry>(err);
	inc_nlink(dir);
	return nullptr;
}

int ramfs_symlink(mnt_idmap *, inode *dir, dentry *d, const char *target);
int ramfs_tmpfile(mnt_idmap *, inode *dir, file *f, unsigned mode);

constexpr inode_operations ramfs_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_add_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename_entries,
    .tmpfile = ramfs_tmpfile,
};

constexpr inode_operations ramfs_file_inode_ops = {.setattr = simple_setattr,
						   .getattr = simple_getattr_blocks};
/* A link's body is page 0 of its page cache. */
constexpr inode_operations ramfs_symlink_inode_ops = {.get_link = page_get_link};
const file_ops ramfs_file_ops = {.seek = generic_file_llseek,
				 .read_iterator = generic_file_read_iter,
				 .write_iterator = page_cache_file_write_iter,
				 .sync = fsync_noop,
				 .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
				 .splice_read = SPLICE_READ_SLOT(filemap_splice_read),
				 .set_lease = generic_setlease,
				 .prepare_map = generic_file_mmap_prepare};

void attach_pinned(inode *dir, dentry *d, inode *i)
{
	(void)d_make_persistent(d, i);
	timespec64 now = inode_set_ctime_current(dir);
	inode_set_mtime_to_ts(dir, now);
}

/* An unnamed file in dir, opened on the file's own dentry. */
int ramfs_tmpfile(mnt_idmap *, inode *dir, file *f, unsigned mode)
{
	inode *i = ramfs_make_inode(dir->sb, dir, mode, 0);
	if (!i)
		return -ENOSPC;
	d_tmpfile(f, i);
	return finish_open(f, f->f_path.dentry, nullptr);
}

int ramfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 dev)
{
	(void)idmap;
	inode *i = ramfs_make_inode(dir->sb, dir, mode, dev);
	if (!i)
		return -ENOSPC;
	attach_pinned(dir, d, i);
	return 0;
}

/* The target, written with its terminating zero's length into the link's page cache. */
int ramfs_symlink(mnt_idmap *, inode *dir, dentry *d, const char *target)
{
	inode *i = ramfs_make_inode(dir->sb, dir, MODE_LINK | 0777, 0);
	if (!i)
		return -ENOSPC;
	if (int err = page_symlink_write(i, target, int(strlen(target) + 1))) {
		iput(i);
		return err;
	}
	attach_pinned(dir, d, i);
	return 0;
}

int ramfs_drop_inode(inode *)
{
	return 1;
}

void ramfs_evict(inode *i)
{
	truncate_inode_pages_final(&i->data);
	clear_inode(i);
}

int ramfs_show_options(void *seq, dentry *root)
{
	auto *opts = static_cast<const ramfs_options *>(root->sb->fs_info);
	if (opts->mode != RAMFS_DEFAULT_MODE)
		seq_printf(static_cast<seq_file *>(seq), ",mode=%o", opts->mode);
	return 0;
}

constexpr super_block_ops ramfs_super_ops = {
    .inode_drop_test = ramfs_drop_inode,
    .inode_evict = ramfs_evict,
    .fs_statfs = simple_statfs,
    .show_opts = ramfs_show_options,
};

int ramfs_parse_param(fs_context *fc, fs_parameter *param)
{
	fs_param_result result;
	int opt = fs_parse(fc, ramfs_params, param, &result);
	if (opt == -ENOPARAM) {
		opt = fs_context_parse_source(fc, param);
		/* Options nobody knows are accepted and ignored. */
		return opt == -ENOPARAM ? 0 : opt;
	}
	if (opt < 0)
		return opt;
	auto *opts = static_cast<ramfs_options *>(fc->fs_private);
	if (opt == OPT_MODE)
		opts->mode = u16(result.uint_32 & MODE_PERMS_ALL);
	return 0;
}

int ramfs_fill_super(super_block *sb, fs_context *)
{
	auto *opts = static_cast<const ramfs_options *>(sb->fs_info);
	sb->maxbytes = SIMPLE_MAX_BYTES;
	sb->blocksize_bits = SIMPLE_BLOCKSIZE_BITS;
	sb->magic = RAMFS_MAGIC;
	sb->ops = &ramfs_super_ops;
	sb->time_gran = 1;
	sb->dentry_default_flags |= DF_DONT_CACHE;
	inode *root = ramfs_make_inode(sb, nullptr, MODE_DIR | opts->mode, 0);
	if (!root)
		return -ENOMEM;
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

int ramfs_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, ramfs_fill_super);
}

void ramfs_free_fc(fs_context *fc)
{
	kfree(fc->fs_private);
}

constexpr fs_context_callbacks ramfs_context_ops = {
    .free = ramfs_free_fc,
    .dup = nullptr,
    .parse_option = ramfs_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = ramfs_get_tree,
    .reconfigure = nullptr,
};

} // namespace

fs_type ramfs_fs_type = {.name = "ramfs",
			 .flags = FS_TYPE_USERNS_MOUNT,
			 .context_init = ramfs_init_fs_context,
			 .parameters = ramfs_params,
			 .super_kill = ramfs_kill_sb};

/* The boot root: ramfs or tmpfs, as rootfs_kind_choose decided. */
fs_type rootfs_fs_type = {.name = "rootfs",
			  .flags = 0,
			  .context_init = rootfs_init_fs_context,
			  .parameters = nullptr,
			  .super_kill = rootfs_kill_sb};

extern "C" {

inode *ramfs_make_inode(super_block *sb, const inode *dir, unsigned mode, u32 dev)
{
	inode *i = new_inode(sb);
	if (!i)
		return nullptr;
	i->ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, i, dir, mode);
	i->data.ops = &ram_mapping_ops;
	i->data.gfp = GFP_HIGHUSER;
	mapping_flag_set(&i->data, MAPPING_BIT_UNEVICTABLE);
	(void)simple_inode_init_ts(i);
	switch (mode & MODE_TYPE) {
	case MODE_REG:
		i->ops = &ramfs_file_inode_ops;
		i->fops = &ramfs_file_ops;
		break;
	case MODE_DIR:
		i->ops = &ramfs_dir_inode_ops;
		i->fops = &simple_dir_file_ops;
		inc_nlink(i);
		break;
	case MODE_LINK:
		i->ops = &ramfs_symlink_inode_ops;
		inode_nohighmem(i);
		break;
	default:
		init_special_inode(i, mode, dev);
		break;
	}
	return i;
}

int ramfs_init_fs_context(fs_context *fc)
{
	auto *opts = static_cast<ramfs_options *>(kzalloc(sizeof(ramfs_options), GFP_KERNEL));
	if (!opts)
		return -ENOMEM;
	opts->mode = RAMFS_DEFAULT_MODE;
	fc->fs_private = opts;
	fc->ops = &ramfs_context_ops;
	return 0;
}

void ramfs_kill_sb(super_block *sb)
{
	kfree(sb->fs_info);
	sb->fs_info = nullptr;
	kill_anon_super(sb);
}

int ramfs_register(void)
{
	return register_filesystem(&ramfs_fs_type);
}
}

fs_initcall(ramfs_register);
