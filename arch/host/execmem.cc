/*
 * Executable memory of the hosted layer: page-aligned blocks of the host
 * heap (its own file, so that a test linking the real allocator does not
 * pull it in).
 */
#include <cstdlib>

#include <norva/execmem.h>

extern "C" {
void *execmem_get(execmem_kind, unsigned long size)
{
	if (!size)
		return nullptr;
	return aligned_alloc(4096, (size + 4095) & ~4095ul);
}

void execmem_release(void *addr)
{
	free(addr);
}

bool execmem_rox_kind(execmem_kind)
{
	return false;
}
}
