/*
 * The patchable get-interrupt call (the layout of asm/static_call.h):
 * word 0 branches to the "return 0" body until interrupt set-up binds the
 * board's hook, then to the hook itself (or a no-operation when the hook
 * is out of branch range, so that the long branch through word 7 runs).
 * One cache line, so that patching word 0 publishes the whole trampoline.
 */
#include <asm/ppc_asm.h>

	.text
	.balign	32
	.globl	ppc_get_irq_tramp
ppc_get_irq_tramp:
	b	1f
	lis	r12, 2f@ha
	lwz	r12, 2f@l(r12)
	mtctr	r12
	bctr
1:	li	r3, 0
	blr
2:	.long	0
