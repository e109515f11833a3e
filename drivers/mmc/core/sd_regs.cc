/*
 * The SD card's registers decoded into its card record: CID (identity),
 * CSD (versions 1.0, 2.0 and 3.0: access time, rate, capacity, erase
 * size) and SCR (bus widths, physical-layer versions, command support). Fields are
 * numbered as the card numbers them, bit 0 least significant.
 */
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/string.h>

#include "core_internal.h"

namespace
{

// Turns raw register words into usable fields of the card record, with every field cut out by the
// one extractor, mmc_reg_bits. The CID, CSD and status decoders read words that must already be in
// the record, while the SCR decoder is handed its words and stores them itself. The status decoder
// depends on sda_spec3 and sda_specx, so the SCR has to be decoded before it. Only the CSD and SCR
// decoders can fail, and they may have changed the record by then.
u32 bits(const u32 *r, unsigned words, unsigned hi, unsigned lo)
{
	return mmc_reg_bits(r, words, hi, lo);
}

u32 csd(const mmc_card_record *card, unsigned hi, unsigned lo)
{
	return bits(card->raw_csd, 4, hi, lo);
}

constexpr const u32 *taac_exp = mmc_taac_exp, *mant = mmc_csd_mant, *rate_exp = mmc_rate_exp;

} // namespace

extern "C" {

// Word 0 holds the most significant bits: with four words, bit 127 is the top of r[0] and bit 0
// the bottom of r[3]. Going bit by bit lets a field straddle two words, as the CID serial (55 to
// 24) does. The result holds at most 32 bits.
u32 mmc_reg_bits(const u32 *r, unsigned words, unsigned hi, unsigned lo)
{
	u32 v = 0;
	// Testing before the decrement lets lo be 0 without the unsigned counter wrapping.
	for (unsigned b = hi + 1; b-- > lo;) {
		unsigned word = words - 1 - b / 32;
		v = (v << 1) | ((r[word] >> (b % 32)) & 1);
	}
	return v;
}

void sd_cid_decode(mmc_card_record *card)
{
	const u32 *r = card->raw_cid;
	card->manfid = bits(r, 4, 127, 120);
	card->oemid = u16(bits(r, 4, 119, 104));
	char name[6];
	for (unsigned i = 0; i < 5; i++)
		name[i] = char(bits(r, 4, 103 - 8 * i, 96 - 8 * i));
	name[5] = 0;
	/* Stripped of white space at both ends. */
	const char *start = name;
	while (*start && isspace(*start))
		start++;
	size_t len = strlen(start);
	while (len && isspace(start[len - 1]))
		len--;
	memcpy(card->prod_name, start, len);
	card->prod_name[len] = 0;
	card->hwrev = u8(bits(r, 4, 63, 60));
	card->fwrev = u8(bits(r, 4, 59, 56));
	card->serial = bits(r, 4, 55, 24);
	card->year = u16(bits(r, 4, 19, 12) + 2000);
	card->month = u8(bits(r, 4, 11, 8));
}

int sd_csd_read_decode_raw(mmc_card_record *card, bool ultra_capacity)
{
	u32 structure = csd(card, 127, 126);
	card->csd_structure = u8(structure);
	card->max_dtr = rate_exp[csd(card, 98, 96)] * mant[csd(card, 102, 99)];
	card->csd_cmdclass = csd(card, 95, 84);
	switch (structure) {
	case 0: {
		// Adding 9 before dividing by 10 rounds up, so a product of 11 gives 2.
		card->taac_ns =
		    (taac_exp[csd(card, 114, 112)] * mant[csd(card, 118, 115)] + 9) / 10;
		card->taac_clks = csd(card, 111, 104) * 100;
		card->read_blkbits = csd(card, 83, 80);
		card->read_partial = csd(card, 79, 79);
		card->write_misalign = csd(card, 78, 78);
		card->read_misalign = csd(card, 77, 77);
		card->dsr_imp = csd(card, 76, 76);
		// Counted in read blocks: a size field of 4095 with multiplier 7 gives 4096 << 9 = 2097152
		// blocks.
		card->capacity = u64(csd(card, 73, 62) + 1) << (csd(card, 49, 47) + 2);
		card->r2w_factor = csd(card, 28, 26);
		card->write_blkbits = csd(card, 25, 22);
		card->write_partial = csd(card, 21, 21);
		// In 512-byte sectors: a field of 127 with 1024-byte write blocks gives 128 << 1 = 256.
		// Write blocks below 512 bytes would make the shift negative, so they get 0.
		if (csd(card, 46, 46))
			card->csd_erase_size = 1;
		else if (card->write_blkbits >= 9)
			card->csd_erase_size = (csd(card, 45, 39) + 1) << (card->write_blkbits - 9);
		else
			card->csd_erase_size = 0;
		break;
	}
	case 1:
	case 2: {
		card->state |= MMC_CARD_BLOCKADDR;
		card->taac_ns = 0;
		card->taac_clks = 0;
		u32 c_size = structure == 1 ? csd(card, 69, 48) : csd(card, 75, 48);
		// Version 1 has a 22-bit size, at most 0x3fffff, so only version 2 can get here.
		if (c_size >= 0x400000 && ultra_capacity)
			card->state |= MMC_CARD_SDUC;
		else if (c_size >= 0xffff)
			card->state |= MMC_CARD_SDXC;
		// Counted in 512-byte blocks: 0xffff gives 65536 << 10 blocks, which is 32 GiB.
		card->capacity = u64(c_size + 1) << 10;
		card->read_blkbits = card->write_blkbits = 9;
		card->r2w_factor = 4;
		card->read_partial = card->read_misalign = false;
		card->write_partial = card->write_misalign = false;
		card->csd_erase_size = 1;
		break;
	}
	default:
		printk(KERN_ERR "%s: unrecognised CSD structure version %d\n",
		       mmc_hostname(card->host), int(structure));
		return -EINVAL;
	}
	if (csd(card, 13, 13))
		card->read_only = true;
	card->erase_size = card->csd_erase_size;
	return 0;
}

int sd_scr_decode(mmc_card_record *card, const u32 raw[2])
{
	card->raw_scr[0] = raw[0];
	card->raw_scr[1] = raw[1];
	u32 structure = bits(raw, 2, 63, 60);
	if (structure) {
		printk(KERN_ERR "%s: unrecognised SCR structure version %d\n",
		       mmc_hostname(card->host), int(structure));
		return -EINVAL;
	}
	card->sda_vsn = u8(bits(raw, 2, 59, 56));
	card->erased_byte = bits(raw, 2, 55, 55);
	card->bus_widths = u8(bits(raw, 2, 51, 48));
	// Each later version field counts only if the earlier one allows it; otherwise it stays 0.
	card->sda_spec3 = card->sda_vsn == 2 ? u8(bits(raw, 2, 47, 47)) : 0;
	card->sda_spec4 = card->sda_specx = 0;
	if (card->sda_spec3) {
		card->sda_spec4 = u8(bits(raw, 2, 42, 42));
		card->sda_specx = u8(bits(raw, 2, 41, 38));
	}
	card->cmds = card->sda_spec4   ? u8(bits(raw, 2, 35, 32))
		     : card->sda_spec3 ? u8(bits(raw, 2, 33, 32))
				       : 0;
	if (!(card->bus_widths & SD_SCR_BUS_WIDTH_1) || !(card->bus_widths & SD_SCR_BUS_WIDTH_4)) {
		printk(KERN_ERR "%s: invalid bus width\n", mmc_hostname(card->host));
		return -EINVAL;
	}
	return 0;
}

void sd_ssr_decode(mmc_card_record *card)
{
	/* Allocation units by code, in sectors: 16 KiB up to 64 MiB. */
	static constexpr u32 au_sectors[16] = {0,     32,    64,    128,   256,   512,
					       1024,  2048,  4096,  8192,  16384, 24576,
					       32768, 49152, 65536, 131072};
	const u32 *r = card->raw_ssr;
	u32 au = bits(r, 16, 431, 428);
	if (au) {
		// Codes above 9 (4 MiB) are accepted only when sda_spec3 is set.
		if (au <= 9 || card->sda_spec3) {
			card->sd_au_sectors = au_sectors[au];
			u32 es = bits(r, 16, 423, 408), et = bits(r, 16, 407, 402);
			// A zero es would divide by zero below. With et 10 and es 5 the timeout is 2000 ms.
			if (es && et) {
				card->sd_erase_timeout_ms = et * 1000 / es;
				card->sd_erase_offset_ms = bits(r, 16, 401, 400) * 1000;
			}
		} else {
			printk(KERN_WARNING "%s: SD Status: Invalid Allocation Unit size\n",
			       mmc_hostname(card->host));
		}
	}
	card->erase_arg = card->sda_specx && bits(r, 16, 313, 313) ? SD_DISCARD_ARG : MMC_ERASE_ARG;
}

} // extern "C"
