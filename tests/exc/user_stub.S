/*
 * The test kernel's way into user mode and back, and the user stubs it
 * copies to a user page. The stubs are position-independent and address
 * their data page (user address 0x1000) absolutely.
 */
#include <asm/ppc_asm.h>
#include <asm/reg.h>

/* clang-format off */
#define r13 %r13
#define r20 %r20
/* clang-format on */

/* The user data page's layout (see test_kernel.cc). */
#define UDATA_PATTERN 0x1000
#define UDATA_SLOTS   0x1100
#define UDATA_SLOT    0x80
#define LEAVE_MAGIC   0x4c56 /* "LV" */
#define SWITCH_MAGIC  0x5357 /* "SW" */

	.text
/*
 * Enters user mode at r3 with r1 = r4 (machine state 0xd032) and returns 0
 * when the user stub asks to leave (exc_test_leave_user).
 */
_GLOBAL(exc_test_enter_user)
	stwu	r1, -96(r1)
	mflr	r0
	stw	r0, 100(r1)
	stmw	r13, 8(r1)
	mfcr	r0
	stw	r0, 84(r1)
	lis	r5, exc_test_kernel_sp@ha
	stw	r1, exc_test_kernel_sp@l(r5)
	mtspr	26, r3
	li	r5, 0
	ori	r5, r5, 0xd032
	mtspr	27, r5
	mr	r1, r4
	rfi

/* Called in a system call of the user stub: back to the caller of the enter. */
_GLOBAL(exc_test_leave_user)
	mfmsr	r5
	rlwinm	r5, r5, 0, 17, 15	/* external interrupts off */
	mtmsr	r5
	lis	r5, exc_test_kernel_sp@ha
	lwz	r1, exc_test_kernel_sp@l(r5)
	lwz	r0, 84(r1)
	mtcr	r0
	lmw	r13, 8(r1)
	lwz	r0, 100(r1)
	mtlr	r0
	addi	r1, r1, 96
	li	r3, 0
	blr

	.section .bss
	.balign 4
exc_test_kernel_sp:
	.space 4

/*
 * One system call with every preserved register set: r13-r31 from the
 * pattern, r2 = 0x2222, LR = 0x4444, CR = 0x01234567 (and CTR = 0x5555,
 * which the call need not keep); then r3, CR, LR, r1, r2, r13-r31 and CTR
 * into the slot.
 */
.macro SYSCALL_SLOT hi, lo, slot
	lmw	r13, UDATA_PATTERN(0)
	li	r2, 0x2222
	li	r5, 0x4444
	mtlr	r5
	lis	r5, 0x0123
	ori	r5, r5, 0x4567
	mtcrf	0xff, r5
	li	r5, 0x5555
	mtctr	r5
	lis	r0, \hi
	ori	r0, r0, \lo
	li	r3, 0x3333
	sc
	stw	r3, \slot + 0(0)
	mfcr	r5
	stw	r5, \slot + 4(0)
	mflr	r5
	stw	r5, \slot + 8(0)
	stw	r1, \slot + 12(0)
	stw	r2, \slot + 16(0)
	stmw	r13, \slot + 20(0)
	mfctr	r5
	stw	r5, \slot + 96(0)
.endm

/*
 * Leaves through the test kernel's hook on the common not-implemented
 * handler; a call before it moves later entries to another kernel stack,
 * so that the frame of the last returning call stays as its exit left it.
 */
.macro LEAVE
	li	r0, 17
	li	r3, SWITCH_MAGIC
	sc
	li	r0, 17
	li	r3, LEAVE_MAGIC
	sc
	b	.
.endm

	.section .rodata
	.balign 4
	.globl	user_syscall_stub, user_syscall_stub_end
user_syscall_stub:
	SYSCALL_SLOT 0, 473, UDATA_SLOTS
	SYSCALL_SLOT 0xffff, 0xffff, UDATA_SLOTS + UDATA_SLOT
	SYSCALL_SLOT 0, 51, UDATA_SLOTS + 2 * UDATA_SLOT
	LEAVE
user_syscall_stub_end:

	.text
/* exc_test_switch_check(prev, next, pattern): across ppc_switch_to(prev, next). */
#include "../harness/switch_check.inc"
	SWITCH_CHECK exc_test_switch_check, ppc_switch_to

#include <asm/ppc_opcodes.h>

#define DONE_MAGIC 0x444e /* "DN" */
#define POPCNTB(ra, rs)        .long 0x7c0000f4 | ((rs) << 21) | ((ra) << 16)
#define ISEL(rd, ra, rb, bc)   .long 0x7c00001e | ((rd) << 21) | ((ra) << 16) | ((rb) << 11) | ((bc) << 6)

	.section .rodata
	.balign 4
/*
 * Emulated and lazily enabled instructions; results at 0x1100-0x110c and
 * 0x1208. The GQR3 write happens while the FP unit is not the stub's.
 */
	.globl	user_insn_stub, user_insn_stub_end
user_insn_stub:
	mfpvr	r5
	stw	r5, 0x1100(0)
	lis	r6, 0x0103
	ori	r6, r6, 0x070f
	POPCNTB(7, 6)
	stw	r7, 0x1104(0)
	li	r8, 11
	li	r9, 22
	cmpw	r8, r8
	ISEL(10, 8, 9, 2)
	stw	r10, 0x1108(0)
	cmpw	r8, r9
	ISEL(10, 8, 9, 2)
	stw	r10, 0x110c(0)
	li	r4, 0x3456
	mtspr	SPR_GQR0 + 3, r4
	lfd	%f1, 0x1200(0)
	fadd	%f2, %f1, %f1
	stfd	%f2, 0x1208(0)
	LEAVE
user_insn_stub_end:

/* An illegal instruction, then a trap, each at a known nip with LR 0. */
	.globl	user_illegal_stub, user_illegal_stub_end
user_illegal_stub:
	li	r0, 0
	mtlr	r0
	.long	0
	LEAVE
user_illegal_stub_end:

	.globl	user_trap_stub, user_trap_stub_end
user_trap_stub:
	li	r0, 0
	mtlr	r0
	trap
	LEAVE
user_trap_stub_end:

/*
 * One of two user threads with a data page at r1 & ~0xfff: GQR1-7 from
 * 0x100, the registers as pairs of singles from 0x200 and as doubles from
 * 0x400; 100 switches to the other thread; then the doubles to 0x600, the
 * pairs to 0x800 and the GQRs to 0xa00.
 */
	.globl	user_fp_stub, user_fp_stub_end
user_fp_stub:
	rlwinm	r31, r1, 0, 0, 19
	.irp n, 1,2,3,4,5,6,7
	lwz	r5, 0x100 + 4 * \n(r31)
	mtspr	SPR_GQR0 + \n, r5
	.endr
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	PSQ_L(\n, 0x200 + 8 * \n, 31, 0, 0)
	lfd	%f\n, 0x400 + 8 * \n(r31)
	.endr
	li	r30, 100
1:	li	r0, 17
	li	r3, SWITCH_MAGIC
	sc
	addic.	r30, r30, -1
	bne	1b
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	stfd	%f\n, 0x600 + 8 * \n(r31)
	PSQ_ST(\n, 0x700 + 8 * \n, 31, 0, 0)
	.endr
	.irp n, 1,2,3,4,5,6,7
	mfspr	r5, SPR_GQR0 + \n
	stw	r5, 0xa00 + 4 * \n(r31)
	.endr
	li	r0, 17
	li	r3, DONE_MAGIC
	sc
	b	.
user_fp_stub_end:

/*
 * The null system call benchmark: BENCH_CALLS calls of the not-built row
 * 51, then the same loop with a no-operation in place of the call, each
 * timed with the time base; the four readings go to 0x1100-0x110c.
 */
#define BENCH_CALLS 10000
	.globl	user_bench_stub, user_bench_stub_end
user_bench_stub:
	li	r30, BENCH_CALLS
	mftb	r26
1:	li	r0, 51
	sc
	addic.	r30, r30, -1
	bne	1b
	mftb	r27
	li	r30, BENCH_CALLS
	mftb	r28
2:	li	r0, 51
	nop
	addic.	r30, r30, -1
	bne	2b
	mftb	r29
	stw	r26, 0x1100(0)
	stw	r27, 0x1104(0)
	stw	r28, 0x1108(0)
	stw	r29, 0x110c(0)
	LEAVE
user_bench_stub_end:
