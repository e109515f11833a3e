/*
 * The kernel's own check-site and exception tables in the host tests: there
 * is no kernel image, so a test names tables of its executable (or its own
 * arrays) with the setters of asm/host_tables.h; any non-null address may
 * be a check site.
 */
#pragma once

#include <norva/bug.h>
#include <norva/extable.h>

extern "C" {
extern bug_entry *host_bug_table_start, *host_bug_table_stop;
extern exception_table_entry *host_extable_start, *host_extable_stop;
extern bool host_extable_unsorted;
extern unsigned long host_text_bounds[4];
extern const char *host_notes_bounds[2];
extern const struct ksymtab_entry *host_exports_bounds[2];
extern struct jump_label_entry *host_jump_table_bounds[2];
extern struct static_call_site *host_static_call_sites_bounds[2];
}

static inline void arch_bug_table_bounds(bug_entry **start, bug_entry **stop)
{
	*start = host_bug_table_start;
	*stop = host_bug_table_stop;
}

static inline bool arch_bug_address_valid(unsigned long addr)
{
	return addr != 0;
}

static inline void arch_extable_bounds(exception_table_entry **start, exception_table_entry **stop)
{
	*start = host_extable_start;
	*stop = host_extable_stop;
}

static inline bool arch_extable_needs_sorting(void)
{
	return host_extable_unsorted;
}

/* No kernel image: the host tests' code is not the console's, and no dump reads it. */
static inline bool arch_kernel_image_contains(unsigned long)
{
	return false;
}

/* The core text and start-up text ranges a test named (ends exclusive). */
static inline void arch_kernel_text_bounds(unsigned long *core_start, unsigned long *core_end,
					   unsigned long *init_start, unsigned long *init_end)
{
	*core_start = host_text_bounds[0];
	*core_end = host_text_bounds[1];
	*init_start = host_text_bounds[2];
	*init_end = host_text_bounds[3];
}

/* The notes a test named (none by default). */
static inline void arch_kernel_notes_bounds(const char **start, const char **stop)
{
	*start = host_notes_bounds[0];
	*stop = host_notes_bounds[1];
}

/* The exported-symbol table a test named (none by default). */
static inline void arch_kernel_exports_bounds(const ksymtab_entry **start,
					      const ksymtab_entry **stop)
{
	*start = host_exports_bounds[0];
	*stop = host_exports_bounds[1];
}

/* The jump-label table a test named (none by default). */
static inline void arch_jump_table_bounds(jump_label_entry **start, jump_label_entry **stop)
{
	*start = host_jump_table_bounds[0];
	*stop = host_jump_table_bounds[1];
}

/* The static-call sites a test named (none by default). */
static inline void arch_static_call_sites_bounds(static_call_site **start, static_call_site **stop)
{
	*start = host_static_call_sites_bounds[0];
	*stop = host_static_call_sites_bounds[1];
}

/* No read-only-after-init data in the host tests either. */
static inline void arch_ro_after_init_bounds(unsigned long *start, unsigned long *end)
{
	*start = 0;
	*end = 0;
}
