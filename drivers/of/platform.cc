/*
 * Platform devices from the device tree: the walk from a root through the
 * bus nodes of a table, a device per available node with "compatible"
 * (each node at most once, by its populated flag), the names made from
 * translated register addresses or the chain of base names, the register
 * resources, and the device-tree part of every device's uevent and
 * modalias text. Also the boot-display devices.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/of_address.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "of_private.h"

extern "C" {
void sync_state_pause(void);
void sync_state_resume(void);
}

namespace
{
// A node matching this table gets no device, and its children are not visited either, because
// of_populate_node returns before it reaches them. The empty entry ends the table.
constinit const of_match_entry of_skipped_nodes[] = {
    {"", "", "operating-points-v2", nullptr},
    {},
};

// The fetch-or yields the flags as they were before, so when several callers race to set a bit
// just one of them sees it clear. of_make_platform_device relies on this to give a node a single
// device.
bool node_flag_test_and_set(of_node *node, int bit)
{
	return __atomic_fetch_or(&node->flags, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}

void node_flag_set(of_node *node, int bit)
{
	of_node_flag_set(node, bit);
}

void node_flag_clear(of_node *node, int bit)
{
	// Release order makes the undoing of a failed attempt visible before the bit reads as clear,
	// so whoever claims the node next through node_flag_test_and_set starts after it.
	__atomic_fetch_and(&node->flags, ~(1ul << bit), __ATOMIC_RELEASE);
}

// Picks the table entry for a node. A compatible entry wins at once if its address equals the
// node's first register address, or if the node has no address to compare. Otherwise the first
// compatible entry with neither address nor name is remembered and returned only when the rest of
// the table holds no better match.
const of_auxdata_entry *auxdata_lookup(const of_auxdata_entry *table, const of_node *node)
{
	if (!table)
		return nullptr;
	resource r;
	bool have_addr = of_node_address_to_resource(node, 0, &r) == 0;
	const of_auxdata_entry *fallback = nullptr;
	for (const of_auxdata_entry *e = table; e->compatible; e++) {
		if (!of_device_is_compatible(node, e->compatible))
			continue;
		// The order of the two tests matters: r is filled in only when have_addr is true.
		if (!have_addr || e->phys_addr == u32(r.start))
			return e;
		if (!fallback && !e->phys_addr && !e->name)
			fallback = e;
	}
	return fallback;
}

// Builds a device that is not yet on the bus; the caller has to register it or drop it. Null means
// that an allocation failed.
platform_device *of_platform_device_prepare(of_node *node, const char *name, device *parent)
{
	platform_device *pdev = platform_device_new("", PLATFORM_DEVID_NONE);
	if (!pdev)
		return nullptr;
	resource r;
	unsigned count = 0;
	// The first pass only counts, trying indexes from 0 until one fails, so registers behind a
	// failing index are left out. The second pass fills an array of exactly that size.
	while (of_node_address_to_resource(node, int(count), &r) == 0)
		count++;
	if (count) {
		auto *res = static_cast<resource *>(kzalloc(sizeof(resource) * count, GFP_KERNEL));
		if (!res) {
			platform_device_drop(pdev);
			return nullptr;
		}
		pdev->resources = res;
		pdev->num_resources = count;
		for (unsigned i = 0; i < count; i++)
			WARN_ON(of_node_address_to_resource(node, int(i), &res[i]));
	}
	platform_device_set_of_node(pdev, node);
	pdev->dev.parent = parent ? parent : &platform_bus;
	if (name)
		(void)dev_set_name(&pdev->dev, "%s", name);
	else
		of_device_name_from_node(&pdev->dev);
	return pdev;
}

// pdev->name borrows the device's own name string, so this runs after the name has been set. On an
// error the device still belongs to the caller, who drops it.
int of_platform_device_register(platform_device *pdev)
{
	pdev->name = dev_name(&pdev->dev);
	pdev->id = PLATFORM_DEVID_NONE;
	return device_add(&pdev->dev);
}

int device_has_node(device *dev, const void *node)
{
	return dev->of_node == node;
}

/* Appends the formatted text to buf at *len, counting what does not fit. */
__printf(4, 5) void modalias_append(char *buf, ssize_t size, ssize_t *len, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// Once the text has outgrown the buffer, room stays 0 and vsnprintf gets a null pointer and
	// only measures. *len therefore ends up as the length the whole text would need.
	ssize_t room = *len < size ? size - *len : 0;
	int n = vsnprintf(room ? buf + *len : nullptr, size_t(room), fmt, args);
	va_end(args);
	*len += n;
}

} // namespace

extern "C" {

// Walks from the device's node towards the root, putting each node's name in front of what is
// there, and stops at the first node whose register address translates. For example "codec" in
// "sound" in "bus", where only the bus has an address, 0xd000000, goes through "codec" and
// "sound:codec" to "d000000.bus:sound:codec". Without such an address the name is the chain of
// base names below the root.
void of_device_name_from_node(device *dev)
{
	const char *existing = nullptr;
	for (const of_node *node = dev->of_node; node; node = node->parent) {
		existing = dev->object.name;
		const be32 *reg = static_cast<const be32 *>(of_get_property(node, "reg", nullptr));
		u64 addr = reg ? of_translate_reg_address(node, reg) : OF_UNTRANSLATABLE;
		if (addr != OF_UNTRANSLATABLE) {
			u32 mask;
			if (of_read_u32(node, "mask", &mask) == 0) {
				// Nodes sharing one register are told apart by the lowest set bit of their mask:
				// 0x30 gives 4. A zero mask gives 32, because __builtin_ctz is undefined for 0.
				int bit = mask ? __builtin_ctz(mask) : 32;
				if (existing)
					(void)dev_set_name(dev, "%llx.%x.%pOFn:%s",
							   (unsigned long long)addr, bit, node,
							   existing);
				else
					(void)dev_set_name(dev, "%llx.%x.%pOFn",
							   (unsigned long long)addr, bit, node);
			} else if (existing) {
				(void)dev_set_name(dev, "%llx.%pOFn:%s", (unsigned long long)addr,
						   node, existing);
			} else {
				(void)dev_set_name(dev, "%llx.%pOFn", (unsigned long long)addr,
						   node);
			}
			return;
		}
		if (!node->parent)
			return; /* the root gives no name of its own */
		if (existing)
			(void)dev_set_name(dev, "%s:%s", of_node_basename(node->full_name),
					   existing);
		else
			(void)dev_set_name(dev, "%s", of_node_basename(node->full_name));
	}
}

// Claims the node before building anything, so a second call for the same node returns null
// instead of a duplicate device. Each failure after the claim releases it again, which lets a
// later call retry. Null also stands for an unavailable node, so callers cannot tell these cases
// apart.
platform_device *of_make_platform_device(of_node *node, const char *name, void *platform_data,
					 device *parent)
{
	if (!of_device_is_available(node))
		return nullptr;
	if (node_flag_test_and_set(node, OF_NODE_POPULATED))
		return nullptr;
	platform_device *pdev = of_platform_device_prepare(node, name, parent);
	if (!pdev) {
		node_flag_clear(node, OF_NODE_POPULATED);
		return nullptr;
	}
	pdev->dev.coherent_dma_mask = 0xffffffffull;
	// A mask that is already set up is kept; otherwise both masks share one variable and so the
	// same 32-bit limit.
	if (!pdev->dev.dma_mask)
		pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
	pdev->dev.bus = &platform_bus_type;
	pdev->dev.platform_data = platform_data;
	if (of_platform_device_register(pdev)) {
		platform_device_drop(pdev);
		node_flag_clear(node, OF_NODE_POPULATED);
		return nullptr;
	}
	return pdev;
}

platform_device *of_create_platform_device(of_node *node, const char *name, device *parent)
{
	return of_make_platform_device(node, name, nullptr, parent);
}

// Makes the device for one node and, if the node matches bus_table, recurses into its children
// with the new device as their parent. With strict set, a node without "compatible" is passed over
// along with everything below it. A node that gets no device is not an error: the result is 0 and
// the walk goes on with its siblings.
int of_populate_node(of_node *node, const of_match_entry *bus_table,
		     const of_auxdata_entry *auxdata, device *parent, bool strict)
{
	if (strict && !of_get_property(node, "compatible", nullptr))
		return 0;
	if (of_match_node(of_skipped_nodes, node))
		return 0;
	if (of_node_flag_test(node, OF_NODE_POPULATED_BUS))
		return 0;
	const of_auxdata_entry *aux = auxdata_lookup(auxdata, node);
	if (of_device_is_compatible(node, "arm,primecell"))
		return 0;
	platform_device *pdev = of_make_platform_device(node, aux ? aux->name : nullptr,
							aux ? aux->platform_data : nullptr, parent);
	// Without a device there is no parent for the children, so they are not visited even if the
	// node is a bus.
	if (!pdev || !of_match_node(bus_table, node))
		return 0;
	int ret = 0;
	for (of_node *child = of_get_next_child(node, nullptr); child;
	     child = of_get_next_child(node, child)) {
		ret = of_populate_node(child, bus_table, auxdata, &pdev->dev, strict);
		if (ret)
			break;
	}
	// Marks the children as handled, so a later walk stops at the check above instead of
	// descending again.
	node_flag_set(node, OF_NODE_POPULATED_BUS);
	return ret;
}

int of_populate_platform_devices(of_node *root, const of_match_entry *bus_table,
				 const of_auxdata_entry *auxdata, device *parent)
{
	if (!root)
		root = of_find_node_opts_by_path("/", nullptr);
	if (!root)
		return -EINVAL;
	// The pause spans the whole walk. A failing child breaks out of the loop rather than
	// returning, so the resume below is still reached.
	sync_state_pause();
	int ret = 0;
	for (of_node *child = of_get_next_child(root, nullptr); child;
	     child = of_get_next_child(root, child)) {
		ret = of_populate_node(child, bus_table, auxdata, parent, true);
		if (ret)
			break;
	}
	node_flag_set(root, OF_NODE_POPULATED_BUS);
	sync_state_resume();
	return ret;
}

platform_device *of_platform_device_for_node(const of_node *node)
{
	device *dev = bus_find_device(&platform_bus_type, nullptr, node, device_has_node);
	return dev ? to_platform_device(dev) : nullptr;
}

// Variables that do not fit are ignored and the result is 0 in every case. OF_COMPATIBLE_N is
// written even when there are no strings, as 0.
int of_device_uevent_vars(const device *dev, uevent_environment *env)
{
	const of_node *node = dev->of_node;
	if (!node)
		return 0;
	(void)add_uevent_var(env, "OF_NAME=%pOFn", node);
	(void)add_uevent_var(env, "OF_FULLNAME=%pOF", node);
	const char *type = nullptr;
	if (of_property_read_string(node, "device_type", &type) == 0 && type)
		(void)add_uevent_var(env, "OF_TYPE=%s", type);
	int n = 0;
	of_property *prop = of_find_property(node, "compatible", nullptr);
	for (const char *s = prop ? of_prop_next_string(prop, nullptr) : nullptr; s;
	     s = of_prop_next_string(prop, s))
		(void)add_uevent_var(env, "OF_COMPATIBLE_%d=%s", n++, s);
	(void)add_uevent_var(env, "OF_COMPATIBLE_N=%d", n);
	// The alias list is shared, so it is walked under the tree's mutex.
	mutex_lock(&of_tree_mutex);
	int seen = 0;
	of_alias_entry *a;
	list_for_each_entry(a, &of_alias_list, link)
	{
		if (a->node == node)
			(void)add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, a->alias);
	}
	mutex_unlock(&of_tree_mutex);
	return 0;
}

int of_device_uevent_modalias(const device *dev, uevent_environment *env)
{
	if (!dev || !dev->of_node || dev_flag_test(dev, DEV_FLAG_OF_NODE_REUSED))
		return -ENODEV;
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	/* The text replaces the terminator of "MODALIAS=". */
	int at = env->buflen - 1;
	ssize_t room = UEVENT_BUFFER_SIZE - at;
	ssize_t len = of_modalias_format(dev->of_node, &env->buf[at], room);
	if (len < 0)
		return int(len);
	// A length equal to room is already too much, since the terminator needs a byte as well.
	if (len >= room)
		return -ENOMEM;
	// buflen counts the terminator. In an empty environment "MODALIAS=" makes it 10 and the text
	// starts at index 9; a text of 20 characters makes it 30, again with one terminator counted.
	env->buflen += int(len);
	return 0;
}

ssize_t of_device_modalias_line(const device *dev, char *buf, ssize_t size)
{
	if (!dev || !dev->of_node || dev_flag_test(dev, DEV_FLAG_OF_NODE_REUSED))
		return -ENODEV;
	// Two bytes are held back for the newline and the terminator. A size below 2 becomes negative
	// here and is refused with -EINVAL.
	ssize_t len = of_modalias_format(dev->of_node, buf, size - 2);
	if (len < 0)
		return len;
	if (len > size - 2)
		return -ENOMEM;
	buf[len++] = '\n';
	buf[len] = 0;
	return len;
}

// Returns the full length of the text even if it did not fit, so a null buf with size 0 just
// measures. A node "eth" of type "network" compatible with "a b" gives "of:NethTnetworkCa_b".
ssize_t of_modalias_format(const of_node *node, char *buf, ssize_t size)
{
	if (size < 0 || (!buf && size > 0))
		return -EINVAL;
	const char *type = nullptr;
	if (of_property_read_string(node, "device_type", &type))
		type = nullptr;
	ssize_t len = 0;
	modalias_append(buf, size, &len, "of:N%pOFn%c%s", node, 'T', type);
	of_property *prop = of_find_property(node, "compatible", nullptr);
	for (const char *s = prop ? of_prop_next_string(prop, nullptr) : nullptr; s;
	     s = of_prop_next_string(prop, s)) {
		ssize_t start = len;
		modalias_append(buf, size, &len, "C%s", s);
		// Spaces are replaced only in a string that was written whole; start marks where it
		// begins.
		if (len < size) {
			for (ssize_t i = start; i < len; i++)
				if (buf[i] == ' ')
					buf[i] = '_';
		} else if (start < size) {
			buf[start] = 0; /* dropped: the buffer keeps what came before */
		}
	}
	return len;
}

int of_platform_displays_init(void)
{
	sync_state_pause();
	if (of_chosen_node && of_property_read_bool(of_chosen_node, "norva,bootx-noscreen")) {
		platform_device *pdev = platform_device_new("bootx-noscreen", 0);
		if (!pdev) {
			WARN_ON(1);
			return -ENOMEM;
		}
		int err = platform_device_insert(pdev);
		if (err) {
			WARN_ON(1);
			platform_device_drop(pdev);
			return err;
		}
	}
	of_node *boot = nullptr;
	for (of_node *n = of_find_node_by_device_type(nullptr, "display"); n;
	     n = of_find_node_by_device_type(n, "display")) {
		if (of_property_read_bool(n, "norva,opened") &&
		    of_property_read_bool(n, "norva,boot-display")) {
			boot = n;
			break;
		}
	}
	if (boot && !of_create_platform_device(boot, "of-display", nullptr)) {
		WARN_ON(1);
		return -ENOMEM;
	}
	// The boot display takes the plain name, so the others count from 1 after it, or from 0 when
	// there is none. Skipping it below also keeps it from using up a number.
	int number = boot ? 1 : 0;
	for (of_node *n = of_find_node_by_device_type(nullptr, "display"); n;
	     n = of_find_node_by_device_type(n, "display")) {
		if (n == boot || !of_property_read_bool(n, "norva,opened"))
			continue;
		char name[14];
		// "of-display." is 11 characters, which leaves two digits and the terminator: 99 still
		// fits, while 100 would be cut and that display is skipped.
		int len = snprintf(name, sizeof(name), "of-display.%d", number++);
		if (len >= int(sizeof(name)))
			continue;
		(void)of_create_platform_device(n, name, nullptr);
	}
	return 0;
}

} // extern "C"

arch_initcall(of_platform_displays_init);
