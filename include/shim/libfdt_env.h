/*
 * libfdt's environment for the freestanding console builds: the fixed-width
 * types and the big-endian conversions of the flattened-tree format.
 */
#ifndef NORVA_LIBFDT_ENV_H
#define NORVA_LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Converts integers between the processor's byte order and the tree's. Both directions share one
   operation, as a byte swap undoes itself. The typedefs are plain integers, so the compiler
   accepts an unconverted value. */
typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define NORVA_FDT_CONV(bits, x) (x)
#else
/* Pastes bits into the builtin's name, so it must be a literal width: with 16, 0x1234 becomes
   0x3412. */
#define NORVA_FDT_CONV(bits, x) __builtin_bswap##bits(x)
#endif

static inline uint16_t fdt16_to_cpu(fdt16_t x)
{
	return NORVA_FDT_CONV(16, x);
}
static inline fdt16_t cpu_to_fdt16(uint16_t x)
{
	return NORVA_FDT_CONV(16, x);
}
static inline uint32_t fdt32_to_cpu(fdt32_t x)
{
	return NORVA_FDT_CONV(32, x);
}
static inline fdt32_t cpu_to_fdt32(uint32_t x)
{
	return NORVA_FDT_CONV(32, x);
}
static inline uint64_t fdt64_to_cpu(fdt64_t x)
{
	return NORVA_FDT_CONV(64, x);
}
static inline fdt64_t cpu_to_fdt64(uint64_t x)
{
	return NORVA_FDT_CONV(64, x);
}

#endif
