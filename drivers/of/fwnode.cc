/*
 * The device tree as a firmware node: the operations generic code reaches
 * a node through, the graph walks over ports and endpoints, and the rules
 * that turn a node's references ("clocks", "-supply", GPIOs and the rest)
 * into dependencies on its suppliers.
 */
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fwnode.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/of_graph.h>
#include <norva/of_irq.h>
#include <norva/printk.h>
#include <norva/string.h>

#include "of_private.h"

namespace
{

// Adapts device tree nodes to the operations table of generic firmware code: most slots convert
// the handle to its of_node, call an of_ function and convert any node result back. The add_links
// slot takes another path: of_fwnode_link_suppliers runs each property name of a node through
// supplier_rules in table order, and the first rule that yields a node claims the property.
// link_supplier then records a dependency for each reference found, unless the supplier cannot
// appear. The graph functions at the end serve the endpoint slots and the remote-endpoint rule
// alike. Node lookups take no reference counts, so nothing here releases a node.
of_node *node_of(const fwnode *fw)
{
	return to_of_node(fw);
}

fwnode *handle_of(of_node *node)
{
	return of_fwnode_handle(node);
}

/* Reads exactly count elements of one width into buf. */
template <typename T>
int read_exact(const of_node *node, const char *name, void *buf, size_t count,
	       int (*reader)(const of_node *, const char *, T *, size_t, size_t))
{
	// The reader returns the number of elements it read, while the slot's callers expect 0 for
	// success, so a positive count becomes 0 and an error passes through.
	int ret = reader(node, name, static_cast<T *>(buf), count, 0);
	return ret > 0 ? 0 : ret;
}

// Each element takes two cells, the high half first: cells 0x0d040000 and 0x00000100 give
// 0x0d04000000000100. A missing or too short property comes back as an error pointer, and its code
// is returned before buf is touched.
int read_u64_exact(const of_node *node, const char *name, void *buf, size_t count)
{
	const void *value = of_property_value_sized(node, name, u32(count * 8), 0, nullptr);
	if (is_error_ptr(value))
		return int(ptr_error(value));
	u64 *out = static_cast<u64 *>(buf);
	for (size_t i = 0; i < count; i++)
		out[i] = (u64(of_cell(value, int(2 * i))) << 32) | of_cell(value, int(2 * i + 1));
	return 0;
}

/* Slots of of_fwnode_ops. */

fwnode *fw_get(fwnode *fw)
{
	// Takes no count. A handle that is not a device tree node gives null, so a caller can tell
	// that it got nothing.
	return is_of_node(fw) ? fw : nullptr;
}

// Empty because fw_get counts nothing; the slot is still filled so that callers can pair get with
// put.
void fw_put(fwnode *) {}

bool fw_available(const fwnode *fw)
{
	return of_device_is_available(node_of(fw));
}

// The match belongs to the device's driver, so the lookup goes through dev and the node handle is
// not used.
const void *fw_match_data(const fwnode *, const device *dev)
{
	return of_device_match_data(dev);
}

bool fw_dma_supported(const fwnode *)
{
	return true;
}

fwnode_dma_kind fw_dma_kind(const fwnode *fw)
{
	return of_dma_coherent(node_of(fw)) ? fwnode_dma_kind::coherent
					    : fwnode_dma_kind::non_coherent;
}

// Tests that the property exists, not what it holds: one without data still counts as present.
bool fw_property_present(const fwnode *fw, const char *name)
{
	return of_find_property(node_of(fw), name, nullptr) != nullptr;
}

bool fw_property_read_bool(const fwnode *fw, const char *name)
{
	return of_property_read_bool(node_of(fw), name);
}

// A null buf turns the read into a query for the number of elements: a two-cell "reg" with
// elem_size 4 gives 2. With a buffer the result is 0 or a negative error, and a width other than
// 1, 2, 4 or 8 gives -ENXIO.
int fw_read_int_array(const fwnode *fw, const char *name, unsigned elem_size, void *buf,
		      size_t count)
{
	const of_node *node = node_of(fw);
	if (!buf)
		return of_property_count_elems_of_size(node, name, int(elem_size));
	switch (elem_size) {
	case 1:
		return read_exact<u8>(node, name, buf, count, of_property_read_variable_u8_array);
	case 2:
		return read_exact<u16>(node, name, buf, count, of_property_read_variable_u16_array);
	case 4:
		return read_exact<u32>(node, name, buf, count, of_property_read_variable_u32_array);
	case 8:
		return read_u64_exact(node, name, buf, count);
	default:
		return -ENXIO;
	}
}

// Unlike the integer read, success returns the number of strings, and count is an upper limit:
// asking for two strings of a one-string property gives 1. A null array asks for the number alone,
// so count is forced to 0.
int fw_read_string_array(const fwnode *fw, const char *name, const char **array, size_t count)
{
	return of_property_read_string_helper(node_of(fw), name, array, array ? count : 0, 0);
}

// The last path component with its unit address, such as "usb@d040000".
const char *fw_name(const fwnode *fw)
{
	return of_node_basename(node_of(fw)->full_name);
}

// The root is the one node without a parent and gets no separator; a node below it is printed
// after "/".
const char *fw_name_prefix(const fwnode *fw)
{
	return node_of(fw)->parent ? "/" : "";
}

fwnode *fw_parent(const fwnode *fw)
{
	return handle_of(of_get_parent_node(node_of(fw)));
}

// A null prev starts the walk. Disabled children are passed over, so generic code does not see
// them here.
fwnode *fw_next_child(const fwnode *fw, fwnode *prev)
{
	return handle_of(of_get_next_available_child(node_of(fw), node_of(prev)));
}

// The name is compared without the unit address, so "cpu" finds "cpu@0". With several matches the
// first available child wins.
fwnode *fw_child_by_name(const fwnode *fw, const char *name)
{
	const of_node *node = node_of(fw);
	for (of_node *child = of_get_next_available_child(node, nullptr); child;
	     child = of_get_next_available_child(node, child))
		if (of_node_name_eq(child, name))
			return handle_of(child);
	return nullptr;
}

int fw_reference_args(const fwnode *fw, const char *prop, const char *nargs_prop, unsigned nargs,
		      int index, fwnode_reference_result *result)
{
	// A negative index is refused here as a missing entry, before it can reach the parser.
	if (index < 0)
		return -ENOENT;
	of_reference_args args;
	int ret =
	    __of_parse_phandle_with_args(node_of(fw), prop, nargs_prop, int(nargs), index, &args);
	// A null result is allowed: the call then just tells whether the reference resolves.
	if (ret || !result)
		return ret;
	result->node = handle_of(args.node);
	result->nargs = u32(args.args_count);
	// Slots past the parsed count are zeroed, so the caller never sees leftovers of its own
	// buffer: with one argument, args[0] holds it and the rest read 0.
	for (int i = 0; i < FWNODE_REFERENCE_ARGS_MAX; i++)
		result->args[i] = i < args.args_count ? args.args[i] : 0;
	return 0;
}

fwnode *fw_next_endpoint(const fwnode *fw, fwnode *prev)
{
	return handle_of(of_graph_get_next_endpoint(node_of(fw), node_of(prev)));
}

fwnode *fw_remote_endpoint(const fwnode *fw)
{
	return handle_of(of_graph_remote_endpoint(node_of(fw)));
}

// Expects a port, not an endpoint. For /source/ports/port@1 the parent is "ports", which is
// stepped over to reach /source; a port directly below its device needs one step.
fwnode *fw_port_owner(fwnode *fw)
{
	of_node *parent = of_get_parent_node(node_of(fw));
	if (of_node_name_eq(parent, "ports"))
		parent = of_get_parent_node(parent);
	return handle_of(parent);
}

int fw_parse_endpoint(const fwnode *fw, fwnode_endpoint_info *endpoint)
{
	return of_graph_parse_endpoint(node_of(fw), endpoint);
}

void *fw_map_registers(fwnode *fw, int index)
{
	return of_iomap(node_of(fw), index);
}

int fw_irq(const fwnode *fw, int index)
{
	return of_irq_resolve(node_of(fw), index);
}

int fw_add_links(fwnode *fw)
{
	return of_fwnode_link_suppliers(fw);
}

/* The rules that find a node's suppliers. */

struct supplier_rule {
	// Returns the supplier that entry number index of prop names. Null means either that the row
	// does not handle prop or that its entries have run out; link_property treats both as the end
	// of the row.
	of_node *(*parse)(const of_node *node, const char *prop, int index);
	// Finds the node that has to wait when it is not the one holding the property; null stands for
	// the node itself.
	of_node *(*consumer)(const of_node *node);
	// An optional row is passed over unless fw_devlink_strict_mode() is true.
	bool optional;
	u8 link_flags;
};

// The length test comes first, so the comparison never starts before the string. For "vcc-supply"
// n is 10 and m is 7, and the text from offset 3 is compared.
bool ends_with(const char *s, const char *suffix)
{
	size_t n = KLIBC(strlen)(s), m = KLIBC(strlen)(suffix);
	return n >= m && !KLIBC(strcmp)(s + n - m, suffix);
}

// Keeps the target node and drops its arguments, as a dependency needs no more. Any parse error
// becomes null, which also ends the caller's walk over the list.
of_node *reference(const of_node *node, const char *prop, const char *cells, int index)
{
	of_reference_args args;
	if (__of_parse_phandle_with_args(node, prop, cells, 0, index, &args))
		return nullptr;
	return args.node;
}

/* The cell-count property of a row; an empty name means plain phandles. */
constexpr const char *cells_of(const char *cells)
{
	return *cells ? cells : nullptr;
}

/* A row that reads one named property. */
template <const char *Prop, const char *Cells>
of_node *named(const of_node *node, const char *prop, int index)
{
	// strcmp gives nonzero for a different name, so this row answers null for every property but
	// its own.
	return KLIBC(strcmp)(prop, Prop) ? nullptr : reference(node, prop, cells_of(Cells), index);
}

/* A row that reads every property whose name ends in Suffix. */
template <const char *Suffix, const char *Cells>
of_node *suffixed(const of_node *node, const char *prop, int index)
{
	return ends_with(prop, Suffix) ? reference(node, prop, cells_of(Cells), index) : nullptr;
}

// Accepts "pinctrl-" plus exactly one digit: "pinctrl-0" passes, "pinctrl-names" fails the digit
// test and "pinctrl-10" the end test. The tests run left to right, so prop[9] is read only after
// prop[8] proved to be a digit.
of_node *pinctrl_states(const of_node *node, const char *prop, int index)
{
	bool state = !KLIBC(strncmp)(prop, "pinctrl-", 8) && KLIBC(isdigit)(prop[8]) && !prop[9];
	return state ? reference(node, prop, nullptr, index) : nullptr;
}

// An entry is four cells with the phandle in the second, so the property is read as a flat list of
// cells: index 0 looks at cell 1, index 1 at cell 5.
of_node *iommu_map(const of_node *node, const char *prop, int index)
{
	return KLIBC(strcmp)(prop, "iommu-map") ? nullptr
						: of_reference_target(node, prop, index * 4 + 1);
}

of_node *remote_endpoint(const of_node *node, const char *prop, int index)
{
	// The property holds one reference. Without the index test the same supplier would come back
	// for each index and the loop in link_property would not end.
	if (index > 0 || KLIBC(strcmp)(prop, "remote-endpoint"))
		return nullptr;
	return of_graph_remote_port_parent(node);
}

of_node *gpio_list(const of_node *node, const char *prop, int index)
{
	// Both comparisons must be nonzero to reject, that is, the name differs from both spellings.
	if (KLIBC(strcmp)(prop, "gpio") && KLIBC(strcmp)(prop, "gpios"))
		return nullptr;
	/* A hog's lines all come from its parent controller. */
	if (of_find_property(node, "gpio-hog", nullptr))
		return nullptr;
	return reference(node, prop, "#gpio-cells", index);
}

of_node *never(const of_node *, const char *, int)
{
	return nullptr; /* "interrupts" names no supplier on this architecture */
}

// Finds the parent controller of map entry number index. An entry is the child address and
// interrupt cells, the parent's phandle, then the parent's own cells, whose number depends on that
// parent, so entries cannot be indexed directly and each call walks from the start.
of_node *interrupt_map(const of_node *node, const char *prop, int index)
{
	if (KLIBC(strcmp)(prop, "interrupt-map"))
		return nullptr;
	u32 int_cells;
	if (of_irq_read_u32(node, "#interrupt-cells", &int_cells))
		return nullptr;
	int addr_cells = of_addr_cells_of(node);
	int len;
	const be32 *map = static_cast<const be32 *>(of_get_property(node, prop, &len));
	int left = len / 4;
	int child = addr_cells + int(int_cells);
	// At least one cell must remain after the child part, because the parent's phandle is read
	// next.
	while (map && left > child) {
		map += child;
		left -= child;
		of_reference_args parent;
		const be32 *next = of_irq_map_entry_parent(map, left, &parent);
		if (!next)
			return nullptr;
		// Counts down once per entry: index 0 returns the first parent, index 2 passes two entries
		// before it returns.
		if (!index--)
			return parent.node;
		// next points past the parent part. With 4 child cells, a phandle and one parent cell, an
		// entry takes 6: a map of 12 goes to 8 left above, then to 6 here.
		left -= int(next - map);
		map = next;
	}
	return nullptr;
}

// A name such as "cs-gpios" lists lines, but one ending in ",nr-gpios" holds a number of lines;
// reading it as a phandle could link to an unrelated node.
of_node *gpios_suffix(const of_node *node, const char *prop, int index)
{
	if (!ends_with(prop, "-gpios") || ends_with(prop, ",nr-gpios"))
		return nullptr;
	return reference(node, prop, "#gpio-cells", index);
}

// Named arrays, because a string literal cannot be a template argument while an array with a fixed
// address can.
constexpr char P_CLOCKS[] = "clocks", C_CLOCKS[] = "#clock-cells";
constexpr char P_INTERCONNECTS[] = "interconnects", C_INTERCONNECTS[] = "#interconnect-cells";
constexpr char P_IOMMUS[] = "iommus", C_IOMMUS[] = "#iommu-cells";
constexpr char P_MBOXES[] = "mboxes", C_MBOXES[] = "#mbox-cells";
constexpr char P_IO_CHANNELS[] = "io-channels", C_IO_CHANNELS[] = "#io-channel-cells";
constexpr char P_IO_BACKENDS[] = "io-backends", C_IO_BACKENDS[] = "#io-backend-cells";
constexpr char P_DMAS[] = "dmas", C_DMAS[] = "#dma-cells";
constexpr char P_POWER_DOMAINS[] = "power-domains", C_POWER_DOMAINS[] = "#power-domain-cells";
constexpr char P_HWLOCKS[] = "hwlocks", C_HWLOCKS[] = "#hwlock-cells";
constexpr char P_EXTCON[] = "extcon";
constexpr char P_NVMEM_CELLS[] = "nvmem-cells", C_NVMEM_CELLS[] = "#nvmem-cell-cells";
constexpr char P_PHYS[] = "phys", C_PHYS[] = "#phy-cells";
constexpr char P_WAKEUP_PARENT[] = "wakeup-parent";
constexpr char P_PWMS[] = "pwms", C_PWMS[] = "#pwm-cells";
constexpr char P_RESETS[] = "resets", C_RESETS[] = "#reset-cells";
constexpr char P_LEDS[] = "leds";
constexpr char P_BACKLIGHT[] = "backlight";
constexpr char P_PANEL[] = "panel";
constexpr char P_MSI_PARENT[] = "msi-parent", C_MSI_PARENT[] = "#msi-cells";
constexpr char P_PSES[] = "pses", C_PSES[] = "#pse-cells";
constexpr char P_POWER_SUPPLIES[] = "power-supplies";
constexpr char P_MMC_PWRSEQ[] = "mmc-pwrseq";
constexpr char P_ACCESS_CONTROLLERS[] = "access-controllers",
	       C_ACCESS_CONTROLLERS[] = "#access-controller-cells";
constexpr char S_SUPPLY[] = "-supply";
// Does not match names ending in "-gpios", since the suffix must reach the end of the name;
// gpios_suffix handles those.
constexpr char S_GPIO[] = "-gpio", C_GPIO[] = "#gpio-cells";
constexpr char P_POST_INIT[] = "post-init-providers";
constexpr char NONE[] = "";

// Tried from top to bottom for each property. The iommus, iommu-map and dmas rows are optional;
// remote-endpoint is the row that moves the consumer, from the endpoint to the device owning its
// port; the last row records its links with a flag that marks them to be ignored.
constexpr supplier_rule supplier_rules[] = {
    {named<P_CLOCKS, C_CLOCKS>, nullptr, false, 0},
    {named<P_INTERCONNECTS, C_INTERCONNECTS>, nullptr, false, 0},
    {named<P_IOMMUS, C_IOMMUS>, nullptr, true, 0},
    {iommu_map, nullptr, true, 0},
    {named<P_MBOXES, C_MBOXES>, nullptr, false, 0},
    {named<P_IO_CHANNELS, C_IO_CHANNELS>, nullptr, false, 0},
    {named<P_IO_BACKENDS, C_IO_BACKENDS>, nullptr, false, 0},
    {named<P_DMAS, C_DMAS>, nullptr, true, 0},
    {named<P_POWER_DOMAINS, C_POWER_DOMAINS>, nullptr, false, 0},
    {named<P_HWLOCKS, C_HWLOCKS>, nullptr, false, 0},
    {named<P_EXTCON, NONE>, nullptr, false, 0},
    {named<P_NVMEM_CELLS, C_NVMEM_CELLS>, nullptr, false, 0},
    {named<P_PHYS, C_PHYS>, nullptr, false, 0},
    {named<P_WAKEUP_PARENT, NONE>, nullptr, false, 0},
    {pinctrl_states, nullptr, false, 0},
    {remote_endpoint, of_graph_port_parent, false, 0},
    {named<P_PWMS, C_PWMS>, nullptr, false, 0},
    {named<P_RESETS, C_RESETS>, nullptr, false, 0},
    {named<P_LEDS, NONE>, nullptr, false, 0},
    {named<P_BACKLIGHT, NONE>, nullptr, false, 0},
    {named<P_PANEL, NONE>, nullptr, false, 0},
    {named<P_MSI_PARENT, C_MSI_PARENT>, nullptr, false, 0},
    {named<P_PSES, C_PSES>, nullptr, false, 0},
    {named<P_POWER_SUPPLIES, NONE>, nullptr, false, 0},
    {named<P_MMC_PWRSEQ, NONE>, nullptr, false, 0},
    {gpio_list, nullptr, false, 0},
    {never, nullptr, false, 0},
    {interrupt_map, nullptr, false, 0},
    {named<P_ACCESS_CONTROLLERS, C_ACCESS_CONTROLLERS>, nullptr, false, 0},
    {suffixed<S_SUPPLY, NONE>, nullptr, false, 0},
    {suffixed<S_GPIO, C_GPIO>, nullptr, false, 0},
    {gpios_suffix, nullptr, false, 0},
    {named<P_POST_INIT, NONE>, nullptr, false, FWNODE_DEPENDENCY_IGNORE},
};
// Adding or removing a row has to change this number too, so a row cannot vanish unnoticed.
static_assert(ARRAY_SIZE(supplier_rules) == 33);

/* Links the consumer to a supplier unless the supplier or an ancestor is disabled. */
void link_supplier(of_node *consumer, of_node *supplier, u8 flags)
{
	// Climbs from the supplier towards the root. A disabled node on the way means that the
	// supplier will not get a device, and a link would leave the consumer waiting for it. A node
	// that already has a device ends the climb, so its ancestors are not checked.
	for (const of_node *np = supplier; np; np = of_get_parent_node(np)) {
		if (np->fwnode.dev)
			break;
		if (!of_device_is_available(np))
			return;
	}
	/* A failed record is not fatal: the consumer then just does not wait. */
	(void)fwnode_dependency_add(&consumer->fwnode, &supplier->fwnode, flags);
}

// Tries the rules on one property and links all the references the first matching rule finds.
void link_property(of_node *node, const char *prop)
{
	bool matched = false;
	for (const supplier_rule &rule : supplier_rules) {
		// Checked between rows and not inside the index loop, so the matching row still handles
		// its whole list before the search stops.
		if (matched)
			break;
		if (rule.optional && !fw_devlink_strict_mode())
			continue;
		// Runs until parse returns null, so each parse function must do so for some index.
		for (int index = 0;; index++) {
			of_node *supplier = rule.parse(node, prop, index);
			if (!supplier)
				break;
			// Set before the link is tried: a property whose supplier is disabled still counts as
			// claimed, and later rows do not see it.
			matched = true;
			of_node *consumer = rule.consumer ? rule.consumer(node) : node;
			if (consumer)
				link_supplier(consumer, supplier, rule.link_flags);
		}
	}
}

// One flag for each calling function, so a warning from one does not silence the other.
bool once_warned_endpoint, once_warned_parse;

// The caller's name is passed in, so that the message names the graph function and not this
// helper.
void warn_endpoint_without_parent(const char *who, const of_node *node, bool *warned)
{
	if (*warned)
		return;
	*warned = true;
	_printk(KERN_WARNING "%s(): endpoint %pOF has no parent node\n", who, node);
}

} // namespace

extern "C" {

const fwnode_callbacks of_fwnode_ops = {
    .get = fw_get,
    .put = fw_put,
    .available = fw_available,
    .match_data = fw_match_data,
    .dma_supported = fw_dma_supported,
    .dma_kind = fw_dma_kind,
    .property_present = fw_property_present,
    .property_read_bool = fw_property_read_bool,
    .read_int_array = fw_read_int_array,
    .read_string_array = fw_read_string_array,
    .name = fw_name,
    .name_prefix = fw_name_prefix,
    .parent = fw_parent,
    .next_child = fw_next_child,
    .child_by_name = fw_child_by_name,
    .reference_args = fw_reference_args,
    .next_endpoint = fw_next_endpoint,
    .remote_endpoint = fw_remote_endpoint,
    .port_owner = fw_port_owner,
    .parse_endpoint = fw_parse_endpoint,
    .map_registers = fw_map_registers,
    .irq = fw_irq,
    .add_links = fw_add_links,
};

// Returns -EINVAL for a handle that is not a device tree node. Otherwise the result is 0, even
// when no property names a supplier or a link could not be recorded.
int of_fwnode_link_suppliers(fwnode *fw)
{
	of_node *node = to_of_node(fw);
	if (!node)
		return -EINVAL;
	for (of_property *pp = node->properties; pp; pp = pp->next)
		link_property(node, pp->name);
	return 0;
}

// Ports may sit in a "ports" container or directly below the node. When the container exists, it
// alone is searched.
bool of_graph_has_ports(const of_node *node)
{
	of_node *ports = of_get_child_by_name(node, "ports");
	return of_get_child_by_name(ports ? ports : node, "port") != nullptr;
}

// The first call picks the level to walk: the "ports" child if there is one, else the parent
// itself. Children with other names are skipped, and "port@1" counts as "port".
of_node *of_graph_next_port(const of_node *parent, of_node *prev)
{
	if (!parent)
		return nullptr;
	const of_node *container = parent;
	if (!prev) {
		if (of_node *ports = of_get_child_by_name(parent, "ports"))
			container = ports;
	} else {
		// Later calls take the level from prev, so the walk stays where it began.
		container = of_get_parent_node(prev);
	}
	for (of_node *child = of_get_next_child(container, prev); child;
	     child = of_get_next_child(container, child))
		if (of_node_name_eq(child, "port"))
			return child;
	return nullptr;
}

// A child with another name draws a warning but is still returned, so callers may receive a node
// that is not an endpoint.
of_node *of_graph_next_port_endpoint(const of_node *port, of_node *prev)
{
	of_node *child = of_get_next_child(port, prev);
	if (child && !of_node_name_eq(child, "endpoint"))
		WARN(1, "non endpoint node is used (%pOF)", child);
	return child;
}

// Walks the endpoints of all ports as one sequence. prev is the whole state of the walk: null
// starts it, and otherwise it resumes in the port that holds prev.
of_node *of_graph_get_next_endpoint(const of_node *parent, of_node *prev)
{
	if (!parent)
		return nullptr;
	of_node *port;
	if (!prev) {
		port = of_graph_next_port(parent, nullptr);
		if (!port)
			return nullptr;
	} else {
		port = of_get_parent_node(prev);
		if (!port) {
			warn_endpoint_without_parent("of_graph_get_next_endpoint", prev,
						     &once_warned_endpoint);
			return nullptr;
		}
	}
	for (;;) {
		of_node *endpoint = of_graph_next_port_endpoint(port, prev);
		if (endpoint)
			return endpoint;
		// prev belongs to the port just finished; the next one must start from its first child. A
		// port without endpoints is passed over by the same step.
		prev = nullptr;
		port = of_graph_next_port(parent, port);
		if (!port)
			return nullptr;
	}
}

// The result is cleared first, so a missing "reg", or a missing port, leaves the number 0. An
// endpoint without a parent is warned about, yet the call still returns 0.
int of_graph_parse_endpoint(const of_node *node, fwnode_endpoint_info *endpoint)
{
	of_node *port = of_get_parent_node(node);
	if (!port)
		warn_endpoint_without_parent("of_graph_parse_endpoint", node, &once_warned_parse);
	*endpoint = {};
	endpoint->local = &node->fwnode;
	if (port)
		(void)of_read_u32(port, "reg", &endpoint->port);
	(void)of_read_u32(node, "reg", &endpoint->id);
	return 0;
}

// -1 matches any number, so -1 for both gives the first endpoint. With port@1/endpoint@2 alone,
// (1, 2) finds it and (1, 3) gives null.
of_node *of_graph_endpoint_by_regs(const of_node *parent, int port_number, int endpoint_id)
{
	for (of_node *ep = of_graph_get_next_endpoint(parent, nullptr); ep;
	     ep = of_graph_get_next_endpoint(parent, ep)) {
		fwnode_endpoint_info info;
		(void)of_graph_parse_endpoint(ep, &info);
		if ((port_number == -1 || info.port == u32(port_number)) &&
		    (endpoint_id == -1 || info.id == u32(endpoint_id)))
			return ep;
	}
	return nullptr;
}

of_node *of_graph_remote_endpoint(const of_node *node)
{
	return of_reference_target(node, "remote-endpoint", 0);
}

// Climbs from an endpoint to the device owning it. /source/ports/port@1/endpoint@2 goes through
// port@1 and "ports" to /source, while /sink/port/endpoint reaches /sink in two steps. Null is
// accepted, so a failed remote lookup can be passed straight in.
of_node *of_graph_port_parent(const of_node *node)
{
	if (!node)
		return nullptr;
	of_node *port = of_get_parent_node(node);
	of_node *owner = of_get_parent_node(port);
	if (of_node_name_eq(owner, "ports") || of_node_name_eq(owner, "in-ports") ||
	    of_node_name_eq(owner, "out-ports"))
		owner = of_get_parent_node(owner);
	return owner;
}

of_node *of_graph_remote_port_parent(const of_node *node)
{
	return of_graph_port_parent(of_graph_remote_endpoint(node));
}

} // extern "C"
