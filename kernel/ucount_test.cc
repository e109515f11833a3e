/* Per-user counts: one record per (namespace, uid) and limits at every level. */
#include <norva/errno.h>
#include <norva/sysctl.h>
#include <norva/ucount.h>

#include <cstring>
#include <string>

#include <asm/host_rcu.h>

#include <gtest/gtest.h>

namespace
{

// Position of "max_pid_namespaces" among the setting names, counted from 0.
constexpr int kind_pid_namespaces = 1;

TEST(Ucount, OneRecordPerNamespaceAndUid)
{
	ucounts *a = ucounts_alloc(&init_user_ns, {1000});
	ucounts *b = ucounts_alloc(&init_user_ns, {1000});
	ucounts *c = ucounts_alloc(&init_user_ns, {1001});
	ASSERT_NE(a, nullptr);
	// Both calls return the same record, yet each took a reference, so a and b are put separately.
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	ucounts_put(a);
	ucounts_put(b);
	ucounts_put(c);
	// The last put only queues the free through call_rcu(); this lets the queued frees finish
	// before the next lookup.
	host_rcu_quiescent();
	ucounts *again = ucounts_alloc(&init_user_ns, {1000});
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(atomic_read(&again->ucount[0]), 0) << "a fresh record after the last put";
	ucounts_put(again);
	host_rcu_quiescent();
}

TEST(Ucount, FullParentLevelLeavesEveryLevelUnchanged)
{
	// init_user_ns is shared by all the tests, so its maximum is put back at the end.
	int saved_max = init_user_ns.ucount_max[kind_pid_namespaces];
	init_user_ns.ucount_max[kind_pid_namespaces] = 1;
	ucounts *creator = ucounts_alloc(&init_user_ns, {1000});
	ASSERT_NE(creator, nullptr);
	// The child lives on the stack and its records point to it, so they must all be released
	// before the test returns.
	user_namespace child = init_user_ns;
	child.parent = &init_user_ns;
	child.level = 1;
	child.owner = {1000};
	// Links the levels: a charge in the child goes on to the record of user 1000 in the initial
	// namespace, whose maximum is now 1.
	child.ucounts_link = creator;
	child.ucount_max[kind_pid_namespaces] = 10;

	ucounts *first = inc_ucount(&child, {0}, kind_pid_namespaces);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(atomic_read(&first->ucount[kind_pid_namespaces]), 1);
	EXPECT_EQ(atomic_read(&creator->ucount[kind_pid_namespaces]), 1);

	// The child's count goes from 1 to 2, within its 10; the creator is already at 1 of 1, so the
	// child's step is taken back.
	EXPECT_EQ(inc_ucount(&child, {0}, kind_pid_namespaces), nullptr) << "the parent is full";
	EXPECT_EQ(atomic_read(&first->ucount[kind_pid_namespaces]), 1);
	EXPECT_EQ(atomic_read(&creator->ucount[kind_pid_namespaces]), 1);
	EXPECT_EQ(rcuref_read(&first->count), 1u) << "the failed call kept no reference";

	// Drops the reference from inc_ucount() as well, so first needs no put of its own; creator
	// still has the one from ucounts_alloc().
	dec_ucount(first, kind_pid_namespaces);
	EXPECT_EQ(atomic_read(&creator->ucount[kind_pid_namespaces]), 0);
	ucounts_put(creator);
	host_rcu_quiescent();
	init_user_ns.ucount_max[kind_pid_namespaces] = saved_max;
}

TEST(Ucount, ResourceCountsHoldAtEveryLevelOrChangeNothing)
{
	constexpr int kind = UCOUNT_RLIMIT_SIGPENDING;
	ucounts *creator = ucounts_alloc(&init_user_ns, {1000});
	ASSERT_NE(creator, nullptr);
	user_namespace child = init_user_ns;
	child.parent = &init_user_ns;
	child.level = 1;
	child.ucounts_link = creator;
	child.rlimit_max[kind] = 1; /* bounds the creator's level */
	ucounts *first = ucounts_alloc(&child, {0});
	ASSERT_NE(first, nullptr);
	// The baseline for the reference checks: a charge that leaves 0 adds one, and a return to 0
	// removes it.
	unsigned refs = rcuref_read(&first->count);

	ASSERT_EQ(ucounts_rlimit_get(creator, kind, false), 1);
	// first goes from 0 to 1 and takes a reference, then creator would reach 2 against a bound of
	// 1, so both steps are undone.
	EXPECT_EQ(ucounts_rlimit_get(first, kind, false), 0) << "the creator's level is full";
	EXPECT_EQ(atomic_read(&first->rlimit[kind]), 0);
	EXPECT_EQ(atomic_read(&creator->rlimit[kind]), 1);
	EXPECT_EQ(rcuref_read(&first->count), refs) << "the undone level gave its reference back";
	// first stands at 0 and creator at 1, which equals its bound and so is not over.
	EXPECT_FALSE(ucounts_rlimit_over(first, kind, 1));

	// Override ignores the child's maximum of 1, so creator may rise to 2.
	EXPECT_EQ(ucounts_rlimit_get(first, kind, true), 1) << "override: only the top bound";
	EXPECT_EQ(rcuref_read(&first->count), refs + 1) << "leaving 0 takes a reference";
	EXPECT_EQ(atomic_read(&creator->rlimit[kind]), 2);
	struct {
		unsigned long limit;
		// With a limit of 0, first is already over at 1. With ~0ul the first level passes, and
		// creator's 2 exceeds the child's maximum of 1.
		bool over;
	} cases[] = {{0, true}, {~0ul, true} /* the creator's level is past 1 */};
	for (auto &c : cases)
		EXPECT_EQ(ucounts_rlimit_over(first, kind, c.limit), c.over) << c.limit;
	// Raising the bound to 2 makes creator's count of 2 fit, though no counter has changed.
	child.rlimit_max[kind] = 2;
	EXPECT_FALSE(ucounts_rlimit_over(first, kind, ~0ul));

	ucounts_rlimit_put(first, kind);
	EXPECT_EQ(rcuref_read(&first->count), refs);
	EXPECT_EQ(atomic_read(&creator->rlimit[kind]), 1);
	// Brings creator to 0 and returns the reference its first charge took; the final put below
	// returns the one from ucounts_alloc().
	ucounts_rlimit_put(creator, kind);
	EXPECT_EQ(atomic_read(&creator->rlimit[kind]), 0);
	ucounts_put(first);
	ucounts_put(creator);
	host_rcu_quiescent();
}

/* Writes text through the setting's handler: its result. */
int write_setting(const sysctl_table_entry *e, const char *text)
{
	// The handler takes a writable buffer, hence the copy. The text must fit in 31 characters and
	// its terminator.
	char buf[32];
	strcpy(buf, text);
	size_t len = strlen(buf);
	s64 pos = 0;
	return e->proc_handler(e, 1, buf, &len, &pos);
}

TEST(Ucount, TheMaximaAreSettingsUnderUser)
{
	int saved[UCOUNT_KINDS];
	memcpy(saved, init_user_ns.ucount_max, sizeof(saved));
	ASSERT_EQ(user_ns_sysctls_register(&init_user_ns), 0);
	// The first, a middle and the last kind, so that a name out of step with its counter shows up.
	const struct {
		const char *path;
		int kind;
	} cases[] = {{"user/max_user_namespaces", 0},
		     {"user/max_time_namespaces", 7},
		     {"user/max_binfmt_misc_interpreters", 10}};
	for (const auto &c : cases) {
		const sysctl_table_entry *e = sysctl_entry_find(c.path);
		ASSERT_NE(e, nullptr) << c.path;
		EXPECT_EQ(e->data, &init_user_ns.ucount_max[c.kind]) << c.path;
		EXPECT_EQ(e->mode, 0644);
		EXPECT_EQ(write_setting(e, "5"), 0);
		EXPECT_EQ(init_user_ns.ucount_max[c.kind], 5);
		EXPECT_EQ(write_setting(e, "-1"), -EINVAL) << "below the range";
		// 2147483648 is 2 to the power of 31, one more than a signed 32-bit int can hold.
		EXPECT_EQ(write_setting(e, "2147483648"), -EINVAL) << "above the range";
		// Both refused writes must leave the earlier 5 in place.
		EXPECT_EQ(init_user_ns.ucount_max[c.kind], 5);
	}
	/* The command line reaches them too. */
	do_sysctl_args("sysctl.user.max_pid_namespaces=9");
	EXPECT_EQ(init_user_ns.ucount_max[kind_pid_namespaces], 9);

	/* Another namespace has a set of its own, which this caller's lookups do not reach. */
	user_namespace other{};
	ASSERT_EQ(user_ns_sysctls_register(&other), 0);
	EXPECT_NE(other.settings_set, init_user_ns.settings_set);
	const sysctl_table_entry *mine = sysctl_entry_find("user/max_user_namespaces");
	ASSERT_NE(mine, nullptr);
	// Both namespaces now have an entry of this name; the data pointer shows which one the lookup
	// chose.
	EXPECT_EQ(mine->data, &init_user_ns.ucount_max[0]);
	user_ns_sysctls_unregister(&other);
	// Removing the other namespace's set must not take this one's entries along.
	EXPECT_NE(sysctl_entry_find("user/max_user_namespaces"), nullptr);
	user_ns_sysctls_unregister(&init_user_ns);
	EXPECT_EQ(sysctl_entry_find("user/max_user_namespaces"), nullptr);
	// Unregistering clears the pointer, which is what makes a repeated call harmless.
	EXPECT_EQ(init_user_ns.settings, nullptr);
	memcpy(init_user_ns.ucount_max, saved, sizeof(saved));
}

} // namespace
