// The integer instructions a block runs in place: arithmetic (the OE
// forms and the divides too), logic, rotates, shifts, compares, the CR
// instructions and the moves to and from LR, CTR, XER and CR. Results go
// straight into the host registers that hold the guest's, in two-operand
// form where the guest's allows.
#include "jit_emit.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)

namespace sim::jit
{

using namespace Xbyak;
using namespace Xbyak::util;

namespace
{
uint32_t helper_time_base(Core *c, uint32_t upper)
{
	uint64_t tb = c->tb_read();
	return upper ? uint32_t(tb >> 32) : uint32_t(tb);
}
} // namespace

void Emitter::alu(Alu k, const Operand &d, const Operand &s)
{
	switch (k) {
	case Alu::add:
		add(d, s);
		break;
	case Alu::sub:
		sub(d, s);
		break;
	case Alu::and_:
		and_(d, s);
		break;
	case Alu::or_:
		or_(d, s);
		break;
	case Alu::xor_:
		xor_(d, s);
		break;
	}
}

void Emitter::alu(Alu k, const Operand &d, uint32_t imm)
{
	switch (k) {
	case Alu::add:
		add(d, imm);
		break;
	case Alu::sub:
		sub(d, imm);
		break;
	case Alu::and_:
		and_(d, imm);
		break;
	case Alu::or_:
		or_(d, imm);
		break;
	case Alu::xor_:
		xor_(d, imm);
		break;
	}
}

// GPR d = GPR a op GPR b.
void Emitter::binop(Alu k, unsigned d, unsigned a, unsigned b, bool commutes)
{
	if (in_reg(d)) {
		const Reg32 &dr = reg(d);
		if (d == a) {
			alu(k, dr, gpr(b));
		} else if (d == b && commutes) {
			alu(k, dr, gpr(a));
		} else if (d == b) {
			mov(eax, gpr(a));
			alu(k, eax, dr);
			mov(dr, eax);
		} else if (k == Alu::add && in_reg(a) && in_reg(b)) {
			lea(dr, ptr[Reg64(reg(a).getIdx()) + Reg64(reg(b).getIdx())]);
		} else {
			mov(dr, gpr(a));
			alu(k, dr, gpr(b));
		}
		return;
	}
	if (d == a && in_reg(b)) {
		alu(k, mem_[d], reg(b));
	} else if (d == b && commutes && in_reg(a)) {
		alu(k, mem_[d], reg(a));
	} else {
		mov(eax, gpr(a));
		alu(k, eax, gpr(b));
		mov(mem_[d], eax);
	}
}

// GPR d = GPR a op imm.
void Emitter::binop_imm(Alu k, unsigned d, unsigned a, uint32_t imm)
{
	if (in_reg(d)) {
		const Reg32 &dr = reg(d);
		if (d == a) {
			if (imm || (k != Alu::add && k != Alu::or_ && k != Alu::xor_))
				alu(k, dr, imm);
		} else if (k == Alu::add && in_reg(a)) {
			lea(dr, ptr[Reg64(reg(a).getIdx()) + int32_t(imm)]);
		} else {
			mov(dr, gpr(a));
			alu(k, dr, imm);
		}
		return;
	}
	if (d == a) {
		alu(k, mem_[d], imm);
	} else {
		mov(eax, gpr(a));
		alu(k, eax, imm);
		mov(mem_[d], eax);
	}
}

// XER[CA] from the host carry (or its complement). Clobbers ecx.
void Emitter::set_ca_from_cf()
{
	sbb(ecx, ecx);
	and_(ecx, XER_CA);
	and_(xer(), ~XER_CA);
	or_(xer(), ecx);
}

void Emitter::set_ca_from_ncf()
{
	cmc();
	set_ca_from_cf();
}

namespace
{
// What an instruction the emitter takes in place does with XER[CA]: sets
// it from its operands alone, reads it and sets it again, or reads or
// writes XER otherwise (mfxer, mtxer, mcrxr).
enum class CaUse : uint8_t { none, sets, updates, xer };
CaUse ca_use(uint32_t w)
{
	unsigned op = w >> 26;
	if (op == 8 || op == 12 || op == 13) // subfic, addic, addic.
		return CaUse::sets;
	if (op != 31)
		return CaUse::none;
	unsigned xo = (w >> 1) & 0x3ff;
	switch (xo & 0x1ff) {
	case 10: // addc
	case 8:  // subfc
		return CaUse::sets;
	case 138: // adde
	case 202: // addze
	case 234: // addme
	case 136: // subfe
	case 200: // subfze
	case 232: // subfme
		return CaUse::updates;
	default:
		break;
	}
	if (xo == 824 || xo == 792) // srawi, sraw
		return CaUse::sets;
	unsigned n = ((w >> 16) & 31) | ((w >> 6) & 0x3e0);
	if (((xo == 339 || xo == 467) && n == spr::XER) || xo == 512)
		return CaUse::xer;
	return CaUse::none;
}
// The XO forms among them with OE, whose overflow code follows the carry's.
bool overflow_enabled(uint32_t w)
{
	unsigned xo = (w >> 1) & 0x3ff;
	return w >> 26 == 31 && (w & 0x400) && xo != 824 && xo != 792 &&
	       (ca_use(w) == CaUse::sets || ca_use(w) == CaUse::updates);
}
} // namespace

// Whether the code of `in` leaves the host's flags alone: a compare (its
// field stays pending), or, in the body of a group of accesses, a word or
// byte load or store (a move at its offset).
bool Emitter::keeps_flags(const InsnInfo &in) const
{
	unsigned op = in.w >> 26, xo = (in.w >> 1) & 0x3ff;
	if (in.kind == Kind::pure)
		return op == 10 || op == 11 || (op == 31 && (xo == 0 || xo == 32));
	return in.kind == Kind::access && op >= 32 && op <= 39 && group_first_ >= 0;
}

// The instruction before k that leaves XER[CA] in the host's carry flag
// for k, which reads it, else -1: one that sets CA, in sequence, with
// only instructions between that keep the flags, none of them a way in
// from elsewhere or a check of the budget, and no overflow's code; an
// access between them, in the body of the group both are in.
int Emitter::ca_setter_for(unsigned k) const
{
	const Region &r = *r_;
	if (k >= r.insns.size() || r.insns[k].kind != Kind::pure ||
	    ca_use(r.insns[k].w) != CaUse::updates || overflow_enabled(r.insns[k].w))
		return -1;
	bool access = false;
	for (unsigned j = k; j-- > cur_->from;) {
		unsigned i = j + 1;
		if (r.loop_head[i] || r.stop_check[i] || !cur_->incoming[i].empty())
			return -1;
		const InsnInfo &in = r.insns[j];
		CaUse u = ca_use(in.w);
		if (in.kind == Kind::pure && (u == CaUse::sets || u == CaUse::updates)) {
			if (overflow_enabled(in.w) ||
			    (access && (int(j) <= group_first_ || int(k) > group_last_)))
				return -1;
			return int(j);
		}
		if (!keeps_flags(in))
			return -1;
		access = access || in.kind == Kind::access;
	}
	return -1;
}

// Whether every way on from instruction k sets XER[CA] before anything can
// read it: instructions in place, and branches forward within the region,
// up to an instruction that sets CA, with no way out between (a loop's
// head and a check after a call-out may leave; so may a taken branch
// after a call-out, which a branch reached through a join may follow).
bool Emitter::ca_dead_at(unsigned k, bool joined) const
{
	const Region &r = *r_;
	for (unsigned from = k; k < r.insns.size(); k++) {
		const InsnInfo &in = r.insns[k];
		if (r.loop_head[k] || r.stop_check[k])
			return false;
		if (in.kind == Kind::branch) {
			for (const InsnInfo &b : r.insns)
				joined = joined || (b.target >= int(from) && b.target <= int(k));
			if (joined || st_.callouts || in.target <= int(k) ||
			    !ca_dead_at(unsigned(in.target), true))
				return false;
			if (!in.falls_through)
				return true;
			continue;
		}
		if (in.kind != Kind::pure)
			return false;
		switch (ca_use(in.w)) {
		case CaUse::sets:
			return true;
		case CaUse::updates:
		case CaUse::xer:
			return false;
		case CaUse::none:
			break;
		}
	}
	return false;
}

Emitter::CaOut Emitter::ca_out() const
{
	const Region &r = *r_;
	for (unsigned k = k_ + 1; k < r.insns.size() && k <= k_ + 8; k++) {
		if (ca_setter_for(k) == int(k_))
			return CaOut::flags;
		if (!keeps_flags(r.insns[k]))
			break;
	}
	return ca_dead_at(k_ + 1, false) ? CaOut::none : CaOut::xer;
}

void Emitter::emit_pure(const InsnInfo &in)
{
	unsigned op = in.w >> 26;
	bool ok = op == 19   ? emit_cr(in)
		  : op == 31 ? emit_xo(in) || emit_logical(in)
			     : emit_integer(in);
	if (!ok) { // describe() promised what the emitter cannot do
		fprintf(stderr, "consolesim: no translation of %08" PRIx32 "\n", in.w);
		abort();
	}
}

// The D and M forms.
bool Emitter::emit_integer(const InsnInfo &in)
{
	uint32_t w = in.w;
	unsigned op = w >> 26;
	unsigned rs = (w >> 21) & 31, ra = (w >> 16) & 31, rb = (w >> 11) & 31;
	bool rc = w & 1;
	uint32_t simm = op_simm(w);
	switch (op) {
	case 7: // mulli
		if (in_reg(rs)) {
			imul(reg(rs), gpr(ra), int32_t(simm));
		} else {
			imul(eax, gpr(ra), int32_t(simm));
			mov(gpr(rs), eax);
		}
		return true;
	case 8: // subfic
		mov(eax, simm);
		sub(eax, gpr(ra));
		mov(gpr(rs), eax);
		switch (ca_out()) {
		case CaOut::xer:
			set_ca_from_ncf();
			break;
		case CaOut::flags:
			cmc();
			break;
		case CaOut::none:
			break;
		}
		return true;
	case 10: // cmpli
		set_pending(rs >> 2, Pending{Cmp::imm, false, uint8_t(ra), 0, w & 0xffff});
		return true;
	case 11: // cmpi
		set_pending(rs >> 2, Pending{Cmp::imm, true, uint8_t(ra), 0, simm});
		return true;
	case 12: // addic
	case 13: // addic.
		if (rs == ra) {
			add(gpr(rs), simm);
		} else {
			mov(eax, gpr(ra));
			add(eax, simm);
			mov(gpr(rs), eax);
		}
		if (ca_out() == CaOut::xer)
			set_ca_from_cf();
		if (op == 13)
			record(rs);
		return true;
	case 14: // addi, li
	case 15: // addis, lis
		if (ra)
			binop_imm(Alu::add, rs, ra, in.dec.imm);
		else
			mov(gpr(rs), in.dec.imm);
		return true;
	case 20: { // rlwimi
		uint32_t m = in.dec.imm;
		mov(eax, gpr(rs));
		if (rb)
			rol(eax, uint8_t(rb));
		and_(eax, m);
		and_(gpr(ra), ~m);
		or_(gpr(ra), eax);
		if (rc)
			record(ra);
		return true;
	}
	case 21: { // rlwinm
		uint32_t m = in.dec.imm;
		const Operand &src = gpr(rs);
		const Reg32 &d = in_reg(ra) ? reg(ra) : eax;
		if (rb == 0 && m == 0xff) {
			if (src.isMEM())
				movzx(d, byte[rbx + o_.gpr + 4 * int(rs)]);
			else
				movzx(d, Reg8(src.getIdx(), true));
		} else if (rb == 0 && m == 0xffff) {
			if (src.isMEM())
				movzx(d, word[rbx + o_.gpr + 4 * int(rs)]);
			else
				movzx(d, Reg16(src.getIdx()));
		} else {
			if (ra != rs || !in_reg(ra))
				mov(d, src);
			// A field rotated down to bit 0 without wrapping: one
			// extract, off the source's dependency chain but for itself.
			unsigned len = unsigned(__builtin_popcount(m));
			bool field =
			    rb && (m & (m + 1)) == 0 && m != 0xffffffff && 32 - rb + len <= 32;
			if (rb && m == (0xffffffffu << rb))
				shl(d, uint8_t(rb));
			else if (rb && m == (0xffffffffu >> (32 - rb)))
				shr(d, uint8_t(32 - rb));
			else if (field && s_.bmi1) {
				mov(ecx, (32 - rb) | len << 8);
				bextr(d, d, ecx);
			} else {
				if (rb)
					rol(d, uint8_t(rb));
				if (m != 0xffffffff)
					and_(d, m);
			}
		}
		if (!in_reg(ra))
			mov(gpr(ra), eax);
		if (rc)
			record(ra);
		return true;
	}
	case 23: // rlwnm
		mov(ecx, gpr(rb));
		mov(eax, gpr(rs));
		rol(eax, cl);
		if (in.dec.imm != 0xffffffff)
			and_(eax, in.dec.imm);
		mov(gpr(ra), eax);
		if (rc)
			record(ra);
		return true;
	case 24: // ori, oris
	case 25:
	case 26: // xori, xoris
	case 27:
	case 28: // andi., andis.
	case 29: {
		uint32_t imm = (op & 1) ? (w & 0xffff) << 16 : w & 0xffff;
		Alu k = op <= 25 ? Alu::or_ : op <= 27 ? Alu::xor_ : Alu::and_;
		if (op >= 28 || imm || rs != ra)
			binop_imm(k, ra, rs, imm);
		if (op >= 28)
			record(ra);
		return true;
	}
	default:
		return false;
	}
}

// The XO forms: add and subtract (with carry), negate, multiply and
// divide, with OE and Rc.
bool Emitter::emit_xo(const InsnInfo &in)
{
	uint32_t w = in.w;
	unsigned rd = (w >> 21) & 31, ra = (w >> 16) & 31, rb = (w >> 11) & 31;
	unsigned xo = (w >> 1) & 0x3ff, xo9 = xo & 0x1ff;
	bool rc = w & 1, oe = xo & 0x200;
	bool ca = false; // sets XER[CA] from the host carry
	switch (xo9) {
	case 266: // add
	case 40:  // subf
	case 235: // mullw
		if (!oe) {
			if (xo9 == 266)
				binop(Alu::add, rd, ra, rb, true);
			else if (xo9 == 40)
				binop(Alu::sub, rd, rb, ra, false);
			else if (in_reg(rd) && rd == ra)
				imul(reg(rd), gpr(rb));
			else if (in_reg(rd) && rd == rb)
				imul(reg(rd), gpr(ra));
			else {
				mov(eax, gpr(ra));
				imul(eax, gpr(rb));
				mov(gpr(rd), eax);
			}
			if (rc)
				record(rd);
			return true;
		}
		break;
	case 104: // neg
		if (!oe) {
			if (rd != ra) {
				if (in_reg(rd) || in_reg(ra)) {
					mov(gpr(rd), gpr(ra));
				} else {
					mov(eax, gpr(ra));
					mov(gpr(rd), eax);
				}
			}
			neg(gpr(rd));
			if (rc)
				record(rd);
			return true;
		}
		break;
	case 10:
	case 138:
	case 202:
	case 234:
	case 8:
	case 136:
	case 200:
	case 232:
	case 75:
	case 11:
	case 491:
	case 459:
		break;
	default:
		return false;
	}
	// An overflow sets XER[SO], which every pending field would copy.
	if (oe)
		flush_all();
	Label done, special;
	bool sign = xo9 == 491;
	switch (xo9) {
	case 266:
		mov(eax, gpr(ra));
		add(eax, gpr(rb));
		break;
	case 10: // addc
		mov(eax, gpr(ra));
		add(eax, gpr(rb));
		ca = true;
		break;
	case 138: // adde
	case 202: // addze
	case 234: // addme
		mov(eax, gpr(ra));
		carry_in();
		if (xo9 == 138)
			adc(eax, gpr(rb));
		else
			adc(eax, xo9 == 202 ? 0 : -1);
		ca = true;
		break;
	case 40: // subf
		mov(eax, gpr(rb));
		sub(eax, gpr(ra));
		break;
	case 8: // subfc: b + ~a + 1, whose carry is the borrow's complement
		mov(eax, gpr(rb));
		sub(eax, gpr(ra));
		cmc();
		ca = true;
		break;
	case 136: // subfe
	case 200: // subfze
	case 232: // subfme
		mov(eax, gpr(ra));
		not_(eax);
		carry_in();
		if (xo9 == 136)
			adc(eax, gpr(rb));
		else
			adc(eax, xo9 == 200 ? 0 : -1);
		ca = true;
		break;
	case 104: // neg
		mov(eax, gpr(ra));
		neg(eax);
		break;
	case 235: // mullw
		mov(eax, gpr(ra));
		imul(eax, gpr(rb));
		break;
	case 75: // mulhw
	case 11: // mulhwu
		mov(eax, gpr(ra));
		if (xo9 == 75)
			imul(gpr(rb));
		else
			mul(gpr(rb));
		mov(eax, edx);
		break;
	case 491: // divw
	case 459: // divwu
	{
		// The host faults where the result is undefined (a zero
		// divisor, or -2^31 / -1): the guest's values then, with OV.
		mov(ecx, gpr(rb));
		mov(eax, gpr(ra));
		test(ecx, ecx);
		jz(special, T_NEAR);
		if (xo9 == 491) {
			Label normal;
			cmp(ecx, -1);
			jne(normal, T_NEAR);
			cmp(eax, 0x80000000);
			je(special, T_NEAR);
			L(normal);
			cdq();
			idiv(ecx);
		} else {
			xor_(edx, edx);
			div(ecx);
		}
		// OV as each way ends, so that no scratch register is taken
		// from the guest's (SO keeps any earlier overflow).
		if (oe)
			and_(xer(), ~XER_OV);
		break;
	}
	}
	L(done);
	bool div = xo9 == 491 || xo9 == 459;
	if (div) {
		cold_.push_back([this, special, done, sign, oe]() mutable {
			L(special);
			// divw: -1 for a negative dividend over 0, else 0.
			if (sign) {
				test(ecx, ecx);
				setz(dl);
				sar(eax, 31);
				movzx(edx, dl);
				neg(edx);
				and_(eax, edx);
			} else {
				xor_(eax, eax);
			}
			if (oe)
				or_(xer(), XER_OV | XER_SO);
			jmp(done, T_NEAR);
		});
	}
	// CA into XER, else left in CF for the next instruction (seto and mov
	// keep the flags), else not kept.
	if (oe && !div)
		seto(dl);
	mov(gpr(rd), eax);
	if (ca && ca_out() == CaOut::xer)
		set_ca_from_cf();
	if (oe && !div) {
		// OV from the host; SO keeps any earlier one.
		movzx(edx, dl);
		shl(edx, 30);
		mov(ecx, xer());
		and_(ecx, ~XER_OV);
		or_(ecx, edx);
		add(edx, edx);
		or_(ecx, edx);
		mov(xer(), ecx);
	}
	if (rc)
		record(rd);
	return true;
}

// The rest of opcode 31 the emitter takes: logic, counts, extensions,
// shifts, compares, the CR moves, and the SPR moves of LR, CTR and XER.
bool Emitter::emit_logical(const InsnInfo &in)
{
	uint32_t w = in.w;
	unsigned rs = (w >> 21) & 31, ra = (w >> 16) & 31, rb = (w >> 11) & 31;
	unsigned xo = (w >> 1) & 0x3ff;
	bool rc = w & 1;
	switch (xo) {
	case 28: // and
		binop(Alu::and_, ra, rs, rb, true);
		break;
	case 444: // or, mr
		if (rs == rb) {
			if (ra != rs) {
				if (in_reg(ra) || in_reg(rs)) {
					mov(gpr(ra), gpr(rs));
				} else {
					mov(eax, gpr(rs));
					mov(gpr(ra), eax);
				}
			}
		} else {
			binop(Alu::or_, ra, rs, rb, true);
		}
		break;
	case 316: // xor
		binop(Alu::xor_, ra, rs, rb, true);
		break;
	case 476: // nand
	case 124: // nor
	case 284: // eqv
		binop(xo == 476 ? Alu::and_ : xo == 124 ? Alu::or_ : Alu::xor_, ra, rs, rb, true);
		not_(gpr(ra));
		break;
	case 60:  // andc
	case 412: // orc
		mov(ecx, gpr(rb));
		not_(ecx);
		mov(eax, gpr(rs));
		if (xo == 60)
			and_(eax, ecx);
		else
			or_(eax, ecx);
		mov(gpr(ra), eax);
		break;
	case 26: // cntlzw
		mov(edx, -1);
		bsr(eax, gpr(rs));
		cmovz(eax, edx);
		mov(ecx, 31);
		sub(ecx, eax);
		mov(gpr(ra), ecx);
		break;
	case 954: // extsb
	case 922: // extsh
	{
		const Reg32 &d = in_reg(ra) ? reg(ra) : eax;
		if (in_reg(rs))
			xo == 954 ? movsx(d, Reg8(reg(rs).getIdx(), true))
				  : movsx(d, Reg16(reg(rs).getIdx()));
		else
			xo == 954 ? movsx(d, byte[rbx + o_.gpr + 4 * int(rs)])
				  : movsx(d, word[rbx + o_.gpr + 4 * int(rs)]);
		if (!in_reg(ra))
			mov(gpr(ra), eax);
		break;
	}
	case 24:  // slw
	case 536: // srw
		mov(ecx, gpr(rb));
		and_(ecx, 63);
		mov(eax, gpr(rs));
		if (xo == 24)
			shl(rax, cl);
		else
			shr(rax, cl);
		mov(gpr(ra), eax);
		break;
	case 792: // sraw
	case 824: // srawi: CA when negative and 1 bits went out
		if (xo == 792) {
			mov(ecx, gpr(rb));
			and_(ecx, 63);
		} else {
			mov(ecx, rb);
		}
		movsxd(rdx, gpr(rs));
		mov(rax, rdx);
		sar(rax, cl);
		mov(gpr(ra), eax);
		if (CaOut out = ca_out(); out != CaOut::none) {
			mov(rsi, rax);
			shl(rsi, cl);
			cmp(rsi, rdx);
			setne(sil);
			test(edx, edx);
			sets(dil);
			and_(sil, dil);
			if (out == CaOut::flags) {
				neg(sil); // CF: sil is 1
			} else {
				movzx(ecx, sil);
				shl(ecx, 29);
				and_(xer(), ~XER_CA);
				or_(xer(), ecx);
			}
		}
		break;
	case 0:  // cmp
	case 32: // cmpl
		set_pending(rs >> 2, Pending{Cmp::reg, xo == 0, uint8_t(ra), uint8_t(rb), 0});
		return true;
	case 19: // mfcr
		flush_all();
		mov(eax, cr());
		mov(gpr(rs), eax);
		return true;
	case 144: { // mtcrf: the fields written are no longer pending
		uint32_t mask = in.dec.imm;
		for (unsigned f = 0; f < 8; f++)
			if (mask & (0xf0000000u >> (4 * f)))
				st_.cr[f] = Pending{};
		mov(eax, gpr(rs));
		and_(eax, mask);
		and_(cr(), ~mask);
		or_(cr(), eax);
		return true;
	}
	case 339: // mfspr
	case 467: // mtspr
	{
		unsigned n = ra | rb << 5;
		if (n == spr::XER) {
			if (xo == 339) {
				mov(eax, xer());
				mov(gpr(rs), eax);
			} else {
				flush_all(); // SO changes
				mov(eax, gpr(rs));
				and_(eax, 0xe000007f);
				mov(xer(), eax);
			}
			return true;
		}
		unsigned g = n == spr::LR ? REG_LR : REG_CTR;
		unsigned d = xo == 339 ? rs : g, s = xo == 339 ? g : rs;
		if (in_reg(d) || in_reg(s)) {
			mov(gpr(d), gpr(s));
		} else {
			mov(eax, gpr(s));
			mov(gpr(d), eax);
		}
		return true;
	}
	case 598: // sync
	case 854: // eieio
		return true;
	default:
		return false;
	}
	if (rc)
		record(ra);
	return true;
}

// The CR logic and mcrf.
bool Emitter::emit_cr(const InsnInfo &in)
{
	uint32_t w = in.w;
	unsigned bt = (w >> 21) & 31, ba = (w >> 16) & 31, bb = (w >> 11) & 31;
	if (((w >> 1) & 0x3ff) == 0) { // mcrf
		unsigned d = bt >> 2, s = ba >> 2;
		if (d == s)
			return true;
		Pending p = st_.cr[s];
		if (p.kind != Cmp::none && p.a < SLOT && (p.kind != Cmp::reg || p.b < SLOT)) {
			st_.cr[d] = p; // the same compare of the same registers
			return true;
		}
		flush_field(s);
		st_.cr[d] = Pending{};
		mov(eax, cr());
		int shift = int(4 * d) - int(4 * s); // right by this to move s to d
		if (shift > 0)
			shr(eax, uint8_t(shift));
		else if (shift < 0)
			shl(eax, uint8_t(-shift));
		uint32_t mask = 0xf0000000u >> (4 * d);
		and_(eax, mask);
		and_(cr(), ~mask);
		or_(cr(), eax);
		return true;
	}
	// The target's own field goes to CR first (the bit goes into CR); the
	// operands come from their compares' flags where those are pending.
	// (In ecx and edx, which a field's writing, clobbering eax and edx,
	// leaves to the first: rsi and rdi may hold guest registers.)
	flush_field(bt / 4);
	cr_bit(ecx, ba);
	cr_bit(edx, bb);
	unsigned xo = (w >> 1) & 0x3ff;
	bool invert = xo == 225 || xo == 33 || xo == 289; // crnand, crnor, creqv
	if (xo == 129 || xo == 417)
		xor_(edx, 1); // crandc, crorc: A op ~B
	if (xo == 257 || xo == 129 || xo == 225)
		and_(ecx, edx);
	else if (xo == 449 || xo == 417 || xo == 33)
		or_(ecx, edx);
	else
		xor_(ecx, edx);
	if (invert)
		xor_(ecx, 1);
	if (bt != 31)
		shl(ecx, uint8_t(31 - bt));
	and_(cr(), ~(0x80000000u >> bt));
	or_(cr(), ecx);
	return true;
}

void Emitter::emit_time_base(const InsnInfo &in)
{
	unsigned rd = (in.w >> 21) & 31;
	unsigned n = ((in.w >> 16) & 31) | ((in.w >> 6) & 0x3e0);
	write_back();
	set_counted(st_.base);
	mov(dword[rbx + o_.pc], in.pc);
	mov(rdi, rbx);
	mov(esi, n == spr::TBU_READ ? 1 : 0);
	mov(rax, reinterpret_cast<uintptr_t>(&helper_time_base));
	call(rax);
	reload(false);
	mov(gpr(rd), eax);
}

} // namespace sim::jit

#endif
