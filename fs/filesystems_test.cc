/* The registry of file-system types and the text of /proc/filesystems. */
#include "../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <asm/host_rcu.h>
#include <norva/fs.h>
#include <norva/seq_file.h>

namespace
{

void *one_start(seq_file *, loff_t *pos)
{
	return *pos == 0 ? SEQ_START_TOKEN : nullptr;
}
void *one_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void one_stop(seq_file *, void *) {}
constexpr seq_iterator_ops filesystems_ops = {one_start, one_stop, one_next, filesystems_proc_show};

std::string filesystems_text()
{
	char buf[512];
	ssize_t n = seq_file_read_all(&filesystems_ops, nullptr, buf, sizeof(buf));
	EXPECT_GE(n, 0);
	return n < 0 ? std::string() : std::string(buf, size_t(n));
}

struct Registry : ::testing::Test {
	fs_type ext4{.name = "ext4", .flags = 0xe1};
	fs_type proc{.name = "proc", .flags = 0x218};
	fs_type fuse{.name = "fuse", .flags = FS_TYPE_SUBTYPES};

	void TearDown() override
	{
		for (fs_type *t : {&ext4, &proc, &fuse})
			if (t->registry_back)
				EXPECT_EQ(unregister_filesystem(t), 0);
		host_rcu_quiescent();
	}
};

TEST_F(Registry, NamesAreUniqueAndRegistrationIsUndone)
{
	ASSERT_EQ(register_filesystem(&ext4), 0);
	EXPECT_EQ(register_filesystem(&ext4), -EBUSY);
	fs_type twin{.name = "ext4", .flags = 0};
	EXPECT_EQ(register_filesystem(&twin), -EBUSY);
	EXPECT_EQ(twin.registry_back, nullptr);
	EXPECT_EQ(unregister_filesystem(&ext4), 0);
	EXPECT_EQ(unregister_filesystem(&ext4), -EINVAL);
	EXPECT_EQ(fs_type_find("ext4"), nullptr);
}

TEST_F(Registry, FindTakesTheNameBeforeTheDot)
{
	ASSERT_EQ(register_filesystem(&ext4), 0);
	ASSERT_EQ(register_filesystem(&fuse), 0);
	EXPECT_EQ(fs_type_find("ext4"), &ext4);
	/* No subtypes on "ext4": the dotted name finds nothing. */
	EXPECT_EQ(fs_type_find("ext4.x"), nullptr);
	EXPECT_EQ(fs_type_find("fuse.sshfs"), &fuse);
	/* A prefix or an extension of a name is another name. */
	EXPECT_EQ(fs_type_find("ext"), nullptr);
	EXPECT_EQ(fs_type_find("ext44"), nullptr);
	/* Without modules, the load request for a missing type fails at once. */
	EXPECT_EQ(fs_type_find("vfat"), nullptr);
}

TEST_F(Registry, ListingFollowsRegistrationOrder)
{
	ASSERT_EQ(register_filesystem(&proc), 0);
	ASSERT_EQ(register_filesystem(&ext4), 0);
	EXPECT_EQ(filesystems_text(), "nodev\tproc\n\text4\n");
	/* The cached text is shown again until the list changes. */
	EXPECT_EQ(filesystems_text(), "nodev\tproc\n\text4\n");
	ASSERT_EQ(register_filesystem(&fuse), 0);
	EXPECT_EQ(filesystems_text(), "nodev\tproc\n\text4\nnodev\tfuse\n");
	ASSERT_EQ(unregister_filesystem(&ext4), 0);
	EXPECT_EQ(filesystems_text(), "nodev\tproc\nnodev\tfuse\n");
	/* Re-registered, a type goes to the end. */
	ASSERT_EQ(register_filesystem(&ext4), 0);
	EXPECT_EQ(filesystems_text(), "nodev\tproc\nnodev\tfuse\n\text4\n");
	host_rcu_quiescent();
	EXPECT_EQ(host_rcu_pending(), 0u);
}

} // namespace
