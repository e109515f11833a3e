/*
 * What the targets over drivers and protocols share: the host has one task
 * and no worker threads, so while that task sleeps the machine goes idle
 * here. Soft interrupts, a grace period and every pool's ready work run;
 * then time moves on to the next timer, as on a tickless idle processor,
 * and its timers run; until the task is woken. A sleep that nothing ends
 * within ten minutes of that time stops the target: the task would sleep
 * forever. A target adds the threads its drivers wake (the SCSI error
 * handler, say) as its own idle step.
 *
 * idle_clock_settle lets the machine idle for a while with the task
 * awake, as after an unplug, so that what the teardown left to workers and
 * timers is done before the target counts what is left. Once a target has
 * started (idle_clock_watch), a warning, bug or oops in the kernel's log
 * stops it, as it fails a system test.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <asm/host_dcache.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>
#include <norva/hrtimer.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/srcu.h>
#include <norva/timer.h>

#include "host_workers.h"
#include "kmalloc_balance.h"

/* The target's own step of each idle round (threads its drivers wake). */
inline void (*idle_clock_threads)(void);

/* One round of what an idle machine does before time moves. */
inline void idle_clock_round(void)
{
	local_bh_disable();
	local_bh_enable();
	/* Idle, the processor is in no reader (some worlds run their task with a count held). */
	task_struct *self = get_current();
	u32 held = self->thread_info.preempt_count;
	self->thread_info.preempt_count = 0;
	host_rcu_quiescent();
	self->thread_info.preempt_count = held;
	srcu_run_deferred();
	(void)host_workers_run();
	if (idle_clock_threads)
		idle_clock_threads();
}

/* Time moves to the next timer (at most `left` ticks) and its timers run; the ticks passed. */
inline unsigned long idle_clock_step(unsigned long left)
{
	u64 base = u64(jiffies) * TICK_NSEC;
	u64 next = timer_next_event_ns(jiffies, base);
	unsigned long step = next > base ? (unsigned long)((next - base) / TICK_NSEC) : 1;
	step = step < 1 ? 1 : step > left ? left : step;
	jiffies = jiffies + step;
	host_timers_run();
	return step;
}

inline void idle_clock_pass(void)
{
	task_struct *self = get_current();
	for (unsigned long passed = 0; passed < 600ul * HZ;) {
		idle_clock_round();
		if (load_once(self->run_state) == TASK_RUNNING)
			return;
		passed += idle_clock_step(600ul * HZ - passed);
		if (load_once(self->run_state) == TASK_RUNNING)
			return;
	}
	fprintf(stderr, "idle clock: the task sleeps past every timer\n");
	abort();
}

inline void idle_clock_settle(unsigned ms)
{
	for (unsigned long passed = 0, end = __msecs_to_jiffies(ms); passed < end;) {
		idle_clock_round();
		passed += idle_clock_step(end - passed);
	}
	idle_clock_round();
}

/*
 * The kernel's log goes to standard error only when it reports a fault (a
 * warning, a bug, an oops): the target stops there, as a system test would
 * fail on it. With NORVA_FUZZ_LOG set, all of it goes there.
 */
inline void idle_clock_watch_log(int, const char *text, size_t len)
{
	static const bool all = getenv("NORVA_FUZZ_LOG");
	static bool warning;
	std::string_view t(text, len);
	bool bug = t.starts_with("BUG:") || t.starts_with("Oops");
	warning |= t.starts_with("------------[ cut here ]");
	if (all || warning || bug)
		fwrite(text, 1, len, stderr);
	/* A warning's report ends with the end of its trace. */
	if (!all && (bug || (warning && t.find("---[ end trace") != t.npos)))
		abort();
}

/*
 * First of a target's start-up: the high-resolution timer base and the
 * work queues online (this world runs their workers: flushes may wait for
 * them); threads is the target's own idle step. The log is watched once
 * the start-up is done (idle_clock_watch: the host's stand-ins warn while
 * they start).
 */
inline void idle_clock_install(void (*threads)(void) = nullptr)
{
	static bool started;
	if (!started) {
		started = true;
		hrtimers_boot_init();
		host_workers_online();
	}
	idle_clock_threads = threads;
	host_sleep_hook = idle_clock_pass;
}

/*
 * The end of a target's start-up: from here the log is watched, and the
 * task runs preemptible, as a task of the booted kernel does once the
 * scheduler runs (the host's boot task starts with a count held).
 */
inline void idle_clock_watch(void)
{
	printk_early_console_set(idle_clock_watch_log);
	get_current()->thread_info.preempt_count = 0;
}

/*
 * One input of a target: refused (-1) when longer than `most` bytes; its
 * world started the first time (between the shared start and the watch),
 * then the input run and the kernel memory of its last run counted,
 * `before` runs after the first use (see kmalloc_balanced).
 */
template <class Start, class Run>
int idle_clock_input(size_t size, size_t most, void (*threads)(void), Start start, Run run,
		     int before = 1)
{
	if (size > most)
		return -1;
	static bool started;
	if (!started) {
		started = true;
		idle_clock_install(threads);
		start();
		idle_clock_watch();
	}
	kmalloc_balanced(run, before);
	/* The host's record of cache operations (each DMA mapping's) is for unit tests. */
	host_dcache_log().clear();
	return 0;
}

/*
 * These targets make and free many kernel objects an input: a small
 * sanitizer quarantine keeps a long run within the runner's memory limit
 * (the default one grows to most of it). The environment's options still
 * come first.
 */
extern "C" const char *__asan_default_options(void)
{
	return "quarantine_size_mb=32";
}
