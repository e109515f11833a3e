/*
 * Sections of the execution tests' user programs, shared by user.lds and
 * user_exec_stack.lds: the file and program headers lead the one
 * read-write-execute segment at 0x10000000, so that the program-header
 * address the kernel reports lies in loaded memory.
 */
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
