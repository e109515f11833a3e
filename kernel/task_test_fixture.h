/*
 * The fixture of the task tests: a page allocator over host memory for the
 * kernel stacks and the start-up steps of tasks, credentials, pids and
 * signals, run once; the initial task is current, with preemption held off
 * so that the children made are never switched to.
 */
#pragma once

#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/pid.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>
#include <norva/timekeeping.h>
#include <norva/ucount.h>

#include <asm/current.h>
#include <asm/host_sched.h>
#include <asm/linear_map.h>
#include <asm/thread_info.h>

#include <gtest/gtest.h>

#include "../lib/test_page_memory.h"

#include <cstdlib>

struct TaskWorld : ::testing::Test {
	static constexpr unsigned long pages = 2048;

	static void SetUpTestSuite()
	{
		static bool booted;
		if (booted)
			return;
		booted = true;
		ASSERT_TRUE(test_page_memory_set_up(pages, 1024));
		host_current_task = &init_task;
		radix_tree_boot_init();
		timekeeping_init();
		sched_boot_init();
		cred_boot_init();
		pid_boot_init();
		fork_boot_init();
		proc_caches_boot_init();
		signals_boot_init();
		task_fs_cache_init();
		/* Process 1 is the namespace's reaper: a child that never runs takes the number. */
		init_task.thread_info.preempt_count++;
		ASSERT_NE(make_child(0), nullptr);
		init_task.thread_info.preempt_count--;
	}
	void SetUp() override
	{
		host_current_task = &init_task;
		thread_flags_clear(&init_task.thread_info, THREAD_SIGNAL_PENDING);
		init_task.thread_info.preempt_count++;
	}
	void TearDown() override
	{
		host_current_task = &init_task;
		init_task.thread_info.preempt_count--;
	}

	static int never_runs(void *) { return 0; }

	/* A child of the current task, made but not woken. */
	static task_struct *make_child(u64 flags, u32 options = 0)
	{
		task_create_args args{};
		args.flags = flags | CL_SHARE_VM;
		args.options = options;
		args.fn = never_runs;
		task_struct *t = task_copy(nullptr, 0, -1, &args);
		EXPECT_FALSE(is_error_ptr(t)) << ptr_error(t);
		return is_error_ptr(t) ? nullptr : t;
	}
	/* The current task drops to user 1000 without capabilities. */
	static void act_unprivileged()
	{
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		c->uid = c->euid = c->suid = c->fsuid = kuid_t{1000};
		c->cap_effective = c->cap_permitted = 0;
		ASSERT_EQ(cred_commit(c), 0);
	}
	/* A second thread of leader's process, made from the initial task's side. */
	static task_struct *make_thread_of(task_struct *leader)
	{
		host_current_task = leader;
		task_struct *t = make_child(CL_THREAD | CL_SHARE_SIGHAND);
		host_current_task = &init_task;
		return t;
	}
};
