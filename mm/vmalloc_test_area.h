/*
 * A user area for the virtual-area allocator's host test, made apart from
 * it: the test includes the host's mapping header, whose macros share the
 * names of the area header's constants.
 */
#pragma once

struct vm_area_struct;

/* An area of pages at start (one at a time: each call reuses it). */
vm_area_struct *vmalloc_test_user_area(unsigned long start, unsigned pages);
/* Whether the area is marked not to grow and not to be dumped. */
bool vmalloc_test_area_fixed(const vm_area_struct *area);
