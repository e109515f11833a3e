/*
 * The memory utility helpers: copies into new allocations, copies from
 * the fake user space with its faults, the fault-safe copies' range rule,
 * the overcommit policies, locked-memory accounting, the mapping argument
 * checks, randomised placement and the page snapshot.
 */
/* The kernel's error numbers first: the host's headers then keep theirs. */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmzone.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>

#include <asm/host_user_memory.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../lib/printk_capture.h"

namespace
{

TEST(MmUtil, KernelCopies)
{
	char *a = kstrdup("table", GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a, "table");
	char *b = kstrndup("table", 3, GFP_KERNEL);
	EXPECT_STREQ(b, "tab");
	char *c = kmemdup_nul("abcdef", 2, GFP_KERNEL);
	EXPECT_STREQ(c, "ab");
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmemdup_nul(nullptr, 3, GFP_KERNEL), nullptr);
	int words[3] = {1, 2, 3};
	auto *d = static_cast<int *>(kmemdup_array(words, 3, sizeof(int), GFP_KERNEL));
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d[2], 3);
	EXPECT_EQ(kmemdup_array(words, 0x40000000, 8, GFP_KERNEL), nullptr); /* overflow */
	EXPECT_EQ(vmalloc_array_noprof(0x40000000, 8), nullptr);
	/* a string outside the read-only data is copied, and freed by kfree_const */
	char heap[] = "heap";
	const char *e = kstrdup_const(heap, GFP_KERNEL);
	EXPECT_NE(e, heap);
	EXPECT_STREQ(e, "heap");
	kfree_const(e);
	for (void *p : {static_cast<void *>(a), static_cast<void *>(b), static_cast<void *>(c),
			static_cast<void *>(d)})
		kfree(p);
}

class MmUtilUser : public ::testing::Test
{
protected:
	char *user = nullptr;
	void SetUp() override { user = host_user_space_enter(); }
	void TearDown() override { host_user_space_leave(); }
};

TEST_F(MmUtilUser, StrndupUserBoundsAndFaults)
{
	strcpy(user, "abc"); /* four bytes with the NUL */
	char *s = strndup_user(user, 4);
	ASSERT_FALSE(is_error_ptr(s));
	EXPECT_STREQ(s, "abc");
	kfree(s);
	EXPECT_EQ(ptr_error(strndup_user(user, 3)), -EINVAL);
	host_user_fault_add(user + 8192, 4096);
	EXPECT_EQ(ptr_error(strndup_user(user + 8192, 10)), -EFAULT);

	memcpy(user + 200, "0123456789", 10);
	auto *m = static_cast<char *>(memdup_user_nul(user + 200, 4));
	ASSERT_FALSE(is_error_ptr(m));
	EXPECT_STREQ(m, "0123");
	kfree(m);
	EXPECT_EQ(ptr_error(memdup_user(user + 8192, 8)), -EFAULT);
	EXPECT_EQ(ptr_error(vmemdup_user(user + 8192, 8)), -EFAULT);
	void *v = vmemdup_user(user + 200, 10);
	ASSERT_FALSE(is_error_ptr(v));
	EXPECT_EQ(memcmp(v, "0123456789", 10), 0);
	kvfree(v);

	char out[8];
	EXPECT_EQ(copy_from_user_faultsafe(out, user + 200, 8), 0);
	EXPECT_EQ(copy_from_user_faultsafe(out, user + 8192, 8), -EFAULT);
	EXPECT_EQ(copy_to_user_nofault(user + 300, out, 8), 0);
	EXPECT_EQ(copy_to_user_nofault(reinterpret_cast<void *>(host_user_space_end), out, 8),
		  -EFAULT);
}

TEST(MmUtil, FaultSafeKernelCopiesReadOnlyKernelAddresses)
{
	/* The stack lies above the user limit on the host as on the console. */
	char src[] = "abcdef";
	ASSERT_GE(reinterpret_cast<uintptr_t>(src), 0xafc00000u);
	char dst[8];
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(strncpy_from_kernel_faultsafe(dst, src, 4), 4);
	EXPECT_STREQ(dst, "abc");
	EXPECT_EQ(strncpy_from_kernel_faultsafe(dst, src, 10), 7);
	EXPECT_STREQ(dst, "abcdef");
	EXPECT_EQ(strncpy_from_kernel_faultsafe(dst, src, 0), 0);

	char big[23];
	for (int i = 0; i < 23; i++)
		big[i] = char('A' + i);
	char copy[23] = {};
	EXPECT_EQ(copy_from_kernel_faultsafe(copy, big, 23), 0);
	EXPECT_EQ(memcmp(copy, big, 23), 0);
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(copy_from_kernel_faultsafe(dst, reinterpret_cast<void *>(0x1000), 4), -ERANGE);
	EXPECT_EQ(dst[0], 'x');
	EXPECT_EQ(strncpy_from_kernel_faultsafe(dst, reinterpret_cast<void *>(0x1000), 4), -ERANGE);
}

TEST(MmUtil, FaultSafeKernelCopiesEndAtAFault)
{
	/* A source whose fifth byte onwards faults, as a guard page would. */
	char src[] = "abcdefgh";
	host_user_fault_add(src + 4, 4);
	char dst[8];
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(copy_from_kernel_faultsafe(dst, src, 8), -EFAULT);
	EXPECT_EQ(copy_from_kernel_faultsafe(dst, src, 4), 0);
	EXPECT_EQ(memcmp(dst, "abcd", 4), 0);
	EXPECT_EQ(copy_to_kernel_faultsafe(src + 2, dst, 4), -EFAULT);
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(strncpy_from_kernel_faultsafe(dst, src, 8), -EFAULT);
	EXPECT_EQ(memcmp(dst, "abcd", 5), 0);
	host_user_fault_clear();
	EXPECT_EQ(copy_from_kernel_faultsafe(dst, src, 8), 0);
	EXPECT_EQ(get_current()->pagefault_disabled, 0);
}

TEST(MmUtil, OvercommitPolicies)
{
	printk_capture log;
	unsigned long saved_pages = nr_all_pages;
	nr_all_pages = 1000;
	s64 before = vm_committed_pages();
	/* strict, no swap, ratio 50, no administrator: 500 - 2048 allowed, nothing fits */
	sysctl_overcommit_memory = OVERCOMMIT_NEVER;
	EXPECT_EQ(vm_commit_limit_pages(), 500u);
	EXPECT_EQ(__vm_enough_memory(0, false, 1, false), -ENOMEM);
	EXPECT_EQ(vm_committed_pages(), before);
	EXPECT_NE(log.text().find("__vm_enough_memory: pid: "), std::string::npos);
	EXPECT_NE(log.text().find("bytes: 4096 not enough memory for the allocation"),
		  std::string::npos);
	/* an administrator gets what the limit allows */
	EXPECT_EQ(__vm_enough_memory(0, false, 100, true), 0);
	EXPECT_EQ(vm_committed_pages(), before + 100);
	sysctl_overcommit_kbytes = 400; /* 100 pages, replacing the ratio */
	EXPECT_EQ(vm_commit_limit_pages(), 100u);
	EXPECT_EQ(__vm_enough_memory(0, false, 1, true), -ENOMEM);
	sysctl_overcommit_kbytes = 0;
	/* heuristic: only more than all RAM fails */
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	EXPECT_EQ(__vm_enough_memory(0, false, 1000, false), 0);
	EXPECT_EQ(__vm_enough_memory(0, false, 1001, false), -ENOMEM);
	sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
	EXPECT_EQ(__vm_enough_memory(0, false, 1 << 30, false), 0);
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	nr_all_pages = saved_pages;
}

/* The test takes and drops the map lock around the calls. */
void map_write_lock(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS
{
	down_write(&mm->map_lock);
}
void map_write_unlock(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS
{
	up_write(&mm->map_lock);
}

TEST(MmUtil, LockedMemoryAccounting)
{
	printk_capture log;
	mm_struct mm = {};
	signal_state limits = {};
	for (resource_limit &l : limits.rlim)
		l = {RLIM_INFINITY, RLIM_INFINITY};
	limits.rlim[RLIMIT_MEMLOCK].cur = 4ul << PAGE_SHIFT;
	task_struct *me = get_current();
	signal_state *saved = me->signal;
	me->signal = &limits;
	map_write_lock(&mm);
	struct {
		unsigned long pages;
		bool increase, bypass;
		int result;
		u32 locked;
	} steps[] = {
	    {3, true, false, 0, 3},       /* within the limit */
	    {1, true, false, 0, 4},       /* up to it exactly */
	    {1, true, false, -ENOMEM, 4}, /* one past it: refused, nothing changes */
	    {2, true, true, 0, 6},        /* the caller may bypass the limit */
	    {5, false, false, 0, 1},      /* a decrease */
	};
	for (auto &st : steps) {
		EXPECT_EQ(locked_vm_account(&mm, st.pages, st.increase, me, st.bypass), st.result)
		    << st.pages;
		EXPECT_EQ(mm.locked_pages, st.locked) << st.pages;
	}
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
	/* more taken off than counted warns and stops at 0 */
	EXPECT_EQ(locked_vm_account(&mm, 2, false, me, false), 0);
	EXPECT_EQ(mm.locked_pages, 0u);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	map_write_unlock(&mm);
	me->signal = saved;
}

TEST(MmUtil, MappingArgumentsAndRandomPlacement)
{
	EXPECT_EQ(vm_mmap_by_offset(nullptr, 0, 4096, 3, 0x22, 0x1001), -EINVAL);
	EXPECT_EQ(vm_mmap_by_offset(nullptr, 0, 0x2000, 3, 0x22, 0xfffff000), -EINVAL);
	std::set<unsigned long> seen;
	for (int i = 0; i < 64; i++) {
		unsigned long a = page_randomize(0x1001, 0x3000);
		EXPECT_TRUE(a == 0x2000 || a == 0x3000) << std::hex << a;
		seen.insert(a);
	}
	EXPECT_EQ(seen.size(), 2u);
	EXPECT_EQ(page_randomize(0x5000, 0xfff), 0x5000u); /* no whole page */
	unsigned long top = page_randomize(0xfffff000, 0x10000);
	EXPECT_EQ(top, 0xfffff000u); /* clipped at the top of the address space: less than a page */
}

TEST(MmUtil, LayoutChoice)
{
	task_struct *me = get_current();
	u32 saved_flags = me->flags;
	unsigned saved_personality = me->personality;
	struct {
		unsigned long stack;
		int legacy_setting;
		unsigned personality;
		u32 base;
		bool top_down;
	} cases[] = {
	    {0x800000, 0, 0, 0xa7c00000, true},       /* a small gap grows to 128 MB */
	    {0x40000000, 0, 0, 0x6fb00000, true},     /* stack limit plus the guard gap */
	    {0xf0000000, 0, 0, 0x1d4ab000, true},     /* clamped at five sixths, page aligned */
	    {0xffffff00, 0, 0, 0x1d4ab000, true},     /* the guard gap would wrap: left out */
	    {RLIM_INFINITY, 0, 0, 0x41e80000, false}, /* unlimited stack: bottom-up */
	    {0x800000, 1, 0, 0x41e80000, false},      /* "legacy_va_layout" */
	    {0x800000, 0, PERSONALITY_LEGACY_LAYOUT, 0x41e80000, false},
	};
	me->flags &= ~TASK_FLAG_RANDOMIZE;
	for (auto &c : cases) {
		mm_struct mm = {};
		mm.flags = c.top_down ? 0 : MM_FLAG_TOP_DOWN | MM_FLAG_DENY_WX;
		resource_limit stack = {c.stack, RLIM_INFINITY};
		sysctl_legacy_va_layout = c.legacy_setting;
		me->personality = c.personality;
		mmap_layout_choose(&mm, &stack);
		EXPECT_EQ(mm.map_base, c.base) << std::hex << c.stack;
		EXPECT_EQ(bool(mm.flags & MM_FLAG_TOP_DOWN), c.top_down) << std::hex << c.stack;
		if (!c.top_down)
			EXPECT_TRUE(mm.flags & MM_FLAG_DENY_WX) << "only the top-down bit changes";
	}
	sysctl_legacy_va_layout = 0;
	me->personality = 0;

	/* Randomised: a page offset of mmap_rnd_bits bits off the base; the pad grows too. */
	me->flags |= TASK_FLAG_RANDOMIZE;
	int saved_bits = mmap_rnd_bits;
	mmap_rnd_bits = MMAP_RND_BITS_MAX;
	std::set<u32> seen;
	for (int i = 0; i < 32; i++) {
		mm_struct mm = {};
		resource_limit stack = {0x40000000, RLIM_INFINITY};
		mmap_layout_choose(&mm, &stack);
		u32 highest = 0xafc00000 - 0x40000000 - 0x100000 - 0x7ff000;
		EXPECT_EQ(mm.map_base % PAGE_SIZE, 0u);
		EXPECT_LE(mm.map_base, highest) << std::hex << mm.map_base;
		EXPECT_GE(mm.map_base, highest - 0x1ffff000u) << std::hex << mm.map_base;
		seen.insert(mm.map_base);
		EXPECT_EQ(mmap_random_offset() & ~0x1ffff000ul, 0ul);
	}
	EXPECT_GT(seen.size(), 1u);
	mmap_rnd_bits = saved_bits;
	me->flags = saved_flags;
	me->personality = saved_personality;
}

TEST(MmUtil, StackTopAndBreakRandomisation)
{
	task_struct *me = get_current();
	u32 saved_flags = me->flags;
	me->flags &= ~TASK_FLAG_RANDOMIZE;
	EXPECT_EQ(stack_top_randomize(0xafbff001), 0xafc00000u) << "rounded up to a page only";
	mm_struct mm = {};
	mm.brk = 0x10021000;
	me->flags |= TASK_FLAG_RANDOMIZE;
	std::set<unsigned long> tops, breaks;
	for (int i = 0; i < 32; i++) {
		unsigned long top = stack_top_randomize(0xafbff001);
		EXPECT_EQ(top % PAGE_SIZE, 0u);
		EXPECT_LE(top, 0xafc00000u);
		EXPECT_GE(top, 0xafc00000u - 0x7ff000u) << std::hex << top;
		tops.insert(top);
		unsigned long brk = brk_randomize(&mm);
		EXPECT_EQ(brk % PAGE_SIZE, 0u);
		EXPECT_GE(brk, 0x10021000u);
		EXPECT_LT(brk, 0x10021000u + 0x2000000u) << std::hex << brk;
		breaks.insert(brk);
	}
	EXPECT_GT(tops.size(), 1u);
	EXPECT_GT(breaks.size(), 1u);
	me->flags = saved_flags;
}

/* A small memory map of its own for the snapshot. */
struct PageSnapshot : ::testing::Test {
	static constexpr unsigned PAGES = 16;
	page map[PAGES] = {};
	page *saved_map = mem_map;
	unsigned long saved_start = contig_page_data.node_start_pfn;
	page_snapshot_record r = {};

	void SetUp() override
	{
		mem_map = map;
		contig_page_data.node_start_pfn = 0;
		for (page &p : map)
			p._mapcount = -1, p._refcount = 1;
	}
	void TearDown() override
	{
		mem_map = saved_map;
		contig_page_data.node_start_pfn = saved_start;
	}
	/* Pages [first, first + 2^order) made one folio. */
	void make_folio(unsigned first, unsigned order)
	{
		map[first].flags |= PG_head_mask;
		map[first + 1].flags = order;
		for (unsigned i = 1; i < 1u << order; i++)
			map[first + i].compound_info =
			    reinterpret_cast<unsigned long>(&map[first]) | 1;
	}
};

TEST_F(PageSnapshot, FolioPagesAndPlainPages)
{
	make_folio(4, 2);
	map[4].file_index = 0x44;
	map[6].private_word = 0x66; /* the second tail's pin count */
	page_snapshot_take(&r, &map[7]);
	EXPECT_EQ(r.pfn, 7u);
	EXPECT_EQ(r.index, 3u);
	EXPECT_EQ(r.flags, PAGE_SNAPSHOT_FAITHFUL);
	EXPECT_EQ(r.folio_image[0].file_index, 0x44u);
	EXPECT_EQ(r.folio_image[1].flags, 2u);
	EXPECT_EQ(r.folio_image[2].private_word, 0x66u) << "four pages: the second tail too";
	EXPECT_EQ(r.folio_image[3].flags, 0u);
	EXPECT_EQ(r.page_copy.compound_info, map[7].compound_info);

	make_folio(0, 1);
	map[2].private_word = 0x22;
	page_snapshot_take(&r, &map[1]);
	EXPECT_EQ(r.index, 1u);
	EXPECT_EQ(r.folio_image[2].private_word, 0u) << "two pages: no second tail";

	map[9].file_index = 0x99;
	page_snapshot_take(&r, &map[9]);
	EXPECT_EQ(r.index, 0u);
	EXPECT_EQ(r.flags, PAGE_SNAPSHOT_FAITHFUL);
	EXPECT_EQ(r.folio_image[0].file_index, 0x99u) << "a plain page is its own image";
	EXPECT_EQ(r.folio_image[1].flags, 0u);
}

TEST_F(PageSnapshot, PagesOfFreeBlocks)
{
	/* a free block of order 2 at pfn 8: its head is a buddy page, the rest unused */
	map[8]._mapcount = int(0xf0000000u | 0xffffffu);
	map[8].private_word = 2;
	for (unsigned i = 9; i < 12; i++)
		map[i]._refcount = 0;
	map[12]._refcount = 0; /* unused, but past the block */
	struct {
		unsigned pfn;
		u32 flags;
	} cases[] = {
	    {8, PAGE_SNAPSHOT_FAITHFUL | PAGE_SNAPSHOT_IN_FREE_BLOCK},
	    {11, PAGE_SNAPSHOT_FAITHFUL | PAGE_SNAPSHOT_IN_FREE_BLOCK},
	    {12, PAGE_SNAPSHOT_FAITHFUL},
	    {13, PAGE_SNAPSHOT_FAITHFUL},
	};
	for (auto &c : cases) {
		page_snapshot_take(&r, &map[c.pfn]);
		EXPECT_EQ(r.flags, c.flags) << c.pfn;
	}
}

TEST_F(PageSnapshot, PagePastItsFolioGivesUp)
{
	/* a tail that names a head whose folio is one page only */
	map[2].flags |= PG_head_mask;
	map[3].flags = 0;
	map[5].compound_info = reinterpret_cast<unsigned long>(&map[2]) | 1;
	map[5].file_index = 0x55;
	page_snapshot_take(&r, &map[5]);
	EXPECT_EQ(r.flags, 0u);
	EXPECT_EQ(r.index, 0u);
	EXPECT_EQ(r.page_copy.compound_info, 0u);
	EXPECT_EQ(r.folio_image[0].file_index, 0x55u);
	EXPECT_EQ(r.folio_image[0].compound_info, 0u);
}

} // namespace

TEST_F(PageSnapshot, PageTableRunsStayInTheirFolio)
{
	make_folio(4, 2); /* pfns 4-7 */
	constexpr u32 PROT = 0x191;
	auto pte = [](unsigned pfn, u32 bits = PROT) { return (pfn << PAGE_SHIFT) | bits; };
	const struct {
		u32 entries[4];
		unsigned max, run;
		const char *why;
	} rows[] = {
	    {{pte(5), pte(6), pte(7), pte(8)}, 8, 3, "to the folio's end"},
	    {{pte(5), pte(6), pte(7), pte(8)}, 2, 2, "to the maximum"},
	    {{pte(5), pte(6, PROT | 0x582), pte(7, PROT & ~0x100u)},
	     8,
	     3,
	     "dirty, accessed, writable and read-only bits may differ"},
	    {{pte(5), pte(6, PROT | _PAGE_SPECIAL), pte(7)}, 8, 1, "another bit ends the run"},
	    {{pte(5), pte(7), pte(8)}, 8, 1, "a gap in the frames ends it"},
	    {{pte(5), pte(6), pte(7)}, 0, 1, "at least the first entry"},
	};
	for (const auto &r : rows)
		EXPECT_EQ(
		    folio_count_pte_batch(page_folio(&map[4]), r.entries, r.entries[0], r.max),
		    r.run)
		    << r.why;
}
