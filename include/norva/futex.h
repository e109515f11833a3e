/*
 * Futexes: 32-bit user words on which threads sleep until another thread
 * wakes them. The keys that identify a word, the system calls, the hooks
 * that process creation, exit and exec call, and the per-task state.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/types.h>

struct task_struct;
struct mm_struct;
struct restart_record;

/* The internal flag word every futex operation carries. */
#define FUTEXF_SIZE          0x0003u
#define FUTEXF_SIZE_32       0x0002u
#define FUTEXF_SHARED        0x0010u
#define FUTEXF_CLOCKRT       0x0020u
#define FUTEXF_HAS_TIMEOUT   0x0040u
#define FUTEXF_NODE          0x0080u
#define FUTEXF_STRICT        0x0100u
#define FUTEXF_MPOL          0x0200u
#define FUTEXF_ROBUST_UNLOCK 0x0400u
#define FUTEXF_PENDING32     0x0800u

/* Kinds of key, in bits 0-1 of word 3. */
#define FUTEX_KEY_PRIVATE 0u
#define FUTEX_KEY_FILE    1u
#define FUTEX_KEY_ANON    2u

/*
 * The identity of a futex word: words 0-1 the address space (private) or
 * a 64-bit sequence number (shared, high half first), word 2 the page
 * address or file page index, word 3 the offset in the page with the kind
 * in bits 0-1, word 4 the node (-1 none). The node takes no part in
 * equality or hashing.
 */
struct futex_word_key {
	u32 word[5];
};
static_assert(sizeof(futex_word_key) == 20);

/* The PI user word. */
#define FUTEX_OWNER_MASK  0x3fffffffu
#define FUTEX_OWNER_DIED  0x40000000u
#define FUTEX_WAITERS_BIT 0x80000000u

/* The futex state of a task. */
#define FUTEX_TASK_RUNNING 0u
#define FUTEX_TASK_EXITING 1u
#define FUTEX_TASK_DEAD    2u

/* The per-task futex state (a member of the task record). */
struct futex_task_state {
	unsigned long robust_head; /* the registered user address, 0: none */
	list_head pi_owned;        /* futex_pi_owner_state's owner links */
	mutex exit_mutex;          /* held for the whole clean-up at exit or exec */
	u32 state;                 /* FUTEX_TASK_* */
	struct futex_pi_owner_state *spare;
};

/* The robust-list head in user memory: three big-endian words. */
#define ROBUST_HEAD_SIZE    12u
#define ROBUST_WALK_LIMIT   2048u
#define ROBUST_PENDING_WORD 8u

/* Timeout layouts of the classic calls. */
#define FUTEX_TIME_32 0
#define FUTEX_TIME_64 1

extern "C" {
/* The classic multiplexed call (221: 32-bit timespec, 422: 64-bit). */
[[nodiscard]] long futex_classic_call(u32 *uaddr, int op, u32 val, unsigned long timeout,
				      u32 *uaddr2, u32 val3);
[[nodiscard]] long futex_classic_time64_call(u32 *uaddr, int op, u32 val, unsigned long timeout,
					     u32 *uaddr2, u32 val3);
/* 449: a wait on up to 128 words. */
[[nodiscard]] long futex_vector_wait_call(void *waiters, u32 count, u32 flags, const void *timeout,
					  int clock);
/* 454, 455, 456. */
[[nodiscard]] long futex_wake_call(u32 *uaddr, unsigned long mask, int count, u32 flags);
[[nodiscard]] long futex_wait_call(u32 *uaddr, unsigned long val, unsigned long mask, u32 flags,
				   const void *timeout, int clock);
[[nodiscard]] long futex_requeue_call(void *waiters, u32 flags, int wake_count, int requeue_count);
/* 300 and 299. */
[[nodiscard]] long robust_list_set_call(unsigned long head, u32 len);
[[nodiscard]] long robust_list_get_call(int tid, unsigned long *head_out, u32 *len_out);

/* The dispatcher of the classic call; timeout is an absolute time or null. */
[[nodiscard]] long futex_dispatch(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2,
				  u32 val2, u32 val3);
/* The process-control call's futex-hash entry: sub-command 2 gives 0, others -EINVAL. */
[[nodiscard]] int futex_private_hash_control(unsigned long sub, unsigned long arg3,
					     unsigned long arg4);
/* The restart of an interrupted timed wait. */
[[nodiscard]] long futex_wait_resume(restart_record *r);

/* A new task's futex state: no robust list, no PI states, state running. */
void futex_task_init(task_struct *t);
/* A released task's spare PI state. */
void futex_task_free(task_struct *t);
/* The clean-up when a thread leaves its address space (exit and exec). */
void futex_thread_teardown(task_struct *t);
/* After exec installed the new address space: the state back to running. */
void futex_state_reset_after_exec(task_struct *t);
/* A recursive fault during the exit: the exit mutex is released, the state dead. */
void futex_teardown_abort(task_struct *t);
/* A new address space gets a fresh sequence number on first use. */
void futex_mm_sequence_reset(mm_struct *mm);
/* Start-up: the hash table. */
void futex_hash_init(void);
}
