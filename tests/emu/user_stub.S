/*
 * The user stubs of the emulation test kernel: each makes one misaligned
 * access that the processor refuses (or a cache-block zero on an uncached
 * page; it completes misaligned integer loads and stores itself), stores
 * what it got
 * on its data page (user address 0x1000) and asks to leave. The way in and
 * out is the exception test kernel's (exc_test_enter_user).
 */
#include <asm/ppc_asm.h>
#include <asm/ppc_opcodes.h>
#include <asm/reg.h>

#define LEAVE_MAGIC 0x4c56
#define RESULT      0x1200

.macro LEAVE
	li	r0, 17
	li	r3, LEAVE_MAGIC
	sc
.endm

.macro STUB name
	.globl	\name, \name\()_end
\name:
.endm

	.text
/*
 * stfd of the double at 0x1010 (loaded aligned) to 0x30(r4) with r4 =
 * 0x1001: the processor refuses the misaligned store; r4 to the result.
 */
STUB user_stfd_stub
	li	r4, 0x1010
	lfd	%f1, 0(r4)
	li	r4, 0x1001
	stfd	%f1, 0x30(r4)
	stw	r4, RESULT(0)
	LEAVE
user_stfd_stub_end:

/* lfdu f2,0x22(r4) with r4 = 0x1001; f2 and r4 to the result. */
STUB user_lfdu_stub
	li	r4, 0x1001
	lfdu	%f2, 0x22(r4)
	stfd	%f2, RESULT(0)
	stw	r4, RESULT + 8(0)
	LEAVE
user_lfdu_stub_end:

/* lfd f1,0x12(r4) with r4 = 0x1001; f1 and the next word run to the result. */
STUB user_lfd_stub
	li	r4, 0x1001
	li	r8, 0
	lfd	%f1, 0x12(r4)
	li	r8, 1
	stfd	%f1, RESULT(0)
	stw	r8, RESULT + 8(0)
	LEAVE
user_lfd_stub_end:

/*
 * f0 as a pair of singles from 0x1100 (GQR0 is 0, plain floats), then a
 * misaligned lfs f1,0x12(r4) with r4 = 0x1001: f0's pair and f1 to the
 * result, which the fix-up's conversion through f0 must leave whole.
 */
STUB user_lfs_pair_stub
	li	r5, 0x1100
	PSQ_L(0, 0, 5, 0, 0)
	li	r4, 0x1001
	lfs	%f1, 0x12(r4)
	li	r5, RESULT
	PSQ_ST(0, 0, 5, 0, 0)
	stfd	%f1, 8(r5)
	LEAVE
user_lfs_pair_stub_end:

/* lmw r28,0x21(r4) with r4 = 0x1001; r28-r31 to the result. */
STUB user_lmw_stub
	li	r4, 0x1001
	lmw	r28, 0x21(r4)
	stmw	r28, RESULT(0)
	LEAVE
user_lmw_stub_end:

/* stwcx. at 0x1031: the bus error. */
STUB user_stwcx_stub
	li	r7, 0x1031
	stwcx.	r3, 0, r7
	LEAVE
user_stwcx_stub_end:

/* dcbz on the uncached page at 0x3000, inside its third block. */
STUB user_dcbz_stub
	lis	r7, 0
	ori	r7, r7, 0x3045
	dcbz	0, r7
	LEAVE
user_dcbz_stub_end:

/*
 * The fix-up's cost: 1000 misaligned single-word loads (lmw r31, which
 * the processor refuses misaligned, as it completes a misaligned lwz
 * itself), then the same loop aligned, each timed with the time base
 * into the result (start, end, start, end).
 */
#define BENCH_LOADS 1000
STUB user_align_bench_stub
	li	r4, 0x1001
	li	r30, BENCH_LOADS
	mftb	r26
1:	lmw	r31, 0(r4)
	addic.	r30, r30, -1
	bne	1b
	mftb	r27
	li	r4, 0x1000
	li	r30, BENCH_LOADS
	mftb	r28
2:	lmw	r31, 0(r4)
	addic.	r30, r30, -1
	bne	2b
	mftb	r29
	stw	r26, RESULT(0)
	stw	r27, RESULT + 4(0)
	stw	r28, RESULT + 8(0)
	stw	r29, RESULT + 12(0)
	LEAVE
user_align_bench_stub_end:
