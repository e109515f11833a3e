// The processor benchmark's guest program: a CPU-bound mix of integer
// arithmetic, memory traffic over a 64 KB table, branches and double
// precision floating point, repeated ITER times (argv[1]). Prints a
// checksum so that both runners can be seen to do the same work.
#include "../../tests/cpu/lib.h"

namespace
{

u32 table[16384];
alignas(8) u64 fdata[512];

u32 integer_pass(u32 seed)
{
	u32 x = seed, acc = 0;
	for (u32 i = 0; i < 16384; i++) {
		x = x * 1103515245u + 12345u;
		u32 k = (x >> 10) & 16383;
		table[k] ^= x;
		acc += table[i] >> (i & 7);
		if (acc & 0x100)
			acc = (acc << 3) | (acc >> 29);
		else
			acc ^= k * 0x9e3779b9u;
	}
	return acc;
}

// 512 rounds of loads, fused multiply-adds, a divide and stores.
void fp_pass()
{
	asm volatile("li 9,512\n\tmtctr 9\n\tmr 10,%[p]\n\t"
		     "lfd 1,0(10)\n\tlfd 2,8(10)\n\tlfd 3,16(10)\n"
		     "1:\tlfd 4,0(10)\n\t"
		     "fmadd 5,4,2,3\n\t"
		     "fmul 6,5,2\n\t"
		     "fadd 1,1,6\n\t"
		     "fdiv 7,5,3\n\t"
		     "fsub 8,7,4\n\t"
		     "fmadd 4,8,2,4\n\t"
		     "stfd 4,0(10)\n\t"
		     "addi 10,10,8\n\t"
		     "bdnz 1b\n\t"
		     "stfd 1,0(%[p])"
		     :
		     : [p] "b"(fdata)
		     : "r9", "r10", "ctr", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8",
		       "memory");
}

} // namespace

int main(int argc, char **argv)
{
	u32 iter = 20;
	if (argc > 1) {
		iter = 0;
		for (const char *p = argv[1]; *p; p++)
			iter = iter * 10 + u32(*p - '0');
	}
	// Values near 1 keep the FP part in the normal range.
	for (u32 i = 0; i < 512; i++)
		fdata[i] = 0x3ff0000000000000ull | (u64(i) << 40);
	fdata[1] = 0x3fefffffffffff00ull;
	fdata[2] = 0x3ff0000000010000ull;
	u32 sum = 0;
	for (u32 it = 0; it < iter; it++) {
		sum += integer_pass(it);
		fp_pass();
		for (u32 i = 3; i < 512; i++) // renormalise the FP data
			fdata[i] = (fdata[i] & 0x800fffffffffffffull) | 0x3ff0000000000000ull;
	}
	u32 fsum = 0;
	for (u32 i = 0; i < 512; i++)
		fsum ^= u32(fdata[i] >> 20);
	out_str("checksum ");
	out_hex(sum);
	out_char(' ');
	out_hex(fsum);
	out_nl();
	out_flush();
	return 0;
}
