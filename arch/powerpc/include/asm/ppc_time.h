/*
 * The time base and decrementer services of the architecture: the clock
 * source and clock-event device they back, the scheduler clock, the delays
 * and the frequencies found at boot.
 */
#pragma once

#include <norva/time64.h>
#include <norva/types.h>

struct clockevent_device;
struct saved_regs;

#define PPC_DEFAULT_TB_FREQ   125000000u
#define PPC_DEFAULT_PROC_FREQ 1000000000u
#define PPC_DECREMENTER_MAX   0x7fffffffULL

extern "C" {
extern u32 ppc_tb_freq;
extern u32 ppc_proc_freq;
extern u32 tb_ticks_per_sec;
extern u32 tb_ticks_per_jiffy;
extern u32 tb_ticks_per_usec;
extern u64 ppc_boot_tb;
extern u64 sched_clock_scale;
extern u32 sched_clock_shift;
extern u64 decrementer_max;

u64 ppc_read_timebase(void);
[[nodiscard]] int ppc_decrementer_program(u32 ticks, clockevent_device *dev);
void ppc_decrementer_off(clockevent_device *dev);
void ppc_timer_interrupt(saved_regs *regs);
void ppc_irq_work_raise(void);
bool ppc_irq_work_pending(void);
u64 sched_clock(void);
/* The scheduler clock counts from boot_tb (0 there). */
void ppc_sched_clock_start(u64 boot_tb);
void udelay(unsigned long usecs);
void ppc_delay_ticks(u32 ticks);
void ppc_calibrate_delay(void);
void ppc_suspend_disable_irqs(void);
void ppc_suspend_enable_irqs(void);
/* The frequencies and everything derived from them (ticks per jiffy, the scheduler clock's scale).
 */
void ppc_time_set_frequencies(u32 tb_freq, u32 proc_freq);
void ppc_time_init(void);
/* The kernel's time zone from the offset the board's time-initialisation hook gave. */
void ppc_time_zone_from_board(void);

/* Runs the deferred interrupt work (the interrupt core's). */
void irq_work_run(void);
}
