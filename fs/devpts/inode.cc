/*
 * devpts: every mount is its own instance with its own index space and
 * options. The root holds "ptmx" (5:2), through which pairs are opened,
 * and one node per slave, named by its index in decimal (136:index,
 * inode number index + 3). A system-wide count bounds the terminals of
 * all instances; part of that bound is kept for instances mounted from
 * the initial mount namespace.
 */
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/devpts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/fsnotify.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/namei.h>
#include <norva/nsproxy.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/sysctl.h>
#include <norva/tty.h>

namespace
{

// Runs a file system in which each mount owns a devpts_instance. The instance is created with
// defaults by devpts_init_fs_context, filled in by the option parser, and then found through the
// super block's fs_info until devpts_kill_sb frees it. For a terminal the exported calls go in
// order: find the instance from the master file, allocate an index, make the slave node, and on
// closing remove the node, free the index and release the instance. Indices come from each
// instance's own ida, while devpts_pty_count is shared by all instances and changed atomically.
constexpr unsigned DEVPTS_DEFAULT_MODE = 0600, DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr unsigned PERMS_ALL = 07777;

enum { OPT_GID, OPT_MAX, OPT_MODE, OPT_NEWINSTANCE, OPT_PTMXMODE, OPT_UID };

// The parser takes the number base from the entry's data pointer. With base 8, mode=620 means 0620
// and not decimal 620.
const void *const octal = reinterpret_cast<const void *>(uintptr_t(8));

const fs_param_entry devpts_params[] = {
    {"gid", fs_param_is_gid, OPT_GID, 0, nullptr},
    {"max", fs_param_is_s32, OPT_MAX, 0, nullptr},
    {"mode", fs_param_is_u32, OPT_MODE, 0, octal},
    {"newinstance", nullptr, OPT_NEWINSTANCE, 0, nullptr},
    {"ptmxmode", fs_param_is_u32, OPT_PTMXMODE, 0, octal},
    {"uid", fs_param_is_uid, OPT_UID, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// fs_info carries no type, so the super block must be known to be devpts first. Where a mount may
// be foreign, is_devpts is asked before this.
devpts_instance *instance_of(const super_block *sb)
{
	return static_cast<devpts_instance *>(sb->fs_info);
}

bool is_devpts(const vfsmount *m)
{
	return m && m->sb && m->sb->magic == DEVPTS_SUPER_MAGIC;
}

int devpts_show_options(void *seq, dentry *root)
{
	auto *m = static_cast<seq_file *>(seq);
	const devpts_instance *fsi = instance_of(root->sb);
	// Owner and group are shown only if given as options. Otherwise a slave takes the ids of the
	// task that opens the pair, and there is no fixed value to print.
	if (fsi->uid_set)
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, fsi->uid));
	if (fsi->gid_set)
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, fsi->gid));
	seq_printf(m, ",mode=%03o", unsigned(fsi->mode));
	seq_printf(m, ",ptmxmode=%03o", unsigned(fsi->ptmx_mode));
	if (fsi->max < DEVPTS_INSTANCE_MAX)
		seq_printf(m, ",max=%d", fsi->max);
	return 0;
}

constexpr super_block_ops devpts_super_ops = {
    .fs_statfs = simple_statfs,
    .show_opts = devpts_show_options,
};

int devpts_parse_param(fs_context *fc, fs_parameter *param)
{
	fs_param_result result;
	int opt = fs_parse(fc, devpts_params, param, &result);
	if (opt < 0)
		return opt;
	auto *fsi = static_cast<devpts_instance *>(fc->fs_private);
	switch (opt) {
	case OPT_UID:
		fsi->uid = result.uid;
		// A separate mark is needed because uid 0 is a valid choice and also the default value.
		fsi->uid_set = 1;
		break;
	case OPT_GID:
		fsi->gid = result.gid;
		fsi->gid_set = 1;
		break;
	case OPT_MODE:
		// Only permission bits are kept, since the file type is added when a node is made: 010620
		// & 07777 leaves 0620.
		fsi->mode = u16(result.uint_32 & PERMS_ALL);
		break;
	case OPT_PTMXMODE:
		fsi->ptmx_mode = u16(result.uint_32 & PERMS_ALL);
		break;
	case OPT_NEWINSTANCE:
		// Accepted with no effect, as each mount is an instance of its own anyway.
		break;
	case OPT_MAX:
		if (result.int_32 < 0 || result.int_32 > DEVPTS_INSTANCE_MAX) {
			fc_error(fc, "max out of range");
			return -EINVAL;
		}
		fsi->max = result.int_32;
		break;
	}
	return 0;
}

int make_ptmx(super_block *sb, devpts_instance *fsi)
{
	// On success the root directory stays locked until simple_done_creating, so each later way out
	// has to call it.
	dentry *d = simple_start_creating(sb->root, "ptmx");
	if (is_error_ptr(d)) {
		_printk(KERN_ERR "devpts: Unable to alloc dentry for ptmx node\n");
		return int(ptr_error(d));
	}
	inode *i = new_inode(sb);
	if (!i) {
		_printk(KERN_ERR "devpts: Unable to alloc inode for ptmx node\n");
		simple_done_creating(d);
		return -ENOMEM;
	}
	// The root has number 1 and slaves start at 3, which leaves 2 for this node.
	i->ino = 2;
	const cred *c = current_cred();
	i->uid = c->fsuid;
	i->gid = c->fsgid;
	(void)simple_inode_init_ts(i);
	init_special_inode(i, MODE_CHAR | fsi->ptmx_mode, tty_devnum(TTYAUX_MAJOR, 2));
	// Remembered so that a reconfigure can change the mode of the existing node.
	fsi->ptmx_inode = i;
	(void)d_make_persistent(d, i);
	simple_done_creating(d);
	return 0;
}

int devpts_fill_super(super_block *sb, fs_context *fc)
{
	devpts_instance *fsi = instance_of(sb);
	(void)fc;
	// The nodes here are devices; with this flag left set they could not be opened.
	sb->iflags &= ~SB_IF_NODEV;
	sb->blocksize_bits = 10;
	sb->magic = DEVPTS_SUPER_MAGIC;
	sb->ops = &devpts_super_ops;
	sb->time_gran = 1;
	// Entries are not kept once unused. The live nodes stay because d_make_persistent pins them,
	// and a removed slave does not linger in the cache.
	sb->dentry_default_flags |= DF_DONT_CACHE;
	fsi->sb = sb;
	inode *root = new_inode(sb);
	if (root) {
		root->ino = 1;
		(void)simple_inode_init_ts(root);
		root->mode = MODE_DIR | 0755;
		root->ops = &simple_dir_inode_ops;
		root->fops = &simple_dir_file_ops;
		set_nlink(root, 2);
		sb->root = d_make_root(root);
	}
	// d_make_root drops the inode itself when it fails, so neither case leaves an inode to release
	// here.
	if (!root || !sb->root) {
		_printk(KERN_ERR "devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return make_ptmx(sb, fsi);
}

int devpts_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, devpts_fill_super);
}

int devpts_reconfigure(fs_context *fc)
{
	devpts_instance *fsi = instance_of(fc->root->sb);
	auto *opts = static_cast<const devpts_instance *>(fc->fs_private);
	// Options are copied one by one because the live instance also holds the ida, the super block
	// and the ptmx inode, which must survive. The source began with defaults, so leaving out mode=
	// on a remount brings back 0600.
	fsi->uid_set = opts->uid_set;
	fsi->gid_set = opts->gid_set;
	fsi->uid = opts->uid;
	fsi->gid = opts->gid;
	fsi->mode = opts->mode;
	fsi->ptmx_mode = opts->ptmx_mode;
	fsi->reserve = opts->reserve;
	fsi->max = opts->max;
	// The existing ptmx node changes at once. Slaves already made keep their mode, and the new one
	// applies to those made later.
	if (fsi->ptmx_inode)
		fsi->ptmx_inode->mode = MODE_CHAR | fsi->ptmx_mode;
	return 0;
}

void devpts_free_fc(fs_context *fc)
{
	// After a reconfigure this instance has served only to carry options, which have been copied
	// out by then.
	kfree(fc->fs_private);
}

constexpr fs_context_callbacks devpts_context_ops = {
    .free = devpts_free_fc,
    .dup = nullptr,
    .parse_option = devpts_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = devpts_get_tree,
    .reconfigure = devpts_reconfigure,
};

int devpts_init_fs_context(fs_context *fc)
{
	// Zeroed memory leaves uid_set, gid_set and the pointers clear, so only the defaults that are
	// not zero need attention.
	auto *fsi = static_cast<devpts_instance *>(kzalloc(sizeof(devpts_instance), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated);
	fsi->uid = make_kuid(&init_user_ns, 0);
	fsi->gid = make_kgid(&init_user_ns, 0);
	fsi->mode = DEVPTS_DEFAULT_MODE;
	fsi->ptmx_mode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->max = DEVPTS_INSTANCE_MAX;
	if (fc->purpose == FS_CONTEXT_NEW_MOUNT) {
		// The reserve is granted by the mount namespace of the mounting task. A task without an
		// nsproxy does not get it.
		nsproxy *ns = get_current()->nsproxy;
		fsi->reserve = ns && ns->mnt_ns == &init_mnt_ns;
	}
	fc->fs_private = fsi;
	fc->ops = &devpts_context_ops;
	return 0;
}

void devpts_kill_sb(super_block *sb)
{
	devpts_instance *fsi = instance_of(sb);
	if (fsi) {
		ida_destroy(&fsi->allocated);
		kfree(fsi);
	}
	// Cleared so that the teardown that follows cannot reach the freed instance.
	sb->fs_info = nullptr;
	kill_anon_super(sb);
}

fs_type devpts_fs_type = {.name = "devpts",
			  .flags = FS_TYPE_USERNS_MOUNT,
			  .context_init = devpts_init_fs_context,
			  .parameters = devpts_params,
			  .super_kill = devpts_kill_sb};

// The sysctl handler takes its bounds by address, so they have to be objects.
int pty_int_max = 0x7fffffff, pty_zero = 0;
const char *const pty_names[] = {"max", "reserve", "nr"};

// The limit and the reserve can be written within 0 to 0x7fffffff. The count is maintained by the
// code below and can only be read.
const sysctl_table_entry pty_table[] = {
    {.procname = pty_names[0],
     .data = &devpts_pty_limit,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .range_min = &pty_zero,
     .range_max = &pty_int_max},
    {.procname = pty_names[1],
     .data = &devpts_pty_reserve,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .range_min = &pty_zero,
     .range_max = &pty_int_max},
    {.procname = pty_names[2],
     .data = &devpts_pty_count,
     .maxlen = sizeof(int),
     .mode = 0444,
     .proc_handler = proc_dointvec},
};

/* The "pts" mount beside (or above) the node at *p, referenced in *p; -ENODEV otherwise. */
int resolve_pts(path *p)
{
	if (path_to_pts(p))
		return -ENODEV;
	// Being a directory called pts is not enough: a devpts must be mounted there and the path must
	// stand at the root of that mount.
	if (!is_devpts(p->mnt) || p->dentry != p->mnt->root)
		return -ENODEV;
	return 0;
}

} // namespace

extern "C" {

int devpts_pty_limit = 4096, devpts_pty_reserve = 1024;
int devpts_pty_count;
DEFINE_MUTEX(devpts_mutex);

devpts_instance *devpts_find_instance(file *master)
{
	// The master may have been opened inside a devpts or through a ptmx node elsewhere; in the
	// second case the pts mount near that node decides the instance.
	path p = master->f_path;
	path_get(&p);
	if (!is_devpts(p.mnt)) {
		int err = resolve_pts(&p);
		if (err) {
			path_put(&p);
			return error_ptr<devpts_instance>(err);
		}
	}
	super_block *sb = p.mnt->sb;
	// Taken while the path still holds the mount, and so the super block. The caller gets an
	// active reference that keeps the instance alive and must be returned through
	// devpts_release_instance.
	atomic_inc(&sb->active);
	path_put(&p);
	return instance_of(sb);
}

void devpts_release_instance(devpts_instance *fsi)
{
	// This may be the last active reference, in which case the instance is freed; fsi must not be
	// used afterwards.
	deactivate_super(fsi->sb);
}

vfsmount *devpts_instance_mount(file *f, devpts_instance *fsi)
{
	path p = f->f_path;
	path_get(&p);
	/* A node bind-mounted on a single file: the mount below it holds the real place. */
	while (p.dentry == p.mnt->root)
		if (follow_up(&p) < 1)
			break;
	// Another devpts will not do. The mount must show the very instance the pair belongs to.
	if (!is_devpts(p.mnt) || instance_of(p.mnt->sb) != fsi) {
		int err = resolve_pts(&p);
		if (err) {
			path_put(&p);
			return error_ptr<vfsmount>(err);
		}
	}
	// Asked again because resolve_pts accepts any devpts mount, which may be one of a different
	// instance.
	if (!is_devpts(p.mnt) || instance_of(p.mnt->sb) != fsi) {
		path_put(&p);
		return error_ptr<vfsmount>(-ENODEV);
	}
	// The mount needs its own reference before path_put drops the one held by the path.
	vfsmount *m = mntget(p.mnt);
	path_put(&p);
	return m;
}

int devpts_index_alloc(devpts_instance *fsi)
{
	// Counting comes before checking, so two openers at the same moment cannot both take the last
	// place. With limit 4096 and reserve 1024, an instance without the reserve still gets through
	// at 3071 and is refused at 3072; one with it gets as far as 4095.
	int count = __atomic_add_fetch(&devpts_pty_count, 1, __ATOMIC_ACQ_REL);
	int reserve = fsi->reserve ? 0 : load_once(devpts_pty_reserve);
	if (count >= load_once(devpts_pty_limit) - reserve) {
		__atomic_sub_fetch(&devpts_pty_count, 1, __ATOMIC_ACQ_REL);
		return -ENOSPC;
	}
	// max is a number of terminals, while the ida wants the highest index: max=2 allows 0 and 1.
	int index = ida_alloc_max(&fsi->allocated, unsigned(fsi->max - 1), GFP_KERNEL);
	if (index < 0)
		__atomic_sub_fetch(&devpts_pty_count, 1, __ATOMIC_ACQ_REL);
	return index;
}

void devpts_index_free(devpts_instance *fsi, int index)
{
	// The number can be handed out again at once, so the node named after it has to be gone
	// already.
	ida_free(&fsi->allocated, unsigned(index));
	__atomic_sub_fetch(&devpts_pty_count, 1, __ATOMIC_ACQ_REL);
}

dentry *devpts_make_slave(devpts_instance *fsi, int index, void *priv)
{
	super_block *sb = fsi->sb;
	inode *i = new_inode(sb);
	if (!i)
		return error_ptr<dentry>(-ENOMEM);
	i->ino = u64(index) + 3;
	const cred *c = current_cred();
	// An owner given as an option wins over the ids of the calling task.
	i->uid = fsi->uid_set ? fsi->uid : c->fsuid;
	i->gid = fsi->gid_set ? fsi->gid : c->fsgid;
	(void)simple_inode_init_ts(i);
	init_special_inode(i, MODE_CHAR | fsi->mode, tty_devnum(PTY_SLAVE_MAJOR, u32(index)));
	// Room for the largest int, ten digits, and its terminator.
	char name[16];
	KLIBC(snprintf)(name, sizeof(name), "%d", index);
	dentry *d = simple_start_creating(sb->root, name);
	if (is_error_ptr(d)) {
		// The inode is not attached to a dentry yet, so it must be released by hand.
		iput(i);
		return error_ptr<dentry>(-ENOMEM);
	}
	// Set before the node is complete, so that whoever opens it finds its data.
	d->fs_data = priv;
	(void)d_make_persistent(d, i);
	fsnotify_create(sb->root->d_inode, d);
	simple_done_creating(d);
	// The entry is held by its pin and not by a reference for the caller. It is ended by
	// devpts_remove_slave, not by dput.
	return d;
}

void *devpts_slave_data(dentry *d)
{
	// Other file systems use fs_data for their own purposes, so it is read only from a devpts
	// entry.
	if (!d->sb || d->sb->magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return d->fs_data;
}

void devpts_remove_slave(dentry *d)
{
	WARN_ON_ONCE(d->sb->magic != DEVPTS_SUPER_MAGIC);
	inode *dir = d->parent->d_inode;
	down_write(&dir->i_rwsem);
	// Cleared first, under the directory lock, so that an open still holding this dentry finds no
	// terminal behind it.
	d->fs_data = nullptr;
	drop_nlink(d->d_inode);
	d_drop(d);
	fsnotify_delete(dir, d->d_inode, d);
	up_write(&dir->i_rwsem);
	// This gives up the pin and may free the entry, so it comes after the last use of d.
	d_make_discardable(d);
}

int devpts_register(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (!err)
		(void)sysctl_register_init_table("kernel/pty", pty_table, "pty_table", 3);
	return err;
}

} // extern "C"

fs_initcall(devpts_register);
