// The processor's insides: architected state, the decoded-code cache, the
// software translation caches over the MMU model, and the inline fast paths
// of memory access that the instruction handlers use.
//
// Code is decoded per 32-byte line (the I-cache line) and kept until icbi,
// HID0[ICFI] or an external write drops it, so stale code stays stale as on
// the console. Data accesses go through a small direct-mapped cache of
// translated RAM pages per (PR, DR) mode; it is filled only from the MMU's
// own answers and emptied whenever those could change, so it is invisible to
// the program.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cpu.h"
#include "tlb.h"

namespace sim
{

class Core;
struct Insn;

// An instruction handler, entered with r.pc at its own address, which it
// is also given in `at` (a host register: the next handler's PC is `at` +
// 4 without waiting for the store of r.pc). One that completes in sequence
// advances r.pc and tail-calls the next decoded instruction (NEXT in
// ops.h); the sentinel closing a line goes on to the
// next line (chaining, see sim/DISPATCH.md) or returns false. One that ends
// the sequential flow (a branch taken, an exception, a context change)
// records where it stood in seq_pc, sets r.pc, counts itself in icount when
// it retired, and returns true, unless a taken branch chains to its target.
using Handler = bool (*)(Core &c, const Insn &i, uint32_t at);

// Insn::local of a record that is no relative branch within its page.
constexpr int16_t NOT_LOCAL = INT16_MIN;

struct Insn {
	Handler fn;
	uint32_t raw;
	uint8_t d, a, b, c; // register fields as the handler needs them
	uint32_t imm;       // immediate, displacement, mask or branch offset
	uint8_t paired = 0; // fn also runs this many records after it (fuse_line)
	// A relative branch whose target lies in its own page (fill_line): the
	// target's line in the page, and its record in bytes from this one;
	// else `local` is NOT_LOCAL.
	uint8_t local_line = 0;
	int16_t local = NOT_LOCAL;
};

// Where the target of a relative branch lies, fixed when its line is
// decoded: anywhere (found through the run's code page or the fast fetch
// cache), elsewhere in the branch's page (Insn::local), or in the
// branch's own line.
enum class Reach : uint8_t { any, page, line };

constexpr unsigned LINE_INSNS = 8;
constexpr unsigned PAGE_LINES = 128;

// Eight instructions and a sentinel that chains to the next line.
struct Line {
	Insn insn[LINE_INSNS + 1];
};

// Decoded lines of one 4 KB physical page of RAM.
struct CodePage {
	Line lines[PAGE_LINES];
	uint8_t valid[PAGE_LINES];
	const uint8_t *ram; // the page's bytes
};

// Decodes one instruction word.
void decode(uint32_t word, Insn &out);
// Gives pairs of neighbouring instructions of a decoded line one handler.
void fuse_line(Line &l);
// Where the target of record `b` of line `l` lies (Insn::local set).
Reach reach_of(const Line &l, const Insn &b);
// The handler of a relative branch whose target lies as `r` says; any
// other handler unchanged.
Handler branch_for_reach(Handler f, Reach r);
// The sentinel of a decoded line: chains to the next line when it can.
bool op_line_next(Core &c, const Insn &i, uint32_t at);
// The sentinel of a copied run (a single step, a partial line): returns.
bool op_line_end(Core &c, const Insn &i, uint32_t at);

inline uint32_t be32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return __builtin_bswap32(v);
}
inline uint16_t be16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return __builtin_bswap16(v);
}
inline uint64_t be64(const uint8_t *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return __builtin_bswap64(v);
}
inline void put_be32(uint8_t *p, uint32_t v)
{
	v = __builtin_bswap32(v);
	memcpy(p, &v, 4);
}
inline void put_be16(uint8_t *p, uint16_t v)
{
	v = __builtin_bswap16(v);
	memcpy(p, &v, 2);
}
inline void put_be64(uint8_t *p, uint64_t v)
{
	v = __builtin_bswap64(v);
	memcpy(p, &v, 8);
}

// The data side's fast translation of one (PR, DR) mode: for each EA page
// the host address bias (the host address of EA ea is bias + ea) when
// reads, or writes (C already set, no DABR), may go straight to host
// memory, else 0. Indexed by the whole page number, so a lookup needs no
// tag; the pages of a table cost nothing until an entry on them is filled.
struct FastData {
	static constexpr unsigned PAGES = 1u << 20;
	uintptr_t read[PAGES];
	uintptr_t write[PAGES];
};
struct FastCode {
	uint32_t tag; // EA page, else 1
	uint32_t pa;  // physical page
	CodePage *page;
};
constexpr unsigned FAST_ENTRIES = 256;
// Never a page.
constexpr uint32_t FAST_INVALID = 0xfff;

// Translated code's jump table: the block for an effective PC under one
// (PR, IR) mode, filled by the run loop, emptied when blocks are dropped,
// and good only while the fast fetch entry of the PC's page maps it to
// the same physical page.
struct JumpEntry {
	uint32_t pc; // else FAST_INVALID
	uint32_t pa; // physical page
	const uint8_t *code;
};
constexpr unsigned JUMP_ENTRIES = 4096;

class Translator;

// Result of an MMU translation.
enum class Access { fetch, read, write };
struct Translation {
	uint32_t pa;
	uint32_t wimg; // W 8, I 4, M 2, G 1
	bool readable;
	bool writable;      // a store is allowed without further work (C set)
	bool paged = false; // from the page table (through the TLB), not a BAT or real mode
};

class Core
{
public:
	Core(Cpu &cpu, Bus &bus, Clock &clock);
	~Core();

	// ---- architected state ----
	Regs r{};
	uint32_t msr = 0;
	uint32_t srr0 = 0, srr1 = 0, dsisr = 0, dar = 0, sdr1 = 0;
	uint32_t sprg[4] = {};
	uint32_t ear = 0, pvr = PVR_750CL;
	uint32_t hid0 = 0, hid1 = 0, hid2 = 0, hid4 = 0, l2cr = 0, ictc = 0;
	uint32_t gqr[8] = {};
	uint32_t dabr = 0, iabr = 0;
	uint32_t mmcr0 = 0, mmcr1 = 0, pmc[4] = {}, sia = 0;
	// PMC1 counts completed instructions while MMCR0 selects event 2 and
	// FC is clear: pmc[0] holds its value at pmc1_mark, the icount when it
	// was last written or MMCR0 changed. No other event or counter counts.
	uint64_t pmc1_mark = 0;
	bool pmc1_counting() const { return !(mmcr0 & 0x80000000u) && ((mmcr0 >> 6) & 0x7f) == 2; }
	uint32_t pmc1_read() const
	{
		return pmc1_counting() ? pmc[0] + uint32_t(icount - pmc1_mark) : pmc[0];
	}
	uint32_t thrm[3] = {};
	uint32_t wpar = 0, dmau = 0, dmal = 0;
	uint32_t ibat[8][2] = {}, dbat[8][2] = {};
	uint32_t sr[16] = {};

	// lwarx/stwcx. reservation (physical address of the granule).
	bool resv = false;
	uint32_t resv_pa = 0;

	// ---- time ----
	uint64_t icount = 0;        // retired instructions
	uint64_t icount_synced = 0; // icount when the clock was last advanced
	uint64_t frac = 0;          // instructions since the last whole tick
	uint64_t tb_offset = 0;     // time base = clock ticks + tb_offset
	uint32_t dec_val = 0xffffffff;
	uint64_t dec_tick0 = 0; // tick at which DEC held dec_val
	uint64_t dec_fire = 0;  // tick at which DEC passes 0 -> -1
	bool dec_pending = false;

	// ---- control ----
	bool ext_level = false;
	bool stop_req = false;
	bool suspended = false;
	bool fatal = false;
	bool checkstopped = false;
	uint64_t exc_count = 0; // exceptions taken (or served by the hook)
	uint32_t seq_pc = 0;    // where the instruction that ended a run stood
	std::string fatal_msg;
	uint64_t next_check = 0; // icount at which the run loop services time
	uint64_t end_icount = UINT64_MAX;
	uint64_t resume_bp_skip = UINT64_MAX; // PC whose breakpoint run() steps over
	// The run of decoded instructions now executing (run_fast): where it
	// started (its instructions are counted in icount when it ends or
	// chains on) and the code page it is in. A run chains on to another
	// while its count is at most `chain_limit`: next_check less a line
	// while run_fast runs, else below any count.
	uint32_t run_start = 0;
	CodePage *run_page = nullptr;
	uint32_t run_pa = 0;
	int64_t chain_limit = -1;
	// Translated code: a block is entered while its instructions all fit
	// below `jit_limit` (next_check while the translator runs, -1 after
	// want_check or a dropped line, which also stop a block at its next
	// line boundary); `jit_patch` is the exit that asks to be pointed at
	// the block of r.pc.
	int64_t jit_limit = -1;
	uintptr_t jit_patch = 0;
	// Where translated code keeps the operands of a compare whose CR
	// field is not written yet when a register they came from changes.
	uint32_t jit_spill[16] = {};
	JumpEntry jit_jump[4][JUMP_ENTRIES];
	JumpEntry *jit_jcur = jit_jump[0];
	std::unique_ptr<Translator> jit; // null: everything is interpreted
	// Code is translated once its block has been looked up this often
	// (the interpreter runs it until then: much of a boot runs only a few
	// times, and translating it would cost more than interpreting it).
	uint32_t translate_after = 32;

	Cpu &cpu;
	Bus &bus;
	std::shared_ptr<Core *> alive; // what the bus's external-write callback reaches
	Clock &clock;
	Cpu::ExceptionHook exc_hook;
	Cpu::DiagSink diag_sink;
	Cpu::CacheTrace cache_trace; // empty unless asked for
	Cpu::IdleWait idle_wait;
	std::set<uint64_t> reported;
	std::set<uint32_t> breakpoints;

	// ---- translation ----
	Tlb itlb, dtlb;
	ZeroedArray<FastData> dfast = zeroed_array<FastData>(4);
	// The entries filled in each mode, and those of them that came from
	// the page table by TLB congruence class, for emptying them.
	std::vector<uint32_t> dfast_filled[4];
	std::vector<uint32_t> dfast_paged[4][Tlb::SETS];
	FastCode ifast[4][FAST_ENTRIES];
	FastData *dcur = &dfast[0];
	FastCode *icur = ifast[0];
	// The data windows (translated code only): for each mode, 4 GB of
	// host address space where each page the fast data table has is
	// mapped at its EA, read-only where only its reads may go there, so
	// that an access reaches its data at the window's base (the host's
	// gs base while translated code runs) plus the EA, with no table in
	// between; everything else faults, and the translator sends the fault
	// to the access's slow path. None when the host lacks what they need.
	static constexpr uint64_t WINDOW_BYTES = (uint64_t(1) << 32) + 0x10000;
	uint8_t *dwin = nullptr;   // the four windows, one after the other
	uintptr_t dwin_cur = 0;    // the current mode's
	size_t dwin_pages[4] = {}; // pages mapped in each since it was emptied
	// Past this many a window's mode starts its table again: the host
	// limits a process's mappings.
	size_t dwin_limit = 12288;
	bool open_windows();
	// Maps page i of mode m's window as its fast entries say.
	void window_page(unsigned m, uint32_t i);
	// Maps pages [i, i + n) of mode m's window, of one RAM bank, as their
	// entries say.
	void window_run(unsigned m, uint32_t i, uint32_t n);
	void close_windows();
	ZeroedArray<CodePage *> code_pages = zeroed_array<CodePage *>(1u << 20); // by physical page
	std::vector<std::unique_ptr<CodePage>> code_owned;

	// ---- time ----
	uint64_t ticks_now() const
	{
		return clock.now() + (frac + (icount - icount_synced)) / INSNS_PER_TICK;
	}
	// Counts the instructions of the running run before the one at `at`
	// (a run's are otherwise counted when it ends or chains on), so that
	// what reads icount now sees them.
	void count_to(uint32_t at)
	{
		icount += (at - run_start) >> 2;
		run_start = at;
	}
	void sync_clock();
	uint32_t dec_read() const;
	void dec_write(uint32_t v);
	uint64_t tb_read() const { return ticks_now() + tb_offset; }
	void tb_write(uint64_t v) { tb_offset = v - ticks_now(); }
	void recompute_next_check();
	void want_check()
	{
		next_check = 0;
		chain_limit = -1;
		jit_limit = -1;
	}

	// ---- run ----
	StopReason run(uint64_t budget);
	bool careful() const;
	bool step_careful();
	void run_fast();
	// One line (or what of it fits before next_check) by the interpreter;
	// with `chain_until` not 0, on to further lines while they fit below
	// it and next_check.
	void run_line(uint64_t chain_until);
	void use_translator(bool on);
	bool service(StopReason &why);
	Line *fetch_line(uint32_t pc);
	Line *fill_line(CodePage *p, uint32_t pa);
	void invalidate_code(uint32_t pa, uint32_t len);
	void invalidate_all_code();
	CodePage *code_page(uint32_t pa);

	// ---- exceptions ----
	// Each raises the exception (or defers to the hook) and returns true so
	// that handlers can `return c.raise_...`.
	bool raise(Vector v, uint32_t srr0_val, uint32_t srr1_bits, uint32_t dar_val = 0,
		   uint32_t dsisr_val = 0);
	bool program(uint32_t reason) { return raise(Vector::program, r.pc, reason); }
	bool illegal() { return program(program::ILLEGAL); }
	bool privileged() { return program(program::PRIVILEGED); }
	bool fp_unavailable() { return raise(Vector::fp_unavailable, r.pc, 0); }
	bool alignment(uint32_t ea, uint32_t raw);
	// A bus error: machine check with SRR0 = `srr0_val`, or a checkstop
	// with MSR[ME] = 0.
	bool machine_check(uint32_t srr0_val);
	bool check_interrupts();
	void set_fatal(const std::string &msg);
	void diag(Diag kind, uint32_t pc, const std::string &msg);

	// ---- MSR and modes ----
	void write_msr(uint32_t v);
	void mode_changed();
	bool user() const { return msr & msr::PR; }

	// ---- MMU ----
	// Translates; on a fault fills *fault_bits with the DSISR (data) or SRR1
	// (fetch) bits and returns false. `probe` leaves R/C and the TLB alone.
	bool translate(uint32_t ea, Access kind, Translation &t, uint32_t &fault_bits,
		       bool probe = false);
	bool bat_lookup(uint32_t ea, bool code, Access kind, Translation &t, uint32_t &fault);
	bool page_lookup(uint32_t ea, bool code, Access kind, Translation &t, uint32_t &fault,
			 bool probe);
	bool pte_search(uint32_t vsid, uint32_t ea, uint32_t &pte_pa, uint32_t &w1);
	void flush_fast();
	void flush_fast_class(unsigned cls, bool data);
	void flush_fast_mode(unsigned m);
	void tlbie(uint32_t ea);
	bool dabr_hit(uint32_t ea, unsigned size, bool write) const;
	bool dabr_page(uint32_t ea) const;

	// ---- data access ----
	bool load_slow(uint32_t ea, unsigned size, uint64_t &v);
	bool store_slow(uint32_t ea, unsigned size, uint64_t v);
	// A data translation for an instruction (raising DSI/MC on failure).
	bool data_pa(uint32_t ea, Access kind, Translation &t);

	// Host pointers for an access the fast cache can serve, else nullptr.
	template <unsigned N>
	const uint8_t *fast_read(uint32_t ea) const
	{
		uintptr_t b = dcur->read[ea >> 12];
		if (b && (ea & 0xfff) <= 0x1000 - N)
			return reinterpret_cast<const uint8_t *>(b + ea);
		return nullptr;
	}
	template <unsigned N>
	uint8_t *fast_write(uint32_t ea) const
	{
		uintptr_t b = dcur->write[ea >> 12];
		if (b && (ea & 0xfff) <= 0x1000 - N)
			return reinterpret_cast<uint8_t *>(b + ea);
		return nullptr;
	}

	template <unsigned N>
	bool load(uint32_t ea, uint64_t &v)
	{
		if (const uint8_t *p = fast_read<N>(ea); __builtin_expect(p != nullptr, 1)) {
			if constexpr (N == 1)
				v = *p;
			else if constexpr (N == 2)
				v = be16(p);
			else if constexpr (N == 4)
				v = be32(p);
			else
				v = be64(p);
			return true;
		}
		return load_slow(ea, N, v);
	}
	template <unsigned N>
	bool store(uint32_t ea, uint64_t v)
	{
		if (uint8_t *p = fast_write<N>(ea); __builtin_expect(p != nullptr, 1)) {
			if constexpr (N == 1)
				*p = uint8_t(v);
			else if constexpr (N == 2)
				put_be16(p, uint16_t(v));
			else if constexpr (N == 4)
				put_be32(p, uint32_t(v));
			else
				put_be64(p, v);
			return true;
		}
		return store_slow(ea, N, v);
	}

	// ---- SPRs ----
	bool spr_read(unsigned n, uint32_t &v); // false: unimplemented
	bool spr_write(unsigned n, uint32_t v);
	void set_sr(unsigned i, uint32_t v);
	void reset_state();

	// ---- FP state helpers (fp.cc) ----
	bool fp_check_enabled(); // after an FPSCR update: precise enabled exception
};

// Whether an SPR number exists on the 750CL (either direction).
bool spr_exists(unsigned n);

// CR helpers.
inline void set_cr_field(Core &c, unsigned f, uint32_t v)
{
	unsigned sh = 28 - 4 * f;
	c.r.cr = (c.r.cr & ~(0xfu << sh)) | (v << sh);
}
inline void set_cr0(Core &c, uint32_t res)
{
	uint32_t v = int32_t(res) < 0 ? 8 : int32_t(res) > 0 ? 4 : 2;
	set_cr_field(c, 0, v | (c.r.xer >> 31));
}

constexpr uint32_t XER_SO = 0x80000000, XER_OV = 0x40000000, XER_CA = 0x20000000;

} // namespace sim
