/* Two fake clock drivers under the real-time-clock class, for host tests. */
#include <asm/host_rtc.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pm_wakeup.h>
#include <norva/rtc.h>
#include <norva/sprintf.h>

namespace
{

// The embedded parent lets the callbacks get from the device they are given back to its clock. rtc
// stays null until host_rtc_device has set the clock up.
struct fake_clock {
	device parent;
	rtc_class_device *rtc;
};
fake_clock clocks[2];

host_rtc *state_of(device *parent)
{
	// The clock's position in clocks picks the host_rtcs entry of the same index.
	return &host_rtcs[record_of(parent, fake_clock, parent) - clocks];
}

// Reads the test's time cut to whole seconds: 2,700,000,000 ns reads as 2 s. A non-zero
// read_result is returned instead and leaves tm unwritten.
int fake_get_time(device *parent, rtc_time *tm)
{
	host_rtc *s = state_of(parent);
	/* The limit a test sets is seen from the next reading on. */
	record_of(parent, fake_clock, parent)->rtc->alarm_offset_max = s->offset_max;
	if (s->read_result)
		return s->read_result;
	*tm = rtc_ktime_to_calendar(s->now - s->now % NSEC_PER_SEC);
	return 0;
}

int fake_put_alarm(device *parent, rtc_wake_alarm *alarm)
{
	host_rtc *s = state_of(parent);
	// A scripted failure leaves armed and armed_at as they were.
	if (s->start_result)
		return s->start_result;
	fake_clock *c = record_of(parent, fake_clock, parent);
	timerqueue_node *first = timerqueue_getnext(&c->rtc->timerqueue);
	s->armed = alarm->enabled;
	// The first queued timer's expiry is preferred because the calendar time holds only whole
	// seconds.
	s->armed_at = first ? first->expires : rtc_calendar_to_ktime(alarm->time);
	return 0;
}

int fake_alarm_irq_switch(device *parent, unsigned on)
{
	host_rtc *s = state_of(parent);
	if (!on) {
		s->armed = false;
		s->stops++;
	}
	return 0;
}

const rtc_device_callbacks fake_ops = {
    .get_time = fake_get_time,
    .put_alarm = fake_put_alarm,
    .alarm_irq_switch = fake_alarm_irq_switch,
};

} // namespace

extern "C" {
host_rtc host_rtcs[2];

rtc_class_device *host_rtc_device(unsigned index)
{
	fake_clock *c = &clocks[index];
	if (!c->rtc) {
		// Both clocks share one class registration; after a failure class_up stays false and the
		// next call tries again.
		static bool class_up;
		if (!class_up)
			class_up = class_register(&rtc_class) == 0;
		device_initialize(&c->parent);
		if (dev_set_name(&c->parent, "host-rtc.%u", index) || device_add(&c->parent))
			return nullptr;
		rtc_class_device *rtc = devm_rtc_new_device(&c->parent);
		if (is_error_ptr(rtc))
			return nullptr;
		rtc->ops = &fake_ops;
		// Set before the device is added, because the callbacks dereference it; a failed add
		// clears it, so a later call starts over.
		c->rtc = rtc;
		if (devm_rtc_add_device(nullptr, rtc)) {
			c->rtc = nullptr;
			return nullptr;
		}
	}
	// Runs on every call, so a test can change alarm_wakes or offset_max and call again to apply
	// them.
	device_set_wakeup_capable(&c->parent, host_rtcs[index].alarm_wakes);
	if (host_rtcs[index].alarm_wakes)
		(void)device_wakeup_enable(&c->parent);
	c->rtc->alarm_offset_max = host_rtcs[index].offset_max;
	return c->rtc;
}
}
