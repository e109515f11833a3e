/* Population counts in software: the number of set bits of a value. */
#pragma once

#include <norva/types.h>

extern "C" {
unsigned __sw_hweight8(unsigned w);
unsigned __sw_hweight16(unsigned w);
unsigned __sw_hweight32(unsigned w);
unsigned long __sw_hweight64(u64 w);
}

static inline unsigned hweight8(unsigned w)
{
	return __sw_hweight8(w);
}
static inline unsigned hweight16(unsigned w)
{
	return __sw_hweight16(w);
}
static inline unsigned hweight32(unsigned w)
{
	return __sw_hweight32(w);
}
static inline unsigned long hweight64(u64 w)
{
	return __sw_hweight64(w);
}
static inline unsigned long hweight_long(unsigned long w)
{
	return __sw_hweight32(unsigned(w));
}
