# The raw system call: call_kernel(number, a1, ..., a6). The number goes to
# r0 and the arguments to r3-r8; after `sc` the kernel sets CR0.SO when r3
# holds a (positive) error number, which is returned negated.
	.text
	.globl call_kernel
	.type call_kernel, @function
call_kernel:
	mr 0, 3
	mr 3, 4
	mr 4, 5
	mr 5, 6
	mr 6, 7
	mr 7, 8
	mr 8, 9
	sc
	bnslr
	neg 3, 3
	blr
	.size call_kernel, . - call_kernel

# call_kernel_status(number, a1, a2, a3, int *error): the raw call for
# results that may look like errors (F_GETOWN's negated process groups).
# *error gets the error number when the kernel set CR0.SO, else 0; the
# result is r3 either way.
	.globl call_kernel_status
	.type call_kernel_status, @function
call_kernel_status:
	stwu 1, -16(1)
	stw 7, 8(1)	# the error pointer, kept where the call cannot clobber it
	mr 0, 3
	mr 3, 4
	mr 4, 5
	mr 5, 6
	sc
	lwz 9, 8(1)
	li 10, 0
	bns 1f
	mr 10, 3
1:	stw 10, 0(9)
	addi 1, 1, 16
	blr
	.size call_kernel_status, . - call_kernel_status

# thread_start(flags, sp, fn, arg, tid): call 120 with r3 = flags, r4 = sp,
# r5 = r7 = tid (the parent's and the child's id word), r6 = 0 (no thread
# pointer). fn and arg go to the child in r30 and r31, which the call
# keeps (the volatile registers it does not); the caller's are saved here.
# The child runs fn(arg) on its own stack and exits with its result
# through call 1, which ends only the thread.
	.globl thread_start
	.type thread_start, @function
thread_start:
	stwu 1, -16(1)
	stw 30, 8(1)
	stw 31, 12(1)
	mr 30, 5
	mr 31, 6
	mr 5, 7
	li 6, 0
	li 0, 120
	sc
	bns 1f
	neg 3, 3
	b 2f
1:	cmpwi 3, 0
	bne 2f
	mtctr 30
	mr 3, 31
	bctrl
	li 0, 1
	sc
	b .
2:	lwz 30, 8(1)
	lwz 31, 12(1)
	addi 1, 1, 16
	blr
	.size thread_start, . - thread_start
