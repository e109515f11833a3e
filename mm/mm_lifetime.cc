/*
 * The life of an address-space record: creation with its page directory
 * and MMU context, the user count whose last drop tears the mappings down,
 * the record count whose last drop frees the directory and the context,
 * and the scheduler's switch of address spaces, in which a task without
 * one of its own borrows the previous task's active one.
 */
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/binfmts.h>
#include <norva/mm_area.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>

namespace
{

const char *const rss_counter_names[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES",
						       "MM_SWAPENTS", "MM_SHMEMPAGES"};

} // namespace

extern "C" {

mm_struct *mm_alloc_new(void)
{
	auto *mm = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
	if (!mm)
		return nullptr;
	if (mm_address_space_init(mm) < 0) {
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
	mm_exe_file_put(mm);
	mm_teardown_areas(mm);
	mm_ref_drop(mm);
}

void mm_users_put(mm_struct *mm)
{
	if (--mm->users)
		return;
	mm_teardown(mm);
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
