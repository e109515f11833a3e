/*
 * Layout of /bin/pie: position independent, one loaded segment at 0 that
 * the link aligns to 64 KiB, and a stack header. Nothing in it needs a
 * relocation, so the dynamic sections only come along.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	image PT_LOAD FILEHDR PHDRS FLAGS(7);
	stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
	. = SIZEOF_HEADERS;
	.text : { *(.text .text.*) } :image
	.dynamic : { *(.dynamic) } :image
	.dynsym : { *(.dynsym) } :image
	.dynstr : { *(.dynstr) } :image
	.hash : { *(.hash .gnu.hash) } :image
	/DISCARD/ : { *(.comment) *(.eh_frame*) *(.note*) }
}
