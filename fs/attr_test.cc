/* Attribute changes, timestamps and privilege stripping; path names; the start-up choices. */
#include "vfs_names_fixture.h"

#include "../lib/printk_capture.h"

#include <norva/boot_options.h>
#include <norva/do_mounts.h>
#include <norva/open.h>

#include <cstdio>

namespace
{

// Exercises notify_change and its neighbours on one regular file that the fixture creates with
// mode 0755. Tests set the inode's fields directly, take on ids and capabilities through act_as,
// and send changes through change(), which holds the inode's write lock as notify_change expects.
// Further tests cover time rounding and updates, path printing and getcwd. The last two use no
// fixture: they work on the root options and the file system registry, which are global, and put
// them back at the end.
constexpr capability_set cap_bit(int cap)
{
	return capability_set(1) << cap;
}

struct Attr : Names {
	inode *f = nullptr;
	dentry *fd = nullptr;
	void SetUp() override
	{
		Names::SetUp();
		ASSERT_EQ(mknod("f", MODE_REG | 0755), 0);
		path p;
		ASSERT_EQ(lookup("f", &p), 0);
		fd = p.dentry;
		f = d_inode(fd);
		// f and fd hold no reference after this; they rely on the linked file keeping its dentry.
		path_put(&p);
	}
	/* The caller acts as uid/gid 1000 with the given capabilities. */
	void act_as(u32 id, capability_set caps)
	{
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		// caller_is_owner compares fsuid, so changing the real and effective ids alone would not
		// change who the caller is to these checks.
		c->uid = c->euid = c->fsuid = {id};
		c->gid = c->egid = c->fsgid = {id};
		c->cap_effective = c->cap_permitted = caps;
		ASSERT_EQ(cred_commit(c), 0);
	}
	// The record is taken by value because notify_change edits it. The null delegated means a
	// delegation would simply give an error.
	int change(inode_attr_change ch)
	{
		down_write(&f->i_rwsem);
		int err = notify_change(&nop_mnt_idmap, fd, &ch, nullptr);
		up_write(&f->i_rwsem);
		return err;
	}
};

TEST_F(Attr, ChownToOnesOwnIdOrAnothers)
{
	f->uid = {1000};
	f->gid = {1000};
	act_as(1000, 0);
	EXPECT_EQ(change({.valid = ATTR_UID | ATTR_CTIME, .uid = {1000}}), 0);
	// The caller owns the file, but 2000 is not the present uid, so chown_ok falls through to
	// CAP_CHOWN, which is missing. Group 3000 below fails likewise, as the caller is not in it.
	EXPECT_EQ(change({.valid = ATTR_UID | ATTR_CTIME, .uid = {2000}}), -EPERM);
	EXPECT_EQ(change({.valid = ATTR_GID | ATTR_CTIME, .gid = {3000}}), -EPERM);
	EXPECT_EQ(f->uid.val, 1000u);
	act_as(1000, cap_bit(CAP_CHOWN));
	EXPECT_EQ(change({.valid = ATTR_UID | ATTR_CTIME, .uid = {2000}}), 0);
	EXPECT_EQ(f->uid.val, 2000u);
}

TEST_F(Attr, ChmodDropsSetGroupIdOutsideTheGroup)
{
	f->uid = {1000};
	// The caller owns the file but is outside group 4242, so 02755 is stored as 0755 and the call
	// still succeeds. Once the group is 1000, the same request keeps the bit.
	f->gid = {4242};
	act_as(1000, 0);
	EXPECT_EQ(change({.valid = ATTR_MODE | ATTR_CTIME, .mode = MODE_REG | 02755}), 0);
	EXPECT_EQ(f->mode, MODE_REG | 0755);
	f->gid = {1000};
	EXPECT_EQ(change({.valid = ATTR_MODE | ATTR_CTIME, .mode = MODE_REG | 02755}), 0);
	EXPECT_EQ(f->mode, MODE_REG | 02755);
	act_as(2000, 0);
	EXPECT_EQ(change({.valid = ATTR_MODE, .mode = MODE_REG | 0777}), -EPERM);
}

TEST_F(Attr, WritesStripSetUserIdUnlessTheCallerMaySetIt)
{
	f->mode = MODE_REG | 06755;
	act_as(0, cap_bit(CAP_FSETID));
	EXPECT_EQ(dentry_privs_to_remove(&nop_mnt_idmap, fd), 0);
	// Uid 0 without CAP_FSETID must lose the bits: the capability decides, not the id.
	act_as(0, 0);
	int kill = dentry_privs_to_remove(&nop_mnt_idmap, fd);
	EXPECT_EQ(kill, int(ATTR_KILL_SUID | ATTR_KILL_SGID));
	// ATTR_FORCE skips the ownership checks, since a writer need not own the file. notify_change
	// turns 06755 into 02755 and then 0755.
	EXPECT_EQ(change({.valid = u32(kill) | ATTR_FORCE}), 0);
	EXPECT_EQ(f->mode, MODE_REG | 0755);
	/* Only the kill bits on a file without set-id bits: nothing to do. */
	EXPECT_EQ(change({.valid = ATTR_KILL_SUID}), 0);
}

TEST_F(Attr, SymlinksHaveNoModeToChange)
{
	ASSERT_EQ(symlink("f", "l"), 0);
	path p;
	ASSERT_EQ(lookup("l", &p), 0);
	inode *l = d_inode(p.dentry);
	down_write(&l->i_rwsem);
	// The type check comes before the mode is looked at, so even a plain 0700 is refused.
	inode_attr_change ch = {.valid = ATTR_MODE, .mode = MODE_LINK | 0700};
	EXPECT_EQ(notify_change(&nop_mnt_idmap, p.dentry, &ch, nullptr), -EOPNOTSUPP);
	up_write(&l->i_rwsem);
	path_put(&p);
}

TEST_F(Attr, SizeChangesCheckTheLimits)
{
	EXPECT_EQ(change({.valid = ATTR_SIZE, .size = -1}), -EINVAL);
	EXPECT_EQ(change({.valid = ATTR_SIZE, .size = SIMPLE_MAX_BYTES + 1}), -EFBIG);
	EXPECT_EQ(change({.valid = ATTR_SIZE | ATTR_MTIME | ATTR_CTIME, .size = 10000}), 0);
	EXPECT_EQ(f->size, 10000);
	f->flags |= INODE_F_SWAPFILE;
	// Shrinking from 10000 to 0 passes the limits, so only the swap-file branch can refuse it.
	EXPECT_EQ(change({.valid = ATTR_SIZE, .size = 0}), -ETXTBSY);
	f->flags &= ~INODE_F_SWAPFILE;
	f->flags |= INODE_F_IMMUTABLE;
	// This refusal comes from setattr_permitted, before any file system code runs.
	EXPECT_EQ(change({.valid = ATTR_MODE, .mode = MODE_REG | 0600}), -EPERM);
}

TEST_F(Attr, TruncationRoundsTimesToTheGranularityAndRange)
{
	super_block *sb = f->sb;
	u32 gran = sb->time_gran;
	// Nanoseconds round down to a multiple of the granularity: with 100, 123456789 loses 89 and
	// gives 123456700; with a whole second nothing is left.
	struct {
		u32 gran;
		timespec64 in, out;
	} cases[] = {
	    {1000000000, {5, 123456789}, {5, 0}},
	    {100, {5, 123456789}, {5, 123456700}},
	    {1, {5, 123456789}, {5, 123456789}},
	};
	for (const auto &c : cases) {
		sb->time_gran = c.gran;
		timespec64 t = timestamp_truncate(c.in, f);
		EXPECT_EQ(t.tv_sec, c.out.tv_sec);
		EXPECT_EQ(t.tv_nsec, c.out.tv_nsec) << c.gran;
	}
	sb->time_gran = 1;
	sb->time_min = 0;
	sb->time_max = 100;
	// Past the maximum, the time becomes exactly 100 s and the 5 ns go; a time within second 100
	// keeps them.
	EXPECT_EQ(timestamp_truncate({200, 5}, f).tv_nsec, 0);
	EXPECT_EQ(timestamp_truncate({200, 5}, f).tv_sec, 100);
	EXPECT_EQ(timestamp_truncate({100, 5}, f).tv_nsec, 5);
	sb->time_min = sb->time_max = 0;
	sb->time_gran = gran;
}

TEST_F(Attr, RelativeAccessTimeUpdatesOncePerDay)
{
	path p = {m, fd};
	u32 saved = m->flags;
	m->flags |= MNT_F_RELATIME;
	timespec64 now = current_time(f);
	// Both times lie well before the access times tried next, so only the one-day rule (86400 s)
	// can make an update due: 86399 s is too recent, 86401 s is not.
	inode_set_mtime_to_ts(f, {now.tv_sec - 200000, 0});
	(void)inode_set_ctime_to_ts(f, {now.tv_sec - 200000, 0});
	inode_set_atime_to_ts(f, {now.tv_sec - 86399, now.tv_nsec});
	EXPECT_FALSE(atime_update_due(&p, f));
	inode_set_atime_to_ts(f, {now.tv_sec - 86401, now.tv_nsec});
	EXPECT_TRUE(atime_update_due(&p, f));
	/* A modification after the last access always updates. */
	inode_set_atime_to_ts(f, {now.tv_sec - 10, 0});
	inode_set_mtime_to_ts(f, {now.tv_sec - 5, 0});
	EXPECT_TRUE(atime_update_due(&p, f));
	// The modification is still newer than the access, so a false result shows that the no-atime
	// flag wins.
	m->flags |= MNT_F_NOATIME;
	EXPECT_FALSE(atime_update_due(&p, f));
	m->flags = saved;
	EXPECT_EQ(inode_update_time(f, 2, 0), -EIO);
}

/* A writer that may wait updates the times even where the change attribute counts. */
TEST_F(Attr, WriteTimeUpdateWaitsUnlessAskedNotTo)
{
	path p = {m, fd};
	file *w = dentry_open(&p, OPEN_WRONLY, current_cred());
	ASSERT_FALSE(is_error_ptr(w));
	super_block *sb = f->sb;
	u32 saved = sb->flags;
	sb->flags |= SB_F_I_VERSION;
	timespec64 now = current_time(f);
	// Set 100 s back so that an update shows in whole seconds.
	inode_set_mtime_to_ts(f, {now.tv_sec - 100, 0});
	(void)inode_set_ctime_to_ts(f, {now.tv_sec - 100, 0});
	// With the version flag set, an update that may not wait gives up and must leave the mtime
	// alone; file_update_time may wait and goes through.
	EXPECT_EQ(file_times_update(w, TIME_UPDATE_NOWAIT), -EAGAIN);
	EXPECT_EQ(inode_get_mtime(f).tv_sec, now.tv_sec - 100);
	EXPECT_EQ(file_update_time(w), 0);
	EXPECT_GE(inode_get_mtime(f).tv_sec, now.tv_sec);
	sb->flags = saved;
	fput(w);
}

TEST_F(Attr, UnlinkedFilesAndGetcwd)
{
	ASSERT_EQ(mkdir("a"), 0);
	ASSERT_EQ(mkdir("a/b"), 0);
	path b;
	ASSERT_EQ(lookup("a/b", &b), 0);
	char buf[64];
	EXPECT_STREQ(d_path(&b, buf, sizeof(buf)), "/a/b");
	// "/a/b" needs 5 bytes with its NUL, so 4 are too few.
	EXPECT_EQ(ptr_error(d_path(&b, buf, 4)), -ENAMETOOLONG);
	EXPECT_STREQ(dentry_path_raw(b.dentry, buf, sizeof(buf)), "/a/b");

	char out[32];
	// The result counts the NUL: 2 for "/", 5 for "/a/b".
	EXPECT_EQ(getcwd_call(out, sizeof(out)), 2);
	EXPECT_STREQ(out, "/");
	task_fs_state_set_pwd(fs, &b);
	EXPECT_EQ(getcwd_call(out, 4), -ERANGE); /* "/a/b" needs 5 with its NUL */
	EXPECT_EQ(getcwd_call(out, sizeof(out)), 5);
	EXPECT_STREQ(out, "/a/b");

	/* A root elsewhere: the working directory is unreachable from it. */
	ASSERT_EQ(mkdir("/jail"), 0);
	path jail;
	ASSERT_EQ(lookup("/jail", &jail), 0);
	task_fs_state_set_root(fs, &jail);
	// 13 characters for "(unreachable)", 4 for the path and the NUL make 18.
	EXPECT_EQ(getcwd_call(out, sizeof(out)), 18);
	EXPECT_STREQ(out, "(unreachable)/a/b");
	// Borrows the mount and its root dentry without taking references, so it has no path_put.
	path top = {m, m->root};
	task_fs_state_set_root(fs, &top);
	path_put(&jail);

	ASSERT_EQ(mknod("f"), 0); /* relative to the working directory /a/b */
	path f;
	ASSERT_EQ(lookup("/a/b/f", &f), 0);
	ASSERT_EQ(unlink("/a/b/f"), 0);
	// The reference from lookup keeps the dentry usable after the unlink, and the two printers
	// mark the loss differently.
	EXPECT_STREQ(d_path(&f, buf, sizeof(buf)), "/a/b/f (deleted)");
	EXPECT_STREQ(dentry_path_marked(f.dentry, buf, sizeof(buf)), "/a/b/f//deleted");
	path_put(&f);
	// The directory goes while it is still the working directory, the case in which getcwd gives
	// -ENOENT.
	ASSERT_EQ(rmdir("/a/b"), 0);
	EXPECT_EQ(getcwd_call(out, sizeof(out)), -ENOENT);
	task_fs_state_set_pwd(fs, &top);
	path_put(&b);
}

TEST_F(Attr, SyntheticNames)
{
	char buf[64];
	EXPECT_STREQ(dentry_name_printf(buf, sizeof(buf), "anon_inode:[%s]", "pidfd"),
		     "anon_inode:[pidfd]");
	// "too long" has 8 characters and needs 9 bytes, so it fails by just the NUL.
	EXPECT_EQ(ptr_error(dentry_name_printf(buf, 8, "%s", "too long")), -ENAMETOOLONG);
}

TEST(RootKind, ChosenFromTheRootOptions)
{
	struct {
		const char *root, *types;
		bool tmpfs;
	} cases[] = {
	    {"", nullptr, true},
	    {"", "ramfs", false},
	    {"/dev/nfs", nullptr, false},
	    {"/dev/sda1", "ext4,tmpfs", true},
	};
	for (const auto &c : cases) {
		std::snprintf(root_device_name, sizeof(root_device_name), "%s", c.root);
		root_fs_names = c.types;
		rootfs_kind_choose();
		EXPECT_EQ(rootfs_is_tmpfs_kind, c.tmpfs)
		    << c.root << " " << (c.types ? c.types : "");
	}
	root_device_name[0] = '\0';
	root_fs_names = nullptr;
}

TEST(BlockTypeNames, ABufferTooSmallForTheSecondNameStopsWithOneWarning)
{
	// Static, because the registry links to the records themselves while they are registered.
	static fs_type first = {.name = "blkfirst", .flags = FS_TYPE_NEEDS_DEVICE};
	static fs_type second = {.name = "blksecond", .flags = FS_TYPE_NEEDS_DEVICE};
	static fs_type nodev = {.name = "nodevfs", .flags = 0};
	ASSERT_EQ(register_filesystem(&first), 0);
	ASSERT_EQ(register_filesystem(&nodev), 0);
	ASSERT_EQ(register_filesystem(&second), 0);
	char buf[32];
	printk_capture cap;
	// Names are packed with their NULs: "blkfirst" takes 9 bytes, so "blksecond" starts at offset
	// 9 and ends at 19. The type without the device flag is left out.
	EXPECT_EQ(list_bdev_fs_names(buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "blkfirst");
	EXPECT_STREQ(buf + 9, "blksecond");
	EXPECT_FALSE(cap.contains("truncating"));
	// After the first name 3 of the 12 bytes remain, too few for the second, so the count is 1.
	EXPECT_EQ(list_bdev_fs_names(buf, 12), 1);
	std::string text = cap.text();
	const std::string warning = "list_bdev_fs_names: truncating file system list\n";
	size_t at = text.find(warning);
	ASSERT_NE(at, std::string::npos) << text;
	// Searching again from just past the first match shows that the warning came once.
	EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
	EXPECT_EQ(unregister_filesystem(&first), 0);
	EXPECT_EQ(unregister_filesystem(&second), 0);
	EXPECT_EQ(unregister_filesystem(&nodev), 0);
}

} // namespace
