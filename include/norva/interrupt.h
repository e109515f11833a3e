/*
 * Installed interrupt handlers (irq_action) and the request, free, disable
 * and enable calls drivers use.
 */
#pragma once

#include <norva/irq.h>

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

extern "C" {
void softirq_register(unsigned nr, void (*action)(void));
void softirq_mark_pending(unsigned nr);
u32 softirq_pending(void);
/* Runs the pending soft interrupts (soft-interrupt count raised around them). */
void softirq_run_pending(void);

/* Hard-interrupt entry and exit: the count; the exit runs pending soft interrupts. */
void hardirq_enter(void);
void hardirq_exit(void);

/* The architecture runs the soft-interrupt core on its own stack. */
void ppc_do_softirq_on_own_stack(void);
}
