/* The option token parser: patterns against options, and the slot helpers. */
#include "test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/parser.h>

namespace
{

// opt_err belongs to the null pattern that ends the table, so it is the token match_token returns
// when no pattern matches.
enum { opt_uid, opt_mode, opt_name, opt_label, opt_hex, opt_pct, opt_many, opt_err };

const match_table tokens[] = {
    {opt_uid, "uid=%u"},       {opt_mode, "mode=%o"},   {opt_name, "name=%s"},
    {opt_label, "lab=%10s,x"}, {opt_hex, "mask=%x/%d"}, {opt_pct, "100%%=%d"},
    {opt_many, "%d:%d:%d:%d"}, {opt_err, nullptr},
};

// The slots are copied into strings because the matcher's slots point into parse's local buffer,
// which is gone on return.
struct parsed {
	int token;
	std::vector<std::string> slots;
};

/* The token, and the first `nslots` slots of a match (a failed pattern may leave others). */
parsed parse(const std::string &option, const match_table *table = tokens, size_t nslots = 0)
{
	std::vector<char> text(option.begin(), option.end());
	text.push_back('\0');
	substring args[MAX_OPT_ARGS] = {};
	parsed r{match_token(text.data(), table, args), {}};
	for (size_t i = 0; i < nslots; i++)
		r.slots.emplace_back(args[i].from, args[i].to);
	return r;
}

TEST(Parser, PatternsAgainstOptions)
{
	struct {
		const char *option;
		int token;
		std::vector<std::string> slots;
	} cases[] = {
	    {"uid=1000", opt_uid, {"1000"}},
	    {"uid=", opt_err, {}},
	    {"uid=12x", opt_err, {"12"}},
	    {"uid=0x1f", opt_uid, {"0x1f"}},
	    {"mode=0755", opt_mode, {"0755"}},
	    {"mode=9", opt_err, {}},
	    {"name=anything, really", opt_name, {"anything, really"}},
	    {"name=", opt_err, {}},
	    {"lab=0123456789,x", opt_label, {"0123456789"}},
	    {"lab=short,x", opt_err, {"short,x"}},
	    {"lab=0123456789abcdefghij", opt_err, {"0123456789"}},
	    {"mask=ff/-3", opt_hex, {"ff", "-3"}},
	    {"100%=7", opt_pct, {"7"}},
	    {"100x=7", opt_err, {}},
	    {"1:2:3:4", opt_err, {"1", "2", "3"}},
	    {"other", opt_err, {}},
	};
	for (const auto &c : cases) {
		// An opt_err row asks for zero slots and compares with an empty list, so the slots written
		// in such a row are not compared; a matching row compares as many as it lists.
		parsed r = parse(c.option, tokens, c.token == opt_err ? 0 : c.slots.size());
		EXPECT_EQ(r.token, c.token) << c.option;
		EXPECT_EQ(r.slots, c.token == opt_err ? std::vector<std::string>{} : c.slots)
		    << c.option;
	}

	/* A lone "%s" needs at least one character. */
	const match_table lone[] = {{1, "%s"}, {0, nullptr}};
	EXPECT_EQ(parse("", lone).token, 0);
	EXPECT_EQ(parse("x", lone).token, 1);
	/* The first match wins, an unknown directive fails its pattern. */
	const match_table order[] = {{1, "a%q"}, {2, "a%s"}, {3, "a%s"}, {0, nullptr}};
	EXPECT_EQ(parse("ab", order).token, 2);
}

TEST(Parser, SlotHelpers)
{
	char mode[] = "0755";
	substring s = {mode, mode + 4};
	int v = 0;
	EXPECT_EQ(match_int(&s, &v), 0);
	// match_int takes the leading 0 as octal: 7*64 + 5*8 + 5 = 493. Base 10 below reads the same
	// four characters as 755.
	EXPECT_EQ(v, 493);
	EXPECT_EQ(match_number(&s, &v, 10), 0);
	EXPECT_EQ(v, 755);

	char junk[] = "zz";
	substring bad = {junk, junk + 2};
	v = 1;
	EXPECT_EQ(match_int(&bad, &v), -EINVAL);
	EXPECT_EQ(v, 1);
	// The limit is on length: 24 characters give -ERANGE, 23 pass. Only the return code is checked
	// for the 23 digits, whose value does not fit an int.
	char longer[] = "123456789012345678901234";
	substring wide = {longer, longer + 24};
	EXPECT_EQ(match_int(&wide, &v), -ERANGE);
	wide.to--;
	EXPECT_EQ(match_number(&wide, &v, 10), 0) << "23 characters fit";

	char ten[] = "abcdefghij";
	substring t = {ten, ten + 10};
	// The fill has no terminator, so the comparison needs the copy to write one: four bytes take
	// "abc" and the NUL, while the return value stays the source length, 10.
	char out[4] = {'x', 'x', 'x', 'x'};
	EXPECT_EQ(match_strlcpy(out, &t, sizeof(out)), 10u);
	EXPECT_STREQ(out, "abc");
	EXPECT_EQ(match_strlcpy(out, &t, 0), 10u);
	EXPECT_STREQ(out, "abc") << "size 0 writes nothing";
}

} // namespace
