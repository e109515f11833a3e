/*
 * The cgroups' CPU-time statistics on the host: a flush visits only the
 * updated part of the subtree, children before parents; totals climb to
 * every ancestor but the root; a state marked twice is flushed once; a
 * released cgroup leaves its time in its parent; and the charge kinds.
 */
#include "cgroup_internal.h"

#include <norva/sched.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace
{

struct CgroupStat : ::testing::Test {
	std::vector<cgroup *> made;

	void TearDown() override
	{
		for (auto c = made.rbegin(); c != made.rend(); ++c) {
			cgroup_stat_state_exit(&(*c)->self);
			free(*c);
		}
	}

	cgroup *make(cgroup *parent)
	{
		auto *c = static_cast<cgroup *>(calloc(1, sizeof(cgroup)));
		c->self.owner = c;
		c->self.parent = parent ? &parent->self : nullptr;
		EXPECT_EQ(cgroup_stat_state_init(&c->self), 0);
		made.push_back(c);
		return c;
	}

	/* The flush list of r's subtree, as the flush would walk it. */
	std::vector<cgroup *> flush_list(cgroup *r)
	{
		std::vector<cgroup *> out;
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_stat_cpu_lock);
		for (cgroup_controller_state *s = cgroup_stat_flush_list_build(&r->self, 0); s;
		     s = s->flush_next)
			out.push_back(s->owner);
		spin_unlock_irqrestore(&cgroup_stat_cpu_lock, irq);
		return out;
	}
};

TEST_F(CgroupStat, FlushListHasUpdatedStatesChildrenFirstAndRootLast)
{
	cgroup *root = make(nullptr);
	cgroup *a = make(root);
	cgroup *b = make(a), *c = make(a), *idle = make(a);
	cgroup *d = make(b), *e = make(b), *f = make(d);
	for (cgroup *x : {f, c, e, d, a})
		cgroup_stat_updated(&x->self, 0);
	cgroup_stat_updated(&f->self, 0);    /* a second mark before the flush */
	cgroup_stat_updated(&idle->self, 1); /* another CPU: ignored here */

	std::vector<cgroup *> list = flush_list(a);
	ASSERT_EQ(list.size(), 6u); /* a, b, c, d, e, f once each; idle not at all */
	EXPECT_EQ(list.back(), a);
	std::map<cgroup *, size_t> at;
	for (size_t i = 0; i < list.size(); i++)
		EXPECT_TRUE(at.emplace(list[i], i).second);
	EXPECT_FALSE(at.count(idle));
	for (cgroup *x : list)
		for (cgroup *p = cgroup_parent(x); p && p != root; p = cgroup_parent(p))
			EXPECT_LT(at[x], at[p]);
	/* The subtree is off the tree; the root stays on it, without a. */
	for (cgroup *x : list) {
		cgroup_stat_cpu *sc = x->self.stat_cpu;
		EXPECT_EQ(sc->updated_children, &x->self);
		EXPECT_EQ(sc->updated_next, nullptr);
	}
	EXPECT_EQ(root->self.stat_cpu->updated_next, &root->self);
	EXPECT_EQ(root->self.stat_cpu->updated_children, &root->self);
	EXPECT_TRUE(flush_list(a).empty());
}

TEST_F(CgroupStat, SiblingStaysOnTheTreeWhenOneSubtreeIsFlushed)
{
	cgroup *root = make(nullptr);
	cgroup *a = make(root);
	cgroup *b = make(a), *c = make(a);
	cgroup_stat_updated(&b->self, 0);
	cgroup_stat_updated(&c->self, 0);
	EXPECT_EQ(flush_list(b), std::vector<cgroup *>{b});
	EXPECT_EQ(flush_list(a), (std::vector<cgroup *>{c, a}));
}

TEST_F(CgroupStat, TotalsClimbToEveryAncestorButTheRoot)
{
	cgroup *root = make(nullptr);
	cgroup *a = make(root);
	cgroup *b = make(a), *c = make(a);
	cgroup *d = make(b);
	cgroup_account_exec_time(d, 1000);
	cgroup_account_exec_time(c, 300);
	cgroup_account_exec_time(a, 20);
	cgroup_account_exec_time(root, 5);

	cgroup_stat_flush(&b->self); /* b's subtree first: d then b */
	EXPECT_EQ(d->stat_total.sum_exec_runtime, 1000u);
	EXPECT_EQ(b->stat_total.sum_exec_runtime, 1000u);
	cgroup_stat_flush(&a->self);
	EXPECT_EQ(a->stat_total.sum_exec_runtime, 1320u);
	EXPECT_EQ(c->stat_total.sum_exec_runtime, 300u);
	EXPECT_EQ(root->stat_total.sum_exec_runtime, 0u);

	cgroup_account_exec_time(d, 7);
	cgroup_stat_flush(&a->self);
	cgroup_stat_flush(&a->self); /* nothing new: unchanged */
	EXPECT_EQ(a->stat_total.sum_exec_runtime, 1327u);
	EXPECT_EQ(b->stat_total.sum_exec_runtime, 1007u);
	EXPECT_EQ(b->stat_times->subtree.sum_exec_runtime, 1007u);
	EXPECT_EQ(a->stat_times->subtree.sum_exec_runtime, 1327u);
}

TEST_F(CgroupStat, ReleasedCgroupLeavesItsTimeInItsParent)
{
	cgroup *root = make(nullptr);
	cgroup *a = make(root);
	auto *gone = static_cast<cgroup *>(calloc(1, sizeof(cgroup)));
	gone->self.owner = gone;
	gone->self.parent = &a->self;
	ASSERT_EQ(cgroup_stat_state_init(&gone->self), 0);
	cgroup_account_exec_time(gone, 400);
	cgroup_account_cputime_kind(gone, TIME_USER, 300);
	cgroup_stat_state_exit(&gone->self);
	EXPECT_EQ(gone->self.stat_cpu, nullptr);
	EXPECT_EQ(gone->stat_times, nullptr);
	free(gone);
	cgroup_stat_flush(&a->self);
	EXPECT_EQ(a->stat_total.sum_exec_runtime, 400u);
	EXPECT_EQ(a->stat_total.user, 300u);
}

TEST_F(CgroupStat, ChargeKinds)
{
	cgroup *root = make(nullptr);
	cgroup *a = make(root);
	cgroup *b = make(a);
	struct {
		int kind;
		u64 system, user, nice;
	} rows[] = {
	    {TIME_USER, 0, 1, 0},    {TIME_NICE, 0, 1, 1},  {TIME_SYSTEM, 1, 0, 0},
	    {TIME_SOFTIRQ, 1, 0, 0}, {TIME_IRQ, 1, 0, 0},   {TIME_IDLE, 0, 0, 0},
	    {TIME_IOWAIT, 0, 0, 0},  {TIME_STEAL, 0, 0, 0},
	};
	cgroup_cpu_times want = {};
	for (auto &r : rows) {
		cgroup_account_cputime_kind(b, r.kind, 10);
		want.system += 10 * r.system;
		want.user += 10 * r.user;
		want.nice += 10 * r.nice;
		cgroup_stat_flush(&a->self);
		EXPECT_EQ(a->stat_total.system, want.system) << r.kind;
		EXPECT_EQ(a->stat_total.user, want.user) << r.kind;
		EXPECT_EQ(a->stat_total.nice, want.nice) << r.kind;
		EXPECT_EQ(a->stat_total.sum_exec_runtime, 0u);
	}
	cgroup_account_cputime_kind(nullptr, TIME_USER, 10); /* no cgroup yet: ignored */
	cgroup_account_exec_time(nullptr, 10);
}

} // namespace
