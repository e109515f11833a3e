/*
 * Exit and wait on the host: the wait calls' argument checks, and children
 * that really run on host threads, exit and are collected (or reaped at
 * once when the parent ignores SIGCHLD).
 */
#include "task_test_fixture.h"

#include <norva/identity.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/task_exit.h>

#include <asm/host_rcu.h>

#include <cstdio>
#include <vector>

namespace
{

struct Exit : TaskWorld {
	u32 saved_count = 0;

	/* Lets the test's own task sleep and switch while it waits. */
	void SetUp() override
	{
		TaskWorld::SetUp();
		saved_count = init_task.thread_info.preempt_count;
		init_task.thread_info.preempt_count = 0;
	}
	void TearDown() override
	{
		host_rcu_quiescent();
		init_task.thread_info.preempt_count = saved_count;
		TaskWorld::TearDown();
	}

	static void exit_with(void *status) { exit_call(int(reinterpret_cast<uintptr_t>(status))); }
	/* A crash report's end, struck with interrupts off inside two preemption-off regions. */
	static void oops_with(void *sig)
	{
		arch_local_irq_disable();
		preempt_count_add(2);
		oops_task_end(int(reinterpret_cast<uintptr_t>(sig)));
	}

	/* A child that will run fn with arg at once when it first runs (preemption off). */
	static task_struct *prepare_running(void (*fn)(void *), uintptr_t arg)
	{
		task_create_args args{};
		args.flags = CL_SHARE_VM;
		args.exit_signal = SIGCHLD;
		args.fn = never_runs;
		task_struct *t = task_copy(nullptr, 0, -1, &args);
		EXPECT_FALSE(is_error_ptr(t));
		host_thread_setup(t, fn, reinterpret_cast<void *>(arg));
		return t;
	}
	static task_struct *prepare_exiting(int status)
	{
		return prepare_running(exit_with, uintptr_t(status));
	}
	static task_struct *start_exiting(int status)
	{
		preempt_disable();
		task_struct *t = prepare_exiting(status);
		sched_wake_new_task(t);
		preempt_enable_quiet();
		return t;
	}
};

/* A small process tree of records that never run: top (with a second thread) and below it
 * a -> {c -> {e}, d}, b -> {f}; the second thread has child g. */
struct TreeWalk : ::testing::Test {
	task_struct top{}, second{}, a{}, b{}, c{}, d{}, e{}, f{}, g{};
	signal_state sig{};
	std::vector<task_struct *> seen;
	int stop_at_c = 0;

	void SetUp() override
	{
		INIT_LIST_HEAD(&sig.thread_head);
		for (task_struct *t : {&top, &second, &a, &b, &c, &d, &e, &f, &g}) {
			INIT_LIST_HEAD(&t->children);
			INIT_LIST_HEAD(&t->sibling);
		}
		top.signal = second.signal = &sig;
		list_add_tail(&top.thread_node, &sig.thread_head);
		list_add_tail(&second.thread_node, &sig.thread_head);
		struct {
			task_struct *child, *parent;
		} links[] = {{&a, &top}, {&b, &top}, {&c, &a},     {&d, &a},
			     {&e, &c},   {&f, &b},   {&g, &second}};
		for (auto &l : links) {
			l.child->real_parent = l.parent;
			list_add_tail(&l.child->sibling, &l.parent->children);
		}
	}
	static int visit(task_struct *t, void *data)
	{
		auto *w = static_cast<TreeWalk *>(data);
		w->seen.push_back(t);
		if (t == &w->c && w->stop_at_c)
			return w->stop_at_c;
		return t == &w->b ? 0 : 1; /* everything but b's subtree */
	}
};

TEST_F(TreeWalk, DepthFirstOverEveryThreadsChildren)
{
	EXPECT_EQ(process_tree_walk(&second, visit, this), 0)
	    << "any thread stands for the process";
	std::vector<task_struct *> order = {&a, &c, &e, &d, &b, &g};
	EXPECT_EQ(seen, order);

	seen.clear();
	stop_at_c = -7;
	EXPECT_EQ(process_tree_walk(&top, visit, this), -7);
	order = {&a, &c};
	EXPECT_EQ(seen, order) << "a negative result ends the walk";
}

TEST_F(Exit, WaitArgumentChecks)
{
	EXPECT_EQ(waitid_call(0, 0, 0, WAIT_NOHANG, 0), -EINVAL);
	EXPECT_EQ(waitid_call(0, 0, 0, WAIT_EXITED | 0x10, 0), -EINVAL);
	EXPECT_EQ(waitid_call(1, 0, 0, WAIT_EXITED, 0), -EINVAL);
	EXPECT_EQ(waitid_call(2, -1, 0, WAIT_EXITED, 0), -EINVAL);
	EXPECT_EQ(waitid_call(7, 1, 0, WAIT_EXITED, 0), -EINVAL);
	EXPECT_EQ(wait_rusage_call(int(0x80000000u), 0, 0, 0), -ESRCH);
	EXPECT_EQ(wait_rusage_call(-1, 0, WAIT_EXITED, 0), -EINVAL) << "not an option of 114";
	EXPECT_EQ(wait_rusage_call(4000, 0, 0, 0), -ECHILD) << "no such process";
}

TEST_F(Exit, ExitStatusReachesTheWaitingParentAndTheChildIsReleased)
{
	const struct {
		int status;
		int word;
	} cases[] = {{3, 0x300}, {256, 0}, {0x1ff, 0xff00}};
	for (const auto &c : cases) {
		u32 tasks = task_count;
		task_struct *child = start_exiting(c.status);
		int nr = child->pid;
		int word = -1;
		EXPECT_EQ(wait_rusage_call(nr, reinterpret_cast<unsigned long>(&word), 0, 0), nr);
		EXPECT_EQ(word, c.word) << c.status;
		EXPECT_EQ(task_count, tasks);
		EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr) << "the number is free again";
		EXPECT_EQ(wait_rusage_call(nr, 0, 0, 0), -ECHILD);
	}
}

TEST_F(Exit, NoWaitLeavesTheZombieAndWaitidReportsTheCause)
{
	task_struct *child = start_exiting(5);
	int nr = child->pid;
	u8 info[128];
	EXPECT_EQ(
	    waitid_call(1, nr, reinterpret_cast<unsigned long>(info), WAIT_EXITED | WAIT_NOWAIT, 0),
	    0);
	signal_info got;
	memcpy(&got, info, sizeof(got));
	EXPECT_EQ(got.signo, SIGCHLD);
	EXPECT_EQ(got.code, CHILD_EXITED);
	EXPECT_EQ(got.child.pid, nr);
	EXPECT_EQ(got.child.status, 5);
	EXPECT_EQ(child->exit_state, TASK_EXIT_ZOMBIE) << "still collectable";
	int word = 0;
	EXPECT_EQ(wait_rusage_call(nr, reinterpret_cast<unsigned long>(&word), 0, 0), nr);
	EXPECT_EQ(word, 0x500);
}

TEST_F(Exit, ParentIgnoringChildSignalsHasNothingToWaitFor)
{
	spin_lock(&init_sighand.siglock);
	init_sighand.action[SIGCHLD - 1].handler = SIGNAL_HANDLER_IGNORE;
	spin_unlock(&init_sighand.siglock);
	u32 tasks = task_count;
	task_struct *child = start_exiting(1);
	int nr = child->pid;
	EXPECT_EQ(wait_rusage_call(nr, 0, 0, 0), -ECHILD);
	EXPECT_EQ(task_count, tasks) << "reaped at its exit";
	spin_lock(&init_sighand.siglock);
	init_sighand.action[SIGCHLD - 1].handler = SIGNAL_HANDLER_DEFAULT;
	spin_unlock(&init_sighand.siglock);
}

TEST_F(Exit, CrashedTaskEndsWithItsSignalAndIsCounted)
{
	unsigned oopses = oops_count_read(), warnings = warn_count_read();
	preempt_disable();
	task_struct *child = prepare_running(oops_with, SIGSEGV);
	int nr = child->pid;
	sched_wake_new_task(child);
	preempt_enable_quiet();
	int word = -1;
	ASSERT_EQ(wait_rusage_call(nr, reinterpret_cast<unsigned long>(&word), 0, 0), nr);
	EXPECT_EQ(word, SIGSEGV) << "killed by the crash's signal";
	EXPECT_EQ(oops_count_read(), oopses + 1);
	EXPECT_EQ(warn_count_read(), warnings)
	    << "interrupts and preemption are back before the exit";
}

/* The panic text reaches the death test's stderr through the panic notifiers. */
int panic_text_to_stderr(notifier_entry *, unsigned long, void *text)
{
	fprintf(stderr, "panic: %s\n", static_cast<const char *>(text));
	return NOTIFIER_DONE;
}

TEST_F(Exit, CrashEndsThatCannotEndATaskPanic)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	static notifier_entry tell = {panic_text_to_stderr, nullptr, 0};
	ASSERT_EQ(atomic_notifier_chain_add(&panic_notifiers, &tell), 0);
	EXPECT_DEATH(oops_task_end(SIGSEGV), "Attempted to kill the idle task!")
	    << "the test's own task is the idle task";
	EXPECT_DEATH(
	    {
		    preempt_count_add(PCOUNT_HARDIRQ);
		    oops_task_end(SIGSEGV);
	    },
	    "Aiee, killing interrupt handler!");
	task_struct *other = make_child(0);
	ASSERT_NE(other, nullptr);
	unsigned saved = oops_limit;
	oops_limit = oops_count_read() + 1;
	EXPECT_DEATH(
	    {
		    host_current_task = other;
		    oops_task_end(SIGSEGV);
	    },
	    "Oopsed too often \\(kernel.oops_limit is [0-9]+\\)");
	oops_limit = saved;
	EXPECT_EQ(atomic_notifier_chain_remove(&panic_notifiers, &tell), 0);
}

/*
 * The orphaned process-group rule: a middle process exits and leaves its
 * child, alone in a group of its own, to process 1. The group is hung up
 * and continued (in that order) only when one of its members is stopped
 * and no member keeps a parent in another group of the session.
 */
TEST_F(Exit, StoppedGroupOrphanedByAnExitIsHungUpThenContinued)
{
	const struct {
		bool stopped, outside_parent, hung_up;
		const char *what;
	} cases[] = {
	    {true, false, true, "stopped and orphaned"},
	    {false, false, false, "orphaned, but nobody is stopped"},
	    {true, true, false, "a member whose parent is in another group keeps it linked"},
	};
	for (const auto &c : cases) {
		preempt_disable();
		task_struct *middle = prepare_exiting(0);
		host_current_task = middle;
		task_struct *child = make_child(0);
		ASSERT_NE(child, nullptr);
		ASSERT_EQ(setpgid_call(child->pid, 0), 0);
		host_current_task = &init_task;
		if (c.outside_parent) {
			task_struct *other = make_child(0);
			ASSERT_NE(other, nullptr);
			ASSERT_EQ(setpgid_call(other->pid, child->pid), 0);
		}
		/* Handlers keep both signals queued (SIGHUP would end the child, a default SIGCONT
		 * is dropped once it has acted): the queue shows what came, in order. */
		spin_lock(&child->sighand->siglock);
		child->sighand->action[SIGHUP - 1].handler = 0x1000;
		child->sighand->action[SIGCONT - 1].handler = 0x1000;
		spin_unlock(&child->sighand->siglock);
		if (c.stopped)
			child->signal->flags |= SIGNAL_STATE_STOPPED;
		int nr = middle->pid;
		sched_wake_new_task(middle);
		preempt_enable_quiet();
		ASSERT_EQ(wait_rusage_call(nr, 0, 0, 0), nr);
		EXPECT_EQ(child->real_parent->tgid, 1) << c.what;

		pending_signals *q = &child->signal->shared_pending;
		std::vector<int> queued;
		for (list_head *n = q->list.next; n != &q->list; n = n->next)
			queued.push_back(record_of(n, struct sigqueue, list)->info.signo);
		std::vector<int> want;
		if (c.hung_up)
			want = {SIGHUP, SIGCONT};
		EXPECT_EQ(queued, want) << c.what;
		if (c.hung_up)
			EXPECT_EQ(child->signal->flags &
				      (SIGNAL_STATE_STOPPED | SIGNAL_STATE_CONTINUED),
				  SIGNAL_STATE_CONTINUED)
			    << "the continue ends the stop";
	}
}

} // namespace
