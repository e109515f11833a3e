/*
 * Super blocks: one mounted instance of a file-system type. A mount
 * context finds a super block to share or makes a new one; the active
 * count keeps the file system up, the passive count the record's memory.
 * The last active reference shuts the file system down; the last passive
 * one frees the record after a grace period.
 */
#include <norva/fsnotify.h>
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_context.h>
#include <norva/fs_pin.h>
#include <norva/fserror.h>
#include <norva/idr.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/module.h>
#include <norva/mount.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/super_freeze.h>
#include <norva/sync.h>
#include <norva/wait.h>

#include "internal.h"
#include "super_internal.h"

namespace
{

/* The global list, the type lists and the passive counts. */
constinit DEFINE_SPINLOCK(sb_lock);
constinit list_head super_blocks GUARDED_BY(sb_lock) = LIST_HEAD_INIT(super_blocks);

/* The device registry: which super blocks use which block devices. */
constexpr unsigned SUPER_DEV_HASH_SIZE = 256;
hash_list_head super_dev_hash[SUPER_DEV_HASH_SIZE] GUARDED_BY(sb_lock);

hash_list_head *super_dev_bucket(u32 dev)
{
	return &super_dev_hash[(dev * 0x61c88647u) >> 24];
}

super_dev_record *super_dev_find(u32 dev, const super_block *sb) REQUIRES(sb_lock)
{
	hash_list_node *n;
	hash_list_for_each(n, super_dev_bucket(dev))
	{
		super_dev_record *r = record_of(n, super_dev_record, link);
		if (r->dev == dev && r->owner == sb)
			return r;
	}
	return nullptr;
}

/* Anonymous device numbers: minors 1 to 0xfffff of major 0. */
constexpr unsigned ANON_DEV_MAX = 0xfffffu;
constinit DEFINE_IDA(anon_dev_ids);

constexpr s64 SB_TIME_MIN = s64(0x8000000000000000ull);
constexpr s64 SB_TIME_MAX = 0x7fffffffffffffffll;

/* The super block busy inodes are handed to after an unmount. */
fs_type retired_fs_type = {.name = "retired", .flags = 0};
super_block retired_super;

/* The retired super block, or null when its lists cannot be made. */
super_block *retired_super_block()
{
	if (retired_super.ops)
		return &retired_super;
	if (list_lru_init(&retired_super.dentry_lru))
		return nullptr;
	if (list_lru_init(&retired_super.inode_lru)) {
		list_lru_destroy(&retired_super.dentry_lru);
		return nullptr;
	}
	retired_super.type = &retired_fs_type;
	retired_super.flags = SB_F_DEAD | SB_F_RDONLY;
	retired_super.user_ns = &init_user_ns;
	retired_super.bdi = &noop_backing_dev_info;
	INIT_LIST_HEAD(&retired_super.inodes);
	retired_super.ops = &empty_super_ops;
	return &retired_super;
}

/* Waits until the flags show any of bits. */
void super_wait_flags(super_block *sb, u32 bits)
{
	wait_bit_entry w;
	init_wait_var_entry(&w, &sb->flags, 0);
	waitqueue_head *wq = __var_waitqueue(&sb->flags);
	for (;;) {
		prepare_to_wait(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
		if (load_once(sb->flags) & bits)
			break;
		schedule();
	}
	finish_wait(wq, &w.wq_entry);
}

void super_set_flag_wake(super_block *sb, u32 bit)
{
	store_once(sb->flags, sb->flags | bit);
	wake_up_var(&sb->flags);
}

/* A prepared super block, locked for writing and on no list; null without memory. */
super_block *super_prepare(fs_context *fc, user_namespace *user_ns) NO_THREAD_SAFETY_ANALYSIS
{
	/* Made with the first super block, so that a shutdown always has it. */
	if (!retired_super_block())
		return nullptr;
	auto *sb = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_KERNEL));
	if (!sb)
		return nullptr;
	sb->user_ns = user_ns;
	if (super_caches_init(sb, fc->type->name) < 0) {
		kfree(sb);
		return nullptr;
	}
	if (super_freeze_levels_init(sb)) {
		super_caches_destroy(sb);
		kfree(sb);
		return nullptr;
	}
	down_write(&sb->umount);
	sb->flags = fc->sb_flags;
	if (user_ns != &init_user_ns)
		sb->iflags |= SB_IF_NODEV;
	INIT_LIST_HEAD(&sb->sb_list);
	hash_list_node_init(&sb->type_link);
	sb->passive = 1;
	atomic_set(&sb->active, 1);
	sb->time_gran = 1000000000u;
	sb->time_min = SB_TIME_MIN;
	sb->time_max = SB_TIME_MAX;
	sb->maxbytes = 0x7fffffff;
	return sb;
}

/* Frees a prepared super block that never reached the lists. */
void super_discard_prepared(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (!sb)
		return;
	up_write(&sb->umount);
	super_caches_destroy(sb);
	super_freeze_levels_free(sb);
	kfree(sb);
}

void super_free_rcu(rcu_callback *head)
{
	super_block *sb = record_of(head, super_block, rcu);
	fsnotify_super_free(sb);
	kfree(sb->subtype);
	kfree(sb);
}

/* Marks the super block dead and wakes those waiting for it. */
void super_kill_notify(super_block *sb)
{
	if (load_once(sb->flags) & SB_F_DEAD)
		return;
	super_dev_unregister(sb, sb->dev);
	spin_lock(&sb_lock);
	super_set_flag_wake(sb, SB_F_DEAD);
	spin_unlock(&sb_lock);
}

} // namespace

bool super_lock_live(super_block *sb, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
{
	super_wait_flags(sb, SB_F_BORN | SB_F_DYING);
	if (load_once(sb->flags) & SB_F_DYING)
		return false;
	if (exclusive)
		down_write(&sb->umount);
	else
		down_read(&sb->umount);
	if (load_once(sb->flags) & SB_F_DYING) {
		if (exclusive)
			up_write(&sb->umount);
		else
			up_read(&sb->umount);
		return false;
	}
	WARN_ON(!(load_once(sb->flags) & SB_F_BORN));
	return true;
}

void super_put_passive(super_block *sb)
{
	spin_lock(&sb_lock);
	if (--sb->passive > 0) {
		spin_unlock(&sb_lock);
		return;
	}
	list_del_init(&sb->sb_list);
	hash_list_del_init(&sb->type_link);
	spin_unlock(&sb_lock);
	WARN_ON(!list_empty(&sb->inodes));
	fs_type_put(const_cast<fs_type *>(sb->type));
	/* Their teardown waits for a grace period: not from the callback. */
	super_freeze_levels_free(sb);
	call_rcu(&sb->rcu, super_free_rcu);
}

/* The first live super block registered for a device, its umount lock held; null when none. */
super_block *super_get_by_dev_locked(u32 dev, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		spin_lock(&sb_lock);
		super_block *found = nullptr;
		hash_list_node *n;
		hash_list_for_each(n, super_dev_bucket(dev))
		{
			super_dev_record *r = record_of(n, super_dev_record, link);
			if (r->dev == dev && r->owner && !(r->owner->flags & SB_F_DEAD)) {
				found = r->owner;
				break;
			}
		}
		if (!found) {
			spin_unlock(&sb_lock);
			return nullptr;
		}
		found->passive++;
		spin_unlock(&sb_lock);
		if (super_lock_live(found, exclusive))
			return found;
		/* Dying: wait until it is gone from the registry, then look again. */
		super_wait_flags(found, SB_F_DEAD);
		super_put_passive(found);
	}
}

int super_dev_register(super_block *sb, u32 dev, const blk_device *frozen_check)
{
	super_dev_record *fresh = nullptr;
	for (;;) {
		spin_lock(&sb_lock);
		super_dev_record *r = super_dev_find(dev, sb);
		if (r) {
			r->count++;
			spin_unlock(&sb_lock);
			kfree(fresh);
			return 0;
		}
		if (frozen_check && atomic_read(&frozen_check->freeze_count) > 0) {
			spin_unlock(&sb_lock);
			kfree(fresh);
			return -EBUSY;
		}
		if (dev == sb->dev && !sb->dev_record.count)
			r = &sb->dev_record;
		else if (fresh) {
			r = fresh;
			fresh = nullptr;
		}
		if (r) {
			r->owner = sb;
			r->dev = dev;
			r->count = 1;
			sb->passive++;
			hash_list_add_head(&r->link, super_dev_bucket(dev));
			spin_unlock(&sb_lock);
			kfree(fresh);
			return 0;
		}
		/* A further device: allocate its entry unlocked, then look again. */
		spin_unlock(&sb_lock);
		fresh = static_cast<super_dev_record *>(kzalloc(sizeof(*fresh), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
	}
}

void super_dev_unregister(super_block *sb, u32 dev)
{
	spin_lock(&sb_lock);
	super_dev_record *r = super_dev_find(dev, sb);
	if (!r || --r->count > 0) {
		spin_unlock(&sb_lock);
		return;
	}
	hash_list_del_init(&r->link);
	spin_unlock(&sb_lock);
	if (r != &sb->dev_record)
		kfree(r);
	super_put_passive(sb);
}

super_block *super_dev_next(super_dev_record *cursor, u32 dev, super_block *prev)
{
	spin_lock(&sb_lock);
	hash_list_node *from;
	if (!prev) {
		cursor->owner = nullptr;
		cursor->dev = dev;
		hash_list_add_head(&cursor->link, super_dev_bucket(dev));
	}
	super_block *found = nullptr;
	for (from = cursor->link.next; from; from = from->next) {
		super_dev_record *r = record_of(from, super_dev_record, link);
		if (r->dev == dev && r->owner && !(r->owner->flags & SB_F_DEAD)) {
			found = r->owner;
			found->passive++;
			/* The walker moves on behind the record it stopped at. */
			hash_list_del_init(&cursor->link);
			hash_list_add_behind(&cursor->link, from);
			break;
		}
	}
	if (!found)
		hash_list_del_init(&cursor->link);
	spin_unlock(&sb_lock);
	if (prev)
		super_put_passive(prev);
	/* Neither born nor dying yet: being set up, wait for it. */
	if (found)
		super_wait_flags(found, SB_F_BORN | SB_F_DYING);
	return found;
}

void super_unlock_put_passive(super_block *sb, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
{
	if (exclusive)
		up_write(&sb->umount);
	else
		up_read(&sb->umount);
	super_put_passive(sb);
}

/*
 * A shared lock without waiting, on a super block that is born, not dying
 * and has a root: false (unlocked) otherwise.
 */
bool super_trylock_shared_live(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (!down_read_trylock(&sb->umount))
		return false;
	u32 flags = load_once(sb->flags);
	if (!(flags & SB_F_BORN) || (flags & SB_F_DYING) || !sb->root) {
		up_read(&sb->umount);
		return false;
	}
	return true;
}

namespace
{

/* Calls fn on a super block held passive, locked as the mode asks unless it is dying. */
void super_visit(super_block *sb, void (*fn)(super_block *, void *), void *arg,
		 unsigned mode) NO_THREAD_SAFETY_ANALYSIS
{
	if (mode & SUPER_ITER_UNLOCKED) {
		fn(sb, arg);
		return;
	}
	bool exclusive = mode & SUPER_ITER_EXCLUSIVE;
	if (!super_lock_live(sb, exclusive))
		return;
	fn(sb, arg);
	if (exclusive)
		up_write(&sb->umount);
	else
		up_read(&sb->umount);
}

} // namespace

/*
 * Each super block not dying, oldest first (newest first with
 * SUPER_ITER_REVERSE). The passive reference on the current one keeps it,
 * and so its place in the list, while the list lock is dropped for fn.
 */
void super_iterate(void (*fn)(super_block *, void *), void *arg, unsigned mode)
{
	bool reverse = mode & SUPER_ITER_REVERSE;
	super_block *prev = nullptr;
	spin_lock(&sb_lock);
	for (list_head *n = reverse ? super_blocks.prev : super_blocks.next; n != &super_blocks;) {
		super_block *sb = record_of(n, super_block, sb_list);
		if (sb->flags & SB_F_DYING) {
			n = reverse ? n->prev : n->next;
			continue;
		}
		sb->passive++;
		spin_unlock(&sb_lock);
		super_visit(sb, fn, arg, mode);
		if (prev)
			super_put_passive(prev);
		prev = sb;
		spin_lock(&sb_lock);
		n = reverse ? sb->sb_list.prev : sb->sb_list.next;
	}
	spin_unlock(&sb_lock);
	if (prev)
		super_put_passive(prev);
}

void super_iterate_all(void (*fn)(super_block *, void *), void *arg)
{
	super_iterate(fn, arg, 0);
}

/* The super blocks of one type, each under a shared lock. */
void iterate_supers_type(fs_type *type, void (*fn)(super_block *, void *), void *arg)
{
	super_block *prev = nullptr;
	spin_lock(&sb_lock);
	for (hash_list_node *n = type->supers.first; n;) {
		super_block *sb = hash_list_entry(n, super_block, type_link);
		if (sb->flags & SB_F_DYING) {
			n = n->next;
			continue;
		}
		sb->passive++;
		spin_unlock(&sb_lock);
		super_visit(sb, fn, arg, 0);
		if (prev)
			super_put_passive(prev);
		prev = sb;
		spin_lock(&sb_lock);
		n = sb->type_link.next;
	}
	spin_unlock(&sb_lock);
	if (prev)
		super_put_passive(prev);
}

namespace
{
/* Counts the backing devices named after their file-system type. */
constinit atomic_t bdi_name_seq = ATOMIC_INIT(0);
} // namespace

int super_setup_bdi_name(super_block *sb, const char *fmt, ...)
{
	backing_dev_info *bdi = bdi_allocate(NUMA_NO_NODE);
	if (!bdi)
		return -ENOMEM;
	char name[sizeof(bdi->dev_name)];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	int err = len >= int(sizeof(name)) ? -EINVAL : bdi_register_name(bdi, "%s", name);
	if (err) {
		bdi_put(bdi);
		return err;
	}
	WARN_ON(sb->iflags & SB_IF_OWN_BDI);
	sb->bdi = bdi;
	sb->iflags |= SB_IF_OWN_BDI;
	return 0;
}

int super_setup_bdi(super_block *sb)
{
	return super_setup_bdi_name(sb, "%.28s-%ld", sb->type->name,
				    long(atomic_inc_return(&bdi_name_seq)));
}

/* The umount lock is handed to the caller held, so the analysis cannot follow it. */
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
		     int (*set)(super_block *, fs_context *)) NO_THREAD_SAFETY_ANALYSIS
{
	user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
	if (user_ns != &init_user_ns &&
	    !(fc->type->flags & (FS_TYPE_USERNS_MOUNT | FS_TYPE_USERNS_ALLOWED))) {
		fc_error(fc, "VFS: Mounting from non-initial user namespace is not allowed");
		return error_ptr<super_block>(-EPERM);
	}
	super_block *fresh = nullptr;
	for (;;) {
		spin_lock(&sb_lock);
		super_block *old = nullptr;
		if (test) {
			hash_list_node *n;
			hash_list_for_each(n, &fc->type->supers)
			{
				super_block *s = record_of(n, super_block, type_link);
				if (!(s->flags & SB_F_DEAD) && test(s, fc)) {
					old = s;
					break;
				}
			}
		}
		if (old) {
			if (old->user_ns != user_ns || fc->exclusive) {
				spin_unlock(&sb_lock);
				if (fc->exclusive)
					fc_warn(fc, "reusing existing filesystem not allowed");
				else
					fc_warn(
					    fc,
					    "reusing existing filesystem in another namespace not "
					    "allowed");
				super_discard_prepared(fresh);
				return error_ptr<super_block>(-EBUSY);
			}
			old->passive++;
			spin_unlock(&sb_lock);
			if (super_lock_live(old, true)) {
				if (atomic_inc_not_zero(&old->active)) {
					super_put_passive(old);
					super_discard_prepared(fresh);
					return old;
				}
				up_write(&old->umount);
			}
			super_wait_flags(old, SB_F_DEAD);
			super_put_passive(old);
			continue;
		}
		if (!fresh) {
			spin_unlock(&sb_lock);
			fresh = super_prepare(fc, user_ns);
			if (!fresh)
				return error_ptr<super_block>(-ENOMEM);
			continue;
		}
		fresh->fs_info = fc->fs_private;
		int err = set(fresh, fc);
		if (err < 0) {
			fresh->fs_info = nullptr;
			spin_unlock(&sb_lock);
			super_discard_prepared(fresh);
			return error_ptr<super_block>(err);
		}
		fc->fs_private = nullptr;
		fresh->type = fc->type;
		fresh->iflags |= fc->sb_iflags;
		list_add_tail(&fresh->sb_list, &super_blocks);
		hash_list_add_head(&fresh->type_link, &fc->type->supers);
		spin_unlock(&sb_lock);
		/* Its own entry in the device registry, holding it passive. */
		(void)super_dev_register(fresh, fresh->dev, nullptr);
		fs_type_get(fc->type);
		return fresh;
	}
}

int get_anon_bdev(u32 *dev)
{
	int minor = ida_alloc_range(&anon_dev_ids, 1, ANON_DEV_MAX, GFP_ATOMIC);
	if (minor == -ENOSPC)
		return -EMFILE;
	if (minor < 0)
		return minor;
	*dev = u32(minor);
	return 0;
}

void free_anon_bdev(u32 dev)
{
	ida_free(&anon_dev_ids, dev & ANON_DEV_MAX);
}

int set_anon_super(super_block *sb, void *)
{
	return get_anon_bdev(&sb->dev);
}

int set_anon_super_fc(super_block *sb, fs_context *)
{
	return set_anon_super(sb, nullptr);
}

int super_get_tree_generic(fs_context *fc, int (*test)(super_block *, fs_context *),
			   int (*fill)(super_block *, fs_context *))
{
	super_block *sb = sget_fc(fc, test, set_anon_super_fc);
	if (is_error_ptr(sb))
		return int(ptr_error(sb));
	if (!sb->root) {
		int err = fill(sb, fc);
		if (err < 0) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->flags |= SB_F_ACTIVE;
	}
	fc->root = dentry_get(sb->root);
	return 0;
}

int get_tree_nodev(fs_context *fc, int (*fill)(super_block *, fs_context *))
{
	return super_get_tree_generic(fc, nullptr, fill);
}

namespace
{
int test_single(super_block *, fs_context *)
{
	return 1;
}
int test_keyed(super_block *sb, fs_context *fc)
{
	return sb->fs_info == fc->fs_private;
}
} // namespace

int get_tree_single(fs_context *fc, int (*fill)(super_block *, fs_context *))
{
	return super_get_tree_generic(fc, test_single, fill);
}

int get_tree_keyed(fs_context *fc, int (*fill)(super_block *, fs_context *), void *key)
{
	fc->fs_private = key;
	return super_get_tree_generic(fc, test_keyed, fill);
}

int vfs_get_tree(fs_context *fc)
{
	if (fc->root)
		return -EBUSY;
	int err = fc->ops->get_tree(fc);
	if (err < 0)
		return err;
	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n",
		       fc->type->name, err);
		BUG();
	}
	super_block *sb = fc->root->sb;
	WARN_ON(!sb->bdi);
	super_set_flag_wake(sb, SB_F_BORN);
	WARN(sb->maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->type->name,
	     (long long)sb->maxbytes);
	return 0;
}

void super_shutdown_generic(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (sb->root) {
		/* Every watch hears of the unmount and goes before the dentries do. */
		fsnotify_super_teardown(sb);
		dentry_cache_umount(sb);
		(void)sync_filesystem(sb);
		sb->flags &= ~SB_F_ACTIVE;
		/* Reports still queued are delivered first; later ones are lost. */
		fserror_sb_drain(sb);
		evict_inodes(sb);
		if (sb->dio_done_wq) {
			destroy_workqueue(sb->dio_done_wq);
			sb->dio_done_wq = nullptr;
		}
		if (sb->ops->super_release)
			sb->ops->super_release(sb);
		spin_lock(&sb->inode_list_lock);
		bool busy = !list_empty(&sb->inodes);
		spin_unlock(&sb->inode_list_lock);
		if (busy) {
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->id,
			       sb->type->name);
			super_block *retired = retired_super_block();
			for (;;) {
				spin_lock(&sb->inode_list_lock);
				inode *i = list_first_entry_or_null(&sb->inodes, inode, sb_link);
				spin_unlock(&sb->inode_list_lock);
				if (!i)
					break;
				inode_retire_busy(i, retired);
			}
		}
	}
	super_set_flag_wake(sb, SB_F_DYING);
	up_write(&sb->umount);
	/* Its own backing device goes; a device's (held by reference) stays its disk's. */
	if (sb->bdi && sb->bdi != &noop_backing_dev_info) {
		if (sb->iflags & SB_IF_OWN_BDI) {
			bdi_unregister_device(sb->bdi);
			sb->iflags &= ~SB_IF_OWN_BDI;
		}
		bdi_put(sb->bdi);
	}
	sb->bdi = &noop_backing_dev_info;
}

void kill_anon_super(super_block *sb)
{
	u32 dev = sb->dev;
	super_shutdown_generic(sb);
	super_kill_notify(sb);
	free_anon_bdev(dev);
}

void deactivate_locked_super(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (!atomic_dec_and_test(&sb->active)) {
		up_write(&sb->umount);
		return;
	}
	shrinker_free(sb->cache_shrinker);
	sb->cache_shrinker = nullptr;
	fs_type *type = const_cast<fs_type *>(sb->type);
	if (type->super_kill)
		type->super_kill(sb);
	else
		kill_anon_super(sb);
	super_kill_notify(sb);
	list_lru_destroy(&sb->dentry_lru);
	list_lru_destroy(&sb->inode_lru);
	super_put_passive(sb);
}

void deactivate_super(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (atomic_add_unless(&sb->active, -1, 1))
		return;
	down_write(&sb->umount);
	deactivate_locked_super(sb);
}

bool super_mount_capable(fs_context *fc)
{
	if (fc->type->flags & FS_TYPE_USERNS_MOUNT)
		return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
	return ns_capable(&init_user_ns, CAP_SYS_ADMIN);
}

int super_reconfigure(fs_context *fc) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *sb = fc->root->sb;
	if (fc->sb_flags_mask & ~SB_F_RECONF_MASK)
		return -EINVAL;
	if (sb->freeze.frozen != SB_UNFROZEN)
		return -EBUSY;
	bool to_ro = false, to_rw = false;
	if (fc->sb_flags_mask & SB_F_RDONLY) {
		bool want_ro = fc->sb_flags & SB_F_RDONLY;
		to_ro = want_ro && !(sb->flags & SB_F_RDONLY);
		to_rw = !want_ro && (sb->flags & SB_F_RDONLY);
		if (to_ro && !hash_list_empty(&sb->pins)) {
			up_write(&sb->umount);
			sb_pins_kill(&sb->pins);
			down_write(&sb->umount);
			if (!sb->root)
				return 0;
			if (sb->freeze.frozen != SB_UNFROZEN)
				return -EBUSY;
			to_ro = !(sb->flags & SB_F_RDONLY);
		}
	}
	shrink_dcache_sb(sb);
	bool force = fc->sb_flags & SB_F_FORCE;
	if (to_ro && !force) {
		int err = super_prepare_readonly(sb);
		if (err)
			return err;
	} else if (to_ro || to_rw) {
		store_once(sb->ro_transition, 1u);
	}
	if (fc->ops->reconfigure) {
		int err = fc->ops->reconfigure(fc);
		if (err < 0 && !force) {
			store_once(sb->ro_transition, 0u);
			return err;
		}
		if (err < 0)
			pr_warn("forced remount of a %s fs returned %i\n", sb->type->name, err);
	}
	store_once(sb->flags,
		   (sb->flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask));
	store_once(sb->ro_transition, 0u);
	return 0;
}
