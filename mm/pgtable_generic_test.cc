/*
 * The page-table primitives on a fake address space: mapping an empty or
 * corrupt directory entry, and the rate limit of bad-map reports.
 */
#include "area_test_fixture.h"

#include <norva/preempt.h>

#include "../lib/printk_capture.h"

namespace
{

using PageTables = AddressSpace;

TEST_F(PageTables, EmptyAndCorruptDirectoryEntries)
{
	const unsigned long addr = 0x10000000;
	u32 *dir = mm_dir_entry(&mm, addr);
	int count = preempt_count();
	EXPECT_EQ(pte_page_map(dir, addr, nullptr), nullptr);
	EXPECT_EQ(preempt_count(), count) << "preemption as it was";

	*dir = 0x00345001; /* a frame with a low bit set */
	printk_capture cap;
	EXPECT_EQ(pte_page_map(dir, addr, nullptr), nullptr);
	EXPECT_NE(cap.text().find("mm/pgtable-generic:56: bad pgd 00345001."), std::string::npos)
	    << cap.text();
	EXPECT_EQ(*dir, 0u) << "the corrupt entry is cleared";
	EXPECT_EQ(preempt_count(), count);

	ASSERT_EQ(pte_table_alloc(&mm, dir), 0);
	ppc_pte *ptep = pte_page_map(dir, addr + 0x5000, nullptr);
	ASSERT_NE(ptep, nullptr);
	EXPECT_EQ(preempt_count(), count + 1) << "a mapped table holds preemption off";
	EXPECT_EQ(ptep, static_cast<ppc_pte *>(__va(*dir)) + 5);
	pte_page_unmap(ptep);
	EXPECT_EQ(preempt_count(), count);
}

TEST_F(PageTables, TheSixtyFirstBadMapReportInAMinuteIsOnlyCounted)
{
	vm_area_struct *a = add_area(0x10000000, 1, VM_READ | VM_MAYREAD);
	ppc_pte special = 0x00777000 | _PAGE_PRESENT | _PAGE_SPECIAL;
	printk_capture cap;
	unsigned long reports = pte_bad_reports;
	unsigned long suppressed = pte_bad_suppressed;
	/* Fill whatever is left of the present window, then one more. */
	for (unsigned i = 0; i < 61; i++)
		(void)vma_pte_to_normal_page(a, 0x10000000, special);
	EXPECT_GE(pte_bad_suppressed, suppressed + 1);
	EXPECT_LE(pte_bad_reports - reports, 60u);
}

} // namespace
