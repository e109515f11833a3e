/*
 * Patchable calls: a trampoline of eight words whose first instruction is
 * rewritten to retarget every call through it, and call sites that can be
 * rewritten to call the target directly.
 *
 *	word 0     patchable: blr (no target), b target, b word 5, or nop
 *	words 1-4  long branch: lis r12,hi(word 7); lwz r12,lo(word 7)(r12); mtctr r12; bctr
 *	words 5-6  "return 0": li r3,0; blr
 *	word 7     the far target
 */
#pragma once

#include <norva/types.h>

#define STATIC_CALL_TRAMP_WORDS 8
#define STATIC_CALL_TRAMP_RET0  5 /* word index of the "return 0" body */
#define STATIC_CALL_TRAMP_DATA  7 /* word index of the far target */

#define PPC_INST_BLR       0x4e800020u
#define PPC_INST_LI_R3_0   0x38600000u
#define PPC_INST_MTCTR_R12 0x7d8903a6u
#define PPC_INST_BCTR      0x4e800420u

extern "C" {
/* The common "return 0" function a patchable call may be pointed at. */
long static_call_return_zero(void);

/*
 * Retargets the trampoline (site null) or a call site (tail: a branch, not
 * a call): 0, or -22 for a trampoline not on a word boundary. A patching
 * failure panics.
 */
[[nodiscard]] int arch_static_call_transform(void *site, void *tramp, void *func, bool tail);

/* Fills a fresh trampoline (its long-branch sequence) returning 0 until retargeted. */
void static_call_tramp_init(u32 *tramp);
}
