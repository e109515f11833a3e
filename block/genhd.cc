/*
 * Disks: allocation, adding and deleting, capacity, the list of added
 * disks that /proc/partitions and the start-up's root-name lookup walk,
 * and the start-up of the block class's majors ("blkext" for extended
 * numbers). The start-up begins, as it must, with the queue start-up
 * ("kblockd" and the "request_queue" slab).
 */
#include <norva/atomic64.h>
#include <norva/backing-dev.h>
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
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/ratelimit.h>
#include <norva/scanf.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/xarray.h>

namespace
{

constinit DEFINE_MUTEX(disk_list_lock);
constinit LIST_HEAD(disk_list);
constinit atomic64 diskseq_counter = ATOMIC64_INIT(0);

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

int lookup_partuuid(const char *text, u32 *devnum) REQUIRES(disk_list_lock)
{
	const char *slash = strchr(text, '/');
	size_t len = slash ? size_t(slash - text) : strlen(text);
	int offset = 0;
	if (slash) {
		char extra;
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

int lookup_dev_name(const char *path, u32 *devnum) REQUIRES(disk_list_lock)
{
	char name[DISK_NAME_LEN];
	if (strlen(path) > DISK_NAME_LEN - 1)
		return -EINVAL;
	(void)strscpy(name, path);
	for (char *p = name; *p; p++) {
		if (*p == '/')
			*p = '!';
	}
	if (!lookup_disk_partition(name, 0, devnum))
		return 0;
	size_t len = strlen(name), digits = len;
	while (digits && name[digits - 1] >= '0' && name[digits - 1] <= '9')
		digits--;
	if (digits == len || digits == 0 || name[digits] == '0')
		return -ENODEV;
	unsigned partno = 0;
	for (size_t i = digits; i < len; i++)
		partno = partno * 10 + unsigned(name[i] - '0');
	name[digits] = 0;
	if (!lookup_disk_partition(name, partno, devnum))
		return 0;
	if (digits >= 2 && name[digits - 1] == 'p' && name[digits - 2] >= '0' &&
	    name[digits - 2] <= '9') {
		name[digits - 1] = 0;
		if (!lookup_disk_partition(name, partno, devnum))
			return 0;
	}
	return -ENODEV;
}

int lookup_number(const char *text, u32 *devnum)
{
	unsigned major, minor, third;
	char extra;
	int fields = sscanf(text, "%u:%u%c", &major, &minor, &extra);
	if (fields != 2)
		fields = sscanf(text, "%u:%u:%u%c", &major, &minor, &third, &extra) == 3 ? 2 : 0;
	if (fields == 2) {
		if (major > 4095 || minor > DEV_MINOR_MASK)
			return -EINVAL;
		*devnum = dev_make(major, minor);
		return 0;
	}
	char *end;
	unsigned long v = simple_strtoul(text, &end, 16);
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
	for (s32 &n : sum.in_flight)
		n = max(n, s32(0));
	return sum;
}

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

int partitions_proc_start_up(void)
{
	proc_create_single_data("partitions", 0, nullptr, partitions_show, nullptr);
	proc_create_single_data("diskstats", 0, nullptr, diskstats_show, nullptr);
	return 0;
}
device_initcall(partitions_proc_start_up);

} // namespace

extern "C" {

int disk_class_start_up(void)
{
	blk_queue_start_up();
	int err = __register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr);
	if (err)
		pr_warn("block: blkext major not registered: %d\n", err);
	return 0;
}
subsys_initcall(disk_class_start_up);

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
	if (xa_is_err(xa_store(disk->part_table, 0, disk->whole, GFP_KERNEL)))
		goto free_table;
	INIT_LIST_HEAD(&disk->disk_link);
	disk->diskseq = u64(atomic64_inc_return(&diskseq_counter));
	q->disk = disk;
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
	queue_limits zero = {};
	request_queue *q = blk_queue_alloc(lim ? lim : &zero, node);
	if (is_error_ptr(q))
		return error_ptr_cast<gendisk>(q);
	gendisk *disk = gendisk_alloc_on_node(q, node);
	if (!disk) {
		blk_put_queue(q);
		return error_ptr<gendisk>(-ENOMEM);
	}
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
	if (read_only)
		set_bit(DISK_ST_READ_ONLY, &disk->state);
	else
		clear_bit(DISK_ST_READ_ONLY, &disk->state);
}

void put_disk(gendisk *disk)
{
	if (!disk)
		return;
	WARN_ON_ONCE(disk->whole->hashed);
	unsigned long idx;
	void *entry;
	xa_for_each_range(disk->part_table, idx, entry, 1, ~0ul)
	{
		auto *part = static_cast<blk_device *>(entry);
		xa_erase(disk->part_table, idx);
		blk_device_drop(part);
	}
	xa_destroy(disk->part_table);
	kfree(disk->part_table);
	kfree(disk->ia_ranges);
	disk->queue->disk = nullptr;
	blk_put_queue(disk->queue);
	bool added = disk_state_test(disk, DISK_ST_ADDED);
	if (added && disk->ops && disk->ops->free_disk)
		disk->ops->free_disk(disk);
	if (disk->major == int(BLOCK_EXT_MAJOR))
		blk_free_ext_minor(unsigned(disk->first_minor));
	bioset_exit(&disk->split_set);
	blk_device_drop(disk->whole);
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

bool disk_is_live(const gendisk *disk)
{
	return disk->whole->hashed;
}

bool set_capacity_and_notify(gendisk *disk, u64 sectors)
{
	u64 old = get_capacity(disk);
	set_capacity(disk, sectors);
	sectors = get_capacity(disk);
	if (sectors == old || !disk_is_live(disk) || (disk->flags & DISK_F_HIDDEN))
		return false;
	static DEFINE_RATELIMIT_STATE(capacity_messages, 5 * HZ, 10);
	if (__ratelimit(&capacity_messages))
		pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name,
			(long long)old, (long long)sectors);
	/* A disk that comes or goes to nothing has no resize to tell of. */
	if (!old || !sectors)
		return false;
	return true; /* the "change" event waits for the disk's device in the driver model */
}

bool disk_can_scan_partitions(const gendisk *disk)
{
	return !(disk->flags & (DISK_F_HIDDEN | DISK_F_NO_PARTITIONS)) &&
	       !disk_state_test(disk, DISK_ST_NO_SCAN);
}

int device_add_disk(device *parent, gendisk *disk, const void *)
{
	if (WARN_ON_ONCE(get_capacity(disk) > DISK_MAX_SECTORS))
		return -EINVAL;
	const disk_operations *ops = disk->ops;
	if (queue_is_mq(disk->queue)) {
		if (ops && (ops->submit_bio || ops->poll_bio))
			return -EINVAL;
	} else {
		if (!ops || !ops->submit_bio)
			return -EINVAL;
		atomic_or(int(BDEV_F_OWN_SUBMIT), &disk->whole->flags);
	}
	if (disk->major) {
		if (WARN_ON_ONCE(!disk->minors))
			return -EINVAL;
		if (disk->minors > DISK_MAX_PARTS) {
			pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
			disk->minors = DISK_MAX_PARTS;
		}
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
	disk->parent = parent;
	mutex_lock(&disk_list_lock);
	list_add_tail(&disk->disk_link, &disk_list);
	mutex_unlock(&disk_list_lock);
	if (disk->flags & DISK_F_HIDDEN) {
		disk->whole->devnum = devnum;
	} else {
		(void)bdi_register_name(disk->bdi, "%u:%u", u32(disk->major),
					u32(disk->first_minor));
		blk_device_add(disk->whole, devnum);
		if (get_capacity(disk) && disk_can_scan_partitions(disk)) {
			mutex_lock(&disk->open_mutex);
			set_bit(DISK_ST_NEED_SCAN, &disk->state);
			(void)bdev_disk_changed(disk, false);
			mutex_unlock(&disk->open_mutex);
		}
	}
	queue_limits_apply_readahead(disk->bdi, &disk->queue->limits);
	/* The queue is registered with its disk: switching is allowed, the default attached. */
	if (queue_is_mq(disk->queue)) {
		blk_queue_flag_set(QF_REGISTERED, disk->queue);
		elevator_set_default(disk->queue);
	}
	set_bit(DISK_ST_ADDED, &disk->state);
	return 0;
}

void del_gendisk(gendisk *disk)
{
	if (WARN_ON_ONCE(!disk_state_test(disk, DISK_ST_ADDED)))
		return;
	mutex_lock(&disk_list_lock);
	list_del_init(&disk->disk_link);
	mutex_unlock(&disk_list_lock);
	mutex_lock(&disk->open_mutex);
	unsigned long idx;
	void *entry;
	xa_for_each(disk->part_table, idx, entry)
	    blk_device_unhash(static_cast<blk_device *>(entry));
	set_bit(DISK_ST_DEAD, &disk->state);
	xa_for_each_range(disk->part_table, idx, entry, 1, ~0ul)
	{
		xa_erase(disk->part_table, idx);
		blk_device_drop(static_cast<blk_device *>(entry));
	}
	mutex_unlock(&disk->open_mutex);
	if (!(disk->flags & DISK_F_HIDDEN))
		bdi_unregister_device(disk->bdi);
	if (queue_is_mq(disk->queue)) {
		blk_queue_flag_set(QF_NO_SCHED_SWITCH, disk->queue);
		elevator_set_none(disk->queue);
		blk_queue_flag_clear(QF_REGISTERED, disk->queue);
	}
	clear_bit(DISK_ST_ADDED, &disk->state);
}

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
			if (major <= 0xff && minor <= 0xff)
				snprintf(number, sizeof(number), "%02x%02x", major, minor);
			else
				snprintf(number, sizeof(number), "%03x:%05x", major, minor);
			printk("%s%-9s %10llu %pg %s", is_part ? "  " : "", number,
			       (unsigned long long)(sectors >> 1), bdev,
			       bdev->meta ? bdev->meta->uuid : "");
			device *parent = disk->parent;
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
