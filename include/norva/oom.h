/*
 * Out-of-memory handling: what other subsystems call before reclaim's
 * killer exists.
 */
#pragma once

struct task_struct;

/* The badness of a task that must never be chosen. */
#define OOM_BADNESS_NEVER (-0x7fffffffl - 1)

extern "C" {
/* The badness of t over totalpages pages, or OOM_BADNESS_NEVER. */
long oom_badness(task_struct *t, unsigned long totalpages);
}
