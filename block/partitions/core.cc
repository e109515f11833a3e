/*
 * Partition scanning and partition devices: the probe loop over the table
 * readers, the sector reads and the scan message, what happens at the end
 * of the disk, adding, deleting and resizing partitions, and the partition
 * devices with their attributes and event variables.
 */
#include <norva/bio.h>
#include <norva/dev_number.h>
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/mm_helpers.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/xarray.h>

#include <stdarg.h>

#include "check.h"

namespace
{

// The order counts: the scan stops at the first reader that answers above zero. GPT stands ahead
// of msdos because a GPT disk normally also carries a protective MBR, which could otherwise be
// taken for the disk's real table.
constexpr int (*const partition_readers[])(partition_scan_state *) = {
    gpt_partition_probe,
    msdos_partition_probe,
    mac_partition_probe,
};

// Decides whether a "p" separates disk name and partition number. An empty name answers false
// before len - 1 could wrap.
bool name_ends_in_digit(const char *name)
{
	size_t len = strlen(name);
	return len && name[len - 1] >= '0' && name[len - 1] <= '9';
}

/* Asks the driver once for its native capacity; whether it was asked now. */
bool disk_try_unlock_native_capacity(gendisk *disk)
{
	// The order of the tests matters: the bit is set only for a disk whose driver has the hook,
	// and test_and_set_bit lets one caller through. The text printed on either branch finishes the
	// warning the caller left open after a comma. True tells the caller that the capacity may have
	// grown and the scan should be repeated.
	if (!disk->ops || !disk->ops->unlock_native_capacity ||
	    test_and_set_bit(DISK_ST_UNLOCKED, &disk->state)) {
		pr_cont("truncated\n");
		return false;
	}
	pr_cont("enabling native capacity\n");
	disk->ops->unlock_native_capacity(disk);
	return true;
}

// A non-null state belongs to the receiver, who frees it with partition_scan_state_free; error is
// then 0. With a null state, error tells a failed scan from a disk without a known table.
struct probe_result {
	partition_scan_state *state; /* null: nothing found */
	int error;
};

// Tries each reader until one claims the disk. A reader's failure does not end the loop, since a
// later reader may still recognise its table; the first error is kept and counts only when none
// does.
probe_result partition_table_read(gendisk *disk)
{
	partition_scan_state *state = partition_scan_state_alloc(disk);
	if (!state)
		return {nullptr, 0};
	int err = 0, res = 0;
	for (auto reader : partition_readers) {
		// Entries that an earlier reader recorded before giving up must not pass for partitions of
		// the next table. The message and beyond_end are not reset, so they gather over all the
		// readers tried.
		memset(state->slots, 0, PARTITION_SLOTS * sizeof(partition_slot));
		state->next = 0;
		res = reader(state);
		// Drops the page reference after each reader, whatever it answered, so no reader has to
		// release its last sector itself.
		partition_put_sector(state);
		if (res > 0)
			break;
		if (res < 0 && !err)
			err = res;
	}
	if (res > 0) {
		pr_info("%s", state->message);
		return {state, 0};
	}
	// A read past the end outranks any other error: bdev_disk_changed answers -ENOSPC by trying to
	// unlock the native capacity, and other errors by giving up with -EIO.
	if (state->beyond_end)
		err = -ENOSPC;
	if (err) {
		partition_message(state, " unable to read partition table\n");
		pr_info("%s", state->message);
	}
	partition_scan_state_free(state);
	return {nullptr, err};
}

// Builds the partition's device in stages, each failure undoing the stages before it: number,
// metadata copy, device registration, holders directory, table entry. The caller holds open_mutex,
// which keeps the free-slot check valid until the store. Failures come back as error pointers,
// never null.
blk_device *partition_add(gendisk *disk, int partno, u64 start, u64 len, const partition_meta *meta)
    REQUIRES(disk->open_mutex)
{
	if (partno >= DISK_MAX_PARTS)
		return error_ptr<blk_device>(-EINVAL);
	if (xa_load(disk->part_table, unsigned(partno)))
		return error_ptr<blk_device>(-EBUSY);
	blk_device *bdev = blk_device_alloc(disk, u8(partno));
	if (!bdev)
		return error_ptr<blk_device>(-ENOMEM);
	bdev->start_sector = start;
	blk_device_set_nr_sectors(bdev, len);
	u32 devnum;
	// Numbers inside the disk's own minor range follow from first_minor: with first_minor 16 and
	// 16 minors, partition 3 gets minor 19. Partition 16 falls outside and takes an allocated
	// minor under BLOCK_EXT_MAJOR, which the error paths below must hand back.
	if (partno < disk->minors) {
		devnum = dev_make(u32(disk->major), u32(disk->first_minor + partno));
	} else {
		int minor = blk_alloc_ext_minor();
		if (minor < 0) {
			blk_device_drop(bdev);
			return error_ptr<blk_device>(minor);
		}
		devnum = dev_make(BLOCK_EXT_MAJOR, u32(minor));
	}
	if (meta) {
		// The metadata is copied because the caller's slot is freed with the scan state, while the
		// partition lives on.
		bdev->meta =
		    static_cast<partition_meta *>(kmemdup_noprof(meta, sizeof(*meta), GFP_KERNEL));
		if (!bdev->meta) {
			if (dev_major(devnum) == BLOCK_EXT_MAJOR)
				blk_free_ext_minor(dev_minor(devnum));
			blk_device_drop(bdev);
			return error_ptr<blk_device>(-ENOMEM);
		}
	}
	device *pdev = &bdev->dev;
	device *ddev = disk_to_dev(disk);
	pdev->cls = &disk_class;
	pdev->type = &partition_device_type;
	pdev->parent = ddev;
	pdev->devt = devnum;
	// The "p" keeps the numbers apart: partition 2 of "nvme0n1" becomes "nvme0n1p2", while that of
	// "sda" is plainly "sda2".
	int err = name_ends_in_digit(disk->disk_name)
		      ? dev_set_name(pdev, "%sp%d", disk->disk_name, partno)
		      : dev_set_name(pdev, "%s%d", disk->disk_name, partno);
	/* While the disk's own events wait, the partition's wait with them. */
	if (ddev->object.state & KOBJ_UEVENT_SUPPRESS)
		pdev->object.state |= KOBJ_UEVENT_SUPPRESS;
	if (!err)
		err = device_add(pdev);
	if (err) {
		if (dev_major(devnum) == BLOCK_EXT_MAJOR)
			blk_free_ext_minor(dev_minor(devnum));
		bdev->devnum = 0;
		blk_device_drop(bdev);
		return error_ptr<blk_device>(err);
	}
	// Created after device_add, when the parent object is registered. A failure here is turned
	// into an xarray error, so that it shares the unwinding below with a failed store.
	bdev->holders_dir = kobject_create_and_add("holders", &pdev->object);
	void *old = bdev->holders_dir
			? xa_store(disk->part_table, unsigned(partno), bdev, GFP_KERNEL)
			: xa_mk_internal(-ENOMEM);
	if (xa_is_err(old)) {
		kobject_put(bdev->holders_dir);
		bdev->holders_dir = nullptr;
		// From here on the device is registered, so unwinding needs device_del before the
		// reference is dropped; the failure path above did not.
		device_del(pdev);
		if (dev_major(devnum) == BLOCK_EXT_MAJOR)
			blk_free_ext_minor(dev_minor(devnum));
		bdev->devnum = 0;
		blk_device_drop(bdev);
		return error_ptr<blk_device>(xa_err(old));
	}
	// Comes after the last step that can fail, so no error path above has to take it back.
	blk_device_add(bdev, devnum);
	pdev->object.state &= u8(~KOBJ_UEVENT_SUPPRESS);
	if (!(ddev->object.state & KOBJ_UEVENT_SUPPRESS))
		(void)kobject_uevent(&pdev->object, KOBJ_ADD);
	return bdev;
}

blk_device *attr_part(device *dev)
{
	return dev_to_bdev(dev);
}

ssize_t partition_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(bdev_partno(attr_part(dev))));
}

// Start and size are given in 512-byte units, whatever the disk's logical block size.
ssize_t start_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)attr_part(dev)->start_sector);
}

ssize_t part_size_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(attr_part(dev)));
}

ssize_t part_ro_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_read_only(attr_part(dev)) ? 1 : 0);
}

ssize_t part_alignment_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", unsigned(bdev_alignment_offset(attr_part(dev))));
}

ssize_t part_discard_alignment_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", bdev_discard_alignment(attr_part(dev)));
}

ssize_t part_stat_show(device *dev, device_attr_file *, char *buf)
{
	return bdev_stat_show(attr_part(dev), buf);
}

ssize_t part_inflight_show(device *dev, device_attr_file *, char *buf)
{
	return bdev_inflight_show(attr_part(dev), buf);
}

device_attr_file partition_files[] = {
    {{"partition", 0444}, partition_show, nullptr},
    {{"start", 0444}, start_show, nullptr},
    {{"size", 0444}, part_size_show, nullptr},
    {{"ro", 0444}, part_ro_show, nullptr},
    {{"alignment_offset", 0444}, part_alignment_show, nullptr},
    {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr},
    {{"stat", 0444}, part_stat_show, nullptr},
    {{"inflight", 0444}, part_inflight_show, nullptr},
};

// Points into partition_files by index, so a file added there also needs an entry here, ahead of
// the null that ends the list.
sysfs_attribute *partition_attr_list[] = {
    &partition_files[0].attr, &partition_files[1].attr, &partition_files[2].attr,
    &partition_files[3].attr, &partition_files[4].attr, &partition_files[5].attr,
    &partition_files[6].attr, &partition_files[7].attr, nullptr,
};

const sysfs_attribute_group partition_attr_group = {.attrs = partition_attr_list};
const sysfs_attribute_group *const partition_attr_groups[] = {&partition_attr_group, nullptr};

// Adds the partition number, and the name and UUID when the table supplied them; an empty string
// leaves its variable out. The first variable that cannot be added stops the rest, and its error
// is returned.
int partition_uevent(const device *dev, uevent_environment *env)
{
	const blk_device *part = record_of(dev, blk_device, dev);
	int err = add_uevent_var(env, "PARTN=%u", bdev_partno(part));
	if (!err && part->meta && part->meta->volname[0])
		err = add_uevent_var(env, "PARTNAME=%s", part->meta->volname);
	if (!err && part->meta && part->meta->uuid[0])
		err = add_uevent_var(env, "PARTUUID=%s", part->meta->uuid);
	return err;
}

} // namespace

extern "C" {

constinit const device_type partition_device_type = {
    .name = "partition", .groups = partition_attr_groups, .uevent = partition_uevent};

// Takes the partition out of the table first, so that look-ups there stop finding it, then removes
// its directory and device. The reference is dropped last because every earlier step still uses
// the record.
void partition_drop(blk_device *part)
{
	gendisk *disk = part->disk;
	xa_erase(disk->part_table, bdev_partno(part));
	blk_device_unhash(part);
	kobject_put(part->holders_dir);
	part->holders_dir = nullptr;
	if (device_is_registered(&part->dev))
		device_del(&part->dev);
	blk_device_drop(part);
}
}

namespace
{

// Both callers hold open_mutex, so the table stands still during the walk. The walk starts at
// index 1, leaving entry 0 out; skip names a partition to ignore, or is -1 for none.
bool partition_overlaps_any(gendisk *disk, u64 start, u64 length, int skip)
{
	unsigned long idx;
	void *entry;
	bool overlap = false;
	xa_for_each_range(disk->part_table, idx, entry, 1, ~0ul)
	{
		auto *part = static_cast<blk_device *>(entry);
		if (int(idx) == skip)
			continue;
		u64 pstart = part->start_sector;
		// Ranges are half-open, so neighbours may touch: a new range of start 100 and length 50
		// does not collide with a partition at 150, as 150 > 150 is false, but length 51 does.
		if (start < pstart + bdev_nr_sectors(part) && start + length > pstart) {
			overlap = true;
			break;
		}
	}
	return overlap;
}

/* Adds the recorded partitions; true when the scan must start again. */
bool partitions_add_found(gendisk *disk, partition_scan_state *state) REQUIRES(disk->open_mutex)
{
	// Reached when a reader found its table yet also asked for a sector past the end. If the
	// capacity cannot be unlocked, the partitions that were recorded are still added.
	if (state->beyond_end) {
		pr_warn("%s: partition table partially beyond EOD, ", disk->disk_name);
		if (disk_try_unlock_native_capacity(disk))
			return true;
	}
	// Reading the capacity once is enough: any successful unlock below leaves the function at
	// once, and the caller starts over.
	u64 capacity = get_capacity(disk);
	// Slot 0 is passed over, as partition numbers start at 1; a slot of size zero is unused.
	for (int p = 1; p < state->limit; p++) {
		partition_slot *slot = &state->slots[p];
		u64 size = slot->size, from = slot->start;
		if (!size)
			continue;
		if (from >= capacity) {
			pr_warn("%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
				(unsigned long long)from);
			if (disk_try_unlock_native_capacity(disk))
				return true;
			continue;
		}
		if (from + size > capacity) {
			pr_warn("%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
				(unsigned long long)size);
			if (disk_try_unlock_native_capacity(disk))
				return true;
			// Cut to what the disk holds: with capacity 1000, a partition from 900 of size 200 is
			// added with size 100.
			size = capacity - from;
		}
		blk_device *part =
		    partition_add(disk, p, from, size, slot->has_meta ? &slot->meta : nullptr);
		// One partition that fails does not stop the others. -ENXIO is passed over without a
		// message.
		if (is_error_ptr(part) && int(ptr_error(part)) != -ENXIO)
			pr_err(" %s: p%d could not be added: %pe\n", disk->disk_name, p, part);
	}
	return false;
}

/* No new opens find the partition; its cache is written back and dropped with it. */
void partition_unhash_drop(blk_device *part)
{
	// Unhashing goes before the write-back: an opener arriving in between could otherwise dirty
	// the cache again.
	blk_device_unhash(part);
	bdev_invalidate_cache(part);
	partition_drop(part);
}

void drop_all_partitions(gendisk *disk) REQUIRES(disk->open_mutex)
{
	unsigned long idx;
	void *entry;
	xa_for_each_range(disk->part_table, idx, entry, 1, ~0ul)
	{
		auto *part = static_cast<blk_device *>(entry);
		// An open partition is reported but dropped all the same; callers are expected to have
		// ruled this out, as bdev_disk_changed does through open_partitions.
		WARN_ON_ONCE(atomic_read(&part->openers));
		partition_unhash_drop(part);
	}
}

} // namespace

extern "C" {

partition_scan_state *partition_scan_state_alloc(gendisk *disk)
{
	auto *state =
	    static_cast<partition_scan_state *>(kzalloc(sizeof(partition_scan_state), GFP_KERNEL));
	if (!state)
		return nullptr;
	state->slots = static_cast<partition_slot *>(
	    kcalloc(PARTITION_SLOTS, sizeof(partition_slot), GFP_KERNEL));
	state->message = static_cast<char *>(kmalloc(PARTITION_MSG_LEN, GFP_KERNEL));
	// Both allocations are checked together, and kfree accepts null, so one path covers either
	// failing.
	if (!state->slots || !state->message) {
		kfree(state->slots);
		kfree(state->message);
		kfree(state);
		return nullptr;
	}
	state->disk = disk;
	// The prefix partition_record puts before each number. The log reads " sda: sda1 sda2", but "
	// nvme0n1: p1 p2" for a name ending in a digit.
	if (name_ends_in_digit(disk->disk_name))
		(void)strscpy(state->name, "p");
	else
		(void)strscpy(state->name, disk->disk_name);
	state->limit = PARTITION_SLOTS;
	state->message_len = 0;
	// Besides beginning the line, this puts the first terminator into the buffer, which kmalloc
	// left uninitialised.
	partition_message(state, " %s:", disk->disk_name);
	return state;
}

void partition_scan_state_free(partition_scan_state *state)
{
	partition_put_sector(state);
	kfree(state->slots);
	kfree(state->message);
	kfree(state);
}

u32 partition_lbs(const partition_scan_state *state)
{
	return queue_logical_block_size(state->disk->queue);
}

// Appends at message_len and cuts what does not fit, keeping the text terminated.
void partition_message(partition_scan_state *state, const char *fmt, ...)
{
	if (state->message_len >= PARTITION_MSG_LEN - 1)
		return;
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(state->message + state->message_len,
			  PARTITION_MSG_LEN - state->message_len, fmt, args);
	va_end(args);
	// vsnprintf returns the length the text wanted, not what it wrote, hence the clamp: ten
	// characters at position 4090 would give 4100, but message_len stops at 4095, and later calls
	// then return at once.
	if (n > 0)
		state->message_len =
		    min(state->message_len + size_t(n), size_t(PARTITION_MSG_LEN - 1));
}

const u8 *partition_read_sector(partition_scan_state *state, u64 sector)
{
	// Only this case sets beyond_end; an unreadable page also gives null but leaves it alone. The
	// scan relies on the difference to choose between unlocking the capacity and reporting an I/O
	// error.
	if (sector >= get_capacity(state->disk)) {
		state->beyond_end = true;
		return nullptr;
	}
	/* Through the whole device's cache: what was written there and not yet flushed counts. */
	constexpr unsigned per_page_shift = PAGE_SHIFT - BLK_SECTOR_SHIFT;
	u32 index = u32(sector >> per_page_shift);
	// Neighbouring sectors share a page, so a reader walking a table seldom looks up a new one.
	// The old page is released before the new look-up, so after a failure nothing is cached and
	// cached_index means nothing.
	if (!state->cached || state->cached_index != index) {
		partition_put_sector(state);
		inode *whole = state->disk->whole->bd_inode;
		if (!whole)
			return nullptr;
		page *p = read_cache_page(whole->mapping, index, nullptr, nullptr);
		if (is_error_ptr(p))
			return nullptr;
		state->cached = p;
		state->cached_index = index;
	}
	// With 4 KiB pages there are 8 sectors to a page: sector 13 is in page 1, at offset 5 * 512 =
	// 2560.
	u32 offset = u32(sector & ((1u << per_page_shift) - 1)) << BLK_SECTOR_SHIFT;
	return static_cast<const u8 *>(page_address(state->cached)) + offset;
}

// Clearing the pointer makes a second call harmless, which the scan needs: it puts the sector
// after each reader and again when the state is freed.
void partition_put_sector(partition_scan_state *state)
{
	if (!state->cached)
		return;
	folio_put(page_folio(state->cached));
	state->cached = nullptr;
}

void partition_record(partition_scan_state *state, int n, u64 start, u64 size)
{
	if (n >= state->limit)
		return;
	partition_slot *slot = &state->slots[n];
	slot->start = start;
	slot->size = size;
	partition_message(state, " %s%d", state->name, n);
}

// Rebuilds the partitions from the table on disk; the caller holds open_mutex, as the helpers
// require. The jumps back to rescan follow a successful unlock, which the disk's state bit grants
// once, so they cannot go round forever.
int bdev_disk_changed(gendisk *disk, bool invalidate)
{
	if (!disk->whole->hashed)
		return -ENXIO;
rescan:
	// Checked before anything is dropped, and again on every rescan: with a partition open, the
	// existing ones stay as they are.
	if (disk->open_partitions)
		return -EBUSY;
	/* The table is read anew: what the cache holds dirty goes out first. */
	bdev_invalidate_cache(disk->whole);
	drop_all_partitions(disk);
	clear_bit(DISK_ST_NEED_SCAN, &disk->state);
	// Invalidating sets the capacity to zero, so the next test returns with the old partitions
	// gone and no table read. A disk that is both removable and barred from partitions keeps its
	// capacity.
	if (invalidate &&
	    !((disk->flags & DISK_F_REMOVABLE) && (disk->flags & DISK_F_NO_PARTITIONS)))
		set_capacity(disk, 0);
	if (!get_capacity(disk))
		return 0;
	if (!disk_can_scan_partitions(disk))
		return 0;
	probe_result found = partition_table_read(disk);
	if (!found.state) {
		if (found.error == -ENOSPC) {
			pr_warn("%s: partition table beyond EOD, ", disk->disk_name);
			if (disk_try_unlock_native_capacity(disk))
				goto rescan;
			return -EIO;
		}
		// Any other read failure becomes -EIO; a disk without a recognised table is no error and
		// simply has no partitions.
		return found.error ? -EIO : 0;
	}
	bool again = partitions_add_found(disk, found.state);
	partition_scan_state_free(found.state);
	if (again) {
		drop_all_partitions(disk);
		goto rescan;
	}
	return 0;
}

// Adds one partition by request, without touching the table on disk. The overlap test and the add
// share one hold of open_mutex, so no other partition can take the range in between.
int disk_partition_add(gendisk *disk, int partno, u64 start, u64 length)
{
	mutex_lock(&disk->open_mutex);
	int ret = 0;
	if (!disk->whole->hashed)
		ret = -ENXIO;
	else if (disk->flags & DISK_F_NO_PARTITIONS)
		ret = -EINVAL;
	else if (partition_overlaps_any(disk, start, length, -1))
		ret = -EBUSY;
	else {
		blk_device *part = partition_add(disk, partno, start, length, nullptr);
		ret = is_error_ptr(part) ? int(ptr_error(part)) : 0;
	}
	mutex_unlock(&disk->open_mutex);
	return ret;
}

int disk_partition_delete(gendisk *disk, int partno)
{
	mutex_lock(&disk->open_mutex);
	int ret = 0;
	auto *part = static_cast<blk_device *>(xa_load(disk->part_table, unsigned(partno)));
	// Zero and negative numbers are refused even if the look-up found an entry, so entry 0 cannot
	// be deleted this way.
	if (!part || partno <= 0)
		ret = -ENXIO;
	else if (atomic_read(&part->openers))
		ret = -EBUSY;
	else
		partition_unhash_drop(part);
	mutex_unlock(&disk->open_mutex);
	return ret;
}

// Changes the length in place, so the partition may stay open. The start must match the present
// one, as moving it would shift the data under its users.
int disk_partition_resize(gendisk *disk, int partno, u64 start, u64 length)
{
	mutex_lock(&disk->open_mutex);
	int ret = 0;
	auto *part = static_cast<blk_device *>(xa_load(disk->part_table, unsigned(partno)));
	if (!part || partno <= 0)
		ret = -ENXIO;
	else if (part->start_sector != start)
		ret = -EINVAL;
	else if (partition_overlaps_any(disk, start, length, partno))
		ret = -EBUSY;
	else
		blk_device_set_nr_sectors(part, length);
	mutex_unlock(&disk->open_mutex);
	return ret;
}
}
