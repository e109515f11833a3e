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
