/*
 * Page faults on a fake address space: the zero page for a read and a
 * fresh page for the write after it, the fault-around windows, reuse of
 * an anonymous page with one reference and a copy when another is held,
 * a private write to a file page, a shared write through page_mkwrite,
 * and write-protecting a folio's shared mappings only.
 */
#include "area_test_fixture.h"

#include <asm/current.h>
#include <asm/host_user_memory.h>
#include <norva/dcache.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/lru.h>
#include <norva/sched.h>
#include <norva/mm_fault.h>
#include <norva/page_cache.h>

#include <cstdio>
#include <string>

#include "../lib/printk_capture.h"

namespace
{

// The address is a multiple of 4 MB, the span of one page table of 1024 entries, so BASE has slot
// 0 in its table. Tests which read the table pointer without adding pte_index rely on this.
constexpr unsigned long BASE = 0x20000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

unsigned long event(vm_event_item e)
{
	return vm_event_states[e];
}

// Tests start with the map lock held for reading and must end that way, because TearDown releases
// exactly that. A test that upgrades or drops the lock on its way has to bring it back to a read
// hold first.
struct Faults : AddressSpace {
	void SetUp() override
	{
		AddressSpace::SetUp();
		/* Faults hold the map lock for reading. */
		write_to_read();
	}
	void TearDown() override
	{
		read_unlock();
		AddressSpace::TearDown();
	}
	// The frame number is taken from whatever the entry holds, so the result means something only
	// once a fault has filled the entry.
	page *page_at(unsigned long addr) { return pfn_to_page(pte_pfn(entry_at(addr))); }
};

TEST_F(Faults, ReadMapsTheZeroPageThenWriteAllocates)
{
	vm_area_struct *a = add_area(BASE, 4, ANON_RW);
	unsigned long faults = event(VE_PGFAULT);
	unsigned long minor = get_current()->min_flt;
	// 0x1234 lies in the area's second page, at offset 0x234, so the entry to look at is the one
	// for BASE + 0x1000.
	ASSERT_EQ(mm_fault_resolve(a, BASE + 0x1234, PF_REQ_USER), 0u);
	ppc_pte e = entry_at(BASE + 0x1000);
	EXPECT_TRUE(pte_present(e));
	EXPECT_EQ(pte_pfn(e), zero_page_pfn);
	EXPECT_TRUE(e & _PAGE_SPECIAL);
	// The zero page must stay read-only, or the write below would go through without a fault. It
	// is not counted as anonymous memory either, so only the page table shows up in the
	// accounting.
	EXPECT_FALSE(e & _PAGE_RW);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);
	EXPECT_EQ(mm.page_table_bytes, 4096);

	long anon = node_stat[NS_NR_ANON_PAGES];
	// The entry is present but read-only now, so this fault replaces a mapping instead of filling
	// an empty slot. That is why the anonymous count goes from 0 to 1 only here.
	ASSERT_EQ(mm_fault_resolve(a, BASE + 0x1234, PF_REQ_USER | PF_REQ_WRITE), 0u);
	e = entry_at(BASE + 0x1000);
	EXPECT_NE(pte_pfn(e), zero_page_pfn);
	EXPECT_EQ(e & (_PAGE_RW | _PAGE_DIRTY | _PAGE_SPECIAL), u32(_PAGE_RW | _PAGE_DIRTY));
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
	EXPECT_EQ(node_stat[NS_NR_ANON_PAGES], anon + 1);
	page *p = page_at(BASE + 0x1000);
	EXPECT_EQ(folio_mapcount(page_folio(p)), 1);
	// The fresh page has to read as zeros, as the zero page did before it; 0x234 is the offset of
	// the faulting byte.
	EXPECT_EQ(static_cast<u8 *>(page_address(p))[0x234], 0);
	// Two faults have been resolved so far, and both count as minor ones. The third, below, comes
	// after this check.
	EXPECT_EQ(event(VE_PGFAULT), faults + 2);
	EXPECT_EQ(get_current()->min_flt, minor + 2);

	// This slot was never read, so the fault allocates at once without mapping the zero page
	// first.
	ASSERT_EQ(mm_fault_resolve(a, BASE + 0x2000, PF_REQ_WRITE), 0u) << "a first write";
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 2);
}

/*
 * A private write to a raw frame copies its bytes through the user mapping,
 * first marking the entry accessed; another address space cannot read it.
 */
TEST_F(Faults, APrivateCopyOfARawFrameReadsItThroughTheUserMapping)
{
	char *user = host_user_space_enter();
	unsigned long at = reinterpret_cast<unsigned long>(user);
	// The area is added under the write lock, and the fault needs the read hold back, hence the
	// pair around add_area.
	read_to_write();
	vm_area_struct *a = add_area(at, 2, ANON_RW | VM_PFNMAP);
	write_to_read();
	u32 *dir = mm_dir_entry(&mm, at);
	ASSERT_EQ(pte_table_alloc(&mm, dir), 0);
	page *frame = alloc_page(GFP_KERNEL);
	auto *ptes = static_cast<ppc_pte *>(__va(*dir)) + pte_index(at);
	// Both slots name the same frame, so the second is still an untouched raw entry after the
	// first has been replaced by a copy.
	for (unsigned i = 0; i < 2; i++)
		ptes[i] = (u32(page_to_pfn(frame)) << PAGE_SHIFT) | a->page_prot | _PAGE_SPECIAL;
	// The pattern goes into the user buffer and not into the frame. Byte 0 is 1, byte 1 is 4 and
	// byte 85 wraps to 0, so the comparison below holds only if the copy was read through the user
	// address.
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		user[i] = char(i * 3 + 1);

	// The user address can be read only while the running task's mm is the one being faulted on.
	// The old value is kept for restoring, and also serves as the foreign address space in the
	// second half.
	mm_struct *saved = get_current()->mm;
	get_current()->mm = &mm;
	ASSERT_EQ(mm_fault_resolve(a, at + 8, PF_REQ_USER | PF_REQ_WRITE), 0u);
	ppc_pte e = entry_at(at);
	EXPECT_FALSE(e & _PAGE_SPECIAL);
	EXPECT_TRUE(e & _PAGE_RW);
	// If the frame had merely been made writable, there would be no private copy to compare, so
	// the test stops here.
	ASSERT_NE(pte_pfn(e), page_to_pfn(frame));
	EXPECT_EQ(memcmp(page_address(page_at(at)), user, PAGE_SIZE), 0);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);

	get_current()->mm = saved;
	EXPECT_EQ(mm_fault_resolve(a, at + PAGE_SIZE, PF_REQ_USER | PF_REQ_WRITE), FAULT_RES_SIGBUS)
	    << "not the faulting task's own address space";
	EXPECT_TRUE(entry_at(at + PAGE_SIZE) & _PAGE_SPECIAL) << "left as it was";
	host_user_space_leave();
}

// The callback returns this as its verdict, so a test picks refusal or consent before each fault;
// frame_calls shows that the callback was asked at all.
u32 frame_answer;
unsigned frame_calls;
u32 counted_frame_mkwrite(page_fault_request *req)
{
	frame_calls++;
	EXPECT_TRUE(req->req_flags & PF_REQ_MKWRITE);
	return frame_answer;
}
constexpr vm_area_operations frame_ops = {.frame_mkwrite = counted_frame_mkwrite};

TEST_F(Faults, ASharedRawFrameIsMadeWritableOnceItsOwnerAgrees)
{
	read_to_write();
	vm_area_struct *a =
	    add_area(BASE, 1, ANON_RW | VM_SHARED | VM_MAYSHARE | VM_PFNMAP, &frame_ops);
	write_to_read();
	u32 *dir = mm_dir_entry(&mm, BASE);
	ASSERT_EQ(pte_table_alloc(&mm, dir), 0);
	page *frame = alloc_page(GFP_KERNEL);
	ppc_pte *ptep = static_cast<ppc_pte *>(__va(*dir)) + pte_index(BASE);
	// The whole value is kept so that the refused fault can be checked bit for bit, not only for
	// the write bit.
	const ppc_pte read_only = (u32(page_to_pfn(frame)) << PAGE_SHIFT) | 0x115 | _PAGE_SPECIAL;
	*ptep = read_only;
	frame_calls = 0;
	frame_answer = FAULT_RES_SIGBUS;
	// The callback's refusal comes back unchanged as the result of the fault.
	EXPECT_EQ(mm_fault_resolve(a, BASE, PF_REQ_USER | PF_REQ_WRITE), FAULT_RES_SIGBUS);
	EXPECT_EQ(*ptep, read_only) << "refused: left as it was";
	frame_answer = 0;
	ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_USER | PF_REQ_WRITE), 0u);
	// One call was refused and one agreed to. A refusal is not remembered: the next write asks
	// again.
	EXPECT_EQ(frame_calls, 2u);
	EXPECT_EQ(*ptep & (_PAGE_RW | _PAGE_DIRTY), u32(_PAGE_RW | _PAGE_DIRTY));
	EXPECT_EQ(pte_pfn(*ptep), page_to_pfn(frame)) << "the same frame, now writable";
}

TEST_F(Faults, FlagErrorsAreSegmentationViolations)
{
	// The area lacks VM_WRITE, so the write is turned down whatever the page table holds.
	vm_area_struct *ro = add_area(BASE, 1, VM_READ | VM_MAYREAD);
	EXPECT_EQ(mm_fault_resolve(ro, BASE, PF_REQ_WRITE), FAULT_RES_SIGSEGV);
	// This area does allow writes, so the refusal comes from the request itself: a write and an
	// unshare cannot be asked for together.
	vm_area_struct *rw = add_area(BASE + 0x10000, 1, ANON_RW);
	EXPECT_EQ(mm_fault_resolve(rw, BASE + 0x10000, PF_REQ_WRITE | PF_REQ_UNSHARE),
		  FAULT_RES_SIGSEGV);
}

TEST_F(Faults, ASpecialEntryInAnOrdinaryAreaIsReportedWithHashedPointers)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	// The write gives the area a real anonymous page and the anon_root whose address is searched
	// for in the message below.
	ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), 0u);
	// Only this local copy gets the special bit. The entry in the page table stays as it was, so
	// teardown meets an ordinary page.
	ppc_pte special = entry_at(BASE) | _PAGE_SPECIAL;
	ppc_pte zero = (u32(zero_page_pfn) << PAGE_SHIFT) | _PAGE_PRESENT | _PAGE_SPECIAL;
	printk_capture cap;
	unsigned long reports = pte_bad_reports;
	EXPECT_EQ(vma_pte_to_normal_page(a, BASE, zero), nullptr);
	EXPECT_EQ(pte_bad_reports, reports) << "the zero page is quietly not a normal page";
	EXPECT_EQ(vma_pte_to_normal_page(a, BASE, special), nullptr);
	EXPECT_EQ(pte_bad_reports, reports + 1);
	// The zero page lookup ran under the same capture but raised no report, so the text comes from
	// the bad entry alone.
	std::string text = cap.text();
	EXPECT_NE(text.find("BUG: Bad page map in process"), std::string::npos) << text;
	char raw[16];
	// Eight lower-case hex digits is how the address would look if it were printed raw.
	snprintf(raw, sizeof(raw), "%08lx", reinterpret_cast<unsigned long>(a->anon_root));
	EXPECT_EQ(text.find(raw), std::string::npos) << "a raw kernel pointer in: " << text;
	EXPECT_NE(text.find("anon_vma:(ptrval)"), std::string::npos) << text;
}

TEST(FaultAround, WindowsStartAtTheAreaAndStopAtItsEnd)
{
	// The window is 16 slots, aligned on 16, then cut to the area and the table. For slot 5 the
	// aligned start is 0, but only two pages of the area precede the fault, so it starts at 3 and
	// ends at 3 + 15 = 18. For slot 40 it starts at 32; the area has 44 - 40 = 4 pages from the
	// fault on, so it ends at 43 and not 47.
	struct {
		unsigned slot;
		u32 page_in_area, pages;
		unsigned first, last;
	} cases[] = {
	    {5, 2, 1000, 3, 18}, /* the area starts two pages before the fault */
	    {1020, 5000, 8000, 1008, 1023},
	    {40, 40, 44, 32, 43}, /* cut at the area's last page */
	    {0, 0, 1, 0, 0},
	    {17, 100, 200, 16, 31},
	};
	for (auto &c : cases) {
		unsigned first, last;
		fault_around_slots(c.slot, c.page_in_area, c.pages, &first, &last);
		EXPECT_EQ(first, c.first) << "slot " << c.slot;
		EXPECT_EQ(last, c.last) << "slot " << c.slot;
	}
}

TEST_F(Faults, AnOnlyReferenceIsReusedAnExtraOneCopies)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), 0u);
	page *p = page_at(BASE);
	// The unpinned round comes first and leaves the same page mapped, so the second round can pin
	// that page and watch it being replaced.
	struct {
		bool pinned;
		bool reused;
	} cases[] = {{false, true}, {true, false}};
	for (auto &c : cases) {
		/* Write-protect the entry as fork would, exclusive mark cleared. */
		ppc_pte *ptep = static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, BASE)));
		p = page_at(BASE);
		*ptep &= ~u32(_PAGE_RW | _PAGE_DIRTY);
		// With the exclusive mark gone, the fault has to look at the reference count to tell
		// whether anyone else may hold the page.
		p->flags &= ~(1ul << PG_anon_exclusive);
		if (c.pinned)
			folio_get(page_folio(p));
		// The byte is written through the kernel address, so it causes no fault. It must be found
		// again whether the page was kept or copied.
		static_cast<u8 *>(page_address(p))[7] = 0x5a;
		unsigned long reuses = event(VE_PGREUSE);
		ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), 0u);
		EXPECT_EQ(page_at(BASE) == p, c.reused);
		// The bool adds 1 for the reused round and 0 for the copied one.
		EXPECT_EQ(event(VE_PGREUSE), reuses + c.reused);
		EXPECT_TRUE(entry_at(BASE) & _PAGE_RW);
		EXPECT_EQ(static_cast<u8 *>(page_address(page_at(BASE)))[7], 0x5a);
		EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
		// The copy took away the old page's mapping and the reference that went with it. The put
		// then drops the test's own reference, the last one.
		if (c.pinned) {
			EXPECT_EQ(folio_mapcount(page_folio(p)), 0) << "the old page is unmapped";
			EXPECT_EQ(folio_ref_count(page_folio(p)), 1)
			    << "the pin is all that is left";
			folio_put(page_folio(p));
		}
	}
}

TEST_F(Faults, SharingAnAnonymousPageIsRefusedWhileItMayBePinned)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), 0u);
	page *p = page_at(BASE);
	folio *f = page_folio(p);
	constexpr unsigned long EXCLUSIVE = 1ul << PG_anon_exclusive;
	ASSERT_TRUE(p->flags & EXCLUSIVE);
	// A pin is recorded as FOLIO_PIN_BIAS references at once, so adding that many makes the folio
	// look pinned without a real pin.
	folio_ref_add(f, int(FOLIO_PIN_BIAS));
	EXPECT_EQ(rmap_try_share_anon_page(f, p), -EBUSY);
	EXPECT_TRUE(p->flags & EXCLUSIVE) << "a maybe-pinned page stays exclusive";
	// Taking the same amount off again lets the second attempt succeed and leaves the count right
	// for teardown.
	folio_ref_add(f, -int(FOLIO_PIN_BIAS));
	EXPECT_EQ(rmap_try_share_anon_page(f, p), 0);
	EXPECT_FALSE(p->flags & EXCLUSIVE);
}

/* A file of a few pages over pages of the fake RAM, with counted callbacks. */
struct fake_file_state {
	page_cache_mapping mapping = {};
	inode owner = {};
	file f = {};
	page *pages[8] = {};
	unsigned faults = 0, mkwrites = 0, map_pages_calls = 0;
	u32 around_first = 0, around_last = 0;
};
// The callbacks are plain functions with no way to reach the fixture, so they find the running
// test's state here. FileFaults::SetUp points it at the new state before any fault can happen.
fake_file_state *fake;

u32 fake_fault(page_fault_request *req)
{
	// The page is handed over with a reference of its own, which the mapping then keeps or a
	// failed fault drops. It is returned unlocked. The index is not checked, so faults must stay
	// within the eight pages.
	fake->faults++;
	page *p = fake->pages[req->file_index];
	folio_get(page_folio(p));
	req->result_page = p;
	return 0;
}

u32 fake_map_pages(page_fault_request *, u32 first, u32 last)
{
	// It records the window but maps nothing, so the fault still has to go on to the fault
	// callback for its page.
	fake->map_pages_calls++;
	fake->around_first = first;
	fake->around_last = last;
	return 0;
}

u32 fake_mkwrite(page_fault_request *)
{
	fake->mkwrites++;
	return 0;
}

constexpr vm_area_operations fake_file_ops = {.fault = fake_fault, .map_pages = fake_map_pages};
// There is no map_pages here, so a read fault goes straight to the fault callback without a
// fault-around window.
constexpr vm_area_operations notify_ops = {.fault = fake_fault, .page_mkwrite = fake_mkwrite};

struct FileFaults : Faults {
	fake_file_state state;
	void SetUp() override
	{
		Faults::SetUp();
		fake = &state;
		// The file and its mapping are built by hand, so the lock on the tree of areas has to be
		// set up before file_area installs an area of this file.
		rwsem_init(&state.mapping.area_tree_lock);
		state.mapping.gfp = GFP_HIGHUSER_MOVABLE;
		state.f.mapping = &state.mapping;
		/* File times are not what these tests look at. */
		state.owner.flags = INODE_F_NOCMTIME;
		state.f.f_inode = &state.owner;
		for (auto &p : state.pages) {
			p = alloc_page(GFP_KERNEL | __GFP_ZERO);
			p->mapping = &state.mapping;
			// p is a reference to the array element, so the subtraction gives its index;
			// fake_fault looks pages up by the same number.
			p->file_index = unsigned(&p - state.pages);
			folio_set_flag(page_folio(p), PG_uptodate);
		}
	}
	vm_area_struct *file_area(u32 flags, const vm_area_operations *ops, u32 pgoff = 0)
	{
		// Installing needs the write lock, while callers hold it for reading and expect it so on
		// return. The area is always eight pages at BASE, so a test can have one of these only.
		read_to_write();
		vm_area_struct *a = area_alloc(&mm);
		a->start = BASE;
		a->end = BASE + 8 * PAGE_SIZE;
		a->flags = flags;
		a->page_prot = vm_get_page_prot(flags);
		a->ops = ops;
		a->file = &state.f;
		a->pgoff = pgoff;
		EXPECT_EQ(area_install(&mm, a), 0);
		write_to_read();
		return a;
	}
};

TEST_F(FileFaults, ReadCallsFaultAroundThenMapsTheFilePage)
{
	vm_area_struct *a = file_area(VM_READ | VM_MAYREAD, &fake_file_ops);
	// Page 3 sits in slot 3, so the 16-slot window starts at 0 and would end at 15; the area has
	// just eight pages, which cuts it to 7.
	ASSERT_EQ(mm_fault_resolve(a, BASE + 3 * PAGE_SIZE, 0), 0u);
	EXPECT_EQ(state.map_pages_calls, 1u);
	EXPECT_EQ(state.around_first, 0u);
	EXPECT_EQ(state.around_last, 7u) << "cut at the area's end";
	EXPECT_EQ(page_at(BASE + 3 * PAGE_SIZE), state.pages[3]);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 1);
	EXPECT_EQ(folio_mapcount(page_folio(state.pages[3])), 1);
	EXPECT_FALSE(folio_test_flag(page_folio(state.pages[3]), PG_locked));
}

unsigned waits;
/* A fault that first waits with the map lock dropped, as one on a locked folio does. */
u32 waiting_fault(page_fault_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	// Only a first attempt that allows a retry waits. The retry carries PF_REQ_TRIED and falls
	// through to fake_fault, so each page is waited for once.
	if ((req->req_flags & PF_REQ_ALLOW_RETRY) && !(req->req_flags & PF_REQ_TRIED)) {
		waits++;
		// FAULT_RES_RETRY tells the caller that the map lock is no longer held, so it must be
		// released before returning.
		up_read(&req->area->mm->map_lock);
		return FAULT_RES_RETRY;
	}
	return fake_fault(req);
}
constexpr vm_area_operations waiting_ops = {.fault = waiting_fault};

TEST_F(FileFaults, APinRetriesEachPageWhoseFaultDroppedTheMapLock)
{
	vm_area_struct *a = file_area(VM_READ | VM_MAYREAD, &waiting_ops);
	// The pin takes the map lock by itself and works on the current task's mm, so the fixture's
	// read hold is given up and the mm is switched.
	read_unlock();
	mm_struct *saved = get_current()->mm;
	get_current()->mm = &mm;
	waits = 0;
	page *pages[3] = {};
	EXPECT_EQ(gup_fast_get_pages(BASE, 3, 0, pages), 3);
	EXPECT_EQ(waits, 3u) << "each page's first fault waited";
	EXPECT_EQ(state.faults, 3u) << "and its retry mapped it";
	for (unsigned i = 0; i < 3; i++) {
		EXPECT_EQ(pages[i], state.pages[i]);
		// Each page returned carries a reference for the caller. The check is there because a
		// failed expectation does not stop the test, and the slot could still be null.
		if (pages[i])
			folio_put(page_folio(pages[i]));
	}
	EXPECT_EQ(mm.map_lock.count_word, 0u) << "released at the end";
	get_current()->mm = saved;
	// This restores the read hold that TearDown releases.
	write_lock();
	write_to_read();
	(void)a;
}

/* Pages 4-7 of the fake file as one folio of order 2. */
struct LargeFolioFaults : FileFaults {
	folio *big = nullptr;
	void SetUp() override
	{
		FileFaults::SetUp();
		// Order 2 gives four pages, and __GFP_COMP joins them into one folio, so page_folio of any
		// of them leads back to the head.
		page *head = alloc_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, 2);
		ASSERT_NE(head, nullptr);
		big = page_folio(head);
		// Mapping and index are set on the head alone; the index of a later page follows from its
		// distance, so head + 3 is file page 7.
		head->mapping = &state.mapping;
		head->file_index = 4;
		folio_set_flag(big, PG_uptodate);
		for (unsigned i = 0; i < 4; i++)
			state.pages[4 + i] = head + i;
		// The size has to cover the whole folio, or a fault would map only its own page. Tests
		// shrink it to force that.
		state.owner.size = 8 * PAGE_SIZE;
	}
	/* A read-only file area of pages at start, from file page pgoff on. */
	vm_area_struct *area_at(unsigned long start, unsigned pages, u32 pgoff)
	{
		read_to_write();
		vm_area_struct *a = add_area(start, pages, VM_READ | VM_MAYREAD, &notify_ops);
		a->file = &state.f;
		a->pgoff = pgoff;
		write_to_read();
		return a;
	}
};

TEST_F(LargeFolioFaults, AFolioInsideTheAreaIsMappedWithOneBatch)
{
	vm_area_struct *a = area_at(BASE, 8, 0);
	int refs = folio_ref_count(big);
	// The fault is on page 6, but the folio covers pages 4 to 7, so the batch also reaches back
	// two pages before the faulting address.
	ASSERT_EQ(mm_fault_resolve(a, BASE + 6 * PAGE_SIZE, 0), 0u);
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(entry_at(BASE + i * PAGE_SIZE) != 0, i >= 4) << "page " << i;
	EXPECT_EQ(page_at(BASE + 4 * PAGE_SIZE), &big->head);
	EXPECT_EQ(page_at(BASE + 7 * PAGE_SIZE), &big->head + 3);
	// The reference that fake_fault took serves one of the four entries, and three more are added
	// for the others.
	EXPECT_EQ(folio_ref_count(big), refs + 4) << "one reference for each entry";
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 4);
	EXPECT_EQ(state.faults, 1u);
}

/* Where the folio would not fit, only the faulting page is mapped. */
TEST_F(LargeFolioFaults, OtherwiseTheFaultingPageAlone)
{
	// The folio is file pages 4 to 7, and each row leaves part of it without a place. A size of
	// six pages cuts off 6 and 7, and so does an area of six pages; an area from page 5 on has no
	// address for page 4. In the last row page 4 is at 0x203ff000, the final slot of its table,
	// and page 5 at 0x20400000 begins the next.
	struct row {
		const char *why;
		unsigned long start;
		unsigned pages;
		u32 pgoff;
		s64 size;
		unsigned fault_page; /* file page */
	} rows[] = {
	    {"the file ends inside the folio", 0x20000000, 8, 0, 6 * PAGE_SIZE, 5},
	    {"the area starts inside the folio", 0x20100000, 4, 5, 8 * PAGE_SIZE, 6},
	    {"the area ends inside the folio", 0x20200000, 6, 0, 8 * PAGE_SIZE, 4},
	    {"the folio would cross a page table", 0x203ff000 - 4 * PAGE_SIZE, 8, 0, 8 * PAGE_SIZE,
	     7},
	};
	for (const row &r : rows) {
		state.owner.size = r.size;
		vm_area_struct *a = area_at(r.start, r.pages, r.pgoff);
		// The area begins at file page pgoff, so for the second row file page 6 is at start + (6 -
		// 5) pages, 0x20101000.
		unsigned long addr = r.start + (r.fault_page - r.pgoff) * PAGE_SIZE;
		long rss = mm.rss[MM_FILEPAGES];
		ASSERT_EQ(mm_fault_resolve(a, addr, 0), 0u) << r.why;
		EXPECT_EQ(page_at(addr), state.pages[r.fault_page]) << r.why;
		EXPECT_EQ(mm.rss[MM_FILEPAGES], rss + 1) << r.why;
	}
	/* A neighbour already mapped: the batch falls back to one page. */
	constexpr unsigned long AT = 0x20800000;
	vm_area_struct *a = area_at(AT, 8, 0);
	// The short size makes this first fault map page 5 alone. With the full size back, the folio
	// fits again, and only the filled slot 5 stands in the way of a batch for page 4.
	state.owner.size = 6 * PAGE_SIZE;
	ASSERT_EQ(mm_fault_resolve(a, AT + 5 * PAGE_SIZE, 0), 0u);
	state.owner.size = 8 * PAGE_SIZE;
	long rss = mm.rss[MM_FILEPAGES];
	ASSERT_EQ(mm_fault_resolve(a, AT + 4 * PAGE_SIZE, 0), 0u);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], rss + 1);
	EXPECT_EQ(entry_at(AT + 6 * PAGE_SIZE), 0u);
}

TEST_F(FileFaults, PrivateWriteCopiesAndMovesOneCountToAnon)
{
	vm_area_struct *a =
	    file_area(VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, &fake_file_ops);
	static_cast<u8 *>(page_address(state.pages[2]))[9] = 0x77;
	// A read comes first so that the file page is mapped and counted; the write then has to undo
	// that count as well as add the anonymous one.
	ASSERT_EQ(mm_fault_resolve(a, BASE + 2 * PAGE_SIZE, 0), 0u);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 1);
	ASSERT_EQ(mm_fault_resolve(a, BASE + 2 * PAGE_SIZE, PF_REQ_WRITE), 0u);
	page *copy = page_at(BASE + 2 * PAGE_SIZE);
	EXPECT_NE(copy, state.pages[2]);
	EXPECT_EQ(static_cast<u8 *>(page_address(copy))[9], 0x77);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
	EXPECT_EQ(folio_mapcount(page_folio(state.pages[2])), 0);
	EXPECT_TRUE(folio_test_anon(page_folio(copy)));
}

TEST_F(FileFaults, SharedWriteNotifiesAndDirties)
{
	u32 flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	vm_area_struct *a = file_area(flags, &notify_ops);
	// Nothing was mapped before, so this single fault both fetches the page and calls
	// page_mkwrite.
	ASSERT_EQ(mm_fault_resolve(a, BASE + PAGE_SIZE, PF_REQ_WRITE), 0u);
	EXPECT_EQ(state.mkwrites, 1u);
	EXPECT_EQ(page_at(BASE + PAGE_SIZE), state.pages[1]);
	EXPECT_TRUE(entry_at(BASE + PAGE_SIZE) & _PAGE_RW);
	EXPECT_TRUE(folio_test_flag(page_folio(state.pages[1]), PG_dirty));
	EXPECT_FALSE(folio_test_flag(page_folio(state.pages[1]), PG_locked));
}

int notifying_map(file *, vm_area_struct *area)
{
	// The area gets its callbacks from the file's own map call, so this test covers areas built by
	// the mapping call and not by file_area.
	area->ops = &notify_ops;
	return 0;
}
constexpr file_ops notifying_file_ops = {.map = notifying_map};

/*
 * A shared writable mapping of a file that is told of writes, made by the
 * mapping call or by mprotect: a read fault maps the page read-only, so
 * the first write after it still reaches page_mkwrite.
 */
TEST_F(FileFaults, AWritableSharedMappingSendsItsFirstWriteThroughMkwrite)
NO_THREAD_SAFETY_ANALYSIS
{
	state.f.ops = &notifying_file_ops;
	state.f.mode = FM_READ | FM_WRITE;
	constexpr unsigned long mapped = BASE, protected_later = BASE + 4 * PAGE_SIZE;
	unsigned long populate;
	read_to_write();
	ASSERT_EQ(mmap_create_mapping(&mm, &state.f, mapped, PAGE_SIZE, PROT_READ | PROT_WRITE,
				      MAP_SHARED | MAP_FIXED, 0, 0, &populate),
		  long(mapped));
	// This maps file page 4 read-only, so that only the later protection change makes it writable.
	ASSERT_EQ(mmap_create_mapping(&mm, &state.f, protected_later, PAGE_SIZE, PROT_READ,
				      MAP_SHARED | MAP_FIXED, 0, 4, &populate),
		  long(protected_later));
	// mm_protect_range is called without the map lock held, so the write hold ends here; down_read
	// afterwards gives the faults and TearDown their read hold.
	write_unlock();
	ASSERT_EQ(mm_protect_range(&mm, protected_later, PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
	down_read(&mm.map_lock);
	unsigned expected = 0;
	for (unsigned long at : {mapped, protected_later}) {
		SCOPED_TRACE(at == mapped ? "mapped writable" : "made writable by mprotect");
		vm_area_struct *a = mm_find_vma_intersecting(&mm, at, at + 1);
		ASSERT_NE(a, nullptr);
		ASSERT_EQ(mm_fault_resolve(a, at, PF_REQ_USER), 0u);
		EXPECT_TRUE(pte_present(entry_at(at)));
		// A writable entry here would let the first write pass without a fault, and the file would
		// never be told of it.
		EXPECT_FALSE(entry_at(at) & _PAGE_RW) << "a read maps the page read-only";
		EXPECT_EQ(state.mkwrites, expected);
		ASSERT_EQ(mm_fault_resolve(a, at, PF_REQ_USER | PF_REQ_WRITE), 0u);
		// The count runs on across both areas: 0 then 1 for the first, 1 then 2 for the second.
		EXPECT_EQ(state.mkwrites, ++expected) << "the write was notified";
		EXPECT_TRUE(entry_at(at) & _PAGE_RW);
	}
}

TEST_F(FileFaults, MkcleanCleansOnlyTheSharedMapping)
{
	u32 shared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	vm_area_struct *s = file_area(shared, &fake_file_ops);
	ASSERT_EQ(mm_fault_resolve(s, BASE, PF_REQ_WRITE), 0u);
	/* A private read-only mapping of the same page elsewhere. */
	read_to_write();
	// This area is built by hand because file_area would place it at BASE again, over the shared
	// one.
	vm_area_struct *p = area_alloc(&mm);
	p->start = BASE + 0x100000;
	p->end = p->start + PAGE_SIZE;
	p->flags = VM_READ | VM_MAYREAD;
	p->page_prot = vm_get_page_prot(p->flags);
	p->ops = &fake_file_ops;
	p->file = &state.f;
	ASSERT_EQ(area_install(&mm, p), 0);
	write_to_read();
	ASSERT_EQ(mm_fault_resolve(p, p->start, 0), 0u);
	ppc_pte private_before = entry_at(p->start);

	folio *f = page_folio(state.pages[0]);
	EXPECT_EQ(folio_mapcount(f), 2);
	folio_lock(f);
	// The result counts the entries that were cleaned, so it is 1 although the folio is mapped
	// twice. The folio is locked around the call.
	EXPECT_EQ(folio_mkclean(f), 1);
	folio_unlock(f);
	EXPECT_EQ(entry_at(BASE) & (_PAGE_RW | _PAGE_DIRTY), 0u);
	EXPECT_TRUE(pte_present(entry_at(BASE)));
	// The whole entry is compared, so any change to the private mapping would show, not just a
	// lost write bit.
	EXPECT_EQ(entry_at(p->start), private_before);
}

} // namespace

namespace
{

TEST_F(FileFaults, UnmapAllClearsEveryMappingUnlessAnAreaIsLocked)
{
	vm_area_struct *a = file_area(VM_READ | VM_MAYREAD, &fake_file_ops);
	ASSERT_EQ(mm_fault_resolve(a, BASE + PAGE_SIZE, 0), 0u);
	folio *f = page_folio(state.pages[1]);
	EXPECT_EQ(folio_mapcount(f), 1);
	int refs = folio_ref_count(f);

	// The flag is set after the fault, so the page is already mapped and the first unmap has an
	// entry it must leave alone.
	a->flags |= VM_LOCKED;
	folio_unmap_all(f, 0);
	EXPECT_EQ(folio_mapcount(f), 1) << "a locked area keeps it";
	a->flags &= ~VM_LOCKED;

	folio_unmap_all(f, 0);
	EXPECT_EQ(folio_mapcount(f), 0);
	EXPECT_TRUE(pte_none(entry_at(BASE + PAGE_SIZE)));
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);
	EXPECT_EQ(folio_ref_count(f), refs - 1) << "the mapping's reference is dropped";
}

TEST_F(FileFaults, ReferencedCountsAndClearsAccessedBits)
{
	vm_area_struct *a = file_area(VM_READ | VM_MAYREAD, &fake_file_ops);
	ASSERT_EQ(mm_fault_resolve(a, BASE, 0), 0u);
	folio *f = page_folio(state.pages[0]);
	u32 flags;
	// The read fault left the accessed bit set, so the first count finds it and clears it; the
	// second count finds nothing, as nobody touched the page in between.
	EXPECT_EQ(folio_count_referenced(f, false, &flags), 1);
	EXPECT_EQ(flags & VM_READ, VM_READ);
	EXPECT_FALSE(entry_at(BASE) & _PAGE_ACCESSED);
	EXPECT_EQ(folio_count_referenced(f, false, &flags), 0) << "the bit was cleared";
}

TEST_F(Faults, ALazilyFreedPageIsDiscardedUnlessWrittenAgain)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	// The rewritten round goes first. Its page survives, so the test must remove it by hand before
	// the second round can fault on an empty slot.
	for (bool written_again : {true, false}) {
		ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), 0u);
		folio *f = page_folio(page_at(BASE));
		/* What lazy freeing leaves: not swap-backed, clean, the entry clean. */
		folio_clear_flag(f, PG_swapbacked);
		folio_clear_flag(f, PG_dirty);
		ppc_pte *entry = static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, BASE)));
		*entry &= ~u32(_PAGE_DIRTY);
		if (written_again)
			*entry |= _PAGE_DIRTY;
		/* Reclaim takes folios from the lists, never out of a batch. */
		lru_drain_local_batches();
		folio_get(f); /* the caller's, as reclaim holds one */
		folio_unmap_all(f, 0);
		EXPECT_EQ(folio_mapcount(f) == 1, written_again);
		// A page written again is no longer free to discard, so unmapping marks it swap-backed
		// once more and keeps the entry.
		EXPECT_EQ(folio_test_flag(f, PG_swapbacked), written_again);
		EXPECT_EQ(pte_none(entry_at(BASE)), !written_again);
		EXPECT_EQ(mm.rss[MM_ANONPAGES], written_again ? 1 : 0);
		if (written_again) {
			/* A swap-backed page stays mapped while there is no swap. */
			folio_unmap_all(f, 0);
			EXPECT_EQ(folio_mapcount(f), 1);
			*entry = 0;
			// With the entry cleared by hand, the reverse mapping, the mapping's reference and the
			// count have to be undone too. The put after the branch drops the caller's own
			// reference.
			rmap_remove(f, &f->head, 1, a);
			folio_put(f);
			mm.rss[MM_ANONPAGES] = 0;
		} else {
			EXPECT_EQ(folio_ref_count(f), 1) << "only the caller's reference is left";
		}
		folio_put(f);
	}
}

} // namespace

namespace
{

TEST_F(Faults, NonPresentEntriesByKind)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	// No fault has run yet, so the table must be made before an entry can be written into it.
	ASSERT_EQ(pte_table_alloc(&mm, mm_dir_entry(&mm, BASE)), 0);
	ppc_pte *ptep = static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, BASE)));
	/* A migration entry names a frame whose folio is not under a move: the fault refaults. */
	page *moving = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(moving, nullptr);
	// The write-protect marker must stay last: its fault clears the slot, and the checks after the
	// loop need that empty slot.
	struct {
		ppc_pte entry;
		u32 result;
		bool reported;
		const char *what;
	} cases[] = {
	    {pte_make_swp(SWP_MARKER, PTE_MARKER_GUARD), FAULT_RES_SIGSEGV, false, "guard"},
	    {pte_make_swp(SWP_MARKER, PTE_MARKER_POISONED), FAULT_RES_HWPOISON, false, "poison"},
	    {pte_make_swp(3, 77), 0, false, "a swap entry of no area: the refault sees it again"},
	    {pte_make_swp(SWP_MIGRATION_WRITE, u32(page_to_pfn(moving))), 0, false, "migration"},
	    {pte_make_swp(SWP_MARKER, PTE_MARKER_UFFD_WP), 0, false, "write-protect marker"},
	};
	for (auto &c : cases) {
		*ptep = c.entry;
		unsigned long reports = pte_bad_reports;
		printk_capture cap;
		// A result of 0 does not mean that a page was mapped, only that the access may be tried
		// again.
		EXPECT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), c.result) << c.what;
		EXPECT_EQ(pte_bad_reports, reports + c.reported) << c.what;
	}
	// The page is held until the loop ends because the migration entry names its frame.
	__free_pages(moving, 0);
	EXPECT_TRUE(pte_none(*ptep)) << "the write-protect marker is cleared";
	ASSERT_EQ(mm_fault_resolve(a, BASE, PF_REQ_WRITE), 0u);
	EXPECT_TRUE(pte_present(*ptep)) << "and the refault allocates";
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
}

TEST_F(Faults, UnshareOfASharedAreaIsAPlainRead)
{
	u32 shared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	vm_area_struct *a = add_area(BASE, 1, shared);
	/* A shared anonymous area without callbacks has nothing to map. */
	EXPECT_EQ(mm_fault_resolve(a, BASE, PF_REQ_UNSHARE), FAULT_RES_SIGBUS);
	vm_area_struct *p = add_area(BASE + 0x10000, 1, ANON_RW);
	// In a private area with an empty slot there is nothing to copy, so the request maps the zero
	// page as a read would.
	ASSERT_EQ(mm_fault_resolve(p, BASE + 0x10000, PF_REQ_UNSHARE), 0u);
	EXPECT_EQ(pte_pfn(entry_at(BASE + 0x10000)), zero_page_pfn);
}

u32 truncating_mkwrite(page_fault_request *req)
{
	fake->mkwrites++;
	// Clearing the mapping is how the fault can see, once the callback is back, that the page no
	// longer belongs to the file.
	req->result_page->mapping = nullptr; /* truncated while it ran */
	return 0;
}
constexpr vm_area_operations truncating_ops = {.fault = fake_fault,
					       .page_mkwrite = truncating_mkwrite};

TEST_F(FileFaults, ATruncatingPageMkwriteEndsTheFaultForARefault)
{
	u32 flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	vm_area_struct *a = file_area(flags, &truncating_ops);
	int refs = folio_ref_count(page_folio(state.pages[4]));
	// The result is 0 with the slot left empty, so the access simply faults again. The reference
	// and the lock taken along the way must both be gone.
	EXPECT_EQ(mm_fault_resolve(a, BASE + 4 * PAGE_SIZE, PF_REQ_WRITE), 0u);
	EXPECT_EQ(state.mkwrites, 1u);
	EXPECT_TRUE(pte_none(entry_at(BASE + 4 * PAGE_SIZE)));
	EXPECT_EQ(folio_ref_count(page_folio(state.pages[4])), refs) << "its reference is dropped";
	EXPECT_FALSE(folio_test_flag(page_folio(state.pages[4]), PG_locked));
}

} // namespace

TEST_F(FileFaults, AFaultLocationNamesTheFileTheOffsetAndTheArea)
{
	dentry d = {};
	// A dentry that is its own parent is a root, so a walk up the path ends here.
	d.parent = &d;
	d.name.name = "prog";
	d.name.len = 4;
	state.f.f_path.dentry = &d;
	// The area starts at file page 2, so BASE + 0x1234 is file offset 0x2000 + 0x1234 = 0x3234;
	// its eight pages give the length 8000 in the expected text.
	file_area(VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, &notify_ops, 2);
	read_to_write();
	add_area(BASE + 16 * PAGE_SIZE, 1, ANON_RW);
	write_to_read();
	task_struct *me = get_current();
	mm_struct *saved = me->mm;
	// The location is looked up in the current task's mm, so the test's mm has to stand in for it.
	me->mm = &mm;
	printk_capture cap;
	vma_print_fault_location(" in ", BASE + 0x1234);
	vma_print_fault_location(" in ", BASE + 8 * PAGE_SIZE);  /* between areas */
	vma_print_fault_location(" in ", BASE + 16 * PAGE_SIZE); /* an anonymous area */
	// The same address as in the first call is used, so the held write lock is the only reason for
	// it to print nothing.
	read_to_write();
	vma_print_fault_location(" in ", BASE + 0x1234); /* the lock is not to be had */
	write_to_read();
	me->mm = saved;
	char want[48];
	snprintf(want, sizeof(want), " in prog[3234,%lx+8000]", (unsigned long)BASE);
	std::string text = cap.text();
	EXPECT_NE(text.find(want), std::string::npos) << text;
	// The first and last match being the same means that the other three calls added no name.
	EXPECT_EQ(text.find("prog"), text.rfind("prog")) << "printed once only: " << text;
}
