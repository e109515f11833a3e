/*
 * Event polling where a user program cannot see inside: the order of the
 * ready list after a delivery during which items became ready, the
 * reverse path limit of a watched file, the cached depths of the loop
 * check across generations, the exclusive decision of the wake-up
 * callback and the detach of a hook whose queue is being freed.
 */
#include "eventpoll_internal.h"
#include "mounted_files_fixture.h"

#include <norva/anon_inodes.h>
#include <norva/eventfd.h>
#include <norva/eventpoll.h>
#include <norva/poll.h>
#include <norva/uid_cache.h>

#include <vector>

namespace
{

constexpr u32 NONBLOCK = 0x800;

/* A file that is always readable and whose second poll (the first delivery's) makes a counter
 * ready. */
struct side_effect_file {
	waitqueue_head wq;
	eventfd_counter *wake_on_first_poll;
	int polls;
};

u32 side_effect_poll(file *f, poll_registration *reg)
{
	auto *s = static_cast<side_effect_file *>(f->private_data);
	poll_wait(f, &s->wq, reg);
	if (s->polls++ == 1 && s->wake_on_first_poll)
		eventfd_signal_mask(s->wake_on_first_poll, 0);
	return POLL_EVENT_IN;
}

constexpr file_ops side_effect_ops = {.poll = side_effect_poll};

struct EventPolling : MountedFilesWorld {
	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		anon_inode_init();
		eventpoll_init();
	}
	/* The fake files' queues outlive every descriptor, closed by the fixture. */
	void TearDown() override
	{
		MountedFilesWorld::TearDown();
		for (side_effect_file *s : fakes)
			delete s;
		fakes.clear();
	}

	std::vector<side_effect_file *> fakes;

	int fake(eventfd_counter *wakes)
	{
		auto *s = new side_effect_file{{}, wakes, 0};
		init_waitqueue_head(&s->wq);
		fakes.push_back(s);
		file *f = opened_file();
		f->ops = &side_effect_ops;
		f->private_data = s;
		int fd = get_unused_fd_flags(0);
		fd_install(u32(fd), f);
		return fd;
	}
	static int counter(u32 initval) { return int(eventfd2_call(initval, NONBLOCK)); }
	static long add(int ep, int fd, u32 events, u64 data = 0)
	{
		epoll_event_record e = {events, 0, data};
		return epoll_ctl_call(ep, EPOLL_CTL_ADD, fd, &e);
	}
	static eventpoll *instance(int ep)
	{
		file *f = fget(u32(ep));
		auto *e = static_cast<eventpoll *>(f->private_data);
		fput(f);
		return e;
	}
	/* The data words of the ready list, in order. */
	static std::vector<u64> ready_data(int ep)
	{
		std::vector<u64> out;
		eventpoll *e = instance(ep);
		eventpoll_epi *epi;
		list_for_each_entry(epi, &e->ready, ready_link) out.push_back(epi->event.data);
		return out;
	}
};

TEST_F(EventPolling, ReadyListAfterAScanHoldsUndeliveredThenLateThenRequeued)
{
	int ep = int(epoll_create1_call(0));
	ASSERT_GE(ep, 0);
	int late_a = counter(0), late_b = counter(0), undelivered = counter(1);
	eventfd_counter *a = eventfd_ctx_fdget(late_a), *b = eventfd_ctx_fdget(late_b);
	/* Two level-triggered files whose polls during delivery make late_a, then late_b ready. */
	int first = fake(a), second = fake(b);
	ASSERT_EQ(add(ep, first, POLL_EVENT_IN, 1), 0);
	ASSERT_EQ(add(ep, second, POLL_EVENT_IN, 2), 0);
	ASSERT_EQ(add(ep, undelivered, POLL_EVENT_IN, 3), 0);
	ASSERT_EQ(add(ep, late_a, POLL_EVENT_IN, 4), 0);
	ASSERT_EQ(add(ep, late_b, POLL_EVENT_IN, 5), 0);
	EXPECT_EQ(ready_data(ep), (std::vector<u64>{1, 2, 3}));

	epoll_event_record got[2] = {};
	ASSERT_EQ(epoll_wait_call(ep, got, 2, 0), 2);
	EXPECT_EQ(got[0].data, 1u);
	EXPECT_EQ(got[1].data, 2u);
	EXPECT_EQ(ready_data(ep), (std::vector<u64>{3, 4, 5, 1, 2}))
	    << "the item the maximum left, the two that arrived during the scan in their order, "
	       "then the level-triggered items put back";
	EXPECT_EQ(instance(ep)->overflow, EP_UNACTIVE_PTR);
	EXPECT_EQ(instance(ep)->scan_seq % 2, 0u);

	epoll_event_record all[8] = {};
	ASSERT_EQ(epoll_wait_call(ep, all, 8, 0), 5);
	const u64 want[5] = {3, 4, 5, 1, 2};
	for (int k = 0; k < 5; k++)
		EXPECT_EQ(all[k].data, want[k]) << k;
	eventfd_ctx_put(a);
	eventfd_ctx_put(b);
}

TEST_F(EventPolling, AFileHasAtMost500PathsAtDepthOneAndUnwatchedInstancesDoNotCount)
{
	int target = counter(0);
	/* Instances nobody watches end their paths at depth 0: never counted. */
	for (int k = 0; k < 20; k++) {
		int u = int(epoll_create1_call(0));
		ASSERT_EQ(add(u, target, POLL_EVENT_IN), 0);
	}
	int top = int(epoll_create1_call(0));
	std::vector<int> middles;
	for (int k = 0; k < 501; k++) {
		int m = int(epoll_create1_call(0));
		ASSERT_GE(m, 0);
		ASSERT_EQ(add(top, m, POLL_EVENT_IN), 0);
		middles.push_back(m);
	}
	for (int k = 0; k < 500; k++)
		ASSERT_EQ(add(middles[size_t(k)], target, POLL_EVENT_IN), 0) << k;
	EXPECT_EQ(add(middles[500], target, POLL_EVENT_IN), -EINVAL) << "the 501st path";
	/* The failed insertion left nothing behind: the target keeps 520 watching items. */
	file *f = fget(u32(target));
	auto *links = static_cast<hash_list_head *>(f->epoll_links);
	int items = 0;
	for (hash_list_node *n = links->first; n; n = n->next)
		items++;
	fput(f);
	EXPECT_EQ(items, 520);
	EXPECT_TRUE(RB_EMPTY_ROOT(&instance(middles[500])->tree.root));
}

TEST_F(EventPolling, ReversePathLimitsOfDeeperPaths)
{
	/* Depth 4: at most 10 paths (target <- m <- a <- b <- c <- d). */
	int target = counter(0);
	std::vector<int> mids;
	for (int k = 0; k < 11; k++) {
		int m = int(epoll_create1_call(0)), a = int(epoll_create1_call(0)),
		    b = int(epoll_create1_call(0)), c = int(epoll_create1_call(0)),
		    d = int(epoll_create1_call(0));
		ASSERT_EQ(add(d, c, POLL_EVENT_IN), 0);
		ASSERT_EQ(add(c, b, POLL_EVENT_IN), 0);
		ASSERT_EQ(add(b, a, POLL_EVENT_IN), 0);
		ASSERT_EQ(add(a, m, POLL_EVENT_IN), 0);
		mids.push_back(m);
	}
	for (int k = 0; k < 10; k++)
		ASSERT_EQ(add(mids[size_t(k)], target, POLL_EVENT_IN), 0) << k;
	EXPECT_EQ(add(mids[10], target, POLL_EVENT_IN), -EINVAL);
}

TEST_F(EventPolling, CachedDepthsHoldWithinAGenerationOnly)
{
	int inserting = int(epoll_create1_call(0));
	int x = int(epoll_create1_call(0)), y = int(epoll_create1_call(0)),
	    z = int(epoll_create1_call(0));
	ASSERT_EQ(add(x, y, POLL_EVENT_IN), 0);
	ep_check_context ctx = {instance(inserting), EP_CHECK_END, {}};

	u64 gen = ++ep_loop_gen;
	ASSERT_TRUE(ep_loop_check(&ctx, instance(x)));
	EXPECT_EQ(instance(x)->gen, gen);
	EXPECT_EQ(instance(x)->depth, 1);
	/* Inside the generation the cached depth answers without a walk: a depth of 4 cached
	 * under x makes the check fail. */
	instance(x)->depth = 4;
	EXPECT_FALSE(ep_loop_check(&ctx, instance(x)));
	/* A new generation walks again. */
	ep_loop_gen++;
	ASSERT_TRUE(ep_loop_check(&ctx, instance(x)));
	EXPECT_EQ(instance(x)->depth, 1);
	/* Nesting grown below x by a control call, which ends its check with a new generation. */
	ASSERT_EQ(add(y, z, POLL_EVENT_IN), 0);
	ASSERT_TRUE(ep_loop_check(&ctx, instance(x)));
	EXPECT_EQ(instance(x)->depth, 2);
	ep_check_list_clear(&ctx);
	ep_loop_gen++;
}

TEST_F(EventPolling, ExclusiveDecisionOfTheWakeUpCallback)
{
	struct row {
		u32 events, key;
		bool counts;
	} rows[] = {
	    {EPOLL_EXCLUSIVE | 0x1, 0x1, true},     {EPOLL_EXCLUSIVE | 0x4, 0x1, false},
	    {EPOLL_EXCLUSIVE | 0x4, 0x4, true},     {EPOLL_EXCLUSIVE | 0x1, 0x4, false},
	    {EPOLL_EXCLUSIVE | 0x5, 0x5, false},    {EPOLL_EXCLUSIVE | 0x5, 0x1, true},
	    {EPOLL_EXCLUSIVE | 0x1, 0x0, true},     {EPOLL_EXCLUSIVE | 0x1, 0x4000, false},
	    {EPOLL_EXCLUSIVE | 0x1, 0x4011, false}, {0x1, 0x1, false},
	};
	for (const row &r : rows)
		EXPECT_EQ(ep_wake_counts_exclusive(r.events, r.key), r.counts)
		    << std::hex << r.events << " key " << r.key;
}

TEST_F(EventPolling, AQueueBeingFreedDetachesTheHookAtOnce)
{
	int ep = int(epoll_create1_call(0));
	int fd = fake(nullptr);
	ASSERT_EQ(add(ep, fd, POLL_EVENT_IN | EPOLL_EXCLUSIVE, 9), 0);
	side_effect_file *s = fakes.back();
	ASSERT_TRUE(waitqueue_active(&s->wq));
	eventpoll_epi *epi = epi_of_node(rb_first_cached(&instance(ep)->tree));
	ASSERT_NE(epi->hooks, nullptr);
	/* No waiter on the instance: an exclusive item answers that it woke nobody. */
	EXPECT_EQ(__wake_up(&s->wq, TASK_NORMAL, 1, poll_key(0x1)), 0);
	/* The freeing key also reaches a disarmed item, which detaches. */
	epi->event.events &= EPOLL_PRIVATE_BITS;
	(void)__wake_up(&s->wq, TASK_NORMAL, 0, poll_key(0x4010));
	EXPECT_FALSE(waitqueue_active(&s->wq));
	EXPECT_EQ(epi->hooks->head, nullptr);
	/* Removal no longer touches the queue. */
	EXPECT_EQ(epoll_ctl_call(ep, EPOLL_CTL_DEL, fd, nullptr), 0);
}

TEST_F(EventPolling, WatchLimitAndCountPerUser)
{
	unsigned long saved = epoll_max_user_watches;
	EXPECT_GT(saved, 0u);
	int ep = int(epoll_create1_call(0));
	int c = counter(0);
	s64 before = instance(ep)->user->epoll_watches;
	ASSERT_EQ(add(ep, c, POLL_EVENT_IN), 0);
	EXPECT_EQ(instance(ep)->user->epoll_watches, before + 1);
	epoll_max_user_watches = 0;
	int d = counter(0);
	EXPECT_EQ(add(ep, d, POLL_EVENT_IN), -ENOSPC);
	epoll_max_user_watches = saved;
	EXPECT_EQ(epoll_ctl_call(ep, EPOLL_CTL_DEL, c, nullptr), 0);
	EXPECT_EQ(instance(ep)->user->epoll_watches, before);
	EXPECT_EQ(add(ep, d, POLL_EVENT_IN), 0);
}

} // namespace
