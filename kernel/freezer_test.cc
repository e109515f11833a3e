/*
 * The freezer over scheduler-driven host tasks with the fake clocks: a
 * freezable sleeper frozen where it sleeps and given its state back, a
 * task that never comes to a freeze point under a short time-out, a
 * wake-up event that aborts the freeze, and kernel threads that did or
 * did not ask to be frozen.
 */
#include <gtest/gtest.h>

#include <norva/freezer.h>
#include <norva/kthread.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/signal.h>

#include "time/hrtimer_fixture.h"

namespace
{

struct Freezer : HrtimerFixture {
	list_head saved_tasks;
	alignas(64) static inline signal_state sigs[4];
	static inline sighand hands[4];
	unsigned saved_timeout;

	void SetUp() override
	{
		HrtimerFixture::SetUp();
		saved_tasks = init_task.tasks;
		INIT_LIST_HEAD(&init_task.tasks);
		saved_timeout = freeze_timeout_ms;
	}
	/* Whatever still sleeps is let go, so that its host thread ends (while its body lives). */
	static void let_go()
	{
		for (task_struct &t : tasks) {
			t.flags |= TASK_FLAG_NO_FREEZE;
			if (t.run_state & (TASK_NORMAL | TASK_FROZEN))
				(void)sched_wake_up_state(&t, TASK_NORMAL | TASK_FROZEN);
		}
		run_idle();
	}
	void TearDown() override
	{
		init_task.tasks = saved_tasks;
		freeze_timeout_ms = saved_timeout;
		HrtimerFixture::TearDown();
	}

	/* Task i as a process of its own on the task list. */
	static void make_process(task_struct *t, int i, u32 flags)
	{
		memset(static_cast<void *>(&sigs[i]), 0, sizeof(sigs[i]));
		INIT_LIST_HEAD(&sigs[i].thread_head);
		INIT_LIST_HEAD(&sigs[i].shared_pending.list);
		INIT_LIST_HEAD(&t->thread_node);
		list_add_tail(&t->thread_node, &sigs[i].thread_head);
		t->signal = &sigs[i];
		refcount_set(&hands[i].count, 1);
		spin_lock_init(&hands[i].siglock);
		t->sighand = &hands[i];
		INIT_LIST_HEAD(&t->pending.list);
		t->group_leader = t;
		t->flags |= flags;
		list_add_tail(&t->tasks, &init_task.tasks);
	}

	/* The idle loop and the clock until done is set (or the bound). */
	static void run_until(const bool &done, unsigned max_ms)
	{
		for (unsigned i = 0; i < max_ms && !done; i++) {
			run_idle();
			run_ms(1);
		}
		run_idle();
	}
};

/* Sleeps in the given state once; counts its wake-ups. */
struct sleeper {
	u32 state;
	int woken = 0;
	void operator()()
	{
		store_once(get_current()->run_state, state);
		schedule();
		woken++;
	}
};

TEST_F(Freezer, AFreezableSleeperIsFrozenInPlaceAndGetsItsStateBack)
{
	sleeper s{TASK_INTERRUPTIBLE | TASK_FREEZABLE};
	task_struct *t = spawn(0, &s);
	make_process(t, 0, 0);
	run_idle();
	ASSERT_EQ(t->run_state, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE));

	int err = 1;
	u32 frozen_state = 0, saved = 0, thawed_state = 0;
	bool done = false;
	auto suspender = [&] {
		err = freezer_freeze_user();
		frozen_state = t->run_state;
		saved = t->saved_run_state;
		if (!err)
			freezer_thaw_all();
		thawed_state = t->run_state;
		done = true;
	};
	printk_capture cap;
	spawn(3, &suspender);
	run_until(done, 100);
	ASSERT_TRUE(done);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(frozen_state, u32(TASK_FROZEN));
	EXPECT_EQ(saved, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
	EXPECT_EQ(thawed_state, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
	EXPECT_EQ(s.woken, 0) << "frozen and thawed without a wake-up";
	EXPECT_TRUE(cap.contains("Freezing user space processes completed (elapsed 0.0"));
	EXPECT_TRUE(cap.contains("Restarting tasks: Done"));
	EXPECT_FALSE(cap.contains("WARNING")) << cap.text();
	EXPECT_FALSE(static_key_count_get(&freezer_switch.key));
	EXPECT_FALSE(tasks[3].flags & TASK_FLAG_SUSPENDING);

	/* A wake-up that arrives while frozen in place waits for the thaw. */
	freeze_user_requested = true;
	(void)static_key_slow_inc(&freezer_switch.key);
	EXPECT_FALSE(freezer_ask_task(t));
	EXPECT_EQ(t->run_state, u32(TASK_FROZEN));
	EXPECT_EQ(sched_wake_up_state(t, TASK_NORMAL), 1);
	run_idle();
	EXPECT_EQ(s.woken, 0);
	freeze_user_requested = false;
	static_key_slow_dec(&freezer_switch.key);
	freezer_thaw_task(t);
	run_idle();
	EXPECT_EQ(s.woken, 1);
	let_go();
}

/* A user task asleep uninterruptibly (not freezable) never reaches a freeze point. */
TEST_F(Freezer, ATaskThatNeverReturnsFailsTheFreezeAfterTheTimeOut)
{
	freeze_timeout_ms = 30;
	sleeper stuck{TASK_UNINTERRUPTIBLE};
	sleeper s{TASK_INTERRUPTIBLE | TASK_FREEZABLE};
	task_struct *a = spawn(0, &stuck);
	task_struct *b = spawn(1, &s);
	make_process(a, 0, 0);
	make_process(b, 1, 0);
	run_idle();

	int err = 1;
	bool done = false;
	u64 start = jiffies;
	auto suspender = [&] {
		err = freezer_freeze_user();
		done = true;
	};
	printk_capture cap;
	spawn(3, &suspender);
	run_until(done, 1000);
	ASSERT_TRUE(done);
	EXPECT_EQ(err, -EBUSY);
	EXPECT_GE(jiffies - start, 30u * HZ / 1000);
	EXPECT_TRUE(cap.contains("Freezing user space processes failed after 0.0"));
	EXPECT_TRUE(cap.contains("(1 tasks refusing to freeze, wq_busy=0):"));
	EXPECT_TRUE(cap.contains("Restarting tasks: Done")) << "a failed freeze thaws";
	EXPECT_EQ(b->run_state, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
	EXPECT_EQ(a->run_state, u32(TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(s.woken + stuck.woken, 0);
	EXPECT_FALSE(static_key_count_get(&freezer_switch.key));
	let_go();
}

TEST_F(Freezer, AWakeupEventAbortsTheFreezeAndThawsEverything)
{
	sleeper stuck{TASK_UNINTERRUPTIBLE};
	sleeper s{TASK_INTERRUPTIBLE | TASK_FREEZABLE};
	task_struct *a = spawn(0, &stuck);
	task_struct *b = spawn(1, &s);
	make_process(a, 0, 0);
	make_process(b, 1, 0);
	run_idle();

	int err = 1;
	bool done = false;
	auto suspender = [&] {
		err = freezer_freeze_user();
		done = true;
	};
	printk_capture cap;
	spawn(3, &suspender);
	run_idle();
	run_ms(2);
	ASSERT_FALSE(done);
	EXPECT_EQ(b->run_state, u32(TASK_FROZEN));
	pm_system_wakeup();
	run_until(done, 100);
	ASSERT_TRUE(done);
	EXPECT_EQ(err, -EBUSY);
	EXPECT_TRUE(cap.contains("Freezing user space processes aborted after"));
	EXPECT_TRUE(cap.contains("(1 tasks refusing to freeze, wq_busy=0):"));
	EXPECT_FALSE(cap.contains("task:")) << "an abort lists no tasks";
	EXPECT_EQ(b->run_state, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE)) << "thawed";
	pm_wakeup_clear_irqs(0);
	let_go();
}

/* Loops at the kernel thread freeze point until told to stop; counts frozen passes. */
struct kthread_body {
	bool freezable;
	bool stop = false;
	int frozen = 0;
	int passes = 0;
	void operator()()
	{
		if (freezable)
			(void)set_freezable();
		while (!stop) {
			store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
			schedule();
			passes++;
			bool was_frozen = false;
			(void)kthread_should_stop_freezable(&was_frozen);
			frozen += was_frozen;
		}
	}
};

TEST_F(Freezer, OnlyKernelThreadsThatAskedAreFrozen)
{
	kthread_body plain{false}, freezable{true};
	task_struct *p = spawn(0, &plain);
	task_struct *f = spawn(1, &freezable);
	make_process(p, 0, TASK_FLAG_KERNEL_THREAD | TASK_FLAG_NO_FREEZE);
	make_process(f, 1, TASK_FLAG_KERNEL_THREAD | TASK_FLAG_NO_FREEZE);
	run_idle();

	int user_err = 1, kthread_err = 1;
	u32 user_step_state = 0, plain_state = 0, freezable_state = 0;
	bool done = false;
	auto suspender = [&] {
		user_err = freezer_freeze_user();
		user_step_state = f->run_state;
		kthread_err = freezer_freeze_kthreads();
		plain_state = p->run_state;
		freezable_state = f->run_state;
		freezer_thaw_all();
		done = true;
	};
	printk_capture cap;
	spawn(3, &suspender);
	run_until(done, 200);
	ASSERT_TRUE(done);
	EXPECT_EQ(user_err, 0);
	EXPECT_EQ(kthread_err, 0);
	EXPECT_EQ(user_step_state, u32(TASK_INTERRUPTIBLE)) << "user step leaves kernel threads";
	EXPECT_EQ(plain_state, u32(TASK_INTERRUPTIBLE));
	EXPECT_EQ(freezable_state, u32(TASK_FROZEN));
	EXPECT_EQ(plain.passes, 0) << "never woken";
	EXPECT_TRUE(cap.contains("Freezing remaining freezable tasks completed"));
	run_idle();
	EXPECT_EQ(freezable.frozen, 1) << "thawed from the refrigerator";
	plain.stop = freezable.stop = true;
	let_go();
}

} // namespace
