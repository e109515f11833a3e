/*
 * Handler resolution and the generic listing over a fake super block:
 * prefixes against full names, the empty remainder after a prefix, and a
 * full name that continues.
 */
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/xattr.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

bool never(dentry *)
{
	return false;
}

constexpr xattr_prefix_handler user_handler = {.name = nullptr, .prefix = "user."};
constexpr xattr_prefix_handler full_handler = {.name = "system.full", .prefix = nullptr};
constexpr xattr_prefix_handler hidden_handler = {
    .name = "system.hidden", .prefix = nullptr, .flags = 0, .list = never};
constexpr xattr_prefix_handler other_full_handler = {.name = "system.more", .prefix = nullptr};
const xattr_prefix_handler *const handlers[] = {&user_handler, &full_handler, &hidden_handler,
						&other_full_handler, nullptr};

struct Xattr : ::testing::Test {
	super_block sb{};
	inode ino{};
	dentry d{};
	void SetUp() override
	{
		sb.xattr_handlers = handlers;
		ino.sb = &sb;
		ino.op_flags = IOP_XATTR;
		d.sb = &sb;
		d.d_inode = &ino;
	}
};

TEST_F(Xattr, Resolution)
{
	struct {
		const char *name;
		const xattr_prefix_handler *handler;
		int error;
		const char *suffix;
	} cases[] = {
	    {"user.x", &user_handler, 0, "x"},
	    {"user.", nullptr, -EINVAL, nullptr},
	    {"system.full", &full_handler, 0, ""},
	    {"system.fullx", nullptr, -EOPNOTSUPP, nullptr},
	    {"system.more", &other_full_handler, 0, ""},
	    {"user", nullptr, -EOPNOTSUPP, nullptr},
	    {"trusted.x", nullptr, -EOPNOTSUPP, nullptr},
	};
	for (const auto &c : cases) {
		const char *name = c.name;
		const xattr_prefix_handler *h = xattr_handler_resolve(&ino, &name);
		if (c.error) {
			EXPECT_EQ(is_error_ptr(h) ? ptr_error(h) : 0, c.error) << c.name;
			EXPECT_EQ(name, c.name) << c.name;
			continue;
		}
		ASSERT_EQ(h, c.handler) << c.name;
		EXPECT_STREQ(name, c.suffix);
		EXPECT_EQ(xattr_full_name(h, name), c.name);
	}
	/* An inode without the attribute flag has no handlers at all. */
	ino.op_flags = 0;
	const char *name = "user.x";
	EXPECT_EQ(ptr_error(xattr_handler_resolve(&ino, &name)), -EOPNOTSUPP);
	/* A handler without a get or set operation is not supported. */
	ino.op_flags = IOP_XATTR;
	char buf[4];
	EXPECT_EQ(vfs_getxattr_nocheck(&d, &ino, "user.x", buf, sizeof(buf)), -EOPNOTSUPP);
	EXPECT_EQ(vfs_getxattr_nocheck(&d, &ino, "system.posix_acl_access", buf, sizeof(buf)),
		  -EOPNOTSUPP);
}

TEST_F(Xattr, GenericListingSkipsPrefixesAndRefusedNames)
{
	const char want[] = "system.full\0system.more";
	EXPECT_EQ(generic_listxattr(&d, nullptr, 0), ssize_t(sizeof(want)));
	char buf[64];
	ASSERT_EQ(generic_listxattr(&d, buf, sizeof(buf)), ssize_t(sizeof(want)));
	EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
	EXPECT_EQ(generic_listxattr(&d, buf, sizeof(want) - 1), -ERANGE);
}

} // namespace
