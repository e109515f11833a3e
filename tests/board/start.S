/*
 * Start file of the bare-metal board tests: the exception vectors (each
 * saves the volatile registers on the interrupted stack and calls
 * board_exception, which returns where to go on), the entry point and the
 * resume entry that the MINI model restarts after a suspend.
 */
#include "start_common.inc"

	.section .vectors, "ax"

	.macro VECTOR n
	.org \n
	stwu	1, -160(1)
	stw	3, 16(1)
	li	3, \n
	b	exc_common
	.endm

	VECTOR 0x100
	VECTOR 0x200
	VECTOR 0x300
	VECTOR 0x400
	VECTOR 0x500
	VECTOR 0x600
	VECTOR 0x700
	VECTOR 0x800
	VECTOR 0x900
	VECTOR 0xa00
	VECTOR 0xb00
	VECTOR 0xc00
	VECTOR 0xd00
	VECTOR 0xe00
	VECTOR 0xf00
	.org 0x1000

	.section .text.start, "ax"
	.globl	_start
_start:
	STACK_AND_BSS _stack_top
	bl	board_start
	b	.

	/* Entered by MINI in real mode with power-on register state. */
	.globl	resume_entry
resume_entry:
	lis	1, _resume_stack_top@ha
	addi	1, 1, _resume_stack_top@l
	li	0, 0
	stwu	0, -16(1)
	bl	board_resume
	b	.

exc_common:
	stw	0, 8(1)
	stw	4, 20(1)
	stw	5, 24(1)
	stw	6, 28(1)
	stw	7, 32(1)
	stw	8, 36(1)
	stw	9, 40(1)
	stw	10, 44(1)
	stw	11, 48(1)
	stw	12, 52(1)
	mflr	0
	stw	0, 56(1)
	mfctr	0
	stw	0, 60(1)
	mfcr	0
	stw	0, 64(1)
	mfxer	0
	stw	0, 68(1)
	mfspr	4, 26		/* SRR0 */
	mfspr	5, 27		/* SRR1 */
	stw	5, 76(1)
	mfspr	6, 19		/* DAR */
	mfspr	7, 18		/* DSISR */
	bl	board_exception
	lwz	5, 76(1)
	mtspr	27, 5
	mtspr	26, 3
	lwz	0, 56(1)
	mtlr	0
	lwz	0, 60(1)
	mtctr	0
	lwz	0, 64(1)
	mtcrf	0xff, 0
	lwz	0, 68(1)
	mtxer	0
	lwz	0, 8(1)
	lwz	3, 16(1)
	lwz	4, 20(1)
	lwz	5, 24(1)
	lwz	6, 28(1)
	lwz	7, 32(1)
	lwz	8, 36(1)
	lwz	9, 40(1)
	lwz	10, 44(1)
	lwz	11, 48(1)
	lwz	12, 52(1)
	addi	1, 1, 160
	rfi
