/* Fixed-width types shared by every part of the kernel. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef __PTRDIFF_TYPE__ ssize_t;
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef long long loff_t;

static_assert(sizeof(u64) == 8 && sizeof(u32) == 4 && sizeof(u16) == 2);
