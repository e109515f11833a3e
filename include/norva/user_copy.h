/*
 * Copies between user and kernel memory. A user range [address, address +
 * length) is acceptable when it lies wholly below the user limit; the entry
 * points here test it before the architecture's copy routines touch memory.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#include <asm/user_limit.h>

extern "C" {
/*
 * The bytes not copied. The copy from user zero-fills what it could not
 * copy.
 */
[[nodiscard]] unsigned long _copy_from_user(void *to, const void *from, unsigned long n);

/* 1 when every byte of the user range is zero, 0 when one is not, -EFAULT. */
[[nodiscard]] int user_range_is_zeroed(const void *from, size_t size);

/*
 * The architecture's copy routines (one direction either way, the bytes
 * not copied; a fault ends the copy) and its clear of user memory (the
 * bytes not cleared).
 */
[[nodiscard]] unsigned long ppc_copy_tofrom_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long __arch_clear_user(void *addr, unsigned long n);
/* The fault-safe kernel copy: two words at a time, then smaller; 0 or -EFAULT. */
[[nodiscard]] int ppc_copy_kernel_words(void *to, const void *from, unsigned long n);
}

/* Both ends of the range below the user limit, without overflow. */
static inline bool user_range_ok(const void *addr, unsigned long n)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(addr);
	uintptr_t limit = arch_user_limit();
	return n <= limit && a <= limit - n;
}

/* Inline: the range test, then straight into the copy routine. */
[[nodiscard]] static inline unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!user_range_ok(to, n))
		return n;
	return ppc_copy_tofrom_user(to, from, n);
}
