/*
 * Check sites: the macros' entries and what their reports print, once-
 * warnings, lookup by trap address in the kernel's and the modules' tables,
 * and fatal checks.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/bug.h>
#include <norva/module_record.h>
#include <norva/panic.h>

#include "printk_capture.h"

namespace
{

// Checks the warning and fatal-check macros against their entries in the check-site table, using
// three sources of entries: real sites compiled into small helper functions, entries built by
// hand, and a module image assembled in memory. A printk_capture object collects what a report
// prints, so each test creates it before the first hit. Reported once-warnings are remembered in
// their table entries and the taint outlives a test, so these effects carry over within the
// process. Module records are linked into a global list and have to be unlinked before the test
// that owns them returns.
constexpr int warn_on_line = __LINE__ + 3;
__attribute__((noinline)) bool warn_on(int x)
{
	// This statement has to stay exactly three lines below warn_on_line, which computes the line
	// number the report is expected to show.
	return WARN_ON(x > 2);
}

__attribute__((noinline)) int warn_once(int x)
{
	// The first true hit marks this site's entry as reported, so only one test can depend on
	// seeing its output.
	return WARN_ON_ONCE(x);
}

__attribute__((noinline)) bool warn_msg(int x)
{
	// x serves as both the condition and the printed value, so zero means no warning.
	return WARN(x, "value %d is odd\n", x);
}

__attribute__((noinline)) bool warn_msg_once(int x)
{
	return WARN_ONCE(x, "once %d\n", x);
}

/* The entries of this file's sites. */
std::vector<bug_entry *> own_entries()
{
	std::vector<bug_entry *> v;
	// The table covers the whole test program, so entries are filtered by source file name;
	// entries without a file are skipped before strstr sees a null.
	for (bug_entry *e = __start___bug_table; e < __stop___bug_table; e++)
		if (bug_file(e) && strstr(bug_file(e), "bug_test.cc"))
			v.push_back(e);
	return v;
}

TEST(Bug, WarnOnReportsFileLineAndContinues)
{
	printk_capture cap;
	EXPECT_FALSE(warn_on(1));
	EXPECT_TRUE(cap.text().empty());
	EXPECT_TRUE(warn_on(3));
	// The checks below need at least the separator, the warning line and the closing trace line.
	ASSERT_GE(cap.all().size(), 3u);
	EXPECT_EQ(cap.all()[0].text, "------------[ cut here ]------------\n");
	EXPECT_EQ(cap.all()[0].level, 6);
	std::string t = cap.text();
	size_t at = t.find("WARNING: ");
	ASSERT_NE(at, std::string::npos) << t;
	// The search starts at the warning itself, so a file name printed earlier cannot satisfy it.
	EXPECT_NE(t.find("bug_test.cc:" + std::to_string(warn_on_line) + " at 0x", at),
		  std::string::npos)
	    << t;
	EXPECT_NE(t.find("Call Trace:"), std::string::npos) << t;
	EXPECT_EQ(cap.all().back().text, "---[ end trace 0000000000000000 ]---\n");
	EXPECT_TRUE(taint_test(TAINT_WARN));
	EXPECT_NE(std::string(taint_describe()).find("W"), std::string::npos);
}

TEST(Bug, OnceWarningPrintsOnFirstHitOnly)
{
	printk_capture cap;
	EXPECT_TRUE(warn_once(1));
	size_t first = cap.text().size();
	EXPECT_GT(first, 0u);
	// The macro yields its condition, not whether it printed: the second hit is still true but
	// adds no text.
	EXPECT_TRUE(warn_once(1));
	EXPECT_EQ(cap.text().size(), first);
}

TEST(Bug, MessagesCarryTheCutHereLine)
{
	printk_capture cap;
	EXPECT_TRUE(warn_msg(3));
	std::string t = cap.text();
	/* One separator: the message's, not a second one from the site. */
	size_t cut = t.find("cut here");
	ASSERT_NE(cut, std::string::npos);
	EXPECT_EQ(t.find("cut here", cut + 1), std::string::npos) << t;
	EXPECT_LT(t.find("value 3 is odd\n"), t.find("WARNING: ")) << t;

	cap.clear();
	EXPECT_TRUE(warn_msg_once(5));
	EXPECT_TRUE(cap.contains("once 5")) << cap.text();
	cap.clear();
	// A different value makes no difference: the site was already reported with 5, so 6 stays
	// silent while the result still follows the condition.
	EXPECT_TRUE(warn_msg_once(6));
	EXPECT_FALSE(warn_msg_once(0));
	EXPECT_TRUE(cap.text().empty()) << cap.text();
}

TEST(Bug, LookupByTrapAddress)
{
	printk_capture cap;
	auto entries = own_entries();
	// The four warning helpers supply one site each, and the fatal check in check() adds another.
	ASSERT_GE(entries.size(), 4u);
	for (bug_entry *e : entries) {
		EXPECT_EQ(bug_find(bug_addr(e)), e);
		EXPECT_NE(e->line, 0);
		/* Warnings taint; the fatal check (BUG_ON) has neither flag nor taint. */
		if (e->flags & BUGFLAG_WARNING)
			EXPECT_EQ(BUG_GET_TAINT(e), unsigned(TAINT_WARN));
		else
			EXPECT_EQ(e->flags, 0);
	}
	/* An address that is no check site is an ordinary program exception. */
	unsigned long not_a_site = reinterpret_cast<unsigned long>(&own_entries);
	EXPECT_EQ(bug_find(not_a_site), nullptr);
	// A lookup miss yields BUG_TRAP_TYPE_NONE before anything is printed, which the empty capture
	// below confirms.
	EXPECT_EQ(bug_report(not_a_site, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(bug_report(0, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_TRUE(cap.text().empty());
	EXPECT_EQ(bug_report_entry(nullptr, 0, nullptr), BUG_TRAP_TYPE_NONE);
}

/* A hand-made entry whose fields point where a test wants. */
struct entry_fixture {
	bug_entry e;
	static inline const char file[] = "drivers/x.c";

	// Both displacements are measured from the address of their own field, so the object must not
	// be copied or moved after construction. For a field at 0x5000 and addr 0x1000 the stored
	// value is -0x4000, and bug_addr() adds it back to get 0x1000. A null f is stored as 0, which
	// bug_file() reads as no file.
	entry_fixture(unsigned long addr, const char *f, u16 line, u16 flags)
	{
		e.bug_addr_disp = s32(addr - reinterpret_cast<unsigned long>(&e.bug_addr_disp));
		e.file_disp = f ? s32(reinterpret_cast<unsigned long>(f) -
				      reinterpret_cast<unsigned long>(&e.file_disp))
				: 0;
		e.line = line;
		e.flags = flags;
	}
};

TEST(Bug, ReportKinds)
{
	printk_capture cap;
	// Each entry below differs in flags or file, so each takes another branch of
	// bug_report_entry(). The trap addresses are arbitrary numbers that are printed but never
	// dereferenced.
	entry_fixture nocut(0x1000, entry_fixture::file, 12, BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE);
	EXPECT_EQ(bug_report_entry(&nocut.e, 0x1000, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_FALSE(cap.contains("cut here"));
	EXPECT_TRUE(cap.contains("WARNING: drivers/x.c:12 at 0x1000")) << cap.text();

	cap.clear();
	entry_fixture nofile(0x2000, nullptr, 0, BUGFLAG_WARNING);
	EXPECT_EQ(bug_report_entry(&nofile.e, 0x2000, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_TRUE(cap.contains("WARNING: at 0x2000, CPU#0: ")) << cap.text();

	cap.clear();
	entry_fixture fatal(0x3000, entry_fixture::file, 99, 0);
	// Without the warning flag the entry is fatal, yet bug_report_entry() only prints and returns
	// the type; stopping is left to its caller, which lets this test continue.
	EXPECT_EQ(bug_report_entry(&fatal.e, 0x3000, nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_TRUE(cap.contains("kernel BUG at drivers/x.c:99!\n")) << cap.text();
	EXPECT_EQ(cap.all().back().level, 2);
	cap.clear();
	entry_fixture fatal_nofile(0x4000, nullptr, 0, BUGFLAG_NO_CUT_HERE);
	EXPECT_EQ(bug_report_entry(&fatal_nofile.e, 0x4000, nullptr), BUG_TRAP_TYPE_BUG);
	// The whole text can be compared because the flag suppresses the separator and a missing file
	// selects the address form.
	EXPECT_EQ(cap.text(), "kernel BUG at 0x4000 [verbose debug info unavailable]\n");

	/* A once-warning's entry remembers the report. */
	cap.clear();
	entry_fixture once(0x5000, entry_fixture::file, 1, BUGFLAG_WARNING | BUGFLAG_ONCE);
	EXPECT_EQ(bug_report_entry(&once.e, 0x5000, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_TRUE(once.e.flags & BUGFLAG_DONE);
	cap.clear();
	// The entry now carries BUGFLAG_DONE, so the call returns early, still classed as a warning.
	EXPECT_EQ(bug_report_entry(&once.e, 0x5000, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_TRUE(cap.text().empty());
}

/* A module image in memory: section headers, their names, and a "__bug_table" section. */
struct module_image {
	mod_elf_hdr hdr = {};
	// Entry 0 stays zeroed, since bug_table_module_add() starts its search at section 1.
	mod_elf_shdr sh[4] = {};
	char names[64] = "\0.text\0__bug_table\0.shstrtab";
	bug_entry table[2] = {};

	// The numbers given as sh_name are offsets into names: 1 is ".text", 7 is "__bug_table" and 19
	// is ".shstrtab". Without a table, section 2 is named ".text" too, so the search by name finds
	// nothing although its address and size are filled in.
	explicit module_image(bool with_table)
	{
		hdr.e_shnum = cpu_to_be16(4);
		hdr.e_shstrndx = cpu_to_be16(3);
		sh[1].sh_name = cpu_to_be32(1);
		sh[2].sh_name = cpu_to_be32(with_table ? 7 : 1);
		// The header field has 32 bits, so the table's address must fit in them for the lookup to
		// reach it.
		sh[2].sh_addr = cpu_to_be32(u32(reinterpret_cast<uintptr_t>(table)));
		sh[2].sh_size = cpu_to_be32(sizeof(table));
		sh[3].sh_name = cpu_to_be32(19);
		// The section names are located relative to the ELF header, so the offset is the distance
		// between the two members.
		sh[3].sh_offset = cpu_to_be32(
		    u32(reinterpret_cast<uintptr_t>(names) - reinterpret_cast<uintptr_t>(&hdr)));
	}
};

TEST(Bug, ModuleTables)
{
	printk_capture cap;
	module_image img(true);
	entry_fixture site(0x7000, entry_fixture::file, 5, BUGFLAG_WARNING);
	/* Entries are self-relative: copy and re-point the displacement. */
	img.table[1] = site.e;
	img.table[1].bug_addr_disp =
	    s32(0x7000 - reinterpret_cast<unsigned long>(&img.table[1].bug_addr_disp));
	// The copied file displacement was relative to the old entry; zero marks the file as absent
	// instead.
	img.table[1].file_disp = 0;

	module_bug_table mod;
	bug_table_module_add(&img.hdr, img.sh, &mod);
	// The count is the section size divided by the entry size, so the zeroed first entry is
	// included.
	EXPECT_EQ(mod.num_bugs, 2u);
	EXPECT_EQ(mod.bug_table, img.table);
	EXPECT_EQ(bug_find(0x7000), &img.table[1]);
	EXPECT_EQ(bug_report(0x7000, nullptr), BUG_TRAP_TYPE_WARN);

	module_image bare(false);
	module_bug_table none;
	bug_table_module_add(&bare.hdr, bare.sh, &none);
	EXPECT_EQ(none.num_bugs, 0u);
	EXPECT_EQ(none.bug_table, nullptr);
	// The newer record is first in the list; its null table with zero entries is an empty range,
	// and the walk goes on to the older one.
	EXPECT_EQ(bug_find(0x7000), &img.table[1]) << "the newer module has no entries";

	// Both records are on the stack, so they must leave the global list before the test ends.
	bug_table_module_cleanup(&none);
	// Only prev is poisoned; next stays usable for a reader still standing on the record.
	EXPECT_EQ(none.bug_list.prev, reinterpret_cast<list_head *>(0x122));
	bug_table_module_cleanup(&mod);
	EXPECT_EQ(bug_find(0x7000), nullptr);
}

__attribute__((noinline)) void check(int x)
{
	BUG_ON(x == 42);
}

TEST(BugDeathTest, FatalCheckReportsAndStops)
{
	// A false condition passes straight through, without a report or a panic.
	check(1);
	EXPECT_DEATH(
	    {
		    printk_capture cap;
		    struct {
			    static void write(int level, const char *text, size_t len)
			    {
				    // The death test matches its pattern against the child's stderr, so the
				    // kernel's console text is forwarded there.
				    fwrite(text, 1, len, stderr);
			    }
		    } echo;
		    printk_early_console_set(echo.write);
		    check(42);
	    },
	    "kernel BUG at .*bug_test.cc:[0-9]+!.*Kernel panic - not syncing: Fatal exception");
}

} // namespace
