/*
 * Layout of a user program without a stack header, which therefore gets
 * an executable stack (and the kernel's warning about it).
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	image PT_LOAD FILEHDR PHDRS FLAGS(7);
}
INCLUDE user_sections.lds
