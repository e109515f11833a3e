/*
 * Sorting and searching of arrays: an in-place heap sort that never
 * allocates, and a halving search of sorted arrays.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_r_func_t)(void *a, void *b, int size, const void *priv);
typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

extern "C" {
/* swap may be null: elements are then exchanged by words or bytes. Not stable. */
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap,
	    const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);

/* The element that compares equal to key (compare(key, element)), or null. */
void *KLIBC(bsearch)(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
}
