/*
 * The processor side of process tracing: the architecture requests on a
 * stopped task, the single-step switches and the one data breakpoint.
 */
#pragma once

#include <norva/types.h>

struct task_struct;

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
[[nodiscard]] long ppc_arch_ptrace(task_struct *child, long request, unsigned long addr,
				   unsigned long data);
[[nodiscard]] long ppc_set_hw_debug(task_struct *child, const ppc_hw_breakpoint *bp);
int ppc_data_breakpoint_present(void);
void ppc_user_enable_single_step(task_struct *task);
void ppc_user_enable_block_step(task_struct *task);
void ppc_user_disable_single_step(task_struct *task);
void ppc_ptrace_disable(task_struct *task);
}
