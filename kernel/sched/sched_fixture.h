/*
 * The scheduler's host-test fixture: the boot task becomes the idle task;
 * test tasks are forked from it, either driven from the test's own stack
 * (start) or given a body on a host stack of their own (spawn), between
 * which the register switch is real. run_idle lets them run until nothing
 * is runnable, as the idle loop would.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include <asm/host_sched.h>
#include <asm/irqflags.h>
#include <norva/jiffies.h>
#include <norva/sched.h>

struct SchedFixture : ::testing::Test {
	alignas(64) static inline task_struct boot_task;
	alignas(64) static inline task_struct tasks[4];

	void SetUp() override
	{
		memset(&boot_task, 0, sizeof(boot_task));
		memset(tasks, 0, sizeof(tasks));
		memset(&sched_run_queue, 0, sizeof(sched_run_queue));
		host_threads_reset();
		host_sched_clock_ns = 1000000;
		host_current_task = &boot_task;
		host_process_timers_reset();
		host_task_process_init(&boot_task);
		sched_boot_init();
		boot_task.flags |= TASK_FLAG_IDLE; /* as the idle loop's entry marks it */
	}
	void TearDown() override
	{
		host_current_task = &boot_task;
		sched_started = 0;
		boot_task.thread_info.preempt_count = 0;
		host_msr = MSR_EE;
		host_threads_reset();
	}

	/* Forks task i from the current one and wakes it. */
	static task_struct *start(int i) { return start_task(&tasks[i], 100 + i); }

	static task_struct *start_task(task_struct *t, int pid)
	{
		t->pid = pid;
		host_task_process_init(t);
		/* What the copy of the parent's record carries. */
		t->base_prio = t->normal_priority = t->prio = PRIO_NICE_0;
		t->policy = POLICY_NORMAL;
		sched_set_load_weight(t, false);
		t->se.slice = SCHED_BASE_SLICE_NS;
		refcount_set(&t->usage, 1); /* the task's own reference */
		EXPECT_EQ(sched_fork_setup(0, t), 0);
		EXPECT_EQ(t->run_state, u32(TASK_NEW));
		EXPECT_EQ(t->thread_info.preempt_count, 2u);
		sched_wake_new_task(t);
		return t;
	}

	template <typename F>
	static void body_of(void *arg)
	{
		(*static_cast<F *>(arg))();
	}

	/* Forks task i with a body of its own; it runs once the idle task lets it. */
	template <typename F>
	static task_struct *spawn(int i, F *body)
	{
		return spawn_task(&tasks[i], 100 + i, body);
	}

	template <typename F>
	static task_struct *spawn_task(task_struct *t, int pid, F *body)
	{
		host_thread_setup(t, body_of<F>, body);
		return start_task(t, pid);
	}

	/* One step of the idle loop: runs the picked task, which then leaves the fork return. */
	static void idle_step()
	{
		ASSERT_EQ(host_current_task, &boot_task);
		schedule_from_idle();
		if (host_current_task != &boot_task)
			preempt_enable();
	}

	/* The idle loop until nothing is runnable (the idle task holds one count). */
	static void run_idle()
	{
		ASSERT_EQ(host_current_task, &boot_task);
		for (int guard = 0; resched_pending() && guard < 100000; guard++)
			schedule_from_idle();
		ASSERT_EQ(host_current_task, &boot_task);
	}
};
