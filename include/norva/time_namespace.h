/*
 * Time namespaces, as the clocks and the vDSO see them: a process in a
 * namespace other than the initial one reads the clocks through a page of
 * its own that holds its offsets.
 */
#pragma once

struct page;
struct vm_area_struct;

extern "C" {
/*
 * The time-namespace page of the current process for its "[vvar]" area, or
 * NULL in the initial namespace. The area must be the current process's.
 */
page *timens_vvar_page(vm_area_struct *area);
}
