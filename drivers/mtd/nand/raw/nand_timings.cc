/*
 * Bus timings of raw NAND chips: the SDR and NV-DDR timing modes, the
 * choice of the fastest mode that chip and controller both take (NV-DDR
 * first), and setting it on the chip with the timing-mode feature. Every
 * chip starts at SDR mode 0.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/string.h>

namespace
{

// Holds timing tables for both interfaces and settles in two steps what a chip runs at. Choosing
// fills chip->chosen_timing: a candidate is built from a table, overlaid with the parameter page's
// array timings and offered to the controller, stepping down until one is accepted. Applying
// happens in raw_nand_reset, which puts the controller at SDR mode 0, resets the chip and then
// moves both to the chosen mode. chip->active_timing follows what is really in force. Table times
// are picoseconds; the array limits need 64 bits, as 65535 * ms / 1000 is 65,535,000,000.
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

/*
 * The NV-DDR timing modes 0 to 5, in picoseconds: the clock-bound values
 * scale with the mode, the array and command timings are those of every
 * mode.
 */
constexpr nand_nvddr_timings nvddr_mode(unsigned m)
{
	// Each array is indexed by mode. At mode 5 the clock period is 10000 ps, or 100 MHz, and with
	// data on both edges that makes 200 million transfers a second.
	constexpr u32 tCK[6] = {50000, 30000, 20000, 15000, 12000, 10000};
	constexpr u32 tCALS[6] = {10000, 5000, 4000, 3000, 2500, 2000};
	constexpr u32 tCS[6] = {35000, 25000, 15000, 15000, 15000, 15000};
	constexpr u32 tDH[6] = {5000, 2500, 1700, 1300, 1100, 900};
	constexpr u32 tDS[6] = {5000, 3000, 2000, 1500, 1100, 900};
	constexpr u32 tDQSQ[6] = {5000, 2500, 2000, 1700, 1300, 1000};
	constexpr u32 tQHS[6] = {6000, 3000, 2000, 1500, 1200, 1000};
	constexpr u32 tAC_max[6] = {25000, 25000, 25000, 25000, 20000, 20000};
	return {.tBERS_max = 65535 * ms / 1000,
		.tCCS_min = 500000,
		.tPROG_max = 65535 * ms / 1000,
		.tR_max = 200000000,
		.tAC_min = 3000,
		.tAC_max = tAC_max[m],
		.tADL_min = 400000,
		.tCAD_min = 45000,
		.tCAH_min = tCALS[m],
		.tCALH_min = tCALS[m],
		.tCALS_min = tCALS[m],
		.tCAS_min = tCALS[m],
		.tCEH_min = 20000,
		.tCH_min = tCALS[m],
		.tCK_min = tCK[m],
		.tCS_min = tCS[m],
		.tDH_min = tDH[m],
		.tDQSCK_min = 3000,
		.tDQSCK_max = tAC_max[m],
		.tDQSD_min = 0,
		.tDQSD_max = 18000,
		.tDQSHZ_max = 20000,
		.tDQSQ_max = tDQSQ[m],
		.tDS_min = tDS[m],
		.tDSC_min = tCK[m],
		.tFEAT_max = 1000000,
		.tITC_max = 1000000,
		.tQHS_max = tQHS[m],
		.tRHW_min = 100000,
		.tRR_min = 20000,
		.tRST_max = 250 * ms,
		.tWB_max = 100000,
		.tWHR_min = 80000,
		.tWRCK_min = 20000,
		.tWW_min = 100000};
}

// Built at compile time, with the index equal to the mode number that mode_feature sends to the
// chip. Reordering the entries would make chip and controller disagree.
constexpr nand_nvddr_timings nvddr_modes[6] = {nvddr_mode(0), nvddr_mode(1), nvddr_mode(2),
					       nvddr_mode(3), nvddr_mode(4), nvddr_mode(5)};

// Guards the choose, reset and setup entry points. Once it holds, the code behind it may call
// callbacks->setup_interface without testing the pointers again. Chips with chip_opt_fixed_timings
// keep the timings they have.
bool can_set_timings(const raw_nand_chip *chip)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	return cb && cb->setup_interface && !(chip->chip_options & chip_opt_fixed_timings);
}

// The map is a bit array in 32-bit words, laid out as allow_feature in the parameter page code
// fills it: address 1 is bit 1 of word 0, address 37 is bit 5 of word 1.
bool feature_allowed(const u32 *map, u8 addr)
{
	return map[addr >> 5] & (1u << (addr & 31));
}

/* Asks the controller, touching nothing, whether it could run this interface. */
int check_interface(raw_nand_chip *chip, const raw_nand_interface_config *config)
{
	// The -1 stands where a real target number goes when the setting is applied. A return of 0
	// means the controller accepts. The pointers are not tested here, so can_set_timings must have
	// held before.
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

// The NV-DDR counterpart of the list above. Maximums are left out of both lists, so they have no
// say in the mode number; a new minimum field must be added here or meets will ignore it.
constexpr u32 nand_nvddr_timings::*nvddr_minimums[] = {
    &nand_nvddr_timings::tCCS_min,  &nand_nvddr_timings::tAC_min,    &nand_nvddr_timings::tADL_min,
    &nand_nvddr_timings::tCAD_min,  &nand_nvddr_timings::tCAH_min,   &nand_nvddr_timings::tCALH_min,
    &nand_nvddr_timings::tCALS_min, &nand_nvddr_timings::tCAS_min,   &nand_nvddr_timings::tCEH_min,
    &nand_nvddr_timings::tCH_min,   &nand_nvddr_timings::tCK_min,    &nand_nvddr_timings::tCS_min,
    &nand_nvddr_timings::tDH_min,   &nand_nvddr_timings::tDQSCK_min, &nand_nvddr_timings::tDQSD_min,
    &nand_nvddr_timings::tDS_min,   &nand_nvddr_timings::tDSC_min,   &nand_nvddr_timings::tRHW_min,
    &nand_nvddr_timings::tRR_min,   &nand_nvddr_timings::tWHR_min,   &nand_nvddr_timings::tWRCK_min,
    &nand_nvddr_timings::tWW_min};

/* Whether every minimum of a mode is at least the given one. */
template <typename T, size_t N>
bool meets(const T &mode, const T &given, u32 T::*const (&fields)[N])
{
	// A mode that waits at least as long as the chip asks in every listed field suits the chip.
	// Equal values pass; a single shorter one rules the mode out.
	for (auto field : fields)
		if (mode.*field < given.*field)
			return false;
	return true;
}

/* The chip's own array timings where its parameter page gives them. */
template <typename T>
void apply_onfi(const onfi_summary *onfi, T *t)
{
	// The page gives program, erase and read times in microseconds and tCCS in nanoseconds. A tR
	// of 25 becomes 25,000,000 ps. The widening to u64 comes before the multiplication because
	// 65535 * 1000000 does not fit 32 bits; tCCS at its largest, 65,535,000, does.
	t->tPROG_max = u64(onfi->tPROG) * 1000000;
	t->tBERS_max = u64(onfi->tBERS) * 1000000;
	t->tR_max = u64(onfi->tR) * 1000000;
	t->tCCS_min = u32(onfi->tCCS) * 1000;
}

/* The modes down from start, each filled from the table and offered to the controller. */
int try_modes(raw_nand_chip *chip, raw_nand_interface_config *config, u32 type, int start)
{
	// Callers derive start from the highest set bit of a mode mask, which may lie above the six
	// modes of the tables: bit 7 would give 7, which becomes 5 here.
	if (start > 5)
		start = 5;
	// Modes below start are all tried, including ones whose bit is clear in the chip's mask. The
	// first one accepted stays in config.
	for (int mode = start; mode >= 0; mode--) {
		if (raw_nand_fill_interface(chip, config, type, u32(mode)))
			continue;
		if (!check_interface(chip, config))
			return 0;
	}
	// Here config still holds the last refused candidate, so callers must go by the return value
	// and not by its contents.
	return -EOPNOTSUPP;
}

/* The timing-mode feature's first byte: the mode, 0x10 more for NV-DDR. */
u8 mode_feature(const raw_nand_interface_config *config)
{
	// SDR mode 4 gives 0x04 and NV-DDR mode 3 gives 0x13. raw_nand_setup_interface uses the same
	// byte to set the feature and to check what the chip reads back.
	return u8(config->timing_mode | (config->type == nand_interface_nvddr ? 0x10 : 0));
}

} // namespace

extern "C" {

// Static and constant, so active_timing of any number of chips can point at it without owning or
// freeing it. Its timings are the bare table values, without a chip's own array timings.
const raw_nand_interface_config raw_nand_sdr_mode0 = {nand_interface_sdr, 0, {sdr_modes[0]}};

// Builds one complete candidate: the table entry first, then the values from the chip's parameter
// page on top. The controller is not asked here; try_modes does that.
int raw_nand_fill_interface(raw_nand_chip *chip, raw_nand_interface_config *config, u32 type,
			    u32 mode)
{
	// Checked before anything is written, so config is unchanged on -EINVAL, and mode is a valid
	// index for both tables afterwards.
	if ((type != nand_interface_sdr && type != nand_interface_nvddr) || mode > 5)
		return -EINVAL;
	config->type = type;
	config->timing_mode = mode;
	if (type == nand_interface_sdr)
		config->sdr = sdr_modes[mode];
	else
		config->nvddr = nvddr_modes[mode];
	// This must follow the table copy, which would otherwise overwrite the chip's own values.
	// Chips without an ONFI summary keep the table's array timings.
	if (const onfi_summary *onfi = chip->onfi_info) {
		if (type == nand_interface_sdr)
			apply_onfi(onfi, &config->sdr);
		else
			apply_onfi(onfi, &config->nvddr);
	}
	return 0;
}

// Finds the number of the fastest table mode that is no more demanding than the given timings.
// With tRC_min of 25000, mode 5 fails because its 20000 is shorter, and mode 4 passes if the other
// minimums fit too.
u32 raw_nand_best_sdr_mode(const nand_sdr_timings *given)
{
	for (u32 mode = 5; mode > 0; mode--)
		if (meets(sdr_modes[mode], *given, minimums))
			return mode;
	// Mode 0 is the fallback and is not compared, so timings slower than every table mode also end
	// up here.
	return 0;
}

// Same search as raw_nand_best_sdr_mode, over the NV-DDR table and its own list of minimums.
u32 raw_nand_best_nvddr_mode(const nand_nvddr_timings *given)
{
	for (u32 mode = 5; mode > 0; mode--)
		if (meets(nvddr_modes[mode], *given, nvddr_minimums))
			return mode;
	return 0;
}

// Picks where the downward search starts from the best source at hand: explicit timings, then the
// mode mask of the ONFI page, then mode 0 alone. The caller must have checked can_set_timings.
int raw_nand_choose_sdr(raw_nand_chip *chip, raw_nand_interface_config *config,
			const nand_sdr_timings *given)
{
	int start;
	if (given) {
		config->type = nand_interface_sdr;
		config->sdr = *given;
		config->timing_mode = raw_nand_best_sdr_mode(given);
		// The exact timings are offered first. If the controller refuses them, the search goes on
		// with table values, starting at the same mode number.
		if (!check_interface(chip, config))
			return 0;
		start = int(config->timing_mode);
	} else if (chip->onfi_info) {
		u16 modes = chip->onfi_info->sdr_modes;
		// Besides meaning that no mode is listed, a zero mask must not reach __builtin_clz, whose
		// result is undefined for 0.
		if (!modes)
			return -EOPNOTSUPP;
		// The position of the highest set bit: a mask of 0x1f has 27 leading zeros, so the search
		// starts at mode 4.
		start = 31 - __builtin_clz(u32(modes));
	} else {
		start = 0;
	}
	return try_modes(chip, config, nand_interface_sdr, start);
}

/*
 * NV-DDR only for chips whose parameter page lists its modes: without it
 * nothing says the chip has that interface, and a controller that takes
 * it would leave the chip unreachable.
 */
int raw_nand_choose_nvddr(raw_nand_chip *chip, raw_nand_interface_config *config,
			  const nand_nvddr_timings *given)
{
	if (given) {
		config->type = nand_interface_nvddr;
		config->nvddr = *given;
		config->timing_mode = raw_nand_best_nvddr_mode(given);
		if (!check_interface(chip, config))
			return 0;
		// Explicit timings are themselves the statement that the chip has this interface, so this
		// path does not need a parameter page.
		return try_modes(chip, config, nand_interface_nvddr, int(config->timing_mode));
	}
	// The mask is filled only when the page's feature bits announce NV-DDR, so 0 covers chips
	// without it. The test also keeps 0 away from __builtin_clz below.
	if (!chip->onfi_info || !chip->onfi_info->nvddr_modes)
		return -EOPNOTSUPP;
	int start = 31 - __builtin_clz(u32(chip->onfi_info->nvddr_modes));
	return try_modes(chip, config, nand_interface_nvddr, start);
}

// Only decides; neither the chip nor the controller changes until raw_nand_setup_interface runs.
// Returns 0 without choosing when the timings cannot be set.
int raw_nand_choose_interface(raw_nand_chip *chip)
{
	if (!can_set_timings(chip))
		return 0;
	// Filled in place, so chosen_timing must already point at storage for a configuration.
	raw_nand_interface_config *config = chip->chosen_timing;
	// A chip with its own hook bypasses the whole search, and the hook's result is final.
	if (chip->pick_timings)
		return chip->pick_timings(chip, config);
	// A failed attempt may leave refused NV-DDR values in config; a successful SDR search replaces
	// type, mode and timings.
	if (!raw_nand_choose_nvddr(chip, config, nullptr))
		return 0;
	return raw_nand_choose_sdr(chip, config, nullptr);
}

// Changes the controller side only and sends the chip no command; callers follow it with
// raw_nand_reset_op.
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

// Moves chip and controller from the timings in force to chosen_timing, then verifies the change
// where the chip lets the feature be read. active_timing is updated only once the new mode counts
// as in force.
int raw_nand_setup_interface(raw_nand_chip *chip, int target)
{
	if (!can_set_timings(chip) || !chip->chosen_timing)
		return 0;
	const raw_nand_interface_config *config = chip->chosen_timing;
	// The chip is told before the controller switches, so the command still goes out at the old
	// timings. If this fails, the controller has not been touched. Chips that do not list the
	// feature are sent nothing.
	if (feature_allowed(chip->settable_features, 1)) {
		u8 params[4] = {mode_feature(config), 0, 0, 0};
		int err = raw_nand_set_features_op(chip, 1, params);
		if (err)
			return err;
	}
	int err = chip->host_controller->callbacks->setup_interface(chip, target, config);
	if (err)
		return err;
	// Without a readable feature there is nothing to compare, so the controller's acceptance is
	// enough.
	if (!feature_allowed(chip->readable_features, 1)) {
		chip->active_timing = config;
		return 0;
	}
	u8 got[4];
	// This read already runs at the new timings, so it also tests whether chip and controller
	// still understand each other.
	err = raw_nand_get_features_op(chip, 1, got);
	if (!err && got[0] == mode_feature(config)) {
		chip->active_timing = config;
		return 0;
	}
	if (!err)
		pr_warn("nand: %s timing mode %d not acknowledged by the NAND chip\n",
			config->type == nand_interface_nvddr ? "NV-DDR" : "SDR",
			int(config->timing_mode));
	(void)raw_nand_reset_interface(chip, target);
	(void)raw_nand_reset_op(chip);
	// A mismatch returns 0, because the chip goes on at SDR mode 0 after the fallback above;
	// active_timing tells which mode is in force. Only a failed read reports its error.
	return err;
}

// The order matters: the controller slows down first, so that the reset command goes out at mode 0
// timings, and the chosen mode is applied only after the chip has been reset.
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
