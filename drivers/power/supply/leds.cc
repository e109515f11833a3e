/*
 * A supply's LED triggers: "NAME-online" for a supply with ONLINE, and
 * for one with STATUS the five charging ones, following the supply at
 * every change and applied at once to an LED that takes one on.
 */
#include <norva/err.h>
#include <norva/leds.h>
#include <norva/slab.h>
#include <norva/sprintf.h>

#include "psy_internal.h"

namespace
{

// Each trigger is one heap record that ties an led_trigger to its supply and kind, and the
// supply's triggers array holds it by kind until removal. An LED that takes a trigger on comes in
// through activate, a change of the supply through power_supply_update_leds. Both end in apply,
// which reads the property afresh and sends the LED event. When that read fails nothing is sent,
// so the LEDs keep what they showed.
struct psy_trigger {
	led_trigger trig;
	power_supply *psy;
	power_supply_trigger kind;
	char name[64];
};

/* The name after "NAME-" of each trigger. */
constexpr const char *SUFFIXES[PSY_TRIG_COUNT] = {
    "charging-or-full",           "online", "charging", "full", "charging-blink-full-solid",
    "charging-orange-full-green",
};

/* What each trigger shows for a status, and for being online. */
void apply(power_supply *psy, power_supply_trigger kind, led_trigger *t)
{
	if (kind == PSY_TRIG_ONLINE) {
		power_supply_propval v;
		if (!power_supply_read_property(psy, POWER_SUPPLY_PROP_ONLINE, &v))
			led_trigger_event(t, v.intval ? LED_FULL : 0);
		return;
	}
	power_supply_propval v;
	if (power_supply_read_property(psy, POWER_SUPPLY_PROP_STATUS, &v))
		return;
	bool charging = v.intval == POWER_SUPPLY_STATUS_CHARGING;
	bool full = v.intval == POWER_SUPPLY_STATUS_FULL;
	switch (kind) {
	case PSY_TRIG_CHARGING_OR_FULL:
		led_trigger_event(t, charging || full ? LED_FULL : 0);
		break;
	case PSY_TRIG_CHARGING:
		led_trigger_event(t, charging ? LED_FULL : 0);
		break;
	case PSY_TRIG_FULL:
		led_trigger_event(t, full ? LED_FULL : 0);
		break;
	case PSY_TRIG_CHARGING_BLINK_FULL_SOLID:
		if (charging)
			led_trigger_blink(t, 0, 0);
		else if (full) {
			// A non-zero brightness does not end a software blink but an off event does, so going
			// from Charging to Full needs the 0 before LED_FULL.
			led_trigger_event(t, 0);
			led_trigger_event(t, LED_FULL);
		} else
			led_trigger_event(t, 0);
		break;
	case PSY_TRIG_CHARGING_ORANGE_FULL_GREEN: {
		// Other statuses send brightness 0 alone, so the channels keep their last colour: after
		// Full, Discharging leaves {0, 255, 0} with the light off.
		static const unsigned orange[3] = {255, 128, 0}, green[3] = {0, 255, 0};
		if (charging)
			led_trigger_mc_event(t, orange, 3, LED_FULL);
		else if (full)
			led_trigger_mc_event(t, green, 3, LED_FULL);
		else
			led_trigger_event(t, 0);
		break;
	}
	default:
		break;
	}
}

int activate(led_device *led)
{
	psy_trigger *pt = record_of(led->trigger, psy_trigger, trig);
	apply(pt->psy, pt->kind, &pt->trig);
	return 0;
}

bool has(power_supply *psy, power_supply_property psp)
{
	return power_supply_offers_property(psy, psp);
}

int make(power_supply *psy, power_supply_trigger kind)
{
	auto *pt = static_cast<psy_trigger *>(kzalloc(sizeof(psy_trigger), GFP_KERNEL));
	if (!pt)
		return -ENOMEM;
	(void)snprintf(pt->name, sizeof(pt->name), "%s-%s", psy->desc->name, SUFFIXES[kind]);
	// The trigger points at the name inside its own record, and activate reads psy and kind, so
	// all of them are set before registration offers the trigger to LEDs.
	pt->trig.name = pt->name;
	pt->trig.activate = activate;
	pt->psy = psy;
	pt->kind = kind;
	int err = led_trigger_register(&pt->trig);
	if (err) {
		kfree(pt);
		return err;
	}
	// Stored only after success, so power_supply_remove_triggers does not meet the record freed
	// above.
	psy->triggers[kind] = &pt->trig;
	return 0;
}

} // namespace

int power_supply_create_triggers(power_supply *psy)
{
	if (has(psy, POWER_SUPPLY_PROP_ONLINE)) {
		int err = make(psy, PSY_TRIG_ONLINE);
		if (err)
			return err;
	}
	if (has(psy, POWER_SUPPLY_PROP_STATUS)) {
		static const power_supply_trigger charging[] = {
		    PSY_TRIG_CHARGING_OR_FULL, PSY_TRIG_CHARGING, PSY_TRIG_FULL,
		    PSY_TRIG_CHARGING_BLINK_FULL_SOLID, PSY_TRIG_CHARGING_ORANGE_FULL_GREEN};
		for (power_supply_trigger k : charging) {
			int err = make(psy, k);
			if (err) {
				// This also drops the online trigger made above, so a failure here leaves none
				// behind.
				power_supply_remove_triggers(psy);
				return err;
			}
		}
	}
	return 0;
}

void power_supply_remove_triggers(power_supply *psy)
{
	// The slot is taken by reference and nulled, so a second call finds nothing to free.
	for (led_trigger *&t : psy->triggers) {
		if (!t)
			continue;
		led_trigger_unregister(t);
		kfree(record_of(t, psy_trigger, trig));
		t = nullptr;
	}
}

void power_supply_update_leds(power_supply *psy)
{
	if (led_trigger *t = psy->triggers[PSY_TRIG_ONLINE])
		apply(psy, PSY_TRIG_ONLINE, t);
	// The five charging triggers are made together or not at all, so this slot answers for the
	// others.
	if (!psy->triggers[PSY_TRIG_CHARGING_OR_FULL])
		return;
	power_supply_propval v;
	if (power_supply_read_property(psy, POWER_SUPPLY_PROP_STATUS, &v))
		return;
	for (unsigned k = 0; k < PSY_TRIG_COUNT; k++)
		if (k != PSY_TRIG_ONLINE && psy->triggers[k])
			apply(psy, power_supply_trigger(k), psy->triggers[k]);
}
