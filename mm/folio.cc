/*
 * Folio life: the last reference freeing the folio and the guard against
 * reference-count overflow.
 */
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <norva/capability.h>
#include <norva/gfp.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rmap.h>
#include <norva/sched.h>

namespace
{

constexpr int REF_HARD_LIMIT = 0x7dfffffe;

} // namespace

extern "C" {

void __folio_put(folio *f)
{
	folio_release_from_lru(f);
	f->head.mapping = nullptr;
	f->head.flags &= ~((1ul << PG_swapbacked) | (1ul << PG_anon_exclusive) |
			   (1ul << PG_uptodate) | (1ul << PG_dirty));
	f->head._mapcount = -1;
	/* The allocator drops the reference it finds. */
	set_page_count(&f->head, 1);
	__free_pages(&f->head, folio_order(f));
}

bool folio_ref_count_over_limit_slowpath(folio *f)
{
	int refs = folio_ref_count(f);
	/* Not serving a hard or soft interrupt, whose current task is only the one it interrupted.
	 */
	bool task_context =
	    !(u32(preempt_count()) & (PCOUNT_HARDIRQ_MASK | PCOUNT_NMI | PCOUNT_SOFTIRQ));
	if (refs <= REF_HARD_LIMIT && !(get_current()->flags & TASK_FLAG_KERNEL_THREAD) &&
	    task_context && !arch_irqs_disabled_flags(arch_local_save_flags()) &&
	    capable(CAP_SYS_RESOURCE))
		return false;
	static DEFINE_RATELIMIT_STATE(limit, 5 * 1000, 10);
	if (__ratelimit(&limit))
		pr_warn("folio:%p refcount:%d mapcount:%d mapping:%p index:%#lx reached refcount "
			"limit\n",
			f, refs, folio_mapcount(f), folio_mapping(f), f->head.file_index);
	return true;
}
}
