/* The always-allowed bitmap over hand-built filters, and the program shape check. */
#include <norva/errno.h>
#include <norva/seccomp.h>

#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

namespace
{

constexpr u16 LD_NR = 0x20, JA = 0x05, JEQ = 0x15, JGT = 0x25, JGE = 0x35, JSET = 0x45, AND = 0x54,
	      RET = 0x06, LD_MEM = 0x60;
constexpr u32 ALLOW = SECCOMP_RET_ALLOW, KILL = 0;

struct program {
	std::vector<bpf_classic_insn> insns;
	bpf_classic_prog prog;
	explicit program(std::initializer_list<bpf_classic_insn> list) : insns(list)
	{
		prog = {u32(insns.size()), insns.data()};
	}
};

std::vector<u32> bitmap_of(const program &p, const u32 *prev = nullptr)
{
	std::vector<u32> out(SECCOMP_BITMAP_WORDS);
	seccomp_always_allowed(&p.prog, prev, out.data());
	return out;
}

bool has(const std::vector<u32> &b, u32 nr)
{
	return b[nr / 32] & (1u << (nr % 32));
}

std::vector<u32> calls_of(const std::vector<u32> &b)
{
	std::vector<u32> out;
	for (u32 nr = 0; nr < SECCOMP_BITMAP_CALLS; nr++)
		if (has(b, nr))
			out.push_back(nr);
	return out;
}

TEST(SeccompBitmap, FollowsTheProgramPerCall)
{
	/* Allow 20 and 24, and every call above 400 whose low bit is clear; kill the rest. */
	program p({
	    {LD_NR, 0, 0, 0},
	    {JEQ, 4, 0, 20},
	    {JEQ, 3, 0, 24},
	    {JGT, 0, 3, 400},
	    {JSET, 2, 0, 1},
	    {JA, 0, 0, 0},
	    {RET, 0, 0, ALLOW},
	    {RET, 0, 0, KILL},
	});
	std::vector<u32> b = bitmap_of(p);
	EXPECT_TRUE(has(b, 20));
	EXPECT_TRUE(has(b, 24));
	EXPECT_FALSE(has(b, 23));
	EXPECT_FALSE(has(b, 400));
	EXPECT_TRUE(has(b, 402));
	EXPECT_FALSE(has(b, 401));
	EXPECT_TRUE(has(b, 472));
	EXPECT_EQ(b.back() >> (SECCOMP_BITMAP_CALLS % 32), 0u) << "no bit past the last call";
}

TEST(SeccompBitmap, UnprovableOutcomesClearTheCall)
{
	struct {
		const char *what;
		program p;
		std::vector<u32> allowed;
	} cases[] = {
	    {"allow all", program({{RET, 0, 0, ALLOW}}), {}},
	    {"a jump on the undefined accumulator",
	     program({{JEQ, 0, 1, 20}, {RET, 0, 0, ALLOW}, {RET, 0, 0, ALLOW}}),
	     {}},
	    {"another load offset", program({{LD_NR, 0, 0, 16}, {RET, 0, 0, ALLOW}}), {}},
	    {"an instruction not followed", program({{LD_MEM, 0, 0, 0}, {RET, 0, 0, ALLOW}}), {}},
	    {"a return other than allow",
	     program(
		 {{LD_NR, 0, 0, 0}, {JEQ, 0, 1, 5}, {RET, 0, 0, 0x7ffc0000}, {RET, 0, 0, ALLOW}}),
	     {}},
	    {"the architecture word",
	     program({{LD_NR, 0, 0, 4},
		      {JEQ, 0, 1, SECCOMP_ARCH_POWERPC},
		      {RET, 0, 0, ALLOW},
		      {RET, 0, 0, KILL}}),
	     {}},
	    {"a mask",
	     program({{LD_NR, 0, 0, 0},
		      {AND, 0, 0, 0x1ff},
		      {JGE, 0, 1, 470},
		      {RET, 0, 0, ALLOW},
		      {RET, 0, 0, KILL}}),
	     {470, 471, 472}},
	};
	std::vector<u32> every;
	for (u32 nr = 0; nr < SECCOMP_BITMAP_CALLS; nr++)
		every.push_back(nr);
	cases[0].allowed = every;
	cases[4].allowed = every;
	cases[4].allowed.erase(cases[4].allowed.begin() + 5);
	cases[5].allowed = every;
	for (auto &c : cases)
		EXPECT_EQ(calls_of(bitmap_of(c.p)), c.allowed) << c.what;
}

TEST(SeccompBitmap, ANewFilterOnlyNarrowsThePrevious)
{
	program first({{LD_NR, 0, 0, 0}, {JGE, 1, 0, 10}, {RET, 0, 0, ALLOW}, {RET, 0, 0, KILL}});
	std::vector<u32> b1 = bitmap_of(first);
	EXPECT_EQ(calls_of(b1).size(), 10u);
	program second({{RET, 0, 0, ALLOW}});
	std::vector<u32> b2 = bitmap_of(second, b1.data());
	EXPECT_EQ(calls_of(b2), calls_of(b1)) << "allow-all keeps only what the chain allowed";
	program third({{LD_NR, 0, 0, 0}, {JEQ, 0, 1, 3}, {RET, 0, 0, KILL}, {RET, 0, 0, ALLOW}});
	std::vector<u32> b3 = bitmap_of(third, b2.data());
	EXPECT_EQ(calls_of(b3), (std::vector<u32>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST(SeccompBitmap, EveryCallAllowedOnlyWhenNoneIsMissing)
{
	EXPECT_TRUE(seccomp_allows_every_call(bitmap_of(program({{RET, 0, 0, ALLOW}})).data()));
	for (u32 nr : {0u, 31u, 32u, u32(SECCOMP_BITMAP_CALLS - 1)}) {
		program p(
		    {{LD_NR, 0, 0, 0}, {JEQ, 0, 1, nr}, {RET, 0, 0, KILL}, {RET, 0, 0, ALLOW}});
		EXPECT_FALSE(seccomp_allows_every_call(bitmap_of(p).data())) << "call " << nr;
	}
}

TEST(SeccompCheck, ProgramShape)
{
	struct {
		const char *what;
		std::vector<bpf_classic_insn> insns;
		int ret;
	} cases[] = {
	    {"a return", {{RET, 0, 0, ALLOW}}, 0},
	    {"empty", {}, -EINVAL},
	    {"no final return", {{LD_NR, 0, 0, 0}}, -EINVAL},
	    {"a jump past the end", {{JEQ, 1, 0, 3}, {RET, 0, 0, 0}}, -EINVAL},
	    {"an always-jump past the end", {{JA, 0, 0, 1}, {RET, 0, 0, 0}}, -EINVAL},
	    {"an unaligned load", {{LD_NR, 0, 0, 2}, {RET, 0, 0, 0}}, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(seccomp_filter_check(c.insns.data(), u32(c.insns.size())), c.ret)
		    << c.what;
}

} // namespace
