// The floating-point instructions of a block: the loads and stores in
// place when MSR[FP] is set and the access is in RAM through the fast
// cache; everything else through the interpreter's handler.
#include "jit_emit.h"

#include "fp.h"

#if defined(__x86_64__)

namespace sim::jit
{

using namespace Xbyak;
using namespace Xbyak::util;

// lfd, stfd and their update and indexed forms, with FP available and the
// doubleword in RAM through the data window or the fast cache; anything
// else (FP unavailable, alignment, a miss, a fault in the window) is the
// interpreter's handler.
void Emitter::emit_fp_access(const InsnInfo &in)
{
	uint32_t w = in.w;
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	bool x = op == 31;
	unsigned form = x ? (xo - 23) / 32 + 32 : op;
	if (form != 50 && form != 51 && form != 54 && form != 55) {
		emit_call(in);
		return;
	}
	bool store = form >= 54, u = form & 1;
	unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31;
	Label *other = &new_label(), *done = &new_label();
	test(dword[rbx + o_.msr], msr::FP);
	jz(*other, T_NEAR);
	emit_ea(a, b, op_simm(w), x, u);
	// Through the window (a fault there goes on at the handler, which
	// maps the page), else the fast table.
	const uint8_t *site = nullptr;
	Address data = qword[rcx + rax];
	if (s_.windows) {
		within_page(8, *other, eax);
		data = qword[rax];
	} else {
		fast_entry(8, store, *other);
	}
	Address f = qword[rbx + o_.fpr + int(sizeof(Fpr)) * int(d)];
	window_ = s_.windows;
	if (store) {
		mov(rsi, f);
		bswap(rsi);
		at_data();
		mov(data, rsi);
	} else {
		at_data();
		mov(rdx, data);
		bswap(rdx);
		mov(f, rdx);
	}
	if (window_)
		site = window_at_;
	window_ = false;
	if (u)
		mov(gpr(a), eax);
	L(*done);
	FlowState s = st_;
	cold_.push_back([this, other, done, s, in, site]() {
		L(*other);
		if (site)
			s_.window_site(site, getCurr());
		call_handler(in, s);
		jmp(*done, T_NEAR);
	});
}

// The double-precision arithmetic (add, subtract, multiply, divide and
// the fused forms) and the moves (fmr, fneg, fabs, fnabs) in place, with FP
// available. The arithmetic takes the same fast path as the interpreter's
// (fp_arith.cc): operands and result well inside the normal range, where
// the host's rounding to nearest and an exact error term tell the result
// in every rounding mode and all that FPSCR records of it (FPRF, FR, FI,
// XX and FX). Anything else, and any FPSCR with an enabled inexact
// exception or one pending (FEX), is the interpreter's handler.
void Emitter::emit_fp_arith(const InsnInfo &in)
{
	using namespace fpscr;
	uint32_t w = in.w;
	unsigned op = w >> 26, a5 = (w >> 1) & 31, xo = (w >> 1) & 0x3ff;
	unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31, c = (w >> 6) & 31;
	bool move = op == 63 && (xo == 72 || xo == 40 || xo == 264 || xo == 136);
	if (!move && (op == 59 || !s_.fma)) {
		emit_call(in);
		return;
	}
	auto fpr = [&](unsigned n) { return qword[rbx + o_.fpr + int(sizeof(Fpr)) * int(n)]; };
	auto konst = [&](FpConst k) {
		return ptr[rip + static_cast<const void *>(&s_.fp_consts[k])];
	};
	Label *slow = &new_label(), *done = &new_label();
	FlowState s = st_;
	cold_.push_back([this, slow, done, s, in]() {
		L(*slow);
		call_handler(in, s);
		jmp(*done, T_NEAR);
	});
	test(dword[rbx + o_.msr], msr::FP);
	jz(*slow, T_NEAR);
	if (move) {
		mov(rax, fpr(b));
		if (xo == 40)
			btc(rax, 63); // fneg
		else if (xo == 264)
			btr(rax, 63); // fabs
		else if (xo == 136)
			bts(rax, 63); // fnabs
		mov(fpr(d), rax);
		L(*done);
		return;
	}
	bool fused = a5 >= 28, div = a5 == 18, mul = a5 == 25;
	bool uses_b = !mul, uses_c = mul || fused;
	bool negate_b = a5 == 20 || a5 == 28 || a5 == 30; // fsub, fmsub, fnmsub
	bool negate = a5 == 30 || a5 == 31;               // fnmsub, fnmadd
	mov(esi, dword[rbx + o_.fpscr]);
	test(esi, XE | FEX);
	jnz(*slow, T_NEAR);
	// rcx: a double's bits, in [low, low + span] without its sign.
	auto in_range = [&](FpConst low, FpConst span) {
		add(rcx, rcx);
		sub(rcx, konst(low));
		cmp(rcx, konst(span));
		ja(*slow, T_NEAR);
	};
	bool sum = a5 == 20 || a5 == 21;
	Label *special = &new_label();
	if (sum) {
		// A sum's error term is exact for any finite operands while the
		// result does not overflow: operands below 2^1023; infinities
		// apart.
		for (unsigned n : {a, b}) {
			mov(rcx, fpr(n));
			add(rcx, rcx);
			cmp(rcx, konst(FP_SUM2));
			jae(*special, T_NEAR);
		}
	} else {
		for (unsigned n : {a, uses_b ? b : a, uses_c ? c : a}) {
			mov(rcx, fpr(n));
			in_range(FP_LOW2, FP_SPAN2);
		}
	}
	vmovsd(xmm0, fpr(a));
	if (uses_b)
		vmovsd(xmm1, fpr(b));
	if (uses_c)
		vmovsd(xmm2, fpr(c));
	if (negate_b)
		vxorpd(xmm1, xmm1, konst(FP_SIGN));
	// The result rounded to nearest in xmm3, the exact error term in xmm4.
	if (fused) {
		vmulsd(xmm5, xmm0, xmm2); // p
		vmovapd(xmm3, xmm1);
		vfmadd231sd(xmm3, xmm0, xmm2); // r
		vmovapd(xmm6, xmm5);
		vfmsub231sd(xmm6, xmm0, xmm2); // pe = a*c - p, exactly
		// s1 + s2 = b + pe
		vaddsd(xmm7, xmm1, xmm6);
		vsubsd(xmm8, xmm7, xmm1);
		vsubsd(xmm9, xmm7, xmm8);
		vsubsd(xmm9, xmm1, xmm9);
		vsubsd(xmm10, xmm6, xmm8);
		vaddsd(xmm9, xmm9, xmm10);
		// t1 + t2 = p + s1
		vaddsd(xmm10, xmm5, xmm7);
		vsubsd(xmm8, xmm10, xmm5);
		vsubsd(xmm11, xmm10, xmm8);
		vsubsd(xmm11, xmm5, xmm11);
		vsubsd(xmm12, xmm7, xmm8);
		vaddsd(xmm11, xmm11, xmm12);
		// ((t1 - r) + t2) + s2: the error rounded, with its sign
		vsubsd(xmm4, xmm10, xmm3);
		vaddsd(xmm4, xmm4, xmm11);
		vaddsd(xmm4, xmm4, xmm9);
		vmovq(rcx, xmm5);
		in_range(FP_LOW2, FP_SPAN2);
	} else if (mul) {
		vmulsd(xmm3, xmm0, xmm2);
		vmovapd(xmm4, xmm3);
		vfmsub231sd(xmm4, xmm0, xmm2);
	} else if (div) {
		vdivsd(xmm3, xmm0, xmm1);
		vmovapd(xmm4, xmm0);
		vfnmadd231sd(xmm4, xmm3, xmm1); // the remainder a - r*b
	} else {
		vaddsd(xmm3, xmm0, xmm1);
		vsubsd(xmm5, xmm3, xmm0);
		vsubsd(xmm6, xmm3, xmm5);
		vsubsd(xmm6, xmm0, xmm6);
		vsubsd(xmm7, xmm1, xmm5);
		vaddsd(xmm4, xmm6, xmm7);
	}
	vmovq(rax, xmm3);
	mov(rcx, rax);
	if (sum)
		in_range(FP_SRLOW2, FP_SRSPAN2);
	else
		in_range(FP_RLOW2, FP_RSPAN2);
	// edi: inexact; dl: the magnitude went up (the error's sign is not the
	// result's; a remainder's also flips with the divisor's).
	vmovq(rdx, xmm4);
	lea(rcx, ptr[rdx + rdx]);
	test(rcx, rcx);
	setnz(dil);
	movzx(edi, dil);
	xor_(rdx, rax);
	if (div)
		xor_(rdx, fpr(b));
	shr(rdx, 63);
	and_(edx, edi);
	Label *directed = &new_label(), *rounded = &new_label();
	test(esi, RN);
	jnz(*directed, T_NEAR);
	L(*rounded);
	if (negate)
		btc(rax, 63);
	mov(fpr(d), rax);
	// FPSCR: the class of a normal number, FR, FI, and XX (with FX when it
	// was clear).
	shr(rax, 63);
	lea(ecx, ptr[rax * 4 + 4]);
	shl(ecx, 12);
	mov(eax, esi);
	and_(eax, ~(FR | FI | FPRF));
	or_(eax, ecx);
	mov(ecx, edx);
	shl(ecx, 18);
	or_(eax, ecx);
	mov(ecx, edi);
	neg(ecx);
	and_(ecx, FI | XX);
	or_(eax, ecx);
	not_(esi);
	shr(esi, 25);
	and_(esi, edi);
	shl(esi, 31);
	or_(eax, esi);
	mov(dword[rbx + o_.fpscr], eax);
	L(*done);
	if (sum) {
		cold_.push_back([this, special, slow, done, a, b, d, negate_b, konst, fpr]() {
			// An infinity and a finite number, or two infinities of one
			// sign (b's negated for fsub): that infinity, exactly.
			L(*special);
			mov(rax, fpr(a));
			mov(rdx, fpr(b));
			if (negate_b)
				btc(rdx, 63);
			mov(rcx, rax);
			add(rcx, rcx);
			mov(rdi, rdx);
			add(rdi, rdi);
			Label a_inf, have;
			cmp(rcx, konst(FP_INF2));
			ja(*slow, T_NEAR); // a NaN
			je(a_inf, T_NEAR);
			cmp(rdi, konst(FP_INF2));
			jne(*slow, T_NEAR); // finite (the sum was out of range), or a NaN
			mov(rax, rdx);
			jmp(have, T_NEAR);
			L(a_inf);
			cmp(rdi, konst(FP_INF2));
			ja(*slow, T_NEAR);
			jb(have, T_NEAR);
			cmp(rax, rdx);
			jne(*slow, T_NEAR); // inf - inf
			L(have);
			mov(fpr(d), rax);
			// FPRF: +inf 0x05, -inf 0x09; FR and FI clear.
			shr(rax, 63);
			lea(ecx, ptr[rax * 4 + 5]);
			shl(ecx, 12);
			and_(esi, ~(fpscr::FR | fpscr::FI | fpscr::FPRF));
			or_(esi, ecx);
			mov(dword[rbx + o_.fpscr], esi);
			jmp(*done, T_NEAR);
		});
	}
	cold_.push_back([this, directed, rounded]() {
		// Toward zero (1), +inf (2) or -inf (3): an inexact result moves
		// one unit away from zero when the mode rounds away and nearest
		// had not, toward zero in the opposite case; FR then says
		// whether the mode rounds away.
		L(*directed);
		test(edi, edi);
		jz(*rounded, T_NEAR);
		mov(rdi, rax);
		shr(rdi, 63);
		add(edi, 2); // the mode that rounds away from zero for this sign
		mov(ecx, esi);
		and_(ecx, RN);
		cmp(ecx, edi);
		sete(cl);
		Label keep, down;
		cmp(cl, dl);
		je(keep, T_NEAR);
		test(cl, cl);
		jz(down, T_NEAR);
		add(rax, 1);
		jmp(keep, T_NEAR);
		L(down);
		sub(rax, 1);
		L(keep);
		mov(dl, cl);
		mov(edi, 1);
		jmp(*rounded, T_NEAR);
	});
}

} // namespace sim::jit

#endif
