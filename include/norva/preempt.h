/*
 * The preemption count: word 0 of the running task's record. On this
 * one-processor system a spin lock or an RCU read-side section is a
 * preemption-disabled region. Dropping the count to zero while the task's
 * need-resched bit is set is a preemption point.
 */
#pragma once

#include <asm/current.h>
#include <norva/compiler.h>
#include <asm/thread_info.h>

extern "C" void preempt_schedule(void);
extern "C" void preempt_schedule_untraced(void);
extern "C" void preempt_schedule_from_irq(void);

static __always_inline ppc_thread_info *running_thread_info(void)
{
	return reinterpret_cast<ppc_thread_info *>(get_current());
}

static __always_inline int preempt_count(void)
{
	return int(load_once(running_thread_info()->preempt_count));
}

static __always_inline void preempt_count_add(int val)
{
	running_thread_info()->preempt_count += u32(val);
}

static __always_inline void preempt_count_sub(int val)
{
	running_thread_info()->preempt_count -= u32(val);
}

static __always_inline bool resched_pending(void)
{
	return thread_flags_read(running_thread_info()) & THREAD_RESCHED;
}

static inline void preempt_disable(void)
{
	preempt_count_add(1);
	barrier();
}

/* Drops the count without the preemption check. */
static inline void preempt_enable_quiet(void)
{
	barrier();
	preempt_count_sub(1);
}

static inline void preempt_enable(void)
{
	barrier();
	ppc_thread_info *ti = running_thread_info();
	if (--ti->preempt_count == 0 && unlikely(thread_flags_read(ti) & THREAD_RESCHED))
		preempt_schedule();
}
