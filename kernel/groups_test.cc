/* Supplementary groups: the calls' limits, sorted storage and membership. */
#include <norva/errno.h>

#include <asm/host_rcu.h>

#include "cred_test_fixture.h"

namespace
{

using Groups = Capability;

TEST_F(Groups, CountsAndLimits)
{
	// Unsorted on purpose, as the list must read back in ascending order. The calls that succeed
	// pass a count of 3, so the fourth value is not stored.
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
	// One slot more than the list needs: the last must stay zero, which shows that only three ids
	// are copied out.
	u32 out[4] = {};
	ASSERT_EQ(getgroups_call(4, out), 3);
	EXPECT_EQ(out[0], 10u);
	EXPECT_EQ(out[1], 20u);
	EXPECT_EQ(out[2], 30u);
	EXPECT_EQ(out[3], 0u);

	EXPECT_EQ(setgroups_call(65537, list), -EINVAL);
	EXPECT_EQ(setgroups_call(-1, list), -EINVAL) << "counts are unsigned";
	// The first id is good and the second is not, so the call fails with its new list partly
	// filled. The three groups set earlier must survive that.
	u32 unmapped[2] = {5, 0xffffffff};
	EXPECT_EQ(setgroups_call(2, unmapped), -EINVAL);
	EXPECT_EQ(getgroups_call(0, nullptr), 3) << "a refused call leaves the list";
}

TEST_F(Groups, NeedsTheSetGroupCapability)
{
	// The first mask lacks only the CAP_SETGID bit, which ties the refusal to that capability.
	hold(CAP_FULL_SET & ~(1ull << CAP_SETGID), CAP_FULL_SET, 0);
	u32 one = 1;
	EXPECT_EQ(setgroups_call(1, &one), -EPERM);
}

TEST_F(Groups, StoredSortedAndFoundByBinarySearch)
{
	// The two values with the top bit set would sort first under a signed comparison, and the
	// repeated 7 checks that duplicates do no harm.
	u32 list[] = {0x80000000u, 7, 0xfffffffeu, 3, 7, 100, 1};
	ASSERT_EQ(setgroups_call(7, list), 0);
	const group_info *g = current_cred()->group_info;
	ASSERT_NE(g, nullptr);
	for (u32 i = 1; i < g->ngroups; i++)
		EXPECT_LE(g->gid[i - 1].val, g->gid[i].val) << "unsigned order at " << i;
	for (u32 id : list)
		EXPECT_TRUE(in_group_p({id})) << id;
	// Absent ids that fall between stored neighbours: 2 lies between 1 and 3, and 0x7fffffff is
	// one below 0x80000000.
	for (u32 id : {2u, 8u, 0x7fffffffu, 0xfffffffdu})
		EXPECT_FALSE(in_group_p({id})) << id;
	// Group 0 is not in the list, so only the comparison with egid can find it.
	EXPECT_TRUE(in_egroup_p({0})) << "the effective gid";
}

TEST_F(Groups, CredentialsShareTheListUntilTheLastGoes)
{
	u32 one = 1;
	ASSERT_EQ(setgroups_call(1, &one), 0);
	group_info *g = current_cred()->group_info;
	// One, not two: setgroups_call has dropped its allocation reference and the credentials hold
	// the other.
	EXPECT_EQ(refcount_read(&g->usage), 1u);
	cred *copy = prepare_creds();
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(refcount_read(&g->usage), 2u);
	cred_abort(copy);
	EXPECT_EQ(refcount_read(&g->usage), 2u) << "the copy goes after a grace period";
	// Lets the deferred release of the copy run, and with it the drop of the copy's list
	// reference.
	host_rcu_quiescent();
	EXPECT_EQ(refcount_read(&g->usage), 1u);
}

TEST_F(Groups, FileSystemIdentityOrder)
{
	group_info *one = groups_alloc(1), *two = groups_alloc(2), *other = groups_alloc(1);
	ASSERT_TRUE(one && two && other);
	one->gid[0] = {5};
	two->gid[0] = {1};
	two->gid[1] = {2};
	other->gid[0] = {0x80000000u};
	// Stack copies that take no references: the loop below just points them at the lists, so the
	// test still owns these and frees them directly at the end.
	cred a = init_cred, b = init_cred;
	struct {
		u32 fsuid_a, fsuid_b, fsgid_a, fsgid_b;
		group_info *groups_a, *groups_b;
		int order;
	} cases[] = {
	    {1, 1, 1, 1, one, one, 0},
	    {1, 2, 9, 0, nullptr, nullptr, -1},          /* fsuid first */
	    {0xffffffffu, 1, 0, 0, nullptr, nullptr, 1}, /* unsigned */
	    {1, 1, 3, 2, nullptr, nullptr, 1},
	    {1, 1, 1, 1, nullptr, one, -1}, /* a missing list is smaller */
	    {1, 1, 1, 1, two, one, 1},      /* then the shorter */
	    {1, 1, 1, 1, other, one, 1},    /* then by unsigned element */
	};
	for (auto &c : cases) {
		a.fsuid = {c.fsuid_a};
		b.fsuid = {c.fsuid_b};
		a.fsgid = {c.fsgid_a};
		b.fsgid = {c.fsgid_b};
		a.group_info = c.groups_a;
		b.group_info = c.groups_b;
		EXPECT_EQ(cred_fscmp(&a, &b), c.order) << c.fsuid_a << " " << c.fsgid_a;
		// The swapped comparison must give the opposite sign, so each row checks both directions.
		EXPECT_EQ(cred_fscmp(&b, &a), -c.order) << c.fsuid_a << " " << c.fsgid_a;
	}
	EXPECT_EQ(cred_fscmp(&a, &a), 0);
	groups_free(one);
	groups_free(two);
	groups_free(other);
}

TEST_F(Groups, CopiesForExecAndForKernelServices)
{
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	// Only the effective ids change here. The exec copy must then carry them into the saved and
	// file system ids, 1000 and 100, while the real uid stays 0.
	c->euid = {1000};
	c->egid = {100};
	ASSERT_EQ(cred_commit(c), 0);
	cred *exec = cred_prepare_for_exec();
	ASSERT_NE(exec, nullptr);
	EXPECT_EQ(exec->uid.val, 0u);
	EXPECT_EQ(exec->suid.val, 1000u);
	EXPECT_EQ(exec->fsuid.val, 1000u);
	EXPECT_EQ(exec->sgid.val, 100u);
	EXPECT_EQ(exec->fsgid.val, 100u);
	cred_abort(exec);

	const cred *objective = get_task_cred(&task);
	EXPECT_EQ(objective, task.real_cred);
	EXPECT_EQ(atomic_read(&objective->usage), 3) << "the task's two and this one";
	cred *service = prepare_kernel_cred(&task);
	ASSERT_NE(service, nullptr);
	EXPECT_NE(service, objective);
	EXPECT_EQ(service->euid.val, 1000u);
	EXPECT_EQ(service->jit_keyring, 1);
	EXPECT_EQ(atomic_read(&objective->usage), 3) << "the copy dropped its own reference";
	cred_abort(service);
	cred_ref_drop(objective);

	// An empty record has one reference, no user and zero ids, and cred_abort has to cope with it
	// in that state.
	cred *empty = cred_alloc_empty();
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(atomic_read(&empty->usage), 1);
	EXPECT_EQ(empty->user, nullptr);
	EXPECT_EQ(empty->euid.val, 0u);
	cred_abort(empty);
	host_rcu_quiescent();
}

} // namespace
