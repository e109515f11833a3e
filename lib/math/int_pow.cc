/* Integer power by square-and-multiply in 64 bits. */
#include <norva/math.h>

extern "C" u64 int_power(u64 base, unsigned int exp)
{
	u64 result = 1;
	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}
	return result;
}
