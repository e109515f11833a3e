/*
 * Feature sections: code that depends on the processor model is either kept
 * or replaced at start-up by an alternative (or by no-operations), according
 * to the processor's feature words. Each section leaves a 24-byte entry in
 * "__ftr_fixup" (tested against the processor features) or
 * "__mmu_ftr_fixup" (against the MMU features).
 *
 * In assembly:
 *	FEATURE_SECTION_BEGIN
 *		... code kept when the features match ...
 *	FEATURE_SECTION_END_IF_SET(CPU_FTR_x)	(or _IFCLR, or FEATURE_SECTION_END(mask, value))
 * or, with an alternative,
 *	FEATURE_SECTION_BEGIN ... FEATURE_SECTION_ALTERNATIVE ...
 *FEATURE_ALTERNATIVE_END_IF_SET(CPU_FTR_x) and the same with MMU_FEATURE_SECTION. Sections cannot
 *nest.
 */
#pragma once

#ifndef __ASSEMBLER__

#include <norva/types.h>

/* The addresses are displacements from the entry's own address. */
struct feature_fixup_entry {
	u32 mask;
	u32 value;
	s32 start_off;
	s32 end_off;
	s32 alt_start_off;
	s32 alt_end_off;
};
static_assert(sizeof(feature_fixup_entry) == 24);
static_assert(__builtin_offsetof(feature_fixup_entry, start_off) == 8);
static_assert(__builtin_offsetof(feature_fixup_entry, alt_end_off) == 20);

extern "C" {
/*
 * Applies every entry in [first, last): a section whose bits selected by
 * its own mask and `mask` do not equal its value is replaced by its
 * alternative. Returns the number of sections that could not be patched
 * (each is reported when `report` is set).
 */
unsigned ftr_apply_sections(u32 value, u32 mask, feature_fixup_entry *first,
			    feature_fixup_entry *last, bool report);
/* With feature LWSYNC, every listed sync becomes a lightweight sync. */
void ftr_apply_sync(u32 value, s32 *first, s32 *last);

/*
 * The entry code's pass: both tables of the image at their run addresses
 * (link address + offset), before the kernel runs at its linked addresses.
 * A failure is kept for ftr_report_early_failure.
 */
void ppc_early_apply_fixups(unsigned long offset);
/* Prints the sections the early pass could not patch, once a console exists. */
void ftr_report_early_failure(void);
}

#else /* __ASSEMBLER__ */

/* clang-format off */
/*
 * One section: the default code lies between 97 and 98 (in place), the
 * alternative between 99 and 100 (in .ftr_alt, copied over the default code
 * when the features do not match; empty means no-operations).
 */
#define FEATURE_SECTION_BEGIN     97:
#define MMU_FEATURE_SECTION_BEGIN 97:

#define FEATURE_SECTION_ALTERNATIVE \
98:	.pushsection .ftr_alt, "ax"; \
	.balign 4; \
99:
#define MMU_FEATURE_SECTION_ALTERNATIVE FEATURE_SECTION_ALTERNATIVE

#define FTR_ENTRY(msk, val, sect) \
	.pushsection sect, "a"; \
	.balign 4; \
101:	.long msk; \
	.long val; \
	.long 97b - 101b; \
	.long 98b - 101b; \
	.long 99b - 101b; \
	.long 100b - 101b; \
	.popsection

#define FEATURE_ALTERNATIVE_END(msk, val)     100: .popsection; FTR_ENTRY(msk, val, __ftr_fixup)
#define MMU_FEATURE_ALTERNATIVE_END(msk, val) 100: .popsection; FTR_ENTRY(msk, val, __mmu_ftr_fixup)
#define FEATURE_ALTERNATIVE_END_IF_SET(msk)    FEATURE_ALTERNATIVE_END((msk), (msk))
#define FEATURE_ALTERNATIVE_END_IF_CLEAR(msk)    FEATURE_ALTERNATIVE_END((msk), 0)

#define FEATURE_SECTION_END(msk, val)      FEATURE_SECTION_ALTERNATIVE FEATURE_ALTERNATIVE_END(msk, val)
#define FEATURE_SECTION_END_IF_SET(msk)     FEATURE_SECTION_END((msk), (msk))
#define FEATURE_SECTION_END_IF_CLEAR(msk)     FEATURE_SECTION_END((msk), 0)
#define MMU_FEATURE_SECTION_END(msk, val)  FEATURE_SECTION_ALTERNATIVE MMU_FEATURE_ALTERNATIVE_END(msk, val)
#define MMU_FEATURE_SECTION_END_IF_SET(msk) MMU_FEATURE_SECTION_END((msk), (msk))
#define MMU_FEATURE_SECTION_END_IF_CLEAR(msk) MMU_FEATURE_SECTION_END((msk), 0)
/* clang-format on */

#endif
