/*
 * The processor side of process tracing: the architecture requests on a
 * stopped task, the single-step switches and the one data breakpoint.
 */
#pragma once

#include <norva/regset.h>
#include <norva/types.h>

struct task_struct;

/*
 * A register set being written in windows of its byte image: the running
 * byte position, the bytes left, and the source (the kernel buffer, or
 * when that is null the user buffer), each advanced as windows take bytes.
 */
struct regset_window {
	unsigned pos;
	unsigned count;
	const void *kbuf;
	const void *ubuf;
};

/* The debugger's hardware-breakpoint request (40 bytes). */
struct ppc_hw_breakpoint {
	u32 version;
	u32 trigger_type; /* 0x2 read, 0x4 write */
	u32 addr_mode;
	u32 condition_mode;
	u64 addr;
	u64 addr2;
	u64 condition_value;
};
static_assert(sizeof(ppc_hw_breakpoint) == 40);

/* The debug-facility information (32 bytes). */
struct ppc_debug_info {
	u32 version;
	u32 num_instruction_bps;
	u32 num_data_bps;
	u32 num_condition_regs;
	u32 data_bp_alignment;
	u32 sizeof_condition;
	u64 features;
};
static_assert(sizeof(ppc_debug_info) == 32);

extern "C" {
/* The one view of every task's registers: set 0 the general words, set 1 the FP state. */
const regset_view *ppc_task_regset_view(task_struct *task);
[[nodiscard]] int ppc_gpr_get(task_struct *task, const regset *set, regset_out out);
[[nodiscard]] int ppc_gpr_set(task_struct *task, const regset *set, unsigned pos, unsigned count,
			      const void *kbuf, const void *ubuf);
[[nodiscard]] int ppc_fpr_get(task_struct *task, const regset *set, regset_out out);
[[nodiscard]] int ppc_fpr_set(task_struct *task, const regset *set, unsigned pos, unsigned count,
			      const void *kbuf, const void *ubuf);
/*
 * Take the window's part [start, end) of the image into target (which
 * holds byte start at its offset 0): 0, or -EFAULT when the user buffer
 * faults. A window already passed is skipped.
 */
[[nodiscard]] int ppc_regset_copyin(regset_window *w, void *target, unsigned start, unsigned end);
/* Consume the window [start, end) without effect. */
void ppc_regset_copyin_ignore(regset_window *w, unsigned start, unsigned end);
[[nodiscard]] long ppc_arch_ptrace(task_struct *child, long request, unsigned long addr,
				   unsigned long data);
[[nodiscard]] long ppc_set_hw_debug(task_struct *child, const ppc_hw_breakpoint *bp);
int ppc_data_breakpoint_present(void);
void ppc_user_enable_single_step(task_struct *task);
void ppc_user_enable_block_step(task_struct *task);
void ppc_user_disable_single_step(task_struct *task);
void ppc_ptrace_disable(task_struct *task);
}
