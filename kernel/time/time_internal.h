/*
 * What the time files share among themselves: the arithmetic helpers of
 * the 32-bit processor, the tick rate, and the calls between clock sources,
 * clock events, the tick and timekeeping that no other subsystem makes.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/clocksource.h>
#include <norva/ktime.h>
#include <norva/types.h>

/* (a * mul) >> shift over the exact 96-bit product; shift at most 32. */
static inline u64 time_mul_u64_u32_shr(u64 a, u32 mul, unsigned shift)
{
	u64 lo = u64(u32(a)) * mul, hi = (a >> 32) * mul;
	if (shift == 0)
		return lo + (hi << 32);
	return (lo >> shift) + (hi << (32 - shift));
}

/* (a * mul + add) >> shift over the exact 96-bit sum; shift at most 32. */
static inline u64 time_mul_add_shr(u64 a, u32 mul, u64 add, unsigned shift)
{
	u64 lo = u64(u32(a)) * mul, hi = (a >> 32) * mul;
	/* Sum the 96-bit value as a low 64-bit word plus a carry-extended high word. */
	u64 low = lo + (hi << 32);
	u64 top = (hi >> 32) + (low < lo ? 1 : 0);
	u64 low2 = low + add;
	top += low2 < low ? 1 : 0;
	if (shift == 0)
		return low2;
	return (low2 >> shift) | (top << (64 - shift));
}

/* The high 64 bits of the 128-bit product a * b. */
[[gnu::always_inline]] static inline u64 time_mul_u64_u64_hi(u64 a, u64 b)
{
	u64 al = u32(a), ah = a >> 32, bl = u32(b), bh = b >> 32;
	u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
	u64 mid = (ll >> 32) + u32(lh) + u32(hl);
	return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

/*
 * References on the module that provides a source or a device. Every
 * provider of this system is built in (no owner), so these always succeed;
 * loadable providers take real references once modules can be loaded.
 */
static inline bool time_owner_get(module *owner)
{
	(void)owner;
	return true;
}
static inline void time_owner_put(module *owner)
{
	(void)owner;
}

extern "C" {
/* Timekeeping switches to cs; 0 when cs is now current, else -1. */
[[nodiscard]] int timekeeping_change_source(clocksource *cs);
bool timekeeping_source_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
/* The source timekeeping reads now. */
clocksource *timekeeping_current_source(void);
/* Bit 0: re-check one-shot capability at the next tick. */
extern atomic_t tick_clocks_changed;
}

struct posix_timer;
struct timer_spec;
struct clock_ops;

/* The timer operations of the clocks whose timers are high-resolution timers. */
int posix_hr_timer_create(posix_timer *timer);
int posix_common_timer_set(posix_timer *timer, int flags, const timer_spec *nv, timer_spec *old);
int posix_common_timer_delete(posix_timer *timer);
void posix_common_timer_get(posix_timer *timer, timer_spec *cur);
bool posix_hr_timer_rearm(posix_timer *timer);
s64 posix_hr_timer_forward(posix_timer *timer, ktime_t now);
ktime_t posix_hr_timer_remaining(posix_timer *timer, ktime_t now);
int posix_hr_timer_try_to_cancel(posix_timer *timer);
bool posix_hr_timer_arm(posix_timer *timer, ktime_t expires, bool absolute, bool no_signal);
void posix_hr_timer_wait_running(posix_timer *timer);

/* The CPU clocks: by negative id (null for clocks behind descriptors), and ids 2 and 3. */
extern const clock_ops cpu_clock_ops;
extern const clock_ops process_cpu_clock_ops;
extern const clock_ops thread_cpu_clock_ops;
const clock_ops *cpu_clock_ops_of(s32 id);

struct clockevent_device;
/*
 * clockevent_program and tick_program_next with the monotonic time the
 * caller has just read; a negative now is read on the way when needed.
 */
extern "C" {
[[nodiscard]] int clockevent_program_from(clockevent_device *dev, ktime_t expires, ktime_t now,
					  bool force);
[[nodiscard]] int tick_program_next_from(ktime_t expires, ktime_t now, bool force);
}
