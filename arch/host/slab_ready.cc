/*
 * Whether the slab allocator runs: always on the host heap, unless a test
 * pretends it has not come up yet. A file of its own, so that tests that
 * link the real slab allocator do not take it.
 */
#include <asm/host_slab.h>

extern "C" {
bool host_slab_not_ready;

bool slab_allocator_ready(void)
{
	return !host_slab_not_ready;
}
}
