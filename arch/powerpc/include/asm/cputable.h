/*
 * The processor table: one entry per known processor model, the kernel's
 * copy of the entry that matched the processor version register, and the
 * feature words (processor and MMU) whose bits select patched code through
 * feature sections and static keys.
 */
#pragma once

#ifndef __ASSEMBLER__
#include <norva/jump_label.h>
#include <norva/types.h>
#endif

/* Processor feature bits that the kernel's code tests. */
#define CPU_FTR_DATA_STREAMS     0x00000002 /* data-stream touch instructions */
#define CPU_FTR_CAN_NAP          0x00000008
#define CPU_FTR_NO_FPU_INIT      0x00000040 /* the set-up leaves the FP registers alone */
#define CPU_FTR_LWSYNC           0x00000080
#define CPU_FTR_COHERENT_ICACHE  0x00000100
#define CPU_FTR_L2CR             0x00002000
#define CPU_FTR_SPEC7450         0x00004000 /* 745x-style L2 flush and prefetch control */
#define CPU_FTR_CAN_DOZE         0x00010000
#define CPU_FTR_L3CR             0x00040000
#define CPU_FTR_L3_NO_NAP        0x00080000
#define CPU_FTR_NAP_SAVE_MSSCR0  0x00100000
#define CPU_FTR_NAP_SAVE_HID1    0x00200000
#define CPU_FTR_NO_DPM           0x00400000
#define CPU_FTR_NEED_COHERENT    0x01000000
#define CPU_FTR_HID0_BTIC_TOGGLE 0x02000000
#define CPU_FTR_NO_LE_FIXUP      0x04000000 /* little-endian misaligned accesses not fixed up */

/* What any entry of the table may set, and what every entry sets. */
#define CPU_FTRS_POSSIBLE 0xa77de148u
#define CPU_FTRS_ALWAYS   0x00000000u

/* MMU feature bits. */
#define MMU_FTR_HPTE_TABLE       0x00000001
#define MMU_FTR_KUAP             0x00000200
#define MMU_FTR_USE_HIGH_BATS    0x00010000
#define MMU_FTR_NEED_DTLB_SW_LRU 0x00200000
#define MMU_FTRS_POSSIBLE        0x00010001u
#define MMU_FTRS_ALWAYS          0x00000000u

/* Offsets for the assembly that reaches the record with translation off. */
#define CPU_SPEC_FEATURES 12
#define CPU_SPEC_SETUP    48

#ifndef __ASSEMBLER__

/* Kinds of performance monitor (word 11). */
#define PPC_PMC_DEFAULT 0
#define PPC_PMC_IBM     1
#define PPC_PMC_G4      3

struct cpu_spec;
struct seq_iterator_ops;
struct saved_regs;
typedef void (*cpu_setup_t)(unsigned long offset, cpu_spec *cpu);
typedef void (*cpu_restore_t)(void);
typedef int (*cpu_machine_check_t)(saved_regs *regs);

/* One table entry: 17 words. */
struct cpu_spec {
	u32 pvr_mask;
	u32 pvr_value;
	const char *cpu_name;
	u32 cpu_features;
	u32 cpu_user_features;
	u32 cpu_user_features2;
	u32 mmu_features;
	u32 icache_bsize;
	u32 dcache_bsize;
	u32 reserved9;
	u32 num_pmcs;
	u32 pmc_type;
	cpu_setup_t cpu_setup;
	cpu_restore_t cpu_restore;
	const char *platform;
	cpu_machine_check_t machine_check;
	u32 reserved16;
};
static_assert(sizeof(cpu_spec) == 17 * 4);
static_assert(__builtin_offsetof(cpu_spec, cpu_features) == 12);
static_assert(__builtin_offsetof(cpu_spec, mmu_features) == 24);
static_assert(__builtin_offsetof(cpu_spec, num_pmcs) == 40);
static_assert(__builtin_offsetof(cpu_spec, cpu_setup) == 48);
static_assert(__builtin_offsetof(cpu_spec, platform) == 56);
static_assert(__builtin_offsetof(cpu_spec, cpu_features) == CPU_SPEC_FEATURES);
static_assert(__builtin_offsetof(cpu_spec, cpu_setup) == CPU_SPEC_SETUP);

extern "C" {
/* The kernel's copy of the matching entry (the copy is what everyone reads). */
extern cpu_spec *cur_cpu_spec;
extern cpu_spec cpu_spec_record;
/* The platform name given to user programs: the first identified entry's. */
extern const char *powerpc_base_platform;
/* The revision shown in /proc/cpuinfo from a processor version register value. */
void ppc_pvr_revision(u32 pvr, unsigned short *major, unsigned short *minor);
/* The sequence of /proc/cpuinfo: one record per online processor, then the machine's lines. */
extern const struct seq_iterator_ops ppc_cpuinfo_ops;

/* One static key per feature bit; a key is on while its bit is set. */
extern static_key_true cpu_feature_keys[32];
extern static_key_true mmu_feature_keys[32];
/* Set once the feature keys reflect the feature words. */
extern bool cpu_feature_keys_ready;

/*
 * Identifies the processor. Runs first from the entry code before the
 * kernel is at its linked addresses: every address it forms is adjusted by
 * `offset` (run address minus link address).
 */
cpu_spec *cpu_identify(unsigned long offset, u32 pvr);
void cpu_name_identify(u32 pvr);
void cpu_feature_keys_apply(void);
void mmu_feature_keys_apply(void);

/* The table, for the tests: 37 entries, the catch-all last. */
extern const cpu_spec cpu_specs[];
extern const unsigned cpu_specs_count;

/* The processor set-up routines (assembly; run with translation off). */
void ppc_setup_cpu_603(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_604(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_750(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_750cx(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_gekko(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_750cl(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_750fx(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_7400(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_7410(unsigned long offset, cpu_spec *cpu);
void ppc_setup_cpu_745x(unsigned long offset, cpu_spec *cpu);
}

/*
 * Feature tests. A feature outside the possible mask is never there and one
 * in the always mask always is; the others are patched branches once the
 * keys are ready (before that, the feature word is read).
 */
static __always_inline bool feature_test(u32 feature, u32 always, u32 possible,
					 static_key_true *keys, u32 cpu_spec::*word)
{
	if (always & feature)
		return true;
	if (!(possible & feature))
		return false;
	if (!cpu_feature_keys_ready)
		return cur_cpu_spec && (cur_cpu_spec->*word & feature);
	return static_branch_likely(&keys[__builtin_ctz(feature)]);
}

static __always_inline bool cpu_has_feature(u32 feature)
{
	return feature_test(feature, CPU_FTRS_ALWAYS, CPU_FTRS_POSSIBLE, cpu_feature_keys,
			    &cpu_spec::cpu_features);
}

static __always_inline bool mmu_has_feature(u32 feature)
{
	return feature_test(feature, MMU_FTRS_ALWAYS, MMU_FTRS_POSSIBLE, mmu_feature_keys,
			    &cpu_spec::mmu_features);
}

#endif /* __ASSEMBLER__ */
