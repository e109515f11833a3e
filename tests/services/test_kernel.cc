/*
 * The start-up services test kernel (kimage-services): the real kernel
 * whose thread 1, once every initialisation call has run and the built-in
 * archive is unpacked, checks what start-up wires in, prints "N passed,
 * N failed" and powers the console off:
 *	the "%p" hash key, the scatter-gather pools, the code-patching
 *	window, the vmalloc drain work, the page allocator's view of the
 *	running task, the watermark boost's end, the strict facility switch
 *	("ppc_strict_facility_enable" is on the command line), the slab
 *	statistics and the "Mem-Info" report that shows them.
 */
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/scatterlist.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/vmalloc.h>
#include <norva/vmstat.h>

#include <asm/code_patching.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/switch_to.h>

#include "../../mm/internal.h"
#include "../../mm/vmalloc_internal.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"services-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

bool all_hex(const char *s)
{
	for (; *s; s++)
		if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f')))
			return false;
	return true;
}

void pointer_hash(void)
{
	char hashed[16], again[16], raw[16];
	snprintf(hashed, sizeof(hashed), "%p", &checks);
	snprintf(again, sizeof(again), "%p", &checks);
	snprintf(raw, sizeof(raw), "%px", &checks);
	check("a bare %p after start-up prints 8 hex digits of a keyed hash",
	      strlen(hashed) == 8 && all_hex(hashed) && strcmp(hashed, raw) &&
		  !strcmp(hashed, again));
}

void sg_pools(void)
{
	sg_table small = {}, big = {};
	bool made = sg_alloc_table_chained(&small, 9, nullptr, 0) == 0 &&
		    sg_alloc_table_chained(&big, 300, nullptr, 0) == 0;
	check("chained tables come from the scatter-gather pools",
	      made && small.nents == 9 && big.nents == 300);
	if (small.sgl)
		sg_free_table_chained(&small, 0);
	if (big.sgl)
		sg_free_table_chained(&big, 0);
}

u32 patched_word = 0x11111111;

void patch_window(void)
{
	const u32 word = 0x60000000;
	bool up = code_patch_window.addr == PATCH_WINDOW_ADDR && code_patch_window.ptep;
	check("the code-patching window is up and patches a word",
	      up && code_patch_through_window(&patched_word, &word, 4, false) == 0 &&
		  load_once(patched_word) == word && *code_patch_window.ptep == 0);
}

/*
 * More than VMAP_LAZY_MAX pages of address space freed lazily: the drain
 * work purges them on a worker (the range itself never runs out here).
 */
void vmalloc_drain(void)
{
	constexpr unsigned PAGES = 2048, ROUNDS = 5;
	page *p = alloc_page(GFP_KERNEL);
	auto **pages = static_cast<page **>(kmalloc(PAGES * sizeof(page *), GFP_KERNEL));
	bool mapped = p && pages;
	for (unsigned i = 0; mapped && i < PAGES; i++)
		pages[i] = p;
	for (unsigned r = 0; mapped && r < ROUNDS; r++) {
		void *v = vmap(pages, PAGES, 0, PAGE_KERNEL);
		mapped = v;
		vunmap(v);
	}
	for (int i = 0; i < 10 && vmap_lazy_pages > VMAP_LAZY_MAX; i++)
		(void)schedule_timeout_uninterruptible(2);
	check("freed address space past the lazy limit is drained by its work",
	      mapped && vmap_lazy_pages <= VMAP_LAZY_MAX);
	kfree(pages);
	if (p)
		__free_page(p);
}

void task_hooks(void)
{
	task_struct *me = get_current();
	me->flags |= TF_MEMALLOC_NOIO;
	bool scope = mm_slow_ops->task_flags() & TF_MEMALLOC_NOIO;
	me->flags &= ~TF_MEMALLOC_NOIO;
	scope &= !(mm_slow_ops->task_flags() & TF_MEMALLOC_NOIO);
	check("the allocator reads the running task's scope flags", scope);
	/* A real-time priority for a moment, with nothing to schedule meanwhile. */
	unsigned long flags = arch_local_irq_save();
	int prio = me->prio;
	me->prio = 10;
	bool real_time = mm_slow_ops->task_prio() == 10;
	me->prio = prio;
	arch_local_irq_restore(flags);
	check("and its priority", real_time);

	bool before = gfp_may_use_reserves(GFP_KERNEL);
	me->signal->oom_mm = me->active_mm ? me->active_mm : reinterpret_cast<mm_struct *>(me);
	bool victim = gfp_may_use_reserves(GFP_KERNEL);
	me->signal->oom_mm = nullptr;
	check("an out-of-memory victim may use the reserves, others not", !before && victim);
	check("no fatal signal is pending for the running task",
	      !mm_slow_ops->fatal_signal_pending());
}

/* A boost the allocator marks for background reclaim ends once kswapd has run. */
void boost_ends(void)
{
	zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	{
		zone_lock_guard guard(z);
		z->watermark_boost = 1024;
		z->flags |= 1UL << ZONE_BOOSTED_WATERMARK;
	}
	page *p = alloc_page(GFP_KERNEL);
	bool woken = !(z->flags & (1UL << ZONE_BOOSTED_WATERMARK));
	for (int i = 0; i < 100 && z->watermark_boost; i++)
		(void)schedule_timeout_uninterruptible(1);
	check("the next allocation that may wake background reclaim ends the boost",
	      p && woken && z->watermark_boost == 0);
	if (p)
		__free_page(p);
}

void strict_facility(void)
{
	unsigned long flags = arch_local_irq_save();
	(void)ppc_msr_ensure_set(MSR_FP);
	ppc_msr_ensure_clear(MSR_FP);
	bool off = !(arch_mfmsr() & MSR_FP);
	arch_local_irq_restore(flags);
	check("with strict facility control the kernel drops FP once done", off);
}

void slab_statistics(void)
{
	long reclaimable = node_stat[NS_NR_SLAB_RECLAIMABLE];
	long unreclaimable = node_stat[NS_NR_SLAB_UNRECLAIMABLE];
	check("the slab statistics count the boot's slabs", reclaimable > 0 && unreclaimable > 0);
	void *large = kmalloc(64 * 1024, GFP_KERNEL);
	bool grew = large && node_stat[NS_NR_SLAB_UNRECLAIMABLE] == unreclaimable + 16;
	kfree(large);
	check("a large kmalloc block counts its 16 pages until it is freed",
	      grew && node_stat[NS_NR_SLAB_UNRECLAIMABLE] == unreclaimable);
	mm_show_memory_state(0, nullptr, MAX_NR_ZONES - 1);
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	_printk(KERN_INFO "services-test: after the initialisation calls\n");
	pointer_hash();
	sg_pools();
	patch_window();
	vmalloc_drain();
	task_hooks();
	boost_ends();
	strict_facility();
	slab_statistics();
	test_checks_report(checks);
	reboot_power_off();
}
