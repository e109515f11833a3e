/*
 * Load averages at the global fold, driven by jiffies directly, and the
 * task state letters of the task print.
 */
#include <norva/jiffies.h>
#include <norva/sched_classes.h>

#include "sched_fixture.h"

namespace
{

// Starts each test with zero averages and the next global fold a full window ahead, so tests reach
// a fold by setting jiffies relative to load_avg_due.
struct LoadAverage : SchedFixture {
	unsigned long saved_jiffies;
	void SetUp() override
	{
		SchedFixture::SetUp();
		saved_jiffies = jiffies;
		load_avg_tasks = 0;
		for (auto &v : load_avg_values)
			v = 0;
		load_avg_due = jiffies + LOAD_AVG_WINDOW;
	}
	void TearDown() override
	{
		jiffies = saved_jiffies;
		SchedFixture::TearDown();
	}
};

TEST_F(LoadAverage, DecaysByEachFactorPerWindow)
{
	constexpr unsigned long start = 2048 * 4;
	for (auto &v : load_avg_values)
		v = start;
	const unsigned long exp[3] = {1884, 2014, 2037};
	jiffies = load_avg_due + 9;
	sched_calc_global_load();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(load_avg_values[i], start) << "waits 10 jiffies after the window";
	jiffies = jiffies + 1;
	sched_calc_global_load();
	// With no active task decay() truncates: 8192 becomes 7536, 8056 and 8148.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(load_avg_values[i], start * exp[i] / 2048) << i;
	unsigned long once[3] = {load_avg_values[0], load_avg_values[1], load_avg_values[2]};
	// The first fold moved load_avg_due on by a window, so this call returns early at the same
	// jiffies.
	sched_calc_global_load();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(load_avg_values[i], once[i]) << "at most once a window";
}

TEST_F(LoadAverage, RisesTowardsTheActiveCount)
{
	load_avg_tasks = 1;
	jiffies = load_avg_due + 10;
	sched_calc_global_load();
	// From zero, one active task brings the 1-minute value to 2048 - 1884 = 164.
	EXPECT_EQ(load_avg_values[0], (2048ul * (2048 - 1884) + 2047) / 2048) << "rounded up";
	unsigned long loads[3];
	sched_get_load_average(loads, 0, 5);
	EXPECT_EQ(loads[0], load_avg_values[0] << 5);
}

TEST_F(LoadAverage, MissedWindowsAppliedInOneStep)
{
	constexpr unsigned long start = 2048 * 8;
	for (auto &v : load_avg_values)
		v = start;
	unsigned long due = load_avg_due;
	/* Three windows late: one ordinary step, then two at once with the squared factor. */
	jiffies = due + 10 + 2 * LOAD_AVG_WINDOW;
	// The ordinary step moves the due time on one window, which leaves n = 1 + 1 = 2 for the
	// second step. The 1-minute value goes from 16384 to 15072, then to 15072 * 1733 / 2048 =
	// 12753.
	sched_calc_global_load();
	const unsigned long exp[3] = {1884, 2014, 2037};
	for (int i = 0; i < 3; i++) {
		unsigned long one = start * exp[i] / 2048;
		unsigned long sq = load_avg_power(exp[i], 2);
		EXPECT_EQ(sq, (exp[i] * exp[i] + 1024) / 2048);
		EXPECT_EQ(load_avg_values[i], one * sq / 2048) << i;
	}
	EXPECT_EQ(load_avg_due, due + 3 * LOAD_AVG_WINDOW);
}

TEST_F(LoadAverage, TickFoldsTheActiveCountOncePerWindow)
{
	run_queue *rq = &sched_run_queue;
	rq->load_fold_active = 0;
	rq->nr_running = 2;
	rq->nr_uninterruptible = 1;
	rq->load_fold_due = jiffies;
	load_avg_tick_fold(rq);
	EXPECT_EQ(load_avg_tasks, 3);
	// A second fold now would lower the count to 1, the uninterruptible task, so an unchanged 3
	// shows the early return.
	rq->nr_running = 0;
	load_avg_tick_fold(rq);
	EXPECT_EQ(load_avg_tasks, 3) << "the next fold waits a window";
	rq->nr_uninterruptible = 0;
}

TEST_F(LoadAverage, TicklessIdleFoldsTheSleepersAway)
{
	run_queue *rq = &sched_run_queue;
	rq->load_fold_active = 0;
	rq->nr_running = 1;
	rq->load_fold_due = jiffies;
	load_avg_tick_fold(rq);
	ASSERT_EQ(load_avg_tasks, 1);
	for (auto &v : load_avg_values)
		v = 2048;   /* one task for long */
	rq->nr_running = 0; /* it sleeps and the tick stops */
	// Must come before jiffies moves: ahead of load_avg_due the change of -1 goes into the slot
	// that the next global fold drains, afterwards into the other one.
	sched_nohz_idle_enter();
	jiffies = load_avg_due + 10 + 2 * LOAD_AVG_WINDOW; /* three windows without a tick */
	sched_calc_global_load();
	EXPECT_EQ(load_avg_tasks, 0) << "the idle slot was folded in";
	for (int i = 0; i < 3; i++)
		EXPECT_LT(load_avg_values[i], 2048ul) << "decays while idle " << i;

	// During the first 10 jiffies after the due time the global fold is still waiting, so leaving
	// idle then skips to the next window. From 10 on the run queue's due time stays at
	// load_avg_due, and its next tick folds at once.
	struct {
		unsigned long after_due;
		unsigned long fold_due; /* relative to load_avg_due */
	} exits[] = {{0, LOAD_AVG_WINDOW}, {9, LOAD_AVG_WINDOW}, {10, 0}};
	for (auto &e : exits) {
		jiffies = load_avg_due + e.after_due;
		load_avg_idle_exit();
		EXPECT_EQ(rq->load_fold_due, load_avg_due + e.fold_due) << e.after_due;
	}
	rq->load_fold_due = 0;
}

// The two exit rows keep TASK_RUNNING, which alone gives R, so X and Z show that exit_state takes
// precedence.
TEST(TaskStateLetter, OfEachState)
{
	struct {
		u32 state;
		int exit_state;
		char letter;
	} cases[] = {
	    {TASK_RUNNING, 0, 'R'},
	    {TASK_INTERRUPTIBLE, 0, 'S'},
	    {TASK_UNINTERRUPTIBLE, 0, 'D'},
	    {TASK_STOPPED, 0, 'T'},
	    {TASK_TRACED, 0, 't'},
	    {TASK_RUNNING, TASK_EXIT_DEAD, 'X'},
	    {TASK_RUNNING, TASK_EXIT_ZOMBIE, 'Z'},
	    {TASK_PARKED, 0, 'P'},
	    {TASK_IDLE, 0, 'I'},
	    {TASK_RTLOCK_WAIT, 0, 'D'},
	    {TASK_FROZEN, 0, 'D'},
	    {TASK_KILLABLE, 0, 'D'},
	};
	alignas(64) static task_struct t;
	for (auto &c : cases) {
		t.run_state = c.state;
		t.exit_state = c.exit_state;
		EXPECT_EQ(sched_task_state_letter(&t), c.letter) << c.state << "/" << c.exit_state;
	}
}

} // namespace
