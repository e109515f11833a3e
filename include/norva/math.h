/* Integer helpers: greatest common divisor, least common multiple, powers and roots. */
#pragma once

#include <norva/types.h>

extern "C" {
/* Binary (Stein's) greatest common divisor; gcd(0, b) = b. */
unsigned long gcd(unsigned long a, unsigned long b);
/* Least common multiple; 0 when either operand is 0. */
unsigned long lcm(unsigned long a, unsigned long b);
/* base to the power exp in 64 bits, wrapping on overflow. */
u64 int_power(u64 base, unsigned int exp);
/* floor(sqrt(x)). */
unsigned long int_sqrt(unsigned long x);
}
