/*
 * Restartable sequences: a thread registers a user area (system call 387)
 * whose CPU fields the kernel keeps current, and a thread interrupted,
 * preempted or signalled inside the critical section the area names
 * resumes at the section's abort address. One processor: the CPU, node
 * and concurrency numbers written are always 0.
 */
#pragma once

#include <norva/types.h>

struct saved_regs;
struct task_struct;

/* The per-thread registration, all zero while nothing is registered. */
struct rseq_state {
	u32 area;
	u32 length;
	u32 signature;
	u8 rseq_event_switch; /* switched, signalled or registered since the last return */
	u8 rseq_event_ids;    /* the CPU fields need writing */
	u8 rseq_interrupted;  /* interrupted from user mode (set by the entry code) */
	u8 mode;              /* RSEQ_MODE_* */
	u8 error;
	u8 pad[3];
	u32 last_cpu_id_start;
	u32 last_cpu_id; /* 0xffffffff after unregistration */
	u32 last_node_id;
	u32 last_mm_cid;
	u32 reserved;
};
static_assert(sizeof(rseq_state) == 40);

constexpr u8 RSEQ_MODE_NONE = 0;
constexpr u8 RSEQ_MODE_BASE = 1;     /* the 32-byte area */
constexpr u8 RSEQ_MODE_EXTENDED = 2; /* a longer area */

constexpr u32 RSEQ_FLAG_UNREGISTER = 0x1;
constexpr u32 RSEQ_FLAG_SLICE_EXT = 0x2; /* accepted, nothing stored */
constexpr u32 RSEQ_AREA_BASE_SIZE = 32;
constexpr u32 RSEQ_CPU_ID_UNINITIALISED = 0xffffffff;

extern "C" {
/* System call 387: register or (flag 1) unregister the calling thread's area. */
[[nodiscard]] long rseq_register(unsigned long area, u32 length, u32 flags, u32 signature);

/* Forgets t's registration (unregistration, exec, a child sharing memory). */
void rseq_state_clear(task_struct *t);

/* Records an event for the current thread and asks for the resume work; returns `result`. */
int rseq_raise_event(int result);
/* The same for task `t`, which is the current one or not running. */
void rseq_raise_event_for(task_struct *t);

/* The return-to-user work: the CPU fields and the abort rule. */
void rseq_on_return(saved_regs *regs);

/* Before a signal frame for `sig` is built: the abort rule, whatever the events. */
void rseq_on_signal(int sig, saved_regs *regs);

/* The strict check of the system-call exit path, while "rseq_debug=" is on. */
void rseq_check_syscall_return(saved_regs *regs);
/* The option "rseq_debug=": a boolean, else -EINVAL. */
int rseq_option_debug(char *value);
}

#include <norva/jump_label.h>
extern "C" static_key_false rseq_debug_key;
