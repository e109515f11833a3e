/*
 * The virtual-area allocator over fake page tables that are real: the
 * fake range is reserved host address space, the fake pages are a shared
 * memory file, and entering a page maps that page of the file at the
 * address, so the tests read and write through the mappings.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asm/host_timens.h>
#include <asm/pgtable.h>
#include <norva/execmem.h>
#include <norva/io.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>

#include "../lib/printk_capture.h"
#include "vmalloc_internal.h"
#include "vmalloc_test_area.h"

namespace
{

constexpr unsigned arena_pages = 1024; /* 4 MB of fake memory */
// 16 MB is 4096 pages, four times what the arena holds, so a test can run out of pages or out of
// addresses independently.
constexpr unsigned long range_bytes = 16ul << 20;

// The state behind the fake backend. The backend's function pointers carry no context argument, so
// the fakes reach it through fm, which SetUp makes anew for each test.
struct fake_machine {
	int fd = -1;
	char *arena = nullptr;
	char *range = nullptr;
	// Index i is the page frame number: record i, used[i] and the 4096 bytes at offset i * 4096 of
	// the file all describe the same page.
	std::vector<page> records = std::vector<page>(arena_pages);
	std::vector<bool> used = std::vector<bool>(arena_pages);
	// A table is made on demand and never erased or resized, so an entry pointer handed out by
	// fake_pte stays valid until the machine is deleted.
	std::map<unsigned long, std::vector<u32>> tables; /* by 4 MB index */
	unsigned flushes = 0;
	unsigned long flush_start = 0, flush_end = 0;
	// Any nonzero value refuses them; it is a switch and is not counted down.
	unsigned fail_runs = 0; /* runs above order 0 refused */
	// The budget for further allocations, kept apart from used so that a test can lower it to act
	// out a shortage while most of the arena is unused. The pages held are counted in in_use.
	unsigned pages_left = arena_pages;
	unsigned in_use = 0;
};
fake_machine *fm;

unsigned long fake_start(void)
{
	return reinterpret_cast<unsigned long>(fm->range);
}

unsigned long fake_end(void)
{
	return fake_start() + range_bytes;
}

u32 *fake_pte(unsigned long va, bool make)
{
	// The address splits as in a two-level table: 0x20403000 gives table 0x81 (va >> 22) and entry
	// 3 ((va >> 12) & 1023).
	auto it = fm->tables.find(va >> 22);
	if (it == fm->tables.end()) {
		if (!make)
			return nullptr;
		// The new vector is all zeros, so every entry of a fresh table starts out as not present.
		it = fm->tables.emplace(va >> 22, std::vector<u32>(1024)).first;
	}
	return &it->second[(va >> 12) & 1023];
}

void fake_pte_set(unsigned long va, u32 *ptep, u32 value)
{
	*ptep = value;
	// The entry itself is stored for any address, but the host mapping is changed only inside the
	// reserved range, because MAP_FIXED would replace whatever the test process has mapped
	// elsewhere.
	if (va < fake_start() || va >= fake_end())
		return;
	unsigned long pfn = value >> 12;
	void *at = reinterpret_cast<void *>(va);
	// The frame number is the entry without its low 12 bits. An I/O entry such as 0x0d006000 names
	// frame 0xd006, far past the 1024 arena pages, so it gets an inaccessible page just like a
	// cleared entry. A stray access through either faults at once instead of reading old data.
	if (value && pfn < arena_pages)
		ASSERT_NE(mmap(at, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fm->fd,
			       off_t(pfn) * 4096),
			  MAP_FAILED);
	else
		ASSERT_NE(mmap(at, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
			  MAP_FAILED);
}

void fake_flush(unsigned long start, unsigned long end)
{
	// Only the count and the last range are recorded. The host mapping has already changed in
	// fake_pte_set, so a missing flush shows up in these numbers and not as a stale read.
	fm->flushes++;
	fm->flush_start = start;
	fm->flush_end = end;
}

page *fake_pages_alloc(gfp_mask, unsigned order)
{
	unsigned n = 1u << order;
	// Order 0 passes even with fail_runs set, which is what lets the single-page fallback succeed.
	if ((order && fm->fail_runs) || fm->pages_left < n)
		return nullptr;
	// Stepping by n keeps a run aligned to its own size, and searching from the bottom makes the
	// result predictable: pages that were just freed at the low end are the next ones handed out.
	for (unsigned i = 0; i + n <= arena_pages; i += n) {
		bool free = true;
		for (unsigned j = 0; j < n && free; j++)
			free = !fm->used[i + j];
		if (!free)
			continue;
		for (unsigned j = 0; j < n; j++)
			fm->used[i + j] = true;
		fm->pages_left -= n;
		fm->in_use += n;
		return &fm->records[i];
	}
	return nullptr;
}

unsigned long fake_pages_bulk(gfp_mask gfp, unsigned long count, page **pages)
{
	unsigned long filled = 0;
	for (unsigned long i = 0; i < count; i++) {
		// A slot that is already filled is kept and still counted. The loop ends at the first page
		// it cannot get, so the result is the length of the filled front part of the array.
		if (!pages[i])
			pages[i] = fake_pages_alloc(gfp, 0);
		if (!pages[i])
			break;
		filled++;
	}
	return filled;
}

void fake_page_free(page *p)
{
	// The distance from the first record is the frame number. Pages come back one at a time, even
	// those that were handed out as a run.
	unsigned i = unsigned(p - fm->records.data());
	// Catches a page that is freed twice or was never allocated.
	EXPECT_TRUE(fm->used[i]);
	fm->used[i] = false;
	fm->pages_left++;
	fm->in_use--;
}

unsigned long fake_total(void)
{
	return arena_pages;
}

// Puts the allocator on a new fake machine for each test and gives the previous backend back
// afterwards.
class Vmalloc : public ::testing::Test
{
protected:
	// Copied when the fixture is constructed, before SetUp replaces the backend; TearDown depends
	// on this copy.
	vmalloc_backend saved = vmalloc_ops;
	void SetUp() override
	{
		fm = new fake_machine;
		fm->fd = memfd_create("vmalloc-test", 0);
		ASSERT_GE(fm->fd, 0);
		ASSERT_EQ(ftruncate(fm->fd, arena_pages * 4096), 0);
		// This second, shared view of the whole file plays the linear mapping: a byte written
		// through the fake range is visible here at its page's offset.
		void *a = mmap(nullptr, arena_pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
			       fm->fd, 0);
		ASSERT_NE(a, MAP_FAILED);
		fm->arena = static_cast<char *>(a);
		/* the range, aligned to 4 MB inside a larger reservation */
		void *r = mmap(nullptr, range_bytes + (4ul << 20), PROT_NONE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		ASSERT_NE(r, MAP_FAILED);
		// The extra 4 MB pays for the alignment. If the reservation begins 1 MB past a 4 MB
		// boundary, the start moves up 3 MB and 17 of the 20 MB remain, enough for the 16 MB
		// range.
		fm->range =
		    reinterpret_cast<char *>(ALIGN(reinterpret_cast<unsigned long>(r), 4ul << 20));
		// page_address has to turn record i into arena + i * 4096, so both the linear offset and
		// mem_map must point at this machine before pages are used.
		host_linear_offset = reinterpret_cast<uintptr_t>(fm->arena);
		mem_map = fm->records.data();
		// The initializers are positional and must follow the member order of vmalloc_backend.
		vmalloc_ops = {fake_start,      fake_end,       fake_pte,
			       fake_pte_set,    fake_flush,     fake_pages_alloc,
			       fake_pages_bulk, fake_page_free, fake_total};
		// Comes after the backend is in place, since the range the allocator manages is known only
		// through it.
		vmalloc_init();
	}
	void TearDown() override
	{
		vmalloc_ops = saved;
		close(fm->fd);
		delete fm;
	}
	static unsigned long addr(const void *p) { return reinterpret_cast<unsigned long>(p); }
	static u32 entry(unsigned long va)
	{
		// Looks without making a table, so a check leaves the page tables as they were; a missing
		// table reads as 0, like a cleared entry.
		u32 *p = fake_pte(va, false);
		return p ? *p : 0;
	}
};

TEST_F(Vmalloc, OneByteTakesAPageAndAGuardAndIsReusedAfterPurge)
{
	auto *p = static_cast<char *>(vmalloc_noprof(1));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(addr(p), fake_start());
	vm_struct *vm = vmalloc_area_find(p);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->span, 8192u);
	EXPECT_EQ(vm->page_count, 1u);
	EXPECT_EQ(vm->asked_size, 1u);
	EXPECT_EQ(vm->flags, VAREA_ALLOC);
	EXPECT_EQ(entry(addr(p)) & 0xfff, PAGE_KERNEL);
	EXPECT_EQ(entry(addr(p) + 4096), 0u); /* the guard page */
	p[0] = 'x';
	page *pg = vmalloc_to_page(p);
	ASSERT_NE(pg, nullptr);
	EXPECT_EQ(*static_cast<char *>(page_address(pg)), 'x');

	vfree(p);
	EXPECT_EQ(fm->in_use, 0u);
	EXPECT_EQ(entry(addr(p)), 0u);
	// The guard page counts too: one data page and one guard.
	EXPECT_EQ(vmap_lazy_pages, 2u);
	EXPECT_EQ(fm->flushes, 0u); /* lazily: no flush yet */
	void *q = vmalloc_noprof(1);
	EXPECT_EQ(addr(q), addr(p) + 8192); /* the freed range waits for its flush */
	vfree(q);
	vmap_flush_aliases();
	EXPECT_EQ(fm->flushes, 1u);
	EXPECT_EQ(fm->flush_start, addr(p));
	// Both freed areas, 8192 bytes each and side by side, are covered by a single flush of 16384
	// bytes.
	EXPECT_EQ(fm->flush_end, addr(p) + 16384);
	EXPECT_EQ(vmap_lazy_pages, 0u);
	EXPECT_EQ(vmalloc_noprof(1), p); /* merged back, the lowest range again */
	vfree(p);
}

TEST_F(Vmalloc, ReservingFromAnInterruptIsFatal)
{
	// The statement runs in a child process, so the raised count does not reach the tests that
	// follow.
	EXPECT_DEATH(
	    {
		    preempt_count_add(0x01000000); /* hard-interrupt count */
		    (void)vm_area_reserve(4096, VAREA_ALLOC);
	    },
	    "");
}

TEST_F(Vmalloc, MegabyteReadAndWrittenThroughItsMapping)
{
	auto *p = static_cast<unsigned char *>(vzalloc_noprof(1 << 20));
	ASSERT_NE(p, nullptr);
	// 1 MB is 256 pages; the guard takes address space but no memory.
	EXPECT_EQ(fm->in_use, 256u);
	for (unsigned i = 0; i < (1u << 20); i += 4096) {
		EXPECT_EQ(p[i], 0);
		// Each page is tagged with its own index, 0 to 255, which just fits a byte, so two pages
		// mapped in the wrong order would be noticed below.
		p[i] = static_cast<unsigned char>(i >> 12);
	}
	for (unsigned i = 0; i < (1u << 20); i += 4096)
		ASSERT_EQ(*static_cast<unsigned char *>(page_address(vmalloc_to_page(p + i))),
			  static_cast<unsigned char>(i >> 12));
	vfree(p);
	EXPECT_EQ(fm->in_use, 0u);
}

TEST_F(Vmalloc, ZeroedOnNodeAndFreedLater)
{
	auto *p =
	    static_cast<unsigned char *>(vmalloc_on_node(2 * 4096, 1, GFP_KERNEL, -1, nullptr));
	ASSERT_NE(p, nullptr);
	// Dirties the pages so that the zeros checked below must come from clearing and not from
	// untouched memory.
	memset(p, 0xa5, 2 * 4096);
	vfree(p);
	vmap_flush_aliases();
	/* the same pages and range again, now cleared */
	auto *z = static_cast<unsigned char *>(vmalloc_zeroed_on_node(2 * 4096, 0));
	ASSERT_EQ(z, p);
	EXPECT_EQ(z[0], 0);
	EXPECT_EQ(z[2 * 4096 - 1], 0);
	auto *q = static_cast<char *>(vmalloc_noprof(1));
	ASSERT_NE(q, nullptr);
	/* pushed only: both areas live until the work runs */
	vfree_later(z);
	vfree_later(q);
	vfree_later(nullptr);
	EXPECT_NE(vmalloc_area_find(z), nullptr);
	EXPECT_NE(vmalloc_area_find(q), nullptr);
	// Two pages of z and one of q are still held; the null push adds nothing.
	EXPECT_EQ(fm->in_use, 3u);
	vfree_later_run();
	EXPECT_EQ(vmalloc_area_find(z), nullptr);
	EXPECT_EQ(vmalloc_area_find(q), nullptr);
	EXPECT_EQ(fm->in_use, 0u);
}

TEST_F(Vmalloc, PagesFallBackFromRunsToSinglePages)
{
	fm->fail_runs = 1;
	void *p = vmalloc_noprof(64 * 4096);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(fm->in_use, 64u);
	vfree(p);
	/* too few pages: reported (the report is rate limited), nothing held */
	printk_capture log;
	fm->fail_runs = 0;
	fm->pages_left = 10;
	// The pages obtained before the budget of 10 runs out must be given back, which the in_use
	// check below confirms.
	EXPECT_EQ(vmalloc_noprof(20 * 4096), nullptr);
	EXPECT_NE(log.text().find("vmalloc error: size 81920, failed to allocate pages"),
		  std::string::npos);
	EXPECT_EQ(fm->in_use, 0u);
	fm->pages_left = arena_pages;
	// One page more than fake_total reports.
	EXPECT_EQ(vmalloc_noprof((arena_pages + 1) * 4096ul), nullptr);
	EXPECT_EQ(fm->in_use, 0u);
}

TEST_F(Vmalloc, IoremapAreasAreAlignedToTheirSize)
{
	struct {
		// 0x30000 is rounded up to the power of two 0x40000, 1 MB has to be a multiple of only
		// 0x80000, and a single page needs page alignment.
		unsigned long size, align;
	} cases[] = {{0x30000, 0x40000}, {1ul << 20, 0x80000}, {0x1000, 0x1000}};
	std::vector<vm_struct *> held;
	for (auto &t : cases) {
		/* a page area first, so that the next start is misaligned */
		held.push_back(vm_area_reserve(0x1000, VAREA_MAP));
		vm_struct *vm = vm_area_reserve(t.size, VAREA_IOREMAP);
		ASSERT_NE(vm, nullptr);
		EXPECT_EQ(addr(vm->base) % t.align, 0u) << std::hex << t.size;
		EXPECT_EQ(vm->span, t.size + 4096);
		held.push_back(vm);
	}
	for (vm_struct *vm : held)
		vmalloc_area_free(vm);
}

TEST_F(Vmalloc, IoRangesMapOnlyTheirWholeIoremapArea)
{
	printk_capture log;
	vm_struct *io = vm_area_reserve(0x2000, VAREA_IOREMAP);
	vm_struct *plain = vm_area_reserve(0x1000, VAREA_MAP);
	ASSERT_TRUE(io && plain);
	unsigned long base = addr(io->base);
	// An area not reserved for I/O gives -EINVAL, half of an I/O area gives -ERANGE, and the exact
	// area without its guard is accepted. The extra 0x200 is VMALLOC_IO_PROT_DROP, which must be
	// missing from the entries read back.
	EXPECT_EQ(vmalloc_map_io_range(addr(plain->base), addr(plain->base) + 0x1000, 0x0d006000,
				       PAGE_KERNEL_NCG),
		  -EINVAL);
	EXPECT_EQ(vmalloc_map_io_range(base, base + 0x1000, 0x0d006000, PAGE_KERNEL_NCG), -ERANGE);
	EXPECT_EQ(vmalloc_map_io_range(base, base + 0x2000, 0x0d006000, PAGE_KERNEL_NCG | 0x200),
		  0);
	EXPECT_EQ(entry(base), 0x0d006000u | PAGE_KERNEL_NCG);
	EXPECT_EQ(entry(base + 0x1000), 0x0d007000u | PAGE_KERNEL_NCG);
	EXPECT_NE(log.text().find("is not marked as VM_IOREMAP"), std::string::npos);
	EXPECT_NE(log.text().find("doesn't match vm_area"), std::string::npos);
	vmalloc_area_free(io);
	vmalloc_area_free(plain);
	EXPECT_EQ(entry(base), 0u);
}

TEST_F(Vmalloc, NonBlockingExhaustionFailsQuietlyBlockingPurges)
{
	printk_capture log;
	/* fill the range but one page and its guard */
	vm_struct *big = vm_area_reserve(range_bytes - 3 * 4096, VAREA_MAP);
	// With its own guard, big covers all but two pages of the range.
	ASSERT_NE(big, nullptr);
	void *small = vmalloc_noprof(4096);
	ASSERT_NE(small, nullptr);
	vfree(small); /* lazily freed: not yet reusable */
	// Purging is left to requests that may block, so this one has to fail although two lazily
	// freed pages would be enough for it.
	EXPECT_EQ(vmalloc_in_range(4096, 1, fake_start(), fake_end(), GFP_NOWAIT, PAGE_KERNEL, 0,
				   -1, nullptr),
		  nullptr);
	EXPECT_EQ(fm->flushes, 0u);
	EXPECT_EQ(vmap_lazy_pages, 2u);
	EXPECT_EQ(log.text().find("vmalloc"), std::string::npos) << log.text();
	/* a blocking request purges and gets the range back */
	EXPECT_EQ(vmalloc_noprof(4096), small);
	EXPECT_EQ(fm->flushes, 1u);
	vfree(small);
	/* nothing to purge: the warning */
	EXPECT_EQ(vmalloc_noprof(3 * 4096), nullptr);
	// The reported size includes the guard: three pages and one more make 16384. Only two pages
	// lie outside big, so no purge could make room.
	EXPECT_NE(log.text().find("vmalloc_node_range for size 16384 failed"), std::string::npos);
	vmalloc_area_free(big);
}

TEST_F(Vmalloc, VmapOfCallerPages)
{
	// Out of order on purpose: the second page of the mapping must be record 9, wherever its
	// neighbours lie.
	page *pages[3] = {&fm->records[5], &fm->records[9], &fm->records[7]};
	auto *p = static_cast<char *>(vmap(pages, 3, 0, PAGE_KERNEL));
	ASSERT_NE(p, nullptr);
	p[4096] = 'y';
	EXPECT_EQ(fm->arena[9 * 4096], 'y');
	vunmap(p);
	page *holes[2] = {&fm->records[1], nullptr};
	EXPECT_EQ(vmap(holes, 2, 0, PAGE_KERNEL), nullptr);
	// The first mapping and its guard took 0x4000 bytes and are freed only lazily, so the failed
	// attempt falls right behind them. It must leave no entry for records[1].
	EXPECT_EQ(entry(fake_start() + 0x4000), 0u);
	printk_capture log;
	vunmap(reinterpret_cast<void *>(fake_start() + 0x800000));
	EXPECT_NE(log.text().find("Trying to vunmap() nonexistent vm area"), std::string::npos);
	vfree(reinterpret_cast<void *>(fake_start() + 0x801000));
	EXPECT_NE(log.text().find("Trying to vfree() nonexistent vm area"), std::string::npos);
}

TEST_F(Vmalloc, Vrealloc)
{
	auto *p = static_cast<char *>(vmalloc_noprof(3 * 4096));
	ASSERT_NE(p, nullptr);
	memset(p, 'a', 3 * 4096);
	/* smaller within the pages: same address, the tail cleared on request */
	EXPECT_EQ(vrealloc(p, 2 * 4096 + 10, 0, GFP_KERNEL | __GFP_ZERO, -1), p);
	// 8202 bytes still need three pages. Byte 8201 is the last one kept and byte 8202 the first
	// one cleared.
	EXPECT_EQ(p[2 * 4096 + 9], 'a');
	EXPECT_EQ(p[2 * 4096 + 10], 0);
	/* whole pages released */
	EXPECT_EQ(vrealloc(p, 100, 0, GFP_KERNEL, -1), p);
	EXPECT_EQ(vmalloc_area_find(p)->page_count, 1u);
	EXPECT_EQ(fm->in_use, 1u);
	/* growing within the page present keeps it */
	EXPECT_EQ(vrealloc(p, 4000, 0, GFP_KERNEL, -1), p);
	/* beyond: a new area with the old contents */
	auto *q = static_cast<char *>(vrealloc(p, 5 * 4096, 0, GFP_KERNEL, -1));
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_EQ(q[0], 'a');
	// Byte 3999 is the last of the 4000 asked for before the move, so the copy must go by the
	// grown size and not by the earlier 100.
	EXPECT_EQ(q[3999], 'a');
	EXPECT_EQ(vrealloc(q, 0, 0, GFP_KERNEL, -1), nullptr);
	EXPECT_EQ(fm->in_use, 0u);
}

TEST_F(Vmalloc, VmallocinfoListsBusyThenUnpurgedAreas)
{
	void *p = vmalloc_noprof(1);
	void *io = ioremap_in_vmalloc(0x0d006000, 0x100, PAGE_KERNEL_NCG);
	void *gone = vmalloc_noprof(2 * 4096);
	ASSERT_TRUE(p && io && gone);
	vfree(gone);
	char buf[1024];
	ssize_t n = seq_file_read_all(&vmallocinfo_seq_ops, nullptr, buf, sizeof(buf));
	ASSERT_GT(n, 0);
	std::string text(buf, size_t(n));
	char want[128];
	// The size is printed with a width of 7 after one space, hence four spaces before 8192 and
	// three before 12288 below.
	snprintf(want, sizeof(want), "0x%08lx-0x%08lx    8192 ", addr(p), addr(p) + 8192);
	size_t at = text.find(want);
	ASSERT_NE(at, std::string::npos) << text;
	// Cut down to one line so that the text searched for cannot be found in another area's entry.
	std::string line = text.substr(at, text.find('\n', at) - at);
	EXPECT_NE(line.find(" pages=1 vmalloc"), std::string::npos) << line;
	EXPECT_NE(text.find(" phys=0x0d006000 ioremap\n"), std::string::npos) << text;
	snprintf(want, sizeof(want), "0x%08lx-0x%08lx   12288 unpurged vm_area\n", addr(gone),
		 addr(gone) + 12288);
	EXPECT_NE(text.find(want), std::string::npos) << text;
	EXPECT_LT(text.find("ioremap"), text.find("unpurged"));
	printk_capture log;
	EXPECT_TRUE(vmalloc_dump_object(static_cast<char *>(p) + 10));
	EXPECT_NE(log.text().find(" 1-page vmalloc region starting at 0x"), std::string::npos);
	// A lazily freed area is no longer a live region, even though the listing still shows it.
	EXPECT_FALSE(vmalloc_dump_object(gone));
	vfree(p);
	iounmap_in_vmalloc(io);
}

TEST_F(Vmalloc, VmMapRamCarvesBlocksAndFreesThemWhenAllDirty)
{
	page *pages[3] = {&fm->records[1], &fm->records[2], &fm->records[3]};
	auto *a = static_cast<char *>(vm_map_ram(pages, 3, -1));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(addr(a) % (4ul << 20), 0u); /* the block is aligned to 4 MB */
	a[4096] = 'r';
	EXPECT_EQ(fm->arena[2 * 4096], 'r');
	/* three pages take four: the next piece starts four pages on */
	auto *b = static_cast<char *>(vm_map_ram(pages, 1, -1));
	EXPECT_EQ(addr(b), addr(a) + 4 * 4096);
	vm_unmap_ram(a, 3);
	EXPECT_EQ(entry(addr(a)), 0u);
	vmap_area *va = vmap_area_find(addr(a));
	ASSERT_NE(va, nullptr); /* four pages dirty, the block stays */
	EXPECT_EQ(va->area_flags, VA_RAM_MAP | VA_RAM_BLOCK);
	/* fill the block up and free everything: at 1024 dirty pages it goes */
	std::vector<char *> pieces;
	// Four pages went to a and one to b, so 1019 single pages bring the block to 1024; the last
	// piece is page 1023.
	for (unsigned used = 5; used < 1024; used++)
		pieces.push_back(static_cast<char *>(vm_map_ram(pages, 1, -1)));
	EXPECT_EQ(addr(pieces.back()), addr(a) + 1023 * 4096);
	vm_unmap_ram(b, 1);
	for (char *p : pieces)
		vm_unmap_ram(p, 1);
	EXPECT_EQ(vmap_area_find(addr(a)), nullptr);
	// No guard is counted here: the block is exactly 1024 pages, and it is freed as one area once
	// 4 + 1 + 1019 pages are dirty.
	EXPECT_EQ(vmap_lazy_pages, 1024u);
	/* more than 32 pages: an area of their own */
	std::vector<page *> many(40, &fm->records[4]);
	auto *big = static_cast<char *>(vm_map_ram(many.data(), 40, -1));
	ASSERT_NE(big, nullptr);
	vmap_area *own = vmap_area_find(addr(big));
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(own->range_end - own->range_start, 40u * 4096);
	// The count must be the one given to vm_map_ram, as it alone decides between the path for
	// blocks and the path for a separate area.
	vm_unmap_ram(big, 40);
	EXPECT_EQ(vmap_area_find(addr(big)), nullptr);
}

TEST_F(Vmalloc, ReadingTheRangeGivesZerosOutsideReadableAreas)
{
	void *io = ioremap_in_vmalloc(0x0d006000, 0x1000, PAGE_KERNEL_NCG);
	auto *p = static_cast<char *>(vmalloc_noprof(2 * 4096));
	ASSERT_TRUE(io && p);
	memset(p, 'd', 2 * 4096);
	/* from the I/O area through the data and its guard page into free space */
	unsigned long from = addr(io);
	size_t span = addr(p) + 4 * 4096 - from;
	// Filled with 'x' so that each zero expected below must really have been written.
	std::vector<char> out(span, 'x');
	kvec k = {out.data(), span};
	iov_iter it;
	iov_iter_kvec(&it, iter_dest, &k, 1, span);
	EXPECT_EQ(vmalloc_read_into(&it, reinterpret_cast<void *>(from), span), span);
	size_t data = addr(p) - from;
	for (size_t i = 0; i < span; i++) {
		// The zeros come about in three ways: the I/O area is skipped by its flag, since its frame
		// has no record here; the guard is a page not present inside a busy area; and the free
		// page is the remainder after the last area.
		char want = i >= data && i < data + 2 * 4096 ? 'd' : 0;
		ASSERT_EQ(out[i], want) << i;
	}
	vfree(p);
	iounmap_in_vmalloc(io);
}

TEST_F(Vmalloc, IoremapKeepsThePageOffset)
{
	char *p = static_cast<char *>(ioremap_in_vmalloc(0x0d000004, 8, PAGE_KERNEL_NCG));
	ASSERT_NE(p, nullptr);
	unsigned long base = addr(p) & ~0xffful;
	EXPECT_EQ(addr(p) - base, 4u);
	vm_struct *vm = vmalloc_area_find(p);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->span, 8192u); /* one page and the guard */
	EXPECT_EQ(vm->phys_base, 0x0d000000u);
	EXPECT_EQ(entry(base), 0x0d000000u | PAGE_KERNEL_NCG);
	/* outside the range: ignored */
	iounmap_in_vmalloc(reinterpret_cast<void *>(fake_start() - 4096));
	EXPECT_NE(vmalloc_area_find(p), nullptr);
	// The address still carries the offset 4, and the area must be found all the same.
	iounmap_in_vmalloc(p);
	EXPECT_EQ(vmalloc_area_find(p), nullptr);
	EXPECT_EQ(entry(base), 0u);
	EXPECT_EQ(ioremap_in_vmalloc(0xfffff000, 0x2000, PAGE_KERNEL_NCG), nullptr); /* wraps */
}

TEST_F(Vmalloc, ExecutableMemoryByKind)
{
	printk_capture log;
	execmem_table table = {};
	// 0x10000 bytes are 16 pages; each request of 100 bytes uses two of them, a page and its
	// guard.
	unsigned long start = fake_start(), mid = start + 0x10000;
	table.ranges[EXECMEM_DEFAULT] = {.start = start,
					 .end = mid,
					 .page_prot = PAGE_KERNEL_X,
					 .align_bytes = 4096,
					 .flags = EXECMEM_RANGE_ROX};
	execmem_init(&table);
	EXPECT_NE(log.text().find("execmem: ROX cache is not supported"), std::string::npos);
	EXPECT_FALSE(execmem_rox_kind(EXECMEM_DEFAULT));
	void *text = execmem_get(EXECMEM_KPROBES, 100); /* inherits the default range */
	void *data = execmem_get(EXECMEM_MODULE_DATA, 100);
	ASSERT_TRUE(text && data);
	EXPECT_LT(addr(data), mid);
	EXPECT_EQ(entry(addr(text)) & 0xfff, PAGE_KERNEL_X);
	// The data kind shares the default range but not its executable protection.
	EXPECT_EQ(entry(addr(data)) & 0xfff, PAGE_KERNEL);
	EXPECT_EQ(vmalloc_area_find(text)->flags, VAREA_ALLOC | VAREA_FLUSH_RESET_PERMS);
	/* the range full and no fallback */
	EXPECT_EQ(execmem_get(EXECMEM_DEFAULT, 0x10000), nullptr);
	// 16 pages and a guard make 17, more than the range holds even when empty.
	EXPECT_NE(log.text().find("execmem: unable to allocate memory"), std::string::npos);
	execmem_release(text);
	execmem_release(data);
	/* a table without a protection is refused */
	table.ranges[EXECMEM_DEFAULT].page_prot = 0;
	execmem_init(&table);
	EXPECT_NE(log.text().find("execmem: Invalid parameters for execmem allocator"),
		  std::string::npos);
	// After the refused table nothing can be allocated, although the earlier one had worked.
	EXPECT_EQ(execmem_get(EXECMEM_DEFAULT, 4096), nullptr);
}

/* Mapping into a user area: page by page through the kernel-page insertion (a recording fake here).
 */
TEST_F(Vmalloc, UserMappingOfAUserMappableArea)
{
	void *user = vmalloc_in_range(3 * 4096, 1, fake_start(), fake_end(), GFP_KERNEL,
				      PAGE_KERNEL, VAREA_USERMAP, -1, nullptr);
	void *plain = vmalloc_noprof(4096);
	ASSERT_NE(user, nullptr);
	ASSERT_NE(plain, nullptr);
	// Two user pages, so a remap of the whole area needs two kernel pages starting at the given
	// page offset.
	vm_area_struct &area = *vmalloc_test_user_area(0x20000000, 2);
	host_insert_calls = 0;
	host_insert_result = 0;
	/* pages 1 and 2 of the area into the two user pages */
	EXPECT_EQ(remap_vmalloc_range(&area, user, 1), 0);
	EXPECT_EQ(host_insert_calls, 2u);
	// The fake keeps the arguments of the last call: the second user page, which takes page 1 + 1
	// = 2 of the kernel area.
	EXPECT_EQ(host_insert_addr, 0x20000000u + 4096);
	EXPECT_EQ(host_insert_page, vmalloc_to_page(static_cast<char *>(user) + 2 * 4096));
	EXPECT_TRUE(vmalloc_test_area_fixed(&area)) << "neither grows nor is dumped";

	host_insert_calls = 0;
	struct {
		void *kaddr;
		unsigned long pgoff;
		const char *why;
	} refused[] = {
	    {user, 2, "pages 2 and 3 of a 3-page area"},
	    {plain, 0, "not user-mappable"},
	    {static_cast<char *>(user) + 1, 0, "kernel address not page aligned"},
	    {user, 1ul << 20, "page offset too large"},
	};
	for (auto &r : refused)
		EXPECT_EQ(remap_vmalloc_range(&area, r.kaddr, r.pgoff), -EINVAL) << r.why;
	EXPECT_EQ(remap_vmalloc_range_partial(&area, 0x20000010, user, 0, 4096), -EINVAL)
	    << "user address not page aligned";
	// Each refusal comes before the first insertion, so a rejected call leaves no partly mapped
	// area.
	EXPECT_EQ(host_insert_calls, 0u);
	/* the first insertion error ends it */
	host_insert_result = -EBUSY;
	EXPECT_EQ(remap_vmalloc_range(&area, user, 0), -EBUSY);
	EXPECT_EQ(host_insert_calls, 1u);
	host_insert_result = 0;
	vfree(user);
	vfree(plain);
}

} // namespace
