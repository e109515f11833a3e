/*
 * Register maps, shared between creation, the I/O paths and the cache.
 */
#pragma once

#include <norva/regmap.h>

/* The window holding a register, or null. */
regmap_window_node *regmap_range_lookup(regmap *map, u32 reg);
/* The context handed to the map's register read and write operations. */
void *regmap_io_context(regmap *map);
/* Stores a value of the map's value width into an output buffer. */
void regmap_value_out(regmap *map, void *buf, u32 idx, u32 val);
/* The span of the block-tree cache's block holding a register (false: none). */
bool regcache_tree_block_span(regmap *map, u32 reg, u32 *base, u32 *len);
