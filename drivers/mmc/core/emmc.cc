/*
 * The MMC card kind: identification (CMD1, CID, the relative address 1,
 * CSD, select), the EXT_CSD with its partitions and features, erase group
 * definition, power-off notification, HPI and the cache (bus timing,
 * width and power class are emmc_bus.cc's); and the bus operations: removal checks,
 * hardware reset by power cycle and re-initialisation, cache flush,
 * system and runtime sleep (power-off notification, CMD5 sleep or
 * deselection, then no supply; the same card initialised again when next
 * used) and shutdown with its power-off notification.
 */
#include <norva/bug.h>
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

// Brings an eMMC or MMC card into use and takes it through power loss and back, with emmc_init as
// the hub. mmc_emmc_attach calls it without a record to build one from the card's registers;
// emmc_hw_reset and emmc_power_back pass the existing record, so only the commands are replayed.
// What decode_ext_csd leaves in card->ext_csd decides which features emmc_init turns on and how
// emmc_power_down parts with the card. MMC_CARD_SUSPENDED links the two power paths: it is set
// once the supply is off and cleared once initialisation has succeeded. emmc_init expects the host
// to be claimed, while emmc_power_down and emmc_power_back claim it themselves.
constexpr u32 MMC_SEND_OP_COND = 1, MMC_ALL_SEND_CID = 2, MMC_SET_RELATIVE_ADDR = 3,
	      MMC_SET_DSR = 4, MMC_SLEEP_AWAKE = 5, MMC_SELECT_CARD = 7, MMC_SEND_EXT_CSD = 8,
	      MMC_SEND_CSD = 9;
constexpr u32 OCR_BUSY = 1u << 31, OCR_SECTOR_MODE = 1u << 30;
// With the 10 ms wait after each unready answer, the card gets about one second to finish powering
// up.
constexpr unsigned OP_COND_TRIES = 100;
// On MMC the host assigns the relative address, so one constant serves for the card on the host.
constexpr u32 EMMC_RCA = 1;

/* EXT_CSD bytes. */
constexpr u8 EXT_CSD_FLUSH_CACHE = 32, EXT_CSD_CACHE_CTRL = 33, EXT_CSD_POWER_OFF_NOTIFICATION = 34,
	     EXT_CSD_HPI_MGMT = 161, EXT_CSD_ERASE_GROUP_DEF = 175, EXT_CSD_PART_CONFIG = 179;
constexpr u8 EXT_CSD_CMD_SET_NORMAL = 1;

const mmc_card_record *card_of(const device *dev)
{
	return record_of(dev, mmc_card_record, dev);
}

// The CSD is held as four words, most significant first, so hi and lo are the bit numbers of the
// 128-bit register.
u32 csd_bits(const mmc_card_record *card, unsigned hi, unsigned lo)
{
	return mmc_reg_bits(card->raw_csd, 4, hi, lo);
}

u32 cid_bits(const mmc_card_record *card, unsigned hi, unsigned lo)
{
	return mmc_reg_bits(card->raw_cid, 4, hi, lo);
}

/* CMD1 until the card is ready (ocr 0 only asks for its voltages). */
int op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
	mmc_cmd cmd = {};
	for (unsigned i = 0; i < OP_COND_TRIES; i++) {
		cmd = {};
		cmd.opcode = MMC_SEND_OP_COND;
		cmd.arg = mmc_host_is_spi(host) ? 0 : ocr;
		cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R3 | MMC_CMD_BCR;
		TRY(mmc_cmd_run(host, &cmd, 0));
		// The voltage query (ocr 0) takes the first answer as it is; otherwise the loop goes on
		// until the ready bit shows. After the last unready answer the result is -ETIMEDOUT and
		// *rocr stays unwritten.
		if (!ocr || (cmd.resp[0] & OCR_BUSY))
			break;
		mmc_wait_ms(10);
		if (i + 1 == OP_COND_TRIES)
			return -ETIMEDOUT;
	}
	if (rocr)
		*rocr = cmd.resp[0];
	return 0;
}

// On success the caller owns the 512-byte buffer and must free it; on failure it is freed here and
// *out is left untouched.
int read_ext_csd(mmc_card_record *card, u8 **out)
{
	auto *buf = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	mmc_cmd cmd = {};
	cmd.opcode = MMC_SEND_EXT_CSD;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	int err = mmc_read_data_cmd(card, &cmd, buf, 512);
	if (err) {
		kfree(buf);
		return err;
	}
	*out = buf;
	return 0;
}

// Works from card->raw_csd and must run before decode_cid, which picks its layout by csd_mmca_vsn.
// Structure version 0 is refused with -EINVAL.
int decode_csd(mmc_card_record *card)
{
	card->csd_structure = u8(csd_bits(card, 127, 126));
	if (!card->csd_structure) {
		pr_err("%s: unrecognised CSD structure version %d\n", mmc_hostname(card->host), 0);
		return -EINVAL;
	}
	card->csd_mmca_vsn = u8(csd_bits(card, 125, 122));
	u32 m = csd_bits(card, 118, 115), e = csd_bits(card, 114, 112);
	// The mantissa table holds tenfold values, so the product is divided by ten and rounded up:
	// unit 1 ns with mantissa 15 (1.5) gives (15 + 9) / 10 = 2 ns.
	card->taac_ns = (mmc_taac_exp[e] * mmc_csd_mant[m] + 9) / 10;
	card->taac_clks = csd_bits(card, 111, 104) * 100;
	m = csd_bits(card, 102, 99);
	e = csd_bits(card, 98, 96);
	// The rate table is already scaled down by ten to match the mantissas, so no division follows:
	// 1000000 * 20 is 20 MHz. The reserved exponents give 0.
	card->max_dtr = mmc_rate_exp[e] * mmc_csd_mant[m];
	card->csd_cmdclass = csd_bits(card, 95, 84);
	u32 c_size = csd_bits(card, 73, 62), mult = csd_bits(card, 49, 47);
	// Counted in read blocks, not sectors. The largest fields, c_size 4095 and mult 7, give 4096
	// << 9 = 2097152 blocks, the value read_and_decode_ext_csd looks for.
	card->capacity = u64(c_size + 1) << (mult + 2);
	card->read_blkbits = csd_bits(card, 83, 80);
	card->read_partial = csd_bits(card, 79, 79);
	card->write_misalign = csd_bits(card, 78, 78);
	card->read_misalign = csd_bits(card, 77, 77);
	card->dsr_imp = csd_bits(card, 76, 76);
	card->r2w_factor = csd_bits(card, 28, 26);
	card->write_blkbits = csd_bits(card, 25, 22);
	card->write_partial = csd_bits(card, 21, 21);
	// The shift below would be negative for write blocks under 512 bytes, so the group sizes are
	// left alone for those. With 512-byte blocks and both fields at 31, the erase group is 32 * 32
	// = 1024 sectors, or 512 KiB.
	if (card->write_blkbits >= 9) {
		u32 a = csd_bits(card, 46, 42), b = csd_bits(card, 41, 37);
		card->csd_erase_size = ((a + 1) * (b + 1)) << (card->write_blkbits - 9);
		card->wp_grp_size = csd_bits(card, 36, 32);
	}
	return 0;
}

// The register layout depends on the version decode_csd found: versions 0 and 1 have a 24-bit
// manufacturer field and seven name characters, versions 2 to 4 have an 8-bit one, an OEM field
// and six characters. Any other version fails with -EINVAL.
int decode_cid(mmc_card_record *card)
{
	unsigned name_len;
	switch (card->csd_mmca_vsn) {
	case 0:
	case 1:
		card->manfid = cid_bits(card, 127, 104);
		name_len = 7;
		card->hwrev = u8(cid_bits(card, 47, 44));
		card->fwrev = u8(cid_bits(card, 43, 40));
		card->serial = cid_bits(card, 39, 16);
		break;
	case 2:
	case 3:
	case 4:
		card->manfid = cid_bits(card, 127, 120);
		card->oemid = u16(cid_bits(card, 119, 104));
		name_len = 6;
		card->prv = u8(cid_bits(card, 55, 48));
		card->serial = cid_bits(card, 47, 16);
		break;
	default:
		pr_err("%s: card has unknown MMCA version %d\n", mmc_hostname(card->host),
		       card->csd_mmca_vsn);
		return -EINVAL;
	}
	// Characters run downwards from bits 103..96. The sixth ends at bit 56, so in the newer layout
	// bits 55..48 are free for prv; in the older one they are the seventh character.
	for (unsigned i = 0; i < name_len; i++)
		card->prod_name[i] = char(cid_bits(card, 103 - 8 * i, 96 - 8 * i));
	card->prod_name[name_len] = 0;
	while (name_len && card->prod_name[name_len - 1] == ' ')
		card->prod_name[--name_len] = 0;
	card->month = u8(cid_bits(card, 15, 12));
	// Four bits only reach from 1997 to 2012; decode_ext_csd moves later cards on by 16 years once
	// the revision is known.
	card->year = u16(cid_bits(card, 11, 8) + 1997);
	return 0;
}

// Joins n bytes, least significant first, for the unaligned EXT_CSD fields: 00 10 00 gives 0x1000.
// More than four bytes would not fit the result.
u32 le_bytes(const u8 *p, unsigned n)
{
	u32 v = 0;
	for (unsigned i = n; i--;)
		v = (v << 8) | p[i];
	return v;
}

// Records a partition with its size in bytes. A zero size, or a table that is already full, is
// passed over silently. cfg is the access value for the low bits of PART_CONFIG.
void add_part(mmc_card_record *card, u64 size, u32 cfg, const char *name, bool ro, u32 area)
{
	if (card->nr_parts >= MMC_NUM_PHY_PARTITION || !size)
		return;
	mmc_part_record *p = &card->part[card->nr_parts++];
	p->size = size;
	p->part_cfg = cfg;
	(void)strscpy(p->name, name, sizeof(p->name));
	p->force_ro = ro;
	p->area_type = area;
}

/* The EXT_CSD fixups: HPI broken on two parts, revision-8 date codes of one maker. */
constexpr mmc_card_fixup ext_csd_row(u32 manfid, u16 oemid, u32 rev,
				     void (*cb)(mmc_card_record *, u32), u32 bits)
{
	return {nullptr,
		0,
		MMC_FIXUP_REV_MAX,
		manfid,
		oemid,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_MONTH,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_16,
		rev,
		nullptr,
		cb,
		bits};
}

// Bit 13 keeps decode_ext_csd from offering HPI, and bit 19 lets it correct the date on revision
// 8. The empty row ends the table.
constexpr mmc_card_fixup ext_csd_fixup_table[] = {
    ext_csd_row(0x90, 0x14a, 5, mmc_fixup_add_quirk, 1u << 13),
    ext_csd_row(0xfe, 0x14e, 6, mmc_fixup_add_quirk, 1u << 13),
    ext_csd_row(0x45, MMC_FIXUP_ANY_16, MMC_FIXUP_ANY_ID, mmc_fixup_add_quirk_mmc, 1u << 19),
    {},
};

void ext_csd_fixups(mmc_card_record *card)
{
	mmc_fixup_apply(card, ext_csd_fixup_table);
}

// Fills card->ext_csd step by step, reading fields only from the revision that defines them. Needs
// the CSD and CID decoded first, for the structure version, the date and the fixups. It runs once
// for a new record, so the year corrections are not applied twice.
int decode_ext_csd(mmc_card_record *card, const u8 *x)
{
	mmc_ext_csd_info *e = &card->ext_csd;
	mmc_host *host = card->host;
	e->raw_ext_csd_structure = x[194];
	if (card->csd_structure == 3 && x[194] > 2) {
		pr_err("%s: unrecognised EXT_CSD structure version %d\n", mmc_hostname(host),
		       x[194]);
		return -EINVAL;
	}
	e->rev = x[192];
	// Must stand after the revision is stored, as rows can ask for one, and before the HPI and
	// date steps that test the quirk bits.
	ext_csd_fixups(card);
	if (e->rev >= 2) {
		e->sectors = le_bytes(x + 212, 4);
		// 4194304 sectors are 2 GiB; above that, byte addresses no longer serve and the card is
		// addressed by sector.
		if (e->sectors > 4194304)
			card->state |= MMC_CARD_BLOCKADDR;
	}
	e->raw_strobe_support = x[184];
	e->raw_card_type = x[196];
	e->raw_s_a_timeout = x[217];
	e->raw_erase_timeout_mult = x[223];
	e->raw_hc_erase_grp_size = x[224];
	e->raw_boot_mult = x[226];
	if (e->rev >= 3) {
		e->part_config = x[179];
		// The card states this in units of 10 ms. The floor for it is applied further down.
		e->part_time_ms = 10u * x[199];
		// The timeout is kept in units of 100 ns, as a power of two. A value outside 1 to 23 is
		// ignored; emmc_sleep turns the result into milliseconds.
		if (x[217] >= 1 && x[217] <= 23)
			e->sa_timeout = 1u << x[217];
		e->erase_group_def = x[175];
		e->hc_erase_timeout_ms = 300u * x[223];
		// The register counts 512 KiB units and the field counts sectors: 1 gives 1024.
		e->hc_erase_size = u32(x[224]) << 10;
		e->rel_sectors = x[222];
		if (x[226] && !(host->caps2 & MMC_CAP2_BOOTPART_NOACC)) {
			// Boot partitions come in units of 128 KiB: a multiplier of 32 gives 32 << 17 = 4 MiB
			// each. Both are marked read-only to begin with.
			add_part(card, u64(x[226]) << 17, 1, "boot0", true, 2);
			add_part(card, u64(x[226]) << 17, 2, "boot1", true, 2);
		}
	}
	e->raw_hc_erase_gap_size = x[221];
	e->raw_sec_trim_mult = x[229];
	e->raw_sec_erase_mult = x[230];
	e->raw_trim_mult = x[232];
	e->raw_partition_support = x[160];
	e->raw_driver_strength = x[197];
	const u8 pwr[9] = {x[200], x[201], x[202], x[203], x[236], x[237], x[238], x[239], x[253]};
	memcpy(e->raw_pwr_cl, pwr, sizeof(pwr));
	if (e->rev >= 4) {
		e->partition_setting_completed = x[155] & 1;
		// A negative error value means that there is no usable enhanced area; it is replaced only
		// when the partition setting is complete.
		e->enhanced_area_offset = -EINVAL;
		e->enhanced_area_size = -EINVAL;
		if ((x[160] & 2) && (x[156] & 1)) {
			if (e->partition_setting_completed) {
				u64 off = le_bytes(x + 136, 4);
				// Sector-addressed cards state the start in sectors, others in bytes; the stored
				// offset is in bytes either way.
				if (card->state & MMC_CARD_BLOCKADDR)
					off <<= 9;
				e->enhanced_area_offset = s64(off);
				e->enhanced_area_size =
				    s32((le_bytes(x + 140, 3) * x[224] * x[221]) << 9);
			} else {
				pr_warn("%s: defines enhanced area without partition setting "
					"complete\n",
					mmc_hostname(host));
			}
		}
		if (x[160] & 1) {
			for (unsigned n = 0; n < 4; n++) {
				u32 units = le_bytes(x + 143 + 3 * n, 3);
				if (!units)
					continue;
				// Sizes do not count until the partition setting is completed, so the first one
				// found ends the loop with a single warning and no partition is added.
				if (!e->partition_setting_completed) {
					pr_warn("%s: has partition size defined without partition "
						"complete\n",
						mmc_hostname(host));
					break;
				}
				char name[8] = "gp0";
				name[2] = char('0' + n);
				// The size is units times both group factors, in 512 KiB steps: 2 * 1 * 8 gives 16
				// << 19 = 8 MiB. Access values 4 to 7 stand for gp0 to gp3.
				add_part(card, (u64(units) * x[224] * x[221]) << 19, 4 + n, name,
					 false, 4);
			}
		}
		e->sec_feature_support = x[231];
		card->sec_feature_support = x[231];
		e->trim_timeout_ms = 300u * x[232];
		e->boot_ro_lock = x[173];
		e->boot_ro_lockable = true;
	}
	if (e->rev >= 5) {
		// Revision 5 came after the years 1997 to 2009, so the four-bit date has wrapped: 1997
		// becomes 2013, while 2010 to 2012 stay. The range is then 2010 to 2025.
		if (card->year < 2010)
			card->year = u16(card->year + 16);
		if (x[502] & 1) {
			e->bkops = true;
			e->man_bkops_en = x[163] & 1;
			e->auto_bkops_en = x[163] & 2;
		}
		if (!(card->quirks & (1u << 13)) && (x[503] & 1)) {
			e->hpi = true;
			// Bit 1 chooses the command that carries the interrupt: 12 when set, otherwise 13.
			e->hpi_cmd = (x[503] & 2) ? 12 : 13;
			e->out_of_int_time_ms = 10u * x[198];
		}
		e->rel_param = x[166];
		e->rst_n_function = x[162];
		e->raw_rpmb_size_mult = x[168];
		// RPMB transfers need their block count set in advance, so the partition is offered only
		// on a host with CMD23.
		if (x[168] && (host->caps & MMC_CAP_CMD23))
			add_part(card, u64(x[168]) << 17, 3, "rpmb", false, 8);
	}
	e->raw_erased_mem_count = x[181];
	card->erased_byte = x[181] != 0;
	// Defaults for cards below revision 6, which do not state these values.
	e->generic_cmd6_time_ms = 500;
	e->data_sector_size = 512;
	if (e->rev >= 6) {
		e->feature_support |= 1;
		e->generic_cmd6_time_ms = 10u * x[248];
		e->power_off_longtime_ms = 10u * x[247];
		e->cache_size = le_bytes(x + 249, 4);
		e->data_sector_size = x[61] == 1 ? 4096 : 512;
		e->data_tag_unit_size =
		    (x[499] & 1) && x[498] <= 8 ? e->data_sector_size << x[498] : 0;
	}
	// A missing switch time falls back to the generic one, and 300 ms is the least in any case: a
	// stated 50 ms becomes 300, while an old card without a value gets 500.
	if (!e->part_time_ms)
		e->part_time_ms = e->generic_cmd6_time_ms;
	if (e->part_time_ms < 300)
		e->part_time_ms = 300;
	if (e->rev >= 7) {
		memcpy(e->fwrev, x + 254, 8);
		e->ffu_capable = (x[493] & 1) && !(x[169] & 1);
		e->pre_eol_info = x[267];
		e->device_life_time_est_typ_a = x[268];
		e->device_life_time_est_typ_b = x[269];
	}
	if (e->rev >= 8) {
		e->cmdq_support = x[308] & 1;
		// The field holds the depth less one, so 31 means 32 entries. A depth of 2 or less is
		// treated as no queue at all.
		e->cmdq_depth = (x[307] & 0x1f) + 1;
		if (e->cmdq_depth <= 2) {
			e->cmdq_support = false;
			e->cmdq_depth = 0;
		}
		if (e->rev == 8 && (card->quirks & (1u << 19)) && card->year >= 2010 &&
		    card->year <= 2012)
			card->year = u16(card->year + 16);
	}
	// By now the year lies between 2010 and 2025. For these later revisions 2010 to 2022 means
	// another wrap, so 2010 becomes 2026; 2023 to 2025 are kept.
	if (e->rev > 8 && card->year <= 2022)
		card->year = u16(card->year + 16);
	/* The erase fields the command layer reads. */
	card->generic_cmd6_time_ms = e->generic_cmd6_time_ms;
	card->hc_erase_timeout_ms = e->hc_erase_timeout_ms;
	card->trim_timeout_ms = e->trim_timeout_ms;
	return 0;
}

/* Reads and decodes the EXT_CSD (spec versions above 3 only). */
int read_and_decode_ext_csd(mmc_card_record *card)
{
	if (card->csd_mmca_vsn <= 3)
		return 0;
	u8 *x = nullptr;
	int err = read_ext_csd(card, &x);
	// With these errors a card can still run on its CSD values alone. The exception is a CSD
	// capacity at its maximum, where the real size may be larger and only the EXT_CSD would tell
	// it. Other errors end the initialisation.
	if (err == -EINVAL || err == -ENOSYS || err == -EFAULT) {
		if (card->capacity == 4096ull * 512) {
			pr_err("%s: unable to read EXT_CSD on a possible high capacity card. Card "
			       "will be ignored.\n",
			       mmc_hostname(card->host));
			return err;
		}
		pr_warn("%s: unable to read EXT_CSD, performance might suffer\n",
			mmc_hostname(card->host));
		return 0;
	}
	if (err)
		return err;
	err = decode_ext_csd(card, x);
	if (err) {
		kfree(x);
		return err;
	}
	// The record takes over the new buffer, so the one it held before is freed first.
	kfree(card->ext_csd_raw);
	card->ext_csd_raw = x;
	return 0;
}

extern const device_type emmc_card_type;
extern const mmc_bus_operations emmc_bus_ops;

// With old null, a record is created and stored in host->card only at the very end, so a failure
// never leaves a half-built card there. With a record given, the CID must match, else -ENOENT; its
// decoded registers are kept, and the settings the card lost with its power are sent again.
int emmc_init(mmc_host *host, u32 ocr, mmc_card_record *old)
{
	WARN_ON(!host->claimed);
	// Identification runs on an open-drain command line; push-pull follows once the card has its
	// address.
	if (!mmc_host_is_spi(host))
		mmc_bus_set_mode(host, MMC_BUSMODE_OPENDRAIN);
	(void)mmc_cmd_go_idle(host);
	u32 rocr = 0;
	// The sector bit announces that the host can use sector addresses. The card's reply carries
	// its own answer, which sets MMC_CARD_BLOCKADDR below.
	TRY(op_cond(host, ocr | OCR_SECTOR_MODE, &rocr));
	if (mmc_host_is_spi(host))
		TRY(mmc_cmd_spi_crc(host, mmc_core_use_spi_crc));
	u32 cid[4];
	TRY(mmc_simple_cmd(host, MMC_ALL_SEND_CID, 0, MMC_RSP_R2 | MMC_CMD_BCR, cid));
	mmc_card_record *card = old;
	if (old) {
		if (memcmp(cid, old->raw_cid, sizeof(cid)))
			return -ENOENT;
	} else {
		card = mmc_card_create(host, &emmc_card_type);
		if (is_error_ptr(card))
			return int(ptr_error(card));
		card->ocr = ocr;
		memcpy(card->raw_cid, cid, sizeof(cid));
		card->type = MMC_TYPE_MMC;
		card->rca = EMMC_RCA;
	}
	int err = 0;
	// Drops the reference only for a record created in this call; one passed in belongs to the
	// caller and survives the failure. The returns above come before any record exists.
	auto fail = [&](int e) {
		if (!old)
			put_device(&card->dev);
		return e;
	};
	if (host->ops->init_card)
		host->ops->init_card(host, card);
	if (!mmc_host_is_spi(host)) {
		err = mmc_simple_cmd(host, MMC_SET_RELATIVE_ADDR, card->rca << 16,
				     MMC_RSP_R1 | MMC_CMD_AC, nullptr);
		if (err)
			return fail(err);
		mmc_bus_set_mode(host, MMC_BUSMODE_PUSHPULL);
	}
	// The CSD can only be asked for while the card is in stand-by, so this must come before the
	// selection below.
	if (!old) {
		u32 csd[4];
		err = mmc_simple_cmd(host, MMC_SEND_CSD, card->rca << 16, MMC_RSP_R2 | MMC_CMD_AC,
				     csd);
		if (err)
			return fail(err);
		memcpy(card->raw_csd, csd, sizeof(csd));
		err = decode_csd(card);
		if (!err)
			err = decode_cid(card);
		if (err)
			return fail(err);
	}
	if (card->dsr_imp && host->dsr_req)
		(void)mmc_simple_cmd(host, MMC_SET_DSR, (host->dsr << 16) | 0xffff,
				     MMC_RSP_NONE | MMC_CMD_BC, nullptr);
	// Only a selected card accepts the EXT_CSD read and the switch commands that follow. SPI uses
	// the chip select instead.
	if (!mmc_host_is_spi(host)) {
		err = mmc_simple_cmd(host, MMC_SELECT_CARD, card->rca << 16,
				     MMC_RSP_R1 | MMC_CMD_AC, nullptr);
		if (err)
			return fail(err);
	}
	if (!old) {
		err = read_and_decode_ext_csd(card);
		if (err)
			return fail(err);
		if (rocr & OCR_SECTOR_MODE)
			card->state |= MMC_CARD_BLOCKADDR;
		card->erase_size = card->ext_csd.erase_group_def ? card->ext_csd.hc_erase_size
								 : card->csd_erase_size;
		mmc_erase_geometry_init(card);
	}
	mmc_emmc_available_types(card);
	mmc_ext_csd_info *e = &card->ext_csd;
	if (e->rev >= 3) {
		// The card forgets this setting when it loses power, so it is sent on each initialisation.
		// If the switch ends in -EBADMSG the erase size stays as it was, and the enhanced area,
		// measured in high-capacity groups, is marked as absent.
		err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_ERASE_GROUP_DEF, 1,
				     e->generic_cmd6_time_ms);
		if (err == -EBADMSG) {
			e->enhanced_area_offset = -EINVAL;
			e->enhanced_area_size = -EINVAL;
		} else if (err) {
			return fail(err);
		} else {
			e->erase_group_def = 1;
			card->erase_group_def = true;
			card->erase_size = e->hc_erase_size;
			mmc_erase_geometry_init(card);
		}
	}
	card->wp_grp_size = e->erase_group_def ? e->raw_hc_erase_gap_size * e->hc_erase_size
					       : (card->wp_grp_size + 1) * card->csd_erase_size;
	if (e->part_config & 7) {
		// The low three bits choose the partition being accessed. Clearing them returns to the
		// user area and keeps the boot settings: 0x4b becomes 0x48.
		u8 cfg = e->part_config & ~7u;
		err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_PART_CONFIG, cfg,
				     e->part_time_ms);
		if (err && err != -EBADMSG)
			return fail(err);
		if (!err)
			e->part_config = cfg;
	}
	if (e->rev >= 6) {
		err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_OFF_NOTIFICATION,
				     1, e->generic_cmd6_time_ms);
		if (err && err != -EBADMSG)
			return fail(err);
		// Records that the card expects to be told before its supply goes; emmc_power_down sends
		// the notification only while this is set.
		if (!err)
			e->power_off_notification = 1;
	}
	// Discard is preferred, then trim, then a plain erase, which works on whole erase groups.
	card->erase_arg = (e->feature_support & 1)   ? MMC_DISCARD_ARG
			  : mmc_card_trimmable(card) ? MMC_TRIM_ARG
						     : MMC_ERASE_ARG;
	err = mmc_emmc_select_timing(card);
	if (!err)
		err = mmc_emmc_timing_finish(card);
	if (err)
		return fail(err);
	mmc_emmc_select_power_class(card);
	if (e->hpi) {
		err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HPI_MGMT, 1,
				     e->generic_cmd6_time_ms);
		if (err == -EBADMSG)
			pr_warn("%s: Enabling HPI failed\n", mmc_hostname(host));
		else if (err)
			return fail(err);
		else
			e->hpi_en = true;
	}
	if (e->cache_size) {
		// Turning the cache on gets at least 1600 ms, even when the generic switch time is
		// shorter, such as the default 500.
		u32 t = e->generic_cmd6_time_ms > 1600 ? e->generic_cmd6_time_ms : 1600;
		err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_CACHE_CTRL, 1, t);
		if (err == -EBADMSG)
			pr_warn("%s: Cache is supported, but failed to turn on (%d)\n",
				mmc_hostname(host), err);
		else if (err)
			return fail(err);
		else
			e->cache_ctrl = 1;
	}
	/* The card's command queue, on a host whose engine can drive it. */
	e->cmdq_en = false;
	if (e->cmdq_support && (host->caps2 & MMC_CAP2_CQE)) {
		err = mmc_cmdq_on(card);
		// Clearing support in the record means later initialisations of the same card do not try
		// the queue again.
		if (err == -EBADMSG) {
			pr_err("%s: Enabling CMDQ failed\n", mmc_hostname(host));
			e->cmdq_support = false;
			e->cmdq_depth = 0;
		} else if (err) {
			return fail(err);
		}
	}
	card->reenable_cmdq = e->cmdq_en;
	/* The engine, or without the card's queue the host software queue. */
	if (host->cqe_ops && !host->cqe_enabled && !host->cqe_ops->cqe_enable(host, card)) {
		// Reached only when cqe_enable returned 0. Any other result is not an error: the flags
		// stay as they were and initialisation goes on.
		host->cqe_enabled = true;
		if (e->cmdq_en) {
			pr_info("%s: Command Queue Engine enabled\n", mmc_hostname(host));
		} else {
			host->hsq_enabled = true;
			pr_info("%s: Host Software Queue enabled\n", mmc_hostname(host));
		}
	}
	if ((host->caps2 & MMC_CAP2_AVOID_3_3V) &&
	    host->ios.signal_voltage == MMC_SIGNAL_VOLTAGE_330) {
		pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
		return fail(-EINVAL);
	}
	if (!old)
		host->card = card;
	return 0;
}

bool emmc_cache_enabled(mmc_host *host)
{
	mmc_card_record *card = host->card;
	return card && card->ext_csd.cache_size && (card->ext_csd.cache_ctrl & 1);
}

// Does nothing when the cache is off or, with quirk bit 16, when nothing has been written since
// the last flush. written_flag is cleared only on success, so a failed flush is tried again next
// time.
int emmc_cache_flush(mmc_host *host)
{
	mmc_card_record *card = host->card;
	if ((card->quirks & (1u << 16)) && !card->written_flag)
		return 0;
	if (!emmc_cache_enabled(host))
		return 0;
	int err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_FLUSH_CACHE, 1, 30000);
	if (err)
		pr_err("%s: cache flush error %d\n", mmc_hostname(host), err);
	else
		card->written_flag = false;
	return err;
}

int emmc_hw_reset(mmc_host *host)
{
	mmc_card_record *card = host->card;
	(void)emmc_cache_flush(host);
	// The reset line works only if the card has it enabled, which is the value 1 in the low two
	// bits; with 0 or 2 the card is power cycled instead. Either way it forgets its state and
	// emmc_init must follow.
	if ((host->caps & MMC_CAP_HW_RESET) && host->ops->card_hw_reset &&
	    (card->ext_csd.rst_n_function & 3) == 1) {
		mmc_bus_set_clock(host, host->f_init);
		host->ops->card_hw_reset(host);
		mmc_bus_reset_settings(host);
	} else {
		mmc_bus_power_cycle(host, card->ocr);
	}
	return emmc_init(host, card->ocr, card);
}

/* Why the card is powered down. */
enum power_down_kind { EMMC_PD_SUSPEND, EMMC_PD_SHUTDOWN, EMMC_PD_UNDERVOLTAGE, EMMC_PD_UNBIND };

int card_busy_test(void *data, bool *busy)
{
	auto *host = static_cast<mmc_host *>(data);
	*busy = host->ops->card_busy(host);
	return 0;
}

/* CMD5 after deselection: the card sleeps until it is woken or loses its supply. */
int emmc_sleep(mmc_host *host)
{
	mmc_card_record *card = host->card;
	// No retuning may start while the card is deselected or asleep, since it could not answer the
	// tuning commands.
	mmc_retuning_hold(host);
	int err = mmc_cmd_deselect_all(host);
	if (!err) {
		mmc_cmd cmd = {};
		cmd.opcode = MMC_SLEEP_AWAKE;
		// Bit 15 asks for sleep rather than waking; with address 1 the argument is 0x18000.
		cmd.arg = card->rca << 16 | 1u << 15;
		// Rounds units of 100 ns up to milliseconds: a timeout of 131072 (13.1 ms) gives 14.
		u32 ms = (card->ext_csd.sa_timeout + 9999) / 10000;
		bool r1b = mmc_cmd_busy_prepare(host, &cmd, ms);
		err = mmc_cmd_run(host, &cmd, 0);
		// A sleeping card does not answer status commands. Unless the host has already waited out
		// the busy signal, the busy line is polled, or the full time is waited where the host
		// cannot read it.
		if (!err && !(r1b && (host->caps & MMC_CAP_WAIT_WHILE_BUSY))) {
			if (host->ops->card_busy)
				err = __mmc_poll_for_busy(host, 0, ms, card_busy_test, host);
			else
				mmc_wait_ms(ms);
		}
	}
	mmc_retuning_release(host);
	return err;
}

/* The cache flushed, then a power-off notification, sleep or deselection, then no supply. */
int emmc_power_down(mmc_host *host, power_down_kind kind)
{
	mmc_card_record *card = host->card;
	mmc_host_claim(host);
	// Makes a second call harmless, for instance a system suspend after a runtime suspend.
	if (card->state & MMC_CARD_SUSPENDED) {
		mmc_host_release(host);
		return 0;
	}
	int err = 0;
	if (kind != EMMC_PD_UNDERVOLTAGE)
		err = emmc_cache_flush(host);
	// A failed flush stops here with the supply still on, so cached data is not lost.
	if (err) {
		mmc_host_release(host);
		return err;
	}
	// The notification promises that the supply really goes off, so it is used only at shutdown or
	// where the host can cut the power fully. In other cases the card is put to sleep or
	// deselected.
	bool notify =
	    card->ext_csd.power_off_notification &&
	    ((host->caps2 & MMC_CAP2_FULL_PWR_CYCLE) ||
	     ((host->caps2 & MMC_CAP2_FULL_PWR_CYCLE_IN_SUSPEND) && kind == EMMC_PD_SUSPEND) ||
	     kind == EMMC_PD_SHUTDOWN);
	if (notify) {
		bool longer = kind == EMMC_PD_SHUTDOWN;
		u32 ms = longer ? card->ext_csd.power_off_longtime_ms
				: card->ext_csd.generic_cmd6_time_ms;
		err =
		    mmc_cmd_switch_ex(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_OFF_NOTIFICATION,
				      longer ? 3 : 2, ms, 0, false, false, 3);
		if (err)
			pr_err("%s: Power Off Notification timed out, %u\n", mmc_hostname(host),
			       ms);
		// Cleared even after a failure; the next emmc_init sets it again.
		card->ext_csd.power_off_notification = 0;
	} else if (card->ext_csd.rev >= 3) {
		err = emmc_sleep(host);
	} else if (!mmc_host_is_spi(host)) {
		err = mmc_cmd_deselect_all(host);
	}
	// The supply is cut only after the card has accepted the step before. The flag goes with it,
	// so emmc_power_back knows that there is work to do.
	if (!err) {
		mmc_bus_power_off(host);
		card->state |= MMC_CARD_SUSPENDED;
	}
	mmc_host_release(host);
	return err;
}

/* Supply back and the same card initialised again. */
int emmc_power_back(mmc_host *host)
{
	mmc_card_record *card = host->card;
	mmc_host_claim(host);
	int err = 0;
	if (card->state & MMC_CARD_SUSPENDED) {
		mmc_bus_power_up(host, card->ocr);
		err = emmc_init(host, card->ocr, card);
		// After a failure the flag stays, so a later call powers up and initialises again.
		if (!err)
			card->state &= ~MMC_CARD_SUSPENDED;
	}
	mmc_host_release(host);
	return err;
}

int emmc_suspend(mmc_host *host)
{
	int err = emmc_power_down(host, EMMC_PD_SUSPEND);
	if (!err) {
		// Runtime power management must be off before the status can be set by hand. Marked as
		// suspended, the card gets a real runtime resume on its next use after emmc_resume enables
		// it again.
		pm_runtime_disable_with_check(&host->card->dev, false);
		pm_rt_set_suspended(&host->card->dev);
	}
	return err;
}

/* Woken lazily: by the next runtime resume, which the next claim of the card brings. */
int emmc_resume(mmc_host *host)
{
	pm_runtime_enable(&host->card->dev);
	return 0;
}

int emmc_runtime_suspend(mmc_host *host)
{
	// Without aggressive power management the card stays powered and unmarked, and the matching
	// runtime resume finds nothing to do.
	if (!(host->caps & MMC_CAP_AGGRESSIVE_PM))
		return 0;
	int err = emmc_power_down(host, EMMC_PD_SUSPEND);
	if (err)
		pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
	return err;
}

int emmc_runtime_resume(mmc_host *host)
{
	int err = emmc_power_back(host);
	if (err && err != -ENOMEDIUM)
		pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
	// The error is only logged and success is returned; MMC_CARD_SUSPENDED stays set when the
	// initialisation failed.
	return 0;
}

/* Shutdown: a sleeping card that can take a notification is woken to get the long one. */
int emmc_shutdown(mmc_host *host)
{
	mmc_card_record *card = host->card;
	if (!card || mmc_card_removed(card))
		return 0;
	// A set notification flag on a suspended card means that it was put to sleep without being
	// notified. It is powered up first because emmc_power_down returns at once for a suspended
	// card.
	if (card->ext_csd.power_off_notification &&
	    !(host->caps2 & (MMC_CAP2_FULL_PWR_CYCLE | MMC_CAP2_FULL_PWR_CYCLE_IN_SUSPEND)))
		TRY(emmc_power_back(host));
	return emmc_power_down(host, EMMC_PD_SHUTDOWN);
}

/* Emergency stop on a failing supply: powered down without a cache flush, then gone. */
int emmc_undervoltage(mmc_host *host)
{
	int err = emmc_power_down(host, EMMC_PD_UNDERVOLTAGE);
	if (err)
		pr_err("%s: undervoltage suspend failed: %pe\n", mmc_hostname(host),
		       error_ptr(err));
	// Marked as removed whether or not the power-down worked, so emmc_shutdown will not touch it
	// again.
	host->card->state |= MMC_CARD_REMOVED;
	return err;
}

constexpr mmc_bus_operations emmc_bus_ops_table = {
    .remove = mmc_card_remove_withdraw,
    .detect = mmc_card_detect_gone,
    .pre_suspend = nullptr,
    .suspend = emmc_suspend,
    .resume = emmc_resume,
    .runtime_suspend = emmc_runtime_suspend,
    .runtime_resume = emmc_runtime_resume,
    .alive = mmc_card_alive_status,
    .shutdown = emmc_shutdown,
    .hw_reset = emmc_hw_reset,
    .sw_reset = nullptr,
    .cache_enabled = emmc_cache_enabled,
    .flush_cache = emmc_cache_flush,
    .handle_undervoltage = emmc_undervoltage,
};
const mmc_bus_operations emmc_bus_ops = emmc_bus_ops_table;

/* Attributes. */

#define EMMC_ATTR(name, fmt, ...)                                       \
	ssize_t name##_show(device *dev, device_attr_file *, char *buf) \
	{                                                               \
		const mmc_card_record *card = card_of(dev);             \
		return sysfs_emit(buf, fmt, __VA_ARGS__);               \
	}                                                               \
	constinit device_attr_file name##_attr = {{#name, 0444}, name##_show, nullptr};

// Sizes are held in sectors and shown in bytes: 1024 sectors read as 524288.
EMMC_ATTR(erase_size, "%u\n", card->erase_size << 9)
EMMC_ATTR(preferred_erase_size, "%u\n", card->pref_erase << 9)
EMMC_ATTR(wp_grp_size, "%u\n", card->wp_grp_size << 9)
EMMC_ATTR(ffu_capable, "%d\n", int(card->ext_csd.ffu_capable))
EMMC_ATTR(prv, "0x%x\n", unsigned(card->prv))
EMMC_ATTR(rev, "0x%x\n", unsigned(card->ext_csd.rev))
EMMC_ATTR(pre_eol_info, "0x%02x\n", unsigned(card->ext_csd.pre_eol_info))
EMMC_ATTR(life_time, "0x%02x 0x%02x\n", unsigned(card->ext_csd.device_life_time_est_typ_a),
	  unsigned(card->ext_csd.device_life_time_est_typ_b))
EMMC_ATTR(enhanced_area_offset, "%llu\n",
	  static_cast<unsigned long long>(card->ext_csd.enhanced_area_offset))
EMMC_ATTR(enhanced_area_size, "%u\n", unsigned(card->ext_csd.enhanced_area_size))
EMMC_ATTR(raw_rpmb_size_mult, "%#x\n", unsigned(card->ext_csd.raw_rpmb_size_mult))
EMMC_ATTR(enhanced_rpmb_supported, "%#x\n", unsigned((card->ext_csd.rel_param >> 4) & 1))
EMMC_ATTR(rel_sectors, "%#x\n", unsigned(card->ext_csd.rel_sectors))
EMMC_ATTR(cmdq_en, "%d\n", int(card->ext_csd.cmdq_en))

ssize_t fwrev_show(device *dev, device_attr_file *, char *buf)
{
	const mmc_card_record *card = card_of(dev);
	// From revision 7 the firmware version is the eight EXT_CSD bytes; older cards show the value
	// kept from the CID.
	if (card->ext_csd.rev < 7)
		return sysfs_emit(buf, "0x%x\n", unsigned(card->fwrev));
	const u8 *f = card->ext_csd.fwrev;
	return sysfs_emit(buf, "0x%02x%02x%02x%02x%02x%02x%02x%02x\n", f[0], f[1], f[2], f[3], f[4],
			  f[5], f[6], f[7]);
}
constinit device_attr_file fwrev_attr = {{"fwrev", 0444}, fwrev_show, nullptr};

constinit sysfs_attribute *emmc_attrs[] = {&mmc_cid_attr.attr,
					   &mmc_csd_attr.attr,
					   &mmc_date_attr.attr,
					   &erase_size_attr.attr,
					   &preferred_erase_size_attr.attr,
					   &wp_grp_size_attr.attr,
					   &fwrev_attr.attr,
					   &ffu_capable_attr.attr,
					   &mmc_hwrev_attr.attr,
					   &mmc_manfid_attr.attr,
					   &mmc_name_attr.attr,
					   &mmc_oemid_attr.attr,
					   &prv_attr.attr,
					   &rev_attr.attr,
					   &pre_eol_info_attr.attr,
					   &life_time_attr.attr,
					   &mmc_serial_attr.attr,
					   &enhanced_area_offset_attr.attr,
					   &enhanced_area_size_attr.attr,
					   &raw_rpmb_size_mult_attr.attr,
					   &enhanced_rpmb_supported_attr.attr,
					   &rel_sectors_attr.attr,
					   &mmc_dsr_attr.attr,
					   &cmdq_en_attr.attr,
					   nullptr};
constinit const sysfs_attribute_group emmc_attr_group = {.attrs = emmc_attrs};
constinit const sysfs_attribute_group *const emmc_groups[] = {&emmc_attr_group, nullptr};
const device_type emmc_card_type = {.name = nullptr, .groups = emmc_groups};

} // namespace

// Reads the register afresh instead of using the copy in the record, so changed values show. On
// success the caller must free the buffer. Cards of version 3 or below have no EXT_CSD and give
// -EOPNOTSUPP.
extern "C" int mmc_cmd_read_ext_csd(mmc_card_record *card, u8 **out)
{
	if (!card || !out)
		return -EINVAL;
	if (card->csd_mmca_vsn <= 3)
		return -EOPNOTSUPP;
	return read_ext_csd(card, out);
}

extern "C" int mmc_emmc_attach(mmc_host *host)
{
	WARN_ON(!host->claimed);
	if (!mmc_host_is_spi(host))
		mmc_bus_set_mode(host, MMC_BUSMODE_OPENDRAIN);
	u32 ocr = 0;
	// Asks for the voltages first; if no MMC card answers, the return comes before any bus
	// operations are attached.
	TRY(op_cond(host, 0, &ocr));
	mmc_bus_ops_attach(host, &emmc_bus_ops);
	if (host->ocr_avail_mmc)
		host->ocr_avail = host->ocr_avail_mmc;
	int err;
	// Zero means that host and card share no voltage, so the card cannot be used.
	u32 rocr = mmc_ocr_choose(host, ocr);
	if (!rocr) {
		err = -EINVAL;
		goto fail;
	}
	err = emmc_init(host, rocr, nullptr);
	if (err)
		goto fail;
	// Published without the claim, so that a driver binding to the new card can claim the host
	// itself; the caller gets the claim back afterwards.
	mmc_host_release(host);
	err = mmc_card_publish(host->card);
	mmc_host_claim(host);
	if (err) {
		mmc_card_withdraw(host->card);
		host->card = nullptr;
		goto fail;
	}
	return 0;
fail:
	mmc_bus_ops_detach(host);
	pr_err("%s: error %d whilst initialising MMC card\n", mmc_hostname(host), err);
	return err;
}
