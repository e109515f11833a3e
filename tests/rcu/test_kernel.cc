/*
 * The RCU test kernel (kimage-rcu): the real kernel whose last start-up
 * step runs the case named by "rcu-test=CASE" on thread 1, which sleeps
 * while it waits, while the initial task is the idle loop. Each case
 * prints "rcu-test: CASE" first and "N passed, N failed" last.
 *	callbacks	a callback queued from a thread runs after its next
 *			context switch, in soft interrupt 9 on the soft-interrupt
 *			thread, without waiting for a tick; rcu_barrier after
 *			ten returns with all ten run in order; rcu_barrier of
 *			three, synchronize_rcu and synchronize_srcu each return
 *			within their bound, SRCU's grace period on a worker of
 *			the system work queue
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/kthread.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/rcupdate_wait.h>
#include <norva/sched.h>
#include <norva/srcu.h>
#include <norva/string.h>

#include <asm/ppc_time.h>
#include <asm/thread_info.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

namespace
{

test_checks checks = {"rcu-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* Time-base ticks per microsecond (60.75 MHz). */
constexpr u64 TB_PER_US = 61;

struct tracked {
	rcu_callback head;
	int id;
};

constexpr int CALLBACKS = 10;
int order[CALLBACKS];
volatile int runs, off_thread_runs, outside_softirq_runs;

void record_run(rcu_callback *head)
{
	if (get_current() != softirq_thread_task())
		off_thread_runs = off_thread_runs + 1;
	if (!(preempt_count() & PCOUNT_SOFTIRQ_MASK))
		outside_softirq_runs = outside_softirq_runs + 1;
	int id = record_of(head, tracked, head)->id;
	if (runs < CALLBACKS)
		order[runs] = id;
	runs = runs + 1;
}

DEFINE_COMPLETION(partner_done);

int partner(void *)
{
	complete(&partner_done);
	return 0;
}

/* Microseconds since a time-base reading. */
u64 us_since(u64 tb)
{
	return (ppc_read_timebase() - tb) / TB_PER_US;
}

/* Sleeps a jiffy at a time, for at most 10, until the callbacks have run n times. */
bool wait_runs(int n)
{
	for (int i = 0; runs < n && i < 10; i++)
		(void)schedule_timeout_uninterruptible(1);
	return runs >= n;
}

srcu_struct test_srcu;
volatile bool srcu_on_worker;

void note_srcu_context(rcu_callback *head)
{
	srcu_on_worker = get_current()->flags & TASK_FLAG_WORKER;
	complete(&record_of(head, rcu_gp_waiter, head)->done);
}

void case_callbacks(void)
{
	tracked one = {{}, 0};
	/*
	 * Start just after a tick and with start-up's deferred work done, so
	 * that no tick or other task comes between the switch and the thread.
	 */
	(void)schedule_timeout_uninterruptible(5);
	call_rcu(&one.head, record_run);
	/* A context switch is the quiescent state that raises soft interrupt 9. */
	int pid = kernel_thread_create(partner, nullptr, "rcu-partner", 0);
	BUG_ON(pid < 0);
	wait_for_completion(&partner_done);
	check("a callback runs after a context switch, with no one asking", wait_runs(1));
	check("it ran in soft interrupt 9", outside_softirq_runs == 0);
	check("the switch woke the soft-interrupt thread for it", off_thread_runs == 0);

	runs = 0;
	tracked items[CALLBACKS];
	for (int i = 0; i < CALLBACKS; i++) {
		items[i] = {{}, i};
		call_rcu(&items[i].head, record_run);
	}
	rcu_barrier();
	bool in_order = runs == CALLBACKS;
	for (int i = 0; in_order && i < CALLBACKS; i++)
		in_order = order[i] == i;
	check("rcu_barrier returns after all ten, in order", in_order);

	/* A tick is 1000 us: none of these waits for one. */
	runs = 0;
	for (int i = 0; i < 3; i++) {
		items[i] = {{}, i};
		call_rcu(&items[i].head, record_run);
	}
	u64 t0 = ppc_read_timebase();
	rcu_barrier();
	u64 barrier_us = us_since(t0);
	t0 = ppc_read_timebase();
	synchronize_rcu();
	u64 sync_us = us_since(t0);
	BUG_ON(init_srcu_struct(&test_srcu) != 0);
	t0 = ppc_read_timebase();
	synchronize_srcu(&test_srcu);
	u64 srcu_us = us_since(t0);
	rcu_gp_waiter w;
	completion_init(&w.done);
	call_srcu(&test_srcu, &w.head, note_srcu_context);
	wait_for_completion(&w.done);
	cleanup_srcu_struct(&test_srcu);
	_printk(KERN_INFO "rcu-test: rcu_barrier of 3 in %llu us, synchronize_rcu in %llu us, "
			  "synchronize_srcu in %llu us\n",
		barrier_us, sync_us, srcu_us);
	check("rcu_barrier of three returns within 100 us", runs == 3 && barrier_us <= 100);
	check("synchronize_rcu returns within 10 us", sync_us <= 10);
	check("synchronize_srcu returns within 500 us", srcu_us <= 500);
	check("SRCU's grace period runs on the system work queue", srcu_on_worker);
}

constexpr test_case cases[] = {{"callbacks", case_callbacks}};

/* The initcalls run on thread 1, which sleeps in the waits; the idle task idles. */
int rcu_test_main(void)
{
	const test_case *c = test_case_selected(boot_command_line, "rcu-test=", cases);
	if (!c)
		return 0;
	_printk(KERN_INFO "rcu-test: %s\n", c->name);
	c->run();
	test_checks_report(checks);
	panic("rcu-test: finished");
}

} // namespace

late_initcall(rcu_test_main);
