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
/* 0x18: the task's flag word (asm/switch_to.h) */

/* Local flags. */
#define TLF_NAPPING  0x1
#define TLF_SLEEPING 0x2

/* Thread flags. */
#define TIF_SIGPENDING          0x00000002
#define TIF_NEED_RESCHED        0x00000004
#define TIF_NOTIFY_SIGNAL       0x00000008
#define TIF_SINGLESTEP          0x00000100
#define TIF_NEED_RESCHED_LAZY   0x00000200
#define TIF_RESTOREALL          0x00000800
#define TIF_NOERROR             0x00001000
#define TIF_NOTIFY_RESUME       0x00002000
#define TIF_EMULATE_STACK_STORE 0x00010000
#define TIF_SYSCALL_SKIP        0x00200000
#define TIF_FULL_RESTORE_MASK   0x8491
#define TIF_USER_WORK_MASK      0x624e

/* Preemption count: hard- and soft-interrupt and non-maskable counts. */
#define PREEMPT_MASK   0x000000ff
#define SOFTIRQ_MASK   0x0000ff00
#define HARDIRQ_MASK   0x000f0000
#define HARDIRQ_OFFSET 0x00010000
#define NMI_OFFSET     0x01000000
#define NMI_MASK       0x0f000000
#define NMI_ACTIVE     0x10000000

#ifndef __ASSEMBLER__

#include <norva/types.h>

struct task_struct;

struct ppc_thread_info {
	u32 preempt_count;
	u32 exit_restore;
	u32 syscall_work;
	u32 local_flags;
	unsigned long flags;
};
static_assert(__builtin_offsetof(ppc_thread_info, exit_restore) == TI_EXIT_RESTORE);
static_assert(__builtin_offsetof(ppc_thread_info, syscall_work) == TI_SYSCALL_WORK);
static_assert(__builtin_offsetof(ppc_thread_info, local_flags) == TI_LOCAL_FLAGS);
static_assert(__builtin_offsetof(ppc_thread_info, flags) == TI_FLAGS);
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

static inline unsigned long thread_flags_set(task_struct *t, unsigned long bits)
{
	return __atomic_fetch_or(&task_thread_info(t)->flags, bits, __ATOMIC_SEQ_CST);
}

static inline unsigned long thread_flags_clear(task_struct *t, unsigned long bits)
{
	return __atomic_fetch_and(&task_thread_info(t)->flags, ~bits, __ATOMIC_SEQ_CST);
}

#endif /* __ASSEMBLER__ */
