# The start file of user programs. The kernel enters _start with r1 at the
# argument count, above which lie the argument, environment and auxiliary
# vectors; start_program reads them and calls main.
	.section .text.start,"ax",@progbits
	.globl _start
	.type _start, @function
_start:
	mr 3, 1
	clrrwi 1, 1, 4		# the ABI's 16-byte stack alignment
	li 0, 0
	stwu 0, -16(1)		# a frame whose back chain ends the chain
	mtlr 0
	bl start_program
	b .
	.size _start, . - _start
