/*
 * Freezing super blocks: user and kernel holders and how they nest, the
 * owner token of an exclusive freeze, a read-only super block frozen
 * without the level semaphores, writers kept out until the thaw, and the
 * block layer's freeze of a device with two super blocks, its sync and
 * its loss.
 */
#include "vfs_names_fixture.h"

#include <norva/blkdev.h>
#include <norva/mutex.h>
#include <norva/super_freeze.h>

#include "super_internal.h"

namespace
{

// Freezes and thaws the fixture mount's super block, directly through freeze_super and thaw_super
// or through the block device and suspend entry points, then reads the result from its freeze
// state, a write trylock or counters. Tests that need a file system operation copy the current
// table, change entries in the copy and put the old table back at the end. Each test thaws what it
// froze. Teardown drops the second mount first, then runs pending task work and RCU callbacks
// before the base fixture goes.
struct Freezing : Names {
	super_block *sb() { return m->sb; }
	/* A second ramfs instance, detached. */
	vfsmount *other = nullptr;
	void TearDown() override
	{
		if (other)
			mntput(other);
		task_work_run_pending();
		host_rcu_quiescent();
		Names::TearDown();
	}
};

// The user count goes 1, 2, 1 and 0 while one kernel holder joins in between; the super block
// thaws only when both counts are 0.
TEST_F(Freezing, UserAndKernelHoldersNest)
{
	super_block *s = sb();
	ASSERT_EQ(freeze_super(s, FREEZE_USER, nullptr), 0);
	EXPECT_EQ(s->freeze.frozen, SB_FROZEN);
	EXPECT_EQ(freeze_super(s, FREEZE_USER, nullptr), -EBUSY) << "a second without nesting";
	EXPECT_EQ(freeze_super(s, FREEZE_USER | FREEZE_NEST, nullptr), 0);
	EXPECT_EQ(thaw_super(s, FREEZE_USER, nullptr), 0);
	// No FREEZE_NEST is needed: the kernel has no holder yet, and the user's one does not stand in
	// its way.
	ASSERT_EQ(freeze_super(s, FREEZE_KERNEL, nullptr), 0);
	EXPECT_EQ(s->freeze.kernel_holders, 1);
	EXPECT_EQ(s->freeze.user_holders, 1);
	EXPECT_EQ(thaw_super(s, FREEZE_USER, nullptr), 0);
	EXPECT_EQ(s->freeze.frozen, SB_FROZEN) << "the kernel holder still holds it";
	EXPECT_EQ(thaw_super(s, FREEZE_USER, nullptr), -EINVAL) << "no user holder left";
	EXPECT_EQ(thaw_super(s, FREEZE_KERNEL, nullptr), 0);
	EXPECT_EQ(s->freeze.frozen, SB_UNFROZEN);
	EXPECT_EQ(thaw_super(s, FREEZE_KERNEL, nullptr), -EINVAL) << "not frozen";
}

TEST_F(Freezing, TheOwnerTokenOfAnExclusiveFreeze)
{
	super_block *s = sb();
	// Only the addresses serve as tokens.
	static const char a = 'a', b = 'b';
	ASSERT_EQ(freeze_super(s, FREEZE_KERNEL | FREEZE_OWNED, &a), 0);
	EXPECT_EQ(thaw_super(s, FREEZE_KERNEL | FREEZE_OWNED, &b), -EINVAL);
	EXPECT_EQ(freeze_super(s, FREEZE_KERNEL | FREEZE_OWNED, &b), -EBUSY);
	EXPECT_EQ(thaw_super(s, FREEZE_KERNEL, nullptr), -EINVAL) << "the owner's own holder";
	EXPECT_EQ(thaw_super(s, FREEZE_KERNEL | FREEZE_OWNED, &a), 0);
	EXPECT_EQ(s->freeze.frozen, SB_UNFROZEN);
	EXPECT_EQ(s->freeze.owner, nullptr);
}

TEST_F(Freezing, WritersWaitAtLevelOneUntilTheThaw)
{
	super_block *s = sb();
	// Shows that a writer gets in before the freeze, so that the refusal below is the freeze's
	// doing. The write must end first, or the freeze would wait for it.
	ASSERT_TRUE(sb_start_write_trylock(s));
	sb_end_write(s);
	ASSERT_EQ(freeze_super(s, FREEZE_USER, nullptr), 0);
	EXPECT_FALSE(sb_start_write_trylock(s)) << "a writer would sleep here";
	EXPECT_EQ(thaw_super(s, FREEZE_USER, nullptr), 0);
	EXPECT_TRUE(sb_start_write_trylock(s));
	sb_end_write(s);
}

TEST_F(Freezing, AReadOnlySuperBlockSkipsTheLevels)
{
	super_block *s = sb();
	s->flags |= SB_F_RDONLY;
	ASSERT_EQ(freeze_super(s, FREEZE_USER, nullptr), 0);
	EXPECT_EQ(s->freeze.frozen, SB_FROZEN);
	EXPECT_TRUE(sb_start_write_trylock(s)) << "level 1 was never taken";
	sb_end_write(s);
	EXPECT_EQ(thaw_super(s, FREEZE_USER, nullptr), 0);
	EXPECT_EQ(s->freeze.frozen, SB_UNFROZEN);
	// Cleared only after the thaw, so that freeze and thaw both see a read-only super block and no
	// level is released that was never taken.
	s->flags &= ~SB_F_RDONLY;
}

int failing_freeze(super_block *)
{
	return -EIO;
}
/*
 * A device with no disk behind it (nothing to sync) that the super blocks
 * are registered for: the callbacks are entered with its holder lock held.
 */
struct fake_device {
	blk_device bdev{};
	// Must equal bdev.devnum: the callbacks are given only the device and find the registered
	// super blocks by its number.
	static constexpr u32 DEV = 0x0ff00007;
	fake_device()
	{
		bdev.devnum = DEV;
		mutex_init_generic(&bdev.holder_lock);
	}
	// Leaves the lock held for the callback that gets the result, which drops it before it
	// returns. Without that drop the next call would block here.
	blk_device *locked() NO_THREAD_SAFETY_ANALYSIS
	{
		mutex_lock(&bdev.holder_lock);
		return &bdev;
	}
};

TEST_F(Freezing, ADeviceOfTwoSuperBlocksAnswersWithItsSync)
{
	other = vfs_mount_type(&ramfs_fs_type, 0, "second", nullptr);
	ASSERT_FALSE(is_error_ptr(other));
	/* The second refuses to freeze. */
	static super_block_ops refusing;
	const super_block_ops *saved = other->sb->ops;
	// A copy, so that all operations but the freeze stay those of ramfs.
	refusing = *saved;
	refusing.fs_freeze = failing_freeze;
	other->sb->ops = &refusing;
	fake_device dev;
	ASSERT_EQ(super_dev_register(sb(), dev.DEV, nullptr), 0);
	ASSERT_EQ(super_dev_register(other->sb, dev.DEV, nullptr), 0);
	EXPECT_EQ(super_holder_freeze(dev.locked()), 0) << "the device's sync, not the refusal";
	EXPECT_EQ(sb()->freeze.frozen, SB_FROZEN);
	EXPECT_EQ(other->sb->freeze.frozen, SB_UNFROZEN);
	// The second was never frozen, and its thaw error is hidden by the first one's success.
	EXPECT_EQ(super_holder_thaw(dev.locked()), 0);
	EXPECT_EQ(sb()->freeze.frozen, SB_UNFROZEN);
	super_dev_unregister(sb(), dev.DEV);
	EXPECT_EQ(super_holder_freeze(dev.locked()), -EIO) << "a lone refusal";
	EXPECT_EQ(super_holder_thaw(dev.locked()), -EINVAL) << "a lone thaw's error";
	super_dev_unregister(other->sb, dev.DEV);
	other->sb->ops = saved;
	EXPECT_FALSE(mutex_is_locked(&dev.bdev.holder_lock));
}

// File-wide because the operations are given nothing but the super block; the test zeroes them
// before it counts.
int freezes, thaws;
int counting_freeze(super_block *)
{
	freezes++;
	return 0;
}
int counting_thaw(super_block *)
{
	thaws++;
	return 0;
}

/* The suspend freeze takes what can freeze (and asks for it, unless all are taken). */
TEST_F(Freezing, TheSuspendFreezeTakesTheFileSystemsThatCanFreeze)
{
	filesystems_freeze(true);
	EXPECT_EQ(sb()->freeze.frozen, SB_UNFROZEN) << "no freeze operation";
	filesystems_thaw();
	static super_block_ops freezable;
	const super_block_ops *saved = sb()->ops;
	freezable = *saved;
	freezable.fs_freeze = counting_freeze;
	freezable.fs_unfreeze = counting_thaw;
	sb()->ops = &freezable;
	freezes = thaws = 0;
	filesystems_freeze(false);
	EXPECT_EQ(sb()->freeze.frozen, SB_UNFROZEN) << "its type does not ask for it";
	filesystems_freeze(true);
	EXPECT_EQ(sb()->freeze.frozen, SB_FROZEN);
	EXPECT_EQ(freezes, 1);
	EXPECT_FALSE(sb_start_write_trylock(sb())) << "writers wait";
	// The suspend's hold is not an ordinary kernel holder: a thaw without its token is refused,
	// and filesystems_thaw ends it.
	EXPECT_EQ(thaw_super(sb(), FREEZE_KERNEL, nullptr), -EINVAL) << "held by the suspend";
	filesystems_thaw();
	EXPECT_EQ(sb()->freeze.frozen, SB_UNFROZEN);
	EXPECT_EQ(thaws, 1);
	EXPECT_TRUE(sb_start_write_trylock(sb()));
	sb_end_write(sb());
	sb()->ops = saved;
}

int syncs, shutdowns, removals;
int count_sync(super_block *, int)
{
	syncs++;
	return 0;
}
void count_shutdown(super_block *)
{
	shutdowns++;
}
void count_removal(super_block *, void *)
{
	removals++;
}

TEST_F(Freezing, TheDeviceSyncAndLossCallbacks)
{
	static super_block_ops counting;
	const super_block_ops *saved = sb()->ops;
	counting = *saved;
	counting.fs_sync = count_sync;
	counting.fs_shutdown = count_shutdown;
	sb()->ops = &counting;
	fake_device dev;
	ASSERT_EQ(super_dev_register(sb(), dev.DEV, nullptr), 0);
	syncs = shutdowns = removals = 0;
	super_holder_sync(dev.locked());
	EXPECT_EQ(syncs, 1);
	super_holder_mark_dead(dev.locked(), true);
	EXPECT_EQ(syncs, 1) << "no sync after a surprise removal";
	EXPECT_EQ(shutdowns, 1);
	super_holder_mark_dead(dev.locked(), false);
	EXPECT_EQ(syncs, 2);
	EXPECT_EQ(shutdowns, 2);
	// The table is already installed, so the new entry counts from the next call on.
	counting.device_removed = count_removal;
	super_holder_mark_dead(dev.locked(), false);
	EXPECT_EQ(removals, 1) << "the file system handles it itself";
	EXPECT_EQ(shutdowns, 2);
	/* A device nobody registered for reaches nobody. */
	super_dev_unregister(sb(), dev.DEV);
	super_holder_sync(dev.locked());
	// Still 2, so the call that went to device_removed made no sync either.
	EXPECT_EQ(syncs, 2);
	sb()->ops = saved;
}

} // namespace
