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

# thread_start(flags, sp, fn, arg, tid): call 120 with r3 = flags, r4 = sp,
# r5 = r7 = tid (the parent's and the child's id word), r6 = 0 (no thread
# pointer). fn and arg wait for the child in the 16 bytes at sp (which
# thread_spawn reserved), as no volatile register survives the call. The
# child runs fn(arg) on its own stack and exits with its result through
# call 1, which ends only the thread.
	.globl thread_start
	.type thread_start, @function
thread_start:
	stw 5, 8(4)
	stw 6, 12(4)
	mr 5, 7
	li 6, 0
	li 0, 120
	sc
	bns 1f
	neg 3, 3
	blr
1:	cmpwi 3, 0
	bnelr
	lwz 9, 8(1)
	lwz 3, 12(1)
	mtctr 9
	bctrl
	li 0, 1
	sc
	b .
	.size thread_start, . - thread_start
