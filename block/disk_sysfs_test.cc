/*
 * Disks in the settings tree on the host: the disk and partition devices
 * with their directories and event variables, the queue directory's files
 * and refusals, the multi-queue directories, independent access ranges
 * under the queue, media events, and the queue's runtime power hooks.
 */
#include "image_disk_fixture.h"
#include "mq-deadline.h"

#include <cstdlib>

#include <norva/pm_runtime.h>
#include <norva/elevator.h>
#include <norva/kernfs.h>

namespace
{

// Checks the settings tree on the host by calling the attributes' show and store functions
// directly and by looking up names in the directories. The read and write helpers find a file
// through the groups of the object's or device's type, and return a failure in a form that a table
// row can hold. Several tests add a disk and run rows of writes with the expected result and
// read-back; the later ones build a multi-queue disk or a bare queue by hand. The fake event
// driver keeps its state in static members, which carry over from one test to the next.
constexpr size_t MiB = 1 << 20;

/* A page-aligned page for show callbacks. */
struct show_page {
	char *buf = static_cast<char *>(aligned_alloc(4096, 4096));
	~show_page() { free(buf); }
};

// Both lists end with a null pointer, and the first match wins. Visibility is not considered, so a
// file left out of the directory is still found: the multi-queue test sees no io_timeout entry,
// yet its writes to that file work.
sysfs_attribute *find_attr(const sysfs_attribute_group *const *groups, const char *name)
{
	for (; groups && *groups; groups++) {
		for (sysfs_attribute **a = (*groups)->attrs; a && *a; a++) {
			if (!strcmp((*a)->name, name))
				return *a;
		}
	}
	return nullptr;
}

/* A file of an object whose type carries its groups: its text, or "error N". */
std::string read_file(kobject *obj, const char *name)
{
	sysfs_attribute *attr = find_attr(obj->type->default_groups, name);
	if (!attr)
		return "missing";
	show_page page;
	// The returned length bounds the text, so a show function that returns 0 gives an empty
	// string.
	ssize_t n = obj->type->sysfs_ops->show(obj, attr, page.buf);
	return n < 0 ? "error " + std::to_string(n) : std::string(page.buf, size_t(n));
}

ssize_t write_file(kobject *obj, const char *name, const char *text)
{
	sysfs_attribute *attr = find_attr(obj->type->default_groups, name);
	if (!attr)
		return -ENOENT;
	// A successful store returns the length it took: 2 for "16", 13 for "write through".
	return obj->type->sysfs_ops->store(obj, attr, text, strlen(text));
}

/* The same for a device, whose files come from its type's groups. */
std::string read_dev_file(device *dev, const char *name)
{
	sysfs_attribute *attr = find_attr(dev->type->groups, name);
	if (!attr)
		return "missing";
	show_page page;
	ssize_t n = dev_sysfs_ops.show(&dev->object, attr, page.buf);
	return n < 0 ? "error " + std::to_string(n) : std::string(page.buf, size_t(n));
}

ssize_t write_dev_file(device *dev, const char *name, const char *text)
{
	sysfs_attribute *attr = find_attr(dev->type->groups, name);
	if (!attr)
		return -ENOENT;
	return dev_sysfs_ops.store(&dev->object, attr, text, strlen(text));
}

// An object that has no directory counts as having no children.
bool has_child(kobject *obj, const char *name)
{
	return obj->dir && sysfs_has_child(obj->dir, name);
}

/* The event variables a device's "uevent" file shows. */
std::string event_vars(device *dev)
{
	auto *env = static_cast<uevent_environment *>(calloc(1, sizeof(uevent_environment)));
	(void)device_event_vars(dev, env);
	std::string out;
	for (int i = 0; i < env->envp_idx; i++)
		out += std::string(env->envp[i]) + "\n";
	free(env);
	return out;
}

TEST(DiskDevices, DirectoriesAndEventVariables)
{
	image_disk d;
	d.make("sdt", 8 * MiB);
	// A row gives the first and last sector, both included: beta has 6143 - 4096 + 1 = 2048
	// sectors, the size its file must show.
	put_gpt(d, 512, {{2048, 4095, "alpha", 1}, {4096, 6143, "beta", 2}});
	ASSERT_EQ(d.add(), 0);
	device *ddev = disk_to_dev(d.disk);
	EXPECT_STREQ(dev_name(ddev), "sdt");
	EXPECT_EQ(ddev->devt, dev_make(8, 0));
	for (const char *child : {"queue", "holders", "slaves", "sdt1", "sdt2"})
		EXPECT_TRUE(has_child(&ddev->object, child)) << child;
	EXPECT_FALSE(has_child(&ddev->object, "badblocks"));

	blk_device *p2 = d.part(2);
	ASSERT_NE(p2, nullptr);
	EXPECT_STREQ(dev_name(&p2->dev), "sdt2");
	EXPECT_EQ(p2->dev.parent, ddev);
	EXPECT_TRUE(has_child(&p2->dev.object, "holders"));
	std::string vars = event_vars(&p2->dev);
	EXPECT_NE(vars.find("DEVTYPE=partition\n"), std::string::npos) << vars;
	EXPECT_NE(vars.find("PARTN=2\n"), std::string::npos) << vars;
	EXPECT_NE(vars.find("PARTNAME=beta\n"), std::string::npos) << vars;
	EXPECT_NE(vars.find(std::string("PARTUUID=") + p2->meta->uuid + "\n"), std::string::npos)
	    << vars;
	EXPECT_NE(vars.find("DISKSEQ=" + std::to_string(d.disk->diskseq) + "\n"),
		  std::string::npos);
	vars = event_vars(ddev);
	EXPECT_NE(vars.find("DEVTYPE=disk\n"), std::string::npos) << vars;
	EXPECT_EQ(vars.find("PARTN="), std::string::npos) << vars;

	// The whole disk has 8 MiB / 512 = 16384 sectors.
	static const struct {
		device *dev;
		const char *file, *want;
	} files[] = {
	    {ddev, "range", "16\n"},
	    {ddev, "size", "16384\n"},
	    {ddev, "ro", "0\n"},
	    {ddev, "partscan", "1\n"},
	    {ddev, "capability", "0\n"},
	    {ddev, "events", ""},
	    {&p2->dev, "partition", "2\n"},
	    {&p2->dev, "start", "4096\n"},
	    {&p2->dev, "size", "2048\n"},
	};
	for (const auto &f : files)
		EXPECT_EQ(read_dev_file(f.dev, f.file), f.want) << f.file;
	// Read-only is set on the whole disk but read through the partition, which has to follow it.
	set_disk_ro(d.disk, true);
	EXPECT_EQ(read_dev_file(&p2->dev, "ro"), "1\n");
	set_disk_ro(d.disk, false);

	/* A deleted partition's directory goes with it. */
	ASSERT_EQ(disk_partition_delete(d.disk, 2), 0);
	EXPECT_FALSE(has_child(&ddev->object, "sdt2"));
	d.remove();
}

TEST(DiskDevices, NamesEndingInDigitsAndHiddenDisks)
{
	image_disk mmc;
	// A disk name that ends in a digit gets a "p" before the partition number, as "mmcblk01" could
	// be read as another disk.
	mmc.make("mmcblk0", 4 * MiB, 512, 179, 0, 8);
	put_dos_table(mmc.at(0), {{0, 0x83, 64, 64}, {0, 0x83, 128, 64}});
	ASSERT_EQ(mmc.add(), 0);
	ASSERT_NE(mmc.part(2), nullptr);
	EXPECT_STREQ(dev_name(&mmc.part(1)->dev), "mmcblk0p1");
	EXPECT_STREQ(dev_name(&mmc.part(2)->dev), "mmcblk0p2");

	image_disk hid;
	hid.make("hid0", MiB);
	hid.disk->flags |= DISK_F_HIDDEN;
	ASSERT_EQ(hid.add(), 0);
	EXPECT_EQ(disk_to_dev(hid.disk)->devt, 0u);
	EXPECT_EQ(read_dev_file(disk_to_dev(hid.disk), "hidden"), "1\n");
}

TEST(QueueFiles, LimitsAndFlagsOfABioDisk)
{
	image_disk d;
	d.make("sdq", 4 * MiB);
	ASSERT_EQ(d.add(), 0);
	kobject *q = &d.disk->queue_kobj;
	/* Only multi-queue queues have the multi-queue group; zoned files never show. */
	EXPECT_TRUE(has_child(q, "max_sectors_kb"));
	EXPECT_TRUE(has_child(q, "zoned"));
	EXPECT_FALSE(has_child(q, "scheduler"));
	EXPECT_FALSE(has_child(q, "nr_requests"));
	EXPECT_FALSE(has_child(q, "max_open_zones"));

	// Read before the first write, because the rows expect the original default after "0" and the
	// hardware limit after a value that is too large.
	std::string hw = read_file(q, "max_hw_sectors_kb"), dflt = read_file(q, "max_sectors_kb");
	// The rows run in order on one queue, so each starts from what the last accepted write left.
	// 999999 returns its text length, 6, although the value is cut to the hardware limit.
	static const struct {
		const char *file, *value;
		ssize_t result;
		std::string shown; /* empty: not read back */
	} rows[] = {
	    {"max_sectors_kb", "2", -EINVAL, ""},
	    {"max_sectors_kb", "16", 2, "16\n"},
	    {"max_sectors_kb", "0", 1, dflt},
	    {"max_sectors_kb", "999999", 6, hw},
	    {"max_sectors_kb", "0", 1, dflt},
	    {"nomerges", "2", 1, "2\n"},
	    {"nomerges", "1", 1, "1\n"},
	    {"nomerges", "0", 1, "0\n"},
	    {"write_cache", "write through", 13, "write through\n"},
	    {"write_cache", "sometimes", -EINVAL, ""},
	    {"discard_max_bytes", "4096", -EINVAL, "0\n"},
	    {"discard_max_bytes", "0", 1, "0\n"},
	    {"iostats", "0", 1, "0\n"},
	    {"iostats", "1", 1, "1\n"},
	    {"zoned", "x", -EIO, "none\n"},
	    {"read_ahead_kb", "64", 2, "64\n"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(write_file(q, r.file, r.value), r.result) << r.file << " " << r.value;
		if (!r.shown.empty())
			EXPECT_EQ(read_file(q, r.file), r.shown) << r.file << " " << r.value;
	}
	// 64 KB of read-ahead is 16 pages of 4 KB.
	EXPECT_EQ(d.disk->bdi->readahead_pages, 16u);
}

TEST(QueueFiles, WriteCacheTurnedOffByTheUser)
{
	image_disk d;
	d.make("sdw", MiB);
	queue_limits lim = queue_limits_start_update(d.disk->queue);
	// Announces a volatile write cache, so that the file starts at "write back" and a later "write
	// through" state can come only from the user's write.
	lim.features |= QFEAT_WRITE_CACHE;
	ASSERT_EQ(queue_limits_commit_update(d.disk->queue, &lim), 0);
	ASSERT_EQ(d.add(), 0);
	kobject *q = &d.disk->queue_kobj;
	EXPECT_EQ(read_file(q, "write_cache"), "write back\n");
	EXPECT_EQ(write_file(q, "write_cache", "none"), 4);
	EXPECT_FALSE(bdev_write_cache(d.disk->whole));
	// The trailing newline is accepted and counted: 10 characters plus 1 gives 11.
	EXPECT_EQ(write_file(q, "write_cache", "write back\n"), 11);
	EXPECT_EQ(read_file(q, "write_cache"), "write back\n");
}

TEST(AccessRanges, ShownUnderTheQueue)
{
	image_disk d;
	d.make("sdr", 2000 * 512);
	ASSERT_EQ(d.add(), 0);
	blk_ia_range_set *set = disk_ia_ranges_alloc(d.disk, 2);
	// The ranges are given in reverse order. Setting them sorts by sector, so the check below
	// finds 1000 in ranges[1], where 0 is stored here.
	set->ranges[0].sector = 1000;
	set->ranges[0].nr_sectors = 1000;
	set->ranges[1].sector = 0;
	set->ranges[1].nr_sectors = 1000;
	disk_ia_ranges_set(d.disk, set);
	ASSERT_EQ(d.disk->ia_ranges, set);
	kobject *dir = &set->object;
	EXPECT_TRUE(has_child(&d.disk->queue_kobj, "independent_access_ranges"));
	EXPECT_TRUE(has_child(dir, "0") && has_child(dir, "1"));
	EXPECT_EQ(read_file(&set->ranges[1].object, "sector"), "1000\n");
	EXPECT_EQ(read_file(&set->ranges[0].object, "nr_sectors"), "1000\n");

	/* Ranges that stop tiling the disk take the directory away. */
	printk_capture cap;
	// One range of 1000 sectors covers half of the 2000-sector disk, so this set is refused and
	// the earlier one goes with it; set and dir are not used after that.
	blk_ia_range_set *bad = disk_ia_ranges_alloc(d.disk, 1);
	bad->ranges[0].nr_sectors = 1000;
	disk_ia_ranges_set(d.disk, bad);
	EXPECT_EQ(d.disk->ia_ranges, nullptr);
	EXPECT_FALSE(has_child(&d.disk->queue_kobj, "independent_access_ranges"));
	EXPECT_TRUE(cap.contains("Independent access ranges do not match disk capacity\n"));
}

/* A removable disk whose driver reports the events it is told to. */
struct event_disk {
	// Shared by the disks that use these operations and not reset between tests, so a test that
	// reports an event has to have it cleared before it ends.
	static inline unsigned reported, checks;
	static unsigned check(gendisk *, unsigned clearing)
	{
		checks++;
		// Taken before the bits are dropped, so the call that clears an event still reports it.
		unsigned events = reported;
		reported &= ~clearing; /* the driver forgets what it was told to clear */
		return events;
	}
	static constexpr disk_operations ops = {.submit_bio = image_disk::submit,
						.check_events = check};
};

TEST(MediaEvents, PollingIntervalFile)
{
	image_disk plain;
	// Without a check operation there is no event record: the file shows -1, and even a valid
	// number gets -ENODEV.
	plain.make("sdn", MiB);
	ASSERT_EQ(plain.add(), 0);
	device *pdev = disk_to_dev(plain.disk);
	EXPECT_EQ(read_dev_file(pdev, "events_poll_msecs"), "-1\n");
	EXPECT_EQ(write_dev_file(pdev, "events_poll_msecs", "2000"), -ENODEV);

	image_disk d;
	d.make("sde", MiB, 512, 8, 16);
	// The operations and the event mask must be set before the disk is added, as the event record
	// is made only for a disk that has both.
	d.disk->ops = &event_disk::ops;
	d.disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
	d.disk->event_flags = DISK_EVENT_FLAG_UEVENT;
	d.disk->flags |= DISK_F_REMOVABLE;
	ASSERT_EQ(d.add(), 0);
	ASSERT_NE(d.disk->ev, nullptr);
	device *dev = disk_to_dev(d.disk);
	EXPECT_EQ(read_dev_file(dev, "events"), "media_change eject_request\n");
	EXPECT_EQ(read_dev_file(dev, "removable"), "1\n");
	// A refused value leaves the setting alone, hence -1 after the first two rows. Writing -1 is
	// allowed and returns to the default.
	static const struct {
		const char *value;
		ssize_t result;
		const char *shown;
	} rows[] = {
	    {"-2", -EINVAL, "-1\n"},
	    {"many", -EINVAL, "-1\n"},
	    {"2000", 4, "2000\n"},
	    {"-1", 2, "-1\n"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(write_dev_file(dev, "events_poll_msecs", r.value), r.result) << r.value;
		EXPECT_EQ(read_dev_file(dev, "events_poll_msecs"), r.shown) << r.value;
	}
	d.remove();
}

TEST(MediaEvents, PendingEventsAreToldOnceAndConsumed)
{
	image_disk d;
	d.make("sdm", MiB);
	d.disk->ops = &event_disk::ops;
	d.disk->events = DISK_EVENT_MEDIA_CHANGE;
	ASSERT_EQ(d.add(), 0);
	u64 seq = d.disk->diskseq;
	event_disk::reported = DISK_EVENT_MEDIA_CHANGE;
	/* Checks that clear something else see the change twice; it counts once. */
	EXPECT_EQ(disk_events_clear(d.disk, DISK_EVENT_EJECT_REQUEST), 0u);
	// The first call made the change pending and raised the sequence number. The driver reports it
	// again here, since only the eject bit was cleared, but it is masked out as already pending.
	// The result is 0 because pending bits outside the caller's mask are left in place.
	EXPECT_EQ(disk_events_clear(d.disk, DISK_EVENT_EJECT_REQUEST), 0u);
	EXPECT_EQ(d.disk->diskseq, seq + 1);
	u64 after = d.disk->diskseq;
	// Clears the media bit, so the driver forgets the change and the pending bit is consumed. The
	// next call finds neither and returns false.
	EXPECT_TRUE(disk_check_media_change(d.disk));
	EXPECT_TRUE(disk_state_test(d.disk, DISK_ST_NEED_SCAN));
	EXPECT_EQ(d.disk->diskseq, after); /* already pending: not a new change */
	EXPECT_FALSE(disk_check_media_change(d.disk));

	/* Blocks nest; an unblock too many warns once and changes nothing. */
	disk_events_block(d.disk);
	// The count is now 2, so the first unblock must not restart the checks.
	disk_events_block(d.disk);
	disk_events_unblock(d.disk);
	EXPECT_EQ(d.disk->ev->block, 1);
	disk_events_unblock(d.disk);
	EXPECT_EQ(d.disk->ev->block, 0);
	{
		// The warning prints once per program run, so an earlier surplus unblock would leave this
		// capture empty.
		printk_capture cap;
		disk_events_unblock(d.disk);
		EXPECT_EQ(d.disk->ev->block, 0);
		EXPECT_TRUE(cap.contains("WARNING")) << cap.text();
	}
	d.remove();
}

/* A multi-queue driver that ends each request at once. */
blk_status issue_and_end(blk_mq_hw_queue *, const blk_mq_queue_args *args)
{
	// A request must be started before it is ended. Ending it inside the issue call leaves none in
	// flight for a queue freeze to wait on.
	blk_mq_start_request(args->rq);
	blk_mq_end_request(args->rq, BLK_STATUS_OK);
	return BLK_STATUS_OK;
}
constexpr blk_mq_operations ending_ops = {.issue = issue_and_end};

TEST(QueueDirectories, MultiQueueFilesAndDirectories)
{
	image_disk::ram_once();
	bdi_class_ready();
	block_layer_start_once();
	ASSERT_EQ(block_class_register(), 0);
	blk_mq_tag_pool pool = {};
	pool.operations = &ending_ops;
	pool.hw_queue_count = 1;
	pool.depth = 32;
	pool.reserved = 1;
	pool.node = -1;
	ASSERT_EQ(blk_mq_alloc_tag_set(&pool), 0);
	// Keeps the queue from getting a scheduler when the disk is added; with one hardware queue it
	// would otherwise have one, as the removal test shows.
	pool.flags |= TPF_NO_DEFAULT_SCHED;
	queue_limits lim = {};
	gendisk *disk = __blk_mq_alloc_disk(&pool, &lim, nullptr);
	ASSERT_FALSE(is_error_or_null(disk));
	strcpy(disk->disk_name, "mqd");
	disk->major = 8;
	disk->minors = 16;
	ASSERT_EQ(device_add_disk(nullptr, disk, nullptr), 0);
	kobject *q = &disk->queue_kobj;
	ASSERT_TRUE(has_child(q, "mq"));
	blk_mq_hw_queue *hctx = disk->queue->hw_queues[0];
	EXPECT_TRUE(has_child(&hctx->object, "cpu0"));
	EXPECT_EQ(read_file(&hctx->object, "cpu_list"), "0\n");
	EXPECT_EQ(read_file(&hctx->object, "nr_tags"), "32\n");
	EXPECT_EQ(read_file(&hctx->object, "nr_reserved_tags"), "1\n");
	EXPECT_TRUE(has_child(q, "scheduler"));
	EXPECT_FALSE(has_child(q, "io_timeout")); /* the driver has no timeout operation */

	// Values below 4 are raised, so "3" and "1" are accepted and read back as 4, while 40 exceeds
	// the pool's 32 tags and is refused. A null in the last column skips the read-back.
	static const struct {
		const char *file, *value;
		ssize_t result;
		const char *shown;
	} rows[] = {
	    {"nr_requests", "3", 1, "4\n"},        {"nr_requests", "40", -EINVAL, "4\n"},
	    {"nr_requests", "1", 1, "4\n"},        {"nr_requests", "32", 2, "32\n"},
	    {"rq_affinity", "1", -EINVAL, "1\n"},  {"async_depth", "8", -EINVAL, nullptr},
	    {"io_timeout", "0", -EINVAL, nullptr}, {"io_timeout", "30000", 5, "30000\n"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(write_file(q, r.file, r.value), r.result) << r.file << " " << r.value;
		if (r.shown)
			EXPECT_EQ(read_file(q, r.file), r.shown) << r.file << " " << r.value;
	}
	EXPECT_EQ(write_file(q, "scheduler", "none"), 4);
	// rfind from position 0 matches only at the start, so "none" has to be both the first entry
	// and the selected one.
	EXPECT_EQ(read_file(q, "scheduler").rfind("[none] ", 0), 0u);
	EXPECT_EQ(write_file(q, "scheduler", "noop"), -EINVAL);
	// The disk leaves the tree first, then its reference is dropped, and the tag pool that its
	// queue draws from is freed last.
	del_gendisk(disk);
	EXPECT_FALSE(disk_to_dev(disk)->object.state & KOBJ_IN_SYSFS);
	put_disk(disk);
	blk_mq_free_tag_set(&pool);
}

/* A policy on a queue's quality-of-service chain that counts its exits. */
int qos_exits;
void count_qos_exit(rq_qos *)
{
	qos_exits++;
}
constexpr rq_qos_ops counting_qos = {.exit = count_qos_exit};

/*
 * Removing a multi-queue disk: its statistics start again from nothing and
 * its queue is closed. A queue the disk owns leaves the multi-queue layer;
 * another owner's queue comes back unfrozen and quiet, for that owner.
 */
TEST(DiskRemoval, ClosesTheQueueOwnedOrNot)
{
	image_disk::ram_once();
	bdi_class_ready();
	block_layer_start_once();
	ASSERT_EQ(block_class_register(), 0);
	blk_mq_tag_pool pool = {};
	pool.operations = &ending_ops;
	pool.hw_queue_count = 1;
	pool.depth = 32;
	pool.node = -1;
	ASSERT_EQ(blk_mq_alloc_tag_set(&pool), 0);
	// Registers the scheduler once per program, even if this test runs again, and before a disk is
	// added that is to get a default scheduler.
	static bool deadline_ready;
	if (!deadline_ready) {
		ASSERT_EQ(deadline_start_up(), 0);
		deadline_ready = true;
	}
	queue_limits lim = {};
	for (bool owned : {true, false}) {
		gendisk *disk;
		request_queue *q;
		if (owned) {
			disk = __blk_mq_alloc_disk(&pool, &lim, nullptr);
			ASSERT_FALSE(is_error_or_null(disk));
			q = disk->queue;
		} else {
			q = blk_mq_queue_alloc(&pool, &lim, nullptr);
			ASSERT_FALSE(is_error_ptr(q));
			// put_disk gives up one reference to the queue; this second one keeps q valid until
			// the owner's destroy and put at the end of the round.
			ASSERT_TRUE(blk_get_queue(q)) << "the owner's own reference";
			disk = gendisk_alloc_on_node(q, -1);
			ASSERT_NE(disk, nullptr);
		}
		strcpy(disk->disk_name, "rmd");
		disk->major = 8;
		disk->first_minor = 48;
		disk->minors = 16;
		disk->flags |= DISK_F_NO_PARTITIONS; /* no scan: nothing runs the queues here */
		set_capacity(disk, 2048);
		ASSERT_EQ(device_add_disk(nullptr, disk, nullptr), 0);
		EXPECT_NE(q->scheduler, nullptr) << "one hardware queue: the default scheduler";
		// Lives on the stack for one round of the loop, so it must be off the queue's chain before
		// the round ends; the null check on q->qos covers that.
		rq_qos policy = {&counting_qos, q, nullptr};
		q->qos = &policy;
		blk_queue_flag_set(QF_IO_CONTROL, q);
		// Nonzero values are planted so that the zeros after removal prove a reset and not an
		// untouched counter.
		blk_io_stats *st = per_cpu_ptr(disk->whole->stats, 0);
		st->group[1].ios = 7;
		st->busy_jiffies = 3;
		disk->whole->stamp = 1234;
		qos_exits = 0;
		del_gendisk(disk);
		EXPECT_EQ(qos_exits, 1) << owned;
		EXPECT_EQ(q->qos, nullptr);
		EXPECT_FALSE(blk_queue_flag_test(QF_IO_CONTROL, q));
		EXPECT_EQ(st->group[1].ios, 0u);
		EXPECT_EQ(st->busy_jiffies, 0u);
		EXPECT_EQ(disk->whole->stamp, 0ul);
		EXPECT_EQ(get_capacity(disk), 0u);
		EXPECT_EQ(q->scheduler, nullptr);
		EXPECT_EQ(q->quiesce_count, 0);
		EXPECT_FALSE(blk_queue_flag_test(QF_QUIESCED, q));
		EXPECT_TRUE(blk_queue_flag_test(QF_NO_SCHED_SWITCH, q));
		// Only the owned queue is marked dying and keeps one freeze, which shuts out new requests.
		// The other queue's freeze is undone, so its count is back at 0.
		EXPECT_EQ(blk_queue_dying(q), owned);
		EXPECT_EQ(q->freeze_count, owned ? 1 : 0) << owned;
		EXPECT_EQ(q->hw_queues[0] == nullptr, owned) << "an owned queue's contexts go";
		if (!owned) {
			EXPECT_TRUE(q->usage.percpu_count_ptr & __PERCPU_REF_ATOMIC)
			    << "the usage counter stays atomic";
			// With flags 0 this call would sleep on a frozen queue, so it relies on the freeze
			// having been undone.
			EXPECT_EQ(blk_enter_queue(q, 0), 0) << "the owner can still use its queue";
			blk_exit_queue(q);
		}
		put_disk(disk);
		if (!owned) {
			blk_mq_queue_destroy(q);
			blk_put_queue(q);
		}
	}
	blk_mq_free_tag_set(&pool);
}

TEST(RuntimePower, SuspendAndResumeHooks)
{
	image_disk::ram_once();
	block_layer_start_once();
	request_queue *q = blk_queue_alloc(nullptr, -1);
	ASSERT_FALSE(is_error_ptr(q));
	EXPECT_EQ(blk_pre_runtime_suspend(q), 0); /* no device: nothing to do */
	device dev = {};
	device_initialize(&dev);
	blk_pm_runtime_init(q, &dev);
	EXPECT_EQ(dev.power.autosuspend_delay_ms, -1);
	EXPECT_TRUE(dev.power.runtime_flags & RPM_AUTOSUSPEND_ON) << "the device uses autosuspend";

	/* A request in flight: refused, and the queue is active again. */
	ASSERT_EQ(blk_enter_queue(q, 0), 0);
	// The entry above keeps the usage counter raised, so the queue is not idle. The refusal must
	// also undo the power-management-only mode, which the count of 0 shows.
	EXPECT_EQ(blk_pre_runtime_suspend(q), -EBUSY);
	EXPECT_EQ(q->pm_status, QUEUE_PM_ACTIVE);
	EXPECT_EQ(atomic_read(&q->pm_only_count), 0);
	blk_exit_queue(q);

	/* Idle: suspended; only power-management requests enter until resume. */
	EXPECT_EQ(blk_pre_runtime_suspend(q), 0);
	EXPECT_EQ(q->pm_status, QUEUE_PM_SUSPENDING);
	blk_post_runtime_suspend(q, 0);
	EXPECT_EQ(q->pm_status, QUEUE_PM_SUSPENDED);
	// BLK_ENTER_NOWAIT matters: without it the call would sleep until a resume, which comes from
	// this same thread.
	EXPECT_EQ(blk_enter_queue(q, BLK_ENTER_NOWAIT), -EAGAIN);
	blk_pre_runtime_resume(q);
	EXPECT_EQ(q->pm_status, QUEUE_PM_RESUMING);
	// Entry during the resume needs BLK_ENTER_PM, as the queue opens to ordinary requests only
	// after blk_post_runtime_resume.
	ASSERT_EQ(blk_enter_queue(q, BLK_ENTER_PM | BLK_ENTER_NOWAIT), 0);
	blk_exit_queue(q);
	blk_post_runtime_resume(q);
	EXPECT_EQ(q->pm_status, QUEUE_PM_ACTIVE);
	EXPECT_EQ(atomic_read(&q->pm_only_count), 0);
	ASSERT_EQ(blk_enter_queue(q, BLK_ENTER_NOWAIT), 0);
	blk_exit_queue(q);

	/* A failed suspend leaves the mode; a resume without a suspend keeps it. */
	EXPECT_EQ(blk_pre_runtime_suspend(q), 0);
	blk_post_runtime_suspend(q, -EIO);
	EXPECT_EQ(q->pm_status, QUEUE_PM_ACTIVE);
	EXPECT_EQ(atomic_read(&q->pm_only_count), 0);
	// Raises the count independently of any suspend. The queue is already active, so the resume
	// must not lower a count it did not raise; it stays 1 until the clear below.
	blk_pm_only_set(q);
	blk_post_runtime_resume(q);
	EXPECT_EQ(atomic_read(&q->pm_only_count), 1);
	blk_pm_only_clear(q);
	blk_put_queue(q);
}

} // namespace
