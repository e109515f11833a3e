/*
 * The interpreter against the reference model's results (one row a
 * program), the entry point chosen by stack depth, tail calls and their
 * limit, helper calls, and the growth of a program.
 */
#include <norva/bpf.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/string.h>

#include <vector>

#include <gtest/gtest.h>

#include "bpf_reference_cases.h"

namespace
{

bpf_prog *prog_of(const std::vector<bpf_instruction> &insns)
{
	bpf_prog *p = bpf_prog_new_bare(bpf_prog_size(u32(insns.size())), 0);
	EXPECT_NE(p, nullptr);
	memcpy(p->insns, insns.data(), insns.size() * sizeof(bpf_instruction));
	p->len = u32(insns.size());
	p->aux->stack_depth = 64;
	int err = 1;
	p = bpf_prog_pick_runtime(p, &err);
	EXPECT_EQ(err, 0);
	return p;
}

std::vector<bpf_instruction> lddw(unsigned reg, u64 v)
{
	return {bpf_insn(0x18, reg, 0, 0, s32(u32(v))), bpf_insn(0, 0, 0, 0, s32(u32(v >> 32)))};
}

std::vector<bpf_instruction> operator+(std::vector<bpf_instruction> a,
				       const std::vector<bpf_instruction> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(BpfInterp, ReferenceModel)
{
	for (const bpf_reference_case &c : bpf_reference_cases) {
		u64 regs[BPF_REG_COUNT] = {};
		alignas(8) u64 stack[64] = {};
		regs[BPF_REG_FP] = u64(reinterpret_cast<unsigned long>(stack + 64));
		EXPECT_EQ(bpf_interp_run(regs, c.insns), c.r0) << c.name;
	}
}

TEST(BpfInterp, EntryByStackDepth)
{
	const struct {
		u32 depth;
		int index; /* -1: refused */
	} rows[] = {{0, 0}, {1, 0}, {32, 0}, {33, 1}, {512, 15}, {513, -1}};
	for (const auto &r : rows) {
		bpf_prog *p = bpf_prog_new(bpf_prog_size(1), 0);
		ASSERT_NE(p, nullptr);
		ASSERT_NE(p->stats, nullptr);
		p->insns[0] = bpf_insn(0x95, 0, 0, 0, 0);
		p->len = 1;
		p->aux->stack_depth = r.depth;
		int err = 1;
		p = bpf_prog_pick_runtime(p, &err);
		if (r.index < 0) {
			EXPECT_EQ(err, -524) << r.depth;
			EXPECT_EQ(p->run, bpf_run_unsupported);
		} else {
			EXPECT_EQ(err, 0) << r.depth;
			EXPECT_EQ(p->run, bpf_interp_entries[r.index]) << r.depth;
		}
		bpf_prog_release_now(p);
	}
}

TEST(BpfInterp, EntryStartsWithContextAndZeroedRegisters)
{
	/* R0 = R1 (the context) + R6 (zeroed). */
	bpf_prog *p = prog_of(
	    {bpf_insn(0xbf, 0, 1, 0, 0), bpf_insn(0x0f, 0, 6, 0, 0), bpf_insn(0x95, 0, 0, 0, 0)});
	int ctx;
	EXPECT_EQ(bpf_prog_run(p, &ctx), u32(reinterpret_cast<unsigned long>(&ctx)));
	bpf_prog_release_now(p);
}

TEST(BpfInterp, TailCalls)
{
	bpf_prog *target = prog_of({bpf_insn(0xb7, 0, 0, 0, 222), bpf_insn(0x95, 0, 0, 0, 0)});
	bpf_prog *slots[2] = {target, nullptr};
	bpf_map map = {BPF_MAP_TYPE_PROG_ARRAY, 2, {}, slots};
	auto caller = [&](u32 index) {
		return prog_of(lddw(2, reinterpret_cast<unsigned long>(&map)) +
			       std::vector<bpf_instruction>{
				   bpf_insn(0xb7, 3, 0, 0, s32(index)), bpf_insn(0xf5, 0, 0, 0, 0),
				   bpf_insn(0xb7, 0, 0, 0, 111), bpf_insn(0x95, 0, 0, 0, 0)});
	};
	const struct {
		u32 index;
		u32 r0;
	} rows[] = {{0, 222}, {1, 111} /* empty slot */, {2, 111} /* past the size */};
	for (const auto &r : rows) {
		bpf_prog *p = caller(r.index);
		EXPECT_EQ(bpf_prog_run(p, nullptr), r.r0) << r.index;
		bpf_prog_release_now(p);
	}

	/* A program that tail-calls itself, counting its runs in R6: 1 + 33, then it falls through.
	 */
	bpf_prog *self = prog_of(
	    lddw(2, reinterpret_cast<unsigned long>(&map)) +
	    std::vector<bpf_instruction>{bpf_insn(0x07, 6, 0, 0, 1), bpf_insn(0xb7, 3, 0, 0, 0),
					 bpf_insn(0xf5, 0, 0, 0, 0), bpf_insn(0xbf, 0, 6, 0, 0),
					 bpf_insn(0x95, 0, 0, 0, 0)});
	slots[0] = self;
	EXPECT_EQ(bpf_prog_run(self, nullptr), 34u);
	bpf_prog_release_now(self);
	bpf_prog_release_now(target);
}

/*
 * Register numbers are checked once, when a program is finished: a program
 * naming a register beyond the file (here in code after its exit) keeps the
 * checking run, and a tail call from a proven program into one never
 * finished runs it with the checks.
 */
TEST(BpfInterp, RegisterNumbersProvenOnce)
{
	bpf_prog *proven = prog_of({bpf_insn(0xb7, 0, 0, 0, 3), bpf_insn(0x95, 0, 0, 0, 0)});
	EXPECT_TRUE(proven->flags & BPF_PROG_REGS_PROVEN);
	EXPECT_EQ(proven->run, bpf_interp_entries[1]);
	bpf_prog_release_now(proven);

	bpf_prog *beyond = prog_of(
	    {bpf_insn(0xb7, 0, 0, 0, 4), bpf_insn(0x95, 0, 0, 0, 0), bpf_insn(0xb7, 13, 0, 0, 1)});
	EXPECT_FALSE(beyond->flags & BPF_PROG_REGS_PROVEN);
	EXPECT_NE(beyond->run, bpf_interp_entries[1]);
	EXPECT_EQ(bpf_prog_run(beyond, nullptr), 4u);
	bpf_prog_release_now(beyond);

	bpf_prog *unfinished = bpf_prog_new_bare(bpf_prog_size(2), 0);
	ASSERT_NE(unfinished, nullptr);
	unfinished->insns[0] = bpf_insn(0x07, 0, 0, 0, 5); /* R0 += 5 on the caller's registers */
	unfinished->insns[1] = bpf_insn(0x95, 0, 0, 0, 0);
	unfinished->len = 2;
	bpf_prog *slots[1] = {unfinished};
	bpf_map map = {BPF_MAP_TYPE_PROG_ARRAY, 1, {}, slots};
	bpf_prog *caller = prog_of(
	    lddw(2, reinterpret_cast<unsigned long>(&map)) +
	    std::vector<bpf_instruction>{bpf_insn(0xb7, 0, 0, 0, 10), bpf_insn(0xb7, 3, 0, 0, 0),
					 bpf_insn(0xf5, 0, 0, 0, 0), bpf_insn(0x95, 0, 0, 0, 0)});
	EXPECT_EQ(bpf_prog_run(caller, nullptr), 15u);
	bpf_prog_release_now(caller);
	bpf_prog_release_now(unfinished);
}

s32 helper_offset(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return s32(reinterpret_cast<unsigned long>(fn) -
		   reinterpret_cast<unsigned long>(&bpf_helper_anchor));
}

TEST(BpfInterp, Helpers)
{
	/* The processor number is 0 (the call replaces R0). */
	bpf_prog *cpu = prog_of({bpf_insn(0xb7, 0, 0, 0, 5),
				 bpf_insn(0x85, 0, 0, 0, helper_offset(bpf_helper_cpu_number)),
				 bpf_insn(0x95, 0, 0, 0, 0)});
	EXPECT_EQ(bpf_prog_run(cpu, nullptr), 0u);
	bpf_prog_release_now(cpu);
}

TEST(BpfInterp, CallWithArguments)
{
	/* 0xe5 runs the code imm + 1 further on with R1-R5 and its own stack entry. */
	bpf_prog *p = prog_of({bpf_insn(0xb7, 1, 0, 0, 40), bpf_insn(0xb7, 2, 0, 0, 2),
			       bpf_insn(0xe5, 0, 0, 1, 2), bpf_insn(0x95, 0, 0, 0, 0),
			       bpf_insn(0x95, 0, 0, 0, 0), bpf_insn(0xbf, 0, 1, 0, 0),
			       bpf_insn(0x0f, 0, 2, 0, 0), bpf_insn(0x95, 0, 0, 0, 0)});
	EXPECT_EQ(bpf_prog_run(p, nullptr), 42u);
	bpf_prog_release_now(p);
}

TEST(BpfProg, GrowKeepsInstructionsAndRecords)
{
	bpf_prog *p = bpf_prog_new(bpf_prog_size(4), 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->pages, 1);
	p->insns[3] = bpf_insn(0x95, 0, 0, 0, 7);
	bpf_prog_aux *aux = p->aux;
	EXPECT_EQ(bpf_prog_grow(p, 4096, 0), p); /* still one page */
	bpf_prog *q = bpf_prog_grow(p, 3 * 4096 + 1, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q->pages, 4);
	EXPECT_EQ(q->aux, aux);
	EXPECT_EQ(aux->prog, q);
	EXPECT_EQ(q->insns[3].imm, 7);
	bpf_prog_release_now(q);
}

TEST(BpfProg, PatchMovesBranches)
{
	/* A jump over the patched instruction lands on the same target afterwards. */
	bpf_prog *p = bpf_prog_new_bare(bpf_prog_size(4), 0);
	ASSERT_NE(p, nullptr);
	const bpf_instruction insns[] = {bpf_insn(0x05, 0, 0, 1, 0), bpf_insn(0xb7, 0, 0, 0, 1),
					 bpf_insn(0xb7, 0, 0, 0, 9), bpf_insn(0x95, 0, 0, 0, 0)};
	memcpy(p->insns, insns, sizeof(insns));
	p->len = 4;
	const bpf_instruction patch[] = {bpf_insn(0xb7, 0, 0, 0, 2), bpf_insn(0x07, 0, 0, 0, 3)};
	bpf_prog *q = bpf_insn_patch_one(p, 1, patch, 2);
	ASSERT_FALSE(is_error_ptr(q));
	EXPECT_EQ(q->len, 5u);
	EXPECT_EQ(q->insns[0].off, 2);
	u64 regs[BPF_REG_COUNT] = {};
	EXPECT_EQ(bpf_interp_run(regs, q->insns), 9u);
	EXPECT_EQ(bpf_insn_remove(q, 1, 2), 0);
	EXPECT_EQ(q->len, 3u);
	EXPECT_EQ(q->insns[0].off, 0);
	bpf_prog_release_now(q);
}

} // namespace
