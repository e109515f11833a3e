/* Kernel pages inserted into user areas, over the real page tables of a test address space. */
#include <norva/pfn_frames.h>

#include "area_test_fixture.h"

namespace
{

// Checks page insertion by its visible effects: the entry written, the page's reference count and
// the address space's file-page counter. Besides successful inserts, the tests provoke refusals
// and check what these must leave unchanged.
constexpr unsigned long BASE = 0x20000000;
constexpr u32 SHARED_RW = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;

using PageInsert = AddressSpace;

TEST_F(PageInsert, MapsAReferencedPageOnceIntoAMixedArea)
{
	vm_area_struct *a = add_area(BASE, 4, SHARED_RW);
	page *p = alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(vma_insert_kernel_page(a, BASE + PAGE_SIZE, p), 0);
	EXPECT_TRUE(a->flags & VM_MIXEDMAP);
	EXPECT_EQ(entry_at(BASE + PAGE_SIZE), (u32(page_to_pfn(p)) << PAGE_SHIFT) | a->page_prot);
	// One reference comes from the allocation, the other from the mapping.
	EXPECT_EQ(folio_ref_count(page_folio(p)), 2);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 1);

	struct {
		unsigned long addr;
		int result;
	} refused[] = {
	    {BASE + PAGE_SIZE, -EBUSY},      /* mapped already */
	    {BASE + 4 * PAGE_SIZE, -EFAULT}, /* past the area */
	    {BASE - PAGE_SIZE, -EFAULT},     /* before it */
	};
	for (auto &r : refused)
		EXPECT_EQ(vma_insert_kernel_page(a, r.addr, p), r.result) << std::hex << r.addr;
	EXPECT_EQ(folio_ref_count(page_folio(p)), 2) << "no reference taken by a refusal";
}

TEST_F(PageInsert, RefusesTypedPagesAndTheZeroPageWhereItCouldBeWritten)
{
	vm_area_struct *shared = add_area(BASE, 2, SHARED_RW);
	vm_area_struct *readonly = add_area(BASE + 0x100000, 2, VM_READ | VM_MAYREAD);
	page *p = alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	int saved = p->_mapcount;
	// The page type sits in the top byte of _mapcount, so this makes the page look like a slab
	// page. The saved value goes back before the page is freed.
	p->_mapcount = int(u32(PAGE_TYPE_SLAB) << 24);
	EXPECT_EQ(vma_insert_kernel_page(shared, BASE, p), -EINVAL);
	p->_mapcount = saved;
	EXPECT_EQ(entry_at(BASE), 0u);

	page *zero = pfn_to_page(zero_page_pfn);
	EXPECT_EQ(vma_insert_kernel_page(shared, BASE, zero), -EINVAL);
	// The area has neither VM_WRITE nor VM_MAYWRITE, so the shared zero page can never be written
	// through it.
	EXPECT_EQ(vma_insert_kernel_page(readonly, BASE + 0x100000, zero), 0);
	EXPECT_EQ(entry_at(BASE + 0x100000),
		  (u32(zero_page_pfn) << PAGE_SHIFT) | readonly->page_prot | _PAGE_SPECIAL);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0) << "the zero page is not counted";
	__free_pages(p, 0);
}

TEST_F(PageInsert, ARunStopsAtTheFirstTakenSlot)
{
	constexpr unsigned N = 20;
	vm_area_struct *a = add_area(BASE, N, SHARED_RW);
	page *pages[N];
	for (auto &p : pages) {
		p = alloc_page(GFP_KERNEL);
		ASSERT_NE(p, nullptr);
	}
	page *other = alloc_page(GFP_KERNEL);
	ASSERT_NE(other, nullptr);
	// Slot 12 lies in the second run of eight, so the failure comes after one full run and four
	// entries of the next.
	ASSERT_EQ(vma_insert_kernel_page(a, BASE + 12 * PAGE_SIZE, other), 0);
	int err = 0;
	EXPECT_EQ(vma_insert_page_run(a, BASE, pages, N, &err), 12) << "the 13th slot is taken";
	EXPECT_EQ(err, -EBUSY);
	for (unsigned i = 0; i < N; i++) {
		ppc_pte want = i < 12    ? (u32(page_to_pfn(pages[i])) << PAGE_SHIFT) | a->page_prot
			       : i == 12 ? (u32(page_to_pfn(other)) << PAGE_SHIFT) | a->page_prot
					 : 0;
		EXPECT_EQ(entry_at(BASE + i * PAGE_SIZE), want) << "slot " << i;
		// Pages from the taken slot onwards keep only their allocation reference.
		EXPECT_EQ(folio_ref_count(page_folio(pages[i])), i < 12 ? 2 : 1) << "page " << i;
	}
	// Twelve pages from the run plus the one placed beforehand.
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 13);
}

} // namespace
