/*
 * How fast and how wide an eMMC card's bus runs: the timing types card and
 * host share, the switches to HS400 with enhanced strobe, HS200 with
 * tuning and HS400 after it, or high speed with DDR52, the widest bus that
 * checks out, the drive strength and the power class, each falling back a
 * step when the card refuses. Card settings are EXT_CSD byte writes; a
 * refused one (-EBADMSG) means the feature is not there. Retuning uses the
 * HS400 to HS200 transitions. The caller holds the host.
 */
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/slab.h>

#include "core_internal.h"

namespace
{

constexpr u8 EXT_CSD_BUS_WIDTH = 183, EXT_CSD_HS_TIMING = 185, EXT_CSD_POWER_CLASS = 187;
constexpr u8 EXT_CSD_CMD_SET_NORMAL = 1;
/* Byte 183 values beyond the plain widths. */
constexpr u8 BUS_WIDTH_4_DDR = 5, BUS_WIDTH_8_DDR = 6, BUS_WIDTH_8_DDR_STROBE = 0x86;
/* Byte 185 values (the drive strength goes in bits 4-7 for HS200 and HS400). */
constexpr u8 HS_TIMING_HS = 1, HS_TIMING_HS200 = 2, HS_TIMING_HS400 = 3;

/* The available-types word. */
constexpr u32 TYPE_HS_26 = 0x01, TYPE_HS_52 = 0x02, TYPE_DDR_1_8V = 0x04, TYPE_DDR_1_2V = 0x08,
	      TYPE_HS200_1_8V = 0x10, TYPE_HS200_1_2V = 0x20, TYPE_HS400_1_8V = 0x40,
	      TYPE_HS400_1_2V = 0x80, TYPE_HS400ES = 0x100;
constexpr u32 TYPE_HS = TYPE_HS_26 | TYPE_HS_52, TYPE_DDR_52 = TYPE_DDR_1_8V | TYPE_DDR_1_2V,
	      TYPE_HS200 = TYPE_HS200_1_8V | TYPE_HS200_1_2V,
	      TYPE_HS400 = TYPE_HS400_1_8V | TYPE_HS400_1_2V;

constexpr u32 HS26_HZ = 26000000, HS52_HZ = 52000000, HS200_HZ = 200000000;

/* The switch the timing steps use: no status check, CRC errors retried, 3 retries. */
int timing_switch(mmc_card_record *card, u8 index, u8 value)
{
	return mmc_cmd_switch_ex(card, EXT_CSD_CMD_SET_NORMAL, index, value,
				 card->ext_csd.generic_cmd6_time_ms, 0, false, true, 3);
}

/* The EXT_CSD bytes that must read the same at the new width as at one bit. */
int ext_csd_unchanged(mmc_card_record *card)
{
	static constexpr u16 kept[] = {160, 181, 192, 194, 196, 217, 221, 223, 224,
				       229, 230, 231, 232, 212, 213, 214, 215, 200,
				       201, 202, 203, 236, 237, 238, 239, 253};
	u8 *now = nullptr;
	TRY(mmc_cmd_read_ext_csd(card, &now));
	int err = 0;
	for (u16 i : kept)
		if (now[i] != card->ext_csd_raw[i])
			err = -EINVAL;
	kfree(now);
	return err;
}

/* After a failed HS200 step: back to the signalling the card started with. */
int hs200_undo(mmc_host *host, u8 old_signal, int err)
{
	if (mmc_signal_voltage_set(host, old_signal))
		err = -EIO;
	pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs200", err);
	return err;
}

/*
 * After high speed: the widest bus, then DDR52 where both sides have it,
 * at the lowest signalling voltage it takes (3.3 V when the last try fails).
 */
int select_width_and_ddr(mmc_card_record *card)
{
	mmc_host *host = card->host;
	int width = mmc_emmc_pick_bus_width(card);
	if (width < 0)
		return width;
	u8 t = host->ios.timing;
	if (width == MMC_BUS_WIDTH_1 || (t != MMC_TIMING_MMC_HS && t != MMC_TIMING_SD_HS) ||
	    !(card->mmc_avail_type & TYPE_DDR_52))
		return 0;
	u8 value = width == MMC_BUS_WIDTH_8 ? BUS_WIDTH_8_DDR : BUS_WIDTH_4_DDR;
	int err = mmc_cmd_switch_ex(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, value,
				    card->ext_csd.generic_cmd6_time_ms, MMC_TIMING_MMC_DDR52, true,
				    true, 3);
	if (err) {
		pr_err("%s: switch to bus width %d ddr failed\n", mmc_hostname(host), 1 << width);
		return err;
	}
	err = -EINVAL;
	if (card->mmc_avail_type & TYPE_DDR_1_2V) {
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_120);
		if (!err)
			return 0;
	}
	if ((card->mmc_avail_type & TYPE_DDR_1_8V) && (host->caps & MMC_CAP_1_8V_DDR))
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_180);
	if (err)
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_330);
	return err;
}

} // namespace

extern "C" {

void mmc_emmc_available_types(mmc_card_record *card)
{
	mmc_host *host = card->host;
	u32 type = card->ext_csd.raw_card_type;
	u32 caps = host->caps, caps2 = host->caps2;
	u32 avail = 0, hs = 0, hs200 = 0;
	auto offer = [&](u32 bit, bool host_has, u32 *rate, u32 hz) {
		if (host_has && (type & bit)) {
			avail |= bit;
			*rate = hz;
		}
	};
	offer(TYPE_HS_26, caps & MMC_CAP_MMC_HIGHSPEED, &hs, HS26_HZ);
	offer(TYPE_HS_52, caps & MMC_CAP_MMC_HIGHSPEED, &hs, HS52_HZ);
	offer(TYPE_DDR_1_8V, caps & (MMC_CAP_3_3V_DDR | MMC_CAP_1_8V_DDR), &hs, HS52_HZ);
	offer(TYPE_DDR_1_2V, caps & MMC_CAP_1_2V_DDR, &hs, HS52_HZ);
	offer(TYPE_HS200_1_8V, caps2 & MMC_CAP2_HS200_1_8V, &hs200, HS200_HZ);
	offer(TYPE_HS200_1_2V, caps2 & MMC_CAP2_HS200_1_2V, &hs200, HS200_HZ);
	offer(TYPE_HS400_1_8V, caps2 & MMC_CAP2_HS400_1_8V, &hs200, HS200_HZ);
	offer(TYPE_HS400_1_2V, caps2 & MMC_CAP2_HS400_1_2V, &hs200, HS200_HZ);
	if ((caps2 & MMC_CAP2_HS400_ES) && card->ext_csd.raw_strobe_support && (avail & TYPE_HS400))
		avail |= TYPE_HS400ES;
	card->ext_csd.hs_max_dtr = hs;
	card->ext_csd.hs200_max_dtr = hs200;
	card->mmc_avail_type = avail;
}

void mmc_emmc_apply_bus_speed(mmc_card_record *card)
{
	u8 t = card->host->ios.timing;
	u32 hz = card->max_dtr;
	if (t == MMC_TIMING_MMC_HS200 || t == MMC_TIMING_MMC_HS400)
		hz = card->ext_csd.hs200_max_dtr;
	else if (t == MMC_TIMING_MMC_HS || t == MMC_TIMING_SD_HS)
		hz = card->ext_csd.hs_max_dtr;
	mmc_bus_set_card_clock(card->host, hz);
}

int mmc_emmc_pick_bus_width(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!card->ext_csd_raw || !(host->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA)))
		return 0;
	static constexpr u8 values[] = {2, 1, 0};
	static constexpr u8 widths[] = {MMC_BUS_WIDTH_8, MMC_BUS_WIDTH_4, MMC_BUS_WIDTH_1};
	unsigned first = host->caps & MMC_CAP_8_BIT_DATA ? 0 : 1;
	int err = 0;
	for (unsigned i = first; i < 3; i++) {
		err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, values[i],
				     card->ext_csd.generic_cmd6_time_ms);
		if (err)
			continue;
		mmc_bus_set_width(host, widths[i]);
		if (host->caps & MMC_CAP_BUS_WIDTH_TEST)
			err = mmc_cmd_bus_test(card, widths[i]);
		else if (widths[i] != MMC_BUS_WIDTH_1)
			err = ext_csd_unchanged(card);
		if (!err)
			return widths[i];
		pr_warn("%s: switch to bus width %d failed\n", mmc_hostname(host), 1 << widths[i]);
	}
	return err;
}

void mmc_emmc_pick_driver_type(mmc_card_record *card)
{
	mmc_host *host = card->host;
	u32 card_types = u32(card->ext_csd.raw_driver_strength) | 1;
	int host_type = 0;
	u32 strength;
	if (host->fixed_drv_type >= 0) {
		int t = host->fixed_drv_type;
		strength = t < 32 && (card_types & (1u << t)) ? u32(t) : 0;
		host_type = int(strength);
	} else {
		strength = mmc_drive_strength_choose(card, card->ext_csd.hs200_max_dtr, card_types,
						     &host_type);
	}
	card->drive_strength = strength;
	if (host_type)
		mmc_bus_set_driver_type(host, u8(host_type));
}

int mmc_select_hs400es(mmc_card_record *card)
{
	mmc_host *host = card->host;
	const char *name = mmc_hostname(host);
	int err = -EINVAL;
	if (card->mmc_avail_type & TYPE_HS400_1_2V)
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_120);
	else if (card->mmc_avail_type & TYPE_HS400_1_8V)
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_180);
	if (err)
		goto out;
	err = mmc_emmc_pick_bus_width(card);
	if (err != MMC_BUS_WIDTH_8) {
		pr_err("%s: switch to 8bit bus width failed, err:%d\n", name, err);
		if (err >= 0)
			err = -ENOTSUPP;
		goto out;
	}
	err = timing_switch(card, EXT_CSD_HS_TIMING, HS_TIMING_HS);
	if (err) {
		pr_err("%s: switch to hs for hs400es failed, err:%d\n", name, err);
		goto out;
	}
	mmc_bus_set_timing(host, MMC_TIMING_MMC_HS);
	mmc_emmc_apply_bus_speed(card);
	err = mmc_switch_status_read(card, true);
	if (err)
		goto out;
	err = timing_switch(card, EXT_CSD_BUS_WIDTH, BUS_WIDTH_8_DDR_STROBE);
	if (err) {
		pr_err("%s: switch to bus width for hs400es failed, err:%d\n", name, err);
		goto out;
	}
	mmc_emmc_pick_driver_type(card);
	err =
	    timing_switch(card, EXT_CSD_HS_TIMING, u8(HS_TIMING_HS400 | card->drive_strength << 4));
	if (err) {
		pr_err("%s: switch to hs400es failed, err:%d\n", name, err);
		goto out;
	}
	mmc_bus_set_timing(host, MMC_TIMING_MMC_HS400);
	host->ios.enhanced_strobe = true;
	if (host->ops->hs400_enhanced_strobe)
		host->ops->hs400_enhanced_strobe(host, &host->ios);
	err = mmc_switch_status_read(card, true);
out:
	if (err)
		pr_err("%s: %s failed, error %d\n", name, "mmc_select_hs400es", err);
	return err;
}

int mmc_select_hs200(mmc_card_record *card)
{
	mmc_host *host = card->host;
	u8 old_signal = host->ios.signal_voltage;
	int err = -EINVAL;
	if (card->mmc_avail_type & TYPE_HS200_1_2V)
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_120);
	if (err && (card->mmc_avail_type & TYPE_HS200_1_8V))
		err = mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_180);
	if (err)
		return err; /* no signalling for HS200: tried again at the next power cycle */
	mmc_emmc_pick_driver_type(card);
	int width = mmc_emmc_pick_bus_width(card);
	if (width < 0)
		return hs200_undo(host, old_signal, width);
	if (width == MMC_BUS_WIDTH_1)
		return 0; /* the legacy timing on one bit */
	err =
	    timing_switch(card, EXT_CSD_HS_TIMING, u8(HS_TIMING_HS200 | card->drive_strength << 4));
	if (!err) {
		u8 old_timing = host->ios.timing;
		u32 old_clock = host->ios.clock;
		mmc_bus_set_timing(host, MMC_TIMING_MMC_HS200);
		mmc_bus_set_clock(host, card->ext_csd.hs200_max_dtr);
		err = mmc_switch_status_read(card, false);
		if (err == -EBADMSG) {
			mmc_bus_set_clock(host, old_clock);
			mmc_bus_set_timing(host, old_timing);
		}
	}
	return err ? hs200_undo(host, old_signal, err) : 0;
}

int mmc_emmc_select_timing(mmc_card_record *card)
{
	if (!card->ext_csd_raw)
		return 0;
	if (card->mmc_avail_type & TYPE_HS400ES) {
		int err = mmc_select_hs400es(card);
		return err == -EBADMSG ? 0 : err;
	}
	if (card->mmc_avail_type & TYPE_HS200) {
		int err = mmc_select_hs200(card);
		if (err != -EBADMSG)
			return err;
		card->mmc_avail_type &= ~TYPE_HS200;
	}
	if (card->mmc_avail_type & TYPE_HS) {
		int err = mmc_cmd_switch_ex(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
					    HS_TIMING_HS, card->ext_csd.generic_cmd6_time_ms,
					    MMC_TIMING_MMC_HS, true, true, 3);
		if (err)
			pr_warn("%s: switch to high-speed failed, err:%d\n",
				mmc_hostname(card->host), err);
		return err == -EBADMSG ? 0 : err;
	}
	return 0;
}

int mmc_emmc_timing_finish(mmc_card_record *card)
{
	mmc_host *host = card->host;
	mmc_emmc_apply_bus_speed(card);
	switch (host->ios.timing) {
	case MMC_TIMING_MMC_HS200: {
		host->doing_init_tune = true;
		int err = 0;
		if ((card->mmc_avail_type & TYPE_HS400) && host->ios.bus_width == MMC_BUS_WIDTH_8 &&
		    host->ops->prepare_hs400_tuning)
			err = host->ops->prepare_hs400_tuning(host, &host->ios);
		if (!err)
			err = mmc_tuning_execute(card);
		host->doing_init_tune = false;
		TRY(err);
		return mmc_select_hs400(card);
	}
	case MMC_TIMING_MMC_HS400:
		/* Reached with enhanced strobe. */
		return host->ops->execute_hs400_tuning ? host->ops->execute_hs400_tuning(host, card)
						       : 0;
	default:
		return select_width_and_ddr(card);
	}
}

void mmc_emmc_select_power_class(mmc_card_record *card)
{
	mmc_host *host = card->host;
	u8 width = host->ios.bus_width;
	if (!card->ext_csd_raw || width == MMC_BUS_WIDTH_1)
		return;
	bool ddr = card->mmc_avail_type & TYPE_DDR_52;
	u32 width_value =
	    ddr ? (width == MMC_BUS_WIDTH_8 ? 6 : 5) : (width == MMC_BUS_WIDTH_8 ? 2 : 1);
	u32 hz = host->ios.clock;
	const u8 *pc = card->ext_csd.raw_pwr_cl; /* 200-203, 236-239, 253 */
	u32 supply = 1u << host->ios.vdd;
	u32 value = 0;
	if (supply & (1u << 7)) {
		if (hz <= HS26_HZ)
			value = pc[1];
		else if (hz <= HS52_HZ)
			value = width_value <= 2 ? pc[0] : pc[6];
		else if (hz <= HS200_HZ)
			value = pc[4];
	} else if (supply & 0x00ff8000) {
		if (hz <= HS26_HZ)
			value = pc[3];
		else if (hz <= HS52_HZ)
			value = width_value <= 2 ? pc[2] : pc[7];
		else if (hz <= HS200_HZ)
			value = width_value == 6 ? pc[8] : pc[5];
	} else {
		pr_warn("%s: Voltage range not supported for power class\n", mmc_hostname(host));
		return;
	}
	bool eight = width_value == 2 || width_value == 6;
	u32 cls = eight ? value >> 4 : value & 0xf;
	if (cls && mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_CLASS, u8(cls),
				  card->ext_csd.generic_cmd6_time_ms))
		pr_warn("%s: power class selection to bus width %d ddr %d failed\n",
			mmc_hostname(host), 1 << width, int(card->mmc_avail_type & TYPE_DDR_52));
}

int mmc_select_hs400(mmc_card_record *card)
{
	mmc_host *host = card->host;
	const char *name = mmc_hostname(host);
	if (!(card->mmc_avail_type & TYPE_HS400) || host->ios.bus_width != MMC_BUS_WIDTH_8)
		return 0;
	int err = timing_switch(card, EXT_CSD_HS_TIMING, HS_TIMING_HS);
	if (err) {
		pr_err("%s: switch to high-speed from hs200 failed, err:%d\n", name, err);
		return err;
	}
	if (host->ops->hs400_downgrade)
		host->ops->hs400_downgrade(host);
	mmc_bus_set_timing(host, MMC_TIMING_MMC_HS);
	mmc_bus_set_clock(host, card->ext_csd.hs_max_dtr);
	err = mmc_switch_status_read(card, true);
	if (err)
		goto out;
	if (host->ops->hs400_prepare_ddr) {
		err = host->ops->hs400_prepare_ddr(host);
		if (err)
			goto out;
	}
	err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, BUS_WIDTH_8_DDR,
			     card->ext_csd.generic_cmd6_time_ms);
	if (err) {
		pr_err("%s: switch to bus width for hs400 failed, err:%d\n", name, err);
		return err;
	}
	err =
	    timing_switch(card, EXT_CSD_HS_TIMING, u8(HS_TIMING_HS400 | card->drive_strength << 4));
	if (err) {
		pr_err("%s: switch to hs400 failed, err:%d\n", name, err);
		return err;
	}
	mmc_bus_set_timing(host, MMC_TIMING_MMC_HS400);
	mmc_emmc_apply_bus_speed(card);
	if (host->ops->execute_hs400_tuning) {
		mmc_retuning_disable(host);
		err = host->ops->execute_hs400_tuning(host, card);
		mmc_retuning_enable(host);
		if (err)
			goto out;
	}
	if (host->ops->hs400_complete)
		host->ops->hs400_complete(host);
	err = mmc_switch_status_read(card, true);
out:
	if (err)
		pr_err("%s: %s failed, error %d\n", name, "mmc_select_hs400", err);
	return err;
}

int mmc_emmc_hs200_to_hs400(mmc_card_record *card)
{
	return mmc_select_hs400(card);
}

int mmc_hs400_to_hs200(mmc_card_record *card)
{
	mmc_host *host = card->host;
	mmc_bus_set_clock(host, card->ext_csd.hs_max_dtr);
	int err = timing_switch(card, EXT_CSD_HS_TIMING, HS_TIMING_HS);
	if (err)
		goto out;
	if (host->ops->hs400_downgrade)
		host->ops->hs400_downgrade(host);
	mmc_bus_set_timing(host, MMC_TIMING_MMC_DDR52);
	err = mmc_switch_status_read(card, true);
	if (err)
		goto out;
	err = timing_switch(card, EXT_CSD_BUS_WIDTH, 2);
	if (err)
		goto out;
	mmc_bus_set_timing(host, MMC_TIMING_MMC_HS);
	err = mmc_switch_status_read(card, true);
	if (err)
		goto out;
	err =
	    timing_switch(card, EXT_CSD_HS_TIMING, u8(HS_TIMING_HS200 | card->drive_strength << 4));
	if (err)
		goto out;
	mmc_bus_set_timing(host, MMC_TIMING_MMC_HS200);
	err = mmc_switch_status_read(card, false);
	if (err)
		goto out;
	mmc_emmc_apply_bus_speed(card);
	if (host->ops->prepare_hs400_tuning)
		err = host->ops->prepare_hs400_tuning(host, &host->ios);
out:
	if (err)
		pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_hs400_to_hs200", err);
	return err;
}

} // extern "C"
