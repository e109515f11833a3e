// Shared pieces of the instruction handlers: field extraction and the
// per-class decoders that decode() tries in turn.
#pragma once

#include "core.h"

namespace sim
{

constexpr unsigned op_rd(uint32_t w)
{
	return (w >> 21) & 31;
}
constexpr unsigned op_ra(uint32_t w)
{
	return (w >> 16) & 31;
}
constexpr unsigned op_rb(uint32_t w)
{
	return (w >> 11) & 31;
}
constexpr unsigned op_rc(uint32_t w)
{
	return (w >> 6) & 31;
}
constexpr unsigned op_xo10(uint32_t w)
{
	return (w >> 1) & 0x3ff;
}
constexpr uint32_t op_simm(uint32_t w)
{
	return uint32_t(int32_t(int16_t(w & 0xffff)));
}

// Fills `i` (raw and the register fields are preset) and returns true when
// the word belongs to the class.
bool decode_integer(uint32_t w, Insn &i);
bool decode_branch(uint32_t w, Insn &i);
bool decode_memory(uint32_t w, Insn &i);
bool decode_system(uint32_t w, Insn &i);
bool decode_fp(uint32_t w, Insn &i);
bool decode_paired(uint32_t w, Insn &i);
bool decode_cr_logic(uint32_t w, Insn &i); // opcode 19 CR logic and mcrf

// The program check for every encoding the 750CL lacks.
bool op_illegal(Core &c, const Insn &i, uint32_t at);

// A handler that completes without changing the flow advances the PC and
// goes straight on to the next decoded instruction (every line ends in a
// sentinel that chains to the next line or returns to the run loop).
#define NEXT(c, i)                                                               \
	do {                                                                     \
		(c).r.pc = at + 4;                                               \
		[[clang::musttail]] return (&(i))[1].fn((c), (&(i))[1], at + 4); \
	} while (0)

// NEXT for a handler after which only records follow that do not need
// r.pc on entry (the simple operations, the compares, the sentinel): it
// leaves r.pc behind, and the next record that does set it.
#define NEXT_LEAVING_PC(c, i)                                                    \
	do {                                                                     \
		[[clang::musttail]] return (&(i))[1].fn((c), (&(i))[1], at + 4); \
	} while (0)

// Where a run of decoded instructions goes on without the run loop at the
// line after the one that ends at `next` (a sentinel's own address), when
// a whole line fits before the next service point (else nullptr). Within
// the run's page the next line is taken from that page; another page must
// be in the fast fetch cache, as the run loop requires. On success the
// run's instructions up to `next` are counted and the next line starts a
// new run. When that line was dropped the answer is the record
// `chain_refill`, which decodes it anew and goes on in it (out of line, so
// that this path needs no stack frame).
extern const Insn chain_refill;

// The code page of `target`, in another page than the run's, from the fast
// fetch cache, made the run's; nullptr when the cache does not hold it.
inline CodePage *enter_page(Core &c, uint32_t target)
{
	const FastCode &e = c.icur[(target >> 12) & (FAST_ENTRIES - 1)];
	if (e.tag != (target & ~0xfffu))
		return nullptr;
	c.run_page = e.page;
	c.run_pa = e.pa;
	return e.page;
}

inline const Insn *chain_to(Core &c, uint32_t next)
{
	uint64_t done = c.icount + ((next - c.run_start) >> 2);
	if (__builtin_expect(int64_t(done) > c.chain_limit, 0))
		return nullptr;
	CodePage *page = c.run_page;
	if (!(next & 0xfff) && !(page = enter_page(c, next)))
		return nullptr;
	unsigned li = (next >> 5) & (PAGE_LINES - 1);
	c.icount = done;
	c.run_start = next;
	if (__builtin_expect(!page->valid[li], 0))
		return &chain_refill;
	return &page->lines[li].insn[0];
}

// Whether the taken branch of record `b`, at `at`, goes on without the
// run loop, and where (`next`): as chain_to, counting the branch itself.
// `R` is where the target lies, fixed when the branch's line is decoded
// (Reach): a relative branch within its page finds its target's record
// from its own (Insn::local: the run's code page holds both); one within
// its own line needs no valid test either, since that line is running and
// a line dropped during a run stops the chaining (invalidate_code). Any
// other target in the branch's page is in the run's code page, any other
// in the fast fetch cache. `b` is in a code page whenever a run may chain
// on: the copies of a partial line or a single step never pass the first
// test.
template <Reach R>
inline bool chain_branch(Core &c, const Insn &b, uint32_t at, uint32_t target, const Insn *&next)
{
	uint64_t done = c.icount + ((at + 4 - c.run_start) >> 2);
	if (__builtin_expect(int64_t(done) > c.chain_limit, 0))
		return false;
	unsigned li;
	if constexpr (R != Reach::any) {
		next = reinterpret_cast<const Insn *>(reinterpret_cast<const char *>(&b) + b.local);
		li = b.local_line;
	} else {
		li = (target >> 5) & (PAGE_LINES - 1);
		CodePage *page = c.run_page;
		if ((target ^ at) >> 12 && !(page = enter_page(c, target)))
			return false;
		next = &page->lines[li].insn[(target >> 2) & (LINE_INSNS - 1)];
	}
	c.icount = done;
	c.run_start = target;
	if constexpr (R != Reach::line)
		if (__builtin_expect(!c.run_page->valid[li], 0))
			next = &chain_refill;
	return true;
}

// The taken branch of record `b` at `at`, whose target lies as `R` says:
// it retires, and goes on to `target` by chaining or through the run loop.
#define BRANCH_TAKEN(c, b, target, R)                                                  \
	do {                                                                           \
		uint32_t target_ = (target);                                           \
		const Insn *next_;                                                     \
		(c).r.pc = target_;                                                    \
		if (chain_branch<R>((c), (b), at, target_, next_)) [[clang::musttail]] \
			return next_->fn((c), *next_, target_);                        \
		(c).seq_pc = at;                                                       \
		(c).icount++;                                                          \
		return true;                                                           \
	} while (0)

// Handlers that end the line after retiring themselves.
inline bool retire_and_end(Core &c)
{
	c.seq_pc = c.r.pc;
	c.r.pc += 4;
	c.icount++;
	return true;
}

// The end of a handler whose access may have reached a device register. A
// device that asked something of the run loop (a stop, a suspend, a new
// interrupt level: want_check() zeroes next_check) has it at the next
// instruction boundary, so the line ends after this instruction. The fast
// paths of the integer loads and stores skip it: they touch only RAM.
#define NEXT_AFTER_ACCESS(c, i)                               \
	do {                                                  \
		if (__builtin_expect((c).next_check == 0, 0)) \
			return retire_and_end(c);             \
		NEXT(c, i);                                   \
	} while (0)

// A handler that changes the flow records where it stood.
inline void leave_at(Core &c)
{
	c.seq_pc = c.r.pc;
}

inline uint32_t ra0(const Core &c, const Insn &i)
{
	return i.a ? c.r.gpr[i.a] : 0;
}

} // namespace sim
