/*
 * Exception tables: sorting self-relative entries (each keeps pointing at
 * its own instruction and fix-up although it moved), the search, trimming
 * a module's start-up entries, and the start-up sort of the kernel's table.
 */
#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <norva/extable.h>

#include "printk_capture.h"

namespace
{

/* Addresses far from the table itself, as code addresses are. */
constexpr unsigned long text = 0x10000000;

// Each displacement is relative to the address of its own field, so the entry must already be in
// its final place; a copy elsewhere would resolve to other addresses.
void point(exception_table_entry *e, unsigned long insn, unsigned long fixup)
{
	e->insn = s32(insn - reinterpret_cast<unsigned long>(&e->insn));
	e->fixup = s32(fixup - reinterpret_cast<unsigned long>(&e->fixup));
}

// Gives absolute address pairs, which can be compared across a sort although the stored
// displacements change.
std::vector<std::pair<unsigned long, unsigned long>>
resolved(const std::vector<exception_table_entry> &t)
{
	std::vector<std::pair<unsigned long, unsigned long>> v;
	for (auto &e : t)
		v.push_back({extable_insn(&e), extable_fixup(&e)});
	return v;
}

TEST(Extable, SortKeepsEveryEntrysAddresses)
{
	// The fixed seed makes each run draw the same tables.
	std::mt19937 rng(8);
	for (size_t n : {0u, 1u, 2u, 3u, 10u, 200u}) {
		std::vector<exception_table_entry> t(n);
		std::set<unsigned long> used;
		for (auto &e : t) {
			unsigned long insn;
			// Redraws until the address is new, so no two entries share a sort key.
			do
				insn = text + 4 * (rng() % 100000);
			while (!used.insert(insn).second);
			// The constant distance ties each fix-up to its instruction, so a swap that mixed up
			// two entries would show.
			point(&e, insn, insn + 0x800000);
		}
		// Taken before the sort, which rearranges the table in place.
		auto want = resolved(t);
		std::sort(want.begin(), want.end());
		extable_sort(t.data(), t.data() + n);
		EXPECT_EQ(resolved(t), want) << n;

		/* Sorting a sorted table changes nothing. */
		auto raw = t;
		extable_sort(t.data(), t.data() + n);
		for (size_t i = 0; i < n; i++) {
			// The copy lies at other addresses, so the raw displacements are compared, not what
			// they resolve to.
			EXPECT_EQ(t[i].insn, raw[i].insn);
			EXPECT_EQ(t[i].fixup, raw[i].fixup);
		}
	}
}

TEST(Extable, Search)
{
	std::vector<exception_table_entry> t(5);
	for (size_t i = 0; i < t.size(); i++)
		point(&t[i], text + 0x100 * i, text + 0x9000 + i);
	EXPECT_EQ(extable_search(t.data(), t.size(), text), &t[0]);
	EXPECT_EQ(extable_search(t.data(), t.size(), text + 0x400), &t[4]);
	EXPECT_EQ(extable_search(t.data(), t.size(), text + 0x200), &t[2]);
	// Falls between entries 1 and 2: only an exact address matches, not the nearest entry below.
	EXPECT_EQ(extable_search(t.data(), t.size(), text + 0x180), nullptr);
	EXPECT_EQ(extable_search(t.data(), t.size(), text - 4), nullptr);
	EXPECT_EQ(extable_search(t.data(), 0, text), nullptr);
	EXPECT_EQ(extable_fixup(extable_search(t.data(), t.size(), text + 0x300)), text + 0x9003);
}

TEST(Extable, TrimInitEntriesAtBothEnds)
{
	std::vector<exception_table_entry> t(6);
	const unsigned long init_text = 0x20000000, core = 0x30000000;
	// Two start-up entries lead and one trails the three core ones, so trimming moves the table
	// start by 2 and leaves 6 - 2 - 1 = 3.
	unsigned long insns[6] = {init_text, init_text + 8, core,
				  core + 4,  core + 8,      init_text + 0x40};
	for (size_t i = 0; i < t.size(); i++)
		point(&t[i], insns[i], insns[i] + 1);
	module_extable mod = {
	    .extable = t.data(),
	    .num_exentries = 6,
	    .init_regions = {{.base = init_text, .size = 0x100}, {.base = 0, .size = 0}}};
	extable_trim_init(&mod);
	EXPECT_EQ(mod.extable, &t[2]);
	EXPECT_EQ(mod.num_exentries, 3u);

	// The front loop uses up the whole table here; the count check then keeps the back loop from
	// reading index -1.
	std::vector<exception_table_entry> all_init(2);
	point(&all_init[0], init_text, 0);
	point(&all_init[1], init_text + 4, 0);
	module_extable m2 = {
	    .extable = all_init.data(),
	    .num_exentries = 2,
	    .init_regions = {{.base = init_text, .size = 0x100}, {.base = 0, .size = 0}}};
	extable_trim_init(&m2);
	EXPECT_EQ(m2.num_exentries, 0u);
}

TEST(Extable, StartUpSortOfTheKernelTable)
{
	printk_capture cap;
	std::vector<exception_table_entry> t(3);
	// In the order +8, +0, +4, a binary search for +8 starts at the middle, goes right and never
	// visits entry 0.
	point(&t[0], text + 8, 1);
	point(&t[1], text, 2);
	point(&t[2], text + 4, 3);
	extable_kernel_set(t.data(), t.data() + 3, false);
	extable_sort_main();
	EXPECT_TRUE(cap.text().empty());
	EXPECT_EQ(exception_table_search(text + 8), nullptr) << "unsorted: the search misses";

	extable_kernel_set(t.data(), t.data() + 3, true);
	extable_sort_main();
	ASSERT_EQ(cap.all().size(), 1u);
	EXPECT_EQ(cap.all()[0].text, "Sorting __ex_table...\n");
	EXPECT_EQ(cap.all()[0].level, 5);
	// Sorting moved this entry from first to last; fix-up 2 likewise went with the lowest address
	// to the front.
	EXPECT_EQ(exception_table_search(text + 8), &t[2]);
	EXPECT_EQ(extable_fixup(&t[0]), 2u);
	// The bounds point into the local vector, so they are cleared before it is destroyed.
	extable_kernel_set(nullptr, nullptr, false);
}

} // namespace
