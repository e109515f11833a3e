/* Debug reports of physical memory. */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

struct page;

extern "C" {
/* Prints what kind of memory an address lies in (slab object, page, ...). */
void mm_dump_object(const void *addr);

/* Names of allocation flags and page flags, as the %pGg and %pGp printers show them. */
struct flag_name {
	unsigned long mask;
	const char *name;
};
extern const flag_name gfp_flag_names[];
extern const unsigned gfp_flag_names_count;
extern const flag_name page_flag_names[];
extern const unsigned page_flag_names_count;
/*
 * Writes the names of the flags in value joined by "|" (composites first),
 * a remainder in hex, or "none" for 0: the length that was wanted.
 */
size_t gfp_flags_format(char *buf, size_t size, gfp_mask gfp);
/* Room for the names of any allocation-flag word. */
#define GFP_NAMES_SIZE 160
size_t page_flags_format(char *buf, size_t size, unsigned long flags);

/* The page dump every debugging path uses. */
void dump_page(page *p, const char *reason);
/* The rate-limited allocation-failure report. */
__printf(3, 4) void warn_alloc(gfp_mask gfp, struct nodemask *nodes, const char *fmt, ...);
}
