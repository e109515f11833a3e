/*
 * Finding a consumer's lines: the device tree's "NAME-gpios" and
 * "NAME-gpio" properties (two- and three-cell specifiers, GPIO map nexus
 * nodes, the chip-select polarity rule of "cs-gpios"), software-node
 * references and machine lookup tables; claiming and configuring what is
 * found; counting; hogs, the lines a chip claims for itself at
 * registration; and the device-managed forms.
 */
#include <norva/bug.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/mm_helpers.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/swnode.h>

#include "internal.h"

namespace
{

// Turns a consumer's name and index into a claimed and configured line handle. The getters funnel
// into gpiod_lookup_and_claim, which asks the firmware node, then its secondary node, then, where
// allowed, the lookup tables, and afterwards requests the line and applies its flags. Results
// travel as error pointers: -ENOENT lets the search move on to the next source, while another
// error ends it. Hogs go through gpiochip_request_own_line instead, but meet the same flag code in
// gpiod_apply_lookup_flags. The list of tables is shared by all lookups and guarded by
// gpio_lookup_lock.
constexpr const char *const gpio_suffixes[] = {"gpios", "gpio"};

constinit LIST_HEAD(gpio_lookup_list);
// Held across a whole table search, so a table cannot be unlinked while its entries are being
// read.
constinit DEFINE_MUTEX(gpio_lookup_lock);

/* Device-tree flag-cell bits (the published binding). */
constexpr u32 OF_GPIO_ACTIVE_LOW = 0x1, OF_GPIO_SINGLE_ENDED = 0x2, OF_GPIO_LINE_OPEN_DRAIN = 0x4,
	      OF_GPIO_TRANSITORY = 0x8, OF_GPIO_PULL_UP = 0x10, OF_GPIO_PULL_DOWN = 0x20,
	      OF_GPIO_PULL_DISABLE = 0x40;

// A con_id of "reset" gives "reset-gpios"; a null one gives the bare suffix. Callers pass 32-byte
// buffers, which leaves room for a con_id of 25 characters in front of "-gpios".
void property_name(char *buf, size_t size, const char *con_id, const char *suffix)
{
	if (con_id)
		snprintf(buf, size, "%s-%s", con_id, suffix);
	else
		snprintf(buf, size, "%s", suffix);
}

const char *con_or_default(const char *con_id)
{
	return con_id ? con_id : "(default)";
}

// Carries a parsed specifier through the untyped data pointer of gpiochip_device_find. args points
// into the caller's stack frame, so this must not outlive the search.
struct of_spec_match {
	of_node *node;
	const of_reference_args *args;
};

// The node alone does not settle the match: chips can share one, so of_xlate must accept the
// specifier as well. With three cells that is what picks the instance.
int match_of_spec(gpio_chip *gc, const void *data)
{
	auto *m = static_cast<const of_spec_match *>(data);
	if (to_of_node(gc->gpiodev->dev.fwnode) != m->node)
		return 0;
	// Only a place for of_xlate to write to; of_get_named_line translates again for the flags it
	// keeps.
	u32 flags;
	return gc->of_xlate && gc->of_xlate(gc, m->args, &flags) >= 0;
}

/* The chip-select polarity rule: the SPI child for the index decides. */
void of_gpio_cs_polarity(const of_node *np, const char *propname, unsigned idx, u32 *flags)
{
	if (strcmp(propname, "cs-gpios") || !of_find_property(np, "cs-gpios", nullptr))
		return;
	for (of_node *child = of_get_next_child(np, nullptr); child;
	     child = of_get_next_child(np, child)) {
		u32 reg;
		// Children without a readable reg are passed over. For index 1 the child with reg 1
		// decides; if none matches, the specifier's own polarity stands.
		if (of_read_u32(child, "reg", &reg) || reg != idx)
			continue;
		if (of_property_read_bool(child, "spi-cs-high")) {
			if (*flags & OF_GPIO_ACTIVE_LOW) {
				pr_warn("%s GPIO handle specifies active low - ignored\n",
					child->full_name);
				*flags &= ~OF_GPIO_ACTIVE_LOW;
			}
		} else {
			if (!(*flags & OF_GPIO_ACTIVE_LOW))
				pr_info("%s enforce active low on GPIO handle\n", child->full_name);
			*flags |= OF_GPIO_ACTIVE_LOW;
		}
		return;
	}
}

// Finds a line without claiming it; *of_flags is written on the path that reaches a valid offset.
// Parse errors pass through unchanged, which is how -ENOENT reaches the caller's suffix loop.
gpio_line_handle *of_get_named_line(const of_node *np, const char *propname, unsigned idx,
				    u32 *of_flags)
{
	of_reference_args args;
	int ret = of_parse_reference_with_map(np, propname, "gpio", int(idx), &args);
	if (ret)
		return error_ptr<gpio_line_handle>(ret);
	of_spec_match m = {args.node, &args};
	gpiochip_device *gdev = gpiochip_device_find(&m, match_of_spec);
	if (!gdev)
		return error_ptr<gpio_line_handle>(-EPROBE_DEFER);
	gpio_line_handle *h;
	{
		gpio_chip_guard g(gdev);
		gpio_chip *gc = g.gc;
		// The device can be found and still have no chip behind it, so the pointer is tested under
		// the guard and null is treated like a chip that is not registered yet.
		if (!gc) {
			h = error_ptr<gpio_line_handle>(-EPROBE_DEFER);
		} else if (int(gc->of_gpio_n_cells) != args.args_count) {
			h = error_ptr<gpio_line_handle>(-EINVAL);
		} else {
			u32 flags = 0;
			int offset = gc->of_xlate(gc, &args, &flags);
			if (offset < 0) {
				h = error_ptr<gpio_line_handle>(offset);
			} else {
				h = gpiochip_line_handle(gc, unsigned(offset));
				of_gpio_cs_polarity(np, propname, idx, &flags);
				*of_flags = flags;
			}
		}
	}
	// Comes after the guard's scope has closed, because the guard still works on gdev.
	gpiochip_device_put(gdev);
	return h;
}

// args[0] is the offset and args[1] is stored as lookup flags unchanged, unlike a device-tree
// cell, which has to pass through of_gpio_flags_to_lookup.
gpio_line_handle *swnode_find_line(fwnode *node, const char *con_id, unsigned idx,
				   u32 *lookup_flags)
{
	char prop[32];
	fwnode_reference_result ref;
	int ret = -ENOENT;
	for (const char *suffix : gpio_suffixes) {
		property_name(prop, sizeof(prop), con_id, suffix);
		ret = fwnode_property_reference_with_args(node, prop, nullptr, 2, int(idx), &ref);
		if (!ret)
			break;
		// This error ends the loop and becomes a deferral. Others give the second suffix its turn,
		// and the last one is reported.
		if (ret == -ENOTCONN)
			return error_ptr<gpio_line_handle>(-EPROBE_DEFER);
	}
	if (ret)
		return error_ptr<gpio_line_handle>(ret);
	gpiochip_device *gdev = gpiochip_device_find_by_fwnode(ref.node);
	// The node served only to find the device; putting it before the test covers both the deferral
	// and the normal return.
	fwnode_handle_put(ref.node);
	if (!gdev)
		return error_ptr<gpio_line_handle>(-EPROBE_DEFER);
	gpio_line_handle *h = gpio_device_line_handle(gdev, unsigned(ref.args[0]));
	*lookup_flags = u32(ref.args[1]);
	gpiochip_device_put(gdev);
	return h;
}

gpio_line_handle *gpiod_lookup_in_fwnode(fwnode *node, const char *con_id, unsigned idx,
					 u32 *lookup_flags)
{
	*lookup_flags = 0;
	if (of_node *np = to_of_node(node)) {
		char prop[32];
		gpio_line_handle *h = error_ptr<gpio_line_handle>(-ENOENT);
		u32 of_flags = 0;
		for (const char *suffix : gpio_suffixes) {
			property_name(prop, sizeof(prop), con_id, suffix);
			h = of_get_named_line(np, prop, idx, &of_flags);
			// Only -ENOENT moves on to the "gpio" spelling. A deferral under "gpios" stops here,
			// so it is not replaced by an -ENOENT from the second name.
			if (ptr_error(h) != -ENOENT)
				break;
		}
		if (!is_error_ptr(h))
			*lookup_flags = of_gpio_flags_to_lookup(of_flags);
		return h;
	}
	if (node && fwnode_is_software_node(node))
		return swnode_find_line(node, con_id, idx, lookup_flags);
	return error_ptr<gpio_line_handle>(-ENOENT);
}

// There is no wildcard: a table without dev_id serves only lookups that have no device name, and a
// named device sees only tables with exactly its name.
bool table_applies(const gpio_lookup_table *t, const device *dev)
{
	const char *name = dev ? dev_name(dev) : nullptr;
	if (!t->dev_id || !name)
		return !t->dev_id && !name;
	return !strcmp(t->dev_id, name);
}

// The first fitting entry decides, and the search ends there even when that entry leads to an
// error.
gpio_line_handle *gpiod_find_table_line(device *dev, const char *con_id, unsigned idx,
					u32 *lookup_flags)
{
	mutex_lock(&gpio_lookup_lock);
	gpio_lookup_table *t;
	gpio_line_handle *h = error_ptr<gpio_line_handle>(-ENOENT);
	list_for_each_entry(t, &gpio_lookup_list, list)
	{
		if (!table_applies(t, dev))
			continue;
		const gpio_lookup_entry *e;
		for (e = t->table; e->key; e++) {
			if (e->idx != idx)
				continue;
			// An entry without con_id fits any name, so one with idx 0 answers a request for
			// "reset" index 0. An entry with a con_id does not fit a request without one.
			if (e->con_id && (!con_id || strcmp(e->con_id, con_id)))
				continue;
			break;
		}
		// A null key terminates a table; stopping on it means nothing fitted, so the next table is
		// tried.
		if (!e->key)
			continue;
		// With this value the key names a line; otherwise it is a chip label and hwnum is the
		// offset within that chip.
		if (e->hwnum == GPIO_LOOKUP_BY_NAME) {
			h = gpio_line_by_name(e->key);
			if (!h)
				h = error_ptr<gpio_line_handle>(-EPROBE_DEFER);
		} else {
			gpiochip_device *gdev = gpiochip_device_find_by_label(e->key);
			if (!gdev) {
				h = error_ptr<gpio_line_handle>(-EPROBE_DEFER);
			} else {
				// Keeps the descs index inside the array: on a chip of 8 lines, hwnum 7 passes and
				// 8 is refused.
				if (e->hwnum >= gdev->ngpio) {
					dev_err(
					    dev,
					    "requested GPIO %u (%u) is out of range [0..%u] for "
					    "chip %s\n",
					    idx, unsigned(e->hwnum), unsigned(gdev->ngpio) - 1,
					    gdev->label);
					h = error_ptr<gpio_line_handle>(-EINVAL);
				} else {
					h = &gdev->descs[e->hwnum];
				}
				gpiochip_device_put(gdev);
			}
		}
		*lookup_flags = e->flags;
		break;
	}
	mutex_unlock(&gpio_lookup_lock);
	return h;
}

// lookup_flags says how the line is wired, as found by the search, while flags is what the caller
// asks for. If setup fails after the request, the claim is undone before the error is returned.
gpio_line_handle *gpiod_lookup_and_claim(device *consumer, fwnode *node, const char *con_id,
					 unsigned idx, u32 flags, const char *label,
					 bool tables_allowed)
{
	u32 lookup_flags = 0;
	gpio_line_handle *h;
	{
		int sidx = srcu_read_lock(&gpio_device_registry_srcu);
		h = gpiod_lookup_in_fwnode(node, con_id, idx, &lookup_flags);
		if (ptr_error(h) == -ENOENT && node && node->secondary)
			h = gpiod_lookup_in_fwnode(node->secondary, con_id, idx, &lookup_flags);
		srcu_read_unlock(&gpio_device_registry_srcu, sidx);
	}
	// A shared line is not handed out from the firmware result. The search is sent to the tables
	// instead, even for callers that passed tables_allowed as false.
	if (!is_error_ptr(h) && gpio_line_test(h, GPIO_LINE_SHARED)) {
		h = error_ptr<gpio_line_handle>(-ENOENT);
		tables_allowed = true;
	}
	if (ptr_error(h) == -ENOENT && tables_allowed)
		h = gpiod_find_table_line(consumer, con_id, idx, &lookup_flags);
	if (is_error_ptr(h))
		return h;
	int ret = gpiod_request(h, label);
	if (ret) {
		// The nonexclusive caller gets the busy line without a new claim, and no flags are
		// applied, so the configuration of the first user stays in force.
		if (ret == -EBUSY && (flags & GPIO_REQUEST_NONEXCLUSIVE)) {
			dev_info(
			    consumer,
			    "nonexclusive access to GPIO for %s, consider updating your code to "
			    "using gpio-shared-proxy\n",
			    con_or_default(con_id));
			return h;
		}
		return error_ptr<gpio_line_handle>(ret);
	}
	ret = gpiod_apply_lookup_flags(h, con_id, lookup_flags, flags);
	if (ret) {
		gpiod_put(h);
		dev_err(consumer, "setup of GPIO %s failed: %d\n", con_or_default(con_id), ret);
		return error_ptr<gpio_line_handle>(ret);
	}
	// The direction calls used during setup are the nonotify ones, so this single event covers
	// claim and configuration, and is sent only once both are done.
	gpiod_notify_line_state(h, GPIO_LINE_STATE_REQUESTED);
	return h;
}

const char *consumer_label(device *dev, const char *con_id)
{
	if (con_id)
		return con_id;
	return dev ? dev_name(dev) : "?";
}

fwnode *device_node_of(device *dev)
{
	return dev ? dev->fwnode : nullptr;
}

// Its address, together with the handle, is also the key by which devm_gpiod_attach and
// devm_gpiod_detach find the managed action.
void devm_gpiod_release(void *h)
{
	gpiod_put(static_cast<gpio_line_handle *>(h));
}

/* Adds the managed put; a nonexclusive line that has one already gets none. */
gpio_line_handle *devm_gpiod_attach(device *dev, gpio_line_handle *h, u32 flags)
{
	// Errors, and the null of an absent optional line, pass straight through, so the getters can
	// nest their calls.
	if (is_error_or_null(h))
		return h;
	// A repeated nonexclusive get may have added no claim of its own, so a second action would put
	// the line more often than it was requested.
	if ((flags & GPIO_REQUEST_NONEXCLUSIVE) && devm_action_present(dev, devm_gpiod_release, h))
		return h;
	int ret = __devm_add_action(dev, devm_gpiod_release, h, "devm_gpiod_release");
	if (ret) {
		// Without a recorded action nothing would put the line later, so it is given back now.
		gpiod_put(h);
		return error_ptr<gpio_line_handle>(ret);
	}
	return h;
}

// Cell 0 is the offset and cell 1 the flags: on a chip of 8 lines, cells 5 and 1 return offset 5
// with flags 1, while an offset cell of 8 gives -EINVAL.
int of_gpio_twocell_xlate(gpio_chip *gc, const of_reference_args *args, u32 *flags)
{
	if (WARN_ON(gc->of_gpio_n_cells != 2) || WARN_ON(args->args_count < 2))
		return -EINVAL;
	if (args->args[0] >= gc->ngpio)
		return -EINVAL;
	if (flags)
		*flags = args->args[1];
	return int(args->args[0]);
}

// Cell 0 selects the instance, cell 1 is the offset and cell 2 the flags. Cells 1, 5, 0 are taken
// only by a chip whose of_node_instance_match accepts 1, and give offset 5.
int of_gpio_threecell_xlate(gpio_chip *gc, const of_reference_args *args, u32 *flags)
{
	if (WARN_ON(args->args_count != 3))
		return -EINVAL;
	if (!gc->of_node_instance_match(gc, args->args[0]))
		return -EINVAL;
	if (args->args[1] >= gc->ngpio)
		return -EINVAL;
	if (flags)
		*flags = args->args[2];
	return int(args->args[1]);
}

int gpiod_hog_line(gpio_line_handle *h, const char *name, u32 lookup_flags, u32 request_flags)
{
	gpiochip_device *gdev = h->gdev;
	unsigned offset = gpio_line_offset(h);
	gpio_chip *gc;
	{
		gpio_chip_guard g(h);
		gc = g.gc;
	}
	if (!gc)
		return -ENODEV;
	// Testing and setting in one atomic step makes hogging an already hogged line a successful
	// no-op.
	if (test_and_set_bit(GPIO_LINE_IS_HOGGED, &h->flags))
		return 0;
	gpio_line_handle *own =
	    gpiochip_request_own_line(gc, offset, name, lookup_flags, request_flags);
	if (is_error_ptr(own)) {
		// gpiochip_release_hogs releases whatever carries this bit, so it must not stay set on a
		// line that was not claimed.
		clear_bit(GPIO_LINE_IS_HOGGED, &h->flags);
		int ret = int(ptr_error(own));
		pr_err("requesting hog GPIO %s (chip %s, offset %u) failed, %d\n", name,
		       gdev->label, offset, ret);
		return ret;
	}
	return 0;
}

} // namespace

extern "C" {

// The open-drain bit counts only together with single-ended: 0x2 gives open source, 0x6 gives open
// drain, and 0x4 alone gives neither. Bits not tested here are dropped.
u32 of_gpio_flags_to_lookup(u32 cell)
{
	u32 f = 0;
	if (cell & OF_GPIO_ACTIVE_LOW)
		f |= GPIO_LOOKUP_ACTIVE_LOW;
	if (cell & OF_GPIO_SINGLE_ENDED)
		f |= (cell & OF_GPIO_LINE_OPEN_DRAIN) ? GPIO_LOOKUP_OPEN_DRAIN
						      : GPIO_LOOKUP_OPEN_SOURCE;
	if (cell & OF_GPIO_TRANSITORY)
		f |= GPIO_LOOKUP_TRANSITORY;
	if (cell & OF_GPIO_PULL_UP)
		f |= GPIO_LOOKUP_PULL_UP;
	if (cell & OF_GPIO_PULL_DOWN)
		f |= GPIO_LOOKUP_PULL_DOWN;
	if (cell & OF_GPIO_PULL_DISABLE)
		f |= GPIO_LOOKUP_PULL_DISABLE;
	return f;
}

// Expects a line that is already claimed. Flag bits are only set here, not cleared, and those set
// before an error remain, so the callers release the line when this fails.
int gpiod_apply_lookup_flags(gpio_line_handle *h, const char *con_id, u32 lookup_flags,
			     u32 request_flags)
{
	(void)con_id;
	if (lookup_flags & GPIO_LOOKUP_ACTIVE_LOW)
		set_bit(GPIO_LINE_ACTIVE_LOW, &h->flags);
	if (lookup_flags & GPIO_LOOKUP_OPEN_DRAIN) {
		set_bit(GPIO_LINE_OPEN_DRAIN, &h->flags);
	} else if (request_flags & GPIO_REQUEST_OPEN_DRAIN) {
		set_bit(GPIO_LINE_OPEN_DRAIN, &h->flags);
		gpiod_message(KERN_WARNING, h,
			      "enforced open drain please flag it properly in DT/ACPI DSDT/board "
			      "file\n");
	}
	if (lookup_flags & GPIO_LOOKUP_OPEN_SOURCE)
		set_bit(GPIO_LINE_OPEN_SOURCE, &h->flags);
	u32 pulls =
	    lookup_flags & (GPIO_LOOKUP_PULL_UP | GPIO_LOOKUP_PULL_DOWN | GPIO_LOOKUP_PULL_DISABLE);
	// Removing the lowest set bit leaves something only when two or more were set, so no bias or a
	// single one passes.
	if (pulls & (pulls - 1)) {
		gpiod_message(KERN_ERR, h,
			      "multiple pull-up, pull-down or pull-disable enabled, invalid "
			      "configuration\n");
		return -EINVAL;
	}
	if (pulls & GPIO_LOOKUP_PULL_UP)
		set_bit(GPIO_LINE_PULL_UP, &h->flags);
	else if (pulls & GPIO_LOOKUP_PULL_DOWN)
		set_bit(GPIO_LINE_PULL_DOWN, &h->flags);
	else if (pulls & GPIO_LOOKUP_PULL_DISABLE)
		set_bit(GPIO_LINE_BIAS_DISABLE, &h->flags);
	int ret = gpiod_set_transitory(h, lookup_flags & GPIO_LOOKUP_TRANSITORY);
	if (ret)
		return ret;
	// A request without a direction leaves the hardware direction alone; the flags above have been
	// recorded all the same.
	if (!(request_flags & GPIO_REQUEST_SET_DIRECTION))
		return 0;
	if (request_flags & GPIO_REQUEST_OUTPUT)
		return gpiod_direction_output_nonotify(h, !!(request_flags & GPIO_REQUEST_HIGH));
	return gpiod_direction_input_nonotify(h);
}

gpio_line_handle *gpiod_line_get(device *dev, const char *con_id, unsigned idx, u32 flags)
{
	return gpiod_lookup_and_claim(dev, device_node_of(dev), con_id, idx, flags,
				      consumer_label(dev, con_id), true);
}

gpio_line_handle *gpiod_get(device *dev, const char *con_id, u32 flags)
{
	return gpiod_line_get(dev, con_id, 0, flags);
}

// Only -ENOENT becomes null. Callers still have to check for error pointers, since a deferral must
// not pass for an absent line.
gpio_line_handle *gpiod_line_get_optional(device *dev, const char *con_id, unsigned idx, u32 flags)
{
	gpio_line_handle *h = gpiod_line_get(dev, con_id, idx, flags);
	return ptr_error(h) == -ENOENT ? nullptr : h;
}

gpio_line_handle *gpiod_get_optional(device *dev, const char *con_id, u32 flags)
{
	return gpiod_line_get_optional(dev, con_id, 0, flags);
}

// Restricts the search to the given node. A line marked shared is the exception: with no device,
// only tables without a dev_id can then answer.
gpio_line_handle *fwnode_gpiod_get_index(fwnode *node, const char *con_id, unsigned idx, u32 flags,
					 const char *label)
{
	return gpiod_lookup_and_claim(nullptr, node, con_id, idx, flags, label, false);
}

gpio_line_handle *devm_gpiod_line_get(device *dev, const char *con_id, unsigned idx, u32 flags)
{
	return devm_gpiod_attach(dev, gpiod_line_get(dev, con_id, idx, flags), flags);
}

gpio_line_handle *devm_gpiod_get(device *dev, const char *con_id, u32 flags)
{
	return devm_gpiod_line_get(dev, con_id, 0, flags);
}

gpio_line_handle *devm_gpiod_line_get_optional(device *dev, const char *con_id, unsigned idx,
					       u32 flags)
{
	return devm_gpiod_attach(dev, gpiod_line_get_optional(dev, con_id, idx, flags), flags);
}

gpio_line_handle *devm_gpiod_get_optional(device *dev, const char *con_id, u32 flags)
{
	return devm_gpiod_line_get_optional(dev, con_id, 0, flags);
}

gpio_line_handle *devm_fwnode_line_get(device *dev, fwnode *node, const char *con_id, unsigned idx,
				       u32 flags, const char *label)
{
	gpio_line_handle *h = gpiod_lookup_and_claim(dev, node, con_id, idx, flags, label, false);
	return devm_gpiod_attach(dev, h, flags);
}

// Drops the managed action without running it, so the line stays claimed and the caller now owes
// the gpiod_put. A missing action is tolerated.
void devm_gpiod_detach(device *dev, gpio_line_handle *h)
{
	if (is_error_or_null(h))
		return;
	int ret = devm_remove_action_nowarn(dev, devm_gpiod_release, h);
	WARN_ON(ret && ret != -ENOENT);
}

// Returns a positive count or a negative error, not zero. The first suffix with entries wins; the
// two spellings are not added together.
int gpiod_line_count(device *dev, const char *con_id)
{
	fwnode *node = device_node_of(dev);
	int count = -ENOENT;
	if (of_node *np = to_of_node(node)) {
		// For these controllers the chip selects are looked for under plain "gpios" first; if that
		// has no entries, the usual names follow.
		if (con_id && !strcmp(con_id, "cs") &&
		    (of_device_is_compatible(np, "fsl,spi") ||
		     of_device_is_compatible(np, "aeroflexgaisler,spictrl") ||
		     of_device_is_compatible(np, "ibm,ppc4xx-spi"))) {
			count = of_count_references(np, "gpios", "#gpio-cells");
			if (count > 0)
				return count;
		}
		char prop[32];
		for (const char *suffix : gpio_suffixes) {
			property_name(prop, sizeof(prop), con_id, suffix);
			count = of_count_references(np, prop, "#gpio-cells");
			if (count > 0)
				return count;
		}
		// A property that is present but empty counts as absent, which also lets the tables be
		// consulted.
		if (count >= 0)
			count = -ENOENT;
	} else if (node && fwnode_is_software_node(node)) {
		char prop[32];
		for (const char *suffix : gpio_suffixes) {
			property_name(prop, sizeof(prop), con_id, suffix);
			fwnode_reference_result ref;
			int n = 0;
			// Indexes are probed from 0 until one fails, so a gap ends the count. Each successful
			// probe yields a node reference that has to be put.
			while (
			    !fwnode_property_reference_with_args(node, prop, nullptr, 2, n, &ref)) {
				fwnode_handle_put(ref.node);
				n++;
			}
			if (n > 0)
				return n;
		}
	}
	if (count >= 0)
		return count;
	/* The tables, when the firmware has nothing. */
	int n = 0;
	mutex_lock(&gpio_lookup_lock);
	gpio_lookup_table *t;
	list_for_each_entry(t, &gpio_lookup_list, list)
	{
		if (!table_applies(t, dev))
			continue;
		for (const gpio_lookup_entry *e = t->table; e->key; e++) {
			// Stricter than gpiod_find_table_line: an entry without con_id is counted only for a
			// request without one. Matches add up over all tables that apply.
			if (con_id ? e->con_id && !strcmp(e->con_id, con_id) : !e->con_id)
				n++;
		}
	}
	mutex_unlock(&gpio_lookup_lock);
	return n ? n : -ENOENT;
}

// Links the caller's own table, not a copy, so it and its entries must stay valid until
// gpiod_remove_lookup_table. Tables are searched in the order they were added.
void gpiod_add_lookup_table(gpio_lookup_table *table)
{
	mutex_lock(&gpio_lookup_lock);
	list_add_tail(&table->list, &gpio_lookup_list);
	mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(gpio_lookup_table *table)
{
	if (!table)
		return;
	mutex_lock(&gpio_lookup_lock);
	list_del(&table->list);
	mutex_unlock(&gpio_lookup_lock);
}

// A driver's own of_xlate is kept. Otherwise three cells select the three-cell translation, and
// any other count, zero included, is replaced by two.
int of_gpiochip_setup(gpio_chip *gc)
{
	if (gc->of_xlate) {
		if (gc->of_gpio_n_cells > 16)
			return -EINVAL;
		return 0;
	}
	if (gc->of_gpio_n_cells != 3) {
		gc->of_gpio_n_cells = 2;
		gc->of_xlate = of_gpio_twocell_xlate;
		return 0;
	}
	// of_gpio_threecell_xlate calls this hook without testing it, so it is demanded here.
	if (!gc->of_node_instance_match)
		return -EINVAL;
	gc->of_xlate = of_gpio_threecell_xlate;
	return 0;
}

// Each group of cells in "gpios" becomes one hog, and all share the node's direction and name:
// four values at two cells make two lines. The first error stops the loop, and lines hogged before
// it stay hogged.
int gpiochip_add_hog(gpio_chip *gc, fwnode *node)
{
	int count = fwnode_read_int_array(node, "gpios", 4, nullptr, 0);
	if (count < 0)
		return count;
	u32 cells = 2;
	of_node *np = to_of_node(node);
	fwnode *chip_node = gc->gpiodev->dev.fwnode;
	int ret = fwnode_property_read_u32_array(chip_node, "#gpio-cells", &cells, 1);
	if (ret == -EINVAL)
		cells = 2;
	else if (ret && np)
		return ret;
	// The test for zero comes first because the count is divided by cells. A partial last group is
	// refused, as with 5 values at 2 cells.
	if (cells < 1 || cells > 16 || count % int(cells))
		return -EINVAL;
	auto *values =
	    static_cast<u32 *>(kcalloc(unsigned(count ? count : 1), sizeof(u32), GFP_KERNEL));
	if (!values)
		return -ENOMEM;
	ret = count ? fwnode_property_read_u32_array(node, "gpios", values, size_t(count)) : 0;
	if (ret) {
		kfree(values);
		return ret;
	}
	u32 request_flags;
	if (fwnode_property_present(node, "input")) {
		request_flags = GPIOD_IN;
	} else if (fwnode_property_present(node, "output-low")) {
		request_flags = GPIOD_OUT_LOW;
	} else if (fwnode_property_present(node, "output-high")) {
		request_flags = GPIOD_OUT_HIGH;
	} else {
		pr_warn("(%s): %pfwP: no hogging state specified, bailing out\n",
			gc->label ? gc->label : "unknown", node);
		kfree(values);
		return 0;
	}
	const char *name = nullptr;
	if (fwnode_property_read_string(node, "line-name", &name) && np)
		name = np->name;
	for (int i = 0; i < count / int(cells) && !ret; i++) {
		u32 *group = values + i * int(cells);
		u32 lookup_flags = 0;
		unsigned offset = group[0];
		if (np) {
			of_reference_args args = {};
			// Rebuilds the specifier as if a consumer had referred to the chip, so the chip's own
			// of_xlate checks the offset and extracts the flags.
			args.node = to_of_node(chip_node);
			args.args_count = int(cells);
			for (u32 c = 0; c < cells; c++)
				args.args[c] = group[c];
			u32 of_flags = 0;
			int off = gc->of_xlate ? gc->of_xlate(gc, &args, &of_flags) : -EINVAL;
			if (off < 0) {
				ret = off;
				break;
			}
			offset = unsigned(off);
			lookup_flags = of_gpio_flags_to_lookup(of_flags);
		} else if (cells > 1 && group[1]) {
			// Outside the device tree the second cell is a plain yes or no: any non-zero value
			// means active low, and no other flag can be given.
			lookup_flags = GPIO_LOOKUP_ACTIVE_LOW;
		}
		gpio_line_handle *h = gpiochip_line_handle(gc, offset);
		if (is_error_ptr(h)) {
			ret = int(ptr_error(h));
			break;
		}
		ret = gpiod_hog_line(h, name, lookup_flags, request_flags);
	}
	kfree(values);
	return ret;
}

void gpiochip_release_hogs(gpio_chip *gc)
{
	gpiochip_device *gdev = gc->gpiodev;
	for (unsigned i = 0; i < gdev->ngpio; i++) {
		gpio_line_handle *h = &gdev->descs[i];
		if (gpio_line_test(h, GPIO_LINE_IS_HOGGED)) {
			gpiod_release_line(h);
			clear_bit(GPIO_LINE_IS_HOGGED, &h->flags);
		}
	}
}

// Takes the populated mark off the hog children, so a later pass over them does not take them for
// already handled.
void of_gpiochip_clear_hogs(gpio_chip *gc)
{
	of_node *np = to_of_node(gc->gpiodev->dev.fwnode);
	if (!np)
		return;
	for (of_node *child = of_get_next_child(np, nullptr); child;
	     child = of_get_next_child(np, child))
		if (of_property_read_bool(child, "gpio-hog"))
			clear_bit(OF_NODE_POPULATED, &child->flags);
}

// Claims with gpiod_claim_line rather than gpiod_request, so the line goes back through
// gpiochip_free_own_line and not through gpiod_put.
gpio_line_handle *gpiochip_request_own_line(gpio_chip *gc, unsigned offset, const char *label,
					    u32 lookup_flags, u32 request_flags)
{
	gpio_line_handle *h = gpiochip_line_handle(gc, offset);
	if (is_error_ptr(h)) {
		gpiochip_message(KERN_ERR, gc, "failed to get GPIO %s descriptor\n",
				 con_or_default(label));
		return h;
	}
	int ret = gpiod_claim_line(h, label);
	if (ret)
		return error_ptr<gpio_line_handle>(ret);
	ret = gpiod_apply_lookup_flags(h, label, lookup_flags, request_flags);
	if (ret) {
		gpiod_release_line(h);
		gpiochip_message(KERN_ERR, gc, "setup of own GPIO %s failed\n",
				 con_or_default(label));
		return error_ptr<gpio_line_handle>(ret);
	}
	gpiod_notify_line_state(h, GPIO_LINE_STATE_REQUESTED);
	return h;
}

void gpiochip_free_own_line(gpio_line_handle *h)
{
	if (!is_error_or_null(h))
		gpiod_release_line(h);
}

} // extern "C"
