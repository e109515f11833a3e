/* The relocation test: one segment at 0x00800000, like the wrapper. */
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
	.text : { KEEP(*(.text.entry)) *(.text .text.*) } :image
	.data : { *(.rodata .rodata.*) *(.data .data.*) *(.sdata .sdata.*) } :image
	.bss (NOLOAD) : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }
}
