/*
 * Host threads for the scheduler's tests: a task given a body with
 * host_thread_setup runs it on a host stack of its own, and the register
 * switch into such a task (or back into a task that left through it) is a
 * real context switch. A switch to a task without a host stack only makes
 * it current, as the tests that drive every task from one stack expect.
 * The tests run the timer wheel's expired timers themselves.
 */
#include <cstdio>
#include <cstdlib>
#include <ucontext.h>

#include <asm/host_sched.h>
#include <asm/irqflags.h>
#include <asm/switch_to.h>
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/timer.h>

#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define HOST_FIBERS_ANNOTATED 1
#endif

namespace
{

constexpr size_t HOST_THREAD_STACK = 128 * 1024;
constexpr int HOST_THREADS = 320;

struct host_thread {
	task_struct *task;
	ucontext_t context;
	void *stack;
	size_t stack_size;
	void (*body)(void *);
	void *arg;
	bool started;
};

host_thread threads[HOST_THREADS];

/* The task that ran before the switch, handed to the one that resumes. */
task_struct *switched_from;

host_thread *thread_of(task_struct *t, bool create)
{
	for (host_thread &h : threads)
		if (h.task == t)
			return &h;
	if (!create)
		return nullptr;
	for (host_thread &h : threads)
		if (!h.task) {
			h = {};
			h.task = t;
			return &h;
		}
	fprintf(stderr, "hosted layer: too many host threads\n");
	abort();
}

void fiber_enter(host_thread *to)
{
#ifdef HOST_FIBERS_ANNOTATED
	__sanitizer_start_switch_fiber(nullptr, to->stack, to->stack_size);
#else
	(void)to;
#endif
}

void fiber_arrived(void)
{
#ifdef HOST_FIBERS_ANNOTATED
	__sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void thread_entry(void)
{
	fiber_arrived();
	host_thread *self = thread_of(host_current_task, false);
	self->started = true;
	/* The first code of a new task: the fork return path. */
	sched_fork_return_tail(switched_from);
	self->body(self->arg);
	sched_task_dead_switch();
}

} // namespace

extern "C" {

void host_thread_setup(task_struct *t, void (*body)(void *), void *arg)
{
	host_thread *h = thread_of(t, true);
	h->body = body;
	h->arg = arg;
	h->stack_size = HOST_THREAD_STACK;
	h->stack = malloc(HOST_THREAD_STACK);
	getcontext(&h->context);
	h->context.uc_stack.ss_sp = h->stack;
	h->context.uc_stack.ss_size = HOST_THREAD_STACK;
	h->context.uc_link = nullptr;
	makecontext(&h->context, thread_entry, 0);
}

void host_threads_reset(void)
{
	for (host_thread &h : threads) {
		free(h.stack);
		h = {};
	}
}

task_struct *ppc_switch_to(task_struct *prev, task_struct *next)
{
	if (!arch_irqs_disabled_flags(arch_local_save_flags())) {
		fprintf(stderr, "hosted layer: register switch with interrupts on\n");
		abort();
	}
	host_sched_note_switch();
	host_current_task = next;
	host_thread *to = thread_of(next, false);
	if (!to)
		return prev;
	/* The task leaving keeps its place: a host stack of its own or the test's. */
	host_thread *from = thread_of(prev, true);
	switched_from = prev;
	fiber_enter(to);
	swapcontext(&from->context, &to->context);
	fiber_arrived();
	return switched_from;
}

void host_timers_run(void)
{
	timer_softirq_action();
}

} // extern "C"
