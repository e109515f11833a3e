/*
 * The processor operations that instruction emulation performs on behalf
 * of the emulated instruction: the reservation pair and the cache-block
 * operations.
 */
#pragma once

#include <norva/types.h>

static inline u32 insn_reserve_load(u32 *p)
{
	u32 v;
	__asm__ __volatile__("lwarx %0,0,%1" : "=r"(v) : "r"(p) : "memory");
	return v;
}

/* True when the conditional store succeeded. */
static inline bool insn_reserve_store(u32 *p, u32 v)
{
	u32 cr;
	__asm__ __volatile__("stwcx. %1,0,%2\n\tmfcr %0"
			     : "=r"(cr)
			     : "r"(v), "r"(p)
			     : "memory", "cr0");
	return cr & 0x20000000;
}

/*
 * The same pair on a user address, with an exception-table entry each: a
 * fault continues after the access with the error still in place.
 */
[[nodiscard]] static inline int insn_reserve_load_user(u32 *p, u32 *v)
{
	int err;
	u32 val = 0;
	__asm__ __volatile__("	li %0,-14\n"
			     "1:	lwarx %1,0,%2\n"
			     "	li %0,0\n"
			     "2:\n"
			     "	.pushsection __ex_table,\"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - .\n"
			     "	.long 2b - .\n"
			     "	.popsection"
			     : "=&r"(err), "+r"(val)
			     : "r"(p)
			     : "memory");
	*v = val;
	return err;
}

/* A plain word load of a user address under the exception table: 0, or -14 on a fault. */
[[nodiscard]] static inline int insn_load_user(const u32 *p, u32 *v)
{
	int err;
	u32 val = 0;
	__asm__ __volatile__("	li %0,-14\n"
			     "1:	lwz %1,0(%2)\n"
			     "	li %0,0\n"
			     "2:\n"
			     "	.pushsection __ex_table,\"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - .\n"
			     "	.long 2b - .\n"
			     "	.popsection"
			     : "=&r"(err), "+r"(val)
			     : "b"(p)
			     : "memory");
	*v = val;
	return err;
}

/* 1 when the conditional store succeeded, 0 when it did not, -14 on a fault. */
[[nodiscard]] static inline int insn_reserve_store_user(u32 *p, u32 v)
{
	int err;
	u32 cr;
	__asm__ __volatile__("	li %0,-14\n"
			     "1:	stwcx. %2,0,%3\n"
			     "	li %0,0\n"
			     "2:	mfcr %1\n"
			     "	.pushsection __ex_table,\"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - .\n"
			     "	.long 2b - .\n"
			     "	.popsection"
			     : "=&r"(err), "=r"(cr)
			     : "r"(v), "r"(p)
			     : "memory", "cr0");
	return err ? err : (cr & 0x20000000) != 0;
}

static inline void insn_dcbst(unsigned long a)
{
	__asm__ __volatile__("dcbst 0,%0" : : "r"(a) : "memory");
}

static inline void insn_dcbf(unsigned long a)
{
	__asm__ __volatile__("dcbf 0,%0" : : "r"(a) : "memory");
}

static inline void insn_icbi(unsigned long a)
{
	__asm__ __volatile__("icbi 0,%0" : : "r"(a) : "memory");
}

/* Cache-line touch, and establishing a line as zero without reading it. */
static inline void cache_line_touch(const void *p)
{
	__asm__ __volatile__("dcbt 0,%0" : : "r"(p));
}

static inline void cache_line_zero(void *p)
{
	__asm__ __volatile__("dcbz 0,%0" : : "r"(p) : "memory");
}

/* Waits until a device read's value has arrived: a never-taken trap on it, then isync. */
static inline void io_read_settle(u32 v)
{
	__asm__ __volatile__("twi 0,%0,0; isync" : : "r"(v) : "memory");
}
