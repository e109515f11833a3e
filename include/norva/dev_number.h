/*
 * Device numbers: the kernel's internal form (major in the top 12 bits,
 * minor in the low 20) and the 32-bit encoding that file systems and user
 * space see (major in bits 8-19, minor in bits 0-7 and 20-31).
 */
#pragma once

#include <norva/types.h>

typedef u32 dev_number;

constexpr unsigned DEV_MINOR_BITS = 20;
constexpr u32 DEV_MINOR_MASK = (1u << DEV_MINOR_BITS) - 1;
constexpr unsigned DEV_MAJOR_MAX = 511; /* the highest major a driver may reserve */

constexpr dev_number dev_make(u32 major, u32 minor)
{
	return major << DEV_MINOR_BITS | minor;
}
constexpr u32 dev_major(dev_number dev)
{
	return dev >> DEV_MINOR_BITS;
}
constexpr u32 dev_minor(dev_number dev)
{
	return dev & DEV_MINOR_MASK;
}

/* The 32-bit encoding of a device number. */
constexpr u32 dev_encode32(dev_number dev)
{
	u32 major = dev_major(dev), minor = dev_minor(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
constexpr dev_number dev_decode32(u32 v)
{
	u32 major = (v & 0xfff00) >> 8;
	u32 minor = (v & 0xff) | ((v >> 12) & 0xfff00);
	return dev_make(major, minor);
}

static_assert(dev_encode32(dev_make(4, 64)) == 0x440);
static_assert(dev_decode32(dev_encode32(dev_make(511, 0xfffff))) == dev_make(511, 0xfffff));
