/*
 * The allocator of the hosted layer: the slab interface over the host heap,
 * with per-cache counts and failure injection, so that tests can check how
 * many objects a structure holds and drive its out-of-memory paths.
 */
#pragma once

#include <norva/slab.h>

/* Objects of the cache currently allocated (sheaves' contents included). */
extern "C" size_t host_slab_in_use(kmem_cache *cache);
/* Allocations from the cache so far (objects handed to sheaves included). */
extern "C" size_t host_slab_allocated(kmem_cache *cache);
/* The cache of the given name, or nullptr. */
extern "C" kmem_cache *host_slab_find(const char *name);
/* The next `count` allocations of any kind fail, after `skip` that succeed. */
extern "C" void host_slab_fail_after(size_t skip, size_t count);
/* Blocks from kmalloc still allocated. */
extern "C" size_t host_kmalloc_in_use(void);
/* The serial number the next kmalloc block gets; each block allocated since a serial, live. */
extern "C" unsigned long host_kmalloc_serial(void);
extern "C" void host_kmalloc_each_since(unsigned long serial,
					void (*fn)(const void *block, size_t size));
/* Set, slab_allocator_ready answers false, as before the allocator's start-up. */
extern "C" bool host_slab_not_ready;
