/* The initial RAM image handed over by the boot wrapper. */
#pragma once

#include <norva/types.h>

extern "C" {
/* Linear-map addresses of the image; both 0 when there is none. */
extern unsigned long initrd_start, initrd_end;
/* Set when the image may lie below the start of usable memory. */
extern int initrd_below_start_ok;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
}
