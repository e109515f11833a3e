/*
 * Printing the command line: lines of at most 1000 bytes, cut at the last
 * blank within the first 998, blanks around the cut dropped, a line without
 * a blank printed whole, nothing for an empty line.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/init.h>

#include "../lib/printk_capture.h"

namespace
{

/*
 * The messages printed, each without its newline. The early log formats a
 * message into 1024 bytes with its level prefix, so a message of more than
 * 1021 characters loses its end there; the tests look at what the cut
 * leaves below that.
 */
std::vector<std::string> printed(const std::string &cmdline)
{
	printk_capture cap;
	print_kernel_cmdline(cmdline.c_str());
	std::vector<std::string> lines;
	for (const auto &m : cap.all()) {
		EXPECT_EQ(m.level, 5) << "notice";
		std::string t = m.text;
		if (!t.empty() && t.back() == '\n')
			t.pop_back();
		lines.push_back(t);
	}
	return lines;
}

const std::string prefix = "Kernel command line: ";

TEST(PrintKernelCmdline, ShortAndEmpty)
{
	EXPECT_EQ(printed("oops=panic panic=0"),
		  (std::vector<std::string>{prefix + "oops=panic panic=0"}));
	EXPECT_TRUE(printed("").empty());
}

TEST(PrintKernelCmdline, ExactlyOneThousandBytesIsOneLine)
{
	std::string line(999, 'a');
	line[500] = ' ';
	line += 'b';
	ASSERT_EQ(line.size(), 1000u);
	auto lines = printed(line);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], prefix + line);
}

TEST(PrintKernelCmdline, LongerLinesAreCutAtABlank)
{
	std::string line(1001, 'a');
	line[500] = ' ';
	auto lines = printed(line);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], prefix + std::string(500, 'a') + " \\");
	EXPECT_EQ(lines[1], prefix + std::string(500, 'a'));

	/* The last blank at most 998 in is taken; the blanks around it go. */
	std::string two(990, 'x');
	two += "   ";
	two += std::string(10, 'y');
	two += ' ';
	two += std::string(200, 'z');
	lines = printed(two);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], prefix + std::string(990, 'x') + " \\");
	EXPECT_EQ(lines[1], prefix + std::string(10, 'y') + " " + std::string(200, 'z'));
}

TEST(PrintKernelCmdline, FirstBlankAfterTheLimitOrNone)
{
	std::string late(1200, 'q');
	late[1010] = ' ';
	auto lines = printed(late);
	ASSERT_EQ(lines.size(), 2u) << "no blank within 998: the first one after";
	EXPECT_EQ(lines[0].substr(0, prefix.size() + 1000), prefix + std::string(1000, 'q'));
	EXPECT_EQ(lines[1], prefix + std::string(189, 'q'));

	std::string solid(1500, 's');
	lines = printed(solid);
	ASSERT_EQ(lines.size(), 1u) << "no blank at all: the whole rest at once";
	EXPECT_EQ(lines[0].substr(0, prefix.size() + 1000), prefix + std::string(1000, 's'));
}

} // namespace
