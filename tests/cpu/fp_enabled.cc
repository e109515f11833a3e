// Reference program: overflow and underflow with their exceptions enabled
// (FPSCR[OE], FPSCR[UE]). The target receives the exponent-adjusted result
// (double: 1536; single, frsp and fres: 192) and FPSCR reports a normal
// number.
// The simulator's harness runs with MSR[FE0|FE1] clear, so the program goes
// on; the reference delivers SIGFPE instead, and compare.py --gdb steps it
// over each one (the result is in place by then).
#include "fptest.h"

namespace
{

FPCASE(f_fadd, "fadd 0,1,2")
FPCASE(f_fsub, "fsub 0,1,2")
FPCASE(f_fmul, "fmul 0,1,3")
FPCASE(f_fdiv, "fdiv 0,1,2")
FPCASE(f_fmadd, "fmadd 0,1,3,2")
FPCASE(f_fnmsub, "fnmsub 0,1,3,2")
FPCASE(f_fadds, "fadds 0,1,2")
FPCASE(f_fmuls, "fmuls 0,1,3")
FPCASE(f_fdivs, "fdivs 0,1,2")
FPCASE(f_fmadds, "fmadds 0,1,3,2")
FPCASE(f_frsp, "frsp 0,2")
FPCASE(f_fres, "fres 0,2")

struct op_case {
	fp_case c;
	u64 a, b, cc;
};

const op_case cases[] = {
    // Double overflow: exact, rounded, and a sum whose rounding carries out.
    {{"fmul", f_fmul}, 0x7e78000000000000ull, 0, 0x4630000000000000ull},
    {{"fmul", f_fmul}, 0x7fe0000000000001ull, 0, 0x4000000000000001ull},
    {{"fmul", f_fmul}, 0xffe0000000000001ull, 0, 0x4000000000000003ull},
    {{"fadd", f_fadd}, 0x7fefffffffffffffull, 0x7ca0000000000000ull, 0},
    {{"fsub", f_fsub}, 0xffefffffffffffffull, 0x7fe0000000000000ull, 0},
    {{"fdiv", f_fdiv}, 0x7fe0000000000000ull, 0x3c90000000000001ull, 0},
    {{"fmadd", f_fmadd}, 0x7e70000000000000ull, 0x0000000000000001ull, 0x4630000000000000ull},
    {{"fmadd", f_fmadd}, 0x7fe0000000000000ull, 0x7fe0000000000000ull, 0x3ff0000000000000ull},
    {{"fnmsub", f_fnmsub}, 0x7fe0000000000000ull, 0x7fe0000000000000ull, 0x4000000000000000ull},
    // Double underflow: exact tiny results count when UE is set.
    {{"fdiv", f_fdiv}, 0x0170000000000000ull, 0x4630000000000000ull, 0},
    {{"fmul", f_fmul}, 0x0010000000000001ull, 0, 0x3fefffffffffffffull},
    {{"fmul", f_fmul}, 0x0000000000000003ull, 0, 0x3fe0000000000000ull},
    {{"fadd", f_fadd}, 0x0000000000000010ull, 0x0000000000000010ull, 0},
    {{"fsub", f_fsub}, 0x0010000000000001ull, 0x0010000000000000ull, 0},
    {{"fmadd", f_fmadd}, 0x1a70000000000000ull, 0x8000000000000001ull, 0x2530000000000001ull},
    // Single overflow and underflow.
    {{"fmuls", f_fmuls}, 0x4630000000000000ull, 0, 0x4630000000000000ull},
    {{"fmuls", f_fmuls}, 0x47efffffe0000000ull, 0, 0x3ff0000020000000ull},
    {{"fadds", f_fadds}, 0x47efffffe0000000ull, 0x47efffffe0000000ull, 0},
    {{"fmuls", f_fmuls}, 0x39b0000000000000ull, 0, 0x39b0000000000000ull},
    {{"fdivs", f_fdivs}, 0x3810000020000000ull, 0x4000000000000000ull, 0},
    {{"fadds", f_fadds}, 0x36a0000000000000ull, 0x36a0000000000000ull, 0},
    {{"fmadds", f_fmadds}, 0x3810000000000000ull, 0xb810000000000000ull, 0x3ff0000020000000ull},
    // frsp of values outside the single range.
    {{"frsp", f_frsp}, 0, 0x4c70000000000001ull, 0},
    {{"frsp", f_frsp}, 0, 0xd2c0000000000000ull, 0},
    {{"frsp", f_frsp}, 0, 0x47efffffffffffffull, 0},
    {{"frsp", f_frsp}, 0, 0x3730000000000000ull, 0},
    {{"frsp", f_frsp}, 0, 0x3700000010000001ull, 0},
    {{"frsp", f_frsp}, 0, 0x0000000000000001ull, 0},
    {{"frsp", f_frsp}, 0, 0x7e70000000000000ull, 0},
    // fres, a single-precision result.
    {{"fres", f_fres}, 0, 0x3730000000000000ull, 0},
    {{"fres", f_fres}, 0, 0xb738000000000000ull, 0},
    {{"fres", f_fres}, 0, 0x3000000000000000ull, 0},
    {{"fres", f_fres}, 0, 0x47e0000000000000ull, 0},
    {{"fres", f_fres}, 0, 0x4800000000000000ull, 0},
    {{"fres", f_fres}, 0, 0x4ff0000000000000ull, 0},
    {{"fres", f_fres}, 0, 0x0000000000000001ull, 0},
};

const u32 enables[] = {0x00, 0x40, 0x20, 0x60};

} // namespace

int main(int, char **)
{
	// Each case with the exceptions disabled, with OE, with UE and with
	// both, in every rounding mode.
	for (const op_case &k : cases)
		for (u32 e : enables)
			for (u32 rn = 0; rn < 4; rn++)
				fp_run(k.c, k.a, k.b, k.cc, e | rn, 3);
	out_flush();
	return 0;
}
