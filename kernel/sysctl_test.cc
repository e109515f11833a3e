/* Sysctl value handlers: parsing, bounds, vectors, positions, strings and bitmaps. */
#include <norva/bitmap.h>
#include <norva/errno.h>
#include <norva/jump_label.h>
#include <norva/sysctl.h>

#include <asm/host_capability.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Calls sysctl handlers directly through table entries built on local variables, and compares the
// returned code, the length and the position with what ended up in the variable. write_to and
// read_from wrap the same handler call, with the write argument 1 or 0. The position carries over
// between reads, so a test sets it back to 0 before it reads a value again. Two globals change on
// the way: sysctl_writes_strict is put back to 1 and host_capabilities is left with all bits set,
// since writes elsewhere depend on them.
struct io {
	int ret;
	size_t len;
	s64 pos;
};

// The handler wants a writable buffer and updates len and pos in place, so the text is copied
// first and the three results are returned together.
io write_to(const sysctl_table_entry &e, const std::string &text, s64 pos = 0)
{
	std::string b = text;
	size_t len = b.size();
	int ret = e.proc_handler(&e, 1, b.data(), &len, &pos);
	return {ret, len, pos};
}

// The handler lowers len to the bytes it produced, and the result is cut to that. At the end of
// the data this gives an empty string.
std::string read_from(const sysctl_table_entry &e, s64 *pos)
{
	char buf[256] = {};
	size_t len = sizeof(buf);
	EXPECT_EQ(e.proc_handler(&e, 0, buf, &len, pos), 0);
	return std::string(buf, len);
}

TEST(Sysctl, IntVectorStoresWhatFitsAndReportsConsumed)
{
	int v[2] = {0, 0};
	sysctl_table_entry e{"v", v, sizeof(v), 0644, proc_dointvec, nullptr, nullptr, nullptr};
	io r = write_to(e, "1 2 3");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(v[0], 1);
	EXPECT_EQ(v[1], 2);
	// Two ints use up "1 2 ", four bytes with the separator after the 2. The "3" is left
	// unconsumed and is no error.
	EXPECT_EQ(r.len, 4u);
}

TEST(Sysctl, NumberParsing)
{
	// The prefix picks the base: 0x10 is 16 and 010 is octal 8. 2147483648 is one above the
	// largest int, while -2147483648 still fits exactly.
	struct {
		const char *text;
		int ret;
		int value;
	} cases[] = {
	    {"12a", -EINVAL, 7},
	    {"0x10", 0, 16},
	    {"010", 0, 8},
	    {"-5", 0, -5},
	    {"4294967296", -EINVAL, 7},
	    {"  42\n", 0, 42},
	    {"x", -EINVAL, 7},
	    {"2147483648", -EINVAL, 7},
	    {"-2147483648", 0, int(0x80000000u)},
	};
	for (auto &c : cases) {
		// A fresh 7 for each row shows that a refused text leaves the variable untouched.
		int v = 7;
		sysctl_table_entry e{"v",           &v,      sizeof(v), 0644,
				     proc_dointvec, nullptr, nullptr,   nullptr};
		EXPECT_EQ(write_to(e, c.text).ret, c.ret) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
	}
}

TEST(Sysctl, UnsignedAndBoundedEntriesRefuseNegativesAndOutOfRange)
{
	unsigned u = 3;
	sysctl_table_entry eu{"u", &u, sizeof(u), 0644, proc_douintvec, nullptr, nullptr, nullptr};
	EXPECT_EQ(write_to(eu, "-5").ret, -EINVAL);
	EXPECT_EQ(u, 3u);
	// The text "1" is valid in itself; the entry is refused because its size covers two elements.
	unsigned two[2];
	sysctl_table_entry e2{"u2",           two,     sizeof(two), 0644,
			      proc_douintvec, nullptr, nullptr,     nullptr};
	EXPECT_EQ(write_to(e2, "1").ret, -EINVAL) << "one element only";

	// Both bounds are inclusive: 10 is stored, 11 and -5 are refused.
	int v = 3, zero = 0, ten = 10;
	sysctl_table_entry em{"m", &v, sizeof(v), 0644, proc_dointvec_minmax, nullptr, &zero, &ten};
	EXPECT_EQ(write_to(em, "-5").ret, -EINVAL);
	EXPECT_EQ(write_to(em, "11").ret, -EINVAL);
	EXPECT_EQ(write_to(em, "10").ret, 0);
	EXPECT_EQ(v, 10);

	unsigned long ul[2] = {}, lo = 5;
	sysctl_table_entry el{"l",     ul,  sizeof(ul), 0644, proc_doulongvec_minmax,
			      nullptr, &lo, nullptr};
	// A tab separates values as well as a space does. With no upper bound set, only values below 5
	// are refused.
	EXPECT_EQ(write_to(el, "6\t4294967295").ret, 0);
	EXPECT_EQ(ul[1], 4294967295ul);
	EXPECT_EQ(write_to(el, "4").ret, -EINVAL);

	/* One byte, its bounds unsigned ints (what registration checks). */
	u8 b = 1;
	// 101 would fit in a byte, so the refusal comes from the bound and not from the type.
	unsigned hi = 100;
	sysctl_table_entry eb{"b", &b, 1, 0644, proc_dou8vec_minmax, nullptr, nullptr, &hi};
	EXPECT_EQ(write_to(eb, "101").ret, -EINVAL);
	EXPECT_EQ(b, 1);
	EXPECT_EQ(write_to(eb, "100").ret, 0);
	EXPECT_EQ(b, 100);

	// Any nonzero number such as 7 becomes true. The entry's size has to be that of a bool, so a
	// size of 4 fails even for a valid "0".
	bool flag = false;
	sysctl_table_entry ebool{"f", &flag, 1, 0644, proc_dobool, nullptr, nullptr, nullptr};
	EXPECT_EQ(write_to(ebool, "7").ret, 0);
	EXPECT_TRUE(flag);
	sysctl_table_entry ebad{"f", &flag, 4, 0644, proc_dobool, nullptr, nullptr, nullptr};
	EXPECT_EQ(write_to(ebad, "0").ret, -EINVAL);
}

TEST(Sysctl, ReadIsTabSeparatedOnceAndStrictSecondWriteChangesNothing)
{
	int v[2] = {1, -2};
	sysctl_table_entry e{"v", v, sizeof(v), 0644, proc_dointvec, nullptr, nullptr, nullptr};
	s64 pos = 0;
	EXPECT_EQ(read_from(e, &pos), "1\t-2\n");
	// "1", tab, "-2" and newline make 5 bytes; a read from there finds the end.
	EXPECT_EQ(pos, 5);
	EXPECT_EQ(read_from(e, &pos), "");

	ASSERT_EQ(sysctl_writes_strict, 1);
	// The ignored write still counts as consumed, 4 + 3 = 7, so a writer that loops until
	// everything is taken comes to an end.
	io r = write_to(e, "9 9", 4);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.pos, 7);
	EXPECT_EQ(v[0], 1) << "a numeric write past position 0 is ignored";
	// With -1 the position is disregarded and the same write is stored.
	sysctl_writes_strict = -1;
	EXPECT_EQ(write_to(e, "9 9", 4).ret, 0);
	EXPECT_EQ(v[0], 9);
	// Other tests rely on strict mode, so the global goes back before this one ends.
	sysctl_writes_strict = 1;
}

TEST(Sysctl, StringIsCutToItsMaximum)
{
	char s[8] = "abc";
	sysctl_table_entry e{"s", s, sizeof(s), 0644, proc_dostring, nullptr, nullptr, nullptr};
	// Eight bytes hold seven characters and the terminator, so "kl" is cut off.
	EXPECT_EQ(write_to(e, "defghijkl").ret, 0);
	EXPECT_STREQ(s, "defghij");
	s64 pos = 0;
	EXPECT_EQ(read_from(e, &pos), "defghij\n");
	/* Strict: a write may continue inside the string, not past it. */
	EXPECT_EQ(write_to(e, "XY", 3).ret, 0);
	// The string ends after the last character written: X and Y replace "gh", and "ij" is gone.
	EXPECT_STREQ(s, "defXY");
	// "defXY" ends at 5, so position 6 would leave a gap; the write is ignored but reports
	// success.
	EXPECT_EQ(write_to(e, "Z", 6).ret, 0);
	EXPECT_STREQ(s, "defXY");
}

TEST(Sysctl, LargeBitmapRanges)
{
	unsigned long bits[2] = {};
	// The entry points at the map pointer, not at the words, and its size field counts bits: 64
	// allows 0 to 63.
	unsigned long *map = bits;
	sysctl_table_entry e{"bm",    &map,    64,     0644, sysctl_large_bitmap_handler,
			     nullptr, nullptr, nullptr};
	EXPECT_EQ(write_to(e, "1-3,7").ret, 0);
	s64 pos = 0;
	EXPECT_EQ(read_from(e, &pos), "1-3,7\n");
	EXPECT_EQ(write_to(e, "9", 5).ret, 0) << "a later position adds";
	pos = 0;
	EXPECT_EQ(read_from(e, &pos), "1-3,7,9\n");
	EXPECT_EQ(write_to(e, "64").ret, -EINVAL);
	EXPECT_EQ(write_to(e, "5-2").ret, -EINVAL);
	// A write at position 0 replaces the whole map, so the earlier bits are gone.
	EXPECT_EQ(write_to(e, "4").ret, 0);
	pos = 0;
	EXPECT_EQ(read_from(e, &pos), "4\n");
}

/* A list longer than one pass of 4095 bytes, cut between two items or inside 1040. */
TEST(Sysctl, LargeBitmapWrittenInPasses)
{
	unsigned long bits[BITS_TO_LONGS(1200)] = {};
	unsigned long *map = bits;
	sysctl_table_entry e{"bm",    &map,    1200,   0644, sysctl_large_bitmap_handler,
			     nullptr, nullptr, nullptr};
	std::string rest;
	for (int i = 1; i < 1200; i++)
		rest += "," + std::to_string(i);
	// "0" up to ",1040" is 4094 bytes, so the first 4095 end just after the next comma. "0-0" is
	// two bytes longer and moves the cut to after ",104".
	for (const char *first : {"0", "0-0"}) {
		memset(bits, 0, sizeof(bits));
		std::string text = first + rest;
		ASSERT_GT(text.size(), 4095u);
		io r = write_to(e, text);
		EXPECT_EQ(r.ret, 0) << first;
		EXPECT_EQ(r.pos, s64(text.size())) << first;
		s64 pos = 0;
		EXPECT_EQ(read_from(e, &pos), "0-1199\n") << first;
	}
	// This list leaves out 0 and ends in an item out of range. Had the first pass been stored, the
	// map would read "1-1199".
	EXPECT_EQ(write_to(e, rest.substr(1) + ",1200").ret, -EINVAL)
	    << "a bad item in a later pass";
	s64 pos = 0;
	EXPECT_EQ(read_from(e, &pos), "0-1199\n") << "a failed write changes nothing";
}

TEST(Sysctl, BaseTable)
{
	EXPECT_STREQ(sysctl_subsys_table[0].procname, "sysctl_writes_strict");
	s64 pos = 0;
	EXPECT_EQ(read_from(sysctl_subsys_table[2], &pos), "40\n");
	EXPECT_EQ(write_to(sysctl_subsys_table[0], "2").ret, -EINVAL);
}

/* A unit converter: the variable holds tenths of what is shown. */
int tenths_uint(unsigned long *lval, unsigned *val, int write, const sysctl_table_entry *)
{
	// Shown 7 is stored as 70. Reading divides and rounds down, so 75 would also show as 7.
	if (write)
		*val = unsigned(*lval * 10);
	else
		*lval = *val / 10;
	return 0;
}

int tenths_ulong(unsigned long *lval, unsigned long *val, int write, const sysctl_table_entry *)
{
	if (write)
		*val = *lval * 10;
	else
		*lval = *val / 10;
	return 0;
}

// A table entry has no place for a converter, so this wrapper supplies it.
int uint_tenths_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return sysctl_uint_handler_conv(e, write, buf, lenp, ppos, tenths_uint);
}

int ulong_tenths_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return sysctl_ulong_handler_conv(e, write, buf, lenp, ppos, tenths_ulong);
}

TEST(Sysctl, UnsignedHandlersThroughAConverter)
{
	unsigned u = 0;
	sysctl_table_entry ue{"u",     &u,      sizeof(u), 0644, uint_tenths_handler,
			      nullptr, nullptr, nullptr};
	EXPECT_EQ(write_to(ue, "7").ret, 0);
	EXPECT_EQ(u, 70u);
	s64 pos = 0;
	EXPECT_EQ(read_from(ue, &pos), "7\n");
	EXPECT_EQ(write_to(ue, "-1").ret, -EINVAL) << "no negative unsigned values";
	EXPECT_EQ(write_to(ue, "4294967296").ret, -EINVAL);

	unsigned long l[2] = {};
	sysctl_table_entry le{"l",     l,       sizeof(l), 0644, ulong_tenths_handler,
			      nullptr, nullptr, nullptr};
	EXPECT_EQ(write_to(le, "3 4").ret, 0);
	// The converter is applied to each element on its own.
	EXPECT_EQ(l[0], 30u);
	EXPECT_EQ(l[1], 40u);
	pos = 0;
	EXPECT_EQ(read_from(le, &pos), "3\t4\n");
}

TEST(Sysctl, StaticKeySwitch)
{
	// The entry points at the key itself, though its size is that of an int; what is read is 0 or
	// 1.
	static_key key = {};
	sysctl_table_entry e{"k",     &key,    sizeof(int), 0644, sysctl_static_key_handler,
			     nullptr, nullptr, nullptr};
	s64 pos = 0;
	EXPECT_EQ(read_from(e, &pos), "0\n");
	EXPECT_EQ(write_to(e, "1").ret, 0);
	EXPECT_GT(static_key_count_get(&key), 0);
	pos = 0;
	EXPECT_EQ(read_from(e, &pos), "1\n");
	EXPECT_EQ(write_to(e, "2").ret, -EINVAL) << "0 or 1 only";
	// "0" is a valid value, so this failure can only come from the capability check. The key stays
	// on until the write below succeeds.
	host_capabilities = 0;
	EXPECT_EQ(write_to(e, "0").ret, -EPERM) << "writing needs capability 21";
	host_capabilities = ~0ull;
	EXPECT_EQ(write_to(e, "0").ret, 0);
	EXPECT_EQ(static_key_count_get(&key), 0);
}

} // namespace
