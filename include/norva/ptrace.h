/*
 * Process tracing: what the rest of the kernel asks of the tracer link.
 * The system call and the tracer relationship come with the tracing code;
 * until then no task can be traced, and a task's ptrace word reads 0.
 */
#pragma once

#include <norva/types.h>

struct task_struct;

/* Bits of a task's ptrace word: traced, and option 0x01 (marked system-call stops). */
#define PTRACE_WORD_TRACED       0x1u
#define PTRACE_WORD_SYSCALL_MARK (0x01u << 3)

/* The message of a system-call stop: entry or exit. */
#define PTRACE_SYSCALL_ENTRY 1
#define PTRACE_SYSCALL_EXIT  2

extern "C" {
/* The task's ptrace word: 0 when untraced. */
u32 ptrace_word_of(const task_struct *t);
/*
 * A trap stop for the tracer: exit_code is SIGTRAP, optionally with an
 * event in bits 8-15 (or SIGTRAP | 0x80 for a marked system-call stop).
 * Returns once the tracer resumes the task, with the signal it resumed
 * the task with (0 for none).
 */
[[nodiscard]] int ptrace_notify_trap(int exit_code, unsigned long message);
}
