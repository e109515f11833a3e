/* The shell's word splitting: blanks, empty lines, a full line, too many words. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user/sh/words.h"

namespace
{

/* The words of line, or {"<too many>"}. */
std::vector<std::string> split(std::string line, int max = SHELL_WORDS_MAX)
{
	std::vector<char *> words(size_t(max) + 1, reinterpret_cast<char *>(1));
	int n = split_words(line.data(), words.data(), max);
	if (n < 0)
		return {"<too many>"};
	EXPECT_EQ(words[size_t(n)], nullptr);
	return std::vector<std::string>(words.begin(), words.begin() + n);
}

TEST(ShellWords, Table)
{
	using words = std::vector<std::string>;
	struct row {
		std::string line;
		words want;
	} rows[] = {
	    {"echo shell-ok", {"echo", "shell-ok"}},
	    {"", {}},
	    {"   \t  ", {}},
	    {"  cd\t /tmp  ", {"cd", "/tmp"}},
	    {"a\t\tb  c", {"a", "b", "c"}},
	    {"exit", {"exit"}},
	};
	for (const row &r : rows)
		EXPECT_EQ(split(r.line), r.want) << '"' << r.line << '"';
}

TEST(ShellWords, LineOf255Characters)
{
	std::string one(255, 'x');
	EXPECT_EQ(split(one), std::vector<std::string>{one});
	/* 32 words of seven letters and blanks: 255 characters, the most words. */
	std::string many;
	for (int k = 0; k < SHELL_WORDS_MAX; k++)
		many += (k ? " " : "") + std::string(7, char('a' + k % 26));
	ASSERT_EQ(many.size(), 255u);
	std::vector<std::string> got = split(many);
	ASSERT_EQ(got.size(), size_t(SHELL_WORDS_MAX));
	EXPECT_EQ(got.back(), std::string(7, char('a' + (SHELL_WORDS_MAX - 1) % 26)));
	EXPECT_EQ(split(many + " z"), std::vector<std::string>{"<too many>"});
	EXPECT_EQ(split("a b c", 2), std::vector<std::string>{"<too many>"});
	EXPECT_EQ(split("a b ", 2), (std::vector<std::string>{"a", "b"}));
}

} // namespace
