/*
 * The wrapper's self-relocation, for an image linked with a dynamic section
 * (this one has none, and the start code skips the call).
 *
 * _bootwrap_relocate: r11 = the dynamic table at its run-time address,
 * r12 = the relocation offset. From the table's (tag, value) pairs up to
 * tag 0 it takes DT_RELA (the entries' link-time address), DT_RELASZ and
 * DT_RELAENT; when all three are non-zero, every entry of type
 * R_PPC_RELATIVE gets addend + offset stored at offset + its r_offset.
 * Other types are ignored. It runs before there is a stack and while r3-r7
 * still hold the loader's arguments: it uses only r0, r8, r9, r14-r18, ctr
 * and cr0, and returns through lr.
 */
#define R_PPC_RELATIVE	22
#define DT_RELA		7
#define DT_RELASZ	8
#define DT_RELAENT	9

	.text
	.globl	_bootwrap_relocate
_bootwrap_relocate:
	li	14, 0			/* DT_RELA */
	li	15, 0			/* DT_RELASZ */
	li	16, 0			/* DT_RELAENT */
	mr	8, 11
1:	lwz	17, 0(8)		/* tag */
	lwz	18, 4(8)		/* value */
	addi	8, 8, 8
	cmpwi	17, 0
	beq	4f
	cmpwi	17, DT_RELA
	bne	2f
	mr	14, 18
2:	cmpwi	17, DT_RELASZ
	bne	3f
	mr	15, 18
3:	cmpwi	17, DT_RELAENT
	bne	1b
	mr	16, 18
	b	1b
4:	cmpwi	14, 0
	beqlr
	cmpwi	15, 0
	beqlr
	cmpwi	16, 0
	beqlr
	divwu	15, 15, 16		/* the entry count */
	cmpwi	15, 0
	beqlr
	add	14, 14, 12		/* the entries, at run time */
	mtctr	15
5:	lbz	17, 7(14)		/* type: the last byte of r_info */
	cmpwi	17, R_PPC_RELATIVE
	bne	6f
	lwz	9, 0(14)		/* r_offset */
	lwz	0, 8(14)		/* r_addend */
	add	0, 0, 12
	stwx	0, 9, 12
6:	add	14, 14, 16
	bdnz	5b
	blr
