// The frame of a translated block: the guest registers it keeps in host
// registers, the CR fields it leaves unwritten, the count of retired
// instructions along each path through it, its branches within itself and
// its ways out, and the calls of interpreter handlers.
#include "jit_emit.h"

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)

namespace sim::jit
{

using namespace Xbyak;
using namespace Xbyak::util;

namespace
{
constexpr uint8_t bit_of(unsigned f)
{
	return uint8_t(1u << f);
}
bool same_compare(const Pending &p, const Pending &q)
{
	return p.kind == q.kind && p.sign == q.sign && (p.kind != Cmp::imm || p.imm == q.imm);
}
// A join whose ways in the emitter cannot bring to one state: a fault of
// the emitter, which would run wrong code (or write outside the spill
// slots) if it went on.
[[noreturn]] void broken_flow(const char *what)
{
	fprintf(stderr, "consolesim: translator: %s at a join\n", what);
	abort();
}
} // namespace

Emitter::Emitter(const Offsets &o, const Stubs &s, uint8_t *at, size_t room)
    : CodeGenerator(room, at), o_(o), s_(s)
{
	for (unsigned n = 0; n < 32; n++)
		mem_.push_back(dword[rbx + o_.gpr + 4 * int(n)]);
	mem_.push_back(dword[rbx + o_.ctr]);
	mem_.push_back(dword[rbx + o_.lr]);
	mem_.push_back(dword[rbx + o_.cr]);
	for (auto &h : host_)
		h = -1;
}

const Reg32 &Emitter::cache_reg(unsigned j) const
{
	// The generator's own register objects: they live as long as it.
	const Reg32 *const regs[WIDE_COUNT] = {&r13d, &r14d, &r15d, &ebp, &r8d,
					       &r9d,  &r10d, &r11d, &esi, &edi};
	return *regs[j];
}

bool Emitter::wide_region(const unsigned uses[GUEST_REGS], unsigned accesses, unsigned total) const
{
	unsigned named = 0;
	for (unsigned g = 0; g < GUEST_REGS; g++)
		named += uses[g] >= 2;
	if (named <= CACHE_COUNT)
		return false;
	// Dense accesses are better served by groups, which need the two.
	if (4 * accesses >= total)
		return false;
	// The instructions whose code uses the two as scratch.
	for (const InsnInfo &in : r_->insns) {
		unsigned op = in.w >> 26, xo = (in.w >> 1) & 0x3ff;
		if (in.kind == Kind::fp_access || in.kind == Kind::fp_arith)
			return false;
		if (in.kind == Kind::pure && op == 31 && (xo == 792 || xo == 824))
			return false; // sraw, srawi
	}
	return true;
}

// Whether the code of `in` reads or writes CR itself, whatever is pending:
// CR logic, mcrf, mfcr and mtcrf. (A compare or a record form leaves its
// field pending, which a branch on it tests in the host's flags; fields
// are written where they are still needed at a join, a way out or a
// call, one and, or pair on CR each time.)
static bool reads_cr_whole(const InsnInfo &in)
{
	unsigned op = in.w >> 26, xo = (in.w >> 1) & 0x3ff;
	return in.kind == Kind::pure &&
	       ((op == 19 && xo != 16 && xo != 528) || (op == 31 && (xo == 19 || xo == 144)));
}

// The guest registers the region names most often, those named at least
// twice, in host registers; the ones it may write are written back at
// each way out and before each call.
void Emitter::choose_cache()
{
	// A use within a loop counts as many, within a loop within a loop as
	// many again. A loop runs from its head to its last back edge.
	size_t n = r_->insns.size();
	std::vector<size_t> loop_end(n, 0);
	for (size_t k = 0; k < n; k++) {
		int t = r_->insns[k].target;
		if (t >= 0 && size_t(t) <= k)
			loop_end[size_t(t)] = k + 1;
	}
	std::vector<unsigned> weight(n, 1);
	for (size_t t = 0; t < n; t++)
		for (size_t j = t; j < loop_end[t]; j++)
			weight[j] *= 8;
	unsigned uses[GUEST_REGS] = {};
	uint64_t writes = 0;
	for (size_t k = 0; k < n; k++) {
		const InsnInfo &in = r_->insns[k];
		for (unsigned g = 0; g < REG_CR; g++)
			uses[g] += unsigned(in.reg_use >> g & 1) * weight[k];
		if (reads_cr_whole(in))
			uses[REG_CR] += weight[k];
		if (in.kind != Kind::call)
			writes |= in.gpr_def | (in.reg_use & (uint64_t(7) << 32));
	}
	unsigned accesses = 0, total = 0;
	for (size_t k = 0; k < n; k++) {
		total += weight[k];
		// (Accesses through the windows need no table.)
		if ((r_->insns[k].kind == Kind::access || r_->insns[k].kind == Kind::fp_access) &&
		    !s_.windows)
			accesses += weight[k];
	}
	wide_ = wide_region(uses, accesses, total);
	unsigned count = wide_ ? WIDE_COUNT : CACHE_COUNT;
	for (unsigned j = 0; j < count; j++) {
		unsigned best = GUEST_REGS;
		for (unsigned n = 0; n < GUEST_REGS; n++)
			if (host_[n] < 0 && uses[n] >= 2 &&
			    (best == GUEST_REGS || uses[n] > uses[best]))
				best = n;
		if (best == GUEST_REGS)
			break;
		host_[best] = int8_t(j);
		cached_ |= uint64_t(1) << best;
	}
	// A free one holds the fast data table where the region has accesses;
	// else the one of the guest register named least, when the accesses
	// outweigh it (each saves two instructions and a step of its address
	// with the table in a register, a use of the guest register one
	// memory operand at most).
	unsigned used = 0, weakest = GUEST_REGS;
	for (unsigned g = 0; g < GUEST_REGS; g++) {
		if (host_[g] < 0)
			continue;
		used++;
		if (weakest == GUEST_REGS || uses[g] < uses[weakest])
			weakest = g;
	}
	if (accesses >= 2 && used < count) {
		table_reg_ = int(used);
	} else if (accesses >= 2 && weakest < GUEST_REGS && 2 * accesses > uses[weakest]) {
		table_reg_ = host_[weakest];
		host_[weakest] = -1;
		cached_ &= ~(uint64_t(1) << weakest);
	}
	written_ = cached_ & writes;
}

Reg64 Emitter::fast_table()
{
	if (table_reg_ >= 0)
		return Reg64(cache_reg(unsigned(table_reg_)).getIdx());
	mov(rdx, qword[rbx + o_.dtab]);
	return rdx;
}

void Emitter::write_back(uint64_t regs)
{
	for (unsigned n = 0; n < GUEST_REGS; n++)
		if ((written_ & regs) >> n & 1)
			mov(mem_[n], reg(n));
}

void Emitter::reload(bool all)
{
	for (unsigned n = 0; n < GUEST_REGS; n++)
		if ((cached_ >> n & 1) && (all || caller_saved(unsigned(host_[n]))))
			mov(reg(n), mem_[n]);
	if (table_reg_ >= 0 && (all || caller_saved(unsigned(table_reg_))))
		mov(Reg64(cache_reg(unsigned(table_reg_)).getIdx()), qword[rbx + o_.dtab]);
}

void Emitter::load_ra0(const Reg32 &r, unsigned a)
{
	if (a)
		mov(r, gpr(a));
	else
		xor_(r, r);
}

// ---------------------------------------------------------------- CR

bool Emitter::compare_flags(const Pending &p)
{
	if (p.kind == Cmp::none)
		return false;
	auto mem_of = [&](uint8_t loc) { return loc >= SLOT ? spill(loc) : mem_[loc]; };
	bool a_reg = p.a < SLOT && in_reg(p.a);
	if (p.kind == Cmp::zero) {
		if (a_reg)
			test(reg(p.a), reg(p.a));
		else
			cmp(mem_of(p.a), 0);
	} else if (p.kind == Cmp::imm) {
		if (a_reg)
			cmp(reg(p.a), p.imm);
		else
			cmp(mem_of(p.a), p.imm);
	} else {
		bool b_reg = p.b < SLOT && in_reg(p.b);
		if (a_reg && b_reg)
			cmp(reg(p.a), reg(p.b));
		else if (a_reg)
			cmp(reg(p.a), mem_of(p.b));
		else if (b_reg)
			cmp(mem_of(p.a), reg(p.b));
		else {
			mov(eax, mem_of(p.a));
			cmp(eax, mem_of(p.b));
		}
	}
	return true;
}

// Each field from the host flags of its compare (signed or not): EQ,
// else LT or GT, already in the field's place, gathered in edx; XER[SO]
// into all of them at once; then CR in one step. Clobbers eax and edx.
void Emitter::write_fields(const CrState &p, uint8_t fields)
{
	uint32_t mask = 0, so = 0;
	for (unsigned f = 0; f < 8; f++) {
		if (!(fields & bit_of(f)) || !compare_flags(p[f]))
			continue;
		unsigned sh = 28 - 4 * f;
		const Reg32 &v = mask ? eax : edx;
		auto lt = dword[rip + static_cast<const void *>(&s_.cr_consts[2 * f])];
		auto gt = dword[rip + static_cast<const void *>(&s_.cr_consts[2 * f + 1])];
		mov(v, 2u << sh);
		if (p[f].sign) {
			cmovl(v, lt);
			cmovg(v, gt);
		} else {
			cmovb(v, lt);
			cmova(v, gt);
		}
		if (mask)
			or_(edx, eax);
		mask |= 0xfu << sh;
		so |= 1u << sh;
	}
	if (!mask)
		return;
	mov(eax, xer());
	sar(eax, 31);
	and_(eax, so);
	or_(edx, eax);
	and_(cr(), ~mask);
	or_(cr(), edx);
}

void Emitter::flush_field(unsigned f)
{
	write_fields(st_.cr, bit_of(f));
	st_.cr[f] = Pending{};
}

void Emitter::before_writes(uint32_t mask, unsigned k)
{
	// What the instruction reads, what it leaves for later, and all of CR
	// where it may leave the block.
	uint8_t keep = r_->live_in[k];
	for (unsigned f = 0; f < 8; f++) {
		Pending &p = st_.cr[f];
		if (p.kind == Cmp::none)
			continue;
		bool ua = p.a < SLOT && (mask >> p.a & 1);
		bool ub = p.kind == Cmp::reg && p.b < SLOT && (mask >> p.b & 1);
		if (!ua && !ub)
			continue;
		if (!(keep & bit_of(f))) {
			p = Pending{};
			continue;
		}
		// The field keeps the operand's value as it stands now.
		for (int which = 0; which < 2; which++) {
			if (!(which ? ub : ua))
				continue;
			uint8_t &loc = which ? p.b : p.a;
			uint8_t slot = uint8_t(SLOT + 2 * f + unsigned(which));
			if (in_reg(loc)) {
				mov(spill(slot), reg(loc));
			} else {
				mov(eax, mem_[loc]);
				mov(spill(slot), eax);
			}
			loc = slot;
		}
	}
}

void Emitter::cr_bit(const Reg32 &r, unsigned bi)
{
	const Pending &p = st_.cr[bi / 4];
	if (p.kind != Cmp::none && bi % 4 != 3) {
		compare_flags(p);
		Reg8 b = Reg8(r.getIdx(), r.getIdx() >= 4);
		switch (bi % 4) {
		case 0:
			p.sign ? setl(b) : setb(b);
			break;
		case 1:
			p.sign ? setg(b) : seta(b);
			break;
		default:
			sete(b);
			break;
		}
		movzx(r, b);
		return;
	}
	flush_field(bi / 4);
	mov(r, cr());
	shr(r, uint8_t(31 - bi));
	and_(r, 1);
}

// ---------------------------------------------------------------- flow

void Emitter::set_counted(int base)
{
	lea(rax, ptr[r12 + base]);
	mov(qword[rbx + o_.icount], rax);
}

void Emitter::add_count(int n)
{
	if (n)
		lea(r12, ptr[r12 + n]);
}

void Emitter::conform(const FlowState &from, const FlowState &to, uint8_t live)
{
	// The fields `to` drops, written where still needed (the moves below
	// touch only the slots of the fields `to` keeps).
	uint8_t dropped = 0;
	for (unsigned f = 0; f < 8; f++)
		if (to.cr[f].kind == Cmp::none)
			dropped |= bit_of(f);
	write_fields(from.cr, uint8_t(dropped & live));
	for (unsigned f = 0; f < 8; f++) {
		const Pending &p = from.cr[f], &q = to.cr[f];
		if (q.kind == Cmp::none)
			continue;
		// The same compare: its operands where `to` keeps them.
		if (!same_compare(p, q))
			broken_flow("a CR field pending for another compare");
		for (int which = 0; which < 2; which++) {
			uint8_t src = which ? p.b : p.a, dst = which ? q.b : q.a;
			if ((which && q.kind != Cmp::reg) || src == dst)
				continue;
			if (dst < SLOT)
				broken_flow("a compare's operand wanted in another register");
			if (src >= SLOT) {
				mov(eax, spill(src));
			} else if (in_reg(src)) {
				mov(spill(dst), reg(src));
				continue;
			} else {
				mov(eax, mem_[src]);
			}
			mov(spill(dst), eax);
		}
	}
	add_count(from.base - to.base);
}

bool Emitter::conforms(const FlowState &from, const FlowState &to, uint8_t live)
{
	if (from.base != to.base)
		return false;
	for (unsigned f = 0; f < 8; f++) {
		const Pending &p = from.cr[f], &q = to.cr[f];
		if (q.kind == Cmp::none ? p.kind != Cmp::none && (live & bit_of(f)) : !(p == q))
			return false;
	}
	return true;
}

FlowState Emitter::merge(unsigned k, bool through)
{
	const std::vector<Edge> &in = cur_->incoming[k];
	FlowState to;
	to.callouts = through && st_.callouts;
	to.base = through ? st_.base : !in.empty() ? in[0].st.base : int(k);
	to.dirty = through ? st_.dirty : 0;
	for (const Edge &e : in)
		to.dirty |= e.st.dirty;
	uint8_t live = r_->live_in[k];
	if (r_->loop_head[k]) {
		to.dirty = written_; // (a back edge may come from anywhere)
		return to;           // back edges write their fields
	}
	for (unsigned f = 0; f < 8; f++) {
		if (!(live & bit_of(f)))
			continue;
		// Every way in must have the same compare pending.
		const Pending *first = through ? &st_.cr[f] : &in[0].st.cr[f];
		bool same = first->kind != Cmp::none, same_a = true, same_b = true;
		auto check = [&](const Pending &p) {
			same = same && same_compare(p, *first);
			same_a = same_a && p.a == first->a;
			same_b = same_b && p.b == first->b;
		};
		if (through)
			check(st_.cr[f]);
		for (const Edge &e : in)
			check(e.st.cr[f]);
		if (!same)
			continue;
		Pending q = *first;
		if (!same_a)
			q.a = uint8_t(SLOT + 2 * f);
		if (!same_b && q.kind == Cmp::reg)
			q.b = uint8_t(SLOT + 2 * f + 1);
		to.cr[f] = q;
	}
	return to;
}

void Emitter::exit_to(uint32_t pc, const FlowState &s, int retired)
{
	flush_cr(s.cr);
	write_back(s.dirty);
	mov(dword[rbx + o_.pc], pc);
	add_count(s.base + retired);
	if ((pc & ~0xfffu) == (r_->pc & ~0xfffu)) {
		// A jump that the run loop points at the target's block once
		// it exists; until then it asks for that.
		Label link;
		const uint8_t *site = getCurr() + 1;
		jmp(link, T_NEAR);
		cold_.push_back([this, site, link]() mutable {
			L(link);
			mov(rax, reinterpret_cast<uintptr_t>(site));
			mov(qword[rbx + o_.jit_patch], rax);
			jmp(static_cast<const void *>(s_.exit));
		});
	} else {
		// Another page: the jump table's block for the target, good while
		// the fast fetch entry of its page maps it where it did (else the
		// run loop), as the lookup stub does, but with the target's
		// entries known here: each site's jump then has its one target.
		static_assert(sizeof(JumpEntry) == 16 && sizeof(FastCode) == 16);
		const void *out = s_.exit;
		int32_t je = int32_t(((pc >> 2) & (JUMP_ENTRIES - 1)) * sizeof(JumpEntry));
		int32_t fe = int32_t(((pc >> 12) & (FAST_ENTRIES - 1)) * sizeof(FastCode));
		mov(rdx, qword[rbx + o_.jit_jcur]);
		cmp(dword[rdx + je + int32_t(offsetof(JumpEntry, pc))], pc);
		jne(out);
		mov(rax, qword[rbx + o_.icur]);
		cmp(dword[rax + fe + int32_t(offsetof(FastCode, tag))], pc & ~0xfffu);
		jne(out);
		jump_from_table(rdx + je, rax + fe);
	}
}

// The target is in esi (in the frame's slot in a wide region): the jump
// table's block for it (good while the
// fast fetch entry of its page still maps the page where it did), else
// the run loop. Inline, so that each site's indirect jump is predicted
// on its own.
void Emitter::exit_indirect(const FlowState &s)
{
	flush_cr(s.cr);
	write_back(s.dirty);
	if (wide_)
		mov(esi, dword[rsp]); // kept there: esi held a guest register
	mov(dword[rbx + o_.pc], esi);
	add_count(s.base);
	// The entry at rdx + rcx * 4: the jump's address is two steps from the
	// target (a mispredicted jump waits on no more), the checks beside it.
	static_assert(sizeof(JumpEntry) == 16 && sizeof(FastCode) == 16);
	mov(ecx, esi);
	and_(ecx, (JUMP_ENTRIES - 1) << 2);
	mov(rdx, qword[rbx + o_.jit_jcur]);
	cmp(esi, dword[rdx + rcx * 4 + offsetof(JumpEntry, pc)]);
	jne(static_cast<const void *>(s_.exit));
	mov(eax, esi);
	shr(eax, 12 - 4); // the page's fast fetch entry, 16 bytes each
	and_(eax, (FAST_ENTRIES - 1) << 4);
	add(rax, qword[rbx + o_.icur]);
	and_(esi, ~0xfffu);
	cmp(esi, dword[rax + offsetof(FastCode, tag)]);
	jne(static_cast<const void *>(s_.exit));
	jump_from_table(rdx + rcx * 4, rax);
}

void Emitter::jump_from_table(const RegExp &entry, const RegExp &fetch)
{
	mov(eax, dword[fetch + int32_t(offsetof(FastCode, pa))]);
	cmp(eax, dword[entry + int32_t(offsetof(JumpEntry, pa))]);
	jne(static_cast<const void *>(s_.exit));
	jmp(qword[entry + int32_t(offsetof(JumpEntry, code))]);
}

void Emitter::jump_to(const Jump &jcc, int t, uint32_t pc)
{
	FlowState s = st_;
	s.base++; // the branch retired
	Copy *c = cur_;
	if (t > int(k_)) {
		Label *edge = &new_label();
		std::vector<Edge> &in = c->incoming[size_t(t)];
		if (!s.callouts) {
			in.push_back(Edge{edge, s});
			jcc(*edge);
			return;
		}
		// After a call-out the interpreter would stop at a taken branch
		// if asked to: so does the block.
		Label *tramp = &new_label();
		jcc(*tramp);
		s.callouts = false;
		size_t idx = in.size();
		in.push_back(Edge{edge, s, true});
		cold_.push_back([this, tramp, edge, s, pc, t, idx, c]() {
			L(*tramp);
			Label out;
			cmp(qword[rbx + o_.jit_limit], 0);
			jl(out, T_NEAR);
			// Straight to the target when the edge needs nothing done.
			if (c->incoming[size_t(t)][idx].plain)
				jmp(c->labels[size_t(t)], T_NEAR);
			else
				jmp(*edge, T_NEAR);
			L(out);
			exit_to(pc, s, 0);
		});
		return;
	}
	if (t >= 0) {
		// A loop: its head checks that the rest of the region fits
		// before the next service point. The loop of a copy that starts
		// before it is that copy's.
		if (unsigned(t) < c->from)
			c = &copies_[0];
		uint8_t live = r_->live_in[size_t(t)];
		if (conforms(s, c->entry[size_t(t)], live)) {
			jcc(c->labels[size_t(t)]);
			return;
		}
		// CR fields still pending: the loop again, from a copy made for
		// them. Any copy's back edge may use it (an inner loop's, in the
		// copy of the loop around it, too), and a head has a few, one
		// per way of arriving, within a bound on the region's code.
		FlowState keep = s;
		bool pending = false;
		for (unsigned f = 0; f < 8; f++) {
			if (!(live & bit_of(f)))
				keep.cr[f] = Pending{};
			pending = pending || keep.cr[f].kind != Cmp::none;
		}
		if (pending) {
			std::vector<int> &made = loop_copies_[size_t(t)];
			for (int j : made) {
				Copy &loop = copies_[size_t(j)];
				if (loop.arrive.cr != keep.cr)
					continue;
				if (conforms(s, loop.arrive, live)) {
					jcc(loop.labels[size_t(t)]);
					return;
				}
				// Another back edge of the loop, a shorter way round:
				// only the count to bring to the copy's.
				Label *tramp = &new_label(), *head = &loop.labels[size_t(t)];
				FlowState to = loop.arrive;
				jcc(*tramp);
				cold_.push_back([this, tramp, head, s, to, live]() {
					L(*tramp);
					conform(s, to, live);
					jmp(*head, T_NEAR);
				});
				return;
			}
			if (made.size() < COPIES_PER_HEAD && copies_.size() < COPIES) {
				made.push_back(int(copies_.size()));
				Copy &loop = new_copy(unsigned(t));
				loop.arrive = keep;
				jcc(loop.labels[size_t(t)]);
				return;
			}
		}
		// A copy's own head expects the fields its copy keeps pending,
		// which no other state can be brought to: the region's loop
		// instead, whose head expects none.
		if (c != &copies_[0] && unsigned(t) == c->from)
			c = &copies_[0];
		const FlowState &to = c->entry[size_t(t)];
		Label *tramp = &new_label();
		jcc(*tramp);
		cold_.push_back([this, tramp, s, t, to, live, c]() {
			L(*tramp);
			conform(s, to, live);
			jmp(c->labels[size_t(t)], T_NEAR);
		});
		return;
	}
	Label *tramp = &new_label();
	jcc(*tramp);
	cold_.push_back([this, tramp, s, pc]() {
		L(*tramp);
		exit_to(pc, s, 0);
	});
}

// The interpreter would stop before `at` after a call-out that asked for
// the run loop.
void Emitter::stop_here(uint32_t at)
{
	Label stop;
	cmp(qword[rbx + o_.jit_limit], 0);
	jl(stop, T_NEAR);
	FlowState s = st_;
	cold_.push_back([this, stop, at, s]() mutable {
		L(stop);
		exit_to(at, s, 0);
	});
	st_.callouts = false;
}

// ---------------------------------------------------------------- calls

// The interpreter's handler of the instruction, with the pending CR fields
// written first; the block ends when the handler ends the run.
void Emitter::call_handler(const InsnInfo &in, const FlowState &s)
{
	const Insn *pair = s_.handler_pair(in.w);
	flush_cr(s.cr);
	write_back(s.dirty);
	mov(dword[rbx + o_.pc], in.pc);
	mov(dword[rbx + o_.run_start], in.pc);
	set_counted(s.base);
	mov(rdi, rbx);
	mov(rsi, reinterpret_cast<uintptr_t>(pair));
	mov(edx, in.pc);
	mov(rax, reinterpret_cast<uintptr_t>(pair->fn));
	call(rax);
	test(al, al);
	jnz(static_cast<const void *>(s_.ended));
	reload(true);
}

void Emitter::emit_call(const InsnInfo &in)
{
	call_handler(in, st_);
	st_.cr = CrState{};
	st_.dirty = 0; // all read again
}

// ---------------------------------------------------------------- branches

void Emitter::emit_branch(unsigned k)
{
	const InsnInfo &in = r_->insns[k];
	uint32_t w = in.w, pc = in.pc;
	unsigned op = w >> 26;
	bool lk = w & 1;
	if (op == 18) {
		uint32_t target = (w & 2) ? in.dec.imm : pc + in.dec.imm;
		if (lk)
			mov(gpr(REG_LR), pc + 4);
		jump_to([this](const Label &l) { jmp(l, T_NEAR); }, in.target, target);
		return;
	}
	unsigned bo = (w >> 21) & 31, bi = (w >> 16) & 31;
	bool test_cr = !(bo & 0x10), test_ctr = !(bo & 0x04);
	const Pending &p = st_.cr[bi / 4];
	bool direct = test_cr && p.kind != Cmp::none && bi % 4 != 3;
	if (test_cr && !direct)
		flush_field(bi / 4);
	if (op == 19) {
		const Reg32 &to = wide_ ? eax : esi;
		mov(to, gpr(((w >> 1) & 0x3ff) == 528 ? REG_CTR : REG_LR));
		and_(to, ~3u);
		if (wide_)
			mov(dword[rsp], eax);
	}
	// The link is written whether or not the branch is taken.
	if (lk)
		mov(gpr(REG_LR), pc + 4);
	Label not_taken;
	bool zero = bo & 0x02; // with the CTR test: taken when CTR reaches 0
	if (test_ctr) {
		sub(gpr(REG_CTR), 1);
		if (test_cr) {
			if (zero)
				jnz(not_taken, T_NEAR);
			else
				jz(not_taken, T_NEAR);
		}
	}
	Jump jcc = [this](const Label &l) { jmp(l, T_NEAR); };
	if (test_cr) {
		bool want = (bo >> 3) & 1;
		if (direct) {
			// The compare's own flags, CR still unwritten.
			compare_flags(p);
			bool sign = p.sign;
			switch (bi % 4) {
			case 0: // LT
				jcc =
				    want
					? (sign ? Jump([this](const Label &l) { jl(l, T_NEAR); })
						: Jump([this](const Label &l) { jb(l, T_NEAR); }))
					: (sign ? Jump([this](const Label &l) { jge(l, T_NEAR); })
						: Jump([this](const Label &l) { jae(l, T_NEAR); }));
				break;
			case 1: // GT
				jcc =
				    want
					? (sign ? Jump([this](const Label &l) { jg(l, T_NEAR); })
						: Jump([this](const Label &l) { ja(l, T_NEAR); }))
					: (sign ? Jump([this](const Label &l) { jle(l, T_NEAR); })
						: Jump([this](const Label &l) { jbe(l, T_NEAR); }));
				break;
			default: // EQ
				jcc = want ? Jump([this](const Label &l) { je(l, T_NEAR); })
					   : Jump([this](const Label &l) { jne(l, T_NEAR); });
				break;
			}
		} else {
			test(cr(), 0x80000000u >> bi);
			jcc = want ? Jump([this](const Label &l) { jnz(l, T_NEAR); })
				   : Jump([this](const Label &l) { jz(l, T_NEAR); });
		}
	} else if (test_ctr) {
		jcc = zero ? Jump([this](const Label &l) { jz(l, T_NEAR); })
			   : Jump([this](const Label &l) { jnz(l, T_NEAR); });
	}
	if (op == 19) {
		FlowState s = st_;
		s.base++;
		if (!in.falls_through) {
			exit_indirect(s);
		} else {
			Label out;
			jcc(out);
			cold_.push_back([this, out, s]() mutable {
				L(out);
				exit_indirect(s);
			});
		}
	} else {
		uint32_t target = (w & 2) ? in.dec.imm : pc + in.dec.imm;
		jump_to(jcc, in.target, target);
	}
	L(not_taken);
}

// ---------------------------------------------------------------- the block

void Emitter::emit_insn(unsigned k)
{
	const InsnInfo &in = r_->insns[k];
	// Its writes count from the start: a way out taken within it (a
	// branch's, after the link is written) writes them back too.
	if (in.kind != Kind::call)
		st_.dirty |= writes_of(in);
	switch (in.kind) {
	case Kind::branch:
		emit_branch(k);
		break;
	case Kind::pure:
		before_writes(in.gpr_def, k);
		emit_pure(in);
		break;
	case Kind::access:
		before_writes(in.gpr_def, k);
		emit_access(in);
		break;
	case Kind::fp_access:
		before_writes(in.gpr_def, k);
		emit_fp_access(in);
		break;
	case Kind::fp_arith:
		emit_fp_arith(in);
		break;
	case Kind::time_base:
		before_writes(in.gpr_def, k);
		emit_time_base(in);
		break;
	case Kind::call:
		emit_call(in);
		st_.callouts = true;
		break;
	}
	st_.base++;
}

Emitter::Copy &Emitter::new_copy(unsigned from)
{
	size_t n = r_->insns.size();
	Copy &c = copies_.emplace_back();
	c.from = from;
	c.labels = std::vector<Label>(n);
	c.incoming.assign(n, {});
	c.entry.assign(n, FlowState{});
	return c;
}

void Emitter::emit_copy(Copy &c)
{
	const Region &r = *r_;
	size_t n = r.insns.size();
	cur_ = &c;
	st_ = c.arrive;
	bool region = &c == &copies_[0]; // else a loop's copy, entered by its back edge
	for (unsigned k = c.from; k < n; k++) {
		k_ = k;
		const InsnInfo &in = r.insns[k];
		bool head = k == c.from && !region;
		bool through = k == c.from ? region : r.insns[k - 1].falls_through;
		if (through && r.stop_check[k])
			stop_here(in.pc);
		if (k == c.from || !c.incoming[k].empty() || r.loop_head[k]) {
			bool loop = r.loop_head[k];
			FlowState to = head ? c.arrive : merge(k, through);
			if (loop)
				to.dirty = written_;
			uint8_t live = r.live_in[k];
			// A loop's head counts the step of its last back edge and
			// checks the budget: the back edge arrives without counting,
			// the ways in count the step less. Its count is kept so that
			// r12 is what the budget is compared with: the rest of the
			// region from there.
			int step = 0;
			if (loop) {
				for (unsigned j = k; j < n; j++)
					if (r.insns[j].target == int(k))
						step = int(j - k) + 1;
				if (!head)
					to.base = step - int(n - k);
			}
			if (through)
				conform(st_, to, live);
			L(c.labels[k]);
			if (loop) {
				FlowState body = to;
				body.base -= step;
				body.callouts = false;
				add_count(step);
				Label *out = &new_label();
				if (int rest = body.base + int(n - k)) {
					lea(rax, ptr[r12 + rest]);
					cmp(rax, qword[rbx + o_.jit_limit]);
				} else {
					cmp(r12, qword[rbx + o_.jit_limit]);
				}
				jg(*out, T_NEAR);
				cold_.push_back([this, out, body, pc = in.pc]() {
					L(*out);
					exit_to(pc, body, 0);
				});
			}
			for (Edge &e : c.incoming[k]) {
				bool plain = conforms(e.st, to, live);
				e.plain = plain;
				if (plain) {
					if (!e.from_cold)
						assignL(*e.at, c.labels[k]);
					continue;
				}
				Label *at = e.at;
				FlowState from = e.st;
				Copy *cp = &c;
				cold_.push_back([this, at, from, to, live, k, cp]() {
					L(*at);
					conform(from, to, live);
					jmp(cp->labels[k], T_NEAR);
				});
			}
			c.entry[k] = to;
			st_ = to;
			if (loop) {
				st_.base -= step;
				st_.callouts = false;
			}
		} else if (!through) {
			st_ = FlowState{}; // nothing reaches it
			st_.base = int(k);
		}
		if (in.kind == Kind::access && !wide_ && !s_.windows) {
			int lo, hi;
			bool loads, stores;
			unsigned last = group_end(k, lo, hi, loads, stores);
			if (last > k) {
				for (unsigned j = k; j <= last; j++)
					st_.dirty |= writes_of(r.insns[j]);
				group_first_ = int(k);
				group_last_ = int(last);
				emit_group(k, last, lo, hi, stores);
				group_first_ = group_last_ = -1;
				k = last;
				continue;
			}
		}
		emit_insn(k);
	}
	if (r.insns[n - 1].falls_through)
		exit_to(r.insns[n - 1].pc + 4, st_, 0);
}

void Emitter::emit(const Region &r)
{
	r_ = &r;
	size_t n = r.insns.size();
	label_pool_.clear();
	copies_.clear();
	loop_copies_.assign(n, {});
	// The prologue: the whole region fits before the next service point.
	lea(rax, ptr[r12 + int(n)]);
	cmp(rax, qword[rbx + o_.jit_limit]);
	jg(static_cast<const void *>(s_.exit));
	choose_cache();
	reload(true);
	new_copy(0);
	// The region, then the loops it asked to have again.
	for (size_t j = 0; j < copies_.size(); j++)
		emit_copy(copies_[j]);
	// A piece may add pieces: each runs from its own copy.
	for (size_t j = 0; j < cold_.size(); j++) {
		std::function<void()> piece = std::move(cold_[j]);
		piece();
	}
}

} // namespace sim::jit

#endif
