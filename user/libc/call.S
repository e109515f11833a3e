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
