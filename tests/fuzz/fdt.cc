/*
 * The kernel's flattened device tree: the early scans the start-up runs on
 * the blob the wrapper hands over (verification, /chosen, the memory
 * nodes, the reservations and /reserved-memory, the processor nodes), then
 * the unflattening into the live tree, its aliases, and what drivers read
 * of every node (addresses through the buses' ranges, interrupts through
 * the interrupt maps, strings).
 *
 * Allocations of the early scans come from memory blocks whose first
 * megabyte is host memory, as the start-up limits them to the first block.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../drivers/of/of_test_tree.h"
#include <libfdt.h>

#include <asm/linear_map.h>
#include <asm/setup.h>
#include <norva/initrd.h>
#include <norva/ioport.h>
#include <norva/memblock.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/of_fdt.h>
#include <norva/of_irq.h>
#include <norva/of_reserved_mem.h>

#include "kmalloc_balance.h"

namespace
{

constexpr size_t EARLY_RAM = 0x100000;
constexpr phys_addr_t BLOB_PHYS = 0x00f00000;

/* The tree's globals and allocations, the early scans' state, the reserved regions. */
void reset(void)
{
	test_tree_reset_globals();
	for (void *p : test_tree_blocks())
		free(p);
	test_tree_blocks().clear();
	early_scan_state_reset();
	rmem_reset();
}

/* What the processor scan of the start-up reads of a node. */
int read_cpu_node(int node, const char *name, int depth, void *data)
{
	int len;
	const void *type = early_fdt_get_prop(node, "device_type", &len);
	if (!type || len <= 0)
		return 0;
	int entries;
	const be32 *reg = early_fdt_get_reg_prop(node, "reg", &entries);
	u64 base, size;
	for (int i = 0; reg && i < entries; i++)
		early_fdt_read_reg_entry(reg, i, &base, &size);
	(void)early_fdt_is_compatible(node, "nintendo,wii");
	return 0;
}

void read_live_node(of_node *np)
{
	for (int i = 0; i < 3; i++) {
		resource r;
		(void)of_node_address_to_resource(np, i, &r);
		of_reference_args args;
		(void)of_irq_parse_index(np, i, &args);
		(void)__of_parse_phandle_with_args(np, "clocks", "#clock-cells", 0, i, &args);
	}
	const char *strings[4];
	(void)of_property_read_string_helper(np, "compatible", strings, 4, 0);
	char modalias[64];
	(void)of_modalias_from_compatible(np, modalias, sizeof(modalias));
	(void)of_device_is_available(np);
	(void)of_irq_parent_node(np);
	(void)of_dma_coherent(np);
	of_range_cursor cursor;
	if (of_range_cursor_setup(&cursor, np, "ranges") == 0) {
		of_range_entry range;
		for (int i = 0; i < 16 && of_range_cursor_next(&cursor, &range); i++)
			;
	}
	for (of_node *c = np->child; c; c = c->sibling)
		read_live_node(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	kmalloc_balance balance;
	static std::vector<u64> ram(EARLY_RAM / 8);
	/* libfdt wants the blob 8-byte aligned; the scans may edit it. */
	std::vector<u64> blob(size / 8 + 1);
	memcpy(blob.data(), data, size);
	if (size < sizeof(fdt_header) || fdt_totalsize(blob.data()) > size)
		return -1;

	host_linear_offset = reinterpret_cast<uintptr_t>(ram.data());
	reset();
	if (!early_fdt_verify(blob.data(), BLOB_PHYS))
		return 0;
	static char cmdline[COMMAND_LINE_SIZE];
	memset(cmdline, 0, sizeof(cmdline));
	(void)early_fdt_scan_chosen(cmdline);
	(void)early_fdt_scan_memory();
	(void)memblock_reserve(0, 0x2000); /* the kernel */
	memblock_limit_set(EARLY_RAM);
	early_fdt_reserve_blob();
	early_fdt_reserve_regions();
	(void)early_fdt_walk_nodes(read_cpu_node, nullptr);

	rmem_record_fixed_regions();
	if (of_unflatten_blob(boot_fdt, nullptr, &of_tree_root, test_tree_allocate, false)) {
		of_scan_aliases(test_tree_allocate);
		(void)of_find_node_by_path_or_alias("serial0");
		(void)of_find_node_by_path_or_alias("/chosen");
		if (of_tree_root)
			read_live_node(of_tree_root);
	}
	reset();
	return 0;
}
