/*
 * bootwrap: one loadable segment (read, write, execute), linked and entered
 * at 0x00800000. The build renames the two quoted output sections to their
 * plain names after the link.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0x00800000;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
		_etext = .;
	} :image
	.data : {
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.sdata .sdata.*)
		_dynamic_start = .;
		*(.dynamic)
	} :image
	.got : {
		__got_start = .;
		LONG(0)		/* no dynamic section: nothing to relocate */
		*(.got .got2)
	} :image
	__builtin_cmdline : {
		KEEP(*(__builtin_cmdline))
	} :image
	.eh_frame : { KEEP(*(.eh_frame)) } :image
	. = ALIGN(8);
	".kernel:dtb" : {
		_dtb_start = .;
		KEEP(*(".kernel:dtb"))
		_dtb_end = .;
	} :image
	. = ALIGN(8);
	".kernel:kimage.strip" : {
		_kimage_start = .;
		KEEP(*(".kernel:kimage.strip"))
		_kimage_end = .;
	} :image
	.bss (NOLOAD) : {
		. = ALIGN(8);
		__bss_start = .;
		*(.sbss .sbss.*)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
	} :image
	_end = .;

	/* The attached blobs are empty in this image. */
	_initrd_start = __bss_start;
	_initrd_end = __bss_start;
	_esm_blob_start = __bss_start;
	_esm_blob_end = __bss_start;

	/DISCARD/ : { *(.comment) *(.note*) }
}
