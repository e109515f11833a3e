/*
 * File status, directory records and select through a real ramfs mount:
 * the values each user layout cannot hold, the old layout's substitute
 * owner and its five warnings, a 64-bit inode number in the two getdents
 * records, and where select keeps its bitmaps.
 */
#include "vfs_names_fixture.h"

#include "../lib/printk_capture.h"

#include <asm/host_slab.h>
#include <asm/host_user_memory.h>
#include <norva/byteorder.h>
#include <norva/fasync.h>
#include <norva/open.h>
#include <norva/poll.h>
#include <norva/readdir.h>
#include <norva/stat.h>

#include <cstring>

namespace
{

// Drives the stat, readlink, getdents, select, poll and fasync code by calling the kernel entry
// points directly on files made in a ramfs mount. The fixture sets up the mount first and the user
// memory after it, and takes them down in reverse. Tests place names at the start of that memory
// and read results from offset 512 by the layouts' byte offsets. open_user puts its path at 3000,
// clear of both. Many tests write inode fields directly to reach values that would be hard to
// produce through calls.
struct Status : Names {
	char *user = nullptr;
	void SetUp() override
	{
		Names::SetUp();
		user = host_user_space_enter();
	}
	void TearDown() override
	{
		host_user_space_leave();
		Names::TearDown();
	}
	/* A kernel string copied to user memory at offset at. */
	const char *user_string(const char *s, size_t at = 0)
	{
		std::strcpy(user + at, s);
		return user + at;
	}
	int open_user(const char *p, u32 flags)
	{
		return int(open_call(user_string(p, 3000), flags, 0644));
	}
};

/* First in this program: the warnings count from start-up. */
TEST_F(Status, OldLayoutSubstitutesLargeOwnersAndWarnsFiveTimes)
{
	ASSERT_EQ(mknod("/owned"), 0);
	inode *i = inode_at("/owned");
	i->uid = {70000};
	// 65535 is the largest id that fits in 16 bits, so it must come through unchanged while 70000
	// is substituted.
	i->gid = {65535};
	const char *name = user_string("/owned");
	char *buf = user + 512;
	printk_capture cap;
	// An unknown descriptor fails before stat_copy_old runs, so these seven calls leave all five
	// warnings for the loop after them.
	for (int k = 0; k < 7; k++)
		ASSERT_EQ(old_fstat_call(999, buf), -EBADF) << "no descriptor, no warning either";
	for (int k = 0; k < 7; k++)
		ASSERT_EQ(old_stat_call(name, buf), 0);
	// The owner sits at byte 8, after dev, ino, mode and nlink at two bytes each, and the group
	// follows at 10.
	EXPECT_EQ(get_unaligned_be16(buf + 8), 65534) << "uid 70000 is no root";
	EXPECT_EQ(get_unaligned_be16(buf + 10), 65535);
	std::string text = cap.text();
	size_t warnings = 0;
	// Each search starts one past the last match; without the step it would find the same warning
	// for ever.
	for (size_t at = 0; (at = text.find("using old stat() call", at)) != std::string::npos;
	     at++)
		warnings++;
	EXPECT_EQ(warnings, 5u) << text;
	ASSERT_EQ(stat64_call(name, buf), 0);
	// The owner at byte 24 of the 64-bit layout is 32 bits wide, so the same inode now shows its
	// real id.
	EXPECT_EQ(get_unaligned_be32(buf + 24), 70000u);
}

TEST_F(Status, EachLayoutRefusesWhatItCannotHold)
{
	ASSERT_EQ(mknod("/f"), 0);
	inode *i = inode_at("/f");
	// Each row sets the three inode values and gives the answer expected from each layout. The
	// rows come in pairs around a limit: the last value that fits, then the first that does not.
	struct {
		const char *what;
		u32 nlink;
		u64 ino;
		s64 size;
		long old_stat, stat, stat64;
	} cases[] = {
	    {"plain", 1, 7, 10, 0, 0, 0},
	    {"65535 links", 65535, 7, 0, 0, 0, 0},
	    {"65536 links", 65536, 7, 0, -EOVERFLOW, -EOVERFLOW, 0},
	    {"inode 65535", 1, 65535, 0, 0, 0, 0},
	    {"inode 65536", 1, 65536, 0, -EOVERFLOW, 0, 0},
	    {"inode past 32 bits", 1, 1ull << 32, 0, -EOVERFLOW, -EOVERFLOW, 0},
	    {"2 GiB - 1", 1, 7, 0x7fffffff, 0, 0, 0},
	    {"2 GiB", 1, 7, 0x80000000ll, -EOVERFLOW, -EOVERFLOW, 0},
	};
	const char *name = user_string("/f");
	char *buf = user + 512;
	u32 saved_nlink = i->nlink;
	u64 saved_ino = i->ino;
	for (auto &c : cases) {
		i->nlink = c.nlink;
		i->ino = c.ino;
		i->size = c.size;
		// Refilled every round, so that a byte left at 0x5a can only mean that the call wrote
		// nothing there.
		std::memset(buf, 0x5a, 256);
		EXPECT_EQ(old_stat_call(name, buf), c.old_stat) << c.what;
		if (c.old_stat)
			EXPECT_EQ(u8(buf[0]), 0x5a) << c.what << ": nothing copied";
		EXPECT_EQ(stat_call(name, buf), c.stat) << c.what;
		EXPECT_EQ(stat64_call(name, buf), c.stat64) << c.what;
		// stat64_call was the last to write the buffer, so these offsets are those of its layout:
		// the inode number at 8 and the size at 48.
		EXPECT_EQ(get_unaligned_be64(buf + 8), c.ino) << c.what;
		EXPECT_EQ(s64(get_unaligned_be64(buf + 48)), c.size) << c.what;
	}
	// The inode gets its own numbers back before the fixture takes the mount down.
	i->nlink = saved_nlink;
	i->ino = saved_ino;
	i->size = 0;
}

TEST_F(Status, StatxMasksAndEmptyNames)
{
	ASSERT_EQ(mkdir("/d"), 0);
	char *buf = user + 512;
	const char *empty = user_string("");
	const char *root = user_string("/", 16);
	EXPECT_EQ(statx_call(WALK_AT_CWD, root, 0, STAT_MASK_RESERVED, buf), -EINVAL);
	EXPECT_EQ(statx_call(WALK_AT_CWD, root, AT_STAT_SYNC_TYPE, STAT_MASK_BASIC, buf), -EINVAL);
	// 0x1 is outside AT_ALLOWED, so stat_path_lookup refuses it even though the root exists.
	EXPECT_EQ(statx_call(WALK_AT_CWD, root, 0x1, STAT_MASK_BASIC, buf), -EINVAL);
	EXPECT_EQ(statx_call(WALK_AT_CWD, empty, 0, STAT_MASK_BASIC, buf), -ENOENT);
	int fd = open_user("/d", 0x200000 /* O_PATH */);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(
	    statx_call(fd, empty, AT_EMPTY_PATH, STAT_MASK_BASIC | STAT_MASK_CHANGE_COOKIE, buf),
	    0);
	u32 mask = get_unaligned_be32(buf);
	EXPECT_TRUE(mask & STAT_MASK_MNT_ID);
	EXPECT_FALSE(mask & STAT_MASK_CHANGE_COOKIE);
	// Attributes are at byte 8 and their mask at 56. Clear in the first and set in the second
	// means that the kernel knows /d is not a mount root, not that it cannot tell.
	EXPECT_FALSE(get_unaligned_be64(buf + 8) & STAT_ATTR_MOUNT_ROOT) << "/d is no mount root";
	EXPECT_TRUE(get_unaligned_be64(buf + 56) & STAT_ATTR_MOUNT_ROOT);
	// A null name has to act like the empty string above: both end in stat_descriptor.
	EXPECT_EQ(statx_call(fd, nullptr, AT_EMPTY_PATH, STAT_MASK_BASIC, buf), 0);
	EXPECT_EQ(get_unaligned_be16(buf + 28) & MODE_TYPE, MODE_DIR);
	/* Mounted without access times: the basic mask lacks the access-time bit. */
	m->sb->flags |= 0x400;
	EXPECT_EQ(statx_call(fd, nullptr, AT_EMPTY_PATH, STAT_MASK_BASIC, buf), 0);
	// 0x7df is the basic mask 0x7ff without the access-time bit 0x20. The mount id bit is added
	// after the query.
	EXPECT_EQ(get_unaligned_be32(buf), 0x7dfu | STAT_MASK_MNT_ID);
	m->sb->flags &= ~0x400u;
	// The descriptor is a directory, not a link, and the name is empty, which selects -ENOENT over
	// -EINVAL.
	EXPECT_EQ(readlinkat_call(fd, empty, buf, 10), -ENOENT);
	EXPECT_EQ(readlinkat_call(WALK_AT_CWD, root, buf, 0), -EINVAL);
	EXPECT_EQ(close_call(u32(fd)), 0);
}

TEST_F(Status, ByteCountersCarryAndBorrow)
{
	ASSERT_EQ(mknod("/b"), 0);
	inode *i = inode_at("/b");
	inode_set_bytes(i, 1000);
	EXPECT_EQ(i->blocks, 1u);
	EXPECT_EQ(i->bytes, 488u);
	inode_add_bytes(i, 100);
	EXPECT_EQ(inode_get_bytes(i), 1100);
	EXPECT_EQ(i->blocks, 2u) << "488 + 100 carries into a block";
	// Only 76 bytes are left beside the two blocks, so taking 200 has to borrow: 900 is one block
	// and 388.
	inode_sub_bytes(i, 200);
	EXPECT_EQ(inode_get_bytes(i), 900);
	EXPECT_EQ(i->bytes, 388u);
	inode_set_bytes(i, 0);
}

/* Each getdents form's answer over a directory whose only file has a 33-bit inode number. */
TEST_F(Status, NarrowRecordsRefuseWideInodeNumbers)
{
	ASSERT_EQ(mkdir("/wide"), 0);
	ASSERT_EQ(mknod("/wide/x"), 0);
	inode_at("/wide/x")->ino = 1ull << 33;
	int fd = open_user("/wide", 0x4000 /* O_DIRECTORY */);
	ASSERT_GE(fd, 0);
	char *buf = user + 512;
	/* "." and ".." fit; the entry after them cannot be told in 32 bits. */
	EXPECT_EQ(getdents_call(u32(fd), buf, 1024), 32);
	// The first call had two records to hand over and returned their 32 bytes. This one begins at
	// the entry that does not fit, so the error shows.
	EXPECT_EQ(getdents_call(u32(fd), buf, 1024), -EOVERFLOW);
	// Back to the start, so that the 64-bit form lists all three entries.
	EXPECT_EQ(lseek_call(u32(fd), 0, 0), 0);
	long n = getdents64_call(u32(fd), buf, 1024);
	// Each record has 19 bytes before the name; with "x" and its terminator that is 21, rounded up
	// to 24. The third record therefore starts at 48 and its name at 48 + 19.
	ASSERT_EQ(n, 24 + 24 + 24);
	EXPECT_EQ(get_unaligned_be64(buf + 48), 1ull << 33);
	EXPECT_EQ(buf[48 + 19], 'x');
	EXPECT_EQ(getdents64_call(u32(fd), buf, 1024), 0) << "the end";
	EXPECT_EQ(close_call(u32(fd)), 0);
}

/* select keeps six bitmaps of up to 320 descriptors on the stack, poll 31 records. */
TEST_F(Status, SelectAndPollAllocatePastTheirStackRoom)
{
	int fd = open_user("/", 0x4000);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(fd_dup_from(u32(fd), 400, 0), 400) << "a table of more than 321 slots";
	char *timeout = user + 512;
	// A zero timeout makes select look once and return, so the test cannot hang.
	std::memset(timeout, 0, 8);
	auto *none = reinterpret_cast<u32 *>(user + 600);
	std::memset(none, 0, 64);
	// 320 bits take 40 bytes, and six such maps 240. One descriptor more needs another word in
	// each map, which sends select to the allocator, and that is set to fail.
	for (int n : {320, 321}) {
		host_slab_fail_after(0, 1);
		long ret = select_call(n, none, nullptr, nullptr, timeout);
		host_slab_fail_after(0, 0);
		EXPECT_EQ(ret, n == 320 ? 0 : -ENOMEM) << n;
	}
	auto *records = reinterpret_cast<u32 *>(user + 1024);
	for (int k = 0; k < 32; k++) {
		// poll skips a negative descriptor, so the records need no open files and the result is 0.
		records[2 * k] = 0xffffffffu; /* descriptor -1 */
		records[2 * k + 1] = 0;
	}
	for (u32 count : {31u, 32u}) {
		host_slab_fail_after(0, 1);
		long ret = poll_call(records, count, 0);
		host_slab_fail_after(0, 0);
		EXPECT_EQ(ret, count == 31 ? 0 : -ENOMEM) << count;
	}
	EXPECT_EQ(close_call(400), 0);
	EXPECT_EQ(close_call(u32(fd)), 0);
}

TEST_F(Status, FasyncListTakesAFileOnce)
{
	int fd = open_user("/", 0x4000);
	ASSERT_GE(fd, 0);
	file *f = fget(u32(fd));
	ASSERT_NE(f, nullptr);
	fasync_entry *list = nullptr;
	// The return value tells whether the list changed: 1 for a new entry, 0 when the file is
	// already on it. The second call only replaces the descriptor, 3 by 4.
	EXPECT_EQ(fasync_helper(3, f, 1, &list), 1);
	EXPECT_EQ(fasync_helper(4, f, 1, &list), 0);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->fd, 4);
	EXPECT_EQ(list->next, nullptr);
	// The first removal finds the entry and returns 1, the second finds nothing and returns 0. The
	// list is empty before the file's reference is dropped.
	EXPECT_EQ(fasync_helper(4, f, 0, &list), 1);
	EXPECT_EQ(fasync_helper(4, f, 0, &list), 0);
	fput(f);
	EXPECT_EQ(close_call(u32(fd)), 0);
}

} // namespace
