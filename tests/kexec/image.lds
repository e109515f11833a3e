/*
 * The kexec test image: linked and run at physical 0x00800000, its code,
 * data and stack in one 16 KB segment.
 */
OUTPUT_FORMAT("elf32-powerpc")
ENTRY(_start)

SECTIONS
{
	. = 0x00800000;
	.text : { KEEP(*(.text.start)) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.* .sdata .sdata.*) }
	.bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
	ASSERT(. <= 0x00803000, "the kexec test image outgrew its segment")
	image_stack_top = 0x00804000;
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }
}
