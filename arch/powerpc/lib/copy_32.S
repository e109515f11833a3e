/*
 * Copies between user and kernel memory and the clear of user memory,
 * with exception-table fix-ups: a fault ends the routine with the count
 * of bytes not done instead of being serviced as a kernel error.
 *
 * Register use: r3 destination, r4 source (the clear: r3 address, r4
 * count), r5 the bytes still to copy. The pointers move on only after a
 * whole unit (byte, word or 32-byte line) is done (in the loop over lines
 * the source runs a line behind until the line's first load moves it on),
 * and so does the count,
 * except in the loops over lines and over the last words: there it stays
 * the count at the loop's start, the counter register holding the units
 * left, and the loop's fix-up works out the bytes from the unit that
 * faulted. At a fault r3, r4 and r5 then describe the unit that faulted.
 * The fix-up redoes the rest one byte at a time up to the faulting byte,
 * which makes the result exact whichever access faulted, and leaves every
 * readable byte copied.
 *
 * The kernel-to-kernel copy of the fault-safe routines moves two words at
 * a time, then a word, a half-word and a last byte; any fault ends it
 * with -EFAULT.
 */
#include <asm/ppc_asm.h>
#include <norva/errno.h>

/* An entry of the exception table: the instruction at 1 continues at fixup. */
#define FIXUP(fixup)                    \
	.pushsection __ex_table, "a";   \
	.balign 4;                      \
	.long 1b - .;                   \
	.long fixup - .;                \
	.popsection

	.text
/* r3 = bytes not copied (0 on success). */
_GLOBAL(ppc_copy_tofrom_user)
	cmplwi	r5, 0
	beq	.Lcopy_done
	/* k: the bytes up to the destination's next line boundary. */
	neg	r6, r3
	andi.	r6, r6, 31
	beq	.Llines
	cmplw	r5, r6
	blt	.Ltail
	andi.	r0, r6, 3
	beq	.Lhead_words
	mtctr	r0
.Lhead_bytes:
1:	lbz	r0, 0(r4)
	FIXUP(.Lcopy_exit)
1:	stb	r0, 0(r3)
	FIXUP(.Lcopy_exit)
	addi	r4, r4, 1
	addi	r3, r3, 1
	addi	r5, r5, -1
	bdnz	.Lhead_bytes
.Lhead_words:
	srwi.	r0, r6, 2
	beq	.Llines
	mtctr	r0
.Lhead_word:
1:	lwz	r0, 0(r4)
	FIXUP(.Lcopy_retry)
1:	stw	r0, 0(r3)
	FIXUP(.Lcopy_retry)
	addi	r4, r4, 4
	addi	r3, r3, 4
	addi	r5, r5, -4
	bdnz	.Lhead_word
.Llines:
	srwi.	r0, r5, 5
	beq	.Ltail
	mtctr	r0
	/* The source runs a line behind: the first load of a line moves it on. */
	addi	r4, r4, -32
.Lline:
	/*
	 * The whole source line is loaded before the destination line is
	 * zeroed in the cache (never read from memory): a faulting load then
	 * leaves every destination byte of the line as it was.
	 */
1:	lwzu	r6, 32(r4)
	FIXUP(.Lline_first_fault)
1:	lwz	r7, 4(r4)
	FIXUP(.Lline_fault)
1:	lwz	r8, 8(r4)
	FIXUP(.Lline_fault)
1:	lwz	r9, 12(r4)
	FIXUP(.Lline_fault)
1:	lwz	r10, 16(r4)
	FIXUP(.Lline_fault)
1:	lwz	r11, 20(r4)
	FIXUP(.Lline_fault)
1:	lwz	r12, 24(r4)
	FIXUP(.Lline_fault)
1:	lwz	r0, 28(r4)
	FIXUP(.Lline_fault)
1:	dcbz	0, r3
	FIXUP(.Lline_fault)
1:	stw	r6, 0(r3)
	FIXUP(.Lline_fault)
1:	stw	r7, 4(r3)
	FIXUP(.Lline_fault)
1:	stw	r8, 8(r3)
	FIXUP(.Lline_fault)
1:	stw	r9, 12(r3)
	FIXUP(.Lline_fault)
1:	stw	r10, 16(r3)
	FIXUP(.Lline_fault)
1:	stw	r11, 20(r3)
	FIXUP(.Lline_fault)
1:	stw	r12, 24(r3)
	FIXUP(.Lline_fault)
1:	stw	r0, 28(r3)
	FIXUP(.Lline_fault)
	addi	r3, r3, 32
	bdnz	.Lline
	addi	r4, r4, 32
	clrlwi	r5, r5, 27	/* the bytes after the lines */
.Ltail:
	/* Words while the destination is word aligned, then bytes. */
	andi.	r0, r3, 3
	bne	.Ltail_bytes
	srwi.	r0, r5, 2
	beq	.Ltail_bytes
	mtctr	r0
.Ltail_word:
1:	lwz	r0, 0(r4)
	FIXUP(.Ltail_word_fault)
1:	stw	r0, 0(r3)
	FIXUP(.Ltail_word_fault)
	addi	r4, r4, 4
	addi	r3, r3, 4
	bdnz	.Ltail_word
	clrlwi.	r5, r5, 30	/* the bytes after the words */
	beq	.Lcopy_done
	b	.Lcopy_bytes
.Ltail_bytes:
.Lcopy_retry:
	/* From the unit that faulted on, one byte at a time. */
	cmplwi	r5, 0
	beq	.Lcopy_done
.Lcopy_bytes:
	mtctr	r5
.Lcopy_byte:
1:	lbz	r0, 0(r4)
	FIXUP(.Lcopy_exit)
1:	stb	r0, 0(r3)
	FIXUP(.Lcopy_exit)
	addi	r4, r4, 1
	addi	r3, r3, 1
	addi	r5, r5, -1
	bdnz	.Lcopy_byte
.Lcopy_done:
	li	r3, 0
	blr
.Lcopy_exit:
	mr	r3, r5
	blr
/*
 * A fault in the loop over lines: the lines left (the counter) and the
 * bytes after them. The first load of a line faulted before it moved the
 * source on to the line.
 */
.Lline_first_fault:
	addi	r4, r4, 32
.Lline_fault:
	mfctr	r0
	clrlwi	r5, r5, 27
	slwi	r0, r0, 5
	add	r5, r5, r0
	b	.Lcopy_retry
/* A fault in the loop over the last words: the words left and the bytes after them. */
.Ltail_word_fault:
	mfctr	r0
	clrlwi	r5, r5, 30
	slwi	r0, r0, 2
	add	r5, r5, r0
	b	.Lcopy_retry

/* r3 = bytes not cleared (0 on success). */
_GLOBAL(__arch_clear_user)
	li	r0, 0
	cmplwi	r4, 4
	blt	.Lclear_bytes
	/* Bytes to the word boundary, words to the line boundary. */
.Lclear_head:
	andi.	r5, r3, 3
	beq	.Lclear_head_words
1:	stb	r0, 0(r3)
	FIXUP(.Lclear_exit)
	addi	r3, r3, 1
	addi	r4, r4, -1
	b	.Lclear_head
.Lclear_head_words:
	andi.	r5, r3, 31
	beq	.Lclear_lines
	cmplwi	r4, 4
	blt	.Lclear_bytes
1:	stw	r0, 0(r3)
	FIXUP(.Lclear_retry)
	addi	r3, r3, 4
	addi	r4, r4, -4
	b	.Lclear_head_words
.Lclear_lines:
	srwi.	r5, r4, 5
	beq	.Lclear_words
	mtctr	r5
.Lclear_line:
1:	dcbz	0, r3
	FIXUP(.Lclear_retry)
	addi	r3, r3, 32
	addi	r4, r4, -32
	bdnz	.Lclear_line
.Lclear_words:
	srwi.	r5, r4, 2
	beq	.Lclear_bytes
	mtctr	r5
.Lclear_word:
1:	stw	r0, 0(r3)
	FIXUP(.Lclear_retry)
	addi	r3, r3, 4
	addi	r4, r4, -4
	bdnz	.Lclear_word
.Lclear_retry:
.Lclear_bytes:
	cmplwi	r4, 0
	beq	.Lclear_done
	mtctr	r4
.Lclear_byte:
1:	stb	r0, 0(r3)
	FIXUP(.Lclear_exit)
	addi	r3, r3, 1
	addi	r4, r4, -1
	bdnz	.Lclear_byte
.Lclear_done:
	li	r3, 0
	blr
.Lclear_exit:
	mr	r3, r4
	blr

/* r3 = 0, or -EFAULT when a load or a store faulted. */
_GLOBAL(ppc_copy_kernel_words)
	srwi.	r0, r5, 3
	beq	.Lkw_word
	mtctr	r0
.Lkw_pair:
1:	lwz	r6, 0(r4)
	FIXUP(.Lkw_fault)
1:	lwz	r7, 4(r4)
	FIXUP(.Lkw_fault)
1:	stw	r6, 0(r3)
	FIXUP(.Lkw_fault)
1:	stw	r7, 4(r3)
	FIXUP(.Lkw_fault)
	addi	r4, r4, 8
	addi	r3, r3, 8
	bdnz	.Lkw_pair
.Lkw_word:
	andi.	r5, r5, 7
	cmplwi	r5, 4
	blt	.Lkw_half
1:	lwz	r6, 0(r4)
	FIXUP(.Lkw_fault)
1:	stw	r6, 0(r3)
	FIXUP(.Lkw_fault)
	addi	r4, r4, 4
	addi	r3, r3, 4
	addi	r5, r5, -4
.Lkw_half:
	cmplwi	r5, 2
	blt	.Lkw_byte
1:	lhz	r6, 0(r4)
	FIXUP(.Lkw_fault)
1:	sth	r6, 0(r3)
	FIXUP(.Lkw_fault)
	addi	r4, r4, 2
	addi	r3, r3, 2
	addi	r5, r5, -2
.Lkw_byte:
	cmplwi	r5, 0
	beq	.Lkw_done
1:	lbz	r6, 0(r4)
	FIXUP(.Lkw_fault)
1:	stb	r6, 0(r3)
	FIXUP(.Lkw_fault)
.Lkw_done:
	li	r3, 0
	blr
.Lkw_fault:
	li	r3, -EFAULT
	blr
