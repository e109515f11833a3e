/*
 * Layout of the execution tests' user programs: the file and program
 * headers lead the one read-write-execute segment at 0x10000000, so that
 * the program-header address the kernel reports lies in loaded memory.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	image PT_LOAD FILEHDR PHDRS FLAGS(7);
}
SECTIONS
{
	. = 0x10000000 + SIZEOF_HEADERS;
	.text : { *(.text.start) *(.text .text.*) } :image
	.rodata : { *(.rodata .rodata.*) } :image
	.data : { *(.data .data.*) *(.sdata .sdata.*) } :image
	.bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
	_end = .;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
