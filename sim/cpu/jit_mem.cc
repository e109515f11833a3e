// The integer loads and stores of a block (byte, halfword, algebraic,
// word; update and indexed forms): through the data translation's fast
// cache in place, else the MMU's slow path, exactly as the interpreter's
// handler does it.
#include <cassert>
#include <cstring>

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

// An access through the window whose slow path left its page out of the
// window (a device's registers, an access across pages) counts it; at
// WINDOW_MISSES it takes the fast table from then on, its access in the
// window overwritten by a jump to its table path.
void window_missed(WindowSite *w)
{
	if (++w->misses != WINDOW_MISSES)
		return;
	int32_t rel = int32_t(w->table - (w->site + 5));
	w->site[0] = 0xe9;
	memcpy(w->site + 1, &rel, 4);
}

uint64_t helper_window_load(Core *c, uint32_t ea, uint32_t n, WindowSite *w)
{
	uint64_t v;
	if (!c->load_slow(ea, n, v))
		return UINT64_MAX;
	if (!c->dcur->read[ea >> 12])
		window_missed(w);
	return v;
}

bool helper_window_store(Core *c, uint32_t ea, uint32_t n, uint32_t v, WindowSite *w)
{
	if (!c->store_slow(ea, n, v))
		return false;
	if (!c->dcur->write[ea >> 12])
		window_missed(w);
	return true;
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
	} else if (in_reg(a) && !imm) {
		mov(eax, reg(a)); // (a move the host renames, where lea is an operation)
	} else if (in_reg(a)) {
		lea(eax, ptr[Reg64(reg(a).getIdx()) + int32_t(imm)]);
	} else {
		mov(eax, gpr(a));
		if (imm)
			add(eax, imm);
	}
}

// To `slow` unless an access of `n` bytes at the EA in `ea` (plus `disp`,
// which `n` divides) is aligned or else stays within its page: one that is
// not aligned but stays within its page is served as the interpreter
// serves it (a doubleword is taken by its handler then).
void Emitter::within_page(unsigned n, Label &slow, const Reg32 &ea, int32_t disp)
{
	if (n == 1)
		return;
	Label &unaligned = new_label(), &aligned = new_label();
	// (The EA's low byte: an 8-bit test is the shortest.)
	if (ea.getIdx() == eax.getIdx())
		test(al, n - 1);
	else
		test(Reg8(ea.getIdx(), true), n - 1);
	jnz(n == 8 ? slow : unaligned, T_NEAR);
	L(aligned);
	if (n == 8)
		return;
	// (The register's index: a register object would make the piece's
	// record larger than the allocator's quick sizes.)
	int e = ea.getIdx();
	cold_.push_back([this, &unaligned, &aligned, &slow, n, e, disp]() {
		L(unaligned);
		if (disp)
			lea(edx, ptr[Reg64(e) + disp]); // (the low bits are all it needs)
		else
			mov(edx, Reg32(e));
		and_(edx, 0xfff);
		cmp(edx, 0x1000 - n);
		ja(slow, T_NEAR);
		jmp(aligned, T_NEAR);
	});
}

// The fast data table's bias for the EA in eax into rcx, when an access
// of `n` bytes there (aligned, so within the page) may use it; else to
// `slow`. The access guesses the entry to be the one its last access
// found and goes on with that while the table is read and compared, so
// that the data's address waits on the EA alone, not on the table.
void Emitter::fast_entry(unsigned n, bool store, Label &slow, const Reg32 &ea)
{
	const uint64_t *slot = s_.bias_slot();
	int off = store ? int(offsetof(FastData, write)) : 0;
	// The entry's address in rdx (or the table's register and rdx as the
	// index): rsi and rdi may hold guest registers.
	mov(edx, ea);
	shr(edx, 12);
	if (table_reg_ < 0) {
		mov(rcx, qword[rbx + o_.dtab]);
		lea(rdx, ptr[rcx + rdx * 8]);
	}
	Address entry = table_reg_ >= 0
			    ? qword[Reg64(cache_reg(unsigned(table_reg_)).getIdx()) + rdx * 8 + off]
			    : qword[rdx + off];
	GuessSite *gs = guess_site();
	Label &miss = new_label();
	// (The cold code jumps back here by address: labels cost the emitter
	// more than the instructions do.)
	const uint8_t *site = getCurr(); // the guess
	mov(rcx, ptr[rip + static_cast<const void *>(slot)]);
	cmp(rcx, entry);
	jne(miss, T_NEAR);
	const uint8_t *resume = getCurr();
	within_page(n, slow, ea);
	cold_.push_back([this, &miss, &slow, slot, gs, site, resume, entry]() {
		// Another guess: the entry (none: the slow path).
		const uint8_t *guess = getCurr();
		mov(rcx, entry);
		test(rcx, rcx);
		jz(slow, T_NEAR);
		mov(ptr[rip + static_cast<const void *>(slot)], rcx);
		// (On past the guess's compare: rcx holds the entry it would
		// find.)
		jmp(static_cast<const void *>(resume), T_NEAR);
		// The site once its guesses have missed often: the entry itself.
		const uint8_t *direct = getCurr();
		mov(rcx, entry);
		test(rcx, rcx);
		jz(slow, T_NEAR);
		jmp(static_cast<const void *>(resume), T_NEAR);
		guess_missed(gs, site, resume, guess, direct, miss);
	});
}

// The way in at `miss` of an access whose guess at its fast entry missed:
// the misses are counted (Stubs::guess_missed), and once they come often
// (the access goes from page to page, whose entries differ) the guess
// from `site` to `end` (`mov r, [rip + guess]; cmp r, entry; jne miss`)
// is overwritten by `mov r, entry; cmp r, 0; jz direct`, of the same
// length, which takes the entry without a guess in place (`direct` takes
// it again and goes to the slow path for an empty one), and the code goes
// on at `direct`; else on at `guess`, which guesses again. A miss costs a
// mispredicted branch, the entry's load only its latency: a site that
// misses now and then (a walk that crosses into the next page) keeps its
// guesses. Uses rcx.
void Emitter::guess_missed(GuessSite *g, const uint8_t *site, const uint8_t *end,
			   const uint8_t *guess, const uint8_t *direct, Label &miss)
{
	// The compare's encoding (REX.W with no REX.R, 3B /r) becomes the
	// load's (8B /r) through the same register and operand.
	const uint8_t *cmp = site + 7;
	size_t len = size_t(end - site), cmp_len = len - 13;
	assert(len <= sizeof g->code && (cmp[0] & 0xfc) == 0x48 && cmp[1] == 0x3b);
	uint8_t *p = g->code;
	memcpy(p, cmp, cmp_len);
	p[1] = 0x8b;
	p += cmp_len;
	const uint8_t test[7] = {0x48, 0x81, uint8_t(0xf8 | (cmp[2] >> 3 & 7)), 0, 0, 0, 0};
	memcpy(p, test, sizeof test); // cmp r, 0 (imm32)
	p += sizeof test;
	*p++ = 0x0f; // jz rel32
	*p++ = 0x84;
	int32_t rel = int32_t(direct - end);
	memcpy(p, &rel, 4);
	g->len = uint8_t(len);
	g->site = reinterpret_cast<uintptr_t>(site);
	L(miss);
	lea(rcx, ptr[rip + static_cast<const void *>(g)]);
	call(static_cast<const void *>(s_.guess_missed));
	jc(static_cast<const void *>(direct));
	jmp(static_cast<const void *>(guess), T_NEAR);
}

// An integer load or store as its word has it.
struct Access {
	unsigned n; // bytes
	int ext;    // a load's extension (0 zero, 1 sign), -1 a store
	bool x, u;  // indexed, update
	unsigned d, a, b;
	int32_t disp;
	bool rev = false; // byte-reversed (lhbrx, lwbrx, sthbrx, stwbrx)
	bool store() const { return ext < 0; }
};

static Access access_of(uint32_t w)
{
	// lwz, lbz, stw, stb, lhz, lha, sth by (form - 32) / 2: size and
	// extension.
	static constexpr struct {
		uint8_t n;
		int8_t ext;
	} kinds[7] = {{4, 0}, {1, 0}, {4, -1}, {1, -1}, {2, 0}, {2, 1}, {2, -1}};
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	bool x = op == 31;
	if (x && (xo == 534 || xo == 790 || xo == 662 || xo == 918)) {
		Access m{xo == 534 || xo == 662 ? 4u : 2u,
			 xo == 662 || xo == 918 ? -1 : 0,
			 true,
			 false,
			 (w >> 21) & 31,
			 (w >> 16) & 31,
			 (w >> 11) & 31,
			 0};
		m.rev = true;
		return m;
	}
	unsigned form = x ? (xo - 23) / 32 + 32 : op;
	return Access{kinds[(form - 32) / 2].n,
		      kinds[(form - 32) / 2].ext,
		      x,
		      bool(form & 1),
		      (w >> 21) & 31,
		      (w >> 16) & 31,
		      (w >> 11) & 31,
		      int32_t(op_simm(w))};
}

// EA of a direct access (emit_access) into eax.
void Emitter::ea_of_direct(const Access &m)
{
	if (m.x)
		lea(eax, ptr[Reg64(reg(m.a).getIdx()) + Reg64(reg(m.b).getIdx())]);
	else
		lea(eax, ptr[Reg64(reg(m.a).getIdx()) + m.disp]);
}

// The access's data at host address `at`: a load into rD, a store from rS.
// Clobbers edx.
void Emitter::move_data(const Access &m, const Address &at)
{
	unsigned n = m.n, d = m.d;
	if (m.rev) {
		// The host's own order is the reversed one.
		if (m.store()) {
			const Reg32 &v = in_reg(d) ? reg(d) : edx;
			if (!in_reg(d))
				mov(edx, gpr(d));
			at_data();
			if (n == 4)
				mov(at, v);
			else
				mov(at, Reg16(v.getIdx()));
			return;
		}
		const Reg32 &v = in_reg(d) ? reg(d) : edx;
		at_data();
		if (n == 4)
			mov(v, at);
		else
			movzx(v, at);
		if (!in_reg(d))
			mov(gpr(d), edx);
		return;
	}
	if (m.store()) {
		if (n == 1 && in_reg(d)) {
			at_data();
			mov(at, Reg8(reg(d).getIdx(), true));
		} else if (n == 4 && s_.movbe && in_reg(d)) {
			at_data();
			movbe(at, reg(d));
		} else if (n == 2 && s_.movbe && in_reg(d)) {
			at_data();
			movbe(at, Reg16(reg(d).getIdx()));
		} else {
			mov(edx, gpr(d));
			if (n == 4) {
				if (s_.movbe) {
					at_data();
					movbe(at, edx);
				} else {
					bswap(edx);
					at_data();
					mov(at, edx);
				}
			} else if (n == 2) {
				rol(dx, 8);
				at_data();
				mov(at, dx);
			} else {
				at_data();
				mov(at, dl);
			}
		}
		return;
	}
	const Reg32 &v = in_reg(d) ? reg(d) : edx;
	if (n == 4) {
		if (s_.movbe) {
			at_data();
			movbe(v, at);
		} else {
			at_data();
			mov(v, at);
			bswap(v);
		}
	} else if (n == 2) {
		if (s_.movbe) {
			at_data();
			movbe(Reg16(v.getIdx()), at);
			if (m.ext)
				movsx(v, Reg16(v.getIdx()));
			else
				movzx(v, Reg16(v.getIdx()));
		} else {
			at_data();
			movzx(v, at);
			rol(Reg16(v.getIdx()), 8);
			if (m.ext)
				movsx(v, Reg16(v.getIdx()));
		}
	} else {
		at_data();
		movzx(v, at);
	}
	if (!in_reg(d))
		mov(gpr(d), edx);
}

void Emitter::emit_access(const InsnInfo &in)
{
	Access m = access_of(in.w);
	unsigned n = m.n, d = m.d, a = m.a;
	bool store = m.store(), u = m.u;
	uint32_t pc = in.pc;
	// An update through a base in a host register moves the base first
	// and addresses from it, a move less than through eax; the slow path
	// puts the base back, so that a fault leaves it as it was.
	bool early = u && in_reg(a) && d != a && (!m.x || m.b != a);
	// Through the windows, a base (and index) in host registers address
	// the data themselves, the sum formed in 32 bits as the guest forms
	// it, where the EA's low bits are the base's (the access's size
	// divides the displacement; a byte is never unaligned): EA goes into
	// eax only on the way to the slow path.
	bool direct = s_.windows && !u && a && in_reg(a) &&
		      (m.x ? n == 1 && in_reg(m.b) : m.disp % int32_t(n) == 0);
	if (early && m.x)
		add(reg(a), gpr(m.b));
	else if (early && m.disp)
		add(reg(a), m.disp);
	else if (!early && !direct)
		emit_ea(a, m.b, uint32_t(m.disp), m.x, u);
	const Reg32 ea = early || direct ? reg(a) : eax;
	Reg64 at = Reg64(ea.getIdx());
	Label *slow = &new_label(), *done = &new_label();
	// (direct: where EA goes into eax, then on at `slow`)
	Label *to_slow = direct ? &new_label() : slow;
	WindowSite *w = nullptr;
	if (s_.windows) {
		// Through the mode's window: a page it does not map faults, and
		// the fault goes on at the slow path (Stubs::window_site).
		within_page(n, *to_slow, ea, direct ? m.disp : 0);
		RegExp data = !direct ? RegExp(at) : m.x ? reg(a) + reg(m.b) : reg(a) + m.disp;
		window_ = true;
		move_data(m, n == 4 ? dword[data] : n == 2 ? word[data] : byte[data]);
		window_ = false;
		// (Room for the jump that may replace the window's access.)
		while (getCurr() < window_at_ + 5)
			nop();
		w = window_record();
		w->site = const_cast<uint8_t *>(window_at_);
		const uint8_t *resume = getCurr();
		cold_.push_back([this, w, m, ea, slow, to_slow, resume, store, n, direct]() {
			if (direct) {
				// The EA for the slow path, where the fault goes on.
				L(*to_slow);
				s_.window_site(w->site, getCurr());
				ea_of_direct(m);
				jmp(*slow, T_NEAR);
			}
			w->table = getCurr();
			if (direct)
				ea_of_direct(m);
			const Reg32 &e = direct ? eax : ea;
			fast_entry(n, store, *slow, e);
			Reg64 at = Reg64(e.getIdx());
			move_data(m, n == 4   ? dword[rcx + at]
				     : n == 2 ? word[rcx + at]
					      : byte[rcx + at]);
			jmp(static_cast<const void *>(resume), T_NEAR);
		});
	} else {
		fast_entry(n, store, *slow, ea);
		move_data(m, n == 4 ? dword[rcx + at] : n == 2 ? word[rcx + at] : byte[rcx + at]);
	}
	if (u && !early)
		mov(gpr(a), eax);
	L(*done);
	FlowState s = st_;
	cold_.push_back([this, slow, done, s, m, pc, early, w, direct]() {
		unsigned n = m.n, d = m.d, a = m.a;
		bool store = m.store(), u = m.u, rev = m.rev;
		L(*slow);
		if (w && !direct)
			s_.window_site(w->site, getCurr());
		if (early) {
			mov(eax, reg(a));
			if (m.x)
				sub(reg(a), gpr(m.b));
			else if (m.disp)
				sub(reg(a), m.disp);
		}
		// The EA (and a store's value) in the frame's spare slot while the
		// state goes back to the register file.
		mov(dword[rsp], eax);
		if (store) {
			mov(ecx, gpr(d));
			if (rev && n == 4)
				bswap(ecx);
			else if (rev)
				rol(cx, 8);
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
			if (w) {
				mov(r8, reinterpret_cast<uintptr_t>(w));
				mov(rax, reinterpret_cast<uintptr_t>(&helper_window_store));
			} else {
				mov(rax, reinterpret_cast<uintptr_t>(&helper_store));
			}
			call(rax);
			test(al, al);
			jz(static_cast<const void *>(s_.resync));
		} else {
			if (w) {
				mov(rcx, reinterpret_cast<uintptr_t>(w));
				mov(rax, reinterpret_cast<uintptr_t>(&helper_window_load));
			} else {
				mov(rax, reinterpret_cast<uintptr_t>(&helper_load));
			}
			call(rax);
			cmp(rax, -1);
			je(static_cast<const void *>(s_.resync));
		}
		reload(false);
		if (!store) {
			if (n == 2 && m.ext)
				movsx(eax, ax);
			if (rev && n == 4) {
				bswap(eax);
			} else if (rev) {
				rol(ax, 8);
				movzx(eax, ax);
			}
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

// ---- groups: one check for several accesses through one base ----

// Whether the emission of a pure instruction between the accesses of a
// group leaves rsi and rdi alone (the group's host address and EA).
static bool keeps_group_regs(const InsnInfo &in)
{
	unsigned op = in.w >> 26, xo = (in.w >> 1) & 0x3ff;
	if (in.kind != Kind::pure || op == 19)
		return false; // CR logic uses esi and edi
	if (op == 31 && (xo == 792 || xo == 824 || (xo & 0x1ff) == 491 || (xo & 0x1ff) == 459))
		return false; // sraw(i) and the divides
	return true;
}

unsigned Emitter::group_end(unsigned k0, int &lo, int &hi, bool &loads, bool &stores) const
{
	const auto &ins = r_->insns;
	const InsnInfo &first = ins[k0];
	Access m0 = access_of(first.w);
	if (first.kind != Kind::access || (!m0.a && !m0.u))
		return k0;
	unsigned base = m0.a, index = m0.x ? m0.b : 32;
	int shift = 0; // how far updates have moved the base
	unsigned last = k0, accesses = 0;
	lo = INT32_MAX;
	hi = INT32_MIN;
	loads = stores = false;
	for (unsigned k = k0; k < ins.size(); k++) {
		const InsnInfo &in = ins[k];
		if (k > k0 && (r_->loop_head[k] || r_->stop_check[k] ||
			       !cur_->incoming[k].empty() || !ins[k - 1].falls_through))
			break;
		if (in.kind == Kind::access) {
			Access m = access_of(in.w);
			if (m.a != base || m.x != (index < 32) || (m.x && m.b != index))
				break;
			int off = m.x ? shift : shift + m.disp;
			int nlo = std::min(lo, off), nhi = std::max(hi, off + int(m.n));
			if (nhi - nlo > 256)
				break;
			lo = nlo;
			hi = nhi;
			(m.store() ? stores : loads) = true;
			last = k;
			accesses++;
			bool writes_base = !m.store() && (m.d == base || m.d == index);
			if (m.u) {
				if (m.x || writes_base)
					break; // the base moves by a register, or is loaded
				shift += m.disp;
			} else if (writes_base) {
				break;
			}
			continue;
		}
		if (!keeps_group_regs(in) || (in.gpr_def >> base & 1) ||
		    (index < 32 && (in.gpr_def >> index & 1)))
			break;
	}
	return accesses >= 2 ? last : k0;
}

// The accesses of [k0, k1] (with the pure instructions between them) after
// one check that the window [lo, hi) from the base is all in one page the
// fast table has for them; else each as emit_access does it.
void Emitter::emit_group(unsigned k0, unsigned k1, int lo, int hi, bool stores)
{
	const auto &ins = r_->insns;
	Access m0 = access_of(ins[k0].w);
	FlowState start = st_;
	Label *alone = &new_label(), *after = &new_label();
	// EA of the window's start into edi, the table's bias for it into rsi
	// (the group's guess at the entry, as fast_entry does).
	emit_ea(m0.a, m0.b, uint32_t(lo), m0.x, m0.u);
	mov(edi, eax);
	shr(eax, 12);
	Reg64 t = fast_table();
	const uint64_t *slot = s_.bias_slot();
	GuessSite *gs = guess_site();
	int read = int(offsetof(FastData, read)), write = int(offsetof(FastData, write));
	Label &miss = new_label();
	const uint8_t *site = getCurr(); // the guess
	// A group that stores reads the write entry alone: a page's write
	// entry is empty or the same as its read entry (fill_fast).
	Address entry = qword[t + rax * 8 + (stores ? write : read)];
	mov(rsi, ptr[rip + static_cast<const void *>(slot)]);
	cmp(rsi, entry);
	jne(miss, T_NEAR);
	const uint8_t *resume = getCurr();
	cold_.push_back([this, &miss, alone, slot, gs, site, resume, entry]() {
		// The entry: another guess, or (once the guesses have missed
		// often) the entry itself; none takes the accesses one by one.
		auto take_entry = [&]() {
			mov(rsi, entry);
			test(rsi, rsi);
			jz(*alone, T_NEAR);
		};
		const uint8_t *guess = getCurr();
		take_entry();
		mov(ptr[rip + static_cast<const void *>(slot)], rsi);
		jmp(static_cast<const void *>(resume), T_NEAR);
		const uint8_t *direct = getCurr();
		take_entry();
		jmp(static_cast<const void *>(resume), T_NEAR);
		// (rcx is free: the group's EA is in edi, its index in eax.)
		guess_missed(gs, site, resume, guess, direct, miss);
	});
	// The window within the page.
	if (hi - lo > 1) {
		mov(ecx, edi);
		and_(ecx, 0xfff);
		cmp(ecx, 0x1000 - (hi - lo));
		ja(*alone, T_NEAR);
	}
	// Through a base in a host register that no access of the group
	// moves, the data's addresses come from the base itself (one step
	// less between a load and an access through what it loaded), while
	// the window's start does not wrap around the address space.
	bool fold = !m0.x && in_reg(m0.a);
	for (unsigned k = k0; k <= k1 && fold; k++)
		fold = ins[k].kind != Kind::access || !access_of(ins[k].w).u;
	if (fold && lo) {
		cmp(edi, reg(m0.a));
		if (lo > 0)
			jb(*alone, T_NEAR);
		else
			ja(*alone, T_NEAR);
	}
	Reg64 at = fold ? Reg64(reg(m0.a).getIdx()) : rdi;
	int shift = 0;
	for (unsigned k = k0; k <= k1; k++) {
		const InsnInfo &in = ins[k];
		k_ = k;
		if (in.kind != Kind::access) {
			emit_insn(k);
			continue;
		}
		Access m = access_of(in.w);
		before_writes(in.gpr_def, k);
		int off = (m.x ? shift : shift + m.disp) - (fold ? 0 : lo);
		// A store that a load of the group follows addresses from a
		// register of its own: measured, the host then does not keep the
		// load (in a walk through linked data, the next node's address)
		// waiting behind the store.
		bool load_after = false;
		for (unsigned j = k + 1; j <= k1 && !load_after; j++)
			load_after = ins[j].kind == Kind::access && !access_of(ins[j].w).store();
		Address data = m.n == 4   ? dword[rsi + at + off]
			       : m.n == 2 ? word[rsi + at + off]
					  : byte[rsi + at + off];
		if (m.store() && load_after) {
			lea(rcx, ptr[rsi + at + off]);
			data = m.n == 4 ? dword[rcx] : m.n == 2 ? word[rcx] : byte[rcx];
		}
		move_data(m, data);
		if (m.u) { // (not folded)
			if (in_reg(m.a)) {
				lea(reg(m.a), ptr[rdi + off]);
			} else {
				lea(eax, ptr[rdi + off]);
				mov(gpr(m.a), eax);
			}
			shift += m.disp;
		}
		st_.base++;
	}
	L(*after);
	cold_.push_back([this, alone, after, start, k0, k1]() {
		L(*alone);
		FlowState keep = st_;
		st_ = start;
		for (unsigned k = k0; k <= k1; k++) {
			k_ = k;
			emit_insn(k);
		}
		// The same instructions from the same state end in the same state.
		jmp(*after, T_NEAR);
		st_ = keep;
	});
}

} // namespace sim::jit

#endif
