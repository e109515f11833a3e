/*
 * The entry tree of /proc and the pure rules of its files: name checks,
 * ordering, duplicates, removal while files are open, the subtree removal
 * that refuses a permanent entry before unlinking anything, simple writes,
 * the mount options' values, load averages, map_files names and the query
 * record's sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../lib/test_errno.h"
#include <norva/file.h>
#include <norva/poll.h>
#include <norva/proc_fs.h>
#include <norva/libfs.h>
#include <norva/readdir.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

// Exercises the real entry tree and the small parsers of /proc without a mounted file system.
// Tests on the tree create a directory under the root through the fixture, which removes it
// afterwards, and build a stand-alone inode and open file where an operation needs them. The
// parsers are plain calls checked against tables of input and result. Entries live in one tree
// shared by the tests, so a name left behind would disturb later ones.
struct ProcEntries : ::testing::Test {
	static void SetUpTestSuite()
	{
		// The static flag keeps the caches from being created twice when the suite is repeated in
		// one process.
		static bool made;
		if (!made)
			proc_entry_caches_init();
		made = true;
	}
	void TearDown() override
	{
		// The lookup comes first because a test may already have removed its directory. It returns
		// a reference, which is dropped before the removal.
		for (const char *n : made_names)
			if (proc_dir_entry *e = proc_entry_find(nullptr, n, unsigned(strlen(n)))) {
				proc_entry_put(e);
				(void)remove_proc_subtree(n, nullptr);
			}
	}
	// Holds pointers, not copies, so the names must outlive the test body; string literals do.
	std::vector<const char *> made_names;
	proc_dir_entry *dir(const char *name)
	{
		made_names.push_back(name);
		return proc_mkdir(name, nullptr);
	}
};

constexpr proc_entry_ops plain_ops = {.flags = 0};

TEST_F(ProcEntries, NameRules)
{
	proc_dir_entry *d = dir("names");
	ASSERT_NE(d, nullptr);
	std::string n23(23, 'a'), n24(24, 'b'), n255(255, 'c'), n256(256, 'd');
	proc_dir_entry *e23 = proc_create(n23.c_str(), 0, d, &plain_ops);
	proc_dir_entry *e24 = proc_create(n24.c_str(), 0, d, &plain_ops);
	ASSERT_TRUE(e23 && e24);
	// A name of 23 characters is stored inside the entry and one of 24 outside it, so the two
	// lengths take different storage paths.
	EXPECT_EQ(e23->name, e23->inline_name);
	EXPECT_NE(e24->name, e24->inline_name);
	EXPECT_STREQ(e24->name, n24.c_str());
	EXPECT_NE(proc_create(n255.c_str(), 0, d, &plain_ops), nullptr);
	EXPECT_EQ(proc_create(n256.c_str(), 0, d, &plain_ops), nullptr);

	struct {
		const char *name;
		proc_dir_entry *parent;
		// In the root a plain number is refused, as it would collide with a process directory.
		// 0123 is not a process number because of its leading zero, and below another directory
		// 123 is an ordinary name.
		bool accepted;
	} cases[] = {
	    {"123", nullptr, false}, {"0123", nullptr, true}, {"123", d, true},
	    {"", d, false},          {".", d, false},         {"..", d, false},
	};
	for (const auto &c : cases) {
		proc_dir_entry *e = proc_create(c.name, 0, c.parent, &plain_ops);
		EXPECT_EQ(e != nullptr, c.accepted) << c.name;
		// Entries below d go with its subtree; those made in the root must be listed for TearDown.
		if (e && !c.parent)
			made_names.push_back(c.name);
	}
	/* A file's mode is completed; other types are refused. */
	proc_dir_entry *f = proc_create("mode", 0, d, &plain_ops);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->mode, MODE_REG | 0444);
	EXPECT_EQ(proc_create("fifo", MODE_FIFO | 0644, d, &plain_ops), nullptr);
}

TEST_F(ProcEntries, DuplicateKeepsTheFirstAndItsNumber)
{
	proc_dir_entry *d = dir("dups");
	proc_dir_entry *first = proc_create("x", 0, d, &plain_ops);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(proc_create("x", 0, d, &plain_ops), nullptr);
	proc_dir_entry *found = proc_entry_find(d, "x", 1);
	EXPECT_EQ(found, first);
	// The lookup took a reference of its own, separate from the one the tree holds.
	proc_entry_put(found);
	/* The refused attempt gave its number back: the next entry takes the one after. */
	proc_dir_entry *next = proc_create("y", 0, d, &plain_ops);
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next->ino, first->ino + 1);
	EXPECT_GE(first->ino, PROC_DYNAMIC_FIRST);
}

struct listed {
	std::vector<std::string> names;
	// How many names the reader takes before it refuses, standing in for a full buffer.
	unsigned limit = 1000;
};

/* The reader's context first, so the actor finds its list behind it. */
struct listing_context {
	// Must stay the first member: collect receives a pointer to ctx and casts it to the whole
	// structure.
	readdir_context ctx;
	listed out;
};

bool collect(readdir_context *ctx, const char *name, int len, s64, u64, unsigned)
{
	listed *l = &reinterpret_cast<listing_context *>(ctx)->out;
	// Refuses before storing, so the refused name is absent from the list and has to be offered
	// again on the next call.
	if (l->names.size() >= l->limit)
		return false;
	l->names.emplace_back(name, size_t(len));
	return true;
}

/* The inode and open file of an entry, as an entry inode would hold it. */
struct entry_file {
	super_block sb{};
	proc_inode pi{};
	file f{};
	explicit entry_file(proc_dir_entry *e)
	{
		pi.entry = e;
		pi.vfs_inode.sb = &sb;
		pi.vfs_inode.ino = e->ino;
		// Points into this same object, so an entry_file must not be copied or moved once built.
		f.f_inode = &pi.vfs_inode;
		f.mode = FM_READ | FM_SEEK;
	}
};

TEST_F(ProcEntries, ListingShowsShorterNamesFirst)
{
	proc_dir_entry *d = dir("order");
	for (const char *n : {"devices", "stat", "ab", "aa", "z"})
		ASSERT_NE(proc_create(n, 0, d, &plain_ops), nullptr);
	entry_file ef(d);
	listing_context lc{{collect, 0, 1, 0}, {}};
	EXPECT_EQ(proc_tree_list(&ef.f, &lc.ctx), 1);
	// Length decides first and spelling second: z precedes aa although it sorts later by letter,
	// and aa precedes ab.
	std::vector<std::string> want = {".", "..", "z", "aa", "ab", "stat", "devices"};
	EXPECT_EQ(lc.out.names, want);
	/* A reader that stops resumes at the next child. */
	listing_context part{{collect, 0, 1, 0}, {}};
	// The first call takes the two dot entries, z and aa, then is refused at ab and returns 0. The
	// second call continues with ab, so the joined list has no gap or repeat.
	part.out.limit = 4;
	EXPECT_EQ(proc_tree_list(&ef.f, &part.ctx), 0);
	part.out.limit = 1000;
	EXPECT_EQ(proc_tree_list(&ef.f, &part.ctx), 1);
	EXPECT_EQ(part.out.names, want);
}

int releases;
int count_release(inode *, file *)
{
	releases++;
	return 0;
}
ssize_t read_nothing(kiocb *, iov_iter *)
{
	return 0;
}
s64 seek_anywhere(file *, s64 offset, int)
{
	return offset;
}

constexpr proc_entry_ops released_ops = {
    .flags = 0,
    .read_iter = read_nothing,
    .lseek = seek_anywhere,
    .release = count_release,
};

TEST_F(ProcEntries, RemovalWhileOpenReleasesOnceThenAnswersFixedCodes)
{
	proc_dir_entry *d = dir("gone");
	proc_dir_entry *e = proc_create("f", 0, d, &released_ops);
	ASSERT_NE(e, nullptr);
	// Keeps e valid after its removal from the tree; the matching put is at the end of the test.
	proc_entry_get(e); /* the inode's reference */
	entry_file ef(e);
	releases = 0;
	ASSERT_EQ(proc_entry_iter_fops.open(&ef.pi.vfs_inode, &ef.f), 0);
	// Removal itself runs the release callback for the file that is still open, which is why the
	// count is 1 before the file is closed.
	EXPECT_EQ(remove_proc_entry("f", d), 0);
	EXPECT_EQ(releases, 1);
	kiocb req{};
	req.f = &ef.f;
	EXPECT_EQ(proc_entry_iter_fops.read_iterator(&req, nullptr), -EIO);
	EXPECT_EQ(proc_entry_iter_fops.seek(&ef.f, 0, 0), -EINVAL);
	EXPECT_EQ(proc_entry_iter_fops.poll(&ef.f, nullptr), 0x145u);
	EXPECT_EQ(proc_entry_iter_fops.open(&ef.pi.vfs_inode, &ef.f), -ENOENT);
	// Closing after the removal succeeds but must not run the callback again.
	EXPECT_EQ(proc_entry_iter_fops.release(&ef.pi.vfs_inode, &ef.f), 0);
	EXPECT_EQ(releases, 1);
	proc_entry_put(e);
}

TEST_F(ProcEntries, SubtreeWithAPermanentEntryIsRefusedWhole)
{
	proc_dir_entry *d = dir("keep");
	proc_dir_entry *sub = proc_mkdir("sub", d);
	ASSERT_NE(sub, nullptr);
	ASSERT_NE(proc_create("a", 0, sub, &plain_ops), nullptr);
	proc_dir_entry *fixed = proc_create("z", 0, sub, &plain_ops);
	ASSERT_NE(fixed, nullptr);
	proc_entry_make_permanent(fixed);
	// The permanent entry lies two levels down, yet the whole call is refused.
	EXPECT_EQ(remove_proc_subtree("keep", nullptr), -EINVAL);
	/* Nothing was unlinked: every entry is still found where it was. */
	for (auto [parent, name] :
	     {std::pair{(proc_dir_entry *)nullptr, "keep"}, {d, "sub"}, {sub, "a"}, {sub, "z"}}) {
		proc_dir_entry *e = proc_entry_find(parent, name, unsigned(strlen(name)));
		EXPECT_NE(e, nullptr) << name;
		if (e)
			proc_entry_put(e);
	}
	// Without clearing the flag, neither the next removal nor TearDown could take the directory
	// away.
	fixed->flags &= u8(~entry_permanent);
	EXPECT_EQ(remove_proc_subtree("keep", nullptr), 0);
	EXPECT_EQ(proc_entry_find(nullptr, "keep", 4), nullptr);
}

int written;
int take_text(file *, char *, size_t count)
{
	// Records the length it was given; its return of 0 means success, and the caller then reports
	// the full count.
	written = int(count);
	return 0;
}

TEST_F(ProcEntries, SimpleWriteLimits)
{
	proc_dir_entry *d = dir("writes");
	proc_dir_entry *e = proc_create("w", 0644, d, &plain_ops);
	ASSERT_NE(e, nullptr);
	entry_file ef(e);
	static char text[4096] = "42";
	s64 pos = 0;
	// The entry has no write callback yet, so the write is refused before its size matters.
	EXPECT_EQ(proc_entry_simple_write(&ef.f, text, 2, &pos), -EACCES);
	e->write = take_text;
	// A write of a whole 4096 bytes is too long, and an empty one is refused as well.
	EXPECT_EQ(proc_entry_simple_write(&ef.f, text, 4096, &pos), -EINVAL);
	EXPECT_EQ(proc_entry_simple_write(&ef.f, text, 0, &pos), -EINVAL);
	EXPECT_EQ(proc_entry_simple_write(&ef.f, text, 2, &pos), 2);
	EXPECT_EQ(written, 2);
}

TEST(ProcRules, HidepidValues)
{
	// A mode can be given as a number, also in hexadecimal, or as a word. 3 is refused although it
	// lies between valid modes.
	struct {
		const char *text;
		int mode;
	} cases[] = {{"2", 2},          {"invisible", 2}, {"0x4", 4},
		     {"ptraceable", 4}, {"off", 0},       {"noaccess", 1},
		     {"3", -EINVAL},    {"5", -EINVAL},   {"hidden", -EINVAL}};
	for (const auto &c : cases)
		EXPECT_EQ(proc_hidepid_parse(c.text), c.mode) << c.text;
}

TEST(ProcRules, SubsetLists)
{
	const char *bad = nullptr;
	unsigned len = 0;
	// Empty items between commas are skipped and a repeated item does no harm.
	EXPECT_EQ(proc_subset_parse("pid,,pid", &bad, &len), 1);
	EXPECT_EQ(proc_subset_parse("", &bad, &len), 0);
	EXPECT_EQ(proc_subset_parse("pid,sys", &bad, &len), -EINVAL);
	// On failure bad points at the offending item inside the list, which is not terminated there,
	// so len is needed to cut it out.
	EXPECT_EQ(std::string(bad, len), "sys");
}

TEST(ProcRules, LoadAverageRounding)
{
	char text[16];
	// Taking 2048 as 1.0, 2037 is about 0.9946 and 2038 about 0.9951, so the two values lie on
	// either side of the rounding point.
	proc_loadavg_text(text, 2037);
	EXPECT_STREQ(text, "0.99");
	proc_loadavg_text(text, 2038);
	EXPECT_STREQ(text, "1.00");
}

TEST(ProcRules, ProcessNumbers)
{
	// Names must be in canonical decimal. 4294967290 would still fit in 32 bits but is refused, so
	// the upper limit lies below the type's own.
	struct {
		const char *name;
		unsigned value;
	} cases[] = {{"0", 0},
		     {"1", 1},
		     {"0123", PROC_NOT_A_NUMBER},
		     {"12a", PROC_NOT_A_NUMBER},
		     {"", PROC_NOT_A_NUMBER},
		     {"4294967279", 4294967279u},
		     {"4294967290", PROC_NOT_A_NUMBER}};
	for (const auto &c : cases)
		EXPECT_EQ(proc_name_to_number(c.name, unsigned(strlen(c.name))), c.value) << c.name;
}

TEST(ProcRules, MapFilesNamesAreStrict)
{
	unsigned long s = 0, e = 0;
	// All calls share s and e, and a failing parse may already have written s, so the values are
	// checked right after the successful call.
	auto parse = [&](const char *n) {
		return proc_map_files_name_parse(n, unsigned(strlen(n)), &s, &e);
	};
	EXPECT_EQ(parse("10000000-10003000"), 0);
	EXPECT_EQ(s, 0x10000000ul);
	EXPECT_EQ(e, 0x10003000ul);
	// Covers a leading zero on either side, a missing dash, text after the second number, a
	// missing number on either side, and capital digits.
	for (const char *bad : {"010000000-10003000", "10000000-010003000", "10000000", "10-20-30",
				"10-20x", "-20", "10-", "A0-B0"})
		EXPECT_EQ(parse(bad), -ENOENT) << bad;
	EXPECT_EQ(parse("0-1000"), 0);
}

TEST(ProcRules, QueryRecordSizes)
{
	// Static storage starts zeroed, so the bytes of user past the 104-byte record are zero until
	// the test sets one.
	static unsigned char record[104], user[4200];
	EXPECT_EQ(proc_query_record_copy(record, reinterpret_cast<char *>(user), 24), 0);
	EXPECT_EQ(proc_query_record_copy(record, reinterpret_cast<char *>(user), 23), -EINVAL);
	EXPECT_EQ(proc_query_record_copy(record, reinterpret_cast<char *>(user), 4097), -E2BIG);
	/* Bytes past the known record must be zero. */
	user[200] = 1;
	// A size of 300 includes the nonzero byte at 200 and fails; 150 ends before it and passes,
	// though it too is longer than the record.
	EXPECT_EQ(proc_query_record_copy(record, reinterpret_cast<char *>(user), 300), -E2BIG);
	EXPECT_EQ(proc_query_record_copy(record, reinterpret_cast<char *>(user), 150), 0);
}

} // namespace
