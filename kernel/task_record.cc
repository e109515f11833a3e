/*
 * The task record's lifetime: the "task_struct" cache, task references,
 * the kernel stack with its two-slot cache of freed stacks, and the release
 * of the process-wide signal state and the handler table.
 *
 * Least form: a kernel stack is a 16 KB-aligned block of the page
 * allocator whose first 8 KB are used, rather than a virtually mapped area;
 * its address is what the cache keeps.
 */
#include <norva/cgroup.h>
#include <norva/oom.h>
#include <norva/tty.h>
#include <norva/exec_state.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cpuhotplug.h>
#include <norva/cred.h>
#include <norva/init.h>
#include <norva/gfp.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/mm_area.h>
#include <norva/pid.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signalfd.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/taskstats.h>
#include <norva/vmstat.h>

#include <asm/io_copy.h>
#include <asm/page.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>

namespace
{

/* The stack-overflow check of the exception entry wants stacks aligned to 16 KB. */
constexpr unsigned STACK_ORDER = 2;
static_assert((4096u << STACK_ORDER) == THREAD_ALIGN && THREAD_ALIGN >= THREAD_SIZE);

/* Two freed stacks kept for the next creations; changed with interrupts off. */
void *stack_cache_slots[2];

/* A stack that waits for its grace period keeps its callback in its own lowest words. */
struct dead_stack {
	rcu_callback rcu;
	void *stack;
};

void stack_free_rcu(rcu_callback *head)
{
	auto *d = reinterpret_cast<dead_stack *>(head);
	void *stack = d->stack;
	if (!task_stack_cache_put(stack))
		free_pages(reinterpret_cast<unsigned long>(stack), STACK_ORDER);
}

void __put_task_struct_rcu_cb(rcu_callback *head)
{
	task_record_release(static_cast<task_struct *>(record_of(head, task_head, rcu)));
}

void signal_state_free(signal_state *sig)
{
	oom_signal_state_release(sig);
	tty_kref_put(sig->ctty);
	put_pid(sig->tty_old_pgrp);
	taskstats_release(sig);
	kmem_cache_free(signal_cache, sig);
}

} // namespace

extern "C" {

kmem_cache *task_struct_cache;
kmem_cache *sighand_cache;
kmem_cache *signal_cache;

void task_stack_end_mark(task_struct *t)
{
	*static_cast<u32 *>(task_stack_base(t)) = TASK_STACK_END_MAGIC;
}

bool task_stack_cache_put(void *stack)
{
	unsigned long flags = arch_local_irq_save();
	bool stored = false;
	for (void *&slot : stack_cache_slots)
		if (!slot) {
			slot = stack;
			stored = true;
			break;
		}
	arch_local_irq_restore(flags);
	return stored;
}

void *task_stack_cache_take(void)
{
	unsigned long flags = arch_local_irq_save();
	void *stack = nullptr;
	for (void *&slot : stack_cache_slots)
		if (slot) {
			stack = slot;
			slot = nullptr;
			break;
		}
	arch_local_irq_restore(flags);
	return stack;
}

int task_stack_cache_drain(unsigned cpu)
{
	while (void *stack = task_stack_cache_take())
		free_pages(reinterpret_cast<unsigned long>(stack), STACK_ORDER);
	return 0;
}

void *task_stack_alloc(void)
{
	void *stack = task_stack_cache_take();
	if (stack) {
		/* Stacks are whole pages: cleared a cache line at a time. */
		for (unsigned long off = 0; off < THREAD_SIZE; off += PAGE_SIZE)
			clear_page(static_cast<char *>(stack) + off);
		return stack;
	}
	return reinterpret_cast<void *>(
	    get_free_pages_noprof(GFP_KERNEL | __GFP_ZERO, STACK_ORDER));
}

void task_stack_charge(task_struct *)
{
	node_stat_add(NODE_DATA(0), NS_NR_KERNEL_STACK, long(THREAD_SIZE / PAGE_SIZE));
}

void task_stack_uncharge(task_struct *)
{
	node_stat_add(NODE_DATA(0), NS_NR_KERNEL_STACK, -long(THREAD_SIZE / PAGE_SIZE));
}

void task_stack_put(task_struct *t)
{
	if (!refcount_dec_and_test(&t->stack_refs))
		return;
	WARN_ON_ONCE(t->run_state != TASK_DEAD);
	void *stack = task_stack_base(t);
	task_stack_base(t) = nullptr;
	if (!stack || task_stack_cache_put(stack))
		return;
	auto *d = static_cast<dead_stack *>(stack);
	d->stack = stack;
	call_rcu(&d->rcu, stack_free_rcu);
}

void task_get(task_struct *t)
{
	refcount_inc(&t->usage);
}

void task_put(task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		task_release_after_grace(t);
}

void task_release_after_grace(task_struct *t)
{
	call_rcu(&t->rcu, __put_task_struct_rcu_cb);
}

void task_record_free(task_struct *t)
{
	WARN_ON_ONCE(refcount_read(&t->stack_refs) != 0);
	kthread_record_free(t);
	futex_task_free(t);
	exec_state_put(t->exec_state);
	kmem_cache_free(task_struct_cache, t);
}

void task_record_release(task_struct *t)
{
	WARN_ON_ONCE(!t->exit_state);
	WARN_ON_ONCE(refcount_read(&t->usage) != 0);
	WARN_ON_ONCE(t == get_current());
	cgroup_task_free(t);
	cred_ref_drop(t->real_cred);
	cred_ref_drop(t->cred);
	if (t->signal && refcount_dec_and_test(&t->signal->count))
		signal_state_free(t->signal);
	task_record_free(t);
}

void sighand_put(sighand *sh)
{
	if (!refcount_dec_and_test(&sh->count))
		return;
	signalfd_cleanup(sh);
	kmem_cache_free(sighand_cache, sh);
}

void signal_state_put(signal_state *sig)
{
	if (refcount_dec_and_test(&sig->count))
		signal_state_free(sig);
}

} // extern "C"

extern "C" {

mm_struct *task_mm_acquire(task_struct *t)
{
	if (load_once(t->flags) & TASK_FLAG_KERNEL_THREAD)
		return nullptr;
	/* Interrupts off stand in for the task lock: exit clears the pointer with them off. */
	unsigned long irq = arch_local_irq_save();
	mm_struct *mm = t->mm;
	if (mm)
		mm->users++;
	arch_local_irq_restore(irq);
	return mm;
}

mm_struct *task_mm_get_checked(task_struct *t, unsigned mode)
{
	/* An exec in progress finishes first: the address space and credentials go together. */
	rwsem *exec_lock = &t->signal->exec_update_lock;
	if (down_read_killable(exec_lock))
		return error_ptr<mm_struct>(-EINTR);
	mm_struct *mm = task_mm_acquire(t);
	if (mm && mm != get_current()->mm && !ptrace_access_allowed(t, mode) &&
	    !((mode & ACCESS_READ) && (capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN)))) {
		mm_users_put(mm);
		mm = error_ptr<mm_struct>(-EACCES);
	}
	up_read(exec_lock);
	return mm ? mm : error_ptr<mm_struct>(-ESRCH);
}
}

namespace
{

/* A processor going down takes the cached stacks with it. */
int stack_cache_hotplug_initcall(void)
{
	WARN_ON(__cpuhp_setup_state(CPUHP_PREPARE_DYN, "fork:vm_stack_cache", false, nullptr,
				    task_stack_cache_drain, false) < 0);
	return 0;
}

} // namespace

core_initcall(stack_cache_hotplug_initcall);
