/*
 * Patching single instructions and encoding relative branches. The branch
 * helpers only compute words; code_store_word is the one place that writes
 * an instruction and makes it visible to instruction fetch.
 */
#include <asm/cacheflush.h>
#include <asm/code_patching.h>
#include <norva/errno.h>

namespace
{

constexpr u32 OPCODE_MASK = 0xfc000000;
constexpr u32 LI_MASK = 0x03fffffc; /* 26-bit displacement of "b" */
constexpr u32 BD_MASK = 0x0000fffc; /* 16-bit displacement of "bc" */
constexpr u32 BO_BI_MASK = 0x03ff0000;
constexpr u32 AA_LK_MASK = BRANCH_ABSOLUTE | BRANCH_SET_LINK;

inline u32 opcode(u32 word)
{
	return word & OPCODE_MASK;
}

/* The branch's displacement (target itself when absolute): within [-reach, reach) and aligned. */
bool displacement(long *disp, unsigned long at, unsigned long target, int flags, long reach)
{
	*disp = (flags & BRANCH_ABSOLUTE) ? long(target) : long(target - at);
	return *disp >= -reach && *disp < reach && !(*disp & 0x3);
}

} // namespace

extern "C" {

int code_store_word(u32 *addr, u32 word)
{
	*reinterpret_cast<volatile u32 *>(addr) = word;
	flush_icache_word(addr);
	return 0;
}

int code_make_branch(u32 *out, unsigned long at, unsigned long target, int flags)
{
	long disp;
	*out = 0;
	if (!displacement(&disp, at, target, flags, 0x2000000))
		return 1;
	*out = PPC_INST_B | (u32(disp) & LI_MASK) | (u32(flags) & AA_LK_MASK);
	return 0;
}

int code_make_cond_branch(u32 *out, unsigned long at, unsigned long target, int flags)
{
	long disp;
	*out = 0;
	if (!displacement(&disp, at, target, flags, 0x8000))
		return 1;
	*out = PPC_INST_BC | (u32(flags) & BO_BI_MASK) | (u32(disp) & BD_MASK) |
	       (u32(flags) & AA_LK_MASK);
	return 0;
}

bool code_is_rel_branch(u32 word)
{
	return (opcode(word) == PPC_INST_B || opcode(word) == PPC_INST_BC) &&
	       !(word & BRANCH_ABSOLUTE);
}

unsigned long code_branch_dest(const u32 *addr)
{
	u32 word = *addr;
	long disp;
	if (opcode(word) == PPC_INST_B) {
		disp = long(word & LI_MASK);
		if (disp & 0x02000000)
			disp -= 0x04000000;
	} else if (opcode(word) == PPC_INST_BC) {
		disp = long(word & BD_MASK);
		if (disp & 0x8000)
			disp -= 0x10000;
	} else {
		return 0;
	}
	if (word & BRANCH_ABSOLUTE)
		return (unsigned long)disp;
	return reinterpret_cast<unsigned long>(addr) + (unsigned long)disp;
}

int code_move_branch(u32 *out, unsigned long dest, const u32 *src)
{
	u32 word = *src;
	unsigned long target = code_branch_dest(src);
	if (opcode(word) == PPC_INST_B)
		return code_make_branch(out, dest, target, int(word & AA_LK_MASK));
	if (opcode(word) == PPC_INST_BC)
		return code_make_cond_branch(out, dest, target,
					     int(word & (BO_BI_MASK | AA_LK_MASK)));
	*out = 0;
	return 1;
}

int code_patch_branch(u32 *addr, unsigned long target, int flags)
{
	u32 word;
	if (code_make_branch(&word, reinterpret_cast<unsigned long>(addr), target, flags))
		return -ERANGE;
	return code_store_word(addr, word);
}

} // extern "C"
