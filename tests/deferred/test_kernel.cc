/*
 * The deferred-work test kernel (kimage-deferred): after the late
 * scheduler set-up, thread 1 finds what start-up made ("kthreadd",
 * "ksoftirqd/0"), starts the first workers and the "async" queue, runs the
 * checks below while the initial task is the idle loop; it prints
 * "N passed, N failed" and powers the console off.
 */
#include <norva/async.h>
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/mm_area.h>
#include <norva/mmzone.h>
#include <norva/rcupdate.h>
#include <norva/task_create.h>
#include <norva/vmalloc.h>
#include <norva/vmstat.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/traps.h>
#include <asm/reg.h>
#include <asm/spr.h>

#include "../../kernel/workqueue_internal.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_sched_late_init(void);
void __wrap_sched_late_init(void);
}

namespace
{

test_checks checks = {"deferred-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

void sleep_jiffies(long n)
{
	store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
	(void)schedule_timeout(n);
}

/* The threads start-up makes, listed by name. */
void case_tasks()
{
	task_struct *kthreadd = kthread_daemon();
	task_struct *ksoftirqd = softirq_thread_task();
	_printk(KERN_INFO "deferred-test: task %d %s\n", kthreadd->pid, kthreadd->comm);
	_printk(KERN_INFO "deferred-test: task %d %s\n", ksoftirqd->pid, ksoftirqd->comm);
	bool names = true;
	const char *expect[] = {"kworker/0:0", "kworker/0:0H"};
	for (int i = 0; i < 2; i++) {
		workqueue_worker *w =
		    list_first_entry(&wq_percpu_pools[i].workers, workqueue_worker, node);
		_printk(KERN_INFO "deferred-test: task %d %s\n", w->task->pid, w->task->comm);
		names &= !strcmp(w->task->comm, expect[i]);
	}
	check("kthreadd is thread 2", kthreadd->pid == 2 && !strcmp(kthreadd->comm, "kthreadd"));
	check("ksoftirqd/0 exists", !strcmp(ksoftirqd->comm, "ksoftirqd/0"));
	check("the per-CPU pools' first workers are named by CPU, ID and H", names);
}

/* A vector that raises itself: at most 10 passes in one run, then ksoftirqd. */
unsigned soft_passes, soft_first_in_thread;
void self_raising(void)
{
	soft_passes++;
	if (!soft_first_in_thread && current == softirq_thread_task())
		soft_first_in_thread = soft_passes;
	if (soft_passes < 15)
		softirq_raise(IRQ_POLL_SOFTIRQ);
}

void case_softirq()
{
	softirq_register(IRQ_POLL_SOFTIRQ, self_raising);
	local_bh_disable();
	softirq_raise(IRQ_POLL_SOFTIRQ);
	local_bh_enable();
	for (int i = 0; i < 100 && soft_passes < 15; i++)
		sleep_jiffies(1);
	_printk(KERN_INFO "deferred-test: %u passes, ksoftirqd from pass %u\n", soft_passes,
		soft_first_in_thread);
	check("a self-raising vector runs 10 passes, then ksoftirqd takes over",
	      soft_first_in_thread == 11 && soft_passes == 15);
	softirq_register(IRQ_POLL_SOFTIRQ, nullptr);
}

/* An item re-queued while it runs. */
DEFINE_COMPLETION(requeue_started);
DEFINE_COMPLETION(requeue_go);
int requeue_runs, requeue_running, requeue_overlaps;
void requeue_fn(work_item *)
{
	requeue_overlaps += requeue_running;
	requeue_running = 1;
	complete(&requeue_started);
	wait_for_completion(&requeue_go);
	requeue_runs++;
	requeue_running = 0;
}

void case_requeue()
{
	work_item w;
	work_init(&w, requeue_fn);
	bool q1 = queue_work(system_percpu_wq, &w);
	wait_for_completion(&requeue_started);
	bool q2 = queue_work(system_percpu_wq, &w);
	bool q3 = queue_work(system_percpu_wq, &w);
	complete_all(&requeue_go);
	bool flushed = flush_work(&w);
	check("an item re-queued while running runs again after, never at once",
	      q1 && q2 && !q3 && flushed && requeue_runs == 2 && !requeue_overlaps);
	check("flush_work of an idle item returns false", !flush_work(&w));
}

/* cancel_work_sync waits for a running item; disable_work_sync keeps it off. */
DEFINE_COMPLETION(slow_started);
int slow_done;
void slow_fn(work_item *)
{
	complete(&slow_started);
	sleep_jiffies(5);
	slow_done++;
}

int plain_runs;
void plain_fn(work_item *)
{
	plain_runs++;
}

void case_cancel()
{
	work_item w;
	work_init(&w, slow_fn);
	(void)queue_work(system_percpu_wq, &w);
	wait_for_completion(&slow_started);
	bool pending = cancel_work_sync(&w);
	check("cancel_work_sync waits for the running item", !pending && slow_done == 1);
	check("afterwards it can be queued again", queue_work(system_percpu_wq, &w));
	(void)flush_work(&w);

	work_item p;
	work_init(&p, plain_fn);
	(void)disable_work_sync(&p);
	bool refused = !queue_work(system_percpu_wq, &p);
	bool enabled = work_enable(&p);
	bool queued = queue_work(system_percpu_wq, &p);
	(void)flush_work(&p);
	check("disable_work_sync refuses queueing until work_enable",
	      refused && enabled && queued && plain_runs == 1);
}

/* Delayed items: delay 0 at once, a delay through the timer. */
unsigned long delayed_ran_at;
void delayed_fn(work_item *)
{
	delayed_ran_at = jiffies;
}

void case_delayed()
{
	delayed_work_item d;
	delayed_work_init(&d, delayed_fn);
	(void)queue_delayed_work(system_percpu_wq, &d, 0);
	bool at_once = !timer_pending(&d.timer);
	(void)flush_work(&d.work);
	check("delayed work with delay 0 is queued at once", at_once && delayed_ran_at);
	delayed_ran_at = 0;
	unsigned long start = jiffies;
	(void)queue_delayed_work(system_percpu_wq, &d, 5);
	for (int i = 0; i < 100 && !delayed_ran_at; i++)
		sleep_jiffies(1);
	check("delayed work runs once its timer expires",
	      delayed_ran_at && long(delayed_ran_at - start) >= 5);
}

/* 100 asynchronous calls. */
int async_done;
void async_fn(void *, async_cookie_t)
{
	async_done++;
}

void case_async()
{
	for (int i = 0; i < 100; i++)
		(void)async_start_on_node(async_fn, nullptr, -1);
	async_wait_all();
	check("100 asynchronous calls complete before async_wait_all returns", async_done == 100);
}

/*
 * Queue flushes by colour: 16 flushers of one queue, each behind an item
 * of its own, use up the 15 colours a flush can wait on, so the last one
 * waits on the overflow list; all complete, each only after its items.
 */
constexpr unsigned FLUSHERS = 16;
DEFINE_COMPLETION(flush_gate);
workqueue *flush_wq;
work_item flush_items[FLUSHERS];
unsigned flush_items_run, flush_order_wrong, flushers_done;
DEFINE_COMPLETION(flushers_finished);

void gated_fn(work_item *w)
{
	if (w == &flush_items[0])
		wait_for_completion(&flush_gate);
	flush_items_run++;
}

int flusher(void *arg)
{
	unsigned i = unsigned(uintptr_t(arg));
	__flush_workqueue(flush_wq);
	/* Everything queued before this flush began has run. */
	if (flush_items_run < i + 1)
		flush_order_wrong++;
	if (++flushers_done == FLUSHERS)
		complete(&flushers_finished);
	return 0;
}

void case_flush_colours()
{
	flush_wq = alloc_workqueue_noprof("flushtest", WQ_PERCPU, 1);
	BUG_ON(!flush_wq);
	task_struct *threads[FLUSHERS];
	for (unsigned i = 0; i < FLUSHERS; i++) {
		work_init(&flush_items[i], gated_fn);
		(void)queue_work(flush_wq, &flush_items[i]);
		threads[i] = kthread_create_on_node(flusher, reinterpret_cast<void *>(uintptr_t(i)),
						    -1, "flusher/%u", i);
		BUG_ON(is_error_ptr(threads[i]));
		(void)wake_up_process(threads[i]);
		sleep_jiffies(1); /* the flusher starts waiting before the next item */
	}
	bool waiting = flushers_done == 0;
	complete(&flush_gate);
	wait_for_completion(&flushers_finished);
	for (task_struct *t : threads)
		(void)kthread_stop_put(t);
	check("16 flushes (15 colours and the overflow) wait for the blocked item", waiting);
	check("every flush completes after the items queued before it",
	      flushers_done == FLUSHERS && !flush_order_wrong && flush_items_run == FLUSHERS);
	destroy_workqueue(flush_wq);
}

/* A kernel-thread runner runs its items one by one in queueing order. */
char runner_log[8];
unsigned runner_len;
struct named_item {
	kthread_runner_work work;
	char name;
};

void runner_fn(kthread_runner_work *w)
{
	runner_log[runner_len++] = record_of(w, named_item, work)->name;
}

void case_runner()
{
	kthread_runner *r = kthread_runner_create(0, -1, "runner");
	BUG_ON(is_error_ptr(r));
	named_item items[3] = {{{}, 'a'}, {{}, 'b'}, {{}, 'c'}};
	for (auto &it : items)
		kthread_runner_work_init(&it.work, runner_fn);
	bool queued = true;
	for (auto &it : items)
		queued &= kthread_runner_queue(r, &it.work);
	bool again = kthread_runner_queue(r, &items[1].work);
	(void)wake_up_process(r->task);
	kthread_runner_flush(r);
	kthread_runner_flush_item(&items[0].work); /* idle: returns at once */
	check("a runner runs its items in queueing order, each once",
	      queued && !again && runner_len == 3 && !memcmp(runner_log, "abc", 3));
	kthread_runner_destroy(r);
}

/* A kernel thread stopped before its first wake-up never runs. */
bool never_ran = true;
int never_fn(void *)
{
	never_ran = false;
	return 0;
}

void case_kthread_stop()
{
	task_struct *t = kthread_create_on_node(never_fn, nullptr, -1, "never");
	BUG_ON(is_error_ptr(t));
	int ret = kthread_stop_put(t);
	check("kthread_stop before the first wake gives -EINTR", ret == -EINTR && never_ran);
}

/*
 * Affinity: a started thread follows the CPUs coming online; a preferred
 * mask only before the start; a thread on the list that is bound since
 * makes "kthreads:online" refuse.
 */
int quick_fn(void *)
{
	return 7;
}

void case_kthread_affinity()
{
	static int marker;
	task_struct *t = kthread_create_on_node(quick_fn, &marker, -1, "affine");
	BUG_ON(is_error_ptr(t));
	/* A dump's read of a thread's data: right for a real one, quietly none for a bad one. */
	auto *guard = static_cast<u8 *>(vmalloc(PAGE_SIZE));
	BUG_ON(!guard);
	check("the fault-free data read finds a thread's data, and none behind a bad pointer",
	      kthread_thread_data_safe(t) == &marker &&
		  !kthread_thread_data_safe(reinterpret_cast<task_struct *>(guard + PAGE_SIZE)));
	vfree(guard);
	(void)kthread_stop_put(t);
	t = kthread_create_on_node(quick_fn, nullptr, -1, "affine");
	BUG_ON(is_error_ptr(t));
	const u32 one = 1;
	check("a preferred mask is taken before the start",
	      kthread_set_preferred_affinity(t, &one) == 0 && *t->allowed_cpus_ref == 1);
	check("\"kthreads:online\" re-applies the listed threads",
	      cpuhp_invoke_step(0, CPUHP_KTHREADS_ONLINE, true, nullptr) == 0);
	kthread_bind_cpu(t, 0);
	check("a listed thread bound since makes the step refuse",
	      cpuhp_invoke_step(0, CPUHP_KTHREADS_ONLINE, true, nullptr) == -EINVAL);
	check("the step's name",
	      !strcmp(cpuhp_step_name(CPUHP_KTHREADS_ONLINE), "kthreads:online"));
	(void)wake_up_process(t);
	sleep_jiffies(2);
	check("a started thread refuses a preferred mask",
	      kthread_set_preferred_affinity(t, &one) == -EINVAL);
	check("its exit takes it off the list",
	      kthread_stop_put(t) == 7 &&
		  cpuhp_invoke_step(0, CPUHP_KTHREADS_ONLINE, true, nullptr) == 0);
}

/* A kernel thread runs on a user address space for a while. */
s32 adopt_refs_inside;
int adopt_fn(void *arg)
{
	auto *mm = static_cast<mm_struct *>(arg);
	kthread_adopt_mm(mm);
	bool on = current->mm == mm && current->active_mm == mm;
	adopt_refs_inside = mm->refs;
	kthread_drop_mm(mm);
	bool off = !current->mm && current->active_mm == mm;
	return on && off ? 1 : 0;
}

void case_kthread_mm()
{
	mm_struct *mm = mm_alloc_new();
	BUG_ON(!mm);
	mm_ref_get(mm); /* the test's own */
	s32 refs = mm->refs;
	task_struct *t = kthread_create_on_node(adopt_fn, mm, -1, "adopt");
	BUG_ON(is_error_ptr(t));
	(void)wake_up_process(t);
	sleep_jiffies(2); /* it runs to its end before the stop */
	int r = kthread_stop_put(t);
	check("a kernel thread adopts an address space with a reference and drops it",
	      r == 1 && adopt_refs_inside == refs + 1);
	/* Its reference now goes from borrower to borrower until a switch to a user space. */
	check("no reference is left behind but the one borrowed", mm->refs <= refs + 1);
	mm_users_put(mm);
	mm_ref_drop(mm);
}

/* A thread that runs until stopped and returns its argument. */
volatile int started_index = -1;
int until_stopped(void *arg)
{
	started_index = int(reinterpret_cast<uintptr_t>(arg));
	while (!kthread_should_stop()) {
		store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
		if (!kthread_should_stop())
			schedule();
		store_once(current->run_state, u32(TASK_RUNNING));
	}
	return int(reinterpret_cast<uintptr_t>(arg));
}

/*
 * Stops rounds threads of kthread_create_on_node, every other one after it
 * has started (it returns its argument) and the rest never woken (-EINTR):
 * how many gave the right result.
 */
unsigned stop_round(unsigned rounds)
{
	unsigned right = 0;
	for (unsigned i = 0; i < rounds; i++) {
		task_struct *t = kthread_create_on_node(
		    until_stopped, reinterpret_cast<void *>(uintptr_t(i)), -1, "stopped/%u", i);
		if (is_error_ptr(t))
			continue;
		bool woken = i % 2;
		if (woken) {
			(void)wake_up_process(t);
			while (started_index != int(i))
				schedule();
		}
		if (kthread_stop_put(t) == (woken ? int(i) : -EINTR))
			right++;
	}
	/* The daemon reaps each thread as it ends; its record goes after a grace period. */
	rcu_barrier();
	return right;
}

/*
 * Free pages, with those on the per-CPU lists, once the slabs that wait
 * for a grace period (type-safe caches) have gone back.
 */
long free_page_count()
{
	rcu_barrier();
	long n = global_zone_page_state(NR_FREE_PAGES);
	for (zone *z = NODE_DATA(0)->node_zones; z < NODE_DATA(0)->node_zones + MAX_NR_ZONES; z++)
		if (z->per_cpu_pageset)
			n += z->per_cpu_pageset->count;
	return n;
}

/* Threads made, run and stopped are reaped, and their memory comes back. */
void case_kthread_reap()
{
	constexpr unsigned THREADS = 200, FILL_ROUNDS_MAX = 8;
	/*
	 * The caches the threads use fill up first; how far one round fills
	 * them depends on how the threads' lifetimes overlap, which moves with
	 * the timing: rounds until the free count settles (a leak never does,
	 * and shows in the measured round).
	 */
	(void)stop_round(THREADS);
	long settled = free_page_count();
	for (unsigned k = 0; k < FILL_ROUNDS_MAX; k++) {
		(void)stop_round(THREADS);
		long now = free_page_count();
		if (now == settled)
			break;
		settled = now;
	}
	u32 tasks = task_count;
	long free_before = free_page_count();
	unsigned right = stop_round(THREADS);
	long free_after = free_page_count();
	_printk(KERN_INFO "deferred-test: %u of %u threads stopped, free pages %ld -> %ld\n", right,
		THREADS, free_before, free_after);
	check("every stopped thread returns its result", right == THREADS);
	check("stopped threads are reaped", task_count == tasks);
	check("free memory is back to its start", free_after == free_before);
}

/* Benchmark: queue-and-run of one item, a switch pair, a soft interrupt raise-and-run. */
constexpr unsigned BENCH_ROUNDS = 200;
DEFINE_COMPLETION(bench_item_done);
DEFINE_COMPLETION(bench_ping);
DEFINE_COMPLETION(bench_pong);
unsigned bench_soft_runs;

void bench_item_fn(work_item *)
{
	complete(&bench_item_done);
}

int bench_partner(void *)
{
	for (unsigned i = 0; i < BENCH_ROUNDS + 1; i++) {
		wait_for_completion(&bench_ping);
		complete(&bench_pong);
	}
	return 0;
}

void bench_soft(void)
{
	bench_soft_runs++;
}

void case_bench()
{
	work_item w;
	work_init(&w, bench_item_fn);
	(void)queue_work(system_percpu_wq, &w); /* the worker's first run, outside the timing */
	wait_for_completion(&bench_item_done);
	u64 t0 = ppc_read_time_base();
	for (unsigned i = 0; i < BENCH_ROUNDS; i++) {
		(void)queue_work(system_percpu_wq, &w);
		wait_for_completion(&bench_item_done);
	}
	u64 item_ticks = ppc_read_time_base() - t0;

	task_struct *partner = kthread_create_on_node(bench_partner, nullptr, -1, "bench");
	BUG_ON(is_error_ptr(partner));
	(void)wake_up_process(partner);
	complete(&bench_ping);
	wait_for_completion(&bench_pong);
	t0 = ppc_read_time_base();
	for (unsigned i = 0; i < BENCH_ROUNDS; i++) {
		complete(&bench_ping);
		wait_for_completion(&bench_pong);
	}
	u64 pair_ticks = ppc_read_time_base() - t0;
	(void)kthread_stop_put(partner);

	softirq_register(IRQ_POLL_SOFTIRQ, bench_soft);
	t0 = ppc_read_time_base();
	for (unsigned i = 0; i < BENCH_ROUNDS; i++) {
		local_bh_disable();
		softirq_raise(IRQ_POLL_SOFTIRQ);
		local_bh_enable();
	}
	u64 soft_ticks = ppc_read_time_base() - t0;
	softirq_register(IRQ_POLL_SOFTIRQ, nullptr);
	_printk(KERN_INFO "deferred-bench: %u work items in %llu time-base ticks, %u switch pairs "
			  "in %llu, %u soft interrupts in %llu\n",
		BENCH_ROUNDS, (unsigned long long)item_ticks, BENCH_ROUNDS,
		(unsigned long long)pair_ticks, BENCH_ROUNDS, (unsigned long long)soft_ticks);
	check("every soft interrupt ran", bench_soft_runs == BENCH_ROUNDS);
}

int run_all(void *)
{
	bool bench = strstr(boot_command_line, "deferred-test=bench");
	_printk(KERN_INFO "deferred-test: %s\n", bench ? "bench" : "all");
	mtspr(SPR_DEC, 1000); /* the tick drives jiffies and the timers */
	/* Start-up made kthreadd, the soft-interrupt thread and the first workers. */
	workqueue_start_topology();
	async_boot_init();
	if (strstr(boot_command_line, "deferred-test=orderly")) {
		/* This image has no /sbin/reboot: the deferred reboot forces a restart. */
		reboot_orderly();
		sleep_jiffies(100);
		check("the deferred reboot restarted the machine", false);
		test_checks_report(checks);
		reboot_power_off();
	}
	if (bench) {
		case_bench();
		test_checks_report(checks);
		reboot_power_off();
	}
	case_tasks();
	case_softirq();
	case_requeue();
	case_cancel();
	case_delayed();
	case_async();
	case_flush_colours();
	case_runner();
	case_kthread_stop();
	case_kthread_affinity();
	case_kthread_mm();
	case_kthread_reap();
	test_checks_report(checks);
	reboot_power_off();
}

} // namespace

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	if (!strstr(boot_command_line, "deferred-test"))
		return;
	/* Thread 1 runs the checks; the idle task is the idle loop. */
	(void)run_all(nullptr);
}
