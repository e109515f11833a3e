/*
 * Layout of the processor reference programs: one image at 0x10000000 in
 * a single read-write-execute segment (the random-instruction program
 * writes and runs its own code).
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	image PT_LOAD FLAGS(7);
}
SECTIONS
{
	. = 0x10000000;
	.text : { *(.text.start) *(.text .text.*) } :image
	.rodata : { *(.rodata .rodata.*) } :image
	.data : { *(.data .data.*) *(.sdata .sdata.*) } :image
	.bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
	_end = .;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
