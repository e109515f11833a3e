/*
 * Secure computing: a thread's mode and its chain of classic filter
 * programs, copied at creation and released at exit. The filter machinery
 * (the program checker, building a program from user memory, running it)
 * belongs to the packet-filter code; until that code exists the least
 * forms here check a program's shape and keep it, and every system call
 * of a filtered thread is allowed.
 */
#pragma once

#include <norva/refcount.h>
#include <norva/types.h>

struct task_struct;

/* One classic filter instruction (8 bytes): code, two jump offsets, constant. */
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

/* A built program: its length and a kernel copy of the instructions. */
struct bpf_classic_prog {
	u32 len;
	bpf_classic_insn *insns;
};

/* The system calls a filter's always-allowed bitmap covers. */
#define SECCOMP_BITMAP_CALLS 473
#define SECCOMP_BITMAP_WORDS ((SECCOMP_BITMAP_CALLS + 31) / 32)

/* A filter of the chain, newest first; shared by the threads created after it. */
struct seccomp_filter {
	refcount_t refs;
	seccomp_filter *prev;
	bpf_classic_prog *prog;
	u32 always_allowed[SECCOMP_BITMAP_WORDS];
};

/* The thread's state: mode (0 off, 1 strict, 2 filter, 3 being killed), filter count, newest
 * filter. */
struct seccomp_state {
	u32 mode;
	u32 filter_count;
	seccomp_filter *filter;
};

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT   1
#define SECCOMP_MODE_FILTER   2
#define SECCOMP_MODE_DEAD     3

/* The filter return that allows a call; the architecture word of this processor. */
#define SECCOMP_RET_ALLOW    0x7fff0000u
#define SECCOMP_ARCH_POWERPC 20u

extern "C" {
/* The checker of classic filter programs: 0 or -EINVAL. */
[[nodiscard]] int seccomp_filter_check(const bpf_classic_insn *insns, u32 len);
/*
 * Builds a program from the user's descriptor with the checker: 0 with
 * *out set, or -EFAULT, -EINVAL, -ENOMEM, or the checker's error.
 */
[[nodiscard]] int bpf_classic_prog_from_user(bpf_classic_prog **out,
					     const bpf_classic_descriptor *desc,
					     int (*checker)(const bpf_classic_insn *, u32),
					     bool keep);
void bpf_prog_destroy(bpf_classic_prog *prog);
/* Sets t's mode and its system-call work flag. */
void seccomp_mode_set(task_struct *t, u32 mode, u32 flags);
/* At creation: the child shares the creator's chain. At exit: the task's reference goes. */
void seccomp_fork(task_struct *child);
void seccomp_release(task_struct *t);

/*
 * The always-allowed bitmap of a new filter over prog: a copy of prev's
 * (all calls when prev is none) less every call for which the program
 * does not provably return SECCOMP_RET_ALLOW.
 */
void seccomp_always_allowed(const bpf_classic_prog *prog, const u32 *prev, u32 *out);
/* Whether an always-allowed bitmap holds every call it covers. */
[[nodiscard]] bool seccomp_allows_every_call(const u32 *bitmap);
}
