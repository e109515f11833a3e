// Table-driven instruction tests for the reference programs: each case is
// one asm text over %[d] (in and out), %[a] and %[b], run with given XER and
// CR = 0, and prints its inputs with rD, CR and XER.
#pragma once

#include "lib.h"

typedef void (*case_fn)(u32 a, u32 b, u32 d, u32 xer, u32 *out);

struct asm_case {
	const char *name;
	case_fn fn;
};

#define CASE(ID, TEXT)                                                              \
	void ID(u32 a, u32 b, u32 dx, u32 xer, u32 *w)                              \
	{                                                                           \
		u32 d = dx, cr, x;                                                  \
		asm volatile("mtxer %[xi]\n\tmtcrf 0xff,%[zero]\n\t" TEXT           \
			     "\n\tmfcr %[cr]\n\tmfxer %[x]"                         \
			     : [d] "+&r"(d), [cr] "=&r"(cr), [x] "=&r"(x)           \
			     : [a] "b"(a), [b] "b"(b), [xi] "r"(xer), [zero] "r"(0) \
			     : CLOBBERS);                                           \
		w[0] = d;                                                           \
		w[1] = cr;                                                          \
		w[2] = x;                                                           \
	}

// Runs every case over a x b (and the given d and XER values).
inline void run_cases(const asm_case *cases, unsigned n, const u32 *as, unsigned na, const u32 *bs,
		      unsigned nb, const u32 *xers, unsigned nx)
{
	for (unsigned k = 0; k < n; k++)
		for (unsigned i = 0; i < na; i++)
			for (unsigned j = 0; j < nb; j++)
				for (unsigned x = 0; x < nx; x++) {
					u32 w[7] = {as[i], bs[j], 0x5a5a5a5a, xers[x]};
					cases[k].fn(as[i], bs[j], 0x5a5a5a5a, xers[x], w + 4);
					out_line(cases[k].name, w, 7);
				}
}

#define N(a) (sizeof(a) / sizeof((a)[0]))
