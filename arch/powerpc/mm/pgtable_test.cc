/*
 * Kernel page tables and block translations: the protection table, early
 * I/O mappings and their addresses, mappings inside a BAT block, the double
 * mapping check, the BAT words for the console's memory and the block sizes,
 * and attribute changes of module and virtual-allocation pages.
 */
#include "../../../lib/test_errno.h"

#include <cstring>

#include <gtest/gtest.h>

#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/spr.h>

#include "../../../lib/printk_capture.h"

namespace
{

// Checks the page-table, block-translation and attribute code by comparing the exact words it
// leaves in its tables. Those tables and the BAT arrays are globals, so the fixture empties them
// before a test, puts the I/O allocator back at its top and builds the early tables. A test then
// calls a mapping function and reads the entries, BAT words or log it produced. MemoryAttr extends
// the fixture with two page tables of its own, so that attribute changes can be checked entry by
// entry.
struct KernelTables : ::testing::Test {
	void SetUp() override
	{
		// The order matters at the end: ppc_early_fixmap_init() enters its two page tables in
		// ppc_kernel_pgdir, so it must run after the directory is cleared.
		host_ppc_reset();
		cpu_identify(0, 0x00087102);
		memset(ppc_kernel_pgdir, 0, sizeof(ppc_kernel_pgdir));
		memset(ppc_fixmap_pte, 0, sizeof(ppc_fixmap_pte));
		memset(ppc_early_ioremap_slot, 0, sizeof(ppc_early_ioremap_slot));
		memset(ppc_bats, 0, sizeof(ppc_bats));
		memset(ppc_bat_addrs, 0, sizeof(ppc_bat_addrs));
		ppc_ioremap_bot = IOREMAP_TOP;
		ppc_early_fixmap_init();
	}
	// The BAT array outlives the test; a block left valid here would still translate addresses for
	// whatever runs next.
	void TearDown() override { memset(ppc_bats, 0, sizeof(ppc_bats)); }
};

// The words differ from 0x111 by three bits: any access adds 0x004, execute adds 0x200, and write
// adds 0x400 only when the mapping is shared. Shared read, write and execute is thus 0x111 + 0x004
// + 0x200 + 0x400 = 0x715.
TEST(VmGetPageProt, ProtectionTable)
{
	struct {
		unsigned long flags;
		u32 prot;
	} cases[] = {
	    {0, 0x111},
	    {VM_READ, 0x115},
	    {VM_READ | VM_WRITE, 0x115}, /* private writable: read-only until copied */
	    {VM_WRITE, 0x115},
	    {VM_EXEC, 0x311},
	    {VM_READ | VM_EXEC, 0x315},
	    {VM_SHARED | VM_READ | VM_WRITE, 0x515},
	    {VM_SHARED | VM_READ | VM_WRITE | VM_EXEC, 0x715},
	    {VM_SHARED | VM_READ, 0x115},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vm_get_page_prot(c.flags), c.prot) << "flags " << c.flags;
}

TEST_F(KernelTables, EarlyIoremapSlotAddresses)
{
	// The slots lie 256 KB apart and cross a 4 MB directory boundary: slot 0 is at 0xffbe0000,
	// under entry 0x3fe, and slot 1 at 0xffc20000, under entry 0x3ff. That is why two page tables
	// are needed.
	for (unsigned i = 0; i < EARLY_IOREMAP_SLOTS; i++)
		EXPECT_EQ(ppc_early_ioremap_slot[i], 0xffbe0000ul + i * 0x40000);
	// A directory entry that points to a page table is the bare table address, with no flag bits.
	EXPECT_EQ(ppc_kernel_pgdir[0x3fe], u32(reinterpret_cast<uintptr_t>(ppc_fixmap_pte[0])));
	EXPECT_EQ(ppc_kernel_pgdir[0x3ff], u32(reinterpret_cast<uintptr_t>(ppc_fixmap_pte[1])));
}

TEST_F(KernelTables, EarlyIoremapTakesPagesDownFromTheTop)
{
	printk_capture cap;
	void *ctrl = ioremap(0x0d800100, 0x300);
	// The page offset 0x100 of the physical address is carried over into the returned address,
	// while the entry itself maps the whole page.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(ctrl), 0xffbde100u);
	EXPECT_TRUE(cap.contains("ioremap() called early from ")) << cap.text();
	EXPECT_TRUE(cap.contains("Use early_ioremap() instead"));
	ppc_pte *pte = ppc_kernel_pte(0xffbde000);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(*pte, 0x0d800000u | PAGE_KERNEL_NCG);

	/* Two pages: the range is page-aligned at both ends. */
	void *two = ppc_ioremap_wc(0x0c002ff0, 0x20);
	// 0x0c002ff0 + 0x20 ends at 0x0c003010, so 32 bytes touch two pages. The pair is placed
	// directly below the first mapping and the result keeps offset 0xff0.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(two), 0xffbdcff0u);
	EXPECT_EQ(*ppc_kernel_pte(0xffbdc000), 0x0c002000u | PAGE_KERNEL_NC);
	EXPECT_EQ(*ppc_kernel_pte(0xffbdd000), 0x0c003000u | PAGE_KERNEL_NC);
	// The allocator's bottom is now the lowest page handed out; the next mapping goes below it.
	EXPECT_EQ(ppc_ioremap_bot, 0xffbdc000u);

	/* Executable is never given to I/O; writable gets dirty. */
	void *p = ppc_ioremap_prot(0x0c004000, 4, _PAGE_PRESENT | _PAGE_RW | _PAGE_EXEC);
	EXPECT_EQ(*ppc_kernel_pte(reinterpret_cast<uintptr_t>(p)),
		  0x0c004000u | _PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	EXPECT_EQ(ioremap(0x1000, 0), nullptr) << "size 0";
}

TEST_F(KernelTables, IoremapInsideABatBlockUsesTheBlock)
{
	// The upper word is the block address plus 0x2, the supervisor-valid bit, with a zero length
	// field for 128 KB. In the lower word 0x28 is cache-inhibited and guarded, and 0x2 is
	// read/write.
	setbat(1, 0xfffe0000, 0x0d000000, 0x20000, PAGE_KERNEL_NCG);
	EXPECT_EQ(ppc_bats[1].dbatu, 0xfffe0002u);
	EXPECT_EQ(ppc_bats[1].dbatl, 0x0d00002au);
	printk_capture cap;
	void *exi = ioremap(0x0d006800, 0x40);
	// The address is the block base plus the offset in the block: 0xfffe0000 + 0x6800.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(exi), 0xfffe6800u);
	EXPECT_EQ(ppc_ioremap_bot, IOREMAP_TOP) << "no page was mapped";
	EXPECT_FALSE(cap.contains("ioremap()"));
	EXPECT_EQ(ppc_v_block_mapped(0xfffe6800), 0x0d006800u);
	// The last byte of the block and the first byte after it pin the upper bound; 0 means that no
	// block covers the address.
	EXPECT_EQ(ppc_p_block_mapped(0x0d01ffff), 0xfffffffful);
	EXPECT_EQ(ppc_p_block_mapped(0x0d020000), 0ul);
}

TEST_F(KernelTables, MappingAPageTwiceStops)
{
	ASSERT_EQ(ppc_map_kernel_page(0xffbd0000, 0x0c000000, PAGE_KERNEL_NCG), 0);
	// The death test runs the call in a child process, so the first mapping is still in place here
	// for the unmap that follows.
	EXPECT_DEATH((void)ppc_map_kernel_page(0xffbd0000, 0x0c001000, PAGE_KERNEL_NCG), "");
	ppc_unmap_kernel_page(0xffbd0000);
	EXPECT_EQ(*ppc_kernel_pte(0xffbd0000), 0u);
	EXPECT_EQ(ppc_map_kernel_page(0xffbd0000, 0x0c001000, PAGE_KERNEL_NCG), 0)
	    << "an unmapped page can be mapped again";
}

// The result is the largest power of two that both fits in the range and divides the base. From
// 0x10000000 to 0x13f00000 there are 63 MB, which gives 32 MB; 0x12345000 is only 4 KB aligned,
// which gives 0x1000 however long the range is.
TEST_F(KernelTables, BlockSizes)
{
	struct {
		unsigned long base, top, size;
	} cases[] = {
	    {0, 24u << 20, 16u << 20},           {16u << 20, 24u << 20, 8u << 20},
	    {0x10000000, 0x13f00000, 32u << 20}, {0x13e00000, 0x13f00000, 1u << 20},
	    {0, 0x40000000, 0x10000000}, /* capped at 256 MB */
	    {0x12345000, 0x13000000, 0x1000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ppc_block_size(c.base, c.top), c.size) << std::hex << c.base;
}

TEST_F(KernelTables, MapinRamWordsForMEM1)
{
	// 24 MB cannot be one block, so the data side uses 16 MB in BAT 0 and 8 MB in BAT 1.
	EXPECT_EQ(ppc_mmu_mapin_ram(0, 24u << 20), 24ul << 20);
	// The length field of an 8 MB block is 0xfc and the supervisor-valid bit 0x2, together 0xfe;
	// for 16 MB they give 0x1fe.
	EXPECT_EQ(ppc_bats[0].ibatu, 0xc00000feu) << "IBAT0: 8 MB at the kernel base";
	EXPECT_EQ(ppc_bats[0].ibatl, 0x00000001u) << "read-only, WIMG 0 on the 750CL";
	EXPECT_EQ(ppc_bats[0].dbatu, 0xc00001feu);
	EXPECT_EQ(ppc_bats[0].dbatl, 0x00000002u) << "read/write, no M bit";
	EXPECT_EQ(ppc_bats[1].dbatu, 0xc10000feu);
	EXPECT_EQ(ppc_bats[1].dbatl, 0x01000002u);
	// The address falls in the second block: 0x01000000 plus offset 0x234567.
	EXPECT_EQ(ppc_v_block_mapped(0xc1234567), 0x01234567u);
}

TEST_F(KernelTables, NoFreeBatIsReported)
{
	// Eight adjacent 128 KB blocks occupy every BAT, so the search has nothing to return.
	for (int b = 0; b < 8; b++)
		setbat(b, 0xd0000000 + b * 0x20000, b * 0x20000, 0x20000, PAGE_KERNEL);
	EXPECT_EQ(ppc_find_free_bat(), -1);
	printk_capture cap;
	// Index -1 asks setbat() to choose a free BAT itself; with none left it logs the physical
	// address instead of overwriting a block.
	setbat(-1, 0xe0000000, 0x12340000, 0x20000, PAGE_KERNEL);
	EXPECT_TRUE(cap.contains("setbat: no BAT available for mapping 0x12340000")) << cap.text();
	EXPECT_EQ(ppc_mmu_mapin_ram(0, 0x20000), 0ul) << "nothing mapped without a free BAT";
}

TEST_F(KernelTables, PhysMemAccessProtForNonRam)
{
	// With no machine hook the general rule applies. The frame is outside RAM, so the coherence
	// bit 0x10 goes and the uncached and guarded bits 0x28 come: 0x595 becomes 0x585, then 0x5ad.
	ppc_md.phys_mem_access_prot = nullptr;
	EXPECT_EQ(ppc_phys_mem_access_prot(0x0d800, 1, 0x595), 0x5adu);
}

/* Pages of the module area and of the virtual-allocation range, in tables of the test. */
struct MemoryAttr : KernelTables {
	// Each table covers 4 MB from its base. The 4096-byte alignment keeps the low bits of the
	// directory entries clear, since set bits there would mark a block mapping.
	static constexpr unsigned long MODULE = 0xbc000000, VMALLOC = 0xc2000000;
	alignas(4096) ppc_pte modules[PTRS_PER_PTE] = {};
	alignas(4096) ppc_pte vmalloc_pages[PTRS_PER_PTE] = {};
	void *saved_high_memory = nullptr;

	void SetUp() override
	{
		// The base set-up clears the directory, so the test's own tables can be entered only after
		// it.
		KernelTables::SetUp();
		saved_high_memory = high_memory;
		high_memory = reinterpret_cast<void *>(0xc1800000ul); /* 24 MB of linear map */
		ppc_kernel_pgdir[pgd_index(MODULE)] = u32(reinterpret_cast<uintptr_t>(modules));
		ppc_kernel_pgdir[pgd_index(VMALLOC)] =
		    u32(reinterpret_cast<uintptr_t>(vmalloc_pages));
	}
	void TearDown() override
	{
		high_memory = saved_high_memory;
		KernelTables::TearDown();
	}
	// Counts the TLB invalidations recorded in the host log since its last reset.
	size_t tlbies(void)
	{
		size_t n = 0;
		for (size_t i = 0; i < host_ppc_log_count(); i++)
			n += host_ppc_log_entry(i)->op == host_ppc_op::tlbie;
		return n;
	}
};

TEST_F(MemoryAttr, EachActionClearsAndSetsItsBits)
{
	struct {
		int action;
		ppc_pte before, after;
	} cases[] = {
	    {PPC_ATTR_RO, 0x00123595, 0x00123195},  {PPC_ATTR_RW, 0x00123115, 0x00123595},
	    {PPC_ATTR_NX, 0x00123795, 0x00123595},  {PPC_ATTR_X, 0x00123595, 0x00123795},
	    {PPC_ATTR_NP, 0x00123595, 0x00123594},  {PPC_ATTR_P, 0x00123594, 0x00123595},
	    {PPC_ATTR_ROX, 0x00123595, 0x00123395}, /* read-only executable module text */
	};
	for (const auto &c : cases) {
		// The entry is rewritten for each case, so no action sees the result of the one before.
		// Index 1 matches the address MODULE + 0x1000.
		modules[1] = c.before;
		EXPECT_EQ(ppc_change_memory_attr(MODULE + 0x1000, 1, c.action), 0);
		EXPECT_EQ(modules[1], c.after) << "action " << c.action;
	}
	// 0xc1800000 + 0x01000000 is 0xc2800000, which rounds down to 0xc2000000.
	EXPECT_EQ(ppc_vmalloc_start(), VMALLOC) << "(24 MB + 16 MB) rounded down to 16 MB";
	vmalloc_pages[0] = 0x00200595;
	EXPECT_EQ(ppc_change_memory_attr(VMALLOC, 1, PPC_ATTR_RO), 0);
	EXPECT_EQ(vmalloc_pages[0], 0x00200195u);

	/* Before the set-up knows the end of the linear map there is no such range. */
	high_memory = nullptr;
	EXPECT_FALSE(ppc_in_vmalloc_or_modules(VMALLOC));
	EXPECT_FALSE(ppc_in_vmalloc_or_modules(0x10000000));
	EXPECT_TRUE(ppc_in_vmalloc_or_modules(MODULE));
}

TEST_F(MemoryAttr, EveryChangedPageIsFlushedAndEmptyEntriesAreSkipped)
{
	modules[0] = 0x00300595;
	modules[2] = 0x00302595;
	// Empties the log, so that only invalidations made by the next call are counted.
	host_ppc_reset();
	EXPECT_EQ(ppc_change_memory_attr(MODULE, 3, PPC_ATTR_NX), 0);
	EXPECT_EQ(modules[1], 0u) << "an empty entry stays empty";
	EXPECT_EQ(tlbies(), 2u) << "one TLB invalidation per changed page";

	/* A page loaded in the hash table loses its loaded bit with its hash entry. */
	modules[0] = 0x00300595 | _PAGE_HASHPTE;
	EXPECT_EQ(ppc_change_memory_attr(MODULE, 1, PPC_ATTR_RO), 0);
	EXPECT_EQ(modules[0], 0x00300195u);
}

TEST_F(MemoryAttr, RefusedRangesAndActionsChangeNothing)
{
	printk_capture cap;
	// The last entry of the module table serves as a sentinel. In the two-page case its page is
	// valid and only the next one lacks a table, so an unchanged sentinel shows that the whole
	// range is checked before anything is written.
	modules[PTRS_PER_PTE - 1] = 0x00400595;
	struct {
		unsigned long addr, pages;
		int action;
		int result;
	} cases[] = {
	    {MODULE + 0x3ff000, 0, PPC_ATTR_RO, 0},       /* no pages */
	    {0xc0001000, 1, PPC_ATTR_RO, -EINVAL},        /* the linear map */
	    {0xbbfff000, 2, PPC_ATTR_RO, -EINVAL},        /* starts below the module area */
	    {MODULE + 0x3ff000, 2, PPC_ATTR_RO, -EINVAL}, /* runs into a missing table */
	    {MODULE + 0x3ff000, 1, 7, -EINVAL},           /* unknown action */
	    {MODULE + 0x3ff000, 1, -1, -EINVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(ppc_change_memory_attr(c.addr, c.pages, c.action), c.result)
		    << std::hex << c.addr << " " << c.pages << " " << c.action;
		EXPECT_EQ(modules[PTRS_PER_PTE - 1], 0x00400595u) << std::hex << c.addr;
	}
	EXPECT_TRUE(cap.contains("unknown action 7")) << cap.text();
}

TEST_F(MemoryAttr, BlockEntryIsFatal)
{
	// A low bit in the directory entry turns it from a table pointer into a block mapping, which
	// has no page entries to change.
	ppc_kernel_pgdir[pgd_index(MODULE)] |= 0x1;
	EXPECT_DEATH((void)ppc_change_memory_attr(MODULE, 1, PPC_ATTR_RO), "");
}

} // namespace
