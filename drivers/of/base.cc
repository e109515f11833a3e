/*
 * Device-tree lookups, least form, over the flattened tree the kernel was
 * given: node records come from a fixed table, one per visited node, so
 * the lookups work before any allocator.
 */
#include <asm/pgtable.h>
#include <libfdt.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/irqdomain.h>
#include <norva/of.h>
#include <norva/of_fdt.h>
#include <norva/string.h>

namespace
{
constexpr unsigned NODE_TABLE = 64;
constinit device_node nodes[NODE_TABLE] = {};
constinit unsigned nodes_used;

u32 read_cell(const void *p, int i)
{
	return be32_to_cpu(static_cast<const be32 *>(p)[i]);
}
} // namespace

extern "C" {
void of_nodes_reset(void)
{
	nodes_used = 0;
}

device_node *of_node_at(int offset)
{
	if (!boot_fdt || offset < 0)
		return nullptr;
	for (unsigned i = 0; i < nodes_used; i++)
		if (nodes[i].offset == offset)
			return &nodes[i];
	if (nodes_used == NODE_TABLE)
		return nullptr;
	device_node *n = &nodes[nodes_used];
	if (fdt_get_path(boot_fdt, offset, n->full_name, sizeof(n->full_name)) < 0)
		return nullptr;
	nodes_used++;
	n->offset = offset;
	n->flags = 0;
	n->fwnode = {FWNODE_DEVICE_TREE, n->full_name, 0};
	return n;
}

device_node *of_find_node_by_compatible(device_node *from, const char *compat)
{
	return of_node_at(early_fdt_find_compatible(from ? from->offset : -1, compat));
}

device_node *of_node_parent_get(device_node *node)
{
	return node ? of_node_at(fdt_parent_offset(boot_fdt, node->offset)) : nullptr;
}

bool of_device_is_compatible(const device_node *node, const char *compat)
{
	return node && early_fdt_is_compatible(node->offset, compat);
}

const void *of_get_property(const device_node *node, const char *name, int *len)
{
	return node ? fdt_getprop(boot_fdt, node->offset, name, len) : nullptr;
}

int of_node_address_to_resource(device_node *node, int index, resource *r)
{
	u64 base, size;
	if (!node)
		return -EINVAL;
	int ret = early_fdt_reg_to_phys(node->offset, index, &base, &size);
	if (ret)
		return ret;
	if (!size || base + size - 1 > 0xffffffffull)
		return -EINVAL;
	/* The console's buses have no I/O-port ranges: every range is memory. */
	*r = resource{};
	r->start = phys_addr_t(base);
	r->end = phys_addr_t(base + size - 1);
	r->name = node->full_name;
	r->flags = IORESOURCE_MEM;
	return 0;
}

void *of_iomap(device_node *node, int index)
{
	resource r;
	if (of_node_address_to_resource(node, index, &r))
		return nullptr;
	return ioremap(r.start, r.end - r.start + 1);
}

unsigned irq_of_parse_and_map(device_node *node, int index)
{
	if (!node || index < 0)
		return 0;
	/* The interrupt parent: the nearest "interrupt-parent" up the tree. */
	int len, at = node->offset;
	const void *ph = nullptr;
	while (at >= 0 && !(ph = fdt_getprop(boot_fdt, at, "interrupt-parent", &len)))
		at = fdt_parent_offset(boot_fdt, at);
	if (!ph || len != 4)
		return 0;
	device_node *parent = of_node_at(fdt_node_offset_by_phandle(boot_fdt, read_cell(ph, 0)));
	const void *ncells = of_get_property(parent, "#interrupt-cells", &len);
	if (!ncells || len != 4)
		return 0;
	u32 count = read_cell(ncells, 0);
	const void *specifier = of_get_property(node, "interrupts", &len);
	if (!specifier || !count || count > IRQ_SPEC_MAX_PARAMS ||
	    u32(len) / 4 < (u32(index) + 1) * count)
		return 0;
	irq_spec s = {&parent->fwnode, count, {}};
	for (u32 i = 0; i < count; i++)
		s.param[i] = read_cell(specifier, int(u32(index) * count + i));
	return irq_map_spec(&s);
}
}
