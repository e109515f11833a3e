/* The name operations over a ramfs root: the error table, links, renames and the cache after. */
#include "vfs_names_fixture.h"

#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/resource.h>

namespace
{

// Each test starts from the same tree: directory d with an empty sub, directory full with one file
// x, and a file f with a second link f2. The counts expected below are derived from this.
struct NameOps : Names {
	void SetUp() override
	{
		Names::SetUp();
		ASSERT_EQ(mkdir("d"), 0);
		ASSERT_EQ(mkdir("d/sub"), 0);
		ASSERT_EQ(mkdir("full"), 0);
		ASSERT_EQ(mknod("full/x"), 0);
		ASSERT_EQ(mknod("f"), 0);
		ASSERT_EQ(link("f", "f2"), 0);
	}
};

// The operation is a plain function pointer, so the lambdas in the table can't capture and go
// through the static helpers of Names.
struct error_case {
	const char *what;
	int (*op)();
	int expected;
};

// The rows share one tree and run in order, so each must fail without leaving anything behind. A
// row that succeeded by mistake would also upset the rows after it.
const error_case error_cases[] = {
    {"mkdir .", [] { return Names::mkdir("."); }, -EEXIST},
    {"mkdir /", [] { return Names::mkdir("/"); }, -EEXIST},
    {"mkdir existing", [] { return Names::mkdir("d"); }, -EEXIST},
    {"mknod existing", [] { return Names::mknod("f"); }, -EEXIST},
    {"mknod missing/", [] { return Names::mknod("nf/"); }, -ENOENT},
    {"symlink missing/", [] { return Names::symlink("x", "ns/"); }, -ENOENT},
    {"mknod directory type", [] { return Names::mknod("nd", MODE_DIR | 0755); }, -EPERM},
    {"mknod bad type", [] { return Names::mknod("nb", 0xe000 | 0644); }, -EINVAL},
    {"rmdir .", [] { return Names::rmdir("."); }, -EINVAL},
    {"rmdir ..", [] { return Names::rmdir("d/.."); }, -ENOTEMPTY},
    {"rmdir /", [] { return Names::rmdir("/"); }, -EBUSY},
    {"rmdir not empty", [] { return Names::rmdir("full"); }, -ENOTEMPTY},
    {"rmdir file", [] { return Names::rmdir("f"); }, -ENOTDIR},
    {"rmdir missing", [] { return Names::rmdir("nothing"); }, -ENOENT},
    {"unlink .", [] { return Names::unlink("."); }, -EISDIR},
    {"unlink file/", [] { return Names::unlink("f/"); }, -ENOTDIR},
    {"unlink dir/", [] { return Names::unlink("d/"); }, -EISDIR},
    {"unlink missing/", [] { return Names::unlink("nothing/"); }, -ENOENT},
    {"unlink dir", [] { return Names::unlink("d"); }, -EISDIR},
    {"link dir", [] { return Names::link("d", "dl"); }, -EPERM},
    {"link onto existing", [] { return Names::link("f", "full/x"); }, -EEXIST},
    {"rename into own subdir", [] { return Names::rename("d", "d/sub/x"); }, -EINVAL},
    {"rename onto ancestor", [] { return Names::rename("d/sub", "d"); }, -ENOTEMPTY},
    {"exchange with ancestor", [] { return Names::rename("d/sub", "d", RENAME_F_EXCHANGE); },
     -EINVAL},
    {"no-replace onto existing", [] { return Names::rename("f", "full/x", RENAME_F_NOREPLACE); },
     -EEXIST},
    {"exchange and no-replace",
     [] { return Names::rename("f", "d", RENAME_F_EXCHANGE | RENAME_F_NOREPLACE); }, -EINVAL},
    {"unknown rename flag", [] { return Names::rename("f", "g", 8); }, -EINVAL},
    {"rename missing", [] { return Names::rename("nothing", "g"); }, -ENOENT},
    {"rename onto non-empty dir", [] { return Names::rename("d", "full"); }, -ENOTEMPTY},
    {"rename file onto dir", [] { return Names::rename("f", "d"); }, -EISDIR},
    {"rename dir onto file", [] { return Names::rename("d", "f"); }, -ENOTDIR},
    {"rename file/ ", [] { return Names::rename("f/", "g"); }, -ENOTDIR},
    {"rename .", [] { return Names::rename(".", "g"); }, -EBUSY},
    {"rename onto ..", [] { return Names::rename("f", "d/.."); }, -EBUSY},
    {"no-replace onto ..", [] { return Names::rename("f", "d/..", RENAME_F_NOREPLACE); }, -EEXIST},
};

TEST_F(NameOps, ErrorTable)
{
	// EXPECT rather than ASSERT, with the row's name in the message, lets one run report all the
	// wrong rows.
	for (const error_case &c : error_cases)
		EXPECT_EQ(c.op(), c.expected) << c.what;
	/* Nothing above changed the tree. */
	EXPECT_NE(inode_at("d/sub"), nullptr);
	EXPECT_NE(inode_at("full/x"), nullptr);
	// Still 2, for f and f2: neither the refused links nor the refused renames of f touched its
	// count.
	EXPECT_EQ(inode_at("f")->nlink, 2u);
}

// The counterpart of "mknod missing/" in the table: mkdir alone accepts the slash on a new name.
TEST_F(NameOps, TrailingSlashCreatesADirectory)
{
	EXPECT_EQ(mkdir("nd/"), 0);
	inode *i = inode_at("nd");
	ASSERT_NE(i, nullptr);
	EXPECT_TRUE(mode_is_dir(i->mode));
}

// f and f2 are one inode, which takes the early return in vfs_rename. A rename that went on would
// remove one name and leave a count of 1.
TEST_F(NameOps, RenameOntoAHardLinkOfItselfChangesNothing)
{
	inode *i = inode_at("f");
	EXPECT_EQ(rename("f", "f2"), 0);
	EXPECT_EQ(inode_at("f"), i);
	EXPECT_EQ(inode_at("f2"), i);
	EXPECT_EQ(i->nlink, 2u);
}

TEST_F(NameOps, LinkCountsFollowDirectories)
{
	inode *root = d_inode(m->root), *d = inode_at("d");
	EXPECT_EQ(root->nlink, 4u); /* ".", "..", d and full */
	// Its name in the root, its own "." and the ".." of sub make 3.
	EXPECT_EQ(d->nlink, 3u);
	EXPECT_EQ(inode_at("d/sub")->nlink, 2u);
	// The ".." of the moved directory now points at the root, so one link passes from d (3 to 2)
	// to the root (4 to 5). The rmdir then takes it away again.
	EXPECT_EQ(rename("d/sub", "moved"), 0);
	EXPECT_EQ(d->nlink, 2u);
	EXPECT_EQ(root->nlink, 5u);
	EXPECT_EQ(rmdir("moved"), 0);
	EXPECT_EQ(root->nlink, 4u);
	path got;
	EXPECT_EQ(lookup("moved", &got), -ENOENT);
}

// The count of f stays 2 through the rename, as one name goes and one comes. The unlink of full/x
// then leaves just f2.
TEST_F(NameOps, RenameReplacesAndMoves)
{
	inode *f = inode_at("f");
	EXPECT_EQ(rename("f", "full/x"), 0);
	EXPECT_EQ(inode_at("full/x"), f);
	EXPECT_EQ(inode_at("f"), nullptr);
	/* The replaced inode lost its only link. */
	EXPECT_EQ(f->nlink, 2u);
	EXPECT_EQ(unlink("full/x"), 0);
	EXPECT_EQ(f->nlink, 1u);
	EXPECT_EQ(inode_at("f2"), f);
}

// The kinds differ, which a plain rename refuses. Reaching sub through "f/sub" shows that the
// directory's children came along with it.
TEST_F(NameOps, ExchangeSwapsAFileAndADirectory)
{
	inode *f = inode_at("f"), *d = inode_at("d");
	EXPECT_EQ(rename("f", "d", RENAME_F_EXCHANGE), 0);
	EXPECT_EQ(inode_at("d"), f);
	EXPECT_EQ(inode_at("f"), d);
	EXPECT_EQ(inode_at("f/sub")->nlink, 2u);
}

TEST_F(NameOps, RenameBetweenMountsIsRefused)
{
	ASSERT_EQ(mkdir("mnt"), 0);
	path where;
	ASSERT_EQ(lookup("mnt", &where), 0);
	ASSERT_EQ(mount_at_path("none", &where, "ramfs", 0, nullptr), 0);
	// The reference is dropped early; held on, it would pin the directory underneath for the rest
	// of the test.
	path_put(&where);
	ASSERT_EQ(mknod("mnt/inner"), 0);
	EXPECT_EQ(rename("mnt/inner", "outer"), -EXDEV);
	EXPECT_EQ(link("mnt/inner", "outer"), -EXDEV);
	// Refused because it is a mount point, not for its content: the directory underneath is empty,
	// and the same call succeeds after the unmount.
	EXPECT_EQ(rmdir("mnt"), -EBUSY);
	EXPECT_EQ(umount("mnt"), 0);
	// inner lived in the mounted ramfs, so with the mount gone the lookup sees the bare directory
	// below.
	EXPECT_EQ(inode_at("mnt/inner"), nullptr);
	EXPECT_EQ(rmdir("mnt"), 0);
}

/* An automount point that mounts a fresh memory file system when walked into. */
int automounts;
// Counts its calls so that the test can tell a new mount from the crossing of an existing one. The
// type's reference is needed only until the mount is made.
vfsmount *mount_on_demand(path *)
{
	automounts++;
	fs_type *type = fs_type_find("ramfs");
	vfsmount *m = vfs_mount_type(type, 0, "auto", nullptr);
	fs_type_put(type);
	return m;
}

constexpr dentry_ops automount_ops = {.automount = mount_on_demand};

TEST_F(NameOps, WalkingIntoAnAutomountPointMountsThere)
{
	ASSERT_EQ(mkdir("auto"), 0);
	path where;
	ASSERT_EQ(lookup("auto", &where), 0);
	// The original operations are kept and put back before the cleanup, so the dentry doesn't go
	// on using the test's table.
	const dentry_ops *ops = where.dentry->ops;
	where.dentry->ops = &automount_ops;
	where.dentry->d_flags |= DF_NEED_AUTOMOUNT;
	automounts = 0;

	/* A last component looked up for itself stays on the point. */
	path got;
	ASSERT_EQ(lookup("auto", &got), 0);
	EXPECT_EQ(got.dentry, where.dentry);
	path_put(&got);
	EXPECT_EQ(automounts, 0);
	// The refusal comes before the mount is made: the count is 1, not 2, after the next lookup.
	EXPECT_EQ(lookup("auto", &got, WALK_NO_XDEV | WALK_AUTOMOUNT), -EXDEV);

	// The trailing slash asks for what is inside the point, so this walk has to go in and triggers
	// the mount. The result is the root of the new mount, not the directory it covers.
	ASSERT_EQ(lookup("auto/", &got), 0);
	EXPECT_EQ(automounts, 1);
	EXPECT_NE(got.mnt, where.mnt);
	EXPECT_EQ(got.dentry, got.mnt->root);
	EXPECT_TRUE(got.mnt->flags & MNT_F_SHRINKABLE);
	path_put(&got);
	/* Mounted now: crossed without asking again. */
	ASSERT_EQ(mkdir("auto/in"), 0);
	EXPECT_NE(inode_at("auto/in"), nullptr);
	EXPECT_EQ(automounts, 1);

	where.dentry->d_flags &= ~DF_NEED_AUTOMOUNT;
	where.dentry->ops = ops;
	EXPECT_EQ(umount("auto"), 0);
	path_put(&where);
	EXPECT_EQ(rmdir("auto"), 0);
}

// A mount expires when a pass finds it still marked by the pass before and not in use. Dropping a
// reference clears the mark, so the looks the test takes count as uses and must be allowed for in
// the number of passes.
TEST_F(NameOps, ExpiryTakesTwoPassesWithoutUse)
{
	ASSERT_EQ(mkdir("exp"), 0);
	path where;
	ASSERT_EQ(lookup("exp", &where), 0);
	ASSERT_EQ(mount_at_path("none", &where, "ramfs", 0, nullptr), 0);
	vfsmount *m = lookup_mnt(&where);
	ASSERT_NE(m, nullptr);
	// The list lives on the stack and the mount is linked into it, so the mount has to be off the
	// list before the test ends.
	LIST_HEAD(expiring);
	mnt_set_expiry(m, &expiring);
	mntput(m);
	auto mounted = [&] {
		vfsmount *on = lookup_mnt(&where);
		if (on)
			mntput(on);
		return on != nullptr;
	};
	mark_mounts_for_expiry(&expiring);
	EXPECT_TRUE(mounted()) << "the first pass only marks";
	/* A use between the passes (the check's own put) clears the mark. */
	mark_mounts_for_expiry(&expiring);
	EXPECT_TRUE(mounted());
	// Sets the mark once more, as the check above cleared it. The next pass would then unmount, if
	// the reference taken below didn't make the mount busy.
	mark_mounts_for_expiry(&expiring);
	/* Held while the pass runs: busy, kept on the list. */
	m = lookup_mnt(&where);
	mark_mounts_for_expiry(&expiring);
	EXPECT_FALSE(list_empty(&expiring));
	mntput(m);
	// The put just before cleared the mark, so two passes are needed again: this one marks, the
	// next unmounts.
	mark_mounts_for_expiry(&expiring);
	mark_mounts_for_expiry(&expiring);
	EXPECT_FALSE(mounted());
	EXPECT_TRUE(list_empty(&expiring));

	/* The unmount call's own expiry by fresh lookups: refused once, done at the second. */
	ASSERT_EQ(mount_at_path("none", &where, "ramfs", 0, nullptr), 0);
	// An expiring unmount can't be combined with a lazy one, and the refusal leaves the mount as
	// it was.
	EXPECT_EQ(umount("exp", UMOUNT_EXPIRE | UMOUNT_DETACH), -EINVAL);
	m = lookup_mnt(&where);
	EXPECT_EQ(umount("exp", UMOUNT_EXPIRE), -EBUSY) << "held once more";
	mntput(m);
	EXPECT_EQ(umount("exp", UMOUNT_EXPIRE), -EAGAIN);
	// Looks at the mount directly instead of calling mounted(), whose put would clear the mark and
	// make the next call return -EAGAIN again. The pointer is still good because the mount itself
	// is in place.
	EXPECT_NE(real_mount(m)->ns, nullptr) << "still mounted";
	EXPECT_EQ(umount("exp", UMOUNT_EXPIRE), 0);
	EXPECT_FALSE(mounted());
	path_put(&where);
	EXPECT_EQ(rmdir("exp"), 0);
}

TEST_F(NameOps, DeviceNodesNeedTheCapabilityButForCharacterDeviceZero)
{
	// From here on the capability test fails, as the refusals of c5 and b1 show. c0 passes by its
	// exemption, and the FIFO because it is no device.
	hold(0, 0, 0);
	EXPECT_EQ(mknod("c0", MODE_CHAR | 0600, 0), 0);
	EXPECT_EQ(mknod("c5", MODE_CHAR | 0600, 5), -EPERM);
	EXPECT_EQ(mknod("b1", MODE_BLOCK | 0600, 0x101), -EPERM);
	EXPECT_EQ(mknod("fifo", MODE_FIFO | 0600), 0);
	EXPECT_TRUE(mode_is_fifo(inode_at("fifo")->mode));
}

TEST_F(NameOps, DevicesGetTheKernelEncoding)
{
	/* User encoding: major 0x123 in bits 8-19, minor 0x45 low and 0x678 from bit 20. */
	ASSERT_EQ(mknod("blk", MODE_BLOCK | 0600, 0x67812345u), 0);
	// Shifted right by 8 and cut to 12 bits, 0x67812345 gives major 0x123. The minor joins 0x45
	// with 0x67800, the top bits moved down by 12.
	EXPECT_EQ(inode_at("blk")->rdev, (0x123u << 20) | 0x67845u);
}

TEST_F(NameOps, SymlinksAreFollowedAndKeepTheirTarget)
{
	ASSERT_EQ(symlink("d/sub", "l"), 0);
	inode *l = inode_at("l");
	path got;
	// With WALK_FOLLOW the walk ends at the target; the second lookup, without it, stops at the
	// link itself.
	ASSERT_EQ(lookup("l", &got, WALK_FOLLOW), 0);
	EXPECT_EQ(d_inode(got.dentry), inode_at("d/sub"));
	path_put(&got);
	ASSERT_EQ(lookup("l", &got), 0);
	EXPECT_TRUE(mode_is_lnk(d_inode(got.dentry)->mode));
	path_put(&got);
	/* The body is page 0 of the link's page cache, the size the target's length. */
	EXPECT_EQ(l->cached_link, nullptr);
	EXPECT_EQ(l->size, 5);
	EXPECT_EQ(l->data.nrpages, 1u);
	folio *body = filemap_get_folio(&l->data, 0);
	ASSERT_FALSE(is_error_or_null(body));
	// Compares 6 bytes, one more than the size of 5, so the terminating zero after "d/sub" is
	// checked as well.
	EXPECT_EQ(std::string(static_cast<const char *>(page_address(&body->head)), 6),
		  std::string("d/sub\0", 6));
	// The lookup took a reference on the folio; it goes before the unlink so that the link's page
	// can be freed with its inode.
	folio_put(body);
	EXPECT_EQ(unlink("l"), 0);
}

// Under the mask 0022, 0666 becomes 0644 and 0777 becomes 0755, by way of both vfs_create and
// vfs_mkdir.
TEST_F(NameOps, UmaskAppliesToNewInodes)
{
	ASSERT_EQ(mknod("m", MODE_REG | 0666), 0);
	EXPECT_EQ(inode_at("m")->mode, MODE_REG | 0644);
	ASSERT_EQ(mkdir("md", 0777), 0);
	EXPECT_EQ(inode_at("md")->mode, MODE_DIR | 0755);
}

TEST_F(NameOps, UmaskCallChangesWhatCreationKeeps)
{
	/* Only the permission bits are kept; the old mask comes back. */
	EXPECT_EQ(umask_call(07077), 0022);
	// 07077 was cut to 0077 when it was set, so 0666 keeps 0600 here, and the next umask_call
	// returns 0077.
	ASSERT_EQ(mknod("m", MODE_REG | 0666), 0);
	EXPECT_EQ(inode_at("m")->mode, MODE_REG | 0600);
	ASSERT_EQ(mkdir("md", 0777), 0);
	EXPECT_EQ(inode_at("md")->mode, MODE_DIR | 0700);
	EXPECT_EQ(umask_call(0), 0077);
	ASSERT_EQ(mknod("m0", MODE_REG | 0666), 0);
	EXPECT_EQ(inode_at("m0")->mode, MODE_REG | 0666);
	// Puts back the mask the test began with, so that the zero mask doesn't outlast it.
	EXPECT_EQ(umask_call(0022), 0);
}

} // namespace
