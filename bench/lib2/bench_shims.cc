/* What the kernel sources of the benchmark call outside themselves, over the host heap. */
#include <norva/slab.h>
#include <norva/vmalloc.h>

extern "C" void *malloc(size_t size);
extern "C" void free(void *p);

extern "C" {
void *__kmalloc_noprof(size_t size, gfp_mask gfp)
{
	return malloc(size);
}

void kfree(const void *p)
{
	free(const_cast<void *>(p));
}

void *vmalloc_noprof(unsigned long size)
{
	return malloc(size);
}

void vfree(const void *p)
{
	free(const_cast<void *>(p));
}
}
