/*
 * Namespace files. Each namespace has at most one dentry here, kept in the
 * namespace's stash slot while anything refers to it; its inode holds one
 * counted and one active reference on the namespace and drops both when
 * it is evicted. Names read "kind:[inode number]".
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/libfs_offsets.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>

namespace
{

// Hands out files that stand for namespaces and answers ioctls on them. An opener passes a counted
// reference to nsfs_path_of_ns, which gets the dentry through the stash slot; the reference is
// used up there, so callers do not drop it even on error. Ioctls get the namespace back from the
// inode's private_data, and those that open another namespace take the same path. File handles
// start from the namespace's id and join that path after their checks. All of this needs
// nsfs_mount, so nsfs_init has to run first.
vfsmount *nsfs_mount;

constexpr u32 NS_KIND_PID_FLAG = 0x20000000u, NS_KIND_USER_FLAG = 0x10000000u,
	      NS_KIND_MNT_FLAG = 0x20000u;

dentry **slot_of(namespace_common *ns)
{
	return reinterpret_cast<dentry **>(&ns->cached_dentry);
}

void nsfs_put_data(void *data)
{
	auto *ns = static_cast<namespace_common *>(data);
	ns->kind_ops->put_ref(ns);
}

long nsfs_ioctl(file *f, unsigned cmd, unsigned long arg);

const file_ops nsfs_file_ops = {.ioctl = reinterpret_cast<file_op_slot>(nsfs_ioctl)};

int nsfs_init_inode(inode *i, void *data)
{
	auto *ns = static_cast<namespace_common *>(data);
	i->ino = ns->inode_number;
	i->private_data = ns;
	i->mode |= 0444;
	i->fops = &nsfs_file_ops;
	// Only the active reference is taken here; the counted one comes in with data.
	ns_active_ref_get(ns);
	return 0;
}

constexpr stashed_dentry_ops nsfs_stash_ops = {nullptr, nsfs_put_data, nsfs_init_inode};

void nsfs_evict(inode *i)
{
	auto *ns = static_cast<namespace_common *>(i->private_data);
	clear_inode(i);
	// The counted reference goes last: it keeps ns valid while the active one is dropped, and
	// dropping it may free ns.
	ns_active_ref_put(ns);
	ns->kind_ops->put_ref(ns);
}

char *nsfs_dname(dentry *d, char *buf, int len)
{
	inode *i = d_inode(d);
	auto *ns = static_cast<namespace_common *>(i->private_data);
	return dentry_name_printf(buf, len, "%s:[%llu]", ns->kind_ops->kind_name,
				  static_cast<unsigned long long>(i->ino));
}

constexpr dentry_ops nsfs_dentry_ops = {.prune = stashed_dentry_prune_slot, .dname = nsfs_dname};

constexpr super_block_ops nsfs_super_ops = {
    .inode_drop_test = inode_just_drop,
    .inode_evict = nsfs_evict,
    .fs_statfs = simple_statfs,
};

/* The initial namespaces are never counted. */
bool ns_is_initial(const namespace_common *ns)
{
	return ns->unique_id <= NS_LAST_INITIAL_ID;
}

/* Handles: {unique id (64-bit), kind flag, inode number}, 16 bytes. */
constexpr int NSFS_HANDLE_TYPE = 0xf1;
constexpr int NSFS_HANDLE_WORDS = 4;

int nsfs_encode_fh(inode *i, u32 *words, int *len, inode *parent)
{
	if (parent)
		return FILEID_INVALID;
	if (*len < NSFS_HANDLE_WORDS) {
		*len = NSFS_HANDLE_WORDS;
		return FILEID_INVALID;
	}
	auto *ns = static_cast<namespace_common *>(i->private_data);
	// High half first: id 0x100000005 is stored as 1 and 5, and nsfs_fh_to_dentry joins them
	// again.
	words[0] = u32(ns->unique_id >> 32);
	words[1] = u32(ns->unique_id);
	words[2] = ns->kind_flag;
	words[3] = u32(i->ino);
	*len = NSFS_HANDLE_WORDS;
	return NSFS_HANDLE_TYPE;
}

dentry *nsfs_fh_to_dentry(super_block *, const u32 *words, int len, int type)
{
	if (len < NSFS_HANDLE_WORDS || type != NSFS_HANDLE_TYPE)
		return nullptr;
	for (int k = NSFS_HANDLE_WORDS; k < len; k++)
		if (words[k])
			return nullptr;
	u64 id = (u64(words[0]) << 32) | words[1];
	u32 kind = words[2], inum = words[3];
	// Kind and inode number come together or not at all: both zero means a lookup by id alone,
	// while kind 0x20000 with inode number 0 is refused.
	if (!id || !kind != !inum)
		return nullptr;
	rcu_read_lock();
	namespace_common *ns = ns_tree_find_by_id(id, kind);
	if (ns && ((inum && ns->inode_number != inum) || (kind && ns->kind_flag != kind) ||
		   !atomic_read(&ns->active_refs)))
		ns = nullptr;
	// RCU only keeps the memory readable, so a namespace whose count has already reached zero must
	// not be revived. Initial namespaces are used without taking a count.
	if (ns && !ns_is_initial(ns) && !refcount_inc_not_zero(&ns->ref_count))
		ns = nullptr;
	rcu_read_unlock();
	if (!ns)
		return nullptr;
	// Refused only when all three hold: the caller is not in this namespace, the namespace has an
	// owner, and the caller does not see all.
	if (!nsfs_is_current_ns(ns) && ns->kind_ops->owner_ns(ns) && !ns_caller_sees_all()) {
		ns->kind_ops->put_ref(ns);
		return error_ptr<dentry>(-EPERM);
	}
	// Exactly one kind bit may be set, and it must be a known one: 0x20000 & 0x1ffff is 0 and
	// passes, while 0x30000 & 0x2ffff leaves 0x20000 and is refused.
	if (!(ns->kind_flag & NS_KIND_FLAGS) || (ns->kind_flag & (ns->kind_flag - 1))) {
		ns->kind_ops->put_ref(ns);
		return error_ptr<dentry>(-EOPNOTSUPP);
	}
	path p;
	int err = nsfs_path_of_ns(ns, &p);
	if (err)
		return error_ptr<dentry>(err);
	// Only a dentry can be returned, so the mount reference is given back and the dentry's
	// reference passes to the caller.
	mntput(p.mnt);
	return p.dentry;
}

int nsfs_handle_permission(handle_decode_ctx *, unsigned)
{
	return 0;
}

file *nsfs_handle_open(const path *p, unsigned open_flags)
{
	open_request req = open_request_from_flags(open_flags & ~(OPEN_F_CREAT | OPEN_F_EXCL), 0);
	open_intent in;
	if (int err = open_request_check(&req, &in))
		return error_ptr<file>(err);
	return file_open_at_path(p, &in);
}

constexpr exportfs_ops nsfs_export_ops = {
    .encode_fh = nsfs_encode_fh,
    .fh_to_dentry = nsfs_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = nullptr,
    .permission = nsfs_handle_permission,
    .open = nsfs_handle_open,
};

int nsfs_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_super_ops;
	ctx->export_ops = &nsfs_export_ops;
	ctx->dentry_ops = &nsfs_dentry_ops;
	ctx->dentry_flags = DF_DONT_CACHE;
	return 0;
}

fs_type nsfs_type = {.name = "nsfs",
		     .flags = 0,
		     .context_init = nsfs_context_init,
		     .parameters = nullptr,
		     .super_kill = kill_anon_super};

// T fixes how many bytes the caller's buffer must hold, 4 for u32 and 8 for u64; a partial copy
// counts as -EFAULT.
template <typename T>
long put_out(unsigned long arg, T v)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

/* The related namespaces, counted, or an error pointer. */
namespace_common *owner_of(namespace_common *ns)
{
	user_namespace *owner = ns->kind_ops->owner_ns(ns);
	if (!owner)
		return error_ptr<namespace_common>(-EPERM);
	/* The owner must lie at or below the caller's own user namespace. */
	user_namespace *mine = current_cred()->user_ns;
	// Climbs from the owner towards the root. If the caller sits in a child of the owner, the walk
	// never meets the caller's namespace, runs off the top at null and fails with -EPERM.
	for (user_namespace *u = owner; u != mine; u = u->parent)
		if (!u)
			return error_ptr<namespace_common>(-EPERM);
	return &user_ns_get(owner)->ns;
}

/* Only the pid and user kinds have parents. */
namespace_common *parent_of(namespace_common *ns)
{
	if (!ns->kind_ops->parent_ns)
		return error_ptr<namespace_common>(-EINVAL);
	return ns->kind_ops->parent_ns(ns);
}

/* A number of one namespace as seen from another: the number, or -ESRCH. */
long translate(int nr, pid_namespace *from, pid_namespace *to, bool group)
{
	if (nr <= 0)
		return -ESRCH;
	long ret = -ESRCH;
	rcu_read_lock();
	task_struct *t = pid_ns_find_task(nr, from);
	if (t) {
		// A task that has no number in the target namespace leaves ret at -ESRCH. Only the number
		// leaves the RCU section, so no task reference is needed.
		int v = __task_pid_nr_ns(t, group ? PIDTYPE_TGID : PIDTYPE_PID, to);
		if (v > 0)
			ret = v;
	}
	rcu_read_unlock();
	return ret;
}

long mount_record_out(namespace_common *ns, unsigned long arg, unsigned size)
{
	mount_ns_record r{};
	// The size comes from the ioctl number. A caller asking for 8 bytes gets the first 8 of the
	// record; one asking for more than sizeof(r) gets sizeof(r) bytes, and the rest of its buffer
	// is left untouched.
	r.record_size = size < sizeof(r) ? size : sizeof(r);
	u32 n = record_of(ns, mnt_namespace, ns)->nr_mounts;
	// One less than nr_mounts, held at 0 so that a count of 0 does not wrap round to a huge value.
	r.mount_count = n ? n - 1 : 0;
	r.namespace_id = ns->unique_id;
	return _copy_to_user(reinterpret_cast<void *>(arg), &r, r.record_size) ? -EFAULT : 0;
}

long neighbour_open(namespace_common *ns, unsigned long arg, unsigned size, bool back)
{
	if (!ns_caller_sees_all())
		return -EPERM;
	/* The neighbour comes referenced; the namespace file takes the reference over. */
	mnt_namespace *next = mount_ns_next_visible(record_of(ns, mnt_namespace, ns), back);
	if (is_error_ptr(next))
		return ptr_error(next);
	namespace_common *n = &next->ns;
	int fd = get_unused_fd_flags(OPEN_CLOEXEC);
	if (fd < 0) {
		n->kind_ops->put_ref(n);
		return fd;
	}
	file *f = nsfs_open_namespace_file(n);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return ptr_error(f);
	}
	long err = mount_record_out(n, arg, size);
	if (err) {
		fput(f);
		put_unused_fd(u32(fd));
		return err;
	}
	// Installed last, because other threads can use the descriptor from then on; the failures
	// above can still undo everything with fput and put_unused_fd.
	fd_install(u32(fd), f);
	return fd;
}

long nsfs_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *ns = static_cast<namespace_common *>(f->f_inode->private_data);
	/* The extensible commands take any non-zero size. */
	unsigned size = (cmd >> 16) & 0x1fff;
	// Bits 16 to 28 carry the record size, so they are cleared on both sides before comparing. A
	// size of 8 or 64 matches the same command; with 0 it falls through to -ENOIOCTLCMD.
	unsigned base = cmd & ~(0x1fffu << 16);
	if (size && base == (NSFS_MOUNT_NS_RECORD & ~(0x1fffu << 16))) {
		if (ns->kind_flag != NS_KIND_MNT_FLAG)
			return -EINVAL;
		return mount_record_out(ns, arg, size);
	}
	if (size && base == (NSFS_MOUNT_NS_NEXT & ~(0x1fffu << 16)))
		return neighbour_open(ns, arg, size, false);
	if (size && base == (NSFS_MOUNT_NS_PREV & ~(0x1fffu << 16)))
		return neighbour_open(ns, arg, size, true);
	switch (cmd) {
	case NSFS_OPEN_OWNER_NS:
		return open_related_ns(ns, owner_of);
	case NSFS_OPEN_PARENT_NS:
		return open_related_ns(ns, parent_of);
	case NSFS_QUERY_KIND:
		return ns->kind_flag;
	case NSFS_QUERY_OWNER_UID: {
		if (ns->kind_flag != NS_KIND_USER_FLAG)
			return -EINVAL;
		user_namespace *u = record_of(ns, user_namespace, ns);
		// An owner with no mapping in the caller's user namespace comes out as the overflow uid,
		// not as an error.
		return put_out<u32>(arg, from_kuid_munged(current_cred()->user_ns, u->owner));
	}
	case NSFS_QUERY_MOUNT_NS_ID:
		if (ns->kind_flag != NS_KIND_MNT_FLAG)
			return -EINVAL;
		return put_out<u64>(arg, ns->unique_id);
	case NSFS_QUERY_ID:
		return put_out<u64>(arg, ns->unique_id);
	case NSFS_PID_TO_CALLER:
	case NSFS_TGID_TO_CALLER:
	case NSFS_PID_FROM_CALLER:
	case NSFS_TGID_FROM_CALLER: {
		if (ns->kind_flag != NS_KIND_PID_FLAG)
			return -EINVAL;
		pid_namespace *target = record_of(ns, pid_namespace, ns);
		pid_namespace *mine = task_active_pid_ns(get_current());
		bool group = cmd == NSFS_TGID_TO_CALLER || cmd == NSFS_TGID_FROM_CALLER;
		// arg is the number itself, not a pointer. For a task that is 7 in the file's pid
		// namespace and 4120 in the caller's, the TO_CALLER commands turn 7 into 4120 and the
		// FROM_CALLER ones turn 4120 into 7.
		if (cmd == NSFS_PID_TO_CALLER || cmd == NSFS_TGID_TO_CALLER)
			return translate(int(arg), target, mine, group);
		return translate(int(arg), mine, target, group);
	}
	}
	return -ENOIOCTLCMD;
}

} // namespace

extern "C" {

void nsfs_init(void)
{
	vfsmount *m = kern_mount_type(&nsfs_type);
	if (is_error_ptr(m))
		panic("can't set nsfs up\n");
	// Set before nsfs_mount is published, because the path lookup is handed only the mount and has
	// to reach the stash callbacks through its superblock.
	m->sb->fs_info = const_cast<stashed_dentry_ops *>(&nsfs_stash_ops);
	m->sb->flags &= ~SB_F_KERNEL_MOUNT;
	nsfs_mount = m;
}

int nsfs_path_of_ns(namespace_common *ns, path *out)
{
	if (!ns)
		return -ENOENT;
	return stashed_dentry_path_get(slot_of(ns), nsfs_mount, ns, out);
}

int nsfs_path_of_task_ns(path *out, task_struct *t, const namespace_operations *ops)
{
	return nsfs_path_of_ns(ops->get_of_task(t), out);
}

int nsfs_name_of_task_ns(char *buf, size_t size, task_struct *t, const namespace_operations *ops)
{
	namespace_common *ns = ops->get_of_task(t);
	if (!ns)
		return -ENOENT;
	// snprintf returns the full length even when it cuts the text: "mnt:[4026531840]" in a buffer
	// of 8 stores 7 characters and returns 16.
	int n = snprintf(buf, size, "%s:[%u]",
			 ops->display_name ? ops->display_name : ops->kind_name, ns->inode_number);
	ops->put_ref(ns);
	return n;
}

file *nsfs_open_namespace_file(namespace_common *ns)
{
	path p;
	int err = nsfs_path_of_ns(ns, &p);
	if (err)
		return error_ptr<file>(err);
	file *f = dentry_open(&p, OPEN_RDONLY, current_cred());
	// An opened file holds its own references to the path; after a failed open this releases what
	// the lookup took.
	path_put(&p);
	return f;
}

int nsfs_open_namespace_fd(namespace_common *ns)
{
	int fd = get_unused_fd_flags(OPEN_CLOEXEC);
	if (fd < 0) {
		// Nothing has taken the reference over yet, so it is dropped by hand; further down, the
		// open call uses it up even when it fails.
		ns->kind_ops->put_ref(ns);
		return fd;
	}
	file *f = nsfs_open_namespace_file(ns);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return int(ptr_error(f));
	}
	fd_install(u32(fd), f);
	return fd;
}

int open_related_ns(namespace_common *ns, namespace_common *(*related)(namespace_common *ns))
{
	namespace_common *r = related(ns);
	if (is_error_ptr(r))
		return int(ptr_error(r));
	return nsfs_open_namespace_fd(r);
}

bool nsfs_file_test(const file *f)
{
	return f->ops == &nsfs_file_ops;
}

// Takes no reference, so the result may be used only while the file is held.
namespace_common *nsfs_file_namespace(const file *f)
{
	return nsfs_file_test(f) ? static_cast<namespace_common *>(f->f_inode->private_data)
				 : nullptr;
}

void nsfs_root_path_get(path *out)
{
	out->mnt = mntget(nsfs_mount);
	out->dentry = dentry_get(nsfs_mount->sb->root);
}

namespace_common *nsfs_dentry_namespace(const dentry *d)
{
	const inode *i = d ? d->d_inode : nullptr;
	// Gives null for a missing or negative dentry, for one of another filesystem, and for calls
	// made before nsfs_init has set the mount.
	return i && nsfs_mount && i->sb == nsfs_mount->sb
		   ? static_cast<namespace_common *>(i->private_data)
		   : nullptr;
}

bool nsfs_is_current_ns(namespace_common *ns)
{
	// get_of_task returns a counted reference, so the comparison is stored before that reference
	// is dropped. A task without such a namespace gives null, which compares as not current.
	namespace_common *own = ns->kind_ops->get_of_task(get_current());
	bool same = own == ns;
	if (own)
		ns->kind_ops->put_ref(own);
	return same;
}

} // extern "C"

namespace
{
int nsfs_initcall(void)
{
	nsfs_init();
	return 0;
}
} // namespace
fs_initcall(nsfs_initcall);
