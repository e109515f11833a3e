/*
 * Scheduler services of the hosted layer (see asm/host_sched.h): the
 * single-task schedule() of the library's tests, the scheduler-text query
 * and, for the scheduler's own tests, a fake clock (the register switch
 * and the fake timer are threads.cc).
 */
#include <cstdio>
#include <cstdlib>

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>
#include <norva/blkdev.h>

namespace
{
unsigned long schedule_calls;
unsigned long host_switches;
unsigned long sched_text_start, sched_text_end;
} // namespace

extern "C" {
u64 host_sched_clock_ns;
void (*host_sleep_hook)(void);

unsigned long host_switch_count(void)
{
	return host_switches;
}

void host_single_task_schedule(void)
{
	schedule_calls++;
	task_struct *self = host_current_task;
	if (load_once(self->run_state) == TASK_RUNNING)
		return;
	/* As before any sleep: what the task plugged goes to its queues first. */
	if (self->plug)
		blk_plug_flush(self->plug, true);
	/* A sleeping task is quiescent: the grace period's callbacks may wake it. */
	host_rcu_quiescent();
	if (host_sleep_hook && load_once(self->run_state) != TASK_RUNNING)
		host_sleep_hook();
	if (load_once(self->run_state) != TASK_RUNNING) {
		fprintf(stderr, "hosted layer: schedule() would sleep forever\n");
		abort();
	}
}

void host_sched_note_switch(void)
{
	host_switches++;
}

u64 sched_clock_gated(void)
{
	return host_sched_clock_ns;
}

/* The host tests' clock is always on. */
void sched_clock_boot_init(void) {}

unsigned long host_schedule_calls(void)
{
	return schedule_calls;
}

bool sched_in_sched_text(unsigned long addr)
{
	return addr >= sched_text_start && addr < sched_text_end;
}

void host_sched_set_text(unsigned long start, unsigned long end)
{
	sched_text_start = start;
	sched_text_end = end;
}
}
