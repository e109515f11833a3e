// The integer loads and stores of a block (byte, halfword, algebraic,
// word; update and indexed forms): through the data translation's fast
// cache in place, else the MMU's slow path, exactly as the interpreter's
// handler does it.
#include "jit_emit.h"

#if defined(__x86_64__)

namespace sim::jit
{

using namespace Xbyak;
using namespace Xbyak::util;

namespace
{
uint64_t helper_load(Core *c, uint32_t ea, uint32_t n)
{
	uint64_t v;
	if (!c->load_slow(ea, n, v))
		return UINT64_MAX;
	return v;
}

bool helper_store(Core *c, uint32_t ea, uint32_t n, uint32_t v)
{
	return c->store_slow(ea, n, v);
}
} // namespace

void Emitter::emit_ea(unsigned a, unsigned b, uint32_t imm, bool x, bool u)
{
	bool base = u || a; // rA, or 0
	if (x) {
		if (!base)
			mov(eax, gpr(b));
		else if (in_reg(a) && in_reg(b))
			lea(eax, ptr[Reg64(reg(a).getIdx()) + Reg64(reg(b).getIdx())]);
		else {
			mov(eax, gpr(a));
			add(eax, gpr(b));
		}
	} else if (!base) {
		mov(eax, imm);
	} else if (in_reg(a)) {
		lea(eax, ptr[Reg64(reg(a).getIdx()) + int32_t(imm)]);
	} else {
		mov(eax, gpr(a));
		if (imm)
			add(eax, imm);
	}
}

// The fast data table's bias for the EA in eax into rcx, when an access
// of `n` bytes there (aligned, so within the page) may use it; else to
// `slow`.
void Emitter::fast_entry(unsigned n, bool store, Label &slow)
{
	mov(ecx, eax);
	shr(ecx, 12);
	mov(rdx, qword[rbx + o_.dtab]);
	mov(rcx, qword[rdx + rcx * 8 + (store ? int(offsetof(FastData, write)) : 0)]);
	test(rcx, rcx);
	jz(slow, T_NEAR);
	if (n > 1) {
		test(al, n - 1);
		jnz(slow, T_NEAR);
	}
}

void Emitter::emit_access(const InsnInfo &in)
{
	// lwz, lbz, stw, stb, lhz, lha, sth by (form - 32) / 2: size and
	// extension (0 zero, 1 sign, -1 a store).
	static constexpr struct {
		uint8_t n;
		int8_t ext;
	} kinds[7] = {{4, 0}, {1, 0}, {4, -1}, {1, -1}, {2, 0}, {2, 1}, {2, -1}};
	uint32_t w = in.w;
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	bool x = op == 31;
	unsigned form = x ? (xo - 23) / 32 + 32 : op;
	unsigned n = kinds[(form - 32) / 2].n;
	int ext = kinds[(form - 32) / 2].ext;
	bool store = ext < 0, u = form & 1;
	unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31;
	uint32_t pc = in.pc;
	emit_ea(a, b, op_simm(w), x, u);
	Label *slow = &new_label(), *done = &new_label();
	fast_entry(n, store, *slow);
	Address at = n == 4 ? dword[rcx + rax] : n == 2 ? word[rcx + rax] : byte[rcx + rax];
	if (store) {
		if (n == 1 && in_reg(d)) {
			mov(at, Reg8(reg(d).getIdx(), true));
		} else if (n == 4 && s_.movbe && in_reg(d)) {
			movbe(at, reg(d));
		} else if (n == 2 && s_.movbe && in_reg(d)) {
			movbe(at, Reg16(reg(d).getIdx()));
		} else {
			mov(edx, gpr(d));
			if (n == 4) {
				if (s_.movbe) {
					movbe(at, edx);
				} else {
					bswap(edx);
					mov(at, edx);
				}
			} else if (n == 2) {
				rol(dx, 8);
				mov(at, dx);
			} else {
				mov(at, dl);
			}
		}
	} else {
		const Reg32 &v = in_reg(d) ? reg(d) : edx;
		if (n == 4) {
			if (s_.movbe) {
				movbe(v, at);
			} else {
				mov(v, at);
				bswap(v);
			}
		} else if (n == 2) {
			if (s_.movbe) {
				movbe(Reg16(v.getIdx()), at);
				if (ext)
					movsx(v, Reg16(v.getIdx()));
				else
					movzx(v, Reg16(v.getIdx()));
			} else {
				movzx(v, at);
				rol(Reg16(v.getIdx()), 8);
				if (ext)
					movsx(v, Reg16(v.getIdx()));
			}
		} else {
			movzx(v, at);
		}
		if (!in_reg(d))
			mov(gpr(d), edx);
	}
	if (u)
		mov(gpr(a), eax);
	L(*done);
	FlowState s = st_;
	cold_.push_back([this, slow, done, s, store, n, ext, u, d, a, pc]() {
		L(*slow);
		// The EA (and a store's value) in the frame's spare slot while the
		// state goes back to the register file.
		mov(dword[rsp], eax);
		if (store) {
			mov(ecx, gpr(d));
			mov(dword[rsp + 4], ecx);
		}
		flush_cr(s.cr);
		write_back();
		mov(dword[rbx + o_.pc], pc);
		set_counted(s.base);
		mov(rdi, rbx);
		mov(esi, dword[rsp]);
		mov(edx, n);
		if (store) {
			mov(ecx, dword[rsp + 4]);
			mov(rax, reinterpret_cast<uintptr_t>(&helper_store));
			call(rax);
			test(al, al);
			jz(static_cast<const void *>(s_.resync));
		} else {
			mov(rax, reinterpret_cast<uintptr_t>(&helper_load));
			call(rax);
			cmp(rax, -1);
			je(static_cast<const void *>(s_.resync));
		}
		reload(false);
		if (!store) {
			if (n == 2 && ext)
				movsx(eax, ax);
			mov(gpr(d), eax);
		}
		if (u) {
			mov(eax, dword[rsp]);
			mov(gpr(a), eax);
		}
		// A device that asked for attention has it after this access.
		Label go_on;
		cmp(qword[rbx + o_.next_check], 0);
		jne(go_on, T_NEAR);
		FlowState after = s;
		after.base++;
		exit_to(pc + 4, after, 0);
		L(go_on);
		jmp(*done, T_NEAR);
	});
}

} // namespace sim::jit

#endif
