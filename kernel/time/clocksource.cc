/*
 * Clock sources: the conversion factors and safety limits of each counter,
 * the list ordered by rating, the choice of the source timekeeping reads,
 * suspend timing, the sysfs files' handlers and the boot options.
 */
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/math64.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/tick.h>

#include "time_internal.h"

namespace
{

// Keeps registered counters in a list sorted by falling rating and picks from it the one
// timekeeping reads. Registration computes a counter's factors and limits, links it and runs
// select_source, which prefers a source named by the user over the best rated one. No switch
// happens until clocksource_boot_done sets finished_booting. A separate choice,
// suspend_clocksource, measures the time spent suspended between the begin and end calls. The list
// and both choices are guarded by clocksource_mutex.
DEFINE_MUTEX(clocksource_mutex);
list_head clocksource_list GUARDED_BY(clocksource_mutex) = LIST_HEAD_INIT(clocksource_list);
clocksource *curr_clocksource GUARDED_BY(clocksource_mutex);
clocksource *suspend_clocksource GUARDED_BY(clocksource_mutex);
u64 suspend_start;
// A zero first byte means no preference. The name need not be registered yet, since each later
// registration runs the selection again.
char override_name[CLOCK_SOURCE_NAME_LEN] GUARDED_BY(clocksource_mutex);
bool finished_booting GUARDED_BY(clocksource_mutex);

// The mask handles a wrapped counter: with a 32-bit mask, now 5 and last 0xfffffffe give 7.
u64 masked_delta(u64 now, u64 last, u64 mask)
{
	return (now - last) & mask;
}

void enqueue(clocksource *cs) REQUIRES(clocksource_mutex)
{
	list_head *entry = &clocksource_list;
	clocksource *tmp;
	list_for_each_entry(tmp, &clocksource_list, list)
	{
		// Strictly lower, so a source goes behind those of equal rating and the earlier registered
		// one keeps precedence.
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

void pick_suspend_source(clocksource *cs, bool force) REQUIRES(clocksource_mutex)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume "
			"interfaces\n",
			cs->name);
	// Without force only a strictly higher rating replaces the present choice.
	if (!suspend_clocksource || force || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

// The list order makes the first eligible source the best one. Null means none qualifies.
clocksource *find_best(bool oneshot, bool skip_current) REQUIRES(clocksource_mutex)
{
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list)
	{
		if (skip_current && cs == curr_clocksource)
			continue;
		if (cs->flags & CLOCK_SOURCE_NOT_SELECTABLE)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

void select_source(bool skip_current) REQUIRES(clocksource_mutex)
{
	if (!finished_booting || list_empty(&clocksource_list))
		return;
	bool oneshot = tick_in_oneshot_mode();
	clocksource *best = find_best(oneshot, skip_current);
	if (override_name[0]) {
		clocksource *cs;
		list_for_each_entry(cs, &clocksource_list, list)
		{
			if (skip_current && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			// In one-shot mode a source not valid for high resolution cannot be used. An unstable
			// one loses the override for good; otherwise the name is kept and tried at the next
			// selection.
			if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn(
					    "clocksource: Override clocksource %s is unstable and "
					    "not HRT compatible - cannot switch while in HRT/NOHZ "
					    "mode\n",
					    cs->name);
					override_name[0] = '\0';
				} else {
					pr_info(
					    "clocksource: Override clocksource %s is not currently "
					    "HRT compatible - deferring\n",
					    cs->name);
				}
			} else {
				// The named source wins whatever its rating, even with CLOCK_SOURCE_NOT_SELECTABLE
				// set, which only find_best honours.
				best = cs;
			}
			break;
		}
	}
	// curr_clocksource follows only a switch that timekeeping accepted; with no candidate the
	// present source stays.
	if (best && best != curr_clocksource && timekeeping_change_source(best) == 0) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

} // namespace

extern "C" {

// Finds the largest shift, and so the finest precision, whose mult still lets maxsec seconds of
// from units be multiplied within 64 bits. For from 1000000000, to 60750000 and 35 seconds, tmp is
// 8, which takes four halvings and leaves sftacc at 28. Shift 32 then gives mult 260919263, which
// is below 2^28, so the first try is taken.
void clocksource_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp = (u64(maxsec) * from) >> 32;
	u32 sftacc = 32, sft;
	while (tmp) {
		tmp >>= 1;
		--sftacc;
	}
	for (sft = 32; sft > 0; --sft) {
		tmp = u64(to) << sft;
		// Half the divisor is added so that the division rounds to nearest.
		tmp += from / 2;
		tmp = div_u64(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = u32(tmp);
	*shift = sft;
}

u64 clocksource_calc_max_ns(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
	// Uses the largest factor an adjustment can produce, so cycles times mult cannot overflow 64
	// bits for any allowed adjustment.
	u64 cycles = div64_u64(~0ULL, u64(mult) + maxadj);
	if (cycles > mask)
		cycles = mask;
	if (max_cycles)
		*max_cycles = cycles;
	// The smallest adjusted factor keeps the limit from being overstated, and halving leaves a
	// margin before the counter wraps or the product overflows.
	return ((cycles * (mult - maxadj)) >> shift) / 2;
}

int clocksource_register_scaled(clocksource *cs, u32 scale, u32 freq)
{
	if (cs->id > CLOCK_SOURCE_IDENTITY_MAX) {
		WARN_ON_ONCE(1);
		cs->id = 0;
	}
	if (freq == 0 && (cs->flags & CLOCK_SOURCE_NEEDS_FREQUENCY)) {
		WARN_ON_ONCE(1);
		cs->flags &= ~CLOCK_SOURCE_NEEDS_FREQUENCY;
	}
	if (cs->vdso_clock_mode > CLOCK_SOURCE_VDSO_MODE_MAX) {
		pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. "
			"Disabling VDSO support.\n",
			cs->name, int(cs->vdso_clock_mode));
		cs->vdso_clock_mode = 0;
	}
	if (freq) {
		// Seconds until the counter wraps: a 32-bit mask at 60.75 MHz and scale 1 gives 70. The
		// cap below applies only to wider counters, trading conversion range for precision.
		u64 sec = div_u64(div_u64(cs->mask, freq), scale);
		if (!sec)
			sec = 1;
		else if (sec > CLOCK_SOURCE_MAX_SECONDS && cs->mask > 0xffffffffULL)
			sec = CLOCK_SOURCE_MAX_SECONDS;
		clocksource_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale,
					    u32(sec * scale));
		cs->freq_khz = u32(div_u64(u64(freq) * scale, 1000));
	}
	// Room for an 11 percent adjustment: mult 1000 gives 110.
	cs->maxadj = u32(u64(cs->mult) * 11 / 100);
	if (freq) {
		// Halving mult and lowering shift together keeps the ratio. A mult of 4000000000 has
		// maxadj 440000000 and exceeds 32 bits together with it, so it becomes 2000000000 with
		// maxadj 220000000. Sources registered with freq 0 bring their own factors, which are only
		// checked.
		while (u64(cs->mult) + cs->maxadj > 0xffffffffULL || cs->maxadj > cs->mult) {
			cs->mult >>= 1;
			--cs->shift;
			cs->maxadj = u32(u64(cs->mult) * 11 / 100);
		}
	} else if (u64(cs->mult) + cs->maxadj > 0xffffffffULL) {
		WARN_ONCE(1, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
			  cs->name);
	}
	cs->max_idle_ns =
	    clocksource_calc_max_ns(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	// About seven eighths of the mask, 221 for a mask of 255. Larger differences are taken as the
	// counter having gone backwards.
	cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
		cs->name, cs->mask, cs->max_cycles, (long long)cs->max_idle_ns);

	mutex_lock(&clocksource_mutex);
	enqueue(cs);
	// Must be set before select_source, as find_best skips sources without it in one-shot mode.
	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	select_source(false);
	pick_suspend_source(cs, false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

// Takes no lock itself; the caller must keep the list and the current source from changing
// meanwhile.
void clocksource_choose(bool skip_current) NO_THREAD_SAFETY_ANALYSIS
{
	select_source(skip_current);
}

int clocksource_detach(clocksource *cs)
{
	mutex_lock(&clocksource_mutex);
	if (cs == curr_clocksource) {
		select_source(true);
		// Still current means that no replacement was found or timekeeping refused it, so the
		// source stays linked.
		if (cs == curr_clocksource) {
			mutex_unlock(&clocksource_mutex);
			return -EBUSY;
		}
	}
	list_del_init(&cs->list);
	// The choice is made afresh from the remaining sources, after the unlinking so that cs cannot
	// be picked again.
	if (cs == suspend_clocksource) {
		suspend_clocksource = nullptr;
		clocksource *tmp;
		list_for_each_entry(tmp, &clocksource_list, list) pick_suspend_source(tmp, false);
	}
	mutex_unlock(&clocksource_mutex);
	return 0;
}

int clocksource_boot_done(void)
{
	clocksource *jiffies_source = clocksource_jiffies_default();
	mutex_lock(&clocksource_mutex);
	// Set before the selection, so the jiffies source remains current if nothing better can be
	// switched to.
	curr_clocksource = jiffies_source;
	finished_booting = true;
	select_source(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_boot_done);

void clocksource_suspend_timing_begin(clocksource *cs, u64 start_cycles) NO_THREAD_SAFETY_ANALYSIS
{
	clocksource *sus = suspend_clocksource;
	if (!sus)
		return;
	// The caller has just read this same counter, so its value is used and no enable is needed.
	if (sus == cs) {
		suspend_start = start_cycles;
		return;
	}
	if (sus->enable && sus->enable(sus)) {
		pr_warn_once("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = sus->read(sus);
}

u64 clocksource_suspend_timing_end(clocksource *cs, u64 cycle_now) NO_THREAD_SAFETY_ANALYSIS
{
	clocksource *sus = suspend_clocksource;
	if (!sus)
		return 0;
	u64 now = sus == cs ? cycle_now : sus->read(sus);
	u64 nsec = 0;
	// A reading at or below the start counts as no time slept.
	if (now > suspend_start) {
		u64 delta = masked_delta(now, suspend_start, sus->mask);
		// Beyond max_raw_delta the result is zero. Beyond max_cycles the plain product could
		// overflow 64 bits, so the wide multiplication is used; smaller values take the direct
		// one.
		if (delta > sus->max_raw_delta)
			nsec = 0;
		else if (delta > sus->max_cycles)
			nsec = time_mul_u64_u32_shr(delta, sus->mult, sus->shift);
		else
			nsec = (delta * sus->mult) >> sus->shift;
	}
	// Undoes the enable of clocksource_suspend_timing_begin, which is likewise skipped when both
	// are the same source.
	if (sus != cs && sus->disable)
		sus->disable(sus);
	return nsec;
}

void clocksource_suspend_all(void) NO_THREAD_SAFETY_ANALYSIS
{
	clocksource *cs;
	list_for_each_entry_reverse(cs, &clocksource_list, list) if (cs->suspend) cs->suspend(cs);
}

void clocksource_resume_all(void) NO_THREAD_SAFETY_ANALYSIS
{
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) if (cs->resume) cs->resume(cs);
}

// Drops one trailing newline and returns the length without it, so "tsc\n" gives 3. The limit is
// tested on count, newline included. dst must hold CLOCK_SOURCE_NAME_LEN bytes.
ssize_t clocksource_parse_name(const char *buf, size_t count, char *dst)
{
	size_t len = count;
	if (len && buf[len - 1] == '\n')
		--len;
	if (count >= CLOCK_SOURCE_NAME_LEN || len == 0)
		return -EINVAL;
	memcpy(dst, buf, len);
	dst[len] = '\0';
	return ssize_t(len);
}

// A null name gives just a newline. buf needs two bytes more than the name; the returned length
// counts the newline but not the terminator, so "timebase" gives 9.
ssize_t clocksource_name_line(char *buf, const char *name)
{
	size_t n = name ? strlen(name) : 0;
	if (n)
		memcpy(buf, name, n);
	buf[n++] = '\n';
	buf[n] = '\0';
	return ssize_t(n);
}

ssize_t clocksource_current_show(char *buf)
{
	mutex_lock(&clocksource_mutex);
	ssize_t n = clocksource_name_line(buf, curr_clocksource ? curr_clocksource->name : nullptr);
	mutex_unlock(&clocksource_mutex);
	return n;
}

ssize_t clocksource_current_store(const char *buf, size_t count)
{
	char name[CLOCK_SOURCE_NAME_LEN];
	ssize_t ret = clocksource_parse_name(buf, count, name);
	if (ret < 0)
		return ret;
	mutex_lock(&clocksource_mutex);
	memcpy(override_name, name, sizeof(name));
	// The write succeeds even if no source has this name or the switch is refused; the name stays
	// as the preference.
	select_source(false);
	mutex_unlock(&clocksource_mutex);
	return ssize_t(count);
}

ssize_t clocksource_unbind_store(const char *buf, size_t count)
{
	char name[CLOCK_SOURCE_NAME_LEN];
	ssize_t ret = clocksource_parse_name(buf, count, name);
	if (ret < 0)
		return ret;
	clocksource *found = nullptr, *cs;
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(cs, &clocksource_list, list)
	{
		if (strcmp(cs->name, name) == 0) {
			found = cs;
			break;
		}
	}
	// Released first because clocksource_detach takes the same mutex.
	mutex_unlock(&clocksource_mutex);
	if (!found)
		return -ENODEV;
	int err = clocksource_detach(found);
	return err ? err : ssize_t(count);
}

ssize_t clocksource_available_show(char *buf)
{
	size_t n = 0;
	bool oneshot = tick_in_oneshot_mode();
	clocksource *cs;
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(cs, &clocksource_list, list)
	{
		// In one-shot mode only sources that could be switched to are listed.
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		size_t len = strlen(cs->name);
		/* Room for the name, its blank or the newline, and the terminator. */
		if (n + len + 2 > PAGE_SIZE)
			break;
		if (n)
			buf[n++] = ' ';
		memcpy(buf + n, cs->name, len);
		n += len;
	}
	mutex_unlock(&clocksource_mutex);
	buf[n++] = '\n';
	buf[n] = '\0';
	return ssize_t(n);
}

// Only stores the name, cutting one that is too long; it takes effect at the next selection.
// Returning 1 marks the option as handled.
int clocksource_override_option(const char *value)
{
	mutex_lock(&clocksource_mutex);
	(void)strscpy(override_name, value);
	mutex_unlock(&clocksource_mutex);
	return 1;
}

// Translates the one old name pmtmr to acpi_pm and passes other values on unchanged.
int clocksource_clock_option(const char *value)
{
	if (strcmp(value, "pmtmr") == 0) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return clocksource_override_option("acpi_pm");
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return clocksource_override_option(value);
}

} // extern "C"
