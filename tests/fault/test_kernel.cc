/*
 * The page-fault test kernel (kimage-fault): the real kernel whose late
 * scheduler set-up is followed by the case named by "fault-test=CASE",
 * run in a kernel thread while the initial task becomes the idle loop.
 *	selftest	a kernel thread with its own address space installs a
 *			64-page read-write and a 4-page read-only anonymous
 *			area and reaches them only through the user copies:
 *			first touches fault in pages, a copy across the end of
 *			an area comes back short, a store to the read-only
 *			area ends at the copy's fix-up, and a fault-safe copy
 *			from a vmalloc guard page fails quietly
 *	null		a kernel read of address 0x10 ends in the crash report
 *	bench		256 first-touch faults through _copy_to_user beside one
 *			page clear, in time-base ticks (for make bench)
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/maple_tree.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/panic.h>
#include <norva/pgtable.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/vmalloc.h>
#include <norva/mm_helpers.h>
#include <norva/vmstat.h>

#include <asm/current.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/traps.h>

#include "../../mm/slab_internal.h"
#include "../harness/test_address_space.h"
#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_sched_late_init(void);
void __wrap_sched_late_init(void);
}

namespace
{

constexpr unsigned long RW_BASE = 0x10000000;
constexpr unsigned RW_PAGES = 64;
constexpr unsigned long RO_BASE = 0x10100000;
constexpr unsigned RO_PAGES = 4;
constexpr unsigned long BENCH_BASE = 0x20000000;
constexpr unsigned BENCH_PAGES = 256;

test_checks checks = {"mm faults selftest", true, 0, 0};
mm_struct *space;
u8 buffer[PAGE_SIZE];

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

void enter_address_space(void)
{
	space = test_enter_address_space();
}

void add_area(unsigned long start, unsigned pages, u32 flags)
{
	test_add_area(space, start, pages, flags);
}

page *page_mapped_at(unsigned long addr)
{
	return test_page_mapped_at(space, addr);
}

void selftest(void)
{
	enter_address_space();
	long anon_before = node_stat[NS_NR_ANON_PAGES];
	constexpr u32 RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
	add_area(RW_BASE, RW_PAGES, RW);
	add_area(RO_BASE, RO_PAGES, VM_READ | VM_MAYREAD);
	check("two areas installed", space->area_count == 2);

	bool filled = true, read_back = true;
	for (unsigned i = 0; i < RW_PAGES; i++) {
		memset(buffer, int(0x40 + i), sizeof(buffer));
		void *user = reinterpret_cast<void *>(RW_BASE + i * PAGE_SIZE);
		filled &= _copy_to_user(user, buffer, sizeof(buffer)) == 0;
	}
	check("64 pages filled through first-touch faults", filled);
	for (unsigned i = 0; i < RW_PAGES; i++) {
		memset(buffer, 0, sizeof(buffer));
		void *user = reinterpret_cast<void *>(RW_BASE + i * PAGE_SIZE);
		read_back &= _copy_from_user(buffer, user, sizeof(buffer)) == 0;
		read_back &= buffer[0] == 0x40 + i && buffer[PAGE_SIZE - 1] == 0x40 + i;
	}
	check("64 pages read back", read_back);

	void *near_end = reinterpret_cast<void *>(RW_BASE + RW_PAGES * PAGE_SIZE - 16);
	check("a copy 16 bytes before the area's end comes back 16 short",
	      _copy_to_user(near_end, buffer, 32) == 16);

	memset(buffer, 0x5a, sizeof(buffer));
	void *ro = reinterpret_cast<void *>(RO_BASE);
	check("an untouched read-only page reads as zeros",
	      _copy_from_user(buffer, ro, PAGE_SIZE) == 0 && buffer[0] == 0 &&
		  buffer[PAGE_SIZE - 1] == 0 && !memchr_inv(buffer, 0, PAGE_SIZE));
	check("a copy into the read-only area ends at the fix-up",
	      _copy_to_user(ro, buffer, 64) == 64);

	bool mapped_once = true;
	for (unsigned i = 0; i < RW_PAGES; i++) {
		page *p = page_mapped_at(RW_BASE + i * PAGE_SIZE);
		mapped_once &= p && folio_mapcount(page_folio(p)) == 1;
	}
	check("each touched page is mapped once", mapped_once);
	check("nr_anon_pages rose by 64", node_stat[NS_NR_ANON_PAGES] - anon_before == RW_PAGES);
	check("the address space counts 64 anonymous pages", space->rss[MM_ANONPAGES] == RW_PAGES);

	auto *area = static_cast<u8 *>(vmalloc(PAGE_SIZE));
	u32 word = 0;
	check("a fault-safe copy from a vmalloc area's guard page fails without an oops",
	      area &&
		  copy_from_kernel_faultsafe(&word, area + PAGE_SIZE, sizeof(word)) == -EFAULT &&
		  copy_from_kernel_faultsafe(&word, area, sizeof(word)) == 0);
	vfree(area);
	test_checks_report(checks);
}

void null_read(void)
{
	/* The thread's end after its crash report: a crash that does not panic (by default it
	 * does). */
	panic_on_oops = 0;
	_printk(KERN_INFO "fault-test: reading address 0x10\n");
	(void)*reinterpret_cast<volatile u32 *>(0x10);
	_printk(KERN_INFO "fault-test: the read came back\n");
}

void bench(void)
{
	enter_address_space();
	add_area(BENCH_BASE, BENCH_PAGES, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	u32 word = 0x12345678;
	/* The area's page table first, so that every fault below is a page's own. */
	(void)_copy_to_user(reinterpret_cast<void *>(BENCH_BASE), &word, 4);
	u64 start = ppc_read_time_base();
	unsigned ok = 0;
	for (unsigned i = 1; i < BENCH_PAGES; i++)
		ok += _copy_to_user(reinterpret_cast<void *>(BENCH_BASE + i * PAGE_SIZE), &word,
				    4) == 0;
	u64 faults = ppc_read_time_base() - start;
	page *p = alloc_page(GFP_KERNEL);
	start = ppc_read_time_base();
	ppc_page_zero_user(page_address(p), BENCH_BASE, p);
	u64 zero = ppc_read_time_base() - start;
	__free_page(p);
	_printk(KERN_INFO "fault-bench: %u faults in %llu time-base ticks, page zero %llu\n", ok,
		faults, zero);
}

constexpr test_case cases[] = {
    {"selftest", selftest},
    {"null", null_read},
    {"bench", bench},
};

int run_case(void *arg)
{
	const test_case *c = static_cast<const test_case *>(arg);
	_printk(KERN_INFO "fault-test: %s\n", c->name);
	c->run();
	panic("fault-test: finished");
}

} // namespace

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	const test_case *c = test_case_selected(boot_command_line, "fault-test=", cases);
	if (!c)
		return;
	int pid = kernel_thread_create(run_case, const_cast<test_case *>(c), "fault-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
}
