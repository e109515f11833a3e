/*
 * Single-instruction analysis and emulation over a saved register frame:
 * the alignment fix-up, cache-block zero on uncached memory and the
 * exception paths that step over an instruction use it.
 */
#pragma once

#include <norva/types.h>

struct saved_regs;

/* The decoded operation. */
struct insn_op {
	u32 type; /* bits 0-4 the operation, flags above, access size from bit 12 */
	u32 reg;
	u32 val;
	u32 ea;
	u32 update_reg;
	u32 spr;
	u32 ccval;
	u32 xerval;
	u8 element_size;
	u8 spare;
};

/* Operation types (bits 0-4 of the type word). */
enum insn_type : u32 {
	INSN_COMPUTE = 0,
	INSN_LOAD = 1,
	INSN_LOAD_MULTI = 2,
	INSN_LOAD_FP = 3,
	INSN_STORE = 6,
	INSN_STORE_MULTI = 7,
	INSN_STORE_FP = 8,
	INSN_LARX = 11,
	INSN_STCX = 12,
	INSN_BRANCH = 13,
	INSN_MFSPR = 14,
	INSN_MTSPR = 15,
	INSN_CACHEOP = 16,
	INSN_BARRIER = 17,
	INSN_SYSCALL = 18,
	INSN_MFMSR = 20,
	INSN_MTMSR = 21,
	INSN_RFI = 22,
	INSN_TRAP = 23,
	INSN_UNKNOWN = 24,
};

#define INSN_TYPE_MASK 0x1f

/* Compute flags. */
#define INSN_SET_REG 0x20
#define INSN_SET_CR  0x40
#define INSN_SET_XER 0x80
/* Load and store flags. */
#define INSN_SIGNEXT  0x20
#define INSN_UPDATE   0x40
#define INSN_BYTEREV  0x80
#define INSN_FPSINGLE 0x100
/* Branch flags. */
#define INSN_SET_LINK 0x20
#define INSN_TAKEN    0x40
#define INSN_DEC_CTR  0x80
/* Cache operations. */
#define INSN_DCBST      0x000
#define INSN_DCBF       0x100
#define INSN_DCBT       0x200
#define INSN_ICBI       0x400
#define INSN_DCBZ       0x500
#define INSN_CACHE_MASK 0x700
/* Barriers. */
#define INSN_SYNC  0x00
#define INSN_ISYNC 0x20
#define INSN_EIEIO 0x40

/* The program-interrupt reason of a trap that fires. */
#define INSN_TRAP_REASON 0x20000

#define INSN_SIZE_SHIFT 12

static inline u32 insn_size(const insn_op *op)
{
	return op->type >> INSN_SIZE_SHIFT;
}

/* 1 evaluated, 0 needs execution, negative on error. */
[[nodiscard]] int insn_analyse(insn_op *op, const saved_regs *regs, u32 word);
void insn_apply(saved_regs *regs, const insn_op *op);
[[nodiscard]] int insn_load_store(saved_regs *regs, const insn_op *op);
[[nodiscard]] int insn_zero_block(unsigned long address, saved_regs *regs);
/* 1 emulated, 0 not emulated, negative on error (-1: must not be emulated). */
[[nodiscard]] int insn_step(saved_regs *regs, u32 word);

extern "C" {
/* Floating-point register access by number, and the processor's conversions. */
void fpr_get(unsigned int n, u64 *destination);
void fpr_put(unsigned int n, const u64 *source);
void fp_single_to_double(const u32 *source, u64 *destination);
void fp_double_to_single(const u64 *source, u32 *destination);
}

/* Alignment fix-up: 1 when the access was emulated, a negative error otherwise. */
[[nodiscard]] int ppc_fix_alignment(saved_regs *regs);
/*
 * The alignment handler's body: the fix-up, else the signal for a user
 * frame or the kernel's bad-access report for a kernel one.
 */
void ppc_alignment_resolve(saved_regs *regs);
