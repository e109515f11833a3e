/*
 * Bounds of the kernel image's sections and tables, defined by the linker
 * script.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct feature_fixup_entry;
struct jump_label_entry;
struct machine_desc;

/* Weak: the host tests have no image, and every table is empty there. */
extern "C" {
extern __weak char _stext[], _etext[];
extern __weak char __start_rodata[], __end_rodata[];
extern __weak char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern __weak char _sdata[], _edata[];
extern __weak char __bss_start[], __bss_stop[], _end[];

extern __weak feature_fixup_entry __ftr_fixup_start[], __ftr_fixup_end[];
extern __weak feature_fixup_entry __mmu_ftr_fixup_start[], __mmu_ftr_fixup_end[];
extern __weak s32 __lwsync_fixup_start[], __lwsync_fixup_end[];
extern __weak jump_label_entry __jump_table_start[], __jump_table_end[];
extern __weak machine_desc __machine_desc_start[], __machine_desc_end[];
}

/* Whether an address lies in the kernel's text (not its start-up code). */
static inline bool ppc_is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_stext && addr < (unsigned long)_etext;
}
