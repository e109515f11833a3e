/*
 * The machine check of a failed I/O port access. A port access is a load
 * or store followed by a sync (or a never-taken trap) and perhaps an isync
 * or a no-operation, with an exception-table entry on the instruction the
 * check was taken at: such a check is the device's answer, not a broken
 * machine, and the access continues at its fix-up.
 */
#include <norva/extable.h>
#include <norva/printk.h>

#include <asm/insn_emulate.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>

namespace
{

constexpr u32 INSN_SYNC_WORD = 0x7c0004ac, INSN_ISYNC_WORD = 0x4c00012c, INSN_NOP_WORD = 0x60000000;
constexpr u32 PRIMARY_TWI = 3;
/* Machine-check reasons above the low half of SRR1 that a port access can give. */
constexpr unsigned long MCHECK_PORT_REASONS = 0x000c0000;

u32 word_at(unsigned long addr)
{
	return *reinterpret_cast<const u32 *>(addr);
}

} // namespace

bool ppc_machine_check_port_fixup(saved_regs *regs)
{
	if ((regs->msr & 0xffff0000) && !(regs->msr & MCHECK_PORT_REASONS))
		return false;
	const exception_table_entry *fix = exception_table_search(regs->nip);
	if (!fix)
		return false;
	unsigned long at = regs->nip;
	if (word_at(at) == INSN_ISYNC_WORD)
		at -= 4;
	else if (word_at(at) == INSN_NOP_WORD)
		at -= 8;
	u32 fence = word_at(at);
	if (fence != INSN_SYNC_WORD && fence >> 26 != PRIMARY_TWI)
		return false;

	u32 access = word_at(at - 4);
	insn_op op;
	bool store =
	    insn_analyse(&op, regs, access) >= 0 && (op.type & INSN_TYPE_MASK) == INSN_STORE;
	u32 base = (access >> 16) & 31;
	pr_debug("%s bad port %lx at %p\n", store ? "OUT to" : "IN from",
		 base ? regs->gpr[base] : 0ul, reinterpret_cast<void *>(at - 4));
	regs->msr |= MSR_RI;
	regs->nip = extable_fixup(fix);
	return true;
}
