// The translating core's insides (x86-64 hosts): the region of guest code
// a block is made from and what its instructions do to CR (jit_region.cc),
// and the emitter that turns a region into host code (jit_emit.cc for the
// frame of a block: registers, CR, counting, exits; jit_int.cc, jit_mem.cc
// and jit_fp.cc for the instructions). jit.cc keeps the translation cache
// and the run loop. See sim/DISPATCH.md.
#pragma once

#if defined(__x86_64__)

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <xbyak/xbyak.h>

#include "jit.h"
#include "ops.h"

namespace sim::jit
{

// A region reaches the first line boundary after this many instructions,
// or further while a forward branch within it points past that, up to
// REGION_MAX.
constexpr unsigned REGION_INSNS = 48, REGION_MAX = 96;
// A region shorter than this goes on past an unconditional branch within
// its page (read_region).
constexpr unsigned TRACE_INSNS = 24;

// How the emitter takes an instruction.
enum class Kind : uint8_t {
	pure,      // in place, without leaving the block or calling out
	access,    // a load or store in place; its slow path calls the MMU
	fp_access, // lfd/stfd/lfs/stfs in place; else the interpreter's handler
	fp_arith,  // FP arithmetic in place; else the interpreter's handler
	time_base, // mftb and the time-base SPR reads: a helper
	branch,    // b, bc, bclr, bcctr (bcctr without a CTR decrement)
	call,      // the interpreter's handler
};

constexpr uint8_t ALL_FIELDS = 0xff;
// Guest registers the emitter may keep in host registers: the GPRs, then
// CTR, LR and CR.
constexpr unsigned REG_CTR = 32, REG_LR = 33, REG_CR = 34, GUEST_REGS = 35;

struct InsnInfo {
	uint32_t pc, w;
	Insn dec;
	Kind kind;
	// A relative branch whose target lies in the region: its index there.
	int16_t target = -1;
	bool falls_through = true;      // false after b, and after bclr/bcctr always taken
	uint8_t cr_use = 0, cr_def = 0; // CR fields read (or partly written) and written whole
	uint64_t reg_use = 0;           // guest registers named (GPRs, CTR, LR, CR)
	uint32_t gpr_def = 0;           // GPRs it may write (a superset)
	bool exits() const
	{
		return kind != Kind::pure && kind != Kind::branch && kind != Kind::time_base;
	}
};

struct Region {
	uint32_t pc = 0, pa = 0;
	std::vector<InsnInfo> insns;
	// CR fields whose value is still needed before instruction k (a read,
	// or a way out of the block, comes before they are written again),
	// and after it.
	std::vector<uint8_t> live_in, live_out;
	// Whether a branch at or after k reaches k (a loop's head), and
	// whether anything may have left the run loop's control (a call-out)
	// between the last check of jit_limit and k, arriving in sequence.
	std::vector<uint8_t> loop_head, stop_check;
	uint32_t lines[PAGE_LINES / 32] = {};
};

// Reads the region starting at `pc` (physical `pa`) from the decoded lines
// of `page` (decoding those not yet valid), and analyses it.
void read_region(Core &c, uint32_t pc, uint32_t pa, CodePage *page, Region &r);
// How the emitter takes word `w`, and what it reads and writes.
void describe(uint32_t w, InsnInfo &in);

// Offsets into Core of what the host code reads and writes (Core is no
// standard-layout class, so they are measured once on a live one).
struct Offsets {
	int32_t gpr, pc, cr, lr, ctr, xer, fpscr, icount, next_check, jit_limit, run_start, seq_pc,
	    dtab, icur, jit_jcur, jit_patch, jit_spill, msr, hid2, fpr, dwin;
};

// The shared pieces of the code buffer the blocks jump to, and what an
// emitter needs of the translation cache.
struct Stubs {
	const uint8_t *exit = nullptr;   // stores r12 as icount and returns
	const uint8_t *resync = nullptr; // icount as a callee left it, then exit
	const uint8_t *ended = nullptr;  // a handler that ended the run
	// Called by an access whose guess at its fast entry missed, with rcx
	// at the site's record (GuessSite): counts the miss and, once misses
	// come often, patches the site; returns with CF set when it did.
	const uint8_t *guess_missed = nullptr;
	// The interpreter records a block calls: the decoded word and the
	// sentinel that returns after it.
	std::function<const Insn *(uint32_t w)> handler_pair;
	// A new word for an access's guess at the fast table's entry: the
	// bias its last access found (1, which no entry holds, at first).
	std::function<uint64_t *()> bias_slot;
	bool movbe = false, fma = false, bmi1 = false;
	// Whether integer accesses go through the data windows (Core::dwin);
	// window_site records the access at `site` whose fault goes on at
	// `slow`.
	bool windows = false;
	std::function<void(const uint8_t *site, const uint8_t *slow)> window_site;
	// Constants the FP code compares and masks with (FpConst).
	const uint64_t *fp_consts = nullptr;
	// A CR field's LT and GT bits in its place in CR, for field f at
	// 2f and 2f + 1.
	const uint32_t *cr_consts = nullptr;
};

// The record of an access's guesses at its fast entry, in the words
// beside the code: its misses, the retired count at the first of them,
// the address of its guess (the code patched) and what replaces it (its
// length, then the bytes).
struct GuessSite {
	uint64_t misses, since, site;
	uint8_t len, code[23];
};
// A site gives its guesses up after this many misses within this many
// retired instructions.
constexpr uint32_t GUESS_MISSES = 64, GUESS_WITHIN = GUESS_MISSES * 256;

// The record of an access through the data window (jit_mem.cc): how often
// its slow path found no page to map there, its access in the window (its
// gs prefix first) and the code that takes the fast table in its place.
struct WindowSite {
	uint64_t misses;
	uint8_t *site;
	const uint8_t *table;
};
constexpr uint64_t WINDOW_MISSES = 32;

// The FP code's constants, by their index in Stubs::fp_consts.
enum FpConst : unsigned {
	FP_SIGN,    // the sign bit
	FP_LOW2,    // 2^-960, shifted left by one (no sign)
	FP_SPAN2,   // 2^1000 - 2^-960, so
	FP_RLOW2,   // 2^-959, shifted left by one
	FP_RSPAN2,  // below 2^1000 from there
	FP_SUM2,    // 2^1023, shifted left by one: a sum's operands are below it
	FP_SRLOW2,  // 2^-1021, shifted left by one: a sum's result from there
	FP_SRSPAN2, // to below 2^1022
	FP_INF2,    // infinity, shifted left by one
	FP_CONSTS
};

// A CR field set by a compare or a record form and not written yet: how it
// is computed. An operand is a GPR, or (>= SLOT) a slot of Core::jit_spill
// where the GPR's value was kept when the GPR changed before the field was
// written.
constexpr uint8_t SLOT = 32;
enum class Cmp : uint8_t { none, zero, reg, imm }; // a against 0, b, imm
struct Pending {
	Cmp kind = Cmp::none;
	bool sign = false;
	uint8_t a = 0, b = 0;
	uint32_t imm = 0;
	bool operator==(const Pending &) const = default;
};
using CrState = std::array<Pending, 8>;

// What the code emitted so far knows at a point of a block: the count of
// instructions retired is r12 + `base`; the pending CR fields; whether a
// call-out since the last check of jit_limit may have asked for the run
// loop; the guest registers whose host registers may hold what Core does
// not (a superset: those a way here may have written since the block's
// start or its last call of a handler, which reads them all again).
struct FlowState {
	CrState cr{};
	int base = 0;
	bool callouts = false;
	uint64_t dirty = 0;
};

struct Access;

class Emitter : public Xbyak::CodeGenerator
{
public:
	Emitter(const Offsets &o, const Stubs &s, uint8_t *at, size_t room);
	void emit(const Region &r);

private:
	const Offsets &o_;
	const Stubs &s_;
	const Region *r_ = nullptr;
	FlowState st_;
	std::vector<std::function<void()>> cold_; // out-of-line pieces, after the body

	// ---- guest registers in host registers (jit_emit.cc) ----
	// Eight host registers hold guest registers; ten in a "wide" region,
	// one that names more than eight often, has few accesses (it takes
	// them one by one: groups of accesses use rsi and rdi) and no
	// instruction whose code uses the two (algebraic shifts, FP).
	static constexpr unsigned CACHE_COUNT = 8, WIDE_COUNT = 10;
	bool wide_ = false;
	bool wide_region(const unsigned uses[GUEST_REGS], unsigned accesses, unsigned total) const;
	int8_t host_[GUEST_REGS];
	int table_reg_ = -1; // the cache slot holding the fast data table, if any
	uint64_t cached_ = 0, written_ = 0;
	std::vector<Xbyak::Address> mem_;
	const Xbyak::Reg32 &cache_reg(unsigned j) const;
	static bool caller_saved(unsigned j) { return j >= 4; }
	void choose_cache();
	// Writes back the host registers of `regs` (of those the block may
	// write), all of them by default.
	void write_back(uint64_t regs = ~uint64_t(0));
	// The guest registers in host registers that instruction `in` may write.
	uint64_t writes_of(const InsnInfo &in) const
	{
		return (uint64_t(in.gpr_def) | (in.reg_use & (uint64_t(7) << 32))) & written_;
	}
	void reload(bool all);
	// Guest register n (a GPR, REG_CTR or REG_LR): its host register or
	// its place in Core.
	const Xbyak::Operand &gpr(unsigned n) const
	{
		return host_[n] >= 0
			   ? static_cast<const Xbyak::Operand &>(cache_reg(unsigned(host_[n])))
			   : mem_[n];
	}
	bool in_reg(unsigned n) const { return host_[n] >= 0; }
	const Xbyak::Reg32 &reg(unsigned n) const { return cache_reg(unsigned(host_[n])); }
	const Xbyak::Operand &cr() const { return gpr(REG_CR); }
	Xbyak::Address xer() { return dword[rbx + o_.xer]; }
	Xbyak::Address spill(uint8_t slot) { return dword[rbx + o_.jit_spill + 4 * (slot - SLOT)]; }
	void load_ra0(const Xbyak::Reg32 &r, unsigned a);
	// The fast data table of the current mode: its host register, or rdx
	// loaded with it.
	Xbyak::Reg64 fast_table();

	// ---- CR (jit_emit.cc) ----
	const Xbyak::Operand &operand(uint8_t loc)
	{
		if (loc >= SLOT) {
			spill_addr_ = spill(loc);
			return spill_addr_;
		}
		return gpr(loc);
	}
	Xbyak::Address spill_addr_{0};
	// The host flags of field f's compare (false: nothing pending).
	bool compare_flags(const Pending &p);
	// Writes the `fields` of `p` that have a compare pending, CR once.
	void write_fields(const CrState &p, uint8_t fields);
	void flush_field(unsigned f);
	void flush_cr(const CrState &p) { write_fields(p, ALL_FIELDS); }
	void flush_all()
	{
		flush_cr(st_.cr);
		st_.cr = CrState{};
	}
	// Before an instruction that writes the GPRs `mask`: fields pending on
	// them keep the old value in their slots (or are dropped when no
	// longer needed).
	void before_writes(uint32_t mask, unsigned k);
	void record(unsigned d) { set_pending(0, Pending{Cmp::zero, true, uint8_t(d), 0, 0}); }
	void set_pending(unsigned f, const Pending &p) { st_.cr[f] = p; }
	// CR bit `bi` into r (0 or 1); clobbers eax (and r).
	void cr_bit(const Xbyak::Reg32 &r, unsigned bi);

	// ---- flow (jit_emit.cc) ----
	// Labels that both the body and its out-of-line pieces jump to: they
	// stay where they are (a copy of a label not yet used is another).
	std::deque<Xbyak::Label> label_pool_;
	Xbyak::Label &new_label() { return label_pool_.emplace_back(); }
	struct Edge {
		Xbyak::Label *at;
		FlowState st;
		bool from_cold = false; // jumped to from an out-of-line piece
		bool plain = false;     // needs nothing done on the way
	};
	// One emitted copy of the region's instructions from `from` on: the
	// region itself (from 0), or a loop again from its head for the state
	// its back edge brings, so that CR fields still pending there stay
	// pending from one round to the next.
	struct Copy {
		unsigned from = 0;
		FlowState arrive;                        // a loop copy's state at its head
		std::vector<Xbyak::Label> labels;        // each instruction's, where it is a target
		std::vector<std::vector<Edge>> incoming; // forward jumps to each instruction
		std::vector<FlowState> entry;            // the state each label was given
	};
	std::deque<Copy> copies_;
	Copy *cur_ = nullptr;
	// The copies made for each loop head; at most so many per head and
	// in all (the region's own included).
	std::vector<std::vector<int>> loop_copies_;
	static constexpr size_t COPIES_PER_HEAD = 1, COPIES = 8;
	Copy &new_copy(unsigned from);
	void emit_copy(Copy &c);
	void set_counted(int base);
	void add_count(int n);
	// Brings the state `from` (of code about to run) to `to`: the fields
	// `to` keeps pending as `to` has them, the others written or dropped
	// as `live` says; r12 as `to` counts.
	void conform(const FlowState &from, const FlowState &to, uint8_t live);
	// Whether conform() has nothing to do.
	static bool conforms(const FlowState &from, const FlowState &to, uint8_t live);
	// The state a label starts from, for the edges (and the fall-through,
	// when `through`) that reach it.
	FlowState merge(unsigned k, bool through);
	// Leaves with r.pc = pc, the state `s`, after `retired` more
	// instructions; `same_page` targets are chained directly.
	void exit_to(uint32_t pc, const FlowState &s, int retired);
	// A branch (its host condition already tested where `cond` is a jump
	// to make) to instruction `t` of the region or to `pc` outside it,
	// counting the branch itself.
	using Jump = std::function<void(const Xbyak::Label &)>;
	void jump_to(const Jump &jcc, int t, uint32_t pc);
	void exit_indirect(const FlowState &s);
	// The end of a jump through the jump table, its entry for the target
	// at `entry` and the fast fetch entry of the target's page at `fetch`
	// (the PCs already compared): the block, while the page is mapped
	// where it was when the entry was filled, else the run loop.
	void jump_from_table(const Xbyak::RegExp &entry, const Xbyak::RegExp &fetch);
	void stop_here(uint32_t at);

	// ---- instructions ----
	void emit_insn(unsigned k);
	// Runs the interpreter's handler of `in` from the state `s`.
	void call_handler(const InsnInfo &in, const FlowState &s);
	void emit_call(const InsnInfo &in);
	void emit_branch(unsigned k);
	void emit_pure(const InsnInfo &in);      // jit_int.cc
	bool emit_integer(const InsnInfo &in);   // jit_int.cc
	bool emit_xo(const InsnInfo &in);        // jit_int.cc
	bool emit_logical(const InsnInfo &in);   // jit_int.cc
	bool emit_cr(const InsnInfo &in);        // jit_int.cc
	void emit_time_base(const InsnInfo &in); // jit_int.cc
	void emit_access(const InsnInfo &in);    // jit_mem.cc
	void move_data(const Access &m, const Xbyak::Address &at);
	// Through the data window (move_data's access of the data in the
	// window, at window_at_, its gs prefix included).
	bool window_ = false;
	const uint8_t *window_at_ = nullptr;
	void at_data()
	{
		if (window_) {
			window_at_ = getCurr();
			putSeg(gs);
		}
	}
	void within_page(unsigned n, Xbyak::Label &slow, const Xbyak::Reg32 &ea, int32_t disp = 0);
	void ea_of_direct(const Access &m);
	WindowSite *window_record()
	{
		auto *w = reinterpret_cast<WindowSite *>(s_.bias_slot());
		for (unsigned k = 1; k < sizeof(WindowSite) / 8; k++)
			s_.bias_slot();
		*w = WindowSite{0, nullptr, nullptr};
		return w;
	}
	// The last instruction of the group of accesses through one base that
	// starts at k0 (k0 when there is none), its window [lo, hi) from the
	// base, and whether it loads and stores.
	unsigned group_end(unsigned k0, int &lo, int &hi, bool &loads, bool &stores) const;
	void emit_group(unsigned k0, unsigned k1, int lo, int hi, bool stores);
	void emit_fp_access(const InsnInfo &in); // jit_fp.cc
	void emit_fp_arith(const InsnInfo &in);  // jit_fp.cc
	// Both jit_mem.cc and jit_fp.cc: EA into eax, the fast table's host
	// address for it (the EA in `ea`) into rcx (else to `slow`).
	void emit_ea(unsigned a, unsigned b, uint32_t imm, bool x, bool u);
	void fast_entry(unsigned n, bool store, Xbyak::Label &slow,
			const Xbyak::Reg32 &ea = Xbyak::util::eax);
	// The record of a new access site's guesses (six of the words).
	GuessSite *guess_site()
	{
		auto *g = reinterpret_cast<GuessSite *>(s_.bias_slot());
		for (unsigned k = 1; k < sizeof(GuessSite) / 8; k++)
			s_.bias_slot();
		return g;
	}
	void guess_missed(GuessSite *g, const uint8_t *site, const uint8_t *end,
			  const uint8_t *guess, const uint8_t *direct, Xbyak::Label &miss);

	// Integer helpers (jit_int.cc): d = a op b in two-operand form.
	enum class Alu : uint8_t { add, sub, and_, or_, xor_ };
	void alu(Alu k, const Xbyak::Operand &d, const Xbyak::Operand &s);
	void alu(Alu k, const Xbyak::Operand &d, uint32_t imm);
	void binop(Alu k, unsigned d, unsigned a, unsigned b, bool commutes);
	void binop_imm(Alu k, unsigned d, unsigned a, uint32_t imm);
	void set_ca_from_cf();
	void set_ca_from_ncf();
	void carry_in()
	{
		if (ca_setter_for(k_) < 0)
			bt(xer(), 29);
	}
	// Where the instruction being emitted leaves the XER[CA] it computes:
	// in XER, nowhere (every way on sets it again before anything can
	// read it), or only in the host's carry flag, for a later instruction
	// that reads it from there.
	enum class CaOut : uint8_t { xer, none, flags };
	CaOut ca_out() const;
	int ca_setter_for(unsigned k) const;
	bool keeps_flags(const InsnInfo &in) const;
	bool ca_dead_at(unsigned k, bool joined) const;
	// The group of accesses whose body is being emitted, [first, last].
	int group_first_ = -1, group_last_ = -1;
	unsigned k_ = 0; // the instruction being emitted
};

} // namespace sim::jit

#endif
