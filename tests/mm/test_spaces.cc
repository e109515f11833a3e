/*
 * The address-space test kernel (kimage-mm): the real kernel whose late
 * scheduler set-up is followed by the case named by "mm-test=CASE", run
 * in a kernel thread with an address space of its own while the initial
 * task becomes the idle loop.
 *	selftest	the mapping calls' bodies on that space: mmap, munmap,
 *			mprotect, brk and mremap seen through the user copies;
 *			a fork copy run by a second thread on its own space,
 *			the two switched between; the exec stack area of a
 *			third space; pins; the anonymous-page count once all
 *			three are gone; the no-fault copies on untouched
 *			pages and "%pus" under the space's mapping lock
 *	bench		mm_dup_areas over 256 touched anonymous pages beside
 *			one page copy, in time-base ticks (for make bench)
 *	migrate, migrate_pin, migrate_bench	page migration (test_migrate.cc)
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/gup.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/panic.h>
#include <norva/pgtable.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>

#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/traps.h>

#include "../harness/test_address_space.h"
#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"
#include "test_migrate.h"

extern "C" {
void __real_sched_late_init(void);
void __wrap_sched_late_init(void);
}

namespace
{

constexpr unsigned MAP_PAGES = 64;
constexpr unsigned long HEAP_BASE = 0x30000000;
constexpr unsigned long MOVE_TO = 0x38000000;
constexpr unsigned long BENCH_BASE = 0x20000000;
constexpr unsigned BENCH_PAGES = 256;
constexpr unsigned PINNED = 4;

test_checks checks = {"mm selftest", true, 0, 0};
mm_struct *space;
u8 buffer[PAGE_SIZE];

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

void *user_at(unsigned long addr)
{
	return reinterpret_cast<void *>(addr);
}

/* Fills a page of user memory with one byte value: 0 or the bytes not copied. */
unsigned long fill_page(unsigned long addr, u8 value)
{
	memset(buffer, value, sizeof(buffer));
	return _copy_to_user(user_at(addr), buffer, sizeof(buffer));
}

/* The page at addr reads back as value throughout. */
bool page_reads(unsigned long addr, u8 value)
{
	memset(buffer, ~value, sizeof(buffer));
	return _copy_from_user(buffer, user_at(addr), sizeof(buffer)) == 0 &&
	       !memchr_inv(buffer, value, sizeof(buffer));
}

long map_anon(unsigned pages)
{
	return mmap_by_descriptor(space, 0, pages * PAGE_SIZE, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, 0);
}

unsigned long mapping_calls(void)
{
	s64 committed = vm_committed_pages();
	long got = map_anon(MAP_PAGES);
	check("mmap of 64 anonymous pages", got > 0 && !(got & (PAGE_SIZE - 1)));
	check("the mapping is charged its 64 pages", vm_committed_pages() == committed + MAP_PAGES);
	unsigned long base = static_cast<unsigned long>(got);
	bool filled = true;
	for (unsigned i = 0; i < MAP_PAGES; i++)
		filled &= fill_page(base + i * PAGE_SIZE, u8(0x40 + i)) == 0;
	check("the mapping filled through _copy_to_user", filled);

	unsigned long hole = base + 24 * PAGE_SIZE;
	check("munmap of the middle 16 pages", sys_munmap(hole, 16 * PAGE_SIZE) == 0);
	check("a copy running into the hole comes back 16 short",
	      _copy_from_user(buffer, user_at(hole - 16), 32) == 16);
	check("a copy from inside the hole copies nothing",
	      _copy_from_user(buffer, user_at(hole + PAGE_SIZE), 64) == 64);

	check("mprotect of both remaining parts to read-only",
	      sys_mprotect(base, 24 * PAGE_SIZE, PROT_READ) == 0 &&
		  sys_mprotect(hole + 16 * PAGE_SIZE, 24 * PAGE_SIZE, PROT_READ) == 0);
	check("a copy into the read-only part returns its full count",
	      _copy_to_user(user_at(base), buffer, 64) == 64);
	check("the read-only pages keep their bytes",
	      page_reads(base, 0x40) && page_reads(base + 63 * PAGE_SIZE, 0x40 + 63));
	return base;
}

void heap_calls(void)
{
	space->data_start = space->data_end = HEAP_BASE;
	space->heap_start = space->brk = HEAP_BASE;
	unsigned long top = HEAP_BASE + 3 * PAGE_SIZE;
	check("brk grown by 3 pages", sys_brk(top) == long(top) && sys_brk(0) == long(top));
	check("the grown heap takes writes",
	      fill_page(top - PAGE_SIZE, 0x77) == 0 && page_reads(top - PAGE_SIZE, 0x77));
	check("brk shrunk back",
	      sys_brk(HEAP_BASE) == long(HEAP_BASE) && sys_brk(0) == long(HEAP_BASE));
	check("the shrunk heap is gone", _copy_from_user(buffer, user_at(HEAP_BASE), 8) == 8);

	long got = map_anon(4);
	unsigned long from = static_cast<unsigned long>(got);
	bool filled = got > 0;
	for (unsigned i = 0; filled && i < 4; i++)
		filled &= fill_page(from + i * PAGE_SIZE, u8(0xa0 + i)) == 0;
	long moved =
	    sys_mremap(from, 4 * PAGE_SIZE, 4 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, MOVE_TO);
	bool kept = filled && moved == long(MOVE_TO);
	for (unsigned i = 0; kept && i < 4; i++)
		kept &= page_reads(MOVE_TO + i * PAGE_SIZE, u8(0xa0 + i));
	check("mremap moves a 4-page area with its contents", kept);
	check("the old place is empty", _copy_from_user(buffer, user_at(from), 8) == 8);
}

/*
 * The fork-copy thread: runs on the copy, sees the parent's bytes and
 * overwrites them; the two threads then take turns reading, each through
 * its own space's segments and hash entries.
 */
struct copy_job {
	mm_struct *copy;
	unsigned long addr;
	completion written, checked, done;
	bool saw_parent_bytes, wrote, kept;
};

int copy_thread(void *arg)
{
	auto *job = static_cast<copy_job *>(arg);
	test_adopt_address_space(job->copy);
	job->saw_parent_bytes = page_reads(job->addr, 0xa0);
	job->wrote = fill_page(job->addr, 0xee) == 0 && page_reads(job->addr, 0xee);
	complete(&job->written);
	wait_for_completion(&job->checked);
	job->kept = page_reads(job->addr, 0xee);
	mm_release_own(current);
	complete(&job->done);
	return 0;
}

void fork_copy(void)
{
	static copy_job job;
	job.copy = mm_alloc_new();
	job.addr = MOVE_TO; /* the moved area, still writable */
	completion_init(&job.written);
	completion_init(&job.checked);
	completion_init(&job.done);
	bool copied = job.copy;
	if (copied) {
		down_write(&space->map_lock);
		copied = mm_dup_areas(job.copy, space) == 0;
	}
	check("mm_dup_areas into a second address space", copied);
	check("the copy has its own MMU context",
	      copied && job.copy->arch.context.id != space->arch.context.id);
	if (!copied)
		return;
	int pid = kernel_thread_create(copy_thread, &job, "mm-copy", 0);
	check("a second thread runs on the copy", pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&job.written);
	check("the copy shows the original's bytes", job.saw_parent_bytes);
	check("a write to the copy reads back", job.wrote);
	check("the original's bytes are unchanged while the copy lives", page_reads(MOVE_TO, 0xa0));
	complete(&job.checked);
	wait_for_completion(&job.done);
	check("the copy's thread still reads its own bytes after the switches", job.kept);
}

void exec_stack(void)
{
	mm_struct *third = mm_alloc_new();
	vm_area_struct *area = nullptr;
	unsigned long top = 0;
	bool made = third && exec_stack_area_create(third, &area, &top) == 0;
	check("exec_stack_area_create gives [0xafbff000, 0xafc00000) with top 0xafbffffc",
	      made && area->start == 0xafbff000 && area->end == 0xafc00000 && top == 0xafbffffc &&
		  third->area_count == 1);
	if (third)
		mm_users_put(third);
}

void pins(unsigned long base)
{
	page *pages[PINNED] = {};
	int before[PINNED];
	for (unsigned i = 0; i < PINNED; i++)
		before[i] =
		    folio_ref_count(page_folio(test_page_mapped_at(space, base + i * PAGE_SIZE)));
	long got = gup_fast_pin_pages(base, PINNED, 0, pages);
	bool raised = got == PINNED;
	for (unsigned i = 0; raised && i < PINNED; i++)
		raised &= folio_ref_count(page_folio(pages[i])) == before[i] + 1024;
	check("gup_fast_pin_pages raises each folio's count by 1024", raised);
	if (got > 0)
		gup_unpin_pages(pages, got);
	bool restored = true;
	for (unsigned i = 0; i < PINNED; i++)
		restored &=
		    folio_ref_count(page_folio(test_page_mapped_at(space, base + i * PAGE_SIZE))) ==
		    before[i];
	check("gup_unpin_pages restores them", restored);
}

/*
 * The copies that must not fault on pages never touched: they fail and map
 * nothing, and a user string printed while the space's own mapping lock is
 * held comes back instead of waiting for that lock.
 */
void nofault_copies(void) NO_THREAD_SAFETY_ANALYSIS
{
	long got = map_anon(3);
	unsigned long fresh = static_cast<unsigned long>(got);
	bool mapped = got > 0;
	check("a no-fault copy from an untouched page fails and maps nothing",
	      mapped && copy_from_user_faultsafe(buffer, user_at(fresh), 16) == -EFAULT &&
		  !test_page_mapped_at(space, fresh));
	check("a no-fault copy to an untouched page fails and maps nothing",
	      mapped && copy_to_user_nofault(user_at(fresh + PAGE_SIZE), buffer, 16) == -EFAULT &&
		  !test_page_mapped_at(space, fresh + PAGE_SIZE));
	const char word[] = "mapped";
	bool put = mapped && _copy_to_user(user_at(fresh + 2 * PAGE_SIZE), word, sizeof(word)) == 0;
	char text[32] = "";
	down_write(&space->map_lock);
	snprintf(text, sizeof(text), "%pus|%pus", user_at(fresh + 2 * PAGE_SIZE), user_at(fresh));
	up_write(&space->map_lock);
	check("%pus under the space's own mapping lock prints and returns",
	      put && !strcmp(text, "mapped|(efault)"));
	if (mapped)
		(void)sys_munmap(fresh, 3 * PAGE_SIZE);
}

void selftest(void)
{
	long anon_before = node_stat[NS_NR_ANON_PAGES];
	s64 committed_before = vm_committed_pages();
	space = test_enter_address_space();
	unsigned long base = mapping_calls();
	heap_calls();
	fork_copy();
	exec_stack();
	pins(base);
	nofault_copies();
	mm_release_own(current);
	check("nr_anon_pages is back once all three are torn down",
	      node_stat[NS_NR_ANON_PAGES] == anon_before);
	check("the committed total is back as well", vm_committed_pages() == committed_before);
	test_checks_report(checks);
}

void bench(void)
{
	space = test_enter_address_space();
	test_add_area(space, BENCH_BASE, BENCH_PAGES,
		      VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	unsigned touched = 0;
	for (unsigned i = 0; i < BENCH_PAGES; i++)
		touched += fill_page(BENCH_BASE + i * PAGE_SIZE, u8(i)) == 0;
	mm_struct *copy = mm_alloc_new();
	BUG_ON(!copy);
	down_write(&space->map_lock);
	u64 start = ppc_read_time_base();
	int err = mm_dup_areas(copy, space);
	u64 dup = ppc_read_time_base() - start;
	page *p = alloc_page(GFP_KERNEL);
	BUG_ON(!p);
	start = ppc_read_time_base();
	ppc_page_copy_user(page_address(p), page_address(test_page_mapped_at(space, BENCH_BASE)),
			   BENCH_BASE, p);
	u64 one_copy = ppc_read_time_base() - start;
	__free_page(p);
	_printk(KERN_INFO
		"mm-bench: %u pages copied in %llu time-base ticks (%d), page copy %llu\n",
		touched, dup, err, one_copy);
	mm_users_put(copy);
}

constexpr test_case cases[] = {
    {"selftest", selftest},           {"bench", bench},
    {"migrate", migrate_selftest},    {"migrate_pin", migrate_pin},
    {"migrate_bench", migrate_bench},
};

int run_case(void *arg)
{
	const test_case *c = static_cast<const test_case *>(arg);
	_printk(KERN_INFO "mm-test: %s\n", c->name);
	c->run();
	panic("mm-test: finished");
}

} // namespace

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	const test_case *c = test_case_selected(boot_command_line, "mm-test=", cases);
	if (!c)
		return;
	int pid = kernel_thread_create(run_case, const_cast<test_case *>(c), "mm-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
}
