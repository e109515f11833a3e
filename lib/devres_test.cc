/* The release list of managed device resources. */
#include "test_errno.h"

#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/devres.h>

namespace
{

std::vector<int> ran;

void record(void *data)
{
	ran.push_back(*static_cast<int *>(data));
}

void other(void *data)
{
	ran.push_back(-*static_cast<int *>(data));
}

TEST(Devres, ReleaseInReverseAndLookup)
{
	ran.clear();
	size_t before = host_kmalloc_in_use();
	devres_list list;
	devres_list_init(&list);
	int v[4] = {1, 2, 3, 4};
	for (int &x : v)
		ASSERT_EQ(devres_list_add(&list, record, &x, "record"), 0);
	ASSERT_EQ(devres_list_add(&list, other, &v[0], "other"), 0);

	EXPECT_TRUE(devres_list_find(&list, record, &v[2]));
	EXPECT_FALSE(devres_list_find(&list, other, &v[2])) << "function and data both match";
	EXPECT_EQ(devres_list_remove(&list, record, &v[2]), 0);
	EXPECT_FALSE(devres_list_find(&list, record, &v[2]));
	EXPECT_EQ(devres_list_remove(&list, record, &v[2]), -ENOENT);
	EXPECT_TRUE(ran.empty()) << "removing does not run it";

	EXPECT_EQ(devres_list_release(&list, record, &v[1]), 0);
	EXPECT_EQ(ran, std::vector<int>{2});
	ran.clear();
	EXPECT_EQ(devres_list_release_all(&list), 3);
	EXPECT_EQ(ran, (std::vector<int>{-1, 4, 1})) << "newest first";
	EXPECT_EQ(devres_list_release_all(&list), 0);
	EXPECT_EQ(host_kmalloc_in_use(), before);

	host_slab_fail_after(0, 1);
	EXPECT_EQ(devres_list_add(&list, record, &v[0], "record"), -ENOMEM);
	EXPECT_TRUE(list_empty(&list.entries));
}

} // namespace
