/*
 * The few <stdlib.h> names the dependency libraries mention. Nothing here
 * allocates: a dependency that wants memory is given it by its caller (a
 * static zstd context, zlib's z_stream allocators), so these are declared
 * only for the prototypes the headers reference.
 */
#ifndef NORVA_SHIM_STDLIB_H
#define NORVA_SHIM_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void *calloc(size_t n, size_t size);
void free(void *p);
#ifdef __cplusplus
}
#endif

#endif
