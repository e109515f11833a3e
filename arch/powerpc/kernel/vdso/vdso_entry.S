/*
 * The vDSO's entry points. Each finds the data pages 0x4000 bytes before
 * the image's first byte from its own address, so the image runs wherever
 * it is mapped without relocation. The C++ helpers return 0 or a count, a
 * negative error, or VDSO_USE_SYSCALL; the entry points turn that into the
 * system-call convention (positive error with CR0.SO set, SO clear on
 * success) or make the system call with the caller's arguments.
 */
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/ppc_asm.h>
#include <norva/vdso_datapage.h>

#include "vdso_user.h"

#define SO_BIT 3 /* CR0.SO */
#define FRAME  48

/* reg = the data pages + offset, from this point's own address; clobbers r0 and r12. */
.macro data_address reg, offset
	mflr	r12
	bcl	20, 31, 1f
1:	mflr	\reg
	mtlr	r12
	addis	\reg, \reg, (__ehdr_start - VDSO_DATA_DISTANCE + \offset - 1b)@ha
	addi	\reg, \reg, (__ehdr_start - VDSO_DATA_DISTANCE + \offset - 1b)@l
.endm

.macro entry name
	.globl	\name
	.type	\name, @function
	.balign	4
\name:
.endm

/*
 * An entry point served by a helper, which gets the data pages in
 * register datareg (after the caller's arguments); nr is the system call
 * that does the same work.
 */
.macro helper_entry name, helper, datareg, nr
	.hidden	\helper
entry \name
	stwu	r1, -FRAME(r1)
	mflr	r0
	stw	r0, FRAME + 4(r1)
	stw	r3, 8(r1)
	stw	r4, 12(r1)
	stw	r5, 16(r1)
	stw	r6, 20(r1)
	stw	r7, 24(r1)
	data_address \datareg, 0
	bl	\helper
	lis	r0, VDSO_USE_SYSCALL@h
	cmpw	r3, r0
	beq	3f
	cmpwi	r3, 0
	blt	2f
	crclr	SO_BIT
	b	4f
2:	neg	r3, r3
	crset	SO_BIT
	b	4f
3:	lwz	r3, 8(r1)
	lwz	r4, 12(r1)
	lwz	r5, 16(r1)
	lwz	r6, 20(r1)
	lwz	r7, 24(r1)
	li	r0, \nr
	sc
4:	lwz	r0, FRAME + 4(r1)
	mtlr	r0
	addi	r1, r1, FRAME
	blr
	.size	\name, . - \name
.endm

/*
 * The signal-return trampolines stand at fixed places of the image (0x424
 * and 0x430), where the signal frames point.
 */
	.section .text.sigtramp, "ax"
entry __kernel_sigtramp32
	li	r0, VDSO_NR_SIGRETURN
	sc
	.size	__kernel_sigtramp32, . - __kernel_sigtramp32
	nop
entry __kernel_sigtramp_rt32
	li	r0, VDSO_NR_RT_SIGRETURN
	sc
	.size	__kernel_sigtramp_rt32, . - __kernel_sigtramp_rt32

	.text
helper_entry __kernel_clock_gettime, vdso_clock_gettime_data, r5, VDSO_NR_CLOCK_GETTIME
helper_entry __kernel_clock_gettime64, vdso_clock_gettime64_data, r5, VDSO_NR_CLOCK_GETTIME64
helper_entry __kernel_clock_getres, vdso_clock_getres_data, r5, VDSO_NR_CLOCK_GETRES
helper_entry __kernel_clock_getres_time64, vdso_clock_getres64_data, r5, VDSO_NR_CLOCK_GETRES_TIME64
helper_entry __kernel_gettimeofday, vdso_gettimeofday_data, r5, VDSO_NR_GETTIMEOFDAY
helper_entry __kernel_getrandom, vdso_getrandom_data, r8, VDSO_NR_GETRANDOM

	.hidden	vdso_time_data
entry __kernel_time
	stwu	r1, -FRAME(r1)
	mflr	r0
	stw	r0, FRAME + 4(r1)
	data_address r4, 0
	bl	vdso_time_data
	crclr	SO_BIT
	lwz	r0, FRAME + 4(r1)
	mtlr	r0
	addi	r1, r1, FRAME
	blr
	.size	__kernel_time, . - __kernel_time

/* The map's address; its size in bits through r3 when r3 is not null. */
entry __kernel_get_syscall_map
	data_address r11, (VDSO_ARCH_PAGE * VDSO_PAGE_SIZE + VDSO_ARCH_SYSCALL_MAP)
	cmpwi	r3, 0
	beq	1f
	li	r0, VDSO_SYSCALL_MAP_BITS
	stw	r0, 0(r3)
1:	mr	r3, r11
	crclr	SO_BIT
	blr
	.size	__kernel_get_syscall_map, . - __kernel_get_syscall_map

/* The time-base frequency in r3:r4. */
entry __kernel_get_tbfreq
	data_address r11, (VDSO_ARCH_PAGE * VDSO_PAGE_SIZE + VDSO_ARCH_TB_FREQ)
	lwz	r3, 0(r11)
	lwz	r4, 4(r11)
	crclr	SO_BIT
	blr
	.size	__kernel_get_tbfreq, . - __kernel_get_tbfreq

/* One processor, one node. */
entry __kernel_getcpu
	li	r0, 0
	cmpwi	r3, 0
	beq	1f
	stw	r0, 0(r3)
1:	cmpwi	r4, 0
	beq	2f
	stw	r0, 0(r4)
2:	li	r3, 0
	crclr	SO_BIT
	blr
	.size	__kernel_getcpu, . - __kernel_getcpu

/*
 * Makes code written to [start, end) visible to instruction fetch: without
 * a coherent instruction cache every 32-byte line is written back, then
 * invalidated in the instruction cache; with one, a sync and one icbi do.
 */
entry __kernel_sync_dicache
FEATURE_SECTION_BEGIN
	clrrwi	r6, r3, 5
	subf	r7, r6, r4
	addi	r7, r7, 31
	srwi.	r7, r7, 5
	beq	3f
	mtctr	r7
	mr	r8, r6
1:	dcbst	0, r8
	addi	r8, r8, 32
	bdnz	1b
	sync
	mtctr	r7
	mr	r8, r6
2:	icbi	0, r8
	addi	r8, r8, 32
	bdnz	2b
	b	9f
3:	sync
FEATURE_SECTION_ALTERNATIVE
	sync
	icbi	0, r3
FEATURE_ALTERNATIVE_END_IF_CLEAR(CPU_FTR_COHERENT_ICACHE)
9:	isync
	li	r3, 0
	crclr	SO_BIT
	blr
	.size	__kernel_sync_dicache, . - __kernel_sync_dicache
