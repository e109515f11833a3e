// The processor benchmark's compiled programs, one per run: `programs NAME
// N` runs N rounds of ordinary C code the compiler laid out, and prints a
// checksum so that both runners can be seen to do the same work.
//   crc32:  a bitwise CRC-32 over 4 KB;
//   copy:   a word copy of 32 KB;
//   sieve:  a byte sieve of the primes below 64 K;
//   calls:  a recursive, call-heavy function;
//   search: a naive string search over 16 KB of text;
//   dot-rn, dot-rz, dot-rp, dot-rm: a double-precision dot product of 2 K
//           terms in each rounding mode (nearest, zero, +inf, -inf).
#include "../../tests/cpu/lib.h"

namespace
{

u32 words[8192], copy_to[8192];
u8 bytes[65536];
char text[16384];
alignas(8) double xs[2048], ys[2048];

bool is(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

u32 seed = 12345;
u32 next_rand()
{
	seed = seed * 1103515245u + 12345u;
	return seed >> 8;
}

[[gnu::noinline]] u32 crc32(const u8 *p, u32 n)
{
	u32 crc = 0xffffffff;
	for (u32 i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

[[gnu::noinline]] void copy_words(u32 *to, const u32 *from, u32 n)
{
	for (u32 i = 0; i < n; i++)
		to[i] = from[i];
}

[[gnu::noinline]] u32 sieve(u8 *flags, u32 n)
{
	for (u32 i = 0; i < n; i++)
		flags[i] = 1;
	u32 count = 0;
	for (u32 i = 2; i < n; i++) {
		if (!flags[i])
			continue;
		count++;
		for (u32 j = i + i; j < n; j += i)
			flags[j] = 0;
	}
	return count;
}

[[gnu::noinline]] u32 calls(u32 n)
{
	if (n < 2)
		return n;
	return calls(n - 1) + calls(n - 2);
}

[[gnu::noinline]] u32 search(const char *hay, u32 n, const char *needle, u32 m)
{
	u32 found = 0;
	for (u32 i = 0; i + m <= n; i++) {
		u32 j = 0;
		while (j < m && hay[i + j] == needle[j])
			j++;
		if (j == m)
			found += i;
	}
	return found;
}

[[gnu::noinline]] double dot(const double *a, const double *b, u32 n)
{
	double s = 0;
	for (u32 i = 0; i < n; i++)
		s += a[i] * b[i];
	return s;
}

void set_rounding(unsigned rn)
{
	switch (rn) {
	case 0:
		asm volatile("mtfsfi 7,0");
		break;
	case 1:
		asm volatile("mtfsfi 7,1");
		break;
	case 2:
		asm volatile("mtfsfi 7,2");
		break;
	default:
		asm volatile("mtfsfi 7,3");
		break;
	}
}

u32 bits_of(double d)
{
	u64 b;
	__builtin_memcpy(&b, &d, 8);
	return fold64(b);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return 1;
	u32 rounds = dec_arg(argv[2]);
	for (u32 i = 0; i < 8192; i++)
		words[i] = next_rand();
	for (u32 i = 0; i < 16384; i++)
		text[i] = char('a' + next_rand() % 4);
	for (u32 i = 0; i < 2048; i++) {
		xs[i] = double(next_rand() % 1000) / 7.0;
		ys[i] = double(next_rand() % 1000) / 3.0;
	}
	const char *name = argv[1];
	u32 sum = 0;
	for (u32 r = 0; r < rounds; r++) {
		if (is(name, "crc32")) {
			words[r & 1023] ^= r;
			sum += crc32(reinterpret_cast<const u8 *>(words), 4096);
		} else if (is(name, "copy")) {
			words[r & 8191] += r;
			copy_words(copy_to, words, 8192);
			sum += copy_to[(r * 7) & 8191];
		} else if (is(name, "sieve")) {
			sum += sieve(bytes, 65536 - (r & 15));
		} else if (is(name, "calls")) {
			sum += calls(20 + (r & 1));
		} else if (is(name, "search")) {
			text[r & 16383] = 'a';
			sum += search(text, 16384, "abcab", 5);
		} else if (name[0] == 'd' && name[1] == 'o' && name[2] == 't' && name[3] == '-') {
			unsigned rn = is(name + 4, "rn")   ? 0
				      : is(name + 4, "rz") ? 1
				      : is(name + 4, "rp") ? 2
							   : 3;
			set_rounding(rn);
			xs[r & 2047] += 1.0;
			sum += bits_of(dot(xs, ys, 2048));
			set_rounding(0);
		} else {
			return 1;
		}
	}
	out_checksum(sum);
	return 0;
}
