/* What the power-supply class's files share. */
#pragma once

#include <norva/kobject.h>
#include <norva/power_supply.h>
#include <norva/sysfs.h>

extern "C" {
extern const sysfs_attribute_group *const power_supply_attr_groups[];
}

/* The attribute files' names, made at start-up. */
void power_supply_init_attrs(void);
int power_supply_uevent(const device *dev, uevent_environment *env);
/* Whether the battery information holds the property; its value then. */
bool power_supply_battery_answers(power_supply *psy, power_supply_property psp,
				  power_supply_propval *val);

/* LED triggers. */
[[nodiscard]] int power_supply_create_triggers(power_supply *psy);
void power_supply_remove_triggers(power_supply *psy);
void power_supply_update_leds(power_supply *psy);
