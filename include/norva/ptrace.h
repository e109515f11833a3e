/*
 * Process tracing: the tracer relationship, the access check one task
 * passes before it inspects another, system call 26 and what the rest of
 * the kernel asks of it (the ptrace word, trap reports, the exit of a
 * tracer, the detach of a dead tracee).
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct cred;
struct task_struct;
struct user_namespace;

/* Bits of a task's ptrace word: traced, seized, the options shifted left by 3. */
#define PTRACE_WORD_TRACED       0x1u
#define PTRACE_WORD_SEIZED       0x10000u
#define PTRACE_WORD_OPTION_SHIFT 3
#define PTRACE_WORD_SYSCALL_MARK (0x01u << 3)
#define PTRACE_WORD_EXIT_KILL    (0x100000u << 3)
#define PTRACE_WORD_OPTION_MASK  ((0xffu << 3) | (0x300000u << 3))

/* Options of request 0x4200 and of seize. */
#define PTRACE_OPT_SYSGOOD    0x01u
#define PTRACE_OPT_FORK       0x02u
#define PTRACE_OPT_VFORK      0x04u
#define PTRACE_OPT_CLONE      0x08u
#define PTRACE_OPT_EXEC       0x10u
#define PTRACE_OPT_VFORK_DONE 0x20u
#define PTRACE_OPT_EXIT       0x40u
#define PTRACE_OPT_SECCOMP    0x80u
#define PTRACE_OPT_EXIT_KILL  0x100000u
#define PTRACE_OPT_SUSPEND    0x200000u

/* Events in bits 8-15 of a SIGTRAP stop code. */
#define PTRACE_EVENT_FORK       1
#define PTRACE_EVENT_VFORK      2
#define PTRACE_EVENT_CLONE      3
#define PTRACE_EVENT_EXEC       4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT       6
#define PTRACE_EVENT_SECCOMP    7
#define PTRACE_EVENT_STOP       0x80

/* The message of a system-call stop: entry or exit. */
#define PTRACE_SYSCALL_ENTRY 1
#define PTRACE_SYSCALL_EXIT  2

/* Why a tracer stop happened (the code of the SIGCHLD record). */
#define TRACE_WHY_TRAPPED 4
#define TRACE_WHY_STOPPED 5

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

/* The access check: 0 or -EPERM (modes ACCESS_* of norva/capability.h). */
[[nodiscard]] int ptrace_access_verdict(task_struct *t, unsigned mode);

/* Puts tracee on tracer's list with a reference on c as its tracer's credentials. */
void tracer_link(task_struct *tracee, task_struct *tracer, const cred *c);
/* Ends the tracing of tracee; the task-list lock is held. */
void tracer_unlink(task_struct *tracee);
/* Unlinks tracee; true when it is a zombie that may now be released (its state is dead). */
bool tracer_detach_dead(task_struct *tracer, task_struct *tracee);
/* The exit of a tracer: its tracees are untraced (or killed); the dead ones go on dead_list. */
void tracer_exit_all(task_struct *tracer, list_head *dead_list);
/* Whether t's tracer's credentials (none: true) hold the tracing capability in ns. */
bool tracer_capable(task_struct *t, user_namespace *ns);
/* The tracer's access to a tracee's memory: the bytes transferred (GUP_* flags). */
int ptrace_memory_access(task_struct *t, unsigned long addr, void *buf, int len, u32 flags);
/* The requests every architecture shares; the architecture's handler falls back to it. */
[[nodiscard]] long tracer_request_generic(task_struct *child, long request, unsigned long addr,
					  unsigned long data);

/*
 * An event stop after a fork, vfork or clone (event 1-3), exec (4) or
 * vfork completion (5), when the tracer asked for it; message is the
 * event's data. True when the stop was reported.
 */
bool ptrace_event(int event, unsigned long message);
/* At creation: links a new child to the creator's tracer (event or CL_PTRACE). */
void ptrace_init_child(task_struct *child, bool keep_tracing);

/* System call 26 and the remote memory calls 351 and 352. */
long ptrace_call(long request, long pid, unsigned long addr, unsigned long data);
long process_vm_readv_call(int pid, unsigned long local, unsigned long liovcnt,
			   unsigned long remote, unsigned long riovcnt, unsigned long flags);
long process_vm_writev_call(int pid, unsigned long local, unsigned long liovcnt,
			    unsigned long remote, unsigned long riovcnt, unsigned long flags);
}
