/*
 * Applying feature sections: each section is kept when the processor's
 * feature word matches its entry, or overwritten with its alternative and
 * padded with no-operations. The entry code runs the first pass before the
 * kernel is at its linked addresses (ppc_early_apply_fixups), so the
 * patching itself forms no absolute address and prints nothing; reports
 * wait for the console.
 */
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/reloc.h>
#include <asm/feature_fixups.h>
#include <asm/sections.h>
#include <norva/bug.h>
#include <norva/printk.h>

namespace
{

template <typename T>
inline T *at_offset(void *base, s32 off)
{
	return reinterpret_cast<T *>(static_cast<char *>(base) + off);
}

/* Copies the alternative over the section; false when a branch cannot be re-encoded. */
bool patch_section(u32 *start, u32 *end, u32 *alt_start, u32 *alt_end)
{
	u32 *dest = start;
	for (u32 *src = alt_start; src < alt_end; src++, dest++) {
		u32 word = *src;
		if (code_is_rel_branch(word)) {
			unsigned long target = code_branch_dest(src);
			if (target < reinterpret_cast<unsigned long>(alt_start) ||
			    target > reinterpret_cast<unsigned long>(alt_end)) {
				if (code_move_branch(&word, reinterpret_cast<unsigned long>(dest),
						     src))
					return false;
			}
		}
		code_store_word(dest, word);
	}
	for (; dest < end; dest++)
		code_store_word(dest, PPC_INST_NOP);
	return true;
}

void report_section(u32 *start, u32 *end, u32 *alt_start, u32 *alt_end)
{
	WARN(1, "Unable to patch feature section at %p - %p with %p - %p\n", start, end, alt_start,
	     alt_end);
}

/* How many sections the early pass could not patch. */
unsigned early_failures;

} // namespace

extern "C" {

unsigned ftr_apply_sections(u32 value, u32 mask, feature_fixup_entry *first,
			    feature_fixup_entry *last, bool report)
{
	unsigned failures = 0;
	for (feature_fixup_entry *e = first; e < last; e++) {
		u32 *start = at_offset<u32>(e, e->start_off);
		u32 *end = at_offset<u32>(e, e->end_off);
		u32 *alt_start = at_offset<u32>(e, e->alt_start_off);
		u32 *alt_end = at_offset<u32>(e, e->alt_end_off);

		if (alt_end - alt_start > end - start) {
			failures++;
			if (report)
				report_section(start, end, alt_start, alt_end);
			continue;
		}
		if ((((value & e->mask) ^ e->value) & mask) == 0)
			continue;
		if (!patch_section(start, end, alt_start, alt_end)) {
			failures++;
			if (report)
				report_section(start, end, alt_start, alt_end);
		}
	}
	return failures;
}

void ftr_apply_sync(u32 value, s32 *first, s32 *last)
{
	if (!(value & CPU_FTR_LWSYNC))
		return;
	for (s32 *p = first; p < last; p++)
		code_store_word(at_offset<u32>(p, *p), PPC_INST_LWSYNC);
}

void ppc_early_apply_fixups(unsigned long offset)
{
	cpu_spec *cpu = ppc_reloc(*ppc_reloc(&cur_cpu_spec, offset), offset);
	unsigned failures =
	    ftr_apply_sections(cpu->cpu_features, ~0u, ppc_reloc(__ftr_fixup_start, offset),
			       ppc_reloc(__ftr_fixup_end, offset), false);
	unsigned mmu_failures =
	    ftr_apply_sections(cpu->mmu_features, ~0u, ppc_reloc(__mmu_ftr_fixup_start, offset),
			       ppc_reloc(__mmu_ftr_fixup_end, offset), false);
	ftr_apply_sync(cpu->cpu_features, ppc_reloc(__lwsync_fixup_start, offset),
		       ppc_reloc(__lwsync_fixup_end, offset));
	*ppc_reloc(&early_failures, offset) = failures + mmu_failures;
}

void ftr_report_early_failure(void)
{
	if (!early_failures)
		return;
	/* Applying the tables again reports each section that cannot be patched. */
	ftr_apply_sections(cur_cpu_spec->cpu_features, ~0u, __ftr_fixup_start, __ftr_fixup_end,
			   true);
	ftr_apply_sections(cur_cpu_spec->mmu_features, ~0u, __mmu_ftr_fixup_start,
			   __mmu_ftr_fixup_end, true);
	early_failures = 0;
}

} // extern "C"
