/*
 * ppc_call_on_stack(fn, arg, sp): calls fn(arg) with r1 = sp, a frame at
 * the top of another stack whose back chain points at the caller's stack,
 * and returns on the caller's stack. The interrupt stacks are entered this
 * way.
 */
#include <asm/ppc_asm.h>

	.text
_GLOBAL(ppc_call_on_stack)
	mflr	r0
	stw	r0, 4(r1)
	stw	r1, 0(r5)
	mr	r1, r5
	mtctr	r3
	mr	r3, r4
	bctrl
	lwz	r1, 0(r1)
	lwz	r0, 4(r1)
	mtlr	r0
	blr
