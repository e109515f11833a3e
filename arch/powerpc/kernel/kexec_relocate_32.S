/*
 * The kexec relocation stub: copied into the control page and called
 * there with the entry-list head (r3), the control page's physical
 * address (r4) and the new image's entry point (r5). Position independent:
 * it only refers to itself through the control page's address.
 *
 * It turns translation off, walks the entry list copying every source
 * page to its destination (writing back the data cache and invalidating
 * the instruction cache of each word), and branches to the entry point
 * with r3 = 0 (this machine's only processor) and r4 = the entry point.
 */
#include <asm/ppc_asm.h>

#define KEXEC_STUB_BYTES 200

	.text
	.balign	4
	.globl	kexec_relocate_stub
kexec_relocate_stub:
	mr	r6, r3			/* the head word */
	mr	r7, r4			/* the control page */
	mr	r8, r5			/* the entry point */
	addi	r9, r7, (1f - kexec_relocate_stub)
	li	r10, 0x1002		/* recoverable interrupt, machine check */
	mtspr	26, r9
	mtspr	27, r10
	rfi
1:	addi	r1, r7, 4088
	li	r0, 0
	stw	r0, 0(r1)
	li	r10, 0			/* the destination */
	mr	r11, r6
	li	r12, 0			/* the next list word */
	b	3f
2:	lwz	r11, 0(r12)
	addi	r12, r12, 4
3:	cmpwi	r11, 0
	beq	7f
	andi.	r0, r11, 1		/* destination */
	beq	4f
	rlwinm	r10, r11, 0, 0, 19
	b	2b
4:	andi.	r0, r11, 2		/* indirection */
	beq	5f
	rlwinm	r12, r11, 0, 0, 19
	b	2b
5:	andi.	r0, r11, 4		/* done */
	bne	7f
	andi.	r0, r11, 8		/* source */
	beq	2b
	rlwinm	r9, r11, 0, 0, 19
	li	r0, 1024
	mtctr	r0
6:	lwz	r0, 0(r9)
	stw	r0, 0(r10)
	dcbst	0, r10
	sync
	icbi	0, r10
	addi	r9, r9, 4
	addi	r10, r10, 4
	bdnz	6b
	b	2b
7:	sync
	isync
	li	r3, 0
	mr	r4, r8
	mtctr	r8
	bctrl
8:	b	8b
kexec_relocate_stub_code_end:
	.if (kexec_relocate_stub_code_end - kexec_relocate_stub) > KEXEC_STUB_BYTES
	.error "the relocation stub outgrew its 200 bytes"
	.endif
	.space	KEXEC_STUB_BYTES - (kexec_relocate_stub_code_end - kexec_relocate_stub)
	.globl	kexec_relocate_stub_end
kexec_relocate_stub_end:
