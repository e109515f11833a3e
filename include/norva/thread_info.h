/*
 * The words at the start of every task record that the exception entry and
 * exit paths read (ppc_thread_info): the preemption count is word 0, the
 * thread flags the fifth word. The flag word changes only through atomic
 * read-modify-write, because interrupt handlers set its bits.
 */
#pragma once

#include <norva/types.h>

/* Thread-flag bits. */
#define THREAD_SIGNAL_PENDING 0x00000002u /* a signal is pending */
#define THREAD_RESCHED        0x00000004u /* reschedule at the next preemption point */
#define THREAD_NOTIFY_SIGNAL  0x00000008u /* a notification signal is pending */
#define THREAD_RESCHED_LAZY   0x00000200u /* reschedule at return to user or at the tick */
#define THREAD_NOTIFY_RESUME  0x00002000u /* resume work pending */
#define THREAD_IDLE_POLLING   0x00080000u /* the idle task watches its need-resched bit */

/* Parts of the preemption count. */
#define PCOUNT_PREEMPT_MASK 0x000000ffu
#define PCOUNT_SOFTIRQ      0x00000100u
#define PCOUNT_HARDIRQ      0x01000000u
#define PCOUNT_NMI          0x10000000u
#define PCOUNT_IN_INTERRUPT 0x1f00ff00u

struct ppc_thread_info {
	u32 preempt_count; /* word 0 */
	u32 exit_restore;
	u32 syscall_work;
	u32 local_flags;
	u32 thread_flags;
};
static_assert(__builtin_offsetof(ppc_thread_info, preempt_count) == 0);
static_assert(__builtin_offsetof(ppc_thread_info, thread_flags) == 16);

static inline u32 thread_flags_read(const ppc_thread_info *ti)
{
	return __atomic_load_n(&ti->thread_flags, __ATOMIC_RELAXED);
}

static inline void thread_flags_set(ppc_thread_info *ti, u32 bits)
{
	__atomic_fetch_or(&ti->thread_flags, bits, __ATOMIC_RELAXED);
}

static inline void thread_flags_clear(ppc_thread_info *ti, u32 bits)
{
	__atomic_fetch_and(&ti->thread_flags, ~bits, __ATOMIC_RELAXED);
}
