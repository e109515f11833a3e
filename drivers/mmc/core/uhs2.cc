/*
 * UHS-II attachment, tried by the detect work before the identification
 * clocks. It runs only on hosts that declare UHS-II and have its control
 * operation; no controller here does, so the detect work goes on with the
 * ordinary SD, SDIO and eMMC attaches. The link set-up over the UHS-II
 * packet interface (device initialisation, enumeration, the capability
 * reads and the setting writes, the dormant state of speed range B) and
 * the wrapping of SD commands into packets, the SD memory initialisation
 * carried over the link and the bus operations of such a card are here
 * for such hosts.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/pm_runtime.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "core_internal.h"

namespace
{

/* Native command arguments: register address, direction and payload length. */
constexpr u16 ARG_DEVICE_INIT = 0x0292, ARG_ENUMERATE = 0x0392, ARG_READ_GENERIC = 0x0010,
	      ARG_READ_PHY = 0x0220, ARG_READ_LINK = 0x0420, ARG_WRITE_GENERIC = 0x08a0,
	      ARG_WRITE_PHY = 0x0aa0, ARG_WRITE_LINK = 0x0ca0, ARG_GO_DORMANT = 0x0192,
	      ARG_READ_GENERIC_SETTINGS = 0x0820;
constexpr u16 HEADER_NATIVE = 0x80, HEADER_DATA = 0x10;
constexpr unsigned DEVICE_INIT_TRIES = 30;
constexpr u32 APP_SD_MEMORY = 1;

void send_fail(mmc_host *host, const char *step, int err)
{
	pr_err("%s: %s: UHS2 CMD send fail, err= 0x%x!\n", mmc_hostname(host), step, unsigned(err));
}

/* One native command to the node with up to two payload words; its response in pkt. */
int native(mmc_host *host, u8 node, u16 arg, u32 w0, u32 w1, unsigned words, u8 resp_len,
	   u32 busy_ms, uhs2_packet *pkt)
{
	*pkt = {};
	pkt->header = u16(HEADER_NATIVE | node);
	pkt->arg = arg;
	pkt->payload[0] = w0;
	pkt->payload[1] = w1;
	pkt->payload_len = u8(words * 4);
	pkt->packet_len = u8(pkt->payload_len + 4);
	pkt->resp_len = resp_len;
	mmc_cmd cmd = {};
	cmd.uhs2_cmd = pkt;
	cmd.busy_timeout = busy_ms;
	return mmc_cmd_run(host, &cmd, 0);
}

u32 resp_word(const uhs2_packet *pkt, unsigned n)
{
	const u8 *b = pkt->resp + 4 + 4 * n;
	return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}

int sd_uhs2_dev_init(mmc_host *host)
{
	uhs2_host_caps *caps = &host->uhs2_caps;
	u32 gd = 0;
	int err = 0;
	uhs2_packet pkt;
	for (unsigned i = 0; i < DEVICE_INIT_TRIES; i++) {
		u32 word = caps->dap << 12 | 1u << 11 | gd << 4 | caps->gap;
		err = native(host, 0, ARG_DEVICE_INIT, word, 0, 1, 6, 1000, &pkt);
		if (err) {
			send_fail(host, "sd_uhs2_dev_init", err);
			continue;
		}
		if (pkt.resp[3] != 0x02) {
			pr_err("%s: DEVICE_INIT response is wrong!\n", mmc_hostname(host));
			return -EIO;
		}
		if (pkt.resp[5] & 0x08) {
			caps->group_desc = gd;
			return 0;
		}
		if ((pkt.resp[4] & 0xf) == caps->gap)
			gd++;
	}
	if (err)
		send_fail(host, "sd_uhs2_dev_init", err);
	return err;
}

int sd_uhs2_enum(mmc_host *host, u8 *node)
{
	uhs2_packet pkt;
	int err = native(host, 0, ARG_ENUMERATE, 0xf0, 0, 1, 8, 0, &pkt);
	if (err) {
		send_fail(host, "sd_uhs2_enum", err);
		return err;
	}
	if (pkt.resp[3] != 0x03) {
		pr_err("%s: ENUMERATE response is wrong!\n", mmc_hostname(host));
		return -EIO;
	}
	*node = pkt.resp[4] >> 4;
	return 0;
}

int sd_uhs2_config_read(mmc_host *host, uhs2_card_config *c)
{
	uhs2_packet pkt;
	int err = native(host, c->node_id, ARG_READ_GENERIC, 0, 0, 0, 8, 0, &pkt);
	if (!err) {
		u32 w = resp_word(&pkt, 0);
		c->n_lanes = (w >> 8) & 0x3f;
		c->dadr_len = (w >> 14) & 1;
		c->app_type = (w >> 16) & 0xff;
		err = native(host, c->node_id, ARG_READ_PHY, 0, 0, 0, 12, 0, &pkt);
	}
	if (!err) {
		u32 w0 = resp_word(&pkt, 0), w1 = resp_word(&pkt, 1);
		c->phy_minor_rev = w0 & 0xf;
		c->phy_major_rev = (w0 >> 4) & 3;
		c->can_hibernate = (w0 >> 15) & 1;
		c->n_lss_sync = (w1 & 0xf) ? (w1 & 0xf) * 4 : 64;
		c->n_lss_dir = ((w1 >> 4) & 0xf) ? ((w1 >> 4) & 0xf) * 8 : 128;
		err = native(host, c->node_id, ARG_READ_LINK, 0, 0, 0, 12, 0, &pkt);
	}
	if (!err) {
		u32 w0 = resp_word(&pkt, 0), w1 = resp_word(&pkt, 1);
		c->link_minor_rev = w0 & 0xf;
		c->link_major_rev = (w0 >> 4) & 3;
		c->n_fcu = ((w0 >> 8) & 0xff) ? (w0 >> 8) & 0xff : 256;
		c->dev_type = (w0 >> 16) & 7;
		c->max_blk_len = w0 >> 20;
		c->n_data_gap = w1 & 0xff;
	}
	if (err)
		send_fail(host, "sd_uhs2_config_read", err);
	return err;
}

u32 larger(u32 a, u32 b)
{
	return a > b ? a : b;
}

u32 smaller(u32 a, u32 b)
{
	return a < b ? a : b;
}

int sd_uhs2_config_write(mmc_host *host, uhs2_card_config *c)
{
	uhs2_host_caps *caps = &host->uhs2_caps;
	uhs2_packet pkt;
	c->n_lanes_set = caps->n_lanes_set = 0; /* two lanes, full or half duplex */
	int err =
	    native(host, c->node_id, ARG_WRITE_GENERIC, c->n_lanes_set << 8, 0, 2, 4, 0, &pkt);
	if (err) {
		send_fail(host, "sd_uhs2_config_write", err);
		return err;
	}
	bool half = c->n_lanes == 1 && caps->n_lanes == 1;
	u32 min_gap;
	if (caps->speed_range == 1) {
		host->ios.timing = half ? MMC_TIMING_UHS2_SPEED_B_HD : MMC_TIMING_UHS2_SPEED_B;
		c->speed_range_set = 1;
	} else {
		host->ios.timing = half ? MMC_TIMING_UHS2_SPEED_A_HD : MMC_TIMING_UHS2_SPEED_A;
		c->speed_range_set = 0;
	}
	caps->speed_range_set = c->speed_range_set;
	min_gap = half ? 1 : 3;
	c->n_lss_sync_set = (larger(c->n_lss_sync, caps->n_lss_sync) / 4) & 0xf;
	c->n_lss_dir_set = (larger(c->n_lss_dir, caps->n_lss_dir) / 8) & 0xf;
	caps->n_lss_sync_set = c->n_lss_sync_set;
	caps->n_lss_dir_set = c->n_lss_dir_set;
	err = native(host, c->node_id, ARG_WRITE_PHY, c->speed_range_set << 6,
		     c->n_lss_dir_set << 4 | c->n_lss_sync_set, 2, 4, 0, &pkt);
	if (err) {
		send_fail(host, "sd_uhs2_config_write", err);
		return err;
	}
	if (pkt.resp[2] & 0x80) {
		pr_err("%s: %s: UHS2 CMD not accepted, resp= 0x%x!\n", mmc_hostname(host),
		       "sd_uhs2_config_write", unsigned(pkt.resp[2]));
		return -EIO;
	}
	c->max_blk_len_set =
	    c->app_type == APP_SD_MEMORY ? 512 : smaller(c->max_blk_len, caps->max_blk_len);
	c->n_fcu_set = smaller(c->n_fcu, caps->n_fcu);
	c->n_data_gap_set = larger(c->n_data_gap, min_gap);
	c->max_retry_set = 3;
	caps->max_blk_len_set = c->max_blk_len_set;
	caps->n_fcu_set = c->n_fcu_set;
	caps->n_data_gap_set = c->n_data_gap_set;
	caps->max_retry_set = c->max_retry_set;
	err = native(host, c->node_id, ARG_WRITE_LINK,
		     c->max_blk_len_set << 20 | c->max_retry_set << 16 | (c->n_fcu_set & 0xff) << 8,
		     c->n_data_gap_set, 2, 4, 0, &pkt);
	if (!err)
		err = native(host, c->node_id, ARG_WRITE_GENERIC, c->n_lanes_set << 8, 1u << 31, 2,
			     5, 0, &pkt);
	if (err)
		send_fail(host, "sd_uhs2_config_write", err);
	return err;
}

int control(mmc_host *host, int op)
{
	return host->ops->uhs2_control(host, op);
}

} // namespace

extern "C" {

/* Into the dormant state and back: interrupts and clock off, the card told, all on again. */
int sd_uhs2_go_dormant(mmc_host *host, u8 node)
{
	int err = control(host, UHS2_DISABLE_INT);
	if (err) {
		pr_err("%s: %s: UHS2 DISABLE_INT fail!\n", mmc_hostname(host),
		       "sd_uhs2_go_dormant");
		return err;
	}
	uhs2_packet pkt;
	err = native(host, node, ARG_GO_DORMANT, 0, 0, 1, 0, 0, &pkt);
	if (err) {
		send_fail(host, "sd_uhs2_go_dormant", err);
		return err;
	}
	TRY(control(host, UHS2_CHECK_DORMANT));
	TRY(control(host, UHS2_DISABLE_CLK));
	mmc_wait_ms(5);
	TRY(control(host, UHS2_ENABLE_CLK));
	TRY(control(host, UHS2_ENABLE_INT));
	return control(host, UHS2_PHY_INIT);
}

} // extern "C"

namespace
{

struct active_poll {
	mmc_host *host;
	u8 node;
};

int active_state_test(void *data, bool *busy)
{
	auto *p = static_cast<active_poll *>(data);
	uhs2_packet pkt;
	int err = native(p->host, p->node, ARG_READ_GENERIC_SETTINGS, 0, 0, 0, 12, 0, &pkt);
	if (err)
		return err;
	*busy = !(resp_word(&pkt, 1) & (1u << 31));
	return 0;
}

/* The link powered up in speed range A at the initial clock, then the host applies it. */
int uhs2_power_up(mmc_host *host, u32 hz)
{
	if (host->ios.power_mode == MMC_POWER_ON)
		return 0;
	u32 ocr = host->ocr_avail;
	host->ios.vdd = ocr ? u16(31 - __builtin_clz(ocr)) : 0;
	host->ios.clock = hz;
	host->ios.timing = MMC_TIMING_UHS2_SPEED_A;
	host->ios.power_mode = MMC_POWER_ON;
	return control(host, UHS2_SET_IOS);
}

/* The link off: no clock, no supply, ordinary commands again. */
int uhs2_power_off(mmc_host *host)
{
	if (host->ios.power_mode == MMC_POWER_OFF)
		return 0;
	host->ios.clock = 0;
	host->ios.vdd = 0;
	host->ios.power_mode = MMC_POWER_OFF;
	host->uhs2_transaction = false;
	int err = control(host, UHS2_SET_IOS);
	if (!err)
		host->ios.timing = MMC_TIMING_LEGACY;
	return err;
}

constexpr u32 SD_SEND_IF_COND_OCR_BITS = 0x7fff; /* bits 0-14: no voltages */
constexpr u32 OCR_CCS = 1u << 30, OCR_XPC = 1u << 28;
constexpr u32 CCC_SWITCH = 1u << 10;

} // namespace

extern "C" {

/*
 * SD memory over the link: CMD0, CMD8, ACMD41 (the voltages, then the
 * chosen ones with high capacity and XPC), the CID (the same one when
 * initialised again), the address, the CSD, selection and the SCR; the
 * switch function's check and set of group 3 function 4 when the card has
 * the switch class; the write-protect switch.
 */
int uhs2_legacy_init(mmc_host *host, mmc_card_record *card, bool again)
{
	TRY(mmc_simple_cmd(host, 0, 0, MMC_RSP_NONE | MMC_CMD_BC, nullptr));
	mmc_wait_ms(1);
	TRY(sd_if_cond_check(host, host->ocr_avail));
	u32 ocr = 0;
	TRY(sd_app_op_cond(host, 0, &ocr));
	card->ocr = ocr;
	u32 rocr = mmc_ocr_choose(host, ocr & ~SD_SEND_IF_COND_OCR_BITS);
	if (!rocr)
		rocr = host->ocr_avail;
	rocr |= OCR_CCS | OCR_XPC;
	u32 answer = 0;
	TRY(sd_app_op_cond(host, rocr, &answer));
	if (answer & OCR_CCS)
		card->state |= MMC_CARD_BLOCKADDR;
	u32 resp[4];
	TRY(mmc_simple_cmd(host, 2, 0, MMC_RSP_R2 | MMC_CMD_BCR, resp));
	if (again) {
		if (memcmp(card->raw_cid, resp, sizeof(resp)))
			return -ENOENT;
	} else {
		memcpy(card->raw_cid, resp, sizeof(resp));
		sd_cid_decode(card);
	}
	TRY(mmc_simple_cmd(host, 3, 0, MMC_RSP_R6 | MMC_CMD_BCR, resp));
	card->rca = resp[0] >> 16;
	TRY(mmc_simple_cmd(host, 9, card->rca << 16, MMC_RSP_R2 | MMC_CMD_AC, resp));
	memcpy(card->raw_csd, resp, sizeof(resp));
	TRY(sd_csd_read_decode_raw(card, false));
	TRY(mmc_simple_cmd(host, 7, card->rca << 16, MMC_RSP_R1B | MMC_CMD_AC, nullptr));
	TRY(sd_scr_read(card));
	if (card->csd_cmdclass & CCC_SWITCH) {
		auto *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
		if (!status)
			return -ENOMEM;
		if (!sd_switch_func(card, false, 3, 4, status))
			(void)sd_switch_func(card, true, 3, 4, status);
		kfree(status);
	} else {
		pr_warn("%s: card lacks mandatory switch function, performance might suffer\n",
			mmc_hostname(host));
	}
	int ro = host->ops->get_ro ? host->ops->get_ro(host) : -ENOSYS;
	if (ro < 0)
		pr_warn("%s: host does not support read-only switch, assuming write-enable\n",
			mmc_hostname(host));
	else
		card->read_only = ro > 0;
	return 0;
}

} // extern "C"

namespace
{

/* The card removed from the host (which stays claimed). */
void remove_card(mmc_host *host)
{
	mmc_card_withdraw(host->card);
	host->card = nullptr;
}

/* The link and the card brought up again after a power-down. */
int uhs2_card_reinit(mmc_host *host)
{
	mmc_card_record *card = host->card;
	TRY(uhs2_power_up(host, host->f_init));
	TRY(control(host, UHS2_PHY_INIT));
	TRY(uhs2_card_setup(host, card));
	return uhs2_legacy_init(host, card, true);
}

void uhs2_bus_remove(mmc_host *host)
{
	remove_card(host);
}

void uhs2_bus_detect(mmc_host *host)
{
	mmc_card_claim(host->card, nullptr);
	int gone = mmc_card_gone_check(host);
	mmc_card_release(host->card, nullptr);
	if (!gone)
		return;
	uhs2_bus_remove(host);
	mmc_host_claim(host);
	mmc_bus_ops_detach(host);
	(void)uhs2_power_off(host);
	mmc_host_release(host);
}

/* The link powered down with the card marked suspended. */
int power_down(mmc_host *host)
{
	mmc_host_claim(host);
	int err = 0;
	if (!(host->card->state & MMC_CARD_SUSPENDED)) {
		err = uhs2_power_off(host);
		if (!err)
			host->card->state |= MMC_CARD_SUSPENDED;
	}
	mmc_host_release(host);
	return err;
}

int uhs2_bus_suspend(mmc_host *host)
{
	int err = power_down(host);
	if (!err) {
		pm_runtime_disable_with_check(&host->card->dev, false);
		(void)pm_runtime_set_status_checked(&host->card->dev, RPM_SUSPENDED);
	}
	return err;
}

int uhs2_bus_resume(mmc_host *host)
{
	pm_runtime_enable(&host->card->dev);
	return 0;
}

int uhs2_bus_runtime_suspend(mmc_host *host)
{
	if (!(host->caps & MMC_CAP_AGGRESSIVE_PM))
		return 0;
	int err = power_down(host);
	if (err)
		pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
	return err;
}

int uhs2_bus_runtime_resume(mmc_host *host)
{
	mmc_host_claim(host);
	int err = 0;
	if (host->card->state & MMC_CARD_SUSPENDED) {
		err = uhs2_card_reinit(host);
		if (!err)
			host->card->state &= ~MMC_CARD_SUSPENDED;
	}
	mmc_host_release(host);
	if (err && err != -ENOMEDIUM)
		pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
	return err;
}

int uhs2_bus_alive(mmc_host *host)
{
	return mmc_card_alive_status(host);
}

int uhs2_bus_hw_reset(mmc_host *host)
{
	(void)uhs2_power_off(host);
	mmc_wait_ms(1);
	return uhs2_card_reinit(host);
}

constexpr mmc_bus_operations uhs2_bus_ops = {
    .remove = uhs2_bus_remove,
    .detect = uhs2_bus_detect,
    .pre_suspend = nullptr,
    .suspend = uhs2_bus_suspend,
    .resume = uhs2_bus_resume,
    .runtime_suspend = uhs2_bus_runtime_suspend,
    .runtime_resume = uhs2_bus_runtime_resume,
    .alive = uhs2_bus_alive,
    .shutdown = uhs2_bus_suspend,
    .hw_reset = uhs2_bus_hw_reset,
    .sw_reset = nullptr,
    .cache_enabled = nullptr,
    .flush_cache = nullptr,
    .handle_undervoltage = nullptr,
};

/* One try at one initial clock: 0 with the card registered, else the error (link powered off). */
int attach_at(mmc_host *host, u32 hz)
{
	host->f_init = hz; /* a re-initialisation powers up at it again */
	int err = uhs2_power_up(host, hz);
	if (!err)
		err = control(host, UHS2_PHY_INIT);
	if (!err)
		err = uhs2_card_setup(host, nullptr);
	if (!err) {
		err = uhs2_legacy_init(host, host->card, false);
		if (err)
			remove_card(host);
	}
	if (!err) {
		mmc_bus_ops_attach(host, &uhs2_bus_ops);
		mmc_host_release(host);
		err = mmc_card_publish(host->card);
		if (err)
			remove_card(host);
		mmc_host_claim(host);
		if (!err)
			return 0;
	}
	mmc_bus_ops_detach(host);
	(void)uhs2_power_off(host);
	return err;
}

} // namespace

extern "C" {

int sd_uhs2_go_dormant_state(mmc_host *host, u8 node_id)
{
	int err = sd_uhs2_go_dormant(host, node_id);
	if (err) {
		pr_err("%s: %s: UHS2 GO_DORMANT_STATE fail, err= 0x%x!\n", mmc_hostname(host),
		       "sd_uhs2_go_dormant_state", unsigned(err));
		return err;
	}
	active_poll p = {host, node_id};
	err = __mmc_poll_for_busy(host, 1000, 100, active_state_test, &p);
	if (err == -ETIMEDOUT)
		pr_err("%s: %s: Not switch to Active in 100 ms\n", mmc_hostname(host),
		       "sd_uhs2_go_dormant_state");
	return err;
}

int uhs2_card_setup(mmc_host *host, mmc_card_record *oldcard)
{
	TRY(sd_uhs2_dev_init(host));
	u8 node = 0;
	TRY(sd_uhs2_enum(host, &node));
	mmc_card_record *card = oldcard;
	if (!card) {
		card = mmc_card_create(host, &sd_card_type);
		if (is_error_ptr(card))
			return int(ptr_error(card));
		card->type = MMC_TYPE_SD;
	}
	card->uhs2_config.node_id = node;
	int err = sd_uhs2_config_read(host, &card->uhs2_config);
	if (!err)
		err = sd_uhs2_config_write(host, &card->uhs2_config);
	if (!err) {
		err = control(host, UHS2_SET_CONFIG);
		if (err)
			pr_err("%s: %s: UHS2 SET_CONFIG fail!\n", mmc_hostname(host),
			       "sd_uhs2_config_write");
	}
	if (!err && (host->ios.timing == MMC_TIMING_UHS2_SPEED_B ||
		     host->ios.timing == MMC_TIMING_UHS2_SPEED_B_HD))
		err = sd_uhs2_go_dormant_state(host, node);
	if (err) {
		if (!oldcard)
			put_device(&card->dev);
		return err;
	}
	host->card = card;
	host->uhs2_transaction = true;
	return 0;
}

void uhs2_cmd_wrap(mmc_host *host, mmc_cmd *cmd, const mmc_data_xfer *data, uhs2_packet *pkt)
{
	*pkt = {};
	bool adtc = (cmd->flags & MMC_CMD_TYPE_MASK) == MMC_CMD_ADTC;
	pkt->header =
	    u16((host->card ? host->card->uhs2_config.node_id : 0) | (adtc ? HEADER_DATA : 0));
	pkt->arg = u16(cmd->opcode << 8);
	if (host->uhs2_app_cmd) {
		pkt->arg |= 0x4000;
		host->uhs2_app_cmd = false;
	}
	u8 timing = host->ios.timing;
	bool half_timing =
	    timing == MMC_TIMING_UHS2_SPEED_A_HD || timing == MMC_TIMING_UHS2_SPEED_B_HD;
	pkt->half_duplex = half_timing && (cmd->opcode == 18 || cmd->opcode == 25);
	pkt->payload[0] = cmd->arg;
	pkt->payload_len = 4;
	if (adtc && pkt->half_duplex && data) {
		pkt->arg |= 0x40 | 0x20; /* two-lane half duplex, length present */
		if (data->blocks == 1 && data->blksz != 512 && cmd->opcode != 17 &&
		    cmd->opcode != 24) {
			pkt->arg |= 0x10; /* byte mode */
			pkt->payload[1] = data->blksz;
		} else {
			pkt->payload[1] = data->blocks;
		}
		pkt->payload_len = 8;
	}
	pkt->packet_len = u8(pkt->payload_len + 4);
}

/*
 * Hosts without UHS-II (all of this system's) go the ordinary way at once.
 * Otherwise the link is tried at 52 MHz, then at 26 MHz; the second
 * attempt's error is returned.
 */
int uhs2_attach(mmc_host *host)
{
	if (!(host->caps2 & MMC_CAP2_SD_UHS2) || !host->ops->uhs2_control)
		return -EOPNOTSUPP;
	mmc_bus_power_off(host);
	int err = attach_at(host, 52000000);
	if (err)
		err = attach_at(host, 26000000);
	return err;
}

} // extern "C"
