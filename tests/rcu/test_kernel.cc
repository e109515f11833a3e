/*
 * The RCU test kernel (kimage-rcu): the real kernel whose last start-up
 * step runs the case named by "rcu-test=CASE" in a kernel thread while the
 * initial task becomes the idle loop. Each case prints "rcu-test: CASE"
 * first and "N passed, N failed" last.
 *	callbacks	a callback queued from a thread runs after its next
 *			context switch, from soft interrupt 9 on the tick's
 *			exit; rcu_barrier after ten returns with all ten run
 *			in order
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/string.h>

#include <asm/hw_irq.h>
#include <asm/ppc_time.h>
#include <asm/processor.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

namespace
{

test_checks checks = {"rcu-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

struct tracked {
	rcu_callback head;
	int id;
};

constexpr int CALLBACKS = 10;
int order[CALLBACKS];
volatile int runs, off_stack_runs;

bool on_softirq_stack(void)
{
	uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
	return (sp & ~uintptr_t(THREAD_SIZE - 1)) == reinterpret_cast<uintptr_t>(ppc_softirq_stack);
}

void record_run(rcu_callback *head)
{
	if (!on_softirq_stack())
		off_stack_runs = off_stack_runs + 1;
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

/* Waits up to about 10 ms of time base for the callbacks to have run n times. */
bool wait_runs(int n)
{
	u64 end = ppc_read_timebase() + 600000;
	while (runs < n && ppc_read_timebase() < end)
		barrier();
	return runs >= n;
}

void case_callbacks(void)
{
	tracked one = {{}, 0};
	call_rcu(&one.head, record_run);
	/* A context switch is the quiescent state; the tick's exit runs soft interrupt 9. */
	int pid = kernel_thread_create(partner, nullptr, "rcu-partner", 0);
	BUG_ON(pid < 0);
	wait_for_completion(&partner_done);
	check("a callback runs after a context switch, with no one asking", wait_runs(1));
	check("it ran on the soft-interrupt stack", off_stack_runs == 0);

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
}

constexpr test_case cases[] = {{"callbacks", case_callbacks}};

int run_case(void *arg)
{
	const test_case *c = static_cast<const test_case *>(arg);
	_printk(KERN_INFO "rcu-test: %s\n", c->name);
	c->run();
	test_checks_report(checks);
	panic("rcu-test: finished");
}

int rcu_test_main(void)
{
	const test_case *c = test_case_selected(boot_command_line, "rcu-test=", cases);
	if (!c)
		return 0;
	int pid = kernel_thread_create(run_case, const_cast<test_case *>(c), "rcu-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
	return 0;
}

} // namespace

late_initcall(rcu_test_main);
