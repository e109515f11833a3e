/*
 * The card disks' block queue: a blocking multi-queue queue whose requests
 * become card requests. A dispatch claims the card (the claim is held
 * while any request is in flight) and switches it to the disk's hardware
 * partition. Reads and writes (CMD17/18/24/25, CMD23 before the
 * multi-block ones when card and host take it, CMD12 otherwise) overlap:
 * the next one is prepared while the previous one runs, and the previous
 * one is completed (the write's programming wait, recovery) once the next
 * one has started, by the dispatcher or by the card's "mmc_complete"
 * work. Discard, erase, flush and the ioctl path's driver operations run
 * to their end in the dispatcher. A failed read or write is recovered
 * (status, stop, the SD written-block count, at most one card reset per
 * error kind) and what remains is requeued, block by block, at most 5
 * times.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "block.h"
#include "core_internal.h"

namespace
{

constexpr u32 MMC_STOP_TRANSMISSION = 12, MMC_READ_SINGLE_BLOCK = 17, MMC_READ_MULTIPLE_BLOCK = 18,
	      MMC_SET_BLOCK_COUNT = 23, MMC_WRITE_BLOCK = 24, MMC_WRITE_MULTIPLE_BLOCK = 25,
	      SD_APP_SEND_NUM_WR_BLKS = 22;
constexpr u32 QUEUE_DEPTH = 64;
constexpr u8 EXT_CSD_PARTITION_CONFIG = 179;
constexpr u8 MAX_RETRIES = 5;
constexpr u32 WRITE_BUSY_MS = 10000;
/* Engine requests with an error are tried again twice; bit 0 of the engine-busy word. */
constexpr u8 ENGINE_RETRIES = 2;
constexpr u32 ENGINE_DCMD_BUSY = 1;
constexpr u32 MMC_SWITCH = 6;
/* Status bits that make a transfer's data untrustworthy. */
constexpr u32 STOP_ERR_MASK = 0x64380000, STOP_ERR_MASK_SBC = 0xe4380000;
/* Card quirks read here. */
constexpr u32 QUIRK_BLK_NO_CMD23 = 1u << 7, QUIRK_TRIM_BROKEN_ARG = 1u << 14;

/* Issue results. */
enum issued { MMC_REQ_STARTED, MMC_REQ_BUSY, MMC_REQ_FAILED_TO_START, MMC_REQ_FINISHED };

/*
 * Reads and writes run asynchronously. With a command-queue engine of its
 * own (not the host software queue) everything else does too, but for the
 * operations run to their end here, and flush, which is a direct command
 * when the engine takes those.
 */
unsigned issue_type(const mmc_host *host, blk_request *rq)
{
	u32 op = req_op(rq);
	bool rw = op == IO_OP_READ || op == IO_OP_WRITE;
	if (!host->cqe_enabled || host->hsq_enabled)
		return rw ? MMC_ISSUE_ASYNC : MMC_ISSUE_SYNC;
	switch (op) {
	case IO_OP_DRV_IN:
	case IO_OP_DRV_OUT:
	case IO_OP_DISCARD:
	case IO_OP_SECURE_ERASE:
	case IO_OP_WRITE_ZEROES:
		return MMC_ISSUE_SYNC;
	case IO_OP_FLUSH:
		return host->caps2 & MMC_CAP2_CQE_DCMD ? MMC_ISSUE_DCMD : MMC_ISSUE_SYNC;
	default:
		return MMC_ISSUE_ASYNC;
	}
}

int total_in_flight(const mmc_blk_queue *mq)
{
	return mq->in_flight[0] + mq->in_flight[1] + mq->in_flight[2];
}

bool done_in_completion(const mmc_host *host)
{
	return host->caps & MMC_CAP_DONE_COMPLETE;
}

bool rq_failed(const mmc_blk_request_ctx *ctx)
{
	return ctx->sbc.error || ctx->cmd.error || ctx->stop.error || ctx->data.error;
}

/* An eMMC that flagged an exception event after a write may need its background operations. */
bool mmc_blk_bkops_urgent_test(const mmc_card_record *card, const mmc_blk_request_ctx *ctx)
{
	return card->type == MMC_TYPE_MMC && (ctx->cmd.resp[0] & R1_EXCEPTION_EVENT);
}

/* The status word accumulated by the busy test. */
struct busy_poll {
	mmc_card_record *card;
	u32 status;
};

/* The data part of a read or write: flags, block count, segments. */
void prepare_data(mmc_blk_queue *mq, mmc_blk_request_ctx *ctx, blk_request *rq, bool *rel_wr)
{
	mmc_card_record *card = mq->card;
	mmc_host *host = card->host;
	mmc_blk_disk *md = mq->blkdata;
	bool write = req_op(rq) == IO_OP_WRITE;
	*rel_wr = (rq->op_flags & IOF_FUA) && write && (md->flags & MMC_BLK_REL_WR);
	ctx->mrq = {};
	ctx->sbc = {};
	ctx->cmd = {};
	ctx->stop = {};
	ctx->data = {};
	ctx->mrq.cmd = &ctx->cmd;
	ctx->mrq.data = &ctx->data;
	ctx->mrq.tag = rq->tag;
	ctx->stop.opcode = MMC_STOP_TRANSMISSION;
	ctx->stop.flags = write ? MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC
				: MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
	mmc_data_xfer *data = &ctx->data;
	data->flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
	data->blksz = 512;
	data->blocks = blk_rq_sectors(rq);
	data->blk_addr = u32(rq->sector);
	u32 full = data->blocks;
	if (data->blocks > host->max_blk_count)
		data->blocks = host->max_blk_count;
	if (data->blocks > 1) {
		/* A multi-block SPI read must not run past the last sector. */
		if (mmc_host_is_spi(host) && !write &&
		    rq->sector + blk_rq_sectors(rq) == get_capacity(md->disk))
			data->blocks--;
		if (ctx->flags & 1)
			data->blocks = mq->queue->limits.physical_block_size >> 9;
		if (host->ops->multi_io_quirk)
			data->blocks = host->ops->multi_io_quirk(card, write ? 0 : 1, data->blocks);
	}
	if (*rel_wr)
		data->flags |= MMC_DATA_REL_WR;
	mmc_data_set_timeout(data, card);
	sg_init_table(ctx->sg, mq->max_segs);
	scatterlist *last = nullptr;
	data->sg = ctx->sg;
	data->sg_len = blk_rq_build_sg_list(rq, ctx->sg, &last);
	if (data->blocks != full) {
		/* Cut the list to exactly the blocks sent. */
		u32 want = data->blocks * 512, have = 0, n = 0;
		for (scatterlist *sg = data->sg; sg && n < data->sg_len;
		     sg = sg_next_entry(sg), n++) {
			if (have + sg->length >= want) {
				sg->length = want - have;
				sg_mark_end(sg);
				n++;
				break;
			}
			have += sg->length;
		}
		data->sg_len = n;
	}
}

void rw_prep(mmc_blk_queue *mq, mmc_blk_request_ctx *ctx, blk_request *rq)
{
	mmc_card_record *card = mq->card;
	mmc_host *host = card->host;
	bool rel_wr;
	prepare_data(mq, ctx, rq, &rel_wr);
	bool write = req_op(rq) == IO_OP_WRITE;
	u64 sector = rq->sector;
	ctx->cmd.arg = u32((card->state & MMC_CARD_BLOCKADDR) ? sector : sector << 9);
	ctx->cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	if (card->state & MMC_CARD_SDUC) {
		ctx->cmd.has_ext_addr = true;
		ctx->cmd.ext_addr = u8(sector >> 32);
	}
	if (ctx->data.blocks > 1 || rel_wr) {
		ctx->cmd.opcode = write ? MMC_WRITE_MULTIPLE_BLOCK : MMC_READ_MULTIPLE_BLOCK;
		if (!(write && mmc_host_is_spi(host)))
			ctx->mrq.stop = &ctx->stop;
	} else {
		ctx->cmd.opcode = write ? MMC_WRITE_BLOCK : MMC_READ_SINGLE_BLOCK;
	}
	if ((mq->blkdata->flags & MMC_BLK_CMD23) &&
	    (rel_wr || !(card->quirks & QUIRK_BLK_NO_CMD23))) {
		ctx->sbc.opcode = MMC_SET_BLOCK_COUNT;
		ctx->sbc.arg = ctx->data.blocks | (rel_wr ? 1u << 31 : 0);
		ctx->sbc.flags = MMC_RSP_R1 | MMC_CMD_AC;
		if (ctx->cmd.opcode == MMC_READ_MULTIPLE_BLOCK ||
		    ctx->cmd.opcode == MMC_WRITE_MULTIPLE_BLOCK)
			ctx->mrq.sbc = &ctx->sbc;
	}
}

/* The blocks an SD card wrote well in its last write (CMD55, ACMD22); 0 on any error. */
u32 sd_written_blocks(mmc_card_record *card)
{
	if (mmc_app_cmd(card->host, card))
		return 0;
	mmc_cmd cmd = {};
	bool sduc = card->state & MMC_CARD_SDUC;
	u32 len = sduc ? 8 : 4;
	auto *buf = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
	if (!buf)
		return 0;
	cmd = {};
	cmd.opcode = SD_APP_SEND_NUM_WR_BLKS;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = mmc_read_data_cmd(card, &cmd, buf, len);
	u32 blocks = 0;
	if (!err) {
		if (sduc)
			blocks =
			    get_unaligned_be32(buf) ? 0xffffffffu : get_unaligned_be32(buf + 4);
		else
			blocks = get_unaligned_be32(buf);
	}
	kfree(buf);
	return blocks;
}

/* The stop command's busy time-out for a recovery: the data time-out and its clocks. */
u32 recovery_busy_ms(mmc_card_record *card, const mmc_data_xfer *data)
{
	mmc_host *host = card->host;
	u32 ms = u32((u64(data->timeout_ns) + 999999) / 1000000);
	if (data->timeout_clks) {
		u32 khz = host->actual_clock ? host->actual_clock / 1000 : host->ios.clock / 2000;
		if (khz)
			ms += (data->timeout_clks + khz - 1) / khz;
		else {
			WARN_ON_ONCE(1);
			ms += 100;
		}
	}
	return ms;
}

/* A failed read or write: find out what reached the card and bring it back. */
void rw_recover(mmc_blk_queue *mq, mmc_blk_request_ctx *ctx, blk_request *rq)
{
	mmc_card_record *card = mq->card;
	mmc_host *host = card->host;
	mmc_blk_disk *md = mq->blkdata;
	bool write = req_op(rq) == IO_OP_WRITE;
	u32 bit = write ? MMC_BLK_WRITE : MMC_BLK_READ;
	u32 mask = ctx->mrq.sbc ? STOP_ERR_MASK_SBC : STOP_ERR_MASK;
	u32 status = 0;
	int err = mmc_cmd_status_retries(card, &status, 0);
	if (err || (!mmc_host_is_spi(host) && (ctx->cmd.resp[0] & STOP_ERR_MASK_SBC)) ||
	    (ctx->stop.resp[0] & mask) || (status & mask) ||
	    (write && r1_current_state(status) != R1_STATE_TRAN))
		ctx->data.bytes_xfered = 0;
	mmc_retuning_release(host);
	if (err) {
		err = mmc_cmd_status_retries(card, &status, 0);
		if (err && mmc_card_gone_poll(host))
			return;
	}
	if (!mmc_host_is_spi(host) &&
	    (err || !(status & R1_READY_FOR_DATA) || r1_current_state(status) != R1_STATE_TRAN)) {
		mmc_retuning_hold_now(host);
		u32 ms = recovery_busy_ms(card, &ctx->data);
		mmc_cmd stop = {};
		stop.opcode = MMC_STOP_TRANSMISSION;
		stop.flags = MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC;
		stop.busy_timeout = ms;
		stop.retries = 5;
		mmc_req req = {};
		req.cmd = &stop;
		mmc_req_run(host, &req);
		err = stop.error;
		if (!err)
			err = mmc_poll_busy_card(card, ms, false, MMC_BUSY_IO);
		mmc_retuning_release(host);
	}
	if (!err && !ctx->sbc.error && !ctx->cmd.error && card->type == MMC_TYPE_SD && write)
		ctx->data.bytes_xfered = sd_written_blocks(card) * 512;
	if (!mmc_host_is_spi(host) && err) {
		if (mmc_blk_card_reset_once(md, host, bit)) {
			pr_err("%s: recovery failed!\n", md->disk->disk_name);
			ctx->retries = MAX_RETRIES + 1;
			return;
		}
	}
	if (ctx->data.bytes_xfered)
		return;
	if (ctx->retries + 1 == MAX_RETRIES && mmc_blk_card_reset_once(md, host, bit))
		return;
	if (!ctx->sbc.error && !ctx->cmd.error && ctx->data.error && ctx->retries < 3)
		ctx->retries = 3;
}

/* After a write: wait until the card is back in the transfer state. */
int write_busy_wait(mmc_blk_queue *mq, mmc_blk_request_ctx *ctx)
{
	mmc_card_record *card = mq->card;
	if (mmc_host_is_spi(card->host)) {
		int err = mmc_blk_spi_status_check(card);
		if (err)
			ctx->data.bytes_xfered = 0;
		return err;
	}
	busy_poll cb = {card, 0};
	int err = __mmc_poll_for_busy(card->host, 0, WRITE_BUSY_MS, mmc_blk_busy_test, &cb);
	if (cb.status & (ctx->mrq.sbc ? STOP_ERR_MASK_SBC : STOP_ERR_MASK)) {
		ctx->data.bytes_xfered = 0;
		if (!err)
			err = -EIO;
	}
	/* An eMMC's exception event (urgent background operations) travels in the response. */
	if (card->type == MMC_TYPE_MMC && (cb.status & R1_EXCEPTION_EVENT))
		ctx->cmd.resp[0] |= R1_EXCEPTION_EVENT;
	return err;
}

mmc_blk_queue *queue_of(blk_request *rq)
{
	return static_cast<mmc_blk_queue *>(rq->queue->driver_data);
}

/*
 * What a read or write moved is completed; the rest goes back to the
 * queue. One that moved nothing is tried again, block by block, until its
 * retries are used up.
 */
void complete_rq(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	u32 bytes = ctx->data.bytes_xfered;
	if (bytes) {
		if (bytes >= rq->bytes) {
			blk_mq_end_request(rq, BLK_STATUS_OK);
		} else {
			(void)blk_update_request(rq, BLK_STATUS_OK, bytes);
			blk_mq_requeue_request(rq, true);
		}
		return;
	}
	if (!rq->bytes) {
		blk_mq_end_request(rq, BLK_STATUS_IOERR);
		return;
	}
	if (ctx->retries < MAX_RETRIES && !mmc_card_removed(mq->card)) {
		ctx->retries++;
		ctx->flags |= 1;
		blk_mq_requeue_request(rq, true);
		return;
	}
	if (mmc_card_removed(mq->card))
		rq->flags |= RF_QUIET;
	blk_mq_end_request(rq, BLK_STATUS_IOERR);
}

/* One request of this type left the host; the claim goes with the last one. */
void dec_in_flight(mmc_blk_queue *mq, unsigned type)
{
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->in_flight[type]--;
	int total = total_in_flight(mq);
	spin_unlock_irqrestore(&mq->lock, irqflags);
	if (!total)
		mmc_card_release(mq->card, &mq->ctx);
}

/*
 * The controller's post-processing and the completion: here when sleeping
 * is allowed or recovery runs, else through the block layer (the queue's
 * complete operation).
 */
void post_and_complete(mmc_blk_queue *mq, blk_request *rq, bool can_sleep)
{
	mmc_host *host = mq->card->host;
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	unsigned type = issue_type(host, rq);
	if (host->ops->post_req)
		host->ops->post_req(host, &ctx->mrq, 0);
	if (mq->in_recovery || can_sleep)
		complete_rq(mq, rq);
	else
		blk_mq_complete_request(rq);
	dec_in_flight(mq, type);
}

/*
 * The ended read or write, if there is one: a failure (or a write the card
 * did not take) is recovered, urgent background operations run, then it
 * is handed to the caller (to be completed after the next start) or
 * completed here. Hosts that complete in their completing context have
 * done all this already.
 */
void complete_prev(mmc_blk_queue *mq, blk_request **prev)
{
	if (done_in_completion(mq->card->host))
		return;
	mutex_lock(&mq->complete_lock);
	blk_request *rq = mq->complete_req;
	if (rq) {
		mmc_card_record *card = mq->card;
		mmc_host *host = card->host;
		mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
		bool write = req_op(rq) == IO_OP_WRITE;
		bool failed = rq_failed(ctx);
		if (!failed && write && write_busy_wait(mq, ctx))
			failed = true;
		if (failed) {
			rw_recover(mq, ctx, rq);
		} else {
			mq->blkdata->reset_done &= ~(write ? MMC_BLK_WRITE : MMC_BLK_READ);
			mmc_retuning_release(host);
		}
		if (mmc_blk_bkops_urgent_test(card, ctx))
			mmc_bkops_run(card);
		mq->complete_req = nullptr;
		if (prev)
			*prev = rq;
		else
			post_and_complete(mq, rq, true);
	}
	mutex_unlock(&mq->complete_lock);
}

/* The "mmc_complete" work: the last read or write ended with no dispatcher waiting. */
void complete_work(work_item *work)
{
	mmc_blk_queue *mq = record_of(work, mmc_blk_queue, complete_work);
	complete_prev(mq, nullptr);
}

/* Hands a failed request (or one whose card wants urgent upkeep) to the recovery work. */
void recovery_hand_over(mmc_blk_queue *mq, blk_request *rq)
{
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->recovery_needed = true;
	mq->recovery_req = rq;
	spin_unlock_irqrestore(&mq->lock, irqflags);
}

bool needs_recovery(mmc_blk_queue *mq, const mmc_blk_request_ctx *ctx)
{
	return rq_failed(ctx) || mmc_blk_bkops_urgent_test(mq->card, ctx);
}

void rw_reset_ok(mmc_blk_queue *mq, blk_request *rq)
{
	mq->blkdata->reset_done &= ~(req_op(rq) == IO_OP_WRITE ? MMC_BLK_WRITE : MMC_BLK_READ);
}

/*
 * From the controller's completion. Usually the request is only noted and
 * the dispatcher or the work woken; a host that may complete in its
 * completing context has it post-processed here, or handed to the
 * recovery work when it failed.
 */
void rw_req_done(mmc_req *mrq)
{
	mmc_blk_request_ctx *ctx = record_of(mrq, mmc_blk_request_ctx, mrq);
	blk_request *rq = mmc_queue_req_to_req(ctx);
	mmc_blk_queue *mq = queue_of(rq);
	unsigned long irqflags;
	if (done_in_completion(mq->card->host)) {
		if (needs_recovery(mq, ctx)) {
			recovery_hand_over(mq, rq);
			wake_up(&mq->wait);
			schedule_work(&mq->recovery_work);
			return;
		}
		rw_reset_ok(mq, rq);
		spin_lock_irqsave(&mq->lock, irqflags);
		mq->rw_wait = false;
		spin_unlock_irqrestore(&mq->lock, irqflags);
		wake_up(&mq->wait);
		post_and_complete(mq, rq, false);
		return;
	}
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->complete_req = rq;
	mq->rw_wait = false;
	bool waiting = mq->waiting;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	if (waiting)
		wake_up(&mq->wait);
	else
		queue_work(mq->card->complete_wq, &mq->complete_work);
}

/* Idle: no read or write on the host; recovery to come ends the wait with -EBUSY. */
bool rw_idle(mmc_blk_queue *mq, int *err)
{
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	bool done = mq->recovery_needed || !mq->rw_wait;
	if (mq->recovery_needed)
		*err = -EBUSY;
	mq->waiting = !done;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	return done;
}

/* Sleeps until no read or write is on the host, then completes it here. */
int rw_wait_idle(mmc_blk_queue *mq, blk_request **prev)
{
	int err = 0;
	wait_event(mq->wait, rw_idle(mq, &err));
	complete_prev(mq, prev);
	return err;
}

/*
 * A read or write: prepared (and mapped by the controller) while the
 * previous one may still run, started once that one has ended, which is
 * then completed while the new one moves.
 */
issued rw_issue(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_card_record *card = mq->card;
	mmc_host *host = card->host;
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	rw_prep(mq, ctx, rq);
	ctx->mrq.done = rw_req_done;
	if (host->ops->pre_req)
		host->ops->pre_req(host, &ctx->mrq);
	blk_request *prev = nullptr;
	int err = rw_wait_idle(mq, &prev);
	if (err) {
		if (host->ops->post_req)
			host->ops->post_req(host, &ctx->mrq, err);
		return MMC_REQ_BUSY;
	}
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->rw_wait = true;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	err = mmc_req_start(host, &ctx->mrq);
	if (prev)
		post_and_complete(mq, prev, true);
	if (err) {
		spin_lock_irqsave(&mq->lock, irqflags);
		mq->rw_wait = false;
		spin_unlock_irqrestore(&mq->lock, irqflags);
	}
	if (err || done_in_completion(host))
		mmc_retuning_release(host);
	if (err) {
		if (host->ops->post_req)
			host->ops->post_req(host, &ctx->mrq, err);
		return MMC_REQ_FAILED_TO_START;
	}
	return MMC_REQ_STARTED;
}

/* The recovery of a read or write the completion handed over. */
void rw_recovery_run(mmc_blk_queue *mq)
{
	blk_request *rq = mq->recovery_req;
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	mq->recovery_req = nullptr;
	mq->rw_wait = false;
	if (rq_failed(ctx)) {
		mmc_retuning_hold_now(mq->card->host);
		rw_recover(mq, ctx, rq);
	}
	if (mmc_blk_bkops_urgent_test(mq->card, ctx))
		mmc_bkops_run(mq->card);
	post_and_complete(mq, rq, true);
}

/*
 * The recovery work ("events"): an engine's own recovery (a card reset
 * when that fails), else the read or write handed over. New dispatches
 * wait until it is done.
 */
void recovery_work(work_item *work)
{
	mmc_blk_queue *mq = record_of(work, mmc_blk_queue, recovery_work);
	mmc_card_record *card = mq->card;
	mmc_host *host = card->host;
	mmc_card_claim(card, &mq->ctx);
	mq->in_recovery = true;
	if (host->cqe_enabled && !host->hsq_enabled) {
		if (mmc_cqe_recover(host))
			(void)mmc_blk_card_reset_once(mq->blkdata, host, MMC_BLK_CQE_RECOVERY);
		mq->blkdata->reset_done &= ~MMC_BLK_CQE_RECOVERY;
	} else {
		rw_recovery_run(mq);
	}
	mq->in_recovery = false;
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->recovery_needed = false;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	if (host->hsq_enabled)
		host->cqe_ops->cqe_recovery_finish(host);
	mmc_card_release(card, &mq->ctx);
	blk_mq_run_hw_queues(mq->queue, true);
}

/* An engine's request ended: its status, the rest requeued, the claim let go with the last. */
void engine_complete_rq(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_host *host = mq->card->host;
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	mmc_req *mrq = &ctx->mrq;
	mmc_cqe_req_post(host, mrq);
	int err = mrq->cmd && mrq->cmd->error ? mrq->cmd->error : mrq->data ? mrq->data->error : 0;
	if (err) {
		if (ctx->retries++ < ENGINE_RETRIES) {
			ctx->flags |= 1;
			blk_mq_requeue_request(rq, true);
		} else {
			blk_mq_end_request(rq, BLK_STATUS_IOERR);
		}
	} else if (mrq->data) {
		if (mrq->data->bytes_xfered < rq->bytes) {
			(void)blk_update_request(rq, BLK_STATUS_OK, mrq->data->bytes_xfered);
			blk_mq_requeue_request(rq, true);
		} else {
			blk_mq_end_request(rq, BLK_STATUS_OK);
		}
	} else if (mq->in_recovery) {
		blk_mq_requeue_request(rq, true);
	} else {
		blk_mq_end_request(rq, BLK_STATUS_OK);
	}
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->in_flight[issue_type(host, rq)]--;
	int total = total_in_flight(mq);
	if ((mq->engine_busy & ENGINE_DCMD_BUSY) && !mq->in_flight[MMC_ISSUE_DCMD])
		mq->engine_busy &= ~ENGINE_DCMD_BUSY;
	bool busy = mq->engine_busy;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	if (!busy)
		blk_mq_run_hw_queues(mq->queue, true);
	if (!total)
		mmc_card_release(mq->card, &mq->ctx);
}

/* From the engine's completion: directly while recovering, else through the block layer. */
void engine_req_done(mmc_req *mrq)
{
	mmc_blk_request_ctx *ctx = record_of(mrq, mmc_blk_request_ctx, mrq);
	blk_request *rq = mmc_queue_req_to_req(ctx);
	mmc_blk_queue *mq = queue_of(rq);
	if (mq->in_recovery)
		engine_complete_rq(mq, rq);
	else
		blk_mq_complete_request(rq);
}

/* The engine asks for recovery: once, until the recovery work has run. */
void engine_recovery_notify(mmc_req *mrq)
{
	mmc_blk_request_ctx *ctx = record_of(mrq, mmc_blk_request_ctx, mrq);
	mmc_blk_queue *mq = queue_of(mmc_queue_req_to_req(ctx));
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	if (!mq->recovery_needed) {
		mq->recovery_needed = true;
		schedule_work(&mq->recovery_work);
	}
	spin_unlock_irqrestore(&mq->lock, irqflags);
}

/* From the host software queue's completion: a failure goes to the recovery work. */
void swq_req_done(mmc_req *mrq)
{
	mmc_blk_request_ctx *ctx = record_of(mrq, mmc_blk_request_ctx, mrq);
	blk_request *rq = mmc_queue_req_to_req(ctx);
	mmc_blk_queue *mq = queue_of(rq);
	mmc_host *host = mq->card->host;
	if (needs_recovery(mq, ctx)) {
		recovery_hand_over(mq, rq);
		host->cqe_ops->cqe_recovery_start(host);
		schedule_work(&mq->recovery_work);
		return;
	}
	rw_reset_ok(mq, rq);
	if (mq->in_recovery)
		engine_complete_rq(mq, rq);
	else
		blk_mq_complete_request(rq);
}

issued engine_result(int err)
{
	if (!err)
		return MMC_REQ_STARTED;
	return err == -EBUSY ? MMC_REQ_BUSY : MMC_REQ_FAILED_TO_START;
}

int engine_start(mmc_host *host, mmc_blk_request_ctx *ctx)
{
	ctx->mrq.done = engine_req_done;
	ctx->mrq.recovery_notifier = engine_recovery_notify;
	return mmc_cqe_req_start(host, &ctx->mrq);
}

/* A cache flush as an engine task: CMD6 writing 1 to EXT_CSD byte 32. */
issued engine_flush(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	ctx->mrq = {};
	ctx->sbc = {};
	ctx->cmd = {};
	ctx->stop = {};
	ctx->data = {};
	ctx->mrq.cmd = &ctx->cmd;
	ctx->mrq.tag = rq->tag;
	ctx->cmd.opcode = MMC_SWITCH;
	ctx->cmd.arg = 0x03200101;
	ctx->cmd.flags = MMC_RSP_R1B | MMC_CMD_AC;
	return engine_result(engine_start(mq->card->host, ctx));
}

/* A read or write through the engine, or through the host software queue. */
issued engine_rw(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_host *host = mq->card->host;
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	if (!host->hsq_enabled) {
		bool rel_wr;
		prepare_data(mq, ctx, rq, &rel_wr);
		ctx->mrq.cmd = nullptr; /* the engine builds the commands from the data */
		return engine_result(engine_start(host, ctx));
	}
	rw_prep(mq, ctx, rq);
	ctx->mrq.done = swq_req_done;
	if (host->ops->pre_req)
		host->ops->pre_req(host, &ctx->mrq);
	int err = mmc_cqe_req_start(host, &ctx->mrq);
	if (err && host->ops->post_req)
		host->ops->post_req(host, &ctx->mrq, err);
	return engine_result(err);
}

/* Discard and write-zeroes: the erase commands, a reset and one more try on -EIO. */
blk_status erase_rq(mmc_blk_queue *mq, blk_request *rq, u32 bit, u32 arg)
{
	mmc_card_record *card = mq->card;
	mmc_blk_disk *md = mq->blkdata;
	if (!mmc_card_erasable(card))
		return BLK_STATUS_NOTSUPP;
	int err;
	do {
		err = 0;
		if (card->quirks & (1u << 6))
			err = mmc_cmd_switch(card, 1, 113, arg == MMC_TRIM_ARG ? 1 : 0,
					     card->generic_cmd6_time_ms);
		if (!err)
			err = mmc_erase(card, rq->sector, blk_rq_sectors(rq), arg);
	} while (err == -EIO && !mmc_blk_card_reset_once(md, card->host, bit));
	if (err)
		return BLK_STATUS_IOERR;
	md->reset_done &= ~bit;
	return BLK_STATUS_OK;
}

blk_status secure_erase_rq(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_card_record *card = mq->card;
	mmc_blk_disk *md = mq->blkdata;
	bool secure = (card->sec_feature_support & 1) && !(card->quirks & (1u << 10));
	if (!secure)
		return BLK_STATUS_NOTSUPP;
	u64 from = rq->sector;
	u32 count = blk_rq_sectors(rq);
	bool aligned =
	    card->erase_size && !(from % card->erase_size) && !(count % card->erase_size);
	u32 arg = mmc_card_trimmable(card) && !aligned ? 0x80000001u : 0x80000000u;
	int err;
	for (;;) {
		err = 0;
		if (card->quirks & (1u << 6))
			err = mmc_cmd_switch(card, 1, 113, arg == 0x80000001u ? 0x81 : 0x80,
					     card->generic_cmd6_time_ms);
		if (!err)
			err = mmc_erase(card, from, count, arg);
		if (!err && arg == 0x80000001u) {
			if (card->quirks & (1u << 6))
				err =
				    mmc_cmd_switch(card, 1, 113, 0x88, card->generic_cmd6_time_ms);
			if (!err)
				err = mmc_erase(card, from, count, 0x80008000u);
		}
		if (err != -EIO)
			break;
		if (mmc_blk_card_reset_once(md, card->host, MMC_BLK_SECDISCARD))
			return BLK_STATUS_IOERR;
	}
	if (err)
		return BLK_STATUS_IOERR;
	md->reset_done &= ~MMC_BLK_SECDISCARD;
	return BLK_STATUS_OK;
}

issued mmc_blk_issue(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_card_record *card = mq->card;
	mmc_host *host = card->host;
	if (mmc_blk_select_hw_part(card, mq->blkdata->part_type))
		return MMC_REQ_FAILED_TO_START;
	if (issue_type(host, rq) != MMC_ISSUE_SYNC) {
		switch (req_op(rq)) {
		case IO_OP_FLUSH:
			if (!host->bus_ops || !host->bus_ops->cache_enabled ||
			    !host->bus_ops->cache_enabled(host)) {
				blk_mq_end_request(rq, BLK_STATUS_OK);
				return MMC_REQ_FINISHED;
			}
			return engine_flush(mq, rq);
		case IO_OP_WRITE:
			card->written_flag = true;
			[[fallthrough]];
		case IO_OP_READ:
			return host->cqe_enabled ? engine_rw(mq, rq) : rw_issue(mq, rq);
		default:
			WARN_ON_ONCE(1);
			return MMC_REQ_FAILED_TO_START;
		}
	}
	int wait =
	    host->cqe_enabled ? host->cqe_ops->cqe_wait_for_idle(host) : rw_wait_idle(mq, nullptr);
	if (wait)
		return MMC_REQ_BUSY;
	blk_status st = BLK_STATUS_OK;
	switch (req_op(rq)) {
	case IO_OP_DRV_IN:
	case IO_OP_DRV_OUT: {
		mmc_blk_drv_op(mq, rq);
		st = req_to_mmc_queue_req(rq)->drv_op_result ? BLK_STATUS_IOERR : BLK_STATUS_OK;
		break;
	}
	case IO_OP_DISCARD:
		st = erase_rq(mq, rq, MMC_BLK_DISCARD,
			      card->quirks & QUIRK_TRIM_BROKEN_ARG ? MMC_ERASE_ARG
								   : card->erase_arg);
		break;
	case IO_OP_SECURE_ERASE:
		st = secure_erase_rq(mq, rq);
		break;
	case IO_OP_WRITE_ZEROES:
		st = erase_rq(mq, rq, MMC_BLK_TRIM, MMC_TRIM_ARG);
		break;
	case IO_OP_FLUSH:
		if (host->bus_ops && host->bus_ops->flush_cache && host->bus_ops->flush_cache(host))
			st = BLK_STATUS_IOERR;
		break;
	default:
		WARN_ON_ONCE(1);
		return MMC_REQ_FAILED_TO_START;
	}
	blk_mq_end_request(rq, st);
	return MMC_REQ_FINISHED;
}

blk_status mmc_blk_queue_rq(blk_mq_hw_queue *hctx, const blk_mq_queue_args *args)
{
	auto *mq = static_cast<mmc_blk_queue *>(hctx->queue->driver_data);
	blk_request *rq = args->rq;
	mmc_card_record *card = mq->card;
	if (!card || mmc_card_removed(card)) {
		rq->flags |= RF_QUIET;
		return BLK_STATUS_IOERR;
	}
	mmc_host *host = card->host;
	unsigned type = issue_type(host, rq);
	unsigned long irqflags;
	spin_lock_irqsave(&mq->lock, irqflags);
	bool busy = mq->recovery_needed || mq->busy;
	if (!busy && type == MMC_ISSUE_DCMD && mq->in_flight[MMC_ISSUE_DCMD]) {
		mq->engine_busy |= ENGINE_DCMD_BUSY;
		busy = true;
	}
	if (!busy && type == MMC_ISSUE_ASYNC && host->hsq_enabled &&
	    mq->in_flight[MMC_ISSUE_ASYNC] > host->hsq_depth)
		busy = true;
	if (busy) {
		spin_unlock_irqrestore(&mq->lock, irqflags);
		return BLK_STATUS_RESOURCE;
	}
	if (type == MMC_ISSUE_SYNC)
		rq->timeout = 600 * HZ;
	mq->busy = true;
	mq->in_flight[type]++;
	int total = total_in_flight(mq);
	bool retune_ok = mq->in_flight[MMC_ISSUE_DCMD] + mq->in_flight[MMC_ISSUE_ASYNC] == 1;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	if (!(rq->flags & RF_PREPARED)) {
		/* A new request: no retries used, full transfers. */
		ctx->retries = 0;
		ctx->flags = 0;
		rq->flags |= RF_PREPARED;
	}
	if (total == 1)
		mmc_card_claim(card, &mq->ctx);
	/* The engine cannot retune: only before its first request. */
	if (host->cqe_enabled)
		host->retune_now = host->need_retune && retune_ok && !host->hold_retune;
	blk_mq_start_request(rq);
	issued r = mmc_blk_issue(mq, rq);
	if (r == MMC_REQ_STARTED) {
		/* In flight: its completion lets the claim go with the last one. */
		spin_lock_irqsave(&mq->lock, irqflags);
		mq->busy = false;
		spin_unlock_irqrestore(&mq->lock, irqflags);
		return BLK_STATUS_OK;
	}
	spin_lock_irqsave(&mq->lock, irqflags);
	mq->in_flight[type]--;
	total = total_in_flight(mq);
	mq->busy = false;
	spin_unlock_irqrestore(&mq->lock, irqflags);
	if (!total)
		mmc_card_release(card, &mq->ctx);
	switch (r) {
	case MMC_REQ_BUSY:
		return BLK_STATUS_RESOURCE;
	case MMC_REQ_FAILED_TO_START:
		return BLK_STATUS_IOERR;
	default:
		return BLK_STATUS_OK;
	}
}

/*
 * The card layer has its own time-outs: keep waiting (a fresh deadline, 1),
 * but for an engine's request the engine no longer has (done, 0).
 */
int mmc_blk_timed_out(blk_request *rq)
{
	mmc_blk_queue *mq = queue_of(rq);
	mmc_host *host = mq->card->host;
	if (mq->recovery_needed || !host->cqe_enabled || host->hsq_enabled)
		return 1;
	if (issue_type(host, rq) == MMC_ISSUE_SYNC)
		return 1;
	mmc_req *mrq = &req_to_mmc_queue_req(rq)->mrq;
	bool recovery = false;
	if (!host->cqe_ops->cqe_timeout(host, mrq, &recovery))
		return 0;
	if (recovery)
		engine_recovery_notify(mrq);
	return 1;
}

/* The block layer's completion: an engine's request, or a read or write not in recovery. */
void mmc_blk_queue_complete(blk_request *rq)
{
	mmc_blk_queue *mq = queue_of(rq);
	if (mq->card->host->cqe_enabled)
		engine_complete_rq(mq, rq);
	else if (!load_once(mq->recovery_needed))
		complete_rq(mq, rq);
}

int mmc_blk_init_request(blk_mq_tag_pool *pool, blk_request *rq, unsigned, int)
{
	auto *mq = static_cast<mmc_blk_queue *>(pool->driver_data);
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	if (!mq->max_segs) {
		pr_err("Wrong max_segs assigned\n");
		return -EINVAL;
	}
	ctx->sg =
	    static_cast<scatterlist *>(kcalloc(mq->max_segs, sizeof(scatterlist), GFP_KERNEL));
	return ctx->sg ? 0 : -ENOMEM;
}

void mmc_blk_exit_request(blk_mq_tag_pool *, blk_request *rq, unsigned)
{
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	kfree(ctx->sg);
	ctx->sg = nullptr;
}

constexpr blk_mq_operations mmc_mq_ops = {
    .issue = mmc_blk_queue_rq,
    .timed_out = mmc_blk_timed_out,
    .complete = mmc_blk_queue_complete,
    .request_init = mmc_blk_init_request,
    .request_exit = mmc_blk_exit_request,
};

} // namespace

int mmc_blk_busy_test(void *data, bool *busy)
{
	auto *cb = static_cast<busy_poll *>(data);
	u32 status = 0;
	TRY(mmc_cmd_status_retries(cb->card, &status, 5));
	cb->status |= status;
	*busy = !(status & R1_READY_FOR_DATA) || r1_current_state(status) == R1_STATE_PRG;
	return 0;
}

int mmc_blk_spi_status_check(mmc_card_record *card)
{
	u32 status = 0;
	TRY(mmc_cmd_status_retries(card, &status, 0));
	return status ? -EIO : 0;
}

int mmc_blk_select_hw_part(mmc_card_record *card, u32 part_type)
{
	auto *main = static_cast<mmc_blk_disk *>(dev_get_drvdata(&card->dev));
	if (!main || main->part_curr == int(part_type))
		return 0;
	if (card->type == MMC_TYPE_MMC) {
		/* The partition-access bits of the partition configuration pick the area. */
		u8 cfg = u8((card->ext_csd.part_config & ~7u) | (part_type & 7));
		TRY(mmc_cmd_switch(card, 1, EXT_CSD_PARTITION_CONFIG, cfg,
				   card->ext_csd.part_time_ms));
		card->ext_csd.part_config = cfg;
	}
	main->part_curr = int(part_type);
	return 0;
}

int mmc_blk_card_reset_once(mmc_blk_disk *md, mmc_host *host, u32 bit)
{
	if (md->reset_done & bit)
		return -EEXIST;
	md->reset_done |= bit;
	mmc_card_record *card = host->card;
	auto *main = static_cast<mmc_blk_disk *>(dev_get_drvdata(&card->dev));
	int err = mmc_card_hw_reset(card);
	if (main)
		main->part_curr = err ? -1 : int(main->part_type);
	if (err)
		return err;
	return mmc_blk_select_hw_part(card, md->part_type) ? -ENODEV : 0;
}

gendisk *mmc_blk_queue_init(mmc_blk_queue *mq, mmc_card_record *card, u32 features)
{
	mmc_host *host = card->host;
	mq->card = card;
	spin_lock_init(&mq->lock);
	mq->max_segs = host->max_segs;
	blk_mq_tag_pool *pool = &mq->pool;
	*pool = {};
	pool->operations = &mmc_mq_ops;
	pool->hw_queue_count = 1;
	pool->map_count = 1;
	pool->depth = QUEUE_DEPTH;
	if (host->cqe_enabled && !host->hsq_enabled)
		pool->depth = u32(host->cqe_qdepth) < card->ext_csd.cmdq_depth
				  ? u32(host->cqe_qdepth)
				  : card->ext_csd.cmdq_depth;
	pool->node = -1;
	pool->flags = TPF_BLOCKING;
	pool->payload_size = sizeof(mmc_blk_request_ctx);
	pool->driver_data = mq;
	int err = blk_mq_alloc_tag_set(pool);
	if (err)
		return static_cast<gendisk *>(error_ptr(err));
	queue_limits lim = {};
	lim.features = features;
	if (mmc_card_erasable(card)) {
		u32 max_discard = mmc_discard_limit(card);
		if (max_discard) {
			lim.max_hw_discard_sectors = max_discard;
			if ((card->sec_feature_support & 1) && !(card->quirks & (1u << 10)))
				lim.max_secure_erase_sectors =
				    card->quirks & (1u << 20) ? 0xffffffffu >> card->erase_shift
							      : max_discard;
			if (mmc_card_trimmable(card) && !card->erased_byte)
				lim.max_write_zeroes_sectors = max_discard;
			lim.discard_granularity =
			    card->pref_erase > max_discard ? 512 : card->pref_erase * 512;
		}
	}
	u32 max_hw = host->max_req_size / 512;
	lim.max_hw_sectors = host->max_blk_count < max_hw ? host->max_blk_count : max_hw;
	lim.logical_block_size = 512;
	lim.physical_block_size = 512;
	lim.max_segment_size = host->max_seg_size & ~511u;
	lim.max_segments = host->max_segs;
	if (mmc_host_is_spi(host) && host->use_spi_crc)
		lim.features |= QFEAT_STABLE_WRITES;
	gendisk *disk = __blk_mq_alloc_disk(pool, &lim, mq);
	if (is_error_ptr(disk)) {
		blk_mq_free_tag_set(pool);
		return disk;
	}
	mq->queue = disk->queue;
	init_waitqueue_head(&mq->wait);
	mutex_init_generic(&mq->complete_lock);
	work_init(&mq->complete_work, complete_work);
	work_init(&mq->recovery_work, recovery_work);
	return disk;
}

void mmc_blk_queue_suspend(mmc_blk_queue *mq)
{
	blk_mq_quiesce_queue(mq->queue);
	/* The host stays claimed while requests run, so this waits for them. */
	mmc_host_claim(mq->card->host);
	mmc_host_release(mq->card->host);
}

void mmc_blk_queue_resume(mmc_blk_queue *mq)
{
	blk_mq_unquiesce_queue(mq->queue);
}

void mmc_blk_queue_cleanup(mmc_blk_queue *mq)
{
	/* A queue left quiesced by a sleep lets its waiting requests go (they fail). */
	if (blk_queue_flag_test(QF_QUIESCED, mq->queue))
		blk_mq_unquiesce_queue(mq->queue);
	(void)cancel_work_sync(&mq->recovery_work);
	blk_mq_free_tag_set(&mq->pool);
	flush_work(&mq->complete_work);
	mq->card = nullptr;
}
