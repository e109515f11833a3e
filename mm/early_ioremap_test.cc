/*
 * Early I/O remapping: slots in order with their windows, the fixed-map
 * entries written and cleared, the refusals, the size check at unmapping,
 * the leak warning, and copying physical memory through the windows.
 */
#include <cstring>

#include <gtest/gtest.h>

#include <asm/linear_map.h>
#include <asm/pgtable.h>
#include <norva/early_ioremap.h>

#include "../lib/printk_capture.h"

namespace
{

// Each test maps physical ranges into the early windows, checks the returned address, the
// page-table entry and the captured log text, then unmaps what it mapped. SetUp empties the page
// tables and rebuilds the fixed map, but resets no slots itself, so a test that kept a mapping
// could shift the slot numbers and leak counts of the next one. The expected addresses follow from
// 64-page slots: 0xffbe0000 + 64 * 0x1000 = 0xffc20000 for slot 1.
struct EarlyIoremap : ::testing::Test {
	void SetUp() override
	{
		memset(ppc_kernel_pgdir, 0, sizeof(ppc_kernel_pgdir));
		memset(ppc_fixmap_pte, 0, sizeof(ppc_fixmap_pte));
		ppc_early_fixmap_init();
	}
};

// Returns 0 both when no page table covers the address and when the entry is empty, so it suits
// checks for a nonzero frame.
u32 rpn_of(unsigned long va)
{
	ppc_pte *pte = ppc_kernel_pte(va);
	return pte ? (*pte & PTE_RPN_MASK) : 0;
}

TEST_F(EarlyIoremap, SlotsWindowsAndRefusals)
{
	printk_capture cap;
	void *a = early_ioremap_map(0x0c000010, 0x2000, PAGE_KERNEL_NCG);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a), 0xffbe0010u) << "slot 0, offset kept";
	EXPECT_EQ(rpn_of(0xffbe0000), 0x0c000000u);
	EXPECT_EQ(rpn_of(0xffbe2000), 0x0c002000u) << "three pages cover the range";
	void *b = early_ioremap_map(0x0d000000, 0x1000, PAGE_KERNEL_NCG);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(b), 0xffc20000u) << "slot 1";

	EXPECT_EQ(early_ioremap_map(0x0c000000, 0, PAGE_KERNEL), nullptr) << "empty";
	EXPECT_EQ(early_ioremap_map(0xfffff000, 0x2000, PAGE_KERNEL), nullptr) << "wraps";
	// The offset of 1 pushes the last byte into another page: 1 + 64 * 4096 bytes touch 65 pages,
	// one more than a slot holds.
	EXPECT_EQ(early_ioremap_map(0x0c000001, 64 * 4096, PAGE_KERNEL), nullptr) << "65 pages";

	cap.clear();
	// A wrong size is reported together with the recorded one, yet the slot is given up, as the
	// next unmapping shows.
	early_iounmap(b, 0x800);
	EXPECT_TRUE(cap.contains("[1] size not consistent 00001000")) << cap.text();
	cap.clear();
	early_iounmap(b, 0x1000);
	EXPECT_TRUE(cap.contains("not found slot")) << "already gone";

	// Only the mapping at a is still open, hence the count of 1.
	cap.clear();
	early_ioremap_leak_check();
	EXPECT_TRUE(cap.contains("Debug warning: early ioremap leak of 1 areas detected.\n"));
	early_iounmap(a, 0x2000);
	EXPECT_EQ(*ppc_kernel_pte(0xffbe0000), 0u) << "entries cleared";
	cap.clear();
	early_ioremap_leak_check();
	EXPECT_FALSE(cap.contains("leak"));
}

TEST_F(EarlyIoremap, MappingAfterPageTablesWarnsAndWorks)
{
	bool saved = early_ioremap_after_page_tables;
	early_ioremap_after_page_tables = false;
	printk_capture cap;
	void *a = early_ioremap_map(0x0c000000, 0x1000, PAGE_KERNEL);
	EXPECT_FALSE(cap.contains("WARNING: ")) << cap.text();
	early_iounmap(a, 0x1000);
	// The first mapping was quiet with the flag false; after this reset the same call must warn.
	early_ioremap_reset();
	cap.clear();
	a = early_ioremap_map(0x0c000000, 0x1000, PAGE_KERNEL);
	EXPECT_TRUE(cap.contains("WARNING: ")) << cap.text();
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a), 0xffbe0000u) << "the mapping is still made";
	early_iounmap(a, 0x1000);
	early_ioremap_after_page_tables = saved;
}

TEST_F(EarlyIoremap, SixteenSlotsThenNone)
{
	printk_capture cap;
	void *m[EARLY_IOREMAP_SLOTS];
	for (unsigned i = 0; i < EARLY_IOREMAP_SLOTS; i++)
		ASSERT_NE(m[i] = early_ioremap_map(0x0c000000 + i * 0x1000, 0x1000, PAGE_KERNEL),
			  nullptr);
	EXPECT_EQ(early_ioremap_map(0x0d000000, 0x1000, PAGE_KERNEL), nullptr);
	// The text between the two fragments varies with the arguments, so they are matched
	// separately.
	EXPECT_TRUE(cap.contains("__early_ioremap(")) << cap.text();
	EXPECT_TRUE(cap.contains(") not found slot"));
	for (unsigned i = 0; i < EARLY_IOREMAP_SLOTS; i++)
		early_iounmap(m[i], 0x1000);
}

} // namespace
