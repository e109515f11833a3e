// Integer loads and stores (update, indexed, algebraic, byte-reversed,
// multiple, string), the lwarx/stwcx. reservation, and the cache
// instructions.
#include <array>
#include <utility>

#include "alu.h"
#include "ops.h"

namespace sim
{

namespace
{

// How extend() widens a loaded value to 32 bits. `sign` matters for halfwords; a word passes
// through it unchanged.
enum class Ext { zero, sign, swap };

template <unsigned N, Ext E>
inline uint32_t extend(uint64_t v)
{
	// For the halfword 0x8001, sign gives 0xffff8001, swap gives 0x00000180 and zero gives
	// 0x00008001. A reversed halfword is thus zero extended too.
	if constexpr (E == Ext::sign)
		return N == 2 ? uint32_t(int32_t(int16_t(v))) : uint32_t(v);
	else if constexpr (E == Ext::swap)
		return N == 2 ? __builtin_bswap16(uint16_t(v)) : __builtin_bswap32(uint32_t(v));
	else
		return uint32_t(v);
}

// D form: ea = (rA|0) + d. X form: ea = (rA|0) + rB. Update forms use rA
// itself and write the EA back.
template <bool X, bool U>
inline uint32_t ea_of(const Core &c, const Insn &i)
{
	// With rA = 0 an update form takes the contents of r0 as its base, where the other forms take
	// the value 0. The sum wraps modulo 2^32.
	uint32_t base = U ? c.r.gpr[i.a] : ra0(c, i);
	return base + (X ? c.r.gpr[i.b] : i.imm);
}

// The slow halves, out of line so that the fast paths need no stack frame.
template <unsigned N, Ext E, bool X, bool U>
[[gnu::noinline]] bool op_load_slow(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	// The fast path changed no register before its tail call, so the address comes out the same
	// when computed again.
	uint32_t ea = ea_of<X, U>(c, i);
	uint64_t v;
	// On false, load_slow() has already raised the DSI or machine check. Leaving rD and rA
	// untouched lets the instruction run again after the handler.
	if (!c.load_slow(ea, N, v))
		return true;
	c.r.gpr[i.d] = extend<N, E>(v);
	// Written after rD, so if both fields name the same register the address is what stays.
	if (U)
		c.r.gpr[i.a] = ea;
	// The slow path may have reached a device register, after which slow_access() calls
	// want_check(). The fast path touches nothing but RAM and ends in plain NEXT.
	NEXT_AFTER_ACCESS(c, i);
}

template <unsigned N, Ext E, bool X, bool U>
bool op_load(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ea_of<X, U>(c, i);
	// Null on a miss. The slow half then does the access, and fill_fast() enters the page if it is
	// RAM and the access did not cross a page, so that later loads can hit here.
	const uint8_t *p = c.fast_read<N>(ea);
	if (__builtin_expect(!p, 0)) [[clang::musttail]]
		return op_load_slow<N, E, X, U>(c, i, at);
	// Guest memory is big-endian; be16() and be32() give the host value, which Ext::swap then
	// reverses for the byte-reversed loads.
	uint64_t v = N == 1 ? *p : N == 2 ? be16(p) : be32(p);
	c.r.gpr[i.d] = extend<N, E>(v);
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT(c, i);
}

template <unsigned N, bool SWAP, bool X, bool U>
[[gnu::noinline]] bool op_store_slow(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ea_of<X, U>(c, i);
	uint32_t v = c.r.gpr[i.d];
	// store_slow() writes the low N bytes, most significant first, and ignores the rest. With
	// 0x11223344 and N = 2 memory gets 33 44, or 44 33 when swapped.
	if (SWAP)
		v = N == 2 ? __builtin_bswap16(uint16_t(v)) : __builtin_bswap32(v);
	if (!c.store_slow(ea, N, v))
		return true;
	// rA moves only once the store has succeeded, so a faulting store with update can be restarted
	// from the old base.
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT_AFTER_ACCESS(c, i);
}

template <unsigned N, bool SWAP, bool X, bool U>
bool op_store(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ea_of<X, U>(c, i);
	// A paged translation whose C bit is still clear gets no write entry, even if loads from the
	// page hit. The first store therefore goes the slow way, where page_lookup() sets C.
	uint8_t *p = c.fast_write<N>(ea);
	if (__builtin_expect(!p, 0)) [[clang::musttail]]
		return op_store_slow<N, SWAP, X, U>(c, i, at);
	// Read before rA is updated: when rD and rA are the same register, the old value is what goes
	// to memory.
	uint32_t v = c.r.gpr[i.d];
	if (SWAP)
		v = N == 2 ? __builtin_bswap16(uint16_t(v)) : __builtin_bswap32(v);
	if (N == 1)
		*p = uint8_t(v);
	else if (N == 2)
		put_be16(p, uint16_t(v));
	else
		put_be32(p, v);
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT(c, i);
}

// A load without update and a simple operation after it (alu.h): the
// loaded value goes to the operation in a host register when it reads it.
// Anything but RAM through the fast cache is left to the load's own
// handler, which goes on to the operation's.
template <unsigned N, Ext E, bool X, class Y, bool FA, bool FB>
bool op_load_alu(Core &c, const Insn &i, uint32_t at)
{
	uint32_t ea = ea_of<X, false>(c, i);
	const uint8_t *p = c.fast_read<N>(ea);
	// Nothing has been changed and `at` still belongs to the load, so the plain handler can start
	// from the beginning.
	if (__builtin_expect(!p, 0)) [[clang::musttail]]
		return op_load<N, E, X, false>(c, i, at);
	// The operation is the next Insn in memory, so the two must be decoded side by side.
	const Insn &j = (&i)[1];
	uint32_t v = extend<N, E>(N == 1 ? *p : N == 2 ? be16(p) : be32(p));
	// rD is not written here; alu_after() gets the load, the operation and the loaded value
	// together.
	alu_after<Y, FA, FB>(c, i, j, v);
	// `at` moves one instruction on, to match j, from which NEXT continues.
	at += 4;
	NEXT(c, j);
}

// The loads that pair: lwz, lhz, lha, lbz and their indexed forms.
template <unsigned N, Ext E, bool X>
struct PairLoad {
	template <size_t M>
	static constexpr Handler at()
	{
		// M packs the operation kind above two flag bits, FA being 2 and FB 1. M = 6 is kind 1
		// with FA set and FB clear. load_alu_pair() builds the same number.
		return op_load_alu<N, E, X, std::tuple_element_t<M / 4, AluKinds>, bool(M & 2),
				   bool(M & 1)>;
	}
	template <size_t... M>
	static constexpr std::array<Handler, sizeof...(M)> table(std::index_sequence<M...>)
	{
		return {at<M>()...};
	}
	static constexpr auto pairs = table(std::make_index_sequence<4 * ALU_KINDS>());
	// The key by which pair_of_load() recognizes this load; it has to be the same instantiation
	// that decode_memory() installs.
	static constexpr Handler alone = op_load<N, E, X, false>;
};

// Compares the handler with each L's `alone` and takes entry n of the one that matches, or null if
// none does. n is not checked, so it must be below 4 * ALU_KINDS.
template <class... L>
Handler pair_of_load(Handler load, unsigned n)
{
	Handler f = nullptr;
	((load == L::alone ? (void)(f = L::pairs[n]) : (void)0), ...);
	return f;
}

bool op_lmw(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + i.imm;
	// Checked before the first word moves, so a misaligned address leaves all registers as they
	// were.
	if (ea & 3)
		return c.alignment(ea, i.raw);
	// Fills rD up to r31: with rD = 29, three words from ea, ea + 4 and ea + 8. The address is
	// taken once before the loop, so overwriting the base register does not move the later words.
	for (unsigned r = i.d; r < 32; r++, ea += 4) {
		uint64_t v;
		if (!c.load<4>(ea, v))
			return true;
		c.r.gpr[r] = uint32_t(v);
	}
	NEXT_AFTER_ACCESS(c, i);
}

bool op_stmw(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + i.imm;
	if (ea & 3)
		return c.alignment(ea, i.raw);
	// Words stored before a fault stay in memory; running the instruction again writes them once
	// more.
	for (unsigned r = i.d; r < 32; r++, ea += 4)
		if (!c.store<4>(ea, c.r.gpr[r]))
			return true;
	NEXT_AFTER_ACCESS(c, i);
}

// Strings move bytes from the most significant end of rD, rD+1, ...
// (wrapping from r31 to r0); a partly filled last register gets zeros.
bool load_string(Core &c, const Insn &i, uint32_t ea, unsigned n)
{
	// Returns true on a fault, as the handlers do, not on success. With n = 0 no register changes,
	// not even rD.
	unsigned r = i.d;
	for (unsigned k = 0; k < n; k++) {
		uint64_t v;
		if (!c.load<1>(ea + k, v))
			return true;
		unsigned sh = 24 - 8 * (k & 3);
		// A register is cleared when its first byte arrives, which gives the zero fill. Five bytes
		// from r31 on fill r31, then put the fifth in the top byte of r0 and zeros below it.
		if ((k & 3) == 0)
			c.r.gpr[r] = 0;
		c.r.gpr[r] |= uint32_t(v) << sh;
		if ((k & 3) == 3)
			r = (r + 1) & 31;
	}
	return false;
}

bool store_string(Core &c, const Insn &i, uint32_t ea, unsigned n)
{
	unsigned r = i.d;
	for (unsigned k = 0; k < n; k++) {
		// Six bytes starting at r31 are all of r31 and then the top two bytes of r0.
		unsigned sh = 24 - 8 * (k & 3);
		if (!c.store<1>(ea + k, (c.r.gpr[r] >> sh) & 0xff))
			return true;
		if ((k & 3) == 3)
			r = (r + 1) & 31;
	}
	return false;
}

bool op_lswi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	// The rB field is the byte count here, not a register, and 0 stands for 32.
	if (load_string(c, i, ra0(c, i), i.b ? i.b : 32))
		return true;
	NEXT_AFTER_ACCESS(c, i);
}
bool op_lswx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	// The count is the low seven bits of XER, 0 to 127. Zero makes no access at all, while 127
	// reaches all 32 registers.
	if (load_string(c, i, ra0(c, i) + c.r.gpr[i.b], c.r.xer & 0x7f))
		return true;
	NEXT_AFTER_ACCESS(c, i);
}
bool op_stswi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (store_string(c, i, ra0(c, i), i.b ? i.b : 32))
		return true;
	NEXT_AFTER_ACCESS(c, i);
}
bool op_stswx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (store_string(c, i, ra0(c, i) + c.r.gpr[i.b], c.r.xer & 0x7f))
		return true;
	NEXT_AFTER_ACCESS(c, i);
}

// The reservation granule is a 32-byte line.
bool op_lwarx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	if (ea & 3)
		return c.alignment(ea, i.raw);
	Translation t;
	// The load alone would not give the physical address, which the reservation needs so that
	// another effective address for the same line still matches.
	if (!c.data_pa(ea, Access::read, t))
		return true;
	uint64_t v;
	if (!c.load<4>(ea, v))
		return true;
	c.r.gpr[i.d] = uint32_t(v);
	// Set after the load has succeeded, so a fault leaves an earlier reservation alone. Physical
	// 0x1234 reserves the line at 0x1220.
	c.resv = true;
	c.resv_pa = t.pa & ~31u;
	NEXT_AFTER_ACCESS(c, i);
}

bool op_stwcx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	if (ea & 3)
		return c.alignment(ea, i.raw);
	Translation t;
	// Translated as a store even when no reservation is held, so a protection fault is reported
	// before the reservation is looked at.
	if (!c.data_pa(ea, Access::write, t))
		return true;
	bool ok = c.resv && (t.pa & ~31u) == c.resv_pa;
	// If the store faults, the reservation and CR0 are kept, and the instruction can be tried
	// again.
	if (ok && !c.store<4>(ea, c.r.gpr[i.d]))
		return true;
	// Dropped whether or not the store was done: a second stwcx. needs a new lwarx.
	c.resv = false;
	// EQ (2) tells whether the store was done, and the lowest bit copies XER[SO]. Success with SO
	// set gives 3, failure with SO clear gives 0.
	set_cr_field(c, 0, (ok ? 2 : 0) | (c.r.xer >> 31));
	NEXT_AFTER_ACCESS(c, i);
}

// ---- cache instructions ----

// A completed data-cache block instruction, for the cache trace.
inline void trace_block(Core &c, const char *op, uint32_t ea)
{
	if (c.cache_trace) [[unlikely]]
		c.cache_trace(op, ea & ~31u);
}

// Zeroes the block (dcbz, and dcbz_l under the name given).
bool zero_block(Core &c, const Insn &i, const char *op)
{
	// Rounded down to its 32-byte block, the address cannot cross a page, so one translation
	// covers all of it. True is returned when an exception was raised.
	uint32_t ea = (ra0(c, i) + c.r.gpr[i.b]) & ~31u;
	Translation t;
	if (!c.data_pa(ea, Access::write, t))
		return true;
	// The exception gets the address as the program formed it, not the rounded one. Real mode's
	// WIMG of 0x3 passes this test.
	if (t.wimg & 0xc) // write-through or caching-inhibited
		return c.alignment(ra0(c, i) + c.r.gpr[i.b], i.raw);
	uint8_t *p = c.bus.ram(t.pa, 32);
	if (!p)
		return c.machine_check(c.r.pc + 4);
	memset(p, 0, 32);
	trace_block(c, op, ea);
	return false;
}

bool op_dcbz(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (zero_block(c, i, "dcbz"))
		return true;
	NEXT(c, i);
}

// dcbz_l allocates in the locked cache when HID2[LCE] is set; with memory
// kept coherent it zeroes the line like dcbz.
bool op_dcbz_l(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!(c.hid2 & hid2::LCE))
		return c.illegal();
	if (zero_block(c, i, "dcbz_l"))
		return true;
	NEXT(c, i);
}

// dcbf and dcbst (and icbi) translate as loads, dcbi as a store; memory is
// coherent, so nothing else happens but the trace.
template <const char *Op>
bool op_dcb_flush(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	Translation t;
	if (!c.data_pa(ea, Access::read, t))
		return true;
	trace_block(c, Op, ea);
	NEXT(c, i);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char DCBF[] = "dcbf", DCBST[] = "dcbst";

bool op_dcbi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	// Tested before translation, so a user program gets the privileged exception even for an
	// unmapped address.
	if (c.user())
		return c.privileged();
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	Translation t;
	if (!c.data_pa(ea, Access::write, t))
		return true;
	trace_block(c, "dcbi", ea);
	NEXT(c, i);
}

bool op_icbi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	Translation t;
	// Translated on the data side, so MSR[DR] and the data BATs apply, not those for fetches.
	if (!c.data_pa(ra0(c, i) + c.r.gpr[i.b], Access::read, t))
		return true;
	// The line is named by its physical address, whatever effective address the code runs at.
	c.invalidate_code(t.pa & ~31u, 32);
	NEXT(c, i);
}

// A hint: the address is not even translated, so a bad one cannot fault.
bool op_dcbt(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	NEXT(c, i);
}

// External control: with EAR[E] clear a DSI (DSISR 0x00100000); else an
// ordinary word access.
bool op_eciwx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	// Comes before the alignment test, so with the bit clear a misaligned address still gives the
	// DSI.
	if (!(c.ear & 0x80000000))
		return c.raise(Vector::dsi, c.r.pc, 0, ea, 0x00100000);
	if (ea & 3)
		return c.alignment(ea, i.raw);
	uint64_t v;
	if (!c.load<4>(ea, v))
		return true;
	c.r.gpr[i.d] = uint32_t(v);
	NEXT_AFTER_ACCESS(c, i);
}

bool op_ecowx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	// The added 0x02000000 is the DSISR store bit, which eciwx leaves out.
	if (!(c.ear & 0x80000000))
		return c.raise(Vector::dsi, c.r.pc, 0, ea, 0x00100000 | 0x02000000);
	if (ea & 3)
		return c.alignment(ea, i.raw);
	if (!c.store<4>(ea, c.r.gpr[i.d]))
		return true;
	NEXT_AFTER_ACCESS(c, i);
}

} // namespace

// Sets just fn and imm. The handlers also read the register fields and raw, which the caller has
// to fill in. False means the word is not one of these instructions.
bool decode_memory(uint32_t w, Insn &i)
{
	// 0x9421fff0 gives 37, the word store with update.
	unsigned op = w >> 26;
	// Written even when false is returned, so a decoder tried afterwards must not count on the old
	// imm.
	i.imm = op_simm(w);
	switch (op) {
	case 32:
		i.fn = op_load<4, Ext::zero, false, false>;
		return true;
	case 33:
		i.fn = op_load<4, Ext::zero, false, true>;
		return true;
	case 34:
		i.fn = op_load<1, Ext::zero, false, false>;
		return true;
	case 35:
		i.fn = op_load<1, Ext::zero, false, true>;
		return true;
	case 36:
		i.fn = op_store<4, false, false, false>;
		return true;
	case 37:
		i.fn = op_store<4, false, false, true>;
		return true;
	case 38:
		i.fn = op_store<1, false, false, false>;
		return true;
	case 39:
		i.fn = op_store<1, false, false, true>;
		return true;
	case 40:
		i.fn = op_load<2, Ext::zero, false, false>;
		return true;
	case 41:
		i.fn = op_load<2, Ext::zero, false, true>;
		return true;
	case 42:
		i.fn = op_load<2, Ext::sign, false, false>;
		return true;
	case 43:
		i.fn = op_load<2, Ext::sign, false, true>;
		return true;
	case 44:
		i.fn = op_store<2, false, false, false>;
		return true;
	case 45:
		i.fn = op_store<2, false, false, true>;
		return true;
	case 46:
		i.fn = op_lmw;
		return true;
	case 47:
		i.fn = op_stmw;
		return true;
	case 31:
		break;
	default:
		return false;
	}
	switch (op_xo10(w)) {
	case 23:
		i.fn = op_load<4, Ext::zero, true, false>;
		return true;
	case 55:
		i.fn = op_load<4, Ext::zero, true, true>;
		return true;
	case 87:
		i.fn = op_load<1, Ext::zero, true, false>;
		return true;
	case 119:
		i.fn = op_load<1, Ext::zero, true, true>;
		return true;
	case 279:
		i.fn = op_load<2, Ext::zero, true, false>;
		return true;
	case 311:
		i.fn = op_load<2, Ext::zero, true, true>;
		return true;
	case 343:
		i.fn = op_load<2, Ext::sign, true, false>;
		return true;
	case 375:
		i.fn = op_load<2, Ext::sign, true, true>;
		return true;
	case 534:
		i.fn = op_load<4, Ext::swap, true, false>;
		return true;
	case 790:
		i.fn = op_load<2, Ext::swap, true, false>;
		return true;
	case 151:
		i.fn = op_store<4, false, true, false>;
		return true;
	case 183:
		i.fn = op_store<4, false, true, true>;
		return true;
	case 215:
		i.fn = op_store<1, false, true, false>;
		return true;
	case 247:
		i.fn = op_store<1, false, true, true>;
		return true;
	case 407:
		i.fn = op_store<2, false, true, false>;
		return true;
	case 439:
		i.fn = op_store<2, false, true, true>;
		return true;
	case 662:
		i.fn = op_store<4, true, true, false>;
		return true;
	case 918:
		i.fn = op_store<2, true, true, false>;
		return true;
	case 597:
		i.fn = op_lswi;
		return true;
	case 533:
		i.fn = op_lswx;
		return true;
	case 725:
		i.fn = op_stswi;
		return true;
	case 661:
		i.fn = op_stswx;
		return true;
	case 20:
		i.fn = op_lwarx;
		return true;
	case 150:
		// stwcx. exists only with the record bit set; without it the word is rejected.
		if (!(w & 1))
			return false;
		i.fn = op_stwcx;
		return true;
	case 1014:
		i.fn = op_dcbz;
		return true;
	case 86:
		i.fn = op_dcb_flush<DCBF>;
		return true;
	case 54:
		i.fn = op_dcb_flush<DCBST>;
		return true;
	case 470:
		i.fn = op_dcbi;
		return true;
	case 982:
		i.fn = op_icbi;
		return true;
	case 278:
	case 246:
		i.fn = op_dcbt;
		return true;
	case 310:
		i.fn = op_eciwx;
		return true;
	case 438:
		i.fn = op_ecowx;
		return true;
	default:
		return false;
	}
}

// dcbz_l is opcode 4, extended opcode 1014, beside the paired singles.
bool decode_dcbz_l(uint32_t w, Insn &i)
{
	// On a mismatch `i` is left untouched for the next decoder.
	if ((w >> 26) != 4 || op_xo10(w) != 1014)
		return false;
	i.fn = op_dcbz_l;
	return true;
}

// Null for a load that does not pair, such as an update or byte-reversed form; the caller then has
// to keep the two instructions separate.
Handler load_alu_pair(Handler load, unsigned y, bool fa, bool fb)
{
	// Mirrors PairLoad::at(): y = 3 with fa alone gives 14, which unpacks to kind 3, FA set, FB
	// clear.
	unsigned n = 4 * y + (fa ? 2 : 0) + (fb ? 1 : 0);
	return pair_of_load<PairLoad<4, Ext::zero, false>, PairLoad<4, Ext::zero, true>,
			    PairLoad<2, Ext::zero, false>, PairLoad<2, Ext::zero, true>,
			    PairLoad<2, Ext::sign, false>, PairLoad<2, Ext::sign, true>,
			    PairLoad<1, Ext::zero, false>, PairLoad<1, Ext::zero, true>>(load, n);
}

} // namespace sim
