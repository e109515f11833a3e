/*
 * Aging proportions. The global record counts all events and the period;
 * a source's record counts its own events and the period it caught up
 * with. A period change halves the global count at once (under a sequence
 * counter so that readers of a fraction see a consistent pair) and each
 * source's count when it is next used. The 64-bit counters change with
 * interrupts off, since interrupt handlers may count events too.
 */
#include <norva/compiler.h>
#include <norva/flex_proportions.h>
#include <norva/math64.h>
#include <norva/preempt.h>

#include <asm/irqflags.h>

extern "C" int prop_share_global_init(prop_share_global *p, gfp_mask gfp)
{
	p->events = 1;
	p->period = 0;
	p->sequence = 0;
	return 0;
}

extern "C" bool prop_share_new_period(prop_share_global *p, u32 periods)
{
	s64 events = load_once(p->events);
	if (events <= 1)
		return false;

	unsigned long flags = arch_local_irq_save();
	store_once(p->sequence, p->sequence + 1);
	barrier();
	/* Relative to the value read above, so events counted since are kept. */
	if (periods < 64)
		p->events -= events - (events >> periods);
	else
		p->events -= events;
	p->period += periods;
	barrier();
	store_once(p->sequence, p->sequence + 1);
	arch_local_irq_restore(flags);
	return true;
}

extern "C" int prop_share_local_init(prop_share_local *pl, gfp_mask gfp)
{
	pl->events = 0;
	pl->period = 0;
	return 0;
}

extern "C" void prop_share_local_destroy(prop_share_local *pl) {}

namespace
{
/* Applies the halvings of the periods the source missed. */
void prop_share_catch_up(u32 period, prop_share_local *pl)
{
	if (load_once(pl->period) == period)
		return;
	s64 e = load_once(pl->events);
	unsigned long flags = arch_local_irq_save();
	if (pl->period < period) {
		u32 d = period - pl->period;
		if (d >= 32)
			pl->events = 0;
		else
			pl->events -= e - (e >> d);
		pl->period = period;
	}
	arch_local_irq_restore(flags);
}
} // namespace

extern "C" void prop_share_add(prop_share_global *p, prop_share_local *pl, u32 n)
{
	preempt_disable();
	prop_share_catch_up(load_once(p->period), pl);
	unsigned long flags = arch_local_irq_save();
	pl->events += n;
	p->events += n;
	arch_local_irq_restore(flags);
	preempt_enable();
}

extern "C" void prop_share_fraction(prop_share_global *p, prop_share_local *pl, u32 *numerator,
				    u32 *denominator)
{
	s64 num, den;
	u32 seq;

	do {
		seq = load_once(p->sequence);
		barrier();
		prop_share_catch_up(load_once(p->period), pl);
		unsigned long flags = arch_local_irq_save();
		num = pl->events;
		den = p->events;
		arch_local_irq_restore(flags);
		barrier();
	} while ((seq & 1) || seq != load_once(p->sequence));

	if (den <= num)
		den = num ? num : 1;
	*numerator = u32(num);
	*denominator = u32(den);
}

extern "C" void prop_share_add_capped(prop_share_global *p, prop_share_local *pl, u32 max_frac,
				      u32 n)
{
	if (max_frac < PROP_SHARE_BASE) {
		u32 num, den;
		prop_share_fraction(p, pl, &num, &den);
		s64 t = s64(den) * max_frac - s64(num) * PROP_SHARE_BASE;
		if (t < 0)
			return; /* already above the cap */
		u32 room = PROP_SHARE_BASE - max_frac;
		if (t <= s64(0xffffffff) && u64(n) * room > u64(t))
			n = u32(div_u64(u64(t) + room - 1, room));
	}
	prop_share_add(p, pl, n);
}
