/*
 * Mount records: allocation with their ids, binding to a file-system
 * root, references, write access and read-only switches, the making of
 * mounts from mount contexts, and the start-up of the mount caches.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/fs_pin.h>
#include <norva/idr.h>
#include <norva/kstrtox.h>
#include <norva/llist.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/super_freeze.h>
#include <norva/file.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include "internal.h"
#include "mount_internal.h"

namespace
{

// Manages the life of a mount record. mount_alloc makes it with one reference, mount_bind_root
// ties it to a super block and root, and mntget and mntput count its users. The last put outside a
// namespace unlinks the record and passes it to mount_free, at once, on the task's way to user
// mode or through delayed work, and its memory goes after an RCU grace period. Writers are counted
// per mount, and the read-only switches test that count with preemption disabled. The caches must
// be set up before the first mount is made.
constinit unsigned long mhash_entries;
constinit unsigned long mphash_entries;
constinit kmem_cache *mnt_cache;
/* The host tests' tables, which skip the start-up step. */
constexpr unsigned FALLBACK_HASH_ORDER = 4;
hash_list_head fallback_mount_buckets[1u << FALLBACK_HASH_ORDER];
hash_list_head fallback_mountpoint_buckets[1u << FALLBACK_HASH_ORDER];

/* Mount ids: the lowest free in 0 to 2^31-1. Unique ids: above 2^31, never reused. */
constinit DEFINE_IDA(mount_ids);
// Raised before use, so the first id handed out is 0x80000001.
constinit u64 last_unique_id = 0x80000000ull;

constexpr char no_devname[] = "none";
// Kept in bit 0 of sb_back, which is free because the address stored there is that of an aligned
// pointer. Mask it off before following sb_back.
constexpr uintptr_t WRITE_HOLD = 0x1;

} // namespace

// Returns null on every failure, including when no id is free. A mount without a name shares the
// static no_devname string, which must not be passed to kfree.
mount *mount_alloc(const char *name)
{
	auto *m = static_cast<mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL_ACCOUNT));
	if (!m)
		return nullptr;
	int id = ida_alloc_range(&mount_ids, 0, 0x7fffffffu, GFP_KERNEL);
	if (id < 0) {
		kmem_cache_free(mnt_cache, m);
		return nullptr;
	}
	m->id = id;
	preempt_disable();
	m->unique_id = ++last_unique_id;
	preempt_enable();
	m->stuck_self = static_cast<mount_stuck_record *>(
	    kzalloc(sizeof(mount_stuck_record), GFP_KERNEL_ACCOUNT));
	if (name)
		m->devname = kstrdup(name, GFP_KERNEL_ACCOUNT);
	if (!m->stuck_self || (name && !m->devname)) {
		kfree(m->stuck_self);
		ida_free(&mount_ids, unsigned(id));
		kmem_cache_free(mnt_cache, m);
		return nullptr;
	}
	if (!name) {
		m->devname = no_devname;
	}
	m->count = 1;
	INIT_LIST_HEAD(&m->children);
	INIT_LIST_HEAD(&m->child_link);
	INIT_LIST_HEAD(&m->list);
	INIT_LIST_HEAD(&m->expire_link);
	INIT_LIST_HEAD(&m->mp_link);
	INIT_LIST_HEAD(&m->stuck_children);
	hash_list_node_init(&m->hash);
	INIT_LIST_HEAD(&m->share);
	INIT_LIST_HEAD(&m->slaves);
	INIT_LIST_HEAD(&m->slave_link);
	RB_CLEAR_NODE(&m->ns_tree_node);
	m->mnt.idmap = &nop_mnt_idmap;
	return m;
}

void mount_bind_root(mount *m, super_block *sb, dentry *root)
{
	// The active reference and the root reference taken here are given back by mount_free.
	atomic_inc(&sb->active);
	m->mnt.sb = sb;
	m->mnt.root = dentry_get(root);
	m->mountpoint = m->mnt.root;
	// Being its own parent marks a mount that is attached nowhere; walks up the tree stop there.
	m->parent = m;
	m->sb_next = sb->mounts;
	if (sb->mounts)
		sb->mounts->sb_back = reinterpret_cast<uintptr_t>(&m->sb_next);
	// sb_back holds the address of whichever pointer leads to this mount, the list head or the
	// previous sb_next, so unlinking needs no search.
	m->sb_back = reinterpret_cast<uintptr_t>(&sb->mounts);
	sb->mounts = m;
}

namespace
{

void mount_sb_unlink(mount *m)
{
	auto **back = reinterpret_cast<mount **>(m->sb_back & ~WRITE_HOLD);
	*back = m->sb_next;
	// The successor takes over this mount's back address but keeps its own hold bit. With a, m, b
	// in the list, b's sb_back ends up as the address of a's sb_next.
	if (m->sb_next)
		m->sb_next->sb_back =
		    (m->sb_next->sb_back & WRITE_HOLD) | (m->sb_back & ~WRITE_HOLD);
	m->sb_next = nullptr;
	m->sb_back = 0;
}

void mount_free_rcu(rcu_callback *head)
{
	mount *m = record_of(head, mount, rcu);
	// Compared by address, since the shared name was never allocated.
	if (m->devname != no_devname)
		kfree(m->devname);
	mnt_idmap_ref_put(m->mnt.idmap);
	kfree(m->stuck_self);
	kmem_cache_free(mnt_cache, m);
}

// Expects a mount already off its super block's list. The root is put before the super block that
// it belongs to is released.
void mount_free(mount *m)
{
	WARN_ON(m->writers);
	mount_pin_list_kill(&m->pins);
	dput(m->mnt.root);
	deactivate_super(m->mnt.sb);
	ida_free(&mount_ids, unsigned(m->id));
	call_rcu(&m->rcu, mount_free_rcu);
}

void mount_release_work(task_work_entry *work)
{
	mount_free(record_of(work, mount, release_work));
}

/* Releases of kernel threads (which never head back to user mode), run one tick later. */
constinit llist_head delayed_releases = {};
delayed_work_item delayed_release_work;

void delayed_releases_run(work_item *)
{
	llist_node *n = llist_del_all(&delayed_releases);
	while (n) {
		// Read before mount_free, which hands the record to RCU and may let it disappear.
		llist_node *next = n->next;
		mount_free(record_of(n, mount, release_link));
		n = next;
	}
}

/* A lazily removed mount goes: the children it kept connected let go of their mount points. */
void mount_stuck_children_drop(mount *m)
{
	if (list_empty(&m->stuck_children))
		return;
	// Taken for writing, so the last put of a mount with stuck children must not happen while
	// mount_tree_sem is held.
	down_write(&mount_tree_sem);
	while (!list_empty(&m->stuck_children))
		mount_stuck_drop(
		    list_first_entry(&m->stuck_children, mount_stuck_record, parent_link));
	up_write(&mount_tree_sem);
}

void mntput_no_expire(mount *m)
{
	preempt_disable();
	// A mount still in a namespace is not torn down by a put; only the count goes down.
	if (mount_in_namespace(m)) {
		m->count--;
		preempt_enable();
		return;
	}
	int left = --m->count;
	// MNT_F_DOOMED makes the teardown run once: a later put that again finds no users left returns
	// here.
	if (left > 0 || (m->mnt.flags & MNT_F_DOOMED)) {
		preempt_enable();
		return;
	}
	WARN_ON(left < 0);
	m->mnt.flags |= MNT_F_DOOMED;
	preempt_enable();
	if (m->mnt.sb)
		mount_sb_unlink(m);
	list_del_init(&m->expire_link);
	mount_stuck_children_drop(m);
	if (m->mnt.flags & MNT_F_INTERNAL) {
		mount_free(m);
		return;
	}
	// A user task frees the mount on its way back to user mode, outside the locks its caller may
	// hold. If the work can't be pushed, the delayed list takes the mount.
	if (!(current->flags & TASK_FLAG_KERNEL_THREAD)) {
		m->release_work.func = mount_release_work;
		if (task_work_push(current, &m->release_work, TASK_WORK_NOTIFY_RESUME) == 0)
			return;
	}
	// llist_add reports whether the list was empty, so only the first mount queues the work and
	// later ones join the same run.
	if (llist_add(&m->release_link, &delayed_releases))
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &delayed_release_work, 1);
}

} // namespace

// Until mount_caches_init runs, the tables have 1 << 4 = 16 buckets and the mask is 15.
constinit hash_list_head *mount_hashtable = fallback_mount_buckets;
constinit unsigned m_hash_shift = FALLBACK_HASH_ORDER;
constinit unsigned m_hash_mask = (1u << FALLBACK_HASH_ORDER) - 1;
constinit hash_list_head *mountpoint_hashtable = fallback_mountpoint_buckets;
constinit unsigned mp_hash_shift = FALLBACK_HASH_ORDER;
constinit unsigned mp_hash_mask = (1u << FALLBACK_HASH_ORDER) - 1;

void path_get(const path *p)
{
	mntget(p->mnt);
	if (p->dentry)
		dentry_get(p->dentry);
}

void path_put(const path *p)
{
	if (p->dentry)
		dput(p->dentry);
	mntput(p->mnt);
}

vfsmount *mntget(vfsmount *m)
{
	if (m) {
		preempt_disable();
		real_mount(m)->count++;
		preempt_enable();
	}
	return m;
}

// Unlike mntput, leaves expiry_mark alone, so this put does not count as a use of the mount.
void mount_put_keep_mark(vfsmount *m)
{
	mntput_no_expire(real_mount(m));
}

void mntput(vfsmount *m)
{
	if (!m)
		return;
	mount *mnt = real_mount(m);
	mnt->expiry_mark = 0;
	mntput_no_expire(mnt);
}

int mnt_want_write(vfsmount *m)
{
	// Freeze protection is taken before the writer count and released after it. On failure neither
	// is kept, so mnt_drop_write must follow success only.
	sb_start_write(m->sb);
	int err = mnt_get_write_access(m);
	if (err)
		sb_end_write(m->sb);
	return err;
}

void mnt_drop_write(vfsmount *m)
{
	mnt_put_write_access(m);
	sb_end_write(m->sb);
}

int mnt_want_write_file(file *f)
{
	vfsmount *m = f->f_path.mnt;
	sb_start_write(m->sb);
	// A file with FM_WRITER takes no further writer count and needs just the read-only test.
	// mnt_drop_write_file looks at the same bit, so it must not change in between.
	int err =
	    (f->mode & FM_WRITER) ? (__mnt_is_readonly(m) ? -EROFS : 0) : mnt_get_write_access(m);
	if (err)
		sb_end_write(m->sb);
	return err;
}

void mnt_drop_write_file(file *f)
{
	if (!(f->mode & FM_WRITER))
		mnt_put_write_access(f->f_path.mnt);
	sb_end_write(f->f_path.mnt->sb);
}

bool __mnt_is_readonly(const vfsmount *m)
{
	return (m->flags & MNT_F_READONLY) || (m->sb->flags & SB_F_RDONLY);
}

int mnt_get_write_access(vfsmount *m)
{
	mount *mnt = real_mount(m);
	preempt_disable();
	// Counted before the read-only state is tested, and taken back if the test fails, so a switch
	// that looks at writers can't miss this one.
	mnt->writers++;
	/* A read-only switch holds writers off with preemption disabled: never seen here. */
	WARN_ON(load_once(mnt->sb_back) & WRITE_HOLD);
	int ret = 0;
	if (m->sb->ro_transition || __mnt_is_readonly(m)) {
		mnt->writers--;
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

void mnt_put_write_access(vfsmount *m)
{
	preempt_disable();
	real_mount(m)->writers--;
	preempt_enable();
}

// The count test and the flag change share one stretch without preemption, so no writer can slip
// in between. With a writer present the flags stay unchanged and -EBUSY is returned.
int mount_make_readonly(mount *m)
{
	preempt_disable();
	m->sb_back |= WRITE_HOLD;
	int ret = -EBUSY;
	if (m->writers == 0) {
		m->mnt.flags |= MNT_F_READONLY;
		ret = 0;
	}
	m->sb_back &= ~WRITE_HOLD;
	preempt_enable();
	return ret;
}

// Succeeds only if no writable mount of sb has a writer and no removal is pending. ro_transition
// then stays set after the return, and mnt_get_write_access refuses new writers with -EROFS.
int super_prepare_readonly(super_block *sb)
{
	preempt_disable();
	int ret = atomic_read(&sb->pending_removal) ? -EBUSY : 0;
	for (mount *m = sb->mounts; m && !ret; m = m->sb_next) {
		if (m->mnt.flags & MNT_F_READONLY)
			continue;
		m->sb_back |= WRITE_HOLD;
		if (m->writers)
			ret = -EBUSY;
	}
	if (!ret)
		sb->ro_transition = 1;
	// Clears the bit on the whole list, since the first loop may have stopped halfway.
	for (mount *m = sb->mounts; m; m = m->sb_next)
		m->sb_back &= ~WRITE_HOLD;
	preempt_enable();
	return ret;
}

vfsmount *vfs_create_mount(fs_context *fc)
{
	if (!fc->root)
		return error_ptr<vfsmount>(-EINVAL);
	mount *m = mount_alloc(fc->source);
	if (!m)
		return error_ptr<vfsmount>(-ENOMEM);
	if (fc->sb_flags & SB_F_KERNMOUNT)
		m->mnt.flags = MNT_F_INTERNAL;
	mount_bind_root(m, fc->root->sb, fc->root);
	return &m->mnt;
}

vfsmount *fc_mount(fs_context *fc) NO_THREAD_SAFETY_ANALYSIS
{
	int err = vfs_get_tree(fc);
	if (err < 0)
		return error_ptr<vfsmount>(err);
	// vfs_get_tree returns with the umount lock held for writing. The context's root keeps the
	// super block in place until the mount takes its own references.
	up_write(&fc->root->sb->umount);
	return vfs_create_mount(fc);
}

vfsmount *vfs_mount_type(fs_type *type, u32 sb_flags, const char *name, void *data)
{
	if (!type)
		return error_ptr<vfsmount>(-EINVAL);
	fs_context *fc = fs_context_new_for_mount(type, sb_flags);
	if (is_error_ptr(fc))
		return error_ptr_cast<vfsmount>(fc);
	int err = 0;
	if (name)
		err = vfs_parse_fs_string(fc, "source", name);
	if (!err)
		err = fs_context_parse_monolithic(fc, data);
	vfsmount *m = err ? error_ptr<vfsmount>(err) : fc_mount(fc);
	// The context goes on success and failure alike; a finished mount no longer depends on it.
	put_fs_context(fc);
	return m;
}

vfsmount *kern_mount_type(fs_type *type)
{
	vfsmount *m = vfs_mount_type(type, SB_F_KERNMOUNT, type->name, nullptr);
	if (!is_error_ptr(m))
		real_mount(m)->ns = MNT_NS_INTERNAL;
	return m;
}

void kern_unmount(vfsmount *m)
{
	kern_unmount_array(&m, 1);
}

void kern_unmount_array(vfsmount *mounts[], unsigned count)
{
	for (unsigned k = 0; k < count; k++)
		if (!is_error_or_null(mounts[k]))
			real_mount(mounts[k])->ns = nullptr;
	// One grace period serves the whole batch. It lies between clearing ns and dropping the
	// references, so RCU readers that saw the old ns are done before a mount can go.
	synchronize_rcu();
	for (unsigned k = 0; k < count; k++)
		if (!is_error_or_null(mounts[k]))
			mntput(mounts[k]);
}

int mount_hash_entries_option(const char *value)
{
	return hash_entries_option(value, &mhash_entries);
}

int mountpoint_hash_entries_option(const char *value)
{
	return hash_entries_option(value, &mphash_entries);
}

void mount_delayed_release_flush(void)
{
	(void)cancel_delayed_work_sync(&delayed_release_work);
	// The list must be drained after the cancel: if entries stayed, llist_add would never again
	// find it empty and the work would not be queued.
	delayed_releases_run(nullptr);
}

void mount_cache_init(void)
{
	delayed_work_init(&delayed_release_work, delayed_releases_run);
	cache_create_args args = {};
	mnt_cache = __kmem_cache_create_args("mnt_cache", sizeof(mount), &args,
					     SLABF_HWALIGN | SLABF_PANIC);
}

// Must run after the two hash-size options are parsed and before any mount is hashed, because
// entries in the fallback tables are not moved over.
void mount_caches_init(void)
{
	mount_cache_init();
	mount_hashtable = static_cast<hash_list_head *>(
	    large_hash_table_alloc("Mount-cache", sizeof(hash_list_head), mhash_entries, 19,
				   HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0));
	mountpoint_hashtable = static_cast<hash_list_head *>(
	    large_hash_table_alloc("Mountpoint-cache", sizeof(hash_list_head), mphash_entries, 19,
				   HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0));
}
