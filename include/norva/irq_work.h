/*
 * Deferred interrupt work: a function that code in any context asks to
 * have run soon in hard-interrupt context. Queueing takes no lock and
 * allocates nothing; raised items run from the work interrupt, lazy ones
 * from the next tick.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#define IRQ_WORK_PENDING 0x1u
#define IRQ_WORK_BUSY    0x2u
#define IRQ_WORK_LAZY    0x4u
#define IRQ_WORK_CLAIMED 0x20u

struct irq_work {
	irq_work *next;
	u32 flags;
	void (*func)(irq_work *work);
};

#define IRQ_WORK_INIT(fn)                                 \
	{                                                 \
		.next = nullptr, .flags = 0, .func = (fn) \
	}
#define IRQ_WORK_INIT_LAZY(fn)                                        \
	{                                                             \
		.next = nullptr, .flags = IRQ_WORK_LAZY, .func = (fn) \
	}

extern "C" {
bool irq_work_queue(irq_work *work);
void irq_work_run_all(void);
void irq_work_run_lazy(void);
bool irq_work_needs_tick(void);
void irq_work_wait_idle(irq_work *work);

/* The architecture raises the work interrupt (the decrementer). */
void arch_irq_work_raise(void);
/* Whether the periodic tick is stopped (tickless idle). */
bool tick_nohz_tick_stopped(void);
}
