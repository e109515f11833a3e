/*
 * Idle power saving of the 6xx family: the set-up the entry code runs once
 * with translation off (r3 = load offset), and the words the nap path saves
 * and restores. Each register read is gated on the feature that needs it:
 * SPR 1014 (MSSCR0) and HID1 exist only where the features say so, and on
 * the 750CL an access to SPR 1014 is an illegal instruction.
 */
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/ppc_asm.h>
#include <asm/reg.h>

	.section .data
	.balign 4
	.globl nap_save_spr1014
nap_save_spr1014:
	.long 0
	.globl nap_save_hid1
nap_save_hid1:
	.long 0

	.text
_GLOBAL(ppc_idle_setup)
FEATURE_SECTION_BEGIN
	mfspr	r4, SPR_HID0
	rlwinm	r4, r4, 0, 10, 8	/* nap off until the idle loop asks for it */
	mtspr	SPR_HID0, r4
FEATURE_SECTION_END_IF_SET(CPU_FTR_CAN_NAP)
FEATURE_SECTION_BEGIN
	mfspr	r4, SPR_1014
	LOAD_ADDR(r6, nap_save_spr1014)
	stwx	r4, r6, r3
FEATURE_SECTION_END_IF_SET(CPU_FTR_NAP_SAVE_MSSCR0)
FEATURE_SECTION_BEGIN
	mfspr	r4, SPR_HID1
	LOAD_ADDR(r6, nap_save_hid1)
	stwx	r4, r6, r3
FEATURE_SECTION_END_IF_SET(CPU_FTR_NAP_SAVE_HID1)
	blr
