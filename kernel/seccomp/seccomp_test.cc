/* The allow cache's constant evaluator over whitelisted programs. */
#include <norva/errno.h>
#include <norva/filter.h>
#include <norva/seccomp.h>

#include <vector>

#include <gtest/gtest.h>

namespace
{

// Runs small classic filter programs through the whitelist check and then through the evaluator
// for each call number, and compares the numbers reported as allowed with a hand-derived list. A
// number counts only if the result is a plain allow known from the number and architecture alone,
// so errno, log, kill and argument-dependent paths leave it out. A second test pins down which
// instruction forms the whitelist accepts.
constexpr u32 ALLOW = SECCOMP_RET_ALLOW, KILL = SECCOMP_RET_KILL_PROCESS,
	      ERRNO = SECCOMP_RET_ERRNO | 1;

/* The calls among 0..472 that prog certainly allows. */
std::vector<u32> allowed(std::vector<bpf_classic_insn> p)
{
	// A refusal here is recorded as a failure, but the evaluation below still runs and may add a
	// second, confusing mismatch.
	EXPECT_EQ(seccomp_insn_whitelist(p.data(), u32(p.size())), 0);
	std::vector<u32> out;
	for (u32 nr = 0; nr < SECCOMP_CACHE_CALLS; nr++)
		if (seccomp_cache_allows(p.data(), u32(p.size()), nr))
			out.push_back(nr);
	return out;
}

std::vector<u32> all_but(std::initializer_list<u32> gone)
{
	std::vector<u32> out;
	for (u32 nr = 0; nr < SECCOMP_CACHE_CALLS; nr++)
		if (std::find(gone.begin(), gone.end(), nr) == gone.end())
			out.push_back(nr);
	return out;
}

TEST(SeccompCache, ConstantEvaluator)
{
	const std::vector<u32> none;
	// Instructions read {code, jump if true, jump if false, constant}, with jumps counted from the
	// next instruction. In "all but 20", number 20 falls through to ERRNO and the others skip one
	// to ALLOW. In "masked number", 260 & 0xff is 4, so both 4 and 260 pass.
	const struct {
		const char *what;
		std::vector<bpf_classic_insn> p;
		std::vector<u32> expect;
	} rows[] = {
	    {"allow all", {{0x06, 0, 0, ALLOW}}, all_but({})},
	    {"refuse all", {{0x06, 0, 0, ERRNO}}, none},
	    {"log is not allow", {{0x06, 0, 0, SECCOMP_RET_LOG}}, none},
	    {"all but 20",
	     {{0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x06, 0, 0, ERRNO}, {0x06, 0, 0, ALLOW}},
	     all_but({20})},
	    {"only below 3",
	     {{0x20, 0, 0, 0}, {0x35, 1, 0, 3}, {0x06, 0, 0, ALLOW}, {0x06, 0, 0, KILL}},
	     {0, 1, 2}},
	    {"jgt and jset",
	     {{0x20, 0, 0, 0},
	      {0x25, 2, 0, 470},
	      {0x45, 1, 0, 1},
	      {0x06, 0, 0, ALLOW},
	      {0x06, 0, 0, KILL}},
	     [] {
		     // 470 is not greater than 470, so it stays in; 472 jumps to KILL, and odd numbers
		     // fail the bit test.
		     std::vector<u32> v;
		     for (u32 nr = 0; nr <= 470; nr += 2)
			     v.push_back(nr);
		     return v;
	     }()},
	    {"masked number",
	     {{0x20, 0, 0, 0},
	      {0x54, 0, 0, 0xff},
	      {0x15, 0, 1, 4},
	      {0x06, 0, 0, ALLOW},
	      {0x06, 0, 0, KILL}},
	     {4, 260}},
	    {"ja to allow",
	     {{0x05, 0, 0, 1}, {0x06, 0, 0, KILL}, {0x06, 0, 0, ALLOW}},
	     all_but({})},
	    /* A starts at 0. */
	    {"unloaded accumulator",
	     {{0x15, 0, 1, 0}, {0x06, 0, 0, ALLOW}, {0x06, 0, 0, KILL}},
	     all_but({})},
	    /* The architecture is a constant: programs checking it stay cacheable. */
	    {"arch check",
	     {{0x20, 0, 0, 4},
	      {0x15, 1, 0, SECCOMP_ARCH_POWERPC},
	      {0x06, 0, 0, KILL},
	      {0x06, 0, 0, ALLOW}},
	     all_but({})},
	    {"wrong arch",
	     {{0x20, 0, 0, 4}, {0x15, 1, 0, 21}, {0x06, 0, 0, KILL}, {0x06, 0, 0, ALLOW}},
	     none},
	    /* Anything that looks at an argument or the instruction pointer is not constant. */
	    {"argument",
	     {{0x20, 0, 0, 0},
	      {0x15, 0, 3, 4},
	      {0x20, 0, 0, 20},
	      {0x15, 0, 1, 1},
	      {0x06, 0, 0, ALLOW},
	      {0x06, 0, 0, ALLOW}},
	     all_but({4})},
	    {"instruction pointer", {{0x20, 0, 0, 8}, {0x06, 0, 0, ALLOW}}, none},
	    {"ret a", {{0x00, 0, 0, ALLOW}, {0x16, 0, 0, 0}}, none},
	};
	for (const auto &r : rows)
		EXPECT_EQ(allowed(r.p), r.expect) << r.what;
}

TEST(SeccompCache, WhitelistRefusesOtherForms)
{
	std::vector<bpf_classic_insn> p = {{0x0e, 0, 0, 0}};
	EXPECT_EQ(seccomp_insn_whitelist(p.data(), 1), -EINVAL);
	// The filter's input record is 64 bytes, so 60 is its last aligned word; a load at 62 is
	// misaligned and runs past the end.
	p = {{0x20, 0, 0, 60}, {0x06, 0, 0, ALLOW}};
	EXPECT_EQ(seccomp_insn_whitelist(p.data(), 2), 0);
	p = {{0x20, 0, 0, 62}, {0x06, 0, 0, ALLOW}};
	EXPECT_EQ(seccomp_insn_whitelist(p.data(), 2), -EINVAL);
}

} // namespace
