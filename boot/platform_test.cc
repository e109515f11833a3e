/*
 * The console's part of the wrapper: heap placement, video blanking, the
 * MINI header checks and the MEM2 trim.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include "devtree.h"
#include "host_test_support.h"
#include "simple_alloc.h"
#include "test_fixtures.h"
#include "ugecko.h"

namespace
{

// The comparisons in heap_end_for are strict: an image ending exactly at a limit belongs to the
// next range, and at the last limit there is no range left.
TEST(Platform, HeapEndsAtTheTopOfMem1OrBelowTheFirmware)
{
	EXPECT_EQ(heap_end_for(0x00810000), 0x01800000u);
	// The last address below the limit still gets the MEM1 end, which leaves a heap of one byte.
	EXPECT_EQ(heap_end_for(0x017fffff), 0x01800000u);
	EXPECT_EQ(heap_end_for(0x01800000), 0x13400000u); /* a wrapper in MEM2 */
	EXPECT_EQ(heap_end_for(0x12000000), 0x13400000u);
	EXPECT_EQ(heap_end_for(0x13400000), 0u);
}

TEST(Platform, NoRoomForAHeapStops)
{
	boot_test_reset();
	// An image that ends at the fall-back boundary makes heap_end_for return 0, and platform_init
	// stops before it blanks the picture.
	boot_test_layout.end = 0x13400000;
	EXPECT_THROW(platform_init(0, 0, 0, 0, 0), boot_stopped);
	EXPECT_EQ(boot_test_console, "no heap\n");
	EXPECT_TRUE(boot_test_io.log.empty()); /* not even the video was touched */
}

TEST(Platform, VideoBlankingHandsTheActiveLinesToTheBlankingIntervals)
{
	boot_test_reset();
	// The register holds 0xde06. Bits 4 to 13 are the active line count; clearing them leaves
	// 0xc006.
	boot_test_io.regs[VI_VTR_ADDR] = 0xc006 | (480 << 4); /* 480 active lines */
	boot_test_io.regs[VI_VTO_ADDR] = 0x00030018;
	boot_test_io.regs[VI_VTE_ADDR] = 0x00040019;
	vi_blank();
	EXPECT_EQ(boot_test_io.regs[VI_VTR_ADDR], 0xc006u);
	// With 480 lines the value added is 0x00020000 + 958 = 0x000203be, so 0x00030018 becomes
	// 0x000503d6. The other field gets the same amount.
	EXPECT_EQ(boot_test_io.regs[VI_VTO_ADDR], 0x00030018u + 0x00020000 + 2 * 480 - 2);
	EXPECT_EQ(boot_test_io.regs[VI_VTE_ADDR], 0x00040019u + 0x00020000 + 2 * 480 - 2);
	/* both field registers are read before anything is written */
	ASSERT_EQ(boot_test_io.log.size(), 6u);
	// Entries 0 to 2 are the reads; entry 3 is the 16-bit write that clears the active lines.
	EXPECT_EQ(boot_test_io.log[3].kind, 'w');
	EXPECT_EQ(boot_test_io.log[3].bits, 16);
}

TEST(Platform, VideoWithoutActiveLinesIsLeftAlone)
{
	boot_test_reset();
	// The active line bits are 0, so vi_blank returns after its first read. Without that check the
	// field registers would still be changed.
	boot_test_io.regs[VI_VTR_ADDR] = 0xc00f;
	vi_blank();
	for (const boot_io_access &a : boot_test_io.log)
		EXPECT_EQ(a.kind, 'r');
}

// One header as the firmware might leave it in memory, with the boundary expected from it. An
// empty message means that the header was accepted.
struct mini_case {
	u32 ptr;
	u32 magic;
	u32 boundary;
	u32 want;
	const char *message;
};

class Mini : public ::testing::TestWithParam<mini_case>
{
};

TEST_P(Mini, HeaderIsTrustedOnlyWhenItIsWhollyValid)
{
	const mini_case &c = GetParam();
	boot_test_reset();
	boot_test_io.phys[c.ptr] = c.magic;
	boot_test_io.phys[c.ptr + 4] = c.boundary;
	// The pointer word is written last because a header near the end of MEM2 can overlap it: for
	// 0x13fffffc it replaces the magic just stored, and for 0x13fffff8 it is the boundary word.
	boot_test_io.phys[MINI_INFOHDR_PTR] = c.ptr;
	EXPECT_EQ(mini_mem2_boundary(), c.want);
	EXPECT_EQ(boot_test_console, c.message);
}

// The check drops the lowest byte before comparing, so 0x49504302 is accepted too, while
// 0x49504401 differs in the third byte and is not.
constexpr u32 IPC1 = 0x49504301; /* "IPC", version 1 */

// The accepted cases include both upper limits: a header at MEM2_END - 8 and a boundary equal to
// MEM2_END. The refused ones include values just past those limits, a misaligned pointer and a
// boundary at the very start of MEM2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mini,
    ::testing::Values(
	mini_case{0x13ffff00, IPC1, 0x13c00000, 0x13c00000, ""},
	/* the last 8 bytes of MEM2: the boundary word is the pointer word */
	mini_case{0x13fffff8, IPC1, 0x13fffff8, 0x13fffff8, ""},
	mini_case{0x13ffff00, 0x49504302, 0x13f00000, 0x13f00000, ""}, /* version not read */
	mini_case{0x13ffff00, IPC1, 0x14000000, 0x14000000, ""},
	mini_case{0, IPC1, 0, 0x13400000, "mini: invalid hdr 00000000\n"},
	mini_case{0x0fffff00, IPC1, 0x13c00000, 0x13400000, "mini: invalid hdr 0FFFFF00\n"},
	mini_case{0x13fffffc, IPC1, 0x13c00000, 0x13400000, "mini: invalid hdr 13FFFFFC\n"},
	mini_case{0x14000000, IPC1, 0x13c00000, 0x13400000, "mini: invalid hdr 14000000\n"},
	mini_case{0x13ffff02, IPC1, 0x13c00000, 0x13400000, "mini: invalid hdr 13FFFF02\n"},
	mini_case{0x13ffff00, 0x49504401, 0x13c00000, 0x13400000, "mini: invalid magic\n"},
	mini_case{0x13ffff00, IPC1, 0x10000000, 0x13400000,
		  "mini: invalid mem2_boundary 10000000\n"},
	mini_case{0x13ffff00, IPC1, 0x0c000000, 0x13400000,
		  "mini: invalid mem2_boundary 0C000000\n"},
	mini_case{0x13ffff00, IPC1, 0x14000001, 0x13400000,
		  "mini: invalid mem2_boundary 14000001\n"}));

// Runs platform_fixups on a chosen tree and firmware header, then reads the memory property back
// from the tree.
class Fixups : public ::testing::Test
{
protected:
	alignas(64) u8 heap[32768];

	void SetUp() override
	{
		boot_test_reset();
		simple_alloc_init(heap, sizeof(heap), 32, 64);
	}
	// Places a valid header with the given boundary. A test that doesn't call it leaves the
	// pointer word at 0, which leads to the fall-back boundary.
	void header(u32 boundary)
	{
		boot_test_io.phys[MINI_INFOHDR_PTR] = 0x13ffff00;
		boot_test_io.phys[0x13ffff00] = IPC1;
		boot_test_io.phys[0x13ffff04] = boundary;
	}
	// Returns the property as 32-bit cells and checks its length on the way. The default of six
	// cells is three pairs, where index 5 is the size of the MEM2 pair.
	std::vector<u32> mem_reg(size_t cells = 6)
	{
		u8 reg[256];
		int mem = dt_ops.finddevice("/memory");
		EXPECT_EQ(dt_ops.getprop(mem, "reg", reg, sizeof(reg)), (int)cells * 4);
		std::vector<u32> v;
		for (size_t i = 0; i < cells; i++)
			v.push_back(get_be32(reg + 4 * i));
		return v;
	}
	void tree(tree_builder t) { fdt_init(t.packed().data()); }
};

TEST_F(Fixups, CutsMem2AtTheBoundary)
{
	tree(console_tree());
	header(0x13c00000);
	platform_fixups();
	// The third pair keeps 0x13c00000 - 0x10000000 = 0x03c00000 bytes; the two pairs below the
	// boundary are unchanged.
	EXPECT_EQ(mem_reg(), (std::vector<u32>{0, 0x01698000, 0x01698000, 0x00168000, 0x10000000,
					       0x03c00000}));
	EXPECT_EQ(boot_test_console, "top of MEM2 @ 13C00000\n");
}

TEST_F(Fixups, WithoutTheFirmwareTheTop12MegabytesAreCut)
{
	tree(console_tree());
	platform_fixups();
	EXPECT_EQ(mem_reg()[5], 0x03400000u);
	EXPECT_EQ(boot_test_console, "mini: invalid hdr 00000000\ntop of MEM2 @ 13400000\n");
}

TEST_F(Fixups, ABoundaryAtTheEndOfMem2TrimsNothing)
{
	tree(console_tree());
	// The boundary equals the end of the MEM2 pair, not a point inside it, so no pair is cut and
	// neither a write nor a message follows.
	header(0x14000000);
	platform_fixups();
	EXPECT_EQ(mem_reg()[5], 0x04000000u);
	EXPECT_EQ(boot_test_console, "");
}

TEST_F(Fixups, AReservedFirmwareRangeIsLeftAsItIs)
{
	// The reservation runs from the boundary to exactly 0x14000000, the end of MEM2, so the whole
	// firmware range is covered.
	tree(console_tree().reserve(0x13400000, 0x00c00000));
	header(0x13400000);
	platform_fixups();
	EXPECT_EQ(mem_reg()[5], 0x04000000u);
	/* the fall-back range is checked the same way */
	SetUp();
	tree(console_tree().reserve(0x13000000, 0x01000000));
	platform_fixups();
	EXPECT_EQ(mem_reg()[5], 0x04000000u);
	EXPECT_EQ(boot_test_console, "mini: invalid hdr 00000000\n");
}

TEST_F(Fixups, AReservationThatDoesNotCoverTheRangeStillTrims)
{
	// This reservation ends at 0x13c00000 and leaves the top 4 MB of MEM2 uncovered, so a partial
	// cover must not prevent the cut.
	tree(console_tree().reserve(0x13400000, 0x00800000));
	header(0x13400000);
	platform_fixups();
	EXPECT_EQ(mem_reg()[5], 0x03400000u);
}

TEST_F(Fixups, Mem2NotAroundTheBoundaryIsLeftAlone)
{
	// The last pair ends at 0x13000000, below the boundary. It neither holds the boundary nor
	// starts behind it.
	tree(console_tree().cells("/memory", "reg",
				  {0, 0x01800000, 0x01800000, 0, 0x12000000, 0x01000000}));
	header(0x13c00000); /* above the range's end */
	platform_fixups();
	EXPECT_EQ(mem_reg()[5], 0x01000000u);
	EXPECT_EQ(boot_test_console, "");
}

TEST_F(Fixups, ThePairHoldingTheBoundaryIsCutWhateverTheNumberOfPairs)
{
	// A cut pair gets the size boundary - start, so the pair starting at 0 becomes 0x13c00000
	// long. In the last case the first pair ends right at the boundary and stays, the second
	// starts there and is emptied, and the third lies beyond MEM2 and stays.
	struct {
		const char *why;
		std::vector<u32> reg, want;
	} cases[] = {
	    {"MEM1 and MEM2",
	     {0, 0x01800000, 0x10000000, 0x04000000},
	     {0, 0x01800000, 0x10000000, 0x03c00000}},
	    {"MEM2 alone", {0x10000000, 0x04000000}, {0x10000000, 0x03c00000}},
	    {"one pair over both banks", {0, 0x14000000}, {0, 0x13c00000}},
	    {"MEM2 in two halves",
	     {0, 0x01800000, 0x10000000, 0x02000000, 0x12000000, 0x02000000},
	     {0, 0x01800000, 0x10000000, 0x02000000, 0x12000000, 0x01c00000}},
	    {"a pair of the firmware's own memory is emptied",
	     {0x10000000, 0x03c00000, 0x13c00000, 0x00400000, 0x20000000, 0x1000},
	     {0x10000000, 0x03c00000, 0x13c00000, 0x00000000, 0x20000000, 0x1000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		SetUp();
		tree(console_tree().cells("/memory", "reg", c.reg));
		header(0x13c00000);
		platform_fixups();
		EXPECT_EQ(mem_reg(c.reg.size()), c.want);
		EXPECT_EQ(boot_test_console, "top of MEM2 @ 13C00000\n");
	}
}

TEST_F(Fixups, ARegOfNoWholePairsIsLeftSilently)
{
	// Five cells are 20 bytes, which is not a multiple of 8. The trim returns before it looks for
	// the firmware's header, hence the empty access log.
	const std::vector<u32> reg = {0, 0x01800000, 0x10000000, 0x04000000, 0};
	tree(console_tree().cells("/memory", "reg", reg));
	header(0x13c00000);
	platform_fixups();
	EXPECT_EQ(mem_reg(reg.size()), reg);
	EXPECT_EQ(boot_test_console, "");
	EXPECT_TRUE(boot_test_io.log.empty());
}

TEST_F(Fixups, MorePairsThanTheTrimReadsAreLeftWithAMessage)
{
	std::vector<u32> reg;
	// 17 pairs take 136 bytes and the trim's buffer holds 128. The sixteenth pair starts at
	// 0x13c00000 and would be emptied if the trim went ahead, so an unchanged property shows that
	// it did not.
	for (u32 i = 0; i < MEMORY_REG_MAX_PAIRS + 1; i++) {
		reg.push_back(0x10000000 + i * 0x00400000);
		reg.push_back(0x00400000);
	}
	tree(console_tree().cells("/memory", "reg", reg));
	header(0x13c00000);
	platform_fixups();
	EXPECT_EQ(mem_reg(reg.size()), reg);
	EXPECT_EQ(boot_test_console, "memory node: 17 pairs are too many to trim MEM2\n");
}

// Sets up a loader tree, a built-in tree and a fake adapter, to see through which tree the console
// is found.
class Console : public ::testing::Test
{
protected:
	alignas(8) u8 ram[16384];
	alignas(64) u8 heap[32768];
	// The layout keeps addresses into these bytes, so they live as long as the fixture.
	bytes builtin = console_tree().str("/", "model", "built-in").packed();
	boot_fake_gecko a{0x0d006800};

	void SetUp() override
	{
		boot_test_reset();
		boot_test_layout.dtb_start = (uptr)builtin.data();
		boot_test_layout.dtb_end = (uptr)builtin.data() + builtin.size();
		simple_alloc_init(heap, sizeof(heap), 32, 64);
		// Starting from null makes a later value proof that platform_console_init chose the
		// console.
		console_ops.write = nullptr; /* the wrapper's console starts silent */
		a.received.clear();
		// Attached after the reset and on each SetUp, so a loop over several trees begins with a
		// working adapter every time.
		a.attach();
	}
	/* Adopts t from the loader (or, without one, the built-in tree). */
	void boot_with(tree_builder *t)
	{
		void *at = nullptr;
		if (t) {
			bytes b = t->packed();
			// The copy is not bounded, so a packed tree must fit into the 16384 bytes of ram.
			memcpy(ram, b.data(), b.size());
			at = ram;
		}
		// The range's start is 32 bits wide, so it names ram correctly only when the fixture lies
		// in the low 4 GB.
		const boot_ram_range ranges[] = {{(u32)(uptr)ram, sizeof(ram)}};
		fdt_init_from_loader(at, 0, 0, ranges, 1);
		platform_console_init();
	}
	tree_builder loader_without_exi()
	{
		return tree_builder().cells("/memory", "reg", {0, 0x01800000});
	}
};

TEST_F(Console, TheLoaderTreesExiNodeFindsTheGecko)
{
	tree_builder t = console_tree();
	boot_with(&t);
	EXPECT_EQ(console_ops.write, ug_console_write);
	EXPECT_EQ(ug_io_base, 0x0d006800u);
	// The adapter received no text: the message about the built-in tree belongs to the second
	// attempt, which isn't needed here.
	EXPECT_EQ(a.received, "");
}

TEST_F(Console, WithoutAGeckoInTheLoaderTreeTheBuiltInTreesExiNodeIsTried)
{
	tree_builder none = loader_without_exi();
	// This tree has an EXI node, but its address is one where no adapter answers. The next two
	// name addresses that can't be used at all.
	tree_builder elsewhere = console_tree().cells("/exi", "virtual-reg", {0x0d006900});
	tree_builder unusable = console_tree().cells("/exi", "virtual-reg", {0});
	tree_builder unmapped = console_tree().cells("/exi", "virtual-reg", {0x20000000});
	tree_builder *cases[] = {&none, &elsewhere, &unusable, &unmapped};
	for (tree_builder *t : cases) {
		SetUp();
		boot_with(t);
		EXPECT_EQ(console_ops.write, ug_console_write);
		EXPECT_EQ(ug_io_base, 0x0d006800u);
		// The message is printed after the console is switched, so it arrives at the adapter
		// itself, with its line end sent as CR LF.
		EXPECT_EQ(a.received, "USB Gecko found through the built-in device tree\r\n");
	}
}

TEST_F(Console, WithoutAnyGeckoTheWrapperStaysSilent)
{
	boot_test_io.write32 = nullptr; /* no adapter on the bus */
	tree_builder t = loader_without_exi();
	boot_with(&t);
	EXPECT_EQ(console_ops.write, nullptr);
	EXPECT_EQ(ug_io_base, 0u);

	/* the built-in tree is asked only once */
	SetUp();
	boot_test_io.write32 = nullptr;
	boot_with(nullptr);
	// With no loader tree the first probe already used the built-in one, so a second attempt would
	// repeat it. Trying again would give four identify commands instead of two.
	size_t identifies = 0;
	for (const boot_io_access &io : boot_test_io.log)
		identifies += io.kind == 'w' && io.val == UG_CMD_IDENTIFY;
	EXPECT_EQ(identifies, 2u); /* slots A and B */
	EXPECT_EQ(console_ops.write, nullptr);
}

TEST_F(Fixups, NoMemoryNodeStops)
{
	// The tree has a /chosen node but no /memory, so the lookup gives 0 and the wrapper stops
	// instead of guessing the memory layout.
	tree(tree_builder().str("/chosen", "bootargs", ""));
	EXPECT_THROW(platform_fixups(), boot_stopped);
	EXPECT_EQ(boot_test_console, "Can't find memory node\n");
}

} // namespace
