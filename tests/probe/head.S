/*
 * Probe kernel entry, at physical 0. The wrapper calls it with translation
 * on under its one-to-one block mapping: r3 = tree, r4 = r5 = 0. The entry
 * keeps what it was given (the time base first, for the boot-time figure),
 * drops to real mode, maps its linked addresses 0xc0000000 onto physical 0
 * through IBAT0/DBAT0 (the wrapper's other mappings stay: the registers,
 * the rest of MEM1 and MEM2), clears its zeroed data and enters probe_main.
 */
#define KERNEL_BASE	0xc0000000
#define SPR_HID0	1008
#define SPR_HID4	1011
#define IBAT0U		528
#define IBAT0L		529
#define DBAT0U		536
#define DBAT0L		537

	.section .head.text, "ax"
	.globl	_stext
_stext:
	mftbu	20
	mftb	21
	mr	22, 3
	mr	23, 4
	mr	24, 5
	mfmsr	25
	mfspr	26, SPR_HID0
	mfspr	27, SPR_HID4

	bl	0f
0:	mflr	9
	addi	9, 9, real_mode - 0b
	mtsrr0	9
	rlwinm	10, 25, 0, 28, 25	/* translation off */
	mtsrr1	10
	rfi

real_mode:
	li	8, 0
	mtspr	IBAT0U, 8
	mtspr	DBAT0U, 8
	lis	8, 0xc000
	ori	8, 8, 0x1ffe		/* 256 MB, supervisor */
	li	9, 0x0002		/* physical 0, cached, read/write */
	mtspr	IBAT0L, 9
	mtspr	IBAT0U, 8
	mtspr	DBAT0L, 9
	mtspr	DBAT0U, 8
	isync

	lis	8, (__bss_start - KERNEL_BASE)@ha
	addi	8, 8, (__bss_start - KERNEL_BASE)@l
	lis	9, (__bss_stop - KERNEL_BASE)@ha
	addi	9, 9, (__bss_stop - KERNEL_BASE)@l
	li	0, 0
1:	cmplw	8, 9
	bge	2f
	stw	0, 0(8)
	addi	8, 8, 4
	b	1b
2:
	/* the stack was just cleared: its first frame's back chain is 0 */
	lis	1, (probe_stack_top - 16)@ha
	addi	1, 1, (probe_stack_top - 16)@l

	lis	9, probe_main@ha
	addi	9, 9, probe_main@l
	mtsrr0	9
	ori	10, 10, 0x30		/* translation on, at the linked addresses */
	mtsrr1	10
	mr	3, 22
	mr	4, 23
	mr	5, 24
	mr	6, 25
	mr	7, 26
	mr	8, 27
	mr	9, 20
	mr	10, 21
	rfi

	.section .bss.probe_stack, "aw", @nobits
	.balign	16
	.space	8192
probe_stack_top:
