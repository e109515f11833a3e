/* A board test program in place of the boot wrapper: one segment linked and
 * loaded at 0x00800000, no exception vectors of its own. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0x00800000;
	.text : { KEEP(*(.text.start)) *(.text .text.*) } :image
	.rodata : { *(.rodata .rodata.*) } :image
	.data : { *(.data .data.*) *(.sdata .sdata.*) } :image
	.bss : {
		__bss_start = .;
		*(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		__bss_end = .;
	} :image
	. = ALIGN(16);
	. += 0x8000;
	_stack_top = .;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
