/*
 * The probe kernel: linked like kimage, at 0xc0000000 with its first (and
 * only) loadable segment at physical 0; its first byte is the entry code.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_stext)

KERNEL_BASE = 0xc0000000;

PHDRS
{
	text PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = KERNEL_BASE;
	.text : AT(ADDR(.text) - KERNEL_BASE) {
		KEEP(*(.head.text))
		*(.text .text.*)
		_etext = .;
	} :text
	.rodata : AT(ADDR(.rodata) - KERNEL_BASE) {
		*(.rodata .rodata.*)
	} :text
	.data : AT(ADDR(.data) - KERNEL_BASE) {
		*(.data .data.*)
		*(.sdata .sdata.*)
		/* the last initialised bytes: checked to see the whole segment arrived */
		KEEP(*(.probe_tail))
		_edata = .;
	} :text
	.bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_BASE) {
		. = ALIGN(16);
		__bss_start = .;
		*(.sbss .sbss.*)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
		__bss_stop = .;
	} :text
	_end = .;

	/DISCARD/ : {
		*(.comment) *(.note*) *(.eh_frame) *(.eh_frame_hdr)
	}
}
