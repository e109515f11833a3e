/*
 * Classic programs: each opcode's effect on A and X through the check,
 * the secure-computing whitelist and the conversion, run on a call's
 * data; the whitelist's rewrites; and every refusal.
 */
#include <norva/bpf.h>
#include <norva/errno.h>
#include <norva/filter.h>
#include <norva/seccomp.h>
#include <norva/skbuff.h>

#include <bit>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using prog_text = std::vector<bpf_classic_insn>;

/* The error of the whole path, or 0 with *result the program's value on sd. */
int run(prog_text p, const seccomp_call_data &sd, u32 *result, bool whitelist = true)
{
	// The program is taken by value because the whitelist step rewrites instructions in place; the
	// tables in the tests stay as written.
	u32 len = u32(p.size());
	int err = bpf_classic_check(p.data(), len);
	// The whitelist sees only programs that passed the common check, and it comes before the
	// conversion so that the converter works on the rewritten opcodes.
	if (!err && whitelist)
		err = seccomp_insn_whitelist(p.data(), len);
	if (err)
		return err;
	// An error here returns without a release; past this point every way out goes through
	// bpf_prog_release_now().
	bpf_prog *prog = bpf_classic_convert(p.data(), len, &err);
	if (err)
		return err;
	prog = bpf_prog_pick_runtime(prog, &err);
	// *result is written only on success, so a caller's starting value survives any refusal.
	if (!err)
		*result = bpf_prog_run(prog, &sd);
	bpf_prog_release_now(prog);
	return err;
}

// Gives every field a known value: argument n is 0x100 + n, so argument 5 reads as 0x105. The
// arguments and the instruction pointer fit in 32 bits, which is why the tests load only the low
// word of each.
seccomp_call_data data_of(s32 nr)
{
	seccomp_call_data sd = {};
	sd.nr = nr;
	sd.arch = SECCOMP_ARCH_POWERPC;
	sd.instruction_pointer = 0x10000100;
	for (unsigned n = 0; n < 6; n++)
		sd.args[n] = 0x100 + n;
	return sd;
}

// Ends a program with A as its value, so a test can see what the instructions before it left
// there.
constexpr bpf_classic_insn RET_A = {0x16, 0, 0, 0};
/* Offset of the low word within a 64-bit field of the call data in this machine's order. */
constexpr u32 LOW = std::endian::native == std::endian::big ? 4 : 0;

// Runs each small program through check, whitelist, conversion and runtime, and compares the value
// it returns with one worked out by hand.
TEST(ClassicFilter, OpcodeEffects)
{
	// An instruction is {code, jt, jf, k}, and a jump counts from the instruction after it. In
	// "jeq k not", A is 5 and k is 6, so jf 1 skips "ret 1" and the program gives 2. Argument 5
	// sits at 16 + 5 * 8 = 56, and the length is 4 + 4 + 8 + 6 * 8 = 64. Rows that move a value
	// through X or a scratch slot clear the source register in between, so the result can only
	// come from the copy.
	const struct {
		const char *what;
		prog_text p;
		u32 expect;
	} rows[] = {
	    {"ld imm", {{0x00, 0, 0, 5}, RET_A}, 5},
	    {"ldx imm, txa", {{0x01, 0, 0, 7}, {0x87, 0, 0, 0}, RET_A}, 7},
	    {"tax", {{0x00, 0, 0, 9}, {0x07, 0, 0, 0}, {0x00, 0, 0, 0}, {0x87, 0, 0, 0}, RET_A}, 9},
	    {"ld nr", {{0x20, 0, 0, 0}, RET_A}, 20},
	    {"ld arch", {{0x20, 0, 0, 4}, RET_A}, 20},
	    {"ld ip low", {{0x20, 0, 0, 8 + LOW}, RET_A}, 0x10000100},
	    {"ld arg 5 low", {{0x20, 0, 0, 56 + LOW}, RET_A}, 0x105},
	    {"ld len", {{0x80, 0, 0, 0}, RET_A}, 64},
	    {"ldx len", {{0x81, 0, 0, 0}, {0x87, 0, 0, 0}, RET_A}, 64},
	    {"st, ld mem",
	     {{0x00, 0, 0, 3}, {0x02, 0, 0, 15}, {0x00, 0, 0, 0}, {0x60, 0, 0, 15}, RET_A},
	     3},
	    {"stx, ldx mem",
	     {{0x01, 0, 0, 4},
	      {0x03, 0, 0, 0},
	      {0x01, 0, 0, 0},
	      {0x61, 0, 0, 0},
	      {0x87, 0, 0, 0},
	      RET_A},
	     4},
	    {"add k", {{0x00, 0, 0, 100}, {0x04, 0, 0, 5}, RET_A}, 105},
	    {"sub k", {{0x00, 0, 0, 100}, {0x14, 0, 0, 5}, RET_A}, 95},
	    {"mul k", {{0x00, 0, 0, 100}, {0x24, 0, 0, 3}, RET_A}, 300},
	    {"div k", {{0x00, 0, 0, 100}, {0x34, 0, 0, 7}, RET_A}, 14},
	    {"or k", {{0x00, 0, 0, 100}, {0x44, 0, 0, 1}, RET_A}, 101},
	    {"and k", {{0x00, 0, 0, 100}, {0x54, 0, 0, 6}, RET_A}, 4},
	    {"lsh k", {{0x00, 0, 0, 100}, {0x64, 0, 0, 2}, RET_A}, 400},
	    {"rsh k", {{0x00, 0, 0, 100}, {0x74, 0, 0, 2}, RET_A}, 25},
	    {"xor k", {{0x00, 0, 0, 100}, {0xa4, 0, 0, 0xff}, RET_A}, 155},
	    {"neg", {{0x00, 0, 0, 100}, {0x84, 0, 0, 0}, RET_A}, u32(-100)},
	    {"add x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0x0c, 0, 0, 0}, RET_A}, 107},
	    {"sub x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0x1c, 0, 0, 0}, RET_A}, 93},
	    {"mul x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0x2c, 0, 0, 0}, RET_A}, 700},
	    {"div x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0x3c, 0, 0, 0}, RET_A}, 14},
	    {"or x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0x4c, 0, 0, 0}, RET_A}, 103},
	    {"and x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0x5c, 0, 0, 0}, RET_A}, 4},
	    {"lsh x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 1}, {0x6c, 0, 0, 0}, RET_A}, 128},
	    {"rsh x", {{0x01, 0, 0, 2}, {0x00, 0, 0, 100}, {0x7c, 0, 0, 0}, RET_A}, 25},
	    {"xor x", {{0x01, 0, 0, 7}, {0x00, 0, 0, 100}, {0xac, 0, 0, 0}, RET_A}, 99},
	    /* A zero divisor in X ends the program with 0, whatever follows. */
	    {"div x by 0",
	     {{0x01, 0, 0, 0}, {0x00, 0, 0, 100}, {0x3c, 0, 0, 0}, {0x06, 0, 0, 55}},
	     0},
	    {"ja", {{0x05, 0, 0, 1}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}}, 2},
	    {"jeq k taken",
	     {{0x00, 0, 0, 5}, {0x15, 0, 1, 5}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     1},
	    {"jeq k not", {{0x00, 0, 0, 5}, {0x15, 0, 1, 6}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}}, 2},
	    {"jgt k", {{0x00, 0, 0, 5}, {0x25, 0, 1, 4}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}}, 1},
	    {"jgt k equal",
	     {{0x00, 0, 0, 5}, {0x25, 0, 1, 5}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     2},
	    {"jge k", {{0x00, 0, 0, 5}, {0x35, 0, 1, 5}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}}, 1},
	    {"jgt k unsigned",
	     {{0x00, 0, 0, 0xffffffff}, {0x25, 0, 1, 1}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     1},
	    {"jset k", {{0x00, 0, 0, 5}, {0x45, 1, 0, 2}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}}, 1},
	    {"jeq x",
	     {{0x01, 0, 0, 5}, {0x00, 0, 0, 5}, {0x1d, 0, 1, 0}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     1},
	    {"jgt x",
	     {{0x01, 0, 0, 5}, {0x00, 0, 0, 5}, {0x2d, 0, 1, 0}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     2},
	    {"jge x",
	     {{0x01, 0, 0, 5}, {0x00, 0, 0, 5}, {0x3d, 0, 1, 0}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     1},
	    {"jset x",
	     {{0x01, 0, 0, 2}, {0x00, 0, 0, 5}, {0x4d, 0, 1, 0}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}},
	     2},
	    {"ret k", {{0x06, 0, 0, 0x7fff0000}}, 0x7fff0000},
	};
	seccomp_call_data sd = data_of(20);
	for (const auto &r : rows) {
		// No row expects this value, so a program that is refused, and so leaves it untouched,
		// fails the comparison below too.
		u32 got = 0xdeadbeef;
		EXPECT_EQ(run(r.p, sd, &got), 0) << r.what;
		EXPECT_EQ(got, r.expect) << r.what;
	}
	/* ret X passes the common check (a socket filter's form), not the whitelist. */
	u32 got = 0;
	// The last argument turns the whitelist off; the same program is then run with it on and must
	// be refused.
	EXPECT_EQ(run({{0x01, 0, 0, 8}, {0x0e, 0, 0, 0}}, sd, &got, false), 0);
	EXPECT_EQ(got, 8u);
	EXPECT_EQ(run({{0x01, 0, 0, 8}, {0x0e, 0, 0, 0}}, sd, &got), -EINVAL);
}

/*
 * Every conditional jump in each shape the conversion has (true way next,
 * false way next, neither), against the classic rule on A below, at and
 * above the operand; the value returned names the way taken.
 */
TEST(ClassicFilter, JumpShapes)
{
	// The function beside each opcode is the reference for when the jump is taken. Each pair of
	// rows is the constant form and the X form of one test, so both share one reference.
	const struct {
		u16 code;
		bool (*holds)(u32 a, u32 k);
	} jumps[] = {
	    {0x15, [](u32 a, u32 k) { return a == k; }},
	    {0x1d, [](u32 a, u32 k) { return a == k; }},
	    {0x25, [](u32 a, u32 k) { return a > k; }},
	    {0x2d, [](u32 a, u32 k) { return a > k; }},
	    {0x35, [](u32 a, u32 k) { return a >= k; }},
	    {0x3d, [](u32 a, u32 k) { return a >= k; }},
	    {0x45, [](u32 a, u32 k) { return (a & k) != 0; }},
	    {0x4d, [](u32 a, u32 k) { return (a & k) != 0; }},
	};
	// Each pair is {jt, jf}. A 0 means that way falls through to the next instruction; {0, 0}
	// makes both ways meet there, whatever the outcome.
	const u8 shapes[][2] = {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {0, 0}};
	// The top bit is set so that a signed comparison would show: A = 0 is below k unsigned, but
	// above it if k were read as negative. For the bit tests, 0 is the one value of A tried that
	// shares no bit with k.
	const u32 k = 0x80000006;
	seccomp_call_data sd = data_of(20);
	for (const auto &j : jumps)
		for (const auto &w : shapes)
			for (u32 a : {k - 1, k, k + 1, 0u, 0xffffffffu}) {
				// X and the k field both hold the operand, so one program text serves both forms
				// of the jump. The three returns stand right behind the jump, so a displacement of
				// 0, 1 or 2 yields 10, 11 or 12.
				prog_text p = {{0x01, 0, 0, k},         {0x00, 0, 0, a},
					       {j.code, w[0], w[1], k}, {0x06, 0, 0, 10},
					       {0x06, 0, 0, 11},        {0x06, 0, 0, 12}};
				u32 got = 0;
				ASSERT_EQ(run(p, sd, &got), 0);
				// For code 0x25 with shape {2, 1}, A = k + 1 is greater and must give 10 + 2 = 12,
				// while A = k is not and must give 10 + 1 = 11.
				EXPECT_EQ(got, 10u + (j.holds(a, k) ? w[0] : w[1]))
				    << "jump " << std::hex << j.code << " jt " << int(w[0])
				    << " jf " << int(w[1]) << " A " << a;
			}
	/* A and X start at 0. */
	u32 got = 1;
	// Adds X to A with neither loaded. The result variable starts at 1, so the 0 must come from
	// the program.
	EXPECT_EQ(run({{0x0c, 0, 0, 0}, RET_A}, sd, &got), 0);
	EXPECT_EQ(got, 0u);
}

// Calls the whitelist alone and looks at the instructions it leaves behind: a call-data load gets
// its own opcode and keeps its offset, and a length load becomes an immediate load of 64 into the
// same register.
TEST(ClassicFilter, WhitelistRewrites)
{
	prog_text p = {{0x20, 0, 0, 8}, {0x80, 0, 0, 0}, {0x81, 0, 0, 0}, RET_A};
	ASSERT_EQ(seccomp_insn_whitelist(p.data(), u32(p.size())), 0);
	EXPECT_EQ(p[0].code, BPF_CLASSIC_LD_CTX_W);
	EXPECT_EQ(p[0].k, 8u);
	EXPECT_EQ(p[1].code, 0x00);
	EXPECT_EQ(p[1].k, 64u);
	EXPECT_EQ(p[2].code, 0x01);
	EXPECT_EQ(p[2].k, 64u);
}

// Each row must end in -EINVAL, whichever step refuses it.
TEST(ClassicFilter, Refusals)
{
	// Most rows end in a return, so its absence is not what gets them refused. "ja past the end"
	// lands on index 0 + 1 + 1 = 2 of a program of two. Slot 16 is one past the last, and offset
	// 64 is just past the call data. In "slot stored on one path" the taken branch jumps over the
	// store, which is enough for a refusal whatever A holds at run time.
	const struct {
		const char *what;
		prog_text p;
	} rows[] = {
	    {"empty", {}},
	    {"unknown opcode", {{0xff, 0, 0, 0}, RET_A}},
	    {"ja past the end", {{0x05, 0, 0, 1}, RET_A}},
	    {"jt past the end", {{0x15, 1, 0, 0}, RET_A}},
	    {"jf past the end", {{0x15, 0, 1, 0}, RET_A}},
	    {"scratch index 16", {{0x02, 0, 0, 16}, RET_A}},
	    {"ldx scratch index 16", {{0x61, 0, 0, 16}, RET_A}},
	    {"no final return", {{0x00, 0, 0, 0}}},
	    {"div by constant 0", {{0x34, 0, 0, 0}, RET_A}},
	    {"mod by constant 0", {{0x94, 0, 0, 0}, RET_A}},
	    {"slot never stored", {{0x60, 0, 0, 2}, RET_A}},
	    {"slot stored on one path", {{0x15, 1, 0, 0}, {0x02, 0, 0, 2}, {0x60, 0, 0, 2}, RET_A}},
	    {"other slot stored", {{0x02, 0, 0, 1}, {0x60, 0, 0, 2}, RET_A}},
	    {"load offset 2", {{0x20, 0, 0, 2}, RET_A}},
	    {"load offset 64", {{0x20, 0, 0, 64}, RET_A}},
	    {"half-word load", {{0x28, 0, 0, 0}, RET_A}},
	    {"byte load", {{0x30, 0, 0, 0}, RET_A}},
	    {"indirect load", {{0x40, 0, 0, 0}, RET_A}},
	    {"ldx msh", {{0xb1, 0, 0, 0}, RET_A}},
	    {"mod k (not whitelisted)", {{0x94, 0, 0, 3}, RET_A}},
	};
	seccomp_call_data sd = data_of(20);
	for (const auto &r : rows) {
		u32 got;
		EXPECT_EQ(run(r.p, sd, &got), -EINVAL) << r.what;
	}
	// Every instruction is a valid return, so only the length separates the two calls: 4097 is
	// refused and 4096 is the longest accepted.
	prog_text long_prog(4097, bpf_classic_insn{0x06, 0, 0, 0});
	EXPECT_EQ(bpf_classic_check(long_prog.data(), 4097), -EINVAL);
	EXPECT_EQ(bpf_classic_check(long_prog.data(), 4096), 0);
	/* A slot stored on both paths before the join is fine. */
	u32 got = 0;
	// A is 20, so jt 1 goes to the second store; the other way runs both stores. Slot 2 is
	// therefore set on either path when it is loaded.
	EXPECT_EQ(run({{0x20, 0, 0, 0},
		       {0x15, 1, 0, 20},
		       {0x02, 0, 0, 2},
		       {0x02, 0, 0, 2},
		       {0x60, 0, 0, 2},
		       RET_A},
		      sd, &got),
		  0);
	EXPECT_EQ(got, 20u);
}

/* A socket filter's program over a packet of 16 bytes 0x10..0x1f, protocol 0x0800. */
u32 run_on_packet(prog_text p)
{
	skbuff *skb = __alloc_skb(64, GFP_KERNEL);
	// Each byte tells its own offset: a byte load at 15 gives 0x1f.
	for (u8 i = 0; i < 16; i++)
		*static_cast<u8 *>(skb_put(skb, 1)) = u8(0x10 + i);
	skb->protocol = cpu_to_be16(0x0800);
	skb->mark = 77;
	// The whitelist is left out because it refuses the half-word, byte and indirect loads used
	// here.
	int err = bpf_classic_check(p.data(), u32(p.size()));
	EXPECT_EQ(err, 0);
	bpf_prog *prog = bpf_classic_convert(p.data(), u32(p.size()), &err);
	EXPECT_EQ(err, 0);
	prog = bpf_prog_pick_runtime(prog, &err);
	EXPECT_EQ(err, 0);
	u32 result = bpf_prog_run(prog, skb);
	bpf_prog_release_now(prog);
	skb_free_now(skb);
	return result;
}

TEST(ClassicFilter, PacketLoads)
{
	// Offsets from 0xfffff000 up reach values kept beside the packet, such as its protocol and
	// mark, and not its bytes.
	constexpr u32 AD = u32(-0x1000);
	// Loads are big-endian: the word at 4 is 0x14151617. In "msh keeps A", byte 3 is 0x13, whose
	// low four bits times 4 put 12 in X, and A is still 9, giving 21. The word at 13 would need
	// bytes 13 to 16, one too many; the "ret 5" behind it shows by its absence that the load ended
	// the program.
	const struct {
		const char *what;
		prog_text p;
		u32 expect;
	} rows[] = {
	    {"word", {{0x20, 0, 0, 4}, RET_A}, 0x14151617},
	    {"half-word", {{0x28, 0, 0, 14}, RET_A}, 0x1e1f},
	    {"byte", {{0x30, 0, 0, 15}, RET_A}, 0x1f},
	    {"indirect", {{0x01, 0, 0, 8}, {0x48, 0, 0, 2}, RET_A}, 0x1a1b},
	    {"msh keeps A", {{0x00, 0, 0, 9}, {0xb1, 0, 0, 3}, {0x0c, 0, 0, 0}, RET_A}, 9 + 4 * 3},
	    {"length", {{0x80, 0, 0, 0}, RET_A}, 16},
	    {"ldx length", {{0x81, 0, 0, 0}, {0x87, 0, 0, 0}, RET_A}, 16},
	    {"protocol", {{0x20, 0, 0, AD + 0}, RET_A}, 0x0800},
	    {"mark", {{0x20, 0, 0, AD + 20}, RET_A}, 77},
	    /* A load outside the packet ends the program with 0. */
	    {"word past the end", {{0x20, 0, 0, 13}, {0x06, 0, 0, 5}}, 0},
	    {"byte past the end", {{0x30, 0, 0, 16}, {0x06, 0, 0, 5}}, 0},
	    {"indirect past the end", {{0x01, 0, 0, 15}, {0x50, 0, 0, 1}, {0x06, 0, 0, 5}}, 0},
	    {"unknown ancillary", {{0x20, 0, 0, AD + 12}, {0x06, 0, 0, 5}}, 0},
	    {"a load in range goes on", {{0x30, 0, 0, 0}, {0x06, 0, 0, 5}}, 5},
	};
	for (const auto &r : rows)
		EXPECT_EQ(run_on_packet(r.p), r.expect) << r.what;
}

} // namespace
