/*
 * The OOB layout of a flash device by sections: the ECC and free regions
 * of a page's spare area, found, gathered and scattered through the
 * master's layout callbacks, and the count of free bytes.
 */
#include <norva/errno.h>
#include <norva/mtd.h>
#include <norva/string.h>

namespace
{

using region_fn = int (*)(mtd_device *, int, mtd_oob_section *);

region_fn ecc_callback(mtd_device *master)
{
	return master->oob_layout_callbacks ? master->oob_layout_callbacks->ecc : nullptr;
}

region_fn free_callback(mtd_device *master)
{
	return master->oob_layout_callbacks ? master->oob_layout_callbacks->free : nullptr;
}

int section_region(mtd_device *mtd, int section, mtd_oob_section *region, bool ecc)
{
	*region = {};
	if (section < 0)
		return -EINVAL;
	mtd_device *master = mtd_get_master(mtd);
	region_fn fn = ecc ? ecc_callback(master) : free_callback(master);
	if (!fn)
		return -ENOTSUPP;
	return fn(master, section, region);
}

int find_region(mtd_device *mtd, u32 byte, int *section, mtd_oob_section *region, bool ecc)
{
	u32 pos = 0;
	for (int s = 0;; s++) {
		int err = section_region(mtd, s, region, ecc);
		if (err)
			return err;
		if (byte < pos + region->length) {
			region->offset += byte - pos;
			region->length -= byte - pos;
			*section = s;
			return 0;
		}
		pos += region->length;
	}
}

/* Copies count bytes between buf and the layout's bytes from index `first` of oob. */
int move_bytes(mtd_device *mtd, u8 *buf, u8 *oob, u32 first, u32 count, bool ecc, bool gather)
{
	int section;
	mtd_oob_section region;
	int err = find_region(mtd, first, &section, &region, ecc);
	if (err)
		return err;
	for (;;) {
		u32 n = region.length < count ? region.length : count;
		if (gather)
			memcpy(buf, oob + region.offset, n);
		else
			memcpy(oob + region.offset, buf, n);
		buf += n;
		count -= n;
		if (!count)
			return 0;
		err = section_region(mtd, ++section, &region, ecc);
		if (err)
			return err;
	}
}

} // namespace

extern "C" {

int mtd_oob_ecc_region(mtd_device *mtd, int section, mtd_oob_section *region)
{
	return section_region(mtd, section, region, true);
}

int mtd_oob_free_region(mtd_device *mtd, int section, mtd_oob_section *region)
{
	return section_region(mtd, section, region, false);
}

int mtd_oob_find_ecc_region(mtd_device *mtd, u32 byte, int *section, mtd_oob_section *region)
{
	return find_region(mtd, byte, section, region, true);
}

int mtd_oob_get_ecc_bytes(mtd_device *mtd, u8 *out, const u8 *oob, u32 first, u32 count)
{
	return move_bytes(mtd, out, const_cast<u8 *>(oob), first, count, true, true);
}

int mtd_oob_set_ecc_bytes(mtd_device *mtd, const u8 *in, u8 *oob, u32 first, u32 count)
{
	return move_bytes(mtd, const_cast<u8 *>(in), oob, first, count, true, false);
}

int mtd_oob_get_free_bytes(mtd_device *mtd, u8 *out, const u8 *oob, u32 first, u32 count)
{
	return move_bytes(mtd, out, const_cast<u8 *>(oob), first, count, false, true);
}

int mtd_oob_set_free_bytes(mtd_device *mtd, const u8 *in, u8 *oob, u32 first, u32 count)
{
	return move_bytes(mtd, const_cast<u8 *>(in), oob, first, count, false, false);
}

int mtd_oob_count_free_bytes(mtd_device *mtd)
{
	int total = 0;
	for (int s = 0;; s++) {
		mtd_oob_section region;
		int err = mtd_oob_free_region(mtd, s, &region);
		if (err == -ERANGE)
			return total;
		if (err)
			return err;
		total += int(region.length);
	}
}

} // extern "C"
