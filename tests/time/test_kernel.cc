/*
 * The time test kernel (kimage-time): the real kernel with a last start-up
 * step that runs the case named by "time-test=CASE" on the command line,
 * once the time base has taken over. Each case prints "time-test: CASE"
 * first and "N passed, N failed" last.
 *	tick	over 5 simulated seconds with the tick running: jiffies, the
 *		monotonic and the wall clock against the time base; udelay;
 *		an early decrementer exception
 *	irqwork	deferred interrupt work raised while the next event lies
 *		far ahead runs at once
 *	timers	1000 wheel timers and a 100 us hrtimer for 1 s, none early,
 *		in high-resolution mode; then, in a kernel thread, msleep,
 *		usleep_range_state and an early-woken schedule_timeout
 *	nohz	a kernel thread sleeps 10 s while the tick stays stopped and
 *		the simulator fast-forwards the naps
 *	idleirq	an hrtimer that ends 500 ms of stopped-tick idle sees current
 *		jiffies, and a jiffies + 100 time-out armed there lasts 100 ms
 *	bench	the cost of ktime_get beside a raw time-base read (for
 *		make bench)
 */
#include <asm/hw_irq.h>
#include <norva/bug.h>
#include <norva/clocksource.h>
#include <norva/hrtimer.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/timer.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>

#include <asm/irqflags.h>
#include <asm/ppc_time.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

namespace
{

constexpr u64 TB_HZ = 60750000;
test_checks checks = {"time-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

s64 distance(s64 a, s64 b)
{
	return a > b ? a - b : b - a;
}

/* Spins with interrupts on until the time base has advanced by ticks. */
void spin_ticks(u64 ticks)
{
	u64 start = ppc_read_timebase();
	while (ppc_read_timebase() - start < ticks)
		barrier();
}

void case_tick(void)
{
	arch_local_irq_enable();
	u64 j0 = get_jiffies_64();
	ktime_t m0 = ktime_get(), r0 = ktime_get_real();
	u64 tb0 = ppc_read_timebase();
	spin_ticks(5 * TB_HZ);
	u64 j1 = get_jiffies_64();
	ktime_t m1 = ktime_get(), r1 = ktime_get_real();
	u64 tb1 = ppc_read_timebase();
	s64 tb_ns = s64((tb1 - tb0) * 1000000000 / TB_HZ);
	check("jiffies advance by 5000", distance(s64(j1 - j0), 5000) <= 1);
	check("monotonic time follows the time base", distance(m1 - m0, tb_ns) <= 1000);
	check("the wall clock advances with it", distance(r1 - r0, m1 - m0) <= 1000);

	u64 before = ppc_read_timebase();
	udelay(1000);
	check("udelay(1000) lasts 60750 ticks", ppc_read_timebase() - before >= 60750);

	/* Just after a tick, an exception raised at once is early. */
	unsigned long j = jiffies;
	while (jiffies == j)
		barrier();
	arch_local_irq_disable();
	j = jiffies;
	u64 events = ppc_irq_stat.timer_irqs_event, others = ppc_irq_stat.timer_irqs_others;
	__asm__ __volatile__("mtdec %0" : : "r"(0));
	arch_local_irq_enable();
	spin_ticks(100);
	arch_local_irq_disable();
	check("an early exception only reprograms", ppc_irq_stat.timer_irqs_others == others + 1 &&
							ppc_irq_stat.timer_irqs_event == events &&
							jiffies == j);
	arch_local_irq_enable();
	spin_ticks(2 * TB_HZ / 1000);
	check("the tick goes on", jiffies != j);

	/*
	 * Every field of the condition register holds a pattern while the
	 * tick interrupts a loop that only reads it (bdnz leaves CR alone).
	 */
	u32 pattern = 0x13579bdf, changed = 0, scratch;
	unsigned long loops = 2000000;
	j = jiffies;
	__asm__ __volatile__("mtctr %3\n\t"
			     "mtcr %2\n"
			     "1:\tmfcr %1\n\t"
			     "xor %1, %1, %2\n\t"
			     "or %0, %0, %1\n\t"
			     "bdnz 1b"
			     : "+r"(changed), "=&r"(scratch)
			     : "r"(pattern), "r"(loops)
			     : "ctr", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7");
	check("the condition register survives the tick's interrupts",
	      changed == 0 && jiffies - j >= 5);
}

void case_irqwork(void)
{
	arch_local_irq_disable();
	/* The next event far ahead: half a minute. */
	(void)ppc_decrementer_program(u32(30 * TB_HZ), nullptr);
	u64 others = ppc_irq_stat.timer_irqs_others;
	ppc_irq_work_raise();
	arch_local_irq_enable();
	spin_ticks(100);
	arch_local_irq_disable();
	check("raised work runs at once",
	      !ppc_irq_work_pending() && ppc_irq_stat.timer_irqs_others == others + 1);
}

/* A small generator of delays: the random pool is not up in this kernel. */
u32 lcg_state = 12345;
u32 next_random(u32 below)
{
	lcg_state = lcg_state * 1103515245u + 12345u;
	return (lcg_state >> 8) % below;
}

/* Wheel timers that record whether they ran, and whether early. */
constexpr unsigned WHEEL_TIMERS = 1000;
struct wheel_probe {
	timer_list timer;
	unsigned long due;
	bool ran;
	bool early;
};
wheel_probe probes[WHEEL_TIMERS];

void probe_fired(timer_list *t)
{
	wheel_probe *p = record_of(t, wheel_probe, timer);
	p->ran = true;
	p->early = time_before(jiffies, p->due);
}

/* An hrtimer every 100 us that counts its early runs, stopped after a second. */
struct periodic_probe {
	hrtimer timer;
	ktime_t until;
	unsigned runs;
	unsigned early;
};
periodic_probe periodic;

int periodic_fired(hrtimer *t)
{
	periodic_probe *p = record_of(t, periodic_probe, timer);
	ktime_t now = ktime_get();
	++p->runs;
	if (now < t->soft_expires)
		++p->early;
	if (now >= p->until)
		return HRTIMER_NORESTART;
	(void)hrtimer_forward_overrun(t, now, 100 * NSEC_PER_USEC);
	return HRTIMER_RESTART;
}

/* The start-up step runs in the boot task, which cannot sleep: the timers run while it spins. */
void case_timers(void)
{
	arch_local_irq_enable();
	unsigned long start = jiffies;
	for (wheel_probe &p : probes) {
		timer_setup(&p.timer, probe_fired, 0);
		p.due = start + 1 + next_random(5000);
		p.timer.expires = p.due;
		add_timer(&p.timer);
	}
	periodic.until = ktime_get() + NSEC_PER_SEC;
	hrtimer_setup(&periodic.timer, periodic_fired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_start_range_ns(&periodic.timer, 100 * NSEC_PER_USEC, 0, HRTIMER_MODE_REL);
	/* The farthest timer lands within a granule of 512 jiffies after its expiry. */
	while (time_before(jiffies, start + 5000 + 520))
		barrier();
	unsigned ran = 0, early = 0;
	for (wheel_probe &p : probes) {
		ran += p.ran;
		early += p.early;
	}
	_printk(KERN_INFO "timers: %u of %u wheel timers ran, %u early; %u hrtimer runs, %u early, "
			  "high resolution %d\n",
		ran, WHEEL_TIMERS, early, periodic.runs, periodic.early,
		int(hrtimer_state.hres_active));
	check("the tick runs in high-resolution mode", hrtimer_state.hres_active);
	check("1000 wheel timers all fired", ran == WHEEL_TIMERS);
	check("none of them early", early == 0);
	check("an hrtimer every 100 us for 1 s ran", periodic.runs >= 9000);
	check("it never ran early", periodic.early == 0);
}

/* Opaque to the optimiser, so that each loop keeps its calls. */
u64 sink;

void case_bench(void)
{
	constexpr unsigned N = 10000;
	arch_local_irq_disable();
	u64 t0 = ppc_read_timebase();
	for (unsigned i = 0; i < N; ++i)
		store_once(sink, u64(ktime_get()));
	u64 t1 = ppc_read_timebase();
	for (unsigned i = 0; i < N; ++i)
		store_once(sink, ppc_read_timebase());
	u64 t2 = ppc_read_timebase();
	for (unsigned i = 0; i < N; ++i)
		store_once(sink, u64(i));
	u64 t3 = ppc_read_timebase();
	arch_local_irq_enable();
	_printk(KERN_INFO "time-bench: %u ktime_get in %llu time-base ticks, %u time-base reads "
			  "in %llu, the empty loop in %llu\n",
		N, t1 - t0, N, t2 - t1, t3 - t2);
	check("the figures were taken", t1 > t0);
}

/* A wheel timer that wakes the sleeping case's thread early. */
struct early_waker {
	timer_list timer;
	task_struct *sleeper;
};
early_waker waker;

void wake_sleeper(timer_list *t)
{
	(void)wake_up_process(record_of(t, early_waker, timer)->sleeper);
}

/* The sleeping calls, in a kernel thread, after the spinning half. */
void timers_sleeping(void)
{
	ktime_t t0 = ktime_get();
	msleep(20);
	check("msleep(20) lasts at least 20 ms", ktime_get() - t0 >= 20 * NSEC_PER_MSEC);
	t0 = ktime_get();
	usleep_range_state(100, 200, TASK_UNINTERRUPTIBLE);
	check("usleep_range_state(100, 200) lasts at least 100 us",
	      ktime_get() - t0 >= 100 * NSEC_PER_USEC);
	waker.sleeper = get_current();
	timer_setup(&waker.timer, wake_sleeper, 0);
	unsigned long j = jiffies;
	while (jiffies == j)
		barrier();
	j = jiffies;
	/* The wheel runs a timer in the jiffy after its expiry: this one 4 jiffies on. */
	waker.timer.expires = j + 3;
	add_timer(&waker.timer);
	long left = schedule_timeout_interruptible(10);
	_printk(KERN_INFO "timers: woken after %lu of 10 jiffies with %ld left\n", jiffies - j,
		left);
	check("an early wake after 4 jiffies leaves 6", jiffies - j == 4 && left == 6);
}

void case_nohz(void)
{
	u64 j0 = get_jiffies_64(), ticks0 = ppc_irq_stat.timer_irqs_event;
	ktime_t m0 = ktime_get();
	long left = schedule_timeout_uninterruptible(10000);
	u64 j1 = get_jiffies_64(), ticks = ppc_irq_stat.timer_irqs_event - ticks0;
	ktime_t m1 = ktime_get();
	_printk(KERN_INFO "nohz: %llu ticks while asleep\n", ticks);
	_printk(KERN_INFO "nohz: %llu jiffies and %lld ns later\n", j1 - j0, m1 - m0);
	check("the sleep ran out", left == 0);
	/* 10000 jiffies ahead the wheel's granule is 512 jiffies: never early, at most that late.
	 */
	check("jiffies 10000 further, within a granule",
	      j1 - j0 >= 10000 && j1 - j0 <= 10000 + 512);
	check("monotonic time as far on",
	      distance(m1 - m0, s64(j1 - j0) * NSEC_PER_MSEC) <= 2 * NSEC_PER_MSEC);
	check("the tick stayed stopped", ticks <= 20);
}

/* What the interrupt that ended a stopped-tick idle period saw, and what it armed. */
struct idle_wake_probe {
	hrtimer timer;
	timer_list timeout;
	task_struct *sleeper;
	ktime_t fired_at, timeout_at;
	unsigned long jiffies_seen;
	bool tick_was_stopped;
	bool done;
};
idle_wake_probe idle_wake;

void idle_timeout_fired(timer_list *t)
{
	idle_wake_probe *p = record_of(t, idle_wake_probe, timeout);
	p->timeout_at = ktime_get();
	store_once(p->done, true);
	(void)wake_up_process(p->sleeper);
}

int idle_wake_fired(hrtimer *t)
{
	idle_wake_probe *p = record_of(t, idle_wake_probe, timer);
	p->fired_at = ktime_get();
	p->jiffies_seen = jiffies;
	p->tick_was_stopped = tick_is_stopped();
	(void)mod_timer(&p->timeout, jiffies + 100);
	return HRTIMER_NORESTART;
}

void case_idleirq(void)
{
	idle_wake_probe *p = &idle_wake;
	p->sleeper = get_current();
	timer_setup(&p->timeout, idle_timeout_fired, 0);
	hrtimer_setup(&p->timer, idle_wake_fired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	unsigned long j0 = jiffies;
	ktime_t t0 = ktime_get();
	hrtimer_start_range_ns(&p->timer, 500 * NSEC_PER_MSEC, 0, HRTIMER_MODE_REL);
	while (!load_once(p->done)) {
		store_once(get_current()->run_state, u32(TASK_UNINTERRUPTIBLE));
		if (!load_once(p->done))
			schedule();
		store_once(get_current()->run_state, u32(TASK_RUNNING));
	}
	s64 elapsed_ms = (p->fired_at - t0) / NSEC_PER_MSEC;
	_printk(KERN_INFO "idleirq: woken after %lld ms with jiffies %lu on, time-out after %lld "
			  "us\n",
		elapsed_ms, p->jiffies_seen - j0, (p->timeout_at - p->fired_at) / NSEC_PER_USEC);
	check("the hrtimer ended a stopped-tick idle period", p->tick_was_stopped);
	check("its callback saw current jiffies",
	      distance(s64(p->jiffies_seen - j0), elapsed_ms) <= 1);
	check("a jiffies + 100 time-out armed there lasted 100 ms",
	      p->timeout_at - p->fired_at >= 100 * NSEC_PER_MSEC);
}

void nothing_spins(void) {}

constexpr test_case cases[] = {{"tick", case_tick},     {"irqwork", case_irqwork},
			       {"timers", case_timers}, {"bench", case_bench},
			       {"nohz", nothing_spins}, {"idleirq", nothing_spins}};

/* The cases, or their halves, that sleep. */
constexpr test_case sleeping_cases[] = {
    {"timers", timers_sleeping}, {"nohz", case_nohz}, {"idleirq", case_idleirq}};

const test_case *sleeping_half(const test_case *c)
{
	for (const test_case &s : sleeping_cases)
		if (!strcmp(s.name, c->name))
			return &s;
	return nullptr;
}

void summary(void)
{
	test_checks_report(checks);
}

int run_sleeping(void *arg)
{
	static_cast<const test_case *>(arg)->run();
	summary();
	return 0;
}

/* The initcalls run on thread 1, which may sleep: a sleeping case (or half) runs there too. */
int time_test_main(void)
{
	const test_case *c = test_case_selected(boot_command_line, "time-test=", cases);
	if (!c)
		return 0;
	const test_case *sleeping = sleeping_half(c);
	_printk(KERN_INFO "time-test: %s\n", c->name);
	c->run();
	if (!sleeping) {
		summary();
		return 0;
	}
	return run_sleeping(const_cast<test_case *>(sleeping));
}

} // namespace

late_initcall(time_test_main);
