/*
 * Unflattening fixture blobs: the depth cut, phandles, given and
 * synthesised names, blob order, the exact size of the one block, a bad
 * header, and the empty tree of a boot without a blob.
 */
#include <asm/linear_map.h>
#include <norva/memblock.h>
#include <norva/of_reserved_mem.h>

#include "../../lib/printk_capture.h"
#include "fdt_blob_test.h"
#include "of_test_tree.h"

namespace
{

// Unflattens fixture and hand-built blobs and checks the resulting nodes and properties, their
// names and their order. The two list helpers follow the links as they stand, so comparing their
// vectors tests order too. The earlier tests build through test_tree, while the later ones call
// the unflattening functions directly and clean up after themselves. The last test boots without a
// blob on its own early memory and must restore the shared globals it changes.
std::vector<std::string> property_names(const of_node *np)
{
	std::vector<std::string> names;
	for (const of_property *pp = np->properties; pp; pp = pp->next)
		names.push_back(pp->name);
	return names;
}

std::vector<std::string> child_names(const of_node *np)
{
	std::vector<std::string> names;
	for (const of_node *c = np->child; c; c = c->sibling)
		names.push_back(c->full_name);
	return names;
}

TEST(Unflatten, NodesDeeperThan62LevelsAreLeftOutWithOneWarning)
{
	// Capture has to start before the tree is built, since the warning is printed during
	// construction.
	printk_capture cap;
	test_tree t("deep");
	const of_node *np = of_tree_root;
	int depth = 0;
	// Follows first children only and counts the root as depth 0, so 62 steps end at the node
	// named l62.
	while (np->child) {
		np = np->child;
		depth++;
	}
	EXPECT_EQ(depth, 62);
	EXPECT_STREQ(np->full_name, "l62");
	std::string log = cap.text();
	size_t first = log.find("nodes deeper than");
	ASSERT_NE(first, std::string::npos);
	// Searching again from just past the first match proves the warning came once, not once per
	// node cut.
	EXPECT_EQ(log.find("nodes deeper than", first + 1), std::string::npos);
}

TEST(Unflatten, FirstPhandlePropertyWins)
{
	test_tree t("unflatten");
	of_node *first = t.path("/first");
	EXPECT_EQ(first->phandle, 5u);
	EXPECT_EQ(of_find_node_by_phandle(5), first);
	// The losing phandle value must not find the node, although both properties stay in its list.
	EXPECT_EQ(of_find_node_by_phandle(7), nullptr);
}

TEST(Unflatten, NamesGivenKeepTheirPlaceAndSynthesisedOnesComeLast)
{
	test_tree t("unflatten");
	of_node *first = t.path("/first");
	EXPECT_EQ(property_names(first),
		  (std::vector<std::string>{"phandle", "norva,phandle", "alpha", "beta", "name"}));
	EXPECT_STREQ(first->name, "first");

	int len;
	EXPECT_STREQ(static_cast<const char *>(of_get_property(of_tree_root, "name", &len)), "");
	// The root's synthesised name is empty but still stored, so its length is 1 for the
	// terminator.
	EXPECT_EQ(len, 1);
	EXPECT_STREQ(of_tree_root->full_name, "");
}

/* dtc drops "name" properties, so this blob is built here. */
TEST(Unflatten, GivenNameKeepsItsPlace)
{
	blob b;
	b.begin("").begin("second@1000").str("name", "given").raw("gamma", nullptr, 0).end().end();
	test_tree t(b.finish());
	of_node *second = t.path("/second@1000");
	// With a name in the blob no second one is added at the end, and the node takes the given text
	// rather than "second".
	EXPECT_EQ(property_names(second), (std::vector<std::string>{"name", "gamma"}));
	EXPECT_STREQ(second->name, "given");
}

TEST(Unflatten, UnitAddressIsCutFromTheSynthesisedName)
{
	test_tree t("console");
	of_node *exi = t.path("/dodavaziv/exi@d006800");
	int len;
	const void *name = of_get_property(exi, "name", &len);
	// "exi@d006800" is cut at the @, leaving three letters and the terminator; the four-byte
	// comparison covers that terminator.
	ASSERT_EQ(len, 4);
	EXPECT_EQ(memcmp(name, "exi", 4), 0);
	EXPECT_STREQ(exi->name, "exi");
	EXPECT_STREQ(exi->full_name, "exi@d006800");
	EXPECT_EQ(exi->parent, t.path("/dodavaziv"));
}

TEST(Unflatten, ChildrenKeepBlobOrder)
{
	test_tree t("unflatten");
	EXPECT_EQ(child_names(of_tree_root),
		  (std::vector<std::string>{"first", "second@1000", "third"}));
	EXPECT_EQ(child_names(t.path("/third")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Unflatten, DryRunSizesTheBlockExactly)
{
	std::vector<u64> blob = fixture_blob("console");
	// With no block to write to, the call only measures; the second call must return the same size
	// after building.
	int size = of_unflatten_nodes(blob.data(), nullptr, nullptr, nullptr);
	ASSERT_GT(size, 0);
	// Leaves 9 to 16 spare bytes: a size of 100 gives 100 / 8 + 2 = 14 words, or 112 bytes.
	std::vector<u64> block(size_t(size) / 8 + 2, 0);
	of_node *first = nullptr;
	EXPECT_EQ(of_unflatten_nodes(blob.data(), block.data(), nullptr, &first), size);
	// The first node sits at the very start of the block.
	EXPECT_EQ(static_cast<void *>(first), block.data());
}

TEST(Unflatten, BadHeaderGivesNoTree)
{
	printk_capture cap;
	std::vector<u64> junk(16, 0);
	// A non-null start value, so finding null afterwards proves that the failing call wrote it.
	of_node *first = reinterpret_cast<of_node *>(1);
	EXPECT_EQ(of_unflatten_blob(junk.data(), nullptr, &first, test_tree_allocate, false),
		  nullptr);
	EXPECT_EQ(first, nullptr);
	EXPECT_TRUE(cap.contains("OF: fdt: Invalid device tree blob header\n"));
	EXPECT_EQ(of_unflatten_blob(nullptr, nullptr, &first, test_tree_allocate, false), nullptr);
}

TEST(Unflatten, DetachedSubtreeIsMarked)
{
	std::vector<u64> blob = fixture_blob("unflatten");
	of_node parent = {};
	of_node *first = nullptr;
	ASSERT_NE(of_unflatten_blob(blob.data(), &parent, &first, test_tree_allocate, true),
		  nullptr);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->parent, &parent);
	EXPECT_TRUE(of_node_flag_test(first, OF_NODE_DETACHED));
	EXPECT_EQ(child_names(first), (std::vector<std::string>{"first", "second@1000", "third"}));
	// No test_tree object owns these blocks, so they are freed here, and the list is cleared so
	// that nothing frees them twice.
	for (void *p : test_tree_blocks())
		free(p);
	test_tree_blocks().clear();
}

/* A boot without a blob: the built-in empty root, copied into early memory. */
TEST(Unflatten, NoBlobGivesTheEmptyRoot)
{
	// Static, so the storage outlives the test body.
	static std::vector<u64> ram(0x100000 / 8);
	uintptr_t saved = host_linear_offset;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram.data());
	memblock_reset();
	rmem_reset();
	ASSERT_EQ(memblock_add(0, 0x100000), 0);
	void *saved_fdt = boot_fdt;
	boot_fdt = nullptr;
	// Drops any tree an earlier test left, so a non-null root below can only come from this boot.
	test_tree_reset_globals();

	EXPECT_EQ(fdt_check_header(dtb_empty_root), 0);
	EXPECT_EQ(fdt_totalsize(dtb_empty_root), sizeof(dtb_empty_root));
	of_unflatten_boot_tree();
	ASSERT_NE(of_tree_root, nullptr);
	EXPECT_EQ(of_tree_root->child, nullptr);
	u32 cells;
	ASSERT_EQ(of_read_u32(of_tree_root, "#address-cells", &cells), 0);
	EXPECT_EQ(cells, 2u);
	ASSERT_EQ(of_read_u32(of_tree_root, "#size-cells", &cells), 0);
	EXPECT_EQ(cells, 2u);

	// Forgets the tree before the linear map offset under it is put back.
	test_tree_reset_globals();
	boot_fdt = saved_fdt;
	memblock_reset();
	host_linear_offset = saved;
}

} // namespace
