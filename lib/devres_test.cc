/* The release list of managed device resources, and the mappings made on it. */
#include "test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/cputable.h>
#include <asm/host_slab.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/spr.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/ioport.h>
#include <norva/of.h>
#include <norva/of_fdt.h>

#include "../drivers/of/fdt_blob_test.h"
#include "../drivers/of/of_test_tree.h"
#include "printk_capture.h"

namespace
{

// Shared by the tests' actions, so a test clears it before relying on its contents.
std::vector<int> ran;

void record(void *data)
{
	ran.push_back(*static_cast<int *>(data));
}

// Logs the negated value, so the log shows which function ran as well as on which data.
void other(void *data)
{
	ran.push_back(-*static_cast<int *>(data));
}

// Never added to a device: it serves as a search key that no node carries.
void record_release_never(device *, void *) {}

device bare_device()
{
	device dev = {};
	dev.object.name = "bare";
	INIT_LIST_HEAD(&dev.devres_head);
	return dev;
}

TEST(Devres, ActionsReleaseNewestFirstAndLookup)
{
	ran.clear();
	size_t before = host_kmalloc_in_use();
	device dev = bare_device();
	int v[4] = {1, 2, 3, 4};
	for (int &x : v)
		ASSERT_EQ(__devm_add_action(&dev, record, &x, "record"), 0);
	// The same data as the first record under another function, so a lookup by data alone would
	// confuse the two.
	ASSERT_EQ(__devm_add_action(&dev, other, &v[0], "other"), 0);

	EXPECT_TRUE(devm_action_present(&dev, record, &v[2]));
	EXPECT_FALSE(devm_action_present(&dev, other, &v[2])) << "function and data both match";
	EXPECT_EQ(devm_remove_action_nowarn(&dev, record, &v[2]), 0);
	EXPECT_FALSE(devm_action_present(&dev, record, &v[2]));
	printk_capture cap;
	EXPECT_EQ(devm_remove_action_nowarn(&dev, record, &v[2]), -ENOENT);
	EXPECT_EQ(cap.text(), "") << "no message";
	EXPECT_TRUE(ran.empty()) << "removing does not run it";

	devm_run_action(&dev, record, &v[1]);
	EXPECT_EQ(ran, std::vector<int>{2});
	ran.clear();
	// Of five actions, 3 was removed and 2 was run early. The remaining three run from the tail:
	// other gives -1, then record gives 4 and 1.
	EXPECT_EQ(devres_drain(&dev), 3);
	EXPECT_EQ(ran, (std::vector<int>{-1, 4, 1})) << "newest first";
	EXPECT_EQ(devres_drain(&dev), 0);
	EXPECT_EQ(host_kmalloc_in_use(), before);

	host_slab_fail_after(0, 1);
	// With the record's allocation refused, the error comes back before anything is linked.
	EXPECT_EQ(__devm_add_action(&dev, record, &v[0], "record"), -ENOMEM);
	EXPECT_TRUE(list_empty(&dev.devres_head));

	// Zeroed only, its list head never initialised: the drain must refuse it rather than follow a
	// null pointer.
	device never = {};
	cap.clear();
	EXPECT_EQ(devres_drain(&never), -ENODEV);
	EXPECT_TRUE(cap.contains("WARNING")) << cap.text();
}

std::vector<std::string> released;

void note_release(device *, void *res)
{
	released.push_back(static_cast<const char *>(res));
}

/* A resource node whose payload is its name. */
void add_named(device *dev, const char *name)
{
	// Eight bytes hold a name of up to seven characters and its terminator.
	char *res = static_cast<char *>(devres_alloc(note_release, 8, GFP_KERNEL));
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(res) % 32, 0u) << "payload on the DMA alignment";
	strcpy(res, name);
	devres_add(dev, res);
}

int same_text(device *, void *res, void *data)
{
	return !strcmp(static_cast<char *>(res), static_cast<char *>(data));
}

TEST(Devres, ResourcesDrainNewestFirst)
{
	device dev = bare_device();
	released.clear();
	add_named(&dev, "R1");
	add_named(&dev, "R2");
	add_named(&dev, "R3");
	char r2[] = "R2";
	EXPECT_NE(devres_find(&dev, note_release, same_text, r2), nullptr);
	// The null match would accept any payload, so only the differing release function makes this
	// search fail.
	EXPECT_EQ(devres_find(&dev, record_release_never, nullptr, nullptr), nullptr);
	EXPECT_EQ(devres_drain(&dev), 3);
	EXPECT_EQ(released, (std::vector<std::string>{"R3", "R2", "R1"}));
}

TEST(Devres, Groups)
{
	// Each row builds R0, G1 open, R1, G2 open, R2, G2 close, R3, and varies whether G1 is closed
	// and whether G2 goes first.
	struct row {
		const char *what;
		bool release_g2_first;
		bool close_g1;
		std::vector<std::string> g1_releases;
	} rows[] = {
	    {"closed G1 after G2", true, true, {"R3", "R1"}},
	    {"closed G1 with G2 inside", false, true, {"R3", "R2", "R1"}},
	    {"open G1", false, false, {"R3", "R2", "R1"}},
	};
	for (const row &r : rows) {
		device dev = bare_device();
		released.clear();
		add_named(&dev, "R0");
		void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
		ASSERT_NE(g1, nullptr);
		add_named(&dev, "R1");
		// Only the address is used, as the group's identifier; the value is never read.
		int id2;
		EXPECT_EQ(devres_open_group(&dev, &id2, GFP_KERNEL), &id2);
		add_named(&dev, "R2");
		devres_close_group(&dev, &id2);
		add_named(&dev, "R3");
		// G2 is closed by now, so the null identifier can only mean G1.
		if (r.close_g1)
			devres_close_group(&dev, nullptr);
		if (r.release_g2_first) {
			// The count is 1 for R2; the group's markers are removed but not counted.
			EXPECT_EQ(devres_release_group(&dev, &id2), 1) << r.what;
			EXPECT_EQ(released, std::vector<std::string>{"R2"}) << r.what;
			released.clear();
		}
		// In the last row G1 is still open, so its range runs to the end of the list and takes R3
		// as well. R0, added before the group, is out of range in all three rows.
		EXPECT_EQ(devres_release_group(&dev, g1), int(r.g1_releases.size())) << r.what;
		EXPECT_EQ(released, r.g1_releases) << r.what;
		released.clear();
		EXPECT_EQ(devres_drain(&dev), 1) << r.what << ": R0 only, no marker left";
		EXPECT_EQ(released, std::vector<std::string>{"R0"}) << r.what;
	}

	/* A group opened with a null identifier is found by null only while open. */
	device dev = bare_device();
	released.clear();
	void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add_named(&dev, "A");
	devres_close_group(&dev, nullptr);
	printk_capture cap;
	// The only group is closed, so null finds none; A is still on the list, hence the warning.
	EXPECT_EQ(devres_release_group(&dev, nullptr), 0);
	EXPECT_TRUE(cap.contains("WARNING")) << "no open group on a non-empty list";
	EXPECT_TRUE(released.empty());
	devres_drop_group(&dev, g);
	EXPECT_EQ(devres_drain(&dev), 1) << "a dropped group's resources stay";
	cap.clear();
	// The identifier is unknown here too, but with nothing left on the list no warning is due.
	EXPECT_EQ(devres_release_group(&dev, &dev), 0);
	EXPECT_EQ(cap.text(), "") << "an empty list: silent";
}

TEST(Devres, ManagedMemory)
{
	device dev = bare_device();
	// Taken before the first allocation and compared after the drain, to show that nodes, payloads
	// and replaced blocks are all given back.
	size_t before = host_kmalloc_in_use();
	EXPECT_EQ(devm_kmalloc(&dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_TRUE(list_empty(&dev.devres_head));
	devm_kfree(&dev, ZERO_SIZE_PTR);

	char *a = static_cast<char *>(devm_kzalloc(&dev, 10, GFP_KERNEL));
	char *b = static_cast<char *>(devm_kmalloc(&dev, 10, GFP_KERNEL));
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a[9], 0);
	strcpy(a, "abcdefghi");
	struct {
		size_t size;
		// Sizes 4 and 20 still fit the block made for 10 bytes; 200 does not and moves to a new
		// one. The text survives even the shrink to 4, since staying in place cuts nothing off.
		bool same;
	} rows[] = {{4, true}, {20, true}, {200, false}};
	for (auto &r : rows) {
		char *n = static_cast<char *>(devm_kresize(&dev, a, r.size, GFP_KERNEL));
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n == a, r.same) << r.size;
		EXPECT_STREQ(n, "abcdefghi") << r.size;
		a = n;
	}
	/* The moved block kept its place: a (oldest) is released after b. */
	EXPECT_EQ(record_of(dev.devres_head.next, devres_node, entry)->name,
		  std::string("devm_krealloc_release"));

	device other = bare_device();
	printk_capture cap;
	// The block belongs to dev, so the search on other's list fails. The new node is thrown away
	// and b stays valid on its own device.
	EXPECT_EQ(devm_kresize(&other, b, 500, GFP_KERNEL), nullptr);
	EXPECT_TRUE(cap.contains("Memory chunk not managed or managed by a different device."));
	// A new size of zero frees b and takes its node off the list.
	EXPECT_EQ(devm_kresize(&dev, b, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	char *s = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "dev", 7);
	EXPECT_STREQ(s, "dev-7");
	EXPECT_STREQ(devm_kstrdup(&dev, "copy", GFP_KERNEL), "copy");
	EXPECT_EQ(devm_kstrdup(&dev, nullptr, GFP_KERNEL), nullptr);
	// Three remain: the moved a, the formatted string and the copy. The null duplicate added
	// nothing.
	EXPECT_EQ(devres_drain(&dev), 3);
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

/* A device over the kernel's early page tables, where I/O mappings can be made. */
struct DevresMapping : ::testing::Test {
	device dev = {};
	void SetUp() override
	{
		host_ppc_reset();
		cpu_identify(0, 0x00087102);
		// The page tables and mapping state are global, so what an earlier test mapped has to be
		// wiped before the fixmap is set up anew.
		memset(ppc_kernel_pgdir, 0, sizeof(ppc_kernel_pgdir));
		memset(ppc_fixmap_pte, 0, sizeof(ppc_fixmap_pte));
		memset(ppc_early_ioremap_slot, 0, sizeof(ppc_early_ioremap_slot));
		ppc_ioremap_bot = IOREMAP_TOP;
		ppc_early_fixmap_init();
		dev.object.name = "exi";
		INIT_LIST_HEAD(&dev.devres_head);
	}
	// Runs even when an assertion ends a test early, so a claim on the shared iomem_resource does
	// not leak into the next test.
	void TearDown() override { (void)devres_drain(&dev); }
	// The end address is inclusive: 0x0d006800 to 0x0d0068ff is 0x100 bytes.
	static resource mem(u32 start, u32 end, unsigned long flags = IORESOURCE_MEM)
	{
		resource r = {};
		r.start = start;
		r.end = end;
		r.flags = flags;
		return r;
	}
	/* Whether the range can be claimed now (and gives the claim back). */
	static bool region_free(u32 start, u32 size)
	{
		resource *r = resource_claim_region(&iomem_resource, start, size, "probe", 0);
		if (r)
			resource_release_region(&iomem_resource, start, size);
		return r != nullptr;
	}
};

TEST_F(DevresMapping, ResourceMappingHoldsItsRegionUntilUnbind)
{
	printk_capture cap;
	resource regs = mem(0x0d006800, 0x0d0068ff);
	regs.name = "regs";
	void *addr = devm_resource_ioremap(&dev, &regs);
	ASSERT_FALSE(is_error_ptr(addr)) << cap.text();
	EXPECT_NE(addr, nullptr);
	EXPECT_FALSE(region_free(0x0d006800, 0x100));
	resource *claim = resource_claim_conflict(&iomem_resource, &regs);
	ASSERT_NE(claim, nullptr);
	// The claim's name joins the device's name and the resource's.
	EXPECT_STREQ(claim->name, "exi regs");

	resource again = mem(0x0d006800, 0x0d0068ff);
	EXPECT_EQ(devm_resource_ioremap(&dev, &again), error_ptr(-EBUSY));
	EXPECT_TRUE(
	    cap.contains("exi: can't request region for resource [mem 0x0d006800-0x0d0068ff]"));

	// The exact count is left open: the names made by both attempts sit on the list as records of
	// their own beside the mapping.
	EXPECT_GT(devres_drain(&dev), 0);
	EXPECT_TRUE(region_free(0x0d006800, 0x100)) << "unbind gives the region back";
}

TEST_F(DevresMapping, RefusalsAndTheirMessages)
{
	printk_capture cap;
	// A port range fails the type check, before any name or region is made for it.
	resource port = mem(0x3f8, 0x3ff, IORESOURCE_IO);
	EXPECT_EQ(devm_map_resource(&dev, &port, false), error_ptr(-EINVAL));
	EXPECT_TRUE(cap.contains("exi: invalid resource [io  0x03f8-0x03ff]")) << cap.text();
	EXPECT_EQ(devm_map_resource(&dev, nullptr, false), error_ptr(-EINVAL));

	/* A non-posted range has no mapping here: the region is let go again. */
	resource np = mem(0x0d800000, 0x0d8000ff, IORESOURCE_MEM | IORESOURCE_MEM_NONPOSTED);
	// The claim succeeds and the mapping then fails, so the error is -ENOMEM and the region has to
	// be released again.
	EXPECT_EQ(devm_map_resource(&dev, &np, false), error_ptr(-ENOMEM));
	EXPECT_TRUE(cap.contains("exi: ioremap failed for resource [mem 0x0d800000-0x0d8000ff]"));
	EXPECT_TRUE(region_free(0x0d800000, 0x100));

	EXPECT_EQ(devm_map_range(&dev, 0x0d800000, 0x100, devm_map_kind_write_through), nullptr);
	EXPECT_EQ(devm_map_range(&dev, 0x0d800000, 0x100, devm_map_kind_nonposted), nullptr);

	void *wc = devm_map_range(&dev, 0x0c000000, 0x1000, devm_map_kind_write_combining);
	ASSERT_NE(wc, nullptr);
	cap.clear();
	devm_unmap(&dev, wc);
	EXPECT_FALSE(cap.contains("WARNING"));
	// The first call ran and removed the record, so this one finds no action for the address and
	// warns.
	devm_unmap(&dev, wc);
	EXPECT_TRUE(cap.contains("WARNING")) << "an address not mapped here";
	cap.clear();
	// The same address under the port release function is a different action, and none was
	// registered.
	devm_unmap_port(&dev, wc);
	EXPECT_TRUE(cap.contains("WARNING"));
}

TEST_F(DevresMapping, NodeRangeMapping)
{
	blob b;
	// One cell each for address and size, so the two cells of reg make a single range: start
	// 0x0d006800, length 0x40.
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("exi@d006800").cells("reg", {0x0d006800, 0x40}).end().end();
	test_tree tree(b.finish());
	of_node *node = tree.path("/exi@d006800");
	ASSERT_NE(node, nullptr);

	phys_addr_t size = 0;
	printk_capture cap;
	void *addr = devm_map_node(&dev, node, 0, &size);
	EXPECT_FALSE(is_error_ptr(addr)) << cap.text() << ptr_error(addr);
	EXPECT_EQ(size, 0x40u);
	EXPECT_FALSE(region_free(0x0d006800, 0x40));
	// Index 1 lies past that single range, so the call fails before mapping; the null size pointer
	// is allowed.
	EXPECT_EQ(devm_map_node(&dev, node, 1, nullptr), error_ptr(-EINVAL)) << "no second range";
	EXPECT_GT(devres_drain(&dev), 0);
	EXPECT_TRUE(region_free(0x0d006800, 0x40));
}

} // namespace
