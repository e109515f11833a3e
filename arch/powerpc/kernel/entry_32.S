/*
 * The translated half of exception entry and the two return paths. Each
 * vector (head.S) saves r10/r11 in SPRG0/SPRG1, SRR0/SRR1 (and DAR/DSISR)
 * in the thread's scratch area, chooses the frame, and arrives at its
 * continuation stub here with r1 = frame, r10 = the interrupted CR,
 * r11 = the interrupted r1, external interrupts off and RI clear. The stub
 * completes the frame, makes the state recoverable, calls the handler with
 * the frame's saved_regs and leaves through ppc_interrupt_return.
 */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>

/* clang-format off */
#define r13 %r13
/* clang-format on */

/*
 * A jump-label site of the system-call path: a no-operation that becomes
 * a branch to \target while the static key \key is on (the random stack
 * offset, the restartable-sequence checks).
 */
#define KEY_SITE(key, target)                   \
	1: nop;                                 \
	.pushsection __jump_table, "aw";        \
	.long 1b - ., target - .;               \
	.long key - .;                          \
	.popsection

/* r0 and r3-r12 from the frame at r1. */
.macro REST_VOLATILE
	lwz	r0, GPR(0)(r1)
	.irp n, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
	lwz	%r\n, GPR(\n)(r1)
	.endr
.endm

/* r3-r8 (the arguments) into the frame at r1. */
.macro SAVE_ARGS
	.irp n, 3, 4, 5, 6, 7, 8
	stw	%r\n, GPR(\n)(r1)
	.endr
.endm

/*
 * One continuation stub: \trap is the frame's trap number, \fault copies
 * DAR/DSISR from the scratch area, \reload reloads r13-r31 after the
 * handler (which may have emulated an instruction that changed them).
 */
.macro EXC_STUB name, trap, handler, fault=0, reload=0
	.globl	\name
\name:
	stw	r11, GPR(1)(r1)
	stw	r11, 0(r1)
	stw	r10, _CCR(r1)
	stw	r12, GPR(12)(r1)
	stw	r9, GPR(9)(r1)
	mfspr	r10, SPR_SPRG0
	stw	r10, GPR(10)(r1)
	mfspr	r11, SPR_SPRG1
	stw	r11, GPR(11)(r1)
	mflr	r10
	stw	r10, _LINK(r1)
	mfspr	r10, SPR_SPRG3
	addis	r10, r10, PAGE_OFFSET@h
	lwz	r12, TS_SRR0(r10)
	lwz	r9, TS_SRR1(r10)
	.if \fault
	lwz	r11, TS_DAR(r10)
	stw	r11, _DAR(r1)
	lwz	r11, TS_DSISR(r10)
	stw	r11, _DSISR(r1)
	.endif
	li	r10, MSR_KERNEL
	mtmsr	r10
	li	r10, \trap
	bl	exc_save_rest
	bl	\handler
	.if \reload
	lmw	r13, GPR(13)(r1)
	.endif
	b	ppc_interrupt_return
.endm

	.text
/*
 * The rest of the frame (r10 = trap number, r12 = nip, r9 = msr); r2 =
 * current task, r3 = the saved_regs. Kernel-mode entries check the task's
 * local flags: an exception that interrupted the power-save routine or a
 * sleep is redirected here.
 */
exc_save_rest:
	stw	r0, GPR(0)(r1)
	lis	r0, FRAME_MARKER@h
	ori	r0, r0, FRAME_MARKER@l
	stw	r0, FRAME_MARKER_OFF(r1)
	stw	r10, _TRAP(r1)
	SAVE_ARGS
	stmw	r13, GPR(13)(r1)
	stw	r2, GPR(2)(r1)
	stw	r12, _NIP(r1)
	stw	r9, _MSR(r1)
	mfctr	r10
	stw	r10, _CTR(r1)
	mfxer	r10
	stw	r10, _XER(r1)
	mfspr	r2, SPR_SPRG3
	addis	r2, r2, PAGE_OFFSET@h
	addi	r2, r2, -TASK_THREAD_OFFSET
	addi	r3, r1, FRAME_REGS
	andi.	r0, r9, MSR_PR
	bnelr
	lwz	r0, TI_LOCAL_FLAGS(r2)
	cmpwi	r0, 0
	bne-	ppc_prepare_transfer_to_handler
	blr

/*
 * Napping: the power-save routine returns to its caller (nip = link).
 * Sleeping: straight back to the caller of the sleep, interrupts off.
 */
ppc_prepare_transfer_to_handler:
	andi.	r4, r0, TLF_NAPPING
	beq	1f
	andc	r0, r0, r4
	stw	r0, TI_LOCAL_FLAGS(r2)
	lwz	r4, _LINK(r1)
	stw	r4, _NIP(r1)
	blr
1:	andi.	r4, r0, TLF_SLEEPING
	beqlr
	andc	r0, r0, r4
	stw	r0, TI_LOCAL_FLAGS(r2)
	lwz	r12, _LINK(r1)
	lwz	r9, _MSR(r1)
	li	r4, 0
	ori	r4, r4, MSR_EE
	andc	r9, r9, r4
	mr	r11, r1
	b	ppc_fast_exception_return

/*
 * The common exit (r1 = the exception frame). The prepare steps leave
 * external interrupts off and RI clear: nothing below may fault.
 */
_GLOBAL(ppc_interrupt_return)
	addi	r3, r1, FRAME_REGS
	lwz	r4, _MSR(r1)
	andi.	r0, r4, MSR_PR
	beq	.Lto_kernel
	bl	irq_return_user_prepare
	cmpwi	r3, 0
	beq	1f
	lmw	r13, GPR(13)(r1)
1:	li	r3, 0
	stw	r3, FRAME_PAD_OFF(r1)
	b	.Lrestore
.Lto_kernel:
	bl	irq_return_kernel_prepare
	stw	r3, FRAME_PAD_OFF(r1)
.Lrestore:
	/*
	 * An emulated store-with-update of r1: its back chain word. Tested
	 * before the condition register is restored, which the test would
	 * clobber.
	 */
	lwz	r0, FRAME_PAD_OFF(r1)
	cmpwi	r0, 0
	beq	2f
	lwz	r11, GPR(1)(r1)
	addi	r12, r1, INT_FRAME_SIZE
	stw	r12, 0(r11)
2:	lwz	r9, _MSR(r1)
	lwz	r12, _NIP(r1)
	mtspr	SPR_SRR0, r12
	mtspr	SPR_SRR1, r9
	li	r0, 0
	stw	r0, FRAME_MARKER_OFF(r1)
	lwz	r0, _CCR(r1)
	mtcr	r0
	lwz	r0, _LINK(r1)
	mtlr	r0
	lwz	r0, _CTR(r1)
	mtctr	r0
	lwz	r0, _XER(r1)
	mtxer	r0
	lwz	r2, GPR(2)(r1)
	REST_VOLATILE
	lwz	r1, GPR(1)(r1)
	rfi

/*
 * Returns from a fast path: r11 = the frame, r9 = the machine state to
 * return with, r12 = the return address. Only the registers the fast paths
 * clobber come back from the frame.
 */
_GLOBAL(ppc_fast_exception_return)
	andi.	r10, r9, MSR_RI
	beq-	3f
	lwz	r10, _CCR(r11)
	mtcr	r10
	lwz	r10, _LINK(r11)
	mtlr	r10
	li	r10, 0
	stw	r10, FRAME_MARKER_OFF(r11)
	lwz	r1, GPR(1)(r11)
	lwz	r2, GPR(2)(r11)
	lwz	r3, GPR(3)(r11)
	lwz	r4, GPR(4)(r11)
	lwz	r5, GPR(5)(r11)
	lwz	r6, GPR(6)(r11)
	mtspr	SPR_SRR1, r9
	mtspr	SPR_SRR0, r12
	lwz	r9, GPR(9)(r11)
	lwz	r12, GPR(12)(r11)
	lwz	r10, GPR(10)(r11)
	lwz	r11, GPR(11)(r11)
	rfi
	/* Not recoverable: report and die on this frame. */
3:	mr	r1, r11
	li	r10, -1
	stw	r10, _TRAP(r1)
	addi	r3, r1, FRAME_REGS
	bl	ppc_unrecoverable_exception
	trap

/*
 * The system call, translated (r9 = SRR1, r11 = the caller's r1, r12 = its
 * nip). Only what the ABI preserves is saved besides the arguments.
 */
	.globl	syscall_cont
syscall_cont:
	stw	r12, _NIP(r1)
	mfcr	r12
	rlwinm	r12, r12, 0, 4, 2	/* CR0.SO cleared */
	stw	r12, _CCR(r1)
	stw	r3, _ENTRY_GPR3(r1)
	stw	r11, GPR(1)(r1)
	stw	r11, 0(r1)
	mflr	r10
	stw	r10, _LINK(r1)
	lis	r10, FRAME_MARKER@h
	ori	r10, r10, FRAME_MARKER@l
	stw	r10, FRAME_MARKER_OFF(r1)
	stw	r2, GPR(2)(r1)
	stw	r9, _MSR(r1)
	li	r10, 0xc00
	stw	r10, _TRAP(r1)
	stw	r0, GPR(0)(r1)
	SAVE_ARGS
	stmw	r13, GPR(13)(r1)
	mfspr	r2, SPR_SPRG3
	addis	r2, r2, PAGE_OFFSET@h
	addi	r2, r2, -TASK_THREAD_OFFSET
	/*
	 * The common call, dispatched in place: a user frame with RI and EE,
	 * no entry work, no skip request, no stack offset and a number in the
	 * table. Anything else goes through syscall_enter, which handles
	 * every case (the fatal check included).
	 */
	lwz	r11, TI_SYSCALL_WORK(r2)
	lwz	r12, TI_FLAGS(r2)
	andi.	r10, r9, MSR_RI | MSR_PR | MSR_EE
	xori	r10, r10, MSR_RI | MSR_PR | MSR_EE	/* 0 when all three are set */
	andi.	r11, r11, SYSCALL_WORK_ENTER_MASK
	rlwinm	r12, r12, 0, THREAD_SYSCALL_SKIP	/* the one bit of a mask */
	or	r11, r11, r10
	or.	r11, r11, r12
	bne-	.Lenter_filtered
	cmplwi	r0, NR_SYSCALLS - 1
	bgt-	.Lenter_work
.Lenter_in_table:
	KEY_SITE(syscall_stack_offset_key, .Lenter_work)
	li	r10, MSR_KERNEL
	ori	r10, r10, MSR_EE
	mtmsr	r10
	lis	r11, ppc_syscall_table@ha
	slwi	r12, r0, 2
	addi	r11, r11, ppc_syscall_table@l
	lwzx	r11, r11, r12
	mtctr	r11
	addi	r3, r1, FRAME_REGS
	bctrl
/*
 * The exit of a system call, also the first return of a new user thread
 * (r3 = result, r2 = current). The common exit in place: external
 * interrupts and RI off, then one test of the thread flags and one of the
 * work word; the result and the error flag as syscall_leave_prepare sets
 * them. Anything else (the restartable-sequence checks included) goes
 * through syscall_leave_prepare.
 */
	.globl	syscall_exit
syscall_exit:
	li	r10, MSR_KERNEL & ~MSR_RI
	mtmsr	r10
	lwz	r11, TI_FLAGS(r2)
	lwz	r12, TI_SYSCALL_WORK(r2)
	andi.	r11, r11, THREAD_LEAVE_SLOW_MASK
	bne-	.Lleave_work
	andi.	r12, r12, SYSCALL_WORK_EXIT_MASK
	bne-	.Lleave_work
	KEY_SITE(syscall_stack_offset_key, .Lleave_work)
	KEY_SITE(rseq_debug_key, .Lleave_work)
	li	r0, 0
	stw	r3, _RESULT(r1)
	stw	r0, TI_EXIT_RESTORE(r2)
	/*
	 * -4095..-1 is an error: CR0.SO and the positive number. CR0 still
	 * says "equal" from the last test and r0 is 0, so the restore's own
	 * test and its zeroing of r0 are skipped.
	 */
	addi	r10, r3, 4095
	cmplwi	cr1, r10, 4094
	bgt+	cr1, 1f
	lwz	r10, _CCR(r1)
	neg	r3, r3
	oris	r10, r10, CR0_SO@h
	stw	r10, _CCR(r1)
1:	stw	r3, GPR(3)(r1)
	b	.Lrestore_tested
.Lleave_work:
	addi	r4, r1, FRAME_REGS
	bl	syscall_leave_prepare
/*
 * r3 = 0: the fast restore; otherwise every register from the frame. The
 * fast restore leaves no kernel value in a register the call does not
 * preserve: r4-r7 come back holding the caller's own LR, nip, msr and CR,
 * r0, r8-r12, CTR (which held the handler's address) and XER are zero.
 */
	.globl	syscall_restore
syscall_restore:
	cmpwi	r3, 0
	li	r0, 0
.Lrestore_tested:
	lwz	r4, _LINK(r1)
	lwz	r5, _NIP(r1)
	lwz	r6, _MSR(r1)
	lwz	r7, _CCR(r1)
	mtlr	r4
	mtspr	SPR_SRR0, r5
	mtspr	SPR_SRR1, r6
	stw	r0, FRAME_MARKER_OFF(r1)
	bne-	1f
	mtctr	r0
	mtxer	r0
	mtcr	r7
	li	r8, 0
	li	r9, 0
	li	r10, 0
	li	r11, 0
	li	r12, 0
	lwz	r3, GPR(3)(r1)
	lwz	r2, GPR(2)(r1)
	lwz	r1, GPR(1)(r1)
	rfi
	/* The full restore: the handler or the exit work changed the frame. */
1:	mtcr	r7
	lwz	r0, _CTR(r1)
	mtctr	r0
	lwz	r0, _XER(r1)
	mtxer	r0
	REST_VOLATILE
	lmw	r13, GPR(13)(r1)
	lwz	r2, GPR(2)(r1)
	lwz	r1, GPR(1)(r1)
	rfi

/* A call with entry work, or one the in-place dispatch does not take. */
/*
 * The only entry work is the secure-computing check, and the newest
 * filter's allow cache holds the call: dispatched in place as well.
 */
.Lenter_filtered:
	cmplwi	r11, SYSCALL_WORK_SECCOMP
	bne-	.Lenter_work
	cmplwi	r0, NR_SYSCALLS - 1
	bgt-	.Lenter_work
	lwz	r10, TASK_SECCOMP_MODE(r2)
	cmpwi	r10, 2			/* filter mode */
	bne-	.Lenter_work
	lwz	r10, TASK_SECCOMP_FILTER(r2)
	cmpwi	r10, 0
	beq-	.Lenter_work
	rlwinm	r12, r0, 29, 3, 29	/* the cache word's offset: nr / 32 * 4 */
	add	r10, r10, r12
	lwz	r10, SECCOMP_FILTER_CACHE(r10)
	neg	r12, r0			/* a rotation left by -nr % 32 ... */
	rlwnm.	r10, r10, r12, 31, 31	/* ... brings bit nr % 32 to the bottom */
	bne+	.Lenter_in_table	/* the number was checked above */
	/* Not held: the filters run, without the checks made here already. */
	addi	r3, r1, FRAME_REGS
	mr	r4, r0
	bl	syscall_enter_filtered
	b	syscall_exit
.Lenter_work:
	addi	r3, r1, FRAME_REGS
	mr	r4, r0
	bl	syscall_enter
	b	syscall_exit

/* The continuation stubs, one per vector. */
	EXC_STUB exc_cont_0x100, 0x100, ppc_unknown_async_exception
	EXC_STUB exc_cont_0x200, 0x200, ppc_machine_check_exception
	EXC_STUB exc_cont_0x300, 0x300, ppc_data_storage_exception, fault=1
	EXC_STUB exc_cont_0x400, 0x400, ppc_instruction_storage_exception, fault=1
	EXC_STUB exc_cont_0x500, 0x500, ppc_do_irq
	EXC_STUB exc_cont_0x600, 0x600, ppc_alignment_exception, fault=1
	EXC_STUB exc_cont_0x700, 0x700, ppc_program_check_exception, reload=1
	EXC_STUB exc_cont_0x800, 0x800, ppc_fp_unavailable_exception
	EXC_STUB exc_cont_0x900, 0x900, ppc_timer_interrupt
	EXC_STUB exc_cont_0xd00, 0xd00, ppc_single_step_exception
	EXC_STUB exc_cont_0xf00, 0xf00, ppc_performance_monitor_exception
	EXC_STUB exc_cont_0xf20, 0xf20, ppc_altivec_unavailable_exception
	EXC_STUB exc_cont_0x1300, 0x1300, ppc_instruction_breakpoint
	EXC_STUB exc_cont_0x1400, 0x1400, ppc_smi_exception
	EXC_STUB exc_cont_0x1700, 0x1700, ppc_unknown_async_exception
	EXC_STUB exc_cont_0x2000, 0x2000, ppc_run_mode_exception
	EXC_STUB exc_cont_overflow, 0, ppc_stack_overflow_exception
	.irp v, 0xa00, 0xb00, 0xe00, 0x1000, 0x1100, 0x1200, 0x1500, 0x1600, 0x1800, 0x1900, 0x1a00, 0x1b00, 0x1c00, 0x1d00, 0x1e00, 0x1f00
	EXC_STUB exc_cont_\v, \v, ppc_unknown_exception
	.endr
	.irp v, 0x2100, 0x2200, 0x2300, 0x2400, 0x2500, 0x2600, 0x2700, 0x2800, 0x2900, 0x2a00, 0x2b00, 0x2c00, 0x2d00, 0x2e00, 0x2f00
	EXC_STUB exc_cont_\v, \v, ppc_unknown_exception
	.endr

