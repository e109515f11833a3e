/* Integer square root by the bit-pair method: one result bit per two input bits. */
#include <norva/math.h>

extern "C" unsigned long int_sqrt(unsigned long x)
{
	if (x < 2)
		return x;
	int top = int(sizeof(long) * 8 - 1) - __builtin_clzl(x);
	unsigned long m = 1ul << (top & ~1), y = 0;
	while (m) {
		unsigned long b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}
