/*
 * Command-line helpers: argument vectors, name=value words with quotes,
 * integer options, memory sizes and option lists.
 */
#include "test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/cmdline.h>
#include <norva/gfp.h>

namespace
{

// Runs the command-line helpers over small tables of inputs and expected results, checking both
// the parsed value and the place where parsing stopped. The argument-vector test also compares the
// allocator's usage before and after, so that a leak on success or failure shows up. words()
// copies a null-terminated vector into strings for comparison.
std::vector<std::string> words(char **argv)
{
	std::vector<std::string> w;
	for (; *argv; argv++)
		w.push_back(*argv);
	return w;
}

TEST(Cmdline, ArgvFromString)
{
	size_t before = host_kmalloc_in_use();
	int argc = -1;
	char **argv = argv_from_string(GFP_KERNEL, "  one \t two   ", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2);
	EXPECT_EQ(words(argv), (std::vector<std::string>{"one", "two"}));
	argv_vector_free(argv);

	// An empty string still yields an allocated vector holding only the final null, so it has to
	// be freed like any other.
	argv = argv_from_string(GFP_KERNEL, "", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 0);
	EXPECT_EQ(argv[0], nullptr);
	argv_vector_free(argv);
	EXPECT_EQ(host_kmalloc_in_use(), before);

	/* Either allocation failing gives null and leaks nothing. */
	for (size_t skip = 0; skip < 2; skip++) {
		// The two rounds hit the string copy and then the pointer array; in the second, the copy
		// already made has to be freed.
		host_slab_fail_after(skip, 1);
		EXPECT_EQ(argv_from_string(GFP_KERNEL, "a b", nullptr), nullptr);
		host_slab_fail_after(0, 0);
		EXPECT_EQ(host_kmalloc_in_use(), before);
	}
}

TEST(Cmdline, NextArg)
{
	struct {
		const char *line;
		const char *param, *val, *rest;
	} cases[] = {
	    {"root=/dev/sda1 quiet", "root", "/dev/sda1", "quiet"},
	    {"quiet  ro", "quiet", nullptr, "ro"},
	    {"\"a b c\" next", "a b c", nullptr, "next"},
	    {"name=\"x y\" z", "name", "x y", "z"},
	    {"=x rest", "=x", nullptr, "rest"},
	    {"a==b", "a", "=b", ""},
	    {"last", "last", nullptr, ""},
	};
	for (auto &c : cases) {
		// next_arg() writes terminators into its input, so each case gets a writable copy
		// including the NUL.
		std::vector<char> buf(c.line, c.line + strlen(c.line) + 1);
		char *param, *val;
		char *rest = next_arg(buf.data(), &param, &val);
		EXPECT_STREQ(param, c.param) << c.line;
		// A word without "=" must give a null value, which is distinct from an empty string.
		if (c.val)
			EXPECT_STREQ(val, c.val) << c.line;
		else
			EXPECT_EQ(val, nullptr) << c.line;
		EXPECT_STREQ(rest, c.rest) << c.line;
	}
}

TEST(Cmdline, OptionIntGet)
{
	struct {
		const char *text;
		int ret, value;
		const char *rest;
	} cases[] = {
	    {"5,7", 2, 5, "7"}, {"1-3", 3, 1, "-3"}, {"42", 1, 42, ""}, {"0x10 x", 1, 16, " x"},
	    {"-4,", 2, -4, ""}, {"x", 0, 0, "x"},    {"-", 0, 0, "-"},  {"", 0, 0, ""},
	};
	for (auto &c : cases) {
		char buf[16];
		strcpy(buf, c.text);
		char *cur = buf;
		int v = 12345;
		EXPECT_EQ(option_int_get(&cur, &v), c.ret) << c.text;
		// The value is compared only after a successful parse, because a failed one may store 0 or
		// leave the 12345 in place.
		if (c.ret)
			EXPECT_EQ(v, c.value) << c.text;
		EXPECT_STREQ(cur, c.rest) << c.text;
	}
	char *null_cursor = nullptr;
	// The null cursor is rejected before anything is parsed or stored.
	EXPECT_EQ(option_int_get(&null_cursor, nullptr), 0);
}

TEST(Cmdline, Memparse)
{
	struct {
		const char *text;
		unsigned long long value;
		// The number of characters consumed, suffix included: "2Tx" stops at 2, and "M" at 0
		// because a suffix needs digits before it.
		size_t end;
	} cases[] = {
	    {"16M", 16ull << 20, 3}, {"1k", 1024, 2},         {"M", 0, 0},
	    {"16E", ~0ull, 3},       {"15E", 15ull << 60, 3}, {"0x10G", 16ull << 30, 5},
	    {"4096", 4096, 4},       {"2Tx", 2ull << 40, 2},  {"1p", 1ull << 50, 2},
	};
	for (auto &c : cases) {
		char *end;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
	}
	EXPECT_EQ(memparse("3g", nullptr), 3ull << 30);
}

TEST(Cmdline, OptionInList)
{
	EXPECT_TRUE(option_in_list("a,bb,ccc", "bb"));
	EXPECT_TRUE(option_in_list("a,bb,ccc", "ccc"));
	EXPECT_TRUE(option_in_list("a", "a"));
	// A prefix of an element is no match; the name must be followed by a comma or the end of the
	// list.
	EXPECT_FALSE(option_in_list("a,bb,ccc", "b"));
	EXPECT_FALSE(option_in_list("abc", "ab"));
	EXPECT_FALSE(option_in_list("no_hz", "no-hz")); /* "-" and "_" are not folded */
	EXPECT_FALSE(option_in_list("", "x"));
}

} // namespace
