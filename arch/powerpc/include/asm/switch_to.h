/*
 * Threads: the context switch, creation and start of threads, their
 * per-thread controls (process.cc), and the lazy hand-over of the FP unit
 * (fp_state.cc).
 */
#pragma once

#include <norva/types.h>

struct saved_regs;
struct task_struct;
struct ppc_thread_state;
struct ppc_dabr_state;

/* Clone flag: the child gets the TLS value in r2. */
#define CLONE_SETTLS 0x00080000

/* What a new thread is made from. */
struct clone_request {
	unsigned long flags;
	unsigned long stack; /* new user stack pointer, 0 = the parent's */
	unsigned long tls;
	int (*fn)(void *arg); /* kernel-started threads */
	void *fn_arg;
};

extern "C" {
task_struct *ppc_switch(ppc_thread_state *old_ts, ppc_thread_state *new_ts);
task_struct *ppc_switch_to(task_struct *prev, task_struct *next);
[[nodiscard]] int ppc_copy_thread(task_struct *task, const clone_request *args);
void ppc_dup_task_struct(task_struct *dst, task_struct *src);
void ppc_start_thread(saved_regs *regs, unsigned long entry, unsigned long sp);
/* A new program's first thread: starts at entry with sp in 32-bit user mode. */
void user_thread_start(saved_regs *regs, unsigned long entry, unsigned long sp);
void ppc_setup_regs_pointer(task_struct *task);
void ppc_flush_thread(void);
/* A reference on the task's stack (dropped by task_stack_put): its base, or null when freed. */
void *ppc_try_get_task_stack(task_struct *task);

[[nodiscard]] int ppc_set_fpexc_mode(task_struct *task, unsigned v);
[[nodiscard]] int ppc_get_fpexc_mode(task_struct *task, unsigned long addr);
[[nodiscard]] int ppc_set_endian(task_struct *task, unsigned v);
[[nodiscard]] int ppc_get_endian(task_struct *task, unsigned long addr);
[[nodiscard]] int ppc_set_unalign(task_struct *task, unsigned v);
[[nodiscard]] int ppc_get_unalign(task_struct *task, unsigned long addr);

void ppc_set_breakpoint(const ppc_dabr_state *brk);
void ppc_write_dabr(const ppc_dabr_state *brk);
/* The breakpoint in DABR; ppc_set_breakpoint changes it. */
extern ppc_dabr_state ppc_current_brk;

void ppc_ret_from_fork(void);
void ppc_ret_from_kernel_user_thread(void);
void ppc_start_kernel_thread(void);

/* The FP unit. */
void ppc_load_up_fpu(saved_regs *regs);
void ppc_save_fpu(task_struct *task);
void ppc_giveup_fpu(task_struct *task);
void ppc_giveup_all(task_struct *task);
void ppc_enable_kernel_fp(void);
void ppc_flush_fp_to_thread(task_struct *task);
void ppc_flush_all_to_thread(task_struct *task);
unsigned long ppc_msr_ensure_set(unsigned long bits);
void ppc_msr_ensure_clear(unsigned long bits);
void ppc_fp_state_store(void *fp_regs);
void ppc_fp_state_load(const void *fp_regs);
void ppc_ps_state_store(void *ps_regs);
void ppc_ps_state_load(const void *ps_regs);
void ppc_gqr_store(u32 *gqr);
void ppc_gqr_load(const u32 *gqr);
}
