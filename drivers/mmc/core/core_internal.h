/*
 * What the files of the card layer's core share and nobody else calls:
 * runtime power references of the controller and card devices, the set-up
 * of a host's retuning timer, and the detect operation of the card kinds.
 */
#pragma once

#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/pm_runtime.h>

/* A usage reference and a synchronous resume; -EACCES (runtime power management off) is fine. */
static inline int mmc_pm_get(device *dev)
{
	int r = pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE);
	return r < 0 && r != -EACCES ? r : 0;
}

/* Drops the reference: a synchronous suspend request, or one after the autosuspend delay. */
static inline void mmc_pm_put(device *dev, bool sync)
{
	pm_runtime_mark_busy(dev);
	(void)__pm_runtime_suspend(dev, PM_RT_TAKE_USAGE | (sync ? 0 : PM_RT_ASYNC | PM_RT_AUTO));
}

extern "C" void mmc_retuning_timer_init(mmc_host *host);

/*
 * The detect operation of an attached card kind: when the card no longer
 * answers, it is removed through the bus operations and the bus is powered
 * off.
 */
extern "C" void mmc_card_detect_gone(mmc_host *host);

/*
 * The CSD's capacity in 512-byte sectors. The read block length comes from
 * the card: one below 512 bytes counts its blocks as sectors.
 */
static inline u64 mmc_csd_sectors(const mmc_card_record *card)
{
	return card->capacity << (card->read_blkbits > 9 ? card->read_blkbits - 9 : 0);
}

/* The device type of SD memory cards. */
extern const device_type sd_card_type;

/* Bits hi..lo (at most 32 wide) of a register of 'words' words, most significant word first. */
extern "C" u32 mmc_reg_bits(const u32 *r, unsigned words, unsigned hi, unsigned lo);

/* The CSD's access-time and rate units and their shared mantissa. */
inline constexpr u32 mmc_taac_exp[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
inline constexpr u32 mmc_csd_mant[] = {0,  10, 12, 13, 15, 20, 25, 30,
				       35, 40, 45, 50, 55, 60, 70, 80};
inline constexpr u32 mmc_rate_exp[] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};

/* The CIS product revision and texts as attribute files show them (SDIO and combo cards). */
ssize_t sdio_revision_emit(const sdio_product_info *p, char *buf);
ssize_t sdio_info_emit(const sdio_product_info *p, unsigned n, char *buf);
/* The revision and the texts that fit as uevent variables (SDIO and combo cards, functions). */
int sdio_product_uevent(const sdio_product_info *p, uevent_environment *env);

/* The "sdio" bus's binding of function drivers (sdio_io.cc). */
extern "C" int sdio_bus_match(device *dev, const driver *drv);
extern "C" int sdio_bus_probe(device *dev);
extern "C" void sdio_bus_remove(device *dev);
extern "C" void sdio_bus_shutdown(device *dev);

/* One command without data, 3 retries; its response words when resp is given. */
extern "C" int mmc_simple_cmd(mmc_host *host, u32 opcode, u32 arg, u32 flags, u32 *resp);
/* One command with a read data phase of len bytes into buf (kernel memory). */
extern "C" int mmc_read_data_cmd(mmc_card_record *card, mmc_cmd *cmd, void *buf, u32 len);
extern "C" int mmc_write_data_cmd(mmc_card_record *card, mmc_cmd *cmd, void *buf, u32 len);
/* CMD55 ahead of an application command (card null before an address exists). */
extern "C" int mmc_app_cmd(mmc_host *host, const mmc_card_record *card);

/*
 * The UHS-I bus speed code (0 SDR12 ... 3 SDR104, 4 DDR50) that both the
 * host and the card's modes offer, fastest first (sd.cc; SDIO uses it too).
 */
u8 sd_uhs_bus_speed(const mmc_card_record *card);

/* ACMD41 until ready (ocr 0 only asks), the SCR read and decoded, CMD6 on one function group
 * (sd.cc; the UHS-II memory initialisation uses them). */
int sd_app_op_cond(mmc_host *host, u32 ocr, u32 *rocr);
int sd_scr_read(mmc_card_record *card);
int sd_switch_func(mmc_card_record *card, bool set, unsigned group, u32 value, u8 *status);
/*
 * The SD memory part's operating condition and raw CID, and its set-up
 * after selection (sd.cc; SDIO combo cards use them for their memory).
 */
int sd_op_cond_and_cid(mmc_card_record *card, u32 ocr, u32 *cid, u32 *rocr, bool *s18a);
int sd_card_setup(mmc_card_record *card, bool again);
int sd_csd_read_spi(mmc_card_record *card, u32 *words);

/* Shared by the SD and eMMC card kinds (sd.cc). */
extern device_attr_file mmc_cid_attr, mmc_csd_attr, mmc_date_attr, mmc_hwrev_attr, mmc_manfid_attr,
    mmc_name_attr, mmc_oemid_attr, mmc_serial_attr, mmc_dsr_attr;
int mmc_card_alive_status(mmc_host *host);
void mmc_card_remove_withdraw(mmc_host *host);
