/*
 * The request engine of the card layer: preparing, issuing, completing
 * and retrying requests, host claiming (nested for one owner), periodic
 * and CRC-driven retuning, the data time-out rule and the millisecond
 * delay every wait of this layer uses.
 */
#include <asm/mmc_delay.h>

#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/kernel.h>
#include <norva/leds.h>
#include <norva/mmc.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/timer.h>

#include "core_internal.h"

namespace
{

constexpr u32 CMD_SD_TUNING = 19, CMD_MMC_TUNING = 21;
constexpr u32 CMD_SDIO_DIRECT = 52, CMD_SDIO_EXTENDED = 53;
constexpr u32 R1_SPI_ILLEGAL_COMMAND = 1u << 2;

bool is_tuning(u32 opcode)
{
	return opcode == CMD_SD_TUNING || opcode == CMD_MMC_TUNING;
}

bool ended_with_crc_error(const mmc_req *req)
{
	if (req->cmd && req->cmd->error == -EILSEQ)
		return true;
	if (req->sbc && req->sbc->error == -EILSEQ)
		return true;
	if (req->data && req->data->error == -EILSEQ)
		return true;
	return req->stop && req->stop->error == -EILSEQ;
}

/* An SDIO command that must wait while the card holds DAT0 low. */
bool waits_for_card(const mmc_cmd *cmd)
{
	if (cmd->opcode == CMD_SDIO_EXTENDED)
		return true;
	if (cmd->opcode != CMD_SDIO_DIRECT)
		return false;
	u32 reg = (cmd->arg >> 9) & 0x1ffff;
	return reg != 6 && reg != 12;
}

void wake_waiter(mmc_req *req)
{
	complete(&req->done_completion);
}

} // namespace

extern "C" {

bool mmc_core_use_spi_crc = true;

void mmc_wait_ms(unsigned ms)
{
	if (arch_mmc_delay_skipped(ms))
		return;
	if (ms <= 20)
		usleep_range_state(ms * 1000ul, ms * 1250ul, TASK_UNINTERRUPTIBLE);
	else
		msleep(ms);
}

void mmc_host_apply_settings(mmc_host *host)
{
	host->ops->set_ios(host, &host->ios);
}

int mmc_req_prepare(mmc_host *host, mmc_req *req)
{
	if (req->cmd) {
		req->cmd->error = 0;
		req->cmd->mrq = req;
		req->cmd->data = req->data;
	}
	if (req->sbc) {
		req->sbc->error = 0;
		req->sbc->mrq = req;
	}
	if (mmc_data_xfer *data = req->data) {
		u64 bytes = u64(data->blksz) * data->blocks;
		if (data->blksz > host->max_blk_size || data->blocks > host->max_blk_count ||
		    bytes > host->max_req_size)
			return -EINVAL;
		u64 sum = 0;
		scatterlist *sg = data->sg;
		for (u32 i = 0; i < data->sg_len && sg; i++) {
			sum += sg->length;
			if (i + 1 < data->sg_len)
				sg = sg_next_entry(sg);
		}
		if (sum != bytes)
			return -EINVAL;
		data->error = 0;
		data->mrq = req;
		if (req->stop) {
			data->stop = req->stop;
			req->stop->error = 0;
			req->stop->mrq = req;
		}
	}
	return 0;
}

void mmc_req_issue(mmc_host *host, mmc_req *req)
{
	int err = mmc_retuning_run(host);
	if (err) {
		req->cmd->error = err;
		mmc_req_done(host, req);
		return;
	}
	if (waits_for_card(req->cmd) && host->ops->card_busy) {
		int tries = 500;
		while (host->ops->card_busy(host) && --tries)
			mmc_wait_ms(1);
		if (!tries) {
			req->cmd->error = -EBUSY;
			mmc_req_done(host, req);
			return;
		}
	}
	if (req->cap_cmd_during_tfr) {
		host->ongoing_mrq = req;
		completion_reinit(&req->cmd_completion);
	}
	if (host->cqe_on) {
		host->cqe_ops->cqe_off(host);
		host->cqe_on = false;
	}
	host->ops->request(host, req);
}

/* Over a UHS-II link the command goes as a packet (a native command is one already). */
static void uhs2_prepare(mmc_host *host, mmc_req *req)
{
	if (!host->uhs2_transaction || !req->cmd ||
	    (req->cmd->uhs2_cmd && req->cmd->uhs2_cmd != &req->uhs2_pkt))
		return;
	uhs2_cmd_wrap(host, req->cmd, req->data, &req->uhs2_pkt);
	req->cmd->uhs2_cmd = &req->uhs2_pkt;
}

int mmc_req_start(mmc_host *host, mmc_req *req)
{
	completion_init(&req->cmd_completion);
	mmc_retuning_hold(host);
	if (mmc_card_removed(host->card))
		return -ENOMEDIUM;
	WARN_ON(!host->claimed);
	req->host = host;
	TRY(mmc_req_prepare(host, req));
	uhs2_prepare(host, req);
	led_trigger_event(host->led, 255);
	mmc_req_issue(host, req);
	return 0;
}

void mmc_req_done(mmc_host *host, mmc_req *req)
{
	mmc_cmd *cmd = req->cmd;
	if (!is_tuning(cmd->opcode) && !host->retune_crc_disable && ended_with_crc_error(req) &&
	    host->can_retune)
		host->need_retune = 1;
	if (cmd->error && cmd->retries && mmc_host_is_spi(host) &&
	    (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND))
		cmd->retries = 0;
	if (host->ongoing_mrq == req) {
		host->ongoing_mrq = nullptr;
		mmc_req_command_done(host, req);
	}
	if (!cmd->error || !cmd->retries || mmc_card_removed(host->card))
		if (!host->ongoing_mrq)
			led_trigger_event(host->led, 0);
	if (req->done)
		req->done(req);
}

void mmc_req_command_done(mmc_host *, mmc_req *req)
{
	if (req->cap_cmd_during_tfr && !completion_done(&req->cmd_completion))
		complete_all(&req->cmd_completion);
}

void mmc_req_run(mmc_host *host, mmc_req *req)
{
	if (mmc_req *ongoing = host->ongoing_mrq)
		wait_for_completion(&ongoing->cmd_completion);
	completion_init(&req->done_completion);
	req->done = wake_waiter;
	int err = mmc_req_start(host, req);
	if (err) {
		req->cmd->error = err;
		complete_all(&req->cmd_completion);
		complete(&req->done_completion);
	}
	if (req->cap_cmd_during_tfr)
		return;
	mmc_cmd *cmd = req->cmd;
	for (;;) {
		wait_for_completion(&req->done_completion);
		if (!cmd->error || !cmd->retries || mmc_card_removed(host->card))
			break;
		if (host->hold_retune <= 1)
			host->retune_now = true;
		cmd->retries--;
		cmd->error = 0;
		mmc_req_issue(host, req);
	}
	/* The command may be sent again in another request: its packet was this one's. */
	if (cmd->uhs2_cmd == &req->uhs2_pkt)
		cmd->uhs2_cmd = nullptr;
	mmc_retuning_release(host);
}

int mmc_cmd_run(mmc_host *host, mmc_cmd *cmd, u32 retries)
{
	WARN_ON(!host->claimed);
	mmc_req req = {};
	memset(cmd->resp, 0, sizeof(cmd->resp));
	cmd->retries = retries;
	cmd->data = nullptr;
	req.cmd = cmd;
	mmc_req_run(host, &req);
	return cmd->error;
}

/* The command-queue engine. */

int mmc_cqe_req_start(mmc_host *host, mmc_req *req)
{
	/* The engine cannot retune: a pending retuning runs before its first request. */
	TRY(mmc_retuning_run(host));
	req->host = host;
	TRY(mmc_req_prepare(host, req));
	uhs2_prepare(host, req);
	return host->cqe_ops->cqe_request(host, req);
}

void mmc_cqe_req_post(mmc_host *host, mmc_req *req)
{
	if (host->cqe_ops->cqe_post_req)
		host->cqe_ops->cqe_post_req(host, req);
}

namespace
{
/* Stop transmission or discard the card's whole queue (CMD48 argument 1), R1b. */
int cqe_recovery_cmd(mmc_host *host, u32 opcode, u32 arg)
{
	mmc_cmd cmd = {};
	cmd.opcode = opcode;
	cmd.arg = arg;
	cmd.flags = MMC_RSP_PRESENT | MMC_RSP_BUSY | MMC_RSP_OPCODE | MMC_CMD_AC; /* 0x19 */
	cmd.busy_timeout = 1000;
	return mmc_cmd_run(host, &cmd, 3);
}
} // namespace

int mmc_cqe_recover(mmc_host *host)
{
	constexpr u32 STOP = 12, TASK_MGMT = 48;
	mmc_retuning_hold_now(host);
	printk(KERN_WARNING "%s: running CQE recovery\n", mmc_hostname(host));
	host->cqe_ops->cqe_recovery_start(host);
	(void)cqe_recovery_cmd(host, STOP, 0);
	if (host->card)
		(void)mmc_poll_busy_card(host->card, 1000, false, MMC_BUSY_IO);
	int err = cqe_recovery_cmd(host, TASK_MGMT, 1);
	host->cqe_ops->cqe_recovery_finish(host);
	if (err)
		err = cqe_recovery_cmd(host, TASK_MGMT, 1);
	mmc_retuning_release(host);
	return err;
}

/* Claiming. */

int mmc_host_claim_ctx(mmc_host *host, mmc_claim_ctx *ctx, int *abort)
{
	task_struct *me = ctx ? nullptr : get_current();
	auto owned = [&] {
		return host->claimer == ctx || (!ctx && host->claimer && host->claimer->task == me);
	};
	int stop = 0;
	bool first = false;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&host->lock, flags);
		stop = abort ? *abort : 0;
		if (stop || !host->claimed || owned()) {
			if (!stop) {
				host->claimed = true;
				if (!host->claimer) {
					host->claimer = ctx ? ctx : &host->default_ctx;
					if (!ctx)
						host->claimer->task = me;
				}
				first = ++host->claim_cnt == 1;
			}
			spin_unlock_irqrestore(&host->lock, flags);
			break;
		}
		spin_unlock_irqrestore(&host->lock, flags);
		wait_event(host->wq, (abort && *abort) || !host->claimed || owned());
	}
	if (stop)
		wake_up(&host->wq);
	else if (first && host->parent)
		(void)mmc_pm_get(host->parent);
	return stop;
}

void mmc_host_claim(mmc_host *host)
{
	(void)mmc_host_claim_ctx(host, nullptr, nullptr);
}

void mmc_host_release(mmc_host *host)
{
	if (WARN_ON(!host->claimed))
		return;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	bool last = --host->claim_cnt == 0;
	if (last) {
		host->claimed = false;
		host->claimer->task = nullptr;
		host->claimer = nullptr;
	}
	spin_unlock_irqrestore(&host->lock, flags);
	if (!last)
		return;
	wake_up(&host->wq);
	if (host->parent)
		mmc_pm_put(host->parent, host->caps & MMC_CAP_SYNC_RUNTIME_PM);
}

void mmc_card_claim(mmc_card_record *card, mmc_claim_ctx *ctx)
{
	(void)mmc_pm_get(&card->dev);
	(void)mmc_host_claim_ctx(card->host, ctx, nullptr);
}

void mmc_card_release(mmc_card_record *card, mmc_claim_ctx *ctx)
{
	mmc_host *host = card->host;
	WARN_ON(ctx && host->claimer != ctx);
	mmc_host_release(host);
	mmc_pm_put(&card->dev, false);
}

/* Retuning. */

namespace
{
void retuning_timer_fired(timer_list *t)
{
	mmc_host *host = record_of(t, mmc_host, retune_timer);
	if (host->can_retune)
		host->need_retune = 1;
}
} // namespace

void mmc_retuning_timer_init(mmc_host *host)
{
	timer_setup(&host->retune_timer, retuning_timer_fired, 0);
}

void mmc_retuning_enable(mmc_host *host)
{
	host->can_retune = true;
	if (host->retune_period)
		(void)mod_timer(&host->retune_timer, jiffies + host->retune_period * 1000ul);
}

void mmc_retuning_disable(mmc_host *host)
{
	mmc_retuning_unpause(host);
	host->can_retune = false;
	(void)timer_delete_sync(&host->retune_timer);
	host->retune_now = false;
	host->need_retune = 0;
}

void mmc_retuning_hold(mmc_host *host)
{
	if (!host->hold_retune)
		host->retune_now = true;
	host->hold_retune++;
}

void mmc_retuning_hold_now(mmc_host *host)
{
	host->retune_now = false;
	host->hold_retune++;
}

void mmc_retuning_release(mmc_host *host)
{
	if (host->hold_retune)
		host->hold_retune--;
	else
		WARN_ON(1);
}

void mmc_retuning_pause(mmc_host *host)
{
	if (!host->retune_paused) {
		host->retune_paused = true;
		mmc_retuning_hold(host);
	}
}

void mmc_retuning_unpause(mmc_host *host)
{
	if (host->retune_paused) {
		host->retune_paused = false;
		mmc_retuning_release(host);
	}
}

int mmc_retuning_run(mmc_host *host)
{
	if (host->retune_now)
		host->retune_now = false;
	else
		return 0;
	if (!host->need_retune || host->doing_retune || !host->card)
		return 0;
	host->need_retune = 0;
	host->doing_retune = true;
	/* HS400 cannot tune: down to HS200 for it, and back up afterwards. */
	bool hs400 = host->ios.timing == MMC_TIMING_MMC_HS400;
	int err = hs400 ? mmc_hs400_to_hs200(host->card) : 0;
	if (!err)
		err = mmc_tuning_execute(host->card);
	if (!err && hs400)
		err = mmc_emmc_hs200_to_hs400(host->card);
	host->doing_retune = false;
	return err;
}

int mmc_tuning_execute(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!host->ops->execute_tuning)
		return 0;
	if (host->cqe_on) {
		host->cqe_ops->cqe_off(host);
		host->cqe_on = false;
	}
	u32 opcode = card->type == MMC_TYPE_MMC ? CMD_MMC_TUNING : CMD_SD_TUNING;
	int err = host->ops->execute_tuning(host, opcode);
	if (!err) {
		host->retune_now = false;
		host->need_retune = 0;
		mmc_retuning_enable(host);
	} else if (!host->detect_change) {
		printk(KERN_ERR "%s: tuning execution failed: %d\n", mmc_hostname(host), err);
		host->err_stats[MMC_ERR_TUNING]++;
	}
	return err;
}

/* The data time-out of a phase, from the card's access times. */
void mmc_data_set_timeout(mmc_data_xfer *data, const mmc_card_record *card)
{
	if (card->type == MMC_TYPE_SDIO) {
		data->timeout_ns = 1000000000;
		data->timeout_clks = 0;
		return;
	}
	bool write = data->flags & MMC_DATA_WRITE;
	u32 mult = card->type == MMC_TYPE_SD ? 100 : 10;
	if (write)
		mult <<= card->r2w_factor;
	/* Wide products: a slow card's factors overflow 32 bits before the limits apply. */
	u64 ns = u64(card->taac_ns) * mult;
	u64 clks = u64(card->taac_clks) * mult;
	const mmc_host *host = card->host;
	if (card->type == MMC_TYPE_SD) {
		u64 limit_us = write ? 3000000 : 100000;
		u64 us = ns / 1000;
		if (host->ios.clock)
			us += clks * 1000 / (host->ios.clock / 1000);
		if (us > limit_us) {
			ns = limit_us * 1000;
			clks = 0;
		}
		if (!us)
			ns = limit_us * 1000;
	}
	data->timeout_ns = u32(ns < 0xffffffffu ? ns : 0xffffffffu);
	data->timeout_clks = u32(clks < 0xffffffffu ? clks : 0xffffffffu);
	if ((card->quirks & MMC_QUIRK_LONG_READ_TIME) && !write) {
		data->timeout_ns = 600000000;
		data->timeout_clks = 0;
	}
	if (mmc_host_is_spi(host)) {
		if (write && data->timeout_ns < 1000000000)
			data->timeout_ns = 1000000000;
		else if (!write && data->timeout_ns < 100000000)
			data->timeout_ns = 100000000;
	}
}

} // extern "C"
