// System instructions: sc, the MSR and SPR moves, rfi, segment registers,
// TLB management, mftb and the synchronisation instructions.
#include "ops.h"

namespace sim
{

namespace
{

bool op_sc(Core &c, const Insn &, uint32_t)
{
	// sc completes (the exception's slot counts it); SRR0 is the
	// instruction after it.
	return c.raise(Vector::system_call, c.r.pc + 4, 0);
}

bool op_mfmsr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	c.r.gpr[i.d] = c.msr;
	NEXT(c, i);
}

// Turning FE0/FE1 on while FPSCR[FEX] is set takes the FP enabled program
// check at once, with SRR0 at the instruction that would run next.
bool write_msr_checking_fp(Core &c, uint32_t v)
{
	bool was_enabled = c.msr & (msr::FE0 | msr::FE1);
	c.write_msr(v);
	if (!was_enabled)
		c.fp_check_enabled();
	return true;
}

bool op_mtmsr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	uint32_t v = c.r.gpr[i.d];
	leave_at(c);
	c.r.pc += 4;
	c.icount++;
	return write_msr_checking_fp(c, v);
}

bool op_rfi(Core &c, const Insn &, uint32_t)
{
	if (c.user())
		return c.privileged();
	c.resv = false;
	c.icount++;
	leave_at(c);
	c.r.pc = c.srr0 & ~3u;
	return write_msr_checking_fp(c, (c.msr & 0xffff0000u) | (c.srr1 & 0x0000ff77u));
}

// Ends the line so that the next instruction is fetched anew.
bool op_isync(Core &c, const Insn &, uint32_t)
{
	return retire_and_end(c);
}

// mfspr/mtspr: i.imm = SPR number.
bool spr_access_ok(Core &c, const Insn &i, bool write)
{
	unsigned n = i.imm;
	if (c.user() && (n & 0x10)) {
		c.privileged();
		return false;
	}
	if (!spr_exists(n) || (write && (n == spr::TBL_READ || n == spr::TBU_READ)) ||
	    (!write && (n == spr::TBL_WRITE || n == spr::TBU_WRITE))) {
		c.diag(Diag::unimplemented_spr, c.r.pc,
		       std::string(write ? "mtspr to" : "mfspr from") + " unimplemented SPR " +
			   std::to_string(n));
		c.illegal();
		return false;
	}
	return true;
}

bool op_mfspr(Core &c, const Insn &i, uint32_t at)
{
	if (!spr_access_ok(c, i, false))
		return true;
	c.count_to(at); // the decrementer and the counters as of this instruction
	uint32_t v = 0;
	c.spr_read(i.imm, v);
	c.r.gpr[i.d] = v;
	NEXT(c, i);
}

bool op_mtspr(Core &c, const Insn &i, uint32_t at)
{
	if (!spr_access_ok(c, i, true))
		return true;
	c.count_to(at);
	c.spr_write(i.imm, c.r.gpr[i.d]);
	// Translation, time and cache state may have changed.
	return retire_and_end(c);
}

// Fast forms of the user SPR moves that need no checks.
bool op_mflr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.lr;
	NEXT(c, i);
}
bool op_mtlr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.lr = c.r.gpr[i.d];
	NEXT(c, i);
}
bool op_mfctr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.ctr;
	NEXT(c, i);
}
bool op_mtctr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.ctr = c.r.gpr[i.d];
	NEXT(c, i);
}
bool op_mfxer(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.xer;
	NEXT(c, i);
}
bool op_mtxer(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.xer = c.r.gpr[i.d] & 0xe000007f;
	NEXT(c, i);
}

// The time-base reads (mftb, and mfspr of TBL and TBU, which user code
// may also use) with a handler each, past the generic SPR path. Like every
// move from or to an SPR, the read counts every instruction retired before
// it, those of its own run too, as translated code does.
template <bool UPPER>
bool op_mftb(Core &c, const Insn &i, uint32_t at)
{
	c.count_to(at);
	uint64_t tb = c.tb_read();
	c.r.gpr[i.d] = UPPER ? uint32_t(tb >> 32) : uint32_t(tb);
	NEXT(c, i);
}

bool op_mfsr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	c.r.gpr[i.d] = c.sr[i.a & 15];
	NEXT(c, i);
}
bool op_mfsrin(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	c.r.gpr[i.d] = c.sr[c.r.gpr[i.b] >> 28];
	NEXT(c, i);
}
bool op_mtsr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	c.set_sr(i.a & 15, c.r.gpr[i.d]);
	return retire_and_end(c);
}
bool op_mtsrin(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	c.set_sr(c.r.gpr[i.b] >> 28, c.r.gpr[i.d]);
	return retire_and_end(c);
}

bool op_tlbie(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	c.tlbie(c.r.gpr[i.b]);
	return retire_and_end(c);
}
bool op_tlbsync(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (c.user())
		return c.privileged();
	NEXT(c, i);
}

bool op_sync(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	NEXT(c, i);
}

} // namespace

bool decode_system(uint32_t w, Insn &i)
{
	unsigned op = w >> 26;
	if (op == 17) {
		if (!(w & 2))
			return false;
		i.fn = op_sc;
		return true;
	}
	if (op == 19) {
		switch (op_xo10(w)) {
		case 50:
			i.fn = op_rfi;
			return true;
		case 150:
			i.fn = op_isync;
			return true;
		default:
			return false;
		}
	}
	if (op != 31)
		return false;
	unsigned sprn = ((w >> 16) & 31) | ((w >> 6) & 0x3e0);
	switch (op_xo10(w)) {
	case 83:
		i.fn = op_mfmsr;
		return true;
	case 146:
		i.fn = op_mtmsr;
		return true;
	case 339:
		i.imm = sprn;
		i.fn = sprn == spr::LR         ? op_mflr
		       : sprn == spr::CTR      ? op_mfctr
		       : sprn == spr::XER      ? op_mfxer
		       : sprn == spr::TBL_READ ? op_mftb<false>
		       : sprn == spr::TBU_READ ? op_mftb<true>
					       : op_mfspr;
		return true;
	case 467:
		i.imm = sprn;
		i.fn = sprn == spr::LR    ? op_mtlr
		       : sprn == spr::CTR ? op_mtctr
		       : sprn == spr::XER ? op_mtxer
					  : op_mtspr;
		return true;
	case 371:
		i.imm = sprn;
		i.fn = sprn == spr::TBL_READ   ? op_mftb<false>
		       : sprn == spr::TBU_READ ? op_mftb<true>
					       : op_illegal;
		return true;
	case 595:
		i.fn = op_mfsr;
		return true;
	case 659:
		i.fn = op_mfsrin;
		return true;
	case 210:
		i.fn = op_mtsr;
		return true;
	case 242:
		i.fn = op_mtsrin;
		return true;
	case 306:
		i.fn = op_tlbie;
		return true;
	case 566:
		i.fn = op_tlbsync;
		return true;
	case 598:
	case 854:
		i.fn = op_sync;
		return true;
	default:
		return false;
	}
}

} // namespace sim
