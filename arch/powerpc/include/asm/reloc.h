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

extern "C" {
/* Where the code runs minus where it was linked (0 as this kernel runs). */
unsigned long ppc_reloc_offset(void);
unsigned long ppc_add_reloc_offset(unsigned long address);
/* The back chain of the caller's frame: the frame of the caller's caller. */
unsigned long ppc_current_stack_frame(void);
}
