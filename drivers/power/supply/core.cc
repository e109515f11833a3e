/*
 * Registration and removal of supplies, their properties read and written
 * through the driver or the battery information, the change work that
 * tells fed supplies, LEDs, listeners and user space, and the battery
 * information of a "simple-battery" node.
 */
#include <norva/bug.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/notifier.h>
#include <norva/of.h>
#include <norva/pm_wakeup.h>
#include <norva/power_supply.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>

#include "psy_internal.h"

extern "C" {
// Manages power supplies as class devices, from registration through change reports to removal.
// Registering resolves the suppliers, reads battery data, adds the device and queues a delayed
// first report. A change report only sets a flag under changed_lock and queues changed_work, which
// then tells fed supplies, LEDs, this notifier chain and user space. use_cnt gates property access
// outside the registered period, and removing, written under epc_sem, stops callbacks into a
// supply that is going away. The record belongs to its embedded device: once that is initialised,
// failure paths drop a reference instead of freeing it.
notifier_chain_atomic power_supply_notifier = NOTIFIER_CHAIN_ATOMIC_INIT(power_supply_notifier);
}

namespace
{

// Runs when the last device reference is dropped and frees the whole record, so psy must not be
// touched after a put that may be the last.
void power_supply_dev_release(device *dev)
{
	kfree(record_of(dev, power_supply, dev));
}

const device_type power_supply_dev_type = {.name = "power_supply"};

bool names_contain(char **names, size_t count, const char *name)
{
	for (size_t i = 0; i < count; i++)
		if (names[i] && !strcmp(names[i], name))
			return true;
	return false;
}

/* Whether supply feeds the supply of device dev. */
bool feeds(power_supply *supply, power_supply *fed)
{
	// The fed supply's own list takes precedence: once set, the feeder's supplied_to is not
	// consulted even if it names this supply.
	if (fed->supplied_from)
		return names_contain(fed->supplied_from, fed->num_supplies, supply->desc->name);
	return names_contain(supply->supplied_to, supply->num_supplicants, fed->desc->name);
}

// Returns 0 in every case, because a nonzero result would end the class walk before the remaining
// supplies are told.
int notify_fed(device *dev, void *data)
{
	power_supply *supply = static_cast<power_supply *>(data);
	power_supply *fed = power_supply_of(dev);
	if (!fed || fed == supply || !feeds(supply, fed))
		return 0;
	if (atomic_read(&fed->use_cnt) <= 0 || !fed->desc->external_power_changed)
		return 0;
	// Holding the read side makes removal wait for a running callback; once removing is set, no
	// new one starts.
	down_read(&fed->epc_sem);
	if (!fed->removing)
		fed->desc->external_power_changed(fed);
	up_read(&fed->epc_sem);
	return 0;
}

// The lock is dropped around each slow step, and each flag is cleared before its step, so a change
// arriving meanwhile sets it again instead of being lost.
void changed_work(work_item *work)
{
	power_supply *psy = record_of(work, power_supply, changed_work);
	unsigned long flags = spin_lock_irqsave_flags(&psy->changed_lock);
	if (psy->update_groups) {
		psy->update_groups = false;
		spin_unlock_irqrestore(&psy->changed_lock, flags);
		int err = sysfs_update_group_list(&psy->dev.object, power_supply_attr_groups);
		if (err)
			dev_warn(&psy->dev, "failed to update sysfs groups: %pe\n",
				 error_ptr<void>(err));
		flags = spin_lock_irqsave_flags(&psy->changed_lock);
	}
	if (psy->changed) {
		psy->changed = false;
		spin_unlock_irqrestore(&psy->changed_lock, flags);
		(void)class_for_each_device(&power_supply_class, nullptr, psy, notify_fed);
		power_supply_update_leds(psy);
		(void)atomic_notifier_chain_invoke(&power_supply_notifier, 0, psy);
		(void)kobject_uevent(&psy->dev.object, KOBJ_CHANGE);
		flags = spin_lock_irqsave_flags(&psy->changed_lock);
	}
	// Lets the system sleep only if no new change came in; otherwise the wakeup source stays held
	// for the next run.
	if (!psy->changed)
		device_wakeup_relax(&psy->dev);
	spin_unlock_irqrestore(&psy->changed_lock, flags);
}

void deferred_register_work(work_item *work) NO_THREAD_SAFETY_ANALYSIS
{
	// Two steps outwards: from the plain work item to its delayed wrapper, then to the supply.
	power_supply *psy = record_of(record_of(work, delayed_work_item, work), power_supply,
				      deferred_register_work);
	device *parent = psy->dev.parent;
	if (parent) {
		// Polls instead of blocking. Removal waits for this work, so if it runs with the parent's
		// lock held, a blocking lock here would deadlock; seeing removing set ends the loop.
		while (!mutex_trylock(&parent->lock)) {
			if (psy->removing)
				return;
			msleep(10);
		}
	}
	power_supply_changed(psy);
	if (parent)
		mutex_unlock(&parent->lock);
}

int match_node(device *dev, const void *node)
{
	return dev->of_node == node;
}

/* supplied_from from "power-supplies", or the parent's "supplied-from". */
int check_supplies(power_supply *psy)
{
	if (psy->supplied_from && psy->num_supplies > 0)
		return 0;
	of_node *np = psy->dev.of_node;
	int count = 0;
	if (np) {
		// The first pass counts entries and checks that every supplier is registered. With two
		// entries, indices 0 and 1 succeed, index 2 gives -ENOENT and count is 2. A supplier not
		// found yet defers the probe.
		for (;; count++) {
			of_reference_args args;
			int err = __of_parse_phandle_with_args(np, "power-supplies", nullptr, 0,
							       count, &args);
			if (err == -ENOENT)
				break;
			if (err)
				return err;
			device *dev =
			    class_find_device(&power_supply_class, nullptr, args.node, match_node);
			if (!dev)
				return -EPROBE_DEFER;
			put_device(dev);
		}
	}
	if (count) {
		auto **names = static_cast<char **>(
		    devm_kzalloc(&psy->dev, sizeof(char *) * size_t(count), GFP_KERNEL));
		if (!names)
			return -ENOMEM;
		// Looks each supplier up again, since the first pass kept no references and one may have
		// gone meanwhile.
		for (int i = 0; i < count; i++) {
			of_reference_args args;
			if (__of_parse_phandle_with_args(np, "power-supplies", nullptr, 0, i,
							 &args))
				return -EINVAL;
			device *dev =
			    class_find_device(&power_supply_class, nullptr, args.node, match_node);
			if (!dev)
				return -EPROBE_DEFER;
			// Keeps a pointer into the supplier's description, not a copy, so that string has to
			// stay valid while feeds() compares against it.
			names[i] = const_cast<char *>(power_supply_of(dev)->desc->name);
			put_device(dev);
		}
		// Published only once every name is resolved, so a failure above leaves supplied_from
		// unset.
		psy->supplied_from = names;
		psy->num_supplies = size_t(count);
		return 0;
	}
	of_node *parent = psy->dev.parent ? psy->dev.parent->of_node : nullptr;
	// Null output with size 0 only counts the strings. Having no such property is not an error:
	// the supply simply has no listed feeders.
	int n = parent ? of_property_read_string_helper(parent, "supplied-from", nullptr, 0, 0)
		       : -EINVAL;
	if (n > 0) {
		auto **names = static_cast<char **>(
		    devm_kzalloc(&psy->dev, sizeof(char *) * size_t(n), GFP_KERNEL));
		if (!names)
			return -ENOMEM;
		(void)of_property_read_string_helper(
		    parent, "supplied-from", const_cast<const char **>(names), size_t(n), 0);
		psy->supplied_from = names;
		psy->num_supplies = size_t(n);
	}
	return 0;
}

void devm_power_supply_release(void *data)
{
	power_supply_unregister(static_cast<power_supply *>(data));
}

/* Reads one battery number; absent numbers stay as they are. */
void battery_u32(of_node *np, const char *name, int *out)
{
	u32 v;
	if (!of_read_u32(np, name, &v))
		*out = int(v);
}

// Writes only when both cells were read, so a default is never paired with a given value. The cast
// restores negative temperatures: cell 0xfffffff6 becomes -10.
void battery_pair(of_node *np, const char *name, int *min, int *max)
{
	u32 lo, hi;
	if (!of_property_read_u32_at(np, name, 0, &lo) &&
	    !of_property_read_u32_at(np, name, 1, &hi)) {
		*min = int(lo);
		*max = int(hi);
	}
}

// Also works on a half-filled record: it starts zeroed, and kfree ignores the null pointers of
// tables not yet read.
void battery_free(power_supply_battery_info *info)
{
	for (auto *t : info->ocv_table)
		kfree(t);
	kfree(info->resist_table);
	kfree(info);
}

} // namespace

extern "C" {

const device_class power_supply_class = {
    .name = "power_supply",
    .dev_groups = power_supply_attr_groups,
    .dev_uevent = power_supply_uevent,
};

int power_supply_read_property(power_supply *psy, power_supply_property psp,
			       power_supply_propval *val)
{
	// Tells "not yet" from "no longer": before registration completes callers get -EAGAIN, after
	// removal has begun -ENODEV.
	if (atomic_read(&psy->use_cnt) <= 0)
		return psy->initialized ? -ENODEV : -EAGAIN;
	/* No property extensions are registered in this system: the list stays empty. */
	for (size_t i = 0; i < psy->desc->num_properties; i++)
		if (psy->desc->properties[i] == psp)
			return psy->desc->get_property(psy, psp, val);
	// Reached only for properties the driver does not list; an error from the driver's own getter
	// is returned as it is, without asking the battery.
	if (power_supply_battery_answers(psy, psp, val))
		return 0;
	return -EINVAL;
}

int power_supply_write_property(power_supply *psy, power_supply_property psp,
				const power_supply_propval *val)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->set_property)
		return -ENODEV;
	return psy->desc->set_property(psy, psp, val);
}

bool power_supply_offers_property(power_supply *psy, power_supply_property psp)
{
	for (size_t i = 0; i < psy->desc->num_properties; i++)
		if (psy->desc->properties[i] == psp)
			return true;
	// The value is thrown away; only whether the battery information has an answer counts.
	power_supply_propval v;
	return power_supply_battery_answers(psy, psp, &v);
}

int power_supply_property_writable(power_supply *psy, power_supply_property psp)
{
	return psy->desc->property_is_writeable ? psy->desc->property_is_writeable(psy, psp) : 0;
}

void power_supply_changed(power_supply *psy)
{
	unsigned long flags = spin_lock_irqsave_flags(&psy->changed_lock);
	// Flag and wakeup hold change under one lock, so the worker cannot release the hold between
	// them. Changes arriving before the worker runs merge into one report.
	psy->changed = true;
	device_wakeup_stay_awake(&psy->dev);
	spin_unlock_irqrestore(&psy->changed_lock, flags);
	(void)schedule_work(&psy->changed_work);
}

int power_supply_powers(power_supply *psy, device *dev)
{
	return sysfs_create_link(&psy->dev.object, &dev->object, "powers");
}

void *power_supply_get_drvdata(power_supply *psy)
{
	return psy->drv_data;
}

// On success the caller owns the new record; on failure *out is left untouched. Registration
// accepts -ENOENT and -ENODEV as "no battery information".
int power_supply_get_battery_info(power_supply *psy, power_supply_battery_info **out)
{
	of_node *np = psy->dev.of_node;
	if (!np && psy->dev.parent)
		np = psy->dev.parent->of_node;
	if (!np)
		return -ENOENT;
	of_reference_args args;
	int err = __of_parse_phandle_with_args(np, "monitored-battery", nullptr, 0, 0, &args);
	if (err)
		return err;
	of_node *bat = args.node;
	if (!of_device_is_compatible(bat, "simple-battery"))
		return -ENODEV;
	auto *info = static_cast<power_supply_battery_info *>(
	    kzalloc(sizeof(power_supply_battery_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	// Paired by index with number_names below, so an entry added to or moved in one list needs the
	// same change in the other.
	int *numbers[] = {
	    &info->energy_full_design_uwh,          &info->charge_full_design_uah,
	    &info->voltage_min_design_uv,           &info->voltage_max_design_uv,
	    &info->tricklecharge_current_ua,        &info->precharge_current_ua,
	    &info->precharge_voltage_max_uv,        &info->charge_term_current_ua,
	    &info->charge_restart_voltage_uv,       &info->overvoltage_limit_uv,
	    &info->constant_charge_current_max_ua,  &info->constant_charge_voltage_max_uv,
	    &info->factory_internal_resistance_uohm};
	// -EINVAL marks a number the node does not give, since zero could be a real value.
	for (int *n : numbers)
		*n = -EINVAL;
	// The widest range stands for no limit when the node gives none.
	info->temp_ambient_alert_min = info->temp_alert_min = info->temp_min = INT_MIN;
	info->temp_ambient_alert_max = info->temp_alert_max = info->temp_max = INT_MAX;

	const char *chem;
	if (!of_property_read_string(bat, "device-chemistry", &chem)) {
		static const struct {
			const char *text;
			int technology;
		} chemistries[] = {
		    {"nickel-cadmium", 5},
		    {"nickel-metal-hydride", 1},
		    {"lithium-ion", 2},
		    {"lithium-ion-polymer", 3},
		    {"lithium-ion-iron-phosphate", 4},
		    {"lithium-ion-manganese-oxide", 6},
		};
		bool known = false;
		for (const auto &c : chemistries)
			if (!strcmp(chem, c.text)) {
				info->technology = c.technology;
				known = true;
			}
		// An unknown chemistry is only warned about; technology keeps its zero from the
		// allocation.
		if (!known)
			dev_warn(&psy->dev, "%s unknown battery type\n", chem);
	}
	static const char *const number_names[] = {
	    "energy-full-design-microwatt-hours",    "charge-full-design-microamp-hours",
	    "voltage-min-design-microvolt",          "voltage-max-design-microvolt",
	    "trickle-charge-current-microamp",       "precharge-current-microamp",
	    "precharge-upper-limit-microvolt",       "charge-term-current-microamp",
	    "re-charge-voltage-microvolt",           "over-voltage-threshold-microvolt",
	    "constant-charge-current-max-microamp",  "constant-charge-voltage-max-microvolt",
	    "factory-internal-resistance-micro-ohms"};
	for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++)
		battery_u32(bat, number_names[i], numbers[i]);
	battery_pair(bat, "ambient-celsius", &info->temp_ambient_alert_min,
		     &info->temp_ambient_alert_max);
	battery_pair(bat, "alert-celsius", &info->temp_alert_min, &info->temp_alert_max);
	battery_pair(bat, "operating-range-celsius", &info->temp_min, &info->temp_max);

	int temps = of_property_count_elems_of_size(bat, "ocv-capacity-celsius", 4);
	// A missing property gives a negative count, which passes this signed comparison and skips the
	// loop below.
	if (temps > int(POWER_SUPPLY_OCV_TEMP_MAX)) {
		dev_err(&psy->dev, "Too many temperature values\n");
		battery_free(info);
		return -EINVAL;
	}
	for (int i = 0; i < temps; i++) {
		u32 t;
		if (!of_property_read_u32_at(bat, "ocv-capacity-celsius", u32(i), &t))
			info->ocv_temp[i] = int(t);
		char name[32];
		(void)snprintf(name, sizeof(name), "ocv-capacity-table-%d", i);
		int cells = of_property_count_elems_of_size(bat, name, 4);
		// Cells come in pairs, so an empty, missing or odd-length table is refused: 6 cells make 3
		// points, 5 are an error.
		if (cells <= 0 || cells % 2) {
			dev_err(&psy->dev, "failed to get %s\n", name);
			battery_free(info);
			return -EINVAL;
		}
		auto *table = static_cast<power_supply_ocv_point *>(
		    kzalloc(sizeof(power_supply_ocv_point) * size_t(cells / 2), GFP_KERNEL));
		if (!table) {
			battery_free(info);
			return -ENOMEM;
		}
		for (int k = 0; k < cells / 2; k++) {
			u32 v, c;
			if (of_property_read_u32_at(bat, name, u32(2 * k), &v) ||
			    of_property_read_u32_at(bat, name, u32(2 * k + 1), &c)) {
				// The table is not linked into info yet, so battery_free would miss it and it is
				// freed separately.
				kfree(table);
				dev_err(&psy->dev, "failed to get %s\n", name);
				battery_free(info);
				return -EINVAL;
			}
			table[k] = {int(v), int(c)};
		}
		info->ocv_table[i] = table;
		info->ocv_table_size[i] = cells / 2;
	}
	int cells = of_property_count_elems_of_size(bat, "resistance-temp-table", 4);
	if (cells > 0) {
		if (cells % 2) {
			battery_free(info);
			return -EINVAL;
		}
		// Stored in info at once, unlike the tables above, so battery_free alone cleans up if a
		// read fails.
		info->resist_table =
		    static_cast<int *>(kzalloc(sizeof(int) * size_t(cells), GFP_KERNEL));
		if (!info->resist_table) {
			battery_free(info);
			return -ENOMEM;
		}
		for (int k = 0; k < cells; k++) {
			u32 v;
			if (of_property_read_u32_at(bat, "resistance-temp-table", u32(k), &v)) {
				battery_free(info);
				return -EINVAL;
			}
			info->resist_table[k] = int(v);
		}
		// Counts pairs, not integers: 8 cells give a size of 4.
		info->resist_table_size = cells / 2;
	}
	*out = info;
	return 0;
}

// Returns an error pointer on failure, never null. A missing parent only draws a warning, but a
// description without a name or properties is refused.
power_supply *power_supply_register(device *parent, const power_supply_description *desc,
				    const power_supply_registration *cfg)
{
	if (!desc || !desc->name || !desc->properties || !desc->num_properties)
		return error_ptr<power_supply>(-EINVAL);
	if (!parent)
		pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register",
			desc->name);
	auto *psy = static_cast<power_supply *>(kzalloc(sizeof(power_supply), GFP_KERNEL));
	if (!psy)
		return error_ptr<power_supply>(-ENOMEM);
	device *dev = &psy->dev;
	device_initialize(dev);
	dev->cls = &power_supply_class;
	dev->type = &power_supply_dev_type;
	dev->parent = parent;
	dev->release = power_supply_dev_release;
	dev_set_drvdata(dev, psy);
	psy->desc = desc;
	spin_lock_init(&psy->changed_lock);
	if (cfg) {
		if (cfg->fwnode)
			device_set_node(dev, cfg->fwnode);
		dev->groups = cfg->attr_grp;
		psy->drv_data = cfg->drv_data;
		psy->supplied_to = cfg->supplied_to;
		psy->num_supplicants = cfg->num_supplicants;
	}
	int err = dev_set_name(dev, "%s", desc->name);
	if (err)
		goto put;
	work_init(&psy->changed_work, changed_work);
	delayed_work_init(&psy->deferred_register_work, deferred_register_work);

	// Runs before the device is added, so a deferred probe has nothing visible to take back.
	err = check_supplies(psy);
	if (err)
		goto put;
	if (desc->type == POWER_SUPPLY_TYPE_BATTERY) {
		err = power_supply_get_battery_info(psy, &psy->battery_info);
		if (err && err != -ENODEV && err != -ENOENT)
			goto put;
		err = 0;
	}
	// The locks and the list must be ready before the register hook runs and before device_add
	// lets class walks reach this supply.
	__init_rwsem(&psy->epc_sem, "psy->epc_sem", nullptr);
	__init_rwsem(&psy->extensions_sem, "psy->extensions_sem", nullptr);
	INIT_LIST_HEAD(&psy->extensions);
	if (desc->register_hook) {
		err = desc->register_hook(psy);
		// A positive value would not be recognised as an error pointer by callers, so it is turned
		// into -EINVAL.
		if (err > 0) {
			dev_warn(dev, "register hook returned %d\n", err);
			err = -EINVAL;
		}
		if (err)
			goto put;
	}

	err = device_add(dev);
	if (err)
		goto put;
	{
		bool ws = !(cfg && cfg->no_wakeup_source);
		device_set_wakeup_capable(dev, ws);
		if (ws && (err = device_wakeup_enable(dev)))
			goto del;
	}
	down_read(&psy->extensions_sem);
	err = power_supply_create_triggers(psy);
	up_read(&psy->extensions_sem);
	if (err)
		goto del;

	// Raised last, so property reads through this file are refused until everything above has
	// succeeded.
	atomic_inc(&psy->use_cnt);
	psy->initialized = true;
	(void)queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 10);
	return psy;

// Falls through into put: first the added device is withdrawn, then the shared cleanup runs.
del:
	device_wakeup_disable(dev);
	device_set_wakeup_capable(dev, false);
	device_del(dev);
put:
	// The release callback frees only the record itself, so the battery information goes first,
	// while psy is still valid.
	if (psy->battery_info)
		battery_free(psy->battery_info);
	psy->battery_info = nullptr;
	put_device(dev);
	return error_ptr<power_supply>(err);
}

power_supply *devm_power_supply_register(device *parent, const power_supply_description *desc,
					 const power_supply_registration *cfg)
{
	power_supply *psy = power_supply_register(parent, desc, cfg);
	if (is_error_ptr(psy))
		return psy;
	// Ties removal to the parent, so the supply is unregistered when the parent's managed
	// resources are released.
	int err =
	    __devm_add_action(parent, devm_power_supply_release, psy, "devm_power_supply_release");
	if (err) {
		power_supply_unregister(psy);
		return error_ptr<power_supply>(-ENOMEM);
	}
	return psy;
}

void power_supply_unregister(power_supply *psy)
{
	// Drops the count taken at registration; anything left over means the supply is still in use
	// and draws a warning.
	WARN_ON(atomic_dec_return(&psy->use_cnt));
	// Taking the write side waits out callbacks already running, and setting removing also lets
	// the deferred work give up its wait before it is cancelled below.
	down_write(&psy->epc_sem);
	psy->removing = true;
	up_write(&psy->epc_sem);
	(void)cancel_work_sync(&psy->changed_work);
	(void)cancel_delayed_work_sync(&psy->deferred_register_work);
	// Both works are cancelled by now, so nothing still uses the triggers, the wakeup source or
	// the battery information torn down from here on.
	sysfs_remove_link(&psy->dev.object, "powers");
	power_supply_remove_triggers(psy);
	device_wakeup_disable(&psy->dev);
	device_set_wakeup_capable(&psy->dev, false);
	if (psy->battery_info)
		battery_free(psy->battery_info);
	psy->battery_info = nullptr;
	// Must come last, as it may drop the final reference and free psy.
	device_unregister(&psy->dev);
}

} // extern "C"

namespace
{

int power_supply_class_init(void)
{
	// The attributes are prepared before the class that refers to their groups is registered.
	power_supply_init_attrs();
	return class_register(&power_supply_class);
}
// Runs at an earlier init level than device_initcall, so the class exists before drivers at that
// level register supplies.
subsys_initcall(power_supply_class_init);

} // namespace
