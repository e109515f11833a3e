/*
 * Work queues on the host: queueing, disabling and cancelling before any
 * worker exists; bottom-half queues run from their soft interrupt; queue
 * creation limits and names; delayed items through explicit timer expiry.
 */
#include <norva/async.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/timer.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

#include "../lib/printk_capture.h"
#include "workqueue_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" unsigned long workqueue_cpu_heavy_default(unsigned long loops_per_jiffy);

namespace
{

std::string log_of_runs;
int runs;

void count_run(work_item *)
{
	runs++;
}

struct WorkQueue : ::testing::Test {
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
	EXPECT_TRUE(queue_work(wq, &b));
	EXPECT_FALSE(a.data & WORK_DATA_INACTIVE);
	EXPECT_TRUE(b.data & WORK_DATA_INACTIVE);
	/* Cancelling the active one lets the inactive one in. */
	EXPECT_TRUE(cancel_work(&a));
	EXPECT_FALSE(b.data & WORK_DATA_INACTIVE);
	EXPECT_TRUE(cancel_work(&b));
	destroy_workqueue(wq);
}

TEST_F(WorkQueue, CreationLimitsAndNames)
{
	struct {
		int requested;
		int expect;
		bool message;
	} cases[] = {{0, 1024, false}, {5000, 2048, true}, {-3, 1, true}, {7, 7, false}};
	for (auto &c : cases) {
		printk_capture cap;
		workqueue *wq = alloc_workqueue_noprof("limits", WQ_PERCPU, c.requested);
		ASSERT_NE(wq, nullptr);
		EXPECT_EQ(workqueue_max_active(wq), c.expect) << c.requested;
		EXPECT_EQ(cap.text().find("is out of range, clamping between 1 and 2048") !=
			      std::string::npos,
			  c.message)
		    << c.requested;
		EXPECT_EQ(workqueue_min_active(wq), c.expect < 8 ? c.expect : 8);
		destroy_workqueue(wq);
	}
	EXPECT_EQ(alloc_workqueue_noprof("bh", WQ_BOTTOM_HALF, 1), nullptr);
	EXPECT_EQ(alloc_workqueue_noprof("bh", WQ_BOTTOM_HALF | WQ_UNBOUND, 0), nullptr);

	std::string n31(31, 'n'), n32(32, 'n');
	printk_capture cap;
	workqueue *wq = alloc_workqueue_noprof("%s", WQ_UNBOUND, 0, n31.c_str());
	EXPECT_EQ(std::string(workqueue_name(wq)), n31);
	EXPECT_EQ(cap.text().find("name exceeds"), std::string::npos);
	workqueue *wq2 = alloc_workqueue_noprof("%s", WQ_UNBOUND, 0, n32.c_str());
	EXPECT_EQ(std::string(workqueue_name(wq2)), n31);
	EXPECT_NE(cap.text().find("workqueue: name exceeds WQ_NAME_LEN. Truncating to: " + n31),
		  std::string::npos);

	EXPECT_EQ(workqueue_nice_store(wq, "20"), -EINVAL);
	EXPECT_EQ(workqueue_nice_store(wq, "-20"), 0);
	EXPECT_EQ(workqueue_max_active_store(wq, "0"), -EINVAL);
	EXPECT_EQ(workqueue_max_active_store(wq, "5x"), -EINVAL);
	EXPECT_EQ(workqueue_max_active_store(wq, "5"), 0);
	EXPECT_EQ(workqueue_max_active(wq), 5);
	destroy_workqueue(wq);
	destroy_workqueue(wq2);
}

TEST_F(WorkQueue, CpuHeavyThresholdDefault)
{
	struct {
		unsigned long lpj;
		unsigned long us;
	} cases[] = {{0, 1000000}, {2000000000, 10000}, {500000, 40000}, {1000000, 20000}};
	for (auto &c : cases)
		EXPECT_EQ(workqueue_cpu_heavy_default(c.lpj), c.us) << c.lpj;
}

/* A bottom-half item that re-queues itself a number of times. */
struct requeuer {
	work_item work;
	int left;
	int running;
	int overlapped;
};

void requeue_fn(work_item *w)
{
	auto *r = reinterpret_cast<requeuer *>(w);
	r->overlapped += r->running;
	r->running = 1;
	runs++;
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
	EXPECT_TRUE(softirq_pending() & (1u << TASKLET_SOFTIRQ));
	run_softirqs();
	EXPECT_EQ(runs, 4);
	EXPECT_EQ(r.overlapped, 0);
	EXPECT_EQ(work_busy(&r.work), 0u);
}

TEST_F(WorkQueue, BottomHalfRunStopsAfterTenRounds)
{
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
	EXPECT_FALSE(timer_pending(&d.timer));
	run_softirqs();
	EXPECT_EQ(runs, 1);

	EXPECT_TRUE(queue_delayed_work(system_bh_wq, &d, 5));
	EXPECT_TRUE(timer_pending(&d.timer));
	EXPECT_FALSE(queue_delayed_work(system_bh_wq, &d, 5));
	/* The wheel runs a timer in the jiffy after its expiry, never before it. */
	auto tick = [] {
		jiffies = jiffies + 1;
		timer_softirq_action();
	};
	for (int i = 0; i < 5; i++)
		tick();
	EXPECT_TRUE(timer_pending(&d.timer)) << "not due yet";
	tick();
	EXPECT_FALSE(timer_pending(&d.timer));
	run_softirqs();
	EXPECT_EQ(runs, 2);

	/* mod with delay 0: queued at once, reports the earlier pending state. */
	EXPECT_TRUE(queue_delayed_work(system_bh_wq, &d, 100));
	EXPECT_TRUE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_bh_wq, &d, 0));
	EXPECT_FALSE(timer_pending(&d.timer));
	run_softirqs();
	EXPECT_EQ(runs, 3);
	EXPECT_FALSE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_bh_wq, &d, 10));
	EXPECT_TRUE(cancel_delayed_work(&d));
	EXPECT_FALSE(timer_pending(&d.timer));
}

TEST_F(WorkQueue, FreezingHoldsFreezableItemsUntilThawed)
{
	work_item w;
	work_init(&w, count_run);
	workqueue_freeze_begin();
	EXPECT_TRUE(queue_work(system_freezable_wq, &w)) << "accepted while freezing";
	EXPECT_TRUE(w.data & WORK_DATA_INACTIVE) << "but not run";
	EXPECT_FALSE(workqueue_freeze_busy());
	workqueue_thaw_all();
	EXPECT_FALSE(w.data & WORK_DATA_INACTIVE);
	EXPECT_TRUE(cancel_work(&w));
}

TEST_F(WorkQueue, FlushBeforeOnlineReturnsFalse)
{
	work_item w;
	work_init(&w, count_run);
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
	EXPECT_EQ(first, 1u) << "cookies start at 1";
	for (unsigned i = 1; i <= 32768; i++)
		EXPECT_EQ(async_start_on_node(record_cookie, nullptr, -1), first + i);
	EXPECT_EQ(async_pending_count(), 32769u);
	EXPECT_TRUE(seen.empty());
	/* Past 32768 pending the call runs before returning, and still takes a cookie. */
	async_cookie_t sync = async_start_on_node(record_cookie, nullptr, -1);
	EXPECT_EQ(sync, first + 32769);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0], sync);
	EXPECT_FALSE(async_start_for_device(record_cookie, nullptr)) << "never synchronous";

	/* Waiting below the lowest pending cookie returns at once. */
	async_wait_until_cookie(first, nullptr);
	async_call_domain empty = {LIST_HEAD_INIT(empty.pending), 0};
	async_wait_domain(&empty);
}

} // namespace
