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

# thread_clone(flags, stack_top, fn, arg): call 120 with a new stack. fn and
# arg wait in the new stack's first frame; the new thread (r3 = 0 after `sc`)
# calls fn(arg) there and ends with call 1, which ends only that thread. The
# parent gets the thread id, or the negated error number.
	.globl thread_clone
	.type thread_clone, @function
thread_clone:
	addi 4, 4, -32
	clrrwi 4, 4, 4
	li 0, 0
	stw 0, 0(4)
	stw 5, 16(4)
	stw 6, 20(4)
	li 5, 0
	li 6, 0
	li 7, 0
	li 0, 120
	sc
	bns 1f
	neg 3, 3
	blr
1:	cmpwi 3, 0
	bnelr
	lwz 0, 16(1)
	lwz 3, 20(1)
	mtctr 0
	bctrl
	li 0, 1
	sc
	b .
	.size thread_clone, . - thread_clone
