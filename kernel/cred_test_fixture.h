/* The test fixture of the credential tests: a task of its own, acting with a copy of the initial
 * credentials. */
#pragma once

#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/sched.h>

#include <asm/current.h>
#include <asm/host_rcu.h>

#include <gtest/gtest.h>

struct Capability : ::testing::Test {
	task_struct task{};
	task_struct *saved = nullptr;
	void SetUp() override
	{
		static bool booted = false;
		if (!booted) {
			cred_boot_init();
			booted = true;
		}
		saved = host_current_task;
		task.real_cred = task.cred = get_cred(get_cred(&init_cred));
		task.pid = 7;
		host_current_task = &task;
	}
	void TearDown() override
	{
		host_current_task = saved;
		cred_put_many(task.cred, 2);
		host_rcu_quiescent();
	}
	/* Install sets on the running task through a committed copy. */
	void hold(capability_set effective, capability_set permitted, capability_set inheritable)
	{
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		c->cap_effective = effective;
		c->cap_permitted = permitted;
		c->cap_inheritable = inheritable;
		ASSERT_EQ(cred_commit(c), 0);
	}
};
