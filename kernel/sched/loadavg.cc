/*
 * The 1-, 5- and 15-minute load averages: every 5 s window the run
 * queue's active count (runnable plus uninterruptible) is folded in with
 * a decay per average, in fixed point with 11 fraction bits. Windows
 * missed while the tick was stopped are applied at once with the power of
 * the factor.
 */
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>

#include "sched_internal.h"

extern "C" {
long load_avg_tasks;
unsigned long load_avg_values[3];
unsigned long load_avg_due;
}

namespace
{

constexpr unsigned long FOLD_DELAY = 10;
constexpr unsigned long EXP[3] = {LOAD_AVG_EXP_1, LOAD_AVG_EXP_5, LOAD_AVG_EXP_15};

long load_avg_idle_delta[2];
unsigned long load_avg_index;

long active_change(run_queue *rq)
{
	long active = long(rq->nr_running) + rq->nr_uninterruptible;
	long delta = 0;
	if (active != rq->load_fold_active) {
		delta = active - rq->load_fold_active;
		rq->load_fold_active = active;
	}
	return delta;
}

unsigned long decay(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long long v =
	    (unsigned long long)load * exp + (unsigned long long)active * (LOAD_AVG_ONE - exp);
	if (active >= load)
		v += LOAD_AVG_ONE - 1;
	return (unsigned long)(v / LOAD_AVG_ONE);
}

int load_avg_write_slot(void)
{
	unsigned long idx = load_once(load_avg_index);
	if (!time_before(jiffies, load_avg_due))
		idx++;
	return int(idx & 1);
}

} // namespace

extern "C" {

/* x^n in fixed point with 11 fraction bits, rounding each product. */
unsigned long load_avg_power(unsigned long x, unsigned long n)
{
	unsigned long long result = LOAD_AVG_ONE;
	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += LOAD_AVG_ONE / 2;
				result /= LOAD_AVG_ONE;
			}
			n >>= 1;
			if (!n)
				break;
			x = (unsigned long)(((unsigned long long)x * x + LOAD_AVG_ONE / 2) /
					    LOAD_AVG_ONE);
		}
	}
	return (unsigned long)result;
}

void sched_get_load_average(unsigned long loads[3], unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (load_once(load_avg_values[i]) + offset) << shift;
}

void load_avg_tick_fold(run_queue *rq)
{
	if (time_before(jiffies, rq->load_fold_due))
		return;
	long delta = active_change(rq);
	if (delta)
		__atomic_add_fetch(&load_avg_tasks, delta, __ATOMIC_RELAXED);
	rq->load_fold_due += LOAD_AVG_WINDOW;
}

void load_avg_idle_enter(void)
{
	long delta = active_change(&sched_run_queue);
	if (delta)
		__atomic_add_fetch(&load_avg_idle_delta[load_avg_write_slot()], delta,
				   __ATOMIC_RELAXED);
}

/* The tick stops in idle: what changed on the run queue since its last fold goes in now. */
void sched_nohz_idle_enter(void)
{
	load_avg_idle_enter();
}

void load_avg_idle_exit(void)
{
	run_queue *rq = &sched_run_queue;
	rq->load_fold_due = load_once(load_avg_due);
	if (!time_before(jiffies, rq->load_fold_due) &&
	    time_before(jiffies, rq->load_fold_due + FOLD_DELAY))
		rq->load_fold_due += LOAD_AVG_WINDOW;
}

void sched_calc_global_load(void)
{
	unsigned long due = load_once(load_avg_due);
	if (time_before(jiffies, due + FOLD_DELAY))
		return;
	long delta =
	    __atomic_exchange_n(&load_avg_idle_delta[load_avg_index & 1], 0L, __ATOMIC_RELAXED);
	long tasks = __atomic_add_fetch(&load_avg_tasks, delta, __ATOMIC_RELAXED);
	unsigned long active = tasks > 0 ? (unsigned long)tasks * LOAD_AVG_ONE : 0;
	for (int i = 0; i < 3; i++)
		load_avg_values[i] = decay(load_avg_values[i], EXP[i], active);
	due += LOAD_AVG_WINDOW;
	if (!time_before(jiffies, due + FOLD_DELAY)) {
		unsigned long n = 1 + (jiffies - due - FOLD_DELAY) / LOAD_AVG_WINDOW;
		for (int i = 0; i < 3; i++)
			load_avg_values[i] =
			    decay(load_avg_values[i], load_avg_power(EXP[i], n), active);
		due += n * LOAD_AVG_WINDOW;
	}
	store_once(load_avg_due, due);
	store_once(load_avg_index, load_avg_index + 1);
}

} // extern "C"
