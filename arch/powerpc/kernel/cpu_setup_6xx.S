/*
 * Processor set-up and cache control of the 6xx/7xx/74xx family. The entry
 * code calls the identified processor's set-up routine once, with
 * translation off, as (r3 = load offset, r4 = the processor-table entry at
 * its run address). Steps that need a feature are feature sections: present
 * or no-operations after the start-up patching.
 */
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/ppc_asm.h>
#include <asm/reg.h>


	.section .rodata
	.balign 8
zero_fprs:
	.long 0, 0

	.section .data
	.balign 4
/* HID0, HID1, 750FX SPR 1016, MSSCR0, MSSSR0, SPR 1011, SPR 1016, SPR 1012. */
	.globl cpu_setup_save
cpu_setup_save:
	.space 8 * 4

	.text

/* f0-f31 = +0.0 (r3 = load offset). */
_GLOBAL(ppc_init_fpu_registers)
	mfmsr	r10
	ori	r11, r10, MSR_FP
	mtmsr	r11
	isync
	LOAD_ADDR(r9, zero_fprs)
	add	r9, r9, r3
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lfd	%f\n, 0(r9)
	.endr
	sync
	mtmsr	r10
	isync
	blr

/* Both caches on; the data cache is invalidated only when it was off (its dirty lines survive). */
setup_common_caches:
	mfspr	r11, SPR_HID0
	andi.	r0, r11, HID0_DCE
	ori	r11, r11, HID0_ICE | HID0_DCE
	ori	r8, r11, HID0_ICFI
	bne	1f
	ori	r8, r8, HID0_DCI
1:	sync
	mtspr	SPR_HID0, r8
	sync
	mtspr	SPR_HID0, r11
	sync
	isync
	blr

/*
 * The end of the HID0 set-up (r11 = the new HID0): the two feature toggles,
 * the bits to clear, ICTC = 0, then HID0.
 */
.macro HID0_FINISH clear
FEATURE_SECTION_BEGIN
	xori	r11, r11, 0x0020
FEATURE_SECTION_END_IF_SET(CPU_FTR_HID0_BTIC_TOGGLE)
FEATURE_SECTION_BEGIN
	xoris	r11, r11, 0x0010
FEATURE_SECTION_END_IF_SET(CPU_FTR_NO_DPM)
	li	r3, \clear
	andc	r11, r11, r3
	li	r3, 0
	mtspr	SPR_ICTC, r3
	isync
	mtspr	SPR_HID0, r11
	sync
	isync
.endm

/* HID0 of the 750/7400 class: | 0x001000ac, without 0x200; ICTC = 0 first. */
setup_750_7400_hid0:
	mfspr	r11, SPR_HID0
	ori	r11, r11, 0x00ac
	oris	r11, r11, 0x0010
	HID0_FINISH 0x0200
	blr

/* 750CX, Gekko: with a PLL configuration of 7, 9 or 11 the entry loses nap (r4 = entry). */
setup_750cx_check:
	mfspr	r10, SPR_HID1
	rlwinm	r10, r10, 4, 28, 31
	cmpwi	cr0, r10, 7
	cmpwi	cr1, r10, 9
	cmpwi	cr2, r10, 11
	cror	4 * cr0 + eq, 4 * cr0 + eq, 4 * cr1 + eq
	cror	4 * cr0 + eq, 4 * cr0 + eq, 4 * cr2 + eq
	bnelr
	lwz	r6, CPU_SPEC_FEATURES(r4)
	li	r7, CPU_FTR_CAN_NAP
	andc	r6, r6, r7
	stw	r6, CPU_SPEC_FEATURES(r4)
	blr

/* The HID0/HID2 step of the 750CL and Gekko. */
setup_750cl_hid:
	mfspr	r11, SPR_HID0
	li	r3, 0x0240
	andc	r11, r11, r3
	lis	r3, 0x0010
	andc	r11, r11, r3
	oris	r11, r11, 0x0001
	sync
	mtspr	SPR_HID0, r11
	sync
	isync
	mfspr	r11, SPR_HID2
	lis	r3, 0x4000
	andc	r11, r11, r3
	mtspr	SPR_HID2, r11
	sync
	isync
	blr

/* HID2 = 0 then 0xa0000000 (paired singles, quantisation), GQR0-7 = 0. */
.macro HID2_GQR_SETUP
	li	r3, 0
	mtspr	SPR_HID2, r3
	sync
	isync
.endm
.macro HID2_ON_GQRS_ZERO
	lis	r3, 0xa000
	mtspr	SPR_HID2, r3
	sync
	isync
	li	r3, 0
	.irp n, 0,1,2,3,4,5,6,7
	mtspr	SPR_GQR0 + \n, r3
	.endr
.endm

/* L2 invalidated, then enabled with every other configuration bit 0. */
.macro L2_REINIT
	li	r3, 0
	bl	ppc_set_l2cr
	lis	r3, 0x8000
	bl	ppc_set_l2cr
.endm

_GLOBAL(ppc_setup_cpu_750cl)
	mflr	r27
	bl	ppc_init_fpu_registers
	HID2_GQR_SETUP
	lis	r3, 0xb3b8
	mtspr	SPR_HID4, r3
	sync
	HID2_ON_GQRS_ZERO
	bl	setup_common_caches
	bl	setup_750_7400_hid0
	bl	setup_750cl_hid
	mfspr	r11, SPR_HID4
	lis	r3, 0x7988
	andc	r11, r11, r3
	oris	r11, r11, 0x2630
	mtspr	SPR_HID4, r11
	sync
	isync
	L2_REINIT
	mtlr	r27
	blr

_GLOBAL(ppc_setup_cpu_gekko)
	mflr	r27
	bl	ppc_init_fpu_registers
	HID2_GQR_SETUP
	HID2_ON_GQRS_ZERO
	bl	setup_common_caches
	bl	setup_750_7400_hid0
	bl	setup_750cx_check
	bl	setup_750cl_hid
	L2_REINIT
	mtlr	r27
	blr

_GLOBAL(ppc_setup_cpu_603)
	mflr	r27
MMU_FEATURE_SECTION_BEGIN
	li	r10, 0
	mtspr	SPR_SPRG4, r10
MMU_FEATURE_SECTION_END_IF_SET(MMU_FTR_NEED_DTLB_SW_LRU)
FEATURE_SECTION_BEGIN
	bl	ppc_init_fpu_registers
FEATURE_SECTION_END_IF_CLEAR(CPU_FTR_NO_FPU_INIT)
	bl	setup_common_caches
MMU_FEATURE_SECTION_BEGIN
	mfspr	r11, SPR_HID4
	oris	r11, r11, 0x0004
	mtspr	SPR_HID4, r11
	sync
	isync
MMU_FEATURE_SECTION_END_IF_SET(MMU_FTR_USE_HIGH_BATS)
	mtlr	r27
	blr

_GLOBAL(ppc_setup_cpu_604)
	mflr	r27
	bl	setup_common_caches
	mfspr	r11, SPR_HID0
	ori	r11, r11, 0x0084
	ori	r8, r11, 0x0002
	sync
	mtspr	SPR_HID0, r8
	sync
	mtspr	SPR_HID0, r11
	sync
	isync
	mtlr	r27
	blr

/* The 750FX/GX routine has the 750's steps. */
_GLOBAL(ppc_setup_cpu_750fx)
_GLOBAL(ppc_setup_cpu_750)
	mflr	r27
	bl	ppc_init_fpu_registers
	bl	setup_common_caches
	bl	setup_750_7400_hid0
	mtlr	r27
	blr

_GLOBAL(ppc_setup_cpu_750cx)
	mflr	r28
	bl	ppc_setup_cpu_750
	bl	setup_750cx_check
	mtlr	r28
	blr

/* SPR 1015 = ((v & ~0x01800000) | 0x01020000) & ~0x18000000 | 0x08000000. */
setup_7400_msssr0:
	mfspr	r11, SPR_1015
	lis	r10, 0x0180
	andc	r11, r11, r10
	oris	r11, r11, 0x0102
	lis	r10, 0x1800
	andc	r11, r11, r10
	oris	r11, r11, 0x0800
	sync
	mtspr	SPR_1015, r11
	sync
	isync
	blr

_GLOBAL(ppc_setup_cpu_7400)
	mflr	r27
	bl	ppc_init_fpu_registers
	mfpvr	r11
	rlwinm	r11, r11, 0, 20, 31
	cmplwi	r11, 0x207
	bgt	1f
	bl	setup_7400_msssr0
1:	bl	setup_common_caches
	bl	setup_750_7400_hid0
	mtlr	r27
	blr

_GLOBAL(ppc_setup_cpu_7410)
	mflr	r27
	bl	ppc_init_fpu_registers
	mfpvr	r11
	rlwinm	r11, r11, 0, 20, 31
	cmplwi	r11, 0x100
	bne	1f
	bl	setup_7400_msssr0
1:	bl	setup_common_caches
	bl	setup_750_7400_hid0
	li	r3, 0
	mtspr	SPR_1016, r3
	mtlr	r27
	blr

_GLOBAL(ppc_setup_cpu_745x)
	mflr	r27
	bl	setup_common_caches
FEATURE_SECTION_BEGIN
	mfspr	r11, SPR_L3CR
	andis.	r11, r11, 0x8000
	beq	1f
FEATURE_SECTION_END_IF_SET(CPU_FTR_L3CR)
	lwz	r6, CPU_SPEC_FEATURES(r4)
	andis.	r0, r6, CPU_FTR_L3_NO_NAP@h
	beq	1f
	li	r7, CPU_FTR_CAN_NAP
	andc	r6, r6, r7
	stw	r6, CPU_SPEC_FEATURES(r4)
1:	mfspr	r11, SPR_HID0
	ori	r11, r11, 0x00bc
	oris	r11, r11, 0x0090
	HID0_FINISH 0x0203
	mfspr	r11, SPR_L2CR
	andis.	r11, r11, 0x8000
	beq	2f
	mfspr	r11, SPR_1014
	ori	r11, r11, 3
	sync
	mtspr	SPR_1014, r11
	sync
	isync
2:	mtlr	r27
	blr

/*
 * ppc_set_l2cr (r3 = value): flush the L2 when it is on, write the value
 * without enable, invalidate, then enable when asked. Returns the last value
 * written, or -1 without L2 control.
 */
_GLOBAL(ppc_set_l2cr)
FEATURE_SECTION_BEGIN
	li	r3, -1
	blr
FEATURE_SECTION_END_IF_CLEAR(CPU_FTR_L2CR)
FEATURE_SECTION_BEGIN
	.long	0x7e00066c		/* dssall */
	sync
FEATURE_SECTION_END_IF_SET(CPU_FTR_DATA_STREAMS)
	mfmsr	r7
	rlwinm	r4, r7, 0, 17, 15	/* EE off */
	rlwinm	r4, r4, 0, 28, 26	/* DR off */
	sync
	mtmsr	r4
	isync
	mfspr	r8, SPR_HID0
	rlwinm	r4, r8, 0, 12, 10	/* DPM off */
	sync
	mtspr	SPR_HID0, r4
	sync
	isync

	mfspr	r5, SPR_L2CR
	andis.	r5, r5, 0x8000
	beq	2f
FEATURE_SECTION_BEGIN
	mfspr	r4, SPR_1014
	rlwinm	r4, r4, 0, 0, 29	/* hardware prefetch off */
	sync
	mtspr	SPR_1014, r4
	sync
	isync
	li	r4, 0
	dcbf	0, r4
	dcbf	0, r4
	dcbf	0, r4
	dcbf	0, r4
FEATURE_SECTION_END_IF_SET(CPU_FTR_SPEC7450)
	/* Displace the L2 with 4 MB from address 0, then flush the same lines. */
	lis	r4, 0x0002
	mtctr	r4
	li	r4, 0
1:	lwzx	r0, 0, r4
	addi	r4, r4, 32
	bdnz	1b
	isync
	lis	r4, 0x0002
	mtctr	r4
	li	r4, 0
1:	dcbf	0, r4
	addi	r4, r4, 32
	bdnz	1b

2:	lis	r4, 0x8020
	andc	r5, r3, r4		/* without enable and invalidate */
	sync
	mtspr	SPR_L2CR, r5
	sync
	isync
	oris	r6, r5, 0x0020
	sync
	mtspr	SPR_L2CR, r6
	sync
	isync
FEATURE_SECTION_BEGIN
3:	mfspr	r6, SPR_L2CR
	andis.	r6, r6, 0x0020
	bne	3b
FEATURE_SECTION_ALTERNATIVE
3:	mfspr	r6, SPR_L2CR
	andi.	r6, r6, L2CR_L2IP
	bne	3b
FEATURE_ALTERNATIVE_END_IF_SET(CPU_FTR_SPEC7450)
	sync
	mtspr	SPR_L2CR, r5
	sync
	isync
	andis.	r4, r3, 0x8000
	beq	4f
	oris	r5, r5, 0x8000
	sync
	mtspr	SPR_L2CR, r5
	sync
	isync
FEATURE_SECTION_BEGIN
	mfspr	r4, SPR_1014
	ori	r4, r4, 3
	sync
	mtspr	SPR_1014, r4
	sync
	isync
FEATURE_SECTION_END_IF_SET(CPU_FTR_SPEC7450)
4:	sync
	mtspr	SPR_HID0, r8
	sync
	isync
	mtmsr	r7
	isync
	mr	r3, r5
	blr

_GLOBAL(ppc_get_l2cr)
FEATURE_SECTION_BEGIN
	mfspr	r3, SPR_L2CR
	blr
FEATURE_SECTION_END_IF_SET(CPU_FTR_L2CR)
	li	r3, 0
	blr

/* ppc_set_l3cr (r3 = value): -1 without L3 control. */
_GLOBAL(ppc_set_l3cr)
FEATURE_SECTION_BEGIN
	li	r3, -1
	blr
FEATURE_SECTION_END_IF_CLEAR(CPU_FTR_L3CR)
FEATURE_SECTION_BEGIN
	.long	0x7e00066c		/* dssall */
	sync
FEATURE_SECTION_END_IF_SET(CPU_FTR_DATA_STREAMS)
	mfmsr	r7
	rlwinm	r4, r7, 0, 17, 15
	rlwinm	r4, r4, 0, 28, 26
	sync
	mtmsr	r4
	isync
	mfspr	r5, SPR_L3CR
	andis.	r5, r5, 0x8000
	beq	2f
	lis	r4, 0x0008		/* displace and flush 0x80000 lines */
	mtctr	r4
	li	r4, 0
1:	lwzx	r0, 0, r4
	dcbf	0, r4
	addi	r4, r4, 32
	bdnz	1b
2:	lis	r4, 0xc800
	andc	r5, r3, r4
	li	r4, 0x0400
	andc	r5, r5, r4
	sync
	mtspr	SPR_L3CR, r5
	sync
	oris	r6, r5, 0x0400
	mtspr	SPR_L3CR, r6
	sync
	oris	r6, r5, 0x0c00
	mtspr	SPR_L3CR, r6
	sync
	li	r0, 256
	mtctr	r0
1:	bdnz	1b
	ori	r6, r6, 0x0400
	mtspr	SPR_L3CR, r6
	sync
3:	mfspr	r0, SPR_L3CR
	andi.	r0, r0, 0x0400
	bne	3b
	lis	r0, 0x0800
	andc	r6, r6, r0
	mtspr	SPR_L3CR, r6
	sync
	li	r0, 256
	mtctr	r0
1:	bdnz	1b
	andis.	r4, r3, 0x8000
	beq	4f
	oris	r6, r6, 0x8800
	mtspr	SPR_L3CR, r6
	sync
	li	r0, 256
	mtctr	r0
1:	bdnz	1b
4:	mtmsr	r7
	isync
	mr	r3, r6
	blr

_GLOBAL(ppc_get_l3cr)
FEATURE_SECTION_BEGIN
	mfspr	r3, SPR_L3CR
	blr
FEATURE_SECTION_END_IF_SET(CPU_FTR_L3CR)
	li	r3, 0
	blr

/*
 * The processor's class for the set-up save area: r3 = PVR, r9 = version
 * (pvr >> 16), r10 = 0 (HID0 only, the 750CL among them), 1 (0x000c, 0x800c:
 * MSSCR0/MSSSR0 too), 2 (0x8000-0x8004: those and HID1, SPR 1011, 1016,
 * 1012), 3 (0x7000: HID1, and SPR 1016 on revision 0x02xx).
 */
setup_save_class:
	mfpvr	r3
	srwi	r9, r3, 16
	li	r10, 3
	cmplwi	r9, 0x7000
	beqlr
	li	r10, 1
	cmplwi	r9, 0x000c
	beqlr
	cmplwi	r9, 0x800c
	beqlr
	li	r10, 0
	cmplwi	r9, 0x8000
	bltlr
	cmplwi	r9, 0x8004
	bgtlr
	li	r10, 2
	blr

_GLOBAL(ppc_save_cpu_setup)
	mflr	r12
	LOAD_ADDR(r5, cpu_setup_save)
	mfspr	r4, SPR_HID0
	stw	r4, 0(r5)
	bl	setup_save_class
	mtlr	r12
	cmpwi	r10, 3
	beq	5f
	cmpwi	r10, 0
	beqlr
	mfspr	r4, SPR_1014
	stw	r4, 12(r5)
	mfspr	r4, SPR_1015
	stw	r4, 16(r5)
	cmpwi	r10, 2
	bnelr
	mfspr	r4, SPR_HID1
	stw	r4, 4(r5)
	mfspr	r4, SPR_HID4
	stw	r4, 20(r5)
	mfspr	r4, SPR_1016
	stw	r4, 24(r5)
	mfspr	r4, 1012
	stw	r4, 28(r5)
	blr
5:	mfspr	r4, SPR_HID1
	stw	r4, 4(r5)
	rlwinm	r3, r3, 0, 16, 23
	cmplwi	r3, 0x0200
	bnelr
	mfspr	r4, SPR_1016
	stw	r4, 8(r5)
	blr

/* The restore, with translation off (the save area by its physical address). */
.macro RESTORE_SPR spr, offset
	lwz	r4, \offset(r5)
	sync
	mtspr	\spr, r4
	sync
	isync
.endm

_GLOBAL(ppc_restore_cpu_setup)
	mflr	r12
	LOAD_PHYS(r5, cpu_setup_save)
	RESTORE_SPR SPR_HID0, 0
	bl	setup_save_class
	mtlr	r12
	cmpwi	r10, 3
	beq	5f
	cmpwi	r10, 0
	beqlr
	RESTORE_SPR SPR_1014, 12
	RESTORE_SPR SPR_1015, 16
	cmplwi	r9, 0x800c
	bne	2f
	li	r4, 0
	mtspr	SPR_1016, r4
	sync
	isync
2:	cmpwi	r10, 2
	bnelr
	RESTORE_SPR SPR_HID1, 4
	RESTORE_SPR SPR_HID4, 20
	RESTORE_SPR SPR_1016, 24
	RESTORE_SPR 1012, 28
	blr
5:	rlwinm	r3, r3, 0, 16, 23
	cmplwi	r3, 0x0200
	bnelr
	lwz	r4, 8(r5)
	rlwinm	r4, r4, 0, 19, 17	/* without 0x00002000 */
	mtspr	SPR_1016, r4
	sync
	isync
	/* HID1 first without 0x00010000; the clock switch needs 10000 time-base ticks. */
	lwz	r4, 4(r5)
	rlwinm	r6, r4, 0, 16, 14
	mtspr	SPR_HID1, r6
	sync
	isync
	mftb	r6
6:	mftb	r7
	subf	r7, r6, r7
	cmplwi	r7, 10000
	ble	6b
	mtspr	SPR_HID1, r4
	sync
	isync
	blr
