/*
 * What the image's helpers need of the processor: the time base and a
 * system call. The host tests supply their own versions of both.
 */
#include "vdso_user.h"

extern "C" {

u64 vdso_read_timebase(void)
{
	u32 upper, lower, again;
	do {
		__asm__ __volatile__("mftbu %0" : "=r"(upper));
		__asm__ __volatile__("mftb %0" : "=r"(lower));
		__asm__ __volatile__("mftbu %0" : "=r"(again));
	} while (upper != again);
	return u64(upper) << 32 | lower;
}

int vdso_sys_getrandom(void *buffer, u32 length, u32 flags)
{
	register unsigned long r0 __asm__("r0") = VDSO_NR_GETRANDOM;
	register unsigned long r3 __asm__("r3") = (unsigned long)buffer;
	register unsigned long r4 __asm__("r4") = length;
	register unsigned long r5 __asm__("r5") = flags;
	/* An error comes back positive with CR0.SO set. */
	__asm__ __volatile__("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
			     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
			     :
			     : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer",
			       "memory");
	return int(r3);
}

} // extern "C"
