/*
 * Independent access ranges of a disk: the set a driver hands over is
 * checked to tile the whole disk, sorted by start and kept with the disk;
 * handing over the same ranges again changes nothing.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{

bool disk_ia_ranges_check(gendisk *disk, blk_ia_range_set *set)
{
	if (WARN_ON_ONCE(!set->count))
		return false;
	u64 sector = 0;
	for (int i = 0; i < set->count; i++) {
		int found = -1;
		for (int j = i; j < set->count; j++) {
			const blk_ia_range &r = set->ranges[j];
			if (r.sector <= sector && sector < r.sector + r.nr_sectors) {
				found = j;
				break;
			}
		}
		if (found < 0 || set->ranges[found].sector != sector) {
			pr_warn("Invalid non-contiguous independent access ranges\n");
			return false;
		}
		blk_ia_range tmp = set->ranges[i];
		set->ranges[i] = set->ranges[found];
		set->ranges[found] = tmp;
		sector += set->ranges[i].nr_sectors;
	}
	if (sector != get_capacity(disk)) {
		pr_warn("Independent access ranges do not match disk capacity\n");
		return false;
	}
	return true;
}

bool same_ranges(const blk_ia_range_set *a, const blk_ia_range_set *b)
{
	if (!a || !b || a->count != b->count)
		return false;
	for (int i = 0; i < a->count; i++) {
		if (a->ranges[i].sector != b->ranges[i].sector ||
		    a->ranges[i].nr_sectors != b->ranges[i].nr_sectors)
			return false;
	}
	return true;
}

} // namespace

extern "C" {

blk_ia_range_set *disk_ia_ranges_alloc(gendisk *, int count)
{
	if (count < 0 ||
	    size_t(count) > (~size_t(0) - sizeof(blk_ia_range_set)) / sizeof(blk_ia_range))
		return nullptr;
	auto *set = static_cast<blk_ia_range_set *>(
	    kzalloc(sizeof(blk_ia_range_set) + size_t(count) * sizeof(blk_ia_range), GFP_KERNEL));
	if (set)
		set->count = count;
	return set;
}

void disk_ia_ranges_set(gendisk *disk, blk_ia_range_set *set)
{
	if (set && !disk_ia_ranges_check(disk, set)) {
		kfree(set);
		set = nullptr;
	}
	if (same_ranges(disk->ia_ranges, set)) {
		kfree(set);
		return;
	}
	kfree(disk->ia_ranges);
	disk->ia_ranges = set;
}
}
