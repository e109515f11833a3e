/* Permission checks, link protections, id mappings and path-name buffers. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <cstring>
#include <string>

#include "fs_settings.h"
#include <asm/host_user_memory.h>
#include <norva/fs_attr.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/pathname.h>
#include <norva/seq_file.h>
#include <norva/sysctl.h>

namespace
{

struct Permissions : Capability {
	fake_fs fs;
	void SetUp() override
	{
		Capability::SetUp();
		fs.init();
	}
	void TearDown() override
	{
		fs.destroy();
		Capability::TearDown();
	}
	/* The running task as user uid, without capabilities unless given. */
	void act_as(u32 uid, capability_set caps = 0)
	{
		// The credentials are edited directly, so a task that has already lost its capabilities
		// can still become another user. The group id follows the user id, so another user also
		// has another primary group.
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		c->fsuid = c->euid = c->uid = {uid};
		c->fsgid = c->egid = c->gid = {uid};
		c->cap_effective = c->cap_permitted = caps;
		ASSERT_EQ(cred_commit(c), 0);
	}
	// The caller holds the inode's reference and either gives it to entry() or drops it with iput.
	inode *file(u64 ino, unsigned mode, u32 owner)
	{
		inode *i = fs.inode_of(ino, mode);
		i->uid = {owner};
		i->gid = {owner};
		return i;
	}
	dentry *entry(dentry *dir, const char *name, inode *i)
	{
		// d_add takes over the caller's inode reference, so a test that made an entry drops the
		// dentry and not the inode.
		dentry *d = fs.child(dir, name);
		d_add(d, i);
		return d;
	}
};

TEST_F(Permissions, RootAndModeZero)
{
	// No class has a mode bit, so the capabilities decide: reading and writing pass, but execution
	// needs an execute bit somewhere.
	inode *i = file(2, MODE_REG | 0000, 1000);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, PERM_READ), 0);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, PERM_WRITE), 0);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, PERM_EXEC), -EACCES);
	EXPECT_TRUE(i->op_flags & IOP_FAST_PERM);
	iput(i);
}

TEST_F(Permissions, OwnerBitsDecideForTheOwner)
{
	// Mode 0077 gives the owner nothing and the rest everything. Uid 1000 stops at the owner bits;
	// uid 2000 falls through to the others' bits.
	inode *i = file(3, MODE_REG | 0077, 1000);
	act_as(1000);
	EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, PERM_READ), -EACCES);
	act_as(2000);
	EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, PERM_READ), 0);
	iput(i);
}

TEST_F(Permissions, ReadOnlySuperBlockRefusesFilesNotDevices)
{
	inode *reg = file(4, MODE_REG | 0666, 0);
	inode *dev = file(5, MODE_CHAR | 0666, 0);
	fs.sb.flags |= SB_F_RDONLY;
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, reg, PERM_WRITE), -EROFS);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, dev, PERM_WRITE), 0);
	// Read-only is tested before immutable, so the super block flag must go before -EPERM can
	// show.
	fs.sb.flags &= ~SB_F_RDONLY;
	reg->flags |= INODE_F_IMMUTABLE;
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, reg, PERM_WRITE), -EPERM);
	iput(reg);
	iput(dev);
}

TEST_F(Permissions, StickyDirectoryProtectsOthersFiles)
{
	// Three different users: 3000 owns the directory, 1000 the file and 2000 neither. World write
	// lets each of them past the directory check, so the sticky rule is what decides.
	inode *dir = file(10, MODE_DIR | 01777, 3000);
	dentry *tmp = entry(fs.sb.root, "tmp", dir);
	dentry *victim = entry(tmp, "theirs", file(11, MODE_REG | 0644, 1000));
	act_as(2000);
	EXPECT_EQ(may_delete_dentry(&nop_mnt_idmap, dir, victim, false), -EPERM);
	act_as(3000); /* the directory's owner */
	EXPECT_EQ(may_delete_dentry(&nop_mnt_idmap, dir, victim, false), 0);
	act_as(2000, 1ull << CAP_FOWNER);
	EXPECT_EQ(may_delete_dentry(&nop_mnt_idmap, dir, victim, false), 0);
	// The capability from the last act_as takes the call past the sticky test; only then is the
	// wanted type compared.
	EXPECT_EQ(may_delete_dentry(&nop_mnt_idmap, dir, victim, true), -ENOTDIR);
	EXPECT_EQ(may_create_dentry(&nop_mnt_idmap, dir, victim), -EEXIST);
	dput(victim);
	dput(tmp);
}

TEST_F(Permissions, LinkProtectionsAtZeroAndDefault)
{
	EXPECT_EQ(sysctl_protected_symlinks, 1);
	EXPECT_EQ(sysctl_protected_hardlinks, 1);
	EXPECT_EQ(sysctl_protected_fifos, 1);
	EXPECT_EQ(sysctl_protected_regular, 2);
	// The four inodes belong to 1000 and the directory to 3000, while the caller is 2000, so no
	// ownership exemption applies.
	inode *link = file(20, MODE_LINK | 0777, 1000);
	inode *setuid = file(21, MODE_REG | 04755, 1000);
	inode *fifo = file(22, MODE_FIFO | 0666, 1000);
	inode *reg = file(23, MODE_REG | 0666, 1000);
	act_as(2000);
	const kuid_t dir_owner = {3000};
	struct row {
		const char *what;
		int *setting;
		int defaults_to;
		int at_default, at_zero;
		int (*check)(inode *);
		inode *subject;
	};
	// These lambdas capture nothing, since a row keeps them as plain function pointers; the owner
	// 3000 and the directory mode are therefore written inside.
	auto follow = [](inode *i) {
		return link_follow_allowed(&nop_mnt_idmap, i, {3000}, 01777, false);
	};
	auto hardlink = [](inode *i) { return link_source_allowed(&nop_mnt_idmap, i); };
	auto create_ww = [](inode *i) {
		return sticky_create_allowed(&nop_mnt_idmap, i, {3000}, 01777);
	};
	auto create_gw = [](inode *i) {
		return sticky_create_allowed(&nop_mnt_idmap, i, {3000}, 01775);
	};
	(void)dir_owner;
	row rows[] = {
	    {"symlinks", &sysctl_protected_symlinks, 1, -EACCES, 0, follow, link},
	    {"hardlinks", &sysctl_protected_hardlinks, 1, -EPERM, 0, hardlink, setuid},
	    {"fifos", &sysctl_protected_fifos, 1, -EACCES, 0, create_ww, fifo},
	    {"regular", &sysctl_protected_regular, 2, -EACCES, 0, create_ww, reg},
	    /* Group-writable only: a FIFO is refused at 2, not at 1; a regular file at 2. */
	    {"fifos, group-writable", &sysctl_protected_fifos, 1, 0, 0, create_gw, fifo},
	    {"regular, group-writable", &sysctl_protected_regular, 2, -EACCES, 0, create_gw, reg},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// The setting must start at its default, and the row puts it back afterwards, because
		// these are globals that later tests read.
		EXPECT_EQ(*r.setting, r.defaults_to);
		EXPECT_EQ(r.check(r.subject), r.at_default);
		*r.setting = 0;
		EXPECT_EQ(r.check(r.subject), r.at_zero);
		*r.setting = r.defaults_to;
	}
	// At 2 the FIFO rule also covers directories that only the group can write: 01775 now refuses
	// what it allowed at 1.
	sysctl_protected_fifos = 2;
	EXPECT_EQ(create_gw(fifo), -EACCES);
	sysctl_protected_fifos = 1;
	/* The owner of the link may always follow it; lock-free mode asks for a retry. */
	act_as(1000);
	EXPECT_EQ(follow(link), 0);
	act_as(2000);
	EXPECT_EQ(link_follow_allowed(&nop_mnt_idmap, link, {3000}, 01777, true), -ECHILD);
	for (inode *i : {link, setuid, fifo, reg})
		iput(i);
}

TEST_F(Permissions, SettingsKeepTheirBounds)
{
	for (const sysctl_table_entry &e : namei_sysctls) {
		SCOPED_TRACE(e.procname);
		int *data = static_cast<int *>(e.data);
		int saved = *data;
		auto store = [&e](std::string text) {
			size_t len = text.size();
			s64 pos = 0;
			return e.proc_handler(&e, 1, text.data(), &len, &pos);
		};
		EXPECT_EQ(store("0"), 0);
		EXPECT_EQ(*data, 0);
		// One above the upper bound is 2 for the link settings and 3 for the FIFO and regular-file
		// ones.
		EXPECT_EQ(store(std::to_string(*static_cast<int *>(e.range_max) + 1)), -EINVAL);
		EXPECT_EQ(store("-1"), -EINVAL);
		EXPECT_EQ(store(std::to_string(saved)), 0);
		EXPECT_EQ(*data, saved);
	}
	auto store_in = [](const sysctl_table_entry &e, std::string text) {
		size_t len = text.size();
		s64 pos = 0;
		return e.proc_handler(&e, 1, text.data(), &len, &pos);
	};
	EXPECT_EQ(store_in(fs_shared_sysctls[0], "65536"), -EINVAL);
	EXPECT_EQ(store_in(fs_shared_sysctls[0], "65535"), 0);
	EXPECT_EQ(overflow_uid, 65535);
	overflow_uid = 65534;
	EXPECT_EQ(store_in(vm_dcache_sysctls[1], "99"), -EINVAL);
	// With a pressure of 50 a count of 1000 is halved to 500; the 100 after it is put back for
	// later tests.
	vfs_cache_pressure = 50;
	EXPECT_EQ(vfs_pressure_ratio(1000), 500u);
	vfs_cache_pressure = 100;
	unsigned long state[6];
	dentry_state_read(state);
	EXPECT_EQ(state[2], 45u);
	EXPECT_EQ(state[3], 0u);
	EXPECT_EQ(state[5], 0u);
}

TEST_F(Permissions, IdMappedOwner)
{
	id_map users = {};
	// Stored ids 0 to 99 appear as 500 to 599. So stored 5 is shown as 505, while stored 505 lies
	// outside the extent and has no mapping.
	users.extent[0] = {.first = 0, .lower_first = 500, .count = 100};
	users.nr_extents = 1;
	mnt_idmap *idmap = mnt_idmap_alloc_maps(&users, &users);
	ASSERT_FALSE(is_error_ptr(idmap));
	EXPECT_EQ(make_vfsuid(idmap, &init_user_ns, {5}).val, 505u);
	EXPECT_EQ(from_vfsuid(idmap, &init_user_ns, {505}).val, 5u);
	EXPECT_EQ(make_vfsuid(idmap, &init_user_ns, {505}).val, INVALID_ID);
	EXPECT_EQ(make_vfsuid(&nop_mnt_idmap, &init_user_ns, {505}).val, 505u);
	EXPECT_EQ(make_vfsgid(&invalid_mnt_idmap, &init_user_ns, {5}).val, INVALID_ID);

	/* Through the mapping, the owner of a file of uid 5 is the task of uid 505. */
	inode *mapped = file(30, MODE_REG | 0600, 5);
	// Stored id 200 is beyond the extent, so the write below is refused for the missing mapping,
	// before the mode bits are looked at.
	inode *unmapped = file(31, MODE_REG | 0600, 200);
	act_as(505);
	EXPECT_EQ(inode_permission(idmap, mapped, PERM_READ | PERM_WRITE), 0);
	// Without the mapping the owner stays 5, so task 505 is judged as one of the others, and 0600
	// gives them nothing.
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, mapped, PERM_READ), -EACCES);
	EXPECT_TRUE(ids_unmapped(idmap, unmapped));
	EXPECT_EQ(inode_permission(idmap, unmapped, PERM_WRITE), -EACCES);
	iput(mapped);
	iput(unmapped);
	mnt_idmap_ref_put(idmap);

	id_map empty = {};
	EXPECT_EQ(ptr_error(mnt_idmap_alloc_maps(&empty, &users)), -EINVAL);
	id_map_extent six[6];
	// The extents come in falling order of first: 50 maps to 1000, 40 to 1010, and so on down to 0
	// at 1050. The forward table must come out sorted by first and the reverse table by
	// lower_first.
	for (u32 k = 0; k < 6; k++)
		six[k] = {.first = (5 - k) * 10, .lower_first = 1000 + k * 10, .count = 10};
	id_map big = {};
	big.forward = six;
	big.nr_extents = 6;
	mnt_idmap *wide = mnt_idmap_alloc_maps(&big, &big);
	ASSERT_FALSE(is_error_ptr(wide));
	EXPECT_NE(wide->uid_map.forward, six);
	EXPECT_EQ(wide->uid_map.forward[0].first, 0u);
	EXPECT_EQ(wide->uid_map.reverse[0].lower_first, 1000u);
	// Id 3 falls in the extent 0 to 9, which starts at 1050, hence 1053.
	EXPECT_EQ(make_vfsuid(wide, &init_user_ns, {3}).val, 1053u);
	char text[128];
	seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	EXPECT_EQ(mnt_idmap_show(wide, &m, true), 6);
	// The first entry, "0 1050 10", takes 9 characters and one separating byte, so the second
	// starts at offset 10.
	EXPECT_EQ(std::string(text, 8), std::string("0 1050 1", 8));
	EXPECT_EQ(std::string(text + 10), "10 1040 10");
	m.count = 0;
	// 12 bytes hold the first entry with its separator, 10 bytes, but not the second, hence
	// -EAGAIN.
	m.size = 12;
	EXPECT_EQ(mnt_idmap_show(wide, &m, false), -EAGAIN);
	EXPECT_EQ(mnt_idmap_show(&nop_mnt_idmap, &m, true), 0);
	mnt_idmap_ref_put(wide);
}

struct Pathnames : ::testing::Test {
	char *user = nullptr;
	void SetUp() override
	{
		// SetUp runs for every test of the fixture, but the cache is made once per process.
		static bool cache;
		if (!cache) {
			pathname_cache_init();
			cache = true;
		}
		user = host_user_space_enter();
	}
	void TearDown() override { host_user_space_leave(); }
	char *path_of(size_t len)
	{
		memset(user, 'p', len);
		user[len] = 0;
		return user;
	}
};

TEST_F(Pathnames, InlineSeparateAndTooLong)
{
	// Up to 179 characters stay in the inline buffer; from 180 on they are kept elsewhere. 4095 is
	// the longest path taken: with its terminator it fills 4096 bytes, and one character more is
	// refused.
	struct {
		size_t len;
		bool inline_kept;
		int err;
	} rows[] = {
	    {179, true, 0}, {180, false, 0}, {4095, false, 0}, {4096, false, -ENAMETOOLONG}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.len);
		pathname *n = pathname_from_user(path_of(r.len));
		if (r.err) {
			EXPECT_EQ(ptr_error(n), r.err);
			continue;
		}
		ASSERT_FALSE(is_error_ptr(n));
		EXPECT_EQ(n->chars == n->inline_chars, r.inline_kept);
		EXPECT_EQ(strlen(n->chars), r.len);
		pathname_put(n);
		pathname *k = pathname_from_kernel(path_of(r.len));
		EXPECT_EQ(strlen(k->chars), r.len);
		pathname_put(k);
	}
	EXPECT_EQ(ptr_error(pathname_from_kernel(path_of(4096))), -ENAMETOOLONG);
}

TEST_F(Pathnames, EmptyPaths)
{
	user[0] = 0;
	EXPECT_EQ(ptr_error(pathname_from_user(user)), -ENOENT);
	pathname *n = pathname_from_user_flags(user, WALK_EMPTY);
	ASSERT_FALSE(is_error_ptr(n));
	EXPECT_EQ(n->chars[0], '\0');
	pathname_put(n);
	n = pathname_from_user_at(user, AT_EMPTY_PATH);
	ASSERT_FALSE(is_error_ptr(n));
	pathname_put(n);
	// Null means an empty path here and not a failure; a bad address still gives an error pointer.
	EXPECT_EQ(pathname_maybe_empty(user), nullptr);
	EXPECT_EQ(ptr_error(pathname_maybe_empty(reinterpret_cast<char *>(0xafc00000))), -EFAULT);
	pathname_put(nullptr);
}

TEST_F(Pathnames, FaultsAndLinkBodies)
{
	// The 100 readable characters have no terminator before the fault, so the copy must fail and
	// not return a short name.
	host_user_fault_add(user + 100, 4096);
	memset(user, 'q', 100);
	EXPECT_EQ(ptr_error(pathname_from_user(user)), -EFAULT);
	host_user_fault_clear();
	char *buf = user + 8192;
	// The body is cut to the 3 bytes asked for, and the result is the count copied, not the full
	// length of 6.
	EXPECT_EQ(link_body_copy_out(buf, 3, "target", 6), 3);
	EXPECT_EQ(std::string(buf, 3), "tar");
}

TEST_F(Permissions, OpenChecksByType)
{
	vfsmount mnt = {.root = fs.sb.root, .sb = &fs.sb, .flags = 0, .idmap = &nop_mnt_idmap};
	dentry *neg = entry(fs.sb.root, "absent", nullptr);
	dentry *lnk = entry(fs.sb.root, "lnk", file(50, MODE_LINK | 0777, 0));
	dentry *dir = entry(fs.sb.root, "dir", file(51, MODE_DIR | 0755, 0));
	dentry *dev = entry(fs.sb.root, "dev", file(52, MODE_CHAR | 0666, 0));
	dentry *fifo = entry(fs.sb.root, "fifo", file(53, MODE_FIFO | 0666, 0));
	dentry *reg = entry(fs.sb.root, "reg", file(54, MODE_REG | 0755, 0));
	dentry *log = entry(fs.sb.root, "log", file(55, MODE_REG | 0666, 1000));
	d_inode(log)->flags |= INODE_F_APPEND;
	// Flags in and out are separate columns because open_permission edits the caller's flags. The
	// last column defaults to 0, so just the row for the no-exec super block sets it.
	struct {
		const char *what;
		dentry *d;
		u32 mnt_flags;
		int acc;
		unsigned flags_in, flags_out;
		int err;
		u32 sb_flags = 0;
	} rows[] = {
	    {"negative", neg, 0, PERM_READ, 0, 0, -ENOENT},
	    {"symlink", lnk, 0, PERM_READ, 0, 0, -ELOOP},
	    {"directory for writing", dir, 0, PERM_WRITE, 0, 0, -EISDIR},
	    {"directory for execution", dir, 0, PERM_EXEC, 0, 0, -EACCES},
	    {"directory for reading", dir, 0, PERM_READ, 0, 0, 0},
	    {"device, truncation dropped", dev, 0, PERM_WRITE, OPEN_F_TRUNC, 0, 0},
	    {"device on a no-device mount", dev, MNT_F_NODEV, PERM_READ, 0, 0, -EACCES},
	    {"FIFO, truncation dropped", fifo, 0, PERM_WRITE, OPEN_F_TRUNC, 0, 0},
	    {"program on a no-exec mount", reg, MNT_F_NOEXEC, PERM_EXEC, 0, 0, -EACCES},
	    {"program on a no-exec super block", reg, 0, PERM_EXEC, 0, 0, -EACCES, SB_F_NOEXEC},
	    {"program", reg, 0, PERM_EXEC, 0, 0, 0},
	    {"append-only without append", log, 0, PERM_WRITE, 0, 0, -EPERM},
	    {"append-only with append", log, 0, PERM_WRITE, OPEN_F_APPEND, OPEN_F_APPEND, 0},
	    {"append-only with truncation", log, 0, PERM_WRITE, OPEN_F_APPEND | OPEN_F_TRUNC,
	     OPEN_F_APPEND | OPEN_F_TRUNC, -EPERM},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		mnt.flags = r.mnt_flags;
		fs.sb.flags = r.sb_flags;
		path p = {&mnt, r.d};
		unsigned flags = r.flags_in;
		EXPECT_EQ(open_permission(&nop_mnt_idmap, &p, r.acc, &flags), r.err);
		if (!r.err)
			EXPECT_EQ(flags, r.flags_out);
	}
	/* No access-time updates: only for the owner or a holder of CAP_FOWNER. */
	mnt.flags = 0;
	fs.sb.flags = 0;
	path p = {&mnt, log};
	act_as(2000);
	// Mode 0666 lets both users read, so the access-time flag alone makes the difference between
	// them.
	unsigned flags = OPEN_F_NOATIME;
	EXPECT_EQ(open_permission(&nop_mnt_idmap, &p, PERM_READ, &flags), -EPERM);
	act_as(1000);
	EXPECT_EQ(open_permission(&nop_mnt_idmap, &p, PERM_READ, &flags), 0);
	for (dentry *d : {neg, lnk, dir, dev, fifo, reg, log})
		dput(d);
}

// The release callback is a plain function that cannot capture, so it counts in a global.
int releases;
const char *fixed_body(dentry *, inode *, link_release *r)
{
	r->func = [](void *) { releases++; };
	return "/usr/lib/target";
}
constexpr inode_operations link_ops = {.get_link = fixed_body};

TEST_F(Permissions, LinkBodiesReadBack)
{
	inode *li = file(40, MODE_LINK | 0777, 0);
	li->ops = &link_ops;
	dentry *link = entry(fs.sb.root, "link", li);
	dentry *plain = entry(fs.sb.root, "plain", file(41, MODE_REG | 0644, 0));
	char *user = host_user_space_enter();
	// A marker just past the 4-byte buffer: it survives only if the copy adds nothing after its 4
	// bytes.
	user[4] = '#';
	EXPECT_EQ(vfs_readlink(link, user, 4), 4);
	EXPECT_EQ(std::string(user, 5), "/usr#"); /* no terminator */
	// The result is the body's 15 characters and not the buffer size of 64.
	EXPECT_EQ(vfs_readlink(link, user, 64), 15);
	EXPECT_EQ(std::string(user, 15), "/usr/lib/target");
	// Each of the two successful calls let go of the body once.
	EXPECT_EQ(releases, 2);
	EXPECT_TRUE(li->op_flags & IOP_DEFAULT_READLINK);
	EXPECT_EQ(vfs_readlink(plain, user, 64), -EINVAL);
	link_release r = {};
	EXPECT_EQ(ptr_error(vfs_get_link(plain, &r)), -EINVAL);
	EXPECT_STREQ(vfs_get_link(link, &r), "/usr/lib/target");
	// vfs_get_link leaves the release to its caller, unlike vfs_readlink.
	link_release_run(&r);
	host_user_space_leave();
	unsigned long state[7];
	inode_state_read(state);
	EXPECT_GE(state[0], 2u);
	EXPECT_EQ(state[6], 0u);
	dput(link);
	dput(plain);
}

} // namespace
