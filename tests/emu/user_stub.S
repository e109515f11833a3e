/*
 * The user stubs of the emulation test kernel: each makes one misaligned
 * access (or a cache-block zero on an uncached page), stores what it got
 * on its data page (user address 0x1000) and asks to leave. The way in and
 * out is the exception test kernel's (exc_test_enter_user).
 */
#include <asm/ppc_asm.h>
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
/* lwz r5,2(r4) with r4 = 0x1001; r5 and r4 to the result. */
STUB user_lwz_stub
	li	r4, 0x1001
	lwz	r5, 2(r4)
	stw	r5, RESULT(0)
	stw	r4, RESULT + 4(0)
	LEAVE
user_lwz_stub_end:

/* lhau r6,2(r4) with r4 = 0x1001; r6 and r4 to the result. */
STUB user_lhau_stub
	li	r4, 0x1001
	lhau	r6, 2(r4)
	stw	r6, RESULT(0)
	stw	r4, RESULT + 4(0)
	LEAVE
user_lhau_stub_end:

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
