/*
 * The test kernel of tasks: after the late scheduler set-up (wrapped),
 * thread 1 runs the case the command line names ("tasks-test=NAME") and
 * prints "N passed, N failed".
 *
 *	reap	200 kernel threads made with task_create exit with their
 *		index; thread 1 waits for each and sees its exit code; the
 *		task count and the free memory are back where they started
 *	signal	a thread in an interruptible wait is woken by a signal
 *		(-ERESTARTSYS); SIGKILL ends a killable wait
 *	reparent the children of an exiting thread become thread 1's
 *	limit	creation fails with -EAGAIN at "threads-max"
 *	bench	the time of a kernel thread's creation and reaping, beside a
 *		switch pair between thread 1 and a partner in the same run
 */
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/vmstat.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_create.h>

#include <asm/current.h>
#include <asm/traps.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_sched_late_init(void);
void __wrap_sched_late_init(void);
}

namespace
{

test_checks checks = {"tasks-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* Waits for the child of that number: its exit code, or the wait's error. */
int reap(int nr)
{
	pid *p = find_get_pid(nr);
	if (!p)
		return -ESRCH;
	wait_request req{};
	req.type = WAIT_FOR_PID;
	req.options = WAIT_EXITED | WAIT_ALL;
	req.pid = p;
	int ret = wait_for_child(&req);
	put_pid(p);
	return ret == nr ? req.status : (ret < 0 ? ret : -EIO);
}

int exit_with_index(void *arg)
{
	return int(reinterpret_cast<uintptr_t>(arg));
}

/* Free pages once the records and stacks freed after a grace period are back. */
long free_pages_settled(void)
{
	rcu_barrier();
	return global_zone_page_state(NR_FREE_PAGES);
}

void case_reap(void)
{
	constexpr unsigned THREADS = 200;
	/* A first round fills the caches (stack slots, slabs) the measured one reuses. */
	for (unsigned i = 0; i < 8; i++)
		(void)reap(kernel_thread_create(exit_with_index, nullptr, "warm", SIGCHLD));
	long free_before = free_pages_settled();
	u32 tasks = task_count;
	unsigned right = 0;
	for (unsigned i = 0; i < THREADS; i++) {
		int nr = kernel_thread_create(
		    exit_with_index, reinterpret_cast<void *>(uintptr_t(i)), "reaped", SIGCHLD);
		if (nr > 0 && reap(nr) == int(i))
			right++;
	}
	_printk(KERN_INFO "tasks-test: %u of %u threads reaped with their code\n", right, THREADS);
	check("every thread is reaped with its exit code", right == THREADS);
	long lost = free_before - free_pages_settled();
	_printk(KERN_INFO "tasks-test: %ld pages less free after the threads\n", lost);
	/* Slack for the per-processor page lists; a record or stack kept per thread is 200 pages.
	 */
	check("the free memory comes back (within 64 pages)", lost <= 64);
	check("the task count is back", task_count == tasks);
	check("thread 1 has no children left", list_empty(&current->children));
}

completion never_done = COMPLETION_INIT(never_done);
volatile int wait_result;

int wait_interruptibly(void *)
{
	/* A kernel thread takes SIGUSR1 as caught, so it only ends the wait. */
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGUSR1 - 1].handler = SIGNAL_HANDLER_KTHREAD_ACCEPT;
	spin_unlock_irq(&current->sighand->siglock);
	wait_result = wait_for_completion_interruptible(&never_done);
	return 0;
}

int wait_killably(void *)
{
	wait_result = wait_for_completion_killable(&never_done);
	return 0;
}

/* Starts fn in a thread, lets it sleep, sends sig, reaps it: the wait's result. */
int signalled_wait(int (*fn)(void *), int sig)
{
	wait_result = 1;
	int nr = kernel_thread_create(fn, nullptr, "sleeper", SIGCHLD);
	if (nr < 0)
		return nr;
	task_struct *t = pid_find_task_in_current_ns(nr);
	while (load_once(t->run_state) == TASK_RUNNING || load_once(t->run_state) == TASK_NEW)
		schedule();
	if (send_sig(sig, t, 0))
		return -EIO;
	(void)reap(nr);
	return wait_result;
}

void case_signal(void)
{
	check("an interruptible wait ends with -ERESTARTSYS",
	      signalled_wait(wait_interruptibly, SIGUSR1) == -ERESTARTSYS);
	check("SIGKILL ends a killable wait",
	      signalled_wait(wait_killably, SIGKILL) == -ERESTARTSYS);
}

completion child_may_exit = COMPLETION_INIT(child_may_exit);
volatile int grandchild;

int grandchild_body(void *)
{
	wait_for_completion(&child_may_exit);
	return 7;
}

int child_body(void *)
{
	grandchild = kernel_thread_create(grandchild_body, nullptr, "grandchild", SIGCHLD);
	return 0;
}

void case_reparent(void)
{
	int nr = kernel_thread_create(child_body, nullptr, "parent", SIGCHLD);
	int code = reap(nr);
	task_struct *g = pid_find_task_in_current_ns(grandchild);
	check("the child exits and is reaped", code == 0);
	check("its child now has thread 1 as parent",
	      g && g->real_parent == current && current->pid == 1);
	complete(&child_may_exit);
	check("thread 1 reaps it", reap(grandchild) == 7);
}

void case_limit(void)
{
	u32 saved = task_limit;
	task_limit = task_count;
	int nr = kernel_thread_create(exit_with_index, nullptr, "refused", SIGCHLD);
	task_limit = saved;
	check("creation at threads-max fails with -EAGAIN", nr == -EAGAIN);
	nr = kernel_thread_create(exit_with_index, nullptr, "allowed", SIGCHLD);
	check("below it creation works again", nr > 0 && reap(nr) == 0);
}

/* The partner of the switch pairs: each round one switch there and one back. */
constexpr unsigned BENCH_ROUNDS = 1000;
completion ping = COMPLETION_INIT(ping), pong = COMPLETION_INIT(pong);

int bench_partner(void *)
{
	for (unsigned i = 0; i < BENCH_ROUNDS; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

void case_bench(void)
{
	constexpr unsigned CREATIONS = 200;
	/* Two creations first: the stack cache is warm, as it is on a running system. */
	for (unsigned i = 0; i < 2; i++)
		(void)reap(kernel_thread_create(exit_with_index, nullptr, "warm", SIGCHLD));
	u64 start = ppc_read_time_base();
	unsigned right = 0;
	for (unsigned i = 0; i < CREATIONS; i++)
		right +=
		    reap(kernel_thread_create(exit_with_index, nullptr, "bench", SIGCHLD)) == 0;
	u64 creation = ppc_read_time_base() - start;

	int partner = kernel_thread_create(bench_partner, nullptr, "partner", SIGCHLD);
	start = ppc_read_time_base();
	for (unsigned i = 0; i < BENCH_ROUNDS; i++) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	u64 pairs = ppc_read_time_base() - start;
	(void)reap(partner);
	_printk(KERN_INFO "tasks-bench: %u fork and reap in %llu time-base ticks, %u switch pairs "
			  "in %llu\n",
		CREATIONS, (unsigned long long)creation, BENCH_ROUNDS, (unsigned long long)pairs);
	check("every benchmark thread is reaped", right == CREATIONS);
}

constexpr test_case cases[] = {
    {"reap", case_reap},   {"signal", case_signal}, {"reparent", case_reparent},
    {"limit", case_limit}, {"bench", case_bench},
};

} // namespace

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	const test_case *c = test_case_selected(boot_command_line, "tasks-test=", cases);
	if (!c)
		return;
	_printk(KERN_INFO "tasks-test: %s\n", c->name);
	c->run();
	test_checks_report(checks);
	panic("tasks-test: finished");
}
