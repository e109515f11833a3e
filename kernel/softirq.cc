/*
 * Soft interrupts and tasklets. Ten numbered vectors, each with one
 * handler, marked pending in a bit mask and run with interrupts enabled but
 * bottom halves disabled: on the way out of a hardware interrupt, when
 * bottom halves are re-enabled, or by "ksoftirqd/%u" when they keep coming
 * back. One processing run is bounded by 10 passes and 2 jiffies. Vectors
 * HI and TASKLET run the bottom-half work items, then the tasklets.
 */
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/tick.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>

namespace
{

constexpr unsigned MAX_RESTARTS = 10;
constexpr unsigned long MAX_JIFFIES = 2; /* 2 ms at 1000 Hz */
constexpr u32 TASK_FLAG_MEMALLOC = 0x800;

constinit u32 pending_word;
constinit void (*actions[NR_SOFTIRQS])(void);
constinit task_struct *softirq_thread;

struct tasklet_list {
	tasklet *head;
	tasklet **tail;
};
constinit tasklet_list tasklet_normal = {nullptr, &tasklet_normal.head};
constinit tasklet_list tasklet_high = {nullptr, &tasklet_high.head};

bool in_interrupt_now()
{
	return preempt_count() & PCOUNT_IN_INTERRUPT;
}

bool in_hardirq_now()
{
	return preempt_count() & PCOUNT_HARDIRQ_MASK;
}

void wake_softirq_thread()
{
	if (softirq_thread)
		(void)wake_up_process(softirq_thread);
}

void tasklet_queue(tasklet_list *list, tasklet *t, unsigned nr)
{
	unsigned long flags = arch_local_irq_save();
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
	softirq_raise_irqs_off(nr);
	arch_local_irq_restore(flags);
}

void tasklet_run_list(tasklet_list *list, unsigned nr)
{
	arch_local_irq_disable();
	tasklet *t = list->head;
	list->head = nullptr;
	list->tail = &list->head;
	arch_local_irq_enable();

	while (t) {
		tasklet *next = t->next;
		if (atomic_read(&t->count)) {
			arch_local_irq_disable();
			t->next = nullptr;
			*list->tail = t;
			list->tail = &t->next;
			softirq_mark_pending(nr);
			arch_local_irq_enable();
		} else if (test_and_clear_bit(TASKLET_STATE_SCHEDULED, &t->state)) {
			wake_up_bit(&t->state, TASKLET_STATE_SCHEDULED);
			if (t->use_callback)
				t->callback(t);
			else
				t->func(t->data);
		} else {
			WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n",
				  t->use_callback ? "callback" : "func",
				  t->use_callback ? reinterpret_cast<void *>(t->callback)
						  : reinterpret_cast<void *>(t->func));
		}
		t = next;
	}
}

void tasklet_action(void)
{
	workqueue_bh_run(false);
	tasklet_run_list(&tasklet_normal, TASKLET_SOFTIRQ);
}

void tasklet_hi_action(void)
{
	workqueue_bh_run(true);
	tasklet_run_list(&tasklet_high, HI_SOFTIRQ);
}

/* The soft-interrupt thread's work check and run. */
int softirq_thread_should_run(unsigned)
{
	return load_once(pending_word) != 0;
}

void softirq_thread_run(unsigned)
{
	arch_local_irq_disable();
	if (pending_word) {
		softirq_process_pending(true);
		arch_local_irq_enable();
		if (resched_pending())
			schedule();
		return;
	}
	arch_local_irq_enable();
}

percpu_thread_desc softirq_threads = {
    .store = &softirq_thread,
    .list = {},
    .thread_should_run = softirq_thread_should_run,
    .thread_fn = softirq_thread_run,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = 0,
    .thread_comm = "ksoftirqd/%u",
};

const char *const softirq_names[NR_SOFTIRQS] = {"HI",       "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
						"IRQ_POLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};

/*
 * On the interrupt stack when the architecture's interrupt code is linked
 * (it is what calls hardirq_exit); the reference is weak so that the soft
 * interrupts alone do not pull the interrupt layer into an image.
 */
extern "C" void ppc_do_softirq_on_own_stack(void) __attribute__((weak));

void softirq_on_irq_stack()
{
	if (ppc_do_softirq_on_own_stack)
		ppc_do_softirq_on_own_stack();
	else
		softirq_run_pending();
}

} // namespace

extern "C" {

u32 softirq_counts[NR_SOFTIRQS];

const char *softirq_name(unsigned nr)
{
	return nr < NR_SOFTIRQS ? softirq_names[nr] : nullptr;
}

void softirq_register(unsigned nr, void (*action)(void))
{
	if (nr < NR_SOFTIRQS)
		actions[nr] = action;
}

void softirq_mark_pending(unsigned nr)
{
	if (nr < NR_SOFTIRQS)
		pending_word |= 1u << nr;
}

void softirq_raise_irqs_off(unsigned nr)
{
	softirq_mark_pending(nr);
	if (!in_interrupt_now())
		wake_softirq_thread();
}

void softirq_raise(unsigned nr)
{
	unsigned long flags = arch_local_irq_save();
	softirq_raise_irqs_off(nr);
	arch_local_irq_restore(flags);
}

u32 softirq_pending(void)
{
	return load_once(pending_word);
}

task_struct *softirq_thread_task(void)
{
	return softirq_thread;
}

} // extern "C"

namespace
{

/* An action that left the preemption count changed: reported, and the count put back. Kept
 * out of the loop, whose registers it would otherwise take. */
[[gnu::noinline, gnu::cold]] void softirq_count_mismatch(unsigned nr, int before)
{
	_printk(KERN_ERR "softirq: huh, entered softirq %u %s %p with "
			 "preempt_count %08x, exited with %08x?\n",
		nr, softirq_names[nr], reinterpret_cast<void *>(actions[nr]), unsigned(before),
		unsigned(preempt_count()));
	running_thread_info()->preempt_count = before;
}

} // namespace

extern "C" {

void softirq_process_pending(bool from_thread)
{
	unsigned long end = jiffies + MAX_JIFFIES;
	unsigned restarts = MAX_RESTARTS;
	u32 old_memalloc = current->flags & TASK_FLAG_MEMALLOC;
	current->flags &= ~TASK_FLAG_MEMALLOC;
	preempt_count_add(PCOUNT_SOFTIRQ);

	u32 pending = pending_word;
	for (;;) {
		pending_word = 0;
		arch_local_irq_enable();
		while (pending) {
			unsigned nr = unsigned(__builtin_ctz(pending));
			pending &= pending - 1;
			softirq_counts[nr]++;
			int before = preempt_count();
			if (actions[nr])
				actions[nr]();
			if (preempt_count() != before)
				softirq_count_mismatch(nr, before);
		}
		if (from_thread)
			rcu_tiny_quiescent_state();
		arch_local_irq_disable();
		pending = pending_word;
		if (!pending)
			break;
		if (time_before(jiffies, end) && !resched_pending() && --restarts)
			continue;
		wake_softirq_thread();
		break;
	}

	preempt_count_sub(PCOUNT_SOFTIRQ);
	WARN_ON_ONCE(in_interrupt_now());
	current->flags |= old_memalloc;
}

void softirq_run_pending(void)
{
	unsigned long flags = arch_local_irq_save();
	if (pending_word)
		softirq_process_pending(false);
	arch_local_irq_restore(flags);
}

void softirq_run_now(void)
{
	if (in_interrupt_now())
		return;
	unsigned long flags = arch_local_irq_save();
	/* In process context the task's own stack is deep enough. */
	if (pending_word)
		softirq_process_pending(false);
	arch_local_irq_restore(flags);
}

void local_bh_enable_plain(void)
{
	WARN_ON_ONCE(in_hardirq_now());
	preempt_count_sub(PCOUNT_SOFTIRQ_DISABLE);
}

void __local_bh_enable_ip(unsigned long, unsigned count)
{
	WARN_ON_ONCE(in_hardirq_now());
	preempt_count_sub(int(count) - 1);
	if (!in_interrupt_now() && load_once(pending_word))
		softirq_run_now();
	preempt_count_sub(1);
	if (!preempt_count() && resched_pending())
		preempt_schedule();
}

void hardirq_enter(void)
{
	preempt_count_add(PCOUNT_HARDIRQ);
	/* The outermost interrupt of the idle task may end a stopped-tick period: catch up. */
	if ((current->flags & TASK_FLAG_IDLE) &&
	    (preempt_count() & PCOUNT_IN_INTERRUPT) == PCOUNT_HARDIRQ)
		tick_irq_enter_hook();
}

void hardirq_exit(void)
{
	preempt_count_sub(PCOUNT_HARDIRQ);
	if (!in_interrupt_now() && softirq_pending())
		softirq_on_irq_stack();
	if ((current->flags & TASK_FLAG_IDLE) && !resched_pending() && !in_hardirq_now())
		tick_irq_exit_hook();
}

void tasklet_setup(tasklet *t, void (*callback)(tasklet *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->callback = callback;
	t->use_callback = true;
	t->data = 0;
}

void __tasklet_schedule(tasklet *t)
{
	tasklet_queue(&tasklet_normal, t, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(tasklet *t)
{
	tasklet_queue(&tasklet_high, t, HI_SOFTIRQ);
}

void tasklet_kill(tasklet *t)
{
	if (in_interrupt_now())
		_printk(KERN_NOTICE "softirq: Attempt to kill tasklet from interrupt\n");
	while (test_and_set_bit(TASKLET_STATE_SCHEDULED, &t->state))
		(void)out_of_line_wait_on_bit(&t->state, TASKLET_STATE_SCHEDULED, bit_wait,
					      TASK_UNINTERRUPTIBLE);
	(void)test_and_clear_bit(TASKLET_STATE_SCHEDULED, &t->state);
	wake_up_bit(&t->state, TASKLET_STATE_SCHEDULED);
}

unsigned irq_dynamic_lower_bound(unsigned nr)
{
	return nr;
}

void softirq_start_early(void)
{
	tasklet_normal = {nullptr, &tasklet_normal.head};
	tasklet_high = {nullptr, &tasklet_high.head};
	softirq_register(TASKLET_SOFTIRQ, tasklet_action);
	softirq_register(HI_SOFTIRQ, tasklet_hi_action);
}

void softirq_thread_start(void)
{
	BUG_ON(percpu_thread_register(&softirq_threads));
}

int softirq_threads_start(void)
{
	int ret =
	    __cpuhp_setup_state(CPUHP_SOFTIRQ_DEAD, "softirq:dead", false, nullptr, nullptr, false);
	WARN_ON_ONCE(ret < 0);
	/*
	 * While start-up still runs on the initial (idle) task, it cannot wait
	 * for a new thread: the soft interrupts then run on interrupt exit and
	 * bottom-half enabling only, until softirq_thread_start is called from
	 * a task.
	 */
	if (current != sched_run_queue.idle_task)
		softirq_thread_start();
	return 0;
}
}
early_initcall(softirq_threads_start);
