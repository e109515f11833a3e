/*
 * The faulty link of a test device pair's end (tpair_link.h). The sending
 * end decides each frame's fate in its transmit call: lost, copied, and
 * due now or later. Frames due later wait in a queue ordered by due time
 * (equal times keep their sending order) under a soft timer that hands
 * them over; a frame due now passes whatever is still held. The transmit
 * call and the timer both run with soft interrupts off, so the queue
 * needs no lock of its own on this one processor.
 */
#include "tpair_link.h"

#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

namespace
{

/* A held frame's due time, in its control block (the frame is the link's until handed over). */
ktime_t &due_of(skbuff *skb)
{
	static_assert(sizeof(ktime_t) <= sizeof(skb->cb));
	return *reinterpret_cast<ktime_t *>(skb->cb);
}

u32 next_random(tpair_link *l)
{
	u32 x = l->random;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return l->random = x;
}

/* Whether the rule chooses the n-th frame; counts the choice. */
bool chooses(tpair_link *l, const tpair_fault_rule &r, unsigned &count, unsigned n)
{
	if (r.limit && count >= r.limit)
		return false;
	bool hit = r.every && n % r.every == 0;
	if (!hit && r.rate_ppm)
		hit = u32((u64(next_random(l)) * TPAIR_RATE_MAX) >> 32) < r.rate_ppm;
	count += hit;
	return hit;
}

int held_due(hrtimer *t)
{
	tpair_link *l = record_of(t, tpair_link, timer);
	ktime_t now = ktime_get();
	skbuff *skb;
	while ((skb = skb_peek(&l->held)) && due_of(skb) <= now) {
		__skb_unlink(skb, &l->held);
		l->deliver(l->dev, skb);
	}
	if (!skb)
		return HRTIMER_NORESTART;
	hrtimer_set_expires_range_ns(t, due_of(skb), 0);
	return HRTIMER_RESTART;
}

void hold(tpair_link *l, skbuff *skb, ktime_t due)
{
	if (skb_queue_len(&l->held) >= TPAIR_HELD_MAX) {
		l->faults.overflowed++;
		sk_skb_reason_drop(nullptr, skb, DROP_FULL_RING);
		return;
	}
	due_of(skb) = due;
	auto *end = reinterpret_cast<skbuff *>(&l->held);
	skbuff *before = l->held.prev;
	while (before != end && due_of(before) > due)
		before = before->prev;
	__skb_insert(skb, before, before->next, &l->held);
	if (before == end)
		hrtimer_start_range_ns(&l->timer, due, 0, HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT);
}

bool valid(const tpair_faults &f)
{
	const tpair_fault_rule *rules[] = {&f.loss, &f.duplicate, &f.reorder};
	for (const tpair_fault_rule *r : rules)
		if (r->rate_ppm > TPAIR_RATE_MAX)
			return false;
	bool reorders = f.reorder.rate_ppm || f.reorder.every;
	return f.delay_us <= TPAIR_DELAY_MAX_US && f.reorder_us <= TPAIR_DELAY_MAX_US &&
	       (!reorders || f.reorder_us);
}

} // namespace

void tpair_link_init(tpair_link *l, net_device *dev, void (*deliver)(net_device *, skbuff *))
{
	memset(l, 0, sizeof(*l));
	l->dev = dev;
	l->deliver = deliver;
	l->random = 1;
	skb_queue_init(&l->held);
	hrtimer_setup(&l->timer, held_due, CLOCK_MONOTONIC, HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT);
}

void tpair_link_send(tpair_link *l, skbuff *skb)
{
	tpair_faults &f = l->faults;
	unsigned n = ++f.sent;
	if (chooses(l, f.loss, f.lost, n)) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return;
	}
	skbuff *twin =
	    chooses(l, f.duplicate, f.duplicated, n) ? skb_copy(skb, GFP_ATOMIC) : nullptr;
	ktime_t delay = ktime_t(f.delay_us) * 1000;
	if (chooses(l, f.reorder, f.reordered, n))
		delay += ktime_t(f.reorder_us) * 1000;
	ktime_t due = delay ? ktime_get() + delay : 0;
	skbuff *frames[2] = {skb, twin};
	for (skbuff *s : frames) {
		if (!s)
			continue;
		if (delay)
			hold(l, s, due);
		else
			l->deliver(l->dev, s);
	}
}

void tpair_link_flush(tpair_link *l)
{
	local_bh_disable();
	(void)hrtimer_cancel(&l->timer);
	skb_queue_purge_reason(&l->held, DROP_DEV_READY);
	local_bh_enable();
}

int tpair_link_ioctl(tpair_link *l, void *data, unsigned cmd)
{
	if (cmd == TPAIR_GET_FAULTS) {
		local_bh_disable();
		tpair_faults now = l->faults;
		local_bh_enable();
		return _copy_to_user(data, &now, sizeof(now)) ? -EFAULT : 0;
	}
	if (cmd != TPAIR_SET_FAULTS)
		return -EOPNOTSUPP;
	tpair_faults f;
	if (_copy_from_user(&f, data, sizeof(f)))
		return -EFAULT;
	if (!valid(f))
		return -EINVAL;
	f.sent = f.lost = f.duplicated = f.reordered = f.overflowed = 0;
	local_bh_disable();
	l->faults = f;
	/* The generator never starts at 0 (it would stay there). */
	l->random = f.seed * 2654435761u | 1;
	local_bh_enable();
	return 0;
}
