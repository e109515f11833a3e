/*
 * Creating mappings on a fake address space: hints (none, raised to the
 * minimum address, taken when free), length checks, the top-down search
 * with its bottom-up fall-back, the map count limit, fixed replacement,
 * merging with the area before, and the requests refused before any
 * mapping (a descriptor that is not open, huge pages), and special
 * mappings served from their owner's page array.
 */
#include "area_test_fixture.h"

#include <asm/current.h>
#include <norva/err.h>
#include <norva/gfp.h>
#include <norva/sched.h>

/* The host C library has a call of the same name: the kernel's is renamed. */
extern "C" long k_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
				   unsigned long pgoff, unsigned long flags);

namespace
{

constexpr unsigned long PROT_RW = 0x3;
constexpr unsigned long PRIVATE_ANON = 0x02 | 0x20;
constexpr unsigned long FIXED = 0x10, FIXED_NOREPLACE = 0x100000;

struct Mapping : AddressSpace {
	unsigned long populate = 0;
	// The result is a signed long, so a refusal shows as a negative error. A 32-bit address of
	// 0x80000000 or more would look negative too, and the test above 2 GB therefore calls
	// mmap_create_mapping through its own lambda.
	long map(unsigned long addr, unsigned long len, unsigned long flags = PRIVATE_ANON)
	{
		return mmap_create_mapping(&mm, nullptr, addr, len, PROT_RW, flags, 0, 0,
					   &populate);
	}
};

TEST_F(Mapping, HintsAndLengths)
{
	// Without the top-down flag map_base is where the upward search begins, so the automatic
	// addresses below count up from 0x30000000.
	mm.map_base = 0x30000000;
	unsigned long saved_min = mmap_min_addr;
	mmap_min_addr = 65536;
	EXPECT_EQ(map(8192, 0x1000), 65536) << "a hint below the minimum is raised";
	// The minimum is a global that outlives the test, so it is put back before the next
	// expectation.
	mmap_min_addr = saved_min;
	EXPECT_EQ(map(1, 0x1000), 0x30000000) << "a hint of 1 is no hint: bottom-up from map_base";
	EXPECT_EQ(map(0x50000000, 0x1000), 0x50000000) << "a free hint is taken";
	// Both 0x50000000 and the first page at map_base were taken by the two calls before, so the
	// search ends one page further up.
	EXPECT_EQ(map(0x50000000, 0x1000), 0x30001000) << "a taken hint is not";
	EXPECT_EQ(map(0, 0), -EINVAL);
	// Rounded up to whole pages, 0xfffff001 becomes 0x100000000, which is 0 in 32 bits. It must
	// give -ENOMEM and not be mistaken for the zero length above, which gives -EINVAL.
	EXPECT_EQ(map(0, 0xfffff001), -ENOMEM) << "rounds up past the top";
}

TEST_F(Mapping, DescriptorRequestsRefusedBeforeMapping)
{
	write_unlock(); /* the call takes the map lock itself */
	const struct {
		const char *what;
		unsigned long flags, fd;
		long result;
	} cases[] = {
	    {"a descriptor that is not open", MAP_PRIVATE, 3, -EBADF},
	    {"huge pages, anonymous", PRIVATE_ANON | MAP_HUGETLB, ULONG_MAX, -EINVAL},
	    {"huge pages, not open: the descriptor first", MAP_PRIVATE | MAP_HUGETLB, 3, -EBADF},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mmap_by_descriptor(&mm, 0, 0x1000, PROT_RW, c.flags, c.fd, 0), c.result)
		    << c.what;
	// The count proves that the refusals came before any area was made, which the error codes
	// alone would not show.
	EXPECT_EQ(mm.area_count, 0);
}

TEST_F(Mapping, TopDownFallsBackToBottomUpAt0x41e80000)
{
	mm.flags |= MM_FLAG_TOP_DOWN;
	// With the top-down flag set, map_base is the ceiling of the search: two pages end at it and
	// start at 0x1fffe000.
	mm.map_base = 0x20000000;
	EXPECT_EQ(map(0, 0x2000), 0x20000000 - 0x2000) << "just below map_base";
	/* Fill everything below map_base (far more than the fake RAM: no reserve). */
	ASSERT_EQ(map(0x1000, 0x20000000 - 0x3000, PRIVATE_ANON | FIXED | MAP_NORESERVE), 0x1000);
	// The fill runs from 0x1000 to 0x1fffe000 and meets the first area, so no usable gap is left
	// under map_base. The fall-back then searches upwards from a base of its own, not from
	// map_base.
	EXPECT_EQ(map(0, 0x1000), 0x41e80000);
}

TEST_F(Mapping, TheMapCountLimitAllowsOneAtTheLimit)
{
	mm.map_base = 0x30000000;
	int saved = max_map_count;
	// A request is refused when the count is already above the limit, not when it equals it. The
	// third area is created with 2 present and passes; the fourth finds 3 and fails. An address
	// space can thus hold one area more than the limit.
	max_map_count = 2;
	/* Read-only areas with holes between them never merge. */
	for (unsigned long a : {0x30000000ul, 0x30002000ul})
		ASSERT_EQ(mmap_create_mapping(&mm, nullptr, a, 0x1000, 0x1, PRIVATE_ANON | FIXED, 0,
					      0, &populate),
			  long(a));
	EXPECT_EQ(mmap_create_mapping(&mm, nullptr, 0x30004000, 0x1000, 0x1, PRIVATE_ANON | FIXED,
				      0, 0, &populate),
		  0x30004000)
	    << "at the limit";
	EXPECT_EQ(mmap_create_mapping(&mm, nullptr, 0x30006000, 0x1000, 0x1, PRIVATE_ANON | FIXED,
				      0, 0, &populate),
		  -ENOMEM)
	    << "one more";
	max_map_count = saved;
}

TEST_F(Mapping, AddressesAbove2GbAreMappedAndTheUserLimitRefused)
{
	mm.map_base = 0x30000000;
	/* The results are unsigned: an address with the top bit set is no error. */
	auto at = [&](unsigned long addr, unsigned long len, unsigned long flags) {
		return mmap_create_mapping(&mm, nullptr, addr, len, PROT_RW, flags, 0, 0,
					   &populate);
	};
	// The lookup returns the first area that ends above the address, which may start beyond it.
	// For 0xafbfe000 it finds the area at 0xafbff000, and the start check turns that into false.
	auto area_at = [&](unsigned long addr) {
		vm_area_struct *a = mm_find_vma_at_or_after(&mm, addr);
		return a && a->start <= addr;
	};
	const unsigned long ENOMEM_VALUE = static_cast<unsigned long>(-ENOMEM);
	// The user limit itself is an allowed end: 0xafbff000 + 0x1000 is exactly 0xafc00000. The last
	// row ends at 0xafc01000 and is refused whole, with no part of it mapped below the limit. Row
	// order matters, since the areas made stay for the rows after.
	const struct {
		const char *what;
		unsigned long addr, len, flags, result;
	} cases[] = {
	    {"fixed at 2 GB", 0x80000000, 0x1000, PRIVATE_ANON | FIXED, 0x80000000},
	    {"a free hint above 2 GB", 0x90000000, 0x2000, PRIVATE_ANON, 0x90000000},
	    {"fixed up to the user limit", 0xafbff000, 0x1000, PRIVATE_ANON | FIXED, 0xafbff000},
	    {"fixed at the user limit", 0xafc00000, 0x1000, PRIVATE_ANON | FIXED, ENOMEM_VALUE},
	    {"fixed in kernel space", 0xc0000000, 0x1000, PRIVATE_ANON | FIXED, ENOMEM_VALUE},
	    {"fixed across the user limit", 0xafbfe000, 0x3000, PRIVATE_ANON | FIXED, ENOMEM_VALUE},
	};
	for (const auto &c : cases) {
		int areas = mm.area_count;
		EXPECT_EQ(at(c.addr, c.len, c.flags), c.result) << c.what;
		bool made = c.result == c.addr;
		EXPECT_EQ(area_at(c.addr), made) << c.what;
		// The areas made by this table do not touch one another, so none can merge and each
		// success adds exactly one.
		EXPECT_EQ(mm.area_count, areas + (made ? 1 : 0)) << c.what;
	}
	/* Automatic placement past 2 GB once everything below it is taken. */
	ASSERT_EQ(at(0x30000000, 0x50000000, PRIVATE_ANON | FIXED | MAP_NORESERVE), 0x30000000u);
	// The reservation ends at 0x80000000, where the first row of the table left a one-page area.
	// The next free address is therefore 0x80001000, and the new area runs to 0x80005000.
	EXPECT_EQ(at(0, 0x4000, PRIVATE_ANON), 0x80001000u)
	    << "the first gap above the reservation";
	EXPECT_TRUE(area_at(0x80004000 - 1));
	/* mremap moves an area up there and reports the address. */
	write_unlock();
	EXPECT_EQ(mremap_range(&mm, 0x80001000, 0x4000, 0x4000, MREMAP_MAYMOVE | MREMAP_FIXED,
			       0xa0000000),
		  0xa0000000u);
	write_lock();
	// The last of the four moved pages starts at 0xa0003000, so finding it shows that the whole
	// length arrived. The old start must be a hole again.
	EXPECT_TRUE(area_at(0xa0003000));
	EXPECT_FALSE(area_at(0x80001000));
}

TEST_F(Mapping, DroppableAnonymousMappings)
{
	mm.map_base = 0x30000000;
	const unsigned long DROPPABLE = MAP_DROPPABLE | MAP_ANONYMOUS;
	// Locking, growing down and huge pages each conflict with droppable memory, so every one is
	// tried alone on top of the otherwise valid flags.
	for (unsigned long bad : {MAP_LOCKED, MAP_GROWSDOWN, MAP_HUGETLB})
		EXPECT_EQ(map(0, 0x1000, DROPPABLE | bad), -EINVAL) << std::hex << bad;
	EXPECT_EQ(mm.area_count, 0);
	/* A locked default is dropped from the area and not counted. */
	mm.default_flags |= VM_LOCKED;
	// The address space asks for locking by default here, which an ordinary mapping would inherit.
	// The default is cleared right after the call so that the last request is judged on its type
	// alone.
	ASSERT_EQ(map(0x40000000, 0x2000, DROPPABLE | FIXED), 0x40000000);
	mm.default_flags &= ~VM_LOCKED;
	vm_area_struct *a = mm_find_vma_at_or_after(&mm, 0x40000000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->flags & (VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_NORESERVE),
		  VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_NORESERVE);
	EXPECT_EQ(a->flags & VM_LOCKED, 0u);
	EXPECT_EQ(mm.locked_pages, 0u);
	// 0x40000000 shifted right by 12 bits is 0x40000.
	EXPECT_EQ(a->pgoff, 0x40000u) << "anonymous: the page offset is the address's page";
	// MAP_SHARED and MAP_PRIVATE together form the value of MAP_SHARED_VALIDATE, a type of its own
	// and not a mix of the two.
	EXPECT_EQ(map(0, 0x1000, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS), -EINVAL)
	    << "shared with validation is no anonymous type";
}

TEST_F(Mapping, FixedReplacesAndNoReplaceRefuses)
{
	ASSERT_EQ(map(0x40000000, 0x4000, PRIVATE_ANON | FIXED), 0x40000000);
	EXPECT_EQ(mm.area_count, 1);
	EXPECT_EQ(map(0x40001000, 0x1000, PRIVATE_ANON | FIXED_NOREPLACE), -EEXIST);
	// Plain FIXED unmaps what it overlaps. The second of four pages becomes read-only, leaving
	// areas of one, one and two pages; the total stays at 4 because the page was replaced, not
	// added.
	EXPECT_EQ(mmap_create_mapping(&mm, nullptr, 0x40001000, 0x1000, 0x1, PRIVATE_ANON | FIXED,
				      0, 0, &populate),
		  0x40001000);
	EXPECT_EQ(mm.area_count, 3) << "the new read-only page splits the old area";
	EXPECT_EQ(mm.total_vm, 4u);
	// The two new pages have the same protection as the writable tail that ends at 0x40004000, so
	// the tail is extended and just the page total rises.
	ASSERT_EQ(map(0x40004000, 0x2000, PRIVATE_ANON | FIXED), 0x40004000);
	EXPECT_EQ(mm.area_count, 3) << "a continuation grows the area before";
	EXPECT_EQ(mm.total_vm, 6u);
}

TEST_F(Mapping, RemappingFilePagesRefusesWhatIsNoSharedFileRange)
{
	ASSERT_EQ(map(0x40000000, 0x4000), 0x40000000);
	mm_struct *saved = get_current()->mm;
	// The system call takes no address space argument and works on the current task's, so the fake
	// one is put in its place for the calls and swapped out afterwards.
	get_current()->mm = &mm;
	write_unlock(); /* the call takes the map lock itself */
	struct Case {
		unsigned long start, size, prot, pgoff;
	} cases[] = {
	    {0x40000000, 0x1000, 0x1, 0},  /* protection must be 0 */
	    {0x40000000, 0x1000, 0, 0},    /* a private mapping */
	    {0x50000000, 0x1000, 0, 0},    /* no area */
	    {0xfffff000, 0x2000, 0, 0},    /* the range wraps */
	    {0x40000000, 0x1000, 0, ~0ul}, /* the page offset wraps */
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.start);
		EXPECT_EQ(k_remap_file_pages(c.start, c.size, c.prot, c.pgoff, 0), -EINVAL);
	}
	// A zero count word means neither a reader nor a writer remains, so each refusal path released
	// what it took. The lock is then taken again before the areas are listed.
	EXPECT_EQ(mm.map_lock.count_word, 0u) << "no lock is left held";
	write_lock();
	get_current()->mm = saved;
	EXPECT_EQ(areas(), (std::vector<std::pair<u32, u32>>{{0x40000000, 0x40004000}}));
}

TEST_F(Mapping, TheAreaAboveAnAddressAndTheOneBeforeIt)
{
	vm_area_struct *low = add_area(0x30000000, 1, VM_READ | VM_MAYREAD);
	vm_area_struct *high = add_area(0x30004000, 2, VM_READ | VM_MAYREAD);
	// Ends are exclusive: 0x30000fff still belongs to the low area, while 0x30001000 lies past it
	// and yields the high one. Past the last area there is no next, but the one before is still
	// reported.
	struct {
		unsigned long addr;
		vm_area_struct *next, *prev;
	} cases[] = {
	    {0x1000, low, nullptr},  {0x30000fff, low, nullptr},  {0x30001000, high, low},
	    {0x30005fff, high, low}, {0x30006000, nullptr, high},
	};
	for (const auto &c : cases) {
		// Starting from a non-null value shows that the call itself stores null when nothing lies
		// before the address.
		vm_area_struct *prev = low;
		EXPECT_EQ(mm_find_vma_with_prev(&mm, c.addr, &prev), c.next) << std::hex << c.addr;
		EXPECT_EQ(prev, c.prev) << std::hex << c.addr;
	}
}

TEST_F(Mapping, AGrowsDownAreaKeepsItsGuardGapFreeOfNewMappings)
{
	mm.map_base = 0x30000000;
	/* A stack 16 pages above map_base: its guard gap covers the space below it. */
	add_area(0x30010000, 1, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_GROWSDOWN);
	EXPECT_EQ(map(0, 0x1000), 0x30011000) << "bottom-up skips past the stack";
	mm.flags |= MM_FLAG_TOP_DOWN;
	// The ceiling is now the stack's own end, so the search has to step over the stack and its gap
	// of 0x100000 bytes. The new page ends where the gap begins, at 0x2ff10000.
	mm.map_base = 0x30011000;
	EXPECT_EQ(map(0, 0x1000), 0x30010000 - 0x100000 - 0x1000) << "top-down stays below the gap";
}

unsigned special_closes;
void count_close(const special_mapping *, vm_area_struct *)
{
	special_closes++;
}

TEST_F(Mapping, ASpecialMappingServesItsPageArrayAndRefusesSplits)
{
	constexpr unsigned long at = 0x40000000;
	// The null entry ends the array. The area is one page longer than the two real pages, so that
	// a fault can run into that end.
	page *pages[3] = {alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO),
			  nullptr};
	special_mapping sm = {.name = "[test]", .pages = pages, .close = count_close};
	// The copy has equal contents but another address: an area is matched to its owner by the
	// descriptor's identity, not by what it holds.
	special_mapping other = sm;
	special_closes = 0;
	mm.default_flags = VM_LOCKED;
	vm_area_struct *a =
	    vma_install_special_mapping(&mm, at, 3 * PAGE_SIZE, VM_READ | VM_MAYREAD, &sm);
	ASSERT_FALSE(is_error_ptr(a));
	EXPECT_EQ(a->flags, VM_READ | VM_MAYREAD | VM_DONTEXPAND) << "never locked or expanded";
	EXPECT_EQ(mm.locked_pages, 0u);
	EXPECT_EQ(mm.total_vm, 3u);
	EXPECT_TRUE(area_is_special_mapping(a, &sm));
	EXPECT_FALSE(area_is_special_mapping(a, &other));
	EXPECT_STREQ(a->ops->name(a), "[test]");

	// Faults are resolved under the read lock and unmapping needs the write lock, so the lock is
	// downgraded here and taken back afterwards.
	write_to_read();
	EXPECT_EQ(mm_fault_resolve(a, at + PAGE_SIZE, PF_REQ_USER), 0u);
	EXPECT_EQ(pte_pfn(entry_at(at + PAGE_SIZE)), page_to_pfn(pages[1]));
	EXPECT_TRUE(mm_fault_resolve(a, at + 2 * PAGE_SIZE, PF_REQ_USER) & FAULT_RES_SIGBUS)
	    << "past the end of the array";
	read_to_write();

	// Removing the middle page would leave two pieces. The refusal must come before anything
	// changes, so the area keeps its full range and the close hook stays silent.
	EXPECT_EQ(mm_unmap_range(&mm, at + PAGE_SIZE, PAGE_SIZE, nullptr), -EINVAL)
	    << "a special mapping is never split";
	EXPECT_EQ(areas(), (std::vector<std::pair<u32, u32>>{{at, at + 3 * PAGE_SIZE}}));
	EXPECT_EQ(special_closes, 0u);
	EXPECT_EQ(mm_unmap_range(&mm, at, 3 * PAGE_SIZE, nullptr), 0);
	EXPECT_EQ(special_closes, 1u) << "the owner hears of the close";
	// Unmapping does not free the owner's pages; the test allocated them and releases them once
	// nothing maps them.
	for (page *p : {pages[0], pages[1]})
		__free_page(p);
}

} // namespace
