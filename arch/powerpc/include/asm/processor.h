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
#define TASK_THREAD_OFFSET 0x600

#ifndef __ASSEMBLER__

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
};
static_assert(__builtin_offsetof(ppc_thread_state, pgdir_phys) == 0x08);
static_assert(__builtin_offsetof(ppc_thread_state, scratch) == 0x0c);
static_assert(__builtin_offsetof(ppc_thread_state, scratch[13]) == 0x40);
static_assert(__builtin_offsetof(ppc_thread_state, fp_regs) == 0x50);
static_assert(__builtin_offsetof(ppc_thread_state, fp_regs_save_to) == 0x50 + 272);
static_assert(__builtin_offsetof(ppc_thread_state, dabr_state) == 0x190);
static_assert(TASK_THREAD_OFFSET + sizeof(ppc_thread_state) <= TASK_STRUCT_SIZE);

extern "C" {
/* The initial task's stack; its record, init_task, is declared with task_struct. */
extern unsigned char init_stack[THREAD_SIZE];
}

#endif /* __ASSEMBLER__ */
