/*
 * SD extension registers (CMD48 and CMD49): the general information page
 * lists the card's extension functions, of which power management (the
 * power-off notification) and performance (the card's cache) are used.
 * A function is used only when every byte this code reads or writes lies
 * inside its page: the offset field is 9 bits, so an offset near the end
 * of the page would carry into the page bits and reach another register.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "core_internal.h"

namespace
{

constexpr u32 SD_READ_EXTR_SINGLE = 48, SD_WRITE_EXTR_SINGLE = 49;
constexpr u16 SD_EXT_FUNC_PM = 1, SD_EXT_FUNC_PERF = 2;
constexpr unsigned EXT_PAGE = 512, EXT_RECORD = 48, EXT_FIRST = 16;
/* The last byte each function's use touches, past its offset. */
constexpr unsigned PM_SPAN = 2, PERF_SPAN = 261;
constexpr unsigned PERF_CACHE_ENABLE = 260;
constexpr u32 EXTR_BUSY_MS = 1000;
constexpr u32 QUIRK_NO_POWEROFF_NOTIFY = 0x20000, QUIRK_NO_CACHE = 0x8000;

u32 extr_arg(u8 fno, u32 page, u32 offset)
{
	return u32(fno & 0xf) << 27 | (page & 0x1ff) << 18 | (offset & 0x1ff) << 9;
}

/* One function's register set: its page, read whole, and where it starts. */
int read_function_page(mmc_card_record *card, u8 fno, u32 page, u8 *buf)
{
	return sd_ext_reg_read(card, fno, page, 0, EXT_PAGE, buf);
}

int parse_pm(mmc_card_record *card, u8 fno, u32 page, u32 offset, u8 *buf)
{
	if (offset + PM_SPAN >= EXT_PAGE)
		return 0; /* would reach past its page: not used */
	int err = read_function_page(card, fno, page, buf);
	if (err) {
		pr_warn("%s: error %d reading PM func of ext reg\n", mmc_hostname(card->host), err);
		return err;
	}
	sd_ext_function &f = card->ext_power;
	f.rev = buf[offset] & 0xf;
	u8 features = buf[offset + 1];
	f.features = 0;
	if ((features & 0x10) && !(card->quirks & QUIRK_NO_POWEROFF_NOTIFY))
		f.features |= SD_EXT_POWER_OFF_NOTIFY;
	if (features & 0x20)
		f.features |= SD_EXT_POWER_SUSTENANCE;
	if (features & 0x40)
		f.features |= SD_EXT_POWER_DOWN_MODE;
	f.fno = fno;
	f.page = page;
	f.offset = offset;
	return 0;
}

int parse_perf(mmc_card_record *card, u8 fno, u32 page, u32 offset, u8 *buf)
{
	if (offset + PERF_SPAN >= EXT_PAGE)
		return 0; /* would reach past its page: not used */
	int err = read_function_page(card, fno, page, buf);
	if (err) {
		pr_warn("%s: error %d reading PERF func of ext reg\n", mmc_hostname(card->host),
			err);
		return err;
	}
	sd_ext_function &f = card->ext_perf;
	f.rev = buf[offset];
	f.features = 0;
	if (buf[offset + 1] & 1)
		f.features |= SD_EXT_PERF_FX_EVENT;
	if (buf[offset + 2] & 1)
		f.features |= SD_EXT_PERF_CARD_MAINT;
	if (buf[offset + 2] & 2)
		f.features |= SD_EXT_PERF_HOST_MAINT;
	if ((buf[offset + 4] & 1) && !(card->quirks & QUIRK_NO_CACHE))
		f.features |= SD_EXT_PERF_CACHE;
	if (buf[offset + 6] & 0x1f)
		f.features |= SD_EXT_PERF_CMD_QUEUE;
	f.fno = fno;
	f.page = page;
	f.offset = offset;
	return 0;
}

} // namespace

extern "C" {

int sd_ext_reg_read(mmc_card_record *card, u8 fno, u32 page, u32 offset, u32 len, u8 *buf)
{
	if (!len || len > EXT_PAGE)
		return -EINVAL;
	mmc_cmd cmd = {};
	cmd.opcode = SD_READ_EXTR_SINGLE;
	cmd.arg = extr_arg(fno, page, offset) | (len - 1);
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	return mmc_read_data_cmd(card, &cmd, buf, EXT_PAGE);
}

int sd_ext_reg_write(mmc_card_record *card, u8 fno, u32 page, u32 offset, u8 value)
{
	auto *buf = static_cast<u8 *>(kzalloc(EXT_PAGE, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	buf[0] = value;
	mmc_cmd cmd = {};
	cmd.opcode = SD_WRITE_EXTR_SINGLE;
	cmd.arg = extr_arg(fno, page, offset);
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = mmc_write_data_cmd(card, &cmd, buf, EXT_PAGE);
	kfree(buf);
	return err;
}

int sd_ext_regs_parse_page(mmc_card_record *card, const u8 *gen, u8 *buf)
{
	u16 rev = get_unaligned_le16(gen), len = get_unaligned_le16(gen + 2);
	unsigned count = gen[4];
	if (rev != 0 || len > EXT_PAGE) {
		pr_warn("%s: non-supported SD ext reg layout\n", mmc_hostname(card->host));
		return 0;
	}
	unsigned at = EXT_FIRST;
	for (unsigned i = 0; i < count; i++) {
		int err = 0;
		if (at + EXT_RECORD > EXT_PAGE) {
			err = -EFAULT;
		} else {
			const u8 *rec = gen + at;
			u16 code = get_unaligned_le16(rec);
			unsigned sets = rec[42];
			u32 reg = get_unaligned_le32(rec + 44);
			u32 offset = reg & 0x1ff, page = (reg >> 9) & 0xff;
			u8 fno = u8((reg >> 18) & 0xf);
			if (sets == 1 && code == SD_EXT_FUNC_PM)
				err = parse_pm(card, fno, page, offset, buf);
			else if (sets == 1 && code == SD_EXT_FUNC_PERF)
				err = parse_perf(card, fno, page, offset, buf);
			at = get_unaligned_le16(rec + 40);
		}
		if (err) {
			pr_err("%s: error %d parsing SD ext reg\n", mmc_hostname(card->host), err);
			return err;
		}
	}
	return 0;
}

int sd_ext_regs_read(mmc_card_record *card)
{
	auto *gen = static_cast<u8 *>(kzalloc(2 * EXT_PAGE, GFP_KERNEL));
	if (!gen)
		return -ENOMEM;
	int err = sd_ext_reg_read(card, 0, 0, 0, EXT_PAGE, gen);
	if (err)
		pr_err("%s: error %d reading general info of SD ext reg\n",
		       mmc_hostname(card->host), err);
	else
		err = sd_ext_regs_parse_page(card, gen, gen + EXT_PAGE);
	kfree(gen);
	return err;
}

int sd_cache_enable(mmc_card_record *card)
{
	const sd_ext_function &f = card->ext_perf;
	card->ext_cache_enabled = false;
	int err = sd_ext_reg_write(card, f.fno, f.page, f.offset + PERF_CACHE_ENABLE, 1);
	if (err) {
		pr_warn("%s: error %d writing Cache Enable bit\n", mmc_hostname(card->host), err);
		return err;
	}
	TRY(mmc_poll_busy_card(card, EXTR_BUSY_MS, false, MMC_BUSY_EXTR_SINGLE));
	card->ext_cache_enabled = true;
	return 0;
}

} // extern "C"
