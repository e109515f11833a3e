/*
 * Secure computing: a thread's mode and its chain of filters. Each filter
 * is a classic program (norva/filter.h) converted and run by the
 * interpreter on the call's data; the lowest action of the chain decides
 * the call. A filter may hand calls to a supervisor through a listener
 * descriptor.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/refcount.h>
#include <norva/types.h>
#include <norva/wait_head.h>

struct bpf_prog;
struct bpf_classic_insn;
struct file;
struct poll_registration;
struct saved_regs;
struct task_struct;

/* The call numbers the allow cache covers (one bit each). */
#define SECCOMP_CACHE_CALLS 473
#define SECCOMP_CACHE_WORDS ((SECCOMP_CACHE_CALLS + 31) / 32)

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT   1
#define SECCOMP_MODE_FILTER   2
#define SECCOMP_MODE_DEAD     3

/* Filter results: the action in the high half, data in the low half. */
#define SECCOMP_RET_KILL_PROCESS 0x80000000u
#define SECCOMP_RET_KILL_THREAD  0x00000000u
#define SECCOMP_RET_TRAP         0x00030000u
#define SECCOMP_RET_ERRNO        0x00050000u
#define SECCOMP_RET_USER_NOTIF   0x7fc00000u
#define SECCOMP_RET_TRACE        0x7ff00000u
#define SECCOMP_RET_LOG          0x7ffc0000u
#define SECCOMP_RET_ALLOW        0x7fff0000u
#define SECCOMP_RET_ACTION_FULL  0xffff0000u
#define SECCOMP_RET_DATA         0x0000ffffu

/* The architecture word of this processor (32-bit big-endian). */
#define SECCOMP_ARCH_POWERPC 20u

/* Attach flags. */
#define SECCOMP_ATTACH_TSYNC         0x01u
#define SECCOMP_ATTACH_LOG           0x02u
#define SECCOMP_ATTACH_SPEC_ALLOW    0x04u
#define SECCOMP_ATTACH_NEW_LISTENER  0x08u
#define SECCOMP_ATTACH_TSYNC_ESRCH   0x10u
#define SECCOMP_ATTACH_WAIT_KILLABLE 0x20u
#define SECCOMP_ATTACH_MASK          0x3fu

/* Longest chain: the sum of (length + 4) over its filters. */
#define SECCOMP_CHAIN_INSNS_MAX 32768

/* A filter program's input (64 bytes, big-endian). */
struct seccomp_call_data {
	s32 nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(seccomp_call_data) == 64);

struct seccomp_listener_state {
	atomic_t requests;
	u32 flags; /* bit 0: synchronous wake-up */
	u64 next_id;
	list_head calls;
};

/* One attached filter; shared along the tree of chains. */
struct seccomp_filter_prog {
	refcount_t refs;
	refcount_t users;
	u8 log;
	u8 wait_killable_recv;
	u32 cache[SECCOMP_CACHE_WORDS];
	seccomp_filter_prog *prev;
	bpf_prog *prog;
	seccomp_listener_state *notif;
	mutex notify_lock;
	waitqueue_head wqh;
};

/* The thread's state: mode, filter count, newest filter. */
struct seccomp_state {
	u32 mode;
	atomic_t filter_count;
	seccomp_filter_prog *filter;
};

/*
 * Whether a filtered thread's call nr is allowed by the allow cache of its
 * newest filter, so that the entry path may run it at once.
 */
static inline bool seccomp_cache_covers(const seccomp_state *s, u32 nr)
{
	const seccomp_filter_prog *f = s->filter;
	return s->mode == SECCOMP_MODE_FILTER && f && nr < SECCOMP_CACHE_CALLS &&
	       (f->cache[nr / 32] >> (nr % 32) & 1);
}

extern "C" {
/* Call 358: operation 0 strict, 1 attach, 2 action available, 3 notification sizes. */
[[nodiscard]] long seccomp_config(unsigned op, unsigned flags, unsigned long uargs);
/* The process-control path: mode 1 strict, mode 2 attach without flags. */
[[nodiscard]] long seccomp_control_set(unsigned long mode, unsigned long filter);
[[nodiscard]] long seccomp_mode_get(void);

/*
 * Before a call of a thread with the work bit: true runs it; otherwise
 * the call is skipped and *result is what it returns.
 */
[[nodiscard]] bool seccomp_check(saved_regs *regs, long *result);
void seccomp_filter_fork_share(task_struct *t);
void seccomp_chain_detach(task_struct *t);
void seccomp_mode_enter(task_struct *t, u32 mode, u32 flags);
/* The classic whitelist of filters (rewrites context, length loads): 0 or -EINVAL. */
[[nodiscard]] int seccomp_insn_whitelist(bpf_classic_insn *insns, u32 len);
/* The allow-cache evaluator: whether a classic program certainly allows call nr. */
[[nodiscard]] bool seccomp_cache_allows(const bpf_classic_insn *insns, u32 len, u32 nr);

/* User notification: true runs the call; else *result is what it returns. */
[[nodiscard]] bool seccomp_user_notify(int nr, seccomp_filter_prog *match,
				       const seccomp_call_data *sd, long *result);
long seccomp_listener_ioctl(file *f, unsigned cmd, unsigned long arg);
u32 seccomp_listener_poll(file *f, poll_registration *reg);
int seccomp_listener_release(struct inode *i, file *f);

/* "actions_avail" and "actions_logged" under kernel/seccomp. */
extern const struct sysctl_table_entry seccomp_sysctl_table[2];
}
