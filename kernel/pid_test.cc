/* Process IDs: numbers per level, requests, the wrap and lookups across namespaces. */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pid.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>

#include <asm/host_rcu.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Runs the allocator against the initial namespace and a hand-built child one level below it. The
// helper make() allocates a pid, remembers it on success and returns either its number or the
// error, so a test can compare both in one expression. Teardown frees the remembered pids, lets
// the RCU callbacks run and only then destroys the child's number tree. The derived fixture links
// bare tasks to two pids to check attaching, swapping and transferring.
struct Pid : ::testing::Test {
	task_struct reaper{};
	// Its unique id stays zero, so is_initial() holds for it: references to it are not counted and
	// no teardown work is queued for this member.
	pid_namespace child{};
	std::vector<pid *> made;
	void SetUp() override
	{
		// The initial namespace and the level caches outlive a single test, so they are set up
		// once per run.
		static bool booted = false;
		if (!booted) {
			radix_tree_boot_init();
			pid_boot_init();
			booted = true;
		}
		child.pid_cache = pid_level_cache(1);
		child.pid_alloc_word = pidns_accepting;
		child.level = 1;
		child.pid_max = PID_MAX_DEFAULT;
		child.parent = &init_pid_ns;
		child.user_ns = &init_user_ns;
		idr_init(&child.numbers);
	}
	void TearDown() override
	{
		for (pid *p : made)
			pid_free(p);
		// The callbacks of the freed pids still read the child for its cache, so they must finish
		// before the fixture goes away.
		host_rcu_quiescent();
		idr_destroy(&child.numbers);
	}
	/* The number at the namespace's level, or the error. */
	long make(pid_namespace *ns, std::initializer_list<int> requested = {})
	{
		pid *p = pid_alloc(ns, requested.begin(), requested.size());
		if (is_error_ptr(p))
			return ptr_error(p);
		made.push_back(p);
		return pid_nr_ns(p, ns);
	}
};

TEST_F(Pid, FirstInANewNamespaceIsOne)
{
	EXPECT_EQ(make(&child, {5}), -EINVAL) << "no reaper yet: only 1";
	EXPECT_EQ(make(&child), 1);
	ASSERT_EQ(made.size(), 1u);
	EXPECT_GT(pid_nr_ns(made[0], &init_pid_ns), 0) << "a number at the parent level too";
	EXPECT_EQ(find_pid_ns(1, &child), made[0]);
	// Number 2 is taken from the tree, refused for want of a reaper and put back.
	EXPECT_EQ(make(&child), -EINVAL) << "the second needs a reaper";
	child.child_reaper = &reaper;
	EXPECT_GT(make(&child), 1);
}

TEST_F(Pid, RequestedNumbers)
{
	child.child_reaper = &reaper;
	// The rows run in order against one namespace: the second 10 fails because the first is still
	// held. PID_MAX_DEFAULT itself fails because the upper bound is exclusive.
	struct {
		std::initializer_list<int> requested;
		long result;
	} cases[] = {
	    {{10}, 10},     {{10}, -EEXIST},      {{PID_MAX_DEFAULT}, -EINVAL},
	    {{0}, -EINVAL}, {{1, 2, 3}, -EINVAL}, /* more numbers than levels */
	};
	for (auto &c : cases)
		EXPECT_EQ(make(&child, c.requested), c.result) << *c.requested.begin();
	EXPECT_EQ(make(&init_pid_ns, {1, 2}), -EINVAL) << "two numbers at level 0";
	EXPECT_EQ(made.size(), 1u);
	EXPECT_EQ(find_pid_ns(11, &child), nullptr) << "no half-made pid left behind";
}

TEST_F(Pid, WrapsToTheFirstFreeNumberAtOrAbove300)
{
	child.child_reaper = &reaper;
	child.pid_max = PID_MAX_DEFAULT;
	// Requested numbers do not move the cursor, so it is set by hand below.
	for (int nr : {1, 2, 300, 301, 4095})
		ASSERT_EQ(make(&child, {nr}), nr);
	child.numbers.idr_next = 4094; /* as after a long run of creations */
	ASSERT_EQ(make(&child), 4094);
	// Handing out 4094 leaves the cursor at 4095, which is taken and is the last in range. The
	// search restarts at 300, passes 300 and 301, and ends at 302.
	EXPECT_EQ(make(&child), 302) << "300 and 301 in use; 3-299 are not reused after the wrap";
}

TEST_F(Pid, WalkFindsTheNextNumberInUse)
{
	child.child_reaper = &reaper;
	for (int nr : {1, 5, 9})
		ASSERT_EQ(make(&child, {nr}), nr);
	struct {
		int from;
		int found; /* 0: none */
	} cases[] = {{0, 1}, {1, 1}, {2, 5}, {6, 9}, {9, 9}, {10, 0}};
	for (auto &c : cases) {
		pid *p = pid_find_at_or_after(c.from, &child);
		EXPECT_EQ(p ? pid_nr_ns(p, &child) : 0, c.found) << c.from;
	}
}

TEST_F(Pid, EachLevelHasItsCache)
{
	EXPECT_EQ(pid_level_cache(0), init_pid_ns.pid_cache);
	EXPECT_EQ(pid_level_cache(PID_NS_LEVEL_MAX + 1), nullptr);
	kmem_cache *one = pid_level_cache(1);
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(pid_level_cache(1), one) << "made once";
	kmem_cache *deepest = pid_level_cache(PID_NS_LEVEL_MAX);
	ASSERT_NE(deepest, nullptr);
	// A pid at level 32 has a number at each of the levels 0 to 32, which makes 33.
	EXPECT_GE(kmem_cache_size(deepest), sizeof(pid) + 33 * sizeof(pid_number));
	EXPECT_LT(kmem_cache_size(one), kmem_cache_size(deepest));
	EXPECT_NE(init_pid_ns.pid_cache, one);
}

TEST_F(Pid, SiblingNamespacesSeeNothing)
{
	// The copy has the same level and parent as the child, so only its address tells the two apart
	// in pid_nr_ns.
	pid_namespace sibling = child;
	idr_init(&sibling.numbers);
	ASSERT_EQ(make(&child), 1);
	EXPECT_EQ(pid_nr_ns(made[0], &sibling), 0);
	EXPECT_EQ(pid_nr_ns(made[0], &child), 1);
	idr_destroy(&sibling.numbers);
}

TEST_F(Pid, DisabledNamespaceRefusesAndFreedNumbersReturn)
{
	ASSERT_EQ(make(&child), 1);
	pid_free(made.back());
	// Taken off the list so that teardown does not free it a second time.
	made.pop_back();
	EXPECT_EQ(find_pid_ns(1, &child), nullptr);
	EXPECT_EQ(child.pid_alloc_word, pidns_accepting);
	// With a reaper set, the refusal below can only come from the cleared flag, not from the rule
	// that the first number must be 1.
	child.child_reaper = &reaper;
	pid_ns_disable_allocation(&child);
	EXPECT_EQ(make(&child), -ENOMEM);
}

/* Tasks linked to pids of the initial namespace, as creation links them. */
struct PidLinks : Pid {
	signal_state sig{};
	task_struct leader{}, thread{}, other{};
	pid *own = nullptr, *second = nullptr;
	void SetUp() override
	{
		Pid::SetUp();
		ASSERT_GT(make(&init_pid_ns), 0);
		ASSERT_GT(make(&init_pid_ns), 0);
		own = made[0];
		second = made[1];
		for (task_struct *t : {&leader, &thread, &other}) {
			for (list_head &h : t->pid_links)
				INIT_LIST_HEAD(&h);
			t->signal = &sig;
		}
		// The tasks share one signal state, so the kinds other than the thread pid name the same
		// record for all of them.
		for (int kind = PIDTYPE_TGID; kind < PIDTYPE_KINDS; kind++)
			sig.pids[kind] = own;
		leader.thread_pid = own;
		thread.thread_pid = second;
		// Attaching reads the pid pointers, so it follows the assignments above. The thread gets
		// only its own pid link, and "other" is left unlinked for the tests.
		for (int kind = PIDTYPE_PID; kind < PIDTYPE_KINDS; kind++)
			pid_attach(&leader, kind);
		pid_attach(&thread, PIDTYPE_PID);
	}
	static std::vector<task_struct *> tasks_of(pid *p, int kind)
	{
		std::vector<task_struct *> found;
		for (list_head *n = p->tasks[kind].next; n != &p->tasks[kind]; n = n->next)
			found.push_back(
			    static_cast<task_struct *>(record_of(n, task_head, pid_links[kind])));
		return found;
	}
};

TEST_F(PidLinks, ExchangedThreadPidsKeepTheirPlacesAndNumbers)
{
	/* A second task on the leader's pid shows that the swapped node keeps its place. */
	other.thread_pid = own;
	pid_attach(&other, PIDTYPE_PID);
	int own_nr = pid_nr_ns(own, &init_pid_ns), second_nr = pid_nr_ns(second, &init_pid_ns);
	pid_exchange_tids(&thread, &leader);
	EXPECT_EQ(thread.thread_pid, own);
	EXPECT_EQ(leader.thread_pid, second);
	EXPECT_EQ(thread.pid, own_nr);
	EXPECT_EQ(leader.pid, second_nr);
	// The list held leader and then other. The thread now stands where the leader stood, not at
	// the tail.
	EXPECT_EQ(tasks_of(own, PIDTYPE_PID), (std::vector<task_struct *>{&thread, &other}));
	EXPECT_EQ(tasks_of(second, PIDTYPE_PID), (std::vector<task_struct *>{&leader}));
	EXPECT_EQ(__task_pid_nr_ns(&thread, PIDTYPE_PID, &init_pid_ns), own_nr);
	EXPECT_EQ(tasks_of(own, PIDTYPE_TGID), (std::vector<task_struct *>{&leader}))
	    << "the other kinds stay";
}

TEST_F(PidLinks, TransferredLinksMoveInPlace)
{
	pid_attach(&other, PIDTYPE_PGID);
	for (int kind = PIDTYPE_TGID; kind < PIDTYPE_KINDS; kind++)
		pid_transfer(&leader, &thread, kind);
	EXPECT_EQ(pid_first_task(own, PIDTYPE_TGID), &thread);
	EXPECT_EQ(tasks_of(own, PIDTYPE_PGID), (std::vector<task_struct *>{&thread, &other}));
	EXPECT_EQ(tasks_of(own, PIDTYPE_SID), (std::vector<task_struct *>{&thread}));
	for (int kind = PIDTYPE_TGID; kind < PIDTYPE_KINDS; kind++)
		EXPECT_TRUE(list_empty(&leader.pid_links[kind])) << kind;

	// This kind only triggers the warning and returns, so both lists must be unchanged.
	pid_transfer(&leader, &thread, PIDTYPE_PID);
	EXPECT_EQ(tasks_of(own, PIDTYPE_PID), (std::vector<task_struct *>{&leader}))
	    << "a thread pid is not handed over";
	EXPECT_EQ(tasks_of(second, PIDTYPE_PID), (std::vector<task_struct *>{&thread}));
}

} // namespace
