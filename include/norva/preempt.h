/*
 * The preemption count: word 0 of the running task's record. On this
 * one-processor system a spin lock or an RCU read-side section is a
 * preemption-disabled region. Dropping the count to zero while the task's
 * need-resched bit is set is a preemption point.
 */
#pragma once

#include <asm/current.h>
#include <norva/compiler.h>
#include <norva/thread_info.h>

extern "C" void preempt_schedule(void);
extern "C" void preempt_schedule_untraced(void);
extern "C" void preempt_schedule_from_irq(void);

static __always_inline ppc_thread_info *current_thread_info(void)
{
	return reinterpret_cast<ppc_thread_info *>(get_current());
}

static __always_inline int preempt_count(void)
{
	return int(load_once(current_thread_info()->preempt_count));
}

static __always_inline void preempt_count_add(int val)
{
	current_thread_info()->preempt_count += u32(val);
}

static __always_inline void preempt_count_sub(int val)
{
	current_thread_info()->preempt_count -= u32(val);
}

static __always_inline bool need_resched(void)
{
	return thread_flags_read(current_thread_info()) & TIF_NEED_RESCHED;
}

static inline void preempt_disable(void)
{
	preempt_count_add(1);
	barrier();
}

/* Drops the count without the preemption check. */
static inline void preempt_enable_no_resched(void)
{
	barrier();
	preempt_count_sub(1);
}

static inline void preempt_enable(void)
{
	barrier();
	ppc_thread_info *ti = current_thread_info();
	if (--ti->preempt_count == 0 && unlikely(thread_flags_read(ti) & TIF_NEED_RESCHED))
		preempt_schedule();
}
