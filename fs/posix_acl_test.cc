/*
 * Access-control lists on the host: equivalence, validation, the access
 * check, chmod and inheritance as tables; the attribute encoding; the cache
 * slots, where a slower reader must never overwrite a newer list; the ACL
 * step of the permission check; and setting and reading lists through
 * id-mapped mounts.
 */
#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <norva/mnt_idmapping.h>
#include <norva/posix_acl.h>
#include <norva/slab.h>
#include <norva/xattr.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace
{

struct entry {
	u16 tag, perm;
	u32 id;
};

constexpr u32 NONE = ACL_NO_ID;

bool is_list_like(const posix_acl *acl)
{
	return acl && !(uintptr_t(acl) & 1);
}

posix_acl *make_acl(std::initializer_list<entry> entries)
{
	posix_acl *acl = posix_acl_alloc(u32(entries.size()), GFP_KERNEL);
	u32 k = 0;
	for (const entry &e : entries)
		acl->entries[k++] = {e.tag, e.perm, e.id};
	return acl;
}

/* The list the tests' tables mostly start from: owner rw, user 1000 r, group r, mask r. */
posix_acl *named_user_acl()
{
	return make_acl({{ACL_E_OWNER, 6, NONE},
			 {ACL_E_USER, 4, 1000},
			 {ACL_E_OWNING_GROUP, 4, NONE},
			 {ACL_E_MASK, 4, NONE},
			 {ACL_E_OTHERS, 0, NONE}});
}

struct Acl : Capability {
	fake_fs fs;
	void SetUp() override
	{
		Capability::SetUp();
		fs.init();
		fs.sb.flags |= SB_F_POSIXACL;
	}
	void TearDown() override
	{
		fs.destroy();
		Capability::TearDown();
	}
	void act_as(u32 uid, u32 gid, capability_set caps = 0)
	{
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		c->fsuid = c->euid = c->uid = {uid};
		c->fsgid = c->egid = c->gid = {gid};
		c->cap_effective = c->cap_permitted = caps;
		ASSERT_EQ(cred_commit(c), 0);
	}
	inode *file(u64 ino, unsigned mode, u32 owner, u32 group)
	{
		inode *i = fs.inode_of(ino, mode);
		i->uid = {owner};
		i->gid = {group};
		return i;
	}
};

TEST(AclRules, EquivalentMode)
{
	struct {
		std::initializer_list<entry> entries;
		unsigned mode_in;
		int result;
		unsigned mode_out;
	} cases[] = {
	    {{{ACL_E_OWNER, 6, NONE}, {ACL_E_OWNING_GROUP, 4, NONE}, {ACL_E_OTHERS, 4, NONE}},
	     MODE_REG | 0777,
	     0,
	     MODE_REG | 0644},
	    /* A mask stands for the group bits and makes the list more than the mode. */
	    {{{ACL_E_OWNER, 6, NONE},
	      {ACL_E_OWNING_GROUP, 4, NONE},
	      {ACL_E_MASK, 2, NONE},
	      {ACL_E_OTHERS, 4, NONE}},
	     MODE_REG | 0,
	     1,
	     MODE_REG | 0624},
	    /* Type and set-id bits stay. */
	    {{{ACL_E_OWNER, 7, NONE},
	      {ACL_E_USER, 7, 5},
	      {ACL_E_OWNING_GROUP, 5, NONE},
	      {ACL_E_MASK, 5, NONE},
	      {ACL_E_OTHERS, 1, NONE}},
	     MODE_DIR | 06000,
	     1,
	     MODE_DIR | 06751},
	    {{{ACL_E_OWNER, 6, NONE}, {0x40, 4, NONE}}, 0644, -EINVAL, 0644},
	};
	for (const auto &c : cases) {
		posix_acl *acl = make_acl(c.entries);
		unsigned mode = c.mode_in;
		EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), c.result) << std::oct << c.mode_out;
		EXPECT_EQ(mode, c.mode_out);
		posix_acl_drop(acl);
	}
	EXPECT_EQ(posix_acl_equiv_mode(nullptr, nullptr), 0);
}

TEST(AclRules, Validation)
{
	const entry owner{ACL_E_OWNER, 6, NONE}, user{ACL_E_USER, 4, 1000},
	    group{ACL_E_OWNING_GROUP, 4, NONE}, named_group{ACL_E_GROUP, 4, 50},
	    mask{ACL_E_MASK, 4, NONE}, others{ACL_E_OTHERS, 0, NONE};
	struct {
		std::initializer_list<entry> entries;
		int result;
	} cases[] = {
	    {{owner, group, others}, 0},
	    {{owner, user, group, mask, others}, 0},
	    {{owner, user, group, named_group, mask, others}, 0},
	    {{owner, group, mask, others}, 0},
	    /* Named entries need a mask. */
	    {{owner, user, group, others}, -EINVAL},
	    {{owner, group, named_group, others}, -EINVAL},
	    /* Order and uniqueness. */
	    {{group, owner, others}, -EINVAL},
	    {{owner, owner, group, others}, -EINVAL},
	    {{owner, group, user, mask, others}, -EINVAL},
	    {{owner, group, others, others}, -EINVAL},
	    {{owner, group}, -EINVAL},
	    {{owner, others}, -EINVAL},
	    {{owner, group, mask, mask, others}, -EINVAL},
	    /* Permissions above 7, unknown tags, named ids no namespace can name. */
	    {{{ACL_E_OWNER, 8, NONE}, group, others}, -EINVAL},
	    {{owner, {0x40, 0, NONE}, group, others}, -EINVAL},
	    {{owner, {ACL_E_USER, 4, NONE}, group, mask, others}, -EINVAL},
	};
	int row = 0;
	for (const auto &c : cases) {
		posix_acl *acl = make_acl(c.entries);
		EXPECT_EQ(posix_acl_check_valid(&init_user_ns, acl), c.result) << "row " << row;
		posix_acl_drop(acl);
		row++;
	}
}

TEST_F(Acl, AccessCheck)
{
	inode *i = file(2, MODE_REG | 0640, 500, 600);
	const entry owner_rw{ACL_E_OWNER, 6, NONE}, group_r{ACL_E_OWNING_GROUP, 4, NONE},
	    others_rw{ACL_E_OTHERS, 6, NONE}, others_none{ACL_E_OTHERS, 0, NONE};
	struct {
		std::initializer_list<entry> entries;
		u32 uid, gid;
		int want;
		int result;
	} cases[] = {
	    /* The owner entry is final, whatever the others would allow. */
	    {{{ACL_E_OWNER, 4, NONE}, group_r, others_rw}, 500, 1, PERM_WRITE, -EACCES},
	    {{owner_rw, group_r, others_none}, 500, 1, PERM_WRITE, 0},
	    /* A named user is cut down by the mask. */
	    {{owner_rw, {ACL_E_USER, 6, 1000}, group_r, {ACL_E_MASK, 4, NONE}, others_none},
	     1000,
	     1,
	     PERM_WRITE,
	     -EACCES},
	    {{owner_rw, {ACL_E_USER, 6, 1000}, group_r, {ACL_E_MASK, 4, NONE}, others_none},
	     1000,
	     1,
	     PERM_READ,
	     0},
	    /* A member of the owning group without the bits is refused though others allow. */
	    {{owner_rw, group_r, others_rw}, 1000, 600, PERM_WRITE, -EACCES},
	    {{owner_rw, group_r, others_rw}, 1000, 1, PERM_WRITE, 0},
	    /* A named group that grants, after one that does not. */
	    {{owner_rw,
	      group_r,
	      {ACL_E_GROUP, 0, 600},
	      {ACL_E_GROUP, 6, 1},
	      {ACL_E_MASK, 7, NONE},
	      others_none},
	     1000,
	     1,
	     PERM_WRITE,
	     0},
	    /* Want is masked to read, write and execute. */
	    {{owner_rw, group_r, others_none}, 1000, 600, PERM_READ | PERM_OPEN, 0},
	    {{owner_rw, {0x40, 7, NONE}, others_rw}, 1000, 1, PERM_READ, -EIO},
	    {{owner_rw, group_r}, 1000, 1, PERM_READ, -EIO},
	};
	int row = 0;
	for (const auto &c : cases) {
		act_as(c.uid, c.gid);
		posix_acl *acl = make_acl(c.entries);
		EXPECT_EQ(posix_acl_access_check(&nop_mnt_idmap, i, acl, c.want), c.result)
		    << "row " << row;
		posix_acl_drop(acl);
		row++;
	}
	iput(i);
}

TEST(AclRules, ChmodAndInheritance)
{
	/* chmod: owner, others and the mask (else the owning group) take the new bits. */
	struct {
		std::initializer_list<entry> entries;
		unsigned mode;
		int result;
		std::vector<u16> perms;
	} chmods[] = {
	    {{{ACL_E_OWNER, 6, NONE},
	      {ACL_E_USER, 4, 1000},
	      {ACL_E_OWNING_GROUP, 4, NONE},
	      {ACL_E_MASK, 4, NONE},
	      {ACL_E_OTHERS, 0, NONE}},
	     0750,
	     0,
	     {7, 4, 4, 5, 0}},
	    {{{ACL_E_OWNER, 6, NONE}, {ACL_E_OWNING_GROUP, 4, NONE}, {ACL_E_OTHERS, 0, NONE}},
	     0751,
	     0,
	     {7, 5, 1}},
	    {{{ACL_E_OWNER, 6, NONE}, {ACL_E_OTHERS, 0, NONE}}, 0751, -EIO, {7, 1}},
	    {{{ACL_E_OWNER, 6, NONE}, {0x40, 4, NONE}}, 0751, -EIO, {7, 4}},
	};
	for (const auto &c : chmods) {
		posix_acl *acl = make_acl(c.entries);
		EXPECT_EQ(posix_acl_apply_mode(acl, c.mode), c.result);
		for (u32 k = 0; k < acl->count; k++)
			EXPECT_EQ(acl->entries[k].perm, c.perms[k])
			    << std::oct << c.mode << " " << k;
		posix_acl_drop(acl);
	}

	/* Inheritance: the new mode and the default list cut each other down. */
	struct {
		std::initializer_list<entry> entries;
		unsigned mode_in;
		int result;
		unsigned mode_out;
		std::vector<u16> perms;
	} inherits[] = {
	    {{{ACL_E_OWNER, 7, NONE},
	      {ACL_E_OWNING_GROUP, 7, NONE},
	      {ACL_E_MASK, 5, NONE},
	      {ACL_E_OTHERS, 0, NONE}},
	     MODE_REG | 0666,
	     1,
	     MODE_REG | 0640,
	     {6, 7, 4, 0}},
	    {{{ACL_E_OWNER, 7, NONE}, {ACL_E_OWNING_GROUP, 5, NONE}, {ACL_E_OTHERS, 5, NONE}},
	     MODE_DIR | 02777,
	     0,
	     MODE_DIR | 02755,
	     {7, 5, 5}},
	    {{{ACL_E_OWNER, 7, NONE},
	      {ACL_E_GROUP, 7, 40},
	      {ACL_E_OWNING_GROUP, 7, NONE},
	      {ACL_E_OTHERS, 7, NONE}},
	     MODE_REG | 0600,
	     1,
	     MODE_REG | 0600,
	     {6, 7, 0, 0}},
	    {{{ACL_E_OWNER, 7, NONE}, {ACL_E_OTHERS, 7, NONE}}, 0666, -EIO, 0666, {6, 6}},
	};
	for (const auto &c : inherits) {
		posix_acl *acl = make_acl(c.entries);
		unsigned mode = c.mode_in;
		EXPECT_EQ(posix_acl_inherit(acl, &mode), c.result) << std::oct << c.mode_in;
		if (c.result >= 0)
			EXPECT_EQ(mode, c.mode_out) << std::oct << mode;
		for (u32 k = 0; k < acl->count; k++)
			EXPECT_EQ(acl->entries[k].perm, c.perms[k])
			    << std::oct << c.mode_in << " " << k;
		posix_acl_drop(acl);
	}
}

TEST(AclRules, ExternalForm)
{
	/* Encoding: little-endian, version 2, ids only for the named entries. */
	posix_acl *acl = named_user_acl();
	size_t size = 0;
	auto *bytes =
	    static_cast<unsigned char *>(posix_acl_to_xattr(&init_user_ns, acl, &size, GFP_KERNEL));
	const unsigned char want[44] = {
	    2,    0, 0, 0,                         /* version */
	    0x01, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, /* owner rw */
	    0x02, 0, 4, 0, 0xe8, 0x03, 0,    0,    /* user 1000 r */
	    0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, /* group r */
	    0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, /* mask r */
	    0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, /* others */
	};
	ASSERT_EQ(size, sizeof(want));
	EXPECT_EQ(memcmp(bytes, want, sizeof(want)), 0);

	/* Decoding it gives the same list back; ids of unnamed entries are ignored. */
	unsigned char altered[44];
	memcpy(altered, want, sizeof(want));
	altered[4 + 4] = 0x12;
	posix_acl *back = posix_acl_from_xattr(&init_user_ns, altered, sizeof(altered));
	ASSERT_FALSE(is_error_or_null(back));
	ASSERT_EQ(back->count, 5u);
	for (u32 k = 0; k < 5; k++) {
		EXPECT_EQ(back->entries[k].tag, acl->entries[k].tag);
		EXPECT_EQ(back->entries[k].perm, acl->entries[k].perm);
	}
	EXPECT_EQ(back->entries[1].id, 1000u);
	posix_acl_drop(back);
	kfree(bytes);
	posix_acl_drop(acl);

	const unsigned char version2[4] = {2, 0, 0, 0};
	const unsigned char version1[12] = {1, 0, 0, 0, 1, 0, 6, 0};
	const unsigned char bad_tag[12] = {2, 0, 0, 0, 0x40, 0, 6, 0};
	const unsigned char unnamed_user[12] = {2, 0, 0, 0, 0x02, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
	/* Permissions are judged when the list is set, not here. */
	const unsigned char wide_perm[12] = {2, 0, 0, 0, 0x01, 0, 0x10, 0};
	struct {
		const void *value;
		size_t size;
		int error;
	} cases[] = {
	    {nullptr, 12, -EINVAL},      {version2, 3, -EINVAL}, {want, 5, -EINVAL},
	    {version1, 12, -EOPNOTSUPP}, {bad_tag, 12, -EINVAL}, {unnamed_user, 12, -EINVAL},
	    {want, 43, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ptr_error(posix_acl_from_xattr(&init_user_ns, c.value, c.size)), c.error)
		    << c.size;
	EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, version2, 4), nullptr);
	posix_acl *wide = posix_acl_from_xattr(&init_user_ns, wide_perm, 12);
	ASSERT_FALSE(is_error_or_null(wide));
	EXPECT_EQ(wide->entries[0].perm, 0x10);
	posix_acl_drop(wide);
}

/* A file system whose ACL read the test scripts: it may change the slot meanwhile. */
struct scripted_read {
	posix_acl *answer = nullptr;
	int error = 0;
	int calls = 0;
	void (*meanwhile)(inode *i) = nullptr;
};
scripted_read script;

/* A new reference for the caller, except in RCU mode. */
posix_acl *scripted_get_inode_acl(inode *i, int, bool rcu)
{
	script.calls++;
	if (script.meanwhile)
		script.meanwhile(i);
	if (script.error)
		return error_ptr<posix_acl>(script.error);
	return rcu ? script.answer : posix_acl_hold(script.answer);
}

constexpr inode_operations scripted_ops = {.get_inode_acl = scripted_get_inode_acl};

posix_acl *newer_list;

TEST_F(Acl, CacheSlots)
{
	inode *i = file(3, MODE_REG | 0644, 0, 0);
	i->ops = &scripted_ops;
	posix_acl *older = named_user_acl();
	newer_list = posix_acl_from_mode(0600, GFP_KERNEL);
	script = {};
	script.answer = older;

	/* A writer that stores a newer list while the read runs wins the slot. */
	script.meanwhile = [](inode *ino) { set_cached_acl(ino, ACL_ACCESS, newer_list); };
	posix_acl *got = get_inode_acl(i, ACL_ACCESS);
	EXPECT_EQ(got, older);
	EXPECT_EQ(i->acl, newer_list);
	posix_acl_drop(got);

	/* A forget during the read leaves the slot uncached, not stale. */
	forget_cached_acl(i, ACL_ACCESS);
	script.meanwhile = [](inode *ino) {
		set_cached_acl(ino, ACL_ACCESS, newer_list);
		forget_cached_acl(ino, ACL_ACCESS);
	};
	got = get_inode_acl(i, ACL_ACCESS);
	EXPECT_EQ(got, older);
	EXPECT_EQ(i->acl, ACL_NOT_CACHED);
	posix_acl_drop(got);

	/* A second reader finds the first one's marker: it reads but caches nothing. */
	static task_struct other_reader;
	script.meanwhile = [](inode *ino) {
		EXPECT_EQ(uintptr_t(ino->acl) & 1, 1u);
		task_struct *me = host_current_task;
		other_reader.real_cred = other_reader.cred = me->cred;
		host_current_task = &other_reader;
		script.meanwhile = nullptr;
		posix_acl *inner = get_inode_acl(ino, ACL_ACCESS);
		EXPECT_EQ(uintptr_t(ino->acl) & 1, 1u);
		posix_acl_drop(inner);
		host_current_task = me;
	};
	got = get_inode_acl(i, ACL_ACCESS);
	EXPECT_EQ(script.calls, 4);
	EXPECT_EQ(i->acl, older);
	posix_acl_drop(got);
	/* Cached now: no further read. */
	got = get_inode_acl(i, ACL_ACCESS);
	EXPECT_EQ(got, older);
	EXPECT_EQ(script.calls, 4);
	posix_acl_drop(got);

	/* An error puts the not-cached value back; a never-cache slot is always asked. */
	forget_cached_acl(i, ACL_ACCESS);
	script.error = -EIO;
	EXPECT_EQ(ptr_error(get_inode_acl(i, ACL_ACCESS)), -EIO);
	EXPECT_EQ(i->acl, ACL_NOT_CACHED);
	script.error = 0;
	i->acl = ACL_ASK_EACH_TIME;
	got = get_inode_acl(i, ACL_ACCESS);
	EXPECT_EQ(got, older);
	posix_acl_drop(got);
	EXPECT_EQ(i->acl, ACL_ASK_EACH_TIME);
	forget_cached_acl(i, ACL_ACCESS);
	EXPECT_EQ(i->acl, ACL_ASK_EACH_TIME);
	EXPECT_EQ(get_cached_acl_rcu(i, ACL_ACCESS), older);
	i->acl = ACL_NOT_CACHED;

	/* Without ACLs on the super block nothing is read. */
	fs.sb.flags &= ~SB_F_POSIXACL;
	int calls = script.calls;
	EXPECT_EQ(get_inode_acl(i, ACL_ACCESS), nullptr);
	EXPECT_EQ(script.calls, calls);
	EXPECT_EQ(i->acl, ACL_NOT_CACHED);
	fs.sb.flags |= SB_F_POSIXACL;

	/* A file system without ACL operations has none: that is cached. */
	i->ops = &table_fs_dir_ops;
	EXPECT_EQ(get_inode_acl(i, ACL_DEFAULT), nullptr);
	EXPECT_EQ(i->default_acl, nullptr);

	/* The inode's end releases what the slots hold (the leak check sees the rest). */
	set_cached_acl(i, ACL_ACCESS, newer_list);
	set_cached_acl(i, ACL_DEFAULT, older);
	posix_acl_drop(newer_list);
	posix_acl_drop(older);
	iput(i);
}

TEST_F(Acl, PermissionConsultsTheAccessList)
{
	/* A 0640 file owned by 500:600 whose list also lets user 1000 read. */
	inode *i = file(4, MODE_REG | 0640, 500, 600);
	posix_acl *acl = named_user_acl();
	set_cached_acl(i, ACL_ACCESS, acl);
	posix_acl_drop(acl);
	struct {
		u32 uid, gid;
		int mask;
		int result;
	} cases[] = {
	    {1000, 1, PERM_READ, 0},       {1000, 1, PERM_WRITE, -EACCES},
	    {1001, 1, PERM_READ, -EACCES}, {1001, 600, PERM_READ, 0},
	    {500, 1, PERM_WRITE, 0},       {1000, 1, PERM_READ | PERM_NOT_BLOCK, 0},
	};
	for (const auto &c : cases) {
		act_as(c.uid, c.gid);
		EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, c.mask), c.result) << c.uid;
	}
	/* The capability overrides still apply after the list refused. */
	act_as(1000, 1, capability_set(1) << CAP_DAC_OVERRIDE);
	EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, PERM_WRITE), 0);

	/* Lock-free callers cannot read an uncached list. */
	act_as(1000, 1);
	forget_cached_acl(i, ACL_ACCESS);
	EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, PERM_READ | PERM_NOT_BLOCK), -ECHILD);
	/* Read now (none from this file system): the mode bits decide again. */
	EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, PERM_READ), -EACCES);
	EXPECT_EQ(i->acl, nullptr);
	iput(i);
}

constexpr inode_operations in_memory_ops = {.set_acl = acl_set_in_memory};

/* A mount showing count kernel ids from kernel_first as ids from shown_first. */
mnt_idmap idmap_of(u32 kernel_first, u32 shown_first, u32 count)
{
	mnt_idmap m{};
	m.uid_map.extent[0] = {kernel_first, shown_first, count};
	m.uid_map.nr_extents = 1;
	m.gid_map = m.uid_map;
	m.count = 1;
	return m;
}

u32 encoded_id(const unsigned char *value, int k)
{
	const unsigned char *p = value + 8 + 8 * k;
	return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

TEST_F(Acl, SetAndGetThroughMounts)
{
	mnt_idmap shifted = idmap_of(100000, 0, 65536), narrow = idmap_of(100000, 100000, 1000);
	inode *i = file(5, MODE_REG | 0600, 100000, 100000);
	i->ops = &in_memory_ops;
	dentry *d = fs.child(fs.sb.root, "f");
	d_add(d, i);

	/* Named ids are given as the mount shows them and kept as the file system's. */
	posix_acl *acl = named_user_acl();
	ASSERT_EQ(vfs_set_acl(&shifted, d, XATTR_NAME_POSIX_ACL_ACCESS, acl), 0);
	posix_acl_drop(acl);
	ASSERT_TRUE(is_list_like(i->acl));
	EXPECT_EQ(i->acl->entries[1].id, 101000u);
	EXPECT_EQ(i->mode, MODE_REG | 0640);

	unsigned char value[64];
	struct {
		mnt_idmap *idmap;
		u32 id;
	} readers[] = {{&shifted, 1000}, {&nop_mnt_idmap, 101000}, {&narrow, ACL_NO_ID}};
	for (const auto &r : readers) {
		ASSERT_EQ(
		    acl_xattr_get(r.idmap, d, XATTR_NAME_POSIX_ACL_ACCESS, value, sizeof(value)),
		    44);
		EXPECT_EQ(encoded_id(value, 1), r.id);
	}
	EXPECT_EQ(acl_xattr_get(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), 44);
	EXPECT_EQ(acl_xattr_get(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS, value, 43),
		  -ERANGE);
	EXPECT_EQ(acl_xattr_get(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_DEFAULT, value, 64),
		  -ENODATA);
	EXPECT_EQ(acl_xattr_get(&nop_mnt_idmap, d, "system.posix_acl", value, 64), -EINVAL);

	/* A list equivalent to the mode is not kept: the mode says it all. */
	acl = posix_acl_from_mode(0604, GFP_KERNEL);
	ASSERT_EQ(vfs_set_acl(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS, acl), 0);
	EXPECT_EQ(i->acl, nullptr);
	EXPECT_EQ(i->mode, MODE_REG | 0604);

	/* Refusals, in the order the checks run. */
	struct {
		const char *name;
		u32 flags;
		u32 owner;
		int result;
	} refusals[] = {
	    {XATTR_NAME_POSIX_ACL_DEFAULT, 0, 100000, -EACCES},
	    {XATTR_NAME_POSIX_ACL_ACCESS, INODE_F_IMMUTABLE, 100000, -EPERM},
	    {XATTR_NAME_POSIX_ACL_ACCESS, INODE_F_APPEND, 100000, -EPERM},
	    {XATTR_NAME_POSIX_ACL_ACCESS, 0, 7, -EPERM},
	    {"user.acl", 0, 100000, -EINVAL},
	};
	act_as(100000, 100000);
	for (const auto &c : refusals) {
		i->flags = c.flags;
		i->uid = {c.owner};
		EXPECT_EQ(vfs_set_acl(&nop_mnt_idmap, d, c.name, acl), c.result) << c.name;
	}
	i->flags = 0;
	i->uid = {100000};
	posix_acl_drop(acl);
	/* An invalid list is refused; none at all removes. */
	acl = make_acl({{ACL_E_OWNER, 6, NONE}, {ACL_E_USER, 4, 5}, {ACL_E_OTHERS, 0, NONE}});
	EXPECT_EQ(vfs_set_acl(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS, acl), -EINVAL);
	posix_acl_drop(acl);
	EXPECT_EQ(vfs_remove_acl(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS), 0);
	EXPECT_EQ(i->acl, nullptr);
	/* Without ACLs on the super block there is nothing to get or remove. */
	fs.sb.flags &= ~SB_F_POSIXACL;
	EXPECT_EQ(acl_xattr_get(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS, value, 64),
		  -EOPNOTSUPP);
	EXPECT_EQ(vfs_remove_acl(&nop_mnt_idmap, d, XATTR_NAME_POSIX_ACL_ACCESS), -EOPNOTSUPP);
	fs.sb.flags |= SB_F_POSIXACL;
	dput(d);
}

} // namespace
