/*
 * The virtual-area lookup of the hosted layer: its mappings are plain
 * host blocks with no area records, so no address has one. In a file of
 * its own so that tests linking the real allocator never pull it.
 */
#include <norva/vmalloc.h>

extern "C" vm_struct *vmalloc_area_find(const void *)
{
	return nullptr;
}
