// The floating-point instructions of a block: the loads and stores in
// place when MSR[FP] is set and the access is in RAM through the fast
// cache; everything else through the interpreter's handler.
#include "jit_emit.h"

#if defined(__x86_64__)

namespace sim::jit
{

using namespace Xbyak;
using namespace Xbyak::util;

// lfd, stfd and their update and indexed forms, with FP available and the
// doubleword in RAM through the fast cache; anything else (FP unavailable,
// alignment, a miss) is the interpreter's handler.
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
	fast_entry(8, store, *other);
	Address f = qword[rbx + o_.fpr + int(sizeof(Fpr)) * int(d)];
	if (store) {
		mov(rsi, f);
		bswap(rsi);
		mov(qword[rcx + rax], rsi);
	} else {
		mov(rdx, qword[rcx + rax]);
		bswap(rdx);
		mov(f, rdx);
	}
	if (u)
		mov(gpr(a), eax);
	L(*done);
	FlowState s = st_;
	cold_.push_back([this, other, done, s, in]() {
		L(*other);
		call_handler(in, s);
		jmp(*done, T_NEAR);
	});
}

void Emitter::emit_fp_arith(const InsnInfo &in)
{
	emit_call(in);
}

} // namespace sim::jit

#endif
