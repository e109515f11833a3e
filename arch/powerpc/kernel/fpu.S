/*
 * Moving the FP unit's state between the registers and a thread: the 32
 * registers as doubles and the FPSCR (fp_regs), the second halves of the
 * paired singles (ps_regs, each register as a pair of singles, stored and
 * loaded through GQR0 set to plain floats for the moment), and the eight
 * quantisation registers. The caller has FP on in the machine state.
 */
#include <asm/ppc_asm.h>
#include <asm/ppc_opcodes.h>
#include <asm/reg.h>


	.text
/* Stores f0-f31 and the FPSCR at r3 (272 bytes). */
_GLOBAL(ppc_fp_state_store)
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	stfd	%f\n, \n * 8(r3)
	.endr
	mffs	%f0
	stfd	%f0, 256(r3)
	lfd	%f0, 0(r3)
	blr

/* Loads the FPSCR and f0-f31 from r3. */
_GLOBAL(ppc_fp_state_load)
	lfd	%f0, 256(r3)
	mtfsf	0xff, %f0
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lfd	%f\n, \n * 8(r3)
	.endr
	blr

/* Stores the 32 registers as pairs of singles at r3 (256 bytes). */
_GLOBAL(ppc_ps_state_store)
	mfspr	r5, SPR_GQR0
	li	r0, 0
	mtspr	SPR_GQR0, r0
	isync
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	PSQ_ST(\n, \n * 8, 3, 0, 0)
	.endr
	mtspr	SPR_GQR0, r5
	isync
	blr

/* Loads the 32 registers as pairs of singles from r3; the doubles follow. */
_GLOBAL(ppc_ps_state_load)
	mfspr	r5, SPR_GQR0
	li	r0, 0
	mtspr	SPR_GQR0, r0
	isync
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	PSQ_L(\n, \n * 8, 3, 0, 0)
	.endr
	mtspr	SPR_GQR0, r5
	isync
	blr

/* GQR0-GQR7 to and from the eight words at r3. */
_GLOBAL(ppc_gqr_store)
	.irp n, 0,1,2,3,4,5,6,7
	mfspr	r0, SPR_GQR0 + \n
	stw	r0, \n * 4(r3)
	.endr
	blr

_GLOBAL(ppc_gqr_load)
	.irp n, 0,1,2,3,4,5,6,7
	lwz	r0, \n * 4(r3)
	mtspr	SPR_GQR0 + \n, r0
	.endr
	isync
	blr
