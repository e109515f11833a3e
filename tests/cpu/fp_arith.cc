// Reference program: double and single arithmetic (fadd, fsub, fmul, fdiv
// and the four fused forms) over special and ordinary values in every
// rounding mode, with FPSCR and the record forms' CR1.
#include "fptest.h"

namespace
{

const u64 dvals[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull, 0xbff8000000000000ull,
    0x4008000000000000ull, 0x3fb999999999999aull, 0x7fe1ccf385ebc8a0ull, 0xffe1ccf385ebc8a0ull,
    0x0010000000000000ull, 0x000fffffffffffffull, 0x0000000000000001ull, 0x7ff0000000000000ull,
    0xfff0000000000000ull, 0x7ff8000000000123ull, 0x7ff0000000000456ull, 0x3ff0000000000001ull,
    0x4330000000000001ull, 0xc00921fb54442d18ull,
};
// Values representable in single format, for the single-precision forms.
const u64 svals[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull, 0xbff8000000000000ull,
    0x3fb99999a0000000ull, 0x47efffffe0000000ull, 0x3810000000000000ull, 0x36a0000000000000ull,
    0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8002000000000ull, 0x7ff4000000000000ull,
    0x4170000020000000ull, 0xc1700000e0000000ull,
};

// FPCASE loads f1, f2 and f3 from frA, frB and frC. Multiplies therefore name register 3 as their
// second operand, and the fused forms read 0,1,3,2: f1 times f3, then f2 as addend.
FPCASE(f_fadd, "fadd 0,1,2")
FPCASE(f_fsub, "fsub 0,1,2")
FPCASE(f_fmul, "fmul 0,1,3")
FPCASE(f_fdiv, "fdiv 0,1,2")
FPCASE(f_fadds, "fadds 0,1,2")
FPCASE(f_fsubs, "fsubs 0,1,2")
FPCASE(f_fmuls, "fmuls 0,1,3")
FPCASE(f_fdivs, "fdivs 0,1,2")
FPCASE(f_fadd_rc, "fadd. 0,1,2")
FPCASE(f_fdivs_rc, "fdivs. 0,1,2")
FPCASE(f_fmadd, "fmadd 0,1,3,2")
FPCASE(f_fmsub, "fmsub 0,1,3,2")
FPCASE(f_fnmadd, "fnmadd 0,1,3,2")
FPCASE(f_fnmsub, "fnmsub 0,1,3,2")
FPCASE(f_fmadds, "fmadds 0,1,3,2")
FPCASE(f_fmsubs, "fmsubs 0,1,3,2")
FPCASE(f_fnmadds, "fnmadds 0,1,3,2")
FPCASE(f_fnmsubs, "fnmsubs. 0,1,3,2")

const fp_case dbl2[] = {{"fadd", f_fadd}, {"fsub", f_fsub}, {"fdiv", f_fdiv}, {"fadd.", f_fadd_rc}};
// Kept apart from dbl2 because fmul takes its second operand from frC, which two() fills when mul
// is true.
const fp_case dblmul[] = {{"fmul", f_fmul}};
const fp_case sgl2[] = {
    {"fadds", f_fadds}, {"fsubs", f_fsubs}, {"fdivs", f_fdivs}, {"fdivs.", f_fdivs_rc}};
const fp_case sglmul[] = {{"fmuls", f_fmuls}};
const fp_case dbl3[] = {
    {"fmadd", f_fmadd}, {"fmsub", f_fmsub}, {"fnmadd", f_fnmadd}, {"fnmsub", f_fnmsub}};
// The last label carries a dot because f_fnmsubs assembles the record form.
const fp_case sgl3[] = {
    {"fmadds", f_fmadds}, {"fmsubs", f_fmsubs}, {"fnmadds", f_fnmadds}, {"fnmsubs.", f_fnmsubs}};

// Runs every ordered pair of values in all four rounding modes. The operand slot not in use is
// passed as zero and still printed, since the input count is always 3.
void two(const fp_case *cs, unsigned n, const u64 *v, unsigned nv, bool mul)
{
	for (unsigned k = 0; k < n; k++)
		for (u32 rn = 0; rn < 4; rn++)
			for (unsigned i = 0; i < nv; i++)
				for (unsigned j = 0; j < nv; j++)
					fp_run(cs[k], v[i], mul ? 0 : v[j], mul ? v[j] : 0, rn, 3);
}

void three(const fp_case *cs, unsigned n, const u64 *v, unsigned nv)
{
	// The step of 3 gives RN 0 (nearest) and 3 (toward minus infinity). With every second addend,
	// dbl3 over dvals makes 4 * 2 * 18 * 18 * 9 = 23328 lines.
	for (unsigned k = 0; k < n; k++)
		for (u32 rn = 0; rn < 4; rn += 3)
			for (unsigned i = 0; i < nv; i++)
				for (unsigned j = 0; j < nv; j++)
					for (unsigned m = 0; m < nv; m += 2)
						fp_run(cs[k], v[i], v[m], v[j], rn, 3);
}

} // namespace

int main(int, char **)
{
	two(dbl2, N(dbl2), dvals, N(dvals), false);
	two(dblmul, N(dblmul), dvals, N(dvals), true);
	two(sgl2, N(sgl2), svals, N(svals), false);
	two(sglmul, N(sglmul), svals, N(svals), true);
	three(dbl3, N(dbl3), dvals, N(dvals));
	three(sgl3, N(sgl3), svals, N(svals));
	out_flush();
	return 0;
}
