/*
 * Patchable calls: retargeting a trampoline or a call site through the
 * instruction-patching operation. A target within +-32 MB of the place
 * patched is reached by a direct branch; a far one through the
 * trampoline's long-branch sequence and its target word.
 */
#include <asm/code_patching.h>
#include <asm/static_call.h>
#include <norva/errno.h>
#include <norva/panic.h>

namespace
{
// Points a trampoline, or a single call site, at a new function by rewriting instructions.
// static_call_tramp_init lays out the trampoline first; arch_static_call_transform later changes
// its first word, and the target word when the function is too far for a direct branch. With a
// site it patches only that site, which may in turn branch to the trampoline. The limit is 32 MB,
// 0x2000000 bytes.
constexpr long BRANCH_RANGE = 32l << 20;

// The distance is taken as signed and must be a multiple of 4. The largest forward step is
// 0x1fffffc, while backward the full 0x2000000 is allowed.
bool reachable(unsigned long from, unsigned long to)
{
	long d = long(to - from);
	return d >= -BRANCH_RANGE && d < BRANCH_RANGE && !(d & 3);
}

void patch_branch(u32 *at, unsigned long target, int flags, void *func)
{
	if (code_patch_branch(at, target, flags))
		panic("%s: patching failed %pS at %pS\n", "arch_static_call_transform", func, at);
}

void patch_word(u32 *at, u32 word)
{
	(void)code_store_word(at, word);
}
} // namespace

extern "C" {
long static_call_return_zero(void)
{
	return 0;
}

void static_call_tramp_init(u32 *tramp)
{
	unsigned long data = reinterpret_cast<unsigned long>(&tramp[STATIC_CALL_TRAMP_DATA]);
	// lwz sign-extends its 16-bit offset, so 0x8000 is added to correct the high half. For data at
	// 0xc0128004, lo is 0x8004 (negative), hi becomes 0xc013, and the sum is the right address.
	u32 hi = u32((data + 0x8000) >> 16) & 0xffff, lo = u32(data) & 0xffff;
	tramp[1] = 0x3d800000u | hi; /* lis r12,hi */
	tramp[2] = 0x818c0000u | lo; /* lwz r12,lo(r12) */
	tramp[3] = PPC_INST_MTCTR_R12;
	tramp[4] = PPC_INST_BCTR;
	tramp[STATIC_CALL_TRAMP_RET0] = PPC_INST_LI_R3_0;
	tramp[STATIC_CALL_TRAMP_RET0 + 1] = PPC_INST_BLR;
	// Word 0 is patched last, once the body it branches to is in place. Until a target is set, the
	// trampoline returns 0.
	tramp[STATIC_CALL_TRAMP_DATA] = 0;
	patch_branch(&tramp[0], reinterpret_cast<unsigned long>(&tramp[STATIC_CALL_TRAMP_RET0]), 0,
		     nullptr);
}

int arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
	auto *t = static_cast<u32 *>(tramp);
	unsigned long target = reinterpret_cast<unsigned long>(func);
	bool ret0 = func == reinterpret_cast<void *>(static_call_return_zero);
	unsigned long ret0_body =
	    t ? reinterpret_cast<unsigned long>(t + STATIC_CALL_TRAMP_RET0) : 0;

	if (!site) {
		if (!t)
			return 0;
		if (reinterpret_cast<unsigned long>(t) & 3)
			return -EINVAL;
		if (!func)
			patch_word(t, PPC_INST_BLR);
		else if (ret0)
			patch_branch(t, ret0_body, 0, func);
		else if (reachable(reinterpret_cast<unsigned long>(t), target))
			patch_branch(t, target, 0, func);
		else {
			// The target word is stored before word 0 becomes a nop, so a caller that falls
			// through into the long branch loads the new target.
			patch_word(&t[STATIC_CALL_TRAMP_DATA], u32(target));
			patch_word(t, PPC_INST_NOP);
		}
		return 0;
	}

	auto *s = static_cast<u32 *>(site);
	unsigned long at = reinterpret_cast<unsigned long>(s);
	int link = tail ? 0 : BRANCH_SET_LINK;
	// With no function a tail site must still return to its caller, hence blr; an ordinary call is
	// simply skipped.
	if (!func)
		patch_word(s, tail ? PPC_INST_BLR : PPC_INST_NOP);
	else if (ret0 && !tail)
		patch_word(s, PPC_INST_LI_R3_0);
	else if (ret0 && t)
		patch_branch(s, ret0_body, 0, func);
	else if (reachable(at, target))
		patch_branch(s, target, link, func);
	else if (t)
		patch_branch(s, reinterpret_cast<unsigned long>(t), link, func);
	return 0;
}
}
