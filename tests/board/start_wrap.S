/*
 * Entry of a board test loaded in place of the boot wrapper: keeps what the
 * loader handed over (r3-r5, the MSR, the address it was entered at), leaves
 * translation as the wrapper does, and runs the test untranslated.
 */
#include "start_common.inc"

	.section .text.start, "ax"
	.globl	_start
_start:
	mr	14, 3
	mr	15, 4
	mr	16, 5
	mfmsr	17
	bl	1f
1:	mflr	18
	subi	18, 18, 20		/* the address _start was entered at */
	lis	3, 2f@ha
	addi	3, 3, 2f@l		/* linked here, so also the physical address */
	mfmsr	4
	rlwinm	4, 4, 0, 28, 25		/* IR and DR off */
	mtspr	26, 3
	mtspr	27, 4
	rfi
2:	STACK_AND_BSS _stack_top
	lis	3, entry_regs@ha
	addi	3, 3, entry_regs@l
	stw	14, 0(3)
	stw	15, 4(3)
	stw	16, 8(3)
	stw	17, 12(3)
	stw	18, 16(3)
	bl	board_start
	b	.
