/*
 * The hashed page table on a fake table: the loader's protection bits on a
 * load and after a store, both groups full, removal, the table's size and
 * SDR1 for the console's memory sizes, the mended TLB flush, and context ids
 * with their round-robin wrap and exhaustion.
 */
#include "../../../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/cputable.h>
#include <asm/host_pages.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/spr.h>
#include <norva/memblock.h>

#include "../../../../lib/printk_capture.h"

namespace
{

// Must be a power of two, because ppc_htab_set derives the mask as groups - 1. 1024 groups of 64
// bytes make 65536 bytes, the 16 pages of TABLE_ORDER.
constexpr u32 GROUPS = 1024;
constexpr unsigned TABLE_ORDER = 4; /* 64 KB */

// Each test gets an empty table installed in the global ppc_htab, plus a one-entry user directory
// that leads to ptes. Tests write PTEs straight into ptes and let the loader find them through
// pgdir.
struct HashTable : ::testing::Test {
	ppc_hpte *table = nullptr;
	u32 pgdir[1024] = {};
	// Page alignment matters: table_entry masks the directory entry with PTE_RPN_MASK, so a table
	// off a page boundary would be looked up at the wrong address.
	alignas(4096) u32 ptes[1024] = {};

	void SetUp() override
	{
		host_ppc_reset();
		cpu_identify(0, 0x00087102);
		table = static_cast<ppc_hpte *>(host_pages_alloc(TABLE_ORDER));
		memset(table, 0, GROUPS * 64);
		ppc_htab_set(table, 0x00f00000, GROUPS);
		ppc_hpte_next_slot = 0;
		// ppc_hash_page reads the VSID from the segment register, here number 0x10000000 >> 28 =
		// 1. ppc_add_hash_page and ppc_flush_hash_pages compute it from a context id instead and
		// ignore this value.
		host_sr_write(1, 0x123); /* the user segment of 0x10000000 */
		pgdir[pgd_index(0x10000000)] = u32(reinterpret_cast<uintptr_t>(ptes));
	}
	void TearDown() override
	{
		// Uninstalled before the pages are freed, so that the global never points at released
		// memory. With a null base the lookups return nullptr and ppc_hash_page returns -EFAULT.
		ppc_htab_set(nullptr, 0, 1);
		host_pages_free(table, TABLE_ORDER);
	}

	static u32 w0(const ppc_hpte *e) { return be32_to_cpu(e->w0); }
	static u32 w1(const ppc_hpte *e) { return be32_to_cpu(e->w1); }
	// Works out the primary group separately from the code under test. For VSID 0x123 and ea
	// 0x10002000 the hash is 0x123 ^ 0x0002 = 0x121, so the group starts at entry 0x121 * 8 =
	// 2312.
	ppc_hpte *group_of(u32 vsid, unsigned long ea)
	{
		u32 hash = (vsid & 0x7ffff) ^ u32((ea >> 12) & 0xffff);
		return table + (hash & (GROUPS - 1)) * 8;
	}
	// Matches the exact address, so an invalidation of another page in the same congruence class
	// is not counted.
	size_t tlbies_of(unsigned long ea)
	{
		size_t n = 0;
		for (size_t i = 0; i < host_ppc_log_count(); i++) {
			const host_ppc_event *e = host_ppc_log_entry(i);
			n += e->op == host_ppc_op::tlbie && e->value == ea;
		}
		return n;
	}
};

// The same page is faulted twice. The load finds _PAGE_HASHPTE clear and takes a free slot; the
// store finds it set, so ppc_create_hpte issues tlbie, searches, and rewrites only the second
// word.
TEST_F(HashTable, LoadGivesReadOnlyThenStoreMakesDirtyAndWritable)
{
	const unsigned long ea = 0x10002000;
	u32 &pte = ptes[pte_index(ea)];
	pte = 0x00345000 | _PAGE_PRESENT | _PAGE_READ | _PAGE_RW;

	ASSERT_EQ(ppc_hash_page(HASH_ACCESS_LOAD, ea, true, pgdir), 0);
	EXPECT_EQ(pte & (_PAGE_ACCESSED | _PAGE_HASHPTE | _PAGE_DIRTY),
		  u32(_PAGE_ACCESSED | _PAGE_HASHPTE));
	ppc_hpte *e = ppc_hpte_find(0x123, ea);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(w0(e), HPTE_V | (0x123u << 7) | ((ea >> 22) & 0x3f));
	EXPECT_EQ(w1(e) & PTE_RPN_MASK, 0x00345000u);
	EXPECT_EQ(w1(e) & HPTE_PP, 3u) << "a clean page loads read-only";
	// The loader copies the PTE's accessed and dirty bits into the second word, where they serve
	// as R and C. After a load only R is set.
	EXPECT_EQ(w1(e) & (HPTE_R | HPTE_C), HPTE_R);
	EXPECT_EQ(w1(e) & (_PAGE_RW | _PAGE_EXEC | _PAGE_READ | _PAGE_COHERENT), 0u)
	    << "software bits and M (not needed on the 750CL) stay out of the entry";
	EXPECT_EQ(e, group_of(0x123, ea)) << "the first free slot of the primary group";

	host_ppc_log_clear();
	ASSERT_EQ(ppc_hash_page(HASH_ACCESS_STORE, ea, true, pgdir), 0);
	EXPECT_TRUE(pte & _PAGE_DIRTY);
	EXPECT_EQ(ppc_hpte_find(0x123, ea), e) << "the loaded entry is updated in place";
	EXPECT_EQ(w1(e) & HPTE_PP, 1u) << "writable and dirty: read/write";
	EXPECT_EQ(w1(e) & HPTE_C, HPTE_C);
	EXPECT_EQ(tlbies_of(ea), 1u) << "the old translation is invalidated";
}

TEST_F(HashTable, LoaderRefusals)
{
	const unsigned long ea = 0x10003000;
	u32 &pte = ptes[pte_index(ea)];
	pte = 0x00400000 | _PAGE_PRESENT | _PAGE_READ;
	EXPECT_EQ(ppc_hash_page(HASH_ACCESS_STORE, ea, true, pgdir), -EFAULT) << "read-only page";
	EXPECT_EQ(ppc_hash_page(HASH_ACCESS_EXEC, ea, true, pgdir), -EFAULT) << "no execute bit";
	// The permission test comes before the compare-and-exchange, so neither _PAGE_ACCESSED nor
	// _PAGE_HASHPTE has been set when the loader returns -EFAULT.
	EXPECT_EQ(pte, 0x00400000u | _PAGE_PRESENT | _PAGE_READ) << "a refusal changes nothing";
	EXPECT_EQ(ppc_hash_page(HASH_ACCESS_LOAD, 0xc0001000, true, pgdir), -EFAULT)
	    << "user access to a kernel address";
	EXPECT_EQ(ppc_hash_page(HASH_ACCESS_LOAD, 0x20000000, true, pgdir), -EFAULT)
	    << "no page table";
	EXPECT_EQ(ppc_hpte_find(0x123, ea), nullptr);
}

TEST_F(HashTable, KernelPagesKeepPPZeroAndUseTheKernelDirectory)
{
	alignas(4096) static u32 kptes[1024];
	const unsigned long ea = 0xd0005000;
	u32 saved = ppc_kernel_pgdir[pgd_index(ea)];
	// For kernel addresses table_entry uses the directory entry as a pointer, without __va, so the
	// address of kptes has to survive the cast to 32 bits.
	ppc_kernel_pgdir[pgd_index(ea)] = u32(reinterpret_cast<uintptr_t>(kptes));
	kptes[pte_index(ea)] = 0x01234000 | PAGE_KERNEL;
	// Segment 13 covers 0xd0000000. The loader masks the register with SR_VSID, so the lookup
	// below uses 0xddd without the high bit.
	host_sr_write(13, 0x20000ddd);

	ASSERT_EQ(ppc_hash_page(HASH_ACCESS_STORE, ea, false, nullptr), 0);
	ppc_hpte *e = ppc_hpte_find(0xddd, ea);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(w1(e) & HPTE_PP, 0u) << "kernel pages: PP 0 in segments with the user key";
	ppc_kernel_pgdir[pgd_index(ea)] = saved;
}

TEST_F(HashTable, BothGroupsFullReplaceTheNextPrimarySlot)
{
	const u32 vsid = 0x456;
	const unsigned long ea = 0x10007000;
	ppc_hpte *primary = group_of(vsid, ea);
	// Division binds tighter than the exclusive or. The hash 0x456 ^ 7 = 0x451 masks to group 81,
	// and 81 ^ 1023 gives secondary group 942.
	ppc_hpte *secondary = table + (size_t(primary - table) / 8 ^ (GROUPS - 1)) * 8;
	// The filler VSIDs differ from 0x456, so these entries occupy the slots without matching a
	// search for the page under test.
	for (int i = 0; i < 8; i++) {
		primary[i].w0 = cpu_to_be32(HPTE_V | (u32(0x700 + i) << 7));
		secondary[i].w0 = cpu_to_be32(HPTE_V | HPTE_H | (u32(0x800 + i) << 7));
	}
	// The counter is a byte offset that is advanced before use: (16 + 8) & 0x38 = 24, and 24 / 8
	// bytes an entry picks slot 3.
	ppc_hpte_next_slot = 2 * 8;
	ppc_create_hpte(vsid, ea, 0x00555000 | PAGE_KERNEL, 0);
	EXPECT_EQ(w0(&primary[3]), HPTE_V | (vsid << 7) | ((ea >> 22) & 0x3f));
	EXPECT_EQ(w1(&primary[3]) & PTE_RPN_MASK, 0x00555000u);
	EXPECT_EQ(ppc_hpte_next_slot, 3u * 8);

	ppc_hpte_next_slot = 7 * 8;
	// Adding 1024 pages changes only hash bits above the mask, so this address falls in the same
	// primary group. The offset becomes (56 + 8) & 0x38 = 0.
	ppc_create_hpte(vsid, ea + 0x1000 * GROUPS, 0x00666000 | PAGE_KERNEL, 0);
	EXPECT_EQ(w1(&primary[0]) & PTE_RPN_MASK, 0x00666000u) << "the counter wraps to slot 0";
}

TEST_F(HashTable, PrimaryFullGoesToTheSecondaryGroupWithH)
{
	const u32 vsid = 0x456;
	const unsigned long ea = 0x10009000;
	ppc_hpte *primary = group_of(vsid, ea);
	for (int i = 0; i < 8; i++)
		primary[i].w0 = cpu_to_be32(HPTE_V | (u32(0x700 + i) << 7));
	ppc_create_hpte(vsid, ea, 0x00777000 | PAGE_KERNEL, 0);
	ppc_hpte *e = ppc_hpte_find(vsid, ea);
	ASSERT_NE(e, nullptr);
	EXPECT_TRUE(w0(e) & HPTE_H);
	// The primary is group 0x45f & 0x3ff = 95 and the secondary 95 ^ 1023 = 928, so the distance
	// is positive and the unsigned division is meaningful.
	EXPECT_NE(size_t(e - primary) / 8, 0u);
}

TEST_F(HashTable, PreloadAndFlushOfContextPages)
{
	const unsigned long ea = 0x10010000;
	for (unsigned i = 0; i < 3; i++)
		ptes[pte_index(ea) + i] = (0x00800000 + i * 0x1000) | _PAGE_PRESENT | _PAGE_READ;
	// Only the first and third pages are loaded; the middle one stays without _PAGE_HASHPTE, which
	// the flush below uses to decide what to skip.
	ppc_add_hash_page(7, ea, &ptes[pte_index(ea)]);
	ppc_add_hash_page(7, ea + 0x2000, &ptes[pte_index(ea) + 2]);
	const u32 vsid = ppc_vsid(7, ea);
	// Context 7 in segment 1: 0x18870 + 0x111 = 0x18981.
	EXPECT_EQ(vsid, 7 * 0x3810u + 0x111);
	ppc_hpte *e = ppc_hpte_find(vsid, ea);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(w1(e) & HPTE_PP, 3u);
	EXPECT_TRUE(ptes[pte_index(ea)] & _PAGE_HASHPTE);
	EXPECT_FALSE(ptes[pte_index(ea) + 1] & _PAGE_HASHPTE);

	host_ppc_log_clear();
	ppc_add_hash_page(7, ea, &ptes[pte_index(ea)]);
	EXPECT_EQ(host_ppc_log_count(), 0u) << "an entry already loaded is left alone";

	ppc_flush_hash_pages(7, ea, pgdir[pgd_index(ea)], 3);
	EXPECT_EQ(ppc_hpte_find(vsid, ea), nullptr);
	EXPECT_EQ(ppc_hpte_find(vsid, ea + 0x2000), nullptr);
	EXPECT_FALSE(ptes[pte_index(ea)] & _PAGE_HASHPTE);
	EXPECT_EQ(tlbies_of(ea), 1u);
	EXPECT_EQ(tlbies_of(ea + 0x1000), 0u) << "a page never loaded is skipped";
	EXPECT_EQ(tlbies_of(ea + 0x2000), 1u);
}

TEST(HashTableSize, ForTheConsolesMemory)
{
	// One group per 32 KB of memory, rounded down to a power of two, with a floor of 1024 below 32
	// MB. For 87 MB that is 2784, rounded to 2048.
	struct {
		phys_addr_t memory;
		u32 groups;
	} cases[] = {
	    {24u << 20, 1024}, /* MEM1 alone: the minimum, 64 KB */
	    {31u << 20, 1024}, {32u << 20, 1024},
	    {88u << 20, 2048}, /* 2816 groups rounded down: 128 KB */
	    {87u << 20, 2048}, {256u << 20, 8192},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ppc_htab_groups(c.memory), c.groups) << (c.memory >> 20) << " MB";
}

TEST(HashTableSize, MMUInitHwPlacesTheTableAndPrintsItsSize)
{
	host_ppc_reset();
	cpu_identify(0, 0x00087102);
	/* 512 KB of "physical memory" at 0x00100000, aligned like the table. */
	void *ram = host_pages_alloc(7);
	uintptr_t saved_offset = host_linear_offset;
	// Makes __pa and __va translate between the host buffer and the pretended physical range, so
	// that the table really lies in memory the test owns.
	host_linear_offset = reinterpret_cast<uintptr_t>(ram) - 0x00100000;
	memblock_reset();
	ASSERT_EQ(memblock_add(0x00100000, 0x80000), 0);
	// MMU_init_hw takes the table's size from this variable, not from memblock, so 512 KB of
	// backing memory can stand for an 88 MB machine.
	ppc_total_memory = 88u << 20;

	printk_capture cap;
	MMU_init_hw();
	EXPECT_TRUE(cap.contains("Total memory = 88MB; using 128kB for hash table\n"))
	    << cap.text();
	EXPECT_EQ(ppc_htab.mask, 0x7ffu);
	EXPECT_EQ(ppc_htab.phys, 0x00160000u) << "top-down, aligned to its 128 KB size";
	EXPECT_EQ(ppc_sdr1, 0x00160000u | 1) << "HTABORG | (groups - 1) >> 10";
	EXPECT_EQ(ppc_htab.mb, 15u) << "2816 groups: 20 leading zeros";
	EXPECT_EQ(ppc_htab.mb2, 15u);
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x00160000, 0x20000));

	ppc_htab_set(nullptr, 0, 1);
	memblock_reset();
	host_linear_offset = saved_offset;
	host_pages_free(ram, 7);
}

TEST(TlbFlush, InvalidatesEveryCongruenceClass)
{
	host_ppc_reset();
	ppc_flush_tlb_all();
	std::vector<u32> pages;
	for (size_t i = 0; i < host_ppc_log_count(); i++)
		if (host_ppc_log_entry(i)->op == host_ppc_op::tlbie)
			pages.push_back(host_ppc_log_entry(i)->value >> 12);
	ASSERT_EQ(pages.size(), size_t(TLB_CONGRUENCE_CLASSES));
	for (u32 c = 0; c < TLB_CONGRUENCE_CLASSES; c++)
		EXPECT_EQ(pages[c] % TLB_CONGRUENCE_CLASSES, c);
	// The sync must follow the last tlbie, since it is what waits for the invalidations to
	// complete.
	EXPECT_EQ(host_ppc_log_entry(host_ppc_log_count() - 1)->op, host_ppc_op::sync);
}

// The id bitmap and the search position are globals, so they are cleared on both sides of each
// test; the expected ids depend on starting from 0.
struct Contexts : ::testing::Test {
	void SetUp() override { ppc_context_reset(); }
	void TearDown() override { ppc_context_reset(); }
};

TEST_F(Contexts, RoundRobinWithSegmentValues)
{
	ppc_mm_context a, b, c;
	ASSERT_EQ(ppc_init_new_context(&a), 0);
	ASSERT_EQ(ppc_init_new_context(&b), 0);
	EXPECT_EQ(a.id, 0u);
	EXPECT_EQ(b.id, 1u);
	EXPECT_EQ(b.sr0, 0x3810u);
	ppc_destroy_context(&a);
	EXPECT_EQ(a.id, MMU_NO_CONTEXT);
	ASSERT_EQ(ppc_init_new_context(&c), 0);
	EXPECT_EQ(c.id, 2u) << "a freed id is not reused before the search comes round";

	// Clears the fake segment registers, so that a zero in register 11 shows that the switch
	// stopped at 10.
	host_ppc_reset();
	ppc_switch_mmu_context(&b);
	for (unsigned n = 0; n <= 10; n++)
		EXPECT_EQ(host_sr_read(n), 0x3810u + n * 0x111) << "segment " << n;
	EXPECT_EQ(host_sr_read(11), 0u) << "the kernel's segments are left alone";
}

TEST_F(Contexts, WrapFrom7fffToZeroAndExhaustion)
{
	ppc_mm_context ctx;
	// Reusing one ctx does not release its earlier ids, because only ppc_destroy_context clears a
	// bitmap bit.
	for (u32 i = 0; i < MMU_CONTEXTS; i++) {
		ASSERT_EQ(ppc_init_new_context(&ctx), 0);
		ASSERT_EQ(ctx.id, i);
	}
	// The product 0x1c07c7f0 is wider than the mask, which leaves 0x07c7f0.
	EXPECT_EQ(ctx.sr0, (0x7fffu * 0x3810) & 0xfffff0);
	EXPECT_EQ(ppc_init_new_context(&ctx), -ENOMEM) << "all 32768 ids in use";

	ppc_mm_context zero = {0, 0}, mid = {0x1234, 0};
	// The order of freeing does not matter. The failed allocation left the search position at 0,
	// so id 0 is found first and 0x1234 next.
	ppc_destroy_context(&mid);
	ppc_destroy_context(&zero);
	ASSERT_EQ(ppc_init_new_context(&ctx), 0);
	EXPECT_EQ(ctx.id, 0u) << "after 0x7fff the search wraps to 0";
	ASSERT_EQ(ppc_init_new_context(&ctx), 0);
	EXPECT_EQ(ctx.id, 0x1234u);
}

TEST_F(Contexts, SwitchMmPointsTheTaskAtTheDirectoryAndLoadsSegments)
{
	alignas(8) unsigned char task[TASK_STRUCT_SIZE] = {};
	task_struct *t = reinterpret_cast<task_struct *>(task);
	// Left uninitialised because only the addresses are used; the switch never reads a directory
	// entry.
	u32 pgd_a[16], pgd_b[16];
	ppc_mm_arch a = {pgd_a, {}, 0}, b = {pgd_b, {}, 0};
	ASSERT_EQ(ppc_init_new_context(&a.context), 0);
	ASSERT_EQ(ppc_init_new_context(&b.context), 0);

	host_ppc_reset();
	ppc_switch_mm(&a, &b, t);
	EXPECT_EQ(ppc_task_thread(t)->pgdir_phys, u32(__pa(pgd_b)));
	EXPECT_EQ(b.cpu_mask, 1ul);
	EXPECT_EQ(a.cpu_mask, 0ul) << "the old space's mask is left alone";
	for (unsigned n = 0; n <= 10; n++)
		EXPECT_EQ(host_sr_read(n), b.context.sr0 + n * 0x111) << "segment " << n;

	/* The same space again: the task's word is written, the segments are not. */
	host_ppc_reset();
	// Cleared first, so that the check below proves the word was written again although prev
	// equals next.
	ppc_task_thread(t)->pgdir_phys = 0;
	ppc_switch_mm(&b, &b, t);
	EXPECT_EQ(ppc_task_thread(t)->pgdir_phys, u32(__pa(pgd_b)));
	EXPECT_EQ(host_ppc_log_count(), 0u);

	ppc_mm_arch none = {pgd_a, {MMU_NO_CONTEXT, 0}, 0};
	// The previous space must differ from none, or ppc_switch_mm would skip the segment load and
	// never reach the panic. The death runs in a child process, so b and the task keep their state
	// here.
	EXPECT_DEATH(ppc_switch_mm(&b, &none, t), "");
}

TEST_F(Contexts, SwitchingToNoContextStops)
{
	ppc_mm_context none = {MMU_NO_CONTEXT, 0};
	EXPECT_DEATH(ppc_switch_mmu_context(&none), "");
}

} // namespace
