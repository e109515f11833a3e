/*
 * The run-address offset (where the code runs minus where it was linked)
 * and the stack frame above the caller's, for the early start-up and the
 * stack walkers.
 */
#include <asm/ppc_asm.h>

	.text
/* Returns the run-address offset. */
_GLOBAL(ppc_reloc_offset)
	mflr	r0
	bcl	20, 31, 1f
1:	mflr	r3
	lis	r4, 1b@ha
	addi	r4, r4, 1b@l
	subf	r3, r4, r3
	mtlr	r0
	blr

/* Returns r3 plus the run-address offset. */
_GLOBAL(ppc_add_reloc_offset)
	mflr	r0
	bcl	20, 31, 1f
1:	mflr	r5
	lis	r4, 1b@ha
	addi	r4, r4, 1b@l
	subf	r5, r4, r5
	add	r3, r3, r5
	mtlr	r0
	blr

/* A leaf without a frame: r1 is the caller's frame, its back chain the one above. */
_GLOBAL(ppc_current_stack_frame)
	lwz	r3, 0(r1)
	blr
