/*
 * The hosted layer's stand-ins for the reservation pair and the cache-block
 * operations of instruction emulation: the reservation always holds, the
 * cache operations do nothing.
 */
#pragma once

#include <norva/errno.h>
#include <norva/types.h>
#include <norva/user_copy.h>

static inline u32 insn_reserve_load(u32 *p)
{
	return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

static inline bool insn_reserve_store(u32 *p, u32 v)
{
	__atomic_store_n(p, v, __ATOMIC_SEQ_CST);
	return true;
}

/* On a user address: through the hosted user copies, which fail as a fault would. */
[[nodiscard]] static inline int insn_reserve_load_user(u32 *p, u32 *v)
{
	return _copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0;
}

[[nodiscard]] static inline int insn_load_user(const u32 *p, u32 *v)
{
	return _copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0;
}

[[nodiscard]] static inline int insn_reserve_store_user(u32 *p, u32 v)
{
	return _copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 1;
}

static inline void insn_dcbst(unsigned long a)
{
	(void)a;
}

static inline void insn_dcbf(unsigned long a)
{
	(void)a;
}

static inline void insn_icbi(unsigned long a)
{
	(void)a;
}

static inline void cache_line_touch(const void *p)
{
	(void)p;
}

/* The 32-byte line holding p set to zero, as the processor's block zero does. */
static inline void cache_line_zero(void *p)
{
	__builtin_memset(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(31)),
			 0, 32);
}

static inline void io_read_settle(u32 v)
{
	(void)v;
}
