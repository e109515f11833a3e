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
#include <norva/mm_fault.h>
#include <norva/sched.h>

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

using Pinning = CurrentSpace;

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
	for (unsigned i = 0; i < 2; i++)
		before[i] =
		    folio_ref_count(page_folio(pfn_to_page(pte_pfn(entry_at(BASE + i * 4096)))));
	long pinned0 = node_stat[NS_NR_FOLL_PIN_ACQUIRED];
	ASSERT_EQ(gup_fast_pin_pages(BASE, 4, GUP_WRITE, pages), 4)
	    << "two mapped, two faulted in by the slow path";
	for (unsigned i = 0; i < 2; i++)
		EXPECT_EQ(folio_ref_count(page_folio(pages[i])), before[i] + 1024);
	lru_drain_local_batches();
	EXPECT_EQ(folio_ref_count(page_folio(pages[3])), 1 + 1024) << "the mapping's and the pin";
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
	EXPECT_EQ(gup_fast_pin_pages(0xafbff000, 2, 0, pages), -EFAULT) << "past the user limit";
	EXPECT_EQ(node_stat[NS_NR_FOLL_PIN_ACQUIRED], 0);
	write_lock();
}

TEST(FaultIn, ReportsTheBytesFromTheFirstFailingPage)
{
	char *user = host_user_space_enter();
	char *start = user + 0x100;
	host_user_fault_add(user + 2 * 4096, 4096);
	EXPECT_EQ(fault_in_user_readable(reinterpret_cast<unsigned long>(start), 4 * 4096),
		  4 * 4096 - (2 * 4096 - 0x100));
	EXPECT_EQ(fault_in_user_writes(reinterpret_cast<unsigned long>(start), 4096), 0u);
	EXPECT_EQ(fault_in_user_readable(reinterpret_cast<unsigned long>(start), 0), 0u);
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
	access_calls++;
	if (write)
		return 0;
	*static_cast<char *>(buf) = 0x5a;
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
	EXPECT_EQ(mm_access_remote(&mm, BASE + 100, out, int(sizeof(out)), GUP_WRITE),
		  int(sizeof(out)));
	EXPECT_EQ(mm_access_remote(&mm, BASE + 100, in, int(sizeof(in)), 0), int(sizeof(in)));
	EXPECT_EQ(memcmp(in, out, sizeof(in)), 0) << "written and read back across two pages";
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
	EXPECT_EQ(mm_access_remote(&mm, TOP - 0x1800, out, 16, GUP_WRITE), 16);
	EXPECT_EQ(s->start, TOP - 0x2000) << "the stack grew down to the address";
	EXPECT_EQ(mm.map_lock.count_word, 0u);
	(void)a;
}

} // namespace
