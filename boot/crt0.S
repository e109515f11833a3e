/*
 * Wrapper entry. For now the image only proves its layout: it is entered at
 * 0x00800000 and stops here until the entry and mapping code exists.
 */
	.section .text.entry, "ax"
	.globl	_start
_start:
	b	.
