/*
 * Signal frames of 32-bit user programs (signal_32.cc): delivery on the
 * way back to user mode, the two frame builders and the calls that return
 * from a handler or save and set a user context.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/signal.h>

struct saved_regs;
struct signal_delivery;
struct task_struct;

/* Frame sizes: the real-time frame, the old frame, the user context within. */
constexpr unsigned long RT_FRAME_SIZE = 1536, OLD_FRAME_SIZE = 1248, USER_CONTEXT_SIZE = 1184;

extern "C" {
/* Whether faults and bad frames of user tasks are reported. */
extern bool show_unhandled_signals;

/* 1616: the real-time frame and the handler's caller frame. */
unsigned long ppc_get_min_sigframe_size(void);
/* Delivers the next signal to the current thread's user frame, or restarts its call. */
void ppc_do_signal(saved_regs *regs);
/* 0, or 1 when the frame could not be written. */
[[nodiscard]] int handle_rt_signal32(const signal_delivery *d, const signal_set *oldset,
				     task_struct *t);
[[nodiscard]] int handle_signal32(const signal_delivery *d, const signal_set *oldset,
				  task_struct *t);
/* Registers and FP state from a user save area; sig 0 keeps r2 and msr. */
[[nodiscard]] int ppc_restore_regs(saved_regs *regs, unsigned long save_area, int sig);
/* The blocked set and registers from a user context. */
[[nodiscard]] int ppc_set_context(unsigned long ctx, saved_regs *regs, int sig);

long sys_rt_sigreturn(saved_regs *regs);
long sys_sigreturn(saved_regs *regs);
[[nodiscard]] long ppc_swapcontext(unsigned long old_ctx, unsigned long new_ctx, long ctx_size);
[[nodiscard]] long sys_debug_setcontext(unsigned long ctx, long ndbg, unsigned long dbg);
}
