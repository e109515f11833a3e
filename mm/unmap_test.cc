/*
 * Fork copy, exit teardown and munmap on fake address spaces: private
 * pages write-protected on both sides, a page that may be pinned copied
 * at once, an idle anonymous root reused by a grandchild, a child's own
 * copy-on-write page kept apart from the parent's, every page and table
 * returned at teardown, and munmap's checks, splits and refusals.
 */
#include "area_test_fixture.h"
#include "swap_test_disk.h"

#include <norva/mm_helpers.h>

#include <asm/host_slab.h>
#include <norva/err.h>
#include <norva/mm_fault.h>
#include <norva/slab.h>
#include <norva/swap_area.h>

#include <cstring>

namespace
{

// Builds small address spaces, runs the kernel's copy, teardown, swap and unmap paths on them, and
// reads back page-table entries, map counts, slot counts and charges. Fork adds a child space to
// the fixture's parent and finds pages by walking the tables directly, so a check does not depend
// on the code under test. The parent's map lock is held for writing between steps: tests enter
// mm_dup_areas with it held and take it again afterwards, whether the copy succeeded or failed.
// Counters shared by the whole node are compared with a value saved at the start.
constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct Fork : AddressSpace {
	mm_struct child = {};

	// The child gets initialised fields but no areas; mm_dup_areas fills it. The base set-up runs
	// first because it prepares the parent.
	void SetUp() override
	{
		AddressSpace::SetUp();
		ASSERT_EQ(mm_fields_init(&child, get_current()), &child);
	}

	/* A write fault at addr of area, with the map lock held for reading meanwhile. */
	void touch(mm_struct *space, vm_area_struct *area, unsigned long addr,
		   u8 fill) NO_THREAD_SAFETY_ANALYSIS
	{
		// The parent is already locked for writing, so its lock is downgraded for the fault and
		// upgraded again; the child's lock is not held and is simply taken and dropped.
		bool parent = space == &mm;
		if (parent)
			write_to_read();
		else
			down_read(&space->map_lock);
		ASSERT_EQ(mm_fault_resolve(area, addr, PF_REQ_USER | PF_REQ_WRITE), 0u);
		if (parent)
			read_to_write();
		else
			up_read(&space->map_lock);
		// The fill goes through the kernel's address of the frame mapped after the fault, so it
		// ignores the entry's write protection. When the fault made a copy, the bytes land in the
		// copy and not in the shared page.
		memset(bytes(space, addr), fill, PAGE_SIZE);
	}

	// The directory entry holds the table's physical address, hence __va. With no table the result
	// is 0, which pte_none accepts, so callers can ask about addresses whose table was never made
	// or is already freed.
	static ppc_pte entry_in(mm_struct *space, unsigned long addr)
	{
		u32 dir = *mm_dir_entry(space, addr);
		return dir ? static_cast<ppc_pte *>(__va(dir))[pte_index(addr)] : 0;
	}
	// The address must be mapped by a present entry: an empty or swap entry would be read as if it
	// held a frame number.
	static u8 *bytes(mm_struct *space, unsigned long addr)
	{
		return static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(entry_in(space, addr)))));
	}
	static folio *folio_in(mm_struct *space, unsigned long addr)
	{
		return page_folio(pfn_to_page(pte_pfn(entry_in(space, addr))));
	}
};

TEST_F(Fork, PrivatePagesAreSharedWriteProtectedAndCopiedOnWrite)
{
	long anon_before = node_stat[NS_NR_ANON_PAGES];
	// Two of the three pages are touched; the third stays empty to show that the copy invents no
	// entry for it.
	vm_area_struct *a = add_area(BASE, 3, ANON_RW);
	touch(&mm, a, BASE, 0x11);
	touch(&mm, a, BASE + 0x1000, 0x22);
	folio *f0 = folio_in(&mm, BASE);
	// Saved before the copy, since the child's mapping should add exactly one reference to
	// whatever the folio already has.
	int refs = folio_ref_count(f0);
	// Without a writable entry to begin with, the write-protection checks below would prove
	// nothing.
	ASSERT_TRUE(entry_in(&mm, BASE) & _PAGE_RW);

	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	EXPECT_EQ(child.area_count, 1);
	vm_area_struct *ca = mm_find_vma_at_or_after(&child, BASE);
	ASSERT_NE(ca, nullptr);
	ASSERT_NE(ca, a);
	EXPECT_EQ(ca->mm, &child);
	for (unsigned long addr : {BASE, BASE + 0x1000}) {
		SCOPED_TRACE(addr);
		EXPECT_EQ(pte_pfn(entry_in(&child, addr)), pte_pfn(entry_in(&mm, addr)));
		EXPECT_FALSE(entry_in(&mm, addr) & _PAGE_RW) << "the parent's is write-protected";
		EXPECT_FALSE(entry_in(&child, addr) & _PAGE_RW) << "and so is the child's";
		EXPECT_FALSE(entry_in(&child, addr) & _PAGE_ACCESSED);
	}
	EXPECT_TRUE(pte_none(entry_in(&child, BASE + 0x2000)));
	EXPECT_EQ(folio_ref_count(f0), refs + 1);
	EXPECT_EQ(folio_mapcount(f0), 2);
	EXPECT_EQ(child.rss[MM_ANONPAGES], 2);
	// Pages the child allocates later hang on its own root, which is what keeps the parent's area
	// out of the reverse walk further down.
	EXPECT_NE(ca->anon_root, a->anon_root) << "the child has a root of its own";

	/* The child writes its first page: a copy, which the parent never sees. */
	touch(&child, ca, BASE, 0x99);
	EXPECT_NE(pte_pfn(entry_in(&child, BASE)), pte_pfn(entry_in(&mm, BASE)));
	EXPECT_EQ(bytes(&mm, BASE)[100], 0x11);
	folio *copy = folio_in(&child, BASE);
	EXPECT_EQ(folio_anon_root(copy), ca->anon_root);
	struct visits {
		std::vector<vm_area_struct *> areas;
	} seen;
	rmap_walk_request walk = {};
	walk.cookie = &seen;
	// The visitor captures nothing, so the list of areas reaches it through cookie, which arrives
	// as arg.
	walk.per_area = [](folio *, vm_area_struct *area, unsigned long, void *arg) {
		static_cast<visits *>(arg)->areas.push_back(area);
		return true;
	};
	rmap_walk_folio(copy, &walk);
	EXPECT_EQ(seen.areas, std::vector<vm_area_struct *>{ca})
	    << "the parent's area is not visited for the child's page";

	mm_teardown_areas(&child);
	EXPECT_EQ(child.page_table_bytes, 0);
	// The second page was never written by the child, so it was still shared: its map count goes
	// from 2 back to 1.
	EXPECT_EQ(folio_mapcount(folio_in(&mm, BASE + 0x1000)), 1);
	// The parent's lock is released around its own teardown and taken back before the counts are
	// read.
	write_unlock();
	mm_teardown_areas(&mm);
	write_lock();
	EXPECT_EQ(mm.page_table_bytes, 0);
	EXPECT_EQ(mm.area_count, 0);
	EXPECT_EQ(node_stat[NS_NR_ANON_PAGES], anon_before) << "every anonymous page is gone";
}

TEST_F(Fork, ASwapEntryIsSharedUnmarkedAndItsSlotFreedByTheLastTeardown)
{
	swap_area *sa = swap_test_area_make(64);
	ASSERT_NE(sa, nullptr);
	swap_area_enable(sa, -1);
	u32 total, free_before;
	// The baseline is read after the area is enabled and before a slot is taken, so the final
	// comparison covers just this slot.
	swap_fill_sysinfo(&total, &free_before);
	/* A slot whose page went out: one reference, no folio cached. */
	folio *f = page_folio(alloc_page(GFP_KERNEL));
	folio_set_flag(f, PG_swapbacked);
	ASSERT_EQ(slot_alloc_folio(f), 0);
	u32 entry = folio_swap_entry(f);
	// This reference stands for the page-table entry written by hand below. It is taken before the
	// folio leaves the swap cache, so the slot stays in use when the cache lets go.
	ASSERT_EQ(slot_share_folio(f, nullptr), 0);
	swap_cache_remove(f);
	folio_put(f);

	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	// Touching the neighbouring page makes the page table exist, so the entry for BASE can be
	// stored straight into it.
	touch(&mm, a, BASE + 0x1000, 0x22);
	ppc_pte *table = static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, BASE)));
	table[pte_index(BASE)] =
	    pte_make_swp(swap_entry_type(entry), swap_entry_offset(entry)) | PTE_SWP_EXCLUSIVE;
	// No reclaim ran to count the hand-written entry, so the counter is set to match what teardown
	// will find.
	mm.rss[MM_SWAPENTS] = 1;

	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	ppc_pte shared = pte_make_swp(swap_entry_type(entry), swap_entry_offset(entry));
	// The hash bit only records that a translation was loaded, so it is masked out before entries
	// are compared.
	EXPECT_EQ(entry_in(&mm, BASE) & ~u32(_PAGE_HASHPTE), shared)
	    << "the mark leaves the parent";
	EXPECT_EQ(entry_in(&child, BASE) & ~u32(_PAGE_HASHPTE), shared);
	// The slot has one reference for each entry naming it: 1 before the copy, 2 after it, 1 once
	// the child is gone and 0 after the parent's teardown.
	EXPECT_EQ(slot_count_of(entry), 2u);
	EXPECT_EQ(child.rss[MM_SWAPENTS], 1);

	mm_teardown_areas(&child);
	EXPECT_EQ(slot_count_of(entry), 1u);
	write_unlock();
	mm_teardown_areas(&mm);
	write_lock();
	EXPECT_EQ(slot_count_of(entry), 0u);
	u32 free_after;
	swap_fill_sysinfo(&total, &free_after);
	EXPECT_EQ(free_after, free_before) << "the slot is free again";

	// The area is disabled before its cluster array is freed, and the pointers are cleared before
	// the area itself is released.
	swap_area_disable(sa);
	cluster_array_free(sa->clusters, sa->max);
	kfree(sa->cluster_hint);
	sa->clusters = nullptr;
	sa->cluster_hint = nullptr;
	area_release_type(sa);
}

TEST_F(Fork, ReclaimUnmapLeavesAnExclusiveSwapEntryThatForkShares)
{
	swap_area *sa = swap_test_area_make(64);
	ASSERT_NE(sa, nullptr);
	swap_area_enable(sa, -1);

	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	touch(&mm, a, BASE, 0x33);
	folio *f = folio_in(&mm, BASE);
	// Unmapping drops the mapping's reference; this one keeps the folio valid for the flag check
	// and the folio_put at the end.
	folio_get(f); /* reclaim's own reference */
	// The slot must be assigned before the unmap, because the unmap replaces the present entry
	// with one that names this slot.
	ASSERT_EQ(slot_alloc_folio(f), 0);
	u32 entry = folio_swap_entry(f);
	folio_unmap_all(f, 0);
	EXPECT_EQ(folio_mapcount(f), 0);
	ppc_pte swapped = pte_make_swp(swap_entry_type(entry), swap_entry_offset(entry));
	// One space mapped the page, so its swap entry carries the exclusive mark; the copy below has
	// to remove it, as two spaces then name the slot.
	EXPECT_EQ(entry_in(&mm, BASE) & ~u32(_PAGE_HASHPTE), swapped | PTE_SWP_EXCLUSIVE);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 1);
	EXPECT_EQ(slot_count_of(entry), 1u);

	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	EXPECT_EQ(entry_in(&mm, BASE) & ~u32(_PAGE_HASHPTE), swapped);
	EXPECT_EQ(entry_in(&child, BASE) & ~u32(_PAGE_HASHPTE), swapped);
	EXPECT_EQ(slot_count_of(entry), 2u);
	mm_teardown_areas(&child);
	write_unlock();
	mm_teardown_areas(&mm);
	write_lock();
	EXPECT_EQ(slot_count_of(entry), 0u);
	/* The last reference went with the folio unmapped: the cache let the slot go too. */
	EXPECT_FALSE(folio_test_flag(f, PG_swapcache));
	folio_put(f);

	swap_area_disable(sa);
	cluster_array_free(sa->clusters, sa->max);
	kfree(sa->cluster_hint);
	sa->clusters = nullptr;
	sa->cluster_hint = nullptr;
	area_release_type(sa);
}

TEST_F(Fork, APageIsMadeCoherentWhenMappedAndAgainAfterACopyIntoIt)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	touch(&mm, a, BASE, 0x11);
	touch(&mm, a, BASE + PAGE_SIZE, 0x22);
	folio *f = folio_in(&mm, BASE);
	EXPECT_TRUE(folio_test_flag(f, PG_arch_1)) << "mapping it made it coherent";
	page *p = pfn_to_page(pte_pfn(entry_in(&mm, BASE)));
	// Copies the second page over the first through kernel addresses; the user entry is not
	// touched, only the folio's flag changes.
	ppc_page_copy_user(bytes(&mm, BASE), bytes(&mm, BASE + PAGE_SIZE), BASE, p);
	EXPECT_FALSE(folio_test_flag(f, PG_arch_1)) << "new bytes: no longer coherent";
	u32 dir = *mm_dir_entry(&mm, BASE);
	ppc_pte *ptep = static_cast<ppc_pte *>(__va(dir)) + pte_index(BASE);
	// The same entry value is installed again, so the cleared flag alone is what calls for the
	// coherency work.
	ppc_set_ptes(&mm, BASE, ptep, *ptep, 1);
	EXPECT_TRUE(folio_test_flag(f, PG_arch_1)) << "mapped again, made coherent again";
}

TEST_F(Fork, AFailedCopyLeavesAnEmptyMarkedChildAndTheParentWhole)
{
	std::vector<vm_area_struct *> parent_areas;
	for (unsigned i = 0; i < 3; i++) {
		// VM_ACCOUNT makes the copy charge each area: three areas of two pages give the 6 pages
		// expected on success.
		vm_area_struct *a = add_area(BASE + i * 0x10000, 2, ANON_RW | VM_ACCOUNT);
		touch(&mm, a, a->start, u8(i));
		parent_areas.push_back(a);
	}
	long anon = node_stat[NS_NR_ANON_PAGES];
	s64 committed = vm_committed_pages();
	int failures = 0;
	// Each round lets skip allocations succeed and fails the next, so the failure point moves one
	// step further through the copy. The loop ends at the first round in which the copy finishes
	// before reaching it.
	for (size_t skip = 0;; skip++) {
		SCOPED_TRACE(skip);
		// Every round needs a new space, since a failed copy leaves marks in the flags.
		mm_struct fresh = {};
		ASSERT_EQ(mm_fields_init(&fresh, get_current()), &fresh);
		host_slab_fail_after(skip, 1);
		int err = mm_dup_areas(&fresh, &mm);
		// Failure injection is switched off right after the copy, so the allocations of the checks
		// and of the next set-up are unaffected.
		host_slab_fail_after(0, 0);
		write_lock();
		if (!err) {
			EXPECT_EQ(fresh.area_count, 3);
			EXPECT_EQ(vm_committed_pages(), committed + 6) << "the copy is charged";
			mm_teardown_areas(&fresh);
			EXPECT_EQ(vm_committed_pages(), committed) << "and its teardown returns it";
			break;
		}
		failures++;
		EXPECT_EQ(err, -ENOMEM);
		EXPECT_EQ(vm_committed_pages(), committed) << "a failed copy keeps no charge";
		EXPECT_EQ(fresh.area_count, 0);
		EXPECT_TRUE(mtree_empty(&fresh.area_tree));
		EXPECT_EQ(fresh.page_table_bytes, 0);
		/* The first allocation is the tree's copy: it fails before any area is copied. */
		if (skip)
			EXPECT_EQ(fresh.flags & (MM_FLAG_UNSTABLE | MM_FLAG_OOM_SKIP),
				  MM_FLAG_UNSTABLE | MM_FLAG_OOM_SKIP);
		for (vm_area_struct *a : parent_areas) {
			EXPECT_EQ(mm_find_vma_at_or_after(&mm, a->start), a);
			// A count of 1 shows that the failed copy gave back every share it had taken of the
			// parent's pages.
			EXPECT_EQ(folio_mapcount(folio_in(&mm, a->start)), 1);
		}
		// Bounds the loop should the copy go on failing however many allocations succeed.
		ASSERT_LT(skip, 100u);
	}
	EXPECT_GT(failures, 3) << "every step of the copy can fail";
	EXPECT_EQ(node_stat[NS_NR_ANON_PAGES], anon);
	EXPECT_EQ(mm.area_count, 3);
}

TEST_F(Fork, ACopyCarriesTheCountsAndItsLastUserFreesIt)
{
	long anon_before = node_stat[NS_NR_ANON_PAGES];
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	touch(&mm, a, BASE, 0x33);
	mm.brk = mm.heap_start = BASE + 0x10000;
	mm.vdso_base = 0x7fe04000;
	// Sets flags that are to be inherited next to ones that are not; of the low bits 0x7, the copy
	// is expected to keep 0x4.
	mm.flags = MM_FLAG_DENY_WX | MM_FLAG_HAS_PINNED | MM_FLAG_OOM_SKIP | MM_FLAG_TOP_DOWN | 0x7;
	write_unlock(); /* the copy takes the parent's map lock itself */
	/* The parent is the creator's space: the copy inherits its flags. */
	mm_struct *saved_mm = get_current()->mm;
	get_current()->mm = &mm;
	mm_struct *copy = mm_fork_copy(&mm);
	get_current()->mm = saved_mm;
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(mm.map_lock.count_word, 0u) << "the parent's lock is released";
	EXPECT_EQ(copy->area_count, 1);
	EXPECT_EQ(copy->total_vm, mm.total_vm);
	EXPECT_EQ(copy->data_pages, mm.data_pages);
	EXPECT_EQ(copy->brk, BASE + 0x10000);
	EXPECT_EQ(copy->vdso_base, 0x7fe04000u) << "the child's signal returns use the same vDSO";
	EXPECT_EQ(copy->flags, MM_FLAG_DENY_WX | MM_FLAG_TOP_DOWN | 0x4)
	    << "neither pins, the killer's marks nor the low bits are inherited";
	EXPECT_EQ(bytes(copy, BASE)[0], 0x33);
	folio *f = folio_in(&mm, BASE);
	EXPECT_EQ(folio_mapcount(f), 2);

	// The copy starts with one user, so this makes two: the first put leaves one, and the second
	// reaches zero and runs the teardown.
	copy->users++; /* a thread sharing the copy */
	mm_users_put(copy);
	EXPECT_EQ(folio_mapcount(f), 2) << "a user remains";
	mm_users_put(copy);
	EXPECT_EQ(folio_mapcount(f), 1) << "the last user tore the copy down";
	write_lock();
	// The one page still counted is the parent's own, which the copy shared without allocating
	// another.
	EXPECT_EQ(node_stat[NS_NR_ANON_PAGES], anon_before + 1);
}

TEST_F(Fork, TheParentsLoadedEntriesAreWriteProtectedAndFlushed)
{
	/* Two areas with a directory entry apart, both loaded into the hash table. */
	const unsigned long far = BASE + 0x01000000;
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	vm_area_struct *b = add_area(far, 1, ANON_RW);
	touch(&mm, a, BASE + 0x1000, 0x11);
	touch(&mm, b, far, 0x22);
	for (unsigned long addr : {BASE + 0x1000, far}) {
		ppc_pte *ptep =
		    static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, addr))) + pte_index(addr);
		*ptep |= _PAGE_HASHPTE;
	}
	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	for (unsigned long addr : {BASE + 0x1000, far}) {
		EXPECT_FALSE(entry_in(&mm, addr) & _PAGE_RW) << std::hex << addr;
		EXPECT_FALSE(entry_in(&mm, addr) & _PAGE_HASHPTE)
		    << "no stale writable translation is left " << std::hex << addr;
		EXPECT_EQ(pte_pfn(entry_in(&child, addr)), pte_pfn(entry_in(&mm, addr)));
	}
}

TEST_F(Fork, APageThatMayBePinnedIsCopiedAtOnce)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	touch(&mm, a, BASE, 0x5a);
	touch(&mm, a, BASE + 0x1000, 0x6b);
	folio *pinned = folio_in(&mm, BASE);
	// A pin shows up as a large bias in the reference count. The copy also looks at the space's
	// MM_FLAG_HAS_PINNED, so both are set.
	folio_ref_add(pinned, int(FOLIO_PIN_BIAS));
	mm.flags |= MM_FLAG_HAS_PINNED;
	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	EXPECT_NE(pte_pfn(entry_in(&child, BASE)), pte_pfn(entry_in(&mm, BASE)));
	// The last byte is checked to show that the copy reaches the end of the page.
	EXPECT_EQ(bytes(&child, BASE)[4095], 0x5a) << "the copy has the contents";
	EXPECT_TRUE(entry_in(&mm, BASE) & _PAGE_RW) << "the parent keeps writing its page";
	EXPECT_TRUE(entry_in(&child, BASE) & _PAGE_RW);
	EXPECT_EQ(folio_mapcount(pinned), 1);
	EXPECT_EQ(pte_pfn(entry_in(&child, BASE + 0x1000)), pte_pfn(entry_in(&mm, BASE + 0x1000)))
	    << "an unpinned page is shared";
	EXPECT_EQ(child.rss[MM_ANONPAGES], 2);
	// The bias is taken off again so that the folio's count can reach zero when its mapping goes.
	folio_ref_add(pinned, -int(FOLIO_PIN_BIAS));
}

TEST_F(Fork, DontCopyWipeOnForkAndLockedAreas)
{
	vm_area_struct *gone = add_area(BASE, 1, ANON_RW | VM_DONTCOPY);
	vm_area_struct *wiped = add_area(BASE + 0x10000, 1, ANON_RW | VM_WIPEONFORK);
	add_area(BASE + 0x20000, 1, ANON_RW | VM_LOCKED);
	touch(&mm, gone, BASE, 1);
	touch(&mm, wiped, BASE + 0x10000, 2);
	// Starts at the parent's three pages; leaving out the one-page VM_DONTCOPY area must bring it
	// to 2.
	child.total_vm = 3; /* the fork code copies the parent's counts */
	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	EXPECT_EQ(child.area_count, 2);
	EXPECT_EQ(child.total_vm, 2u) << "the area left out does not count";
	// An intersection lookup is needed here: mm_find_vma_at_or_after would return the next area
	// instead of nothing.
	EXPECT_EQ(mm_find_vma_intersecting(&child, BASE, BASE + 0x1000), nullptr);
	vm_area_struct *w = mm_find_vma_at_or_after(&child, BASE + 0x10000);
	EXPECT_EQ(w->anon_root, nullptr);
	EXPECT_TRUE(pte_none(entry_in(&child, BASE + 0x10000))) << "it reads as fresh zeroes";
	vm_area_struct *l = mm_find_vma_at_or_after(&child, BASE + 0x20000);
	EXPECT_FALSE(l->flags & VM_LOCKED) << "locks are not inherited";
}

TEST_F(Fork, AGrandchildReusesAnIdleRootWithOneChild)
{
	vm_area_struct *p = add_area(BASE, 1, ANON_RW);
	ASSERT_EQ(anon_root_prepare(p), 0);
	// The chain is p, then c, then d, each with a root below the previous one. These clones are
	// never put into a space's tree, so the test unlinks and frees them itself.
	vm_area_struct *c = area_clone(p);
	ASSERT_EQ(anon_root_fork(c, p), 0);
	anon_vma *of_child = c->anon_root;
	ASSERT_NE(of_child, p->anon_root);
	vm_area_struct *d = area_clone(c);
	ASSERT_EQ(anon_root_fork(d, c), 0);
	ASSERT_NE(d->anon_root, of_child);
	/* The child's area goes: its root keeps one child and no area. */
	anon_root_unlink_area(c);
	area_free(c);
	vm_area_struct *e = area_clone(d);
	ASSERT_EQ(anon_root_fork(e, d), 0);
	// The idle root qualifies because it has no area and d's root as its single child. Once e is
	// attached its area count is 1, so the later fork from d must make a new root.
	EXPECT_EQ(e->anon_root, of_child);
	EXPECT_EQ(of_child->area_count, 1);
	/* A root with an area is never taken over. */
	vm_area_struct *f = area_clone(d);
	ASSERT_EQ(anon_root_fork(f, d), 0);
	EXPECT_NE(f->anon_root, of_child);
	EXPECT_NE(f->anon_root, d->anon_root);
	for (vm_area_struct *x : {d, e, f}) {
		anon_root_unlink_area(x);
		area_free(x);
	}
}

using Unmap = Fork;
using P = std::pair<u32, u32>;

TEST_F(Unmap, ArgumentChecksAndEmptyRanges)
{
	// Lengths are rounded up to whole pages before use: 0xfffff001 would become 0x100000000, which
	// does not fit in 32 bits. The last user page ends exactly at 0xafc00000, so a range may touch
	// the limit but not cross it.
	struct {
		unsigned long start, len;
		int want;
		const char *why;
	} cases[] = {
	    {0xafbff000, 0x1000, 0, "the last user page"},
	    {0xafc00000, 0x1000, -EINVAL, "at the user limit"},
	    {0xafbff000, 0x2000, -EINVAL, "past the user limit"},
	    {BASE, 0, -EINVAL, "length 0"},
	    {BASE + 1, 0x1000, -EINVAL, "not page aligned"},
	    {0x1000, 0xfffff001, -EINVAL, "rounding past the top"},
	    {BASE + 0x100000, 0x5000, 0, "no area there"},
	};
	add_area(BASE, 2, ANON_RW);
	for (auto &c : cases) {
		EXPECT_EQ(mm_unmap_range(&mm, c.start, c.len, nullptr), c.want) << c.why;
		// Checked after every case, so neither a refusal nor an empty range may disturb the
		// existing area.
		EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x2000)})) << c.why;
	}
}

TEST_F(Unmap, TheMiddleOfAnAreaLeavesTwoOrIsRefusedAtTheLimit)
{
	vm_area_struct *a = add_area(BASE, 4, ANON_RW);
	for (unsigned i = 0; i < 4; i++)
		touch(&mm, a, BASE + i * 0x1000, u8(i + 1));
	mm.total_vm = 4;
	int saved = max_map_count;
	// Cutting out the middle turns one area into two, which exceeds a limit of 1. The refusal has
	// to come before anything is zapped, hence the check that all four pages remain.
	max_map_count = 1;
	EXPECT_EQ(mm_unmap_range(&mm, BASE + 0x1000, 0x2000, nullptr), -ENOMEM);
	max_map_count = saved;
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x4000)}));
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 4);

	// The length 0x1800 is rounded up to 0x2000, so pages 1 and 2 go, and pages 0 and 3 become
	// separate areas.
	ASSERT_EQ(mm_unmap_range(&mm, BASE + 0x1000, 0x1800, nullptr), 0);
	EXPECT_EQ(areas(),
		  (std::vector<P>{P(BASE, BASE + 0x1000), P(BASE + 0x3000, BASE + 0x4000)}));
	EXPECT_EQ(mm.area_count, 2);
	EXPECT_EQ(mm.total_vm, 2u);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 2);
	EXPECT_TRUE(pte_none(entry_in(&mm, BASE + 0x1000)));
	EXPECT_TRUE(pte_none(entry_in(&mm, BASE + 0x2000)));
	EXPECT_EQ(bytes(&mm, BASE + 0x3000)[0], 4);
	// Both remaining pages lie within the same 4 MB, so their shared table cannot be freed yet.
	EXPECT_EQ(mm.page_table_bytes, 4096) << "the table is still in use";

	// The range spans both areas and the hole between them, which must not stop the walk.
	ASSERT_EQ(mm_unmap_range(&mm, BASE, 0x4000, nullptr), 0);
	EXPECT_TRUE(areas().empty());
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);
	EXPECT_EQ(mm.page_table_bytes, 0) << "the last area's table is freed";
}

TEST_F(Unmap, TheReaperEmptiesAWholeAreaAndLeavesItInPlace)
{
	vm_area_struct *a = add_area(BASE, 3, ANON_RW);
	// This area begins where the first one ends and shares its page table, so a zap running past
	// the end would clear its page.
	vm_area_struct *b = add_area(BASE + 0x3000, 1, ANON_RW);
	for (unsigned long at : {BASE, BASE + 0x2000, BASE + 0x3000})
		touch(&mm, at < BASE + 0x3000 ? a : b, at, 7);
	ASSERT_EQ(mm.rss[MM_ANONPAGES], 3);
	zap_area_for_reaper(a);
	EXPECT_TRUE(pte_none(entry_in(&mm, BASE)));
	EXPECT_TRUE(pte_none(entry_in(&mm, BASE + 0x2000)));
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1) << "only the next area's page is left";
	EXPECT_EQ(bytes(&mm, BASE + 0x3000)[0], 7);
	// Only pages are taken away: the areas keep their bounds, unlike after mm_unmap_range.
	EXPECT_EQ(areas(),
		  (std::vector<P>{P(BASE, BASE + 0x3000), P(BASE + 0x3000, BASE + 0x4000)}));
}

} // namespace
