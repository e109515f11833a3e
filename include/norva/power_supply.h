/*
 * The power-supply class "power_supply": batteries, chargers and mains
 * adapters as devices whose readings are numbered properties, one file
 * each, all of them in the supply's uevent, with LED triggers following
 * the charging state and the supplies that feed one another told of
 * changes.
 */
#pragma once

#include <norva/device.h>
#include <norva/list.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>

/* These three are used here only through pointers and one extern declaration, so incomplete types
   are enough. */
struct fwnode;
struct led_trigger;
struct notifier_chain_atomic;

/* The 79 properties, in number order. */
enum power_supply_property : int {
	/* No enumerator has an explicit value, so a property's number is its position, starting from 0
	   here. A new entry in the middle renumbers everything after it. */
	POWER_SUPPLY_PROP_STATUS,
	POWER_SUPPLY_PROP_CHARGE_TYPE,
	POWER_SUPPLY_PROP_CHARGE_TYPES,
	POWER_SUPPLY_PROP_HEALTH,
	POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_ONLINE,
	POWER_SUPPLY_PROP_AUTHENTIC,
	POWER_SUPPLY_PROP_TECHNOLOGY,
	POWER_SUPPLY_PROP_CYCLE_COUNT,
	POWER_SUPPLY_PROP_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_VOLTAGE_MIN,
	POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_NOW,
	POWER_SUPPLY_PROP_VOLTAGE_AVG,
	POWER_SUPPLY_PROP_VOLTAGE_OCV,
	POWER_SUPPLY_PROP_VOLTAGE_BOOT,
	POWER_SUPPLY_PROP_CURRENT_MAX,
	POWER_SUPPLY_PROP_CURRENT_NOW,
	POWER_SUPPLY_PROP_CURRENT_AVG,
	POWER_SUPPLY_PROP_CURRENT_BOOT,
	POWER_SUPPLY_PROP_POWER_NOW,
	POWER_SUPPLY_PROP_POWER_AVG,
	POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_FULL,
	POWER_SUPPLY_PROP_CHARGE_EMPTY,
	POWER_SUPPLY_PROP_CHARGE_NOW,
	POWER_SUPPLY_PROP_CHARGE_AVG,
	POWER_SUPPLY_PROP_CHARGE_COUNTER,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
	POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR,
	POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
	POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
	POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
	POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_FULL,
	POWER_SUPPLY_PROP_ENERGY_EMPTY,
	POWER_SUPPLY_PROP_ENERGY_NOW,
	POWER_SUPPLY_PROP_ENERGY_AVG,
	POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
	POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
	POWER_SUPPLY_PROP_CAPACITY_ERROR_MARGIN,
	POWER_SUPPLY_PROP_CAPACITY_LEVEL,
	POWER_SUPPLY_PROP_TEMP,
	POWER_SUPPLY_PROP_TEMP_MAX,
	POWER_SUPPLY_PROP_TEMP_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
	POWER_SUPPLY_PROP_TEMP_AMBIENT,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
	POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
	POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
	POWER_SUPPLY_PROP_TYPE,
	POWER_SUPPLY_PROP_USB_TYPE,
	POWER_SUPPLY_PROP_SCOPE,
	POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
	POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
	POWER_SUPPLY_PROP_CALIBRATE,
	POWER_SUPPLY_PROP_MANUFACTURE_YEAR,
	POWER_SUPPLY_PROP_MANUFACTURE_MONTH,
	POWER_SUPPLY_PROP_MANUFACTURE_DAY,
	POWER_SUPPLY_PROP_INTERNAL_RESISTANCE,
	POWER_SUPPLY_PROP_STATE_OF_HEALTH,
	POWER_SUPPLY_PROP_MODEL_NAME,
	POWER_SUPPLY_PROP_MANUFACTURER,
	POWER_SUPPLY_PROP_SERIAL_NUMBER,
	/* Not a property but one past the last: valid numbers run from 0 to 78. */
	POWER_SUPPLY_PROP_COUNT,
};
/* Pins three positions. One property inserted before TYPE would make it 66 and stop the build,
   while two neighbours swapped between the pins would still compile. */
static_assert(POWER_SUPPLY_PROP_TYPE == 65 && POWER_SUPPLY_PROP_MODEL_NAME == 76 &&
	      POWER_SUPPLY_PROP_COUNT == 79);

/* Values of STATUS and TYPE used by the class itself. */
constexpr int POWER_SUPPLY_STATUS_CHARGING = 1, POWER_SUPPLY_STATUS_FULL = 4;
constexpr int POWER_SUPPLY_TYPE_BATTERY = 1;

/* Both members share storage and nothing records which was set, so setter and reader must agree on
   it from the property number. An integer read back as strval would be a wild pointer. */
union power_supply_propval {
	int intval;
	const char *strval;
};

struct power_supply;

/* What a driver states about a kind of supply, with its callbacks. The supply refers to it through
   a const pointer, desc, so the record behind that pointer must stay valid as long as the supply
   uses it. */
struct power_supply_description {
	const char *name;
	int type;
	u8 charge_behaviours;
	u32 charge_types;
	u32 usb_types;
	/* The length has to come from num_properties: a zero cannot end the list, since 0 is STATUS, a
	   real property. */
	const power_supply_property *properties;
	size_t num_properties;
	/* The reading goes out through val, which leaves the return value free for the status. */
	int (*get_property)(power_supply *psy, power_supply_property psp,
			    power_supply_propval *val);
	int (*set_property)(power_supply *psy, power_supply_property psp,
			    const power_supply_propval *val);
	int (*property_is_writeable)(power_supply *psy, power_supply_property psp);
	void (*external_power_changed)(power_supply *psy);
	int (*register_hook)(power_supply *psy);
	bool no_thermal;
	int use_for_apm;
};

/* The settings that belong to one registered supply rather than to its description, among them the
   driver's own pointer and the supplied_to names counted by num_supplicants. */
struct power_supply_registration {
	fwnode *fwnode;
	void *drv_data;
	const sysfs_attribute_group *const *attr_grp;
	char **supplied_to;
	size_t num_supplicants;
	bool no_wakeup_source;
};

/* One voltage/capacity table of a battery, for one temperature. */
struct power_supply_ocv_point {
	int voltage;
	int capacity;
};
/* Bounds the three parallel ocv arrays below, so one index is valid for all of them. */
constexpr unsigned POWER_SUPPLY_OCV_TEMP_MAX = 20;

/* The suffixes give the units in millionths: 4.2 V in a _uv field is 4200000. */
struct power_supply_battery_info {
	int technology;
	int energy_full_design_uwh;
	int charge_full_design_uah;
	int voltage_min_design_uv;
	int voltage_max_design_uv;
	int tricklecharge_current_ua;
	int precharge_current_ua;
	int precharge_voltage_max_uv;
	int charge_term_current_ua;
	int charge_restart_voltage_uv;
	int overvoltage_limit_uv;
	int constant_charge_current_max_ua;
	int constant_charge_voltage_max_uv;
	int factory_internal_resistance_uohm;
	int temp_ambient_alert_min, temp_ambient_alert_max;
	int temp_alert_min, temp_alert_max;
	int temp_min, temp_max;
	/* Index i ties the three arrays together: ocv_table[i] holds ocv_table_size[i] points measured
	   at ocv_temp[i]. With a size of 11 at index 2, the last point is ocv_table[2][10]. */
	int ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];
	power_supply_ocv_point *ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
	int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
	int *resist_table; /* resistance/temperature pairs */
	int resist_table_size;
};

/* The six LED triggers of a supply. */
enum power_supply_trigger : unsigned {
	/* These values index the triggers array of a supply, which PSY_TRIG_COUNT sizes; a new trigger
	   belongs before the count so that the array grows with it. */
	PSY_TRIG_CHARGING_OR_FULL,
	PSY_TRIG_ONLINE,
	PSY_TRIG_CHARGING,
	PSY_TRIG_FULL,
	PSY_TRIG_CHARGING_BLINK_FULL_SOLID,
	PSY_TRIG_CHARGING_ORANGE_FULL_GREEN,
	PSY_TRIG_COUNT,
};

struct power_supply {
	const power_supply_description *desc;
	char **supplied_to;
	size_t num_supplicants;
	char **supplied_from;
	size_t num_supplies;
	/* Separate from the driver data of dev, because power_supply_of() expects that slot to hold
	   the supply itself. */
	void *drv_data;
	/* Embedded by value, so the memory of the whole supply must last until the final reference to
	   this device is dropped. */
	device dev;
	/* Both work items live inside the supply, so neither may still be pending or running when it
	   is freed. */
	work_item changed_work;
	delayed_work_item deferred_register_work;
	spinlock changed_lock;
	bool changed;
	bool update_groups;
	bool initialized;
	bool removing;
	atomic_t use_cnt;
	power_supply_battery_info *battery_info;
	/* Taking either of these semaphores may sleep, so it must not be done while holding
	   changed_lock, a spinlock. */
	rwsem epc_sem;
	rwsem extensions_sem;
	list_head extensions;
	led_trigger *triggers[PSY_TRIG_COUNT];
};

/* Goes through the device's driver data and not through the position of dev in the structure. The
   cast is unchecked: pass only the device of a supply, with its driver data still pointing at that
   supply. */
static inline power_supply *power_supply_of(device *dev)
{
	return static_cast<power_supply *>(dev_get_drvdata(dev));
}

extern "C" {
extern const device_class power_supply_class;
/* Told of every change (event 0, the supply as data). */
extern notifier_chain_atomic power_supply_notifier;

power_supply *power_supply_register(device *parent, const power_supply_description *desc,
				    const power_supply_registration *cfg);
/* Device-managed: the supply is released along with parent's other managed resources, so the
   driver does not pair it with its own power_supply_unregister(). */
power_supply *devm_power_supply_register(device *parent, const power_supply_description *desc,
					 const power_supply_registration *cfg);
void power_supply_unregister(power_supply *psy);
void power_supply_changed(power_supply *psy);
[[nodiscard]] int power_supply_powers(power_supply *psy, device *dev);
void *power_supply_get_drvdata(power_supply *psy);

/* Check the result before using val, which a failed read may leave unset. */
[[nodiscard]] int power_supply_read_property(power_supply *psy, power_supply_property psp,
					     power_supply_propval *val);
[[nodiscard]] int power_supply_write_property(power_supply *psy, power_supply_property psp,
					      const power_supply_propval *val);
bool power_supply_offers_property(power_supply *psy, power_supply_property psp);
int power_supply_property_writable(power_supply *psy, power_supply_property psp);
/* The information comes back as a pointer stored in *info, so the caller passes the address of its
   own pointer, not a structure to fill. */
[[nodiscard]] int power_supply_get_battery_info(power_supply *psy,
						power_supply_battery_info **info);
}
