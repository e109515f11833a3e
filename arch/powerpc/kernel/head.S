/*
 * Kernel entry. For now the image only proves its layout: the first byte of
 * the first loadable segment is this code, at physical 0 and linked at
 * 0xc0000000. It stops here until the early-mapping code exists.
 */
	.section .head.text, "ax"
	.globl	_stext
_stext:
	b	.
