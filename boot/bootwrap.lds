/* bootwrap: one loadable segment, linked and entered at 0x00800000. */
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
	.text : {
		_start_image = .;
		KEEP(*(.text.entry))
		*(.text .text.*)
		_etext = .;
	} :image
	.data : { *(.rodata .rodata.*) *(.data .data.*) *(.sdata .sdata.*) } :image
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
		. = ALIGN(4);
	} :image
	_end = .;
	/DISCARD/ : { *(.comment) *(.note*) }
}
