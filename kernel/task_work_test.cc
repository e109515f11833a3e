/* Task work order, requeueing from a callback, cancel and the close at exit. */
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/task_work.h>

#include <asm/current.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

// Pushes named entries onto a private task's list and reads the order in which they ran from a log
// string. The entry is the first member of named_work, so the callback can cast its pointer back
// to the owner, append the name and push a further entry if one is set. The fixture makes its task
// current during a test, because the run works on the current task, and restores the old one
// afterwards.
struct named_work {
	task_work_entry entry;
	char name;
	std::string *log;
	named_work *requeue;
};

void record(task_work_entry *e)
{
	auto *w = reinterpret_cast<named_work *>(e);
	*w->log += w->name;
	if (w->requeue)
		EXPECT_EQ(task_work_push(get_current(), &w->requeue->entry, TASK_WORK_NOTIFY_NONE),
			  0);
}

struct TaskWork : ::testing::Test {
	task_struct task{};
	task_struct *saved = nullptr;
	std::string log;
	void SetUp() override
	{
		saved = host_current_task;
		host_current_task = &task;
	}
	void TearDown() override { host_current_task = saved; }
	named_work make(char name) { return {{nullptr, record}, name, &log, nullptr}; }
};

TEST_F(TaskWork, NewestFirstAndRequeuedWorkRunsInTheSamePass)
{
	named_work a = make('a'), b = make('b'), c = make('c'), late = make('z');
	b.requeue = &late;
	for (named_work *w : {&a, &b, &c})
		ASSERT_EQ(task_work_push(&task, &w->entry, TASK_WORK_NOTIFY_NONE), 0);
	task_work_run_pending();
	// Pushing at the head gives c, b, a. The entry b pushes lands on the already emptied list, so
	// it waits for the next round of the same run and comes after a.
	EXPECT_EQ(log, "cbaz");
	EXPECT_EQ(task.task_works, nullptr);
}

TEST_F(TaskWork, CancelRemovesTheMatchingEntry)
{
	named_work a = make('a'), b = make('b');
	ASSERT_EQ(task_work_push(&task, &a.entry, TASK_WORK_NOTIFY_NONE), 0);
	ASSERT_EQ(task_work_push(&task, &b.entry, TASK_WORK_NOTIFY_RESUME), 0);
	EXPECT_TRUE(task_thread_flag(&task, THREAD_NOTIFY_RESUME));
	// a was pushed first and so sits behind b; cancelling it unlinks from the end of the list.
	EXPECT_EQ(task_work_cancel_matching(
		      &task,
		      [](task_work_entry *e, void *) {
			      return reinterpret_cast<named_work *>(e)->name == 'a';
		      },
		      nullptr),
		  &a.entry);
	EXPECT_EQ(task_work_cancel_by_func(&task, nullptr), nullptr);
	task_work_run_pending();
	EXPECT_EQ(log, "b");
}

TEST_F(TaskWork, ExitRunClosesTheList)
{
	named_work a = make('a'), b = make('b');
	ASSERT_EQ(task_work_push(&task, &a.entry, TASK_WORK_NOTIFY_NONE), 0);
	task.flags |= TASK_FLAG_EXITING;
	// After a has run, the list is empty and the exiting flag is set, so the same run closes it.
	task_work_run_pending();
	EXPECT_EQ(log, "a");
	EXPECT_EQ(task_work_push(&task, &b.entry, TASK_WORK_NOTIFY_NONE), -ESRCH);
	task_work_run_pending();
	EXPECT_EQ(log, "a");
}

TEST_F(TaskWork, FromNmiModeOnlyForTheCurrentTask)
{
	task_struct other{};
	named_work a = make('a');
	EXPECT_EQ(task_work_push(&other, &a.entry, TASK_WORK_NOTIFY_FROM_NMI), -EINVAL);
	EXPECT_EQ(other.task_works, nullptr);
}

TEST_F(TaskWork, PersonalityQueryChangesNothing)
{
	EXPECT_EQ(personality_call(0x20000), 0);
	// All ones only asks for the value and stores nothing.
	EXPECT_EQ(personality_call(0xffffffff), 0x20000);
	EXPECT_EQ(personality_call(0xffffffff), 0x20000);
	EXPECT_EQ(personality_call(0), 0x20000);
	EXPECT_EQ(task.personality, 0u);
}

} // namespace
