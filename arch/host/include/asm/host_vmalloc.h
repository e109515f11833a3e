/* Virtually contiguous allocations of the hosted layer: counts and failure injection. */
#pragma once

#include <norva/vmalloc.h>

/* Blocks from vmalloc_noprof still allocated. */
extern "C" size_t host_vmalloc_in_use(void);
/* The next `count` vmalloc_noprof calls fail, after `skip` that succeed. */
extern "C" void host_vmalloc_fail_after(size_t skip, size_t count);
