/*
 * Clock sources: free-running counters that timekeeping reads to tell time,
 * kept in a list ordered by rating, and the jiffies counter with its own
 * low-rated source.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/types.h>

struct module;

#define CLOCK_SOURCE_IS_CONTINUOUS   0x01u
#define CLOCK_SOURCE_VALID_FOR_HRES  0x20u
#define CLOCK_SOURCE_UNSTABLE        0x40u
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80u
#define CLOCK_SOURCE_NEEDS_FREQUENCY 0x400u
#define CLOCK_SOURCE_NOT_SELECTABLE  0x800u

#define CLOCK_SOURCE_IDENTITY_MAX  6u
#define CLOCK_SOURCE_VDSO_MODE_MAX 1u
#define CLOCK_SOURCE_NAME_LEN      32u /* of the override name, with its terminator */
#define CLOCK_SOURCE_MAX_SECONDS   600u

#define CLOCK_SOURCE_MASK(bits) ((bits) >= 64 ? ~0ULL : (1ULL << ((bits)&63)) - 1)

struct clocksource {
	u64 (*read)(clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u64 max_cycles;
	u64 max_raw_delta;
	const char *name;
	list_head list;
	u32 freq_khz;
	s32 rating;
	u32 id;
	u32 vdso_clock_mode;
	u32 flags;
	u64 (*read_snapshot)(clocksource *cs, u64 *device_stamp);
	int (*enable)(clocksource *cs);
	void (*disable)(clocksource *cs);
	void (*suspend)(clocksource *cs);
	void (*resume)(clocksource *cs);
	module *owner;
};

extern "C" {
int clocksource_register_scaled(clocksource *cs, u32 scale, u32 freq);
void clocksource_choose(bool skip_current);
[[nodiscard]] int clocksource_detach(clocksource *cs);
clocksource *clocksource_jiffies_default(void);
void clocksource_suspend_timing_begin(clocksource *cs, u64 start_cycles);
u64 clocksource_suspend_timing_end(clocksource *cs, u64 cycle_now);
void clocksource_suspend_all(void);
void clocksource_resume_all(void);
void clocksource_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocksource_calc_max_ns(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
u64 get_jiffies_64(void);

/* The late start-up step: from now on the best registered source serves. */
int clocksource_boot_done(void);
/* "clocksource=" and the old "clock=". */
int clocksource_override_option(const char *value);
int clocksource_clock_option(const char *value);

/* The sysfs files' handlers: the result is a byte count or an error. */
[[nodiscard]] ssize_t clocksource_current_show(char *buf);
[[nodiscard]] ssize_t clocksource_current_store(const char *buf, size_t count);
[[nodiscard]] ssize_t clocksource_unbind_store(const char *buf, size_t count);
[[nodiscard]] ssize_t clocksource_available_show(char *buf);
/* A written name: 1 to 31 bytes with one trailing newline dropped; the length or -EINVAL. */
[[nodiscard]] ssize_t clocksource_parse_name(const char *buf, size_t count, char *dst);
/* A settings file's line: the name (none when null) and a newline; its length. */
ssize_t clocksource_name_line(char *buf, const char *name);

extern u64 jiffies_64;
}

static inline int clocksource_register_hz(clocksource *cs, u32 hz)
{
	return clocksource_register_scaled(cs, 1, hz);
}

/* cycles to ns with the source's own mult and shift (64-bit product). */
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return s64((cycles * mult) >> shift);
}

/*
 * The jiffies sysctl entries' conversions (the handlers proper come with
 * the generic integer handlers): seconds to jiffies and back.
 */
#define JIFFIES_SECONDS_MAX (0x7fffffffUL / 1000) /* the jiffies must fit an int */
extern "C" {
[[nodiscard]] int jiffies_from_seconds(bool negative, unsigned long seconds, int *jiffies_value);
void jiffies_to_seconds(int jiffies_value, bool *negative, unsigned long *seconds);
}
