/*
 * Alignment fix-up: the misaligned accesses the processor refuses, and
 * cache-block zero on memory where the processor does not allow it, are
 * performed by instruction emulation.
 */
#include <asm/cputable.h>
#include <asm/insn_emulate.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

/* The copy/paste forms, which are never emulated. */
constexpr u32 COPY_PASTE_MASK = 0xfc0006fe, COPY_PASTE = 0x7c00060c;
/* Alignment reasons in the saved msr, and the unaligned control's bus-error bit. */
constexpr unsigned long ALIGN_REASON_NO_FIXUP = 0x10000000, ALIGN_REASON_PREFIXED = 0x20000000;
constexpr u32 UNALIGN_SIGBUS = 0x4;
/* Codes of the signals a refused access sends. */
constexpr int BUS_ADRALN = 1, SEGV_ACCERR = 2;

int read_instruction(const saved_regs *regs, u32 *word)
{
	const void *at = reinterpret_cast<const void *>(regs->nip);
	u8 b[4];
	if (user_mode(regs)) {
		if (_copy_from_user(b, at, 4))
			return -EFAULT;
	} else {
		memcpy(b, at, 4);
	}
	/* Big-endian in memory, whatever reads it (the host tests too). */
	*word = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
	return 0;
}

} // namespace

int ppc_fix_alignment(saved_regs *regs)
{
	u32 word;
	if (read_instruction(regs, &word))
		return -EFAULT;
	if (regs->msr & MSR_LE) {
		if (cpu_has_feature(CPU_FTR_NO_LE_FIXUP))
			return -EIO;
		word = __builtin_bswap32(word);
	}
	if ((word & COPY_PASTE_MASK) == COPY_PASTE)
		return -EIO;

	insn_op op;
	if (insn_analyse(&op, regs, word) < 0)
		return -EINVAL;
	u32 kind = op.type & INSN_TYPE_MASK;
	if (kind >= INSN_LOAD && kind <= INSN_STCX) {
		if (kind == INSN_LARX || kind == INSN_STCX)
			return -EIO;
		int err = insn_load_store(regs, &op);
		return err ? err : 1;
	}
	if (kind == INSN_CACHEOP && (op.type & INSN_CACHE_MASK) == INSN_DCBZ) {
		WARN_ON_ONCE(!user_mode(regs));
		int err = insn_zero_block(op.ea, regs);
		return err ? err : 1;
	}
	return -EINVAL;
}

void ppc_alignment_resolve(saved_regs *regs)
{
	int sig = SIGBUS, code = BUS_ADRALN;
	if (!(regs->msr & ALIGN_REASON_NO_FIXUP) &&
	    !(task_thread(get_current())->unaligned_ctl & UNALIGN_SIGBUS)) {
		int r = ppc_fix_alignment(regs);
		if (r == 1) {
			regs->nip += (regs->msr & ALIGN_REASON_PREFIXED) ? 8 : 4;
			if (regs->msr & MSR_SE)
				ppc_user_single_step_report(regs);
			return;
		}
		if (r == -EFAULT)
			sig = SIGSEGV, code = SEGV_ACCERR;
	}
	/* A kernel access that cannot be fixed ends in the kernel's bad-access report. */
	if (user_mode(regs))
		ppc_exception(sig, regs, code, regs->dar);
	else
		ppc_bad_page_fault(regs, sig);
}
