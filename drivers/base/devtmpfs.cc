/*
 * The device file system: one memory file system instance whose nodes
 * follow the devices that have numbers. A kernel thread, "kdevtmpfs",
 * living in a mount namespace of its own with the instance as its root,
 * makes and removes the nodes (and the directories their names need);
 * callers hand it requests and wait. Every mount of "devtmpfs" shows that
 * one instance.
 */
#include <norva/blkdev.h>
#include <norva/completion.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/device.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/boot_options.h>
#include <norva/kstrtox.h>
#include <norva/mm_helpers.h>
#include <norva/kthread.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/ramfs.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>

#include "base.h"

namespace
{
// Creates and removes device nodes in one shared memory file system. devtmpfs_start mounts the
// instance, registers the public type and starts the thread, which takes the instance as its root.
// devtmpfs_node_add and devtmpfs_node_remove then put a request on their own stack, push it on the
// shared list and sleep until the thread has stored a result. Inodes the thread makes carry a
// marker, by which removal tells them from those of others. Mounting the public type hands out the
// existing super block again.
struct node_request {
	node_request *next;
	completion done;
	int result;
	const char *name;
	u16 mode; /* 0: remove */
	u32 uid;
	u32 gid;
	device *dev;
};

constinit task_struct *thread = nullptr;
constinit vfsmount *instance = nullptr;
DEFINE_SPINLOCK(requests_lock);
// Newest first and guarded by requests_lock. The entries live on the stacks of waiting submitters.
constinit node_request *requests = nullptr;
constinit int mount_at_boot = 1;

/* Inodes the thread made carry this marker in their private pointer. */
void *marker()
{
	// The address of the variable serves as a unique tag; the value of thread plays no part.
	return &thread;
}

bool marked(const inode *i)
{
	return i && i->private_data == marker();
}

/* The internal type: the one instance, as a memory file system. */
fs_type internal_type = {.name = "devtmpfs",
			 .flags = 0,
			 .context_init = ramfs_init_fs_context,
			 .parameters = nullptr,
			 .super_kill = kill_anon_super};

/* The public type's context wraps a reconfiguration of the instance. */
struct public_context {
	fs_context *wrapped;
};

fs_context *wrapped_of(fs_context *fc)
{
	return static_cast<public_context *>(fc->fs_private)->wrapped;
}

void public_free(fs_context *fc)
{
	auto *pc = static_cast<public_context *>(fc->fs_private);
	// Null if public_context_init failed before it stored the wrapper.
	if (!pc)
		return;
	if (pc->wrapped)
		put_fs_context(pc->wrapped);
	kfree(pc);
	fc->fs_private = nullptr;
}

int public_parse_option(fs_context *fc, fs_parameter *param)
{
	fs_context *w = wrapped_of(fc);
	return w->ops && w->ops->parse_option ? w->ops->parse_option(w, param) : -ENOPARAM;
}

int public_parse_monolithic(fs_context *fc, void *data)
{
	fs_context *w = wrapped_of(fc);
	if (w->ops && w->ops->parse_monolithic)
		return w->ops->parse_monolithic(w, data);
	return generic_parse_monolithic(w, data);
}

int public_get_tree(fs_context *fc) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *sb = instance->sb;
	// The new mount's own hold on the shared super block. On success umount stays locked, as the
	// caller of get_tree expects.
	atomic_inc(&sb->active);
	down_write(&sb->umount);
	fs_context *w = wrapped_of(fc);
	if (w->ops && w->ops->reconfigure) {
		int err = w->ops->reconfigure(w);
		if (err) {
			// Gives back both the active count and the umount lock taken above.
			deactivate_locked_super(sb);
			return err;
		}
	}
	fc->root = dentry_get(sb->root);
	return 0;
}

constexpr fs_context_callbacks public_context_ops = {
    .free = public_free,
    .dup = nullptr,
    .parse_option = public_parse_option,
    .parse_monolithic = public_parse_monolithic,
    .get_tree = public_get_tree,
    .reconfigure = nullptr,
};

int public_context_init(fs_context *fc)
{
	auto *pc = static_cast<public_context *>(kzalloc(sizeof(public_context), GFP_KERNEL));
	if (!pc)
		return -ENOMEM;
	// The super block already exists, so options of a later mount can take effect only as a
	// reconfiguration of it.
	fs_context *w = fs_context_new_for_reconfigure(instance->root, 0, 0);
	if (is_error_ptr(w)) {
		kfree(pc);
		return int(ptr_error(w));
	}
	pc->wrapped = w;
	fc->fs_private = pc;
	fc->ops = &public_context_ops;
	return 0;
}

fs_type public_type = {.name = "devtmpfs",
		       .flags = 0,
		       .context_init = public_context_init,
		       .parameters = nullptr,
		       .super_kill = kill_anon_super};

/* Marks the inode and sets its mode and owner in one change. */
int node_attrs_set(mnt_idmap *idmap, dentry *d, u16 mode, u32 uid, u32 gid)
{
	inode *i = d_inode(d);
	inode_attr_change change = {};
	change.valid = ATTR_MODE | ATTR_UID | ATTR_GID;
	change.mode = mode;
	change.uid = vfsuid_t{uid};
	change.gid = vfsgid_t{gid};
	// notify_change requires the inode's lock to be held.
	down_write(&i->i_rwsem);
	int err = notify_change(idmap, d, &change, nullptr);
	up_write(&i->i_rwsem);
	return err;
}

int dir_make(const char *name)
{
	pathname *n = pathname_from_kernel(name);
	if (is_error_ptr(n))
		return int(ptr_error(n));
	path parent;
	dentry *d = name_create_start(WALK_AT_CWD, n, &parent, WALK_DIRECTORY);
	int err;
	if (is_error_ptr(d)) {
		err = int(ptr_error(d));
	} else {
		dentry *got =
		    vfs_mkdir(parent.mnt->idmap, d_inode(parent.dentry), d, 0755, nullptr);
		if (is_error_ptr(got)) {
			err = int(ptr_error(got));
			// After a failure there is no child left to hand back, but the parent still has to be
			// finished below.
			d = nullptr;
		} else {
			d = got;
			// Lets dir_remove recognise the directory as one it may delete.
			d_inode(d)->private_data = marker();
			err = 0;
		}
		path_create_done(&parent, d);
	}
	pathname_put(n);
	return err;
}

/* Every directory the name needs, outermost first. */
int dirs_make(const char *name)
{
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	int err = 0;
	// For "bus/usb/001" this makes "bus" and then "bus/usb"; the last component has no slash after
	// it and is left to the caller.
	for (char *s = copy; (s = strchr(s, '/')); s++) {
		*s = 0;
		err = dir_make(copy);
		*s = '/';
		if (err && err != -EEXIST)
			break;
		// A directory that already exists is as good as a new one.
		err = 0;
	}
	kfree(copy);
	return err;
}

} // namespace

extern "C" int devtmpfs_handle_create(const char *name, u16 mode, u32 uid, u32 gid, device *dev)
{
	pathname *n = pathname_from_kernel(name);
	if (is_error_ptr(n))
		return int(ptr_error(n));
	path parent;
	dentry *d = name_create_start(WALK_AT_CWD, n, &parent, 0);
	// The parent directory is missing. The result of dirs_make is not needed, because the second
	// attempt fails by itself if the directories are still absent.
	if (d == error_ptr<dentry>(-ENOENT)) {
		(void)dirs_make(name);
		d = name_create_start(WALK_AT_CWD, n, &parent, 0);
	}
	int err;
	if (is_error_ptr(d)) {
		err = int(ptr_error(d));
	} else {
		mnt_idmap *idmap = parent.mnt->idmap;
		err = vfs_mknod(idmap, d_inode(parent.dentry), d, mode, dev->devt, nullptr);
		// vfs_mknod takes no owner, so owner and mode are set afterwards; if that fails, the node
		// stays and the create still counts as done.
		if (!err) {
			(void)node_attrs_set(idmap, d, mode, uid, gid);
			d_inode(d)->private_data = marker();
		}
		path_create_done(&parent, d);
	}
	pathname_put(n);
	return err;
}

namespace
{
/* Looks the last component of name up under its locked parent and runs op on it. */
template <typename Op>
int with_locked_child(const char *name, Op op)
{
	pathname *n = pathname_from_kernel(name);
	if (is_error_ptr(n))
		return int(ptr_error(n));
	path parent;
	hashed_name last;
	int kind;
	int err = path_parent_lookup_by_name(WALK_AT_CWD, n, 0, &parent, &last, &kind);
	if (!err) {
		// Refuses names that end in something other than a plain component, such as "..".
		if (kind != COMP_NORMAL) {
			err = -EINVAL;
		} else {
			dentry *d = dirop_start(parent.dentry, &last, 0, false);
			if (is_error_ptr(d)) {
				err = int(ptr_error(d));
			} else {
				// Runs with the parent locked, so the child cannot be renamed or removed under op.
				err = op(&parent, d);
				end_dirop(d);
			}
		}
		path_put(&parent);
	}
	pathname_put(n);
	return err;
}

int dir_remove(const char *name)
{
	return with_locked_child(name, [](path *parent, dentry *d) -> int {
		inode *i = d_inode(d);
		if (!i)
			return -ENOENT;
		// A directory made by someone else stays, and the error stops the climb in dirs_remove.
		if (!marked(i))
			return -EPERM;
		// Fails on a directory that still has entries, which also ends the climb.
		return vfs_rmdir(parent->mnt->idmap, d_inode(parent->dentry), d, nullptr);
	});
}

/* The now possibly empty directories of name, deepest first, while they are ours. */
void dirs_remove(const char *name)
{
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy)
		return;
	// For "bus/usb/001" this tries "bus/usb" and then "bus", and stops at the first that cannot be
	// removed.
	for (;;) {
		char *slash = strrchr(copy, '/');
		if (!slash)
			break;
		*slash = 0;
		if (dir_remove(copy))
			break;
	}
	kfree(copy);
}

} // namespace

extern "C" int devtmpfs_handle_remove(const char *name, device *dev)
{
	bool deleted = false;
	int err = with_locked_child(name, [&](path *parent, dentry *d) -> int {
		inode *i = d_inode(d);
		if (!i)
			return -ENOENT;
		u16 type = dev->cls == &disk_class ? MODE_BLOCK : MODE_CHAR;
		// A node that user space put in place of ours is left alone. The result is 0, but deleted
		// stays false, so its directories are not touched either.
		if (!marked(i) || (i->mode & MODE_TYPE) != type || i->rdev != dev->devt)
			return 0;
		// Takes away permissions and owner before the unlink, because the inode may live on
		// through a hard link, which would otherwise still give access to the device.
		mnt_idmap *idmap = parent->mnt->idmap;
		(void)node_attrs_set(idmap, d, u16(i->mode & MODE_TYPE), 0, 0);
		// Keeps the inode from going away in the middle of the unlink.
		ihold(i);
		int ret = vfs_unlink(idmap, d_inode(parent->dentry), d, nullptr);
		// -ENOENT counts as deleted, since the name is gone either way.
		if (ret == 0 || ret == -ENOENT)
			deleted = true;
		iput(i);
		return ret;
	});
	if (deleted && strchr(name, '/'))
		dirs_remove(name);
	return err;
}

namespace
{
int submit(node_request *req)
{
	completion_init(&req->done);
	spin_lock(&requests_lock);
	req->next = requests;
	requests = req;
	spin_unlock(&requests_lock);
	(void)wake_up_process(thread);
	// req lives on the caller's stack, so this must not return before the thread is done with it.
	wait_for_completion(&req->done);
	return req->result;
}

int thread_setup(void)
{
	int err = int(unshare_call(0x100000));
	if (err)
		return err;
	err = boot_mount("devtmpfs", "/", "devtmpfs", ROOT_MOUNT_SILENT, nullptr);
	if (err)
		return err;
	/*
	 * Into the instance now mounted over the root: the walk of "/.." stops
	 * at the root itself, so the mount on it is stepped into here.
	 */
	path top;
	err = kern_path("/", WALK_FOLLOW, &top);
	if (err)
		return err;
	vfsmount *m = lookup_mnt(&top);
	path_put(&top);
	if (!m)
		return -ENOENT;
	path inside = {m, m->root};
	task_fs_state_set_pwd(get_current()->fs, &inside);
	mntput(m);
	// Makes the working directory set above the root, so that later names are resolved inside the
	// instance.
	return boot_chroot(".");
}

[[noreturn]] void thread_serve(void)
{
	for (;;) {
		spin_lock(&requests_lock);
		while (!requests) {
			// Set while the lock is held: a submitter adds its request under the same lock and
			// wakes the thread afterwards, so a wake-up between the check and schedule() is not
			// lost.
			store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
			spin_unlock(&requests_lock);
			schedule();
			spin_lock(&requests_lock);
		}
		node_request *req = requests;
		// Takes the whole list at once, so the file system work runs without the spinlock and new
		// requests can gather meanwhile.
		requests = nullptr;
		spin_unlock(&requests_lock);
		while (req) {
			// Read before complete(), after which the submitter may return and its stack frame,
			// req included, is gone.
			node_request *next = req->next;
			if (req->mode)
				req->result = devtmpfs_handle_create(req->name, req->mode, req->uid,
								     req->gid, req->dev);
			else
				req->result = devtmpfs_handle_remove(req->name, req->dev);
			complete(&req->done);
			req = next;
		}
	}
}

struct setup_report {
	int result;
	completion done;
};

int devtmpfs_thread(void *data)
{
	auto *report = static_cast<setup_report *>(data);
	int err = thread_setup();
	// The report is on the stack of devtmpfs_start, so it is not touched after complete(); the
	// return value comes from err.
	report->result = err;
	complete(&report->done);
	if (err)
		return err;
	thread_serve();
}

} // namespace

extern "C" {

int devtmpfs_start(void)
{
	// A writable array rather than a literal, since option parsing may split the string in place.
	char options[] = "mode=0755";
	vfsmount *m = vfs_mount_type(&internal_type, 0, "devtmpfs", options);
	if (is_error_ptr(m)) {
		pr_err("devtmpfs: unable to create devtmpfs %ld\n", ptr_error(m));
		return int(ptr_error(m));
	}
	instance = m;
	// Must come before the thread starts, because its setup mounts "devtmpfs" by name.
	int err = register_filesystem(&public_type);
	if (err) {
		pr_err("devtmpfs: unable to register devtmpfs type %d\n", err);
		return err;
	}
	setup_report report = {};
	completion_init(&report.done);
	task_struct *t = kthread_create_on_node(devtmpfs_thread, &report, -1, "kdevtmpfs");
	if (is_error_ptr(t)) {
		err = int(ptr_error(t));
	} else {
		thread = t;
		(void)wake_up_process(t);
		wait_for_completion(&report.done);
		err = report.result;
	}
	if (err) {
		pr_err("devtmpfs: unable to create devtmpfs %d\n", err);
		(void)unregister_filesystem(&public_type);
		// With a null thread the node functions return 0 at once instead of waiting for a thread
		// that has ended.
		thread = nullptr;
		return err;
	}
	pr_info("devtmpfs: initialized\n");
	return 0;
}

int devtmpfs_node_add(device *dev)
{
	// Without the thread there is nobody to serve the request; success is reported so that the
	// device can still be added.
	if (!thread)
		return 0;
	node_request req = {};
	u16 mode = 0;
	char *tmp = nullptr;
	req.name = device_devnode_name(dev, &mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	// Without a mode of its own the node is open to its owner alone.
	if (!mode)
		mode = 0600;
	mode |= dev->cls == &disk_class ? MODE_BLOCK : MODE_CHAR;
	// The type bit makes this nonzero, which thread_serve reads as "create".
	req.mode = mode;
	req.dev = dev;
	int err = submit(&req);
	// Freed only after the request is finished, since req.name may point into this buffer.
	kfree(tmp);
	return err;
}

int devtmpfs_node_remove(device *dev)
{
	if (!thread)
		return 0;
	node_request req = {};
	char *tmp = nullptr;
	u16 mode = 0;
	req.name = device_devnode_name(dev, &mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	// req.mode stays 0, which marks a removal; the mode reported with the name is not used.
	req.dev = dev;
	int err = submit(&req);
	kfree(tmp);
	return err;
}

int devtmpfs_mount_on_dev(void)
{
	if (!mount_at_boot || !thread)
		return 0;
	// The target has no leading slash, so it is found from the caller's working directory.
	int err = boot_mount("devtmpfs", "dev", "devtmpfs", ROOT_MOUNT_SILENT, nullptr);
	if (err)
		pr_info("devtmpfs: error mounting %d\n", err);
	else
		pr_info("devtmpfs: mounted\n");
	return err;
}

int devtmpfs_mount_option(char *value)
{
	int v;
	// Base 0 accepts decimal, octal and hexadecimal. A value that does not parse leaves the
	// setting as it was.
	if (!value || kstrtoint(value, 0, &v))
		return 0;
	mount_at_boot = v;
	return 1;
}

} // extern "C"
