/*
 * Bus scans of a fake host whose ids and LUNs are scripted targets: the
 * INQUIRY passes, REPORT LUNS with its one re-read, the sequential scan of
 * an older target, qualifiers 1 and 3, the host's LUN limit, and the disk
 * driver binding to what the scan put on the bus: its cache type, its
 * "scsi_disk" files, suspend, resume, shutdown, media events and persistent
 * reservations.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <norva/byteorder.h>
#include <norva/mm.h>
#include <norva/pm_runtime.h>
#include <norva/scatterlist.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>
#include <norva/sd.h>

#include "../../block/blk_mq_test_fixture.h"
#include "../../lib/printk_capture.h"
#include <asm/uevent_hooks.h>
#include "../../sim/devices/scsi_target.h"
#include "scsi_fake_host.h"
#include "scsi_internal.h"
#include "scsi_test_fixture.h"
#include "sd_internal.h"

namespace
{

/* The units behind the host, by (id, LUN). */
struct fake_bus {
	std::map<std::pair<unsigned, u64>, sim::scsi_target *> units;
	std::vector<std::vector<u8>> cdbs; /* every CDB the host was given */
	/* Answers a command ahead of the units when it returns true (it ends it). */
	std::function<bool(scsi_command *)> answer;
};

fake_bus *bus_of(scsi_host *host)
{
	return *static_cast<fake_bus **>(host->hostdata);
}

int bus_queuecommand(scsi_host *host, scsi_command *cmd)
{
	fake_bus *fb = bus_of(host);
	scsi_device *dev = cmd->device;
	fb->cdbs.emplace_back(cmd->cmnd, cmd->cmnd + cmd->cmd_len);
	if (fb->answer && fb->answer(cmd)) {
		scsi_command_done(cmd);
		return 0;
	}
	auto it = fb->units.find({dev->id, dev->lun});
	bool id_present = false;
	for (auto &[key, unit] : fb->units)
		id_present |= key.first == dev->id;
	if (it == fb->units.end()) {
		scatterlist *sg = cmd->sdb.nents ? &cmd->sdb.table[0] : nullptr;
		if (!id_present) {
			cmd->result = int(unsigned(hs_no_connect) << 16);
		} else if (cmd->cmnd[0] == 0x12 && sg) {
			/* The target answers for a LUN it does not have. */
			u8 inq[36] = {0x7f, 0, 6, 2, 31};
			unsigned n = std::min<unsigned>(sg->length, 36);
			memcpy(static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset, inq, n);
			cmd->resid_len = cmd->sdb.length - n;
			cmd->result = 0;
		} else {
			cmd->result = SAM_STAT_CHECK_CONDITION;
			u8 sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x25, 0};
			memcpy(cmd->sense_buffer, sense, sizeof(sense));
		}
		scsi_command_done(cmd);
		return 0;
	}
	fake_host_run(cmd, it->second);
	return 0;
}

constexpr scsi_host_type bus_template = fake_host_template(bus_queuecommand, "fakebus", 4, 2);

struct ScsiScanTest : MultiQueueTest {
	fake_bus bus;
	std::vector<std::unique_ptr<sim::scsi_target>> owned;
	scsi_host *host = nullptr;

	void SetUp() override
	{
		MultiQueueTest::SetUp();
		scsi_start_up_once();
		host = scsi_host_create(&bus_template, sizeof(fake_bus *));
		ASSERT_NE(host, nullptr);
		*static_cast<fake_bus **>(host->hostdata) = &bus;
		host->max_id = 2;
		ASSERT_EQ(scsi_host_register(host, nullptr, nullptr), 0);
	}
	void TearDown() override
	{
		scsi_host_unregister(host);
		scsi_host_put(host);
		MultiQueueTest::TearDown();
	}
	sim::scsi_target *add_unit(unsigned id, u64 lun, u8 version = 6)
	{
		owned.push_back(std::make_unique<sim::scsi_target>());
		sim::scsi_target *u = owned.back().get();
		u->resize(2048, 512);
		u->version = version;
		bus.units[{id, lun}] = u;
		return u;
	}
	std::vector<std::string> found()
	{
		std::vector<std::string> names;
		scsi_device *d;
		list_for_each_entry(d, &host->devices, siblings)
		{
			names.push_back(std::to_string(d->id) + ":" + std::to_string(d->lun));
		}
		return names;
	}
	unsigned count_op(u8 op)
	{
		unsigned n = 0;
		for (auto &c : bus.cdbs)
			n += c[0] == op;
		return n;
	}
};

using names = std::vector<std::string>;

/* Lookups by target, the host's device walk and TASK SET FULL across a target's units. */
TEST_F(ScsiScanTest, TargetLookupsWalksAndQueueFull)
{
	add_unit(0, 0)->luns = {0, 1};
	add_unit(0, 1);
	add_unit(1, 0);
	scsi_host_scan_run(host);
	ASSERT_EQ(found(), (names{"0:0", "0:1", "1:0"}));
	scsi_device *d = scsi_device_find(host, 0, 0, 1);
	ASSERT_NE(d, nullptr);
	scsi_target *target = d->sdev_target;
	ASSERT_NE(target, nullptr);
	scsi_device *again = scsi_device_find_by_target(target, 1);
	EXPECT_EQ(again, d);
	if (again)
		scsi_device_put(again);
	EXPECT_EQ(scsi_device_find_by_target(target, 5), nullptr);

	unsigned walked = 0;
	for (scsi_device *w = scsi_host_next_device(host, nullptr); w;
	     w = scsi_host_next_device(host, w))
		walked++;
	EXPECT_EQ(walked, 3u);
	unsigned on_target = 0;
	scsi_target_each_device(target, &on_target,
				[](scsi_device *, void *n) { ++*static_cast<unsigned *>(n); });
	EXPECT_EQ(on_target, 2u);

	/* Eleven TASK SET FULL events, each in its own 16-jiffy window. */
	auto queue_full_events = [&] {
		unsigned long saved = jiffies;
		for (int i = 1; i <= 11; i++) {
			jiffies = saved + 100 + unsigned(i) * 20;
			scsi_device_handle_queue_full(d);
		}
		jiffies = saved;
	};
	scsi_device *other_target = scsi_device_find(host, 0, 1, 0);
	scsi_device *lun0 = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(other_target, nullptr);
	ASSERT_NE(lun0, nullptr);
	EXPECT_EQ(d->queue_depth, 2);
	queue_full_events();
	EXPECT_EQ(d->queue_depth, 2) << "the template does not track queue depth";
	scsi_host_type tracking = *host->hostt;
	tracking.flags |= SHT_TRACK_QUEUE_DEPTH;
	const scsi_host_type *saved_template = host->hostt;
	host->hostt = &tracking;
	queue_full_events();
	host->hostt = saved_template;
	EXPECT_EQ(d->queue_depth, 1);
	EXPECT_EQ(lun0->queue_depth, 1) << "the same target";
	EXPECT_EQ(other_target->queue_depth, 2) << "another target";
	scsi_device_put(other_target);
	scsi_device_put(lun0);
	scsi_device_put(d);
}

TEST_F(ScsiScanTest, ReportLunsFindsTheListedUnits)
{
	add_unit(1, 0)->luns = {0, 2, 5};
	add_unit(1, 2);
	add_unit(1, 5);
	scsi_host_scan_run(host);
	EXPECT_EQ(found(), (names{"1:0", "1:2", "1:5"}));
	EXPECT_EQ(count_op(0xa0), 1u);
	scsi_device *d = scsi_device_find(host, 0, 1, 2);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->sdev_state, SDEV_RUNNING);
	EXPECT_STREQ(d->vendor, "NORVA   ");
	EXPECT_EQ(d->scsi_level, 7);
	EXPECT_EQ(d->sdev_target->id, 1u);
	scsi_device_put(d);
	/* A second (manual) scan finds them again and adds nothing. */
	ASSERT_EQ(scsi_scan_host_range(host, 0, 1, SCAN_WILD_CARD_LUN, scan_manual), 0);
	EXPECT_EQ(found().size(), 3u);
}

TEST_F(ScsiScanTest, OlderTargetIsScannedInTurnUntilTheFirstGap)
{
	for (u64 lun : {0, 1, 2, 4})
		add_unit(0, lun, 2);
	scsi_host_scan_run(host);
	EXPECT_EQ(found(), (names{"0:0", "0:1", "0:2"}));
	EXPECT_EQ(count_op(0xa0), 0u);
}

TEST_F(ScsiScanTest, LongLunListIsReadTwiceAndCutAtTheHostLimit)
{
	sim::scsi_target *u = add_unit(0, 0);
	u->luns.clear();
	for (u64 l = 0; l < 600; l++)
		u->luns.push_back(l);
	add_unit(0, 3);
	scsi_host_scan_run(host);
	std::vector<u32> lengths;
	for (auto &c : bus.cdbs)
		if (c[0] == 0xa0)
			lengths.push_back(u32(c[6]) << 24 | u32(c[7]) << 16 | u32(c[8]) << 8 |
					  c[9]);
	EXPECT_EQ(lengths, (std::vector<u32>{4096, 8 * 600 + 8}));
	/* LUNs 1, 2, 4-7 answer with qualifier 3; those at 8 and above are skipped. */
	EXPECT_EQ(found(), (names{"0:0", "0:3"}));
	unsigned standard_inquiries = 0;
	for (auto &c : bus.cdbs)
		standard_inquiries += c[0] == 0x12 && !(c[1] & 1);
	EXPECT_EQ(standard_inquiries, 8u + 1u);
}

TEST_F(ScsiScanTest, QualifierThreeOnLunZeroStillAsksForTheList)
{
	sim::scsi_target *u = add_unit(0, 0);
	u->peripheral = 0x7f;
	u->luns = {0, 1};
	add_unit(0, 1);
	scsi_host_scan_run(host);
	EXPECT_EQ(found(), (names{"0:1"}));
}

TEST_F(ScsiScanTest, QualifierOneWithTypeOneFIsNoUnit)
{
	add_unit(0, 0)->peripheral = 0x3f;
	scsi_host_scan_run(host);
	EXPECT_TRUE(found().empty());
}

TEST_F(ScsiScanTest, InquiryPasses)
{
	struct row {
		u32 extra;
		std::vector<u8> lengths;
		unsigned inquiry_len;
	} rows[] = {
	    {0, {36}, 36},
	    {60, {36, 96}, 96},
	    {220, {36}, 36}, /* byte 4 = 251: more than 255 bytes, the first length kept */
	};
	for (const row &r : rows) {
		bus.units.clear();
		bus.cdbs.clear();
		add_unit(0, 0)->inquiry_extra = r.extra;
		ASSERT_EQ(scsi_scan_host_range(host, 0, 0, 0, scan_initial), 0);
		std::vector<u8> lengths;
		for (auto &c : bus.cdbs)
			if (c[0] == 0x12 && !(c[1] & 1)) /* VPD page reads follow */
				lengths.push_back(c[4]);
		scsi_device *d = scsi_device_find(host, 0, 0, 0);
		ASSERT_NE(d, nullptr) << r.extra;
		EXPECT_EQ(lengths, r.lengths) << r.extra;
		EXPECT_EQ(d->inquiry_len, r.inquiry_len) << r.extra;
		scsi_device_put(d);
		scsi_device_teardown(d);
	}
}

TEST_F(ScsiScanTest, RangeOutsideTheHostIsRefused)
{
	EXPECT_EQ(scsi_scan_host_range(host, 1, 0, 0, scan_manual), -EINVAL);
	EXPECT_EQ(scsi_scan_host_range(host, 0, 2, 0, scan_manual), -EINVAL);
	EXPECT_EQ(scsi_scan_host_range(host, 0, 0, 8, scan_manual), -EINVAL);
	EXPECT_EQ(scsi_scan_host_range(host, 0, 0, 7, scan_manual), 0);
}

/* The scanned unit becomes disk sda, and reads and writes through the block layer reach it. */
TEST_F(ScsiScanTest, DiskDriverBindsAndCarriesBlockIo)
{
	sim::scsi_target *u = add_unit(0, 0);
	u->resize(300, 512);
	for (size_t i = 0; i < u->medium.size(); i++)
		u->medium[i] = u8(i * 7 + 1);
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(d->upper_data, nullptr);
	auto *sd = static_cast<scsi_disk *>(d->upper_data);
	EXPECT_STREQ(sd->disk_name, "sda");
	EXPECT_EQ(sd->capacity, 300u);
	ASSERT_NE(sd->disk, nullptr);
	EXPECT_STREQ(sd->disk->disk_name, "sda");
	EXPECT_EQ(sd->disk->major, 8);
	EXPECT_EQ(get_capacity(sd->disk), 300u);
	blk_device *whole = sd->disk->whole;

	/* A read of a page at sector 16 carries the unit's bytes. */
	ended.clear();
	bio *b = data_bio(whole, IO_OP_READ, 16, 1);
	page *in = b->segments[0].page;
	submit_bio(b);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	EXPECT_EQ(memcmp(page_address(in), u->medium.data() + 16 * 512, 4096), 0);

	/* A write of a page at sector 40 lands on the unit. */
	ended.clear();
	b = data_bio(whole, IO_OP_WRITE, 40, 1);
	page *out = b->segments[0].page;
	memset(page_address(out), 0x5a, 4096);
	submit_bio(b);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	EXPECT_EQ(u->medium[40 * 512], 0x5a);
	EXPECT_EQ(u->medium[48 * 512 - 1], 0x5a);
	EXPECT_NE(u->medium[48 * 512], 0x5a);

	/* Beyond the end the disk refuses. */
	ended.clear();
	b = data_bio(whole, IO_OP_READ, 298, 1);
	submit_bio(b);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_NE(ended[0].status, BLK_STATUS_OK);
	__free_page(in);
	__free_page(out);
	scsi_device_put(d);
}

/* Opening and releasing the disk: the medium, write protection and the door lock. */
TEST_F(ScsiScanTest, DiskOpenRulesAndDoorLock)
{
	sim::scsi_target *u = add_unit(0, 0);
	u->removable = true;
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	auto *sd = static_cast<scsi_disk *>(d->upper_data);
	ASSERT_NE(sd, nullptr);
	const disk_operations *ops = sd->disk->ops;

	ASSERT_EQ(ops->open(sd->disk, BLK_OPEN_READ), 0);
	EXPECT_TRUE(u->locked);
	ASSERT_EQ(ops->open(sd->disk, BLK_OPEN_READ), 0);
	ops->release(sd->disk);
	EXPECT_TRUE(u->locked); /* one opener left */
	ops->release(sd->disk);
	EXPECT_FALSE(u->locked);

	struct row {
		bool media, write_prot;
		u32 mode;
		int result;
	} rows[] = {
	    {false, false, BLK_OPEN_READ, -ENOMEDIUM},
	    {false, false, BLK_OPEN_READ | BLK_OPEN_NDELAY, 0},
	    {true, true, BLK_OPEN_READ | BLK_OPEN_WRITE, -EROFS},
	    {true, true, BLK_OPEN_READ, 0},
	};
	/* The unit and the disk agree, so an open that revalidates finds the same. */
	for (const row &r : rows) {
		u->no_medium = !r.media;
		u->write_protect = r.write_prot;
		sd->media_present = r.media;
		sd->write_prot = r.write_prot;
		EXPECT_EQ(ops->open(sd->disk, r.mode), r.result)
		    << r.media << r.write_prot << r.mode;
		if (!r.result)
			ops->release(sd->disk);
	}
	EXPECT_EQ(sd->openers, 0u);

	/* Without a partition table the geometry is computed from the 2048 sectors. */
	hd_geometry geo = {};
	ASSERT_EQ(ops->getgeo(sd->disk, &geo), 0);
	EXPECT_EQ(geo.heads, 1);
	EXPECT_EQ(geo.sectors, 2);
	EXPECT_EQ(geo.cylinders, 1024);
	scsi_device_put(d);
}

/* An attribute file of the device's type, by name. */
u16 sdev_attr_group_mode(scsi_device *d, const char *name);
device_attr_file *sdev_attr(const char *name)
{
	for (sysfs_attribute **a = scsi_dev_type.groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return record_of(*a, device_attr_file, attr);
	return nullptr;
}

std::string attr_read(scsi_device *d, const char *name)
{
	alignas(4096) static char buf[4096]; /* the page sysfs hands to its readers */
	device_attr_file *f = sdev_attr(name);
	if (!f || !f->show)
		return "<none>";
	ssize_t n = f->show(&d->sdev_gendev, f, buf);
	return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, size_t(n));
}

ssize_t attr_write(scsi_device *d, const char *name, const char *text)
{
	device_attr_file *f = sdev_attr(name);
	return f && f->store ? f->store(&d->sdev_gendev, f, text, strlen(text)) : -999;
}

u16 sdev_attr_group_mode(scsi_device *d, const char *name)
{
	const sysfs_attribute_group *g = scsi_dev_type.groups[0];
	return g->visible_mode(&d->sdev_gendev.object, &sdev_attr(name)->attr, 0);
}

TEST_F(ScsiScanTest, DeviceAttributeFiles)
{
	add_unit(0, 0);
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	struct row {
		const char *name;
		const char *want;
	} reads[] = {
	    {"vendor", "NORVA   \n"},   {"model", "SCRIPTED DISK   \n"},
	    {"rev", "0001\n"},          {"type", "0\n"},
	    {"scsi_level", "7\n"},      {"state", "running\n"},
	    {"timeout", "30\n"},        {"eh_timeout", "10\n"},
	    {"iocounterbits", "32\n"},  {"modalias", "scsi:t-0x00\n"},
	    {"queue_type", "simple\n"}, {"cdl_supported", "0\n"},
	};
	for (const row &r : reads)
		EXPECT_EQ(attr_read(d, r.name), r.want) << r.name;
	struct write_row {
		const char *name, *text;
		ssize_t result;
		const char *after;
	} writes[] = {
	    {"state", "offline", -EINVAL, "running\n"}, /* no newline */
	    {"state", "offline\n", 8, "offline\n"},
	    {"state", "quiesce\n", -EINVAL, "offline\n"},
	    {"state", "running\n", 8, "running\n"},
	    {"timeout", "0", -EINVAL, "30\n"},
	    {"timeout", "0x2d", 4, "45\n"},
	    {"queue_depth", "1", -EINVAL, "2\n"},    /* no change-queue-depth hook */
	    {"queue_type", "simple", 6, "simple\n"}, /* tagged queuing: ignored */
	    {"cdl_enable", "1", -EOPNOTSUPP, "0\n"}, /* no duration limits below SPC-6 */
	    {"cdl_enable", "maybe", -EINVAL, "0\n"},
	};
	for (const write_row &w : writes) {
		EXPECT_EQ(attr_write(d, w.name, w.text), w.result) << w.name << " " << w.text;
		EXPECT_EQ(attr_read(d, w.name), w.after) << w.name << " " << w.text;
	}
	EXPECT_TRUE(device_is_registered(&d->sdev_dev)); /* its "scsi_device" class device */
	EXPECT_EQ(std::string(dev_name(&d->sdev_dev)), dev_name(&d->sdev_gendev));
	EXPECT_EQ(sdev_attr_group_mode(d, "queue_depth"), 0444);
	EXPECT_EQ(sdev_attr_group_mode(d, "queue_ramp_up_period"), 0); /* hidden without the hook */
	scsi_device_put(d);
}

/* "delete" takes the unit and its disk away; a manual scan finds it again. */
TEST_F(ScsiScanTest, DeleteAndScanAgain)
{
	add_unit(0, 0);
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(d->upper_data, nullptr) << "the disk driver bound";
	/* Written as through its file: the write holds the file active. */
	kernfs_node *kn = kernfs_lookup_child_ns(d->sdev_gendev.object.dir, "delete", nullptr);
	ASSERT_NE(kn, nullptr);
	ASSERT_TRUE(kernfs_active_get(kn));
	EXPECT_EQ(attr_write(d, "delete", "1"), 1);
	kernfs_active_put(kn);
	kernfs_put(kn);
	EXPECT_EQ(d->sdev_state, SDEV_DEL);
	EXPECT_FALSE(device_is_registered(&d->sdev_gendev));
	EXPECT_EQ(scsi_device_find(host, 0, 0, 0), nullptr);
	EXPECT_EQ(d->upper_data, nullptr) << "the disk went with it";
	scsi_device_put(d);

	EXPECT_EQ(scsi_scan_host_range(host, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD_LUN,
				       scan_manual),
		  0);
	d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->sdev_state, SDEV_RUNNING);
	EXPECT_TRUE(device_is_registered(&d->sdev_gendev));
	scsi_device_put(d);
}

/* Asynchronous suspend of the scan's objects only when scans are asynchronous. */
TEST_F(ScsiScanTest, AsyncSuspendFollowsTheScanMode)
{
	add_unit(0, 0);
	add_unit(1, 0);
	for (const char *mode : {"sync", "async"}) {
		strcpy(scsi_scan_type, mode);
		unsigned id = mode[0] == 'a';
		EXPECT_EQ(scsi_scan_host_range(host, 0, id, 0, scan_manual), 0);
		scsi_device *d = scsi_device_find(host, 0, id, 0);
		ASSERT_NE(d, nullptr) << mode;
		bool allowed = d->sdev_gendev.power.flags & DEV_PM_ASYNC_ALLOWED;
		EXPECT_EQ(allowed, id == 1) << mode;
		EXPECT_EQ(bool(d->sdev_dev.power.flags & DEV_PM_ASYNC_ALLOWED), id == 1) << mode;
		scsi_device_put(d);
	}
	strcpy(scsi_scan_type, "sync");
}

/* The disk's own class device and its files. */
device_attr_file *disk_attr(const char *name)
{
	for (sysfs_attribute **a = sd_disk_class.dev_groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return record_of(*a, device_attr_file, attr);
	return nullptr;
}

std::string disk_read(scsi_disk *sd, const char *name)
{
	alignas(4096) static char buf[4096];
	device_attr_file *f = disk_attr(name);
	if (!f || !f->show)
		return "<none>";
	ssize_t n = f->show(&sd->disk_dev, f, buf);
	return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, size_t(n));
}

ssize_t disk_write(scsi_disk *sd, const char *name, const char *text)
{
	device_attr_file *f = disk_attr(name);
	return f && f->store ? f->store(&sd->disk_dev, f, text, strlen(text)) : -999;
}

struct ScsiDiskTest : ScsiScanTest {
	sim::scsi_target *unit = nullptr;
	scsi_device *dev = nullptr;
	scsi_disk *sd = nullptr;

	void bind(bool write_cache = true, bool write_protect = false, bool removable = false)
	{
		unit = add_unit(0, 0);
		unit->write_cache = write_cache;
		unit->write_protect = write_protect;
		unit->removable = removable;
		scsi_host_scan_run(host);
		dev = scsi_device_find(host, 0, 0, 0);
		ASSERT_NE(dev, nullptr);
		sd = static_cast<scsi_disk *>(dev->upper_data);
		ASSERT_NE(sd, nullptr);
	}
	void TearDown() override
	{
		if (dev)
			scsi_device_put(dev);
		ScsiScanTest::TearDown();
	}
	int set_state(int state)
	{
		mutex_lock(&dev->state_mutex);
		int err = scsi_device_change_state(dev, state);
		mutex_unlock(&dev->state_mutex);
		return err;
	}
	bool queue_write_cache() { return dev->request_queue->limits.features & QFEAT_WRITE_CACHE; }
	/* A discard of `sectors` at `sector`, submitted and ended at once by the fake host. */
	blk_status discard(u64 sector, u32 sectors, u32 op = IO_OP_DISCARD)
	{
		bio *b = bio_alloc(sd->disk->whole, 0, op, GFP_KERNEL);
		b->pos.sector = sector;
		b->pos.bytes_left = sectors * 512;
		b->on_complete = note_end;
		b->owner_data = this;
		ended.clear();
		submit_bio(b);
		EXPECT_EQ(ended.size(), 1u);
		return ended.empty() ? BLK_STATUS_IOERR : ended[0].status;
	}
};

/*
 * Write streams: the permanent streams counted through GET STREAM STATUS
 * up to the first that is not enabled, RSCS from the Block Limits
 * Extension page, and a write's stream as its group number (capped at the
 * permanent count); without RSCS the group stays 0; a device reporting
 * RSCS with fewer than two streams is noted.
 */
TEST_F(ScsiDiskTest, StreamHintsAndGroupNumbers)
{
	struct row {
		const char *what;
		unsigned streams;
		bool rscs;
		u8 hint;
		u32 count;
		u8 group;
		const char *message;
	} rows[] = {
	    {"three permanent streams", 3, true, 2, 3, 2, "permanent stream count = 3"},
	    {"a stream past them", 3, true, 5, 3, 3, "permanent stream count = 3"},
	    {"streams without RSCS", 3, false, 2, 3, 0, "permanent stream count = 3"},
	    {"RSCS with one stream", 1, true, 1, 1, 1,
	     "Unexpected: RSCS has been set and the permanent stream count is 1"},
	};
	host->max_cmd_len = 16; /* GET STREAM STATUS is a 16-byte command */
	host->max_id = 4;
	unsigned id = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		sim::scsi_target *u = add_unit(id, 0);
		u->permanent_streams = r.streams;
		u->rscs = r.rscs;
		printk_capture cap;
		scsi_host_scan_run(host);
		scsi_device *d = scsi_device_find(host, 0, id++, 0);
		ASSERT_NE(d, nullptr);
		auto *disk = static_cast<scsi_disk *>(d->upper_data);
		ASSERT_NE(disk, nullptr);
		EXPECT_EQ(disk->permanent_stream_count, r.count);
		EXPECT_EQ(bool(disk->flags & sd_flag_rscs), r.rscs);
		EXPECT_NE(cap.text().find(r.message), std::string::npos) << cap.text();
		bus.cdbs.clear();
		ended.clear();
		bio *b = data_bio(disk->disk->whole, IO_OP_WRITE, 8, 1);
		page *out = b->segments[0].page;
		b->stream_hint = r.hint;
		submit_bio(b);
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
		const std::vector<u8> *write = nullptr;
		for (const auto &c : bus.cdbs)
			if (c[0] == 0x2a)
				write = &c;
		ASSERT_NE(write, nullptr) << "a write with a stream goes as WRITE(10)";
		EXPECT_EQ((*write)[6] & 0x3f, r.group);
		__free_page(out);
		scsi_device_put(d);
	}
}

/* A class interface sees the SCSI devices already there and those added after it. */
std::vector<std::string> interface_seen;
int interface_add(device *dev)
{
	interface_seen.push_back(dev_name(dev));
	return 0;
}

TEST_F(ScsiDiskTest, ClassInterfaceSeesEveryDevice)
{
	bind();
	EXPECT_EQ(scsi_register_interface(nullptr), -ENODEV);
	interface_seen.clear();
	class_interface intf = {};
	intf.add_dev = interface_add;
	ASSERT_EQ(scsi_register_interface(&intf), 0);
	EXPECT_EQ(intf.cls, &scsi_device_class);
	EXPECT_EQ(interface_seen, std::vector<std::string>{"0:0:0:0"});
	(void)add_unit(1, 0);
	scsi_host_scan_run(host);
	EXPECT_EQ(interface_seen, (std::vector<std::string>{"0:0:0:0", "0:0:1:0"}));
	class_interface_unregister(&intf);
}

TEST_F(ScsiDiskTest, CacheTypeFromTheCachingPageAndItsFile)
{
	printk_capture cap;
	bind();
	EXPECT_NE(cap.text().find("[sda] Write cache: enabled, read cache: enabled, doesn't "
				  "support DPO or FUA"),
		  std::string::npos)
	    << cap.text();
	EXPECT_EQ(disk_read(sd, "cache_type"), "write back\n");
	EXPECT_EQ(disk_read(sd, "FUA"), "0\n");
	EXPECT_TRUE(queue_write_cache());
	EXPECT_EQ(std::string(dev_name(&sd->disk_dev)), "0:0:0:0");

	/* "temporary " changes only the kernel's view: no MODE SELECT. */
	unsigned selects = count_op(0x15) + count_op(0x55);
	EXPECT_EQ(disk_write(sd, "cache_type", "temporary write through"), 23);
	EXPECT_EQ(disk_read(sd, "cache_type"), "write through\n");
	EXPECT_FALSE(queue_write_cache());
	EXPECT_TRUE(unit->write_cache);
	EXPECT_EQ(count_op(0x15) + count_op(0x55), selects);

	/* Without it the page goes to the unit, and revalidation reads it back. */
	EXPECT_EQ(disk_write(sd, "cache_type", "write back"), 10);
	EXPECT_EQ(count_op(0x15) + count_op(0x55), selects + 1);
	EXPECT_TRUE(unit->write_cache);
	EXPECT_EQ(disk_write(sd, "cache_type", "write through"), 13);
	EXPECT_FALSE(unit->write_cache);
	EXPECT_EQ(disk_read(sd, "cache_type"), "write through\n");
	EXPECT_FALSE(queue_write_cache());
	EXPECT_EQ(disk_write(sd, "cache_type", "write sideways"), -EINVAL);
	EXPECT_EQ(disk_write(sd, "cache_type", "temporary "), -EINVAL);
}

// The flags a transport sets for its units: READ CAPACITY(10) first (no
// READ CAPACITY(16) unless the answer overflows), the capacity adjusted
// always or only when odd, one 192-byte MODE SENSE of page 0x3f for both
// write protection and (with page 8 skipped) the cache type, and a read of
// block 0 before the mode pages.
TEST_F(ScsiDiskTest, TransportFlagsForCapacityAndModePages)
{
	host->max_cmd_len = 16;
	bind();
	struct Row {
		u64 bits;
		u64 blocks, capacity;
		bool adjusted;
	};
	const Row rows[] = {
	    {0, 2049, 2049, false},
	    {sdev_bit_fix_capacity, 2048, 2047, true},
	    {sdev_bit_guess_capacity, 2048, 2048, false},
	    {sdev_bit_guess_capacity, 2049, 2048, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.bits);
		unit->resize(r.blocks, 512);
		dev->bits =
		    (dev->bits & ~(sdev_bit_fix_capacity | sdev_bit_guess_capacity)) | r.bits;
		printk_capture cap;
		(void)sd_disk_refresh(sd);
		EXPECT_EQ(sd->capacity, r.capacity);
		EXPECT_EQ(cap.text().find("Adjusting the sector count from its reported value: " +
					  std::to_string(r.blocks)) != std::string::npos,
			  r.adjusted)
		    << cap.text();
	}
	dev->bits &= ~(sdev_bit_fix_capacity | sdev_bit_guess_capacity);
	unit->resize(2048, 512);

	/* Level 6 asks READ CAPACITY(16) first, unless told to start with 10. */
	bus.cdbs.clear();
	(void)sd_disk_refresh(sd);
	EXPECT_EQ(count_op(0x9e), 1u);
	dev->bits |= sdev_bit_try_rc_10_first | sdev_bit_use_192_bytes_for_3f |
		     sdev_bit_skip_ms_page_8 | sdev_bit_read_before_ms;
	bus.cdbs.clear();
	(void)sd_disk_refresh(sd);
	EXPECT_EQ(count_op(0x9e), 0u);
	EXPECT_EQ(count_op(0x25), 1u);
	std::vector<std::vector<u8>> sense, read;
	size_t first_sense = bus.cdbs.size(), first_read = bus.cdbs.size();
	for (size_t i = 0; i < bus.cdbs.size(); i++) {
		const auto &c = bus.cdbs[i];
		/* The stream hints' own page (0x0a/0x05) aside. */
		if ((c[0] == 0x5a || c[0] == 0x1a) && (c[2] & 0x3f) != 0x0a) {
			sense.push_back(c);
			first_sense = std::min(first_sense, i);
		}
		if (c[0] == 0x28) {
			read.push_back(c);
			first_read = std::min(first_read, i);
		}
	}
	ASSERT_EQ(read.size(), 1u) << "block 0 read once";
	EXPECT_EQ(read[0][8], 1u);
	EXPECT_EQ(read[0][5], 0u);
	EXPECT_LT(first_read, first_sense);
	ASSERT_EQ(sense.size(), 2u) << "write protection and cache type";
	for (const auto &c : sense) {
		EXPECT_EQ(c[2] & 0x3f, 0x3f) << "page 0x3f, never page 8";
		unsigned len = c[0] == 0x5a ? unsigned(c[7]) << 8 | c[8] : c[4];
		EXPECT_EQ(len, 192u);
	}
	EXPECT_TRUE(sd->flags & sd_flag_wce) << "the caching page found among all pages";

	/* A capacity past 2^32 blocks goes on to READ CAPACITY(16), which then stays first. */
	unit->resize(0x100000001ull, 512);
	bus.cdbs.clear();
	(void)sd_disk_refresh(sd);
	EXPECT_EQ(sd->capacity, 0x100000001ull);
	EXPECT_EQ(count_op(0x9e), 1u);
	EXPECT_FALSE(dev->bits & sdev_bit_try_rc_10_first);
	unit->resize(2048, 512);
	(void)sd_disk_refresh(sd);
}

/*
 * Spin-up and capacity failures: a medium taken out while polled, a unit
 * attention that outlasts the test's retries, power-on attentions that
 * READ CAPACITY(16) sits out, and a removable unit not ready for capacity.
 */
TEST_F(ScsiDiskTest, SpinUpAndCapacityFailures)
{
	host->max_cmd_len = 16; /* READ CAPACITY(16) first */
	bind(true, false, true);
	ASSERT_EQ(sd->media_present, 1);
	{
		printk_capture cap;
		unit->no_medium = true;
		(void)sd_disk_refresh(sd);
		EXPECT_NE(cap.text().find("Media removed, stopped polling"), std::string::npos)
		    << cap.text();
		EXPECT_EQ(sd->media_present, 0);
		EXPECT_EQ(sd->capacity, 0u);
		unit->no_medium = false;
		/* The medium is back once media events see it. */
		EXPECT_EQ(sd->disk->ops->check_events(sd->disk, 0), DISK_EVENT_MEDIA_CHANGE);
	}
	{
		/* More power-on attentions than the test's own retries take. */
		printk_capture cap;
		for (int i = 0; i < 12; i++)
			unit->unit_attentions.push_back({0x06, 0x29, 0x00});
		bus.cdbs.clear();
		(void)sd_disk_refresh(sd);
		EXPECT_NE(cap.text().find("Unit Not Ready"), std::string::npos) << cap.text();
		EXPECT_NE(cap.text().find("Sense Key : 0x6 [current]"), std::string::npos);
		EXPECT_EQ(cap.text().find("Read Capacity(16) failed"), std::string::npos)
		    << "the attentions left are retried past the three tries";
		EXPECT_EQ(count_op(0x25), 0u);
		EXPECT_TRUE(unit->unit_attentions.empty());
		EXPECT_EQ(sd->media_present, 1);
		EXPECT_EQ(sd->capacity, 2048u);
	}
	{
		/* Not ready to the end, with no spin-up allowed: the medium is marked absent. */
		printk_capture cap;
		dev->bits |= sdev_bit_no_start_on_add;
		unit->not_ready_commands = 1000;
		(void)sd_disk_refresh(sd);
		EXPECT_NE(cap.text().find("Read Capacity(16) failed: Result: hostbyte=0x00"),
			  std::string::npos)
		    << cap.text();
		EXPECT_NE(cap.text().find("Sense Key : 0x2 [current]"), std::string::npos);
		EXPECT_EQ(sd->media_present, 0);
		EXPECT_EQ(sd->capacity, 0u);
		unit->not_ready_commands = 0;
		dev->bits &= ~sdev_bit_no_start_on_add;
		EXPECT_EQ(sd->disk->ops->check_events(sd->disk, 0), DISK_EVENT_MEDIA_CHANGE);
		(void)sd_disk_refresh(sd);
		EXPECT_EQ(sd->media_present, 1);
		EXPECT_EQ(sd->capacity, 2048u);
	}
}

/* A rescan revalidates a running device and refuses one that is not running. */
TEST_F(ScsiDiskTest, RescanNeedsARunningDevice)
{
	bind();
	unit->resize(4096, 512);
	ASSERT_EQ(set_state(SDEV_OFFLINE), 0);
	EXPECT_EQ(scsi_device_reprobe(dev), -EAGAIN);
	EXPECT_EQ(sd->capacity, 2048u);
	ASSERT_EQ(set_state(SDEV_RUNNING), 0);
	bus.cdbs.clear();
	EXPECT_EQ(scsi_device_reprobe(dev), 0);
	EXPECT_EQ(sd->capacity, 4096u) << "the disk driver's rescan ran";
	EXPECT_GE(count_op(0x12), 1u) << "the VPD pages are read again";
}

TEST_F(ScsiDiskTest, WriteProtectedDiskReportsNoWriteCache)
{
	bind(true, true);
	EXPECT_EQ(sd->write_prot, 1);
	EXPECT_EQ(disk_read(sd, "cache_type"), "write through\n");
	EXPECT_FALSE(queue_write_cache());
}

TEST_F(ScsiDiskTest, AttributeFiles)
{
	bind();
	struct row {
		const char *name, *text;
		ssize_t result;
		const char *after;
	} rows[] = {
	    {"max_retries", "6", -EINVAL, "5\n"},
	    {"max_retries", "-2", -EINVAL, "5\n"},
	    {"max_retries", "-1", 2, "-1\n"},
	    {"max_retries", "3", 1, "3\n"},
	    {"protection_type", "7", 1, "0\n"}, /* accepted, nothing changes */
	    {"protection_type", "2", 1, "2\n"},
	    {"protection_type", "x", -EINVAL, "2\n"},
	    {"allow_restart", "1", 1, "1\n"},
	    {"allow_restart", "maybe", -EINVAL, "1\n"},
	    {"manage_shutdown", "1", 1, "1\n"},
	    {"manage_restart", "y", 1, "1\n"},
	    {"manage_restart", "7", -EINVAL, "1\n"},
	    {"provisioning_mode", "disabled", 8, "disabled\n"},
	    {"provisioning_mode", "thin", -EINVAL, "disabled\n"},
	    {"zeroing_mode", "writesame\n", 10, "writesame\n"},
	    {"max_write_same_blocks", "8388608", 7, "65535\n"}, /* too large: ignored */
	    {"max_write_same_blocks", "4096", 4, "4096\n"},
	    {"max_write_same_blocks", "0", 1, "0\n"}, /* no WRITE SAME */
	    {"max_medium_access_timeouts", "4", 1, "4\n"},
	};
	for (const row &r : rows) {
		printk_capture cap;
		EXPECT_EQ(disk_write(sd, r.name, r.text), r.result) << r.name << " " << r.text;
		EXPECT_EQ(disk_read(sd, r.name), r.after) << r.name << " " << r.text;
		if (!strcmp(r.name, "max_retries") && r.result < 0)
			EXPECT_NE(cap.text().find("max_retries must be between -1 and 5"),
				  std::string::npos);
	}
	EXPECT_EQ(sd->max_retries, 3);
	EXPECT_EQ(disk_read(sd, "manage_start_stop"), "0\n");
	EXPECT_EQ(disk_write(sd, "manage_system_start_stop", "1"), 1);
	EXPECT_EQ(disk_read(sd, "manage_start_stop"), "0\n");
	EXPECT_EQ(disk_write(sd, "manage_runtime_start_stop", "1"), 1);
	EXPECT_EQ(disk_read(sd, "manage_start_stop"), "1\n");
	struct read_row {
		const char *name, *want;
	} reads[] = {{"protection_mode", "none\n"},
		     {"app_tag_own", "0\n"},
		     {"thin_provisioning", "0\n"},
		     {"zoned_cap", "none\n"}};
	for (const read_row &r : reads)
		EXPECT_EQ(disk_read(sd, r.name), r.want) << r.name;
	EXPECT_EQ(disk_attr("FUA")->store, nullptr);
}

TEST_F(ScsiDiskTest, SuspendResumeAndShutdown)
{
	bind();
	struct row {
		bool write_cache, manage_system;
		unsigned syncs, stops;
	} rows[] = {
	    {true, false, 1, 0},
	    {false, false, 0, 0}, /* no write cache: no SYNCHRONIZE CACHE */
	    {true, true, 1, 1},
	};
	for (const row &r : rows) {
		sd->flags = r.write_cache ? (sd->flags | sd_flag_wce) : (sd->flags & ~sd_flag_wce);
		if (r.manage_system)
			dev->bits |= sdev_bit_manage_system_start_stop;
		bus.cdbs.clear();
		printk_capture cap;
		EXPECT_EQ(sd_power_down(sd, false), 0);
		EXPECT_EQ(count_op(0x35), r.syncs) << r.write_cache << r.manage_system;
		EXPECT_EQ(count_op(0x1b), r.stops) << r.write_cache << r.manage_system;
		EXPECT_EQ((cap.text().find("Synchronizing SCSI cache") != std::string::npos),
			  r.syncs > 0);
		EXPECT_TRUE(sd->flags & sd_flag_suspended);
		if (r.stops) {
			EXPECT_FALSE(unit->started);
		}
		EXPECT_EQ(sd_power_up(sd, false), 0);
		EXPECT_FALSE(sd->flags & sd_flag_suspended);
		EXPECT_TRUE(unit->started);
		EXPECT_EQ(count_op(0x1b), 2 * r.stops);
	}
	dev->bits &= ~sdev_bit_manage_system_start_stop;

	/* Shutdown writes a write-back cache back; an offline disk's flush is -ENODEV. */
	sd->flags |= sd_flag_wce;
	bus.cdbs.clear();
	sd_disk_shutdown(dev);
	EXPECT_EQ(count_op(0x35), 1u);
	ASSERT_EQ(set_state(SDEV_OFFLINE), 0);
	EXPECT_EQ(sd_flush_device_cache(sd), -ENODEV);
	EXPECT_EQ(sd_start_stop_unit(sd, true), -ENODEV);
	EXPECT_EQ(sd_power_down(sd, false), 0); /* gone offline: success */
	ASSERT_EQ(set_state(SDEV_RUNNING), 0);
}

/* Runs a device's queued runtime-PM requests by hand, as the "pm" work queue would. */
void run_pm_requests(device *d)
{
	for (int i = 0; i < 8 && (d->power.runtime_flags & RPM_REQUEST_QUEUED); i++) {
		(void)cancel_work_sync(&d->power.request_work);
		d->power.request_work.func(&d->power.request_work);
	}
}

/*
 * Runtime power of host, target and unit: a registered host with nothing
 * on it sleeps; a unit found by the scan is awake with its target and host,
 * its suspend forbidden and its delay negative. Allowed with a delay of 0
 * it suspends (its cache written back first, its queue closed), then the
 * target and the host; a reference wakes all three, and the idle unit then
 * goes back to sleep by itself.
 */
TEST_F(ScsiDiskTest, RuntimePowerOfHostTargetAndUnit)
{
	device *h = &host->shost_gendev;
	EXPECT_FALSE(pm_rt_disabled(h));
	EXPECT_EQ(h->power.usage_refs, 0u);
	EXPECT_EQ(h->power.runtime_status, RPM_SUSPENDED);
	bind(true);
	device *u = &dev->sdev_gendev, *t = &dev->sdev_target->dev;
	for (device *d : {u, t, h}) {
		EXPECT_FALSE(pm_rt_disabled(d)) << dev_name(d);
		EXPECT_EQ(d->power.runtime_status, RPM_ACTIVE) << dev_name(d);
	}
	EXPECT_FALSE(u->power.runtime_flags & RPM_AUTO_ALLOWED) << "suspend forbidden";
	EXPECT_EQ(u->power.usage_refs, 2u) << "forbidden, and its delay is negative";
	EXPECT_EQ(t->power.usage_refs, 0u) << "the scan's reference is gone";
	EXPECT_EQ(h->power.usage_refs, 0u);
	EXPECT_EQ(t->power.active_children, 1u);
	EXPECT_EQ(h->power.active_children, 1u);
	EXPECT_EQ(u->power.autosuspend_delay_ms, -1);

	bus.cdbs.clear();
	pm_runtime_allow(u);
	run_pm_requests(u);
	EXPECT_EQ(u->power.runtime_status, RPM_ACTIVE) << "a negative delay keeps it awake";
	pm_runtime_set_autosuspend_delay(u, 0);
	run_pm_requests(u);
	EXPECT_EQ(u->power.runtime_status, RPM_SUSPENDED);
	EXPECT_EQ(count_op(0x35), 1u) << "SYNCHRONIZE CACHE before sleeping";
	EXPECT_EQ(dev->request_queue->pm_status, QUEUE_PM_SUSPENDED);
	EXPECT_TRUE(sd->flags & sd_flag_suspended);
	run_pm_requests(t);
	EXPECT_EQ(t->power.runtime_status, RPM_SUSPENDED);
	run_pm_requests(h);
	EXPECT_EQ(h->power.runtime_status, RPM_SUSPENDED);

	ASSERT_EQ(scsi_autopm_get_device(dev), 0);
	for (device *d : {u, t, h})
		EXPECT_EQ(d->power.runtime_status, RPM_ACTIVE) << dev_name(d);
	EXPECT_EQ(dev->request_queue->pm_status, QUEUE_PM_ACTIVE);
	EXPECT_FALSE(sd->flags & sd_flag_suspended);
	EXPECT_EQ(scsi_test_unit_ready(dev, 10 * HZ, 1, nullptr), 0);
	scsi_autopm_put_device(dev);
	run_pm_requests(u);
	EXPECT_EQ(u->power.runtime_status, RPM_SUSPENDED) << "idle: it sleeps again";

	pm_runtime_forbid(u);
	EXPECT_EQ(u->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(h->power.runtime_status, RPM_ACTIVE);
}

/* Each device queue holds a reference on the host's tag set, so the set outlives every queue
 * made from it; the host's own is the last, dropped at unregistration. */
TEST_F(ScsiScanTest, DeviceQueuesHoldTheTagSet)
{
	EXPECT_EQ(atomic_read(&host->tag_pool_refs), 1);
	add_unit(0, 0);
	add_unit(1, 0);
	scsi_host_scan_run(host);
	ASSERT_EQ(found(), (std::vector<std::string>{"0:0", "1:0"}));
	EXPECT_EQ(atomic_read(&host->tag_pool_refs), 3);
	scsi_device *d = scsi_device_find(host, 0, 1, 0);
	ASSERT_NE(d, nullptr);
	scsi_device_remove_locked(d);
	scsi_device_put(d);
	EXPECT_EQ(atomic_read(&host->tag_pool_refs), 2);
	EXPECT_FALSE(completion_done(&host->tag_pool_freed));
}

/* An upper driver that keeps its hooks in the embedded record reaches them through the
 * adapters registration fills in, with the bus device. */
TEST_F(ScsiScanTest, UpperDriverWithEmbeddedHooks)
{
	static device *probed, *removed, *stopped;
	static scsi_upper_driver embedded = {};
	embedded.gendrv.name = "embedded-hooks";
	embedded.gendrv.probe = [](device *d) {
		probed = d;
		return 0;
	};
	embedded.gendrv.remove = [](device *d) { removed = d; };
	embedded.gendrv.shutdown = [](device *d) { stopped = d; };
	printk_capture cap;
	ASSERT_EQ(__scsi_register_driver(&embedded, nullptr), 0);
	EXPECT_NE(cap.text().find("Driver 'embedded-hooks' needs updating"), std::string::npos);
	ASSERT_NE(embedded.probe, nullptr);
	ASSERT_NE(embedded.remove, nullptr);
	ASSERT_NE(embedded.shutdown, nullptr);
	auto unit = std::make_unique<scsi_device>();
	unit->sdev_gendev.driver = &embedded.gendrv;
	EXPECT_EQ(embedded.probe(unit.get()), 0);
	embedded.remove(unit.get());
	embedded.shutdown(unit.get());
	EXPECT_EQ(probed, &unit->sdev_gendev);
	EXPECT_EQ(removed, &unit->sdev_gendev);
	EXPECT_EQ(stopped, &unit->sdev_gendev);
	driver_unregister(&embedded.gendrv);
}

int ask_for_autosuspend(scsi_device *d, queue_limits *)
{
	d->bits |= sdev_bit_runtime_autosuspend;
	return 0;
}

/* A unit whose host driver asks for autosuspend is not forbidden to sleep; the host's delay. */
TEST_F(ScsiDiskTest, UnitThatAsksForAutosuspend)
{
	static scsi_host_type autosuspending = [] {
		scsi_host_type t = bus_template;
		t.device_configure = ask_for_autosuspend;
		return t;
	}();
	host->hostt = &autosuspending;
	host->runtime_suspend_delay = 2500;
	unit = add_unit(0, 0);
	scsi_host_scan_run(host);
	host->hostt = &bus_template;
	dev = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(dev, nullptr);
	device *u = &dev->sdev_gendev;
	EXPECT_TRUE(u->power.runtime_flags & RPM_AUTO_ALLOWED) << "not forbidden";
	EXPECT_EQ(u->power.usage_refs, 0u);
	EXPECT_EQ(u->power.autosuspend_delay_ms, 2500);
	EXPECT_EQ(u->power.runtime_status, RPM_ACTIVE) << "it waits for its delay";
}

TEST_F(ScsiDiskTest, RemovalSkipsTheFlushOfASuspendedDisk)
{
	bind();
	ASSERT_TRUE(sd->flags & sd_flag_wce);
	ASSERT_EQ(sd_power_down(sd, false), 0);
	bus.cdbs.clear();
	sd_remove_device(dev);
	EXPECT_EQ(count_op(0x35), 0u);
	EXPECT_EQ(dev->upper_data, nullptr);
}

TEST_F(ScsiDiskTest, MediaEventsFollowTheMedium)
{
	bind(true, false, true);
	const disk_operations *ops = sd->disk->ops;
	ASSERT_NE(ops->check_events, nullptr);
	EXPECT_EQ(sd->disk->events, DISK_EVENT_MEDIA_CHANGE);
	EXPECT_EQ(ops->check_events(sd->disk, 0), 0u);
	unit->no_medium = true;
	EXPECT_EQ(ops->check_events(sd->disk, 0), DISK_EVENT_MEDIA_CHANGE);
	EXPECT_EQ(sd->media_present, 0);
	EXPECT_EQ(sd->capacity, 0u);
	EXPECT_EQ(ops->check_events(sd->disk, 0), 0u); /* still absent: no new event */
	EXPECT_EQ(ops->open(sd->disk, BLK_OPEN_READ), -ENOMEDIUM);
	unit->no_medium = false;
	EXPECT_EQ(ops->check_events(sd->disk, 0), DISK_EVENT_MEDIA_CHANGE);
	EXPECT_EQ(sd->media_present, 1);
}

/* A medium changed while closed is read again at the next open. */
TEST_F(ScsiDiskTest, OpenRevalidatesAChangedMedium)
{
	bind(true, false, true);
	const disk_operations *ops = sd->disk->ops;
	EXPECT_EQ(sd->capacity, 2048u);
	unit->resize(4096, 512);
	unit->unit_attentions.push_back({0x06, 0x28, 0x00});
	ASSERT_EQ(ops->open(sd->disk, BLK_OPEN_READ), 0);
	EXPECT_EQ(sd->capacity, 4096u);
	ops->release(sd->disk);
	/* The block layer's partition rescan after that open clears the need. */
	clear_bit(DISK_ST_NEED_SCAN, &sd->disk->state);
	/* No change: the open sends no READ CAPACITY. */
	bus.cdbs.clear();
	ASSERT_EQ(ops->open(sd->disk, BLK_OPEN_READ), 0);
	EXPECT_EQ(count_op(0x25) + count_op(0x9e), 0u);
	ops->release(sd->disk);
}

/* The host's class device and its files. */
TEST_F(ScsiScanTest, HostAttributeFiles)
{
	device *hd = &host->shost_dev;
	ASSERT_TRUE(device_is_registered(hd));
	EXPECT_EQ(std::string(dev_name(hd)), "host" + std::to_string(host->host_no));
	auto file = [](const char *name) -> device_attr_file * {
		for (sysfs_attribute **a = scsi_host_class.dev_groups[0]->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return record_of(*a, device_attr_file, attr);
		return nullptr;
	};
	auto read = [&](const char *name) {
		alignas(4096) static char buf[4096];
		device_attr_file *f = file(name);
		if (!f || !f->show)
			return std::string("<none>");
		ssize_t n = f->show(hd, f, buf);
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, size_t(n));
	};
	auto write = [&](const char *name, const char *text) -> ssize_t {
		device_attr_file *f = file(name);
		return f && f->store ? f->store(hd, f, text, strlen(text)) : -999;
	};
	struct row {
		const char *name, *want;
	} reads[] = {
	    {"proc_name", "fakebus\n"},
	    {"can_queue", "4\n"},
	    {"cmd_per_lun", "2\n"},
	    {"use_blk_mq", "1\n"},
	    {"host_busy", "0\n"},
	    {"nr_hw_queues", "1\n"},
	    {"supported_mode", "Initiator\n"},
	    {"active_mode", "Initiator\n"},
	    {"state", "running\n"},
	    {"sg_tablesize", "32\n"},
	};
	for (const row &r : reads)
		EXPECT_EQ(read(r.name), r.want) << r.name;
	struct write_row {
		const char *name, *text;
		ssize_t result;
	} writes[] = {
	    {"state", "running", -EINVAL}, /* no newline */
	    {"state", "running\n", 8},
	    {"state", "sideways\n", -EINVAL},
	    {"scan", "0 0", -EINVAL},
	    {"scan", "0 1x 0", -EINVAL},
	    {"eh_deadline", "off", 3},
	    {"eh_deadline", "12x", -EINVAL},
	    {"host_reset", "reboot", -EINVAL},
	    {"host_reset", "adapter\n", -EOPNOTSUPP}, /* no hook in the template */
	};
	for (const write_row &w : writes)
		EXPECT_EQ(write(w.name, w.text), w.result) << w.name << " " << w.text;
	EXPECT_EQ(read("eh_deadline"), "off\n");
	EXPECT_EQ(write("eh_deadline", "5"), 1);
	EXPECT_EQ(read("eh_deadline"), "5\n");

	/* "- - -" scans everything the host has. */
	add_unit(1, 0);
	EXPECT_EQ(write("scan", "- - -"), 5);
	EXPECT_EQ(found(), (names{"1:0"}));
}

/* The VPD pages cached at the scan, and the device files made of them. */
TEST_F(ScsiScanTest, VpdPagesAndTheirFiles)
{
	sim::scsi_target *u = add_unit(0, 0);
	u->serial = "  SN42  ";
	u->vpd_page0_extra = 40;
	printk_capture cap;
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_NE(cap.text().find("scsi_get_vpd_size: long VPD page 0 length: 50 bytes"),
		  std::string::npos);
	ASSERT_NE(d->vpd_pg0, nullptr);
	EXPECT_EQ(d->vpd_pg0->len, 50);
	EXPECT_NE(d->vpd_pg80, nullptr);
	EXPECT_NE(d->vpd_pgb0, nullptr);
	EXPECT_EQ(d->vpd_pg89, nullptr);
	EXPECT_EQ(attr_read(d, "serial"), "SN42\n");
	EXPECT_EQ(attr_read(d, "wwid"), "naa.6000000000000001\n");
	EXPECT_EQ(attr_read(d, "blacklist"), "");

	/* The binary files: INQUIRY data, and a VPD file only for a page the unit has. */
	const sysfs_attribute_group *g = scsi_dev_type.groups[0];
	auto bin = [&](const char *name) -> const sysfs_bin_attribute * {
		for (const sysfs_bin_attribute *const *b = g->bin_attrs; *b; b++)
			if (!strcmp((*b)->attr.name, name))
				return *b;
		return nullptr;
	};
	ASSERT_NE(bin("vpd_pg80"), nullptr);
	EXPECT_EQ(g->bin_visible_mode(&d->sdev_gendev.object, bin("vpd_pg80"), 0), 0444);
	EXPECT_EQ(g->bin_visible_mode(&d->sdev_gendev.object, bin("vpd_pg89"), 0), 0);
	char buf[64];
	EXPECT_EQ(bin("vpd_pg80")
		      ->read(nullptr, &d->sdev_gendev.object, bin("vpd_pg80"), buf, 0, sizeof(buf)),
		  12);
	EXPECT_EQ(std::string(buf + 4, 8), "  SN42  ");
	EXPECT_EQ(bin("inquiry")->read(nullptr, &d->sdev_gendev.object, bin("inquiry"), buf, 8, 8),
		  8);
	EXPECT_EQ(std::string(buf, 8), "NORVA   ");

	/* The supported-events files. */
	struct row {
		const char *text;
		ssize_t result;
		const char *after;
	} rows[] = {{"1", 1, "1\n"}, {"2", -EINVAL, "1\n"}, {"0x0", 3, "0\n"}};
	for (const row &r : rows) {
		EXPECT_EQ(attr_write(d, "evt_media_change", r.text), r.result) << r.text;
		EXPECT_EQ(attr_read(d, "evt_media_change"), r.after) << r.text;
	}
	d->sdev_bflags = devinfo_flag::RETRY_ITF | (1ull << 14);
	EXPECT_EQ(attr_read(d, "blacklist"), "INVALID_BIT(14) RETRY_ITF\n");
	scsi_device_put(d);
}

TEST_F(ScsiScanTest, OlderUnitHasNoVpdPages)
{
	add_unit(0, 0, 3); /* SPC: level 4, VPD pages not read */
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->vpd_pg0, nullptr);
	EXPECT_EQ(attr_read(d, "serial"), "<" + std::to_string(-ENXIO) + ">");
	u8 page[64];
	EXPECT_EQ(scsi_get_vpd_page(d, 0x80, page, sizeof(page)), -EINVAL);
	d->bits |= sdev_bit_try_vpd_pages;
	EXPECT_EQ(scsi_get_vpd_page(d, 0x80, page, sizeof(page)), 0);
	EXPECT_EQ(page[1], 0x80);
	scsi_device_put(d);
}

/* The Block Limits and Block Device Characteristics pages into the queue's limits. */
TEST_F(ScsiDiskTest, TransferSizesFromTheBlockLimitsPage)
{
	struct row {
		u16 min_blocks;
		u32 max_blocks, opt_blocks;
		bool rotating;
		u32 io_min, io_opt, max_dev_sectors;
		const char *message;
	} rows[] = {
	    /* The queue's own floor keeps a minimum I/O of one 512-byte block. */
	    {0, 0xffff, 0, false, 512, 0, 0xffff, nullptr},
	    {8, 0, 256, true, 4096, 131072, 0xffff, "Optimal transfer size 131072 bytes"},
	    {0, 128, 4, false, 512, 0, 128, "Optimal transfer size 2048 bytes < PAGE_SIZE"},
	    {0, 128, 512, false, 512, 0, 128, "Optimal transfer size 512 logical blocks > dev_max"},
	    {8, 0, 12, false, 4096, 0, 0xffff, "not a multiple of preferred minimum block size"},
	};
	for (const row &r : rows) {
		bus.units.clear();
		unit = add_unit(0, 0);
		unit->min_xfer_blocks = r.min_blocks;
		unit->max_xfer_blocks = r.max_blocks;
		unit->opt_xfer_blocks = r.opt_blocks;
		unit->rotating = r.rotating;
		printk_capture cap;
		scsi_host_scan_run(host);
		dev = scsi_device_find(host, 0, 0, 0);
		ASSERT_NE(dev, nullptr);
		const queue_limits &lim = dev->request_queue->limits;
		EXPECT_EQ(lim.io_min, r.io_min) << r.opt_blocks;
		EXPECT_EQ(lim.io_opt, r.io_opt) << r.opt_blocks;
		EXPECT_EQ(lim.max_dev_sectors, r.max_dev_sectors) << r.opt_blocks;
		EXPECT_EQ(bool(lim.features & QFEAT_ROTATIONAL), r.rotating) << r.opt_blocks;
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos)
			    << r.opt_blocks << cap.text();
		scsi_device_put(dev);
		scsi_device_teardown(dev);
		dev = nullptr;
	}
}

std::string uevents;

/* Unit attentions become pending events; the event work sends them in type order. */
TEST_F(ScsiScanTest, UnitAttentionsBecomeChangeEvents)
{
	sim::scsi_target *u = add_unit(0, 0);
	scsi_host_scan_run(host);
	scsi_device *d = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	(void)cancel_work(&d->event_work);
	d->pending_events = 0;
	u->unit_attentions.push_back({0x06, 0x2a, 0x01}); /* mode parameters changed */
	u->unit_attentions.push_back({0x06, 0x2a, 0x09}); /* capacity data has changed */
	scsi_sense_summary s;
	printk_capture cap;
	(void)scsi_test_unit_ready(d, 30 * HZ, 3, &s);
	EXPECT_NE(cap.text().find("Capacity data has changed"), std::string::npos);
	EXPECT_EQ(d->pending_events, (1ul << evt_mode_parameter_change_reported) |
					 (1ul << evt_capacity_change_reported));
	uevents.clear();
	host_uevent_recorder_set(
	    [](const char *msg, size_t len) { uevents += std::string(msg, len) + "|"; });
	(void)cancel_work(&d->event_work);
	scsi_device_event_work(&d->event_work);
	host_uevent_recorder_set(nullptr);
	size_t capacity = uevents.find("SDEV_UA=CAPACITY_DATA_HAS_CHANGED");
	size_t mode = uevents.find("SDEV_UA=MODE_PARAMETERS_CHANGED");
	ASSERT_NE(capacity, std::string::npos) << uevents;
	ASSERT_NE(mode, std::string::npos) << uevents;
	EXPECT_LT(capacity, mode);
	EXPECT_NE(uevents.find("change@"), std::string::npos) << uevents;
	EXPECT_EQ(d->pending_events, 0u);

	/* Quiescing: only power-management requests pass until it is left. */
	EXPECT_EQ(scsi_device_enter_quiesce(d), 0);
	EXPECT_EQ(d->sdev_state, SDEV_QUIESCE);
	EXPECT_EQ(scsi_device_enter_quiesce(d), 0); /* the same task again */
	EXPECT_GT(atomic_read(&d->request_queue->pm_only_count), 0);
	scsi_device_leave_quiesce(d);
	EXPECT_EQ(d->sdev_state, SDEV_RUNNING);
	EXPECT_EQ(atomic_read(&d->request_queue->pm_only_count), 0);
	scsi_device_put(d);
}

/* System sleep through the bus: the device is quiesced, and the disk's cache flush, a
 * power-management request, still passes its queue. */
TEST_F(ScsiDiskTest, BusSleepQuiescesAndTheFlushPasses)
{
	bind();
	ASSERT_NE(scsi_bus_type.pm, nullptr);
	ASSERT_NE(dev->sdev_gendev.driver, nullptr);
	bus.cdbs.clear();
	ASSERT_EQ(scsi_bus_type.pm->suspend(&dev->sdev_gendev), 0);
	EXPECT_EQ(dev->sdev_state, SDEV_QUIESCE);
	EXPECT_EQ(count_op(0x35), 1u);
	EXPECT_TRUE(sd->flags & sd_flag_suspended);
	ASSERT_EQ(scsi_bus_type.pm->resume(&dev->sdev_gendev), 0);
	EXPECT_EQ(dev->sdev_state, SDEV_RUNNING);
	EXPECT_FALSE(sd->flags & sd_flag_suspended);
	/* The host's own object is left alone. */
	EXPECT_EQ(scsi_bus_type.pm->suspend(&host->shost_gendev), 0);
}

/* A thinly provisioned unit: the discard mode from what it reports, and a discard sent as
 * UNMAP (or WRITE SAME with the UNMAP bit) that the unit carries out. */
TEST_F(ScsiDiskTest, DiscardsBecomeUnmapOrWriteSame)
{
	struct row {
		u32 max_unmap;
		u8 provisioning;
		const char *mode;
		u8 op;
	} rows[] = {
	    {1024, 0x80, "unmap\n", 0x42},
	    {0, 0x40, "writesame_16\n", 0x93},
	    {0, 0x20, "writesame_10\n", 0x41},
	    {0, 0x00, "disabled\n", 0},
	};
	host->max_cmd_len = 16; /* READ CAPACITY(16) tells of the provisioning */
	for (const row &r : rows) {
		bus.units.clear();
		unit = add_unit(0, 0);
		unit->thin = true;
		unit->max_unmap_blocks = r.max_unmap;
		unit->max_unmap_descriptors = r.max_unmap ? 1 : 0;
		unit->provisioning_bits = r.provisioning;
		memset(unit->medium.data(), 0x77, unit->medium.size());
		scsi_host_scan_run(host);
		dev = scsi_device_find(host, 0, 0, 0);
		ASSERT_NE(dev, nullptr);
		sd = static_cast<scsi_disk *>(dev->upper_data);
		ASSERT_NE(sd, nullptr);
		EXPECT_EQ(disk_read(sd, "thin_provisioning"), "1\n") << r.mode;
		EXPECT_EQ(disk_read(sd, "provisioning_mode"), r.mode);
		u32 max = dev->request_queue->limits.max_hw_discard_sectors;
		if (!r.op) {
			EXPECT_EQ(max, 0u);
		} else {
			EXPECT_EQ(max, r.op == 0x41   ? 0xffffu
				       : r.op == 0x42 ? 1024u
						      : 0x7fffffu)
			    << r.mode;
			bus.cdbs.clear();
			EXPECT_EQ(discard(16, 8), BLK_STATUS_OK) << r.mode;
			EXPECT_EQ(count_op(r.op), 1u) << r.mode;
			EXPECT_EQ(unit->medium[16 * 512], 0) << r.mode;
			EXPECT_EQ(unit->medium[24 * 512 - 1], 0) << r.mode;
			EXPECT_EQ(unit->medium[24 * 512], 0x77) << r.mode;
			EXPECT_EQ(unit->medium[16 * 512 - 1], 0x77) << r.mode;
		}
		scsi_device_put(dev);
		scsi_device_teardown(dev);
		dev = nullptr;
	}
}

/* A unit that refuses UNMAP loses discards until revalidated. */
TEST_F(ScsiDiskTest, RefusedUnmapSwitchesDiscardOff)
{
	host->max_cmd_len = 16;
	unit = add_unit(0, 0);
	unit->thin = true;
	unit->max_unmap_blocks = 64;
	unit->max_unmap_descriptors = 1;
	unit->provisioning_bits = 0x80;
	scsi_host_scan_run(host);
	dev = scsi_device_find(host, 0, 0, 0);
	ASSERT_NE(dev, nullptr);
	sd = static_cast<scsi_disk *>(dev->upper_data);
	ASSERT_EQ(sd->provisioning_mode, sd_lbp_unmap);
	unit->thin = false; /* UNMAP is now an illegal request */
	EXPECT_NE(discard(0, 8), BLK_STATUS_OK);
	EXPECT_EQ(sd->provisioning_mode, sd_lbp_disable);
	EXPECT_EQ(dev->request_queue->limits.max_hw_discard_sectors, 0u);
}

TEST_F(ScsiDiskTest, UniqueIdAndTheResetHook)
{
	bind();
	u8 id[16] = {};
	EXPECT_EQ(sd->disk->ops->get_unique_id(sd->disk, id, 3), 8); /* the unit's NAA name */
	EXPECT_EQ(id[0], 0x60);
	EXPECT_EQ(id[7], 0x01);
	EXPECT_EQ(sd->disk->ops->get_unique_id(sd->disk, id, 2), -EINVAL); /* no EUI-64 */
	sd->ignore_medium_access_errors = true;
	scsi_command cmd = {};
	cmd.device = dev;
	sd_template.eh_reset(&cmd);
	EXPECT_FALSE(sd->ignore_medium_access_errors);
}

/* Write zeroes as WRITE SAME of a zeroed block; a unit that refuses it loses the feature. */
TEST_F(ScsiDiskTest, WriteZeroesBecomeWriteSame)
{
	bind();
	EXPECT_TRUE(dev->bits & sdev_bit_no_report_opcodes); /* the unit has no such command */
	EXPECT_EQ(disk_read(sd, "zeroing_mode"), "writesame\n");
	EXPECT_EQ(dev->request_queue->limits.max_write_zeroes_sectors, 0xffffu);
	memset(unit->medium.data(), 0x55, unit->medium.size());
	bus.cdbs.clear();
	EXPECT_EQ(discard(40, 16, IO_OP_WRITE_ZEROES), BLK_STATUS_OK);
	ASSERT_EQ(count_op(0x41), 1u);
	EXPECT_EQ(bus.cdbs.back()[1] & 0x08, 0) << "no UNMAP bit";
	EXPECT_EQ(unit->medium[40 * 512], 0);
	EXPECT_EQ(unit->medium[56 * 512 - 1], 0);
	EXPECT_EQ(unit->medium[56 * 512], 0x55);

	unit->refuse_write_same = true;
	EXPECT_NE(discard(40, 16, IO_OP_WRITE_ZEROES), BLK_STATUS_OK);
	EXPECT_TRUE(dev->bits & sdev_bit_no_write_same);
	EXPECT_EQ(dev->request_queue->limits.max_write_zeroes_sectors, 0u);
	EXPECT_EQ(disk_read(sd, "max_write_same_blocks"), "0\n");
}

/* Protection information the host cannot carry is switched off; an unknown type disables
 * the disk. */
TEST_F(ScsiDiskTest, ProtectionTypes)
{
	host->max_cmd_len = 16;
	struct row {
		unsigned type;
		u64 capacity;
		const char *message;
	} rows[] = {
	    {1, 2048, "[sda] Disabling DIF Type 1 protection"},
	    {5, 0, "[sda] formatted with unsupported protection type 5. Disabling disk!"},
	};
	for (const row &r : rows) {
		bus.units.clear();
		unit = add_unit(0, 0);
		unit->protection = r.type;
		printk_capture cap;
		scsi_host_scan_run(host);
		dev = scsi_device_find(host, 0, 0, 0);
		ASSERT_NE(dev, nullptr);
		sd = static_cast<scsi_disk *>(dev->upper_data);
		ASSERT_NE(sd, nullptr);
		EXPECT_NE(cap.text().find(r.message), std::string::npos) << cap.text();
		if (r.type == 1)
			EXPECT_NE(cap.text().find("[sda] Enabling DIF Type 0 protection"),
				  std::string::npos);
		EXPECT_EQ(sd->protection_type, 0);
		EXPECT_EQ(sd->capacity, r.capacity) << r.type;
		EXPECT_EQ(disk_read(sd, "protection_mode"), "none\n");
		scsi_device_put(dev);
		scsi_device_teardown(dev);
		dev = nullptr;
	}
}

} // namespace

namespace
{

/* The bytes of a command's single data segment. */
u8 *command_data(scsi_command *cmd)
{
	scatterlist *sg = &cmd->sdb.table[0];
	return static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
}

/* A unit that keeps the last reservation parameters and answers reservation reads. */
struct reservation_unit {
	std::vector<u8> params;
	std::vector<u8> in_reply;
	int result = 0;
	const u8 *sense = nullptr;
	unsigned failures = 0; /* commands answered with result and sense before good ones */

	bool answer(scsi_command *cmd)
	{
		if (cmd->cmnd[0] != 0x5e && cmd->cmnd[0] != 0x5f)
			return false;
		if (failures) {
			failures--;
			cmd->result = result;
			if (sense)
				memcpy(cmd->sense_buffer, sense, 18);
			return true;
		}
		cmd->result = 0;
		if (cmd->cmnd[0] == 0x5f) {
			params.assign(command_data(cmd), command_data(cmd) + cmd->sdb.length);
		} else {
			unsigned n = std::min<unsigned>(cmd->sdb.length, unsigned(in_reply.size()));
			memcpy(command_data(cmd), in_reply.data(), n);
			cmd->resid_len = cmd->sdb.length - n;
		}
		return true;
	}
};

} // namespace

/* Register, reserve, release, preempt and clear as PERSISTENT RESERVE OUT, with their
 * parameter lists; the flags a command cannot carry are refused before anything is sent. */
TEST_F(ScsiDiskTest, ReservationOutCommands)
{
	bind();
	reservation_unit ru;
	bus.answer = [&](scsi_command *cmd) { return ru.answer(cmd); };
	const pr_operations *pr = sd->disk->ops->pr_ops;
	ASSERT_NE(pr, nullptr);
	blk_device *bdev = sd->disk->whole;
	struct row {
		const char *what;
		std::function<int()> call;
		u8 action, type;
		u64 key, action_key;
		u8 aptpl;
	} rows[] = {
	    {"register", [&] { return pr->pr_register(bdev, 1, 2, 0); }, 0x00, 0, 1, 2, 1},
	    {"register ignoring", [&] { return pr->pr_register(bdev, 1, 2, 1); }, 0x06, 0, 1, 2, 1},
	    {"reserve", [&] { return pr->pr_reserve(bdev, 5, 2, 0); }, 0x01, 3, 5, 0, 0},
	    {"release", [&] { return pr->pr_release(bdev, 5, 6); }, 0x02, 8, 5, 0, 0},
	    {"preempt", [&] { return pr->pr_preempt(bdev, 5, 9, 1, false); }, 0x04, 1, 5, 9, 0},
	    {"preempt abort", [&] { return pr->pr_preempt(bdev, 5, 9, 4, true); }, 0x05, 6, 5, 9,
	     0},
	    {"clear", [&] { return pr->pr_clear(bdev, 0x0102030405060708ull); }, 0x03, 0,
	     0x0102030405060708ull, 0, 0},
	};
	for (const row &r : rows) {
		bus.cdbs.clear();
		ASSERT_EQ(r.call(), 0) << r.what;
		ASSERT_EQ(bus.cdbs.size(), 1u) << r.what;
		const std::vector<u8> &c = bus.cdbs[0];
		ASSERT_EQ(c.size(), 10u) << r.what;
		EXPECT_EQ(c[0], 0x5f);
		EXPECT_EQ(c[1], r.action) << r.what;
		EXPECT_EQ(c[2], r.type) << r.what;
		EXPECT_EQ(get_unaligned_be32(&c[5]), 24u) << r.what;
		ASSERT_EQ(ru.params.size(), 24u) << r.what;
		EXPECT_EQ(get_unaligned_be64(&ru.params[0]), r.key) << r.what;
		EXPECT_EQ(get_unaligned_be64(&ru.params[8]), r.action_key) << r.what;
		EXPECT_EQ(ru.params[20], r.aptpl) << r.what;
	}
	bus.cdbs.clear();
	EXPECT_EQ(pr->pr_register(bdev, 1, 2, 2), -EOPNOTSUPP);
	EXPECT_EQ(pr->pr_reserve(bdev, 5, 1, 1), -EOPNOTSUPP);
	EXPECT_TRUE(bus.cdbs.empty());
}

/* READ KEYS and READ RESERVATION: their sizes, what is copied back, the short answer. */
TEST_F(ScsiDiskTest, ReservationReads)
{
	bind();
	reservation_unit ru;
	bus.answer = [&](scsi_command *cmd) { return ru.answer(cmd); };
	const pr_operations *pr = sd->disk->ops->pr_ops;
	blk_device *bdev = sd->disk->whole;

	/* Generation 7 and three keys, of which only two fit. */
	ru.in_reply = {0, 0, 0, 7, 0, 0, 0, 24};
	for (u8 k : {0x11, 0x22, 0x33})
		for (int i = 0; i < 8; i++)
			ru.in_reply.push_back(i == 7 ? k : 0);
	u64 keys[3] = {0, 0, ~0ull};
	pr_key_list list = {0, 2, keys};
	bus.cdbs.clear();
	ASSERT_EQ(pr->pr_read_keys(bdev, &list), 0);
	ASSERT_EQ(bus.cdbs.size(), 1u);
	EXPECT_EQ(bus.cdbs[0][0], 0x5e);
	EXPECT_EQ(bus.cdbs[0][1], 0x00);
	EXPECT_EQ(get_unaligned_be16(&bus.cdbs[0][7]), 24u); /* 2 keys and the header */
	EXPECT_EQ(list.generation, 7u);
	EXPECT_EQ(list.num_keys, 3u);
	EXPECT_EQ(keys[0], 0x11u);
	EXPECT_EQ(keys[1], 0x22u);
	EXPECT_EQ(keys[2], ~0ull) << "no room for the third key";

	bus.cdbs.clear();
	for (u32 asked : {0x20000000u, 8191u}) {
		pr_key_list big = {0, asked, keys};
		EXPECT_EQ(pr->pr_read_keys(bdev, &big), -EINVAL) << asked;
	}
	EXPECT_TRUE(bus.cdbs.empty());

	/* Nothing held, a short answer, a held reservation (SCSI type 5 is block type 3). */
	pr_held_reservation rsv = {0x99, 1, 1};
	ru.in_reply = {0, 0, 0, 4, 0, 0, 0, 0};
	EXPECT_EQ(pr->pr_read_reservation(bdev, &rsv), 0);
	EXPECT_EQ(rsv.key, 0x99u);
	EXPECT_EQ(bus.cdbs.back()[1], 0x01);
	EXPECT_EQ(get_unaligned_be16(&bus.cdbs.back()[7]), 24u);
	ru.in_reply[7] = 8;
	{
		printk_capture cap;
		EXPECT_EQ(pr->pr_read_reservation(bdev, &rsv), -EINVAL);
		EXPECT_NE(cap.text().find("READ RESERVATION failed due to short return buffer of 8 "
					  "bytes"),
			  std::string::npos)
		    << cap.text();
	}
	ru.in_reply = {0, 0, 0, 9, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc};
	ru.in_reply.resize(24);
	ru.in_reply[21] = 0x05;
	ASSERT_EQ(pr->pr_read_reservation(bdev, &rsv), 0);
	EXPECT_EQ(rsv.generation, 9u);
	EXPECT_EQ(rsv.key, 0xabcu);
	EXPECT_EQ(rsv.type, 3u);
}

/* A failed reservation command: the status its caller gets, the retried unit attention. */
TEST_F(ScsiDiskTest, ReservationStatuses)
{
	static const u8 ua[18] = {0x70, 0, SK_UNIT_ATTENTION, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29};
	static const u8 bad_field[18] = {0x70, 0,   SK_ILLEGAL_REQUEST, 0, 0, 0, 0, 10, 0, 0, 0,
					 0,    0x24};
	static const u8 bad_opcode[18] = {0x70, 0,   SK_ILLEGAL_REQUEST, 0, 0, 0, 0, 10, 0, 0, 0,
					  0,    0x20};
	auto sense = [](const u8 *raw) {
		scsi_sense_summary s = {};
		if (raw)
			EXPECT_TRUE(scsi_normalize_sense(raw, 18, &s));
		return s;
	};
	struct row {
		int result;
		const u8 *sense;
		int status;
	} rows[] = {
	    {0x0e << 16, nullptr, 0xe0000},
	    {0x02 << 16, nullptr, 0xe0000},
	    {0x14 << 16, nullptr, 0xe0000},
	    {0x01 << 16, nullptr, 0x10000},
	    {0x0f << 16, nullptr, 0xf0000},
	    {0x07 << 16, nullptr, 2},
	    {SAM_STAT_RESERVATION_CONFLICT, nullptr, 0x18},
	    {SAM_STAT_CHECK_CONDITION, bad_field, -EINVAL},
	    {SAM_STAT_CHECK_CONDITION, bad_opcode, 2},
	    {SAM_STAT_CHECK_CONDITION, nullptr, 2},
	    {SAM_STAT_BUSY, nullptr, 2},
	};
	for (const row &r : rows) {
		scsi_sense_summary s = sense(r.sense);
		EXPECT_EQ(sd_resv_status_from_result(r.result, &s), r.status)
		    << std::hex << r.result;
	}

	bind();
	reservation_unit ru;
	bus.answer = [&](scsi_command *cmd) { return ru.answer(cmd); };
	const pr_operations *pr = sd->disk->ops->pr_ops;
	blk_device *bdev = sd->disk->whole;

	ru.result = SAM_STAT_RESERVATION_CONFLICT;
	ru.failures = 1;
	EXPECT_EQ(pr->pr_reserve(bdev, 5, 1, 0), 0x18);

	ru.result = SAM_STAT_CHECK_CONDITION;
	ru.sense = bad_field;
	ru.failures = 1;
	{
		printk_capture cap;
		EXPECT_EQ(pr->pr_clear(bdev, 5), -EINVAL);
		EXPECT_NE(cap.text().find("[sda] PR command failed: "), std::string::npos)
		    << cap.text();
		EXPECT_NE(cap.text().find("[sda] ASC=0x24 ASCQ=0x0"), std::string::npos);
	}

	/* Five unit attentions are retried; a sixth is the command's answer. */
	ru.sense = ua;
	ru.failures = 5;
	bus.cdbs.clear();
	EXPECT_EQ(pr->pr_clear(bdev, 5), 0);
	EXPECT_EQ(count_op(0x5f), 6u);
	ru.failures = 6;
	bus.cdbs.clear();
	EXPECT_EQ(pr->pr_clear(bdev, 5), 2);
	EXPECT_EQ(count_op(0x5f), 6u);
}
