/*
 * Parameter pages of raw NAND chips: the self-describing pages that READ
 * PARAMETER PAGE returns in three copies, each guarded by a CRC-16. They
 * give the geometry, the ECC requirement, the optional commands and the
 * timing data of the chip when its ID bytes alone do not.
 */
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr u32 ONFI_PAGE = 256, JEDEC_PAGE = 512, COPIES = 3;

u16 le16(const u8 *p)
{
	return u16(p[0] | p[1] << 8);
}

u32 le32(const u8 *p)
{
	return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

u32 pow2_floor(u32 v)
{
	return v ? 1u << (31 - __builtin_clz(v)) : 0;
}

/* A copy is whole when the CRC of all but its last two bytes equals them. */
bool copy_valid(const u8 *p, u32 len)
{
	return nand_param_crc16(p, len - 2) == le16(p + len - 2);
}

/* Copy n of a parameter page whose first copy READ PARAMETER PAGE began. */
int read_copy(raw_nand_chip *chip, u8 addr, u32 n, u8 *buf, u32 len)
{
	if (n == 0)
		return raw_nand_read_param_page_op(chip, addr, buf, len);
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	if (cb && cb->exec_op && !(chip->host_controller->supported_ops & ctl_op_data_only_read))
		return raw_nand_change_read_column_op(chip, n * len, buf, len, true);
	return raw_nand_read_data_op(chip, buf, len, true, false);
}

/* Reads copies until one is whole: its index, COPIES when none, or a read error. */
int first_valid_copy(raw_nand_chip *chip, u8 addr, u8 *buf, u32 len)
{
	for (u32 n = 0; n < COPIES; n++) {
		int err = read_copy(chip, addr, n, buf + n * len, len);
		if (err)
			return err;
		if (copy_valid(buf + n * len, len))
			return int(n);
	}
	return int(COPIES);
}

/* A text field of the page: last byte 0, control bytes '?', blanks trimmed. */
void sanitize(char *s, u32 len)
{
	s[len - 1] = 0;
	for (u32 i = 0; i < len - 1; i++)
		if (s[i] && u8(s[i]) < 0x20)
			s[i] = '?';
	u32 end = u32(strlen(s));
	while (end && s[end - 1] == ' ')
		s[--end] = 0;
	u32 start = 0;
	while (s[start] == ' ')
		start++;
	memmove(s, s + start, end - start + 1);
}

/*
 * Geometry common to both page kinds, the plane address bits at the byte
 * `planes`; false when a count that others divide by is 0, or the planes
 * are past counting.
 */
struct page_geometry {
	u32 page, pages_per_block, oob, luns, blocks, max_bad, bits, plane_bits;
};

bool take_geometry(const u8 *p, u32 planes, page_geometry *g)
{
	g->page = le32(p + 80);
	g->pages_per_block = pow2_floor(le32(p + 92));
	g->oob = le16(p + 84);
	g->luns = p[100];
	g->blocks = pow2_floor(le32(p + 96));
	g->max_bad = le32(p + 96);
	g->bits = p[102];
	g->plane_bits = p[planes];
	/* The sizes made of these fit their records: the erase block 32 bits, a target 64. */
	u64 erase = u64(g->page) * g->pages_per_block, target;
	return g->page && g->pages_per_block && g->blocks && g->luns && g->plane_bits < 32 &&
	       erase <= U32_MAX &&
	       !__builtin_mul_overflow(erase * g->blocks, u64(g->luns), &target);
}

void fill_geometry(raw_nand_chip *chip, const page_geometry &pg)
{
	nand_geometry *g = &chip->base.geometry;
	g->page_size = pg.page;
	g->pages_per_block = pg.pages_per_block;
	g->oob_size = pg.oob;
	g->luns_per_target = pg.luns;
	g->blocks_per_lun = pg.blocks;
	g->max_bad_per_lun = pg.max_bad;
	g->bits_per_cell = pg.bits;
	g->planes_per_lun = 1u << pg.plane_bits;
}

int take_model(raw_nand_chip *chip, u8 *p)
{
	sanitize(reinterpret_cast<char *>(p + 32), 12);
	sanitize(reinterpret_cast<char *>(p + 44), 20);
	char *model = kstrdup(reinterpret_cast<const char *>(p + 44), GFP_KERNEL);
	if (!model)
		return -ENOMEM;
	kfree(chip->model_name);
	chip->model_name = model;
	return 0;
}

/* The ECC requirement from the extended page that follows the copies. */
bool read_extended_page(raw_nand_chip *chip, const u8 *p)
{
	u32 len = u32(le16(p + 12)) * 16;
	if (len < 32)
		return false;
	u8 *ext = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!ext)
		return false;
	bool ok = false;
	if (!raw_nand_change_read_column_op(chip, u32(p[14]) * ONFI_PAGE, ext, len, true) &&
	    nand_param_crc16(ext + 2, len - 2) == le16(ext) && !memcmp(ext + 2, "EPPS", 4)) {
		u32 at = 32;
		for (u32 i = 0; i < 8; i++) {
			u8 type = ext[16 + 2 * i];
			u32 slen = u32(ext[17 + 2 * i]) * 16;
			if (slen > len - at)
				break;
			if (type == 2) {
				if (slen && ext[at + 1] && ext[at + 1] < 32) {
					chip->base.chip_requirement.strength = ext[at];
					chip->base.chip_requirement.step_size = 1u << ext[at + 1];
					ok = true;
				}
				break;
			}
			at += slen;
		}
	}
	kfree(ext);
	return ok;
}

void allow_feature(u32 *map, u8 addr)
{
	map[addr >> 5] |= 1u << (addr & 31);
}

} // namespace

extern "C" {

/* CRC-16 of parameter pages: polynomial 0x8005 from 0x4f4e, most significant bit first. */
u16 nand_param_crc16(const u8 *buf, u32 len)
{
	u16 crc = 0x4f4e;
	for (u32 i = 0; i < len; i++) {
		crc = u16(crc ^ (u16(buf[i]) << 8));
		for (unsigned b = 0; b < 8; b++)
			crc = u16(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
	}
	return crc;
}

int raw_nand_onfi_detect(raw_nand_chip *chip)
{
	u8 id[4];
	if (raw_nand_read_id_op(chip, 0x20, id, 4) || memcmp(id, "ONFI", 4))
		return 0;
	u8 *buf = static_cast<u8 *>(kzalloc(ONFI_PAGE * COPIES, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int ret = 0;
	int n = first_valid_copy(chip, 0, buf, ONFI_PAGE);
	u8 *p = buf + u32(n) * ONFI_PAGE;
	if (n < 0)
		goto out;
	if (n == int(COPIES)) {
		pr_info("Could not find a valid ONFI parameter page, trying bit-wise majority to "
			"recover it\n");
		for (u32 i = 0; i < ONFI_PAGE; i++) {
			u8 a = buf[i], b = buf[ONFI_PAGE + i], c = buf[2 * ONFI_PAGE + i];
			buf[i] = u8((a & b) | (a & c) | (b & c));
		}
		p = buf;
		if (!copy_valid(p, ONFI_PAGE)) {
			pr_err("ONFI parameter recovery failed, aborting\n");
			goto out;
		}
	}
	if (chip->maker && chip->maker->callbacks && chip->maker->callbacks->maker_onfi_fixup)
		chip->maker->callbacks->maker_onfi_fixup(chip, p);
	{
		u16 rev = le16(p + 4), features = le16(p + 6), opt = le16(p + 8);
		u16 version = rev & (1 << 5)   ? 23
			      : rev & (1 << 4) ? 22
			      : rev & (1 << 3) ? 21
			      : rev & (1 << 2) ? 20
			      : rev & (1 << 1) ? 10
					       : 0;
		if (!version) {
			pr_info("unsupported ONFI version: %d\n", rev);
			goto out;
		}
		page_geometry pg;
		/* A page claiming no pages, blocks or LUNs describes no chip. */
		if (!take_geometry(p, 113, &pg))
			goto out;
		onfi_summary *sum = static_cast<onfi_summary *>(kzalloc(sizeof(*sum), GFP_KERNEL));
		if (!sum || take_model(chip, p)) {
			kfree(sum);
			ret = -ENOMEM;
			goto out;
		}
		fill_geometry(chip, pg);
		if (features & 1)
			chip->chip_options |= chip_opt_bus_16bit;
		if (p[112] != 0xff) {
			chip->base.chip_requirement.strength = p[112];
			chip->base.chip_requirement.step_size = 512;
		} else if (version >= 21 && (features & (1 << 7))) {
			if (!read_extended_page(chip, p))
				pr_warn("Failed to detect ONFI extended param page\n");
		} else {
			pr_warn("Could not retrieve ONFI ECC requirements\n");
		}
		if (opt & (1 << 2)) {
			chip->has_feature_commands = true;
			allow_feature(chip->settable_features, 1);
			allow_feature(chip->readable_features, 1);
		}
		if (opt & (1 << 1))
			chip->has_read_cache = true;
		sum->version = version;
		sum->tPROG = le16(p + 133);
		sum->tBERS = le16(p + 135);
		sum->tR = le16(p + 137);
		sum->tCCS = le16(p + 139);
		sum->sdr_modes = le16(p + 129);
		if (features & (1 << 5))
			sum->nvddr_modes = p[141];
		sum->vendor_revision = le16(p + 164);
		memcpy(sum->vendor, p + 166, sizeof(sum->vendor));
		kfree(chip->onfi_info);
		chip->onfi_info = sum;
		ret = 1;
	}
out:
	kfree(buf);
	return ret;
}

int raw_nand_jedec_detect(raw_nand_chip *chip)
{
	u8 id[5];
	if (raw_nand_read_id_op(chip, 0x40, id, 5) || memcmp(id, "JEDEC", 5))
		return 0;
	u8 *buf = static_cast<u8 *>(kzalloc(JEDEC_PAGE * COPIES, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int ret = 0;
	int n = first_valid_copy(chip, 0x40, buf, JEDEC_PAGE);
	u8 *p = buf + u32(n) * JEDEC_PAGE;
	if (n < 0)
		goto out;
	if (n == int(COPIES)) {
		pr_err("Could not find valid JEDEC parameter page; aborting\n");
		goto out;
	}
	{
		u16 rev = le16(p + 4);
		if (!(rev & ((1 << 1) | (1 << 2)))) {
			pr_info("unsupported JEDEC version: %d\n", rev);
			goto out;
		}
		page_geometry pg;
		if (!take_geometry(p, 104, &pg))
			goto out;
		ret = take_model(chip, p);
		if (ret)
			goto out;
		fill_geometry(chip, pg);
		if (le16(p + 6) & 1)
			chip->chip_options |= chip_opt_bus_16bit;
		if (le16(p + 8) & (1 << 1))
			chip->has_read_cache = true;
		if (p[212] < 9 || p[212] > 31) {
			pr_warn("Invalid codeword size\n");
		} else {
			chip->base.chip_requirement.strength = p[211];
			chip->base.chip_requirement.step_size = 1u << p[212];
		}
		ret = 1;
	}
out:
	kfree(buf);
	return ret;
}

} // extern "C"
