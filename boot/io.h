/*
 * Register and physical-memory access for the wrapper. The wrapper runs under
 * its one-to-one block mapping, so a physical address is also the address it
 * uses; register windows are uncached and guarded, and every access is
 * fenced. The host unit tests supply these functions over fake devices.
 */
#ifndef BOOT_IO_H
#define BOOT_IO_H

#include "bootwrap.h"

#ifdef BOOT_HOSTED

u32 in_be32(uptr addr);
void out_be32(uptr addr, u32 val);
u16 in_be16(uptr addr);
void out_be16(uptr addr, u16 val);
/* A 32-bit word of ordinary memory at a physical address. */
u32 read_phys32(uptr addr);

#else

static inline u32 in_be32(uptr addr)
{
	u32 v;
	__asm__ volatile("sync; lwz %0,0(%1); twi 0,%0,0; isync" : "=r"(v) : "b"(addr) : "memory");
	return v;
}
static inline void out_be32(uptr addr, u32 val)
{
	__asm__ volatile("sync; stw %0,0(%1)" : : "r"(val), "b"(addr) : "memory");
}
static inline u16 in_be16(uptr addr)
{
	u16 v;
	__asm__ volatile("sync; lhz %0,0(%1); twi 0,%0,0; isync" : "=r"(v) : "b"(addr) : "memory");
	return v;
}
static inline void out_be16(uptr addr, u16 val)
{
	__asm__ volatile("sync; sth %0,0(%1)" : : "r"(val), "b"(addr) : "memory");
}
static inline u32 read_phys32(uptr addr)
{
	return *reinterpret_cast<volatile const u32 *>(addr);
}

#endif

#endif
