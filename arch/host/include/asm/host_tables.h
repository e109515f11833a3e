/* The host tests name the tables that stand for the kernel image's own. */
#pragma once

#include <norva/bug.h>
#include <norva/extable.h>

extern "C" {
/* The test executable's check-site table stands for the image's. */
void bug_table_kernel_set(bug_entry *start, bug_entry *stop);
/* A table stands for the image's exception table, with its needs-sorting flag. */
void extable_kernel_set(exception_table_entry *start, exception_table_entry *stop,
			bool needs_sorting);
/* Address ranges stand for the image's core text and start-up text (ends exclusive). */
void kernel_text_set(unsigned long core_start, unsigned long core_end, unsigned long init_start,
		     unsigned long init_end);
/* A buffer stands for the image's note section. */
void kernel_notes_set(const void *start, size_t size);
/* A sorted table stands for the image's exported-symbol table. */
struct ksymtab_entry;
void kernel_exports_set(const ksymtab_entry *start, const ksymtab_entry *stop);
/* Tables stand for the image's jump-label table and static-call sites. */
struct jump_label_entry;
struct static_call_site;
void kernel_jump_table_set(jump_label_entry *start, jump_label_entry *stop);
void kernel_static_call_sites_set(static_call_site *start, static_call_site *stop);
}
