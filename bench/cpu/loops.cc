// The processor benchmark's loops, one per run: `loops integer N`,
// `loops memory N` or `loops fp N` runs N million rounds of a tight loop of
// that kind and prints a checksum, so that both runners can be seen to do
// the same work. `integer2`, `memory2` and `fp2` are the same operations in
// another order (the simulator's speed must not hang on one order).
//   integer: dependent adds, shifts, rotates and logic, with a counted
//            branch;
//   memory:  loads and stores walking a 64 KB table word by word, with
//            byte and halfword accesses beside them;
//   fp:      a dependent chain of double multiply-adds, multiplies, adds
//            and a divide, every few rounds a single-precision step.
#include "../../tests/cpu/lib.h"

namespace
{

u32 table[16384];
alignas(8) const double fconst[4] = {1.0000001, 0.9999999, 0.5, 3.0};

bool is(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

// Each round is 8 instructions.
u32 integer_loop(u32 rounds)
{
	u32 a = 1, b = 2, c = 3;
	asm volatile("mtctr %[n]\n"
		     "1:\taddi %[a],%[a],7\n\t"
		     "xor %[b],%[b],%[a]\n\t"
		     "rlwinm %[c],%[b],5,0,31\n\t"
		     "add %[a],%[a],%[c]\n\t"
		     "subf %[b],%[c],%[b]\n\t"
		     "slwi %[c],%[a],3\n\t"
		     "or %[c],%[c],%[b]\n\t"
		     "bdnz 1b"
		     : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c)
		     : [n] "r"(rounds)
		     : "ctr");
	return a ^ b ^ c;
}

// Each round is 10 instructions over one word of the table.
u32 memory_loop(u32 rounds)
{
	u32 sum = 0, p = 0, t = 0;
	asm volatile("mtctr %[n]\n\t"
		     "li %[p],0\n"
		     "1:\tlwzx %[t],%[base],%[p]\n\t"
		     "add %[sum],%[sum],%[t]\n\t"
		     "addi %[t],%[t],1\n\t"
		     "stwx %[t],%[base],%[p]\n\t"
		     "lbzx %[t],%[base],%[p]\n\t"
		     "sthx %[t],%[base],%[p]\n\t"
		     "addi %[p],%[p],4\n\t"
		     "andi. %[p],%[p],0xfffc\n\t"
		     "xor %[sum],%[sum],%[t]\n\t"
		     "bdnz 1b"
		     : [sum] "+r"(sum), [p] "=&r"(p), [t] "=&r"(t)
		     : [n] "r"(rounds), [base] "b"(table)
		     : "ctr", "cr0", "memory");
	return sum;
}

// The FP loops' start: CTR, the constants in f1-f4, f5 = f1.
#define FP_LOOP_START        \
	"mtctr %[n]\n\t"     \
	"lfd 1,0(%[k])\n\t"  \
	"lfd 2,8(%[k])\n\t"  \
	"lfd 3,16(%[k])\n\t" \
	"lfd 4,24(%[k])\n\t" \
	"fmr 5,1\n"

// Each round is 8 instructions; the chain grows by about 1/6 a round.
u32 fp_loop(u32 rounds)
{
	alignas(8) double out = 0;
	asm volatile(FP_LOOP_START "1:\tfmadd 5,5,1,3\n\t"
				   "fmul 5,5,2\n\t"
				   "fsub 5,5,3\n\t"
				   "fmadd 6,5,4,3\n\t"
				   "fdiv 6,6,4\n\t"
				   "fsubs 7,6,5\n\t"
				   "fadd 5,5,7\n\t"
				   "bdnz 1b\n\t"
				   "stfd 5,0(%[o])"
		     :
		     : [n] "r"(rounds), [k] "b"(fconst), [o] "b"(&out)
		     : "ctr", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "memory");
	u64 bits;
	__builtin_memcpy(&bits, &out, 8);
	return fold64(bits);
}

// integer_loop's operations reordered: the same 8 a round, other
// dependences.
u32 integer_loop2(u32 rounds)
{
	u32 a = 1, b = 2, c = 3;
	asm volatile("mtctr %[n]\n"
		     "1:\txor %[b],%[b],%[a]\n\t"
		     "slwi %[c],%[a],3\n\t"
		     "addi %[a],%[a],7\n\t"
		     "or %[c],%[c],%[b]\n\t"
		     "subf %[b],%[c],%[b]\n\t"
		     "rlwinm %[c],%[b],5,0,31\n\t"
		     "add %[a],%[a],%[c]\n\t"
		     "bdnz 1b"
		     : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c)
		     : [n] "r"(rounds)
		     : "ctr");
	return a ^ b ^ c;
}

// memory_loop's operations reordered.
u32 memory_loop2(u32 rounds)
{
	u32 sum = 0, p = 0, t = 0, u = 0;
	asm volatile("mtctr %[n]\n\t"
		     "li %[p],0\n"
		     "1:\tlbzx %[u],%[base],%[p]\n\t"
		     "lwzx %[t],%[base],%[p]\n\t"
		     "xor %[sum],%[sum],%[u]\n\t"
		     "addi %[t],%[t],1\n\t"
		     "sthx %[u],%[base],%[p]\n\t"
		     "add %[sum],%[sum],%[t]\n\t"
		     "stwx %[t],%[base],%[p]\n\t"
		     "addi %[p],%[p],4\n\t"
		     "andi. %[p],%[p],0xfffc\n\t"
		     "bdnz 1b"
		     : [sum] "+r"(sum), [p] "=&r"(p), [t] "=&r"(t), [u] "=&r"(u)
		     : [n] "r"(rounds), [base] "b"(table)
		     : "ctr", "cr0", "memory");
	return sum;
}

// fp_loop's operations reordered.
u32 fp_loop2(u32 rounds)
{
	alignas(8) double out = 0;
	asm volatile(FP_LOOP_START "\tfmr 6,1\n"
				   "1:\tfmadd 6,5,4,3\n\t"
				   "fmadd 5,5,1,3\n\t"
				   "fdiv 6,6,4\n\t"
				   "fmul 5,5,2\n\t"
				   "fsubs 7,6,5\n\t"
				   "fsub 5,5,3\n\t"
				   "fadd 5,5,7\n\t"
				   "bdnz 1b\n\t"
				   "stfd 5,0(%[o])"
		     :
		     : [n] "r"(rounds), [k] "b"(fconst), [o] "b"(&out)
		     : "ctr", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "memory");
	u64 bits;
	__builtin_memcpy(&bits, &out, 8);
	return fold64(bits);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return 1;
	u32 millions = dec_arg(argv[2]);
	u32 sum = 0;
	for (u32 m = 0; m < millions; m++) {
		if (is(argv[1], "integer"))
			sum += integer_loop(1000000);
		else if (is(argv[1], "memory"))
			sum += memory_loop(1000000);
		else if (is(argv[1], "fp"))
			sum += fp_loop(1000000);
		else if (is(argv[1], "integer2"))
			sum += integer_loop2(1000000);
		else if (is(argv[1], "memory2"))
			sum += memory_loop2(1000000);
		else if (is(argv[1], "fp2"))
			sum += fp_loop2(1000000);
		else
			return 1;
	}
	out_checksum(sum);
	return 0;
}
