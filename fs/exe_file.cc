/*
 * The program file of an address space: linked with a reference and a
 * denial of writers while the address space runs it, shared by a forked
 * copy, read by the process file system and tracing, and swapped by the
 * process-control call while nothing maps the old one any more.
 */
#include <asm/irqflags.h>
#include <norva/binfmts.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm_area.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/sched.h>

namespace
{

/* Some area of mm maps a file of f's inode. */
bool mm_maps_inode_of(mm_struct *mm, file *f) NO_THREAD_SAFETY_ANALYSIS
{
	bool found = false;
	down_read(&mm->map_lock);
	area_iterator it;
	area_iter_init(&it, mm, 0);
	while (vm_area_struct *area = area_iter_next(&it)) {
		if (area->file && area->file->f_inode == f->f_inode) {
			found = true;
			break;
		}
	}
	up_read(&mm->map_lock);
	return found;
}

} // namespace

extern "C" {

int mm_exe_file_set(mm_struct *mm, file *f)
{
	if (f) {
		if (exec_deny_write(f))
			return -EACCES;
		get_file(f);
	}
	file *old = mm->exe_file;
	store_once(mm->exe_file, f);
	if (old)
		exec_file_release(old);
	return 0;
}

file *mm_exe_file_get(mm_struct *mm)
{
	rcu_read_lock();
	file *f = file_get_rcu(&mm->exe_file);
	rcu_read_unlock();
	return f;
}

file *task_exe_file_get(task_struct *t)
{
	if (load_once(t->flags) & TASK_FLAG_KERNEL_THREAD)
		return nullptr;
	/* Interrupts off stand in for the task lock: exit clears the pointer with them off. */
	unsigned long irq = arch_local_irq_save();
	mm_struct *mm = t->mm;
	file *f = mm ? mm_exe_file_get(mm) : nullptr;
	arch_local_irq_restore(irq);
	return f;
}

void dup_mm_exe_file(mm_struct *mm, mm_struct *oldmm)
{
	file *f = mm_exe_file_get(oldmm);
	store_once(mm->exe_file, f);
	/* The parent runs the same file with its writers denied: this cannot fail. */
	if (f && exec_deny_write(f))
		pr_warn_once("exe_file_deny_write_access() failed in %s\n", "dup_mm_exe_file");
}

int mm_exe_file_replace(mm_struct *mm, file *f) NO_THREAD_SAFETY_ANALYSIS
{
	file *old = mm_exe_file_get(mm);
	if (old) {
		bool busy = mm_maps_inode_of(mm, old);
		fput(old);
		if (busy)
			return -EBUSY;
	}
	if (exec_deny_write(f))
		return -EACCES;
	get_file(f);
	down_write(&mm->map_lock);
	old = mm->exe_file;
	store_once(mm->exe_file, f);
	up_write(&mm->map_lock);
	if (old)
		exec_file_release(old);
	return 0;
}

} // extern "C"
