/*
 * A host for the card block queue's host tests and benchmark: its request
 * callback hands each command and its data to the card model and ends
 * the request before it returns. It may complete in the completing context
 * (caps bit 27), and may offer command-queue engine callbacks that run each
 * request the same way (an SD card then goes through the host software
 * queue). Everything but the request runs on the card layer's own code.
 */
#pragma once

#include <cstring>
#include <vector>

#include <norva/blkdev.h>
#include <norva/mm.h>
#include <norva/mmc.h>
#include <norva/scatterlist.h>

#include "../../../sim/devices/sd_card.h"
#include "../../../sim/devices/sdio_card.h"
#include "block.h"

struct mmc_model_ctrl {
	sim::sd_card *card = nullptr;
	sim::sdio_card *io =
	    nullptr; /* an SDIO card in place of the memory card, or beside it (combo) */
	unsigned requests = 0;
	/* The engine's callbacks, counted. */
	unsigned engine_enables = 0, engine_requests = 0, engine_posts = 0;
	unsigned recovery_starts = 0, recovery_finishes = 0, engine_waits = 0;
	unsigned engine_tasks = 0;    /* data tasks without a command */
	std::vector<u32> engine_args; /* the argument of each engine request's command */
	/*
	 * Signalling: a switch to 1.8 V refused when asked; after CMD11 the card
	 * holds the lines low (busy) until the host has switched. Tunings counted.
	 */
	bool refuse_1v8 = false;
	bool powered = false;
	bool cmd11_busy = false;
	unsigned voltage_switches = 0;
	std::vector<u32> tunings;
	/* Engine requests ended later by the test instead of at once. */
	bool engine_hold = false;
	std::vector<mmc_req *> engine_held;
	/*
	 * A UHS-II link in front of the card: native packets answered by a
	 * small link partner (node 1, two lanes, SD memory), SD commands
	 * carried in packets (the application flag standing for CMD55); its
	 * device initialisation fails while the link runs at 52 MHz when asked.
	 */
	bool io_data = false; /* the data phase belongs to the I/O part */
	bool uhs2_refuse_52 = false;
	u32 uhs2_clock = 0;
	std::vector<u16> uhs2_wrapped;  /* the argument of each SD command's packet */
	std::vector<int> uhs2_controls; /* the control operations asked for */
};

inline mmc_model_ctrl *mmc_model_of(mmc_host *host)
{
	return *static_cast<mmc_model_ctrl **>(mmc_host_private(host));
}

/* An SDIO card's I/O part beside the memory card: a combo card. */
inline bool mmc_model_combo(const mmc_model_ctrl *mc)
{
	return mc->io && mc->card && mc->io->memory_present;
}

inline int mmc_model_error(sim::sd_card::result r)
{
	switch (r) {
	case sim::sd_card::result::ok:
		return 0;
	case sim::sd_card::result::timeout:
		return -ETIMEDOUT;
	default:
		return -EILSEQ;
	}
}

inline void mmc_model_uhs2_word(uhs2_packet *p, unsigned n, u32 w)
{
	for (int i = 0; i < 4; i++)
		p->resp[4 + 4 * n + i] = u8(w >> (24 - 8 * i));
}

/* A native UHS-II command: the link partner's answer. */
inline void mmc_model_uhs2_native(mmc_model_ctrl *mc, mmc_cmd *cmd, uhs2_packet *p)
{
	cmd->error = 0;
	switch (p->arg) {
	case 0x0292: /* DEVICE_INIT: complete at once */
		if (mc->uhs2_refuse_52 && mc->uhs2_clock == 52000000) {
			cmd->error = -ETIMEDOUT;
			return;
		}
		p->resp[3] = 0x02;
		p->resp[4] = 0x01;
		p->resp[5] = 0x08;
		break;
	case 0x0392: /* ENUMERATE: node 1 */
		p->resp[3] = 0x03;
		p->resp[4] = 0x10;
		break;
	case 0x0010: /* generic capabilities: lane value 2, SD memory */
		mmc_model_uhs2_word(p, 0, 2u << 8 | 1u << 16);
		break;
	case 0x0220: /* PHY 1.0, LSS sync 8, direction 16 */
		mmc_model_uhs2_word(p, 0, 0x10);
		mmc_model_uhs2_word(p, 1, 2u << 4 | 2u);
		break;
	case 0x0420: /* link 1.0, 16 flow-control units, 512-byte blocks, data gap 2 */
		mmc_model_uhs2_word(p, 0, 512u << 20 | 16u << 8 | 0x10);
		mmc_model_uhs2_word(p, 1, 2);
		break;
	case 0x0820: /* generic settings: configuration complete */
		mmc_model_uhs2_word(p, 1, 1u << 31);
		break;
	default:
		break;
	}
}

inline void mmc_model_cmd(mmc_model_ctrl *mc, mmc_cmd *cmd)
{
	if (auto *p = static_cast<uhs2_packet *>(cmd->uhs2_cmd)) {
		if (p->header & 0x80) {
			mmc_model_uhs2_native(mc, cmd, p);
			return;
		}
		mc->uhs2_wrapped.push_back(p->arg);
		if (p->arg & 0x4000)
			(void)mc->card->command(55, u32(mc->card->rca) << 16);
	}
	/* A combo card: I/O commands to its I/O part, the rest to its memory. */
	bool combo = mmc_model_combo(mc);
	bool to_io =
	    mc->io && (!combo || cmd->opcode == 5 || cmd->opcode == 52 || cmd->opcode == 53);
	if ((cmd->flags & MMC_CMD_TYPE_MASK) == MMC_CMD_ADTC)
		mc->io_data = to_io;
	sim::sd_card::answer a = to_io ? mc->io->command(cmd->opcode, cmd->arg)
				       : mc->card->command(cmd->opcode, cmd->arg);
	if (combo && cmd->opcode == 3 && a.res == sim::sd_card::result::ok)
		mc->io->adopt_address(mc->card->rca);
	if (combo && cmd->opcode == 7)
		(void)mc->io->command(7, cmd->arg);
	/* A command without a response is not listened for. */
	cmd->error = cmd->flags & MMC_RSP_PRESENT ? mmc_model_error(a.res) : 0;
	if (cmd->opcode == 11 && !cmd->error)
		mc->cmd11_busy = true;
	memcpy(cmd->resp, a.resp, sizeof(cmd->resp));
}

/* The commands and data of one request, as a controller would move them. */
inline void mmc_model_run(mmc_model_ctrl *mc, mmc_req *req)
{
	/* An engine's data task: the model moves it as CMD23 and CMD18 or CMD25. */
	mmc_cmd sbc = {}, cmd = {};
	if (!req->cmd && req->data) {
		mmc_data_xfer *d = req->data;
		sbc.opcode = 23;
		sbc.arg = d->blocks;
		cmd.opcode = d->flags & MMC_DATA_WRITE ? 25 : 18;
		cmd.arg = mc->card->block_addressed() ? d->blk_addr : d->blk_addr << 9;
		req->sbc = &sbc;
		req->cmd = &cmd;
		mc->engine_tasks++;
		mmc_model_run(mc, req);
		req->sbc = nullptr;
		req->cmd = nullptr;
		return;
	}
	mc->requests++;
	if (req->sbc) {
		mmc_model_cmd(mc, req->sbc);
		if (req->sbc->error)
			return;
	}
	mmc_model_cmd(mc, req->cmd);
	mmc_data_xfer *data = req->data;
	if (!data || req->cmd->error)
		return;
	data->bytes_xfered = 0;
	scatterlist *sg = data->sg;
	u32 off = 0;
	for (u32 b = 0; b < data->blocks && !data->error; b++) {
		u8 *p = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset + off;
		auto r = mc->io_data
			     ? (data->flags & MMC_DATA_WRITE ? mc->io->write_block(p, data->blksz)
							     : mc->io->read_block(p, data->blksz))
			 : data->flags & MMC_DATA_WRITE ? mc->card->write_block(p, data->blksz)
							: mc->card->read_block(p, data->blksz);
		data->error = mmc_model_error(r);
		if (!data->error)
			data->bytes_xfered += data->blksz;
		off += data->blksz;
		if (off >= sg->length) {
			sg = sg_next_entry(sg);
			off = 0;
		}
	}
	/* CMD23 bounded the transfer: the stop goes only after an error. */
	if (data->stop && (!req->sbc || data->error))
		mmc_model_cmd(mc, data->stop);
}

inline void mmc_model_request(mmc_host *host, mmc_req *req)
{
	mmc_model_run(mmc_model_of(host), req);
	mmc_req_done(host, req);
}

/* The supply switched off takes the card's state (and a pending switch) with it. */
inline void mmc_model_set_ios(mmc_host *host, mmc_bus_settings *ios)
{
	mmc_model_ctrl *mc = mmc_model_of(host);
	if (ios->power_mode == MMC_POWER_OFF && mc->powered) {
		if (mc->io)
			mc->io->power_off();
		if (mc->card && (!mc->io || mmc_model_combo(mc)))
			mc->card->power_off();
		mc->cmd11_busy = false;
	}
	mc->powered = ios->power_mode != MMC_POWER_OFF;
}

inline int mmc_model_get_cd(mmc_host *host)
{
	mmc_model_ctrl *mc = mmc_model_of(host);
	return mc->io || (mc->card && !mc->card->removed);
}

inline int mmc_model_card_busy(mmc_host *host)
{
	mmc_model_ctrl *mc = mmc_model_of(host);
	return mc->cmd11_busy || (mc->card && mc->card->busy());
}

inline int mmc_model_voltage_switch(mmc_host *host, mmc_bus_settings *ios)
{
	mmc_model_ctrl *mc = mmc_model_of(host);
	if (ios->signal_voltage != MMC_SIGNAL_VOLTAGE_180)
		return ios->signal_voltage == MMC_SIGNAL_VOLTAGE_330 ? 0 : -EINVAL;
	if (mc->refuse_1v8)
		return -EIO;
	mc->voltage_switches++;
	mc->cmd11_busy = false;
	return 0;
}

inline int mmc_model_tuning(mmc_host *host, u32 opcode)
{
	mmc_model_of(host)->tunings.push_back(opcode);
	return 0;
}

/* The UHS-II controls; applying the settings with the power off takes the card's state. */
inline int mmc_model_uhs2_control(mmc_host *host, int op)
{
	mmc_model_ctrl *mc = mmc_model_of(host);
	mc->uhs2_controls.push_back(op);
	if (op == UHS2_SET_IOS) {
		mc->uhs2_clock = host->ios.clock;
		mmc_model_set_ios(host, &host->ios);
	}
	return 0;
}

inline constexpr mmc_host_operations mmc_model_ops = {
    .request = mmc_model_request,
    .set_ios = mmc_model_set_ios,
    .get_cd = mmc_model_get_cd,
    .start_signal_voltage_switch = mmc_model_voltage_switch,
    .card_busy = mmc_model_card_busy,
    .execute_tuning = mmc_model_tuning,
    .uhs2_control = mmc_model_uhs2_control,
};

/* The engine: a request is run by the model and ended (or held for the test). */
inline int mmc_model_engine_enable(mmc_host *host, mmc_card_record *)
{
	mmc_model_of(host)->engine_enables++;
	return 0;
}
inline void mmc_model_engine_disable(mmc_host *) {}
inline int mmc_model_engine_request(mmc_host *host, mmc_req *req)
{
	mmc_model_ctrl *mc = mmc_model_of(host);
	mc->engine_requests++;
	mc->engine_args.push_back(req->cmd ? req->cmd->arg : 0);
	if (mc->engine_hold) {
		mc->engine_held.push_back(req);
		return 0;
	}
	mmc_model_run(mc, req);
	req->done(req);
	return 0;
}
inline void mmc_model_engine_post(mmc_host *host, mmc_req *)
{
	mmc_model_of(host)->engine_posts++;
}
inline void mmc_model_engine_off(mmc_host *) {}
inline int mmc_model_engine_wait_idle(mmc_host *host)
{
	mmc_model_of(host)->engine_waits++;
	return 0;
}
inline bool mmc_model_engine_timeout(mmc_host *, mmc_req *, bool *recovery)
{
	*recovery = true;
	return true;
}
inline void mmc_model_engine_recovery_start(mmc_host *host)
{
	mmc_model_of(host)->recovery_starts++;
}
inline void mmc_model_engine_recovery_finish(mmc_host *host)
{
	mmc_model_of(host)->recovery_finishes++;
}

inline constexpr mmc_cqe_operations mmc_model_engine_ops = {
    .cqe_enable = mmc_model_engine_enable,
    .cqe_disable = mmc_model_engine_disable,
    .cqe_request = mmc_model_engine_request,
    .cqe_post_req = mmc_model_engine_post,
    .cqe_off = mmc_model_engine_off,
    .cqe_wait_for_idle = mmc_model_engine_wait_idle,
    .cqe_timeout = mmc_model_engine_timeout,
    .cqe_recovery_start = mmc_model_engine_recovery_start,
    .cqe_recovery_finish = mmc_model_engine_recovery_finish,
};

/*
 * A registered host over the model with the card attached (the detect work
 * run here): 4-bit, high speed, CMD23, requests of up to 128 blocks; an
 * engine of depth 8 and a host software queue of depth 2 when it has one.
 * Null when registration fails.
 */
inline mmc_host *mmc_model_host_add(mmc_model_ctrl *mc, u32 extra_caps, bool engine, u32 caps2 = 0)
{
	mmc_host *host = mmc_host_create(sizeof(mmc_model_ctrl *), nullptr);
	if (!host)
		return nullptr;
	*static_cast<mmc_model_ctrl **>(mmc_host_private(host)) = mc;
	host->ops = &mmc_model_ops;
	if (engine)
		host->cqe_ops = &mmc_model_engine_ops;
	host->hsq_depth = 2;
	host->cqe_qdepth = 8;
	host->caps2 |= caps2;
	host->f_min = 400000;
	host->f_max = 50000000;
	host->ocr_avail = 0x00ff8000;
	host->caps |= MMC_CAP_4_BIT_DATA | MMC_CAP_SD_HIGHSPEED | MMC_CAP_CMD23 | extra_caps;
	host->max_blk_size = 512;
	host->max_blk_count = 128;
	host->max_req_size = 128 * 512;
	host->max_seg_size = 128 * 512;
	host->max_segs = 32;
	if (mmc_host_register(host)) {
		mmc_host_destroy(host);
		return nullptr;
	}
	mmc_rescan_work(&host->detect.work);
	return host;
}

/* The card's user-area disk once attached, else null. */
inline mmc_blk_disk *mmc_model_disk(mmc_host *host)
{
	if (!host->card)
		return nullptr;
	return static_cast<mmc_blk_disk *>(dev_get_drvdata(&host->card->dev));
}
