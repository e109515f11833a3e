/*
 * The jiffies clock source: one count per tick, the source timekeeping
 * reads until a real counter is registered and start-up has finished.
 */
#include <norva/clocksource.h>
#include <norva/jiffies.h>
#include <norva/ktime.h>

namespace
{

u64 jiffies_read(clocksource *)
{
	return u64(jiffies);
}

clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCK_SOURCE_MASK(32),
    .mult = u32(TICK_NSEC) << 8,
    .shift = 8,
    .name = "jiffies",
    .list = LIST_HEAD_INIT(clocksource_jiffies.list),
    .rating = 1,
};
bool jiffies_registered;

} // namespace

extern "C" {

clocksource *clocksource_jiffies_default(void)
{
	if (!jiffies_registered) {
		jiffies_registered = true;
		(void)clocksource_register_scaled(&clocksource_jiffies, 1, 0);
	}
	return &clocksource_jiffies;
}

} // extern "C"
