/*
 * Reclaim's decisions that the booted system cannot steer: the scan
 * balance, the swappiness in force, and the out-of-memory killer's
 * badness and choice over a small fake process list.
 */
#include "../lib/test_errno.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include <norva/mm_area.h>
#include <norva/oom.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/vmscan.h>

namespace
{

reclaim_request request(u16 flags, int priority, unsigned long anon_cost = 0,
			unsigned long file_cost = 0)
{
	reclaim_request rr = {};
	rr.flags = flags;
	rr.priority = s8(priority);
	rr.anon_cost = anon_cost;
	rr.file_cost = file_cost;
	return rr;
}

TEST(ScanBalance, TypeByRequestAndSwap)
{
	struct row {
		u16 flags;
		int priority, swappiness;
		bool swap_left, tiny;
		scan_balance_kind want;
	} rows[] = {
	    /* Swappiness 0 is file only, except at priority 0 with swappiness set. */
	    {RR_MAY_SWAP, 12, 0, true, false, SCAN_FRACT},
	    {RR_MAY_SWAP, 0, 0, true, false, SCAN_FRACT},
	    {RR_MAY_SWAP, 0, 60, true, false, SCAN_EQUAL},
	    /* Priority 0 with swappiness 0 still meets the tiny-file and cache-trim tests. */
	    {RR_MAY_SWAP, 0, 0, true, true, SCAN_ANON},
	    {RR_MAY_SWAP | RR_CACHE_TRIM, 0, 0, true, false, SCAN_FILE},
	    /* No swap, or a request that may not swap: file only. */
	    {RR_MAY_SWAP, 12, 60, false, false, SCAN_FILE},
	    {0, 12, 60, true, false, SCAN_FILE},
	    /* 201: anonymous only while swap remains, else nothing. */
	    {RR_MAY_SWAP, 12, 201, true, false, SCAN_ANON},
	    {RR_MAY_SWAP, 12, 201, false, false, SCAN_NOTHING},
	};
	for (const row &r : rows) {
		reclaim_request rr = request(r.flags, r.priority);
		rr.file_is_tiny = r.tiny ? 0x80 : 0;
		unsigned long a, f;
		EXPECT_EQ(reclaim_balance_kind(&rr, r.swappiness, r.swap_left, &a, &f), r.want)
		    << "flags " << r.flags << " priority " << r.priority << " swappiness "
		    << r.swappiness;
	}
}

TEST(ScanBalance, SharesFollowCosts)
{
	unsigned long a, f;
	/* Swappiness 0 gives anonymous memory no share at all. */
	reclaim_request rr = request(RR_MAY_SWAP, 12, 10, 10);
	ASSERT_EQ(reclaim_balance_kind(&rr, 0, true, &a, &f), SCAN_FRACT);
	EXPECT_EQ(a, 0u);
	EXPECT_GT(f, 0u);
	/* Equal costs at 100: equal shares; a costlier type gets the smaller one. */
	ASSERT_EQ(reclaim_balance_kind(&rr, 100, true, &a, &f), SCAN_FRACT);
	EXPECT_EQ(a, f);
	rr = request(RR_MAY_SWAP, 12, 1000, 10);
	ASSERT_EQ(reclaim_balance_kind(&rr, 100, true, &a, &f), SCAN_FRACT);
	EXPECT_LT(a, f);
}

TEST(Swappiness, FreeSlotsAndProactiveValue)
{
	int saved = vm_swappiness;
	vm_swappiness = 60;
	reclaim_request rr = request(RR_MAY_SWAP, 12);
	EXPECT_EQ(reclaim_swappiness_for(&rr, 31), 0);
	EXPECT_EQ(reclaim_swappiness_for(&rr, 32), 60);
	rr.flags = 0;
	EXPECT_EQ(reclaim_swappiness_for(&rr, 1000), 0);
	int max = 201;
	rr.flags = RR_PROACTIVE;
	rr.proactive_swappiness = &max;
	EXPECT_EQ(reclaim_swappiness_for(&rr, 0), 201);
	vm_swappiness = saved;
}

/* A fake process: one thread, its signal record and address space, on the task list. */
struct fake_process {
	std::unique_ptr<task_struct> task{new task_struct{}};
	std::unique_ptr<signal_state> sig{new signal_state{}};
	std::unique_ptr<mm_struct> mm{new mm_struct{}};

	fake_process(int pid, long anon_pages, int adj)
	{
		task_struct *t = task.get();
		t->pid = t->tgid = pid;
		t->group_leader = t;
		refcount_set(&t->usage, 100);
		t->signal = sig.get();
		INIT_LIST_HEAD(&sig->thread_head);
		sig->nr_threads = 1;
		sig->oom_score_adj = s16(adj);
		t->mm = mm.get();
		mm->rss[MM_ANONPAGES] = anon_pages;
		mm->users = 1;
		snprintf(t->comm, sizeof(t->comm), "fake%d", pid);
	}
};

struct OomChoice : ::testing::Test {
	list_head saved;
	std::vector<std::unique_ptr<fake_process>> procs;

	void SetUp() override
	{
		saved = init_task.tasks;
		INIT_LIST_HEAD(&init_task.tasks);
	}
	void TearDown() override { init_task.tasks = saved; }

	fake_process *add(int pid, long pages, int adj)
	{
		procs.push_back(std::make_unique<fake_process>(pid, pages, adj));
		list_add_tail(&procs.back()->task->tasks, &init_task.tasks);
		return procs.back().get();
	}

	task_struct *choose(unsigned long total = 22528)
	{
		oom_request req = {};
		req.order = 0;
		req.totalpages = total;
		oom_choose_victim(&req);
		return req.chosen;
	}
};

TEST_F(OomChoice, BadnessAddsTheAdjustmentInThousandths)
{
	fake_process *p = add(10, 500, 1000);
	EXPECT_EQ(oom_badness_points(p->task.get(), 22528), 500 + 22 * 1000);
	p->sig->oom_score_adj = -1000;
	EXPECT_EQ(oom_badness_points(p->task.get(), 22528), OOM_BADNESS_NEVER);
	p->sig->oom_score_adj = 0;
	p->mm->flags |= MM_FLAG_OOM_SKIP;
	EXPECT_EQ(oom_badness_points(p->task.get(), 22528), OOM_BADNESS_NEVER);
	/* Process 1 and kernel threads are never chosen. */
	fake_process *init = add(1, 9000, 0);
	EXPECT_EQ(oom_badness_points(init->task.get(), 22528), OOM_BADNESS_NEVER);
}

TEST_F(OomChoice, BiggestWinsTiesGoToTheLaterAndAdjustmentsMove)
{
	add(1, 9000, 0);
	add(20, 300, 0);
	fake_process *b = add(21, 300, 0);
	EXPECT_EQ(choose(), b->task.get());
	fake_process *small = add(22, 10, 1000);
	EXPECT_EQ(choose(), small->task.get());
	small->sig->oom_score_adj = -1000;
	EXPECT_EQ(choose(), b->task.get());
}

TEST_F(OomChoice, UnreapedVictimAbortsUntilSkipped)
{
	fake_process *big = add(30, 5000, 0);
	fake_process *victim = add(31, 100, 0);
	victim->sig->oom_mm = victim->mm.get();
	EXPECT_EQ(choose(), OOM_CHOSEN_ABORT);
	victim->mm->flags |= MM_FLAG_OOM_SKIP;
	EXPECT_EQ(choose(), big->task.get());
	victim->sig->oom_mm = nullptr;
}

TEST_F(OomChoice, NothingKillable)
{
	add(1, 100, 0);
	add(40, 100, -1000);
	EXPECT_EQ(choose(), nullptr);
}

} // namespace

namespace
{

TEST(OomKiller, SuspendedKillerReportsNoProgress)
{
	ASSERT_TRUE(oom_killer_suspend(10));
	oom_request req = {};
	req.gfp_mask = GFP_KERNEL;
	EXPECT_FALSE(oom_select_and_kill(&req));
	oom_killer_resume();
}

} // namespace
