// The in-memory file helpers: bounded copies, transaction files, the change
// counter, the size check and the 32-bit file handles.
#include "vfs_names_fixture.h"

#include <norva/open.h>

#include <asm/host_user_memory.h>

#include <cstring>

namespace
{

TEST(BoundedCopies, PositionsEndsAndFaults)
{
	const char src[] = "0123456789";
	char out[16] = {};
	struct {
		s64 pos;
		size_t count;
		ssize_t result;
		s64 pos_after;
	} cases[] = {
	    {0, 4, 4, 4},   {8, 10, 2, 10}, {10, 4, 0, 10},
	    {11, 1, 0, 11}, {3, 0, 0, 3},   {-1, 4, -EINVAL, -1},
	};
	for (auto &c : cases) {
		s64 pos = c.pos;
		EXPECT_EQ(kernel_buffer_read_at_pos(out, c.count, &pos, src, 10), c.result)
		    << c.pos;
		EXPECT_EQ(pos, c.pos_after) << c.pos;
	}
	s64 pos = 8;
	ASSERT_EQ(kernel_buffer_read_at_pos(out, 5, &pos, src, 10), 2);
	EXPECT_EQ(memcmp(out, "89", 2), 0);

	char *user = host_user_space_enter();
	pos = 2;
	EXPECT_EQ(simple_read_from_buffer(user, 3, &pos, src, 10), 3);
	EXPECT_EQ(memcmp(user, "234", 3), 0);
	EXPECT_EQ(pos, 5);
	pos = 0;
	EXPECT_EQ(simple_read_from_buffer(nullptr, 3, &pos, src, 10), -EFAULT);
	EXPECT_EQ(pos, 0);
	char into[10] = {};
	strcpy(user, "abc");
	pos = 8;
	EXPECT_EQ(simple_copy_into_buffer(into, sizeof(into), &pos, user, 3), 2);
	EXPECT_EQ(memcmp(into + 8, "ab", 2), 0);
	pos = 0;
	EXPECT_EQ(simple_copy_into_buffer(into, sizeof(into), &pos, nullptr, 3), -EFAULT);
	host_user_space_leave();
}

TEST(ChangeCounter, StepsOnlyAfterAQueryUnlessForced)
{
	inode i{};
	EXPECT_FALSE(inode_maybe_inc_iversion(&i, false)) << "never queried";
	EXPECT_TRUE(inode_maybe_inc_iversion(&i, true));
	u64 first = inode_query_iversion(&i);
	EXPECT_EQ(inode_query_iversion(&i), first);
	EXPECT_TRUE(inode_maybe_inc_iversion(&i, false));
	EXPECT_EQ(inode_query_iversion(&i), first + 1);
	EXPECT_TRUE(inode_maybe_inc_iversion(&i, false));
	EXPECT_FALSE(inode_maybe_inc_iversion(&i, false)) << "no query since the last step";
	EXPECT_EQ(inode_query_iversion(&i), first + 2);
}

TEST(SizeCheck, BlocksMustFitSectorsAndPageNumbers)
{
	struct {
		unsigned bits;
		u64 blocks;
		int err;
	} cases[] = {
	    {12, 0, 0},
	    {9, 1, -EFBIG},
	    {12, 1ull << 32, 0},
	    {12, (1ull << 32) + 1, -EFBIG},
	    {8, 16, -EINVAL},
	    {64, 1, -EFBIG},
	    {40, 1ull << 30, -EFBIG},
	    {10, 4, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(fs_size_addressable_check(c.bits, c.blocks), c.err)
		    << c.bits << " " << c.blocks;
}

inode *handle_target;
u64 asked_ino;
u32 asked_gen;
inode *get_by_number(super_block *, u64 ino, u32 gen)
{
	asked_ino = ino;
	asked_gen = gen;
	return handle_target;
}

struct Handles : Names {
};

TEST_F(Handles, EncodeNeedsRoomAndDecodeChecksLengthAndType)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(mknod("d/f"), 0);
	inode *f = inode_at("d/f"), *d = inode_at("d");
	f->generation = 7;
	d->generation = 9;
	u32 words[4] = {};
	int len = 3;
	EXPECT_EQ(generic_encode_ino32_fh(f, words, &len, d), FILEID_INVALID);
	EXPECT_EQ(len, 4);
	EXPECT_EQ(generic_encode_ino32_fh(f, words, &len, d), FILEID_INO32_GEN_PARENT);
	EXPECT_EQ(words[0], u32(f->ino));
	EXPECT_EQ(words[1], 7u);
	EXPECT_EQ(words[3], 9u);
	len = 2;
	EXPECT_EQ(generic_encode_ino32_fh(f, words, &len, nullptr), FILEID_INO32_GEN);

	super_block *sb = f->sb;
	EXPECT_EQ(generic_fh_to_dentry(sb, words, 1, FILEID_INO32_GEN, get_by_number), nullptr);
	EXPECT_EQ(generic_fh_to_dentry(sb, words, 2, 3, get_by_number), nullptr);
	handle_target = igrab(f);
	dentry *got = generic_fh_to_dentry(sb, words, 2, FILEID_INO32_GEN, get_by_number);
	ASSERT_FALSE(is_error_or_null(got));
	EXPECT_EQ(d_inode(got), f);
	EXPECT_EQ(asked_gen, 7u);
	dput(got);
	EXPECT_EQ(generic_fh_to_parent(sb, words, 4, FILEID_INO32_GEN, get_by_number), nullptr);
	words[2] = u32(d->ino);
	words[3] = 9;
	handle_target = igrab(d);
	got = generic_fh_to_parent(sb, words, 3, FILEID_INO32_GEN_PARENT, get_by_number);
	ASSERT_FALSE(is_error_or_null(got));
	EXPECT_EQ(d_inode(got), d);
	EXPECT_EQ(asked_gen, 0u) << "three words carry no parent generation";
	dput(got);
}

TEST_F(Handles, TransactionFilesTakeOneRequestOfAtMost4091Bytes)
{
	ASSERT_EQ(mknod("t"), 0);
	file *f = file_open_kernel_path("t", 2, 0);
	ASSERT_FALSE(is_error_ptr(f));
	char *user = host_user_space_enter();
	memset(user, 'q', 4092);
	EXPECT_EQ(ptr_error(simple_transaction_get(f, user, 4092)), -EFBIG);
	char *data = simple_transaction_get(f, user, 4091);
	ASSERT_FALSE(is_error_ptr(data));
	EXPECT_EQ(data[4090], 'q');
	EXPECT_EQ(ptr_error(simple_transaction_get(f, user, 1)), -EBUSY);
	memcpy(data, "reply", 5);
	simple_transaction_set_size(f, 5);
	s64 pos = 0;
	EXPECT_EQ(simple_transaction_read(f, user, 100, &pos), 5);
	EXPECT_EQ(memcmp(user, "reply", 5), 0);
	EXPECT_EQ(simple_transaction_read(f, user, 100, &pos), 0);
	host_user_space_leave();
	EXPECT_EQ(simple_transaction_release(f->f_inode, f), 0);
	f->private_data = nullptr;

	f->f_inode->private_data = &pos;
	f->mode |= FM_SEEK | FM_PREAD;
	ASSERT_EQ(simple_attr_open(f->f_inode, f, nullptr, nullptr, "%llu\n"), 0);
	auto *a = static_cast<simple_attr_record *>(f->private_data);
	EXPECT_EQ(a->data, &pos);
	EXPECT_STREQ(a->format, "%llu\n");
	EXPECT_FALSE(f->mode & (FM_SEEK | FM_PREAD)) << "not seekable";
	EXPECT_EQ(simple_attr_release(f->f_inode, f), 0);
	f->private_data = nullptr;
	f->f_inode->private_data = nullptr;
	fput(f);
}

} // namespace
