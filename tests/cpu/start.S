# Start file of the processor reference programs: a stack of our own (the
# two runners place theirs differently), main(argc, argv), then exit with
# its result. System calls as under Linux: sc with the number in r0,
# arguments in r3-r5, errors flagged by CR0[SO].
	.section .text.start,"ax",@progbits
	.globl _start
_start:
	lwz 3, 0(1)		# argc
	addi 4, 1, 4		# argv
	lis 1, stack_top@ha
	addi 1, 1, stack_top@l
	li 0, 0
	stwu 0, -16(1)
	bl main
	b sys_exit

	.text
	.globl sys_write
sys_write:
	li 0, 4
	sc
	bnslr
	neg 3, 3
	blr

	.globl sys_exit
sys_exit:
	li 0, 1
	sc
	b .

	.section .bss,"aw",@nobits
	.p2align 4
	.space 65536
stack_top:
