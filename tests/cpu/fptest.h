// Floating-point cases for the reference programs: operands are loaded from
// memory as bit patterns (the programs themselves use no floating point),
// FPSCR is set from a word, and the result, FPSCR and CR are stored back.
#pragma once

#include "lib.h"

// io[0..2] = frA, frB, frC; io[3] = the FPSCR value (low word); results:
// io[4] = frD, io[5] = FPSCR (low word of mffs), io[6] = CR.
typedef void (*fp_fn)(u64 *io);

struct fp_case {
	const char *name;
	fp_fn fn;
};

#define FP_CLOBBERS "f0", "f1", "f2", "f3", "f4", "f5", "memory", CLOBBERS

#define FPCASE(ID, TEXT)                                                                     \
	void ID(u64 *io)                                                                     \
	{                                                                                    \
		u32 cr;                                                                      \
		asm volatile(                                                                \
		    "lfd 1,0(%[p])\n\tlfd 2,8(%[p])\n\tlfd 3,16(%[p])\n\tlfd 4,24(%[p])\n\t" \
		    "mtfsf 0xff,4\n\tlfd 0,32(%[p])\n\tmtcrf 0xff,%[zero]\n\t" TEXT          \
		    "\n\tmffs 5\n\tstfd 0,32(%[p])\n\tstfd 5,40(%[p])\n\tmfcr %[cr]"         \
		    : [cr] "=&r"(cr)                                                         \
		    : [p] "b"(io), [zero] "r"(0)                                             \
		    : FP_CLOBBERS);                                                          \
		io[6] = cr;                                                                  \
	}

// Prints one case: name, RN, inputs, result, FPSCR and CR.
inline void fp_show(const char *name, const u64 *io, unsigned inputs)
{
	out_str(name);
	out_char(' ');
	out_dec(u32(io[3]) & 3);
	if (u32(io[3]) & ~3u) {
		out_char('/');
		out_hex(u32(io[3]));
	}
	for (unsigned i = 0; i < inputs; i++) {
		out_char(' ');
		out_hex64(io[i]);
	}
	out_str(" -> ");
	out_hex64(io[4]);
	out_char(' ');
	out_hex(u32(io[5]));
	out_char(' ');
	out_hex(u32(io[6]));
	out_nl();
}

inline void fp_run(const fp_case &c, u64 a, u64 b, u64 cc, u32 fpscr, unsigned inputs)
{
	u64 io[7] = {a, b, cc, fpscr, 0x5a5a5a5a5a5a5a5aull};
	c.fn(io);
	fp_show(c.name, io, inputs);
}

#define N(a) (sizeof(a) / sizeof((a)[0]))
