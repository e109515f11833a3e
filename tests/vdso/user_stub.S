/*
 * The user stub of the vDSO test kernel: clock readings from system calls
 * and from the vDSO's __kernel_clock_gettime in turn, then a call that the
 * vDSO passes on to the system, the time-base frequency, the system-call
 * map and a cache flush of the stub's own code, then back to the kernel.
 * Its data page holds the entry points' addresses from 0x40 on and
 * receives the results.
 */
#include <asm/ppc_asm.h>

/* clang-format off */
#define r30 %r30
#define r31 %r31
/* clang-format on */

#define UCODE       0x10000000
#define UDATA       0x10010000
#define LEAVE_CALL  17     /* a number without a call */
#define LEAVE_MAGIC 0x4c56 /* "LV" */
#define CLOCK_GETTIME 246

/* Reading of clock c into the data page at off: by system call, or through the vDSO. */
.macro sys_reading c, off
	li	r0, CLOCK_GETTIME
	li	r3, \c
	addi	r4, r31, \off
	sc
.endm
.macro vdso_reading c, off
	mtctr	r30
	li	r3, \c
	addi	r4, r31, \off
	bctrl
	mfcr	r5
	stw	r5, \off + 8(r31)	/* the condition register after the call */
	stw	r3, \off + 12(r31)	/* its result */
.endm

	.text
	.globl	vdso_user_stub, vdso_user_stub_end
vdso_user_stub:
	lis	r31, UDATA@h
	lwz	r30, 0x40(r31)
	/* Monotonic: system call, vDSO, system call. */
	sys_reading 1, 0x100
	vdso_reading 1, 0x110
	sys_reading 1, 0x120
	/* Realtime the same way. */
	sys_reading 0, 0x200
	vdso_reading 0, 0x210
	sys_reading 0, 0x220
	/* A clock the vDSO leaves to the system call, which refuses it. */
	vdso_reading 100, 0x300
	/* The time-base frequency, the system-call map and a cache flush of this code. */
	lwz	r12, 0x44(r31)
	mtctr	r12
	bctrl
	stw	r3, 0x400(r31)
	stw	r4, 0x404(r31)
	lwz	r12, 0x48(r31)
	mtctr	r12
	addi	r3, r31, 0x410
	bctrl
	stw	r3, 0x414(r31)
	lwz	r12, 0x4c(r31)
	mtctr	r12
	lis	r3, UCODE@h
	addi	r4, r3, 0x100
	bctrl
	mfcr	r5
	stw	r3, 0x420(r31)
	stw	r5, 0x424(r31)
	li	r0, LEAVE_CALL
	li	r3, LEAVE_MAGIC
	sc
	trap
vdso_user_stub_end:
