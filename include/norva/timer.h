/*
 * Timers of the timer wheel: a callback at a jiffies value, run from the
 * timer soft interrupt. The wheel itself lives in kernel/time.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct timer_list {
	timer_list *next;
	timer_list **pprev; /* null while not pending */
	u32 expires;
	void (*function)(timer_list *timer);
	u32 flags;
};
static_assert(__builtin_offsetof(timer_list, expires) == 2 * sizeof(void *));

#define TIMER_DEFERRABLE 0x80000u
#define TIMER_PINNED     0x100000u
#define TIMER_IRQSAFE    0x200000u

extern "C" {
void timer_init_key(timer_list *timer, void (*function)(timer_list *), u32 flags, const char *name,
		    void *key);
void add_timer(timer_list *timer);
void timer_add_on_cpu(timer_list *timer, int cpu);
int mod_timer(timer_list *timer, unsigned long expires);
int KLIBC(timer_delete)(timer_list *timer);
int timer_delete_sync(timer_list *timer);
/* The least body's per-tick check, and its run of the due timers (tests). */
void timer_standin_tick(void);
void timer_standin_run_due(void);
}

static inline void timer_setup(timer_list *timer, void (*function)(timer_list *), u32 flags)
{
	timer_init_key(timer, function, flags, nullptr, nullptr);
}

static inline bool timer_pending(const timer_list *timer)
{
	return timer->pprev != nullptr;
}
