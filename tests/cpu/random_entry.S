# run_block(state, code): runs one generated block with r1 = state. The
# block loads every register from the state, runs, stores them back and
# branches to block_return, which restores the caller's registers.
	.text
	.globl run_block
run_block:
	stwu 1,-96(1)
	mflr 0
	stw 0,100(1)
	mfcr 0
	stw 0,16(1)
	stw 2,12(1)
	stmw 13,20(1)
	lis 5,saved_sp@ha
	stw 1,saved_sp@l(5)
	mtctr 4
	mr 1,3
	bctr

	.globl block_return
block_return:
	lis 1,saved_sp@ha
	lwz 1,saved_sp@l(1)
	lwz 0,16(1)
	mtcrf 0xff,0
	lwz 2,12(1)
	lmw 13,20(1)
	lwz 0,100(1)
	mtlr 0
	addi 1,1,96
	blr

	.section .bss,"aw",@nobits
	.p2align 2
saved_sp:
	.space 4
