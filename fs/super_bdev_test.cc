/*
 * File systems on block devices: a small type mounted from the node of a
 * partition on an image disk, shared by a second mount, refused on a
 * read-only change, a frozen device and a bad source; the device held and
 * claimed by the super block until it is killed; the block layer's freeze
 * reaching the file system through the registry, and the emergency thaw
 * undoing every freeze of the device.
 */
#include "../block/image_disk_fixture.h"
#include "vfs_names_fixture.h"

#include <norva/super_bdev.h>
#include <norva/super_freeze.h>
#include <norva/workqueue.h>

namespace
{

constexpr size_t MiB = 1 << 20;

int blkfs_fill(super_block *sb, fs_context *)
{
	static const simple_tree_entry files[] = {{"", nullptr, 0}};
	return simple_fill_super(sb, 0x626c6b66, files);
}

int blkfs_get_tree(fs_context *fc)
{
	return get_tree_bdev(fc, blkfs_fill);
}

const fs_context_callbacks blkfs_context_ops = {.get_tree = blkfs_get_tree};

int blkfs_context_init(fs_context *fc)
{
	fc->ops = &blkfs_context_ops;
	return 0;
}

fs_type blkfs_type = {.name = "blkfs",
		      .flags = FS_TYPE_NEEDS_DEVICE,
		      .context_init = blkfs_context_init,
		      .super_kill = kill_block_super};

struct BlockMount : Names {
	image_disk d;
	blk_device *part = nullptr;
	void SetUp() override
	{
		Names::SetUp();
		static bool registered;
		if (!registered) {
			ASSERT_EQ(register_filesystem(&blkfs_type), 0);
			registered = true;
		}
		/* Device inodes (and files on them) live in the "bdev" file system. */
		bdev_cache_init();
		d.make("tdq", 4 * MiB);
		put_dos_table(d.at(0), {{0, 0x83, 64, 2048}});
		ASSERT_EQ(d.add(), 0);
		part = d.part(1);
		ASSERT_NE(part, nullptr);
		ASSERT_EQ(mknod("node", MODE_BLOCK | 0600, dev_encode32(part->devnum)), 0);
		ASSERT_EQ(mkdir("a"), 0);
		ASSERT_EQ(mkdir("b"), 0);
	}
	void TearDown() override
	{
		for (const char *p : {"b", "a"})
			(void)umount(p);
		task_work_run_pending();
		host_rcu_quiescent();
		d.remove();
		Names::TearDown();
	}
	static int mount_dev(const char *source, const char *on, u32 flags = 0)
	{
		path where;
		TRY(lookup(on, &where));
		int err = mount_at_path(source, &where, "blkfs", flags, nullptr);
		path_put(&where);
		return err;
	}
	static super_block *sb_at(const char *p)
	{
		path got;
		if (lookup(p, &got))
			return nullptr;
		super_block *sb = got.mnt->sb;
		path_put(&got);
		return sb;
	}
};

TEST_F(BlockMount, OneSuperBlockPerDeviceHoldingItUntilKilled)
{
	printk_capture cap;
	ASSERT_EQ(mount_dev("node", "a"), 0);
	super_block *sb = sb_at("a");
	ASSERT_EQ(sb->type, &blkfs_type);
	EXPECT_EQ(sb->dev, part->devnum);
	EXPECT_EQ(sb->bdev, part);
	EXPECT_STREQ(sb->id, "tdq1");
	EXPECT_TRUE(sb->flags & SB_F_NOSEC);
	EXPECT_EQ(sb->bdi, d.disk->bdi) << "the disk's writeback device";
	EXPECT_EQ(part->holder, sb) << "claimed by its super block";
	/* Another holder cannot have it meanwhile. */
	int other;
	EXPECT_EQ(blk_device_open(part, BLK_OPEN_READ, &other, nullptr), -EBUSY);

	ASSERT_EQ(mount_dev("node", "b"), 0);
	EXPECT_EQ(sb_at("b"), sb) << "the second mount shares it";
	EXPECT_EQ(mount_dev("node", "b", SB_F_RDONLY), -EBUSY)
	    << "not with another read-only state";

	ASSERT_EQ(umount("b"), 0);
	EXPECT_EQ(part->holder, sb) << "still mounted on a";
	ASSERT_EQ(umount("a"), 0);
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_EQ(part->holder, nullptr) << "the last unmount released the device";
	ASSERT_EQ(blk_device_open(part, BLK_OPEN_READ, &other, nullptr), 0);
	blk_device_release(part, BLK_OPEN_READ, &other);
	EXPECT_EQ(super_get_by_dev_locked(part->devnum, false), nullptr)
	    << "gone from the registry";
}

TEST_F(BlockMount, RefusedSources)
{
	ASSERT_EQ(mknod("plain"), 0);
	struct {
		const char *source;
		int err;
	} rows[] = {
	    {"missing", -ENOENT},
	    {"plain", -ENOTBLK},
	    {"", -EINVAL},
	};
	for (const auto &r : rows)
		EXPECT_EQ(mount_dev(r.source, "a"), r.err) << r.source;
	EXPECT_EQ(mount_dev(nullptr, "a"), -EINVAL) << "no source";

	/* A frozen device takes no new mount. */
	ASSERT_EQ(bdev_freeze(part), 0);
	EXPECT_EQ(mount_dev("node", "a"), -EBUSY);
	ASSERT_EQ(bdev_thaw(part), 0);
	EXPECT_EQ(part->holder, nullptr);
	/* A read-only device takes only a read-only mount. */
	set_disk_ro(d.disk, true);
	EXPECT_EQ(mount_dev("node", "a"), -EACCES);
	EXPECT_EQ(mount_dev("node", "a", SB_F_RDONLY), 0);
	EXPECT_EQ(umount("a"), 0);
	set_disk_ro(d.disk, false);
}

TEST_F(BlockMount, DeviceFreezesReachTheFileSystemAndTheEmergencyThawUndoesThem)
{
	ASSERT_EQ(mount_dev("node", "a"), 0);
	super_block *sb = sb_at("a");
	ASSERT_EQ(bdev_freeze(part), 0);
	EXPECT_EQ(sb->freeze.frozen, SB_FROZEN);
	EXPECT_EQ(sb->freeze.user_holders, 1);
	ASSERT_EQ(bdev_freeze(part), 0) << "nested: only counted";
	ASSERT_EQ(freeze_super(sb, FREEZE_USER | FREEZE_NEST, nullptr), 0);
	EXPECT_EQ(sb->freeze.user_holders, 2);

	printk_capture cap;
	auto *w = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_KERNEL));
	ASSERT_NE(w, nullptr);
	work_init(w, emergency_thaw_work);
	emergency_thaw_work(w);
	EXPECT_EQ(atomic_read(&part->freeze_count), 0) << "every device freeze undone";
	EXPECT_EQ(sb->freeze.frozen, SB_UNFROZEN);
	EXPECT_TRUE(cap.contains("Emergency Thaw on tdq1\n")) << cap.text();
	EXPECT_TRUE(cap.contains("Emergency Thaw complete\n"));
	EXPECT_EQ(umount("a"), 0);
}

} // namespace
