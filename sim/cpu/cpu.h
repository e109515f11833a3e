// The simulated PowerPC 750CL processor: its public interface.
//
// The board (devices, firmware model, loader, gdb stub) and the user-mode
// harness drive the processor only through this header. It owns the
// architected state, runs instructions over a sim::Bus (physical memory and
// devices) and keeps the time base on a sim::Clock (one tick per 12 retired
// instructions; devices schedule their events on the same clock).
//
// Everything here is stable; it is extended compatibly only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "machine/bus.h"
#include "machine/clock.h"

namespace sim
{

// MSR bits.
namespace msr
{
constexpr uint32_t POW = 0x00040000;
constexpr uint32_t ILE = 0x00010000;
constexpr uint32_t EE = 0x00008000;
constexpr uint32_t PR = 0x00004000;
constexpr uint32_t FP = 0x00002000;
constexpr uint32_t ME = 0x00001000;
constexpr uint32_t FE0 = 0x00000800;
constexpr uint32_t SE = 0x00000400;
constexpr uint32_t BE = 0x00000200;
constexpr uint32_t FE1 = 0x00000100;
constexpr uint32_t IP = 0x00000040;
constexpr uint32_t IR = 0x00000020;
constexpr uint32_t DR = 0x00000010;
constexpr uint32_t PMM = 0x00000004;
constexpr uint32_t RI = 0x00000002;
constexpr uint32_t LE = 0x00000001;
} // namespace msr

// SPR numbers the processor implements (mfspr/mtspr numbering).
namespace spr
{
constexpr unsigned XER = 1, LR = 8, CTR = 9, DSISR = 18, DAR = 19, DEC = 22, SDR1 = 25, SRR0 = 26,
		   SRR1 = 27;
constexpr unsigned TBL_READ = 268, TBU_READ = 269;
constexpr unsigned SPRG0 = 272, SPRG1 = 273, SPRG2 = 274, SPRG3 = 275;
constexpr unsigned EAR = 282, TBL_WRITE = 284, TBU_WRITE = 285, PVR = 287;
constexpr unsigned IBAT0U = 528; // IBATnU = 528 + 2n, IBATnL = 529 + 2n (n = 0..3)
constexpr unsigned DBAT0U = 536; // DBATnU = 536 + 2n, DBATnL = 537 + 2n
constexpr unsigned IBAT4U = 560; // IBAT4-7: 560..567, DBAT4-7: 568..575
constexpr unsigned DBAT4U = 568;
constexpr unsigned GQR0 = 912; // GQR0-7: 912..919
constexpr unsigned HID2 = 920, WPAR = 921, DMAU = 922, DMAL = 923;
constexpr unsigned UMMCR0 = 936, UPMC1 = 937, UPMC2 = 938, USIA = 939, UMMCR1 = 940, UPMC3 = 941,
		   UPMC4 = 942;
constexpr unsigned MMCR0 = 952, PMC1 = 953, PMC2 = 954, SIA = 955, MMCR1 = 956, PMC3 = 957,
		   PMC4 = 958;
constexpr unsigned HID0 = 1008, HID1 = 1009, IABR = 1010, HID4 = 1011, DABR = 1013, L2CR = 1017,
		   ICTC = 1019, THRM1 = 1020, THRM2 = 1021, THRM3 = 1022;
} // namespace spr

// HID bits with behaviour.
namespace hid0
{
constexpr uint32_t DOZE = 0x00800000, NAP = 0x00400000, SLEEP = 0x00200000, DPM = 0x00100000;
constexpr uint32_t ICE = 0x00008000, DCE = 0x00004000, ILOCK = 0x00002000, DLOCK = 0x00001000,
		   ICFI = 0x00000800, DCFI = 0x00000400;
} // namespace hid0
namespace hid2
{
constexpr uint32_t LSQE = 0x80000000, WPE = 0x40000000, PSE = 0x20000000, LCE = 0x10000000;
}
namespace hid4
{
constexpr uint32_t SBE = 0x02000000; // BATs 4-7 active
}

constexpr uint32_t PVR_750CL = 0x00087102;
// One time-base tick per this many retired instructions.
constexpr unsigned INSNS_PER_TICK = 12;

// A floating-point register: ps0 is the FPR as the architecture sees it (a
// double); ps1 is the second half of a paired single, also kept in double
// format.
struct Fpr {
	uint64_t ps0;
	uint64_t ps1;
};

// Architected registers without side effects on write; the host reads and
// writes them directly. Everything with side effects (MSR, SPRs, segment
// registers) goes through Cpu's accessors.
struct Regs {
	uint32_t gpr[32];
	Fpr fpr[32];
	uint32_t pc;
	uint32_t cr;
	uint32_t lr;
	uint32_t ctr;
	uint32_t xer;
	uint32_t fpscr;
};

enum class StopReason {
	budget,    // the instruction budget is used up
	stopped,   // the board asked for it (request_stop)
	idle,      // halted (doze/nap or suspended) with nothing left that can wake it
	checkstop, // machine check with MSR[ME] = 0
	fatal,     // the simulation cannot go on (MSR[LE], a hook gave up, ...); see fatal_reason()
	breakpoint, // about to execute an instruction at a breakpoint
};

// Exception vectors (offsets; the MSR IP bit selects 0xfff00000 as base).
enum class Vector : uint32_t {
	system_reset = 0x100,
	machine_check = 0x200,
	dsi = 0x300,
	isi = 0x400,
	external = 0x500,
	alignment = 0x600,
	program = 0x700,
	fp_unavailable = 0x800,
	decrementer = 0x900,
	system_call = 0xc00,
	trace = 0xd00,
	perf_monitor = 0xf00,
};

// SRR1 reason bits of a program check.
namespace program
{
constexpr uint32_t FP = 0x00100000, ILLEGAL = 0x00080000, PRIVILEGED = 0x00040000,
		   TRAP = 0x00020000;
}

// What the processor is about to do on an exception, given to the exception
// hook before any register is changed.
struct ExceptionInfo {
	Vector vector;
	uint32_t srr0;
	uint32_t srr1; // the full new SRR1 (reason bits | saved MSR bits)
	uint32_t dar;  // DSI and alignment only
	uint32_t dsisr;
};

// Kinds of once-per-PC diagnostics.
enum class Diag {
	unimplemented_spr,
	little_endian,
	exception, // reported through the board's exception hook, if it asks
	checkstop,
	other,
};

class Core;

class Cpu
{
public:
	Cpu(Bus &bus, Clock &clock);
	~Cpu();
	Cpu(const Cpu &) = delete;
	Cpu &operator=(const Cpu &) = delete;

	// Power-on state: MSR = IP (0x40), PC = 0xfff00100, GPRs/FPRs/SPRs 0,
	// PVR 0x00087102, DEC 0xffffffff, time base 0, caches off, no
	// reservation, running.
	void reset();
	// The firmware's resume path: power-on register state, but MSR = 0
	// outright (supervisor, real mode, EE = 0, IP = 0) and PC = `pc`. Memory
	// is left as it is. Leaves a suspended state.
	void restart(uint32_t pc);

	// Runs up to `budget` instructions (0 = no limit). Returns at the first
	// of: budget used, request_stop(), a breakpoint, a checkstop, a fatal
	// condition, or a halt that nothing can end.
	StopReason run(uint64_t budget);
	// Asks run() to return (StopReason::stopped) at the next instruction
	// boundary; callable from device code and clock events.
	void request_stop();
	const std::string &fatal_reason() const;

	// Firmware suspend: the processor executes nothing until restart() or
	// set_suspended(false); time goes on (run() fast-forwards the clock to
	// the next event and returns idle when there is none).
	void set_suspended(bool on);
	bool suspended() const;
	// Doze/nap: true while MSR[POW] with HID0 DOZE or NAP halts the processor
	// until an external or decrementer interrupt.
	bool dozing() const;

	// The external interrupt input, a level (the board sets and clears it).
	// Like request_stop() and set_suspended(), a change made from a device
	// register access is seen at the instruction after that access.
	void set_external_interrupt(bool level);
	bool external_interrupt() const;

	// Registers.
	Regs &regs();
	const Regs &regs() const;
	uint32_t pc() const { return regs().pc; }
	void set_pc(uint32_t pc);
	uint32_t msr() const;
	void set_msr(uint32_t v); // as mtmsr (translation and pending interrupts follow)
	// SPRs by number, as mfspr/mtspr with their side effects but without the
	// privilege check. Unimplemented numbers read 0 and ignore writes.
	uint32_t spr(unsigned n) const;
	void set_spr(unsigned n, uint32_t v);
	static bool spr_implemented(unsigned n);
	uint32_t sr(unsigned i) const;
	void set_sr(unsigned i, uint32_t v);
	uint64_t time_base() const;
	void set_time_base(uint64_t tb);
	uint32_t dec() const;
	void set_dec(uint32_t v);

	// Instructions retired since construction (never reset); an exception
	// taken counts as one, so a budget also bounds a run where every
	// instruction faults.
	uint64_t retired() const;

	// Effective-address access through the MMU as the current MSR sets it
	// (IR for code, DR for data), without side effects on R/C bits or the
	// TLB. Writes drop decoded instructions of the lines written (a
	// debugger's breakpoint shows at once). False when a byte is not
	// translated or not RAM.
	bool read_virtual(uint32_t ea, void *dst, uint32_t len, bool code = false);
	bool write_virtual(uint32_t ea, const void *src, uint32_t len, bool code = false);
	// Translation without side effects; false on a miss or no access.
	bool translate(uint32_t ea, bool code, bool write, uint32_t &pa);

	// Breakpoints on effective instruction addresses: run() returns
	// StopReason::breakpoint before executing the instruction there. A
	// breakpoint at the PC where run() starts is stepped over.
	void add_breakpoint(uint32_t ea);
	void remove_breakpoint(uint32_t ea);
	void clear_breakpoints();

	// Decoded instructions of [pa, pa + len) are dropped (something other
	// than the processor wrote RAM). The constructor connects this to
	// Bus::on_external_write.
	void invalidate_code(uint32_t pa, uint32_t len);

	// Called on every exception before the processor changes any register.
	// Returning true means the hook has dealt with it (it may set the PC,
	// registers, or request_stop()); the processor then goes on from the PC
	// as it stands. The user-mode harness serves system calls this way.
	using ExceptionHook = std::function<bool(Cpu &, const ExceptionInfo &)>;
	void set_exception_hook(ExceptionHook hook);

	// Called when the processor halts with nothing to do before clock tick
	// `due` (the clock stands at `now`), just before the clock jumps there.
	// Without it, idle time passes at once; a board whose console is a
	// terminal waits there for the wall time instead.
	using IdleWait = std::function<void(uint64_t now, uint64_t due)>;
	void set_idle_wait(IdleWait wait);

	// Diagnostics are reported once per (kind, PC) through this sink; the
	// default prints "consolesim: <msg> at pc 0x........" on stderr.
	using DiagSink = std::function<void(Diag kind, uint32_t pc, const std::string &msg)>;
	void set_diag_sink(DiagSink sink);

	// Called for every data-cache block instruction that completes (dcbst,
	// dcbf, dcbi, dcbz, dcbz_l) with its mnemonic and the effective address
	// of its 32-byte block. Memory stays coherent whatever the guest does,
	// so this is where its cache maintenance can be seen. Translated code
	// runs these instructions through the interpreter's handlers and
	// reports the same.
	using CacheTrace = std::function<void(const char *op, uint32_t ea)>;
	void set_cache_trace(CacheTrace trace);

	// The register dump of --dump-state and of fatal errors.
	void dump_state(FILE *out) const;

	// Guest code runs translated to host code where the host allows it,
	// else (or with set_interpreted(true)) by the interpreter, the
	// reference; either way a run is the same to the instruction.
	void set_interpreted(bool on);
	bool interpreted() const;
	// Translation starts once a block has been reached `n` times (at least
	// 1; tests that check the translator use 1).
	void set_translate_after(unsigned n);
	// What a processor made from now on starts with (consolesim
	// --interpret sets the first, CONSOLESIM_TRANSLATE_AFTER the second).
	static bool interpret_by_default;
	static unsigned translate_after_by_default;

	Core &core() { return *core_; }

private:
	std::unique_ptr<Core> core_;
};

} // namespace sim
