/*
 * For host tests: the time-namespace page the current process shows (NULL:
 * the initial namespace) and the kernel-page insertion, which records its
 * last call and returns the result the test chose; a run of pages goes
 * to host_insert_run instead when a test sets it (the real insertion,
 * linked into that test under a name of its own).
 */
#pragma once

struct page;
struct vm_area_struct;

extern "C" {
extern page *host_timens_page;
extern int host_insert_result;
extern unsigned host_insert_calls;
extern vm_area_struct *host_insert_area;
extern unsigned long host_insert_addr;
extern page *host_insert_page;
extern long (*host_insert_run)(vm_area_struct *area, unsigned long addr, page **pages,
			       unsigned long count, int *err);
}
