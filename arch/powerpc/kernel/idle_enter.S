/*
 * The halt of the idle routine: HID0 set for doze or nap, the task marked
 * napping, then MSR[POW|EE] until an interrupt. The interrupt's entry path
 * sees the napping flag and sets the frame's nip to its link register, so
 * the return from the interrupt is the return from this routine. It is a
 * leaf without a stack frame, so that return is sound.
 */
#include <asm/ppc_asm.h>
#include <asm/reg.h>
#include <asm/thread_info.h>

	.text
_GLOBAL(ppc_idle_enter)
	mtspr	SPR_HID0, r3
	lwz	r4, TI_LOCAL_FLAGS(r2)
	ori	r4, r4, TLF_NAPPING
	stw	r4, TI_LOCAL_FLAGS(r2)
1:	sync
	mfmsr	r4
	oris	r4, r4, MSR_POW@h
	ori	r4, r4, MSR_EE
	mtmsr	r4
	isync
	b	1b
