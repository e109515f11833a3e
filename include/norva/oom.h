/*
 * The out-of-memory killer: the badness of a task, the kill request, the
 * hooks of the fault path, task exit and the freezer, and call 448.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/notifier.h>

struct task_struct;
struct signal_state;
struct zone_ref_list;
struct nodemask;
struct sysctl_table_entry;

/* The badness of a task that must never be chosen. */
#define OOM_BADNESS_NEVER (-0x7fffffffl - 1)
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
/* Thread flag bit 17: memory reserves granted to a dying victim. */
#define THREAD_OOM_VICTIM 0x00020000u
/* The choice that stops a selection: a victim is still freeing its memory. */
#define OOM_CHOSEN_ABORT (reinterpret_cast<task_struct *>(~0ul))

/* One request to the killer, on the caller's stack; order -1 is an operator's request. */
struct oom_request {
	zone_ref_list *zonelist;
	nodemask *nodes;
	gfp_mask gfp_mask;
	int order;
	unsigned long totalpages;
	task_struct *chosen;
	long chosen_points;
	int constraint;
};

extern "C" {
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern const sysctl_table_entry vm_oom_kill_table[3];
/* Callers report the pages they freed through the argument (an unsigned long). */
extern notifier_chain_blocking oom_notify_list;

/* The badness of t over totalpages pages, or OOM_BADNESS_NEVER. */
long oom_badness_points(task_struct *t, unsigned long totalpages);
/* True when progress is to be expected. */
bool oom_select_and_kill(oom_request *req);
/* The selection alone: req->chosen is a referenced task, null, or OOM_CHOSEN_ABORT. */
void oom_choose_victim(oom_request *req);
/* A fault ended "out of memory": the fault is retried unless the task is dying. */
void pagefault_out_of_memory(void);
/* Task exit: the victim's reserves end. */
void oom_victim_exited(void);
/* The signal record's release: the victim's address-space hold goes. */
void oom_signal_state_release(signal_state *sig);
bool oom_task_is_victim(task_struct *t);
bool oom_killer_suspend(long timeout);
void oom_killer_resume(void);
/* Call 448. */
long process_memory_release_call(int pidfd, unsigned flags);
/* Start-up: the allocator's seams and the "oom_reaper" thread. */
int oom_start(void);
}
