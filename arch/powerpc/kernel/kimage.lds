/*
 * kimage: linked at 0xc0000000 (the linear map), loaded at physical 0. The
 * first loadable segment starts with the entry code. Layout: text, read-only
 * data, the start-up (init) area, data, zero-initialised data.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(head_entry)

KERNEL_BASE = 0xc0000000;

PHDRS
{
	text PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = KERNEL_BASE;
	_stext = .;
	.text : AT(ADDR(.text) - KERNEL_BASE) {
		KEEP(*(.head.text))
		*(.text .text.*)
		/* The scheduler's own functions, for sched_in_sched_text. */
		_sschedtext = .;
		*(.scheduler.text)
		_eschedtext = .;
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - KERNEL_BASE) {
		__start_rodata = .;
		/* The build configuration, its markers kept for tools that scan the image. */
		KEEP(*(.rodata.kernel_config))
		*(.rodata .rodata.*)
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/* The exported-symbol table, sorted by name (one section per entry). */
		. = ALIGN(4);
		__start_kernel_exports = .;
		KEEP(*(SORT_BY_NAME(.kernel_exports.*)))
		__stop_kernel_exports = .;
		KEEP(*(.kernel_export_names))
		__end_rodata = .;
	} :text

	/* The image's notes: the linker's build ID, then the release note. */
	. = ALIGN(4);
	.notes : AT(ADDR(.notes) - KERNEL_BASE) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		KEEP(*(.note.norva))
		__stop_notes = .;
	} :text

	/* Start-up-only code and data, given back once start-up is over. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - KERNEL_BASE) {
		_sinittext = .;
		*(.init.text .init.text.*)
		*(.ftr_alt)
		_einittext = .;
	} :text
	/*
	 * The early hashed page table: 64 KB, aligned to its size. It sits
	 * between the start-up code and data, where its alignment wastes the
	 * least of the image.
	 */
	. = ALIGN(0x10000);
	.init.early_hash : AT(ADDR(.init.early_hash) - KERNEL_BASE) {
		*(.init.data.early_hash)
	} :text
	ASSERT(ADDR(.init.early_hash) % 0x10000 == 0, "the early hash table is not 64 KB-aligned")
	.init.data : AT(ADDR(.init.data) - KERNEL_BASE) {
		*(.init.rodata .init.rodata.*)
		*(.init.data)
		. = ALIGN(4);
		__ftr_fixup_start = .;
		KEEP(*(__ftr_fixup))
		__ftr_fixup_end = .;
		__mmu_ftr_fixup_start = .;
		KEEP(*(__mmu_ftr_fixup))
		__mmu_ftr_fixup_end = .;
		__lwsync_fixup_start = .;
		KEEP(*(__lwsync_fixup))
		__lwsync_fixup_end = .;
		__machine_desc_start = .;
		KEEP(*(.machine.desc))
		__machine_desc_end = .;
		__initcall_early_start = .;
		KEEP(*(.initcall_early))
		__initcall_early_end = .;
		__initcall_start = .;
		__initcall0_start = .;
		KEEP(*(.initcall_0))
		__initcall1_start = .;
		KEEP(*(.initcall_1))
		__initcall2_start = .;
		KEEP(*(.initcall_2))
		__initcall3_start = .;
		KEEP(*(.initcall_3))
		__initcall4_start = .;
		KEEP(*(.initcall_4))
		__initcall5_start = .;
		KEEP(*(.initcall_5))
		KEEP(*(.initcall_5_last))
		__initcall6_start = .;
		KEEP(*(.initcall_6))
		__initcall7_start = .;
		KEEP(*(.initcall_7))
		KEEP(*(.initcall_7_last))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.initcall_console))
		__con_initcall_end = .;
	} :text
	. = ALIGN(4096);
	__init_end = .;

	.data : AT(ADDR(.data) - KERNEL_BASE) {
		_sdata = .;
		*(.data .data.*)
		*(.sdata .sdata.*)
		. = ALIGN(4);
		__jump_table_start = .;
		KEEP(*(__jump_table))
		__jump_table_end = .;
		__start_static_call_sites = .;
		KEEP(*(.static_call_sites))
		__stop_static_call_sites = .;
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		_edata = .;
	} :text

	.bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_BASE) {
		__bss_start = .;
		*(.sbss .sbss.*)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	} :text
	_end = .;

	/DISCARD/ : {
		*(.comment) *(.note*) *(.eh_frame) *(.eh_frame_hdr)
	}
}
