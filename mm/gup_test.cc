/*
 * Pinning on a fake address space: a pin adds 1024 references to a small
 * folio and its release takes them back, the slow path faults missing
 * pages in first, refusals leave nothing pinned, and the pre-fault
 * helper reports the bytes from the first page it could not touch.
 */
#include "area_test_fixture.h"

#include <norva/lru.h>

#include <asm/current.h>
#include <asm/host_user_memory.h>
#include <norva/gup.h>
#include <norva/string.h>
#include <norva/mm_fault.h>
#include <norva/sched.h>

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

using Pinning = CurrentSpace;

// The fixture hands over the map lock held for writing, so the body unlocks before it pins and
// locks again at the end to give the lock back as it came.
TEST_F(Pinning, APinAdds1024AndUnpinningTakesThemBack)
{
	vm_area_struct *a = add_area(BASE, 4, ANON_RW);
	for (unsigned i = 0; i < 2; i++)
		write_fault(a, BASE + i * PAGE_SIZE);
	write_unlock();
	/* The LRU add batch holds a reference to a new folio until it drains. */
	lru_drain_local_batches();
	page *pages[4] = {};
	int before[2];
	// Only the first two pages have a baseline: the entries of the other two are still empty and
	// name no page yet.
	for (unsigned i = 0; i < 2; i++)
		before[i] =
		    folio_ref_count(page_folio(pfn_to_page(pte_pfn(entry_at(BASE + i * 4096)))));
	long pinned0 = node_stat[NS_NR_FOLL_PIN_ACQUIRED];
	ASSERT_EQ(gup_fast_pin_pages(BASE, 4, GUP_WRITE, pages), 4)
	    << "two mapped, two faulted in by the slow path";
	for (unsigned i = 0; i < 2; i++)
		EXPECT_EQ(folio_ref_count(page_folio(pages[i])), before[i] + 1024);
	// Pages 2 and 3 are new folios from the slow path, so the batch has to drain again; otherwise
	// the count would be one above 1 + 1024 = 1025.
	lru_drain_local_batches();
	EXPECT_EQ(folio_ref_count(page_folio(pages[3])), 1 + 1024) << "the mapping's and the pin";
	// The counter moves by one for each pinned page, not by the 1024 references a pin adds.
	EXPECT_EQ(node_stat[NS_NR_FOLL_PIN_ACQUIRED], pinned0 + 4);
	EXPECT_TRUE(mm.flags & MM_FLAG_HAS_PINNED);
	gup_unpin_pages(pages, 4);
	for (unsigned i = 0; i < 2; i++)
		EXPECT_EQ(folio_ref_count(page_folio(pages[i])), before[i]);
	write_lock();
}

TEST_F(Pinning, RefusedRequests)
{
	add_area(BASE, 1, VM_READ | VM_MAYREAD);
	write_unlock();
	page *pages[2] = {};
	EXPECT_EQ(gup_fast_pin_pages(BASE, 1, GUP_WRITE, pages), -EFAULT) << "a read-only area";
	EXPECT_EQ(gup_fast_pin_pages(BASE + 0x1000, 1, 0, pages), -EFAULT) << "no area";
	EXPECT_EQ(gup_fast_pin_pages(BASE, 1, GUP_PIN, pages), -EINVAL) << "an internal flag";
	EXPECT_EQ(gup_fast_pin_pages(BASE, 1, 0, nullptr), -EINVAL) << "no page array";
	// Two pages from 0xafbff000 end at 0xafc01000. The request fails as a whole, with no partial
	// count for the first page.
	EXPECT_EQ(gup_fast_pin_pages(0xafbff000, 2, 0, pages), -EFAULT) << "past the user limit";
	// Compared with zero and not with an earlier reading, so it relies on the counter being zero
	// when the test starts.
	EXPECT_EQ(node_stat[NS_NR_FOLL_PIN_ACQUIRED], 0);
	write_lock();
}

TEST(FaultIn, ReportsTheBytesFromTheFirstFailingPage)
{
	char *user = host_user_space_enter();
	char *start = user + 0x100;
	host_user_fault_add(user + 2 * 4096, 4096);
	// The range starts 0x100 into page 0 and page 2 fails, so 8192 - 256 = 7936 bytes can be
	// touched and 16384 - 7936 = 8448 are reported.
	EXPECT_EQ(fault_in_user_readable(reinterpret_cast<unsigned long>(start), 4 * 4096),
		  4 * 4096 - (2 * 4096 - 0x100));
	// These 4096 bytes end at user + 0x1100, inside page 1 and below the failing page, so nothing
	// is left over.
	EXPECT_EQ(fault_in_user_writes(reinterpret_cast<unsigned long>(start), 4096), 0u);
	EXPECT_EQ(fault_in_user_readable(reinterpret_cast<unsigned long>(start), 0), 0u);
	// The whole size comes back, including the part that lies below the limit.
	EXPECT_EQ(fault_in_user_readable(0xafbff000, 0x2000), 0x2000u) << "past the user limit";
	host_user_space_leave();
}

} // namespace

namespace
{

int access_calls;
/* An area's own access: fills reads with 0x5a, one byte at a time. */
int byte_access(vm_area_struct *, unsigned long, void *buf, int, int write)
{
	// Refused writes are counted too, so a test that compares the count resets it first and reads
	// it before it tries a write.
	access_calls++;
	if (write)
		return 0;
	*static_cast<char *>(buf) = 0x5a;
	// One byte is reported whatever length was asked for, so the caller has to loop: a read of 3
	// bytes takes 3 calls.
	return 1;
}
const vm_area_operations byte_ops = {.access = byte_access};

TEST_F(Pinning, RemoteAccessCopiesAcrossPagesGrowsStacksAndUsesAccessCallbacks)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	write_unlock();
	char out[6000], in[6000];
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = char(i * 7);
	// Nothing is mapped yet, so the write faults both pages in. Bytes 100 to 6099 split into 3996
	// on the first page and 2004 on the second.
	EXPECT_EQ(mm_access_remote(&mm, BASE + 100, out, int(sizeof(out)), GUP_WRITE),
		  int(sizeof(out)));
	EXPECT_EQ(mm_access_remote(&mm, BASE + 100, in, int(sizeof(in)), 0), int(sizeof(in)));
	EXPECT_EQ(memcmp(in, out, sizeof(in)), 0) << "written and read back across two pages";
	// The area ends at BASE + 0x2000, which leaves 2 of the 8 bytes. A transfer cut short returns
	// the bytes copied, and one that copies nothing returns 0, not an error code.
	EXPECT_EQ(mm_access_remote(&mm, BASE + 0x1ffe, in, 8, 0), 2) << "stops at the area's end";
	EXPECT_EQ(mm.map_lock.count_word, 0u);

	EXPECT_EQ(mm_access_remote(&mm, 0x20000000, in, 4, 0), 0) << "no area at all";

	write_lock();
	add_area(0x50000000, 1, VM_READ | VM_MAYREAD | VM_IO, &byte_ops);
	write_unlock();
	access_calls = 0;
	EXPECT_EQ(mm_access_remote(&mm, 0x50000000, in, 3, 0), 3);
	EXPECT_EQ(access_calls, 3);
	EXPECT_EQ(in[2], 0x5a);
	EXPECT_EQ(mm_access_remote(&mm, 0x50000000, out, 3, GUP_WRITE), 0)
	    << "a callback that refuses ends the transfer";

	constexpr unsigned long TOP = 0xa0000000;
	write_lock();
	vm_area_struct *s = add_area(TOP - 0x1000, 1, ANON_RW | VM_GROWSDOWN);
	write_unlock();
	// The address is 0x800 below the area's start at TOP - 0x1000. Growth goes by whole pages, so
	// the new start is TOP - 0x2000.
	EXPECT_EQ(mm_access_remote(&mm, TOP - 0x1800, out, 16, GUP_WRITE), 16);
	EXPECT_EQ(s->start, TOP - 0x2000) << "the stack grew down to the address";
	EXPECT_EQ(mm.map_lock.count_word, 0u);
	(void)a;
}

} // namespace

#include <norva/memblock.h>

#include "internal.h"

namespace
{

/* The same with the top half of the fake RAM in the Movable zone ("movablecore="). */
struct MovablePinning : Pinning {
	void SetUp() override
	{
		// The request must be in place before the base set-up runs, because the tests expect the
		// Movable zone to exist once it returns.
		movable_zone_request_set(false, {.pages = RAM_PAGES / 2, .given = true});
		Pinning::SetUp();
	}
	void TearDown() override
	{
		Pinning::TearDown();
		// An empty request takes the setting back, so that tests of other fixtures run later in
		// the same process do not inherit it.
		movable_zone_request_set(false, {});
	}
	// Reads the page table afresh on each call, so after a move it gives the new page. It takes no
	// reference, and the address must be mapped.
	page *touched(unsigned long addr) { return pfn_to_page(pte_pfn(entry_at(addr))); }
};

TEST_F(MovablePinning, WhichFoliosMayStayUnderALongTermPin)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	write_fault(a, BASE);
	page *user = touched(BASE);
	ASSERT_EQ(page_zone_index(user), unsigned(ZONE_MOVABLE))
	    << "user pages go to movable memory";
	page *kernel = alloc_page(GFP_KERNEL);
	ASSERT_EQ(page_zone_index(kernel), unsigned(ZONE_NORMAL));
	EXPECT_FALSE(folio_pin_may_stay(page_folio(user)));
	EXPECT_TRUE(folio_pin_may_stay(page_folio(kernel)));
	EXPECT_TRUE(folio_pin_may_stay(page_folio(pfn_to_page(zero_page_pfn))))
	    << "the zero page, though it lies in the Movable zone here";
	unsigned long pfn = page_to_pfn(kernel);
	int kind = pageblock_migratetype_get(kernel, pfn);
	// CMA is a kind of its own, while isolation is a separate bit on top of the block's kind. The
	// isolate pass therefore keeps the kind and sets only PB_ISOLATE.
	for (int refused : {int(MIGRATE_CMA), int(MIGRATE_ISOLATE)}) {
		pageblock_migratetype_set(kernel, refused == MIGRATE_ISOLATE ? kind : refused);
		if (refused == MIGRATE_ISOLATE)
			pageblock_bit_set(kernel, pfn, PB_ISOLATE);
		EXPECT_FALSE(folio_pin_may_stay(page_folio(kernel)))
		    << "page-block kind " << refused;
		pageblock_bit_clear(kernel, pfn, PB_ISOLATE);
		// The kind goes back before the page is freed, since the allocator files free blocks by
		// the type of their page block.
		pageblock_migratetype_set(kernel, kind);
	}
	__free_page(kernel);
}

/*
 * A long-term pin of movable pages moves them out of movable memory first
 * and then pins the moved pages; the mappings follow the move.
 */
TEST_F(MovablePinning, ALongTermPinOfMovablePagesMovesThemFirst)
{
	vm_area_struct *a = add_area(BASE, 3, ANON_RW);
	for (unsigned i = 0; i < 3; i++)
		write_fault(a, BASE + i * PAGE_SIZE);
	page *old[3];
	for (unsigned i = 0; i < 3; i++) {
		old[i] = touched(BASE + i * PAGE_SIZE);
		// Each page gets its own fill, 0x30 to 0x32, so contents that ended up on the wrong page
		// would show.
		memset(page_address(old[i]), 0x30 + int(i), PAGE_SIZE);
	}
	write_unlock();
	lru_drain_local_batches();
	page *pages[3] = {};
	ASSERT_EQ(gup_fast_pin_pages(BASE, 3, GUP_WRITE, pages), 3)
	    << "a short pin stays where it is";
	// The short pins must go before the long-term request, as a pinned page cannot be moved.
	gup_unpin_pages(pages, 3);

	long acquired = node_stat[NS_NR_FOLL_PIN_ACQUIRED];
	ASSERT_EQ(gup_fast_pin_pages(BASE, 3, GUP_WRITE | GUP_LONGTERM, pages), 3);
	for (unsigned i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_NE(pages[i], old[i]) << "moved";
		EXPECT_EQ(page_zone_index(pages[i]), unsigned(ZONE_NORMAL));
		EXPECT_EQ(touched(BASE + i * PAGE_SIZE), pages[i]) << "the mapping followed";
		EXPECT_FALSE(memchr_inv(page_address(pages[i]), 0x30 + int(i), PAGE_SIZE))
		    << "with its contents";
	}
	// Pages are taken off the LRU lists to be moved; zero here means that none was left isolated.
	EXPECT_EQ(node_stat[NS_NR_ISOLATED_ANON], 0);
	// In a pinning scope gfp_for_task_scopes drops __GFP_MOVABLE, so a flag left set would keep
	// the task's later user pages out of the Movable zone.
	EXPECT_FALSE(get_current()->flags & TASK_FLAG_PIN_SCOPE) << "the scope ends with the call";
	EXPECT_EQ(mm.map_lock.count_word, 0u);
	gup_unpin_pages(pages, 3);
	EXPECT_EQ(node_stat[NS_NR_FOLL_PIN_RELEASED], node_stat[NS_NR_FOLL_PIN_ACQUIRED]);
	// At least 3 and not exactly 3: pins taken on the old pages and dropped for the move may count
	// as well. The released total still has to match the acquired one.
	EXPECT_GE(node_stat[NS_NR_FOLL_PIN_ACQUIRED] - acquired, 3);
	lru_drain_local_batches();
	EXPECT_EQ(folio_ref_count(page_folio(touched(BASE))), 1) << "mapped once, pins gone";

	// The remote form runs under a map lock the caller holds for reading, unlike the fast form,
	// which is called without it. The lock is still held on return.
	down_read(&mm.map_lock);
	EXPECT_EQ(gup_pin_remote_pages(&mm, BASE, 3, GUP_LONGTERM, pages, nullptr), 3)
	    << "nothing left to move";
	up_read(&mm.map_lock);
	gup_unpin_pages(pages, 3);
	write_lock();
}

TEST_F(Pinning, ALongTermPinOfNormalPagesHoldsThem)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	write_fault(a, BASE);
	write_unlock();
	page *pages[2] = {};
	ASSERT_EQ(gup_fast_pin_pages(BASE, 2, GUP_WRITE | GUP_LONGTERM, pages), 2);
	// Page 1 was faulted in by the call and the batches are not drained, so one more reference
	// than 1 + 1024 is allowed.
	EXPECT_GE(folio_ref_count(page_folio(pages[1])), 1 + 1024);
	gup_unpin_pages(pages, 2);
	down_read(&mm.map_lock);
	EXPECT_EQ(gup_pin_remote_pages(&mm, BASE, 2, GUP_LONGTERM, pages, nullptr), 2);
	up_read(&mm.map_lock);
	gup_unpin_pages(pages, 2);
	write_lock();
}

} // namespace

namespace
{

TEST_F(Pinning, CoreDumpPagesLeaveHolesWhereOnlyZerosWouldBe)
{
	vm_area_struct *a = add_area(BASE, 3, ANON_RW);
	write_fault(a, BASE);
	write_to_read();
	// A read fault on an untouched anonymous page maps the shared zero page, which gives the dump
	// a present entry that holds only zeros.
	ASSERT_EQ(mm_fault_resolve(a, BASE + PAGE_SIZE, PF_REQ_USER), 0u) << "maps the zero page";
	read_unlock();
	page *p = gup_dump_page(BASE, nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pfn_to_page(pte_pfn(entry_at(BASE))), p);
	// The dump page comes with an ordinary reference, not a pin, so a single put releases it.
	folio_put(page_folio(p));
	EXPECT_EQ(gup_dump_page(BASE + PAGE_SIZE, nullptr), nullptr) << "the zero page";
	EXPECT_EQ(gup_dump_page(BASE + 2 * PAGE_SIZE, nullptr), nullptr) << "never touched";
	// Dumping must not allocate memory for untouched pages, so the entry has to stay empty.
	EXPECT_EQ(entry_at(BASE + 2 * PAGE_SIZE), 0u) << "and not faulted in";
	EXPECT_EQ(mm.map_lock.count_word, 0u);
	write_lock();
}

TEST_F(Pinning, ReleaseHelpersTakeBackWhatEachPinAdded)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	write_fault(a, BASE);
	write_unlock();
	lru_drain_local_batches();
	page *pages[2] = {};
	folio *f = page_folio(pfn_to_page(pte_pfn(entry_at(BASE))));
	int before = folio_ref_count(f);
	ASSERT_EQ(gup_fast_pin_pages(BASE, 1, 0, pages), 1);
	// Adds a second pin to a folio that is already pinned, without a page-table walk: 2 * 1024 =
	// 2048 references in all.
	gup_folio_add_pin(f);
	EXPECT_EQ(folio_ref_count(f), before + 2048);
	folio *twice[2] = {f, f};
	// Neighbouring entries for the same folio are released together, and that one step must give
	// back both pins.
	gup_unpin_folios(twice, 2);
	EXPECT_EQ(folio_ref_count(f), before) << "one run of one folio";

	ASSERT_EQ(gup_fast_pin_pages(BASE, 1, 0, pages), 1);
	// Cleared first, so that the dirty flag seen afterwards can only come from the release.
	folio_clear_flag(f, PG_dirty);
	gup_unpin_pages_dirty(pages, 1, true);
	EXPECT_TRUE(folio_test_flag(f, PG_dirty));
	EXPECT_EQ(folio_ref_count(f), before);
	EXPECT_EQ(gup_fast_get_pages(BASE, 1, GUP_LONGTERM, pages), -EINVAL)
	    << "only a pin is long-term";
	write_lock();
}

TEST_F(Pinning, PopulateAdviceAndFaultHandlerPrefaulting)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	add_area(BASE + 0x10000, 1, VM_READ | VM_MAYREAD);
	write_to_read();
	EXPECT_EQ(gup_populate_for_advice(&mm, BASE, BASE + 100, GUP_WRITE), 0) << "below a page";
	// The result counts pages, not bytes, and the write request leaves writable entries behind.
	EXPECT_EQ(gup_populate_for_advice(&mm, BASE, BASE + 2 * PAGE_SIZE, GUP_WRITE), 2);
	EXPECT_TRUE(entry_at(BASE + PAGE_SIZE) & _PAGE_RW);
	// BASE + 0x8000 lies in the gap between the two areas, which gives -ENOMEM; an area that
	// forbids the write gives -EINVAL.
	EXPECT_EQ(gup_populate_for_advice(&mm, BASE + 0x8000, BASE + 0x9000, 0), -ENOMEM);
	EXPECT_EQ(gup_populate_for_advice(&mm, BASE + 0x10000, BASE + 0x11000, GUP_WRITE), -EINVAL);
	read_unlock();

	/* From inside the area across its end: the bytes past the end stay. */
	unsigned long from = BASE + 0x1800;
	// The area ends at BASE + 0x2000, so 0x800 of the 0x2000 bytes are faulted in and 0x1800 are
	// reported as left.
	EXPECT_EQ(fault_in_by_fault_handler(from, 0x2000), 0x1800u);
	// The helper faults for writing, so a read-only area leaves all 16 bytes undone.
	EXPECT_EQ(fault_in_by_fault_handler(BASE + 0x10000, 16), 16u) << "a read-only area";
	EXPECT_EQ(fault_in_by_fault_handler(0xafbff000, 0x2000), 0x2000u);
	EXPECT_EQ(mm.map_lock.count_word, 0u);
	(void)a;
	write_lock();
}

// Unlike mm_access_remote, which extends a VM_GROWSDOWN area to reach the address, a pin of the
// page directly below fails and leaves the start where it was.
TEST_F(Pinning, APinJustBelowAStackDoesNotGrowIt)
{
	vm_area_struct *s = add_area(0xa0000000, 1, ANON_RW | VM_GROWSDOWN);
	write_unlock();
	page *pages[1] = {};
	EXPECT_EQ(gup_fast_pin_pages(0xa0000000 - PAGE_SIZE, 1, GUP_WRITE, pages), -EFAULT);
	EXPECT_EQ(s->start, 0xa0000000u);
	write_lock();
}

} // namespace
