/*
 * Independent access ranges of a disk: the set a driver hands over is
 * checked to tile the whole disk, sorted by start and kept with the disk,
 * and shown as "queue/independent_access_ranges/<n>" with each range's
 * "sector" and "nr_sectors"; handing over the same ranges again changes
 * nothing.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sysfs.h>

namespace
{

// Takes a set of ranges from a driver, validates it, installs it on the disk in place of the old
// one and publishes it through sysfs. disk_ia_ranges_set does all of this under the queue's
// settings_mutex and takes ownership of the set: it ends up in disk->ia_ranges or is freed. The
// registered flag decides how a set dies, by plain kfree before registration or by dropping its
// object's reference afterwards.
struct range_attr {
	sysfs_attribute attr;
	u64 blk_ia_range::*field;
};

range_attr range_files[] = {
    {{"sector", 0444}, &blk_ia_range::sector},
    {{"nr_sectors", 0444}, &blk_ia_range::nr_sectors},
};
sysfs_attribute *range_attr_list[] = {&range_files[0].attr, &range_files[1].attr, nullptr};
const sysfs_attribute_group range_group = {.attrs = range_attr_list};
const sysfs_attribute_group *const range_groups[] = {&range_group, nullptr};

ssize_t range_show(kobject *obj, sysfs_attribute *attr, char *buf)
{
	// The attribute leads back to its range_attr and the object to its range; the member pointer
	// then picks the number, so one function serves both files.
	const range_attr *ra = record_of(attr, range_attr, attr);
	const blk_ia_range *r = record_of(obj, blk_ia_range, object);
	return sysfs_emit(buf, "%llu\n", (unsigned long long)(r->*(ra->field)));
}

constexpr sysfs_show_store_ops range_ops = {.show = range_show};

/* The ranges live in their set, which its own object frees. */
void range_release(kobject *) {}

void set_release(kobject *obj)
{
	// The ranges are a tail of the set's own allocation, so this one kfree ends them too.
	kfree(record_of(obj, blk_ia_range_set, object));
}

constexpr ktype range_type = {
    .release = range_release, .sysfs_ops = &range_ops, .default_groups = range_groups};
constexpr ktype set_type = {.release = set_release};

void set_free(blk_ia_range_set *set)
{
	if (!set)
		return;
	if (set->registered) {
		// Children leave sysfs before their parent; the put on the set's object then frees the
		// memory through set_release.
		for (int i = 0; i < set->count; i++) {
			kobject_del(&set->ranges[i].object);
			kobject_put(&set->ranges[i].object);
		}
		kobject_del(&set->object);
		kobject_put(&set->object);
	} else {
		kfree(set);
	}
}

// Sorts while checking, as a selection sort. With capacity 150 and ranges 100+50, 0+100, the first
// pass wants sector 0 and swaps the second range forward, the next wants 100, and the sum ends at
// 150.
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
		// No range covering the sector means a gap; one that covers it but starts earlier means an
		// overlap, as 90+60 does after 0+100. An empty range covers nothing and is refused too.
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

// Compares index by index, so both sets must already be sorted by disk_ia_ranges_check. Two null
// sets do not count as the same.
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
	// The bound keeps the size computation below from wrapping to a small allocation.
	if (count < 0 ||
	    size_t(count) > (~size_t(0) - sizeof(blk_ia_range_set)) / sizeof(blk_ia_range))
		return nullptr;
	auto *set = static_cast<blk_ia_range_set *>(
	    kzalloc(sizeof(blk_ia_range_set) + size_t(count) * sizeof(blk_ia_range), GFP_KERNEL));
	if (set)
		set->count = count;
	return set;
}

int disk_ia_ranges_register(gendisk *disk)
{
	blk_ia_range_set *set = disk->ia_ranges;
	if (!set)
		return 0;
	if (WARN_ON_ONCE(set->registered))
		return 0;
	kobject_init(&set->object, &set_type);
	int err = kobject_add(&set->object, &disk->queue_kobj, "independent_access_ranges");
	if (err) {
		// The put frees the set through set_release, so the disk must forget it first.
		disk->ia_ranges = nullptr;
		kobject_put(&set->object);
		return err;
	}
	for (int i = 0; i < set->count; i++) {
		blk_ia_range *r = &set->ranges[i];
		kobject_init(&r->object, &range_type);
		err = kobject_add(&r->object, &set->object, "%d", i);
		if (err) {
			// The range that failed was never added and gets just a put; those before it need a
			// del as well. A failure at 2 undoes 1, then 0.
			kobject_put(&r->object);
			while (--i >= 0) {
				kobject_del(&set->ranges[i].object);
				kobject_put(&set->ranges[i].object);
			}
			kobject_del(&set->object);
			disk->ia_ranges = nullptr;
			kobject_put(&set->object);
			return err;
		}
	}
	set->registered = true;
	return 0;
}

void disk_ia_ranges_unregister(gendisk *disk)
{
	set_free(disk->ia_ranges);
	disk->ia_ranges = nullptr;
}

void disk_ia_ranges_set(gendisk *disk, blk_ia_range_set *set)
{
	request_queue *q = disk->queue;
	mutex_lock(&q->settings_mutex);
	if (set && !disk_ia_ranges_check(disk, set)) {
		// A rejected set becomes null and still goes on, so the disk loses its previous ranges as
		// well.
		kfree(set);
		set = nullptr;
	}
	if (same_ranges(disk->ia_ranges, set)) {
		kfree(set);
		mutex_unlock(&q->settings_mutex);
		return;
	}
	disk_ia_ranges_unregister(disk);
	disk->ia_ranges = set;
	// Before the queue is registered the set is just stored, for a later disk_ia_ranges_register.
	// A failed registration has already freed the set and cleared the pointer.
	if (blk_queue_flag_test(QF_REGISTERED, q) && disk_ia_ranges_register(disk))
		pr_warn("%s: the independent access ranges were not registered\n", disk->disk_name);
	mutex_unlock(&q->settings_mutex);
}
}
