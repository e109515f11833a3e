/* Debug reports of physical memory. */
#pragma once

extern "C" {
/* Prints what kind of memory an address lies in (slab object, page, ...). */
void mm_dump_object(const void *addr);
}
