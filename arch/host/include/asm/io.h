/*
 * Device register access in the host tests: every access goes to the
 * hosted layer, which routes it to the fake register block registered for
 * that address and records it (asm/host_mmio.h).
 */
#pragma once

#include <norva/types.h>

extern "C" u32 host_mmio_read(uintptr_t addr, unsigned size);
extern "C" void host_mmio_write(uintptr_t addr, unsigned size, u32 val);

static inline u8 in_8(const volatile u8 *addr)
{
	return u8(host_mmio_read(reinterpret_cast<uintptr_t>(addr), 1));
}
static inline void out_8(volatile u8 *addr, u8 val)
{
	host_mmio_write(reinterpret_cast<uintptr_t>(addr), 1, val);
}
static inline u16 in_be16(const volatile u16 *addr)
{
	return u16(host_mmio_read(reinterpret_cast<uintptr_t>(addr), 2));
}
static inline void out_be16(volatile u16 *addr, u16 val)
{
	host_mmio_write(reinterpret_cast<uintptr_t>(addr), 2, val);
}
static inline u32 in_be32(const volatile u32 *addr)
{
	return host_mmio_read(reinterpret_cast<uintptr_t>(addr), 4);
}
static inline void out_be32(volatile u32 *addr, u32 val)
{
	host_mmio_write(reinterpret_cast<uintptr_t>(addr), 4, val);
}
/* The byte-reversed forms: the register holds the value little-endian. */
static inline u16 in_le16(const volatile u16 *addr)
{
	return __builtin_bswap16(u16(host_mmio_read(reinterpret_cast<uintptr_t>(addr), 2)));
}
static inline void out_le16(volatile u16 *addr, u16 val)
{
	host_mmio_write(reinterpret_cast<uintptr_t>(addr), 2, __builtin_bswap16(val));
}
static inline u32 in_le32(const volatile u32 *addr)
{
	return __builtin_bswap32(host_mmio_read(reinterpret_cast<uintptr_t>(addr), 4));
}
static inline void out_le32(volatile u32 *addr, u32 val)
{
	host_mmio_write(reinterpret_cast<uintptr_t>(addr), 4, __builtin_bswap32(val));
}

/* The unfenced forms: the same routing (the host has no fences to leave out). */
static inline u8 raw_in_8(const volatile u8 *addr)
{
	return in_8(addr);
}
static inline u16 raw_in_be16(const volatile u16 *addr)
{
	return in_be16(addr);
}
static inline u32 raw_in_be32(const volatile u32 *addr)
{
	return in_be32(addr);
}
static inline void raw_out_8(volatile u8 *addr, u8 val)
{
	out_8(addr, val);
}
static inline void raw_out_be16(volatile u16 *addr, u16 val)
{
	out_be16(addr, val);
}
static inline void raw_out_be32(volatile u32 *addr, u32 val)
{
	out_be32(addr, val);
}
