/* lz4's freestanding mode takes its memory primitives from these macros. */
#ifndef NORVA_LZ4_FREESTANDING_H
#define NORVA_LZ4_FREESTANDING_H
#define LZ4_FREESTANDING     1
#define LZ4_memcpy(d, s, n)  __builtin_memcpy((d), (s), (n))
#define LZ4_memmove(d, s, n) __builtin_memmove((d), (s), (n))
#define LZ4_memset(p, v, n)  __builtin_memset((p), (v), (n))
#endif
