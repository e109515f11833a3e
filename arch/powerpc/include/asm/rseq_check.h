/*
 * The restartable-sequence check on the way back to user mode: a task
 * interrupted inside a registered critical section resumes at the
 * section's abort address. The per-task registration (area, signature,
 * event bytes) belongs to the restartable-sequence calls; this is the
 * check they run on the frame.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

struct saved_regs;

/* The user area's descriptor pointer and a critical-section descriptor, big-endian. */
struct rseq_user_area {
	be32 cpu_id_start;
	be32 cpu_id;
	be32 cs_hi, cs_lo;
	be32 flags;
	be32 node_id;
	be32 mm_cid;
	be32 pad;
};
static_assert(sizeof(rseq_user_area) == 32);
static_assert(__builtin_offsetof(rseq_user_area, cs_hi) == 8);

struct rseq_user_cs {
	be32 version;
	be32 flags;
	be32 start_hi, start_lo;
	be32 post_commit_hi, post_commit_lo;
	be32 abort_hi, abort_lo;
};
static_assert(sizeof(rseq_user_cs) == 32);

extern "C" {
/*
 * Runs the check for the area at user address `area` registered with
 * `signature`: 0 when the frame may return (nip moved to the abort address
 * when it lay inside the section), -EFAULT when the area or the section is
 * broken (the task gets SIGSEGV).
 */
[[nodiscard]] int rseq_exit_check(saved_regs *regs, unsigned long area, u32 signature);
}
