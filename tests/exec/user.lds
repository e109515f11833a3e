/*
 * Layout of the execution tests' user programs: one loaded segment and a
 * stack header that asks for a stack without execute permission.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc)
ENTRY(_start)
PHDRS
{
	image PT_LOAD FILEHDR PHDRS FLAGS(7);
	stack PT_GNU_STACK FLAGS(6);
}
INCLUDE user_sections.lds
