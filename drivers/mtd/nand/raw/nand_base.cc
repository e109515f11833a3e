/*
 * The raw NAND core: the MTD operations of a scanned chip (page reads with
 * the one-page cache, writes, OOB transfers, erase, bad-block queries and
 * marking), the device lock, the in-memory bad-block table built from the
 * factory markers, and the scan that identifies the chip, lets its
 * controller attach and registers nothing itself: the controller driver
 * registers the MTD device it gets back.
 */
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr u8 BBT_GOOD = 0, BBT_WORN = 1, BBT_FACTORY_BAD = 3;
constexpr u8 NAND_STATUS_WP = 0x80;

raw_nand_chip *chip_of(mtd_device *mtd)
{
	return raw_nand_of_mtd(mtd);
}

void get_device(raw_nand_chip *chip) ACQUIRE(chip->chip_lock, chip->host_controller->lock)
{
	mutex_lock(&chip->chip_lock);
	mutex_lock(&chip->host_controller->lock);
}

void release_device(raw_nand_chip *chip) RELEASE(chip->chip_lock, chip->host_controller->lock)
{
	mutex_unlock(&chip->host_controller->lock);
	mutex_unlock(&chip->chip_lock);
}

u8 bbt_entry(const raw_nand_chip *chip, u32 block)
{
	return (chip->bbt[block >> 2] >> ((block & 3) * 2)) & 3;
}

void bbt_set(raw_nand_chip *chip, u32 block, u8 value)
{
	u8 &b = chip->bbt[block >> 2];
	b = u8((b & ~(3u << ((block & 3) * 2))) | (u32(value) << ((block & 3) * 2)));
}

u32 block_of(const raw_nand_chip *chip, u64 ofs)
{
	return u32(ofs >> chip->erase_shift);
}

/* Whether the chip refuses writes: READ STATUS's write-protect bit unless the controller says not.
 */
int check_wp(raw_nand_chip *chip)
{
	if ((chip->chip_options & chip_opt_skip_wp_check) ||
	    chip->host_controller->write_protect_off)
		return 0;
	u8 status;
	int err = raw_nand_status_op(chip, &status);
	if (err)
		return err;
	return status & NAND_STATUS_WP ? 0 : 1;
}

u32 oob_room(const raw_nand_chip *chip, u32 mode)
{
	const mtd_device *mtd = &chip->base.mtd;
	return mode == MTD_OOB_AUTO ? mtd->oobavail : mtd->oobsize;
}

/* Copies up to len OOB bytes of the page out of oob_buffer by mode; the count copied. */
u32 oob_copy_out(raw_nand_chip *chip, u8 *out, u32 len, mtd_oob_request *req)
{
	u32 n = len;
	if (req->mode == MTD_OOB_AUTO) {
		if (mtd_oob_get_free_bytes(&chip->base.mtd, out, chip->oob_buffer, req->oob_offset,
					   n))
			return 0;
	} else {
		memcpy(out, chip->oob_buffer + req->oob_offset, n);
	}
	return n;
}

u32 oob_copy_in(raw_nand_chip *chip, const u8 *in, u32 len, mtd_oob_request *req)
{
	if (req->mode == MTD_OOB_AUTO) {
		if (mtd_oob_set_free_bytes(&chip->base.mtd, in, chip->oob_buffer, req->oob_offset,
					   len))
			return 0;
	} else {
		memcpy(chip->oob_buffer + req->oob_offset, in, len);
	}
	return len;
}

int do_read_ops(raw_nand_chip *chip, u64 from, mtd_oob_request *req)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 page = u32(from >> chip->page_shift);
	u32 col = u32(from & (mtd->writesize - 1));
	u32 left = req->data_len, oob_left = req->oob_len;
	u8 *buf = req->data, *oob = req->oob;
	u32 failed_before = mtd->ecc_counters.ecc_failures;
	bool raw = req->mode == MTD_OOB_RAW;
	u32 max_flips = 0;
	int ret = 0;

	while (left || oob_left) {
		u32 bytes = mtd->writesize - col < left ? mtd->writesize - col : left;
		bool whole = col == 0 && bytes == mtd->writesize;
		if (page == u32(chip->cached_page) && !oob && !raw) {
			memcpy(buf, chip->page_buffer + col, bytes);
			max_flips =
			    max_flips > chip->cached_bitflips ? max_flips : chip->cached_bitflips;
		} else {
			u32 failed = mtd->ecc_counters.ecc_failures;
			u8 *target = whole && buf ? buf : chip->page_buffer;
			if (target == chip->page_buffer)
				chip->cached_page = -1;
			ret = raw ? chip->ecc.page_read_raw(chip, target, oob != nullptr, page)
				  : chip->ecc.page_read(chip, target, oob != nullptr, page);
			if (ret < 0) {
				chip->cached_page = -1;
				break;
			}
			u32 flips = u32(ret);
			max_flips = max_flips > flips ? max_flips : flips;
			if (target == chip->page_buffer) {
				if (buf)
					memcpy(buf, chip->page_buffer + col, bytes);
				if (!oob && !raw && mtd->ecc_counters.ecc_failures == failed) {
					chip->cached_page = s32(page);
					chip->cached_bitflips = flips;
				} else {
					chip->cached_page = -1;
				}
			}
			if (oob) {
				u32 room = oob_room(chip, req->mode) - req->oob_offset;
				u32 n = oob_left < room ? oob_left : room;
				n = oob_copy_out(chip, oob, n, req);
				oob += n;
				oob_left -= n;
				req->oob_offset = 0;
				if (!n)
					oob_left = 0;
			}
		}
		if (buf)
			buf += bytes;
		left -= bytes;
		col = 0;
		page++;
		if (!buf && !left && !oob_left)
			break;
	}
	req->data_done = req->data_len - left;
	if (req->oob)
		req->oob_done = req->oob_len - oob_left;
	if (ret < 0)
		return ret;
	if (mtd->ecc_counters.ecc_failures != failed_before)
		return -EBADMSG;
	return int(max_flips);
}

int do_read_oob_only(raw_nand_chip *chip, u64 from, mtd_oob_request *req)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 page = u32(from >> chip->page_shift);
	u32 left = req->oob_len;
	u8 *oob = req->oob;
	u32 failed_before = mtd->ecc_counters.ecc_failures;
	int max_flips = 0;
	while (left) {
		int ret = req->mode == MTD_OOB_RAW ? chip->ecc.oob_read_raw(chip, page)
						   : chip->ecc.oob_read(chip, page);
		if (ret < 0)
			return ret;
		max_flips = ret > max_flips ? ret : max_flips;
		u32 room = oob_room(chip, req->mode) - req->oob_offset;
		u32 n = left < room ? left : room;
		n = oob_copy_out(chip, oob, n, req);
		if (!n)
			break;
		req->oob_offset = 0;
		oob += n;
		left -= n;
		req->oob_done += n;
		page++;
	}
	return mtd->ecc_counters.ecc_failures != failed_before ? -EBADMSG : max_flips;
}

int nand_read_oob(mtd_device *mtd, u64 from, mtd_oob_request *req)
{
	raw_nand_chip *chip = chip_of(mtd);
	req->data_done = req->oob_done = 0;
	if (req->mode != MTD_OOB_PLACE && req->mode != MTD_OOB_AUTO && req->mode != MTD_OOB_RAW)
		return -ENOTSUPP;
	u32 failed = mtd->ecc_counters.ecc_failures, corrected = mtd->ecc_counters.corrected_bits;
	get_device(chip);
	int ret = req->data ? do_read_ops(chip, from, req) : do_read_oob_only(chip, from, req);
	if (req->stats) {
		req->stats->uncorrectable_count += mtd->ecc_counters.ecc_failures - failed;
		req->stats->corrected_count += mtd->ecc_counters.corrected_bits - corrected;
	}
	release_device(chip);
	return ret;
}

int do_write_ops(raw_nand_chip *chip, u64 to, mtd_oob_request *req)
{
	mtd_device *mtd = &chip->base.mtd;
	req->data_done = 0;
	if (!req->data_len)
		return 0;
	if ((to | req->data_len) & (chip->subpage_size - 1)) {
		pr_notice("nand: %s: attempt to write non page aligned data\n",
			  "nand_do_write_ops");
		return -EINVAL;
	}
	if (check_wp(chip))
		return -EIO;
	if (req->oob && req->oob_offset &&
	    req->oob_offset + req->oob_len > oob_room(chip, req->mode))
		return -EINVAL;
	u32 page = u32(to >> chip->page_shift);
	u32 left = req->data_len, oob_left = req->oob ? req->oob_len : 0;
	const u8 *buf = req->data, *oob = req->oob;
	u32 first = page, last = page + ((left - 1) >> chip->page_shift);
	if (chip->cached_page >= 0 && u32(chip->cached_page) >= first &&
	    u32(chip->cached_page) <= last)
		chip->cached_page = -1;
	while (left) {
		memset(chip->oob_buffer, 0xff, mtd->oobsize);
		if (oob_left) {
			u32 room = oob_room(chip, req->mode) - req->oob_offset;
			u32 n = oob_left < room ? oob_left : room;
			n = oob_copy_in(chip, oob, n, req);
			oob += n;
			oob_left -= n;
			req->oob_offset = 0;
		}
		int ret = req->mode == MTD_OOB_RAW
			      ? chip->ecc.page_write_raw(chip, buf, req->oob != nullptr, page)
			      : chip->ecc.page_write(chip, buf, req->oob != nullptr, page);
		if (ret < 0) {
			req->data_done = req->data_len - left;
			return ret;
		}
		buf += mtd->writesize;
		left -= mtd->writesize;
		page++;
	}
	req->data_done = req->data_len;
	if (req->oob)
		req->oob_done = req->oob_len - oob_left;
	return 0;
}

int do_write_oob_only(raw_nand_chip *chip, u64 to, mtd_oob_request *req)
{
	if (req->oob_offset + req->oob_len > oob_room(chip, req->mode))
		return -EINVAL;
	int err = raw_nand_reset_op(chip);
	if (err)
		return err;
	if (check_wp(chip))
		return -EROFS;
	u32 page = u32(to >> chip->page_shift);
	if (chip->cached_page == s32(page))
		chip->cached_page = -1;
	memset(chip->oob_buffer, 0xff, chip->base.mtd.oobsize);
	oob_copy_in(chip, req->oob, req->oob_len, req);
	err = req->mode == MTD_OOB_RAW ? chip->ecc.oob_write_raw(chip, page)
				       : chip->ecc.oob_write(chip, page);
	if (!err)
		req->oob_done = req->oob_len;
	return err;
}

int nand_write_oob(mtd_device *mtd, u64 to, mtd_oob_request *req)
{
	raw_nand_chip *chip = chip_of(mtd);
	req->data_done = req->oob_done = 0;
	/* An unknown mode is refused as by the read, not silently ignored. */
	if (req->mode != MTD_OOB_PLACE && req->mode != MTD_OOB_AUTO && req->mode != MTD_OOB_RAW)
		return -ENOTSUPP;
	get_device(chip);
	int ret = req->data ? do_write_ops(chip, to, req) : do_write_oob_only(chip, to, req);
	release_device(chip);
	return ret;
}

/* The factory marker of a block: byte marker_offset of its first page's OOB. */
int marker_check(raw_nand_chip *chip, u64 ofs)
{
	if (chip->chip_options & chip_opt_no_markers)
		return 0;
	u32 page = u32(ofs >> chip->page_shift) & ~(chip->base.geometry.pages_per_block - 1);
	u32 pages[3];
	unsigned n = 0;
	u32 marks = chip->chip_options & (chip_opt_marker_first_page | chip_opt_marker_second_page |
					  chip_opt_marker_last_page);
	if (!marks || (marks & chip_opt_marker_first_page))
		pages[n++] = page;
	if (marks & chip_opt_marker_second_page)
		pages[n++] = page + 1;
	if (marks & chip_opt_marker_last_page)
		pages[n++] = page + chip->base.geometry.pages_per_block - 1;
	for (unsigned i = 0; i < n; i++) {
		int err = chip->ecc.oob_read(chip, pages[i]);
		if (err < 0)
			return err;
		u8 b = chip->oob_buffer[chip->marker_offset];
		if (chip->marker_min_bits == 8 ? b != 0xff
					       : u32(__builtin_popcount(b)) < chip->marker_min_bits)
			return 1;
	}
	return 0;
}

int block_bad_locked(raw_nand_chip *chip, u64 ofs)
{
	if (chip->bbt)
		return bbt_entry(chip, block_of(chip, ofs)) != BBT_GOOD;
	return marker_check(chip, ofs);
}

int nand_erase(mtd_device *mtd, mtd_erase_request *req)
{
	raw_nand_chip *chip = chip_of(mtd);
	if ((req->start | req->length) & (mtd->erasesize - 1))
		return -EINVAL;
	get_device(chip);
	int ret = 0;
	if (check_wp(chip)) {
		ret = -EIO;
	} else {
		for (u64 at = req->start; at < req->start + req->length; at += mtd->erasesize) {
			if (block_bad_locked(chip, at)) {
				pr_warn("nand: %s: attempt to erase a bad block at 0x%08llx\n",
					"nand_erase_nand", at);
				ret = -EIO;
				break;
			}
			u32 block = block_of(chip, at);
			if (chip->cached_page >= 0 &&
			    u32(chip->cached_page) >> (chip->erase_shift - chip->page_shift) ==
				block)
				chip->cached_page = -1;
			ret = raw_nand_erase_op(chip, block);
			if (ret) {
				req->failed_at = at;
				break;
			}
		}
	}
	release_device(chip);
	return ret;
}

int nand_block_is_bad(mtd_device *mtd, u64 ofs)
{
	raw_nand_chip *chip = chip_of(mtd);
	get_device(chip);
	int ret = block_bad_locked(chip, ofs);
	release_device(chip);
	return ret;
}

int nand_block_mark_bad(mtd_device *mtd, u64 ofs)
{
	raw_nand_chip *chip = chip_of(mtd);
	int bad = nand_block_is_bad(mtd, ofs);
	if (bad)
		return bad < 0 ? bad : 0;
	mtd_erase_request er = {ofs & ~u64(mtd->erasesize - 1), mtd->erasesize, MTD_NO_FAIL_ADDR};
	(void)nand_erase(mtd, &er);
	get_device(chip);
	u8 zero[2] = {0, 0};
	mtd_oob_request req = {};
	req.mode = MTD_OOB_PLACE;
	req.oob = zero;
	req.oob_len = 1;
	req.oob_offset = chip->marker_offset;
	int ret = do_write_oob_only(chip, er.start, &req);
	if (chip->bbt)
		bbt_set(chip, block_of(chip, ofs), BBT_WORN);
	release_device(chip);
	if (!ret)
		mtd->ecc_counters.bad_blocks++;
	return ret;
}

int nand_block_is_reserved(mtd_device *mtd, u64 ofs)
{
	raw_nand_chip *chip = chip_of(mtd);
	return chip->bbt ? bbt_entry(chip, block_of(chip, ofs)) == 2 : 0;
}

int nand_max_bad_blocks(mtd_device *mtd, u64 ofs, u64 len)
{
	raw_nand_chip *chip = chip_of(mtd);
	const nand_geometry *g = &chip->base.geometry;
	if (!g->max_bad_per_lun)
		return -ENOTSUPP;
	u64 lun_bytes = u64(g->blocks_per_lun) << chip->erase_shift;
	u64 first = 0, last = 0;
	for (u64 at = lun_bytes; at <= ofs; at += lun_bytes)
		first++;
	for (u64 at = lun_bytes; at <= ofs + len - 1; at += lun_bytes)
		last++;
	return int(g->max_bad_per_lun * (last - first + 1));
}

void nand_sync(mtd_device *mtd)
{
	raw_nand_chip *chip = chip_of(mtd);
	get_device(chip);
	release_device(chip);
}

/* The in-memory table from the factory markers of every block. */
int build_bbt(raw_nand_chip *chip)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 blocks = u32(mtd->size >> chip->erase_shift);
	chip->bbt = static_cast<u8 *>(kzalloc((blocks + 3) / 4, GFP_KERNEL));
	if (!chip->bbt)
		return -ENOMEM;
	pr_info("Scanning device for bad blocks\n");
	mutex_lock(&chip->host_controller->lock);
	int ret = 0;
	for (u32 b = 0; b < blocks; b++) {
		int bad = marker_check(chip, u64(b) << chip->erase_shift);
		if (bad < 0) {
			ret = bad;
			break;
		}
		if (bad) {
			bbt_set(chip, b, BBT_FACTORY_BAD);
			pr_warn("Bad eraseblock %u at 0x%012llx\n", b, u64(b) << chip->erase_shift);
			mtd->ecc_counters.bad_blocks++;
		}
	}
	mutex_unlock(&chip->host_controller->lock);
	chip->cached_page = -1;
	if (ret) {
		kfree(chip->bbt);
		chip->bbt = nullptr;
	}
	return ret;
}

u32 shift_of(u64 v)
{
	return u32(__builtin_ctzll(v));
}

int identify(raw_nand_chip *chip, const nand_chip_id_entry *table)
{
	nand_geometry *g = &chip->base.geometry;
	int err = raw_nand_reset_op(chip);
	if (err)
		return err;
	err = raw_nand_read_id_op(chip, 0, chip->id_bytes, 8);
	if (err)
		return err;
	u8 maker = chip->id_bytes[0], device = chip->id_bytes[1];
	chip->id_length = raw_nand_id_length(chip->id_bytes);
	chip->maker = nand_vendor_lookup(maker);

	const nand_chip_id_entry *entry = nullptr;
	for (const nand_chip_id_entry *e = table; e->name; e++) {
		if (e->id_length && e->id_length <= chip->id_length &&
		    !memcmp(e->id, chip->id_bytes, e->id_length)) {
			g->page_size = e->page_size;
			g->pages_per_block = e->erase_size / e->page_size;
			g->oob_size = e->oob_size;
			g->bits_per_cell = ((chip->id_bytes[2] >> 2) & 3) + 1;
			g->blocks_per_lun = u32((u64(e->chip_mib) << 20) / e->erase_size);
			chip->base.chip_requirement.strength = e->ecc_strength;
			chip->base.chip_requirement.step_size = e->ecc_step;
			chip->chip_options |= e->options;
			entry = e;
			break;
		}
		if (!e->id_length && e->id[1] == device) {
			entry = e;
			if (!e->page_size) {
				raw_nand_decode_ext_id(chip);
			} else {
				g->page_size = e->page_size;
				g->pages_per_block = e->erase_size / e->page_size;
				g->oob_size = e->page_size / 32;
				g->bits_per_cell = 1;
			}
			chip->chip_options |= e->options;
			g->blocks_per_lun = u32((u64(e->chip_mib) << 20) /
						(u64(g->page_size) * g->pages_per_block));
			break;
		}
	}
	if (!entry) {
		if (!(chip->chip_options & chip_opt_quiet_when_absent))
			pr_err("nand: No NAND device found\n");
		return -ENODEV;
	}
	chip->model_name = kstrdup(entry->name, GFP_KERNEL);
	if (!chip->model_name)
		return -ENOMEM;
	g->planes_per_lun = 1;
	g->luns_per_target = 1;
	g->targets = 1;
	pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maker, device);
	pr_info("nand: %s %s\n", chip->maker ? chip->maker->name : "Unknown", chip->model_name);
	u64 size = u64(g->page_size) * g->pages_per_block * g->blocks_per_lun;
	bool mib = size >= (u64(1) << 30) ? false : true;
	pr_info("nand: %llu %s, %s, erase size: %u KiB, page size: %u, OOB size: %u\n",
		mib ? size >> 20 : size >> 30, mib ? "MiB" : "GiB",
		g->bits_per_cell == 1 ? "SLC" : "MLC", g->page_size * g->pages_per_block / 1024,
		g->page_size, g->oob_size);
	return 0;
}

} // namespace

extern "C" {

int raw_nand_block_checkbad(raw_nand_chip *chip, u64 ofs)
{
	return marker_check(chip, ofs);
}

int raw_nand_scan(raw_nand_chip *chip, u32 maxchips, const nand_chip_id_entry *table)
{
	if (!maxchips || !chip->host_controller)
		return -EINVAL;
	mutex_init_generic(&chip->chip_lock);
	mtd_device *mtd = &chip->base.mtd;
	nand_geometry *g = &chip->base.geometry;
	chip->cached_page = -1;
	if (!chip->marker_min_bits)
		chip->marker_min_bits = 8;

	mutex_lock(&chip->host_controller->lock);
	int err = identify(chip, table);
	mutex_unlock(&chip->host_controller->lock);
	if (err)
		goto fail;
	chip->target_count = 1;

	/* The geometry must be whole before anything divides by it. */
	if (!g->page_size || !g->pages_per_block || !g->blocks_per_lun || !g->oob_size) {
		err = -EINVAL;
		goto fail;
	}
	mtd->type = g->bits_per_cell == 1 ? MTD_TYPE_NAND : MTD_TYPE_MLC_NAND;
	mtd->flags = MTD_FLAG_WRITEABLE;
	mtd->writesize = mtd->write_buffer_size = g->page_size;
	mtd->erasesize = g->page_size * g->pages_per_block;
	mtd->oobsize = g->oob_size;
	mtd->size = u64(mtd->erasesize) * g->blocks_per_lun * g->luns_per_target * g->targets;
	chip->page_shift = shift_of(mtd->writesize);
	chip->erase_shift = shift_of(mtd->erasesize);
	chip->chip_shift = shift_of(mtd->size);
	chip->page_mask = u32((mtd->size >> chip->page_shift) - 1);
	chip->base.block_addr_shift = shift_of(g->pages_per_block);
	chip->base.lun_addr_shift = chip->base.block_addr_shift + shift_of(g->blocks_per_lun);

	if (chip->host_controller->callbacks->attach_chip) {
		err = chip->host_controller->callbacks->attach_chip(chip);
		if (err)
			goto fail;
	}
	if (!chip->ecc.page_read || !chip->ecc.page_write || !chip->ecc.oob_read ||
	    !chip->ecc.oob_write || !chip->ecc.page_read_raw || !chip->ecc.page_write_raw ||
	    !chip->ecc.step_size) {
		err = -EINVAL;
		goto detach;
	}
	if (!chip->ecc.oob_read_raw)
		chip->ecc.oob_read_raw = chip->ecc.oob_read;
	if (!chip->ecc.oob_write_raw)
		chip->ecc.oob_write_raw = chip->ecc.oob_write;

	chip->page_buffer = static_cast<u8 *>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
	if (!chip->page_buffer) {
		err = -ENOMEM;
		goto detach;
	}
	chip->oob_buffer = chip->page_buffer + mtd->writesize;

	chip->ecc.step_count = mtd->writesize / chip->ecc.step_size;
	chip->ecc.code_total = chip->ecc.step_count * chip->ecc.code_bytes;
	mtd->ecc_strength = chip->ecc.strength;
	mtd->ecc_step_size = chip->ecc.step_size;
	/* The threshold: three quarters of the strength, rounded up. */
	mtd->bitflip_threshold = (mtd->ecc_strength * 3 + 3) / 4;
	{
		int avail = mtd_oob_count_free_bytes(mtd);
		if (avail < 0) {
			err = avail;
			goto buffers;
		}
		mtd->oobavail = u32(avail);
	}
	/* Sub-pages: whole pages without partial programs. */
	chip->subpage_size = mtd->writesize;
	mtd->subpage_shift = 0;
	if (chip->chip_options & chip_opt_read_only)
		mtd->flags &= ~MTD_FLAG_WRITEABLE;

	mtd->erase = nand_erase;
	mtd->point = nullptr;
	mtd->unpoint = nullptr;
	mtd->read = nullptr;
	mtd->write = nullptr;
	mtd->read_oob = nand_read_oob;
	mtd->write_oob = nand_write_oob;
	mtd->sync = nand_sync;
	mtd->block_is_reserved = nand_block_is_reserved;
	mtd->block_is_bad = nand_block_is_bad;
	mtd->block_mark_bad = nand_block_mark_bad;
	mtd->max_bad_blocks = nand_max_bad_blocks;

	if (!(chip->chip_options & chip_opt_no_table_scan)) {
		err = build_bbt(chip);
		if (err)
			goto buffers;
	}
	return 0;

buffers:
	kfree(chip->page_buffer);
	chip->page_buffer = chip->oob_buffer = nullptr;
detach:
	if (chip->host_controller->callbacks->detach_chip)
		chip->host_controller->callbacks->detach_chip(chip);
fail:
	kfree(chip->model_name);
	chip->model_name = nullptr;
	return err;
}

void raw_nand_cleanup(raw_nand_chip *chip)
{
	kfree(chip->bbt);
	chip->bbt = nullptr;
	kfree(chip->page_buffer);
	chip->page_buffer = chip->oob_buffer = nullptr;
	if (chip->host_controller->callbacks->detach_chip)
		chip->host_controller->callbacks->detach_chip(chip);
	kfree(chip->model_name);
	chip->model_name = nullptr;
}

} // extern "C"
