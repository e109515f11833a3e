/*
 * Spin locks of this one-processor kernel. A lock holds no data: taking it
 * raises the preemption count, and the interrupt-safe forms also clear the
 * external-interrupt enable bit (saving the machine state), the softirq-safe
 * form also raises the softirq-disable part of the count. Releasing restores
 * both in the opposite order.
 *
 * The record is a capability for clang's thread-safety analysis, so that
 * GUARDED_BY and REQUIRES on the data it protects are checked.
 */
#pragma once

#include <asm/irqflags.h>
#include <norva/compiler.h>
#include <norva/preempt.h>

/* Softirq-disable part of the preemption count, and what a _bh lock adds. */
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define SOFTIRQ_LOCK_OFFSET    (SOFTIRQ_DISABLE_OFFSET + 1)

struct CAPABILITY("spinlock") spinlock {
};

#define __SPIN_LOCK_UNLOCKED(name) \
	{                          \
	}
#define DEFINE_SPINLOCK(name) spinlock name = __SPIN_LOCK_UNLOCKED(name)

static inline void spin_lock_init(spinlock *lock)
{
	(void)lock;
}

static inline void spin_lock(spinlock *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	preempt_disable();
}

static inline void spin_unlock(spinlock *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	preempt_enable();
}

static inline void spin_lock_irq(spinlock *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	arch_local_irq_disable();
	preempt_disable();
}

static inline void spin_unlock_irq(spinlock *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	preempt_enable();
	arch_local_irq_enable();
}

static inline unsigned long spin_lock_irqsave_flags(spinlock *lock)
    ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	unsigned long flags = arch_local_irq_save();
	preempt_disable();
	return flags;
}
#define spin_lock_irqsave(lock, flags) ((flags) = spin_lock_irqsave_flags(lock))

static inline void spin_unlock_irqrestore(spinlock *lock, unsigned long flags)
    RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	preempt_enable();
	arch_local_irq_restore(flags);
}

static inline void spin_lock_bh(spinlock *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	preempt_count_add(SOFTIRQ_LOCK_OFFSET);
	barrier();
}

static inline void spin_unlock_bh(spinlock *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS
{
	(void)lock;
	barrier();
	preempt_count_sub(SOFTIRQ_LOCK_OFFSET);
}

/* Scoped guard: holds the lock for the rest of the block. */
class SCOPED_CAPABILITY spin_guard
{
	spinlock *lock_;

public:
	explicit spin_guard(spinlock *lock) ACQUIRE(lock) : lock_(lock) { spin_lock(lock); }
	~spin_guard() RELEASE() { spin_unlock(lock_); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;
};

class SCOPED_CAPABILITY spin_guard_irqsave
{
	spinlock *lock_;
	unsigned long flags_;

public:
	explicit spin_guard_irqsave(spinlock *lock) ACQUIRE(lock)
	    : lock_(lock), flags_(spin_lock_irqsave_flags(lock))
	{
	}
	~spin_guard_irqsave() RELEASE() { spin_unlock_irqrestore(lock_, flags_); }
	spin_guard_irqsave(const spin_guard_irqsave &) = delete;
	spin_guard_irqsave &operator=(const spin_guard_irqsave &) = delete;
};
