/*
 * Where the kernel's own check-site and exception tables lie: the image's
 * "__bug_table" and "__ex_table" sections, bounded by the linker script
 * (weak: an image without entries has no such section, and the table is
 * empty). The exception table is sorted when the image is built. The host
 * tests have a header of the same name that names tables of their own.
 */
#pragma once

#include <asm/pgtable.h>
#include <asm/sections.h>
#include <norva/bug.h>
#include <norva/extable.h>

extern "C" __weak bug_entry __start___bug_table[], __stop___bug_table[];
extern "C" __weak exception_table_entry __start___ex_table[], __stop___ex_table[];
extern "C" const char __start_notes[], __stop_notes[];
struct ksymtab_entry;
struct static_call_site;
extern "C" __weak static_call_site __start_static_call_sites[], __stop_static_call_sites[];
extern "C" __weak const ksymtab_entry __start_kernel_exports[], __stop_kernel_exports[];

static inline void arch_bug_table_bounds(bug_entry **start, bug_entry **stop)
{
	*start = __start___bug_table;
	*stop = __stop___bug_table;
}

/* Where a trap may be a check site: kernel text, above the user limit. */
static inline bool arch_bug_address_valid(unsigned long addr)
{
	return addr >= TASK_SIZE;
}

static inline void arch_extable_bounds(exception_table_entry **start, exception_table_entry **stop)
{
	*start = __start___ex_table;
	*stop = __stop___ex_table;
}

static inline bool arch_extable_needs_sorting(void)
{
	return false;
}

/* Whether a word lies in the kernel image, so that a dump may read it. */
static inline bool arch_kernel_image_contains(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(_stext) &&
	       addr < reinterpret_cast<unsigned long>(_end);
}

/* The image's core text and start-up text ranges (ends exclusive). */
static inline void arch_kernel_text_bounds(unsigned long *core_start, unsigned long *core_end,
					   unsigned long *init_start, unsigned long *init_end)
{
	*core_start = reinterpret_cast<unsigned long>(_stext);
	*core_end = reinterpret_cast<unsigned long>(_etext);
	*init_start = reinterpret_cast<unsigned long>(_sinittext);
	*init_end = reinterpret_cast<unsigned long>(_einittext);
}

/* The image's note section. */
static inline void arch_kernel_notes_bounds(const char **start, const char **stop)
{
	*start = __start_notes;
	*stop = __stop_notes;
}

/* The image's exported-symbol table, sorted by name. */
static inline void arch_kernel_exports_bounds(const ksymtab_entry **start,
					      const ksymtab_entry **stop)
{
	*start = __start_kernel_exports;
	*stop = __stop_kernel_exports;
}

/* The image's jump-label table (weak bounds: empty without sites). */
static inline void arch_jump_table_bounds(jump_label_entry **start, jump_label_entry **stop)
{
	*start = __jump_table_start;
	*stop = __jump_table_end;
}

/* The image's static-call sites. */
static inline void arch_static_call_sites_bounds(static_call_site **start, static_call_site **stop)
{
	*start = __start_static_call_sites;
	*stop = __stop_static_call_sites;
}

/* Read-only-after-init data: this image has none (the kernel never marks it). */
static inline void arch_ro_after_init_bounds(unsigned long *start, unsigned long *end)
{
	*start = 0;
	*end = 0;
}
