/*
 * Per-CPU reader-writer semaphores (norva/percpu_rwsem.h): the slow
 * paths. Readers and writers that cannot have the lock wait in the
 * sleepers queue, in arrival order; a release grants it under the queue's
 * lock to the first waiter and, when that is a reader, to every reader
 * queued behind it up to the next writer. The writer that holds the word
 * waits in the writer slot until the counted readers are gone.
 */
#include <norva/errno.h>
#include <norva/percpu_rwsem.h>
#include <norva/sched.h>

#include <asm/irqflags.h>

namespace
{

/* A sleeper that waits to read (beside WAIT_EXCLUSIVE). */
constexpr u32 WAIT_PERCPU_READER = 0x04;

s32 readers_counted(percpu_rwsem *sem)
{
	s32 sum = 0;
	unsigned cpu;
	for_each_possible_cpu(cpu) sum += load_once(*per_cpu_ptr(sem->reader_counts, cpu));
	return sum;
}

void writer_slot_wake(percpu_rwsem *sem)
{
	task_struct *t = load_once(sem->writer_slot.task);
	if (t)
		wake_up_process(t);
}

/* Counts a reader unless a writer holds or takes the lock. */
bool reader_try(percpu_rwsem *sem)
{
	unsigned long flags = arch_local_irq_save();
	s32 *count = this_cpu_ptr(sem->reader_counts);
	(*count)++;
	bool taken = !load_once(sem->writer_active);
	if (!taken)
		(*count)--;
	arch_local_irq_restore(flags);
	if (!taken)
		writer_slot_wake(sem);
	return taken;
}

bool writer_try(percpu_rwsem *sem)
{
	return __atomic_exchange_n(&sem->writer_active, 1u, __ATOMIC_ACQUIRE) == 0;
}

bool try_for(percpu_rwsem *sem, bool reader)
{
	return reader ? reader_try(sem) : writer_try(sem);
}

/*
 * Grants the lock to one sleeper when it can have it: the walk stops at
 * one that cannot, and after a writer; readers let it go on.
 */
int percpu_rwsem_wake_entry(wait_entry *entry, unsigned, int, void *key)
{
	percpu_rwsem *sem = static_cast<percpu_rwsem *>(key);
	bool reader = entry->wait_flags & WAIT_PERCPU_READER;
	if (!try_for(sem, reader))
		return -1;
	task_struct *t = entry->waiter;
	list_del_init(&entry->link);
	store_once(entry->waiter, static_cast<task_struct *>(nullptr));
	wake_up_process(t);
	return reader ? 0 : 1;
}

/* One try under the queue's lock, else a place in the queue until a release grants the lock. */
void percpu_rwsem_sleep(percpu_rwsem *sem, bool reader, bool freezable)
{
	wait_entry e;
	e.wait_flags = WAIT_EXCLUSIVE | (reader ? WAIT_PERCPU_READER : 0);
	e.waiter = get_current();
	e.wake_fn = percpu_rwsem_wake_entry;
	INIT_LIST_HEAD(&e.link);
	unsigned long flags = spin_lock_irqsave_flags(&sem->sleepers.lock);
	bool taken = try_for(sem, reader);
	if (!taken)
		list_add_tail(&e.link, &sem->sleepers.waiters);
	spin_unlock_irqrestore(&sem->sleepers.lock, flags);
	if (taken)
		return;
	for (;;) {
		store_once(get_current()->run_state,
			   u32(TASK_UNINTERRUPTIBLE | (freezable ? TASK_FREEZABLE : 0)));
		if (!load_once(e.waiter))
			break;
		schedule();
	}
	store_once(get_current()->run_state, u32(TASK_RUNNING));
}

} // namespace

extern "C" {

int percpu_rwsem_init(percpu_rwsem *sem, const char *name, void *key)
{
	sem->reader_counts = alloc_percpu_gfp(s32, GFP_KERNEL);
	if (!sem->reader_counts)
		return -ENOMEM;
	rcu_sync_setup(&sem->rss);
	sem->writer_slot.task = nullptr;
	__init_waitqueue_head(&sem->sleepers, "&sem->waiters", key);
	sem->writer_active = 0;
	(void)name;
	return 0;
}

void percpu_rwsem_free(percpu_rwsem *sem)
{
	if (!sem->reader_counts)
		return;
	rcu_sync_teardown(&sem->rss);
	free_percpu(sem->reader_counts);
	sem->reader_counts = nullptr;
}

bool __percpu_down_read(percpu_rwsem *sem, bool try_only, bool freezable)
{
	if (reader_try(sem))
		return true;
	if (try_only)
		return false;
	preempt_enable();
	percpu_rwsem_sleep(sem, true, freezable);
	preempt_disable();
	return true;
}

void __percpu_up_read(percpu_rwsem *sem)
{
	unsigned long flags = arch_local_irq_save();
	(*this_cpu_ptr(sem->reader_counts))--;
	arch_local_irq_restore(flags);
	writer_slot_wake(sem);
}

void percpu_rwsem_down_write(percpu_rwsem *sem)
{
	rcu_sync_writer_enter(&sem->rss);
	if (!writer_try(sem))
		percpu_rwsem_sleep(sem, false, false);
	/* New readers now queue; wait for the counted ones to leave. */
	store_once(sem->writer_slot.task, get_current());
	for (;;) {
		store_once(get_current()->run_state, u32(TASK_UNINTERRUPTIBLE));
		if (readers_counted(sem) == 0)
			break;
		schedule();
	}
	rcu_waiter_finish(&sem->writer_slot);
}

void percpu_rwsem_up_write(percpu_rwsem *sem)
{
	store_once(sem->writer_active, 0u);
	(void)__wake_up(&sem->sleepers, TASK_NORMAL, 1, sem);
	rcu_sync_writer_exit(&sem->rss);
}
}
