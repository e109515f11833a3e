/*
 * The life of an address-space record: creation with its page directory
 * and MMU context, the user count whose last drop tears the mappings down,
 * the record count whose last drop frees the directory and the context,
 * and the scheduler's switch of address spaces, in which a task without
 * one of its own borrows the previous task's active one.
 */
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <norva/aio.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/futex.h>
#include <norva/mm.h>
#include <norva/binfmts.h>
#include <norva/completion.h>
#include <norva/mm_area.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

const char *const rss_counter_names[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES",
						       "MM_SWAPENTS", "MM_SHMEMPAGES"};

} // namespace

extern "C" {

mm_struct *mm_fields_init(mm_struct *mm, task_struct *owner)
{
	mtree_init(&mm->area_tree, MAPLE_ALLOC_RANGE | MAPLE_USE_RCU | MAPLE_LOCK_EXTERN);
	__init_rwsem(&mm->map_lock, "&mm->mmap_lock", nullptr);
	spin_lock_init(&mm->page_table_lock);
	mm->users = 1;
	mm->refs = 1;
	INIT_LIST_HEAD(&mm->swap_link);
	futex_mm_sequence_reset(mm);
	mm->page_table_bytes = 0;
	for (s64 &count : mm->rss)
		count = 0;
	/* The owner's own space passes its inheritable flags on; without one the dump default. */
	const mm_struct *creator = owner ? owner->mm : nullptr;
	if (creator) {
		u32 flags = creator->flags;
		if (flags & MM_FLAG_DENY_WX_NO_INHERIT)
			flags &= ~(MM_FLAG_DENY_WX | MM_FLAG_DENY_WX_NO_INHERIT);
		mm->flags = flags & MM_FLAG_FORK_MASK;
		mm->default_flags = creator->default_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = MM_FLAG_DUMP_FILTER_DEFAULT;
		mm->default_flags = 0;
	}
	page *dir = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!dir)
		return nullptr;
	mm->arch.pgd = static_cast<u32 *>(page_address(dir));
	/* Kernel addresses resolve through the master directory; the copy keeps the two alike. */
	unsigned first = pgd_index(TASK_SIZE);
	memcpy(mm->arch.pgd + first, ppc_kernel_pgdir + first,
	       (PTRS_PER_PGD - first) * sizeof(ppc_kernel_pgdir[0]));
	mm->arch.context.id = MMU_NO_CONTEXT;
	if (ppc_init_new_context(&mm->arch.context) < 0) {
		__free_page(dir);
		mm->arch.pgd = nullptr;
		return nullptr;
	}
	return mm;
}

mm_struct *mm_alloc_new(void)
{
	auto *mm = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
	if (!mm)
		return nullptr;
	if (!mm_fields_init(mm, get_current())) {
		kfree(mm);
		return nullptr;
	}
	return mm;
}

void mm_ref_get(mm_struct *mm)
{
	mm->refs++;
}

void mm_struct_free(mm_struct *mm)
{
	task_struct *t = current;
	WARN_ON_ONCE(mm == t->mm || mm == t->active_mm);
	ppc_destroy_context(&mm->arch.context);
	__free_page(virt_to_page(mm->arch.pgd));
	for (int kind = 0; kind < NR_MM_COUNTERS; kind++)
		if (mm->rss[kind])
			_printk(KERN_ALERT
				"BUG: Bad rss-counter state mm:%p type:%s val:%ld Comm:%s Pid:%d\n",
				mm, rss_counter_names[kind], long(mm->rss[kind]), t->comm, t->pid);
	if (mm->page_table_bytes)
		_printk(KERN_ALERT "BUG: non-zero pgtables_bytes on freeing mm: %ld\n",
			long(mm->page_table_bytes));
	kfree(mm);
}

void mm_ref_drop(mm_struct *mm)
{
	if (--mm->refs)
		return;
	mm_struct_free(mm);
}

void mm_teardown(mm_struct *mm)
{
	exit_aio(mm);
	mm_teardown_areas(mm);
	(void)mm_exe_file_set(mm, nullptr);
	mm_ref_drop(mm);
}

void mm_users_put(mm_struct *mm)
{
	if (--mm->users)
		return;
	mm_teardown(mm);
}

void mm_release_on_exit(task_struct *t, mm_struct *mm)
{
	futex_thread_teardown(t);
	if (t->clear_child_tid) {
		/* A thread joiner of the same space learns of the end through the cleared word. */
		if (mm && mm->users > 1) {
			u32 zero = 0;
			auto *word = reinterpret_cast<u32 *>(t->clear_child_tid);
			if (!_copy_to_user(word, &zero, sizeof(zero)))
				(void)futex_dispatch(word, 1, 1, nullptr, nullptr, 0, 0);
		}
		t->clear_child_tid = 0;
	}
	/* Interrupts off stand in for the task lock the vfork waiter clears the field under. */
	unsigned long irq = arch_local_irq_save();
	completion *done = t->vfork_done;
	t->vfork_done = nullptr;
	arch_local_irq_restore(irq);
	if (done)
		complete(done);
}

void mm_release_own(task_struct *t)
{
	mm_struct *mm = t->mm;
	if (!mm)
		return;
	/* The task goes on running on this space until its next switch: it borrows it. */
	mm_ref_get(mm);
	t->mm = nullptr;
	mm_users_put(mm);
}

mm_struct *mm_switch_for_task(task_struct *prev, task_struct *next)
{
	mm_struct *prev_active = prev->active_mm;
	if (!next->mm) {
		next->active_mm = prev_active;
		if (prev->mm)
			mm_ref_get(prev_active);
		else
			prev->active_mm = nullptr; /* its borrowed reference passes on */
		return nullptr;
	}
	next->active_mm = next->mm;
	ppc_switch_mm(prev_active ? &prev_active->arch : nullptr, &next->mm->arch, next);
	if (prev->mm)
		return nullptr;
	prev->active_mm = nullptr;
	return prev_active;
}

} // extern "C"
