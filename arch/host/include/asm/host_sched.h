/*
 * The scheduler services of the hosted layer: one task (the current one)
 * until a test starts the scheduler (sched_boot_init). Until then
 * schedule() lets a grace period pass (a sleeping task is quiescent) and
 * aborts the test when that did not wake the current task: it would sleep
 * forever. A test that runs stand-ins of other tasks sets host_sleep_hook,
 * which schedule() calls before that verdict.
 */
#pragma once

#include <norva/mutex.h>
#include <norva/sched.h>
#include <norva/wait.h>

extern "C" {
/* The scheduler clock the tests set (ns). */
extern u64 host_sched_clock_ns;
/* Called by schedule() of the one task when it would still sleep (null: nothing to run). */
extern void (*host_sleep_hook)(void);
/* Register switches so far. */
unsigned long host_switch_count(void);
void host_sched_note_switch(void);
/*
 * Gives a task a host stack on which it runs body(arg) after its fork
 * return, and then ends as a dead task; switches into it are real.
 */
void host_thread_setup(task_struct *t, void (*body)(void *), void *arg);
/* Runs the timer wheel's expired timers, as the timer soft interrupt would. */
void host_timers_run(void);
/* Forgets every host thread (between tests). */
void host_threads_reset(void);
/* Calls of schedule() so far. */
unsigned long host_schedule_calls(void);
/* The range of addresses sched_in_sched_text reports as the scheduler's. */
void host_sched_set_text(unsigned long start, unsigned long end);
/* The initial process's timers all disarmed again (between tests). */
void host_process_timers_reset(void);
/* A test task as a copy of the boot task would be: the initial process, timers disarmed. */
void host_task_process_init(task_struct *t);
}
