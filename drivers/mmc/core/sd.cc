/*
 * SD memory cards: the attach that the detect work tries after SDIO (the
 * operating condition by ACMD41, identification, the relative address,
 * CSD, selection, SCR, high speed by CMD6 and the 4-bit bus), and the bus
 * operations of an attached card (removal, detection by CMD13, alive,
 * system and runtime sleep with the card powered down and initialised
 * again as the same card).
 */
#include <norva/byteorder.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "core_internal.h"

namespace
{

constexpr u32 MMC_ALL_SEND_CID = 2, SD_SEND_RELATIVE_ADDR = 3, SD_SWITCH = 6, MMC_SELECT_CARD = 7,
	      MMC_SEND_CSD = 9, MMC_SEND_CID = 10, MMC_APP_CMD = 55;
constexpr u32 R1_SPI_IDLE = 1u << 0;
constexpr u32 OCR_LOW_BITS = 0x7fff; /* below 2.7 V and reserved */
constexpr u32 SD_APP_SET_BUS_WIDTH = 6, SD_APP_SD_STATUS = 13, SD_APP_OP_COND = 41,
	      SD_APP_SEND_SCR = 51;
constexpr u32 R1_APP_CMD = 1u << 5;
constexpr u32 OCR_BUSY = 1u << 31;
constexpr u32 CCC_SWITCH = 1u << 10, CCC_APP_SPEC = 1u << 8;
constexpr u32 HIGH_SPEED_HZ = 50000000;
constexpr u32 PERF_CACHE_FLUSH = 261; /* the performance function's flush byte */
constexpr unsigned OP_COND_TRIES = 100;

/*
 * CMD55 ahead of an application command; card null before an address
 * exists. Over a UHS-II link the next command carries the application
 * flag instead.
 */
int app_cmd(mmc_host *host, const mmc_card_record *card)
{
	if (host->uhs2_transaction) {
		host->uhs2_app_cmd = true;
		return 0;
	}
	mmc_cmd cmd = {};
	cmd.opcode = MMC_APP_CMD;
	if (card) {
		cmd.arg = card->rca << 16;
		cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
	} else {
		cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_BCR;
	}
	TRY(mmc_cmd_run(host, &cmd, 0));
	if (!mmc_host_is_spi(host) && !(cmd.resp[0] & R1_APP_CMD))
		return -EOPNOTSUPP;
	return 0;
}

int app_cmd_run(mmc_host *host, const mmc_card_record *card, mmc_cmd *cmd)
{
	TRY(app_cmd(host, card));
	return mmc_cmd_run(host, cmd, 0);
}

/* ACMD41 until the card is ready (ocr 0 only asks for its voltages). */
int app_op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
	mmc_cmd cmd = {};
	for (unsigned i = 0; i < OP_COND_TRIES; i++) {
		cmd = {};
		cmd.opcode = SD_APP_OP_COND;
		cmd.arg = mmc_host_is_spi(host) ? ocr & SD_OCR_CCS : ocr;
		cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R3 | MMC_CMD_BCR;
		TRY(app_cmd_run(host, nullptr, &cmd));
		if (!ocr)
			break;
		/* Ready: the power-up bit of the OCR, or in SPI mode the end of the idle state. */
		if (mmc_host_is_spi(host) ? !(cmd.resp[0] & R1_SPI_IDLE) : (cmd.resp[0] & OCR_BUSY))
			break;
		mmc_wait_ms(10);
		if (i + 1 == OP_COND_TRIES)
			return -ETIMEDOUT;
	}
	if (rocr)
		*rocr = cmd.resp[0];
	return 0;
}

int read_scr(mmc_card_record *card)
{
	auto *raw = static_cast<be32 *>(kmalloc(8, GFP_KERNEL));
	if (!raw)
		return -ENOMEM;
	mmc_cmd cmd = {};
	cmd.opcode = SD_APP_SEND_SCR;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = app_cmd(card->host, card);
	if (!err)
		err = mmc_read_data_cmd(card, &cmd, raw, 8);
	if (!err) {
		u32 words[2] = {be32_to_cpu(raw[0]), be32_to_cpu(raw[1])};
		err = sd_scr_decode(card, words);
	}
	kfree(raw);
	return err;
}

/* CMD6 on function group 1 (mode 0 checks, 1 switches): the 64-byte status. */
/* ACMD13: the 64-byte SD Status, kept raw and decoded; its problems fail nothing. */
void read_ssr(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!(card->csd_cmdclass & CCC_APP_SPEC)) {
		pr_warn("%s: card lacks mandatory SD Status function\n", mmc_hostname(host));
		return;
	}
	auto *raw = static_cast<be32 *>(kmalloc(64, GFP_KERNEL));
	if (!raw)
		return;
	mmc_cmd cmd = {};
	cmd.opcode = SD_APP_SD_STATUS;
	cmd.flags = MMC_RSP_SPI_R2 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = app_cmd(host, card);
	if (!err)
		err = mmc_read_data_cmd(card, &cmd, raw, 64);
	if (err) {
		pr_warn("%s: problem reading SD Status register\n", mmc_hostname(host));
	} else {
		for (unsigned i = 0; i < 16; i++)
			card->raw_ssr[i] = be32_to_cpu(raw[i]);
		sd_ssr_decode(card);
	}
	kfree(raw);
}

int switch_access_mode(mmc_card_record *card, bool set, u8 *status)
{
	mmc_cmd cmd = {};
	cmd.opcode = SD_SWITCH;
	cmd.arg = (set ? 1u << 31 : 0) | 0x00fffff1;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	return mmc_read_data_cmd(card, &cmd, status, 64);
}

/* High speed when the card offers it and the host has it: 1 switched, 0 not, or an error. */
int switch_high_speed(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!(host->caps & MMC_CAP_SD_HIGHSPEED) || !card->sd_hs_max_dtr)
		return 0;
	u8 *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	if (!status)
		return -ENOMEM;
	int err = switch_access_mode(card, true, status);
	int result = 0;
	if (!err && (status[16] & 0xf) == 1)
		result = 1;
	else if (!err)
		pr_warn("%s: Problem switching card into high-speed mode!\n", mmc_hostname(host));
	kfree(status);
	return err ? err : result;
}

int set_bus_width_4(mmc_card_record *card)
{
	mmc_cmd cmd = {};
	cmd.opcode = SD_APP_SET_BUS_WIDTH;
	cmd.arg = 2;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
	return app_cmd_run(card->host, card, &cmd);
}

/* The host's current at the applied supply (mA): 3.3 V, 3.0 V or 1.8 V bits, else 0. */
u32 host_max_current(const mmc_host *host)
{
	switch (host->ios.vdd) {
	case 20:
	case 21:
		return host->max_current_330;
	case 17:
	case 18:
		return host->max_current_300;
	case 7:
		return host->max_current_180;
	default:
		return 0;
	}
}

/* CMD6 setting one function group (0 bus speed, 2 driver strength, 3 current limit). */
int switch_set(mmc_card_record *card, unsigned group, u32 value, u8 *status)
{
	mmc_cmd cmd = {};
	cmd.opcode = SD_SWITCH;
	cmd.arg = (1u << 31) | (0x00ffffff & ~(0xfu << (group * 4))) | (value << (group * 4));
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	return mmc_read_data_cmd(card, &cmd, status, 64);
}

} // namespace

/* The bus speed both sides have, fastest first; the previous one when none fits. */
u8 sd_uhs_bus_speed(const mmc_card_record *card)
{
	u32 h = card->host->caps;
	u8 m = card->sd_uhs_modes;
	constexpr u8 SDR12 = 1, SDR25 = 2, SDR50 = 4, SDR104 = 8, DDR50 = 16;
	if (!(h & MMC_CAP_UHS))
		return 0;
	if ((h & MMC_CAP_UHS_SDR104) && (m & SDR104))
		return 3;
	if ((h & MMC_CAP_UHS_DDR50) && (m & DDR50))
		return 4;
	if ((h & (MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104)) && (m & SDR50))
		return 2;
	if ((h & (MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104)) && (m & SDR25))
		return 1;
	if ((h &
	     (MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104)) &&
	    (m & SDR12))
		return 0;
	return card->sd_bus_speed;
}

namespace
{

/* The largest current limit the host can give and the card lists (code 3 800 mA ... 1 400 mA), or
 * -1. */
int current_limit_code(const mmc_card_record *card)
{
	u32 max = host_max_current(card->host);
	u8 l = card->sd_current_limits;
	if (max >= 800 && (l & 8))
		return 3;
	if (max >= 600 && (l & 4))
		return 2;
	if (max >= 400 && (l & 2))
		return 1;
	return -1;
}

/* UHS-I: 4 bits, bus speed, driver strength, current limit, the switch and tuning. */
int uhs_card_setup(mmc_card_record *card)
{
	constexpr u32 rates[] = {25000000, 50000000, 100000000, 208000000, 50000000};
	constexpr u32 QUIRK_NO_DDR50_TUNING = 0x40000;
	mmc_host *host = card->host;
	if (!(card->csd_cmdclass & CCC_SWITCH))
		return 0;
	TRY(set_bus_width_4(card));
	mmc_bus_set_width(host, MMC_BUS_WIDTH_4);
	u8 speed = sd_uhs_bus_speed(card);
	card->sd_bus_speed = speed;
	u8 *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	if (!status)
		return -ENOMEM;
	int err = 0;
	card->sd_drive_strength = 0;
	int drv_type = 0;
	u32 strength = mmc_drive_strength_choose(card, card->sd_uhs_max_dtr,
						 card->sd_drv_types | 1u, &drv_type);
	if (strength) {
		err = switch_set(card, 2, strength, status);
		if (!err && (status[15] & 0xf) != strength) {
			pr_warn("%s: Problem setting drive strength!\n", mmc_hostname(host));
		} else if (!err) {
			card->sd_drive_strength = strength;
			if (drv_type)
				mmc_bus_set_driver_type(host, u8(drv_type));
		}
	}
	if (!err && (speed == 2 || speed == 3 || speed == 4)) {
		int code = current_limit_code(card);
		if (code >= 0) {
			err = switch_set(card, 3, u32(code), status);
			if (!err && (status[15] >> 4) != u32(code))
				pr_warn("%s: Problem setting current limit!\n", mmc_hostname(host));
		}
	}
	if (!err) {
		card->sd_uhs_max_dtr = rates[speed];
		err = switch_set(card, 0, speed, status);
		if (!err && (status[16] & 0xf) == speed) {
			mmc_bus_set_timing(host, u8(MMC_TIMING_UHS_SDR12 + speed));
			mmc_bus_set_clock(host, card->sd_uhs_max_dtr);
		} else if (!err) {
			pr_warn("%s: Problem setting bus speed mode!\n", mmc_hostname(host));
		}
	}
	kfree(status);
	if (err)
		return err;
	u8 t = host->ios.timing;
	bool ddr50 = t == MMC_TIMING_UHS_DDR50;
	if (!mmc_host_is_spi(host) && (t == MMC_TIMING_UHS_SDR50 || t == MMC_TIMING_UHS_SDR104 ||
				       (ddr50 && !(card->quirks & QUIRK_NO_DDR50_TUNING)))) {
		err = mmc_tuning_execute(card);
		if (err && ddr50) {
			pr_warn("%s: ddr50 tuning failed\n", mmc_hostname(host));
			err = 0;
		}
	}
	return err;
}

/* The card's attributes, read-only for everybody. */
const mmc_card_record *card_of(const device *dev)
{
	return record_of(dev, mmc_card_record, dev);
}

ssize_t cid_show(device *dev, device_attr_file *, char *buf)
{
	const u32 *r = card_of(dev)->raw_cid;
	return sysfs_emit(buf, "%08x%08x%08x%08x\n", r[0], r[1], r[2], r[3]);
}

ssize_t csd_show(device *dev, device_attr_file *, char *buf)
{
	const u32 *r = card_of(dev)->raw_csd;
	return sysfs_emit(buf, "%08x%08x%08x%08x\n", r[0], r[1], r[2], r[3]);
}

ssize_t date_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%02d/%04d\n", int(card_of(dev)->month), int(card_of(dev)->year));
}

ssize_t fwrev_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%x\n", unsigned(card_of(dev)->fwrev));
}

ssize_t hwrev_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%x\n", unsigned(card_of(dev)->hwrev));
}

ssize_t manfid_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%06x\n", card_of(dev)->manfid);
}

ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", card_of(dev)->prod_name);
}

ssize_t oemid_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(card_of(dev)->oemid));
}

ssize_t serial_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%08x\n", card_of(dev)->serial);
}

ssize_t dsr_show(device *dev, device_attr_file *, char *buf)
{
	const mmc_card_record *card = card_of(dev);
	return sysfs_emit(buf, "0x%x\n",
			  card->dsr_imp && card->host->dsr_req ? card->host->dsr : 0x404u);
}

} // namespace

/* The attributes every memory card kind shows the same way. */
constinit device_attr_file mmc_cid_attr = {{"cid", 0444}, cid_show, nullptr};
constinit device_attr_file mmc_csd_attr = {{"csd", 0444}, csd_show, nullptr};
constinit device_attr_file mmc_date_attr = {{"date", 0444}, date_show, nullptr};
constinit device_attr_file mmc_hwrev_attr = {{"hwrev", 0444}, hwrev_show, nullptr};
constinit device_attr_file mmc_manfid_attr = {{"manfid", 0444}, manfid_show, nullptr};
constinit device_attr_file mmc_name_attr = {{"name", 0444}, name_show, nullptr};
constinit device_attr_file mmc_oemid_attr = {{"oemid", 0444}, oemid_show, nullptr};
constinit device_attr_file mmc_serial_attr = {{"serial", 0444}, serial_show, nullptr};
constinit device_attr_file mmc_dsr_attr = {{"dsr", 0444}, dsr_show, nullptr};

namespace
{

ssize_t scr_show(device *dev, device_attr_file *, char *buf)
{
	const u32 *r = card_of(dev)->raw_scr;
	return sysfs_emit(buf, "%08x%08x\n", r[0], r[1]);
}

ssize_t ssr_show(device *dev, device_attr_file *, char *buf)
{
	const u32 *r = card_of(dev)->raw_ssr;
	int n = 0;
	for (unsigned i = 0; i < 16; i++)
		n += sysfs_emit_at(buf, n, "%08x", r[i]);
	return n + sysfs_emit_at(buf, n, "\n");
}

ssize_t erase_size_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", card_of(dev)->erase_size << 9);
}

ssize_t preferred_erase_size_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", card_of(dev)->pref_erase << 9);
}

/* The SDIO part of a combo card. */
ssize_t vendor_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(card_of(dev)->cis.vendor));
}

ssize_t device_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(card_of(dev)->cis.device));
}

ssize_t revision_show(device *dev, device_attr_file *, char *buf)
{
	return sdio_revision_emit(&card_of(dev)->cis.product, buf);
}

template <unsigned N>
ssize_t info_show(device *dev, device_attr_file *, char *buf)
{
	return sdio_info_emit(&card_of(dev)->cis.product, N, buf);
}

constinit device_attr_file vendor_attr = {{"vendor", 0444}, vendor_show, nullptr};
constinit device_attr_file device_attr = {{"device", 0444}, device_show, nullptr};
constinit device_attr_file revision_attr = {{"revision", 0444}, revision_show, nullptr};
constinit device_attr_file info_attrs[] = {{{"info1", 0444}, info_show<1>, nullptr},
					   {{"info2", 0444}, info_show<2>, nullptr},
					   {{"info3", 0444}, info_show<3>, nullptr},
					   {{"info4", 0444}, info_show<4>, nullptr}};
constinit device_attr_file fwrev_attr = {{"fwrev", 0444}, fwrev_show, nullptr};
constinit device_attr_file scr_attr = {{"scr", 0444}, scr_show, nullptr};
constinit device_attr_file ssr_attr = {{"ssr", 0444}, ssr_show, nullptr};
constinit device_attr_file erase_size_attr = {{"erase_size", 0444}, erase_size_show, nullptr};
constinit device_attr_file preferred_erase_size_attr = {
    {"preferred_erase_size", 0444}, preferred_erase_size_show, nullptr};
constinit sysfs_attribute *sd_attrs[] = {&vendor_attr.attr,     &device_attr.attr,
					 &revision_attr.attr,   &info_attrs[0].attr,
					 &info_attrs[1].attr,   &info_attrs[2].attr,
					 &info_attrs[3].attr,   &mmc_cid_attr.attr,
					 &mmc_csd_attr.attr,    &scr_attr.attr,
					 &ssr_attr.attr,        &mmc_date_attr.attr,
					 &erase_size_attr.attr, &preferred_erase_size_attr.attr,
					 &fwrev_attr.attr,      &mmc_hwrev_attr.attr,
					 &mmc_manfid_attr.attr, &mmc_name_attr.attr,
					 &mmc_oemid_attr.attr,  &mmc_serial_attr.attr,
					 &mmc_dsr_attr.attr,    nullptr};
/* The SDIO identity (the first seven) only on combo cards. */
u16 sd_attr_visible(kobject *kobj, sysfs_attribute *attr, int index)
{
	const mmc_card_record *card = card_of(record_of(kobj, device, object));
	return index < 7 && card->type != MMC_TYPE_SD_COMBO ? 0 : attr->mode;
}

constinit const sysfs_attribute_group sd_attr_group = {.visible_mode = sd_attr_visible,
						       .attrs = sd_attrs};
constinit const sysfs_attribute_group *const sd_groups[] = {&sd_attr_group, nullptr};

} // namespace

/* SD memory cards' device type (the UHS-II attach makes such cards too). */
const device_type sd_card_type = {.name = nullptr, .groups = sd_groups};

/* The card is gone when it no longer answers CMD13. */
int mmc_card_alive_status(mmc_host *host)
{
	u32 status;
	return mmc_cmd_status(host->card, &status);
}

void mmc_card_remove_withdraw(mmc_host *host)
{
	mmc_card_withdraw(host->card);
	host->card = nullptr;
}

namespace
{

/* CID or CSD in SPI mode: a 16-byte data block, most significant word first. */
int read_register_spi(mmc_card_record *card, u32 opcode, u32 *words)
{
	auto *raw = static_cast<be32 *>(kmalloc(16, GFP_KERNEL));
	if (!raw)
		return -ENOMEM;
	mmc_cmd cmd = {};
	cmd.opcode = opcode;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = mmc_read_data_cmd(card, &cmd, raw, 16);
	for (unsigned i = 0; !err && i < 4; i++)
		words[i] = be32_to_cpu(raw[i]);
	kfree(raw);
	return err;
}

void sd_fixup_add_quirk(mmc_card_record *card, u32 data)
{
	if (card->type == MMC_TYPE_SD)
		card->quirks |= data;
}

/* An SD row: name, maker, OEM, date, quirk bits; every revision, any SDIO ids and tree. */
constexpr mmc_card_fixup sd_row(const char *name, u32 manfid, u16 oemid, u16 year, u8 month,
				u32 bits)
{
	return {name,
		0,
		MMC_FIXUP_REV_MAX,
		manfid,
		oemid,
		year,
		month,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_ID,
		nullptr,
		sd_fixup_add_quirk,
		bits};
}

/* 0x8000 no SD cache, 0x20000 no power-off notification, 0x40000 no DDR50 tuning, 0x4000 erase for
 * discard. */
constexpr mmc_card_fixup sd_fixups[] = {
    sd_row("SD64G", 0x9f, 0x5449, 2019, 11, 0x8000),
    sd_row("ASTC", 0x12, 0x3456, 2022, 2, 0x8000 | 0x20000),
    sd_row("0016G", 0x5d, 0x5342, 2019, 1, 0x40000),
    sd_row(nullptr, 0x03, 0x5344, MMC_FIXUP_ANY_16, MMC_FIXUP_ANY_MONTH, 0x4000),
    {},
};

} // namespace

/*
 * The operating condition and the CID: CMD0, CMD8, ACMD41 with S18R while
 * retries last and XPC above 150 mA (each refused 1.8 V switch starting
 * again), on an SPI host the OCR by CMD58, then the raw CID into cid. The
 * ACMD41 answer (the OCR on SPI) and whether the card switched to 1.8 V
 * come back.
 */
int sd_op_cond_and_cid(mmc_card_record *card, u32 ocr, u32 *cid, u32 *rocr_out, bool *s18a)
{
	mmc_host *host = card->host;
	bool spi = mmc_host_is_spi(host);
	u32 rocr = 0;
	*s18a = false;
	for (int retries = 10;;) {
		(void)mmc_cmd_go_idle(host);
		u32 wocr = ocr;
		if (!sd_if_cond_check(host, ocr))
			wocr |= SD_OCR_CCS;
		if (retries && (host->caps & MMC_CAP_UHS))
			wocr |= SD_OCR_S18;
		if (host_max_current(host) > 150)
			wocr |= SD_OCR_XPC;
		TRY(app_op_cond(host, wocr, &rocr));
		if (spi || !(wocr & SD_OCR_S18) || !(rocr & SD_OCR_S18))
			break;
		int err = mmc_card_signal_to_1v8(host, ocr);
		if (!err) {
			*s18a = true;
			break;
		}
		if (err == -EAGAIN && --retries)
			continue;
		pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
		retries = 0;
	}
	if (spi)
		TRY(mmc_cmd_spi_read_ocr(host, true, &rocr));
	if (spi) {
		TRY(read_register_spi(card, MMC_SEND_CID, cid));
	} else {
		TRY(mmc_simple_cmd(host, MMC_ALL_SEND_CID, 0, MMC_RSP_R2 | MMC_CMD_BCR, cid));
	}
	*rocr_out = rocr;
	return 0;
}

namespace
{

/*
 * After selection: the SCR, SD Status and erase geometry of a new card,
 * the switch capabilities, CRCs on an SPI host, then UHS-I (or the host
 * following a card still at 1.8 V) or high speed and the 4-bit bus, the
 * extension registers, the cache, the host software queue and the
 * write-protect switch. *restart: the 1.8 V follow-up failed (the caller
 * power-cycles and starts again).
 */
int card_setup(mmc_card_record *card, bool again, bool s18a, bool fixup_done, bool *restart)
{
	mmc_host *host = card->host;
	bool spi = mmc_host_is_spi(host);
	if (!again) {
		TRY(read_scr(card));
		read_ssr(card);
		mmc_erase_geometry_init(card);
	}
	TRY(sd_switch_caps_read(card));
	if (spi)
		TRY(mmc_cmd_spi_crc(host, mmc_core_use_spi_crc));
	/*
	 * A UHS card that did not offer 1.8 V may signal at 1.8 V already (its
	 * supply stayed on): the host follows it, once; on failure the whole
	 * initialisation starts again after a power cycle.
	 */
	constexpr u8 FAST_UHS_MODES = 0x1c; /* SDR50, SDR104, DDR50 */
	bool follow = !s18a && !fixup_done && !spi && (host->caps & MMC_CAP_UHS) &&
		      (card->sd_uhs_modes & FAST_UHS_MODES) &&
		      host->ios.signal_voltage != MMC_SIGNAL_VOLTAGE_180;
	if (follow) {
		int err = mmc_host_signal_to_1v8(host);
		if (!err)
			err = uhs_card_setup(card);
		if (err) {
			*restart = true;
			return err;
		}
	} else if (s18a && (host->caps & MMC_CAP_UHS)) {
		TRY(uhs_card_setup(card));
	} else {
		int hs = switch_high_speed(card);
		if (hs < 0)
			return hs;
		if (hs) {
			mmc_bus_set_timing(host, MMC_TIMING_SD_HS);
			mmc_bus_set_clock(host, card->sd_hs_max_dtr);
		} else {
			mmc_bus_set_card_clock(host, card->max_dtr);
		}
		if ((host->caps & MMC_CAP_4_BIT_DATA) && (card->bus_widths & SD_SCR_BUS_WIDTH_4)) {
			TRY(set_bus_width_4(card));
			mmc_bus_set_width(host, MMC_BUS_WIDTH_4);
		}
	}
	/* Extension registers: a new card on a native host that offers CMD48 and CMD49. */
	if (!again && !spi && (card->cmds & SD_SCR_CMD48_SUPPORT))
		TRY(sd_ext_regs_read(card));
	if (card->ext_perf.features & SD_EXT_PERF_CACHE)
		TRY(sd_cache_enable(card));
	/* A command-queue host runs an SD card through its host software queue. */
	if (!(card->state & MMC_CARD_SDUC) && host->cqe_ops && !host->cqe_enabled &&
	    !host->cqe_ops->cqe_enable(host, card)) {
		host->cqe_enabled = true;
		host->hsq_enabled = true;
		pr_info("%s: Host Software Queue enabled\n", mmc_hostname(host));
	}
	if (!again && host->ops->get_ro && host->ops->get_ro(host) > 0)
		card->read_only = true;
	return 0;
}

} // namespace

/* The CSD of a card on an SPI host, as a data block. */
int sd_csd_read_spi(mmc_card_record *card, u32 *words)
{
	return read_register_spi(card, MMC_SEND_CSD, words);
}

/* The set-up after selection, for SDIO combo cards (no 1.8 V follow-up). */
int sd_card_setup(mmc_card_record *card, bool again)
{
	bool restart = false;
	return card_setup(card, again, false, true, &restart);
}

namespace
{

/*
 * Identification to the transfer state, with the card's registers decoded.
 * A card on an SPI host has no address and no selection: its OCR comes
 * from CMD58, its CID and CSD as data blocks.
 */
int init_card_once(mmc_host *host, u32 ocr, mmc_card_record *card, bool again, bool fixup_done,
		   bool *restart)
{
	bool spi = mmc_host_is_spi(host);
	card->ocr = ocr;
	u32 rocr = 0;
	bool s18a = false;
	u32 resp[4];
	TRY(sd_op_cond_and_cid(card, ocr, resp, &rocr, &s18a));
	if (rocr & SD_OCR_CCS)
		card->state |= MMC_CARD_BLOCKADDR;
	/* Initialised again (resume): it must be the same card. */
	if (again && memcmp(card->raw_cid, resp, sizeof(resp)))
		return -ENOENT;
	memcpy(card->raw_cid, resp, sizeof(resp));
	if (!spi) {
		TRY(mmc_simple_cmd(host, SD_SEND_RELATIVE_ADDR, 0, MMC_RSP_R1 | MMC_CMD_BCR, resp));
		card->rca = resp[0] >> 16;
	}
	if (spi)
		TRY(read_register_spi(card, MMC_SEND_CSD, resp));
	else
		TRY(mmc_simple_cmd(host, MMC_SEND_CSD, card->rca << 16, MMC_RSP_R2 | MMC_CMD_AC,
				   resp));
	memcpy(card->raw_csd, resp, sizeof(resp));
	TRY(sd_csd_read_decode_raw(card, false));
	sd_cid_decode(card);
	mmc_fixup_apply(card, sd_fixups);
	if (!spi)
		TRY(mmc_simple_cmd(host, MMC_SELECT_CARD, card->rca << 16, MMC_RSP_R1 | MMC_CMD_AC,
				   nullptr));
	return card_setup(card, again, s18a, fixup_done, restart);
}

int init_card(mmc_host *host, u32 ocr, mmc_card_record *card, bool again)
{
	bool restart = false;
	int err = init_card_once(host, ocr, card, again, false, &restart);
	if (!restart)
		return err;
	mmc_bus_power_cycle(host, ocr);
	return init_card_once(host, ocr, card, again, true, &restart);
}

bool sd_cache_is_enabled(mmc_host *host)
{
	return host->card && host->card->ext_cache_enabled;
}

/* The card's cache written back: CMD49 to the flush byte, then read until it clears. */
int sd_cache_flush(mmc_host *host)
{
	mmc_card_record *card = host->card;
	if (!card->ext_cache_enabled)
		return 0;
	const sd_ext_function &f = card->ext_perf;
	int err = sd_ext_reg_write(card, f.fno, f.page, f.offset + PERF_CACHE_FLUSH, 1);
	if (err) {
		pr_warn("%s: error %d writing Cache Flush bit\n", mmc_hostname(host), err);
		return err;
	}
	TRY(mmc_poll_busy_card(card, 1000, false, MMC_BUSY_EXTR_SINGLE));
	auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	err = sd_ext_reg_read(card, f.fno, f.page, f.offset + PERF_CACHE_FLUSH, 1, buf);
	if (err)
		pr_warn("%s: error %d reading Cache Flush bit\n", mmc_hostname(host), err);
	else if (buf[0] & 1)
		err = -ETIMEDOUT;
	kfree(buf);
	return err;
}

struct pm_ready_poll {
	mmc_card_record *card;
	u8 *buf;
};

/* The power-management function's status byte: bit 0 once the card is ready to lose power. */
int pm_ready_test(void *data, bool *busy)
{
	auto *p = static_cast<pm_ready_poll *>(data);
	const sd_ext_function &f = p->card->ext_power;
	int err = sd_ext_reg_read(p->card, f.fno, f.page, f.offset + 1, 1, p->buf);
	if (err) {
		pr_warn("%s: error %d reading status reg of PM func\n", mmc_hostname(p->card->host),
			err);
		return err;
	}
	*busy = !(p->buf[0] & 1);
	return 0;
}

/* Power-off notification through the extension register, then the wait for the card. */
int power_off_notify(mmc_card_record *card)
{
	const sd_ext_function &f = card->ext_power;
	int err = sd_ext_reg_write(card, f.fno, f.page, f.offset + 2, 1);
	if (err) {
		pr_warn("%s: error %d writing Power Off Notify bit\n", mmc_hostname(card->host),
			err);
		return err;
	}
	TRY(mmc_poll_busy_card(card, 1000, false, MMC_BUSY_EXTR_SINGLE));
	auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	pm_ready_poll p = {card, buf};
	err = __mmc_poll_for_busy(card->host, 0, 1000, pm_ready_test, &p);
	kfree(buf);
	return err;
}

/* The card deselected (or told of the power-off) and its power off, with the host claimed; once. */
int power_down_card(mmc_host *host)
{
	mmc_card_record *card = host->card;
	mmc_host_claim(host);
	int err = 0;
	if (!(card->state & MMC_CARD_SUSPENDED)) {
		if (card->ext_power.features & SD_EXT_POWER_OFF_NOTIFY)
			err = power_off_notify(card);
		else if (!mmc_host_is_spi(host))
			err = mmc_cmd_deselect_all(host);
		if (!err) {
			mmc_bus_power_off(host);
			card->state |= MMC_CARD_SUSPENDED;
		}
	}
	mmc_host_release(host);
	return err;
}

int sd_bus_suspend(mmc_host *host)
{
	int err = power_down_card(host);
	if (!err) {
		pm_runtime_disable_with_check(&host->card->dev, false);
		pm_rt_set_suspended(&host->card->dev);
	}
	return err;
}

/* The card is initialised again by its next runtime resume (the next claim). */
int sd_bus_resume(mmc_host *host)
{
	pm_runtime_enable(&host->card->dev);
	return 0;
}

/* A reset for recovery: the supply cycled, then the same card initialised again. */
int sd_bus_hw_reset(mmc_host *host)
{
	mmc_card_record *card = host->card;
	mmc_bus_power_cycle(host, card->ocr);
	return init_card(host, card->ocr, card, true);
}

int sd_bus_runtime_suspend(mmc_host *host)
{
	if (!(host->caps & MMC_CAP_AGGRESSIVE_PM))
		return 0;
	int err = power_down_card(host);
	if (err)
		pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
	return err;
}

int sd_bus_runtime_resume(mmc_host *host)
{
	mmc_card_record *card = host->card;
	mmc_host_claim(host);
	int err = 0;
	if (card->state & MMC_CARD_SUSPENDED) {
		mmc_bus_power_up(host, card->ocr);
		err = init_card(host, card->ocr, card, true);
		if (!err)
			card->state &= ~MMC_CARD_SUSPENDED;
	}
	mmc_host_release(host);
	if (err && err != -ENOMEDIUM)
		pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
	return 0;
}

constexpr mmc_bus_operations sd_bus_ops = {
    .remove = mmc_card_remove_withdraw,
    .detect = mmc_card_detect_gone,
    .pre_suspend = nullptr,
    .suspend = sd_bus_suspend,
    .resume = sd_bus_resume,
    .runtime_suspend = sd_bus_runtime_suspend,
    .runtime_resume = sd_bus_runtime_resume,
    .alive = mmc_card_alive_status,
    .shutdown = sd_bus_suspend,
    .hw_reset = sd_bus_hw_reset,
    .sw_reset = nullptr,
    .cache_enabled = sd_cache_is_enabled,
    .flush_cache = sd_cache_flush,
    .handle_undervoltage = nullptr,
};

} // namespace

extern "C" int sd_switch_caps_read(mmc_card_record *card)
{
	mmc_host *host = card->host;
	card->sd_hs_max_dtr = 0;
	if (!card->sda_vsn)
		return 0;
	if (!(card->csd_cmdclass & CCC_SWITCH)) {
		pr_warn("%s: card lacks mandatory switch function, performance might suffer\n",
			mmc_hostname(host));
		return 0;
	}
	u8 *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	if (!status)
		return -ENOMEM;
	mmc_cmd cmd = {};
	cmd.opcode = SD_SWITCH;
	cmd.arg = 0x00fffff0; /* check: group 1 function 0, the others unchanged */
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = mmc_read_data_cmd(card, &cmd, status, 64);
	if (err == -EINVAL || err == -ENOSYS || err == -EFAULT) {
		pr_warn("%s: problem reading Bus Speed modes\n", mmc_hostname(host));
		err = 0;
	} else if (!err) {
		if (status[13] & 0x02)
			card->sd_hs_max_dtr = HIGH_SPEED_HZ;
		if (card->sda_spec3) {
			card->sd_uhs_modes = status[13];
			card->sd_drv_types = status[9];
			card->sd_current_limits = u8(status[7]);
		}
	}
	kfree(status);
	return err;
}

extern "C" int mmc_app_cmd(mmc_host *host, const mmc_card_record *card)
{
	return app_cmd(host, card);
}

int sd_app_op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
	return app_op_cond(host, ocr, rocr);
}

int sd_scr_read(mmc_card_record *card)
{
	return read_scr(card);
}

int sd_switch_func(mmc_card_record *card, bool set, unsigned group, u32 value, u8 *status)
{
	mmc_cmd cmd = {};
	cmd.opcode = SD_SWITCH;
	cmd.arg =
	    (set ? 1u << 31 : 0) | (0x00ffffff & ~(0xfu << (group * 4))) | (value << (group * 4));
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	return mmc_read_data_cmd(card, &cmd, status, 64);
}

extern "C" int sd_attach(mmc_host *host)
{
	WARN_ON(!host->claimed);
	u32 ocr = 0;
	TRY(app_op_cond(host, 0, &ocr));
	if (mmc_host_is_spi(host)) {
		(void)mmc_cmd_go_idle(host);
		TRY(mmc_cmd_spi_read_ocr(host, false, &ocr));
	}
	u32 rocr = mmc_ocr_choose(host, ocr & ~OCR_LOW_BITS);
	if (!rocr)
		return -EINVAL;
	mmc_card_record *card = mmc_card_create(host, &sd_card_type);
	if (is_error_ptr(card))
		return int(ptr_error(card));
	card->type = MMC_TYPE_SD;
	int err = init_card(host, rocr, card, false);
	if (err) {
		put_device(&card->dev);
		return err;
	}
	host->card = card;
	mmc_bus_ops_attach(host, &sd_bus_ops);
	mmc_host_release(host);
	err = mmc_card_publish(card);
	mmc_host_claim(host);
	if (err) {
		pr_err("%s: error %d whilst initialising SD card\n", mmc_hostname(host), err);
		mmc_card_withdraw(card);
		host->card = nullptr;
		mmc_bus_ops_detach(host);
		return err;
	}
	return 0;
}
