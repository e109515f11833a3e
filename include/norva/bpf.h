/*
 * Extended packet-filter programs: the instruction format, the program
 * record with its auxiliary record, allocation, growth and release, the
 * choice of the interpreter entry point by stack depth, and the
 * interpreter. Programs are produced inside the kernel from classic
 * programs (norva/filter.h); there is no loader call and no compiler.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/gfp.h>
#include <norva/mutex.h>
#include <norva/types.h>
#include <norva/workqueue.h>

/* One instruction (8 bytes): opcode, dst in the high nibble and src in the low, offset, imm. */
struct bpf_instruction {
	u8 code;
	u8 regs;
	s16 off;
	s32 imm;
};
static_assert(sizeof(bpf_instruction) == 8);

constexpr bpf_instruction bpf_insn(u8 code, unsigned dst, unsigned src, s16 off, s32 imm)
{
	return bpf_instruction{code, u8((dst & 0xf) << 4 | (src & 0xf)), off, imm};
}
constexpr unsigned bpf_dst(const bpf_instruction &i)
{
	return i.regs >> 4;
}
constexpr unsigned bpf_src(const bpf_instruction &i)
{
	return i.regs & 0xf;
}

/* Registers: R0 result, R1-R5 arguments, R6-R9 kept, R10 frame; two the kernel's own. */
#define BPF_REG_COUNT 13
#define BPF_REG_FP    10
#define BPF_REG_TMP   11
#define BPF_REG_AX    12

/* Largest stack a program may use; the entry points serve 32-byte steps of it. */
#define BPF_STACK_MAX   512
#define BPF_ENTRY_COUNT 16
/* Tail calls one run may make. */
#define BPF_TAIL_CALL_LIMIT 33

/* Program flag bits. */
#define BPF_PROG_COMPILED          0x0001
#define BPF_PROG_COMPILE_REQUESTED 0x0002
#define BPF_PROG_COMPILE_REQUIRED  0x0004
#define BPF_PROG_BLINDING          0x0008
#define BPF_PROG_HAS_LINE_INFO     0x0010
#define BPF_PROG_SLEEPABLE         0x0020
#define BPF_PROG_READ_ONLY         0x0040 /* pages made read-only */
#define BPF_PROG_REGS_PROVEN       0x0080 /* every register number within the file */

/* Program types of this system. */
#define BPF_PROG_TYPE_SOCKET_FILTER 1

struct bpf_prog;
struct bpf_classic_prog;

/* Per-processor run statistics. */
struct alignas(16) bpf_prog_stats {
	u64 runs;
	u64 nsecs;
	u64 misses;
	u64 reserved;
};
static_assert(sizeof(bpf_prog_stats) == 32);

/* A map's owner record: the first program that used a program-holding map. */
struct bpf_map_owner {
	u32 type;
	u32 attach_type;
	bool compiled;
	bool set;
};

/* A map as a program sees it; only program arrays (types 3, 14, 16) matter here. */
struct bpf_map {
	u32 type;
	u32 max_entries;
	bpf_map_owner owner;
	bpf_prog **slots; /* a program array's programs (null: empty slot) */
};

#define BPF_MAP_TYPE_PROG_ARRAY  3
#define BPF_MAP_TYPE_CPUMAP      14
#define BPF_MAP_TYPE_DEVMAP_HASH 16

struct bpf_prog_aux {
	bpf_prog *prog;
	u32 stack_depth;
	u32 used_map_count;
	bpf_map **used_maps;
	mutex used_maps_mutex;
	void *line_info;
	void *kfunc_table;
	void *poke_table;
	bpf_prog **subprogs;
	u32 subprog_count;
	work_item release_work;
	u32 id;
};

/* Run function: (context, first instruction) -> the program's 32-bit result. */
using bpf_run_fn = u32 (*)(const void *ctx, const bpf_instruction *insn);

struct bpf_prog {
	u16 pages;
	u16 flags;
	u32 type;
	u32 expected_attach_type;
	u32 len;
	bpf_prog_stats *stats;
	u32 *active;
	bpf_run_fn run;
	bpf_prog_aux *aux;
	bpf_classic_prog *orig;
	bpf_instruction insns[];
};

static inline unsigned long bpf_prog_size(u32 len)
{
	return sizeof(bpf_prog) + len * sizeof(bpf_instruction);
}

/* Runs a finished program over ctx. */
static inline u32 bpf_prog_run(const bpf_prog *prog, const void *ctx)
{
	return prog->run(ctx, prog->insns);
}

/* The call-with-arguments entry table's form. */
using bpf_args_fn = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_instruction *insn);

extern "C" {
extern bpf_prog bpf_placeholder_prog;
extern const bpf_run_fn bpf_interp_entries[BPF_ENTRY_COUNT];
extern const bpf_args_fn bpf_interp_args_entries[BPF_ENTRY_COUNT];

[[nodiscard]] bpf_prog *bpf_prog_new(unsigned long size, gfp_mask extra);
[[nodiscard]] bpf_prog *bpf_prog_new_bare(unsigned long size, gfp_mask extra);
[[nodiscard]] bpf_prog *bpf_prog_grow(bpf_prog *prog, unsigned long size, gfp_mask extra);
void bpf_prog_release_now(bpf_prog *prog);
void bpf_prog_release(bpf_prog *prog);
/* Chooses the run function and makes the instructions read-only; *err 0 or an error. */
bpf_prog *bpf_prog_pick_runtime(bpf_prog *prog, int *err);
/* The interpreter over a register file of BPF_REG_COUNT words; R0 at the exit. */
u64 bpf_interp_run(u64 *regs, const bpf_instruction *insn);

u64 bpf_helper_anchor(u64, u64, u64, u64, u64);
u32 bpf_run_unsupported(const void *ctx, const bpf_instruction *insn);
void bpf_helper_random_seed(void);
u64 bpf_helper_random32(u64, u64, u64, u64, u64);
u64 bpf_helper_cpu_number(u64, u64, u64, u64, u64);

/* Whether map may hold prog (a program array's first program fixes its owner). */
[[nodiscard]] bool bpf_prog_map_owner_check(bpf_map *map, const bpf_prog *prog);
/* Replaces instruction at by the n of patch; the program (maybe moved) or an error pointer. */
[[nodiscard]] bpf_prog *bpf_insn_patch_one(bpf_prog *prog, u32 at, const bpf_instruction *patch,
					   u32 n);
/* Removes n instructions from at, moving the branches across them; 0 or -ERANGE. */
[[nodiscard]] int bpf_insn_remove(bpf_prog *prog, u32 at, u32 n);
/* The IDs of an array's programs (placeholders skipped) into a user buffer: the count or an error.
 */
[[nodiscard]] int bpf_prog_array_ids_to_user(bpf_prog *const *array, u32 count, u32 *user_ids,
					     u32 room);
bpf_prog *bpf_compile_passthrough(bpf_prog *prog);
}
