/*
 * File capabilities through the attribute calls, over a fake file system
 * that keeps "security." values in a map: both stored revisions and how
 * each mount presents them, the capability the writer needs, a root uid no
 * reader can see, the removal a write or an owner change makes, and what
 * an execution reads from the attribute.
 */
#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"
#include "../lib/printk_capture.h"

#include <norva/binfmts.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/mnt_idmapping.h>
#include <norva/rwsem.h>
#include <norva/xattr.h>
#include <norva/xattr_caps.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace
{

std::map<std::pair<const inode *, std::string>, std::string> stored;

int map_get(const xattr_prefix_handler *h, dentry *, inode *i, const char *suffix, void *buffer,
	    size_t size)
{
	auto it = stored.find({i, xattr_full_name(h, suffix)});
	if (it == stored.end())
		return -ENODATA;
	size_t len = it->second.size();
	if (!size)
		return int(len);
	if (size < len)
		return -ERANGE;
	memcpy(buffer, it->second.data(), len);
	return int(len);
}

int map_set(const xattr_prefix_handler *h, mnt_idmap *, dentry *, inode *i, const char *suffix,
	    const void *value, size_t size, int)
{
	auto key =
	    std::make_pair(static_cast<const inode *>(i), std::string(xattr_full_name(h, suffix)));
	if (!value)
		return stored.erase(key) ? 0 : -ENODATA;
	stored[key] = std::string(static_cast<const char *>(value), size);
	return 0;
}

constexpr xattr_prefix_handler security_handler = {.name = nullptr,
						   .prefix = "security.",
						   .flags = 0,
						   .list = nullptr,
						   .get = map_get,
						   .set = map_set};
const xattr_prefix_handler *const handlers[] = {&security_handler, nullptr};

/* A mount showing kernel ids 100000.. as 0..65535. */
mnt_idmap shifted_mount()
{
	mnt_idmap m{};
	m.uid_map.extent[0] = {100000, 0, 65536};
	m.uid_map.nr_extents = 1;
	m.gid_map = m.uid_map;
	m.count = 1;
	return m;
}

/* A mount showing only the ids 100000..100999, as themselves. */
mnt_idmap narrow_mount()
{
	mnt_idmap m{};
	m.uid_map.extent[0] = {100000, 100000, 1000};
	m.uid_map.nr_extents = 1;
	m.gid_map = m.uid_map;
	m.count = 1;
	return m;
}

struct caps_value {
	unsigned char bytes[24];
	size_t size;
};

/* A value of the given revision: permitted 0x21 low word, the effective flag, a root uid. */
caps_value caps_of(u32 revision, bool effective, u32 root = 0)
{
	caps_value v{};
	u32 words[6] = {revision | (effective ? 1u : 0u), 0x21, 0, 0, 0, root};
	for (int k = 0; k < 6; k++)
		for (int b = 0; b < 4; b++)
			v.bytes[4 * k + b] = (unsigned char)(words[k] >> (8 * b));
	v.size = revision == VFS_CAP_REVISION_2 ? 20 : 24;
	return v;
}

struct FileCaps : Capability {
	fake_fs fs;
	inode *file = nullptr;
	dentry *d = nullptr;
	void SetUp() override
	{
		Capability::SetUp();
		fs.init();
		fs.sb.xattr_handlers = handlers;
		file = fs.inode_of(2, MODE_REG | 0755);
		file->op_flags |= IOP_XATTR;
		d = fs.child(fs.sb.root, "f");
		d_add(d, file);
	}
	void TearDown() override
	{
		stored.clear();
		dput(d);
		fs.destroy();
		Capability::TearDown();
	}
	int set(mnt_idmap *idmap, const caps_value &v)
	{
		return vfs_setxattr(idmap, d, XATTR_NAME_CAPS, v.bytes, v.size, 0);
	}
	/* What a reader through idmap gets, or the error. */
	ssize_t get(mnt_idmap *idmap, caps_value *out)
	{
		*out = {};
		ssize_t n = vfs_getxattr(idmap, d, XATTR_NAME_CAPS, out->bytes, sizeof(out->bytes));
		if (n > 0)
			out->size = size_t(n);
		return n;
	}
	std::string raw() { return stored[{file, XATTR_NAME_CAPS}]; }
};

bool same(const caps_value &a, const caps_value &b)
{
	return a.size == b.size && !memcmp(a.bytes, b.bytes, a.size);
}

TEST_F(FileCaps, RevisionsStoredAndPresented)
{
	mnt_idmap shifted = shifted_mount(), narrow = narrow_mount();
	caps_value seen;

	/* Revision 2 written by the administrator is kept as it is and shown as it is. */
	caps_value v2 = caps_of(VFS_CAP_REVISION_2, true);
	ASSERT_EQ(set(&nop_mnt_idmap, v2), 0);
	EXPECT_EQ(raw(), std::string(reinterpret_cast<char *>(v2.bytes), 20));
	EXPECT_EQ(get(&nop_mnt_idmap, &seen), 20);
	EXPECT_TRUE(same(seen, v2));
	/* A reader asking only for the size gets it. */
	EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, nullptr, 0), 20);
	EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, seen.bytes, 19), -ERANGE);

	/* Revision 3 names its root uid; a reader sees it as revision 3 with that uid. */
	caps_value v3 = caps_of(VFS_CAP_REVISION_3, false, 1000);
	ASSERT_EQ(set(&nop_mnt_idmap, v3), 0);
	EXPECT_EQ(raw().size(), 24u);
	EXPECT_EQ(get(&nop_mnt_idmap, &seen), 24);
	EXPECT_TRUE(same(seen, v3));

	/* Through a shifted mount, revision 2 is stored for the mount's root, 100000. */
	file->uid = {100000};
	file->gid = {100000};
	ASSERT_EQ(set(&shifted, v2), 0);
	EXPECT_EQ(raw().size(), 24u);
	EXPECT_EQ(get(&nop_mnt_idmap, &seen), 24);
	EXPECT_TRUE(same(seen, caps_of(VFS_CAP_REVISION_3, true, 100000)));
	/* The shifted mount shows its own root's value as revision 2 again. */
	EXPECT_EQ(get(&shifted, &seen), 20);
	EXPECT_TRUE(same(seen, v2));
	/* A mount where uid 100000 is 100000 shows revision 3 ... */
	EXPECT_EQ(get(&narrow, &seen), 24);
	EXPECT_TRUE(same(seen, caps_of(VFS_CAP_REVISION_3, true, 100000)));
	/* ... and where the root uid has no id at all, nothing can be shown. */
	ASSERT_EQ(set(&nop_mnt_idmap, caps_of(VFS_CAP_REVISION_3, true, 5)), 0);
	EXPECT_EQ(get(&narrow, &seen), -EOVERFLOW);
	EXPECT_EQ(get(&nop_mnt_idmap, &seen), 24);

	/* A stored value of a wrong size cannot be presented. */
	stored[{file, XATTR_NAME_CAPS}] = std::string(reinterpret_cast<char *>(v2.bytes), 24);
	EXPECT_EQ(get(&nop_mnt_idmap, &seen), -EINVAL);
}

TEST_F(FileCaps, WritersNeedTheCapabilityAndTheRightSize)
{
	caps_value v2 = caps_of(VFS_CAP_REVISION_2, false);
	caps_value long2 = v2;
	long2.size = 24;
	caps_value short3 = caps_of(VFS_CAP_REVISION_3, false, 0);
	short3.size = 20;
	caps_value v1 = caps_of(0x01000000, false);
	struct {
		const caps_value *value;
		int result;
	} cases[] = {{&long2, -EINVAL}, {&short3, -EINVAL}, {&v1, -EINVAL}};
	for (const auto &c : cases)
		EXPECT_EQ(set(&nop_mnt_idmap, *c.value), c.result) << c.value->size;

	/* The file's own owner without capability 31 may not give it capabilities. */
	file->uid = {1000};
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	c->fsuid = c->euid = c->uid = {1000};
	c->cap_effective = c->cap_permitted = capability_set(1) << CAP_CHOWN;
	ASSERT_EQ(cred_commit(c), 0);
	EXPECT_EQ(set(&nop_mnt_idmap, v2), -EPERM);
	EXPECT_TRUE(stored.empty());
	hold(capability_set(1) << CAP_SETFCAP, capability_set(1) << CAP_SETFCAP, 0);
	EXPECT_EQ(set(&nop_mnt_idmap, v2), 0);
}

TEST_F(FileCaps, AWriteOrOwnerChangeRemovesThem)
{
	EXPECT_EQ(commoncap_inode_need_killpriv(d), 0);
	EXPECT_EQ(dentry_privs_to_remove(&nop_mnt_idmap, d), 0);
	ASSERT_EQ(set(&nop_mnt_idmap, caps_of(VFS_CAP_REVISION_2, true)), 0);
	EXPECT_EQ(commoncap_inode_need_killpriv(d), 1);
	EXPECT_EQ(dentry_privs_to_remove(&nop_mnt_idmap, d), int(ATTR_KILL_PRIV));

	/* The change record with the removal bit takes the value away. */
	inode_attr_change ch = {};
	ch.valid = ATTR_KILL_PRIV | ATTR_FORCE;
	down_write(&file->i_rwsem);
	EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &ch, nullptr), 0);
	up_write(&file->i_rwsem);
	EXPECT_TRUE(stored.empty());
	EXPECT_EQ(commoncap_inode_need_killpriv(d), 0);

	/* Without a value the bit is dropped and nothing fails. */
	ch = {};
	ch.valid = ATTR_KILL_PRIV | ATTR_FORCE;
	down_write(&file->i_rwsem);
	EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &ch, nullptr), 0);
	up_write(&file->i_rwsem);
	EXPECT_TRUE(stored.empty());
}

TEST_F(FileCaps, ReadAtExecChecksRevisionSizeAndRoot)
{
	/* Raw stored values: what an archive or another system may have left. */
	auto raw_value = [](u32 magic, size_t size, u32 root) {
		std::string v(size, '\0');
		u32 words[6] = {magic, 0x21, 0x4, 0x1, 0x2, root};
		for (size_t k = 0; k < 6; k++)
			for (size_t b = 0; b < 4 && 4 * k + b < size; b++)
				v[4 * k + b] = char(words[k] >> (8 * b));
		return v;
	};
	const struct {
		const char *what;
		u32 magic;
		size_t size;
		u32 root;
		int result;
		capability_set permitted, inheritable;
	} rows[] = {
	    {"revision 1, 12 bytes: low words only", 0x01000001, 12, 0, 0, 0x21, 0x4},
	    {"revision 2, 20 bytes", 0x02000001, 20, 0, 0, 0x100000021ull, 0x200000004ull},
	    {"revision 3, 24 bytes, root 0", 0x03000000, 24, 0, 0, 0x100000021ull, 0x200000004ull},
	    {"revision 2 of 24 bytes", 0x02000000, 24, 0, -EINVAL, 0, 0},
	    {"revision 3 of 20 bytes", 0x03000000, 20, 0, -EINVAL, 0, 0},
	    {"revision 1 of 20 bytes", 0x01000000, 20, 0, -EINVAL, 0, 0},
	    {"an unknown revision", 0x04000000, 20, 0, -EINVAL, 0, 0},
	    {"fewer than 4 bytes", 0x02000000, 3, 0, -EINVAL, 0, 0},
	    {"a root no caller's namespace knows", 0x03000000, 24, 100000, -ENODATA, 0, 0},
	};
	for (const auto &r : rows) {
		stored[{file, XATTR_NAME_CAPS}] = raw_value(r.magic, r.size, r.root);
		file_caps_decoded fc;
		EXPECT_EQ(commoncap_read_file_caps(&nop_mnt_idmap, d, &fc), r.result) << r.what;
		if (r.result)
			continue;
		EXPECT_EQ(fc.magic_etc, r.magic) << r.what;
		EXPECT_EQ(fc.permitted, r.permitted) << r.what;
		EXPECT_EQ(fc.inheritable, r.inheritable) << r.what;
	}
	stored.clear();
	file_caps_decoded fc;
	EXPECT_EQ(commoncap_read_file_caps(&nop_mnt_idmap, d, &fc), -ENODATA) << "none stored";
	/* Bits above capability 40 are dropped. */
	stored[{file, XATTR_NAME_CAPS}] = raw_value(0x02000000, 20, 0);
	stored[{file, XATTR_NAME_CAPS}][12] = char(0xff);
	stored[{file, XATTR_NAME_CAPS}][13] = char(0xff);
	ASSERT_EQ(commoncap_read_file_caps(&nop_mnt_idmap, d, &fc), 0);
	EXPECT_EQ(fc.permitted, 0x1ff00000021ull);
}

TEST_F(FileCaps, ExecutionReadsTheAttribute)
{
	auto raw_value = [](u32 magic, size_t size, u32 root) {
		std::string v(size, '\0');
		u32 words[6] = {magic, 0x200000, 0, 0, 0, root};
		for (size_t k = 0; k < 6; k++)
			for (size_t b = 0; b < 4 && 4 * k + b < size; b++)
				v[4 * k + b] = char(words[k] >> (8 * b));
		return v;
	};
	struct file f {
	};
	f.f_inode = file;
	f.f_path.dentry = d;
	/* An ordinary caller: only the file gives it anything. */
	cred *caller = prepare_creds();
	ASSERT_NE(caller, nullptr);
	caller->uid = caller->euid = caller->suid = caller->fsuid = {1000};
	caller->gid = caller->egid = caller->sgid = caller->fsgid = {100};
	caller->cap_permitted = caller->cap_effective = caller->cap_inheritable = 0;
	ASSERT_EQ(cred_commit(caller), 0);
	auto exec_with = [&](const std::string &value, cred *next) {
		stored[{file, XATTR_NAME_CAPS}] = value;
		*next = *current_cred();
		exec_request req{};
		req.new_cred = next;
		req.shown_name = "/bin/f";
		return commoncap_bprm_creds_from_file(&req, &f);
	};
	cred next;
	printk_capture log;
	EXPECT_EQ(exec_with(raw_value(0x02000000, 24, 0), &next), -EINVAL);
	EXPECT_NE(log.text().find("Invalid argument reading file caps for /bin/f"),
		  std::string::npos);
	EXPECT_EQ(exec_with(raw_value(0x03000001, 24, 100000), &next), 0)
	    << "a foreign root's attribute is no attribute";
	EXPECT_EQ(next.cap_permitted, 0u);
	EXPECT_EQ(exec_with(raw_value(0x02000001, 20, 0), &next), 0);
	EXPECT_EQ(next.cap_permitted, 1ull << 21);
	EXPECT_EQ(next.cap_effective, 1ull << 21);
	EXPECT_EQ(exec_with(raw_value(0x02000000, 20, 0), &next), 0);
	EXPECT_EQ(next.cap_permitted, 1ull << 21);
	EXPECT_EQ(next.cap_effective, 0u);
}

} // namespace
