/*
 * The timer list report: the high-resolution timer bases with their active
 * timers, the tick-scheduling state and the tick device, as the text of
 * /proc/timer_list or printed to the kernel log. Each queue walk takes one
 * timer with interrupts off, so printing never holds them off; a queue that
 * changes between walks may skip or repeat an entry.
 */
#include <asm/irqflags.h>
#include <norva/clockchips.h>
#include <norva/hrtimer.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/seq_buf.h>
#include <norva/seq_file.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>
#include <norva/timer_list.h>

namespace
{

/* One line to the report file when there is one, else to the kernel log. */
__printf(2, 3) void line(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// A null m selects the kernel log, which is how the dump at the end reuses the same printing
	// functions as the report file.
	if (m) {
		seq_vprintf_append(m, fmt, args); /* an overflow is retried by the reader */
	} else {
		(void)vprintk(fmt, args);
	}
	va_end(args);
}

// The caller supplies now, so the header and the CPU report that follows can be given the same
// instant.
void print_header(seq_file *m, ktime_t now)
{
	line(m, "Timer List Version: v0.11\n");
	line(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_QUEUES);
	line(m, "now at %lld nsecs\n", (long long)now);
	line(m, "\n");
}

/* The idx-th timer of the queue, copied with interrupts off; false past the end. */
struct timer_copy {
	// Only the address is printed. It must not be followed once interrupts are back on, because
	// the timer may be gone by then; whatever else is needed is copied into the fields below.
	const hrtimer *timer;
	int (*function)(hrtimer *);
	// The earliest and the latest moment of expiry; the queue node itself carries the hard one.
	ktime_t soft, hard;
	u8 state;
};

// Walks from the head of the queue on every call, since no position in the list stays valid
// between calls. Listing n timers therefore takes on the order of n * n steps. On false, *out is
// left as it was.
bool nth_timer(hrtimer_clock_queue *q, int idx, timer_copy *out)
{
	// The walk and the copy must share one interrupts-off section: otherwise a timer interrupt
	// could unlink the node between finding it and reading it.
	unsigned long flags = arch_local_irq_save();
	timerqueue_linked_node *node = timerqueue_linked_first(&q->active);
	for (int i = 0; node && i < idx; ++i)
		node = timerqueue_linked_next(node);
	bool found = node != nullptr;
	if (found) {
		// Steps from the embedded queue node back to the hrtimer that contains it.
		const hrtimer *t = record_of(node, hrtimer, node);
		*out = {t, t->function, t->soft_expires, t->node.expires, t->state};
	}
	arch_local_irq_restore(flags);
	return found;
}

void print_queue(seq_file *m, hrtimer_clock_queue *q, ktime_t now)
{
	line(m, " clock %d:\n", int(q->index));
	line(m, "  .base:       %p\n", (void *)q);
	line(m, "  .index:      %d\n", int(q->index));
	line(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
	line(m, "  .offset:     %lld nsecs\n", (long long)q->offset);
	line(m, "active timers:\n");
	timer_copy c;
	// The index is the only state kept between rounds, and the first index past the end stops the
	// loop.
	for (int i = 0; nth_timer(q, i, &c); ++i) {
		line(m, " #%d: <%p>, %ps", i, (const void *)c.timer, (void *)c.function);
		line(m, ", S:%02x", c.state);
		line(m, "\n");
		// Expiry times are on the queue's own clock, so now is shifted by the queue's offset
		// before subtracting. With now 1000, offset 500 and a soft expiry of 1700, the line says
		// 200 nsecs. An expiry already passed shows as a negative number.
		ktime_t base_now = now + q->offset;
		line(m, " # expires at %lld-%lld nsecs [in %lld to %lld nsecs]\n",
		     (long long)c.soft, (long long)c.hard, (long long)(c.soft - base_now),
		     (long long)(c.hard - base_now));
	}
}

// Takes no lock and does not turn interrupts off for these fields, so figures printed side by side
// may stem from slightly different moments.
void print_cpu(seq_file *m, ktime_t now)
{
	hrtimer_cpu_state *st = &hrtimer_state;
	line(m, "cpu: %d\n", 0);
	for (hrtimer_clock_queue &q : st->queues)
		print_queue(m, &q, now);
	line(m, "  .%-15s: %lld nsecs\n", "expires_next", (long long)st->expires_next);
	line(m, "  .%-15s: %llu\n", "hres_active", (unsigned long long)st->hres_active);
	line(m, "  .%-15s: %llu\n", "nr_events", (unsigned long long)st->nr_events);
	line(m, "  .%-15s: %llu\n", "nr_retries", (unsigned long long)st->nr_retries);
	line(m, "  .%-15s: %llu\n", "nr_hangs", (unsigned long long)st->nr_hangs);
	line(m, "  .%-15s: %llu\n", "max_hang_time", (unsigned long long)st->max_hang_time);

	tick_sched_state *ts = tick_sched_get();
	// The double negation turns the masked bit into 0 or 1, whatever its position in flags.
	line(m, "  .%-15s: %d\n", "nohz", int(!!(ts->flags & TSF_NOHZ)));
	line(m, "  .%-15s: %d\n", "highres", int(!!(ts->flags & TSF_HIGHRES)));
	line(m, "  .%-15s: %lld nsecs\n", "last_tick", (long long)ts->last_tick);
	line(m, "  .%-15s: %d\n", "tick_stopped", int(!!(ts->flags & TSF_TICK_STOPPED)));
	line(m, "  .%-15s: %llu\n", "idle_calls", (unsigned long long)ts->idle_calls);
	line(m, "  .%-15s: %llu\n", "idle_sleeps", (unsigned long long)ts->idle_sleeps);
	line(m, "  .%-15s: %lld nsecs\n", "idle_entrytime", (long long)ts->idle_entrytime);
	line(m, "  .%-15s: %lld nsecs\n", "idle_waketime", (long long)ts->idle_waketime);
	line(m, "  .%-15s: %llu\n", "last_jiffies", (unsigned long long)ts->last_jiffies);
	line(m, "  .%-15s: %lld nsecs\n", "next_timer", (long long)ts->next_timer);
	line(m, "  .%-15s: %lld nsecs\n", "idle_expires", (long long)ts->idle_expires);
	// Only the low 32 bits are shown: a count of 0x100000005 prints as 5.
	line(m, "jiffies: %llu\n", (unsigned long long)u32(jiffies));
	line(m, "\n");
}

void print_tick_device(seq_file *m)
{
	tick_source *td = tick_device_get();
	line(m, "Tick Device: mode:     %d\n", int(td->mode));
	line(m, "Per CPU device: %d\n", 0);
	line(m, "Clock Event Device: ");
	clockevent_device *dev = td->evtdev;
	// Without a device there is nothing to follow, so the report ends here and the lines below are
	// left out.
	if (!dev) {
		line(m, "<NULL>\n");
		return;
	}
	line(m, "%s\n", dev->name);
	line(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	line(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	line(m, " mult:           %u\n", dev->mult);
	line(m, " shift:          %u\n", dev->shift);
	line(m, " mode:           %d\n", int(dev->state));
	line(m, " next_event:     %lld nsecs\n", (long long)dev->next_event);
	line(m, " set_next_event: %ps\n", (void *)dev->set_next_event);
	// Optional callbacks get a line only when set, so the number of lines differs between devices.
	if (dev->shutdown)
		line(m, " shutdown:       %ps\n", (void *)dev->shutdown);
	if (dev->periodic)
		line(m, " periodic:       %ps\n", (void *)dev->periodic);
	if (dev->oneshot)
		line(m, " oneshot:        %ps\n", (void *)dev->oneshot);
	if (dev->oneshot_stopped)
		line(m, " oneshot stopped: %ps\n", (void *)dev->oneshot_stopped);
	if (dev->resume)
		line(m, " resume:         %ps\n", (void *)dev->resume);
	line(m, " event_handler:  %ps\n", (void *)dev->event_handler);
	line(m, "\n");
	line(m, " retries:        %lu\n", (unsigned long)dev->retries);
	line(m, "\n");
}

/* Positions: header, CPU report, (nothing), tick device, end. */
struct timer_list_iter {
	// Taken at position 0 and kept for position 1, so both parts refer to one instant.
	ktime_t now;
	loff_t pos;
};

// The same object serves as the element for every position; only pos tells iter_show what to
// print. Position 4 yields null, which ends the sequence.
void *iter_at(seq_file *m, loff_t pos)
{
	timer_list_iter *it = static_cast<timer_list_iter *>(m->private_data);
	it->pos = pos;
	return pos < 4 ? it : nullptr;
}

void *iter_start(seq_file *m, loff_t *pos)
{
	// A start at a later position keeps the time already taken; a start at 0 takes a new one.
	if (*pos == 0)
		static_cast<timer_list_iter *>(m->private_data)->now = ktime_get();
	return iter_at(m, *pos);
}

void *iter_next(seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return iter_at(m, *pos);
}

// Nothing to release, as iter_start takes no lock and allocates nothing.
void iter_stop(seq_file *, void *) {}

int iter_show(seq_file *m, void *v)
{
	timer_list_iter *it = static_cast<timer_list_iter *>(v);
	switch (it->pos) {
	case 0:
		print_header(m, it->now);
		break;
	case 1:
		print_cpu(m, it->now);
		break;
	case 3:
		print_tick_device(m);
		break;
	// Position 2 lands here and prints nothing, yet still counts as an element, so the walk goes
	// on to 3.
	default:
		break;
	}
	return 0;
}

constexpr seq_iterator_ops timer_list_ops = {
    .start = iter_start, .stop = iter_stop, .next = iter_next, .show = iter_show};

} // namespace

extern "C" {

ssize_t timer_list_read(char *buf, size_t size)
{
	// Lives on the stack for this one read; the iterator functions reach it through private_data.
	timer_list_iter it = {};
	return seq_file_read_all(&timer_list_ops, &it, buf, size);
}

void timer_list_dump_all(void)
{
	// Bypasses the iterator and calls the three parts in the order of its positions, with one time
	// for both that need it.
	ktime_t now = ktime_get();
	print_header(nullptr, now);
	print_cpu(nullptr, now);
	print_tick_device(nullptr);
}

} // extern "C"
