/*
 * Disks: allocation, adding and deleting, capacity, the list of added
 * disks that /proc/partitions and the start-up's root-name lookup walk,
 * the disk devices of the class "block" with their attributes and events,
 * and the start-up of the block class's majors ("blkext" for extended
 * numbers). The start-up begins, as it must, with the queue start-up
 * ("kblockd" and the "request_queue" slab).
 */
#include <norva/atomic64.h>
#include <norva/backing-dev.h>
#include <norva/badblocks.h>
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/elevator.h>
#include <norva/bug.h>
#include <norva/dev_number.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/list.h>
#include <norva/jiffies.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/pm_runtime.h>
#include <norva/proc_fs.h>
#include <norva/ratelimit.h>
#include <norva/rwsem.h>
#include <norva/scanf.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/xarray.h>

namespace
{

// A disk goes through alloc, device_add_disk, del_gendisk and put_disk, and its memory lives until
// the last user of the whole device is gone. The readers (/proc, the root-name lookup, the boot
// listing) walk disk_list under this lock, which covers list membership only. The partitions of a
// disk sit in its part_table, whose add-time scan and removal run under the disk's own open_mutex.
// State bits in disk->state record how far a disk has come, and the teardown steps test them to
// decide what is still owed.
constinit DEFINE_MUTEX(disk_list_lock);
constinit LIST_HEAD(disk_list);
// Shared by all disks, so no two allocations or disk_inc_seq calls get the same number. The
// increment comes before the read, so the first number given out is 1.
constinit atomic64 diskseq_counter = ATOMIC64_INIT(0);

// Index 0 is the whole device, stored by gendisk_alloc_on_node; partitions sit at their partition
// number. An empty index gives null, which callers must check.
blk_device *disk_part(gendisk *disk, unsigned partno)
{
	return static_cast<blk_device *>(xa_load(disk->part_table, partno));
}

/* Devices of a disk in index order, the whole device first; stops when fn answers true. */
template <typename Fn>
bool disk_for_each_device(gendisk *disk, Fn fn)
{
	unsigned long idx;
	void *entry;
	xa_for_each(disk->part_table, idx, entry)
	{
		if (fn(static_cast<blk_device *>(entry)))
			return true;
	}
	return false;
}

// A hidden disk stays on disk_list like the others, so listings must filter it here. A capacity of
// 0, as with no medium or a dead disk, hides the partitions as well.
bool disk_visible(const gendisk *disk)
{
	return !(disk->flags & DISK_F_HIDDEN) && get_capacity(disk);
}

/* The number of (disk name, partition): a partition below the disk's minors even if absent. */
int lookup_disk_partition(const char *name, unsigned partno, u32 *devnum) REQUIRES(disk_list_lock)
{
	gendisk *disk;
	list_for_each_entry(disk, &disk_list, disk_link)
	{
		if (strcmp(disk->disk_name, name) != 0)
			continue;
		// Numbers inside the disk's own minor range are computed, not looked up, so a partition
		// that has not been scanned yet still resolves. With major 8, first minor 16 and 16
		// minors, partition 3 gives 8:19. Disks on the extended major have 0 minors, so they fall
		// through to the table, where even partition 0 must be found.
		if (partno < unsigned(disk->minors)) {
			*devnum = dev_make(u32(disk->major), u32(disk->first_minor) + partno);
			return 0;
		}
		blk_device *part = disk_part(disk, partno);
		if (part) {
			*devnum = part->devnum;
			return 0;
		}
	}
	return -ENODEV;
}

// Takes "<uuid>" or "<uuid>/PARTNROFF=<n>", the second naming a partition by its distance from the
// one with that UUID. Malformed text gives -EINVAL, a well-formed UUID that no disk has gives
// -ENODEV.
int lookup_partuuid(const char *text, u32 *devnum) REQUIRES(disk_list_lock)
{
	const char *slash = strchr(text, '/');
	size_t len = slash ? size_t(slash - text) : strlen(text);
	int offset = 0;
	if (slash) {
		char extra;
		// The trailing %c catches leftovers: "PARTNROFF=1" converts one field, "PARTNROFF=1x"
		// converts two and is refused, and so is a tail with no number.
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &extra) != 1)
			goto invalid;
	}
	if (!len)
		goto invalid;
	{
		gendisk *disk;
		list_for_each_entry(disk, &disk_list, disk_link)
		{
			blk_device *found = nullptr;
			disk_for_each_device(disk, [&](blk_device *bdev) {
				/* The whole UUID must match: a prefix picks nothing. */
				if (bdev->meta && strlen(bdev->meta->uuid) == len &&
				    !strncasecmp(bdev->meta->uuid, text, len))
					found = bdev;
				return found != nullptr;
			});
			if (!found)
				continue;
			if (!slash) {
				*devnum = found->devnum;
				return 0;
			}
			// The offset may be negative: a match on partition 3 with PARTNROFF=-2 takes partition
			// 1 of the same disk. If the table has no such index the call still returns 0, with
			// *devnum set to 0.
			blk_device *part =
			    disk_part(disk, u8(bdev_partno(found) + unsigned(offset)));
			*devnum = part ? part->devnum : 0;
			return 0;
		}
	}
	return -ENODEV;
invalid:
	pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	return -EINVAL;
}

// Labels need not be unique; the first match in the order the disks were added, then by partition
// index, wins. The comparison is exact and, unlike that of UUIDs, minds upper and lower case.
int lookup_partlabel(const char *label, u32 *devnum) REQUIRES(disk_list_lock)
{
	gendisk *disk;
	list_for_each_entry(disk, &disk_list, disk_link)
	{
		blk_device *found = nullptr;
		if (disk_for_each_device(disk, [&](blk_device *bdev) {
			    if (bdev->meta && !strcmp(bdev->meta->volname, label))
				    found = bdev;
			    return found != nullptr;
		    })) {
			*devnum = found->devnum;
			return 0;
		}
	}
	return -ENODEV;
}

// Resolves the part of a path after "/dev/" in three tries: as a disk name, as a disk name plus
// digits, and as a disk name plus "p" plus digits. The whole name goes first because disk names
// may themselves end in a digit. The work is done on a local copy, since the tries cut it shorter.
int lookup_dev_name(const char *path, u32 *devnum) REQUIRES(disk_list_lock)
{
	char name[DISK_NAME_LEN];
	if (strlen(path) > DISK_NAME_LEN - 1)
		return -EINVAL;
	(void)strscpy(name, path);
	// Names in sysfs cannot hold a slash, so a disk whose device node lies in a subdirectory is
	// registered with '!' instead: "cciss/c0d0" is looked up as "cciss!c0d0".
	for (char *p = name; *p; p++) {
		if (*p == '/')
			*p = '!';
	}
	if (!lookup_disk_partition(name, 0, devnum))
		return 0;
	size_t len = strlen(name), digits = len;
	while (digits && name[digits - 1] >= '0' && name[digits - 1] <= '9')
		digits--;
	// Nothing is left to try without trailing digits, with digits alone, or with a leading zero:
	// "sda01" must not pass for "sda1".
	if (digits == len || digits == 0 || name[digits] == '0')
		return -ENODEV;
	unsigned partno = 0;
	for (size_t i = digits; i < len; i++)
		partno = partno * 10 + unsigned(name[i] - '0');
	// For "sda1" the digits start at 3, so partno is 1 and the name is cut to "sda".
	name[digits] = 0;
	if (!lookup_disk_partition(name, partno, devnum))
		return 0;
	// The "p" separates the partition number only where the disk name ends in a digit. "nvme0n1p2"
	// was first cut to "nvme0n1p", which no disk matched; dropping the "p" gives "nvme0n1" with
	// partition 2. A "p" after a letter is taken as part of the name.
	if (digits >= 2 && name[digits - 1] == 'p' && name[digits - 2] >= '0' &&
	    name[digits - 2] <= '9') {
		name[digits - 1] = 0;
		if (!lookup_disk_partition(name, partno, devnum))
			return 0;
	}
	return -ENODEV;
}

// Reads a bare device number: "major:minor", "major:minor:third" with the third value ignored, or
// a single hexadecimal number. It touches no disk, so a number is accepted even if nothing answers
// to it yet.
int lookup_number(const char *text, u32 *devnum)
{
	unsigned major, minor, third;
	char extra;
	int fields = sscanf(text, "%u:%u%c", &major, &minor, &extra);
	// "8:1:0" converts three fields in the first scan, because %c takes the second colon, so it is
	// read again with the longer form. Text such as "801" fails both and ends with 0 fields, which
	// leads to the hexadecimal reading.
	if (fields != 2)
		fields = sscanf(text, "%u:%u:%u%c", &major, &minor, &third, &extra) == 3 ? 2 : 0;
	if (fields == 2) {
		// The limits are those of the number's packing, 12 bits of major and DEV_MINOR_MASK for
		// the minor; larger values would spill into each other's bits.
		if (major > 4095 || minor > DEV_MINOR_MASK)
			return -EINVAL;
		*devnum = dev_make(major, minor);
		return 0;
	}
	char *end;
	unsigned long v = simple_strtoul(text, &end, 16);
	// The whole text must be consumed and must not be empty, so "80z" and "" are both refused.
	if (*end || end == text)
		return -EINVAL;
	*devnum = dev_decode32(u32(v));
	return 0;
}

int partitions_show(seq_file *m, void *)
{
	seq_puts(m, "major minor  #blocks  name\n\n");
	mutex_lock(&disk_list_lock);
	gendisk *disk;
	list_for_each_entry(disk, &disk_list, disk_link)
	{
		if (!disk_visible(disk))
			continue;
		// Sizes are kept in 512-byte sectors and shown in 1 KiB blocks, hence the shift: 2048
		// sectors print as 1024. The lambda answers false so that the walk goes on to the last
		// partition.
		disk_for_each_device(disk, [&](blk_device *bdev) {
			u64 sectors = bdev_nr_sectors(bdev);
			if (sectors)
				seq_printf(m, "%4d  %7d %10llu %pg\n", int(dev_major(bdev->devnum)),
					   int(dev_minor(bdev->devnum)),
					   (unsigned long long)(sectors >> 1), bdev);
			return false;
		});
	}
	mutex_unlock(&disk_list_lock);
	return 0;
}

/* A device's counters summed over the processors, in-flight counts clamped at 0. */
blk_io_stats device_stats_sum(blk_device *bdev)
{
	blk_io_stats sum = {};
	unsigned cpu;
	for_each_possible_cpu(cpu)
	{
		// The counters are read without stopping the processors that update them, so the sum is a
		// close picture and not an exact moment.
		const blk_io_stats *s = per_cpu_ptr(bdev->stats, cpu);
		for (unsigned g = 0; g < 4; g++) {
			sum.group[g].nsecs += s->group[g].nsecs;
			sum.group[g].sectors += s->group[g].sectors;
			sum.group[g].ios += s->group[g].ios;
			sum.group[g].merges += s->group[g].merges;
		}
		sum.busy_jiffies += s->busy_jiffies;
		sum.in_flight[0] += s->in_flight[0];
		sum.in_flight[1] += s->in_flight[1];
	}
	// An I/O may start on one processor and end on another, so a single count can be negative: +1
	// on one and -1 on the other add up to 0. A sum taken while counts move can still dip below 0,
	// which would print as a huge unsigned number.
	for (s32 &n : sum.in_flight)
		n = max(n, s32(0));
	return sum;
}

// Rounds down, so 1999999 ns is 1 ms. The result is 32 bits wide and wraps after about 49.7 days
// of summed time; readers must work with differences.
u32 stat_ms(u64 nsecs)
{
	return u32(nsecs / 1000000);
}

int diskstats_show(seq_file *m, void *)
{
	mutex_lock(&disk_list_lock);
	gendisk *disk;
	list_for_each_entry(disk, &disk_list, disk_link)
	{
		disk_for_each_device(disk, [&](blk_device *bdev) {
			// An empty partition is left out, but the whole device is printed even at size 0,
			// unlike in /proc/partitions.
			if (bdev_is_partition(bdev) && !bdev_nr_sectors(bdev))
				return false;
			if (bdev->stats->in_flight[0] || bdev->stats->in_flight[1])
				blk_update_busy_time(bdev, jiffies, false);
			blk_io_stats st = device_stats_sum(bdev);
			const auto &r = st.group[STAT_GROUP_READ], &w = st.group[STAT_GROUP_WRITE],
				   &d = st.group[STAT_GROUP_DISCARD],
				   &f = st.group[STAT_GROUP_FLUSH];
			seq_printf(m, "%4d %7d %pg", int(dev_major(bdev->devnum)),
				   int(dev_minor(bdev->devnum)), bdev);
			// The field order is an interface that user programs parse by position, and
			// bdev_stat_show prints the same values in the same order, so the two must change
			// together. Times are added as nanoseconds before the division: four groups of 600000
			// ns each show 0 ms alone but 2 ms in the total.
			seq_printf(
			    m, " %lu %lu %llu %u %lu %lu %llu %u %u %u %u %lu %lu %llu %u %lu %u\n",
			    (unsigned long)r.ios, (unsigned long)r.merges,
			    (unsigned long long)r.sectors, stat_ms(r.nsecs), (unsigned long)w.ios,
			    (unsigned long)w.merges, (unsigned long long)w.sectors,
			    stat_ms(w.nsecs), unsigned(st.in_flight[0] + st.in_flight[1]),
			    st.busy_jiffies, stat_ms(r.nsecs + w.nsecs + d.nsecs + f.nsecs),
			    (unsigned long)d.ios, (unsigned long)d.merges,
			    (unsigned long long)d.sectors, stat_ms(d.nsecs), (unsigned long)f.ios,
			    stat_ms(f.nsecs));
			return false;
		});
	}
	mutex_unlock(&disk_list_lock);
	return 0;
}

/* The top-level "block" directory: a link per disk, named after it. */
kobject *block_links_dir;

gendisk *attr_disk(device *dev)
{
	return dev_to_disk(dev);
}

ssize_t range_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", attr_disk(dev)->minors);
}

// Tells how many partitions the disk may have, the whole device counted in, so a disk that takes
// no partitions answers 1.
ssize_t ext_range_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n",
			  (attr_disk(dev)->flags & DISK_F_NO_PARTITIONS) ? 1 : DISK_MAX_PARTS);
}

ssize_t removable_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & DISK_F_REMOVABLE) ? 1 : 0);
}

ssize_t hidden_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & DISK_F_HIDDEN) ? 1 : 0);
}

ssize_t disk_ro_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_read_only(attr_disk(dev)->whole) ? 1 : 0);
}

// Goes through the block device and not the disk, so it reports the size of the very device the
// attribute belongs to.
ssize_t size_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}

ssize_t disk_alignment_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_alignment_offset(attr_disk(dev)->whole));
}

ssize_t disk_discard_alignment_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", bdev_discard_alignment(attr_disk(dev)->whole));
}

ssize_t capability_show(device *, device_attr_file *, char *buf)
{
	pr_warn_once("the capability attribute has been deprecated.\n");
	return sysfs_emit(buf, "0\n");
}

ssize_t stat_show(device *dev, device_attr_file *, char *buf)
{
	return bdev_stat_show(dev_to_bdev(dev), buf);
}

ssize_t inflight_show(device *dev, device_attr_file *, char *buf)
{
	return bdev_inflight_show(dev_to_bdev(dev), buf);
}

ssize_t diskseq_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)attr_disk(dev)->diskseq);
}

ssize_t partscan_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", disk_can_scan_partitions(attr_disk(dev)) ? 1u : 0u);
}

// disk_attr_visible hides the file on a disk without a list when the attributes are created; the
// null test here covers a list that is absent at reading time.
ssize_t badblocks_show(device *dev, device_attr_file *, char *buf)
{
	gendisk *disk = attr_disk(dev);
	if (!disk->bb)
		return sysfs_emit(buf, "\n");
	return ssize_t(badblock_show(disk->bb, buf, false));
}

ssize_t badblocks_write(device *dev, device_attr_file *, const char *buf, size_t count)
{
	gendisk *disk = attr_disk(dev);
	if (!disk->bb)
		return -ENXIO;
	return badblock_store(disk->bb, buf, count);
}

// The order matters: disk_attr_list picks entries by index and disk_attr_visible knows "badblocks"
// as index 16. A new entry goes at the end, or both places must be adjusted.
device_attr_file disk_files[] = {
    {{"range", 0444}, range_show, nullptr},
    {{"ext_range", 0444}, ext_range_show, nullptr},
    {{"removable", 0444}, removable_show, nullptr},
    {{"hidden", 0444}, hidden_show, nullptr},
    {{"ro", 0444}, disk_ro_show, nullptr},
    {{"size", 0444}, size_show, nullptr},
    {{"alignment_offset", 0444}, disk_alignment_show, nullptr},
    {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr},
    {{"capability", 0444}, capability_show, nullptr},
    {{"stat", 0444}, stat_show, nullptr},
    {{"inflight", 0444}, inflight_show, nullptr},
    {{"events", 0444}, disk_events_show, nullptr},
    {{"events_async", 0444}, disk_events_async_show, nullptr},
    {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show, disk_events_poll_msecs_store},
    {{"diskseq", 0444}, diskseq_show, nullptr},
    {{"partscan", 0444}, partscan_show, nullptr},
    {{"badblocks", 0644}, badblocks_show, badblocks_write},
};

sysfs_attribute *disk_attr_list[] = {
    &disk_files[0].attr,  &disk_files[1].attr,  &disk_files[2].attr,
    &disk_files[3].attr,  &disk_files[4].attr,  &disk_files[5].attr,
    &disk_files[6].attr,  &disk_files[7].attr,  &disk_files[8].attr,
    &disk_files[9].attr,  &disk_files[10].attr, &disk_files[11].attr,
    &disk_files[12].attr, &disk_files[13].attr, &disk_files[14].attr,
    &disk_files[15].attr, &disk_files[16].attr, nullptr,
};

/* "badblocks" is shown only on a disk that carries a list. */
u16 disk_attr_visible(kobject *obj, sysfs_attribute *attr, int)
{
	gendisk *disk = dev_to_disk(kobj_to_dev(obj));
	if (attr == &disk_files[16].attr && !disk->bb)
		return 0;
	return attr->mode;
}

const sysfs_attribute_group disk_attr_group = {.visible_mode = disk_attr_visible,
					       .attrs = disk_attr_list};
const sysfs_attribute_group *const disk_attr_groups[] = {&disk_attr_group, nullptr};

int disk_class_uevent(const device *dev, uevent_environment *env)
{
	/* Only the block layer's own devices carry a disk. */
	if (dev->type != &disk_type && dev->type != &partition_device_type)
		return 0;
	// The step from the device to its blk_device is valid only for a device embedded in one, which
	// the type check above ensures. Partitions report the sequence number of their disk.
	const gendisk *disk = record_of(dev, blk_device, dev)->disk;
	return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)disk->diskseq);
}

/* The "change" event of a disk with one variable. */
void disk_change_event(gendisk *disk, const char *var)
{
	if (!device_is_registered(disk_to_dev(disk)))
		return; /* not added yet: the "add" event tells of the state */
	// The event interface takes writable strings, so the variable is copied first. The buffer
	// holds 23 characters and the terminator; "DISK_RO=1" and "RESIZE=1" fit easily.
	char text[24];
	(void)strscpy(text, var);
	char *envp[] = {text, nullptr};
	(void)kobject_uevent_env(&disk_to_dev(disk)->object, KOBJ_CHANGE, envp);
}

/* The event of the whole device and of each non-empty partition that still has a reference. */
void disk_send_uevents(gendisk *disk, uevent_action action)
{
	unsigned long idx;
	void *entry;
	xa_for_each(disk->part_table, idx, entry)
	{
		auto *bdev = static_cast<blk_device *>(entry);
		// Index 0 is exempt from the size test, so a disk without a medium still announces itself.
		if (idx && !bdev_nr_sectors(bdev))
			continue;
		if (!device_is_registered(&bdev->dev))
			continue;
		(void)kobject_uevent(&bdev->dev.object, action);
	}
}

int partitions_proc_start_up(void)
{
	proc_create_single_data("partitions", 0, nullptr, partitions_show, nullptr);
	proc_create_single_data("diskstats", 0, nullptr, diskstats_show, nullptr);
	return 0;
}
device_initcall(partitions_proc_start_up);

} // namespace

extern "C" {

constinit const device_class disk_class = {.name = "block", .dev_uevent = disk_class_uevent};
// The attribute groups hang on the type and not on the class, so partitions, which share the class
// but have a type of their own, do not get the files of a disk.
constinit const device_type disk_type = {.name = "disk", .groups = disk_attr_groups};

// May be called more than once: the links directory doubles as the "done" mark. It is set last, so
// after a failure the class is unregistered again and a later call starts afresh.
int block_class_register(void)
{
	if (block_links_dir)
		return 0;
	int err = class_register(&disk_class);
	if (err)
		return err;
	block_links_dir = kobject_create_and_add("block", nullptr);
	if (!block_links_dir) {
		class_unregister(&disk_class);
		return -ENOMEM;
	}
	return 0;
}

int disk_class_start_up(void)
{
	blk_queue_start_up();
	int err = block_class_register();
	// No disk can be added without the class and its directory, so this stops the start-up, while
	// a missing "blkext" registration only costs a warning.
	if (err)
		panic("block: the block class was not registered: %d\n", err);
	err = __register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr);
	if (err)
		pr_warn("block: blkext major not registered: %d\n", err);
	return 0;
}
subsys_initcall(disk_class_start_up);

// Gives the disk a fresh number, so that user space can tell its present content from what the
// same name held before.
void disk_inc_seq(gendisk *disk)
{
	disk->diskseq = u64(atomic64_inc_return(&diskseq_counter));
}

ssize_t bdev_stat_show(blk_device *bdev, char *buf)
{
	if (bdev->stats->in_flight[0] || bdev->stats->in_flight[1])
		blk_update_busy_time(bdev, jiffies, false);
	blk_io_stats st = device_stats_sum(bdev);
	const auto &r = st.group[STAT_GROUP_READ], &w = st.group[STAT_GROUP_WRITE],
		   &d = st.group[STAT_GROUP_DISCARD], &f = st.group[STAT_GROUP_FLUSH];
	return sysfs_emit(buf,
			  "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u "
			  "%8lu %8u\n",
			  (unsigned long)r.ios, (unsigned long)r.merges,
			  (unsigned long long)r.sectors, stat_ms(r.nsecs), (unsigned long)w.ios,
			  (unsigned long)w.merges, (unsigned long long)w.sectors, stat_ms(w.nsecs),
			  unsigned(st.in_flight[0] + st.in_flight[1]), st.busy_jiffies,
			  stat_ms(r.nsecs + w.nsecs + d.nsecs + f.nsecs), (unsigned long)d.ios,
			  (unsigned long)d.merges, (unsigned long long)d.sectors, stat_ms(d.nsecs),
			  (unsigned long)f.ios, stat_ms(f.nsecs));
}

// A multi-queue device has its requests counted by the multi-queue layer; for the others the
// per-processor counters are the only source. The two numbers are reads, then writes.
ssize_t bdev_inflight_show(blk_device *bdev, char *buf)
{
	unsigned counts[2] = {};
	if (queue_is_mq(bdev->queue)) {
		blk_mq_count_in_flight(bdev, counts);
	} else {
		blk_io_stats st = device_stats_sum(bdev);
		counts[0] = unsigned(st.in_flight[0]);
		counts[1] = unsigned(st.in_flight[1]);
	}
	return sysfs_emit(buf, "%8u %8u\n", counts[0], counts[1]);
}

// Builds a disk around a queue the caller already holds. On failure it undoes its own steps in
// reverse and returns null, leaving the queue to the caller; q->disk is set only after the last
// step that can fail, so a failed call leaves no pointer to freed memory in the queue.
gendisk *gendisk_alloc_on_node(request_queue *q, int node)
{
	auto *disk = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
	if (!disk)
		return nullptr;
	if (bioset_init(&disk->split_set, 2, 0, BSF_SEGMENTS))
		goto free_disk;
	disk->queue = q;
	disk->bdi = bdi_allocate(node);
	if (!disk->bdi)
		goto free_set;
	disk->whole = blk_device_alloc(disk, 0);
	if (!disk->whole)
		goto free_bdi;
	mutex_init_generic(&disk->open_mutex);
	disk->part_table = static_cast<xarray *>(kzalloc(sizeof(xarray), GFP_KERNEL));
	if (!disk->part_table)
		goto free_whole;
	xa_init(disk->part_table);
	// The whole device must be in the table from the start, since the event, death and unhash
	// walks reach it through index 0.
	if (xa_is_err(xa_store(disk->part_table, 0, disk->whole, GFP_KERNEL)))
		goto free_table;
	INIT_LIST_HEAD(&disk->disk_link);
	disk->diskseq = u64(atomic64_inc_return(&diskseq_counter));
	q->disk = disk;
	disk_to_dev(disk)->cls = &disk_class;
	disk_to_dev(disk)->type = &disk_type;
	blk_queue_sysfs_init(disk);
	(void)node;
	return disk;
free_table:
	kfree(disk->part_table);
free_whole:
	blk_device_drop(disk->whole);
free_bdi:
	bdi_put(disk->bdi);
free_set:
	bioset_exit(&disk->split_set);
free_disk:
	kfree(disk);
	return nullptr;
}

gendisk *__blk_alloc_disk(queue_limits *lim, int node)
{
	// A caller without limits of its own passes null and gets an all-zero set, which
	// blk_queue_alloc takes as its input.
	queue_limits zero = {};
	request_queue *q = blk_queue_alloc(lim ? lim : &zero, node);
	if (is_error_ptr(q))
		return error_ptr_cast<gendisk>(q);
	gendisk *disk = gendisk_alloc_on_node(q, node);
	if (!disk) {
		blk_put_queue(q);
		return error_ptr<gendisk>(-ENOMEM);
	}
	// Marks the queue as the disk's own. The mark decides later whether the disk's death also
	// makes the queue dying, and whether removal closes the queue or hands it back unfrozen.
	set_bit(DISK_ST_OWNS_QUEUE, &disk->state);
	return disk;
}

gendisk *__blk_mq_alloc_disk(blk_mq_tag_pool *pool, const queue_limits *lim, void *queue_data)
{
	request_queue *q = blk_mq_queue_alloc(pool, lim, queue_data);
	if (is_error_ptr(q))
		return error_ptr_cast<gendisk>(q);
	gendisk *disk = gendisk_alloc_on_node(q, pool->node);
	if (!disk) {
		blk_mq_queue_destroy(q);
		return error_ptr<gendisk>(-ENOMEM);
	}
	set_bit(DISK_ST_OWNS_QUEUE, &disk->state);
	return disk;
}

void set_disk_ro(gendisk *disk, bool read_only)
{
	// The atomic test-and-change tells whether this very call flipped the bit, so setting the same
	// state twice, or from two threads at once, sends one event and not two.
	bool changed = read_only ? !test_and_set_bit(DISK_ST_READ_ONLY, &disk->state)
				 : test_and_clear_bit(DISK_ST_READ_ONLY, &disk->state);
	if (changed)
		disk_change_event(disk, read_only ? "DISK_RO=1" : "DISK_RO=0");
}

/*
 * The driver's reference goes: the partitions leave the table, and the
 * disk itself lives on while open files (or partitions they hold) keep
 * its whole device.
 */
void put_disk(gendisk *disk)
{
	if (!disk)
		return;
	// A disk that was added must go through del_gendisk before this point; a whole device that is
	// still hashed could be opened while its disk goes away.
	WARN_ON_ONCE(disk->whole->hashed);
	unsigned long idx;
	void *entry;
	// The range starts at 1: the whole device stays in the table, and only the put at the end
	// gives up the driver's reference to it.
	xa_for_each_range(disk->part_table, idx, entry, 1, ~0ul)
	{
		auto *part = static_cast<blk_device *>(entry);
		xa_erase(disk->part_table, idx);
		blk_device_drop(part);
	}
	blk_device_unhash(disk->whole);
	set_bit(DISK_ST_PUT, &disk->state);
	blk_device_put(disk->whole);
}

// Gives back what the disk holds, but neither the bdi nor the gendisk itself; those are left to
// disk_free, which therefore has to come second. It also serves disks that were allocated but
// never added, hence the tests of what was really done.
void disk_release(gendisk *disk)
{
	xa_destroy(disk->part_table);
	kfree(disk->part_table);
	disk->part_table = nullptr;
	disk_ia_ranges_unregister(disk);
	disk_events_release(disk);
	kobject_put(&disk->queue_kobj);
	/* A multi-queue disk that was never added still has its queue's contexts. */
	if (queue_is_mq(disk->queue) && disk_state_test(disk, DISK_ST_OWNS_QUEUE) &&
	    !blk_queue_dying(disk->queue))
		blk_mq_queue_destroy(disk->queue);
	disk->queue->disk = nullptr;
	blk_put_queue(disk->queue);
	// The driver's free operation is owed only if device_add_disk succeeded. After a failed add
	// the driver still cleans up by itself, and a call here would free its data twice.
	bool added = disk_state_test(disk, DISK_ST_ADDED);
	if (added && disk->ops && disk->ops->free_disk)
		disk->ops->free_disk(disk);
	// The extended minor is kept until now, not just until del_gendisk, so that no new disk gets
	// the number while old openers remain. A failed add has already freed it and reset the major
	// to 0.
	if (disk->major == int(BLOCK_EXT_MAJOR))
		blk_free_ext_minor(unsigned(disk->first_minor));
	bioset_exit(&disk->split_set);
}

void disk_free(gendisk *disk)
{
	bdi_put(disk->bdi);
	kfree(disk);
}

void set_capacity(gendisk *disk, u64 sectors)
{
	if (sectors > DISK_MAX_SECTORS) {
		pr_warn_once("%s: truncate capacity from %lld to %lld\n", disk->disk_name,
			     (long long)sectors, (long long)DISK_MAX_SECTORS);
		sectors = DISK_MAX_SECTORS;
	}
	blk_device_set_nr_sectors(disk->whole, sectors);
}

// Hidden disks are not given to blk_device_add when added, so code that also handles those has to
// test DISK_F_HIDDEN beside this.
bool disk_is_live(const gendisk *disk)
{
	return disk->whole->hashed;
}

bool set_capacity_and_notify(gendisk *disk, u64 sectors)
{
	u64 old = get_capacity(disk);
	set_capacity(disk, sectors);
	// Read back because set_capacity may have cut the value to DISK_MAX_SECTORS; comparing the
	// request itself would report a change that did not take place.
	sectors = get_capacity(disk);
	if (sectors == old || !disk_is_live(disk) || (disk->flags & DISK_F_HIDDEN))
		return false;
	// One budget for all disks, ten messages in five seconds. It limits the log line only; the
	// event below is sent regardless.
	static DEFINE_RATELIMIT_STATE(capacity_messages, 5 * HZ, 10);
	if (__ratelimit(&capacity_messages))
		pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name,
			(long long)old, (long long)sectors);
	/* A disk that comes or goes to nothing has no resize to tell of. */
	if (!old || !sectors)
		return false;
	disk_change_event(disk, "RESIZE=1");
	return true;
}

bool disk_can_scan_partitions(const gendisk *disk)
{
	return !(disk->flags & (DISK_F_HIDDEN | DISK_F_NO_PARTITIONS)) &&
	       !disk_state_test(disk, DISK_ST_NO_SCAN);
}

namespace
{

/* The steps of adding a disk that fail cleanly: the device, its directories and queue. */
int disk_add_steps(device *parent, gendisk *disk, const void *groups)
{
	if (WARN_ON_ONCE(get_capacity(disk) > DISK_MAX_SECTORS))
		return -EINVAL;
	const disk_operations *ops = disk->ops;
	// A disk has exactly one way to take I/O: requests through the multi-queue layer or the
	// driver's submit_bio. Having both, or neither, is refused before anything is allocated.
	if (queue_is_mq(disk->queue)) {
		if (ops && (ops->submit_bio || ops->poll_bio))
			return -EINVAL;
	} else {
		if (!ops || !ops->submit_bio)
			return -EINVAL;
		atomic_or(int(BDEV_F_OWN_SUBMIT), &disk->whole->flags);
	}
	// A driver with a major of its own must also say how many minors it uses; one without a major
	// must leave minors at 0 and gets a single extended minor.
	if (disk->major) {
		if (WARN_ON_ONCE(!disk->minors))
			return -EINVAL;
		if (disk->minors > DISK_MAX_PARTS) {
			pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
			disk->minors = DISK_MAX_PARTS;
		}
		// The first two tests keep the sum in the third from wrapping. Minors 0 up to
		// DEV_MINOR_MASK exist, so a range may end exactly at DEV_MINOR_MASK + 1 but not beyond.
		if (u32(disk->first_minor) > DEV_MINOR_MASK ||
		    u32(disk->minors) > DEV_MINOR_MASK + 1 ||
		    u32(disk->first_minor) + u32(disk->minors) > DEV_MINOR_MASK + 1)
			return -EINVAL;
	} else {
		if (WARN_ON_ONCE(disk->minors))
			return -EINVAL;
		int minor = blk_alloc_ext_minor();
		if (minor < 0)
			return minor;
		disk->major = int(BLOCK_EXT_MAJOR);
		disk->first_minor = minor;
	}
	u32 devnum = dev_make(u32(disk->major), u32(disk->first_minor));
	bool hidden = disk->flags & DISK_F_HIDDEN;
	device *ddev = disk_to_dev(disk);
	int err;

	/* The events of the disk and its partitions go out together once it is scanned. */
	ddev->object.state |= KOBJ_UEVENT_SUPPRESS;
	ddev->parent = parent;
	ddev->groups = static_cast<const sysfs_attribute_group *const *>(groups);
	disk->parent = parent;
	err = dev_set_name(ddev, "%s", disk->disk_name);
	if (err)
		goto free_minor;
	// Without a number the driver core makes no device node, so a hidden disk appears in sysfs but
	// cannot be opened by path.
	if (!hidden)
		ddev->devt = devnum;
	err = device_add(ddev);
	if (err)
		goto free_minor;
	err = disk_events_alloc(disk);
	if (err)
		goto del_device;
	err = sysfs_create_link(block_links_dir, &ddev->object, kobject_name(&ddev->object));
	if (err)
		goto free_events;
	// From here on, allocations made while the device changes its power state must not start I/O,
	// which might wait for this same device to wake. Both the failure path and the removal take
	// the mark back.
	pm_runtime_mark_memalloc_noio(ddev, true);
	// The two directory calls below return null and no error code, so the code is set ahead for
	// both of them.
	err = -ENOMEM;
	disk->whole->holders_dir = kobject_create_and_add("holders", &ddev->object);
	if (!disk->whole->holders_dir)
		goto del_link;
	disk->slaves_dir = kobject_create_and_add("slaves", &ddev->object);
	if (!disk->slaves_dir)
		goto del_holders;
	err = blk_register_queue(disk);
	if (err)
		goto del_slaves;
	if (!hidden) {
		err =
		    bdi_register_name(disk->bdi, "%u:%u", u32(disk->major), u32(disk->first_minor));
		if (err)
			goto unregister_queue;
		disk->bdi->owner = get_device(ddev);
		if (disk->bdi->dev) {
			err = sysfs_create_link(&ddev->object, &disk->bdi->dev->object, "bdi");
			if (err)
				goto unregister_bdi;
		}
	} else {
		// blk_device_add, which is handed the number of a visible disk, is skipped for a hidden
		// one, so the number is stored directly.
		disk->whole->devnum = devnum;
	}
	return 0;

unregister_bdi:
	bdi_unregister_device(disk->bdi);
unregister_queue:
	blk_unregister_queue(disk);
del_slaves:
	kobject_put(disk->slaves_dir);
	disk->slaves_dir = nullptr;
del_holders:
	kobject_put(disk->whole->holders_dir);
	disk->whole->holders_dir = nullptr;
del_link:
	pm_runtime_mark_memalloc_noio(ddev, false);
	sysfs_remove_link(block_links_dir, kobject_name(&ddev->object));
free_events:
	disk_events_release(disk);
del_device:
	device_del(ddev);
free_minor:
	// The minor goes back and both fields return to 0, so that the driver may try again and
	// disk_release does not free the same minor a second time. A driver's own major is left alone.
	if (disk->major == int(BLOCK_EXT_MAJOR)) {
		blk_free_ext_minor(unsigned(disk->first_minor));
		disk->major = 0;
		disk->first_minor = 0;
	}
	return err;
}

} // namespace

// First come the steps that can fail, then those that make the disk reachable. Once disk_add_steps
// has succeeded nothing here returns an error, so there is no undo for the second half.
int device_add_disk(device *parent, gendisk *disk, const void *groups)
{
	int err;
	/* A multi-queue disk is added with its pool's hardware-queue count held. */
	if (queue_is_mq(disk->queue)) {
		rwsem *update = &disk->queue->tag_pool->update_nr_hwq_lock;
		down_read(update);
		err = disk_add_steps(parent, disk, groups);
		up_read(update);
	} else {
		err = disk_add_steps(parent, disk, groups);
	}
	if (err)
		return err;
	bool hidden = disk->flags & DISK_F_HIDDEN;
	device *ddev = disk_to_dev(disk);
	mutex_lock(&disk_list_lock);
	list_add_tail(&disk->disk_link, &disk_list);
	mutex_unlock(&disk_list_lock);
	if (!hidden) {
		// The disk becomes openable before the scan, because reading the partition table needs a
		// working whole device. The result of the scan is ignored: a disk with an unreadable table
		// is still a usable disk.
		blk_device_add(disk->whole, dev_make(u32(disk->major), u32(disk->first_minor)));
		if (get_capacity(disk) && disk_can_scan_partitions(disk)) {
			mutex_lock(&disk->open_mutex);
			set_bit(DISK_ST_NEED_SCAN, &disk->state);
			(void)bdev_disk_changed(disk, false);
			mutex_unlock(&disk->open_mutex);
		}
		// Only now do the "add" events go out, so a listener that hears of the disk finds its
		// partitions in place. A hidden disk stays suppressed and announces nothing.
		ddev->object.state &= u8(~KOBJ_UEVENT_SUPPRESS);
		disk_send_uevents(disk, KOBJ_ADD);
	}
	queue_limits_apply_readahead(disk->bdi, &disk->queue->limits);
	disk_events_add(disk);
	// Set last; disk_remove refuses a disk without this bit, and disk_release reads it to see
	// whether the driver's free operation is owed.
	set_bit(DISK_ST_ADDED, &disk->state);
	return 0;
}

void disk_report_dead(gendisk *disk, bool surprise)
{
	unsigned long idx;
	void *entry;
	xa_for_each(disk->part_table, idx, entry)
	{
		auto *bdev = static_cast<blk_device *>(entry);
		// A device whose count has already reached 0 is being freed and must not be revived, so it
		// is skipped. For the others the reference keeps the device alive through the report.
		if (!refcount_inc_not_zero(&bdev->refs))
			continue;
		bdev_report_dead(bdev, surprise);
		blk_device_put(bdev);
	}
}

void disk_set_dead_state(gendisk *disk)
{
	// Runs its body once per disk, whoever comes first, disk_declare_dead or the removal. The
	// drain started below is matched by a single wait and unfreeze in disk_queue_close, so a
	// second start would leave a shared queue frozen for good.
	if (test_and_set_bit(DISK_ST_DEAD, &disk->state))
		return;
	// A queue the disk does not own may serve another disk later, so it is drained but not marked
	// dying here.
	if (disk_state_test(disk, DISK_ST_OWNS_QUEUE))
		blk_queue_flag_set(QF_DYING, disk->queue);
	set_capacity(disk, 0);
	blk_queue_drain_start(disk->queue);
}

// For a device that has vanished: the queue is marked dying whoever owns it, so waiters give up
// instead of waiting for a device that will not answer. Holders are told last, with the surprise
// flag set, when new I/O is already cut off. del_gendisk is still needed afterwards.
void disk_declare_dead(gendisk *disk)
{
	blk_queue_flag_set(QF_DYING, disk->queue);
	disk_set_dead_state(disk);
	disk_report_dead(disk, true);
}

namespace
{

void bdev_stats_zero(blk_device *bdev)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		memset(per_cpu_ptr(bdev->stats, cpu), 0, sizeof(blk_io_stats));
	bdev->stamp = 0;
}

/*
 * The queue of a removed disk: with nothing left in it, its work stopped
 * and dispatch quiet, the scheduler and the quality-of-service policies go;
 * a queue the disk owns leaves the multi-queue layer, another one is
 * unfrozen for its owner (its usage counter kept atomic).
 */
void disk_queue_close(gendisk *disk)
{
	request_queue *q = disk->queue;
	// Waits for the drain that disk_set_dead_state began. Everything below relies on no I/O being
	// inside the queue.
	blk_queue_freeze_wait(q);
	blk_queue_sync(q);
	if (queue_is_mq(q))
		blk_mq_cancel_work(q);
	blk_mq_quiesce_queue(q);
	if (q->scheduler) {
		// The scheduler pointer is changed under elevator_lock, and dispatch is quiet at this
		// point so that no run of the queue can still be using the scheduler being torn down.
		mutex_lock(&q->elevator_lock);
		elevator_exit_queue(q);
		mutex_unlock(&q->elevator_lock);
	}
	rq_qos_exit(q);
	blk_mq_unquiesce_queue(q);
	// Its owner may put the queue under a new disk, so it is opened again; an owned queue has no
	// further use and stays closed.
	if (!disk_state_test(disk, DISK_ST_OWNS_QUEUE))
		blk_mq_unfreeze_queue_force_atomic(q, true);
	else if (queue_is_mq(q))
		blk_mq_queue_exit(q);
}

// Works from the outside in: no new finds, no new opens, holders told, I/O cut off, partitions
// dropped, sysfs entries removed, and the queue closed at the end. A disk that was not added, or
// was already removed, only draws a warning.
void disk_remove(gendisk *disk)
{
	if (WARN_ON_ONCE(!disk_state_test(disk, DISK_ST_ADDED) ||
			 (!disk_is_live(disk) && !(disk->flags & DISK_F_HIDDEN))))
		return;
	device *ddev = disk_to_dev(disk);
	disk_events_del(disk);
	mutex_lock(&disk_list_lock);
	list_del_init(&disk->disk_link);
	mutex_unlock(&disk_list_lock);
	// Unhashing stops new opens by number; taking open_mutex first lets an open already under way
	// finish, so it either counts as a holder or fails.
	mutex_lock(&disk->open_mutex);
	unsigned long idx;
	void *entry;
	xa_for_each(disk->part_table, idx, entry)
	    blk_device_unhash(static_cast<blk_device *>(entry));
	mutex_unlock(&disk->open_mutex);
	/* Holders learn the devices are going before the partitions are dropped. */
	if (!disk_state_test(disk, DISK_ST_DEAD))
		disk_report_dead(disk, false);
	mutex_lock(&disk->open_mutex);
	// Comes before the partitions are dropped, so that whatever they still write cannot hang on
	// new I/O. It must also run in every removal, since disk_queue_close waits for the drain it
	// starts.
	disk_set_dead_state(disk);
	xa_for_each_range(disk->part_table, idx, entry, 1, ~0ul)
	    partition_drop(static_cast<blk_device *>(entry));
	mutex_unlock(&disk->open_mutex);
	if (!(disk->flags & DISK_F_HIDDEN)) {
		sysfs_remove_link(&ddev->object, "bdi");
		bdi_unregister_device(disk->bdi);
	}
	blk_unregister_queue(disk);
	kobject_put(disk->slaves_dir);
	disk->slaves_dir = nullptr;
	kobject_put(disk->whole->holders_dir);
	disk->whole->holders_dir = nullptr;
	bdev_stats_zero(disk->whole);
	// The link is found by the device's name, so it goes while the device is still registered;
	// these steps mirror disk_add_steps backwards.
	sysfs_remove_link(block_links_dir, kobject_name(&ddev->object));
	pm_runtime_mark_memalloc_noio(ddev, false);
	device_del(ddev);
	/* "added" stays: the driver's free operation is owed when the disk goes. */
	disk_queue_close(disk);
}

} // namespace

// May sleep for as long as I/O is in flight, and leaves the memory of the disk in place; the
// driver calls put_disk afterwards.
void del_gendisk(gendisk *disk)
{
	request_queue *q = disk->queue;
	if (!queue_is_mq(q)) {
		disk_remove(disk);
		return;
	}
	// Taking the lock for writing waits until all readers have left, and the flag set there
	// outlasts the short gap before the lock is taken again for reading. The read side then keeps
	// the number of hardware queues steady during the removal, as device_add_disk does for adding.
	rwsem *update = &q->tag_pool->update_nr_hwq_lock;
	/* No scheduler switch starts once the removal has begun. */
	down_write(update);
	blk_queue_flag_set(QF_NO_SCHED_SWITCH, q);
	up_write(update);
	down_read(update);
	disk_remove(disk);
	up_read(update);
}

// Picks the kind of name by its prefix and hands on the rest; the lengths 9, 10 and 5 are those of
// the prefixes. Text with no known prefix is read as a number. The lock is held over the whole
// call because the lookups follow pointers into listed disks.
int blk_lookup_root_name(const char *name, u32 *devnum)
{
	int err;
	mutex_lock(&disk_list_lock);
	if (!strncmp(name, "PARTUUID=", 9))
		err = lookup_partuuid(name + 9, devnum);
	else if (!strncmp(name, "PARTLABEL=", 10))
		err = lookup_partlabel(name + 10, devnum);
	else if (!strncmp(name, "/dev/", 5))
		err = lookup_dev_name(name + 5, devnum);
	else
		err = lookup_number(name, devnum);
	mutex_unlock(&disk_list_lock);
	return err;
}

// Prints what can be mounted, for the log when the root device is not found, so it uses printk and
// not a seq_file.
void partitions_print(void)
{
	mutex_lock(&disk_list_lock);
	gendisk *disk;
	list_for_each_entry(disk, &disk_list, disk_link)
	{
		if (!disk_visible(disk))
			continue;
		disk_for_each_device(disk, [&](blk_device *bdev) {
			u64 sectors = bdev_nr_sectors(bdev);
			if (!sectors)
				return false;
			bool is_part = bdev_is_partition(bdev);
			u32 major = dev_major(bdev->devnum), minor = dev_minor(bdev->devnum);
			char number[16];
			// The short form serves numbers that fit in a byte each: 8:1 prints as "0801", while
			// 259:0 prints as "103:00000". The longer form takes 9 characters, which fits both the
			// buffer and the column.
			if (major <= 0xff && minor <= 0xff)
				snprintf(number, sizeof(number), "%02x%02x", major, minor);
			else
				snprintf(number, sizeof(number), "%03x:%05x", major, minor);
			printk("%s%-9s %10llu %pg %s", is_part ? "  " : "", number,
			       (unsigned long long)(sectors >> 1), bdev,
			       bdev->meta ? bdev->meta->uuid : "");
			device *parent = disk->parent;
			// The line is finished with KERN_CONT, as the first part carried no newline.
			// Partitions have no driver of their own to name, and a disk added without a parent,
			// or with one not bound to a driver, shows "(driver?)".
			if (is_part)
				printk(KERN_CONT "\n");
			else if (parent && parent->driver && parent->driver->name)
				printk(KERN_CONT " driver: %s\n", parent->driver->name);
			else
				printk(KERN_CONT " (driver?)\n");
			return false;
		});
	}
	mutex_unlock(&disk_list_lock);
}
}
