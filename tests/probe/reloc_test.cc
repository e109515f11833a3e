/*
 * The wrapper's self-relocation routine on crafted dynamic tables: which
 * words it rewrites, with which values, and when it leaves everything alone.
 * Run in the simulator; prints "N passed, N failed" and powers off.
 */
#include "bootwrap.h"
#include "test_console.h"

extern "C" {
void reloc_apply(const u32 *dynamic, u32 offset);
void reloc_main(void);
}

namespace
{

constexpr u32 DT_NULL = 0, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9, DT_OTHER = 6;
constexpr u32 R_PPC_ADDR32 = 1, R_PPC_RELATIVE = 22;
constexpr u32 OFFSET = 0x100; /* the image runs this far above its link address */

/* Relocation entries with addend (12 bytes), with room for a wider stride. */
u32 rela[4 * 4];
u32 target[4];

/* A link-time address whose run-time address is p. */
u32 link(const void *p)
{
	return (u32)(uptr)p - OFFSET;
}

void entry(int i, u32 stride_words, const u32 *where, u32 type, u32 addend)
{
	u32 *e = rela + i * stride_words;
	e[0] = link(where);
	e[1] = 5 << 8 | type; /* symbol index 5, ignored */
	e[2] = addend;
}

void reset(u32 stride_words)
{
	for (u32 &w : rela)
		w = 0;
	for (u32 &t : target)
		t = 0xdeadbeef;
	entry(0, stride_words, &target[0], R_PPC_RELATIVE, 0x1000);
	entry(1, stride_words, &target[1], R_PPC_ADDR32, 0x2000);
	entry(2, stride_words, &target[2], R_PPC_RELATIVE, 0x3000);
}

bool untouched(void)
{
	for (u32 t : target)
		if (t != 0xdeadbeef)
			return false;
	return true;
}

} // namespace

extern "C" void reloc_main(void)
{
	tc_init();

	/* Relative entries get addend + offset; other types are ignored. */
	reset(3);
	const u32 full[] = {DT_OTHER, 1,          DT_RELA, link(rela), DT_RELASZ,
			    36,       DT_RELAENT, 12,      DT_NULL,    0};
	reloc_apply(full, OFFSET);
	tc_check(target[0] == 0x1100 && target[2] == 0x3100, "relative entries applied");
	tc_check(target[1] == 0xdeadbeef, "other types ignored");

	/* Only as many entries as the size says. */
	reset(3);
	const u32 two[] = {DT_RELA, link(rela), DT_RELASZ, 24, DT_RELAENT, 12, DT_NULL, 0};
	reloc_apply(two, OFFSET);
	tc_check(target[0] == 0x1100 && target[2] == 0xdeadbeef, "nothing past the table's size");

	/* The entry size is the stride. */
	reset(4);
	const u32 wide[] = {DT_RELAENT, 16, DT_RELASZ, 48, DT_RELA, link(rela), DT_NULL, 0};
	reloc_apply(wide, OFFSET);
	tc_check(target[0] == 0x1100 && target[1] == 0xdeadbeef && target[2] == 0x3100,
		 "16-byte entries");

	/* Any of the three entries missing or 0: nothing is relocated. */
	const u32 cases[][8] = {
	    {DT_RELASZ, 36, DT_RELAENT, 12, DT_NULL, 0},
	    {DT_RELA, link(rela), DT_RELAENT, 12, DT_NULL, 0},
	    {DT_RELA, link(rela), DT_RELASZ, 36, DT_NULL, 0},
	    {DT_RELA, 0, DT_RELASZ, 36, DT_RELAENT, 12, DT_NULL, 0},
	    {DT_RELA, link(rela), DT_RELASZ, 0, DT_RELAENT, 12, DT_NULL, 0},
	    {DT_RELA, link(rela), DT_RELASZ, 36, DT_RELAENT, 0, DT_NULL, 0},
	    {DT_RELA, link(rela), DT_RELASZ, 8, DT_RELAENT, 12, DT_NULL, 0},
	};
	bool all_untouched = true;
	for (const auto &c : cases) {
		reset(3);
		reloc_apply(c, OFFSET);
		all_untouched &= untouched();
	}
	tc_check(all_untouched, "incomplete tables relocate nothing");
	tc_finish();
}
