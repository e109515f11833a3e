/*
 * The scheduler test kernel (kimage-sched): the real kernel whose late
 * scheduler set-up is followed by the case named by "sched-test=CASE" on
 * the command line, run in a kernel thread while the initial task becomes
 * the idle loop. Each case prints "sched-test: CASE" first and
 * "N passed, N failed" last.
 *	switch		two kernel threads give each other the processor through
 *			the scheduler 1000 times each (yielding again while the
 *			picking rules keep the yielder), checking r13-r31, CR and
 *			SPRG3 across every switch
 *	completion	two threads ping-pong through a pair of completions
 *	mutex		three threads queue on a held mutex and get it in the
 *			order they arrived
 *	preempt		a busy thread of nice 0 that wakes a second one is
 *			preempted by the tick within 3 ms (the lazy request,
 *			made at a tick once the busy thread's protected run
 *			is over, upgraded at the next tick)
 *	idle		with every thread asleep the idle loop calls the
 *			machine's power-save hook; with "nohlt" it never does
 *	bench		yield pairs between two kernel threads beside bare
 *			register-switch pairs, and the page, kmalloc and
 *			clear_page costs (for make bench)
 *	fifo		a first-in-first-out thread of priority 50 busy for 2 s
 *			(and 100 ms, for the second share to end inside) while a
 *			fair thread counts when it runs: the fair server gives
 *			it 40-60 ms a second, each share starting 900-1000 ms
 *			after the previous one ended
 *	deadline	a deadline thread of 10 ms every 100 ms running flat
 *			out gets 9-11% of a second, throttled between instances
 *	pi		a first-in-first-out thread of priority 10 blocking on
 *			a priority-inheritance mutex held by a fair thread
 *			lifts the holder to priority 10 until the unlock
 *
 * The tick is the idle case's wake-up source: the decrementer's handler is
 * wrapped here, and after the tick's own work it wakes the thread that
 * asked for it.
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/gfp.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rtmutex.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>

#include <asm/current.h>
#include <asm/io_copy.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sections.h>
#include <asm/spr.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_sched_late_init(void);
void __wrap_sched_late_init(void);
void __real_sched_fork_return_tail(task_struct *prev);
void __wrap_sched_fork_return_tail(task_struct *prev);
void __real_ppc_timer_interrupt(saved_regs *regs);
void __wrap_ppc_timer_interrupt(saved_regs *regs);
int sched_test_yield_check(task_struct *next, bool preempt, unsigned long pattern);
}

namespace
{

constexpr unsigned long DEC_FAR = 0x7fffffff;

test_checks checks = {"sched-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* A sleeping thread named name/index running fn(index). */
task_struct *make_thread(int (*fn)(void *), unsigned index, const char *name)
{
	task_struct *t = kthread_create_on_node(fn, reinterpret_cast<void *>(uintptr_t(index)), -1,
						"%s/%u", name, index);
	BUG_ON(is_error_ptr(t));
	return t;
}

/* Signalled by each test thread as it ends. */
DEFINE_COMPLETION(thread_ended);

int thread_end(int result)
{
	complete(&thread_ended);
	return result;
}

/*
 * Wakes the first `woken` of the n threads (the others are woken by them),
 * waits until each has ended, and reaps them: the OR of their results. (A
 * thread stopped before it ran would not run at all.)
 */
int run_threads(task_struct *const *threads, unsigned n, unsigned woken)
{
	for (unsigned i = 0; i < woken; i++)
		(void)wake_up_process(threads[i]);
	for (unsigned i = 0; i < n; i++)
		wait_for_completion(&thread_ended);
	int results = 0;
	for (unsigned i = 0; i < n; i++)
		results |= kthread_stop_put(threads[i]);
	return results;
}

unsigned index_of(void *arg)
{
	return unsigned(reinterpret_cast<uintptr_t>(arg));
}

/* Switching through the scheduler. */
constexpr unsigned YIELDS = 1000;
task_struct *pair[2];
unsigned rounds[2], changed_regs, wrong_sprg3, not_alternated, kept_yields, wrongly_kept;
volatile int last_runner = -1;

int yield_thread(void *arg)
{
	unsigned self = index_of(arg);
	while (rounds[self] < YIELDS) {
		rounds[self]++;
		last_runner = int(self);
		/*
		 * A yield is a hint: the yielder keeps the processor while the
		 * other thread's virtual time is ahead of its own (the other is
		 * not eligible), and yields again.
		 */
		unsigned tries = 0;
		do {
			changed_regs += unsigned(
			    sched_test_yield_check(pair[!self], true, 0x10000000ul * (self + 1)));
			if (mfspr(SPR_SPRG3) != __pa(task_thread(pair[self])))
				wrong_sprg3++;
			if (last_runner != int(self))
				break;
			kept_yields++;
			if (s64(pair[self]->se.vruntime - pair[!self]->se.vruntime) >= 0)
				wrongly_kept++;
		} while (++tries < 100);
		if (last_runner == int(self))
			not_alternated++;
	}
	last_runner = int(self);
	return thread_end(0);
}

void case_switch(void)
{
	for (unsigned i = 0; i < 2; i++)
		pair[i] = make_thread(yield_thread, i, "yield");
	u64 before = sched_nr_switches();
	int results = run_threads(pair, 2, 2);
	u64 switches = sched_nr_switches() - before;
	_printk(KERN_INFO "sched-test: %llu switches\n", (unsigned long long)switches);
	check("both threads ran to the end",
	      results == 0 && rounds[0] == YIELDS && rounds[1] == YIELDS);
	_printk(KERN_INFO "sched-test: %u yields kept the processor\n", kept_yields);
	check("every round gave the other thread the processor", not_alternated == 0);
	check("a yield kept the processor only while the other was ahead", wrongly_kept == 0);
	check("at least 1000 switches each way", switches >= 2 * YIELDS);
	check("r13-r31 and CR survive every switch", changed_regs == 0);
	check("SPRG3 names the running thread", wrong_sprg3 == 0);
}

/* Ping-pong through two completions. */
constexpr unsigned PINGS = 1000;
DEFINE_COMPLETION(ping);
DEFINE_COMPLETION(pong);
unsigned pings, pongs;

int ping_thread(void *)
{
	for (unsigned i = 0; i < PINGS; i++) {
		complete(&ping);
		wait_for_completion(&pong);
		pings++;
	}
	return thread_end(0);
}

int pong_thread(void *)
{
	for (unsigned i = 0; i < PINGS; i++) {
		wait_for_completion(&ping);
		pongs++;
		complete(&pong);
	}
	return thread_end(0);
}

void case_completion(void)
{
	task_struct *threads[2] = {make_thread(ping_thread, 0, "ping"),
				   make_thread(pong_thread, 0, "pong")};
	u64 before = sched_nr_switches();
	int results = run_threads(threads, 2, 2);
	u64 switches = sched_nr_switches() - before;
	check("1000 pings and 1000 pongs", results == 0 && pings == PINGS && pongs == PINGS);
	check("each wait slept (two switches a round)", switches >= 2 * PINGS);
	check("no signal is left over", ping.done_count == 0 && pong.done_count == 0);
}

/* Three waiters on a held mutex. */
DEFINE_MUTEX(contended);
unsigned grant_order[3], grants;

int mutex_thread(void *arg)
{
	mutex_lock(&contended);
	grant_order[grants++] = index_of(arg);
	mutex_unlock(&contended);
	return thread_end(0);
}

void case_mutex(void)
{
	task_struct *waiters[3];
	bool all_blocked = true;
	mutex_lock(&contended);
	/* Each waiter reaches the mutex and sleeps on it before the next starts. */
	for (unsigned i = 0; i < 3; i++) {
		waiters[i] = make_thread(mutex_thread, 2 - i, "waiter");
		(void)wake_up_process(waiters[i]);
		unsigned tries = 0;
		while (load_once(waiters[i]->run_state) == TASK_RUNNING && tries++ < 100)
			(void)sched_yield_to(waiters[i], true);
		all_blocked &= load_once(waiters[i]->run_state) == TASK_UNINTERRUPTIBLE;
	}
	check("each waiter sleeps on the held mutex", all_blocked && grants == 0);
	mutex_unlock(&contended);
	for (unsigned i = 0; i < 3; i++)
		wait_for_completion(&thread_ended);
	int results = 0;
	for (task_struct *t : waiters)
		results |= kthread_stop_put(t);
	check("all three got the mutex", results == 0 && grants == 3);
	check("in the order they arrived",
	      grant_order[0] == 2 && grant_order[1] == 1 && grant_order[2] == 0);
	check("the mutex is free afterwards", !mutex_is_locked(&contended));
}

/* Tick preemption of a busy thread. */
constexpr u64 TB_PER_MS = 60750; /* the time base runs at 60.75 MHz */
constexpr u64 TB_PER_S = 1000 * TB_PER_MS;
/*
 * The woken thread may wait out the busy one's protected run (at most one
 * base slice, 0.7 ms), the tick that then makes the lazy request, and the
 * tick that upgrades it: under 3 ms whatever the phase of the ticks.
 */
constexpr u64 PREEMPT_WITHIN = 3 * TB_PER_MS;
constexpr u64 SPIN_LIMIT = 20 * TB_PER_MS;
task_struct *busy_pair[2];
volatile bool woken_ran;
u64 wake_time, woken_run_time;
unsigned long flags_after_wake;
bool switched_at_wake, busy_saw_woken;
/* Ticks of the busy thread that turned its lazy request into a switch. */
volatile bool watch_busy_ticks;
unsigned lazy_upgrades;

int busy_thread(void *)
{
	u64 switches = sched_nr_switches();
	wake_time = ppc_read_time_base();
	(void)wake_up_process(busy_pair[1]);
	flags_after_wake = thread_flags_read(&current->thread_info);
	switched_at_wake = sched_nr_switches() != switches || woken_ran;
	watch_busy_ticks = true;
	/* Spin with interrupts and preemption on: only the tick can switch. */
	while (!woken_ran && ppc_read_time_base() - wake_time < SPIN_LIMIT)
		;
	watch_busy_ticks = false;
	busy_saw_woken = woken_ran;
	return thread_end(0);
}

int woken_thread(void *)
{
	woken_run_time = ppc_read_time_base();
	woken_ran = true;
	return thread_end(0);
}

void case_preempt(void)
{
	busy_pair[0] = make_thread(busy_thread, 0, "busy");
	busy_pair[1] = make_thread(woken_thread, 1, "woken");
	/* The case runner parked the decrementer: hand it back to the tick. */
	mtspr(SPR_DEC, 1000);
	int results = run_threads(busy_pair, 2, 1);
	u64 latency = woken_run_time - wake_time;
	_printk(KERN_INFO "sched-test: woken thread ran %llu time-base ticks after its wake-up\n",
		(unsigned long long)latency);
	check("both threads are nice 0", nice_of_prio(busy_pair[0]->base_prio) == 0 &&
					     nice_of_prio(busy_pair[1]->base_prio) == 0);
	check("both threads ran to the end", results == 0);
	check("the wake-up made no full request and did not switch",
	      !(flags_after_wake & THREAD_RESCHED) && !switched_at_wake);
	check("a tick upgraded the busy thread's lazy request", lazy_upgrades > 0);
	check("the busy thread was preempted in its loop", busy_saw_woken);
	check("within 3 ms of the wake-up", woken_ran && latency <= PREEMPT_WITHIN);
}

/* The idle loop, woken by the power-save hook or else by the decrementer. */
constexpr unsigned IDLE_ROUNDS = 3;
task_struct *volatile dec_waiter;
unsigned power_save_calls, dec_wakes;
unsigned long waiter_wchan;

void test_power_save(void)
{
	power_save_calls++;
	if (!waiter_wchan)
		waiter_wchan = sched_get_wchan(dec_waiter);
	(void)wake_up_process(dec_waiter);
}

void case_idle(void)
{
	bool nohlt = strstr(boot_command_line, "nohlt");
	ppc_md.power_save = test_power_save;
	/* The case runner parked the decrementer: hand it back to the tick. */
	mtspr(SPR_DEC, 1000);
	for (unsigned i = 0; i < IDLE_ROUNDS; i++) {
		arch_local_irq_disable();
		dec_waiter = current;
		store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
		arch_local_irq_enable();
		schedule();
		dec_waiter = nullptr;
	}
	ppc_md.power_save = nullptr;
	_printk(KERN_INFO "sched-test: %u power-save calls, %u decrementer wake-ups\n",
		power_save_calls, dec_wakes);
	check("schedule lies in the scheduler's text, this case outside it",
	      sched_in_sched_text(reinterpret_cast<unsigned long>(&schedule)) &&
		  !sched_in_sched_text(reinterpret_cast<unsigned long>(&case_idle)));
	/* The sleeper's wait channel is its own code, past the scheduler's frames. */
	if (!nohlt)
		check("the sleeping thread's wait channel lies outside the scheduler",
		      waiter_wchan && ppc_is_kernel_text(waiter_wchan) &&
			  !sched_in_sched_text(waiter_wchan));
	if (nohlt)
		check("with nohlt the idle loop never calls power-save",
		      power_save_calls == 0 && dec_wakes == IDLE_ROUNDS);
	else
		/*
		 * Background threads (kthreadd, ksoftirqd, the timers) may run
		 * first in a round, so that the tick wakes the sleeper before
		 * the idle loop gets there: each round ends one way or the
		 * other, and power-save ends some.
		 */
		check("the idle loop calls power-save when all sleep",
		      power_save_calls > 0 && power_save_calls + dec_wakes >= IDLE_ROUNDS);
}

/*
 * Yield pairs beside bare register-switch pairs, and the page and kmalloc
 * pairs: windows at boot and again once the uptime is past BENCH_LATE_S,
 * where the time base's low word has wrapped (after 70.7 s), so that the
 * scheduler clock's common path is measured at any uptime. Each window is
 * timed in stretches of STRETCH rounds, and only those that no tick
 * interrupted count: a tick cannot move a figure.
 */
constexpr unsigned PAIRS = 1000, PAGE_PAIRS = 1000, KMALLOC_PAIRS = 4000;
constexpr unsigned STRETCH = 100;
constexpr unsigned BENCH_WINDOWS = 4;
constexpr u64 BENCH_LATE_S = 100;
constexpr size_t KMALLOC_SIZE = 64;
volatile bool bench_done;
task_struct *bench_pair[2];

/* The time-base ticks and the rounds of the tick-free stretches. */
struct tick_free {
	u64 ticks;
	unsigned rounds;
};

template <typename Round>
tick_free time_tick_free(unsigned count, Round one)
{
	tick_free r{0, 0};
	for (unsigned done = 0; done < count; done += STRETCH) {
		unsigned long tick = jiffies;
		u64 t0 = ppc_read_time_base();
		for (unsigned i = 0; i < STRETCH; i++)
			one();
		u64 t = ppc_read_time_base() - t0;
		if (jiffies == tick) {
			r.ticks += t;
			r.rounds += STRETCH;
		}
	}
	return r;
}

tick_free yields;
/* The partner runs: a yield to it before then would not switch, and its round would not count. */
DEFINE_COMPLETION(bench_partner_runs);

int bench_yield_thread(void *arg)
{
	unsigned self = index_of(arg);
	if (self == 0) {
		wait_for_completion(&bench_partner_runs);
		yields = time_tick_free(PAIRS, [] { (void)sched_yield_to(bench_pair[1], true); });
		bench_done = true;
	} else {
		complete(&bench_partner_runs);
		while (!bench_done)
			(void)sched_yield_to(bench_pair[0], true);
	}
	return thread_end(0);
}

/* A thread outside the scheduler that only switches back. */
alignas(64) unsigned char raw_record[TASK_STRUCT_SIZE];
struct alignas(THREAD_ALIGN) raw_stack_block {
	unsigned char bytes[THREAD_SIZE];
} raw_stack;
task_struct *raw_task, *raw_back;

int raw_partner(void *)
{
	for (;;)
		ppc_switch_to(raw_task, raw_back);
}

/*
 * One window: PAIRS yield pairs between two new threads, then the allocator
 * pairs, printed unless it is the warm-up; false when they did not run.
 */
bool bench_window(unsigned window, bool warm_up = false)
{
	bench_done = false;
	for (unsigned i = 0; i < 2; i++)
		bench_pair[i] = make_thread(bench_yield_thread, i, "bench");
	int results = run_threads(bench_pair, 2, 2);
	unsigned long long at = ppc_read_time_base() / TB_PER_S;
	if (!warm_up)
		_printk(
		    KERN_INFO
		    "sched-bench: window %u at %llu s: %u yield pairs in %llu time-base ticks\n",
		    window, at, yields.rounds, (unsigned long long)yields.ticks);
	/* The allocator pairs, warm, in the same window. */
	__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	kfree(kmalloc(KMALLOC_SIZE, GFP_KERNEL));
	tick_free pages =
	    time_tick_free(PAGE_PAIRS, [] { __free_pages(alloc_pages(GFP_KERNEL, 0), 0); });
	tick_free kmallocs =
	    time_tick_free(KMALLOC_PAIRS, [] { kfree(kmalloc(KMALLOC_SIZE, GFP_KERNEL)); });
	page *p = alloc_pages(GFP_KERNEL, 0);
	void *addr = page_address(p);
	tick_free clears = time_tick_free(PAGE_PAIRS, [addr] { clear_page(addr); });
	__free_pages(p, 0);
	if (!warm_up)
		_printk(KERN_INFO
			"alloc-bench: window %u at %llu s: %u page pairs in %llu time-base ticks, "
			"%u kmalloc pairs of %u bytes in %llu, %u clear_page in %llu\n",
			window, at, pages.rounds, (unsigned long long)pages.ticks, kmallocs.rounds,
			unsigned(KMALLOC_SIZE), (unsigned long long)kmallocs.ticks, clears.rounds,
			(unsigned long long)clears.ticks);
	return results == 0 && bench_done && yields.rounds && pages.rounds && kmallocs.rounds &&
	       clears.rounds;
}

void case_bench(void)
{
	raw_task = reinterpret_cast<task_struct *>(raw_record);
	task_stack_base(raw_task) = raw_stack.bytes;
	raw_task->flags = TASK_FLAG_KERNEL_THREAD;
	clone_request req{.flags = 0, .stack = 0, .tls = 0, .fn = raw_partner, .fn_arg = nullptr};
	check("the bare partner is made", ppc_copy_thread(raw_task, &req) == 0);
	raw_back = current;
	unsigned long flags = arch_local_irq_save();
	ppc_switch_to(raw_back, raw_task); /* its start-up, outside the timing */
	u64 t0 = ppc_read_time_base();
	for (unsigned i = 0; i < PAIRS; i++)
		ppc_switch_to(raw_back, raw_task);
	u64 bare_ticks = ppc_read_time_base() - t0;
	arch_local_irq_restore(flags);
	_printk(KERN_INFO "sched-bench: %u bare pairs in %llu time-base ticks\n", PAIRS,
		(unsigned long long)bare_ticks);

	bool ran = true;
	u64 least = ~0ull; /* time-base ticks a yield pair, times PAIRS */
	auto window = [&](unsigned w) {
		ran &= bench_window(w);
		if (yields.rounds)
			least = min(least, yields.ticks * PAIRS / yields.rounds);
	};
	/* The first threads and allocations of the case set up what the others reuse. */
	ran &= bench_window(0, true);
	for (unsigned w = 0; w < BENCH_WINDOWS; w++)
		window(w);
	/* Asleep until the late windows: the idle processor skips ahead. */
	while (ppc_read_time_base() < BENCH_LATE_S * TB_PER_S)
		(void)schedule_timeout_uninterruptible(HZ);
	for (unsigned w = BENCH_WINDOWS; w < 2 * BENCH_WINDOWS; w++)
		window(w);
	check("every window's pairs ran, some of each free of ticks", ran);
	check("a yield pair costs more than a bare pair", least > bare_ticks);
	check("the late windows ran after the time base's low word wrapped",
	      ppc_read_time_base() >> 32 != 0);
}

/* Contiguous runs of a thread, told apart by gaps of more than a tick. */
constexpr u64 RUN_GAP = 2 * TB_PER_MS;
constexpr unsigned MAX_RUNS = 64;
struct run_log {
	u64 start[MAX_RUNS], end[MAX_RUNS];
	unsigned count;
	bool overflow;
};

/* Extends the current run, or opens a new one after a gap. */
void run_log_step(run_log *log, u64 now)
{
	if (log->count && now - log->end[log->count - 1] <= RUN_GAP) {
		log->end[log->count - 1] = now;
		return;
	}
	if (log->count == MAX_RUNS) {
		log->overflow = true;
		return;
	}
	log->start[log->count] = log->end[log->count] = now;
	log->count++;
}

/* Fair work under real-time load: 2 s, and time for a share that began just before. */
constexpr u64 FIFO_BUSY = 2 * TB_PER_S + 100 * TB_PER_MS;
task_struct *fifo_pair[2];
volatile bool fifo_busy, fifo_done;
run_log fair_runs;

u64 fifo_start;

int fair_counter_thread(void *)
{
	while (!fifo_done) {
		u64 now = ppc_read_time_base();
		/* A time read before the FIFO thread began, then preempted, is stale. */
		if (fifo_busy && now >= fifo_start)
			run_log_step(&fair_runs, now);
	}
	return thread_end(0);
}

int fifo_busy_thread(void *)
{
	sched_set_fifo_default(current);
	fifo_start = ppc_read_time_base();
	fifo_busy = true;
	while (ppc_read_time_base() - fifo_start < FIFO_BUSY)
		;
	fifo_busy = false;
	fifo_done = true;
	return thread_end(0);
}

void case_fifo(void)
{
	fifo_pair[0] = make_thread(fair_counter_thread, 0, "fair");
	fifo_pair[1] = make_thread(fifo_busy_thread, 1, "fifo");
	mtspr(SPR_DEC, 1000);
	int results = run_threads(fifo_pair, 2, 2);
	bool shares_ok = true, gaps_ok = true;
	unsigned full = 0;
	for (unsigned i = 0; i < fair_runs.count; i++) {
		u64 len = fair_runs.end[i] - fair_runs.start[i];
		/* A share the fair server was running when the FIFO thread began. */
		bool in_progress = fair_runs.start[i] - fifo_start <= RUN_GAP;
		_printk(KERN_INFO "sched-test: fair share %u: %llu ms long%s", i,
			(unsigned long long)(len / TB_PER_MS), in_progress ? " (in progress)" : "");
		if (!in_progress) {
			full++;
			shares_ok &= len >= 40 * TB_PER_MS && len <= 60 * TB_PER_MS;
		}
		if (i) {
			u64 gap = fair_runs.start[i] - fair_runs.end[i - 1];
			_printk(KERN_CONT ", %llu ms after the previous one",
				(unsigned long long)(gap / TB_PER_MS));
			gaps_ok &= gap >= 900 * TB_PER_MS && gap <= 1000 * TB_PER_MS;
		}
		_printk(KERN_CONT "\n");
	}
	check("both threads ran to the end", results == 0);
	check("the FIFO thread ran at priority 50", fifo_pair[1]->prio == 49);
	check("the fair thread had a share in each second", full == 2 && !fair_runs.overflow);
	check("each share 40-60 ms", shares_ok);
	check("each share 900-1000 ms after the previous one ended", gaps_ok);
}

/* A deadline reservation used flat out. */
run_log dl_runs;
u64 dl_runtime_used;
int dl_set_result = 1;

int deadline_thread(void *)
{
	sched_attr a = {};
	a.size = SCHED_ATTR_SIZE;
	a.policy = POLICY_DEADLINE;
	a.runtime = 10000000;
	a.deadline = a.period = 100000000;
	dl_set_result = sched_attr_set_nocheck(current, &a);
	u64 start = ppc_read_time_base();
	u64 runtime0 = sched_task_runtime(current);
	u64 now;
	while ((now = ppc_read_time_base()) - start < TB_PER_S)
		run_log_step(&dl_runs, now);
	dl_runtime_used = sched_task_runtime(current) - runtime0;
	return thread_end(0);
}

void case_deadline(void)
{
	task_struct *t = make_thread(deadline_thread, 0, "deadline");
	mtspr(SPR_DEC, 1000);
	int results = run_threads(&t, 1, 1);
	u64 ran = 0;
	bool gaps_ok = dl_runs.count > 1;
	for (unsigned i = 0; i < dl_runs.count; i++) {
		ran += dl_runs.end[i] - dl_runs.start[i];
		if (i)
			gaps_ok &= dl_runs.start[i] - dl_runs.end[i - 1] >= 80 * TB_PER_MS;
	}
	_printk(KERN_INFO "sched-test: deadline thread ran %llu ms of 1000 in %u runs\n",
		(unsigned long long)(ran / TB_PER_MS), dl_runs.count);
	check("the reservation was admitted", dl_set_result == 0);
	check("the thread ran to the end", results == 0);
	check("9-11% of the second", ran >= 90 * TB_PER_MS && ran <= 110 * TB_PER_MS);
	check("its runtime agrees", dl_runtime_used >= 90000000 && dl_runtime_used <= 110000000);
	check("throttled between instances (10 runs, 80 ms or more apart)",
	      gaps_ok && dl_runs.count >= 9 && dl_runs.count <= 11);
}

/* Priority inheritance through an rt_mutex. */
DEFINE_RT_MUTEX(pi_lock);
task_struct *pi_pair[2];
int holder_prio_boosted, holder_prio_after, holder_prio_before, waiter_saw_prio;
volatile bool waiter_has_lock;

int pi_holder_thread(void *)
{
	rt_mutex_lock(&pi_lock);
	holder_prio_before = current->prio;
	(void)wake_up_process(pi_pair[1]); /* more urgent: it runs and blocks at once */
	holder_prio_boosted = current->prio;
	rt_mutex_unlock(&pi_lock); /* hands over: the waiter runs before we go on */
	holder_prio_after = current->prio;
	return thread_end(waiter_has_lock ? 0 : 1);
}

int pi_waiter_thread(void *)
{
	rt_mutex_lock(&pi_lock);
	waiter_has_lock = true;
	waiter_saw_prio = pi_pair[0]->prio;
	rt_mutex_unlock(&pi_lock);
	return thread_end(0);
}

void case_pi(void)
{
	pi_pair[0] = make_thread(pi_holder_thread, 0, "holder");
	pi_pair[1] = make_thread(pi_waiter_thread, 1, "waiter");
	/* More urgent than the holder from the start: the wake-up runs it at once. */
	(void)sched_policy_set_nocheck(pi_pair[1], POLICY_FIFO, 89);
	int results = run_threads(pi_pair, 2, 1);
	check("both threads ran to the end", results == 0);
	check("the waiter is FIFO priority 10", pi_pair[1]->prio == 10);
	check("the holder starts fair", holder_prio_before == PRIO_NICE_0);
	check("the blocked waiter lifts the holder to 10", holder_prio_boosted == 10);
	check("the boost ends at the unlock",
	      holder_prio_after == PRIO_NICE_0 && waiter_saw_prio == PRIO_NICE_0);
}

constexpr test_case cases[] = {
    {"switch", case_switch}, {"completion", case_completion},
    {"mutex", case_mutex},   {"preempt", case_preempt},
    {"idle", case_idle},     {"bench", case_bench},
    {"fifo", case_fifo},     {"deadline", case_deadline},
    {"pi", case_pi},
};

int run_case(void *arg)
{
	const test_case *c = static_cast<const test_case *>(arg);
	_printk(KERN_INFO "sched-test: %s\n", c->name);
	c->run();
	test_checks_report(checks);
	panic("sched-test: finished");
}

} // namespace

void __wrap_sched_fork_return_tail(task_struct *prev)
{
	/* The bare partner was never the scheduler's. */
	if (current != raw_task)
		__real_sched_fork_return_tail(prev);
}

void __wrap_ppc_timer_interrupt(saved_regs *regs)
{
	bool watched = watch_busy_ticks && current == busy_pair[0];
	u32 before = thread_flags_read(&current->thread_info);
	u64 switches = sched_nr_switches();
	__real_ppc_timer_interrupt(regs);
	/* The interrupt's exit preempts: a full request shows as a switch here. */
	bool full = (thread_flags_read(&current->thread_info) & THREAD_RESCHED) ||
		    sched_nr_switches() != switches;
	if (watched && (before & THREAD_RESCHED_LAZY) && !(before & THREAD_RESCHED) && full)
		lazy_upgrades++;
	if (dec_waiter) {
		/* Still on the interrupt's return path: wake as a handler would. */
		task_thread_info(current)->preempt_count += PCOUNT_HARDIRQ;
		dec_wakes++;
		(void)wake_up_process(dec_waiter);
		dec_waiter = nullptr;
		task_thread_info(current)->preempt_count -= PCOUNT_HARDIRQ;
	}
}

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	const test_case *c = test_case_selected(boot_command_line, "sched-test=", cases);
	if (!c)
		return;
	mtspr(SPR_DEC, DEC_FAR);
	/* Thread 1 runs the case; the idle task is the idle loop. */
	(void)run_case(const_cast<test_case *>(c));
}
