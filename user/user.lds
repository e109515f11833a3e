/*
 * Layout of the user programs: static executables at 0x10000000, code and
 * read-only data in one read-and-execute segment, data and zeroed data in
 * a read-write segment starting on the next page.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
	. = 0x10000000 + SIZEOF_HEADERS;
	.text : { *(.text.start) *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	. = ALIGN(4096);
	.data : { *(.data .data.*) *(.sdata .sdata.*) } :data
	.bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
	_end = .;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
