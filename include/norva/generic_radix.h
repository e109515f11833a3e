/*
 * The generic radix array: a sparse array of bytes in 512-byte nodes,
 * grown on demand without a lock. The root word is the top node's address
 * with the tree's depth in its low three bits (0: the root is a leaf); an
 * interior node holds 128 children, so a tree of depth d covers the offsets
 * below 2^(9 + 7d).
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

constexpr unsigned genradix_node_size = 512;

union genradix_node {
	genradix_node *children[genradix_node_size / sizeof(void *)];
	u8 data[genradix_node_size];
};
static_assert(sizeof(genradix_node) == genradix_node_size);

struct genradix {
	uintptr_t root;
};

extern "C" {
/* The byte at offset, or null when the tree does not hold it. */
void *genradix_ptr(genradix *radix, size_t offset);
/* The same, growing the tree (the caller's spare node first); null without memory. */
void *genradix_ptr_alloc(genradix *radix, size_t offset, genradix_node **spare, gfp_mask gfp);
void genradix_free(genradix *radix);
}
