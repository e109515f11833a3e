/*
 * Bit and mask helpers. Two numberings live here: the usual one (bit 0 is
 * the least significant) and the PowerPC manuals' one, in which bit 0 of a
 * 32-bit register is the most significant. Register layouts use shifts and
 * masks, never C bit-fields.
 */
#pragma once

#include <norva/types.h>

#define BITS_PER_LONG      32
#define BITS_PER_LONG_LONG 64
#define BITS_PER_BYTE      8

#define BIT(n)     (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))

/* Bits h down to l set (h >= l), in the usual numbering. */
static constexpr u32 GENMASK(unsigned h, unsigned l)
{
	return (~0U >> (31 - h)) & (~0U << l);
}
static constexpr u64 GENMASK_ULL(unsigned h, unsigned l)
{
	return (~0ULL >> (63 - h)) & (~0ULL << l);
}

/*
 * PowerPC numbering: the mask of bits first..last of a 32-bit register,
 * where bit 0 is the most significant: ppc_bits(0, 5) == 0xfc000000.
 */
static constexpr u32 ppc_bits(unsigned first, unsigned last)
{
	return GENMASK(31 - first, 31 - last);
}
/* The value of a field of a register given in PowerPC numbering. */
static constexpr u32 ppc_field_get(u32 reg, unsigned first, unsigned last)
{
	return (reg & ppc_bits(first, last)) >> (31 - last);
}
/* A field value placed at PowerPC bits first..last; bits that do not fit are dropped. */
static constexpr u32 ppc_field_prep(u32 val, unsigned first, unsigned last)
{
	return (val << (31 - last)) & ppc_bits(first, last);
}

static_assert(ppc_bits(0, 5) == 0xfc000000);
static_assert(ppc_bits(31, 31) == 0x1);
static_assert(GENMASK(7, 4) == 0xf0);

/* Field helpers over a mask in the usual numbering. */
static constexpr u32 field_shift(u32 mask)
{
	return __builtin_ctz(mask);
}
static constexpr u32 FIELD_GET(u32 mask, u32 reg)
{
	return (reg & mask) >> field_shift(mask);
}
static constexpr u32 FIELD_PREP(u32 mask, u32 val)
{
	return (val << field_shift(mask)) & mask;
}
