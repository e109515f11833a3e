/*
 * The kexec test image's entry: reached with translation off, r3 and r4
 * as the relocation stub leaves them. A stack at the end of the image's
 * own segment, then the check.
 */
#include <asm/ppc_asm.h>

	.section .text.start, "ax"
	.globl	_start
_start:
	lis	r1, image_stack_top@ha
	addi	r1, r1, image_stack_top@l
	li	r0, 0
	stwu	r0, -16(r1)
	bl	image_main
1:	b	1b
