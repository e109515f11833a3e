/*
 * "i2c-gpio": an I2C bus bit-banged over two GPIO lines of the device
 * tree. Buses whose SCL names the same line share one SCL handle and one
 * lock, so that only one of them clocks at a time.
 */
#include <norva/err.h>
#include <norva/gpio_consumer.h>
#include <norva/i2c_bitbang.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/mutex.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/refcount.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/time64.h>

namespace
{

/* Setting bits, from the word's most significant bit down. */
constexpr u32 SDA_OPEN_DRAIN = 1u << 31, SDA_OUTPUT_ONLY = 1u << 30, SDA_NO_PULLUP = 1u << 29,
	      SCL_OPEN_DRAIN = 1u << 28, SCL_OUTPUT_ONLY = 1u << 27, SCL_NO_PULLUP = 1u << 26;

// Filled from the device tree or copied whole from platform data. A zero delay or timeout means
// "not given", and the probe then puts its default in place; timeout is in jiffies by the time it
// is stored here.
struct i2c_gpio_settings {
	int udelay;
	int timeout;
	u32 flags;
};

// One SCL line and its users. The node and argument fields are the key by which buses find each
// other, and they are set before the record is listed and not changed after. The probe that
// creates the record holds the first count.
struct i2c_shared_scl {
	fwnode *node;
	int nargs;
	u64 args[OF_REFERENCE_ARGS_MAX];
	// Null from the moment the record is listed until its creator has obtained the line; written
	// and tested under shared_scl_lock.
	gpio_line_handle *scl;
	// Held while a bus on this line is locked; unlike shared_scl_lock, which guards the list and
	// the lookup.
	rt_mutex lock;
	list_head link;
	refcount_t count;
};

struct i2c_gpio_bus {
	gpio_line_handle *sda;
	i2c_shared_scl *scl;
	i2c_adapter adap;
	i2c_bitbang_lines bit_data;
	i2c_gpio_settings pdata;
};

DEFINE_MUTEX(shared_scl_lock);
LIST_HEAD(shared_scl_list);

// The data pointer of these four callbacks is the i2c_gpio_bus stored in bit->data. The cansleep
// calls may block, which is why the probe works out atomic_capable from both lines.
void gpio_setsda(void *data, int state)
{
	(void)gpiod_set_value_cansleep(static_cast<i2c_gpio_bus *>(data)->sda, state);
}
void gpio_setscl(void *data, int state)
{
	(void)gpiod_set_value_cansleep(static_cast<i2c_gpio_bus *>(data)->scl->scl, state);
}
int gpio_getsda(void *data)
{
	return gpiod_get_value_cansleep(static_cast<i2c_gpio_bus *>(data)->sda);
}
int gpio_getscl(void *data)
{
	return gpiod_get_value_cansleep(static_cast<i2c_gpio_bus *>(data)->scl->scl);
}

i2c_gpio_bus *bus_of(i2c_adapter *adap)
{
	return record_of(adap, i2c_gpio_bus, adap);
}

// The adapter's own lock comes first and the shared clock's second. All buses on one SCL must keep
// this order, with the shared lock innermost, so that two of them cannot wait for each other.
void shared_lock_bus(i2c_adapter *adap, unsigned)
{
	rt_mutex_lock(&adap->bus_lock);
	rt_mutex_lock(&bus_of(adap)->scl->lock);
}
int shared_trylock_bus(i2c_adapter *adap, unsigned)
{
	if (!rt_mutex_trylock(&adap->bus_lock))
		return 0;
	if (rt_mutex_trylock(&bus_of(adap)->scl->lock))
		return 1;
	// The clock is busy on another bus: the adapter lock must be given back, since a failed
	// trylock leaves nothing held.
	rt_mutex_unlock(&adap->bus_lock);
	return 0;
}
void shared_unlock_bus(i2c_adapter *adap, unsigned)
{
	rt_mutex_unlock(&bus_of(adap)->scl->lock);
	rt_mutex_unlock(&adap->bus_lock);
}
const i2c_bus_lock_callbacks shared_scl_lock_ops = {shared_lock_bus, shared_trylock_bus,
						    shared_unlock_bus};

// Relies on a zeroed struct: an absent property leaves its field as it was, and flags are only
// ever added.
void read_settings(device *dev, i2c_gpio_settings *p)
{
	of_node *np = dev->of_node;
	u32 reg;
	if (!of_read_u32(np, "i2c-gpio,delay-us", &reg))
		p->udelay = int(reg);
	if (!of_read_u32(np, "i2c-gpio,timeout-ms", &reg))
		p->timeout = int(__msecs_to_jiffies(reg));
	static const struct {
		const char *name;
		u32 bit;
	} bools[] = {
	    {"i2c-gpio,sda-open-drain", SDA_OPEN_DRAIN},
	    {"i2c-gpio,scl-open-drain", SCL_OPEN_DRAIN},
	    {"i2c-gpio,sda-output-only", SDA_OUTPUT_ONLY},
	    {"i2c-gpio,scl-output-only", SCL_OUTPUT_ONLY},
	    {"i2c-gpio,sda-has-no-pullup", SDA_NO_PULLUP},
	    {"i2c-gpio,scl-has-no-pullup", SCL_NO_PULLUP},
	};
	for (const auto &b : bools)
		if (of_property_read_bool(np, b.name))
			p->flags |= b.bit;
}

/* A line by its name, else by its place in the unnamed list; missing lines defer. */
gpio_line_handle *get_line(device *dev, const char *con_id, unsigned index, u32 flags)
{
	// The name is tried first; just -ENOENT leads to the unnamed list, where SDA is entry 0 and
	// SCL entry 1. Other errors from the named lookup are kept.
	gpio_line_handle *h = gpiod_get(dev, con_id, flags);
	if (h == error_ptr<gpio_line_handle>(-ENOENT))
		h = gpiod_line_get(dev, nullptr, index, flags);
	if (!is_error_ptr(h))
		return h;
	long err = ptr_error(h);
	if (err == -EINVAL || err == -ENOENT)
		return error_ptr<gpio_line_handle>(-EPROBE_DEFER);
	// A deferral is an ordinary outcome that will be retried, so it is passed on without a
	// message.
	if (err != -EPROBE_DEFER)
		dev_err(dev, "error trying to get descriptor: %d\n", int(err));
	return h;
}

// Both variants start high, which leaves the idle bus released. With neither setting given, the
// GPIO layer is asked for open-drain behaviour; with either one, the line is driven as a plain
// output.
u32 line_flags(bool open_drain_or_no_pullup)
{
	return open_drain_or_no_pullup ? GPIOD_OUT_HIGH : GPIOD_OUT_HIGH_OPEN_DRAIN;
}

void release_shared_scl(i2c_shared_scl *s)
{
	// Dropping the last count and taking the list lock happen as one step, so create_scl, which
	// searches under the same lock, cannot pick up a record whose count has reached zero.
	if (!refcount_dec_and_mutex_lock(&s->count, &shared_scl_lock))
		return;
	list_del(&s->link);
	mutex_unlock(&shared_scl_lock);
	gpiod_put(s->scl);
	if (s->node)
		fwnode_handle_put(s->node);
	kfree(s);
}

// A record without a node matches nothing, not even another one without a node, so such buses each
// keep a clock record of their own. Otherwise node, argument count and every argument must agree:
// the same controller with arguments {5, 0} and {6, 0} means two different lines.
bool same_reference(const i2c_shared_scl *a, const i2c_shared_scl *b)
{
	if (!a->node || a->node != b->node || a->nargs != b->nargs)
		return false;
	for (int i = 0; i < a->nargs; i++)
		if (a->args[i] != b->args[i])
			return false;
	return true;
}

/* The SCL line of this bus, shared with any bus already holding the same reference. */
i2c_shared_scl *create_scl(device *dev, const i2c_gpio_settings *p)
{
	auto *s = static_cast<i2c_shared_scl *>(kzalloc(sizeof(i2c_shared_scl), GFP_KERNEL));
	if (!s)
		return error_ptr<i2c_shared_scl>(-ENOMEM);
	rt_mutex_setup(&s->lock, "i2c_gpio_create_scl", nullptr);
	refcount_set(&s->count, 1);
	INIT_LIST_HEAD(&s->link);
	of_reference_args args;
	of_node *np = dev->of_node;
	// The parse calls return 0 on success. The fallback reads entry 1 of "gpios", the same place
	// get_line uses for an unnamed SCL.
	if (np && (!__of_parse_phandle_with_args(np, "scl-gpios", "#gpio-cells", 0, 0, &args) ||
		   !__of_parse_phandle_with_args(np, "gpios", "#gpio-cells", 0, 1, &args))) {
		if (args.args_count > 0) {
			s->node = of_fwnode_handle(args.node);
			s->nargs = args.args_count;
			for (int i = 0; i < args.args_count; i++)
				s->args[i] = args.args[i];
		}
	}

	// Search and insertion form one critical section; otherwise two buses probing together could
	// both miss and list the same clock twice.
	mutex_lock(&shared_scl_lock);
	i2c_shared_scl *found;
	list_for_each_entry(found, &shared_scl_list, link)
	{
		if (!same_reference(found, s))
			continue;
		// A listed record without a line belongs to a probe still in progress, which may yet fail
		// and free it. No count is taken then, and this bus defers.
		bool ready = found->scl != nullptr;
		if (ready)
			refcount_inc(&found->count);
		mutex_unlock(&shared_scl_lock);
		// The new record was only needed as a search key; the found one holds its own node
		// reference.
		if (s->node)
			fwnode_handle_put(s->node);
		kfree(s);
		return ready ? found : error_ptr<i2c_shared_scl>(-EPROBE_DEFER);
	}
	list_add_tail(&s->link, &shared_scl_list);
	mutex_unlock(&shared_scl_lock);

	// The line is requested without the list lock; the record is already listed, so others asking
	// for this clock meanwhile defer instead of requesting it too.
	gpio_line_handle *h =
	    get_line(dev, "scl", 1, line_flags(p->flags & (SCL_OPEN_DRAIN | SCL_NO_PULLUP)));
	if (is_error_ptr(h)) {
		// No other bus can hold a count here, because scl was still null, so the record can be
		// unlisted and freed directly.
		mutex_lock(&shared_scl_lock);
		list_del(&s->link);
		mutex_unlock(&shared_scl_lock);
		if (s->node)
			fwnode_handle_put(s->node);
		kfree(s);
		return error_ptr<i2c_shared_scl>(int(ptr_error(h)));
	}
	mutex_lock(&shared_scl_lock);
	s->scl = h;
	mutex_unlock(&shared_scl_lock);
	return s;
}

int i2c_gpio_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	auto *priv =
	    static_cast<i2c_gpio_bus *>(devm_kzalloc(dev, sizeof(i2c_gpio_bus), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	i2c_gpio_settings *pdata = &priv->pdata;
	if (dev->fwnode)
		read_settings(dev, pdata);
	else if (dev->platform_data)
		memcpy(pdata, dev->platform_data, sizeof(*pdata));

	gpio_line_handle *sda =
	    get_line(dev, "sda", 0, line_flags(pdata->flags & (SDA_OPEN_DRAIN | SDA_NO_PULLUP)));
	if (is_error_ptr(sda))
		return int(ptr_error(sda));
	priv->sda = sda;

	i2c_shared_scl *scl = create_scl(dev, pdata);
	if (is_error_ptr(scl)) {
		// The SDA handle is not device-managed, unlike priv, so each later failure has to put it
		// back.
		gpiod_put(sda);
		return int(ptr_error(scl));
	}
	priv->scl = scl;

	i2c_bitbang_lines *bit = &priv->bit_data;
	bit->atomic_capable = !gpiod_cansleep(sda) && !gpiod_cansleep(scl->scl);
	if (!bit->atomic_capable)
		dev_warn(dev, "Slow GPIO pins might wreak havoc into I2C/SMBus bus timing");
	// A clock with a device tree reference may already be in use by another bus, and toggling it
	// for a test would disturb that bus.
	bit->skip_bus_test = scl->node != nullptr;
	bit->data = priv;
	bit->set_sda_line = gpio_setsda;
	bit->set_scl_line = gpio_setscl;
	// A getter left null tells the algorithm that the line cannot be read back; for SCL this means
	// stretching by a target goes unnoticed.
	if (!(pdata->flags & SCL_OUTPUT_ONLY))
		bit->get_scl_line = gpio_getscl;
	if (!(pdata->flags & SDA_OUTPUT_ONLY))
		bit->get_sda_line = gpio_getsda;
	// Half a clock period: 5 us gives 10 us per bit, at most about 100 kHz. A clock that cannot be
	// read back gets 50 us, about 10 kHz, leaving slow targets more time.
	bit->half_period_us = pdata->udelay                      ? pdata->udelay
			      : (pdata->flags & SCL_OUTPUT_ONLY) ? 50
								 : 5;
	bit->timeout = pdata->timeout ? pdata->timeout : HZ / 10;

	i2c_adapter *adap = &priv->adap;
	if (dev->fwnode)
		(void)strscpy(adap->name, dev_name(dev));
	else
		(void)snprintf(adap->name, sizeof(adap->name), "i2c-gpio%d", pdev->id);
	adap->algo_data = bit;
	adap->adapter_class = I2C_CLASS_HWMON;
	adap->dev.parent = dev;
	device_set_node(&adap->dev, dev->fwnode);
	// Must be set before the adapter is added, because it can carry transfers from then on.
	adap->lock_ops = &shared_scl_lock_ops;
	adap->nr = pdev->id;
	int ret = i2c_bitbang_add_bus(adap);
	if (ret) {
		release_shared_scl(scl);
		gpiod_put(sda);
		return ret;
	}
	platform_set_drvdata(pdev, priv);
	dev_info(dev, "using lines %u (SDA) and %u (SCL%s)\n", unsigned(gpiod_global_number(sda)),
		 unsigned(gpiod_global_number(scl->scl)),
		 (pdata->flags & SCL_OUTPUT_ONLY) ? ", no clock stretching" : "");
	return 0;
}

void i2c_gpio_remove(platform_device *pdev)
{
	i2c_gpio_bus *priv = static_cast<i2c_gpio_bus *>(platform_get_drvdata(pdev));
	// The adapter goes first, as its callbacks reach both lines through priv; only then are the
	// lines released.
	i2c_del_adapter(&priv->adap);
	release_shared_scl(priv->scl);
	gpiod_put(priv->sda);
}

// The empty last entry ends the table.
const of_match_entry i2c_gpio_ids[] = {{"", "", "i2c-gpio", nullptr}, {}};

constinit platform_driver i2c_gpio_driver = {
    .probe = i2c_gpio_probe,
    .remove = i2c_gpio_remove,
    .drv = {.name = "i2c-gpio", .of_match_table = i2c_gpio_ids},
};

int i2c_gpio_init(void)
{
	int ret = __platform_driver_register(&i2c_gpio_driver, nullptr, "i2c_gpio");
	if (ret)
		pr_err("i2c-gpio: probe failed: %d\n", ret);
	return ret;
}
// Runs ahead of ordinary device initcalls, so the bus driver is registered before drivers that
// depend on it.
subsys_initcall(i2c_gpio_init);

} // namespace
