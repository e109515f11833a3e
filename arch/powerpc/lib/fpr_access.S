/*
 * Floating-point register access by number: the processor has no indexed
 * form, so a table of 32 two-instruction stubs is entered at n * 8. The
 * conversions go through f0 with the processor's own single load and
 * store, keeping both halves of f0's paired single. Each routine turns the
 * FP unit on for its duration only.
 */
#include <asm/ppc_asm.h>
#include <asm/ppc_opcodes.h>
#include <asm/reg.h>

	.text
/* FP on: r7 keeps the old machine state. */
.macro fp_on
	mfmsr	r7
	ori	r8, r7, MSR_FP
	mtmsr	r8
	isync
.endm

.macro fp_restore
	mtmsr	r7
	isync
.endm

/*
 * The body of fpr_get and fpr_put: r3 = n (masked to 0-31), r4 = the
 * double; \op is the store or load of register n at 0(r4).
 */
.macro fpr_access op
	mflr	r0
	fp_on
	rlwinm	r3, r3, 3, 24, 28
	bl	1f
1:	mflr	r9
	addi	r9, r9, 2f - 1b
	add	r9, r9, r3
	mtctr	r9
	bctr
2:
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	\op	%f\n, 0(r4)
	b	3f
	.endr
3:	mtlr	r0
	fp_restore
	blr
.endm

/* Stores register n at r4. */
_GLOBAL(fpr_get)
	fpr_access stfd

/* Loads register n from r4. */
_GLOBAL(fpr_put)
	fpr_access lfd

/*
 * f0 whole, in a 32-byte frame: its pair of singles through GQR0 set to
 * plain floats (r9 keeps GQR0), then its double. A single load sets both
 * halves of the pair, so a double alone would lose the second one. The
 * restore loads the pair first, then the double for the first half's full
 * precision, as the thread's saved state is loaded.
 */
.macro f0_save
	stwu	r1, -32(r1)
	fp_on
	mfspr	r9, SPR_GQR0
	li	r0, 0
	mtspr	SPR_GQR0, r0
	isync
	PSQ_ST(0, 8, 1, 0, 0)
	stfd	%f0, 16(r1)
.endm

.macro f0_restore
	PSQ_L(0, 8, 1, 0, 0)
	lfd	%f0, 16(r1)
	mtspr	SPR_GQR0, r9
	fp_restore
	addi	r1, r1, 32
.endm

/* r3 = the single, r4 = the double. */
_GLOBAL(fp_single_to_double)
	f0_save
	lfs	%f0, 0(r3)
	stfd	%f0, 0(r4)
	f0_restore
	blr

/* r3 = the double, r4 = the single (rounded as the FPSCR says). */
_GLOBAL(fp_double_to_single)
	f0_save
	lfd	%f0, 0(r3)
	stfs	%f0, 0(r4)
	f0_restore
	blr
