/*
 * The context switch and the first steps of a new thread. A thread that is
 * switched out keeps a 192-byte switch frame on its kernel stack (back
 * chain, r13-r31 at the exception frame's offsets, CR in the ccr slot and
 * the resume address in the nip slot); kernel_sp points at it.
 */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

/* clang-format off */
#define r13 %r13
#define r14 %r14
#define r15 %r15
/* clang-format on */

	.text
/*
 * ppc_switch(old, new): old and new ppc_thread_state. Returns the previous
 * task in the new thread, with r2 = the new task.
 */
_GLOBAL(ppc_switch)
	stwu	r1, -INT_FRAME_SIZE(r1)
	mflr	r0
	stw	r0, _NIP(r1)
	stw	r0, INT_FRAME_SIZE + 4(r1)
	stmw	r13, GPR(13)(r1)
	mfcr	r0
	stw	r0, _CCR(r1)
	stw	r1, TS_KSP(r3)
	addis	r0, r4, -PAGE_OFFSET@h
	mtspr	SPR_SPRG3, r0
	lwz	r1, TS_KSP(r4)
	addi	r3, r3, -TASK_THREAD_OFFSET
	addi	r2, r4, -TASK_THREAD_OFFSET
	lwz	r0, _CCR(r1)
	mtcrf	0xff, r0
	lmw	r13, GPR(13)(r1)
	lwz	r0, _NIP(r1)
	mtlr	r0
	addi	r1, r1, INT_FRAME_SIZE
	blr

/* A forked or cloned user thread: its first return from the call gives 0. */
_GLOBAL(ppc_ret_from_fork)
	lmw	r13, GPR(13)(r1)
	bl	sched_fork_return_tail
	li	r3, 0
	b	syscall_exit

/*
 * A user thread started by the kernel: the function fills its user frame,
 * so every register comes from it (the kernel's must not reach the program).
 */
_GLOBAL(ppc_ret_from_kernel_user_thread)
	bl	sched_fork_return_tail
	mtctr	r14
	mr	r3, r15
	bctrl
	li	r3, 0
	addi	r4, r1, FRAME_REGS
	bl	syscall_leave_prepare
	li	r3, 1
	b	syscall_restore

/* A kernel thread: the function must not return. */
_GLOBAL(ppc_start_kernel_thread)
	bl	sched_fork_return_tail
	mtctr	r14
	mr	r3, r15
	bctrl
	trap
