/* The per-task scheduler report into a sequence file. */
#include <string>

#include <norva/sched_classes.h>
#include <norva/seq_file.h>

#include "sched_fixture.h"

namespace
{

using SchedReport = SchedFixture;

task_struct *shown;

int show_one(seq_file *m, void *)
{
	sched_task_state_show(shown, nullptr, m);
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

} // namespace
