/*
 * Wrapper entry. The loader jumps to _start at 0x00800000 (possibly through
 * a cached or uncached mirror, possibly with translation on); r3-r7 carry
 * its arguments and reach platform_init untouched, so everything up to that
 * call works in r0 and r8-r20 only.
 *
 * _start drops translation, _mmu_off installs the fixed one-to-one block
 * mapping and the caches, _mmu_on lights the slot LED under it, and
 * _bootwrap_start_lib relocates the image (when linked with a dynamic
 * section), flushes the code, clears the zeroed data, takes the wrapper's
 * stack and calls platform_init and start.
 */

#define SPR_HID0	1008
#define SPR_HID4	1011
#define HID0_ICE	0x8000
#define HID0_DCE	0x4000
#define HID0_ICFI	0x0800
#define HID0_DCFI	0x0400
#define HID4_SBE_HI	0x0200	/* upper half of 0x02000000: BATs 4-7 */
#define MSR_IR_DR	0x30

#define IBATU(n)	(528 + 2 * (n))
#define IBATL(n)	(529 + 2 * (n))
#define DBATU(n)	(536 + 2 * (n))
#define DBATL(n)	(537 + 2 * (n))
#define IBATU_HI(n)	(560 + 2 * ((n) - 4))
#define DBATU_HI(n)	(568 + 2 * ((n) - 4))

#define GPIO_OUT	0x0d0000c0
#define GPIO_SLOT_LED	0x20


	/* r10 := physical address of sym, from the running address */
	.macro	phys_addr sym
	bl	1f
1:	mflr	10
	addi	10, 10, \sym - 1b
	clrlwi	10, 10, 3
	.endm

	/* set a BAT pair, lower word first */
	.macro	set_bat upper, lower, bepi, batl
	lis	8, \bepi@h
	ori	8, 8, \bepi@l
	lis	9, \batl@h
	ori	9, 9, \batl@l
	mtspr	\lower, 9
	mtspr	\upper, 8
	.endm

	.section .text.entry, "ax"
	.globl	_start
_start:
	mfmsr	9
	rlwinm	9, 9, 0, 28, 25		/* clear IR and DR */
	phys_addr _mmu_off
	mtsrr0	10
	mtsrr1	9
	rfi

	.globl	do_bootwrap_start
do_bootwrap_start:
	b	_start

	.globl	_mmu_off
_mmu_off:
	isync
	li	8, 0
	.irp	n, 0, 1, 2, 3
	mtspr	IBATU(\n), 8
	mtspr	DBATU(\n), 8
	.endr
	.irp	n, 4, 5, 6, 7
	mtspr	IBATU_HI(\n), 8
	mtspr	DBATU_HI(\n), 8
	.endr

	set_bat	IBATU(0), IBATL(0), 0x000001ff, 0x00000002	/* 16 MB at 0, cached */
	set_bat	DBATU(0), DBATL(0), 0x000001ff, 0x00000002
	set_bat	DBATU(1), DBATL(1), 0x0c0003ff, 0x0c00002a	/* registers, uncached, guarded */
	set_bat	IBATU(2), IBATL(2), 0x010000ff, 0x01000002	/* the rest of MEM1 */
	set_bat	DBATU(2), DBATL(2), 0x010000ff, 0x01000002
	/* MEM2: upper word first */
	lis	8, 0x1000
	ori	8, 8, 0x07ff
	lis	9, 0x1000
	ori	9, 9, 0x0002
	mtspr	IBATU(3), 8
	mtspr	IBATL(3), 9
	mtspr	DBATU(3), 8
	mtspr	DBATL(3), 9

	mfspr	8, SPR_HID4
	oris	8, 8, HID4_SBE_HI
	mtspr	SPR_HID4, 8

	/* Switch on (and flash-invalidate) only a cache that is off. */
	mfspr	8, SPR_HID0
	andi.	9, 8, HID0_ICE
	bne	2f
	ori	8, 8, HID0_ICE | HID0_ICFI
2:	andi.	9, 8, HID0_DCE
	bne	3f
	ori	8, 8, HID0_DCE | HID0_DCFI
3:	mtspr	SPR_HID0, 8
	isync

	phys_addr _mmu_on
	mtsrr0	10
	mfmsr	9
	ori	9, 9, MSR_IR_DR
	mtsrr1	9
	sync
	rfi

	.globl	_mmu_on
_mmu_on:
	lis	8, GPIO_OUT@ha
	lwz	9, GPIO_OUT@l(8)
	ori	9, 9, GPIO_SLOT_LED
	stw	9, GPIO_OUT@l(8)
	b	_bootwrap_start_lib

	/* Link-time addresses, for the code below. */
	.balign	4
p_base:		.long	lib_base
p_got:		.long	__got_start
p_dyn:		.long	_dynamic_start
p_start:	.long	_start
p_etext:	.long	_etext
p_bss_start:	.long	__bss_start
p_end:		.long	_end
p_pstack:	.long	_platform_stack_top

	.globl	_bootwrap_start_lib
_bootwrap_start_lib:
	bl	lib_base
lib_base:
	mflr	10			/* r10 = run-time address of lib_base */
	lwz	11, (p_base - lib_base)(10)
	subf	19, 11, 10		/* r19 = run-time minus link-time address */

	/*
	 * Self-relocation: the first .got word is the link-time address of the
	 * dynamic table, 0 without one (this image). The offset is the table's
	 * run-time address minus that word.
	 */
	lwz	11, (p_got - lib_base)(10)
	lwzx	11, 11, 19
	cmpwi	11, 0
	beq	relocated
	lwz	12, (p_dyn - lib_base)(10)
	add	12, 12, 19		/* run-time address of the table */
	subf	12, 11, 12		/* r12 = relocation offset */
	add	11, 11, 12		/* r11 = the table, at run time */
	bl	_bootwrap_relocate
relocated:

	/* Write the loaded code back and drop it from the instruction cache. */
	lwz	8, (p_start - lib_base)(10)
	lwz	9, (p_etext - lib_base)(10)
	rlwinm	8, 8, 0, 0, 26		/* line-align */
1:	cmplw	8, 9
	bge	2f
	dcbf	0, 8
	icbi	0, 8
	addi	8, 8, 32
	b	1b
2:	sync
	isync

	/* Clear the zeroed data word by word. */
	lwz	8, (p_bss_start - lib_base)(10)
	lwz	9, (p_end - lib_base)(10)
	li	0, 0
1:	cmplw	8, 9
	bge	2f
	stw	0, 0(8)
	addi	8, 8, 4
	b	1b
2:
	/* The wrapper's stack, with a terminating frame. */
	lwz	8, (p_pstack - lib_base)(10)
	cmpwi	8, 0
	beq	1f
	lwz	1, 0(8)
	li	0, 0
	stwu	0, -16(1)
1:
	bl	platform_init
	b	start

/*
 * flush_cache(address, length): every 32-byte data line of the range
 * written back (dcbst, two lines a round), then the whole instruction cache
 * flash-invalidated once, which costs less than an icbi a line.
 */
	.text
	.globl	flush_cache
flush_cache:
	cmplwi	4, 0
	beqlr
	add	4, 3, 4
	rlwinm	3, 3, 0, 0, 26		/* the first line */
	subf	4, 3, 4
	addi	4, 4, 31
	srwi	4, 4, 5			/* lines */
	andi.	5, 4, 1
	beq	1f
	dcbst	0, 3
	addi	3, 3, 32
1:	srwi.	4, 4, 1
	beq	3f
	mtctr	4
	li	6, 32
2:	dcbst	0, 3
	dcbst	6, 3
	addi	3, 3, 64
	bdnz	2b
3:	sync
	mfspr	5, SPR_HID0
	ori	6, 5, HID0_ICFI
	mtspr	SPR_HID0, 6
	rlwinm	5, 5, 0, 21, 19		/* HID0 without ICFI */
	mtspr	SPR_HID0, 5
	isync
	blr

/*
 * copy_doubleword_blocks(dst, src, blocks): 64-byte blocks between
 * doubleword-aligned places, eight doublewords a block through f0-f7 (the
 * load and store move the bits unchanged). The FP unit is on for the copy
 * only; nothing of the wrapper keeps state in those registers, and the
 * kernel gives a task's FP state its own values before it runs.
 */
	.globl	copy_doubleword_blocks
copy_doubleword_blocks:
	cmplwi	5, 0
	beqlr
	mfmsr	7
	ori	8, 7, 0x2000		/* MSR[FP] */
	mtmsr	8
	isync
	mtctr	5
	addi	3, 3, -8
	addi	4, 4, -8
1:	lfd	0, 8(4)
	lfd	1, 16(4)
	lfd	2, 24(4)
	lfd	3, 32(4)
	lfd	4, 40(4)
	lfd	5, 48(4)
	lfd	6, 56(4)
	lfdu	7, 64(4)
	stfd	0, 8(3)
	stfd	1, 16(3)
	stfd	2, 24(3)
	stfd	3, 32(3)
	stfd	4, 40(3)
	stfd	5, 48(3)
	stfd	6, 56(3)
	stfdu	7, 64(3)
	bdnz	1b
	mtmsr	7
	isync
	blr

/*
 * boot_call_kernel(entry, tree): the kernel is called as a function with
 * r3 = tree, r4 = 0, r5 = 0; should it return, it returns to our caller.
 */
	.globl	boot_call_kernel
boot_call_kernel:
	mtctr	3
	mr	3, 4
	li	4, 0
	li	5, 0
	bctr

	.data
	.balign	4
	.globl	_platform_stack_top
_platform_stack_top:
	.long	_bss_stack + 8192

	.section .bss.stack, "aw", @nobits
	.balign	16
	.globl	_bss_stack
_bss_stack:
	.space	8192
