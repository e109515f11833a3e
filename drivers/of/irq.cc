/*
 * Device-tree interrupt parsing: the specifier of a node's n-th interrupt
 * relative to its parent, translated through "interrupt-map" tables until
 * a controller takes it, then mapped by the interrupt domains. The match
 * key and mask are built in 16-cell buffers: a wide "#address-cells" or a
 * short mask never reads past what the tree holds. Both walks are bounded:
 * a loader tree whose "interrupt-parent" links or nexus maps form a cycle
 * gives no interrupt instead of a walk that never ends.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/irqdomain.h>
#include <norva/of.h>
#include <norva/of_irq.h>
#include <norva/string.h>

#include "of_private.h"

namespace
{

constexpr int KEY_CELLS = OF_REFERENCE_ARGS_MAX;
constexpr int REG_CELLS = 3;
/*
 * The most steps a walk takes: far more than a tree nested as deep as the
 * unflattener keeps needs, with a few "interrupt-parent" links or nexus
 * maps on the way. A longer walk can only be going round a cycle.
 */
constexpr int WALK_STEPS_MAX = 256;

/* The parent's "#address-cells" (0 when absent) and "#interrupt-cells". */
bool parent_cells(const of_node *np, u32 *addr_cells, u32 *int_cells)
{
	if (of_irq_read_u32(np, "#interrupt-cells", int_cells))
		return false;
	if (of_irq_read_u32(np, "#address-cells", addr_cells))
		*addr_cells = 0;
	return true;
}

/* "#address-cells" of np or its nearest ancestor that has it; 2 when none does. */
u32 unit_address_cells(const of_node *np)
{
	for (; np; np = of_get_parent_node(np)) {
		u32 cells;
		if (!of_irq_read_u32(np, "#address-cells", &cells))
			return cells;
	}
	return 2;
}

/* Whether a and b cells together fit in max, without the sum wrapping. */
bool cells_fit(u32 a, u32 b, u32 max)
{
	return a <= max && b <= max - a;
}

bool excluded_map(const of_node *np)
{
	return of_compatible_score_list(np, of_irq_map_excluded);
}

} // namespace

extern "C" {

const char *const of_irq_map_excluded[] = {
    "CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc",
    "fsl,ls1021a-extirq",       "fsl,ls1043a-extirq",      "fsl,ls1088a-extirq",
    "renesas,rza1-irqc",        "pasemi,rootbus",          nullptr,
};

int of_irq_read_u32(const of_node *node, const char *name, u32 *value)
{
	return of_read_u32(node, name, value);
}

of_node *of_irq_parent_node(const of_node *node)
{
	if (!node)
		return nullptr;
	const of_node *child = node;
	for (int step = 0; step < WALK_STEPS_MAX; step++) {
		u32 phandle;
		of_node *p = of_irq_read_u32(child, "interrupt-parent", &phandle)
				 ? of_get_parent_node(child)
				 : of_find_node_by_phandle(phandle);
		if (!p || of_find_property(p, "#interrupt-cells", nullptr))
			return p;
		child = p;
	}
	return nullptr;
}

const be32 *of_irq_map_entry_parent(const be32 *entry, int cells_left, of_reference_args *result)
{
	if (cells_left < 1)
		return nullptr;
	of_node *np = of_find_node_by_phandle(be32_to_cpu(*entry));
	entry++;
	cells_left--;
	u32 addr_cells, int_cells;
	if (!np || !parent_cells(np, &addr_cells, &int_cells))
		return nullptr;
	if (WARN_ON(!cells_fit(addr_cells, int_cells, OF_REFERENCE_ARGS_MAX)) ||
	    u32(cells_left) < addr_cells + int_cells)
		return nullptr;
	entry += addr_cells + int_cells;
	result->node = np;
	result->args_count = int(int_cells);
	for (u32 i = 0; i < int_cells; i++)
		result->args[i] = be32_to_cpu(entry[int(i) - int(int_cells)]);
	return entry;
}

int of_irq_translate(const be32 *address, of_reference_args *result)
{
	of_node *ipar = result->node;
	u32 int_cells = 0;
	while (ipar && of_irq_read_u32(ipar, "#interrupt-cells", &int_cells))
		ipar = of_irq_parent_node(ipar);
	if (!ipar || int(int_cells) != result->args_count)
		return -EINVAL;
	u32 addr_cells = unit_address_cells(ipar);
	if (WARN_ON(!cells_fit(addr_cells, int_cells, KEY_CELLS)))
		return -EFAULT;

	u32 key[KEY_CELLS] = {};
	for (u32 i = 0; i < addr_cells && i < REG_CELLS; i++)
		key[i] = address ? be32_to_cpu(address[i]) : 0;
	for (u32 i = 0; i < int_cells; i++)
		key[addr_cells + i] = result->args[i];

	for (int step = 0; ipar; step++) {
		/* Going round nexus maps or parents that lead back: no controller takes it. */
		if (step == WALK_STEPS_MAX)
			return -EINVAL;
		int map_len;
		const be32 *map =
		    static_cast<const be32 *>(of_get_property(ipar, "interrupt-map", &map_len));
		if (of_find_property(ipar, "interrupt-controller", nullptr) &&
		    (!map || excluded_map(ipar))) {
			result->node = ipar;
			return 0;
		}
		if (addr_cells && !address)
			return -EINVAL;
		if (!map) {
			ipar = of_irq_parent_node(ipar);
			continue;
		}
		map_len /= 4;
		u32 mask[KEY_CELLS];
		int mask_len = 0;
		const void *mask_prop = of_get_property(ipar, "interrupt-map-mask", &mask_len);
		for (int i = 0; i < KEY_CELLS; i++)
			mask[i] =
			    mask_prop && (i + 1) * 4 <= mask_len ? of_cell(mask_prop, i) : ~0u;

		u32 key_len = addr_cells + int_cells;
		bool match = false;
		const be32 *entry_parent = nullptr, *after = nullptr;
		of_reference_args found;
		while (map_len > int(key_len) + 1) {
			match = true;
			for (u32 i = 0; i < key_len; i++)
				match &= !((key[i] ^ be32_to_cpu(map[i])) & mask[i]);
			map += key_len;
			map_len -= int(key_len);
			after = of_irq_map_entry_parent(map, map_len, &found);
			if (!after)
				return -EINVAL;
			match &= of_device_is_available(found.node);
			entry_parent = map;
			if (match)
				break;
			map_len -= int(after - map);
			map = after;
		}
		if (!match)
			return -EINVAL;

		/* The new key: the entry's parent address and interrupt cells. */
		const be32 *new_key = entry_parent + 1;
		key_len = u32(after - new_key);
		int_cells = u32(found.args_count);
		addr_cells = key_len - int_cells;
		for (u32 i = 0; i < KEY_CELLS; i++)
			key[i] = i < key_len ? be32_to_cpu(new_key[i]) : 0;
		*result = found;
		if (found.node == ipar)
			return 0;
		ipar = found.node;
	}
	return -ENOENT;
}

int of_irq_parse_index(const of_node *node, int index, of_reference_args *result)
{
	if (!node || index < 0)
		return -EINVAL;
	be32 reg[REG_CELLS] = {};
	int len;
	if (const void *p = of_get_property(node, "reg", &len))
		KLIBC(memcpy)(reg, p, size_t(min(len, int(sizeof(reg)))));

	if (!__of_parse_phandle_with_args(node, "interrupts-extended", "#interrupt-cells", 0, index,
					  result))
		return of_irq_translate(reg, result);

	of_node *parent = of_irq_parent_node(node);
	u32 cells;
	if (!parent || of_irq_read_u32(parent, "#interrupt-cells", &cells))
		return -EINVAL;
	/* The result holds 16 cells: a wider specifier is refused, not cut. */
	if (cells > OF_REFERENCE_ARGS_MAX)
		return -EINVAL;
	result->node = parent;
	result->args_count = int(cells);
	for (u32 i = 0; i < cells; i++) {
		int err = of_property_read_u32_at(node, "interrupts", u32(index) * cells + i,
						  &result->args[i]);
		if (err)
			return err;
	}
	return of_irq_translate(reg, result);
}

unsigned irq_of_parse_and_map(const of_node *node, int index)
{
	of_reference_args args;
	if (of_irq_parse_index(node, index, &args))
		return 0;
	return irq_map_of_args(&args);
}

irq_domain *of_irq_find_domain(const of_node *node, u32 bus_token)
{
	irq_spec key;
	irq_args_to_fwspec(node, nullptr, 0, &key);
	return irq_domain_find_by_fwspec(&key, bus_token);
}

int of_irq_resolve(const of_node *node, int index)
{
	of_reference_args args;
	int err = of_irq_parse_index(node, index, &args);
	if (err)
		return err;
	if (!of_irq_find_domain(args.node, DOMAIN_BUS_WIRED) &&
	    !of_irq_find_domain(args.node, DOMAIN_BUS_ANY))
		return -EPROBE_DEFER;
	return int(irq_map_of_args(&args));
}

int of_irq_get_byname(const of_node *node, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = of_property_match_string_index(node, "interrupt-names", name);
	if (index < 0)
		return index;
	return of_irq_resolve(node, index);
}

const void *of_irq_affinity(const of_node *, int)
{
	return nullptr; /* no controller here publishes a per-interrupt affinity */
}

} // extern "C"
