/*
 * Identity, session and priority calls on the host, acting as children
 * that are made but never run (their credentials edited in place).
 */
#include "task_test_fixture.h"

#include <norva/identity.h>
#include <norva/ucount.h>
#include <norva/uid_cache.h>

namespace
{

struct Identity : TaskWorld {
	task_struct *child = nullptr;
	void SetUp() override
	{
		TaskWorld::SetUp();
		child = make_child(0);
		ASSERT_NE(child, nullptr);
	}
	/* Runs as the child, an unprivileged user with distinct ids. */
	void act_as_user(u32 real, u32 effective, u32 saved)
	{
		auto *c = const_cast<cred *>(child->real_cred);
		c->uid = kuid_t{real};
		c->euid = c->fsuid = kuid_t{effective};
		c->suid = kuid_t{saved};
		c->cap_effective = c->cap_permitted = 0;
		host_current_task = child;
	}
};

TEST_F(Identity, UnprivilegedSetuidToTheSavedId)
{
	act_as_user(1000, 1000, 2000);
	EXPECT_EQ(setuid_call(2000), 0);
	EXPECT_EQ(current_cred()->uid.val, 1000u) << "the real id stays";
	EXPECT_EQ(current_cred()->euid.val, 2000u);
	EXPECT_EQ(current_cred()->fsuid.val, 2000u);
	EXPECT_EQ(setuid_call(3000), -EPERM);
	EXPECT_EQ(setresuid_call(3000, u32(-1), u32(-1)), -EPERM);
}

TEST_F(Identity, NothingToChangeAllocatesNothing)
{
	act_as_user(1000, 1000, 2000);
	const cred *before = current_cred();
	EXPECT_EQ(setresuid_call(u32(-1), u32(-1), u32(-1)), 0);
	EXPECT_EQ(setresuid_call(1000, 1000, 2000), 0);
	EXPECT_EQ(current_cred(), before);
	u32 r, e, s;
	EXPECT_EQ(getresuid_call(reinterpret_cast<unsigned long>(&r),
				 reinterpret_cast<unsigned long>(&e),
				 reinterpret_cast<unsigned long>(&s)),
		  0);
	EXPECT_EQ(r, 1000u);
	EXPECT_EQ(s, 2000u);
}

TEST_F(Identity, SetFsuidAlwaysReturnsThePreviousId)
{
	act_as_user(1000, 1000, 2000);
	EXPECT_EQ(setfsuid_call(4242), 1000) << "refused";
	EXPECT_EQ(current_cred()->fsuid.val, 1000u);
	EXPECT_EQ(setfsuid_call(2000), 1000) << "allowed: the saved id";
	EXPECT_EQ(current_cred()->fsuid.val, 2000u);
	EXPECT_EQ(setfsuid_call(u32(-1)), 2000);
}

TEST_F(Identity, ProcessGroupAndSessionRules)
{
	/* The parent moves its child while it has not executed. */
	EXPECT_EQ(setpgid_call(child->pid, 0), 0);
	EXPECT_EQ(getpgid_call(child->pid), child->pid);
	child->flags &= ~0x40u; /* as after an exec */
	EXPECT_EQ(setpgid_call(child->pid, 0), -EACCES);
	EXPECT_EQ(setpgid_call(child->pid, -1), -EINVAL);
	EXPECT_EQ(setpgid_call(30000, 0), -ESRCH);

	/* Leading its own group, the child may not start a session. */
	host_current_task = child;
	EXPECT_EQ(setsid_call(), -EPERM);
	host_current_task = &init_task;

	/* A process that is not a group leader starts one; then it leads a session. */
	task_struct *other = make_child(0);
	ASSERT_NE(other, nullptr);
	host_current_task = other;
	EXPECT_EQ(setsid_call(), other->pid);
	EXPECT_EQ(getsid_call(0), other->pid);
	EXPECT_EQ(getpgrp_call(), other->pid);
	EXPECT_EQ(setpgid_call(0, 0), -EPERM) << "a session leader cannot move";
	host_current_task = &init_task;
}

TEST_F(Identity, UserIdChangesMoveTheCapabilities)
{
	host_current_task = child;
	const capability_set full = current_cred()->cap_permitted;
	ASSERT_NE(full, 0u);
	/* The effective id alone: the effective set goes and comes back from the permitted one. */
	ASSERT_EQ(setresuid_call(u32(-1), 1000, u32(-1)), 0);
	EXPECT_EQ(current_cred()->cap_effective, 0u);
	EXPECT_EQ(current_cred()->cap_permitted, full);
	ASSERT_EQ(setresuid_call(u32(-1), 0, u32(-1)), 0);
	EXPECT_EQ(current_cred()->cap_effective, full);
	/* The file-system id takes the file capabilities with it. */
	EXPECT_EQ(setfsuid_call(1000), 0);
	EXPECT_EQ(current_cred()->cap_effective, full & ~CAP_FS_SET);
	EXPECT_EQ(setfsuid_call(0), 1000);
	EXPECT_EQ(current_cred()->cap_effective, full);
	/* Every root id gone: nothing is left, not even the right to come back. */
	ASSERT_EQ(setuid_call(1000), 0);
	EXPECT_EQ(current_cred()->cap_permitted, 0u);
	EXPECT_EQ(current_cred()->cap_effective, 0u);
	EXPECT_EQ(setuid_call(0), -EPERM);
}

TEST_F(Identity, PriorityIsReportedAsTwentyMinusNice)
{
	EXPECT_EQ(setpriority_call(0, child->pid, 19), 0);
	EXPECT_EQ(getpriority_call(0, child->pid), 1);
	EXPECT_EQ(setpriority_call(0, child->pid, -20), 0);
	EXPECT_EQ(getpriority_call(0, child->pid), 40);
	EXPECT_EQ(setpriority_call(0, child->pid, 100), 0);
	EXPECT_EQ(nice_of_prio(child->base_prio), 19) << "clamped";
	EXPECT_EQ(getpriority_call(0, 30000), -ESRCH);
	EXPECT_EQ(setpriority_call(3, 0, 0), -EINVAL);
}

} // namespace

namespace
{

TEST_F(Identity, ANewRealUserIsChargedToItsRecord)
{
	host_current_task = child;
	EXPECT_EQ(current_cred()->user, &uid_entry_root);
	EXPECT_EQ(uid_entry_find(kuid_t{4321}), nullptr);
	/* The effective id stays 0, so the caller stays privileged. */
	ASSERT_EQ(setreuid_call(4321, u32(-1)), 0);
	uid_entry *u = current_cred()->user;
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->uid.val, 4321u);
	uid_entry *found = uid_entry_find(kuid_t{4321});
	EXPECT_EQ(found, u) << "one record per user";
	uid_entry_put(found);
	/* The task's process count moved to the new user's per-user counts. */
	ucounts *uc = current_cred()->ucounts_ref;
	ASSERT_NE(uc, nullptr);
	EXPECT_EQ(uc->uid.val, 4321u);
	EXPECT_EQ(atomic_read(&uc->rlimit[UCOUNT_RLIMIT_NPROC]), 1);
	/* Changing only the effective id keeps the real user's record. */
	ASSERT_EQ(setreuid_call(u32(-1), 0), 0);
	EXPECT_EQ(current_cred()->user, u);
	ASSERT_EQ(setreuid_call(0, u32(-1)), 0);
	EXPECT_EQ(current_cred()->user, &uid_entry_root);
	EXPECT_EQ(current_cred()->ucounts_ref, init_cred.ucounts_ref);
}

TEST_F(Identity, AUserOverItsProcessLimitMayNotFork)
{
	host_current_task = child;
	auto saved = child->signal->rlim[RLIMIT_NPROC];
	child->signal->rlim[RLIMIT_NPROC].cur = 1;
	/* The user already runs one other process: with this one it is over the limit. */
	ucounts *other = ucounts_alloc(&init_user_ns, kuid_t{4322});
	ASSERT_NE(other, nullptr);
	(void)ucounts_rlimit_add(other, UCOUNT_RLIMIT_NPROC, 1);
	ASSERT_EQ(setreuid_call(4323, u32(-1)), 0);
	EXPECT_FALSE(child->flags & TASK_FLAG_NPROC_EXCEEDED) << "a user of no other process";
	ASSERT_EQ(setreuid_call(0, u32(-1)), 0);
	(void)ucounts_rlimit_add(other, UCOUNT_RLIMIT_NPROC, 1);
	ASSERT_EQ(setreuid_call(4322, u32(-1)), 0);
	EXPECT_TRUE(child->flags & TASK_FLAG_NPROC_EXCEEDED) << "two others, limit 1";
	(void)ucounts_rlimit_sub(other, UCOUNT_RLIMIT_NPROC, 2);
	ucounts_put(other);
	ASSERT_EQ(setreuid_call(0, u32(-1)), 0);
	EXPECT_FALSE(child->flags & TASK_FLAG_NPROC_EXCEEDED) << "root is never over";
	child->signal->rlim[RLIMIT_NPROC] = saved;
}

} // namespace
