/*
 * Bus timings of raw NAND chips: the SDR timing modes, the choice of the
 * fastest mode that chip and controller both take, and setting it on the
 * chip with the timing-mode feature. Every chip starts at SDR mode 0.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/string.h>

namespace
{

constexpr u64 ms = 1000000000ull; /* picoseconds */

/* The SDR timing modes 0 to 5, in picoseconds. */
constexpr nand_sdr_timings sdr_modes[6] = {
    {.tBERS_max = 65535 * ms / 1000,
     .tCCS_min = 500000,
     .tPROG_max = 65535 * ms / 1000,
     .tR_max = 200000000,
     .tALH_min = 20000,
     .tADL_min = 400000,
     .tALS_min = 50000,
     .tAR_min = 25000,
     .tCEA_max = 100000,
     .tCEH_min = 20000,
     .tCH_min = 20000,
     .tCHZ_max = 100000,
     .tCLH_min = 20000,
     .tCLR_min = 20000,
     .tCLS_min = 50000,
     .tCOH_min = 0,
     .tCS_min = 70000,
     .tDH_min = 20000,
     .tDS_min = 40000,
     .tFEAT_max = 1000000,
     .tIR_min = 10000,
     .tITC_max = 1000000,
     .tRC_min = 100000,
     .tREA_max = 40000,
     .tREH_min = 30000,
     .tRHOH_min = 0,
     .tRHW_min = 200000,
     .tRHZ_max = 200000,
     .tRLOH_min = 0,
     .tRP_min = 50000,
     .tRR_min = 40000,
     .tRST_max = 250 * ms,
     .tWB_max = 200000,
     .tWC_min = 100000,
     .tWH_min = 30000,
     .tWHR_min = 120000,
     .tWP_min = 50000,
     .tWW_min = 100000},
    {.tBERS_max = 65535 * ms / 1000,
     .tCCS_min = 500000,
     .tPROG_max = 65535 * ms / 1000,
     .tR_max = 200000000,
     .tALH_min = 10000,
     .tADL_min = 400000,
     .tALS_min = 25000,
     .tAR_min = 10000,
     .tCEA_max = 45000,
     .tCEH_min = 20000,
     .tCH_min = 10000,
     .tCHZ_max = 50000,
     .tCLH_min = 10000,
     .tCLR_min = 10000,
     .tCLS_min = 25000,
     .tCOH_min = 15000,
     .tCS_min = 35000,
     .tDH_min = 10000,
     .tDS_min = 20000,
     .tFEAT_max = 1000000,
     .tIR_min = 0,
     .tITC_max = 1000000,
     .tRC_min = 50000,
     .tREA_max = 30000,
     .tREH_min = 15000,
     .tRHOH_min = 15000,
     .tRHW_min = 100000,
     .tRHZ_max = 100000,
     .tRLOH_min = 0,
     .tRP_min = 25000,
     .tRR_min = 20000,
     .tRST_max = 500000000,
     .tWB_max = 100000,
     .tWC_min = 45000,
     .tWH_min = 15000,
     .tWHR_min = 80000,
     .tWP_min = 25000,
     .tWW_min = 100000},
    {.tBERS_max = 65535 * ms / 1000,
     .tCCS_min = 500000,
     .tPROG_max = 65535 * ms / 1000,
     .tR_max = 200000000,
     .tALH_min = 10000,
     .tADL_min = 400000,
     .tALS_min = 15000,
     .tAR_min = 10000,
     .tCEA_max = 30000,
     .tCEH_min = 20000,
     .tCH_min = 10000,
     .tCHZ_max = 50000,
     .tCLH_min = 10000,
     .tCLR_min = 10000,
     .tCLS_min = 15000,
     .tCOH_min = 15000,
     .tCS_min = 25000,
     .tDH_min = 5000,
     .tDS_min = 15000,
     .tFEAT_max = 1000000,
     .tIR_min = 0,
     .tITC_max = 1000000,
     .tRC_min = 35000,
     .tREA_max = 25000,
     .tREH_min = 15000,
     .tRHOH_min = 15000,
     .tRHW_min = 100000,
     .tRHZ_max = 100000,
     .tRLOH_min = 0,
     .tRP_min = 17000,
     .tRR_min = 20000,
     .tRST_max = 500000000,
     .tWB_max = 100000,
     .tWC_min = 35000,
     .tWH_min = 15000,
     .tWHR_min = 80000,
     .tWP_min = 17000,
     .tWW_min = 100000},
    {.tBERS_max = 65535 * ms / 1000,
     .tCCS_min = 500000,
     .tPROG_max = 65535 * ms / 1000,
     .tR_max = 200000000,
     .tALH_min = 5000,
     .tADL_min = 400000,
     .tALS_min = 10000,
     .tAR_min = 10000,
     .tCEA_max = 25000,
     .tCEH_min = 20000,
     .tCH_min = 5000,
     .tCHZ_max = 50000,
     .tCLH_min = 5000,
     .tCLR_min = 10000,
     .tCLS_min = 10000,
     .tCOH_min = 15000,
     .tCS_min = 25000,
     .tDH_min = 5000,
     .tDS_min = 10000,
     .tFEAT_max = 1000000,
     .tIR_min = 0,
     .tITC_max = 1000000,
     .tRC_min = 30000,
     .tREA_max = 20000,
     .tREH_min = 10000,
     .tRHOH_min = 15000,
     .tRHW_min = 100000,
     .tRHZ_max = 100000,
     .tRLOH_min = 0,
     .tRP_min = 15000,
     .tRR_min = 20000,
     .tRST_max = 500000000,
     .tWB_max = 100000,
     .tWC_min = 30000,
     .tWH_min = 10000,
     .tWHR_min = 80000,
     .tWP_min = 15000,
     .tWW_min = 100000},
    {.tBERS_max = 65535 * ms / 1000,
     .tCCS_min = 500000,
     .tPROG_max = 65535 * ms / 1000,
     .tR_max = 200000000,
     .tALH_min = 5000,
     .tADL_min = 400000,
     .tALS_min = 10000,
     .tAR_min = 10000,
     .tCEA_max = 25000,
     .tCEH_min = 20000,
     .tCH_min = 5000,
     .tCHZ_max = 30000,
     .tCLH_min = 5000,
     .tCLR_min = 10000,
     .tCLS_min = 10000,
     .tCOH_min = 15000,
     .tCS_min = 20000,
     .tDH_min = 5000,
     .tDS_min = 10000,
     .tFEAT_max = 1000000,
     .tIR_min = 0,
     .tITC_max = 1000000,
     .tRC_min = 25000,
     .tREA_max = 20000,
     .tREH_min = 10000,
     .tRHOH_min = 15000,
     .tRHW_min = 100000,
     .tRHZ_max = 100000,
     .tRLOH_min = 5000,
     .tRP_min = 12000,
     .tRR_min = 20000,
     .tRST_max = 500000000,
     .tWB_max = 100000,
     .tWC_min = 25000,
     .tWH_min = 10000,
     .tWHR_min = 80000,
     .tWP_min = 12000,
     .tWW_min = 100000},
    {.tBERS_max = 65535 * ms / 1000,
     .tCCS_min = 500000,
     .tPROG_max = 65535 * ms / 1000,
     .tR_max = 200000000,
     .tALH_min = 5000,
     .tADL_min = 400000,
     .tALS_min = 10000,
     .tAR_min = 10000,
     .tCEA_max = 25000,
     .tCEH_min = 20000,
     .tCH_min = 5000,
     .tCHZ_max = 30000,
     .tCLH_min = 5000,
     .tCLR_min = 10000,
     .tCLS_min = 10000,
     .tCOH_min = 15000,
     .tCS_min = 15000,
     .tDH_min = 5000,
     .tDS_min = 7000,
     .tFEAT_max = 1000000,
     .tIR_min = 0,
     .tITC_max = 1000000,
     .tRC_min = 20000,
     .tREA_max = 16000,
     .tREH_min = 7000,
     .tRHOH_min = 15000,
     .tRHW_min = 100000,
     .tRHZ_max = 100000,
     .tRLOH_min = 5000,
     .tRP_min = 10000,
     .tRR_min = 20000,
     .tRST_max = 500000000,
     .tWB_max = 100000,
     .tWC_min = 20000,
     .tWH_min = 7000,
     .tWHR_min = 80000,
     .tWP_min = 10000,
     .tWW_min = 100000},
};

bool can_set_timings(const raw_nand_chip *chip)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	return cb && cb->setup_interface && !(chip->chip_options & chip_opt_fixed_timings);
}

bool feature_allowed(const u32 *map, u8 addr)
{
	return map[addr >> 5] & (1u << (addr & 31));
}

/* Asks the controller, touching nothing, whether it could run this interface. */
int check_interface(raw_nand_chip *chip, const raw_nand_interface_config *config)
{
	return chip->host_controller->callbacks->setup_interface(chip, -1, config);
}

/* The minimums a faster mode must not undercut. */
constexpr u32 nand_sdr_timings::*minimums[] = {
    &nand_sdr_timings::tCCS_min, &nand_sdr_timings::tALH_min,  &nand_sdr_timings::tADL_min,
    &nand_sdr_timings::tALS_min, &nand_sdr_timings::tAR_min,   &nand_sdr_timings::tCEH_min,
    &nand_sdr_timings::tCH_min,  &nand_sdr_timings::tCLH_min,  &nand_sdr_timings::tCLR_min,
    &nand_sdr_timings::tCLS_min, &nand_sdr_timings::tCOH_min,  &nand_sdr_timings::tCS_min,
    &nand_sdr_timings::tDH_min,  &nand_sdr_timings::tDS_min,   &nand_sdr_timings::tIR_min,
    &nand_sdr_timings::tRC_min,  &nand_sdr_timings::tREH_min,  &nand_sdr_timings::tRHOH_min,
    &nand_sdr_timings::tRHW_min, &nand_sdr_timings::tRLOH_min, &nand_sdr_timings::tRP_min,
    &nand_sdr_timings::tRR_min,  &nand_sdr_timings::tWC_min,   &nand_sdr_timings::tWH_min,
    &nand_sdr_timings::tWHR_min, &nand_sdr_timings::tWP_min,   &nand_sdr_timings::tWW_min};

/* Whether every minimum of a mode is at least the given one. */
bool meets(const nand_sdr_timings &mode, const nand_sdr_timings &given)
{
	for (auto field : minimums)
		if (mode.*field < given.*field)
			return false;
	return true;
}

} // namespace

extern "C" {

const raw_nand_interface_config raw_nand_sdr_mode0 = {nand_interface_sdr, 0, sdr_modes[0]};

int raw_nand_fill_interface(raw_nand_chip *chip, raw_nand_interface_config *config, u32 type,
			    u32 mode)
{
	if (type != nand_interface_sdr || mode > 5)
		return -EINVAL;
	config->type = type;
	config->timing_mode = mode;
	config->sdr = sdr_modes[mode];
	if (const onfi_summary *onfi = chip->onfi_info) {
		/* The chip's own figures where its parameter page gives them. */
		nand_sdr_timings *t = &config->sdr;
		t->tPROG_max = u64(onfi->tPROG) * 1000000;
		t->tBERS_max = u64(onfi->tBERS) * 1000000;
		t->tR_max = u64(onfi->tR) * 1000000;
		t->tCCS_min = u32(onfi->tCCS) * 1000;
	}
	return 0;
}

u32 raw_nand_best_sdr_mode(const nand_sdr_timings *given)
{
	for (u32 mode = 5; mode > 0; mode--)
		if (meets(sdr_modes[mode], *given))
			return mode;
	return 0;
}

int raw_nand_choose_sdr(raw_nand_chip *chip, raw_nand_interface_config *config,
			const nand_sdr_timings *given)
{
	int start;
	if (given) {
		config->type = nand_interface_sdr;
		config->sdr = *given;
		config->timing_mode = raw_nand_best_sdr_mode(given);
		if (!check_interface(chip, config))
			return 0;
		start = int(config->timing_mode);
	} else if (chip->onfi_info) {
		u16 modes = chip->onfi_info->sdr_modes;
		if (!modes)
			return -EOPNOTSUPP;
		start = 31 - __builtin_clz(u32(modes));
	} else {
		start = 0;
	}
	if (start > 5)
		start = 5;
	for (int mode = start; mode >= 0; mode--) {
		if (raw_nand_fill_interface(chip, config, nand_interface_sdr, u32(mode)))
			continue;
		if (!check_interface(chip, config))
			return 0;
	}
	return -EOPNOTSUPP;
}

int raw_nand_choose_interface(raw_nand_chip *chip)
{
	if (!can_set_timings(chip))
		return 0;
	raw_nand_interface_config *config = chip->chosen_timing;
	if (chip->pick_timings)
		return chip->pick_timings(chip, config);
	/* No NV-DDR records here: the chip runs in SDR mode. */
	return raw_nand_choose_sdr(chip, config, nullptr);
}

int raw_nand_reset_interface(raw_nand_chip *chip, int target)
{
	if (!can_set_timings(chip))
		return 0;
	chip->active_timing = &raw_nand_sdr_mode0;
	int err =
	    chip->host_controller->callbacks->setup_interface(chip, target, chip->active_timing);
	if (err)
		pr_err("nand: Failed to configure data interface to SDR timing mode 0\n");
	return err;
}

int raw_nand_setup_interface(raw_nand_chip *chip, int target)
{
	if (!can_set_timings(chip) || !chip->chosen_timing)
		return 0;
	const raw_nand_interface_config *config = chip->chosen_timing;
	if (feature_allowed(chip->settable_features, 1)) {
		u8 params[4] = {u8(config->timing_mode), 0, 0, 0};
		int err = raw_nand_set_features_op(chip, 1, params);
		if (err)
			return err;
	}
	int err = chip->host_controller->callbacks->setup_interface(chip, target, config);
	if (err)
		return err;
	if (!feature_allowed(chip->readable_features, 1)) {
		chip->active_timing = config;
		return 0;
	}
	u8 got[4];
	err = raw_nand_get_features_op(chip, 1, got);
	if (!err && got[0] == config->timing_mode) {
		chip->active_timing = config;
		return 0;
	}
	if (!err)
		pr_warn("nand: %s timing mode %d not acknowledged by the NAND chip\n", "SDR",
			int(config->timing_mode));
	(void)raw_nand_reset_interface(chip, target);
	(void)raw_nand_reset_op(chip);
	return err;
}

int raw_nand_reset(raw_nand_chip *chip, int target)
{
	int err = raw_nand_reset_interface(chip, target);
	if (err)
		return err;
	err = raw_nand_reset_op(chip);
	if (err)
		return err;
	return raw_nand_setup_interface(chip, target);
}

} // extern "C"
