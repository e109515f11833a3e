/* For host tests: buffers that stand for physical memory behind memremap. */
#pragma once

#include <norva/types.h>

extern "C" {
void host_memremap_lend(phys_addr_t pa, size_t size, void *buf);
void host_memremap_clear(void);
}
