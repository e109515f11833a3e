/*
 * The processor's time base and decrementer: the clock source "timebase"
 * and the scheduler clock, the one-shot clock-event device "decrementer"
 * and its exception, deferred interrupt work raised through it, the
 * busy-wait delays, the frequencies found at boot and the board's
 * persistent-clock bridge.
 */
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/ppc_time.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <asm/hw_irq.h>
#include <norva/interrupt.h>
#include <norva/clockchips.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/math64.h>
#include <norva/of_fdt.h>
#include <norva/printk.h>
#include <norva/timekeeping.h>
#include <norva/vdso_datapage.h>

#include "../../../kernel/time/time_internal.h"

extern "C" {
u32 ppc_tb_freq;
u32 ppc_proc_freq;
u32 tb_ticks_per_sec;
u32 tb_ticks_per_jiffy;
u32 tb_ticks_per_usec = 100;
u64 ppc_boot_tb;
u64 sched_clock_scale;
u32 sched_clock_shift;
u64 decrementer_max = PPC_DECREMENTER_MAX;
}

namespace
{

/*
 * Where the scheduler clock is read from (sched_clock): the time base
 * there, the clock there, the low half of the product there (carried into
 * later reads), and the scale it was made with; in words, as read.
 */
struct sched_clock_epoch {
	u32 tb_hi, tb_lo;
	u32 ns_hi, ns_lo;
	u32 frac_hi, frac_lo;
	u32 scale_hi, scale_lo;
	u32 shift, shift_rest; /* the clock's shift (below 32), and 31 less it */
};
sched_clock_epoch sched_clock_epochs[2];
const sched_clock_epoch *sched_clock_epoch_now = &sched_clock_epochs[0];
/* A timer interrupt makes a new epoch once the current one is this old. */
constexpr u64 SCHED_CLOCK_EPOCH_AGE = 1ull << 31;

/* The clock at tb from the full product since boot. */
[[gnu::always_inline]] inline u64 sched_clock_since_boot(u64 tb)
{
	return time_mul_u64_u64_hi(tb - ppc_boot_tb, sched_clock_scale) << sched_clock_shift;
}

/* A new epoch at tb, written in the slot not in use and then made current. */
void sched_clock_rebase(u64 tb)
{
	unsigned long flags = arch_local_irq_save();
	u64 d = tb - ppc_boot_tb, ns = sched_clock_since_boot(tb), frac = d * sched_clock_scale;
	sched_clock_epoch *next = sched_clock_epoch_now == &sched_clock_epochs[0]
				      ? &sched_clock_epochs[1]
				      : &sched_clock_epochs[0];
	*next = {u32(tb >> 32),
		 u32(tb),
		 u32(ns >> 32),
		 u32(ns),
		 u32(frac >> 32),
		 u32(frac),
		 u32(sched_clock_scale >> 32),
		 u32(sched_clock_scale),
		 sched_clock_shift,
		 31 - sched_clock_shift};
	barrier();
	store_once(sched_clock_epoch_now, static_cast<const sched_clock_epoch *>(next));
	arch_local_irq_restore(flags);
}

u64 dec_next_tb = ~0ULL;
u8 irq_work_pending;
bool persistent_first_call = true;
long board_tz_offset; /* seconds east of Greenwich, from the board's time-initialisation hook */

u64 timebase_read(clocksource *)
{
	return ppc_read_timebase();
}

clocksource clocksource_timebase = {
    .read = timebase_read,
    .mask = CLOCK_SOURCE_MASK(64),
    .name = "timebase",
    .list = LIST_HEAD_INIT(clocksource_timebase.list),
    .rating = 400,
    .vdso_clock_mode = 1,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

int decrementer_program(u32 ticks, clockevent_device *dev)
{
	return ppc_decrementer_program(ticks, dev);
}

int decrementer_off(clockevent_device *dev)
{
	ppc_decrementer_off(dev);
	return 0;
}

clockevent_device decrementer_template = {
    .set_next_event = decrementer_program,
    .features = CE_FEAT_ONESHOT | 0x08,
    .oneshot_stopped = decrementer_off,
    .shutdown = decrementer_off,
    .name = "decrementer",
    .rating = 200,
    .irq = 0,
};
clockevent_device decrementer_device;

/* The last cell of the first property of the "cpu" node that exists. */
bool cpu_frequency(const char *wide, const char *narrow, u32 *freq)
{
	int node = -1;
	auto find_cpu = [](int n, const char *, int, void *data) -> int {
		int len;
		const char *type =
		    static_cast<const char *>(early_fdt_get_prop(n, "device_type", &len));
		if (type && len >= 4 && __builtin_memcmp(type, "cpu", 4) == 0) {
			*static_cast<int *>(data) = n;
			return 1;
		}
		return 0;
	};
	(void)early_fdt_walk_nodes(find_cpu, &node);
	if (node < 0)
		return false;
	const char *names[] = {wide, narrow};
	for (const char *name : names) {
		int len;
		const be32 *cells = static_cast<const be32 *>(early_fdt_get_prop(node, name, &len));
		if (cells && len >= 4) {
			*freq = be32_to_cpu(cells[len / 4 - 1]);
			return true;
		}
	}
	return false;
}

void print_mhz(const char *what, u32 hz)
{
	pr_debug("time_init: %s = %lu.%.6lu MHz\n", what, (unsigned long)(hz / 1000000),
		 (unsigned long)(hz % 1000000));
}

} // namespace

extern "C" {

u64 ppc_read_timebase(void)
{
	u32 upper, lower;
	do {
		upper = ppc_mftbu();
		lower = ppc_mftbl();
	} while (ppc_mftbu() != upper);
	return (u64(upper) << 32) | lower;
}

int ppc_decrementer_program(u32 ticks, clockevent_device *dev)
{
	(void)dev;
	dec_next_tb = ppc_read_timebase() + ticks;
	ppc_set_dec(ticks - 1);
	if (load_once(irq_work_pending))
		ppc_set_dec(0);
	return 0;
}

void ppc_decrementer_off(clockevent_device *dev)
{
	(void)dev;
	dec_next_tb = ~0ULL;
	ppc_set_dec(u32(decrementer_max - 1));
	if (load_once(irq_work_pending))
		ppc_set_dec(0);
}

void ppc_irq_work_raise(void)
{
	store_once(irq_work_pending, u8(1));
	ppc_set_dec(0);
}

bool ppc_irq_work_pending(void)
{
	return load_once(irq_work_pending) != 0;
}

void ppc_timer_interrupt(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	hardirq_enter();
	saved_regs *old_regs = ppc_irq_regs;
	ppc_irq_regs = regs;
	if (load_once(irq_work_pending)) {
		store_once(irq_work_pending, u8(0));
		irq_work_run();
	}
	u64 now = ppc_read_timebase();
	const sched_clock_epoch *e = sched_clock_epoch_now;
	if (now - (u64(e->tb_hi) << 32 | e->tb_lo) >= SCHED_CLOCK_EPOCH_AGE)
		sched_clock_rebase(now);
	if (now >= dec_next_tb) {
		decrementer_device.event_handler(&decrementer_device);
		++ppc_irq_stat.timer_irqs_event;
	} else {
		/* Early or spurious: only reprogram. */
		u64 left = dec_next_tb - now;
		if (left > decrementer_max)
			left = decrementer_max;
		ppc_set_dec(u32(left - 1));
		if (load_once(irq_work_pending))
			ppc_set_dec(0);
		++ppc_irq_stat.timer_irqs_others;
	}
	ppc_irq_regs = old_regs;
	hardirq_exit();
	arch_local_irq_disable();
	irq_exit_account(regs, state);
}

/*
 * The scheduler clock is hi64((tb - boot) * scale) << shift. It is read
 * from an epoch, a recent time-base value with the clock's exact state
 * there: within 2^32 ticks of the epoch (about 70 s at 60.75 MHz) the
 * product needs only the delta's low word, two 32-bit products and the
 * carried fraction, at any uptime. The timer interrupt, which comes at
 * least every 2^31 ticks (the decrementer's reach), makes a new epoch
 * once the current one is 2^31 ticks old; a read further from it (after
 * interrupts stayed off that long) takes the full product since boot.
 * New epochs are written in the other of two slots before they are made
 * current, so a read that an interrupt cuts in two still sees a whole one.
 */
u64 sched_clock(void)
{
	u64 now = ppc_read_timebase();
	const sched_clock_epoch *e = load_once(sched_clock_epoch_now);
	u32 hi = u32((now - (u64(e->tb_hi) << 32 | e->tb_lo)) >> 32);
	/* Tested as a word: the compiler would rather compare the delta with 2^32 in steps. */
	__asm__("" : "+r"(hi));
	if (unlikely(hi))
		return sched_clock_since_boot(now);
	u32 lo = u32(now) - e->tb_lo;
	u64 a = u64(lo) * e->scale_lo + e->frac_lo;
	u64 b = u64(lo) * e->scale_hi + u32(a >> 32) + e->frac_hi;
	/* The carry shifted into the clock's steps: (c << shift) as two words. */
	u32 c = u32(b >> 32);
	u64 step = u64((c >> 1) >> e->shift_rest) << 32 | (c << e->shift);
	return (u64(e->ns_hi) << 32 | e->ns_lo) + step;
}

void ppc_sched_clock_start(u64 boot_tb)
{
	ppc_boot_tb = boot_tb;
	sched_clock_rebase(boot_tb);
}

void ppc_delay_ticks(u32 ticks)
{
	u32 start = ppc_mftbl();
	while (ppc_mftbl() - start < ticks)
		barrier();
}

/*
 * The whole ticks per microsecond (60 at 60.75 MHz) would cut every delay
 * short by up to a tick per microsecond; the exact count, rounded up,
 * never is.
 */
void udelay(unsigned long usecs)
{
	u64 ticks = div_u64(u64(usecs) * tb_ticks_per_sec + 999999, 1000000);
	ppc_delay_ticks(ticks > 0xffffffffULL ? 0xffffffffu : u32(ticks));
}

/* The board has no suspend hooks: the decrementer is parked around turning EE off. */
void ppc_suspend_disable_irqs(void)
{
	ppc_set_dec(u32(decrementer_max - 1));
	arch_local_irq_disable();
	ppc_set_dec(u32(decrementer_max - 1));
}

void ppc_suspend_enable_irqs(void)
{
	arch_local_irq_enable();
}

void ppc_calibrate_delay(void)
{
	loops_per_jiffy = tb_ticks_per_jiffy;
}

void ppc_read_persistent_clock(timespec64 *ts)
{
	ts->tv_nsec = 0;
	ts->tv_sec = 0;
	if (persistent_first_call) {
		persistent_first_call = false;
		if (ppc_md.time_init)
			board_tz_offset = ppc_md.time_init();
		if (ppc_md.get_boot_time) {
			ts->tv_sec = ppc_md.get_boot_time() - board_tz_offset;
			return;
		}
	}
	if (ppc_md.get_rtc_time) {
		broken_down_time tm = {};
		ppc_md.get_rtc_time(&tm);
		ts->tv_sec = mktime64(u32(tm.tm_year + 1900), u32(tm.tm_mon + 1), u32(tm.tm_mday),
				      u32(tm.tm_hour), u32(tm.tm_min), u32(tm.tm_sec));
	}
	if (ts->tv_sec < 0)
		*ts = {0, 0};
}

int ppc_update_persistent_clock(timespec64 now)
{
	if (!ppc_md.set_rtc_time)
		return -ENODEV;
	broken_down_time tm;
	time64_to_tm(now.tv_sec + 1 + board_tz_offset, 0, &tm);
	return ppc_md.set_rtc_time(&tm);
}

void ppc_time_zone_from_board(void)
{
	if (board_tz_offset) {
		kernel_timezone.minutes_west = s32(-board_tz_offset / 60);
		kernel_timezone.dst_time = 0;
	}
}

void ppc_time_set_frequencies(u32 tb_freq, u32 proc_freq)
{
	ppc_tb_freq = tb_freq;
	ppc_proc_freq = proc_freq;
	tb_ticks_per_sec = tb_freq;
	tb_ticks_per_jiffy = tb_freq / 1000;
	tb_ticks_per_usec = tb_freq / 1000000;

	/* 10^9 / frequency as 64.64 fixed point, then shifted until the integer part is 0. */
	u64 integer = 1000000000u / tb_freq;
	u64 rem = 1000000000u % tb_freq;
	u64 hi = (rem << 32) / tb_freq;
	rem = (rem << 32) % tb_freq;
	u64 lo = (rem << 32) / tb_freq;
	u64 fraction = (hi << 32) | lo;
	u32 shift = integer ? u32(64 - __builtin_clzll(integer)) : 0;
	if (shift)
		fraction = (fraction >> shift) | (integer << (64 - shift));
	sched_clock_scale = fraction;
	sched_clock_shift = shift;
	sched_clock_rebase(ppc_read_timebase());
}

void ppc_time_init(void)
{
	u32 tb_freq = PPC_DEFAULT_TB_FREQ, proc_freq = PPC_DEFAULT_PROC_FREQ;
	if (ppc_md.calibrate_decr) {
		ppc_md.calibrate_decr();
		tb_freq = ppc_tb_freq;
		proc_freq = ppc_proc_freq;
	} else {
		if (!cpu_frequency("ibm,extended-timebase-frequency", "timebase-frequency",
				   &tb_freq))
			pr_err("WARNING: Estimating decrementer frequency (not found)\n");
		if (!cpu_frequency("ibm,extended-clock-frequency", "clock-frequency", &proc_freq))
			pr_err("WARNING: Estimating processor frequency (not found)\n");
	}
	print_mhz("decrementer frequency", tb_freq);
	print_mhz("processor frequency  ", proc_freq);
	ppc_time_set_frequencies(tb_freq, proc_freq);
	ppc_sched_clock_start(ppc_read_timebase());
	ppc_time_zone_from_board();
	be64 freq = cpu_to_be64(tb_ticks_per_sec);
	__builtin_memcpy(vdso_arch_page() + VDSO_ARCH_TB_FREQ, &freq, sizeof(freq));

	if (clocksource_register_hz(&clocksource_timebase, tb_freq))
		pr_err("clocksource: %s is already registered\n", clocksource_timebase.name);
	else
		pr_info("clocksource: %s mult[%x] shift[%d] registered\n",
			clocksource_timebase.name, clocksource_timebase.mult,
			int(clocksource_timebase.shift));

	decrementer_device = decrementer_template;
	decrementer_device.cpumask = &cpu_possible_set;
	clockevent_configure_and_register(&decrementer_device, tb_freq, 2, u32(decrementer_max));
	pr_debug("clockevent: %s mult[%x] shift[%d] cpu[%d]\n", decrementer_device.name,
		 decrementer_device.mult, int(decrementer_device.shift), 0);
	decrementer_template.mult = decrementer_device.mult;
	decrementer_template.shift = decrementer_device.shift;
}

} // extern "C"
