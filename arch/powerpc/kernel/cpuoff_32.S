/*
 * Powering the processor off and back on: the save area, the cache flush
 * and disable, and the resume routine the firmware restarts the processor
 * at in real mode. The C side (cpuoff.cc) checks the call and passes the
 * processor's capabilities:
 *   bit 0 high BATs, bit 1 L2 control register, bit 2 HID2 and GQR0-7,
 *   bit 3 HID4.
 */
#include <asm/ppc_asm.h>
#include <asm/reg.h>

#define CAP_HIGH_BATS 1
#define CAP_L2CR      2
#define CAP_PAIRED    4
#define CAP_HID4      8

/* Save area offsets. */
#define SAVE_SP    0x00
#define SAVE_MSR   0x04
#define SAVE_SDR1  0x08
#define SAVE_CR    0x0c
#define SAVE_LR    0x10
#define SAVE_R2    0x14
#define SAVE_TBU   0x18
#define SAVE_TBL   0x1c
#define SAVE_HID0  0x20
#define SAVE_HID2  0x24
#define SAVE_HID4  0x28
#define SAVE_L2CR  0x2c
#define SAVE_SPRG  0x30
#define SAVE_GQR   0x40
#define SAVE_DBAT  0x60
#define SAVE_DBAT4 0x80
#define SAVE_IBAT  0xa0
#define SAVE_IBAT4 0xc0
#define SAVE_GPRS  0xe0 /* r12-r31 */
#define SAVE_CAPS  0x130
#define SAVE_SIZE  0x134

#define CACHE_LINE 32

	.section .data
	.balign 32
	.globl cpuoff_save_area
cpuoff_save_area:
	.space SAVE_SIZE

	.text

/* Eight BAT pairs from SPR base to r11 + off, and back. */
.macro SAVE_BATS base, off
	.irp n, 0,1,2,3
	mfspr	r0, \base + 2 * \n
	stw	r0, (\off + 8 * \n)(r11)
	mfspr	r0, \base + 2 * \n + 1
	stw	r0, (\off + 8 * \n + 4)(r11)
	.endr
.endm

.macro LOAD_BATS base, off
	.irp n, 0,1,2,3
	lwz	r0, (\off + 8 * \n)(r11)
	mtspr	\base + 2 * \n, r0
	lwz	r0, (\off + 8 * \n + 4)(r11)
	mtspr	\base + 2 * \n + 1, r0
	.endr
.endm

/*
 * int cpuoff_save_power(send, power_down, data, caps): saves the state,
 * calls send (a non-zero result is returned), flushes and disables the
 * caches and calls power_down. Returning from power_down means the
 * processor was not powered off: the caches come back and the result (0
 * turned into -EIO) is returned. A resume comes back through
 * cpuoff_resume with 0.
 */
_GLOBAL(cpuoff_save_power)
	LOAD_ADDR(r11, cpuoff_save_area)
	mflr	r0
	stw	r0, SAVE_LR(r11)
	mfcr	r0
	stw	r0, SAVE_CR(r11)
	stw	r1, SAVE_SP(r11)
	stw	r2, SAVE_R2(r11)
	stmw	r12, SAVE_GPRS(r11)
	mfmsr	r0
	stw	r0, SAVE_MSR(r11)
	rlwinm	r0, r0, 0, 17, 15		/* without MSR_EE */
	mtmsr	r0
	isync
	mfspr	r0, SPR_SDR1
	stw	r0, SAVE_SDR1(r11)
1:	mftbu	r7
	mftb	r8
	mftbu	r9
	cmpw	r7, r9
	bne	1b
	stw	r7, SAVE_TBU(r11)
	stw	r8, SAVE_TBL(r11)
	.irp n, 0,1,2,3
	mfspr	r0, SPR_SPRG0 + \n
	stw	r0, (SAVE_SPRG + 4 * \n)(r11)
	.endr
	SAVE_BATS SPR_DBAT0U, SAVE_DBAT
	SAVE_BATS SPR_IBAT0U, SAVE_IBAT
	andi.	r0, r6, CAP_HIGH_BATS
	beq	2f
	SAVE_BATS SPR_DBAT4U, SAVE_DBAT4
	SAVE_BATS SPR_IBAT4U, SAVE_IBAT4
2:	mfspr	r0, SPR_HID0
	stw	r0, SAVE_HID0(r11)
	andi.	r0, r6, CAP_L2CR
	beq	3f
	mfspr	r0, SPR_L2CR
	stw	r0, SAVE_L2CR(r11)
3:	andi.	r0, r6, CAP_PAIRED
	beq	4f
	mfspr	r0, SPR_HID2
	stw	r0, SAVE_HID2(r11)
	.irp n, 0,1,2,3,4,5,6,7
	mfspr	r0, SPR_GQR0 + \n
	stw	r0, (SAVE_GQR + 4 * \n)(r11)
	.endr
4:	andi.	r0, r6, CAP_HID4
	beq	5f
	mfspr	r0, SPR_HID4
	stw	r0, SAVE_HID4(r11)
5:	stw	r6, SAVE_CAPS(r11)
	mr	r28, r3
	mr	r29, r4
	mr	r30, r5
	mr	r31, r6
	stwu	r1, -16(r1)
	bl	ppc_save_cpu_setup
	cmpwi	r28, 0
	beq	6f
	mtctr	r28
	mr	r3, r30
	bctrl
	cmpwi	r3, 0
	bne	9f
6:	mr	r3, r31
	bl	cpuoff_caches_off
	mtctr	r29
	mr	r3, r30
	bctrl
	/* Still running: the power-down did not happen. */
	mr	r28, r3
	LOAD_ADDR(r3, cpuoff_save_area)
	bl	cpuoff_caches_on
	mr	r3, r28
	cmpwi	r3, 0
	bne	9f
	li	r3, -5				/* -EIO */
9:	addi	r1, r1, 16
	LOAD_ADDR(r11, cpuoff_save_area)
	lwz	r0, SAVE_MSR(r11)
	mtmsr	r0
	isync
	lwz	r0, SAVE_LR(r11)
	mtlr	r0
	lwz	r0, SAVE_CR(r11)
	mtcrf	0xff, r0
	lwz	r2, SAVE_R2(r11)
	lmw	r12, SAVE_GPRS(r11)
	blr

/*
 * Writes back and disables the caches (r3 = caps). Every line of the
 * first 256 KB (and, with an L2, of the first 4 MB) is read to displace
 * what the caches hold, then flushed. The L2 is disabled by a sequence
 * run twice: the first pass only fetches it into the instruction cache,
 * so that the second runs without a memory access.
 */
cpuoff_caches_off:
	mr	r10, r3
	lis	r4, 0xc000
	li	r5, 256 * 1024 / CACHE_LINE
	mtctr	r5
1:	lwz	r0, 0(r4)
	addi	r4, r4, CACHE_LINE
	bdnz	1b
	andi.	r0, r10, CAP_L2CR
	beq	4f
	lis	r4, 0xc000
	lis	r5, 2				/* 4 MB of lines */
	mtctr	r5
2:	lwz	r0, 0(r4)
	addi	r4, r4, CACHE_LINE
	bdnz	2b
	lis	r4, 0xc000
	mtctr	r5
3:	dcbf	0, r4
	addi	r4, r4, CACHE_LINE
	bdnz	3b
	sync
	mfspr	r4, SPR_L2CR
	rlwinm	r4, r4, 0, 1, 31		/* without the enable bit */
	li	r5, 0
	b	20f
	.balign 32
20:	cmpwi	r5, 0
	beq	21f
	sync
	mtspr	SPR_L2CR, r4
	sync
	isync
	b	4f
21:	li	r5, 1
	b	20b
4:	lis	r4, 0xc000
	li	r5, 256 * 1024 / CACHE_LINE
	mtctr	r5
5:	dcbf	0, r4
	addi	r4, r4, CACHE_LINE
	bdnz	5b
	sync
	mfspr	r4, SPR_HID0
	rlwinm	r4, r4, 0, 18, 16		/* without HID0_DCE */
	sync
	mtspr	SPR_HID0, r4
	sync
	isync
	blr

/*
 * Re-enables the caches from the save area at r3 (linked or physical
 * address): HID0 with both caches invalidated, then the L2 invalidated
 * and given its saved value.
 */
cpuoff_caches_on:
	lwz	r4, SAVE_HID0(r3)
	rlwinm	r4, r4, 0, 11, 7		/* without doze, nap and sleep */
	rlwinm	r4, r4, 0, 18, 15		/* without both cache enables */
	sync
	mtspr	SPR_HID0, r4
	sync
	isync
	ori	r5, r4, HID0_ICE | HID0_DCE | HID0_ICFI | HID0_DCI
	sync
	mtspr	SPR_HID0, r5
	sync
	isync
	ori	r5, r4, HID0_ICE | HID0_DCE
	sync
	mtspr	SPR_HID0, r5
	sync
	isync
	lwz	r0, SAVE_CAPS(r3)
	andi.	r0, r0, CAP_L2CR
	beqlr
	li	r0, 0
	sync
	mtspr	SPR_L2CR, r0
	sync
	lwz	r4, SAVE_L2CR(r3)
	andis.	r0, r4, 0x8000		/* L2CR_L2E */
	beqlr
	rlwinm	r5, r4, 0, 1, 31		/* without enable */
	oris	r5, r5, 0x0020		/* L2CR_L2I */
	sync
	mtspr	SPR_L2CR, r5
	sync
1:	mfspr	r0, SPR_L2CR
	andi.	r0, r0, L2CR_L2IP
	bne	1b
	rlwinm	r5, r5, 0, 11, 9		/* without the invalidate bit */
	mtspr	SPR_L2CR, r5
	sync
	mtspr	SPR_L2CR, r4
	sync
	blr

/*
 * The resume routine: the firmware restarts the processor here in real
 * mode. Everything is restored from the save area by its physical address,
 * and the interrupt return lands at cpuoff_save_power's return address
 * with 0, translation back on.
 */
	.balign 4
	.globl cpuoff_resume
cpuoff_resume:
	li	r0, 0
	mtmsr	r0
	isync
	LOAD_PHYS(r3, cpuoff_save_area)
	bl	cpuoff_caches_on
	bl	head_load_segments
	bl	ppc_restore_cpu_setup
	LOAD_PHYS(r11, cpuoff_save_area)
	lwz	r31, SAVE_CAPS(r11)
	li	r0, 0
	andi.	r3, r31, CAP_PAIRED
	beq	1f
	mtspr	SPR_HID2, r0
	sync
	isync
1:	andi.	r0, r31, CAP_HID4
	beq	2f
	lwz	r0, SAVE_HID4(r11)
	sync
	mtspr	SPR_HID4, r0
	sync
	isync
2:	andi.	r0, r31, CAP_PAIRED
	beq	3f
	lwz	r0, SAVE_HID2(r11)
	sync
	mtspr	SPR_HID2, r0
	sync
	isync
	.irp n, 0,1,2,3,4,5,6,7
	lwz	r0, (SAVE_GQR + 4 * \n)(r11)
	mtspr	SPR_GQR0 + \n, r0
	.endr
	isync
3:	lis	r3, 0x4000			/* load offset: physical minus linked */
	bl	ppc_init_fpu_registers
	LOAD_PHYS(r11, cpuoff_save_area)
	lwz	r0, SAVE_SDR1(r11)
	mtspr	SPR_SDR1, r0
	.irp n, 0,1,2,3
	lwz	r0, (SAVE_SPRG + 4 * \n)(r11)
	mtspr	SPR_SPRG0 + \n, r0
	.endr
	LOAD_BATS SPR_DBAT0U, SAVE_DBAT
	LOAD_BATS SPR_IBAT0U, SAVE_IBAT
	andi.	r0, r31, CAP_HIGH_BATS
	beq	4f
	LOAD_BATS SPR_DBAT4U, SAVE_DBAT4
	LOAD_BATS SPR_IBAT4U, SAVE_IBAT4
4:	sync
	isync
	/* Every TLB set, by one invalidate per page below 256 MB. */
	lis	r4, 0x1000
5:	addi	r4, r4, -4096
	tlbie	r4
	sync
	cmpwi	r4, 0
	bne	5b
	tlbsync
	sync
	/* The time base as it was; a timer interrupt at once. */
	li	r0, 0
	mttbl	r0
	lwz	r0, SAVE_TBU(r11)
	mttbu	r0
	lwz	r0, SAVE_TBL(r11)
	mttbl	r0
	li	r0, 1
	mtspr	SPR_DEC, r0
	lwz	r0, SAVE_CR(r11)
	mtcrf	0xff, r0
	lwz	r2, SAVE_R2(r11)
	lwz	r0, SAVE_LR(r11)
	mtspr	SPR_SRR0, r0
	lwz	r0, SAVE_MSR(r11)
	mtspr	SPR_SRR1, r0
	lwz	r1, SAVE_SP(r11)
	lmw	r12, SAVE_GPRS(r11)
	li	r3, 0
	sync
	rfi
