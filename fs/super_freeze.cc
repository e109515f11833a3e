/*
 * Freezing super blocks: three levels of write protection (writes, page
 * faults, file-system internal changes), each a per-processor
 * reader-writer semaphore that writers take for reading and a freeze takes
 * for writing; the user and kernel holders of a freeze with the owner
 * token of an exclusive one; the system-wide freeze of suspend; the two
 * emergency actions; and the callbacks of the block layer on the file
 * systems that hold a device.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/gfp.h>
#include <norva/percpu_rwsem.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/super_bdev.h>
#include <norva/super_freeze.h>
#include <norva/signal.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "super_internal.h"

namespace
{

// Stops changes to a file system by closing its levels one after another, and opens them again
// when the last holder leaves. freeze.frozen records the progress and the umount lock guards it
// together with the holder counts, while waiters sleep on frozen until it settles at SB_UNFROZEN
// or SB_FROZEN. A completed freeze keeps one active reference however many holders join, and the
// thaw that removes the last holder drops it. The system-wide walks, emergency work and device
// callbacks below reach super blocks through super_grab_active or a shared lock and end in the
// same freeze, thaw and sync routines.
const char *const level_names[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

/* The token of the system-wide freeze of suspend. */
const char filesystems_freeze_token[] = "filesystems_freeze";

// Level numbers start at 1 and the array at 0, so level 1 is slot 0.
percpu_rwsem *level(super_block *sb, int n)
{
	return &sb->freeze.levels[n - 1];
}

// Returns the total after the increment; callers use it to tell a first holder from a joining one.
int freeze_holder_inc(super_block *sb, unsigned who)
{
	if (who & FREEZE_KERNEL)
		sb->freeze.kernel_holders++;
	if (who & FREEZE_USER)
		sb->freeze.user_holders++;
	return sb->freeze.kernel_holders + sb->freeze.user_holders;
}

void freeze_holder_dec(super_block *sb, unsigned who)
{
	if ((who & FREEZE_KERNEL) && sb->freeze.kernel_holders > 0)
		sb->freeze.kernel_holders--;
	if ((who & FREEZE_USER) && sb->freeze.user_holders > 0)
		sb->freeze.user_holders--;
}

/* Whether this holder may join a freeze already in place: 0 or -EBUSY. */
int freeze_may_join(super_block *sb, unsigned who, const void *owner)
{
	// An owned freeze must be a pure kernel one with a token: adding FREEZE_USER or FREEZE_NEST is
	// refused with a warning. One owner fits at a time, and joining a freeze that others hold
	// records the new owner beside them.
	if (who & FREEZE_OWNED) {
		if (WARN_ON(!(who & FREEZE_KERNEL)) ||
		    WARN_ON(who & ~(FREEZE_KERNEL | FREEZE_OWNED)) || WARN_ON(!owner))
			return -EBUSY;
		if (sb->freeze.owner)
			return -EBUSY;
		if (sb->freeze.kernel_holders + sb->freeze.user_holders)
			sb->freeze.owner = owner;
		return 0;
	}
	// Without FREEZE_NEST each kind may hold the freeze once. A user freeze can thus join a kernel
	// one, but a second plain user freeze gets -EBUSY.
	if ((who & FREEZE_KERNEL) && !(who & FREEZE_NEST) && sb->freeze.kernel_holders)
		return -EBUSY;
	if ((who & FREEZE_USER) && !(who & FREEZE_NEST) && sb->freeze.user_holders)
		return -EBUSY;
	return 0;
}

// Used for the settled states. The steps between them are stored without a wake-up, since
// freeze_wait_settled would go back to sleep on them anyway.
void level_set_wake(super_block *sb, super_freeze_level l)
{
	store_once(sb->freeze.frozen, l);
	wake_up_var(&sb->freeze.frozen);
}

/* Waits (killable) for the level to leave the in-progress range: 0 or -EINTR. */
int freeze_wait_settled(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	// The freeze in progress needs umount to move on, so waiting with it held would deadlock. It
	// is taken again on every return, -EINTR included, because the caller goes on to use or
	// release it.
	up_write(&sb->umount);
	wait_bit_entry w;
	init_wait_var_entry(&w, &sb->freeze.frozen, 0);
	waitqueue_head *wq = __var_waitqueue(&sb->freeze.frozen);
	int err = 0;
	for (;;) {
		// Queued before the state is read, so a wake-up between the read and schedule() is not
		// lost.
		prepare_to_wait(wq, &w.wq_entry, TASK_KILLABLE);
		super_freeze_level l = load_once(sb->freeze.frozen);
		if (l == SB_UNFROZEN || l == SB_FROZEN)
			break;
		if (signal_fatal_pending(get_current())) {
			err = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(wq, &w.wq_entry);
	down_write(&sb->umount);
	return err;
}

// Drops the write side from the top level down to 1, the reverse of the order in which
// freeze_super took them.
void levels_release(super_block *sb, int top)
{
	for (int n = top; n >= 1; n--)
		percpu_rwsem_up_write(level(sb, n));
}

int super_sync(super_block *sb)
{
	return sb->ops && sb->ops->fs_sync ? sb->ops->fs_sync(sb, 1) : 0;
}

} // namespace

extern "C" {

int super_freeze_levels_init(super_block *sb)
{
	auto *levels = static_cast<percpu_rwsem *>(
	    kzalloc(SB_FREEZE_LEVELS * sizeof(percpu_rwsem), GFP_KERNEL));
	if (!levels)
		return -ENOMEM;
	for (int n = 0; n < SB_FREEZE_LEVELS; n++) {
		if (percpu_rwsem_init(&levels[n], level_names[n], nullptr)) {
			// Frees the levels that were set up: if slot 2 fails, slots 1 and 0 go. The failed
			// slot is not touched.
			while (n--)
				percpu_rwsem_free(&levels[n]);
			kfree(levels);
			return -ENOMEM;
		}
	}
	sb->freeze.levels = levels;
	return 0;
}

void super_freeze_levels_free(super_block *sb)
{
	if (!sb->freeze.levels)
		return;
	for (int n = 0; n < SB_FREEZE_LEVELS; n++)
		percpu_rwsem_free(&sb->freeze.levels[n]);
	kfree(sb->freeze.levels);
	sb->freeze.levels = nullptr;
}

void sb_start_write(super_block *sb)
{
	// Without levels the start and end calls do nothing, so the array must not appear or vanish
	// between a start and its end.
	if (sb->freeze.levels)
		percpu_rwsem_down_read(level(sb, SB_FREEZE_WRITE));
}

bool sb_start_write_trylock(super_block *sb)
{
	return !sb->freeze.levels || percpu_rwsem_down_read_try(level(sb, SB_FREEZE_WRITE));
}

void sb_end_write(super_block *sb)
{
	if (sb->freeze.levels)
		percpu_rwsem_up_read(level(sb, SB_FREEZE_WRITE));
}

void sb_start_pagefault(super_block *sb)
{
	if (sb->freeze.levels)
		percpu_rwsem_down_read(level(sb, SB_FREEZE_PAGEFAULT));
}

void sb_end_pagefault(super_block *sb)
{
	if (sb->freeze.levels)
		percpu_rwsem_up_read(level(sb, SB_FREEZE_PAGEFAULT));
}

void sb_start_intwrite(super_block *sb)
{
	if (sb->freeze.levels)
		percpu_rwsem_down_read(level(sb, SB_FREEZE_FS));
}

void sb_end_intwrite(super_block *sb)
{
	if (sb->freeze.levels)
		percpu_rwsem_up_read(level(sb, SB_FREEZE_FS));
}

void file_start_write(file *f)
{
	// Files other than regular ones take no write protection here. file_end_write repeats the same
	// test, so the two stay balanced for one file.
	inode *i = f->f_inode;
	if (i && mode_is_reg(i->mode) && i->sb->freeze.levels)
		sb_start_write(i->sb);
}

void file_end_write(file *f)
{
	inode *i = f->f_inode;
	if (i && mode_is_reg(i->mode) && i->sb->freeze.levels)
		sb_end_write(i->sb);
}

int freeze_super(super_block *sb, unsigned who, const void *owner) NO_THREAD_SAFETY_ANALYSIS
{
	if (!super_lock_live(sb, true)) {
		WARN_ONCE(1, "Dying superblock while freezing!");
		return -EINVAL;
	}
	// Keeps the super block alive while umount is dropped below. On success by the first holder it
	// stays for the length of the freeze; every other path gives it back.
	atomic_inc(&sb->active);
	for (;;) {
		super_freeze_level l = sb->freeze.frozen;
		if (l == SB_FROZEN) {
			int err = freeze_may_join(sb, who, owner);
			// Joining should bring the total to at least 2. A total of 1 means the super block was
			// frozen with no holder, which warns and returns 1. The reference goes back either
			// way, as the first holder's covers the freeze.
			if (!err && WARN_ON(freeze_holder_inc(sb, who) == 1))
				err = 1;
			deactivate_locked_super(sb);
			return err;
		}
		if (l == SB_UNFROZEN)
			break;
		// Another freeze is under way. The state can change again before umount is retaken, so the
		// loop looks at it afresh.
		int err = freeze_wait_settled(sb);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
	}
	// A read-only super block has no writers to drain, so no level is taken. super_thaw_locked
	// tests the same flag to decide whether levels need releasing, so it must not change during
	// the freeze.
	if (sb->flags & SB_F_RDONLY) {
		WARN_ON(freeze_holder_inc(sb, who) > 1);
		sb->freeze.owner = owner;
		level_set_wake(sb, SB_FROZEN);
		up_write(&sb->umount);
		return 0;
	}
	// Marks the freeze as in progress before umount is dropped: another freezer now waits, and a
	// thaw gets -EINVAL.
	store_once(sb->freeze.frozen, SB_FREEZE_WRITE);
	// Waiting for writers with umount held could deadlock with a writer that needs it to finish.
	up_write(&sb->umount);
	percpu_rwsem_down_write(level(sb, SB_FREEZE_WRITE));
	down_write(&sb->umount);
	store_once(sb->freeze.frozen, SB_FREEZE_PAGEFAULT);
	percpu_rwsem_down_write(level(sb, SB_FREEZE_PAGEFAULT));
	// Runs with writes and page faults shut out, so nothing new is dirtied through them, but with
	// the internal level still open for changes the file system makes while syncing.
	int err = super_sync(sb);
	if (err) {
		// Undoes exactly the two levels taken so far, then drops the active reference along with
		// umount.
		level_set_wake(sb, SB_UNFROZEN);
		levels_release(sb, SB_FREEZE_PAGEFAULT);
		deactivate_locked_super(sb);
		return err;
	}
	store_once(sb->freeze.frozen, SB_FREEZE_FS);
	percpu_rwsem_down_write(level(sb, SB_FREEZE_FS));
	// With all three levels held, the file system can bring its on-disk state to rest. A failure
	// releases all three.
	if (sb->ops && sb->ops->fs_freeze) {
		err = sb->ops->fs_freeze(sb);
		if (err) {
			_printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			level_set_wake(sb, SB_UNFROZEN);
			levels_release(sb, SB_FREEZE_FS);
			deactivate_locked_super(sb);
			return err;
		}
	}
	WARN_ON(freeze_holder_inc(sb, who) > 1);
	sb->freeze.owner = owner;
	level_set_wake(sb, SB_FROZEN);
	up_write(&sb->umount);
	return 0;
}

// Called with umount held for writing; every return path releases it. The caller's own reference
// is not consumed: the one dropped on the final thaw belongs to freeze_super.
int super_thaw_locked(super_block *sb, unsigned who, const void *owner) NO_THREAD_SAFETY_ANALYSIS
{
	if (sb->freeze.frozen != SB_FROZEN) {
		up_write(&sb->umount);
		return -EINVAL;
	}
	int err = 0;
	// The token must match the recorded owner. If other holders remain, only the ownership is
	// cleared here and the freeze carries on without an owner.
	if (who & FREEZE_OWNED) {
		if (WARN_ON(!(who & FREEZE_KERNEL)) ||
		    WARN_ON(who & ~(FREEZE_KERNEL | FREEZE_OWNED)) || WARN_ON(!owner) ||
		    WARN_ON(!sb->freeze.kernel_holders))
			err = -EINVAL;
		else if (sb->freeze.owner != owner)
			err = -EINVAL;
		else if (sb->freeze.kernel_holders + sb->freeze.user_holders > 1)
			sb->freeze.owner = nullptr;
	} else if (who & FREEZE_KERNEL) {
		// A kernel thaw without the token may not take the owner's hold. With two kernel holders
		// and an owner, one such thaw succeeds and the next gets -EINVAL.
		if (sb->freeze.kernel_holders <= 0 ||
		    (sb->freeze.kernel_holders == 1 && sb->freeze.owner))
			err = -EINVAL;
	} else if (who & FREEZE_USER) {
		if (sb->freeze.user_holders <= 0)
			err = -EINVAL;
	} else {
		err = -EINVAL;
	}
	if (err) {
		up_write(&sb->umount);
		return err;
	}
	freeze_holder_dec(sb, who);
	// Other holders remain, so the super block stays frozen and keeps its levels and active
	// reference.
	if (sb->freeze.kernel_holders + sb->freeze.user_holders) {
		up_write(&sb->umount);
		return 0;
	}
	if (sb->flags & SB_F_RDONLY) {
		sb->freeze.owner = nullptr;
		level_set_wake(sb, SB_UNFROZEN);
		deactivate_locked_super(sb);
		return 0;
	}
	// The levels are still held, so the file system is running again before any writer gets in.
	if (sb->ops && sb->ops->fs_unfreeze) {
		err = sb->ops->fs_unfreeze(sb);
		if (err) {
			_printk(KERN_ERR "VFS: Filesystem thaw failed\n");
			// The thaw failed, so the hold is put back and the super block stays frozen; a later
			// thaw can try again.
			freeze_holder_inc(sb, who);
			up_write(&sb->umount);
			return err;
		}
	}
	sb->freeze.owner = nullptr;
	level_set_wake(sb, SB_UNFROZEN);
	levels_release(sb, SB_FREEZE_FS);
	deactivate_locked_super(sb);
	return 0;
}

int thaw_super(super_block *sb, unsigned who, const void *owner) NO_THREAD_SAFETY_ANALYSIS
{
	if (!super_lock_live(sb, true)) {
		WARN_ONCE(1, "Dying superblock while thawing!");
		return -EINVAL;
	}
	return super_thaw_locked(sb, who, owner);
}

} // extern "C"

namespace
{

/* An active reference for the walks that do not hold the lock: false when it is going. */
bool super_grab_active(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (!super_lock_live(sb, true))
		return false;
	// The lock is needed just for this check. The reference then keeps the super block alive
	// without it, which matters because freeze_super and thaw_super take umount themselves.
	bool live = sb->root && (sb->flags & SB_F_BORN) && atomic_read(&sb->active) > 0;
	if (live)
		atomic_inc(&sb->active);
	up_write(&sb->umount);
	return live;
}

bool can_freeze(const super_block *sb)
{
	return sb->ops && (sb->ops->fs_freeze || sb->ops->super_freeze);
}

// With all false, file systems whose type lacks FS_TYPE_FREEZE_ALL are passed over. can_freeze has
// also established that ops is not null for the uses below.
void freeze_one(super_block *sb, void *all)
{
	if (!can_freeze(sb) ||
	    (!*static_cast<bool *>(all) && !(sb->type->flags & FS_TYPE_FREEZE_ALL)))
		return;
	if (!super_grab_active(sb))
		return;
	if (sb->ops->super_freeze)
		(void)sb->ops->super_freeze(sb, FREEZE_KERNEL | FREEZE_OWNED);
	else
		(void)freeze_super(sb, FREEZE_KERNEL | FREEZE_OWNED, filesystems_freeze_token);
	deactivate_super(sb);
}

// Needs no filter like the one in freeze_one: thaw_super refuses a super block whose owner is not
// this token.
void thaw_one(super_block *sb, void *)
{
	if (!can_freeze(sb) || !super_grab_active(sb))
		return;
	if (sb->ops->super_thaw)
		(void)sb->ops->super_thaw(sb, FREEZE_KERNEL | FREEZE_OWNED);
	else
		(void)thaw_super(sb, FREEZE_KERNEL | FREEZE_OWNED, filesystems_freeze_token);
	deactivate_super(sb);
}

void emergency_thaw_one(super_block *sb, void *) NO_THREAD_SAFETY_ANALYSIS
{
	if (!super_grab_active(sb))
		return;
	/* Every freeze of its device goes, then the user's of the super block. */
	if (sb->bdev)
		while (!bdev_thaw(sb->bdev))
			_printk(KERN_WARNING "Emergency Thaw on %pg\n", sb->bdev);
	// super_thaw_locked releases umount. As an example, two device freezes and one nested user
	// freeze leave user_holders at 2, because the second device freeze is merely counted. The loop
	// above brings that to 1 and this call to 0.
	if (super_lock_live(sb, true))
		(void)super_thaw_locked(sb, FREEZE_USER, nullptr);
	deactivate_super(sb);
}

void emergency_remount_one(super_block *sb, void *)
{
	// Super blocks without a device, already read-only or not yet filled have nothing to remount.
	// The walk holds umount exclusively around this call.
	if (!(sb->type->flags & FS_TYPE_NEEDS_DEVICE) || (sb->flags & SB_F_RDONLY) || !sb->root)
		return;
	fs_context *fc =
	    fs_context_new_for_reconfigure(sb->root, SB_F_RDONLY | SB_F_FORCE, SB_F_RDONLY);
	if (is_error_ptr(fc))
		return;
	if (!fs_context_parse_monolithic(fc, nullptr))
		(void)super_reconfigure(fc);
	put_fs_context(fc);
}

void emergency_remount_work(work_item *w)
{
	super_iterate(emergency_remount_one, nullptr, SUPER_ITER_EXCLUSIVE | SUPER_ITER_REVERSE);
	// The work function owns its item, since emergency_queue keeps no pointer to it.
	kfree(w);
	_printk(KERN_WARNING "Emergency Remount complete\n");
}

void emergency_queue(void (*fn)(work_item *))
{
	// GFP_ATOMIC lets this be called where sleeping is not allowed. If the allocation fails the
	// request is dropped silently.
	auto *w = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_ATOMIC));
	if (!w)
		return;
	work_init(w, fn);
	(void)schedule_work(w);
}

} // namespace

extern "C" {

void filesystems_freeze(bool all)
{
	// Walks in the opposite direction to filesystems_thaw, so the last frozen is the first thawed.
	// The walk is unlocked because freeze_one takes umount on its own.
	super_iterate(freeze_one, &all, SUPER_ITER_UNLOCKED | SUPER_ITER_REVERSE);
}

void filesystems_thaw(void)
{
	super_iterate(thaw_one, nullptr, SUPER_ITER_UNLOCKED);
}

void emergency_thaw_work(work_item *w)
{
	super_iterate(emergency_thaw_one, nullptr, SUPER_ITER_UNLOCKED);
	kfree(w);
	_printk(KERN_WARNING "Emergency Thaw complete\n");
}

void emergency_thaw_start(void)
{
	emergency_queue(emergency_thaw_work);
}

void emergency_remount_start(void)
{
	emergency_queue(emergency_remount_work);
}

int super_holder_freeze(blk_device *bdev) NO_THREAD_SAFETY_ANALYSIS
{
	// The block layer calls in with holder_lock held, and this callback must release it. The walk
	// below sleeps and takes umount, which should not happen under that lock.
	mutex_unlock(&bdev->holder_lock);
	int first = 0;
	unsigned counted = 0;
	super_dev_record cursor;
	for (super_block *sb = nullptr; (sb = super_dev_next(&cursor, bdev->devnum, sb));) {
		if (!super_grab_active(sb))
			continue;
		// FREEZE_NEST lets the device's hold stack on a user freeze already in place instead of
		// failing with -EBUSY.
		int err = sb->ops && sb->ops->super_freeze
			      ? sb->ops->super_freeze(sb, FREEZE_USER | FREEZE_NEST)
			      : freeze_super(sb, FREEZE_USER | FREEZE_NEST, nullptr);
		if (err && !first)
			first = err;
		counted++;
		deactivate_super(sb);
	}
	// An error is passed on when a single super block was tried. With two on the device and one
	// failing, the error is dropped and the result is that of syncing the device.
	if (first && counted <= 1)
		return first;
	return sync_blockdev(bdev);
}

void super_holder_sync(blk_device *bdev) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&bdev->holder_lock);
	super_dev_record cursor;
	for (super_block *sb = nullptr; (sb = super_dev_next(&cursor, bdev->devnum, sb));) {
		if (!super_lock_live(sb, false))
			continue;
		// The shared lock keeps the super block from being shut down during the sync. One still
		// being mounted has no root or SB_F_ACTIVE and is skipped.
		if (sb->root && (sb->flags & SB_F_ACTIVE))
			(void)super_sync(sb);
		up_read(&sb->umount);
	}
}

void super_holder_mark_dead(blk_device *bdev, bool surprise) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&bdev->holder_lock);
	super_dev_record cursor;
	for (super_block *sb = nullptr; (sb = super_dev_next(&cursor, bdev->devnum, sb));) {
		if (!super_lock_live(sb, false))
			continue;
		if (sb->root && (sb->flags & SB_F_ACTIVE)) {
			/* A file system that handles the loss itself is left to it. */
			bool handled = sb->ops && sb->ops->device_removed;
			if (handled)
				sb->ops->device_removed(sb, bdev);
			if (!handled) {
				// After a surprise removal the device is gone and writing back would be pointless;
				// an orderly one still gets its dirty data out.
				if (!surprise)
					(void)super_sync(sb);
				// Cached dentries pin their inodes, so they go first to let evict_inodes find more
				// of them unused.
				shrink_dcache_sb(sb);
				evict_inodes(sb);
				if (sb->ops && sb->ops->fs_shutdown)
					sb->ops->fs_shutdown(sb);
			}
		}
		up_read(&sb->umount);
	}
}

int super_holder_thaw(blk_device *bdev) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&bdev->holder_lock);
	int first = 0;
	unsigned counted = 0;
	super_dev_record cursor;
	for (super_block *sb = nullptr; (sb = super_dev_next(&cursor, bdev->devnum, sb));) {
		if (!super_grab_active(sb))
			continue;
		int err = sb->ops && sb->ops->super_thaw
			      ? sb->ops->super_thaw(sb, FREEZE_USER | FREEZE_NEST)
			      : thaw_super(sb, FREEZE_USER | FREEZE_NEST, nullptr);
		if (err && !first)
			first = err;
		counted++;
		deactivate_super(sb);
	}
	// As in super_holder_freeze, an error counts when exactly one super block was tried. With none
	// or several the thaw reports success.
	return counted == 1 ? first : 0;
}

// super_setup_bdev passes this table when it claims a device. Each callback here expects
// holder_lock held on entry and returns with it released.
const blk_holder_callbacks fs_device_holder_ops = {
    .mark_dead = super_holder_mark_dead,
    .sync = super_holder_sync,
    .freeze = super_holder_freeze,
    .thaw = super_holder_thaw,
};

} // extern "C"
