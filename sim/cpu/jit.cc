// The translating core (x86-64 hosts): a block of guest code, up to an
// unconditional branch, the end of its page or a length limit, becomes one
// piece of host code, generated with xbyak and kept in a translation
// cache. Blocks chain to each other directly, loads and stores take the
// data translation's fast cache inline, and every instruction the
// translator does not cover runs its interpreter handler in place. See
// sim/DISPATCH.md for the rules that keep a run identical to the
// interpreter's, instruction for instruction.
#include "jit.h"

#if defined(__x86_64__)

#include <sys/mman.h>

#include <cstddef>
#include <array>
#include <functional>
#include <unordered_map>
#include <vector>

#include <xbyak/xbyak.h>

#include "ops.h"

namespace sim
{

namespace
{

using namespace Xbyak;
using namespace Xbyak::util;

constexpr size_t CODE_BYTES = size_t(64) << 20;
constexpr size_t ARENA_INSNS = size_t(1) << 20;
// A block ends at the first line boundary after this many instructions.
constexpr unsigned BLOCK_INSNS = 48;
constexpr uint64_t COLD_STRETCH = 256;
// A block's host code is at most this long (checked before each block).
constexpr size_t BLOCK_ROOM = size_t(256) << 10;

// Offsets into Core of what the host code reads and writes (Core is no
// standard-layout class, so they are measured once on a live one).
struct Offsets {
	int32_t gpr, pc, cr, lr, ctr, xer, icount, next_check, jit_limit, run_start, seq_pc, dcur,
	    icur, jit_jcur, jit_patch, msr, fpr;
};

template <class T>
int32_t off_of(const Core &c, const T &field)
{
	return int32_t(reinterpret_cast<const char *>(&field) - reinterpret_cast<const char *>(&c));
}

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

uint32_t helper_time_base(Core *c, uint32_t upper)
{
	uint64_t tb = c->tb_read();
	return upper ? uint32_t(tb >> 32) : uint32_t(tb);
}

struct Block {
	uint32_t pc, pa;                 // first instruction (effective and physical)
	uint32_t lines[PAGE_LINES / 32]; // the lines of its page it was translated from
	uint8_t *code;
	uint64_t key;
	bool live;
};

// Instructions that always leave the run (the interpreter returns to its
// run loop after them): the block ends there.
bool ends_run(uint32_t w)
{
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	if (op == 17)
		return true; // sc
	if (op == 19)
		return xo == 50 || xo == 150; // rfi, isync
	if (op == 31) {
		if (xo == 146 || xo == 210 || xo == 242 || xo == 306)
			return true; // mtmsr, mtsr, mtsrin, tlbie
		if (xo == 467) {
			unsigned n = ((w >> 16) & 31) | ((w >> 6) & 0x3e0);
			return n != spr::LR && n != spr::CTR && n != spr::XER;
		}
	}
	return false;
}

// Instructions after which a block ends: unconditional branches, those
// that leave the run, and what is no instruction.
bool ends_block(uint32_t w)
{
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	if (op == 18)
		return true;
	if ((op == 16 || (op == 19 && (xo == 16 || xo == 528))) && ((w >> 21) & 0x14) == 0x14)
		return true;
	if (ends_run(w))
		return true;
	Insn i;
	decode(w, i);
	return i.fn == op_illegal;
}

// The GPRs an instruction the translator covers writes (a superset).
uint32_t gprs_written(uint32_t w)
{
	unsigned op = w >> 26, rd = (w >> 21) & 31, ra = (w >> 16) & 31;
	uint32_t d = 1u << rd, a = 1u << ra;
	switch (op) {
	case 7:
	case 8:
	case 12:
	case 13:
	case 14:
	case 15:
		return d;
	case 20:
	case 21:
	case 23:
	case 24:
	case 25:
	case 26:
	case 27:
	case 28:
	case 29:
		return a;
	case 31:
		return d | a; // loads and moves write rD, the rest rA; updates both
	default:
		if (op >= 48 && op <= 55)
			return op & 1 ? a : 0;
		if (op >= 32 && op <= 45)
			return (op & 1 ? a : 0) |
			       (op == 36 || op == 37 || op == 38 || op == 39 || op == 44 || op == 45
				    ? 0
				    : d);
		return 0;
	}
}

class X86Translator;

// Emits one block.
class BlockEmitter : public CodeGenerator
{
public:
	BlockEmitter(X86Translator &t, uint8_t *at, size_t room);
	// The block's instructions: `words[k]` at `pcs[k]`, in sequence but
	// where an unconditional branch within the page was followed to its
	// target.
	void emit_block(const uint32_t *pcs, const uint32_t *words, unsigned n);
	unsigned count = 0; // instructions translated

private:
	X86Translator &t_;
	const Offsets &o_;
	std::vector<std::function<void()>> cold_; // out-of-line pieces
	bool callouts_ = false;

	// The GPRs the block uses most live in host registers from its start
	// to each exit and call: `host_[n]` is that register's index in
	// CACHE_REGS, or -1; `written_` the GPRs the block may write.
	static constexpr unsigned CACHE_COUNT = 8;
	int8_t host_[32];
	uint32_t cached_ = 0, written_ = 0;
	std::vector<Address> mem_;
	const Reg32 &cache_reg(unsigned j) const
	{
		// The generator's own register objects: they live as long as it.
		const Reg32 *const regs[CACHE_COUNT] = {&r13d, &r14d, &r15d, &ebp,
							&r8d,  &r9d,  &r10d, &r11d};
		return *regs[j];
	}
	// Host registers that a call clobbers: r8-r11.
	static bool caller_saved(unsigned j) { return j >= 4; }
	void choose_cache(const uint32_t *words, unsigned n);
	// Cached GPRs the block wrote back to the register file (before a
	// call or an exit), and read again from it (after a call).
	void write_back();
	void reload(bool all);

	const Operand &gpr(unsigned n)
	{
		return host_[n] >= 0 ? static_cast<const Operand &>(cache_reg(unsigned(host_[n])))
				     : mem_[n];
	}
	Address cr() { return dword[rbx + o_.cr]; }
	Address xer() { return dword[rbx + o_.xer]; }

	void load_ra0(const Reg32 &r, unsigned a)
	{
		if (a)
			mov(r, gpr(a));
		else
			xor_(r, r);
	}
	// CR field `f` from the host flags of a compare (signed or not), with
	// XER[SO]. Clobbers eax, ecx, edx.
	void cr_field_from_flags(unsigned f, bool sign);
	// CR fields set by a compare or a record form stay unwritten until an
	// instruction reads CR, an operand changes, or the block leaves or
	// calls out: `pend_[f]` says how field f is computed then (CR holds
	// every other field). XER[SO] changes only in calls and mtxer, which
	// write the fields first.
	struct Pending {
		uint8_t kind = 0; // 0 none, 1 GPR a against 0, 2 a against GPR b, 3 a against imm
		bool sign = false;
		uint8_t a = 0, b = 0;
		uint32_t imm = 0;
	};
	using PendingSet = std::array<Pending, 8>;
	PendingSet pend_{};
	void flush_cr(const PendingSet &p);
	void flush_cr_now()
	{
		flush_cr(pend_);
		pend_ = PendingSet{};
	}
	// Before an instruction that writes the GPRs `mask`: the fields
	// computed from them are written.
	void before_writes(uint32_t mask);
	// Record forms: CR0 from the result in GPR `d`.
	void record(unsigned d) { pend_[0] = Pending{1, true, uint8_t(d), 0, 0}; }
	void compare_later(unsigned f, bool sign, unsigned a, unsigned b)
	{
		pend_[f] = Pending{2, sign, uint8_t(a), uint8_t(b), 0};
	}
	void compare_later_imm(unsigned f, bool sign, unsigned a, uint32_t imm)
	{
		pend_[f] = Pending{3, sign, uint8_t(a), 0, imm};
	}
	// The host flags of field f's compare (nothing pending: false).
	bool compare_flags(const Pending &p);
	// XER[CA] from the host register byte `b` (0 or 1). Clobbers edi.
	void set_ca_from(const Reg8 &b, const Reg32 &b32)
	{
		movzx(b32, b);
		shl(b32, 29);
		mov(edi, xer());
		and_(edi, ~XER_CA);
		or_(edi, b32);
		mov(xer(), edi);
	}
	void carry_in() { bt(xer(), 29); }

	void set_counted(unsigned k)
	{
		lea(rax, ptr[r12 + k]);
		mov(qword[rbx + o_.icount], rax);
	}
	// Leaves the block with r.pc = pc and `k` instructions of it retired.
	void exit_to(uint32_t pc, unsigned k, bool same_page);
	// A taken branch to `target`: back to the block's own start without
	// leaving it (the GPRs stay in host registers) while the block fits
	// again, else as exit_to.
	void branch_to(uint32_t target, unsigned k, uint32_t page);
	// Leaves with r.pc = eax (an indirect target) and `k` retired.
	void exit_indirect(unsigned k);

	uint32_t start_pc_ = 0;
	unsigned length_ = 0;
	Label body_; // after the prologue and the loads of the cached GPRs

	bool emit_insn(uint32_t w, uint32_t pc, unsigned k, uint32_t page);
	void emit_fallback(uint32_t w, uint32_t pc, unsigned k);
	void call_handler(uint32_t w, uint32_t pc, unsigned k, const PendingSet &p);
	void emit_fp_access(uint32_t w, const Insn &i, uint32_t pc, unsigned k, bool store, bool x,
			    bool u);
	void emit_access(const Insn &i, uint32_t pc, unsigned k, unsigned n, int ext, bool x,
			 bool u);
	// Where the interpreter would stop at instruction k, at `at` (a line
	// boundary, a followed branch), after want_check or a dropped line.
	void stop_point(uint32_t at, unsigned k);
	void emit_ea(const Insn &i, bool x, bool u);
	void fast_entry(unsigned n, size_t tag, Label &slow);
	bool emit_branch(uint32_t w, uint32_t pc, unsigned k, uint32_t page);
	bool emit_integer(uint32_t w, const Insn &i, uint32_t pc, unsigned k);
	bool emit_cr_logic(uint32_t w);
	void flush_field(unsigned f);
	void cr_bit(const Reg32 &r, unsigned bi);
};

class X86Translator final : public Translator
{
public:
	explicit X86Translator(Core &c, uint8_t *mem) : c_(c), mem_(mem)
	{
		o_ = Offsets{
		    off_of(c, c.r.gpr[0]),  off_of(c, c.r.pc),        off_of(c, c.r.cr),
		    off_of(c, c.r.lr),      off_of(c, c.r.ctr),       off_of(c, c.r.xer),
		    off_of(c, c.icount),    off_of(c, c.next_check),  off_of(c, c.jit_limit),
		    off_of(c, c.run_start), off_of(c, c.seq_pc),      off_of(c, c.dcur),
		    off_of(c, c.icur),      off_of(c, c.jit_jcur),    off_of(c, c.jit_patch),
		    off_of(c, c.msr),       off_of(c, c.r.fpr[0].ps0)};
		arena_.reset(new Insn[ARENA_INSNS]);
		emit_stubs();
		clear_jumps();
	}
	~X86Translator() override { munmap(mem_, CODE_BYTES); }

	void run() override;
	void drop(uint32_t pa, uint32_t len) override;
	void drop_all() override
	{
		flush_pending_ = true;
		blocks_.clear();
		by_page_.clear();
		clear_jumps();
		c_.jit_patch = 0;
	}

	Core &c_;
	Offsets o_;
	uint8_t *mem_;
	size_t used_ = 0, stub_end_ = 0;
	// Shared pieces at the start of the buffer.
	void (*enter_)(Core *, const uint8_t *) = nullptr;
	const uint8_t *exit_ = nullptr;   // stores r12 as icount and returns
	const uint8_t *resync_ = nullptr; // icount as a callee left it, then exit
	const uint8_t *ended_ = nullptr;  // a handler that ended the run
	const uint8_t *lookup_ = nullptr; // r.pc = eax: jump table, else exit
	std::unique_ptr<Insn[]> arena_;
	size_t arena_used_ = 0;
	bool flush_pending_ = false;
	uint64_t generation_ = 0; // flushes of the whole cache
	std::unordered_map<uint64_t, Block *> blocks_;
	std::unordered_map<uint64_t, uint32_t> heat_; // lookups of blocks not yet translated
	std::unordered_map<uint32_t, std::vector<Block *>> by_page_;
	std::vector<std::unique_ptr<Block>> owned_;

	Insn *arena_pair(uint32_t w)
	{
		Insn *p = &arena_[arena_used_];
		arena_used_ += 2;
		decode(w, p[0]);
		p[1] = Insn{op_line_end, 0, 0, 0, 0, 0, 0};
		return p;
	}

private:
	void emit_stubs();
	void flush();
	void clear_jumps()
	{
		for (auto &set : c_.jit_jump)
			for (auto &e : set)
				e = JumpEntry{FAST_INVALID, 0, nullptr};
	}
	const uint8_t *lookup(bool &interpret);
	Block *translate(uint32_t pc, uint32_t pa, CodePage *page, uint64_t key);
	void kill(Block *b);
};

BlockEmitter::BlockEmitter(X86Translator &t, uint8_t *at, size_t room)
    : CodeGenerator(room, at), t_(t), o_(t.o_)
{
	for (unsigned n = 0; n < 32; n++) {
		host_[n] = -1;
		mem_.push_back(dword[rbx + o_.gpr + 4 * int(n)]);
	}
}

// The GPRs named most often by the block's integer and memory
// instructions, those named at least twice.
void BlockEmitter::choose_cache(const uint32_t *words, unsigned n)
{
	unsigned uses[32] = {};
	for (unsigned k = 0; k < n; k++) {
		uint32_t w = words[k];
		unsigned op = w >> 26;
		if (op == 16 || op == 17 || op == 18 || op == 19 || op == 4 || op == 59 || op == 63)
			continue;
		uses[(w >> 16) & 31]++;
		if (op < 48 || op > 55) {
			uses[(w >> 21) & 31]++;
			if (op == 31)
				uses[(w >> 11) & 31]++;
		}
	}
	for (unsigned j = 0; j < CACHE_COUNT; j++) {
		unsigned best = 32;
		for (unsigned r = 0; r < 32; r++)
			if (host_[r] < 0 && uses[r] >= 2 && (best == 32 || uses[r] > uses[best]))
				best = r;
		if (best == 32)
			break;
		host_[best] = int8_t(j);
		cached_ |= 1u << best;
	}
	written_ = cached_;
}

void BlockEmitter::write_back()
{
	for (unsigned r = 0; r < 32; r++)
		if (written_ >> r & 1)
			mov(mem_[r], cache_reg(unsigned(host_[r])));
}

void BlockEmitter::reload(bool all)
{
	for (unsigned r = 0; r < 32; r++)
		if ((cached_ >> r & 1) && (all || caller_saved(unsigned(host_[r]))))
			mov(cache_reg(unsigned(host_[r])), mem_[r]);
}

void BlockEmitter::cr_field_from_flags(unsigned f, bool sign)
{
	if (sign) {
		setl(al);
		setg(cl);
	} else {
		setb(al);
		seta(cl);
	}
	sete(dl);
	movzx(eax, al);
	movzx(ecx, cl);
	movzx(edx, dl);
	shl(eax, 3);
	lea(eax, ptr[rax + rcx * 4]);
	lea(eax, ptr[rax + rdx * 2]);
	mov(ecx, xer());
	shr(ecx, 31);
	or_(eax, ecx);
	unsigned sh = 28 - 4 * f;
	if (sh)
		shl(eax, uint8_t(sh));
	mov(ecx, cr());
	and_(ecx, ~(0xfu << sh));
	or_(ecx, eax);
	mov(cr(), ecx);
}

bool BlockEmitter::compare_flags(const Pending &p)
{
	if (!p.kind)
		return false;
	mov(eax, gpr(p.a));
	if (p.kind == 1)
		test(eax, eax);
	else if (p.kind == 2)
		cmp(eax, gpr(p.b));
	else
		cmp(eax, p.imm);
	return true;
}

void BlockEmitter::flush_cr(const PendingSet &p)
{
	for (unsigned f = 0; f < 8; f++)
		if (compare_flags(p[f]))
			cr_field_from_flags(f, p[f].sign);
}

void BlockEmitter::before_writes(uint32_t mask)
{
	for (unsigned f = 0; f < 8; f++) {
		Pending &p = pend_[f];
		if (!p.kind)
			continue;
		uint32_t uses = 1u << p.a | (p.kind == 2 ? 1u << p.b : 0);
		if (uses & mask) {
			compare_flags(p);
			cr_field_from_flags(f, p.sign);
			p = Pending{};
		}
	}
}

void BlockEmitter::exit_to(uint32_t pc, unsigned k, bool same_page)
{
	write_back();
	flush_cr(pend_);
	mov(dword[rbx + o_.pc], pc);
	if (k)
		lea(r12, ptr[r12 + k]);
	if (same_page) {
		// A jump that the run loop points at the target's block once
		// it exists; until then it asks for that.
		Label link;
		const uint8_t *site = getCurr() + 1;
		jmp(link, T_NEAR);
		cold_.push_back([this, site, link]() mutable {
			L(link);
			mov(rax, reinterpret_cast<uintptr_t>(site));
			mov(qword[rbx + o_.jit_patch], rax);
			jmp(t_.exit_, T_NEAR);
		});
	} else {
		mov(eax, pc);
		jmp(t_.lookup_, T_NEAR);
	}
}

void BlockEmitter::branch_to(uint32_t target, unsigned k, uint32_t page)
{
	if (target != start_pc_) {
		exit_to(target, k, (target & ~0xfffu) == page);
		return;
	}
	Label out;
	flush_cr(pend_);
	lea(r12, ptr[r12 + k]);
	lea(rax, ptr[r12 + length_]);
	cmp(rax, qword[rbx + o_.jit_limit]);
	jg(out, T_NEAR);
	jmp(body_, T_NEAR);
	cold_.push_back([this, out, target]() mutable {
		L(out);
		write_back();
		mov(dword[rbx + o_.pc], target);
		jmp(t_.exit_, T_NEAR);
	});
}

// The target is in esi.
void BlockEmitter::exit_indirect(unsigned k)
{
	write_back();
	flush_cr(pend_);
	mov(eax, esi);
	mov(dword[rbx + o_.pc], eax);
	if (k)
		lea(r12, ptr[r12 + k]);
	jmp(t_.lookup_, T_NEAR);
}

void BlockEmitter::emit_fallback(uint32_t w, uint32_t pc, unsigned k)
{
	callouts_ = true;
	call_handler(w, pc, k, pend_);
	pend_ = PendingSet{};
}

// The interpreter's handler of `w` at `pc` (the k-th instruction), with the
// CR fields `p` written first; the block ends when the handler ends the
// run.
void BlockEmitter::call_handler(uint32_t w, uint32_t pc, unsigned k, const PendingSet &p)
{
	const Insn *pair = t_.arena_pair(w);
	flush_cr(p);
	write_back();
	mov(dword[rbx + o_.pc], pc);
	mov(dword[rbx + o_.run_start], pc);
	set_counted(k);
	mov(rdi, rbx);
	mov(rsi, reinterpret_cast<uintptr_t>(pair));
	mov(edx, pc);
	mov(rax, reinterpret_cast<uintptr_t>(pair->fn));
	call(rax);
	test(al, al);
	jnz(static_cast<const void *>(t_.ended_));
	reload(true);
}

void BlockEmitter::emit_ea(const Insn &i, bool x, bool u)
{
	if (u)
		mov(eax, gpr(i.a));
	else
		load_ra0(eax, i.a);
	if (x)
		add(eax, gpr(i.b));
	else if (i.imm)
		add(eax, i.imm);
}

// The fast data cache's entry for the EA in eax: rcx = its bias when an
// access of `n` bytes there (aligned) may use it, else to `slow`.
void BlockEmitter::fast_entry(unsigned n, size_t tag, Label &slow)
{
	static_assert(sizeof(FastData) == 16 && FAST_ENTRIES == 256);
	mov(ecx, eax);
	shr(ecx, 12 - 4);
	and_(ecx, (FAST_ENTRIES - 1) << 4);
	add(rcx, qword[rbx + o_.dcur]);
	mov(edx, eax);
	and_(edx, 0xfffff000u | (n - 1));
	cmp(edx, dword[rcx + tag]);
	jne(slow, T_NEAR);
	mov(rcx, qword[rcx + offsetof(FastData, bias)]);
}

// A load (ext: 0 zero, 1 sign for halfwords) or a store (ext -1) of `n`
// bytes: through the fast cache in place, else the MMU's slow path.
void BlockEmitter::emit_access(const Insn &i, uint32_t pc, unsigned k, unsigned n, int ext, bool x,
			       bool u)
{
	bool store = ext < 0;
	callouts_ = true;
	emit_ea(i, x, u);
	Label slow, done;
	fast_entry(n, store ? offsetof(FastData, wtag) : offsetof(FastData, rtag), slow);
	if (store) {
		mov(esi, gpr(i.d));
		if (n == 4) {
			bswap(esi);
			mov(dword[rcx + rax], esi);
		} else if (n == 2) {
			rol(si, 8);
			mov(word[rcx + rax], si);
		} else {
			mov(byte[rcx + rax], sil);
		}
	} else {
		if (n == 4) {
			mov(edx, dword[rcx + rax]);
			bswap(edx);
		} else if (n == 2) {
			movzx(edx, word[rcx + rax]);
			rol(dx, 8);
			if (ext)
				movsx(edx, dx);
		} else {
			movzx(edx, byte[rcx + rax]);
		}
		mov(gpr(i.d), edx);
	}
	if (u)
		mov(gpr(i.a), eax);
	L(done);
	unsigned d = i.d, a = i.a;
	PendingSet pend = pend_;
	cold_.push_back([=, this]() mutable {
		L(slow);
		// The EA (and a store's value) in the frame's spare slot while the
		// state goes back to the register file.
		mov(dword[rsp], eax);
		if (store) {
			mov(ecx, gpr(d));
			mov(dword[rsp + 4], ecx);
		}
		flush_cr(pend);
		write_back();
		mov(dword[rbx + o_.pc], pc);
		set_counted(k);
		mov(rdi, rbx);
		mov(esi, dword[rsp]);
		mov(edx, n);
		if (store) {
			mov(ecx, dword[rsp + 4]);
			mov(rax, reinterpret_cast<uintptr_t>(&helper_store));
			call(rax);
			test(al, al);
			jz(static_cast<const void *>(t_.resync_));
		} else {
			mov(rax, reinterpret_cast<uintptr_t>(&helper_load));
			call(rax);
			cmp(rax, -1);
			je(static_cast<const void *>(t_.resync_));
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
		write_back();
		mov(dword[rbx + o_.pc], pc + 4);
		lea(r12, ptr[r12 + k + 1]);
		jmp(t_.exit_, T_NEAR);
		L(go_on);
		jmp(done, T_NEAR);
	});
}

// lfd, stfd and their update and indexed forms, with FP available and the
// doubleword in RAM through the fast cache; anything else (FP unavailable,
// alignment, a miss) is the interpreter's handler.
void BlockEmitter::emit_fp_access(uint32_t w, const Insn &i, uint32_t pc, unsigned k, bool store,
				  bool x, bool u)
{
	callouts_ = true;
	Label other, done;
	test(dword[rbx + o_.msr], msr::FP);
	jz(other, T_NEAR);
	emit_ea(i, x, u);
	fast_entry(8, store ? offsetof(FastData, wtag) : offsetof(FastData, rtag), other);
	Address f = qword[rbx + o_.fpr + int(sizeof(Fpr)) * int(i.d)];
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
		mov(gpr(i.a), eax);
	L(done);
	PendingSet pend = pend_;
	cold_.push_back([=, this]() mutable {
		L(other);
		call_handler(w, pc, k, pend);
		jmp(done, T_NEAR);
	});
}

// Returns true when the block ends here (an unconditional branch).
bool BlockEmitter::emit_branch(uint32_t w, uint32_t pc, unsigned k, uint32_t page)
{
	unsigned op = w >> 26;
	bool lk = w & 1;
	if (op == 18) {
		uint32_t li = w & 0x03fffffc;
		if (li & 0x02000000)
			li |= 0xfc000000;
		uint32_t target = (w & 2) ? li : pc + li;
		if (lk)
			mov(dword[rbx + o_.lr], pc + 4);
		branch_to(target, k + 1, page);
		return true;
	}
	unsigned bo = (w >> 21) & 31, bi = (w >> 16) & 31;
	bool always = (bo & 0x14) == 0x14;
	Label not_taken;
	// A test of CR that its compare's flags cannot answer reads CR: the
	// fields are written first, on every path.
	bool direct = !(bo & 0x10) && pend_[bi / 4].kind && bi % 4 != 3;
	if (!(bo & 0x10) && !direct)
		flush_field(bi / 4);
	if (op == 19) {
		bool to_ctr = ((w >> 1) & 0x3ff) == 528;
		mov(esi, dword[rbx + (to_ctr ? o_.ctr : o_.lr)]);
		and_(esi, ~3u);
	}
	// The link is written whether or not the branch is taken.
	if (lk)
		mov(dword[rbx + o_.lr], pc + 4);
	if (!(bo & 0x04)) {
		sub(dword[rbx + o_.ctr], 1);
		if (bo & 0x02)
			jnz(not_taken, T_NEAR);
		else
			jz(not_taken, T_NEAR);
	}
	if (!(bo & 0x10)) {
		bool want = (bo >> 3) & 1;
		const Pending &p = pend_[bi / 4];
		if (direct) {
			// The compare's own flags, CR still unwritten.
			compare_flags(p);
			bool sign = p.sign;
			switch (bi % 4) {
			case 0: // LT
				if (want)
					sign ? jge(not_taken, T_NEAR) : jae(not_taken, T_NEAR);
				else
					sign ? jl(not_taken, T_NEAR) : jb(not_taken, T_NEAR);
				break;
			case 1: // GT
				if (want)
					sign ? jle(not_taken, T_NEAR) : jbe(not_taken, T_NEAR);
				else
					sign ? jg(not_taken, T_NEAR) : ja(not_taken, T_NEAR);
				break;
			default: // EQ
				if (want)
					jne(not_taken, T_NEAR);
				else
					je(not_taken, T_NEAR);
				break;
			}
		} else {
			test(cr(), 0x80000000u >> bi);
			if (want)
				jz(not_taken, T_NEAR);
			else
				jnz(not_taken, T_NEAR);
		}
	}
	if (op == 19) {
		exit_indirect(k + 1);
	} else {
		uint32_t target = (w & 2) ? op_simm(w & 0xfffc) : pc + op_simm(w & 0xfffc);
		branch_to(target, k + 1, page);
	}
	L(not_taken);
	return always;
}

void BlockEmitter::flush_field(unsigned f)
{
	if (compare_flags(pend_[f])) {
		cr_field_from_flags(f, pend_[f].sign);
		pend_[f] = Pending{};
	}
}

// CR bit `bi` into `r` (0 or 1): from its compare's flags while they are
// pending and the bit is no copy of SO, else from CR. Clobbers eax, ecx,
// edx.
void BlockEmitter::cr_bit(const Reg32 &r, unsigned bi)
{
	const Pending &p = pend_[bi / 4];
	if (p.kind && bi % 4 != 3) {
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

// crand, crandc, creqv, crnand, crnor, cror, crorc, crxor on CR in memory
// (the pending fields written first); false for the rest of opcode 19.
bool BlockEmitter::emit_cr_logic(uint32_t w)
{
	unsigned xo = (w >> 1) & 0x3ff;
	unsigned bt = (w >> 21) & 31, ba = (w >> 16) & 31, bb = (w >> 11) & 31;
	switch (xo) {
	case 257:
	case 129:
	case 289:
	case 225:
	case 33:
	case 449:
	case 417:
	case 193:
		break;
	default:
		return false;
	}
	// The target's own field is written first (the bit goes into CR); the
	// operands come from their compares' flags where those are pending.
	flush_field(bt / 4);
	cr_bit(esi, ba);
	mov(edi, esi);
	cr_bit(esi, bb);
	mov(ecx, edi);
	mov(edx, esi);
	mov(eax, cr());
	if (xo == 129 || xo == 417)
		not_(edx); // crandc, crorc: A op ~B
	if (xo == 257 || xo == 129 || xo == 225)
		and_(ecx, edx);
	else if (xo == 449 || xo == 417 || xo == 33)
		or_(ecx, edx);
	else
		xor_(ecx, edx);
	if (xo == 289 || xo == 225 || xo == 33)
		not_(ecx); // creqv, crnand, crnor
	and_(ecx, 1);
	shl(ecx, uint8_t(31 - bt));
	and_(eax, ~(0x80000000u >> bt));
	or_(eax, ecx);
	mov(cr(), eax);
	return true;
}

// The integer instructions translated in place; false for the rest.
bool BlockEmitter::emit_integer(uint32_t w, const Insn &i, uint32_t pc, unsigned k)
{
	unsigned op = w >> 26;
	unsigned rs = (w >> 21) & 31, ra = (w >> 16) & 31, rb = (w >> 11) & 31;
	bool rc = w & 1;
	switch (op) {
	case 7: // mulli
		imul(eax, gpr(ra), int32_t(op_simm(w)));
		mov(gpr(rs), eax);
		return true;
	case 8: // subfic
		mov(eax, op_simm(w));
		sub(eax, gpr(ra));
		setnc(cl);
		mov(gpr(rs), eax);
		set_ca_from(cl, ecx);
		return true;
	case 10: // cmpli
		compare_later_imm(rs >> 2, false, ra, w & 0xffff);
		return true;
	case 11: // cmpi
		compare_later_imm(rs >> 2, true, ra, op_simm(w));
		return true;
	case 12: // addic
	case 13: // addic.
		mov(eax, gpr(ra));
		add(eax, op_simm(w));
		setc(cl);
		mov(gpr(rs), eax);
		set_ca_from(cl, ecx);
		if (op == 13)
			record(rs);
		return true;
	case 14: // addi, li
	case 15: // addis, lis
		if (ra) {
			mov(eax, gpr(ra));
			if (i.imm)
				add(eax, i.imm);
			mov(gpr(rs), eax);
		} else {
			mov(gpr(rs), i.imm);
		}
		return true;
	case 20: // rlwimi
	case 21: // rlwinm
	case 23: // rlwnm
		mov(eax, gpr(rs));
		if (op == 23) {
			mov(ecx, gpr(rb));
			rol(eax, cl);
		} else if (rb) {
			rol(eax, uint8_t(rb));
		}
		if (op == 20) {
			mov(edx, gpr(ra));
			and_(eax, i.imm);
			and_(edx, ~i.imm);
			or_(eax, edx);
		} else if (i.imm != 0xffffffff) {
			and_(eax, i.imm);
		}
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
		if (op <= 25 && imm == 0 && rs == ra)
			return true; // nop
		mov(eax, gpr(rs));
		if (op <= 25)
			or_(eax, imm);
		else if (op <= 27)
			xor_(eax, imm);
		else
			and_(eax, imm);
		mov(gpr(ra), eax);
		if (op >= 28)
			record(ra);
		return true;
	}
	case 31:
		break;
	default:
		return false;
	}

	unsigned xo = (w >> 1) & 0x3ff;
	bool oe = xo & 0x200;
	unsigned xo9 = xo & 0x1ff;
	// XO-form arithmetic without OE.
	switch (xo9) {
	case 266: // add
	case 10:  // addc
	case 138: // adde
	case 202: // addze
	case 234: // addme
	case 40:  // subf
	case 8:   // subfc
	case 136: // subfe
	case 200: // subfze
	case 232: // subfme
	case 104: // neg
	case 235: // mullw
	case 75:  // mulhw
	case 11:  // mulhwu
		if (oe)
			return false;
		switch (xo9) {
		case 266:
			mov(eax, gpr(ra));
			add(eax, gpr(rb));
			break;
		case 10:
			mov(eax, gpr(ra));
			add(eax, gpr(rb));
			setc(cl);
			break;
		case 138:
		case 202:
		case 234:
			mov(eax, gpr(ra));
			carry_in();
			if (xo9 == 138)
				adc(eax, gpr(rb));
			else
				adc(eax, xo9 == 202 ? 0 : -1);
			setc(cl);
			break;
		case 40:
			mov(eax, gpr(rb));
			sub(eax, gpr(ra));
			break;
		case 8:
			mov(eax, gpr(rb));
			sub(eax, gpr(ra));
			setnc(cl);
			break;
		case 136:
		case 200:
		case 232:
			mov(eax, gpr(ra));
			not_(eax);
			carry_in();
			if (xo9 == 136)
				adc(eax, gpr(rb));
			else
				adc(eax, xo9 == 200 ? 0 : -1);
			setc(cl);
			break;
		case 104:
			mov(eax, gpr(ra));
			neg(eax);
			break;
		case 235:
			mov(eax, gpr(ra));
			imul(eax, gpr(rb));
			break;
		case 75:
		case 11:
			mov(eax, gpr(ra));
			if (xo9 == 75)
				imul(gpr(rb));
			else
				mul(gpr(rb));
			mov(eax, edx);
			break;
		}
		mov(gpr(rs), eax);
		if (xo9 == 10 || xo9 == 138 || xo9 == 202 || xo9 == 234 || xo9 == 8 || xo9 == 136 ||
		    xo9 == 200 || xo9 == 232) {
			set_ca_from(cl, ecx);
		}
		if (rc)
			record(rs);
		return true;
	default:
		break;
	}

	switch (xo) {
	case 28:  // and
	case 60:  // andc
	case 444: // or
	case 412: // orc
	case 316: // xor
	case 476: // nand
	case 124: // nor
	case 284: // eqv
		mov(eax, gpr(rs));
		switch (xo) {
		case 28:
			and_(eax, gpr(rb));
			break;
		case 60:
			mov(ecx, gpr(rb));
			not_(ecx);
			and_(eax, ecx);
			break;
		case 444:
			if (rs != rb)
				or_(eax, gpr(rb));
			break;
		case 412:
			mov(ecx, gpr(rb));
			not_(ecx);
			or_(eax, ecx);
			break;
		case 316:
			xor_(eax, gpr(rb));
			break;
		case 476:
			and_(eax, gpr(rb));
			not_(eax);
			break;
		case 124:
			or_(eax, gpr(rb));
			not_(eax);
			break;
		case 284:
			xor_(eax, gpr(rb));
			not_(eax);
			break;
		}
		mov(gpr(ra), eax);
		if (rc)
			record(ra);
		return true;
	case 26:  // cntlzw
	case 954: // extsb
	case 922: // extsh
		if (xo == 26) {
			mov(edx, -1);
			bsr(eax, gpr(rs));
			cmovz(eax, edx);
			mov(ecx, 31);
			sub(ecx, eax);
			mov(eax, ecx);
		} else if (xo == 954) {
			mov(eax, gpr(rs));
			movsx(eax, al);
		} else {
			mov(eax, gpr(rs));
			movsx(eax, ax);
		}
		mov(gpr(ra), eax);
		if (rc)
			record(ra);
		return true;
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
		if (rc)
			record(ra);
		return true;
	case 792: // sraw
	case 824: // srawi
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
		mov(rsi, rax);
		shl(rsi, cl);
		cmp(rsi, rdx);
		setne(sil);
		test(edx, edx);
		sets(dil);
		and_(sil, dil);
		set_ca_from(sil, esi);
		if (rc)
			record(ra);
		return true;
	case 0:  // cmp
	case 32: // cmpl
		compare_later(rs >> 2, xo == 0, ra, rb);
		return true;
	case 19: // mfcr
		flush_cr_now();
		mov(eax, cr());
		mov(gpr(rs), eax);
		return true;
	case 144: // mtcrf
		flush_cr_now();
		mov(eax, gpr(rs));
		mov(ecx, cr());
		and_(eax, i.imm);
		and_(ecx, ~i.imm);
		or_(eax, ecx);
		mov(cr(), eax);
		return true;
	case 339: // mfspr
	case 467: // mtspr
	case 371: // mftb
	{
		unsigned n = ((w >> 16) & 31) | ((w >> 6) & 0x3e0);
		if (xo != 467 && (n == spr::TBL_READ || n == spr::TBU_READ)) {
			callouts_ = true;
			write_back();
			set_counted(k);
			mov(dword[rbx + o_.pc], pc);
			mov(rdi, rbx);
			mov(esi, n == spr::TBU_READ ? 1 : 0);
			mov(rax, reinterpret_cast<uintptr_t>(&helper_time_base));
			call(rax);
			reload(false);
			mov(gpr(rs), eax);
			return true;
		}
		if (xo == 371)
			return false;
		int32_t field = n == spr::LR    ? o_.lr
				: n == spr::CTR ? o_.ctr
				: n == spr::XER ? o_.xer
						: 0;
		if (!field)
			return false;
		if (xo == 339) {
			mov(eax, dword[rbx + field]);
			mov(gpr(rs), eax);
		} else {
			if (n == spr::XER)
				flush_cr_now(); // SO changes
			mov(eax, gpr(rs));
			if (n == spr::XER)
				and_(eax, 0xe000007f);
			mov(dword[rbx + field], eax);
		}
		return true;
	}
	case 598: // sync
	case 854: // eieio
		return true;
	}
	return false;
}

bool BlockEmitter::emit_insn(uint32_t w, uint32_t pc, unsigned k, uint32_t page)
{
	unsigned op = w >> 26;
	if (op == 16 || op == 18 ||
	    (op == 19 &&
	     (((w >> 1) & 0x3ff) == 16 || (((w >> 1) & 0x3ff) == 528 && (((w >> 21) & 4) != 0))))) {
		return emit_branch(w, pc, k, page);
	}
	Insn i;
	decode(w, i);
	if (i.fn == op_illegal) {
		emit_fallback(w, pc, k);
		return true;
	}
	if (op == 19 && emit_cr_logic(w))
		return false;
	// Loads and stores. An X form's xo is 32 times its D form's opcode
	// less 32, plus 23 (lwzx 23 is lwz 32, sthux 439 is sthu 45, lfdx
	// 599 is lfd 50): `form` is that D opcode; odd ones update rA.
	unsigned xo = (w >> 1) & 0x3ff;
	bool x = op == 31;
	unsigned form = !x ? op : xo >= 23 && (xo - 23) % 32 == 0 ? (xo - 23) / 32 + 32 : 0;
	// lwz, lbz, stw, stb, lhz, lha, sth by (form - 32) / 2: size and
	// extension (0 zero, 1 sign, -1 a store).
	static constexpr struct {
		uint8_t n;
		int8_t ext;
	} kinds[7] = {{4, 0}, {1, 0}, {4, -1}, {1, -1}, {2, 0}, {2, 1}, {2, -1}};
	before_writes(gprs_written(w));
	if ((form >= 32 && form <= 45) || form == 50 || form == 51 || form == 54 || form == 55) {
		// The decoder's own fields: rD/rS, rA, rB and the displacement.
		Insn f = i;
		f.d = uint8_t((w >> 21) & 31);
		f.a = uint8_t((w >> 16) & 31);
		f.b = uint8_t((w >> 11) & 31);
		f.imm = op_simm(w);
		bool u = form & 1;
		if (form >= 50)
			emit_fp_access(w, f, pc, k, form >= 54, x, u);
		else
			emit_access(f, pc, k, kinds[(form - 32) / 2].n, kinds[(form - 32) / 2].ext,
				    x, u);
		return false;
	}
	if (emit_integer(w, i, pc, k))
		return false;
	emit_fallback(w, pc, k);
	return ends_run(w);
}

void BlockEmitter::stop_point(uint32_t at, unsigned k)
{
	Label stop;
	cmp(qword[rbx + o_.jit_limit], 0);
	jl(stop, T_NEAR);
	PendingSet pend = pend_;
	cold_.push_back([this, stop, at, k, pend]() mutable {
		L(stop);
		flush_cr(pend);
		write_back();
		mov(dword[rbx + o_.pc], at);
		lea(r12, ptr[r12 + k]);
		jmp(t_.exit_, T_NEAR);
	});
}

void BlockEmitter::emit_block(const uint32_t *pcs, const uint32_t *words, unsigned n)
{
	uint32_t pc = pcs[0];
	uint32_t page = pc & ~0xfffu;
	// The prologue: the whole block fits before the next service point.
	lea(rax, ptr[r12 + n]);
	cmp(rax, qword[rbx + o_.jit_limit]);
	jg(static_cast<const void *>(t_.exit_));
	choose_cache(words, n);
	reload(true);
	start_pc_ = pc;
	length_ = n;
	L(body_);
	unsigned k = 0;
	bool ended = false;
	while (k < n) {
		uint32_t at = pcs[k];
		// A branch followed to its target, where the interpreter would
		// not chain on; a line boundary after a call-out, where it would
		// stop at the line's end.
		if (k && (at != pcs[k - 1] + 4 || (!(at & 31) && callouts_)))
			stop_point(at, k);
		if (k + 1 < n && pcs[k + 1] != at + 4) {
			// b or bl followed: only its link remains.
			if (words[k] & 1)
				mov(dword[rbx + o_.lr], at + 4);
			k++;
			continue;
		}
		ended = emit_insn(words[k], at, k, page);
		k++;
		if (ended)
			break;
	}
	count = k;
	// After the last instruction (also one that normally leaves the run,
	// should its handler go on in sequence).
	uint32_t next = pcs[k - 1] + 4;
	exit_to(next, k, (next & ~0xfffu) == page);
	for (size_t j = 0; j < cold_.size(); j++)
		cold_[j]();
}

void X86Translator::emit_stubs()
{
	CodeGenerator g(CODE_BYTES, mem_);
	// enter(core, code)
	enter_ = g.getCurr<void (*)(Core *, const uint8_t *)>();
	g.push(rbx);
	g.push(rbp);
	g.push(r12);
	g.push(r13);
	g.push(r14);
	g.push(r15);
	g.sub(rsp, 8);
	g.mov(rbx, rdi);
	g.mov(r12, qword[rbx + o_.icount]);
	g.jmp(rsi);
	g.align(16);
	exit_ = g.getCurr();
	g.mov(qword[rbx + o_.icount], r12);
	g.add(rsp, 8);
	g.pop(r15);
	g.pop(r14);
	g.pop(r13);
	g.pop(r12);
	g.pop(rbp);
	g.pop(rbx);
	g.ret();
	g.align(16);
	resync_ = g.getCurr();
	g.mov(r12, qword[rbx + o_.icount]);
	g.jmp(exit_);
	g.align(16);
	// A handler that ended the run counted itself; those before it in
	// the run (none: each runs alone) are (seq_pc - run_start) / 4.
	ended_ = g.getCurr();
	g.mov(eax, dword[rbx + o_.seq_pc]);
	g.sub(eax, dword[rbx + o_.run_start]);
	g.shr(eax, 2);
	g.add(rax, qword[rbx + o_.icount]);
	g.mov(r12, rax);
	g.jmp(exit_);
	g.align(16);
	// r.pc (also in eax) is stored, r12 counts what retired: the jump
	// table's block for it under the current mode, else the run loop.
	lookup_ = g.getCurr();
	static_assert(sizeof(JumpEntry) == 16);
	g.mov(ecx, eax);
	g.shr(ecx, 2);
	g.and_(ecx, JUMP_ENTRIES - 1);
	g.shl(ecx, 4);
	g.add(rcx, qword[rbx + o_.jit_jcur]);
	g.cmp(eax, dword[rcx + offsetof(JumpEntry, pc)]);
	g.jne(exit_);
	// The fast fetch entry of the page still maps it where it did.
	static_assert(sizeof(FastCode) == 16);
	g.mov(edx, eax);
	g.shr(edx, 12);
	g.and_(edx, FAST_ENTRIES - 1);
	g.shl(edx, 4);
	g.add(rdx, qword[rbx + o_.icur]);
	g.and_(eax, ~0xfffu);
	g.cmp(eax, dword[rdx + offsetof(FastCode, tag)]);
	g.jne(exit_);
	g.mov(eax, dword[rdx + offsetof(FastCode, pa)]);
	g.cmp(eax, dword[rcx + offsetof(JumpEntry, pa)]);
	g.jne(exit_);
	g.jmp(qword[rcx + offsetof(JumpEntry, code)]);
	g.align(64);
	stub_end_ = used_ = g.getSize();
}

void X86Translator::flush()
{
	used_ = stub_end_;
	arena_used_ = 0;
	blocks_.clear();
	by_page_.clear();
	owned_.clear();
	heat_.clear();
	clear_jumps();
	flush_pending_ = false;
	generation_++;
	c_.jit_patch = 0;
}

void X86Translator::kill(Block *b)
{
	if (!b->live)
		return;
	b->live = false;
	// Whatever jumps to the block now leaves for the run loop, with r.pc
	// and the count as they stand (a block is only entered so).
	int32_t rel = int32_t(exit_ - (b->code + 5));
	b->code[0] = 0xe9;
	memcpy(b->code + 1, &rel, 4);
	blocks_.erase(b->key);
}

// Whether block `b`, of the page at `page`, was translated from a line of
// [pa, end).
static bool covers(const Block *b, uint64_t page, uint32_t pa, uint64_t end)
{
	uint64_t from = std::max<uint64_t>(pa & ~31u, page), to = std::min(end, page + 0x1000);
	for (uint64_t a = from; a < to; a += 32) {
		unsigned li = (a >> 5) & (PAGE_LINES - 1);
		if (b->lines[li / 32] >> (li % 32) & 1)
			return true;
	}
	return false;
}

void X86Translator::drop(uint32_t pa, uint32_t len)
{
	if (!len || by_page_.empty())
		return;
	uint64_t end = uint64_t(pa) + len;
	bool any = false;
	for (uint64_t p = pa & ~0xfffu; p < end; p += 0x1000) {
		auto it = by_page_.find(uint32_t(p));
		if (it == by_page_.end())
			continue;
		auto &list = it->second;
		for (size_t j = 0; j < list.size();) {
			Block *b = list[j];
			if (covers(b, p, pa, end)) {
				kill(b);
				list[j] = list.back();
				list.pop_back();
				any = true;
			} else {
				j++;
			}
		}
		if (list.empty())
			by_page_.erase(it);
	}
	if (any)
		clear_jumps();
}

Block *X86Translator::translate(uint32_t pc, uint32_t pa, CodePage *page, uint64_t key)
{
	if (flush_pending_ || CODE_BYTES - used_ < BLOCK_ROOM ||
	    ARENA_INSNS - arena_used_ < 2 * BLOCK_INSNS + 32)
		flush();
	// The words as the decoded lines hold them: code stays as stale as
	// the instruction cache keeps it.
	uint32_t words[BLOCK_INSNS + LINE_INSNS], pcs[BLOCK_INSNS + LINE_INSNS];
	uint32_t lines[PAGE_LINES / 32] = {};
	unsigned n = 0;
	uint32_t at = pc;
	while (n < BLOCK_INSNS + LINE_INSNS) {
		unsigned li = (at >> 5) & (PAGE_LINES - 1);
		if (!page->valid[li])
			c_.fill_line(page, (pa & ~0xfffu) | (at & 0xfe0));
		lines[li / 32] |= 1u << (li % 32);
		uint32_t w = page->lines[li].insn[(at >> 2) & (LINE_INSNS - 1)].raw;
		pcs[n] = at;
		words[n++] = w;
		// A relative b or bl to a later place in the page goes on there
		// (its own line ends the stretch, as the run would end there).
		if ((w >> 26) == 18 && !(w & 2) && n < BLOCK_INSNS) {
			uint32_t li_ = w & 0x03fffffc;
			uint32_t target = at + (li_ & 0x02000000 ? li_ | 0xfc000000 : li_);
			if ((target & ~0xfffu) == (at & ~0xfffu) && target > at) {
				at = target;
				continue;
			}
		}
		at += 4;
		if (ends_block(w) || !(at & 0xfff) || (n >= BLOCK_INSNS && !(at & 31)))
			break;
	}
	uint8_t *code = mem_ + used_;
	BlockEmitter e(*this, code, CODE_BYTES - used_);
	try {
		e.emit_block(pcs, words, n);
	} catch (const Xbyak::Error &) {
		flush_pending_ = true;
		return nullptr;
	}
	used_ += (e.getSize() + 15) & ~size_t(15);
	owned_.push_back(std::make_unique<Block>(
	    Block{pc, pa, {lines[0], lines[1], lines[2], lines[3]}, code, key, true}));
	Block *b = owned_.back().get();
	blocks_[key] = b;
	by_page_[pa & ~0xfffu].push_back(b);
	return b;
}

// The block for r.pc under the current mode, translated when missing; null
// when the fetch faulted (the exception is taken) or the interpreter must
// run it (`interpret`).
const uint8_t *X86Translator::lookup(bool &interpret)
{
	uint32_t pc = c_.r.pc;
	interpret = false;
	FastCode *e = &c_.icur[(pc >> 12) & (FAST_ENTRIES - 1)];
	if (e->tag != (pc & ~0xfffu)) {
		if (!c_.fetch_line(pc))
			return nullptr;
		if (e->tag != (pc & ~0xfffu)) {
			interpret = true;
			return nullptr;
		}
	}
	unsigned mode = unsigned(c_.icur - c_.ifast[0]) / FAST_ENTRIES;
	uint32_t pa = e->pa | (pc & 0xfff);
	uint64_t key = uint64_t(pc) << 32 | (pa & ~0xfffu) | mode;
	auto it = blocks_.find(key);
	Block *b = nullptr;
	if (it != blocks_.end()) {
		b = it->second;
	} else if (++heat_[key] >= c_.translate_after) {
		heat_.erase(key);
		b = translate(pc, pa, e->page, key);
	}
	if (!b) {
		interpret = true;
		return nullptr;
	}
	c_.jit_jcur[(pc >> 2) & (JUMP_ENTRIES - 1)] = JumpEntry{pc, e->pa, b->code};
	return b->code;
}

void X86Translator::run()
{
	Core &c = c_;
	c.chain_limit = -1;
	while (c.icount < c.next_check) {
		uintptr_t patch = c.jit_patch;
		uint64_t gen = generation_;
		c.jit_patch = 0;
		c.jit_limit =
		    c.next_check > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(c.next_check);
		bool interpret;
		const uint8_t *code = lookup(interpret);
		if (!code) {
			// Code not hot yet (or not translatable): the interpreter,
			// for a stretch, then the lookup again.
			if (interpret)
				c.run_line(c.icount + COLD_STRETCH);
			continue;
		}
		if (patch && gen == generation_) {
			// Point the exit that asked for this block at it.
			uint8_t *site = reinterpret_cast<uint8_t *>(patch);
			int32_t rel = int32_t(code - (site + 4));
			memcpy(site, &rel, 4);
		}
		uint64_t before = c.icount;
		uint32_t pc = c.r.pc;
		enter_(&c, code);
		if (c.icount == before && c.r.pc == pc && !c.jit_patch)
			c.run_line(0); // too long for what is left before the service point
	}
	c.jit_limit = -1;
}

} // namespace

std::unique_ptr<Translator> Translator::create(Core &c)
{
	void *mem = mmap(nullptr, CODE_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC,
			 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return nullptr;
	return std::make_unique<X86Translator>(c, static_cast<uint8_t *>(mem));
}

} // namespace sim

#else

namespace sim
{
std::unique_ptr<Translator> Translator::create(Core &)
{
	return nullptr;
}
} // namespace sim

#endif
