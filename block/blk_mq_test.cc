/*
 * The multi-queue layer on the host: pool validation and depth back-off,
 * the CPU map, depth changes; driver tags (numbering, fair share, request
 * blocks, walks, release bounds); requests (partial completion, the error
 * line, batch allocation into the plug); DMA pieces; dispatch (alignment,
 * queueing to "kblockd", resource answers, plug grouping, errors);
 * freezing, quiescing and pool sharing; plugging and accounting.
 */
#include "blk_mq_test_fixture.h"
#include "mq-deadline.h"

#include <algorithm>
#include <string>

#include <asm/host_slab.h>
#include <norva/elevator.h>
#include <norva/file.h>
#include <norva/interrupt.h>
#include <norva/scatterlist.h>

namespace
{

// Accepts a request without ending it or keeping a record, which is enough for the tests that set
// up pools and tag tables and submit no I/O.
blk_status just_issue(blk_mq_hw_queue *, const blk_mq_queue_args *)
{
	return BLK_STATUS_OK;
}
// Stands in for a budget callback so that half_budget can name budget_get without its counterpart.
// The value 0 plays no part in the validation test.
int some_budget(request_queue *)
{
	return 0;
}

TEST(TagPool, ValidationRefusesBadPools)
{
	static constexpr blk_mq_operations plain = {.issue = just_issue};
	static constexpr blk_mq_operations half_budget = {.issue = just_issue,
							  .budget_get = some_budget};
	static constexpr blk_mq_operations no_issue = {};
	// The rows are variations on a good pool of one hardware queue, depth 32, nothing reserved and
	// one map. Four maps is one more than the three types (default, read, poll) that map_three
	// lays out further down.
	struct {
		const char *what;
		const blk_mq_operations *ops;
		u32 hw_queues, depth, reserved, maps;
	} refused[] = {
	    {"no hardware queue", &plain, 0, 32, 0, 1},
	    {"depth 0", &plain, 1, 0, 0, 1},
	    {"depth equal to the reserved count", &plain, 1, 4, 4, 1},
	    {"no issue", &no_issue, 1, 32, 0, 1},
	    {"budget_get alone", &half_budget, 1, 32, 0, 1},
	    {"four maps", &plain, 1, 32, 0, 4},
	};
	for (auto &r : refused) {
		blk_mq_tag_pool pool = {};
		pool.operations = r.ops;
		pool.hw_queue_count = r.hw_queues;
		pool.depth = r.depth;
		pool.reserved = r.reserved;
		pool.map_count = r.maps;
		EXPECT_EQ(blk_mq_alloc_tag_set(&pool), -EINVAL) << r.what;
	}
}

struct PoolTest : MultiQueueTest {
};

// A map_count left at 0 is taken as one map. One map on the host's single CPU has use for one
// queue, so the four asked for become 1, and the depth of 20000 is cut to 10240 in both the pool
// and its tag table.
TEST_F(PoolTest, DepthIsCutAndQueuesFollowTheCpus)
{
	static constexpr blk_mq_operations plain = {.issue = just_issue};
	blk_mq_tag_pool pool = {};
	pool.operations = &plain;
	pool.hw_queue_count = 4;
	pool.depth = 20000;
	// The cleared pool would otherwise name node 0. The value -1 is also what
	// blk_mq_hw_queue_node() answers for a queue that no CPU maps to.
	pool.node = -1;
	printk_capture cap;
	ASSERT_EQ(blk_mq_alloc_tag_set(&pool), 0);
	EXPECT_EQ(pool.depth, 10240u);
	EXPECT_NE(cap.text().find("blk-mq: reduced tag depth to 10240\n"), std::string::npos);
	EXPECT_EQ(pool.hw_queue_count, 1u) << "one map on one CPU";
	EXPECT_EQ(pool.map_count, 1u);
	EXPECT_EQ(pool.queue_tags[0]->tag_count, 10240u);
	blk_mq_free_tag_set(&pool);
}

// Refuses by the pool's current depth and not by a count of calls. The first attempt at 64 fails
// at once, while the retry at 32 gets through for all its requests.
int refuse_at_64(blk_mq_tag_pool *pool, blk_request *, unsigned, int)
{
	return pool->depth == 64 ? -ENOMEM : 0;
}

TEST_F(PoolTest, DepthIsHalvedWhenRequestsCannotBeHad)
{
	static constexpr blk_mq_operations ops = {.issue = just_issue,
						  .request_init = refuse_at_64};
	blk_mq_tag_pool pool = {};
	// The capture has to exist before the pool is set up, because the back-off message is printed
	// during that call.
	printk_capture cap;
	ASSERT_EQ(blk_mq_tag_pool_init_single(&pool, &ops, 64, 0), 0);
	EXPECT_EQ(pool.depth, 32u);
	EXPECT_EQ(pool.queue_tags[0]->tag_count, 32u);
	EXPECT_NE(cap.text().find("blk-mq: reduced tag depth (64 -> 32)\n"), std::string::npos);
	blk_mq_free_tag_set(&pool);
}

// CPU 0 gets the highest queue of the range, first + count - 1. The first map gives 3 + 2 - 1 = 4
// and the second 1 + 5 - 1 = 5. The reverse lookup then finds CPU 0's node, 0, for queue 5 and no
// node for queue 4.
TEST(TagPool, TheDefaultMapGivesCpuZeroTheLastQueue)
{
	u32 cpu_to_queue[NR_CPUS] = {};
	blk_mq_queue_map map = {cpu_to_queue, 3, 2};
	blk_mq_map_queues_default(&map);
	EXPECT_EQ(cpu_to_queue[0], 4u);
	map = {cpu_to_queue, 1, 5};
	blk_mq_map_queues_default(&map);
	EXPECT_EQ(cpu_to_queue[0], 5u);
	EXPECT_EQ(blk_mq_hw_queue_node(&map, 5), 0) << "the queue CPU 0 maps to";
	EXPECT_EQ(blk_mq_hw_queue_node(&map, 4), -1);
}

TEST_F(PoolTest, SetDepthScalesTheAsynchronousDepth)
{
	// The asynchronous depth keeps its proportion to the request count: 96 * 64 / 128 = 48. In the
	// second row 0 * 1 / 1 gives 0, which is raised to 1 so that asynchronous requests are not
	// shut out altogether. That row also sets the count it already has, so an unchanged count must
	// still correct the asynchronous depth.
	struct {
		u32 from, async, to, want_async;
	} rows[] = {{128, 96, 64, 48}, {1, 0, 1, 1}};
	for (auto &r : rows) {
		mq_disk d;
		d.set_up(128, 0);
		// The starting values are written by hand, so a row does not depend on what set_up() chose
		// for a disk of depth 128.
		d.q->nr_requests = r.from;
		d.q->async_depth = r.async;
		EXPECT_EQ(blk_mq_set_depth(d.q, r.to), nullptr);
		EXPECT_EQ(d.q->nr_requests, r.to);
		EXPECT_EQ(d.q->async_depth, r.want_async) << r.from << " -> " << r.to;
		EXPECT_EQ(d.hctx()->driver_tags->normal_bits.sb.depth, r.to);
		// A quiesce left behind by the depth change would hold back later requests, as the quiesce
		// test further down shows.
		EXPECT_FALSE(blk_queue_flag_test(QF_QUIESCED, d.q));
		d.tear_down();
	}
}

// One map on one CPU can use a single queue, so asking for four must leave the count at 1.
// Comparing the context and tag table pointers shows that they were kept and not rebuilt with
// equal contents, and the freeze count shows that the update left no freeze in place.
TEST_F(PoolTest, MoreHardwareQueuesThanCpusChangeNothingWithOneMap)
{
	mq_disk d;
	d.set_up(32, 0);
	blk_mq_hw_queue *before = d.hctx();
	blk_mq_tag_table *tags = d.pool->queue_tags[0];
	blk_mq_update_nr_hw_queues(d.pool, 4);
	EXPECT_EQ(d.pool->hw_queue_count, 1u);
	EXPECT_EQ(d.q->hw_queue_count, 1u);
	EXPECT_EQ(d.hctx(), before);
	EXPECT_EQ(d.pool->queue_tags[0], tags);
	EXPECT_EQ(d.q->freeze_count, 0);
	d.tear_down();
}

/* Two maps over the pool's queues: default from 0, read after it. */
void map_two(blk_mq_tag_pool *pool)
{
	// Half is rounded down but is at least 1, so the default map is not empty. For 3 queues the
	// default map gets queue 0 and the read map queues 1 and 2; for 4 queues both get two.
	u32 half = pool->hw_queue_count / 2 ? pool->hw_queue_count / 2 : 1;
	pool->maps[0].first_queue = 0;
	pool->maps[0].queue_count = half;
	pool->maps[1].first_queue = half;
	pool->maps[1].queue_count = pool->hw_queue_count - half;
	// The default mapping works from first_queue and queue_count, so both have to be set before
	// this loop.
	for (u32 t = 0; t < 2; t++)
		blk_mq_map_queues_default(&pool->maps[t]);
}

// With two maps a single CPU can reach two queues, and the counts asked for here are kept instead
// of being cut to 1. The sequence 4, 2, 3, 2 grows and shrinks in turn, so contexts are added,
// dropped and added again at an index used before.
TEST_F(PoolTest, HardwareQueueChangesWithTwoMaps)
{
	static constexpr blk_mq_operations ops = {
	    .issue = mq_disk::issue, .complete = mq_disk::complete, .map_cpus = map_two};
	blk_mq_tag_pool pool = {};
	pool.operations = &ops;
	pool.hw_queue_count = 2;
	pool.map_count = 2;
	pool.depth = 16;
	pool.node = -1;
	ASSERT_EQ(blk_mq_alloc_tag_set(&pool), 0);
	mq_disk d;
	d.set_up(0, 0, &pool);
	ASSERT_EQ(d.q->hw_queue_count, 2u);
	for (u32 count : {4u, 2u, 3u, 2u}) {
		blk_mq_update_nr_hw_queues(&pool, count);
		EXPECT_EQ(pool.hw_queue_count, count);
		EXPECT_EQ(d.q->hw_queue_count, count);
		EXPECT_EQ(d.q->freeze_count, 0);
		/* Every context, reused or new, is known to processor hot-plug once. */
		for (u32 i = 0; i < d.q->hw_queue_count; i++)
			EXPECT_FALSE(hash_list_unhashed(&d.q->hw_queues[i]->dead_node))
			    << count << " " << i;
	}
	// The disk goes before the pool because its hardware contexts point at the pool's tag tables.
	d.tear_down();
	blk_mq_free_tag_set(&pool);
}

/* A scheduler whose data or set-up fails on demand; no request passes through it. */
struct failing_sched {
	// The tests switch these on just around the call that is to fail. They are static and outlive
	// a test, so they have to be switched off again.
	static inline bool fail_data, fail_init;
	static inline unsigned data_made, data_freed;
	static void *alloc_data(request_queue *)
	{
		// The failure comes before the count, so data_made covers just the data that was handed
		// out and can be compared with data_freed.
		if (fail_data)
			return error_ptr<void>(-ENOMEM);
		data_made++;
		// The address of the counter serves as a token that is neither null nor an error pointer.
		// Nothing is allocated, and free_data() ignores its argument and just counts.
		return &data_made;
	}
	static void free_data(void *) { data_freed++; }
	static int init_queue(request_queue *, io_scheduler_queue *)
	{
		return fail_init ? -ENOMEM : 0;
	}
	static void finish(blk_request *) {}
	// An inserted request would be dropped here and dispatch() would not return it, so I/O may be
	// submitted only once the queue has left this scheduler. SchedulerFailures does so after the
	// fall-back to none.
	static void insert(blk_mq_hw_queue *, list_head *, unsigned) {}
	static blk_request *dispatch(blk_mq_hw_queue *) { return nullptr; }
	static io_scheduler_type *type()
	{
		static io_scheduler_type t;
		// Registration lasts for the whole process, whereas type() may be called by several tests.
		// The flag keeps the type from being cleared and registered a second time.
		static bool registered;
		if (!registered) {
			t = {};
			t.ops.request_finish = finish;
			t.ops.requests_insert = insert;
			t.ops.request_dispatch = dispatch;
			t.ops.alloc_data = alloc_data;
			t.ops.free_data = free_data;
			t.ops.init_queue = init_queue;
			t.name = "failing";
			EXPECT_EQ(elv_register(&t), 0);
			registered = true;
		}
		return &t;
	}
};

struct HardwareQueueChange : PoolTest {
	static constexpr blk_mq_operations ops = {
	    .issue = mq_disk::issue, .complete = mq_disk::complete, .map_cpus = map_two};
	blk_mq_tag_pool pool = {};
	mq_disk d;
	void SetUp() override
	{
		PoolTest::SetUp();
		// SetUp() runs once per test but the deadline scheduler is started once per process, hence
		// the static flag.
		static bool deadline_ready;
		if (!deadline_ready) {
			ASSERT_EQ(deadline_start_up(), 0);
			deadline_ready = true;
		}
		pool.operations = &ops;
		pool.hw_queue_count = 2;
		pool.map_count = 2;
		pool.depth = 16;
		pool.node = -1;
		ASSERT_EQ(blk_mq_alloc_tag_set(&pool), 0);
		d.set_up(0, 0, &pool);
		ASSERT_EQ(d.q->hw_queue_count, 2u);
		blk_queue_flag_set(QF_REGISTERED, d.q);
	}
	void TearDown() override
	{
		// This undoes SetUp() in reverse: the scheduler goes while the queue still has
		// QF_REGISTERED, then the flag, the disk and at last the pool. SchedulerFailures arrives
		// here with no scheduler left, so the call must also cope with a queue that has none.
		elevator_set_none(d.q);
		blk_queue_flag_clear(QF_REGISTERED, d.q);
		d.tear_down();
		blk_mq_free_tag_set(&pool);
		PoolTest::TearDown();
	}
	/* A read and a write through the queue, both issued and ended well. */
	void both_directions_work(u32 count)
	{
		// Both lists are shared by the rounds of a test, and the counts below are absolute, so
		// they start empty here.
		mq_disk::issued.clear();
		ended.clear();
		// The read goes by the read map and the write by the default map, so the pair exercises a
		// hardware queue from each half of map_two().
		submit_bio(data_bio(&d.whole, IO_OP_READ, 64, 1));
		submit_bio(data_bio(&d.whole, IO_OP_WRITE, 512, 1));
		// A request may be waiting in a scheduler or a software queue, where it stays until its
		// context runs. Calling the work function of each context directly issues it without
		// depending on which context was scheduled.
		for (u32 i = 0; i < d.q->hw_queue_count; i++)
			blk_mq_run_work(&d.q->hw_queues[i]->runner.work);
		EXPECT_EQ(mq_disk::issued.size(), 2u) << count << " hardware queues";
		d.complete_all();
		ASSERT_EQ(ended.size(), 2u) << count;
		for (auto &e : ended)
			EXPECT_EQ(e.status, BLK_STATUS_OK) << count;
	}
};

// A count change has to take the scheduler off and bring it back with tags for the new count, and
// I/O must pass after each change. The pool depth of 16 gives 32 scheduler requests, whatever the
// number of queues.
TEST_F(HardwareQueueChange, CountChangesKeepTheScheduler)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	for (u32 count : {4u, 2u, 3u, 2u}) {
		blk_mq_update_nr_hw_queues(&pool, count);
		EXPECT_EQ(pool.hw_queue_count, count);
		EXPECT_EQ(d.q->hw_queue_count, count);
		EXPECT_EQ(d.q->freeze_count, 0);
		ASSERT_NE(d.q->scheduler, nullptr) << count;
		EXPECT_STREQ(d.q->scheduler->type->name, "mq-deadline");
		EXPECT_EQ(d.q->scheduler->tags->nr_hw_queues, count)
		    << "tags made for the new count";
		EXPECT_EQ(d.q->nr_requests, 32u) << "2 x the pool's depth";
		for (u32 i = 0; i < d.q->hw_queue_count; i++) {
			blk_mq_hw_queue *h = d.q->hw_queues[i];
			// The scheduler's tag tables are made anew for the count, so a context must point at
			// the table with its own index; one that kept an earlier pointer would use a table no
			// longer in service.
			EXPECT_EQ(h->scheduler_tags, d.q->scheduler->tags->tags[i])
			    << count << " " << i;
			/* Every context, reused or new, is known to processor hot-plug once. */
			EXPECT_FALSE(hash_list_unhashed(&h->dead_node)) << count << " " << i;
		}
		both_directions_work(count);
	}
}

// Two failures at different stages. Without data the change is called off and the queue keeps its
// count and scheduler. When the scheduler's start fails, the new count stands and the scheduler is
// given up.
TEST_F(HardwareQueueChange, SchedulerFailures)
{
	io_scheduler_type *t = failing_sched::type();
	failing_sched::data_made = failing_sched::data_freed = 0;
	ASSERT_EQ(elevator_switch_to(d.q, t->name, true), 0);
	io_scheduler_queue *before = d.q->scheduler;

	/* Data for the new count cannot be had: nothing changes. */
	failing_sched::fail_data = true;
	blk_mq_update_nr_hw_queues(&pool, 4);
	failing_sched::fail_data = false;
	EXPECT_EQ(pool.hw_queue_count, 2u);
	EXPECT_EQ(d.q->hw_queue_count, 2u);
	EXPECT_EQ(d.q->scheduler, before) << "the scheduler stays as it was";
	EXPECT_EQ(d.q->freeze_count, 0);
	// The 1 is from the switch above. The failed attempt returned before the count was raised.
	EXPECT_EQ(failing_sched::data_made, 1u);

	/* The scheduler cannot start again on the new count: the queue goes on without one. */
	failing_sched::fail_init = true;
	printk_capture cap;
	blk_mq_update_nr_hw_queues(&pool, 3);
	failing_sched::fail_init = false;
	EXPECT_EQ(d.q->hw_queue_count, 3u);
	EXPECT_EQ(d.q->scheduler, nullptr);
	EXPECT_EQ(d.q->freeze_count, 0);
	EXPECT_NE(cap.text().find("elv: switch to \"failing\" failed, falling back to \"none\""),
		  std::string::npos);
	// The totals are compared, not fixed numbers: data made for the switch and data made for the
	// attempt at 3 queues must both have been freed, whether the scheduler ever ran with them or
	// not.
	EXPECT_EQ(failing_sched::data_freed, failing_sched::data_made) << "no data is left over";
	for (u32 i = 0; i < d.q->hw_queue_count; i++)
		EXPECT_EQ(d.q->hw_queues[i]->scheduler_tags, nullptr);
	both_directions_work(3);
}

/* A driver that writes its whole payload when a request is set up, and counts. */
struct payload_driver {
	static constexpr u32 PAYLOAD = 44;
	// The requests are recorded by address, so a test can tell which one the driver saw last as
	// well as how many. The lists are static, so a test calls reset() before it makes its pool.
	static inline std::vector<blk_request *> inits, exits;
	static inline unsigned hw_inits, hw_exits;
	static inline int fail_at; /* the request_init call that fails, 0 none */

	static int request_init(blk_mq_tag_pool *, blk_request *rq, unsigned, int)
	{
		inits.push_back(rq);
		// Filling all 44 bytes reaches the end of the payload. A request allocated without room
		// for payload_size, a flush request for instance, would have the memory behind it
		// overwritten here.
		memset(blk_mq_rq_payload(rq), 0xa5, PAYLOAD);
		// The request is recorded before the comparison, so fail_at counts from 1 and a refused
		// request is in inits too. With fail_at 9, eight calls succeed and the ninth fails.
		return fail_at && int(inits.size()) == fail_at ? -ENOMEM : 0;
	}
	static void request_exit(blk_mq_tag_pool *, blk_request *rq, unsigned)
	{
		exits.push_back(rq);
	}
	static int hw_init(blk_mq_hw_queue *, void *, unsigned)
	{
		hw_inits++;
		return 0;
	}
	static void hw_exit(blk_mq_hw_queue *, unsigned) { hw_exits++; }
	static constexpr blk_mq_operations ops = {.issue = mq_disk::issue,
						  .complete = mq_disk::complete,
						  .hw_init = hw_init,
						  .hw_exit = hw_exit,
						  .request_init = request_init,
						  .request_exit = request_exit};
	static void reset()
	{
		inits.clear();
		exits.clear();
		hw_inits = hw_exits = 0;
		fail_at = 0;
	}
	static void pool_init(blk_mq_tag_pool *pool, u32 depth)
	{
		*pool = {};
		pool->operations = &ops;
		pool->hw_queue_count = 1;
		pool->depth = depth;
		// The size must be set before the pool is allocated, because the requests are laid out
		// with their payload in that call.
		pool->payload_size = PAYLOAD;
		pool->node = -1;
		ASSERT_EQ(blk_mq_alloc_tag_set(pool), 0);
	}
};

// A pool of depth 8 makes eight request_init calls and the hardware context a ninth, for its flush
// request. The exits mirror this: one when the disk goes and eight more when the pool is freed.
TEST_F(PoolTest, EachContextGetsAnIdleFlushRequestWithTheDriversPayload)
{
	payload_driver::reset();
	blk_mq_tag_pool pool;
	payload_driver::pool_init(&pool, 8);
	ASSERT_EQ(payload_driver::inits.size(), 8u) << "the driver tags' requests";
	mq_disk d;
	d.set_up(0, 0, &pool);
	flush_sequencer *fq = d.hctx()->flush_state;
	ASSERT_NE(fq, nullptr);
	ASSERT_NE(fq->flush_rq, nullptr);
	ASSERT_EQ(payload_driver::inits.size(), 9u);
	EXPECT_EQ(payload_driver::inits.back(), fq->flush_rq) << "set up by the driver as well";
	EXPECT_EQ(payload_driver::hw_inits, 1u);
	// The flush request is an allocation of its own and not one of the eight that belong to tags.
	for (u32 i = 0; i < 8; i++)
		EXPECT_NE(pool.queue_tags[0]->preallocated[i], fq->flush_rq);
	EXPECT_EQ(fq->flush_rq->state, RQ_IDLE);
	EXPECT_EQ(atomic_read(&fq->flush_rq->refcount), 0);
	EXPECT_EQ(fq->pending_index, fq->running_index) << "no flush in flight";
	EXPECT_TRUE(list_empty(&fq->lists[0]) && list_empty(&fq->lists[1]));
	EXPECT_EQ(fq->data_in_flight, 0u);

	/* A registered queue's tag entries lose the flush request when its context goes. */
	blk_queue_flag_set(QF_INIT_DONE, d.q);
	// The table belongs to the pool and outlives the disk, so its entry can still be read after
	// tear_down().
	blk_mq_tag_table *tags = pool.queue_tags[0];
	// The entry is planted by hand; 5 is just one of the eight tags. Were it left in place after
	// the context had gone, a tag walk would come upon a request that no longer exists.
	tags->by_tag[5] = fq->flush_rq;
	// Saved because the flush state goes with the context. Afterwards the address is compared but
	// not followed.
	blk_request *flush_rq = fq->flush_rq;
	d.tear_down();
	EXPECT_EQ(tags->by_tag[5], nullptr);
	ASSERT_EQ(payload_driver::exits.size(), 1u);
	EXPECT_EQ(payload_driver::exits[0], flush_rq);
	EXPECT_EQ(payload_driver::hw_exits, 1u);
	blk_mq_free_tag_set(&pool);
	EXPECT_EQ(payload_driver::exits.size(), 9u);
}

// The pool takes calls 1 to 8, so the ninth is the flush request made while the queue is being
// allocated. By then hw_init has succeeded and must be matched by one hw_exit.
TEST_F(PoolTest, AFlushRequestTheDriverRefusesFailsTheQueue)
{
	payload_driver::reset();
	blk_mq_tag_pool pool;
	payload_driver::pool_init(&pool, 8);
	payload_driver::fail_at = 9;
	// The queue is allocated directly and not through mq_disk, so the test starts the block layer
	// itself.
	block_layer_start_once();
	request_queue *q = blk_mq_queue_alloc(&pool, nullptr, nullptr);
	EXPECT_EQ(ptr_error(q), -ENOMEM);
	EXPECT_EQ(payload_driver::hw_inits, 1u);
	EXPECT_EQ(payload_driver::hw_exits, 1u) << "the context's set-up is undone";
	// A queue whose allocation failed must not stay linked to the pool, since later work on the
	// pool's queues would follow the stale link.
	EXPECT_TRUE(list_empty(&pool.queues));
	blk_mq_free_tag_set(&pool);
}

/* Driver tags. */

struct TagTest : MultiQueueTest {
	mq_disk d;
	void SetUp() override
	{
		MultiQueueTest::SetUp();
		// Depth 32 with 4 reserved makes tags 0 to 3 reserved and leaves 28 normal bits, where bit
		// n stands for tag n + 4.
		d.set_up(32, 4);
	}
	void TearDown() override
	{
		d.tear_down();
		MultiQueueTest::TearDown();
	}
	// BLK_ALLOC_NOWAIT is added to whatever the test asks for, so an exhausted table answers
	// BLK_NO_TAG. Waiting would hang the test, as nobody else is there to release a tag.
	blk_mq_alloc_args args(u32 flags)
	{
		blk_mq_alloc_args a = {.queue = d.q, .alloc_flags = flags | BLK_ALLOC_NOWAIT};
		blk_mq_args_pick_queues(&a);
		return a;
	}
};

// Both kinds are drained until the table refuses. The tags are sorted before the comparison
// because the order in which they are handed out is not what is being tested, just the ranges 4 to
// 31 and 0 to 3.
TEST_F(TagTest, ReservedTagsComeFirstAndNormalOnesFollow)
{
	std::vector<int> normal, reserved;
	for (;;) {
		blk_mq_alloc_args a = args(0);
		int tag = blk_mq_tag_get(&a);
		if (tag < 0)
			break;
		normal.push_back(tag);
	}
	for (;;) {
		blk_mq_alloc_args a = args(BLK_ALLOC_RESERVED);
		int tag = blk_mq_tag_get(&a);
		if (tag < 0)
			break;
		reserved.push_back(tag);
	}
	std::sort(normal.begin(), normal.end());
	std::sort(reserved.begin(), reserved.end());
	ASSERT_EQ(normal.size(), 28u);
	EXPECT_EQ(normal.front(), 4);
	EXPECT_EQ(normal.back(), 31);
	EXPECT_EQ(reserved, (std::vector<int>{0, 1, 2, 3}));
	blk_mq_tag_table *tags = d.hctx()->driver_tags;
	// The table is full at this point, so 31 is the one free normal tag and the next allocation
	// can return nothing else.
	blk_mq_tag_put(tags, nullptr, 31);
	blk_mq_alloc_args a = args(0);
	EXPECT_EQ(blk_mq_tag_get(&a), 31) << "a released tag is had again";
}

TEST_F(TagTest, ANormalTagBeyondTheNormalBitsIsFatal)
{
	/* Tags 32 to 35 are bits 28 to 31: outside the 28 normal bits. */
	blk_mq_tag_table *tags = d.hctx()->driver_tags;
	// Tag 32 less the 4 reserved is bit 28, one past the last normal bit, 27. The death check runs
	// the put in a child process, so the table here is unharmed and the second check starts from
	// the same state.
	EXPECT_DEATH(blk_mq_tag_put(tags, nullptr, 32), "");
	EXPECT_DEATH(blk_mq_tag_put(tags, nullptr, 35), "");
}

TEST_F(TagTest, AReservedAllocationWithoutReservedTagsWarnsAndFails)
{
	mq_disk other;
	other.set_up(8, 0);
	// The arguments are written out because args() would name the fixture's own queue, which does
	// have reserved tags.
	blk_mq_alloc_args a = {.queue = other.q,
			       .alloc_flags = BLK_ALLOC_RESERVED | BLK_ALLOC_NOWAIT};
	blk_mq_args_pick_queues(&a);
	printk_capture cap;
	EXPECT_EQ(blk_mq_tag_get(&a), BLK_NO_TAG);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	other.tear_down();
}

// An inactive context must not gain new tags. The allocation has to notice the state, return the
// tag it took and report none; the weight of 0 at the end shows that no bit stayed set.
TEST_F(TagTest, ATagOnAnInactiveContextIsGivenBack)
{
	set_bit(HWQ_INACTIVE, &d.hctx()->state);
	blk_mq_alloc_args a = args(0);
	EXPECT_EQ(blk_mq_tag_get(&a), BLK_NO_TAG);
	clear_bit(HWQ_INACTIVE, &d.hctx()->state);
	EXPECT_EQ(sbitmap_weight(&d.hctx()->driver_tags->normal_bits.sb), 0u);
}

// Ten tags among four active users come to 2.5 each, so the floor of 4 decides: a context with 0
// to 3 active requests may take another, one with 4 may not. With two users the share is 10 / 2 =
// 5, and 4 active requests are again below it.
TEST(DriverTags, FairShareIsAtLeastFour)
{
	block_layer_start_once();
	blk_mq_tag_table *tags = blk_mq_tags_init(10, 0, 0, -1);
	ASSERT_NE(tags, nullptr);
	// The context is built by hand with the shared flag, the tags and the active state, which
	// together bring the fair share into play.
	blk_mq_hw_queue h = {};
	h.flags = TPF_SHARED;
	h.driver_tags = tags;
	set_bit(HWQ_TAGS_ACTIVE, &h.state);
	tags->active_users = 4;
	for (int active = 0; active <= 4; active++) {
		atomic_set(&h.active_count, active);
		EXPECT_EQ(blk_mq_may_queue(&h, &tags->normal_bits), active < 4) << active;
	}
	tags->active_users = 2;
	atomic_set(&h.active_count, 4);
	EXPECT_TRUE(blk_mq_may_queue(&h, &tags->normal_bits)) << "a share of 5";
	// Without the shared flag the active count is not looked at: 100 is far beyond the ten tags
	// and is still let through.
	h.flags = 0;
	atomic_set(&h.active_count, 100);
	EXPECT_TRUE(blk_mq_may_queue(&h, &tags->normal_bits)) << "unshared tags";
	static constexpr blk_mq_operations plain = {.issue = just_issue};
	blk_mq_tag_pool pool = {};
	pool.operations = &plain;
	blk_mq_tags_free_with_requests(&pool, tags, 0);
}

// Requests of 256 bytes are used. 256 of them fill 64 KB, one block of order 4. 16 of them need 4
// KB and get order 1, although order 0 would just hold them. 300 of them fill an order 4 block and
// leave 44, or 11264 bytes, which get order 2.
TEST_F(PoolTest, RequestsAreCarvedFromBlocksOfUpTo64K)
{
	// Keeps the payload size below from wrapping round, since it is 256 less the size of the
	// request in unsigned arithmetic.
	static_assert(sizeof(blk_request) <= 256);
	static constexpr blk_mq_operations plain = {.issue = just_issue};
	struct {
		u32 depth;
		std::vector<unsigned long> orders;
	} rows[] = {{256, {4}}, {16, {1}}, {300, {4, 2}}};
	for (auto &r : rows) {
		blk_mq_tag_pool pool = {};
		pool.operations = &plain;
		pool.payload_size = 256 - sizeof(blk_request);
		pool.node = -1;
		blk_mq_tag_table *tags = blk_mq_tags_alloc_with_requests(&pool, 0, r.depth);
		ASSERT_NE(tags, nullptr);
		std::vector<unsigned long> orders;
		page *p;
		list_for_each_entry(p, &tags->pages, lru)
		{
			// The first page of a block keeps the block's order in its private word.
			orders.push_back(p->private_word);
		}
		EXPECT_EQ(orders, r.orders) << r.depth;
		auto *base = reinterpret_cast<char *>(tags->preallocated[0]);
		// Neighbouring requests lie exactly one request plus payload apart, which is what the
		// block sums above rely on.
		EXPECT_EQ(reinterpret_cast<char *>(tags->preallocated[1]) - base, 256);
		blk_mq_tags_free_with_requests(&pool, tags, 0);
		host_rcu_quiescent();
	}
}

// Collects the requests in the order of the walk. Returning true lets the walk go on to the next
// tag.
bool note_walked(blk_request *rq, void *data)
{
	static_cast<std::vector<blk_request *> *>(data)->push_back(rq);
	return true;
}

// Three started requests, of which just one may be visited. The entry of b names a request with
// another tag, and c has no reference left, as if it had been freed meanwhile. The walk over the
// pool and the walk over the queue must agree.
TEST_F(TagTest, WalksVisitStartedRequestsWhoseEntryMatches)
{
	blk_request *a = blk_mq_get_new_request(d.q, IO_OP_READ, BLK_ALLOC_NOWAIT);
	blk_request *b = blk_mq_get_new_request(d.q, IO_OP_READ, BLK_ALLOC_NOWAIT);
	blk_request *c = blk_mq_get_new_request(d.q, IO_OP_READ, BLK_ALLOC_NOWAIT);
	// A walk passes over requests that have not started, so all three are started; otherwise b and
	// c would be left out for the wrong reason.
	for (blk_request *rq : {a, b, c})
		blk_mq_start_request(rq);
	blk_mq_tag_table *tags = d.hctx()->driver_tags;
	tags->by_tag[b->tag] = a; /* names a request with another tag */
	atomic_set(&c->refcount, 0);
	std::vector<blk_request *> seen;
	blk_mq_tagset_busy_iter(d.pool, note_walked, &seen);
	EXPECT_EQ(seen, std::vector<blk_request *>{a});
	seen.clear();
	blk_mq_queue_busy_iter(d.q, note_walked, &seen);
	EXPECT_EQ(seen, std::vector<blk_request *>{a});
	EXPECT_EQ(atomic_read(&a->refcount), 1) << "the walk's reference is dropped";
	// The entry and the reference count are put right before the requests are freed, so that each
	// free drops a count of 1 to 0 and releases its own tag.
	tags->by_tag[b->tag] = b;
	atomic_set(&c->refcount, 1);
	for (blk_request *rq : {a, b, c})
		blk_mq_free_request(rq);
}

// The queue index fills the upper 16 bits and the tag the lower 16: 2 << 16 | 5 is 0x20005.
TEST(DriverTags, UniqueTagCarriesTheQueueIndex)
{
	blk_mq_hw_queue h = {};
	h.index = 2;
	blk_request rq = {};
	rq.hw_queue = &h;
	rq.tag = 5;
	EXPECT_EQ(blk_mq_unique_tag(&rq), 0x20005u);
}

/* Requests. */

struct RequestTest : MultiQueueTest {
	mq_disk d;
	void SetUp() override
	{
		MultiQueueTest::SetUp();
		d.set_up(32, 0);
	}
	void TearDown() override
	{
		d.tear_down();
		MultiQueueTest::TearDown();
	}
	/* A request of bios of the given page counts from sector 0. */
	blk_request *request_of(u32 opf, std::initializer_list<unsigned> bios)
	{
		// The request does not pass through submit_bio(), so the lines below fill in by hand what
		// belongs to its bios: the byte count, the first and last bio, the start sector and one
		// segment per bio.
		blk_request *rq = blk_mq_get_new_request(d.q, opf, 0);
		EXPECT_FALSE(is_error_ptr(rq));
		u64 sector = 0;
		bio *prev = nullptr;
		for (unsigned pages : bios) {
			bio *b = data_bio(&d.whole, opf, sector, pages);
			// A page is 4096 bytes, or 8 sectors, so the bios follow one another on the disk
			// without a gap.
			sector += pages * 8;
			rq->bytes += b->pos.bytes_left;
			if (prev)
				prev->next = b;
			else
				rq->first_bio = b;
			rq->last_bio = prev = b;
		}
		rq->sector = 0;
		rq->segments = u16(bios.size());
		return rq;
	}
};

// Four bios of one page make 16384 bytes. The first two steps end one bio each and move the start
// sector on by 8; the last covers the remaining 8192 bytes, ends two bios and reports that nothing
// is left.
TEST_F(RequestTest, PartialUpdatesEndEachBioAsItIsCovered)
{
	blk_request *rq = request_of(IO_OP_READ, {1, 1, 1, 1});
	struct {
		u32 bytes;
		bool more;
		size_t ended;
		u64 sector;
	} steps[] = {{4096, true, 1, 8}, {4096, true, 2, 16}, {8192, false, 4, 16}};
	for (auto &s : steps) {
		EXPECT_EQ(blk_update_request(rq, BLK_STATUS_OK, s.bytes), s.more) << s.bytes;
		EXPECT_EQ(ended.size(), s.ended);
		// The sector is compared while part of the request remains, so the 16 in the last row is
		// not used.
		if (s.more)
			EXPECT_EQ(rq->sector, s.sector);
	}
	EXPECT_EQ(rq->bytes, 0u);
	// The update ends the bios but does not release the request, which is still the caller's to
	// free.
	blk_mq_free_request(rq);
}

TEST_F(RequestTest, AnErrorIsPrintedUnlessTheRequestIsQuiet)
{
	blk_request *loud = request_of(IO_OP_WRITE, {2});
	// A start other than 0 makes the sector in the printed line recognisable as the request's own.
	loud->sector = 8;
	{
		printk_capture cap;
		blk_mq_end_request(loud, BLK_STATUS_IOERR);
		EXPECT_NE(cap.text().find("I/O error, dev mq0, sector 8 op 0x1:(WRITE) flags 0x0 "
					  "phys_seg 1 prio class 0\n"),
			  std::string::npos)
		    << cap.text();
	}
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_IOERR);
	EXPECT_FALSE(ended[0].flags & BF_QUIET);
	blk_request *quiet = request_of(IO_OP_WRITE, {1, 1});
	// The request's quiet flag must both suppress the line and reach its two bios as BF_QUIET, so
	// that whoever ends them can keep quiet as well.
	quiet->flags |= RF_QUIET;
	{
		printk_capture cap;
		blk_mq_end_request(quiet, BLK_STATUS_IOERR);
		EXPECT_EQ(cap.text(), "");
	}
	ASSERT_EQ(ended.size(), 3u);
	for (size_t i = 1; i < 3; i++) {
		EXPECT_TRUE(ended[i].flags & BF_QUIET);
		EXPECT_EQ(ended[i].status, BLK_STATUS_IOERR);
	}
}

// A batch of 8 returns one request and leaves 7 in the plug with the tags that follow. The second
// allocation takes the first of these, and finishing the plug frees the other 6, so the usage
// drops from 8 to 2.
TEST_F(RequestTest, APlugAllocatesABatchIntoItsCache)
{
	int before = d.usage();
	blk_submit_plug plug;
	blk_start_plug_batch(&plug, 8);
	blk_request *rq = blk_mq_get_new_request(d.q, IO_OP_WRITE, 0);
	ASSERT_FALSE(is_error_ptr(rq));
	unsigned cached = 0;
	for (blk_request *c = plug.cached_requests.head; c; c = c->rq_next) {
		EXPECT_EQ(c->tag, rq->tag + int(++cached));
		EXPECT_EQ(c->queue, d.q);
	}
	EXPECT_EQ(cached, 7u);
	// The batch size falls back to 1 once the batch has been had, so a later miss of the cache
	// does not fetch another eight.
	EXPECT_EQ(plug.alloc_batch, 1u);
	EXPECT_EQ(d.usage() - before, 8) << "one usage reference each";
	blk_request *next = blk_mq_get_new_request(d.q, IO_OP_WRITE, 0);
	EXPECT_EQ(next->tag, rq->tag + 1) << "taken from the cache";
	blk_finish_plug(&plug);
	EXPECT_EQ(d.usage() - before, 2) << "the cache went back with its references";
	blk_mq_free_request(rq);
	blk_mq_free_request(next);
	EXPECT_EQ(d.usage(), before);
}

/* DMA pieces. */

TEST_F(RequestTest, DmaPiecesMergeWhereMemoryAndLimitsAllow)
{
	// Order 2 gives four pages that are contiguous in memory, 16 KB in all, so pieces can merge
	// across page borders and also across bios. The rows use at most the first 12288 bytes.
	page *p = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(p, nullptr);
	struct {
		const char *what;
		// The boundary is a mask: with 2047 a piece may not cross a multiple of 2048, so 4096
		// bytes become two pieces. A largest segment of 4096 cuts 12288 bytes into three.
		u32 boundary, max_seg;
		std::vector<std::vector<std::pair<u32, u32>>> bios; /* (offset, length) in p */
		std::vector<u32> pieces;
	} rows[] = {
	    {"contiguous halves", 0xffffffff, 65536, {{{0, 2048}, {2048, 2048}}}, {4096}},
	    {"a 2 KB boundary", 2047, 65536, {{{0, 2048}, {2048, 2048}}}, {2048, 2048}},
	    {"across bios", 0xffffffff, 65536, {{{0, 4096}}, {{4096, 4096}}}, {8192}},
	    {"cut to the largest segment", 0xffffffff, 4096, {{{0, 12288}}}, {4096, 4096, 4096}},
	};
	for (auto &r : rows) {
		d.q->limits.seg_boundary_mask = r.boundary;
		d.q->limits.max_segment_size = r.max_seg;
		blk_request rq = {};
		rq.queue = d.q;
		bio *prev = nullptr;
		for (auto &segs : r.bios) {
			bio *b = bio_alloc(&d.whole, unsigned(segs.size()), IO_OP_READ, GFP_KERNEL);
			for (auto [off, len] : segs)
				__bio_add_page(b, p, len, off);
			if (prev)
				prev->next = b;
			else
				rq.first_bio = b;
			prev = b;
		}
		// Matches the size of sg and is an upper bound; the rows produce three pieces at most.
		rq.segments = 4;
		scatterlist sg[4] = {};
		scatterlist *last = nullptr;
		unsigned n = blk_rq_build_sg_list(&rq, sg, &last);
		std::vector<u32> got;
		for (unsigned i = 0; i < n; i++)
			got.push_back(sg[i].length);
		EXPECT_EQ(got, r.pieces) << r.what;
		EXPECT_EQ(last, &sg[n - 1]);
		EXPECT_TRUE(sg_is_last(last));
		EXPECT_EQ(sg_page(&sg[0]), p);
		for (bio *b = rq.first_bio, *next; b; b = next) {
			// These bios were not submitted, so nothing else releases them. The link is read
			// before the put, after which the bio may be gone.
			next = b->next;
			bio_put(b);
		}
	}
}

/* Dispatch. */

struct DispatchTest : MultiQueueTest {
	mq_disk d;
	void SetUp() override
	{
		MultiQueueTest::SetUp();
		d.set_up(64, 0);
	}
	void TearDown() override
	{
		// Accepted requests still hold usage references on the queue, so they are completed before
		// the disk is torn down.
		d.complete_all();
		d.tear_down();
		MultiQueueTest::TearDown();
	}
};

// Sector 1 is byte 512, which is not a multiple of the 4096-byte logical block. The bio must end
// with an error before a request for it reaches the driver.
TEST_F(DispatchTest, AMisalignedBioEndsWithStatus10)
{
	mq_disk big;
	queue_limits lim = {};
	lim.logical_block_size = lim.physical_block_size = 4096;
	big.set_up(8, 0, nullptr, lim);
	submit_bio(data_bio(&big.whole, IO_OP_READ, 1, 1));
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_IOERR);
	EXPECT_TRUE(mq_disk::issued.empty());
	big.tear_down();
}

// Without a plug a read is issued within submit_bio(), and as nothing follows it is marked last.
// Its two pages are 8192 bytes, counted as 16 sectors in the statistics of CPU 0, the host's one
// CPU; in_flight[0] is the slot for reads.
TEST_F(DispatchTest, AReadGoesStraightToTheDriverAndEnds)
{
	submit_bio(data_bio(&d.whole, IO_OP_READ, 0, 2));
	ASSERT_EQ(mq_disk::issued.size(), 1u);
	EXPECT_TRUE(mq_disk::issued[0].last);
	EXPECT_EQ(mq_disk::issued[0].rq->bytes, 8192u);
	d.complete_all();
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	blk_io_stats *s = per_cpu_ptr(d.whole.stats, 0);
	EXPECT_EQ(s->group[STAT_GROUP_READ].ios, 1u);
	EXPECT_EQ(s->group[STAT_GROUP_READ].sectors, 16u);
	EXPECT_EQ(s->in_flight[0], 0);
}

TEST_F(DispatchTest, AnAsynchronousWriteToABusyQueueRunsThroughKblockd)
{
	// Set by hand to make the context look busy. An asynchronous write then waits in its software
	// queue for the context's work instead of going straight to the driver.
	d.hctx()->busy_average = 2;
	submit_bio(data_bio(&d.whole, IO_OP_WRITE, 0, 1));
	EXPECT_TRUE(mq_disk::issued.empty()) << "queued in its software queue";
	EXPECT_TRUE(d.runner_pending());
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 1u);
}

TEST_F(DispatchTest, AResourceAnswerWaitsOnIssueFirstAndRerunsAfter3ms)
{
	// The first answer meets the direct issue and the second the synchronous run that follows it.
	// With the list used up, the third attempt is accepted.
	d.answers = {BLK_STATUS_RESOURCE, BLK_STATUS_RESOURCE};
	submit_bio(data_bio(&d.whole, IO_OP_READ, 0, 1));
	EXPECT_EQ(mq_disk::issued.size(), 2u) << "issued, then run again synchronously";
	// A request the driver had no room for is kept on issue_first, apart from the queues, so that
	// it goes out ahead of newer ones.
	EXPECT_FALSE(list_empty(&d.hctx()->issue_first));
	EXPECT_TRUE(timer_pending(&d.hctx()->runner.timer));
	EXPECT_EQ(d.hctx()->runner.timer.expires, jiffies + __msecs_to_jiffies(3));
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 3u);
	EXPECT_TRUE(list_empty(&d.hctx()->issue_first));
	EXPECT_EQ(d.accepted.size(), 1u);
}

TEST_F(DispatchTest, ADeviceResourceAnswerWaitsForACompletion)
{
	// This read is accepted and stays in flight, which gives the context a completion to wait for.
	// The answers are set after it, so they apply to the second read.
	submit_bio(data_bio(&d.whole, IO_OP_READ, 0, 1));
	d.answers = {BLK_STATUS_DEV_RESOURCE, BLK_STATUS_DEV_RESOURCE};
	submit_bio(data_bio(&d.whole, IO_OP_READ, 8, 1));
	EXPECT_EQ(mq_disk::issued.size(), 3u);
	EXPECT_FALSE(list_empty(&d.hctx()->issue_first));
	// Unlike a plain resource answer, this one promises that a request in flight will free the
	// resource when it ends, so a timer is not needed.
	EXPECT_FALSE(d.runner_pending()) << "no timed rerun for a device resource";
	d.complete_all();
	EXPECT_TRUE(d.runner_pending()) << "the completion restarts the context";
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 4u);
	// Just the second read is there, since complete_all() took the first one off the list.
	EXPECT_EQ(d.accepted.size(), 1u);
}

// The submissions alternate between the two disks, yet each queue's requests must be issued
// together. The last mark closes each group, so a driver that puts off notifying its device is
// told to do so once per queue.
TEST_F(DispatchTest, APlugFlushesQueueByQueueInOrderOfFirstAppearance)
{
	mq_disk other;
	other.set_up(32, 0);
	blk_submit_plug plug;
	blk_start_plug(&plug);
	submit_bio(data_bio(&d.whole, IO_OP_WRITE, 0, 1));
	submit_bio(data_bio(&other.whole, IO_OP_WRITE, 0, 1));
	submit_bio(data_bio(&d.whole, IO_OP_WRITE, 64, 1));
	submit_bio(data_bio(&other.whole, IO_OP_WRITE, 64, 1));
	EXPECT_TRUE(mq_disk::issued.empty());
	EXPECT_TRUE(plug.spans_queues);
	blk_finish_plug(&plug);
	ASSERT_EQ(mq_disk::issued.size(), 4u);
	mq_disk *order[] = {&d, &d, &other, &other};
	bool last[] = {false, true, false, true};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(mq_disk::issued[i].disk, order[i]) << i;
		EXPECT_EQ(mq_disk::issued[i].last, last[i]) << i;
	}
	other.complete_all();
	other.tear_down();
}

TEST_F(DispatchTest, AnErrorAnswerEndsOnlyThatRequest)
{
	// The answers are used in the order of issue, so the error falls on the middle bio. The
	// sectors are 64 apart, which keeps the three from merging into one request.
	d.answers = {BLK_STATUS_OK, BLK_STATUS_MEDIUM, BLK_STATUS_OK};
	blk_submit_plug plug;
	blk_start_plug(&plug);
	bio *bios[3];
	for (int i = 0; i < 3; i++)
		submit_bio(bios[i] = data_bio(&d.whole, IO_OP_WRITE, u64(i) * 64, 1));
	{
		printk_capture cap;
		blk_finish_plug(&plug);
	}
	EXPECT_EQ(mq_disk::issued.size(), 3u);
	EXPECT_EQ(d.accepted.size(), 2u);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].b, bios[1]);
	EXPECT_EQ(ended[0].status, BLK_STATUS_MEDIUM);
}

TEST_F(DispatchTest, ARequeuedRequestIsIssuedAgainFromTheRequeueWork)
{
	submit_bio(data_bio(&d.whole, IO_OP_READ, 0, 1));
	ASSERT_EQ(d.accepted.size(), 1u);
	blk_request *rq = d.accepted[0];
	// The driver hands the request back, so it must leave the accepted list too; otherwise it
	// would be on the list twice after the second issue and be completed twice.
	d.accepted.clear();
	blk_mq_requeue_request(rq, true);
	EXPECT_EQ(rq->state, RQ_IDLE);
	EXPECT_FALSE(list_empty(&d.q->requeued_requests));
	EXPECT_TRUE(work_busy(&d.q->requeue_dwork.work) ||
		    timer_pending(&d.q->requeue_dwork.timer));
	// Called by hand in place of the worker. It moves the request back into the queue's normal
	// path and schedules the context, which is why the issue count is still 1 afterwards.
	blk_mq_requeue_work(&d.q->requeue_dwork.work);
	EXPECT_TRUE(list_empty(&d.q->requeued_requests));
	EXPECT_EQ(mq_disk::issued.size(), 1u) << "inserted, the run is left to kblockd";
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 2u);
	EXPECT_EQ(mq_disk::issued[1].rq, rq);
	EXPECT_EQ(rq->state, RQ_IN_FLIGHT);
}

// Completes the accepted requests of the polled context and returns their number. Those of other
// contexts go to a second list, because taking entries out of accepted during the loop would upset
// the iteration.
int poll_accepted(blk_mq_hw_queue *hctx, blk_io_batch *)
{
	auto *d = static_cast<mq_disk *>(hctx->queue->driver_data);
	int found = 0;
	std::vector<blk_request *> left;
	for (blk_request *rq : d->accepted) {
		if (rq->hw_queue == hctx) {
			blk_mq_complete_request(rq);
			found++;
		} else {
			left.push_back(rq);
		}
	}
	d->accepted = left;
	return found;
}

/* One queue per type: default 0, read 1, poll 2. */
void map_three(blk_mq_tag_pool *pool)
{
	for (u32 t = 0; t < BLK_MQ_TYPE_COUNT; t++) {
		pool->maps[t].first_queue = t;
		pool->maps[t].queue_count = 1;
		blk_mq_map_queues_default(&pool->maps[t]);
	}
}

TEST_F(DispatchTest, APolledBioIsFoundThroughItsPollQueue)
{
	submit_bio(data_bio(&d.whole, IO_OP_READ | IOF_POLLED, 0, 1));
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_NOTSUPP) << "no poll queue";
	ended.clear();

	static constexpr blk_mq_operations ops = {.issue = mq_disk::issue,
						  .poll = poll_accepted,
						  .complete = mq_disk::complete,
						  .map_cpus = map_three};
	blk_mq_tag_pool pool = {};
	pool.operations = &ops;
	// One queue per type on a single CPU: with map_three() the software queue finds hardware queue
	// t for type t, so a polled read must land on queue 2, and the bio keeps that index as its
	// cookie.
	pool.hw_queue_count = 3;
	pool.map_count = 3;
	pool.depth = 16;
	pool.node = -1;
	ASSERT_EQ(blk_mq_alloc_tag_set(&pool), 0);
	mq_disk polled;
	polled.set_up(0, 0, &pool);
	ASSERT_EQ(polled.q->hw_queue_count, 3u);
	EXPECT_TRUE(polled.q->limits.features & QFEAT_POLL);
	blk_mq_sw_queue *swq = &polled.q->sw_queues[0];
	for (u32 t = 0; t < BLK_MQ_TYPE_COUNT; t++)
		EXPECT_EQ(swq->hw[t], polled.q->hw_queues[t]) << t;
	bio *b = data_bio(&polled.whole, IO_OP_READ | IOF_POLLED, 0, 1);
	submit_bio(b);
	ASSERT_EQ(polled.accepted.size(), 1u);
	EXPECT_EQ(polled.accepted[0]->hw_queue, polled.q->hw_queues[2]);
	EXPECT_EQ(b->poll_cookie, 2u);
	EXPECT_TRUE(ended.empty());
	kiocb iocb = {};
	EXPECT_EQ(iocb_bio_iopoll(&iocb, nullptr, 0), 0) << "no bio kept";
	// The poll function finds the bio through the private data of the iocb. While this is null
	// there is nothing to poll and it returns 0; with the bio in place it reaches poll_accepted()
	// and returns the one request completed.
	iocb.private_data = b;
	EXPECT_EQ(iocb_bio_iopoll(&iocb, nullptr, 0), 1) << "the kept bio's poll queue";
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	polled.tear_down();
	blk_mq_free_tag_set(&pool);
}

/* Freezing, quiescing, sharing. */

TEST_F(DispatchTest, FreezesNestAndAnUnmatchedUnfreezeWarnsOnly)
{
	// Two freezes need two unfreezes. BLK_ENTER_NOWAIT turns a frozen queue into -EAGAIN, where a
	// plain entry would sleep with nobody to wake it.
	blk_queue_freeze_start(d.q);
	blk_queue_freeze_start(d.q);
	blk_mq_unfreeze_queue_nomemrestore(d.q);
	EXPECT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), -EAGAIN) << "still frozen once";
	blk_mq_unfreeze_queue_nomemrestore(d.q);
	ASSERT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), 0);
	blk_exit_queue(d.q);
	{
		printk_capture cap;
		blk_mq_unfreeze_queue_nomemrestore(d.q);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(d.q->freeze_count, 0);
	ASSERT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), 0) << "nothing else changed";
	blk_exit_queue(d.q);
	// Had the unmatched unfreeze taken the count to -1, this freeze would bring it back to 0 and
	// the queue would stay open.
	blk_queue_freeze_start(d.q);
	EXPECT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), -EAGAIN) << "a freeze still takes";
	blk_mq_unfreeze_queue_nomemrestore(d.q);
}

TEST_F(DispatchTest, ARequestSubmittedWhileQuiescedIsIssuedAtTheUnquiesce)
{
	{
		printk_capture cap;
		// Nothing has quiesced the queue yet, so this call has no partner: it must warn and leave
		// the count at 0, so that the quiesce below still takes effect.
		blk_mq_unquiesce_queue(d.q);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(d.q->quiesce_count, 0);
	blk_mq_quiesce_queue(d.q);
	EXPECT_TRUE(blk_queue_flag_test(QF_QUIESCED, d.q));
	// Unlike a frozen queue, a quiesced one still accepts a bio; just the issue to the driver is
	// held back. The unquiesce schedules the context, and running it issues the request.
	submit_bio(data_bio(&d.whole, IO_OP_READ, 0, 1));
	EXPECT_TRUE(mq_disk::issued.empty());
	blk_mq_unquiesce_queue(d.q);
	EXPECT_FALSE(blk_queue_flag_test(QF_QUIESCED, d.q));
	EXPECT_TRUE(d.runner_pending());
	d.run_runner();
	EXPECT_EQ(mq_disk::issued.size(), 1u);
}

TEST_F(DispatchTest, ASynchronousRunFromAnInterruptWarnsOnce)
{
	submit_bio(data_bio(&d.whole, IO_OP_READ, 0, 1));
	// Makes the code believe it runs in a hard interrupt, where a synchronous run is not allowed.
	// The matching exit at the end restores the state for later tests.
	hardirq_enter();
	{
		printk_capture cap;
		blk_mq_run_hw_queue(d.hctx(), true);
		EXPECT_EQ(cap.text().find("WARNING"), std::string::npos)
		    << "an asynchronous run is fine";
		// The warning is given once per process, so this has to be the first synchronous run from
		// an interrupt in the whole test program.
		blk_mq_run_hw_queue(d.hctx(), false);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	{
		printk_capture cap;
		blk_mq_run_hw_queue(d.hctx(), false);
		EXPECT_EQ(cap.text().find("WARNING"), std::string::npos) << "once";
	}
	hardirq_exit();
}

TEST_F(DispatchTest, ASecondQueueSharesThePoolUntilItGoes)
{
	EXPECT_FALSE(blk_mq_hw_queue_shared(d.hctx()));
	// The baseline is taken before the second queue exists, so whatever that queue allocates must
	// be gone again for the count to match.
	size_t blocks = host_kmalloc_in_use();
	mq_disk second;
	second.set_up(0, 0, d.pool);
	EXPECT_TRUE(d.pool->flags & TPF_SHARED);
	EXPECT_TRUE(blk_mq_hw_queue_shared(d.hctx()));
	EXPECT_TRUE(blk_mq_hw_queue_shared(second.hctx()));
	EXPECT_EQ(second.hctx()->driver_tags, d.hctx()->driver_tags);
	{
		printk_capture cap;
		second.tear_down();
		EXPECT_EQ(cap.text().find("WARNING"), std::string::npos) << cap.text();
	}
	// Part of the memory is freed only after RCU and SRCU readers are done. Both are driven to
	// that point here, or the count below would still include the deferred blocks.
	host_rcu_quiescent();
	srcu_run_deferred();
	EXPECT_EQ(host_kmalloc_in_use(), blocks)
	    << "the contexts, software queues and, after the tag walks, flush queues went back";
	// With one queue left the pool is no longer shared, and the remaining context gets all the
	// tags again instead of a fair share.
	EXPECT_FALSE(d.pool->flags & TPF_SHARED);
	EXPECT_FALSE(blk_mq_hw_queue_shared(d.hctx()));
}

/* Plugging. */

TEST_F(DispatchTest, ANestedPlugIsIgnored)
{
	blk_submit_plug outer, inner;
	blk_start_plug(&outer);
	// The task already has a plug, so the inner one is not installed. Finishing it must therefore
	// neither flush the outer plug nor remove it.
	blk_start_plug(&inner);
	EXPECT_EQ(get_current()->plug, &outer);
	submit_bio(data_bio(&d.whole, IO_OP_WRITE, 0, 1));
	blk_finish_plug(&inner);
	EXPECT_TRUE(mq_disk::issued.empty());
	EXPECT_EQ(get_current()->plug, &outer);
	blk_finish_plug(&outer);
	EXPECT_EQ(mq_disk::issued.size(), 1u);
	EXPECT_EQ(get_current()->plug, nullptr);
}

TEST_F(DispatchTest, APlugFlushesWhenItFills)
{
	mq_disk other;
	other.set_up(64, 0);
	struct {
		const char *what;
		bool two_queues;
		// The submission at which the flush happens. A plug for one queue holds 32 requests and
		// one that spans two holds 64, so bio 33 or 65 first pushes the earlier ones out and then
		// stays behind as the single request in the plug.
		unsigned flushed_at;
	} rows[] = {{"one queue", false, 33}, {"two queues", true, 65}};
	for (auto &r : rows) {
		mq_disk::issued.clear();
		blk_submit_plug plug;
		blk_start_plug(&plug);
		for (unsigned i = 1; i <= r.flushed_at; i++) {
			// Odd bios go to the other disk and even ones to the fixture's, so the plug spans both
			// queues from the second bio on.
			mq_disk &to = r.two_queues && (i & 1) ? other : d;
			/* Apart, so that nothing merges. */
			submit_bio(data_bio(&to.whole, IO_OP_WRITE, u64(i) * 64, 1));
			if (i < r.flushed_at)
				EXPECT_TRUE(mq_disk::issued.empty()) << r.what << " " << i;
		}
		EXPECT_EQ(mq_disk::issued.size(), r.flushed_at - 1) << r.what;
		EXPECT_EQ(plug.request_count, 1u);
		if (!r.two_queues) {
			// The 32 requests go out as one group, so just the final one, index 31, carries the
			// last mark.
			for (unsigned i = 0; i < 32; i++)
				EXPECT_EQ(mq_disk::issued[i].last, i == 31) << i;
		}
		blk_finish_plug(&plug);
		d.complete_all();
		other.complete_all();
	}
	other.tear_down();
}

TEST_F(DispatchTest, ALargeFirstRequestFlushesUnlessMergesAreOff)
{
	// The case with merges allowed has to come first, because the flag set for the second is not
	// cleared again.
	for (bool nomerges : {false, true}) {
		mq_disk::issued.clear();
		if (nomerges)
			blk_queue_flag_set(QF_NOMERGES, d.q);
		// Raised so that the 32-page bio, 256 sectors, stays one request and is not split.
		d.q->limits.max_sectors = d.q->limits.max_hw_sectors = 1024;
		blk_submit_plug plug;
		blk_start_plug(&plug);
		submit_bio(data_bio(&d.whole, IO_OP_WRITE, 0, 32));
		EXPECT_TRUE(mq_disk::issued.empty());
		// Sector 4096 does not adjoin the first bio, so a new request is needed. The plug's latest
		// request already holds 128 KB and is flushed before the new one is added. With merges off
		// its size is not considered and both wait for the end of the plug.
		submit_bio(data_bio(&d.whole, IO_OP_WRITE, 4096, 1));
		EXPECT_EQ(mq_disk::issued.size(), nomerges ? 0u : 1u) << nomerges;
		blk_finish_plug(&plug);
		EXPECT_EQ(mq_disk::issued.size(), 2u);
		d.complete_all();
	}
}

// Counts the runs; its address also serves as the data value that marks the callback which adds
// another one.
int callback_runs;
void count_callback(blk_plug_callback *cb, bool)
{
	callback_runs++;
	// The added callback has null data, so it adds no further one and the chain ends after two
	// runs.
	if (cb->data == &callback_runs)
		EXPECT_NE(blk_check_plugged(count_callback, nullptr, sizeof(*cb)), nullptr);
	// The callback owns its structure once it is called, so it frees it itself.
	kfree(cb);
}

TEST(Plug, CallbacksAreFoundAgainAndTheirOwnAddsRun)
{
	EXPECT_EQ(blk_check_plugged(count_callback, &callback_runs, sizeof(blk_plug_callback)),
		  nullptr)
	    << "no plug";
	blk_submit_plug plug;
	blk_start_plug(&plug);
	blk_plug_callback *a =
	    blk_check_plugged(count_callback, &callback_runs, sizeof(blk_plug_callback));
	ASSERT_NE(a, nullptr);
	// The same function and data find the entry already in the plug, so no second one is made and
	// the flush runs it once.
	EXPECT_EQ(blk_check_plugged(count_callback, &callback_runs, sizeof(blk_plug_callback)), a);
	callback_runs = 0;
	blk_finish_plug(&plug);
	EXPECT_EQ(callback_runs, 2) << "the one added by the callback ran in the same flush";
}

// An I/O accounted on a partition counts on the whole disk too. The start lies 7 jiffies back,
// which at the host's 1 ms per jiffy gives 7000000 ns, and in_flight[1], the slot for writes,
// returns to 0 when the end matches the start.
TEST_F(DispatchTest, TheEndOfAnIoCountsOnThePartitionAndItsDisk)
{
	unsigned long start = bdev_io_acct_start(&d.part, IO_OP_WRITE, jiffies - 7);
	bdev_io_acct_end(&d.part, IO_OP_WRITE, 16, start);
	for (blk_device *dev : {&d.part, &d.whole}) {
		blk_io_stats *s = per_cpu_ptr(dev->stats, 0);
		EXPECT_EQ(s->group[STAT_GROUP_WRITE].nsecs, 7u * 1000000u);
		EXPECT_EQ(s->group[STAT_GROUP_WRITE].ios, 1u);
		EXPECT_EQ(s->group[STAT_GROUP_WRITE].sectors, 16u);
		EXPECT_EQ(s->in_flight[1], 0);
	}
}

} // namespace
