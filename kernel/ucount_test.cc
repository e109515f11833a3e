/* Per-user counts: one record per (namespace, uid) and limits at every level. */
#include <norva/ucount.h>

#include <asm/host_rcu.h>

#include <gtest/gtest.h>

namespace
{

constexpr int kind_pid_namespaces = 1;

TEST(Ucount, OneRecordPerNamespaceAndUid)
{
	ucounts *a = ucounts_alloc(&init_user_ns, {1000});
	ucounts *b = ucounts_alloc(&init_user_ns, {1000});
	ucounts *c = ucounts_alloc(&init_user_ns, {1001});
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	ucounts_put(a);
	ucounts_put(b);
	ucounts_put(c);
	host_rcu_quiescent();
	ucounts *again = ucounts_alloc(&init_user_ns, {1000});
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(atomic_read(&again->ucount[0]), 0) << "a fresh record after the last put";
	ucounts_put(again);
	host_rcu_quiescent();
}

TEST(Ucount, FullParentLevelLeavesEveryLevelUnchanged)
{
	int saved_max = init_user_ns.ucount_max[kind_pid_namespaces];
	init_user_ns.ucount_max[kind_pid_namespaces] = 1;
	ucounts *creator = ucounts_alloc(&init_user_ns, {1000});
	ASSERT_NE(creator, nullptr);
	user_namespace child = init_user_ns;
	child.parent = &init_user_ns;
	child.level = 1;
	child.owner = {1000};
	child.ucounts_link = creator;
	child.ucount_max[kind_pid_namespaces] = 10;

	ucounts *first = inc_ucount(&child, {0}, kind_pid_namespaces);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(atomic_read(&first->ucount[kind_pid_namespaces]), 1);
	EXPECT_EQ(atomic_read(&creator->ucount[kind_pid_namespaces]), 1);

	EXPECT_EQ(inc_ucount(&child, {0}, kind_pid_namespaces), nullptr) << "the parent is full";
	EXPECT_EQ(atomic_read(&first->ucount[kind_pid_namespaces]), 1);
	EXPECT_EQ(atomic_read(&creator->ucount[kind_pid_namespaces]), 1);
	EXPECT_EQ(rcuref_read(&first->count), 1u) << "the failed call kept no reference";

	dec_ucount(first, kind_pid_namespaces);
	EXPECT_EQ(atomic_read(&creator->ucount[kind_pid_namespaces]), 0);
	ucounts_put(creator);
	host_rcu_quiescent();
	init_user_ns.ucount_max[kind_pid_namespaces] = saved_max;
}

} // namespace
