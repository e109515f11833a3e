/* Greatest common divisor by Stein's binary method, with bit-scan instructions. */
#include <norva/math.h>

extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;
	if (!a || !b)
		return r;
	r &= 0 - r; /* the common power of two */
	b >>= __builtin_ctzl(b);
	if (b == 1)
		return r;
	for (;;) {
		a >>= __builtin_ctzl(a);
		if (a == 1)
			return r;
		if (a == b)
			return a << __builtin_ctzl(r);
		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		a -= b;
	}
}
