/*
 * Timekeeping: one timekeeper record advanced on every tick from the
 * current clock source, read without locks through a sequence count,
 * changed on a shadow copy under the timekeeping lock and published whole.
 */
#include <asm/irqflags.h>
#include <norva/atomic64.h>
#include <norva/bug.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/seqcount.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/syscore.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>
#include <norva/timerfd.h>
#include <norva/vdso_datapage.h>
#include <norva/timex.h>

#include "time_internal.h"

namespace
{

// All that a reader needs to turn a counter value into time: ((cycles - cycle_last) & mask) * mult
// + xtime_nsec, shifted right by shift, is added to base. These fields belong together; mixing
// them from two updates gives a wrong time.
struct tk_read_base {
	clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	// Nanoseconds multiplied by 2^shift, so that fractions of a nanosecond survive from tick to
	// tick. It has to be rescaled whenever shift changes.
	u64 xtime_nsec;
	ktime_t base;
	ktime_t base_real;
};

// Wall time is xtime_sec plus the nanoseconds in tkr_mono, and monotonic time is wall time plus
// wall_to_monotonic. A step of the wall clock therefore has to change both by opposite amounts, or
// monotonic time jumps.
struct timekeeper {
	tk_read_base tkr_mono;
	u64 xtime_sec;
	u32 ktime_sec;
	timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	// Wall nanoseconds as of the last update, which the coarse readers return without touching the
	// counter.
	u32 coarse_nsec;
	u32 id;
	tk_read_base tkr_raw;
	u64 raw_sec;
	u32 cs_id;
	u32 clock_was_set_seq;
	u8 cs_was_changed_seq;
	u8 clock_valid;
	timespec64 monotonic_to_boot;
	// Counter cycles in one tick. xtime_interval and raw_interval are the shifted nanoseconds
	// those cycles are worth, steered and unsteered.
	u64 cycle_interval;
	u64 xtime_interval;
	u64 raw_interval;
	// Monotonic time of the next leap second, or KTIME_MAX if none is due.
	ktime_t next_leap_ktime;
	u64 ntp_tick;
	// How far the clock is behind (positive) or ahead of what NTP asked for, in nanoseconds scaled
	// up by ntp_error_shift bits more than xtime_nsec.
	s64 ntp_error;
	u32 ntp_error_shift;
	// 0 or 1: the extra unit now included in tkr_mono.mult to work off a positive ntp_error.
	u32 ntp_err_mult;
	s64 ntp_err_freq;
	u32 skip_second_overflow;
	s64 ntp_adj;
	s32 tai_offset;
};

/* Publishing actions. */
constexpr unsigned TK_CLEAR_NTP = 1;
// Makes publish advance clock_was_set_seq, by which timekeeping_update_offsets_now notices new
// offsets.
constexpr unsigned TK_CLOCK_WAS_SET = 2;

// Two copies with one sequence count, so a reader that interrupts the writer has a complete copy
// to use and need not wait for it.
struct fast_reader {
	seqcount seq;
	tk_read_base base[2];
};

DEFINE_SPINLOCK(timekeeper_lock);
seqcount tk_seq;
// Readers use tk_core under tk_seq. Changes are prepared in tk_shadow and reach tk_core through
// publish; between operations the shadow has to equal the published record, as the next one starts
// from it.
timekeeper tk_core;
timekeeper tk_shadow GUARDED_BY(timekeeper_lock);
fast_reader tk_fast_mono, tk_fast_raw;

u32 timekeeping_suspended;
bool suspended_warned;
// suspend_time is the persistent clock at suspend, slightly corrected. old_delta is the distance
// between wall and persistent clock that the correction holds on to.
timespec64 suspend_time, old_delta;
bool persistent_clock_exists;
bool persistent_clock_is_local;
/* Monotonic ns of the newest fine-grained file timestamp handed out. */
atomic64 mg_floor;
// Set at suspend and cleared once the time slept has been added, so that the same sleep is not
// counted twice by different clocks.
bool suspend_timing_needed;

/* The dummy source of the fast readers while suspended. */
u64 cycles_at_suspend;
u64 dummy_read(clocksource *)
{
	return cycles_at_suspend;
}
// With the full mask and the largest max_cycles, no delta from this source takes the long path.
clocksource dummy_clock = {.read = dummy_read, .mask = ~0ULL, .max_cycles = ~0ULL};

/*
 * The readers that warn while timekeeping is suspended do so once per
 * suspend, and go on with the value as computed: a reader in the suspend
 * window is a caller's fault, but a report on every call floods the log.
 */
void warn_if_suspended(void)
{
	if (load_once(timekeeping_suspended) && !suspended_warned) {
		suspended_warned = true;
		WARN(1, "timekeeping: clock read while suspended\n");
	}
}

u64 read_cycles(const tk_read_base *tkr)
{
	return tkr->clock->read(tkr->clock);
}

/* A delta past the clock's safe range: a counter gone backwards, or the product's carry kept. */
[[gnu::noinline]] u64 long_delta_to_ns(const tk_read_base *tkr, u64 delta)
{
	// Isolates the top bit of the masked delta: for a 32-bit mask it tests 0x80000000. A delta in
	// the upper half is taken as a small step back, so time holds at the last update instead of
	// leaping ahead.
	if (delta & ~(tkr->mask >> 1) & tkr->mask)
		return tkr->xtime_nsec >> tkr->shift; /* the counter went backwards */
	return time_mul_add_shr(delta, tkr->mult, tkr->xtime_nsec, tkr->shift);
}

/* Inline in the clock readers, whose common case is then one short frame. */
[[gnu::always_inline]] inline u64 cycles_to_ns(const tk_read_base *tkr, u64 cycles)
{
	// The mask makes a wrapped counter come out right: with 32 bits, cycle_last 0xfffffffe and a
	// reading of 5 give 7.
	u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
	if (unlikely(delta > tkr->clock->max_cycles))
		return long_delta_to_ns(tkr, delta);
	// At mult 138084082 and shift 23, 60750 cycles give 8388607981500, just short of 1000000 <<
	// 23. Alone that truncates to 999999 ns, which is why the fraction in xtime_nsec is added
	// before the shift.
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

[[gnu::always_inline]] inline u64 read_ns(const tk_read_base *tkr)
{
	return cycles_to_ns(tkr, read_cycles(tkr));
}

void fast_update(fast_reader *fr, const tk_read_base *tkr)
{
	// The first increment makes the count odd and sends readers to base[1] while base[0] is
	// written; the second makes it even and sends them to base[0] while base[1] is written.
	// Swapping the two copies would let readers see a half-written one.
	seqcount_write_begin(&fr->seq);
	fr->base[0] = *tkr;
	seqcount_write_begin(&fr->seq);
	fr->base[1] = *tkr;
}

u64 fast_read(fast_reader *fr)
{
	u32 seq;
	u64 now;
	do {
		// The raw count is loaded, odd or not, because its low bit chooses the copy. A retry
		// happens just when the count moved during the read, not because a writer is at work.
		seq = load_once(fr->seq.sequence);
		smp_rmb();
		const tk_read_base *tkr = &fr->base[seq & 1];
		now = u64(tkr->base) + cycles_to_ns(tkr, read_cycles(tkr));
		smp_rmb();
	} while (load_once(fr->seq.sequence) != seq);
	return now;
}

/* What f reads from the published timekeeper, consistent with one update. */
template <typename F>
auto read_consistent(F f)
{
	// f may run several times and on a half-copied record, so it has to do no more than compute
	// its result; a value from a disturbed pass is thrown away.
	u32 seq;
	decltype(f()) v;
	do {
		seq = seqcount_read_begin(&tk_seq);
		v = f();
	} while (seqcount_read_retry(&tk_seq, seq));
	return v;
}

timespec64 coarse_wall(void)
{
	return {s64(tk_core.xtime_sec), long(tk_core.coarse_nsec)};
}

ktime_t offset_of(const timekeeper *tk, tk_offsets offs)
{
	switch (offs) {
	case TK_OFFS_REAL:
		return tk->offs_real;
	case TK_OFFS_BOOT:
		return tk->offs_boot;
	case TK_OFFS_TAI:
		return tk->offs_tai;
	}
	return 0;
}

// Saturates instead of overflowing the signed 64-bit nanoseconds.
ktime_t seconds_to_ktime(s64 sec)
{
	if (sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	if (sec <= -KTIME_SEC_MAX)
		return -KTIME_MAX;
	return sec * NSEC_PER_SEC;
}

// Changes wall_to_monotonic together with the offsets derived from it: offs_real is its negative
// and offs_tai adds the TAI seconds. A caller that changes tai_offset afterwards has to recompute
// offs_tai itself.
void set_wall_to_mono(timekeeper *tk, timespec64 wtm)
{
	WARN_ON_ONCE(tk->offs_real !=
		     timespec64_to_ktime(timespec64_sub({0, 0}, tk->wall_to_monotonic)));
	tk->wall_to_monotonic = wtm;
	tk->offs_real = timespec64_to_ktime(timespec64_sub({0, 0}, wtm));
	tk->offs_tai = ktime_add_safe(tk->offs_real, seconds_to_ktime(tk->tai_offset));
}

void update_leap(timekeeper *tk)
{
	ktime_t leap = ntp_next_leap(tk->id);
	// NTP gives the leap in wall time, and readers compare with monotonic time. KTIME_MAX is kept
	// as it is, since subtracting the offset would turn "none" into a real moment.
	tk->next_leap_ktime = leap == KTIME_MAX ? KTIME_MAX : leap - tk->offs_real;
}

// Completes the derived fields of the shadow and copies it whole to tk_core inside the write
// section. The caller holds timekeeper_lock, which keeps writers apart; the sequence count just
// tells readers to retry.
void publish(timekeeper *tk, unsigned action)
{
	seqcount_write_begin(&tk_seq);
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_reset(tk->id, tk->ntp_err_freq);
	}
	update_leap(tk);
	// base leaves out the nanoseconds in xtime_nsec, but ktime_sec has to include their carry.
	// With 100.5 s of wall time and an offset of {-90, 600000000}, base is 10.6 s, the nanoseconds
	// sum to 1.1 s, and ktime_sec becomes 11.
	s64 sec = s64(tk->xtime_sec) + tk->wall_to_monotonic.tv_sec;
	tk->tkr_mono.base = sec * NSEC_PER_SEC + tk->wall_to_monotonic.tv_nsec;
	u64 nsec =
	    u64(tk->wall_to_monotonic.tv_nsec) + (tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= u64(NSEC_PER_SEC))
		++sec;
	tk->ktime_sec = u32(sec);
	tk->tkr_raw.base = ktime_t(tk->raw_sec) * NSEC_PER_SEC;
	tk->tkr_mono.base_real = tk->tkr_mono.base + tk->offs_real;
	if (tk->id == 0) {
		vdso_clock_input in = {
		    .clock_mode = s32(tk->tkr_mono.clock->vdso_clock_mode),
		    .mono = {tk->tkr_mono.cycle_last, tk->tkr_mono.mask, tk->tkr_mono.mult,
			     tk->tkr_mono.shift, tk->tkr_mono.xtime_nsec},
		    .wall_sec = tk->xtime_sec,
		    .coarse_nsec = tk->coarse_nsec,
		    .wall_to_monotonic = tk->wall_to_monotonic,
		    .monotonic_to_boot = tk->monotonic_to_boot,
		    .tai_offset = tk->tai_offset,
		    .raw = {tk->tkr_raw.cycle_last, tk->tkr_raw.mask, tk->tkr_raw.mult,
			    tk->tkr_raw.shift, tk->tkr_raw.xtime_nsec},
		    .raw_sec = tk->raw_sec,
		};
		vdso_update_clock_data(&in);
		fast_update(&tk_fast_mono, &tk->tkr_mono);
		fast_update(&tk_fast_raw, &tk->tkr_raw);
	}
	if (action & TK_CLOCK_WAS_SET)
		++tk->clock_was_set_seq;
	// The copy comes after the counter above is advanced, so readers get the new offsets and the
	// new clock_was_set_seq under one sequence.
	tk_core = *tk;
	seqcount_write_end(&tk_seq);
}

/* Restores the shadow from the published record: an operation refused. */
void restore_shadow(void) REQUIRES(timekeeper_lock)
{
	tk_shadow = tk_core;
}

// Moves whole seconds out of both clocks without asking NTP about them; carry_seconds is the
// variant for ticks that handles leap seconds.
void normalise_xtime(timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= (u64(NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= u64(NSEC_PER_SEC) << tk->tkr_mono.shift;
		++tk->xtime_sec;
	}
	while (tk->tkr_raw.xtime_nsec >= (u64(NSEC_PER_SEC) << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= u64(NSEC_PER_SEC) << tk->tkr_raw.shift;
		++tk->raw_sec;
	}
}

// Brings the record up to the present counter value, so that a following change applies from now
// and not from the last tick.
void forward_now(timekeeper *tk)
{
	u64 now = read_cycles(&tk->tkr_mono);
	u64 delta = (now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	// A difference this large is treated as no progress, yet cycle_last still moves to the new
	// reading.
	if (delta > tk->tkr_mono.clock->max_raw_delta)
		delta = 0;
	tk->tkr_mono.cycle_last = now;
	tk->tkr_raw.cycle_last = now;
	u64 max = tk->tkr_mono.clock->max_cycles;
	while (delta) {
		// Long gaps are taken in pieces of at most max_cycles, and whole seconds are removed after
		// each, so that step * mult plus the remainder stays within 64 bits.
		u64 step = delta < max ? delta : max;
		tk->tkr_mono.xtime_nsec += step * tk->tkr_mono.mult;
		tk->tkr_raw.xtime_nsec += step * tk->tkr_raw.mult;
		normalise_xtime(tk);
		delta -= step;
	}
	tk->coarse_nsec = u32(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
}

timespec64 wall_time(const timekeeper *tk)
{
	return {s64(tk->xtime_sec), long(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift)};
}

void set_wall(timekeeper *tk, timespec64 ts)
{
	tk->xtime_sec = u64(ts.tv_sec);
	tk->tkr_mono.xtime_nsec = u64(ts.tv_nsec) << tk->tkr_mono.shift;
	tk->coarse_nsec = u32(ts.tv_nsec);
}

// Expects forward_now to have run on the old source, since cycle_last is overwritten with a
// reading of the new one and cycles not yet counted would be lost.
void setup_source(timekeeper *tk, clocksource *clock)
{
	clocksource *old = tk->tkr_mono.clock;
	u32 old_shift = tk->tkr_mono.shift;
	tk->tkr_mono.clock = clock;
	tk->tkr_raw.clock = clock;
	++tk->cs_was_changed_seq;
	tk->tkr_mono.mask = tk->tkr_raw.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk->tkr_raw.cycle_last = clock->read(clock);
	// Rounded to the nearest cycle: (1000000 << 23) / 138084082 gives 60750 for a 1 ms tick.
	u64 interval = ((u64(TICK_NSEC) << clock->shift) + clock->mult / 2) / clock->mult;
	// An interval of zero would keep the loop in accumulate from ending, as its offset is at least
	// zero forever.
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = tk->raw_interval = interval * clock->mult;
	if (old) {
		// The stored fraction is in units of the old shift. Going from shift 8 to 23 multiplies it
		// by 2^15, so the same nanoseconds are meant. On first use there is no old source and
		// nothing to convert.
		int diff = int(clock->shift) - int(old_shift);
		if (diff < 0) {
			tk->tkr_mono.xtime_nsec >>= -diff;
			tk->tkr_raw.xtime_nsec >>= -diff;
		} else {
			tk->tkr_mono.xtime_nsec <<= diff;
			tk->tkr_raw.xtime_nsec <<= diff;
		}
	}
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	// Starts from the tick this source really delivers, so its rounding is not counted as an
	// error. If NTP's tick length differs, adjust_mult computes a new mult.
	tk->ntp_tick = tk->xtime_interval << tk->ntp_error_shift;
	tk->ntp_err_freq =
	    (s64(tk->xtime_interval << tk->ntp_error_shift) - (s64(TICK_NSEC) << 32)) * 1000;
	tk->tkr_mono.mult = tk->tkr_raw.mult = clock->mult;
	tk->tkr_mono.shift = tk->tkr_raw.shift = clock->shift;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
	tk->ntp_adj = 0;
	tk->cs_id = clock->id;
}

/* Moves whole seconds to the wall clock, asking NTP about each. */
unsigned carry_seconds(timekeeper *tk)
{
	unsigned action = 0;
	u64 nsecps = u64(NSEC_PER_SEC) << tk->tkr_mono.shift;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		++tk->xtime_sec;
		// adjust_mult borrowed this second back after NTP had been asked about it, so crossing it
		// again must not count as a new second.
		if (tk->skip_second_overflow) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = ntp_second_overflow(tk->id, s64(tk->xtime_sec));
		if (leap) {
			// An inserted leap second comes as -1: the wall clock steps back one,
			// wall_to_monotonic gains one, so monotonic time runs on, and tai_offset grows by one.
			tk->xtime_sec += u64(s64(leap));
			timespec64 wtm = tk->wall_to_monotonic;
			wtm.tv_sec -= leap;
			set_wall_to_mono(tk, wtm);
			tk->tai_offset -= leap;
			// set_wall_to_mono computed offs_tai with the old tai_offset, so it is done again.
			tk->offs_tai =
			    ktime_add_safe(tk->offs_real, seconds_to_ktime(tk->tai_offset));
			action |= TK_CLOCK_WAS_SET;
		}
	}
	return action;
}

int bit_length(u64 v)
{
	// Zero is handled apart because __builtin_clzll is undefined for it. 60750 gives 16.
	return v ? 64 - __builtin_clzll(v) : 0;
}

void apply_mult_change(timekeeper *tk, u64 offset, s32 d)
{
	// A negative d is sign-extended first, so the unsigned products wrap to the right two's
	// complement result.
	u64 interval = tk->cycle_interval * u64(s64(d));
	u64 off = offset * u64(s64(d));
	if (d > 0 && tk->tkr_mono.mult + u32(d) < tk->tkr_mono.mult) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->tkr_mono.mult += u32(d);
	tk->xtime_interval += interval;
	// The cycles in offset are not accumulated yet and will be read with the new mult. Taking
	// offset * d away keeps the present time unchanged: with 100 cycles and d = 1, readers gain
	// 100 units and xtime_nsec gives up 100. It may drop below zero, which adjust_mult repairs.
	tk->tkr_mono.xtime_nsec -= off;
	tk->ntp_error -= s64(interval - off) << tk->ntp_error_shift;
}

void adjust_mult(timekeeper *tk, u64 offset)
{
	u64 tick = ntp_tick_length(tk->id);
	s64 adj = ntp_tick_adjustment(tk->id);
	u32 target;
	if (tick == tk->ntp_tick && adj == tk->ntp_adj) {
		// With NTP's tick length and adjustment unchanged, the previous target is recovered by
		// removing the extra unit, which avoids the division.
		target = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = tick;
		tk->ntp_adj = adj;
		target = u32(div64_u64(u64(s64(tick) + 1000 * adj) >> tk->ntp_error_shift,
				       tk->cycle_interval));
	}
	// The division rounds down, so the clock tends to run slightly slow: 8388608000000 / 60750 is
	// 138084082.3 and becomes 138084082. While the error is positive, one unit more is used, and
	// the mean rate settles between the two.
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	target += tk->ntp_err_mult;
	if (target != tk->tkr_mono.mult)
		apply_mult_change(tk, offset, s32(target - tk->tkr_mono.mult));
	clocksource *cs = tk->tkr_mono.clock;
	s64 dev = s64(tk->tkr_mono.mult) - s64(cs->mult);
	if (cs->maxadj && (dev > s64(cs->maxadj) || -dev > s64(cs->maxadj)))
		pr_warn_once("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name,
			     long(tk->tkr_mono.mult), long(cs->mult + cs->maxadj));
	// Borrows a second when the change of mult drove the nanoseconds below zero, and marks it so
	// that carry_seconds does not report it to NTP twice.
	if (s64(tk->tkr_mono.xtime_nsec) < 0) {
		tk->tkr_mono.xtime_nsec += u64(NSEC_PER_SEC) << tk->tkr_mono.shift;
		--tk->xtime_sec;
		tk->skip_second_overflow = 1;
	}
}

/* Accumulates in tick mode (false) or for a frequency change (true); the clock-was-set bit. */
bool accumulate(timekeeper *tk, bool freq_change) REQUIRES(timekeeper_lock)
{
	if (timekeeping_suspended)
		return false;
	u64 offset = (read_cycles(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	if (offset > tk->tkr_mono.clock->max_raw_delta)
		offset = 0;
	// Less than one tick has nothing to accumulate. A frequency change goes on regardless, so that
	// the new mult takes effect at once.
	if (!freq_change && offset < tk_core.cycle_interval)
		return false;
	// Starts near the largest power of two of ticks that fits, so a long gap needs few passes.
	// Five ticks (303750 cycles, 19 bits against 16) start at shift 3, which is too much; four are
	// then taken at shift 2 and one at shift 0.
	int shift = bit_length(offset) - bit_length(tk->cycle_interval);
	if (shift < 0)
		shift = 0;
	// Keeps ntp_tick << shift within a signed 64-bit value: a 1 ms tick scaled by 2^32 has 52
	// bits, so the shift is at most 11, or 2048 ticks a pass.
	int maxshift = 63 - bit_length(tk->ntp_tick);
	if (shift > maxshift)
		shift = maxshift;
	unsigned action = 0;
	bool accumulated = false;
	while (offset >= tk->cycle_interval) {
		u64 interval = tk->cycle_interval << shift;
		if (offset >= interval) {
			accumulated = true;
			offset -= interval;
			tk->tkr_mono.cycle_last += interval;
			tk->tkr_raw.cycle_last += interval;
			tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
			action |= carry_seconds(tk);
			tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
			u64 rawps = u64(NSEC_PER_SEC) << tk->tkr_raw.shift;
			while (tk->tkr_raw.xtime_nsec >= rawps) {
				tk->tkr_raw.xtime_nsec -= rawps;
				++tk->raw_sec;
			}
			// Adds the time NTP wanted for these ticks and takes off the time the clock gave them;
			// the rest steers the next mult.
			tk->ntp_error += s64(tk->ntp_tick << shift);
			tk->ntp_error -= s64(tk->xtime_interval << (tk->ntp_error_shift + shift));
			if (tk->ntp_adj)
				tk->ntp_error +=
				    1000 * ntp_consume_adjustment(tk->id, tk->ntp_adj << shift,
								  u32(shift));
		}
		if (offset < interval && shift > 0)
			--shift;
	}
	adjust_mult(tk, offset);
	// A lower mult adds to xtime_nsec, which can complete another second after the loop has
	// finished.
	action |= carry_seconds(tk);
	if (accumulated || freq_change)
		tk->coarse_nsec = u32(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	publish(tk, action);
	return action & TK_CLOCK_WAS_SET;
}

void inject_sleeptime(timekeeper *tk, timespec64 delta)
{
	// The upper limit keeps the sleep within signed 64-bit nanoseconds. A refused value leaves the
	// record unchanged, and the callers publish it all the same.
	if (delta.tv_sec < 0 || delta.tv_nsec > 999999999 || delta.tv_sec > 9223372035LL) {
		pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	// The sleep moves the wall and boot clocks forward, and wall_to_monotonic goes down by the
	// same amount, so monotonic time does not count it.
	set_wall(tk, timespec64_add(wall_time(tk), delta));
	set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, delta));
	tk->offs_boot = ktime_add_safe(tk->offs_boot, timespec64_to_ktime(delta));
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

} // namespace

extern "C" {

clocksource *timekeeping_current_source(void)
{
	return tk_core.tkr_mono.clock;
}

bool timekeeping_is_suspended(void)
{
	return load_once(timekeeping_suspended) != 0;
}

} // extern "C"

namespace
{
int timekeeping_syscore_suspend(void *)
{
	timekeeping_suspend();
	return 0;
}
void timekeeping_syscore_resume(void *)
{
	timekeeping_resume();
}
constexpr syscore_hook_ops timekeeping_syscore_ops = {.suspend = timekeeping_syscore_suspend,
						      .resume = timekeeping_syscore_resume,
						      .shutdown = nullptr};
constinit syscore_hook timekeeping_syscore = {.node = LIST_HEAD_INIT(timekeeping_syscore.node),
					      .ops = &timekeeping_syscore_ops,
					      .data = nullptr};
} // namespace

extern "C" {

/* Suspend and resume with the machine's own devices, interrupts off, after every driver. */
int timekeeping_syscore_start(void)
{
	syscore_hook_register(&timekeeping_syscore);
	return 0;
}
device_initcall(timekeeping_syscore_start);

// The suspend check stays outside the sequence loop, so a retry does not repeat it.
ktime_t ktime_get(void)
{
	warn_if_suspended();
	return read_consistent(
	    [] { return tk_core.tkr_mono.base + ktime_t(read_ns(&tk_core.tkr_mono)); });
}

ktime_t ktime_get_with_offset(tk_offsets offs)
{
	warn_if_suspended();
	return read_consistent([offs] {
		return tk_core.tkr_mono.base + offset_of(&tk_core, offs) +
		       ktime_t(read_ns(&tk_core.tkr_mono));
	});
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
	warn_if_suspended();
	return read_consistent([offs] {
		return tk_core.tkr_mono.base + tk_core.coarse_nsec + offset_of(&tk_core, offs);
	});
}

// Applies today's offset, so a monotonic time from before a clock set is expressed in the new wall
// time.
ktime_t ktime_mono_to_clock(ktime_t mono, tk_offsets offs)
{
	return read_consistent([mono, offs] { return mono + offset_of(&tk_core, offs); });
}

ktime_t timekeeping_raw_ns(void)
{
	return read_consistent(
	    [] { return tk_core.tkr_raw.base + ktime_t(read_ns(&tk_core.tkr_raw)); });
}

void ktime_get_real_ts64(timespec64 *ts)
{
	warn_if_suspended();
	*ts = read_consistent([] {
		// The nanoseconds read include the time since the last tick and can pass one second before
		// the carry has run, hence the normalising.
		return timespec64_normalised(s64(tk_core.xtime_sec),
					     s64(read_ns(&tk_core.tkr_mono)));
	});
}

void ktime_get_ts64(timespec64 *ts)
{
	warn_if_suspended();
	*ts = read_consistent([] {
		const timespec64 &wtm = tk_core.wall_to_monotonic;
		return timespec64_normalised(s64(tk_core.xtime_sec) + wtm.tv_sec,
					     s64(read_ns(&tk_core.tkr_mono)) + wtm.tv_nsec);
	});
}

void ktime_get_raw_ts64(timespec64 *ts)
{
	*ts = read_consistent([] {
		return timespec64_normalised(s64(tk_core.raw_sec), s64(read_ns(&tk_core.tkr_raw)));
	});
}

u32 ktime_get_seconds(void)
{
	warn_if_suspended();
	// A single 32-bit load cannot be torn, so no sequence loop is needed.
	return load_once(tk_core.ktime_sec);
}

s64 ktime_get_real_seconds(void)
{
	return read_consistent([] { return s64(tk_core.xtime_sec); });
}

void ktime_get_coarse_real_ts64(timespec64 *ts)
{
	*ts = read_consistent([] { return coarse_wall(); });
}

void timekeeping_coarse_mono_ts64(timespec64 *ts)
{
	*ts = read_consistent(
	    [] { return timespec64_add(coarse_wall(), tk_core.wall_to_monotonic); });
}

// The wall time at boot: offs_boot holds the time slept, and taking it from offs_real leaves a
// moment that a sleep does not move.
void getboottime64(timespec64 *ts)
{
	*ts = ktime_to_timespec64(
	    read_consistent([] { return tk_core.offs_real - tk_core.offs_boot; }));
}

u64 ktime_get_mono_fast_ns(void)
{
	return fast_read(&tk_fast_mono);
}

u64 ktime_get_raw_fast_ns(void)
{
	return fast_read(&tk_fast_raw);
}

void ktime_get_coarse_real_ts64_floored(timespec64 *ts)
{
	// The floor is kept in monotonic time, so setting the wall clock does not spoil it; it becomes
	// wall time with the offset read together with the coarse time.
	ktime_t floor = atomic64_read(&mg_floor);
	struct coarse {
		timespec64 wall;
		ktime_t offs_real;
	};
	coarse c = read_consistent([] { return coarse{coarse_wall(), tk_core.offs_real}; });
	ktime_t floored = floor + c.offs_real;
	*ts = floored > timespec64_to_ktime(c.wall) ? ktime_to_timespec64(floored) : c.wall;
}

void timekeeping_real_ts64_floor_update(timespec64 *ts)
{
	ktime_t old = atomic64_read(&mg_floor);
	struct fine {
		ktime_t mono;
		ktime_t offs_real;
	};
	fine f = read_consistent([] {
		return fine{tk_core.tkr_mono.base + ktime_t(read_ns(&tk_core.tkr_mono)),
			    tk_core.offs_real};
	});
	if (f.mono > old) {
		// One attempt is enough: if another caller moved the floor first, its value is as recent a
		// stamp as this one needs, and using it keeps the stamps in order.
		ktime_t seen = atomic64_cmpxchg(&mg_floor, old, f.mono);
		if (seen == old) {
			*ts = ktime_to_timespec64(f.mono + f.offs_real);
			return;
		}
		old = seen; /* another writer won: its floor */
	}
	*ts = ktime_to_timespec64(old + f.offs_real);
}

void timekeeping_snapshot(int clock_id, timekeeping_snapshot_record *rec)
{
	// Cleared first, so each early return below leaves a record that is marked unusable.
	rec->valid = 0;
	bool add_real = clock_id == 0, add_boot = clock_id == 7, raw = clock_id == 4;
	if (clock_id >= 16 && clock_id <= 23)
		return;
	if (!add_real && !add_boot && clock_id != 1 && !raw) {
		WARN_ON_ONCE(1);
		return;
	}
	if (WARN_ON_ONCE(timekeeping_is_suspended()) || !tk_core.clock_valid)
		return;
	u32 seq;
	do {
		seq = seqcount_read_begin(&tk_seq);
		clocksource *cs = tk_core.tkr_mono.clock;
		// One counter reading feeds both conversions, which makes raw and sys describe the same
		// instant.
		rec->cycles =
		    cs->read_snapshot ? cs->read_snapshot(cs, &rec->device_stamp) : cs->read(cs);
		rec->cs_id = tk_core.cs_id;
		rec->clock_was_set_seq = tk_core.clock_was_set_seq;
		rec->cs_was_changed_seq = tk_core.cs_was_changed_seq;
		rec->raw =
		    tk_core.tkr_raw.base + ktime_t(cycles_to_ns(&tk_core.tkr_raw, rec->cycles));
		ktime_t mono =
		    tk_core.tkr_mono.base + ktime_t(cycles_to_ns(&tk_core.tkr_mono, rec->cycles));
		rec->sys = raw ? rec->raw
			       : mono + (add_real   ? tk_core.offs_real
					 : add_boot ? tk_core.offs_boot
						    : 0);
	} while (seqcount_read_retry(&tk_seq, seq));
	rec->valid = 1;
}

s32 timekeeping_tai_offset(void)
{
	return load_once(tk_core.tai_offset);
}

bool timekeeping_source_valid_for_hres(void)
{
	clocksource *cs = tk_core.tkr_mono.clock;
	return cs && (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

u64 timekeeping_max_deferment(void)
{
	clocksource *cs = tk_core.tkr_mono.clock;
	return cs ? cs->max_idle_ns : 0;
}

bool timekeeping_valid_settod(const timespec64 *ts)
{
	return ts->tv_sec >= 0 && ts->tv_sec <= TIMEKEEPING_SETTOD_MAX && ts->tv_nsec >= 0 &&
	       ts->tv_nsec <= 999999999;
}

// Starts on the jiffies source with the persistent clock's time, or with zero if that time is out
// of range. wall_to_monotonic becomes minus the wall time, so monotonic time begins at zero.
void timekeeping_init(void)
{
	timespec64 wall;
	ppc_read_persistent_clock(&wall);
	if (!timekeeping_valid_settod(&wall))
		wall = {0, 0};
	if (wall.tv_sec || wall.tv_nsec)
		persistent_clock_exists = true;
	clocksource *clock = clocksource_jiffies_default();
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	ntp_init();
	if (clock->enable)
		(void)clock->enable(clock);
	setup_source(&tk_shadow, clock);
	set_wall(&tk_shadow, wall);
	tk_shadow.raw_sec = 0;
	tk_shadow.offs_real = timespec64_to_ktime(wall);
	set_wall_to_mono(&tk_shadow, timespec64_sub({0, 0}, wall));
	tk_shadow.clock_valid = 1;
	publish(&tk_shadow, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
}

void timekeeping_tick_update(void)
{
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	bool was_set = accumulate(&tk_shadow, false);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	// The notice is sent after the lock is released, and in its delayed form, since this runs on
	// the tick.
	if (was_set)
		clock_was_set_delayed();
}

/* A frequency change (adjtimex): accumulate with the lock held. */
void timekeeping_accumulate_freq_change(void) REQUIRES(timekeeper_lock)
{
	(void)accumulate(&tk_shadow, true);
}

void timekeeping_jiffies_add(unsigned long ticks)
{
	// A separate load, add and store: concurrent callers would lose ticks, so they have to be
	// serialised outside.
	store_once(jiffies_64, jiffies_64 + ticks);
}

int timekeeping_set_wall_time(const timespec64 *ts)
{
	if (!timekeeping_valid_settod(ts))
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	timekeeper *tk = &tk_shadow;
	forward_now(tk);
	timespec64 delta = timespec64_sub(*ts, wall_time(tk));
	// Refuses a step that would make wall_to_monotonic positive, that is, a wall time below
	// monotonic time. With an offset of -1000 s and monotonic at 50 s, the wall clock shows 1050
	// and can be set back to 50 but not to 49.
	if (timespec64_after(tk->wall_to_monotonic, delta)) {
		// forward_now has already changed the shadow, so it is copied back from the published
		// record before the lock is dropped.
		restore_shadow();
		spin_unlock_irqrestore(&timekeeper_lock, flags);
		return -EINVAL;
	}
	set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, delta));
	set_wall(tk, *ts);
	publish(tk, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set(CLOCK_SET_WALL);
	return 0;
}

int timekeeping_inject_offset_locked(const timespec64 *delta) REQUIRES(timekeeper_lock)
{
	// A negative offset carries its sign in the seconds alone: minus half a second is {-1,
	// 500000000}.
	if (delta->tv_nsec < 0 || delta->tv_nsec > 999999999)
		return -EINVAL;
	timekeeper *tk = &tk_shadow;
	forward_now(tk);
	timespec64 sum = timespec64_add(wall_time(tk), *delta);
	if (timespec64_after(tk->wall_to_monotonic, *delta) || !timekeeping_valid_settod(&sum)) {
		restore_shadow();
		return -EINVAL;
	}
	set_wall(tk, sum);
	set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	publish(tk, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
	return 0;
}

int timekeeping_inject_offset(const timespec64 *delta) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = timekeeping_inject_offset_locked(delta);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	if (ret == 0)
		clock_was_set(CLOCK_SET_WALL);
	return ret;
}

void timekeeping_warp_clock(int minutes_west)
{
	// Zero leaves the local-clock flag alone as well. Otherwise the flag is set before the offset
	// is tried and stays set even if that is refused.
	if (!minutes_west)
		return;
	persistent_clock_is_local = true;
	timespec64 delta = {s64(minutes_west) * 60, 0};
	if (timekeeping_inject_offset(&delta) != 0)
		return;
}

bool timekeeping_persistent_clock_is_local(void)
{
	return persistent_clock_is_local;
}

bool timekeeping_rtc_skip_suspend(void)
{
	return persistent_clock_exists;
}

bool timekeeping_rtc_skip_resume(void)
{
	return !suspend_timing_needed;
}

void timekeeping_inject_sleep_time(const timespec64 *delta)
{
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	suspend_timing_needed = false;
	forward_now(&tk_shadow);
	inject_sleeptime(&tk_shadow, *delta);
	publish(&tk_shadow, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set(CLOCK_SET_WALL | CLOCK_SET_BOOT);
}

int timekeeping_change_source(clocksource *cs)
{
	if (cs == tk_core.tkr_mono.clock)
		return 0;
	unsigned long flags;
	flags = arch_local_irq_save();
	// The owner's reference is taken before the source is enabled, and a failure undoes the steps
	// taken so far in reverse order.
	if (!time_owner_get(cs->owner)) {
		arch_local_irq_restore(flags);
		return -1;
	}
	if (cs->enable && cs->enable(cs)) {
		time_owner_put(cs->owner);
		arch_local_irq_restore(flags);
		return -1;
	}
	spin_lock(&timekeeper_lock);
	clocksource *old = tk_shadow.tkr_mono.clock;
	// Has to read the old source up to now before setup_source replaces it.
	forward_now(&tk_shadow);
	setup_source(&tk_shadow, cs);
	publish(&tk_shadow, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
	spin_unlock(&timekeeper_lock);
	// The old source is disabled after the new one is published, as readers could still be calling
	// its read function until then.
	if (old) {
		if (old->disable)
			old->disable(old);
		time_owner_put(old->owner);
	}
	arch_local_irq_restore(flags);
	tick_mark_clocks_changed();
	return tk_core.tkr_mono.clock == cs ? 0 : -1;
}

ktime_t timekeeping_update_offsets_now(u32 *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				       ktime_t *offs_tai)
{
	u32 seq;
	ktime_t now;
	do {
		seq = seqcount_read_begin(&tk_seq);
		now = tk_core.tkr_mono.base + ktime_t(read_ns(&tk_core.tkr_mono));
		// The caller's offsets are written just when its sequence number is out of date, so
		// unchanged ones stay as the caller has them.
		if (*cwsseq != tk_core.clock_was_set_seq) {
			*cwsseq = tk_core.clock_was_set_seq;
			*offs_real = tk_core.offs_real;
			*offs_boot = tk_core.offs_boot;
			*offs_tai = tk_core.offs_tai;
		}
		// The leap moment has passed but no tick has applied it yet, so the wall offset is given
		// one second lower in advance.
		if (now >= tk_core.next_leap_ktime)
			*offs_real = tk_core.offs_real - NSEC_PER_SEC;
	} while (seqcount_read_retry(&tk_seq, seq));
	return now;
}

void timekeeping_suspend(void)
{
	timespec64 persistent;
	ppc_read_persistent_clock(&persistent);
	suspend_time = persistent;
	if (persistent.tv_sec || persistent.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	timekeeper *tk = &tk_shadow;
	forward_now(tk);
	store_once(timekeeping_suspended, 1u);
	suspended_warned = false;
	clocksource_suspend_timing_begin(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);
	if (persistent_clock_exists) {
		// Keeps rounding of the persistent clock from adding up over many suspends. If the
		// distance was 0.3 s and is now 0.7 s, suspend_time moves 0.4 s later and the wall clock
		// resumes 0.3 s away again. A change of about 2 s or more is taken as a clock set and
		// becomes the new reference.
		timespec64 delta = timespec64_sub(wall_time(tk), suspend_time);
		timespec64 delta_delta = timespec64_sub(delta, old_delta);
		if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec < -2)
			old_delta = delta;
		else
			suspend_time = timespec64_add(suspend_time, delta_delta);
	}
	publish(tk, 0);
	/* Halt the fast readers at the current time. */
	cycles_at_suspend = read_cycles(&tk->tkr_mono);
	// This has to follow publish, which has just given the fast readers the live source again. The
	// copies differ from the record in their clock, so the shadow keeps the real one for resume.
	tk_read_base mono = tk->tkr_mono, raw = tk->tkr_raw;
	mono.clock = &dummy_clock;
	mono.base_real = mono.base + tk->offs_real;
	raw.clock = &dummy_clock;
	fast_update(&tk_fast_mono, &mono);
	fast_update(&tk_fast_raw, &raw);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	// The tick stops first, then the sources, then the event devices; resume goes through them in
	// the opposite order.
	tick_suspend_all();
	clocksource_suspend_all();
	clockevents_suspend_all();
}

void timekeeping_resume(void)
{
	timespec64 persistent;
	ppc_read_persistent_clock(&persistent);
	clockevents_resume_all();
	clocksource_resume_all();
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	timekeeper *tk = &tk_shadow;
	clocksource *clock = tk->tkr_mono.clock;
	// Read after the sources have been resumed, since the value becomes the new starting point of
	// the clock.
	u64 cycle_now = clock->read(clock);
	u64 nsec = clocksource_suspend_timing_end(clock, cycle_now);
	// The sleep measured by a clock source is preferred to the persistent clock. If neither yields
	// one, suspend_timing_needed stays set and timekeeping_inject_sleep_time can supply it later.
	if (nsec) {
		inject_sleeptime(tk, ktime_to_timespec64(ktime_t(nsec)));
		suspend_timing_needed = false;
	} else if (timespec64_after(persistent, suspend_time)) {
		inject_sleeptime(tk, timespec64_sub(persistent, suspend_time));
		suspend_timing_needed = false;
	}
	// Cycles counted during the sleep are skipped here; otherwise monotonic time would include
	// them.
	tk->tkr_mono.cycle_last = tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	store_once(timekeeping_suspended, 0u);
	// Also puts the live source back into the fast readers, ending their halt.
	publish(tk, TK_CLOCK_WAS_SET);
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	tick_resume_all();
	/* Timer descriptors that cancel on a clock set look again once work runs. */
	timerfd_resume_work();
}

int timekeeping_adjtimex(kernel_timex *txc) NO_THREAD_SAFETY_ANALYSIS
{
	int ret = ntp_validate_timex(txc);
	if (ret)
		return ret;
	unsigned long flags;
	spin_lock_irqsave(&timekeeper_lock, flags);
	timekeeper *tk = &tk_shadow;
	if (!tk->clock_valid) {
		spin_unlock_irqrestore(&timekeeper_lock, flags);
		return -ENODEV;
	}
	bool stepped = false;
	/* The record's time is the answer's by the end: whether whole seconds were injected. */
	bool offset_seconds = (txc->modes & NTP_ADJ_SETOFFSET) && txc->time.tv_sec;
	if (txc->modes & NTP_ADJ_SETOFFSET) {
		// The fraction arrives in microseconds unless NTP_ADJ_NANO is given: {-1, 500000} becomes
		// {-1, 500000000}, half a second back.
		timespec64 delta = {txc->time.tv_sec, txc->time.tv_usec};
		if (!(txc->modes & NTP_ADJ_NANO))
			delta.tv_nsec *= 1000;
		delta = timespec64_normalised(delta.tv_sec, delta.tv_nsec);
		// The variant without locking is used because timekeeper_lock is already held.
		ret = timekeeping_inject_offset_locked(&delta);
		if (ret) {
			spin_unlock_irqrestore(&timekeeper_lock, flags);
			return ret;
		}
		stepped = true;
	}
	// NTP has to work from the present time, so the record is brought up to date once more, after
	// any step.
	forward_now(tk);
	timespec64 now = wall_time(tk);
	s32 tai = tk->tai_offset;
	bool step = false;
	ret = ntp_adjtimex_locked(tk->id, txc, &now, &tai, &step);
	if (tai != tk->tai_offset) {
		tk->tai_offset = tai;
		tk->offs_tai = ktime_add_safe(tk->offs_real, seconds_to_ktime(tai));
		publish(tk, TK_CLOCK_WAS_SET);
		stepped = true;
	} else {
		publish(tk, 0);
	}
	// Applies a new rate at once instead of at the next tick. It accumulates on the shadow, so it
	// comes after the publish above and publishes again.
	if (txc->modes & (NTP_ADJ_FREQUENCY | NTP_ADJ_TICK))
		timekeeping_accumulate_freq_change();
	spin_unlock_irqrestore(&timekeeper_lock, flags);
	if (stepped)
		clock_was_set(CLOCK_SET_WALL);
	ntp_rtc_sync_notify(offset_seconds);
	return ret;
}

} // extern "C"
