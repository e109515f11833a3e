/*
 * The VFS mounts test kernel (kimage-vfs-walk-test): the real kernel whose
 * late scheduler set-up is followed by a kernel thread that registers a
 * test-only file system whose directories come from a table, mounts it
 * through mount contexts (twice as one shared instance, once as a keyed
 * instance attached on a directory of the first), walks a table of paths
 * lock-free and with references, requiring the same answers, and
 * unmounts both. It prints "vfs mounts selftest: N passed, M failed",
 * then stops.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/kthread.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/panic.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/sched.h>

#include "../../fs/mount_internal.h"
#include "../../fs/namei_internal.h"
#include "../harness/test_checks.h"

extern "C" void __real_sched_late_init(void);
extern "C" void __wrap_sched_late_init(void);

namespace
{

test_checks checks = {"vfs mounts selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* One name of the tree: its directory's inode number, and a link body for links. */
struct tree_entry {
	u64 dir;
	const char *name;
	u64 ino;
	unsigned mode;
	const char *body;
};

constexpr tree_entry tree[] = {
    {1, "dir", 2, MODE_DIR | 0755, nullptr},        {2, "file", 3, MODE_REG | 0644, nullptr},
    {2, "sub", 4, MODE_DIR | 0755, nullptr},        {1, "l_dir", 5, MODE_LINK | 0777, "dir"},
    {1, "l_abs", 6, MODE_LINK | 0777, "/dir/file"}, {4, "inner", 7, MODE_DIR | 0755, nullptr},
};

dentry *tree_lookup(inode *dir, dentry *d, unsigned);
const char *tree_link(dentry *, inode *i, link_release *)
{
	return i->cached_link;
}
constexpr inode_operations dir_ops = {.lookup = tree_lookup};
constexpr inode_operations link_ops = {.get_link = tree_link};

inode *tree_inode(super_block *sb, u64 ino, unsigned mode, const char *body)
{
	inode *i = iget_locked(sb, ino);
	if (i && (i->state & I_STATE_NEW)) {
		i->mode = u16(mode);
		if (mode_is_dir(mode))
			i->ops = &dir_ops;
		if (body) {
			i->ops = &link_ops;
			i->cached_link = body;
		}
		unlock_new_inode(i);
	}
	return i;
}

dentry *tree_lookup(inode *dir, dentry *d, unsigned)
{
	for (const tree_entry &e : tree)
		if (e.dir == dir->ino && d->name.len == __builtin_strlen(e.name) &&
		    !__builtin_memcmp(d->name.name, e.name, d->name.len))
			return d_splice_alias(tree_inode(dir->sb, e.ino, e.mode, e.body), d);
	return d_splice_alias(nullptr, d);
}

int tree_fill(super_block *sb, fs_context *)
{
	inode *root = tree_inode(sb, 1, MODE_DIR | 0755, nullptr);
	if (!root)
		return -ENOMEM;
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

/* Null: one shared instance; else the key of a keyed instance. */
void *mount_key;
int keyed_key;

int tree_get_tree(fs_context *fc)
{
	return mount_key ? get_tree_keyed(fc, tree_fill, mount_key)
			 : get_tree_single(fc, tree_fill);
}

constexpr fs_context_callbacks tree_context_ops = {.free = nullptr,
						   .dup = nullptr,
						   .parse_option = nullptr,
						   .parse_monolithic = nullptr,
						   .get_tree = tree_get_tree,
						   .reconfigure = nullptr};

int tree_context_init(fs_context *fc)
{
	fc->ops = &tree_context_ops;
	return 0;
}

fs_type type = {.name = "vfs-walk-selftest", .flags = 0, .context_init = tree_context_init};

vfsmount *mount_tree(void *key)
{
	mount_key = key;
	fs_context *fc = fs_context_new_for_mount(&type, 0);
	if (is_error_ptr(fc))
		return nullptr;
	vfsmount *m = fc_mount(fc);
	put_fs_context(fc);
	return is_error_ptr(m) ? nullptr : m;
}

/* The inode number reached (plus 100 on the keyed instance), or the error. */
long walk(vfsmount *top, vfsmount *keyed, const char *text, unsigned flags, int mode)
{
	pathname *name = pathname_from_kernel(text);
	if (is_error_ptr(name))
		return ptr_error(name);
	path root = {top, top->root}, got{};
	int err = mode < 0 ? path_lookup_by_name(WALK_AT_CWD, name, flags, &got, &root)
			   : path_walk_once(WALK_AT_CWD, name, flags | (mode ? WALK_RCU : 0), &got,
					    &root);
	pathname_put(name);
	if (err)
		return err;
	long ino = long(got.dentry->d_inode->ino) + (got.mnt == keyed ? 100 : 0);
	path_put(&got);
	return ino;
}

struct walk_row {
	const char *path;
	unsigned flags;
	long want;
	bool restarts; /* the lock-free attempt cannot finish: -ECHILD */
};

constexpr walk_row rows[] = {
    {"/dir/file", 0, 3, false},
    {"dir/./file", 0, 3, false},
    {"/dir/../dir/file", 0, 3, false},
    {"/..", 0, 1, false},
    {"/dir/sub", 0, 101, false},
    {"/dir/sub/..", 0, 2, false},
    {"/dir/sub/../file", 0, 3, false},
    {"/l_dir/file", 0, 3, false},
    {"/l_abs", WALK_FOLLOW, 3, false},
    {"/l_abs", 0, 6, false},
    {"/dir/file/", 0, -ENOTDIR, false},
    {"/dir/sub", WALK_NO_XDEV, -EXDEV, false}, /* handed over to references */
    {"l_abs", WALK_BENEATH | WALK_FOLLOW, -EXDEV, false},
    {"..", WALK_BENEATH, -EXDEV, true},
    {"dir/sub/..", WALK_BENEATH, 2, false},
};

void run(void)
{
	check("the type registers", register_filesystem(&type) == 0);
	vfsmount *top = mount_tree(nullptr);
	vfsmount *again = mount_tree(nullptr);
	check("a single-instance type mounts", top && again);
	if (!top || !again)
		return;
	check("a second mount shares the super block",
	      again->sb == top->sb && atomic_read(&top->sb->active) == 2);
	mntput(again);
	mount_delayed_release_flush(); /* a kernel thread's releases wait a tick */
	check("its mount's release leaves one active user", atomic_read(&top->sb->active) == 1);
	vfsmount *keyed = mount_tree(&keyed_key);
	check("a keyed instance is a super block of its own", keyed && keyed->sb != top->sb);
	if (!keyed)
		return;

	path dir{};
	check("the mount point resolves", vfs_path_lookup(top->root, top, "dir/sub", 0, &dir) == 0);
	mount_point_record *mp = mount_point_get(dir.dentry);
	check("the mount point is recorded", !is_error_ptr(mp));
	if (is_error_ptr(mp))
		return;
	mount_attach(real_mount(keyed), real_mount(top), mp);

	for (const walk_row &r : rows) {
		long locked = walk(top, keyed, r.path, r.flags, 0);
		long lockless = walk(top, keyed, r.path, r.flags, 1);
		long full = walk(top, keyed, r.path, r.flags, -1);
		bool ok = locked == r.want && full == locked &&
			  lockless == (r.restarts ? -ECHILD : locked);
		if (!ok)
			_printk(KERN_ERR "vfs mounts selftest: %s: %ld %ld %ld\n", r.path, locked,
				lockless, full);
		check(r.path, ok);
	}

	mount_detach(real_mount(keyed));
	path_put(&dir);
	mntput(keyed);
	mntput(top);
	mount_delayed_release_flush(); /* a kernel thread's releases wait a tick */
	check("both unmount", hash_list_empty(&type.supers));
	check("the type unregisters", unregister_filesystem(&type) == 0);
}

int selftest_thread(void *)
{
	run();
	test_checks_report(checks);
	panic("vfs mounts selftest: finished");
}

} // namespace

extern "C" {

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	int pid = kernel_thread_create(selftest_thread, nullptr, "vfs-walk-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
}
}
