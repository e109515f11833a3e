/*
 * Patching of single instructions and the encoding of relative branches.
 * Instructions are 32-bit big-endian words; addresses are the run-time
 * addresses of the words.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#define PPC_INST_NOP    0x60000000u
#define PPC_INST_LWSYNC 0x7c2004acu
#define PPC_INST_SYNC   0x7c0004acu
#define PPC_INST_B      0x48000000u /* primary opcode 18 */
#define PPC_INST_BC     0x40000000u /* primary opcode 16 */

/* Branch flags: absolute target, and link (the branch sets LR). */
#define BRANCH_SET_LINK 0x1
#define BRANCH_ABSOLUTE 0x2

extern "C" {
/* Stores the word and makes it visible to instruction fetch; always 0. */
int code_store_word(u32 *addr, u32 word);

/* Encodes "b target" (or ba/bl/bla) for the instruction at `at`: 0, or 1 when out of range. */
[[nodiscard]] int code_make_branch(u32 *out, unsigned long at, unsigned long target, int flags);
/* Encodes a conditional branch keeping BO and BI (bits 25-16) of flags: 0 or 1. */
[[nodiscard]] int code_make_cond_branch(u32 *out, unsigned long at, unsigned long target,
					int flags);
/* The target of the branch at addr, or 0 when it is no branch of opcode 16 or 18. */
unsigned long code_branch_dest(const u32 *addr);
bool code_is_rel_branch(u32 word);
/* Re-encodes the branch at src so that, placed at dest, it reaches the same target. */
[[nodiscard]] int code_move_branch(u32 *out, unsigned long dest, const u32 *src);
/* Writes a branch to target at addr: 0 or -ERANGE. */
[[nodiscard]] int code_patch_branch(u32 *addr, unsigned long target, int flags);

/*
 * The patch window: one page of kernel address space through which code is
 * written whatever the protection of its own mapping. Set while the
 * processor is online; addr is 0 and ptep null otherwise.
 */
struct code_patch_window_state {
	unsigned long addr;
	u32 *ptep; /* the window's page-table entry */
};
extern code_patch_window_state code_patch_window;

/* The online and offline callbacks of the window's processor hot-plug step. */
[[nodiscard]] int code_patch_window_online(unsigned cpu);
[[nodiscard]] int code_patch_window_offline(unsigned cpu);
/* Installs the step "powerpc/text_poke:online" and brings the window up. */
[[nodiscard]] int code_patch_window_init(void);

/*
 * Writes len bytes from src at addr through the window, page by page with
 * interrupts off, making them visible to instruction fetch; with repeat,
 * replicates the word at src over the range (addr and len multiples of 4).
 * 0; -EINVAL for a bad repeat range; -EFAULT for an address with no page
 * behind it; -ENXIO while the window is down.
 */
[[nodiscard]] int code_patch_through_window(void *addr, const void *src, size_t len, bool repeat);
}
