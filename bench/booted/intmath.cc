/*
 * /bench/intmath: integer arithmetic: greatest common divisors by
 * division, modular powers with 64-bit products, a multiply-with-carry
 * generator, and bit counting with shifts and masks.
 */
#include "booted.h"

namespace
{

uint32_t gcd(uint32_t a, uint32_t b)
{
	while (b) {
		uint32_t t = a % b;
		a = b;
		b = t;
	}
	return a;
}

// a * b mod m for m below 2^31, without a 64-bit division: by halves.
uint32_t mul_mod(uint32_t a, uint32_t b, uint32_t m)
{
	uint32_t r = 0;
	a %= m;
	while (b) {
		if (b & 1) {
			r += a;
			if (r >= m)
				r -= m;
		}
		a <<= 1;
		if (a >= m)
			a -= m;
		b >>= 1;
	}
	return r;
}

uint32_t pow_mod(uint32_t base, uint32_t e, uint32_t m)
{
	uint32_t r = 1 % m;
	while (e) {
		if (e & 1)
			r = mul_mod(r, base, m);
		base = mul_mod(base, base, m);
		e >>= 1;
	}
	return r;
}

unsigned bits(uint32_t v)
{
	v = v - ((v >> 1) & 0x55555555u);
	v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
	v = (v + (v >> 4)) & 0x0f0f0f0fu;
	return (v * 0x01010101u) >> 24;
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 200);
	booted::Random r(0x7e57u);
	uint32_t sum = 0;
	uint64_t mwc = 0x9e3779b97f4a7c15ull;
	for (unsigned round = 0; round < n; round++) {
		for (unsigned k = 0; k < 400; k++) {
			uint32_t a = r.next(), b = r.next() | 1;
			sum += gcd(a, b);
			uint32_t m = (r.next() & 0x7fffffffu) | 0x10000u;
			sum ^= pow_mod(a, b, m);
			// Multiply with carry: 64-bit products of 32-bit halves.
			for (unsigned j = 0; j < 8; j++) {
				mwc = 4294957665ull * (mwc & 0xffffffffu) + (mwc >> 32);
				sum += bits(uint32_t(mwc)) + uint32_t(int32_t(mwc) / 7);
			}
		}
		sum = sum * 3 + round;
	}
	return booted::finish("intmath", n, sum);
}
