/*
 * The card block queue over a host whose requests run on the card model:
 * a host that completes in its completing context (post-processing there,
 * a failed request handed to the recovery work, which holds new dispatches
 * back), beside one that leaves completion to the dispatcher or the
 * "mmc_complete" work; and the host software queue of a command-queue host
 * with its recovery start and finish, and its depth.
 */
#include "../../../lib/test_errno.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/mmc.h>
#include <norva/sdio_func.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include "../../../block/blk_mq_internal.h"
#include "../../../block/image_disk_fixture.h"
#include "../../../lib/printk_capture.h"
#include "core_internal.h"
#include "mmc_model_host.h"

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/srcu.h>

extern "C" int mmc_core_setup(void);
extern "C" int mmcblk_setup(void);

namespace
{

unsigned ended;
blk_status last_status;
void note_end(bio *b)
{
	ended++;
	last_status = b->status;
}

/* A submitted read or write: its pages outlive the bio. */
struct io {
	bio *b;
	u64 sector;
	unsigned bytes;
	std::vector<page *> pages;
};

bool work_pending(const work_item &w)
{
	return w.data & WORK_DATA_PENDING;
}

class MmcBlockQueue : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		image_disk::ram_once();
		bdi_class_ready();
		block_layer_start_once();
		image_disk::page_cache_once();
		ASSERT_EQ(block_class_register(), 0);
		ASSERT_EQ(mmc_core_setup(), 0);
		ASSERT_EQ(mmcblk_setup(), 0);
	}

	void add(u32 caps, bool engine = false, u32 caps2 = 0)
	{
		host = mmc_model_host_add(&mc, caps, engine, caps2);
		ASSERT_NE(host, nullptr);
		md = mmc_model_disk(host);
		ASSERT_NE(md, nullptr);
		mq = &md->queue;
		for (size_t i = 0; i < card.image.size(); i++)
			card.image[i] = u8(i * 7 + (i >> 9));
	}

	void TearDown() override
	{
		for (page *p : pages)
			__free_page(p);
		if (host) {
			card.removed = true;
			mmc_host_unregister(host);
			mmc_host_destroy(host);
		}
	}

	/* A read or write of n sectors at sector s into (or from) fresh pages, submitted. */
	io submit(u32 op, u64 s, unsigned n)
	{
		io x = {bio_alloc(md->disk->whole, 1 + (n * 512 - 1) / 4096, op, GFP_KERNEL),
			s,
			n * 512,
			{}};
		x.b->pos.sector = s;
		for (unsigned done = 0; done < n * 512; done += 4096) {
			page *p = alloc_page(GFP_KERNEL);
			pages.push_back(p);
			x.pages.push_back(p);
			unsigned len = n * 512 - done < 4096 ? n * 512 - done : 4096;
			if (op == IO_OP_WRITE)
				memset(page_address(p), 0xa5 ^ int(done >> 12), len);
			EXPECT_EQ(bio_add_page(x.b, p, len, 0), int(len));
		}
		x.b->on_complete = note_end;
		submit_bio(x.b);
		run_queue_work();
		return x;
	}

	/* The pages hold the image's bytes from the sector on. */
	bool matches(const io &x)
	{
		for (unsigned done = 0; done < x.bytes; done += 4096) {
			unsigned len = x.bytes - done < 4096 ? x.bytes - done : 4096;
			if (memcmp(page_address(x.pages[done / 4096]),
				   card.image.data() + x.sector * 512 + done, len))
				return false;
		}
		return true;
	}

	/* The block layer's requeue and queue-run workers, as they would run. */
	void run_queue_work() const
	{
		request_queue *q = md->disk->queue;
		for (int i = 0; i < 8; i++) {
			blk_mq_requeue_work(&q->requeue_dwork.work);
			blk_mq_run_work(&q->hw_queues[0]->runner.work);
		}
	}

	/* A queued work item run here, as its worker would (the host has none). */
	static void run_work(work_item &w)
	{
		ASSERT_TRUE(cancel_work(&w)) << "it was queued";
		w.func(&w);
	}

	int in_flight() const { return mq->in_flight[0] + mq->in_flight[1] + mq->in_flight[2]; }

	sim::sd_card card{32 << 20};
	mmc_model_ctrl mc{.card = &card};
	mmc_host *host = nullptr;
	mmc_blk_disk *md = nullptr;
	mmc_blk_queue *mq = nullptr;
	std::vector<page *> pages;
};

/*
 * With caps bit 27 a read or write is post-processed and ended inside the
 * controller's completion; without it, the last one waits for the
 * dispatcher or the "mmc_complete" work.
 */
TEST_F(MmcBlockQueue, CompletionContextFollowsCapsBit27)
{
	for (bool in_completion : {true, false}) {
		SCOPED_TRACE(in_completion ? "caps bit 27" : "no caps bit 27");
		/* Attached with the bit (the partition scan's reads end at once here). */
		add(MMC_CAP_DONE_COMPLETE);
		if (!in_completion)
			host->caps &= ~MMC_CAP_DONE_COMPLETE;
		ended = 0;
		io w = submit(IO_OP_WRITE, 64, 128);
		if (!in_completion) {
			EXPECT_EQ(ended, 0u) << "the write waits to be completed";
			EXPECT_TRUE(work_pending(mq->complete_work));
			ASSERT_NE(mq->complete_req, nullptr);
			run_work(mq->complete_work);
		}
		EXPECT_EQ(ended, 1u);
		EXPECT_EQ(last_status, BLK_STATUS_OK);
		EXPECT_TRUE(matches(w)) << "the card holds what was written";

		io r = submit(IO_OP_READ, 200, 16);
		if (!in_completion)
			run_work(mq->complete_work);
		EXPECT_EQ(ended, 2u);
		EXPECT_TRUE(matches(r));

		EXPECT_EQ(mq->complete_req, nullptr);
		if (in_completion)
			EXPECT_FALSE(work_pending(mq->complete_work)) << "the work never queued";
		EXPECT_EQ(in_flight(), 0);
		EXPECT_FALSE(host->claimed) << "the claim goes with the last request";
		EXPECT_EQ(host->hold_retune, 0) << "every retuning hold dropped";
		card.removed = true;
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
		card.removed = false;
	}
}

/*
 * A read that fails in the completing context goes to the recovery work;
 * until that has run nothing else is dispatched; then the read is tried
 * again block by block and both reads end with the card's data.
 */
TEST_F(MmcBlockQueue, FailureInTheCompletingContextWaitsForTheRecoveryWork)
{
	add(MMC_CAP_DONE_COMPLETE);
	ended = 0;
	card.data_crc_errors = 1;
	io r = submit(IO_OP_READ, 8, 8);
	EXPECT_EQ(ended, 0u);
	EXPECT_TRUE(mq->recovery_needed);
	EXPECT_NE(mq->recovery_req, nullptr);
	EXPECT_TRUE(work_pending(mq->recovery_work)) << "queued on the events work queue";

	unsigned before = mc.requests;
	io other = submit(IO_OP_READ, 400, 8);
	EXPECT_EQ(mc.requests, before) << "no dispatch while recovery is needed";

	run_work(mq->recovery_work);
	EXPECT_FALSE(mq->recovery_needed);
	EXPECT_FALSE(mq->in_recovery);
	EXPECT_GT(mc.requests, before) << "the recovery read the card's status";
	run_queue_work();
	EXPECT_EQ(ended, 2u);
	EXPECT_EQ(last_status, BLK_STATUS_OK);
	EXPECT_TRUE(matches(r));
	EXPECT_TRUE(matches(other));
	EXPECT_EQ(in_flight(), 0);
	EXPECT_FALSE(host->claimed);
}

/*
 * An SD card on a command-queue host runs through the host software queue:
 * reads and writes go to the engine, at most depth + 1 at a time; a failed
 * one starts the engine's recovery and the recovery work finishes it.
 */
TEST_F(MmcBlockQueue, HostSoftwareQueue)
{
	printk_capture cap;
	add(0, true);
	EXPECT_TRUE(
	    cap.contains(std::string(mmc_hostname(host)) + ": Host Software Queue enabled"));
	EXPECT_TRUE(host->cqe_enabled);
	EXPECT_TRUE(host->hsq_enabled);
	EXPECT_EQ(mc.engine_enables, 1u);
	EXPECT_TRUE(host->card->quirks & 0x4000) << "the SD fixup of maker 0x03, OEM 0x5344";

	ended = 0;
	unsigned before = mc.engine_requests, posts_before = mc.engine_posts;
	io w = submit(IO_OP_WRITE, 1000, 24);
	EXPECT_EQ(ended, 1u);
	EXPECT_TRUE(matches(w));
	EXPECT_GT(mc.engine_requests, before) << "through the engine";
	EXPECT_TRUE(host->card->written_flag);

	/* Depth: with the engine holding its requests, three are taken, the fourth waits. */
	mc.engine_hold = true;
	std::vector<io> reads;
	for (int i = 0; i < 4; i++)
		reads.push_back(submit(IO_OP_READ, 2000 + 64 * i, 1));
	EXPECT_EQ(mc.engine_held.size(), 3u);
	EXPECT_EQ(mq->in_flight[MMC_ISSUE_ASYNC], 3);
	mc.engine_hold = false;
	while (!mc.engine_held.empty()) {
		mmc_req *req = mc.engine_held.front();
		mc.engine_held.erase(mc.engine_held.begin());
		mmc_model_run(&mc, req);
		req->done(req);
		run_queue_work();
	}
	EXPECT_EQ(ended, 5u);
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(matches(reads[i])) << i;
	EXPECT_EQ(mc.engine_posts - posts_before, 5u) << "the engine's post-request with each";

	/* A failure: recovery started at once, finished by the recovery work. */
	card.data_crc_errors = 1;
	io r = submit(IO_OP_READ, 3000, 8);
	EXPECT_EQ(mc.recovery_starts, 1u);
	EXPECT_TRUE(mq->recovery_needed);
	ASSERT_TRUE(work_pending(mq->recovery_work));
	run_work(mq->recovery_work);
	EXPECT_EQ(mc.recovery_finishes, 1u);
	run_queue_work();
	EXPECT_EQ(ended, 6u);
	EXPECT_EQ(last_status, BLK_STATUS_OK);
	EXPECT_TRUE(matches(r));
	EXPECT_EQ(in_flight(), 0);
	EXPECT_FALSE(host->claimed);
}

/*
 * An eMMC with a command queue on a host with an engine: the card's queue
 * switched on, reads and writes as the engine's data tasks, flush as a
 * direct command, and a request the engine still holds at its time-out
 * sends the recovery work to the engine's recovery (CMD12, CMD48).
 */
TEST_F(MmcBlockQueue, CommandQueueEngine)
{
	card = sim::sd_card(32 << 20, sim::sd_card::variant::emmc);
	card.set_ext_csd(308, 1);  /* command queue supported */
	card.set_ext_csd(307, 15); /* of depth 16 */
	card.set_ext_csd(249, 1);  /* a cache */
	printk_capture cap;
	add(MMC_CAP_DONE_COMPLETE, true, MMC_CAP2_CQE | MMC_CAP2_CQE_DCMD);
	EXPECT_TRUE(
	    cap.contains(std::string(mmc_hostname(host)) + ": Command Queue Engine enabled"));
	EXPECT_TRUE(host->cqe_enabled);
	EXPECT_FALSE(host->hsq_enabled);
	EXPECT_TRUE(host->card->ext_csd.cmdq_en);
	EXPECT_EQ(card.ext_csd_byte(15), 1) << "the card's queue is on";
	EXPECT_EQ(mq->pool.depth, 8u) << "the engine's depth, below the card's";

	ended = 0;
	unsigned tasks = mc.engine_tasks;
	io w = submit(IO_OP_WRITE, 512, 16);
	io r = submit(IO_OP_READ, 512, 16);
	EXPECT_EQ(ended, 2u);
	EXPECT_EQ(last_status, BLK_STATUS_OK);
	EXPECT_EQ(mc.engine_tasks - tasks, 2u) << "data tasks without commands";
	EXPECT_TRUE(matches(w));
	EXPECT_TRUE(matches(r));

	mc.engine_args.clear();
	bio *f = bio_alloc(md->disk->whole, 0, IO_OP_WRITE | IOF_FLUSH_BEFORE, GFP_KERNEL);
	f->on_complete = note_end;
	submit_bio(f);
	run_queue_work();
	EXPECT_EQ(ended, 3u);
	EXPECT_EQ(last_status, BLK_STATUS_OK);
	EXPECT_EQ(mc.engine_args, std::vector<u32>{0x03200101}) << "CMD6 to EXT_CSD byte 32";
	EXPECT_EQ(mc.engine_waits, 0u) << "a direct command: no wait for idle";

	/* The engine keeps a read past its time-out. */
	mc.engine_hold = true;
	io late = submit(IO_OP_READ, 4096, 8);
	ASSERT_EQ(mc.engine_held.size(), 1u);
	mmc_req *held = mc.engine_held[0];
	blk_request *rq = mmc_queue_req_to_req(record_of(held, mmc_blk_request_ctx, mrq));
	EXPECT_EQ(md->disk->queue->mq_operations->timed_out(rq), 1)
	    << "still there: a new deadline";
	EXPECT_TRUE(mq->recovery_needed);
	run_work(mq->recovery_work);
	EXPECT_TRUE(cap.contains(std::string(mmc_hostname(host)) + ": running CQE recovery"));
	EXPECT_EQ(mc.recovery_starts, 1u);
	EXPECT_EQ(mc.recovery_finishes, 1u);
	EXPECT_EQ(card.queue_discards, 1u) << "CMD48 discarded the card's queue";
	EXPECT_FALSE(mq->recovery_needed);

	/* The engine ends it after all. */
	mc.engine_hold = false;
	mc.engine_held.clear();
	mmc_model_run(&mc, held);
	held->done(held);
	EXPECT_EQ(ended, 4u);
	EXPECT_TRUE(matches(late));
	EXPECT_EQ(in_flight(), 0);
	EXPECT_FALSE(host->claimed);
}

/*
 * The supply's under-voltage event (once, event 1 only) queues the emergency
 * stop: detection stops, the eMMC is powered down without a cache flush and
 * taken for removed, and requests fail from then on.
 */
TEST_F(MmcBlockQueue, UndervoltageStopsTheEmmc)
{
	card = sim::sd_card(32 << 20, sim::sd_card::variant::emmc);
	card.set_ext_csd(249, 1); /* a cache, which an ordinary power-down flushes */
	add(MMC_CAP_DONE_COMPLETE);
	ASSERT_TRUE(host->bus_ops->cache_enabled(host));
	notifier_entry *n = &host->undervoltage_notifier;
	EXPECT_EQ(n->callback(n, 0, nullptr), NOTIFIER_DONE) << "other events are not ours";
	EXPECT_FALSE(work_pending(host->undervoltage_work));
	EXPECT_EQ(n->callback(n, 1, nullptr), NOTIFIER_OK);
	EXPECT_TRUE(host->undervoltage);
	EXPECT_TRUE(work_pending(host->undervoltage_work));
	EXPECT_EQ(n->callback(n, 1, nullptr), NOTIFIER_OK) << "flagged once";

	printk_capture cap;
	card.set_ext_csd(32, 0); /* a flush would write 1 here */
	run_work(host->undervoltage_work);
	EXPECT_TRUE(cap.contains(std::string(mmc_hostname(host)) +
				 ": Undervoltage detected, initiating emergency stop"));
	EXPECT_TRUE(host->rescan_disable) << "detection stopped";
	EXPECT_TRUE(mmc_card_removed(host->card));
	EXPECT_TRUE(host->card->state & MMC_CARD_SUSPENDED);
	EXPECT_EQ(host->ios.power_mode, MMC_POWER_OFF);
	EXPECT_EQ(card.ext_csd_byte(32), 0) << "no cache flush";

	ended = 0;
	io r = submit(IO_OP_READ, 0, 8);
	EXPECT_EQ(ended, 1u);
	EXPECT_NE(last_status, BLK_STATUS_OK);
	(void)r;
}

/*
 * UHS-I on a host with every mode: the card offers 1.8 V and takes CMD11,
 * the host switches, and the set-up picks SDR104 at 208 MHz with 800 mA
 * and tunes with CMD19; reads then match. A host that cannot switch makes
 * the attach try 10 times (each CMD11 followed by a power cycle), then
 * skip the switch and use high speed at 3.3 V. A card still at 1.8 V (no
 * offer, no CMD11) has the host follow it. XPC only above 150 mA.
 */
TEST_F(MmcBlockQueue, UhsSetUp)
{
	struct {
		const char *what;
		bool refuse;
		u32 max_current;
		unsigned cmd11s;
		u8 timing, signal;
		u32 clock;
		bool xpc;
		bool left_at_1v8; /* the card's signalling stayed at 1.8 V (its supply did) */
	} rows[] = {
	    {"switch taken", false, 800, 1, MMC_TIMING_UHS_SDR104, MMC_SIGNAL_VOLTAGE_180,
	     208000000, true, false},
	    /* 10 tries, the host's own switch for the follow-up fails too: 10 more after a cycle.
	     */
	    {"switch refused", true, 150, 20, MMC_TIMING_SD_HS, MMC_SIGNAL_VOLTAGE_330, 50000000,
	     false, false},
	    {"card already at 1.8 V: the host follows", false, 800, 0, MMC_TIMING_UHS_SDR104,
	     MMC_SIGNAL_VOLTAGE_180, 208000000, true, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		card = sim::sd_card(32 << 20);
		card.uhs = true;
		card.signal_1v8 = r.left_at_1v8;
		mc = {};
		mc.card = &card;
		mc.refuse_1v8 = r.refuse;
		host = mmc_host_create(sizeof(mmc_model_ctrl *), nullptr);
		ASSERT_NE(host, nullptr);
		*static_cast<mmc_model_ctrl **>(mmc_host_private(host)) = &mc;
		host->ops = &mmc_model_ops;
		host->f_min = 400000;
		host->f_max = 208000000;
		host->ocr_avail = 0x00300000; /* 3.2-3.4 V: the current at 3.3 V applies */
		host->max_current_330 = r.max_current;
		host->caps |= MMC_CAP_4_BIT_DATA | MMC_CAP_SD_HIGHSPEED | MMC_CAP_CMD23 |
			      MMC_CAP_DONE_COMPLETE | MMC_CAP_UHS;
		host->max_blk_count = 128;
		host->max_req_size = host->max_seg_size = 128 * 512;
		host->max_segs = 32;
		printk_capture cap;
		ASSERT_EQ(mmc_host_register(host), 0);
		mmc_rescan_work(&host->detect.work);
		md = mmc_model_disk(host);
		ASSERT_NE(md, nullptr);
		mq = &md->queue;
		EXPECT_EQ(unsigned(std::count(card.opcodes.begin(), card.opcodes.end(), 11u)),
			  r.cmd11s);
		EXPECT_EQ(host->ios.timing, r.timing);
		EXPECT_EQ(host->ios.signal_voltage, r.signal);
		EXPECT_EQ(host->ios.clock, r.clock);
		EXPECT_EQ(bool(card.last_op_cond_arg & (1u << 28)), r.xpc) << "XPC";
		EXPECT_EQ(mc.voltage_switches, r.refuse ? 0u : 1u);
		if (!r.refuse) {
			EXPECT_TRUE(cap.contains("new UHS-I speed SDR104 SDHC card"));
			EXPECT_EQ(card.bus_speed, 3u);
			EXPECT_EQ(card.current_limit, 3u) << "800 mA";
			EXPECT_EQ(host->ios.bus_width, MMC_BUS_WIDTH_4);
			EXPECT_EQ(mc.tunings, std::vector<u32>{19});
		} else {
			EXPECT_TRUE(cap.contains(std::string(mmc_hostname(host)) +
						 ": Skipping voltage switch"));
			EXPECT_TRUE(cap.contains("new high speed SDHC card"));
			EXPECT_TRUE(mc.tunings.empty());
		}
		ended = 0;
		io x = submit(IO_OP_READ, 100, 32);
		EXPECT_EQ(ended, 1u);
		EXPECT_TRUE(matches(x));
		card.removed = true;
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
	}
}

/*
 * An SDIO card slept without keeping its power: powered off at suspend,
 * initialised again at resume (a new address, the CCCR answering, the
 * function still there); a card with other ids in its place is another
 * card (-ENOENT).
 */
TEST_F(MmcBlockQueue, SdioSleepsAndIsInitialisedAgain)
{
	sim::sdio_card io;
	mc.io = &io;
	host = mmc_model_host_add(&mc, 0, false);
	ASSERT_NE(host, nullptr);
	ASSERT_NE(host->card, nullptr);
	ASSERT_EQ(host->card->type, MMC_TYPE_SDIO);
	ASSERT_NE(host->card->sdio_func[0], nullptr);
	EXPECT_EQ(host->card->ocr & (1u << 31), 0u) << "the OCR asked for, not the answer";
	for (bool same : {true, false}) {
		SCOPED_TRACE(same ? "the same card" : "another card");
		unsigned offs = io.power_offs;
		ASSERT_EQ(host->bus_ops->suspend(host), 0);
		EXPECT_TRUE(host->card->state & MMC_CARD_SUSPENDED);
		EXPECT_EQ(io.power_offs, offs + 1) << "powered off";
		EXPECT_EQ(io.rca, 0u);
		if (!same)
			io.set_ids(0x1111, 0x2222);
		int err = host->bus_ops->resume(host);
		if (same) {
			EXPECT_EQ(err, 0);
			EXPECT_FALSE(host->card->state & MMC_CARD_SUSPENDED);
			EXPECT_EQ(io.rca, host->card->rca);
			mmc_host_claim(host);
			u8 rev = 0;
			EXPECT_EQ(mmc_io_rw_direct(host, false, 0, 0x00, 0, &rev), 0);
			mmc_host_release(host);
			EXPECT_EQ(rev, 0x32) << "the CCCR answers";
			EXPECT_EQ(host->card->cis.vendor, sim::sdio_card::VENDOR);
		} else {
			EXPECT_EQ(err, -ENOENT);
			EXPECT_EQ(host->card->cis.vendor, sim::sdio_card::VENDOR)
			    << "the record kept";
		}
	}
	mmc_host_unregister(host);
	mmc_host_destroy(host);
	host = nullptr;
}

/*
 * UHS-I on an SDIO card: CMD5 asks for 1.8 V on a UHS-I host, CMD11
 * switches, and the CCCR (3.00) gives the modes, driver types and the
 * asynchronous interrupt; the fastest bus speed both sides have is
 * written into the speed register with its timing and clock, tuning only
 * in SDR50 and SDR104. A host that cannot switch tries 10 times and
 * initialises the card at 3.3 V in high speed; a host without UHS-I never
 * asks for 1.8 V. A sleep that powers the card off switches again.
 */
TEST_F(MmcBlockQueue, SdioUhsSetUp)
{
	struct {
		const char *what;
		u32 uhs_caps;
		bool refuse;
		unsigned cmd11s;
		u8 timing, speed_code;
		u32 clock;
		bool tuned;
	} rows[] = {
	    {"every mode", MMC_CAP_UHS, false, 1, MMC_TIMING_UHS_SDR104, 3, 208000000, true},
	    {"up to SDR50", MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50, false, 1,
	     MMC_TIMING_UHS_SDR50, 2, 100000000, true},
	    {"DDR50", MMC_CAP_UHS_DDR50, false, 1, MMC_TIMING_UHS_DDR50, 4, 50000000, false},
	    {"SDR25", MMC_CAP_UHS_SDR25, false, 1, MMC_TIMING_UHS_SDR25, 1, 50000000, false},
	    {"switch refused", MMC_CAP_UHS, true, 10, MMC_TIMING_SD_HS, 1, 50000000, false},
	    {"no UHS-I", 0, false, 0, MMC_TIMING_SD_HS, 1, 50000000, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		sim::sdio_card io;
		io.enable_uhs();
		mc = {};
		mc.io = &io;
		mc.refuse_1v8 = r.refuse;
		host = mmc_host_create(sizeof(mmc_model_ctrl *), nullptr);
		ASSERT_NE(host, nullptr);
		*static_cast<mmc_model_ctrl **>(mmc_host_private(host)) = &mc;
		host->ops = &mmc_model_ops;
		host->f_min = 400000;
		host->f_max = 208000000;
		host->ocr_avail = 0x00ff8000;
		host->caps |= MMC_CAP_4_BIT_DATA | MMC_CAP_SD_HIGHSPEED | r.uhs_caps;
		host->max_blk_size = 512;
		host->max_blk_count = 128;
		host->max_req_size = host->max_seg_size = 128 * 512;
		host->max_segs = 32;
		printk_capture cap;
		ASSERT_EQ(mmc_host_register(host), 0);
		mmc_rescan_work(&host->detect.work);
		ASSERT_NE(host->card, nullptr);
		mmc_card_record *c = host->card;
		EXPECT_EQ(c->type, MMC_TYPE_SDIO);
		EXPECT_EQ(io.cmd11s, r.cmd11s);
		bool asked = std::any_of(io.op_cond_args.begin(), io.op_cond_args.end(),
					 [](u32 a) { return a & (1u << 24); });
		EXPECT_EQ(asked, r.uhs_caps != 0) << "S18R in CMD5";
		EXPECT_EQ(c->ocr & (1u << 24), 0u) << "the card's OCR: voltages only";
		EXPECT_EQ(host->ios.timing, r.timing);
		EXPECT_EQ(host->ios.clock, r.clock);
		EXPECT_EQ(io.bus_speed, r.speed_code);
		EXPECT_EQ(io.bus_width, 4u);
		EXPECT_EQ(mc.tunings.size(), r.tuned ? 1u : 0u);
		bool uhs = r.uhs_caps && !r.refuse;
		EXPECT_EQ(c->cccr.sd3, uhs);
		EXPECT_EQ(io.async_irq, uhs) << "the asynchronous interrupt enabled";
		EXPECT_EQ(host->ios.signal_voltage,
			  uhs ? MMC_SIGNAL_VOLTAGE_180 : MMC_SIGNAL_VOLTAGE_330);
		if (uhs)
			EXPECT_EQ(c->sd_drv_types, 2 | 4 | 8) << "types A, C, D";
		EXPECT_EQ(cap.contains("Skipping voltage switch"), r.refuse);
		ASSERT_NE(c->sdio_func[0], nullptr);
		if (uhs) {
			/* Powered off in a sleep: at resume it switches again. */
			ASSERT_EQ(host->bus_ops->suspend(host), 0);
			EXPECT_FALSE(io.signal_1v8);
			EXPECT_EQ(host->bus_ops->resume(host), 0);
			EXPECT_EQ(io.cmd11s, 2u);
			EXPECT_EQ(host->ios.timing, r.timing);
			EXPECT_EQ(io.bus_speed, r.speed_code);
			EXPECT_EQ(host->card, c) << "the same record";
		}
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
	}
}

/*
 * An SD card over a UHS-II link: the attach powers the link up at 52 MHz
 * (26 MHz after a failed try), sets it up, initialises the memory with SD
 * commands carried in packets (the application flag in place of CMD55),
 * and the card serves reads and writes as mmcblk0 through wrapped
 * commands; a hardware reset brings it up again, a card with another CID
 * is another card, and removal powers the link off.
 */
TEST_F(MmcBlockQueue, Uhs2Attach)
{
	struct {
		const char *what;
		bool refuse_52;
		u32 clock;
	} rows[] = {
	    {"at 52 MHz", false, 52000000},
	    {"at 26 MHz after a failed try", true, 26000000},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		card = sim::sd_card(32 << 20);
		mc = {};
		mc.card = &card;
		mc.uhs2_refuse_52 = r.refuse_52;
		host = mmc_host_create(sizeof(mmc_model_ctrl *), nullptr);
		ASSERT_NE(host, nullptr);
		*static_cast<mmc_model_ctrl **>(mmc_host_private(host)) = &mc;
		host->ops = &mmc_model_ops;
		host->f_min = 400000;
		host->f_max = 52000000;
		host->ocr_avail = 0x00ff8000;
		host->caps |= MMC_CAP_4_BIT_DATA | MMC_CAP_CMD23 | MMC_CAP_DONE_COMPLETE;
		host->caps2 |= MMC_CAP2_SD_UHS2;
		host->uhs2_caps = {};
		host->uhs2_caps.dap = host->uhs2_caps.gap = 1;
		host->uhs2_caps.n_lanes = 2;
		host->uhs2_caps.n_lss_sync = 4;
		host->uhs2_caps.n_lss_dir = 8;
		host->uhs2_caps.max_blk_len = 512;
		host->uhs2_caps.n_fcu = 8;
		host->max_blk_size = 512;
		host->max_blk_count = 128;
		host->max_req_size = host->max_seg_size = 128 * 512;
		host->max_segs = 32;
		printk_capture cap;
		ASSERT_EQ(mmc_host_register(host), 0);
		mmc_rescan_work(&host->detect.work);
		md = mmc_model_disk(host);
		ASSERT_NE(md, nullptr) << cap.text();
		mq = &md->queue;
		EXPECT_TRUE(cap.contains("new UHS-II speed SDHC card at address"));
		EXPECT_EQ(cap.contains("UHS2 CMD send fail"), r.refuse_52);
		EXPECT_TRUE(host->uhs2_transaction);
		EXPECT_EQ(mc.uhs2_clock, r.clock);
		EXPECT_EQ(host->ios.timing, MMC_TIMING_UHS2_SPEED_A);
		EXPECT_EQ(host->card->uhs2_config.node_id, 1u);
		EXPECT_EQ(host->card->uhs2_config.n_fcu_set, 8u) << "the smaller of card and host";
		/* Every SD command went in a packet to node 1; application commands by their flag.
		 */
		unsigned app = 0;
		for (u16 a : mc.uhs2_wrapped) {
			EXPECT_NE((a >> 8) & 0x3f, 55u) << "no CMD55 over the link";
			app += (a & 0x4000) != 0;
		}
		EXPECT_GE(app, 3u) << "ACMD41 twice and ACMD51";
		for (size_t i = 0; i < card.image.size(); i++)
			card.image[i] = u8(i * 7 + (i >> 9));
		ended = 0;
		io x = submit(IO_OP_READ, 100, 32);
		io w = submit(IO_OP_WRITE, 300, 8);
		EXPECT_EQ(ended, 2u);
		EXPECT_TRUE(matches(x));
		EXPECT_TRUE(matches(w)) << "the write reached the card";
		/* A hardware reset: the link powered off and brought up again, the same card. */
		mc.uhs2_controls.clear();
		mmc_host_claim(host);
		EXPECT_EQ(host->bus_ops->hw_reset(host), 0);
		mmc_card_record *same = host->card;
		card.cid[3] ^= 0x100; /* now another card's CID */
		EXPECT_EQ(host->bus_ops->hw_reset(host), -ENOENT);
		card.cid[3] ^= 0x100;
		mmc_host_release(host);
		EXPECT_EQ(host->card, same);
		EXPECT_EQ(mc.uhs2_controls.front(), UHS2_SET_IOS) << "powered off first";
		card.removed = true;
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
		EXPECT_FALSE(mc.powered);
	}
}

/*
 * A card without high speed runs at its CSD's rate; a rate below the
 * host's minimum (100 kHz, or none) runs at that minimum, without the
 * clock setter's warning.
 */
TEST_F(MmcBlockQueue, CardRateBelowTheHostMinimumRunsAtTheMinimum)
{
	struct {
		u8 tran_speed;
		u32 clock;
	} rows[] = {{0x32, 25000000}, {0x08, 400000}, {0x00, 400000}};
	for (auto &r : rows) {
		card = sim::sd_card(32 << 20);
		card.high_speed_function = false;
		card.csd[0] = (card.csd[0] & ~0xffu) | r.tran_speed;
		mc = {};
		mc.card = &card;
		printk_capture cap;
		host = mmc_model_host_add(&mc, MMC_CAP_DONE_COMPLETE, false);
		ASSERT_NE(host, nullptr);
		ASSERT_NE(host->card, nullptr) << cap.text();
		EXPECT_EQ(host->ios.clock, r.clock) << int(r.tran_speed);
		EXPECT_FALSE(cap.contains("mmc/core/power.cc")) << "the clock setter's warning";
		card.removed = true;
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
	}
}

/*
 * A combo card whose memory part's CSD cannot be decoded fails the SDIO
 * attach (the SD path then takes the memory part): the record the SDIO
 * attach made goes with it.
 */
TEST_F(MmcBlockQueue, ComboCardWithBadCsdLeavesNoRecord)
{
	/* Measured on the second round: the first makes what the layers keep (indexes, queues). */
	size_t before = 0;
	for (int round = 0; round < 2; round++) {
		card = sim::sd_card(32 << 20);
		card.csd[0] |= 0xc0000000; /* CSD structure 3: none known */
		sim::sdio_card part;
		part.memory_present = true;
		mc = {};
		mc.card = &card;
		mc.io = &part;
		before = host_kmalloc_in_use();
		{
			printk_capture cap;
			host = mmc_model_host_add(&mc, MMC_CAP_DONE_COMPLETE, false);
			ASSERT_NE(host, nullptr);
			EXPECT_TRUE(cap.contains("whilst initialising SDIO card")) << cap.text();
		}
		card.removed = true;
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
		srcu_run_deferred();
		host_rcu_quiescent();
	}
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

/*
 * An SD combo card (an I/O function beside a memory part): attached by
 * the SDIO path, its memory initialised through the SD layer's steps, it
 * is a combo card with the SD device type, its memory serves mmcblk0 and
 * its function is on the "sdio" bus. A memory part that fails leaves an
 * SDIO-only card; a sleep re-initialises both parts.
 */
TEST_F(MmcBlockQueue, SdioComboCard)
{
	for (bool memory_fails : {false, true}) {
		SCOPED_TRACE(memory_fails ? "the memory part fails" : "both parts");
		card = sim::sd_card(32 << 20);
		for (size_t i = 0; i < card.image.size(); i++)
			card.image[i] = u8(i * 7 + (i >> 9));
		if (memory_fails)
			card.data_timeouts = 1000; /* the SCR never comes */
		sim::sdio_card part;
		part.memory_present = true;
		mc = {};
		mc.card = &card;
		mc.io = &part;
		printk_capture cap;
		host = mmc_model_host_add(&mc, MMC_CAP_DONE_COMPLETE, false);
		ASSERT_NE(host, nullptr);
		ASSERT_NE(host->card, nullptr) << cap.text();
		mmc_card_record *c = host->card;
		ASSERT_NE(c->sdio_func[0], nullptr);
		EXPECT_EQ(c->cis.vendor, sim::sdio_card::VENDOR);
		if (memory_fails) {
			EXPECT_EQ(c->type, MMC_TYPE_SDIO);
			EXPECT_EQ(mmc_model_disk(host), nullptr) << "no disk without the memory";
			EXPECT_TRUE(cap.contains("SDIO card at address"));
		} else {
			EXPECT_EQ(c->type, MMC_TYPE_SD_COMBO);
			EXPECT_EQ(c->dev.type, &sd_card_type);
			EXPECT_TRUE(cap.contains("new high speed SDHC-combo card at address"));
			EXPECT_EQ(c->capacity, (32u << 20) / 512);
			md = mmc_model_disk(host);
			ASSERT_NE(md, nullptr);
			mq = &md->queue;
			ended = 0;
			io x = submit(IO_OP_READ, 100, 16);
			EXPECT_EQ(ended, 1u);
			EXPECT_TRUE(matches(x));
			/* A sleep without power: both parts initialised again, the same card. */
			ASSERT_EQ(host->bus_ops->suspend(host), 0);
			EXPECT_EQ(host->bus_ops->resume(host), 0);
			EXPECT_EQ(host->card, c);
			EXPECT_EQ(c->type, MMC_TYPE_SD_COMBO);
			x = submit(IO_OP_READ, 200, 8);
			EXPECT_EQ(ended, 2u);
			EXPECT_TRUE(matches(x));
		}
		card.removed = true;
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
	}
}

void sdio_test_irq(sdio_function *) {}

unsigned sdio_probes;
int sdio_claiming_probe(sdio_function *func, const sdio_function_id *)
{
	sdio_probes++;
	sdio_claim_host(func);
	int err = sdio_claim_irq(func, sdio_test_irq);
	sdio_release_host(func);
	return err;
}

/*
 * SDIO cards and functions over the card model: a card reporting no
 * functions has none; a CCCR revision of 4 fails the attach; a 513-byte
 * buffer goes as one 512-byte block and one byte, and with quirk 0x100 a
 * 512-byte byte-mode buffer as 511 + 1; the block size 0 picks at most
 * 512; a failing card reads 0xFF with the error; interrupt claims set the
 * function's and the master bit, a second one is refused, the release
 * clears both; a driver removed with its interrupt still claimed is
 * warned about and the interrupt released.
 */
TEST_F(MmcBlockQueue, SdioFunctionRows)
{
	auto attach = [&](sim::sdio_card &part) {
		mc = {};
		mc.io = &part;
		host = mmc_model_host_add(&mc, 0, false, MMC_CAP2_SDIO_IRQ_NOTHREAD);
	};
	auto detach = [&] {
		mmc_host_unregister(host);
		mmc_host_destroy(host);
		host = nullptr;
	};
	{
		sim::sdio_card part;
		part.functions = 0;
		attach(part);
		ASSERT_NE(host, nullptr);
		ASSERT_NE(host->card, nullptr);
		EXPECT_EQ(host->card->sdio_funcs, 0u);
		EXPECT_EQ(host->card->sdio_func[0], nullptr);
		detach();
	}
	{
		sim::sdio_card part;
		part.set_revision(0x34); /* CCCR structure 4 */
		printk_capture cap;
		attach(part);
		ASSERT_NE(host, nullptr);
		EXPECT_EQ(host->card, nullptr);
		EXPECT_TRUE(cap.contains("unrecognised CCCR structure version 4"));
		EXPECT_TRUE(cap.contains("error -22 whilst initialising SDIO card"));
		detach();
	}
	sim::sdio_card part;
	attach(part);
	ASSERT_NE(host, nullptr);
	ASSERT_NE(host->card, nullptr);
	mmc_card_record *c = host->card;
	sdio_function *f = c->sdio_func[0];
	ASSERT_NE(f, nullptr);
	std::vector<u8> buf(600);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = u8(i);
	sdio_claim_host(f);
	EXPECT_EQ(sdio_set_block_size(f, 0), 0);
	EXPECT_EQ(f->cur_blksize, 512u);
	part.cmd53_args.clear();
	EXPECT_EQ(sdio_memcpy_to(f, 0, buf.data(), 513), 0);
	ASSERT_EQ(part.cmd53_args.size(), 2u);
	EXPECT_EQ(part.cmd53_args[0] & (1u << 27 | 0x1ff), 1u << 27 | 1) << "one 512-byte block";
	EXPECT_EQ(part.cmd53_args[1] & (1u << 27 | 0x1ff), 1u) << "then one byte";
	/* Quirk 0x100 on a card without multi-block transfers: 511 + 1. */
	c->quirks |= 0x100;
	c->cccr.multi_block = false;
	part.cmd53_args.clear();
	EXPECT_EQ(sdio_memcpy_from(f, buf.data(), 0, 512), 0);
	ASSERT_EQ(part.cmd53_args.size(), 2u);
	EXPECT_EQ(part.cmd53_args[0] & 0x1ff, 511u);
	EXPECT_EQ(part.cmd53_args[1] & 0x1ff, 1u);
	c->quirks &= ~0x100u;
	c->cccr.multi_block = true;
	/* Interrupt claims and the master bit. */
	auto ien = [&] {
		u8 v = 0xee;
		EXPECT_EQ(mmc_io_rw_direct(host, false, 0, 0x04, 0, &v), 0);
		return v;
	};
	EXPECT_EQ(sdio_claim_irq(f, sdio_test_irq), 0);
	EXPECT_EQ(ien(), 0x03);
	EXPECT_EQ(host->sdio_irqs, 1u);
	EXPECT_EQ(sdio_claim_irq(f, sdio_test_irq), -EBUSY);
	EXPECT_EQ(sdio_release_irq(f), 0);
	EXPECT_EQ(ien(), 0x00);
	EXPECT_EQ(host->sdio_irqs, 0u);
	EXPECT_EQ(host->sdio_irq_thread, nullptr) << "no thread on a no-thread host";
	sdio_release_host(f);
	/* A driver that leaves its interrupt claimed. */
	static const sdio_function_id ids[] = {{0x07, 0x4e56, 0x5344, 0}, {0, 0, 0, 0}};
	sdio_function_driver drv = {};
	drv.name = "sdio-leaky";
	drv.id_table = ids;
	drv.probe = sdio_claiming_probe;
	sdio_probes = 0;
	ASSERT_EQ(__sdio_register_driver(&drv, nullptr), 0);
	EXPECT_EQ(sdio_probes, 1u);
	EXPECT_EQ(atomic_read(&c->sdio_funcs_probed), 1);
	EXPECT_EQ(host->sdio_irqs, 1u);
	{
		printk_capture cap;
		sdio_unregister_driver(&drv);
		EXPECT_TRUE(cap.contains("WARNING: driver sdio-leaky did not remove its interrupt "
					 "handler!"));
	}
	EXPECT_EQ(host->sdio_irqs, 0u);
	EXPECT_EQ(atomic_read(&c->sdio_funcs_probed), 0);
	sdio_claim_host(f);
	EXPECT_EQ(ien(), 0x00);
	/* A card that stopped answering: 0xFF and the error. */
	part.power_off();
	int err = 0;
	EXPECT_EQ(sdio_readb(f, 0x10, &err), 0xff);
	EXPECT_EQ(err, -ETIMEDOUT);
	sdio_release_host(f);
	detach();
}

} // namespace
