/*
 * The saved register frame. Every exception and system call builds a
 * 192-byte exception frame on the kernel stack: a frame header (back chain,
 * link slot, the marker "REGS", pad) and the interrupted registers as
 * `saved_regs`, which is also the layout that signal frames and register
 * access copy. The offsets below are from the frame's start (r1), for the
 * entry code.
 */
#pragma once

#define INT_FRAME_SIZE   0xc0
#define FRAME_MARKER     0x52454753 /* "REGS" */
#define FRAME_MARKER_OFF 8
#define FRAME_PAD_OFF    12
#define FRAME_REGS       16

/* A fresh entry from user mode puts its frame here, above the stack base. */
#define USER_FRAME_OFFSET (0x2000 - INT_FRAME_SIZE)

#define GPR(n)      (FRAME_REGS + 4 * (n))
#define _NIP        (FRAME_REGS + 4 * 32)
#define _MSR        (FRAME_REGS + 4 * 33)
#define _ENTRY_GPR3 (FRAME_REGS + 4 * 34)
#define _CTR        (FRAME_REGS + 4 * 35)
#define _LINK       (FRAME_REGS + 4 * 36)
#define _XER        (FRAME_REGS + 4 * 37)
#define _CCR        (FRAME_REGS + 4 * 38)
#define _MQ         (FRAME_REGS + 4 * 39)
#define _TRAP       (FRAME_REGS + 4 * 40)
#define _DAR        (FRAME_REGS + 4 * 41)
#define _DSISR      (FRAME_REGS + 4 * 42)
#define _RESULT     (FRAME_REGS + 4 * 43)

/* Scratch words of ppc_thread_state that the vectors fill (through SPRG3). */
#define TS_SRR0  0x0c
#define TS_SRR1  0x10
#define TS_DAR   0x14
#define TS_DSISR 0x18
/* The hash-miss fast path's saves: r0, r3-r6, r8, r9 and CR. */
#define TS_HASH_R0 0x1c
#define TS_HASH_R3 0x20
#define TS_HASH_R4 0x24
#define TS_HASH_R5 0x28
#define TS_HASH_R6 0x2c
#define TS_HASH_R8 0x30
#define TS_HASH_R9 0x34
#define TS_HASH_CR 0x38

/* The trap word of a frame that the unrecoverable path has taken over. */
#define TRAP_UNRECOVERABLE 0xffffffff

#ifndef __ASSEMBLER__

#include <norva/types.h>

struct saved_regs {
	unsigned long gpr[32];
	unsigned long nip;
	unsigned long msr;
	unsigned long entry_gpr3;
	unsigned long ctr;
	unsigned long link;
	unsigned long xer;
	unsigned long ccr;
	unsigned long mq;
	unsigned long trap;
	unsigned long dar;
	unsigned long dsisr;
	unsigned long result;
};
static_assert(sizeof(saved_regs) == 176);
static_assert(FRAME_REGS + sizeof(saved_regs) == INT_FRAME_SIZE);
static_assert(__builtin_offsetof(saved_regs, nip) == _NIP - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, msr) == _MSR - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, entry_gpr3) == _ENTRY_GPR3 - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, ctr) == _CTR - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, link) == _LINK - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, xer) == _XER - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, ccr) == _CCR - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, trap) == _TRAP - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, dar) == _DAR - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, dsisr) == _DSISR - FRAME_REGS);
static_assert(__builtin_offsetof(saved_regs, result) == _RESULT - FRAME_REGS);

/* The exception frame that holds a saved_regs. */
struct exception_frame {
	unsigned long back_chain;
	unsigned long link_slot;
	unsigned long marker;
	unsigned long pad;
	saved_regs regs;
};
static_assert(sizeof(exception_frame) == INT_FRAME_SIZE);

static inline bool user_mode(const saved_regs *regs)
{
	return regs->msr & 0x4000; /* PR */
}

/* The trap number without the low bits that some paths use as flags. */
static inline unsigned long regs_trap(const saved_regs *regs)
{
	return regs->trap & ~0xful;
}

#endif /* __ASSEMBLER__ */
