/*
 * Bus power, voltage and signalling: the setters of the bus settings
 * (each applied through the controller at once), power up, off and cycle
 * with their delays, the supply chosen from a card's OCR, the signalling
 * voltage, and a device-tree voltage range as OCR bits. The caller holds
 * the host.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/printk.h>

extern "C" {

// Like the setters below, this stores the value unchecked and applies the whole settings block, so
// changing two fields through two setters reaches the controller as two separate steps.
void mmc_bus_set_chip_select(mmc_host *host, u8 mode)
{
	host->ios.chip_select = mode;
	mmc_host_apply_settings(host);
}

void mmc_bus_set_mode(mmc_host *host, u8 mode)
{
	host->ios.bus_mode = mode;
	mmc_host_apply_settings(host);
}

void mmc_bus_set_width(mmc_host *host, u8 width)
{
	host->ios.bus_width = width;
	mmc_host_apply_settings(host);
}

void mmc_bus_set_timing(mmc_host *host, u8 timing)
{
	host->ios.timing = timing;
	mmc_host_apply_settings(host);
}

void mmc_bus_set_driver_type(mmc_host *host, u8 type)
{
	host->ios.drv_type = type;
	mmc_host_apply_settings(host);
}

// Requests above f_max are capped, so 52 MHz on a 50 MHz host gives 50 MHz. Zero passes through
// and stops the clock, while a nonzero rate below f_min only warns and is still applied.
void mmc_bus_set_clock(mmc_host *host, u32 hz)
{
	WARN_ON(hz && hz < host->f_min);
	host->ios.clock = hz < host->f_max ? hz : host->f_max;
	mmc_host_apply_settings(host);
}

// Raises low rates to f_min, zero included, so this one cannot stop the clock.
void mmc_bus_set_card_clock(mmc_host *host, u32 hz)
{
	mmc_bus_set_clock(host, hz < host->f_min ? host->f_min : hz);
}

// Leaves clock, vdd and power_mode alone: power up and power off fill those in first and rely on
// the single apply at the end to send everything together.
void mmc_bus_reset_settings(mmc_host *host)
{
	if (host->cqe_on) {
		host->cqe_ops->cqe_off(host);
		host->cqe_on = false;
	}
	mmc_retuning_disable(host);
	mmc_bus_settings &ios = host->ios;
	ios.chip_select = mmc_host_is_spi(host) ? MMC_CS_HIGH : MMC_CS_DONTCARE;
	ios.bus_mode = MMC_BUSMODE_PUSHPULL;
	ios.bus_width = MMC_BUS_WIDTH_1;
	ios.timing = MMC_TIMING_LEGACY;
	ios.drv_type = 0;
	ios.enhanced_strobe = false;
	// Called after the flag is cleared, so the controller hook sees enhanced strobe as off.
	if ((host->caps2 & MMC_CAP2_HS400_ES) && host->ops->hs400_enhanced_strobe)
		host->ops->hs400_enhanced_strobe(host, &ios);
	mmc_host_apply_settings(host);
}

void mmc_bus_power_up(mmc_host *host, u32 ocr)
{
	// A bus that is already on keeps its supply and ocr is ignored; changing the supply takes
	// mmc_bus_power_cycle.
	if (host->ios.power_mode == MMC_POWER_ON)
		return;
	if (host->pwrseq && host->pwrseq->ops->pre_power_on)
		host->pwrseq->ops->pre_power_on(host);
	// vdd is the number of the highest set OCR bit: 0x300000 has bits 20 and 21, giving 21. The
	// zero test is needed because __builtin_clz(0) is undefined.
	host->ios.vdd = ocr ? u16(31 - __builtin_clz(ocr)) : 0;
	host->ios.power_mode = MMC_POWER_UP;
	mmc_bus_reset_settings(host);
	mmc_signal_voltage_init(host);
	mmc_wait_ms(host->ios.power_delay_ms);
	if (host->pwrseq && host->pwrseq->ops->post_power_on)
		host->pwrseq->ops->post_power_on(host);
	// The clock is set to f_init only after the supply and signalling voltage have had their
	// delay.
	host->ios.clock = host->f_init;
	host->ios.power_mode = MMC_POWER_ON;
	mmc_host_apply_settings(host);
	mmc_wait_ms(host->ios.power_delay_ms);
}

void mmc_bus_power_off(mmc_host *host)
{
	if (host->ios.power_mode == MMC_POWER_OFF)
		return;
	if (host->pwrseq && host->pwrseq->ops->power_off)
		host->pwrseq->ops->power_off(host);
	host->ios.clock = 0;
	host->ios.vdd = 0;
	host->ios.power_mode = MMC_POWER_OFF;
	mmc_bus_reset_settings(host);
	mmc_wait_ms(1);
}

void mmc_bus_power_cycle(mmc_host *host, u32 ocr)
{
	mmc_bus_power_off(host);
	mmc_wait_ms(1);
	mmc_bus_power_up(host, ocr);
}

u32 mmc_ocr_choose(mmc_host *host, u32 ocr)
{
	if (ocr & 0x7f) {
		dev_warn(host->parent, "card claims to support voltages below defined range\n");
		ocr &= ~0x7fu;
	}
	ocr &= host->ocr_avail;
	if (!ocr) {
		dev_warn(host->parent, "no support for card's volts\n");
		return 0;
	}
	bool uhs2 = host->ios.timing >= MMC_TIMING_UHS2_SPEED_A &&
		    host->ios.timing <= MMC_TIMING_UHS2_SPEED_B_HD;
	// With a full power cycle available, the lowest shared voltage is taken: 0xf00000 becomes
	// 0x300000, and the cycle then powers up at bit 21.
	if ((host->caps2 & MMC_CAP2_FULL_PWR_CYCLE) && !uhs2) {
		unsigned bit = unsigned(__builtin_ctz(ocr));
		ocr &= 3u << bit;
		mmc_bus_power_cycle(host, ocr);
		return ocr;
	}
	// Otherwise the supply keeps running, so the highest shared bit and the one below it are kept:
	// 0xf00000 becomes 0xc00000. The warning appears when that top bit differs from the present
	// vdd.
	unsigned bit = 31 - unsigned(__builtin_clz(ocr));
	ocr &= 3u << (bit ? bit - 1 : 0);
	if (bit != host->ios.vdd)
		dev_warn(host->parent, "exceeding card's volts\n");
	return ocr;
}

int mmc_signal_voltage_set(mmc_host *host, u8 voltage)
{
	// Without a switch hook this reports success and leaves signal_voltage unchanged.
	if (!host->ops->start_signal_voltage_switch)
		return 0;
	u8 old = host->ios.signal_voltage;
	host->ios.signal_voltage = voltage;
	int err = host->ops->start_signal_voltage_switch(host, &host->ios);
	if (err)
		host->ios.signal_voltage = old;
	return err;
}

// Tries 3.3 V, then 1.8 V, then 1.2 V and stops at the first the host accepts; if all fail, the
// earlier value stays.
void mmc_signal_voltage_init(mmc_host *host)
{
	static constexpr u8 order[] = {MMC_SIGNAL_VOLTAGE_330, MMC_SIGNAL_VOLTAGE_180,
				       MMC_SIGNAL_VOLTAGE_120};
	for (u8 v : order)
		if (!mmc_signal_voltage_set(host, v))
			return;
}

int mmc_host_signal_to_1v8(mmc_host *host)
{
	u32 clock = host->ios.clock;
	host->ios.clock = 0;
	mmc_host_apply_settings(host);
	// On failure the clock stays stopped; mmc_card_signal_to_1v8 then power cycles the bus, which
	// restarts it at f_init.
	if (mmc_signal_voltage_set(host, MMC_SIGNAL_VOLTAGE_180))
		return -EAGAIN;
	mmc_wait_ms(10);
	host->ios.clock = clock;
	mmc_host_apply_settings(host);
	return 0;
}

int mmc_card_signal_to_1v8(mmc_host *host, u32 ocr)
{
	constexpr u32 SD_SWITCH_VOLTAGE = 11, R1_ERROR = 1u << 19;
	// Checked before CMD11 goes out, because mmc_signal_voltage_set would report success without
	// switching anything.
	if (!host->ops->start_signal_voltage_switch)
		return -EPERM;
	if (!host->ops->card_busy)
		pr_warn("%s: cannot verify signal voltage switch\n", mmc_hostname(host));
	mmc_cmd cmd = {};
	cmd.opcode = SD_SWITCH_VOLTAGE;
	cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
	int err = mmc_cmd_run(host, &cmd, 0);
	if (!err && !mmc_host_is_spi(host) && (cmd.resp[0] & R1_ERROR))
		return -EIO;
	if (!err) {
		/* The card holds CMD and DAT[3:0] low until the host has switched. */
		mmc_wait_ms(1);
		if (host->ops->card_busy && !host->ops->card_busy(host))
			err = -EAGAIN;
	}
	if (!err && mmc_host_signal_to_1v8(host))
		err = -EAGAIN;
	if (!err) {
		mmc_wait_ms(1);
		// The reverse of the earlier check: once at 1.8 V the card must have released the lines,
		// so still busy means the switch failed.
		if (host->ops->card_busy && host->ops->card_busy(host))
			err = -EAGAIN;
	}
	if (err)
		mmc_bus_power_cycle(host, ocr);
	return err;
}

// Returns 0 for a reversed range or a limit outside 1650-3600 mV. For 3300 to 3300, top is 21 and
// bottom is 20, because 1 mV is taken off the minimum, so the mask is 0x300000.
u32 mmc_ocr_from_vdd_range(u32 min_mv, u32 max_mv)
{
	auto in_range = [](u32 mv) { return mv >= 1650 && mv <= 3600; };
	if (max_mv < min_mv || !in_range(min_mv) || !in_range(max_mv))
		return 0;
	auto low_band = [](u32 mv) { return mv <= 1950; };
	/* Signed: a value between 1950 and 2000 mV rounds towards bit 8. */
	int top = low_band(max_mv) ? 7 : (int(max_mv) - 2000) / 100 + 8;
	// Only 3600 mV gets here, as it computes to 24.
	if (top > 23)
		top = 23;
	int bottom = low_band(min_mv) ? 7 : (int(min_mv) - 1 - 2000) / 100 + 8;
	u32 mask = 0;
	for (int b = bottom; b <= top; b++)
		mask |= 1u << b;
	return mask;
}

u32 mmc_drive_strength_choose(mmc_card_record *card, u32 max_dtr, u32 card_drv_types, int *drv_type)
{
	mmc_host *host = card->host;
	*drv_type = 0;
	if (!host->ops->select_drive_strength)
		return 0;
	/* Type B always, then A, C and D as the host declares them. */
	int host_types = 0x1;
	if (host->caps & MMC_CAP_DRIVER_TYPE_A)
		host_types |= 0x2;
	if (host->caps & MMC_CAP_DRIVER_TYPE_C)
		host_types |= 0x4;
	if (host->caps & MMC_CAP_DRIVER_TYPE_D)
		host_types |= 0x8;
	return u32(host->ops->select_drive_strength(card, max_dtr, host_types, int(card_drv_types),
						    drv_type));
}

// A bus without a reset operation gives -EOPNOTSUPP without a log line; other results are passed
// on, and only negative ones are logged.
int mmc_card_hw_reset(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!host->bus_ops || !host->bus_ops->hw_reset)
		return -EOPNOTSUPP;
	int err = host->bus_ops->hw_reset(host);
	if (err < 0)
		pr_warn("%s: tried to HW reset card, got error %d\n", mmc_hostname(host), err);
	return err;
}

} // extern "C"
