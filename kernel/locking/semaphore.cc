/*
 * Counting semaphores. Every operation holds the internal lock with
 * interrupts off; a waiter granted a unit by up finds its node marked and
 * the count untouched, and is woken after the lock is released.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/sched.h>
#include <norva/semaphore.h>

namespace
{

// Hands out counted units and puts tasks to sleep when none is left. The blocking entry points
// differ in the state and timeout they give sem_down, which takes a free unit or queues a stack
// node through sem_sleep. With a waiter queued, up passes the unit to that node, so a newcomer
// cannot grab it first.
struct sem_wait_node {
	lock_wait_link link;
	task_struct *task;
	u8 granted;
};

SCHED_TEXT int sem_sleep(semaphore *sem, unsigned state, long timeout) REQUIRES(sem->lock)
{
	task_struct *self = current;
	sem_wait_node node = {{nullptr, nullptr}, self, 0};
	(void)lock_wait_append(&sem->waiter_head, &node.link);
	for (;;) {
		if (signal_ends_sleep(self, state)) {
			(void)lock_wait_remove(&sem->waiter_head, &node.link);
			return -EINTR;
		}
		if (timeout <= 0) {
			(void)lock_wait_remove(&sem->waiter_head, &node.link);
			return -ETIME;
		}
		// Set before the lock is dropped, so that an up arriving before schedule_timeout does not
		// lose its wakeup.
		store_once(self->run_state, u32(state));
		spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		spin_lock_irq(&sem->lock);
		// Tested ahead of signal and timeout: a unit granted just as the sleep expired is kept.
		if (node.granted)
			return 0;
	}
}

int sem_down(semaphore *sem, unsigned state, long timeout) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock_irq(&sem->lock);
	int ret = 0;
	if (sem->available > 0)
		sem->available--;
	else
		ret = sem_sleep(sem, state, timeout);
	spin_unlock_irq(&sem->lock);
	return ret;
}

} // namespace

extern "C" {

void down(semaphore *sem)
{
	(void)sem_down(sem, TASK_UNINTERRUPTIBLE, SLEEP_FOREVER);
}

int sem_down_interruptible(semaphore *sem)
{
	return sem_down(sem, TASK_INTERRUPTIBLE, SLEEP_FOREVER);
}

int sem_down_timeout(semaphore *sem, long timeout)
{
	return sem_down(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(semaphore *sem)
{
	spin_guard_irqsave guard(&sem->lock);
	if (sem->available - 1 < 0)
		return 1;
	sem->available--;
	return 0;
}

void up(semaphore *sem)
{
	DEFINE_WAKE_QUEUE(wake);
	{
		spin_guard_irqsave guard(&sem->lock);
		if (!sem->waiter_head) {
			sem->available++;
		} else {
			auto *node = record_of(sem->waiter_head, sem_wait_node, link);
			(void)lock_wait_remove(&sem->waiter_head, &node->link);
			node->granted = 1;
			// The node is on the waiter's stack and may be gone once the lock is free.
			wake_queue_add(&wake, node->task);
		}
	}
	wake_queue_wake_all(&wake);
}

} // extern "C"
