/*
 * The multi-queue test kernel (kimage-blkmq): after the start-up calls,
 * thread 1 drives a multi-queue test driver over RAM. Pool A has depth 32
 * with 4 reserved tags and carries two queues; pool B has depth 64 and one
 * queue for the plug cases and the benchmark. The driver's issue copies a
 * request's data and hands the request to the device, which finishes it a
 * fixed time after its issue; a high-resolution timer completes the
 * finished requests in interrupt context. The driver holds requests when
 * told to, answers from a script first, and counts the requests it is
 * asked to set up. It prints "blk-mq selftest: N passed, M failed" and
 * powers off. With "blkmq-test=bench" it counts the instructions of 4096
 * reads of 4 KiB with 32 in flight beside 4096 copies of 4 KiB.
 */
#include <asm/spr.h>
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/elevator.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/jiffies.h>
#include <norva/mm.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>
#include <norva/vmalloc.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../harness/test_checks.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"blk-mq selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

constexpr u64 DISK_SECTORS = 4096;
constexpr unsigned SCRIPT_MAX = 8;
constexpr unsigned LOG_MAX = 80;
constexpr unsigned WAIT_MAX = 128;

/* One disk of the driver: its queue and device records. */
struct ram_queue {
	gendisk disk;
	blk_device whole;
	request_queue *q;
};

/* One issue the driver saw. */
struct issue_entry {
	blk_request *rq;
	bool last;
	blk_status answer;
	u64 at_ns;
};

struct ram_driver {
	u8 *ram;
	blk_mq_tag_pool pool_a, pool_b;
	ram_queue a1, a2, b;
	/*
	 * Requests the device is working on, a ring in issue order, each with
	 * the time it finishes; and those held back for the test.
	 */
	blk_request *waiting[WAIT_MAX];
	u64 finish_ns[WAIT_MAX];
	unsigned waiting_head, waiting_count;
	blk_request *held[64];
	unsigned held_count;
	bool hold;
	blk_status script[SCRIPT_MAX];
	unsigned script_len, script_pos;
	issue_entry log[LOG_MAX];
	unsigned log_count;
	unsigned timeouts;
	int timeout_answer;
	unsigned request_inits;
	u64 delay_ns; /* from issue to the request's finish */
	u64 slack_ns; /* the completion timer's slack: 0, or the default timer slack */
	unsigned interrupts;
	hrtimer timer;
	waitqueue_head done_wq;
} rd;

u64 now_ns()
{
	return u64(ktime_get());
}

void move_data(blk_request *rq)
{
	u8 *at = rd.ram + rq->sector * BLK_SECTOR_BYTES;
	for (bio *b = rq->first_bio; b; b = b->next) {
		u32 idx = b->pos.seg_index, done = b->pos.seg_done, left = b->pos.bytes_left;
		while (left) {
			const bio_segment &s = b->segments[idx++];
			u32 len = min(s.len - done, left);
			u8 *mem = static_cast<u8 *>(page_address(s.page)) + s.offset + done;
			if (op_is_write(rq->op_flags))
				memcpy(at, mem, len);
			else
				memcpy(mem, at, len);
			at += len;
			left -= len;
			done = 0;
		}
	}
}

/*
 * The device's completion interrupt: it reports every request finished by
 * now, and is raised again for the oldest one still working. Issues made by
 * the completions go to the ring's end; one made into an empty ring arms the
 * timer itself.
 */
int timer_fired(hrtimer *timer)
{
	blk_request *list[WAIT_MAX];
	unsigned n = 0;
	u64 now = now_ns();
	rd.interrupts++;
	while (rd.waiting_count && rd.finish_ns[rd.waiting_head] <= now) {
		list[n++] = rd.waiting[rd.waiting_head];
		rd.waiting_head = (rd.waiting_head + 1) % WAIT_MAX;
		rd.waiting_count--;
	}
	for (unsigned i = 0; i < n; i++)
		blk_mq_complete_request(list[i]);
	if (!rd.waiting_count || hrtimer_is_queued(timer))
		return HRTIMER_NORESTART;
	hrtimer_set_expires_range_ns(timer, s64(rd.finish_ns[rd.waiting_head]), s64(rd.slack_ns));
	return HRTIMER_RESTART;
}

/*
 * Hands a request to the device, which finishes it delay_ns from now. The
 * requests before it finish first, so the timer is armed only for the first
 * in an empty ring.
 */
void device_take(blk_request *rq)
{
	unsigned long flags = arch_local_irq_save();
	u64 finish = now_ns() + rd.delay_ns;
	BUG_ON(rd.waiting_count == WAIT_MAX);
	unsigned at = (rd.waiting_head + rd.waiting_count++) % WAIT_MAX;
	rd.waiting[at] = rq;
	rd.finish_ns[at] = finish;
	if (rd.waiting_count == 1)
		hrtimer_start_range_ns(&rd.timer, s64(finish), s64(rd.slack_ns),
				       HRTIMER_MODE_ABS | HRTIMER_MODE_HARD);
	arch_local_irq_restore(flags);
}

blk_status ram_issue(blk_mq_hw_queue *, const blk_mq_queue_args *args)
{
	blk_request *rq = args->rq;
	blk_status st = BLK_STATUS_OK;
	if (rd.script_pos < rd.script_len)
		st = rd.script[rd.script_pos++];
	if (rd.log_count < LOG_MAX)
		rd.log[rd.log_count++] = {rq, args->last, st, now_ns()};
	if (st != BLK_STATUS_OK)
		return st;
	blk_mq_start_request(rq);
	move_data(rq);
	if (rd.hold) {
		unsigned long flags = arch_local_irq_save();
		rd.held[rd.held_count++] = rq;
		arch_local_irq_restore(flags);
	} else {
		device_take(rq);
	}
	return BLK_STATUS_OK;
}

/*
 * Completions run from the timer's interrupt and a waiter queues itself
 * before it tests its condition, so an empty wait queue needs no wake-up.
 */
void wake_done_waiters(void)
{
	if (waitqueue_active(&rd.done_wq))
		wake_up_all(&rd.done_wq);
}

void ram_complete(blk_request *rq)
{
	blk_mq_end_request(rq, BLK_STATUS_OK);
	wake_done_waiters();
}

int ram_timed_out(blk_request *)
{
	rd.timeouts++;
	wake_up_all(&rd.done_wq);
	return rd.timeout_answer;
}

/* Counts the requests the block layer asks the driver to set up. */
int ram_request_init(blk_mq_tag_pool *, blk_request *, unsigned, int)
{
	rd.request_inits++;
	return 0;
}

constexpr blk_mq_operations ram_ops = {.issue = ram_issue,
				       .timed_out = ram_timed_out,
				       .complete = ram_complete,
				       .request_init = ram_request_init};

/* Hands the oldest held request to the timer. */
void release_held(void)
{
	unsigned long flags = arch_local_irq_save();
	BUG_ON(!rd.held_count);
	blk_request *rq = rd.held[0];
	memmove(rd.held, rd.held + 1, --rd.held_count * sizeof(rd.held[0]));
	device_take(rq);
	arch_local_irq_restore(flags);
}

void release_all_held(void)
{
	while (rd.held_count)
		release_held();
}

void queue_set_up(ram_queue *rq, blk_mq_tag_pool *pool, const char *name)
{
	rq->q = blk_mq_queue_alloc(pool, nullptr, &rd);
	BUG_ON(is_error_ptr(rq->q));
	strcpy(rq->disk.disk_name, name);
	rq->disk.queue = rq->q;
	rq->disk.whole = &rq->whole;
	rq->q->disk = &rq->disk;
	BUG_ON(bioset_init(&rq->disk.split_set, 2, 0, BSF_SEGMENTS));
	rq->whole.disk = &rq->disk;
	rq->whole.queue = rq->q;
	rq->whole.stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
	rq->whole.nr_sectors = DISK_SECTORS;
}

void driver_set_up(void)
{
	rd.ram = static_cast<u8 *>(vzalloc_noprof(DISK_SECTORS * BLK_SECTOR_BYTES));
	BUG_ON(!rd.ram);
	rd.delay_ns = 20000;
	init_waitqueue_head(&rd.done_wq);
	hrtimer_setup(&rd.timer, timer_fired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	rd.pool_a.operations = &ram_ops;
	rd.pool_a.hw_queue_count = 1;
	rd.pool_a.depth = 32;
	rd.pool_a.reserved = 4;
	rd.pool_a.node = -1;
	BUG_ON(blk_mq_alloc_tag_set(&rd.pool_a));
	BUG_ON(blk_mq_tag_pool_init_single(&rd.pool_b, &ram_ops, 64, 0));
	queue_set_up(&rd.a1, &rd.pool_a, "mqa0");
	queue_set_up(&rd.b, &rd.pool_b, "mqb0");
}

template <unsigned N>
void script(const blk_status (&answers)[N])
{
	static_assert(N <= SCRIPT_MAX);
	rd.script_len = rd.script_pos = 0;
	for (blk_status s : answers)
		rd.script[rd.script_len++] = s;
}

/* Bios that count their ends. */
struct bio_waiter {
	unsigned ended;
	blk_status status;
};

void bio_done(bio *b)
{
	auto *w = static_cast<bio_waiter *>(b->owner_data);
	w->ended++;
	if (b->status)
		w->status = b->status;
	bio_put(b);
	wake_done_waiters();
}

page *pages[64];

bio *page_bio(ram_queue *to, u32 op, u64 sector, unsigned npages, bio_waiter *w, unsigned first = 0)
{
	bio *b = bio_alloc(&to->whole, npages, op, GFP_KERNEL);
	b->pos.sector = sector;
	for (unsigned i = 0; i < npages; i++)
		(void)bio_add_page(b, pages[(first + i) % 64], PAGE_SIZE, 0);
	b->on_complete = bio_done;
	b->owner_data = w;
	return b;
}

/* Polls a condition every millisecond, for at most a second. */
template <typename F>
bool wait_until(F cond)
{
	for (int i = 0; i < 1000; i++) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}

void wait_ended(bio_waiter *w, unsigned count)
{
	wait_event(rd.done_wq, load_once(w->ended) >= count);
}

void log_reset(void)
{
	rd.log_count = 0;
}

/* Whether a context's flush queue is there, idle, with its flush request. */
bool flush_queue_idle(request_queue *q)
{
	flush_sequencer *fq = q->hw_queues[0]->flush_state;
	return fq && fq->flush_rq && fq->flush_rq->state == RQ_IDLE &&
	       fq->pending_index == fq->running_index && list_empty(&fq->lists[0]) &&
	       list_empty(&fq->lists[1]);
}

void case_flush_queues(void)
{
	/* 32 and 64 driver-tag requests, and one flush request per context. */
	check("each hardware context has an idle flush request set up by the driver",
	      flush_queue_idle(rd.a1.q) && flush_queue_idle(rd.b.q) &&
		  rd.a1.q->hw_queues[0]->flush_state != rd.b.q->hw_queues[0]->flush_state &&
		  rd.request_inits == 32 + 64 + 2);
}

void case_tag_numbering(void)
{
	blk_request *rqs[29];
	bool in_range = true;
	for (int i = 0; i < 28; i++) {
		rqs[i] = blk_mq_get_new_request(rd.a1.q, IO_OP_WRITE, BLK_ALLOC_NOWAIT);
		in_range &= !is_error_ptr(rqs[i]) && rqs[i]->tag >= 4 && rqs[i]->tag <= 31;
	}
	blk_request *extra = blk_mq_get_new_request(rd.a1.q, IO_OP_WRITE, BLK_ALLOC_NOWAIT);
	blk_request *reserved =
	    blk_mq_get_new_request(rd.a1.q, IO_OP_WRITE, BLK_ALLOC_NOWAIT | BLK_ALLOC_RESERVED);
	check("normal tags run 4-31", in_range && ptr_error(extra) == -EWOULDBLOCK);
	check("a reserved request takes a tag below 4",
	      !is_error_ptr(reserved) && reserved->tag >= 0 && reserved->tag < 4 &&
		  (reserved->flags & RF_RESERVED));
	for (int i = 0; i < 28; i++)
		blk_mq_free_request(rqs[i]);
	if (!is_error_ptr(reserved))
		blk_mq_free_request(reserved);
}

void case_tag_sleep(void)
{
	bio_waiter w = {};
	rd.hold = true;
	log_reset();
	for (unsigned i = 0; i < 28; i++)
		submit_bio(page_bio(&rd.a1, IO_OP_WRITE, i * 64, 1, &w, i));
	bool all_in = rd.held_count == 28;
	/*
	 * A timer completes the held requests a while later; the 29th waits
	 * for their tags (waiters are woken a batch of freed tags at a time).
	 */
	rd.hold = false;
	hrtimer release;
	hrtimer_setup(
	    &release,
	    [](hrtimer *) {
		    release_all_held();
		    return HRTIMER_NORESTART;
	    },
	    CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	u64 before = now_ns();
	hrtimer_start_range_ns(&release, 2000000, 0, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	submit_bio(page_bio(&rd.a1, IO_OP_WRITE, 28 * 64, 1, &w, 28));
	u64 after = now_ns();
	bool waited = after - before >= 2000000 && w.ended >= 1;
	release_all_held();
	wait_ended(&w, 29);
	check("the 29th normal request sleeps until a completion frees a tag",
	      all_in && waited && w.status == BLK_STATUS_OK);
}

void case_resource_answers(void)
{
	bio_waiter w = {};
	log_reset();
	script({BLK_STATUS_RESOURCE, BLK_STATUS_RESOURCE});
	submit_bio(page_bio(&rd.a1, IO_OP_READ, 0, 1, &w));
	bool parked = w.ended == 0 && !list_empty(&rd.a1.q->hw_queues[0]->issue_first);
	wait_ended(&w, 1);
	u64 gap = rd.log_count >= 3 ? rd.log[2].at_ns - rd.log[1].at_ns : 0;
	check("a request answered 9 twice waits on issue_first and is issued again 3 ms later",
	      parked && rd.log_count == 3 && gap >= 1500000 && gap <= 8000000);

	bio_waiter first = {}, second = {};
	log_reset();
	rd.hold = true;
	submit_bio(page_bio(&rd.a1, IO_OP_READ, 64, 1, &first));
	bool first_in = wait_until([] { return load_once(rd.held_count) == 1; });
	script({BLK_STATUS_DEV_RESOURCE, BLK_STATUS_DEV_RESOURCE});
	rd.hold = false;
	submit_bio(page_bio(&rd.a1, IO_OP_READ, 128, 1, &second));
	msleep(5);
	bool waiting = second.ended == 0 && rd.log_count == 3;
	u64 released = now_ns();
	release_held();
	wait_ended(&first, 1);
	wait_ended(&second, 1);
	check("a request answered 13 is issued again when another completes",
	      first_in && waiting && rd.log_count == 4 && rd.log[3].at_ns >= released);
}

void case_sharing(void)
{
	queue_set_up(&rd.a2, &rd.pool_a, "mqa1");
	bool shared = (rd.pool_a.flags & TPF_SHARED) &&
		      blk_mq_hw_queue_shared(rd.a1.q->hw_queues[0]) &&
		      blk_mq_hw_queue_shared(rd.a2.q->hw_queues[0]);
	bio_waiter w = {};
	submit_bio(page_bio(&rd.a2, IO_OP_WRITE, 0, 1, &w));
	wait_ended(&w, 1);
	blk_mq_queue_destroy(rd.a2.q);
	blk_put_queue(rd.a2.q);
	check("both queues of a pool are shared and the survivor is unshared",
	      shared && w.status == BLK_STATUS_OK && !(rd.pool_a.flags & TPF_SHARED) &&
		  !blk_mq_hw_queue_shared(rd.a1.q->hw_queues[0]));
}

void case_partial(void)
{
	bio_waiter w = {};
	rd.hold = true;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	for (unsigned i = 0; i < 4; i++)
		submit_bio(page_bio(&rd.b, IO_OP_WRITE, 512 + i * 8, 1, &w, i));
	blk_finish_plug(&plug);
	rd.hold = false;
	bool one = rd.held_count == 1 && rd.held[0]->bytes == 16384;
	blk_request *rq = one ? rd.held[0] : nullptr;
	bool ok = one;
	if (one) {
		rd.held_count = 0;
		ok &= blk_update_request(rq, BLK_STATUS_OK, 4096) && w.ended == 1;
		ok &= blk_update_request(rq, BLK_STATUS_OK, 4096) && w.ended == 2;
		ok &= !blk_update_request(rq, BLK_STATUS_OK, 8192) && w.ended == 4;
		blk_mq_complete_and_free_request(rq, BLK_STATUS_OK);
	}
	release_all_held();
	check("a 16384-byte request ends each bio as its bytes are covered", ok);
}

struct frozen_submit {
	work_item work;
	bio_waiter w;
	bool started;
};

void frozen_submit_fn(work_item *work)
{
	auto *f = record_of(work, frozen_submit, work);
	store_once(f->started, true);
	submit_bio(page_bio(&rd.b, IO_OP_READ, 1024, 1, &f->w));
}

void case_freeze(void)
{
	frozen_submit f = {};
	work_init(&f.work, frozen_submit_fn);
	blk_mq_freeze_queue_nomemsave(rd.b.q);
	blk_mq_freeze_queue_nomemsave(rd.b.q);
	(void)queue_work(system_dfl_wq, &f.work);
	msleep(3);
	blk_mq_unfreeze_queue_nomemrestore(rd.b.q);
	msleep(3);
	bool still = load_once(f.started) && f.w.ended == 0;
	blk_mq_unfreeze_queue_nomemrestore(rd.b.q);
	wait_ended(&f.w, 1);
	(void)flush_work(&f.work);
	check("after two freezes a submitter waits until the second unfreeze", still);
}

void case_quiesce(void)
{
	bio_waiter w = {};
	log_reset();
	blk_mq_quiesce_queue(rd.b.q);
	submit_bio(page_bio(&rd.b, IO_OP_READ, 1536, 1, &w));
	msleep(3);
	bool held_back = rd.log_count == 0 && w.ended == 0;
	blk_mq_unquiesce_queue(rd.b.q);
	wait_ended(&w, 1);
	check("a request submitted while quiesced is issued at the unquiesce",
	      held_back && rd.log_count == 1);
}

void case_plug(void)
{
	bio_waiter w = {};
	log_reset();
	rd.hold = true;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	bool quiet = true;
	for (unsigned i = 0; i < 33; i++) {
		/* Apart, so that none merges. */
		submit_bio(page_bio(&rd.b, IO_OP_WRITE, i * 16, 1, &w, i));
		if (i < 32)
			quiet &= rd.log_count == 0;
	}
	bool ordered = rd.log_count == 32;
	for (unsigned i = 0; i < rd.log_count && ordered; i++)
		ordered = rd.log[i].rq->sector == i * 16 && rd.log[i].last == (i == 31);
	blk_finish_plug(&plug);
	rd.hold = false;
	release_all_held();
	wait_ended(&w, 33);
	check("the 33rd request of a plug flushes the first 32 in order, the last marked",
	      quiet && ordered);

	bio_waiter s = {};
	log_reset();
	blk_start_plug(&plug);
	submit_bio(page_bio(&rd.b, IO_OP_WRITE, 2048, 1, &s));
	submit_bio(page_bio(&rd.b, IO_OP_WRITE, 2064, 1, &s, 1));
	bool plugged = rd.log_count == 0;
	msleep(2);
	bool issued_in_sleep = rd.log_count == 2;
	blk_finish_plug(&plug);
	wait_ended(&s, 2);
	check("a task that sleeps inside a plug has its requests issued first",
	      plugged && issued_in_sleep);
}

void case_timeout(void)
{
	bio_waiter w = {};
	rd.hold = true;
	rd.timeouts = 0;
	rd.timeout_answer = 1;
	rd.b.q->request_timeout = 5;
	submit_bio(page_bio(&rd.b, IO_OP_READ, 3000, 1, &w));
	rd.hold = false;
	wait_event(rd.done_wq, load_once(rd.timeouts) >= 2);
	release_all_held();
	wait_ended(&w, 1);
	rd.b.q->request_timeout = BLK_MQ_DEFAULT_TIMEOUT;
	check("a time-out answered with 1 is found again by the next scan",
	      rd.timeouts >= 2 && w.status == BLK_STATUS_OK);
}

void case_data(void)
{
	bio_waiter w = {};
	memset(page_address(pages[0]), 0x5a, PAGE_SIZE);
	submit_bio(page_bio(&rd.b, IO_OP_WRITE, 3500, 1, &w, 0));
	wait_ended(&w, 1);
	memset(page_address(pages[1]), 0, PAGE_SIZE);
	submit_bio(page_bio(&rd.b, IO_OP_READ, 3500, 1, &w, 1));
	wait_ended(&w, 2);
	check("a write and a read go through the driver's copy",
	      w.status == BLK_STATUS_OK &&
		  !memcmp(page_address(pages[0]), page_address(pages[1]), PAGE_SIZE));
}

void case_passthrough(void)
{
	log_reset();
	blk_request *ok = blk_mq_get_new_request(rd.b.q, IO_OP_DRV_IN, 0);
	blk_status first = is_error_ptr(ok) ? BLK_STATUS_IOERR : blk_execute_rq(ok, false);
	if (!is_error_ptr(ok))
		blk_mq_free_request(ok);
	script({BLK_STATUS_MEDIUM});
	blk_request *bad = blk_mq_get_new_request(rd.b.q, IO_OP_DRV_IN, 0);
	blk_status second = is_error_ptr(bad) ? BLK_STATUS_OK : blk_execute_rq(bad, true);
	if (!is_error_ptr(bad))
		blk_mq_free_request(bad);
	check("a driver-private request executed and waited for returns the driver's status",
	      first == BLK_STATUS_OK && second == BLK_STATUS_MEDIUM && rd.log_count == 2);
}

/*
 * The benchmark: 4096 reads of 4 KiB with 32 in flight, beside 4096 copies
 * of 4 KiB, counted in completed instructions (PMC1), so that the time the
 * processor idles while the device works is not counted. The device takes
 * 1 ms a read, long beside the processor's work on 32, so the 32 allowed
 * are outstanding; its completion timer needs no precision and runs with
 * the default timer slack, so one interrupt reports every read finished
 * within it.
 */
constexpr u64 BENCH_DELAY_NS = 1000000;

u32 insns_now(void)
{
	return u32(mfspr(SPR_PMC1));
}

struct bench_state {
	unsigned in_flight;
	unsigned done;
	u64 in_flight_sum;   /* of the reads in flight, each new one counted */
	unsigned full_waits; /* submissions that waited with DEPTH in flight */
} bs;

void bench_done(bio *b)
{
	bs.in_flight--;
	bs.done++;
	bio_put(b);
	wake_done_waiters();
}

/*
 * One run: the instructions of 4096 reads of 4 KiB with 32 in flight,
 * every `stride` sectors (8: each read adjoins the one before it).
 */
u32 bench_reads(unsigned stride)
{
	constexpr unsigned ROUNDS = 4096, DEPTH = 32;
	bs = {};
	/*
	 * Start just after a tick. The device's delay is the tick's period, so
	 * the reads keep their place against the tick through the run, and a
	 * tick inside a completion's slack fires it early: the batches a run
	 * settles into depend on where it starts against the tick, which the
	 * boot's length (so the image's layout) would otherwise move.
	 */
	unsigned long j0 = jiffies;
	while (jiffies == j0)
		;
	unsigned irq0 = rd.interrupts;
	u32 t0 = insns_now();
	for (unsigned i = 0; i < ROUNDS; i++) {
		if (load_once(bs.in_flight) >= DEPTH) {
			bs.full_waits++;
			wait_event(rd.done_wq, load_once(bs.in_flight) < DEPTH);
		}
		bio *b = bio_alloc(&rd.b.whole, 1, IO_OP_READ, GFP_KERNEL);
		b->pos.sector = (i % (4096 / stride)) * stride;
		(void)bio_add_page(b, pages[i % 64], PAGE_SIZE, 0);
		b->on_complete = bench_done;
		unsigned long flags = arch_local_irq_save();
		bs.in_flight_sum += ++bs.in_flight;
		arch_local_irq_restore(flags);
		submit_bio(b);
	}
	wait_event(rd.done_wq, load_once(bs.done) == ROUNDS);
	u32 insns = insns_now() - t0;
	u64 avg100 = bs.in_flight_sum * 100 / ROUNDS;
	_printk(KERN_INFO "blkmq-bench device: stride %u, %llu.%02llu in flight at a submission, "
			  "%u waits for one of %u, %u interrupts\n",
		stride, (unsigned long long)(avg100 / 100), (unsigned long long)(avg100 % 100),
		bs.full_waits, DEPTH, rd.interrupts - irq0);
	return insns;
}

/*
 * The reads without a scheduler and the copies alone; then the same reads
 * through the deadline scheduler, attached to the queue as its default.
 */
void bench(void)
{
	constexpr unsigned ROUNDS = 4096;
	rd.delay_ns = BENCH_DELAY_NS;
	rd.slack_ns = TIMER_SLACK_DEFAULT_NS;
	mtspr(SPR_MMCR0, MMCR0_PMC1_INSTRUCTIONS);
	u32 none = bench_reads(8);
	u32 none_apart = bench_reads(16);
	u32 t1 = insns_now();
	for (unsigned i = 0; i < ROUNDS; i++)
		memcpy(page_address(pages[i % 64]), rd.ram + (i % 512) * 4096, PAGE_SIZE);
	u32 t2 = insns_now();
	_printk(KERN_INFO "blkmq-bench: %u requests, %u instructions, copies %u\n", ROUNDS, none,
		t2 - t1);
	blk_queue_flag_set(QF_REGISTERED, rd.b.q);
	int err = elevator_switch_to(rd.b.q, "mq-deadline", true);
	u32 deadline = err ? 0 : bench_reads(8);
	u32 deadline_apart = err ? 0 : bench_reads(16);
	_printk(KERN_INFO "blkmq-bench mq-deadline: %u requests, %u instructions, error %d\n",
		ROUNDS, deadline, err);
	_printk(KERN_INFO "blkmq-bench apart: %u requests, none %u, mq-deadline %u\n", ROUNDS,
		none_apart, deadline_apart);
	rd.slack_ns = 0;
	(void)elevator_switch_to(rd.b.q, "none", true);
	blk_queue_flag_clear(QF_REGISTERED, rd.b.q);
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	if (!strstr(boot_command_line, "blkmq-test"))
		return;
	driver_set_up();
	for (page *&p : pages) {
		p = alloc_page(GFP_KERNEL);
		BUG_ON(!p);
	}
	if (strstr(boot_command_line, "blkmq-test=bench")) {
		bench();
		reboot_power_off();
	}
	case_flush_queues();
	case_tag_numbering();
	case_tag_sleep();
	case_resource_answers();
	case_sharing();
	case_partial();
	case_freeze();
	case_quiesce();
	case_plug();
	case_timeout();
	case_data();
	case_passthrough();
	test_checks_report(checks);
	reboot_power_off();
}
