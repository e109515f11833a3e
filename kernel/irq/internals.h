/* What the interrupt core's files share and nothing outside needs. */
#pragma once

#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>

#include <asm/thread_info.h>

static inline bool in_hardirq(void)
{
	return preempt_count() & PCOUNT_HARDIRQ_MASK;
}

static inline void cpu_relax(void)
{
	__asm__ __volatile__("" ::: "memory");
}

/* Handler threads are made once the scheduler runs its tasks. */
static inline bool irq_threads_possible(void)
{
	return load_once(rcu_scheduler_state) == RCU_SCHEDULER_RUNNING;
}

/* The chained placeholder action a cascade line carries. */
extern irq_action chained_action;

extern "C" {
/* The descriptor's /sys/kernel/irq directory (once the set exists), and its removal. */
void irq_sysfs_add(irq_desc *desc);
void irq_sysfs_del(irq_desc *desc);
/* The descriptor dump of a line nobody runs (rate-limited). */
void irq_desc_report_unbound(irq_desc *desc);
/* Wakes an action's handler thread (result IRQ_WAKE_THREAD of its primary). */
void irq_wake_action_thread(irq_desc *desc, irq_action *action);
/* Widens the number column of /proc/interrupts after nr_irqs grew. */
void irq_proc_update_width(unsigned nr);
/* How other lines are tried for an event: off, "irqfixup" or "irqpoll". */
enum irq_misroute_mode { MISROUTE_OFF, MISROUTE_UNHANDLED, MISROUTE_EVERY };
void irq_misroute_set(int mode);
/* The "noirqdebug" option: no unhandled-event accounting for new lines. */
bool irq_debug_disabled(void);
/* Records the longest controller name for /proc/interrupts. */
void irq_proc_note_chip(const irq_chip *chip);
/* An event on a line armed for wake-up during suspend. */
void irq_wake_check(irq_desc *desc);
/* Recomputes whether the line is shown in /proc/interrupts. */
void irq_update_proc_visibility(irq_desc *desc);
}
