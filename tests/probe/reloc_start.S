/*
 * Start of the relocation test: entered by the loader in real mode at
 * 0x00800000. It takes its own stack and runs reloc_main, which powers off.
 * reloc_apply (table, offset) calls the wrapper's _bootwrap_relocate from C,
 * keeping the registers that routine uses and C expects kept.
 */
	.section .text.entry, "ax"
	.globl	_start
_start:
	lis	1, (reloc_stack_top - 16)@ha
	addi	1, 1, (reloc_stack_top - 16)@l
	li	0, 0
	stw	0, 0(1)
	bl	reloc_main
1:	b	1b

	.text
	.globl	reloc_apply
reloc_apply:
	stwu	1, -96(1)
	mflr	0
	stw	0, 100(1)
	stmw	14, 8(1)
	mr	11, 3
	mr	12, 4
	bl	_bootwrap_relocate
	lmw	14, 8(1)
	lwz	0, 100(1)
	mtlr	0
	addi	1, 1, 96
	blr

	.section .bss.reloc_stack, "aw", @nobits
	.balign	16
	.space	8192
reloc_stack_top:
