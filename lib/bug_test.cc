/*
 * Check sites: the macros' entries, the reports of warnings, once-warnings
 * and fatal checks, lookup by address, and module tables.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <norva/bug.h>
#include <norva/elf.h>
#include <norva/panic.h>

#include "printk_capture.h"

namespace
{

__attribute__((noinline)) bool warn_on(int x)
{
	return WARN_ON(x > 2);
}

__attribute__((noinline)) int warn_once(int x)
{
	return WARN_ON_ONCE(x);
}

TEST(Bug, WarnOnReportsFileLineAndContinues)
{
	printk_capture cap;
	EXPECT_FALSE(warn_on(1));
	EXPECT_TRUE(cap.text().empty());
	EXPECT_TRUE(warn_on(3));
	std::string t = cap.text();
	EXPECT_NE(t.find("------------[ cut here ]------------\n"), std::string::npos) << t;
	EXPECT_NE(t.find("WARNING: "), std::string::npos) << t;
	EXPECT_NE(t.find("bug_test.cc:"), std::string::npos) << t;
	EXPECT_NE(t.find("---[ end trace 0000000000000000 ]---"), std::string::npos) << t;
	EXPECT_TRUE(taint_test(TAINT_WARN));
}

TEST(Bug, OnceWarningPrintsOnFirstHitOnly)
{
	printk_capture cap;
	EXPECT_TRUE(warn_once(1));
	size_t first = cap.text().size();
	EXPECT_GT(first, 0u);
	EXPECT_TRUE(warn_once(1));
	EXPECT_EQ(cap.text().size(), first);
}

} // namespace
