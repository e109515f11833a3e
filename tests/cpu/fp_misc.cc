// Reference program: frsp, fctiw/fctiwz, fcmpu/fcmpo, fsel, the moves, and
// the FPSCR instructions (mtfsf, mtfsfi, mtfsb0/1, mcrfs, mffs).
#include "fptest.h"

namespace
{

// Several entries sit on conversion limits. For fctiw, 0x41dfffffffc00000 is 2147483647 and the
// next entry is one more; 0xc1e0000000200000 is one below the lowest 32-bit integer. For frsp,
// 0x47effffff0000000 is halfway between the largest single and 2 to the 128th, so nearest rounding
// overflows, while the entry before it rounds down to the largest single.
const u64 vals[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff8000000000000ull, 0xbff8000000000000ull,
    0x4004000000000000ull, 0xc004000000000000ull, 0x41dfffffffc00000ull, 0x41e0000000000000ull,
    0xc1e0000000000000ull, 0xc1e0000000200000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
    0x7ff8000000000000ull, 0x7ff4000000000000ull, 0x000fffffffffffffull, 0x47efffffefffffffull,
    0x47effffff0000000ull, 0x3810000000000000ull, 0x380fffffffffffffull, 0x36a0000000000000ull,
    0x369fffffffffffffull, 0x3fb999999999999aull, 0x4330000000000003ull, 0xbfe0000000000000ull,
};

// Forms with one operand read f2, so their value must go in the second slot of fp_run.
FPCASE(f_frsp, "frsp 0,2")
FPCASE(f_fres, "fres 0,2")
FPCASE(f_frsqrte, "frsqrte 0,2")
FPCASE(f_fadd, "fadd 0,1,2")
FPCASE(f_frsp_rc, "frsp. 0,2")
FPCASE(f_fctiw, "fctiw 0,2")
FPCASE(f_fctiwz, "fctiwz. 0,2")
FPCASE(f_fcmpu, "fcmpu 3,1,2\n\tmfcr 6\n\tstw 6,32(%[p])")
FPCASE(f_fcmpo, "fcmpo 5,1,2\n\tmfcr 6\n\tstw 6,32(%[p])")
FPCASE(f_fsel, "fsel 0,1,2,3")
FPCASE(f_fsel_rc, "fsel. 0,1,2,3")
FPCASE(f_fmr, "fmr 0,2")
FPCASE(f_fneg, "fneg. 0,2")
FPCASE(f_fabs, "fabs 0,2")
FPCASE(f_fnabs, "fnabs. 0,2")
FPCASE(f_mtfsf1, "mtfsf 0x80,2")
FPCASE(f_mtfsf2, "mtfsf 0x41,2")
FPCASE(f_mtfsf3, "mtfsf. 0x3e,2")
FPCASE(f_mtfsf4, "mtfsf 0xc0,2")
FPCASE(f_mtfsf5, "mtfsf 0xff,2")
FPCASE(f_mtfsfi, "mtfsfi 0,15")
FPCASE(f_mtfsfi2, "mtfsfi 1,9")
FPCASE(f_mtfsfi3, "mtfsfi. 7,2")
FPCASE(f_mtfsb1, "mtfsb1 3")
FPCASE(f_mtfsb1b, "mtfsb1 7")
FPCASE(f_mtfsb1c, ".long 0xfca0004d # mtfsb1. 5")
FPCASE(f_mtfsb0, "mtfsb0 0")
FPCASE(f_mtfsb0b, "mtfsb0 23")
FPCASE(f_mcrfs, "mcrfs 2,1\n\tmfcr 6\n\tstw 6,32(%[p])")
FPCASE(f_mcrfs2, "mcrfs 6,0\n\tmfcr 6\n\tstw 6,32(%[p])")
FPCASE(f_mcrfs3, "mcrfs 7,5\n\tmfcr 6\n\tstw 6,32(%[p])")

const fp_case one[] = {{"fres", f_fres},     {"frsqrte", f_frsqrte}, {"frsp", f_frsp},
		       {"frsp.", f_frsp_rc}, {"fctiw", f_fctiw},     {"fctiwz.", f_fctiwz},
		       {"fmr", f_fmr},       {"fneg.", f_fneg},      {"fabs", f_fabs},
		       {"fnabs.", f_fnabs}};
// The compares write CR fields 3 and 5. FPCASE clears CR first, so 1.0 against 2.0 (less than)
// gives 00080000 for fcmpu and 00000800 for fcmpo.
const fp_case two[] = {{"fcmpu", f_fcmpu}, {"fcmpo", f_fcmpo}};
const fp_case three[] = {{"fsel", f_fsel}, {"fsel.", f_fsel_rc}};
const fp_case fpscr[] = {
    {"mtfsf 80", f_mtfsf1},   {"mtfsf 41", f_mtfsf2},   {"mtfsf. 3e", f_mtfsf3},
    {"mtfsf c0", f_mtfsf4},   {"mtfsf ff", f_mtfsf5},   {"mtfsfi 0", f_mtfsfi},
    {"mtfsfi 1", f_mtfsfi2},  {"mtfsfi. 7", f_mtfsfi3}, {"mtfsb1 3", f_mtfsb1},
    {"mtfsb1 7", f_mtfsb1b},  {"mtfsb1. 5", f_mtfsb1c}, {"mtfsb0 0", f_mtfsb0},
    {"mtfsb0 23", f_mtfsb0b}, {"mcrfs 2,1", f_mcrfs},   {"mcrfs 6,0", f_mcrfs2},
    {"mcrfs 7,5", f_mcrfs3}};
// FPSCR starting values for the FPSCR instructions (no enable bits: the
// reference runs with FP exceptions precise).
const u32 fpscrs[] = {0, 1, 2, 3, 0x9ff80700, 0x02000000, 0x00100000, 0xfff7f703};
// mtfsf takes the low 32 bits of f2, so the high half of the second word must have no effect. No
// word sets an enable bit (mask 0xf8).
const u64 words[] = {0x0000000000000000ull, 0xfff80000ffffff07ull, 0x000000009a000000ull,
		     0x0000000000011102ull, 0x000000000a000000ull, 0x0000000070000000ull};

} // namespace

int main(int, char **)
{
	for (const fp_case &c : one)
		for (u32 rn = 0; rn < 4; rn++)
			for (u64 v : vals)
				fp_run(c, 0, v, 0, rn, 3);
	// Compares do not round, so one rounding mode is enough here.
	for (const fp_case &c : two)
		for (u64 a : vals)
			for (u64 b : vals)
				fp_run(c, a, b, 0, 0, 3);
	// The assembler order is frD, frA, frC, frB, so f2 is chosen when f1 is zero or greater, and
	// f3 when it is negative or a NaN. Minus zero counts as zero and yields 0x1111111111111111.
	for (const fp_case &c : three)
		for (u64 a : vals)
			fp_run(c, a, 0x1111111111111111ull, 0x2222222222222222ull, 0, 3);
	// Exceptions already recorded (FX clear): no new transition.
	const fp_case add = {"fadd", f_fadd};
	// The second operand is just over 2 to the -54th, so the sum is inexact in every mode. From
	// 0x02000000 (XX already set) FX stays clear; from 0 it becomes set. The mask strips the
	// exception enables from the starting value.
	for (u32 f : fpscrs)
		fp_run(add, 0x3ff0000000000000ull, 0x3c90000000000001ull, 0, f & ~0xf8u, 3);
	// Compares over FPSCR states with FR/FI set.
	for (const fp_case &c : two)
		for (u32 f : fpscrs)
			fp_run(c, 0x3ff0000000000000ull, 0x4000000000000000ull, 0, f & ~0xf8u, 3);
	// Instructions other than mtfsf do not read f2, so for them the word changes the printed input
	// but not the result.
	for (const fp_case &c : fpscr)
		for (u32 f : fpscrs)
			for (u64 w : words)
				fp_run(c, 0, w, 0, f, 3);
	out_flush();
	return 0;
}
