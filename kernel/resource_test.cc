/*
 * The resource tree: claims and conflicts, descending into windows,
 * covering inserts, releases, space allocation, the RAM queries, the
 * listings and the boot options.
 */
#include <string>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/devres.h>
#include <norva/ioport.h>
#include <norva/seq_file.h>
#include <norva/slab.h>

#include "../lib/printk_capture.h"

namespace
{

// Exercises the resource tree through its public calls on the two global roots. Most nodes live on
// the test's stack and are linked in directly, so SetUp and TearDown empty both roots to keep one
// test's dead nodes out of the next. Nodes made by resource_claim_region are heap memory and are
// released by range before the test ends. The node helper builds an unlinked range, and listing
// renders a tree as text for comparison.
class Resource : public ::testing::Test
{
protected:
	void SetUp() override { iomem_resource.child = ioport_resource.child = nullptr; }
	void TearDown() override { iomem_resource.child = ioport_resource.child = nullptr; }
	static resource node(u32 start, u32 end, const char *name, unsigned long flags = 0)
	{
		resource r = {};
		r.start = start;
		r.end = end;
		r.name = name;
		// Zero picks plain IORESOURCE_MEM, which is not busy, so such a node acts as a window that
		// region claims can enter.
		r.flags = flags ? flags : IORESOURCE_MEM;
		return r;
	}
	static std::string listing(resource *root, bool privileged)
	{
		resource_listing l = {root, privileged};
		char buf[1024];
		ssize_t n = seq_file_read_all(&resource_listing_ops, &l, buf, sizeof(buf));
		return n < 0 ? "error" : std::string(buf, size_t(n));
	}
};

TEST_F(Resource, ClaimTwiceConflicts)
{
	resource a = node(0x1000, 0x1fff, "a"), b = node(0x1000, 0x1fff, "b");
	EXPECT_EQ(resource_claim(&iomem_resource, &a), 0);
	EXPECT_EQ(resource_claim(&iomem_resource, &b), -EBUSY);
	EXPECT_EQ(resource_claim_conflict(&iomem_resource, &b), &a);
	// The end lies before the start, so the root itself comes back as the conflict.
	resource bad = node(0x2000, 0x1fff, "bad");
	EXPECT_EQ(resource_claim_conflict(&iomem_resource, &bad), &iomem_resource);
	EXPECT_EQ(release_resource(&a), 0);
	// The first release cleared the parent, which is how the second one is detected.
	EXPECT_EQ(release_resource(&a), -EINVAL);
	EXPECT_EQ(resource_claim(&iomem_resource, &b), 0);
}

TEST_F(Resource, RegionClaimDescendsIntoWindow)
{
	resource bus = node(0x0d000000, 0x0d7fffff, "bus");
	ASSERT_EQ(resource_claim(&iomem_resource, &bus), 0);
	resource *r = resource_claim_region(&iomem_resource, 0x0d006400, 0x20, "pic", 0);
	ASSERT_NE(r, nullptr);
	// The claim was made on the root but landed under bus, the non-busy node containing it.
	EXPECT_EQ(r->parent, &bus);
	EXPECT_EQ(r->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
	/* a claim against the busy node fails */
	EXPECT_EQ(resource_claim_region(&iomem_resource, 0x0d006400, 4, "again", 0), nullptr);
	// Starts from the root as well and descends through bus to find the exact range.
	resource_release_region(&iomem_resource, 0x0d006400, 0x20);
	EXPECT_EQ(bus.child, nullptr);
}

TEST_F(Resource, InsertCoveringAndItsRefusal)
{
	resource a = node(0x100, 0x1ff, "a"), b = node(0x200, 0x2ff, "b"),
		 cover = node(0x0, 0xffff, "cover"), across = node(0x150, 0x250, "across");
	ASSERT_EQ(resource_claim(&iomem_resource, &a), 0);
	ASSERT_EQ(resource_claim(&iomem_resource, &b), 0);
	// 0x150-0x250 cuts into both a and b, so it can neither cover them nor go below one; the next
	// check shows the tree unchanged.
	EXPECT_EQ(resource_insert_covering(&iomem_resource, &across), -EBUSY);
	EXPECT_EQ(iomem_resource.child, &a);
	EXPECT_EQ(resource_insert_covering(&iomem_resource, &cover), 0);
	EXPECT_EQ(iomem_resource.child, &cover);
	EXPECT_EQ(cover.child, &a);
	// The covered nodes keep their order and links to each other; only their parent changes.
	EXPECT_EQ(a.sibling, &b);
	EXPECT_EQ(a.parent, &cover);
	EXPECT_EQ(b.parent, &cover);
	/* a range inside an existing node goes below it */
	resource inner = node(0x120, 0x12f, "inner");
	EXPECT_EQ(resource_insert_covering(&iomem_resource, &inner), 0);
	EXPECT_EQ(inner.parent, &a);
}

TEST_F(Resource, ReleasingUnclaimedWarnsAndChangesNothing)
{
	printk_capture log;
	// Busy, so the release stops at this node instead of looking among its children. The exact
	// range must not be released here, as that would kfree a stack object.
	resource a = node(0x1000, 0x1fff, "a", IORESOURCE_MEM | IORESOURCE_BUSY);
	ASSERT_EQ(resource_claim(&iomem_resource, &a), 0);
	resource_release_region(&iomem_resource, 0x1000, 0x800); /* not the exact range */
	resource_release_region(&iomem_resource, 0x5000, 0x10);
	// The end is inclusive: 0x5000 + 0x10 - 1 = 0x500f.
	EXPECT_NE(log.text().find(
		      "resource: Trying to free nonexistent resource <0x00005000-0x0000500f>"),
		  std::string::npos);
	EXPECT_EQ(iomem_resource.child, &a);
}

TEST_F(Resource, ListingHidesAddressesFromTheUnprivileged)
{
	resource bus = node(0x0d000000, 0x0d7fffff, "bus");
	ASSERT_EQ(resource_claim(&iomem_resource, &bus), 0);
	// The null name makes the listing print "<BAD>".
	resource *r = resource_claim_region(&iomem_resource, 0x0d006400, 0x20, nullptr, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(listing(&iomem_resource, true),
		  "0d000000-0d7fffff : bus\n  0d006400-0d00641f : <BAD>\n");
	EXPECT_EQ(listing(&iomem_resource, false),
		  "00000000-00000000 : bus\n  00000000-00000000 : <BAD>\n");
	// Frees the heap node, which TearDown would merely unlink.
	resource_release_region(&iomem_resource, 0x0d006400, 0x20);
}

TEST_F(Resource, AllocateSpaceBetweenChildren)
{
	resource a = node(0x0, 0xfff, "a"), b = node(0x3000, 0x3fff, "b");
	ASSERT_EQ(resource_claim(&iomem_resource, &a), 0);
	ASSERT_EQ(resource_claim(&iomem_resource, &b), 0);
	resource n = node(0, 0, "n");
	ASSERT_EQ(resource_allocate_space(&iomem_resource, &n, 0x1000, 0, 0xffff, 0x2000, nullptr,
					  nullptr),
		  0);
	// The gap after a is 0x1000-0x2fff, and rounding 0x1000 up to a multiple of 0x2000 gives
	// 0x2000.
	EXPECT_EQ(n.start, 0x2000u);
	EXPECT_EQ(n.end, 0x2fffu);
	// Fails in each gap: below n there are just 0x1000 bytes, and above b the limit 0xffff leaves
	// 0xc000.
	resource big = node(0, 0, "big");
	EXPECT_EQ(
	    resource_allocate_space(&iomem_resource, &big, 0x10000, 0, 0xffff, 1, nullptr, nullptr),
	    -EBUSY);
	/* placed already: growing into the free space before b moves the bounds */
	ASSERT_EQ(resource_allocate_space(&iomem_resource, &n, 0x2000, 0x1000, 0x2fff, 0x1000,
					  nullptr, nullptr),
		  0);
	// With n's own range counted as free, the gap between a and b is exactly the 0x2000 bytes
	// asked for.
	EXPECT_EQ(n.start, 0x1000u);
	EXPECT_EQ(n.end, 0x2fffu);
}

TEST_F(Resource, RamQueries)
{
	resource ram = node(0x0, 0x17fffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	resource dev = node(0x0d000000, 0x0d7fffff, "hollywood");
	ASSERT_EQ(resource_claim(&iomem_resource, &ram), 0);
	ASSERT_EQ(resource_claim(&iomem_resource, &dev), 0);
	struct {
		u32 start, size;
		int expect;
	} cases[] = {
	    {0x1000, 0x1000, 0},        /* inside RAM */
	    {0x0d000000, 0x1000, 1},    /* device only */
	    {0x1700000, 0x0d000000, 2}, /* both */
	    {0x20000000, 0x1000, 1},    /* nothing at all */
	};
	// The third range runs to 0xe6fffff and touches both nodes. The hole between them is not what
	// makes it mixed; the device node is.
	for (auto &t : cases)
		EXPECT_EQ(resource_intersects(t.start, t.size, IORESOURCE_SYSTEM_RAM, 0), t.expect)
		    << std::hex << t.start;
	EXPECT_TRUE(resource_pfn_is_ram(0x10));
	// Page 0xd000 is address 0x0d000000, the start of the device range.
	EXPECT_FALSE(resource_pfn_is_ram(0x0d000));
	unsigned long seen_first = 0, seen_pages = 0;
	// The plus turns the lambda into a plain function pointer. Returning 0 keeps the walk going,
	// so out holds the last range reported.
	auto count = +[](unsigned long pfn, unsigned long pages, void *arg) {
		auto *out = static_cast<unsigned long *>(arg);
		out[0] = pfn;
		out[1] = pages;
		return 0;
	};
	unsigned long out[2] = {};
	EXPECT_EQ(resource_walk_ram(0x1000, 0x10000, out, count), 0);
	seen_first = out[0];
	seen_pages = out[1];
	EXPECT_EQ(seen_first, 0x1000u);
	// RAM ends at 0x17fffff and the walk starts at 0x1000000, leaving 0x800000 bytes, or 0x800
	// pages of 4 KiB.
	EXPECT_EQ(seen_pages, 0x800u);
	EXPECT_EQ(resource_walk_ram(0x0d000, 0x10, out, count), -EINVAL);
}

TEST_F(Resource, BootOptions)
{
	// A writable array, since the option takes a plain char pointer.
	char reserve[] = "0x3f8,8";
	EXPECT_EQ(reserve_option(reserve), 1);
	resource *r = ioport_resource.child;
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r->name, "reserved");
	EXPECT_EQ(r->start, 0x3f8u);
	// 0x3f8 + 8 - 1, an inclusive end.
	EXPECT_EQ(r->end, 0x3ffu);
	EXPECT_EQ(r->flags, IORESOURCE_IO | IORESOURCE_BUSY);
	/* a boot node is unlinked, never freed */
	resource_release_region(&ioport_resource, 0x3f8, 8);
	EXPECT_EQ(ioport_resource.child, nullptr);

	char relaxed[] = "relaxed", strict[] = "strict";
	EXPECT_EQ(iomem_option(strict), 1);
	EXPECT_TRUE(iomem_strict);
	// Run after "strict", so it has a true flag to clear.
	EXPECT_EQ(iomem_option(relaxed), 1);
	EXPECT_FALSE(iomem_strict);
}

/* Claims released with their device, or early by range or by node. */
TEST_F(Resource, ManagedClaims)
{
	printk_capture log;
	device dev = {};
	dev.object.name = "gpio";
	// The managed claims register their release actions with this device, so its list must be
	// ready before the first claim.
	INIT_LIST_HEAD(&dev.devres_head);
	resource *a =
	    resource_claim_region_managed(&dev, &iomem_resource, 0x0d8000c0, 0x40, "gpio");
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(a->flags & IORESOURCE_BUSY);
	EXPECT_EQ(resource_claim_region(&iomem_resource, 0x0d8000c0, 4, "again", 0), nullptr);
	/* a refused claim registers nothing with the device */
	EXPECT_EQ(resource_claim_region_managed(&dev, &iomem_resource, 0x0d8000f0, 0x20, "x"),
		  nullptr);
	resource *b = resource_claim_region_managed(&dev, &iomem_resource, 0x0d800100, 0x20, "b");
	resource *c = resource_claim_region_managed(&dev, &iomem_resource, 0x0d800200, 0x20, "c");
	ASSERT_NE(b, nullptr);
	ASSERT_NE(c, nullptr);

	/* early releases: by range, then by node; each frees its range */
	resource_release_region_managed(&dev, &iomem_resource, 0x0d800100, 0x20);
	// A plain claim of the same range succeeds only if the early release really freed it. It is
	// not managed, so it is released by hand.
	resource *again = resource_claim_region(&iomem_resource, 0x0d800100, 0x20, "again", 0);
	EXPECT_NE(again, nullptr);
	resource_release_region(&iomem_resource, 0x0d800100, 0x20);
	// Looks the claim up by node alone; c must not be used afterwards, as the release frees it.
	resource_release_managed(&dev, c);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
	/* a range or node the device does not hold warns and frees nothing */
	device other = {};
	INIT_LIST_HEAD(&other.devres_head);
	// All devices share one list of managed claims, and a's range is on it, but the lookup also
	// compares the device.
	resource_release_region_managed(&other, &iomem_resource, 0x0d8000c0, 0x40);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(iomem_resource.child, a);
	// Nothing follows a, so both early releases left the tree as well.
	EXPECT_EQ(a->sibling, nullptr);

	/* the unbind releases what is left */
	EXPECT_EQ(devres_drain(&dev), 1);
	// The drain ran one action, for a: b and c had used theirs up, and the refused claim never had
	// one.
	EXPECT_EQ(iomem_resource.child, nullptr);
}

} // namespace
