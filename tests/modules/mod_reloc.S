/*
 * Test module "reloc": its code and data hold each relocation type the
 * loader applies (32-bit absolute, the three 16-bit halves, the 24-bit
 * relative branch, 32-bit relative); its initialisation recomputes each
 * relocated value and returns 0 only when all agree.
 */
	.section .modinfo, "a"
	.asciz "name=reloc"
	.asciz "vermagic=0.1.0 preempt mod_unload "

	.section .data.reloc, "aw"
	.balign 4
	.globl reloc_words
reloc_words:
	.long reloc_target		/* 32-bit absolute */
	.long reloc_target - .		/* 32-bit relative */

	.section .text.reloc, "ax"
	.balign 4
reloc_target:
	li 3, 0
	blr

	.section .init.text, "ax"
	.balign 4
reloc_init:
	mflr 0
	stwu 1, -16(1)
	stw 0, 20(1)
	li 3, 0
	bl kfree			/* 24-bit relative branch into the kernel */
	bl reloc_target			/* and to the module's core text */
	lis 5, reloc_target@ha
	addi 5, 5, reloc_target@l	/* high adjusted and low halves */
	lis 6, reloc_target@h
	ori 6, 6, reloc_target@l	/* high half */
	lis 7, reloc_words@ha
	lwz 8, reloc_words@l(7)		/* the absolute word */
	addi 7, 7, reloc_words@l
	lwz 9, 4(7)			/* the relative word, from its own address */
	addi 10, 7, 4
	add 9, 9, 10
	li 3, -1
	cmpw 5, 6
	bne 1f
	cmpw 5, 8
	bne 1f
	cmpw 5, 9
	bne 1f
	li 3, 0
1:	lwz 0, 20(1)
	addi 1, 1, 16
	mtlr 0
	blr

	/* The module's record: name at 12, initialisation function at 188. */
	.section .gnu.linkonce.this_module, "aw"
	.balign 4
	.globl this_module
this_module:
	.long 0, 0, 0
	.asciz "reloc"
	.skip 60 - 6
	.skip 188 - 72
	.long reloc_init
	.skip 384 - 192

	.section .note.GNU-stack, "", @progbits
