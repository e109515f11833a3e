/*
 * The live tree in the settings tree: directories and property files with their modes
 * and sizes, reads, secret properties, duplicate names, the /proc link,
 * run-time properties, and /sys/firmware/fdt with its checksum.
 */
#include <norva/crc32.h>
#include <norva/driver_model.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/proc_fs.h>
#include <norva/sysfs.h>

#include "../../fs/proc/internal.h"
#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "../../lib/test_errno.h"
#include "fdt_blob_test.h"
#include "of_test_tree.h"

namespace
{

/* The child of that name (the tree keeps it while the test looks), or null. */
kernfs_node *child(kernfs_node *dir, const char *name)
{
	kernfs_node *kn = dir ? kernfs_lookup_child_ns(dir, name, nullptr) : nullptr;
	kernfs_put(kn);
	return kn;
}

// The type check comes before the cast, because only a file's owner_data is the attribute it was
// added with. A missing entry and a directory both give null.
const sysfs_bin_attribute *file(kernfs_node *dir, const char *name)
{
	kernfs_node *kn = child(dir, name);
	if (!kn || (kn->flags & KERNFS_TYPE_MASK) != KERNFS_FILE)
		return nullptr;
	return static_cast<const sysfs_bin_attribute *>(kn->owner_data);
}

// Calls the attribute's read callback directly, with no file or kobject, which
// of_property_file_read does not use. End of data and an error both come back as an empty string.
std::string read_all(const sysfs_bin_attribute *attr, loff_t pos = 0, size_t count = 4096)
{
	std::vector<char> buf(count);
	ssize_t n = attr->read(nullptr, nullptr, attr, buf.data(), pos, count);
	return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

/* The target of the /proc link named "device-tree", or "" without one. */
std::string proc_link_target()
{
	proc_dir_entry *e = proc_entry_find(nullptr, "device-tree", 11);
	if (!e)
		return "";
	// The target is copied before the put, since the entry may go away with its reference.
	std::string target(static_cast<const char *>(e->data));
	proc_entry_put(e);
	return target;
}

// Each test starts with a fresh "firmware" directory and calls show() to build a tree and publish
// it. TearDown undoes this through the same kernel calls, so the global kset and firmware pointers
// are null again between tests.
struct SettingsView : ::testing::Test {
	std::unique_ptr<test_tree> tree;

	static void SetUpTestSuite() { proc_entry_caches_init(); } /* once: the only suite */
	void SetUp() override
	{
		sysfs_ready();
		(void)remove_proc_entry("device-tree", nullptr);
		sys_firmware_object = kobject_create_and_add("firmware", nullptr);
		ASSERT_NE(sys_firmware_object, nullptr);
	}
	void show(void *blob)
	{
		// The tree must exist before of_sysfs_tree_init, which walks it to create the directories.
		tree = std::make_unique<test_tree>(blob);
		of_sysfs_tree_init();
	}
	void show(const char *fixture)
	{
		tree = std::make_unique<test_tree>(fixture);
		of_sysfs_tree_init();
	}
	kernfs_node *base() { return child(child(sys_firmware_object->dir, "devicetree"), "base"); }
	/* Takes everything out again, deepest nodes first. */
	void TearDown() override
	{
		// The walk gives parents before children, so the nodes are collected first and then
		// visited backwards.
		std::vector<of_node *> nodes;
		for (of_node *np = of_tree_next_node(nullptr); np; np = of_tree_next_node(np))
			nodes.push_back(np);
		for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
			// Property files go before the node's directory: once the node is out of sysfs,
			// of_property_remove_file returns early and would leave the file names allocated.
			for (of_property *pp = (*it)->properties; pp; pp = pp->next)
				of_property_remove_file(*it, pp);
			// Nodes that were never attached, as when the kset could not be created, have nothing
			// to delete.
			if (of_node_in_sysfs(*it)) {
				kobject_del(&(*it)->kobj);
				kobject_put(&(*it)->kobj);
			}
		}
		kset_unregister(of_tree_kset);
		of_tree_kset = nullptr;
		kobject_put(sys_firmware_object);
		sys_firmware_object = nullptr;
		tree.reset();
	}
};

TEST_F(SettingsView, NodesAreDirectoriesAndPropertiesFiles)
{
	show("console");
	kernfs_node *b = base();
	ASSERT_NE(b, nullptr);
	for (const char *dir : {"chosen", "memory@0", "reserved-memory", "cpus", "dodavaziv",
				"gpio-leds", "gpio-keys", "i2c-gpio"})
		EXPECT_NE(child(b, dir), nullptr) << dir;

	const sysfs_bin_attribute *compatible = file(b, "compatible");
	ASSERT_NE(compatible, nullptr);
	EXPECT_EQ(compatible->attr.mode, 0444);
	// The explicit length keeps the terminator, which is part of the raw value: 12 characters and
	// a zero make 13 bytes.
	EXPECT_EQ(read_all(compatible), std::string("nintendo,wii\0", 13));
	EXPECT_EQ(read_all(compatible, 9), std::string("wii\0", 4));
	// Position 13 equals the size, so this is the end of the file.
	EXPECT_EQ(read_all(compatible, 13), "");
	EXPECT_EQ(read_all(compatible, 2, 3), "nte");

	const sysfs_bin_attribute *cells = file(b, "#address-cells");
	ASSERT_NE(cells, nullptr);
	// The cell appears as its stored big-endian bytes, not converted to the CPU's order.
	EXPECT_EQ(read_all(cells), std::string("\0\0\0\1", 4));
	EXPECT_EQ(file(child(b, "memory@0"), "reg")->size, 24u);
	const sysfs_bin_attribute *name = file(child(child(b, "dodavaziv"), "exi@d006800"), "name");
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(read_all(name), std::string("exi\0", 4));
	EXPECT_EQ(read_all(file(b, "name")), std::string("\0", 1));

	EXPECT_EQ(proc_link_target(), "/sys/firmware/devicetree/base");
	of_node *pic = tree->path("/dodavaziv/interrupt-controller@d800030");
	// Looks at the cache array itself, without a phandle lookup that could fill the slot. Phandle
	// 2 hashes to slot 97.
	EXPECT_EQ(of_phandle_cache[of_phandle_slot(2)], pic) << "pre-filled";
}

TEST_F(SettingsView, SecretsAndDuplicates)
{
	printk_capture cap;
	blob b;
	// Two children share one name: the first keeps "dup" and the second finds it taken and becomes
	// "dup#1".
	b.begin("").str("security-key", "hush").begin("dup").end().begin("dup").end().end();
	show(b.finish());
	const sysfs_bin_attribute *key = file(base(), "security-key");
	ASSERT_NE(key, nullptr);
	EXPECT_EQ(key->attr.mode, 0400);
	// The size of 0 hides the value's length and also makes the read below return nothing.
	EXPECT_EQ(key->size, 0u);
	EXPECT_EQ(read_all(key), "");
	EXPECT_NE(child(base(), "dup"), nullptr);
	EXPECT_NE(child(base(), "dup#1"), nullptr);
	EXPECT_TRUE(cap.contains("Duplicate name in base, renamed to \"dup#1\"\n"));
}

TEST_F(SettingsView, RunTimePropertiesComeAndGo)
{
	show("console");
	of_node *chosen = tree->path("/chosen");
	static char value[] = "abc";
	// The length 4 counts the terminator of "abc". The node's list and the file both point into
	// this local record, so it has to be removed again before the test returns.
	of_property prop = {"norva,added", 4, value, nullptr, 0, {}};
	ASSERT_EQ(of_add_node_property(chosen, &prop), 0);
	kernfs_node *dir = child(base(), "chosen");
	ASSERT_NE(file(dir, "norva,added"), nullptr);
	EXPECT_EQ(read_all(file(dir, "norva,added")), std::string("abc\0", 4));
	ASSERT_EQ(of_remove_node_property(chosen, &prop), 0);
	EXPECT_EQ(file(dir, "norva,added"), nullptr);
}

TEST_F(SettingsView, WithoutTheFirmwareSetNothingIsShown)
{
	printk_capture cap;
	// Takes the name "devicetree" first, so that creating the kset fails and of_sysfs_tree_init
	// gives up before attaching nodes or making the link.
	kobject *clash = kobject_create_and_add("devicetree", sys_firmware_object);
	ASSERT_NE(clash, nullptr);
	show("console");
	EXPECT_EQ(of_tree_kset, nullptr);
	EXPECT_TRUE(cap.contains("OF: failed to register existing nodes\n"));
	EXPECT_EQ(proc_link_target(), "") << "no /proc link";
	kobject_put(clash);
}

TEST_F(SettingsView, RawBlobWhileItsChecksumHolds)
{
	std::vector<u64> blob = fixture_blob("console");
	boot_fdt = blob.data();
	// The checksum covers the blob's own total size, not the vector's, which is rounded up to
	// whole u64 elements.
	boot_fdt_crc = crc32_be(0xffffffff, boot_fdt, fdt_totalsize(boot_fdt));
	ASSERT_EQ(fdt_raw_sysfs_init(), 0);
	const sysfs_bin_attribute *fdt = file(sys_firmware_object->dir, "fdt");
	ASSERT_NE(fdt, nullptr);
	EXPECT_EQ(fdt->attr.mode, 0400);
	EXPECT_EQ(fdt->size, fdt_totalsize(boot_fdt));
	EXPECT_EQ(read_all(fdt, 0, 4), std::string("\xd0\x0d\xfe\xed", 4));
	EXPECT_EQ(read_all(fdt, fdt->size), "");
	// Without this removal the first file would still be found below, and the failing case could
	// not show that none was created.
	sysfs_drop_bin_file(sys_firmware_object, fdt);

	printk_capture cap;
	// Flipping one bit of the stored checksum is enough for a mismatch. The call still returns 0:
	// the file is left out with a message and no error.
	boot_fdt_crc ^= 1;
	EXPECT_EQ(fdt_raw_sysfs_init(), 0);
	EXPECT_EQ(file(sys_firmware_object->dir, "fdt"), nullptr);
	EXPECT_TRUE(cap.contains("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n"));
	// The blob belongs to this test's vector, so the global pointer must not outlive it.
	boot_fdt = nullptr;
}

} // namespace
