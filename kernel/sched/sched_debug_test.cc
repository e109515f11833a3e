/* The per-task scheduler report into a sequence file. */
#include <norva/pid.h>
#include <norva/sched_classes.h>
#include <norva/seq_file.h>
#include <norva/signal.h>

#include <cstdio>
#include <string>

#include "sched_fixture.h"

namespace
{

using SchedReport = SchedFixture;

task_struct *shown;
pid_namespace *shown_ns;

int show_one(seq_file *m, void *)
{
	sched_task_state_show(shown, shown_ns, m);
	return 0;
}

void *start_one(seq_file *, loff_t *pos)
{
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *next_none(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void stop_none(seq_file *, void *) {}

constexpr seq_iterator_ops one_record = {start_one, stop_none, next_none, show_one};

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
	alignas(pid) static unsigned char storage[sizeof(pid) + 2 * sizeof(pid_number)];
	auto *p = reinterpret_cast<pid *>(storage);
	p->level = 1;
	p->numbers[0] = {100, &init_pid_ns};
	p->numbers[1] = {3, &child};
	pid *saved_pid = t->thread_pid;
	signal_state *saved_signal = t->signal;
	static signal_state sig;
	sig.nr_threads = 4;
	t->thread_pid = p;
	t->signal = &sig;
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
	shown_ns = nullptr;
	t->thread_pid = saved_pid;
	t->signal = saved_signal;
}

TEST_F(SchedReport, PerTaskFieldsByPolicy)
{
	task_struct *t = start(0);
	t->se.sum_exec_runtime = 1234567890;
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
	for (const char *absent : {"left_deadline", "left_vruntime", "right_vruntime", "spread"})
		EXPECT_NE(r.find(line(absent, "-1")), std::string::npos) << absent << "\n" << r;
	EXPECT_NE(r.find(line("h_nr_queued", "0")), std::string::npos) << r;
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

} // namespace
