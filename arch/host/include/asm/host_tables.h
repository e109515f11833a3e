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
}
