/*
 * What every NAND device shares whatever its bus: the geometry and the
 * flash device it describes, positions within it, the ECC settings of the
 * device tree and their test against what the chip needs, the choice among
 * a controller's ECC settings, and the standard OOB layouts.
 */
#include <norva/errno.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Describes a NAND device to the flash layer and settles its ECC. nand_base_init checks the
// geometry, derives the sizes of the flash device from it and allocates the block status map,
// which nand_base_cleanup frees. The position functions split a byte offset by that same geometry,
// so they need its counts to be non-zero. The layout callbacks read the OOB size and ecc.total, so
// both must be set before a layout is walked. The ECC functions read what the tree asks for,
// compare a setting with the chip's need, and pick one from a controller's table.
u32 bits_of(u32 v)
{
	return v ? 32 - u32(__builtin_clz(v)) : 0;
}

nand_base_device *base_of(mtd_device *mtd)
{
	// The cast holds only while the mtd_device sits at the very start of nand_base_device, so
	// these layouts must be given the flash device of a NAND record and no other.
	return reinterpret_cast<nand_base_device *>(mtd);
}

/* OOB of 8 or 16 bytes: ECC at the start, the rest free around the marker. */
int small_page_ecc(mtd_device *mtd, int section, mtd_oob_section *r)
{
	u32 total = base_of(mtd)->ecc.total;
	if (section == 0) {
		*r = {0, mtd->oobsize == 16 ? 4u : 3u};
		return 0;
	}
	// The first four code bytes are section 0 and the remainder starts at byte 6, so a total of 6
	// gives {0, 4} and {6, 2}. With a total of 4 or less there is no second section.
	if (section == 1 && mtd->oobsize == 16 && total > 4) {
		*r = {6, total - 4};
		return 0;
	}
	return -ERANGE;
}

int small_page_free(mtd_device *mtd, int section, mtd_oob_section *r)
{
	if (mtd->oobsize == 16) {
		if (section)
			return -ERANGE;
		*r = {8, 8};
		return 0;
	}
	if (section > 1)
		return -ERANGE;
	*r = {section ? 6u : 3u, 2};
	return 0;
}

/* Any OOB size: ECC at the end, free from byte 2 (after the marker) to it. */
int large_page_ecc(mtd_device *mtd, int section, mtd_oob_section *r)
{
	u32 total = base_of(mtd)->ecc.total;
	// The size test comes before the subtraction below, which is unsigned and would wrap. With 64
	// bytes of OOB and 12 of ECC the section is {52, 12}, and large_page_free reports {2, 50}.
	if (section || total > mtd->oobsize)
		return -ERANGE;
	*r = {mtd->oobsize - total, total};
	return 0;
}

int large_page_free(mtd_device *mtd, int section, mtd_oob_section *r)
{
	u32 total = base_of(mtd)->ecc.total;
	if (section || total + 2 > mtd->oobsize)
		return -ERANGE;
	*r = {2, mtd->oobsize - total - 2};
	return 0;
}

/* Hamming on 64- or 128-byte OOB: ECC in the middle, free on either side. */
int hamming_ecc_start(const mtd_device *mtd)
{
	return mtd->oobsize == 64 ? 40 : mtd->oobsize == 128 ? 80 : -EINVAL;
}

int large_hamming_ecc(mtd_device *mtd, int section, mtd_oob_section *r)
{
	int start = hamming_ecc_start(mtd);
	if (start < 0)
		return start;
	u32 total = base_of(mtd)->ecc.total;
	if (section || u32(start) + total > mtd->oobsize)
		return -ERANGE;
	*r = {u32(start), total};
	return 0;
}

int large_hamming_free(mtd_device *mtd, int section, mtd_oob_section *r)
{
	int start = hamming_ecc_start(mtd);
	if (start < 0)
		return start;
	u32 end = u32(start) + base_of(mtd)->ecc.total;
	if (section == 0) {
		*r = {2, u32(start) - 2};
		return 0;
	}
	// The second free section exists only when the codes stop short of the OOB's end. On 64 bytes,
	// 12 code bytes end at 52 and leave {52, 12}, while 24 end at 64 and leave nothing.
	if (section == 1 && end < mtd->oobsize) {
		*r = {end, mtd->oobsize - end};
		return 0;
	}
	return -ERANGE;
}

} // namespace

extern "C" {

const mtd_oob_layout_callbacks nand_small_page_layout = {small_page_ecc, small_page_free};
const mtd_oob_layout_callbacks nand_large_page_layout = {large_page_ecc, large_page_free};
const mtd_oob_layout_callbacks nand_large_hamming_layout = {large_hamming_ecc, large_hamming_free};

int nand_base_init(nand_base_device *dev, const nand_base_ops *ops, module *owner)
{
	const nand_geometry *g = &dev->geometry;
	if (!g->bits_per_cell || !g->page_size || !g->pages_per_block || !g->blocks_per_lun ||
	    !g->planes_per_lun || !g->luns_per_target || !g->targets || !ops || !ops->erase ||
	    !ops->mark_bad || !ops->is_bad)
		return -EINVAL;
	dev->ops = ops;
	// The shifts are the bits needed for the highest index, not for the count: 128 pages give
	// bits_of(127) = 7, and 2048 blocks add 11, so the LUN number starts at bit 18.
	dev->block_addr_shift = bits_of(g->pages_per_block - 1);
	dev->lun_addr_shift = dev->block_addr_shift + bits_of(g->blocks_per_lun - 1);
	mtd_device *mtd = &dev->mtd;
	mtd->type = g->bits_per_cell == 1 ? MTD_TYPE_NAND : MTD_TYPE_MLC_NAND;
	mtd->flags = MTD_FLAG_WRITEABLE;
	mtd->erasesize = g->page_size * g->pages_per_block;
	mtd->writesize = mtd->write_buffer_size = g->page_size;
	mtd->oobsize = g->oob_size;
	mtd->size = u64(mtd->erasesize) * g->blocks_per_lun * g->luns_per_target * g->targets;
	mtd->owner_module = owner;
	u64 blocks = u64(g->blocks_per_lun) * g->luns_per_target * g->targets;
	// The map takes three bits per block, rounded up to whole bytes: 4096 blocks need 1536 bytes.
	// It starts zeroed and belongs to the device until nand_base_cleanup.
	dev->block_status = static_cast<u8 *>(kzalloc(size_t((blocks * 3 + 7) / 8), GFP_KERNEL));
	return dev->block_status ? 0 : -ENOMEM;
}

void nand_base_cleanup(nand_base_device *dev)
{
	kfree(dev->block_status);
	dev->block_status = nullptr;
}

void nand_offset_to_position(const nand_base_device *dev, u64 offset, nand_position *pos)
{
	const nand_geometry *g = &dev->geometry;
	u64 page = offset / g->page_size;
	pos->page = u32(page % g->pages_per_block);
	u64 rest = page / g->pages_per_block;
	pos->block = u32(rest % g->blocks_per_lun);
	rest /= g->blocks_per_lun;
	pos->lun = u32(rest % g->luns_per_target);
	pos->target = u32(rest / g->luns_per_target);
	// The plane follows from the block number, which is why nand_position_compare leaves it out of
	// its keys.
	pos->plane = pos->block % g->planes_per_lun;
}

int nand_position_compare(const nand_position *a, const nand_position *b)
{
	const u32 ka[4] = {a->target, a->lun, a->block, a->page};
	const u32 kb[4] = {b->target, b->lun, b->block, b->page};
	for (unsigned i = 0; i < 4; i++)
		if (ka[i] != kb[i])
			return ka[i] < kb[i] ? -1 : 1;
	return 0;
}

int nand_base_max_bad_blocks(nand_base_device *dev, u64 offset, u64 length)
{
	const nand_geometry *g = &dev->geometry;
	if (!g->max_bad_per_lun)
		return -ENOTSUPP;
	nand_position first, last;
	nand_offset_to_position(dev, offset, &first);
	// The last byte of the range decides the last LUN, so length must be at least 1. At 40 bad
	// blocks per LUN, a range of two pages across a LUN boundary gives 80.
	nand_offset_to_position(dev, offset + length - 1, &last);
	u32 luns = (last.target * g->luns_per_target + last.lun) -
		   (first.target * g->luns_per_target + first.lun) + 1;
	return int(g->max_bad_per_lun * luns);
}

void nand_ecc_read_user_settings(nand_base_device *dev)
{
	nand_ecc_settings *u = &dev->user_settings;
	const of_node *np = dev->mtd.dev.of_node;
	if (!np)
		return;
	// The first property found wins: no engine, then software, then a reference. A reference to
	// the node itself means the chip's own engine. Without any of them the engine type stays as it
	// was.
	if (of_property_read_bool(np, "nand-no-ecc-engine")) {
		u->engine_type = NAND_ECC_ENGINE_TYPE_NONE;
	} else if (of_property_read_bool(np, "nand-use-soft-ecc-engine")) {
		u->engine_type = ecc_engine_soft;
	} else {
		const of_node *engine = of_reference_target(np, "nand-ecc-engine", 0);
		if (engine)
			u->engine_type = engine == np ? ecc_engine_on_die : ecc_engine_host;
	}
	const char *s;
	if (!of_property_read_string(np, "nand-ecc-algo", &s))
		u->algo = !strcmp(s, "hamming") ? ecc_algo_hamming
			  : !strcmp(s, "bch")   ? ecc_algo_bch
			  : !strcmp(s, "rs")    ? ecc_algo_rs
						: ecc_algo_unset;
	if (!of_property_read_string(np, "nand-ecc-placement", &s))
		u->placement = !strcmp(s, "oob")           ? ecc_placement_oob
			       : !strcmp(s, "interleaved") ? ecc_placement_interleaved
							   : ecc_placement_unset;
	u32 v;
	if (!of_property_read_u32_at(np, "nand-ecc-strength", 0, &v) && s32(v) >= 0)
		u->strength = v;
	if (!of_property_read_u32_at(np, "nand-ecc-step-size", 0, &v) && s32(v) >= 0)
		u->step_size = v;
	if (of_property_read_bool(np, "nand-ecc-maximize"))
		u->flags |= NAND_ECC_MAXIMIZE;
}

bool nand_ecc_meets_requirement(const nand_base_device *dev)
{
	const nand_ecc_settings *have = &dev->ecc.settings, *need = &dev->chip_requirement;
	if (!have->step_size || !need->step_size)
		return true;
	u64 page = dev->geometry.page_size;
	// Both tests matter. Strength 4 per 1024 against 4 per 512 corrects 8 bits of a 2048-byte page
	// where 16 are needed. Strength 4 per 512 against 8 per 1024 matches on the page total but
	// fails when the flips gather in one step.
	return page * have->strength / have->step_size >= page * need->strength / need->step_size &&
	       have->strength >= need->strength;
}

int nand_ecc_choose_settings(raw_nand_chip *chip, const ecc_capability_table *caps, int oobavail)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 page = mtd->writesize;
	if (oobavail < 0 || u32(oobavail) > mtd->oobsize) {
		pr_warn("nand: ECC settings: OOB room %d out of range\n", oobavail);
		return -EINVAL;
	}
	/* Each (step, strength) pair with its page's ECC bytes; false to stop the walk. */
	auto walk = [&](auto &&visit) {
		for (u32 i = 0; i < caps->step_count; i++) {
			const ecc_step_info *st = &caps->steps[i];
			for (u32 j = 0; j < st->strength_count; j++) {
				int bytes = caps->bytes_per_step(st->step_size, st->strengths[j]);
				if (bytes < 0) {
					pr_warn("nand: ECC (step, strength) = (%u, %u): no size\n",
						st->step_size, st->strengths[j]);
					continue;
				}
				visit(st->step_size, st->strengths[j], u32(bytes));
			}
		}
	};
	auto take = [&](u32 step, u32 strength, u32 bytes) {
		chip->ecc.step_size = step;
		chip->ecc.strength = strength;
		chip->ecc.code_bytes = bytes;
		return 0;
	};
	// A step and strength that are both set are only checked against the table and the OOB room,
	// and not replaced. Only the code size is filled in.
	if (chip->ecc.step_size && chip->ecc.strength) {
		bool found = false, fits = false;
		u32 found_bytes = 0;
		walk([&](u32 step, u32 strength, u32 bytes) {
			if (found || step != chip->ecc.step_size || strength != chip->ecc.strength)
				return;
			found = true;
			found_bytes = bytes;
			fits = u64(bytes) * (page / step) <= u32(oobavail);
		});
		if (!found) {
			pr_err("nand: ECC (step, strength) = (%d, %d) not supported on this "
			       "controller\n",
			       int(chip->ecc.step_size), int(chip->ecc.strength));
			return -ENOTSUPP;
		}
		if (!fits) {
			pr_err("nand: ECC (step, strength) = (%d, %d) does not fit in OOB\n",
			       int(chip->ecc.step_size), int(chip->ecc.strength));
			return -ENOSPC;
		}
		chip->ecc.code_bytes = found_bytes;
		return 0;
	}
	const nand_ecc_settings *need = &chip->base.chip_requirement;
	bool maximize = chip->base.user_settings.flags & NAND_ECC_MAXIMIZE;
	if (!maximize && need->step_size && need->strength) {
		u32 best_total = ~0u, best_step = 0, best_strength = 0, best_bytes = 0;
		u64 wanted = u64(page / need->step_size) * need->strength;
		walk([&](u32 step, u32 strength, u32 bytes) {
			// A pair is dropped when both its step and its strength are below the need. Among the
			// rest that correct enough bits per page, the fewest code bytes win, and the first
			// pair wins a tie. For 4 per 512 on 2048 bytes, wanted is 16.
			if (page % step || (step < need->step_size && strength < need->strength))
				return;
			u32 steps = page / step;
			u64 total = u64(bytes) * steps;
			if (total > u32(oobavail) || u64(strength) * steps < wanted ||
			    total >= best_total)
				return;
			best_total = u32(total);
			best_step = step;
			best_strength = strength;
			best_bytes = bytes;
		});
		if (best_step)
			return take(best_step, best_strength, best_bytes);
	}
	u32 only_step = chip->ecc.step_size;
	u64 best_bits = 0;
	u32 best_step = 0, best_strength = 0, best_bytes = 0;
	walk([&](u32 step, u32 strength, u32 bytes) {
		if ((only_step && step != only_step) || page % step)
			return;
		u32 steps = page / step;
		if (u64(bytes) * steps > u32(oobavail))
			return;
		u64 bits = u64(strength) * steps;
		// Most corrected bits per page win, and on a tie the larger step. This is also the
		// fallback when no pair met the chip's need above, so the result may be weaker than that
		// need.
		if (bits > best_bits || (bits == best_bits && best_step && step > best_step)) {
			best_bits = bits;
			best_step = step;
			best_strength = strength;
			best_bytes = bytes;
		}
	});
	if (!best_step)
		return -ENOTSUPP;
	return take(best_step, best_strength, best_bytes);
}

} // extern "C"
