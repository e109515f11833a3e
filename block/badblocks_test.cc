/*
 * Bad-block lists on the host: long ranges split into entries of 512,
 * acknowledgement splitting an entry, clearing the middle (and not when
 * the table is full), the attribute's text, and the page limit of show.
 */
#include "../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/badblocks.h>

namespace
{

struct BadBlocks : ::testing::Test {
	std::vector<u64> table = std::vector<u64>(BADBLOCK_MAX_ENTRIES);
	badblock_list bb = {};
	void SetUp() override { bb.entries = table.data(); }
	/* The entries as "start+len[a]" words. */
	std::string entries() const
	{
		std::string out;
		for (int i = 0; i < bb.count; i++) {
			u64 e = bb.entries[i];
			out += (i ? " " : "") + std::to_string(BADBLOCK_START(e)) + "+" +
			       std::to_string(BADBLOCK_LEN(e)) + (BADBLOCK_ACKED(e) ? "a" : "");
		}
		return out;
	}
	int check(u64 first, u64 n)
	{
		u64 bad_first = 0, bad_len = 0;
		return badblock_check(&bb, first, n, &bad_first, &bad_len);
	}
};

TEST_F(BadBlocks, LongRangesTakeSeveralEntries)
{
	EXPECT_TRUE(badblock_set(&bb, 0, 1000, true));
	EXPECT_EQ(entries(), "0+512a 512+488a");
	EXPECT_EQ(bb.changed, 1);
	EXPECT_EQ(bb.has_unacked, 0);
	u64 first = 0, len = 0;
	EXPECT_EQ(badblock_check(&bb, 600, 10, &first, &len), 1);
	EXPECT_EQ(first, 512u);
	EXPECT_EQ(len, 488u);
	EXPECT_EQ(check(1000, 10), 0);
	/* Touching ranges of one kind that fit together merge; others stay apart. */
	EXPECT_TRUE(badblock_set(&bb, 2000, 10, false));
	EXPECT_TRUE(badblock_set(&bb, 2010, 10, false));
	EXPECT_TRUE(badblock_set(&bb, 2020, 10, true));
	EXPECT_EQ(entries(), "0+512a 512+488a 2000+20 2020+10a");
	EXPECT_EQ(bb.has_unacked, 1);
}

TEST_F(BadBlocks, AcknowledgingPartOfAnEntrySplitsIt)
{
	EXPECT_TRUE(badblock_set(&bb, 100, 100, false));
	EXPECT_TRUE(badblock_set(&bb, 140, 20, true));
	EXPECT_EQ(entries(), "100+40 140+20a 160+40");
	EXPECT_EQ(check(100, 10), -1);
	EXPECT_EQ(check(145, 5), 1);
	EXPECT_EQ(check(150, 20), -1);
	/* An unacknowledged set over an acknowledged part leaves it acknowledged. */
	EXPECT_TRUE(badblock_set(&bb, 100, 100, false));
	EXPECT_EQ(entries(), "100+40 140+20a 160+40");
}

TEST_F(BadBlocks, ClearingCutsAndSplits)
{
	EXPECT_TRUE(badblock_set(&bb, 100, 100, true));
	EXPECT_TRUE(badblock_clear(&bb, 140, 20));
	EXPECT_EQ(entries(), "100+40a 160+40a");
	EXPECT_TRUE(badblock_clear(&bb, 90, 20));
	EXPECT_TRUE(badblock_clear(&bb, 190, 50));
	EXPECT_EQ(entries(), "110+30a 160+30a");
	EXPECT_FALSE(badblock_clear(&bb, 300, 10));
	EXPECT_TRUE(badblock_clear(&bb, 0, 1000));
	EXPECT_EQ(entries(), "");

	/* With every slot in use the middle of an entry cannot be cut out. */
	for (u64 i = 0; i < BADBLOCK_MAX_ENTRIES; i++)
		ASSERT_TRUE(badblock_set(&bb, i * 1000, 100, i % 2 == 0));
	EXPECT_EQ(bb.count, BADBLOCK_MAX_ENTRIES);
	EXPECT_FALSE(badblock_set(&bb, 600000, 10, true)); /* and nothing more fits */
	EXPECT_FALSE(badblock_clear(&bb, 2040, 20));
	EXPECT_EQ(BADBLOCK_LEN(bb.entries[2]), 100u);
}

TEST_F(BadBlocks, AttributeTextAndShow)
{
	struct {
		const char *text;
		long result;
	} rows[] = {{"100 8", 5},     {"100 8\n", 6},       {"100 0", -EINVAL},
		    {"100", -EINVAL}, {"100 8 x", -EINVAL}, {"100 -3", -EINVAL}};
	for (auto &r : rows)
		EXPECT_EQ(badblock_store(&bb, r.text, strlen(r.text)), r.result) << r.text;
	EXPECT_EQ(entries(), "100+8a");
	EXPECT_EQ(badblock_store(nullptr, "1 1", 3), -ENXIO);

	char page[4096 + 64];
	EXPECT_EQ(badblock_show(&bb, page, false), 6u);
	EXPECT_EQ(std::string(page, 6), "100 8\n");
	bb.has_unacked = 1;
	EXPECT_EQ(badblock_show(&bb, page, true), 0u);
	EXPECT_EQ(bb.has_unacked, 0);
	/* 512 entries of "NNNNNNN 1\n" (10 bytes) would pass a page: show stops before. */
	for (u64 i = 0; i < BADBLOCK_MAX_ENTRIES; i++)
		(void)badblock_set(&bb, 1000000 + i * 2, 1, true);
	size_t n = badblock_show(&bb, page, false);
	EXPECT_LE(n, 4096u);
	EXPECT_GT(n, 4096u - 11);
	EXPECT_EQ(page[n - 1], '\n');
	/* A disabled list does nothing. */
	bb.shift = -1;
	EXPECT_EQ(badblock_show(&bb, page, false), 0u);
	EXPECT_FALSE(badblock_set(&bb, 0, 1, true));
}

} // namespace
