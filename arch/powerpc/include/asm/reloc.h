/*
 * Addresses of the image at its run address before the kernel runs at its
 * linked addresses: the link-time address plus the load offset (run address
 * minus link address). The empty assembly hides the link-time address from
 * the compiler, so that it forms the sum instead of folding it away.
 */
#pragma once

#include <norva/types.h>

template <typename T>
static inline T *ppc_reloc(T *linked, unsigned long offset)
{
	uintptr_t v = reinterpret_cast<uintptr_t>(linked);
	__asm__("" : "+r"(v));
	return reinterpret_cast<T *>(v + offset);
}
