/* Bare-metal board test programs: one segment linked and loaded at physical
 * 0 and run untranslated, so the exception vectors at 0x100-0xf00 are the
 * program's own; code from 0x3000. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0;
	.vectors : { KEEP(*(.vectors)) } :image
	. = 0x3000;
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
	. += 0x4000;
	_resume_stack_top = .;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
