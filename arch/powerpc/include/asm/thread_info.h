/*
 * The task-record words that the entry and exit paths read
 * (ppc_thread_info, at the start of every task record), the place of the
 * kernel stack base in the record, and the thread-flag bits. The scheduler
 * owns the task record; these are the fixed places the architecture relies
 * on, asserted where the record is defined.
 */
#pragma once

#include <asm/processor.h>

/* Offsets in the task record. */
#define TI_PREEMPT      0x00
#define TI_EXIT_RESTORE 0x04
#define TI_SYSCALL_WORK 0x08
#define TI_LOCAL_FLAGS  0x0c
#define TI_FLAGS        0x10
#define TASK_STACK      0x14 /* the kernel stack base (virtual) */
#define TASK_FLAGS      0x18 /* the task's flag word */

/* Local flags. */
#define TLF_NAPPING         0x1
#define TLF_SLEEPING        0x2
#define TLF_RESTORE_SIGMASK 0x4 /* delivery puts saved_sigmask back as the blocked set */

/*
 * Thread-flag bits. The flag word changes only through atomic
 * read-modify-write, because interrupt handlers set its bits.
 */
#define THREAD_SIGNAL_PENDING      0x00000002 /* a signal is pending */
#define THREAD_RESCHED             0x00000004 /* reschedule at the next preemption point */
#define THREAD_NOTIFY_SIGNAL       0x00000008 /* a notification signal is pending */
#define THREAD_SINGLE_STEP         0x00000100
#define THREAD_RESCHED_LAZY        0x00000200 /* reschedule at return to user or at the tick */
#define THREAD_RESTORE_ALL         0x00000800 /* leave through the full register restore */
#define THREAD_NO_ERROR            0x00001000 /* the system call's result is no error */
#define THREAD_NOTIFY_RESUME       0x00002000 /* resume work pending */
#define THREAD_EMULATE_STACK_STORE 0x00010000
#define THREAD_IDLE_POLLING        0x00080000 /* the idle task watches its need-resched bit */
#define THREAD_SYSCALL_SKIP        0x00200000
#define THREAD_FULL_RESTORE_MASK   0x8491
#define THREAD_USER_WORK_MASK      0x624e
/* Any of these takes a system call's exit off its fast path (one test of the word). */
#define THREAD_LEAVE_SLOW_MASK \
	(THREAD_RESTORE_ALL | THREAD_NO_ERROR | THREAD_FULL_RESTORE_MASK | THREAD_USER_WORK_MASK)

/*
 * The preemption count: preemption in bits 0-7, soft interrupts in bits
 * 8-15 (running one adds 0x100, disabling them 0x200), hard interrupts in
 * bits 24-27; a non-maskable exception adds one hard-interrupt step and
 * sets 0x10000000 while it is handled. "In interrupt" is any bit of
 * 0x1f00ff00.
 */
#define PCOUNT_PREEMPT_MASK 0x000000ff
#define PCOUNT_SOFTIRQ      0x00000100
#define PCOUNT_SOFTIRQ_MASK 0x0000ff00
#define PCOUNT_HARDIRQ      0x01000000
#define PCOUNT_HARDIRQ_MASK 0x0f000000
#define PCOUNT_NMI          0x10000000
#define PCOUNT_IN_INTERRUPT 0x1f00ff00

#ifndef __ASSEMBLER__

#include <norva/types.h>

struct task_struct;

struct ppc_thread_info {
	u32 preempt_count;
	u32 exit_restore;
	u32 syscall_work;
	u32 local_flags;
	u32 thread_flags;
};
static_assert(__builtin_offsetof(ppc_thread_info, exit_restore) == TI_EXIT_RESTORE);
static_assert(__builtin_offsetof(ppc_thread_info, syscall_work) == TI_SYSCALL_WORK);
static_assert(__builtin_offsetof(ppc_thread_info, local_flags) == TI_LOCAL_FLAGS);
static_assert(__builtin_offsetof(ppc_thread_info, thread_flags) == TI_FLAGS);
static_assert(sizeof(ppc_thread_info) == TASK_STACK);

static inline ppc_thread_info *task_thread_info(task_struct *t)
{
	return reinterpret_cast<ppc_thread_info *>(t);
}

static inline void *&task_stack_base(task_struct *t)
{
	return *reinterpret_cast<void **>(reinterpret_cast<char *>(t) + TASK_STACK);
}

static inline ppc_thread_state *task_thread(task_struct *t)
{
	return reinterpret_cast<ppc_thread_state *>(reinterpret_cast<char *>(t) +
						    TASK_THREAD_OFFSET);
}

static inline task_struct *thread_task(ppc_thread_state *ts)
{
	return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(ts) - TASK_THREAD_OFFSET);
}

static inline u32 thread_flags_read(const ppc_thread_info *ti)
{
	return __atomic_load_n(&ti->thread_flags, __ATOMIC_RELAXED);
}

/* Sets bits; the word before. */
static inline u32 thread_flags_set(ppc_thread_info *ti, u32 bits)
{
	return __atomic_fetch_or(&ti->thread_flags, bits, __ATOMIC_SEQ_CST);
}

/* Clears bits; the word before. */
static inline u32 thread_flags_clear(ppc_thread_info *ti, u32 bits)
{
	return __atomic_fetch_and(&ti->thread_flags, ~bits, __ATOMIC_SEQ_CST);
}

/*
 * Clears bits with external interrupts off: on the one processor nothing
 * else can write the word meanwhile, so a plain read and write serve.
 */
static inline void thread_flags_clear_irqs_off(ppc_thread_info *ti, u32 bits)
{
	__atomic_store_n(&ti->thread_flags, thread_flags_read(ti) & ~bits, __ATOMIC_RELAXED);
}

#endif /* __ASSEMBLER__ */
