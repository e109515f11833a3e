/*
 * The file-system map request (GETFSMAP) as the volume tests send it: a
 * head with the two keys, then the records the kernel fills.
 */
#pragma once

#include <stdint.h>

constexpr unsigned long GETFSMAP = 0xC0C0583B;
constexpr uint32_t FSMAP_SPECIAL = 0x10, FSMAP_LAST = 0x20;

struct fsmap_rec {
	uint32_t dev, flags;
	uint64_t physical, owner, offset, length, reserved[3];
};
struct fsmap_head {
	uint32_t iflags, oflags, count, entries;
	uint64_t reserved[6];
	fsmap_rec keys[2];
};
static_assert(sizeof(fsmap_rec) == 64 && sizeof(fsmap_head) == 192);
