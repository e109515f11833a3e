/*
 * The vDSO image: one loadable segment from the ELF header on, linked at 0
 * and laid out in the file as in memory, so that the kernel maps the file's
 * pages as they are. The signal trampolines open the text at 0x424.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

PHDRS
{
	image PT_LOAD FILEHDR PHDRS FLAGS(5);
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = SIZEOF_HEADERS;
	.note : { *(.note.norva) } :image :note
	.gnu.version_d : { *(.gnu.version_d) } :image
	.gnu.version : { *(.gnu.version) }
	.hash : { *(.hash) }

	. = 0x424;
	.text : {
		KEEP(*(.text.sigtramp))
		*(.text .text.*)
		*(.ftr_alt)
	}
	__ftr_fixup : { *(__ftr_fixup) }
	__mmu_ftr_fixup : { *(__mmu_ftr_fixup) }
	.rodata : { *(.rodata .rodata.*) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.dynamic : { *(.dynamic) } :image :dynamic
	.got : { *(.got) *(.got.plt) *(.plt) } :image

	/DISCARD/ : {
		*(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
	}
}
