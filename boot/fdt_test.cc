/*
 * The wrapper's device tree: which tree it adopts, the operations on the
 * heap copy (growth included), the memory-reservation test and the loader's
 * initial-RAM-image restoration.
 */
#include "devtree.h"

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "simple_alloc.h"
#include "test_fixtures.h"

namespace
{

class Tree : public ::testing::Test
{
protected:
	/* "RAM" the loader may put a tree in, the wrapper image, and its heap. */
	alignas(8) u8 ram[16384];
	alignas(8) u8 image[4096];
	alignas(64) u8 heap[65536];
	bytes builtin;

	void SetUp() override
	{
		boot_test_reset();
		builtin = tree_builder().str("/", "model", "built-in").packed();
		boot_test_layout.dtb_start = (uptr)builtin.data();
		boot_test_layout.dtb_end = (uptr)builtin.data() + builtin.size();
		boot_test_layout.start = (uptr)image;
		boot_test_layout.end = (uptr)image + sizeof(image);
		start_heap(sizeof(heap));
	}

	void start_heap(unsigned long size) { simple_alloc_init(heap, size, 32, 64); }

	std::string model()
	{
		int len;
		const void *p = fdt_getprop(fdt_current(), 0, "model", &len);
		return p ? std::string(static_cast<const char *>(p)) : "";
	}

	/* Adopts a tree placed at addr, with the RAM buffer and the heap mapped. */
	void adopt(void *addr, unsigned long r5 = 0)
	{
		const boot_ram_range ranges[] = {
		    {(u32)(uptr)ram, sizeof(ram)},
		    {(u32)(uptr)heap, sizeof(heap)},
		    {(u32)(uptr)image, sizeof(image)},
		};
		fdt_init_from_loader(addr, 0, r5, ranges, 3);
	}

	bytes loader_tree() { return console_tree().str("/", "model", "loader").packed(); }
};

TEST_F(Tree, AdoptsAnAcceptableLoaderTreeAsAHeapCopy)
{
	bytes t = loader_tree();
	memcpy(ram + 64, t.data(), t.size());
	adopt(ram + 64);
	EXPECT_EQ(model(), "loader");
	EXPECT_GE((uptr)fdt_current(), (uptr)heap);
	EXPECT_LT((uptr)fdt_current(), (uptr)heap + sizeof(heap));
	EXPECT_EQ(fdt_totalsize(fdt_current()), t.size() + FDT_GROW_UNIT);
	EXPECT_NE(dt_ops.finalize, nullptr);
}

/* Where in the structure block a tree's tags lie, for damaging them. */
u32 struct_at(const u8 *t, int offset)
{
	return get_be32(t + 8) + (u32)offset;
}

u32 first_root_property(const u8 *t)
{
	return struct_at(t, fdt_first_property_offset(t, 0));
}

/* The root's end tag: the one before the end of the structure block. */
u32 root_end_tag(const u8 *t)
{
	return get_be32(t + 8) + get_be32(t + 36) - 8;
}

TEST_F(Tree, RefusedLoaderTreesFallBackToTheBuiltInOneSilently)
{
	bytes t = loader_tree();
	ASSERT_EQ(get_be32(&t[root_end_tag(t.data())]), (u32)FDT_END_NODE);
	struct refusal {
		const char *why;
		size_t at; /* offset in ram */
		unsigned long r5;
		void (*damage)(u8 *tree);
	};
	const refusal cases[] = {
	    {"odd address", 68, 0, nullptr},
	    {"r5 not 0", 64, 1, nullptr},
	    {"header past the end of RAM", sizeof(ram) - 32, 0, nullptr},
	    {"total size past the end of RAM", ((sizeof(ram) - t.size()) & ~7u) + 8, 0, nullptr},
	    {"bad header", 64, 0, [](u8 *p) { p[0] ^= 0xff; }},
	    /* the header is sound, the blocks it describes are not */
	    {"truncated in the structure block", 64, 0,
	     [](u8 *p) {
		     u32 cut = struct_at(p, 0) + 12;
		     memset(p + cut, 0, fdt_totalsize(p) - cut);
	     }},
	    {"unknown tag", 64, 0, [](u8 *p) { put_be32(p + first_root_property(p), 0x0f); }},
	    {"property name beyond the strings", 64, 0,
	     [](u8 *p) { put_be32(p + first_root_property(p) + 8, 0x7ffffff0); }},
	    {"property value beyond the block", 64, 0,
	     [](u8 *p) { put_be32(p + first_root_property(p) + 4, 0x7ffffff0); }},
	    {"root never closed", 64, 0, [](u8 *p) { put_be32(p + root_end_tag(p), FDT_NOP); }},
	    /* Words are read where the blocks lie: they must start on a word, the reservations on
	       two. */
	    {"structure block off a word", 64, 0,
	     [](u8 *p) { put_be32(p + 8, get_be32(p + 8) + 2); }},
	    {"reservation block off a double word", 64, 0,
	     [](u8 *p) { put_be32(p + 16, get_be32(p + 16) + 4); }},
	    {"reservation block never ended", 64, 0,
	     [](u8 *p) {
		     u32 rsv = get_be32(p + 16);
		     memset(p + rsv, 0xff, get_be32(p + 8) - rsv);
	     }},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.why);
		SetUp();
		memset(ram, 0, sizeof(ram));
		memcpy(ram + c.at, t.data(), std::min(t.size(), sizeof(ram) - c.at));
		if (c.damage)
			c.damage(ram + c.at);
		adopt(ram + c.at, c.r5);
		EXPECT_EQ(model(), "built-in");
		EXPECT_EQ(boot_test_console, "");
	}
	SetUp();
	adopt(nullptr);
	EXPECT_EQ(model(), "built-in");
}

TEST_F(Tree, RefusesATreeWithTwoRoots)
{
	/* The sequential writer does not check the nesting. */
	ASSERT_EQ(fdt_create(ram, sizeof(ram)), 0);
	ASSERT_EQ(fdt_finish_reservemap(ram), 0);
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(fdt_begin_node(ram, ""), 0);
		ASSERT_EQ(fdt_property_string(ram, "model", "loader"), 0);
		ASSERT_EQ(fdt_end_node(ram), 0);
	}
	ASSERT_EQ(fdt_finish(ram), 0);
	ASSERT_EQ(fdt_check_header(ram), 0);
	adopt(ram);
	EXPECT_EQ(model(), "built-in");
}

TEST_F(Tree, AdoptsASoundTreeWithNoOpTags)
{
	bytes t = loader_tree();
	/* a property turned into no-ops is still a sound tree */
	fdt_nop_property(t.data(), 0, "model");
	memcpy(ram, t.data(), t.size());
	adopt(ram);
	EXPECT_EQ(model(), "");
	EXPECT_GT(dt_ops.finddevice("/chosen"), 0);
}

TEST_F(Tree, RefusesATreeOverTheWrapperImage)
{
	bytes t = loader_tree();
	ASSERT_LT(t.size(), sizeof(image));
	memcpy(image + 8, t.data(), t.size());
	adopt(image + 8);
	EXPECT_EQ(model(), "built-in");
}

TEST_F(Tree, RefusesATreeWhereTheHeapWritesBeforeTheCopyIsDone)
{
	bytes t = loader_tree();
	/* The record table, then the copy's block: 768 + totalsize + 1024 bytes. */
	const size_t inside[] = {0, 512, 768 + 64, 768 + t.size()};
	for (size_t at : inside) {
		SCOPED_TRACE(at);
		SetUp();
		memcpy(heap + at, t.data(), t.size());
		adopt(heap + at);
		EXPECT_EQ(model(), "built-in");
	}
}

TEST_F(Tree, AdoptsATreeHigherInTheHeapRegionIntact)
{
	bytes t = loader_tree();
	size_t reach = 768 + ((t.size() + FDT_GROW_UNIT + 31) & ~31u);
	memcpy(heap + reach, t.data(), t.size());
	adopt(heap + reach);
	EXPECT_EQ(model(), "loader");
	int len;
	const char *args = static_cast<const char *>(fdt_getprop(
	    fdt_current(), fdt_path_offset(fdt_current(), "/chosen"), "bootargs", &len));
	ASSERT_NE(args, nullptr);
	EXPECT_STREQ(args, "console args");
}

TEST_F(Tree, StopsWhenTheHeapCannotHoldTheCopy)
{
	start_heap(768 + 32 + builtin.size());
	EXPECT_THROW(adopt(nullptr), boot_stopped);
	EXPECT_EQ(boot_test_console, "malloc failed. can't relocate the device tree\n\r");
}

TEST_F(Tree, StopsOnATreeLibfdtCannotOpen)
{
	bytes t = builtin;
	put_be32(&t[20], 1); /* version 1 */
	boot_test_layout.dtb_start = (uptr)t.data();
	EXPECT_THROW(adopt(nullptr), boot_stopped);
	EXPECT_EQ(boot_test_console, "fdt_init(): FDT_ERR_BADVERSION\n\r");
}

class TreeOps : public Tree
{
protected:
	void SetUp() override
	{
		Tree::SetUp();
		bytes t = console_tree()
			      .str("/soc/a", "compatible", "vendor,thing")
			      .str("/soc/b", "compatible", "vendor,thing")
			      .cells("/soc/b", "id", {7})
			      .str("/", "model", "loader")
			      .packed();
		memcpy(ram, t.data(), t.size());
		adopt(ram);
	}
};

TEST_F(TreeOps, FindAndGetProp)
{
	EXPECT_EQ(dt_ops.finddevice("/nowhere"), 0);
	int mem = dt_ops.finddevice("/memory");
	ASSERT_GT(mem, 0);

	u8 small[8];
	memset(small, 0xee, sizeof(small));
	/* the full length comes back, only the buffer's length is copied */
	EXPECT_EQ(dt_ops.getprop(mem, "reg", small, 4), 24);
	EXPECT_EQ(get_be32(small), 0u);
	EXPECT_EQ(small[4], 0xee);
	EXPECT_EQ(dt_ops.getprop(mem, "absent", small, 4), -1);
	/* handle 0 is the root */
	char model[32];
	EXPECT_EQ(dt_ops.getprop(0, "model", model, sizeof(model)), 7);
	EXPECT_STREQ(model, "loader");
}

TEST_F(TreeOps, SearchesWalkForwardFromTheGivenNode)
{
	char path[64];
	int first = dt_ops.find_node_by_compatible(0, "vendor,thing");
	int second = dt_ops.find_node_by_compatible(first, "vendor,thing");
	ASSERT_GT(first, 0);
	ASSERT_GT(second, first);
	EXPECT_EQ(dt_ops.find_node_by_compatible(second, "vendor,thing"), 0);
	std::string paths = std::string(dt_ops.get_path(first, path, sizeof(path))) + " ";
	paths += dt_ops.get_path(second, path, sizeof(path));
	EXPECT_TRUE(paths == "/soc/a /soc/b" || paths == "/soc/b /soc/a") << paths;

	u8 seven[4];
	put_be32(seven, 7);
	int b = dt_ops.find_node_by_prop_value(0, "id", (const char *)seven, 4);
	EXPECT_EQ(b, dt_ops.finddevice("/soc/b"));
	EXPECT_EQ(dt_ops.find_node_by_prop_value(b, "id", (const char *)seven, 4), 0);
	EXPECT_EQ(dt_ops.get_parent(b), dt_ops.finddevice("/soc"));
	EXPECT_EQ(dt_ops.del_node(b), 0);
	EXPECT_EQ(dt_ops.finddevice("/soc/b"), 0);
	EXPECT_GT(dt_ops.finddevice("/soc/a"), 0);
}

TEST_F(TreeOps, SetPropGrowsTheBufferWhenTheValueDoesNotFit)
{
	int chosen = dt_ops.finddevice("/chosen");
	std::string big(3000, 'x');
	u32 before = fdt_totalsize(fdt_current());
	ASSERT_EQ(dt_ops.setprop(chosen, "bootargs", big.c_str(), (int)big.size() + 1), 0);
	void *t = fdt_current();
	EXPECT_GT(fdt_totalsize(t), before);
	EXPECT_EQ(fdt_totalsize(t) % FDT_GROW_UNIT, 0u);
	char back[3001];
	EXPECT_EQ(dt_ops.getprop(dt_ops.finddevice("/chosen"), "bootargs", back, sizeof(back)),
		  3001);
	EXPECT_EQ(std::string(back), big);
	/* the rest of the tree came along */
	EXPECT_GT(dt_ops.finddevice("/soc/b"), 0);
}

TEST_F(TreeOps, CreateNodeGrowsTooAndRefusesDuplicates)
{
	std::string name(1500, 'n');
	int n = dt_ops.create_node(0, name.c_str());
	ASSERT_GT(n, 0);
	EXPECT_EQ(dt_ops.finddevice(("/" + name).c_str()), n);
	EXPECT_EQ(dt_ops.create_node(0, "chosen"), 0); /* exists */
}

TEST_F(TreeOps, FinalizePacksTheTree)
{
	unsigned long addr = dt_ops.finalize();
	EXPECT_EQ(addr, (unsigned long)(uptr)fdt_current());
	EXPECT_EQ(fdt_check_header(fdt_current()), 0);
	/* packed: no spare room left */
	EXPECT_EQ(fdt_totalsize(fdt_current()),
		  fdt_off_dt_strings(fdt_current()) + fdt_size_dt_strings(fdt_current()));
}

TEST_F(TreeOps, LibfdtErrorsBeyondNotFoundAreFatal)
{
	char buf[8];
	int mem = dt_ops.finddevice("/memory");
	EXPECT_THROW(dt_ops.getprop(mem + 4, "reg", buf, 4), boot_stopped);
	EXPECT_EQ(boot_test_console, "fdt_wrapper_getprop():77  FDT_ERR_BADOFFSET\n\r");
	boot_test_console.clear();
	EXPECT_THROW(dt_ops.setprop(mem + 4, "reg", buf, 4), boot_stopped);
	EXPECT_EQ(boot_test_console, "fdt_wrapper_setprop():93  FDT_ERR_BADOFFSET\n\r");
	boot_test_console.clear();
	EXPECT_THROW(dt_ops.get_path(mem, buf, 2), boot_stopped);
	EXPECT_EQ(boot_test_console, "fdt_wrapper_get_path():142  FDT_ERR_NOSPACE\n\r");
}

TEST_F(TreeOps, GrowthThatTheHeapCannotGiveStops)
{
	std::string big(40000, 'x');
	start_heap(768 + 4096); /* room for the copy, not for its growth */
	adopt(ram);
	int chosen = dt_ops.finddevice("/chosen");
	EXPECT_THROW(dt_ops.setprop(chosen, "bootargs", big.c_str(), (int)big.size()),
		     boot_stopped);
	EXPECT_EQ(boot_test_console.rfind("Couldn't find ", 0), 0u);
	EXPECT_NE(boot_test_console.find(" bytes to expand device tree\n\r"), std::string::npos);
}

TEST(Reserved, WholeRangeInsideOneEntry)
{
	boot_test_reset();
	alignas(64) static u8 heap[32768];
	simple_alloc_init(heap, sizeof(heap), 32, 64);
	bytes t = tree_builder()
		      .reserve(0x13400000, 0x00c00000)
		      .reserve(0x100000000ULL, 0x1000)
		      .reserve(0x01000000, 0x1000)
		      .packed();
	fdt_init(t.data());
	struct {
		u32 start, size;
		int reserved;
	} cases[] = {
	    {0x13400000, 0x00c00000, 1},                              /* exactly the entry */
	    {0x13800000, 0x00100000, 1}, {0x13400000, 0x00c00001, 0}, /* straddles its end */
	    {0x133fffff, 0x10, 0},                                    /* starts before it */
	    {0x13400000, 0, 0},      /* empty ranges are never reserved */
	    {0x00000000, 0x1000, 0}, /* the entry above 4 GB is skipped */
	    {0x01000800, 0x800, 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(fdt_range_is_reserved(c.start, c.size), c.reserved)
		    << std::hex << c.start << "+" << c.size;
}

class LoaderInitrd : public Tree
{
protected:
	u8 esm[2];
	void open_gate()
	{
		boot_test_layout.esm_start = (uptr)esm;
		boot_test_layout.esm_end = (uptr)esm + 1;
	}
	void adopt_with(std::vector<u32> start, std::vector<u32> end)
	{
		bytes t = console_tree()
			      .cells("/chosen", "norva,initrd-start", start)
			      .cells("/chosen", "norva,initrd-end", end)
			      .packed();
		memcpy(ram, t.data(), t.size());
		loader_initrd_start = loader_initrd_end = 0;
		adopt(ram);
	}
};

TEST_F(LoaderInitrd, TheClosedGateRecordsNothing)
{
	adopt_with({0x10000000}, {0x10100000});
	EXPECT_EQ(loader_initrd_start, 0u);
	EXPECT_EQ(platform_ops.kentry, nullptr);
}

TEST_F(LoaderInitrd, RecordsOneOrTwoCellRangesThatFit32Bits)
{
	open_gate();
	struct {
		std::vector<u32> start, end;
		u32 want_start, want_end;
	} cases[] = {
	    {{0x10000000}, {0x10100000}, 0x10000000, 0x10100000},
	    {{0, 0x10000000}, {0, 0x10100000}, 0x10000000, 0x10100000},
	    {{1, 0x10000000}, {1, 0x10100000}, 0, 0}, /* above 4 GB */
	    {{0x10100000}, {0x10100000}, 0, 0},       /* empty */
	    {{0x10100000}, {0x10000000}, 0, 0},       /* reversed */
	    {{0, 0, 0x10000000}, {0x10100000}, 0, 0}, /* three cells */
	};
	for (auto &c : cases) {
		SetUp();
		open_gate();
		adopt_with(c.start, c.end);
		EXPECT_EQ(loader_initrd_start, c.want_start);
		EXPECT_EQ(loader_initrd_end, c.want_end);
		EXPECT_EQ(platform_ops.kentry != nullptr, c.want_start != 0);
	}
}

TEST_F(LoaderInitrd, KentryRestoresTheRangeFlushesAndEnters)
{
	open_gate();
	adopt_with({0x10000000}, {0x10100000});
	int chosen = dt_ops.finddevice("/chosen");
	u8 zero[4] = {};
	dt_ops.setprop(chosen, "norva,initrd-start", zero, 4);
	dt_ops.setprop(chosen, "norva,initrd-end", zero, 4);
	unsigned long tree = dt_ops.finalize();
	try {
		platform_ops.kentry(tree, (void *)0x1234);
		FAIL() << "the kernel was not entered";
	} catch (const boot_kernel_entered &e) {
		EXPECT_EQ(e.entry, (void *)0x1234);
		EXPECT_EQ(e.tree, tree);
	}
	int off = fdt_path_offset((void *)tree, "/chosen");
	int len;
	const void *p = fdt_getprop((void *)tree, off, "norva,initrd-start", &len);
	EXPECT_EQ(get_be32(p), 0x10000000u);
	p = fdt_getprop((void *)tree, off, "norva,initrd-end", &len);
	EXPECT_EQ(get_be32(p), 0x10100000u);
	ASSERT_EQ(boot_test_flushes.size(), 1u);
	EXPECT_EQ(boot_test_flushes[0].first, tree);
	EXPECT_EQ(boot_test_flushes[0].second, fdt_totalsize((void *)tree));
}

TEST_F(LoaderInitrd, KentryWithoutChosenStops)
{
	open_gate();
	adopt_with({0x10000000}, {0x10100000});
	dt_ops.del_node(dt_ops.finddevice("/chosen"));
	EXPECT_THROW(platform_ops.kentry(dt_ops.finalize(), nullptr), boot_stopped);
	EXPECT_EQ(boot_test_console, "Can't find /chosen in loader device tree\n");
}

} // namespace
