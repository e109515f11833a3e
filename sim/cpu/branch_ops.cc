// Branches: b, bc, bclr and bcctr with every BO/BI form and link, plus the
// rest of opcode 19 (rfi and isync live with the system instructions).
#include "ops.h"

namespace sim
{

namespace
{

// i.imm = displacement (or absolute target with AA), i.d = BO, i.a = BI,
// i.c = LK.

template <bool AA, bool LK, Reach R = Reach::any>
bool op_b(Core &c, const Insn &i, uint32_t at)
{
	if (LK)
		c.r.lr = at + 4;
	BRANCH_TAKEN(c, i, AA ? i.imm : at + i.imm, R);
}

inline bool bo_ok(Core &c, unsigned bo, unsigned bi)
{
	bool ctr_ok = true;
	if (!(bo & 0x04)) {
		c.r.ctr--;
		ctr_ok = (c.r.ctr == 0) == bool(bo & 0x02);
	}
	bool cond_ok = (bo & 0x10) || (((c.r.cr >> (31 - bi)) & 1) == ((bo >> 3) & 1));
	return ctr_ok && cond_ok;
}

// The common forms decoded to their own handlers: branch on a CR bit
// (BO 0b001zy / 0b011zy), bdnz (BO 0b1z00y) and bdz (0b1z01y).
template <bool WANT, Reach R = Reach::any>
bool op_bc_cr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (((c.r.cr >> (31 - i.a)) & 1) != WANT)
		NEXT(c, i);
	BRANCH_TAKEN(c, i, at + i.imm, R);
}
template <bool ZERO, Reach R = Reach::any>
bool op_bdnz(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if ((--c.r.ctr == 0) != ZERO)
		NEXT(c, i);
	BRANCH_TAKEN(c, i, at + i.imm, R);
}

template <bool AA, bool LK, Reach R = Reach::any>
bool op_bc(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	bool taken = bo_ok(c, i.d, i.a);
	if (LK)
		c.r.lr = at + 4;
	if (!taken)
		NEXT(c, i);
	BRANCH_TAKEN(c, i, AA ? i.imm : at + i.imm, R);
}

// bclr and bcctr. With BO asking for a CTR decrement, bcctr is an invalid
// form; the target is then the CTR before the decrement.
template <bool CTR, bool LK>
bool op_bcreg(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t target = (CTR ? c.r.ctr : c.r.lr) & ~3u;
	bool taken = bo_ok(c, i.d, i.a);
	if (LK)
		c.r.lr = at + 4;
	if (!taken)
		NEXT(c, i);
	BRANCH_TAKEN(c, i, target, Reach::any);
}

// The relative forms, by where their target lies.
struct RelativeBranch {
	Handler any, page, line;
};
#define REACHES(fn, ...)                                                   \
	{                                                                  \
		fn<__VA_ARGS__, Reach::any>, fn<__VA_ARGS__, Reach::page>, \
		    fn<__VA_ARGS__, Reach::line>                           \
	}
constexpr RelativeBranch relative_branches[] = {
    REACHES(op_b, false, false), REACHES(op_b, false, true), REACHES(op_bc, false, false),
    REACHES(op_bc, false, true), REACHES(op_bc_cr, false),   REACHES(op_bc_cr, true),
    REACHES(op_bdnz, false),     REACHES(op_bdnz, true)};
#undef REACHES

#define AALK(fn)                                                \
	((w & 2) ? ((w & 1) ? fn<true, true> : fn<true, false>) \
		 : ((w & 1) ? fn<false, true> : fn<false, false>))

} // namespace

Handler branch_for_reach(Handler f, Reach r)
{
	if (r == Reach::any)
		return f;
	for (const RelativeBranch &b : relative_branches)
		if (f == b.any)
			return r == Reach::page ? b.page : b.line;
	return f;
}

Reach reach_of(const Line &l, const Insn &b)
{
	if (b.local == NOT_LOCAL)
		return Reach::any;
	const Insn *t =
	    reinterpret_cast<const Insn *>(reinterpret_cast<const char *>(&b) + b.local);
	return t >= &l.insn[0] && t < &l.insn[LINE_INSNS] ? Reach::line : Reach::page;
}

bool decode_branch(uint32_t w, Insn &i)
{
	unsigned op = w >> 26;
	i.d = uint8_t(op_rd(w));
	i.a = uint8_t(op_ra(w));
	switch (op) {
	case 18: {
		uint32_t li = w & 0x03fffffc;
		if (li & 0x02000000)
			li |= 0xfc000000;
		i.imm = li;
		i.fn = AALK(op_b);
		return true;
	}
	case 16: {
		i.imm = op_simm(w & 0xfffc);
		i.fn = AALK(op_bc);
		unsigned bo = i.d & 0x1e; // the hint bit does not matter
		if (w & 3)
			return true;
		if (bo == 0x0c || bo == 0x04)
			i.fn = bo == 0x0c ? op_bc_cr<true> : op_bc_cr<false>;
		else if ((bo & 0x14) == 0x10)
			i.fn = (bo & 0x02) ? op_bdnz<true> : op_bdnz<false>;
		return true;
	}
	case 19:
		switch (op_xo10(w)) {
		case 16:
			i.fn = (w & 1) ? op_bcreg<false, true> : op_bcreg<false, false>;
			return true;
		case 528:
			i.fn = (w & 1) ? op_bcreg<true, true> : op_bcreg<true, false>;
			return true;
		default:
			return decode_cr_logic(w, i);
		}
	default:
		return false;
	}
}

} // namespace sim
