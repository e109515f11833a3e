/*
 * Register dumps, call traces, stack validation (stacktrace.cc) and the
 * crash report and fault signals of the exception handlers (traps.cc).
 */
#pragma once

#include <asm/page.h>
#include <norva/types.h>

struct saved_regs;
struct task_struct;

static inline unsigned long ppc_current_stack_pointer(void)
{
#ifdef __powerpc__
	unsigned long sp;
	__asm__ __volatile__("mr %0,1" : "=r"(sp));
	return sp;
#else
	return reinterpret_cast<unsigned long>(__builtin_frame_address(0));
#endif
}

/* Whether a word of kernel memory may be read for a dump (the image on the console). */
bool ppc_kernel_address_readable(unsigned long addr);

extern "C" {
/* Whether [sp, sp + size) lies on one of the stacks of the task (null = current). */
bool ppc_validate_sp_size(unsigned long sp, task_struct *task, unsigned long size);
void ppc_show_regs_body(saved_regs *regs);
void ppc_show_regs(saved_regs *regs);
/* The user instruction words around a user frame's nip. */
void ppc_show_user_instructions(saved_regs *regs);
/* Where a sleeping task waits: its first return address outside the scheduler, or 0. */
unsigned long ppc_get_wchan(task_struct *task);
/* Feeds return addresses to consume until it answers false. */
void ppc_stack_walk(bool (*consume)(void *cookie, unsigned long addr), void *cookie,
		    task_struct *task, saved_regs *regs);

/* The crash report: ends the task or panics, as the situation asks. */
void ppc_die(const char *msg, saved_regs *regs, long sig);
/* A fault: the report line and the signal for a user frame, the crash report for a kernel one. */
void ppc_exception(int sig, saved_regs *regs, int code, unsigned long addr);
bool ppc_exception_report(int sig, saved_regs *regs, int code, unsigned long addr);
}
