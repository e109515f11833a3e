/*
 * The I2C bus "i2c": adapters numbered "i2c-%d" (device-tree aliases
 * first), clients made from the device tree, from board descriptions, by
 * driver detection and from user space ("new_device"), binding of clients
 * to drivers by compatible string or name, and the generic recovery of a
 * stuck bus by nine clock pulses.
 */
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/gpio_consumer.h>
#include <norva/i2c.h>
#include <norva/bitmap.h>
#include <norva/idr.h>
#include <norva/interrupt.h>
#include <norva/module.h>
#include <norva/init.h>
#include <norva/kobject.h>
#include <norva/module_loader.h>
#include <norva/of.h>
#include <norva/of_irq.h>
#include <norva/platform_device.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeirq.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/rwsem.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <asm/page.h>
#include <asm/ppc_time.h>

#include "i2c_internal.h"

namespace
{

// Keeps the I2C bus: it numbers and registers adapters, creates the client devices below them, and
// binds clients to drivers. Clients from the device tree, board records, detection and sysfs all
// pass through i2c_create_client and leave through i2c_unregister_device. core_lock guards
// adapter_idr and each driver's list of detected clients, and it is held during detection;
// board_lock guards the board records. i2c_core_init has to run before adapters or drivers are
// accepted. Adapter memory belongs to the caller, so removal waits for the last device reference,
// whereas a client is freed by its release callback.
DEFINE_MUTEX(core_lock);
idr adapter_idr;
// Lowest number handed out automatically. Board records and device-tree aliases push it up so that
// automatic numbers don't take theirs.
int first_dynamic_bus_num;
list_head board_list = LIST_HEAD_INIT(board_list);
rwsem board_lock;
bool core_registered;

/* Default lock callbacks: the adapter's bus lock. */
void default_lock_bus(i2c_adapter *adap, unsigned)
{
	rt_mutex_lock(&adap->bus_lock);
}
int default_trylock_bus(i2c_adapter *adap, unsigned)
{
	return rt_mutex_trylock(&adap->bus_lock);
}
void default_unlock_bus(i2c_adapter *adap, unsigned)
{
	rt_mutex_unlock(&adap->bus_lock);
}
const i2c_bus_lock_callbacks default_lock_ops = {default_lock_bus, default_trylock_bus,
						 default_unlock_bus};

/* Matching a client against a driver's tables. */
const i2c_device_id *match_id(const i2c_device_id *id, const i2c_target_device *client)
{
	for (; id && id->name[0]; id++)
		if (!strcmp(client->name, id->name))
			return id;
	return nullptr;
}

// Lets a client without a device-tree node match a compatible string, either whole or after the
// comma: the name "chip" matches "vendor,chip". The table ends at an entry whose three strings are
// all empty; entries lacking just the compatible string are skipped.
bool match_of_by_name(const of_match_entry *table, const i2c_target_device *client)
{
	for (; table && (table->name[0] || table->type[0] || table->compatible[0]); table++) {
		const char *c = table->compatible;
		if (!c[0])
			continue;
		if (!strcmp(client->name, c))
			return true;
		const char *comma = strchr(c, ',');
		if (comma && !strcmp(client->name, comma + 1))
			return true;
	}
	return false;
}

int bus_match(device *dev, const driver *drv)
{
	i2c_target_device *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	// A client with a node is compared by its compatible strings, one without a node by its name;
	// the id table is tried last for both.
	if (dev->of_node && of_match_device(drv->of_match_table, dev))
		return 1;
	if (!dev->of_node && match_of_by_name(drv->of_match_table, client))
		return 1;
	return match_id(i2c_driver_of(drv)->id_table, client) != nullptr;
}

int bus_uevent(const device *dev, uevent_environment *env)
{
	const i2c_target_device *client = record_of(dev, i2c_target_device, dev);
	if (dev->of_node)
		return of_device_uevent_modalias(dev, env);
	return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", client->name);
}

/* The interrupt a client's probe gives it; negative only for -EPROBE_DEFER and host notify. */
int client_irq(i2c_target_device *client)
{
	if (client->flags & I2C_CLIENT_HOST_NOTIFY) {
		/* Nothing in this system creates host-notify interrupts. */
		if (client->flags & I2C_CLIENT_TEN)
			return -EINVAL;
		return -ENXIO;
	}
	if (!client->dev.of_node)
		return 0;
	int irq = of_irq_get_byname(client->dev.of_node, "irq");
	if (irq == -EINVAL || irq == -ENODATA || irq <= 0)
		irq = int(irq_of_parse_and_map(client->dev.of_node, 0));
	return irq;
}

int bus_probe(device *dev)
{
	i2c_target_device *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	i2c_device_driver *drv = i2c_driver_of(dev->driver);
	// Each bind starts again from init_irq, because bus_remove clears irq and a mapping found here
	// must not outlive the binding.
	client->irq = client->init_irq;
	if (!client->irq) {
		int irq = client_irq(client);
		if (irq == -EPROBE_DEFER) {
			dev_err(dev, "can't get irq\n");
			return irq;
		}
		if (client->flags & I2C_CLIENT_HOST_NOTIFY && irq < 0)
			return irq;
		// For a client without host notify, a failed lookup counts as having no interrupt, and the
		// probe goes on with 0.
		client->irq = irq < 0 ? 0 : irq;
	}
	// A driver that has no id table can take just those devices its device-tree table names.
	if (!drv->id_table && !of_match_device(dev->driver->of_match_table, dev))
		return -ENODEV;
	bool wake_set = false;
	if (client->flags & I2C_CLIENT_WAKE) {
		int wakeirq = dev->of_node ? of_irq_get_byname(dev->of_node, "wakeup") : -ENODATA;
		if (wakeirq == -EPROBE_DEFER) {
			dev_err(dev, "can't get wakeirq\n");
			return wakeirq;
		}
		device_set_wakeup_capable(dev, true);
		// A wake interrupt of its own is set up as dedicated; if it is absent or equal to the
		// client's interrupt, the latter is used for waking. Having neither is not an error, and a
		// failure is just warned about.
		int err = wakeirq > 0 && wakeirq != client->irq
			      ? dev_wake_irq_set_dedicated(dev, wakeirq)
			  : client->irq > 0 ? dev_wake_irq_set(dev, client->irq)
					    : 0;
		if (err)
			dev_warn(dev, "failed to set up wakeup irq\n");
		wake_set = true;
	}
	// Managed resources taken during the probe fall into this group, so that they can be released
	// together when the probe fails or the driver is unbound.
	client->devres_group_id = devres_open_group(dev, nullptr, GFP_KERNEL);
	int err = -ENOMEM;
	if (client->devres_group_id) {
		err = drv->probe ? drv->probe(client) : -EINVAL;
		if (err)
			devres_release_group(dev, client->devres_group_id);
	}
	if (err) {
		// Undoes what was set up ahead of the driver's probe, so a later attempt starts afresh.
		client->devres_group_id = nullptr;
		if (wake_set) {
			dev_wake_irq_clear(dev);
			device_set_wakeup_capable(dev, false);
		}
	}
	return err;
}

void bus_remove(device *dev)
{
	i2c_target_device *client = i2c_verify_client(dev);
	if (!client)
		return;
	i2c_device_driver *drv = i2c_driver_of(dev->driver);
	if (drv->remove)
		drv->remove(client);
	// Released after the driver's remove, which may still use its managed resources, and before
	// the wake interrupt is cleared.
	if (client->devres_group_id)
		devres_release_group(dev, client->devres_group_id);
	client->devres_group_id = nullptr;
	dev_wake_irq_clear(dev);
	device_set_wakeup_capable(dev, false);
	client->irq = 0;
}

void bus_shutdown(device *dev)
{
	i2c_target_device *client = i2c_verify_client(dev);
	if (!client || !dev->driver)
		return;
	i2c_device_driver *drv = i2c_driver_of(dev->driver);
	// Without a shutdown callback the interrupt is disabled, so that the device can't raise it
	// with nobody left to quiet it.
	if (drv->shutdown)
		drv->shutdown(client);
	else if (client->irq > 0)
		disable_irq(unsigned(client->irq));
}

/* Attribute files. */
ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	i2c_target_device *client = i2c_verify_client(dev);
	// The attribute is shared by the client and adapter groups, so the device type decides which
	// structure the name comes from.
	return sysfs_emit(buf, "%s\n", client ? client->name : i2c_adapter_of(dev)->name);
}

ssize_t modalias_show(device *dev, device_attr_file *, char *buf)
{
	if (dev->of_node) {
		ssize_t len = of_device_modalias_line(dev, buf, PAGE_SIZE);
		// -ENODEV means no device-tree alias could be made, and the plain "i2c:" form is used
		// instead; other errors go to the reader.
		if (len != -ENODEV)
			return len;
	}
	return sysfs_emit(buf, "%s%s\n", "i2c:", i2c_client_of(dev)->name);
}

// Expects a name, one blank and an address, such as "chip 0x50". The client is put on
// userspace_clients, the list delete_device_store searches, so clients from other sources can't be
// deleted that way.
ssize_t new_device_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	i2c_adapter *adap = i2c_adapter_of(dev);
	const char *blank = strchr(buf, ' ');
	if (!blank) {
		dev_err(dev, "%s: Missing parameters\n", "new_device");
		return -EINVAL;
	}
	size_t name_len = size_t(blank - buf);
	// A name must leave room for the terminating zero, which comes from the cleared info
	// structure.
	if (name_len >= I2C_NAME_SIZE) {
		dev_err(dev, "%s: Invalid device name\n", "new_device");
		return -EINVAL;
	}
	i2c_board_description info = {};
	memcpy(info.type, buf, name_len);
	short value;
	char end;
	// The %hi conversion takes decimal, octal and 0x forms. The extra %c catches whatever follows
	// the number: nothing or a newline is accepted, anything else is refused.
	int n = sscanf(blank + 1, "%hi%c", &value, &end);
	if (n < 1) {
		dev_err(dev, "%s: Can't parse I2C address\n", "new_device");
		return -EINVAL;
	}
	if (n > 1 && end != '\n') {
		dev_err(dev, "%s: Extra parameters\n", "new_device");
		return -EINVAL;
	}
	// The value was read as signed; the cast gives back the same 16 bits, so the flag bits at the
	// top survive.
	info.addr = u16(value);
	// The whole mask is compared, since an address with just some of its bits set is not marked as
	// ten-bit. The markers are then removed so that addr holds the bare address.
	if ((info.addr & I2C_ADDR_TEN_BIT) == I2C_ADDR_TEN_BIT) {
		info.addr &= u16(~I2C_ADDR_TEN_BIT);
		info.flags |= I2C_CLIENT_TEN;
	}
	if (info.addr & I2C_ADDR_OWN_TARGET) {
		info.addr &= u16(~I2C_ADDR_OWN_TARGET);
		info.flags |= I2C_CLIENT_TARGET;
	}
	i2c_target_device *client = i2c_create_client(adap, &info);
	if (is_error_ptr(client))
		return ptr_error(client);
	mutex_lock(&adap->userspace_clients_lock);
	list_add_tail(&client->detected, &adap->userspace_clients);
	mutex_unlock(&adap->userspace_clients_lock);
	dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type,
		 info.addr);
	return ssize_t(count);
}

ssize_t delete_device_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	i2c_adapter *adap = i2c_adapter_of(dev);
	short value;
	char end;
	int n = sscanf(buf, "%hi%c", &value, &end);
	if (n < 1) {
		dev_err(dev, "%s: Can't parse I2C address\n", "delete_device");
		return -EINVAL;
	}
	if (n > 1 && end != '\n') {
		dev_err(dev, "%s: Extra parameters\n", "delete_device");
		return -EINVAL;
	}
	u16 addr = u16(value);
	ssize_t res = -ENOENT;
	mutex_lock(&adap->userspace_clients_lock);
	i2c_target_device *client, *next;
	list_for_each_entry_safe(client, next, &adap->userspace_clients, detected)
	{
		// The comparison uses the encoded form, so a ten-bit client has to be deleted with the
		// same marked address that created it.
		if (i2c_encoded_addr(client) != addr)
			continue;
		dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name,
			 client->addr);
		// Taken off the list first, because unregistering may free the client.
		list_del(&client->detected);
		i2c_unregister_device(client);
		res = ssize_t(count);
		break;
	}
	mutex_unlock(&adap->userspace_clients_lock);
	if (res < 0)
		dev_err(dev, "%s: Can't find device in list\n", "delete_device");
	return res;
}

constinit device_attr_file name_attr = {{"name", 0444}, name_show, nullptr};
constinit device_attr_file modalias_attr = {{"modalias", 0444}, modalias_show, nullptr};
constinit device_attr_file new_device_attr = {{"new_device", 0200}, nullptr, new_device_store};
constinit device_attr_file delete_device_attr = {
    {"delete_device", 0200}, nullptr, delete_device_store};

constinit sysfs_attribute *client_attrs[] = {&name_attr.attr, &modalias_attr.attr, nullptr};
constinit const sysfs_attribute_group client_group = {.attrs = client_attrs};
constinit const sysfs_attribute_group *const client_groups[] = {&client_group, nullptr};

constinit sysfs_attribute *adapter_attrs[] = {&name_attr.attr, &new_device_attr.attr,
					      &delete_device_attr.attr, nullptr};
constinit const sysfs_attribute_group adapter_group = {.attrs = adapter_attrs};
constinit const sysfs_attribute_group *const adapter_groups[] = {&adapter_group, nullptr};

void client_release(device *dev)
{
	// Runs when the last reference goes. After device_register has been called, a client must
	// therefore be given up with put_device and not freed directly.
	kfree(i2c_client_of(dev));
}

int client_uevent(const device *dev, uevent_environment *env)
{
	return bus_uevent(dev, env);
}

void adapter_release(device *dev)
{
	// Wakes the registration or removal path that waits until nobody refers to the adapter's
	// device any longer.
	complete(&i2c_adapter_of(dev)->dev_released);
}

/* Whether a client at the encoded address exists below the device. */
int check_busy(device *dev, void *addrp)
{
	i2c_target_device *client = i2c_verify_client(dev);
	// A nonzero return ends the walk over the children, so check_addr_busy yields -EBUSY at the
	// first match and 0 if there is none.
	return client && i2c_encoded_addr(client) == *static_cast<u16 *>(addrp) ? -EBUSY : 0;
}

int check_addr_busy(i2c_adapter *adap, u16 encoded)
{
	return device_for_each_child(&adap->dev, &encoded, check_busy);
}

// Seven-bit addresses run from 1 to 0x7f and ten-bit ones from 0 to 0x3ff. Reserved seven-bit
// addresses are let through here; the narrower range applies to detection alone.
int check_addr_validity(u16 addr, u16 flags)
{
	if (flags & I2C_CLIENT_TEN)
		return addr > 0x3ff ? -EINVAL : 0;
	return addr == 0 || addr > 0x7f ? -EINVAL : 0;
}

/* Recovery set-up of step 6 of registration. */
int gpio_recovery_init(i2c_adapter *adap)
{
	i2c_bus_recovery *bri = adap->bus_recovery_info;
	device *dev = &adap->dev;
	// An adapter with its own recovery routine needs no GPIO lines from here.
	if (bri->recover_bus && bri->recover_bus != i2c_scl_pulse_recovery)
		return 0;
	if (!bri->scl_gpio) {
		gpio_line_handle *g = devm_gpiod_get(dev, "scl", GPIOD_OUT_HIGH_OPEN_DRAIN);
		// Of the failures just the deferral is passed on, so that registration can be tried again
		// later; the others leave the adapter without this line.
		if (g == error_ptr<gpio_line_handle>(-EPROBE_DEFER))
			return -EPROBE_DEFER;
		if (!is_error_or_null(g)) {
			bri->scl_gpio = g;
			bri->recover_bus = i2c_scl_pulse_recovery;
			dev_info(dev, "using generic GPIOs for recovery\n");
		}
	}
	if (bri->scl_gpio && !bri->sda_gpio) {
		/* SCL low while SDA changes direction, so a glitch is no start or stop. */
		(void)gpiod_direction_output(bri->scl_gpio, 0);
		udelay(10);
		gpio_line_handle *g = devm_gpiod_get(dev, "sda", GPIOD_IN);
		udelay(10);
		(void)gpiod_direction_output(bri->scl_gpio, 1);
		if (g == error_ptr<gpio_line_handle>(-EPROBE_DEFER))
			return -EPROBE_DEFER;
		if (!is_error_or_null(g))
			bri->sda_gpio = g;
	}
	return 0;
}

int gpio_get_scl(i2c_adapter *adap)
{
	return gpiod_get_value_cansleep(adap->bus_recovery_info->scl_gpio);
}
void gpio_set_scl(i2c_adapter *adap, int val)
{
	(void)gpiod_set_value_cansleep(adap->bus_recovery_info->scl_gpio, val);
}
int gpio_get_sda(i2c_adapter *adap)
{
	return gpiod_get_value_cansleep(adap->bus_recovery_info->sda_gpio);
}
void gpio_set_sda(i2c_adapter *adap, int val)
{
	(void)gpiod_set_value_cansleep(adap->bus_recovery_info->sda_gpio, val);
}

int recovery_init(i2c_adapter *adap)
{
	i2c_bus_recovery *bri = adap->bus_recovery_info;
	if (!bri)
		return 0;
	if (!(bri->pins_default && bri->pins_gpio))
		bri->pinctrl = nullptr;
	else
		dev_info(&adap->dev, "using pinctrl states for GPIO recovery");
	TRY(gpio_recovery_init(adap));
	// Nothing offers a way to recover, so the pointer is dropped and registration goes on without
	// recovery.
	if (!bri->recover_bus) {
		adap->bus_recovery_info = nullptr;
		return 0;
	}
	const char *err = nullptr;
	if (bri->scl_gpio && bri->recover_bus == i2c_scl_pulse_recovery) {
		bri->get_scl = gpio_get_scl;
		bri->set_scl = gpio_set_scl;
		if (bri->sda_gpio) {
			bri->get_sda = gpio_get_sda;
			// SDA may be driven if the line is single-ended or already an output (direction 0).
			// Otherwise it is just read, and recovery relies on clock pulses alone.
			if (gpiod_drive_is_single_ended(bri->sda_gpio) ||
			    gpiod_get_direction(bri->sda_gpio) == 0)
				bri->set_sda = gpio_set_sda;
		}
	} else if (bri->recover_bus == i2c_scl_pulse_recovery) {
		// Caller-supplied callbacks must be able to set and read SCL and to do at least one of the
		// two with SDA. If they can't, recovery is switched off, but the adapter is still
		// registered.
		if (!bri->set_scl || !bri->get_scl)
			err = "no {get|set}_scl() found";
		else if (!bri->set_sda && !bri->get_sda)
			err = "either get_sda() or set_sda() needed";
	}
	if (err) {
		dev_err(&adap->dev, "Not using recovery: %s\n", err);
		adap->bus_recovery_info = nullptr;
	}
	return 0;
}

/* Detection of one driver on one adapter. */
int detect_address(i2c_target_device *temp, i2c_device_driver *drv)
{
	i2c_adapter *adap = temp->adapter;
	u16 addr = temp->addr;
	// Detection keeps to 0x08 to 0x77, leaving out the reserved addresses at both ends. The error
	// makes detect stop its scan of this adapter.
	if (addr < 0x08 || addr > 0x77) {
		dev_warn(&adap->dev, "Invalid probe address 0x%02x\n", addr);
		return -EINVAL;
	}
	// An address that already has a client is skipped, so a second driver doesn't probe a device
	// in use. The plain address serves as the encoded one because detection deals in seven-bit
	// addresses.
	if (check_addr_busy(adap, addr))
		return 0;
	smbus_data data;
	int err;
	// Addresses 0x30 to 0x37 and 0x50 to 0x5f are probed by reading a byte and not by a quick
	// write; 0x35 & ~7 is 0x30, for example, and so falls in the first range.
	bool quick_ok = !((addr & ~7) == 0x30 || (addr & ~0xf) == 0x50);
	if (quick_ok && i2c_has_functions(adap, I2C_FUNC_SMBUS_QUICK))
		err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
	else if (i2c_has_functions(adap, I2C_FUNC_SMBUS_READ_BYTE))
		err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);
	else {
		dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n",
			 addr);
		return 0;
	}
	if (err < 0)
		return 0;
	i2c_board_description info = {};
	info.addr = addr;
	err = drv->detect(temp, &info);
	// -ENODEV means the chip is not one of the driver's and the scan moves on; another error ends
	// it.
	if (err)
		return err == -ENODEV ? 0 : err;
	if (!info.type[0]) {
		dev_err(&adap->dev, "%s detection function provided no name for 0x%x\n",
			drv->drv.name, addr);
		return 0;
	}
	if (adap->adapter_class & I2C_CLASS_DEPRECATED)
		dev_warn(&adap->dev,
			 "This adapter will soon drop class based instantiation of devices. Please "
			 "make sure client 0x%02x gets instantiated by other means. Check "
			 "'Documentation/i2c/instantiating-devices.rst' for details.\n",
			 info.addr);
	i2c_target_device *client = i2c_create_client(adap, &info);
	if (is_error_ptr(client))
		dev_err(&adap->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
	else
		list_add_tail(&client->detected, &drv->clients);
	return 0;
}

// Runs with core_lock held on both of its paths, a new adapter and a new driver, so a detect
// callback must not call functions that take that lock, such as i2c_get_adapter.
void detect(i2c_adapter *adap, i2c_device_driver *drv)
{
	if (!drv->detect || !drv->address_list)
		return;
	// Tests for the deprecated class alone. An adapter that has further class bits set is still
	// scanned, with a warning for each client found.
	if (adap->adapter_class == I2C_CLASS_DEPRECATED)
		return;
	if (!(adap->adapter_class & drv->driver_class))
		return;
	// A scratch client that is not registered; it gives the detect callback an adapter and address
	// to talk to and is reused for each entry of the list.
	i2c_target_device *temp =
	    static_cast<i2c_target_device *>(kzalloc(sizeof(*temp), GFP_KERNEL));
	if (!temp)
		return;
	temp->adapter = adap;
	for (const u16 *a = drv->address_list; *a != I2C_CLIENT_END; a++) {
		temp->addr = *a;
		if (detect_address(temp, drv))
			break;
	}
	kfree(temp);
}

int detect_on_adapter(device *dev, void *data)
{
	// The bus walk yields clients as well as adapters, so the type check picks out the adapters.
	i2c_adapter *adap = i2c_verify_adapter(dev);
	if (adap)
		detect(adap, static_cast<i2c_device_driver *>(data));
	return 0;
}

int adapter_detect_driver(driver *drv, void *data)
{
	detect(static_cast<i2c_adapter *>(data), i2c_driver_of(drv));
	return 0;
}

int remove_detected(driver *drv, void *data)
{
	i2c_adapter *adap = static_cast<i2c_adapter *>(data);
	i2c_device_driver *d = i2c_driver_of(drv);
	i2c_target_device *client, *next;
	// The next entry is fetched ahead because unregistering may free the current one.
	list_for_each_entry_safe(client, next, &d->clients, detected)
	{
		if (client->adapter == adap) {
			list_del(&client->detected);
			i2c_unregister_device(client);
		}
	}
	return 0;
}

/* Clients from the device tree. */
i2c_target_device *of_client(i2c_adapter *adap, of_node *node)
{
	i2c_board_description info = {};
	if (of_modalias_from_compatible(node, info.type, sizeof(info.type)) < 0) {
		dev_err(&adap->dev, "of_i2c: modalias failure on %pOF\n", node);
		return error_ptr<i2c_target_device>(-EINVAL);
	}
	u32 reg;
	if (of_read_u32(node, "reg", &reg)) {
		dev_err(&adap->dev, "of_i2c: invalid reg on %pOF\n", node);
		return error_ptr<i2c_target_device>(-EINVAL);
	}
	// The two top bits of "reg" are markers and the rest is the address: 0x4000001a gives address
	// 0x1a with I2C_CLIENT_TARGET set.
	if (reg & 0x80000000u)
		info.flags |= I2C_CLIENT_TEN;
	if (reg & 0x40000000u)
		info.flags |= I2C_CLIENT_TARGET;
	info.addr = u16(reg & ~0xc0000000u);
	info.fwnode = of_fwnode_handle(node);
	if (of_property_read_bool(node, "host-notify"))
		info.flags |= I2C_CLIENT_HOST_NOTIFY;
	if (of_property_read_bool(node, "wakeup-source"))
		info.flags |= I2C_CLIENT_WAKE;
	i2c_target_device *client = i2c_create_client(adap, &info);
	if (is_error_ptr(client))
		dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
	return client;
}

void of_register_clients(i2c_adapter *adap)
{
	of_node *parent = adap->dev.of_node;
	if (!parent)
		return;
	of_node *bus = of_get_child_by_name(parent, "i2c-bus");
	if (bus)
		parent = bus;
	for (of_node *child = of_get_next_available_child(parent, nullptr); child;
	     child = of_get_next_available_child(parent, child)) {
		// The bit claims the node, so a node that already has a device is not given a second one.
		// It is cleared again on failure, and by i2c_unregister_device, to allow another attempt.
		if (test_and_set_bit(OF_NODE_POPULATED, &child->flags))
			continue;
		i2c_target_device *client = of_client(adap, child);
		if (is_error_ptr(client)) {
			dev_err(&adap->dev, "Failed to create I2C device for %pOF\n", child);
			clear_bit(OF_NODE_POPULATED, &child->flags);
		}
	}
}

void scan_static_board_info(i2c_adapter *adap)
{
	down_read(&board_lock);
	i2c_board_record *devinfo;
	list_for_each_entry(devinfo, &board_list, list)
	{
		if (devinfo->busnum != adap->nr)
			continue;
		if (is_error_ptr(i2c_create_client(adap, &devinfo->board_info)))
			dev_err(&adap->dev, "Can't create device at 0x%02x\n",
				devinfo->board_info.addr);
	}
	up_read(&board_lock);
}

// Reserves the number, prepares the device, publishes the adapter and then creates its clients.
// The caller must have set name, algo and nr; a negative nr asks for an automatic number. Failures
// from the individual clients are logged and do not undo the registration.
int register_adapter(i2c_adapter *adap)
{
	if (!core_registered) {
		pr_warn("i2c-core: the bus is not registered yet\n");
		return -EAGAIN;
	}
	if (!adap->name[0]) {
		pr_warn("i2c adapter has no name\n");
		return -EINVAL;
	}
	if (!adap->algo) {
		pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
		return -EINVAL;
	}
	if (!adap->lock_ops)
		adap->lock_ops = &default_lock_ops;
	// The locks, lists and completion are set up before the adapter becomes visible, since others
	// may use them from that moment.
	adap->locked_flags = 0;
	rt_mutex_setup(&adap->bus_lock, "i2c_register_adapter", nullptr);
	rt_mutex_setup(&adap->mux_lock, "i2c_register_adapter", nullptr);
	mutex_init_generic(&adap->userspace_clients_lock);
	INIT_LIST_HEAD(&adap->userspace_clients);
	completion_init(&adap->dev_released);
	if (!adap->timeout)
		adap->timeout = HZ;

	mutex_lock(&core_lock);
	// The number is reserved with a null pointer, so i2c_get_adapter finds nothing until the
	// adapter is ready. A fixed nr of 5 asks for the range 5 up to but not including 6; an end of
	// 0 means no upper limit.
	int id = adap->nr < 0
		     ? idr_alloc(&adapter_idr, nullptr, first_dynamic_bus_num, 0, GFP_KERNEL)
		     : idr_alloc(&adapter_idr, nullptr, adap->nr, adap->nr + 1, GFP_KERNEL);
	mutex_unlock(&core_lock);
	if (id < 0) {
		// A full range of one number means that number is taken, hence -EBUSY.
		if (id == -ENOSPC && adap->nr >= 0)
			id = -EBUSY;
		pr_err("i2c-core: adapter '%s': failed to allocate id: %d\n", adap->name, id);
		return id;
	}
	adap->nr = id;

	int res = dev_set_name(&adap->dev, "i2c-%d", adap->nr);
	if (res)
		goto out_id;
	// The type has to be in place before the device is initialized and used: adapter_release,
	// which the error path waits for, is reached through it.
	adap->dev.bus = &i2c_bus_type;
	adap->dev.type = &i2c_adapter_type;
	device_initialize(&adap->dev);

	res = recovery_init(adap);
	if (res)
		goto out_put;

	adap->dev.power.flags |= DEV_PM_ASYNC_ALLOWED;
	// The adapter's device has no power callbacks of its own, and it may go idle while clients
	// below it are active.
	pm_runtime_set_no_callbacks(&adap->dev);
	pm_runtime_ignore_children(&adap->dev, true);
	pm_runtime_enable(&adap->dev);

	// Published before device_add, so the number can be looked up once the device and its clients
	// start to appear.
	mutex_lock(&core_lock);
	(void)idr_replace(&adapter_idr, adap, unsigned(adap->nr));
	mutex_unlock(&core_lock);
	res = device_add(&adap->dev);
	if (res) {
		pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
		mutex_lock(&core_lock);
		(void)idr_replace(&adapter_idr, nullptr, unsigned(adap->nr));
		mutex_unlock(&core_lock);
		pm_runtime_disable_with_check(&adap->dev, true);
		goto out_put;
	}

	of_register_clients(adap);
	// Registering a record lifts first_dynamic_bus_num above its bus number, so adapters at or
	// beyond that limit have no records to look for.
	if (adap->nr < first_dynamic_bus_num)
		scan_static_board_info(adap);
	mutex_lock(&core_lock);
	(void)bus_iterate_drivers(&i2c_bus_type, nullptr, adap, adapter_detect_driver);
	mutex_unlock(&core_lock);
	return 0;

out_put:
	// Once the device is initialized, it must be given up by dropping the reference. The wait
	// keeps the caller from freeing the adapter while someone still holds one.
	completion_init(&adap->dev_released);
	put_device(&adap->dev);
	wait_for_completion(&adap->dev_released);
out_id:
	// The number is freed last, so a new adapter can't take it, and the device name built from it,
	// while the old device still exists.
	mutex_lock(&core_lock);
	(void)idr_remove(&adapter_idr, unsigned(adap->nr));
	mutex_unlock(&core_lock);
	return res;
}

int unregister_all_but_dummy(device *dev, void *)
{
	i2c_target_device *client = i2c_verify_client(dev);
	if (client && strcmp(client->name, "dummy"))
		i2c_unregister_device(client);
	return 0;
}

int unregister_any(device *dev, void *)
{
	i2c_target_device *client = i2c_verify_client(dev);
	if (client)
		i2c_unregister_device(client);
	return 0;
}

/* The "dummy" driver: takes any client it is given. */
int dummy_probe(i2c_target_device *)
{
	return 0;
}
const i2c_device_id dummy_ids[] = {{"dummy", 0}, {"smbus_host_notify", 0}, {}};
constinit i2c_device_driver dummy_driver = {
    .probe = dummy_probe,
    .drv = {.name = "dummy"},
    .id_table = dummy_ids,
};

} // namespace

extern "C" {

const bus_type i2c_bus_type = {
    .name = "i2c",
    .match = bus_match,
    .probe = bus_probe,
    .remove = bus_remove,
    .shutdown = bus_shutdown,
};

const device_type i2c_client_type = {
    .groups = client_groups, .uevent = client_uevent, .release = client_release};
const device_type i2c_adapter_type = {.groups = adapter_groups, .release = adapter_release};

// Returns null for a null device or one of another type. The bus holds adapters and clients alike,
// so its callbacks use this check before treating a device as a client.
i2c_target_device *i2c_verify_client(device *dev)
{
	return dev && dev->type == &i2c_client_type ? i2c_client_of(dev) : nullptr;
}

i2c_adapter *i2c_verify_adapter(device *dev)
{
	return dev && dev->type == &i2c_adapter_type ? i2c_adapter_of(dev) : nullptr;
}

// Folds the address kind into the number, so a seven-bit 0x50 and a ten-bit 0x50 on the same
// adapter do not count as the same address.
u16 i2c_encoded_addr(const i2c_target_device *client)
{
	u16 addr = client->addr;
	if (client->flags & I2C_CLIENT_TEN)
		addr |= I2C_ADDR_TEN_BIT;
	if (client->flags & I2C_CLIENT_TARGET)
		addr |= I2C_ADDR_OWN_TARGET;
	return addr;
}

int i2c_add_adapter(i2c_adapter *adap)
{
	// The device-tree alias decides the number if there is one; any failure to find it is reduced
	// to -1, which asks for an automatic number.
	adap->nr = adap->dev.of_node ? of_alias_find_id(adap->dev.of_node, "i2c") : -1;
	if (adap->nr < 0)
		adap->nr = -1;
	return register_adapter(adap);
}

int i2c_add_numbered_adapter(i2c_adapter *adap)
{
	if (adap->nr == -1)
		return i2c_add_adapter(adap);
	return register_adapter(adap);
}

void i2c_del_adapter(i2c_adapter *adap)
{
	mutex_lock(&core_lock);
	i2c_adapter *found = static_cast<i2c_adapter *>(idr_find(&adapter_idr, unsigned(adap->nr)));
	// An adapter that is not registered, or was already removed, is not the one stored under its
	// number, and the call then does nothing.
	if (found != adap) {
		mutex_unlock(&core_lock);
		return;
	}
	(void)idr_replace(&adapter_idr, nullptr, unsigned(adap->nr));
	mutex_unlock(&core_lock);

	// Clients on the detected lists and on the user-space list go first, through those lists, so
	// that no list keeps an entry for a client the child walks below would free.
	mutex_lock(&core_lock);
	(void)bus_iterate_drivers(&i2c_bus_type, nullptr, adap, remove_detected);
	mutex_unlock(&core_lock);

	mutex_lock(&adap->userspace_clients_lock);
	i2c_target_device *client, *next;
	list_for_each_entry_safe(client, next, &adap->userspace_clients, detected)
	{
		list_del(&client->detected);
		i2c_unregister_device(client);
	}
	mutex_unlock(&adap->userspace_clients_lock);

	(void)device_for_each_child(&adap->dev, nullptr, unregister_all_but_dummy);
	(void)device_for_each_child(&adap->dev, nullptr, unregister_any);
	// Dummy clients were left for the second pass, because a driver that created some for extra
	// addresses may unregister them in its own remove during the first.
	pm_runtime_disable_with_check(&adap->dev, true);

	// Prepared before the unregistration, whose final put may complete it at once.
	completion_init(&adap->dev_released);
	device_unregister(&adap->dev);
	wait_for_completion(&adap->dev_released);

	mutex_lock(&core_lock);
	(void)idr_remove(&adapter_idr, unsigned(adap->nr));
	mutex_unlock(&core_lock);
	// Clears the old device state, including the device-tree node, so the caller has to fill in
	// the device again before registering the same adapter anew.
	memset(&adap->dev, 0, sizeof(adap->dev));
}

// Takes a reference on the owner module and one on the device, both under core_lock so that
// removal can't slip in between. Returns null for a negative or unknown number or if the module
// can't be held. Pair it with i2c_put_adapter.
i2c_adapter *i2c_get_adapter(int nr)
{
	if (nr < 0)
		return nullptr;
	mutex_lock(&core_lock);
	i2c_adapter *adap = static_cast<i2c_adapter *>(idr_find(&adapter_idr, unsigned(nr)));
	if (adap && !try_module_get(adap->owner))
		adap = nullptr;
	else if (adap)
		(void)get_device(&adap->dev);
	mutex_unlock(&core_lock);
	return adap;
}

void i2c_put_adapter(i2c_adapter *adap)
{
	if (!adap)
		return;
	module_put(adap->owner);
	// Comes last, since the adapter may be gone once this reference is dropped and owner is read
	// from it above.
	put_device(&adap->dev);
}

// The callback gets both adapters and clients and runs with core_lock held; a nonzero return ends
// the walk and is passed back.
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data))
{
	mutex_lock(&core_lock);
	int res = bus_iterate_devices(&i2c_bus_type, nullptr, data, fn);
	mutex_unlock(&core_lock);
	return res;
}

// Returns the registered client or an error pointer, never null. Registration may bind a driver
// straight away, so the client's fields are complete before device_register is called.
i2c_target_device *i2c_create_client(i2c_adapter *adap, const i2c_board_description *info)
{
	auto *client =
	    static_cast<i2c_target_device *>(kzalloc(sizeof(i2c_target_device), GFP_KERNEL));
	if (!client)
		return error_ptr<i2c_target_device>(-ENOMEM);
	client->adapter = adap;
	client->dev.platform_data = info->platform_data;
	client->flags = info->flags;
	client->addr = info->addr;
	client->init_irq = info->irq;
	// If no interrupt is given directly, the first interrupt among the resources is used.
	if (!client->init_irq && info->resources) {
		for (unsigned i = 0; i < info->num_resources; i++)
			if (info->resources[i].flags & IORESOURCE_IRQ) {
				client->init_irq = int(info->resources[i].start);
				break;
			}
	}
	(void)strscpy(client->name, info->type);
	INIT_LIST_HEAD(&client->detected);

	bool seven_bit = !(client->flags & I2C_CLIENT_TEN);
	int status = check_addr_validity(client->addr, client->flags);
	if (status) {
		dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", seven_bit ? 7 : 10,
			client->addr);
		kfree(client);
		return error_ptr<i2c_target_device>(status);
	}
	// The bit reserves a seven-bit address while its client is being made. check_addr_busy sees
	// just the children already registered, so without the bit two simultaneous calls could both
	// find the address free.
	if (seven_bit && test_and_set_bit(client->addr, adap->addrs_in_instantiation)) {
		kfree(client);
		return error_ptr<i2c_target_device>(-EBUSY);
	}
	status = check_addr_busy(adap, i2c_encoded_addr(client));
	if (status)
		goto out_err;

	client->dev.parent = &adap->dev;
	client->dev.bus = &i2c_bus_type;
	client->dev.type = &i2c_client_type;
	client->dev.power.flags |= DEV_PM_ASYNC_ALLOWED;
	if (info->fwnode) {
		device_set_node(&client->dev, fwnode_handle_get(info->fwnode));
	}
	if (info->dev_name)
		status = dev_set_name(&client->dev, "i2c-%s", info->dev_name);
	else
		status = dev_set_name(&client->dev, "%d-%04x", adap->nr, i2c_encoded_addr(client));
	if (status)
		goto out_node;
	status = device_register(&client->dev);
	if (status) {
		dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n",
			client->name, client->addr, status);
		if (seven_bit)
			clear_bit(client->addr, adap->addrs_in_instantiation);
		// The device now owns the memory, so client_release frees it. The address bit is cleared
		// first because that reads the client.
		put_device(&client->dev);
		return error_ptr<i2c_target_device>(status);
	}
	// From here the registered child itself makes check_addr_busy refuse the address, so the
	// reservation can go.
	if (seven_bit)
		clear_bit(client->addr, adap->addrs_in_instantiation);
	return client;

out_node:
	if (client->dev.fwnode)
		fwnode_handle_put(client->dev.fwnode);
out_err:
	dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
		client->addr, status);
	if (seven_bit)
		clear_bit(client->addr, adap->addrs_in_instantiation);
	// Direct freeing is right on these paths because device_register has not been called yet.
	kfree(client);
	return error_ptr<i2c_target_device>(status);
}

// Accepts null and error pointers, so the result of i2c_create_client can be passed in unchecked.
void i2c_unregister_device(i2c_target_device *client)
{
	if (is_error_or_null(client))
		return;
	if (client->dev.of_node)
		clear_bit(OF_NODE_POPULATED, &client->dev.of_node->flags);
	// Saved beforehand, because the client may already be freed when device_unregister returns and
	// the node's reference still has to be dropped.
	fwnode *node = client->dev.fwnode;
	device_unregister(&client->dev);
	if (node)
		fwnode_handle_put(node);
}

int i2c_add_device_driver(module *owner, i2c_device_driver *drv)
{
	if (!core_registered) {
		pr_warn("i2c-core: driver [%s] registered before the bus\n", drv->drv.name);
		return -EAGAIN;
	}
	drv->drv.owner = owner;
	drv->drv.bus = &i2c_bus_type;
	// Must be ready before the driver is registered, as an adapter arriving right after that may
	// add detected clients to it.
	INIT_LIST_HEAD(&drv->clients);
	TRY(driver_register(&drv->drv));
	pr_debug("driver [%s] registered\n", drv->drv.name);
	(void)i2c_for_each_dev(drv, detect_on_adapter);
	return 0;
}

void i2c_remove_device_driver(i2c_device_driver *drv)
{
	// Detected clients exist on account of this driver, so they are unregistered while it is still
	// there to run its remove. Clients from other sources stay and are just unbound.
	mutex_lock(&core_lock);
	i2c_target_device *client, *next;
	list_for_each_entry_safe(client, next, &drv->clients, detected)
	{
		list_del(&client->detected);
		i2c_unregister_device(client);
	}
	mutex_unlock(&core_lock);
	driver_unregister(&drv->drv);
}

// Tries to free a target that holds SDA low by clocking out the byte it is stuck in. Needs
// set_scl; SDA callbacks are optional. Returns 0 as soon as the bus looks free, or -EBUSY if SCL
// is stuck or the last pulse did not help.
int i2c_scl_pulse_recovery(i2c_adapter *adap)
{
	i2c_bus_recovery *bri = adap->bus_recovery_info;
	if (bri->prepare_recovery)
		bri->prepare_recovery(adap);
	int val = 1, ret = 0;
	bri->set_scl(adap, val);
	udelay(5);
	if (bri->set_sda)
		bri->set_sda(adap, 1);
	udelay(3);
	// Each pass is half a clock, so 18 passes give nine pulses: val goes to 0 on pass 0, to 1 on
	// pass 1, and so on.
	for (int i = 0; i < 18; i++) {
		if (val && bri->get_scl && !bri->get_scl(adap)) {
			dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
			ret = -EBUSY;
			break;
		}
		val = !val;
		bri->set_scl(adap, val);
		udelay(val ? 5 : 3);
		// SDA follows SCL after a delay, so it falls under a low clock and rises under a high one,
		// which makes a stop at the end of each pulse.
		if (bri->set_sda)
			bri->set_sda(adap, val);
		udelay(3);
		if (val) {
			// get_bus_free takes precedence over reading SDA. With neither there is nothing to
			// judge by, and the first pulse counts as success.
			if (bri->get_bus_free)
				ret = bri->get_bus_free(adap) ? 0 : -EBUSY;
			else if (bri->get_sda)
				ret = bri->get_sda(adap) ? 0 : -EBUSY;
			else
				ret = 0;
			if (!ret)
				break;
		}
	}
	if (bri->unprepare_recovery)
		bri->unprepare_recovery(adap);
	return ret;
}

// The record is linked in and not copied, so it must stay in memory. It takes effect when an
// adapter with its number registers later; one already registered is not scanned again.
void i2c_register_board_record(i2c_board_record *record)
{
	down_write(&board_lock);
	// A record for bus 2 moves the first automatic number to 3.
	if (record->busnum >= first_dynamic_bus_num)
		first_dynamic_bus_num = record->busnum + 1;
	list_add_tail(&record->list, &board_list);
	up_write(&board_lock);
}

} // extern "C"

namespace
{

int i2c_core_init(void)
{
	idr_init(&adapter_idr);
	__init_rwsem(&board_lock, "i2c_board_lock", nullptr);
	int highest = of_alias_highest_id("i2c");
	down_write(&board_lock);
	// The same reservation for device-tree aliases: with a highest alias of 3, automatic numbers
	// start at 4.
	if (highest >= first_dynamic_bus_num)
		first_dynamic_bus_num = highest + 1;
	up_write(&board_lock);
	TRY(bus_register(&i2c_bus_type));
	// Set before the dummy driver is added, because i2c_add_device_driver refuses to work without
	// it; it is taken back if that step fails.
	core_registered = true;
	int err = i2c_add_device_driver(nullptr, &dummy_driver);
	if (err) {
		core_registered = false;
		bus_unregister(&i2c_bus_type);
	}
	return err;
}
postcore_initcall(i2c_core_init);

} // namespace
