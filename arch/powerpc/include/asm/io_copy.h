/* Copies to and from device memory, repeated register transfers, the page copy and clear. */
#pragma once

#include <norva/types.h>

extern "C" {
void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n);
void _memcpy_toio(volatile void *dest, const void *src, unsigned long n);
/* Repeated transfers to one device register; the buffer advances, the register does not. */
void ppc_ins8(const volatile u8 *port, void *buf, long count);
void ppc_outs8(volatile u8 *port, const void *buf, long count);
void ppc_ins16(const volatile u16 *port, void *buf, long count);
void ppc_outs16(volatile u16 *port, const void *buf, long count);
/* One 4096-byte page; the destination 32-byte aligned. */
void copy_page(void *to, const void *from);
/* Zeroes one 4096-byte page, 32-byte aligned, a cache line at a time. */
void clear_page(void *to);
}
