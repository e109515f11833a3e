/*
 * The processor table and processor identification. The entry code calls
 * cpu_identify before the kernel runs at its linked addresses, so everything
 * it reaches is addressed through the load offset and nothing else (no
 * printing, no other globals, no jump tables) runs on that path.
 */
#include <asm/cputable.h>
#include <asm/reloc.h>
#include <norva/init.h>
#include <norva/kernel.h>

namespace
{

constexpr u32 COMMON_USER = 0x8c000001; /* 32-bit, FPU, MMU, and the rest of the family's bits */
// Differs from COMMON_USER only in the lowest bit. The catch-all entry uses it too, so an
// unrecognised processor is described without an FPU.
constexpr u32 COMMON_USER_NOFPU = 0x8c000000;
constexpr u32 BSIZE = 32;

// Being constexpr with constant arguments, this lets the whole table be built at compile time, so
// cpu_identify can read it before any start-up code has run.
constexpr cpu_spec entry(u32 mask, u32 value, const char *name, u32 features, u32 user, u32 mmu,
			 u32 pmcs, u32 pmc_type, cpu_setup_t setup, const char *platform)
{
	return cpu_spec{
	    .pvr_mask = mask,
	    .pvr_value = value,
	    .cpu_name = name,
	    .cpu_features = features,
	    .cpu_user_features = user,
	    .cpu_user_features2 = 0,
	    .mmu_features = mmu,
	    .icache_bsize = BSIZE,
	    .dcache_bsize = BSIZE,
	    .reserved9 = 0,
	    .num_pmcs = pmcs,
	    .pmc_type = pmc_type,
	    .cpu_setup = setup,
	    .cpu_restore = nullptr,
	    .platform = platform,
	    .machine_check = nullptr,
	    .reserved16 = 0,
	};
}

} // namespace

extern "C" {

/* Searched in order; the last entry matches every processor. */
/* clang-format off */
__initconst const cpu_spec cpu_specs[] = {
    entry(0xffff0000, 0x00030000, "603", 0x04010108, COMMON_USER, 0, 0, 0, ppc_setup_cpu_603, "ppc603"),
    entry(0xffff0000, 0x00060000, "603e", 0x04010108, COMMON_USER, 0, 0, 0, ppc_setup_cpu_603, "ppc603"),
    entry(0xffff0000, 0x00070000, "603ev", 0x04010108, COMMON_USER, 0, 0, 0, ppc_setup_cpu_603, "ppc603"),
    entry(0x7fff0000, 0x00810000, "82xx", 0x00010100, COMMON_USER_NOFPU, 0, 0, 0, ppc_setup_cpu_603, "ppc603"),
    entry(0x7fff0000, 0x00820000, "G2_LE", 0x00010108, COMMON_USER_NOFPU, 0x00010000, 0, 0, ppc_setup_cpu_603, "ppc603"),
    entry(0xffff0000, 0x00040000, "604", 0x04000000, COMMON_USER, 1, 2, 0, ppc_setup_cpu_604, "ppc604"),
    entry(0xfffff000, 0x00090000, "604e", 0x04000000, COMMON_USER, 1, 4, 0, ppc_setup_cpu_604, "ppc604"),
    entry(0xffff0000, 0x00090000, "604r", 0x04000000, COMMON_USER, 1, 4, 0, ppc_setup_cpu_604, "ppc604"),
    entry(0xffff0000, 0x000a0000, "604ev", 0x04000000, COMMON_USER, 1, 4, 0, ppc_setup_cpu_604, "ppc604"),
    entry(0xffffffff, 0x00084202, "740/750", 0x04012008, COMMON_USER, 1, 4, 0, ppc_setup_cpu_750, "ppc750"),
    entry(0xfffffff0, 0x00080100, "750CX", 0x0401a008, COMMON_USER, 1, 4, 0, ppc_setup_cpu_750cx, "ppc750"),
    entry(0xfffffff0, 0x00082200, "750CX", 0x0401a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_750cx, "ppc750"),
    entry(0xfffffff0, 0x00082210, "750CXe", 0x0401a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_750cx, "ppc750"),
    entry(0xffffffff, 0x00083214, "Gekko", 0x8401a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_gekko, "ppc750"),
    entry(0xffffffff, 0x00083410, "Gekko", 0x8401a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_gekko, "ppc750"),
    entry(0xfffff0e0, 0x00087000, "750CL", 0x8401a008, COMMON_USER, 0x00010001, 4, 1, ppc_setup_cpu_750cl, "ppc750"),
    entry(0xfffff000, 0x00083000, "745/755", 0x0401a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_750, "ppc750"),
    entry(0xffffff00, 0x70000100, "750FX", 0x0461a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_750, "ppc750"),
    entry(0xffffffff, 0x70000200, "750FX", 0x0441a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_750, "ppc750"),
    entry(0xffff0000, 0x70000000, "750FX", 0x0421a008, COMMON_USER, 0x00010001, 4, 1, ppc_setup_cpu_750fx, "ppc750"),
    entry(0xffff0000, 0x70020000, "750GX", 0x0421a008, COMMON_USER, 0x00010001, 4, 1, ppc_setup_cpu_750fx, "ppc750"),
    entry(0xffff0000, 0x00080000, "740/750", 0x0401a008, COMMON_USER, 1, 4, 1, ppc_setup_cpu_750, "ppc750"),
    entry(0xffffffff, 0x000c1101, "7400 (1.1)", 0x04012008, COMMON_USER, 1, 4, 3, ppc_setup_cpu_7400, "ppc7400"),
    entry(0xffff0000, 0x000c0000, "7400", 0x0401a008, COMMON_USER, 1, 4, 3, ppc_setup_cpu_7400, "ppc7400"),
    entry(0xffff0000, 0x800c0000, "7410", 0x0401a008, COMMON_USER, 1, 4, 3, ppc_setup_cpu_7410, "ppc7400"),
    entry(0xffffffff, 0x80000200, "7450", 0x25046000, COMMON_USER, 1, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffffffff, 0x80000201, "7450", 0x251c6008, COMMON_USER, 1, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffff0000, 0x80000000, "7450", 0x25146008, COMMON_USER, 1, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffffff00, 0x80010100, "7455", 0x25046000, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffffffff, 0x80010200, "7455", 0x251c6008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffff0000, 0x80010000, "7455", 0x25146008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffffffff, 0x80020100, "7447/7457", 0x27146008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffffffff, 0x80020101, "7447/7457", 0x27146008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffff0000, 0x80020000, "7447/7457", 0x25146008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffff0000, 0x80030000, "7447A", 0x25106008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0xffff0000, 0x80040000, "7448", 0x24106008, COMMON_USER, 0x00010001, 6, 3, ppc_setup_cpu_745x, "ppc7450"),
    entry(0x00000000, 0x00000000, "(generic PPC)", 0, COMMON_USER_NOFPU, 1, 0, 0, nullptr, "ppc603"),
};
/* clang-format on */
const unsigned cpu_specs_count = ARRAY_SIZE(cpu_specs);
// Adding or removing a row means changing this count and the one in the table's test.
static_assert(ARRAY_SIZE(cpu_specs) == 37);

// The writable copy of the matching row. Later identifications overwrite it in place, so pointers
// to it stay valid while its contents change.
cpu_spec cpu_spec_record;
cpu_spec *cur_cpu_spec;
// Null until the first identification, which sets it for good; later ones leave it alone.
const char *powerpc_base_platform;

// The initialiser has to be spelled out for all 32 elements, 2 x 4 x 4, because elements left out
// would be zeroed instead of starting true.
#define KEY_TRUE4 \
	STATIC_KEY_TRUE_INIT, STATIC_KEY_TRUE_INIT, STATIC_KEY_TRUE_INIT, STATIC_KEY_TRUE_INIT
#define KEY_TRUE16 KEY_TRUE4, KEY_TRUE4, KEY_TRUE4, KEY_TRUE4
// Element i stands for the feature bit 1 << i. Keys start true and are only ever switched off by
// the apply functions.
static_key_true cpu_feature_keys[32] = {KEY_TRUE16, KEY_TRUE16};
static_key_true mmu_feature_keys[32] = {KEY_TRUE16, KEY_TRUE16};
bool cpu_feature_keys_ready;

// Order decides between overlapping rows. For 0x00087102, masking with 0xfffff0e0 gives 0x00087000
// and the 750CL row wins; 0x000871ff gives 0x000870e0, misses it, and falls through to the broad
// 0x00080000 row. The result points into the table as reached through the offset, so it is for
// immediate use and not for storing.
static const cpu_spec *cpu_find(unsigned long offset, u32 pvr)
{
	const cpu_spec *s = ppc_reloc(cpu_specs, offset);
	// The bound is a compile-time constant; reading cpu_specs_count here would be one more global
	// to reach through the offset.
	for (unsigned i = 0; i < ARRAY_SIZE(cpu_specs); i++, s++)
		if ((pvr & s->pvr_mask) == s->pvr_value)
			return s;
	// Not reached while the last row has mask and value 0, since pvr & 0 equals 0 for any pvr.
	return nullptr;
}

// May be called again with another version value to refine the record. With 0x00087102, then
// 0x00040000, then 0x12345678, num_pmcs goes 4, 2, 2: the 604 row brings its own count, the
// generic row has none. The platform name stays "ppc750" throughout.
cpu_spec *cpu_identify(unsigned long offset, u32 pvr)
{
	const cpu_spec *s = cpu_find(offset, pvr);
	if (!s)
		__builtin_trap();

	cpu_spec *t = ppc_reloc(&cpu_spec_record, offset);
	// Read before the copy below overwrites them. On the first call the record is still zero, so
	// nothing is carried over.
	u32 old_pmcs = t->num_pmcs, old_pmc_type = t->pmc_type;
	*t = *s;
	/* A refinement without performance-monitor words keeps the ones known. */
	if (old_pmcs && !s->num_pmcs) {
		// Count and type are restored together, as the type describes the counters being kept.
		t->num_pmcs = old_pmcs;
		t->pmc_type = old_pmc_type;
	}
	*ppc_reloc(&cur_cpu_spec, offset) = &cpu_spec_record;
	const char **platform = ppc_reloc(&powerpc_base_platform, offset);
	if (!*platform)
		*platform = s->platform;
	// This is the linked address, like the one stored in cur_cpu_spec, and not t. A caller still
	// running at the load offset has to relocate it before dereferencing.
	return &cpu_spec_record;
}

// Replaces only the name, leaving features and set-up routine as identified. Does nothing before
// cpu_identify has set cur_cpu_spec.
void cpu_name_identify(u32 pvr)
{
	// Offset 0 means this must run at the linked addresses.
	const cpu_spec *s = cpu_find(0, pvr);
	if (s && cur_cpu_spec)
		cur_cpu_spec->cpu_name = s->cpu_name;
}

// Works one way: clear bits disable their keys, set bits leave them untouched, so a later word
// with more features cannot bring a key back. For 0x8401a008, keys 3, 13, 15, 16, 26 and 31 stay
// true and the other 26 are disabled.
static void feature_keys_apply(u32 features, static_key_true *keys)
{
	// The shifted 1 is unsigned so that bit 31 is well defined.
	for (unsigned i = 0; i < 32; i++)
		if (!(features & (1u << i)))
			static_key_disable_now(&keys[i].key);
}

// Needs cpu_identify to have run, as cur_cpu_spec is dereferenced unchecked, and should follow the
// last refinement of the features.
void cpu_feature_keys_apply(void)
{
	feature_keys_apply(cur_cpu_spec->cpu_features, cpu_feature_keys);
}

void mmu_feature_keys_apply(void)
{
	feature_keys_apply(cur_cpu_spec->mmu_features, mmu_feature_keys);
}

} // extern "C"
