/*
 * Population counts by the parallel bit-count method: sums of bit fields
 * inside one word, without multiplication (the narrow forms count only
 * their low 8 or 16 bits).
 */
#include <norva/hweight.h>

extern "C" {

unsigned __sw_hweight32(unsigned w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	w += w >> 8;
	return (w + (w >> 16)) & 0xff;
}

unsigned __sw_hweight16(unsigned w)
{
	w -= (w >> 1) & 0x5555;
	w = (w & 0x3333) + ((w >> 2) & 0x3333);
	w = (w + (w >> 4)) & 0x0f0f;
	return ((w & 0xf0f) + ((w >> 8) & 0xf)) & 0xff;
}

unsigned __sw_hweight8(unsigned w)
{
	w -= (w >> 1) & 0x55;
	w = (w & 0x33) + ((w >> 2) & 0x33);
	return (w + (w >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w)
{
	return __sw_hweight32(unsigned(w)) + __sw_hweight32(unsigned(w >> 32));
}
}
