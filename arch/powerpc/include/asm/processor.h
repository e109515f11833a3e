/*
 * The processor part of a thread (ppc_thread_state), embedded in every task
 * record at a fixed place: the exception entry reaches it through SPRG3 with
 * translation off and finds the task record a fixed distance below it.
 */
#pragma once

/* Kernel stacks: 8 KB, aligned on 16 KB. */
#define THREAD_SIZE  0x2000
#define THREAD_ALIGN 0x4000

/* The task record and the place of its ppc_thread_state. */
#define TASK_STRUCT_SIZE   2048
#define TASK_THREAD_OFFSET 0x540

/* Offsets in ppc_thread_state for the entry, switch and FP code. */
#define TS_KSP           0x000
#define TS_USER_FRAME    0x004
#define TS_FPR           0x050
#define TS_FPSCR         (TS_FPR + 256)
#define TS_FPR_SAVE_TO   0x160
#define TS_GQR           0x164
#define TS_GQR_SAVE_TO   0x184
#define TS_FPEXC_MODE    0x188
#define TS_FP_LOAD_COUNT 0x1a0
#define TS_PS            0x1a8

#ifndef __ASSEMBLER__
#include <asm/stop.h>

#include <norva/types.h>

struct saved_regs;

/* Words of the exception scratch area (offsets 0x0c to 0x40). */
#define THREAD_SCRATCH_WORDS 14

struct ppc_dabr_state {
	u32 address;
	u16 type; /* 1 read, 2 write, 4 translated */
	u16 len;
	u16 hw_len;
	u8 flags;
	u8 pad;
};
static_assert(sizeof(ppc_dabr_state) == 12);

struct ppc_thread_state {
	u32 kernel_sp;
	saved_regs *user_frame;
	u32 pgdir_phys;
	u32 scratch[THREAD_SCRATCH_WORDS];
	u32 unused[3];
	u64 fp_regs[34]; /* f0-f31, then the FPSCR as a 64-bit value, padded */
	void *fp_regs_save_to;
	u32 gqr_regs[8];
	u32 *gqr_save_to;
	u32 fp_exception_mode;
	u32 unaligned_ctl;
	ppc_dabr_state dabr_state;
	u32 trap_number;
	u8 fp_load_count;
	u8 fp_load_count2;
	/*
	 * The second halves of the paired singles (each register stored as a
	 * pair of singles), saved and restored beside fp_regs: user code runs
	 * with paired singles on.
	 */
	alignas(8) u32 ps_regs[64];
};
static_assert(__builtin_offsetof(ppc_thread_state, pgdir_phys) == 0x08);
static_assert(__builtin_offsetof(ppc_thread_state, scratch) == 0x0c);
static_assert(__builtin_offsetof(ppc_thread_state, scratch[13]) == 0x40);
static_assert(__builtin_offsetof(ppc_thread_state, fp_regs) == TS_FPR);
static_assert(__builtin_offsetof(ppc_thread_state, fp_regs_save_to) == TS_FPR_SAVE_TO);
static_assert(__builtin_offsetof(ppc_thread_state, dabr_state) == 0x190);
static_assert(__builtin_offsetof(ppc_thread_state, user_frame) == TS_USER_FRAME);
static_assert(__builtin_offsetof(ppc_thread_state, gqr_regs) == TS_GQR);
static_assert(__builtin_offsetof(ppc_thread_state, gqr_save_to) == TS_GQR_SAVE_TO);
static_assert(__builtin_offsetof(ppc_thread_state, fp_exception_mode) == TS_FPEXC_MODE);
static_assert(__builtin_offsetof(ppc_thread_state, trap_number) == 0x19c);
static_assert(__builtin_offsetof(ppc_thread_state, fp_load_count) == TS_FP_LOAD_COUNT);
static_assert(__builtin_offsetof(ppc_thread_state, ps_regs) == TS_PS);
static_assert(TASK_THREAD_OFFSET + sizeof(ppc_thread_state) <= TASK_STRUCT_SIZE);

struct task_struct;

/* The processor part of a task record, at its fixed place. */
static inline ppc_thread_state *ppc_task_thread(task_struct *task)
{
	return reinterpret_cast<ppc_thread_state *>(reinterpret_cast<unsigned char *>(task) +
						    TASK_THREAD_OFFSET);
}

extern "C" {
/* The initial task's stack; its record, init_task, is declared with task_struct. */
extern unsigned char init_stack[THREAD_SIZE];
}

#endif /* __ASSEMBLER__ */
