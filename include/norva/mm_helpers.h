/*
 * Memory utility helpers of the physical-memory subsystem that the library
 * uses before that subsystem exists (bodies in lib/early_services.cc).
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

extern "C" {
/* Copies of strings in kmalloc memory, or null. */
char *kstrdup(const char *s, gfp_mask gfp);
char *kstrndup(const char *s, size_t max, gfp_mask gfp);
}
