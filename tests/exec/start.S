# Start code of the execution tests' user programs: the kernel's initial
# stack pointer (argc, then argv, envp and the auxiliary vector) and the
# time base read by the first instruction go to program_main, whose result
# is the exit status.
	.section .text.start,"ax",@progbits
	.globl _start
_start:
	mftb 4
	mr 3, 1
	li 0, 0
	stwu 0, -16(1)
	bl program_main
	li 0, 1			# exit
	sc
	b .
