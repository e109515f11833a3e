/*
 * The force-feedback state of an input device: effects that user space
 * uploads through an event node, each owned by the file that uploaded
 * it, routed to the driver's upload, erase and playback operations; gain
 * and autocenter requests arrive as events of type FF.
 */
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "input_internal.h"

namespace
{

// Keeps a device's table of force-feedback effects and hands each change on to the driver's
// callbacks. A slot is free while its entry in effect_owners is null, and a non-null entry names
// the file that may replace or erase the effect. Uploads, erasures and flushes serialise on
// ff->lock; the event path does not take that mutex, so owner entries also change with interrupts
// off. Nothing works before input_ff_create, which installs dev->ff together with the flush and
// event callbacks.
int check_effect_access(const input_ff_state *ff, int id, const file *f)
{
	if (id < 0 || id >= ff->max_effects || !ff->effect_owners[id])
		return -EINVAL;
	if (f && ff->effect_owners[id] != f)
		return -EACCES;
	return 0;
}

bool effects_compatible(const input_ff_effect *a, const input_ff_effect *b)
{
	return a->type == b->type &&
	       (a->type != FF_PERIODIC || a->u.periodic.waveform == b->u.periodic.waveform);
}

/* Rumble for a driver that only plays periodic effects: a sine of period 50. */
int compat_effect(const input_ff_state *ff, input_ff_effect *effect)
{
	if (effect->type != FF_RUMBLE)
		return 0;
	if (!input_bit_test(ff->ffbit, FF_PERIODIC))
		return -EINVAL;
	// The weights keep the sum within s16: 65535 / 3 + 65535 / 6 = 21845 + 10922 = 32767, so the
	// cast below cannot wrap.
	unsigned magnitude =
	    unsigned(effect->u.rumble.strong_magnitude) / 3 + effect->u.rumble.weak_magnitude / 6;
	effect->type = FF_PERIODIC;
	// This wipes the rumble magnitudes too, which is why the new magnitude is computed first.
	memset(&effect->u, 0, sizeof(effect->u));
	effect->u.periodic.waveform = FF_SINE;
	effect->u.periodic.period = 50;
	effect->u.periodic.magnitude = s16(magnitude);
	return 0;
}

// Expects ff->lock to be held. The effect is stopped and its owner cleared before the driver's
// erase runs, so from then on a playback event for this id fails the access check. If erase fails,
// the owner is put back and the slot stays taken.
int erase_effect(input_dev *dev, int id, file *f)
{
	input_ff_state *ff = dev->ff;
	TRY(check_effect_access(ff, id, f));
	file *owner;
	{
		input_irq_guard g;
		owner = ff->effect_owners[id];
		(void)ff->playback(dev, id, 0);
		ff->effect_owners[id] = nullptr;
	}
	if (ff->erase) {
		int err = ff->erase(dev, id);
		if (err) {
			input_irq_guard g;
			ff->effect_owners[id] = owner;
			return err;
		}
	}
	return 0;
}

} // namespace

extern "C" {

int input_ff_create(input_dev *dev, unsigned max_effects)
{
	if (!max_effects) {
		dev_err(&dev->dev, "cannot allocate device without any effects\n");
		return -EINVAL;
	}
	if (max_effects > FF_MAX_EFFECTS) {
		dev_err(&dev->dev, "cannot allocate more than FF_MAX_EFFECTS effects\n");
		return -EINVAL;
	}
	// One allocation holds the state and, behind it, one owner pointer per effect; the zeroed
	// memory makes every slot start out free.
	auto *ff = static_cast<input_ff_state *>(
	    kzalloc(sizeof(input_ff_state) + max_effects * sizeof(file *), GFP_KERNEL));
	if (!ff)
		return -ENOMEM;
	ff->effects = static_cast<input_ff_effect *>(
	    kcalloc(max_effects, sizeof(input_ff_effect), GFP_KERNEL));
	if (!ff->effects) {
		kfree(ff);
		return -ENOMEM;
	}
	ff->max_effects = int(max_effects);
	mutex_init_generic(&ff->lock);
	dev->ff = ff;
	dev->flush = input_ff_flush;
	dev->event = input_ff_handle_event;
	input_bit_set(dev->evbit, EV_FF);
	// ff->ffbit keeps what the driver itself can play, copied before FF_RUMBLE is added to
	// dev->ffbit. A type present only in dev->ffbit is what sends input_ff_store_effect to
	// compat_effect.
	memcpy(ff->ffbit, dev->ffbit, sizeof(ff->ffbit));
	if (input_bit_test(ff->ffbit, FF_PERIODIC))
		input_bit_set(dev->ffbit, FF_RUMBLE);
	return 0;
}

void input_ff_destroy(input_dev *dev)
{
	input_bit_clear(dev->evbit, EV_FF);
	input_ff_state *ff = dev->ff;
	if (!ff)
		return;
	// The driver's hook runs while private_data is still allocated. That memory is freed just
	// below, so the hook must not leave a freed pointer in it.
	if (ff->destroy)
		ff->destroy(ff);
	kfree(ff->private_data);
	kfree(ff->effects);
	kfree(ff);
	dev->ff = nullptr;
}

int input_ff_store_effect(input_dev *dev, input_ff_effect *effect, file *f)
{
	input_ff_state *ff = dev->ff;
	if (!input_bit_test(dev->evbit, EV_FF) || !ff)
		return -ENOSYS;
	if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX ||
	    !input_bit_test(dev->ffbit, effect->type))
		return -EINVAL;
	if (effect->type == FF_PERIODIC &&
	    (effect->u.periodic.waveform < FF_WAVEFORM_MIN ||
	     effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
	     !input_bit_test(dev->ffbit, effect->u.periodic.waveform)))
		return -EINVAL;
	if (!input_bit_test(ff->ffbit, effect->type))
		TRY(compat_effect(ff, effect));

	mutex_lock(&ff->lock);
	int id = effect->id, err = 0;
	input_ff_effect *old = nullptr;
	// An id of -1 asks for a new effect and takes the lowest free slot: with 0 and 1 owned, it
	// gets 2. Any other id replaces an effect, which must belong to f and be of a compatible kind.
	if (id == -1) {
		for (id = 0; id < ff->max_effects && ff->effect_owners[id]; id++)
			;
		if (id >= ff->max_effects)
			err = -ENOSPC;
		else
			effect->id = s16(id);
	} else {
		err = check_effect_access(ff, id, f);
		if (!err) {
			old = &ff->effects[id];
			if (!effects_compatible(effect, old))
				err = -EINVAL;
		}
	}
	if (!err)
		err = ff->upload(dev, effect, old);
	// The table changes only once the driver has accepted the upload, so a failure leaves the old
	// effect and its owner as they were.
	if (!err) {
		input_irq_guard g;
		ff->effects[id] = *effect;
		ff->effect_owners[id] = f;
	}
	mutex_unlock(&ff->lock);
	return err;
}

int input_ff_remove_effect(input_dev *dev, int effect_id, file *f)
{
	input_ff_state *ff = dev->ff;
	if (!input_bit_test(dev->evbit, EV_FF) || !ff)
		return -ENOSYS;
	mutex_lock(&ff->lock);
	int err = erase_effect(dev, effect_id, f);
	mutex_unlock(&ff->lock);
	return err;
}

/* Erases what the closing file owns; with no file (a node going away), every effect. */
int input_ff_flush(input_dev *dev, file *f)
{
	input_ff_state *ff = dev->ff;
	if (!ff)
		return 0;
	mutex_lock(&ff->lock);
	for (int i = 0; i < ff->max_effects; i++)
		(void)erase_effect(dev, i, f);
	mutex_unlock(&ff->lock);
	return 0;
}

int input_ff_handle_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	input_ff_state *ff = dev->ff;
	if (type != EV_FF || !ff)
		return 0;
	switch (code) {
	case FF_GAIN:
		// The unsigned cast also drops negative values: -1 becomes 0xffffffff, above the limit.
		if (input_bit_test(dev->ffbit, FF_GAIN) && unsigned(value) <= 0xffff &&
		    ff->set_gain)
			ff->set_gain(dev, u16(value));
		break;
	case FF_AUTOCENTER:
		if (input_bit_test(dev->ffbit, FF_AUTOCENTER) && unsigned(value) <= 0xffff &&
		    ff->set_autocenter)
			ff->set_autocenter(dev, u16(value));
		break;
	default:
		// Any other code is an effect id. The null file skips the ownership test, leaving the
		// range and free-slot checks.
		if (!check_effect_access(ff, int(code), nullptr))
			(void)ff->playback(dev, int(code), value);
		break;
	}
	return 0;
}

int input_ff_effect_from_user(const void *user, size_t size, input_ff_effect *effect)
{
	if (size != sizeof(*effect))
		return -EINVAL;
	return _copy_from_user(effect, user, sizeof(*effect)) ? -EFAULT : 0;
}

} // extern "C"
