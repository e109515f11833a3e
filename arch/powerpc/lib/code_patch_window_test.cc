/*
 * Patching through the window on a fake hash table: the window's entry maps
 * the target's frame (linear map or module page table) for each page of
 * the range and is cleared and flushed after it; replicated words; refused
 * targets; and the window's processor hot-plug step.
 */
#include "../../../lib/test_errno.h"

#include <cstring>

#include <gtest/gtest.h>

#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/host_cpuhp.h>
#include <asm/host_pages.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/spr.h>
#include <norva/cpuhotplug.h>

#include "../../../lib/printk_capture.h"

namespace
{

constexpr u32 GROUPS = 1024;
constexpr unsigned TABLE_ORDER = 4; /* 64 KB */
constexpr unsigned long MODULE = 0xbc000000;

struct Window : ::testing::Test {
	ppc_hpte *htab = nullptr;
	u8 *win = nullptr; /* the window's page, host memory in place of the mapping */
	alignas(4096) ppc_pte window_table[PTRS_PER_PTE] = {};
	alignas(4096) ppc_pte module_table[PTRS_PER_PTE] = {};
	void *saved_high_memory = nullptr;

	void SetUp() override
	{
		host_ppc_reset();
		cpu_identify(0, 0x00087102);
		memset(ppc_kernel_pgdir, 0, sizeof(ppc_kernel_pgdir));
		htab = static_cast<ppc_hpte *>(host_pages_alloc(TABLE_ORDER));
		memset(htab, 0, GROUPS * 64);
		ppc_htab_set(htab, 0x00f00000, GROUPS);
		win = static_cast<u8 *>(host_pages_alloc(0));
		memset(win, 0, PAGE_SIZE);
		unsigned long w = reinterpret_cast<unsigned long>(win);
		ppc_kernel_pgdir[pgd_index(w)] = u32(reinterpret_cast<uintptr_t>(window_table));
		code_patch_window = {w, &window_table[pte_index(w)]};
		ppc_kernel_pgdir[pgd_index(MODULE)] =
		    u32(reinterpret_cast<uintptr_t>(module_table));
		saved_high_memory = high_memory;
		high_memory = reinterpret_cast<void *>(0xc1800000ul);
	}
	void TearDown() override
	{
		code_patch_window = {0, nullptr};
		high_memory = saved_high_memory;
		ppc_htab_set(nullptr, 0, 1);
		host_pages_free(htab, TABLE_ORDER);
		host_pages_free(win, 0);
	}

	size_t window_tlbies()
	{
		size_t n = 0;
		for (size_t i = 0; i < host_ppc_log_count(); i++) {
			const host_ppc_event *e = host_ppc_log_entry(i);
			n += e->op == host_ppc_op::tlbie && e->value == code_patch_window.addr;
		}
		return n;
	}
	/* The frame of the last hash entry made for the window (invalidated since). */
	u32 last_window_frame()
	{
		u32 frame = ~0u;
		for (u32 i = 0; i < GROUPS * 8; i++)
			if (be32_to_cpu(htab[i].w1))
				frame = be32_to_cpu(htab[i].w1) >> 12;
		return frame;
	}
	bool window_mapped()
	{
		for (u32 i = 0; i < GROUPS * 8; i++)
			if (be32_to_cpu(htab[i].w0) & HPTE_V)
				return true;
		return *code_patch_window.ptep != 0;
	}
};

TEST_F(Window, LinearTargetIsWrittenPageByPage)
{
	const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_EQ(
	    code_patch_through_window(reinterpret_cast<void *>(0xc0123ffcul), bytes, 8, false), 0);
	EXPECT_EQ(memcmp(win + 0xffc, bytes, 4), 0) << "the first page's last word";
	EXPECT_EQ(memcmp(win, bytes + 4, 4), 0) << "the second page's first word";
	EXPECT_EQ(window_tlbies(), 2u) << "the window is flushed after each page";
	EXPECT_EQ(last_window_frame(), 0x124u);
	EXPECT_FALSE(window_mapped()) << "nothing stays mapped at the window";
}

TEST_F(Window, ModuleTargetUsesItsPageTable)
{
	module_table[5] = 0x00456000 | PAGE_KERNEL_X;
	const u32 word = 0x60000000;
	ASSERT_EQ(
	    code_patch_through_window(reinterpret_cast<void *>(MODULE + 0x5010), &word, 4, false),
	    0);
	EXPECT_EQ(last_window_frame(), 0x456u);
	EXPECT_EQ(memcmp(win + 0x10, &word, 4), 0);
	EXPECT_FALSE(window_mapped());

	host_ppc_reset();
	EXPECT_EQ(
	    code_patch_through_window(reinterpret_cast<void *>(MODULE + 0x6000), &word, 4, false),
	    -EFAULT)
	    << "no page behind the module address";
	EXPECT_EQ(
	    code_patch_through_window(reinterpret_cast<void *>(0x10000000ul), &word, 4, false),
	    -EFAULT)
	    << "a user address";
	EXPECT_EQ(window_tlbies(), 0u);
	EXPECT_FALSE(window_mapped());
}

TEST_F(Window, RepeatReplicatesOneWord)
{
	const u32 nop = PPC_INST_NOP;
	ASSERT_EQ(code_patch_through_window(reinterpret_cast<void *>(0xc0200100ul), &nop, 16, true),
		  0);
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(memcmp(win + 0x100 + 4 * i, &nop, 4), 0) << "word " << i;
	EXPECT_EQ(win[0x110], 0) << "nothing past the range";
	EXPECT_EQ(code_patch_through_window(reinterpret_cast<void *>(0xc0200100ul), &nop, 6, true),
		  -EINVAL);
	EXPECT_EQ(code_patch_through_window(reinterpret_cast<void *>(0xc0200102ul), &nop, 4, true),
		  -EINVAL);
}

struct WindowStep : ::testing::Test {
	void SetUp() override
	{
		memset(ppc_kernel_pgdir, 0, sizeof(ppc_kernel_pgdir));
		memset(ppc_early_ioremap_slot, 0, sizeof(ppc_early_ioremap_slot));
		ppc_early_fixmap_init();
	}
	void TearDown() override { code_patch_window = {0, nullptr}; }
};

TEST_F(WindowStep, OnlineMapsTheWindowOfflineTakesItDown)
{
	ASSERT_EQ(code_patch_window_init(), 0);
	int step = -1;
	for (int s = CPUHP_OFFLINE; s <= CPUHP_ONLINE; s++)
		if (host_cpuhp_name(s) && !strcmp(host_cpuhp_name(s), "powerpc/text_poke:online"))
			step = s;
	EXPECT_EQ(step, CPUHP_ONLINE_DYN);
	EXPECT_EQ(code_patch_window.addr, PATCH_WINDOW_ADDR);
	EXPECT_EQ(code_patch_window.ptep, &ppc_fixmap_pte[0][pte_index(PATCH_WINDOW_ADDR)]);

	ASSERT_EQ(host_cpuhp_teardown(step, 0), 0);
	EXPECT_EQ(code_patch_window.addr, 0u);
	EXPECT_EQ(code_patch_window.ptep, nullptr);
	const u32 word = 0;
	EXPECT_EQ(
	    code_patch_through_window(reinterpret_cast<void *>(0xc0001000ul), &word, 4, false),
	    -ENXIO);
}

TEST_F(WindowStep, NoPageTableForTheWindowWarnsOnce)
{
	printk_capture cap;
	ppc_kernel_pgdir[pgd_index(PATCH_WINDOW_ADDR)] = 0;
	EXPECT_EQ(code_patch_window_online(0), -1);
	EXPECT_TRUE(cap.contains("Failed to create text area for cpu 0")) << cap.text();
	EXPECT_EQ(code_patch_window.ptep, nullptr);
	size_t lines = cap.text().size();
	EXPECT_EQ(code_patch_window_online(0), -1);
	EXPECT_EQ(cap.text().size(), lines) << "the warning comes once";
}

} // namespace
