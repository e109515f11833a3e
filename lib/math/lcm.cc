/* Least common multiple through the greatest common divisor. */
#include <norva/math.h>

extern "C" unsigned long lcm(unsigned long a, unsigned long b)
{
	if (!a || !b)
		return 0;
	return (a / gcd(a, b)) * b;
}
