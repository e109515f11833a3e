/*
 * The control-group core on the host: membership sets are shared by
 * equal memberships, the populated state climbs only as far as it
 * changes, a child walk goes on past a removed child, and a frozen
 * task's count moves with it.
 */
#include "cgroup_internal.h"

#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/sched.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{

// Cgroups and task records are built by hand and hung under the default hierarchy's static root,
// so the core runs without a mount or a scheduled task. The root, the set table and the set count
// outlive a test. A test therefore holds cgroup_tree_mutex while it uses make(), move() and
// leave(), and takes its tasks out again before TearDown frees the cgroups; a surviving set would
// keep a dfl_cgroup pointer into freed memory.
struct CgroupCore : ::testing::Test {
	static void SetUpTestSuite()
	{
		// The core's state is global, so the static flag keeps start-up to one run per process
		// even if the suite is set up again, as with repeated runs.
		static bool started;
		if (!started)
			cgroup_early_init();
		started = true;
	}

	void TearDown() override
	{
		// Newest first, so a child is unlinked while its parent, whose children list it edits, is
		// still allocated. A cgroup marked released was already unlinked by its test and must not
		// be unlinked twice.
		for (auto c = made.rbegin(); c != made.rend(); ++c) {
			if (!((*c)->self.flags & CGROUP_STATE_RELEASED))
				__list_del_entry(&(*c)->self.sibling);
			free(*c);
		}
	}

	/* A live cgroup under parent, as mkdir leaves it (without its directory). */
	cgroup *make(cgroup *parent)
	{
		// Zeroed memory gives the populated, frozen and descendant counts their start value and
		// leaves the directory pointers null.
		auto *c = static_cast<cgroup *>(calloc(1, sizeof(cgroup)));
		c->self.owner = c;
		refcount_set(&c->self.refs, 1);
		INIT_LIST_HEAD(&c->self.sibling);
		INIT_LIST_HEAD(&c->self.children);
		INIT_LIST_HEAD(&c->links);
		c->self.flags = CGROUP_STATE_ONLINE;
		c->self.parent = &parent->self;
		// The serial is drawn in the same order as the tail insertion below, so the list order of
		// siblings is also their creation order.
		c->self.serial = cgroup_next_serial();
		c->hierarchy = parent->hierarchy;
		c->level = parent->level + 1;
		// As its own domain the cgroup is not a threaded child, so once populated it counts in its
		// parent's nr_populated_domain_children.
		c->domain = c;
		c->max_depth = c->max_descendants = CGROUP_LIMIT_MAX;
		list_add_tail(&c->self.sibling, &parent->self.children);
		cgroup_get(parent);
		made.push_back(c);
		return c;
	}

	/* A task record outside every set. */
	task_struct *task()
	{
		// Value-initialised, so cgroup_set starts null, which move() takes to mean that the task
		// has no set yet.
		tasks.emplace_back(new task_struct{});
		task_struct *t = tasks.back().get();
		INIT_LIST_HEAD(&t->cgroup_set_node);
		return t;
	}

	// Puts t into the default-hierarchy cgroup to, with the tree mutex held for the lookup. A task
	// without a set is looked up from the initial set. The reference returned by the lookup
	// becomes the task's own, so just the old set's reference is dropped, after the task has left
	// that set.
	void move(task_struct *t, cgroup *to)
	{
		cgroup_membership_set *from = t->cgroup_set;
		cgroup_membership_set *dst =
		    cgroup_membership_set_find(from ? from : &cgroup_initial_set, to);
		ASSERT_NE(dst, nullptr);
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		cgroup_task_move_set(t, from, dst, false);
		if (from)
			cgroup_membership_set_put_locked(from);
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}

	// Takes t out of its set and drops the reference that move() gave it. The task must be in a
	// set, as from is used unchecked.
	void leave(task_struct *t)
	{
		cgroup_membership_set *from = t->cgroup_set;
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		cgroup_task_move_set(t, from, nullptr, false);
		cgroup_membership_set_put_locked(from);
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		// The put may have freed the set; clearing the pointer also lets a later move() start from
		// the initial set again.
		t->cgroup_set = nullptr;
	}

	cgroup *root() { return &cgroup_default_hierarchy.root; }

	std::vector<cgroup *> made;
	// Held by pointer so that a record keeps its address, and its list node stays valid, while the
	// vector grows.
	std::vector<std::unique_ptr<task_struct>> tasks;
};

TEST_F(CgroupCore, EqualMembershipsShareOneSet)
{
	mutex_lock(&cgroup_tree_mutex);
	cgroup *a = make(root());
	int sets = cgroup_set_count;
	cgroup_membership_set *s1 = cgroup_membership_set_find(&cgroup_initial_set, a);
	ASSERT_NE(s1, nullptr);
	EXPECT_NE(s1, &cgroup_initial_set);
	EXPECT_EQ(s1->dfl_cgroup, a);
	EXPECT_EQ(cgroup_set_count, sets + 1);
	// This lookup takes a second reference on s1, which is why s1 is put twice below.
	EXPECT_EQ(cgroup_membership_set_find(&cgroup_initial_set, a), s1) << "found again";
	// Starting from s1 instead of the initial set shows that the resulting membership decides
	// which set is found. This too takes a reference, dropped by the first put.
	EXPECT_EQ(cgroup_membership_set_find(s1, root()), &cgroup_initial_set)
	    << "back at the root";
	EXPECT_EQ(cgroup_set_count, sets + 1);
	cgroup_membership_set_put(&cgroup_initial_set);
	cgroup_membership_set_put(s1);
	cgroup_membership_set_put(s1);
	EXPECT_EQ(cgroup_set_count, sets) << "the last put drops the set";
	mutex_unlock(&cgroup_tree_mutex);
}

TEST_F(CgroupCore, PopulatedStopsAtAnAncestorWithAnotherPopulatedChild)
{
	mutex_lock(&cgroup_tree_mutex);
	cgroup *a = make(root());
	cgroup *b = make(a);
	cgroup *c = make(a);
	// The root is shared by the whole process, so its count is compared with this baseline.
	int root_children = root()->self.nr_populated_children;
	task_struct *t1 = task(), *t2 = task();
	move(t1, b);
	EXPECT_TRUE(cgroup_is_populated(b));
	EXPECT_TRUE(cgroup_is_populated(a));
	EXPECT_EQ(root()->self.nr_populated_children, root_children + 1);
	// a goes from one populated child to two and was populated before, so the climb ends there and
	// the root's count stays put.
	move(t2, c);
	EXPECT_EQ(a->self.nr_populated_children, 2);
	EXPECT_EQ(a->nr_populated_domain_children, 2);
	EXPECT_EQ(root()->self.nr_populated_children, root_children + 1) << "a was populated";
	leave(t1);
	EXPECT_FALSE(cgroup_is_populated(b));
	EXPECT_TRUE(cgroup_is_populated(a)) << "c still has a task";
	EXPECT_EQ(root()->self.nr_populated_children, root_children + 1);
	move(t2, b); /* between siblings: c empties, b fills */
	EXPECT_FALSE(cgroup_is_populated(c));
	EXPECT_TRUE(cgroup_is_populated(b));
	EXPECT_EQ(a->self.nr_populated_children, 1);
	leave(t2);
	EXPECT_FALSE(cgroup_is_populated(a));
	EXPECT_EQ(root()->self.nr_populated_children, root_children);
	mutex_unlock(&cgroup_tree_mutex);
}

TEST_F(CgroupCore, NextChildGoesOnPastARemovedChild)
{
	mutex_lock(&cgroup_tree_mutex);
	cgroup *p = make(root());
	cgroup *x = make(p), *y = make(p), *z = make(p);
	EXPECT_EQ(cgroup_next_child(nullptr, p), x);
	EXPECT_EQ(cgroup_next_child(x, p), y);
	/* y is released while a walk stands on it. */
	y->self.flags |= CGROUP_STATE_RELEASED;
	// Unlinked by hand; the released flag set above is what tells TearDown to leave y alone.
	__list_del_entry(&y->self.sibling);
	EXPECT_EQ(cgroup_next_child(y, p), z);
	EXPECT_EQ(cgroup_next_child(z, p), nullptr);
	/* The pre-order walk visits p, then its children, then stops. */
	cgroup *order[4] = {};
	int n = 0;
	// A null position makes the walk begin at p itself. The bound on n keeps a walk that fails to
	// end from writing past order.
	for (cgroup *pos = nullptr; (pos = cgroup_next_descendant_pre(pos, p)) && n < 4;)
		order[n++] = pos;
	EXPECT_EQ(n, 3);
	EXPECT_EQ(order[0], p);
	EXPECT_EQ(order[1], x);
	EXPECT_EQ(order[2], z);
	mutex_unlock(&cgroup_tree_mutex);
}

TEST_F(CgroupCore, FrozenCountsFollowAMovedTask)
{
	mutex_lock(&cgroup_tree_mutex);
	cgroup *a = make(root());
	cgroup *b = make(root());
	task_struct *t = task();
	move(t, a);
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	// The flag is set directly, so the frozen state is recomputed by hand: a has one task and none
	// in the trap, hence not frozen.
	a->flags |= 1ul << CGROUP_FLAG_FREEZE;
	cgroup_frozen_update(a);
	EXPECT_FALSE(a->flags & (1ul << CGROUP_FLAG_FROZEN)) << "its task is not in the trap";
	/* The task enters the trap. */
	t->task_bits |= TASK_BIT_CGROUP_FROZEN;
	// No task really runs into the trap, so the mark and the count are changed together here. One
	// of one task is now frozen, and the recount marks a frozen.
	a->freezer.nr_frozen_tasks++;
	cgroup_frozen_update(a);
	EXPECT_TRUE(a->flags & (1ul << CGROUP_FLAG_FROZEN));
	spin_unlock_irqrestore(&cgroup_set_lock, irq);

	/* Moved to b, which does not freeze: its frozen count goes with it. */
	cgroup_membership_set *from = t->cgroup_set;
	cgroup_membership_set *to = cgroup_membership_set_find(from, b);
	ASSERT_NE(to, nullptr);
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_task_move_set(t, from, to, false);
	// Called after the set change and under the same lock hold, so the counts are settled before
	// others can take the lock. a's frozen count goes from 1 to 0 and b's from 0 to 1; b stays
	// unfrozen because it has no freeze flag.
	cgroup_freezer_migrate_task(t, a, b);
	cgroup_membership_set_put_locked(from);
	EXPECT_EQ(a->freezer.nr_frozen_tasks, 0);
	EXPECT_EQ(b->freezer.nr_frozen_tasks, 1);
	EXPECT_TRUE(a->flags & (1ul << CGROUP_FLAG_FROZEN)) << "an empty freezing cgroup is frozen";
	EXPECT_FALSE(b->flags & (1ul << CGROUP_FLAG_FROZEN));
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	t->task_bits &= ~TASK_BIT_CGROUP_FROZEN;
	// leave() does not carry freezer counts, so the count made by hand is taken back by hand along
	// with the mark.
	b->freezer.nr_frozen_tasks--;
	leave(t);
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	a->flags &= ~(1ul << CGROUP_FLAG_FREEZE);
	cgroup_frozen_update(a);
	EXPECT_FALSE(a->flags & (1ul << CGROUP_FLAG_FROZEN));
	// The root outlives the test, so a's thaw must also have withdrawn it from the root's frozen
	// descendants.
	EXPECT_EQ(root()->freezer.nr_frozen_descendants, 0);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	mutex_unlock(&cgroup_tree_mutex);
}

/* A member of the migration chain that counts its events and may refuse to prepare. */
struct chain_member {
	notifier_entry entry{};
	int prepares = 0, commits = 0, cancels = 0;
	int refuse = 0;
	static int called(notifier_entry *e, unsigned long event, void *arg)
	{
		auto *m = record_of(e, chain_member, entry);
		auto *note = static_cast<cgroup_migration_note *>(arg);
		EXPECT_NE(note->task, nullptr);
		if (event == CGROUP_MIGRATE_PREPARE) {
			m->prepares++;
			EXPECT_NE(note->src, note->dst);
			// The error travels as the stop flag combined with 1 - refuse, a positive number:
			// -EBUSY, -16, becomes 17, and 1 - 17 gives -16 back. The prepare is counted before
			// the refusal.
			if (m->refuse)
				return NOTIFIER_STOP_FLAG | (1 - m->refuse);
		} else if (event == CGROUP_MIGRATE_COMMIT) {
			m->commits++;
			EXPECT_EQ(note->src, nullptr);
		} else {
			m->cancels++;
		}
		return NOTIFIER_OK;
	}
	chain_member() { entry.callback = called; }
};

TEST_F(CgroupCore, AMigrationIsPreparedWholeBeforeAnythingMoves)
{
	mutex_lock(&cgroup_tree_mutex);
	cgroup *a = make(root()), *b = make(root());
	task_struct *t = task();
	move(t, a);
	chain_member m;
	ASSERT_EQ(blocking_notifier_chain_register(&cgroup_migration_notifier, &m.entry), 0);

	m.refuse = -EBUSY;
	// The refusal comes at the prepare stage, so the task keeps its set and no commit is sent.
	EXPECT_EQ(cgroup_migrate(t, false, b), -EBUSY) << "the member's error";
	EXPECT_EQ(cgroup_of_set(t->cgroup_set, &cgroup_default_hierarchy), a) << "nothing moved";
	EXPECT_EQ(m.prepares, 1);
	EXPECT_EQ(m.commits, 0);
	EXPECT_TRUE(cgroup_is_populated(a));
	EXPECT_FALSE(cgroup_is_populated(b));

	m.refuse = 0;
	EXPECT_EQ(cgroup_migrate(t, false, b), 0);
	EXPECT_EQ(cgroup_of_set(t->cgroup_set, &cgroup_default_hierarchy), b);
	EXPECT_EQ(m.prepares, 2);
	EXPECT_EQ(m.commits, 1);
	EXPECT_FALSE(cgroup_is_populated(a));
	EXPECT_TRUE(cgroup_is_populated(b));
	EXPECT_FALSE(list_empty(&t->cgroup_set_node));
	EXPECT_TRUE(list_empty(&t->cgroup_set->migrating_tasks)) << "released onto its tasks";

	/* Into the cgroup it is in already: nothing to prepare or commit. */
	EXPECT_EQ(cgroup_migrate(t, false, b), 0);
	EXPECT_EQ(m.prepares, 2);
	EXPECT_EQ(m.commits, 1);
	// Still zero after the refused attempt as well: the member that refused is not sent a cancel
	// for it.
	EXPECT_EQ(m.cancels, 0);
	// m lives on this stack frame, so it must be off the global chain before the test returns.
	ASSERT_EQ(blocking_notifier_chain_unregister(&cgroup_migration_notifier, &m.entry), 0);
	leave(t);
	mutex_unlock(&cgroup_tree_mutex);
}

TEST_F(CgroupCore, StatsCountTheCgroupsOwnTasksByState)
{
	mutex_lock(&cgroup_tree_mutex);
	cgroup *a = make(root());
	cgroup *child = make(a);
	// Nine tasks, seven of them counted: two sleeping, one running, one stopped, one
	// uninterruptible and two in I/O wait, the idle and the traced row with the mark. The idle row
	// without the mark and one of the two stopped rows count nowhere.
	struct {
		u32 state;
		u8 iowait;
	} rows[] = {
	    {TASK_INTERRUPTIBLE, 0},
	    {TASK_INTERRUPTIBLE, 1}, /* sleeping either way */
	    {TASK_RUNNING, 0},
	    {TASK_STOPPED | TASK_WAKEKILL, 0},
	    {TASK_UNINTERRUPTIBLE, 1}, /* uninterruptible first */
	    {TASK_IDLE, 1},
	    {TASK_IDLE, 0}, /* I/O wait, or nothing */
	    {TASK_STOPPED, 0},
	    {TASK_TRACED, 1},
	};
	for (auto &r : rows) {
		task_struct *t = task();
		t->run_state = r.state;
		t->iowait_mark = r.iowait;
		move(t, a);
	}
	task_struct *below = task(); /* a descendant's task is not a's own */
	move(below, child);
	// Starting at 1 shows that the count adds to the record: 1 plus two interruptible tasks gives
	// the 3 expected below.
	cgroup_stats st = {1, 0, 0, 0, 0}; /* added to */
	cgroup_stats_count(a, &st);
	EXPECT_EQ(st.nr_sleeping, 3u);
	EXPECT_EQ(st.nr_running, 1u);
	EXPECT_EQ(st.nr_stopped, 1u);
	EXPECT_EQ(st.nr_uninterruptible, 1u);
	EXPECT_EQ(st.nr_io_wait, 2u);
	// tasks also holds below, so this empties the child as well as a.
	for (auto &t : tasks)
		leave(t.get());
	mutex_unlock(&cgroup_tree_mutex);
}

TEST_F(CgroupCore, StatsRefuseAnythingButALegacyCgroupDirectory)
{
	cgroup_stats st = {};
	fs_type other = {.name = "other"};
	super_block sb = {};
	sb.type = &other;
	dentry d = {};
	d.sb = &sb;
	EXPECT_EQ(cgroup_stats_build(&st, &d), -EINVAL) << "another file system";
	// With the type now matching, the refusal has to come from the dentry itself, which is zeroed
	// apart from its superblock.
	sb.type = &cgroup_fs_type;
	EXPECT_EQ(cgroup_stats_build(&st, &d), -EINVAL) << "not a kernfs directory";
	EXPECT_EQ(cgroup_stats_build(&st, nullptr), -EINVAL);
	EXPECT_EQ(st.nr_running + st.nr_sleeping, 0u);
}

} // namespace
