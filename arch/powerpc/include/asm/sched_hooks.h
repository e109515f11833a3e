/*
 * What the entry, exit and switch code needs of the scheduler: the call
 * that picks the next task, and the preemption entry of the interrupt
 * return to kernel code (which loops until the reschedule flag is clear).
 */
#pragma once

extern "C" {
void schedule(void);
void preempt_schedule_from_irq(void);
}
