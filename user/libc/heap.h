/*
 * The allocator behind malloc: blocks carved from the break area, kept on
 * an address-ordered free list whose neighbours merge, and large blocks
 * mapped on their own and unmapped when freed. It depends on nothing but
 * the brk and mapping calls, so that the host tests run it over fakes.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct heap_free_block;

struct brk_heap {
	heap_free_block *free;
};

/* Requests of this size and above get a mapping of their own. */
inline constexpr size_t HEAP_LARGE_BLOCK = 64 * 1024;

/* A block of at least n bytes aligned to 8, or null with errno ENOMEM. */
void *heap_alloc(brk_heap *h, size_t n);
/* Returns a block of heap_alloc (null is ignored). */
void heap_release(brk_heap *h, void *p);
/* The bytes a block of heap_alloc can hold. */
size_t heap_usable(const void *p);
