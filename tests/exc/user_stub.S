/*
 * The test kernel's way into user mode and back, and the user stubs it
 * copies to a user page. The stubs are position-independent and address
 * their data page (user address 0x1000) absolutely.
 */
#include <asm/ppc_asm.h>

/* clang-format off */
#define r13 %r13
#define r20 %r20
/* clang-format on */

/* The user data page's layout (see test_kernel.cc). */
#define UDATA_PATTERN 0x1000
#define UDATA_SLOTS   0x1100
#define UDATA_SLOT    0x60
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
 * pattern, r2 = 0x2222, LR = 0x4444, CR = 0x01234567; then r3, CR, LR,
 * r1, r2 and r13-r31 into the slot.
 */
.macro SYSCALL_SLOT hi, lo, slot
	lmw	r13, UDATA_PATTERN(0)
	li	r2, 0x2222
	li	r5, 0x4444
	mtlr	r5
	lis	r5, 0x0123
	ori	r5, r5, 0x4567
	mtcrf	0xff, r5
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
/*
 * exc_test_switch_check(prev, next, pattern): loads pattern + n into rn
 * (n = 13..31) and the pattern into CR, switches to next, and when prev
 * runs again counts the registers that changed (CR: its non-volatile
 * fields 2-4, which the C switch hook itself may not touch).
 */
_GLOBAL(exc_test_switch_check)
	stwu	r1, -112(r1)
	mflr	r0
	stw	r0, 116(r1)
	stmw	r13, 16(r1)
	mfcr	r0
	stw	r0, 12(r1)
	stw	r5, 8(r1)
	.irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	addi	%r\n, r5, \n
	.endr
	mtcrf	0xff, r5
	bl	ppc_switch_to
	mfcr	r0
	lwz	r5, 8(r1)
	xor	r0, r0, r5
	rlwinm	r0, r0, 0, 8, 19	/* CR fields 2-4 */
	li	r3, 0
	cmpwi	r0, 0
	beq	1f
	addi	r3, r3, 1
1:
	.irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	addi	r6, r5, \n
	cmpw	%r\n, r6
	beq	2f
	addi	r3, r3, 1
2:
	.endr
	lwz	r0, 12(r1)
	mtcrf	0xff, r0
	lmw	r13, 16(r1)
	lwz	r0, 116(r1)
	mtlr	r0
	addi	r1, r1, 112
	blr
