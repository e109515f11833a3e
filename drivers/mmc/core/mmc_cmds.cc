/*
 * Card commands after identification: status reads, the choice between
 * an R1b response and polling, the busy poller, the EXT_CSD byte switch
 * (CMD6) with its status check, and erase with its alignment, argument
 * checks and time-outs. The caller holds the host.
 */
#include <asm/mmc_delay.h>

#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/jiffies.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/scatterlist.h>
#include <norva/time64.h>

#include "core_internal.h"

namespace
{

constexpr u32 MMC_SWITCH = 6, MMC_SEND_STATUS = 13, MMC_BUS_TEST_R = 14, MMC_BUS_TEST_W = 19;
constexpr u32 SD_ERASE_WR_BLK_START = 32, SD_ERASE_WR_BLK_END = 33;
constexpr u32 MMC_ERASE_GROUP_START = 35, MMC_ERASE_GROUP_END = 36, MMC_ERASE = 38;
constexpr u32 R1_SPI_ILLEGAL_COMMAND = 1u << 2;
constexpr u32 CCC_ERASE = 1u << 5;
constexpr u32 MMC_STOP_TRANSMISSION = 12;
constexpr u8 EXT_CSD_SANITIZE_START = 165, EXT_CSD_SEC_SANITIZE = 1u << 6;
constexpr u32 SANITIZE_DEFAULT_MS = 240000;
constexpr u8 EXT_CSD_BKOPS_START = 164, EXT_CSD_BKOPS_STATUS = 246, EXT_CSD_EXP_EVENTS_STATUS = 54;
constexpr u32 BKOPS_TIMEOUT_MS = 120000;

// Signals do not cut this sleep short. When the architecture hook claims the wait, nothing sleeps
// and the poller goes straight on to its next question.
void wait_us(unsigned long min, unsigned long max)
{
	if (arch_mmc_delay_skipped(0))
		return;
	usleep_range_state(min, max, TASK_UNINTERRUPTIBLE);
}

struct status_busy_data {
	mmc_card_record *card;
	bool retry_crc;
	unsigned kind;
};

// Answers one round of the busy poll. A host with a busy line answers without a command, except
// for MMC_BUSY_IO, and on that path no status error surfaces here. Otherwise CMD13 is read and
// checked for the errors of its kind before the state is judged, so a failed operation ends the
// poll even on a ready card.
int busy_test_status(void *p, bool *busy)
{
	auto *d = static_cast<status_busy_data *>(p);
	mmc_host *host = d->card->host;
	if (d->kind != MMC_BUSY_IO && host->ops->card_busy) {
		*busy = host->ops->card_busy(host);
		return 0;
	}
	u32 status = 0;
	int err = mmc_cmd_status(d->card, &status);
	// A garbled status read may count as still busy; the poller's deadline still bounds the wait.
	if (err == -EILSEQ && d->retry_crc) {
		*busy = true;
		return 0;
	}
	if (err)
		return err;
	switch (d->kind) {
	case MMC_BUSY_CMD6:
		err = mmc_switch_status_check(host, status);
		break;
	case MMC_BUSY_ERASE:
		err = status & R1_ERROR_MASK ? -EIO : 0;
		break;
	case MMC_BUSY_HPI:
	case MMC_BUSY_EXTR_SINGLE:
	case MMC_BUSY_IO:
		break;
	default:
		err = -EINVAL;
	}
	if (err)
		return err;
	*busy = !((status & R1_READY_FOR_DATA) && r1_current_state(status) == R1_STATE_TRAN);
	return 0;
}

bool is_sd(const mmc_card_record *card)
{
	return card->type == MMC_TYPE_SD;
}

/* One command of the erase sequence; errors become -EIO after the message. */
int erase_cmd(mmc_card_record *card, u32 opcode, u32 arg, const char *what, u32 timeout_ms)
{
	mmc_host *host = card->host;
	mmc_cmd cmd = {};
	cmd.opcode = opcode;
	cmd.arg = arg;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
	// Of the three erase commands only this one has a busy phase. The call replaces the flags set
	// above with R1B, or with plain R1 when the time-out exceeds the host's limit.
	if (opcode == MMC_ERASE)
		(void)mmc_cmd_busy_prepare(host, &cmd, timeout_ms);
	int err = mmc_cmd_run(host, &cmd, 0);
	if (err) {
		printk(KERN_ERR "mmc_erase: %s error %d, status %#x\n", what, err, cmd.resp[0]);
		return -EIO;
	}
	// 1 tells erase_range that a busy response was used, so the host may have waited already; 0
	// means plain R1.
	return cmd.flags & MMC_RSP_BUSY ? 1 : 0;
}

// Erases the sectors from and to inclusive, by start, end and erase command in that order.
// Retuning is held throughout so that no tuning command lands inside the sequence.
int erase_range(mmc_card_record *card, u64 from, u64 to, u32 arg)
{
	mmc_host *host = card->host;
	mmc_retuning_hold(host);
	// Counts the groups touched, not the length: with 8-sector groups, sectors 7 to 8 give 1 - 0 +
	// 1 = 2. This must come before the shift below turns sectors into bytes.
	u32 groups;
	if (card->erase_shift)
		groups = u32((to >> card->erase_shift) - (from >> card->erase_shift) + 1);
	else if (is_sd(card))
		groups = u32(to - from + 1);
	else
		groups = u32(to / card->erase_size - from / card->erase_size + 1);
	if (!(card->state & MMC_CARD_BLOCKADDR)) {
		from <<= 9;
		to <<= 9;
	}
	u32 timeout = mmc_erase_timeout_ms(card, arg, groups);
	int err = erase_cmd(card, is_sd(card) ? SD_ERASE_WR_BLK_START : MMC_ERASE_GROUP_START,
			    u32(from), "group start", 0);
	if (err >= 0)
		err = erase_cmd(card, is_sd(card) ? SD_ERASE_WR_BLK_END : MMC_ERASE_GROUP_END,
				u32(to), "group end", 0);
	if (err >= 0) {
		int r1b = erase_cmd(card, MMC_ERASE, arg, "erase", timeout);
		err = r1b < 0 ? r1b : 0;
		// Polling is skipped on SPI and when the host itself waited out an R1B response. A waiting
		// host that fell back to R1 still has to poll.
		if (r1b >= 0 && !mmc_host_is_spi(host) &&
		    !(r1b && (host->caps & MMC_CAP_WAIT_WHILE_BUSY)))
			err = mmc_poll_busy_card(card, timeout, false, MMC_BUSY_ERASE);
	}
	mmc_retuning_release(host);
	return err;
}

} // namespace

extern "C" {

int mmc_cmd_status_retries(mmc_card_record *card, u32 *status, u32 retries)
{
	mmc_host *host = card->host;
	mmc_cmd cmd = {};
	cmd.opcode = MMC_SEND_STATUS;
	// Native mode picks the card by its relative address in the upper 16 bits; on SPI the argument
	// stays 0.
	if (!mmc_host_is_spi(host))
		cmd.arg = card->rca << 16;
	cmd.flags = MMC_RSP_SPI_R2 | MMC_RSP_R1 | MMC_CMD_AC;
	int err = mmc_cmd_run(host, &cmd, retries);
	if (!err && status)
		*status = cmd.resp[0];
	return err;
}

int mmc_cmd_status(mmc_card_record *card, u32 *status)
{
	return mmc_cmd_status_retries(card, status, 3);
}

// Overwrites the command's flags and returns whether R1B was chosen. A time-out of 500 ms against
// a host limit of 100 gives R1 and false, and the caller must then wait itself. A limit of 0 means
// no limit, and a host that needs the busy response gets it regardless.
bool mmc_cmd_busy_prepare(mmc_host *host, mmc_cmd *cmd, u32 timeout_ms)
{
	if (!(host->caps & MMC_CAP_NEED_RSP_BUSY) && host->max_busy_timeout &&
	    timeout_ms > host->max_busy_timeout) {
		cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1 | MMC_RSP_R1;
		return false;
	}
	cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1B | MMC_RSP_R1B;
	cmd->busy_timeout = timeout_ms;
	return true;
}

// Asks until the test reports ready, sleeping between one and two periods after each busy answer.
// The default period doubles from 32 up to 32768 microseconds; a card ready at the first question
// costs no sleep, and an error from the test ends the loop.
int __mmc_poll_for_busy(mmc_host *host, u32 period_us, u32 timeout_ms,
			int (*busy_test)(void *data, bool *busy), void *data)
{
	unsigned long period = period_us ? period_us : 32;
	// The extra jiffy makes up for the tick already under way, so the wait is not shorter than
	// asked.
	unsigned long deadline = jiffies + __msecs_to_jiffies(timeout_ms) + 1;
	bool busy;
	do {
		// Sampled before the question: a thread held up past the deadline still asks once more,
		// and a card that has finished by then counts as ready instead of timed out.
		bool expired = time_after(jiffies, deadline);
		busy = false;
		TRY(busy_test(data, &busy));
		if (expired && busy) {
			printk(KERN_ERR "%s: Card stuck being busy! %s\n", mmc_hostname(host),
			       "__mmc_poll_for_busy");
			return -ETIMEDOUT;
		}
		if (busy) {
			wait_us(period, period * 2);
			if (period < 32768)
				period *= 2;
		}
	} while (busy);
	return 0;
}

namespace
{
int cmdq_switch(mmc_card_record *card, bool on)
{
	if (!card->ext_csd.cmdq_support)
		return -EOPNOTSUPP;
	TRY(mmc_cmd_switch(card, 1, 15, on ? 1 : 0, card->ext_csd.generic_cmd6_time_ms));
	// Recorded only after the card took the switch, so a failed switch leaves the old value in
	// place.
	card->ext_csd.cmdq_en = on;
	return 0;
}
} // namespace

int mmc_cmdq_on(mmc_card_record *card)
{
	return cmdq_switch(card, true);
}

int mmc_cmdq_off(mmc_card_record *card)
{
	return cmdq_switch(card, false);
}

// Returns 0 when there is nothing to interrupt or the interrupt went through, 1 when HPI is not
// enabled, and a negative error otherwise. Callers here test for 0, so 1 counts as no abort.
int mmc_cmd_hpi(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!card->ext_csd.hpi_en) {
		pr_info("%s: HPI enable bit unset\n", mmc_hostname(host));
		return 1;
	}
	u32 status = 0;
	int err = mmc_cmd_status(card, &status);
	if (err) {
		pr_err("%s: Get card status fail\n", mmc_hostname(host));
		return err;
	}
	switch (r1_current_state(status)) {
	case 0:
	case 1:
	case 3:
	case 4:
		return 0; /* nothing to interrupt */
	case 7:
		break; /* programming */
	default:
		return -EINVAL;
	}
	mmc_cmd cmd = {};
	cmd.opcode = card->ext_csd.hpi_cmd;
	cmd.arg = card->rca << 16 | 1;
	cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
	bool r1b = false;
	if (cmd.opcode == MMC_STOP_TRANSMISSION)
		r1b = mmc_cmd_busy_prepare(host, &cmd, card->ext_csd.out_of_int_time_ms);
	err = mmc_cmd_run(host, &cmd, 0);
	if (err) {
		pr_warn("%s: HPI error %d. Command response %#x\n", mmc_hostname(host), err,
			cmd.resp[0]);
		return err;
	}
	if ((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && r1b)
		return 0;
	return mmc_poll_busy_card(card, card->ext_csd.out_of_int_time_ms, false, MMC_BUSY_HPI);
}

// After a time-out the card may still be busy, so it is interrupted by HPI, but the caller gets
// -ETIMEDOUT all the same. The switch itself is sent without retries.
int mmc_cmd_sanitize(mmc_card_record *card, u32 timeout_ms)
{
	mmc_host *host = card->host;
	if (!(card->ext_csd.sec_feature_support & EXT_CSD_SEC_SANITIZE)) {
		pr_warn("%s: Sanitize not supported\n", mmc_hostname(host));
		return -EOPNOTSUPP;
	}
	if (!timeout_ms)
		timeout_ms = SANITIZE_DEFAULT_MS;
	mmc_retuning_hold(host);
	int err =
	    mmc_cmd_switch_ex(card, 1, EXT_CSD_SANITIZE_START, 1, timeout_ms, 0, true, false, 0);
	if (err)
		pr_err("%s: Sanitize failed err=%d\n", mmc_hostname(host), err);
	if (err == -ETIMEDOUT && !mmc_cmd_hpi(card))
		pr_warn("%s: Sanitize aborted\n", mmc_hostname(host));
	mmc_retuning_release(host);
	return err;
}

// Sizes are in 512-byte sectors. erase_shift is 0 both for a size of one sector and for a size
// that is no power of two, so users treat 0 as having no shift and count in another way.
void mmc_erase_geometry_init(mmc_card_record *card)
{
	u32 sz = card->erase_size;
	card->erase_shift = sz && !(sz & (sz - 1)) ? u32(__builtin_ctz(sz)) : 0;
	if ((card->type == MMC_TYPE_SD || card->type == MMC_TYPE_SD_COMBO) && card->sd_au_sectors) {
		card->pref_erase = card->sd_au_sectors;
		card->erase_shift = u32(__builtin_ctz(card->sd_au_sectors));
		return;
	}
	if (!sz) {
		card->pref_erase = 0;
		return;
	}
	u64 mib = mmc_csd_sectors(card) >> 11;
	if (card->ext_csd.sectors && (card->state & MMC_CARD_BLOCKADDR))
		mib = card->ext_csd.sectors >> 11;
	u32 pref = mib < 128 ? 1024 : mib < 512 ? 2048 : mib < 1024 ? 4096 : 8192;
	// The preferred size ends as a multiple of the erase size: 1024 with an erase size of 768
	// leaves 256 over and becomes 1024 + 768 - 256 = 1536.
	if (pref < sz)
		pref = sz;
	else if (pref % sz)
		pref += sz - pref % sz;
	card->pref_erase = pref;
}

void mmc_bkops_run(mmc_card_record *card)
{
	if (!card->ext_csd.man_bkops_en)
		return;
	mmc_host *host = card->host;
	u8 *x = nullptr;
	int err = mmc_cmd_read_ext_csd(card, &x);
	if (err) {
		pr_err("%s: Failed to read bkops status: %d\n", mmc_hostname(host), err);
		return;
	}
	card->ext_csd.raw_bkops_status = x[EXT_CSD_BKOPS_STATUS];
	card->ext_csd.raw_exception_status = x[EXT_CSD_EXP_EVENTS_STATUS];
	kfree(x);
	/* Levels 0 and 1 (none, not critical) can wait. */
	if (card->ext_csd.raw_bkops_status < 2)
		return;
	mmc_retuning_hold(host);
	err = mmc_cmd_switch(card, 1, EXT_CSD_BKOPS_START, 1, BKOPS_TIMEOUT_MS);
	if (err == -ETIMEDOUT && !mmc_cmd_hpi(card))
		pr_warn("%s: BKOPS aborted\n", mmc_hostname(host));
	else if (err && err != -ETIMEDOUT)
		pr_warn("%s: Error %d running bkops\n", mmc_hostname(host), err);
	mmc_retuning_release(host);
}

int mmc_poll_busy_card(mmc_card_record *card, u32 timeout_ms, bool retry_crc, unsigned kind)
{
	status_busy_data d = {card, retry_crc, kind};
	return __mmc_poll_for_busy(card->host, 0, timeout_ms, busy_test_status, &d);
}

// In native mode only the switch-error bit fails the switch: 0x980 gives -EBADMSG, while
// 0x80000900 is logged and returns 0.
int mmc_switch_status_check(mmc_host *host, u32 status)
{
	if (mmc_host_is_spi(host))
		return status & R1_SPI_ILLEGAL_COMMAND ? -EBADMSG : 0;
	if (status & R1_ERROR_MASK)
		printk(KERN_WARNING "%s: unexpected status %#x after switch\n", mmc_hostname(host),
		       status);
	return status & R1_SWITCH_ERROR ? -EBADMSG : 0;
}

int mmc_switch_status_read(mmc_card_record *card, bool crc_fatal)
{
	u32 status = 0;
	int err = mmc_cmd_status(card, &status);
	if (!crc_fatal && err == -EILSEQ)
		return 0;
	if (err)
		return err;
	return mmc_switch_status_check(card->host, status);
}

// Writes one EXT_CSD byte, waits until the card is no longer busy, moves the host to the new
// timing and reads the status at that timing. If the status is bad the host returns to its old
// timing, which the card is then taken to have kept. A timing of 0 leaves the host's timing alone.
int mmc_cmd_switch_ex(mmc_card_record *card, u8 set, u8 index, u8 value, u32 timeout_ms, u8 timing,
		      bool check_status, bool retry_crc, u32 retries)
{
	mmc_host *host = card->host;
	u8 old_timing = host->ios.timing;
	mmc_retuning_hold(host);
	if (!timeout_ms) {
		printk(KERN_WARNING "%s: unspecified timeout for CMD6 - use generic\n",
		       mmc_hostname(host));
		timeout_ms = card->generic_cmd6_time_ms ? card->generic_cmd6_time_ms : 500;
	}
	mmc_cmd cmd = {};
	cmd.opcode = MMC_SWITCH;
	// Access mode 3 writes the whole byte. Index 183 with value 2 in set 1 gives 0x03b70201.
	cmd.arg = (3u << 24) | (u32(index) << 16) | (u32(value) << 8) | set;
	bool r1b = mmc_cmd_busy_prepare(host, &cmd, timeout_ms);
	int err = mmc_cmd_run(host, &cmd, retries);
	if (err)
		goto out;
	if (!((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && r1b) && !mmc_host_is_spi(host)) {
		// With no busy line and status reads ruled out, nothing can tell when the card is done, so
		// the full time-out is slept.
		if (!check_status && !host->ops->card_busy) {
			mmc_wait_ms(timeout_ms);
		} else {
			err = mmc_poll_busy_card(card, timeout_ms, retry_crc, MMC_BUSY_CMD6);
			if (err)
				goto out;
		}
	}
	if (timing)
		mmc_bus_set_timing(host, timing);
	if (check_status) {
		err = mmc_switch_status_read(card, true);
		if (err && timing)
			mmc_bus_set_timing(host, old_timing);
	}
out:
	mmc_retuning_release(host);
	return err;
}

int mmc_cmd_switch(mmc_card_record *card, u8 set, u8 index, u8 value, u32 timeout_ms)
{
	return mmc_cmd_switch_ex(card, set, index, value, timeout_ms, 0, true, false, 3);
}

bool mmc_card_erasable(const mmc_card_record *card)
{
	return (card->csd_cmdclass & CCC_ERASE) && card->erase_size;
}

// Products are formed in 64 bits and clamped to 32. An SD card without its own figures gets 250 ms
// a group but at least 1000: 3 groups give 1000 ms, 11 groups 2750 ms.
u32 mmc_erase_timeout_ms(const mmc_card_record *card, u32 arg, u32 groups)
{
	if (is_sd(card)) {
		if (arg == SD_DISCARD_ARG)
			return 250;
		u64 ms = card->sd_erase_timeout_ms
			     ? u64(card->sd_erase_timeout_ms) * groups + card->sd_erase_offset_ms
			     : 250ull * groups;
		if (ms < 1000)
			ms = 1000;
		return u32(ms < 0xffffffffu ? ms : 0xffffffffu);
	}
	u32 per_group;
	if (arg == MMC_DISCARD_ARG || arg == MMC_TRIM_ARG)
		per_group = card->trim_timeout_ms;
	else if (card->erase_group_def)
		per_group = card->hc_erase_timeout_ms;
	else
		per_group = card->taac_ns / 1000 * (10u << card->r2w_factor) / 1000 + 1;
	u64 ms = u64(per_group) * groups;
	if (!ms)
		ms = 1;
	return u32(ms < 0xffffffffu ? ms : 0xffffffffu);
}

int mmc_erase(mmc_card_record *card, u64 from, u32 count, u32 arg)
{
	if (!mmc_card_erasable(card))
		return -EOPNOTSUPP;
	if (is_sd(card)) {
		if (arg != MMC_ERASE_ARG && arg != SD_DISCARD_ARG)
			return -EOPNOTSUPP;
	} else {
		if ((arg & MMC_SECURE_ARGS) && !(card->sec_feature_support & 1))
			return -EOPNOTSUPP;
		if ((arg & MMC_TRIM_ARGS) && arg != MMC_DISCARD_ARG &&
		    !(card->sec_feature_support & 0x10))
			return -EOPNOTSUPP;
	}
	u32 esize = card->erase_size;
	if (arg == MMC_SECURE_ERASE_ARG && (from % esize || count % esize))
		return -EINVAL;
	u64 n = count;
	if (arg == MMC_ERASE_ARG) {
		/* Whole erase groups only: from up to a boundary, the count down to one. */
		u64 rem = from % esize;
		// From 1, count 17, erase size 8: skip 7, so from is 8 and n is 10, cut to 8 below;
		// sectors 8 to 15 are erased. Count 9 would leave nothing and return 0.
		if (rem) {
			u64 skip = esize - rem;
			from += skip;
			n = n > skip ? n - skip : 0;
		}
		n -= n % esize;
		if (!n)
			return 0;
	}
	u64 end = from + n;
	// Catches a count of 0 as well as a sum that wraps past 64 bits.
	if (end <= from)
		return -EINVAL;
	end -= 1;
	// Splits the range so that no single command crosses a group boundary: sectors 5 to 14 with
	// 8-sector groups go out as 5 to 7 and 8 to 14.
	if ((arg & MMC_TRIM_ARGS) && card->erase_group_boundary) {
		u64 group_end = from - from % esize + esize - 1;
		while (end > group_end) {
			TRY(erase_range(card, from, group_end, arg));
			from = group_end + 1;
			group_end += esize;
		}
	}
	return erase_range(card, from, end, arg);
}

} // extern "C"

namespace
{

/* The largest erase, in erase groups, whose time-out stays within the host's busy time-out. */
u64 discard_limit_for(mmc_card_record *card, u32 arg)
{
	mmc_host *host = card->host;
	u32 limit_ms = host->max_busy_timeout ? host->max_busy_timeout : 60000;
	u64 max_groups, min_groups;
	if (card->erase_shift) {
		max_groups = 0xffffffffu >> card->erase_shift;
		min_groups = card->pref_erase >> card->erase_shift;
	} else if (is_sd(card)) {
		max_groups = 0xffffffffu;
		min_groups = card->pref_erase;
	} else {
		max_groups = 0xffffffffu / card->erase_size;
		min_groups = card->pref_erase / card->erase_size;
	}
	u64 groups = 0;
	// Greedy doubling: each round adds the largest power of two that still fits. For SD at 250 ms
	// a group and a limit of 2796 ms the rounds add 8, 2 and 1, giving 11 groups (2750 ms), as 12
	// would need 3000.
	for (;;) {
		u64 last = 0;
		u32 last_timeout = 0;
		for (u64 x = 1; x && x <= max_groups && max_groups - x >= groups; x <<= 1) {
			u32 timeout = mmc_erase_timeout_ms(card, arg, u32(groups + x));
			if ((groups + x > min_groups && timeout > limit_ms) ||
			    timeout < last_timeout)
				break;
			last_timeout = timeout;
			last = x;
		}
		if (!last)
			break;
		groups += last;
	}
	if (!groups)
		return 0;
	// A range that starts inside a group touches one group more than its length, so one group is
	// given up. A single group cannot be reduced; the flag makes mmc_erase split trims at
	// boundaries instead.
	if (groups == 1)
		card->erase_group_boundary = true;
	else
		groups -= 1;
	if (card->erase_shift)
		return groups << card->erase_shift;
	// Here a group is one sector, so no range can be misaligned and the group given up above comes
	// back.
	if (is_sd(card))
		return groups + 1;
	return groups * card->erase_size;
}

} // namespace

extern "C" {

// Takes the smaller of the erase and trim limits when the card can trim; 0 means that no discard
// fits. The search may also set erase_group_boundary on the card, so this call is more than a
// query.
u32 mmc_discard_limit(mmc_card_record *card)
{
	if (card->type == MMC_TYPE_MMC && !card->erase_group_def)
		return card->pref_erase;
	u64 limit = discard_limit_for(card, MMC_ERASE_ARG);
	if (mmc_card_trimmable(card)) {
		u64 trim = discard_limit_for(card, MMC_TRIM_ARG);
		if (trim < limit || !limit)
			limit = trim;
	} else if (limit < card->erase_size) {
		limit = 0;
	}
	return u32(limit < 0xffffffffu ? limit : 0xffffffffu);
}

bool mmc_card_trimmable(const mmc_card_record *card)
{
	return (card->sec_feature_support & 0x10) && !(card->quirks & (1u << 12));
}

bool mmc_card_set_count_ok(const mmc_card_record *card)
{
	if (card->type == MMC_TYPE_MMC)
		return card->csd_mmca_vsn >= 3;
	return !(card->state & MMC_CARD_SDUC) && (card->cmds & SD_SCR_CMD23_SUPPORT);
}

int mmc_simple_cmd(mmc_host *host, u32 opcode, u32 arg, u32 flags, u32 *resp)
{
	mmc_cmd cmd = {};
	cmd.opcode = opcode;
	cmd.arg = arg;
	cmd.flags = flags;
	TRY(mmc_cmd_run(host, &cmd, 3));
	if (resp)
		memcpy(resp, cmd.resp, sizeof(cmd.resp));
	return 0;
}

int mmc_cmd_bus_test(mmc_card_record *card, u8 width)
{
	static constexpr u8 pattern8[8] = {0x55, 0xaa, 0, 0, 0, 0, 0, 0};
	static constexpr u8 pattern4[4] = {0x5a, 0, 0, 0};
	if (width == MMC_BUS_WIDTH_1)
		return 0;
	if (width != MMC_BUS_WIDTH_8 && width != MMC_BUS_WIDTH_4)
		return -EINVAL;
	u32 len = width == MMC_BUS_WIDTH_8 ? 8 : 4;
	const u8 *pattern = width == MMC_BUS_WIDTH_8 ? pattern8 : pattern4;
	auto *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int result = 0;
	static constexpr u32 steps[] = {MMC_BUS_TEST_W, MMC_BUS_TEST_R};
	for (u32 opcode : steps) {
		bool write = opcode == MMC_BUS_TEST_W;
		if (write)
			memcpy(buf, pattern, len);
		else
			memset(buf, 0, len);
		mmc_cmd cmd = {};
		cmd.opcode = opcode;
		cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
		mmc_data_xfer data = {};
		mmc_req req = {};
		scatterlist sg;
		sg_init_one(&sg, buf, len);
		data.blksz = len;
		data.blocks = 1;
		data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
		data.sg = &sg;
		data.sg_len = 1;
		mmc_data_set_timeout(&data, card);
		req.cmd = &cmd;
		req.data = &data;
		mmc_req_run(card->host, &req);
		if (write)
			continue; /* what the write says is not the test */
		result = cmd.error ? cmd.error : data.error;
		// The card returns the pattern inverted, and only the first len/4 bytes are compared: 0x55
		// 0xaa must come back as 0xaa 0x55 at 8 bits, 0x5a as 0xa5 at 4.
		for (u32 i = 0; !result && i < len / 4; i++)
			if (buf[i] != u8(~pattern[i]))
				result = -EIO;
	}
	kfree(buf);
	return result;
}

// Reads one block of len bytes. The request, its data and the scatter entry live on this stack, so
// mmc_req_run must not return before the transfer is over. A command error takes precedence over a
// data error.
int mmc_read_data_cmd(mmc_card_record *card, mmc_cmd *cmd, void *buf, u32 len)
{
	mmc_data_xfer data = {};
	mmc_req req = {};
	scatterlist sg;
	sg_init_one(&sg, buf, len);
	data.blksz = len;
	data.blocks = 1;
	data.flags = MMC_DATA_READ;
	data.sg = &sg;
	data.sg_len = 1;
	mmc_data_set_timeout(&data, card);
	req.cmd = cmd;
	req.data = &data;
	mmc_req_run(card->host, &req);
	if (cmd->error)
		return cmd->error;
	return data.error;
}

int mmc_write_data_cmd(mmc_card_record *card, mmc_cmd *cmd, void *buf, u32 len)
{
	mmc_data_xfer data = {};
	mmc_req req = {};
	scatterlist sg;
	sg_init_one(&sg, buf, len);
	data.blksz = len;
	data.blocks = 1;
	data.flags = MMC_DATA_WRITE;
	data.sg = &sg;
	data.sg_len = 1;
	mmc_data_set_timeout(&data, card);
	req.cmd = cmd;
	req.data = &data;
	mmc_req_run(card->host, &req);
	if (cmd->error)
		return cmd->error;
	return data.error;
}

} // extern "C"
