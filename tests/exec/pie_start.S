/* The start of /bin/pie: the initial stack pointer to pie_main. */
	.text
	.globl	_start
_start:
	mr	3, 1
	b	pie_main
