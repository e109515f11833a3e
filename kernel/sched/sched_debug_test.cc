/* The per-task scheduler report into a sequence file. */
#include <norva/pid.h>
#include <norva/sched_classes.h>
#include <norva/seq_file.h>
#include <norva/signal.h>

#include <cstdio>
#include <string>

#include "sched_fixture.h"
#include "../time/fake_clocks.h"

namespace
{

using SchedReport = SchedFixture;

// Runs the scheduler's text reports and checks the wording and column layout of what they print.
// Reports written to a sequence file go through a one-record iterator into a string; the task
// dumps go to the kernel log and are read back through printk_capture. The record's show callback
// takes its task and reader namespace from the two globals below, so they must be set before a
// read. Tasks come from the scheduler fixture, whose start wakes them without running them, and
// tests then plant field values by hand to get predictable lines.
task_struct *shown;
pid_namespace *shown_ns;

int show_one(seq_file *m, void *)
{
	sched_task_state_show(shown, shown_ns, m);
	return 0;
}

void *start_one(seq_file *, loff_t *pos)
{
	// Only position 0 yields a record; next_none moves the position to 1 and ends the walk, so the
	// report is printed once.
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *next_none(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void stop_none(seq_file *, void *) {}

// The slots are filled by position: start, stop, next, show.
constexpr seq_iterator_ops one_record = {start_one, stop_none, next_none, show_one};

// Returns a copy, so a later call reusing the static buffer leaves earlier reports intact. A
// failed read records a failure and gives an empty string, on which the caller's searches for
// expected text fail too.
std::string report_of(task_struct *t)
{
	static char buf[4096];
	shown = t;
	ssize_t n = seq_file_read_all(&one_record, nullptr, buf, sizeof(buf));
	EXPECT_GT(n, 0);
	return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST_F(SchedReport, HeaderNamesThePidTheReaderSeesAndTheThreadCount)
{
	task_struct *t = start(0);
	pid_namespace child = {};
	child.level = 1;
	child.parent = &init_pid_ns;
	pid_namespace stranger = {};
	stranger.level = 1;
	stranger.parent = &init_pid_ns;
	// Raw storage leaves room behind the struct for the numbers of both levels, 0 and 1.
	alignas(pid) static unsigned char storage[sizeof(pid) + 2 * sizeof(pid_number)];
	auto *p = reinterpret_cast<pid *>(storage);
	p->level = 1;
	p->numbers[0] = {100, &init_pid_ns};
	p->numbers[1] = {3, &child};
	// The planted pid points at the local namespace child, so the task gets its own pid and signal
	// records back before the test returns.
	pid *saved_pid = t->thread_pid;
	signal_state *saved_signal = t->signal;
	static signal_state sig;
	sig.nr_threads = 4;
	t->thread_pid = p;
	t->signal = &sig;
	// The reader's namespace picks the number: none given or the initial one shows 100, child
	// shows 3. The stranger sits at level 1 like child but is another namespace, so a matching
	// level is not enough and 0 is shown.
	struct {
		pid_namespace *ns;
		const char *head;
	} cases[] = {
	    {nullptr, " (100, #threads: 4)\n"},
	    {&init_pid_ns, " (100, #threads: 4)\n"},
	    {&child, " (3, #threads: 4)\n"},
	    {&stranger, " (0, #threads: 4)\n"},
	};
	for (auto &c : cases) {
		shown_ns = c.ns;
		std::string r = report_of(t);
		EXPECT_EQ(r.find(std::string(t->comm) + c.head), 0u) << r;
	}
	// Other tests read the report with no namespace set and expect the initial number.
	shown_ns = nullptr;
	t->thread_pid = saved_pid;
	t->signal = saved_signal;
}

TEST_F(SchedReport, PerTaskFieldsByPolicy)
{
	task_struct *t = start(0);
	// Nanoseconds are printed as milliseconds with six decimals: 1234567890 becomes 1234.567890.
	t->se.sum_exec_runtime = 1234567890;
	// The report adds voluntary and involuntary switches: 3 + 4 = 7.
	t->nvcsw = 3;
	t->nivcsw = 4;
	std::string r = report_of(t);
	EXPECT_EQ(r.find(std::string(t->comm) + " (100, #threads: 1)\n"), 0u) << r;
	EXPECT_NE(r.find("se.sum_exec_runtime                          :          1234.567890\n"),
		  std::string::npos)
	    << r;
	EXPECT_NE(r.find("nr_switches                                  :                    7\n"),
		  std::string::npos)
	    << r;
	EXPECT_NE(r.find("se.slice"), std::string::npos) << "normal policy: its slice";
	EXPECT_EQ(r.find("dl.runtime"), std::string::npos);
	EXPECT_NE(r.find("clock-delta"), std::string::npos);
	// Real-time priority 5 becomes the internal prio 99 - 5 = 94, and the slice line goes away
	// with the fair policy.
	ASSERT_EQ(sched_policy_set_nocheck(t, POLICY_FIFO, 5), 0);
	r = report_of(t);
	EXPECT_EQ(r.find("se.slice"), std::string::npos) << "none for a real-time task";
	EXPECT_NE(r.find("prio                                         :                   94\n"),
		  std::string::npos)
	    << r;
}

int show_fair(seq_file *m, void *)
{
	sched_print_cfs_rq(m, 0, &sched_run_queue.fair_queue);
	return 0;
}

constexpr seq_iterator_ops fair_record = {start_one, stop_none, next_none, show_fair};

std::string fair_section()
{
	static char buf[4096];
	ssize_t n = seq_file_read_all(&fair_record, nullptr, buf, sizeof(buf));
	EXPECT_GT(n, 0);
	return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Builds a whole report line, name padded to 30 columns. The closing newline makes the value match
// exactly: "2" does not match a line ending in "25".
std::string line(const char *name, const std::string &value)
{
	char head[64];
	snprintf(head, sizeof(head), "  .%-30s: ", name);
	return head + value + "\n";
}

TEST_F(SchedReport, FairSectionWithAndWithoutQueuedEntities)
{
	std::string r = fair_section();
	EXPECT_EQ(r.find("cfs_rq[0]:\n"), 0u) << r;
	// With no entity queued there is no leftmost or rightmost one to read, and -1 stands in for
	// each figure.
	for (const char *absent : {"left_deadline", "left_vruntime", "right_vruntime", "spread"})
		EXPECT_NE(r.find(line(absent, "-1")), std::string::npos) << absent << "\n" << r;
	EXPECT_NE(r.find(line("h_nr_queued", "0")), std::string::npos) << r;
	// The bit figure is the index of the magnitude's highest set bit: 5 is 0b101, giving 2, while
	// 0 has no set bit and gives -1.
	EXPECT_NE(r.find(line("sum_w_vruntime", "0 (-1 bits)")), std::string::npos) << r;

	start(0);
	start(1);
	cfs_rq *q = &sched_run_queue.fair_queue;
	ASSERT_EQ(q->h_nr_queued, 2u);
	q->sum_w_vruntime = -5; /* magnitude 0b101: three significant bits */
	q->removed.util_avg = 7;
	r = fair_section();
	EXPECT_NE(r.find(line("h_nr_queued", "2")), std::string::npos) << r;
	EXPECT_NE(r.find(line("sum_w_vruntime", "-5 (2 bits)")), std::string::npos) << r;
	EXPECT_NE(r.find(line("removed.util_avg", "7")), std::string::npos) << r;
	EXPECT_EQ(r.find(line("left_deadline", "-1")), std::string::npos) << r;
	EXPECT_EQ(r.find(line("right_vruntime", "-1")), std::string::npos) << r;
	q->sum_w_vruntime = 0;
	q->removed.util_avg = 0;
}

/* Three threads on the task list, each given a stack reference so that its print is not skipped. */
struct TaskDump : SchedFixture {
	list_head saved_tasks;
	alignas(16) static inline unsigned char stacks[3][64];
	task_struct *t[3];

	void SetUp() override
	{
		SchedFixture::SetUp();
		boot_clocks(); /* the dump reads the monotonic clock */
		// Copying the head by value is enough, since the emptied head is relinked without touching
		// its former neighbours.
		saved_tasks = init_task.tasks;
		INIT_LIST_HEAD(&init_task.tasks);
		const char *names[3] = {"alpha", "beta", "gamma"};
		for (int i = 0; i < 3; i++) {
			t[i] = start(i);
			strcpy(t[i]->comm, names[i]);
			t[i]->stack = stacks[i];
			refcount_set(&t[i]->stack_refs, 2);
			list_add_tail(&t[i]->tasks, &init_task.tasks);
		}
	}
	void TearDown() override
	{
		for (task_struct *x : t)
			x->run_state = TASK_RUNNING;
		// The next SetUp zeroes the tasks, so the global list must not stay linked through them.
		init_task.tasks = saved_tasks;
		SchedFixture::TearDown();
	}

	/* The dump line of the task named name. */
	static std::string line_of(const std::string &text, const char *name)
	{
		// The spaces on both sides keep the search to the table's rows; "task:alpha" has a colon
		// before the name and does not match.
		size_t at = text.find(std::string(" ") + name + " ");
		if (at == std::string::npos)
			return {};
		size_t begin = text.rfind('\n', at);
		begin = begin == std::string::npos ? 0 : begin + 1;
		// On a last line without a newline the length runs past the end, and substr cuts it there.
		return text.substr(begin, text.find('\n', at) - begin);
	}
};

// Beta's idle state is a composite: asking for TASK_UNINTERRUPTIBLE must leave it out, while
// asking for TASK_NOLOAD finds it.
TEST_F(TaskDump, TasksInAStateSkipTheIdleComposite)
{
	t[0]->run_state = TASK_UNINTERRUPTIBLE;
	t[1]->run_state = TASK_IDLE;
	t[2]->run_state = TASK_INTERRUPTIBLE;
	struct {
		u32 mask;
		bool shown[3];
	} cases[] = {
	    {TASK_UNINTERRUPTIBLE, {true, false, false}},
	    {TASK_INTERRUPTIBLE, {false, false, true}},
	    {TASK_NOLOAD, {false, true, false}},
	};
	const char *heads[3] = {"task:alpha           state:D", "task:beta            state:I",
				"task:gamma           state:S"};
	for (auto &c : cases) {
		printk_capture cap;
		sched_show_tasks_in_state(c.mask);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(cap.contains(heads[i]), c.shown[i]) << c.mask << " " << i << "\n"
								      << cap.text();
		EXPECT_FALSE(cap.contains("Sched Debug Version")) << "only the full walk dumps";
	}
	printk_capture cap;
	// A mask of 0 means no filter: all three tasks are shown, followed by the whole-CPU dump.
	sched_show_tasks_in_state(0);
	for (const char *head : heads)
		EXPECT_TRUE(cap.contains(head)) << head;
	EXPECT_TRUE(cap.contains(" pid:100   tgid:")) << cap.text();
	EXPECT_TRUE(cap.contains("Call Trace:")) << "each task's stack follows";
	EXPECT_TRUE(cap.contains("Sched Debug Version: v0.11, ")) << "then the whole-CPU dump";
	// Alpha is still in the state asked for, so only the missing stack reference can hide it. The
	// capture is cleared first because the full walk already printed its line.
	refcount_set(&t[0]->stack_refs, 0);
	cap.clear();
	sched_show_tasks_in_state(TASK_UNINTERRUPTIBLE);
	EXPECT_FALSE(cap.contains("task:alpha")) << "a task without its stack is skipped";
}

TEST_F(TaskDump, WholeCpuDumpListsEveryThread)
{
	// Only the state field changes; gamma is not dequeued, so nr_running is still 3 below.
	t[2]->run_state = TASK_INTERRUPTIBLE; /* as if asleep: still listed */
	u64 saved_vruntime = t[1]->se.vruntime;
	// Writing the field directly leaves the queue's weighted sums as they were, so beta lies a
	// full second past the average and is marked N, not eligible, while alpha stays E.
	t[1]->se.vruntime += 1000000000; /* far ahead of the queue's average */
	t[0]->se.slice_custom = 1;
	t[0]->nvcsw = 5;
	t[0]->nivcsw = 6;
	printk_capture cap;
	sched_state_dump();
	std::string text = cap.text();
	t[1]->se.vruntime = saved_vruntime;
	t[0]->se.slice_custom = 0;
	for (const char *head : {"ktime", "sched_clk", "cpu_clk"}) {
		char want[64];
		snprintf(want, sizeof(want), "\n%-40s: ", head);
		EXPECT_NE(text.find(want), std::string::npos) << head << "\n" << text;
	}
	char want[96];
	snprintf(want, sizeof(want), "  .%-40s: 0.700000\n", "sysctl_sched_base_slice");
	EXPECT_NE(text.find(std::string("sysctl_sched\n") + want), std::string::npos) << text;
	// The expected text runs on into "cpu#0", which also checks that the tunables come before the
	// processor's section.
	snprintf(want, sizeof(want), "  .%-40s: 0 (none)\n\ncpu#0\n",
		 "sysctl_sched_tunable_scaling");
	EXPECT_NE(text.find(want), std::string::npos) << text;
	for (const char *section : {"cfs_rq[0]:\n", "rt_rq[0]:\n", "dl_rq[0]:\n"})
		EXPECT_NE(text.find(section), std::string::npos) << section;
	EXPECT_NE(text.find(line("nr_running", "3")), std::string::npos) << text;
	EXPECT_NE(text.find("runnable tasks:\n S            task   PID     weight"),
		  std::string::npos);

	std::string a = line_of(text, "alpha"), b = line_of(text, "beta"),
		    g = line_of(text, "gamma");
	// Found at position 0, so these are the row's first columns: state, name, PID and the nice-0
	// weight of 1024.
	snprintf(want, sizeof(want), " %c %15s %5d %10ld ", 'R', "alpha", 100, 1024l);
	EXPECT_EQ(a.find(want), 0u) << a;
	// Alpha's state letter is R, so a lone S in its row can only be the custom-slice mark.
	EXPECT_NE(a.find(" S "), std::string::npos) << "a custom slice: " << a;
	// The switches column is 5 + 6 = 11, next to prio 120 for nice 0.
	EXPECT_NE(a.find("        11     120 "), std::string::npos) << "switches and prio: " << a;
	EXPECT_NE(a.find("   E   "), std::string::npos) << a;
	EXPECT_NE(b.find("   N   "), std::string::npos) << "ahead of the average: " << b;
	EXPECT_EQ(g.find(" S           gamma"), 0u) << "a sleeping thread's letter: " << g;
	EXPECT_NE(g.find("        0.000000         0.000000         0.000000"), std::string::npos)
	    << g;
}

} // namespace
