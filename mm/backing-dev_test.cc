/*
 * The files of a backing device's class device: each shows its field and
 * takes a new value through the setters, refusing bad text and values
 * with the old value kept; the device goes at unregistration.
 */
#include "../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/backing-dev.h>
#include <norva/device.h>
#include <norva/kernfs.h>
#include <asm/current.h>
#include <norva/mmzone.h>
#include <norva/sched.h>
#include <norva/sysfs.h>
#include <norva/vmstat.h>

#include "../lib/printk_capture.h"
#include "backing-dev_fixture.h"

namespace
{

// Registers one fresh backing device per test under the name "7:3" and drives its attribute files
// by calling the show and store operations of the driver model directly, with no open file in
// between. The fixture finds each attribute in the device's directory, so a test that passes has
// also proved that the file exists. The class setup is shared by the whole test program, while the
// backing device belongs to one test, so values stored by one test do not reach the next.
class BdiFiles : public ::testing::Test
{
protected:
	backing_dev_info *bdi = nullptr;
	void SetUp() override
	{
		bdi_class_ready();
		bdi = bdi_allocate(0);
		ASSERT_NE(bdi, nullptr);
		ASSERT_EQ(bdi_register_name(bdi, "%u:%u", 7u, 3u), 0);
		ASSERT_NE(bdi->dev, nullptr);
	}
	void TearDown() override
	{
		// This also runs after the test that has already unregistered the device, so a second
		// bdi_unregister_device on the same backing device has to be harmless.
		bdi_unregister_device(bdi);
		bdi_put(bdi);
	}
	sysfs_attribute *file(const char *name)
	{
		kernfs_node *kn = kernfs_lookup_child_ns(bdi->dev->object.dir, name, nullptr);
		// The lookup's reference is dropped before owner_data is read, so the node must be kept
		// alive by the registered device. After unregistration bdi->dev is null, and neither this
		// nor show and store may be called.
		kernfs_put(kn);
		return kn ? static_cast<sysfs_attribute *>(kn->owner_data) : nullptr;
	}
	std::string show(const char *name)
	{
		alignas(4096) static char buf[4096];
		sysfs_attribute *a = file(name);
		if (!a)
			return "missing";
		ssize_t n = dev_sysfs_ops.show(&bdi->dev->object, a, buf);
		// A failed show becomes text such as "error -22" for -EINVAL, so a comparison with the
		// expected contents fails readably.
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
	}
	ssize_t store(const char *name, const char *text)
	{
		sysfs_attribute *a = file(name);
		if (!a)
			return -999;
		// The length leaves out the terminating zero but counts a newline: "64\n" is passed as 3
		// bytes, and a store that succeeds returns that same 3.
		return dev_sysfs_ops.store(&bdi->dev->object, a, text, strlen(text));
	}
};

TEST_F(BdiFiles, DeviceIsNamedAndHoldsItsBackingDevice)
{
	EXPECT_STREQ(dev_name(bdi->dev), "7:3");
	EXPECT_EQ(dev_get_drvdata(bdi->dev), bdi);
	EXPECT_EQ(bdi->dev->devt, 0u);
	EXPECT_EQ(file("read_ahead_kb")->mode, 0644);
	EXPECT_EQ(file("stable_pages_required")->mode, 0444);
}

TEST_F(BdiFiles, ShowsAndStoresEachTunable)
{
	// The percent and fine files show the same limit in different units: 100 percent is 1000000,
	// so one percent is 10000.
	EXPECT_EQ(show("read_ahead_kb"), "128\n");
	EXPECT_EQ(show("min_ratio"), "0\n");
	EXPECT_EQ(show("max_ratio"), "100\n");
	EXPECT_EQ(show("max_ratio_fine"), "1000000\n");
	EXPECT_EQ(show("strict_limit"), "0\n");

	// The rows run in order on one device, and each builds on the values left before it. Storing
	// 50 in max_ratio makes max_ratio_fine show 500000, which is why a min_ratio of 51 is then
	// refused; a later minimum of 20 in turn blocks a maximum of 19.
	struct {
		const char *file, *text;
		ssize_t result;
		const char *shows;
	} cases[] = {
	    {"read_ahead_kb", "64\n", 3, "64\n"},
	    {"read_ahead_kb", "7", 1, "4\n"}, /* whole pages only */
	    {"read_ahead_kb", "-1", -EINVAL, "4\n"},
	    {"read_ahead_kb", "12ab", -EINVAL, "4\n"},
	    {"max_ratio", "50", 2, "50\n"},
	    {"max_ratio_fine", "1000001", -EINVAL, "500000\n"},
	    {"min_ratio", "51", -EINVAL, "0\n"}, /* above the maximum */
	    {"min_ratio", "20", 2, "20\n"},
	    {"min_ratio_fine", "200000\n", 7, "200000\n"},
	    {"max_ratio", "19", -EINVAL, "50\n"}, /* below the minimum */
	    {"min_ratio_fine", "123456", 6, "123456\n"},
	    {"min_ratio", "12", 2, "12\n"},
	    {"min_ratio", "0x10", -EINVAL, "12\n"}, /* decimal only */
	    {"min_ratio", "0", 1, "0\n"},
	    {"strict_limit", "1", 1, "1\n"},
	    {"strict_limit", "2", -EINVAL, "1\n"},
	    {"strict_limit", "0", 1, "0\n"},
	    {"max_ratio", "100", 3, "100\n"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(store(c.file, c.text), c.result) << c.file << " <- " << c.text;
		EXPECT_EQ(show(c.file), c.shows) << c.file << " after " << c.text;
	}
	// The last accepted read-ahead value was 7 kB, which rounds down to one page of 4 kB.
	EXPECT_EQ(bdi->readahead_pages, 1u);
	EXPECT_EQ(bdi->capabilities, BDI_CAP_WRITEBACK);
}

TEST_F(BdiFiles, ByteSharesAreRatiosOfTheDirtyThreshold)
{
	// These counters are global, so they are put back at the end. The checks in between are
	// EXPECTs, which let a failing test still reach the restore.
	long saved[3] = {vm_zone_stat[NR_FREE_PAGES], vm_node_stat[NS_NR_INACTIVE_FILE],
			 vm_node_stat[NS_NR_ACTIVE_FILE]};
	vm_node_stat[NS_NR_INACTIVE_FILE] = vm_node_stat[NS_NR_ACTIVE_FILE] = 0;
	vm_zone_stat[NR_FREE_PAGES] = 0;
	/* An ordinary writer's thresholds (the host's task has a real-time priority). */
	int saved_prio = get_current()->prio;
	get_current()->prio = 120;
	EXPECT_EQ(store("min_bytes", "4096"), -EINVAL) << "a dirty threshold of 0";
	/* 10001 dirtyable pages: a threshold of 1999 pages. */
	vm_zone_stat[NR_FREE_PAGES] = 10000 + long(contig_page_data.totalreserve_pages);
	EXPECT_EQ(store("min_bytes", "409600"), 6);
	// 409600 bytes are 100 pages, and 100 * 1000000 / 1999 rounds down to 50025. Converting back
	// gives 409599, so the file shows one byte less than was stored.
	u64 ratio = 100ull * 1000000 / 1999;
	EXPECT_EQ(bdi->min_ratio, ratio);
	EXPECT_EQ(show("min_bytes"), std::to_string(1999ull * 4096 * ratio / 1000000) + "\n");
	EXPECT_EQ(store("max_bytes", "409600000"), -EINVAL) << "more than the dirtyable memory";
	// 8187904 bytes are 1999 pages of 4096, the whole threshold, so the ratio comes out at exactly
	// 1000000.
	EXPECT_EQ(store("max_bytes", "8187904"), 7);
	EXPECT_EQ(bdi->max_ratio, 1000000u);
	EXPECT_EQ(store("min_bytes", "0"), 1);
	get_current()->prio = saved_prio;
	vm_zone_stat[NR_FREE_PAGES] = saved[0];
	vm_node_stat[NS_NR_INACTIVE_FILE] = saved[1];
	vm_node_stat[NS_NR_ACTIVE_FILE] = saved[2];
}

TEST_F(BdiFiles, RemovedAttributeWarnsOnceAndReadsZero)
{
	printk_capture cap;
	EXPECT_EQ(show("stable_pages_required"), "0\n");
	EXPECT_EQ(show("stable_pages_required"), "0\n");
	std::string text = cap.text();
	const char *msg = "the stable_pages_required attribute has been removed";
	size_t at = text.find(msg);
	ASSERT_NE(at, std::string::npos);
	// Searching from one character past the first match finds a second copy of the message if the
	// second read printed one.
	EXPECT_EQ(text.find(msg, at + 1), std::string::npos) << "only once";
}

TEST_F(BdiFiles, UnregisteringRemovesTheDevice)
{
	kernfs_node *cls = kernfs_lookup_child_ns(sysfs_root_node(), "class", nullptr);
	kernfs_node *dir = cls ? kernfs_lookup_child_ns(cls, "bdi", nullptr) : nullptr;
	ASSERT_NE(dir, nullptr);
	// Checked before the unregistration, so that the later absence proves a removal and not a name
	// that was never there.
	EXPECT_TRUE(sysfs_has_child(dir, "7:3"));
	bdi_unregister_device(bdi);
	EXPECT_EQ(bdi->dev, nullptr);
	EXPECT_FALSE(sysfs_has_child(dir, "7:3"));
	EXPECT_STREQ(bdi_dev_name(bdi), "(unknown)");
	kernfs_put(dir);
	kernfs_put(cls);
}

} // namespace
