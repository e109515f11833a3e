/* The kernel tables of the hosted layer (asm/kernel_tables.h, asm/host_tables.h). */
#include <asm/host_tables.h>
#include <asm/kernel_tables.h>

extern "C" {
bug_entry *host_bug_table_start, *host_bug_table_stop;
exception_table_entry *host_extable_start, *host_extable_stop;
bool host_extable_unsorted;
unsigned long host_text_bounds[4];
const char *host_notes_bounds[2];
const ksymtab_entry *host_exports_bounds[2];
jump_label_entry *host_jump_table_bounds[2];
static_call_site *host_static_call_sites_bounds[2];

/*
 * The hosted kernel starts as the console's does after its early set-up:
 * jump labels initialised over the (empty) table. The reference is weak: a
 * test that links no jump-label code has no flag.
 */
__attribute__((weak)) extern bool static_key_initialized;
[[gnu::constructor]] static void host_jump_labels_ready(void)
{
	if (&static_key_initialized)
		static_key_initialized = true;
}

void kernel_jump_table_set(jump_label_entry *start, jump_label_entry *stop)
{
	host_jump_table_bounds[0] = start;
	host_jump_table_bounds[1] = stop;
}

void kernel_static_call_sites_set(static_call_site *start, static_call_site *stop)
{
	host_static_call_sites_bounds[0] = start;
	host_static_call_sites_bounds[1] = stop;
}

void bug_table_kernel_set(bug_entry *start, bug_entry *stop)
{
	host_bug_table_start = start;
	host_bug_table_stop = stop;
}

void extable_kernel_set(exception_table_entry *start, exception_table_entry *stop,
			bool needs_sorting)
{
	host_extable_start = start;
	host_extable_stop = stop;
	host_extable_unsorted = needs_sorting;
}

void kernel_text_set(unsigned long core_start, unsigned long core_end, unsigned long init_start,
		     unsigned long init_end)
{
	host_text_bounds[0] = core_start;
	host_text_bounds[1] = core_end;
	host_text_bounds[2] = init_start;
	host_text_bounds[3] = init_end;
}

void kernel_notes_set(const void *start, size_t size)
{
	host_notes_bounds[0] = static_cast<const char *>(start);
	host_notes_bounds[1] = static_cast<const char *>(start) + size;
}

void kernel_exports_set(const ksymtab_entry *start, const ksymtab_entry *stop)
{
	host_exports_bounds[0] = start;
	host_exports_bounds[1] = stop;
}
}
