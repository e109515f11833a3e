/* Supplementary groups: the calls' limits, sorted storage and membership. */
#include <norva/errno.h>

#include <asm/host_rcu.h>

#include "cred_test_fixture.h"

namespace
{

using Groups = Capability;

TEST_F(Groups, CountsAndLimits)
{
	u32 list[4] = {30, 10, 20, 0xdead};
	EXPECT_EQ(getgroups_call(0, nullptr), 0);
	ASSERT_EQ(setgroups_call(3, list), 0);
	struct {
		int count;
		const u32 *set;
		long get;
	} cases[] = {
	    {0, nullptr, 3}, /* no memory touched */
	    {2, nullptr, -EINVAL},
	    {-1, nullptr, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(getgroups_call(c.count, nullptr), c.get) << c.count;
	u32 out[4] = {};
	ASSERT_EQ(getgroups_call(4, out), 3);
	EXPECT_EQ(out[0], 10u);
	EXPECT_EQ(out[1], 20u);
	EXPECT_EQ(out[2], 30u);
	EXPECT_EQ(out[3], 0u);

	EXPECT_EQ(setgroups_call(65537, list), -EINVAL);
	EXPECT_EQ(setgroups_call(-1, list), -EINVAL) << "counts are unsigned";
	u32 unmapped[2] = {5, 0xffffffff};
	EXPECT_EQ(setgroups_call(2, unmapped), -EINVAL);
	EXPECT_EQ(getgroups_call(0, nullptr), 3) << "a refused call leaves the list";
}

TEST_F(Groups, NeedsTheSetGroupCapability)
{
	hold(CAP_FULL_SET & ~(1ull << CAP_SETGID), CAP_FULL_SET, 0);
	u32 one = 1;
	EXPECT_EQ(setgroups_call(1, &one), -EPERM);
}

TEST_F(Groups, StoredSortedAndFoundByBinarySearch)
{
	u32 list[] = {0x80000000u, 7, 0xfffffffeu, 3, 7, 100, 1};
	ASSERT_EQ(setgroups_call(7, list), 0);
	const group_info *g = current_cred()->group_info;
	ASSERT_NE(g, nullptr);
	for (u32 i = 1; i < g->ngroups; i++)
		EXPECT_LE(g->gid[i - 1].val, g->gid[i].val) << "unsigned order at " << i;
	for (u32 id : list)
		EXPECT_TRUE(in_group_p({id})) << id;
	for (u32 id : {2u, 8u, 0x7fffffffu, 0xfffffffdu})
		EXPECT_FALSE(in_group_p({id})) << id;
	EXPECT_TRUE(in_egroup_p({0})) << "the effective gid";
}

TEST_F(Groups, CredentialsShareTheListUntilTheLastGoes)
{
	u32 one = 1;
	ASSERT_EQ(setgroups_call(1, &one), 0);
	group_info *g = current_cred()->group_info;
	EXPECT_EQ(refcount_read(&g->usage), 1u);
	cred *copy = prepare_creds();
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(refcount_read(&g->usage), 2u);
	cred_abort(copy);
	EXPECT_EQ(refcount_read(&g->usage), 2u) << "the copy goes after a grace period";
	host_rcu_quiescent();
	EXPECT_EQ(refcount_read(&g->usage), 1u);
}

} // namespace
