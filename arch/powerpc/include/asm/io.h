/*
 * Device register access: big-endian (and byte-reversed) 8/16/32-bit reads
 * and writes of caching-inhibited storage. Every access is fenced: a full
 * barrier before it and completion before the next instruction (a read's
 * value is consumed by a never-taken trap before isync; a write is followed
 * by sync). Drivers never dereference a device address themselves.
 */
#pragma once

#include <norva/types.h>

static inline u8 in_8(const volatile u8 *addr)
{
	u32 ret;
	__asm__ __volatile__("sync; lbz%U1%X1 %0,%1; twi 0,%0,0; isync"
			     : "=r"(ret)
			     : "m"(*addr)
			     : "memory");
	return u8(ret);
}

static inline void out_8(volatile u8 *addr, u8 val)
{
	__asm__ __volatile__("sync; stb%U0%X0 %1,%0; sync" : "=m"(*addr) : "r"(val) : "memory");
}

static inline u16 in_be16(const volatile u16 *addr)
{
	u32 ret;
	__asm__ __volatile__("sync; lhz%U1%X1 %0,%1; twi 0,%0,0; isync"
			     : "=r"(ret)
			     : "m"(*addr)
			     : "memory");
	return u16(ret);
}

static inline void out_be16(volatile u16 *addr, u16 val)
{
	__asm__ __volatile__("sync; sth%U0%X0 %1,%0; sync" : "=m"(*addr) : "r"(val) : "memory");
}

static inline u32 in_be32(const volatile u32 *addr)
{
	u32 ret;
	__asm__ __volatile__("sync; lwz%U1%X1 %0,%1; twi 0,%0,0; isync"
			     : "=r"(ret)
			     : "m"(*addr)
			     : "memory");
	return ret;
}

static inline void out_be32(volatile u32 *addr, u32 val)
{
	__asm__ __volatile__("sync; stw%U0%X0 %1,%0; sync" : "=m"(*addr) : "r"(val) : "memory");
}

static inline u16 in_le16(const volatile u16 *addr)
{
	u32 ret;
	__asm__ __volatile__("sync; lhbrx %0,0,%1; twi 0,%0,0; isync"
			     : "=r"(ret)
			     : "r"(addr), "m"(*addr)
			     : "memory");
	return u16(ret);
}

static inline void out_le16(volatile u16 *addr, u16 val)
{
	__asm__ __volatile__("sync; sthbrx %1,0,%2; sync"
			     : "=m"(*addr)
			     : "r"(val), "r"(addr)
			     : "memory");
}

static inline u32 in_le32(const volatile u32 *addr)
{
	u32 ret;
	__asm__ __volatile__("sync; lwbrx %0,0,%1; twi 0,%0,0; isync"
			     : "=r"(ret)
			     : "r"(addr), "m"(*addr)
			     : "memory");
	return ret;
}

static inline void out_le32(volatile u32 *addr, u32 val)
{
	__asm__ __volatile__("sync; stwbrx %1,0,%2; sync"
			     : "=m"(*addr)
			     : "r"(val), "r"(addr)
			     : "memory");
}

/*
 * Unfenced accesses for the copy helpers, which order a run of accesses
 * with their own barriers.
 */
static inline u8 raw_in_8(const volatile u8 *addr)
{
	return *addr;
}
static inline u16 raw_in_be16(const volatile u16 *addr)
{
	return *addr;
}
static inline u32 raw_in_be32(const volatile u32 *addr)
{
	return *addr;
}
static inline void raw_out_8(volatile u8 *addr, u8 val)
{
	*addr = val;
}
static inline void raw_out_be16(volatile u16 *addr, u16 val)
{
	*addr = val;
}
static inline void raw_out_be32(volatile u32 *addr, u32 val)
{
	*addr = val;
}
