/* The benchmark environment of the xarray: what it tells of the slab. */
#pragma once

#include <stddef.h>

/* Bytes of node objects in use. */
size_t bench_node_bytes(void);
