/*
 * Classic packet-filter programs: the user's instruction format, the
 * checks every program passes, and their conversion into extended
 * programs (norva/bpf.h) run by the interpreter. A producer (a socket
 * filter, a secure-computing filter) passes its own extra check, which
 * may also rewrite instructions into the forms it gives meaning to.
 */
#pragma once

#include <norva/types.h>

struct bpf_prog;

/* One classic instruction (8 bytes): code, the two jump offsets, the constant. */
struct bpf_classic_insn {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(bpf_classic_insn) == 8);

/* The user's program descriptor (8 bytes): the instruction count and their address. */
struct bpf_classic_descriptor {
	u16 len;
	u16 pad;
	u32 insns;
};
static_assert(sizeof(bpf_classic_descriptor) == 8);

/* A classic program as submitted (kept beside the converted one when asked). */
struct bpf_classic_prog {
	u32 len;
	bpf_classic_insn *insns;
};

#define BPF_CLASSIC_MAX_INSNS 4096
/* Scratch memory words and the stack that holds them. */
#define BPF_CLASSIC_MEM_WORDS 16
#define BPF_CLASSIC_STACK     64

/* A load of the 32-bit word at offset k of the run's context (a rewrite's target). */
#define BPF_CLASSIC_LD_CTX_W 0x21

/* A producer's extra check over the copied program: 0 or an error; it may rewrite. */
using bpf_classic_check_fn = int (*)(bpf_classic_insn *insns, u32 len);

extern "C" {
/* The checks common to every classic program: 0 or -EINVAL. */
[[nodiscard]] int bpf_classic_check(const bpf_classic_insn *insns, u32 len);
/* The extended program of a checked classic one (null: out of memory); *err is set. */
[[nodiscard]] bpf_prog *bpf_classic_convert(const bpf_classic_insn *insns, u32 len, int *err);
/*
 * Copies a program from the user's descriptor, checks it, runs the
 * producer's check, converts and finishes it: 0 with *out set, or
 * -EINVAL, -EFAULT, -ENOMEM, -524 or the producer's error. keep: the
 * classic program stays with it (prog->orig).
 */
[[nodiscard]] int bpf_classic_prog_from_user(bpf_prog **out, const bpf_classic_descriptor *desc,
					     bpf_classic_check_fn check, bool keep);
/* Releases a program made here, with its classic copy. */
void bpf_prog_destroy(bpf_prog *prog);
}
