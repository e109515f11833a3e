/*
 * Load-tracking arithmetic: decay by table and shifts, never a power
 * function; all divisions 64 by 32 bits; an update returns early when less
 * than 1024 ns passed. The common update is inline (sched_internal.h).
 */
#include <norva/bug.h>
#include <norva/math64.h>
#include <norva/pelt.h>
#include <norva/sched.h>

#include "sched_internal.h"

namespace
{

/* Entry n: floor((2^32 - 1) × 2^(-n/32)). */
constexpr u32 pelt_decay_table[32] = {
    0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
    0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
    0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
    0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

constexpr u32 PELT_PERIODS_TO_ZERO = 2016;
/* Saturation: one less than (46718 << 10) - 47742. */
constexpr u64 PELT_SATURATED_UTIL = 47791489;

/* (a × b) >> 32 for a 64-bit a and a 32-bit b. */
inline u64 mul_shr32(u64 a, u32 b)
{
	u64 lo = (a & 0xffffffffu) * b;
	u64 hi = (a >> 32) * b;
	return hi + (lo >> 32);
}

} // namespace

extern "C" {

u64 pelt_decay(u64 value, u32 periods)
{
	if (periods > PELT_PERIODS_TO_ZERO)
		return 0;
	if (periods >= 32) {
		value >>= periods / 32;
		periods %= 32;
	}
	return mul_shr32(value, pelt_decay_table[periods]);
}

u32 pelt_segments(u64 periods, u32 first_part, u32 last_part)
{
	u32 p = u32(periods);
	return u32(pelt_decay(first_part, p) + PELT_MIN_DIVIDER - pelt_decay(PELT_MAX_SUM, p) +
		   last_part);
}

} // extern "C"

namespace
{

/*
 * An update that crosses a period boundary: decay the sums, add the
 * segments since the last update and compute new averages.
 */
int update_across_periods(load_avg_record *sa, u64 delta, unsigned long load,
			  unsigned long runnable, int running, u32 weight)
{
	u64 contrib = delta;
	u32 old_partial = sa->period_partial;
	delta += old_partial;
	u64 periods = delta / PELT_PERIOD;
	u32 p = periods > PELT_PERIODS_TO_ZERO + 1 ? PELT_PERIODS_TO_ZERO + 1 : u32(periods);
	sa->load_sum = pelt_decay(sa->load_sum, p);
	sa->runnable_sum = pelt_decay(sa->runnable_sum, p);
	sa->util_sum = u32(pelt_decay(sa->util_sum, p));
	delta %= PELT_PERIOD;
	if (load)
		contrib = pelt_segments(p, PELT_PERIOD - old_partial, u32(delta));
	sa->period_partial = u32(delta);
	if (load)
		sa->load_sum += u64(load) * contrib;
	if (runnable)
		sa->runnable_sum += (u64(runnable) * contrib) << 10;
	if (running)
		sa->util_sum += u32(contrib << 10);

	u32 divider = PELT_MIN_DIVIDER + sa->period_partial;
	sa->load_avg = u32(div_u64(u64(weight) * sa->load_sum, divider));
	sa->runnable_avg = u32(div_u64(sa->runnable_sum, divider));
	sa->util_avg = sa->util_sum / divider;
	return 1;
}

} // namespace

extern "C" {

/* The rest of an update: the clock went back, or a period boundary was crossed. */
int pelt_update_slow(u64 now, load_avg_record *sa, unsigned long load, unsigned long runnable,
		     int running, u32 weight)
{
	s64 elapsed = s64(now - sa->last_update_time);
	if (elapsed < 0) {
		sa->last_update_time = now;
		return 0;
	}
	u64 delta = u64(elapsed) >> 10;
	/* Within the period (not reached from the inline update): the inline sums. */
	if (delta + sa->period_partial < PELT_PERIOD)
		return pelt_update_inline(now, sa, load, runnable, running, weight);
	sa->last_update_time += delta << 10;
	if (!load)
		runnable = running = 0;
	return update_across_periods(sa, delta, load, runnable, running, weight);
}

int pelt_update_record(u64 now, load_avg_record *sa, unsigned long load, unsigned long runnable,
		       int running, u32 weight)
{
	return pelt_update_inline(now, sa, load, runnable, running, weight);
}

int pelt_update_blocked_entity(u64 now, sched_fair_entity *se)
{
	if (!pelt_update_inline(now, &se->avg, 0, 0, 0, se->load.weight))
		return 0;
	se->avg.util_est &= ~PELT_UTIL_EST_UNCHANGED;
	return 1;
}

int pelt_update_entity(u64 now, cfs_rq *q, sched_fair_entity *se)
{
	return pelt_entity_update_inline(now, q, se);
}

int pelt_update_fair_queue(u64 now, cfs_rq *q)
{
	return pelt_queue_update_inline(now, q);
}

int pelt_update_rt(u64 now, run_queue *rq, int running)
{
	return pelt_update_inline(now, &rq->rt_avg, running, running, running, 1);
}

int pelt_update_dl(u64 now, run_queue *rq, int running)
{
	return pelt_update_inline(now, &rq->dl_avg, running, running, running, 1);
}

int pelt_update_other(run_queue *rq)
{
	u64 now = pelt_clock_now(rq);
	const sched_class_ops *c = rq->curr->class_ops;
	int crossed = pelt_update_rt(now, rq, c == rt_class);
	crossed |= pelt_update_dl(now, rq, c == deadline_class);
	return crossed;
}

void pelt_idle_clock_update(run_queue *rq)
{
	u64 util = u64(rq->fair_queue.avg.util_sum) + rq->rt_avg.util_sum + rq->dl_avg.util_sum;
	if (util > PELT_SATURATED_UTIL)
		rq->lost_idle_ns += u32(rq->clock_task - rq->clock_avg);
	rq->clock_avg = rq->clock_task;
	rq->clock_idle_mark = rq->clock;
	rq->clock_avg_idle = rq->clock_avg - rq->lost_idle_ns;
}

void rq_clock_check_warn(void)
{
	static bool warned;
	if (!warned) {
		warned = true;
		WARN_ON_ONCE(1);
	}
}

} // extern "C"
