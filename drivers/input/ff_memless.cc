/*
 * Memoryless force feedback: for devices that only accept a force to play
 * now, this layer keeps the timing of up to 16 effects (delay, length,
 * repetition, envelope), combines the effects active at a moment into one
 * per type and hands the combination to the driver whenever it changes.
 * Rumble-only devices get periodic effects emulated as rumble. Every path
 * runs with interrupts off; the timer takes them off itself.
 */
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>

#include "input_internal.h"

namespace
{

// Turns timed effects into a series of immediate commands to the driver. Playback, gain changes
// and the timer all end in play_effects, which calls combined_effect once per effect type, passes
// each result to the driver's play function and then sets the timer for the next moment something
// changes. Each slot's flags and times are the state they share. Uploading to a running effect
// only restarts its timing and leaves the output to the timer.
constexpr unsigned MEMLESS_EFFECTS = 16, ENVELOPE_INTERVAL = 50;
// Started means requested and not yet used up, including the initial delay. Playing means the
// effect is part of what the driver was last given. Aborting asks the next round to take it out.
constexpr unsigned EFFECT_STARTED = 0x1, EFFECT_PLAYING = 0x2, EFFECT_ABORTING = 0x4;

struct ff_effect_timing {
	input_ff_effect *effect;
	unsigned flags;
	// Repetitions left, counting the one in progress.
	s32 count;
	// Start and end of the current repetition, and the time the effect was last combined. stop_at
	// has a meaning only if the effect has a replay length.
	unsigned long play_at, stop_at, adj_at;
};

struct ff_memless_state {
	void *private_data;
	ff_effect_timing states[MEMLESS_EFFECTS];
	int gain;
	timer_list timer;
	input_dev *dev;
	int (*play)(input_dev *dev, void *data, input_ff_effect *effect);
};

/* sin(0..90 degrees) as fractions of 0x7fffffff. */
constexpr s32 sine_table[91] = {
    0x00000000, 0x023be165, 0x04779632, 0x06b2f1d2, 0x08edc7b7, 0x0b27eb5c, 0x0d61304e, 0x0f996a26,
    0x11d06c96, 0x14060b68, 0x163a1a7e, 0x186c6ddd, 0x1a9cd9ac, 0x1ccb3237, 0x1ef74bf3, 0x2120fb83,
    0x234815ba, 0x256c6f9f, 0x278dde6e, 0x29ac37a0, 0x2bc750e9, 0x2ddf003f, 0x2ff31bdd, 0x32037a45,
    0x340ff242, 0x36185aee, 0x381c8bb5, 0x3a1c5c56, 0x3c17a4e8, 0x3e0e3ddb, 0x3fffffff, 0x41ecc483,
    0x43d464fa, 0x45b6bb5d, 0x4793a210, 0x496af3e1, 0x4b3c8c11, 0x4d084651, 0x4ecdfec6, 0x508d9211,
    0x5246dd48, 0x53f9be04, 0x55a6125b, 0x574bb8e6, 0x58ea90c3, 0x5a827999, 0x5c13539a, 0x5d9cff82,
    0x5f1f5ea0, 0x609a52d2, 0x620dbe8a, 0x637984d4, 0x64dd894f, 0x6639b03a, 0x678dde6e, 0x68d9f964,
    0x6a1de736, 0x6b598ea2, 0x6c8cd70a, 0x6db7a879, 0x6ed9eba1, 0x6ff389de, 0x71046d3d, 0x720c8074,
    0x730baeec, 0x7401e4c0, 0x74ef0ebb, 0x75d31a60, 0x76adf5e5, 0x777f903b, 0x7847d908, 0x7906c0af,
    0x79bc384c, 0x7a6831b9, 0x7b0a9f8d, 0x7ba3751c, 0x7c32a67d, 0x7cb82884, 0x7d33f0c9, 0x7da5f5a4,
    0x7e0e2e31, 0x7e6c9250, 0x7ec11aa4, 0x7f0bc096, 0x7f4c7e53, 0x7f834ecf, 0x7fb02dc5, 0x7fd317b3,
    0x7fec09e2, 0x7ffb025f, 0x7fffffff,
};

// Folds the angle into the first quadrant. For 210 degrees the sign turns negative and 30 is
// looked up; for 120 the mirror image 60 is used.
s32 sine32(unsigned degrees)
{
	degrees %= 360;
	bool negative = degrees > 180;
	if (negative)
		degrees -= 180;
	if (degrees > 90)
		degrees = 180 - degrees;
	return negative ? -sine_table[degrees] : sine_table[degrees];
}

s16 sine16(unsigned degrees)
{
	return s16(sine32(degrees) >> 16);
}

int clamp_level(int v)
{
	return v < -128 ? -128 : v > 127 ? 127 : v;
}

unsigned min_u(unsigned a, unsigned b)
{
	return a < b ? a : b;
}

const input_ff_envelope *envelope_of(const input_ff_effect *e)
{
	// A shared all-zero envelope, so callers can test its lengths without a null check; zero
	// lengths mean no attack and no fade.
	static constexpr input_ff_envelope none = {};
	switch (e->type) {
	case FF_PERIODIC:
		return &e->u.periodic.envelope;
	case FF_CONSTANT:
		return &e->u.constant.envelope;
	default:
		return &none;
	}
}

void start_timing(ff_effect_timing *s, unsigned long now)
{
	// Delay and length are added directly to jiffies. Starting at 1000 with delay 100 and length
	// 500 gives a start at 1100 and a stop at 1600.
	s->play_at = now + s->effect->replay_delay;
	s->stop_at = s->play_at + s->effect->replay_length;
	s->adj_at = s->play_at;
}

unsigned long next_time(const ff_effect_timing *s, unsigned long now)
{
	const input_ff_envelope *env = envelope_of(s->effect);
	// During the attack the level changes steadily, so the effect is combined again every
	// ENVELOPE_INTERVAL.
	if (env->attack_length && time_before(now, s->play_at + env->attack_length))
		return s->adj_at + ENVELOPE_INTERVAL;
	if (s->effect->replay_length) {
		if (env->fade_length) {
			unsigned long fade_start = s->stop_at - env->fade_length;
			// Before the fade nothing changes, so the wait runs straight to its start. With a stop
			// at 1600 and a fade of 200 the wakeups come at 1400, 1450, 1500, 1550 and finally
			// 1600.
			if (time_before(s->adj_at, fade_start))
				return fade_start;
			unsigned long next_fade = s->adj_at + ENVELOPE_INTERVAL;
			if (time_before(next_fade, s->stop_at))
				return next_fade;
		}
		return s->stop_at;
	}
	// An effect without a length has no next change. Its start time soon lies in the past, and
	// schedule_timer ignores past times.
	return s->play_at;
}

void schedule_timer(ff_memless_state *ml)
{
	unsigned long now = jiffies, earliest = 0;
	unsigned events = 0;
	for (const ff_effect_timing &s : ml->states) {
		if (!(s.flags & EFFECT_STARTED))
			continue;
		unsigned long at = s.flags & EFFECT_PLAYING ? next_time(&s, now) : s.play_at;
		// The first candidate is taken unconditionally, because 0 in earliest is only a
		// placeholder and not a time to compare with.
		if (time_before_eq(now, at) && (++events == 1 || time_before(at, earliest)))
			earliest = at;
	}
	if (!events)
		(void)KLIBC(timer_delete)(&ml->timer);
	else
		(void)mod_timer(&ml->timer, earliest);
}

int apply_envelope(const ff_effect_timing *s, int value, const input_ff_envelope *env)
{
	unsigned long now = jiffies;
	int elapsed, span, level;
	if (env->attack_length && time_before(now, s->play_at + env->attack_length)) {
		elapsed = int(now - s->play_at);
		span = env->attack_length;
		level = int(min_u(env->attack_level, 0x7fff));
	} else if (env->fade_length && s->effect->replay_length &&
		   time_after(now, s->stop_at - env->fade_length) && time_before(now, s->stop_at)) {
		// Counts the time left instead of the time passed, so the same formula that climbs during
		// the attack descends to the fade level here.
		elapsed = int(s->stop_at - now);
		span = env->fade_length;
		level = int(min_u(env->fade_level, 0x7fff));
	} else {
		return value;
	}
	// Works on the magnitude and restores the sign at the end. With value 10000, attack level 2000
	// and 50 of 200 ticks passed, 8000 * 50 / 200 gives 2000, plus 2000 is 4000; for -10000 the
	// result is -4000.
	int diff = (value < 0 ? -value : value) - level;
	diff = diff * elapsed / span;
	return value < 0 ? -(diff + level) : diff + level;
}

u16 weighted_direction(u16 d1, unsigned f1, u16 d2, unsigned f2)
{
	if (!f1)
		return d2;
	if (!f2)
		return d1;
	// Directions are halved so that the sum fits in 32 bits for strengths up to 0xffff. Directions
	// 0x4000 and 0x8000 with strengths 1 and 3 give 0x7000. The tests above rule out division by
	// zero.
	return u16(((f1 * (d1 >> 1u) + f2 * (d2 >> 1u)) / (f1 + f2)) << 1);
}

void combine(input_ff_effect *out, const ff_effect_timing *s, int gain)
{
	const input_ff_effect *e = s->effect;
	switch (e->type) {
	case FF_CONSTANT: {
		// Maps the 16-bit direction to degrees, so 0x4000 becomes 90. With level 0x4000 and full
		// gain, x is then 64 and y is 0.
		unsigned angle = unsigned(e->direction) * 360 / 0xffff;
		int level =
		    s16(apply_envelope(s, e->u.constant.level, &e->u.constant.envelope)) >> 8;
		int sn = int(sine16(angle)) * 256 / 0x7fff;
		int cs = -int(sine16(angle + 90)) * 256 / 0x7fff;
		int x = ((sn * level) >> 8) * gain / 0xffff;
		int y = ((cs * level) >> 8) * gain / 0xffff;
		// The ramp fields serve as accumulators: start_level holds x and end_level holds y, and
		// the driver must read them that way. Each sum is kept within -128 to 127.
		out->u.ramp.start_level = s16(clamp_level(out->u.ramp.start_level + x));
		out->u.ramp.end_level = s16(clamp_level(out->u.ramp.end_level + y));
		break;
	}
	case FF_RUMBLE: {
		unsigned strong = unsigned(e->u.rumble.strong_magnitude) * unsigned(gain) / 0xffff;
		unsigned weak = unsigned(e->u.rumble.weak_magnitude) * unsigned(gain) / 0xffff;
		unsigned cs = out->u.rumble.strong_magnitude, cw = out->u.rumble.weak_magnitude;
		// The direction is weighted by the strong motor and falls back to the weak one only if
		// there is no strong force. This comes before the sums are stored, as it needs the old
		// strength.
		if (cs + strong)
			out->direction =
			    weighted_direction(out->direction, cs, e->direction, strong);
		else if (cw + weak)
			out->direction = weighted_direction(out->direction, cw, e->direction, weak);
		else
			out->direction = 0;
		out->u.rumble.strong_magnitude = u16(min_u(cs + strong, 0xffff));
		out->u.rumble.weak_magnitude = u16(min_u(cw + weak, 0xffff));
		break;
	}
	case FF_PERIODIC: {
		int mag = e->u.periodic.magnitude;
		unsigned m =
		    unsigned(apply_envelope(s, mag < 0 ? -mag : mag, &e->u.periodic.envelope));
		// Scales the 15-bit magnitude to the 16-bit rumble range: 0x4000 at full gain becomes
		// 0x8000. The same strength then goes to both motors.
		m = m * unsigned(gain) / 0x7fff;
		unsigned cs = out->u.rumble.strong_magnitude, cw = out->u.rumble.weak_magnitude;
		out->direction =
		    cs + m ? weighted_direction(out->direction, cs, e->direction, m) : 0;
		out->u.rumble.strong_magnitude = u16(min_u(cs + m, 0xffff));
		out->u.rumble.weak_magnitude = u16(min_u(cw + m, 0xffff));
		break;
	}
	default:
		_printk(KERN_ERR "ff_memless: invalid type in ml_combine_effects()\n");
		break;
	}
}

// Maps periodic effects to rumble when the driver has no periodic support of its own, so
// combined_effect can merge them with real rumble effects.
unsigned compatible_type(const input_ff_state *ff, unsigned type)
{
	if (input_bit_test(ff->ffbit, type))
		return type;
	if (type == FF_PERIODIC && input_bit_test(ff->ffbit, FF_RUMBLE))
		return FF_RUMBLE;
	_printk(KERN_ERR "ff_memless: invalid type in get_compatible_type()\n");
	return 0;
}

/* One round of the walk: the combination of one type; false when nothing was combined. */
bool combined_effect(ff_memless_state *ml, unsigned *handled, input_ff_effect *out)
{
	unsigned long now = jiffies;
	memset(out, 0, sizeof(*out));
	for (unsigned i = 0; i < MEMLESS_EFFECTS; i++) {
		if (*handled & (1u << i))
			continue;
		*handled |= 1u << i;
		ff_effect_timing *s = &ml->states[i];
		if (!(s->flags & EFFECT_STARTED) || time_before(now, s->play_at))
			continue;
		unsigned type = compatible_type(ml->dev->ff, s->effect->type);
		// The first due effect decides the type of this round. One of another type is marked
		// unhandled again and waits for a later round.
		if (out->type != type) {
			if (out->type) {
				*handled &= ~(1u << i);
				continue;
			}
			out->type = u16(type);
		}
		// An aborted or finished effect adds no force but has already set the type. If it was the
		// only one, the driver receives an effect of zero strength, and that is what stops the
		// device.
		if (s->flags & EFFECT_ABORTING) {
			s->flags &= ~(EFFECT_ABORTING | EFFECT_PLAYING | EFFECT_STARTED);
		} else if (s->effect->replay_length && time_after_eq(now, s->stop_at)) {
			s->flags &= ~EFFECT_PLAYING;
			// With repetitions left the times are set anew, which includes the delay again.
			if (--s->count <= 0)
				s->flags &= ~EFFECT_STARTED;
			else
				start_timing(s, now);
		} else {
			s->flags |= EFFECT_PLAYING;
			s->adj_at = now;
			combine(out, s, ml->gain);
		}
	}
	return out->type != 0;
}

void play_effects(ff_memless_state *ml)
{
	unsigned handled = 0;
	input_ff_effect effect;
	while (combined_effect(ml, &handled, &effect))
		(void)ml->play(ml->dev, ml->private_data, &effect);
	// Comes last, because the rounds above change the flags and times from which the next expiry
	// is worked out.
	schedule_timer(ml);
}

void memless_timer(timer_list *t)
{
	ff_memless_state *ml = record_of(t, ff_memless_state, timer);
	// The timer callback shares the slots with the other paths and has to exclude them itself.
	input_irq_guard g;
	play_effects(ml);
}

ff_memless_state *state_of(input_dev *dev)
{
	return static_cast<ff_memless_state *>(dev->ff->private_data);
}

int memless_upload(input_dev *dev, input_ff_effect *effect, input_ff_effect *)
{
	ff_memless_state *ml = state_of(dev);
	ff_effect_timing *s = &ml->states[effect->id];
	input_irq_guard g;
	// Changing a running effect starts its delay and length over. The repetition count stays, and
	// the new parameters reach the driver when the timer fires.
	if (s->flags & EFFECT_STARTED) {
		s->flags &= ~EFFECT_PLAYING;
		start_timing(s, jiffies);
		schedule_timer(ml);
	}
	return 0;
}

int memless_playback(input_dev *dev, int id, int value)
{
	ff_memless_state *ml = state_of(dev);
	ff_effect_timing *s = &ml->states[id];
	if (value > 0) {
		s->count = value;
		s->flags |= EFFECT_STARTED;
		start_timing(s, jiffies);
	} else if (s->flags & EFFECT_PLAYING) {
		s->flags |= EFFECT_ABORTING;
	} else {
		s->flags &= ~EFFECT_STARTED;
	}
	play_effects(ml);
	return 0;
}

void memless_set_gain(input_dev *dev, u16 gain)
{
	ff_memless_state *ml = state_of(dev);
	ml->gain = gain;
	// Marks the effects as not yet handed over; the following round combines them again with the
	// new gain.
	for (ff_effect_timing &s : ml->states)
		s.flags &= ~EFFECT_PLAYING;
	play_effects(ml);
}

void memless_destroy(input_ff_state *ff)
{
	auto *ml = static_cast<ff_memless_state *>(ff->private_data);
	(void)timer_shutdown_sync(&ml->timer);
	kfree(ml->private_data);
}

} // namespace

// On success the layer takes ownership of data and frees it with kfree on destruction, so it must
// come from the kernel allocator. On failure it stays with the caller.
extern "C" int input_ff_create_memless(input_dev *dev, void *data,
				       int (*play)(input_dev *dev, void *data,
						   input_ff_effect *effect))
{
	auto *ml = static_cast<ff_memless_state *>(kzalloc(sizeof(ff_memless_state), GFP_KERNEL));
	if (!ml)
		return -ENOMEM;
	ml->dev = dev;
	ml->private_data = data;
	ml->play = play;
	ml->gain = 0xffff;
	timer_setup(&ml->timer, memless_timer, 0);
	input_bit_set(dev->ffbit, FF_GAIN);
	int err = input_ff_create(dev, MEMLESS_EFFECTS);
	if (err) {
		kfree(ml);
		return err;
	}
	input_ff_state *ff = dev->ff;
	ff->private_data = ml;
	ff->upload = memless_upload;
	ff->playback = memless_playback;
	ff->set_gain = memless_set_gain;
	ff->destroy = memless_destroy;
	// The emulated types are added to the device's bits, which programs query, but not to
	// ff->ffbit. compatible_type relies on that difference to recognise that periodic effects need
	// converting.
	if (input_bit_test(ff->ffbit, FF_RUMBLE)) {
		input_bit_set(dev->ffbit, FF_PERIODIC);
		input_bit_set(dev->ffbit, FF_SINE);
		input_bit_set(dev->ffbit, FF_TRIANGLE);
		input_bit_set(dev->ffbit, FF_SQUARE);
	}
	for (unsigned i = 0; i < MEMLESS_EFFECTS; i++)
		ml->states[i].effect = &ff->effects[i];
	return 0;
}
