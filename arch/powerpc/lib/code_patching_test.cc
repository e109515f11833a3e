/*
 * Branch encoding and feature sections on plain arrays: the reach of the
 * two branch forms, decoding, moving branches, and the section patcher with
 * empty alternatives, branches leaving and staying inside the alternative,
 * a branch that cannot be moved, and an alternative longer than the section.
 */
#include "../../../lib/test_errno.h"

#include <cstring>

#include <gtest/gtest.h>

#include <asm/code_patching.h>
#include <asm/feature_fixups.h>

#include "../../../lib/printk_capture.h"

namespace
{

unsigned long addr(const u32 *p)
{
	return reinterpret_cast<unsigned long>(p);
}

TEST(CodeMakeBranch, Reach)
{
	const unsigned long at = 0x10000000;
	struct {
		long disp;
		int flags;
		int result;
		u32 word;
	} cases[] = {
	    {0x1fffffc, 0, 0, 0x49fffffc},
	    {0x2000000, 0, 1, 0},
	    {-0x2000000, 0, 0, 0x4a000000},
	    {-0x2000004, 0, 1, 0},
	    {0x102, 0, 1, 0}, /* not a multiple of 4 */
	    {-8, BRANCH_SET_LINK, 0, 0x4bfffff9},
	};
	for (const auto &c : cases) {
		u32 word = 0xdead;
		EXPECT_EQ(code_make_branch(&word, at, at + c.disp, c.flags), c.result) << c.disp;
		EXPECT_EQ(word, c.word) << c.disp;
	}
	u32 word;
	EXPECT_EQ(code_make_branch(&word, at, 0x100, BRANCH_ABSOLUTE), 0);
	EXPECT_EQ(word, 0x48000102u);
}

TEST(CodeMakeCondBranch, Reach)
{
	const unsigned long at = 0x10000000;
	const int beq = 0x01820000; /* BO 12, BI 2 */
	u32 word;
	EXPECT_EQ(code_make_cond_branch(&word, at, at + 0x8000, beq), 1);
	EXPECT_EQ(word, 0u);
	EXPECT_EQ(code_make_cond_branch(&word, at, at - 0x8000, beq), 0);
	EXPECT_EQ(word, 0x41828000u);
	EXPECT_EQ(code_make_cond_branch(&word, at, at + 0x7ffc, beq | BRANCH_SET_LINK), 0);
	EXPECT_EQ(word, 0x41827ffdu);
	EXPECT_EQ(code_make_cond_branch(&word, at, at + 2, beq), 1);
}

TEST(CodeBranchDest, Decoding)
{
	u32 code[4] = {0x4bfffff8, 0x4182fff0, 0x48000102, 0x60000000};
	EXPECT_EQ(code_branch_dest(&code[0]), addr(&code[0]) - 8);
	EXPECT_EQ(code_branch_dest(&code[1]), addr(&code[1]) - 16);
	EXPECT_EQ(code_branch_dest(&code[2]), 0x100ul) << "absolute";
	EXPECT_EQ(code_branch_dest(&code[3]), 0ul) << "not a branch";
	EXPECT_TRUE(code_is_rel_branch(code[0]));
	EXPECT_TRUE(code_is_rel_branch(code[1]));
	EXPECT_FALSE(code_is_rel_branch(code[2]));
	EXPECT_FALSE(code_is_rel_branch(code[3]));
}

TEST(CodeMoveBranch, KeepsTheTarget)
{
	u32 code[64] = {};
	code[40] = 0x48000010; /* b +16 */
	u32 moved;
	ASSERT_EQ(code_move_branch(&moved, addr(&code[4]), &code[40]), 0);
	code[4] = moved;
	EXPECT_EQ(code_branch_dest(&code[4]), addr(&code[44]));
	code[41] = 0x4182fff1; /* beql -16 */
	ASSERT_EQ(code_move_branch(&moved, addr(&code[10]), &code[41]), 0);
	code[10] = moved;
	EXPECT_EQ(code_branch_dest(&code[10]), addr(&code[37]));
	EXPECT_EQ(moved & 0x03ff0001, 0x01820001u) << "BO, BI and LK kept";
	EXPECT_EQ(code_patch_branch(&code[0], addr(&code[0]) + 0x4000000, 0), -ERANGE);
	EXPECT_EQ(code_patch_branch(&code[0], addr(&code[8]), 0), 0);
	EXPECT_EQ(code[0], 0x48000020u);
}

/* A section of 6 words, an alternative area, and their fix-up entry. */
struct Section : ::testing::Test {
	struct image {
		feature_fixup_entry entry;
		u32 code[8];
		u32 alt[8];
	} img = {};

	void make(u32 mask, u32 value, unsigned code_words, unsigned alt_words)
	{
		for (unsigned i = 0; i < 8; i++)
			img.code[i] = 0x38600000 + i; /* li r3, i */
		char *e = reinterpret_cast<char *>(&img.entry);
		img.entry = {mask,
			     value,
			     s32(reinterpret_cast<char *>(&img.code[0]) - e),
			     s32(reinterpret_cast<char *>(&img.code[code_words]) - e),
			     s32(reinterpret_cast<char *>(&img.alt[0]) - e),
			     s32(reinterpret_cast<char *>(&img.alt[alt_words]) - e)};
	}
	unsigned apply(u32 features, u32 mask = ~0u)
	{
		return ftr_apply_sections(features, mask, &img.entry, &img.entry + 1, true);
	}
};

TEST_F(Section, MatchingFeaturesKeepTheDefaultCode)
{
	make(0x8, 0x8, 6, 0);
	EXPECT_EQ(apply(0x8a), 0u);
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(img.code[i], 0x38600000 + i);
}

TEST_F(Section, EmptyAlternativeGivesNoOperations)
{
	make(0x8, 0x8, 6, 0);
	EXPECT_EQ(apply(0x2), 0u);
	for (unsigned i = 0; i < 6; i++)
		EXPECT_EQ(img.code[i], PPC_INST_NOP);
	EXPECT_EQ(img.code[6], 0x38600006u) << "after the section nothing changes";
}

TEST_F(Section, MaskLimitsTheTest)
{
	make(0x18, 0x18, 6, 0);
	EXPECT_EQ(apply(0x08, 0x08), 0u) << "only bit 0x8 counts, and it matches";
	EXPECT_EQ(img.code[0], 0x38600000u);
	EXPECT_EQ(apply(0x08), 0u);
	EXPECT_EQ(img.code[0], PPC_INST_NOP);
}

TEST_F(Section, AlternativeWithBranchesOutAndIn)
{
	make(0x8, 0, 6, 4);
	img.alt[0] = 0x7c0802a6; /* mflr r0 */
	img.alt[1] = 0x48000008; /* b alt[3]: inside */
	ASSERT_EQ(code_make_branch(&img.alt[2], addr(&img.alt[2]), addr(&img.code[7]), 0), 0);
	img.alt[3] = 0x48000004; /* b alt_end: inside */
	EXPECT_EQ(apply(0x8), 0u);
	EXPECT_EQ(img.code[0], 0x7c0802a6u);
	EXPECT_EQ(img.code[1], 0x48000008u) << "a branch inside the block is copied as is";
	EXPECT_EQ(code_branch_dest(&img.code[2]), addr(&img.code[7])) << "re-targeted";
	EXPECT_EQ(img.code[3], 0x48000004u) << "the block's end counts as inside";
	EXPECT_EQ(img.code[4], PPC_INST_NOP);
	EXPECT_EQ(img.code[5], PPC_INST_NOP);
	EXPECT_EQ(img.code[6], 0x38600006u);
}

TEST_F(Section, UnmovableBranchAbandonsTheSection)
{
	make(0x8, 0, 6, 2);
	img.alt[0] = 0x60000000;
	img.alt[1] = 0x41820000 | 0x7ffc; /* beq +0x7ffc: out of reach once moved back */
	printk_capture cap;
	EXPECT_EQ(apply(0x8), 1u);
	EXPECT_TRUE(cap.contains("Unable to patch feature section at ")) << cap.text();
	EXPECT_EQ(img.code[0], PPC_INST_NOP) << "the words before the failure are written";
	EXPECT_EQ(img.code[1], 0x38600001u);
}

TEST_F(Section, LongerAlternativeIsRefused)
{
	make(0x8, 0, 2, 3);
	printk_capture cap;
	EXPECT_EQ(apply(0x0), 1u);
	EXPECT_TRUE(cap.contains("Unable to patch feature section at "));
	EXPECT_EQ(img.code[0], 0x38600000u);
	EXPECT_EQ(img.code[1], 0x38600001u);
}

TEST(SyncFixups, OnlyWithLightweightSync)
{
	u32 code[2] = {PPC_INST_SYNC, PPC_INST_SYNC};
	s32 sites[2] = {0, 0};
	sites[0] = s32(reinterpret_cast<char *>(&code[0]) - reinterpret_cast<char *>(&sites[0]));
	sites[1] = s32(reinterpret_cast<char *>(&code[1]) - reinterpret_cast<char *>(&sites[1]));
	ftr_apply_sync(0x8401a008, sites, sites + 2);
	EXPECT_EQ(code[0], PPC_INST_SYNC) << "the 750CL has no lightweight sync";
	ftr_apply_sync(0x80, sites, sites + 2);
	EXPECT_EQ(code[0], PPC_INST_LWSYNC);
	EXPECT_EQ(code[1], PPC_INST_LWSYNC);
}

} // namespace
