/*
 * Fixed-point logarithms of 32-bit integers with 24 fraction bits (the
 * result 1 << 24 stands for 1.0). A zero argument is a caller error: it
 * warns and returns 0.
 */
#pragma once

#include <norva/types.h>

extern "C" {
u32 fixed_log2(u32 x);
u32 fixed_log10(u32 x);
}
