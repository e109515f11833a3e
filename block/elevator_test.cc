/*
 * I/O schedulers on the host: registration's refusals, the "scheduler"
 * file's switches and text, the default choice, merges through the hash,
 * and the deadline scheduler's order of dispatch (batches, expiry, write
 * starvation, head insertion, levels and aging), its merge kinds and its
 * tunables; and the time-out timer's arming.
 */
#include "blk_mq_test_fixture.h"
#include "mq-deadline.h"

#include <asm/host_rcu.h>
#include <norva/elevator.h>
#include <norva/ioprio.h>

#include <algorithm>
#include <string>

namespace
{

// Scheduler types are registered for the whole test process, and RegistrationRefusals shows that a
// second registration of the name gives -EBUSY, so the static flag lets only the first test
// register. If deadline_start_up fails, the assertion returns before the flag is set and the next
// test tries again.
void register_deadline_once()
{
	static bool done;
	if (!done) {
		ASSERT_EQ(deadline_start_up(), 0);
		done = true;
	}
}

// Fixture with one disk of depth 64 whose queue carries QF_REGISTERED, without which a write to
// the scheduler file gives -ENOENT. Tests move jiffies by hand to make requests old, so SetUp
// keeps the starting value for TearDown to put back.
struct SchedTest : MultiQueueTest {
	mq_disk d;
	unsigned long start_jiffies;
	void SetUp() override
	{
		MultiQueueTest::SetUp();
		register_deadline_once();
		start_jiffies = jiffies;
		d.set_up(64, 0);
		blk_queue_flag_set(QF_REGISTERED, d.q);
	}
	// Order matters here. The clock goes back first, then whatever is still queued is dispatched
	// and completed, so the scheduler is empty when elevator_set_none removes it. The disk goes
	// last, once its queue has neither a scheduler nor the registered flag.
	void TearDown() override
	{
		jiffies = start_jiffies;
		d.run_runner();
		d.complete_all();
		elevator_set_none(d.q);
		blk_queue_flag_clear(QF_REGISTERED, d.q);
		d.tear_down();
		MultiQueueTest::TearDown();
	}
	std::string shown(request_queue *q)
	{
		char page[4096];
		long n = elv_iosched_show(q, page);
		// A negative result becomes an empty string, so a failed show turns up as a text mismatch
		// instead of a huge length.
		return std::string(page, size_t(n > 0 ? n : 0));
	}
	long store(const char *s) { return elv_iosched_store(d.q, s, strlen(s)); }
	/* A fresh deadline instance: positions, batch and starvation from their start. */
	void reset_scheduler()
	{
		ASSERT_EQ(elevator_switch_to(d.q, "none", true), 0);
		ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	}
	deadline_sched_data *dd()
	{
		return static_cast<deadline_sched_data *>(d.q->scheduler->data);
	}
	// Walks the type's attribute table up to the entry with a null name. An unknown name gives
	// nullptr, which attr() and attr_text() pass straight on, so tests must use names that exist
	// in the table.
	const io_sched_attribute *file(const char *name)
	{
		for (const io_sched_attribute *a = deadline_type.attrs; a->name; a++)
			if (!strcmp(a->name, name))
				return a;
		return nullptr;
	}
	long attr(const char *name, const char *value)
	{
		// On success the result is the number of bytes taken, not the value stored: "1" gives 1
		// and "-1" gives 2.
		return elv_attr_store(d.q->scheduler, file(name), value, strlen(value));
	}
	std::string attr_text(const char *name)
	{
		char page[64];
		long n = elv_attr_show(d.q->scheduler, file(name), page);
		// Errors come back as text, so one string comparison covers both outcomes; -ENODEV, for
		// example, reads "error -19".
		return n < 0 ? "error " + std::to_string(n) : std::string(page, size_t(n));
	}
	/* A one-page bio of a priority class at a sector, submitted. */
	void submit(u32 op, u64 sector, unsigned cls = IOPRIO_CLASS_BE)
	{
		// One page is 4096 bytes or 8 sectors, so a bio at 100 ends at 108. The merge tests choose
		// their sectors by this.
		bio *b = data_bio(&d.whole, op, sector, 1);
		b->priority = ioprio_value(cls, 4);
		submit_bio(b);
	}
	/* The sectors the driver was given, in order. */
	std::vector<u64> order()
	{
		std::vector<u64> v;
		for (auto &r : mq_disk::issued)
			v.push_back(r.rq->sector);
		return v;
	}
	// One letter per issued request in dispatch order, which lets a test compare the whole pattern
	// of reads and writes as a string.
	std::string directions()
	{
		std::string s;
		for (auto &r : mq_disk::issued)
			s += op_is_write(r.rq->op_flags) ? 'W' : 'R';
		return s;
	}
};

/* A type with every mandatory slot, to register under other names. */
void noop_finish(blk_request *) {}
void noop_insert(blk_mq_hw_queue *, list_head *, unsigned) {}
blk_request *noop_dispatch(blk_mq_hw_queue *)
{
	return nullptr;
}

TEST_F(SchedTest, RegistrationRefusals)
{
	// The first two rows collide with mq-deadline by name and by alias. The next three leave out
	// one mandatory operation at a time, and the two after them give a context size or alignment
	// that is refused. The last row is accepted and goes on to the checks below.
	struct {
		const char *what, *name;
		bool finish, insert, dispatch;
		u32 icq_size, icq_align;
		int want;
	} rows[] = {
	    {"the name of a registered type", "mq-deadline", true, true, true, 0, 0, -EBUSY},
	    {"the alias of a registered type", "deadline", true, true, true, 0, 0, -EBUSY},
	    {"no finish slot", "t1", false, true, true, 0, 0, -EINVAL},
	    {"no insert slot", "t2", true, false, true, 0, 0, -EINVAL},
	    {"no dispatch slot", "t3", true, true, false, 0, 0, -EINVAL},
	    {"context of 27 bytes", "t4", true, true, true, 27, 4, -EINVAL},
	    {"context aligned to 2", "t5", true, true, true, 28, 2, -EINVAL},
	    {"a fresh type with a context", "t6", true, true, true, 32, 4, 0},
	};
	printk_capture cap; /* the refusals warn */
	for (auto &r : rows) {
		io_scheduler_type t = {};
		t.name = r.name;
		t.ops.request_finish = r.finish ? noop_finish : nullptr;
		t.ops.requests_insert = r.insert ? noop_insert : nullptr;
		t.ops.request_dispatch = r.dispatch ? noop_dispatch : nullptr;
		t.icq_size = r.icq_size;
		t.icq_align = r.icq_align;
		EXPECT_EQ(elv_register(&t), r.want) << r.what;
		if (!r.want) {
			// The cache's name is the type's name followed by "_io_cq", and the cache exists only
			// while the type is registered.
			EXPECT_STREQ(t.icq_cache_name, "t6_io_cq");
			EXPECT_NE(t.icq_cache, nullptr);
			// The new type is listed after the one registered earlier. The brackets mark the
			// current choice, which is none because this test never switches the disk.
			EXPECT_EQ(shown(d.q), "[none] mq-deadline t6 \n");
			// The type is a local of the loop body, so it has to leave the registry before the
			// iteration ends; otherwise the list would keep a pointer to a dead object, and later
			// tests would see t6 in the file's text.
			elv_unregister(&t);
			EXPECT_EQ(t.icq_cache, nullptr);
		}
	}
}

/* A type keeping per-task contexts, counting their hooks. */
int contexts_made, contexts_exited;
void count_init(io_sched_context *)
{
	contexts_made++;
}
void count_exit(io_sched_context *)
{
	contexts_exited++;
}
int ctx_init_queue(request_queue *, io_scheduler_queue *)
{
	return 0;
}

// Follows one per-task context through its life: the first ioc_find_get_icq makes it, the second
// finds it again, the switch to none runs its exit hook, and io_context_exit_task then takes the
// task's I/O context away. The two counters prove that each hook ran once.
TEST_F(SchedTest, SchedulerContextsPerTaskAndQueue)
{
	// The start-up of I/O contexts is global to the process as well, so it is done once, as in
	// register_deadline_once.
	static bool ioc_ready;
	if (!ioc_ready) {
		ASSERT_EQ(blk_ioc_start_up(), 0);
		ioc_ready = true;
	}
	io_scheduler_type t = {};
	t.name = "ctx-test";
	t.icq_size = 32;
	t.icq_align = 4;
	t.ops.init_queue = ctx_init_queue;
	t.ops.request_finish = noop_finish;
	t.ops.requests_insert = noop_insert;
	t.ops.request_dispatch = noop_dispatch;
	t.ops.init_io_context = count_init;
	t.ops.exit_io_context = count_exit;
	ASSERT_EQ(elv_register(&t), 0);
	ASSERT_EQ(elevator_switch_to(d.q, "ctx-test", true), 0);
	task_struct *me = get_current();
	// ioc_lookup_icq only looks and creates nothing, so the task still has no I/O context after
	// this call.
	EXPECT_EQ(ioc_lookup_icq(d.q), nullptr) << "no I/O context yet";
	io_sched_context *icq = ioc_find_get_icq(d.q);
	ASSERT_NE(icq, nullptr);
	ASSERT_NE(me->io_context, nullptr) << "made for the task";
	EXPECT_EQ(icq->ioc, me->io_context);
	EXPECT_EQ(icq->q, d.q);
	EXPECT_EQ(contexts_made, 1);
	EXPECT_EQ(ioc_lookup_icq(d.q), icq);
	EXPECT_EQ(ioc_find_get_icq(d.q), icq) << "found, not made again";
	EXPECT_EQ(contexts_made, 1);
	// One put for each of the two ioc_find_get_icq calls above. The lookups in between took no
	// reference that would need returning.
	put_io_context(me->io_context);
	put_io_context(me->io_context);
	ASSERT_EQ(elevator_switch_to(d.q, "none", true), 0);
	EXPECT_EQ(contexts_exited, 1) << "the queue's contexts go with its scheduler";
	EXPECT_EQ(ioc_lookup_icq(d.q), nullptr);
	io_context_exit_task(me);
	EXPECT_EQ(me->io_context, nullptr);
	// Passes an RCU quiescent state before the type is unregistered, because unregistering gives
	// up the cache that the contexts were allocated from.
	host_rcu_quiescent();
	elv_unregister(&t);
}

TEST_F(SchedTest, TheSchedulerFile)
{
	elevator_set_default(d.q);
	EXPECT_EQ(shown(d.q), "none [mq-deadline] \n") << "one hardware queue: the default";
	struct {
		const char *write;
		long want;
		const char *after;
	} steps[] = {
	    {"  mq-deadline \n", 15, "none [mq-deadline] \n"},
	    {" deadline\n", 10, "none [mq-deadline] \n"},
	    {"none", 4, "[none] mq-deadline \n"},
	    {"noop", -EINVAL, "[none] mq-deadline \n"},
	    {"none\n", 5, "[none] mq-deadline \n"},
	    {"deadline", 8, "none [mq-deadline] \n"},
	};
	for (auto &s : steps) {
		// The steps build on each other, so a refused write must leave the previous choice
		// standing. A successful write returns its full length, white space included: "
		// mq-deadline \n" is 2 + 11 + 1 + 1 = 15. The alias "deadline" selects mq-deadline and is
		// shown under the full name.
		EXPECT_EQ(store(s.write), s.want) << s.write;
		EXPECT_EQ(shown(d.q), s.after) << s.write;
	}
	blk_queue_flag_set(QF_NO_SCHED_SWITCH, d.q);
	EXPECT_EQ(store("none"), -EBUSY) << "another switch is running";
	blk_queue_flag_clear(QF_NO_SCHED_SWITCH, d.q);
	blk_queue_flag_clear(QF_REGISTERED, d.q);
	EXPECT_EQ(store("none"), -ENOENT) << "not registered";
	blk_queue_flag_set(QF_REGISTERED, d.q);
	// The last successful step chose mq-deadline and the two refused writes changed nothing, so
	// this still reads the scheduler's own depth: 2 x min(64, 128) = 128 for the disk's depth of
	// 64.
	EXPECT_EQ(d.q->nr_requests, 128u) << "2 x min(64, 128) scheduler tags";
}

/* Two hardware queues on one CPU: one for the default type, one for reads. */
void map_two(blk_mq_tag_pool *pool)
{
	// Map 0 gets hardware queue 0 and map 1 gets hardware queue 1, one queue each.
	for (u32 t = 0; t < 2; t++) {
		pool->maps[t].first_queue = t;
		pool->maps[t].queue_count = 1;
		blk_mq_map_queues_default(&pool->maps[t]);
	}
}

TEST_F(SchedTest, DefaultChoice)
{
	static constexpr blk_mq_operations ops = {
	    .issue = mq_disk::issue, .complete = mq_disk::complete, .map_cpus = map_two};
	blk_mq_tag_pool two = {};
	two.operations = &ops;
	two.hw_queue_count = 2;
	two.map_count = 2;
	two.depth = 8;
	two.node = -1;
	ASSERT_EQ(blk_mq_alloc_tag_set(&two), 0);
	mq_disk wide;
	wide.set_up(8, 0, &two);
	ASSERT_EQ(wide.q->hw_queue_count, 2u);
	blk_queue_flag_set(QF_REGISTERED, wide.q);
	elevator_set_default(wide.q);
	EXPECT_EQ(shown(wide.q), "[none] mq-deadline \n") << "two hardware queues";
	// The scheduler, the flag and the disk go before the tag set, since the disk's queue was built
	// on it.
	elevator_set_none(wide.q);
	blk_queue_flag_clear(QF_REGISTERED, wide.q);
	wide.tear_down();
	blk_mq_free_tag_set(&two);

	// This disk has a single hardware queue, which alone would give mq-deadline as
	// TheSchedulerFile shows, so the flag by itself decides here.
	d.pool->flags |= TPF_NO_DEFAULT_SCHED;
	elevator_set_default(d.q);
	EXPECT_EQ(shown(d.q), "[none] mq-deadline \n") << "the driver wants none";
	d.pool->flags &= ~TPF_NO_DEFAULT_SCHED;
}

// The last-merge candidate is the request at 0, which ends at 8, so the bio at 108 can find the
// request ending there only through the hash. Merged, it makes two pages, 8192 bytes. With
// QF_NO_EXT_MERGES the hash is not consulted and three requests are issued.
TEST_F(SchedTest, BackMergeThroughTheHash)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	submit(IO_OP_WRITE, 0);
	submit(IO_OP_WRITE, 100);
	ASSERT_EQ(d.q->last_merge->sector, 0u) << "the first request is the candidate";
	submit(IO_OP_WRITE, 108);
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 2u);
	EXPECT_EQ(mq_disk::issued[1].rq->bytes, 8192u) << "the bio joined the request at 100";

	d.complete_all();
	mq_disk::issued.clear();
	blk_queue_flag_set(QF_NO_EXT_MERGES, d.q);
	submit(IO_OP_WRITE, 0);
	submit(IO_OP_WRITE, 100);
	submit(IO_OP_WRITE, 108);
	d.run_runner();
	EXPECT_EQ(mq_disk::issued.size(), 3u) << "only the candidate is tried";
	blk_queue_flag_clear(QF_NO_EXT_MERGES, d.q);
}

TEST_F(SchedTest, FrontMergeOfASubmittedBio)
{
	/* A bio ending where a queued request starts, not adjoining the last-merge candidate. */
	struct {
		const char *front_merges;
		bool no_ext;
		size_t issued;
	} cases[] = {{"1", false, 2}, {"0", false, 3}, {"1", true, 3}};
	// The read at 200 is submitted first and becomes the candidate, so it cannot take the bio at
	// 92. That bio ends at 92 + 8 = 100, where the second request starts. It merges only with
	// front_merges on and extended merges allowed; either one switched off leaves three requests.
	for (const auto &c : cases) {
		reset_scheduler();
		EXPECT_EQ(attr("front_merges", c.front_merges), 1);
		if (c.no_ext)
			blk_queue_flag_set(QF_NO_EXT_MERGES, d.q);
		submit(IO_OP_READ, 200);
		submit(IO_OP_READ, 100);
		submit(IO_OP_READ, 92);
		blk_queue_flag_clear(QF_NO_EXT_MERGES, d.q);
		d.run_runner();
		ASSERT_EQ(mq_disk::issued.size(), c.issued) << c.front_merges << c.no_ext;
		if (c.issued == 2) {
			EXPECT_EQ(mq_disk::issued[0].rq->sector, 92u);
			EXPECT_EQ(mq_disk::issued[0].rq->bytes, 8192u) << "the bio went before 100";
		}
		d.complete_all();
		mq_disk::issued.clear();
	}
}

// The reads are 8 sectors long and at least 64 apart, so none merge and the issue order shows the
// scheduler's choices alone. In time, they come out by sector. Once expired, the oldest read, at
// 1000, starts a batch although 0 is lower.
TEST_F(SchedTest, ReadsInSectorOrderAndTheExpiredFifoHeadRestarts)
{
	/* Inserted first 1000, then 0, then 22 reads from 1064 on, none adjoining another. */
	std::vector<u64> sectors = {1000, 0};
	for (u64 i = 0; i < 20; i++)
		sectors.push_back(1064 + 64 * i);
	std::vector<u64> ascending = sectors;
	std::sort(ascending.begin(), ascending.end());
	for (bool expired : {false, true}) {
		reset_scheduler();
		for (u64 s : sectors)
			submit(IO_OP_READ, s);
		if (expired)
			jiffies = jiffies + 500; /* the oldest read has waited 500 ms */
		d.run_runner();
		std::vector<u64> want = ascending;
		if (expired) {
			/* The expired FIFO head first, a batch of 16 from it, then the next head.
			 */
			want = {1000};
			// The batch of 16 is 1000 plus the 15 reads from 1064 to 1960. The FIFO head is then
			// 0, also expired, and starts a new batch that continues in sector order at 1064 + 64
			// * 15 = 2024.
			for (u64 i = 0; i < 15; i++)
				want.push_back(1064 + 64 * i);
			want.push_back(0);
			for (u64 i = 15; i < 20; i++)
				want.push_back(1064 + 64 * i);
		}
		EXPECT_EQ(order(), want) << (expired ? "expired" : "in time");
		d.complete_all();
		mq_disk::issued.clear();
	}
}

TEST_F(SchedTest, WritesGetEveryThirdChoiceUnlessStarvedForever)
{
	reset_scheduler();
	// A batch of one makes the scheduler choose a direction anew for each request, so the string
	// shows every decision.
	EXPECT_EQ(attr("fifo_batch", "1"), 1);
	for (u64 i = 0; i < 6; i++) {
		submit(IO_OP_READ, i * 64);
		submit(IO_OP_WRITE, 10000 + i * 64);
	}
	d.run_runner();
	/* The first write keeps the initial direction; then reads win twice per write. */
	EXPECT_EQ(directions().substr(0, 7), "WRRWRRW");

	d.complete_all();
	mq_disk::issued.clear();
	reset_scheduler();
	EXPECT_EQ(attr("fifo_batch", "1"), 1);
	EXPECT_EQ(attr("writes_starved", "-1"), 2);
	EXPECT_EQ(attr_text("writes_starved"), "-1\n");
	for (u64 i = 0; i < 4; i++) {
		submit(IO_OP_WRITE, 20000 + i * 64);
		submit(IO_OP_READ, 30000 + i * 64);
	}
	d.run_runner();
	EXPECT_EQ(directions(), "WRRRRWWW") << "writes only once no read waits";
}

TEST_F(SchedTest, HeadInsertionGoesFirst)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	submit(IO_OP_READ, 0, IOPRIO_CLASS_RT);
	submit(IO_OP_READ, 64, IOPRIO_CLASS_RT);
	// Made and inserted by hand because submit() has no means of asking for head insertion. The
	// request is a write at a high sector, so neither direction nor sector order would bring it
	// out first.
	blk_request *rq = blk_mq_get_new_request(d.q, IO_OP_WRITE, 0);
	ASSERT_FALSE(is_error_ptr(rq));
	rq->sector = 999;
	blk_mq_request_insert(rq, BLK_INSERT_AT_HEAD);
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 3u);
	EXPECT_EQ(mq_disk::issued[0].rq, rq) << "before the sorted real-time reads";
}

TEST_F(SchedTest, InsertingARequestThatHoldsADriverTagWarns)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	blk_request *rq = blk_mq_get_new_request(d.q, IO_OP_WRITE, 0);
	ASSERT_FALSE(is_error_ptr(rq));
	rq->sector = 8;
	// Takes the driver tag too early on purpose. A request normally reaches the scheduler without
	// one, hence the warning, but the insertion still goes through.
	ASSERT_TRUE(blk_mq_driver_tag_take(rq));
	{
		printk_capture cap;
		blk_mq_request_insert(rq, 0);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	d.run_runner();
	ASSERT_EQ(mq_disk::issued.size(), 1u);
	EXPECT_EQ(mq_disk::issued[0].rq, rq) << "still issued";
}

TEST_F(SchedTest, LevelsAgingAndAQueuedLevelInFlight)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	unsigned long t = jiffies;
	submit(IO_OP_READ, 5000, IOPRIO_CLASS_IDLE);
	jiffies = t + 1;
	submit(IO_OP_READ, 0, IOPRIO_CLASS_RT);
	// The idle read has waited 9999 jiffies, one short of the 10000 at which the second half of
	// the test sees it overtake, so the real-time read still goes first.
	jiffies = t + 9999;
	d.run_runner();
	EXPECT_EQ(order(), std::vector<u64>{0}) << "the real-time level holds the idle one back";
	// Nothing has completed since the last run. The real-time level has no queued request left,
	// but its one in flight is enough to hold back the idle read.
	d.run_runner();
	EXPECT_EQ(order().size(), 1u) << "still in flight: lower levels wait";
	d.complete_all();
	d.run_runner();
	EXPECT_EQ(order(), (std::vector<u64>{0, 5000}));

	/* Aging: an idle request whose start is 10 s old goes before real time. */
	d.complete_all();
	mq_disk::issued.clear();
	t = jiffies;
	submit(IO_OP_READ, 7000, IOPRIO_CLASS_IDLE);
	jiffies = t + 1;
	submit(IO_OP_READ, 64, IOPRIO_CLASS_RT);
	// Now the idle read is exactly 10000 jiffies old, which shows that the limit itself counts as
	// aged. The real-time read, one jiffy younger, does not age first.
	jiffies = t + 10000;
	d.run_runner();
	ASSERT_GE(order().size(), 1u);
	EXPECT_EQ(order()[0], 7000u);
}

TEST_F(SchedTest, DiscardMergeNeedsSeveralDiscardSegments)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	d.q->limits.max_hw_discard_sectors = d.q->limits.max_discard_sectors = 1024;
	d.q->limits.discard_granularity = 512;
	submit(IO_OP_READ, 0); /* the last-merge candidate */
	bio *queued = bio_alloc(&d.whole, 0, IO_OP_DISCARD, GFP_KERNEL);
	queued->pos.sector = 100;
	queued->pos.bytes_left = 8 << 9;
	queued->priority = ioprio_value(IOPRIO_CLASS_BE, 4);
	// This bio is submitted and will complete during tear-down, so it needs an end callback. The
	// bio b below is only offered to iosched_find_merge and never submitted, so the test drops it
	// itself.
	queued->on_complete = note_end;
	queued->owner_data = this;
	submit_bio(queued);
	bio *b = bio_alloc(&d.whole, 0, IO_OP_DISCARD, GFP_KERNEL);
	b->pos.sector = 92;
	b->pos.bytes_left = 8 << 9;
	b->priority = ioprio_value(IOPRIO_CLASS_BE, 4);
	// The bio covers sectors 92 to 99 and the queued discard starts at 100, so they adjoin. With
	// one segment allowed that is an ordinary front merge; with four, the discard kind is reported
	// instead. The call only reports a match and merges nothing, so the same bio serves both
	// rounds.
	for (u16 segs : {1, 4}) {
		d.q->limits.max_discard_segments = segs;
		blk_request *rq = nullptr;
		EXPECT_EQ(iosched_find_merge(d.q, &rq, b), segs > 1 ? MERGE_DISCARD : MERGE_FRONT)
		    << segs;
		ASSERT_NE(rq, nullptr);
		EXPECT_EQ(rq->sector, 100u);
	}
	bio_put(b);
}

TEST_F(SchedTest, Tunables)
{
	ASSERT_EQ(elevator_switch_to(d.q, "mq-deadline", true), 0);
	struct {
		const char *name, *write, *read_back;
	} rows[] = {
	    {"fifo_batch", "-5", "0\n"},      {"front_merges", "7", "1\n"},
	    {"writes_starved", "-1", "-1\n"}, {"read_expire", "250", "250\n"},
	    {"write_expire", "0x10", "16\n"}, {"prio_aging_expire", "010", "8\n"},
	};
	// The rows show clamping and number bases: -5 is raised to 0 and 7 lowered to 1, while
	// writes_starved keeps its -1. "0x10" is read as hexadecimal 16 and "010" as octal 8.
	for (auto &r : rows) {
		EXPECT_EQ(attr(r.name, r.write), long(strlen(r.write))) << r.name;
		EXPECT_EQ(attr_text(r.name), r.read_back) << r.name;
	}
	EXPECT_EQ(attr("fifo_batch", "x"), -EINVAL) << "a parse error as it is";

	/* A file without an operation, and an instance on its way out. */
	io_sched_attribute write_only = {"w", 0200, nullptr, nullptr};
	char page[16];
	EXPECT_EQ(elv_attr_show(d.q->scheduler, &write_only, page), -EIO);
	EXPECT_EQ(elv_attr_store(d.q->scheduler, &write_only, "1", 1), -EIO);
	// Set by hand to stand for an instance being removed: both directions then give -ENODEV, which
	// is -19. It is cleared again because TearDown still has to remove this instance in the
	// ordinary way.
	set_bit(IOS_DYING, &d.q->scheduler->flags);
	EXPECT_EQ(attr_text("fifo_batch"), "error -19");
	EXPECT_EQ(attr("fifo_batch", "3"), -ENODEV);
	clear_bit(IOS_DYING, &d.q->scheduler->flags);
}

TEST_F(SchedTest, TheTimeoutTimerIsArmedOnceWithinItsBound)
{
	unsigned long t = jiffies;
	submit(IO_OP_READ, 0);
	ASSERT_TRUE(timer_pending(&d.q->expiry_timer));
	unsigned long first = d.q->expiry_timer.expires;
	// The request's own deadline is 30000 jiffies away, as the last line checks, but the timer is
	// set for at most 6024, so it goes off well before that deadline.
	EXPECT_TRUE(time_before_eq(first, t + 6024)) << first - t;
	jiffies = t + 10;
	// This request comes 10 jiffies later and so is due later than the first. The pending timer
	// already fires early enough for it and keeps its expiry.
	submit(IO_OP_READ, 64);
	EXPECT_EQ(d.q->expiry_timer.expires, first) << "not re-armed for a later request";
	EXPECT_EQ(mq_disk::issued.size(), 2u);
	EXPECT_EQ(mq_disk::issued[0].rq->deadline, t + 30000);
}

} // namespace
