/*
 * Work queues on the host: queueing, disabling and cancelling before any
 * worker exists; bottom-half queues run from their soft interrupt; queue
 * creation limits and names; delayed items through explicit timer expiry.
 */
#include <norva/async.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/moduleparam.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/timer.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

#include "../lib/printk_capture.h"
#include "workqueue_internal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// Drives the work queue core on the host through one fixture, whose suite set-up brings up the
// allocators, soft interrupts and queues a single time. Thread-backed queues have no workers here,
// so their items stay queued until a test cancels them, while items on the bottom-half queue run
// when a test calls run_softirqs or workqueue_bh_run. The work functions count in runs, which is
// cleared before each test. Queues, pools and global settings carry over between tests, so a test
// has to undo what it changes there. Items often live on the stack and must be off their queue
// before the test returns.
extern "C" unsigned long workqueue_cpu_heavy_default(unsigned long loops_per_jiffy);

namespace
{

std::string log_of_runs;
// Goes up by 1 in count_run and requeue_fn and by 10 in other_run, so a total also tells which
// function ran.
int runs;

void count_run(work_item *)
{
	runs++;
}

struct WorkQueue : ::testing::Test {
	// googletest calls this once for the suite, not per test, so the core is never initialised
	// twice.
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
		/* The bottom-half pools' pseudo workers; no thread workers on the host. */
		for (auto &bh : wq_bh_pools)
			bh.bh_worker = workqueue_pool_create_worker(&bh);
	}
	void SetUp() override { runs = 0; }
	static void run_softirqs()
	{
		unsigned long flags = arch_local_irq_save();
		// Loops because handling a vector can raise it again, as a bottom-half run does when it
		// leaves items over. An item that re-queued itself without end would keep this from
		// returning.
		while (softirq_pending())
			softirq_process_pending(false);
		arch_local_irq_restore(flags);
	}
};

TEST_F(WorkQueue, PendingAndDisabledItemsAreNotQueuedAgain)
{
	work_item w;
	work_init(&w, count_run);
	EXPECT_EQ(w.data, WORK_DATA_INIT);
	EXPECT_TRUE(queue_work(system_percpu_wq, &w));
	EXPECT_FALSE(queue_work(system_percpu_wq, &w)) << "already pending";
	EXPECT_EQ(work_busy(&w), 1u);
	EXPECT_TRUE(cancel_work(&w));
	EXPECT_FALSE(cancel_work(&w));
	EXPECT_EQ(work_busy(&w), 0u);

	// Each disable adds one to a count, here 0 -> 1 -> 2, and returns false because no queued item
	// had to be cancelled. It takes two enables to get back: the first returns false, the second
	// reaches 0, returns true, and queueing works again.
	EXPECT_FALSE(disable_work(&w));
	EXPECT_FALSE(disable_work(&w));
	EXPECT_FALSE(queue_work(system_percpu_wq, &w)) << "disabled";
	EXPECT_FALSE(work_enable(&w)) << "count 2 -> 1";
	EXPECT_FALSE(queue_work(system_percpu_wq, &w));
	EXPECT_TRUE(work_enable(&w));
	EXPECT_TRUE(queue_work(system_percpu_wq, &w));
	EXPECT_TRUE(cancel_work(&w));
}

TEST_F(WorkQueue, MaxActiveHoldsTheRestInactive)
{
	workqueue *wq = alloc_workqueue_noprof("test_max1", WQ_PERCPU, 1);
	ASSERT_NE(wq, nullptr);
	work_item a, b;
	work_init(&a, count_run);
	work_init(&b, count_run);
	EXPECT_TRUE(queue_work(wq, &a));
	// True means accepted, not active: with a limit of 1 and a already counted, b is taken but
	// marked inactive.
	EXPECT_TRUE(queue_work(wq, &b));
	EXPECT_FALSE(a.data & WORK_DATA_INACTIVE);
	EXPECT_TRUE(b.data & WORK_DATA_INACTIVE);
	/* Cancelling the active one lets the inactive one in. */
	EXPECT_TRUE(cancel_work(&a));
	EXPECT_FALSE(b.data & WORK_DATA_INACTIVE);
	EXPECT_TRUE(cancel_work(&b));
	destroy_workqueue(wq);
}

void other_run(work_item *)
{
	runs += 10;
}

TEST_F(WorkQueue, BusyDumpListsPendingAndInactiveItems)
{
	workqueue *wq = alloc_workqueue_noprof("dumped", WQ_PERCPU, 1);
	ASSERT_NE(wq, nullptr);
	// With a limit of 1, items[0] is active and the other three wait. The dump folds neighbours
	// with the same function, so the waiting ones read as 2*count_run followed by other_run.
	work_item items[4];
	work_init(&items[0], count_run);
	work_init(&items[1], count_run);
	work_init(&items[2], count_run);
	work_init(&items[3], other_run);
	for (work_item &w : items)
		EXPECT_TRUE(queue_work(wq, &w));
	printk_capture cap;
	workqueue_show_busy();
	const std::string t = cap.text();
	// Stops at "refcnt=" so that the test does not depend on the number of references held. Pool
	// id and flags are taken from the live pool for the same reason.
	const std::string pwq =
	    "  pwq " + std::to_string(wq->dfl_pwq->pool->id) + ": cpus=0 flags=0x" +
	    (std::ostringstream() << std::hex << wq->dfl_pwq->pool->flags).str() +
	    " nice=0 active=1 refcnt=";
	EXPECT_NE(t.find("Showing busy workqueues and worker pools:\n"), std::string::npos);
	EXPECT_NE(t.find("workqueue dumped: flags=0x" +
			 (std::ostringstream() << std::hex << wq->flags).str() + "\n"),
		  std::string::npos)
	    << t;
	EXPECT_NE(t.find(pwq), std::string::npos) << t;
	// Names are formatted with the same %ps as kernel messages use, so the comparison holds
	// whatever form a symbol takes on the host.
	char fn[2][64];
	(void)scnprintf(fn[0], sizeof(fn[0]), "%ps", reinterpret_cast<void *>(count_run));
	(void)scnprintf(fn[1], sizeof(fn[1]), "%ps", reinterpret_cast<void *>(other_run));
	EXPECT_NE(t.find("    pending: " + std::string(fn[0]) + "\n"), std::string::npos) << t;
	EXPECT_NE(t.find("    inactive: 2*" + std::string(fn[0]) + ", " + fn[1] + "\n"),
		  std::string::npos)
	    << t;
	for (work_item &w : items)
		EXPECT_TRUE(cancel_work(&w));
	destroy_workqueue(wq);
}

TEST_F(WorkQueue, CreationLimitsAndNames)
{
	// 0 asks for the default and gives 1024 without a message; 5000 and -3 are clamped to 2048 and
	// 1 with one; 7 is within range and kept.
	struct {
		int requested;
		int expect;
		bool message;
	} cases[] = {{0, 1024, false}, {5000, 2048, true}, {-3, 1, true}, {7, 7, false}};
	for (auto &c : cases) {
		// A new capture per case, so a message from an earlier case cannot satisfy a later one.
		printk_capture cap;
		workqueue *wq = alloc_workqueue_noprof("limits", WQ_PERCPU, c.requested);
		ASSERT_NE(wq, nullptr);
		EXPECT_EQ(workqueue_max_active(wq), c.expect) << c.requested;
		EXPECT_EQ(cap.text().find("is out of range, clamping between 1 and 2048") !=
			      std::string::npos,
			  c.message)
		    << c.requested;
		// The minimum is the limit itself, capped at 8: 1024 gives 8, 7 gives 7 and 1 gives 1.
		EXPECT_EQ(workqueue_min_active(wq), c.expect < 8 ? c.expect : 8);
		destroy_workqueue(wq);
	}
	// A bottom-half queue takes no limit from the caller, so 1 is refused; the next call passes 0
	// and is refused for being unbound as well.
	EXPECT_EQ(alloc_workqueue_noprof("bh", WQ_BOTTOM_HALF, 1), nullptr);
	EXPECT_EQ(alloc_workqueue_noprof("bh", WQ_BOTTOM_HALF | WQ_UNBOUND, 0), nullptr);

	// 31 characters is the longest name that fits. With 32 the queue is still created, under the
	// first 31, and a message is logged.
	std::string n31(31, 'n'), n32(32, 'n');
	printk_capture cap;
	workqueue *wq = alloc_workqueue_noprof("%s", WQ_UNBOUND, 0, n31.c_str());
	EXPECT_EQ(std::string(workqueue_name(wq)), n31);
	// Has to come before wq2 is made, since both queues log into the same capture.
	EXPECT_EQ(cap.text().find("name exceeds"), std::string::npos);
	workqueue *wq2 = alloc_workqueue_noprof("%s", WQ_UNBOUND, 0, n32.c_str());
	EXPECT_EQ(std::string(workqueue_name(wq2)), n31);
	EXPECT_NE(cap.text().find("workqueue: name exceeds WQ_NAME_LEN. Truncating to: " + n31),
		  std::string::npos);

	// Nice values run from -20 to 19, so 20 is just outside and -20 just inside.
	EXPECT_EQ(workqueue_nice_store(wq, "20"), -EINVAL);
	EXPECT_EQ(workqueue_nice_store(wq, "-20"), 0);
	// At creation 0 means the default, but a write of 0 is refused, as is a number with text after
	// it.
	EXPECT_EQ(workqueue_max_active_store(wq, "0"), -EINVAL);
	EXPECT_EQ(workqueue_max_active_store(wq, "5x"), -EINVAL);
	EXPECT_EQ(workqueue_max_active_store(wq, "5"), 0);
	EXPECT_EQ(workqueue_max_active(wq), 5);
	destroy_workqueue(wq);
	destroy_workqueue(wq2);
}

TEST_F(WorkQueue, SettingsFilesOfAVisibleQueue)
{
	char buf[64];
	// The mask writes below depend on CPU 0 being possible: mask 1 names CPU 0, mask 2 names CPU
	// 1.
	cpu_mark_possible(0, true);
	workqueue *pcpu = alloc_workqueue_noprof("pcpu", WQ_PERCPU | WQ_SYSFS_VISIBLE, 3);
	workqueue *wq = alloc_workqueue_noprof("unb", WQ_UNBOUND | WQ_SYSFS_VISIBLE, 0);
	workqueue *ord = alloc_workqueue_noprof("ord", WQ_UNBOUND | WQ_ORDERED_QUEUE, 1);
	ASSERT_TRUE(pcpu && wq && ord);
	// The show functions return a length. A negative result becomes an empty string, so an error
	// fails the comparison instead of matching text left in buf.
	auto shown = [&](int n) { return std::string(buf, n > 0 ? size_t(n) : 0); };
	EXPECT_EQ(shown(workqueue_per_cpu_show(pcpu, buf)), "1\n");
	EXPECT_EQ(shown(workqueue_per_cpu_show(wq, buf)), "0\n");
	EXPECT_EQ(shown(workqueue_max_active_show(pcpu, buf)), "3\n");
	EXPECT_EQ(workqueue_nice_store(pcpu, "1"), -EINVAL) << "per-CPU queues have no nice";

	/* A nice write moves the queue to a pool of that nice; equal attributes share it. */
	workqueue_worker_pool *before = wq->dfl_pwq->pool;
	ASSERT_EQ(workqueue_nice_store(wq, "-5"), 0);
	EXPECT_EQ(shown(workqueue_nice_show(wq, buf)), "-5\n");
	EXPECT_NE(wq->dfl_pwq->pool, before);
	EXPECT_EQ(wq->dfl_pwq->pool->attrs.nice, -5);
	EXPECT_EQ(wq->dfl_pwq->pool->attrs.affn_scope, 7) << "a pool's copy has no scope";
	workqueue *other = alloc_workqueue_noprof("other", WQ_UNBOUND, 0);
	ASSERT_EQ(workqueue_nice_store(other, "-5"), 0);
	EXPECT_EQ(other->dfl_pwq->pool, wq->dfl_pwq->pool);
	runs = 0;
	work_item w = WORK_ITEM_INIT(w, count_run);
	EXPECT_TRUE(queue_work(wq, &w)) << "items go to the new link";
	// The item's data word holds the link's address with flags in the low bits. Shifting right and
	// back clears those bits, leaving the address, which is compared as 32 bits.
	EXPECT_EQ(w.data >> WORK_DATA_PWQ_SHIFT << WORK_DATA_PWQ_SHIFT,
		  u32(reinterpret_cast<uintptr_t>(wq->dfl_pwq)));
	EXPECT_TRUE(cancel_work_sync(&w));

	// Each row writes a text, then reads the setting back. The order matters: a refused row
	// expects the value left by the row before it, so "nodes" still reads numa. Any non-zero
	// strict value reads back as 1, as 7 shows. The "default (cache)" row needs the global default
	// to be cache still, so the table runs before that is changed below.
	struct {
		int (*store)(workqueue *, const char *);
		int (*show)(workqueue *, char *);
		const char *text;
		int ret;
		const char *after;
	} cases[] = {
	    {workqueue_affinity_scope_store, workqueue_affinity_scope_show, "numa\n", 0, "numa\n"},
	    {workqueue_affinity_scope_store, workqueue_affinity_scope_show, "nodes", -EINVAL,
	     "numa\n"},
	    {workqueue_affinity_scope_store, workqueue_affinity_scope_show, "default", 0,
	     "default (cache)\n"},
	    {workqueue_affinity_strict_store, workqueue_affinity_strict_show, "7", 0, "1\n"},
	    {workqueue_affinity_strict_store, workqueue_affinity_strict_show, "x", -EINVAL, "1\n"},
	    {workqueue_cpumask_store, workqueue_cpumask_show, "1\n", 0, "1\n"},
	    {workqueue_cpumask_store, workqueue_cpumask_show, "z", -EINVAL, "1\n"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.store(wq, c.text), c.ret) << c.text;
		EXPECT_EQ(shown(c.show(wq, buf)), c.after) << c.text;
	}
	EXPECT_EQ(workqueue_nice_store(ord, "-5"), -EINVAL) << "an ordered queue keeps its link";

	EXPECT_EQ(shown(workqueue_default_scope_show(buf)), "cache\n");
	// "default" is a valid scope for a single queue but not for the global setting, which is what
	// it would refer to.
	EXPECT_EQ(workqueue_default_scope_store("default"), -EINVAL);
	EXPECT_EQ(workqueue_default_scope_store("numa"), 0);
	EXPECT_EQ(shown(workqueue_default_scope_show(buf)), "numa\n");
	char bad[] = "workqueue.default_affinity_scope=default";
	// The boot parameter follows the same rule as the store: "default" comes back as an error
	// pointer, while "system" gives nullptr, meaning success, and takes effect.
	EXPECT_TRUE(is_error_ptr(params_parse_string("test", bad, kernel_params_builtin,
						     kernel_params_builtin_count, -1, -1, nullptr,
						     nullptr)));
	char good[] = "workqueue.default_affinity_scope=system";
	EXPECT_EQ(params_parse_string("test", good, kernel_params_builtin,
				      kernel_params_builtin_count, -1, -1, nullptr, nullptr),
		  nullptr);
	EXPECT_EQ(shown(workqueue_default_scope_show(buf)), "system\n");
	// Puts the global default back, as the suite's later tests share it.
	EXPECT_EQ(workqueue_default_scope_store("cache"), 0);
	EXPECT_EQ(workqueue_bus_cpumask_store("2"), -EINVAL) << "no possible CPU left";
	EXPECT_EQ(workqueue_bus_cpumask_store("1"), 0);
	EXPECT_EQ(shown(workqueue_bus_cpumask_show(buf)), "1\n");
	EXPECT_EQ(shown(workqueue_bus_cpumask_requested_show(buf)), "1\n");
	EXPECT_EQ(shown(workqueue_bus_cpumask_isolated_show(buf)), "0\n");
	destroy_workqueue(other);
	destroy_workqueue(ord);
	destroy_workqueue(wq);
	destroy_workqueue(pcpu);
}

TEST_F(WorkQueue, CpuHeavyThresholdDefault)
{
	// Slower CPUs get a longer threshold: 500000 gives 40000 and twice the speed gives half,
	// 20000, the product staying the same. For 2000000000 that product would give 10, so the floor
	// of 10000 applies; 0 gives the ceiling of 1000000.
	struct {
		unsigned long lpj;
		unsigned long us;
	} cases[] = {{0, 1000000}, {2000000000, 10000}, {500000, 40000}, {1000000, 20000}};
	for (auto &c : cases)
		EXPECT_EQ(workqueue_cpu_heavy_default(c.lpj), c.us) << c.lpj;
}

/* A bottom-half item that re-queues itself a number of times. */
struct requeuer {
	// Must stay the first member, because requeue_fn casts the work_item pointer straight to a
	// requeuer.
	work_item work;
	int left;
	int running;
	// Counts entries that found running still set, meaning that two runs of the same item
	// overlapped.
	int overlapped;
};

void requeue_fn(work_item *w)
{
	auto *r = reinterpret_cast<requeuer *>(w);
	// Read before running is set below; the other way round each run would count itself.
	r->overlapped += r->running;
	r->running = 1;
	runs++;
	// The old value is tested, so a start of 3 re-queues on 3, 2 and 1 and stops on 0: four runs
	// in all. That queue_work succeeds here shows that an item no longer counts as pending once
	// its function runs.
	if (r->left-- > 0)
		EXPECT_TRUE(queue_work(system_bh_wq, w)) << "re-queued while running";
	r->running = 0;
}

TEST_F(WorkQueue, BottomHalfItemRequeuedWhileRunningRunsAfter)
{
	requeuer r{};
	work_init(&r.work, requeue_fn);
	r.left = 3;
	EXPECT_TRUE(queue_work(system_bh_wq, &r.work));
	// Queueing only raises the vector; nothing has run until run_softirqs is called.
	EXPECT_TRUE(softirq_pending() & (1u << TASKLET_SOFTIRQ));
	run_softirqs();
	EXPECT_EQ(runs, 4);
	EXPECT_EQ(r.overlapped, 0);
	EXPECT_EQ(work_busy(&r.work), 0u);
}

TEST_F(WorkQueue, BottomHalfRunStopsAfterTenRounds)
{
	// Two more than one run handles. The test first calls workqueue_bh_run directly, because the
	// loop in run_softirqs would go on to 12 and hide the stop at 10.
	work_item items[12];
	for (auto &w : items) {
		work_init(&w, count_run);
		EXPECT_TRUE(queue_work(system_bh_wq, &w));
	}
	/* Ten rounds per bottom-half run, the vector re-raised for the rest. */
	workqueue_bh_run(false);
	EXPECT_EQ(runs, 10);
	EXPECT_TRUE(softirq_pending() & (1u << TASKLET_SOFTIRQ));
	run_softirqs();
	EXPECT_EQ(runs, 12);
}

TEST_F(WorkQueue, DelayedItemsQueueAtOnceOrOnExpiry)
{
	delayed_work_item d;
	delayed_work_init(&d, count_run);
	/* Delay 0 queues at once. */
	EXPECT_TRUE(queue_delayed_work(system_bh_wq, &d, 0));
	// With no delay the timer is left out entirely and the item goes straight onto the queue.
	EXPECT_FALSE(timer_pending(&d.timer));
	run_softirqs();
	EXPECT_EQ(runs, 1);

	EXPECT_TRUE(queue_delayed_work(system_bh_wq, &d, 5));
	EXPECT_TRUE(timer_pending(&d.timer));
	EXPECT_FALSE(queue_delayed_work(system_bh_wq, &d, 5));
	/* The wheel runs a timer in the jiffy after its expiry, never before it. */
	auto tick = [] {
		// Time moves only here, so the test decides exactly which jiffy the timer code sees.
		jiffies = jiffies + 1;
		timer_softirq_action();
	};
	// Armed at jiffy J with a delay of 5, the timer is still pending after five ticks, at J + 5,
	// and fires on the sixth, at J + 6.
	for (int i = 0; i < 5; i++)
		tick();
	EXPECT_TRUE(timer_pending(&d.timer)) << "not due yet";
	tick();
	EXPECT_FALSE(timer_pending(&d.timer));
	// Expiry only puts the item on its queue; the function runs when the soft interrupt is
	// handled.
	run_softirqs();
	EXPECT_EQ(runs, 2);

	/* mod with delay 0: queued at once, reports the earlier pending state. */
	EXPECT_TRUE(queue_delayed_work(system_bh_wq, &d, 100));
	EXPECT_TRUE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_bh_wq, &d, 0));
	EXPECT_FALSE(timer_pending(&d.timer));
	run_softirqs();
	EXPECT_EQ(runs, 3);
	// False because the item was idle, though the timer is now armed. It is cancelled next, as d
	// is on the stack and must not be left to the timer code.
	EXPECT_FALSE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_bh_wq, &d, 10));
	EXPECT_TRUE(cancel_delayed_work(&d));
	EXPECT_FALSE(timer_pending(&d.timer));
}

TEST_F(WorkQueue, FreezingHoldsFreezableItemsUntilThawed)
{
	work_item w;
	work_init(&w, count_run);
	// Freezing is global, so the thaw below is needed for later tests as well as for this item.
	workqueue_freeze_begin();
	EXPECT_TRUE(queue_work(system_freezable_wq, &w)) << "accepted while freezing";
	EXPECT_TRUE(w.data & WORK_DATA_INACTIVE) << "but not run";
	// Busy means active items on freezable queues; one that is merely held back does not count.
	EXPECT_FALSE(workqueue_freeze_busy());
	workqueue_thaw_all();
	EXPECT_FALSE(w.data & WORK_DATA_INACTIVE);
	EXPECT_TRUE(cancel_work(&w));
}

TEST_F(WorkQueue, FlushBeforeOnlineReturnsFalse)
{
	work_item w;
	work_init(&w, count_run);
	// The item was never queued, so there is nothing to wait for. A real wait on a thread-backed
	// queue would not end here, for lack of workers.
	EXPECT_FALSE(flush_work(&w));
}

} // namespace

namespace
{

std::vector<async_cookie_t> seen;
void record_cookie(void *, async_cookie_t cookie)
{
	seen.push_back(cookie);
}

TEST_F(WorkQueue, AsyncCookiesAndSynchronousFallback)
{
	async_boot_init();
	seen.clear();
	/* No worker on the host: the calls stay pending on the queue. */
	async_cookie_t first = async_start_on_node(record_cookie, nullptr, -1);
	// Holds only if no asynchronous call was started earlier in this process, since cookies come
	// from a running counter.
	EXPECT_EQ(first, 1u) << "cookies start at 1";
	// The last pass starts with 32768 calls pending and is still queued, so the limit is passed
	// only at 32769. Cookies so far run from 1 to 32769.
	for (unsigned i = 1; i <= 32768; i++)
		EXPECT_EQ(async_start_on_node(record_cookie, nullptr, -1), first + i);
	EXPECT_EQ(async_pending_count(), 32769u);
	EXPECT_TRUE(seen.empty());
	/* Past 32768 pending the call runs before returning, and still takes a cookie. */
	async_cookie_t sync = async_start_on_node(record_cookie, nullptr, -1);
	EXPECT_EQ(sync, first + 32769);
	// Checked with ASSERT so that the index below is never used on an empty vector.
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0], sync);
	EXPECT_FALSE(async_start_for_device(record_cookie, nullptr)) << "never synchronous";

	/* Waiting below the lowest pending cookie returns at once. */
	async_wait_until_cookie(first, nullptr);
	// The wait above returned because it covers only cookies below first; for first + 1 it would
	// hang, as no worker ever runs that call. An empty domain likewise has nothing to wait for.
	async_call_domain empty = {LIST_HEAD_INIT(empty.pending), 0};
	async_wait_domain(&empty);
}

} // namespace
