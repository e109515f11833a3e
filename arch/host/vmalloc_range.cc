/*
 * The vmalloc range of the hosted layer, apart from its allocator so that a
 * test linking the real allocator takes the real range: the host heap has
 * no address range of its own, so the range is empty.
 */
#include <norva/vmalloc.h>

extern "C" {

unsigned long vmalloc_range_start(void)
{
	return 0;
}

unsigned long vmalloc_range_end(void)
{
	return 0;
}

/* Nothing lies in the empty range: a read delivers nothing. */
size_t vmalloc_read_into(iov_iter *, const void *, size_t)
{
	return 0;
}
}
