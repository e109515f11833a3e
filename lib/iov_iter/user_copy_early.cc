/*
 * Least console form of the architecture's copy routines: until the
 * fault fix-up tables exist the bytes are moved whole, so a copy either
 * succeeds or faults like any other kernel access. The range tests of the
 * callers still hold.
 */
#include <norva/string.h>
#include <norva/user_copy.h>

extern "C" {

unsigned long ppc_copy_tofrom_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

unsigned long __arch_clear_user(void *addr, unsigned long n)
{
	memset(addr, 0, n);
	return 0;
}
}
