/*
 * The user layout with the linker's build-id note kept: the note sits at
 * the start of the read-and-execute segment, named by a note segment, and
 * __build_id_note marks it for the program itself.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	note PT_NOTE FLAGS(4);
	stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
	. = 0x10000000 + SIZEOF_HEADERS;
	.note.gnu.build-id : { __build_id_note = .; KEEP(*(.note.gnu.build-id)) } :text :note
	.text : { *(.text.start) *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	. = ALIGN(4096);
	.data : { *(.data .data.*) *(.sdata .sdata.*) } :data
	.bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
	_end = .;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
