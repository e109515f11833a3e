/*
 * Installed interrupt handlers (irq_action) and the request, free, disable
 * and enable calls drivers use.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/bitmap.h>
#include <norva/irq.h>
#include <norva/preempt.h>

#include <asm/thread_info.h>

/* Action flags. */
#define IRQF_TRIGGER_MASK 0xfu
#define IRQF_SHARED       0x80u
#define IRQF_PROBE_SHARED 0x100u
#define IRQF_PERCPU       0x400u
#define IRQF_NOBALANCING  0x800u
#define IRQF_IRQPOLL      0x1000u
#define IRQF_ONESHOT      0x2000u
#define IRQF_NO_SUSPEND   0x4000u
#define IRQF_FORCE_RESUME 0x8000u
#define IRQF_NO_THREAD    0x10000u
#define IRQF_EARLY_RESUME 0x20000u
#define IRQF_COND_SUSPEND 0x40000u
#define IRQF_NO_AUTOEN    0x80000u
#define IRQF_NO_DEBUG     0x100000u
#define IRQF_COND_ONESHOT 0x200000u

/* The number that means "no line connected". */
#define IRQ_NOTCONNECTED 0x80000000u

/* Thread flag bits of an action. */
#define IRQTF_RUNTHREAD     0
#define IRQTF_WARNED        2
#define IRQTF_FORCED_THREAD 3
#define IRQTF_READY         4
#define IRQTF_TASK_REF      5

struct task_struct;
struct device;

struct irq_action {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	irq_action *next;
	irq_handler_t thread_fn;
	task_struct *thread;
	irq_action *secondary;
	u32 irq;
	u32 flags;
	unsigned long thread_flags;
	u32 thread_mask;
	const char *name;
	void *dir;
};
static_assert(__builtin_offsetof(irq_action, irq) == 7 * sizeof(void *));

extern "C" {
[[nodiscard]] int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
				       u32 flags, const char *name, void *dev_id);
[[nodiscard]] int request_irq_either_context(unsigned irq, irq_handler_t handler, u32 flags,
					     const char *name, void *dev_id);
const char *free_irq(unsigned irq, void *dev_id);
void irq_wake_thread(unsigned irq, void *dev_id);
[[nodiscard]] int disable_irq_nosync(unsigned irq);
void disable_irq(unsigned irq);
void enable_irq(unsigned irq);
void synchronize_irq(unsigned irq);
[[nodiscard]] int irq_set_irq_wake(unsigned irq, u32 on);

/*
 * The non-maskable and per-CPU forms, for controllers that support them
 * (none of the console's): an NMI request needs IRQF_PERCPU, a line not
 * enabled by request and the controller's NMI set-up; a per-CPU request a
 * per-CPU-devid line.
 */
[[nodiscard]] int request_nmi(unsigned irq, irq_handler_t handler, u32 flags, const char *name,
			      void *dev_id);
const char *free_nmi(unsigned irq, void *dev_id);
[[nodiscard]] int request_percpu_irq(unsigned irq, irq_handler_t handler, const char *name,
				     void *percpu_dev_id);
const char *free_percpu_irq(unsigned irq, void *percpu_dev_id);
void enable_percpu_irq(unsigned irq, u32 type);
void disable_percpu_irq(unsigned irq);
[[nodiscard]] int prepare_percpu_nmi(unsigned irq);
void teardown_percpu_nmi(unsigned irq);
/* The controller-state setter; -EINVAL when the controller has none. */
[[nodiscard]] int irq_set_irqchip_state(unsigned irq, u32 which, bool state);

/*
 * A request freed with the device (name null: the device's name); 0 or a
 * negative error, reported unless it is a deferred probe.
 */
[[nodiscard]] int devm_request_threaded_irq(device *dev, unsigned irq, irq_handler_t handler,
					    irq_handler_t thread_fn, u32 flags, const char *name,
					    void *dev_id);
/* Frees a managed request before its device goes; a missing one warns. */
void devm_release_irq(device *dev, unsigned irq, void *dev_id);

/* Suspend: disables device lines, arms wake-up sources; resume undoes it. */
void irq_suspend_lines(void);
void irq_resume_lines(bool early);
/* The first interrupt that woke the system from suspend, or 0. */
unsigned irq_pm_wakeup_irq(void);

/*
 * One pass of an action's handler thread after its run request: runs the
 * thread function and finishes the oneshot protocol. The handler thread's
 * loop calls it; false when no run was requested.
 */
bool irq_thread_run_once(irq_desc *desc, irq_action *action);
}

static inline int request_irq(unsigned irq, irq_handler_t handler, u32 flags, const char *name,
			      void *dev_id)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

/* Soft interrupts: deferred handlers run on interrupt exit, in priority order. */
enum softirq_nr : unsigned {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

/* The soft-interrupt count's step for disabling bottom halves. */
#define PCOUNT_SOFTIRQ_DISABLE 0x200

/* A deferred function run from the TASKLET (or HI) vector, queued at most once. */
struct tasklet {
	tasklet *next;
	unsigned long state; /* bit TASKLET_STATE_SCHEDULED */
	atomic_t count;      /* disable count: non-zero keeps it queued */
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(tasklet *t);
	};
	unsigned long data;
};
#define TASKLET_STATE_SCHEDULED 0

extern "C" {
void softirq_register(unsigned nr, void (*action)(void));
/* Sets the vector's pending bit (interrupts off). */
void softirq_mark_pending(unsigned nr);
/* Marks pending and, outside interrupt context, wakes the soft-interrupt thread. */
void softirq_raise_irqs_off(unsigned nr);
void softirq_raise(unsigned nr);
u32 softirq_pending(void);
/* The vector's name ("HI" ... "RCU"), and its run counts (for /proc/softirqs). */
const char *softirq_name(unsigned nr);
extern u32 softirq_counts[NR_SOFTIRQS];
/* "ksoftirqd/0", once created. */
task_struct *softirq_thread_task(void);
/*
 * Runs the pending vectors, interrupts disabled on entry and exit: at most
 * 10 passes and 2 jiffies, then the soft-interrupt thread takes over.
 */
void softirq_process_pending(bool from_thread);
/* The own-stack entry: processes what is pending, interrupts saved around it. */
void softirq_run_pending(void);
/* Outside interrupt context, processes what is pending now. */
void softirq_run_now(void);
/* Re-enables bottom halves without running anything. */
void local_bh_enable_plain(void);
/* Re-enables bottom halves (count 0x200 or 0x201) and runs what is pending. */
void __local_bh_enable_ip(unsigned long ip, unsigned count);

/* Hard-interrupt entry and exit: the count; the exit runs pending soft interrupts. */
void hardirq_enter(void);
void hardirq_exit(void);

/* The architecture runs the soft-interrupt core on its own stack. */
void ppc_do_softirq_on_own_stack(void);

void tasklet_setup(tasklet *t, void (*callback)(tasklet *t));
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
/* Waits until the tasklet is not scheduled and leaves it so. */
void tasklet_kill(tasklet *t);
/* The lowest number of dynamically allocated interrupt lines: nr itself. */
unsigned irq_dynamic_lower_bound(unsigned nr);

/* Start-up: the tasklet vectors (main start routine), then "ksoftirqd/0" (from a task). */
void softirq_start_early(void);
void softirq_thread_start(void);
}

static inline void local_bh_disable(void)
{
	preempt_count_add(PCOUNT_SOFTIRQ_DISABLE);
}

static inline void local_bh_enable(void)
{
	__local_bh_enable_ip(0, PCOUNT_SOFTIRQ_DISABLE);
}

static inline void tasklet_schedule(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHEDULED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHEDULED, &t->state))
		__tasklet_hi_schedule(t);
}

static inline void tasklet_disable_nosync(tasklet *t)
{
	atomic_inc(&t->count);
}

static inline void tasklet_enable(tasklet *t)
{
	atomic_dec(&t->count);
}
