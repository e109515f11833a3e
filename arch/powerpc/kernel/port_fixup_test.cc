// The machine check of a failed port access: which frames continue at
// their fix-up and which crash.
#include <gtest/gtest.h>

#include <asm/host_tables.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>

namespace
{

// Builds short instruction sequences in memory, gives one instruction an exception-table entry and
// passes ppc_machine_check_port_fixup a frame stopped there. A recognised port access must move
// nip to the fix-up and set MSR_RI; a refused one must leave nip alone. The cases vary the
// instruction at nip, the fence before it and the reason bits in msr.
constexpr u32 LWZ_R3_R4 = 0x80640000, SYNC = 0x7c0004ac, ISYNC = 0x4c00012c, NOP = 0x60000000,
	      TWI_0_R3_0 = 0x0c030000, ADDI = 0x38600000;

struct port_access {
	u32 code[5];
	exception_table_entry entry;

	// The check is taken at code[at]; the fix-up is code[4].
	void arm(unsigned at)
	{
		// Both entry fields are distances from their own address, so an armed port_access must
		// stay where it is: a copy would point elsewhere.
		entry.insn = s32(reinterpret_cast<uintptr_t>(&code[at]) -
				 reinterpret_cast<uintptr_t>(&entry.insn));
		entry.fixup = s32(reinterpret_cast<uintptr_t>(&code[4]) -
				  reinterpret_cast<uintptr_t>(&entry.fixup));
		extable_kernel_set(&entry, &entry + 1, false);
	}
	unsigned long addr(unsigned i) const { return reinterpret_cast<unsigned long>(&code[i]); }
};

TEST(ppc_machine_check_port_fixup, port_accesses_continue_at_their_fixup)
{
	struct {
		const char *what;
		u32 code[4];
		unsigned at;
		unsigned long msr;
		bool fixed;
	} cases[] = {
	    {"sync then isync", {LWZ_R3_R4, SYNC, ISYNC, ADDI}, 2, MSR_KERNEL & ~MSR_RI, true},
	    {"trap then no-op", {LWZ_R3_R4, TWI_0_R3_0, ADDI, NOP}, 3, MSR_KERNEL, true},
	    {"sync itself", {ADDI, LWZ_R3_R4, SYNC, ADDI}, 2, MSR_KERNEL | 0x00080000, true},
	    {"no fence", {ADDI, LWZ_R3_R4, ADDI, ISYNC}, 3, MSR_KERNEL, false},
	    {"a cache reason", {LWZ_R3_R4, SYNC, ISYNC, ADDI}, 2, MSR_KERNEL | 0x00100000, false},
	};
	for (auto &c : cases) {
		port_access p{};
		for (int i = 0; i < 4; i++)
			p.code[i] = c.code[i];
		p.arm(c.at);
		saved_regs regs{};
		regs.msr = c.msr;
		regs.nip = p.addr(c.at);
		// The load's base register is r4: (0x80640000 >> 16) & 31 = 4. This is the port address
		// the handler prints.
		regs.gpr[4] = 0xcd006c00;
		EXPECT_EQ(ppc_machine_check_port_fixup(&regs), c.fixed) << c.what;
		EXPECT_EQ(regs.nip, c.fixed ? p.addr(4) : p.addr(c.at)) << c.what;
		if (c.fixed)
			EXPECT_TRUE(regs.msr & MSR_RI) << c.what;
	}

	// Without an exception-table entry the check is a broken machine.
	port_access p{{LWZ_R3_R4, SYNC, ISYNC, ADDI}, {}};
	// The sequence is the one accepted in the first case, so only the empty table can cause the
	// refusal.
	extable_kernel_set(nullptr, nullptr, false);
	saved_regs regs{};
	regs.msr = MSR_KERNEL;
	regs.nip = p.addr(2);
	EXPECT_FALSE(ppc_machine_check_port_fixup(&regs));
}

} // namespace
